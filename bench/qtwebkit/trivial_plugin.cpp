// The baseline of the page benchmark: the cheapest NPAPI plug-in a page can call, in the same
// page as the real one, so that what the engine itself spends on a plug-in call (finding the
// method, converting the arguments, the call across) is measured in the same rounds and
// divides out of the figures.
//
// Its script objects answer every method by name with the number 0 and look at no argument,
// except three. `object()` answers a new object of the same kind: the page calls the baseline
// through one, as it calls a site (an object a plug-in answered), not through the embed
// element, whose every call the engine first resolves through the element. `burst(count, handler)`
// is the baseline of events: a thread of its own posts `count` raw NPN_PluginThreadAsyncCall
// requests and is waited for; each request, on the main thread, calls `handler` with three short
// texts, as a component's event reaches the page's externalEvent. No more than one burst is under
// way at once. `now()` answers the system's monotonic clock in milliseconds, to the nanosecond:
// the page's own clock in QtWebKit counts whole milliseconds, too coarse for the shorter parts
// the page times.
//
// Linux only: QtWebKit loads it from the benchmark's plug-in folder beside the real plug-in.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "npapi/npapi.h"

namespace {

NPNetscapeFuncs* browser = nullptr;

struct TrivialObject {
    NPObject header;
    NPP instance;
};

// The burst under way: its page handler (held) and the instance it belongs to. Requests that
// arrive after the instance ended find no handler and do nothing.
struct Burst {
    NPP instance = nullptr;
    NPObject* handler = nullptr;
    int delivered = 0;
};
Burst burst;

NPObject* allocate(NPP instance, NPClass*) {
    auto* object = new (std::nothrow) TrivialObject{};
    if (!object) return nullptr;
    object->instance = instance;
    return &object->header;
}

void deallocate(NPObject* object) {
    delete reinterpret_cast<TrivialObject*>(object);
}

bool hasMethod(NPObject*, NPIdentifier) {
    return true;
}

bool hasProperty(NPObject*, NPIdentifier) {
    return false;
}

void setNumber(NPVariant* result, int32_t number) {
    result->type = NPVariantType_Int32;
    result->value.intValue = number;
}

void deliver(void*) {
    if (!burst.handler) return;
    static char source[] = "Clock";
    static char message[] = "burst";
    char data[16];
    const int length = std::snprintf(data, sizeof data, "%d", ++burst.delivered);
    NPVariant args[3];
    for (NPVariant& arg : args) arg.type = NPVariantType_String;
    args[0].value.stringValue = {source, static_cast<uint32_t>(std::strlen(source))};
    args[1].value.stringValue = {message, static_cast<uint32_t>(std::strlen(message))};
    args[2].value.stringValue = {data, static_cast<uint32_t>(std::max(length, 0))};
    NPVariant answer;
    answer.type = NPVariantType_Void;
    if (browser->invokeDefault(burst.instance, burst.handler, args, 3, &answer)) {
        browser->releasevariantvalue(&answer);
    }
}

void endBurst() {
    if (burst.handler) browser->releaseobject(burst.handler);
    burst.handler = nullptr;
    burst.instance = nullptr;
}

bool startBurst(TrivialObject* self, const NPVariant* args, uint32_t count, NPVariant* result) {
    if (count < 2 || args[1].type != NPVariantType_Object) return false;
    const int events = args[0].type == NPVariantType_Int32 ? args[0].value.intValue
                       : args[0].type == NPVariantType_Double
                           ? static_cast<int>(args[0].value.doubleValue)
                           : 0;
    endBurst();
    burst.instance = self->instance;
    burst.handler = browser->retainobject(args[1].value.objectValue);
    burst.delivered = 0;
    NPP instance = self->instance;
    std::thread poster([instance, events] {
        for (int i = 0; i < events; ++i) browser->pluginthreadasynccall(instance, deliver, nullptr);
    });
    poster.join();
    setNumber(result, events);
    return true;
}

bool answerClock(NPVariant* result) {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    result->type = NPVariantType_Double;
    result->value.doubleValue = std::chrono::duration<double, std::milli>(since).count();
    return true;
}

extern NPClass trivialClass;

bool newObject(TrivialObject* self, NPVariant* result) {
    NPObject* object = browser->createobject(self->instance, &trivialClass);
    if (!object) return false;
    // The creation's reference passes to the page.
    result->type = NPVariantType_Object;
    result->value.objectValue = object;
    return true;
}

bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
            NPVariant* result) {
    static const NPIdentifier burstName = browser->getstringidentifier("burst");
    static const NPIdentifier objectName = browser->getstringidentifier("object");
    static const NPIdentifier nowName = browser->getstringidentifier("now");
    auto* self = reinterpret_cast<TrivialObject*>(object);
    if (name == burstName) return startBurst(self, args, count, result);
    if (name == objectName) return newObject(self, result);
    if (name == nowName) return answerClock(result);
    setNumber(result, 0);
    return true;
}

NPClass trivialClass = {
    NP_CLASS_STRUCT_VERSION,
    allocate,
    deallocate,
    nullptr,
    hasMethod,
    invoke,
    nullptr,
    hasProperty,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

NPError newInstance(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    instance->pdata = nullptr;
    // Windowless, as the real plug-in asks.
    browser->setvalue(instance, NPPVpluginWindowBool, nullptr);
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP instance, NPSavedData**) {
    if (burst.instance == instance) endBurst();
    if (instance->pdata) browser->releaseobject(static_cast<NPObject*>(instance->pdata));
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError setWindow(NPP, NPWindow*) {
    return NPERR_NO_ERROR;
}

int16_t handleEvent(NPP, void*) {
    return 0;
}

NPError getValue(NPP instance, NPPVariable variable, void* value) {
    switch (variable) {
        case NPPVpluginNeedsXEmbed:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject:
            if (!instance->pdata) instance->pdata = browser->createobject(instance, &trivialClass);
            if (instance->pdata) browser->retainobject(static_cast<NPObject*>(instance->pdata));
            *static_cast<NPObject**>(value) = static_cast<NPObject*>(instance->pdata);
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* NP_GetMIMEDescription(void) {
    return "application/x-tolvex-bench-trivial::Benchmark baseline";
}

__attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable,
                                                           void* value) {
    if (!value) return NPERR_INVALID_PARAM;
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = "Tolvex benchmark baseline";
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = "The cheapest scriptable plug-in, for comparison";
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browserFuncs,
                                                             NPPluginFuncs* pluginFuncs) {
    if (!browserFuncs || !pluginFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    browser = browserFuncs;
    // Only the slots the browser's table size covers are filled (QtWebKit's is shorter).
    NPPluginFuncs filled{};
    const std::size_t covered = std::min<std::size_t>(pluginFuncs->size, sizeof filled);
    std::memcpy(&filled, pluginFuncs, covered);
    filled.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    filled.newp = newInstance;
    filled.destroy = destroyInstance;
    filled.setwindow = setWindow;
    filled.event = handleEvent;
    filled.getvalue = getValue;
    std::memcpy(pluginFuncs, &filled, covered);
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_Shutdown(void) {
    return NPERR_NO_ERROR;
}

}  // extern "C"
