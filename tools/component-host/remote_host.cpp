/*
 * Gives the component its host services as tables of static functions. A function finds its
 * RemoteHost from the interface pointer it was called on, then either asks, which holds the main
 * thread until the plug-in has answered, or tells, which sends one frame without waiting and works
 * from any thread. Memory requests are met in this process and need no frame. The interface
 * objects are parts of RemoteHost, so pointers handed to the component are valid only as long as
 * it lives.
 */
#include "remote_host.h"

#include <cstring>
#include <type_traits>

#include "component_server.h"
#include "isolation/wire.h"
#include "native/host_heap.h"
#include "native/value_conversion.h"

namespace tolvex::component_host {

namespace {

// Nothing may travel into a component's code: anything raised inside a service becomes its
// failure answer.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
    // Covers memory running out while a frame is built as well as an answer that cannot be
    // decoded. The caller sees only the failure value and cannot tell these from a refusal by the
    // plug-in.
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The plug-in's answer to a host request: its leading flag, the service's own answer.
struct Answer {
    // bytes has to stay declared before reader: members are built in that order, and the reader is
    // made over the string held here, not over the parameter that was moved from.
    explicit Answer(std::string frame) : bytes(std::move(frame)), reader(bytes) {}
    std::string bytes;
    wire::Reader reader;
};

// A record the plug-in filled in goes over the component's, as the in-process host writes it:
// the value and the code, nothing cleared first. One the page left alone stays as it was.
void writeOver(wire::Reader& answer, NativeValue& target) {
    // Read into a local record first, so that a record that fails to decode leaves the component's
    // untouched. The local one is not released: whatever payload it refers to belongs to the
    // target from then on.
    if (!answer.flag()) return;
    NativeValue arrived{};
    answer.record(arrived);
    target.value = arrived.value;
    target.type = arrived.type;
}

}  // namespace

struct RemoteHost::Entries {
    template <typename Interface>
    static RemoteHost& owner(Interface* self, std::size_t offset) {
        // Steps back from the interface member to the start of the structure around it, where the
        // owner is stored. It works only for pointers to members of Interfaces, with the offset of
        // that same member.
        auto* interfaces =
            reinterpret_cast<Interfaces*>(reinterpret_cast<unsigned char*>(self) - offset);
        return *interfaces->owner;
    }
    static RemoteHost& of(IAddInDefBase* self) {
        return owner(self, offsetof(Interfaces, addInBase));
    }
    static RemoteHost& of(IAddInDefBaseEx* self) {
        // Same offset as for the base interface: one object serves both, and its extended table
        // begins with the base entries.
        return owner(self, offsetof(Interfaces, addInBase));
    }
    static RemoteHost& of(IPlatformInfoN* self) {
        return owner(self, offsetof(Interfaces, platformInfo));
    }
    static RemoteHost& of(IMsgBoxN* self) { return owner(self, offsetof(Interfaces, msgBox)); }

    // Takes up the first slot of a table so that the functions after it keep their positions; a
    // call to it does nothing.
    static void TOLVEX_STDCALL placeholder(void*) {}

    // A synchronous request; only the main thread may make one, as in-process, where the
    // browser is reached at once. Elsewhere the service answers as without a site.
    static bool mayAsk(RemoteHost& host) { return host.server_.onMainThread(); }

    // For services whose whole answer is one flag. The caller must have passed mayAsk, since ask
    // reads the channel. Any nonzero byte becomes exactly 1.
    static NativeBool flagAnswer(RemoteHost& host, wire::Writer& w) {
        Answer answer(host.server_.ask(w.finish()));
        const bool result = answer.reader.u8() != 0;
        answer.reader.finish();
        return result ? 1 : 0;
    }

    static NativeBool TOLVEX_STDCALL addError(IAddInDefBase* self, uint16_t code,
                                              const NativeChar* source,
                                              const NativeChar* description, int32_t status) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            RemoteHost& host = of(self);
            if (!mayAsk(host)) return 0;
            wire::Writer w(wire::Kind::AddError);
            w.u32(code).text(source).text(description).i32(status);
            return flagAnswer(host, w);
        });
    }

    static NativeBool TOLVEX_STDCALL readSetting(IAddInDefBase* self, const NativeChar* name,
                                                 NativeValue* value, int32_t* errorCode,
                                                 NativeChar**) {
        // Set outside the guarded part, so the component finds 0 there also when the request is
        // refused or fails. The last parameter is never written.
        if (errorCode) *errorCode = 0;
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            RemoteHost& host = of(self);
            if (!mayAsk(host) || !value) return 0;
            wire::Writer w(wire::Kind::ReadSetting);
            w.text(name);
            Answer answer(host.server_.ask(w.finish()));
            const bool result = answer.reader.u8() != 0;
            // The flag and the record are independent: a record the plug-in sent is written over
            // the component's even when the result is 0.
            writeOver(answer.reader, *value);
            answer.reader.finish();
            return result ? 1 : 0;
        });
    }

    static NativeBool TOLVEX_STDCALL writeSetting(IAddInDefBase* self, const NativeChar* name,
                                                  NativeValue* value) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            RemoteHost& host = of(self);
            // A missing record is refused here, before it would be dereferenced to build the
            // frame. The record stays the component's; nothing releases it in this function.
            if (!mayAsk(host) || !value) return 0;
            wire::Writer w(wire::Kind::WriteSetting);
            w.text(name).record(*value);
            return flagAnswer(host, w);
        });
    }

    static NativeBool TOLVEX_STDCALL registerProfileAs(IAddInDefBase* self,
                                                       const NativeChar* profile) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            RemoteHost& host = of(self);
            if (!mayAsk(host)) return 0;
            wire::Writer w(wire::Kind::RegisterProfile);
            w.text(profile);
            return flagAnswer(host, w);
        });
    }

    // The depth is the plug-in's, one for all components: told to it, and kept here for
    // GetEventBufferDepth until the plug-in's next request brings its value.
    static NativeBool TOLVEX_STDCALL setEventBufferDepth(IAddInDefBase* self, int32_t depth) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            RemoteHost& host = of(self);
            // Stored before it is told. On a component thread the other order could let the
            // plug-in's next request bring a newer depth, which this store would then overwrite.
            host.server_.setEventBufferDepth(depth);
            host.server_.tell(wire::Writer(wire::Kind::SetEventBufferDepth).i32(depth).finish());
            return 1;
        });
    }

    static int32_t TOLVEX_STDCALL getEventBufferDepth(IAddInDefBase* self) {
        // Needs no guard and no question: it is a single atomic load, so any thread may call it.
        return of(self).server_.eventBufferDepth();
    }

    // From any thread: the plug-in posts them in the order they arrive.
    static NativeBool TOLVEX_STDCALL externalEvent(IAddInDefBase* self, const NativeChar* source,
                                                   const NativeChar* message,
                                                   const NativeChar* data) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            wire::Writer w(wire::Kind::ExternalEvent);
            w.text(source).text(message).text(data);
            // Success means only that the frame was written, not that the page has seen the event.
            // As nothing is awaited, the thread is not checked.
            of(self).server_.tell(w.finish());
            return 1;
        });
    }

    static void TOLVEX_STDCALL cleanEventBuffer(IAddInDefBase*) {}

    static NativeBool TOLVEX_STDCALL setStatusLine(IAddInDefBase* self, const NativeChar* text) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            wire::Writer w(wire::Kind::SetStatusLine);
            w.text(text);
            of(self).server_.tell(w.finish());
            return 1;
        });
    }

    static void TOLVEX_STDCALL resetStatusLine(IAddInDefBase* self) {
        // The service returns nothing, but guarded needs a value, hence the unused int; what
        // counts is that no exception gets out.
        guarded<int>(0, [&]() -> int {
            of(self).server_.tell(wire::Writer(wire::Kind::ResetStatusLine).finish());
            return 0;
        });
    }

    static IInterface* TOLVEX_STDCALL queryHostInterface(IAddInDefBaseEx* self, int32_t id) {
        // The answers point into this object and carry no reference count. An unknown id gives
        // null, so the component has to test before use.
        Interfaces& interfaces = of(self).interfaces_;
        switch (id) {
            case TOLVEX_HOST_INTERFACE_MSGBOX:
                return InterfacePartOf(&interfaces.msgBox);
            case TOLVEX_HOST_INTERFACE_PLATFORM_INFO:
                return InterfacePartOf(&interfaces.platformInfo);
            default:
                return nullptr;
        }
    }

    static NativeBool TOLVEX_STDCALL allocate(IMemoryManager*, void** block, uint32_t size) {
        if (!block) return 0;
        *block = hostHeapAllocate(size);
        // A refused allocation is reported by the 0 and by the null block alike; nothing is
        // raised.
        return *block ? 1 : 0;
    }

    static void TOLVEX_STDCALL freeBlock(IMemoryManager*, void** block) {
        if (block) hostHeapFree(*block);
    }

    static const HostInfo* TOLVEX_STDCALL getHostInfo(IPlatformInfoN* self) {
        return guarded<const HostInfo*>(nullptr, [&]() -> const HostInfo* {
            RemoteHost& host = of(self);
            if (!mayAsk(host)) return nullptr;
            Answer answer(host.server_.ask(wire::Writer(wire::Kind::HostInfo).finish()));
            if (answer.reader.u8() == 0) {
                answer.reader.finish();
                return nullptr;
            }
            // Read into locals until the whole answer is decoded: if any part fails, the texts and
            // pointers given out earlier stay as they were.
            std::u16string version = answer.reader.text();
            std::u16string userAgent = answer.reader.text();
            const int32_t kind = answer.reader.i32();
            answer.reader.finish();
            host.versionText_.swap(version);
            host.userAgentText_.swap(userAgent);
            // Taken after the swap, since the characters may now lie elsewhere. The component may
            // use these pointers until its next successful call, which replaces the texts behind
            // them.
            host.hostInfo_.version = host.versionText_.c_str();
            host.hostInfo_.userAgent = host.userAgentText_.c_str();
            host.hostInfo_.applicationKind = kind;
            return &host.hostInfo_;
        });
    }

    static NativeBool TOLVEX_STDCALL showQueryBox(IMsgBoxN* self, const NativeChar* question,
                                                  NativeValue* answer) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            RemoteHost& host = of(self);
            if (!mayAsk(host) || !answer) return 0;
            wire::Writer w(wire::Kind::QueryBox);
            w.text(question);
            Answer reply(host.server_.ask(w.finish()));
            const bool result = reply.reader.u8() != 0;
            // As in readSetting, the record is taken over whether or not the result flag is set.
            writeOver(reply.reader, *answer);
            reply.reader.finish();
            return result ? 1 : 0;
        });
    }

    static NativeBool TOLVEX_STDCALL showMessageBox(IMsgBoxN* self, const NativeChar* message) {
        return guarded<NativeBool>(0, [&]() -> NativeBool {
            RemoteHost& host = of(self);
            if (!mayAsk(host)) return 0;
            wire::Writer w(wire::Kind::MessageBox);
            w.text(message);
            return flagAnswer(host, w);
        });
    }

    // The component calls by position, so the order here must match the table's declaration.
    // Entries with the same signature, if swapped, would still compile and reach the wrong
    // service.
    static constexpr IAddInDefBaseExTable kAddInBase = {
        {
            placeholder,
            addError,
            readSetting,
            writeSetting,
            registerProfileAs,
            setEventBufferDepth,
            getEventBufferDepth,
            externalEvent,
            cleanEventBuffer,
            setStatusLine,
            resetStatusLine,
        },
        queryHostInterface,
    };
    static constexpr IMemoryManagerTable kMemory = {placeholder, allocate, freeBlock};
    static constexpr IPlatformInfoNTable kPlatformInfo = {getHostInfo};
    static constexpr IMsgBoxNTable kMsgBox = {showQueryBox, showMessageBox};

    // owner and queryHostInterface rely on fixed places inside Interfaces: these checks stop the
    // build if a new or moved member shifts one of the parts.
    static_assert(std::is_standard_layout_v<Interfaces>);
    static_assert(offsetof(Interfaces, platformInfoPart) ==
                  offsetof(Interfaces, platformInfo) + TOLVEX_INTERFACE_PART_OFFSET);
    static_assert(offsetof(Interfaces, msgBoxPart) ==
                  offsetof(Interfaces, msgBox) + TOLVEX_INTERFACE_PART_OFFSET);
};

// The structure keeps this object's address as owner, so a RemoteHost must stay where it was
// built: at another address the services would still reach the old one.
RemoteHost::RemoteHost(ComponentServer& server)
    : interfaces_{{&Entries::kAddInBase},
                  {&Entries::kMemory},
                  {&Entries::kPlatformInfo},
                  nullptr,
                  {&Entries::kMsgBox},
                  nullptr,
                  this},
      server_(server),
      hostInfo_{nullptr, nullptr, 2} {
    // Set in the body, when both strings are sure to exist whatever the order of the members. The
    // texts are then empty but never null, even before the first answer.
    hostInfo_.version = versionText_.c_str();
    hostInfo_.userAgent = userAgentText_.c_str();
}

IAddInDefBase* RemoteHost::addInBase() {
    // Handed out as the base interface, though the object is the extended one; a component that
    // knows this can convert it back and call queryHostInterface.
    return reinterpret_cast<IAddInDefBase*>(&interfaces_.addInBase);
}

IMemoryManager* RemoteHost::memoryManager() {
    return &interfaces_.memory;
}

}  // namespace tolvex::component_host
