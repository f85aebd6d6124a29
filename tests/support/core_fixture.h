// Tests of the plug-in's internals: the core linked into the test and started by the test
// browser through its entry points, as a browser starts the library, with one instance made
// through NPP_New so that everything instance-bound works as in the product.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "library/entry_points.h"
#include "site/callback_channel.h"

namespace tolvex::testing {

// Deliveries of posted calls are timed by a clock that stands still here, so what a test sees
// never depends on the machine's speed or load; tests of timed deliveries move a clock of
// their own.
inline uint64_t stoppedDeliveryClock() {
    return 0;
}

class CoreTest : public testbrowser::BrowserTest {
  protected:
    void SetUp() override {
        setDeliveryClock(stoppedDeliveryClock);
        plugin.emplace(browser,
                       testbrowser::EntryPoints{NP_GetEntryPoints, NP_Initialize, NP_Shutdown});
        ASSERT_TRUE(plugin->started()) << plugin->failure();
        newInstance();
    }
    void TearDown() override {
        plugin.reset();
        setDeliveryClock(nullptr);
    }

    // Replaces the test's instance with a new one (the next page, say).
    void newInstance() {
        instance = &plugin->newInstance();
        ASSERT_TRUE(instance->alive());
        npp = instance->npp();
    }

    std::optional<testbrowser::Plugin> plugin;
    testbrowser::Instance* instance = nullptr;
    NPP npp = nullptr;
};

}  // namespace tolvex::testing
