#include "plugin/scriptable.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>

#include "script/exceptions.h"
#include "script/script_values.h"

namespace tolvex {

namespace {

// The objects of one instance that it has not ended yet, in the order they were made, linked
// through the objects themselves: entering and leaving the list allocates nothing, and an
// instance's end walks its own objects alone.
struct InstanceObjects {
    ScriptableObjectBase* first = nullptr;
    ScriptableObjectBase* last = nullptr;
    // releaseInstanceObjects is walking the list: the entry stays while it becomes empty.
    bool ending = false;
};

// Every instance with objects it has not ended yet; used on the browser's main thread only.
std::unordered_map<NPP, InstanceObjects>& objectsByInstance() {
    static std::unordered_map<NPP, InstanceObjects> instances;
    return instances;
}

}  // namespace

ScriptableObjectBase::ScriptableObjectBase(NPP instance) : instance_(instance) {
    InstanceObjects& objects = objectsByInstance()[instance];
    earlierOfInstance_ = objects.last;
    if (objects.last) {
        objects.last->laterOfInstance_ = this;
    } else {
        objects.first = this;
    }
    objects.last = this;
}

ScriptableObjectBase::~ScriptableObjectBase() {
    // An object its instance ended has already left the list.
    if (!instanceGone_) leaveInstanceObjects();
}

void ScriptableObjectBase::leaveInstanceObjects() noexcept {
    const auto found = objectsByInstance().find(instance_);
    InstanceObjects& objects = found->second;
    (earlierOfInstance_ ? earlierOfInstance_->laterOfInstance_ : objects.first) = laterOfInstance_;
    (laterOfInstance_ ? laterOfInstance_->earlierOfInstance_ : objects.last) = earlierOfInstance_;
    earlierOfInstance_ = laterOfInstance_ = nullptr;
    if (!objects.first && !objects.ending) objectsByInstance().erase(found);
}

void ScriptableObjectBase::instanceDestroyed(ReleaseBin&) noexcept {}

void ScriptableObjectBase::raiseInstanceEnded() {
    throw lib_exception("The plug-in instance has ended");
}

ScriptableObjectBase::HeldByCall::HeldByCall(ScriptableObjectBase& object, CNPObject& holder)
    : object_(object) {
    object_.callHoldings_.push_back({&holder, nullptr});
}

ScriptableObjectBase::HeldByCall::HeldByCall(ScriptableObjectBase& object, NPVariant& value)
    : object_(object) {
    object_.callHoldings_.push_back({nullptr, &value});
}

ScriptableObjectBase::HeldByCall::~HeldByCall() {
    // Calls nest, and so do their locals: the last entry is this one's.
    object_.callHoldings_.pop_back();
}

void ScriptableObjectBase::deallocatedByBrowser() {
    if (callsUnderWay_ > 0) {
        deallocated_ = true;
        return;
    }
    delete this;
}

void releaseInstanceObjects(NPP instance, ReleaseBin& bin) noexcept {
    const auto found = objectsByInstance().find(instance);
    if (found == objectsByInstance().end()) return;
    // The entry stays until the walk is over (objects made or ended meanwhile come and go
    // inside it); a walk nested in this one leaves it to this one.
    InstanceObjects& objects = found->second;
    const bool outermost = !objects.ending;
    objects.ending = true;
    // Each object leaves the list before it is handled, and the next is always the list's
    // first: should the bin run out of room, a reference is given back at once and may end
    // other objects while we go, which then leave the list themselves. Each object is handled
    // once, and the walk allocates nothing.
    while (ScriptableObjectBase* next = objects.first) {
        next->leaveInstanceObjects();
        next->instanceGone_ = true;
        // A reference given back may end the object being handled: it lasts until its hand-in
        // is over.
        const ScriptableObjectBase::CallUnderWay handling(*next);
        next->instanceDestroyed(bin);
        for (const ScriptableObjectBase::CallHolding& held : next->callHoldings_) {
            if (held.holder) held.holder->surrenderTo(bin);
            if (held.value) bin.keep(*held.value);
        }
    }
    if (outermost) objectsByInstance().erase(instance);
}

namespace detail {

void MethodNames::enlist(const char* const* names, const NPIdentifier* ids, std::size_t count) {
    const bool listed = names_ != nullptr;
    names_ = names;
    ids_ = ids;
    count_ = count;
    if (listed) return;
    next_ = first_;
    first_ = this;
}

const char* MethodNames::find(NPIdentifier id) {
    if (!id) return nullptr;
    for (const MethodNames* table = first_; table; table = table->next_) {
        for (std::size_t i = 0; i < table->count_; ++i) {
            if (table->ids_[i] == id) return table->names_[i];
        }
    }
    return nullptr;
}

}  // namespace detail

bool ScriptableObjectBase::dispatchMethod(int32_t, NPIdentifier, const NPVariant*, uint32_t,
                                          NPVariant*) {
    return false;
}

bool ScriptableObjectBase::dispatchProperty(int32_t, NPIdentifier, NPVariant*) {
    return false;
}

bool ScriptableObjectBase::hasMethod(NPIdentifier name) {
    return dispatchMethod(kMethodQuery, name, nullptr, 0, nullptr);
}

bool ScriptableObjectBase::invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) {
    return false;
}

bool ScriptableObjectBase::invokeDefault(const NPVariant*, uint32_t, NPVariant*) {
    return false;
}

bool ScriptableObjectBase::hasProperty(NPIdentifier name) {
    return dispatchProperty(kPropertyQuery, name, nullptr);
}

bool ScriptableObjectBase::getProperty(NPIdentifier name, NPVariant* result) {
    return dispatchProperty(kPropertyGet, name, result);
}

bool ScriptableObjectBase::setProperty(NPIdentifier name, const NPVariant* value) {
    // The set mode only reads the value.
    return dispatchProperty(kPropertySet, name, const_cast<NPVariant*>(value));
}

bool ScriptableObjectBase::removeProperty(NPIdentifier) {
    return false;
}

bool ScriptableObjectBase::enumerate(NPIdentifier**, uint32_t*) {
    return false;
}

bool ScriptableObjectBase::construct(const NPVariant*, uint32_t, NPVariant*) {
    return false;
}

namespace {

// Reports a failed method to the page: one line on standard output, the text as a script
// exception on the called object. The method still answers true, its result void: engines of
// the WebKit family put their own generic message in place of ours when a method answers false,
// while the others throw the pending exception either way.
bool reportFailure(NPObject* object, NPVariant& result, const char* line, const char* message) {
    // A failed method may have written its result before it raised (a component's function
    // that answers false still delivers one): the page gets the exception alone.
    releaseValue(result);
    std::fputs(line, stdout);
    std::fflush(stdout);
    browser().setexception(object, message);
    return true;
}

// The same with the "lib_exception" line, which names the method and the message the page
// gets (and the note, which says more than the page may learn), so that whoever reads the
// log knows which call failed and how. Written into a buffer of its own: nothing allocates
// while a failure is being reported.
bool reportLibException(NPObject* object, NPVariant& result, const char* message,
                        const char* note = "") {
    const char* method = detail::MethodNames::find(detail::calledMethod);
    char line[768];
    std::snprintf(line, sizeof line, "lib_exception: %s: %s%s%s\n", method ? method : "(call)",
                  message, *note ? ": " : "", note);
    // A text cut short still ends its line.
    if (std::strlen(line) == sizeof line - 1) line[sizeof line - 2] = '\n';
    return reportFailure(object, result, line, message);
}

}  // namespace

bool ScriptableClass::invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                             NPVariant* result) {
    return guardedCall(result, [&] { dispatchMethod(kMethodCall, name, args, count, result); });
}

bool ScriptableClass::refuseNested(NPVariant& result) {
    return reportLibException(this, result, "Calls into the plug-in nested too deeply");
}

bool ScriptableClass::reportCaught(NPVariant& result) {
    const bool reportable = !instanceGone() && !deallocated();
    try {
        throw;
    } catch (const std::bad_alloc&) {
        if (reportable) return reportFailure(this, result, "Out of memory\n", "Out of memory");
    } catch (const lib_exception& failure) {
        if (reportable)
            return reportLibException(this, result, failure.what(), failure.logNote().c_str());
    } catch (...) {
        if (reportable) return reportFailure(this, result, "Unknown error\n", "Unknown error");
    }
    return finishCall(result);
}

bool ScriptableClass::finishAfterTheEnd(NPVariant& result) {
    // An object the browser deallocated meanwhile has nobody left to tell and is no object to
    // name in an exception: the call only fails.
    if (deallocated()) {
        releaseValue(result);
        return false;
    }
    // Whatever the call got to, it ends with the instance.
    return reportLibException(this, result, "The plug-in instance has ended");
}

namespace script_class_entries {

namespace {
ScriptableObjectBase* of(NPObject* object) {
    return ScriptableObjectBase::fromScriptObject(object);
}
}  // namespace

void NP_CALLBACK deallocate(NPObject* object) {
    of(object)->deallocatedByBrowser();
}

void NP_CALLBACK invalidate(NPObject* object) {
    of(object)->invalidate();
}

bool NP_CALLBACK hasMethod(NPObject* object, NPIdentifier name) {
    return of(object)->hasMethod(name);
}

bool NP_CALLBACK invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result) {
    const detail::CalledMethod called(name);
    return of(object)->invoke(name, args, count, result);
}

bool NP_CALLBACK invokeDefault(NPObject* object, const NPVariant* args, uint32_t count,
                               NPVariant* result) {
    const detail::CalledMethod called(nullptr);
    return of(object)->invokeDefault(args, count, result);
}

bool NP_CALLBACK hasProperty(NPObject* object, NPIdentifier name) {
    return of(object)->hasProperty(name);
}

bool NP_CALLBACK getProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    return of(object)->getProperty(name, result);
}

bool NP_CALLBACK setProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    return of(object)->setProperty(name, value);
}

bool NP_CALLBACK removeProperty(NPObject* object, NPIdentifier name) {
    return of(object)->removeProperty(name);
}

bool NP_CALLBACK enumerate(NPObject* object, NPIdentifier** identifiers, uint32_t* count) {
    return of(object)->enumerate(identifiers, count);
}

bool NP_CALLBACK construct(NPObject* object, const NPVariant* args, uint32_t count,
                           NPVariant* result) {
    return of(object)->construct(args, count, result);
}

}  // namespace script_class_entries

}  // namespace tolvex
