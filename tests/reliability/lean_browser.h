// A browser that keeps no books, for measuring the process's memory over many pages: what the
// plug-in allocates through it is freed when the plug-in frees it, an object ends at its last
// reference, and nothing is recorded but a few counters. The test browser keeps every block
// and every object record for its checks, so its own memory grows with every page; this one's
// does not, and what grows in a process around it is the plug-in's.
//
// It serves what the plug-in asks for on a page's road: memory, identifiers (interned, kept
// like a browser keeps them), objects and their counts, invoke and properties of its page
// objects, exceptions, the window, and asynchronous calls, run when the test pumps them.
// Main thread only, but for the asynchronous-call service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "npapi/npapi.h"

namespace tolvex::lean {

// What a page function does: the arguments in, the answer written (void at first); false
// fails the call.
using PageFunction = std::function<bool(const NPVariant* args, uint32_t count, NPVariant* result)>;

class LeanBrowser {
  public:
    LeanBrowser();
    ~LeanBrowser();
    LeanBrowser(const LeanBrowser&) = delete;
    LeanBrowser& operator=(const LeanBrowser&) = delete;

    NPNetscapeFuncs* table() { return &table_; }

    // A page object with these functions; its properties are what is set on it (an array:
    // elements by integer identifiers and "length"). One reference, the caller's.
    NPObject* createPageObject(std::map<std::string, PageFunction> functions = {});
    NPObject* createArray(std::initializer_list<NPVariant> elements = {});
    // A page string the plug-in may keep (browser memory).
    NPVariant string(const std::string& text);
    void release(NPObject* object);
    void release(NPVariant& value);

    // Invokes a plug-in object's method as a page does; the answer is released at once.
    // Answers whether the call succeeded without an exception.
    bool invoke(NPObject* object, const char* method, std::initializer_list<NPVariant> args,
                NPVariant* answer = nullptr);

    // Runs the asynchronous calls pending now; answers how many ran.
    std::size_t runPendingCalls();
    std::size_t pendingCalls() const;

    // The counters: blocks of browser memory and objects alive, the last exception's text.
    int64_t liveBlocks() const { return liveBlocks_; }
    int64_t liveObjects() const { return liveObjects_; }
    const std::string& lastException() const { return lastException_; }
    void clearException() { lastException_.clear(); }

    // The one browser there is (a plug-in keeps its table for life).
    static LeanBrowser& current();

    // For the table's entries.
    struct Entries;
    NPIdentifier stringIdentifier(const char* name);
    NPIdentifier intIdentifier(int32_t number);
    NPObject* window();

  private:
    NPNetscapeFuncs table_{};
    int64_t liveBlocks_ = 0;
    int64_t liveObjects_ = 0;
    std::string lastException_;
    NPObject* window_ = nullptr;
};

}  // namespace tolvex::lean
