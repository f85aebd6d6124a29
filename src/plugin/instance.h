// The plug-in's face towards the browser: one record per embedded instance, carrying the
// scriptable object that the instance hands to the page.
#pragma once

#include "npapi/npapi.h"

namespace tolvex {

struct PluginInstance {
    NPP instance = nullptr;
    // The instance's service object; once set, the record owns one reference to it.
    NPObject* scriptableObject = nullptr;
};

// The texts reported for NPPVpluginNameString and NPPVpluginDescriptionString.
inline constexpr const char kPluginName[] = "NPAPIVelmora";
// What a Unix browser registers the plug-in for: "MIME type:extensions:description".
inline constexpr const char kMimeDescription[] =
    "application/npapi-Tolvex-39::Zembra NPAPI Velmora";
inline constexpr const char kPluginDescription[] = "Zembra NPAPI Velmora";

}  // namespace tolvex
