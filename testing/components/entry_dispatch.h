// The per-object dispatch of a test component library, shared by the libraries that need one:
// every entry of the three component tables finds the library's own object behind its first
// argument (a table pointer inside that object's ComponentObject) and forwards to it.
//
// A library's Component class gives the member functions the entries forward to (named after
// the entries) and
//   static Component* find(const ComponentObject* object, const void* self, const char* operation);
// which answers the live object, or null, after noting the call (on `self`, the entry's first
// argument), for one that is not (or no longer) live. An entry on such an object does nothing else
// and answers the contract's "nothing": 0 or false, -1 for a lookup, `kNoName` for a name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/component_contract.h"

namespace tolvex::test_components {

// Turns calls through the contract's C-style tables into calls on a library's Component. An entry
// names its operation, goes through the helper for its own table to of() and from there to
// Component::find, and forwards only when that answers an object. The struct holds no state; its
// three constant tables at the end are what a library points its ComponentObject at. An entry must
// use the helper of the table it sits in, since each helper subtracts a different offset.
template <typename Component>
struct EntryDispatch {
    template <typename Interface>
    static Component* of(Interface* self, std::size_t offset, const char* operation) {
        // self is the address of one table pointer inside the ComponentObject, so taking off that
        // field's offset gives the object's start: with an offset of 8, 0x1008 becomes 0x1000. The
        // arithmetic is done on integers and nothing is read here, because the object may already
        // be gone; find has to judge the address before anyone uses it.
        const auto address = reinterpret_cast<std::uintptr_t>(self) - offset;
        return Component::find(reinterpret_cast<const ComponentObject*>(address), self, operation);
    }
    // Takes void* because the placeholder entry receives its first argument untyped, while the
    // other entries pass their interface pointer.
    static Component* lifecycle(void* self, const char* operation) {
        return of(static_cast<IComponentLifecycle*>(self), offsetof(ComponentObject, lifecycle),
                  operation);
    }
    // Same step for the second table. Using the lifecycle offset here would give an address that
    // is not the object's start, and find could not match it.
    static Component* members(void* self, const char* operation) {
        return of(static_cast<IComponentMembers*>(self), offsetof(ComponentObject, members),
                  operation);
    }
    static Component* locale(void* self, const char* operation) {
        return of(static_cast<IComponentLocale*>(self), offsetof(ComponentObject, locale),
                  operation);
    }

    // ---- IComponentLifecycle ----
    static void TOLVEX_STDCALL lifecyclePlaceholder(void* self) {
        // The three placeholder entries share one operation name, so the text handed to the
        // component is what tells it which table was used.
        if (Component* c = lifecycle(self, "placeholder")) c->placeholder("lifecycle");
    }
    static NativeBool TOLVEX_STDCALL initialize(IComponentLifecycle* self, IAddInDefBase* host) {
        Component* c = lifecycle(self, "Initialize");
        // 0 reports failure to the host when there is no live object, and the host pointer is then
        // not passed on.
        return c ? c->initialize(host) : 0;
    }
    static NativeBool TOLVEX_STDCALL attachMemoryManager(IComponentLifecycle* self,
                                                         IMemoryManager* memory) {
        Component* c = lifecycle(self, "AttachMemoryManager");
        // The memory manager reaches the component only through this entry; for a dead object it
        // is dropped and the answer is 0.
        return c ? c->attachMemoryManager(memory) : 0;
    }
    static int32_t TOLVEX_STDCALL componentVersion(IComponentLifecycle* self) {
        Component* c = lifecycle(self, "GetComponentVersion");
        return c ? c->version() : 0;
    }
    static void TOLVEX_STDCALL shutdown(IComponentLifecycle* self) {
        // Only forwards the call. Whether the object still counts as live afterwards is up to the
        // component and its find.
        if (Component* c = lifecycle(self, "Shutdown")) c->shutdown();
    }

    // ---- IComponentMembers ----
    static void TOLVEX_STDCALL membersPlaceholder(void* self) {
        if (Component* c = members(self, "placeholder")) c->placeholder("members");
    }
    static NativeBool TOLVEX_STDCALL extensionName(IComponentMembers* self, NativeChar** name) {
        Component* c = members(self, "GetExtensionName");
        // For a dead object *name is left unwritten, so the caller must look at the answer before
        // it reads the name.
        return c ? c->extensionName(name) : 0;
    }
    static int32_t TOLVEX_STDCALL propertyCount(IComponentMembers* self) {
        Component* c = members(self, "GetPropertyCount");
        return c ? c->propertyCount() : 0;
    }
    static int32_t TOLVEX_STDCALL lookupProperty(IComponentMembers* self, const NativeChar* name) {
        Component* c = members(self, "LookupProperty");
        // -1 rather than 0, because 0 is a valid index and would name the first property.
        return c ? c->lookupProperty(name) : -1;
    }
    static const NativeChar* TOLVEX_STDCALL propertyNameAt(IComponentMembers* self, int32_t index,
                                                           int32_t selector) {
        Component* c = members(self, "PropertyNameAt");
        // kNoName must be a static member of Component that converts to a name pointer. It is
        // returned without an object, so it cannot depend on one.
        return c ? c->propertyNameAt(index, selector) : Component::kNoName;
    }
    static NativeBool TOLVEX_STDCALL readProperty(IComponentMembers* self, int32_t index,
                                                  NativeValue* value) {
        Component* c = members(self, "ReadProperty");
        // The record is left as the caller passed it when there is no live object.
        return c ? c->readProperty(index, value) : 0;
    }
    static NativeBool TOLVEX_STDCALL writeProperty(IComponentMembers* self, int32_t index,
                                                   NativeValue* value) {
        Component* c = members(self, "WriteProperty");
        // value is not const in the contract, so the component receives the caller's own record
        // and not a copy.
        return c ? c->writeProperty(index, value) : 0;
    }
    static NativeBool TOLVEX_STDCALL propertyReadable(IComponentMembers* self, int32_t index) {
        Component* c = members(self, "IsPropertyReadable");
        return c ? c->propertyReadable(index) : 0;
    }
    static NativeBool TOLVEX_STDCALL propertyWritable(IComponentMembers* self, int32_t index) {
        Component* c = members(self, "IsPropertyWritable");
        return c ? c->propertyWritable(index) : 0;
    }
    static int32_t TOLVEX_STDCALL methodCount(IComponentMembers* self) {
        Component* c = members(self, "GetMethodCount");
        return c ? c->methodCount() : 0;
    }
    static int32_t TOLVEX_STDCALL lookupMethod(IComponentMembers* self, const NativeChar* name) {
        Component* c = members(self, "LookupMethod");
        // As with properties, -1 keeps "not found" apart from the method at index 0.
        return c ? c->lookupMethod(name) : -1;
    }
    static const NativeChar* TOLVEX_STDCALL methodNameAt(IComponentMembers* self, int32_t index,
                                                         int32_t selector) {
        Component* c = members(self, "MethodNameAt");
        return c ? c->methodNameAt(index, selector) : Component::kNoName;
    }
    static int32_t TOLVEX_STDCALL parameterCount(IComponentMembers* self, int32_t method) {
        Component* c = members(self, "GetParameterCount");
        // The method index is passed on unchecked; the component has to deal with one out of
        // range.
        return c ? c->parameterCount(method) : 0;
    }
    static NativeBool TOLVEX_STDCALL parameterDefault(IComponentMembers* self, int32_t method,
                                                      int32_t parameter, NativeValue* value) {
        Component* c = members(self, "GetParameterDefault");
        // 0 stands for "no default" as well as for a dead object. The two differ only in what find
        // has noted.
        return c ? c->parameterDefault(method, parameter, value) : 0;
    }
    static NativeBool TOLVEX_STDCALL hasReturnValue(IComponentMembers* self, int32_t method) {
        Component* c = members(self, "HasReturnValue");
        return c ? c->hasReturnValue(method) : 0;
    }
    static NativeBool TOLVEX_STDCALL callProcedure(IComponentMembers* self, int32_t method,
                                                   NativeValue* parameters, int32_t count) {
        Component* c = members(self, "CallProcedure");
        // Procedures and functions share one member function. A procedure has no place for a
        // result, so call() must accept null there, and the operation name tells it which entry
        // was used.
        return c ? c->call("CallProcedure", method, nullptr, parameters, count) : 0;
    }
    static NativeBool TOLVEX_STDCALL callFunction(IComponentMembers* self, int32_t method,
                                                  NativeValue* result, NativeValue* parameters,
                                                  int32_t count) {
        Component* c = members(self, "CallFunction");
        // The same call() with the caller's result record. For a dead object neither the result
        // nor the parameters are touched.
        return c ? c->call("CallFunction", method, result, parameters, count) : 0;
    }

    // ---- IComponentLocale ----
    static void TOLVEX_STDCALL localePlaceholder(void* self) {
        if (Component* c = locale(self, "placeholder")) c->placeholder("locale");
    }
    static void TOLVEX_STDCALL setLocaleName(IComponentLocale* self, const NativeChar* name) {
        // The name pointer is forwarded as it came, null included.
        if (Component* c = locale(self, "SetLocaleName")) c->setLocale(name);
    }

    // Initialized by position, so the order must be that of the contract's table; the host picks
    // an entry by its slot.
    static constexpr IComponentLifecycleTable kLifecycle = {
        lifecyclePlaceholder, initialize, attachMemoryManager, componentVersion, shutdown};
    // Entries with equal signatures, such as propertyReadable and propertyWritable or
    // lookupProperty and lookupMethod, could be swapped here without a compile error, and calls
    // would then reach the wrong member.
    static constexpr IComponentMembersTable kMembers = {
        membersPlaceholder, extensionName, propertyCount,    lookupProperty,   propertyNameAt,
        readProperty,       writeProperty, propertyReadable, propertyWritable, methodCount,
        lookupMethod,       methodNameAt,  parameterCount,   parameterDefault, hasReturnValue,
        callProcedure,      callFunction};
    static constexpr IComponentLocaleTable kLocale = {localePlaceholder, setLocaleName};
};

}  // namespace tolvex::test_components
