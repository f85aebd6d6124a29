// Page after page in a browser that keeps no books (lean_browser.h), so that what the process
// holds is the plug-in's: each page on a new instance with its service, the sample library's
// three classes, a call on each site, a burst of events from the Clock's own thread left
// pending, "done" on each site, and the instance destroyed with the events still pending. From
// the 100th page on, the browser's counters stay where they were, and so does the process's
// resident memory in a build without sanitizers (whose own bookkeeping grows by itself).
// Short by default; TOLVEX_LONG_RUN=1 (scripts/longrun): 1,000 pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lean_browser.h"
#include "library/entry_points.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace tolvex {
namespace {

using lean::LeanBrowser;

// Only the exact text "1" selects the full length; an unset variable, "0" or "true" gives the
// short run. The null test has to come first, because building a std::string from a null pointer
// is undefined.
bool longRun() {
    const char* setting = std::getenv("TOLVEX_LONG_RUN");
    return setting && std::string(setting) == "1";
}

// What the process holds in memory, in KiB; 0 where it cannot be read.
int64_t residentKiB() {
#if defined(_WIN32)
    return 0;
#else
    // The first two fields of statm are the total and the resident size, both counted in pages,
    // not bytes.
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    // With 4096-byte pages, 2560 resident pages come to 2560 * 4096 / 1024 = 10240 KiB.
    return resident * sysconf(_SC_PAGESIZE) / 1024;
#endif
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() check in the same condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The variant borrows the object: no reference is taken here, so the caller's pointer must stay
// valid through the call and is still released by the caller, once.
NPVariant objectValue(NPObject* object) {
    NPVariant value{};
    value.type = NPVariantType_Object;
    value.value.objectValue = object;
    return value;
}

NPVariant integerValue(int32_t number) {
    NPVariant value{};
    value.type = NPVariantType_Int32;
    value.value.intValue = number;
    return value;
}

// Page 100 sets the baseline. After it the browser's counters must match exactly on each page,
// while resident memory is judged once at the end and with some slack. The short run therefore
// compares 50 pages, the full run 900.
TEST(PageMemory, StaysFlatFromTheHundredthPageOn) {
    const int pages = longRun() ? 1000 : 150;
    constexpr int kSettled = 100;
    LeanBrowser browser;
    NPPluginFuncs funcs{};
    funcs.size = sizeof funcs;
#if defined(_WIN32)
    ASSERT_EQ(NP_GetEntryPoints(&funcs), NPERR_NO_ERROR);
    ASSERT_EQ(NP_Initialize(browser.table()), NPERR_NO_ERROR);
#else
    // Outside Windows a single call both hands over the browser's table and fills in the plug-in's
    // functions.
    ASSERT_EQ(NP_Initialize(browser.table(), &funcs), NPERR_NO_ERROR);
#endif
    int64_t blocks = 0;
    int64_t objects = 0;
    int64_t settledKiB = 0;
    std::string figures;
    // A writable array, since newp takes the type as a plain char pointer and a string literal
    // would not convert.
    char mimeType[] = "application/npapi-Tolvex-39";
    // The handler keeps only the pointer, which is enough for literals. Each call makes a fresh
    // string, and the caller that receives the result has to release it.
    auto answerText = [&browser](const char* text) {
        return [&browser, text](const NPVariant*, uint32_t, NPVariant* result) {
            *result = browser.string(text);
            return true;
        };
    };
    for (int load = 1; load <= pages; ++load) {
        SCOPED_TRACE("page " + std::to_string(load));
        // Declared inside the loop so that each page starts from a zeroed instance, which stays in
        // scope until the calls left over after destroy have been run.
        NPP_t npp{};
        ASSERT_EQ(funcs.newp(mimeType, &npp, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
        NPObject* service = nullptr;
        ASSERT_EQ(funcs.getvalue(&npp, NPPVpluginScriptableNPObject, &service), NPERR_NO_ERROR);
        ASSERT_NE(service, nullptr);
        NPObject* callback = browser.createPageObject({
            {"registerClassName", {}},
            {"addError", {}},
            {"externalEvent", {}},
            {"setStatusLine", {}},
            {"getUserAgent", answerText("UA/1")},
            {"getVersion", answerText("39")},
        });
        NPObject* output = browser.createArray();
        ASSERT_TRUE(browser.invoke(service, "init", {objectValue(callback)}));
        NPVariant name = browser.string("sample");
        NPVariant location = browser.string("");
        ASSERT_TRUE(browser.invoke(service, "loadAddIn", {name, location}))
            << browser.lastException();
        // Arguments stay the caller's after an invoke, so each string is released here; otherwise
        // the block count would climb with every page.
        browser.release(name);
        browser.release(location);
        std::vector<NPObject*> sites;
        for (const char* className : {"sample.Calculator", "sample.Clock", "sample.Desk"}) {
            NPVariant qualified = browser.string(className);
            NPVariant site{};
            EXPECT_TRUE(browser.invoke(service, "createInstance", {qualified}, &site))
                << className << ": " << browser.lastException();
            browser.release(qualified);
            // This one must stop the test: the pointer below is read from the variant's union, and
            // the calls further down index all three sites.
            ASSERT_EQ(site.type, NPVariantType_Object);
            // The reference held by the result variant passes to the vector, so the variant itself
            // is not released; the loop with "done" gives the reference back.
            sites.push_back(site.value.objectValue);
        }
        NPObject* terms = browser.createArray({integerValue(40), integerValue(2)});
        NPVariant method = browser.string("Add");
        NPVariant sum{};
        EXPECT_TRUE(browser.invoke(sites[0], "callExt",
                                   {method, objectValue(terms), objectValue(output)}, &sum));
        EXPECT_TRUE(sum.type == NPVariantType_Double && sum.value.doubleValue == 42.0);
        browser.release(method);
        method = browser.string("Burst");
        EXPECT_TRUE(
            browser.invoke(sites[1], "callExt", {method, integerValue(5), objectValue(output)}));
        browser.release(method);
        method = browser.string("Visit");
        // A zeroed variant is void, standing for an argument not given.
        NPVariant none{};
        EXPECT_TRUE(browser.invoke(sites[2], "callExt", {method, none, objectValue(output)}));
        browser.release(method);
        // Checked before "done" and destroy, since without waiting events the teardown below would
        // not exercise what this test is for.
        EXPECT_GT(browser.pendingCalls(), 0u) << "events are pending at the end";
        for (NPObject* site : sites) {
            EXPECT_TRUE(browser.invoke(site, "done", {}));
            browser.release(site);
        }
        browser.release(terms);
        browser.release(output);
        browser.release(service);
        browser.release(callback);
        ASSERT_EQ(funcs.destroy(&npp, nullptr), NPERR_NO_ERROR);
        // Draining after destroy and before the counters are read puts each sample at the same
        // point in a page's life.
        browser.runPendingCalls();
        if (load == kSettled) {
            blocks = browser.liveBlocks();
            objects = browser.liveObjects();
            settledKiB = residentKiB();
        }
        if (load > kSettled) {
            ASSERT_EQ(browser.liveBlocks(), blocks) << "browser memory left behind";
            ASSERT_EQ(browser.liveObjects(), objects) << "objects left alive";
        }
        if (load % 100 == 0) {
            figures += (figures.empty() ? "" : ", ") + std::to_string(load) + ": " +
                       std::to_string(residentKiB()) + " KiB";
        }
    }
    EXPECT_EQ(NP_Shutdown(), NPERR_NO_ERROR);
    // Measured after shutdown, so the difference can be negative, which is why it is printed with
    // its sign.
    const int64_t growth = residentKiB() - settledKiB;
    std::printf(
        "page memory: %d pages, resident memory after each hundred: %s; from the %dth on %+lld "
        "KiB%s\n",
        pages, figures.c_str(), kSettled, static_cast<long long>(growth),
        kSanitized ? " (sanitized build: not judged)" : "");
    // A baseline of 0 means the size could not be read. Spread over the 900 pages of a full run,
    // 32 KiB allows about 36 bytes a page; over the 50 of a short run, about 655.
    if (!kSanitized && settledKiB > 0) {
        EXPECT_LE(growth, 32) << "resident memory grows from the " << kSettled << "th page on";
    }
}

}  // namespace
}  // namespace tolvex
