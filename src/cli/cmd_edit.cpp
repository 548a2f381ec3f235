// `edit IN -o OUT OPERATION...`: changes the page list of a document and saves it by OUT's extension.
// A TIFF document edited into a TIFF file by page operations alone has its pages copied as they are
// stored (no decoding, no re-encoding); anything else goes through the page images.
#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/document_ops.h"
#include "codecs/tiff/tiff.h"
#include "codecs/tiff/tiff_edit.h"
#include "codecs/tiff/tiff_tags.h"
#include "imageio/imagemview.h"
#include "imageio/safe_save.h"

namespace vellumor::cli {

namespace {

// Takes digits alone, so "", "-1", "+1" and " 1" are refused and callers need no check for
// negative numbers. The limit of 9 digits keeps std::stoi from overflowing: 999999999 still fits
// an int. `value` is untouched on failure.
bool ParseIndex(const std::string& text, int& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(text);
    return true;
}

// "2" or "0,3,5": page numbers separated by commas.
bool ParseIndexList(const std::string& text, std::vector<int>& values) {
    values.clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        int v = 0;
        // An empty piece fails ParseIndex, so "", "3," and "1,,2" are refused as a whole. In
        // "0,3,5" the pieces start at 0, 2 and 4. After a failure `values` may hold the numbers
        // read before it.
        if (!ParseIndex(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), v)) return false;
        values.push_back(v);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Failed is final, its reason already written to `err`. Unsupported is silent and means that the
// stored pages cannot take this edit, so the callback starts again with decoded ones.
enum class TResult { Done, Failed, Unsupported };

// The page list an operation changes: the decoded pages of the viewer's model, or the stored pages of
// TIFF documents.
class TPageList {
public:
    virtual ~TPageList() = default;
    virtual int Count() const = 0;
    // `to` is the index the page has afterwards, once it has been taken out of its old place; the
    // reversal in Apply relies on this. Indexes are not checked here or in Delete: Apply does that
    // first.
    virtual void Move(int from, int to) = 0;
    virtual void Delete(int index) = 0;
    // Inserts every page of a TIFF document, the first image of any other file, before page `at`.
    virtual TResult InsertFile(int at, const std::string& file, std::ostream& err) = 0;
    // Inserts a white page the size of page 0.
    virtual TResult InsertBlank(int at) = 0;
};

// Works directly on the caller's model, which must outlive it and is what gets saved afterwards.
// It is the last resort, so its operations end in Done or Failed, not Unsupported.
class TDecodedPages final : public TPageList {
public:
    explicit TDecodedPages(TImageMView& pages) : pages_(pages) {}
    int Count() const override { return pages_.GetImageCount(); }
    void Move(int from, int to) override { pages_.MoveImage(from, to); }
    void Delete(int index) override { pages_.DeleteImage(index); }
    TResult InsertFile(int at, const std::string& file, std::ostream& err) override {
        // Stays 1 for a file that is not a TIFF or cannot be opened, so the loader below is still
        // tried once and its failure gets a message.
        int count = 1;
        try {
            TFileStream fs(file, TFileMode::fmOpenRead);
            if (TIFFIsTIFF(fs)) count = std::max(1, _EnumTIFFImStream(fs));
        } catch (const std::exception&) {
            // Reported below by the loader.
        }
        // Each page is loaded at the end of the list and then moved into place, which keeps the
        // file's order. With two pages inserted at 1 into a document of three, the first goes from
        // 3 to 1, the second from 4 to 2.
        for (int k = 0; k < count; ++k) {
            const int last = pages_.AppendImage();
            if (!pages_.LoadImageFromFile(last, file, k)) {
                // Takes away only the page that stayed empty; pages of the file loaded before it
                // remain. That does no harm to the output, as nothing is saved after Failed.
                pages_.DeleteImage(last);
                err << "cannot read an image from " << file << "\n";
                return TResult::Failed;
            }
            if (at + k != last) pages_.MoveImage(last, at + k);
        }
        return TResult::Done;
    }
    TResult InsertBlank(int at) override {
        // Made before the insertion: with `at` 0 the new, still empty page would become page 0 and
        // the size would be taken from it.
        TIEBitmap blank = pages_.BlankPageLike(0);
        pages_.InsertImage(at);
        pages_.SetImageMove(at, std::move(blank));
        return TResult::Done;
    }

private:
    TImageMView& pages_;
};

// The page list holds references, each a document and a page index within it. Moving and deleting
// only rearrange these references; the documents stay in docs_ even when none of their pages is
// left in the list.
class TStoredPages final : public TPageList {
public:
    // False when the file is not a TIFF with pages.
    bool Load(const std::string& file) {
        TFileStream fs(file, TFileMode::fmOpenRead);
        // The input is loaded first and so becomes docs_.front(), whose byte order InsertFile
        // compares with. After a failed load the entry stays behind, and EditStored drops the
        // whole object.
        TTIFFDocument& doc = docs_.emplace_back();
        if (!doc.Load(fs) || doc.PageCount() == 0) return false;
        for (int k = 0; k < doc.PageCount(); ++k) pages_.push_back({&doc, k});
        return true;
    }
    int Count() const override { return static_cast<int>(pages_.size()); }
    void Move(int from, int to) override {
        // Copied before the erase invalidates it. Moving 0 to 2 in A B C D leaves B C D, then
        // gives B C A D. With `to` at the last index the insertion point is the end of the
        // shortened list, which is still valid.
        const TTIFFPageRef p = pages_[static_cast<size_t>(from)];
        pages_.erase(pages_.begin() + from);
        pages_.insert(pages_.begin() + to, p);
    }
    void Delete(int index) override { pages_.erase(pages_.begin() + index); }
    TResult InsertFile(int at, const std::string& file, std::ostream&) override {
        // Kept local until it is accepted, so a refused file leaves docs_ and pages_ as they were.
        TTIFFDocument doc;
        try {
            TFileStream fs(file, TFileMode::fmOpenRead);
            if (!doc.Load(fs) || doc.PageCount() == 0) return TResult::Unsupported;
        } catch (const std::exception&) {
            return TResult::Unsupported; // the decoding path reports it
        }
        // Pages of the other byte order cannot join this document as they are.
        if (doc.IntelOrder() != docs_.front().IntelOrder()) return TResult::Unsupported;
        // The references must point to the element in the deque, since `doc` itself ends with this
        // call.
        const TTIFFDocument& kept = docs_.emplace_back(std::move(doc));
        std::vector<TTIFFPageRef> ins;
        for (int k = 0; k < kept.PageCount(); ++k) ins.push_back({&kept, k});
        pages_.insert(pages_.begin() + at, ins.begin(), ins.end());
        return TResult::Done;
    }
    // There is no stored page to refer to, so a single blank page sends the whole edit to the
    // decoding path.
    TResult InsertBlank(int) override { return TResult::Unsupported; }

    // Writes the pages beside `out` and replaces it when complete.
    bool Save(const std::string& out, std::ostream& err) const {
        if (pages_.empty()) {
            err << "cannot save " << out << ": the document has no pages; nothing was written\n";
            return false;
        }
        try {
            TSafeFileWriter w(out);
            bool aborting = false;
            TProgressRec progress;
            progress.Aborting = &aborting;
            // Every page's PageNumber says where it stands in the saved document.
            std::vector<TTIFFPageRef> numbered = pages_;
            // Numbers a copy, as the positions are only final at saving and this method is const.
            // Three pages get the numbers 0, 1 and 2, each with a count of 3.
            for (size_t i = 0; i < numbered.size(); ++i) {
                numbered[i].pageNumber = static_cast<int>(i);
                numbered[i].pageCount = Count();
            }
            const int n = TIFFWritePages(w.Stream(), numbered, progress);
            std::string why;
            // The order matters: Commit is reached only when the writing was not aborted and every
            // page was written, so an incomplete file does not replace `out`. If Commit was not
            // reached, `why` is empty and the message carries no reason.
            if (!aborting && n == Count() && w.Commit(&why)) return true;
            err << "cannot save " << out << (why.empty() ? "" : ": " + why) << "\n";
        } catch (const std::exception& e) {
            err << e.what() << "\n";
        }
        return false;
    }

private:
    std::deque<TTIFFDocument> docs_; // stable addresses for the page references
    std::vector<TTIFFPageRef> pages_;
};

// Applies one operation; Failed with a message when its arguments do not fit the document.
TResult Apply(TPageList& pages, const std::string& op, const std::string& arg, std::ostream& err) {
    // The count before the operation: the bound for its page numbers, the index for appending, and
    // the number that error messages show.
    const int n = pages.Count();
    // Returns Failed so that a check can report and leave in one statement, as in "--move 0:9:
    // page out of range (the document has 3 pages, numbered from 0)".
    auto bad = [&](const std::string& why) {
        err << "--" << op << (arg.empty() ? "" : " " + arg) << ": " << why << " (the document has " << n
            << (n == 1 ? " page" : " pages") << ", numbered from 0)\n";
        return TResult::Failed;
    };
    if (op == "move") {
        const auto colon = arg.find(':');
        int i = 0, j = 0;
        if (colon == std::string::npos || !ParseIndex(arg.substr(0, colon), i) || !ParseIndex(arg.substr(colon + 1), j))
            return bad("expected I:J");
        // J may not equal n, unlike an insertion index: the page leaves its place first, so the
        // last index it can get is n - 1.
        if (i >= n || j >= n) return bad("page out of range");
        pages.Move(i, j);
    } else if (op == "reverse") {
        // Takes the front page each time and puts it just before those already placed: A B C
        // becomes B C A with k = 2, then C B A with k = 1. A single page needs no move.
        for (int k = n - 1; k >= 1; --k) pages.Move(0, k);
    } else if (op == "delete" || op == "extract") {
        std::vector<int> list;
        if (!ParseIndexList(arg, list)) return bad(op == "delete" ? "expected page numbers (I or I,J,...)" : "expected a page number");
        if (op == "extract" && list.size() != 1) return bad("expected a page number");
        for (int i : list)
            if (i >= n) return bad("page out of range");
        if (op == "extract") {
            // Runs from the back so that the indexes still to be visited, and that of the kept
            // page, do not shift. Extracting 1 of four pages deletes 3, 2, then 0.
            for (int k = n - 1; k >= 0; --k)
                if (k != list[0]) pages.Delete(k);
            return TResult::Done;
        }
        // The numbers name pages of the document before this option.
        std::sort(list.begin(), list.end());
        // A number given twice would otherwise delete a second, different page that had moved into
        // its place. It must also come before the count below: "0,0" on two pages names one page
        // and is allowed.
        list.erase(std::unique(list.begin(), list.end()), list.end());
        if (static_cast<int>(list.size()) == n) return bad("a document keeps at least one page");
        // Highest first, so the lower numbers still name the same pages: "2,0,2" deletes 2, then
        // 0.
        for (auto it = list.rbegin(); it != list.rend(); ++it) pages.Delete(*it);
    } else if (op == "append-blank") {
        return pages.InsertBlank(n);
    } else if (op == "insert-blank") {
        int i = 0;
        if (!ParseIndex(arg, i)) return bad("expected a page number");
        // An index equal to n is allowed and puts the page at the end, as append-blank does.
        if (i > n) return bad("page out of range");
        return pages.InsertBlank(i);
    } else if (op == "append" || op == "insert") {
        std::string file = arg;
        int at = n;
        if (op == "insert") {
            const auto sep = arg.rfind('@');
            if (sep == std::string::npos || !ParseIndex(arg.substr(sep + 1), at)) return bad("expected FILE@I");
            if (at > n) return bad("page out of range");
            file = arg.substr(0, sep);
        }
        return pages.InsertFile(at, file, err);
    }
    return TResult::Done;
}

using TOpList = std::vector<std::pair<std::string, std::string>>; // operation name, argument

// Each operation sees the pages as the previous ones left them. The first that is not Done ends
// the run with the earlier changes still in `pages`, so the caller must not save the list then.
TResult ApplyAll(TPageList& pages, const TOpList& ops, std::ostream& err) {
    for (const auto& [op, arg] : ops) {
        const TResult r = Apply(pages, op, arg, err);
        if (r != TResult::Done) return r;
    }
    return TResult::Done;
}

bool IsTIFFName(const std::string& name) {
    std::string ext = std::filesystem::path(name).extension().string();
    // The unsigned char parameter is needed because std::tolower is undefined for negative values,
    // which bytes outside ASCII can have as plain char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".tif" || ext == ".tiff";
}

// The stored pages of a TIFF edited into a TIFF file. Unsupported when an operation needs page images.
TResult EditStored(const std::string& in, const std::string& out, const TOpList& ops, std::ostream& err) {
    if (!IsTIFFName(out)) return TResult::Unsupported;
    TStoredPages pages;
    try {
        if (!pages.Load(in)) return TResult::Unsupported;
    } catch (const std::exception&) {
        return TResult::Unsupported; // the decoding path reports it
    }
    // Nothing has been written up to here, so on Unsupported the caller can start over from the
    // input file.
    const TResult r = ApplyAll(pages, ops, err);
    if (r != TResult::Done) return r;
    return pages.Save(out, err) ? TResult::Done : TResult::Failed;
}

} // namespace

void SetupEditCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("edit", "Change the page list of a multipage document and save it");
    sub->footer("Operations run in the order given; pages are numbered from 0. The output format follows OUT's "
                "extension (.tif, .tiff, .fax, .g3f, .g3n, .ps, .dcx). A TIFF document saved as .tif or .tiff by page "
                "operations alone keeps its pages as they are stored.");
    // Shared with the callback, which runs during parsing, after this function has returned.
    // `exitCode` is captured by reference and must therefore outlive the parse.
    auto in = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    sub->add_option("IN", *in, "Document to edit")->type_name("FILE")->required();
    sub->add_option("-o,--output", *out, "Where to save the result")->type_name("OUT")->required();
    struct Op {
        const char* name;
        const char* help;
        const char* value; // placeholder shown in the help, nullptr for flags
    };
    // Static because the options map keeps pointers to these rows for the callback. The names must
    // match the strings compared in Apply: one that matches none would change nothing and still
    // count as Done.
    static const Op kOps[] = {
        {"move", "Move page I to index J", "I:J"},
        {"reverse", "Reverse the order of the pages", nullptr},
        {"delete", "Delete pages (numbers of the document before this option)", "I[,J...]"},
        {"extract", "Keep page I alone", "I"},
        {"append-blank", "Append a white page the size of page 0", nullptr},
        {"insert-blank", "Insert a white page the size of page 0 at index I", "I"},
        {"append", "Append FILE (every page of a TIFF document, the first image of other files)", "FILE"},
        {"insert", "Insert FILE at index I (every page of a TIFF document, the first image of other files)", "FILE@I"},
    };
    auto options = std::make_shared<std::map<CLI::Option*, const Op*>>();
    for (const Op& op : kOps) {
        // TakeAll keeps the value of every occurrence instead of refusing a repeated option.
        // Without extra arguments each occurrence takes one value, so in "--delete 2 in.tif" the
        // file is left for IN.
        CLI::Option* o = op.value ? sub->add_option(std::string("--") + op.name, op.help)
                                        ->type_name(op.value)
                                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                                        ->allow_extra_args(false)
                                  : sub->add_flag(std::string("--") + op.name, op.help)
                                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        (*options)[o] = &op;
    }
    sub->callback([sub, in, out, options, &exitCode] {
        // Each occurrence in command-line order, with the next unused value of its option.
        TOpList ops;
        // How many values of each option are used up, starting from 0. In "--insert a.tif@0
        // --reverse --insert b.tif@1" the two inserts take results 0 and 1 with the reversal
        // between them.
        std::map<CLI::Option*, size_t> used;
        for (CLI::Option* o : sub->parse_order()) {
            auto it = options->find(o);
            // IN and --output are parsed options too, but not operations.
            if (it == options->end()) continue;
            std::string arg;
            if (it->second->value) {
                const auto& results = o->results();
                const size_t k = used[o]++;
                if (k < results.size()) arg = results[k];
            }
            ops.emplace_back(it->second->name, arg);
        }
        const TResult stored = EditStored(*in, *out, ops, std::cerr);
        if (stored != TResult::Unsupported) {
            exitCode = stored == TResult::Done ? 0 : 1;
            return;
        }
        // Loads the input afresh and applies the whole list from its first operation, as whatever
        // the stored attempt had changed is gone with its page list.
        TImageMView pages;
        if (!LoadDocument(pages, *in, std::cerr)) {
            exitCode = 1;
            return;
        }
        TDecodedPages decoded(pages);
        if (ApplyAll(decoded, ops, std::cerr) != TResult::Done) {
            exitCode = 1;
            return;
        }
        exitCode = SaveDocument(pages, *out, std::cerr) ? 0 : 1;
    });
}

} // namespace vellumor::cli
