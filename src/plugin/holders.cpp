#include "plugin/holders.h"

#include "plugin/browser.h"
#include "site/script_values.h"

namespace tolvex {

CNPObject::CNPObject(NPP instance) : instance_(instance), result_(voidValue()) {}

CNPObject::CNPObject(NPP instance, NPObject* object)
    : instance_(instance), object_(object), result_(voidValue()) {
    if (object_) browser().retainobject(object_);
}

CNPObject::CNPObject(const CNPObject& other) : CNPObject(other.instance_, other.object_) {}

CNPObject::~CNPObject() {
    if (object_) browser().releaseobject(object_);
    releaseValue(result_);
}

void CNPObject::replaceObject(NPObject* object) {
    if (object_) browser().releaseobject(object_);
    object_ = object;
    if (object_) browser().retainobject(object_);
}

void CNPObject::adoptObject(NPObject* object) {
    if (object_) browser().releaseobject(object_);
    object_ = object;
}

NPIdentifier CNPObject::identifierFor(const char* name) {
    auto found = identifiers_.find(name);
    if (found != identifiers_.end()) return found->second;
    const NPIdentifier identifier = browser().getstringidentifier(name);
    identifiers_.emplace(name, identifier);
    return identifier;
}

NPVariant& CNPObject::readPageProperty(const char* name) {
    releaseValue(result_);
    const NPIdentifier identifier = identifierFor(name);
    if (object_) browser().getproperty(instance_, object_, identifier, &result_);
    return result_;
}

NPVariant& CNPObject::callPage(const char* name, const NPVariant* args, uint32_t count) {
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
