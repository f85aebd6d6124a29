// The bridge host's one way to its components: each component object driven at value level
// (native value records in and out), with the plug-in's own order of operations, memory rules
// and error messages. Everything of how that is done stays behind this header, in
// component_driver.cpp, so the host can move to another driver in that one place.
//
// The components run in this process, each object served on a thread of its own; a component
// that crashes takes the process with it, as the browser then sees.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/component_contract.h"

namespace tolvex::bridge {

class DrivenComponent;

// What the host does for its components. The synchronous requests come on the host's main
// thread while a request of its own to that component waits; the notices on any thread, in
// the order the component made them.
class ComponentHostSide {
  public:
    virtual ~ComponentHostSide() = default;

    // ---- main thread, the component waiting ----
    // The next frame the component's server sent that is no notice. Serves the browser's
    // messages while there is none.
    virtual std::string awaitFrame(DrivenComponent& component) = 0;
    // A component's request; each answers whether it was served.
    virtual bool addError(DrivenComponent& c, uint16_t code, const std::u16string& source,
                          const std::u16string& description, int32_t status) = 0;
    // `answer` starts Empty; false leaves it as the component had it.
    virtual bool readSetting(DrivenComponent& c, const std::u16string& name, NativeValue& answer) = 0;
    virtual bool writeSetting(DrivenComponent& c, const std::u16string& name, const NativeValue& value) = 0;
    virtual bool registerProfile(DrivenComponent& c, const std::u16string& name) = 0;
    virtual bool queryBox(DrivenComponent& c, const std::u16string& text, NativeValue& answer) = 0;
    virtual bool messageBox(DrivenComponent& c, const std::u16string& text) = 0;
    // False when the page gave no answer to stand for the host's information.
    virtual bool hostInfo(DrivenComponent& c, std::u16string& version, std::u16string& userAgent) = 0;

    // ---- any thread ----
    virtual void frameArrived(DrivenComponent& component, std::string frame) = 0;
    virtual void externalEvent(DrivenComponent& c, const std::u16string& source,
                               const std::u16string& message, const std::u16string& data) = 0;
    virtual void setStatusLine(DrivenComponent& c, const std::u16string& text) = 0;
    virtual void resetStatusLine(DrivenComponent& c) = 0;
    virtual void setEventBufferDepth(int32_t depth) = 0;
    // The depth the components are told with each request.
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
};

class DrivenComponent {
  public:
    // What the host keeps about the component: its site, and the page's callback object its
    // requests and events go to (-1: none). Set before the object is made, never changed.
    std::atomic<int32_t> siteId{-1};
    std::atomic<int32_t> callback{-1};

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

    // Whether a request of this object is under way (the page, called by the component, may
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
    explicit ComponentDriver(ComponentHostSide& host);
    ComponentDriver(const ComponentDriver&) = delete;
    ComponentDriver& operator=(const ComponentDriver&) = delete;
    ~ComponentDriver();

    std::unique_ptr<DrivenComponent> make();
    ClassList readClassList(const std::u16string& libraryPath);

    struct Servers;

  private:
    ComponentHostSide& host_;
    std::unique_ptr<Servers> servers_;
};

}  // namespace tolvex::bridge
