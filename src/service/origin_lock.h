// Which pages may drive the components. Whoever deploys the plug-in may restrict it to pages
// of their own: a list of origins left by the installer. Without a list, or with an empty one,
// every page may use it. The embedding page's origin comes from the browser (the window's
// location), never from anything the page's script can set on the plug-in's objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npapi/npapi.h"

namespace tolvex {

// An origin as compared: scheme and host in lower case, the port always written out
// (the scheme's default when the address names none). "file://" pages share one origin.
struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
    bool operator==(const Origin&) const = default;
};

// The origin of an address as a browser reports a page's location ("https://Bank.example/a"
// gives https, bank.example, 443). nullopt for addresses without one (about:blank, data:,
// javascript:, text that is no address, a host with characters outside ASCII).
std::optional<Origin> originOfAddress(std::string_view address);

class OriginList {
  public:
    // Entries separated by blanks, line ends, commas or semicolons; a line starting with '#'
    // is a comment. An entry is an origin ("https://bank.example", "http://127.0.0.1:8080",
    // "file://"), its host possibly starting with "*." for the subdomains of the rest (not
    // the rest itself). An entry that is no origin stays in the list and matches nothing, so
    // a list of nothing but mistakes locks every page out rather than letting every page in.
    static OriginList parse(std::string_view text);

    // True when the list has no entry at all: every page may use the plug-in.
    bool open() const { return entries_.empty(); }
    bool allows(const Origin& origin) const;

  private:
    struct Entry {
        std::optional<Origin> origin;  // none for an entry that is no origin
        bool subdomains = false;       // "*." before the host
    };
    std::vector<Entry> entries_;
};

// The list the installer left: on systems with a registry the value "AllowedOrigins" of the
// plug-in's key, for the user first, then for the machine; elsewhere the file
// "TolvexNPAPIWin32.origins" beside the plug-in. An open list when there is none.
OriginList installedOriginList();

// The origin of the page that embeds the instance, read from the browser's window object
// ("location", then its "href"); nullopt when it cannot be read.
std::optional<Origin> embeddingPageOrigin(NPP instance);

}  // namespace tolvex
