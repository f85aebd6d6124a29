// A component library as a vendor writes one: plain C++ classes with virtual functions, built
// against component_contract.h alone, without the standard library or a C runtime, so one
// source builds for Microsoft's ABI (clang --target=i686-pc-windows-msvc, lld-link) and with
// the system's own compiler. docs/component-guide.md walks through it.
//
//   Counter (version 3: a new object for every instance a page asks for)
//     properties  Value (rw, integer), Step (rw, integer), Label (rw, text), Greeting (read)
//     methods     Add(amount = 1) -> Value   Reset()   Describe() -> text
//                 Shout(text): text upper-cased in place   Divide(a, b = 2) -> a / b
//   Journal (version 1000: one object serves every request of a page)
//     properties  Entries (read), UserAgent (read)
//     methods     Remember(key, value)   Recall(key) -> value   Ask(question = "Sure?") -> answer
//                 Tell(message)   Announce(text)   Quiet()
#include "component_classes.h"

#if defined(_WIN32)
#define SAMPLE_EXPORT extern "C" __declspec(dllexport)
#else
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace sample {
namespace {

// ---- Texts and records ----

uint32_t lengthOf(const NativeChar* text) {
    uint32_t length = 0;
    while (text && text[length]) ++length;
    return length;
}

bool same(const NativeChar* a, const NativeChar* b) {
    if (!a || !b) return false;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

NativeType typeOf(const NativeValue* value) {
    return static_cast<NativeType>(value->type);
}

void setType(NativeValue* value, NativeType type) {
    value->type = static_cast<NativeTypeCode>(type);
}

// Page numbers arrive as Int32, or as Float64 from engines that keep every number a double.
bool integerOf(const NativeValue* value, int32_t* integer) {
    if (typeOf(value) == NativeType::Int32) {
        *integer = value->value.int32Value;
        return true;
    }
    if (typeOf(value) == NativeType::Float64) {
        const double number = value->value.float64Value;
        if (!(number >= -2147483648.0 && number <= 2147483647.0)) return false;
        const int32_t whole = static_cast<int32_t>(number);
        if (static_cast<double>(whole) != number) return false;
        *integer = whole;
        return true;
    }
    return false;
}

bool numberOf(const NativeValue* value, double* number) {
    if (typeOf(value) == NativeType::Int32) {
        *number = value->value.int32Value;
        return true;
    }
    if (typeOf(value) == NativeType::Float64) {
        *number = value->value.float64Value;
        return true;
    }
    return false;
}

// A text from the page: the host ends every WideString buffer it makes with a zero unit.
const NativeChar* textOf(const NativeValue* value) {
    if (typeOf(value) != NativeType::WideString) return nullptr;
    return value->value.wideStringValue.data;
}

void putInteger(NativeValue* value, int32_t number) {
    value->value.int32Value = number;
    setType(value, NativeType::Int32);
}

void putNumber(NativeValue* value, double number) {
    value->value.float64Value = number;
    setType(value, NativeType::Float64);
}

// A text for the host: its buffer comes from the host's memory manager, because the host
// frees it with that heap once it has converted the record.
bool putText(IMemoryManager* memory, NativeValue* value, const NativeChar* text, uint32_t length) {
    void* block = nullptr;
    if (!memory->table->Allocate(memory, &block, (length + 1) * sizeof(NativeChar))) return false;
    NativeChar* units = static_cast<NativeChar*>(block);
    for (uint32_t i = 0; i < length; ++i) units[i] = text[i];
    units[length] = 0;
    value->value.wideStringValue.data = units;
    value->value.wideStringValue.length = length;
    setType(value, NativeType::WideString);
    return true;
}

// A text kept inside the object: whatever the host passes in is gone when the call returns.
struct OwnText {
    static constexpr uint32_t kCapacity = 63;
    NativeChar units[kCapacity + 1];
    uint32_t length;

    bool assign(const NativeChar* text) {
        const uint32_t count = lengthOf(text);
        if (count > kCapacity) return false;
        for (uint32_t i = 0; i < count; ++i) units[i] = text[i];
        length = count;
        units[length] = 0;
        return true;
    }
    void appendNumber(int32_t number) {
        NativeChar digits[12];
        uint32_t count = 0;
        uint32_t magnitude =
            number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
        do {
            digits[count++] = static_cast<NativeChar>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (number < 0 && length < kCapacity) units[length++] = u'-';
        while (count && length < kCapacity) units[length++] = digits[--count];
        units[length] = 0;
    }
    void append(const NativeChar* text) {
        for (uint32_t i = 0; text[i] && length < kCapacity; ++i) units[length++] = text[i];
        units[length] = 0;
    }
};

struct Property {
    const NativeChar* name;
    bool readable;
    bool writable;
};

struct Method {
    const NativeChar* name;
    int32_t parameters;
    bool returnsValue;
};

// ---- What every class shares ----

class Component : public ComponentLifecycle, public ComponentMembers, public ComponentLocale {
  public:
    // Objects are made in a pool of their class (there is no heap before the host's memory
    // manager is attached) and go back to it through release().
    static void* operator new(size_t, void* slot) noexcept { return slot; }
    static void operator delete(void*) noexcept {}

    // Ends the object and gives its slot back: DestroyObject's work.
    virtual void release() = 0;

    // ---- ComponentLifecycle ----
    bool TOLVEX_STDCALL Initialize(IAddInDefBase* host) override {
        host_ = reinterpret_cast<IAddInDefBaseEx*>(host);
        return true;
    }
    bool TOLVEX_STDCALL AttachMemoryManager(IMemoryManager* memory) override {
        memory_ = memory;
        return memory_ != nullptr;
    }
    int32_t TOLVEX_STDCALL GetComponentVersion() override { return version_; }
    void TOLVEX_STDCALL Shutdown() override {}

    // ---- ComponentMembers ----
    bool TOLVEX_STDCALL GetExtensionName(NativeChar** name) override {
        // The host frees the text with its memory manager once it has copied it.
        void* block = nullptr;
        const uint32_t length = lengthOf(extension_);
        if (!memory_ ||
            !memory_->table->Allocate(memory_, &block, (length + 1) * sizeof(NativeChar))) {
            return false;
        }
        NativeChar* units = static_cast<NativeChar*>(block);
        for (uint32_t i = 0; i <= length; ++i) units[i] = extension_[i];
        *name = units;
        return true;
    }
    int32_t TOLVEX_STDCALL GetPropertyCount() override { return propertyCount_; }
    int32_t TOLVEX_STDCALL LookupProperty(const NativeChar* name) override {
        for (int32_t i = 0; i < propertyCount_; ++i) {
            if (same(properties_[i].name, name)) return i;
        }
        return -1;
    }
    // The selector is the caller's; these classes have one name per member. The text stays
    // the component's and must never be null.
    const NativeChar* TOLVEX_STDCALL PropertyNameAt(int32_t index, int32_t) override {
        return index >= 0 && index < propertyCount_ ? properties_[index].name : u"";
    }
    bool TOLVEX_STDCALL ReadProperty(int32_t index, NativeValue* value) override {
        return IsPropertyReadable(index) && read(index, value);
    }
    bool TOLVEX_STDCALL WriteProperty(int32_t index, NativeValue* value) override {
        return IsPropertyWritable(index) && write(index, value);
    }
    bool TOLVEX_STDCALL IsPropertyReadable(int32_t index) override {
        return index >= 0 && index < propertyCount_ && properties_[index].readable;
    }
    bool TOLVEX_STDCALL IsPropertyWritable(int32_t index) override {
        return index >= 0 && index < propertyCount_ && properties_[index].writable;
    }
    int32_t TOLVEX_STDCALL GetMethodCount() override { return methodCount_; }
    int32_t TOLVEX_STDCALL LookupMethod(const NativeChar* name) override {
        for (int32_t i = 0; i < methodCount_; ++i) {
            if (same(methods_[i].name, name)) return i;
        }
        return -1;
    }
    const NativeChar* TOLVEX_STDCALL MethodNameAt(int32_t index, int32_t) override {
        return index >= 0 && index < methodCount_ ? methods_[index].name : u"";
    }
    int32_t TOLVEX_STDCALL GetParameterCount(int32_t method) override {
        return method >= 0 && method < methodCount_ ? methods_[method].parameters : 0;
    }
    // The record arrives empty; left so, the parameter has no default and the page's method
    // receives an Empty record when the page leaves it out.
    bool TOLVEX_STDCALL GetParameterDefault(int32_t method, int32_t parameter,
                                            NativeValue* value) override {
        return method >= 0 && method < methodCount_ && parameterDefault(method, parameter, value);
    }
    bool TOLVEX_STDCALL HasReturnValue(int32_t method) override {
        return method >= 0 && method < methodCount_ && methods_[method].returnsValue;
    }
    bool TOLVEX_STDCALL CallProcedure(int32_t method, NativeValue* parameters,
                                      int32_t count) override {
        if (method < 0 || method >= methodCount_ || methods_[method].returnsValue) return false;
        if (count != methods_[method].parameters) return false;
        return call(method, nullptr, parameters);
    }
    bool TOLVEX_STDCALL CallFunction(int32_t method, NativeValue* result, NativeValue* parameters,
                                     int32_t count) override {
        if (method < 0 || method >= methodCount_ || !methods_[method].returnsValue) return false;
        if (count != methods_[method].parameters) return false;
        return call(method, result, parameters);
    }

    // ---- ComponentLocale ----
    // The text is the host's only during the call: keep what is needed of it.
    void TOLVEX_STDCALL SetLocaleName(const NativeChar* locale) override {
        language_[0] = locale && locale[0] ? locale[0] : u'\0';
        language_[1] = language_[0] && locale[1] ? locale[1] : u'\0';
    }

  protected:
    Component(const NativeChar* extension, int32_t version, const Property* properties,
              int32_t propertyCount, const Method* methods, int32_t methodCount)
        : extension_(extension),
          version_(version),
          properties_(properties),
          propertyCount_(propertyCount),
          methods_(methods),
          methodCount_(methodCount) {}
    // Ended through release(), by the class itself.
    ~Component() = default;

    // The class's own members, by the index the tables above gave out.
    virtual bool read(int32_t property, NativeValue* value) = 0;
    virtual bool write(int32_t property, NativeValue* value) = 0;
    virtual bool parameterDefault(int32_t method, int32_t parameter, NativeValue* value) = 0;
    // `result` is null for a method without a return value; `parameters` holds exactly the
    // method's parameter count of records.
    virtual bool call(int32_t method, NativeValue* result, NativeValue* parameters) = 0;

    bool languageIs(const NativeChar* code) const {
        return language_[0] == code[0] && language_[1] == code[1];
    }
    IAddInDefBaseTable const& host() const { return host_->table->base; }
    IAddInDefBase* hostBase() const { return reinterpret_cast<IAddInDefBase*>(host_); }

    IAddInDefBaseEx* host_ = nullptr;
    IMemoryManager* memory_ = nullptr;

  private:
    const NativeChar* extension_;
    int32_t version_;
    const Property* properties_;
    int32_t propertyCount_;
    const Method* methods_;
    int32_t methodCount_;
    NativeChar language_[2] = {0, 0};
};

// A few objects of one class; the slots live in the library's zeroed data, so nothing has to
// run when the library loads.
template <typename Class, int kSlots>
struct Pool {
    alignas(8) unsigned char slots[kSlots][sizeof(Class)];
    bool used[kSlots];

    void* take() {
        for (int i = 0; i < kSlots; ++i) {
            if (!used[i]) {
                used[i] = true;
                return slots[i];
            }
        }
        return nullptr;
    }
    void give(void* slot) {
        for (int i = 0; i < kSlots; ++i) {
            if (slot == slots[i]) used[i] = false;
        }
    }
};

// ---- Counter ----

constexpr Property kCounterProperties[] = {
    {u"Value", true, true},
    {u"Step", true, true},
    {u"Label", true, true},
    {u"Greeting", true, false},
};
constexpr Method kCounterMethods[] = {
    {u"Add", 1, true},    {u"Reset", 0, false}, {u"Describe", 0, true},
    {u"Shout", 1, false}, {u"Divide", 2, true},
};

class Counter final : public Component {
  public:
    Counter() : Component(u"Counter", 3, kCounterProperties, 4, kCounterMethods, 5) {
        label_.assign(u"counter");
    }
    void release() override;

  protected:
    bool read(int32_t property, NativeValue* value) override {
        switch (property) {
            case 0:
                putInteger(value, value_);
                return true;
            case 1:
                putInteger(value, step_);
                return true;
            case 2:
                return putText(memory_, value, label_.units, label_.length);
            default: {
                const NativeChar* greeting = languageIs(u"de")   ? u"Hallo"
                                             : languageIs(u"fr") ? u"Bonjour"
                                                                 : u"Hello";
                return putText(memory_, value, greeting, lengthOf(greeting));
            }
        }
    }
    // A refused write reaches the page as "Property error".
    bool write(int32_t property, NativeValue* value) override {
        switch (property) {
            case 0:
                return integerOf(value, &value_);
            case 1:
                return integerOf(value, &step_);
            default:
                return textOf(value) && label_.assign(textOf(value));
        }
    }
    bool parameterDefault(int32_t method, int32_t parameter, NativeValue* value) override {
        if (method == 0 && parameter == 0) {  // Add(amount = 1)
            putInteger(value, 1);
            return true;
        }
        if (method == 4 && parameter == 1) {  // Divide(a, b = 2)
            putInteger(value, 2);
            return true;
        }
        return false;
    }
    bool call(int32_t method, NativeValue* result, NativeValue* parameters) override {
        switch (method) {
            case 0: {  // Add
                int32_t amount = 0;
                if (!integerOf(&parameters[0], &amount)) return false;
                value_ += amount * step_;
                putInteger(result, value_);
                return true;
            }
            case 1:  // Reset
                value_ = 0;
                return true;
            case 2: {  // Describe
                OwnText text = label_;
                text.append(u": ");
                text.appendNumber(value_);
                return putText(memory_, result, text.units, text.length);
            }
            case 3:  // Shout
                return shout(&parameters[0]);
            default:  // Divide
                return divide(result, parameters);
        }
    }

  private:
    // An output parameter: the page's text is replaced by a new one. The old buffer is the
    // host's, lent for the call; whoever replaces it gives it back with Free, and the new one
    // comes from Allocate, because the host frees what the record holds when the call ends.
    bool shout(NativeValue* text) {
        const NativeChar* units = textOf(text);
        if (!units) return false;
        const uint32_t length = text->value.wideStringValue.length;
        NativeValue loud{};
        if (!putText(memory_, &loud, units, length)) return false;
        for (uint32_t i = 0; i < length; ++i) {
            NativeChar& unit = loud.value.wideStringValue.data[i];
            if (unit >= u'a' && unit <= u'z') unit = static_cast<NativeChar>(unit - u'a' + u'A');
        }
        void* old = text->value.wideStringValue.data;
        memory_->table->Free(memory_, &old);
        *text = loud;
        return true;
    }
    // A failure the page should hear about goes through AddError; answering false makes the
    // page's call fail with "Error calling method".
    bool divide(NativeValue* result, NativeValue* parameters) {
        double a = 0, b = 0;
        if (!numberOf(&parameters[0], &a) || !numberOf(&parameters[1], &b)) return false;
        if (b == 0) {
            host().AddError(hostBase(), 2, u"Counter", u"Division by zero", 0);
            return false;
        }
        putNumber(result, a / b);
        return true;
    }

    int32_t value_ = 0;
    int32_t step_ = 1;
    OwnText label_{};
};

Pool<Counter, 16> gCounters;

void Counter::release() {
    this->~Counter();
    gCounters.give(this);
}

// ---- Journal ----

constexpr Property kJournalProperties[] = {
    {u"Entries", true, false},
    {u"UserAgent", true, false},
};
constexpr Method kJournalMethods[] = {
    {u"Remember", 2, false}, {u"Recall", 1, true},    {u"Ask", 1, true},
    {u"Tell", 1, false},     {u"Announce", 1, false}, {u"Quiet", 0, false},
};

// Version 1000 lies in the single-instance range 1000-1999: every "createInstance" of a page
// answers the same object.
class Journal final : public Component {
  public:
    Journal() : Component(u"Journal", 1000, kJournalProperties, 2, kJournalMethods, 6) {}
    void release() override;

  protected:
    bool read(int32_t property, NativeValue* value) override {
        if (property == 0) {
            putInteger(value, entries_);
            return true;
        }
        // The host information block: IPlatformInfoN, reached through QueryHostInterface. Its
        // texts are the host's and stay valid only until the next GetHostInfo.
        IInterface* part =
            host_->table->QueryHostInterface(host_, TOLVEX_HOST_INTERFACE_PLATFORM_INFO);
        IPlatformInfoN* platform = PlatformInfoFromInterface(part);
        if (!platform) return false;
        const HostInfo* info = platform->table->GetHostInfo(platform);
        if (!info) return false;
        return putText(memory_, value, info->userAgent, lengthOf(info->userAgent));
    }
    bool write(int32_t, NativeValue*) override { return false; }
    bool parameterDefault(int32_t method, int32_t parameter, NativeValue* value) override {
        if (method == 2 && parameter == 0) {  // Ask(question = "Sure?")
            return putText(memory_, value, u"Sure?", 5);
        }
        return false;
    }
    bool call(int32_t method, NativeValue* result, NativeValue* parameters) override {
        // Quiet has no parameters, and then the host passes none at all.
        const NativeChar* text = method == 5 ? nullptr : textOf(&parameters[0]);
        switch (method) {
            case 0:  // Remember: the page's "writeValue"; the record stays the caller's
                if (!text) return false;
                ++entries_;
                return host().Write(hostBase(), text, &parameters[1]);
            case 1: {  // Recall: the page's "readValue"
                if (!text) return false;
                int32_t error = 0;
                // The answer's payload now belongs to this component; handing it over in the
                // result record passes it back to the host, which frees it.
                return host().Read(hostBase(), text, result, &error, nullptr);
            }
            case 2: {  // Ask: the page's "queryBox"
                IMsgBoxN* box = MsgBoxFromInterface(
                    host_->table->QueryHostInterface(host_, TOLVEX_HOST_INTERFACE_MSGBOX));
                return box && box->table->ShowQueryBox(box, text, result);
            }
            case 3: {  // Tell: the page's "messageBox"
                IMsgBoxN* box = MsgBoxFromInterface(
                    host_->table->QueryHostInterface(host_, TOLVEX_HOST_INTERFACE_MSGBOX));
                return box && box->table->ShowMessageBox(box, text);
            }
            case 4:  // Announce: events and the status line travel to the page later
                return host().ExternalEvent(hostBase(), u"Journal", u"announce", text) &&
                       host().SetStatusLine(hostBase(), text);
            default:  // Quiet
                host().ResetStatusLine(hostBase());
                return true;
        }
    }

  private:
    int32_t entries_ = 0;
};

Pool<Journal, 16> gJournals;

void Journal::release() {
    this->~Journal();
    gJournals.give(this);
}

// The host sees an object only through its first table pointer, the ComponentLifecycle part.
ComponentObject* asObject(Component* component) {
    return reinterpret_cast<ComponentObject*>(static_cast<ComponentLifecycle*>(component));
}

Component* fromObject(ComponentObject* object) {
    return static_cast<Component*>(reinterpret_cast<ComponentLifecycle*>(object));
}

}  // namespace
}  // namespace sample

// ---- The library's exports (cdecl) ----

// The class names, separated by "|"; the host copies the text at once and never frees it.
SAMPLE_EXPORT const NativeChar* TOLVEX_CDECL GetClassNames() {
    return u"Counter|Journal";
}

SAMPLE_EXPORT int32_t TOLVEX_CDECL GetClassObject(const NativeChar* className,
                                                  ComponentObject** component) {
    using namespace sample;
    Component* made = nullptr;
    if (same(className, u"Counter")) {
        if (void* slot = gCounters.take()) made = new (slot) Counter();
    } else if (same(className, u"Journal")) {
        if (void* slot = gJournals.take()) made = new (slot) Journal();
    }
    if (!made) return 0;
    *component = asObject(made);
    return 1;
}

// Any answer but -1 lets the host go on with Initialize.
SAMPLE_EXPORT int32_t TOLVEX_CDECL SetPlatformCapabilities(int32_t) {
    return 0;
}

// After Shutdown; the host sets its pointer to null and frees the library afterwards.
SAMPLE_EXPORT int32_t TOLVEX_CDECL DestroyObject(ComponentObject** component) {
    if (!component || !*component) return -1;
    sample::fromObject(*component)->release();
    *component = nullptr;
    return 0;
}
