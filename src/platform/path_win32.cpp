// Windows half of path splitting and joining: the runtime library's own functions.
#include "platform/platform.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace tolvex::platform {
namespace {

const wchar_t* asWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

std::u16string fromWide(const wchar_t* text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), std::wcslen(text));
}

// The runtime reads every argument as zero-terminated text: what follows a zero unit is not
// part of it.
std::size_t measured(const std::u16string& text) {
    return std::char_traits<char16_t>::length(text.c_str());
}

}  // namespace

std::optional<PathParts> splitPath(const std::u16string& path) {
    // The buffers have exactly the rooms of the interface. A part that does not fit makes the
    // runtime clear every buffer and answer ERANGE without calling the invalid-parameter
    // handler, so a long path is refused here and never cut short.
    wchar_t drive[kDriveCapacity];
    wchar_t directory[kDirectoryCapacity];
    wchar_t fileName[kFileNameCapacity];
    wchar_t extension[kExtensionCapacity];
    const errno_t result =
        _wsplitpath_s(asWide(path.c_str()), drive, kDriveCapacity, directory, kDirectoryCapacity,
                      fileName, kFileNameCapacity, extension, kExtensionCapacity);
    if (result != 0) return std::nullopt;
    return PathParts{fromWide(drive), fromWide(directory), fromWide(fileName), fromWide(extension)};
}

std::optional<std::u16string> joinPath(const std::u16string& drive, const std::u16string& directory,
                                       const std::u16string& fileName) {
    // _wmakepath_s reports a result that does not fit through the invalid-parameter handler,
    // whose default ends the process: the browser's. So the length is worked out first, by
    // the runtime's own rules (a drive gives its first unit and a colon, a directory that
    // does not end in a separator gets a backslash), and only a result that fits is built.
    const std::size_t driveUnits = measured(drive) == 0 ? 0 : 2;
    const std::size_t directoryUnits = measured(directory);
    std::size_t length = driveUnits + directoryUnits + measured(fileName);
    if (directoryUnits != 0) {
        const char16_t last = directory[directoryUnits - 1];
        if (last != u'\\' && last != u'/') ++length;
    }
    if (length + 1 > kModulePathCapacity) return std::nullopt;

    wchar_t joined[kModulePathCapacity];
    if (_wmakepath_s(joined, kModulePathCapacity, asWide(drive.c_str()), asWide(directory.c_str()),
                     asWide(fileName.c_str()), nullptr) != 0) {
        return std::nullopt;
    }
    return fromWide(joined);
}

}  // namespace tolvex::platform
