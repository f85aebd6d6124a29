// tolvex-component: what a component library offers the plug-in, and whether it keeps the
// contract.
//
//   tolvex-component list LIB                          the classes, their members and versions
//   tolvex-component check [--no-calls] [--probe P] LIB   one line per broken rule
//
// Exit codes: 0 clean, 1 findings (check), 2 the library or the probe cannot be used.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "library_report.h"
#include "script/strings.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on
#else
#include <unistd.h>
#endif

namespace {

// The arguments as wide text: on Windows from the wide command line, so that no character of a
// path is lost; elsewhere they are UTF-8.
std::vector<std::u16string> arguments(int argc, char** argv) {
    std::vector<std::u16string> result;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) {
            const wchar_t* text = wide[i];
            result.emplace_back(reinterpret_cast<const char16_t*>(text));
        }
        LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i) result.push_back(tolvex::utf8ToWide(std::string(argv[i])));
#endif
    return result;
}

int usage() {
    std::cerr << "usage: tolvex-component list LIB\n"
                 "       tolvex-component check [--no-calls] [--probe PROBE] LIB\n";
    return tolvex::component_tool::kUnusable;
}

// The plug-in's core names every exception it turns into a page's error with a line on
// standard output. Here those lines go to standard error, so that standard output carries the
// report alone.
class ReportOutput {
  public:
    ReportOutput() {
        std::fflush(stdout);
#if defined(_WIN32)
        report_ = _dup(1);
        _dup2(2, 1);
#else
        report_ = dup(1);
        dup2(2, 1);
#endif
    }
    ~ReportOutput() {
        const std::string text = buffer_.str();
        std::fflush(stdout);
#if defined(_WIN32)
        _write(report_, text.data(), static_cast<unsigned>(text.size()));
        _close(report_);
#else
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t written = write(report_, text.data() + done, text.size() - done);
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        close(report_);
#endif
    }
    ReportOutput(const ReportOutput&) = delete;
    ReportOutput& operator=(const ReportOutput&) = delete;
    std::ostream& stream() {
        return buffer_;
    }

  private:
    int report_;
    std::ostringstream buffer_;
};

int run(const std::vector<std::u16string>& args, std::ostream& out) {
    using namespace tolvex::component_tool;
    const std::u16string& command = args[0];
    if (command == u"list" && args.size() == 2) {
        return listLibrary(args[1], out, std::cerr, probeBesideProgram());
    }
    if (command != u"check") return usage();
    CheckOptions options;
    options.probe = probeBesideProgram();
    std::u16string library;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == u"--no-calls") {
            options.callMethods = false;
        } else if (args[i] == u"--probe" && i + 1 < args.size()) {
            options.probe = args[++i];
        } else if (library.empty()) {
            library = args[i];
        } else {
            return usage();
        }
    }
    if (library.empty()) return usage();
    return checkLibrary(library, options, out, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::u16string> args = arguments(argc, argv);
    if (args.empty()) return usage();
    ReportOutput output;
    return run(args, output.stream());
}
