// The component of the flood benchmark: threads that raise events as fast as they can, for as
// long as the page lets them. One class, "Flood", with two procedures:
//
//   Start(threads)  starts that many threads (1-64); each raises ExternalEvent(thread, "flood",
//                   sequence) without pause, thread "0", "1"... and sequences 1, 2, 3... of its
//                   own, so the page can check that each thread's events arrive in order
//   Stop()          stops them and waits for them (Shutdown does too)
//
// Linux only: QtWebKit loads it as the companion library beside the plug-in, from the flood
// benchmark's plug-in folder.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "native/component_contract.h"

namespace {

// Raises events from a set of threads that share one host interface, and presents that set to the
// host through three function tables. GetClassObject makes a Flood, initialize and
// attachMemoryManager store the host and the memory manager in it, and callProcedure turns method
// 0 into start and method 1 into stop. The posting threads use host without testing it, so it must
// be set before the first start. Stop, a new Start, shutdown and DestroyObject all go through
// stop, which joins the threads before anything they use goes away.
struct Flood {
    ComponentObject object;  // first: what the host holds
    IAddInDefBase* host = nullptr;
    // Needed only by extensionName, which refuses to answer while this is null.
    IMemoryManager* memory = nullptr;
    // Written by the calling thread and polled by the posting threads, hence atomic. It publishes
    // no other data, so post can read it relaxed.
    std::atomic<bool> running{false};
    std::vector<std::thread> threads;

    void start(int count) {
        // The old threads are joined before running becomes true again; otherwise they could miss
        // the stop and go on posting beside the new ones.
        stop();
        running = true;
        // t is captured by value because each thread keeps its own number: start(3) gives the
        // sources 0, 1 and 2.
        for (int t = 0; t < count; ++t) threads.emplace_back([this, t] { post(t); });
    }
    void stop() {
        running = false;
        // The flag is looked at only between events, so the join also waits for an ExternalEvent
        // call already under way.
        for (std::thread& thread : threads) thread.join();
        // Joined threads can be destroyed without ending the process, and the empty vector lets a
        // repeated stop pass straight through.
        threads.clear();
    }
    void post(int thread) {
        const std::string number = std::to_string(thread);
        // Decimal digits are ASCII, so widening them one by one gives valid UTF-16.
        const std::u16string source(number.begin(), number.end());
        for (uint64_t sequence = 1; running.load(std::memory_order_relaxed); ++sequence) {
            const std::string digits = std::to_string(sequence);
            const std::u16string data(digits.begin(), digits.end());
            // data lasts for one pass, so its pointer is good only during the call. The answer is
            // ignored: the sequence moves on whatever the host did with the event.
            host->table->ExternalEvent(host, source.c_str(), u"flood", data.c_str());
        }
    }
};

// Steps back from a table slot inside object to the Flood around it. This holds only while object
// is the first member, which makes an offset within ComponentObject an offset within Flood too.
Flood* from(void* self, std::size_t offset) {
    return reinterpret_cast<Flood*>(static_cast<char*>(self) - offset);
}
Flood* fromLifecycle(IComponentLifecycle* self) {
    return from(self, offsetof(ComponentObject, lifecycle));
}

void TOLVEX_STDCALL placeholder(void*) {}

NativeBool TOLVEX_STDCALL initialize(IComponentLifecycle* self, IAddInDefBase* host) {
    fromLifecycle(self)->host = host;
    return 1;
}
NativeBool TOLVEX_STDCALL attachMemoryManager(IComponentLifecycle* self, IMemoryManager* memory) {
    fromLifecycle(self)->memory = memory;
    return 1;
}
int32_t TOLVEX_STDCALL componentVersion(IComponentLifecycle*) {
    return 1;
}
void TOLVEX_STDCALL shutdown(IComponentLifecycle* self) {
    fromLifecycle(self)->stop();
}

const IComponentLifecycleTable kLifecycle = {placeholder, initialize, attachMemoryManager,
                                             componentVersion, shutdown};

// The position is the method number that lookupMethod answers and callProcedure compares: Start is
// 0, Stop is 1.
constexpr const char16_t* kMethods[] = {u"Start", u"Stop"};

bool same(const NativeChar* a, const char16_t* b) {
    if (!a) return false;
    while (*a && *a == *b) ++a, ++b;
    // True only when both texts ended together: "Star" against "Start" stops at zero against t and
    // fails.
    return *a == *b;
}

// The name the page creates the class by ("NAME.Flood"), in a block of the host's heap.
NativeBool TOLVEX_STDCALL extensionName(IComponentMembers* self, NativeChar** name) {
    IMemoryManager* memory = from(self, offsetof(ComponentObject, members))->memory;
    const std::u16string text = u"Flood";
    void* block = nullptr;
    // The closing zero is counted: 5 units and the zero make 6 * 2 = 12 bytes.
    const auto bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
    if (!memory || !memory->table->Allocate(memory, &block, bytes)) return 0;
    std::memcpy(block, text.c_str(), bytes);
    *name = static_cast<NativeChar*>(block);
    return 1;
}
int32_t TOLVEX_STDCALL propertyCount(IComponentMembers*) {
    return 0;
}
int32_t TOLVEX_STDCALL lookupProperty(IComponentMembers*, const NativeChar*) {
    return -1;
}
const NativeChar* TOLVEX_STDCALL propertyName(IComponentMembers*, int32_t, int32_t) {
    return u"";
}
NativeBool TOLVEX_STDCALL noProperty(IComponentMembers*, int32_t, NativeValue*) {
    return 0;
}
NativeBool TOLVEX_STDCALL propertyAccess(IComponentMembers*, int32_t) {
    return 0;
}
int32_t TOLVEX_STDCALL methodCount(IComponentMembers*) {
    return 2;
}
int32_t TOLVEX_STDCALL lookupMethod(IComponentMembers*, const NativeChar* name) {
    for (int32_t i = 0; i < 2; ++i) {
        if (same(name, kMethods[i])) return i;
    }
    return -1;
}
const NativeChar* TOLVEX_STDCALL methodName(IComponentMembers*, int32_t index, int32_t) {
    return index >= 0 && index < 2 ? kMethods[index] : u"";
}
int32_t TOLVEX_STDCALL parameterCount(IComponentMembers*, int32_t method) {
    return method == 0 ? 1 : 0;
}
NativeBool TOLVEX_STDCALL parameterDefault(IComponentMembers*, int32_t, int32_t, NativeValue*) {
    return 0;
}
NativeBool TOLVEX_STDCALL hasReturnValue(IComponentMembers*, int32_t) {
    return 0;
}
NativeBool TOLVEX_STDCALL callProcedure(IComponentMembers* self, int32_t method,
                                        NativeValue* parameters, int32_t count) {
    Flood* flood = from(self, offsetof(ComponentObject, members));
    // Stop is handled before the count is checked, so it works whatever count comes with it.
    if (method == 1) {
        flood->stop();
        return 1;
    }
    if (method != 0 || count != 1) return 0;
    // A parameter of another type leaves this 0, which the range check below refuses.
    int32_t threads = 0;
    if (parameters[0].type == NativeType::Int32) threads = parameters[0].value.int32Value;
    if (parameters[0].type == NativeType::Float64) {
        threads = static_cast<int32_t>(parameters[0].value.float64Value);
    }
    if (threads < 1 || threads > 64) return 0;
    flood->start(threads);
    return 1;
}
NativeBool TOLVEX_STDCALL callFunction(IComponentMembers*, int32_t, NativeValue*, NativeValue*,
                                       int32_t) {
    return 0;
}

const IComponentMembersTable kMembers = {
    placeholder,    extensionName,    propertyCount,  lookupProperty, propertyName, noProperty,
    noProperty,     propertyAccess,   propertyAccess, methodCount,    lookupMethod, methodName,
    parameterCount, parameterDefault, hasReturnValue, callProcedure,  callFunction};

void TOLVEX_STDCALL setLocaleName(IComponentLocale*, const NativeChar*) {}
const IComponentLocaleTable kLocale = {placeholder, setLocaleName};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const NativeChar* GetClassNames() {
    return u"Flood";
}

__attribute__((visibility("default"))) int32_t GetClassObject(const NativeChar* name,
                                                              ComponentObject** object) {
    if (!same(name, u"Flood")) return 0;
    auto* flood = new (std::nothrow) Flood;
    if (!flood) return 0;
    flood->object = {{&kLifecycle}, {&kMembers}, {&kLocale}};
    *object = &flood->object;
    return 1;
}

__attribute__((visibility("default"))) int32_t DestroyObject(ComponentObject** object) {
    if (object && *object) {
        Flood* flood = reinterpret_cast<Flood*>(*object);
        // Destroying a thread that was not joined ends the process, so this is needed when no
        // Shutdown came first.
        flood->stop();
        delete flood;
    }
    return 0;
}

}  // extern "C"
