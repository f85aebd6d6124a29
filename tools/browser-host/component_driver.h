// The bridge host's one way to its components: each component object driven at value level
// (native value records in and out) by the component driver the host program and the
// plug-in use (native/component_driver.h), with the plug-in's own order of operations,
// memory rules and error messages. Everything of how that is done stays behind this header,
// in component_driver.cpp.
//
// The components run in this process and are driven from its main thread, the one that made
// them; a component that crashes takes the process with it, as the browser then sees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/component_contract.h"

namespace tolvex::bridge {

// What the host does for its components, each request naming the page's callback object of
// the component that made it (-1: none). The synchronous requests come on the main thread,
// from within one of its own calls of that component, which waits for the answer; requests
// of that group from any other thread are refused without reaching the host. The notices come
// on any thread, in the order the component made them.
class ComponentHostSide {
  public:
    virtual ~ComponentHostSide() = default;

    // ---- main thread, the component waiting; each answers whether it was served ----
    virtual bool addError(int32_t callback, uint16_t code, const std::u16string& source,
                          const std::u16string& description, int32_t status) = 0;
    // Writes the answer over `answer`, its code and value, nothing cleared first.
    virtual bool readSetting(int32_t callback, const std::u16string& name, NativeValue& answer) = 0;
    virtual bool writeSetting(int32_t callback, const std::u16string& name,
                              const NativeValue& value) = 0;
    virtual bool registerProfile(int32_t callback, const std::u16string& name) = 0;
    // Writes the answer over `answer` as readSetting does.
    virtual bool queryBox(int32_t callback, const std::u16string& text, NativeValue& answer) = 0;
    virtual bool messageBox(int32_t callback, const std::u16string& text) = 0;
    virtual bool hostInfo(int32_t callback, std::u16string& version, std::u16string& userAgent) = 0;

    // ---- any thread ----
    virtual void externalEvent(int32_t callback, const std::u16string& source,
                               const std::u16string& message, const std::u16string& data) = 0;
    virtual void setStatusLine(int32_t callback, const std::u16string& text) = 0;
    virtual void resetStatusLine(int32_t callback) = 0;
    virtual void setEventBufferDepth(int32_t depth) = 0;
    virtual int32_t eventBufferDepth() = 0;
};

// A method call's answer, as the plug-in's adapter gets it.
struct MethodAnswer {
    bool ok = false;
    bool hasResult = false;
    NativeValue result{};
    // Every parameter after the call, when the method has any and they were asked for.
    std::vector<NativeValue> outputs;
    MethodAnswer() = default;
    MethodAnswer(const MethodAnswer&) = delete;
    MethodAnswer& operator=(const MethodAnswer&) = delete;
    ~MethodAnswer();
};

// The input of a call as the page gave it: nothing, one value, or the elements of an array
// of the given length (the leading ones; those beyond the method's parameters need not come).
struct MethodInput {
    enum class Kind { None, One, Array } kind = Kind::None;
    int32_t length = 0;
    // Records the call takes over (their payloads are released by it).
    std::vector<NativeValue> values;
    MethodInput() = default;
    MethodInput(const MethodInput&) = delete;
    MethodInput& operator=(const MethodInput&) = delete;
    ~MethodInput();
};

// One component object. Main thread only.
class DrivenComponent {
  public:
    virtual ~DrivenComponent() = default;

    // Makes the component object of the class from the library; false when the library or
    // the class gives none. Raises lib_exception (a message, or none) when the component
    // refused to be initialised.
    virtual bool create(const std::u16string& className, const std::u16string& libraryPath) = 0;
    virtual void applyLocale(const std::u16string& locale) = 0;
    virtual int32_t version() = 0;
    virtual std::u16string extensionName() = 0;
    // Ends the object and lets its library go; one under way ends when its outermost call
    // returns. After it, every access raises "The add-in object does not exist ...".
    virtual void shutdown() = 0;

    // Whether a call of this object is under way (the page, called by the component, may
    // end it from within): it must then not be let go of yet.
    virtual bool busy() const = 0;

    // Raise lib_exception with the plug-in's messages.
    virtual void getProperty(const std::u16string& name, NativeValue& result) = 0;
    virtual void setProperty(const std::u16string& name, NativeValue& value) = 0;
    virtual void callMethod(const std::u16string& name, MethodInput& input, bool wantsOutput,
                            MethodAnswer& answer) = 0;
};

// The class list of the library at `path`, as its GetClassNames export answers it.
struct ClassList {
    bool loaded = false;
    bool exported = false;
    std::optional<std::u16string> names;
};

class ComponentDriver {
  public:
    explicit ComponentDriver(ComponentHostSide& host) : host_(host) {}
    ComponentDriver(const ComponentDriver&) = delete;
    ComponentDriver& operator=(const ComponentDriver&) = delete;

    // A component whose requests and events go to the page's callback object `callback`.
    // Called on the main thread, which alone may drive it and ask the host for it.
    std::unique_ptr<DrivenComponent> make(int32_t callback);
    ClassList readClassList(const std::u16string& libraryPath);

  private:
    ComponentHostSide& host_;
};

}  // namespace tolvex::bridge
