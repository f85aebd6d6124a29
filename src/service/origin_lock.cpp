#include "service/origin_lock.h"

#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "plugin/holders.h"
#include "script/browser.h"
#include "script/exceptions.h"
#include "script/strings.h"
#include "service/library_registration.h"

namespace tolvex {

namespace {

// Where the installer leaves the list.
constexpr char16_t kPluginKey[] = u"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
constexpr char16_t kOriginsValue[] = u"AllowedOrigins";
constexpr char16_t kOriginsFile[] = u"TolvexNPAPIWin32.origins";
constexpr std::size_t kOriginsFileLimit = 1 << 20;

char lowered(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int defaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// The port's digits, or -1 when they are none or out of range.
int parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return -1;
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : -1;
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';';
}

}  // namespace

std::optional<Origin> originOfAddress(std::string_view address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Origin origin;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeCharacter(address[i], i == 0)) return std::nullopt;
        origin.scheme += lowered(address[i]);
    }
    std::string_view rest = address.substr(colon + 1);
    // Only addresses with an authority have an origin of their own (not about:, data:, ...).
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);

    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (origin.scheme == "file") {
        // The machine the file comes from: none (or "localhost") for this one. A network
        // share may also be written with an empty host and the server after two more
        // slashes ("file://///server/share/"), which is no local file either.
        std::string_view path = rest.substr(authority.size());
        if (authority.empty() && path.size() > 2 && (path[0] == '/' || path[0] == '\\') &&
            (path[1] == '/' || path[1] == '\\')) {
            path.remove_prefix(path.find_first_not_of("/\\"));
            authority = path.substr(0, path.find_first_of("/?#\\"));
            if (authority.empty()) return std::nullopt;
        }
        for (char c : authority) {
            if (static_cast<unsigned char>(c) >= 0x80 || c <= ' ' || c == '@' || c == ':') {
                return std::nullopt;
            }
            origin.host += lowered(c);
        }
        if (origin.host == "localhost") origin.host.clear();
        return origin;
    }

    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const std::size_t portColon = authority.rfind(':');
               portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        // Browsers report international hosts in their ASCII form; anything else is no host.
        if (static_cast<unsigned char>(c) >= 0x80 || c <= ' ') return std::nullopt;
        origin.host += lowered(c);
    }
    origin.port = port.empty() ? defaultPort(origin.scheme) : parsePort(port);
    if (origin.port < 0) return std::nullopt;
    return origin;
}

std::string describeOrigin(const Origin& origin) {
    std::string text = origin.scheme;
    text.append("://").append(origin.host);
    if (origin.port >= 0 && origin.port != defaultPort(origin.scheme)) {
        text.push_back(':');
        text.append(std::to_string(origin.port));
    }
    return text;
}

namespace {

// One entry of a list: an origin with nothing after it but one "/" (a path, a query or a
// fragment would say the deployer meant less than the whole origin, which the list cannot
// say), and no user name.
std::optional<Origin> entryOrigin(std::string_view entry) {
    const std::size_t hostStart = entry.find("://");
    if (hostStart == std::string_view::npos) return std::nullopt;
    std::string_view after = entry.substr(hostStart + 3);
    if (after.ends_with('/')) after.remove_suffix(1);
    if (after.find_first_of("/?#\\@") != std::string_view::npos) return std::nullopt;
    std::string scheme(entry.substr(0, hostStart));
    for (char& c : scheme) c = lowered(c);
    const bool file = scheme == "file";
    // "file://" with an empty host (and "file:///") are this machine's files.
    if (after.empty() && !file) return std::nullopt;
    std::string address(entry.substr(0, hostStart + 3));
    address.append(after);
    address.push_back('/');
    return originOfAddress(address);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

OriginList OriginList::parse(std::string_view text) {
    OriginList list;
    list.present_ = true;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isSeparator(c)) {
            ++i;
            continue;
        }
        // A comment starts where an entry would; it runs to the end of the line.
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        std::string entry(text.substr(i, end - i));
        i = end;

        Entry parsed;
        const std::size_t hostStart = entry.find("://");
        if (hostStart != std::string::npos && entry.compare(hostStart + 3, 2, "*.") == 0) {
            parsed.subdomains = true;
            entry.erase(hostStart + 3, 2);
        }
        parsed.origin = entryOrigin(entry);
        if (parsed.subdomains && parsed.origin && parsed.origin->scheme == "file") {
            parsed.origin.reset();
        }
        list.entries_.push_back(std::move(parsed));
    }
    return list;
}

OriginList OriginList::unreadable(std::string problem) {
    OriginList list;
    list.present_ = true;
    list.problem_ = problem.empty() ? std::string("unreadable") : std::move(problem);
    return list;
}

bool OriginList::allows(const Origin& origin) const {
    for (const Entry& entry : entries_) {
        if (!entry.origin) continue;
        const Origin& allowed = *entry.origin;
        if (allowed.scheme != origin.scheme || allowed.port != origin.port) continue;
        if (!entry.subdomains) {
            if (allowed.host == origin.host) return true;
            continue;
        }
        const std::string suffix = "." + allowed.host;
        if (origin.host.size() > suffix.size() && origin.host.ends_with(suffix)) return true;
    }
    return false;
}

bool OriginList::allowsEveryOriginUnder(const Origin& page, const std::string& domain) const {
    bool domainItself = false;
    bool subdomains = false;
    for (const Entry& entry : entries_) {
        if (!entry.origin) continue;
        const Origin& allowed = *entry.origin;
        if (allowed.scheme != page.scheme || allowed.port != page.port) continue;
        if (allowed.host == domain) (entry.subdomains ? subdomains : domainItself) = true;
        // A wildcard above the domain covers it and everything under it.
        const std::string suffix = "." + allowed.host;
        if (entry.subdomains && domain.size() > suffix.size() && domain.ends_with(suffix)) {
            domainItself = subdomains = true;
        }
    }
    return domainItself && subdomains;
}

namespace {

// Whether the bytes are UTF-8 text as the standard defines it: no byte that begins no
// character, no character cut short, no overlong form, no surrogate, nothing above U+10FFFF,
// and no zero byte (which no list holds, and which a file saved as UTF-16 is full of).
bool isUtf8Text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead == 0) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;  // the range of the byte after the lead
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// The list as it was read last, and what it was read from, so that an unchanged list is not
// parsed again. The service's calls come on the browser's main thread alone.
struct ReadList {
    platform::SettingFound found = platform::SettingFound::Nothing;
    std::string text;
    std::string problem;  // with where it was looked for
    std::shared_ptr<const OriginList> list;
};
ReadList lastRead;

std::shared_ptr<const OriginList> listFrom(platform::SettingFound found, std::string text,
                                           const std::string& problem, const std::string& where) {
    std::string reason =
        found == platform::SettingFound::Unreadable ? where + ": " + problem : std::string();
    if (lastRead.list && lastRead.found == found && lastRead.text == text &&
        lastRead.problem == reason) {
        return lastRead.list;
    }
    std::shared_ptr<const OriginList> list;
    if (found == platform::SettingFound::Nothing) {
        list = std::make_shared<const OriginList>();
    } else if (!reason.empty()) {
        list = std::make_shared<const OriginList>(OriginList::unreadable(reason));
    } else if (text.size() > kOriginsFileLimit) {
        // The same bound for a registry value as for the file: no list is that long.
        list = std::make_shared<const OriginList>(OriginList::unreadable(
            where + ": larger than " + std::to_string(kOriginsFileLimit) + " bytes"));
    } else if (!isUtf8Text(text)) {
        // The list was saved in another encoding (UTF-16 or a legacy code page, most likely),
        // and reading it as if it were UTF-8 could only find the wrong entries.
        list = std::make_shared<const OriginList>(
            OriginList::unreadable(where + ": not UTF-8 text (saved in another encoding?)"));
    } else if (OriginList parsed = OriginList::parse(text); parsed.empty()) {
        // Commenting out every line does not turn the lock off: removing the list does.
        list = std::make_shared<const OriginList>(OriginList::unreadable(
            where + ": names no origin, so no page may use the plug-in (without a list every "
                    "page may)"));
    } else {
        list = std::make_shared<const OriginList>(std::move(parsed));
    }
    lastRead = ReadList{found, std::move(text), std::move(reason), list};
    return list;
}

}  // namespace

std::shared_ptr<const OriginList> installedOriginList() {
    if (platform::hasRegistry()) {
        for (const platform::SettingStore store :
             {platform::SettingStore::UserRegistry, platform::SettingStore::MachineRegistry}) {
            const platform::SettingRead<std::u16string> read =
                platform::registryText(store, kPluginKey, kOriginsValue);
            if (read.found == platform::SettingFound::Nothing) continue;
            const char* where = store == platform::SettingStore::UserRegistry
                                    ? "origin list HKCU AllowedOrigins"
                                    : "origin list HKLM AllowedOrigins";
            return listFrom(read.found, wideToUtf8(read.text), read.problem, where);
        }
        return listFrom(platform::SettingFound::Nothing, {}, {}, {});
    }
    const std::optional<std::u16string> path = pathBesidePlugin(kOriginsFile);
    // A plug-in whose path is beyond the room the system gives module names cannot name a
    // file beside itself: it serves as the same plug-in without a list does (it loads no
    // component either).
    if (!path) return listFrom(platform::SettingFound::Nothing, {}, {}, {});
    platform::SettingRead<std::string> read = platform::readSmallFile(*path, kOriginsFileLimit);
    return listFrom(read.found, std::move(read.text), read.problem,
                    "origin list " + wideToUtf8(*path));
}

namespace {

// The document's origin as the browser serialises it; nullopt when it gives none. A browser
// that answers it at all answers "null" for a document without an origin of its own.
std::optional<std::optional<Origin>> documentOrigin(NPP instance) {
    char* text = nullptr;
    if (browser().getvalue(instance, NPNVdocumentOrigin, &text) != NPERR_NO_ERROR || !text) {
        return std::nullopt;
    }
    const std::string origin(text);
    browser().memfree(text);
    return originOfAddress(origin);
}

// A page property of an object the holder reads, as text; nullopt when it is not text.
std::optional<std::string> textProperty(CNPObject& holder, const char* name) {
    const NPVariant& value = holder.readPageProperty(name);
    if (value.type != NPVariantType_String) return std::nullopt;
    return std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length);
}

}  // namespace

std::optional<Origin> embeddingPageOrigin(NPP instance) {
    // Browsers give files one origin ("file://") whatever machine they come from; the
    // location then tells this machine's files from a network share's.
    const std::optional<std::optional<Origin>> given = documentOrigin(instance);
    if (given && !(*given && (*given)->scheme == "file")) return *given;
    CWindowObject window(instance);
    if (!window.holdsObject()) return std::nullopt;
    const NPVariant& location = window.readPageProperty("location");
    if (location.type != NPVariantType_Object) return std::nullopt;
    CNPObject locationHolder(instance, location.value.objectValue);
    const std::optional<std::string> href = textProperty(locationHolder, "href");
    if (!href) return std::nullopt;
    return originOfAddress(*href);
}

std::optional<std::string> relaxedDocumentDomain(NPP instance, const Origin& page) {
    CWindowObject window(instance);
    if (!window.holdsObject()) return std::nullopt;
    const NPVariant& document = window.readPageProperty("document");
    if (document.type != NPVariantType_Object) return std::nullopt;
    CNPObject documentHolder(instance, document.value.objectValue);
    std::optional<std::string> domain = textProperty(documentHolder, "domain");
    if (!domain) return std::nullopt;
    for (char& c : *domain) c = lowered(c);
    if (*domain == page.host) return std::nullopt;
    return domain;
}

void requirePageOnList(NPP instance, const OriginList& list, const std::optional<Origin>& page) {
    if (list.open()) return;
    if (!list.problem().empty()) throw lib_exception("Access denied", list.problem());
    // An origin that cannot be read is on no list.
    if (!page) throw lib_exception("Access denied", "origin list: the page's origin is unknown");
    if (!list.allows(*page)) {
        throw lib_exception("Access denied",
                            "origin list: " + describeOrigin(*page) + " is not on it");
    }
    if (page->scheme == "file") return;  // files have no document.domain to relax
    if (const std::optional<std::string> domain = relaxedDocumentDomain(instance, *page);
        domain && !list.allowsEveryOriginUnder(*page, *domain)) {
        throw lib_exception("Access denied", "origin list: " + describeOrigin(*page) +
                                                 " relaxed document.domain to " + *domain);
    }
}

}  // namespace tolvex
