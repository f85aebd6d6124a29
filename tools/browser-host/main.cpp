// The bridge host program: the browser starts it for one page's port of our extension, and it
// serves that page's service and sites with the components beside it. It answers only our
// extension: Chromium names the extension's origin as the first argument, Firefox the host's
// manifest and then the extension's id.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bridge/page_values.h"
#include "bridge_host.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// The extension's id, pinned by the public key in its manifest, and its id in Firefox.
constexpr std::string_view kChromiumCaller = "chrome-extension://adnedboloepnmoipkefkaeejhamgaahm/";
constexpr std::string_view kFirefoxCaller = "bridge@tolvex.example";

bool calledByOurExtension(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == kChromiumCaller) return true;
        // Firefox: the manifest's path, then the extension's id.
        if (i == 2 && argument == kFirefoxCaller) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!calledByOurExtension(argc, argv)) {
        std::fputs("This program is started by the browser for the Tolvex extension.\n", stderr);
        return 2;
    }
#if defined(_WIN32)
    // The length of each message is binary: no line ends may be translated.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // Room for the events held during a call, which go out in one write after its answer.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
    tolvex::bridge::installBrowserMemory();
    static tolvex::bridge::BridgeHost host(stdin, stdout);
    host.run();
}
