#include "isolation/isolation_setting.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "isolation/adapter_remote.h"
#include "isolation/host_connection.h"
#include "isolation/wire.h"
#include "native/native_adapter.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "script/strings.h"

namespace tolvex {

namespace {

// Where the installer leaves the setting: the key of the origin list.
constexpr char16_t kPluginKey[] = u"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
constexpr char16_t kIsolationValue[] = u"Isolation";
constexpr char16_t kIsolationFile[] = u"TolvexNPAPIWin32.isolation";
constexpr std::size_t kSettingFileLimit = 4096;
// The headers read to tell a library's processor.
constexpr std::size_t kHeaderLimit = 4096;

// Commas and semicolons count like blanks, so "always;timeout=60" and "always timeout=60" parse
// alike, and runs of separators yield no empty words.
bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';';
}

// Puts the lowest byte first: the bytes 64 86 give 0x8664. The cast to unsigned char keeps a byte
// of 0x80 or more from being sign-extended over the higher bits. The caller must have checked that
// `at + size` lies within `bytes`, and `size` may be at most 4.
uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

// Keeps the drive and directory of the given path and swaps in another file name. The answer is
// nullopt when the path cannot be split, and callers then behave as if the file were not there.
std::optional<std::u16string> besideFile(const std::u16string& besidePlugin,
                                         const std::u16string& fileName) {
    const std::optional<platform::PathParts> parts = platform::splitPath(besidePlugin);
    if (!parts) return std::nullopt;
    return platform::joinPath(parts->drive, parts->directory, fileName);
}

// A setting that is there but could not be read: it isolates every component.
IsolationSetting unreadableSetting(const std::string& where, const std::string& problem) {
    IsolationSetting setting;
    setting.always = true;
    setting.problem = where + ": " + problem;
    return setting;
}

// The setting a read found, where it was found: nothing asks for nothing, a text is parsed,
// anything else there fails closed.
template <typename Read, typename ToUtf8>
IsolationSetting settingOf(const Read& read, const std::string& where, ToUtf8 toUtf8) {
    switch (read.found) {
        case platform::SettingFound::Nothing: return {};
        case platform::SettingFound::Unreadable: return unreadableSetting(where, read.problem);
        case platform::SettingFound::Text: break;
    }
    IsolationSetting setting = parseIsolationSetting(toUtf8(read.text));
    if (!setting.problem.empty()) setting.problem = where + ": " + setting.problem;
    return setting;
}

// The factory is called with the instance alone, so the architecture has to be fixed in the
// function itself. Hence one wrapper for each architecture.
IAdapterContext* makeIsolatedAdapterX86(NPP instance) {
    return makeIsolatedAdapter(instance, Architecture::X86);
}

IAdapterContext* makeIsolatedAdapterX64(NPP instance) {
    return makeIsolatedAdapter(instance, Architecture::X64);
}

}  // namespace

// Pointer size tells the process's own bitness: 8 bytes means X64, anything else is taken as X86.
Architecture thisArchitecture() {
    return sizeof(void*) == 8 ? Architecture::X64 : Architecture::X86;
}

std::optional<Architecture> libraryArchitecture(const std::u16string& path) {
    // Only the front of the file is read, whatever its size.
    const std::optional<std::string> head = platform::readFilePrefix(path, kHeaderLimit);
    if (!head) return std::nullopt;
    const std::string& bytes = *head;
    // 0x40 bytes are needed because the offset of the PE header is the four-byte field at 0x3c to
    // 0x3f. The size test also keeps the subtraction of 6 below from wrapping around.
    if (bytes.size() >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z') {
        const uint32_t pe = littleEndian(bytes, 0x3c, 4);
        // Six bytes must remain at `pe`: four of signature and two of machine code. With 4096
        // bytes read, the largest accepted offset is 4090, whose machine code fills bytes 4094 and
        // 4095. A header that starts further on gives nullopt. memcmp is used because the
        // signature contains zero bytes.
        if (pe > bytes.size() - 6 || std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) {
            return std::nullopt;
        }
        switch (littleEndian(bytes, pe + 4, 2)) {
            case 0x014c: return Architecture::X86;
            case 0x8664: return Architecture::X64;
            default: return std::nullopt;
        }
    }
    // The machine code sits at bytes 18 and 19, hence the minimum of 20. The literal is split
    // because E and F are hex digits and would otherwise be read as part of the \x7f escape.
    if (bytes.size() >= 20 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) {
        switch (littleEndian(bytes, 18, 2)) {
            case 3: return Architecture::X86;    // EM_386
            case 62: return Architecture::X64;   // EM_X86_64
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// The name must match the installed program exactly: readForeignClassList joins it to the
// library's own folder and starts the result.
std::u16string hostProgramName(Architecture architecture) {
#ifdef _WIN32
    return architecture == Architecture::X64 ? u"TolvexHost64.exe" : u"TolvexHost32.exe";
#else
    return architecture == Architecture::X64 ? u"TolvexHost64" : u"TolvexHost32";
#endif
}

namespace {

// The seconds of "timeout=N", or nullopt when N is no whole number from 1 to 3600.
std::optional<int> timeoutSeconds(std::string_view digits) {
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int seconds = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds < 1 || seconds > 3600) return std::nullopt;
    return seconds;
}

// A word as the log line shows it: in quotes, bytes outside printable ASCII written as \xNN
// (a zero byte would end the line, a line end would start another), long words cut short.
std::string quotedWord(std::string_view word) {
    constexpr std::size_t kShown = 40;
    std::string text = "\"";
    for (std::size_t i = 0; i < word.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            constexpr char kDigits[] = "0123456789ABCDEF";
            text += "\\x";
            text += kDigits[c >> 4];
            text += kDigits[c & 0xF];
        }
    }
    if (word.size() > kShown) text += "...";
    return text + "\"";
}

}  // namespace

IsolationSetting parseIsolationSetting(std::string_view text) {
    IsolationSetting setting;
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        i = end;
        if (word == "always") {
            setting.always = true;
            continue;
        }
        if (word.starts_with("timeout=")) {
            if (const std::optional<int> seconds = timeoutSeconds(word.substr(8))) {
                setting.timeLimit = std::chrono::seconds(*seconds);
                continue;
            }
        }
        // The first word not understood names the problem; the rest of the text is still read
        // for a time limit, which a mistake elsewhere does not undo.
        if (setting.problem.empty()) {
            setting.problem = quotedWord(word) + (word.starts_with("timeout=")
                                                      ? " is no time limit (1 to 3600 seconds)"
                                                      : " is no word of the setting");
        }
    }
    if (!setting.problem.empty()) setting.always = true;
    return setting;
}

IsolationSetting installedIsolationSetting(const std::u16string& besidePlugin) {
    if (platform::hasRegistry()) {
        for (const platform::SettingStore store :
             {platform::SettingStore::UserRegistry, platform::SettingStore::MachineRegistry}) {
            const platform::SettingRead<std::u16string> read =
                platform::registryText(store, kPluginKey, kIsolationValue);
            if (read.found == platform::SettingFound::Nothing) continue;
            return settingOf(read,
                             store == platform::SettingStore::UserRegistry
                                 ? "isolation setting HKCU Isolation"
                                 : "isolation setting HKLM Isolation",
                             [](const std::u16string& text) { return wideToUtf8(text); });
        }
        return {};
    }
    const std::optional<std::u16string> path = besideFile(besidePlugin, kIsolationFile);
    if (!path) return {};
    return settingOf(platform::readSmallFile(*path, kSettingFileLimit),
                     "isolation setting " + wideToUtf8(*path),
                     [](const std::string& text) { return text; });
}

// False also when the architecture cannot be told, so an unreadable or unknown file is not treated
// as foreign.
bool isForeignLibrary(const std::u16string& libraryPath) {
    const std::optional<Architecture> library = libraryArchitecture(libraryPath);
    return library && *library != thisArchitecture();
}

ForeignClassList readForeignClassList(const std::u16string& libraryPath) {
    ForeignClassList answer;
    const std::optional<Architecture> library = libraryArchitecture(libraryPath);
    if (!library) return answer;
    const std::optional<std::u16string> program =
        besideFile(libraryPath, hostProgramName(*library));
    if (!program) return answer;
    const std::unique_ptr<HostConnection> host =
        HostConnection::start(*program, installedIsolationSetting(libraryPath).timeLimit,
                              [](std::string_view) { throw wire::wire_error("no notices here"); });
    if (!host) return answer;
    try {
        const std::string reply =
            host->request(wire::encode(wire::ClassNames{{}, libraryPath}),
                          [](std::string_view) -> std::string { throw wire::wire_error("no requests"); });
        wire::ClassNamesReply list = wire::decode<wire::ClassNamesReply>(reply);
        answer.loaded = list.loaded;
        answer.exported = list.exported;
        answer.names = std::move(list.names);
    } catch (const std::exception&) {
        // A host that ended or answered nonsense loaded nothing.
        return ForeignClassList{};
    }
    return answer;
}

AdapterFactory chooseAdapterFactory(const std::u16string& libraryPath) {
    const std::optional<Architecture> library = libraryArchitecture(libraryPath);
    if (library && *library != thisArchitecture()) {
        return *library == Architecture::X64 ? makeIsolatedAdapterX64 : makeIsolatedAdapterX86;
    }
    const IsolationSetting setting = installedIsolationSetting(libraryPath);
    if (!setting.problem.empty()) {
        const std::string line =
            setting.problem + "; every component runs in a host program\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    if (setting.always) {
        return thisArchitecture() == Architecture::X64 ? makeIsolatedAdapterX64
                                                       : makeIsolatedAdapterX86;
    }
    return makeNativeAdapter;
}

}  // namespace tolvex
