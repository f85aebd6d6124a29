// The bridge host program as a browser runs it: started with the caller's arguments, its
// companion library beside it, and fed the extension's messages through its standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "bridge/native_messages.h"

namespace tolvex::bridge {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr char kChromiumCaller[] = "chrome-extension://adnedboloepnmoipkefkaeejhamgaahm/";
constexpr char kFirefoxCaller[] = "bridge@tolvex.example";
// Generous: the host starts under the sanitizers on a busy machine.
constexpr int kWaitMs = 60000;

// A folder of the test's own with the host and a library beside it.
class HostFolder {
  public:
    explicit HostFolder(const char* library) {
        char pattern[] = "/tmp/tolvex-bridge-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
        fs::copy_file(TOLVEX_BRIDGE_HOST, path_ / "tolvex-bridge");
        fs::permissions(path_ / "tolvex-bridge", fs::perms::owner_all);
        fs::copy_file(library, path_ / "TolvexWin32_39.dll");
    }
    ~HostFolder() { fs::remove_all(path_); }
    void writeOrigins(const std::string& text) const {
        std::ofstream(path_ / "TolvexNPAPIWin32.origins") << text;
    }
    std::string program() const { return (path_ / "tolvex-bridge").string(); }

  private:
    fs::path path_;
};

// The host, started as a browser starts it, with its standard input and output ours.
class Host {
  public:
    Host(const HostFolder& folder, std::vector<std::string> arguments) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<std::string> all = {folder.program()};
            all.insert(all.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    explicit Host(const HostFolder& folder) : Host(folder, {kChromiumCaller}) {}
    ~Host() {
        closeInput();
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void sendText(const std::string& text) {
        const auto length = static_cast<uint32_t>(text.size());
        std::string message(reinterpret_cast<const char*>(&length), 4);
        message += text;
        writeAll(message);
    }
    void send(const Value& message) { sendText(json::write(message)); }
    void writeAll(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(input_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The next message's text as it came, nullopt once the host closed its output.
    std::optional<std::string> receiveRaw() {
        char header[4];
        if (!readAll(header, 4)) return std::nullopt;
        uint32_t length = 0;
        std::memcpy(&length, header, 4);
        lengths.push_back(length);
        std::string text(length, '\0');
        if (!readAll(text.data(), length)) return std::nullopt;
        return text;
    }
    // The next whole message, its parts joined.
    std::optional<Value> receive() {
        for (;;) {
            std::optional<std::string> text = receiveRaw();
            if (!text) return std::nullopt;
            if (std::optional<std::string> whole = joiner_.take(*text)) return json::parse(*whole);
        }
    }

    // The threads the host process runs now (Linux).
    int threads() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
        }
        return -1;
    }

    // Ends when the host did: its exit status as waitpid gives it.
    int wait() {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            ::usleep(10000);
        }
        ADD_FAILURE() << "the host did not end";
        return -1;
    }

    std::vector<uint32_t> lengths;

  private:
    bool readAll(char* at, std::size_t size) {
        while (size > 0) {
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) {
                ADD_FAILURE() << "no answer in time";
                return false;
            }
            const ssize_t n = ::read(output_, at, size);
            if (n <= 0) return false;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int input_ = -1;
    int output_ = -1;
    PartJoiner joiner_;
};

Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
    return Value(json::Object(members));
}

std::string member(const Value& message, const char* name) {
    const Value* value = message.find(name);
    return value ? json::write(*value) : "(none)";
}

// A page's side of the conversation: calls by number, the callback object's answers given by
// a table, everything else that came kept in order.
class Page {
  public:
    explicit Page(Host& host, std::string origin = "http://127.0.0.1:8000") : host_(host) {
        host_.send(object({{"hello", 1}, {"origin", Value(origin)}}));
    }

    // Sends a call and answers the host's requests until its reply comes.
    Value call(json::Object message) {
        const int id = nextId_++;
        message["id"] = Value(id);
        host_.send(Value(std::move(message)));
        return awaitReply(id);
    }
    Value awaitReply(int id) {
        for (;;) {
            std::optional<Value> message = host_.receive();
            if (!message) {
                ADD_FAILURE() << "the host ended before reply " << id;
                return Value();
            }
            if (const Value* ask = message->find("ask")) {
                const std::string fn = message->find("fn")->asString();
                heard.push_back(fn + json::write(*message->find("args")));
                const auto answer = answers.find(fn);
                host_.send(object({{"answer", *ask},
                                   {"value", answer != answers.end() ? answer->second
                                                                     : object({{"$", "undefined"}})}}));
                continue;
            }
            if (message->find("post")) {
                heard.push_back(message->find("post")->asString() + json::write(*message->find("args")));
                continue;
            }
            const Value* got = message->find("id");
            if (got && got->asNumber() == id) return *message;
            ADD_FAILURE() << "an unexpected message: " << json::write(*message);
        }
    }

    std::map<std::string, Value> answers;
    std::vector<std::string> heard;

  private:
    Host& host_;
    int nextId_ = 1;
};

json::Object service(const char* op) {
    return json::Object{{"svc", Value(0)}, {"op", Value(op)}};
}
json::Object site(int number, const char* op) {
    return json::Object{{"site", Value(number)}, {"op", Value(op)}};
}
json::Object with(json::Object message, const char* name, Value value) {
    message[name] = std::move(value);
    return message;
}
Value arrayInput(json::Array items) {
    const auto length = static_cast<int>(items.size());
    return object({{"kind", "array"}, {"length", length}, {"items", Value(std::move(items))}});
}

// Loads the sample library under "sample" with callback object 0 and answers the site of
// the class.
int loadSample(Page& page, const char* className) {
    EXPECT_EQ(member(page.call(with(service("init"), "callback", 0)), "error"), "(none)");
    page.call(with(with(service("loadAddIn"), "name", "sample"), "location", ""));
    const Value made = page.call(with(service("createInstance"), "name", Value(className)));
    return static_cast<int>(made.find("site")->asNumber());
}

TEST(BridgeHost, AnswersOnlyOurExtension) {
    const HostFolder folder(TOLVEX_SAMPLE_LIBRARY);
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
        {"chrome-extension://adnedboloepnmoipkefkaeejhamgaahm"},
        {"/path/to/manifest.json", "other@example.org"},
        // Firefox names the manifest first: the id in its place only.
        {kFirefoxCaller},
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(arguments.empty() ? "no argument" : arguments.back());
        Host host(folder, arguments);
        EXPECT_FALSE(host.receiveRaw().has_value());
        const int status = host.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{kChromiumCaller},
          std::vector<std::string>{kChromiumCaller, "--parent-window=0"},
          std::vector<std::string>{"/home/u/.mozilla/native-messaging-hosts/tolvex.bridge.json",
                                   kFirefoxCaller}}) {
        SCOPED_TRACE(arguments.back());
        Host host(folder, arguments);
        Page page(host);
        EXPECT_EQ(json::write(page.call(with(service("init"), "callback", 0))), "{\"id\":1}");
    }
}

TEST(BridgeHost, ServesTheServiceAndItsSites) {
    const HostFolder folder(TOLVEX_SAMPLE_LIBRARY);
    Host host(folder);
    Page page(host);
    page.call(with(service("init"), "callback", 0));
    page.call(with(service("setLocale"), "locale", "de_DE"));
    page.call(with(with(service("loadAddIn"), "name", "sample"), "location", ""));
    EXPECT_EQ(page.heard, (std::vector<std::string>{"registerClassName[\"sample.Calculator\"]",
                                                    "registerClassName[\"sample.Clock\"]",
                                                    "registerClassName[\"sample.Desk\"]"}));
    page.heard.clear();
    const Value first = page.call(with(service("createInstance"), "name", "sample.Calculator"));
    const Value second = page.call(with(service("createInstance"), "name", "sample.Calculator"));
    const int calculator = static_cast<int>(first.find("site")->asNumber());
    EXPECT_NE(member(first, "site"), member(second, "site")) << "a class of many instances";
    EXPECT_EQ(member(first, "cb"), "0");
    const Value desk = page.call(with(service("createInstance"), "name", "sample.Desk"));
    const Value deskAgain = page.call(with(service("createInstance"), "name", "sample.Desk"));
    EXPECT_EQ(member(desk, "site"), member(deskAgain, "site")) << "a single-instance class";

    EXPECT_EQ(member(page.call(with(site(calculator, "getPropertyValue"), "name", "Locale")), "value"),
              "\"de_DE\"");
    page.call(with(with(site(calculator, "setPropertyValue"), "name", "Total"), "value", 40));
    EXPECT_EQ(member(page.call(with(site(calculator, "getPropertyValue"), "name", "Total")), "value"),
              "40");
    const Value split = page.call(
        with(with(site(calculator, "callExt"), "name", "Split"), "input", arrayInput({7.25, 0, 0})));
    EXPECT_EQ(member(split, "output"), "[7.25,7,0.25]");
    EXPECT_EQ(member(split, "value"), "{\"$\":\"undefined\"}");
    EXPECT_EQ(member(page.call(with(with(site(calculator, "callExt"), "name", "Accumulate"), "input",
                                    object({{"kind", "one"}, {"value", 2}}))),
                     "value"),
              "42");
    // The component refuses: its addError first, its output written, then the failure.
    const Value divide = page.call(
        with(with(site(calculator, "callExt"), "name", "Divide"), "input", arrayInput({1, 0})));
    EXPECT_EQ(member(divide, "error"), "\"Error calling method\"");
    EXPECT_EQ(member(divide, "output"), "[1,0]");
    EXPECT_EQ(page.heard, (std::vector<std::string>{"addError[2,\"Calculator\",\"Division by zero\",0]"}));

    struct Refusal {
        json::Object call;
        const char* error;
    };
    const Refusal refusals[] = {
        {with(site(calculator, "getPropertyValue"), "name", "Nope"), "\"Property not found\""},
        {with(with(site(calculator, "setPropertyValue"), "name", "Secret"), "value", 5), "\"Property error\""},
        {with(with(site(calculator, "callExt"), "name", "Nope"), "input", arrayInput({})), "\"Method not found\""},
        {site(calculator, "getPropertyValue"), "\"Invalid arguments\""},
        {with(service("createInstance"), "name", "sample.calculator"), "\"Invalid arguments\""},
        {service("createInstance"), "\"Invalid arguments\""},
        {with(service("loadAddIn"), "name", "other"), "\"Invalid arguments\""},
        {with(service("init"), "callback", Value()), "\"Invalid arguments\""},
        {with(service("setLocale"), "locale", 3), "\"Invalid arguments\""},
        {with(site(999, "getPropertyValue"), "name", "Total"),
         "\"The add-in object does not exist (ended or never made)\""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(json::write(Value(r.call)));
        EXPECT_EQ(member(page.call(r.call), "error"), r.error);
    }
    // A loaded name is not looked at again, not even its location.
    EXPECT_EQ(member(page.call(with(service("loadAddIn"), "name", "sample")), "error"), "(none)");

    EXPECT_EQ(member(page.call(site(calculator, "done")), "error"), "(none)");
    EXPECT_EQ(member(page.call(with(site(calculator, "getPropertyValue"), "name", "Total")), "error"),
              "\"The add-in object does not exist (ended or never made)\"");
    EXPECT_EQ(member(page.call(site(calculator, "done")), "error"), "(none)");
}

TEST(BridgeHost, ObjectsThatEndedLeaveNothingRunningBehind) {
    const HostFolder folder(TOLVEX_SAMPLE_LIBRARY);
    Host host(folder);
    Page page(host);
    const int first = loadSample(page, "sample.Calculator");
    page.call(site(first, "done"));
    const int before = host.threads();
    ASSERT_GT(before, 0);
    // Made and ended one after the other: what served one object serves the next.
    for (int i = 0; i < 100; ++i) {
        const Value made = page.call(with(service("createInstance"), "name", "sample.Calculator"));
        const int calculator = static_cast<int>(made.find("site")->asNumber());
        page.call(with(with(site(calculator, "setPropertyValue"), "name", "Total"), "value", i));
        EXPECT_EQ(member(page.call(with(site(calculator, "getPropertyValue"), "name", "Total")), "value"),
                  std::to_string(i));
        page.call(site(calculator, "done"));
        EXPECT_EQ(member(page.call(with(site(calculator, "getPropertyValue"), "name", "Total")), "error"),
                  "\"The add-in object does not exist (ended or never made)\"");
    }
    EXPECT_LE(host.threads(), before + 2) << "threads before: " << before;
    // A single-instance class's site after its done: still the same site, still ended.
    const Value desk = page.call(with(service("createInstance"), "name", "sample.Desk"));
    page.call(site(static_cast<int>(desk.find("site")->asNumber()), "done"));
    const Value again = page.call(with(service("createInstance"), "name", "sample.Desk"));
    EXPECT_EQ(member(again, "site"), member(desk, "site"));
    EXPECT_EQ(member(again, "cb"), "0");
    EXPECT_EQ(member(page.call(with(site(static_cast<int>(again.find("site")->asNumber()), "callExt"),
                                    "name", "Visit")),
                     "error"),
              "\"The add-in object does not exist (ended or never made)\"");
}

TEST(BridgeHost, AComponentsRequestWaitsForThePageWhichMayCallAgainMeanwhile) {
    const HostFolder folder(TOLVEX_SAMPLE_LIBRARY);
    Host host(folder);
    Page page(host);
    const int calculator = loadSample(page, "sample.Calculator");
    page.call(with(with(site(calculator, "setPropertyValue"), "name", "Total"), "value", 12));
    const Value desk = page.call(with(service("createInstance"), "name", "sample.Desk"));
    const int deskSite = static_cast<int>(desk.find("site")->asNumber());

    // Load asks readValue; the page calls the calculator before it answers.
    host.send(with(with(with(site(deskSite, "callExt"), "name", "Load"), "input",
                        arrayInput({"colour"})),
                   "id", 100));
    std::optional<Value> ask = host.receive();
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ(member(*ask, "fn"), "\"readValue\"");
    EXPECT_EQ(member(*ask, "args"), "[\"colour\"]");
    host.send(with(with(site(calculator, "getPropertyValue"), "name", "Total"), "id", 101));
    std::optional<Value> inner = host.receive();
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(json::write(*inner), "{\"id\":101,\"value\":12}") << "the inner call answered first";
    host.send(object({{"answer", *ask->find("ask")}, {"value", "blue"}}));
    std::optional<Value> outer = host.receive();
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(json::write(*outer), "{\"id\":100,\"output\":[\"colour\"],\"value\":\"blue\"}");

    // What the page answers is converted as the plug-in converts it: objects count as undefined.
    page.answers["queryBox"] = object({{"a", 1}});
    EXPECT_EQ(member(page.call(with(with(site(deskSite, "callExt"), "name", "Ask"), "input",
                                    arrayInput({"?"}))),
                     "value"),
              "{\"$\":\"undefined\"}");
    page.answers["getUserAgent"] = "Agent/1";
    page.answers["getVersion"] = 5;  // not a string: the empty text
    EXPECT_EQ(member(page.call(with(with(site(deskSite, "callExt"), "name", "HostInfo"), "input",
                                    object({{"kind", "none"}}))),
                     "value"),
              "\"Agent/1||2\"");
}

TEST(BridgeHost, EventsComeInOrderAfterTheCallThatRaisedThem) {
    const HostFolder folder(TOLVEX_SAMPLE_LIBRARY);
    Host host(folder);
    Page page(host);
    const int clock = loadSample(page, "sample.Clock");
    host.send(with(with(with(site(clock, "callExt"), "name", "Burst"), "input", arrayInput({50})),
                   "id", 100));
    std::optional<Value> reply = host.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::write(*reply), "{\"id\":100,\"output\":[50],\"value\":50}");
    for (int i = 1; i <= 50; ++i) {
        std::optional<Value> event = host.receive();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(json::write(*event),
                  "{\"args\":[\"Clock\",\"burst\",\"" + std::to_string(i) +
                      "\"],\"cb\":0,\"post\":\"externalEvent\"}");
    }
}

TEST(BridgeHost, AnAnswerOverTheBrowsersLimitComesInPartsEachWithinIt) {
    const HostFolder folder(TOLVEX_FAULTY_LIBRARY);
    Host host(folder);
    Page page(host);
    page.call(with(service("init"), "callback", 0));
    page.call(with(with(service("loadAddIn"), "name", "f"), "location", ""));
    const Value made = page.call(with(service("createInstance"), "name", "f.Faulty"));
    const int faulty = static_cast<int>(made.find("site")->asNumber());
    std::string text;
    while (text.size() < 3000000) text += "\xc3\xa9\"x";
    host.lengths.clear();
    const Value echo = page.call(
        with(with(site(faulty, "callExt"), "name", "Echo"), "input", arrayInput({Value(text)})));
    EXPECT_EQ(echo.find("value")->asString(), text);
    EXPECT_EQ(echo.find("output")->asArray().at(0).asString(), text);
    EXPECT_GT(host.lengths.size(), 10u);
    for (const uint32_t length : host.lengths) EXPECT_LE(length, kMaxOutgoing);
    // And the next small answer is a message of its own.
    host.lengths.clear();
    page.call(with(with(site(faulty, "callExt"), "name", "Echo"), "input", arrayInput({7})));
    EXPECT_EQ(host.lengths.size(), 1u);
}

TEST(BridgeHost, ACrashingComponentEndsTheHost) {
    const HostFolder folder(TOLVEX_FAULTY_LIBRARY);
    Host host(folder);
    Page page(host);
    page.call(with(service("init"), "callback", 0));
    page.call(with(with(service("loadAddIn"), "name", "f"), "location", ""));
    const Value made = page.call(with(service("createInstance"), "name", "f.Faulty"));
    const int faulty = static_cast<int>(made.find("site")->asNumber());
    host.send(with(with(with(site(faulty, "callExt"), "name", "Crash"), "input", arrayInput({})),
                   "id", 100));
    EXPECT_FALSE(host.receive().has_value()) << "no answer: the host ended";
    const int status = host.wait();
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(BridgeHost, APageNotOnTheListIsRefusedByEveryServiceMethod) {
    const HostFolder folder(TOLVEX_SAMPLE_LIBRARY);
    folder.writeOrigins("# the pages of one server\nhttp://allowed.example:8080\n");
    const json::Object calls[] = {
        with(service("init"), "callback", 0),
        with(service("setLocale"), "locale", "de"),
        with(with(service("loadAddIn"), "name", "sample"), "location", ""),
        with(service("createInstance"), "name", "sample.Calculator"),
        service("releaseObject"),
        // Its arguments wrong as well: the refusal comes first.
        service("init"),
    };
    for (const char* origin : {"http://other.example:8080", "http://allowed.example:8081",
                               "https://allowed.example:8080", "null", ""}) {
        SCOPED_TRACE(origin);
        Host host(folder);
        Page page(host, origin);
        for (const json::Object& call : calls) {
            SCOPED_TRACE(json::write(Value(call)));
            EXPECT_EQ(member(page.call(call), "error"), "\"Access denied\"");
        }
        EXPECT_TRUE(page.heard.empty());
    }
    {
        Host host(folder);
        Page page(host, "http://ALLOWED.example:8080");
        EXPECT_EQ(member(page.call(with(service("init"), "callback", 0)), "error"), "(none)");
        page.call(with(with(service("loadAddIn"), "name", "sample"), "location", ""));
        EXPECT_EQ(page.heard.size(), 3u);
    }
    {
        // Calls before the browser named the page are refused too.
        Host host(folder);
        host.send(with(with(service("init"), "callback", 0), "id", 1));
        std::optional<Value> reply = host.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(member(*reply, "error"), "\"Access denied\"");
    }
    // A list of nothing but a mistake locks every page out.
    folder.writeOrigins("http://allowed.example:8080/path\n");
    Host host(folder);
    Page page(host, "http://allowed.example:8080");
    EXPECT_EQ(member(page.call(with(service("init"), "callback", 0)), "error"), "\"Access denied\"");
}

TEST(BridgeHost, WhatIsNoMessageOfOursEndsTheHost) {
    const HostFolder folder(TOLVEX_SAMPLE_LIBRARY);
    for (const std::string& bytes :
         {std::string("\x05\x00\x00\x00{nope", 9), std::string("\xff\xff\xff\x7f", 4)}) {
        Host host(folder);
        host.writeAll(bytes);
        EXPECT_FALSE(host.receiveRaw().has_value());
        const int status = host.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    // The port closed: the host ends quietly.
    Host host(folder);
    Page page(host);
    page.call(with(service("init"), "callback", 0));
    host.closeInput();
    const int status = host.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tolvex::bridge
