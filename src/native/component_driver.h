// Drives one component object of a native component library through the contract's tables, at
// the level of values: its life (create, initialise, locale, version, extension name, done),
// its description, and access to its members by name with native value records. The plug-in's
// in-process adapter and the component host program both drive components through it, and a
// program that is no plug-in may too: nothing here knows a browser.
//
// What the component asks of its host goes through the HostTables handed to create, to the
// HostRequests behind them. Failures raise lib_exception (script/exceptions.h) with the text a
// page sees, or std::bad_alloc; the driver is used from one thread, the one that made it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/component_contract.h"
#include "native/host_tables.h"
#include "native/native_records.h"
#include "platform/platform.h"

namespace tolvex {

// One loaded component library: freed when it ends, unless kept for the process.
class NativeLibrary {
  public:
    NativeLibrary() = default;
    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;
    ~NativeLibrary() { reset(); }

    // Loads the library; false when the loader refuses it.
    bool load(const std::u16string& path);
    // The export of that exact name, or null.
    template <typename Function>
    Function find(const char* name) const {
        return handle_ ? reinterpret_cast<Function>(platform::findExport(handle_, name)) : nullptr;
    }
    explicit operator bool() const { return handle_ != nullptr; }

    // Frees the library now.
    void reset() noexcept;
    // Lets go of the handle without freeing: a component of the library may still be alive,
    // and its code must stay where it is until the process ends.
    void keepForProcess() noexcept { handle_ = nullptr; }

  private:
    platform::LibraryHandle handle_ = nullptr;
};

// A member's name as components look names up: zero-terminated UTF-16 units and their count.
// A name that holds a zero unit would reach the member named by its prefix; it matches none.
// The page's names come already scanned for zero units, so the flag travels with them.
struct ComponentName {
    ComponentName(const char16_t* zeroTerminated, std::size_t count, bool holdsZero)
        : units(zeroTerminated), length(count), zeroUnit(holdsZero) {}
    ComponentName(const std::u16string& name)
        : units(name.c_str()),
          length(name.size()),
          zeroUnit(name.find(u'\0') != std::u16string::npos) {}
    bool holdsZeroUnit() const { return zeroUnit; }
    const char16_t* units;
    std::size_t length;
    bool zeroUnit;
};

// What a call of a method needs to know of it, asked of the component once per call.
struct MethodShape {
    int32_t index = -1;
    // May be negative: such a method cannot be called, its parameters cannot be made.
    int32_t parameterCount = 0;
    bool returnsValue = false;
};

class ComponentDriver {
  public:
    ComponentDriver() = default;
    ComponentDriver(const ComponentDriver&) = delete;
    ComponentDriver& operator=(const ComponentDriver&) = delete;
    // A component never ended stays alive, its library loaded, for the rest of the process.
    ~ComponentDriver();

    // ---- Life ----

    // Makes the object of `className` (an empty one: the class named last) from the library
    // at `libraryPath`, loaded the first time. A library that cannot be loaded or makes no
    // object leaves the driver without one and answers false; a failed initialisation raises
    // lib_exception. From here the component holds the tables' pointers, until it is ended.
    bool create(const std::u16string& className, const std::u16string& libraryPath,
                HostTables& host);
    bool hasObject() const { return component_ != nullptr; }
    // Whether the component got the tables and has not been ended since: they must outlive it.
    bool holdsHostTables() const { return tablesHandedOut_; }
    void applyLocale(const std::u16string& locale);
    // -1 without an object.
    int32_t version();
    // Nothing when the component gives no name.
    std::optional<std::u16string> extensionName();
    // Ends the object (Shutdown, DestroyObject) and frees the library; asked for from within
    // one of its own operations, once the outermost has returned. Answers true when the
    // library let the object go, so that nothing of it calls the tables any more.
    bool done();
    // Called after `done` destroyed the object, also when that came late, at the end of an
    // operation; for the host part to let go of the tables.
    void onDestroyed(void (*then)(void* context), void* context) {
        destroyedCall_ = then;
        destroyedContext_ = context;
    }

    // ---- Description by number: without an object every answer is "none" ----

    int32_t propertyCount();
    std::optional<std::u16string> propertyName(int32_t property, int32_t selector);
    bool propertyReadable(int32_t property);
    bool propertyWritable(int32_t property);
    int32_t findProperty(const char16_t* name);
    int32_t methodCount();
    std::optional<std::u16string> methodName(int32_t method, int32_t selector);
    int32_t parameterCount(int32_t method);
    // The record stays as it was when the component gives no default.
    void parameterDefault(int32_t method, int32_t parameter, NativeValue& value);
    bool hasReturnValue(int32_t method);
    int32_t findMethod(const char16_t* name);

    // ---- Access by name: without an object, lib_exception ----

    // One operation of the component under way, for its whole length: the host, asked from
    // within it, may say "done", which then waits until the outermost one has returned. Hold
    // one around a call for as long as its values are being read from whoever asked.
    // Inline, as members() is: every call of the page passes here.
    class Operation {
      public:
        explicit Operation(ComponentDriver& driver) : driver_(driver) { ++driver_.operations_; }
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;
        ~Operation() {
            if (--driver_.operations_ == 0 && driver_.endAsked_) driver_.endAskedDuringOperation();
        }

      private:
        ComponentDriver& driver_;
    };

    // Raises lib_exception unless there is an object to reach.
    void requireObject() const { members(); }
    // The access by name is inline (below): each of the page's calls passes through it, and
    // made part of the caller it costs no frames of its own.
    // An unreadable property reads as the record left as it was (void).
    void getProperty(ComponentName name, NativeValue& result);
    // A value for an unwritable property is dropped; false when the component refused it.
    bool setProperty(ComponentName name, NativeValue& value);
    // A method call is one operation from its description to its records read back: the
    // caller holds it around both (the page may say "done" while the parameters are read),
    // and each of the two takes it as proof.
    MethodShape describeMethod(const Operation& underWay, ComponentName name);
    // Calls the method with `parameters` (parameterCount records) whose first `supplied` the
    // caller filled; the rest get the method's defaults first. The result record is written
    // only by a method that returns one. False when the method reported failure; what it wrote
    // into the records is there either way.
    bool call(const Operation& underWay, const MethodShape& method,
              const ParameterSequence& parameters, int32_t supplied, NativeValue& result);

  private:
    IComponentMembers& members() const {
        // One whose end is waiting for its own operation to return counts as ended already.
        if (!component_ || endAsked_) raiseNoObject();
        return component_->members;
    }
    [[noreturn]] static void raiseNoObject();
    // lib_exception with `message`: out of line, so the inline calls stay small.
    [[noreturn]] static void raise(const char* message);
    // The outermost operation has returned: a "done" asked for meanwhile ends the component.
    void endAskedDuringOperation();

    NativeLibrary library_;
    std::u16string className_;
    ComponentObject* component_ = nullptr;
    IMemoryManager* memory_ = nullptr;
    bool tablesHandedOut_ = false;
    // Operations under way, one inside the other, and whether "done" came meanwhile.
    int32_t operations_ = 0;
    bool endAsked_ = false;
    void (*destroyedCall_)(void*) = nullptr;
    void* destroyedContext_ = nullptr;
};

// ---- Access by name ----

inline void ComponentDriver::getProperty(ComponentName name, NativeValue& result) {
    IComponentMembers& m = members();
    const Operation operation(*this);
    // The name goes as it was given: the component decides how names match.
    const int32_t index = name.holdsZeroUnit() ? -1 : m.table->LookupProperty(&m, name.units);
    if (index == -1) raise("Property not found");
    if (m.table->IsPropertyReadable(&m, index) && !m.table->ReadProperty(&m, index, &result)) {
        raise("Property error");
    }
}

inline bool ComponentDriver::setProperty(ComponentName name, NativeValue& value) {
    IComponentMembers& m = members();
    const Operation operation(*this);
    const int32_t index = name.holdsZeroUnit() ? -1 : m.table->LookupProperty(&m, name.units);
    if (index == -1) raise("Property not found");
    if (!m.table->IsPropertyWritable(&m, index)) return true;
    return m.table->WriteProperty(&m, index, &value) != 0;
}

inline MethodShape ComponentDriver::describeMethod(const Operation&, ComponentName name) {
    IComponentMembers& m = members();
    MethodShape shape;
    shape.index = name.holdsZeroUnit() ? -1 : m.table->LookupMethod(&m, name.units);
    if (shape.index == -1) raise("Method not found");
    shape.returnsValue = m.table->HasReturnValue(&m, shape.index) != 0;
    shape.parameterCount = m.table->GetParameterCount(&m, shape.index);
    return shape;
}

inline bool ComponentDriver::call(const Operation&, const MethodShape& method,
                                  const ParameterSequence& parameters, int32_t supplied,
                                  NativeValue& result) {
    IComponentMembers& m = members();
    const int32_t count = std::min(method.parameterCount, parameters.size());
    // Defaults only for the parameters the caller did not supply.
    for (int32_t i = std::max(supplied, 0); i < count; ++i) {
        m.table->GetParameterDefault(&m, method.index, i, &parameters[i]);
    }
    NativeValue* first = count > 0 ? parameters.data() : nullptr;
    if (method.returnsValue) {
        return m.table->CallFunction(&m, method.index, &result, first, count) != 0;
    }
    return m.table->CallProcedure(&m, method.index, first, count) != 0;
}

}  // namespace tolvex
