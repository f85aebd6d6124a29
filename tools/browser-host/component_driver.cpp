// The driver adapter: each component object is driven in this process by the shared
// component driver, with tables of its own whose requests go, as values, to the host side.
#include "component_driver.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "native/component_driver.h"
#include "native/host_tables.h"
#include "native/native_records.h"
#include "script/exceptions.h"

namespace tolvex::bridge {

namespace {

// The shared driver, named apart from this adapter of the same name.
using SharedDriver = ::tolvex::ComponentDriver;

void clearAll(std::vector<NativeValue>& records) {
    for (NativeValue& record : records) clearNativeValue(record);
    records.clear();
}

std::u16string textOf(const NativeChar* text) {
    return text ? std::u16string(text) : std::u16string();
}

// What one component asks of its host, carried to the host side with the callback object of
// its page, and the tables it asks through.
class Requests final : private HostRequests {
  public:
    Requests(ComponentHostSide& host, int32_t callback)
        : host_(host), callback_(callback), mainThread_(std::this_thread::get_id()) {}
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    HostTables& tables() { return tables_; }

  private:
    // Only the main thread may ask: it is the one that waits in a call of the component, and
    // serves the page's answer. Elsewhere a request answers as without a site.
    bool mayAsk() const { return std::this_thread::get_id() == mainThread_; }

    bool addError(uint16_t code, const NativeChar* source, const NativeChar* description,
                  int32_t status) override {
        return mayAsk() &&
               host_.addError(callback_, code, textOf(source), textOf(description), status);
    }
    bool readSetting(const NativeChar* name, NativeValue& value) override {
        return mayAsk() && host_.readSetting(callback_, textOf(name), value);
    }
    bool writeSetting(const NativeChar* name, const NativeValue& value) override {
        return mayAsk() && host_.writeSetting(callback_, textOf(name), value);
    }
    bool registerProfile(const NativeChar* profile) override {
        return mayAsk() && host_.registerProfile(callback_, textOf(profile));
    }
    bool queryBox(const NativeChar* question, NativeValue& answer) override {
        return mayAsk() && host_.queryBox(callback_, textOf(question), answer);
    }
    bool messageBox(const NativeChar* text) override {
        return mayAsk() && host_.messageBox(callback_, textOf(text));
    }
    bool hostInfo(HostDescription& description) override {
        return mayAsk() && host_.hostInfo(callback_, description.version, description.userAgent);
    }

    bool externalEvent(const NativeChar* source, const NativeChar* message,
                       const NativeChar* data) override {
        host_.externalEvent(callback_, textOf(source), textOf(message), textOf(data));
        return true;
    }
    bool setStatusLine(const NativeChar* text) override {
        host_.setStatusLine(callback_, textOf(text));
        return true;
    }
    void resetStatusLine() override { host_.resetStatusLine(callback_); }
    bool setEventBufferDepth(int32_t depth) override {
        host_.setEventBufferDepth(depth);
        return true;
    }
    int32_t eventBufferDepth() override { return host_.eventBufferDepth(); }

    ComponentHostSide& host_;
    const int32_t callback_;
    const std::thread::id mainThread_;
    HostTables tables_{*this};
};

// A component's tables with its driver: what must stay as long as the component may call.
struct Driven {
    Driven(ComponentHostSide& host, int32_t callback) : requests(host, callback) {}
    Requests requests;
    SharedDriver driver;
};

// How many ended components stay after they are let go of, for a thread a careless one left
// behind that still calls its tables.
constexpr std::size_t kRetiredComponents = 64;

// Keeps what a component let go of still needs. Main thread only.
void keepAfterUse(std::unique_ptr<Driven> driven) {
    // Never ended, or not let go of by its library: it may call its tables as long as the
    // process lives.
    static auto* const kept = new std::vector<std::unique_ptr<Driven>>;
    static auto* const retired = new std::deque<std::unique_ptr<Driven>>;
    if (driven->driver.holdsHostTables()) {
        kept->push_back(std::move(driven));
        return;
    }
    retired->push_back(std::move(driven));
    if (retired->size() > kRetiredComponents) retired->pop_front();
}

class DirectComponent final : public DrivenComponent {
  public:
    DirectComponent(ComponentHostSide& host, int32_t callback)
        : driven_(std::make_unique<Driven>(host, callback)) {}
    DirectComponent(const DirectComponent&) = delete;
    DirectComponent& operator=(const DirectComponent&) = delete;
    ~DirectComponent() override {
        try {
            if (!ended_) driver().done();
        } catch (...) {
            // It stays as it is: kept, since it still holds its tables.
        }
        keepAfterUse(std::move(driven_));
    }

    bool create(const std::u16string& className, const std::u16string& libraryPath) override {
        const Call call(*this);
        return driver().create(className, libraryPath, driven_->requests.tables());
    }

    void applyLocale(const std::u16string& locale) override {
        const Call call(*this);
        driver().applyLocale(locale);
    }

    int32_t version() override {
        const Call call(*this);
        return driver().version();
    }

    std::u16string extensionName() override {
        const Call call(*this);
        return driver().extensionName().value_or(std::u16string());
    }

    void shutdown() override {
        if (ended_) return;
        const Call call(*this);
        driver().done();
        ended_ = true;
    }

    bool busy() const override { return calls_ > 0; }

    void getProperty(const std::u16string& name, NativeValue& result) override {
        const Call call(*this);
        driver().getProperty(name, result);
    }

    void setProperty(const std::u16string& name, NativeValue& value) override {
        const Call call(*this);
        if (!driver().setProperty(name, value)) throw lib_exception("Property error");
    }

    void callMethod(const std::u16string& name, MethodInput& input, bool wantsOutput,
                    MethodAnswer& answer) override {
        const Call call(*this);
        SharedDriver& d = driver();
        // The page, asked from within the call, may say "done": the component ends once the
        // call has returned and its records are read.
        const SharedDriver::Operation operation(d);
        const MethodShape method = d.describeMethod(operation, name);
        ParameterSequence parameters(method.parameterCount);
        int32_t supplied = 0;
        if (input.kind == MethodInput::Kind::Array) {
            // Moved, not copied: each payload is released once, by whoever holds it last.
            const int32_t taken = std::min(static_cast<int32_t>(input.values.size()),
                                           std::max(method.parameterCount, 0));
            for (int32_t i = 0; i < taken; ++i) {
                parameters[i] = std::exchange(input.values[static_cast<std::size_t>(i)], NativeValue{});
            }
            supplied = input.length;
        } else if (input.kind == MethodInput::Kind::One && method.parameterCount >= 1) {
            parameters[0] = std::exchange(input.values.at(0), NativeValue{});
            supplied = 1;
        }
        clearAll(input.values);
        NativeRecord result;
        answer.ok = d.call(operation, method, parameters, supplied, result.get());
        answer.hasResult = method.returnsValue;
        if (method.returnsValue) answer.result = std::exchange(result.get(), NativeValue{});
        if (method.parameterCount > 0 && wantsOutput) {
            answer.outputs.reserve(static_cast<std::size_t>(method.parameterCount));
            for (int32_t i = 0; i < method.parameterCount; ++i) {
                answer.outputs.push_back(std::exchange(parameters[i], NativeValue{}));
            }
        }
    }

  private:
    // One call of the component under way, for busy().
    class Call {
      public:
        explicit Call(DirectComponent& component) : calls_(component.calls_) { ++calls_; }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() { --calls_; }

      private:
        int& calls_;
    };

    SharedDriver& driver() { return driven_->driver; }

    std::unique_ptr<Driven> driven_;
    bool ended_ = false;
    int calls_ = 0;
};

}  // namespace

MethodAnswer::~MethodAnswer() {
    clearNativeValue(result);
    clearAll(outputs);
}

MethodInput::~MethodInput() {
    clearAll(values);
}

std::unique_ptr<DrivenComponent> ComponentDriver::make(int32_t callback) {
    return std::make_unique<DirectComponent>(host_, callback);
}

ClassList ComponentDriver::readClassList(const std::u16string& libraryPath) {
    // Loaded for as long as its list is copied: the text is the library's.
    NativeLibrary library;
    ClassList list;
    list.loaded = library.load(libraryPath);
    const auto getClassNames = library.find<GetClassNamesFn>(TOLVEX_EXPORT_GET_CLASS_NAMES);
    list.exported = getClassNames != nullptr;
    if (getClassNames) {
        if (const NativeChar* names = getClassNames()) list.names = std::u16string(names);
    }
    return list;
}

}  // namespace tolvex::bridge
