// A minimal plug-in for the test browser's own tests. Each instance hands out one scriptable
// object with a few methods that use the browser the way a real plug-in does:
//   echo(value)               answers a copy of its argument
//   fail()                    sets the script exception "fixture failure" and fails
//   callPage(object, name, ...)  calls the page function with the remaining arguments and
//                             answers what it answered
//   later(object, name)       posts an asynchronous call that calls the page function; when it
//                             arrives after its instance was destroyed it only lets go
//   keep(object, until)       takes a reference to the object and gives it back: "destroy" in
//                             NPP_Destroy, "deallocate" when this scriptable object is
//                             deallocated, "shutdown" in NP_Shutdown, "never" not at all
//   tableVersion(), tableSize(), pluginFuncsSize()  what the entry points were given
//   embedding()               what the last NPP_New was given: "type mode name=value ..."
#include <cstring>
#include <new>
#include <string>

#include "npapi/npapi.h"

#if defined(_WIN32)
#define FIXTURE_EXPORT  // exported through the .def file
#else
#define FIXTURE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

NPNetscapeFuncs* browser = nullptr;
uint16_t givenPluginFuncsSize = 0;
std::string lastEmbedding;

struct Methods {
    NPIdentifier echo, fail, callPage, later, keep, tableVersion, tableSize, pluginFuncsSize,
        embedding;
} methods;

// References kept by keep(), each to be given back at its moment.
struct Kept {
    NPObject* object;
    Kept* next;
};

void releaseAll(Kept*& list) {
    while (Kept* kept = list) {
        list = kept->next;
        browser->releaseobject(kept->object);
        delete kept;
    }
}

Kept* keptUntilShutdown = nullptr;

struct InstanceData {
    NPObject* scriptable;
    Kept* keptUntilDestroy;
};

struct FixtureObject : NPObject {
    NPP npp;
    Kept* keptUntilDeallocate;
};

struct PostedCall {
    NPP npp;
    NPObject* target;
    NPIdentifier name;
    PostedCall* next;
};

// Posted calls not delivered yet, linked from a plain pointer that no destructor clears. A
// browser that drops calls at NPP_Destroy never delivers theirs; they stay listed here, so
// what they hold is kept rather than lost.
PostedCall* undelivered = nullptr;

void unlist(PostedCall* call) {
    for (PostedCall** link = &undelivered; *link; link = &(*link)->next) {
        if (*link == call) {
            *link = call->next;
            return;
        }
    }
}

bool isMethod(NPIdentifier name) {
    for (NPIdentifier m :
         {methods.echo, methods.fail, methods.callPage, methods.later, methods.keep,
          methods.tableVersion, methods.tableSize, methods.pluginFuncsSize, methods.embedding}) {
        if (m == name) return true;
    }
    return false;
}

NPIdentifier nameArgument(const NPVariant& arg) {
    const std::string name(arg.value.stringValue.UTF8Characters, arg.value.stringValue.UTF8Length);
    return browser->getstringidentifier(name.c_str());
}

bool copyValue(const NPVariant& from, NPVariant* to) {
    *to = from;
    if (from.type == NPVariantType_String && from.value.stringValue.UTF8Length > 0) {
        const uint32_t length = from.value.stringValue.UTF8Length;
        auto* copy = static_cast<char*>(browser->memalloc(length));
        if (!copy) {
            to->type = NPVariantType_Void;
            return false;
        }
        std::memcpy(copy, from.value.stringValue.UTF8Characters, length);
        to->value.stringValue.UTF8Characters = copy;
    } else if (from.type == NPVariantType_String) {
        to->value.stringValue.UTF8Characters = nullptr;
    } else if (from.type == NPVariantType_Object) {
        browser->retainobject(from.value.objectValue);
    }
    return true;
}

void NP_CALLBACK deliver(void* data) {
    auto* call = static_cast<PostedCall*>(data);
    // A destroyed instance has no instance record left: nothing may be asked in its name.
    if (call->npp->pdata) {
        NPVariant result;
        result.type = NPVariantType_Void;
        browser->invoke(call->npp, call->target, call->name, nullptr, 0, &result);
        browser->releasevariantvalue(&result);
    }
    browser->releaseobject(call->target);
    unlist(call);
    delete call;
}

bool isObject(const NPVariant& v) {
    return v.type == NPVariantType_Object;
}
bool isString(const NPVariant& v) {
    return v.type == NPVariantType_String;
}

void answerInt(NPVariant* result, int32_t value) {
    result->type = NPVariantType_Int32;
    result->value.intValue = value;
}

NPObject* NP_CALLBACK allocate(NPP npp, NPClass*) {
    auto* object = new (std::nothrow) FixtureObject;
    if (object) {
        object->npp = npp;
        object->keptUntilDeallocate = nullptr;
    }
    return object;
}

void NP_CALLBACK deallocate(NPObject* object) {
    auto* self = static_cast<FixtureObject*>(object);
    releaseAll(self->keptUntilDeallocate);
    delete self;
}

bool keep(FixtureObject* self, const NPVariant* args, uint32_t count) {
    if (count < 2 || !isObject(args[0]) || !isString(args[1])) return false;
    const std::string until(args[1].value.stringValue.UTF8Characters,
                            args[1].value.stringValue.UTF8Length);
    Kept** list = nullptr;
    if (until == "destroy") {
        list = &static_cast<InstanceData*>(self->npp->pdata)->keptUntilDestroy;
    } else if (until == "deallocate") {
        list = &self->keptUntilDeallocate;
    } else if (until == "shutdown") {
        list = &keptUntilShutdown;
    } else if (until != "never") {
        return false;
    }
    NPObject* object = browser->retainobject(args[0].value.objectValue);
    if (list) *list = new Kept{object, *list};
    return true;
}

bool NP_CALLBACK hasMethod(NPObject*, NPIdentifier name) {
    return isMethod(name);
}

bool NP_CALLBACK invoke(NPObject* self, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result) {
    const NPP npp = static_cast<FixtureObject*>(self)->npp;
    if (name == methods.echo) return count < 1 || copyValue(args[0], result);
    if (name == methods.fail) {
        browser->setexception(self, "fixture failure");
        return false;
    }
    if (name == methods.callPage) {
        if (count < 2 || !isObject(args[0]) || !isString(args[1])) return false;
        return browser->invoke(npp, args[0].value.objectValue, nameArgument(args[1]), args + 2,
                               count - 2, result);
    }
    if (name == methods.later) {
        if (count < 2 || !isObject(args[0]) || !isString(args[1])) return false;
        auto* call = new PostedCall{npp, browser->retainobject(args[0].value.objectValue),
                                    nameArgument(args[1]), undelivered};
        undelivered = call;
        browser->pluginthreadasynccall(npp, deliver, call);
        return true;
    }
    if (name == methods.keep) return keep(static_cast<FixtureObject*>(self), args, count);
    if (name == methods.tableVersion) {
        answerInt(result, browser->version);
    } else if (name == methods.tableSize) {
        answerInt(result, browser->size);
    } else if (name == methods.pluginFuncsSize) {
        answerInt(result, givenPluginFuncsSize);
    } else if (name == methods.embedding) {
        NPVariant text;
        text.type = NPVariantType_String;
        text.value.stringValue = {lastEmbedding.data(),
                                  static_cast<uint32_t>(lastEmbedding.size())};
        return copyValue(text, result);
    } else {
        return false;
    }
    return true;
}

NPClass fixtureClass = {
    NP_CLASS_STRUCT_VERSION,
    allocate,
    deallocate,
    nullptr,
    hasMethod,
    invoke,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

NPError NP_CALLBACK newInstance(NPMIMEType type, NPP npp, uint16_t mode, int16_t argc, char* argn[],
                                char* argv[], NPSavedData*) {
    lastEmbedding = std::string(type) + " " + std::to_string(mode);
    for (int16_t i = 0; i < argc; ++i) lastEmbedding += std::string(" ") + argn[i] + "=" + argv[i];
    auto* data = static_cast<InstanceData*>(browser->memalloc(sizeof(InstanceData)));
    if (!data) return NPERR_OUT_OF_MEMORY_ERROR;
    data->scriptable = nullptr;
    data->keptUntilDestroy = nullptr;
    npp->pdata = data;
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK destroyInstance(NPP npp, NPSavedData**) {
    auto* data = static_cast<InstanceData*>(npp->pdata);
    if (!data) return NPERR_NO_ERROR;
    releaseAll(data->keptUntilDestroy);
    if (data->scriptable) browser->releaseobject(data->scriptable);
    browser->memfree(data);
    npp->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK getValue(NPP npp, NPPVariable variable, void* value) {
    auto* data = npp ? static_cast<InstanceData*>(npp->pdata) : nullptr;
    if (!data || variable != NPPVpluginScriptableNPObject) return NPERR_GENERIC_ERROR;
    if (!data->scriptable) data->scriptable = browser->createobject(npp, &fixtureClass);
    if (data->scriptable) browser->retainobject(data->scriptable);
    *static_cast<NPObject**>(value) = data->scriptable;
    return NPERR_NO_ERROR;
}

}  // namespace

extern "C" {

FIXTURE_EXPORT NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    if (!pluginFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    givenPluginFuncsSize = pluginFuncs->size;
    pluginFuncs->version = NP_VERSION_MINOR;
    pluginFuncs->newp = newInstance;
    pluginFuncs->destroy = destroyInstance;
    pluginFuncs->getvalue = getValue;
    return NPERR_NO_ERROR;
}

#if defined(_WIN32)
FIXTURE_EXPORT NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs) {
#else
FIXTURE_EXPORT NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs,
                                                    NPPluginFuncs* pluginFuncs) {
    if (pluginFuncs && browserFuncs && (browserFuncs->version >> 8) == 0) {
        NP_GetEntryPoints(pluginFuncs);
    }
#endif
    if (!browserFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browserFuncs->version >> 8) > 0) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    browser = browserFuncs;
    methods = {
        browser->getstringidentifier("echo"),      browser->getstringidentifier("fail"),
        browser->getstringidentifier("callPage"),  browser->getstringidentifier("later"),
        browser->getstringidentifier("keep"),      browser->getstringidentifier("tableVersion"),
        browser->getstringidentifier("tableSize"), browser->getstringidentifier("pluginFuncsSize"),
        browser->getstringidentifier("embedding")};
    return NPERR_NO_ERROR;
}

FIXTURE_EXPORT NPError NP_EXPORT_CALL NP_Shutdown(void) {
    releaseAll(keptUntilShutdown);
    return NPERR_NO_ERROR;
}

}  // extern "C"
