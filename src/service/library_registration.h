// The step behind "loadAddIn": the companion library beside the plug-in is asked for its
// classes, and each class gets a site with an adapter, is announced to the page under its
// qualified name and enters the service's class registry.
#pragma once

#include <optional>
#include <string>

namespace tolvex {

class AddInServiceEx;

// The full path of a file beside the plug-in's module, or, when no module carries the
// plug-in's name (its file was renamed), beside the process's executable, which is what the
// system names for a null module. nullopt when a part exceeds the room the system gives it:
// a path cut short could name another file.
std::optional<std::u16string> pathBesidePlugin(const std::u16string& fileName);

// Registers the classes of the companion library under the symbolic name. False when the
// library cannot be loaded, or its path cannot be made without cutting it short: nothing is
// registered and the page is told nothing. True in every other case. An exception while a
// class is attached or announced leaves at once; the classes entered before it stay.
bool registerLibrary(const std::u16string& symbolicName, AddInServiceEx& service);

}  // namespace tolvex
