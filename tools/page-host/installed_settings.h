// What the plug-in will find of the settings an installation left, told before the page runs:
// the page host loads the real plug-in, which applies the machine's origin list and isolation
// setting to every page it serves here as in a browser, so that a page refused "Access denied"
// or an add-in process that does not start has its reason on the first lines of the run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::pagehost {

// One line for the origin list and one for the isolation setting: where each was found (the
// user's or the machine's registry key on Windows, the file beside the plug-in elsewhere),
// what it says and what the plug-in makes of it; or that there is none.
std::vector<std::string> installedSettings(const std::filesystem::path& pluginFolder);

}  // namespace tolvex::pagehost
