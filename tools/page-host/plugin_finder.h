// Finding the plug-in for a MIME type in a folder, as browsers find theirs: on Windows every
// DLL whose version resource lists the type under "MIMEType" (several types separated by "|"),
// on Linux every shared object ending in ".so" whose NP_GetMIMEDescription lists it
// ("type:extensions:description", several separated by ";"). On Windows a plug-in of the
// other width is passed over, as a browser of this width passes it over. Other libraries in the
// folder, the companion component library among them, are no plug-ins and are passed over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::pagehost {

struct PluginFile {
    std::filesystem::path path;
    std::vector<std::string> mimeTypes;  // in lower case
};

// The plug-ins of a folder, in file name order.
std::vector<PluginFile> findPlugins(const std::filesystem::path& folder);

// The MIME types a description lists, in lower case: "MIMEType" values on Windows, the
// NP_GetMIMEDescription form elsewhere.
std::vector<std::string> versionResourceTypes(const std::string& mimeTypeValue);
std::vector<std::string> mimeDescriptionTypes(const std::string& description);

}  // namespace tolvex::pagehost
