#include "plugin/holders.h"

#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"

namespace tolvex {

ObjectAnchor::ObjectAnchor(NPObject* object, Reference reference) : object_(object) {
    if (reference == Reference::Take) browser().retainobject(object_);
}

ObjectAnchor::~ObjectAnchor() {
    browser().releaseobject(object_);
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
    if (object) anchor = std::make_shared<const ObjectAnchor>(object, reference);
    anchor_.store(std::move(anchor));
    object_ = object;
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

}  // namespace

NPVariant& CNPObject::readPageProperty(const char* name) {
    requireMainThread();
    releaseValue(result_);
    const NPIdentifier identifier = identifierFor(name);
    if (object_) browser().getproperty(instance_, object_, identifier, &result_);
    return result_;
}

NPVariant& CNPObject::callPage(const char* name, const NPVariant* args, uint32_t count) {
    requireMainThread();
    releaseValue(result_);
    const NPIdentifier identifier = identifierFor(name);
    if (object_) browser().invoke(instance_, object_, identifier, args, count, &result_);
    return result_;
}

CWindowObject::CWindowObject(NPP instance) : CNPObject(instance) {
    NPObject* window = nullptr;
    if (browser().getvalue(instance, NPNVWindowNPObject, &window) == NPERR_NO_ERROR && window) {
        // The browser's reference becomes the holder's; no second one is taken.
        adoptObject(window);
    }
}

}  // namespace tolvex
