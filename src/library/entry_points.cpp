#include "library/entry_points.h"

#include <new>

#include "isolation/library_host.h"
#include "plugin/instance.h"
#include "plugin/scriptable.h"
#include "script/browser.h"
#include "service/service_object.h"
#include "site/callback_channel.h"

extern "C" {

NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    // A browser always passes its table; without one there is nothing to fill.
    if (!pluginFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The size field is the browser's and stays as it was, like every slot not listed here.
    pluginFuncs->version = tolvex::kPluginFuncsVersion;
    pluginFuncs->newp = tolvex::NPP_New;
    pluginFuncs->destroy = tolvex::NPP_Destroy;
    pluginFuncs->setwindow = tolvex::NPP_SetWindow;
    pluginFuncs->newstream = tolvex::NPP_NewStream;
    pluginFuncs->destroystream = tolvex::NPP_DestroyStream;
    pluginFuncs->asfile = tolvex::NPP_StreamAsFile;
    pluginFuncs->writeready = tolvex::NPP_WriteReady;
    pluginFuncs->write = tolvex::NPP_Write;
    pluginFuncs->print = tolvex::NPP_Print;
    pluginFuncs->event = tolvex::NPP_HandleEvent;
    pluginFuncs->urlnotify = tolvex::NPP_URLNotify;
    pluginFuncs->getvalue = tolvex::NPP_GetValue;
    pluginFuncs->setvalue = tolvex::NPP_SetValue;
    return NPERR_NO_ERROR;
}

#if defined(_WIN32)
NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs) {
    return tolvex::acceptBrowserFuncs(browserFuncs);
}
#endif

NPError NP_EXPORT_CALL NP_Shutdown(void) {
    // The browser table stays. The component hosts' connections end, their threads with them
    // (also those of sites the browser never freed), the thread that paces deliveries ends and
    // the channel gives back its room: the browser may unload the library now.
    tolvex::LibraryHost::endAll();
    tolvex::shutDownPageCalls();
    return NPERR_NO_ERROR;
}

}  // extern "C"

namespace tolvex {

NPError acceptBrowserFuncs(NPNetscapeFuncs* table) {
    if (!table) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Only the major version (high byte) decides; the size field is not examined.
    if ((table->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    browserFuncs = table;
    rememberMainThread();
    return NPERR_NO_ERROR;
}

namespace {

PluginInstance* recordOf(NPP instance) {
    return instance ? static_cast<PluginInstance*>(instance->pdata) : nullptr;
}

}  // namespace

NPError NP_CALLBACK NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[],
                            NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    auto* record = new (std::nothrow) PluginInstance{instance, nullptr};
    if (!record) return NPERR_OUT_OF_MEMORY_ERROR;
    try {
        openPageCalls(instance);
    } catch (const std::bad_alloc&) {
        delete record;
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    instance->pdata = record;
#if !defined(_WIN32)
    // Unix browsers would give the instance a window of its own; it draws nothing and asks
    // for none.
    browser().setvalue(instance, NPPVpluginWindowBool, nullptr);
#endif
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK NPP_Destroy(NPP instance, NPSavedData**) {
    PluginInstance* record = recordOf(instance);
    if (!record) return NPERR_NO_ERROR;
    // The browser may never run the calls still pending for the instance; they are withdrawn
    // so their references come back and they no longer count against the event buffer depth.
    closePageCalls(instance);
    // Once this returns, a browser may end the instance's objects by force and forbids any
    // call about them: every reference they hold is given back now, the record's included.
    {
        ReleaseBin bin;
        releaseInstanceObjects(instance, bin);
        bin.keep(record->scriptableObject);
    }
    instance->pdata = nullptr;
    delete record;
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK NPP_SetWindow(NPP instance, NPWindow* window) {
    PluginInstance* record = recordOf(instance);
    if (record && record->scriptableObject) {
        ScriptableObjectBase::fromScriptObject(record->scriptableObject)->window = window;
    }
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) {
    return NPERR_NO_ERROR;
}

NPError NP_CALLBACK NPP_DestroyStream(NPP, NPStream*, NPReason) {
    return NPERR_NO_ERROR;
}

void NP_CALLBACK NPP_StreamAsFile(NPP, NPStream*, const char*) {}

int32_t NP_CALLBACK NPP_WriteReady(NPP, NPStream*) {
    return kWriteReadyBytes;
}

int32_t NP_CALLBACK NPP_Write(NPP, NPStream*, int32_t, int32_t len, void*) {
    return len;
}

void NP_CALLBACK NPP_Print(NPP, NPPrint*) {}

int16_t NP_CALLBACK NPP_HandleEvent(NPP, void*) {
    return 0;
}

void NP_CALLBACK NPP_URLNotify(NPP, const char*, NPReason, void*) {}

NPError NP_CALLBACK NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    PluginInstance* record = recordOf(instance);
    if (!record) return NPERR_GENERIC_ERROR;
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = kPluginName;
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = kPluginDescription;
            return NPERR_NO_ERROR;
        case NPPVpluginNeedsXEmbed:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject:
            if (!record->scriptableObject) {
                // A failed creation answers a null object; the next request tries again.
                record->scriptableObject =
                    browser().createobject(record->instance, &AddInServiceEx::scriptClass);
            }
            if (record->scriptableObject) browser().retainobject(record->scriptableObject);
            *static_cast<NPObject**>(value) = record->scriptableObject;
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

NPError NP_CALLBACK NPP_SetValue(NPP, NPNVariable, void*) {
    return NPERR_NO_ERROR;
}

}  // namespace tolvex
