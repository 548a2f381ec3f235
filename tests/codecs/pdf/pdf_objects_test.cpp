/*
 * Builds PDF objects in memory, writes them out and compares the bytes, from single numbers and
 * strings up to a file with its cross-reference table and trailer. Single objects go through one
 * helper that returns what a writer put into a memory stream. The layout test fills an object
 * list, in which the place of an object gives its number, and then writes header, objects and
 * footer in that order, because the footer prints the offsets noted while the objects were
 * written. The last tests cover limits: offsets too long for the table and a stream that stops
 * taking bytes.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/pdf/pdf_objects.h"

using namespace vellumor;

namespace {

std::string Serialise(TIEPDFObject& object) {
    TMemoryStream s;
    {
        // The writer lives in an inner block and is flushed there, so no byte is still held back
        // when the stream is read below.
        TIEPDFWriter out(s);
        object.Write(out);
        EXPECT_TRUE(out.Flush());
    }
    return std::string(s.Data().begin(), s.Data().end());
}

std::unique_ptr<TIEPDFNumericObject> Num(double v) { return std::make_unique<TIEPDFNumericObject>(v); }

// A stream that takes only the first `room` bytes.
class TFullStream final : public TStream {
public:
    explicit TFullStream(int64_t room) : room_(room) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t count) override {
        // Bytes are counted, not kept. pos_ never passes room_, so with a room of 100 two writes
        // of 64 return 64 and then 36, and later ones return 0. The short count is the only sign
        // of failure.
        const int64_t n = std::min(count, room_ - pos_);
        pos_ += n;
        return n;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return pos_; }
    int64_t Size() override { return pos_; }
    void SetSize(int64_t) override {}

private:
    int64_t room_;
    int64_t pos_ = 0;
};

} // namespace

// Two rows rule out a plain printf with %.15g, which would give 5e-05 for 0.00005 and 1e+15 for
// 1e15. Negative zero has to lose its sign.
TEST(PdfObjects, NumbersAreFixedPointWithoutTrailingZeros) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1, "1"},          {595, "595"},       {0.5, "0.5"},   {-1, "-1"},      {0.75, "0.75"},
        {0, "0"},          {-0.0, "0"},        {842.25, "842.25"},
        {1.0 / 3, "0.333333333333333"},        // 15 significant digits
        {0.00005, "0.00005"},                  // small values stay fixed-point
        {1e15, "1000000000000000"},            // PDF has no exponent notation
        {123456789.125, "123456789.125"},
    };
    for (const auto& c : cases) {
        TIEPDFNumericObject n(c.value);
        EXPECT_EQ(Serialise(n), c.text) << c.value;
    }
}

TEST(PdfObjects, NumbersIgnoreTheLocaleDecimalSeparator) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because a later setlocale call may overwrite the text the pointer refers
    // to.
    const std::string saved = old ? old : "C";
    // The French locale is tried only if the German one is missing. A failed setlocale changes
    // nothing, so the skip has no locale to restore.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    TIEPDFNumericObject n(0.75);
    const std::string text = Serialise(n);
    // The locale belongs to the whole process, so it is put back before anything else runs.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(text, "0.75");
}

TEST(PdfObjects, SimpleKinds) {
    TIEPDFRefObject ref(7);
    EXPECT_EQ(Serialise(ref), "7 0 R");
    TIEPDFBooleanObject t(true), f(false);
    EXPECT_EQ(Serialise(t), "true");
    EXPECT_EQ(Serialise(f), "false");
    TIEPDFArrayObject empty;
    EXPECT_EQ(Serialise(empty), "[]");
    TIEPDFArrayObject box;
    for (double v : {0.0, 0.0, 595.0, 842.0}) box.Add(Num(v));
    // A space follows each element, also the last, while an array without elements has none.
    EXPECT_EQ(Serialise(box), "[0 0 595 842 ]");
}

// An escaped byte becomes # and two upper-case hex digits, so a space gives #20. 0xE9 is negative
// where char is signed and has to be read as unsigned to give #E9.
TEST(PdfObjects, NamesEscapeWhatWouldEndOrBreakThem) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"Type", "/Type"},
        {"A B", "/A#20B"},          // space
        {"a#b", "/a#23b"},          // the escape character itself
        {"x/y(z)", "/x#2Fy#28z#29"}, // delimiters would end the name
        {"\x7F\xE9", "/#7F#E9"},     // outside the printable range
        {"lm12", "/lm12"},
    };
    for (const auto& c : cases) {
        TIEPDFNameObject n(c.name);
        EXPECT_EQ(Serialise(n), c.text) << c.name;
    }
}

// Parentheses are escaped even where they balance. The row with a zero byte passes its length,
// since a std::string made from a plain literal would stop at the zero.
TEST(PdfObjects, StringsEscapeParenthesesBackslashAndControls) {
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"a(b)c\\", "(a\\(b\\)c\\\\)"},
        {"line\nnext\r\t\b\f", "(line\\nnext\\r\\t\\b\\f)"},
        {"unbalanced ) (", "(unbalanced \\) \\()"},
        {std::string("\xE9\x00\x7F", 3), std::string("(\xE9\x00\x7F)", 5)}, // other bytes as they are
        {"", "()"},
    };
    for (const auto& c : cases) {
        TIEPDFStringObject s(c.text);
        EXPECT_EQ(Serialise(s), c.written);
    }
}

TEST(PdfObjects, TextStringsOutsideAsciiBecomeUtf16WithByteOrderMark) {
    EXPECT_EQ(IEPDFTextString("Plain (ASCII)"), "Plain (ASCII)");
    // Six characters at two bytes each plus the two-byte mark make 14. For the surrogate pair
    // below, U+1F4C4 less 0x10000 is 0xF4C4: its upper bits 0x3D give D83D and its lower ten bits
    // 0xC4 give DCC4.
    EXPECT_EQ(IEPDFTextString("Z\xC3\xBCrich"), std::string("\xFE\xFF\0Z\0\xFC\0r\0i\0c\0h", 14));
    // A character beyond the basic plane takes a surrogate pair.
    EXPECT_EQ(IEPDFTextString("\xF0\x9F\x93\x84"), std::string("\xFE\xFF\xD8\x3D\xDC\xC4", 6));
    // A byte that is not UTF-8 is taken as a Latin-1 character, the text around it kept.
    EXPECT_EQ(IEPDFTextString("a\xE9" "b"), std::string("\xFE\xFF\0a\0\xE9\0b", 8));
    // U+0128 holds a "(" byte: the string object still escapes it.
    TIEPDFStringObject s(IEPDFTextString("\xC4\xA8"));
    // U+0128 is the bytes 01 28, and 28 is an opening parenthesis. A reader removes the backslash
    // before it decodes the UTF-16, so the byte pairs stay aligned.
    EXPECT_EQ(Serialise(s), std::string("(\xFE\xFF\x01\\()", 7));
}

TEST(PdfObjects, DictionariesKeepOrderAndNestWithTwoClosingLines) {
    TIEPDFDictionaryObject outer;
    outer.Add("Type", std::make_unique<TIEPDFNameObject>("Catalog"));
    auto inner = std::make_unique<TIEPDFDictionaryObject>();
    inner->Add("K", Num(-1));
    outer.Add("Parms", std::move(inner));
    // Insert places an entry at an index and moves the others back; Add appends.
    outer.Insert(0, "First", Num(1));
    EXPECT_EQ(Serialise(outer), "<< /First 1\n/Type /Catalog\n/Parms << /K -1\n>>\n>>");
    outer.Set("Type", std::make_unique<TIEPDFNameObject>("Pages")); // replaced where it stands
    EXPECT_EQ(Serialise(outer), "<< /First 1\n/Type /Pages\n/Parms << /K -1\n>>\n>>");
}

TEST(PdfObjects, StreamLengthCountsTheBytesBetweenTheKeywords) {
    // The data holds a newline, a zero and the start of a keyword, so a length found by scanning
    // the text would be wrong.
    std::vector<uint8_t> data = {'a', '\n', 0, 0xFF, 'e', 'n', 'd'};
    TIEPDFStreamObject s(data);
    s.Dict.Add("Filter", std::make_unique<TIEPDFNameObject>("X"));
    const std::string text = Serialise(s);
    EXPECT_EQ(text.substr(0, 13), "<< /Length 7\n"); // Length keeps its first place
    // 8 is the length of the keyword with its two newlines. The end is searched from the back so
    // that the data cannot be mistaken for it; the newline before endstream is not part of the
    // length.
    const size_t begin = text.find("\nstream\n") + 8;
    const size_t end = text.rfind("\nendstream");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - begin, data.size());
    EXPECT_EQ(text.substr(text.size() - 10), "\nendstream");
}

TEST(PdfObjects, FileLayoutOffsetsAndTrailer) {
    TIEPDFObjectList list;
    iepdf_AddCatalog(list);
    std::vector<TIEPDFDictionaryObject*> pages;
    TIEPDFDictionaryObject* resources = iepdf_AddIndirectObject(list, std::make_unique<TIEPDFDictionaryObject>());
    auto box = std::make_unique<TIEPDFArrayObject>();
    box->Add(Num(0));
    // The page is object 3, and the final 2 is the number printed for Contents. Its Parent cannot
    // be known yet: the page tree is added later and becomes object 6.
    iepdf_AddPage(list, pages, resources, std::move(box), 2);
    iepdf_AddIndirectObject(list, std::make_unique<TIEPDFStreamObject>(std::vector<uint8_t>(100, 'x')));
    iepdf_AddIndirectObject(list, std::make_unique<TIEPDFStringObject>("filler"));
    iepdf_AddPageTree(list, pages); // object 6
    TIEPDFDictionaryObject* info = iepdf_AddIndirectObject(list, std::make_unique<TIEPDFDictionaryObject>());
    ASSERT_EQ(list.size(), 7u);

    TMemoryStream s;
    s.WriteString("JUNK"); // a document written after other bytes counts offsets from its own start
    {
        TIEPDFWriter out(s);
        iepdf_WriteHeader(out);
        iepdf_WriteIndirectObjects(out, list);
        ASSERT_TRUE(iepdf_WriteFooter(out, list, *info));
        ASSERT_TRUE(out.Flush());
    }
    // Dropping the four junk bytes makes positions in this string equal to the offsets the file
    // should contain.
    const std::string file(s.Data().begin() + 4, s.Data().end());
    EXPECT_EQ(file.substr(0, 15), "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
    EXPECT_NE(file.find("1 0 obj\n<< /Type /Catalog\n/Pages 6 0 R\n>>\nendobj\n"), std::string::npos);
    EXPECT_NE(file.find("<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 ]\n/Contents 2 0 R\n/Parent 6 0 R\n>>"),
              std::string::npos);
    EXPECT_NE(file.find("<< /Type /Pages\n/Kids [3 0 R ]\n/Count 1\n>>"), std::string::npos);
    EXPECT_EQ(file.find('\r'), std::string::npos);

    // The table has 8 entries: object 0, which is free, and objects 1 to 7.
    const size_t xref = file.rfind("xref\n0 8\n");
    ASSERT_NE(xref, std::string::npos);
    size_t p = xref + 9;
    // Each entry is exactly 20 bytes, with the space before the newline included. Readers find
    // entry n by multiplying, so a different width would break the lookup.
    EXPECT_EQ(file.substr(p, 20), "0000000000 65535 f \n");
    for (int n = 1; n <= 7; ++n) {
        p += 20;
        const std::string entry = file.substr(p, 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n") << entry;
        const size_t offset = std::stoul(entry.substr(0, 10));
        // The offset is followed back into the file and has to land on the first digit of the
        // object's own header. The 6 is the length of the text after the number.
        EXPECT_EQ(file.compare(offset, std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0) << n;
    }
    const std::string tail = file.substr(p + 20);
    EXPECT_EQ(tail, "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
}

TEST(PdfObjects, CrossReferenceTableTakesOffsetsBeyondFourGigabytes) {
    TIEPDFObjectList list;
    iepdf_AddCatalog(list);
    TIEPDFObject* info = iepdf_AddIndirectObject(list, std::make_unique<TIEPDFDictionaryObject>());
    // Setting the offsets by hand tests the footer alone, without writing gigabytes.
    list[0]->FileOffset = 2'147'483'648;  // past a signed 32-bit offset
    info->FileOffset = 5'000'000'123;     // past an unsigned one
    TMemoryStream s;
    {
        TIEPDFWriter out(s);
        ASSERT_TRUE(iepdf_WriteFooter(out, list, *info));
    }
    const std::string text(s.Data().begin(), s.Data().end());
    EXPECT_NE(text.find("\n2147483648 00000 n \n5000000123 00000 n \n"), std::string::npos) << text;

    // Ten digits are all the table has: an offset it cannot hold fails instead of writing a broken file.
    info->FileOffset = 10'000'000'000;
    TMemoryStream s2;
    TIEPDFWriter out2(s2);
    EXPECT_FALSE(iepdf_WriteFooter(out2, list, *info));
}

TEST(PdfObjects, RefusedBytesFailTheWriter) {
    TFullStream full(100);
    TIEPDFWriter out(full);
    TIEPDFStreamObject big(std::vector<uint8_t>(200 * 1024, 1));
    // 204,800 bytes go to a stream with room for 100. The refusal has to show in the result of
    // Flush and in Failed.
    big.Write(out);
    EXPECT_FALSE(out.Flush());
    EXPECT_TRUE(out.Failed());
}
