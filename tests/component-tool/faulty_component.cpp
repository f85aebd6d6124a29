// A component library whose every class breaks one memory or naming rule of the contract, for
// the checks of tolvex-component that the configurable component cannot provoke (it keeps
// every memory rule by construction). Each class is named after what it does wrong:
//
//   StaticName       GetExtensionName gives a text of its own data, not from Allocate
//   ForeignValue     property Text (read) gives a WideString of its own data
//   KeepsAnswer      method Load() reads a stored value and never gives the answer back
//   FreesForeign     method Drop() gives back with Free a block of its own data
//   ReplacesText     method Change(text) replaces the text without freeing the old buffer
//   FreesAndKeeps    method Burn(text) frees the text but leaves it in the record
//   FreesHeld        property Text (read, write): a write frees the host's record
//   NullName         property 0 has a null name
//   OneAlive         single-instance, and GetClassObject makes no second object while one lives
#include "native/component_contract.h"

#if defined(_WIN32)
// The C linkage keeps the three entry points under their plain names, by which a host looks them
// up in the loaded library.
#define FAULTY_EXPORT extern "C" __declspec(dllexport)
#else
// Keeps the entry points visible even when the library is built with hidden symbols by default.
#define FAULTY_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

enum class Kind {
    StaticName,
    ForeignValue,
    KeepsAnswer,
    FreesForeign,
    ReplacesText,
    FreesAndKeeps,
    FreesHeld,
    NullName,
    OneAlive
};

// The description the shared functions answer from. A null property or method makes the matching
// count 0.
struct ClassInfo {
    const NativeChar* name;
    Kind kind;
    const NativeChar* property;  // one property or none
    const NativeChar* method;    // one method or none
    int32_t parameters;
};

constexpr ClassInfo kClasses[] = {
    {u"StaticName", Kind::StaticName, nullptr, nullptr, 0},
    {u"ForeignValue", Kind::ForeignValue, u"Text", nullptr, 0},
    {u"KeepsAnswer", Kind::KeepsAnswer, nullptr, u"Load", 0},
    {u"FreesForeign", Kind::FreesForeign, nullptr, u"Drop", 0},
    {u"ReplacesText", Kind::ReplacesText, nullptr, u"Change", 1},
    {u"FreesAndKeeps", Kind::FreesAndKeeps, nullptr, u"Burn", 1},
    {u"FreesHeld", Kind::FreesHeld, u"Text", nullptr, 0},
    {u"NullName", Kind::NullName, u"Hidden", nullptr, 0},
    {u"OneAlive", Kind::OneAlive, u"Text", nullptr, 0},
};

// Static data of the library, so a host that frees it, or is asked to, deals with a block its
// memory manager never gave out.
NativeChar gOwnText[] = u"mine";

// The tables must stay the first member: of and DestroyObject turn the address of the tables
// straight into the address of the object.
struct Object {
    ComponentObject tables;
    const ClassInfo* info;
    IAddInDefBaseEx* host;
    // Null until attachMemoryManager has run. Everything that goes through allocated needs it, so
    // the extension name, property values and defaults can be asked for only after that.
    IMemoryManager* memory;
    bool used;
};

// A fixed pool: at most 32 objects exist at once, and slots are free at the start because static
// data is zeroed.
Object gObjects[32];

// A host passes the address of one interface inside the tables, each of which is a single pointer
// to its function table. Stepping back by the interface's position gives the object: 0 for the
// life cycle, 1 for the members. A wrong number would read the wrong memory.
Object* of(void* self, int table) {
    return reinterpret_cast<Object*>(static_cast<char*>(self) - table * sizeof(void*));
}

bool same(const NativeChar* a, const NativeChar* b) {
    // Null equals nothing, not even another null, so a class without a property or method answers
    // -1 to every lookup.
    if (!a || !b) return false;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // The loop stops at the first difference or at the end of a. Only two texts that end together
    // are equal here; "Te" against "Text" compares a zero with 'x'.
    return *a == *b;
}

uint32_t lengthOf(const NativeChar* text) {
    uint32_t length = 0;
    while (text[length]) ++length;
    return length;
}

NativeChar* allocated(Object* object, const NativeChar* text) {
    void* block = nullptr;
    const uint32_t length = lengthOf(text);
    // One unit more than the length, for the terminating zero that the loop below copies too:
    // "default" has 7 units and takes 8. The block passes to whoever receives the text.
    object->memory->table->Allocate(object->memory, &block, (length + 1) * sizeof(NativeChar));
    auto* units = static_cast<NativeChar*>(block);
    for (uint32_t i = 0; i <= length; ++i) units[i] = text[i];
    return units;
}

// Overwrites the record without looking at the buffer it held before, which is exactly what
// ReplacesText needs.
void putText(NativeValue* value, NativeChar* units) {
    value->value.wideStringValue.data = units;
    value->value.wideStringValue.length = lengthOf(units);
    value->type = NativeType::WideString;
}

void TOLVEX_STDCALL placeholder(void*) {}

// ---- IComponentLifecycle ----
NativeBool TOLVEX_STDCALL initialize(IComponentLifecycle* self, IAddInDefBase* host) {
    of(self, 0)->host = reinterpret_cast<IAddInDefBaseEx*>(host);
    return 1;
}
NativeBool TOLVEX_STDCALL attachMemoryManager(IComponentLifecycle* self, IMemoryManager* memory) {
    of(self, 0)->memory = memory;
    return 1;
}
int32_t TOLVEX_STDCALL version(IComponentLifecycle* self) {
    return of(self, 0)->info->kind == Kind::OneAlive ? 1000 : 1;
}
void TOLVEX_STDCALL shutdown(IComponentLifecycle*) {}

// ---- IComponentMembers ----
NativeBool TOLVEX_STDCALL extensionName(IComponentMembers* self, NativeChar** name) {
    // Apart from StaticName, each class gives a fresh copy of its own name, so the extension names
    // are also distinct.
    Object* object = of(self, 1);
    *name =
        object->info->kind == Kind::StaticName ? gOwnText : allocated(object, object->info->name);
    return 1;
}
int32_t TOLVEX_STDCALL propertyCount(IComponentMembers* self) {
    return of(self, 1)->info->property ? 1 : 0;
}
int32_t TOLVEX_STDCALL lookupProperty(IComponentMembers* self, const NativeChar* name) {
    return same(of(self, 1)->info->property, name) ? 0 : -1;
}
const NativeChar* TOLVEX_STDCALL propertyName(IComponentMembers* self, int32_t index, int32_t) {
    const ClassInfo* info = of(self, 1)->info;
    // Comes before the index check, so this class answers null for every index while its count
    // still says 1.
    if (info->kind == Kind::NullName) return nullptr;
    return index == 0 && info->property ? info->property : u"";
}
NativeBool TOLVEX_STDCALL readProperty(IComponentMembers* self, int32_t, NativeValue* value) {
    Object* object = of(self, 1);
    // A new buffer for each read, except for ForeignValue, which hands out the same static text
    // every time.
    putText(value, object->info->kind == Kind::ForeignValue ? gOwnText : allocated(object, u"x"));
    return 1;
}
NativeBool TOLVEX_STDCALL writeProperty(IComponentMembers* self, int32_t, NativeValue* value) {
    Object* object = of(self, 1);
    // Other classes accept a write and ignore it. The type is tested first because the text
    // pointer means something only in a WideString record.
    if (object->info->kind == Kind::FreesHeld && value->type == NativeType::WideString) {
        void* block = value->value.wideStringValue.data;
        object->memory->table->Free(object->memory, &block);
    }
    return 1;
}
NativeBool TOLVEX_STDCALL readable(IComponentMembers*, int32_t index) {
    return index == 0;
}
// Only FreesHeld can be written to, so a host that respects this answer reaches the Free in
// writeProperty for that class alone.
NativeBool TOLVEX_STDCALL writable(IComponentMembers* self, int32_t index) {
    return index == 0 && of(self, 1)->info->kind == Kind::FreesHeld;
}
int32_t TOLVEX_STDCALL methodCount(IComponentMembers* self) {
    return of(self, 1)->info->method ? 1 : 0;
}
int32_t TOLVEX_STDCALL lookupMethod(IComponentMembers* self, const NativeChar* name) {
    return same(of(self, 1)->info->method, name) ? 0 : -1;
}
const NativeChar* TOLVEX_STDCALL methodName(IComponentMembers* self, int32_t index, int32_t) {
    const ClassInfo* info = of(self, 1)->info;
    return index == 0 && info->method ? info->method : u"";
}
int32_t TOLVEX_STDCALL parameterCount(IComponentMembers* self, int32_t) {
    return of(self, 1)->info->parameters;
}
// The text parameters default to a text, so that a call with defaults passes one.
NativeBool TOLVEX_STDCALL parameterDefault(IComponentMembers* self, int32_t, int32_t,
                                           NativeValue* value) {
    // Change and Burn depend on this: it gives them an allocated buffer to replace or to free when
    // they are called with their default.
    putText(value, allocated(of(self, 1), u"default"));
    return 1;
}
// No method returns a value, so calls belong in callProcedure and callFunction just refuses.
NativeBool TOLVEX_STDCALL hasReturnValue(IComponentMembers*, int32_t) {
    return 0;
}
NativeBool TOLVEX_STDCALL callProcedure(IComponentMembers* self, int32_t, NativeValue* parameters,
                                        int32_t) {
    Object* object = of(self, 1);
    switch (object->info->kind) {
        case Kind::KeepsAnswer: {
            // Read puts its answer into this local record, which vanishes on return. With it goes
            // the only pointer to the block, so the block is never given back.
            NativeValue answer{};
            int32_t error = 0;
            object->host->table->base.Read(reinterpret_cast<IAddInDefBase*>(object->host), u"k",
                                           &answer, &error, nullptr);
            return 1;
        }
        case Kind::FreesForeign: {
            // Free takes the address of a pointer, so the static text needs a variable that points
            // to it.
            void* block = gOwnText;
            object->memory->table->Free(object->memory, &block);
            return 1;
        }
        case Kind::ReplacesText:
            // The old pointer is overwritten and its buffer can no longer be freed through the
            // record.
            putText(&parameters[0], allocated(object, u"new"));
            return 1;
        case Kind::FreesAndKeeps: {
            // A copy of the pointer is handed to Free, so whatever Free does to it, the record
            // keeps the old address and length.
            void* block = parameters[0].value.wideStringValue.data;
            object->memory->table->Free(object->memory, &block);
            return 1;
        }
        default:
            return 1;
    }
}
NativeBool TOLVEX_STDCALL callFunction(IComponentMembers*, int32_t, NativeValue*, NativeValue*,
                                       int32_t) {
    return 0;
}

// ---- IComponentLocale ----
void TOLVEX_STDCALL setLocale(IComponentLocale*, const NativeChar*) {}

// The order of the entries is the order of the slots in the contract's tables, each of which
// begins with the placeholder.
constexpr IComponentLifecycleTable kLifecycle = {placeholder, initialize, attachMemoryManager,
                                                 version, shutdown};
constexpr IComponentMembersTable kMembers = {
    placeholder,    extensionName,    propertyCount,  lookupProperty, propertyName, readProperty,
    writeProperty,  readable,         writable,       methodCount,    lookupMethod, methodName,
    parameterCount, parameterDefault, hasReturnValue, callProcedure,  callFunction};
constexpr IComponentLocaleTable kLocale = {placeholder, setLocale};

}  // namespace

FAULTY_EXPORT const NativeChar* TOLVEX_CDECL GetClassNames() {
    return u"StaticName|ForeignValue|KeepsAnswer|FreesForeign|ReplacesText|FreesAndKeeps|"
           u"FreesHeld|NullName|OneAlive";
}

FAULTY_EXPORT int32_t TOLVEX_CDECL GetClassObject(const NativeChar* className,
                                                  ComponentObject** component) {
    for (const ClassInfo& info : kClasses) {
        if (!same(info.name, className)) continue;
        for (const Object& object : gObjects) {
            if (info.kind == Kind::OneAlive && object.used && object.info == &info) return 0;
        }
        for (Object& object : gObjects) {
            if (object.used) continue;
            object =
                Object{{{&kLifecycle}, {&kMembers}, {&kLocale}}, &info, nullptr, nullptr, true};
            *component = &object.tables;
            return 1;
        }
    }
    return 0;
}

// The host tells it also of an object that was never made, with an empty pointer.
FAULTY_EXPORT int32_t TOLVEX_CDECL DestroyObject(ComponentObject** component) {
    if (*component) reinterpret_cast<Object*>(*component)->used = false;
    *component = nullptr;
    return 0;
}
