// The bridge host program at the level of its messages: started as a browser starts it, with
// pipes on its standard input and output, and fed the messages our extension writes (a
// 4-byte native-endian length, then UTF-8 JSON). The same tests run against the Linux program
// natively and against TolvexBridge32.exe and TolvexBridge64.exe under Wine, each with the
// component libraries of its own width beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "bridge_page.h"
#include "browser_port.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using tolvex::json::Array;
using tolvex::json::Object;
using tolvex::json::Value;
using tolvex::testing::BridgePage;
using tolvex::testing::BrowserPort;
using tolvex::testing::callExt;
using tolvex::testing::kChromiumCaller;
using tolvex::testing::kFirefoxCaller;
using tolvex::testing::ProgramEnd;
using tolvex::testing::serviceCall;
using tolvex::testing::siteCall;
using tolvex::testing::siteOf;
using tolvex::testing::undefinedValue;
using tolvex::testing::valueOf;

constexpr char kDenied[] = "Access denied";
constexpr char kInvalid[] = "Invalid arguments";
constexpr char kNoObject[] = "The add-in object does not exist (ended or never made)";
// The largest message a browser takes from the host.
constexpr std::uint32_t kBrowserLimit = 1024 * 1024;

// A path of the build, as the system the test runs on names it: under Wine the machine's root
// is drive Z:.
fs::path systemPath(const char* built) {
#if defined(_WIN32)
    std::string path = built;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return fs::path(path);
#else
    return fs::path(built);
#endif
}

// Where the host finds its installed origin list: the plug-in's registry key on Windows (the
// test then runs alone: the key is the user's), a file beside the program elsewhere. Ending
// the object puts back what was there.
class InstalledOriginList {
  public:
    explicit InstalledOriginList(fs::path folder) : folder_(std::move(folder)) {
#if defined(_WIN32)
        wchar_t buffer[8192];
        DWORD size = sizeof buffer;
        if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_SZ, nullptr, buffer, &size) ==
            ERROR_SUCCESS) {
            before_ = std::wstring(buffer);
        }
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
#endif
    }
    ~InstalledOriginList() {
#if defined(_WIN32)
        if (before_) {
            set(*before_);
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
        }
#endif
    }
    InstalledOriginList(const InstalledOriginList&) = delete;
    InstalledOriginList& operator=(const InstalledOriginList&) = delete;

    void install(const std::string& list) {
#if defined(_WIN32)
        set(std::wstring(list.begin(), list.end()));
#else
        std::ofstream(folder_ / "TolvexNPAPIWin32.origins", std::ios::binary) << list << "\n";
#endif
    }

  private:
#if defined(_WIN32)
    static constexpr wchar_t kKey[] = L"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
    static constexpr wchar_t kValue[] = L"AllowedOrigins";
    void set(const std::wstring& text) {
        RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_SZ, text.c_str(),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    std::optional<std::wstring> before_;
#endif
    fs::path folder_;
};

// A folder of the test's own with the host program and one component library beside it, as
// the setup program installs them.
class HostFolder {
  public:
    explicit HostFolder(const char* library) {
        static std::atomic<int> made{0};
#if defined(_WIN32)
        const unsigned long process = GetCurrentProcessId();
#else
        const unsigned long process = static_cast<unsigned long>(getpid());
#endif
        folder_ = fs::temp_directory_path() /
                  ("tolvex-bridge-" + std::to_string(process) + "-" + std::to_string(made++));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        const fs::path built = systemPath(TOLVEX_BRIDGE_HOST_PROGRAM);
        program_ = folder_ / built.filename();
        fs::copy_file(built, program_);
        fs::copy_file(systemPath(library), folder_ / TOLVEX_BRIDGE_COMPONENT_FILE);
        origins_.emplace(folder_);
    }
    ~HostFolder() {
        origins_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    HostFolder(const HostFolder&) = delete;
    HostFolder& operator=(const HostFolder&) = delete;

    void installOrigins(const std::string& list) {
        origins_->install(list);
    }

    std::unique_ptr<BrowserPort> start(const std::vector<std::string>& arguments) {
        return std::make_unique<BrowserPort>(program_.string(), arguments, log().string());
    }
    fs::path log() const {
        return folder_ / "host-errors.log";
    }

  private:
    fs::path folder_;
    fs::path program_;
    std::optional<InstalledOriginList> origins_;
};

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What ThreadSanitizer writes first for a data race or a misused lock. It only prints and the
// program runs on; its exit code for reports (66) comes only from a normal exit, and the host
// leaves by _Exit, so its standard error is the one place a report shows.
constexpr char kThreadSanitizerReport[] = "WARNING: ThreadSanitizer:";

// The end of every host a test started: the browser closes the port, and a host the test did
// not already see end must then end by itself with code 0; and whatever way it ended, even
// ended by the test while it ran, its standard error holds no ThreadSanitizer report.
void expectTheHostEndsClean(BrowserPort& port, const fs::path& errorLog) {
    if (!port.started()) return;
    const bool endSeen = port.endSeen();
    port.closeInput();
    const std::optional<ProgramEnd> end = port.waitForEnd();
    const std::string errors = contentsOf(errorLog);
    EXPECT_TRUE(end) << "the host still runs after the port closed\n" << errors;
    if (end && !endSeen) {
        EXPECT_TRUE(end->exited && end->code == 0)
            << "the host ended with " << (end->exited ? "code " : "signal ") << end->code << "\n"
            << errors;
    }
    EXPECT_EQ(errors.find(kThreadSanitizerReport), std::string::npos) << errors;
}

// A page served by the host program of such a folder.
class Page : public BridgePage {
  public:
    Page(HostFolder& folder, std::optional<std::string> origin,
         const std::vector<std::string>& caller = kChromiumCaller)
        : BridgePage(folder.start(caller), std::move(origin), folder.log()), log_(folder.log()) {}
    ~Page() { expectTheHostEndsClean(port(), log_); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

  private:
    fs::path log_;
};

// A host started by a browser that then writes what the test makes of its port itself: no
// greeting unless the test sends one.
class BareHost {
  public:
    explicit BareHost(HostFolder& folder, const std::vector<std::string>& caller = kChromiumCaller)
        : port_(folder.start(caller)), log_(folder.log()) {
        EXPECT_TRUE(port_->started());
    }
    ~BareHost() { expectTheHostEndsClean(*port_, log_); }
    BareHost(const BareHost&) = delete;
    BareHost& operator=(const BareHost&) = delete;

    BrowserPort& port() { return *port_; }
    std::string errors() const { return contentsOf(log_); }

  private:
    std::unique_ptr<BrowserPort> port_;
    fs::path log_;
};

// A reply as the host wrote it, but for the id it echoes (which the page's calls number).
std::string withoutId(const std::optional<Value>& reply) {
    if (!reply || !reply->isObject()) return "(no reply)";
    Object members = reply->asObject();
    members.erase("id");
    return tolvex::json::write(Value(std::move(members)));
}

// The service made ready as a page makes it: the callback object given, the sample library
// loaded under the name "sample".
void openSample(Page& page) {
    ASSERT_EQ(Page::errorOf(page.call(serviceCall("init", {{"callback", Value(0)}}))), "");
    ASSERT_EQ(Page::errorOf(page.call(
                  serviceCall("loadAddIn", {{"name", Value("sample")}, {"location", Value("")}}))),
              "")
        << page.hostErrors();
}

TEST(BridgeHostMessages, ThePageApiThroughTheSampleComponent) {
    HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
    Page page(folder, "http://127.0.0.1:8080");
    std::vector<std::string> errorsAdded;  // the arguments of each addError, whole
    page.callback = [&errorsAdded](const std::string& function, const Array& args) -> Value {
        if (function == "readValue") return Value("blue");
        if (function == "getUserAgent") return Value("Agent/1");
        if (function == "getVersion") return Value("page 2.0");
        if (function == "queryBox") return Value("answer to " + args.at(0).asString());
        if (function == "addError") errorsAdded.push_back(tolvex::json::write(Value(args)));
        return undefinedValue();
    };
    ASSERT_EQ(Page::errorOf(page.call(serviceCall("init", {{"callback", Value(0)}}))), "")
        << page.hostErrors();
    ASSERT_EQ(Page::errorOf(page.call(serviceCall("setLocale", {{"locale", Value("de_DE")}}))), "");
    ASSERT_EQ(Page::errorOf(page.call(
                  serviceCall("loadAddIn", {{"name", Value("sample")}, {"location", Value("")}}))),
              "")
        << page.hostErrors();
    EXPECT_EQ(page.requests, (std::vector<std::string>{"registerClassName \"sample.Calculator\"",
                                                       "registerClassName \"sample.Clock\"",
                                                       "registerClassName \"sample.Desk\""}));
    // A loaded name is not looked at again, not even its location.
    EXPECT_EQ(Page::errorOf(page.call(serviceCall("loadAddIn", {{"name", Value("sample")}}))), "");

    const std::optional<Value> made =
        page.call(serviceCall("createInstance", {{"name", Value("sample.Calculator")}}));
    const int calculator = siteOf(made);
    ASSERT_GT(calculator, 0) << tolvex::json::write(made.value_or(Value()));
    EXPECT_EQ(tolvex::json::write(made->find("cb") ? *made->find("cb") : Value()), "0")
        << "the callback object the instance reports to";
    const int another =
        siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Calculator")}})));
    ASSERT_GT(another, 0);
    EXPECT_NE(another, calculator) << "a class of many instances";
    const int desk =
        siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Desk")}})));
    ASSERT_GT(desk, 0);
    EXPECT_EQ(siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Desk")}}))),
              desk)
        << "a single-instance class";

    EXPECT_EQ(valueOf(page.call(callExt(calculator, "Add", {Value(2), Value(3)}))), Value(5));
    EXPECT_EQ(
        valueOf(page.call(siteCall(calculator, "getPropertyValue", {{"name", Value("Locale")}}))),
        Value("de_DE"))
        << "the locale the page set";
    EXPECT_EQ(Page::errorOf(page.call(siteCall(calculator, "setPropertyValue",
                                               {{"name", Value("Total")}, {"value", Value(40)}}))),
              "");
    EXPECT_EQ(
        valueOf(page.call(siteCall(calculator, "getPropertyValue", {{"name", Value("Total")}}))),
        Value(40));
    // What a method writes into its arguments comes back as the call's output.
    EXPECT_EQ(withoutId(page.call(callExt(calculator, "Split", {Value(7.25), Value(0), Value(0)}))),
              "{\"output\":[7.25,7,0.25],\"value\":{\"$\":\"undefined\"}}");
    // A single value as the input, not an array of them.
    EXPECT_EQ(valueOf(page.call(siteCall(
                  calculator, "callExt",
                  {{"name", Value("Accumulate")},
                   {"input", Value(Object{{"kind", Value("one")}, {"value", Value(2)}})}}))),
              Value(42));
    // The component refuses: its addError reaches the page first, its output is written, then
    // the failure.
    EXPECT_EQ(withoutId(page.call(callExt(calculator, "Divide", {Value(1), Value(0)}))),
              "{\"error\":\"Error calling method\",\"output\":[1,0]}");
    EXPECT_EQ(errorsAdded, (std::vector<std::string>{"[2,\"Calculator\",\"Division by zero\",0]"}));

    // The component's requests reach the page while its call waits, and their answers reach it.
    page.requests.clear();
    EXPECT_EQ(Page::errorOf(page.call(callExt(desk, "Save", {Value("colour"), Value("blue")}))),
              "");
    EXPECT_EQ(withoutId(page.call(callExt(desk, "Load", {Value("colour")}))),
              "{\"output\":[\"colour\"],\"value\":\"blue\"}");
    EXPECT_EQ(valueOf(page.call(callExt(desk, "Ask", {Value("Sum?")}))), Value("answer to Sum?"));
    EXPECT_EQ(valueOf(page.call(callExt(desk, "HostInfo", {}))), Value("Agent/1|page 2.0|2"));
    EXPECT_EQ(page.requests,
              (std::vector<std::string>{"writeValue \"colour\"", "readValue \"colour\"",
                                        "queryBox \"Sum?\"", "getUserAgent", "getVersion"}));

    // Failures answer with the plug-in's messages.
    struct Failure {
        const char* what;
        Object call;
        const char* error;
    };
    const Failure failures[] = {
        {"an unknown class", serviceCall("createInstance", {{"name", Value("sample.Nope")}}),
         kInvalid},
        {"another letter case",
         serviceCall("createInstance", {{"name", Value("SAMPLE.Calculator")}}), kInvalid},
        {"the class's name in small letters",
         serviceCall("createInstance", {{"name", Value("sample.calculator")}}), kInvalid},
        {"no class named", serviceCall("createInstance"), kInvalid},
        {"a name that is no text",
         serviceCall("loadAddIn", {{"name", Value(7)}, {"location", Value("")}}), kInvalid},
        {"a name not loaded, without a location",
         serviceCall("loadAddIn", {{"name", Value("other")}}), kInvalid},
        {"a callback object that is none", serviceCall("init", {{"callback", Value()}}), kInvalid},
        {"a locale that is no text", serviceCall("setLocale", {{"locale", Value(3)}}), kInvalid},
        {"an unknown method of the service", serviceCall("launch"), kInvalid},
        {"a site never made", siteCall(999, "getPropertyValue", {{"name", Value("Total")}}),
         kNoObject},
        {"an unknown property", siteCall(calculator, "getPropertyValue", {{"name", Value("Nope")}}),
         "Property not found"},
        {"a property the component will not set",
         siteCall(calculator, "setPropertyValue", {{"name", Value("Secret")}, {"value", Value(5)}}),
         "Property error"},
        {"an unknown method", callExt(calculator, "Nope", {}), "Method not found"},
        {"a property not named", siteCall(calculator, "getPropertyValue"), kInvalid},
    };
    for (const Failure& failure : failures) {
        EXPECT_EQ(Page::errorOf(page.call(failure.call)), failure.error) << failure.what;
    }

    // Ended, a site answers that it is gone; ending it again is no fault.
    EXPECT_EQ(Page::errorOf(page.call(siteCall(another, "done"))), "");
    EXPECT_EQ(
        Page::errorOf(page.call(siteCall(another, "getPropertyValue", {{"name", Value("Total")}}))),
        kNoObject);
    EXPECT_EQ(Page::errorOf(page.call(siteCall(another, "done"))), "");
    EXPECT_EQ(valueOf(page.call(callExt(calculator, "Add", {Value(1), Value(1)}))), Value(2))
        << "the other instance serves on";

    // Events from the component's own thread follow the call that started them, in order.
    const int clock =
        siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Clock")}})));
    ASSERT_GT(clock, 0);
    EXPECT_EQ(Page::errorOf(page.call(siteCall(
                  clock, "setPropertyValue", {{"name", Value("Interval")}, {"value", Value(10)}}))),
              "");
    const auto eventsAfterwards = [&page](std::size_t count) {
        while (page.posted.size() < count) {
            std::optional<Value> next = page.receive();
            if (!next || !next->find("post")) break;
            page.posted.push_back(std::move(*next));
        }
        std::vector<std::string> events;
        for (const Value& event : page.posted) events.push_back(tolvex::json::write(event));
        page.posted.clear();
        return events;
    };
    const auto event = [](const char* name, int number) {
        return "{\"args\":[\"Clock\",\"" + std::string(name) + "\",\"" + std::to_string(number) +
               "\"],\"cb\":0,\"post\":\"externalEvent\"}";
    };
    page.posted.clear();
    EXPECT_EQ(Page::errorOf(page.call(callExt(clock, "Start", {Value(3)}))), "");
    EXPECT_TRUE(page.posted.empty()) << "an event came before the call that raised it answered";
    EXPECT_EQ(eventsAfterwards(3),
              (std::vector<std::string>{event("tick", 1), event("tick", 2), event("tick", 3)}));
    // Events the call itself raises, many of them: all after its answer, in order.
    EXPECT_EQ(withoutId(page.call(callExt(clock, "Burst", {Value(50)}))),
              "{\"output\":[50],\"value\":50}");
    EXPECT_TRUE(page.posted.empty()) << "an event came before the call that raised it answered";
    std::vector<std::string> burst;
    for (int i = 1; i <= 50; ++i) burst.push_back(event("burst", i));
    EXPECT_EQ(eventsAfterwards(50), burst);

    // The page goes: the browser closes the port and the host ends by itself.
    page.port().closeInput();
    const std::optional<ProgramEnd> end = page.port().waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 0);
}

// What the page's callback object answers is converted as the plug-in converts what a page's
// function returns: an object counts as undefined, a number where text is wanted as the
// empty text.
TEST(BridgeHostMessages, ThePagesAnswersAreConvertedForTheComponent) {
    struct Case {
        const char* what;
        std::map<std::string, Value> answers;
        Object call;
        Value value;
    };
    HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
    Page page(folder, "http://127.0.0.1:8080");
    const std::map<std::string, Value> none;
    const std::map<std::string, Value>* answers = &none;
    page.callback = [&answers](const std::string& function, const Array&) -> Value {
        const auto found = answers->find(function);
        return found != answers->end() ? found->second : undefinedValue();
    };
    ASSERT_NO_FATAL_FAILURE(openSample(page));
    const int desk =
        siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Desk")}})));
    ASSERT_GT(desk, 0);
    const Case cases[] = {
        {"an object for a query",
         {{"queryBox", Value(Object{{"a", Value(1)}})}},
         callExt(desk, "Ask", {Value("?")}),
         undefinedValue()},
        {"a number for the version",
         {{"getUserAgent", Value("Agent/1")}, {"getVersion", Value(5)}},
         siteCall(desk, "callExt",
                  {{"name", Value("HostInfo")}, {"input", Value(Object{{"kind", Value("none")}})}}),
         Value("Agent/1||2")},
        {"nothing for either", {}, callExt(desk, "HostInfo", {}), Value("||2")},
    };
    for (const Case& c : cases) {
        answers = &c.answers;
        EXPECT_EQ(tolvex::json::write(valueOf(page.call(c.call))), tolvex::json::write(c.value))
            << c.what;
    }
}

// The page may call the host again from its callback object while a component waits for the
// answer: another component's call is served inside, and a "done" for the waiting component
// itself ends it once its call has returned; the host serves on.
TEST(BridgeHostMessages, ThePageCallsAgainFromWithinAComponentsRequest) {
    HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
    Page page(folder, "http://127.0.0.1:8080");
    ASSERT_NO_FATAL_FAILURE(openSample(page));
    const int calculator =
        siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Calculator")}})));
    const int desk =
        siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Desk")}})));
    ASSERT_GT(calculator, 0);
    ASSERT_GT(desk, 0);

    std::vector<std::string> inner;
    page.callback = [&](const std::string& function, const Array&) -> Value {
        if (function == "queryBox") {
            const std::optional<Value> sum =
                page.call(callExt(calculator, "Add", {Value(4), Value(5)}));
            inner.push_back("Add " + withoutId(sum));
            return Value("sum " + tolvex::json::write(valueOf(sum)));
        }
        if (function == "writeValue") {
            const std::optional<Value> ended = page.call(siteCall(desk, "done"));
            inner.push_back("done " + Page::errorOf(ended));
            // Asked again while its end waits: it counts as ended already.
            const std::optional<Value> after = page.call(callExt(desk, "Load", {Value("colour")}));
            inner.push_back("Load " + Page::errorOf(after));
        }
        return undefinedValue();
    };
    EXPECT_EQ(valueOf(page.call(callExt(desk, "Ask", {Value("Sum?")}))), Value("sum 9"))
        << page.hostErrors();
    EXPECT_EQ(Page::errorOf(page.call(callExt(desk, "Save", {Value("colour"), Value("blue")}))), "")
        << page.hostErrors();
    EXPECT_EQ(inner, (std::vector<std::string>{"Add {\"output\":[4,5],\"value\":9}", "done ",
                                               std::string("Load ") + kNoObject}));

    // Ended for good once its call returned; the other component and the host serve on.
    EXPECT_EQ(Page::errorOf(page.call(callExt(desk, "Load", {Value("colour")}))), kNoObject);
    EXPECT_EQ(Page::errorOf(page.call(siteCall(desk, "done"))), "");
    EXPECT_EQ(valueOf(page.call(callExt(calculator, "Add", {Value(2), Value(3)}))), Value(5));
    page.port().closeInput();
    const std::optional<ProgramEnd> end = page.port().waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 0) << page.hostErrors();
}

// The faulty test library loaded under "f": the error it answered, empty when it loaded.
std::string loadFaulty(Page& page) {
    return Page::errorOf(
        page.call(serviceCall("loadAddIn", {{"name", Value("f")}, {"location", Value("")}})));
}

// A new site of its Faulty class (0 when none was made).
int makeFaulty(Page& page) {
    return siteOf(page.call(serviceCall("createInstance", {{"name", Value("f.Faulty")}})));
}

// Every object the page makes is one of the library beside the host, which counts them in a
// static of its own: each instance made is one more, each "done" ends one at once.
TEST(BridgeHostMessages, ComponentObjectsLiveInTheHostUntilThePageEndsThem) {
    HostFolder folder(TOLVEX_BRIDGE_FAULTY);
    Page page(folder, "http://127.0.0.1:8080");
    ASSERT_EQ(loadFaulty(page), "") << page.hostErrors();
    const auto live = [&page](int site) {
        return valueOf(page.call(siteCall(site, "getPropertyValue", {{"name", Value("Live")}})));
    };
    // Loading made one object of each class: the first instance is the Faulty one of them.
    const int first = makeFaulty(page);
    ASSERT_GT(first, 0) << page.hostErrors();
    EXPECT_EQ(live(first), Value(2));
    const int second = makeFaulty(page);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(live(first), Value(3));
    EXPECT_EQ(Page::errorOf(page.call(siteCall(second, "setPropertyValue",
                                               {{"name", Value("Value")}, {"value", Value(41)}}))),
              "");
    EXPECT_EQ(valueOf(page.call(siteCall(second, "getPropertyValue", {{"name", Value("Value")}}))),
              Value(41));
    EXPECT_EQ(valueOf(page.call(siteCall(first, "getPropertyValue", {{"name", Value("Value")}}))),
              Value(0));

    EXPECT_EQ(Page::errorOf(page.call(siteCall(second, "done"))), "");
    EXPECT_EQ(live(first), Value(2));
    EXPECT_EQ(
        Page::errorOf(page.call(siteCall(second, "getPropertyValue", {{"name", Value("Value")}}))),
        kNoObject);
    EXPECT_EQ(Page::errorOf(page.call(callExt(second, "Echo", {Value(1)}))), kNoObject);
    // A third instance after it: the library is still there for it.
    const int third = makeFaulty(page);
    ASSERT_GT(third, 0) << page.hostErrors();
    EXPECT_EQ(live(third), Value(3));
    EXPECT_EQ(valueOf(page.call(callExt(third, "Echo", {Value(8)}))), Value(8));
}

// The threads a process runs now; -1 when they cannot be counted.
int threadsOf(unsigned long process) {
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) ++count;
    }
    CloseHandle(snapshot);
    return count;
#else
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
#endif
}

// Objects made and ended one after the other: what served one serves the next, so the host's
// threads do not grow with them; a single-instance class's object, once ended, stays ended at
// the same site.
TEST(BridgeHostMessages, EndedObjectsLeaveNothingRunningBehind) {
    HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
    Page page(folder, "http://127.0.0.1:8080");
    ASSERT_NO_FATAL_FAILURE(openSample(page));
    const auto makeCalculator = [&page] {
        return siteOf(
            page.call(serviceCall("createInstance", {{"name", Value("sample.Calculator")}})));
    };
    const int first = makeCalculator();
    ASSERT_GT(first, 0) << page.hostErrors();
    EXPECT_EQ(Page::errorOf(page.call(siteCall(first, "done"))), "");
    const int before = threadsOf(page.port().processId());
    ASSERT_GT(before, 0);
    for (int i = 0; i < 100; ++i) {
        const int calculator = makeCalculator();
        ASSERT_GT(calculator, 0) << "round " << i << "\n" << page.hostErrors();
        EXPECT_EQ(
            Page::errorOf(page.call(siteCall(calculator, "setPropertyValue",
                                             {{"name", Value("Total")}, {"value", Value(i)}}))),
            "");
        EXPECT_EQ(valueOf(page.call(
                      siteCall(calculator, "getPropertyValue", {{"name", Value("Total")}}))),
                  Value(i));
        EXPECT_EQ(Page::errorOf(page.call(siteCall(calculator, "done"))), "");
        EXPECT_EQ(Page::errorOf(page.call(
                      siteCall(calculator, "getPropertyValue", {{"name", Value("Total")}}))),
                  kNoObject);
    }
    EXPECT_LE(threadsOf(page.port().processId()), before + 2) << "threads before: " << before;

    const std::optional<Value> desk =
        page.call(serviceCall("createInstance", {{"name", Value("sample.Desk")}}));
    ASSERT_GT(siteOf(desk), 0);
    EXPECT_EQ(Page::errorOf(page.call(siteCall(siteOf(desk), "done"))), "");
    const std::optional<Value> again =
        page.call(serviceCall("createInstance", {{"name", Value("sample.Desk")}}));
    EXPECT_EQ(withoutId(again), withoutId(desk)) << "the same site, the same callback object";
    EXPECT_EQ(Page::errorOf(page.call(callExt(siteOf(again), "Visit", {}))), kNoObject);
}

// The configurable test component of the build, described for the host program that loads it
// through the environment it inherits; the description goes when the object ends.
class ComponentDescription {
  public:
    explicit ComponentDescription(const char* description) {
#if defined(_WIN32)
        SetEnvironmentVariableA(kVariable, description);
#else
        setenv(kVariable, description, 1);
#endif
    }
    ~ComponentDescription() {
#if defined(_WIN32)
        SetEnvironmentVariableA(kVariable, nullptr);
#else
        unsetenv(kVariable);
#endif
    }
    ComponentDescription(const ComponentDescription&) = delete;
    ComponentDescription& operator=(const ComponentDescription&) = delete;

  private:
    static constexpr char kVariable[] = "TOLVEX_ISOLATION_TEST_DESCRIPTION";
};

// A component's synchronous requests reach the page only from the thread that waits in the
// page's call: one from a thread of the component's own is refused without reaching the page,
// which could not answer it there, while its events reach the page from any thread.
TEST(BridgeHostMessages, OnlyTheThreadOfThePagesCallAsksThePage) {
    const ComponentDescription description(R"(
class Desk
  method Read 0 returns answer
    do Read "colour"
  method ReadOnThread 0 returns answer
    do Read "colour" thread
  method Query 0 returns answer
    do ShowQueryBox "Sure?"
  method QueryOnThread 0 returns answer
    do ShowQueryBox "Sure?" thread
  method Tell 0
    do ExternalEvent "Desk" "told" "1" thread
)");
    HostFolder folder(TOLVEX_BRIDGE_CONFIGURABLE);
    Page page(folder, "http://127.0.0.1:8080");
    page.callback = [](const std::string& function, const Array&) -> Value {
        if (function == "readValue") return Value("blue");
        if (function == "queryBox") return Value(1);
        return undefinedValue();
    };
    ASSERT_EQ(Page::errorOf(page.call(serviceCall("init", {{"callback", Value(0)}}))), "");
    ASSERT_EQ(Page::errorOf(page.call(
                  serviceCall("loadAddIn", {{"name", Value("c")}, {"location", Value("")}}))),
              "")
        << page.hostErrors();
    const int desk = siteOf(page.call(serviceCall("createInstance", {{"name", Value("c.Desk")}})));
    ASSERT_GT(desk, 0) << page.hostErrors();

    struct Case {
        const char* method;
        Value answer;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"Read", Value("blue"), {"readValue \"colour\""}},
        {"ReadOnThread", undefinedValue(), {}},
        {"Query", Value(1), {"queryBox \"Sure?\""}},
        {"QueryOnThread", undefinedValue(), {}},
    };
    for (const Case& c : cases) {
        page.requests.clear();
        const std::optional<Value> reply = page.call(callExt(desk, c.method, {}));
        EXPECT_EQ(Page::errorOf(reply), "") << c.method << page.hostErrors();
        EXPECT_EQ(tolvex::json::write(valueOf(reply)), tolvex::json::write(c.answer)) << c.method;
        EXPECT_EQ(page.requests, c.requests) << c.method;
    }

    page.posted.clear();
    EXPECT_EQ(Page::errorOf(page.call(callExt(desk, "Tell", {}))), "");
    while (page.posted.empty()) {
        std::optional<Value> next = page.receive();
        ASSERT_TRUE(next && next->find("post")) << "no event came";
        page.posted.push_back(std::move(*next));
    }
    EXPECT_EQ(page.posted[0].find("post")->asString() + " " +
                  tolvex::json::write(*page.posted[0].find("args")),
              "externalEvent [\"Desk\",\"told\",\"1\"]");
}

// Messages of every length go through as bytes, both ways: lengths whose bytes are a line
// end or the end-of-text mark of the system's text streams (10, 13, 26) included, in the page's
// calls, the host's requests to the page, the page's answers and the host's answers.
TEST(BridgeHostMessages, MessagesOfEveryLengthGoThroughAsBytes) {
    HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
    Page page(folder, "http://127.0.0.1:8080");
    page.callback = [](const std::string& function, const Array& args) -> Value {
        if (function != "readValue") return undefinedValue();
        return Value("answer " + args.at(0).asString());
    };
    ASSERT_NO_FATAL_FAILURE(openSample(page));
    const int desk =
        siteOf(page.call(serviceCall("createInstance", {{"name", Value("sample.Desk")}})));
    ASSERT_GT(desk, 0);
    // One more character each time: 300 lengths in a row cover every value of a length's low
    // byte in each of the four kinds of message.
    std::string name;
    for (int n = 0; n < 300; ++n, name += static_cast<char>('a' + n % 26)) {
        const std::optional<Value> reply = page.call(callExt(desk, "Load", {Value(name)}));
        ASSERT_TRUE(reply) << "the host ended at a name of " << n << " characters\n"
                           << page.hostErrors();
        ASSERT_EQ(valueOf(reply), Value("answer " + name)) << n << " characters";
    }
}

// A component that crashes takes the page's host with it: the call gets no answer, the host's
// output closes, and the program ends abnormally (the extension then rejects the page's calls).
TEST(BridgeHostMessages, ACrashingComponentEndsTheHostWithoutAnAnswer) {
    HostFolder folder(TOLVEX_BRIDGE_FAULTY);
    Page page(folder, "http://127.0.0.1:8080");
    ASSERT_EQ(loadFaulty(page), "") << page.hostErrors();
    const int faulty = makeFaulty(page);
    ASSERT_GT(faulty, 0) << page.hostErrors();
    EXPECT_EQ(valueOf(page.call(callExt(faulty, "Echo", {Value(7)}))), Value(7));
    EXPECT_EQ(page.call(callExt(faulty, "Crash", {})), std::nullopt);
    EXPECT_TRUE(page.port().outputClosed());
    const std::optional<ProgramEnd> end = page.port().waitForEnd();
    ASSERT_TRUE(end) << "the host still runs after its component crashed";
    EXPECT_FALSE(end->exited && end->code == 0) << "the host ended as if the page had gone";
}

// What is no message of our extension ends the host with code 3 and no answer: a message that
// is no JSON, a length beyond what a browser sends.
TEST(BridgeHostMessages, WhatIsNoMessageOfOursEndsTheHost) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a message that is no JSON", std::string("\x05\x00\x00\x00{nope", 9)},
        {"a length of 2 GiB", std::string("\xff\xff\xff\x7f", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
        BareHost host(folder);
        EXPECT_TRUE(host.port().sendBytes(c.bytes));
        EXPECT_EQ(host.port().receive(), std::nullopt);
        const std::optional<ProgramEnd> end = host.port().waitForEnd();
        ASSERT_TRUE(end) << "the host still runs";
        EXPECT_TRUE(end->exited && end->code == 3)
            << (end->exited ? "code " : "signal ") << end->code << "\n"
            << host.errors();
    }
}

// An answer beyond the 1 MiB a browser takes in one message comes in parts, each within it,
// which join to the whole answer; a small answer after them comes whole.
TEST(BridgeHostMessages, AnswersOverTheBrowsersLimitComeInPartsWithinIt) {
    HostFolder folder(TOLVEX_BRIDGE_FAULTY);
    Page page(folder, "http://127.0.0.1:8080");
    ASSERT_EQ(loadFaulty(page), "") << page.hostErrors();
    const int echo = makeFaulty(page);
    ASSERT_GT(echo, 0) << page.hostErrors();
    const auto made = [](std::size_t bytes, const std::string& pattern) {
        std::string text;
        while (text.size() < bytes) text += pattern;
        return text.substr(0, bytes - bytes % pattern.size());
    };
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"1.5 million ASCII characters", made(1500000, "abcdefghij")},
        // Escaped in the host's JSON, each of these takes six bytes: some 7 MB in all.
        {"1.2 million characters beyond ASCII", made(3200000, "\xc3\xa9\xe2\x98\xba\xe4\xb8\xad")},
        {"quotes and backslashes", made(1100000, "\"\\")},
        {"3 million bytes of accents, quotes and letters", made(3000000, "\xc3\xa9\"x")},
        {"just over the limit", made(kBrowserLimit, "x")},
    };
    for (const Case& c : cases) {
        const int partsBefore = page.parts;
        const std::optional<Value> reply = page.call(callExt(echo, "Echo", {Value(c.text)}));
        ASSERT_TRUE(reply) << c.what << ": the host ended\n" << page.hostErrors();
        EXPECT_TRUE(valueOf(reply) == Value(c.text)) << c.what << ": the answer came back whole";
        const Value* output = reply->find("output");
        ASSERT_TRUE(output && output->isArray() && !output->asArray().empty()) << c.what;
        EXPECT_TRUE(output->asArray()[0] == Value(c.text)) << c.what << ": so did the output";
        // The answer holds the text twice (value and output), escaped as JSON, and no part is
        // over the limit: at least that many parts.
        const std::size_t escaped = tolvex::json::write(Value(c.text)).size();
        EXPECT_GE(static_cast<std::size_t>(page.parts - partsBefore),
                  (2 * escaped + kBrowserLimit - 1) / kBrowserLimit)
            << c.what << ": came in parts";
        EXPECT_LE(page.port().largestMessage(), kBrowserLimit) << c.what;
    }
    const int partsBefore = page.parts;
    EXPECT_EQ(valueOf(page.call(callExt(echo, "Echo", {Value("small")}))), Value("small"));
    EXPECT_EQ(page.parts, partsBefore) << "a small answer comes whole";
}

// The installed origin list holds against the origin the browser reported for the page: one
// not on it gets "Access denied" from every method of the service, before its arguments are
// looked at, and nothing is announced. Hosts compare in any letter case; a list of nothing but
// a mistake locks every page out.
constexpr char kOriginList[] =
    "# the pages of one server\nhttp://127.0.0.1:8080\nhttp://allowed.example:8080";

TEST(BridgeHostMessages, AnOriginNotOnTheListIsDeniedEveryMethod) {
    struct Case {
        const char* what;
        std::optional<std::string> origin;
        bool allowed;
        const char* list = kOriginList;
    };
    const Case cases[] = {
        {"the origin on the list", "http://127.0.0.1:8080", true},
        {"a named host on the list, in capitals", "http://ALLOWED.example:8080", true},
        {"another port", "http://127.0.0.1:8081", false},
        {"another scheme", "https://127.0.0.1:8080", false},
        {"another host", "http://localhost:8080", false},
        {"another port of the named host", "http://allowed.example:8081", false},
        {"a page without an origin of its own", "null", false},
        {"an empty origin", "", false},
        {"no origin reported", std::nullopt, false},
        {"a list of nothing but a mistake", "http://127.0.0.1:8080", false,
         "http://127.0.0.1:8080/path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
        folder.installOrigins(c.list);
        Page page(folder, c.origin);
        struct Call {
            Object call;
            const char* errorWhenAllowed;
        };
        const Call calls[] = {
            {serviceCall("init", {{"callback", Value(0)}}), ""},
            {serviceCall("setLocale", {{"locale", Value("de_DE")}}), ""},
            {serviceCall("loadAddIn", {{"name", Value("sample")}, {"location", Value("")}}), ""},
            {serviceCall("createInstance", {{"name", Value("sample.Calculator")}}), ""},
            {serviceCall("releaseObject"), ""},
            {serviceCall("init"), kInvalid},
        };
        for (const Call& call : calls) {
            const std::string error = Page::errorOf(page.call(call.call));
            EXPECT_EQ(error, c.allowed ? call.errorWhenAllowed : kDenied)
                << tolvex::json::write(Value(call.call)) << "\n"
                << page.hostErrors();
        }
        EXPECT_EQ(page.requests.size(), c.allowed ? 3u : 0u) << "the classes announced";
    }
}

// A call before the browser's greeting named the page is refused as one from a page not on
// the list.
TEST(BridgeHostMessages, ACallBeforeTheGreetingIsDenied) {
    HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
    folder.installOrigins("http://127.0.0.1:8080");
    BareHost host(folder);
    ASSERT_TRUE(host.port().send(R"({"svc":0,"op":"init","callback":0,"id":1})"));
    const std::optional<std::string> reply = host.port().receive();
    ASSERT_TRUE(reply) << host.errors();
    EXPECT_EQ(withoutId(tolvex::json::parse(*reply)), "{\"error\":\"Access denied\"}");
}

// The host serves only our extension, named as each browser names it; started by anyone else
// it ends with code 2 and writes nothing.
TEST(BridgeHostMessages, OnlyOurExtensionIsServed) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool served;
    };
    const Case cases[] = {
        {"Chromium's form", kChromiumCaller, true},
        {"Firefox's form", kFirefoxCaller, true},
        {"Firefox's form with a manifest of a Linux user",
         {"/home/u/.mozilla/native-messaging-hosts/tolvex.bridge.json", kFirefoxCaller[1]},
         true},
        {"Chromium's form after a window handle", {kChromiumCaller[0], "--parent-window=0"}, true},
        {"no argument", {}, false},
        {"another extension's origin",
         {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
         false},
        {"another add-on's id", {"C:\\Tolvex\\tolvex.bridge.json", "other@example.org"}, false},
        {"our add-on's id in the manifest's place", {"bridge@tolvex.example"}, false},
        {"our origin without its closing slash",
         {"chrome-extension://adnedboloepnmoipkefkaeejhamgaahm"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostFolder folder(TOLVEX_BRIDGE_SAMPLE);
        if (c.served) {
            Page page(folder, "http://127.0.0.1:8080", c.arguments);
            const std::optional<Value> reply =
                page.call(serviceCall("init", {{"callback", Value(0)}}));
            EXPECT_EQ(withoutId(reply), "{}") << page.hostErrors();
            EXPECT_EQ(Page::errorOf(page.call(serviceCall(
                          "loadAddIn", {{"name", Value("sample")}, {"location", Value("")}}))),
                      "");
            EXPECT_EQ(page.requests.size(), 3u) << "the classes announced";
            continue;
        }
        // A greeting and a call, which a host that served would answer at once; the refusing
        // host ends without reading them (the second may find the port gone) and writes nothing.
        BareHost host(folder, c.arguments);
        host.port().send(R"({"hello":1,"origin":"http://127.0.0.1:8080"})");
        host.port().send(R"({"svc":0,"op":"init","callback":0,"id":1})");
        EXPECT_EQ(host.port().receive(), std::nullopt);
        const std::optional<ProgramEnd> end = host.port().waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->code, 2);
    }
}

}  // namespace
