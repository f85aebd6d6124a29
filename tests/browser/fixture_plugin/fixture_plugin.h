// The fixture plug-in's three entry points, for tests that link it instead of loading it.
#pragma once

#include "browser/plugin_host.h"
#include "npapi/npapi.h"

extern "C" {
NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* pluginFuncs);
#if defined(_WIN32)
NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs);
#else
// The Unix form, which fills the plug-in table as NP_GetEntryPoints does.
NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs,
                                     NPPluginFuncs* pluginFuncs = nullptr);
#endif
NPError NP_EXPORT_CALL NP_Shutdown(void);
}

inline tolvex::testbrowser::EntryPoints fixtureEntryPoints() {
    return {NP_GetEntryPoints, NP_Initialize, NP_Shutdown};
}
