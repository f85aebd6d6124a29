#include "isolation/isolation_setting.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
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

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';';
}

uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

std::optional<std::u16string> besideFile(const std::u16string& besidePlugin,
                                         const std::u16string& fileName) {
    const std::optional<platform::PathParts> parts = platform::splitPath(besidePlugin);
    if (!parts) return std::nullopt;
    return platform::joinPath(parts->drive, parts->directory, fileName);
}

// The text a setting's read found, or none: a value that is there but cannot be read asks for
// nothing either. The platform layer answers a plain optional text, or a read that also says
// why a value could not be read.
template <typename Read>
auto textOf(Read read) {
    if constexpr (requires { read.found; }) {
        using Found = std::remove_cvref_t<decltype(read.found)>;
        using Text = std::remove_cvref_t<decltype(read.text)>;
        return read.found == Found::Text ? std::optional<Text>(std::move(read.text))
                                         : std::optional<Text>();
    } else {
        return read;
    }
}

IAdapterContext* makeIsolatedAdapterX86(NPP instance) {
    return makeIsolatedAdapter(instance, Architecture::X86);
}

IAdapterContext* makeIsolatedAdapterX64(NPP instance) {
    return makeIsolatedAdapter(instance, Architecture::X64);
}

}  // namespace

Architecture thisArchitecture() {
    return sizeof(void*) == 8 ? Architecture::X64 : Architecture::X86;
}

std::optional<Architecture> libraryArchitecture(const std::u16string& path) {
    // Only the front of the file is read, whatever its size.
    const std::optional<std::string> head = platform::readFilePrefix(path, kHeaderLimit);
    if (!head) return std::nullopt;
    const std::string& bytes = *head;
    if (bytes.size() >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z') {
        const uint32_t pe = littleEndian(bytes, 0x3c, 4);
        if (pe > bytes.size() - 6 || std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) {
            return std::nullopt;
        }
        switch (littleEndian(bytes, pe + 4, 2)) {
            case 0x014c: return Architecture::X86;
            case 0x8664: return Architecture::X64;
            default: return std::nullopt;
        }
    }
    if (bytes.size() >= 20 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) {
        switch (littleEndian(bytes, 18, 2)) {
            case 3: return Architecture::X86;    // EM_386
            case 62: return Architecture::X64;   // EM_X86_64
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::u16string hostProgramName(Architecture architecture) {
#ifdef _WIN32
    return architecture == Architecture::X64 ? u"TolvexHost64.exe" : u"TolvexHost32.exe";
#else
    return architecture == Architecture::X64 ? u"TolvexHost64" : u"TolvexHost32";
#endif
}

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
        } else if (word.starts_with("timeout=")) {
            const std::string_view digits = word.substr(8);
            if (digits.empty() || digits.size() > 4) continue;
            int seconds = 0;
            bool number = true;
            for (char c : digits) {
                if (c < '0' || c > '9') number = false;
                seconds = seconds * 10 + (c - '0');
            }
            if (number && seconds >= 1 && seconds <= 3600) {
                setting.timeLimit = std::chrono::seconds(seconds);
            }
        }
    }
    return setting;
}

IsolationSetting installedIsolationSetting(const std::u16string& besidePlugin) {
    if (platform::hasRegistry()) {
        for (const platform::SettingStore store :
             {platform::SettingStore::UserRegistry, platform::SettingStore::MachineRegistry}) {
            const std::optional<std::u16string> text =
                textOf(platform::registryText(store, kPluginKey, kIsolationValue));
            if (text) return parseIsolationSetting(wideToUtf8(*text));
        }
        return {};
    }
    const std::optional<std::u16string> path = besideFile(besidePlugin, kIsolationFile);
    if (!path) return {};
    const std::optional<std::string> text =
        textOf(platform::readSmallFile(*path, kSettingFileLimit));
    if (!text) return {};
    return parseIsolationSetting(*text);
}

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
    if (installedIsolationSetting(libraryPath).always) {
        return thisArchitecture() == Architecture::X64 ? makeIsolatedAdapterX64
                                                       : makeIsolatedAdapterX86;
    }
    return makeNativeAdapter;
}

}  // namespace tolvex
