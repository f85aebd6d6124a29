// The configurable test component library. It is what a test tells it to be (see
// TestComponentConfigure and README.md in testing/components) and records every contract call
// it receives, in order, with its arguments, for the test to read back (TestComponentLog).
//
// Only the contract header is shared with the plug-in: the library reaches its host through the
// tables it is given, as a vendor's library would. Which of the four contract exports exist is
// fixed when the library is built (one folder per variant); everything else is set at run time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "configurable/description.h"
#include "configurable/literal.h"
#include "configurable/text.h"
#include "entry_dispatch.h"
#include "native/component_contract.h"

#if defined(_WIN32)
// C linkage keeps the exported names unmangled, so a loader can look them up by their plain
// spelling.
#define TEST_COMPONENT_EXPORT extern "C" __declspec(dllexport)
#else
#define TEST_COMPONENT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifndef TEST_COMPONENT_VARIANT
// A build that names no variant reports itself as "full". The name alone switches nothing off: the
// TEST_COMPONENT_WITHOUT_ macros further down decide which exports exist.
#define TEST_COMPONENT_VARIANT "full"
#endif

namespace tolvex::test_component {
namespace {

class Component;

// Everything the library holds; one per loaded library. The mutex guards the record and the
// registry; it is never held while the host is called, because the host may call back.
struct LibraryState {
    std::mutex mutex;
    Description description;
    std::u16string classNamesText;
    // Kept apart from the text because an empty list and a null answer are different replies, and
    // a string cannot express null.
    bool classNamesNull = false;
    std::vector<std::string> record;
    // Owns the joined lines that TestComponentLog hands out, so that its pointer outlives the
    // function and the lock.
    std::string recordText;
    std::string configureError;
    // Keyed by the address of the contract object inside each component, which is the pointer the
    // host passes back. The unique_ptr keeps that address fixed while the map changes.
    std::map<const ComponentObject*, std::unique_ptr<Component>> live;
    // Ended objects keep their memory until the module goes, so that a call still reaching one
    // finds its tables and is recorded, rather than reading freed memory.
    std::vector<std::unique_ptr<Component>> ended;
    int nextObjectId = 1;
    // Empty until a component is created under the current description; platformCapabilities then
    // falls back to the description's own value. Destroying the component does not empty it.
    std::optional<int32_t> capabilitiesOfLastCreated;
};

// A process that cannot call TestComponentConfigure (a browser that loads the module for a
// page) names a file holding the description in TOLVEX_TEST_COMPONENT_DESCRIPTION; it is read
// when the library's state is first used. Answers whether it was.
bool describeFromEnvironment(LibraryState& s) {
    const char* path = std::getenv("TOLVEX_TEST_COMPONENT_DESCRIPTION");
    if (!path) return false;
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (file) text << file.rdbuf();
    std::string error = "cannot be read";
    std::optional<Description> parsed;
    if (file) parsed = parseDescription(text.str(), error);
    if (!parsed) {
        s.configureError = std::string(path) + ": " + error;
        std::fprintf(stderr, "test component: %s\n", s.configureError.c_str());
        return false;
    }
    s.description = std::move(*parsed);
    // The list is worked out once, here, so that classNames() can return a pointer to stored text
    // instead of to a temporary.
    const auto names = s.description.classNames();
    s.classNamesNull = !names;
    s.classNamesText = names.value_or(u"");
    return true;
}

LibraryState& state() {
    // The order of the two statics matters: the instance must exist before the environment is read
    // into it. Initialization of function statics is thread-safe, so a second thread arriving
    // early waits until the description is in place.
    static LibraryState instance;
    static const bool described = describeFromEnvironment(instance);
    static_cast<void>(described);
    return instance;
}

// Takes the mutex itself, and std::mutex is not recursive: a function that already holds the lock
// must push to s.record directly, as find() and the contract operations below do. Calling this
// from there would deadlock.
void record(std::string line) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    s.record.push_back(std::move(line));
}

// Null is written as the bare word null, so the record can tell a missing text from an empty one.
std::string textArgument(const NativeChar* text) {
    return text ? quote(std::u16string_view(text)) : std::string("null");
}

std::string textArgument(const std::optional<std::u16string>& text) {
    return text ? quote(std::u16string_view(*text)) : std::string("null");
}

// The pointer leads into the optional's own string, so it is good only while the planned call that
// holds the text is neither changed nor destroyed. An absent text reaches the host as a null
// pointer.
const NativeChar* textPointer(const std::optional<std::u16string>& text) {
    return text ? text->c_str() : nullptr;
}

std::string boolText(NativeBool value) {
    return value ? "true" : "false";
}

// A null array gives "null", while an array with a count of zero or less gives "[]". Two records
// come out as "[first, second]".
std::string recordsText(const NativeValue* records, int32_t count) {
    if (!records) return "null";
    std::string text = "[";
    for (int32_t i = 0; i < count; ++i) {
        if (i) text += ", ";
        text += renderRecord(records[i]);
    }
    return text + "]";
}

std::string recordText(const NativeValue* value) {
    return value ? renderRecord(*value) : "null";
}

class Component {
  public:
    Component(int id, const ClassPlan& plan);
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // The address serves both as the host's handle and as the key in the registry, so the
    // component must not move after it is registered; the deleted copy operations help to keep it
    // in place.
    ComponentObject* object() { return &contract_; }
    const std::string& label() const { return label_; }

    // Lifecycle
    NativeBool initialize(IAddInDefBase* host);
    NativeBool attachMemoryManager(IMemoryManager* memory);
    int32_t version();
    void shutdown();
    // Members
    NativeBool extensionName(NativeChar** name);
    int32_t propertyCount();
    int32_t lookupProperty(const NativeChar* name);
    const NativeChar* propertyNameAt(int32_t index, int32_t selector);
    NativeBool readProperty(int32_t index, NativeValue* value);
    NativeBool writeProperty(int32_t index, NativeValue* value);
    NativeBool propertyReadable(int32_t index);
    NativeBool propertyWritable(int32_t index);
    int32_t methodCount();
    int32_t lookupMethod(const NativeChar* name);
    const NativeChar* methodNameAt(int32_t index, int32_t selector);
    int32_t parameterCount(int32_t method);
    NativeBool parameterDefault(int32_t method, int32_t parameter, NativeValue* value);
    NativeBool hasReturnValue(int32_t method);
    NativeBool call(const char* operation, int32_t method, NativeValue* result,
                    NativeValue* parameters, int32_t count);
    // Locale
    void setLocale(const NativeChar* locale);

    // What the shared dispatch asks of every test component (entry_dispatch.h).
    static Component* find(const ComponentObject* object, const void* self, const char* operation);
    static constexpr const NativeChar* kNoName = u"";
    void placeholder(const char* table) { record(label_ + ".placeholder(" + table + ")"); }

  private:
    // Puts the label in front, so that lines of several components can be told apart in the one
    // shared record.
    void note(const std::string& line) { record(label_ + "." + line); }
    // Built afresh on each use, so it works with the memory manager attached at that moment and
    // not with one held earlier.
    HostHeap heap() const { return HostHeap(memory_); }
    // Not const, unlike method(), because writeProperty changes the stored value through the
    // pointer.
    PropertyPlan* property(int32_t index);
    const MethodPlan* method(int32_t index) const;
    void perform(const HostCall& call, bool onOwnThread);
    void performAll(const std::vector<HostCall>& calls);
    void keepAnswer(NativeValue& answer);
    void applyOutputs(const MethodPlan& plan, NativeValue* parameters, int32_t count);
    void fillResult(const MethodPlan& plan, NativeValue& result, const NativeValue* parameters,
                    int32_t count);

    // What the host holds; each entry's first argument points into it, and the registry of
    // live components leads back from it to this object.
    ComponentObject contract_;
    // A copy of the class plan. A property written on one component therefore does not show in
    // another of the same class, and a new description does not disturb components that already
    // exist.
    ClassPlan plan_;
    std::string label_;
    // Null until Initialize has been called; perform() checks for that and records "no host"
    // instead of calling.
    IAddInDefBase* host_ = nullptr;
    IMemoryManager* memory_ = nullptr;
    RecordKeeper keeper_;
    // The last record a host Read or query box filled in, payload included. The component owns
    // that payload until fillResult passes it on or it is released.
    NativeValue lastAnswer_{};
    // Set once in the constructor. When it is false, answers are released straight away, since no
    // method of the plan would return them.
    bool wantsAnswer_ = false;
};

// ---- From an entry's first argument to its component ----

Component* Component::find(const ComponentObject* object, const void* self, const char* operation) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    const auto found = s.live.find(object);
    if (found == s.live.end()) {
        s.record.push_back(std::string("?.") + operation + ": not a live component at " +
                           pointerText(self));
        return nullptr;
    }
    return found->second.get();
}

using Dispatch = test_components::EntryDispatch<Component>;

// ---- Component ----

Component::Component(int id, const ClassPlan& plan)
    : contract_{{&Dispatch::kLifecycle}, {&Dispatch::kMembers}, {&Dispatch::kLocale}},
      plan_(plan),
      label_(plan.name + "#" + std::to_string(id)) {
    // A single method declared with "returns answer" is enough to make the component hold on to
    // host answers, whichever operation obtains them.
    for (const MethodPlan& m : plan_.methods) {
        if (m.resultSource == ResultSource::LastAnswer) wantsAnswer_ = true;
    }
}

// Gives null outside the range, which the callers turn into their own failure value. With two
// properties, 0 and 1 are found, while -1 and 2 give null.
PropertyPlan* Component::property(int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= plan_.properties.size()) return nullptr;
    return &plan_.properties[static_cast<std::size_t>(index)];
}

const MethodPlan* Component::method(int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= plan_.methods.size()) return nullptr;
    return &plan_.methods[static_cast<std::size_t>(index)];
}

// The host pointer is stored before the planned calls run, because perform() reads it from host_.
// The calls are made even when the plan says that Initialize fails; only the answer differs.
NativeBool Component::initialize(IAddInDefBase* host) {
    note("Initialize(" + pointerText(host) + ")");
    host_ = host;
    performAll(plan_.onInitialize);
    return plan_.initializeFails ? 0 : 1;
}

// The manager is kept even when the plan makes this answer 0, so a host that carries on regardless
// still has its own heap used.
NativeBool Component::attachMemoryManager(IMemoryManager* memory) {
    note("AttachMemoryManager(" + pointerText(memory) + ")");
    memory_ = memory;
    return plan_.attachFails ? 0 : 1;
}

int32_t Component::version() {
    note("GetComponentVersion()");
    return plan_.version;
}

void Component::shutdown() {
    note("Shutdown()");
    // The planned calls come before the release, because a Read or query box among them can leave
    // a new answer behind that must go back as well.
    performAll(plan_.onShutdown);
    // An answer kept for a result that never came goes back to the host's heap.
    releasePayload(lastAnswer_, heap());
}

void Component::setLocale(const NativeChar* locale) {
    note("SetLocaleName(" + textArgument(locale) + ")");
}

NativeBool Component::extensionName(NativeChar** name) {
    // Records whether the host's slot already held a pointer on entry, which a test could not
    // otherwise see. The old pointer is only reported, neither followed nor freed.
    note(std::string("GetExtensionName(") + (name && *name ? "slot not null" : "") + ")");
    // "extension none" in the description clears the name, and the operation then fails without
    // touching the slot.
    if (!plan_.extension || !name) return 0;
    const std::u16string& text = *plan_.extension;
    // The extra unit is for the terminator: a name of five units takes six, which is 12 bytes. The
    // block comes from the host's memory manager and no pointer to it is kept here, so it is the
    // host's from then on.
    auto* block = static_cast<NativeChar*>(heap().allocate((text.size() + 1) * sizeof(NativeChar)));
    if (!block) {
        note("GetExtensionName: no block from the host's memory manager");
        return 0;
    }
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(NativeChar));
    *name = block;
    return 1;
}

int32_t Component::propertyCount() {
    note("GetPropertyCount()");
    return static_cast<int32_t>(plan_.properties.size());
}

// Compares the whole name exactly, case included. If two properties share a name, the lower index
// is returned; an unknown or null name gives -1.
int32_t Component::lookupProperty(const NativeChar* name) {
    note("LookupProperty(" + textArgument(name) + ")");
    if (!name) return -1;
    for (std::size_t i = 0; i < plan_.properties.size(); ++i) {
        if (plan_.properties[i].name == name) return static_cast<int32_t>(i);
    }
    return -1;
}

const NativeChar* Component::propertyNameAt(int32_t index, int32_t selector) {
    note("PropertyNameAt(" + std::to_string(index) + ", " + std::to_string(selector) + ")");
    const PropertyPlan* p = property(index);
    // The selector is recorded but does not change the name. The pointer leads into this
    // component's plan, which stays in memory after DestroyObject. An index out of range gives an
    // empty text, not null.
    return p ? p->name.c_str() : u"";
}

NativeBool Component::readProperty(int32_t index, NativeValue* value) {
    note("ReadProperty(" + std::to_string(index) + ", " + recordText(value) + ")");
    // The planned calls run before the property is looked up, and also for an index that does not
    // exist. If the host calls back and writes the property meanwhile, this read returns the new
    // value.
    performAll(plan_.onReadProperty);
    const PropertyPlan* p = property(index);
    // The access flags are not consulted: propertyReadable only reports them. A read of an
    // existing property fails through fail-read, a null slot or a failed allocation.
    if (!p || !value || p->failRead) return 0;
    if (!storeLiteral(p->value, *value, heap(), keeper_)) {
        note("ReadProperty: no block from the host's memory manager");
        return 0;
    }
    return 1;
}

NativeBool Component::writeProperty(int32_t index, NativeValue* value) {
    note("WriteProperty(" + std::to_string(index) + ", " + recordText(value) + ")");
    // Runs before the new value is stored, so a read the host makes from within these calls still
    // sees the old one.
    performAll(plan_.onWriteProperty);
    PropertyPlan* p = property(index);
    // A refused write leaves the earlier value in place, and later reads keep returning it.
    if (!p || !value || p->failWrite) return 0;
    // The record is the host's and goes away when the call returns: keep a copy.
    p->value = literalOf(*value);
    return 1;
}

NativeBool Component::propertyReadable(int32_t index) {
    note("IsPropertyReadable(" + std::to_string(index) + ")");
    const PropertyPlan* p = property(index);
    return p && p->readable ? 1 : 0;
}

NativeBool Component::propertyWritable(int32_t index) {
    note("IsPropertyWritable(" + std::to_string(index) + ")");
    const PropertyPlan* p = property(index);
    return p && p->writable ? 1 : 0;
}

int32_t Component::methodCount() {
    note("GetMethodCount()");
    return static_cast<int32_t>(plan_.methods.size());
}

int32_t Component::lookupMethod(const NativeChar* name) {
    note("LookupMethod(" + textArgument(name) + ")");
    if (!name) return -1;
    for (std::size_t i = 0; i < plan_.methods.size(); ++i) {
        // The first exact match wins, so a second method of the same name can be reached only by
        // its index.
        if (plan_.methods[i].name == name) return static_cast<int32_t>(i);
    }
    return -1;
}

const NativeChar* Component::methodNameAt(int32_t index, int32_t selector) {
    note("MethodNameAt(" + std::to_string(index) + ", " + std::to_string(selector) + ")");
    const MethodPlan* m = method(index);
    return m ? m->name.c_str() : u"";
}

int32_t Component::parameterCount(int32_t index) {
    note("GetParameterCount(" + std::to_string(index) + ")");
    const MethodPlan* m = method(index);
    // Reports the number written in the description, which is independent of how many parameters
    // call() later receives.
    return m ? m->parameterCount : 0;
}

NativeBool Component::parameterDefault(int32_t index, int32_t parameter, NativeValue* value) {
    note("GetParameterDefault(" + std::to_string(index) + ", " + std::to_string(parameter) + ", " +
         recordText(value) + ")");
    const MethodPlan* m = method(index);
    if (!m || !value) return 0;
    // Defaults are stored by parameter number, counted from 0. A parameter without one answers 0
    // and leaves the host's record as it was.
    const auto found = m->defaults.find(parameter);
    if (found == m->defaults.end()) return 0;
    if (!storeLiteral(found->second, *value, heap(), keeper_)) {
        note("GetParameterDefault: no block from the host's memory manager");
        return 0;
    }
    return 1;
}

NativeBool Component::hasReturnValue(int32_t index) {
    note("HasReturnValue(" + std::to_string(index) + ")");
    const MethodPlan* m = method(index);
    return m && m->hasReturnValue ? 1 : 0;
}

// Runs a method as planned, in a fixed order: record, host calls, outputs, result. Planned host
// calls come first so that "returns answer" can return what a Read in this same call fetched.
// Outputs precede the result, so with "out 0 double" and "returns echo 0" the result is the
// parameter after doubling.
NativeBool Component::call(const char* operation, int32_t index, NativeValue* result,
                           NativeValue* parameters, int32_t count) {
    std::string line = std::string(operation) + "(" + std::to_string(index) + ", ";
    if (result) line += renderRecord(*result) + ", ";
    // The arguments are written down before anything can change them, so the line shows what the
    // host passed in and not what it gets back.
    note(line + recordsText(parameters, count) + ", " + std::to_string(count) + ")");
    const MethodPlan* m = method(index);
    if (!m) return 0;
    performAll(m->hostCalls);
    applyOutputs(*m, parameters, count);
    // A null result slot means that no value is made; a kept answer then stays for a later call.
    if (result && m->hasReturnValue) fillResult(*m, *result, parameters, count);
    // A failing method has still made its host calls, changed its outputs and filled its result,
    // so a test can see how the host treats them after a failure.
    return m->fails ? 0 : 1;
}

// Makes the calls strictly in order. The mutex must not be held here, since the host may call back
// into the library and every recorded line takes it.
void Component::performAll(const std::vector<HostCall>& calls) {
    for (const HostCall& hostCall : calls) {
        if (hostCall.onOwnThread) {
            // One thread makes all the repetitions of a call. Capturing by reference is sound
            // because the join below comes before either object can go away.
            std::thread worker([this, &hostCall] {
                for (int i = 0; i < hostCall.times; ++i) perform(hostCall, true);
            });
            // Waiting here keeps the order of the record and keeps the contract operation open
            // while the host is called from another thread.
            worker.join();
        } else {
            for (int i = 0; i < hostCall.times; ++i) perform(hostCall, false);
        }
    }
}

void Component::applyOutputs(const MethodPlan& plan, NativeValue* parameters, int32_t count) {
    for (const OutputChange& change : plan.outputs) {
        // Checked against the count the host actually passed. With two parameters, index 2 is
        // noted as missing and the next change is still tried.
        if (!parameters || change.index < 0 || change.index >= count) {
            note("output " + std::to_string(change.index) + ": no such parameter");
            continue;
        }
        NativeValue& target = parameters[change.index];
        bool done = false;
        if (change.doubles) {
            // Changes the record in place, so the payload must not be released first, unlike in
            // the other branch.
            done = doubleRecord(target, heap());
        } else {
            // The old payload came from the host's heap: it goes back there before the record
            // takes the new value.
            releasePayload(target, heap());
            done = storeLiteral(change.replacement, target, heap(), keeper_);
        }
        if (!done) note("output " + std::to_string(change.index) + ": not changed");
    }
}

void Component::fillResult(const MethodPlan& plan, NativeValue& result,
                           const NativeValue* parameters, int32_t count) {
    bool done = true;
    switch (plan.resultSource) {
        case ResultSource::Value:
            done = storeLiteral(plan.result, result, heap(), keeper_);
            break;
        case ResultSource::EchoParameter:
            if (!parameters || plan.echoIndex < 0 || plan.echoIndex >= count) {
                done = false;
            } else {
                // Goes through a literal so that the result gets a payload of its own. Copying the
                // record directly would leave the parameter and the result sharing one block,
                // which could then be freed twice.
                done = storeLiteral(literalOf(parameters[plan.echoIndex]), result, heap(), keeper_);
            }
            break;
        case ResultSource::LastAnswer:
            // The answer's payload passes to the host with the result.
            result = lastAnswer_;
            // Forgets the payload just handed over; otherwise the next answer or Shutdown would
            // release a block that is no longer the component's. A second call with no new answer
            // in between returns an empty record.
            lastAnswer_ = NativeValue{};
            break;
    }
    if (!done) note("result: not made");
}

// Takes charge of the payload in either case, so callers must not use the answer afterwards. When
// answers are wanted, only the newest survives: the one before it is released first.
void Component::keepAnswer(NativeValue& answer) {
    if (wantsAnswer_) {
        releasePayload(lastAnswer_, heap());
        lastAnswer_ = answer;
    } else {
        // A host answer's payload is the component's, to be given back with Free.
        releasePayload(answer, heap());
    }
}

// Carries out one planned host call and records it with its answer. The line is written after the
// host returns, so anything the host calls on the component in the meantime stands earlier in the
// record.
void Component::perform(const HostCall& call, bool onOwnThread) {
    const std::string where = onOwnThread ? " [own thread]" : "";
    const std::string prefix = label_ + " host.";
    IAddInDefBase* host = host_;
    if (!host) {
        record(prefix + call.name + ": no host" + where);
        return;
    }
    const IAddInDefBaseTable& t = *host->table;
    const auto& texts = call.texts;
    const auto& integers = call.integers;
    // Joins n planned texts from position first onward, in the form the record uses; a text
    // planned as null shows as null.
    auto args = [&texts](std::size_t first, std::size_t n) {
        std::string joined;
        for (std::size_t i = first; i < first + n; ++i) {
            if (i > first) joined += ", ";
            joined += textArgument(texts[i]);
        }
        return joined;
    };
    // Shared by the plain query and by the services that need another interface first, so those
    // leave a QueryHostInterface line of their own before the service's line. The host must
    // provide the extended table, because the pointer is reinterpreted without a check.
    auto queryInterface = [&](int32_t id) {
        auto* extended = reinterpret_cast<IAddInDefBaseEx*>(host);
        IInterface* part = extended->table->QueryHostInterface(extended, id);
        record(prefix + "QueryHostInterface(" + std::to_string(id) + ") -> " + pointerText(part) +
               where);
        return part;
    };
    // Texts and integers are read by position without a range check. That relies on the parser,
    // which accepts a call only with the arguments its service's shape in description.cpp
    // requires.
    switch (call.service) {
        case HostService::AddError: {
            // The first integer is cut to 16 bits, and the record shows it after the cut: 70000 is
            // passed and recorded as 4464, and -1 as 65535.
            const NativeBool ok =
                t.AddError(host, static_cast<uint16_t>(integers[0]), textPointer(texts[0]),
                           textPointer(texts[1]), integers[1]);
            record(prefix + "AddError(" + std::to_string(static_cast<uint16_t>(integers[0])) +
                   ", " + args(0, 2) + ", " + std::to_string(integers[1]) + ") -> " + boolText(ok) +
                   where);
            break;
        }
        case HostService::Read: {
            NativeValue answer{};
            // Starts at -1 so that the record shows whether the host wrote an error code, zero
            // included.
            int32_t errorCode = -1;
            NativeChar untouched = 0;
            // Points at a local so that a host changing the slot in any way, even to null, is
            // noticed by comparing addresses. The text itself is neither read nor freed.
            NativeChar* description = &untouched;
            const NativeBool ok =
                t.Read(host, textPointer(texts[0]), &answer, &errorCode, &description);
            // The answer must be rendered before keepAnswer, which may release the payload it
            // refers to.
            record(prefix + "Read(" + args(0, 1) + ") -> " + boolText(ok) + ", " +
                   renderRecord(answer) + ", error " + std::to_string(errorCode) +
                   (description != &untouched ? ", description touched" : "") + where);
            keepAnswer(answer);
            break;
        }
        case HostService::Write: {
            NativeValue value{};
            // If no block can be had, the host is not called at all, and the record says so.
            if (!storeLiteral(call.value, value, heap(), keeper_)) {
                record(prefix + "Write: no block from the host's memory manager" + where);
                break;
            }
            const NativeBool ok = t.Write(host, textPointer(texts[0]), &value);
            record(prefix + "Write(" + args(0, 1) + ", " + renderLiteral(call.value) + ") -> " +
                   boolText(ok) + where);
            // The payload was allocated here for the call and is given back here, whether or not
            // the host accepted the write.
            releasePayload(value, heap());
            break;
        }
        case HostService::RegisterProfileAs: {
            const NativeBool ok = t.RegisterProfileAs(host, textPointer(texts[0]));
            record(prefix + "RegisterProfileAs(" + args(0, 1) + ") -> " + boolText(ok) + where);
            break;
        }
        case HostService::SetEventBufferDepth: {
            const NativeBool ok = t.SetEventBufferDepth(host, integers[0]);
            record(prefix + "SetEventBufferDepth(" + std::to_string(integers[0]) + ") -> " +
                   boolText(ok) + where);
            break;
        }
        case HostService::GetEventBufferDepth: {
            const int32_t depth = t.GetEventBufferDepth(host);
            record(prefix + "GetEventBufferDepth() -> " + std::to_string(depth) + where);
            break;
        }
        case HostService::ExternalEvent: {
            const NativeBool ok = t.ExternalEvent(host, textPointer(texts[0]),
                                                  textPointer(texts[1]), textPointer(texts[2]));
            record(prefix + "ExternalEvent(" + args(0, 3) + ") -> " + boolText(ok) + where);
            break;
        }
        case HostService::CleanEventBuffer:
            t.CleanEventBuffer(host);
            record(prefix + "CleanEventBuffer()" + where);
            break;
        case HostService::SetStatusLine: {
            const NativeBool ok = t.SetStatusLine(host, textPointer(texts[0]));
            record(prefix + "SetStatusLine(" + args(0, 1) + ") -> " + boolText(ok) + where);
            break;
        }
        case HostService::ResetStatusLine:
            t.ResetStatusLine(host);
            record(prefix + "ResetStatusLine()" + where);
            break;
        case HostService::QueryHostInterface:
            queryInterface(integers[0]);
            break;
        case HostService::ShowQueryBox:
        case HostService::ShowMessageBox: {
            // Both box services need the same interface. Without it the call ends here, and the
            // QueryHostInterface line is the only trace.
            IMsgBoxN* box = MsgBoxFromInterface(queryInterface(TOLVEX_HOST_INTERFACE_MSGBOX));
            if (!box) break;
            const std::string boxPrefix = label_ + " msgbox.";
            if (call.service == HostService::ShowMessageBox) {
                const NativeBool ok = box->table->ShowMessageBox(box, textPointer(texts[0]));
                record(boxPrefix + "ShowMessageBox(" + args(0, 1) + ") -> " + boolText(ok) + where);
                break;
            }
            NativeValue answer{};
            const NativeBool ok = box->table->ShowQueryBox(box, textPointer(texts[0]), &answer);
            record(boxPrefix + "ShowQueryBox(" + args(0, 1) + ") -> " + boolText(ok) + ", " +
                   renderRecord(answer) + where);
            keepAnswer(answer);
            break;
        }
        case HostService::GetHostInfo: {
            IPlatformInfoN* info =
                PlatformInfoFromInterface(queryInterface(TOLVEX_HOST_INTERFACE_PLATFORM_INFO));
            if (!info) break;
            // The block is read at once and its pointer is not kept. A null block is a recordable
            // answer, not an error.
            const HostInfo* block = info->table->GetHostInfo(info);
            std::string line = label_ + " platform.GetHostInfo() -> ";
            if (block) {
                line += "version " + textArgument(block->version) + ", userAgent " +
                        textArgument(block->userAgent) + ", kind " +
                        std::to_string(block->applicationKind);
            } else {
                line += "null";
            }
            record(line + where);
            break;
        }
    }
}

}  // namespace

// ---- The contract operations; the variant decides which become exports ----

const NativeChar* classNames() {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    s.record.emplace_back("GetClassNames()");
    return s.classNamesNull ? nullptr : s.classNamesText.c_str();
}

// Holds the lock throughout, which works because making a component neither records nor calls the
// host. On failure the host's slot is left untouched.
int32_t classObject(const NativeChar* className, ComponentObject** component) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    std::string line = "GetClassObject(" + textArgument(className) + ")";
    if (component && *component) line += " slot not null";
    const ClassPlan* plan = className ? s.description.findClass(className) : nullptr;
    // Tested before a number is taken, so refused requests leave no gaps in the object numbers.
    if (!component || !plan || plan->createFails) {
        s.record.push_back(line + " -> 0");
        return 0;
    }
    // Numbers run across all classes: a first Clock and then a Timer become "Clock#1" and
    // "Timer#2". A class matched by the wildcard is labelled with its plan's name, as in "*#3".
    auto created = std::make_unique<Component>(s.nextObjectId++, *plan);
    // The address is taken first, because the unique_ptr is empty once it has been moved into the
    // registry.
    ComponentObject* object = created->object();
    s.record.push_back(line + " -> " + created->label());
    s.live.emplace(object, std::move(created));
    s.capabilitiesOfLastCreated = plan->capabilities;
    *component = object;
    return 1;
}

// The host's argument is only recorded. The answer follows the component created last, or the
// description's general value if there has been none.
int32_t platformCapabilities(int32_t capabilities) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    const int32_t answer = s.capabilitiesOfLastCreated.value_or(s.description.capabilities);
    s.record.push_back("SetPlatformCapabilities(" + std::to_string(capabilities) + ") -> " +
                       std::to_string(answer));
    return answer;
}

// Returns 0 whatever happened; the record tells the three cases apart. It does not run Shutdown,
// which is a separate call for the host to make.
int32_t destroyObject(ComponentObject** component) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    if (!component) {
        s.record.emplace_back("DestroyObject(null)");
        return 0;
    }
    const auto found = s.live.find(*component);
    if (found == s.live.end()) {
        s.record.push_back("DestroyObject(unknown " + pointerText(*component) + ")");
        return 0;
    }
    s.record.push_back("DestroyObject(" + found->second->label() + ")");
    // Moved out before the erase, which would otherwise destroy the component. As its memory stays
    // taken, no later component can get the same address, and a second DestroyObject is recorded
    // as unknown.
    s.ended.push_back(std::move(found->second));
    s.live.erase(found);
    // The host's pointer is the host's to clear.
    return 0;
}

}  // namespace tolvex::test_component

using namespace tolvex::test_component;

// ---- Contract exports ----

#ifndef TEST_COMPONENT_WITHOUT_CLASS_NAMES
TEST_COMPONENT_EXPORT const NativeChar* TOLVEX_CDECL GetClassNames(void) {
    return classNames();
}
// Stops the build if the export no longer has the exact type that the contract header gives for
// it.
static_assert(std::is_same_v<decltype(&GetClassNames), GetClassNamesFn>);
#endif

#ifndef TEST_COMPONENT_WITHOUT_CLASS_OBJECT
TEST_COMPONENT_EXPORT int32_t TOLVEX_CDECL GetClassObject(const NativeChar* className,
                                                          ComponentObject** component) {
    return classObject(className, component);
}
static_assert(std::is_same_v<decltype(&GetClassObject), GetClassObjectFn>);
#endif

#ifndef TEST_COMPONENT_WITHOUT_PLATFORM_CAPABILITIES
TEST_COMPONENT_EXPORT int32_t TOLVEX_CDECL SetPlatformCapabilities(int32_t capabilities) {
    return platformCapabilities(capabilities);
}
static_assert(std::is_same_v<decltype(&SetPlatformCapabilities), SetPlatformCapabilitiesFn>);
#endif

#ifndef TEST_COMPONENT_WITHOUT_DESTROY_OBJECT
TEST_COMPONENT_EXPORT int32_t TOLVEX_CDECL DestroyObject(ComponentObject** component) {
    return destroyObject(component);
}
static_assert(std::is_same_v<decltype(&DestroyObject), DestroyObjectFn>);
#endif

// ---- Test control exports ----

// Replaces the description and starts afresh: the record is cleared, objects still alive are
// dropped (a later call on one is recorded as reaching no live component) and object numbers
// start at 1 again. Answers null, or the reason the description was refused (kept until the
// next call); a refused description changes nothing.
TEST_COMPONENT_EXPORT const char* TestComponentConfigure(const char* description) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    std::string error;
    // Parsed into a local, so a refused text leaves the running description alone. A null pointer
    // is treated as empty text.
    auto parsed = parseDescription(description ? description : "", error);
    if (!parsed) {
        // Stored in the state because the caller receives a bare pointer, which must outlive this
        // function.
        s.configureError = error;
        return s.configureError.c_str();
    }
    s.description = std::move(*parsed);
    const auto names = s.description.classNames();
    s.classNamesNull = !names;
    s.classNamesText = names.value_or(u"");
    // Without this, a component of the previous description would still decide the answer to
    // SetPlatformCapabilities.
    s.capabilitiesOfLastCreated.reset();
    s.record.clear();
    // A fresh start also where the module outlives its handles (a loader that never unloads
    // it): objects of the last description end unannounced, and numbering starts over.
    for (auto& [object, component] : s.live) s.ended.push_back(std::move(component));
    s.live.clear();
    s.nextObjectId = 1;
    return nullptr;
}

// The record so far, one call a line; valid until the next call of this function.
TEST_COMPONENT_EXPORT const char* TestComponentLog(void) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    // The buffer is rebuilt on each call, which is what ends the life of the previous pointer.
    s.recordText.clear();
    for (const std::string& line : s.record) s.recordText += line + "\n";
    return s.recordText.c_str();
}

// Clears the lines only: live components, object numbers and text already returned by
// TestComponentLog stay as they are.
TEST_COMPONENT_EXPORT void TestComponentClearLog(void) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    s.record.clear();
}

// Components made by GetClassObject and not yet ended by DestroyObject.
TEST_COMPONENT_EXPORT int32_t TestComponentLiveObjects(void) {
    LibraryState& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int32_t>(s.live.size());
}

// A string literal fixed at build time, so it needs no lock and stays valid while the module is
// loaded.
TEST_COMPONENT_EXPORT const char* TestComponentVariant(void) {
    return TEST_COMPONENT_VARIANT;
}
