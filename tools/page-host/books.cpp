/*
 * Writes the host's messages to standard error and boils the browser's final report down to one
 * summary line and a yes or no answer.
 */
#include "books.h"

#include <cstdio>

namespace tolvex::pagehost {

void note(const std::string& line) {
    std::fprintf(stderr, "page-host: %s\n", line.c_str());
    std::fflush(stderr);
}

bool closeBooks(testbrowser::Browser& browser) {
    const testbrowser::Report report = browser.finish();
    std::size_t offThread = 0;
    for (const testbrowser::Violation& violation : report.violations) {
        // Picked out by the wording of the violation, so this count is a part of the violations
        // total and shrinks if that text changes.
        if (violation.what.find("thread") != std::string::npos) ++offThread;
    }
    note("books: " + std::to_string(report.leakedBlocks.size()) + " blocks never freed, " +
         std::to_string(report.liveObjects.size()) + " objects still alive, " +
         std::to_string(report.violations.size()) + " violations (" + std::to_string(offThread) +
         " off the main thread), " + std::to_string(report.problems.size()) + " other problems");
    if (!report.clean()) std::fputs(report.text().c_str(), stderr);
    return report.clean();
}

}  // namespace tolvex::pagehost
