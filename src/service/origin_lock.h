// Which pages may drive the components. Whoever deploys the plug-in may restrict it to pages
// of their own: a list of origins left by the installer. Without a list every page may use it;
// a list that is there allows what it names and nothing else, so one that names nothing (only
// comments, say), cannot be read or is no UTF-8 text refuses every page, since a mistake in it
// must lock pages out rather than let every page in. The embedding page's
// origin comes from the browser (the document's origin, else the window's location), never
// from anything the page's script can set on the plug-in's objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npapi/npapi.h"

namespace tolvex {

// An origin as compared: scheme and host in lower case, the port always written out
// (the scheme's default when the address names none). Pages from files have the scheme
// "file", no port, and as host the machine they come from: empty for this one, the server's
// name for a network share.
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

// The origin written out as a browser serialises it ("https://bank.example:8443"), for logs.
std::string describeOrigin(const Origin& origin);

class OriginList {
  public:
    // No list at all: every page may use the plug-in.
    OriginList() = default;

    // Entries separated by blanks, line ends, commas or semicolons; a "#" that begins an
    // entry starts a comment to the end of its line; a UTF-8 byte-order mark before the text
    // is none of it. An entry is an origin ("https://bank.example", "http://127.0.0.1:8080",
    // "file://" for this machine's files, "file://server" for the pages of a server's
    // shares), its host possibly starting with "*." for the subdomains of the rest (not the
    // rest itself), with at most a "/" after it. An entry that is no origin (one with a path
    // among them) stays in the list and matches nothing, so a list of nothing but mistakes
    // locks every page out rather than letting every page in; so does a list without any entry.
    static OriginList parse(std::string_view text);
    // A list that is there but could not be read or understood: it allows no page.
    static OriginList unreadable(std::string problem);

    // True when there is no list: every page may use the plug-in.
    bool open() const { return !present_; }
    // Whether the list names no entry at all (it then allows no page).
    bool empty() const { return entries_.empty(); }
    bool allows(const Origin& origin) const;
    // Whether every origin of this scheme and port under the domain is allowed: the domain
    // itself and all its subdomains. A page that relaxed document.domain to it can be reached
    // by the script of any of them.
    bool allowsEveryOriginUnder(const Origin& page, const std::string& domain) const;
    // Why the list could not be read; empty for a list that was.
    const std::string& problem() const { return problem_; }

  private:
    struct Entry {
        std::optional<Origin> origin;  // none for an entry that is no origin
        bool subdomains = false;       // "*." before the host
    };
    std::vector<Entry> entries_;
    bool present_ = false;
    std::string problem_;
};

// The list the installer left: on systems with a registry the value "AllowedOrigins" of the
// plug-in's key, for the user first, then for the machine; elsewhere the file
// "TolvexNPAPIWin32.origins" beside the plug-in's own file. An open list when there is none.
// Read once per process, and again only when what was read changed.
std::shared_ptr<const OriginList> installedOriginList();

// The origin of the page that embeds the instance: the document's origin as the browser gives
// it, or, where the browser gives none, the one of the window's "location" "href"; nullopt when
// neither can be read.
std::optional<Origin> embeddingPageOrigin(NPP instance);

// The page's document.domain when the page relaxed it from its own host; nullopt when it did
// not or it cannot be read.
std::optional<std::string> relaxedDocumentDomain(NPP instance, const Origin& page);

// Raises lib_exception "Access denied" (with the reason for the log line) unless the list
// allows the page, taking in a document.domain the page relaxed: the list must then allow every
// origin under the relaxed domain. Asks the browser nothing when the list is open.
void requirePageOnList(NPP instance, const OriginList& list, const std::optional<Origin>& page);

}  // namespace tolvex
