// When a component runs in a host process of its own, and which host program serves it.
//
// By itself when the component library is built for another processor than the plug-in (a
// 32-bit vendor library beside the 64-bit plug-in); on request for every component, for
// those who want a crashing component to take nothing else with it. The request is left by
// the installer beside the origin list: the text value "Isolation" of the plug-in's key
// (for the user first, then for the machine) on systems with a registry, the file
// "TolvexNPAPIWin32.isolation" beside the plug-in elsewhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "site/adapter_context.h"

namespace tolvex {

enum class Architecture { X86, X64 };

// What this build of the plug-in is.
Architecture thisArchitecture();
// What the library file is built for, from its header; nullopt when it cannot be read or is
// of a kind not known here (its load then fails in-process as before).
std::optional<Architecture> libraryArchitecture(const std::u16string& path);
// The file name of the host program for components of that architecture.
std::u16string hostProgramName(Architecture architecture);

// A call into the component that takes longer is taken for a hung host.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{30000};

struct IsolationSetting {
    bool always = false;
    std::chrono::milliseconds timeLimit = kDefaultTimeLimit;
    // Why a setting that is there was not understood (empty when it was, or when there is
    // none): such a setting isolates every component, since whoever wrote it may have meant
    // isolation and a mistake must not leave components in the browser's process.
    std::string problem;
};

// Words separated by blanks, commas or semicolons: "always" isolates every component,
// "timeout=N" sets the time limit to N seconds (1 to 3600). Any other word (a misspelling, a
// word in capitals, a time out of range) is not understood: the setting then isolates every
// component with the default time limit, and says why in `problem`.
IsolationSetting parseIsolationSetting(std::string_view text);

// The setting the installer left; the file is sought in the folder of `besidePlugin`, a file
// beside the plug-in. One that is there but cannot be read isolates every component, as one
// that is not understood does.
IsolationSetting installedIsolationSetting(const std::u16string& besidePlugin);

// The adapter factory for the component library at `libraryPath`. A setting that is there but
// not understood is named in the plug-in's log (one line on standard output).
AdapterFactory chooseAdapterFactory(const std::u16string& libraryPath);

// Whether the library is built for another processor than the plug-in, so that only a host
// program of its own kind can load it.
bool isForeignLibrary(const std::u16string& libraryPath);

// The class list of a foreign library, as the host program for it reads it: whether it
// loaded, whether it exports GetClassNames, and the text that answered (none for null).
struct ForeignClassList {
    bool loaded = false;
    bool exported = false;
    std::optional<std::u16string> names;
};
// Not loaded when the host program cannot be started or answers nothing.
ForeignClassList readForeignClassList(const std::u16string& libraryPath);

}  // namespace tolvex
