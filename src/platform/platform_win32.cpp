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

ModuleHandle moduleContaining(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<const wchar_t*>(address), &module)) {
        return nullptr;
    }
    return module;
}

std::optional<std::u16string> moduleFileName(ModuleHandle module) {
    std::vector<wchar_t> buffer(kModulePathCapacity);
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    // A length that fills the room means the name was cut short: refuse it.
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
}

namespace {

LoaderAnswer systemLoader(const wchar_t* path, std::uint32_t flags) {
    const HMODULE library = LoadLibraryExW(path, nullptr, flags);
    return {library, library ? 0 : static_cast<std::uint32_t>(GetLastError())};
}

}  // namespace

LibraryHandle loadLibraryThrough(const std::u16string& path, SystemLoader loader) {
    if (path.empty()) return nullptr;
    const LoaderAnswer answer = loader(asWide(path.c_str()), kLibrarySearchFlags);
    if (answer.library || answer.error != ERROR_INVALID_PARAMETER) return answer.library;
    // A system without the newer search refuses its flags; the older form still searches the
    // library's own folder before any other.
    return loader(asWide(path.c_str()), kLibrarySearchFallbackFlags).library;
}

LibraryHandle loadLibrary(const std::u16string& path) {
    return loadLibraryThrough(path, systemLoader);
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

namespace {

std::string errorProblem(const char* what, DWORD error) {
    if (error == ERROR_ACCESS_DENIED) return std::string(what) + ": access denied";
    return std::string(what) + ": system error " + std::to_string(error);
}

}  // namespace

SettingRead<std::u16string> registryText(SettingStore store, const std::u16string& key,
                                         const std::u16string& value) {
    const HKEY root = store == SettingStore::UserRegistry ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // Machine settings come from the machine's own (64-bit) view, where its administrators'
    // tools write them: the 32-bit plug-in on 64-bit Windows would otherwise read the redirected
    // view and follow another policy than the 64-bit one. 32-bit Windows has one view and
    // ignores the flag; the user's part of the registry is shared by both.
    const DWORD view = store == SettingStore::MachineRegistry ? RRF_SUBKEY_WOW6464KEY : 0;
    SettingRead<std::u16string> read;
    // The size asked first can be outgrown by a change in between; then it is asked again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0;
        DWORD bytes = 0;
        LSTATUS status = RegGetValueW(root, asWide(key.c_str()), asWide(value.c_str()),
                                      RRF_RT_ANY | RRF_NOEXPAND | view, &type, nullptr, &bytes);
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return read;
        if (status != ERROR_SUCCESS) {
            read.found = SettingFound::Unreadable;
            read.problem = errorProblem("registry value", static_cast<DWORD>(status));
            return read;
        }
        if (type != REG_SZ && type != REG_MULTI_SZ) {
            read.found = SettingFound::Unreadable;
            read.problem = "registry value of type " + std::to_string(type) +
                           ", neither text (REG_SZ) nor a list (REG_MULTI_SZ)";
            return read;
        }
        // Room for two more zero units than asked: the system adds what the value lacks.
        std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 2, L'\0');
        bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        status = RegGetValueW(root, asWide(key.c_str()), asWide(value.c_str()),
                              RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ | view, &type, text.data(),
                              &bytes);
        if (status == ERROR_MORE_DATA) continue;
        if (status == ERROR_FILE_NOT_FOUND) return read;
        if (status != ERROR_SUCCESS) {
            read.found = SettingFound::Unreadable;
            read.problem = errorProblem("registry value", static_cast<DWORD>(status));
            return read;
        }
        const auto* units = reinterpret_cast<const char16_t*>(text.data());
        std::size_t count = bytes / sizeof(wchar_t);
        if (type == REG_SZ) {
            // The system's answer ends with zero units, which are not part of the text. A zero
            // unit before more text makes a value that tools show cut at that zero, and one that
            // begins with a zero would read as empty: neither is a text that can be trusted.
            while (count > 0 && units[count - 1] == u'\0') --count;
            const std::u16string whole(units, count);
            if (whole.find(u'\0') != std::u16string::npos) {
                read.found = SettingFound::Unreadable;
                read.problem = "text value (REG_SZ) with a zero unit inside";
                return read;
            }
            read.found = SettingFound::Text;
            read.text = whole;
            return read;
        }
        // A list: zero-terminated strings, the last followed by one more zero unit. Every
        // string is read, also after an empty one (an empty string is no line).
        read.found = SettingFound::Text;
        for (std::size_t start = 0; start < count;) {
            std::size_t end = start;
            while (end < count && units[end] != u'\0') ++end;
            if (end > start) {
                read.text.append(units + start, end - start);
                read.text += u'\n';
            }
            start = end + 1;
        }
        return read;
    }
    read.found = SettingFound::Unreadable;
    read.problem = "registry value changing while it was read";
    return read;
}

SettingRead<std::string> readSmallFile(const std::u16string& path, std::size_t limit) {
    SettingRead<std::string> read;
    const HANDLE file = CreateFileW(asWide(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // The name's own attributes, without following a link: a link whose target is gone is
        // there all the same.
        const DWORD attributes = GetFileAttributesW(asWide(path.c_str()));
        if (error == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            read.found = SettingFound::Unreadable;
            read.problem = "a link to nothing";
            return read;
        }
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return read;
        read.found = SettingFound::Unreadable;
        // A folder cannot be opened as a file at all: the system says access denied.
        read.problem =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                ? "a folder, not a file"
                : errorProblem("file", error);
        return read;
    }
    read.found = SettingFound::Unreadable;
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK) {
        read.problem = "not a plain file";
    } else if (!GetFileSizeEx(file, &size)) {
        read.problem = errorProblem("file", GetLastError());
    } else if (static_cast<unsigned long long>(size.QuadPart) > limit) {
        read.problem = "larger than " + std::to_string(limit) + " bytes";
    } else {
        std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
        DWORD got = 0;
        if (bytes.empty() ||
            (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
             got == bytes.size())) {
            read.found = SettingFound::Text;
            read.text = std::move(bytes);
        } else {
            read.problem = "file could not be read whole";
        }
    }
    CloseHandle(file);
    return read;
}

}  // namespace tolvex::platform
