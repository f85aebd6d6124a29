#include "service/origin_lock.h"

#include "platform/platform.h"
#include "plugin/holders.h"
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
    // Local files are one origin, whatever host or path the address names.
    if (origin.scheme == "file") return origin;

    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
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

OriginList OriginList::parse(std::string_view text) {
    OriginList list;
    bool lineStart = true;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') lineStart = true;
        if (isSeparator(c)) {
            ++i;
            continue;
        }
        if (lineStart && c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        lineStart = false;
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
        parsed.origin = originOfAddress(entry);
        if (parsed.subdomains && parsed.origin && parsed.origin->scheme == "file") {
            parsed.origin.reset();
        }
        list.entries_.push_back(std::move(parsed));
    }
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

OriginList installedOriginList() {
    if (platform::hasRegistry()) {
        for (const platform::SettingStore store :
             {platform::SettingStore::UserRegistry, platform::SettingStore::MachineRegistry}) {
            const std::optional<std::u16string> text =
                platform::registryText(store, kPluginKey, kOriginsValue);
            if (text) return OriginList::parse(wideToUtf8(*text));
        }
        return {};
    }
    const std::optional<std::u16string> path = pathBesidePlugin(kOriginsFile);
    if (!path) return {};
    const std::optional<std::string> text = platform::readSmallFile(*path, kOriginsFileLimit);
    if (!text) return {};
    return OriginList::parse(*text);
}

std::optional<Origin> embeddingPageOrigin(NPP instance) {
    CWindowObject window(instance);
    if (!window.holdsObject()) return std::nullopt;
    const NPVariant& location = window.readPageProperty("location");
    if (location.type != NPVariantType_Object) return std::nullopt;
    CNPObject locationHolder(instance, location.value.objectValue);
    const NPVariant& href = locationHolder.readPageProperty("href");
    if (href.type != NPVariantType_String) return std::nullopt;
    std::string address(href.value.stringValue.UTF8Characters, href.value.stringValue.UTF8Length);
    return originOfAddress(address);
}

}  // namespace tolvex
