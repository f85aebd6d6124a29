// Which pages may drive the components: origins read from page addresses, lists matched
// against them, and the service refusing a page outside an installed list before it touches
// anything. The list is installed where the installer puts it: the registry on Windows, a
// file beside the plug-in elsewhere (here the test's executable, since no module of the test
// carries the plug-in's name).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "control/component_control.h"
#include "service/origin_lock.h"
#include "support/core_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tolvex {
namespace {

using test_components::ConfigurableComponent;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Reply;
using testbrowser::Value;

constexpr char16_t kBesideExecutable[] = TOLVEX_COMPONENT_BESIDE_EXECUTABLE;

TEST(OriginOfAddress, TakesSchemeHostAndPortAsBrowsersReportThem) {
    struct Case {
        const char* address;
        std::optional<Origin> origin;
    };
    const Case cases[] = {
        {"https://bank.example/accounts?x=1#top", Origin{"https", "bank.example", 443}},
        {"HTTPS://Bank.EXAMPLE", Origin{"https", "bank.example", 443}},
        {"http://127.0.0.1:8080/page.html", Origin{"http", "127.0.0.1", 8080}},
        {"http://bank.example:80/", Origin{"http", "bank.example", 80}},
        {"http://user:secret@bank.example/", Origin{"http", "bank.example", 80}},
        {"http://[::1]:81/", Origin{"http", "[::1]", 81}},
        {"https://xn--bnk-qla.example/", Origin{"https", "xn--bnk-qla.example", 443}},
        {"file:///home/user/page.html", Origin{"file", "", -1}},
        {"file://server/share/page.html", Origin{"file", "", -1}},
        {"about:blank", std::nullopt},
        {"data:text/html,<p>hi</p>", std::nullopt},
        {"javascript:void(0)", std::nullopt},
        {"https://b\xc3\xa4nk.example/", std::nullopt},
        {"http://bank.example:99999/", std::nullopt},
        {"http://bank.example:8a/", std::nullopt},
        {"http:///nohost", std::nullopt},
        {"no address at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(originOfAddress(c.address), c.origin) << c.address;
    }
}

TEST(OriginList, MatchesExactOriginsAndSubdomainsOnly) {
    const OriginList list = OriginList::parse(R"(
        # the bank's own pages
        https://bank.example, http://127.0.0.1:8080
        https://*.shop.example;file://
    )");
    ASSERT_FALSE(list.open());
    struct Case {
        const char* page;
        bool allowed;
    };
    const Case cases[] = {
        {"https://bank.example/", true},
        {"https://BANK.example:443/x", true},
        {"http://bank.example/", false},        // another scheme
        {"https://bank.example:8443/", false},  // another port
        {"https://www.bank.example/", false},   // a subdomain, not listed
        {"https://bank.example.evil/", false},
        {"http://127.0.0.1:8080/", true},
        {"http://127.0.0.1/", false},
        {"https://a.shop.example/", true},
        {"https://a.b.shop.example/", true},
        {"https://shop.example/", false},  // "*." names the subdomains alone
        {"https://evilshop.example/", false},
        {"file:///C:/pages/index.html", true},
    };
    for (const Case& c : cases) {
        const std::optional<Origin> origin = originOfAddress(c.page);
        ASSERT_TRUE(origin) << c.page;
        EXPECT_EQ(list.allows(*origin), c.allowed) << c.page;
    }
}

TEST(OriginList, EmptyListsAreOpenAndMistakesLockEveryPageOut) {
    EXPECT_TRUE(OriginList::parse("").open());
    EXPECT_TRUE(OriginList::parse("  \n# only a comment\n ,; ").open());
    const OriginList mistakes = OriginList::parse("bank.example *.example file://*.x");
    EXPECT_FALSE(mistakes.open());
    for (const char* page : {"https://bank.example/", "http://bank.example/", "file:///x"}) {
        EXPECT_FALSE(mistakes.allows(*originOfAddress(page))) << page;
    }
}

// ---- The service under an installed list ----

// Installs a list where the plug-in looks for it, for one test.
class InstalledOriginList {
  public:
    explicit InstalledOriginList(const std::string& text) {
#if defined(_WIN32)
        RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AllowedOrigins", REG_SZ,
                        std::wstring(text.begin(), text.end()).c_str(),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
#else
        std::FILE* file = std::fopen(path().c_str(), "wb");
        if (file) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
#endif
    }
    ~InstalledOriginList() {
#if defined(_WIN32)
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AllowedOrigins");
#else
        std::remove(path().c_str());
#endif
    }
    InstalledOriginList(const InstalledOriginList&) = delete;
    InstalledOriginList& operator=(const InstalledOriginList&) = delete;

  private:
#if defined(_WIN32)
    static constexpr const wchar_t* kKey = L"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
#else
    static std::string path() {
        std::string folder(
            kBesideExecutable,
            kBesideExecutable + std::char_traits<char16_t>::length(kBesideExecutable));
        folder.erase(folder.find_last_of('/') + 1);
        return folder + "TolvexNPAPIWin32.origins";
    }
#endif
};

class OriginLockTest : public testing::CoreTest {
  protected:
    // The page's address as the browser reports it through the window's location.
    void pageAt(const std::string& address) {
        location = browser.createPageObject("location");
        location.define("href", Value(address));
        browser.window().define("location", location);
    }

    Reply loadAddIn(const ObjectRef& service) {
        return service.invoke("loadAddIn", {Value("bank"), Value("")});
    }

    ConfigurableComponent component{kBesideExecutable};
    PageRef location;
};

TEST_F(OriginLockTest, APageOutsideTheListIsRefusedBeforeAnythingIsTouched) {
    const InstalledOriginList installed("https://bank.example");
    pageAt("https://elsewhere.example/");
    component.configure("class Reader");
    PageRef callback = browser.createPageObject("callback");
    callback.defineFunction("registerClassName");
    ObjectRef service = instance->scriptableObject();
    for (const char* method :
         {"init", "loadAddIn", "createInstance", "setLocale", "releaseObject"}) {
        const Reply reply = service.invoke(method, {callback, Value("bank.Reader")});
        EXPECT_EQ(reply.exception, std::optional<std::string>("Access denied")) << method;
    }
    EXPECT_TRUE(component.log().empty()) << "no library was loaded";
    EXPECT_TRUE(callback.calls().empty());
}

TEST_F(OriginLockTest, APageOnTheListWorksAsWithoutOne) {
    const InstalledOriginList installed("https://other.example https://bank.example");
    pageAt("https://bank.example/app/index.html");
    component.configure("class Reader\n  extension \"Rdr\"");
    ObjectRef service = instance->scriptableObject();
    EXPECT_TRUE(loadAddIn(service).ok);
    EXPECT_TRUE(service.invoke("createInstance", {Value("bank.Rdr")}).object);
}

TEST_F(OriginLockTest, WhatThePageSetsOnOurObjectsOrItsCallbackChangesNothing) {
    const InstalledOriginList installed("https://bank.example");
    pageAt("https://elsewhere.example/");
    PageRef fakeLocation = browser.createPageObject("fake location");
    fakeLocation.define("href", Value("https://bank.example/"));
    PageRef callback = browser.createPageObject("callback");
    callback.define("location", fakeLocation);
    ObjectRef service = instance->scriptableObject();
    EXPECT_FALSE(service.setProperty("location", Value(fakeLocation)));
    const Reply reply = service.invoke("init", {callback});
    EXPECT_EQ(reply.exception, std::optional<std::string>("Access denied"));
    EXPECT_TRUE(fakeLocation.calls().empty()) << "the plug-in never asked the page's own objects";
}

TEST_F(OriginLockTest, AnOriginThatCannotBeReadIsOnNoList) {
    const InstalledOriginList installed("https://bank.example file://");
    struct Case {
        const char* name;
        std::optional<Value> href;  // nullopt: the window has no location
    };
    const Case cases[] = {
        {"no location", std::nullopt},
        {"a location without an address", Value()},
        {"an address that is not text", Value(int32_t{7})},
        {"about:blank", Value("about:blank")},
        {"data:", Value("data:text/html,x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.href) {
            location = browser.createPageObject("location");
            if (!c.href->isVoid()) location.define("href", *c.href);
            browser.window().define("location", location);
        } else {
            browser.window().undefine("location");
        }
        ObjectRef service = instance->scriptableObject();
        EXPECT_EQ(loadAddIn(service).exception, std::optional<std::string>("Access denied"));
        service.reset();
        instance->destroy();
        newInstance();
    }
}

TEST_F(OriginLockTest, FilePagesWhenTheListNamesThem) {
    const InstalledOriginList installed("file://");
    pageAt("file:///home/user/bank.html");
    component.configure("class Reader");
    ObjectRef service = instance->scriptableObject();
    EXPECT_TRUE(loadAddIn(service).ok);
}

TEST_F(OriginLockTest, WithoutAListTheWindowIsNotEvenAsked) {
    pageAt("https://anywhere.example/");
    component.configure("class Reader");
    ObjectRef service = instance->scriptableObject();
    EXPECT_TRUE(loadAddIn(service).ok);
    EXPECT_TRUE(location.calls().empty());
}

}  // namespace
}  // namespace tolvex
