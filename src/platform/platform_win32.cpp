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

bool hasRegistry() {
    return true;
}

std::optional<std::u16string> registryText(SettingStore store, const std::u16string& key,
                                           const std::u16string& value) {
    const HKEY root = store == SettingStore::UserRegistry ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // The size asked first can be outgrown by a change in between; then it is asked again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD bytes = 0;
        LSTATUS status = RegGetValueW(root, asWide(key.c_str()), asWide(value.c_str()),
                                      RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (status != ERROR_SUCCESS) return std::nullopt;
        std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        status = RegGetValueW(root, asWide(key.c_str()), asWide(value.c_str()), RRF_RT_REG_SZ,
                              nullptr, text.data(), &bytes);
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) return std::nullopt;
        // The system's answer ends with its zero unit, which is not part of the text.
        return std::u16string(reinterpret_cast<const char16_t*>(text.data()));
    }
    return std::nullopt;
}

std::optional<std::string> readSmallFile(const std::u16string& path, std::size_t limit) {
    const HANDLE file = CreateFileW(asWide(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> text;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && static_cast<unsigned long long>(size.QuadPart) <= limit) {
        std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
        DWORD read = 0;
        if (bytes.empty() ||
            (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
             read == bytes.size())) {
            text = std::move(bytes);
        }
    }
    CloseHandle(file);
    return text;
}

}  // namespace tolvex::platform
