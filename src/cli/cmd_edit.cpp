// `edit IN -o OUT OPERATION...`: changes the page list of a document and saves it by OUT's extension.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/document_ops.h"
#include "imageio/imagemview.h"

namespace vellumor::cli {

namespace {

bool ParseIndex(const std::string& text, int& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(text);
    return true;
}

// Applies one operation; false with a message when its arguments do not fit the document.
bool Apply(TImageMView& pages, const std::string& op, const std::string& arg, std::ostream& err) {
    const int n = pages.GetImageCount();
    auto bad = [&](const std::string& why) {
        err << "--" << op << (arg.empty() ? "" : " " + arg) << ": " << why << " (the document has " << n
            << (n == 1 ? " page" : " pages") << ", numbered from 0)\n";
        return false;
    };
    if (op == "move") {
        const auto colon = arg.find(':');
        int i = 0, j = 0;
        if (colon == std::string::npos || !ParseIndex(arg.substr(0, colon), i) || !ParseIndex(arg.substr(colon + 1), j))
            return bad("expected I:J");
        if (i >= n || j >= n) return bad("page out of range");
        pages.MoveImage(i, j);
    } else if (op == "reverse") {
        for (int k = n - 1; k >= 1; --k) pages.MoveImage(0, k);
    } else if (op == "delete") {
        int i = 0;
        if (!ParseIndex(arg, i)) return bad("expected a page number");
        if (i >= n) return bad("page out of range");
        pages.DeleteImage(i);
    } else if (op == "append-blank") {
        const int at = pages.AppendImage();
        pages.SetImageMove(at, pages.BlankPageLike(0));
    } else if (op == "insert-blank") {
        int i = 0;
        if (!ParseIndex(arg, i)) return bad("expected a page number");
        if (i > n) return bad("page out of range");
        TIEBitmap blank = pages.BlankPageLike(0);
        pages.InsertImage(i);
        pages.SetImageMove(i, std::move(blank));
    } else if (op == "append" || op == "insert") {
        std::string file = arg;
        int at = n;
        if (op == "insert") {
            const auto sep = arg.rfind('@');
            if (sep == std::string::npos || !ParseIndex(arg.substr(sep + 1), at)) return bad("expected FILE@I");
            if (at > n) return bad("page out of range");
            file = arg.substr(0, sep);
        }
        const int last = pages.AppendImage();
        if (!pages.LoadImageFromFile(last, file, 0)) {
            pages.DeleteImage(last);
            err << "cannot read an image from " << file << "\n";
            return false;
        }
        if (at != last) pages.MoveImage(last, at);
    }
    return true;
}

} // namespace

void SetupEditCommand(CLI::App& app, int& exitCode) {
    auto* sub = app.add_subcommand("edit", "Change the page list of a multipage document and save it");
    sub->footer("Operations run in the order given; pages are numbered from 0. The output format follows OUT's "
                "extension (.tif, .tiff, .fax, .g3f, .g3n, .ps, .dcx).");
    auto in = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    sub->add_option("IN", *in, "Document to edit")->required();
    sub->add_option("-o,--output", *out, "Where to save the result")->required();
    struct Op {
        const char* name;
        const char* help;
        bool takesValue;
    };
    static const Op kOps[] = {
        {"move", "Move page I to index J (I:J)", true},
        {"reverse", "Reverse the order of the pages", false},
        {"delete", "Delete page I", true},
        {"append-blank", "Append a white page the size of page 0", false},
        {"insert-blank", "Insert a white page the size of page 0 at index I", true},
        {"append", "Append the first image of FILE", true},
        {"insert", "Insert the first image of FILE at index I (FILE@I)", true},
    };
    auto options = std::make_shared<std::map<CLI::Option*, const Op*>>();
    for (const Op& op : kOps) {
        CLI::Option* o = op.takesValue ? sub->add_option(std::string("--") + op.name, op.help)
                                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                                             ->allow_extra_args(false)
                                       : sub->add_flag(std::string("--") + op.name, op.help)
                                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        (*options)[o] = &op;
    }
    sub->callback([sub, in, out, options, &exitCode] {
        TImageMView pages;
        if (!LoadDocument(pages, *in, std::cerr)) {
            exitCode = 1;
            return;
        }
        // Each occurrence in command-line order, with the next unused value of its option.
        std::map<CLI::Option*, size_t> used;
        for (CLI::Option* o : sub->parse_order()) {
            auto it = options->find(o);
            if (it == options->end()) continue;
            std::string arg;
            if (it->second->takesValue) {
                const auto& results = o->results();
                const size_t k = used[o]++;
                if (k < results.size()) arg = results[k];
            }
            if (!Apply(pages, it->second->name, arg, std::cerr)) {
                exitCode = 1;
                return;
            }
        }
        exitCode = SaveDocument(pages, *out, std::cerr) ? 0 : 1;
    });
}

} // namespace vellumor::cli
