// Which pages may drive the components: origins read from page addresses, lists matched
// against them, and the service refusing a page outside an installed list before it touches
// anything. The list is installed where the installer puts it: the registry on Windows, a
// file beside the plug-in elsewhere (here the test's executable, since no module of the test
// carries the plug-in's name).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/component_control.h"
#include "isolation/isolation_setting.h"
#include "native/native_adapter.h"
#include "service/origin_lock.h"
#include "support/core_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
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
        {"file://server/share/page.html", Origin{"file", "server", -1}},
        {"file://localhost/home/user/page.html", Origin{"file", "", -1}},
        {"file://///Server/share/page.html", Origin{"file", "server", -1}},
        {"file:///C:/pages/index.html", Origin{"file", "", -1}},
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

TEST(OriginList, OnlyNoListIsOpenAndMistakesLockEveryPageOut) {
    EXPECT_TRUE(OriginList().open());
    EXPECT_FALSE(OriginList().allows(*originOfAddress("https://bank.example/")));
    // A list that is there allows what it names: when it names nothing, nothing.
    for (const char* text : {"", "  \n# only a comment\n ,; ", "\xEF\xBB\xBF# https://bank.example\n"}) {
        const OriginList list = OriginList::parse(text);
        EXPECT_FALSE(list.open()) << text;
        EXPECT_TRUE(list.empty()) << text;
        EXPECT_FALSE(list.allows(*originOfAddress("https://bank.example/"))) << text;
    }
    const OriginList mistakes = OriginList::parse("bank.example *.example file://*.x");
    EXPECT_FALSE(mistakes.open());
    for (const char* page : {"https://bank.example/", "http://bank.example/", "file:///x"}) {
        EXPECT_FALSE(mistakes.allows(*originOfAddress(page))) << page;
    }
}

TEST(OriginList, CommentsAndAByteOrderMarkAreNoEntries) {
    struct Case {
        const char* name;
        const char* text;
        const char* page;
        bool allowed;
    };
    const Case cases[] = {
        {"comment after an entry", "https://bank.example  # not https://evil.example",
         "https://evil.example/", false},
        {"entry before a comment", "https://bank.example  # not https://evil.example",
         "https://bank.example/", true},
        {"comment right after a separator", "https://bank.example,#https://evil.example",
         "https://evil.example/", false},
        {"entries on the next line", "https://a.example # x\nhttps://b.example",
         "https://b.example/", true},
        {"mark before a comment", "\xEF\xBB\xBF# https://evil.example\nhttps://bank.example",
         "https://evil.example/", false},
        {"mark before the first entry", "\xEF\xBB\xBFhttps://bank.example", "https://bank.example/",
         true},
    };
    for (const Case& c : cases) {
        const OriginList list = OriginList::parse(c.text);
        EXPECT_FALSE(list.open()) << c.name;
        EXPECT_EQ(list.allows(*originOfAddress(c.page)), c.allowed) << c.name;
    }
    EXPECT_TRUE(OriginList::parse("\xEF\xBB\xBF# only a comment\n").empty());
}

TEST(OriginList, FileEntriesNameAMachineAndNothingNarrower) {
    struct Case {
        const char* entry;
        const char* page;
        bool allowed;
    };
    const Case cases[] = {
        {"file://", "file:///home/user/page.html", true},
        {"file:///", "file:///C:/pages/index.html", true},
        {"file://", "file://server/share/page.html", false},  // a share is no local file
        {"file://", "file://///server/share/page.html", false},
        {"file://server", "file://server/share/page.html", true},
        {"file://server", "file:///home/user/page.html", false},
        // A path names less than the list can say: the entry matches nothing.
        {"file:///opt/bank/app.html", "file:///opt/bank/app.html", false},
        {"file:///opt/bank/app.html", "file:///home/user/page.html", false},
        {"file://server/share", "file://server/share/page.html", false},
        {"https://bank.example/app", "https://bank.example/app/index.html", false},
        {"https://bank.example/", "https://bank.example/index.html", true},
        {"https://user@bank.example", "https://bank.example/", false},
    };
    for (const Case& c : cases) {
        const OriginList list = OriginList::parse(c.entry);
        ASSERT_FALSE(list.open());
        const std::optional<Origin> origin = originOfAddress(c.page);
        ASSERT_TRUE(origin) << c.page;
        EXPECT_EQ(list.allows(*origin), c.allowed) << c.entry << " for " << c.page;
    }
}

TEST(OriginList, EveryOriginUnderADomainNeedsTheDomainAndItsWildcard) {
    const Origin page{"http", "app.corp.test", 80};
    struct Case {
        const char* list;
        const char* domain;
        bool allowed;
    };
    const Case cases[] = {
        {"http://app.corp.test", "corp.test", false},
        {"http://app.corp.test http://corp.test", "corp.test", false},
        {"http://app.corp.test http://*.corp.test", "corp.test", false},
        {"http://corp.test http://*.corp.test", "corp.test", true},
        {"http://*.test", "corp.test", true},
        {"https://corp.test https://*.corp.test", "corp.test", false},  // another scheme
        {"http://corp.test:8080 http://*.corp.test:8080", "corp.test", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OriginList::parse(c.list).allowsEveryOriginUnder(page, c.domain), c.allowed)
            << c.list;
    }
}

TEST(OriginList, AnUnreadableListAllowsNoPageAndSaysWhy) {
    const OriginList list = OriginList::unreadable("a folder, not a file");
    EXPECT_FALSE(list.open());
    EXPECT_EQ(list.problem(), "a folder, not a file");
    EXPECT_FALSE(list.allows(*originOfAddress("https://bank.example/")));
    EXPECT_TRUE(OriginList::parse("https://bank.example").problem().empty());
}

// ---- The service under an installed list ----

// Installs a list where the plug-in looks for it, for one test: text as the installer leaves
// it, or something there that is no readable list.
class InstalledOriginList {
  public:
    enum class Form {
        Text,  // the text as given (a registry text value, or the file's bytes)
#if defined(_WIN32)
        StringList,  // a REG_MULTI_SZ value, one string per line of the text
        Number,      // a REG_DWORD value
        Bytes,       // a REG_BINARY value of the text's bytes
#else
        Folder,        // a folder of the list's name
        DanglingLink,  // a link of the list's name to a file that is not there
#endif
    };

    explicit InstalledOriginList(const std::string& text, Form form = Form::Text) {
#if defined(_WIN32)
        // The text's UTF-8 as the registry keeps text, in UTF-16.
        std::wstring wide(text.size(), L'\0');
        wide.resize(static_cast<std::size_t>(
            MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                static_cast<int>(wide.size()))));
        switch (form) {
            case Form::Text:
                set(REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
                break;
            case Form::StringList: {
                std::wstring strings = wide;
                for (wchar_t& c : strings) {
                    if (c == L'\n') c = L'\0';
                }
                strings.append(2, L'\0');
                set(REG_MULTI_SZ, strings.c_str(), strings.size() * sizeof(wchar_t));
                break;
            }
            case Form::Number: {
                const DWORD number = 1;
                set(REG_DWORD, &number, sizeof number);
                break;
            }
            case Form::Bytes:
                set(REG_BINARY, text.data(), text.size());
                break;
        }
#else
        if (form == Form::Folder) {
            std::filesystem::create_directory(path());
            return;
        }
        if (form == Form::DanglingLink) {
            std::filesystem::create_symlink(path() + ".gone", path());
            return;
        }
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
        std::error_code ignored;
        std::filesystem::remove_all(path(), ignored);
#endif
    }
    InstalledOriginList(const InstalledOriginList&) = delete;
    InstalledOriginList& operator=(const InstalledOriginList&) = delete;

#if !defined(_WIN32)
    static std::string path() {
        std::string folder(
            kBesideExecutable,
            kBesideExecutable + std::char_traits<char16_t>::length(kBesideExecutable));
        folder.erase(folder.find_last_of('/') + 1);
        return folder + "TolvexNPAPIWin32.origins";
    }
#endif

  private:
#if defined(_WIN32)
    static constexpr const wchar_t* kKey = L"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
    static void set(DWORD type, const void* data, std::size_t bytes) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AllowedOrigins", type, data,
                                  static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS);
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

// The plug-in's one log line for the page's next call, and that call's exception.
struct LoggedReply {
    std::optional<std::string> exception;
    std::string log;
};

template <typename Call>
LoggedReply logged(Call call) {
    ::testing::internal::CaptureStdout();
    const Reply reply = call();
    return {reply.exception, ::testing::internal::GetCapturedStdout()};
}

// A list of this size, its one entry the bank's: padding after the entry fills it up.
std::string listOfSize(std::size_t bytes) {
    std::string text = "https://bank.example\n";
    text.resize(bytes, ' ');
    return text;
}

TEST_F(OriginLockTest, AListThatIsThereButCannotBeReadRefusesEveryPageAndTheLogSaysWhy) {
    struct Case {
        const char* name;
        std::string text;
        InstalledOriginList::Form form;
        const char* reason;  // part of the log line
    };
#if !defined(_WIN32)
    const std::u16string utf16 = u"https://bank.example\n";
    const std::string utf16Bytes(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
#endif
    using namespace std::string_literals;
    const Case cases[] = {
        {"one byte above the limit", listOfSize((1u << 20) + 1), InstalledOriginList::Form::Text,
         "larger than 1048576 bytes"},
        // Present, so it allows what it names, which is nothing: commenting out every line
        // does not turn the lock off.
        {"nothing at all", "", InstalledOriginList::Form::Text, "names no origin"},
        {"only comments and blanks", "# https://bank.example\n\n  # later\n",
         InstalledOriginList::Form::Text, "names no origin"},
#if defined(_WIN32)
        {"a number", "", InstalledOriginList::Form::Number, "of type 4"},
        {"bytes", "https://bank.example", InstalledOriginList::Form::Bytes, "of type 3"},
        {"a list of empty strings", "\n\n", InstalledOriginList::Form::StringList,
         "names no origin"},
        // Read up to its first zero it would be empty, and so open to every page.
        {"a text that begins with a zero", "\0https://bank.example"s,
         InstalledOriginList::Form::Text, "zero unit inside"},
        {"a text with a zero inside", "https://bank.example\0https://evil.example"s,
         InstalledOriginList::Form::Text, "zero unit inside"},
#else
        // The registry keeps its texts in UTF-16 itself; a file may be saved so.
        {"saved as UTF-16", "\xFF\xFE" + utf16Bytes, InstalledOriginList::Form::Text,
         "not UTF-8 text"},
        {"saved as UTF-16 without a mark", utf16Bytes, InstalledOriginList::Form::Text,
         "not UTF-8 text"},
        // A legacy code page: every byte but one is ASCII, and no byte is zero.
        {"saved as Latin-1", "https://bank.example https://b\xE4nk.example\n",
         InstalledOriginList::Form::Text, "not UTF-8 text"},
        {"a character cut short", "https://bank.example \xC3", InstalledOriginList::Form::Text,
         "not UTF-8 text"},
        {"an overlong form", "https://bank.example \xC0\xAF", InstalledOriginList::Form::Text,
         "not UTF-8 text"},
        {"a surrogate", "https://bank.example \xED\xA0\x80", InstalledOriginList::Form::Text,
         "not UTF-8 text"},
        {"a zero byte first", "\0https://bank.example"s, InstalledOriginList::Form::Text,
         "not UTF-8 text"},
        {"a folder", "", InstalledOriginList::Form::Folder, "a folder, not a file"},
        {"a link to nothing", "", InstalledOriginList::Form::DanglingLink, "a link to nothing"},
#endif
    };
    pageAt("https://bank.example/");
    component.configure("class Reader");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InstalledOriginList installed(c.text, c.form);
        ObjectRef service = instance->scriptableObject();
        const LoggedReply reply = logged([&] { return loadAddIn(service); });
        EXPECT_EQ(reply.exception, std::optional<std::string>("Access denied"));
        EXPECT_NE(reply.log.find("lib_exception: origin list"), std::string::npos) << reply.log;
        EXPECT_NE(reply.log.find(c.reason), std::string::npos) << reply.log;
        EXPECT_EQ(std::count(reply.log.begin(), reply.log.end(), '\n'), 1) << reply.log;
        service.reset();
        instance->destroy();
        newInstance();
    }
    EXPECT_TRUE(component.log().empty()) << "no library was loaded";
}

#if !defined(_WIN32)
TEST_F(OriginLockTest, AListTheUserMayNotReadRefusesEveryPage) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
    const InstalledOriginList installed("https://bank.example");
    ASSERT_EQ(chmod(InstalledOriginList::path().c_str(), 0), 0);
    pageAt("https://bank.example/");
    ObjectRef service = instance->scriptableObject();
    const LoggedReply reply = logged([&] { return loadAddIn(service); });
    EXPECT_EQ(reply.exception, std::optional<std::string>("Access denied"));
    EXPECT_NE(reply.log.find("Permission denied"), std::string::npos) << reply.log;
}
#endif

TEST_F(OriginLockTest, ListsUpToTheLimitAndInTheRegistrysListFormAreRead) {
    struct Case {
        const char* name;
        std::string text;
        InstalledOriginList::Form form;
    };
    const Case cases[] = {
        {"exactly at the limit", listOfSize(1u << 20), InstalledOriginList::Form::Text},
        {"with a byte-order mark",
         "\xEF\xBB\xBF"
         "https://bank.example",
         InstalledOriginList::Form::Text},
        {"characters beyond ASCII in a comment", "# Zweigstelle M\xC3\xBCnchen \xF0\x9F\x8F\xA6\nhttps://bank.example",
         InstalledOriginList::Form::Text},
#if defined(_WIN32)
        {"one entry per string", "https://other.example\nhttps://bank.example",
         InstalledOriginList::Form::StringList},
        // Every string is read: an empty one first is no end of the list.
        {"an empty string first", "\nhttps://bank.example", InstalledOriginList::Form::StringList},
        {"empty strings amid others", "https://other.example\n\n\nhttps://bank.example",
         InstalledOriginList::Form::StringList},
#endif
    };
    component.configure("class Reader");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InstalledOriginList installed(c.text, c.form);
        for (const char* page : {"https://bank.example/", "https://evil.example/"}) {
            pageAt(page);
            ObjectRef service = instance->scriptableObject();
            const Reply reply = service.invoke("setLocale", {Value("de")});
            EXPECT_EQ(reply.exception.has_value(), page[8] == 'e') << page;
            service.reset();
            instance->destroy();
            newInstance();
        }
    }
}

TEST_F(OriginLockTest, APageOutsideTheListIsNamedInTheLog) {
    const InstalledOriginList installed("https://bank.example");
    pageAt("https://elsewhere.example:8443/");
    ObjectRef service = instance->scriptableObject();
    const LoggedReply reply = logged([&] { return loadAddIn(service); });
    EXPECT_EQ(reply.exception, std::optional<std::string>("Access denied"));
    EXPECT_EQ(reply.log,
              "lib_exception: origin list: https://elsewhere.example:8443 is not on it\n");
}

TEST_F(OriginLockTest, TheBrowsersDocumentOriginComesBeforeTheLocation) {
    const InstalledOriginList installed("https://bank.example");
    struct Case {
        const char* name;
        std::optional<std::string> documentOrigin;  // nullopt: the browser refuses to say
        const char* location;
        bool allowed;
    };
    const Case cases[] = {
        {"origin listed, location not", "https://bank.example", "https://elsewhere.example/", true},
        {"location listed, origin not", "https://elsewhere.example", "https://bank.example/",
         false},
        {"an opaque origin", "null", "https://bank.example/", false},
        {"no origin given: the location", std::nullopt, "https://bank.example/", true},
        {"no origin given, location not listed", std::nullopt, "https://elsewhere.example/", false},
    };
    component.configure("class Reader");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.documentOrigin) {
            browser.refuseDocumentOrigin(false);
            browser.giveDocumentOrigin(*c.documentOrigin);
        } else {
            browser.refuseDocumentOrigin();
        }
        pageAt(c.location);
        ObjectRef service = instance->scriptableObject();
        EXPECT_EQ(loadAddIn(service).ok, c.allowed);
        service.reset();
        instance->destroy();
        newInstance();
    }
}

TEST_F(OriginLockTest, FilePagesFromAShareAreNoLocalFiles) {
    const InstalledOriginList installed("file://");
    for (const char* page : {"file://server/share/bank.html", "file://///server/share/bank.html"}) {
        pageAt(page);
        ObjectRef service = instance->scriptableObject();
        EXPECT_EQ(loadAddIn(service).exception, std::optional<std::string>("Access denied"))
            << page;
        service.reset();
        instance->destroy();
        newInstance();
    }
}

class DocumentDomainTest : public OriginLockTest {
  protected:
    // The page's document, whose "domain" the page's script may relax.
    void documentDomain(const std::string& domain) {
        if (!document) {
            document = browser.createPageObject("document");
            browser.window().define("document", document);
        }
        document.define("domain", Value(domain));
    }
    PageRef document;
};

TEST_F(DocumentDomainTest, ARelaxedPageIsServedOnlyWhenTheListAllowsTheWholeDomain) {
    struct Case {
        const char* list;
        const char* domain;
        bool allowed;
    };
    const Case cases[] = {
        {"http://app.corp.test", "app.corp.test", true},  // not relaxed
        {"http://app.corp.test", "APP.corp.test", true},
        {"http://app.corp.test", "corp.test", false},
        {"http://app.corp.test http://corp.test", "corp.test", false},
        {"http://app.corp.test http://*.corp.test", "corp.test", false},
        {"http://corp.test http://*.corp.test", "corp.test", true},
    };
    component.configure("class Reader");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.domain);
        const InstalledOriginList installed(c.list);
        pageAt("http://app.corp.test/");
        documentDomain(c.domain);
        ObjectRef service = instance->scriptableObject();
        const LoggedReply reply = logged([&] { return loadAddIn(service); });
        EXPECT_EQ(!reply.exception, c.allowed);
        if (!c.allowed) {
            EXPECT_NE(reply.log.find("relaxed document.domain"), std::string::npos) << reply.log;
        }
        service.reset();
        instance->destroy();
        newInstance();
    }
}

TEST_F(DocumentDomainTest, RelaxingAfterTheSitesWereMadeStopsTheirCalls) {
    const InstalledOriginList installed("http://app.corp.test");
    pageAt("http://app.corp.test/");
    documentDomain("app.corp.test");
    component.configure("class Reader\n  extension \"Rdr\"\n  property Count rw i32:7");
    ObjectRef service = instance->scriptableObject();
    ASSERT_TRUE(loadAddIn(service).ok);
    const Reply created = service.invoke("createInstance", {Value("bank.Rdr")});
    ObjectRef site = created.object;
    ASSERT_TRUE(site.get());
    EXPECT_TRUE(site.invoke("getPropertyValue", {Value("Count")}).ok);

    documentDomain("corp.test");
    for (const char* method : {"getPropertyValue", "setPropertyValue", "callExt", "done"}) {
        EXPECT_EQ(site.invoke(method, {Value("Count"), Value(int32_t{1})}).exception,
                  std::optional<std::string>("Access denied"))
            << method;
    }
    EXPECT_EQ(service.invoke("createInstance", {Value("bank.Rdr")}).exception,
              std::optional<std::string>("Access denied"));
}

TEST_F(DocumentDomainTest, WithoutAListTheDocumentIsNeverAsked) {
    pageAt("http://app.corp.test/");
    documentDomain("corp.test");
    component.configure("class Reader\n  extension \"Rdr\"\n  property Count rw i32:7");
    ObjectRef service = instance->scriptableObject();
    ASSERT_TRUE(loadAddIn(service).ok);
    const Reply created = service.invoke("createInstance", {Value("bank.Rdr")});
    ASSERT_TRUE(created.object.get());
    browser.clearEntryCounts();
    EXPECT_TRUE(created.object.invoke("getPropertyValue", {Value("Count")}).ok);
    EXPECT_TRUE(document.calls().empty());
    EXPECT_EQ(browser.entryCounts().count("getvalue"), 0u);
}

#if defined(_WIN32)
// ---- The isolation setting beside the list ----

// The value "Isolation" of the plug-in's key for the user, for one test.
class InstalledIsolationSetting {
  public:
    InstalledIsolationSetting(DWORD type, const std::wstring& text) {
        if (type == REG_SZ) {
            set(type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        } else {
            const DWORD number = 1;
            set(type, &number, sizeof number);
        }
    }
    ~InstalledIsolationSetting() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"Isolation"); }
    InstalledIsolationSetting(const InstalledIsolationSetting&) = delete;
    InstalledIsolationSetting& operator=(const InstalledIsolationSetting&) = delete;

  private:
    static constexpr const wchar_t* kKey = L"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
    static void set(DWORD type, const void* data, std::size_t bytes) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Isolation", type, data,
                                  static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS);
    }
};

TEST(IsolationSetting, OneInTheRegistryThatIsNotUnderstoodIsolatesEveryComponentAndSaysWhy) {
    struct Case {
        const char* name;
        DWORD type;
        const wchar_t* text;
        bool isolated;
        const char* reason;  // part of the log line; empty: none
    };
    const Case cases[] = {
        {"always", REG_SZ, L"always", true, ""},
        {"a time limit alone", REG_SZ, L"timeout=60", false, ""},
        {"empty", REG_SZ, L"", false, ""},
        {"a misspelling", REG_SZ, L"alway", true, "HKCU Isolation: \"alway\" is no word"},
        {"capitals", REG_SZ, L"ALWAYS", true, "HKCU Isolation: \"ALWAYS\" is no word"},
        {"no time", REG_SZ, L"timeout=0", true, "HKCU Isolation: \"timeout=0\" is no time limit"},
        {"a number", REG_DWORD, L"", true, "HKCU Isolation: registry value of type 4"},
    };
    const std::u16string library = kBesideExecutable;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InstalledIsolationSetting installed(c.type, c.text);
        ::testing::internal::CaptureStdout();
        const AdapterFactory factory = chooseAdapterFactory(library);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(factory != makeNativeAdapter, c.isolated);
        if (*c.reason) {
            EXPECT_EQ(log.rfind("isolation setting ", 0), 0u) << log;
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
            EXPECT_NE(log.find("every component runs in a host program"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    EXPECT_EQ(chooseAdapterFactory(library), makeNativeAdapter) << "after the value went";
}
#endif

}  // namespace
}  // namespace tolvex
