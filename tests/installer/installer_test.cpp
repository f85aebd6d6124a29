// The setup program's round trip, as a user runs it: a silent install into the user's
// application-data folder, the registration browsers read back with "reg query", the plug-in
// loaded from where it was installed (and the component library found beside it), a silent
// uninstall, and nothing left behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_page.h"
#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "browser_port.h"
#include "installer_paths.h"

namespace tolvex::installer {
namespace {

using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Plugin;
using testbrowser::Value;

constexpr char kPluginsKey[] = "HKCU\\Software\\MozillaPlugins";
// The plug-in's own key, which holds the list of allowed origins for both architectures.
constexpr char kPluginKey[] = "HKCU\\Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
constexpr char kPlugin64Key[] = "HKCU\\Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI64";
// This build's architecture: the files the setup program installs for it, and the key that
// registers them for browsers of that architecture.
#ifdef _WIN64
constexpr wchar_t kPluginFile[] = L"TolvexNPAPIWin64.dll";
constexpr wchar_t kComponentFile[] = L"TolvexWin64_39.dll";
constexpr const char* kRegistrationKey = kPlugin64Key;
constexpr wchar_t kHostFile[] = L"TolvexHost64.exe";
#else
constexpr wchar_t kPluginFile[] = L"TolvexNPAPIWin32.dll";
constexpr wchar_t kComponentFile[] = L"TolvexWin32_39.dll";
constexpr const char* kRegistrationKey = kPluginKey;
constexpr wchar_t kHostFile[] = L"TolvexHost32.exe";
#endif
// The pages that alone may use the plug-in, as a deployer hands them to the setup program.
constexpr char kAllowedOrigin[] = "https://bank.example";
constexpr char kUninstallKey[] =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvex-39";

std::wstring environment(const wchar_t* name) {
    wchar_t value[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

std::wstring installFolder() {
    return environment(L"APPDATA") + L"\\Zembra\\Tolvex";
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string narrow(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

// What run() answers for a program that did not end in its time (a setup program waiting on a
// window nobody will answer, say): it is ended first.
constexpr DWORD kDidNotEnd = 0xDEAD;

// Runs a program with its arguments and waits for it; its exit code.
DWORD run(const std::wstring& program, const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        // Seen once under Wine and not again: the system's reason goes with the failure.
        ADD_FAILURE() << "the program did not start (system error " << GetLastError()
                      << "): " << narrow(commandLine);
        return static_cast<DWORD>(-1);
    }
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, kDidNotEnd);
        WaitForSingleObject(process.hProcess, 10000);
    }
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// What "reg query KEY" prints of a key: its own values (name to data) and the names of its
// subkeys; nullopt when the key is not there.
struct KeyContents {
    std::map<std::string, std::string> values;
    std::vector<std::string> subkeys;
    bool empty() const { return values.empty() && subkeys.empty(); }
    std::size_t count(const std::string& name) const { return values.count(name); }
    const std::string& at(const std::string& name) const { return values.at(name); }
};

std::optional<KeyContents> query(const std::string& key) {
    const std::string command = "reg query \"" + key + "\" 2>nul";
    FILE* pipe = _popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (_pclose(pipe) != 0) return std::nullopt;
    KeyContents contents;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "    Name    REG_SZ    data" for values, the full name for subkeys (and, on some
        // systems, for the key itself first).
        if (line.rfind("HKEY_CURRENT_USER\\", 0) == 0) {
            if ("HKCU" + line.substr(17) != key) {
                contents.subkeys.push_back(line.substr(line.find_last_of('\\') + 1));
            }
            continue;
        }
        const std::size_t type = line.find("    REG_");
        if (line.rfind("    ", 0) != 0 || type == std::string::npos) continue;
        const std::string name = line.substr(4, type - 4);
        const std::size_t data = line.find("    ", type + 4);
        contents.values[name] = data == std::string::npos ? "" : line.substr(data + 4);
    }
    return contents;
}

// A string of the plug-in's version resource, and its file version as "a.b.c.d".
std::string versionString(const std::wstring& file, const wchar_t* name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::vector<char> data(size);
    if (!size || !GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
    void* value = nullptr;
    UINT length = 0;
    if (name == nullptr) {
        if (!VerQueryValueW(data.data(), L"\\", &value, &length)) return {};
        const auto* fixed = static_cast<VS_FIXEDFILEINFO*>(value);
        return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
               std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
               std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
               std::to_string(LOWORD(fixed->dwFileVersionLS));
    }
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
    if (!VerQueryValueW(data.data(), path.c_str(), &value, &length) || length == 0) return {};
    return narrow(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

// Waits for a condition that another process brings about.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// A run of an earlier, interrupted test is taken away first, so this one starts clean.
void removeEarlierInstall() {
    const std::wstring uninstaller = installFolder() + L"\\Uninstall.exe";
    if (!exists(uninstaller)) return;
    run(uninstaller, L"/S");
    eventually([] { return !exists(installFolder()); });
}

// A test that stops half-way takes its install away again.
class Leftovers {
  public:
    Leftovers() = default;
    ~Leftovers() { removeEarlierInstall(); }
    Leftovers(const Leftovers&) = delete;
    Leftovers& operator=(const Leftovers&) = delete;
};

class InstallerTest : public testbrowser::BrowserTest {};

TEST_F(InstallerTest, InstallsRegistersLoadsAndUninstallsWithoutATrace) {
    removeEarlierInstall();
    // The plug-in's own key may be there already (another test leaves it, emptied): the
    // uninstaller removes it whatever it holds, and the plug-ins key when nothing else is left
    // in it.
    const std::optional<KeyContents> plugins = query(kPluginsKey);
    bool othersInPluginsKey = plugins && !plugins->values.empty();
    for (const std::string& subkey : plugins ? plugins->subkeys : std::vector<std::string>()) {
        const std::string key = "HKCU\\Software\\MozillaPlugins\\" + subkey;
        othersInPluginsKey |= key != kPluginKey && key != kPlugin64Key;
    }

    const Leftovers leftovers;

    // ---- Silent install, with the list of allowed origins (quoted: it holds slashes) and
    // isolation for every component ----
    const std::string origin = kAllowedOrigin;
    const std::wstring origins =
        L"/ORIGINS=\"" + std::wstring(origin.begin(), origin.end()) + L"\"";
    // Every component of the installed plug-in runs in its host program, the one installed.
    ASSERT_EQ(run(paths::kSetupProgram, L"/S /ISOLATION=always " + origins), 0u);
    const std::wstring folder = installFolder();
    const std::wstring plugin = folder + L"\\" + kPluginFile;
    for (const std::wstring& file :
         {plugin, folder + L"\\" + kComponentFile, folder + L"\\" + kHostFile,
          folder + L"\\Uninstall.exe"}) {
        EXPECT_TRUE(exists(file)) << narrow(file);
    }

    // ---- The registration, as browsers read it ----
    const struct {
        const char* key;
        const char* name;
        std::string value;
    } expected[] = {
        {kRegistrationKey, "Path", narrow(plugin)},
        {kRegistrationKey, "Description", "Zembra NPAPI Velmora"},
        {kRegistrationKey, "Version", versionString(plugin, nullptr)},
        {kRegistrationKey, "ProductName", "NPAPIVelmora"},
        {kRegistrationKey, "Vendor", versionString(plugin, L"CompanyName")},
        {kPluginKey, "AllowedOrigins", kAllowedOrigin},
        {kPluginKey, "Isolation", "always"},
    };
    for (const auto& entry : expected) {
        SCOPED_TRACE(std::string(entry.key) + " " + entry.name);
        const auto values = query(entry.key);
        ASSERT_TRUE(values.has_value());
        ASSERT_EQ(values->count(entry.name), 1u);
        EXPECT_EQ(values->at(entry.name), entry.value);
        EXPECT_FALSE(entry.value.empty());
    }
    const std::string mimeType = versionString(plugin, L"MIMEType");
    ASSERT_FALSE(mimeType.empty());
    EXPECT_TRUE(query(std::string(kRegistrationKey) + "\\MimeTypes\\" + mimeType).has_value());
#ifdef TOLVEX_SETUP_CARRIES_32BIT
    // ---- The 32-bit plug-in beside it, registered for 32-bit browsers under an entry of its
    // own; this 64-bit process, as a 64-bit browser, cannot load it and skips it ----
    {
        const std::wstring other = folder + L"\\TolvexNPAPIWin32.dll";
        for (const std::wstring& file :
             {other, folder + L"\\TolvexWin32_39.dll", folder + L"\\TolvexHost32.exe"}) {
            EXPECT_TRUE(exists(file)) << narrow(file);
        }
        const auto values = query(kPluginKey);
        ASSERT_TRUE(values.has_value());
        ASSERT_EQ(values->count("Path"), 1u);
        EXPECT_EQ(values->at("Path"), narrow(other));
        EXPECT_NE(values->at("Path"), narrow(plugin));
        EXPECT_TRUE(query(std::string(kPluginKey) + "\\MimeTypes\\" + mimeType).has_value());
        SetLastError(ERROR_SUCCESS);
        HMODULE wrong = LoadLibraryW(other.c_str());
        EXPECT_EQ(wrong, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
        if (wrong) FreeLibrary(wrong);
    }
#endif
    const auto uninstall = query(kUninstallKey);
    ASSERT_TRUE(uninstall.has_value());
    std::string quietUninstall = narrow(folder);
    quietUninstall.insert(0, 1, '"');
    quietUninstall.append("\\Uninstall.exe\" /S");
    EXPECT_EQ(uninstall->at("QuietUninstallString"), quietUninstall);

    // ---- The installed plug-in, loaded as a browser loads it, finds its components for the
    // pages it was installed for, and for those alone ----
    {
        Plugin loaded(browser, std::u16string(reinterpret_cast<const char16_t*>(plugin.c_str())));
        ASSERT_TRUE(loaded.started()) << loaded.failure();
        PageRef location = browser.createPageObject("location");
        browser.window().define("location", location);
        PageRef callback = browser.createPageObject("callback");

        location.define("href", Value("https://elsewhere.example/"));
        testbrowser::Instance& stranger = loaded.newInstance();
        ObjectRef refused = stranger.scriptableObject();
        EXPECT_EQ(refused.invoke("init", {Value(callback)}).exception, "Access denied");
        refused.reset();
        stranger.destroy();

        location.define("href", Value(origin + "/accounts"));
        testbrowser::Instance& instance = loaded.newInstance();
        ASSERT_TRUE(instance.alive());
        ObjectRef service = instance.scriptableObject();
        callback.defineFunction("registerClassName");
        ASSERT_TRUE(service.invoke("init", {Value(callback)}).ok);
        ASSERT_TRUE(service.invoke("loadAddIn", {Value("sample"), Value("")}).ok);
        const auto announced = callback.callsTo("registerClassName");
        EXPECT_FALSE(announced.empty());
        // Each class ended, so its library goes and the uninstaller may remove it.
        for (const auto& call : announced) {
            ASSERT_EQ(call.args.size(), 1u);
            EXPECT_EQ(call.args[0].string().rfind("sample.", 0), 0u) << call.args[0].string();
            auto site = service.invoke("createInstance", {call.args[0]});
            ASSERT_TRUE(site.ok);
            EXPECT_TRUE(site.object.invoke("done").ok);
        }
        service.reset();
        callback.reset();
        instance.destroy();
        browser.window().undefine("location");
        location.reset();
    }
    EXPECT_EQ(GetModuleHandleW(kComponentFile), nullptr);
    EXPECT_EQ(GetModuleHandleW(kPluginFile), nullptr);

    // ---- Silent uninstall: the uninstaller runs on from a copy of itself ----
    run(folder + L"\\Uninstall.exe", L"/S");
    EXPECT_TRUE(eventually([&] { return !exists(folder); })) << narrow(folder);
    EXPECT_TRUE(eventually([] { return !query(kPluginKey).has_value(); }));
    EXPECT_FALSE(query(kPlugin64Key).has_value());
    EXPECT_FALSE(query(kUninstallKey).has_value());
    EXPECT_EQ(query(kPluginsKey).has_value(), othersInPluginsKey);
}

// The setup program's command line as each way of starting it hands it over: as written at a
// cmd prompt, and as a program (or a Linux shell under Wine) passes its words, quoting each
// word that holds a blank.
enum class StartedBy { Cmd, Words };

DWORD runSetup(StartedBy by, const std::wstring& arguments) {
    if (by == StartedBy::Words) return run(paths::kSetupProgram, arguments);
    const std::wstring cmd = environment(L"SystemRoot") + L"\\system32\\cmd.exe";
    return run(cmd, L"/c \"\"" + std::wstring(paths::kSetupProgram) + L"\" " + arguments + L"\"");
}

std::optional<std::string> installedOrigins() {
    const std::optional<KeyContents> values = query(kPluginKey);
    if (!values || !values->count("AllowedOrigins")) return std::nullopt;
    return values->at("AllowedOrigins");
}

void uninstall() {
    const std::wstring folder = installFolder();
    run(folder + L"\\Uninstall.exe", L"/S");
    eventually([&] { return !exists(folder); });
    eventually([] { return !query(kPluginKey).has_value(); });
}

TEST_F(InstallerTest, TakesTheOriginListInEveryFormTheGuideShowsAndRefusesTheRest) {
    removeEarlierInstall();
    const Leftovers leftovers;
    struct Case {
        const char* name;
        StartedBy by;
        const wchar_t* arguments;
        std::optional<std::string> stored;  // nullopt: refused, nothing installed
    };
    const std::string both = "https://bank.example https://*.bank.example";
    const Case cases[] = {
        {"one entry at a cmd prompt", StartedBy::Cmd, L"/S /ORIGINS=https://bank.example",
         "https://bank.example"},
        {"the value quoted at a cmd prompt", StartedBy::Cmd,
         L"/S /ORIGINS=\"https://bank.example https://*.bank.example\"", both},
        {"the whole word quoted at a cmd prompt", StartedBy::Cmd,
         L"/S \"/ORIGINS=https://bank.example https://*.bank.example\"", both},
        {"entries joined by a comma", StartedBy::Cmd,
         L"/S /ORIGINS=https://bank.example,https://*.bank.example",
         "https://bank.example,https://*.bank.example"},
        {"one word from a shell", StartedBy::Words, L"/S /ORIGINS=https://bank.example",
         "https://bank.example"},
        {"a word with blanks from a shell", StartedBy::Words,
         L"/S \"/ORIGINS=https://bank.example https://*.bank.example\"", both},
        {"entries split into words", StartedBy::Cmd,
         L"/S /ORIGINS=https://bank.example https://*.bank.example", std::nullopt},
        {"no entry", StartedBy::Cmd, L"/S /ORIGINS=", std::nullopt},
        {"only separators", StartedBy::Words, L"/S \"/ORIGINS= , ;\"", std::nullopt},
        // The plug-in reads a "#" where an entry would begin as a comment: no entry at all.
        {"only a comment", StartedBy::Cmd, L"/S /ORIGINS=#https://bank.example", std::nullopt},
        {"a comment after separators", StartedBy::Words, L"/S \"/ORIGINS= ,# https://bank.example\"",
         std::nullopt},
        {"an entry before a comment", StartedBy::Words,
         L"/S \"/ORIGINS=https://bank.example # the bank\"", "https://bank.example # the bank"},
        {"a quote never closed", StartedBy::Words, L"/S /ORIGINS=\"https://bank.example",
         std::nullopt},
        {"given twice", StartedBy::Cmd, L"/S /ORIGINS=https://a.example /ORIGINS=https://b.example",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD code = runSetup(c.by, c.arguments);
        const std::wstring plugin = installFolder() + L"\\" + kPluginFile;
        if (!c.stored) {
            EXPECT_EQ(code, 2u);
            EXPECT_FALSE(exists(plugin)) << "installed though refused";
            EXPECT_FALSE(query(kPluginKey).has_value());
            EXPECT_FALSE(query(kUninstallKey).has_value());
            continue;
        }
        EXPECT_EQ(code, 0u);
        EXPECT_TRUE(exists(plugin));
        EXPECT_EQ(installedOrigins(), c.stored);
        uninstall();
    }
}

// A text value of the plug-in's key as the plug-in reads it, whole (reg query shows a value
// with line ends on several lines); nullopt when there is none.
std::optional<std::wstring> storedText(const wchar_t* name) {
    const wchar_t key[] = L"Software\\MozillaPlugins\\@zembra.com/TolvexNPAPI";
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

std::wstring widened(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// A folder of the test's own under the user's temporary folder, its name with a blank, for the
// list files handed to the setup program.
class ListFolder {
  public:
    ListFolder() {
        wchar_t temp[MAX_PATH];
        const DWORD length = GetTempPathW(MAX_PATH, temp);
        path_ = std::wstring(temp, length) + L"tolvex installer lists";
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ListFolder() {
        for (const std::wstring& file : files_) DeleteFileW(file.c_str());
        RemoveDirectoryW(path_.c_str());
    }
    ListFolder(const ListFolder&) = delete;
    ListFolder& operator=(const ListFolder&) = delete;

    // Writes the bytes to a file of that name; its full path.
    std::wstring write(const wchar_t* name, const std::string& bytes) {
        const std::wstring file = path_ + L"\\" + name;
        const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (handle != INVALID_HANDLE_VALUE) {
            WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            CloseHandle(handle);
        }
        files_.push_back(file);
        return file;
    }
    const std::wstring& path() const { return path_; }

  private:
    std::wstring path_;
    std::vector<std::wstring> files_;
};

// Sixty origins, 1,439 characters written in one line: more than the installer's strings hold.
std::string sixtyOrigins(const char* separator) {
    std::string list;
    for (int i = 0; i < 60; ++i) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "https://host%03d.example", i);
        if (i > 0) list += separator;
        list += entry;
    }
    return list;
}

TEST_F(InstallerTest, ALongListComesFromAFileAndALineItCannotReadWholeIsRefused) {
    removeEarlierInstall();
    const Leftovers leftovers;
    ListFolder files;
    const std::string oneLine = sixtyOrigins(" ");
    ASSERT_EQ(oneLine.size(), 1439u);
    const std::string lines = "# the branches\r\n" + sixtyOrigins("\r\n") + "\r\n";
    const std::wstring list = files.write(L"sixty.txt", lines);
    const std::wstring marked = files.write(L"marked.txt", "\xEF\xBB\xBFhttps://bank.example\r\n");
    const std::wstring beyondAscii =
        files.write(L"beyond.txt", "# Zweigstelle M\xC3\xBCnchen\nhttps://bank.example\n");
    const std::u16string utf16 = u"https://bank.example\r\n";
    std::string utf16Bytes = "\xFF\xFE";
    utf16Bytes.append(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
    struct Case {
        const char* name;
        StartedBy by;
        std::wstring arguments;
        std::optional<std::wstring> stored;  // nullopt: refused with exit 2, nothing installed
    };
    const Case cases[] = {
        // Cut at the installer's 1,024 characters, the last entry would read
        // "https://host040.ex" and admit a host nobody listed.
        {"sixty entries on the line, quoted", StartedBy::Cmd,
         L"/S /ORIGINS=\"" + widened(oneLine) + L"\"", std::nullopt},
        {"sixty entries in one word from a shell", StartedBy::Words,
         L"/S \"/ORIGINS=" + widened(oneLine) + L"\"", std::nullopt},
        {"sixty entries joined by commas", StartedBy::Cmd,
         L"/S /ORIGINS=" + widened(sixtyOrigins(",")), std::nullopt},
        {"sixty entries joined by semicolons from a shell", StartedBy::Words,
         L"/S /ORIGINS=" + widened(sixtyOrigins(";")), std::nullopt},
        {"the file of sixty, its path quoted", StartedBy::Cmd,
         L"/S /ORIGINSFILE=\"" + list + L"\"", widened(lines)},
        {"the file of sixty from a shell", StartedBy::Words, L"/S \"/ORIGINSFILE=" + list + L"\"",
         widened(lines)},
        {"a file with a byte-order mark", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" + marked + L"\"", L"https://bank.example\r\n"},
        {"a file with characters beyond ASCII", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" + beyondAscii + L"\"",
         L"# Zweigstelle M\u00FCnchen\nhttps://bank.example\n"},
        {"a file of comments alone", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" + files.write(L"comments.txt", "# https://bank.example\r\n\r\n") +
             L"\"",
         std::nullopt},
        {"an empty file", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" + files.write(L"empty.txt", "") + L"\"", std::nullopt},
        {"a file in a legacy code page", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" + files.write(L"latin1.txt", "https://b\xE4nk.example\r\n") + L"\"",
         std::nullopt},
        {"a file saved as UTF-16", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" + files.write(L"utf16.txt", utf16Bytes) + L"\"", std::nullopt},
        {"a file with a zero byte", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" +
             files.write(L"zero.txt", std::string("https://a.example\0https://b.example", 34)) +
             L"\"",
         std::nullopt},
        {"a file above 1 MiB", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" +
             files.write(L"large.txt", "https://bank.example" + std::string(1 << 20, ' ')) + L"\"",
         std::nullopt},
        {"no such file", StartedBy::Words,
         L"/S \"/ORIGINSFILE=" + files.path() + L"\\missing.txt\"", std::nullopt},
        {"no file named", StartedBy::Cmd, L"/S /ORIGINSFILE=", std::nullopt},
        {"a file and a line both", StartedBy::Words,
         L"/S /ORIGINS=https://bank.example \"/ORIGINSFILE=" + list + L"\"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD code = runSetup(c.by, c.arguments);
        const std::wstring plugin = installFolder() + L"\\" + kPluginFile;
        if (!c.stored) {
            EXPECT_EQ(code, 2u);
            EXPECT_FALSE(exists(plugin)) << "installed though refused";
            EXPECT_FALSE(query(kPluginKey).has_value());
            if (exists(plugin)) uninstall();
            continue;
        }
        EXPECT_EQ(code, 0u);
        EXPECT_TRUE(exists(plugin));
        EXPECT_EQ(storedText(L"AllowedOrigins"), c.stored);
        uninstall();
    }
}

TEST_F(InstallerTest, WhatItTakesForSilentInstallsSilently) {
    removeEarlierInstall();
    const Leftovers leftovers;
    struct Case {
        const char* name;
        StartedBy by;
        const wchar_t* arguments;
    };
    // The system's own check for silence knows only /S between blanks; these would open a
    // window that an unattended deployment waits on for ever (or, with no display, fail).
    const Case cases[] = {
        {"in quotes from a program", StartedBy::Words, L"\"/S\" /ORIGINS=https://bank.example"},
        {"in quotes at a cmd prompt", StartedBy::Cmd, L"\"/S\" /ORIGINS=https://bank.example"},
        {"before a tab", StartedBy::Words, L"/S\t/ORIGINS=https://bank.example"},
        {"after a tab, last", StartedBy::Words, L"/ORIGINS=https://bank.example\t/S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runSetup(c.by, c.arguments), 0u);
        EXPECT_TRUE(exists(installFolder() + L"\\" + kPluginFile));
        EXPECT_EQ(installedOrigins(), std::optional<std::string>("https://bank.example"));
        uninstall();
    }
}

TEST_F(InstallerTest, TheFolderComesLastOnceAndWhole) {
    removeEarlierInstall();
    const Leftovers leftovers;
    const ListFolder scratch;
    const std::wstring first = scratch.path() + L"\\first";
    const std::wstring second = scratch.path() + L"\\second";
    struct Case {
        const char* name;
        StartedBy by;
        std::wstring arguments;
        std::optional<std::wstring> folder;  // nullopt: refused with exit 2
    };
    const Case cases[] = {
        {"given twice, at a cmd prompt", StartedBy::Cmd, L"/S /D=" + first + L" /D=" + second,
         std::nullopt},
        {"given twice, from a program", StartedBy::Words, L"/S /D=" + first + L" /D=" + second,
         std::nullopt},
        {"another option after it", StartedBy::Words, L"/S /D=" + first + L" /ORIGINS=https://a.example",
         std::nullopt},
        {"in quotes", StartedBy::Cmd, L"/S /D=\"" + first + L"\"", std::nullopt},
        {"not absolute", StartedBy::Words, L"/S /D=Tolvex", std::nullopt},
        {"nothing", StartedBy::Words, L"/S /D=", std::nullopt},
        {"once, with blanks in it", StartedBy::Cmd, L"/S /D=" + first + L" plug-in",
         first + L" plug-in"},
        {"once, after a tab", StartedBy::Words, L"/S\t/D=" + second, second},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD code = runSetup(c.by, c.arguments);
        if (!c.folder) {
            EXPECT_EQ(code, 2u);
            EXPECT_FALSE(query(kPluginKey).has_value()) << "installed though refused";
            for (const std::wstring& folder : {installFolder(), first, second}) {
                EXPECT_FALSE(exists(folder + L"\\Uninstall.exe")) << narrow(folder);
                if (exists(folder + L"\\Uninstall.exe")) run(folder + L"\\Uninstall.exe", L"/S");
            }
            continue;
        }
        EXPECT_EQ(code, 0u);
        const auto values = query(kRegistrationKey);
        ASSERT_TRUE(values.has_value());
        EXPECT_EQ(values->at("Path"), narrow(*c.folder + L"\\" + kPluginFile));
        run(*c.folder + L"\\Uninstall.exe", L"/S");
        EXPECT_TRUE(eventually([&] { return !exists(*c.folder); })) << narrow(*c.folder);
        EXPECT_TRUE(eventually([] { return !query(kPluginKey).has_value(); }));
    }
}

TEST_F(InstallerTest, TakesTheIsolationWordsThePlugInKnowsAndRefusesTheRest) {
    removeEarlierInstall();
    const Leftovers leftovers;
    struct Case {
        const char* name;
        StartedBy by;
        const wchar_t* arguments;
        std::optional<std::wstring> stored;  // nullopt: refused with exit 2, nothing installed
    };
    const Case cases[] = {
        {"always", StartedBy::Cmd, L"/S /ISOLATION=always", L"always"},
        {"a time limit", StartedBy::Cmd, L"/S /ISOLATION=timeout=60", L"timeout=60"},
        {"both, quoted", StartedBy::Cmd, L"/S /ISOLATION=\"always timeout=3600\"",
         L"always timeout=3600"},
        {"both, the word quoted from a shell", StartedBy::Words, L"/S \"/ISOLATION=always,timeout=1\"",
         L"always,timeout=1"},
        {"a misspelling", StartedBy::Cmd, L"/S /ISOLATION=alway", std::nullopt},
        {"capitals", StartedBy::Words, L"/S /ISOLATION=ALWAYS", std::nullopt},
        {"no time", StartedBy::Cmd, L"/S /ISOLATION=timeout=0", std::nullopt},
        {"too long a time", StartedBy::Cmd, L"/S /ISOLATION=timeout=3601", std::nullopt},
        {"not a number", StartedBy::Cmd, L"/S /ISOLATION=timeout=12x", std::nullopt},
        {"no number", StartedBy::Cmd, L"/S /ISOLATION=timeout=", std::nullopt},
        {"one good word, one not", StartedBy::Words, L"/S \"/ISOLATION=always never\"", std::nullopt},
        {"given twice", StartedBy::Cmd, L"/S /ISOLATION=always /ISOLATION=always", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD code = runSetup(c.by, c.arguments);
        if (!c.stored) {
            EXPECT_EQ(code, 2u);
            EXPECT_FALSE(exists(installFolder() + L"\\" + kPluginFile)) << "installed though refused";
            EXPECT_FALSE(query(kPluginKey).has_value());
            if (exists(installFolder() + L"\\Uninstall.exe")) uninstall();
            continue;
        }
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(storedText(L"Isolation"), c.stored);
        uninstall();
    }

    // A reinstall keeps the setting; an empty one removes it.
    ASSERT_EQ(runSetup(StartedBy::Words, L"/S /ISOLATION=always"), 0u);
    ASSERT_EQ(runSetup(StartedBy::Words, L"/S"), 0u);
    EXPECT_EQ(storedText(L"Isolation"), std::optional<std::wstring>(L"always"));
    ASSERT_EQ(runSetup(StartedBy::Cmd, L"/S /ISOLATION="), 0u);
    EXPECT_EQ(storedText(L"Isolation"), std::nullopt);
    EXPECT_TRUE(exists(installFolder() + L"\\" + kPluginFile));
    uninstall();
}

TEST_F(InstallerTest, AReinstallKeepsTheListUnlessGivenANewOne) {
    removeEarlierInstall();
    const Leftovers leftovers;
    ASSERT_EQ(runSetup(StartedBy::Words, L"/S /ORIGINS=https://bank.example"), 0u);
    ASSERT_EQ(runSetup(StartedBy::Words, L"/S"), 0u);
    EXPECT_EQ(installedOrigins(), std::optional<std::string>("https://bank.example"));
    ASSERT_EQ(runSetup(StartedBy::Words, L"/S /ORIGINS=https://other.example"), 0u);
    EXPECT_EQ(installedOrigins(), std::optional<std::string>("https://other.example"));
    uninstall();
    EXPECT_FALSE(installedOrigins().has_value());
}

TEST_F(InstallerTest, TheUninstallerTakesAwayTheUninstallListItMade) {
    removeEarlierInstall();
    const Leftovers leftovers;
    const std::string uninstallList =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    const std::optional<KeyContents> before = query(uninstallList);
    const bool listedOthers = before && !before->empty();
    ASSERT_EQ(runSetup(StartedBy::Words, L"/S"), 0u);
    EXPECT_TRUE(query(uninstallList).has_value());
    uninstall();
    EXPECT_FALSE(query(kUninstallKey).has_value());
    EXPECT_EQ(query(uninstallList).has_value(), listedOthers);
}

// ---- The bridge for current browsers ----

// The bridge the setup program registers: the one of this build's width (the 64-bit setup
// program, on 64-bit Windows, registers its 64-bit bridge even when it carries both).
#ifdef _WIN64
constexpr wchar_t kBridgeFile[] = L"TolvexBridge64.exe";
#else
constexpr wchar_t kBridgeFile[] = L"TolvexBridge32.exe";
#endif

bool keyExists(const std::wstring& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(opened);
    return true;
}

// The default value of a key of the user's, as a browser reads it; nullopt when there is none.
std::optional<std::wstring> defaultValue(const std::wstring& key) {
    wchar_t value[2048];
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value,
                     &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

std::string fileBytes(const std::wstring& path) {
    std::string bytes;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(handle);
    return bytes;
}

// The program a manifest names, started as its browser starts it, serves a page of the
// installed list's origin with the sample component beside it, and refuses a page of another.
void expectServes(const std::string& program, const std::vector<std::string>& caller,
                  const std::wstring& errorLog) {
    using testing::BridgePage;
    using testing::BrowserPort;
    using testing::serviceCall;
    using JsonValue = json::Value;
    {
        BridgePage page(std::make_unique<BrowserPort>(program, caller, narrow(errorLog)),
                        std::string(kAllowedOrigin), errorLog);
        ASSERT_TRUE(page.port().started()) << program;
        EXPECT_EQ(BridgePage::errorOf(page.call(serviceCall("init", {{"callback", JsonValue(0)}}))),
                  "")
            << page.hostErrors();
        EXPECT_EQ(BridgePage::errorOf(page.call(serviceCall(
                      "loadAddIn", {{"name", JsonValue("sample")}, {"location", JsonValue("")}}))),
                  "")
            << page.hostErrors();
        EXPECT_FALSE(page.requests.empty()) << "no class announced";
        for (const std::string& request : page.requests) {
            EXPECT_EQ(request.rfind("registerClassName \"sample.", 0), 0u) << request;
        }
        const int calculator = testing::siteOf(
            page.call(serviceCall("createInstance", {{"name", JsonValue("sample.Calculator")}})));
        ASSERT_GT(calculator, 0) << page.hostErrors();
        EXPECT_EQ(testing::valueOf(
                      page.call(testing::callExt(calculator, "Add", {JsonValue(2), JsonValue(3)}))),
                  JsonValue(5));
        page.port().closeInput();
        const auto end = page.port().waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->code, 0);
    }
    BridgePage stranger(std::make_unique<BrowserPort>(program, caller, narrow(errorLog)),
                        std::string("https://elsewhere.example"), errorLog);
    EXPECT_EQ(BridgePage::errorOf(stranger.call(serviceCall("init", {{"callback", JsonValue(0)}}))),
              "Access denied");
}

TEST_F(InstallerTest, RegistersTheBridgeForEachBrowserAndTheUninstallerTakesItAway) {
    removeEarlierInstall();
    ListFolder scratch;
    const std::wstring errorLog = scratch.write(L"bridge-errors.log", "");
    // A folder whose name holds a blank and a character beyond ASCII: the manifests carry it
    // as JSON in UTF-8, its backslashes escaped.
    const std::wstring folder = scratch.path() + L"\\Tolvex Br\u00FCcke";
    struct Registration {
        const char* browser;
        std::vector<std::wstring> keysAbove;  // the browser's keys above the host's
        std::wstring key;
        const wchar_t* manifest;
        const char* allowedMember;
        std::string allowed;
        std::vector<std::string> caller;
    };
    const std::wstring firefoxManifest = folder + L"\\tolvex.bridge.firefox.json";
    const Registration registrations[] = {
        {"Chrome",
         {L"Software\\Google", L"Software\\Google\\Chrome",
          L"Software\\Google\\Chrome\\NativeMessagingHosts"},
         L"Software\\Google\\Chrome\\NativeMessagingHosts\\tolvex.bridge",
         L"tolvex.bridge.chromium.json",
         "allowed_origins",
         testing::kChromiumCaller[0],
         testing::kChromiumCaller},
        {"Edge",
         {L"Software\\Microsoft\\Edge", L"Software\\Microsoft\\Edge\\NativeMessagingHosts"},
         L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\tolvex.bridge",
         L"tolvex.bridge.chromium.json",
         "allowed_origins",
         testing::kChromiumCaller[0],
         testing::kChromiumCaller},
        {"Firefox",
         {L"Software\\Mozilla", L"Software\\Mozilla\\NativeMessagingHosts"},
         L"Software\\Mozilla\\NativeMessagingHosts\\tolvex.bridge",
         L"tolvex.bridge.firefox.json",
         "allowed_extensions",
         testing::kFirefoxCaller[1],
         {narrow(firefoxManifest), testing::kFirefoxCaller[1]}},
    };
    // What the browsers' keys held before: the uninstaller leaves those that were there and
    // takes away those the setup program made.
    std::vector<std::pair<std::wstring, bool>> keysBefore;
    for (const Registration& r : registrations) {
        for (const std::wstring& key : r.keysAbove) keysBefore.emplace_back(key, keyExists(key));
        ASSERT_FALSE(keyExists(r.key)) << r.browser << ": registered before the install";
    }

    ASSERT_EQ(
        run(paths::kSetupProgram, L"/S \"/ORIGINS=" + widened(kAllowedOrigin) + L"\" /D=" + folder),
        0u);
    const struct FolderLeftovers {
        std::wstring uninstaller;
        ~FolderLeftovers() {
            if (exists(uninstaller)) run(uninstaller, L"/S");
        }
    } leftovers{folder + L"\\Uninstall.exe"};
    // Each bridge the setup program carries: this build's, and the 32-bit one beside the
    // 64-bit one when it carries both.
#ifdef TOLVEX_SETUP_CARRIES_32BIT
    const std::vector<std::wstring> bridges{kBridgeFile, L"TolvexBridge32.exe"};
#else
    const std::vector<std::wstring> bridges{kBridgeFile};
#endif
    for (const std::wstring& file : bridges)
        EXPECT_TRUE(exists(folder + L"\\" + file)) << narrow(file);
    for (const wchar_t* package : {L"tolvex-extension.zip", L"tolvex-extension.xpi"}) {
        const std::string bytes = fileBytes(folder + L"\\extension\\" + package);
        // A zip archive, its first entry's header first.
        EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4)) << narrow(package);
        EXPECT_NE(bytes.find("manifest.json"), std::string::npos) << narrow(package);
    }

    const std::string bridge = narrow(folder + L"\\" + kBridgeFile);
    for (const Registration& r : registrations) {
        SCOPED_TRACE(r.browser);
        const std::wstring manifest = folder + L"\\" + r.manifest;
        EXPECT_EQ(defaultValue(r.key), std::optional<std::wstring>(manifest));
        const std::string text = fileBytes(manifest);
        ASSERT_FALSE(text.empty()) << narrow(manifest);
        json::Value read;
        try {
            read = json::parse(text);
        } catch (const json::json_error& failure) {
            FAIL() << "the manifest is no JSON (" << failure.what() << "):\n" << text;
        }
        ASSERT_TRUE(read.isObject()) << text;
        // Exactly the members a browser reads; the path absolute, as the folder's name.
        EXPECT_EQ(read.asObject().size(), 5u) << text;
        EXPECT_EQ(read.find("name") ? *read.find("name") : json::Value(),
                  json::Value("tolvex.bridge"));
        EXPECT_EQ(read.find("type") ? *read.find("type") : json::Value(), json::Value("stdio"));
        EXPECT_TRUE(read.find("description") && read.find("description")->isString());
        const json::Value* path = read.find("path");
        ASSERT_TRUE(path && path->isString()) << text;
        EXPECT_EQ(path->asString(), bridge);
        EXPECT_EQ(read.find(r.allowedMember) ? *read.find(r.allowedMember) : json::Value(),
                  json::Value(json::Array{json::Value(r.allowed)}));
        expectServes(path->asString(), r.caller, errorLog);
    }
#ifdef TOLVEX_SETUP_CARRIES_32BIT
    // The 32-bit bridge installed beside it runs the 32-bit library, for a manifest that names it.
    expectServes(narrow(folder + L"\\TolvexBridge32.exe"), testing::kChromiumCaller, errorLog);
#endif

    run(folder + L"\\Uninstall.exe", L"/S");
    EXPECT_TRUE(eventually([&] { return !exists(folder); })) << narrow(folder);
    for (const Registration& r : registrations) {
        EXPECT_FALSE(keyExists(r.key)) << r.browser << ": still registered";
    }
    for (const auto& [key, existed] : keysBefore) {
        EXPECT_EQ(keyExists(key), existed) << narrow(key);
    }
}

}  // namespace
}  // namespace tolvex::installer
