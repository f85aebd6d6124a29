// The one road to the browser: the function table given to NP_Initialize, kept for the life
// of the library and never copied.
#pragma once

#include "npapi/npapi.h"

namespace tolvex {

// Set by NP_Initialize before any instance exists; never cleared.
extern NPNetscapeFuncs* browserFuncs;

// The browser function table; only valid after NP_Initialize accepted one.
inline NPNetscapeFuncs& browser() {
    return *browserFuncs;
}

// The browser calls NP_Initialize on its main thread, the only thread on which the plug-in may
// call the browser (but for its asynchronous-call service).
void rememberMainThread();
bool onMainThread();

}  // namespace tolvex
