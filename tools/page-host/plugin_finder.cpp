/*
 * Finds plug-ins by walking a folder, keeping the regular files with the platform's library suffix
 * and asking each one which MIME types it offers. The platform decides how that is asked: on
 * Windows the version resource is read without loading the library, elsewhere the library is
 * loaded and its exported function called. Either answer is one string, which a parser for that
 * platform's form cuts into trimmed, lower-case types. A library that yields no type is left out
 * of the result, so each plug-in returned has at least one.
 */
#include "plugin_finder.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/platform.h"
#endif

namespace tolvex::pagehost {
namespace {

// Only ASCII letters are lowered, whatever the locale; other bytes, such as those of UTF-8
// sequences, pass unchanged.
std::string trimmedLower(std::string text) {
    const auto space = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && space(static_cast<unsigned char>(text[start]))) ++start;
    text.erase(0, start);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// Empty parts are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part. The
// callers drop the empty ones after trimming.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Only the text's tail is lowered, so the suffix must be given in lower case: "NP.DLL" matches
// ".dll", but nothing would match ".DLL".
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           trimmedLower(text.substr(text.size() - suffix.size())) == suffix;
}

#if defined(_WIN32)
// A browser loads only plug-ins of its own width: the machine of the file's PE header must be
// this program's. A folder may hold both widths' plug-ins (the SDK's plugins/ does).
bool ofThisMachine(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char header[1024] = {};
    in.read(header, sizeof header);
    // Little-endian: the loop starts at the highest byte, so the bytes 64 86 give 0x8664.
    const auto read = [&](std::size_t at, int bytes) {
        uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            value =
                value << 8 | static_cast<unsigned char>(header[at + static_cast<std::size_t>(i)]);
        }
        return value;
    };
    const std::streamsize got = in.gcount();
    // The header's offset is read from bytes 60 to 63, hence at least 64 bytes.
    if (got < 64 || header[0] != 'M' || header[1] != 'Z') return false;
    const uint32_t pe = read(0x3c, 4);
    if (pe + 6 > static_cast<uint32_t>(got) ||
        std::string(header + pe, 4) != std::string("PE\0\0", 4)) {
        return false;
    }
    constexpr uint32_t kOwnMachine = sizeof(void*) == 8 ? 0x8664 : 0x14c;
    return read(pe + 4, 2) == kOwnMachine;
}

// The "MIMEType" value of the library's version resource, in any of its languages.
std::vector<std::string> typesOf(const std::filesystem::path& file) {
    if (!ofThisMachine(file)) return {};
    const std::wstring path = file.wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
    struct Translation {
        WORD language;
        WORD codePage;
    };
    // Points into `block`, as does each `value` below, so the block must outlive the loop.
    Translation* translations = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &bytes)) {
        return {};
    }
    for (UINT i = 0; i < bytes / sizeof(Translation); ++i) {
        wchar_t query[64];
        // Each half is padded to four hex digits, as the resource names its string tables:
        // language 0x409 with code page 0x4b0 asks for "040904b0".
        swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\MIMEType", translations[i].language,
                 translations[i].codePage);
        wchar_t* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&value), &length) ||
            !value) {
            continue;
        }
        const int needed = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
        // The count includes the terminating null, so 1 is an empty value and 0 a failed
        // conversion; either way the next language is tried. The first language with text settles
        // the answer.
        if (needed <= 1) continue;
        std::string text(static_cast<std::size_t>(needed), '\0');
        WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), needed, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(needed - 1));
        return versionResourceTypes(text);
    }
    return {};
}
const char* const kPluginSuffix = ".dll";
#else
// What the library's NP_GetMIMEDescription answers; the library is let go again afterwards.
std::vector<std::string> typesOf(const std::filesystem::path& file) {
    platform::LibraryHandle library = platform::loadLibrary(file.u16string());
    if (!library) return {};
    using Describe = const char* (*)();
    std::vector<std::string> types;
    if (void* found = platform::findExport(library, "NP_GetMIMEDescription")) {
        const char* description = reinterpret_cast<Describe>(found)();
        // The types are copied into strings here, before the library is freed, because the
        // description may lie in the library's own memory.
        if (description) types = mimeDescriptionTypes(description);
    }
    platform::freeLibrary(library);
    return types;
}
const char* const kPluginSuffix = ".so";
#endif

}  // namespace

std::vector<std::string> versionResourceTypes(const std::string& value) {
    std::vector<std::string> types;
    for (const std::string& part : split(value, '|')) {
        std::string type = trimmedLower(part);
        if (!type.empty()) types.push_back(type);
    }
    return types;
}

std::vector<std::string> mimeDescriptionTypes(const std::string& description) {
    std::vector<std::string> types;
    for (const std::string& entry : split(description, ';')) {
        // An entry without a colon is taken whole, since `find` then answers `npos`: "a/b:x:Text"
        // and "a/b" both give "a/b".
        std::string type = trimmedLower(entry.substr(0, entry.find(':')));
        if (!type.empty()) types.push_back(type);
    }
    return types;
}

std::vector<PluginFile> findPlugins(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code passed, a folder that cannot be opened gives no entries instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error) &&
            endsWith(entry.path().filename().string(), kPluginSuffix)) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::vector<PluginFile> plugins;
    for (const auto& file : files) {
        std::vector<std::string> types = typesOf(file);
        if (!types.empty())
            plugins.push_back({std::filesystem::absolute(file, error), std::move(types)});
    }
    return plugins;
}

}  // namespace tolvex::pagehost
