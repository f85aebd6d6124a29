// The browser's face for tests, and the page's side of script calls.
#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "browser/browser_core.h"
#include "browser/identifiers.h"
#include "browser/page_object.h"
#include "browser/test_browser.h"

namespace tolvex::testbrowser {

using detail::Core;

// ---- Small types ----

Value::Value(const ObjectRef& ref) : Value(ref.get()) {}

// An index and a text name go to separate identifier kinds, so Name(1) meets the element that
// createArray defined under the integer 1.
NPIdentifier Name::identifier() const {
    return isIndex_ ? detail::intIdentifier(index_) : detail::stringIdentifier(text_);
}

const char* kindName(TeardownStep::Kind kind) {
    switch (kind) {
        case TeardownStep::Kind::PageReferenceReleased:
            return "page reference released";
        case TeardownStep::Kind::Invalidated:
            return "invalidated";
        case TeardownStep::Kind::Deallocated:
            return "deallocated";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers that
    // check enum switches can point out a kind that has no text here.
    return "?";
}

const char* kindName(PageCall::Kind kind) {
    switch (kind) {
        case PageCall::Kind::Get:
            return "getProperty";
        case PageCall::Kind::Set:
            return "setProperty";
        case PageCall::Kind::Has:
            return "hasProperty";
        case PageCall::Kind::HasMethod:
            return "hasMethod";
        case PageCall::Kind::Invoke:
            return "invoke";
        case PageCall::Kind::InvokeDefault:
            return "invokeDefault";
        case PageCall::Kind::Construct:
            return "construct";
        case PageCall::Kind::Remove:
            return "removeProperty";
        case PageCall::Kind::Enumerate:
            return "enumerate";
    }
    return "?";
}

// The optional is empty, which differs from one holding a default Value: the function gives no
// result at all.
PageFunction failingFunction() {
    return [](const std::vector<Value>&) { return std::optional<Value>(); };
}

bool Report::clean() const {
    return violations.empty() && leakedBlocks.empty() && liveObjects.empty() && problems.empty();
}

std::string Report::text() const {
    std::ostringstream out;
    out << "test browser found " << violations.size() << " violation(s), " << leakedBlocks.size()
        << " block(s) never freed, " << liveObjects.size() << " object(s) still alive, "
        << problems.size() << " other problem(s)\n";
    for (const Violation& v : violations) out << "  violation: " << v.text() << '\n';
    for (const LeakedBlock& b : leakedBlocks) {
        out << "  never freed: block #" << b.allocation << " of " << b.size << " bytes\n";
    }
    for (const LiveObject& o : liveObjects) {
        out << "  still alive: " << o.className << " with " << o.references << " reference(s)\n";
    }
    for (const std::string& p : problems) out << "  problem: " << p << '\n';
    return out.str();
}

// ---- ObjectRef ----

Core& ObjectRef::core() const {
    // A default-made reference has no browser, so its calls go to the one that exists now, with a
    // null object. The exception is for a test that makes such a call outside a browser's life.
    if (browser_) return browser_->core();
    Core* current = Core::current();
    if (!current) throw std::logic_error("a page call while no test browser exists");
    return *current;
}

// Takes over a reference that is already counted. The serial records which object lived at this
// address, because the address alone can't tell it from a later object placed there.
ObjectRef::ObjectRef(Browser& browser, NPObject* object)
    : browser_(&browser), object_(object), serial_(browser.core().serialOf(object)) {}

bool ObjectRef::endedByTeardown() const {
    // Asked by serial, so the answer stays right even if the address has been used again. The test
    // of object_ comes first because an empty reference may have no browser to ask.
    return object_ && browser_->core().endedByTeardown(serial_);
}

uint32_t ObjectRef::references() const {
    // The order matters: the serial shows that the address still holds the same object, and the
    // record shows that it is alive, before the count is read from the object's own memory. With
    // serial 7 remembered and 9 now at the address, the answer is 0.
    if (!object_ || serial_ != browser_->core().serialOf(object_) || !browser_->isAlive(object_)) {
        return 0;
    }
    return object_->referenceCount;
}

ObjectRef ObjectRef::adopt(Browser& browser, NPObject* object) {
    if (!object) return ObjectRef();
    return ObjectRef(browser, object);
}

ObjectRef ObjectRef::share(Browser& browser, NPObject* object) {
    // Unlike adopt, this adds a count of its own, so the caller keeps the one it has. A refused
    // retain must give an empty reference, or reset would later give back a count never taken.
    if (!browser.core().retain(object, "page reference")) return ObjectRef();
    return ObjectRef(browser, object);
}

ObjectRef::ObjectRef(const ObjectRef& other)
    : browser_(other.browser_), object_(other.object_), serial_(other.serial_) {
    // After a teardown ended the object, the copy keeps address and serial but takes no count.
    // This pairs with reset, which gives none back in that case.
    if (object_ && !endedByTeardown()) browser_->core().retain(object_, "page reference");
}

ObjectRef& ObjectRef::operator=(const ObjectRef& other) {
    if (this != &other) {
        // The copy takes its count before the move gives up the old one. If both sides name the
        // same object with a count of 2, it goes to 3 and back to 2, and never drops low enough to
        // end the object.
        ObjectRef copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The count moves along unchanged. The source is left with a null object, so its destructor's
// reset returns at once.
ObjectRef::ObjectRef(ObjectRef&& other) noexcept
    : browser_(other.browser_),
      object_(std::exchange(other.object_, nullptr)),
      serial_(other.serial_) {}

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
        // Must come before the members change: reset needs the old browser and the old serial to
        // give back the old reference.
        reset();
        browser_ = other.browser_;
        object_ = std::exchange(other.object_, nullptr);
        serial_ = other.serial_;
    }
    return *this;
}

ObjectRef::~ObjectRef() {
    reset();
}

void ObjectRef::reset() {
    NPObject* object = object_;
    if (!object) return;
    // Asked while object_ is still set, since endedByTeardown answers false for an empty
    // reference.
    const bool ended = endedByTeardown();
    // Cleared before the release, so that a second reset, even one made while the release is
    // running, finds nothing and the reference is given back only once.
    object_ = nullptr;
    if (ended) return;  // the teardown ended it: the page's reference went with it
    Core& core = browser_->core();
    // A release goes by address, so without this check it would lower the count of an unrelated
    // object that now lives there.
    if (serial_ != core.serialOf(object)) {
        core.violation("page reference",
                       "gives back a reference to an object that ended before "
                       "it, whose address another object now has (" +
                           core.describe(object) + ")");
        return;
    }
    core.release(object, "page reference");
}

namespace {

// The page takes what a call answered: an object becomes its reference, anything else is
// copied and the variant released as the browser releases it. A plug-in object that answers
// a page object hands the page the reference it held.
void takeResult(Core& core, NPObject* callee, Reply& reply, NPVariant& result, const char* slot) {
    if (!reply.ok) return;  // a browser ignores the result slot of a failed call
    // When read finds the result malformed, it has already recorded the violation. The reply then
    // gets neither value nor object, and the variant is not released, since that would use the
    // same bad contents.
    std::optional<Value> value = core.read(result, slot);
    if (!value) return;
    reply.value = *value;
    if (result.type == NPVariantType_Object) {
        // Only an answer from a plug-in object moves a reference out of the plug-in's books. The
        // callee's instance is passed as the hint for which hold to give up.
        if (const detail::ObjectRecord* record = core.find(callee);
            record && record->origin != detail::ObjectOrigin::Page) {
            core.pluginHandedOver(result.value.objectValue, record->instance);
        }
        // Adopted, not shared: the count that came with the answer becomes the page's. Setting the
        // variant to void then leaves the reply as the sole owner of that reference.
        reply.object = ObjectRef::adopt(core.browser(), result.value.objectValue);
        result.type = NPVariantType_Void;
    } else {
        core.releaseVariant(result, slot);
    }
}

// The common path of the page's script calls: arguments are written into variants, the call runs,
// a new exception is picked up, and the result is taken over. The arguments live until the return,
// so they are released only after the result has been read. The reply for an ended object is a
// default one, and the callee is never touched.
template <typename Call>
Reply pageCall(Core& core, NPObject* callee, bool endedByTeardown, const std::vector<Value>& args,
               const char* slot, Call call) {
    // A page's script calling a plug-in object its teardown deallocated gets an error.
    if (endedByTeardown) return Reply();
    PageArgs pageArgs(core, args);
    NPVariant result;
    // A call that answers true without writing its result then yields void instead of
    // uninitialised memory.
    result.type = NPVariantType_Void;
    const std::size_t exceptionsBefore = core.exceptions.size();
    Reply reply;
    reply.answered = call(core, pageArgs.data(), pageArgs.count(), &result);
    // Only an exception set during this call and not yet thrown by an inner page call counts. Say
    // 2 were recorded before, and an inner call threw a third: size 3 is not above max(2, 3), so
    // the outer call sees none. If the plug-in then sets a fourth, 4 is above 3 and its message is
    // thrown here.
    if (core.exceptions.size() > std::max(exceptionsBefore, core.exceptionsThrown)) {
        reply.exception = core.exceptions.back().message;
    }
    // Marks all recorded exceptions as dealt with, so that a page call around this one does not
    // throw them again.
    core.exceptionsThrown = core.exceptions.size();
    // An exception fails the call even if the method answered true, and takeResult then ignores
    // the result.
    reply.ok = reply.answered && !reply.exception;
    takeResult(core, callee, reply, result, slot);
    return reply;
}

}  // namespace

// The lambda runs only if no teardown ended the object, so in that case the name's identifier
// isn't looked up either.
Reply ObjectRef::invoke(const Name& method, const std::vector<Value>& args) const {
    return pageCall(core(), object_, endedByTeardown(), args, "page invoke",
                    [&](Core& core, const NPVariant* a, uint32_t n, NPVariant* r) {
                        return core.invoke(object_, method.identifier(), a, n, r, "page invoke");
                    });
}

Reply ObjectRef::invokeDefault(const std::vector<Value>& args) const {
    return pageCall(core(), object_, endedByTeardown(), args, "page invokeDefault",
                    [&](Core& core, const NPVariant* a, uint32_t n, NPVariant* r) {
                        return core.invokeDefault(object_, a, n, r, "page invokeDefault");
                    });
}

Reply ObjectRef::construct(const std::vector<Value>& args) const {
    return pageCall(core(), object_, endedByTeardown(), args, "page construct",
                    [&](Core& core, const NPVariant* a, uint32_t n, NPVariant* r) {
                        return core.construct(object_, a, n, r, "page construct");
                    });
}

// A read takes the same path as a call, with no arguments, so an exception set by the getter fails
// the reply.
Reply ObjectRef::getProperty(const Name& property) const {
    return pageCall(core(), object_, endedByTeardown(), {}, "page getProperty",
                    [&](Core& core, const NPVariant*, uint32_t, NPVariant* r) {
                        return core.getProperty(object_, property.identifier(), r,
                                                "page getProperty");
                    });
}

// The queries, setProperty and removeProperty bypass pageCall and answer with a plain bool. An
// exception set meanwhile stays in the core's list and is not part of the answer.
bool ObjectRef::hasMethod(const Name& method) const {
    return !endedByTeardown() && core().hasMethod(object_, method.identifier(), "page hasMethod");
}

bool ObjectRef::hasProperty(const Name& property) const {
    return !endedByTeardown() &&
           core().hasProperty(object_, property.identifier(), "page hasProperty");
}

bool ObjectRef::setProperty(const Name& property, const Value& value) const {
    if (endedByTeardown()) return false;
    // The value gets a string block or object reference of its own for the length of the call,
    // released when this goes out of scope. An object that keeps the value needs its own copy or
    // reference.
    PageArgs written(core(), {value});
    return core().setProperty(object_, property.identifier(), written.data(), "page setProperty");
}

bool ObjectRef::removeProperty(const Name& property) const {
    return !endedByTeardown() &&
           core().removeProperty(object_, property.identifier(), "page removeProperty");
}

std::optional<std::vector<std::string>> ObjectRef::enumerate() const {
    if (endedByTeardown()) return std::nullopt;
    Core& core = this->core();
    NPIdentifier* names = nullptr;
    uint32_t count = 0;
    // A refused enumeration gives nullopt, while an object that lists no names gives an empty
    // vector.
    if (!core.enumerate(object_, &names, &count, "page enumerate")) return std::nullopt;
    // A null list is accepted with a count of 0. With any other count the loop below would read
    // through the null pointer.
    if (count > 0 && !names) {
        core.violation("page enumerate",
                       "lists " + std::to_string(count) + " names without a list");
        return std::nullopt;
    }
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < count; ++i) {
        // A bad identifier is recorded as a violation and left out, so the result can be shorter
        // than count.
        if (core.validIdentifier(names[i], "page enumerate")) {
            listed.push_back(detail::identifierText(names[i]));
        }
    }
    // The list was the object's to allocate with NPN_MemAlloc and is the page's to free.
    core.free(names, "page enumerate");
    return listed;
}

// ---- PageRef ----

detail::PageObject& PageRef::page() const {
    // The cast is unchecked and relies on a PageRef being made only for page objects. The
    // exception keeps an empty one from being dereferenced.
    if (!object_) throw std::logic_error("the test's access to an empty PageRef");
    return *static_cast<detail::PageObject*>(object_);
}

const std::string& PageRef::label() const {
    return page().label();
}

PageRef& PageRef::defineFunction(const std::string& name, PageFunction function) {
    page().defineFunction(detail::stringIdentifier(name), std::move(function));
    return *this;
}

PageRef& PageRef::defineDefaultFunction(PageFunction function) {
    page().defineDefaultFunction(std::move(function));
    return *this;
}

PageRef& PageRef::defineConstructor(PageFunction function) {
    page().defineConstructor(std::move(function));
    return *this;
}

PageRef& PageRef::define(const Name& property, const Value& value) {
    page().define(property.identifier(), value);
    return *this;
}

PageRef& PageRef::undefine(const Name& name) {
    page().undefine(name.identifier());
    return *this;
}

// Looks in the page object directly, without the dispatch that script calls use, and returns a
// copy that later changes to the property do not affect.
std::optional<Value> PageRef::value(const Name& property) const {
    const Value* found = page().value(property.identifier());
    if (!found) return std::nullopt;
    return *found;
}

PageRef& PageRef::setLength(const Value& length) {
    page().setLength(length);
    return *this;
}

// A page object without a length property gives a default Value, so use value("length") to tell
// the two apart.
Value PageRef::length() const {
    return value("length").value_or(Value());
}

std::vector<PageCall> PageRef::calls() const {
    std::vector<PageCall> mine;
    for (const PageCall& call : browser_->pageCalls()) {
        // Comparing addresses is enough, because the storage of ended browser-made objects is kept
        // until the browser ends and no later page object can take the same address.
        if (call.object == object_) mine.push_back(call);
    }
    return mine;
}

std::vector<PageCall> PageRef::callsTo(std::string_view name) const {
    std::vector<PageCall> mine;
    for (const PageCall& call : browser_->pageCalls()) {
        if (call.object == object_ && call.name == name) mine.push_back(call);
    }
    return mine;
}

// ---- PageArgs ----

PageArgs::PageArgs(Browser& browser, const std::vector<Value>& values)
    : PageArgs(browser.core(), values) {}

PageArgs::PageArgs(Core& core, const std::vector<Value>& values) : core_(core) {
    // Sized once before the writing, so the variants lie in one block that does not move while a
    // call uses them.
    variants_.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) core_.write(values[i], variants_[i]);
}

PageArgs::~PageArgs() {
    // Gives back what write handed out for each value: the string's block or the object's new
    // reference.
    for (NPVariant& variant : variants_) core_.releaseVariant(variant, "page arguments");
}

// ---- Browser ----

Browser::Browser(BrowserOptions options) : core_(std::make_unique<Core>(*this, options)) {}

// Defined here, where Core is a complete type, as the unique_ptr needs. Destroying Core closes the
// page, and aborts the process if plug-ins are still loaded.
Browser::~Browser() = default;

// The table belongs to the process, not to this browser. Its entries find the browser through
// Core::current, so the pointer stays good from one test browser to the next.
NPNetscapeFuncs* Browser::functionTable() {
    return &detail::functionTable();
}

PageRef Browser::window() {
    detail::PageObject* window = core_->window();
    // The PageRef gives back one reference when it goes, so one is taken for it first. Without a
    // window, or if the retain is refused, the result is empty.
    if (!window || !core_->retain(window, "window")) return PageRef();
    return PageRef(*this, window);
}

void Browser::refuseDocumentOrigin(bool refuse) {
    core_->refusesDocumentOrigin = refuse;
}

void Browser::giveDocumentOrigin(std::string origin) {
    core_->givenDocumentOrigin = std::move(origin);
}

void Browser::setEvaluator(PageEvaluator evaluator) {
    core_->evaluator = std::move(evaluator);
}

PageRef Browser::createPageObject(std::string label) {
    // createPage returns the object with a count of 1 for its caller, which the PageRef takes over
    // without a retain.
    return PageRef(*this, core_->createPage(std::move(label), false));
}

PageRef Browser::createArray(const std::vector<Value>& elements, std::string label) {
    detail::PageObject* array = core_->createPage(std::move(label), true);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        array->define(detail::intIdentifier(static_cast<int32_t>(i)), elements[i]);
    }
    return PageRef(*this, array);
}

NPVariant Browser::makeVariant(const Value& value) {
    NPVariant variant;
    core_->write(value, variant);
    // The new reference belongs to the plug-in, so it is entered in its books, here without naming
    // an instance. Otherwise a later release by the plug-in would have no hold to match.
    if (variant.type == NPVariantType_Object)
        core_->pluginGained(variant.value.objectValue, nullptr);
    return variant;
}

NPP Browser::createInstanceHandle() {
    return core_->newInstanceHandle();
}

// Takes the path of a returned NPP_Destroy: the handle dies first, then the chosen teardown
// behaviour runs.
void Browser::endInstanceHandle(NPP npp) {
    core_->instanceDestroyed(npp);
}

std::map<std::string, std::uint64_t> Browser::entryCounts() const {
    return core_->entryCounts();
}

void Browser::clearEntryCounts() {
    core_->clearEntryCounts();
}

// Returned by value because any thread may add a violation. The exceptions and page calls belong
// to the main thread and are returned by reference, so those lists change under a caller who holds
// on to them.
std::vector<Violation> Browser::violations() const {
    return core_->violations();
}

const std::vector<RecordedException>& Browser::exceptions() const {
    return core_->exceptions;
}

const std::vector<PageCall>& Browser::pageCalls() const {
    return core_->pageCalls;
}

void Browser::clearPageCalls() {
    core_->pageCalls.clear();
}

std::size_t Browser::runPendingCalls() {
    // The queued functions expect to run on the main thread, so from any other thread nothing
    // runs. The 0 is also the answer for an empty queue; the violation tells the two apart.
    if (!core_->onMainThread()) {
        core_->violation("runPendingCalls",
                         "called on a thread other than the browser's main thread");
        return 0;
    }
    return core_->runPending();
}

std::size_t Browser::pendingCalls() const {
    return core_->pendingCount();
}

std::size_t Browser::discardPendingCalls() {
    return core_->discardPending();
}

std::vector<AsyncEvent> Browser::asyncEvents() const {
    return core_->asyncEvents();
}

void Browser::setPendingCallsAtDestroy(PendingCallsAtDestroy behaviour) {
    core_->setPendingCallsAtDestroy(behaviour);
}

void Browser::setInstanceTeardown(InstanceTeardown behaviour) {
    core_->teardown = behaviour;
}

InstanceTeardown Browser::instanceTeardown() const {
    return core_->teardown;
}

const std::vector<TeardownStep>& Browser::teardownSteps() const {
    return core_->teardownSteps;
}

bool Browser::wasForceDeallocated(NPObject* object) const {
    // Records outlast their objects, so this can still be answered after the object's end. An
    // address the browser never recorded gives false.
    const detail::ObjectRecord* record = core_->find(object);
    return record && record->forceDeallocated;
}

uint32_t Browser::pluginReferences(NPObject* pageObject) const {
    const detail::ObjectRecord* record = core_->find(pageObject);
    return record ? core_->pluginReferences(*record, std::nullopt) : 0;
}

// A null instance is not the same as leaving it out: it becomes an optional that holds null, which
// in the books marks references held for no instance.
uint32_t Browser::pluginReferences(NPObject* pageObject, NPP instance) const {
    const detail::ObjectRecord* record = core_->find(pageObject);
    return record ? core_->pluginReferences(*record, instance) : 0;
}

void Browser::nameClass(const NPClass* npClass, std::string name) {
    core_->classNames[npClass] = std::move(name);
}

std::string Browser::className(NPObject* object) const {
    return core_->describe(object);
}

bool Browser::isAlive(NPObject* object) const {
    // Read from the record, never from the object's memory. The answer is about whichever object
    // has the address now, which is why ObjectRef::references compares serials first.
    const detail::ObjectRecord* record = core_->find(object);
    return record && record->alive;
}

void Browser::expectAlive(NPObject* object) {
    core_->expectAlive(object);
}

void Browser::expectAliveBlocks(std::size_t count) {
    // Replaces the earlier number instead of adding to it.
    core_->expectedAliveBlocks = count;
}

std::size_t Browser::liveBlocks() const {
    return core_->liveBlocks();
}

std::size_t Browser::liveObjects() const {
    return core_->liveObjectCount();
}

Report Browser::finish() {
    // The page must end before the report is made, or references it still holds would show up as
    // live objects.
    core_->closePage();
    return core_->report();
}

void Browser::failAllocation(std::uint64_t nth, FaultMode mode) {
    // Requests are counted from the arming: with nth 3, two pass and the third is refused. Only
    // the plug-in's own NPN_MemAlloc requests count, not the blocks the browser hands out itself.
    core_->allocationFaults.arm(nth, mode);
}

void Browser::failObjectCreation(std::uint64_t nth, FaultMode mode) {
    core_->creationFaults.arm(nth, mode);
}

void Browser::clearFaults() {
    core_->allocationFaults.clear();
    core_->creationFaults.clear();
}

std::uint64_t Browser::injectedFaults() const {
    return core_->allocationFaults.refused() + core_->creationFaults.refused();
}

}  // namespace tolvex::testbrowser
