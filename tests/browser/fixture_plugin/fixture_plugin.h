// The fixture plug-in's three entry points, for tests that link it instead of loading it.
#pragma once

#include "browser/plugin_host.h"
#include "npapi/npapi.h"

extern "C" {
NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* pluginFuncs);
NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browserFuncs);
NPError NP_EXPORT_CALL NP_Shutdown(void);
}

inline tolvex::testbrowser::EntryPoints fixtureEntryPoints() {
    return {NP_GetEntryPoints, NP_Initialize, NP_Shutdown};
}
