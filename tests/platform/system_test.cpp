// Modules, libraries, the environment and the locale, through the platform layer. The same
// cases run in both builds; the fixture library lies beside this executable, which finds it
// there from its own path the way the plug-in finds its sibling library.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace tolvex::platform {
namespace {

// Both names are macros given from outside the source, and each must carry its extension: the
// executable's is compared with file name plus extension, and the fixture's is joined to a folder
// as it stands.
constexpr const char* kFixtureFileName = TOLVEX_FIXTURE_FILE_NAME;
constexpr const char* kTestFileName = TOLVEX_TEST_FILE_NAME;
constexpr const char* kFixtureExport = "tolvex_fixture_twice";

// Widens each char by itself without decoding, so it holds for ASCII only; a UTF-8 name would come
// out as one wrong unit per byte. The text must not be null, since its length is measured first.
std::u16string fromAscii(const char* text) {
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

#ifdef _WIN32
// ---- Machine-wide settings ----

// A machine-wide setting lies where a 64-bit Windows keeps it for its own programs and where an
// administrator's tools write it: the 64-bit view of HKLM\Software. Both plug-ins read it there,
// so a 32-bit browser's plug-in, whose own view is redirected (WOW6432Node), follows the same
// machine policy as a 64-bit browser's.
TEST(MachineSetting, IsReadFromTheMachinesOwnViewByEitherArchitecture) {
    const wchar_t key[] = L"Software\\TolvexPlatformMachineSettingTest";
    HKEY handle = nullptr;
    // KEY_WOW64_64KEY picks the 64-bit view even when this test is a 32-bit program. Writing under
    // HKEY_LOCAL_MACHINE takes administrator rights; without them the test fails here, before
    // anything is left behind.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const wchar_t text[] = L"one policy";
    // sizeof counts bytes with the closing zero, as REG_SZ data should have it: 10 letters and the
    // zero are 11 units, 22 bytes. The result is only kept here and asserted after the key is
    // gone.
    const LSTATUS written = RegSetValueExW(handle, L"Value", 0, REG_SZ,
                                           reinterpret_cast<const BYTE*>(text), sizeof text);
    RegCloseKey(handle);
    const SettingRead<std::u16string> read = registryText(
        SettingStore::MachineRegistry, u"Software\\TolvexPlatformMachineSettingTest", u"Value");
    // The key goes before any assertion, because a failing ASSERT returns at once and would leave
    // it in the machine's registry. The same view flag is needed to reach the key that was created
    // above.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY, 0);
    ASSERT_EQ(written, ERROR_SUCCESS);
    EXPECT_EQ(read.found, SettingFound::Text) << read.problem;
    EXPECT_EQ(read.text, u"one policy");
}
#endif

// ---- Modules and libraries ----

TEST(ModuleFileName, OfNoModuleIsTheExecutablesPath) {
    const std::optional<std::u16string> path = moduleFileName(nullptr);
    ASSERT_TRUE(path);
    const std::optional<PathParts> parts = splitPath(*path);
    ASSERT_TRUE(parts);
    // The extension comes back with its dot, so the two parts put together are the whole file name
    // again.
    EXPECT_EQ(parts->fileName + parts->extension, fromAscii(kTestFileName));
#ifdef _WIN32
    // The drive is a letter and a colon. The leading backslash checked below matters too: without
    // it the path would be relative to that drive's current folder.
    EXPECT_EQ(parts->drive.size(), 2u) << "a full path";
    ASSERT_FALSE(parts->directory.empty());
    EXPECT_EQ(parts->directory.front(), u'\\');
#else
    EXPECT_EQ(path->front(), u'/') << "a full path";
#endif
}

TEST(ModuleHandle, FindsTheExecutableByItsFileName) {
    const ModuleHandle executable = moduleHandle(kTestFileName);
    ASSERT_NE(executable, nullptr);
    // A handle found by name and the null handle must lead to the same path, so the two ways of
    // naming the executable agree.
    EXPECT_EQ(moduleFileName(executable), moduleFileName(nullptr));
}

TEST(ModuleHandle, OfAnUnknownNameIsNull) {
    EXPECT_EQ(moduleHandle("tolvex_no_such_module.dll"), nullptr);
}

// Answers an empty path on failure, because a function that returns a value cannot use ASSERT;
// callers check for it or let the load fail. The name may include a subfolder, as the import tests
// below do.
std::u16string besideTheExecutable(const char* fileName) {
    const std::optional<std::u16string> executable = moduleFileName(nullptr);
    if (!executable) return {};
    const std::optional<PathParts> parts = splitPath(*executable);
    if (!parts) return {};
    return joinPath(parts->drive, parts->directory, fromAscii(fileName)).value_or(u"");
}

TEST(FixtureLibrary, LoadsFromItsFullPathAndOffersItsExport) {
    const std::u16string path = besideTheExecutable(kFixtureFileName);
    ASSERT_FALSE(path.empty());
    // Needs every earlier test to have freed the fixture: one reference left over makes this fail.
    EXPECT_EQ(moduleHandle(kFixtureFileName), nullptr) << "loaded before the test loads it";

    const LibraryHandle library = loadLibrary(path);
    ASSERT_NE(library, nullptr);

    void* twice = findExport(library, kFixtureExport);
    ASSERT_NE(twice, nullptr);
    // The export comes back as a bare address, so the cast must state the function's real
    // signature; 21 doubled is 42.
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(twice)(21), 42);

    EXPECT_EQ(findExport(library, "Tolvex_Fixture_Twice"), nullptr) << "names are exact";
    EXPECT_EQ(findExport(library, "TOLVEX_FIXTURE_TWICE"), nullptr) << "names are exact";
    EXPECT_EQ(findExport(library, "tolvex_fixture_twic"), nullptr) << "names are whole";
    // On POSIX a plain dlsym on a handle also searches the libraries it depends on, and would find
    // malloc in the C library. The lookup has to be narrower than that.
    EXPECT_EQ(findExport(library, "malloc"), nullptr) << "only the library's own exports";
    EXPECT_EQ(findExport(library, nullptr), nullptr);

    // Looking a module up must not hold it: the single freeLibrary below has to be enough to
    // unload it.
    const ModuleHandle module = moduleHandle(kFixtureFileName);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(moduleFileName(module), path);

    freeLibrary(library);
    EXPECT_EQ(moduleHandle(kFixtureFileName), nullptr) << "still loaded after it was freed";
}

// Loads are counted: two loads make two references, the first free leaves one and the exports
// still resolve, and the second unloads the file.
TEST(FixtureLibrary, LoadedTwiceStaysUntilFreedTwice) {
    const std::u16string path = besideTheExecutable(kFixtureFileName);
    const LibraryHandle first = loadLibrary(path);
    const LibraryHandle second = loadLibrary(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    freeLibrary(first);
    EXPECT_NE(moduleHandle(kFixtureFileName), nullptr);
    EXPECT_NE(findExport(second, kFixtureExport), nullptr);
    freeLibrary(second);
    EXPECT_EQ(moduleHandle(kFixtureFileName), nullptr);
}

TEST(LoadLibrary, FailsForAMissingFileAndForNoPath) {
    EXPECT_EQ(loadLibrary(besideTheExecutable("tolvex_no_such_library.dll")), nullptr);
    // An empty path is also what besideTheExecutable answers when it fails, so it has to be
    // refused and not taken for some module.
    EXPECT_EQ(loadLibrary(u""), nullptr);
}

TEST(ModuleContaining, AnAddressNamesTheModuleWhoseImageHoldsIt) {
    const std::u16string path = besideTheExecutable(kFixtureFileName);
    const LibraryHandle library = loadLibrary(path);
    ASSERT_NE(library, nullptr);
    void* twice = findExport(library, kFixtureExport);
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(moduleContaining(twice), moduleHandle(kFixtureFileName));
    EXPECT_EQ(moduleFileName(moduleContaining(twice)), path);

    // This program's own code and data, whatever its file is called.
    static const int kData = 1;
    const void* code = reinterpret_cast<const void*>(&besideTheExecutable);
    EXPECT_EQ(moduleContaining(code), moduleHandle(kTestFileName));
    // kData is static so that it lies in the program's image; an ordinary local would be on the
    // stack, which is part of no module.
    EXPECT_EQ(moduleContaining(&kData), moduleHandle(kTestFileName));

    // Memory of no module at all.
    const auto heap = std::make_unique<int>(0);
    EXPECT_EQ(moduleContaining(heap.get()), nullptr);
    freeLibrary(library);
    // The address is only looked up here, not called: its code is unmapped once the library is
    // freed.
    EXPECT_EQ(moduleContaining(twice), nullptr) << "found in a library that is gone";
}

#ifdef _WIN32
// The system loader as a test sees it: the calls made, and the answers it was told to give.
struct LoaderScript {
    // One entry per call in both lists, so their length is the number of calls made.
    std::vector<std::uint32_t> flags;
    std::vector<std::wstring> paths;
    std::vector<LoaderAnswer> answers;
};
// Global because the loader is passed as a plain function, which has nowhere to carry state. Each
// case must reset it first.
LoaderScript loaderScript;

// Records the call before answering, so the current call's index is the size less one: the first
// call takes answers[0]. A call beyond the script gets an empty answer and shows up as an extra
// entry in the flags.
LoaderAnswer scriptedLoader(const wchar_t* path, std::uint32_t flags) {
    loaderScript.flags.push_back(flags);
    loaderScript.paths.emplace_back(path);
    const std::size_t call = loaderScript.flags.size() - 1;
    return call < loaderScript.answers.size() ? loaderScript.answers[call] : LoaderAnswer{};
}

TEST(LoadLibrary, SearchesTheLibrarysOwnFolderAndTheSystemsOnly) {
    // Any distinct non-null address serves as a handle, since the test only compares it.
    int library = 0;
    void* const handle = &library;
    struct Case {
        const char* name;
        std::vector<LoaderAnswer> answers;
        std::vector<std::uint32_t> flags;  // of the calls the loader should see
        bool loaded;
    };
    // The error code decides whether there is a second try. ERROR_INVALID_PARAMETER means the
    // system does not know the search flags, so the fallback flags follow; a missing module or
    // file ends after one call, as another search order could pick up a library from elsewhere.
    const Case cases[] = {
        {"loaded", {{handle, 0}}, {kLibrarySearchFlags}, true},
        {"flags refused, older form",
         {{nullptr, ERROR_INVALID_PARAMETER}, {handle, 0}},
         {kLibrarySearchFlags, kLibrarySearchFallbackFlags},
         true},
        {"flags refused, older form fails too",
         {{nullptr, ERROR_INVALID_PARAMETER}, {nullptr, ERROR_MOD_NOT_FOUND}},
         {kLibrarySearchFlags, kLibrarySearchFallbackFlags},
         false},
        {"a helper missing is no reason to search elsewhere",
         {{nullptr, ERROR_MOD_NOT_FOUND}},
         {kLibrarySearchFlags},
         false},
        {"no file", {{nullptr, ERROR_FILE_NOT_FOUND}}, {kLibrarySearchFlags}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh empty lists put the call index back to 0, so each case reads its own answers from
        // the start.
        loaderScript = LoaderScript{{}, {}, c.answers};
        const LibraryHandle loaded =
            loadLibraryThrough(u"C:\\Vendor\\component.dll", scriptedLoader);
        EXPECT_EQ(loaded, c.loaded ? handle : nullptr);
        EXPECT_EQ(loaderScript.flags, c.flags);
        for (const std::wstring& path : loaderScript.paths) {
            EXPECT_EQ(path, L"C:\\Vendor\\component.dll");
        }
    }
    // Ties the platform layer's own constants to the Windows SDK's values, since the cases above
    // only compare those constants with themselves.
    EXPECT_EQ(kLibrarySearchFlags, static_cast<std::uint32_t>(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                              LOAD_LIBRARY_SEARCH_SYSTEM32));
    EXPECT_EQ(kLibrarySearchFallbackFlags,
              static_cast<std::uint32_t>(LOAD_WITH_ALTERED_SEARCH_PATH));
}

TEST(LoadLibrary, FindsAHelperLibraryBesideTheLibraryThatImportsIt) {
    // The two lie in a folder of their own: neither the executable's folder, nor the current
    // folder, nor PATH holds the helper.
    const std::u16string importer =
        besideTheExecutable("import-fixture\\tolvex_platform_importer.dll");
    ASSERT_FALSE(importer.empty());
    // If the helper were already loaded, Windows would satisfy the import from the loaded module
    // by its name, and the folder search would go untested.
    EXPECT_EQ(moduleHandle("tolvex_platform_helper.dll"), nullptr);
    const LibraryHandle library = loadLibrary(importer);
    ASSERT_NE(library, nullptr) << "error " << GetLastError();
    void* value = findExport(library, "tolvex_importer_value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(value)(7), 1007);
    EXPECT_NE(moduleHandle("tolvex_platform_helper.dll"), nullptr);
    freeLibrary(library);
}

TEST(LoadLibrary, NeverTakesAHelperLibraryFromTheExecutablesFolder) {
    // The importer lies in a folder of its own; the one library of its helper's name lies
    // beside this executable, where anyone who may write the browser's folder can leave one.
    const std::u16string importer =
        besideTheExecutable("stranded-fixture\\tolvex_platform_stranded_importer.dll");
    ASSERT_FALSE(importer.empty());
    const std::u16string planted = besideTheExecutable("tolvex_platform_planted_helper.dll");
    // Without the planted file the load would fail for the wrong reason and the test would pass
    // while proving nothing. The cast works because wchar_t is 16 bits on Windows.
    ASSERT_NE(GetFileAttributesW(reinterpret_cast<const wchar_t*>(planted.c_str())),
              INVALID_FILE_ATTRIBUTES)
        << "the helper beside the executable is missing: the case shows nothing";
    const LibraryHandle library = loadLibrary(importer);
    EXPECT_EQ(library, nullptr) << "its helper was taken from the executable's folder";
    EXPECT_EQ(moduleHandle("tolvex_platform_planted_helper.dll"), nullptr);
    // Null when the test passes, which freeLibrary accepts. If the load did succeed, the EXPECTs
    // above let control get here, so the module does not stay for later tests.
    freeLibrary(library);
}

// ---- Settings in the registry ----

// A value of the user's registry written as raw units, so that zero units lie where a test
// wants them.
class RegistryValue {
  public:
    // Writes exactly the units given, adding no closing zero, with the size in bytes: two zero
    // units are 4 bytes. The call creates the key if it is not there.
    RegistryValue(DWORD type, const std::u16string& units) {
        written_ = RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Value", type, units.data(),
                                   static_cast<DWORD>(units.size() * sizeof(char16_t)));
    }
    // Removes the key with its value, so the setting lives as long as the object. All objects
    // share one key, so only one may exist at a time.
    ~RegistryValue() { RegDeleteKeyW(HKEY_CURRENT_USER, kKey); }
    RegistryValue(const RegistryValue&) = delete;
    RegistryValue& operator=(const RegistryValue&) = delete;
    bool written() const { return written_ == ERROR_SUCCESS; }
    // Static, so the setting can also be read when no object is alive. The key is spelled out
    // again here as UTF-16 and must stay equal to kKey.
    static SettingRead<std::u16string> read() {
        return registryText(SettingStore::UserRegistry, u"Software\\TolvexPlatformSettingTest",
                            u"Value");
    }

  private:
    static constexpr const wchar_t* kKey = L"Software\\TolvexPlatformSettingTest";
    LSTATUS written_ = ERROR_SUCCESS;
};

TEST(RegistryText, ReadsEveryStringOfAListAndRefusesATextCutByAZero) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        DWORD type;
        // The literals need the s suffix: it keeps the zeros inside, where a string built from a
        // plain pointer would end at the first one.
        std::u16string units;
        std::optional<std::u16string> text;  // nullopt: unreadable
    };
    // In a list, each non-empty string is followed by a newline and empty ones are dropped, so a
    // list of no strings is an empty text and still counts as found. In a single text, zeros at
    // the end are trimmed, but a zero with more text after it makes the value unreadable.
    const Case cases[] = {
        {"a list", REG_MULTI_SZ, u"https://a.example\0https://b.example\0\0"s,
         u"https://a.example\nhttps://b.example\n"},
        {"a list whose first string is empty", REG_MULTI_SZ, u"\0https://a.example\0\0"s,
         u"https://a.example\n"},
        {"an empty string amid a list", REG_MULTI_SZ, u"https://a.example\0\0https://b.example\0\0"s,
         u"https://a.example\nhttps://b.example\n"},
        {"a list without its last zero", REG_MULTI_SZ, u"https://a.example\0https://b.example"s,
         u"https://a.example\nhttps://b.example\n"},
        {"a list of no strings", REG_MULTI_SZ, u"\0\0"s, u""},
        {"a text", REG_SZ, u"https://a.example\0"s, u"https://a.example"},
        {"a text without its zero", REG_SZ, u"https://a.example"s, u"https://a.example"},
        {"a text with zeros after it", REG_SZ, u"https://a.example\0\0\0"s, u"https://a.example"},
        {"a text that begins with a zero", REG_SZ, u"\0https://a.example\0"s, std::nullopt},
        {"a text with a zero inside", REG_SZ, u"https://a.example\0https://b.example\0"s,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so each round's value is removed before the next is written.
        const RegistryValue value(c.type, c.units);
        ASSERT_TRUE(value.written());
        const SettingRead<std::u16string> read = RegistryValue::read();
        if (c.text) {
            EXPECT_EQ(read.found, SettingFound::Text) << read.problem;
            EXPECT_EQ(read.text, *c.text);
        } else {
            EXPECT_EQ(read.found, SettingFound::Unreadable);
            EXPECT_NE(read.problem.find("zero"), std::string::npos) << read.problem;
        }
    }
    // The last round's object is gone by now, and an absent value must be told apart from an
    // unreadable one.
    EXPECT_EQ(RegistryValue::read().found, SettingFound::Nothing) << "after the value went";
}
#endif

TEST(FindExport, OfNoLibraryIsNull) {
    EXPECT_EQ(findExport(nullptr, kFixtureExport), nullptr);
    // There is no result to check; the test shows that freeing null returns.
    freeLibrary(nullptr);
}

// ---- Environment ----

// Sets (or with no value removes) a variable of the process's environment, with the system's
// own call: SetEnvironmentVariableW on Windows, setenv on POSIX. Texts are UTF-8.
void putVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    auto wide = [](const std::string& text) {
        // One unit per UTF-8 byte is always room enough, as no character takes more UTF-16 units
        // than UTF-8 bytes; the extra unit is for the closing zero.
        std::wstring out(text.size() + 1, L'\0');
        const int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(),
                                              static_cast<int>(out.size()));
        // Given the length -1, the call counts the closing zero too, so the text is one unit
        // shorter. Zero units means the conversion failed and gives an empty text.
        out.resize(units > 0 ? static_cast<std::size_t>(units) - 1 : 0);
        return out;
    };
    const std::wstring wideName = wide(name);
    if (value) {
        // ASSERT needs a void function and returns from this one only: the calling test goes on
        // and fails as well at its comparison.
        ASSERT_TRUE(SetEnvironmentVariableW(wideName.c_str(), wide(*value).c_str()));
    } else {
        // A null value removes the variable. The result is not checked because there may be
        // nothing to remove, as in the NotSet row.
        SetEnvironmentVariableW(wideName.c_str(), nullptr);
    }
#else
    if (value) {
        // The 1 lets setenv replace a value that is already there.
        ASSERT_EQ(setenv(name.c_str(), value->c_str(), 1), 0);
    } else {
        unsetenv(name.c_str());
    }
#endif
}

struct VariableCase {
    const char* name;
    std::string variable;
    std::optional<std::string> value;  // nullopt: not set
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const VariableCase& c, std::ostream* out) {
    *out << c.name;
}

// An empty value and no value are separate rows because the answers differ: an optional holding an
// empty string against nullopt. The long value catches a fixed buffer that cuts it short.
const VariableCase kVariableCases[] = {
    {"NotSet", "TOLVEX_TEST_NOT_SET", std::nullopt},
    {"SetToNothing", "TOLVEX_TEST_EMPTY", ""},
    {"Set", "TOLVEX_TEST_SET", "en_US"},
    {"ValueWithEqualsSign", "TOLVEX_TEST_EQUALS", "a=b"},
    {"NonAsciiValue", "TOLVEX_TEST_UTF8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"NonAsciiName", "TOLVEX_TEST_\xC3\x89", "name"},
    {"LongValue", "TOLVEX_TEST_LONG", std::string(5000, 'v')},
};

// The name becomes part of the test's name, so rows need unique names of letters and digits,
// without spaces.
std::string variableCaseName(const ::testing::TestParamInfo<VariableCase>& info) {
    return info.param.name;
}

class EnvironmentVariable : public ::testing::TestWithParam<VariableCase> {};

TEST_P(EnvironmentVariable, AnswersTheProcessEnvironment) {
    const VariableCase& c = GetParam();
    putVariable(c.variable, c.value);
    EXPECT_EQ(environmentVariable(c.variable.c_str()), c.value);
    // Removing it leaves nothing for later tests, and reading again shows that the answer follows
    // the live environment and not a stored copy.
    putVariable(c.variable, std::nullopt);
    EXPECT_EQ(environmentVariable(c.variable.c_str()), std::nullopt) << "after removing it";
}

INSTANTIATE_TEST_SUITE_P(Shared, EnvironmentVariable, ::testing::ValuesIn(kVariableCases),
                         variableCaseName);

// ---- Locale ----

TEST(CurrentLocaleName, IsTheRuntimesDefault) {
    // A C program starts in the "C" locale until something calls setlocale, so this holds only
    // while nothing in the test process has done so.
    EXPECT_EQ(currentLocaleName(), "C");
}

}  // namespace
}  // namespace tolvex::platform
