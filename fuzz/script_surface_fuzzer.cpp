// The script surface: the bytes are a page's program, a sequence of operations on the service
// and its sites (their five and four methods, and every other entry a browser can call on a
// script object) with arbitrary values (every kind, strings of any bytes, arrays of odd
// lengths, objects of the page and of the plug-in), page callback functions that answer
// anything, fail or call the plug-in back, page properties the site reads, asynchronous
// deliveries and instance ends in both ways browsers end them. The component is the
// configurable one beside the fuzzer. After every input the browser's books and the host heap
// must be as before, nothing may have called the browser wrongly, and every failure the page
// saw must be one of the plug-in's own messages.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/plugin_host.h"
#include "browser/test_browser.h"
#include "control/component_control.h"
#include "fuzz_input.h"
#include "library/entry_points.h"
#include "native/host_heap.h"
#include "service/service_object.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"

namespace {

using tolvex::fuzzing::Input;
using tolvex::testbrowser::Browser;
using tolvex::testbrowser::InstanceTeardown;
using tolvex::testbrowser::ObjectRef;
using tolvex::testbrowser::PageRef;
using tolvex::testbrowser::PendingCallsAtDestroy;
using tolvex::testbrowser::Reply;
using tolvex::testbrowser::Value;

constexpr char16_t kBesideExecutable[] = TOLVEX_COMPONENT_BESIDE_EXECUTABLE;

constexpr const char* kLibrary = R"(
    class Reader
      extension "Rdr"
      version 5
      property Title rw wstr:"hello"
      property Count rw i32:3
      property Ratio r f64:0.5
      property Flag w bool:true
      property Stamp r date:36526.5
      property Clock - time:0,0,12,1,0,100,6,0,0
      property Bytes r str:"bytes" fail-write
      property Broken rw i32:1 fail-read fail-write
      method Sum 2 returns echo 0
        default 1 i32:10
      method Scan 1 returns answer
        out 0 double
        do Read "key"
      method Services 0
        do AddError 65535 "Reader" "paper out" -1
        do Write "key" wstr:"value"
        do RegisterProfileAs "profile"
        do ShowQueryBox "Sure?"
        do ShowMessageBox null
        do GetHostInfo
        do SetStatusLine "s"
        do ResetStatusLine
      method Raise 1
        do ExternalEvent "Reader" "card" "1234" times 3 thread
        do SetStatusLine "busy" thread
      method Depth 0
        do SetEventBufferDepth 4
        do GetEventBufferDepth
      method Fail 3 fail returns i32:1
        out 2 wstr:"x"
    class Printer
      extension "Prn"
      version 1000
      method Print 1 returns echo 0
    class Ghost
      create fail
)";

constexpr std::array kWords = {
    "Title",    "Count",    "Ratio",    "Flag",  "Stamp", "Clock", "Bytes", "Broken",
    "Sum",      "Scan",     "Services", "Raise", "Depth", "Fail",  "Print", "bank",
    "bank.Rdr", "bank.Prn", "bank.",    "Rdr",   "",      "de_CH", "x.y",   "bank.rdr",
};

constexpr std::array kServiceMethods = {"init", "loadAddIn", "createInstance", "setLocale",
                                        "releaseObject"};
constexpr std::array kSiteMethods = {"getPropertyValue", "setPropertyValue", "callExt", "done"};
constexpr std::array kPageFunctions = {"registerClassName", "addError",          "readValue",
                                       "writeValue",        "registerProfileAs", "externalEvent",
                                       "setStatusLine",     "resetStatusLine",   "queryBox",
                                       "messageBox",        "getUserAgent",      "getVersion"};
constexpr std::array kPageProperties = {"setPropertyValueParam", "callExtInputParams",
                                        "callExtOutputParams", "jsCallBack"};

// What the page may see when a call fails: the plug-in's own messages.
const std::set<std::string>& knownMessages() {
    static const std::set<std::string> messages = {
        "Out of memory",
        "Invalid arguments",
        "Property not found",
        "Property error",
        "Method not found",
        "Error calling method",
        "Unknown exception",
        "The add-in object does not exist (ended or never made)",
        "The add-in object is not available",
        "Calls into the plug-in nested too deeply",
        "The plug-in instance has ended",
    };
    return messages;
}

// TOLVEX_FUZZ_TRACE set: each call of the program on standard error, to read back what an
// input does.
bool tracing() {
    static const bool on = std::getenv("TOLVEX_FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const std::string& line) {
    if (tracing()) std::fprintf(stderr, "  %s\n", line.c_str());
}

std::string describe(const std::vector<Value>& args) {
    std::string text;
    for (const Value& arg : args) text += (text.empty() ? "" : ", ") + arg.describe();
    return text;
}

void fail(const std::string& what) {
    std::fprintf(stderr, "script surface: %s\n", what.c_str());
    std::abort();
}

struct World {
    World() : component(kBesideExecutable) {
        component.configure(kLibrary);
        plugin.emplace(browser, tolvex::testbrowser::EntryPoints{NP_GetEntryPoints, NP_Initialize,
                                                                 NP_Shutdown});
        if (!plugin->started()) fail("the plug-in does not start: " + plugin->failure());
        browser.nameClass(&tolvex::AddInSite::scriptClass, "site");
        browser.nameClass(&tolvex::AddInServiceEx::scriptClass, "service");
        // The window lives as long as the browser; the books are read with it there.
        browser.window();
        blocks = browser.liveBlocks();
        objects = browser.liveObjects();
    }
    Browser browser;
    std::size_t blocks = 0;
    std::size_t objects = 0;
    tolvex::test_components::ConfigurableComponent component;
    std::optional<tolvex::testbrowser::Plugin> plugin;
};

World& world() {
    static World* w = new World;
    return *w;
}

// How a page function answers while the program runs.
struct Behaviour {
    enum Kind { Answer, Fail, CallBack } kind = Answer;
    Value answer;
};

class Program {
  public:
    explicit Program(Input& input) : input_(input), browser_(world().browser) {}

    void run() {
        openPage();
        for (int step = 0; step < 64 && !input_.empty(); ++step) operation();
        endPage();
    }

  private:
    void openPage() {
        const bool force = input_.flag();
        browser_.setInstanceTeardown(force ? InstanceTeardown::ForceDeallocate
                                           : InstanceTeardown::PageReleases);
        browser_.setPendingCallsAtDestroy(input_.flag() ? PendingCallsAtDestroy::Run
                                                        : PendingCallsAtDestroy::Drop);
        instance_ = &world().plugin->newInstance();
        if (!instance_->alive()) fail("no instance");
        callback_ = browser_.createPageObject("callback");
        for (const char* name : kPageFunctions) {
            behaviours_[name] = Behaviour{};
            callback_.defineFunction(name, [this, name](const std::vector<Value>& args) {
                return pageFunction(name, args);
            });
        }
        behaviours_["getUserAgent"].answer = Value("UA/1");
        behaviours_["getVersion"].answer = Value("39");
        service_ = instance_->scriptableObject();
        if (!service_) fail("no service");
        held_ = {service_};
    }

    // The page's last acts: every site it can reach is ended, so that no component outlives
    // the input, then the instance goes.
    void endPage() {
        ++depth_;  // callbacks no longer run programs
        if (instance_->alive()) {
            for (const std::string& name : announced_) {
                Reply made = service_.invoke("createInstance", {Value(name)});
                if (made.object) made.object.invoke("done");
            }
        }
        for (NPObject* site : sites_) {
            if (browser_.isAlive(site) && site->_class == &tolvex::AddInSite::scriptClass) {
                ObjectRef::share(browser_, site).invoke("done");
            }
        }
        sites_.clear();
        announced_.clear();
        held_.clear();
        service_.reset();
        // What the page left on its objects goes with it, cycles through the plug-in included.
        browser_.window().undefine("jsCallBack");
        for (const char* property : kPageProperties) callback_.undefine(property);
        pages_.clear();
        if (instance_->alive()) instance_->destroy();
        callback_.reset();
        browser_.runPendingCalls();
        --depth_;
    }

    std::optional<Value> pageFunction(const std::string& name, const std::vector<Value>& args) {
        if (name == "registerClassName" && args.size() == 1 && args[0].isString() &&
            announced_.size() < 16) {
            announced_.insert(args[0].string());
        }
        const Behaviour& behaviour = behaviours_[name];
        switch (behaviour.kind) {
            case Behaviour::Fail:
                return std::nullopt;
            case Behaviour::CallBack:
                // The page calls the plug-in again from within its own call, a few levels deep.
                if (depth_ < 2) {
                    ++depth_;
                    operation();
                    --depth_;
                }
                return Value();
            case Behaviour::Answer:
                break;
        }
        return behaviour.answer;
    }

    Value value(int nesting = 0) {
        switch (input_.choice(10)) {
            case 0:
                return Value();
            case 1:
                return Value(nullptr);
            case 2:
                return Value(input_.flag());
            case 3:
                return Value(input_.raw<int32_t>());
            case 4:
                return Value(input_.raw<double>());
            case 5:
                return Value(input_.bytes(24));
            case 6:
                return Value(kWords[input_.choice(kWords.size())]);
            case 7: {
                std::vector<Value> elements;
                if (nesting < 2) {
                    for (std::size_t n = input_.choice(5); n > 0; --n) {
                        elements.push_back(value(nesting + 1));
                    }
                }
                PageRef array = browser_.createArray(elements, "array");
                switch (input_.choice(6)) {
                    case 0:
                        array.setLength(Value(input_.raw<double>()));
                        break;
                    case 1:
                        array.setLength(Value(input_.raw<int32_t>()));
                        break;
                    case 2:
                        array.setLength(Value("2"));
                        break;
                    default:
                        break;
                }
                pages_.push_back(array);
                return Value(array);
            }
            case 8:
                return Value(callback_);
            default:
                return Value(target());
        }
    }

    std::vector<Value> arguments() {
        std::vector<Value> args;
        for (std::size_t n = input_.choice(5); n > 0; --n) args.push_back(value());
        return args;
    }

    // One of the plug-in objects the page holds.
    const ObjectRef& target() { return held_[input_.choice(held_.size())]; }

    void check(const Reply& reply, const char* what) {
        trace(std::string(what) + " -> " +
              (reply.ok ? reply.value.describe() : "failed: " + reply.exception.value_or("")));
        if (reply.exception && !knownMessages().contains(*reply.exception)) {
            fail(std::string(what) + " failed with \"" + *reply.exception + "\"");
        }
        if (reply.object && reply.object.get()->_class == &tolvex::AddInSite::scriptClass) {
            held_.push_back(reply.object);
            sites_.insert(reply.object.get());
        }
    }

    void operation() {
        switch (input_.choice(16)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {
                const char* method = kServiceMethods[input_.choice(kServiceMethods.size())];
                const std::vector<Value> args = arguments();
                trace(std::string("service.") + method + "(" + describe(args) + ")");
                check(service_.invoke(method, args), method);
                break;
            }
            case 5:
            case 6:
            case 7:
            case 8: {
                const char* method = kSiteMethods[input_.choice(kSiteMethods.size())];
                const ObjectRef& object = target();
                const std::vector<Value> args = arguments();
                trace(browser_.className(object.get()) + "." + method + "(" + describe(args) + ")");
                check(object.invoke(method, args), method);
                break;
            }
            case 9:
                browser_.runPendingCalls();
                break;
            case 10:
                if (held_.size() > 1)
                    held_.erase(held_.begin() + 1 + input_.choice(held_.size() - 1));
                break;
            case 11:
                otherEntry(target());
                break;
            case 12: {
                const char* property = kPageProperties[input_.choice(kPageProperties.size())];
                PageRef owner = property[0] == 'j' ? browser_.window() : callback_;
                if (input_.flag()) {
                    owner.define(property, value());
                } else {
                    owner.undefine(property);
                }
                break;
            }
            case 13: {
                Behaviour& behaviour =
                    behaviours_[kPageFunctions[input_.choice(kPageFunctions.size())]];
                behaviour.kind = static_cast<Behaviour::Kind>(input_.choice(3));
                behaviour.answer = value();
                break;
            }
            case 14:
                // A new page on a new instance; not from within a call of the plug-in, where
                // browsers do not end an instance.
                if (depth_ == 0) {
                    endPage();
                    openPage();
                }
                break;
            default:
                if (depth_ == 0) {
                    // The browser asks for the scriptable object again.
                    ObjectRef again = instance_->scriptableObject();
                    if (again && again.get() != service_.get()) fail("a second service");
                }
                break;
        }
    }

    // The entries a browser may call on any script object besides invoke.
    void otherEntry(const ObjectRef& object) {
        const std::string name =
            input_.flag() ? kWords[input_.choice(kWords.size())] : input_.bytes(12);
        switch (input_.choice(8)) {
            case 0:
                object.hasMethod(name);
                break;
            case 1:
                object.hasProperty(name);
                break;
            case 2:
                object.getProperty(name);
                break;
            case 3:
                object.setProperty(name, value());
                break;
            case 4:
                object.removeProperty(name);
                break;
            case 5:
                object.enumerate();
                break;
            case 6:
                check(object.invokeDefault(arguments()), "invokeDefault");
                break;
            default:
                check(object.construct(arguments()), "construct");
                break;
        }
    }

    Input& input_;
    Browser& browser_;
    tolvex::testbrowser::Instance* instance_ = nullptr;
    ObjectRef service_;
    PageRef callback_;
    std::vector<ObjectRef> held_;  // what the page holds of the plug-in, the service first
    std::vector<PageRef> pages_;   // arrays the page made
    std::set<NPObject*> sites_;    // every site the page was given
    std::set<std::string> announced_;
    std::map<std::string, Behaviour> behaviours_;
    int depth_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    World& w = world();
    // Components change the process-wide depth; every input starts from the same one.
    tolvex::eventBufferDepth.store(tolvex::kInitialEventBufferDepth);
    const int64_t heapBefore = tolvex::hostHeapBlocksInUse();
    const std::size_t violationsBefore = w.browser.violations().size();
    Input input(data, size);
    Program(input).run();
    w.browser.clearPageCalls();
    if (w.browser.violations().size() != violationsBefore) {
        for (const auto& violation : w.browser.violations()) {
            std::fprintf(stderr, "%s\n", violation.text().c_str());
        }
        fail("the browser was called wrongly");
    }
    if (tolvex::hostHeapBlocksInUse() != heapBefore) fail("host heap blocks left behind");
    if (w.browser.liveBlocks() != w.blocks) fail("browser memory left behind");
    if (w.browser.liveObjects() != w.objects) fail("objects left alive");
    return 0;
}
