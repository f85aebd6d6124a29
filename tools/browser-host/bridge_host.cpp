#include "bridge_host.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

#include "bridge/native_messages.h"
#include "bridge/page_values.h"
#include "native/value_conversion.h"
#include "script/exceptions.h"
#include "script/strings.h"
#include "service/library_registration.h"
#include "service/origin_lock.h"
#include "service/service_object.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tolvex::bridge {

namespace {

// The companion component library beside the host program, as beside the plug-in.
#ifdef _WIN64
constexpr char16_t kComponentLibraryName[] = u"TolvexWin64_39.dll";
#else
constexpr char16_t kComponentLibraryName[] = u"TolvexWin32_39.dll";
#endif

constexpr char kNoObject[] = "The add-in object does not exist (ended or never made)";

std::string utf8(const std::u16string& text) {
    return wideToUtf8(text);
}

json::Value text(const std::u16string& value) {
    return json::Value(utf8(value));
}

// A string member of a call, as the page gave it; absent when the page gave no string.
std::optional<std::u16string> stringMember(const json::Value& call, const char* name) {
    const json::Value* member = call.find(name);
    if (!member || !member->isString()) return std::nullopt;
    return utf8ToWide(member->asString());
}

int32_t intMember(const json::Value& call, const char* name, int32_t fallback) {
    const json::Value* member = call.find(name);
    if (!member || !member->isNumber()) return fallback;
    const double n = member->asNumber();
    if (!(n >= -2147483648.0 && n <= 2147483647.0)) return fallback;
    return static_cast<int32_t>(n);
}

// The page's answer as a component's record: what a readValue or queryBox answer gives.
void answerInto(const json::Value& answer, NativeValue& record) {
    NativeValue converted{};
    pageToNative(answer, converted);
    // Written over, not cleared: what the record held is the component's affair.
    record = converted;
}

long readSome(std::FILE* in, char* buffer, std::size_t size) {
    for (;;) {
#if defined(_WIN32)
        const long got = _read(_fileno(in), buffer, static_cast<unsigned>(size));
#else
        const long got = ::read(fileno(in), buffer, size);
#endif
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

}  // namespace

BridgeHost::BridgeHost(std::FILE* in, std::FILE* out)
    : in_(in), out_(out), driver_(*this), depth_(kInitialEventBufferDepth) {
    if (const std::optional<std::u16string> path = pathBesidePlugin(kComponentLibraryName)) {
        libraryPath_ = *path;
    }
}

void BridgeHost::run() {
    std::thread([this] { readBrowser(); }).detach();
    for (;;) handleMessage(pop());
}

// ---- The browser's messages ----

void BridgeHost::readBrowser() {
    MessageDecoder decoder;
    char buffer[64 * 1024];
    for (;;) {
        // What is there now, not a full buffer: a message must be served as soon as it came.
        const auto got = readSome(in_, buffer, sizeof buffer);
        if (got <= 0) break;
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        while (std::optional<std::string> text = decoder.next()) {
            json::Value message;
            try {
                message = json::parse(*text);
            } catch (const json::json_error&) {
                // Our extension writes nothing else: whoever wrote this is not to be served.
                std::_Exit(3);
            }
            push(std::move(message));
        }
        if (decoder.broken()) std::_Exit(3);
    }
    // The page went (the browser closed the port): the components end with the process.
    std::fflush(out_);
    std::_Exit(0);
}

void BridgeHost::push(json::Value message) {
    {
        std::lock_guard guard(inboxLock_);
        inbox_.push_back(std::move(message));
        waiting_.fetch_add(1, std::memory_order_release);
    }
    inboxArrived_.notify_one();
}

json::Value BridgeHost::pop() {
    // The page's answer to a component's request, or its next call, mostly follows within
    // microseconds: the main thread looks for it a short while before it sleeps, since being
    // woken costs more than the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (waiting_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    std::unique_lock guard(inboxLock_);
    inboxArrived_.wait(guard, [this] { return !inbox_.empty(); });
    json::Value message = std::move(inbox_.front());
    inbox_.pop_front();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return message;
}

void BridgeHost::handleMessage(const json::Value& message) {
    if (!message.isObject()) return;
    if (const json::Value* answer = message.find("answer")) {
        const json::Value* value = message.find("value");
        if (answer->isNumber()) {
            answers_[intMember(message, "answer", 0)] = value ? *value : undefinedValue();
        }
        return;
    }
    if (message.find("hello")) {
        admit(message);
        return;
    }
    if (message.find("id")) serveCall(message);
}

void BridgeHost::admit(const json::Value& hello) {
    // Only the first greeting counts: the extension sends it as the port opens.
    if (greeted_) return;
    greeted_ = true;
    const std::optional<std::u16string> reported = stringMember(hello, "origin");
    const std::shared_ptr<const OriginList> list = installedOriginList();
    if (list->open()) {
        allowed_ = true;
        return;
    }
    const std::string address = reported ? utf8(*reported) : std::string();
    const std::optional<Origin> origin = originOfAddress(address);
    allowed_ = origin && list->allows(*origin);
    if (!allowed_) {
        refusal_ = !list->problem().empty() ? "the origin list cannot be read: " + list->problem()
                   : origin ? describeOrigin(*origin) + " is not on the origin list"
                            : "the page has no origin";
    }
}

void BridgeHost::requireAllowed() const {
    if (!allowed_) throw lib_exception("Access denied", refusal_);
}

// ---- The page's calls ----

void BridgeHost::serveCall(const json::Value& call) {
    json::Object reply;
    reply.emplace("id", call.find("id") ? *call.find("id") : json::Value());
    {
        std::lock_guard guard(outLock_);
        holdPosted_ = true;
    }
    ++callDepth_;
    try {
        answerCall(call, reply);
    } catch (const lib_exception& failure) {
        reply["error"] = json::Value(failure.what());
        // The plug-in's line for the same failure: the method, the page's message, the note.
        const json::Value* op = call.find("op");
        std::string line = "lib_exception: ";
        line += op && op->isString() ? op->asString() : "(call)";
        line += ": ";
        line += failure.what();
        if (!failure.logNote().empty()) line += ": " + failure.logNote();
        line += "\n";
        std::fputs(line.c_str(), stderr);
    } catch (const std::bad_alloc&) {
        reply["error"] = json::Value("Out of memory");
        std::fputs("Out of memory\n", stderr);
    } catch (const json::json_error&) {
        reply["error"] = json::Value("Invalid arguments");
        std::fputs("lib_exception\n", stderr);
    } catch (...) {
        reply["error"] = json::Value("Unknown error");
        std::fputs("Unknown error\n", stderr);
    }
    --callDepth_;
    send(json::Value(std::move(reply)));
    if (callDepth_ == 0) flushPosted();
}

void BridgeHost::answerCall(const json::Value& call, json::Object& reply) {
    const json::Value* op = call.find("op");
    if (!op || !op->isString()) throw invalid_args();
    if (call.find("site")) {
        answerSiteCall(op->asString(), call, reply);
    } else {
        answerServiceCall(op->asString(), call, reply);
    }
}

void BridgeHost::answerServiceCall(const std::string& op, const json::Value& call,
                                   json::Object& reply) {
    requireAllowed();
    Service& service = services_[intMember(call, "svc", 0)];
    if (op == "init") {
        // The page's script resolved the argument (or window.jsCallBack) to its callback
        // object's number; no number means no object was there.
        const int32_t callback = intMember(call, "callback", -1);
        if (callback < 0) throw invalid_args();
        service.callback = callback;
    } else if (op == "setLocale") {
        const std::optional<std::u16string> locale = stringMember(call, "locale");
        if (!locale) throw invalid_args();
        service.locale = *locale;
    } else if (op == "loadAddIn") {
        // Both are read first, so a location of the wrong kind fails even for a loaded name.
        const std::optional<std::u16string> name = stringMember(call, "name");
        const std::optional<std::u16string> location = stringMember(call, "location");
        if (!name) throw invalid_args();
        if (service.loadedNames.contains(*name)) return;
        if (!location) throw invalid_args();
        loadAddIn(service, *name);
    } else if (op == "createInstance") {
        const std::optional<std::u16string> name = stringMember(call, "name");
        if (!name) throw invalid_args();
        const auto found = service.registry.find(*name);
        if (found == service.registry.end()) throw invalid_args();
        ClassEntry& entry = found->second;
        int32_t site = -1;
        if (isSingleInstanceVersion(entry.version)) {
            site = entry.registeredSite;
        } else if (entry.registeredSite >= 0) {
            // The site made at registration is the first instance.
            site = std::exchange(entry.registeredSite, -1);
            entry.instances.push_back(site);
        } else {
            site = createAttachedSite(service, entry.className, false);
            entry.instances.push_back(site);
        }
        reply.emplace("site", json::Value(site));
        reply.emplace("cb", json::Value(sites_.at(site).callback));
    } else if (op == "releaseObject") {
        // Accepted for the page's sake; sites stay registered until the page goes.
    } else {
        throw invalid_args();
    }
}

void BridgeHost::loadAddIn(Service& service, const std::u16string& name) {
    if (libraryPath_.empty()) return;
    const ClassList list = driver_.readClassList(libraryPath_);
    // A library that cannot be loaded: nothing is announced, and a later call tries again.
    if (!list.loaded) return;
    std::optional<std::u16string> classes = list.exported ? list.names : libraryPath_;
    // A failure part way leaves the classes entered before it, and the name not loaded.
    if (classes) for (const std::u16string& className : splitClassList(*classes)) {
        const int32_t site = createAttachedSite(service, className, true);
        Site& made = sites_.at(site);
        const std::u16string qualified = qualifiedClassName(name, made.extensionName);
        if (service.callback >= 0) {
            askPage(service.callback, "registerClassName", json::Array{text(qualified)});
        }
        // The first class of a name stays: a later one of the same name is dropped.
        if (service.registry.contains(qualified)) {
            made.component->shutdown();
            made.component.reset();
            continue;
        }
        ClassEntry& entry = service.registry[qualified];
        entry.version = made.version;
        entry.className = className;
        entry.registeredSite = site;
    }
    service.loadedNames.insert(name);
}

int32_t BridgeHost::createAttachedSite(const Service& service, const std::u16string& className,
                                       bool readVersion) {
    const int32_t id = nextSite_++;
    Site& site = sites_[id];
    site.callback = service.callback;
    site.component = driver_.make(service.callback);
    if (!site.component->create(className, libraryPath_)) return id;
    std::u16string locale = service.locale;
    if (locale.empty()) locale = environmentLocale();
    site.component->applyLocale(locale);
    if (readVersion) site.version = site.component->version();
    site.extensionName = site.component->extensionName();
    return id;
}

BridgeHost::Site& BridgeHost::siteFor(const json::Value& call) {
    const auto found = sites_.find(intMember(call, "site", -1));
    if (found == sites_.end()) throw lib_exception(kNoObject);
    return found->second;
}

void BridgeHost::answerSiteCall(const std::string& op, const json::Value& call,
                                json::Object& reply) {
    Site& site = siteFor(call);
    if (op == "done") {
        // A second done does nothing.
        if (!site.component) return;
        site.component->shutdown();
        // Let go of at once; unless the page ended it from within one of its own requests,
        // which then ends it once the outermost returns.
        if (!site.component->busy()) site.component.reset();
        return;
    }
    const std::optional<std::u16string> name = stringMember(call, "name");
    if (!name) throw invalid_args();
    if (!site.component) throw lib_exception(kNoObject);
    DrivenComponent& component = *site.component;
    if (op == "getPropertyValue") {
        NativeRecord record;
        component.getProperty(*name, record.get());
        reply.emplace("value", nativeToPage(record.get()));
    } else if (op == "setPropertyValue") {
        const json::Value* value = call.find("value");
        NativeRecord record;
        pageToNative(value ? *value : undefinedValue(), record.get());
        component.setProperty(*name, record.get());
    } else if (op == "callExt") {
        MethodInput input;
        const json::Value* given = call.find("input");
        const json::Value* kind = given ? given->find("kind") : nullptr;
        if (kind && kind->isString() && kind->asString() == "one") {
            input.kind = MethodInput::Kind::One;
            input.values.emplace_back();
            const json::Value* value = given->find("value");
            pageToNative(value ? *value : undefinedValue(), input.values.back());
        } else if (kind && kind->isString() && kind->asString() == "array") {
            input.kind = MethodInput::Kind::Array;
            input.length = intMember(*given, "length", 0);
            const json::Value* items = given->find("items");
            if (items && items->isArray()) {
                for (const json::Value& item : items->asArray()) {
                    input.values.emplace_back();
                    pageToNative(item, input.values.back());
                }
            }
        }
        MethodAnswer answer;
        component.callMethod(*name, input, true, answer);
        if (!answer.outputs.empty()) {
            json::Array outputs;
            for (const NativeValue& output : answer.outputs) outputs.push_back(nativeToPage(output));
            reply.emplace("output", json::Value(std::move(outputs)));
        }
        if (!answer.ok) throw lib_exception("Error calling method");
        reply.emplace("value",
                      answer.hasResult ? nativeToPage(answer.result) : undefinedValue());
    } else {
        throw invalid_args();
    }
}

// ---- The page's callback object ----

json::Value BridgeHost::askPage(int32_t callback, const char* function, json::Array args) {
    const int32_t ask = nextAsk_++;
    json::Object message;
    message.emplace("ask", json::Value(ask));
    message.emplace("cb", json::Value(callback));
    message.emplace("fn", json::Value(function));
    message.emplace("args", json::Value(std::move(args)));
    send(json::Value(std::move(message)));
    for (;;) {
        const auto found = answers_.find(ask);
        if (found != answers_.end()) {
            json::Value answer = std::move(found->second);
            answers_.erase(found);
            return answer;
        }
        handleMessage(pop());
    }
}

bool BridgeHost::addError(int32_t callback, uint16_t code, const std::u16string& source,
                          const std::u16string& description, int32_t status) {
    if (callback < 0) return true;
    askPage(callback, "addError",
            json::Array{json::Value(static_cast<int>(code)), text(source), text(description),
                        json::Value(status)});
    return true;
}

bool BridgeHost::readSetting(int32_t callback, const std::u16string& name, NativeValue& answer) {
    const json::Value value =
        callback < 0 ? undefinedValue() : askPage(callback, "readValue", json::Array{text(name)});
    answerInto(value, answer);
    return true;
}

bool BridgeHost::writeSetting(int32_t callback, const std::u16string& name,
                              const NativeValue& value) {
    if (callback < 0) return true;
    askPage(callback, "writeValue", json::Array{text(name), nativeToPage(value)});
    return true;
}

bool BridgeHost::registerProfile(int32_t callback, const std::u16string& name) {
    if (callback < 0) return true;
    askPage(callback, "registerProfileAs", json::Array{text(name)});
    return true;
}

bool BridgeHost::queryBox(int32_t callback, const std::u16string& question, NativeValue& answer) {
    const json::Value value =
        callback < 0 ? undefinedValue() : askPage(callback, "queryBox", json::Array{text(question)});
    answerInto(value, answer);
    return true;
}

bool BridgeHost::messageBox(int32_t callback, const std::u16string& message) {
    if (callback < 0) return true;
    askPage(callback, "messageBox", json::Array{text(message)});
    return true;
}

bool BridgeHost::hostInfo(int32_t callback, std::u16string& version, std::u16string& userAgent) {
    if (callback < 0) return true;
    // Each must be a string; any other answer counts as the empty text.
    const json::Value agent = askPage(callback, "getUserAgent", json::Array{});
    const json::Value number = askPage(callback, "getVersion", json::Array{});
    userAgent = agent.isString() ? utf8ToWide(agent.asString()) : std::u16string();
    version = number.isString() ? utf8ToWide(number.asString()) : std::u16string();
    return true;
}

// ---- Later calls: events and the status line ----

void BridgeHost::externalEvent(int32_t callback, const std::u16string& source,
                               const std::u16string& message, const std::u16string& data) {
    post(callback, "externalEvent", json::Array{text(source), text(message), text(data)});
}

void BridgeHost::setStatusLine(int32_t callback, const std::u16string& line) {
    post(callback, "setStatusLine", json::Array{text(line)});
}

void BridgeHost::resetStatusLine(int32_t callback) {
    post(callback, "resetStatusLine", json::Array{});
}

void BridgeHost::setEventBufferDepth(int32_t depth) {
    depth_.store(depth);
}

int32_t BridgeHost::eventBufferDepth() {
    return depth_.load();
}

void BridgeHost::post(int32_t callback, const char* function, json::Array args) {
    if (callback < 0) return;
    json::Object message;
    message.emplace("post", json::Value(function));
    message.emplace("cb", json::Value(callback));
    message.emplace("args", json::Value(std::move(args)));
    std::string written = json::write(json::Value(std::move(message)));
    // A depth of 0 or less stops them all; beyond the depth a held one is dropped, as the
    // plug-in drops a call beyond it.
    const int32_t depth = depth_.load();
    if (depth <= 0) return;
    std::lock_guard guard(outLock_);
    if (!holdPosted_) {
        sendLocked(written);
        return;
    }
    if (posted_.size() >= static_cast<std::size_t>(depth)) return;
    posted_.push_back(std::move(written));
}

void BridgeHost::flushPosted() {
    std::lock_guard guard(outLock_);
    // The held calls go out together: one write for all of them, not one each.
    for (const std::string& written : posted_) sendLocked(written, false);
    if (!posted_.empty() && std::fflush(out_) != 0) std::_Exit(0);
    posted_.clear();
    holdPosted_ = false;
}

void BridgeHost::send(const json::Value& message) {
    const std::string written = json::write(message);
    std::lock_guard guard(outLock_);
    sendLocked(written);
}

void BridgeHost::sendLocked(const std::string& written, bool flush) {
    for (const std::string& part : outgoingMessages(written)) {
        if (std::fwrite(part.data(), 1, part.size(), out_) != part.size()) std::_Exit(0);
    }
    if (flush && std::fflush(out_) != 0) std::_Exit(0);
}

}  // namespace tolvex::bridge
