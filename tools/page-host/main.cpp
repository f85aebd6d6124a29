// tolvex-page: runs a web page headless, the way a browser would, against the NPAPI plug-ins
// of a folder, and checks the books at the end.
//
//   tolvex-page --plugin-dir DIR [--timeout SECONDS] [--done-line TEXT] [--reloads N]
//               [--engine firefox|qtwebkit] [--numbers int32|double]
//               [--teardown firefox|qtwebkit] [--url URL] PAGE.html
//
// The page's markup is read into a document (a DOM subset: elements, text, attributes, the
// tree and its changes, events, innerHTML); its <script> blocks, inline or from files beside
// the page, run in order in a real JavaScript engine as the parser reaches them, followed by
// "DOMContentLoaded" and the window's "load". Each <embed> (or <object>) with a type gets an
// instance of the plug-in that handles the type, found in DIR as a browser finds plug-ins (on
// Windows by the MIMEType of a DLL's version resource, on Linux by NP_GetMIMEDescription of a
// ".so"), loaded through its entry points and given the embed's attributes; its element
// answers what it does not know itself from the plug-in's scriptable object. Values cross both
// ways: script objects, arrays and functions reach the plug-in as browser objects with their
// properties, functions and "length"; plug-in objects reach the script as objects whose
// properties and method calls go to their class; an exception the plug-in sets becomes an
// Error with its message. setTimeout, setInterval and the plug-in's asynchronous calls run
// from an event loop on the main thread; removing an embed from the document destroys its
// instance after the script that removed it has returned.
//
// Every line the page writes to its console (console.log, .info, .warn, .error, .debug) goes
// to standard output exactly as written; alert, confirm and prompt write "alert: TEXT" and so
// on and are answered at once. Everything else (the plug-in's own output among it) goes to
// standard error. The page ends after the turn in which it wrote the done line ("done"
// unless --done-line says otherwise): its window gets "unload", each instance is destroyed,
// the page lets go of its objects, the plug-ins are shut down and the test browser's books
// are closed. They must show every block freed, every object ended at its last reference, no
// call on an ended object and no browser call but the asynchronous-call service from another
// thread.
//
// --reloads N loads the page N more times in the same browser after it first finished.
// --url URL: the address the page reports as its location (window.location, which the
// plug-in reads too); the page's file address by default. Scripts still come from files.
// --engine firefox|qtwebkit: the engine's numbers and teardown together (below); a later
// --numbers or --teardown changes one of them.
// --numbers: whole numbers that fit travel as 32-bit integers (int32, as Firefox and Chrome
// send them; the default) or every number as a double (as QtWebKit sends them).
// --teardown: at an instance's end the browser deallocates whatever of the instance the page
// still holds (firefox, the default) or the page gives its references back and objects end at
// count zero (qtwebkit).
//
// Exit status: 0 when the page finished cleanly; 2 when it wrote no done line within the time
// limit (60 seconds unless --timeout says otherwise); 4 when the books are not clean; 1 when
// the page threw an exception nothing caught or a script could not be read; 3 when an embed
// found no plug-in or got no instance; 64 for bad arguments; 66 when the page cannot be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "page_host.h"

namespace {

using tolvex::pagehost::Numbers;
using tolvex::pagehost::Options;
using tolvex::testbrowser::InstanceTeardown;

void usage() {
    std::fprintf(stderr,
                 "usage: tolvex-page --plugin-dir DIR [--timeout SECONDS] [--done-line TEXT] "
                 "[--reloads N] [--engine firefox|qtwebkit] [--numbers int32|double] "
                 "[--teardown firefox|qtwebkit] [--url URL] PAGE\n");
}

bool parse(int argc, char** argv, Options& options) {
    bool havePage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--plugin-dir" && hasValue) {
            options.pluginDir = argv[++i];
        } else if (arg == "--timeout" && hasValue) {
            options.timeoutSeconds = std::atof(argv[++i]);
        } else if (arg == "--done-line" && hasValue) {
            options.doneLine = argv[++i];
        } else if (arg == "--url" && hasValue) {
            options.url = argv[++i];
        } else if (arg == "--reloads" && hasValue) {
            options.reloads = std::atoi(argv[++i]);
        } else if (arg == "--numbers" && hasValue) {
            const std::string value = argv[++i];
            if (value == "int32") {
                options.numbers = Numbers::WholeAsInt32;
            } else if (value == "double") {
                options.numbers = Numbers::AllDouble;
            } else {
                return false;
            }
        } else if (arg == "--engine" && hasValue) {
            // Both of an engine's choices at once; a --numbers or --teardown after it wins.
            const std::string value = argv[++i];
            if (value == "firefox") {
                options.numbers = Numbers::WholeAsInt32;
                options.teardown = InstanceTeardown::ForceDeallocate;
            } else if (value == "qtwebkit") {
                options.numbers = Numbers::AllDouble;
                options.teardown = InstanceTeardown::PageReleases;
            } else {
                return false;
            }
        } else if (arg == "--teardown" && hasValue) {
            const std::string value = argv[++i];
            if (value == "firefox") {
                options.teardown = InstanceTeardown::ForceDeallocate;
            } else if (value == "qtwebkit") {
                options.teardown = InstanceTeardown::PageReleases;
            } else {
                return false;
            }
        } else if (!arg.empty() && arg[0] != '-' && !havePage) {
            options.page = arg;
            havePage = true;
        } else {
            return false;
        }
    }
    return havePage && !options.pluginDir.empty() && options.timeoutSeconds > 0 &&
           options.reloads >= 0;
}

// The page's lines keep the standard output the host was started with; whatever else writes
// to the process's standard output (the plug-in's own lines) is sent to standard error, so the
// page's lines stand alone. Bytes go out as they are: no line-end translation.
std::FILE* separatePageOutput() {
    std::fflush(stdout);
#if defined(_WIN32)
    const int own = _dup(_fileno(stdout));
    if (own < 0) return stdout;
    _setmode(own, _O_BINARY);
    std::FILE* stream = _fdopen(own, "wb");
    if (!stream) {
        _close(own);
        return stdout;
    }
    _dup2(_fileno(stderr), _fileno(stdout));
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
#else
    const int own = dup(STDOUT_FILENO);
    if (own < 0) return stdout;
    std::FILE* stream = fdopen(own, "w");
    if (!stream) {
        close(own);
        return stdout;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
#endif
    return stream;
}

}  // namespace

// In the sanitized native build, components the page never ended stay alive until the process
// ends, as their contract allows, so there is no leak check at exit: the books of the browser's
// memory and objects are the check. Unused in a build without the sanitizer.
extern "C" const char* __asan_default_options() {
    return "leak_check_at_exit=0";
}

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return tolvex::pagehost::kUsage;
    }
    std::FILE* pageOutput = separatePageOutput();
    const int status = tolvex::pagehost::runPage(options, pageOutput);
    std::fflush(pageOutput);
    return status;
}
