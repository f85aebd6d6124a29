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
inline constexpr const char kPluginDescription[] = "Zembra NPAPI Velmora";

}  // namespace tolvex
