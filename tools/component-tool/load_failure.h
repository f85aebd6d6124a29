// Why a library does not load, in words an author can act on: the system loader's own
// message, and for a Windows library the libraries it imports that are neither beside it nor
// found by the system (most often a compiler's runtime, such as mingw's libgcc_s_dw2-1.dll,
// that was not linked in).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::component_tool {

// The loader's message for the library at `path`, followed by the imports it misses; empty
// when the library loads after all.
std::string whyNotLoaded(const std::u16string& path);

// For a Windows (PE) image built for another machine than this program: what it is and which
// of the SDK's checkers loads it ("it is a 64-bit library (x86-64), which this 32-bit checker
// cannot load: check it with tolvex-component64.exe"). Empty for an image of this program's
// own machine and for anything that is not a well-formed PE image.
std::string otherMachineAdvice(std::string_view image);

// A system message with its inserts filled in: "%1" (the file the system speaks of) becomes
// `file`, any other insert "?", so that no raw "%1" reaches an author.
std::string withInserts(std::string message, const std::string& file);

// The names of the libraries a Windows (PE) image imports, in the order of its import table;
// empty for anything that is not a well-formed PE image.
std::vector<std::string> importedLibraries(std::string_view image);

}  // namespace tolvex::component_tool
