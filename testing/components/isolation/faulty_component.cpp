// The faulty test component: a component that ends its process on request, for the tests of
// components in a host process of their own. Every class name makes one object of the class
// "Faulty" (version 1), and the class name "Single" one of the class "Single" (version 1000: a
// single-instance class), whose members are the same:
//   property Value   Int32, read and write
//   property Live    Int32, read only: how many objects of the library are alive (made and not
//                    yet destroyed), counted in a static of the library as vendors' are
//   method Echo(1)   answers its parameter (Int32, or a wide text copied through Allocate)
//   method Pid()     answers the number of the process it runs in
//   method Crash()   the process ends abnormally at once
//   method CrashSoon() returns, then a thread of its own ends the process abnormally
//   method Hang()    never returns
//   method Exit()    the process exits with status 7
//   method ExitSoon() returns, then a thread of its own makes the process exit with status 7
//   method SpawnProbe() starts the program TOLVEX_HANDLE_PROBE names with inheritance on and
//                    the values of its host's channel handles (from the host's command line),
//                    and answers its exit code: how many of them it inherited (Windows; -1
//                    elsewhere or when nothing could be started)
//   method Handles() answers how many descriptors the process has open (Linux; -1 elsewhere)
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "native/component_contract.h"

#if defined(_WIN32)
#include <windows.h>
// C linkage keeps the exported names unmangled, so that a loader can find them by their plain
// names.
#define FAULTY_EXPORT extern "C" __declspec(dllexport)
#else
#include <dirent.h>
#include <unistd.h>
// The attribute keeps the entry points visible even when the library is built with hidden
// visibility.
#define FAULTY_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

enum Method {
    kEcho, kPid, kCrash, kCrashSoon, kHang, kExit, kHandles, kExitSoon, kSpawnProbe, kMethods
};
constexpr std::u16string_view kMethodNames[kMethods] = {
    u"Echo", u"Pid", u"Crash", u"CrashSoon", u"Hang", u"Exit", u"Handles", u"ExitSoon",
    u"SpawnProbe"};
constexpr int32_t kParameterCounts[kMethods] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

struct Faulty {
    ComponentObject object;
    IMemoryManager* memory = nullptr;
    int32_t value = 0;
    bool single = false;
};

// The library's own books, shared by all its objects.
std::atomic<int32_t> liveObjects{0};

constexpr std::u16string_view kPropertyNames[] = {u"Value", u"Live"};

// The host passes the address of the members table pointer inside the object; stepping back by its
// offset reaches the start of the Faulty.
Faulty& self(IComponentMembers* members) {
    return *reinterpret_cast<Faulty*>(reinterpret_cast<unsigned char*>(members) -
                                      offsetof(ComponentObject, members));
}
// No offset is taken off here: the cast relies on the lifecycle table pointer being the first
// field of ComponentObject.
Faulty& self(IComponentLifecycle* lifecycle) {
    return *reinterpret_cast<Faulty*>(lifecycle);
}

int32_t processNumber() {
#if defined(_WIN32)
    return static_cast<int32_t>(GetCurrentProcessId());
#else
    return static_cast<int32_t>(getpid());
#endif
}

// The descriptors open in this process, the one that lists them left out.
int32_t openHandles() {
#if defined(_WIN32)
    // No count is made on this platform, and -1 cannot be mistaken for a real one.
    return -1;
#else
    DIR* listing = opendir("/proc/self/fd");
    // Also the answer on systems without this directory.
    if (!listing) return -1;
    int32_t count = 0;
    while (const dirent* entry = readdir(listing)) {
        // Leaves out "." and "..", since the descriptors are listed under their numbers.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
    // Takes off the descriptor that opendir itself holds: with 0, 1 and 2 open the listing shows
    // four entries and the answer is 3.
    return count - 1;
#endif
}

// What a component does that starts a program of its own, as system() or _spawn do: with
// inheritance on.
int32_t spawnProbe() {
#if defined(_WIN32)
    const char* probe = std::getenv("TOLVEX_HANDLE_PROBE");
    if (!probe) return -1;
    const std::wstring line(GetCommandLineW());
    // The channels' count, then the handles: only the handles go to the probe.
    const std::wstring argument = L"--frame-channels ";
    const std::size_t at = line.find(argument);
    if (at == std::wstring::npos) return -1;
    const std::size_t handles = line.find(L' ', at + argument.size());
    if (handles == std::wstring::npos) return -1;
    std::wstring command = L"\"" + std::wstring(probe, probe + std::strlen(probe)) + L"\"" +
                           line.substr(handles);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &started)) {
        return -1;
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return static_cast<int32_t>(code);
#else
    return -1;
#endif
}

[[noreturn]] void crash() {
    // An abnormal end, as a component's fault makes one.
    std::abort();
}

// A null name becomes an empty view, which equals no property or method name, so lookups answer -1
// for it.
std::u16string_view viewOf(const NativeChar* name) {
    return name ? std::u16string_view(name) : std::u16string_view();
}

void TOLVEX_STDCALL placeholder(void*) {}

NativeBool TOLVEX_STDCALL initialize(IComponentLifecycle*, IAddInDefBase*) {
    return 1;
}
NativeBool TOLVEX_STDCALL attachMemory(IComponentLifecycle* life, IMemoryManager* memory) {
    self(life).memory = memory;
    return 1;
}
int32_t TOLVEX_STDCALL version(IComponentLifecycle* life) {
    return self(life).single ? 1000 : 1;
}
void TOLVEX_STDCALL shutdown(IComponentLifecycle*) {}

NativeBool TOLVEX_STDCALL extensionName(IComponentMembers* m, NativeChar** name) {
    void* block = nullptr;
    IMemoryManager* memory = self(m).memory;
    const NativeChar* text = self(m).single ? u"Single" : u"Faulty";
    if (!memory || !memory->table->Allocate(memory, &block, 7 * sizeof(NativeChar))) return 0;
    std::memcpy(block, text, 7 * sizeof(NativeChar));
    *name = static_cast<NativeChar*>(block);
    return 1;
}
int32_t TOLVEX_STDCALL propertyCount(IComponentMembers*) {
    return 2;
}
int32_t TOLVEX_STDCALL lookupProperty(IComponentMembers*, const NativeChar* name) {
    for (int32_t i = 0; i < 2; ++i) {
        if (kPropertyNames[i] == viewOf(name)) return i;
    }
    return -1;
}
const NativeChar* TOLVEX_STDCALL propertyName(IComponentMembers*, int32_t index, int32_t) {
    return index == 1 ? kPropertyNames[1].data() : kPropertyNames[0].data();
}
NativeBool TOLVEX_STDCALL readProperty(IComponentMembers* m, int32_t index, NativeValue* value) {
    if (index != 0 && index != 1) return 0;
    value->value.int32Value = index == 0 ? self(m).value : liveObjects.load();
    value->type = NativeType::Int32;
    return 1;
}
NativeBool TOLVEX_STDCALL writeProperty(IComponentMembers* m, int32_t index, NativeValue* value) {
    if (index != 0 || value->type != NativeType::Int32) return 0;
    self(m).value = value->value.int32Value;
    return 1;
}
NativeBool TOLVEX_STDCALL propertyReadable(IComponentMembers*, int32_t index) {
    return index == 0 || index == 1;
}
NativeBool TOLVEX_STDCALL propertyWritable(IComponentMembers*, int32_t index) {
    return index == 0;
}
int32_t TOLVEX_STDCALL methodCount(IComponentMembers*) {
    return kMethods;
}
int32_t TOLVEX_STDCALL lookupMethod(IComponentMembers*, const NativeChar* name) {
    for (int32_t i = 0; i < kMethods; ++i) {
        if (kMethodNames[i] == viewOf(name)) return i;
    }
    return -1;
}
const NativeChar* TOLVEX_STDCALL methodName(IComponentMembers*, int32_t index, int32_t) {
    return index >= 0 && index < kMethods ? kMethodNames[index].data() : u"";
}
int32_t TOLVEX_STDCALL parameterCount(IComponentMembers*, int32_t method) {
    return method >= 0 && method < kMethods ? kParameterCounts[method] : 0;
}
NativeBool TOLVEX_STDCALL parameterDefault(IComponentMembers*, int32_t, int32_t, NativeValue*) {
    return 0;
}
NativeBool TOLVEX_STDCALL hasReturnValue(IComponentMembers*, int32_t method) {
    return method == kEcho || method == kPid || method == kHandles || method == kSpawnProbe;
}

NativeBool run(Faulty& faulty, int32_t method, NativeValue* result, NativeValue* parameters) {
    switch (method) {
        case kEcho: {
            const NativeValue& in = parameters[0];
            if (in.type == NativeType::WideString && in.value.wideStringValue.data) {
                const uint32_t units = in.value.wideStringValue.length;
                void* block = nullptr;
                if (!faulty.memory->table->Allocate(faulty.memory, &block,
                                                    (units + 1) * sizeof(NativeChar))) {
                    return 0;
                }
                std::memcpy(block, in.value.wideStringValue.data, (units + 1) * sizeof(NativeChar));
                result->value.wideStringValue.data = static_cast<NativeChar*>(block);
                result->value.wideStringValue.length = units;
                result->type = NativeType::WideString;
                return 1;
            }
            if (in.type == NativeType::Int32) {
                result->value.int32Value = in.value.int32Value;
                result->type = NativeType::Int32;
            }
            return 1;
        }
        case kPid:
            result->value.int32Value = processNumber();
            result->type = NativeType::Int32;
            return 1;
        case kSpawnProbe:
            result->value.int32Value = spawnProbe();
            result->type = NativeType::Int32;
            return 1;
        case kHandles:
            result->value.int32Value = openHandles();
            result->type = NativeType::Int32;
            return 1;
        case kCrash:
            crash();
        case kCrashSoon:
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                crash();
            }).detach();
            return 1;
        case kHang:
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        case kExit:
            std::_Exit(7);
        case kExitSoon:
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::_Exit(7);
            }).detach();
            return 1;
        default:
            return 0;
    }
}

NativeBool TOLVEX_STDCALL callProcedure(IComponentMembers* m, int32_t method,
                                        NativeValue* parameters, int32_t) {
    // A procedure call has no result record, so run() gets a throwaway one to write to.
    NativeValue ignored{};
    return run(self(m), method, &ignored, parameters);
}
NativeBool TOLVEX_STDCALL callFunction(IComponentMembers* m, int32_t method, NativeValue* result,
                                       NativeValue* parameters, int32_t) {
    return run(self(m), method, result, parameters);
}
void TOLVEX_STDCALL setLocale(IComponentLocale*, const NativeChar*) {}

const IComponentLifecycleTable kLifecycle = {placeholder, initialize, attachMemory, version,
                                             shutdown};
const IComponentMembersTable kMembers = {
    placeholder,      extensionName,  propertyCount, lookupProperty, propertyName,
    readProperty,     writeProperty,  propertyReadable, propertyWritable, methodCount,
    lookupMethod,     methodName,     parameterCount, parameterDefault, hasReturnValue,
    callProcedure,    callFunction};
const IComponentLocaleTable kLocale = {placeholder, setLocale};

}  // namespace

FAULTY_EXPORT const NativeChar* TOLVEX_CDECL GetClassNames(void) {
    return u"Faulty|Single";
}

FAULTY_EXPORT int32_t TOLVEX_CDECL GetClassObject(const NativeChar* className,
                                                  ComponentObject** component) {
    auto* faulty = new Faulty{};
    faulty->single = viewOf(className) == u"Single";
    ++liveObjects;
    faulty->object.lifecycle.table = &kLifecycle;
    faulty->object.members.table = &kMembers;
    faulty->object.locale.table = &kLocale;
    *component = &faulty->object;
    return 1;
}

FAULTY_EXPORT int32_t TOLVEX_CDECL DestroyObject(ComponentObject** component) {
    if (*component) --liveObjects;
    delete reinterpret_cast<Faulty*>(*component);
    *component = nullptr;
    return 0;
}
