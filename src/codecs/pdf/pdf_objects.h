// A small write-only model of PDF objects and the routines that lay out a whole PDF 1.4 file from
// them: header, numbered indirect objects, cross-reference table and trailer. Nothing here parses
// PDF and nothing here knows about images (see pdf.h for the page-image documents built on it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imagecore/stream.h"

namespace vellumor {

// Buffered output of one PDF document. Positions are counted from the byte where the document
// starts (so a document written in the middle of a stream still carries offsets that are right for
// its own bytes). A refused write makes the writer fail for good; later writes are dropped.
class TIEPDFWriter {
public:
    explicit TIEPDFWriter(TStream& stream);
    ~TIEPDFWriter();
    TIEPDFWriter(const TIEPDFWriter&) = delete;
    TIEPDFWriter& operator=(const TIEPDFWriter&) = delete;

    void Write(std::string_view text) { Write(text.data(), text.size()); }
    void Write(const void* data, size_t size);
    // Offset of the next byte from the start of the document.
    int64_t Position() const { return written_ + static_cast<int64_t>(buffer_.size()); }
    // Hands the buffered bytes to the stream; false when the stream refused any byte so far.
    bool Flush();
    bool Failed() const { return failed_; }

private:
    TStream& stream_;
    std::string buffer_;
    int64_t written_ = 0;
    bool failed_ = false;
};

class TIEPDFObject {
public:
    TIEPDFObject() = default;
    virtual ~TIEPDFObject() = default;
    TIEPDFObject(const TIEPDFObject&) = delete;
    TIEPDFObject& operator=(const TIEPDFObject&) = delete;

    // Serialises the object at the writer's position, which it first records in FileOffset.
    void Write(TIEPDFWriter& out) {
        FileOffset = out.Position();
        DoWrite(out);
    }

    int ObjectNumber = 0;   // 0 until the object is made indirect
    int64_t FileOffset = 0; // where it was last written

protected:
    virtual void DoWrite(TIEPDFWriter& out) = 0;
};

using TIEPDFObjectPtr = std::unique_ptr<TIEPDFObject>;

// "7 0 R"
class TIEPDFRefObject final : public TIEPDFObject {
public:
    TIEPDFRefObject(int number, int generation = 0) : Number(number), Generation(generation) {}
    int Number;
    int Generation;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

// Written in fixed-point notation with at most 15 significant digits, no trailing zeros and "." as
// the decimal point whatever the locale (595, 0.5, -1).
class TIEPDFNumericObject final : public TIEPDFObject {
public:
    explicit TIEPDFNumericObject(double value) : Value(value) {}
    double Value;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

class TIEPDFBooleanObject final : public TIEPDFObject {
public:
    explicit TIEPDFBooleanObject(bool value) : Value(value) {}
    bool Value;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

// A literal string: "(", the escaped bytes, ")". See IEPDFTextString for text of any language.
class TIEPDFStringObject final : public TIEPDFObject {
public:
    explicit TIEPDFStringObject(std::string text) : Text(std::move(text)) {}
    std::string Text;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

// "/" and the name; bytes outside "!".."~", "#" and the delimiters are written as "#" and two
// upper-case hexadecimal digits.
class TIEPDFNameObject final : public TIEPDFObject {
public:
    explicit TIEPDFNameObject(std::string name) : Name(std::move(name)) {}
    std::string Name;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

// "[", each element followed by one space, "]".
class TIEPDFArrayObject final : public TIEPDFObject {
public:
    TIEPDFObject* Add(TIEPDFObjectPtr item);
    size_t Count() const { return Items.size(); }
    std::vector<TIEPDFObjectPtr> Items;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

// "<< ", then "/key value" and a line feed per entry in order, then ">>". Keys are written as given.
class TIEPDFDictionaryObject final : public TIEPDFObject {
public:
    // Appends an entry.
    TIEPDFObject* Add(std::string key, TIEPDFObjectPtr value);
    // Inserts an entry at a position (0 = first; past the end appends).
    TIEPDFObject* Insert(size_t position, std::string key, TIEPDFObjectPtr value);
    // Replaces the value of an existing key where it stands, or appends the entry.
    TIEPDFObject* Set(const std::string& key, TIEPDFObjectPtr value);
    // The value of a key, null when absent.
    TIEPDFObject* Get(const std::string& key) const;
    size_t Count() const { return Items.size(); }

    std::vector<std::pair<std::string, TIEPDFObjectPtr>> Items;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

// A dictionary (created with "Length" 0), the data and "stream" / "endstream" around it. Length is
// set to the data's size when written.
class TIEPDFStreamObject final : public TIEPDFObject {
public:
    TIEPDFStreamObject();
    explicit TIEPDFStreamObject(std::vector<uint8_t> data);
    TIEPDFDictionaryObject Dict;
    std::vector<uint8_t> Data;

protected:
    void DoWrite(TIEPDFWriter& out) override;
};

// The indirect objects of a document in file order; an object's number is its 1-based position.
// The list owns them.
using TIEPDFObjectList = std::vector<TIEPDFObjectPtr>;

// The escaped body of a literal string (without the parentheses).
std::string IEPDFEscapeString(std::string_view bytes);
// The bytes of a text string for the document information: ASCII text as it is, anything else
// (text given as UTF-8) as UTF-16BE after a byte-order mark. Bytes that are not valid UTF-8 are
// taken as Latin-1 characters.
std::string IEPDFTextString(std::string_view utf8);
// A number as TIEPDFNumericObject writes it.
std::string IEPDFFormatNumber(double value);

void iepdf_Write(TIEPDFWriter& out, std::string_view text);
void iepdf_WriteLn(TIEPDFWriter& out, std::string_view text);
// Appends the object to the list, numbers it and returns it (still owned by the list).
template <class T> T* iepdf_AddIndirectObject(TIEPDFObjectList& list, std::unique_ptr<T> object) {
    T* raw = object.get();
    list.push_back(std::move(object));
    raw->ObjectNumber = static_cast<int>(list.size());
    return raw;
}
// The catalog ("Type" /Catalog), made indirect: call first so that it is object 1.
TIEPDFDictionaryObject* iepdf_AddCatalog(TIEPDFObjectList& list);
// A page dictionary: "Type" /Page, "Resources" (a reference, when resources is given), "MediaBox"
// (the array, now owned by the page), "Contents" (reference to contentsNumber). Made indirect and
// appended to pages.
TIEPDFDictionaryObject* iepdf_AddPage(TIEPDFObjectList& list, std::vector<TIEPDFDictionaryObject*>& pages,
                                      const TIEPDFDictionaryObject* resources,
                                      std::unique_ptr<TIEPDFArrayObject> mediaBox, int contentsNumber);
// The page tree over the pages ("Kids", "Count"), each page given its "Parent", and "Pages" added to
// the catalog (the first object of the list).
TIEPDFDictionaryObject* iepdf_AddPageTree(TIEPDFObjectList& list, const std::vector<TIEPDFDictionaryObject*>& pages);
void iepdf_WriteHeader(TIEPDFWriter& out);
// Writes every indirect object ("N 0 obj", the object, "endobj") and records its offset.
void iepdf_WriteIndirectObjects(TIEPDFWriter& out, TIEPDFObjectList& list);
// Cross-reference table and trailer. False (nothing written) when an offset does not fit the table's
// ten digits (a document of 10 GB or more).
bool iepdf_WriteFooter(TIEPDFWriter& out, const TIEPDFObjectList& list, const TIEPDFObject& info);

} // namespace vellumor
