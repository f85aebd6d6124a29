// The plug-in's face towards Unix browsers (the native build): they read the MIME description
// and the plug-in's texts before anything else, and NP_Initialize hands over the browser's
// table and the plug-in table together. The Windows product has only its three exports.
#if !defined(_WIN32)

#include <algorithm>
#include <cstring>

#include "library/entry_points.h"
#include "plugin/instance.h"

extern "C" {

const char* NP_EXPORT_CALL NP_GetMIMEDescription(void) {
    return tolvex::kMimeDescription;
}

NPError NP_EXPORT_CALL NP_GetValue(void*, NPPVariable variable, void* value) {
    if (!value) return NPERR_INVALID_PARAM;
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = tolvex::kPluginName;
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = tolvex::kPluginDescription;
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs) {
    const NPError accepted = tolvex::acceptBrowserFuncs(browserFuncs);
    if (accepted != NPERR_NO_ERROR || !pluginFuncs) return accepted;
    // A browser's table may be shorter than ours (QtWebKit's is 160 bytes): the slots are
    // filled in a full-sized copy, and only the part that its size field covers goes back.
    NPPluginFuncs filled{};
    const std::size_t covered = std::min<std::size_t>(pluginFuncs->size, sizeof filled);
    std::memcpy(&filled, pluginFuncs, covered);
    NP_GetEntryPoints(&filled);
    std::memcpy(pluginFuncs, &filled, covered);
    return NPERR_NO_ERROR;
}

}  // extern "C"

#endif
