// The hostile test component library: what a careless or broken component answers. Each class
// is one misbehaviour and is named after it (see the table below and README.md beside this
// folder); every class also has the ordinary members through which a test sees that the host
// still works afterwards: property "Value" (Int32, read and write), method "Echo" (one
// parameter, answered back) and method "Notify" (reports an error to the page at once, then
// raises an event).
//
// Like the configurable component it stands on the contract header alone and records what it
// saw, one line a call, for the test to read back (HostileLog). A call that reaches an object
// the host was told to forget (destroyed, or never handed out) is recorded as
// "?.OPERATION on a dead object": the host must never make one. The memory of ended objects
// is kept until the module goes, so that such a call finds its tables instead of freed memory.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../entry_dispatch.h"
#include "native/component_contract.h"

#if defined(_WIN32)
#define HOSTILE_EXPORT extern "C" __declspec(dllexport)
#else
#define HOSTILE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tolvex::hostile_component {
namespace {

// ---- The misbehaviours ----

enum class Quirk {
    Plain,             // none: the reference
    NegativeCounts,    // property, method and parameter counts below zero
    HugeCounts,        // counts of 2^31 - 1; one method of 1000 parameters
    NamelessMembers,   // PropertyNameAt and MethodNameAt answer null
    NullExtension,     // GetExtensionName answers true and leaves the text null
    ForeignExtension,  // GetExtensionName answers a text that is not from the host's heap
    BadRecords,        // records of unknown codes, lengths beyond their payload, foreign payloads
    NullObject,        // GetClassObject answers success and leaves the pointer null
    FailKeepsPointer,  // GetClassObject answers failure and leaves a pointer behind
    Threads,  // host calls from threads of its own, during calls, at Shutdown, after the end
};

struct QuirkName {
    std::u16string_view name;
    Quirk quirk;
};

constexpr QuirkName kQuirks[] = {
    {u"Plain", Quirk::Plain},
    {u"NegativeCounts", Quirk::NegativeCounts},
    {u"HugeCounts", Quirk::HugeCounts},
    {u"NamelessMembers", Quirk::NamelessMembers},
    {u"NullExtension", Quirk::NullExtension},
    {u"ForeignExtension", Quirk::ForeignExtension},
    {u"BadRecords", Quirk::BadRecords},
    {u"NullObject", Quirk::NullObject},
    {u"FailKeepsPointer", Quirk::FailKeepsPointer},
    {u"Threads", Quirk::Threads},
};

// ---- Members ----

enum Method : int32_t {
    kEcho,        // 1 parameter; answers it back
    kNotify,      // 0 parameters; AddError, then ExternalEvent
    kRecord,      // 1 parameter, a bad record's name; answers that record
    kOutput,      // 1 parameter, a bad record's name; the parameter becomes that record
    kDefaults,    // 3 parameters whose defaults are bad records
    kWide,        // 2 parameters (1000 for HugeCounts)
    kFromThread,  // calls every host service from a thread of its own and waits for it
    kStartLate,   // starts a thread that calls its host until HostileStopThreads
    kMethodCount
};

constexpr std::u16string_view kMethodNames[kMethodCount] = {
    u"Echo", u"Notify", u"Record", u"Output", u"Defaults", u"Wide", u"FromThread", u"StartLate",
};

// Property 0 is "Value"; the bad records follow as read-only properties of BadRecords.
enum class Bad {
    UnknownCode,   // type 99
    Code9,         // a code the contract leaves out
    Code65535,     // the highest code
    LongWide,      // WideString counting 1000000 units in a block of 4
    LongBytes,     // String counting 1000000 bytes in a block of 3, no zero among them
    HugeWide,      // WideString counting 2^32 - 1 units in a block of 4
    HugeBytes,     // String counting 2^32 - 1 bytes in a block of 3
    NullWide,      // WideString without a buffer counting 5
    NullBytes,     // String without a buffer counting 5
    ForeignWide,   // WideString in the component's own static memory
    ForeignBytes,  // String in the component's own static memory
    ForeignBlob,   // Blob in the component's own static memory
    NullRef,       // ValueRef to nothing
    SelfRef,       // ValueRef to the record itself
    ForeignRef,    // ValueRef to a record of the component's whose text is its own
    BadTime,       // Time whose fields lie outside every range
    BadDate,       // Date that is not a number
    HugeDate,      // Date far beyond any calendar
    DirtyBool,     // Boolean byte 0xFF with the reserved bytes set
    Count
};

constexpr std::u16string_view kBadNames[static_cast<int>(Bad::Count)] = {
    u"UnknownCode",  u"Code9",       u"Code65535", u"LongWide",  u"LongBytes",
    u"HugeWide",     u"HugeBytes",   u"NullWide",  u"NullBytes", u"ForeignWide",
    u"ForeignBytes", u"ForeignBlob", u"NullRef",   u"SelfRef",   u"ForeignRef",
    u"BadTime",      u"BadDate",     u"HugeDate",  u"DirtyBool",
};

constexpr int32_t kBadCount = static_cast<int32_t>(Bad::Count);

// Static memory that is no block of the host's heap.
const NativeChar kForeignText[] = u"foreign";
char kForeignBytes[] = "foreign";
unsigned char kForeignBlob[16] = {1, 2, 3};
unsigned char kUnknownPayload[8] = {9, 9, 9};

class Component;

struct LibraryState {
    std::mutex mutex;
    std::u16string classNames;
    bool classNamesNull = false;
    std::vector<std::string> record;
    std::string recordText;
    std::map<const ComponentObject*, Component*> live;
    std::vector<std::unique_ptr<Component>> all;  // kept until the module goes
    int nextId = 1;
    // Threads that outlive the call that started them.
    std::vector<std::thread> lateThreads;
    std::atomic<bool> stopLate{false};

    // A test that left threads running: they stop before the module goes.
    ~LibraryState() {
        stopLate = true;
        for (std::thread& thread : lateThreads) thread.join();
    }
};

LibraryState& state() {
    static LibraryState instance;
    return instance;
}

void record(std::string line) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    s.record.push_back(std::move(line));
}

std::string narrow(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) bytes += unit < 0x80 ? static_cast<char>(unit) : '?';
    return bytes;
}

const char* answer(bool ok) {
    return ok ? "true" : "false";
}

// The host services a component holds, and the calls it makes through them, recorded as
// "PREFIX Service -> answer".
struct HostCaller {
    IAddInDefBase* host = nullptr;
    IMemoryManager* memory = nullptr;

    void callEverything(const std::string& prefix) const {
        if (!host) {
            record(prefix + " no host");
            return;
        }
        const IAddInDefBaseTable& t = *host->table;
        record(prefix + " AddError -> " + answer(t.AddError(host, 1, u"hostile", u"error", 0)));
        NativeValue value{};
        int32_t code = -1;
        const bool read = t.Read(host, u"key", &value, &code, nullptr);
        record(prefix + " Read -> " + answer(read) + " error " + std::to_string(code));
        release(value);
        NativeValue written{};
        written.type = NativeType::Int32;
        written.value.int32Value = 5;
        record(prefix + " Write -> " + answer(t.Write(host, u"key", &written)));
        record(prefix + " RegisterProfileAs -> " + answer(t.RegisterProfileAs(host, u"profile")));
        record(prefix + " GetEventBufferDepth -> " + std::to_string(t.GetEventBufferDepth(host)));
        record(prefix + " ExternalEvent -> " +
               answer(t.ExternalEvent(host, u"hostile", prefix == "main" ? u"main" : u"thread",
                                      u"data")));
        record(prefix + " SetStatusLine -> " + answer(t.SetStatusLine(host, u"status")));
        t.ResetStatusLine(host);
        t.CleanEventBuffer(host);
        auto* extended = reinterpret_cast<IAddInDefBaseEx*>(host);
        IMsgBoxN* box = MsgBoxFromInterface(
            extended->table->QueryHostInterface(extended, TOLVEX_HOST_INTERFACE_MSGBOX));
        IPlatformInfoN* info = PlatformInfoFromInterface(
            extended->table->QueryHostInterface(extended, TOLVEX_HOST_INTERFACE_PLATFORM_INFO));
        if (box) {
            NativeValue reply{};
            record(prefix + " ShowQueryBox -> " +
                   answer(box->table->ShowQueryBox(box, u"sure?", &reply)));
            release(reply);
            record(prefix + " ShowMessageBox -> " +
                   answer(box->table->ShowMessageBox(box, u"message")));
        }
        if (info) {
            const HostInfo* block = info->table->GetHostInfo(info);
            record(prefix + " GetHostInfo -> " + (block ? "block" : "null"));
        }
        if (memory) {
            void* block = nullptr;
            const bool ok = memory->table->Allocate(memory, &block, 16);
            memory->table->Free(memory, &block);
            record(prefix + " Allocate -> " + answer(ok));
        }
    }

    // A payload the host put into a record of ours goes back to its heap.
    void release(NativeValue& value) const {
        if (!memory) return;
        if (value.type == NativeType::WideString || value.type == NativeType::String ||
            value.type == NativeType::Blob) {
            void* block = value.value.blob;
            memory->table->Free(memory, &block);
        }
        value = NativeValue{};
    }
};

class Component {
  public:
    Component(int id, std::u16string className, Quirk quirk);
    ComponentObject* object() { return &contract_; }
    const std::string& label() const { return label_; }
    Quirk quirk() const { return quirk_; }

    NativeBool initialize(IAddInDefBase* host) {
        caller_.host = host;
        return 1;
    }
    NativeBool attachMemoryManager(IMemoryManager* memory) {
        caller_.memory = memory;
        return 1;
    }
    void shutdown();
    NativeBool extensionName(NativeChar** name);
    int32_t propertyCount() const;
    int32_t lookupProperty(const NativeChar* name) const;
    const NativeChar* propertyNameAt(int32_t index, int32_t selector) const;
    NativeBool readProperty(int32_t index, NativeValue* value);
    NativeBool writeProperty(int32_t index, const NativeValue* value);
    NativeBool propertyReadable(int32_t index) const {
        return index >= 0 && index <= badProperties();
    }
    NativeBool propertyWritable(int32_t index) const { return index == 0; }
    int32_t methodCount() const;
    int32_t lookupMethod(const NativeChar* name) const;
    const NativeChar* methodNameAt(int32_t index, int32_t selector) const;
    int32_t parameterCount(int32_t method) const;
    NativeBool parameterDefault(int32_t method, int32_t parameter, NativeValue* value);
    NativeBool hasReturnValue(int32_t method) const { return method == kEcho || method == kRecord; }
    NativeBool call(const char* entry, int32_t method, NativeValue* result, NativeValue* parameters,
                    int32_t count);
    void setLocale(const NativeChar*) {}

    // What the shared dispatch asks of every test component (entry_dispatch.h).
    static Component* find(const ComponentObject* object, const void* self, const char* operation);
    static constexpr const NativeChar* kNoName = nullptr;
    void placeholder(const char*) { record("placeholder called"); }
    int32_t version() const { return 7; }

  private:
    int32_t badProperties() const { return quirk_ == Quirk::BadRecords ? kBadCount : 0; }
    void* allocate(std::size_t bytes) const {
        void* block = nullptr;
        if (!caller_.memory || !caller_.memory->table->Allocate(caller_.memory, &block,
                                                                static_cast<uint32_t>(bytes))) {
            return nullptr;
        }
        return block;
    }
    bool storeBad(Bad which, NativeValue& target);
    bool storeText(std::u16string_view text, NativeValue& target) const;
    static int32_t badIndexOf(const NativeValue& name);

    ComponentObject contract_;
    std::u16string className_;
    Quirk quirk_;
    std::string label_;
    HostCaller caller_;
    int32_t value_ = 0;
    NativeValue foreignTarget_{};  // the component's own record behind ForeignRef
};

// ---- From an entry's first argument to its component ----

Component* Component::find(const ComponentObject* object, const void*, const char* operation) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    const auto found = s.live.find(object);
    if (found == s.live.end()) {
        s.record.push_back(std::string("?.") + operation + " on a dead object");
        return nullptr;
    }
    return found->second;
}

using Dispatch = test_components::EntryDispatch<Component>;

// ---- Component ----

Component::Component(int id, std::u16string className, Quirk quirk)
    : contract_{{&Dispatch::kLifecycle}, {&Dispatch::kMembers}, {&Dispatch::kLocale}},
      className_(std::move(className)),
      quirk_(quirk),
      label_(narrow(className_) + "#" + std::to_string(id)) {
    foreignTarget_.type = NativeType::WideString;
    foreignTarget_.value.wideStringValue = {const_cast<NativeChar*>(kForeignText), 7};
}

void Component::shutdown() {
    if (quirk_ != Quirk::Threads) return;
    // At its end it still talks to its host, on the calling thread and from one of its own.
    caller_.callEverything("shutdown main");
    const HostCaller caller = caller_;
    std::thread worker([caller] { caller.callEverything("shutdown thread"); });
    worker.join();
}

NativeBool Component::extensionName(NativeChar** name) {
    if (!name) return 0;
    switch (quirk_) {
        case Quirk::NullExtension:
            *name = nullptr;
            return 1;
        case Quirk::ForeignExtension:
            // Not from the host's heap, which frees the text it is given.
            *name = const_cast<NativeChar*>(kForeignText);
            return 1;
        default: {
            auto* text = static_cast<NativeChar*>(allocate((className_.size() + 1) * 2));
            if (!text) return 0;
            std::memcpy(text, className_.c_str(), (className_.size() + 1) * 2);
            *name = text;
            return 1;
        }
    }
}

int32_t Component::propertyCount() const {
    switch (quirk_) {
        case Quirk::NegativeCounts:
            return -5;
        case Quirk::HugeCounts:
            return std::numeric_limits<int32_t>::max();
        default:
            return 1 + badProperties();
    }
}

int32_t Component::lookupProperty(const NativeChar* name) const {
    if (!name) return -1;
    const std::u16string_view wanted(name);
    if (wanted == u"Value") return 0;
    for (int32_t i = 0; i < badProperties(); ++i) {
        if (wanted == kBadNames[i]) return i + 1;
    }
    return -1;
}

const NativeChar* Component::propertyNameAt(int32_t index, int32_t) const {
    if (quirk_ == Quirk::NamelessMembers) return nullptr;
    if (index == 0) return u"Value";
    if (index > 0 && index <= badProperties()) return kBadNames[index - 1].data();
    return nullptr;
}

NativeBool Component::readProperty(int32_t index, NativeValue* value) {
    if (!value) return 0;
    if (index == 0) {
        value->type = NativeType::Int32;
        value->value.int32Value = value_;
        return 1;
    }
    if (index < 1 || index > badProperties()) return 0;
    return storeBad(static_cast<Bad>(index - 1), *value) ? 1 : 0;
}

NativeBool Component::writeProperty(int32_t index, const NativeValue* value) {
    if (index != 0 || !value || value->type != NativeType::Int32) return 0;
    value_ = value->value.int32Value;
    return 1;
}

int32_t Component::methodCount() const {
    switch (quirk_) {
        case Quirk::NegativeCounts:
            return -7;
        case Quirk::HugeCounts:
            return std::numeric_limits<int32_t>::max();
        default:
            return kMethodCount;
    }
}

int32_t Component::lookupMethod(const NativeChar* name) const {
    if (!name) return -1;
    for (int32_t i = 0; i < kMethodCount; ++i) {
        if (std::u16string_view(name) == kMethodNames[i]) return i;
    }
    return -1;
}

const NativeChar* Component::methodNameAt(int32_t index, int32_t) const {
    if (quirk_ == Quirk::NamelessMembers || index < 0 || index >= kMethodCount) return nullptr;
    return kMethodNames[index].data();
}

int32_t Component::parameterCount(int32_t method) const {
    if (quirk_ == Quirk::NegativeCounts) return -1;
    if (quirk_ == Quirk::HugeCounts) {
        return method == kWide ? 1000 : std::numeric_limits<int32_t>::max();
    }
    switch (method) {
        case kEcho:
        case kRecord:
        case kOutput:
            return 1;
        case kDefaults:
            return 3;
        case kWide:
            return 2;
        default:
            return 0;
    }
}

NativeBool Component::parameterDefault(int32_t method, int32_t parameter, NativeValue* value) {
    if (!value || method != kDefaults) return 0;
    static constexpr Bad kDefaultsOf[] = {Bad::LongWide, Bad::ForeignBytes, Bad::UnknownCode};
    if (parameter < 0 || parameter > 2) return 0;
    return storeBad(kDefaultsOf[parameter], *value) ? 1 : 0;
}

int32_t Component::badIndexOf(const NativeValue& name) {
    if (name.type != NativeType::WideString || !name.value.wideStringValue.data) return -1;
    const std::u16string_view wanted(name.value.wideStringValue.data,
                                     name.value.wideStringValue.length);
    for (int32_t i = 0; i < kBadCount; ++i) {
        if (wanted == kBadNames[i]) return i;
    }
    return -1;
}

NativeBool Component::call(const char*, int32_t method, NativeValue* result,
                           NativeValue* parameters, int32_t count) {
    switch (method) {
        case kEcho:
            if (!result || count < 1 || !parameters) return 0;
            if (parameters[0].type == NativeType::WideString) {
                const NativeWideString& text = parameters[0].value.wideStringValue;
                return storeText(std::u16string_view(text.data, text.length), *result) ? 1 : 0;
            }
            if (parameters[0].type == NativeType::String ||
                parameters[0].type == NativeType::Blob ||
                parameters[0].type == NativeType::ValueRef) {
                return 0;
            }
            *result = parameters[0];
            return 1;
        case kNotify:
            if (!caller_.host) return 0;
            caller_.host->table->AddError(caller_.host, 2, u"hostile", u"notify", 0);
            caller_.host->table->ExternalEvent(caller_.host, u"hostile", u"notify", u"");
            return 1;
        case kRecord: {
            const int32_t bad = count >= 1 && parameters ? badIndexOf(parameters[0]) : -1;
            if (!result || bad < 0) return 0;
            return storeBad(static_cast<Bad>(bad), *result) ? 1 : 0;
        }
        case kOutput: {
            const int32_t bad = count >= 1 && parameters ? badIndexOf(parameters[0]) : -1;
            if (bad < 0) return 0;
            caller_.release(parameters[0]);
            return storeBad(static_cast<Bad>(bad), parameters[0]) ? 1 : 0;
        }
        case kDefaults:
        case kWide:
            return 1;
        case kFromThread: {
            // The page call is still running on the main thread while this one calls.
            const HostCaller caller = caller_;
            std::thread worker([caller] { caller.callEverything("during call thread"); });
            worker.join();
            return 1;
        }
        case kStartLate: {
            if (!caller_.host) return 0;
            // Keeps calling its host from a thread of its own, whatever the host does meanwhile,
            // until the test stops it: a component that does not stop its threads at its end.
            const HostCaller caller = caller_;
            const std::string label = label_;
            LibraryState& s = state();
            std::thread late([caller, label] {
                int events = 0;
                int refusedEvents = 0;
                while (!state().stopLate.load()) {
                    const IAddInDefBaseTable& t = *caller.host->table;
                    ++events;
                    refusedEvents += t.ExternalEvent(caller.host, u"late", u"event", u"") ? 0 : 1;
                    t.SetStatusLine(caller.host, u"late");
                    t.ResetStatusLine(caller.host);
                    t.AddError(caller.host, 3, u"late", u"error", 0);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                record(label + " late thread: " + std::to_string(events) + " events, " +
                       std::to_string(refusedEvents) + " refused");
            });
            std::lock_guard lock(s.mutex);
            s.lateThreads.push_back(std::move(late));
            return 1;
        }
        default:
            return 0;
    }
}

bool Component::storeText(std::u16string_view text, NativeValue& target) const {
    auto* block = static_cast<NativeChar*>(allocate((text.size() + 1) * 2));
    if (!block) return false;
    std::memcpy(block, text.data(), text.size() * 2);
    block[text.size()] = 0;
    target = NativeValue{};
    target.type = NativeType::WideString;
    target.value.wideStringValue = {block, static_cast<uint32_t>(text.size())};
    return true;
}

bool Component::storeBad(Bad which, NativeValue& target) {
    target = NativeValue{};
    NativeValuePayload& v = target.value;
    switch (which) {
        case Bad::UnknownCode:
            target.type = static_cast<NativeType>(99);
            v.blob = kUnknownPayload;
            return true;
        case Bad::Code9:
            target.type = static_cast<NativeType>(9);
            v.blob = kUnknownPayload;
            return true;
        case Bad::Code65535:
            target.type = static_cast<NativeType>(65535);
            v.blob = kUnknownPayload;
            return true;
        case Bad::LongWide:
        case Bad::HugeWide: {
            if (!storeText(u"abc", target)) return false;
            v.wideStringValue.length = which == Bad::LongWide ? 1000000u : 0xFFFFFFFFu;
            return true;
        }
        case Bad::LongBytes:
        case Bad::HugeBytes: {
            auto* block = static_cast<char*>(allocate(3));
            if (!block) return false;
            std::memcpy(block, "abc", 3);
            target.type = NativeType::String;
            v.stringValue = {block, which == Bad::LongBytes ? 1000000u : 0xFFFFFFFFu};
            return true;
        }
        case Bad::NullWide:
            target.type = NativeType::WideString;
            v.wideStringValue = {nullptr, 5};
            return true;
        case Bad::NullBytes:
            target.type = NativeType::String;
            v.stringValue = {nullptr, 5};
            return true;
        case Bad::ForeignWide:
            target.type = NativeType::WideString;
            v.wideStringValue = {const_cast<NativeChar*>(kForeignText), 7};
            return true;
        case Bad::ForeignBytes:
            target.type = NativeType::String;
            v.stringValue = {kForeignBytes, 7};
            return true;
        case Bad::ForeignBlob:
            target.type = NativeType::Blob;
            v.blob = kForeignBlob;
            return true;
        case Bad::NullRef:
            target.type = NativeType::ValueRef;
            v.valueRef = nullptr;
            return true;
        case Bad::SelfRef:
            target.type = NativeType::ValueRef;
            v.valueRef = &target;
            return true;
        case Bad::ForeignRef:
            target.type = NativeType::ValueRef;
            v.valueRef = &foreignTarget_;
            return true;
        case Bad::BadTime:
            target.type = NativeType::Time;
            v.timeValue = {-1, 99, 1000, -5, 99, std::numeric_limits<int32_t>::min(), 1000, -1, 7};
            return true;
        case Bad::BadDate:
            target.type = NativeType::Date;
            v.dateValue = std::numeric_limits<double>::quiet_NaN();
            return true;
        case Bad::HugeDate:
            target.type = NativeType::Date;
            v.dateValue = 1e300;
            return true;
        case Bad::DirtyBool:
            target.type = NativeType::Boolean;
            v.boolValue = 0xFF;
            std::memset(target.reserved, 0xAB, sizeof target.reserved);
            target.reservedTail = 0xCDEF;
            return true;
        case Bad::Count:
            break;
    }
    return false;
}

Quirk quirkOf(std::u16string_view className, bool& known) {
    for (const QuirkName& entry : kQuirks) {
        if (entry.name == className) {
            known = true;
            return entry.quirk;
        }
    }
    known = false;
    return Quirk::Plain;
}

std::u16string allClassNames() {
    std::u16string names;
    for (const QuirkName& entry : kQuirks) {
        if (!names.empty()) names += u'|';
        names += entry.name;
    }
    return names;
}

std::u16string widen(std::string_view bytes) {
    return std::u16string(bytes.begin(), bytes.end());
}

void stopLateThreads() {
    LibraryState& s = state();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        threads.swap(s.lateThreads);
    }
    s.stopLate = true;
    for (std::thread& thread : threads) thread.join();
    s.stopLate = false;
}

}  // namespace
}  // namespace tolvex::hostile_component

using namespace tolvex::hostile_component;

// ---- Contract exports ----

HOSTILE_EXPORT const NativeChar* TOLVEX_CDECL GetClassNames(void) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.classNames.empty() && !s.classNamesNull) s.classNames = allClassNames();
    return s.classNamesNull ? nullptr : s.classNames.c_str();
}

HOSTILE_EXPORT int32_t TOLVEX_CDECL GetClassObject(const NativeChar* className,
                                                   ComponentObject** component) {
    if (!className || !component) return 0;
    bool known = false;
    const Quirk quirk = quirkOf(className, known);
    if (!known) return 0;
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    auto made = std::make_unique<Component>(s.nextId++, className, quirk);
    Component* c = made.get();
    s.all.push_back(std::move(made));
    switch (quirk) {
        case Quirk::NullObject:
            *component = nullptr;
            s.record.push_back(c->label() + " answered success without an object");
            return 1;
        case Quirk::FailKeepsPointer:
            // Its tables are real, but it never becomes live: any call is one on a dead object.
            *component = c->object();
            s.record.push_back(c->label() + " answered failure and left a pointer");
            return 0;
        default:
            s.live.emplace(c->object(), c);
            *component = c->object();
            return 1;
    }
}

HOSTILE_EXPORT int32_t TOLVEX_CDECL SetPlatformCapabilities(int32_t) {
    return 0;
}

HOSTILE_EXPORT int32_t TOLVEX_CDECL DestroyObject(ComponentObject** component) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    if (!component) return 0;
    const auto found = s.live.find(*component);
    if (found == s.live.end()) {
        s.record.emplace_back(*component ? "DestroyObject of a dead object"
                                         : "DestroyObject(null)");
        return 0;
    }
    s.record.push_back("DestroyObject(" + found->second->label() + ")");
    s.live.erase(found);
    // The pointer is left as it was: clearing it is the host's affair.
    return 1;
}

// ---- Test control exports ----

// Starts afresh: late threads stopped, objects dropped (calls on them count as calls on dead
// objects), the record cleared, numbering from 1. The class list is the given "|"-separated
// text, every class when it is empty, and GetClassNames answers null for a null text.
HOSTILE_EXPORT void HostileConfigure(const char* classNames) {
    stopLateThreads();
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    s.classNamesNull = classNames == nullptr;
    s.classNames = classNames && *classNames ? widen(classNames) : allClassNames();
    s.live.clear();
    s.record.clear();
    s.nextId = 1;
}

// The record, one call a line; valid until the next call.
HOSTILE_EXPORT const char* HostileLog(void) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    s.recordText.clear();
    for (const std::string& line : s.record) s.recordText += line + "\n";
    return s.recordText.c_str();
}

HOSTILE_EXPORT void HostileClearLog(void) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    s.record.clear();
}

// Stops the threads that StartLate left running and waits for them; each records its count.
HOSTILE_EXPORT void HostileStopThreads(void) {
    stopLateThreads();
}

HOSTILE_EXPORT int32_t HostileLiveObjects(void) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int32_t>(s.live.size());
}
