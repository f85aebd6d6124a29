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

ComponentServer::ComponentServer(platform::Channel channel)
    : channel_(std::move(channel)), mainThread_(std::this_thread::get_id()) {}

void ComponentServer::tell(const std::string& frame) {
    std::lock_guard guard(sending_);
    if (!channel_.write(frame.data(), frame.size())) endProcess(0);
}

std::string ComponentServer::receive() {
    try {
        std::optional<std::string> frame = wire::readFrame(
            [this](void* bytes, std::size_t size) { return channel_.read(bytes, size); });
        if (!frame) endProcess(0);
        return std::move(*frame);
    } catch (...) {
        endProcess(3);
    }
}

void ComponentServer::run() {
    for (;;) {
        const std::string frame = receive();
        try {
            wire::Reader request(frame);
            serve(request);
        } catch (const wire::wire_error&) {
            endProcess(3);
        }
    }
}

std::string ComponentServer::ask(const std::string& frame) {
    tell(frame);
    for (;;) {
        std::string next = receive();
        try {
            wire::Reader reader(next);
            if (reader.kind() == wire::Kind::HostAnswer) return next;
            // The page, called, calls a component again before it answers.
            serve(reader);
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

void ComponentServer::serve(wire::Reader& request) {
    if (!isPluginRequest(request.kind())) throw wire::wire_error("not a request");
    const uint32_t call = request.u32();
    depth_.store(request.i32());
    const uint32_t id = request.u32();
    if (request.kind() == wire::Kind::Release) {
        // Not answered: the plug-in does not wait for it.
        request.finish();
        release(id);
        return;
    }
    std::string frame;
    try {
        wire::Writer reply(wire::Kind::Reply);
        reply.u32(call);
        switch (request.kind()) {
            case wire::Kind::ClassNames:
                classNames(request, reply);
                break;
            case wire::Kind::Create: {
                // The plug-in names its objects; a new name makes a new entry.
                std::unique_ptr<Object>& slot = objects_[id];
                if (!slot) slot = std::make_unique<Object>(*this, id);
                answer(request, *slot, reply);
                break;
            }
            default:
                answer(request, objectFor(id), reply);
        }
        frame = reply.finish();
    } catch (const wire::wire_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        frame = wire::Writer(wire::Kind::Failure)
                    .u32(call)
                    .u8(static_cast<uint8_t>(wire::Fault::OutOfMemory))
                    .text(nullptr)
                    .finish();
    } catch (const lib_exception& failure) {
        const std::string message = failure.what();
        wire::Writer w(wire::Kind::Failure);
        w.u32(call).u8(static_cast<uint8_t>(wire::Fault::Library));
        // The messages are this program's own texts, ASCII.
        w.text(std::u16string(message.begin(), message.end()));
        frame = w.finish();
    }
    tell(frame);
}

namespace {

void optionalText(wire::Writer& w, const std::optional<std::u16string>& text) {
    if (text) {
        w.text(*text);
    } else {
        w.text(nullptr);
    }
}

}  // namespace

void ComponentServer::classNames(wire::Reader& r, wire::Writer& w) {
    // What the plug-in reads in its own process from a library of its own kind: the library
    // is loaded for as long as its list is copied.
    const std::u16string path = r.text();
    r.finish();
    NativeLibrary library;
    w.u8(library.load(path) ? 1 : 0);
    const auto getClassNames = library.find<GetClassNamesFn>(TOLVEX_EXPORT_GET_CLASS_NAMES);
    w.u8(getClassNames ? 1 : 0);
    w.text(getClassNames ? getClassNames() : nullptr);
}

void ComponentServer::answer(wire::Reader& r, Object& object, wire::Writer& w) {
    using wire::Kind;
    ComponentDriver& driver = object.driver;
    switch (r.kind()) {
        case Kind::Create: {
            const std::u16string className = r.text();
            const std::u16string libraryPath = r.text();
            r.finish();
            w.u8(driver.create(className, libraryPath, object.host.tables()) ? 1 : 0);
            return;
        }
        case Kind::ApplyLocale: {
            const std::u16string locale = r.text();
            r.finish();
            driver.applyLocale(locale);
            return;
        }
        case Kind::GetVersion:
            r.finish();
            w.i32(driver.version());
            return;
        case Kind::GetExtensionName:
            r.finish();
            optionalText(w, driver.extensionName());
            return;
        case Kind::Shutdown:
            r.finish();
            driver.done();
            return;
        case Kind::PropertyCount:
            r.finish();
            w.i32(driver.propertyCount());
            return;
        case Kind::PropertyName:
        case Kind::MethodName: {
            const int32_t index = r.i32();
            const int32_t selector = r.i32();
            r.finish();
            optionalText(w, r.kind() == Kind::PropertyName ? driver.propertyName(index, selector)
                                                           : driver.methodName(index, selector));
            return;
        }
        case Kind::PropertyReadable:
        case Kind::PropertyWritable:
        case Kind::HasReturnValue: {
            const int32_t index = r.i32();
            r.finish();
            const bool answer = r.kind() == Kind::PropertyReadable   ? driver.propertyReadable(index)
                                : r.kind() == Kind::PropertyWritable ? driver.propertyWritable(index)
                                                                     : driver.hasReturnValue(index);
            w.u8(answer ? 1 : 0);
            return;
        }
        case Kind::FindProperty:
        case Kind::FindMethod: {
            bool given = false;
            const std::u16string name = r.text(&given);
            r.finish();
            const char16_t* text = given ? name.c_str() : nullptr;
            w.i32(r.kind() == Kind::FindProperty ? driver.findProperty(text)
                                                 : driver.findMethod(text));
            return;
        }
        case Kind::MethodCount:
            r.finish();
            w.i32(driver.methodCount());
            return;
        case Kind::ParameterCount: {
            const int32_t method = r.i32();
            r.finish();
            w.i32(driver.parameterCount(method));
            return;
        }
        case Kind::ParameterDefault: {
            const int32_t method = r.i32();
            const int32_t parameter = r.i32();
            r.finish();
            NativeRecord record;
            driver.parameterDefault(method, parameter, record.get());
            w.record(record.get());
            return;
        }
        case Kind::GetProperty: {
            const std::u16string name = r.text();
            r.finish();
            NativeRecord record;
            driver.getProperty(name, record.get());
            w.record(record.get());
            return;
        }
        case Kind::SetProperty: {
            const std::u16string name = r.text();
            NativeRecord record;
            r.record(record.get());
            r.finish();
            if (!driver.setProperty(name, record.get())) throw lib_exception("Property error");
            return;
        }
        case Kind::CallMethod:
            callMethod(r, driver, w);
            return;
        default:
            throw wire::wire_error("not a request");
    }
}

void ComponentServer::callMethod(wire::Reader& r, ComponentDriver& driver, wire::Writer& w) {
    const std::u16string name = r.text();
    const uint8_t inputKind = r.u8();
    int32_t length = 0;
    // What came with the request: the leading elements of an input array, or one value.
    std::unique_ptr<ParameterSequence> sent;
    if (inputKind == 2) {
        length = r.i32();
        sent = std::make_unique<ParameterSequence>(r.recordCount());
        for (int32_t i = 0; i < sent->size(); ++i) r.record((*sent)[i]);
    } else if (inputKind == 1) {
        sent = std::make_unique<ParameterSequence>(1);
        r.record((*sent)[0]);
    } else if (inputKind != 0) {
        throw wire::wire_error("unknown input kind");
    }
    const bool wantsOutput = r.flag();
    r.finish();

    driver.requireObject();
    const ComponentDriver::Operation operation(driver);
    const MethodShape method = driver.describeMethod(name);
    // The plug-in sends as many elements as it knew the method to take: fewer than it takes
    // and the page gave, and the call goes again with all of them.
    if (inputKind == 2 && sent->size() < std::min(length, method.parameterCount)) {
        w.u8(0).i32(method.parameterCount);
        return;
    }
    ParameterSequence parameters(method.parameterCount);
    int32_t supplied = 0;
    auto take = [&](int32_t count) {
        // Moved, not copied: the payload is released once, by the sequence that holds it last.
        for (int32_t i = 0; i < count; ++i) {
            parameters[i] = (*sent)[i];
            (*sent)[i] = NativeValue{};
        }
    };
    if (inputKind == 2) {
        take(std::min(sent->size(), std::max(method.parameterCount, 0)));
        supplied = length;
    } else if (inputKind == 1 && method.parameterCount >= 1) {
        take(1);
        supplied = 1;
    }
    NativeRecord result;
    const bool ok = driver.call(method, parameters, supplied, result.get());
    w.u8(1).i32(method.parameterCount).u8(method.returnsValue ? 1 : 0);
    if (method.returnsValue) w.record(result.get());
    if (method.parameterCount > 0 && wantsOutput) {
        w.records(parameters.data(), method.parameterCount);
    } else {
        w.i32(0);
    }
    w.u8(ok ? 1 : 0);
}

}  // namespace tolvex::component_host
