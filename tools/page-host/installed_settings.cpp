/*
 * Describes in two lines of text which origin list and isolation setting the plug-in will meet.
 * Each setting is looked up on its own, in the registry where the platform has one and otherwise
 * in a file in the plug-in's folder. The result carries the place, the state and the text, from
 * which the line is worded. Nothing is changed or enforced here, so the lookup order and the
 * wording must be kept in step with what the plug-in itself does.
 */
#include "installed_settings.h"

#include <optional>

#include "platform/platform.h"

namespace tolvex::pagehost {
namespace {

// Where the plug-in reads them (src/service/origin_lock.cpp, src/isolation/isolation_setting.cpp).
constexpr char16_t kPluginKey[] = u"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
// Passed to readSmallFile as the size limit for a setting's file: 1 MiB, or 1048576 bytes.
constexpr std::size_t kFileLimit = 1024 * 1024;

// The outcome of one lookup. The place is filled in even when nothing was found, so that the line
// can say where it looked; the problem is what the origin line quotes for an unreadable setting.
struct Found {
    std::string where;
    platform::SettingFound found = platform::SettingFound::Nothing;
    std::string text;
    std::string problem;
};

// Three bytes per UTF-16 unit is enough for any text: a single unit needs at most three bytes in
// UTF-8, and a surrogate pair needs four for its two units. The string is then cut to the bytes
// written, or to nothing when the conversion reports none.
std::string narrow(const std::u16string& text) {
    const int units = static_cast<int>(text.size());
    std::string out(static_cast<std::size_t>(units) * 3, '\0');
    const int bytes =
        platform::utf16ToUtf8(text.data(), units, out.data(), static_cast<int>(out.size()));
    out.resize(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
    return out;
}

// The first place that holds the setting, in the order the plug-in looks.
Found lookUp(const std::filesystem::path& folder, const char16_t* value, const char* file) {
    // Where there is a registry the file is never consulted, even when neither key holds the
    // value.
    if (platform::hasRegistry()) {
        for (const platform::SettingStore store :
             {platform::SettingStore::UserRegistry, platform::SettingStore::MachineRegistry}) {
            const platform::SettingRead<std::u16string> read =
                platform::registryText(store, kPluginKey, value);
            // Only an absent value moves on to the machine's key. A user value that is there but
            // unreadable ends the search and is reported, so it hides a machine value.
            if (read.found == platform::SettingFound::Nothing) continue;
            return {std::string(store == platform::SettingStore::UserRegistry ? "HKCU" : "HKLM") +
                        "\\Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI " + narrow(value),
                    read.found, narrow(read.text), read.problem};
        }
        return {"HKCU or HKLM \\Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI " + narrow(value),
                platform::SettingFound::Nothing,
                {},
                {}};
    }
    const std::filesystem::path path = folder / file;
    const platform::SettingRead<std::string> read =
        platform::readSmallFile(path.u16string(), kFileLimit);
    return {path.string(), read.found, read.text, read.problem};
}

// The setting's text on one line: its entries or words separated by ", ".
std::string oneLine(const std::string& text) {
    // A line break is only remembered and is written as a separator once another character
    // follows. Runs of breaks therefore give one separator, and those at the start or end give
    // none: "a\r\n\r\nb\n" becomes "a, b".
    std::string line;
    bool gap = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            gap = !line.empty();
            continue;
        }
        if (gap) line += ", ";
        gap = false;
        line += c;
    }
    return line;
}

}  // namespace

// The origin line comes first and the isolation line second; each lookup adds one line whatever it
// finds.
std::vector<std::string> installedSettings(const std::filesystem::path& pluginFolder) {
    std::vector<std::string> lines;
    const Found origins = lookUp(pluginFolder, u"AllowedOrigins", "TolvexNPAPIWin32.origins");
    switch (origins.found) {
        case platform::SettingFound::Nothing:
            lines.push_back("installed origin list: none (" + origins.where +
                            "): every page may use the plug-in");
            break;
        // An empty list that exists lands here too and is shown as "", which is why the line
        // spells out what an empty list means.
        case platform::SettingFound::Text:
            lines.push_back("installed origin list " + origins.where + ": \"" +
                            oneLine(origins.text) +
                            "\": only pages of these origins may use the plug-in (others get "
                            "\"Access denied\"; an empty list lets every page in)");
            break;
        case platform::SettingFound::Unreadable:
            lines.push_back("installed origin list " + origins.where + ": unreadable (" +
                            origins.problem + "): every page gets \"Access denied\"");
            break;
    }
    // This search starts afresh, so the isolation setting may come from the machine's key while
    // the origin list came from the user's.
    const Found isolation = lookUp(pluginFolder, u"Isolation", "TolvexNPAPIWin32.isolation");
    if (isolation.found == platform::SettingFound::Text) {
        lines.push_back("installed isolation setting " + isolation.where + ": \"" +
                        oneLine(isolation.text) +
                        "\" (\"always\": every component runs in a host program beside the "
                        "plug-in, TolvexHost32.exe or TolvexHost64.exe)");
    } else {
        lines.push_back("installed isolation setting: none (" + isolation.where +
                        "): components run in the page host's process, those of the other "
                        "width in a host program");
    }
    return lines;
}

}  // namespace tolvex::pagehost
