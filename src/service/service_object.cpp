#include "service/service_object.h"

#include "plugin/instance.h"
#include "script/exceptions.h"

namespace tolvex {

namespace {

constinit MethodIdentifiers<5> serviceMethods({"init", "loadAddIn", "createInstance",
                                               "releaseObject", "setLocale"});

}  // namespace

NPClass AddInServiceEx::scriptClass = scriptClassFor<AddInServiceEx>();

AddInServiceEx::AddInServiceEx(NPP instance)
    : ScriptableClass(instance), callbackHolder_(instance) {
    dispatchMethod(kMethodPrepare, nullptr, nullptr, 0, nullptr);
}

bool AddInServiceEx::dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant*, uint32_t,
                                    NPVariant*) {
    switch (mode) {
        case kMethodPrepare:
            serviceMethods.prepare();
            return false;
        case kMethodQuery:
            return serviceMethods.find(name) >= 0;
        case kMethodCall:
            if (serviceMethods.find(name) < 0) return false;
            // The methods' behaviour comes with the add-in registration; until then a call
            // fails openly instead of pretending to work.
            throw lib_exception("Not implemented");
        default:
            return false;
    }
}

}  // namespace tolvex
