// The test browser: a strict in-process NPAPI host. It offers the plug-in the browser
// function table, loads plug-ins (plugin_host.h), plays the page (page objects, calls into
// the plug-in's script objects) and keeps the books: every memory block, every object and
// its count, every page call, every script exception, every asynchronous call. Whatever the
// plug-in does wrong is recorded as a violation; finish() adds what was left behind.
//
//   Browser browser;                                    // this thread is its main thread
//   Plugin plugin(browser, pluginPath);                 // or Plugin(browser, EntryPoints{...})
//   Instance& instance = plugin.newInstance();
//   ObjectRef service = instance.scriptableObject();
//   PageRef callback = browser.createPageObject("callback");
//   callback.defineFunction("registerClassName");
//   Reply reply = service.invoke("init", {callback});
//   EXPECT_TRUE(reply.ok);
//   EXPECT_EQ(callback.callsTo("registerClassName").size(), 1u);
//   browser.runPendingCalls();
//
// BrowserTest (browser_test.h) runs finish() after every test and fails it on any finding.
//
// Only one browser exists at a time. Its function table is process-wide, because a plug-in
// keeps the table it was given for the life of its library; each entry serves the browser
// that exists when it is called. Everything here is for the main thread, except that other
// threads may post asynchronous calls through the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/value.h"
#include "npapi/npapi.h"

namespace tolvex::testbrowser {

namespace detail {
class Core;
class PageObject;
}  // namespace detail

class Browser;

// Browsers differ on asynchronous calls still pending when their instance is destroyed.
enum class PendingCallsAtDestroy {
    Drop,  // never run after NPP_Destroy; later posts for the dead instance are ignored
    Run,   // the queue knows no instances: every posted call runs when pumped
};

// Browsers differ on what they do themselves when an instance ends. From NPP_Destroy's return
// on, a call that names the ended instance (createobject, getvalue, invoke... with its handle)
// is a violation either way.
enum class InstanceTeardown {
    // The page gives back its references and objects end at count zero; the browser never
    // deallocates anything itself, and the plug-in may still release its objects afterwards.
    PageReleases,
    // Right after NPP_Destroy returns, the browser
    //  (1) releases once each page object (the callback object, arrays, the window) on which
    //      the plug-in still holds a reference for the instance, in the order the objects were
    //      made: the plug-in's only reference ends the object, further ones stay the plug-in's;
    //  (2) then invalidates and deallocates every plug-in object made with the instance's
    //      handle that is still alive, one after the other in the order they were made, once
    //      each, whatever its count.
    // The page's later releases of those objects are ignored and its calls on them fail. The
    // plug-in may make no call about the instance's objects any more. Each of these is a
    // violation: any use of a force-deallocated object (refused); a release of a page object
    // whose reference the browser gave back (refused) or of one more reference it held for
    // the ended instance; from within invalidate or deallocate, any use of a page object whose
    // reference the browser gave back and that the plug-in holds for no other instance
    // (refused).
    //
    // Which instance a plug-in reference on a page object is held for: the one whose handle
    // the call that handed it over carried (the window from getvalue; what invoke,
    // invokeDefault, getproperty or construct on a page object answered); for a retain (and
    // makeVariant), the instance the browser is calling the plug-in for at that moment
    // (NPP_New, NPP_GetValue, NPP_SetWindow, NPP_Destroy, a call on or the deallocation of one
    // of the instance's objects, an asynchronous call posted for it); otherwise the only live
    // instance, if exactly one lives; otherwise none, and no teardown gives it back. A
    // reference the plug-in answers to a page call becomes the page's. A release gives back a
    // reference held for the instance it would be attributed to, else one held for any other
    // instance, one held for an instance torn down by force coming last.
    ForceDeallocate,
};

enum class FaultMode {
    Once,        // only the Nth request fails
    FromThenOn,  // the Nth and every later one fail
};

struct BrowserOptions {
    PendingCallsAtDestroy pendingCallsAtDestroy = PendingCallsAtDestroy::Drop;
    InstanceTeardown instanceTeardown = InstanceTeardown::PageReleases;
};

// Something the plug-in (or the test) did that a browser would not accept; `slot` names the
// browser function or the step where it happened.
struct Violation {
    std::string slot;
    std::string what;
    std::string text() const { return slot + ": " + what; }
};

struct RecordedException {
    NPObject* object;       // may be null: the plug-in named no object
    std::string className;  // as the browser reports the object
    std::string message;    // what the page would see
};

// One access of a page object, recorded as it arrived (before it ran).
struct PageCall {
    enum class Kind {
        Get,
        Set,
        Has,
        HasMethod,
        Invoke,
        InvokeDefault,
        Construct,
        Remove,
        Enumerate,
    };
    NPObject* object;
    std::string objectLabel;
    Kind kind;
    std::string name;         // a string identifier's name, an integer one's decimal text
    std::vector<Value> args;  // the call's arguments; for Set, the value written
    bool succeeded = false;   // what the page answered
};
const char* kindName(PageCall::Kind kind);

struct AsyncEvent {
    enum class Kind {
        Ran,                     // delivered to a live instance
        RanForDeadInstance,      // delivered although its instance was gone (Run mode)
        DroppedAtDestroy,        // pending when its instance was destroyed, never run (Drop mode)
        IgnoredForDeadInstance,  // posted for an instance that no longer (or never) existed
        Discarded,               // thrown away by the test (discardPendingCalls)
    };
    Kind kind;
    NPP instance;
};

// One thing the browser did by itself at an instance's end (InstanceTeardown::ForceDeallocate),
// in the order it did them.
struct TeardownStep {
    enum class Kind {
        PageReferenceReleased,  // one reference the plug-in held on a page object
        Invalidated,            // a plug-in object's class invalidate ran
        Deallocated,            // a plug-in object was deallocated, whatever its count
    };
    Kind kind;
    NPP instance;
    NPObject* object;
    std::string objectName;  // as Browser::className tells it
};
const char* kindName(TeardownStep::Kind kind);

struct LeakedBlock {
    std::size_t size;
    std::uint64_t allocation;  // 1 for the browser's first block, 2 for the next...
};

struct LiveObject {
    NPObject* object;
    std::string className;
    uint32_t references;
};

// What finish() found. Clean means: no violation, nothing left behind that the test did
// not declare with expectAlive / expectAliveBlocks, no asynchronous call left unrun.
struct Report {
    std::vector<Violation> violations;
    std::vector<LeakedBlock> leakedBlocks;
    std::vector<LiveObject> liveObjects;
    std::vector<std::string> problems;  // broken expectations, calls never run
    bool clean() const;
    std::string text() const;  // readable list for a failure message
};

// A name for a property or method: a string, or an integer for array elements.
class Name {
  public:
    Name(const char* name) : text_(name) {}
    Name(std::string_view name) : text_(name) {}
    Name(const std::string& name) : text_(name) {}
    Name(int32_t index) : isIndex_(true), index_(index) {}
    NPIdentifier identifier() const;

  private:
    bool isIndex_ = false;
    std::string text_;
    int32_t index_ = 0;
};

struct Reply;

// One counted reference to a script object, held by the page (the test). Copying takes a
// reference, ending gives it back. The calls are those of a page's script: they go to the
// object's class (a plug-in object) or to page behaviour (a page object), with arguments
// built by PageArgs, and answers that the page owns and releases. Once an instance's teardown
// has deallocated the object by force, the calls fail, copying and ending count nothing, and
// references() answers 0, as a page's script holding a dead plug-in object sees it.
class ObjectRef {
  public:
    ObjectRef() = default;
    static ObjectRef adopt(Browser& browser, NPObject* object);  // takes over a reference
    static ObjectRef share(Browser& browser, NPObject* object);  // takes a new reference
    ObjectRef(const ObjectRef& other);
    ObjectRef& operator=(const ObjectRef& other);
    ObjectRef(ObjectRef&& other) noexcept;
    ObjectRef& operator=(ObjectRef&& other) noexcept;
    ~ObjectRef();

    NPObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    uint32_t references() const;  // 0 once the object has ended
    void reset();                 // gives the reference back now

    // On an empty reference each of these is a violation ("uses a null object") and fails.
    Reply invoke(const Name& method, const std::vector<Value>& args = {}) const;
    Reply invokeDefault(const std::vector<Value>& args = {}) const;
    Reply construct(const std::vector<Value>& args = {}) const;
    bool hasMethod(const Name& method) const;
    bool hasProperty(const Name& property) const;
    Reply getProperty(const Name& property) const;
    bool setProperty(const Name& property, const Value& value) const;
    bool removeProperty(const Name& property) const;
    // The names the object lists; nullopt when it refuses. The browser frees the list.
    std::optional<std::vector<std::string>> enumerate() const;

  protected:
    ObjectRef(Browser& browser, NPObject* object);
    detail::Core& core() const;  // its browser's, or the current one for an empty reference
    bool endedByTeardown() const;
    Browser* browser_ = nullptr;
    NPObject* object_ = nullptr;
    // Which object this is: a plug-in may make a new one at the address of one that ended.
    std::uint64_t serial_ = 0;
};

// The answer of a page-side call. The page owns it: a string answer was released with the
// browser's releasevariantvalue once copied into `value`, an object answer is `object`.
// A call that fails leaves its result slot alone, as a browser does.
struct Reply {
    // As the page sees the call: it completed and raised nothing. A pending exception makes a
    // page's call throw whatever the object answered, as browsers do.
    bool ok = false;
    bool answered = false;  // what the object's entry answered
    Value value;
    ObjectRef object;
    std::optional<std::string> exception;  // the last message the plug-in set during the call
};

// A page function: gets the arguments, answers the result, or nullopt to fail as a missing
// or throwing function does (the caller's invoke answers false with null written into its
// result: only the answer tells that the call failed).
using PageFunction = std::function<std::optional<Value>(const std::vector<Value>& args)>;

// A page function that always fails.
PageFunction failingFunction();

// The page's engine as NPN_Evaluate reaches it: the value a script's text evaluates to, or
// nothing when the page refuses or the script throws.
using PageEvaluator = std::function<std::optional<Value>(const std::string& script)>;

// A reference to a page object (also a page array or the window), with the test's own
// access to its contents. The test's access is not recorded; what arrives through the
// browser (from the plug-in, or through ObjectRef's calls) is. As in a page's script, reading
// a name that is no property succeeds with void, deleting one that is not there succeeds,
// and functions count as properties for hasProperty. The test's access on an empty PageRef
// throws std::logic_error.
class PageRef : public ObjectRef {
  public:
    PageRef() = default;
    const std::string& label() const;

    // Functions answer hasMethod and invoke; without a body a function answers void.
    PageRef& defineFunction(const std::string& name, PageFunction function = {});
    PageRef& defineDefaultFunction(PageFunction function);  // invokeDefault
    PageRef& defineConstructor(PageFunction function);      // construct
    // Properties; an object value is held with a counted reference while stored.
    PageRef& define(const Name& property, const Value& value);
    PageRef& undefine(const Name& name);  // a property or a function
    std::optional<Value> value(const Name& property) const;

    // Arrays: "length" follows the highest element written + 1 while it is an int32; a test
    // may set it to anything (a double, a string) to make an odd array.
    PageRef& setLength(const Value& length);
    Value length() const;

    // What this object received, in order; and only the calls of one name.
    std::vector<PageCall> calls() const;
    std::vector<PageCall> callsTo(std::string_view name) const;

  private:
    friend class Browser;
    PageRef(Browser& browser, NPObject* object) : ObjectRef(browser, object) {}
    detail::PageObject& page() const;
};

// Arguments built as a page builds them: strings in browser-allocated buffers, objects with
// a counted reference, all owned here and released (releasevariantvalue) when this ends.
class PageArgs {
  public:
    PageArgs(Browser& browser, const std::vector<Value>& values);
    PageArgs(detail::Core& core, const std::vector<Value>& values);
    ~PageArgs();
    PageArgs(const PageArgs&) = delete;
    PageArgs& operator=(const PageArgs&) = delete;
    const NPVariant* data() const { return variants_.empty() ? nullptr : variants_.data(); }
    uint32_t count() const { return static_cast<uint32_t>(variants_.size()); }

  private:
    detail::Core& core_;
    std::vector<NPVariant> variants_;
};

class Browser {
  public:
    explicit Browser(BrowserOptions options = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The table to hand to NP_Initialize: version 0x001B, size field sizeof the table.
    static NPNetscapeFuncs* functionTable();

    // ---- The page ----
    PageRef window();  // answered to NPN_GetValue(NPNVWindowNPObject); lives until finish()
    // NPN_GetValue(NPNVdocumentOrigin) answers the origin of the window's "location" "href"
    // until refused; refused, it answers an error, as QtWebKit does.
    void refuseDocumentOrigin(bool refuse = true);
    // Answers this text instead, whatever the location says (a browser's own knowledge).
    void giveDocumentOrigin(std::string origin);
    // NPN_Evaluate runs scripts through `evaluator`; without one (the default) it refuses them.
    void setEvaluator(PageEvaluator evaluator);
    PageRef createPageObject(std::string label = "page object");
    PageRef createArray(const std::vector<Value>& elements = {}, std::string label = "array");
    // A variant whose string or reference the caller now owns, for plug-in code that takes
    // ownership of what it is given.
    NPVariant makeVariant(const Value& value);
    NPIdentifier identifier(const Name& name) { return name.identifier(); }
    // An instance handle the browser treats as live, with no plug-in instance behind it, for
    // unit tests that call browser services for an instance (asynchronous calls among them).
    // Ending it applies the pending-call and teardown behaviours as NPP_Destroy's return does.
    NPP createInstanceHandle();
    void endInstanceHandle(NPP npp);

    // ---- What happened ----
    std::vector<Violation> violations() const;
    const std::vector<RecordedException>& exceptions() const;
    const std::vector<PageCall>& pageCalls() const;  // every page object's, in order
    void clearPageCalls();

    // ---- The main thread and asynchronous calls ----
    std::size_t runPendingCalls();  // runs the calls pending now; answers how many ran
    std::size_t pendingCalls() const;
    std::size_t discardPendingCalls();  // drops them unrun; answers how many
    std::vector<AsyncEvent> asyncEvents() const;
    void setPendingCallsAtDestroy(PendingCallsAtDestroy behaviour);

    // ---- Instance teardown ----
    // For the instances destroyed from now on; each keeps the behaviour it was ended with.
    void setInstanceTeardown(InstanceTeardown behaviour);
    InstanceTeardown instanceTeardown() const;
    const std::vector<TeardownStep>& teardownSteps() const;
    bool wasForceDeallocated(NPObject* object) const;  // by a teardown, not at count zero
    // The references the plug-in holds on a page object: all of them, or those held for one
    // instance (a null handle: those held for none).
    uint32_t pluginReferences(NPObject* pageObject) const;
    uint32_t pluginReferences(NPObject* pageObject, NPP instance) const;

    // ---- Accounting ----
    void nameClass(const NPClass* npClass, std::string name);  // for reports
    std::string className(NPObject* object) const;
    bool isAlive(NPObject* object) const;       // created by this browser and not deallocated
    void expectAlive(NPObject* object);         // knowingly left alive at finish()
    void expectAliveBlocks(std::size_t count);  // exactly this many blocks left at finish()
    std::size_t liveBlocks() const;
    std::size_t liveObjects() const;  // the window counts while the page is open
    // Closes the page and reports: every page object lets go of what it holds (so cycles
    // among page objects end) and the browser gives back its window reference; whatever is
    // still alive afterwards was kept by someone else. Afterwards the browser still answers
    // calls; a second finish() reports again.
    Report finish();

    // ---- Fault injection, counted from the call that arms it ----
    void failAllocation(std::uint64_t nth, FaultMode mode = FaultMode::Once);  // NPN_MemAlloc
    void failObjectCreation(std::uint64_t nth, FaultMode mode = FaultMode::Once);
    void clearFaults();
    std::uint64_t injectedFaults() const;  // requests refused since the last arming

    // ---- Entry counts, for figures of what an operation asks of a browser ----
    // How often each entry was called since the last clearEntryCounts: the function table's
    // slots by their names ("invoke", "getstringidentifier"...; "pluginthreadasynccall" from
    // any thread), and the page objects' class entries as "page object invoke" and the like.
    std::map<std::string, std::uint64_t> entryCounts() const;
    void clearEntryCounts();

    detail::Core& core() { return *core_; }

  private:
    std::unique_ptr<detail::Core> core_;
};

}  // namespace tolvex::testbrowser
