// POSIX half of the platform layer: modules, libraries and the runtime's environment.
#include "platform/platform.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvex::platform {
namespace {

std::u16string widen(const std::string& bytes) {
    std::u16string wide(bytes.size() * 2 + 1, u'\0');
    const int units = utf8ToUtf16(bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                                  static_cast<int>(wide.size()));
    wide.resize(units > 0 ? static_cast<std::size_t>(units) : 0);
    return wide;
}

std::string narrow(const std::u16string& wide) {
    if (wide.empty()) return {};
    const int bytes = utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    utf16ToUtf8(wide.data(), static_cast<int>(wide.size()), out.data(), bytes);
    return out;
}

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::optional<std::u16string> fitModulePath(const std::string& path) {
    std::u16string wide = widen(path);
    if (wide.size() + 1 > kModulePathCapacity) return std::nullopt;
    return wide;
}

}  // namespace

ModuleHandle moduleHandle(const char* name) {
    // The loaded objects are searched by their file name, as the system's module lookup
    // matches a module's base name; the handle is the object's base address.
    struct Search {
        const char* name;
        ModuleHandle found;
    } search{name, nullptr};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && *info->dlpi_name &&
                std::strcmp(baseName(info->dlpi_name), s->name) == 0) {
                s->found = reinterpret_cast<ModuleHandle>(info->dlpi_addr);
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

std::optional<std::u16string> moduleFileName(ModuleHandle module) {
    if (!module) {
        std::vector<char> buffer(4096);
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
        return fitModulePath(std::string(buffer.data(), static_cast<std::size_t>(length)));
    }
    struct Search {
        ModuleHandle module;
        std::optional<std::string> path;
    } search{module, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (reinterpret_cast<ModuleHandle>(info->dlpi_addr) == s->module && info->dlpi_name &&
                *info->dlpi_name) {
                s->path = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &search);
    if (!search.path) return std::nullopt;
    return fitModulePath(*search.path);
}

LibraryHandle loadLibrary(const std::u16string& path) {
    if (path.empty()) return nullptr;
    return dlopen(narrow(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findExport(LibraryHandle library, const char* name) {
    if (!library) return nullptr;
    return dlsym(library, name);
}

void freeLibrary(LibraryHandle library) {
    if (library) dlclose(library);
}

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string currentLocaleName() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name ? std::string(name) : std::string();
}

}  // namespace tolvex::platform
