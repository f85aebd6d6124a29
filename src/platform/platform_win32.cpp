// Windows half of the platform layer: modules, libraries and the runtime's environment.
#include "platform/platform.h"

#include <windows.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvex::platform {
namespace {

const wchar_t* asWide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

ModuleHandle moduleHandle(const char* name) { return GetModuleHandleA(name); }

std::optional<std::u16string> moduleFileName(ModuleHandle module) {
    std::vector<wchar_t> buffer(kModulePathCapacity);
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    // A length that fills the room means the name was cut short: refuse it.
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
}

LibraryHandle loadLibrary(const std::u16string& path) {
    if (path.empty()) return nullptr;
    return LoadLibraryW(asWide(path.c_str()));
}

void* findExport(LibraryHandle library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(LibraryHandle library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::optional<std::string> environmentVariable(const char* name) {
    // The process's own environment block: it keeps a variable set to nothing, which the
    // runtime's copy drops, and gives the value as Unicode rather than in the ANSI code page.
    std::vector<wchar_t> wideName(name, name + std::strlen(name) + 1);
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(wideName.data(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> value(needed);
    const DWORD length = GetEnvironmentVariableW(wideName.data(), value.data(), needed);
    if (length == 0 || length >= needed) return std::string();
    const auto* units = reinterpret_cast<const char16_t*>(value.data());
    const int bytes = utf16ToUtf8(units, static_cast<int>(length), nullptr, 0);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    utf16ToUtf8(units, static_cast<int>(length), out.data(), bytes);
    return out;
}

std::string currentLocaleName() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name ? std::string(name) : std::string();
}

}  // namespace tolvex::platform
