// A plug-in that misbehaves on request, so the page host's tests can show that its books catch
// what a plug-in does wrong; it also tells the page exactly what kind of value arrived, so the
// tests can see how the host maps the page's values. Its scriptable object has the methods
//   typeOf(v)         the variant type the plug-in received: "void", "null", "bool", "int32",
//                     "double", "string", "object"
//   echo(v)           v itself, as the plug-in received it
//   callBack(f, v)    f(v) through the browser (invokeDefault), and its answer
//   throwMessage(m)   sets m as the script exception
//   leakBlock()       a browser memory block never given back
//   keepObject(o)     one more reference to o, never given back
//   callOffThread()   a browser call other than the asynchronous-call service from a thread
//   postBack(f, v)    f(v) later, through the asynchronous-call service, posted from a thread
//   badBoolean(n)     a boolean whose byte is n (a browser takes only 0 and 1)
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "npapi/npapi.h"

#if defined(_WIN32)
#define MISBEHAVING_EXPORT extern "C"  // exported undecorated through the .def file
#else
#define MISBEHAVING_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

NPNetscapeFuncs* browser = nullptr;

struct ScriptObject : NPObject {
    NPP npp;
};

struct Posted {
    NPP npp;
    NPObject* function;
    NPVariant value;
};

std::string nameOf(NPIdentifier identifier) {
    if (!browser->identifierisstring(identifier)) return {};
    NPUTF8* text = browser->utf8fromidentifier(identifier);
    std::string name = text ? text : "";
    browser->memfree(text);
    return name;
}

void setString(NPVariant* result, const std::string& text) {
    auto* copy = static_cast<char*>(browser->memalloc(static_cast<uint32_t>(text.size() + 1)));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = copy;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
}

// A copy the receiver owns: strings in a new browser block, objects with a new reference.
void copyVariant(const NPVariant& from, NPVariant* to) {
    *to = from;
    if (from.type == NPVariantType_String) {
        setString(to, std::string(from.value.stringValue.UTF8Characters,
                                  from.value.stringValue.UTF8Length));
    } else if (from.type == NPVariantType_Object) {
        browser->retainobject(from.value.objectValue);
    }
}

const char* typeName(const NPVariant& value) {
    switch (value.type) {
        case NPVariantType_Void:
            return "void";
        case NPVariantType_Null:
            return "null";
        case NPVariantType_Bool:
            return "bool";
        case NPVariantType_Int32:
            return "int32";
        case NPVariantType_Double:
            return "double";
        case NPVariantType_String:
            return "string";
        case NPVariantType_Object:
            return "object";
    }
    return "unknown";
}

void NP_CALLBACK deliver(void* data) {
    auto* posted = static_cast<Posted*>(data);
    NPVariant result;
    result.type = NPVariantType_Void;
    if (browser->invokeDefault(posted->npp, posted->function, &posted->value, 1, &result)) {
        browser->releasevariantvalue(&result);
    }
    browser->releaseobject(posted->function);
    browser->releasevariantvalue(&posted->value);
    delete posted;
}

const char* const kMethods[] = {"typeOf",    "echo",       "callBack",      "throwMessage",
                                "leakBlock", "keepObject", "callOffThread", "postBack",
                                "badBoolean"};

NPObject* NP_CALLBACK allocate(NPP npp, NPClass*) {
    auto* object = new (std::nothrow) ScriptObject();
    if (object) object->npp = npp;
    return object;
}

void NP_CALLBACK deallocate(NPObject* object) {
    delete static_cast<ScriptObject*>(object);
}

bool NP_CALLBACK hasMethod(NPObject*, NPIdentifier name) {
    const std::string method = nameOf(name);
    for (const char* known : kMethods) {
        if (method == known) return true;
    }
    return false;
}

bool NP_CALLBACK invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result) {
    const NPP npp = static_cast<ScriptObject*>(object)->npp;
    const std::string method = nameOf(name);
    result->type = NPVariantType_Void;
    const NPVariant none{};
    const NPVariant& first = count > 0 ? args[0] : none;
    if (method == "typeOf") {
        setString(result, typeName(first));
    } else if (method == "echo") {
        copyVariant(first, result);
    } else if (method == "callBack") {
        if (first.type != NPVariantType_Object) return false;
        return browser->invokeDefault(npp, first.value.objectValue, args + 1, count > 1 ? 1 : 0,
                                      result);
    } else if (method == "throwMessage") {
        const std::string message = first.type == NPVariantType_String
                                        ? std::string(first.value.stringValue.UTF8Characters,
                                                      first.value.stringValue.UTF8Length)
                                        : "no message";
        browser->setexception(object, message.c_str());
    } else if (method == "leakBlock") {
        browser->memalloc(24);
    } else if (method == "keepObject") {
        if (first.type == NPVariantType_Object) browser->retainobject(first.value.objectValue);
    } else if (method == "callOffThread") {
        std::thread([] { browser->getstringidentifier("fromAnotherThread"); }).join();
    } else if (method == "postBack") {
        if (first.type != NPVariantType_Object || count < 2) return false;
        auto* posted = new Posted{npp, first.value.objectValue, {}};
        browser->retainobject(posted->function);
        copyVariant(args[1], &posted->value);
        std::thread([posted] {
            browser->pluginthreadasynccall(posted->npp, deliver, posted);
        }).join();
    } else if (method == "badBoolean") {
        const auto byte = static_cast<unsigned char>(
            first.type == NPVariantType_Int32    ? first.value.intValue
            : first.type == NPVariantType_Double ? static_cast<int>(first.value.doubleValue)
                                                 : 2);
        result->type = NPVariantType_Bool;
        std::memcpy(&result->value.boolValue, &byte, 1);
    } else {
        return false;
    }
    return true;
}

NPClass scriptClass = {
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

NPError NP_CALLBACK newInstance(NPMIMEType, NPP npp, uint16_t, int16_t, char*[], char*[],
                                NPSavedData*) {
    npp->pdata = nullptr;
#if !defined(_WIN32)
    browser->setvalue(npp, NPPVpluginWindowBool, nullptr);
#endif
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK destroyInstance(NPP npp, NPSavedData**) {
    if (npp->pdata) browser->releaseobject(static_cast<NPObject*>(npp->pdata));
    npp->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK setWindow(NPP, NPWindow*) {
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK getValue(NPP npp, NPPVariable variable, void* value) {
    if (variable != NPPVpluginScriptableNPObject) return NPERR_GENERIC_ERROR;
    if (!npp->pdata) npp->pdata = browser->createobject(npp, &scriptClass);
    NPObject* object = static_cast<NPObject*>(npp->pdata);
    if (object) browser->retainobject(object);
    *static_cast<NPObject**>(value) = object;
    return NPERR_NO_ERROR;
}

void fill(NPPluginFuncs* functions) {
    functions->version = 22;
    functions->newp = newInstance;
    functions->destroy = destroyInstance;
    functions->setwindow = setWindow;
    functions->getvalue = getValue;
}

}  // namespace

MISBEHAVING_EXPORT NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* functions) {
    fill(functions);
    return NPERR_NO_ERROR;
}

#if defined(_WIN32)
MISBEHAVING_EXPORT NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* functions) {
    browser = functions;
    return NPERR_NO_ERROR;
}
#else
MISBEHAVING_EXPORT NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* functions,
                                                        NPPluginFuncs* plugin) {
    browser = functions;
    if (plugin) fill(plugin);
    return NPERR_NO_ERROR;
}

MISBEHAVING_EXPORT const char* NP_EXPORT_CALL NP_GetMIMEDescription(void) {
    return "application/x-tolvex-misbehaving::A plug-in that misbehaves on request";
}

MISBEHAVING_EXPORT NPError NP_EXPORT_CALL NP_GetValue(void*, NPPVariable variable, void* value) {
    if (variable == NPPVpluginNameString || variable == NPPVpluginDescriptionString) {
        *static_cast<const char**>(value) = "Misbehaving";
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}
#endif

MISBEHAVING_EXPORT NPError NP_EXPORT_CALL NP_Shutdown(void) {
    return NPERR_NO_ERROR;
}
