// What the plug-in needs of the operating system, behind one interface. The Windows half uses
// the system's own services; the POSIX half gives the same answers, so the native build
// behaves as the product does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex::platform {

// ---- Modules and libraries ----

using ModuleHandle = void*;   // a module already loaded in the process; not owned
using LibraryHandle = void*;  // a library loaded by loadLibrary; owned by the caller

// The module loaded under this 8-bit file name (without folder), or null when none is.
ModuleHandle moduleHandle(const char* name);
// The module whose image holds this address (code or data of it), or null when none does. A
// module finds its own file this way whatever its file is called.
ModuleHandle moduleContaining(const void* address);

// Room for a module's full file name, the terminator included.
inline constexpr std::size_t kModulePathCapacity = 1024;

// The full file name of a module; a null handle names the process's executable, as the
// system does. A name that needs more room than kModulePathCapacity is refused (nullopt),
// never truncated.
std::optional<std::u16string> moduleFileName(ModuleHandle module);

// Loads a library from its full path; null on failure. Windows: the wide-text loader, so no
// character of the path is lost, and the libraries it imports are sought in its own folder and
// the system folder only, never in the browser's folder, the current folder or PATH (where
// anyone may leave a library of a helper's name). The process's own search path is left alone.
LibraryHandle loadLibrary(const std::u16string& path);

#if defined(_WIN32)
// The search that loadLibrary asks the system loader for (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_SYSTEM32: the library's own folder and the system folder, not the
// application's folder that the default directories include), and the older form it falls
// back to where the system refuses those flags as invalid (LOAD_WITH_ALTERED_SEARCH_PATH: the
// library's own folder first, then the usual order).
inline constexpr std::uint32_t kLibrarySearchFlags = 0x00000100 | 0x00000800;
inline constexpr std::uint32_t kLibrarySearchFallbackFlags = 0x00000008;

// What one call of the system loader answered: the library, or the error it gave.
struct LoaderAnswer {
    LibraryHandle library = nullptr;
    std::uint32_t error = 0;
};
// The system loader as loadLibrary calls it (LoadLibraryExW); a test hands in its own.
using SystemLoader = LoaderAnswer (*)(const wchar_t* path, std::uint32_t flags);
LibraryHandle loadLibraryThrough(const std::u16string& path, SystemLoader loader);
#endif
// The export of that exact (case-sensitive) name, or null.
void* findExport(LibraryHandle library, const char* name);
void freeLibrary(LibraryHandle library);

// ---- Paths ----

// Room of each part of a split path, the terminator included.
inline constexpr std::size_t kDriveCapacity = 3;
inline constexpr std::size_t kDirectoryCapacity = 256;
inline constexpr std::size_t kFileNameCapacity = 256;
inline constexpr std::size_t kExtensionCapacity = 256;

struct PathParts {
    std::u16string drive;      // "C:" or empty
    std::u16string directory;  // up to and including the last separator ("\\" or "/")
    std::u16string fileName;   // without extension
    std::u16string extension;  // from the last "." of the file part, or empty
};

// Splits a path as the runtime library does; nullopt when any part exceeds its room.
std::optional<PathParts> splitPath(const std::u16string& path);
// Joins a drive, a directory and a file name (the directory gets a separator when it lacks
// one); nullopt when the result would exceed kModulePathCapacity.
std::optional<std::u16string> joinPath(const std::u16string& drive, const std::u16string& directory,
                                       const std::u16string& fileName);

// ---- Text ----

// Converters with the system's UTF-8 code page semantics and explicit lengths. With a null
// destination they answer the size needed; otherwise the number of units written, or 0 when
// the destination is too small or the length is not positive. Ill-formed input becomes
// U+FFFD, and zero units and bytes are converted like any other.
int utf16ToUtf8(const char16_t* source, int sourceUnits, char* destination, int destinationBytes);
int utf8ToUtf16(const char* source, int sourceBytes, char16_t* destination, int destinationUnits);

// ---- Dates ----

struct CalendarFields {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 0;  // 0-6, Sunday 0
};

// Breaks an OLE automation date (days since 30 December 1899; the fraction is the time of
// day, also for negative dates) into calendar fields, as the automation library does;
// nullopt for a date outside the range it accepts.
std::optional<CalendarFields> oleDateToCalendar(double date);

// ---- Settings left by the installer ----

// Where a setting was left: the current user's part of the system registry, the machine's,
// or a text file.
enum class SettingStore { UserRegistry, MachineRegistry };

// What looking for a setting found: nothing at all, its text, or something there that could not
// be read (the problem says what, in a few words, for the plug-in's log line).
enum class SettingFound { Nothing, Text, Unreadable };
template <typename Text>
struct SettingRead {
    SettingFound found = SettingFound::Nothing;
    Text text;
    std::string problem;
};

// The value `value` of the registry key `key` (below the store's root). Text values (REG_SZ)
// are their text; lists (REG_MULTI_SZ) their strings, every one of them, each ending in a line
// end (empty strings give no line). A value of another type, one that is there but may not be
// read, or a text with a zero unit before its end, is unreadable. Systems without a registry
// find nothing.
SettingRead<std::u16string> registryText(SettingStore store, const std::u16string& key,
                                         const std::u16string& value);
// Whether registryText can answer anything on this system.
bool hasRegistry();

// The bytes of a file. No file (nor folder) of that name is nothing; anything else there that
// cannot be read whole is unreadable: a folder or other thing that is no plain file, a link
// whose target is gone, a file the user may not read, a file above `limit` bytes.
SettingRead<std::string> readSmallFile(const std::u16string& path, std::size_t limit);

// ---- Runtime ----

// The variable's value, an empty text for one set to nothing, nullopt for one not set.
std::optional<std::string> environmentVariable(const char* name);
// The runtime library's current locale name for all categories.
std::string currentLocaleName();

}  // namespace tolvex::platform
