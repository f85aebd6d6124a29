// A sample component library, written the way a component author writes one: against the
// contract header alone, in plain C++ without the standard library, so the same source builds
// for Linux, for Windows with mingw and for Microsoft's ABI without a C runtime. The classes
// and what a page sees of them are described in README.md beside this file.
//
//   Calculator (version 3)     values of every kind, properties, defaults, output parameters
//   Clock      (version 2)     events raised on a timer from a thread of its own
//   Desk       (version 1500)  the host's services; a single instance per page
#include "native/component_contract.h"
#include "sample_system.h"

#if defined(_WIN32)
// Serves three component classes through one object layout and one set of function tables; what
// differs between them sits in the records of kClasses. GetClassObject finds a record by name and
// createObject builds a SampleObject around it, which the host then completes through initialize
// and attachMemoryManager. A call arrives as an index: the members table checks it against the
// record, callMember checks the parameters, and the class's own function does the work. Only the
// clock runs threads, and stopTicker must join its ticker before the object is released.
#define SAMPLE_EXPORT extern "C" __declspec(dllexport)
#else
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// ---- Texts ----

uint32_t lengthOf(const NativeChar* text) {
    // A null text counts as empty, so putWide can be given a missing text and hands out an empty
    // one.
    uint32_t length = 0;
    while (text && text[length]) ++length;
    return length;
}

bool same(const NativeChar* a, const NativeChar* b) {
    // Two nulls are not the same either: a missing name matches no row, and the lookups answer -1
    // for it.
    if (!a || !b) return false;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // Both texts must end together. "Int" against "Int8" leaves the loop at zero against 8 and
    // fails, so a kind whose name begins another's is not mistaken for it.
    return *a == *b;
}

void copyUnits(NativeChar* target, const NativeChar* source, uint32_t count) {
    // With a count of 0 neither pointer is touched, which lets writeLabel pass a null text of
    // length 0.
    for (uint32_t i = 0; i < count; ++i) target[i] = source[i];
}

// A bounded text kept inside the object.
struct OwnText {
    // Counts text units only. The array has one more, so a full text of 64 units still has its
    // closing zero at units[64].
    static constexpr uint32_t kCapacity = 64;
    NativeChar units[kCapacity + 1];
    uint32_t length;

    bool assign(const NativeChar* text, uint32_t count) {
        // All or nothing: a text that is too long leaves the old one in place, where append would
        // cut it.
        if (count > kCapacity) return false;
        copyUnits(units, text, count);
        length = count;
        units[length] = 0;
        return true;
    }
    void append(const NativeChar* text) {
        // Keeps what fits and drops the rest: with 60 units held, a text of 10 adds its first 4.
        for (uint32_t i = 0; text[i] && length < kCapacity; ++i) units[length++] = text[i];
        units[length] = 0;
    }
    void appendNumber(int32_t value) {
        // Ten digits are enough for any 32-bit magnitude; the sign is appended separately.
        NativeChar digits[12];
        uint32_t count = 0;
        // Negating in unsigned arithmetic keeps the lowest value defined: -2147483648 becomes
        // 2147483648, which an int32_t cannot hold.
        uint32_t magnitude =
            value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        // The digits come out last first, so -305 is collected as 5, 0, 3 and written from the
        // back after the sign. Testing at the end of the loop gives 0 its one digit.
        do {
            digits[count++] = static_cast<NativeChar>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0) append(u"-");
        while (count && length < kCapacity) units[length++] = digits[--count];
        units[length] = 0;
    }
};

// ---- Values ----

NativeType typeOf(const NativeValue* value) {
    // A code that matches no known kind passes through unchanged: numberOf then refuses it and
    // callKindOf answers "Unknown".
    return static_cast<NativeType>(value->type);
}

void clearRecord(NativeValue* value) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(value);
    // Wipes the type code along with the payload, so a freed text's address does not stay behind
    // in the record.
    for (size_t i = 0; i < sizeof(NativeValue); ++i) bytes[i] = 0;
}

// A number of any numeric kind (page numbers arrive as Int32 or Float64).
bool numberOf(const NativeValue* value, double* number) {
    // Each kind is read from its own payload member, and a double holds all these values exactly,
    // 4294967295 included. Booleans, dates and texts are not numbers here. On failure number is
    // not written, and writeTotal depends on that.
    switch (typeOf(value)) {
        case NativeType::Int8:
            *number = value->value.int8Value;
            return true;
        case NativeType::UInt8:
            *number = value->value.uint8Value;
            return true;
        case NativeType::Int16:
            *number = value->value.int16Value;
            return true;
        case NativeType::UInt16:
            *number = value->value.uint16Value;
            return true;
        case NativeType::Int32:
        case NativeType::Int:
            *number = value->value.int32Value;
            return true;
        case NativeType::UInt32:
        case NativeType::UInt:
            *number = value->value.uint32Value;
            return true;
        case NativeType::Float32:
            *number = value->value.float32Value;
            return true;
        case NativeType::Float64:
            *number = value->value.float64Value;
            return true;
        default:
            return false;
    }
}

// A whole number within the 32-bit range.
bool integerOf(const NativeValue* value, int32_t* integer) {
    double number = 0;
    if (!numberOf(value, &number)) return false;
    // The range is checked on the double, before the cast, because converting a number that
    // int32_t cannot hold is undefined.
    if (number < -2147483648.0 || number > 2147483647.0) return false;
    const int32_t whole = static_cast<int32_t>(number);
    // The cast drops any fraction, so a number that had one no longer compares equal: 2.5 becomes
    // 2 and is refused, while 3.0 passes as 3.
    if (static_cast<double>(whole) != number) return false;
    *integer = whole;
    return true;
}

// The zero-terminated text of a WideString record; the host ends every buffer it makes with a
// zero unit.
const NativeChar* textOf(const NativeValue* value) {
    // A record of another kind and a text without data both give null, so callers need a single
    // test for a usable text.
    if (typeOf(value) != NativeType::WideString || !value->value.wideStringValue.data) {
        return nullptr;
    }
    return value->value.wideStringValue.data;
}

void putInt32(NativeValue* value, int32_t number) {
    // Overwrites the record without freeing what it held. A parameter that may carry a text has to
    // go through releasePayload first, as in callSplit.
    value->value.int32Value = number;
    value->type = static_cast<NativeTypeCode>(NativeType::Int32);
}

void putFloat64(NativeValue* value, double number) {
    value->value.float64Value = number;
    value->type = static_cast<NativeTypeCode>(NativeType::Float64);
}

void putBoolean(NativeValue* value, bool flag) {
    value->value.boolValue = flag ? 1 : 0;
    value->type = static_cast<NativeTypeCode>(NativeType::Boolean);
}

// Every text handed to the host comes from its memory manager: the host frees it.
bool putWide(IMemoryManager* memory, NativeValue* value, const NativeChar* text, uint32_t length) {
    void* block = nullptr;
    // The size covers the closing zero, while the stored length leaves it out: 5 units ask for (5
    // + 1) * 2 = 12 bytes and are recorded as 5. If the block cannot be had, the record is not
    // touched.
    if (!memory || !memory->table->Allocate(memory, &block, (length + 1) * sizeof(NativeChar))) {
        return false;
    }
    NativeChar* units = static_cast<NativeChar*>(block);
    copyUnits(units, text, length);
    units[length] = 0;
    value->value.wideStringValue.data = units;
    value->value.wideStringValue.length = length;
    value->type = static_cast<NativeTypeCode>(NativeType::WideString);
    return true;
}

bool putWide(IMemoryManager* memory, NativeValue* value, const NativeChar* text) {
    return putWide(memory, value, text, lengthOf(text));
}

// A record the host passed in may be replaced: its old text goes back to the host's heap.
void releasePayload(IMemoryManager* memory, NativeValue* value) {
    // The kind is read before clearRecord wipes it, since it decides whether there is a block to
    // give back. Without a memory manager the record is only cleared.
    const NativeType type = typeOf(value);
    if (memory && (type == NativeType::WideString || type == NativeType::String) &&
        value->value.blob) {
        void* block = value->value.blob;
        memory->table->Free(memory, &block);
    }
    clearRecord(value);
}

// ---- Objects ----

struct SampleObject;

// One row of a class's property table. Its position is the index that lookupProperty gives the
// host, so moving a row renumbers the properties.
struct PropertyInfo {
    const NativeChar* name;
    bool (*read)(SampleObject* object, NativeValue* value);   // null: not readable
    bool (*write)(SampleObject* object, NativeValue* value);  // null: not writable
};

// One row of a class's method table, again addressed by position. callMember guarantees call at
// least the declared number of parameter records, so the functions index them without a check of
// their own. returnsValue decides whether callFunction or callProcedure accepts the method.
struct MethodInfo {
    const NativeChar* name;
    int32_t parameters;
    bool returnsValue;
    // result is null for a method without a return value.
    bool (*call)(SampleObject* object, NativeValue* result, NativeValue* parameters);
    // Fills the default of a parameter the page left out; null when there are none.
    bool (*parameterDefault)(SampleObject* object, int32_t parameter, NativeValue* value);
};

// What tells one class from another at run time. The records are constant and shared by all
// instances of a class, so anything that changes belongs in SampleObject.
struct ClassInfo {
    const NativeChar* className;
    // Answered by extensionName, and also the source name that raiseEvent and reportError give the
    // host.
    const NativeChar* extension;
    int32_t version;
    const PropertyInfo* properties;
    int32_t propertyCount;
    const MethodInfo* methods;
    int32_t methodCount;
};

// One layout for all classes, each using its own group of fields. header has to stay first:
// objectAt subtracts offsets within ComponentObject, and DestroyObject casts the header's address
// straight to this type.
struct SampleObject {
    // The three table pointers the host calls through, at offsets 0, 4 and 8.
    ComponentObject header;
    const ClassInfo* info;
    // Stored by initialize. messageBoxes, hostInfo and reportError test it for null; the event and
    // status functions use it directly and need initialize to have succeeded.
    IAddInDefBase* host;
    IMemoryManager* memory;
    OwnText locale;
    // Set by shutdown; from then on callMember refuses every method.
    bool shutDown;

    // Calculator
    double total;
    OwnText label;
    OwnText secret;

    // Clock: the thread reads interval and count when it starts; ticks and running change
    // while the page reads them, so both are read and written atomically.
    int32_t interval;
    // The count given to Start, where 0 means no limit.
    int32_t tickLimit;
    int32_t ticks;
    int32_t running;
    // Needs no atomic access: callBurst writes it before its thread starts and joins that thread
    // before returning.
    int32_t burstCount;
    // Stays set from a successful Start until stopTicker joins the thread, so also after the last
    // tick: a thread that ended by itself still has to be joined.
    sample_system::Thread* ticker;
    // Made with the object and used again by each run, which is why stopTicker clears it.
    sample_system::Signal* stop;

    // Desk
    int32_t visits;
};

int32_t loadAtomic(const int32_t* value) {
    // A compiler built-in on a plain int32_t: the object is laid over raw memory without a
    // constructor, so its fields stay plain types.
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

void storeAtomic(int32_t* value, int32_t number) {
    __atomic_store_n(value, number, __ATOMIC_SEQ_CST);
}

// Every table entry receives the address of the table pointer it was found through.
SampleObject* objectAt(void* tablePointer, size_t offset) {
    // With the members pointer at offset 4, a call that receives 0x1004 belongs to the object at
    // 0x1000. Each table's functions must therefore use the helper with their own offset.
    return reinterpret_cast<SampleObject*>(reinterpret_cast<uintptr_t>(tablePointer) - offset);
}
SampleObject* fromLifecycle(IComponentLifecycle* self) {
    return objectAt(self, offsetof(ComponentObject, lifecycle));
}
SampleObject* fromMembers(IComponentMembers* self) {
    return objectAt(self, offsetof(ComponentObject, members));
}
SampleObject* fromLocale(IComponentLocale* self) {
    return objectAt(self, offsetof(ComponentObject, locale));
}

IAddInDefBaseEx* extendedHost(SampleObject* object) {
    // The interface handed to Initialize is always the extended one.
    return reinterpret_cast<IAddInDefBaseEx*>(object->host);
}

IMsgBoxN* messageBoxes(SampleObject* object) {
    // No host, no message boxes: callAsk and callTell turn the null into a refused call.
    if (!object->host) return nullptr;
    IAddInDefBaseEx* host = extendedHost(object);
    return MsgBoxFromInterface(host->table->QueryHostInterface(host, TOLVEX_HOST_INTERFACE_MSGBOX));
}

const HostInfo* hostInfo(SampleObject* object) {
    if (!object->host) return nullptr;
    IAddInDefBaseEx* host = extendedHost(object);
    IPlatformInfoN* platform = PlatformInfoFromInterface(
        host->table->QueryHostInterface(host, TOLVEX_HOST_INTERFACE_PLATFORM_INFO));
    // Null when there is no host or it does not offer this interface; the Desk functions that use
    // the information then fail.
    return platform ? platform->table->GetHostInfo(platform) : nullptr;
}

bool reportError(SampleObject* object, uint16_t code, const NativeChar* description) {
    if (object->host) {
        object->host->table->AddError(object->host, code, object->info->extension, description, 0);
    }
    // The answer is false in every case, so a method can report and refuse in one return
    // statement.
    return false;
}

// ---- Calculator ----

bool readTotal(SampleObject* object, NativeValue* value) {
    putFloat64(value, object->total);
    return true;
}
bool writeTotal(SampleObject* object, NativeValue* value) {
    // numberOf writes only on success, so a refused value leaves the total as it was.
    return numberOf(value, &object->total);
}
bool readLabel(SampleObject* object, NativeValue* value) {
    return putWide(object->memory, value, object->label.units, object->label.length);
}
bool writeLabel(SampleObject* object, NativeValue* value) {
    // Only texts, and at most 64 units of them: anything else is refused.
    if (typeOf(value) != NativeType::WideString) return false;
    const NativeWideString& text = value->value.wideStringValue;
    // Takes the length from the record instead of looking for a zero. Null data counts as an empty
    // text and so clears the label.
    return object->label.assign(text.data, text.data ? text.length : 0);
}
bool readLocale(SampleObject* object, NativeValue* value) {
    return putWide(object->memory, value, object->locale.units, object->locale.length);
}
bool readReleased(SampleObject*, NativeValue* value) {
    // An automation date: noon of Saturday, 1 January 2000.
    value->value.dateValue = 36526.5;
    value->type = static_cast<NativeTypeCode>(NativeType::Date);
    return true;
}
bool writeSecret(SampleObject* object, NativeValue* value) {
    const NativeChar* text = textOf(value);
    // The length is found by the closing zero here. A missing text or one above 64 units is
    // refused and the former secret stays.
    return text && object->secret.assign(text, lengthOf(text));
}

// A null function makes a property one-way: Secret can be set but not read, Locale and Released
// only read. propertyReadable and propertyWritable answer from these nulls.
const PropertyInfo kCalculatorProperties[] = {
    {u"Total", readTotal, writeTotal}, {u"Label", readLabel, writeLabel},
    {u"Locale", readLocale, nullptr},  {u"Released", readReleased, nullptr},
    {u"Secret", nullptr, writeSecret},
};

bool callAdd(SampleObject*, NativeValue* result, NativeValue* parameters) {
    double a = 0, b = 0;
    if (!numberOf(&parameters[0], &a) || !numberOf(&parameters[1], &b)) return false;
    putFloat64(result, a + b);
    return true;
}
bool defaultAdd(SampleObject*, int32_t parameter, NativeValue* value) {
    // Only the second operand may be left out: Add(5) is completed to 5 + 1 = 6.
    if (parameter != 1) return false;
    putInt32(value, 1);
    return true;
}

bool callDivide(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    double a = 0, b = 0;
    if (!numberOf(&parameters[0], &a) || !numberOf(&parameters[1], &b)) {
        return reportError(object, 1, u"Divide takes two numbers");
    }
    // Minus zero compares equal to 0 as well, so neither sign of zero gets through to the
    // division.
    if (b == 0) return reportError(object, 2, u"Division by zero");
    putFloat64(result, a / b);
    return true;
}

bool callSplit(SampleObject* object, NativeValue*, NativeValue* parameters) {
    // Output parameters: the whole part goes into parameter 1, the fraction into 2.
    double number = 0;
    // The upper bound is 2147483648, exclusive, because the fraction is cut off before the cast's
    // result is stored: 2147483647.5 still has a whole part that fits.
    if (!numberOf(&parameters[0], &number) || number < -2147483648.0 || number >= 2147483648.0) {
        return reportError(object, 3, u"Split takes a number");
    }
    // The cast cuts towards zero, so both parts keep the sign: -2.75 splits into -2 and -0.75.
    const int32_t whole = static_cast<int32_t>(number);
    // Texts the page passed in the output positions are freed before the numbers overwrite the
    // only pointers to them.
    releasePayload(object->memory, &parameters[1]);
    releasePayload(object->memory, &parameters[2]);
    putInt32(&parameters[1], whole);
    putFloat64(&parameters[2], number - whole);
    return true;
}

bool callSwap(SampleObject*, NativeValue*, NativeValue* parameters) {
    // Whole records change places, payloads with them: nothing is freed or made.
    NativeValue held = parameters[0];
    parameters[0] = parameters[1];
    parameters[1] = held;
    return true;
}

bool callAccumulate(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    double number = 0;
    if (!numberOf(&parameters[0], &number)) return false;
    // Works on the same total as the Total property and Clear: with Total at 3, Accumulate(2)
    // answers 5 and leaves 5 behind.
    object->total += number;
    putFloat64(result, object->total);
    return true;
}

bool callClear(SampleObject* object, NativeValue*, NativeValue*) {
    object->total = 0;
    return true;
}

bool callVerify(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    const NativeChar* text = textOf(&parameters[0]);
    // While no secret is set nothing verifies; without the length test an empty text would match
    // the empty secret.
    putBoolean(result, text && object->secret.length > 0 && same(text, object->secret.units));
    return true;
}

struct KindName {
    NativeType type;
    const NativeChar* name;
};

const KindName kKindNames[] = {
    {NativeType::Empty, u"Empty"},       {NativeType::Null, u"Null"},
    {NativeType::Int16, u"Int16"},       {NativeType::Int32, u"Int32"},
    {NativeType::Float32, u"Float32"},   {NativeType::Float64, u"Float64"},
    {NativeType::Date, u"Date"},         {NativeType::Time, u"Time"},
    {NativeType::String, u"String"},     {NativeType::Boolean, u"Boolean"},
    {NativeType::ValueRef, u"ValueRef"}, {NativeType::Int8, u"Int8"},
    {NativeType::UInt8, u"UInt8"},       {NativeType::UInt16, u"UInt16"},
    {NativeType::UInt32, u"UInt32"},     {NativeType::Int, u"Int"},
    {NativeType::UInt, u"UInt"},         {NativeType::WideString, u"WideString"},
    {NativeType::Blob, u"Blob"},
};

bool callKindOf(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    // The first row with the record's type wins, and a type without a row falls through to
    // "Unknown".
    for (const KindName& kind : kKindNames) {
        if (kind.type == typeOf(&parameters[0])) return putWide(object->memory, result, kind.name);
    }
    return putWide(object->memory, result, u"Unknown");
}

// One value of each kind the host turns into a script value.
bool callSample(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    const NativeChar* kind = textOf(&parameters[0]);
    if (!kind) return reportError(object, 4, u"Sample takes the name of a kind");
    NativeValuePayload& value = result->value;
    // Each branch fills one payload member and notes its kind; the type is stored once, at the
    // end. A refused kind therefore leaves the result untouched.
    NativeType type = NativeType::Empty;
    if (same(kind, u"Empty")) {
        type = NativeType::Empty;
    } else if (same(kind, u"Null")) {
        type = NativeType::Null;
    } else if (same(kind, u"Boolean")) {
        value.boolValue = 1;
        type = NativeType::Boolean;
    } else if (same(kind, u"Int8")) {
        value.int8Value = -8;
        type = NativeType::Int8;
    } else if (same(kind, u"UInt8")) {
        value.uint8Value = 200;
        type = NativeType::UInt8;
    } else if (same(kind, u"Int16")) {
        value.int16Value = -16000;
        type = NativeType::Int16;
    } else if (same(kind, u"UInt16")) {
        value.uint16Value = 60000;
        type = NativeType::UInt16;
    } else if (same(kind, u"Int32")) {
        value.int32Value = -2000000000;
        type = NativeType::Int32;
    } else if (same(kind, u"UInt32")) {
        value.uint32Value = 4000000000u;  // the page sees the same 32 bits as a signed integer
        type = NativeType::UInt32;
    } else if (same(kind, u"Int")) {
        value.int32Value = 19;
        type = NativeType::Int;
    } else if (same(kind, u"UInt")) {
        value.uint32Value = 20;
        type = NativeType::UInt;
    } else if (same(kind, u"Float32")) {
        value.float32Value = 0.5f;
        type = NativeType::Float32;
    } else if (same(kind, u"Float64")) {
        value.float64Value = 3.25;
        type = NativeType::Float64;
    } else if (same(kind, u"Date")) {
        value.dateValue = 36891.0;  // midnight at the start of Sunday, 31 December 2000
        type = NativeType::Date;
    } else if (same(kind, u"Time")) {
        // 09:30:00 on Tuesday, 14 July 2026, the 195th day of its year.
        const NativeTime time = {0, 30, 9, 14, 6, 126, 2, 194, 0};
        // The fields count as in C's tm: month 6 is July, year 126 is 1900 + 126 = 2026, weekday 2
        // is Tuesday, and day 194 counts from 0.
        value.timeValue = time;
        type = NativeType::Time;
    } else if (same(kind, u"String")) {
        static const char kBytes[] = "bytes: caf\xc3\xa9";
        // sizeof includes the literal's closing zero, which is taken off: 11 characters make 12
        // bytes, as the accented letter takes two in UTF-8. No zero is copied, so the length alone
        // marks the end of this text.
        const uint32_t length = sizeof(kBytes) - 1;
        void* block = nullptr;
        if (!object->memory->table->Allocate(object->memory, &block, length)) return false;
        char* bytes = static_cast<char*>(block);
        for (uint32_t i = 0; i < length; ++i) bytes[i] = kBytes[i];
        value.stringValue.data = bytes;
        value.stringValue.length = length;
        type = NativeType::String;
    } else if (same(kind, u"WideString")) {
        // putWide fills in the type itself, so this branch does not need the common ending.
        return putWide(object->memory, result, u"wide: \u00e9t\u00e9 \u263a");
    } else {
        return reportError(object, 5, u"No such kind");
    }
    result->type = static_cast<NativeTypeCode>(type);
    return true;
}

const MethodInfo kCalculatorMethods[] = {
    {u"Add", 2, true, callAdd, defaultAdd},
    {u"Divide", 2, true, callDivide, nullptr},
    {u"Split", 3, false, callSplit, nullptr},
    {u"Swap", 2, false, callSwap, nullptr},
    {u"Accumulate", 1, true, callAccumulate, nullptr},
    {u"Clear", 0, false, callClear, nullptr},
    {u"Verify", 1, true, callVerify, nullptr},
    {u"KindOf", 1, true, callKindOf, nullptr},
    {u"Sample", 1, true, callSample, nullptr},
};

// ---- Clock ----

bool raiseEvent(SampleObject* object, const NativeChar* message, int32_t number) {
    // The text lives on the raising thread's own stack, so the ticker and a burst can raise events
    // at the same time without sharing a buffer.
    OwnText data = {};
    data.appendNumber(number);
    return object->host->table->ExternalEvent(object->host, object->info->extension, message,
                                              data.units) != 0;
}

// The ticker thread: one event per interval until its count is reached or it is stopped.
// The state an event announces is stored before the event is raised: the page reads the
// properties in the event's handler, which may run before this thread takes its next step.
void tick(void* data) {
    SampleObject* object = static_cast<SampleObject*>(data);
    // Copied once, so a change of Interval during a run does not reach this thread.
    const uint32_t interval = static_cast<uint32_t>(object->interval);
    const int32_t limit = object->tickLimit;
    for (int32_t n = 1; limit == 0 || n <= limit; ++n) {
        // The wait comes before the event, so the first tick follows one interval after Start. A
        // true answer means the stop signal was raised and ends the thread without another event.
        if (sample_system::waitForSignal(object->stop, interval)) break;
        storeAtomic(&object->ticks, n);
        if (n == limit) storeAtomic(&object->running, 0);  // the last tick: the clock stops
        raiseEvent(object, u"tick", n);
    }
    // Covers the way out through the signal; after a full count running is already 0.
    storeAtomic(&object->running, 0);
}

void stopTicker(SampleObject* object) {
    // shutdown and destroyObject call this for objects of every class, and a Calculator or Desk
    // has no ticker. It also makes a repeated Stop harmless.
    if (!object->ticker) return;
    // The order matters. Cleared before the join, the signal could be missed by the thread and the
    // join would not end; left raised, it would end the next run at its first wait.
    sample_system::raiseSignal(object->stop);
    sample_system::joinThread(object->ticker);
    object->ticker = nullptr;
    sample_system::clearSignal(object->stop);
    storeAtomic(&object->running, 0);
}

bool readInterval(SampleObject* object, NativeValue* value) {
    putInt32(value, object->interval);
    return true;
}
bool writeInterval(SampleObject* object, NativeValue* value) {
    int32_t interval = 0;
    // Whole numbers from 1 to 60000 are taken; 0, 2.5 or 60001 is refused and the former interval
    // stays.
    if (!integerOf(value, &interval) || interval < 1 || interval > 60000) return false;
    object->interval = interval;  // taken by the next Start
    return true;
}
bool readRunning(SampleObject* object, NativeValue* value) {
    putBoolean(value, loadAtomic(&object->running) != 0);
    return true;
}
bool readTicks(SampleObject* object, NativeValue* value) {
    putInt32(value, loadAtomic(&object->ticks));
    return true;
}
bool readDepth(SampleObject* object, NativeValue* value) {
    putInt32(value, object->host->table->GetEventBufferDepth(object->host));
    return true;
}
bool writeDepth(SampleObject* object, NativeValue* value) {
    int32_t depth = 0;
    // The host is asked only when the value is a whole number; which depths are acceptable is left
    // to its answer.
    return integerOf(value, &depth) &&
           object->host->table->SetEventBufferDepth(object->host, depth) != 0;
}

const PropertyInfo kClockProperties[] = {
    {u"Interval", readInterval, writeInterval},
    {u"Running", readRunning, nullptr},
    {u"Ticks", readTicks, nullptr},
    {u"EventBufferDepth", readDepth, writeDepth},
};

bool callStart(SampleObject* object, NativeValue*, NativeValue* parameters) {
    int32_t count = 0;
    // Checked before the old run is stopped, so a bad count leaves a running clock alone.
    if (!integerOf(&parameters[0], &count) || count < 0) {
        return reportError(object, 6, u"Start takes a count of ticks (0: until Stop)");
    }
    // A second Start replaces the first. The join also means that no older thread is reading the
    // fields set next.
    stopTicker(object);
    object->tickLimit = count;
    storeAtomic(&object->ticks, 0);
    // Has to come before the thread starts: set afterwards, this 1 could overwrite the 0 of a
    // thread that had already finished, and the clock would look as if it ran for ever.
    storeAtomic(&object->running, 1);
    object->ticker = sample_system::startThread(tick, object);
    if (!object->ticker) {
        // No thread will reset the flag in this case, so it is taken back here.
        storeAtomic(&object->running, 0);
        return reportError(object, 7, u"No thread for the clock");
    }
    return true;
}
bool defaultStart(SampleObject*, int32_t parameter, NativeValue* value) {
    if (parameter != 0) return false;
    // Start without a count runs for ten ticks, not until Stop.
    putInt32(value, 10);
    return true;
}

bool callStop(SampleObject* object, NativeValue*, NativeValue*) {
    stopTicker(object);
    return true;
}

void burst(void* data) {
    SampleObject* object = static_cast<SampleObject*>(data);
    // Numbers the events from 1 and raises them without a pause; a burstCount of 0 raises none.
    // Events the host refuses are not repeated.
    for (int32_t n = 1; n <= object->burstCount; ++n) raiseEvent(object, u"burst", n);
}

bool callBurst(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    // The events are raised from a thread of the component's own, and the call waits for it:
    // none of them can reach the page before the call returns, so the event buffer depth
    // decides how many arrive.
    int32_t count = 0;
    if (!integerOf(&parameters[0], &count) || count < 0) {
        return reportError(object, 8, u"Burst takes a count of events");
    }
    object->burstCount = count;
    // Kept in a local and not in ticker, so a clock that is running goes on ticking during the
    // burst.
    sample_system::Thread* thread = sample_system::startThread(burst, object);
    if (!thread) return reportError(object, 7, u"No thread for the clock");
    sample_system::joinThread(thread);
    // Answers the number of events raised, not the number the host accepted.
    putInt32(result, count);
    return true;
}

const MethodInfo kClockMethods[] = {
    {u"Start", 1, false, callStart, defaultStart},
    {u"Stop", 0, false, callStop, nullptr},
    {u"Burst", 1, true, callBurst, nullptr},
};

// ---- Desk ----

bool readVisits(SampleObject* object, NativeValue* value) {
    putInt32(value, object->visits);
    return true;
}
bool writeVisits(SampleObject* object, NativeValue* value) {
    // As in writeTotal, a refused value leaves the field unchanged.
    return integerOf(value, &object->visits);
}
bool readUserAgent(SampleObject* object, NativeValue* value) {
    const HostInfo* info = hostInfo(object);
    // The text is copied, so the page's value does not depend on the host's own record. A missing
    // user agent is answered as an empty text.
    return info && putWide(object->memory, value, info->userAgent);
}
bool readHostVersion(SampleObject* object, NativeValue* value) {
    const HostInfo* info = hostInfo(object);
    return info && putWide(object->memory, value, info->version);
}
bool readHostKind(SampleObject* object, NativeValue* value) {
    const HostInfo* info = hostInfo(object);
    if (!info) return false;
    putInt32(value, info->applicationKind);
    return true;
}

const PropertyInfo kDeskProperties[] = {
    {u"Visits", readVisits, writeVisits},
    {u"UserAgent", readUserAgent, nullptr},
    {u"HostVersion", readHostVersion, nullptr},
    {u"HostKind", readHostKind, nullptr},
};

bool callAsk(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    IMsgBoxN* boxes = messageBoxes(object);
    const NativeChar* question = textOf(&parameters[0]);
    // Both must be there before the box is opened: the service from the host and a text from the
    // page.
    if (!boxes || !question) return false;
    // The answer's payload came from the host's heap and goes straight back as the result.
    return boxes->table->ShowQueryBox(boxes, question, result) != 0;
}

bool callTell(SampleObject* object, NativeValue*, NativeValue* parameters) {
    IMsgBoxN* boxes = messageBoxes(object);
    const NativeChar* message = textOf(&parameters[0]);
    return boxes && message && boxes->table->ShowMessageBox(boxes, message) != 0;
}
bool defaultTell(SampleObject* object, int32_t parameter, NativeValue* value) {
    // A default's text is freed by the host like any other: it comes from its heap.
    return parameter == 0 && putWide(object->memory, value, u"Hello from the desk");
}

bool callStatus(SampleObject* object, NativeValue*, NativeValue* parameters) {
    const NativeChar* text = textOf(&parameters[0]);
    return text && object->host->table->SetStatusLine(object->host, text) != 0;
}

bool callResetStatus(SampleObject* object, NativeValue*, NativeValue*) {
    object->host->table->ResetStatusLine(object->host);
    return true;
}

bool callSave(SampleObject* object, NativeValue*, NativeValue* parameters) {
    const NativeChar* key = textOf(&parameters[0]);
    // The value record goes to the host as it came, whatever its kind; only the key has to be a
    // text.
    return key && object->host->table->Write(object->host, key, &parameters[1]) != 0;
}

bool callLoad(SampleObject* object, NativeValue* result, NativeValue* parameters) {
    const NativeChar* key = textOf(&parameters[0]);
    if (!key) return false;
    int32_t errorCode = 0;
    NativeChar* errorDescription = nullptr;
    // The stored value, payload included, becomes the result as it is.
    return object->host->table->Read(object->host, key, result, &errorCode, &errorDescription) != 0;
}

bool callReport(SampleObject* object, NativeValue*, NativeValue* parameters) {
    const NativeChar* description = textOf(&parameters[0]);
    int32_t code = 0;
    // AddError takes the code as 16 bits. Without the upper bound 70000 would be cut to 70000 -
    // 65536 = 4464 and reported as a different code.
    if (!description || !integerOf(&parameters[1], &code) || code < 0 || code > 65535) {
        return false;
    }
    return object->host->table->AddError(object->host, static_cast<uint16_t>(code), u"Desk",
                                         description, 0) != 0;
}
bool defaultReport(SampleObject*, int32_t parameter, NativeValue* value) {
    // Only the code has a default, 100; the description must come from the page.
    if (parameter != 1) return false;
    putInt32(value, 100);
    return true;
}

bool callProfile(SampleObject* object, NativeValue*, NativeValue* parameters) {
    const NativeChar* name = textOf(&parameters[0]);
    return name && object->host->table->RegisterProfileAs(object->host, name) != 0;
}

bool callHostInfo(SampleObject* object, NativeValue* result, NativeValue*) {
    const HostInfo* info = hostInfo(object);
    if (!info) return false;
    OwnText text = {};
    // append reads its text without a null test, so missing fields are replaced by an empty text.
    // The separators are written either way, so a missing field leaves its place empty.
    text.append(info->userAgent ? info->userAgent : u"");
    text.append(u"|");
    text.append(info->version ? info->version : u"");
    text.append(u"|");
    text.appendNumber(info->applicationKind);
    return putWide(object->memory, result, text.units, text.length);
}

bool callVisit(SampleObject* object, NativeValue* result, NativeValue*) {
    // Raised before it is answered, so the first visit after Visits was set to 0 answers 1.
    putInt32(result, ++object->visits);
    return true;
}

const MethodInfo kDeskMethods[] = {
    {u"Ask", 1, true, callAsk, nullptr},
    {u"Tell", 1, false, callTell, defaultTell},
    {u"Status", 1, false, callStatus, nullptr},
    {u"ResetStatus", 0, false, callResetStatus, nullptr},
    {u"Save", 2, false, callSave, nullptr},
    {u"Load", 1, true, callLoad, nullptr},
    {u"Report", 2, false, callReport, defaultReport},
    {u"Profile", 1, false, callProfile, nullptr},
    {u"HostInfo", 0, true, callHostInfo, nullptr},
    {u"Visit", 0, true, callVisit, nullptr},
};

// Works on arrays only: given a pointer, it would divide the pointer's size and yield a wrong
// count.
#define SAMPLE_COUNT(table) static_cast<int32_t>(sizeof(table) / sizeof((table)[0]))

// The lookup goes by name, so the order is free, but the names must agree with the list
// GetClassNames answers. The counts are taken from the tables, so a new row needs no other change
// here.
const ClassInfo kClasses[] = {
    {u"Calculator", u"Calculator", 3, kCalculatorProperties, SAMPLE_COUNT(kCalculatorProperties),
     kCalculatorMethods, SAMPLE_COUNT(kCalculatorMethods)},
    {u"Clock", u"Clock", 2, kClockProperties, SAMPLE_COUNT(kClockProperties), kClockMethods,
     SAMPLE_COUNT(kClockMethods)},
    // A version from 1000 to 1999 makes the host hand every page request the same instance.
    {u"Desk", u"Desk", 1500, kDeskProperties, SAMPLE_COUNT(kDeskProperties), kDeskMethods,
     SAMPLE_COUNT(kDeskMethods)},
};

// ---- Lifecycle table ----

// Entry 0 of each table is never called by the host.
void TOLVEX_STDCALL placeholder(void*) {}

NativeBool TOLVEX_STDCALL initialize(IComponentLifecycle* self, IAddInDefBase* host) {
    SampleObject* object = fromLifecycle(self);
    object->host = host;
    // A null host is stored but refused, so the host side learns that the object is not usable.
    return host ? 1 : 0;
}

NativeBool TOLVEX_STDCALL attachMemoryManager(IComponentLifecycle* self, IMemoryManager* memory) {
    fromLifecycle(self)->memory = memory;
    return memory ? 1 : 0;
}

int32_t TOLVEX_STDCALL componentVersion(IComponentLifecycle* self) {
    return fromLifecycle(self)->info->version;
}

void TOLVEX_STDCALL shutdown(IComponentLifecycle* self) {
    SampleObject* object = fromLifecycle(self);
    // No event may follow the end: the host's services go away with the component.
    stopTicker(object);
    // With the ticker joined and methods refused from here on, no later Start can bring a thread
    // back.
    object->shutDown = true;
}

// The host finds each function by its position, so the order has to follow the contract's table.
const IComponentLifecycleTable kLifecycleTable = {
    placeholder, initialize, attachMemoryManager, componentVersion, shutdown,
};

// ---- Members table ----

NativeBool TOLVEX_STDCALL extensionName(IComponentMembers* self, NativeChar** name) {
    SampleObject* object = fromMembers(self);
    // A temporary record, so that putWide can make the copy. Only the data pointer is handed on,
    // and the block then belongs to the host.
    NativeValue text = {};
    if (!name || !putWide(object->memory, &text, object->info->extension)) return 0;
    *name = text.value.wideStringValue.data;
    return 1;
}

int32_t TOLVEX_STDCALL propertyCount(IComponentMembers* self) {
    return fromMembers(self)->info->propertyCount;
}

int32_t TOLVEX_STDCALL lookupProperty(IComponentMembers* self, const NativeChar* name) {
    const ClassInfo* info = fromMembers(self)->info;
    for (int32_t i = 0; i < info->propertyCount; ++i) {
        // The comparison is exact, case included: "total" does not find "Total" and ends at -1.
        if (same(name, info->properties[i].name)) return i;
    }
    return -1;
}

const PropertyInfo* propertyAt(IComponentMembers* self, int32_t index) {
    const ClassInfo* info = fromMembers(self)->info;
    // The one place where property indexes are checked. The -1 of a failed lookup gives null like
    // any other index out of range, and the callers turn that into an empty name or a refusal.
    return index >= 0 && index < info->propertyCount ? &info->properties[index] : nullptr;
}

const NativeChar* TOLVEX_STDCALL propertyNameAt(IComponentMembers* self, int32_t index, int32_t) {
    const PropertyInfo* property = propertyAt(self, index);
    return property ? property->name : u"";
}

NativeBool TOLVEX_STDCALL readProperty(IComponentMembers* self, int32_t index, NativeValue* value) {
    const PropertyInfo* property = propertyAt(self, index);
    // A property without a reader is refused here, so the null in its row is never called.
    if (!property || !property->read || !value) return 0;
    return property->read(fromMembers(self), value) ? 1 : 0;
}

NativeBool TOLVEX_STDCALL writeProperty(IComponentMembers* self, int32_t index,
                                        NativeValue* value) {
    const PropertyInfo* property = propertyAt(self, index);
    if (!property || !property->write || !value) return 0;
    return property->write(fromMembers(self), value) ? 1 : 0;
}

NativeBool TOLVEX_STDCALL propertyReadable(IComponentMembers* self, int32_t index) {
    const PropertyInfo* property = propertyAt(self, index);
    return property && property->read ? 1 : 0;
}

NativeBool TOLVEX_STDCALL propertyWritable(IComponentMembers* self, int32_t index) {
    const PropertyInfo* property = propertyAt(self, index);
    return property && property->write ? 1 : 0;
}

int32_t TOLVEX_STDCALL methodCount(IComponentMembers* self) {
    return fromMembers(self)->info->methodCount;
}

int32_t TOLVEX_STDCALL lookupMethod(IComponentMembers* self, const NativeChar* name) {
    const ClassInfo* info = fromMembers(self)->info;
    for (int32_t i = 0; i < info->methodCount; ++i) {
        if (same(name, info->methods[i].name)) return i;
    }
    return -1;
}

const MethodInfo* methodAt(IComponentMembers* self, int32_t index) {
    const ClassInfo* info = fromMembers(self)->info;
    // The counterpart of propertyAt: every use of a method index passes through this check first.
    return index >= 0 && index < info->methodCount ? &info->methods[index] : nullptr;
}

const NativeChar* TOLVEX_STDCALL methodNameAt(IComponentMembers* self, int32_t index, int32_t) {
    const MethodInfo* method = methodAt(self, index);
    return method ? method->name : u"";
}

int32_t TOLVEX_STDCALL parameterCount(IComponentMembers* self, int32_t index) {
    const MethodInfo* method = methodAt(self, index);
    return method ? method->parameters : 0;
}

NativeBool TOLVEX_STDCALL parameterDefault(IComponentMembers* self, int32_t index,
                                           int32_t parameter, NativeValue* value) {
    const MethodInfo* method = methodAt(self, index);
    // For a method without defaults, or a parameter its function does not know, the answer is 0
    // and value is left alone.
    if (!method || !method->parameterDefault || !value) return 0;
    return method->parameterDefault(fromMembers(self), parameter, value) ? 1 : 0;
}

NativeBool TOLVEX_STDCALL hasReturnValue(IComponentMembers* self, int32_t index) {
    const MethodInfo* method = methodAt(self, index);
    return method && method->returnsValue ? 1 : 0;
}

// Every method reads its parameters by position; a call with fewer records than the method
// declares is refused rather than read past.
bool callMember(IComponentMembers* self, int32_t index, NativeValue* result,
                NativeValue* parameters, int32_t count) {
    const MethodInfo* method = methodAt(self, index);
    // Records beyond the declared number are accepted and ignored. A null array is fine only for a
    // method that takes nothing, such as Clear.
    if (!method || count < method->parameters || (method->parameters > 0 && !parameters)) {
        return false;
    }
    SampleObject* object = fromMembers(self);
    if (object->shutDown) return false;
    return method->call(object, result, parameters);
}

NativeBool TOLVEX_STDCALL callProcedure(IComponentMembers* self, int32_t index,
                                        NativeValue* parameters, int32_t count) {
    const MethodInfo* method = methodAt(self, index);
    // A method with a return value would write through the null result passed below, so it is
    // refused here.
    if (!method || method->returnsValue) return 0;
    return callMember(self, index, nullptr, parameters, count) ? 1 : 0;
}

NativeBool TOLVEX_STDCALL callFunction(IComponentMembers* self, int32_t index, NativeValue* result,
                                       NativeValue* parameters, int32_t count) {
    const MethodInfo* method = methodAt(self, index);
    // The opposite case: a method without a return value would leave result unfilled while the
    // call reported success.
    if (!method || !method->returnsValue || !result) return 0;
    return callMember(self, index, result, parameters, count) ? 1 : 0;
}

const IComponentMembersTable kMembersTable = {
    placeholder,   extensionName, propertyCount,    lookupProperty,   propertyNameAt,
    readProperty,  writeProperty, propertyReadable, propertyWritable, methodCount,
    lookupMethod,  methodNameAt,  parameterCount,   parameterDefault, hasReturnValue,
    callProcedure, callFunction,
};

// ---- Locale table ----

void TOLVEX_STDCALL setLocaleName(IComponentLocale* self, const NativeChar* locale) {
    SampleObject* object = fromLocale(self);
    // Emptied first, because append adds to what is there. A null name thus leaves an empty
    // locale, and a name above 64 units is cut.
    object->locale.length = 0;
    object->locale.units[0] = 0;
    if (locale) object->locale.append(locale);
}

const IComponentLocaleTable kLocaleTable = {placeholder, setLocaleName};

SampleObject* createObject(const ClassInfo* info) {
    SampleObject* object =
        static_cast<SampleObject*>(sample_system::allocate(sizeof(SampleObject)));
    // Only some fields are set below. The others, ticker among them, must already be zero in the
    // block: stopTicker takes any other value for a thread to join.
    if (!object) return nullptr;
    object->header.lifecycle.table = &kLifecycleTable;
    object->header.members.table = &kMembersTable;
    object->header.locale.table = &kLocaleTable;
    object->info = info;
    // The interval until the page sets one; it lies within the range writeInterval accepts.
    object->interval = 100;
    object->stop = sample_system::createSignal();
    // The signal is what ends a clock, so an object without one is not handed out. Nobody else
    // knows the block yet, so releasing it undoes everything.
    if (!object->stop) {
        sample_system::release(object);
        return nullptr;
    }
    return object;
}

void destroyObject(SampleObject* object) {
    // Comes first because the ticker waits on the signal and reads the object, and both go next.
    // After a shutdown there is nothing left to join.
    stopTicker(object);
    sample_system::destroySignal(object->stop);
    sample_system::release(object);
}

}  // namespace

// ---- Library exports ----

SAMPLE_EXPORT const NativeChar* TOLVEX_CDECL GetClassNames() {
    return u"Calculator|Clock|Desk";
}

SAMPLE_EXPORT int32_t TOLVEX_CDECL GetClassObject(const NativeChar* className,
                                                  ComponentObject** component) {
    // Without a place for the answer nothing is created, since the new object could not be
    // returned or freed.
    if (!component) return 0;
    for (const ClassInfo& info : kClasses) {
        if (!same(className, info.className)) continue;
        // info is a reference into kClasses, so the address kept in the object stays valid; a copy
        // made by the loop would be gone after this pass.
        SampleObject* object = createObject(&info);
        if (!object) return 0;
        *component = &object->header;
        return 1;
    }
    return 0;
}

SAMPLE_EXPORT int32_t TOLVEX_CDECL SetPlatformCapabilities(int32_t capabilities) {
    // Nothing depends on the host's capabilities; the value is acknowledged as given.
    return capabilities;
}

SAMPLE_EXPORT int32_t TOLVEX_CDECL DestroyObject(ComponentObject** component) {
    if (!component || !*component) return 0;
    // The cast relies on header being the first member. The caller's pointer is set to null
    // afterwards, so a second call with the same variable answers 0 and frees nothing twice.
    destroyObject(reinterpret_cast<SampleObject*>(*component));
    *component = nullptr;
    return 1;
}
