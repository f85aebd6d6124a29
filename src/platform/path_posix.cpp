// POSIX half of path splitting and joining: the rules of the Windows runtime library
// (_wsplitpath_s, _wmakepath_s) written out, so the native build splits and joins as the
// product does. Both separators count, whatever the system.
#include "platform/platform.h"

#include <string_view>

namespace tolvex::platform {
namespace {

bool isSeparator(char16_t unit) {
    return unit == u'\\' || unit == u'/';
}

// The runtime reads every argument as zero-terminated text: what follows a zero unit is not
// part of it.
std::u16string_view measured(const std::u16string& text) {
    return std::u16string_view(text.c_str());
}

}  // namespace

std::optional<PathParts> splitPath(const std::u16string& path) {
    std::u16string_view rest = measured(path);
    PathParts parts;

    // A drive is the first two units when the second is a colon, whatever the first is.
    if (rest.size() >= 2 && rest[1] == u':') {
        parts.drive = rest.substr(0, 2);
        rest.remove_prefix(2);
    }

    // The directory runs up to and including the last separator.
    std::size_t fileStart = 0;
    for (std::size_t i = rest.size(); i > 0; --i) {
        if (isSeparator(rest[i - 1])) {
            fileStart = i;
            break;
        }
    }
    parts.directory = rest.substr(0, fileStart);
    rest.remove_prefix(fileStart);

    // The extension starts at the last full stop of the file part; a full stop inside the
    // directory does not count.
    const std::size_t dot = rest.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        parts.fileName = rest;
    } else {
        parts.fileName = rest.substr(0, dot);
        parts.extension = rest.substr(dot);
    }

    // A part that does not fit its room refuses the whole path, as the runtime clears every
    // part and answers ERANGE.
    if (parts.drive.size() >= kDriveCapacity || parts.directory.size() >= kDirectoryCapacity ||
        parts.fileName.size() >= kFileNameCapacity ||
        parts.extension.size() >= kExtensionCapacity) {
        return std::nullopt;
    }
    return parts;
}

std::optional<std::u16string> joinPath(const std::u16string& drive, const std::u16string& directory,
                                       const std::u16string& fileName) {
    const std::u16string_view driveText = measured(drive);
    const std::u16string_view directoryText = measured(directory);
    const std::u16string_view fileText = measured(fileName);

    std::u16string joined;
    // The runtime takes only the drive's first unit and always writes the colon itself.
    if (!driveText.empty()) {
        joined.push_back(driveText.front());
        joined.push_back(u':');
    }
    if (!directoryText.empty()) {
        joined.append(directoryText);
        if (!isSeparator(directoryText.back())) joined.push_back(u'\\');
    }
    joined.append(fileText);
    if (joined.size() + 1 > kModulePathCapacity) return std::nullopt;
    return joined;
}

}  // namespace tolvex::platform
