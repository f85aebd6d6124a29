#include "native/host_tables.h"

#include <type_traits>
#include <utility>

#include "native/host_heap.h"

namespace tolvex {

namespace {

// Nothing may travel into a component's code: every entry runs its request through this, and
// anything raised inside (no memory, an answer of the wrong kind, a request refused on this
// thread) becomes the entry's failure answer.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

NativeBool flag(bool answer) {
    return answer ? 1 : 0;
}

}  // namespace

struct HostTables::Entries {
    // ---- From an entry's first argument back to the tables ----

    template <typename Interface>
    static HostTables& owner(Interface* self, std::size_t offset) {
        auto* interfaces =
            reinterpret_cast<Interfaces*>(reinterpret_cast<unsigned char*>(self) - offset);
        return *interfaces->owner;
    }
    static HostRequests& of(IAddInDefBase* self) {
        return owner(self, offsetof(Interfaces, addInBase)).requests_;
    }
    static HostTables& tablesOf(IAddInDefBaseEx* self) {
        return owner(self, offsetof(Interfaces, addInBase));
    }
    static HostTables& tablesOf(IPlatformInfoN* self) {
        return owner(self, offsetof(Interfaces, platformInfo));
    }
    static HostRequests& of(IMsgBoxN* self) {
        return owner(self, offsetof(Interfaces, msgBox)).requests_;
    }

    // The destructor slots: the host's own, never called by a component.
    static void TOLVEX_STDCALL placeholder(void*) {}

    // ---- IAddInDefBase ----

    static NativeBool TOLVEX_STDCALL addError(IAddInDefBase* self, uint16_t code,
                                              const NativeChar* source,
                                              const NativeChar* description, int32_t status) {
        return guarded<NativeBool>(
            0, [&] { return flag(of(self).addError(code, source, description, status)); });
    }

    static NativeBool TOLVEX_STDCALL readSetting(IAddInDefBase* self, const NativeChar* name,
                                                 NativeValue* value, int32_t* errorCode,
                                                 NativeChar**) {
        // The error code is set before anything else, also when the request is refused.
        if (errorCode) *errorCode = 0;
        return guarded<NativeBool>(0, [&] {
            return flag(value && of(self).readSetting(name, *value));
        });
    }

    static NativeBool TOLVEX_STDCALL writeSetting(IAddInDefBase* self, const NativeChar* name,
                                                  NativeValue* value) {
        return guarded<NativeBool>(0, [&] {
            return flag(value && of(self).writeSetting(name, *value));
        });
    }

    static NativeBool TOLVEX_STDCALL registerProfileAs(IAddInDefBase* self,
                                                       const NativeChar* profile) {
        return guarded<NativeBool>(0, [&] { return flag(of(self).registerProfile(profile)); });
    }

    static NativeBool TOLVEX_STDCALL setEventBufferDepth(IAddInDefBase* self, int32_t depth) {
        return guarded<NativeBool>(0, [&] { return flag(of(self).setEventBufferDepth(depth)); });
    }

    static int32_t TOLVEX_STDCALL getEventBufferDepth(IAddInDefBase* self) {
        return guarded<int32_t>(0, [&] { return of(self).eventBufferDepth(); });
    }

    static NativeBool TOLVEX_STDCALL externalEvent(IAddInDefBase* self, const NativeChar* source,
                                                   const NativeChar* message,
                                                   const NativeChar* data) {
        return guarded<NativeBool>(
            0, [&] { return flag(of(self).externalEvent(source, message, data)); });
    }

    // Pending calls are not withdrawn.
    static void TOLVEX_STDCALL cleanEventBuffer(IAddInDefBase*) {}

    static NativeBool TOLVEX_STDCALL setStatusLine(IAddInDefBase* self, const NativeChar* text) {
        return guarded<NativeBool>(0, [&] { return flag(of(self).setStatusLine(text)); });
    }

    static void TOLVEX_STDCALL resetStatusLine(IAddInDefBase* self) {
        guarded<int>(0, [&] {
            of(self).resetStatusLine();
            return 0;
        });
    }

    // ---- IAddInDefBaseEx ----

    // The IInterface part of the interface asked for: its table pointer's address plus one
    // pointer. Nothing is asked of anyone.
    static IInterface* TOLVEX_STDCALL queryHostInterface(IAddInDefBaseEx* self, int32_t id) {
        Interfaces& interfaces = tablesOf(self).interfaces_;
        switch (id) {
            case TOLVEX_HOST_INTERFACE_MSGBOX:
                return InterfacePartOf(&interfaces.msgBox);
            case TOLVEX_HOST_INTERFACE_PLATFORM_INFO:
                return InterfacePartOf(&interfaces.platformInfo);
            default:
                return nullptr;
        }
    }

    // ---- IMemoryManager: the shared heap, from any thread ----

    static NativeBool TOLVEX_STDCALL allocate(IMemoryManager*, void** block, uint32_t size) {
        if (!block) return 0;
        *block = hostHeapAllocate(size);
        return *block ? 1 : 0;
    }

    // The caller's pointer is left as it was.
    static void TOLVEX_STDCALL freeBlock(IMemoryManager*, void** block) {
        if (block) hostHeapFree(*block);
    }

    // ---- IPlatformInfoN ----

    static const HostInfo* TOLVEX_STDCALL getHostInfo(IPlatformInfoN* self) {
        return guarded<const HostInfo*>(nullptr, [&]() -> const HostInfo* {
            HostTables& tables = tablesOf(self);
            // The whole answer is taken before the block changes: a host that cannot answer
            // leaves the last block as it was.
            HostDescription answer;
            if (!tables.requests_.hostInfo(answer)) return nullptr;
            tables.description_ = std::move(answer);
            tables.hostInfo_.version = tables.description_.version.c_str();
            tables.hostInfo_.userAgent = tables.description_.userAgent.c_str();
            tables.hostInfo_.applicationKind = tables.description_.applicationKind;
            return &tables.hostInfo_;
        });
    }

    // ---- IMsgBoxN ----

    static NativeBool TOLVEX_STDCALL showQueryBox(IMsgBoxN* self, const NativeChar* question,
                                                  NativeValue* answer) {
        return guarded<NativeBool>(0, [&] {
            return flag(answer && of(self).queryBox(question, *answer));
        });
    }

    static NativeBool TOLVEX_STDCALL showMessageBox(IMsgBoxN* self, const NativeChar* message) {
        return guarded<NativeBool>(0, [&] { return flag(of(self).messageBox(message)); });
    }

    // ---- The tables ----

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

    // The layout the entries rely on: plain data, each reserved word right after its
    // interface's table pointer, where QueryHostInterface's answer points.
    static_assert(std::is_standard_layout_v<Interfaces>);
    static_assert(offsetof(Interfaces, platformInfoPart) ==
                  offsetof(Interfaces, platformInfo) + TOLVEX_INTERFACE_PART_OFFSET);
    static_assert(offsetof(Interfaces, msgBoxPart) ==
                  offsetof(Interfaces, msgBox) + TOLVEX_INTERFACE_PART_OFFSET);
};

HostTables::HostTables(HostRequests& requests)
    : interfaces_{{&Entries::kAddInBase},
                  {&Entries::kMemory},
                  {&Entries::kPlatformInfo},
                  nullptr,
                  {&Entries::kMsgBox},
                  nullptr,
                  this},
      requests_(requests),
      hostInfo_{nullptr, nullptr, 2} {
    hostInfo_.version = description_.version.c_str();
    hostInfo_.userAgent = description_.userAgent.c_str();
}

IAddInDefBase* HostTables::addInBase() {
    // IAddInDefBaseEx begins with IAddInDefBase's table: the same object serves as both.
    return reinterpret_cast<IAddInDefBase*>(&interfaces_.addInBase);
}

IMemoryManager* HostTables::memoryManager() {
    return &interfaces_.memory;
}

}  // namespace tolvex
