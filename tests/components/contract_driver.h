// Calls a component library through the contract alone, the way the plug-in's adapter does:
// exports found by name, every entry reached through the table pointer it belongs to and
// given that pointer's address as its first argument.
#pragma once

#include <stdexcept>
#include <string>

#include "native/component_contract.h"
#include "platform/platform.h"

namespace tolvex::component_tests {

// The four exports of a library (null where it lacks one).
struct ContractExports {
    GetClassNamesFn classNames = nullptr;
    GetClassObjectFn classObject = nullptr;
    SetPlatformCapabilitiesFn platformCapabilities = nullptr;
    DestroyObjectFn destroyObject = nullptr;

    // Each name is looked up on its own, so a library that lacks one export still yields the other
    // three. The casts check nothing: the signatures in the contract header are all that tie a
    // found address to its type. A pointer left null must be tested before a call goes through it.
    static ContractExports of(platform::LibraryHandle library) {
        ContractExports exports;
        exports.classNames = reinterpret_cast<GetClassNamesFn>(
            platform::findExport(library, TOLVEX_EXPORT_GET_CLASS_NAMES));
        exports.classObject = reinterpret_cast<GetClassObjectFn>(
            platform::findExport(library, TOLVEX_EXPORT_GET_CLASS_OBJECT));
        exports.platformCapabilities = reinterpret_cast<SetPlatformCapabilitiesFn>(
            platform::findExport(library, TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES));
        exports.destroyObject = reinterpret_cast<DestroyObjectFn>(
            platform::findExport(library, TOLVEX_EXPORT_DESTROY_OBJECT));
        return exports;
    }
};

// One component object; every operation is one entry call.
class ComponentCalls {
  public:
    // Refusing null here lets the accessors below take the address of a part without a check of
    // their own. A class object request that fails leaves the pointer null, so wrapping its result
    // throws instead of calling through a bad address.
    explicit ComponentCalls(ComponentObject* object) : object_(object) {
        if (!object) throw std::invalid_argument("no component object");
    }

    ComponentObject* object() const { return object_; }
    // Hands out the address of the part inside the object, which differs for each part: with
    // 8-byte pointers the lifecycle lies at 0, the members at 8 and the locale at 16. An entry
    // given another part's address would work out the wrong object from it.
    IComponentLifecycle* lifecycle() const { return &object_->lifecycle; }
    IComponentMembers* members() const { return &object_->members; }
    IComponentLocale* locale() const { return &object_->locale; }

    // The entries answer with a one-byte NativeBool, so the comparison with zero takes every
    // nonzero byte as true.
    bool initialize(IAddInDefBase* host) const {
        return lifecycle()->table->Initialize(lifecycle(), host) != 0;
    }
    bool attachMemoryManager(IMemoryManager* memory) const {
        return lifecycle()->table->AttachMemoryManager(lifecycle(), memory) != 0;
    }
    int32_t version() const { return lifecycle()->table->GetComponentVersion(lifecycle()); }
    // Leaves the object in place; only the library's destroyObject export ends it, and that call
    // comes after this one.
    void shutdown() const { lifecycle()->table->Shutdown(lifecycle()); }

    // On success the name is a block from the attached memory manager and the caller must release
    // it, so attachMemoryManager has to come first.
    bool extensionName(NativeChar** name) const {
        return members()->table->GetExtensionName(members(), name) != 0;
    }
    int32_t propertyCount() const { return members()->table->GetPropertyCount(members()); }
    int32_t lookupProperty(const char16_t* name) const {
        return members()->table->LookupProperty(members(), name);
    }
    // The text is copied into the returned string, so the caller keeps no pointer into the
    // component.
    std::u16string propertyNameAt(int32_t index, int32_t selector) const {
        return members()->table->PropertyNameAt(members(), index, selector);
    }
    // A text value comes back as a block the caller must release; pass an empty record, since
    // whatever it held before is not released here.
    bool readProperty(int32_t index, NativeValue& value) const {
        return members()->table->ReadProperty(members(), index, &value) != 0;
    }
    bool writeProperty(int32_t index, NativeValue& value) const {
        return members()->table->WriteProperty(members(), index, &value) != 0;
    }
    bool isPropertyReadable(int32_t index) const {
        return members()->table->IsPropertyReadable(members(), index) != 0;
    }
    bool isPropertyWritable(int32_t index) const {
        return members()->table->IsPropertyWritable(members(), index) != 0;
    }
    int32_t methodCount() const { return members()->table->GetMethodCount(members()); }
    int32_t lookupMethod(const char16_t* name) const {
        return members()->table->LookupMethod(members(), name);
    }
    std::u16string methodNameAt(int32_t index, int32_t selector) const {
        return members()->table->MethodNameAt(members(), index, selector);
    }
    int32_t parameterCount(int32_t method) const {
        return members()->table->GetParameterCount(members(), method);
    }
    bool parameterDefault(int32_t method, int32_t parameter, NativeValue& value) const {
        return members()->table->GetParameterDefault(members(), method, parameter, &value) != 0;
    }
    bool hasReturnValue(int32_t method) const {
        return members()->table->HasReturnValue(members(), method) != 0;
    }
    // The array must hold count records, or may be null when count is 0. It is not const because a
    // component may write its answer into a parameter.
    bool callProcedure(int32_t method, NativeValue* parameters, int32_t count) const {
        return members()->table->CallProcedure(members(), method, parameters, count) != 0;
    }
    bool callFunction(int32_t method, NativeValue& result, NativeValue* parameters,
                      int32_t count) const {
        return members()->table->CallFunction(members(), method, &result, parameters, count) != 0;
    }

    void setLocale(const char16_t* name) const { locale()->table->SetLocaleName(locale(), name); }

  private:
    // Borrowed: copies of this class share the one object, and all of them dangle once
    // destroyObject has run.
    ComponentObject* object_;
};

}  // namespace tolvex::component_tests
