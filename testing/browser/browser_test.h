// The fixture for every test that drives the plug-in: a fresh browser per test, checked when
// the test ends. The check runs in the fixture's destructor, after the test's own members and
// locals (plug-ins, instances, references) have ended, so whatever they leave behind counts.
#pragma once

#include <gtest/gtest.h>

#include "browser/plugin_host.h"
#include "browser/test_browser.h"

namespace tolvex::testbrowser {

// Finishes the browser and fails the running test with the report unless it is clean.
inline void expectCleanFinish(Browser& browser) {
    const Report report = browser.finish();
    if (!report.clean()) ADD_FAILURE() << report.text();
}

class BrowserTest : public ::testing::Test {
  protected:
    explicit BrowserTest(BrowserOptions options = {}) : browser(options) {}
    ~BrowserTest() override { expectCleanFinish(browser); }

    Browser browser;
};

}  // namespace tolvex::testbrowser
