// The step behind "loadAddIn": the companion library beside the plug-in is asked for its
// classes, and each class gets a site with an adapter, is announced to the page under its
// qualified name and enters the service's class registry.
#pragma once

#include <string>

namespace tolvex {

class AddInServiceEx;

// Registers the classes of the companion library under the symbolic name. False when the
// library cannot be loaded, or its path cannot be made without cutting it short: nothing is
// registered and the page is told nothing. True in every other case. An exception while a
// class is attached or announced leaves at once; the classes entered before it stay.
bool registerLibrary(const std::u16string& symbolicName, AddInServiceEx& service);

}  // namespace tolvex
