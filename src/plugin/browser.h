// The one road to the browser: the function table given to NP_Initialize, kept for the life
// of the library and never copied.
#pragma once

#include "npapi/npapi.h"

namespace tolvex {

// Set by NP_Initialize before any instance exists; never cleared.
extern NPNetscapeFuncs* browserFuncs;

// The browser function table; only valid after NP_Initialize accepted one.
inline NPNetscapeFuncs& browser() { return *browserFuncs; }

}  // namespace tolvex
