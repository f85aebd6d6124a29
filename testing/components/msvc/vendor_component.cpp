// A component library written the way vendors write them, built for Microsoft's ABI without a C
// runtime. Two classes:
//
//   Calc (extension "VendorCalc", version 2010)
//     properties  Total (Int32, rw), Label (WideString, rw), Ready (Boolean, read only)
//     methods     Add(a, b = 10) -> a + b        Reset()         Report(text): the host services
//                 Ask(question) -> the answer    Tell(message)   HostText() -> "ua|version|kind"
//   Echo (extension "VendorEcho", version 7)
//     properties  Last (WideString, rw)
//     methods     Concat(a, b = "!") -> a + b    Twice(n): n doubled in place
//
// Every call it receives, and every host call it makes with the host's answer, goes into a
// record that VendorComponentLog hands out. Its objects live in a small static pool (there is
// no heap before the host's memory manager is attached); every text it hands to the host comes
// from that memory manager.
#include "vendor_interfaces.h"

namespace {

// ---- The record ----

constexpr size_t kRecordCapacity = 32768;
// Zero-initialised static storage, so the record reads as an empty string even before the first
// call to put.
char gRecord[kRecordCapacity];
size_t gRecordLength = 0;

// Appends until the text ends or one place is left for the terminator, so the record holds at most
// 32767 characters. Further text is dropped without a sign, and the record stays a valid C string
// after every append.
void put(const char* text) {
    while (*text && gRecordLength + 1 < kRecordCapacity) gRecord[gRecordLength++] = *text++;
    gRecord[gRecordLength] = '\0';
}

void putChar(char c) {
    const char text[2] = {c, '\0'};
    put(text);
}

// Digits come out lowest first and are written back to front. The magnitude is taken in unsigned
// arithmetic because negating the smallest int32_t would overflow: for -2147483648, 0u minus the
// converted value gives 2147483648, whose ten digits fit the buffer. The sign goes straight to the
// record.
void putInt(int32_t value) {
    char digits[12];
    int count = 0;
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Runs at least once, so that zero is written as "0" and not as nothing.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) putChar('-');
    while (count) putChar(digits[--count]);
}

// Writes lower-case hex without leading zeros: 0x1A3 yields '3', 'a', '1' and is written reversed
// as "0x1a3". Zero is written as "null" before the loop, which would give it no digits.
void putHex(uintptr_t value) {
    if (!value) {
        put("null");
        return;
    }
    put("0x");
    char digits[8];
    int count = 0;
    while (value) {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    while (count) putChar(digits[--count]);
}

void putUnit(char16_t unit) {
    if (unit == u'"' || unit == u'\\') {
        putChar('\\');
        putChar(static_cast<char>(unit));
    } else if (unit >= 0x20 && unit < 0x7F) {
        putChar(static_cast<char>(unit));
    } else {
        put("\\u");
        for (int shift = 12; shift >= 0; shift -= 4)
            putChar("0123456789abcdef"[(unit >> shift) & 0xF]);
    }
}

void putText(const char16_t* text) {
    if (!text) {
        put("null");
        return;
    }
    putChar('"');
    while (*text) putUnit(*text++);
    putChar('"');
}

void putCounted(const char16_t* text, uint32_t length) {
    putChar('"');
    for (uint32_t i = 0; i < length; ++i) putUnit(text[i]);
    putChar('"');
}

void putValue(const VendorValue* value) {
    if (!value) {
        put("null");
        return;
    }
    switch (value->type) {
        case kVendorEmpty:
            put("empty");
            break;
        case kVendorNull:
            put("null");
            break;
        case kVendorInt32:
            put("i32:");
            putInt(value->value.i32);
            break;
        case kVendorBoolean:
            put(value->value.boolean ? "bool:true" : "bool:false");
            break;
        case kVendorWideString:
            put("wstr:");
            // A wide string without data is recorded as "wstr:null", which keeps it apart from an
            // empty text, recorded as wstr:"".
            if (value->value.wideText.data) {
                putCounted(value->value.wideText.data, value->value.wideText.length);
            } else {
                put("null");
            }
            break;
        // Types without a case of their own are recorded by number only; their payload is not
        // read, since its layout is not known here.
        default:
            put("code:");
            putInt(value->type);
            break;
    }
}

// An array of Int32 2 and 3 is written as [i32:2, i32:3]. A null array gives "null" whatever the
// count says, while a count of zero on a real array gives "[]".
void putValues(const VendorValue* values, int32_t count) {
    if (!values) {
        put("null");
        return;
    }
    putChar('[');
    for (int32_t i = 0; i < count; ++i) {
        if (i) put(", ");
        putValue(&values[i]);
    }
    putChar(']');
}

void putResult(bool ok) {
    put(ok ? " -> true\n" : " -> false\n");
}

// ---- Texts ----

uint32_t lengthOf(const char16_t* text) {
    // A null text counts as empty, so hostText can measure the host's strings without checking
    // them first.
    uint32_t length = 0;
    while (text && text[length]) ++length;
    return length;
}

// Exact, case-sensitive comparison. The loop stops at the first difference or at the end of a, and
// the last units then decide: "Add" against "Adds" ends on a terminator against 's' and is false.
// Null equals nothing, not even another null, so a lookup of a null name finds no entry.
bool same(const char16_t* a, const char16_t* b) {
    if (!a || !b) return false;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void copyUnits(char16_t* target, const char16_t* source, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) target[i] = source[i];
}

// A text of the component's own, of bounded length.
struct OwnText {
    // Counts units without the terminator, hence the one extra unit in the array below.
    static constexpr uint32_t kCapacity = 63;
    char16_t units[kCapacity + 1];
    uint32_t length;

    // Cuts longer input silently: 70 units become the first 63. The count is trusted as given, so
    // the source must hold at least the units that are copied; it needs no terminator.
    void assign(const char16_t* text, uint32_t count) {
        length = count < kCapacity ? count : kCapacity;
        copyUnits(units, text, length);
        units[length] = 0;
    }
};

// ---- The classes ----

enum class Kind { Calc, Echo };

// What the component tells the host about a property. ReadProperty and WriteProperty do not
// consult the flags, so a change here needs a matching change in their branches.
struct PropertyDefinition {
    const char16_t* name;
    bool readable;
    bool writable;
};

// The parameter count is only reported through GetParameterCount; invoke checks the actual
// arguments itself. The returnsValue flag does matter there, because it makes invoke insist on a
// place for the result.
struct MethodDefinition {
    const char16_t* name;
    int32_t parameters;
    bool returnsValue;
};

// Everything that differs between the two classes as data. One C++ class serves both, and it
// branches on kind where the behaviour differs.
struct ClassDefinition {
    Kind kind;
    const char16_t* className;
    const char* label;
    const char16_t* extension;
    int32_t version;
    const PropertyDefinition* properties;
    int32_t propertyCount;
    const MethodDefinition* methods;
    int32_t methodCount;
};

// These enumerators are positions in the tables below and also the indexes the host passes back,
// so both must keep the same order. Values repeat between classes (kTotal and kLast are both 0),
// so an index means something only together with the kind.
enum CalcProperty { kTotal, kLabel, kReady };
enum CalcMethod { kAdd, kReset, kReport, kAsk, kTell, kHostText };
enum EchoProperty { kLast };
enum EchoMethod { kConcat, kTwice };

constexpr PropertyDefinition kCalcProperties[] = {
    {u"Total", true, true}, {u"Label", true, true}, {u"Ready", true, false}};
constexpr MethodDefinition kCalcMethods[] = {{u"Add", 2, true},     {u"Reset", 0, false},
                                             {u"Report", 1, false}, {u"Ask", 1, true},
                                             {u"Tell", 1, false},   {u"HostText", 0, true}};
constexpr PropertyDefinition kEchoProperties[] = {{u"Last", true, true}};
constexpr MethodDefinition kEchoMethods[] = {{u"Concat", 2, true}, {u"Twice", 1, false}};

// The property and method counts are written by hand and bound every lookup and index check. An
// entry added to a table stays out of reach until its count here is raised.
constexpr ClassDefinition kClasses[] = {
    {Kind::Calc, u"Calc", "Calc", u"VendorCalc", 2010, kCalcProperties, 3, kCalcMethods, 6},
    {Kind::Echo, u"Echo", "Echo", u"VendorEcho", 7, kEchoProperties, 1, kEchoMethods, 2},
};

// Mark that a constructed component carries in magic_ and that begin compares before any other
// member is used.
constexpr uint32_t kAlive = 0x56454E44;

class VendorComponent : public IComponentLifecycleV,
                        public IComponentMembersV,
                        public IComponentLocaleV {
  public:
    // Builds the object in a slot the caller already holds; nothing is allocated. Being a member,
    // it also spares the file the standard header for placement new.
    static void* operator new(size_t, void* slot) noexcept { return slot; }
    static void operator delete(void* slot);

    // The two texts have no initialisers of their own, so they are made empty here; otherwise
    // reading Label or Last before the first write would use undefined lengths.
    VendorComponent(const ClassDefinition* definition, int32_t id)
        : definition_(definition), id_(id), magic_(kAlive) {
        label_.assign(u"", 0);
        last_.assign(u"", 0);
    }
    ~VendorComponent() override {
        begin("~VendorComponent");
        put("()\n");
        // Cleared after the record line is written. The other way round, begin would report the
        // destructor itself as a call on a component that is not alive.
        magic_ = 0;
    }

    // IComponentLifecycleV
    bool VENDOR_API Initialize(IAddInDefBaseV* host) override {
        if (!begin("Initialize")) return false;
        putChar('(');
        putHex(reinterpret_cast<uintptr_t>(host));
        put(")\n");
        // Kept without a null check: a null host is accepted, but then Ready reads false and the
        // methods that need the host return false.
        host_ = host;
        return true;
    }
    bool VENDOR_API AttachMemoryManager(void* memory) override {
        if (!begin("AttachMemoryManager")) return false;
        putChar('(');
        putHex(reinterpret_cast<uintptr_t>(memory));
        put(")\n");
        // The cast from void* adjusts nothing, so the caller must pass exactly an IMemoryManagerV
        // pointer, not a pointer to some other base of the same object.
        memory_ = static_cast<IMemoryManagerV*>(memory);
        return true;
    }
    int32_t VENDOR_API GetComponentVersion() override {
        if (!begin("GetComponentVersion")) return 0;
        put("()\n");
        return definition_->version;
    }
    // Only records the call. The host and memory manager pointers stay set, so later calls still
    // use them.
    void VENDOR_API Shutdown() override {
        if (!begin("Shutdown")) return;
        put("()\n");
    }

    // IComponentMembersV
    bool VENDOR_API GetExtensionName(char16_t** name) override {
        if (!begin("GetExtensionName")) return false;
        put("()\n");
        // The copy comes from the host's memory manager, so the extension name cannot be had
        // before AttachMemoryManager.
        char16_t* copy = hostCopy(definition_->extension, lengthOf(definition_->extension));
        if (!copy || !name) return false;
        *name = copy;
        return true;
    }
    int32_t VENDOR_API GetPropertyCount() override {
        if (!begin("GetPropertyCount")) return 0;
        put("()\n");
        return definition_->propertyCount;
    }
    int32_t VENDOR_API LookupProperty(const char16_t* name) override {
        if (!begin("LookupProperty")) return -1;
        putChar('(');
        putText(name);
        put(")\n");
        for (int32_t i = 0; i < definition_->propertyCount; ++i) {
            if (same(definition_->properties[i].name, name)) return i;
        }
        return -1;
    }
    // The selector is recorded but does not affect the answer. The returned pointer refers to
    // static text, so unlike GetExtensionName this needs no memory manager; a bad index gives an
    // empty string, not null.
    const char16_t* VENDOR_API PropertyNameAt(int32_t index, int32_t selector) override {
        if (!begin("PropertyNameAt")) return u"";
        putIndexes(index, selector);
        return index >= 0 && index < definition_->propertyCount
                   ? definition_->properties[index].name
                   : u"";
    }
    bool VENDOR_API ReadProperty(int32_t index, VendorValue* value) override {
        if (!begin("ReadProperty")) return false;
        putChar('(');
        putInt(index);
        put(", ");
        // Recorded before the value is overwritten, so the line shows what the caller passed in,
        // not the answer.
        putValue(value);
        put(")\n");
        if (!value) return false;
        if (definition_->kind == Kind::Echo) {
            return index == kLast && storeText(*value, last_.units, last_.length);
        }
        switch (index) {
            case kTotal:
                storeInt(*value, total_);
                return true;
            case kLabel:
                // Needs the memory manager; without it storeText fails and the caller's value is
                // left as it was.
                return storeText(*value, label_.units, label_.length);
            case kReady:
                value->type = kVendorBoolean;
                value->value.boolean = host_ != nullptr && memory_ != nullptr;
                return true;
            default:
                return false;
        }
    }
    bool VENDOR_API WriteProperty(int32_t index, VendorValue* value) override {
        if (!begin("WriteProperty")) return false;
        putChar('(');
        putInt(index);
        put(", ");
        putValue(value);
        put(")\n");
        if (!value) return false;
        // Text is accepted only with a data pointer, so an empty string that has one can be
        // stored, while a wide string with null data is refused.
        const bool text = value->type == kVendorWideString && value->value.wideText.data;
        if (definition_->kind == Kind::Echo) {
            if (index != kLast || !text) return false;
            // The units are copied, at most 63 of them, so the component keeps no hold on the
            // caller's buffer.
            last_.assign(value->value.wideText.data, value->value.wideText.length);
            return true;
        }
        // The type must match exactly and nothing is converted: a Boolean written to Total is
        // refused. Ready has no branch and falls through to false, in line with its table entry.
        if (index == kTotal && value->type == kVendorInt32) {
            total_ = value->value.i32;
            return true;
        }
        if (index == kLabel && text) {
            label_.assign(value->value.wideText.data, value->value.wideText.length);
            return true;
        }
        return false;
    }
    bool VENDOR_API IsPropertyReadable(int32_t index) override {
        if (!begin("IsPropertyReadable")) return false;
        putIndex(index);
        const PropertyDefinition* p = property(index);
        return p && p->readable;
    }
    bool VENDOR_API IsPropertyWritable(int32_t index) override {
        if (!begin("IsPropertyWritable")) return false;
        putIndex(index);
        const PropertyDefinition* p = property(index);
        return p && p->writable;
    }
    int32_t VENDOR_API GetMethodCount() override {
        if (!begin("GetMethodCount")) return 0;
        put("()\n");
        return definition_->methodCount;
    }
    int32_t VENDOR_API LookupMethod(const char16_t* name) override {
        if (!begin("LookupMethod")) return -1;
        putChar('(');
        putText(name);
        put(")\n");
        for (int32_t i = 0; i < definition_->methodCount; ++i) {
            if (same(definition_->methods[i].name, name)) return i;
        }
        return -1;
    }
    const char16_t* VENDOR_API MethodNameAt(int32_t index, int32_t selector) override {
        if (!begin("MethodNameAt")) return u"";
        putIndexes(index, selector);
        const MethodDefinition* m = method(index);
        return m ? m->name : u"";
    }
    int32_t VENDOR_API GetParameterCount(int32_t index) override {
        if (!begin("GetParameterCount")) return 0;
        putIndex(index);
        const MethodDefinition* m = method(index);
        return m ? m->parameters : 0;
    }
    bool VENDOR_API GetParameterDefault(int32_t index, int32_t parameter,
                                        VendorValue* value) override {
        if (!begin("GetParameterDefault")) return false;
        putChar('(');
        putInt(index);
        put(", ");
        putInt(parameter);
        put(", ");
        putValue(value);
        put(")\n");
        // Parameters count from zero, and in both classes only the second one, b, can have a
        // default. The kind is tested as well because kAdd and kConcat are both index 0.
        if (!value || parameter != 1) return false;
        if (definition_->kind == Kind::Calc && index == kAdd) {
            storeInt(*value, 10);
            return true;
        }
        if (definition_->kind == Kind::Echo && index == kConcat) {
            return storeText(*value, u"!", 1);
        }
        return false;
    }
    bool VENDOR_API HasReturnValue(int32_t index) override {
        if (!begin("HasReturnValue")) return false;
        putIndex(index);
        const MethodDefinition* m = method(index);
        return m && m->returnsValue;
    }
    bool VENDOR_API CallProcedure(int32_t index, VendorValue* parameters, int32_t count) override {
        if (!begin("CallProcedure")) return false;
        putChar('(');
        putInt(index);
        put(", ");
        putValues(parameters, count);
        put(", ");
        putInt(count);
        put(")\n");
        // Passing no result makes invoke refuse the methods that return a value, so Add called as
        // a procedure gives false without running.
        return invoke(index, nullptr, parameters, count);
    }
    bool VENDOR_API CallFunction(int32_t index, VendorValue* result, VendorValue* parameters,
                                 int32_t count) override {
        if (!begin("CallFunction")) return false;
        putChar('(');
        putInt(index);
        put(", ");
        putValue(result);
        put(", ");
        putValues(parameters, count);
        put(", ");
        putInt(count);
        put(")\n");
        // A method without a return value may also be called this way: Reset runs, returns true
        // and leaves the result untouched.
        return result && invoke(index, result, parameters, count);
    }

    // IComponentLocaleV
    void VENDOR_API SetLocaleName(const char16_t* locale) override {
        if (!begin("SetLocaleName")) return;
        putChar('(');
        putText(locale);
        put(")\n");
    }

  private:
    // Starts a record line for this object; false (and a line saying so) when the call did not
    // arrive on a live object, which is what a caller using the wrong table would cause.
    bool begin(const char* operation) {
        // Callers return at once when this fails, before touching other members. On success the
        // line is left open, as in "Calc#1.Initialize", and the caller must add the arguments and
        // the newline.
        if (magic_ != kAlive) {
            put("?.");
            put(operation);
            put(": not a live component\n");
            return false;
        }
        put(definition_->label);
        putChar('#');
        putInt(id_);
        putChar('.');
        put(operation);
        return true;
    }
    // A line about a host call this object makes.
    void beginHostCall(const char* what) {
        // A space follows the number here where begin puts a dot, so "Calc#1 host.AddError" is
        // told apart from a call the object received. The caller completes the line.
        put(definition_->label);
        putChar('#');
        putInt(id_);
        putChar(' ');
        put(what);
    }
    void putIndex(int32_t index) {
        putChar('(');
        putInt(index);
        put(")\n");
    }
    void putIndexes(int32_t index, int32_t selector) {
        putChar('(');
        putInt(index);
        put(", ");
        putInt(selector);
        put(")\n");
    }

    // Returns null for an index outside the table, negative ones included, so callers need only
    // one test.
    const PropertyDefinition* property(int32_t index) const {
        return index >= 0 && index < definition_->propertyCount ? &definition_->properties[index]
                                                                : nullptr;
    }
    const MethodDefinition* method(int32_t index) const {
        return index >= 0 && index < definition_->methodCount ? &definition_->methods[index]
                                                              : nullptr;
    }

    // The length excludes the terminator, which gets its own unit: "ab" asks for (2 + 1) * 2 = 6
    // bytes. Null comes back when no memory manager is attached, when Allocate says false, or when
    // it says true but leaves the block null. The block is the receiver's to free through the same
    // memory manager.
    char16_t* hostCopy(const char16_t* text, uint32_t length) {
        if (!memory_) return nullptr;
        void* block = nullptr;
        if (!memory_->Allocate(&block, (length + 1) * sizeof(char16_t)) || !block) return nullptr;
        auto* units = static_cast<char16_t*>(block);
        copyUnits(units, text, length);
        units[length] = 0;
        return units;
    }
    // Gives a text back to the memory manager it came from and leaves the value empty, so
    // releasing it again frees nothing. Values of other types are simply emptied. Free takes the
    // address of a void pointer, hence the local variable.
    void release(VendorValue& value) {
        if (value.type == kVendorWideString && value.value.wideText.data && memory_) {
            void* block = value.value.wideText.data;
            memory_->Free(&block);
        }
        value.type = kVendorEmpty;
        value.value.wideText.data = nullptr;
        value.value.wideText.length = 0;
    }
    static void storeInt(VendorValue& value, int32_t number) {
        value.type = kVendorInt32;
        value.value.i32 = number;
    }
    // Copies first and changes the value only once that has worked, so a failure leaves it intact.
    // The reported length does not include the terminator.
    bool storeText(VendorValue& value, const char16_t* text, uint32_t length) {
        char16_t* copy = hostCopy(text, length);
        if (!copy) return false;
        value.type = kVendorWideString;
        value.value.wideText.data = copy;
        value.value.wideText.length = length;
        return true;
    }
    // Null when the argument is absent or of another type. Surplus arguments are ignored, and
    // defaults are not filled in: Add with a count of 1 fails, so the caller has to fetch b
    // through GetParameterDefault and pass it.
    static const VendorValue* parameter(const VendorValue* parameters, int32_t count, int32_t index,
                                        VendorType type) {
        if (!parameters || index >= count || parameters[index].type != type) return nullptr;
        return &parameters[index];
    }

    // The cast is not checked at run time, so the object given to Initialize must really implement
    // the extended interface. Callers test host_ for null beforehand.
    IAddInDefBaseExV* extendedHost() const {
        // The host hands out its extended interface; vendors reach the extra entry this way.
        return static_cast<IAddInDefBaseExV*>(host_);
    }

    // Common end of CallProcedure and CallFunction. The first test lets the branches below
    // dereference the result freely: each method that uses it is marked as returning a value in
    // its table.
    bool invoke(int32_t index, VendorValue* result, VendorValue* parameters, int32_t count) {
        const MethodDefinition* m = method(index);
        if (!m || (m->returnsValue && !result)) return false;
        if (definition_->kind == Kind::Echo) {
            if (index == kConcat) return concat(*result, parameters, count);
            if (index == kTwice) {
                // Taken directly from the array and not through parameter(), whose result is
                // const: the doubled number is written back into the caller's argument, so 21
                // becomes 42 there.
                VendorValue* number = parameters && count >= 1 ? &parameters[0] : nullptr;
                if (!number || number->type != kVendorInt32) return false;
                number->value.i32 *= 2;
                return true;
            }
            return false;
        }
        switch (index) {
            case kAdd: {
                const VendorValue* a = parameter(parameters, count, 0, kVendorInt32);
                const VendorValue* b = parameter(parameters, count, 1, kVendorInt32);
                if (!a || !b) return false;
                storeInt(*result, a->value.i32 + b->value.i32);
                return true;
            }
            case kReset:
                // Only the total goes back to zero; the label keeps its text.
                total_ = 0;
                return true;
            case kReport: {
                const VendorValue* text = parameter(parameters, count, 0, kVendorWideString);
                return text && report(text->value.wideText.data);
            }
            case kAsk: {
                const VendorValue* text = parameter(parameters, count, 0, kVendorWideString);
                return text && ask(text->value.wideText.data, *result);
            }
            case kTell: {
                const VendorValue* text = parameter(parameters, count, 0, kVendorWideString);
                return text && tell(text->value.wideText.data);
            }
            case kHostText:
                return hostText(*result);
            default:
                return false;
        }
    }

    bool concat(VendorValue& result, const VendorValue* parameters, int32_t count) {
        const VendorValue* a = parameter(parameters, count, 0, kVendorWideString);
        const VendorValue* b = parameter(parameters, count, 1, kVendorWideString);
        if (!a || !b) return false;
        OwnText joined;
        joined.assign(a->value.wideText.data, a->value.wideText.length);
        // The joined text is cut at 63 units: with 60 units in a and 10 in b, the room is 3 and
        // only three units of b are taken. Units past the capacity would overrun the local buffer.
        const uint32_t room = OwnText::kCapacity - joined.length;
        const uint32_t tail = b->value.wideText.length < room ? b->value.wideText.length : room;
        copyUnits(joined.units + joined.length, b->value.wideText.data, tail);
        joined.length += tail;
        // No terminator is written after the appended units; the length carries the text, and
        // hostCopy terminates the copy.
        return storeText(result, joined.units, joined.length);
    }

    // Every service of the host's base interface, each through its own entry.
    bool report(const char16_t* text) {
        // A missing host is the only reason to fail. The answers of the single services go into
        // the record but neither stop the sequence nor change the result.
        if (!host_) return false;
        beginHostCall("host.AddError");
        putResult(host_->AddError(7, u"Calc", text, 3));
        beginHostCall("host.RegisterProfileAs");
        putResult(host_->RegisterProfileAs(u"CalcProfile"));
        beginHostCall("host.SetEventBufferDepth");
        putResult(host_->SetEventBufferDepth(5));
        beginHostCall("host.GetEventBufferDepth -> ");
        putInt(host_->GetEventBufferDepth());
        putChar('\n');
        beginHostCall("host.ExternalEvent");
        putResult(host_->ExternalEvent(u"Calc", u"Report", text));
        beginHostCall("host.SetStatusLine");
        putResult(host_->SetStatusLine(text));
        host_->ResetStatusLine();
        beginHostCall("host.ResetStatusLine\n");
        host_->CleanEventBuffer();
        beginHostCall("host.CleanEventBuffer\n");
        VendorValue total{};
        storeInt(total, total_);
        beginHostCall("host.Write");
        putResult(host_->Write(u"Total", &total));
        VendorValue saved{};
        // Starting values that show in the record if the host leaves them alone: an error of -1
        // means Read did not set one.
        int32_t errorCode = -1;
        char16_t* errorDescription = nullptr;
        // Called before its line is begun, because the line consists of the answer.
        const bool read = host_->Read(u"Saved", &saved, &errorCode, &errorDescription);
        beginHostCall("host.Read -> ");
        put(read ? "true, " : "false, ");
        putValue(&saved);
        put(", error ");
        putInt(errorCode);
        putChar('\n');
        // Must come before release, which resets the type to empty. With a total of 5, an Int32
        // answer of 40 makes it 40; an answer of another type leaves 5.
        if (saved.type == kVendorInt32) total_ = saved.value.i32;
        // The answer's text is ours now; it goes back to the host's heap.
        release(saved);
        return true;
    }

    // Asks the host afresh on each use and keeps no pointer. The 0 in the recorded text is fixed
    // wording, not printed from kMsgBox, so the two must be kept in step.
    IMsgBoxNV* messageBox() {
        if (!host_) return nullptr;
        IInterfaceV* part = extendedHost()->QueryHostInterface(IAddInDefBaseExV::kMsgBox);
        beginHostCall("host.QueryHostInterface(0) -> ");
        putHex(reinterpret_cast<uintptr_t>(part));
        putChar('\n');
        return static_cast<IMsgBoxNV*>(part);
    }

    bool ask(const char16_t* question, VendorValue& result) {
        IMsgBoxNV* box = messageBox();
        if (!box) return false;
        // The host writes its answer straight into the caller's result. The value is recorded as
        // it then stands, even when the box reports false.
        const bool ok = box->ShowQueryBox(question, &result);
        beginHostCall("msgbox.ShowQueryBox -> ");
        put(ok ? "true, " : "false, ");
        putValue(&result);
        putChar('\n');
        return ok;
    }

    bool tell(const char16_t* message) {
        IMsgBoxNV* box = messageBox();
        if (!box) return false;
        beginHostCall("msgbox.ShowMessageBox");
        const bool ok = box->ShowMessageBox(message);
        putResult(ok);
        return ok;
    }

    bool hostText(VendorValue& result) {
        if (!host_) return false;
        IInterfaceV* part = extendedHost()->QueryHostInterface(IAddInDefBaseExV::kPlatformInfo);
        beginHostCall("host.QueryHostInterface(1) -> ");
        putHex(reinterpret_cast<uintptr_t>(part));
        putChar('\n');
        auto* info = static_cast<IPlatformInfoNV*>(part);
        if (!info) return false;
        const VendorHostInfo* block = info->GetHostInfo();
        beginHostCall("platform.GetHostInfo -> ");
        putHex(reinterpret_cast<uintptr_t>(block));
        putChar('\n');
        if (!block) return false;
        OwnText text;
        text.assign(block->userAgent, lengthOf(block->userAgent));
        const char16_t separator = u'|';
        const uint32_t versionLength = lengthOf(block->version);
        // The 4 covers two separators, one digit and a spare unit. An agent of 40 units and a
        // version of 19 make 63 and pass; a version of 20 is refused rather than cut.
        if (text.length + versionLength + 4 > OwnText::kCapacity) return false;
        text.units[text.length++] = separator;
        copyUnits(text.units + text.length, block->version, versionLength);
        text.length += versionLength;
        text.units[text.length++] = separator;
        // One unit was reserved, so only the last decimal digit of the kind is shown: 12 appears
        // as 2.
        text.units[text.length++] = static_cast<char16_t>(u'0' + block->applicationKind % 10);
        return storeText(result, text.units, text.length);
    }

    // Points into kClasses, which is static and outlives every component.
    const ClassDefinition* definition_;
    int32_t id_;
    uint32_t magic_;
    // This and the memory manager below are borrowed: the component uses them but never frees
    // them, so both must stay valid as long as calls may need them.
    IAddInDefBaseV* host_ = nullptr;
    IMemoryManagerV* memory_ = nullptr;
    int32_t total_ = 0;
    OwnText label_;
    OwnText last_;
};

// ---- The object pool ----

constexpr int kSlots = 16;
constexpr size_t kSlotSize = 512;
// Slots lie next to each other, so a larger object would run into its neighbour. The two texts
// alone take 2 * (64 * 2 + 4) = 264 bytes; raising their capacity may call for a larger slot.
static_assert(sizeof(VendorComponent) <= kSlotSize, "a component fits its slot");
// Since the slot size is a multiple of 8, aligning the array aligns each slot in it.
alignas(8) unsigned char gSlots[kSlots][kSlotSize];
bool gSlotUsed[kSlots];
// Numbers are not reused although slots are, so the record can tell apart two objects that lived
// at the same address.
int32_t gNextId = 1;

// Hands out the first free slot, or null while all 16 are taken; a seventeenth live component is
// thus refused until one is destroyed.
void* takeSlot() {
    for (int i = 0; i < kSlots; ++i) {
        if (!gSlotUsed[i]) {
            gSlotUsed[i] = true;
            return gSlots[i];
        }
    }
    return nullptr;
}

// Runs after the destructor, so a slot is marked free only once its object is finished. A pointer
// that is not the start of a slot matches nothing and is ignored.
void VendorComponent::operator delete(void* slot) {
    for (int i = 0; i < kSlots; ++i) {
        if (slot == gSlots[i]) gSlotUsed[i] = false;
    }
}

}  // namespace

// ---- Exports ----

extern "C" const char16_t* GetClassNames() {
    put("GetClassNames()\n");
    // These names must match the className entries in kClasses, since GetClassObject looks them up
    // there.
    return u"Calc|Echo";
}

extern "C" int32_t GetClassObject(const char16_t* className, IComponentLifecycleV** component) {
    put("GetClassObject(");
    putText(className);
    put(") -> ");
    const ClassDefinition* definition = nullptr;
    for (const ClassDefinition& candidate : kClasses) {
        if (same(candidate.className, className)) definition = &candidate;
    }
    // A slot is taken only when the class is known and there is somewhere to store the pointer, so
    // a refused request uses up neither a slot nor a number.
    void* slot = definition && component ? takeSlot() : nullptr;
    if (!slot) {
        put("0\n");
        return 0;
    }
    // The number completes the line, as in GetClassObject("Calc") -> Calc#1.
    const int32_t id = gNextId++;
    put(definition->label);
    putChar('#');
    putInt(id);
    putChar('\n');
    *component = new (slot) VendorComponent(definition, id);
    return 1;
}

extern "C" int32_t SetPlatformCapabilities(int32_t capabilities) {
    put("SetPlatformCapabilities(");
    putInt(capabilities);
    put(")\n");
    // The answer is fixed and does not depend on the capabilities passed in.
    return 2;
}

extern "C" int32_t DestroyObject(IComponentLifecycleV** component) {
    put("DestroyObject()\n");
    // The caller's pointer is cleared after the deletion, so a second call with the same variable
    // ends here with -1 instead of deleting twice.
    if (!component || !*component) return -1;
    delete *component;
    *component = nullptr;
    return 0;
}

extern "C" const char* VendorComponentLog() {
    // This is the live buffer, not a snapshot: later calls extend it and clearing empties it, so a
    // caller that wants to keep the text must copy it.
    return gRecord;
}

extern "C" void VendorComponentClearLog() {
    // Both steps are needed: the length sends new text to the start, and the terminator makes the
    // record read as empty until then. Components and their numbering carry on unchanged.
    gRecordLength = 0;
    gRecord[0] = '\0';
}
