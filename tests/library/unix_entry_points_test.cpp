// The plug-in's face towards Unix browsers, driven as QtWebKit and Firefox drive it on Linux:
// the MIME description and the plug-in's texts before anything else, then NP_Initialize with
// the browser's table and a plug-in table that may be shorter than the plug-in's own idea of
// it. Also the fixed Windows module name, which on Linux names the ".so" file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "npapi/npapi.h"
#include "platform/platform.h"

namespace {

using tolvex::testbrowser::Browser;

std::u16string pluginPath() {
    const std::string path = TOLVEX_PLUGIN_PATH;
    return std::u16string(path.begin(), path.end());
}

class UnixEntryPointsTest : public tolvex::testbrowser::BrowserTest {
  protected:
    UnixEntryPointsTest() : library_(tolvex::platform::loadLibrary(pluginPath())) {}
    ~UnixEntryPointsTest() override { tolvex::platform::freeLibrary(library_); }

    void SetUp() override { ASSERT_NE(library_, nullptr); }

    template <class F>
    F entry(const char* name) const {
        return reinterpret_cast<F>(tolvex::platform::findExport(library_, name));
    }

    tolvex::platform::LibraryHandle library_;
};

TEST_F(UnixEntryPointsTest, TheFileIsASharedObjectFoundUnderItsWindowsName) {
    const std::u16string path = pluginPath();
    EXPECT_EQ(path.substr(path.find_last_of(u'/') + 1), u"TolvexNPAPIWin32.so");
    tolvex::platform::ModuleHandle module = tolvex::platform::moduleHandle("TolvexNPAPIWin32.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(tolvex::platform::moduleFileName(module), path);
    // Only the ".dll" ending stands for ".so"; other names keep their meaning.
    for (const char* other : {"TolvexNPAPIWin32", "TolvexNPAPIWin32.s", "TolvexNPAPIWin32.dl",
                              "TolvexNPAPIWin32.DLL", "olvexNPAPIWin32.dll"}) {
        EXPECT_EQ(tolvex::platform::moduleHandle(other), nullptr) << other;
    }
}

TEST_F(UnixEntryPointsTest, TellsItsMimeTypeNameAndDescriptionBeforeInitialize) {
    auto mime = entry<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription");
    auto getValue = entry<NP_GetValueFunc>("NP_GetValue");
    ASSERT_NE(mime, nullptr);
    ASSERT_NE(getValue, nullptr);
    EXPECT_STREQ(mime(), "application/npapi-Tolvex-39::Zembra NPAPI Velmora");

    struct Case {
        NPPVariable variable;
        NPError answer;
        const char* text;
    };
    for (const Case& c : {Case{NPPVpluginNameString, NPERR_NO_ERROR, "NPAPIVelmora"},
                          Case{NPPVpluginDescriptionString, NPERR_NO_ERROR, "Zembra NPAPI Velmora"},
                          Case{NPPVpluginNeedsXEmbed, NPERR_GENERIC_ERROR, nullptr},
                          Case{NPPVpluginScriptableNPObject, NPERR_GENERIC_ERROR, nullptr}}) {
        const char* text = nullptr;
        EXPECT_EQ(getValue(nullptr, c.variable, &text), c.answer) << c.variable;
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
    EXPECT_EQ(getValue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_PARAM);
}

TEST_F(UnixEntryPointsTest, InitializeFillsThePluginTableWithinItsSize) {
    auto initialize = entry<NP_InitializeFunc>("NP_Initialize");
    ASSERT_NE(initialize, nullptr);
    // Table sizes as browsers give them: QtWebKit's 160 bytes, one that ends inside the
    // getvalue slot, and the full table.
    const std::size_t getvalueEnd = offsetof(NPPluginFuncs, getvalue) + sizeof(void*);
    for (const std::size_t size : {std::size_t{160}, getvalueEnd - 1, sizeof(NPPluginFuncs)}) {
        constexpr unsigned char kUntouched = 0xA5;
        std::vector<unsigned char> memory(sizeof(NPPluginFuncs) + 64, kUntouched);
        NPPluginFuncs* table = reinterpret_cast<NPPluginFuncs*>(memory.data());
        table->size = static_cast<uint16_t>(size);
        ASSERT_EQ(initialize(Browser::functionTable(), table), NPERR_NO_ERROR) << size;

        EXPECT_EQ(table->size, size);
        EXPECT_EQ(table->version, 22);
        if (size >= offsetof(NPPluginFuncs, setvalue) + sizeof(void*)) {
            EXPECT_NE(table->newp, nullptr);
            EXPECT_NE(table->getvalue, nullptr);
            EXPECT_NE(table->setvalue, nullptr);
        }
        for (std::size_t i = size; i < memory.size(); ++i) {
            ASSERT_EQ(memory[i], kUntouched) << "byte " << i << " of a table of " << size;
        }
        // A slot the plug-in does not fill stays as the browser gave it.
        void* javaClass = nullptr;
        std::memcpy(&javaClass, memory.data() + offsetof(NPPluginFuncs, javaClass), sizeof(void*));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(javaClass), ~uintptr_t{0} / 0xFF * kUntouched);
    }
}

TEST_F(UnixEntryPointsTest, ARefusedBrowserTableLeavesThePluginTableAlone) {
    auto initialize = entry<NP_InitializeFunc>("NP_Initialize");
    ASSERT_NE(initialize, nullptr);
    NPNetscapeFuncs refused = *Browser::functionTable();
    refused.version = 0x0100;
    NPPluginFuncs table{};
    table.size = sizeof(table);
    EXPECT_EQ(initialize(&refused, &table), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ(initialize(nullptr, &table), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(table.newp, nullptr);
    EXPECT_EQ(table.version, 0);
    // Without a plug-in table only the browser's is taken.
    EXPECT_EQ(initialize(Browser::functionTable(), nullptr), NPERR_NO_ERROR);
}

TEST_F(UnixEntryPointsTest, TheTestBrowserLoadsItTheUnixWayAndItAsksForNoWindow) {
    tolvex::testbrowser::Plugin plugin(browser, pluginPath());
    ASSERT_TRUE(plugin.started()) << plugin.failure();
    EXPECT_EQ(plugin.mimeDescription(), "application/npapi-Tolvex-39::Zembra NPAPI Velmora");
    EXPECT_EQ(plugin.pluginName(), "NPAPIVelmora");
    EXPECT_EQ(plugin.pluginDescription(), "Zembra NPAPI Velmora");
    tolvex::testbrowser::Instance& instance = plugin.newInstance();
    ASSERT_TRUE(instance.alive());
    EXPECT_TRUE(instance.windowless());
    EXPECT_TRUE(instance.scriptableObject());
}

}  // namespace
