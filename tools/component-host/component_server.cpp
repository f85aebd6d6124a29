/*
 * Drives one component for the plug-in: each request frame becomes calls on the component's
 * function tables and ends in one Reply or Failure frame. The main thread reads a frame, serve
 * decodes and answers it, and the reply leaves only once complete. When the component needs the
 * plug-in in the middle of a call, ask sends the question and keeps serving requests until the
 * HostAnswer comes, so requests can nest on one thread. A count of component operations under way
 * guards that nesting: a Shutdown that arrives inside one waits until the outermost has returned.
 */
#include "component_server.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "native/value_conversion.h"
#include "script/exceptions.h"

namespace tolvex::component_host {

namespace {

// The plug-in closed the channel or broke the protocol: nothing is left to serve. The
// component is not ended: as in a browser that exits, it ends with the process.
[[noreturn]] void endProcess(int status) {
    // _Exit runs no destructors and no atexit handlers, so it can be called from any thread and
    // any depth of nested requests. Callers pass 0 when the channel has closed and 3 when a frame
    // could not be taken in or understood.
    std::_Exit(status);
}

constexpr char kNoObject[] = "The add-in object does not exist (ended or never made)";

// The component's lookups take zero-terminated text: a page's name holding a zero unit would
// reach the member named by its prefix. No member's name holds one, so it is not looked up.
bool holdsZeroUnit(const std::u16string& name) {
    return name.find(u'\0') != std::u16string::npos;
}

}  // namespace

class ComponentServer::ComponentCall {
  public:
    explicit ComponentCall(ComponentServer& server) : server_(server) { ++server_.componentCalls_; }
    ComponentCall(const ComponentCall&) = delete;
    ComponentCall& operator=(const ComponentCall&) = delete;
    ~ComponentCall() {
        // Counted down first, so that the shutdown started here finds zero and goes ahead.
        // Example: CallMethod makes the count 1, a Shutdown served from within it only sets
        // endAsked_, and when the method's guard goes the count is 0 and the component is ended,
        // before the method's reply is sent.
        if (--server_.componentCalls_ == 0 && server_.endAsked_) {
            // Cleared before the shutdown, whose own guard would otherwise find it still set and
            // start another. While it is set, members() refuses the object too.
            server_.endAsked_ = false;
            server_.shutdownObject();
        }
    }

  private:
    ComponentServer& server_;
};

// The constructing thread becomes the main thread, so run has to be called on it: on another, each
// synchronous host service would take itself for a stray thread and answer failure. host_ receives
// a server still under construction and only keeps the reference.
ComponentServer::ComponentServer(platform::Channel channel)
    : channel_(std::move(channel)), mainThread_(std::this_thread::get_id()), host_(*this) {}

void ComponentServer::tell(const std::string& frame) {
    // Component threads send events while the main thread sends replies; without the lock the
    // bytes of two frames could mix and the reader would lose the frame boundaries.
    std::lock_guard guard(sending_);
    if (!channel_.write(frame.data(), frame.size())) endProcess(0);
}

std::string ComponentServer::receive() {
    unsigned char header[wire::kLengthBytes];
    if (!channel_.read(header, sizeof header)) endProcess(0);
    try {
        // When the length cannot be worked out or the memory for it is not there, the process
        // ends: the body would stay in the channel, and the next read would take it for a header.
        std::string frame(wire::frameLength(header), '\0');
        if (!channel_.read(frame.data(), frame.size())) endProcess(0);
        return frame;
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

// Main thread only, because reading has no lock: a second reader would take frames meant for the
// first. The caller gets the whole answer frame and decodes it itself.
std::string ComponentServer::ask(const std::string& frame) {
    tell(frame);
    for (;;) {
        std::string next = receive();
        try {
            wire::Reader reader(next);
            // The first HostAnswer seen here is the one to this question. A question asked from
            // within a nested request takes its own answer before serve returns, so answers pair
            // with questions from the innermost outwards.
            if (reader.kind() == wire::Kind::HostAnswer) return next;
            // The page, called, calls the component again before it answers.
            serve(reader);
        } catch (const wire::wire_error&) {
            endProcess(3);
        }
    }
}

void ComponentServer::serve(wire::Reader& request) {
    // Checked before anything is read, so that a HostAnswer or another foreign kind does not have
    // its first field taken for the depth.
    if (static_cast<uint8_t>(request.kind()) > static_cast<uint8_t>(wire::Kind::ClassNames)) {
        throw wire::wire_error("not a request");
    }
    // Each request leads with the depth, so the value is fresh before any component code runs for
    // it. It is atomic because component threads may read or set it meanwhile.
    depth_.store(request.i32());
    std::string frame;
    try {
        wire::Writer reply(wire::Kind::Reply);
        answer(request, reply);
        // Reached only when answer returned normally. If it raised, the half-written reply is
        // dropped with its writer and the plug-in gets a Failure frame instead.
        frame = reply.finish();
    } catch (const wire::wire_error&) {
        // Listed first so that no later handler can turn a broken request into an ordinary
        // Failure; the caller's handler ends the process.
        throw;
    } catch (const std::bad_alloc&) {
        frame = wire::Writer(wire::Kind::Failure)
                    .u8(static_cast<uint8_t>(wire::Fault::OutOfMemory))
                    .text(nullptr)
                    .finish();
    } catch (const lib_exception& failure) {
        const std::string message = failure.what();
        wire::Writer w(wire::Kind::Failure);
        w.u8(static_cast<uint8_t>(wire::Fault::Library));
        // The messages are this program's own texts, ASCII.
        w.text(std::u16string(message.begin(), message.end()));
        frame = w.finish();
    }
    tell(frame);
}

IComponentMembers& ComponentServer::members() {
    // An object whose end was asked for counts as gone, although it still exists until the
    // outermost operation returns. A nested GetProperty after a nested Shutdown therefore fails.
    if (!component_ || endAsked_) throw lib_exception(kNoObject);
    return component_->members;
}

bool ComponentServer::createObject(const std::u16string& className,
                                   const std::u16string& libraryPath) {
    // The name outlives the request: a later Create with an empty class name uses the one given
    // before, even if that earlier request had no library path and made nothing.
    if (!className.empty()) className_ = className;
    if (libraryPath.empty()) return false;
    if (!library_) library_ = platform::loadLibrary(libraryPath);
    const auto getClassObject =
        library_ ? reinterpret_cast<GetClassObjectFn>(
                       platform::findExport(library_, TOLVEX_EXPORT_GET_CLASS_OBJECT))
                 : nullptr;
    if (!getClassObject) {
        if (library_) platform::freeLibrary(std::exchange(library_, nullptr));
        return false;
    }
    // Set to null first, so that a component that reports success without handing over an object
    // is noticed by the second half of the test below.
    component_ = nullptr;
    if (getClassObject(className_.c_str(), &component_) == 0 || !component_) {
        component_ = nullptr;
        return false;
    }
    int32_t capabilities = 0;
    // The export is optional. Only the one answer compared below leaves out Initialize; after any
    // other answer the component is still initialized.
    if (const auto setCapabilities = reinterpret_cast<SetPlatformCapabilitiesFn>(
            platform::findExport(library_, TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES))) {
        capabilities = setCapabilities(TOLVEX_PLATFORM_CAPABILITIES);
    }
    IComponentLifecycle& life = component_->lifecycle;
    if (capabilities != TOLVEX_PLATFORM_CAPABILITIES_SKIP_INITIALIZE &&
        !life.table->Initialize(&life, host_.addInBase())) {
        // component_ and library_ stay set when this is raised, so a later Shutdown request still
        // reaches the component and unloads its library.
        throw lib_exception();
    }
    if (!life.table->AttachMemoryManager(&life, host_.memoryManager())) throw lib_exception();
    return true;
}

void ComponentServer::shutdownObject() {
    // The request is answered at once although nothing has ended yet. Going on would destroy the
    // object and unload the library whose code is still on the stack below.
    if (componentCalls_ > 0) {
        endAsked_ = true;
        return;
    }
    if (!library_) return;
    // Keeps the count above zero while the component shuts down, so a further Shutdown it provokes
    // is only noted. That one runs when this guard goes, and by then component_ is null, so the
    // object is not ended twice.
    const ComponentCall call(*this);
    if (component_) {
        IComponentLifecycle& life = component_->lifecycle;
        life.table->Shutdown(&life);
    }
    const auto destroyObject = reinterpret_cast<DestroyObjectFn>(
        platform::findExport(library_, TOLVEX_EXPORT_DESTROY_OBJECT));
    if (!destroyObject) {
        // Only forgotten: the component may live on, and so does its library.
        component_ = nullptr;
        return;
    }
    // The object goes before its library, which holds the code that destroys it. The pointer is
    // cleared afterwards whatever destroyObject wrote into it.
    destroyObject(&component_);
    component_ = nullptr;
    platform::freeLibrary(std::exchange(library_, nullptr));
}

// Each case reads its fields to the end before it touches the component, so a request that cannot
// be decoded has no effect on it. Without a component the plain queries give a neutral answer,
// such as -1 for the version, while property access and method calls go through members() and
// fail.
void ComponentServer::answer(wire::Reader& r, wire::Writer& w) {
    using wire::Kind;
    switch (r.kind()) {
        case Kind::Create: {
            const std::u16string className = r.text();
            const std::u16string libraryPath = r.text();
            r.finish();
            w.u8(createObject(className, libraryPath) ? 1 : 0);
            return;
        }
        case Kind::ApplyLocale: {
            const std::u16string locale = r.text();
            r.finish();
            if (component_) component_->locale.table->SetLocaleName(&component_->locale,
                                                                    locale.c_str());
            return;
        }
        case Kind::GetVersion:
            r.finish();
            w.i32(component_ ? component_->lifecycle.table->GetComponentVersion(
                                   &component_->lifecycle)
                             : -1);
            return;
        case Kind::GetExtensionName: {
            r.finish();
            NativeChar* text = nullptr;
            IComponentMembers* m = component_ ? &component_->members : nullptr;
            // A refusal and a null text both travel as null, an empty name as an empty text, so
            // the plug-in can tell the two apart.
            if (!m || !m->table->GetExtensionName(m, &text)) {
                w.text(nullptr);
                return;
            }
            // Given back through the memory manager right after it was copied.
            const std::u16string copy = text ? std::u16string(text) : std::u16string();
            const bool given = text != nullptr;
            if (text) {
                void* block = text;
                host_.memoryManager()->table->Free(host_.memoryManager(), &block);
            }
            if (given) {
                w.text(copy);
            } else {
                w.text(nullptr);
            }
            return;
        }
        case Kind::Shutdown:
            r.finish();
            shutdownObject();
            return;
        case Kind::PropertyCount:
            r.finish();
            // A negative count from the component becomes 0, so -3 is reported as no properties.
            w.i32(component_ ? std::max(component_->members.table->GetPropertyCount(
                                            &component_->members),
                                        0)
                             : 0);
            return;
        case Kind::PropertyName:
        case Kind::MethodName: {
            const int32_t index = r.i32();
            const int32_t selector = r.i32();
            r.finish();
            const NativeChar* text = nullptr;
            if (component_) {
                IComponentMembers& m = component_->members;
                text = r.kind() == Kind::PropertyName
                           ? m.table->PropertyNameAt(&m, index, selector)
                           : m.table->MethodNameAt(&m, index, selector);
            }
            // Unlike the extension name, this text is not given back through the memory manager:
            // it is only copied into the reply.
            w.text(text);
            return;
        }
        case Kind::PropertyReadable:
        case Kind::PropertyWritable:
        case Kind::HasReturnValue: {
            const int32_t index = r.i32();
            r.finish();
            bool answer = false;
            if (component_) {
                IComponentMembers& m = component_->members;
                answer = (r.kind() == Kind::PropertyReadable ? m.table->IsPropertyReadable(&m, index)
                          : r.kind() == Kind::PropertyWritable
                              ? m.table->IsPropertyWritable(&m, index)
                              : m.table->HasReturnValue(&m, index)) != 0;
            }
            w.u8(answer ? 1 : 0);
            return;
        }
        case Kind::FindProperty:
        case Kind::FindMethod: {
            bool given = false;
            const std::u16string name = r.text(&given);
            r.finish();
            int32_t index = -1;
            if (component_) {
                IComponentMembers& m = component_->members;
                // A null name stays null on its way to the component and does not turn into an
                // empty one.
                const NativeChar* text = given ? name.c_str() : nullptr;
                index = r.kind() == Kind::FindProperty ? m.table->LookupProperty(&m, text)
                                                       : m.table->LookupMethod(&m, text);
            }
            w.i32(index);
            return;
        }
        case Kind::MethodCount:
            r.finish();
            w.i32(component_ ? std::max(component_->members.table->GetMethodCount(
                                            &component_->members),
                                        0)
                             : 0);
            return;
        case Kind::ParameterCount: {
            const int32_t method = r.i32();
            r.finish();
            w.i32(component_ ? component_->members.table->GetParameterCount(&component_->members,
                                                                           method)
                             : 0);
            return;
        }
        case Kind::ParameterDefault: {
            const int32_t method = r.i32();
            const int32_t parameter = r.i32();
            r.finish();
            NativeRecord record;
            if (component_) {
                IComponentMembers& m = component_->members;
                // The outcome is not looked at: if the component leaves the record alone, it
                // travels as it was constructed.
                m.table->GetParameterDefault(&m, method, parameter, &record.get());
            }
            w.record(record.get());
            return;
        }
        case Kind::GetProperty: {
            const std::u16string name = r.text();
            r.finish();
            IComponentMembers& m = members();
            // Held through lookup and read, since the component may call its host in either and a
            // Shutdown may be served then. The record is declared after it and so released before
            // it, while the library is still loaded.
            const ComponentCall call(*this);
            NativeRecord record;
            const int32_t index =
                holdsZeroUnit(name) ? -1 : m.table->LookupProperty(&m, name.c_str());
            if (index == -1) throw lib_exception("Property not found");
            // A property that cannot be read is no failure: the read is left out and the record
            // goes back as constructed. Only a read that the component refuses raises.
            if (m.table->IsPropertyReadable(&m, index) &&
                !m.table->ReadProperty(&m, index, &record.get())) {
                throw lib_exception("Property error");
            }
            w.record(record.get());
            return;
        }
        case Kind::SetProperty: {
            const std::u16string name = r.text();
            NativeRecord record;
            r.record(record.get());
            r.finish();
            IComponentMembers& m = members();
            const ComponentCall call(*this);
            const int32_t index =
                holdsZeroUnit(name) ? -1 : m.table->LookupProperty(&m, name.c_str());
            if (index == -1) throw lib_exception("Property not found");
            // Writing a read-only property counts as done: the value is dropped and the plug-in
            // gets an ordinary reply.
            if (!m.table->IsPropertyWritable(&m, index)) return;
            if (!m.table->WriteProperty(&m, index, &record.get())) {
                throw lib_exception("Property error");
            }
            return;
        }
        case Kind::CallMethod:
            callMethod(r, w);
            return;
        case Kind::ClassNames: {
            // What the plug-in reads in its own process from a library of its own kind: the
            // library is loaded for as long as its list is copied.
            const std::u16string path = r.text();
            r.finish();
            const platform::LibraryHandle library = platform::loadLibrary(path);
            w.u8(library ? 1 : 0);
            const auto getClassNames =
                library ? reinterpret_cast<GetClassNamesFn>(
                              platform::findExport(library, TOLVEX_EXPORT_GET_CLASS_NAMES))
                        : nullptr;
            w.u8(getClassNames ? 1 : 0);
            // The list is copied into the reply before the library is unloaded, because the text
            // belongs to the library. The handle is a local one, so the served component's
            // library_ is not touched.
            w.text(getClassNames ? getClassNames() : nullptr);
            if (library) platform::freeLibrary(library);
            return;
        }
        default:
            throw wire::wire_error("not a request");
    }
}

void ComponentServer::callMethod(wire::Reader& r, wire::Writer& w) {
    const std::u16string name = r.text();
    const uint8_t inputKind = r.u8();
    int32_t length = 0;
    // What came with the request: the leading elements of an input array, or one value.
    std::unique_ptr<ParameterSequence> sent;
    if (inputKind == 2) {
        // length is the length stated for the whole array; the records that follow may be fewer,
        // and the rest is fetched below once the parameter count is known.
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

    IComponentMembers& m = members();
    // Also covers the question for missing elements below: the page may run while it is answered
    // and ask for a Shutdown, which must not take the table behind m away.
    const ComponentCall call(*this);
    const int32_t index = holdsZeroUnit(name) ? -1 : m.table->LookupMethod(&m, name.c_str());
    if (index == -1) throw lib_exception("Method not found");
    const bool returnsValue = m.table->HasReturnValue(&m, index) != 0;
    NativeRecord resultRecord;
    const int32_t count = m.table->GetParameterCount(&m, index);
    ParameterSequence parameters(count);

    int32_t supplied = 0;
    // Fills the places from up to, but not including, upTo with the elements of sent from its
    // start: take(3, 5) moves sent[0] and sent[1] into places 3 and 4.
    auto take = [&](int32_t from, int32_t upTo) {
        // Moved, not copied: the payload is released once, by the sequence that holds it last.
        for (int32_t i = from; i < upTo; ++i) {
            parameters[i] = (*sent)[i - from];
            (*sent)[i - from] = NativeValue{};
        }
    };
    if (inputKind == 2) {
        // With length 10, count 4 and 2 records sent, wanted is 4 and arrived 2, so the question
        // asks for 2 elements starting at 2. A length of -1 gives wanted -1 and arrived 0: nothing
        // is taken and nothing asked.
        const int32_t wanted = std::min(length, count);
        const int32_t arrived = std::min(sent->size(), std::max(wanted, 0));
        take(0, arrived);
        if (arrived < wanted) {
            // More elements than the plug-in guessed: one more round trip for the rest.
            const std::string answer = ask(wire::Writer(wire::Kind::ReadInputs)
                                               .i32(arrived)
                                               .i32(wanted - arrived)
                                               .finish());
            wire::Reader more(answer);
            sent = std::make_unique<ParameterSequence>(more.recordCount());
            // Checked before take, which would write past the end: with 2 of 4 places filled, an
            // answer of 3 elements would reach place 4.
            if (sent->size() > wanted - arrived) throw wire::wire_error("more elements than asked");
            for (int32_t i = 0; i < sent->size(); ++i) more.record((*sent)[i]);
            more.finish();
            take(arrived, arrived + sent->size());
        }
        // The stated length counts, not what arrived: places the answer left out stay as the
        // sequence made them and get no default.
        supplied = length;
    } else if (inputKind == 1 && count >= 1) {
        take(0, 1);
        supplied = 1;
    }
    // Of 5 parameters and an array of 3, places 3 and 4 get defaults. A negative length starts at
    // 0, so every place does.
    for (int32_t i = supplied < 0 ? 0 : supplied; i < count; ++i) {
        m.table->GetParameterDefault(&m, index, i, &parameters[i]);
    }

    NativeValue* first = count > 0 ? parameters.data() : nullptr;
    bool ok = false;
    if (returnsValue) {
        ok = m.table->CallFunction(&m, index, &resultRecord.get(), first, count) != 0;
    } else {
        ok = m.table->CallProcedure(&m, index, first, count) != 0;
    }
    // Written after the call, as the component may have changed its parameters in place. A refused
    // call is no Failure here: count, result and parameters still travel, and the last byte says
    // whether it succeeded.
    w.i32(count).u8(returnsValue ? 1 : 0);
    if (returnsValue) w.record(resultRecord.get());
    if (count > 0 && wantsOutput) {
        w.records(parameters.data(), count);
    } else {
        w.i32(0);
    }
    w.u8(ok ? 1 : 0);
}

}  // namespace tolvex::component_host
