// What a browser reads from the plug-in's file before it loads it: the version strings (the
// "MIMEType" above all, which registers the plug-in), the fixed version block, the manifest,
// and exactly three undecorated exports.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Each Windows architecture's product has file names of its own, so that a plug-in never finds
// the companion library of the other architecture beside it.
#ifdef _WIN64
constexpr wchar_t kPluginStem[] = L"TolvexNPAPIWin64";
// Checked against both the OriginalFilename entry and the last part of the built path, so a new
// file name has to change in the resource and in the build together.
constexpr wchar_t kPluginFile[] = L"TolvexNPAPIWin64.dll";
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
// GetModuleHandleA gives null for a misspelt name too, so a wrong entry here would pass without
// testing anything.
constexpr const char* kMingwRuntimes[] = {"libstdc++-6.dll", "libgcc_s_seh-1.dll",
                                          "libwinpthread-1.dll"};
#else
constexpr wchar_t kPluginStem[] = L"TolvexNPAPIWin32";
constexpr wchar_t kPluginFile[] = L"TolvexNPAPIWin32.dll";
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
// Differs from the 64-bit list only in libgcc, whose name carries the exception model: dw2 here,
// seh there.
constexpr const char* kMingwRuntimes[] = {"libstdc++-6.dll", "libgcc_s_dw2-1.dll",
                                          "libwinpthread-1.dll"};
#endif

const std::wstring pluginPath() {
    const std::string narrow = TOLVEX_PLUGIN_PATH;
    return std::wstring(narrow.begin(), narrow.end());
}

class VersionResource : public ::testing::Test {
  protected:
    void SetUp() override {
        // The API requires this output but only sets it to zero.
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(pluginPath().c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource";
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(pluginPath().c_str(), 0, size, data_.data()));
    }

    std::wstring stringValue(const wchar_t* name) {
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data_.data(), path.c_str(), &value, &length) || !value)
            return L"<none>";
        // Copies up to the first zero unit and does not use length, so text after an embedded zero
        // would go unnoticed.
        std::wstring text(static_cast<const wchar_t*>(value));
        return text;
    }

    // Owns the version block. VerQueryValueW returns pointers into it, so they last only as long
    // as this buffer is left alone.
    std::vector<char> data_;
};

TEST_F(VersionResource, StringTableHasEveryEntryByteForByte) {
    const struct {
        const wchar_t* name;
        const wchar_t* value;
    } expected[] = {
        {L"CompanyName", L"Zembra"},
        {L"FileDescription", kPluginStem},
        {L"FileVersion", L"1, 0, 0, 39"},
        {L"InternalName", L"TolvexNPAPI"},
        {L"MIMEType", L"application/npapi-Tolvex-39"},
        {L"OriginalFilename", kPluginFile},
        {L"ProductName", L"Tolvex external component for Google Chrome"},
        {L"ProductVersion", L"1, 0, 0, 39"},
    };
    for (const auto& entry : expected) {
        EXPECT_EQ(stringValue(entry.name), entry.value)
            << "entry " << std::string(entry.name, entry.name + wcslen(entry.name));
    }
}

TEST_F(VersionResource, TranslationIsUsEnglishWindowsLatin1) {
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // One language and code page pair takes two WORDs; a second translation would make this 8.
    ASSERT_EQ(length, 4u);
    const auto* pair = static_cast<const WORD*>(value);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 1252);
}

TEST_F(VersionResource, FixedBlockNamesVersionOsAndType) {
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00000027u);
    EXPECT_EQ(info->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(info->dwProductVersionLS, 0x00000027u);
    EXPECT_EQ(info->dwFileOS, 0x40004u);
    EXPECT_EQ(info->dwFileType, 2u);
}

// The library's own image, for reading its headers and resources without running it.
class LoadedImage : public ::testing::Test {
  protected:
    void SetUp() override {
        // These flags map the file for its resources only, without running its code or loading its
        // imports. The handle they give is not a plain base address, so it must not go to
        // imageHeaders.
        module_ = LoadLibraryExW(pluginPath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when SetUp's ASSERT failed, and then there is no module to free.
        if (module_) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

TEST_F(LoadedImage, ManifestAsksForInvokerLevelWithoutUiAccess) {
    // Type 24 is RT_MANIFEST, and a library's manifest has ID 2. One stored under ID 1, the place
    // for a program's manifest, would not be found.
    HRSRC resource = FindResourceW(module_, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr) << "no library manifest (resource 2 of type 24)";
    HGLOBAL loaded = LoadResource(module_, resource);
    ASSERT_NE(loaded, nullptr);
    // Resource data has no terminating zero, so the length has to come from SizeofResource.
    const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                               SizeofResource(module_, resource));
    // A plain text search, so single quotes or spaces around the equals sign would fail it
    // although the XML means the same.
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos) << manifest;
}

// The file's headers as this process reads them: a process loads only libraries of its own
// architecture, whose headers have its own width.
const IMAGE_NT_HEADERS* imageHeaders(HMODULE image) {
    // For a library mapped as an image the handle is the address of its first byte, where the DOS
    // header lies; e_lfanew is the offset from there to the NT headers.
    const auto* base = reinterpret_cast<const BYTE*>(image);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

TEST(PluginImage, IsBuiltForThisProcesssArchitecture) {
    // Maps the library as an image, with addresses laid out as for running, but does not call
    // DllMain or load its imports.
    HMODULE image = LoadLibraryExW(pluginPath().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(image, nullptr);
    const IMAGE_NT_HEADERS* nt = imageHeaders(image);
    EXPECT_EQ(nt->FileHeader.Machine, kMachine);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
    FreeLibrary(image);
}

// The export names, read from the file's export directory.
std::set<std::string> exportNames(const std::wstring& path) {
    std::set<std::string> names;
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    // A failed load gives an empty set, which the caller's comparison reports as a mismatch.
    if (!image) return names;
    const auto* base = reinterpret_cast<const BYTE*>(image);
    const IMAGE_NT_HEADERS* nt = imageHeaders(image);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (entry.VirtualAddress != 0) {
        const auto* exports =
            reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
        // The table holds 32-bit offsets from the image base, not pointers, also in a 64-bit
        // library, so each one has base added.
        const auto* nameTable = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
        for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
            names.insert(reinterpret_cast<const char*>(base + nameTable[i]));
        }
    }
    // The set has its own copies of the names by now; pointers into the image would be invalid
    // after this.
    FreeLibrary(image);
    return names;
}

// The whole set is compared, so an extra export fails as well as a missing one. A decorated name
// such as _NP_Shutdown@0 would be a different string.
TEST(PluginExports, ExactlyTheThreeEntryPointsUndecorated) {
    EXPECT_EQ(exportNames(pluginPath()),
              (std::set<std::string>{"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"}));
}

TEST(PluginFile, IsNamedForTheBrowserAndNeedsNoMingwRuntime) {
    const std::wstring path = pluginPath();
    // Both separators are accepted because a build may write the path with either. With no
    // separator at all, npos + 1 wraps to 0 and the whole path is compared.
    EXPECT_EQ(path.substr(path.find_last_of(L"/\\") + 1), kPluginFile);
    for (const char* runtime : kMingwRuntimes) {
        // Has to come before the load: a runtime the test program had already brought in would
        // make the second check blame the plug-in.
        EXPECT_EQ(GetModuleHandleA(runtime), nullptr) << runtime << " loaded before the test";
    }
    // A full load, unlike the ones above, so that Windows resolves the imports and a runtime the
    // plug-in depends on would really appear in the process.
    HMODULE plugin = LoadLibraryW(path.c_str());
    ASSERT_NE(plugin, nullptr);
    for (const char* runtime : kMingwRuntimes) {
        EXPECT_EQ(GetModuleHandleA(runtime), nullptr) << runtime << " came with the plug-in";
    }
    FreeLibrary(plugin);
}

}  // namespace
