#include "host/component_server.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "script/exceptions.h"

namespace tolvex::component_host {

namespace {

// The plug-in closed the channel or broke the protocol: nothing is left to serve. The
// components are not ended: as in a browser that exits, they end with the process.
[[noreturn]] void endProcess(int status) {
    std::_Exit(status);
}

// How many objects let go of after their end stay, for the threads a careless one left.
constexpr std::size_t kRetiredObjects = 64;


bool isPluginRequest(wire::Kind kind) {
    return static_cast<uint8_t>(kind) <= static_cast<uint8_t>(wire::Kind::Release);
}

}  // namespace

ComponentServer::ComponentServer(platform::FrameChannel calls, platform::FrameChannel notices)
    : calls_(std::move(calls)),
      notices_(std::move(notices), [] { endProcess(0); }),
      mainThread_(std::this_thread::get_id()) {
    calls_.setMaxFrame(wire::kMaxFrame);
}

void ComponentServer::tell(const std::string& frame) {
    notices_.post(std::string_view(frame).substr(wire::kLengthBytes));
}

void ComponentServer::tellExternalEvent(uint32_t object, const NativeChar* source,
                                        const NativeChar* message, const NativeChar* data) {
    notices_.postAppended([&](std::string& queue) {
        wire::appendExternalEvent(queue, object, source, message, data);
    });
}

void ComponentServer::send(std::string frame) {
    // The channel puts a length of its own in front; in the wire's place goes the count of
    // notices told before this frame, all written by now, which the plug-in handles before
    // it takes this frame.
    const uint32_t told = notices_.flush();
    for (std::size_t i = 0; i < wire::kLengthBytes; ++i) {
        frame[i] = static_cast<char>(told >> (8 * i));
    }
    if (!calls_.send(frame)) endProcess(0);
}

std::string ComponentServer::receive() {
    std::string frame;
    switch (calls_.receive(frame, platform::FrameChannel::Clock::time_point::max())) {
        case platform::Received::Frame:
            return frame;
        case platform::Received::Broken:
            endProcess(3);
        default:
            endProcess(0);
    }
}

void ComponentServer::run() {
    for (;;) {
        const std::string frame = receive();
        try {
            serve(frame);
        } catch (const wire::wire_error&) {
            endProcess(3);
        }
    }
}

std::string ComponentServer::ask(const std::string& frame) {
    send(frame);
    for (;;) {
        std::string next = receive();
        try {
            if (wire::kindOf(next) == wire::Kind::HostAnswer) return next;
            // The page, called, calls a component again before it answers.
            serve(next);
        } catch (const wire::wire_error&) {
            endProcess(3);
        }
    }
}

ComponentServer::Object& ComponentServer::objectFor(uint32_t id) {
    const auto found = objects_.find(id);
    if (found == objects_.end()) throw wire::wire_error("no such object");
    return *found->second;
}

void ComponentServer::release(uint32_t id) {
    const auto found = objects_.find(id);
    if (found == objects_.end()) throw wire::wire_error("no such object");
    std::unique_ptr<Object> object = std::move(found->second);
    objects_.erase(found);
    if (object->driver.holdsHostTables()) {
        kept_.push_back(std::move(object));
        return;
    }
    retired_.push_back(std::move(object));
    if (retired_.size() > kRetiredObjects) retired_.pop_front();
}

void ComponentServer::serve(std::string_view frame) {
    const wire::Kind kind = wire::kindOf(frame);
    if (!isPluginRequest(kind)) throw wire::wire_error("not a request");
    // Every request begins with its head: its call number, the depth, the object.
    wire::RequestHead head;
    {
        wire::Reader r(frame);
        wire::detail::get(r, head);
    }
    depth_.store(head.depth);
    if (kind == wire::Kind::Release) {
        // Not answered: the plug-in does not wait for it.
        wire::decode<wire::Release>(frame);
        release(head.object);
        return;
    }
    std::string reply;
    try {
        if (kind == wire::Kind::ClassNames) {
            reply = classNames(wire::decode<wire::ClassNames>(frame));
        } else if (kind == wire::Kind::Create) {
            // The plug-in names its objects; a new name makes a new entry.
            std::unique_ptr<Object>& slot = objects_[head.object];
            if (!slot) slot = std::make_unique<Object>(*this, head.object);
            const wire::Create create = wire::decode<wire::Create>(frame);
            wire::FlagReply made{head.call};
            made.value = slot->driver.create(create.className, create.libraryPath,
                                             slot->host.tables());
            reply = wire::encode(made);
        } else {
            reply = answer(kind, frame, head.call, objectFor(head.object).driver);
        }
    } catch (const wire::wire_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        reply = wire::encode(wire::Failure{head.call, wire::Fault::OutOfMemory, std::nullopt});
    } catch (const lib_exception& failure) {
        const std::string message = failure.what();
        // The messages are this program's own texts, ASCII.
        reply = wire::encode(wire::Failure{head.call, wire::Fault::Library,
                                           std::u16string(message.begin(), message.end())});
    }
    send(std::move(reply));
}

std::string ComponentServer::classNames(const wire::ClassNames& request) {
    // What the plug-in reads in its own process from a library of its own kind: the library
    // is loaded for as long as its list is copied.
    NativeLibrary library;
    wire::ClassNamesReply reply;
    reply.call = request.head.call;
    reply.loaded = library.load(request.libraryPath);
    const auto getClassNames = library.find<GetClassNamesFn>(TOLVEX_EXPORT_GET_CLASS_NAMES);
    reply.exported = getClassNames != nullptr;
    if (getClassNames) reply.names = wire::textOf(getClassNames());
    return wire::encode(reply);
}

namespace {

template <typename Value>
std::string replyWith(uint32_t call, Value value) {
    wire::ReplyOf<Value> reply;
    reply.call = call;
    reply.value = std::move(value);
    return wire::encode(reply);
}

}  // namespace

std::string ComponentServer::answer(wire::Kind kind, std::string_view frame, uint32_t call,
                                    ComponentDriver& driver) {
    using namespace wire;
    switch (kind) {
        case Kind::ApplyLocale:
            driver.applyLocale(decode<ApplyLocale>(frame).locale);
            return encode(EmptyReply{call});
        case Kind::GetVersion:
            decode<GetVersion>(frame);
            return replyWith(call, driver.version());
        case Kind::GetExtensionName:
            decode<GetExtensionName>(frame);
            return replyWith<Text>(call, driver.extensionName());
        case Kind::Shutdown:
            decode<Shutdown>(frame);
            driver.done();
            return encode(EmptyReply{call});
        case Kind::PropertyCount:
            decode<PropertyCount>(frame);
            return replyWith(call, driver.propertyCount());
        case Kind::MethodCount:
            decode<MethodCount>(frame);
            return replyWith(call, driver.methodCount());
        case Kind::PropertyName: {
            const PropertyName request = decode<PropertyName>(frame);
            return replyWith<Text>(call, driver.propertyName(request.first, request.second));
        }
        case Kind::MethodName: {
            const MethodName request = decode<MethodName>(frame);
            return replyWith<Text>(call, driver.methodName(request.first, request.second));
        }
        case Kind::PropertyReadable:
            return replyWith(call, driver.propertyReadable(decode<PropertyReadable>(frame).index));
        case Kind::PropertyWritable:
            return replyWith(call, driver.propertyWritable(decode<PropertyWritable>(frame).index));
        case Kind::HasReturnValue:
            return replyWith(call, driver.hasReturnValue(decode<HasReturnValue>(frame).index));
        case Kind::ParameterCount:
            return replyWith(call, driver.parameterCount(decode<ParameterCount>(frame).index));
        case Kind::FindProperty:
            return replyWith(call, driver.findProperty(pointerOf(decode<FindProperty>(frame).name)));
        case Kind::FindMethod:
            return replyWith(call, driver.findMethod(pointerOf(decode<FindMethod>(frame).name)));
        case Kind::ParameterDefault: {
            const ParameterDefault request = decode<ParameterDefault>(frame);
            RecordReply reply{call, Record()};
            driver.parameterDefault(request.first, request.second, reply.value.owned());
            return encode(reply);
        }
        case Kind::GetProperty: {
            const GetProperty request = decode<GetProperty>(frame);
            RecordReply reply{call, Record()};
            driver.getProperty(request.name, reply.value.owned());
            return encode(reply);
        }
        case Kind::SetProperty: {
            SetProperty request = decode<SetProperty>(frame);
            if (!driver.setProperty(request.name, request.value.owned())) {
                throw lib_exception("Property error");
            }
            return encode(EmptyReply{call});
        }
        case Kind::CallMethod:
            return callMethod(decode<CallMethod>(frame), driver);
        default:
            throw wire_error("not a request");
    }
}

std::string ComponentServer::callMethod(wire::CallMethod request, ComponentDriver& driver) {
    if (request.array && request.single) throw wire::wire_error("two inputs");
    const ComponentDriver::Operation operation(driver);
    const MethodShape method = driver.describeMethod(operation, request.name);
    wire::CallReply reply;
    reply.call = request.head.call;
    reply.parameterCount = method.parameterCount;
    // The plug-in sends as many elements as it knew the method to take: fewer than it takes
    // and the page gave, and the call goes again with all of them.
    if (request.array &&
        request.array->leading.size() < std::min(request.array->length, method.parameterCount)) {
        return wire::encode(reply);
    }
    ParameterSequence parameters(method.parameterCount);
    int32_t supplied = 0;
    if (request.array) {
        // Moved, not copied: the payload is released once, by the sequence that holds it last.
        ParameterSequence& sent = request.array->leading.owned();
        const int32_t taken = std::min(sent.size(), std::max(method.parameterCount, 0));
        for (int32_t i = 0; i < taken; ++i) parameters[i] = std::exchange(sent[i], NativeValue{});
        supplied = request.array->length;
    } else if (request.single && method.parameterCount >= 1) {
        parameters[0] = request.single->release();
        supplied = 1;
    }
    wire::Record result;
    reply.ok = driver.call(operation, method, parameters, supplied, result.owned());
    reply.called = true;
    if (method.returnsValue) reply.result = std::move(result);
    if (method.parameterCount > 0 && request.wantsOutput) {
        reply.outputs = wire::Records::borrowing(parameters.data(), method.parameterCount);
    }
    return wire::encode(reply);
}

}  // namespace tolvex::component_host
