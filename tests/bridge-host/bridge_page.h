// One page's port to the bridge host as the extension's background keeps it, for the tests
// that drive the host program at the level of its messages (tests/bridge-host) and the setup
// program's round trip (tests/installer): the greeting with the origin the browser reported,
// the page's calls, the callback object's answers to the host's requests, and the parts of
// long messages joined.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "browser_port.h"

namespace tolvex::testing {

using json::Array;
using json::Object;
using json::Value;

// What the browsers name the host with: Chromium the extension's origin, Firefox the host's
// manifest and the extension's id.
inline const std::vector<std::string> kChromiumCaller{
    "chrome-extension://adnedboloepnmoipkefkaeejhamgaahm/"};
inline const std::vector<std::string> kFirefoxCaller{"C:\\Tolvex\\tolvex.bridge.json",
                                                     "bridge@tolvex.example"};

// The JSON form of undefined, as the extension writes it.
inline Value undefinedValue() {
    return Value(Object{{"$", Value("undefined")}});
}

class BridgePage {
  public:
    // Greets the host on `port` with the page's origin (none: the browser reported none);
    // what the host wrote to its standard error is in the file `errorLog`.
    BridgePage(std::unique_ptr<BrowserPort> port, std::optional<std::string> origin,
               std::filesystem::path errorLog)
        : port_(std::move(port)), errorLog_(std::move(errorLog)) {
        EXPECT_TRUE(port_->started());
        Object hello{{"hello", Value(1)}};
        if (origin) hello.emplace("origin", Value(*origin));
        EXPECT_TRUE(port_->send(json::write(Value(std::move(hello)))));
    }

    // The callback object's functions: each request is answered with what this answers.
    std::function<Value(const std::string& function, const Array& args)> callback =
        [](const std::string&, const Array&) { return undefinedValue(); };
    std::vector<std::string> requests;  // "function first-argument"
    std::vector<Value> posted;          // the later calls: events and status lines

    // Sends a call and answers the host's requests until the call's answer came; nullopt
    // when the host ended first.
    std::optional<Value> call(Object message) {
        const int id = nextId_++;
        message.emplace("id", Value(id));
        if (!port_->send(json::write(Value(std::move(message))))) return std::nullopt;
        for (;;) {
            std::optional<Value> next = receive();
            if (!next) return std::nullopt;
            if (next->find("post")) {
                posted.push_back(std::move(*next));
                continue;
            }
            const Value* answered = next->find("id");
            if (answered && answered->isNumber() && answered->asNumber() == id) return next;
        }
    }

    // The next message of the host that is no request (those are answered), with its parts
    // joined; nullopt once the host ended, or when none came within `seconds`.
    std::optional<Value> receive(int seconds = 120) {
        for (;;) {
            std::optional<std::string> text = port_->receive(seconds);
            if (!text) return std::nullopt;
            Value message = json::parse(*text);
            if (const Value* part = message.find("part")) {
                ++parts;
                joined_ += part->asString();
                if (!message.find("last")) continue;
                message = json::parse(joined_);
                joined_.clear();
            }
            if (const Value* ask = message.find("ask")) {
                const std::string function = message.find("fn")->asString();
                const Array& args = message.find("args")->asArray();
                requests.push_back(function + (args.empty() ? "" : " " + json::write(args[0])));
                Object answer{{"answer", *ask}, {"value", callback(function, args)}};
                port_->send(json::write(Value(std::move(answer))));
                continue;
            }
            return message;
        }
    }

    // The error a call was answered with ("" for none).
    static std::string errorOf(const std::optional<Value>& reply) {
        if (!reply) return "(the host ended)";
        const Value* error = reply->find("error");
        return error && error->isString() ? error->asString() : "";
    }

    BrowserPort& port() { return *port_; }
    // What the host wrote to its standard error so far.
    std::string hostErrors() const {
        std::ifstream in(errorLog_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    int parts = 0;

  private:
    std::unique_ptr<BrowserPort> port_;
    std::filesystem::path errorLog_;
    int nextId_ = 1;
    std::string joined_;
};

inline Object serviceCall(const char* op, Object members = {}) {
    members.emplace("op", Value(op));
    members.emplace("svc", Value(0));
    return members;
}

inline Object siteCall(int site, const char* op, Object members = {}) {
    members.emplace("op", Value(op));
    members.emplace("site", Value(site));
    return members;
}

inline Object callExt(int site, const char* name, Array items) {
    const int length = static_cast<int>(items.size());
    return siteCall(site, "callExt",
                    {{"name", Value(name)},
                     {"input", Value(Object{{"kind", Value("array")},
                                            {"length", Value(length)},
                                            {"items", Value(std::move(items))}})}});
}

inline int siteOf(const std::optional<Value>& reply) {
    const Value* site = reply ? reply->find("site") : nullptr;
    return site && site->isNumber() ? static_cast<int>(site->asNumber()) : -1;
}

inline Value valueOf(const std::optional<Value>& reply) {
    const Value* value = reply ? reply->find("value") : nullptr;
    return value ? *value : Value("(no value)");
}

}  // namespace tolvex::testing
