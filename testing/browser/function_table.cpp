// The browser function table handed to NP_Initialize. Each entry checks its thread (only the
// asynchronous call may come from another one) and serves the browser that exists now. The
// slots this browser does not offer are present and record a violation naming the slot.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "browser/browser_core.h"
#include "browser/identifiers.h"

namespace tolvex::testbrowser::detail {
namespace {

// ---- Memory ----

void* NP_CALLBACK memAlloc(uint32_t size) {
    // A null core, here and in the entries below, ends the call with the slot's own failure value
    // before any browser state is touched.
    Core* core = enter("memalloc");
    return core ? core->pluginAllocate(size) : nullptr;
}

void NP_CALLBACK memFree(void* block) {
    if (Core* core = enter("memfree")) core->free(block, "memfree");
}

// ---- Values the plug-in asks for ----

NPError NP_CALLBACK getValue(NPP npp, NPNVariable variable, void* value) {
    // The real type behind value depends on the variable: NPObject** for the window, char** for
    // the origin. The casts below must stay paired with their variables.
    Core* core = enter("getvalue");
    if (!core) return NPERR_GENERIC_ERROR;
    // The window comes back retained and counted as a hold of this instance, so the plug-in owes
    // one release for each successful call.
    if (variable == NPNVWindowNPObject)
        return core->windowObject(npp, static_cast<NPObject**>(value));
    // The text is a block from the browser's allocator with its terminating zero; the caller owns
    // it.
    if (variable == NPNVdocumentOrigin)
        return core->documentOrigin(npp, static_cast<char**>(value));
    return NPERR_GENERIC_ERROR;  // nothing else is offered, as a browser may answer
}

// A plug-in says whether it wants a window of its own and whether it is transparent; the flag
// travels as the pointer itself. Nothing else may be set.
NPError NP_CALLBACK setValue(NPP npp, NPPVariable variable, void* value) {
    Core* core = enter("setvalue");
    if (!core) return NPERR_GENERIC_ERROR;
    // plausibleInstance lets a null handle through without a word, so null is tested first and
    // refused with no violation. A handle never made, or one whose instance has ended, is recorded
    // as a violation and gets the same error.
    if (!npp || !core->plausibleInstance(npp, "setvalue") || !core->isLiveInstance(npp)) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    switch (variable) {
        case NPPVpluginWindowBool:
            // The pointer is only compared with null and never followed: null stores false, any
            // other value true. A later call for the same instance overwrites the earlier answer.
            core->wantsWindow[npp] = value != nullptr;
            return NPERR_NO_ERROR;
        case NPPVpluginTransparentBool:
            // Accepted so that the plug-in can carry on, but the value is not stored.
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

// ---- Identifiers ----

NPIdentifier NP_CALLBACK getStringIdentifier(const NPUTF8* name) {
    Core* core = enter("getstringidentifier");
    if (!core) return nullptr;
    if (!name) {
        core->violation("getstringidentifier", "gives no name");
        return nullptr;
    }
    return stringIdentifier(name);
}

void NP_CALLBACK getStringIdentifiers(const NPUTF8** names, int32_t count,
                                      NPIdentifier* identifiers) {
    Core* core = enter("getstringidentifiers");
    if (!core) return;
    // Null lists are accepted when count is zero or negative, because the loop below then does not
    // run.
    if (count > 0 && (!names || !identifiers)) {
        core->violation("getstringidentifiers", "gives no name list or no result list");
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        // A null name costs only its own place: for "a", null, "b" the result is an identifier,
        // null, an identifier, with one violation recorded. The output therefore always lines up
        // with the input.
        if (!names[i]) core->violation("getstringidentifiers", "gives a null name");
        identifiers[i] = names[i] ? stringIdentifier(names[i]) : nullptr;
    }
}

NPIdentifier NP_CALLBACK getIntIdentifier(int32_t number) {
    // The core serves only as the check here; the identifier functions take no Core, so nothing of
    // it is passed on.
    return enter("getintidentifier") ? intIdentifier(number) : nullptr;
}

// Shared lookup for the entries that take an identifier apart. It records an unknown value under
// the caller's slot name and still returns null, so each caller has to test the result.
const IdentifierRecord* identifierFor(Core& core, NPIdentifier identifier, const char* slot) {
    const IdentifierRecord* record = findIdentifier(identifier);
    if (!record) core.violation(slot, "uses a value that is no identifier");
    return record;
}

bool NP_CALLBACK identifierIsString(NPIdentifier identifier) {
    Core* core = enter("identifierisstring");
    if (!core) return false;
    const IdentifierRecord* record = identifierFor(*core, identifier, "identifierisstring");
    // False has two meanings: an integer identifier, which is a proper answer, or an unknown
    // value, for which identifierFor has recorded a violation.
    return record && record->isString;
}

NPUTF8* NP_CALLBACK utf8FromIdentifier(NPIdentifier identifier) {
    Core* core = enter("utf8fromidentifier");
    if (!core) return nullptr;
    const IdentifierRecord* record = identifierFor(*core, identifier, "utf8fromidentifier");
    // Asking the text of an integer identifier yields null without a violation, whereas
    // intFromIdentifier does record the opposite mistake.
    if (!record || !record->isString) return nullptr;
    // A copy the caller owns and gives back with NPN_MemFree.
    auto* copy = static_cast<NPUTF8*>(core->allocate(record->name.size() + 1));
    if (!copy) return nullptr;
    // The extra byte carries the terminating zero: a name of 3 characters takes a block of 4.
    std::memcpy(copy, record->name.c_str(), record->name.size() + 1);
    return copy;
}

// The failure value -1 is also within the range of integers an identifier can carry, so the
// returned number alone does not tell the two apart.
int32_t NP_CALLBACK intFromIdentifier(NPIdentifier identifier) {
    Core* core = enter("intfromidentifier");
    if (!core) return -1;
    const IdentifierRecord* record = identifierFor(*core, identifier, "intfromidentifier");
    if (!record) return -1;
    if (record->isString) {
        core->violation("intfromidentifier",
                        "asks the integer of the string identifier \"" + record->name + "\"");
        return -1;
    }
    return record->number;
}

// ---- Objects ----

NPObject* NP_CALLBACK createObject(NPP npp, NPClass* npClass) {
    Core* core = enter("createobject");
    return core ? core->createObject(npp, npClass, "createobject") : nullptr;
}

NPObject* NP_CALLBACK retainObject(NPObject* object) {
    // The outcome of pluginRetain is not passed on: the plug-in gets its pointer back even when
    // the retain was refused, and only the recorded violation shows it.
    if (Core* core = enter("retainobject")) core->pluginRetain(object, "retainobject");
    return object;
}

void NP_CALLBACK releaseObject(NPObject* object) {
    // pluginRelease also lowers the hold of the instance the reference is attributed to, which a
    // plain release on the Core would leave standing.
    if (Core* core = enter("releaseobject")) core->pluginRelease(object, "releaseobject");
}

// The checks every call on an object makes first: its instance handle, then whether the
// plug-in may still reach the object at all.
bool mayCall(Core& core, NPP npp, NPObject* object, const char* slot) {
    // The handle goes first, so a bad one stops the call with a single violation before the object
    // is looked at. A null handle passes, and so does an object without a record: pluginMayUse
    // leaves that one to the Core call that follows.
    return core.plausibleInstance(npp, slot) && core.pluginMayUse(object, slot);
}

// A call whose answer may hand the plug-in a reference.
bool answered(Core& core, NPP npp, NPObject* object, NPVariant* result, bool ok) {
    // The Core call is an argument, so it has finished and filled result before this line runs;
    // result is read only on success. pluginReceived counts a hold only if the callee is a page
    // object and the answer is an object: a page method returning an object raises the hold from 0
    // to 1, and a later releaseobject brings it back to 0.
    if (ok) core.pluginReceived(npp, object, *result);
    return ok;
}

bool NP_CALLBACK invoke(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* args,
                        uint32_t count, NPVariant* result) {
    Core* core = enter("invoke");
    // The && chain fixes the order: thread and browser, then handle and object, then the call
    // itself. If an earlier check fails, the plug-in gets false and the object's code is never
    // entered.
    return core && mayCall(*core, npp, object, "invoke") &&
           answered(*core, npp, object, result,
                    core->invoke(object, name, args, count, result, "invoke"));
}

bool NP_CALLBACK invokeDefault(NPP npp, NPObject* object, const NPVariant* args, uint32_t count,
                               NPVariant* result) {
    Core* core = enter("invokeDefault");
    return core && mayCall(*core, npp, object, "invokeDefault") &&
           answered(*core, npp, object, result,
                    core->invokeDefault(object, args, count, result, "invokeDefault"));
}

// The script runs in the page's engine, if the embedding gave the browser one.
bool NP_CALLBACK evaluate(NPP npp, NPObject* object, NPString* script, NPVariant* result) {
    Core* core = enter("evaluate");
    // The object is checked and decides whether an object answer counts as a hold, but it is not
    // handed to Core::evaluate, which sees the script alone. A null result makes that call fail,
    // so answered does not read it.
    return core && mayCall(*core, npp, object, "evaluate") &&
           answered(*core, npp, object, result, core->evaluate(script, result));
}

bool NP_CALLBACK getProperty(NPP npp, NPObject* object, NPIdentifier name, NPVariant* result) {
    Core* core = enter("getproperty");
    return core && mayCall(*core, npp, object, "getproperty") &&
           answered(*core, npp, object, result,
                    core->getProperty(object, name, result, "getproperty"));
}

bool NP_CALLBACK setProperty(NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value) {
    Core* core = enter("setproperty");
    // No answered() here: nothing comes back through a result variant, so there is no new
    // reference to count.
    return core && mayCall(*core, npp, object, "setproperty") &&
           core->setProperty(object, name, value, "setproperty");
}

bool NP_CALLBACK removeProperty(NPP npp, NPObject* object, NPIdentifier name) {
    Core* core = enter("removeproperty");
    return core && mayCall(*core, npp, object, "removeproperty") &&
           core->removeProperty(object, name, "removeproperty");
}

bool NP_CALLBACK hasProperty(NPP npp, NPObject* object, NPIdentifier name) {
    Core* core = enter("hasproperty");
    // False can mean that the property is absent or that the call was refused; a refusal by the
    // checks leaves a violation.
    return core && mayCall(*core, npp, object, "hasproperty") &&
           core->hasProperty(object, name, "hasproperty");
}

bool NP_CALLBACK hasMethod(NPP npp, NPObject* object, NPIdentifier name) {
    Core* core = enter("hasmethod");
    return core && mayCall(*core, npp, object, "hasmethod") &&
           core->hasMethod(object, name, "hasmethod");
}

void NP_CALLBACK releaseVariantValue(NPVariant* variant) {
    Core* core = enter("releasevariantvalue");
    if (!core) return;
    if (!variant) {
        core->violation("releasevariantvalue", "gives no variant");
        return;
    }
    if (variant->type == NPVariantType_Object) {
        // The plug-in's own reference, counted as releaseobject counts it.
        core->pluginRelease(variant->value.objectValue, "releasevariantvalue");
        // Marks the variant as empty, so releasing it a second time does not give the same
        // reference back twice.
        variant->type = NPVariantType_Void;
        return;
    }
    // Variants of the other types carry no object reference, so no hold needs adjusting.
    core->releaseVariant(*variant, "releasevariantvalue");
}

void NP_CALLBACK setException(NPObject* object, const NPUTF8* message) {
    Core* core = enter("setexception");
    // This slot receives no instance handle, so only the object can be checked and mayCall does
    // not apply.
    if (core && core->pluginMayUse(object, "setexception")) core->setException(object, message);
}

bool NP_CALLBACK enumerate(NPP npp, NPObject* object, NPIdentifier** names, uint32_t* count) {
    Core* core = enter("enumerate");
    // The names handed out are identifiers, not object references, so no hold is counted for them.
    return core && mayCall(*core, npp, object, "enumerate") &&
           core->enumerate(object, names, count, "enumerate");
}

bool NP_CALLBACK construct(NPP npp, NPObject* object, const NPVariant* args, uint32_t count,
                           NPVariant* result) {
    Core* core = enter("construct");
    // An object made by a page constructor is counted as a hold like any other answer, and the
    // plug-in has to release it.
    return core && mayCall(*core, npp, object, "construct") &&
           answered(*core, npp, object, result,
                    core->construct(object, args, count, result, "construct"));
}

// ---- The main thread ----

void NP_CALLBACK pluginThreadAsyncCall(NPP npp, NPN_AsyncCallFunction function, void* data) {
    // The one entry open to every thread.
    Core* core = Core::current();
    // Without a browser there is no violation list to write to, so the message goes to stderr and
    // the test process stops.
    if (!core) {
        std::fprintf(stderr,
                     "test browser: pluginthreadasynccall called while no browser exists\n");
        std::abort();
    }
    // The function does not run in this entry, it is only handed to post. The handle goes along as
    // given: plausibleInstance is not called here, as it reads madeInstances_ without a lock and
    // this may be another thread.
    core->post(npp, function, data);
}

// ---- Slots not offered ----

template <std::size_t N>
struct SlotName {
    // N counts the terminating zero, so "geturl" makes an array of 7 and text can be used as a C
    // string. The member has to stay public for the type to be allowed as a template argument.
    char text[N];
    constexpr SlotName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Takes the current browser directly, without the thread check of enter; violation() locks its
// list, so recording works from any thread.
void reportUnoffered(const char* slot) {
    Core* core = Core::current();
    if (!core) {
        std::fprintf(stderr, "test browser: %s called while no browser exists\n", slot);
        std::abort();
    }
    core->violation(slot, "is not offered by this browser");
}

// Declared but not defined: a slot type that is not an NP_CALLBACK function pointer fails to
// compile instead of getting a wrong stub.
template <SlotName Name, typename Function>
struct Unoffered;

// Takes the slot's pointer type apart, so that the stub has exactly the signature and calling
// convention a plug-in calls it with. The name is part of the type, which gives each slot a stub
// that knows what to report.
template <SlotName Name, typename Result, typename... Args>
struct Unoffered<Name, Result(NP_CALLBACK*)(Args...)> {
    static Result NP_CALLBACK call(Args...) {
        reportUnoffered(Name.text);
        // An NPError needs its own case because its zero value is NPERR_NO_ERROR, which would
        // report success. Other results become zero or null, and a void stub simply returns.
        if constexpr (std::is_same_v<Result, NPError>) {
            return NPERR_GENERIC_ERROR;
        } else if constexpr (!std::is_void_v<Result>) {
            return Result{};
        }
    }
};

// Gives the stub's address as a constant of the slot's own pointer type, so the table below needs
// no casts.
template <SlotName Name, typename Function>
constexpr Function unoffered = &Unoffered<Name, Function>::call;

NPNetscapeFuncs makeTable() {
    // Designated initializers have to follow the order of the struct's members, and a slot left
    // out would be null, so one that is not served still needs an unoffered entry. The version
    // packs two numbers: major 1 and minor 2 would give 258.
    return NPNetscapeFuncs{
        .size = sizeof(NPNetscapeFuncs),
        .version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR,
        .geturl = unoffered<"geturl", NPN_GetURLProcPtr>,
        .posturl = unoffered<"posturl", NPN_PostURLProcPtr>,
        .requestread = unoffered<"requestread", NPN_RequestReadProcPtr>,
        .newstream = unoffered<"newstream", NPN_NewStreamProcPtr>,
        .write = unoffered<"write", NPN_WriteProcPtr>,
        .destroystream = unoffered<"destroystream", NPN_DestroyStreamProcPtr>,
        .status = unoffered<"status", NPN_StatusProcPtr>,
        .uagent = unoffered<"uagent", NPN_UserAgentProcPtr>,
        .memalloc = memAlloc,
        .memfree = memFree,
        .memflush = unoffered<"memflush", NPN_MemFlushProcPtr>,
        .reloadplugins = unoffered<"reloadplugins", NPN_ReloadPluginsProcPtr>,
        .getJavaEnv = unoffered<"getJavaEnv", NPN_GetJavaEnvProcPtr>,
        .getJavaPeer = unoffered<"getJavaPeer", NPN_GetJavaPeerProcPtr>,
        .geturlnotify = unoffered<"geturlnotify", NPN_GetURLNotifyProcPtr>,
        .posturlnotify = unoffered<"posturlnotify", NPN_PostURLNotifyProcPtr>,
        .getvalue = getValue,
        .setvalue = setValue,
        .invalidaterect = unoffered<"invalidaterect", NPN_InvalidateRectProcPtr>,
        .invalidateregion = unoffered<"invalidateregion", NPN_InvalidateRegionProcPtr>,
        .forceredraw = unoffered<"forceredraw", NPN_ForceRedrawProcPtr>,
        .getstringidentifier = getStringIdentifier,
        .getstringidentifiers = getStringIdentifiers,
        .getintidentifier = getIntIdentifier,
        .identifierisstring = identifierIsString,
        .utf8fromidentifier = utf8FromIdentifier,
        .intfromidentifier = intFromIdentifier,
        .createobject = createObject,
        .retainobject = retainObject,
        .releaseobject = releaseObject,
        .invoke = invoke,
        .invokeDefault = invokeDefault,
        .evaluate = evaluate,
        .getproperty = getProperty,
        .setproperty = setProperty,
        .removeproperty = removeProperty,
        .hasproperty = hasProperty,
        .hasmethod = hasMethod,
        .releasevariantvalue = releaseVariantValue,
        .setexception = setException,
        .pushpopupsenabledstate =
            unoffered<"pushpopupsenabledstate", NPN_PushPopupsEnabledStateProcPtr>,
        .poppopupsenabledstate =
            unoffered<"poppopupsenabledstate", NPN_PopPopupsEnabledStateProcPtr>,
        .enumerate = enumerate,
        .pluginthreadasynccall = pluginThreadAsyncCall,
        .construct = construct,
        .getvalueforurl = unoffered<"getvalueforurl", NPN_GetValueForURLPtr>,
        .setvalueforurl = unoffered<"setvalueforurl", NPN_SetValueForURLPtr>,
        .getauthenticationinfo = unoffered<"getauthenticationinfo", NPN_GetAuthenticationInfoPtr>,
        .scheduletimer = unoffered<"scheduletimer", NPN_ScheduleTimerPtr>,
        .unscheduletimer = unoffered<"unscheduletimer", NPN_UnscheduleTimerPtr>,
        .popupcontextmenu = unoffered<"popupcontextmenu", NPN_PopUpContextMenuPtr>,
        .convertpoint = unoffered<"convertpoint", NPN_ConvertPointPtr>,
        .handleevent = unoffered<"handleevent", NPN_HandleEventPtr>,
        .unfocusinstance = unoffered<"unfocusinstance", NPN_UnfocusInstancePtr>,
        .urlredirectresponse = unoffered<"urlredirectresponse", NPN_URLRedirectResponsePtr>,
        .initasyncsurface = unoffered<"initasyncsurface", NPN_InitAsyncSurfacePtr>,
        .finalizeasyncsurface = unoffered<"finalizeasyncsurface", NPN_FinalizeAsyncSurfacePtr>,
        .setcurrentasyncsurface =
            unoffered<"setcurrentasyncsurface", NPN_SetCurrentAsyncSurfacePtr>,
    };
}

}  // namespace

// Returned as a mutable reference, so the contents can be altered from outside;
// functionTableIntact is what notices.
NPNetscapeFuncs& functionTable() {
    // Process-wide and never rebuilt: a plug-in keeps this address for the life of its library.
    static NPNetscapeFuncs table = makeTable();
    return table;
}

bool functionTableIntact() {
    const NPNetscapeFuncs& table = functionTable();
    // Built anew from the same functions, so its slots hold the same addresses as the real table
    // did at the start, and a difference means that somebody wrote into it.
    const NPNetscapeFuncs pristine = makeTable();
    // The slots are pointers one after another; the padding after the version is not compared.
    const auto* first = reinterpret_cast<const unsigned char*>(&table.geturl);
    const auto* expected = reinterpret_cast<const unsigned char*>(&pristine.geturl);
    // Runs from the first slot to the end of the struct. With 8-byte pointers, size and version
    // fill 4 bytes, 4 bytes of padding follow and geturl sits at offset 8. A slot added behind it
    // is covered without a change here.
    const std::size_t slotBytes = sizeof(NPNetscapeFuncs) - offsetof(NPNetscapeFuncs, geturl);
    // Size and version are compared as members because they lie before the compared range, and
    // padding bytes have no dependable value.
    return table.size == pristine.size && table.version == pristine.version &&
           std::memcmp(first, expected, slotBytes) == 0;
}

}  // namespace tolvex::testbrowser::detail
