// The probe between the native adapter and the library under check (probe_control.h says
// what it is for). Every stand-in is laid out as the contract fixes it: table pointers at
// their places, the word after each small host interface's table pointer reserved for its
// IInterface part, and behind each face a pointer back to the stand-in it belongs to.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/component_contract.h"
#include "platform/platform.h"
#include "probe/probe_control.h"

#if defined(_WIN32)
// C linkage keeps the names undecorated, so that a loader can find the exports by the names
// written here.
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tolvex::component_tool {
namespace {

// ---- Texts ----

std::string utf8(const NativeChar* text) {
    // A null text becomes a visible word, so findings can print whatever the component passes.
    if (!text) return "(null)";
    int units = 0;
    while (text[units]) ++units;
    if (units == 0) return {};
    // The first call, without a buffer, only measures the bytes; the second fills a string of
    // exactly that size.
    std::string bytes(static_cast<std::size_t>(platform::utf16ToUtf8(text, units, nullptr, 0)),
                      '\0');
    platform::utf16ToUtf8(text, units, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// How findings name a class: by the name the host asked for.
std::string labelOf(const NativeChar* className) {
    // An empty name gets a phrase of its own, since a finding would otherwise start with a bare
    // colon.
    const std::string name = utf8(className);
    return name.empty() ? "(class with an empty name)" : name;
}

// ---- Records ----

NativeType typeOf(const NativeValue* value) {
    return static_cast<NativeType>(value->type);
}

// The type as a plain number, so that a code the enumeration does not name can still be compared
// and printed.
uint16_t codeOf(const NativeValue* value) {
    return static_cast<uint16_t>(value->type);
}

// The codes the plug-in turns into script values; any other reaches the page as undefined.
bool convertible(uint16_t code) {
    // ValueRef (12) and Blob (23) are not in the list although the host frees what they carry:
    // handOver reports such a type and still checks who owns the payload.
    switch (code) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 11:
        case 13:
        case 14:
        case 15:
        case 16:
        case 19:
        case 20:
        case 22:
            return true;
        default:
            return false;
    }
}

// Names the codes that carry a payload or refer to another record; findings print the number
// itself where any code may occur.
const char* typeName(uint16_t code) {
    switch (code) {
        case 8:
            return "String";
        case 12:
            return "ValueRef";
        case 22:
            return "WideString";
        case 23:
            return "Blob";
        default:
            return "code";
    }
}

bool payloadFreedByHost(uint16_t code) {
    return code == 8 || code == 22 || code == 23;
}

// The record whose payload the host frees when it disposes of `value` (ValueRef followed),
// or null when it frees nothing.
NativeValue* freedRecord(NativeValue* value) {
    // A chain of references is followed for at most 16 steps, so one that leads back to itself
    // ends. If the record reached is still a ValueRef, the test below answers null.
    for (int hops = 0; value && codeOf(value) == 12 && hops < 16; ++hops) {
        value = value->value.valueRef;
    }
    if (!value || !payloadFreedByHost(codeOf(value))) return nullptr;
    return value;
}

// The buffer pointer of a String, a WideString and a Blob alike is read through the blob member.
// The address returned is the key under which blocks are kept in the owned, lent and held sets.
void* freedPayload(NativeValue* value) {
    NativeValue* record = freedRecord(value);
    return record ? record->value.blob : nullptr;
}

// All bytes zero means type code 0, which carries no payload, so the host finds nothing to free in
// the record.
void clearRecord(NativeValue* value) {
    auto* bytes = reinterpret_cast<unsigned char*>(value);
    for (std::size_t i = 0; i < sizeof(NativeValue); ++i) bytes[i] = 0;
}

// ---- Stand-ins ----

struct Proxy;

// The component object the adapter receives: the three table pointers where the contract
// puts them, then the way back.
struct ComponentFace {
    // The object must stay the first member: DestroyObject casts the ComponentObject pointer it
    // gets straight back to this face.
    ComponentObject object;
    Proxy* owner;
};
// What the component receives as its host. The interface comes first, because hostOwner casts the
// interface pointer to the face to find the owner.
struct HostFace {
    IAddInDefBaseEx iface;
    Proxy* owner;
};
// Handed to the component by attachMemoryManager in place of the host's manager, so that each
// block it allocates or frees through it passes the records kept here.
struct MemoryFace {
    IMemoryManager iface;
    Proxy* owner;
};
// The reserved word must sit directly behind the table pointer, before the owner, because the
// contract's helpers go from the interface to that part and back.
struct PlatformFace {
    IPlatformInfoN iface;
    void* part;  // the IInterface part QueryHostInterface points at
    Proxy* owner;
};
struct MsgBoxFace {
    IMsgBoxN iface;
    void* part;
    Proxy* owner;
};

// Everything that stands between the host and one component object. The host holds `face`, the
// component holds the other four, and each leads back here through its owner. `real` is the
// library's own object, to which the calls are forwarded.
struct Proxy {
    ComponentFace face{};
    HostFace host{};
    MemoryFace memory{};
    PlatformFace platform{};
    MsgBoxFace msgBox{};
    ComponentObject* real = nullptr;
    std::string label;  // the class name
    IAddInDefBaseEx* realHost = nullptr;
    IMemoryManager* realMemory = nullptr;
    // Calls of the host into the component (and of its exports) in progress.
    std::atomic<int> depth{0};
    // Set once Shutdown has returned, not when it begins, so that what the component does while
    // shutting down is still judged as part of a host call.
    std::atomic<bool> shutDown{false};
    // Set after the library's DestroyObject has returned. ProbeFinish treats blocks still owned by
    // such an object as never given back.
    std::atomic<bool> destroyed{false};
    // Ended without DestroyObject (the library has none): the component lives on and keeps
    // what it holds.
    std::atomic<bool> forgotten{false};
};

// ---- The probe's state: one library under check at a time ----

struct Finding {
    // The whole line, class name included, with the number of times it was noted.
    std::string text;
    int count;
};

struct State {
    std::mutex lock;
    platform::LibraryHandle library = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    SetPlatformCapabilitiesFn setPlatformCapabilities = nullptr;
    DestroyObjectFn destroyObject = nullptr;
    // The thread that called ProbeOpen; checkSynchronous and checkAnyThread compare callers with
    // it.
    std::thread::id hostThread;
    std::vector<Finding> findings;
    // Leads from a line to its place in `findings`, so a repeated finding raises a count while the
    // list keeps the order of first appearance.
    std::map<std::string, std::size_t> findingIndex;
    // Holds the text ProbeTakeFindings returned, which keeps the caller's pointer valid until the
    // next call.
    std::string taken;
    // Blocks the components hold: from Allocate, or payloads of the host's answers (Read,
    // ShowQueryBox). Each is the component's to give back with Free or to hand to the host.
    std::map<void*, Proxy*> owned;
    // Payloads of parameter records during a call: the host's, which the component may give
    // back with Free when it replaces them.
    std::set<void*> lent;
    // Payloads of records the host passed in for the component to read only.
    std::set<void*> held;
    std::vector<std::unique_ptr<Proxy>> proxies;
};

// Never ended: a component's own thread may call its host stand-in at any time.
State& state() {
    static State* instance = new State;
    return *instance;
}

// Takes the lock, so a caller must have released it. The same line noted three times is one
// finding with a count of 3, which keeps a component that breaks a rule in a loop from flooding
// the report.
void note(const std::string& label, const std::string& text) {
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    const std::string line = label + ": " + text;
    auto found = s.findingIndex.find(line);
    if (found != s.findingIndex.end()) {
        ++s.findings[found->second].count;
        return;
    }
    // The size before the push is the index the new finding is about to get.
    s.findingIndex.emplace(line, s.findings.size());
    s.findings.push_back({line, 1});
}

void note(const Proxy* proxy, const std::string& text) {
    note(proxy->label, text);
}

// A null block is ignored, since an answer without a payload leaves nothing to give back.
void own(Proxy* proxy, void* block) {
    if (!block) return;
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    s.owned[block] = proxy;
}

// Ownership of a component block passes to the host; false when the component held no such
// block.
bool disown(void* block) {
    // Asks and removes in one step under the lock, so a block can be given back or handed over
    // once only; a second attempt gets false.
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    return s.owned.erase(block) > 0;
}

// Ends the loan and tells whether there still was one. freeBlock uses it to accept a Free of a
// parameter's text, settleParameters to learn whether that Free took place.
bool unlend(void* block) {
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    return s.lent.erase(block) > 0;
}

void lend(void* block) {
    if (!block) return;
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    s.lent.insert(block);
}

// Marks a payload as read-only for the component while `on` is true, and removes the mark
// afterwards. The mark permits nothing: it lets freeBlock name the rule that was broken.
void hold(void* block, bool on) {
    if (!block) return;
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    if (on) {
        s.held.insert(block);
    } else {
        s.held.erase(block);
    }
}

bool isHeld(void* block) {
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    return s.held.count(block) > 0;
}

// A call of the host into the component, for the rule that synchronous services belong to
// such a call.
class InHostCall {
  public:
    // A counter and not a flag, because calls nest: if the component calls the host and the host
    // calls the component again, depth goes 1, 2, 1, 0, and the outer call still counts as
    // running. The destructor lowers it on every way out.
    explicit InHostCall(Proxy* proxy) : proxy_(proxy) { ++proxy_->depth; }
    ~InHostCall() { --proxy_->depth; }
    InHostCall(const InHostCall&) = delete;
    InHostCall& operator=(const InHostCall&) = delete;

  private:
    Proxy* proxy_;
};

bool onHostThread() {
    return std::this_thread::get_id() == state().hostThread;
}

// ---- What the component hands the host ----

enum class Check { Ownership, OwnershipAndType };

// A record given to the host (a property value, a result, a default, a changed parameter):
// its payload must be the component's block from the host's heap, which the host then frees;
// its type should be one the page can receive. `lent` is the payload the host itself put
// there, which stays the host's.
void handOver(Proxy* proxy, NativeValue* value, const std::string& where, Check check,
              void* lent = nullptr) {
    // The type is only reported; the record still goes to the host as it is, unless the ownership
    // test below clears it.
    if (check == Check::OwnershipAndType && !convertible(codeOf(value))) {
        note(proxy, where + " gives a value of type code " + std::to_string(codeOf(value)) +
                        ", which the plug-in does not pass to a page (it sees undefined)");
    }
    // A length without a buffer would make a reader follow a null pointer, so the length is set to
    // 0 and the host sees an empty text.
    if ((typeOf(value) == NativeType::WideString || typeOf(value) == NativeType::String) &&
        !value->value.blob && value->value.stringValue.length != 0) {
        note(proxy, where + " gives a " + typeName(codeOf(value)) + " without a buffer but with " +
                        std::to_string(value->value.stringValue.length) + " units");
        value->value.stringValue.length = 0;
    }
    void* payload = freedPayload(value);
    // On success disown has an effect beyond its answer: the block leaves the component's account
    // and belongs to the host. From then on ProbeFinish no longer counts it, and a Free by the
    // component is reported.
    if (!payload || payload == lent || disown(payload)) return;
    // The payload may sit behind a ValueRef, so the message names the type of the record that
    // holds it and not that of the reference.
    const NativeValue* record = freedRecord(value);
    note(proxy, where + " gives a " + typeName(codeOf(record)) +
                    " whose buffer did not come from IMemoryManager Allocate (the host frees it "
                    "with that heap)");
    // Handed on without it, so the host frees nothing that is not its own.
    clearRecord(value);
}

// ---- The component's tables, forwarded ----

Proxy* ownerOf(void* self, std::size_t offset) {
    // The host calls each table with a pointer to that table's place inside the object. Taking the
    // place's offset away gives the start of the face, and with it the owner.
    auto* face = reinterpret_cast<ComponentFace*>(static_cast<unsigned char*>(self) - offset);
    return face->owner;
}
// One overload per table, so the type of `self` chooses the offset and a forwarding function
// cannot pick the wrong one.
Proxy* of(IComponentLifecycle* self) {
    return ownerOf(self, offsetof(ComponentFace, object.lifecycle));
}
Proxy* of(IComponentMembers* self) {
    return ownerOf(self, offsetof(ComponentFace, object.members));
}
Proxy* of(IComponentLocale* self) {
    return ownerOf(self, offsetof(ComponentFace, object.locale));
}

IComponentLifecycle& lifecycleOf(Proxy* proxy) {
    return proxy->real->lifecycle;
}
IComponentMembers& membersOf(Proxy* proxy) {
    return proxy->real->members;
}

// Asks the library directly and not through propertyNameAt, so that composing a message adds no
// finding about a null name. Without a name the number serves: property 3 is then called "3".
// Callers are inside an InHostCall already.
std::string propertyName(Proxy* proxy, int32_t index) {
    IComponentMembers& m = membersOf(proxy);
    const NativeChar* name = m.table->PropertyNameAt(&m, index, 0);
    return name ? utf8(name) : std::to_string(index);
}

// The same for methods, used in the texts about parameters, defaults and results.
std::string methodName(Proxy* proxy, int32_t index) {
    IComponentMembers& m = membersOf(proxy);
    const NativeChar* name = m.table->MethodNameAt(&m, index, 0);
    return name ? utf8(name) : std::to_string(index);
}

// The tables the host calls. Each function finds its Proxy, opens an InHostCall so that services
// used meanwhile count as part of a host call, forwards to the library's table, and checks what
// comes back before the host sees it.
struct Component {
    // Fills entry 0 of each component table; a call of it does nothing and does not reach the
    // library.
    static void TOLVEX_STDCALL placeholder(void*) {}

    // ---- IComponentLifecycle ----
    static NativeBool TOLVEX_STDCALL initialize(IComponentLifecycle* self, IAddInDefBase* host) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        proxy->realHost = reinterpret_cast<IAddInDefBaseEx*>(host);
        IComponentLifecycle& life = lifecycleOf(proxy);
        const NativeBool ok =
            life.table->Initialize(&life, reinterpret_cast<IAddInDefBase*>(&proxy->host.iface));
        if (!ok) {
            note(proxy,
                 "Initialize answers false: the plug-in gives the object up and the "
                 "page's loadAddIn fails");
        }
        // The answer goes back unchanged after the finding, so the host behaves as it would
        // without the probe.
        return ok;
    }
    static NativeBool TOLVEX_STDCALL attachMemoryManager(IComponentLifecycle* self,
                                                         IMemoryManager* memory) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        // Stored first for the same reason as the host: the component may allocate while it is
        // being attached.
        proxy->realMemory = memory;
        IComponentLifecycle& life = lifecycleOf(proxy);
        const NativeBool ok = life.table->AttachMemoryManager(&life, &proxy->memory.iface);
        if (!ok) {
            note(proxy,
                 "AttachMemoryManager answers false: the plug-in gives the object up and "
                 "the page's loadAddIn fails");
        }
        return ok;
    }
    static int32_t TOLVEX_STDCALL getComponentVersion(IComponentLifecycle* self) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentLifecycle& life = lifecycleOf(proxy);
        return life.table->GetComponentVersion(&life);
    }
    static void TOLVEX_STDCALL shutdown(IComponentLifecycle* self) {
        Proxy* proxy = of(self);
        {
            // The inner block ends the host call before shutDown is set. Setting it earlier would
            // make checkAnyThread report the component's own threads while Shutdown is still
            // waiting for them.
            InHostCall call(proxy);
            IComponentLifecycle& life = lifecycleOf(proxy);
            life.table->Shutdown(&life);
        }
        proxy->shutDown = true;
    }

    // ---- IComponentMembers ----
    static NativeBool TOLVEX_STDCALL getExtensionName(IComponentMembers* self, NativeChar** name) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        // The library writes into a local variable, so that the host's pointer receives only a
        // text it may free, or null.
        NativeChar* text = nullptr;
        const NativeBool ok = m.table->GetExtensionName(&m, &text);
        if (!ok) {
            // `name` is left as the caller set it, since the library promised no text.
            note(proxy,
                 "GetExtensionName answers false: the page is told of the class without "
                 "an extension name and cannot tell it from others");
            return ok;
        }
        if (!text) {
            note(proxy, "GetExtensionName answers true without a text");
            *name = nullptr;
            return ok;
        }
        // The text is the component's own block, so it passes to the host as it is.
        if (disown(text)) {
            *name = text;
            return ok;
        }
        note(proxy,
             "GetExtensionName gives a text that did not come from IMemoryManager "
             "Allocate (the host frees it with that heap)");
        // The host gets a copy it may free.
        std::size_t units = 0;
        while (text[units]) ++units;
        void* copy = nullptr;
        // If no manager was attached yet or the allocation fails, the host gets a null name. It
        // does not get the library's pointer, which it would try to free.
        if (!proxy->realMemory || !proxy->realMemory->table->Allocate(
                                      proxy->realMemory, &copy,
                                      static_cast<uint32_t>((units + 1) * sizeof(NativeChar)))) {
            *name = nullptr;
            return ok;
        }
        auto* target = static_cast<NativeChar*>(copy);
        // `<=` copies the terminating zero as well. The library's original text is left untouched.
        for (std::size_t i = 0; i <= units; ++i) target[i] = text[i];
        *name = target;
        return ok;
    }
    static int32_t TOLVEX_STDCALL getPropertyCount(IComponentMembers* self) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        const int32_t count = m.table->GetPropertyCount(&m);
        // A negative count is reported but still passed on, so the host deals with it as it would
        // without the probe.
        if (count < 0) note(proxy, "GetPropertyCount answers " + std::to_string(count));
        return count;
    }
    static int32_t TOLVEX_STDCALL lookupProperty(IComponentMembers* self, const NativeChar* name) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        return m.table->LookupProperty(&m, name);
    }
    static const NativeChar* TOLVEX_STDCALL propertyNameAt(IComponentMembers* self, int32_t index,
                                                           int32_t selector) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        const NativeChar* name = m.table->PropertyNameAt(&m, index, selector);
        // The name stays the library's and no ownership changes, unlike the text of
        // GetExtensionName.
        if (name) return name;
        note(proxy, "PropertyNameAt(" + std::to_string(index) + ", " + std::to_string(selector) +
                        ") answers null; a name is never null");
        // An empty constant text stands in for the null, so the host can read the name and the run
        // goes on to further members.
        return u"";
    }
    static NativeBool TOLVEX_STDCALL readProperty(IComponentMembers* self, int32_t index,
                                                  NativeValue* value) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        // The record is checked whatever the library answers, so a payload left behind with a
        // false answer is accounted for too.
        const NativeBool ok = m.table->ReadProperty(&m, index, value);
        handOver(proxy, value, "ReadProperty(" + propertyName(proxy, index) + ")",
                 Check::OwnershipAndType);
        return ok;
    }
    static NativeBool TOLVEX_STDCALL writeProperty(IComponentMembers* self, int32_t index,
                                                   NativeValue* value) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        // The record stays the host's: the component copies what it keeps.
        void* payload = freedPayload(value);
        // Marked for the length of the call: if the component gives this text back with Free,
        // freeBlock reports it and does not free it, and the host can still free it afterwards.
        hold(payload, true);
        const NativeBool ok = m.table->WriteProperty(&m, index, value);
        // Taken off after the call, because the host may free the text and the heap may use the
        // address again for another block.
        hold(payload, false);
        return ok;
    }
    static NativeBool TOLVEX_STDCALL isPropertyReadable(IComponentMembers* self, int32_t index) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        return m.table->IsPropertyReadable(&m, index);
    }
    static NativeBool TOLVEX_STDCALL isPropertyWritable(IComponentMembers* self, int32_t index) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        return m.table->IsPropertyWritable(&m, index);
    }
    static int32_t TOLVEX_STDCALL getMethodCount(IComponentMembers* self) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        const int32_t count = m.table->GetMethodCount(&m);
        if (count < 0) note(proxy, "GetMethodCount answers " + std::to_string(count));
        return count;
    }
    static int32_t TOLVEX_STDCALL lookupMethod(IComponentMembers* self, const NativeChar* name) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        return m.table->LookupMethod(&m, name);
    }
    static const NativeChar* TOLVEX_STDCALL methodNameAt(IComponentMembers* self, int32_t index,
                                                         int32_t selector) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        const NativeChar* name = m.table->MethodNameAt(&m, index, selector);
        if (name) return name;
        note(proxy, "MethodNameAt(" + std::to_string(index) + ", " + std::to_string(selector) +
                        ") answers null; a name is never null");
        return u"";
    }
    static int32_t TOLVEX_STDCALL getParameterCount(IComponentMembers* self, int32_t method) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        const int32_t count = m.table->GetParameterCount(&m, method);
        // The method's name is looked up only for a finding, so a correct count costs no extra
        // calls of the library.
        if (count < 0) {
            note(proxy, "GetParameterCount(" + methodName(proxy, method) + ") answers " +
                            std::to_string(count) + ": every call of the method fails");
        }
        return count;
    }
    static NativeBool TOLVEX_STDCALL getParameterDefault(IComponentMembers* self, int32_t method,
                                                         int32_t parameter, NativeValue* value) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        const NativeBool ok = m.table->GetParameterDefault(&m, method, parameter, value);
        // A default follows the rule of a property value: a text in it must be a block from
        // Allocate, which the host frees after use.
        handOver(proxy, value,
                 "the default of parameter " + std::to_string(parameter) + " of " +
                     methodName(proxy, method),
                 Check::OwnershipAndType);
        return ok;
    }
    static NativeBool TOLVEX_STDCALL hasReturnValue(IComponentMembers* self, int32_t method) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        return m.table->HasReturnValue(&m, method);
    }

    // The parameters' payloads as the host made them, lent to the component for the call.
    static std::vector<void*> lendParameters(NativeValue* parameters, int32_t count) {
        // One entry per parameter, null where there is no payload, so that index i in this list
        // and in the parameters means the same one. With a count of 0 the parameters are not
        // touched.
        std::vector<void*> payloads;
        for (int32_t i = 0; i < count; ++i) {
            payloads.push_back(freedPayload(&parameters[i]));
            lend(payloads.back());
        }
        return payloads;
    }
    // After the call: a payload replaced must have been given back, a new one must be the
    // component's, and one given back must not stay in its record.
    static void settleParameters(Proxy* proxy, int32_t method, NativeValue* parameters,
                                 const std::vector<void*>& before) {
        // An example of a correct change: the text was A, the component frees A, allocates B and
        // stores B. A is then no longer lent, neither test below applies, and handOver passes B to
        // the host. An untouched parameter is still lent and unchanged, which needs nothing but
        // the end of the loan.
        for (std::size_t i = 0; i < before.size(); ++i) {
            NativeValue* record = &parameters[i];
            const std::string where =
                methodName(proxy, method) + " (parameter " + std::to_string(i) + ")";
            void* old = before[i];
            void* now = freedPayload(record);
            // unlend runs for each payload, also for an untouched one, so no loan outlasts the
            // call. A false answer means that the component has given the text back.
            const bool stillLent = old && unlend(old);
            if (old && now == old && !stillLent) {
                note(proxy, where +
                                " gives the parameter's text back with Free but leaves it in "
                                "the record: the host would free it a second time");
                // The record still points at a freed block; clearing it keeps the host from
                // freeing that block again.
                clearRecord(record);
                continue;
            }
            if (old && now != old && stillLent) {
                note(proxy, where +
                                " replaces the parameter's text without giving the old "
                                "buffer back with IMemoryManager Free");
                // Nothing refers to the old text any more: the host sees only the changed record.
                // The block is therefore freed here, once it has been reported.
                std::free(old);
            }
            // Only ownership is checked for a changed parameter, not whether a page could receive
            // its type.
            if (now && now != old) handOver(proxy, record, where, Check::Ownership);
        }
    }
    // Both call entries: the parameters lent to the component for the call and settled after
    // it; a function's result handed over.
    enum class Entry { Procedure, Function };
    static NativeBool forwardCall(IComponentMembers* self, Entry entry, int32_t method,
                                  NativeValue* result, NativeValue* parameters, int32_t count) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentMembers& m = membersOf(proxy);
        // The payloads must be noted before the call, since afterwards the records may hold other
        // pointers and the old ones could not be found.
        const std::vector<void*> before = lendParameters(parameters, count);
        const NativeBool ok = entry == Entry::Function
                                  ? m.table->CallFunction(&m, method, result, parameters, count)
                                  : m.table->CallProcedure(&m, method, parameters, count);
        // The result goes first. If the component puts one allocated block into both the result
        // and a parameter, the result takes it and the parameter is then reported and cleared, so
        // the host frees the block once.
        if (entry == Entry::Function) {
            handOver(proxy, result, "the result of " + methodName(proxy, method),
                     Check::OwnershipAndType);
        }
        settleParameters(proxy, method, parameters, before);
        return ok;
    }
    static NativeBool TOLVEX_STDCALL callProcedure(IComponentMembers* self, int32_t method,
                                                   NativeValue* parameters, int32_t count) {
        // A procedure has no result, and forwardCall does not look at the null passed for it.
        return forwardCall(self, Entry::Procedure, method, nullptr, parameters, count);
    }
    static NativeBool TOLVEX_STDCALL callFunction(IComponentMembers* self, int32_t method,
                                                  NativeValue* result, NativeValue* parameters,
                                                  int32_t count) {
        return forwardCall(self, Entry::Function, method, result, parameters, count);
    }

    // ---- IComponentLocale ----
    static void TOLVEX_STDCALL setLocaleName(IComponentLocale* self, const NativeChar* locale) {
        Proxy* proxy = of(self);
        InHostCall call(proxy);
        IComponentLocale& localeTable = proxy->real->locale;
        localeTable.table->SetLocaleName(&localeTable, locale);
    }

    // The place in the table decides which function a call reaches, so the order must be the
    // contract's.
    static constexpr IComponentLifecycleTable kLifecycle = {
        placeholder, initialize, attachMemoryManager, getComponentVersion, shutdown};
    // Several neighbours share a signature, such as the two lookups and the readable and writable
    // tests. The compiler would accept them swapped, so the order has to be checked by eye after a
    // change.
    static constexpr IComponentMembersTable kMembers = {
        placeholder,   getExtensionName, getPropertyCount,   lookupProperty,      propertyNameAt,
        readProperty,  writeProperty,    isPropertyReadable, isPropertyWritable,  getMethodCount,
        lookupMethod,  methodNameAt,     getParameterCount,  getParameterDefault, hasReturnValue,
        callProcedure, callFunction};
    static constexpr IComponentLocaleTable kLocale = {placeholder, setLocaleName};
};

// ---- The host's tables, forwarded ----

template <typename Face, typename Interface>
Proxy* hostOwner(Interface* self) {
    // Correct only because `iface` is the first member of each face, which gives both the same
    // address.
    return reinterpret_cast<Face*>(self)->owner;
}

// Synchronous services reach the page at once, through the browser, which only the host's
// thread may call, and only while the host is calling the component.
void checkSynchronous(Proxy* proxy, const char* service) {
    const std::string name = service;
    // The tests run from the most serious to the least, and a call gives one finding at most. The
    // depth comes last because it says something only about the host's thread: a component's own
    // thread may find it above 0 while the host happens to be in a call.
    if (proxy->destroyed) {
        note(proxy, name + " called after DestroyObject");
    } else if (!onHostThread()) {
        note(proxy, name +
                        " called from a thread of the component's own: synchronous "
                        "services work only during a call of the host, on its thread");
    } else if (proxy->depth == 0) {
        note(proxy, name + " called while the host was not calling the component");
    }
}

// Events, the status line and memory may come from any thread, but not from an object that
// was ended.
void checkAnyThread(Proxy* proxy, const char* service) {
    const std::string name = service;
    if (proxy->destroyed) {
        note(proxy, name +
                        " called after DestroyObject: a thread of the component's own "
                        "outlives its object");
    } else if (proxy->shutDown && (proxy->depth == 0 || !onHostThread())) {
        // After Shutdown a call is still in order on the host's thread during a host call.
        // DestroyObject is such a call: depth is 1 there, so a component that frees its last
        // blocks in it is not reported.
        note(proxy, name +
                        " called after Shutdown: a thread of the component's own outlives "
                        "Shutdown");
    }
}

// The extended host table holds the basic one as its member `base`, and the forwarding functions
// take their entries from there.
IAddInDefBaseTable const& realBase(Proxy* proxy) {
    return proxy->realHost->table->base;
}
// The basic functions expect the basic interface type, which is the same object seen through a
// shorter table.
IAddInDefBase* realBasePointer(Proxy* proxy) {
    return reinterpret_cast<IAddInDefBase*>(proxy->realHost);
}

// Asked for again at each use and not kept. The answer can be null, which the functions below turn
// into a failed call.
IMsgBoxN* realMsgBox(Proxy* proxy) {
    return MsgBoxFromInterface(
        proxy->realHost->table->QueryHostInterface(proxy->realHost, TOLVEX_HOST_INTERFACE_MSGBOX));
}
IPlatformInfoN* realPlatform(Proxy* proxy) {
    return PlatformInfoFromInterface(proxy->realHost->table->QueryHostInterface(
        proxy->realHost, TOLVEX_HOST_INTERFACE_PLATFORM_INFO));
}

// The tables the component calls, the counterpart of Component. A broken rule is noted and the
// call is then forwarded all the same, so the component goes on as it would with the plug-in. The
// exceptions are entry 0, which ends here, and a Free of a block that is not the component's to
// give back.
struct Host {
    static Proxy* of(IAddInDefBase* self) { return hostOwner<HostFace>(self); }
    static Proxy* of(IAddInDefBaseEx* self) { return hostOwner<HostFace>(self); }

    // Only reported: forwarding it would run the destructor of a host that is still in use. `self`
    // comes untyped here, so it is cast to the face directly.
    static void TOLVEX_STDCALL baseEntryZero(void* self) {
        note(static_cast<HostFace*>(self)->owner,
             "calls entry 0 of IAddInDefBase, the host's destructor slot, which no component "
             "may call");
    }
    static void TOLVEX_STDCALL memoryEntryZero(void* self) {
        note(static_cast<MemoryFace*>(self)->owner,
             "calls entry 0 of IMemoryManager, the host's destructor slot, which no component "
             "may call");
    }

    static NativeBool TOLVEX_STDCALL addError(IAddInDefBase* self, uint16_t code,
                                              const NativeChar* source,
                                              const NativeChar* description, int32_t status) {
        Proxy* proxy = of(self);
        checkSynchronous(proxy, "AddError");
        return realBase(proxy).AddError(realBasePointer(proxy), code, source, description, status);
    }
    static NativeBool TOLVEX_STDCALL read(IAddInDefBase* self, const NativeChar* name,
                                          NativeValue* value, int32_t* errorCode,
                                          NativeChar** errorDescription) {
        Proxy* proxy = of(self);
        // Read waits for an answer from the page and so follows the strict rule, while events and
        // the status line below may come from any thread.
        checkSynchronous(proxy, "Read");
        const NativeBool ok =
            realBase(proxy).Read(realBasePointer(proxy), name, value, errorCode, errorDescription);
        // The answer's payload is the component's from now on.
        if (ok && value) own(proxy, freedPayload(value));
        return ok;
    }
    static NativeBool TOLVEX_STDCALL write(IAddInDefBase* self, const NativeChar* name,
                                           NativeValue* value) {
        Proxy* proxy = of(self);
        checkSynchronous(proxy, "Write");
        return realBase(proxy).Write(realBasePointer(proxy), name, value);
    }
    static NativeBool TOLVEX_STDCALL registerProfileAs(IAddInDefBase* self,
                                                       const NativeChar* profile) {
        Proxy* proxy = of(self);
        checkSynchronous(proxy, "RegisterProfileAs");
        return realBase(proxy).RegisterProfileAs(realBasePointer(proxy), profile);
    }
    static NativeBool TOLVEX_STDCALL setEventBufferDepth(IAddInDefBase* self, int32_t depth) {
        Proxy* proxy = of(self);
        checkAnyThread(proxy, "SetEventBufferDepth");
        return realBase(proxy).SetEventBufferDepth(realBasePointer(proxy), depth);
    }
    static int32_t TOLVEX_STDCALL getEventBufferDepth(IAddInDefBase* self) {
        Proxy* proxy = of(self);
        checkAnyThread(proxy, "GetEventBufferDepth");
        return realBase(proxy).GetEventBufferDepth(realBasePointer(proxy));
    }
    static NativeBool TOLVEX_STDCALL externalEvent(IAddInDefBase* self, const NativeChar* source,
                                                   const NativeChar* message,
                                                   const NativeChar* data) {
        Proxy* proxy = of(self);
        checkAnyThread(proxy, "ExternalEvent");
        return realBase(proxy).ExternalEvent(realBasePointer(proxy), source, message, data);
    }
    static void TOLVEX_STDCALL cleanEventBuffer(IAddInDefBase* self) {
        Proxy* proxy = of(self);
        checkAnyThread(proxy, "CleanEventBuffer");
        realBase(proxy).CleanEventBuffer(realBasePointer(proxy));
    }
    static NativeBool TOLVEX_STDCALL setStatusLine(IAddInDefBase* self, const NativeChar* text) {
        Proxy* proxy = of(self);
        checkAnyThread(proxy, "SetStatusLine");
        return realBase(proxy).SetStatusLine(realBasePointer(proxy), text);
    }
    static void TOLVEX_STDCALL resetStatusLine(IAddInDefBase* self) {
        Proxy* proxy = of(self);
        checkAnyThread(proxy, "ResetStatusLine");
        realBase(proxy).ResetStatusLine(realBasePointer(proxy));
    }
    static IInterface* TOLVEX_STDCALL queryHostInterface(IAddInDefBaseEx* self, int32_t id) {
        Proxy* proxy = of(self);
        // The real host is asked first, so an interface it does not offer stays absent for the
        // component as well.
        IInterface* answer = proxy->realHost->table->QueryHostInterface(proxy->realHost, id);
        if (!answer) return nullptr;
        if (id == TOLVEX_HOST_INTERFACE_MSGBOX) return InterfacePartOf(&proxy->msgBox.iface);
        if (id == TOLVEX_HOST_INTERFACE_PLATFORM_INFO) {
            return InterfacePartOf(&proxy->platform.iface);
        }
        return answer;
    }

    // ---- IMemoryManager ----
    static NativeBool TOLVEX_STDCALL allocate(IMemoryManager* self, void** block, uint32_t size) {
        Proxy* proxy = hostOwner<MemoryFace>(self);
        checkAnyThread(proxy, "Allocate");
        const NativeBool ok = proxy->realMemory->table->Allocate(proxy->realMemory, block, size);
        // Entered only after a successful allocation, since the pointer means nothing after a
        // failed one.
        if (ok && block) own(proxy, *block);
        return ok;
    }
    static void TOLVEX_STDCALL freeBlock(IMemoryManager* self, void** block) {
        Proxy* proxy = hostOwner<MemoryFace>(self);
        checkAnyThread(proxy, "Free");
        // A block of the component's account or a lent parameter text is struck off and then
        // really freed. Freeing an allocated block twice shows the rule: the first Free finds it
        // in the account, the second finds it nowhere and is reported. A null pointer skips the
        // test and goes to the host's Free.
        if (block && *block && !disown(*block) && !unlend(*block)) {
            if (isHeld(*block)) {
                note(proxy,
                     "gives back with Free the text of a record the host passed in to "
                     "read (the host frees it itself)");
            } else {
                note(proxy,
                     "gives back with Free a block that did not come from the host (only "
                     "blocks of Allocate and of the host's answers may be given back)");
            }
            // The block is not freed: it belongs to someone else or is no block of this heap, and
            // giving it to the heap could bring down the check itself.
            return;
        }
        proxy->realMemory->table->Free(proxy->realMemory, block);
    }

    // ---- IPlatformInfoN, IMsgBoxN ----
    static const HostInfo* TOLVEX_STDCALL getHostInfo(IPlatformInfoN* self) {
        Proxy* proxy = hostOwner<PlatformFace>(self);
        checkSynchronous(proxy, "GetHostInfo");
        IPlatformInfoN* real = realPlatform(proxy);
        // Without the interface the component gets null, and the same absence makes the two
        // message boxes below answer 0.
        return real ? real->table->GetHostInfo(real) : nullptr;
    }
    static NativeBool TOLVEX_STDCALL showQueryBox(IMsgBoxN* self, const NativeChar* question,
                                                  NativeValue* answer) {
        Proxy* proxy = hostOwner<MsgBoxFace>(self);
        checkSynchronous(proxy, "ShowQueryBox");
        IMsgBoxN* real = realMsgBox(proxy);
        if (!real) return 0;
        const NativeBool ok = real->table->ShowQueryBox(real, question, answer);
        // A text typed as the answer now belongs to the component, which has to give it back with
        // Free or hand it on, as with Read.
        if (ok && answer) own(proxy, freedPayload(answer));
        return ok;
    }
    static NativeBool TOLVEX_STDCALL showMessageBox(IMsgBoxN* self, const NativeChar* message) {
        Proxy* proxy = hostOwner<MsgBoxFace>(self);
        checkSynchronous(proxy, "ShowMessageBox");
        IMsgBoxN* real = realMsgBox(proxy);
        return real ? real->table->ShowMessageBox(real, message) : 0;
    }

    // The order is the contract's here too. Entry 0 of this table and of kMemory reports the call,
    // while the two small interfaces after them begin with their first service.
    static constexpr IAddInDefBaseExTable kBase = {
        {baseEntryZero, addError, read, write, registerProfileAs, setEventBufferDepth,
         getEventBufferDepth, externalEvent, cleanEventBuffer, setStatusLine, resetStatusLine},
        queryHostInterface};
    static constexpr IMemoryManagerTable kMemory = {memoryEntryZero, allocate, freeBlock};
    static constexpr IPlatformInfoNTable kPlatform = {getHostInfo};
    static constexpr IMsgBoxNTable kMsgBox = {showQueryBox, showMessageBox};
};

Proxy* makeProxy(const std::string& label, ComponentObject* real) {
    auto proxy = std::make_unique<Proxy>();
    Proxy* p = proxy.get();
    p->label = label;
    p->real = real;
    p->face.object.lifecycle.table = &Component::kLifecycle;
    p->face.object.members.table = &Component::kMembers;
    p->face.object.locale.table = &Component::kLocale;
    p->face.owner = p;
    p->host.iface.table = &Host::kBase;
    p->host.owner = p;
    p->memory.iface.table = &Host::kMemory;
    p->memory.owner = p;
    p->platform.iface.table = &Host::kPlatform;
    p->platform.owner = p;
    p->msgBox.iface.table = &Host::kMsgBox;
    p->msgBox.owner = p;
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    // The list takes over the ownership; `p` stays valid because the object itself does not move
    // when the list grows.
    s.proxies.push_back(std::move(proxy));
    return p;
}

}  // namespace
}  // namespace tolvex::component_tool

using namespace tolvex;
using namespace tolvex::component_tool;

// ---- The control exports ----

PROBE_EXPORT const char* ProbeOpen(const char16_t* libraryPath) {
    // Answers null on success and a fixed text on failure, which the caller must not free. It has
    // to be called on the thread that will call the components, because that thread becomes the
    // host's thread for the checks.
    State& s = state();
    // A library still open from an earlier run is released first, and the handle is null before
    // the new load is tried.
    if (s.library) platform::freeLibrary(std::exchange(s.library, nullptr));
    s.hostThread = std::this_thread::get_id();
    s.library = platform::loadLibrary(libraryPath ? libraryPath : u"");
    if (!s.library) return "the library cannot be loaded";
    // An export the library lacks is kept as null and does not make the opening fail. The exports
    // at the end of this file test for it and decide what the host is told.
    s.getClassObject = reinterpret_cast<GetClassObjectFn>(
        platform::findExport(s.library, TOLVEX_EXPORT_GET_CLASS_OBJECT));
    s.setPlatformCapabilities = reinterpret_cast<SetPlatformCapabilitiesFn>(
        platform::findExport(s.library, TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES));
    s.destroyObject = reinterpret_cast<DestroyObjectFn>(
        platform::findExport(s.library, TOLVEX_EXPORT_DESTROY_OBJECT));
    return nullptr;
}

PROBE_EXPORT void ProbeClose() {
    State& s = state();
    // A component never ended keeps its code: its library stays with it.
    bool alive = false;
    {
        const std::lock_guard<std::mutex> guard(s.lock);
        // A library may be unloaded only when each object made was ended by DestroyObject. One
        // that was merely forgotten may still run code or threads in it, and unloading would take
        // that code away.
        for (const auto& proxy : s.proxies) {
            if (!proxy->destroyed || proxy->forgotten) alive = true;
        }
    }
    if (s.library && !alive) platform::freeLibrary(s.library);
    // The state is cleared even when the library stays in memory, so later calls find none open.
    s.library = nullptr;
    s.getClassObject = nullptr;
    s.setPlatformCapabilities = nullptr;
    s.destroyObject = nullptr;
}

// Lets the caller ask what the library under check exports, as the probe itself exports the
// contract's functions whether or not the library does. With no library open the answer is 0.
PROBE_EXPORT int32_t ProbeHasExport(const char* name) {
    State& s = state();
    return s.library && platform::findExport(s.library, name) ? 1 : 0;
}

// Gives one line per finding and empties the list, so each call returns only what is new. A line
// noted three times ends in "(3 times)". The pointer stays valid until the next call.
PROBE_EXPORT const char* ProbeTakeFindings() {
    State& s = state();
    const std::lock_guard<std::mutex> guard(s.lock);
    s.taken.clear();
    for (const Finding& finding : s.findings) {
        s.taken += finding.text;
        if (finding.count > 1) s.taken += " (" + std::to_string(finding.count) + " times)";
        s.taken += "\n";
    }
    s.findings.clear();
    // The index has to be emptied together with the list, or a repeated finding would point at an
    // entry that is gone.
    s.findingIndex.clear();
    return s.taken.c_str();
}

// Call it after the objects are ended and before ProbeTakeFindings, since it adds the findings
// about blocks that were kept. Blocks of an object that is not ended, or only forgotten, are left
// alone: it may still use them.
PROBE_EXPORT void ProbeFinish() {
    State& s = state();
    // Grouped by class name, so two objects of one class that keep 2 and 1 blocks give a single
    // line about 3 blocks.
    std::map<std::string, std::pair<int, std::vector<void*>>> leaked;
    {
        const std::lock_guard<std::mutex> guard(s.lock);
        for (auto it = s.owned.begin(); it != s.owned.end();) {
            Proxy* proxy = it->second;
            if (proxy->destroyed && !proxy->forgotten) {
                auto& entry = leaked[proxy->label];
                ++entry.first;
                entry.second.push_back(it->first);
                // erase returns the next entry, which keeps the loop valid. Once out of the
                // account, a block is not reported again by a later call.
                it = s.owned.erase(it);
            } else {
                ++it;
            }
        }
    }
    // This runs after the lock is released, because note takes the same lock and a second attempt
    // by this thread would never return.
    for (auto& [label, entry] : leaked) {
        note(label, std::to_string(entry.first) + (entry.first == 1 ? " block" : " blocks") +
                        " of the host's heap (from Allocate, or the payload of a host's answer) "
                        "never given back with Free nor handed to the host");
        // The host heap is the runtime's: given back here, so the check itself leaks nothing.
        for (void* block : entry.second) std::free(block);
    }
}

// ---- The contract's exports, as the adapter calls them ----

PROBE_EXPORT int32_t TOLVEX_CDECL GetClassObject(const NativeChar* className,
                                                 ComponentObject** component) {
    State& s = state();
    const std::string label = labelOf(className);
    if (!s.getClassObject) {
        // Told as a class that cannot be made: the host gets 0, and the finding names the cause.
        note(label, "the library exports no GetClassObject");
        return 0;
    }
    ComponentObject* real = nullptr;
    const int32_t answer = s.getClassObject(className, &real);
    if (answer == 0) {
        if (real) note(label, "GetClassObject answers 0 but hands out an object, never ended");
        note(label, "GetClassObject(" + inQuotes(utf8(className)) +
                        ") makes no object: the page is told of the class but cannot use it");
        return 0;
    }
    // A success without an object is turned into 0, since the host would otherwise use a pointer
    // that was never set.
    if (!real) {
        note(label, "GetClassObject answers " + std::to_string(answer) + " without an object");
        return 0;
    }
    *component = &makeProxy(label, real)->face.object;
    return answer;
}

PROBE_EXPORT int32_t TOLVEX_CDECL SetPlatformCapabilities(int32_t capabilities) {
    State& s = state();
    // Without the export the host goes on to Initialize, as it does after any answer but -1.
    return s.setPlatformCapabilities ? s.setPlatformCapabilities(capabilities) : 0;
}

PROBE_EXPORT int32_t TOLVEX_CDECL DestroyObject(ComponentObject** component) {
    State& s = state();
    // Every object the host got from here is a ComponentFace seen through its first member, so the
    // cast leads back to its Proxy.
    Proxy* proxy =
        component && *component ? reinterpret_cast<ComponentFace*>(*component)->owner : nullptr;
    if (!s.destroyObject) {
        // Without the export the host only forgets the object.
        if (proxy) proxy->forgotten = true;
        if (component) *component = nullptr;
        return 0;
    }
    if (!proxy) {
        ComponentObject* none = nullptr;
        // A call without an object is passed on as one, with a null pointer of its own for the
        // library to read or write.
        return s.destroyObject(&none);
    }
    int32_t answer = 0;
    {
        // The destruction counts as a host call, so what the component frees or asks for in it is
        // judged like any other call. The scope ends before `destroyed` is set, because from then
        // on each use of a service is reported.
        InHostCall call(proxy);
        // The library gets the address of a local copy, which it may set to null without losing
        // the pointer kept in the Proxy.
        ComponentObject* real = proxy->real;
        answer = s.destroyObject(&real);
    }
    proxy->destroyed = true;
    *component = nullptr;
    return answer;
}
