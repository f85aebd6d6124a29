/*
 * Runs a page's markup and scripts in a Duktape engine, where a prelude script plays the document.
 * start() comes first: it calls the prelude with a host object and stores the result, whose
 * functions build() and fire() then call by name. load() turns the page file into markup steps for
 * build() and runScript(), and sets the folder that runScript() resolves relative sources against.
 * Script reaches back through the static host functions, which find their Document through the
 * engine and share its output stream and done flag.
 */
#include "document.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "books.h"
#include "prelude_source.h"
#include "script_text.h"

namespace tolvex::pagehost {
namespace {

// Where the prelude's elements keep their nodes: a key no script can name.
constexpr const char* kNodeKey = DUK_HIDDEN_SYMBOL("tolvexNode");

#if defined(_WIN32)
constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0) tolvex-page/1.0";
constexpr const char* kPlatform = "Win32";
#else
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) tolvex-page/1.0";
constexpr const char* kPlatform = "Linux x86_64";
#endif

std::string fileUrl(const std::filesystem::path& path) {
    std::string text = path.generic_string();
    if (!text.empty() && text[0] != '/') text = "/" + text;
    return "file://" + text;
}

// Changes ASCII letters only and ignores the locale, so the bytes of a UTF-8 sequence pass through
// untouched.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// A markup step as the prelude takes it: its kind, name, attributes as [name, value] pairs,
// and text, pushed in that order.
void pushStepParts(duk_context* ctx, const MarkupStep& step) {
    // Exactly four values must end up on the stack: build() passes them as four arguments and
    // hostParseFragment() stores four parts.
    const char* kind = step.kind == MarkupStep::Kind::Open    ? "open"
                       : step.kind == MarkupStep::Kind::Close ? "close"
                       : step.kind == MarkupStep::Kind::Text  ? "text"
                                                              : "comment";
    duk_push_string(ctx, kind);
    pushString(ctx, step.name);
    duk_push_array(ctx);
    duk_uarridx_t at = 0;
    for (const auto& [name, value] : step.attributes) {
        duk_push_array(ctx);
        pushString(ctx, name);
        duk_put_prop_index(ctx, -2, 0);
        pushString(ctx, value);
        duk_put_prop_index(ctx, -2, 1);
        // The finished pair is on top and the attribute list just below it; storing the pair pops
        // it, which leaves the list on top for the next round.
        duk_put_prop_index(ctx, -2, at++);
    }
    pushString(ctx, step.text);
}

}  // namespace

// Null means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void Document::start(const std::function<void(duk_idx_t host)>& bindRooms) {
    const bool ready = engine_.protectedCall(
        [&](duk_context* ctx) {
            // The compile call below takes the file name from the top of the stack, so it has to
            // be pushed first.
            pushString(ctx, kPreludeFileName);
            duk_compile_string_filename(ctx, DUK_COMPILE_EVAL, kPreludeSource);
            duk_call(ctx, 0);      // the prelude's function
            duk_push_object(ctx);  // host
            const duk_idx_t host = duk_get_top_index(ctx);
            engine_.putFunction(host, "log", hostLog, 1, this);
            engine_.putFunction(host, "dialog", hostDialog, 2, this);
            engine_.putFunction(host, "uncaught", hostUncaught, 2, this);
            engine_.putFunction(host, "parseFragment", hostParseFragment, 1, this);
            // The stack must come back as it was, since the function and the host object already
            // lie in place for the three-argument call below.
            bindRooms(host);
            pushString(ctx, options_.url.empty() ? fileUrl(std::filesystem::absolute(options_.page))
                                                 : options_.url);
            duk_put_prop_string(ctx, host, "pageUrl");
            duk_push_string(ctx, kUserAgent);
            duk_put_prop_string(ctx, host, "userAgent");
            duk_push_string(ctx, kPlatform);
            duk_put_prop_string(ctx, host, "platform");
            duk_push_global_object(ctx);
            duk_push_string(ctx, kNodeKey);
            duk_call(ctx, 3);
            // Script cannot reach the heap stash, and a reference there keeps the prelude's result
            // from being garbage collected.
            duk_push_heap_stash(ctx);
            duk_dup(ctx, -2);
            duk_put_prop_string(ctx, -2, "prelude");
            duk_pop_2(ctx);
        },
        "while starting the page's script environment");
    // Without the prelude there is nothing for later steps and events to call, so the run ends
    // here.
    if (!ready) std::abort();
}

std::optional<std::vector<MarkupStep>> Document::load() {
    const std::optional<std::string> markup = readFile(options_.page);
    if (!markup) return std::nullopt;
    pageDir_ = std::filesystem::absolute(options_.page).parent_path();
    // Cleared so that a done line from an earlier page does not count for this one.
    done_ = false;
    return parseDocument(*markup);
}

void Document::build(const MarkupStep& step) {
    engine_.protectedCall(
        [&](duk_context* ctx) {
            engine_.pushPreludeFunction("step");
            pushStepParts(ctx, step);
            duk_call(ctx, 4);
        },
        "while building the document");
}

// False means the script was skipped or its file could not be read. True means it was handed to
// the engine, even if it then threw, because the result of the protected call is not passed on.
bool Document::runScript(const MarkupStep& step) {
    std::string type;
    std::string source;
    for (const auto& [name, value] : step.attributes) {
        if (name == "type") type = lowerCase(value);
        if (name == "src") source = value;
    }
    // A missing or empty type counts as JavaScript. The match is on the whole value, so "module"
    // is left out.
    if (!type.empty() && type != "text/javascript" && type != "application/javascript" &&
        type != "text/ecmascript" && type != "application/ecmascript") {
        return false;  // data or another language: not for this engine
    }
    std::string code;
    std::string fileName;
    if (!source.empty()) {
        std::string path = source;
        if (path.rfind("file://", 0) == 0) path.erase(0, 7);
        const std::filesystem::path file = std::filesystem::path(path).is_absolute()
                                               ? std::filesystem::path(path)
                                               : pageDir_ / path;
        const std::optional<std::string> content = readFile(file);
        if (!content) {
            note("the script " + file.string() + " could not be read");
            engine_.fail();
            return false;
        }
        code = *content;
        fileName = file.filename().string();
    } else {
        // Lines as in the page, so an error names the page's own line.
        code = std::string(static_cast<std::size_t>(std::max(0, step.line - 1)), '\n') + step.text;
        fileName = options_.page.filename().string();
    }
    const std::string engineCode = utf8ToEngine(code);
    engine_.protectedCall(
        [&](duk_context* ctx) {
            pushString(ctx, fileName);
            // Compiled as a program rather than a function, so top-level variables become globals
            // that later scripts can see.
            duk_compile_lstring_filename(ctx, 0, engineCode.data(), engineCode.size());
            duk_call(ctx, 0);
        },
        "in a script of the page");
    return true;
}

void Document::fire(const char* event, const std::string& where) {
    engine_.protectedCall(
        [&](duk_context* ctx) {
            engine_.pushPreludeFunction(event);
            duk_call(ctx, 0);
        },
        where);
}

void Document::writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    // Flushed per line, so whoever reads the output sees it while the page is still running.
    std::fflush(out_);
}

duk_ret_t Document::hostLog(duk_context* ctx) {
    Document& document = ScriptEngine::ownerOf<Document>(ctx);
    const std::string line = stringAt(ctx, 0);
    document.writeLine(line);
    // Only a logged line that matches in full sets the flag, and it has been written out by then;
    // dialog text is not compared.
    if (line == document.options_.doneLine) document.done_ = true;
    return 0;
}

// Dialogs are written out and answered at once, so no page waits for a person.
duk_ret_t Document::hostDialog(duk_context* ctx) {
    const std::string kind = duk_safe_to_string(ctx, 0);
    ScriptEngine::ownerOf<Document>(ctx).writeLine(kind + ": " + stringAt(ctx, 1));
    return 0;
}

duk_ret_t Document::hostUncaught(duk_context* ctx) {
    // The thrown value is at index 0, where reportError() is pointed; a second argument that is
    // not a string gives an empty place.
    const std::string where = duk_is_string(ctx, 1) ? duk_get_string(ctx, 1) : "";
    ScriptEngine::ownerOf<Document>(ctx).engine_.reportError(0, where);
    return 0;
}

// [kind, name, attributes, text] for each step of a fragment's markup.
duk_ret_t Document::hostParseFragment(duk_context* ctx) {
    const std::vector<MarkupStep> steps = parseFragment(stringAt(ctx, 0));
    duk_push_array(ctx);
    duk_uarridx_t at = 0;
    for (const MarkupStep& step : steps) {
        duk_push_array(ctx);
        const duk_idx_t record = duk_get_top_index(ctx);
        pushStepParts(ctx, step);
        // The text is on top and each store pops one value, so the slots are filled from 3 down to
        // 0. Testing before the decrement ends the loop without wrapping the unsigned counter.
        for (duk_uarridx_t part = 4; part-- > 0;) duk_put_prop_index(ctx, record, part);
        duk_put_prop_index(ctx, -2, at++);
    }
    return 1;
}

}  // namespace tolvex::pagehost
