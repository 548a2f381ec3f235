// The PDF entry points of TImageIO: a one-page document, or a document built page by page.
#include "codecs/pdf/pdf.h"
#include "imageio/imageio.h"
#include "imageio/safe_save.h"

namespace vellumor {

struct TImageIO::TPDFFile {
    std::unique_ptr<TSafeFileWriter> file;
    std::unique_ptr<TIEPDFDocument> doc;
};

void TImageIO::SaveToFilePDF(const std::string& fileName) {
    if (!bitmap_) return;
    SaveFileWithCodec(fileName, ioPDF);
}

void TImageIO::SaveToStreamPDF(TStream& stream) { SaveToStreamFormat(stream, ioPDF); }

void TImageIO::CreatePDFFile(const std::string& fileName) {
    Aborting = false;
    lastError_.clear();
    ClosePDFFile();
    auto pdf = std::make_shared<TPDFFile>();
    pdf->file = std::make_unique<TSafeFileWriter>(fileName); // throws "Cannot create file"
    pdf->doc = IEPDFCreate();
    pdfFile_ = std::move(pdf);
}

void TImageIO::SaveToPDF() {
    Aborting = false;
    lastError_.clear();
    if (!pdfFile_ || !bitmap_) {
        Fail("no PDF document is open");
        return;
    }
    TProgressRec progress = MakeProgress();
    if (!IEPDFSave(*pdfFile_->doc, *bitmap_, params_, progress)) Fail("the page could not be added to the document");
}

void TImageIO::ClosePDFFile() {
    if (!pdfFile_) return;
    const std::shared_ptr<TPDFFile> pdf = std::move(pdfFile_);
    Aborting = false;
    lastError_.clear();
    std::string error;
    if (!IEPDFClose(pdf->doc, pdf->file->Stream(), params_))
        Fail("the document could not be written");
    else if (!pdf->file->Commit(&error))
        Fail(error);
    // Without a commit the writer removes its temporary file: the target stays as it was.
}

} // namespace vellumor
