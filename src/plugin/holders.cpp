#include "plugin/holders.h"

#include <new>
#include <utility>

#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"

namespace tolvex {

ObjectAnchor::ObjectAnchor(NPObject* object, Reference reference) : object_(object) {
    if (reference == Reference::Take) browser().retainobject(object_);
}

ObjectAnchor::~ObjectAnchor() {
    giveBack();
}

void ObjectAnchor::giveBack() const noexcept {
    if (givenBack_) return;
    givenBack_ = true;
    for (Relay& relay : relays_) {
        if (relay.function) browser().releaseobject(std::exchange(relay.function, nullptr));
    }
    browser().releaseobject(object_);
}

// Without room in the bin a reference is given back at once: legal while the instance is
// being destroyed, only earlier than the rest.
void ReleaseBin::keep(NPObject* object) noexcept {
    if (!object) return;
    try {
        objects_.push_back(object);
    } catch (const std::bad_alloc&) {
        browser().releaseobject(object);
    }
}

void ReleaseBin::keep(std::shared_ptr<const ObjectAnchor> anchor) noexcept {
    if (!anchor) return;
    try {
        anchors_.push_back(anchor);
    } catch (const std::bad_alloc&) {
        // `anchor` ends here, and with it the reference.
    }
}

void ReleaseBin::keep(NPVariant& value) noexcept {
    if (value.type == NPVariantType_String || value.type == NPVariantType_Object) {
        try {
            values_.push_back(value);
        } catch (const std::bad_alloc&) {
            releaseValue(value);
        }
    }
    value = voidValue();
}

void ReleaseBin::releaseAll() {
    // Each list is emptied before it is released: ending an object may hand in more.
    while (!anchors_.empty() || !objects_.empty() || !values_.empty()) {
        for (const auto& anchor : std::exchange(anchors_, {})) anchor->giveBack();
        for (NPObject* object : std::exchange(objects_, {})) browser().releaseobject(object);
        for (NPVariant& value : std::exchange(values_, {})) releaseValue(value);
    }
}

CNPObject::CNPObject(NPP instance) : instance_(instance), result_(voidValue()) {}

CNPObject::CNPObject(NPP instance, NPObject* object) : CNPObject(instance) {
    hold(object, ObjectAnchor::Reference::Take);
}

CNPObject::CNPObject(const CNPObject& other) : CNPObject(other.instance_, other.object_) {}

CNPObject::~CNPObject() {
    hold(nullptr, ObjectAnchor::Reference::Take);
    releaseValue(result_);
}

void CNPObject::replaceObject(NPObject* object) {
    hold(object, ObjectAnchor::Reference::Take);
}

void CNPObject::adoptObject(NPObject* object) {
    hold(object, ObjectAnchor::Reference::Adopt);
}

void CNPObject::hold(NPObject* object, ObjectAnchor::Reference reference) {
    // The new reference is taken before the previous one is given back, so that replacing an
    // object with itself never ends it on the way.
    std::shared_ptr<const ObjectAnchor> anchor;
    if (object) {
        try {
            anchor = std::make_shared<const ObjectAnchor>(object, reference);
        } catch (...) {
            // An adopted reference was handed over with the call: nothing else gives it back.
            if (reference == ObjectAnchor::Reference::Adopt) browser().releaseobject(object);
            throw;
        }
    }
    anchor_.store(std::move(anchor));
    object_ = object;
}

void CNPObject::surrenderTo(ReleaseBin& bin) noexcept {
    instanceEnded_ = true;
    bin.keep(anchor_.exchange(nullptr));
    object_ = nullptr;
    bin.keep(result_);
}

NPIdentifier CNPObject::identifierFor(const char* name) {
    auto found = identifiers_.find(name);
    if (found != identifiers_.end()) return found->second;
    const NPIdentifier identifier = browser().getstringidentifier(name);
    identifiers_.emplace(name, identifier);
    return identifier;
}

namespace {

// By-name calls reach the browser at once, which only its main thread may do.
void requireMainThread() {
    if (!onMainThread()) throw lib_exception("Page calls are made on the browser's main thread");
}

// The browser writes a call's answer into a value of its own, not into the slot: while the
// page runs, a request it causes through the same holder fills the slot, and that inner
// answer is given back here, once the outer one has arrived.
NPVariant& keepAnswer(NPVariant& slot, ScriptValue& answer) {
    releaseValue(slot);
    slot = std::exchange(answer.get(), voidValue());
    return slot;
}

// The holder was handed in while the page ran: the instance ended inside the call. The answer
// goes back with `answer`, and nothing more may be asked about the instance.
void requireInstanceAfterCall(bool instanceEnded) {
    if (instanceEnded) throw lib_exception("The plug-in instance has ended");
}

// Only the browser's answer tells that a call failed: what it left in the value then is no
// answer (a browser may have written null there). A failed call answers void.
void forgetFailedAnswer(ScriptValue& answer) {
    releaseValue(answer.get());
}

}  // namespace

NPVariant& CNPObject::readPageProperty(const char* name) {
    requireMainThread();
    releaseValue(result_);
    const NPIdentifier identifier = identifierFor(name);
    ScriptValue answer;
    if (object_ && !browser().getproperty(instance_, object_, identifier, &answer.get())) {
        forgetFailedAnswer(answer);
    }
    requireInstanceAfterCall(instanceEnded_);
    return keepAnswer(result_, answer);
}

NPVariant& CNPObject::callPage(const char* name, const NPVariant* args, uint32_t count) {
    requireMainThread();
    releaseValue(result_);
    const NPIdentifier identifier = identifierFor(name);
    ScriptValue answer;
    if (object_ && !browser().invoke(instance_, object_, identifier, args, count, &answer.get())) {
        forgetFailedAnswer(answer);
    }
    requireInstanceAfterCall(instanceEnded_);
    return keepAnswer(result_, answer);
}

CWindowObject::CWindowObject(NPP instance) : CNPObject(instance) {
    NPObject* window = nullptr;
    if (browser().getvalue(instance, NPNVWindowNPObject, &window) == NPERR_NO_ERROR && window) {
        // The browser's reference becomes the holder's; no second one is taken.
        adoptObject(window);
    }
}

}  // namespace tolvex
