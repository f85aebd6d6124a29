// The page host: one page in a script engine, the plug-ins it embeds loaded from a folder and
// driven through the test browser, which keeps the books. See main.cpp for what a run does.
//
// The program (page_host.cpp) runs the page's loads and turns over its rooms, each of which
// includes only those below it:
//   embeds.h         the embeds and instances
//   event_loop.h     the event loop and timers
//   document.h       the document and window (the prelude, markup, scripts, console)
//   value_bridge.h   values between the script engine and the browser interface
//   script_engine.h  the Duktape heap, protected calls, the time limit, host functions
//   engine_profile.h what differs between the browsers the host plays
//   books.h          the host's own lines and the closing of the books
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "browser/test_browser.h"
#include "engine_profile.h"

namespace tolvex::pagehost {

struct Options {
    std::filesystem::path pluginDir;
    std::filesystem::path page;
    double timeoutSeconds = 60;
    std::string doneLine = "done";
    Numbers numbers = Numbers::WholeAsInt32;
    testbrowser::InstanceTeardown teardown = testbrowser::InstanceTeardown::ForceDeallocate;
    int reloads = 0;  // loads of the page after the first
    std::string url;  // the address the page reports as its location; its file's by default
};

// Exit statuses, the first that applies in this order.
inline constexpr int kPassed = 0;
inline constexpr int kTimedOut = 2;      // no done line within the time limit
inline constexpr int kBooksUnclean = 4;  // blocks, objects, violations or calls left over
inline constexpr int kPageThrew = 1;     // an uncaught exception, a script that could not run
inline constexpr int kNoPlugin = 3;      // an embed without plug-in or instance
inline constexpr int kUsage = 64;
inline constexpr int kUnreadablePage = 66;

// Runs the page as often as asked; its console lines go to `pageOutput`, everything the host
// has to say to standard error. Answers the exit status.
int runPage(const Options& options, std::FILE* pageOutput);

}  // namespace tolvex::pagehost
