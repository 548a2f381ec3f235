/*
 * Turns a tree of PDF objects into the bytes of a complete file. Callers build objects, hand them
 * to the iepdf_Add... functions, which number them by their place in one list, and then write
 * header, objects and footer in that order through a single writer. Each object type supplies only
 * its own syntax in DoWrite, and containers call Write on their children. The list order, the
 * object numbers and the offsets recorded while writing must agree, because the footer builds the
 * cross-reference table from them.
 */
#include "codecs/pdf/pdf_objects.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vellumor {

// ------------------------------------------------------------------------------------------ writer

namespace {
// Also the most the buffer ever holds: Write flushes before it would pass this size, so the space
// reserved in the constructor is enough.
constexpr size_t kWriterBuffer = 64 * 1024;
}

TIEPDFWriter::TIEPDFWriter(TStream& stream) : stream_(stream) { buffer_.reserve(kWriterBuffer); }

// The result of this last flush is lost, so a caller that needs to know whether the document was
// stored has to call Flush itself first. The stream must outlive the writer.
TIEPDFWriter::~TIEPDFWriter() { Flush(); }

void TIEPDFWriter::Write(const void* data, size_t size) {
    if (size == 0) return;
    if (buffer_.size() + size <= kWriterBuffer) {
        buffer_.append(static_cast<const char*>(data), size);
        return;
    }
    // Large blocks (image data) go to the stream directly after what is buffered.
    Flush();
    // The buffer is empty here. With 60000 bytes waiting, a 10000-byte write does not fit in
    // 65536, so the 60000 are flushed and the 10000 start a new buffer.
    if (size < kWriterBuffer) {
        buffer_.append(static_cast<const char*>(data), size);
        return;
    }
    if (!failed_ && !stream_.WriteExact(data, static_cast<int64_t>(size))) failed_ = true;
    // Counted even after a failure, so Position keeps advancing by the size of what was asked for
    // and the layout code needs no error checks of its own.
    written_ += static_cast<int64_t>(size);
}

bool TIEPDFWriter::Flush() {
    if (!buffer_.empty()) {
        if (!failed_ && !stream_.WriteExact(buffer_.data(), static_cast<int64_t>(buffer_.size()))) failed_ = true;
        written_ += static_cast<int64_t>(buffer_.size());
        buffer_.clear();
    }
    return !failed_;
}

// ------------------------------------------------------------------------------------------ text

std::string IEPDFFormatNumber(double value) {
    // PDF has no spelling for infinity or NaN.
    if (!std::isfinite(value)) return "0";
    // PDF has no exponent notation: every number is written in fixed point, rounded to 15
    // significant digits.
    const double mag = std::fabs(value);
    int decimals = 0;
    // Zero is left out because its logarithm is minus infinity, which cannot be converted to int.
    if (mag > 0) {
        // The exponent of the leading digit decides how many decimals make 15 digits. For 595 it
        // is 2, giving 12 decimals; for 0.5 it is -1, giving 15.
        const int exp10 = static_cast<int>(std::floor(std::log10(mag)));
        decimals = std::max(0, 14 - exp10);
    }
    // Room for both extremes: the largest double has 309 digits before the point, and the smallest
    // needs 338 decimals here.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    std::string s(buf, res.ptr);
    // Zeros are trimmed only behind a decimal point; without this test 100 written with no
    // decimals would shrink to 1.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // Negative zero comes out of to_chars with its sign.
    if (s == "-0" || s.empty()) s = "0";
    return s;
}

// Parentheses are escaped even when balanced, so the caller need not check nesting. A raw carriage
// return would be read back as a line feed, hence its escape. Other bytes, including zero and
// those from 0x80 up, pass through, which lets the UTF-16 output of IEPDFTextString go through
// here unharmed.
std::string IEPDFEscapeString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    for (const char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '(': out += "\\("; break;
        case ')': out += "\\)"; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string IEPDFTextString(std::string_view utf8) {
    bool ascii = true;
    for (const char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) return std::string(utf8);

    std::string out = "\xFE\xFF";
    auto put16 = [&out](uint32_t u) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        uint32_t cp = b;
        size_t len = 1;
        // Only bytes that can start a sequence get a length above 1. Stray continuation bytes,
        // 0xC0, 0xC1 and 0xF5 upwards keep length 1 and end up as the Latin-1 character of the
        // same value.
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4;
        if (len > 1) {
            bool ok = i + len <= n;
            for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
            if (ok) {
                // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths
                // 2, 3 and 4. E2 82 AC gives 2, then 0x82, then 0x20AC.
                cp = b & (0xFF >> (len + 1));
                for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
                // Overlong forms, surrogates and values past U+10FFFF are not characters.
                const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
                ok = cp >= minimum && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
            }
            // Only the lead byte is consumed, so decoding resumes at the very next byte: C3 28
            // becomes U+00C3 followed by "(".
            if (!ok) {
                cp = b;
                len = 1;
            }
        }
        i += len;
        // UTF-16 needs a surrogate pair here. U+1F600 leaves 0xF600, whose upper and lower ten
        // bits give D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put16(0xD800 + (cp >> 10));
            put16(0xDC00 + (cp & 0x3FF));
        } else {
            put16(cp);
        }
    }
    return out;
}

// ------------------------------------------------------------------------------------------ objects

void TIEPDFRefObject::DoWrite(TIEPDFWriter& out) {
    out.Write(std::to_string(Number) + " " + std::to_string(Generation) + " R");
}

void TIEPDFNumericObject::DoWrite(TIEPDFWriter& out) { out.Write(IEPDFFormatNumber(Value)); }

void TIEPDFBooleanObject::DoWrite(TIEPDFWriter& out) { out.Write(Value ? "true" : "false"); }

void TIEPDFStringObject::DoWrite(TIEPDFWriter& out) { out.Write("(" + IEPDFEscapeString(Text) + ")"); }

void TIEPDFNameObject::DoWrite(TIEPDFWriter& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kDelimiters = "#()<>[]{}/%";
    std::string s = "/";
    for (const char c : Name) {
        const auto b = static_cast<unsigned char>(c);
        // "A B" is written as /A#20B. "#" is in the delimiter list so that one in the name is not
        // read back as the start of an escape.
        if (b < 0x21 || b > 0x7E || kDelimiters.find(c) != std::string_view::npos) {
            s += '#';
            s += kHex[b >> 4];
            s += kHex[b & 15];
        } else {
            s += c;
        }
    }
    out.Write(s);
}

// The returned pointer is borrowed. It stays good when Items grows, since only the owning pointers
// move, and ends with the element itself.
TIEPDFObject* TIEPDFArrayObject::Add(TIEPDFObjectPtr item) {
    Items.push_back(std::move(item));
    return Items.back().get();
}

void TIEPDFArrayObject::DoWrite(TIEPDFWriter& out) {
    out.Write("[");
    for (const auto& item : Items) {
        item->Write(out);
        out.Write(" ");
    }
    out.Write("]");
}

// Does not look for an existing key: adding one twice writes two entries, and Get finds the first.
// Use Set where the key may be present.
TIEPDFObject* TIEPDFDictionaryObject::Add(std::string key, TIEPDFObjectPtr value) {
    Items.emplace_back(std::move(key), std::move(value));
    return Items.back().second.get();
}

TIEPDFObject* TIEPDFDictionaryObject::Insert(size_t position, std::string key, TIEPDFObjectPtr value) {
    if (position >= Items.size()) return Add(std::move(key), std::move(value));
    const auto it = Items.insert(Items.begin() + static_cast<std::ptrdiff_t>(position),
                                 {std::move(key), std::move(value)});
    return it->second.get();
}

TIEPDFObject* TIEPDFDictionaryObject::Set(const std::string& key, TIEPDFObjectPtr value) {
    for (auto& [k, v] : Items)
        if (k == key) {
            // Destroys the old value, so pointers to it obtained earlier from Add or Get become
            // invalid.
            v = std::move(value);
            return v.get();
        }
    return Add(key, std::move(value));
}

TIEPDFObject* TIEPDFDictionaryObject::Get(const std::string& key) const {
    for (const auto& [k, v] : Items)
        if (k == key) return v.get();
    return nullptr;
}

void TIEPDFDictionaryObject::DoWrite(TIEPDFWriter& out) {
    out.Write("<< ");
    for (const auto& [key, value] : Items) {
        out.Write("/");
        // Unlike a TIEPDFNameObject, the key gets no "#" escapes, so it must already be a valid
        // name.
        out.Write(key);
        out.Write(" ");
        value->Write(out);
        out.Write("\n");
    }
    out.Write(">>");
}

TIEPDFStreamObject::TIEPDFStreamObject() { Dict.Add("Length", std::make_unique<TIEPDFNumericObject>(0)); }

TIEPDFStreamObject::TIEPDFStreamObject(std::vector<uint8_t> data) : TIEPDFStreamObject() { Data = std::move(data); }

void TIEPDFStreamObject::DoWrite(TIEPDFWriter& out) {
    // The length is the stream's own business: brought up to date in the dictionary it writes.
    Dict.Set("Length", std::make_unique<TIEPDFNumericObject>(static_cast<double>(Data.size())));
    Dict.Write(out);
    out.Write("\nstream\n");
    // The data goes out as it stands; if it is compressed, whoever filled it must also have put
    // the matching filter entry in Dict. The line feed before "endstream" is not counted in
    // Length.
    out.Write(Data.data(), Data.size());
    out.Write("\nendstream");
}

// ------------------------------------------------------------------------------------------ file

void iepdf_Write(TIEPDFWriter& out, std::string_view text) { out.Write(text); }

void iepdf_WriteLn(TIEPDFWriter& out, std::string_view text) {
    out.Write(text);
    out.Write("\n");
}

// The footer names object 1 as the document root, which is why this has to be the first object in
// the list.
TIEPDFDictionaryObject* iepdf_AddCatalog(TIEPDFObjectList& list) {
    auto catalog = std::make_unique<TIEPDFDictionaryObject>();
    catalog->Add("Type", std::make_unique<TIEPDFNameObject>("Catalog"));
    return iepdf_AddIndirectObject(list, std::move(catalog));
}

TIEPDFDictionaryObject* iepdf_AddPage(TIEPDFObjectList& list, std::vector<TIEPDFDictionaryObject*>& pages,
                                      const TIEPDFDictionaryObject* resources,
                                      std::unique_ptr<TIEPDFArrayObject> mediaBox, int contentsNumber) {
    auto page = std::make_unique<TIEPDFDictionaryObject>();
    page->Add("Type", std::make_unique<TIEPDFNameObject>("Page"));
    // The number is read now, so resources must already be in the list. The contents are given by
    // number alone and may be added later.
    if (resources) page->Add("Resources", std::make_unique<TIEPDFRefObject>(resources->ObjectNumber));
    page->Add("MediaBox", std::move(mediaBox));
    page->Add("Contents", std::make_unique<TIEPDFRefObject>(contentsNumber));
    TIEPDFDictionaryObject* raw = iepdf_AddIndirectObject(list, std::move(page));
    pages.push_back(raw);
    return raw;
}

TIEPDFDictionaryObject* iepdf_AddPageTree(TIEPDFObjectList& list, const std::vector<TIEPDFDictionaryObject*>& pages) {
    // Made indirect while still empty, because the pages need its number for their "Parent". With
    // the catalog as 1, contents 2 and a page 3, the tree is 4: Kids holds 3 0 R and the page gets
    // 4 0 R.
    TIEPDFDictionaryObject* tree = iepdf_AddIndirectObject(list, std::make_unique<TIEPDFDictionaryObject>());
    tree->Add("Type", std::make_unique<TIEPDFNameObject>("Pages"));
    auto kids = std::make_unique<TIEPDFArrayObject>();
    kids->Items.reserve(pages.size());
    for (TIEPDFDictionaryObject* page : pages) {
        kids->Add(std::make_unique<TIEPDFRefObject>(page->ObjectNumber));
        // Appended without a check for an earlier one, so the tree is to be built once, after the
        // last page.
        page->Add("Parent", std::make_unique<TIEPDFRefObject>(tree->ObjectNumber));
    }
    tree->Add("Kids", std::move(kids));
    tree->Add("Count", std::make_unique<TIEPDFNumericObject>(static_cast<double>(pages.size())));
    if (auto* catalog = dynamic_cast<TIEPDFDictionaryObject*>(list.front().get()))
        catalog->Add("Pages", std::make_unique<TIEPDFRefObject>(tree->ObjectNumber));
    return tree;
}

void iepdf_WriteHeader(TIEPDFWriter& out) {
    iepdf_WriteLn(out, "%PDF-1.4");
    // A comment line with bytes above 0x7F, by which transfer tools recognise the file as binary
    // and leave its line ends alone.
    iepdf_WriteLn(out, "%\xC8\xD2\xF0\xFE");
}

void iepdf_WriteIndirectObjects(TIEPDFWriter& out, TIEPDFObjectList& list) {
    for (auto& object : list) {
        const int64_t p = out.Position();
        iepdf_WriteLn(out, std::to_string(object->ObjectNumber) + " 0 obj");
        object->Write(out);
        out.Write("\n");
        iepdf_WriteLn(out, "endobj");
        // Object::Write has just recorded the position after the "N 0 obj" line, but the table
        // must point at the number itself. The first object starts at byte 15, after the header;
        // Write records 23, and this puts 15 back.
        object->FileOffset = p;
    }
}

// Needs the offsets left by iepdf_WriteIndirectObjects, from the same list and writer, and an info
// object that is in that list. True means only that the text was handed to the writer; Flush tells
// whether the stream took it.
bool iepdf_WriteFooter(TIEPDFWriter& out, const TIEPDFObjectList& list, const TIEPDFObject& info) {
    constexpr int64_t kMaxOffset = 9'999'999'999; // ten digits
    const int64_t x = out.Position();
    if (x > kMaxOffset) return false;
    for (const auto& object : list)
        if (object->FileOffset < 0 || object->FileOffset > kMaxOffset) return false;
    const size_t n = list.size();
    std::string table;
    table.reserve(64 + 20 * (n + 1));
    table += "xref\n0 " + std::to_string(n + 1) + "\n";
    // Entry 0 is the head of the list of free objects, so five objects make a table of six entries
    // and a Size of 6.
    table += "0000000000 65535 f \n";
    char entry[32];
    for (const auto& object : list) {
        // Each entry must be exactly 20 bytes, space and line feed included, because readers find
        // entry N by multiplication.
        std::snprintf(entry, sizeof entry, "%010lld 00000 n \n", static_cast<long long>(object->FileOffset));
        table += entry;
    }
    table += "trailer\n<< /Size " + std::to_string(n + 1) + "\n/Root 1 0 R\n/Info " +
             std::to_string(info.ObjectNumber) + " 0 R\n>>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    out.Write(table);
    return true;
}

} // namespace vellumor
