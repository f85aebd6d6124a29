/*
 * Finds out why a library does not load by trying to load it once more and turning the loader's
 * error into text. On Windows the file is then read into memory and parsed as a PE image: its
 * machine field is compared with this program's own, and if nothing is wrong there, its import
 * table is walked and each imported name looked up. Elsewhere the loader's own text is the whole
 * answer. The parsing helpers take raw bytes and answer nothing when a field lies outside them, so
 * a truncated file ends the parsing early.
 */
#include "load_failure.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "script/strings.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tolvex::component_tool {
namespace {

// PE fields are little-endian, so the loop starts at the highest byte: 4c 01 00 00 gives 0x14c.
std::optional<uint32_t> read32(std::string_view image, std::size_t at) {
    // Subtracting from the size, not adding 4 to `at`, keeps a huge offset from wrapping past the
    // check.
    if (at > image.size() || image.size() - at < 4) return std::nullopt;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(image[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::optional<uint16_t> read16(std::string_view image, std::size_t at) {
    if (at > image.size() || image.size() - at < 2) return std::nullopt;
    return static_cast<uint16_t>(static_cast<unsigned char>(image[at]) |
                                 static_cast<unsigned char>(image[at + 1]) << 8);
}

// The file offset of a relative virtual address, through the section that holds it.
std::optional<std::size_t> offsetOf(std::string_view image, std::size_t sections, uint16_t count,
                                    uint32_t address) {
    for (uint16_t i = 0; i < count; ++i) {
        // A section header is 40 bytes, with the virtual address at 12, the raw size at 16 and the
        // raw offset at 20.
        const std::size_t header = sections + std::size_t{i} * 40;
        const auto virtualAddress = read32(image, header + 12);
        const auto rawSize = read32(image, header + 16);
        const auto rawOffset = read32(image, header + 20);
        if (!virtualAddress || !rawSize || !rawOffset) return std::nullopt;
        // The raw size is the limit because only those bytes exist in the file. With a section at
        // 0x2000, raw size 0x600 and raw offset 0x400, address 0x2010 becomes offset 0x410. The
        // result may still lie beyond a truncated image, so callers check it.
        if (address >= *virtualAddress && address - *virtualAddress < *rawSize) {
            return std::size_t{*rawOffset} + (address - *virtualAddress);
        }
    }
    return std::nullopt;
}

#if defined(_WIN32)
std::string fileText(const std::u16string& path) {
    // Binary mode keeps newline translation from shifting the offsets; a file that cannot be
    // opened gives an empty text, which the parsers answer with nothing.
    std::ifstream in(reinterpret_cast<const wchar_t*>(path.c_str()), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string systemMessage(DWORD code, const std::string& file) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // The inserts were left unexpanded by the flags above, so "%1" is still in the text and is
    // filled in here.
    std::string message = length ? withInserts(std::string(text, length), file) : std::string();
    if (text) LocalFree(text);
    // Message texts end in a full stop and a line break, which must go before the error number is
    // appended.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) message = "the system gives no reason";
    return message + " (error " + std::to_string(code) + ")";
}

// An import is found beside the library or by the system's own search.
bool importFound(const std::u16string& folder, const std::string& name) {
    const std::u16string wideName = utf8ToWide(name);
    const std::u16string beside = folder + wideName;
    if (GetFileAttributesW(reinterpret_cast<const wchar_t*>(beside.c_str())) !=
        INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // Mapping as a data file runs none of the library's code and does not load its own imports, so
    // this tests only whether the name can be found.
    HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t*>(wideName.c_str()), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return false;
    FreeLibrary(module);
    return true;
}
#endif

// The machine field of a PE image's file header.
std::optional<uint16_t> machineOf(std::string_view image) {
    // The DOS header is 64 bytes, and its last four, at 0x3c, hold the offset of the PE signature.
    if (image.size() < 64 || image.substr(0, 2) != "MZ") return std::nullopt;
    const auto peAt = read32(image, 0x3c);
    // The size test comes first because substr throws when its start lies beyond the end.
    if (!peAt || *peAt > image.size() || image.substr(*peAt, 4) != std::string_view("PE\0\0", 4)) {
        return std::nullopt;
    }
    return read16(image, std::size_t{*peAt} + 4);
}

constexpr uint16_t kMachineX86 = 0x14c;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr bool kWide = sizeof(void*) == 8;

}  // namespace

std::string otherMachineAdvice(std::string_view image) {
    const std::optional<uint16_t> machine = machineOf(image);
    if (!machine || *machine == (kWide ? kMachineX64 : kMachineX86)) return {};
    const std::string self = kWide ? "64-bit" : "32-bit";
    if (*machine == kMachineX86 || *machine == kMachineX64) {
        const bool other64 = *machine == kMachineX64;
        return std::string("it is a ") +
               (other64 ? "64-bit library (x86-64)" : "32-bit library (x86)") + ", which this " +
               self + " checker cannot load: check it with " +
               (other64 ? "tolvex-component64.exe" : "tolvex-component.exe");
    }
    // A 16-bit value prints as six characters, so eight bytes hold it with its terminator.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", *machine);
    return std::string("it is built for machine ") + hex +
           ", neither x86 nor x86-64: no browser's plug-in loads it";
}

std::string withInserts(std::string message, const std::string& file) {
    std::string out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        // One pass over the message means a "%1" inside the file name itself is not expanded
        // again. A "%" at the end or before anything but 1 to 9 is kept as it is.
        if (message[i] == '%' && i + 1 < message.size() && message[i + 1] >= '1' &&
            message[i + 1] <= '9') {
            out += message[i + 1] == '1' ? file : "?";
            ++i;
        } else {
            out += message[i];
        }
    }
    return out;
}

std::vector<std::string> importedLibraries(std::string_view image) {
    std::vector<std::string> names;
    if (image.size() < 64 || image.substr(0, 2) != "MZ") return names;
    const auto peAt = read32(image, 0x3c);
    if (!peAt || *peAt > image.size() || image.substr(*peAt, 4) != std::string_view("PE\0\0", 4)) {
        return names;
    }
    // The file header is 20 bytes, so the optional header, which opens with its magic number,
    // starts at coff + 20.
    const std::size_t coff = std::size_t{*peAt} + 4;
    const auto sectionCount = read16(image, coff + 2);
    const auto optionalSize = read16(image, coff + 16);
    const auto magic = read16(image, coff + 20);
    if (!sectionCount || !optionalSize || !magic) return names;
    // The data directories follow the fields of a 32-bit (0x10b) or a 64-bit (0x20b) image;
    // the import table is the second.
    const std::size_t directories = coff + 20 + (*magic == 0x20b ? 112 : 96);
    if (*magic != 0x10b && *magic != 0x20b) return names;
    // Directory entries are 8 bytes, address then size, so the second starts at 8. Address zero
    // means the image imports nothing.
    const auto importAddress = read32(image, directories + 8);
    // The section table follows the optional header, whose length varies and is taken from the
    // file header.
    const std::size_t sections = coff + 20 + *optionalSize;
    if (!importAddress || *importAddress == 0) return names;
    auto descriptor = offsetOf(image, sections, *sectionCount, *importAddress);
    // Each descriptor is 20 bytes, the name's address at 12; an all-zero one ends the table.
    for (; descriptor && names.size() < 1024; *descriptor += 20) {
        // A descriptor beyond the end of the image reads as nothing and ends the walk, as the
        // terminating one does.
        const auto nameAddress = read32(image, *descriptor + 12);
        if (!nameAddress || *nameAddress == 0) break;
        const auto nameAt = offsetOf(image, sections, *sectionCount, *nameAddress);
        if (!nameAt || *nameAt >= image.size()) break;
        // A name without a terminator before the end of the image is dropped, and the names found
        // so far are returned.
        const std::size_t end = image.find('\0', *nameAt);
        if (end == std::string_view::npos) break;
        names.emplace_back(image.substr(*nameAt, end - *nameAt));
    }
    return names;
}

std::string whyNotLoaded(const std::u16string& path) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t*>(path.c_str()), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module) {
        FreeLibrary(module);
        return {};
    }
    // The error code is fetched before the file is read, since later system calls may overwrite
    // it.
    std::string text = systemMessage(GetLastError(), wideToUtf8(path));
    const std::string image = fileText(path);
    // A library for another machine cannot load whatever its imports, so they are not looked up.
    if (const std::string advice = otherMachineAdvice(image); !advice.empty()) {
        return text + "; " + advice;
    }
    const std::size_t slash = path.find_last_of(u"\\/");
    // The folder keeps its trailing separator, so a name can be appended directly; a bare file
    // name gives an empty folder, and the lookup is then relative to the current directory.
    const std::u16string folder = slash == std::u16string::npos ? u"" : path.substr(0, slash + 1);
    std::string missing;
    for (const std::string& name : importedLibraries(image)) {
        if (importFound(folder, name)) continue;
        missing += (missing.empty() ? "" : ", ") + name;
    }
    if (!missing.empty()) {
        text += "; it imports what is neither beside it nor found by the system: " + missing;
    }
    return text;
#else
    // RTLD_NOW resolves all undefined functions at once, so a missing symbol fails here and not at
    // its first call.
    void* library = dlopen(wideToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library) {
        dlclose(library);
        return {};
    }
    const char* error = dlerror();
    return error ? error : "the system gives no reason";
#endif
}

}  // namespace tolvex::component_tool
