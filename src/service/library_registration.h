// The step behind "loadAddIn": the companion library beside the plug-in is asked for its
// classes, and each class gets a site with an adapter, is announced to the page under its
// qualified name and enters the service's class registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvex {

class AddInServiceEx;

// The full path of a file beside the plug-in's own file, whatever that file is called (the
// module that holds this code; in a program the plug-in's code is linked into, that program).
// nullopt when a part exceeds the room the system gives it: a path cut short could name
// another file.
std::optional<std::u16string> pathBesidePlugin(const std::u16string& fileName);

// The items of a class list: every "|" separates two, and empty items count ("A|" is "A" and
// "", the empty list one empty item); nothing is trimmed.
std::vector<std::u16string> splitClassList(const std::u16string& classList);

// The name the page uses for a class: "symbolic.extension", or the extension name alone for
// the empty symbolic name. The extension name counts up to its first zero unit.
std::u16string qualifiedClassName(const std::u16string& symbolicName,
                                  const std::u16string& extensionName);

// Registers the classes of the companion library under the symbolic name. False when the
// library cannot be loaded, or its path cannot be made without cutting it short: nothing is
// registered and the page is told nothing. True in every other case. An exception while a
// class is attached or announced leaves at once; the classes entered before it stay.
bool registerLibrary(const std::u16string& symbolicName, AddInServiceEx& service);

}  // namespace tolvex
