// Windows half of the platform layer: modules, libraries and the runtime's environment.
#include "platform/platform.h"

#include <windows.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvex::platform {
namespace {

const wchar_t* asWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

}  // namespace

ModuleHandle moduleHandle(const char* name) {
    return GetModuleHandleA(name);
}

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
    if (!library || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(LibraryHandle library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::optional<std::string> environmentVariable(const char* name) {
    // The process's own environment block: it keeps a variable set to nothing, which the
    // runtime's copy drops, and gives the value as Unicode rather than in the ANSI code page.
    // The name is UTF-8 like the value (widening its bytes one by one would turn every byte
    // above 0x7F into a unit of its own).
    const int nameBytes = static_cast<int>(std::strlen(name));
    std::u16string wideName(static_cast<std::size_t>(nameBytes) + 1, u'\0');
    const int nameUnits = utf8ToUtf16(name, nameBytes, wideName.data(), nameBytes);
    wideName.resize(static_cast<std::size_t>(nameUnits > 0 ? nameUnits : 0));

    // The size asked first can be outgrown by another thread's change before the value is
    // read; then the value is asked again with the new size.
    DWORD room = 0;
    std::vector<wchar_t> value;
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(asWide(wideName.c_str()),
                                                     value.empty() ? nullptr : value.data(), room);
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < room) {
            const auto* units = reinterpret_cast<const char16_t*>(value.data());
            const int bytes = utf16ToUtf8(units, static_cast<int>(length), nullptr, 0);
            std::string out(static_cast<std::size_t>(bytes), '\0');
            utf16ToUtf8(units, static_cast<int>(length), out.data(), bytes);
            return out;
        }
        room = length;  // the room needed, the terminator included
        value.assign(room, L'\0');
    }
}

std::string currentLocaleName() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name ? std::string(name) : std::string();
}

}  // namespace tolvex::platform
