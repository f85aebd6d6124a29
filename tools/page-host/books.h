// The books: what the host has to say goes to standard error as "page-host: ..." lines, and at
// the end of a run the test browser's books are closed and summed up in one line.
#pragma once

#include <string>

#include "browser/test_browser.h"

namespace tolvex::pagehost {

// One line of the host's own, on standard error.
void note(const std::string& line);

// Closes the browser's books: the summary line, and every finding when they are not clean.
// Answers whether they are.
bool closeBooks(testbrowser::Browser& browser);

}  // namespace tolvex::pagehost
