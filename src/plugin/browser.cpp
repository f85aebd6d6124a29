/*
 * Stores the pointer that browser() dereferences.
 */
#include "plugin/browser.h"

namespace tolvex {

// Constant-initialized, so null before any dynamic initializer runs.
NPNetscapeFuncs* browserFuncs = nullptr;

}  // namespace tolvex
