// What `tolvex-component` does with a component library, as functions the tests call too.
//
// Both run the library the way the plug-in does: the plug-in's own core, started by the test
// browser through its entry points, makes a site per class and attaches the native adapter to
// it, which loads the library, creates and initialises the component and gives it a locale.
// `list` then asks the adapter's description operations (names by number, flags, parameter
// counts and defaults), which nothing else in the system calls. `check` puts the probe
// (probe/probe_control.h) between the adapter and the library and plays the page: every
// property read (and written back), every method called with its defaults, "done", then the
// probe's findings and the browser's own report.
#pragma once

#include <ostream>
#include <string>

namespace tolvex::component_tool {

// Exit codes of both commands.
inline constexpr int kClean = 0;
inline constexpr int kFindings = 1;
inline constexpr int kUnusable = 2;  // no such library, no probe, or a usage error

// Prints the classes of the library: per class its extension name, version, what the locale
// changes, its properties and its methods. With a probe (CheckOptions::probe), the library runs
// behind it, so that one that breaks the memory rules is listed all the same, with a line that
// says so at the end. kClean, or kUnusable when the library cannot be loaded.
int listLibrary(const std::u16string& library, std::ostream& out, std::ostream& err,
                const std::u16string& probe = {});

struct CheckOptions {
    // The probe library, loaded by the adapter in the library's place.
    std::u16string probe;
    // Call every method (with its defaults); off, only properties and the life cycle run.
    bool callMethods = true;
};

// Prints one line per finding, then a count. kClean, kFindings, or kUnusable.
int checkLibrary(const std::u16string& library, const CheckOptions& options, std::ostream& out,
                 std::ostream& err);

// The probe beside the running program.
std::u16string probeBesideProgram();

}  // namespace tolvex::component_tool
