// PDF documents of page images: every page shows one image, scaled to fit the paper keeping its
// proportions and drawn at the top-left corner. A document is created, takes one page per bitmap
// and is closed, which writes the whole file and releases everything (nothing reaches the stream
// before then) - or, created on a stream, writes every page's image as soon as it is added and
// keeps only the small objects for the close, so a document of any length needs the memory of one
// page.
//
// Page images by PDF_COMPRESSION:
//   two-level pages: uncompressed, RunLength, CCITT Group 4, CCITT Group 3 2-D (also for JPEG, which
//                    two-level pages do not take), LZW;
//   colour pages:    uncompressed (also for RunLength and the fax codings), JPEG (DCT), LZW.
// Object numbers for N pages: 1 catalog, 2 resources; for page i (from 1) 3i image, 3i + 1 contents,
// 3i + 2 page; 3N + 3 page tree, 3N + 4 document information.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/pdf/pdf_objects.h"
#include "imagecore/bitmap.h"
#include "imagecore/progress.h"
#include "imagecore/stream.h"
#include "imagecore/params.h"

namespace vellumor {

struct TIEPDFDocument {
    TIEPDFObjectList objects;                   // every indirect object, in file order (owner)
    std::vector<TIEPDFDictionaryObject*> pages; // in page order
    std::vector<TIEPDFStreamObject*> images;
    std::vector<TIEPDFStreamObject*> contents;
    TIEPDFDictionaryObject* catalog = nullptr;   // object 1
    TIEPDFDictionaryObject* resources = nullptr; // object 2, shared by every page
    TIEPDFDictionaryObject* xobjects = nullptr;  // the resources' "XObject": lm1, lm2, ...
    std::unique_ptr<TIEPDFWriter> writer;        // set: the document is written as it grows
    std::vector<bool> written;                   // by object number - 1: already written
};

// Bytes of a page image that are already coded as CCITT Group 4 (one block, the first bit of a byte
// its most significant bit, ending anywhere after the last row). White runs code white pixels, or
// black ones with blackIs1 (fax data of pages stored black-is-zero).
struct TIEPDFCodedG4 {
    std::span<const uint8_t> data;
    int width = 0;
    int height = 0;
    bool blackIs1 = false;
};

// A new document with its catalog and resources.
std::unique_ptr<TIEPDFDocument> IEPDFCreate();
// The same, written to the stream (from its position) as it grows: the header at once, every page's
// image and contents when the page is added, the rest at the close (to which the same stream goes).
std::unique_ptr<TIEPDFDocument> IEPDFCreate(TStream& stream);
// Adds a page showing the bitmap, with the record's PDF_COMPRESSION and paper size. Sets
// BITSPERSAMPLE / SAMPLESPERPIXEL to the page's (1, 1 or 8, 3) and turns PDF_COMPRESSION ioPDF_JPEG
// into ioPDF_G3FAX2D for a two-level page. Calls no progress callback itself (the JPEG coder may).
// Returns false and raises the abort flag, adding nothing, for an empty bitmap, a paper size below
// 1 point, a missing LZW coder or a coder failure.
bool IEPDFSave(TIEPDFDocument& doc, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
// Adds a page whose image is a Group 4 block taken as it is (a two-level page unchanged since it was
// read from such data); the record's paper size places it, its compression is not looked at.
bool IEPDFSaveCodedG4(TIEPDFDocument& doc, const TIEPDFCodedG4& coded, TIOParamsVals& params,
                      TProgressRec& progress);
// Adds the page tree and the document information (PDF_TITLE ... PDF_PRODUCER of the record, and the
// creation date), writes the whole document at the stream's position and releases it. A null
// handle does nothing. Returns false when the stream refused bytes (or the document outgrew the
// cross-reference table); the handle is released in every case.
bool IEPDFClose(std::unique_ptr<TIEPDFDocument>& doc, TStream& stream, const TIOParamsVals& params);
// A one-page document: create, add the bitmap, close. Raises the abort flag on failure.
void IEPDFSaveOneStep(TStream& stream, const TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Single-image writer (format id 18): the bitmap as a one-page document.
void IEPDFWriteStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// RunLength coding as the RunLengthDecode filter reads it (runs of 2 to 128 equal bytes, literal
// groups of up to 128, the end-of-data byte 128), appended to out.
void IEPDFRunLengthEncode(std::span<const uint8_t> data, std::vector<uint8_t>& out);

} // namespace vellumor
