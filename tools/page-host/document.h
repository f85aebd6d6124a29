// The document and window: the page's markup and scripts, and the script environment around
// them. The DOM subset and the window (location, navigator, console, timers' faces, dialogs,
// events) are the prelude's, written in JavaScript; this room starts it, feeds it the
// document's steps, runs the page's scripts, and answers its console and dialogs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "html.h"
#include "script_engine.h"

namespace tolvex::pagehost {

std::optional<std::string> readFile(const std::filesystem::path& path);

struct DocumentOptions {
    std::filesystem::path page;
    std::string url;  // the page's location; its file's address when empty
    std::string doneLine;
};

class Document {
  public:
    Document(ScriptEngine& engine, DocumentOptions options, std::FILE* out)
        : engine_(engine), options_(std::move(options)), out_(out) {}
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Starts the prelude in a freshly opened engine; `bindRooms` puts the other rooms' host
    // functions onto the host object at the index it is given.
    void start(const std::function<void(duk_idx_t host)>& bindRooms);
    // The page's markup as steps, or none when it cannot be read. Starts a new load.
    std::optional<std::vector<MarkupStep>> load();
    // One step into the document being built.
    void build(const MarkupStep& step);
    // A script element the parser reached; answers whether it ran (a script of another
    // language, or one that cannot be read, does not).
    bool runScript(const MarkupStep& step);
    // "DOMContentLoaded" (contentLoaded), the window's "load" (loaded) or "unload" (unload).
    void fire(const char* event, const std::string& where);

    // Whether the page wrote its done line.
    bool done() const { return done_; }

  private:
    void writeLine(const std::string& line);

    static duk_ret_t hostLog(duk_context* ctx);
    static duk_ret_t hostDialog(duk_context* ctx);
    static duk_ret_t hostUncaught(duk_context* ctx);
    static duk_ret_t hostParseFragment(duk_context* ctx);

    ScriptEngine& engine_;
    const DocumentOptions options_;
    std::FILE* out_;
    std::filesystem::path pageDir_;
    bool done_ = false;
};

}  // namespace tolvex::pagehost
