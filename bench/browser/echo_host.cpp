// The floor for the bridge's figures: a native-messaging host that answers the bridge's
// messages at once with answers of the same shape, and raises a burst's events itself, with
// no component behind it. What a page measures through it is the browser's, the extension's
// and the messages' own cost; the bridge host's figures are compared with it in the same run.
#include <cstdio>
#include <string>

#include "bridge/json.h"
#include "bridge/native_messages.h"

#include <unistd.h>

namespace {

namespace json = tolvex::json;

void send(const json::Value& message) {
    for (const std::string& part : tolvex::bridge::outgoingMessages(json::write(message))) {
        std::fwrite(part.data(), 1, part.size(), stdout);
    }
    std::fflush(stdout);
}

void answer(const json::Value& call) {
    const json::Value* id = call.find("id");
    if (!id) return;
    const std::string op = call.find("op") ? call.find("op")->asString() : "";
    json::Object reply{{"id", *id}};
    if (op == "createInstance") {
        reply.emplace("site", json::Value(1));
        reply.emplace("cb", json::Value(0));
    } else if (op == "getPropertyValue") {
        reply.emplace("value", json::Value(40));
    } else if (op == "callExt") {
        const json::Value* input = call.find("input");
        const json::Value* items = input ? input->find("items") : nullptr;
        json::Array output = items && items->isArray() ? items->asArray() : json::Array{};
        const std::string name = call.find("name") ? call.find("name")->asString() : "";
        int burst = 0;
        if (name == "Burst" && !output.empty() && output[0].isNumber()) {
            burst = static_cast<int>(output[0].asNumber());
            reply.emplace("value", json::Value(burst));
        } else {
            reply.emplace("value", json::Value(5));
        }
        reply.emplace("output", json::Value(std::move(output)));
        send(json::Value(std::move(reply)));
        for (int i = 1; i <= burst; ++i) {
            send(json::Value(json::Object{
                {"post", json::Value("externalEvent")},
                {"cb", json::Value(0)},
                {"args", json::Value(json::Array{json::Value("Clock"), json::Value("burst"),
                                                 json::Value(std::to_string(i))})}}));
        }
        return;
    }
    send(json::Value(std::move(reply)));
}

}  // namespace

int main() {
    tolvex::bridge::MessageDecoder decoder;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) return 0;
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        while (std::optional<std::string> text = decoder.next()) answer(json::parse(*text));
        if (decoder.broken()) return 3;
    }
}
