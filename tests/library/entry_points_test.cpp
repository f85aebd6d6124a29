// The plug-in library driven as a browser drives it: loaded from its file, its three exports
// called, instances made and destroyed through the table it fills, the scriptable object
// asked for and counted.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "npapi/npapi.h"
#include "platform/platform.h"

namespace {

using tolvex::testbrowser::Browser;
using tolvex::testbrowser::Instance;
using tolvex::testbrowser::ObjectRef;
using tolvex::testbrowser::Plugin;

// Loads the plug-in library from the path built in as TOLVEX_PLUGIN_PATH and checks what its
// exports, its function table and its scriptable object do. Tests that need no instance open the
// library through PluginLibrary and call the exports directly. The others use the fixture, where
// the test browser starts the plug-in and makes one instance before the test body runs. Both ways
// reach the same loaded module, so state left by one NP_Initialize call can show up through the
// other. The path is widened one char at a time, which is right only for ASCII.
std::u16string pluginPath() {
    const std::string path = TOLVEX_PLUGIN_PATH;
    return std::u16string(path.begin(), path.end());
}

// The library with its exports, loaded for one test.
class PluginLibrary {
  public:
    // A failed load is kept as a null handle, because gtest's ASSERT macros cannot be used in a
    // constructor. A test checks loaded() to stop before it calls an export.
    PluginLibrary() : handle_(tolvex::platform::loadLibrary(pluginPath())) {}
    ~PluginLibrary() { tolvex::platform::freeLibrary(handle_); }
    // A copy would be a second owner of the handle and free the library twice.
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    template <class F>
    F entry(const char* name) const {
        // The cast checks nothing, so F has to be the export's exact function type, calling
        // convention included.
        return reinterpret_cast<F>(tolvex::platform::findExport(handle_, name));
    }
    NP_GetEntryPointsFunc getEntryPoints() const {
        return entry<NP_GetEntryPointsFunc>("NP_GetEntryPoints");
    }
    // NP_Initialize with the browser's table; a Unix browser passes a plug-in table too, which
    // these tests leave out.
    NPError initialize(NPNetscapeFuncs* table) const {
#if defined(_WIN32)
        return entry<NP_InitializeFunc>("NP_Initialize")(table);
#else
        return entry<NP_InitializeFunc>("NP_Initialize")(table, nullptr);
#endif
    }
    NP_ShutdownFunc shutdown() const {
        return entry<NP_ShutdownFunc>("NP_Shutdown");
    }

  private:
    tolvex::platform::LibraryHandle handle_;
};

// The plug-in started by the test browser from its file, with one instance.
class EntryPointsTest : public tolvex::testbrowser::BrowserTest {
  protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests use the instance without
    // checking it again.
    void SetUp() override {
        plugin.emplace(browser, pluginPath());
        ASSERT_TRUE(plugin->started()) << plugin->failure();
        instance = &plugin->newInstance();
        ASSERT_TRUE(instance->alive());
    }
    // Ends the plug-in while the fixture and the browser it was started with still exist. The
    // instance pointer must not be used after this.
    void TearDown() override { plugin.reset(); }

    const NPPluginFuncs& funcs() const { return plugin->functions(); }

    // Empty until SetUp, where a failed start can be reported by an ASSERT with its reason.
    std::optional<Plugin> plugin;
    Instance* instance = nullptr;
};

// The major version is the high byte. 0x00FF has major 0 and passes whatever its minor part, while
// 0x0100 has major 1 and is refused.
TEST(EntryPoints, InitializeLooksOnlyAtTheMajorVersion) {
    PluginLibrary library;
    ASSERT_TRUE(library.loaded());
    EXPECT_EQ(library.initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    const struct {
        uint16_t version;
        NPError answer;
    } cases[] = {
        {0x001B, NPERR_NO_ERROR},
        {0x0000, NPERR_NO_ERROR},
        {0x00FF, NPERR_NO_ERROR},
        {0x0100, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {0x1B00, NPERR_INCOMPATIBLE_VERSION_ERROR},
    };
    for (const auto& c : cases) {
        // All function slots are null, so the accepted cases also show that NP_Initialize does not
        // need any of them yet.
        NPNetscapeFuncs table{};
        table.version = c.version;
        table.size = 0;  // never examined
        EXPECT_EQ(library.initialize(&table), c.answer) << std::hex << c.version;
    }
}

// The instance was started with a good table, and its object is not created until it is asked for.
// Had the refused table replaced the good one, that first request would go through the lambda, set
// the flag and give null.
TEST_F(EntryPointsTest, ARefusedTableIsNotKept) {
    // Static, so that the lambda can set it without a capture; a lambda with a capture does not
    // convert to the C function pointer in the table.
    static bool refusedTableUsed = false;
    NPNetscapeFuncs refused = *Browser::functionTable();
    refused.version = 0x0100;
    refused.createobject = [](NPP, NPClass*) -> NPObject* {
        refusedTableUsed = true;
        return nullptr;
    };
    PluginLibrary library;  // the same loaded module as the browser's
    ASSERT_EQ(library.initialize(&refused), NPERR_INCOMPATIBLE_VERSION_ERROR);
    ObjectRef service = instance->scriptableObject();
    EXPECT_TRUE(service);
    EXPECT_FALSE(refusedTableUsed);
}

TEST(EntryPoints, GetEntryPointsWritesTheVersionAndItsSlotsOnly) {
    PluginLibrary library;
    ASSERT_TRUE(library.loaded());
    NPPluginFuncs table;
    // The pattern makes each write visible, and the second table keeps an unchanged copy to
    // compare with.
    std::memset(&table, 0xA5, sizeof(table));
    NPPluginFuncs untouched;
    std::memset(&untouched, 0xA5, sizeof(untouched));
    // 0x1234 is neither the pattern nor the structure's real size, so a plug-in that wrote its own
    // sizeof here would be noticed.
    table.size = 0x1234;
    EXPECT_EQ(library.getEntryPoints()(&table), NPERR_NO_ERROR);
    EXPECT_EQ(table.size, 0x1234) << "the size field is the browser's";
    EXPECT_EQ(table.version, 22);
    for (void* slot :
         {reinterpret_cast<void*>(table.newp), reinterpret_cast<void*>(table.destroy),
          reinterpret_cast<void*>(table.setwindow), reinterpret_cast<void*>(table.newstream),
          reinterpret_cast<void*>(table.destroystream), reinterpret_cast<void*>(table.asfile),
          reinterpret_cast<void*>(table.writeready), reinterpret_cast<void*>(table.write),
          reinterpret_cast<void*>(table.print), reinterpret_cast<void*>(table.event),
          reinterpret_cast<void*>(table.urlnotify), reinterpret_cast<void*>(table.getvalue),
          reinterpret_cast<void*>(table.setvalue)}) {
        EXPECT_NE(slot, nullptr);
        // A skipped slot still holds 0xA5 in each byte, which is not null either, so the null
        // check alone would let it through.
        EXPECT_NE(slot, reinterpret_cast<void*>(untouched.newp));
    }
    const std::size_t firstUnlisted = offsetof(NPPluginFuncs, javaClass);
    const std::size_t afterJava = offsetof(NPPluginFuncs, getvalue);
    const std::size_t tail = offsetof(NPPluginFuncs, gotfocus);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&table);
    const auto* pattern = reinterpret_cast<const unsigned char*>(&untouched);
    EXPECT_EQ(
        std::memcmp(bytes + firstUnlisted, pattern + firstUnlisted, afterJava - firstUnlisted), 0)
        << "javaClass stays as the browser gave it";
    EXPECT_EQ(std::memcmp(bytes + tail, pattern + tail, sizeof(table) - tail), 0)
        << "the slots after setvalue stay as the browser gave them";
}

TEST_F(EntryPointsTest, NameDescriptionAndXEmbedAnswers) {
    const char* name = nullptr;
    ASSERT_EQ(instance->getValue(NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "NPAPIVelmora");
    const char* description = nullptr;
    ASSERT_EQ(instance->getValue(NPPVpluginDescriptionString, &description), NPERR_NO_ERROR);
    EXPECT_STREQ(description, "Zembra NPAPI Velmora");

    // The three bytes after the first are guards. A plug-in that stored a 32-bit 1 would leave 01
    // 00 00 00 on a little-endian machine and fail at bytes[1].
    unsigned char bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(instance->getValue(NPPVpluginNeedsXEmbed, bytes), NPERR_NO_ERROR);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0xAA) << "exactly one byte written";
    EXPECT_EQ(bytes[3], 0xAA);
}

TEST_F(EntryPointsTest, OtherVariablesAndUnknownInstancesAreRefusedWithoutWriting) {
    const char* name = nullptr;
    for (NPPVariable variable : {NPPVpluginWindowBool, NPPVpluginScriptableInstance, NPPVformValue,
                                 NPPVpluginDrawingModel}) {
        // Starts as a known address that is not null, so that even a null written by a refused
        // request would be seen.
        void* value = &name;
        EXPECT_EQ(instance->getValue(variable, &value), NPERR_GENERIC_ERROR) << variable;
        EXPECT_EQ(value, &name);
    }
    // Its pdata is null, and that is where a live instance has its record. The table is called
    // directly to pass this NPP instead of the fixture's.
    NPP_t noRecord{};
    EXPECT_EQ(funcs().getvalue(&noRecord, NPPVpluginNameString, &name), NPERR_GENERIC_ERROR);
    EXPECT_EQ(funcs().getvalue(nullptr, NPPVpluginNameString, &name), NPERR_GENERIC_ERROR);
    EXPECT_EQ(name, nullptr);
}

TEST_F(EntryPointsTest, ScriptableObjectIsTheSameObjectWithAReferenceForEachRequest) {
    ObjectRef first = instance->scriptableObject();
    ObjectRef second = instance->scriptableObject();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first.references(), 3u) << "the record's and two for the browser";

    // A bare address that holds no reference, saved because first has nothing to give after its
    // reset.
    NPObject* service = first.get();
    // The instance goes before the browser's references do, as when a page keeps the object
    // longer. The count falls from 3 to 2, and the two resets take it to 0.
    ASSERT_EQ(instance->destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(first.references(), 2u) << "the record gave back its reference";
    first.reset();
    second.reset();
    EXPECT_FALSE(browser.isAlive(service));
}

TEST_F(EntryPointsTest, DestroyBeforeTheScriptableObjectExistsMakesNoObject) {
    const std::size_t objectsBefore = browser.liveObjects();
    // The record exists although the object does not, so destroy has a record to deal with but no
    // object to release.
    EXPECT_NE(instance->npp()->pdata, nullptr);
    ASSERT_EQ(instance->destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(browser.liveObjects(), objectsBefore);
    NPP_t recordless{};
    EXPECT_EQ(funcs().destroy(&recordless, nullptr), NPERR_NO_ERROR) << "no record: nothing to do";
}

TEST_F(EntryPointsTest, AFailedCreationAnswersNullAndTheNextRequestTriesAgain) {
    browser.failObjectCreation(1);
    // The request starts from the address of a real object, so a null afterwards was written by
    // the plug-in and not just left there.
    NPObject marker{};
    NPObject* object = &marker;
    EXPECT_EQ(instance->getValue(NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    EXPECT_EQ(object, nullptr);
    ObjectRef service = instance->scriptableObject();
    EXPECT_TRUE(service);
    // One reference for the record and one for this ObjectRef: the failed attempt added none.
    EXPECT_EQ(service.references(), 2u);
}

TEST_F(EntryPointsTest, TheServiceObjectHasExactlyItsFiveMethodsAndNoProperties) {
    ObjectRef service = instance->scriptableObject();
    for (const char* method :
         {"init", "loadAddIn", "createInstance", "releaseObject", "setLocale"}) {
        EXPECT_TRUE(service.hasMethod(method)) << method;
        EXPECT_FALSE(service.hasProperty(method)) << method;
    }
    // "Init" differs from "init" only in case, so names have to be matched exactly.
    for (const char* other : {"Init", "done", "callExt", "jsCallBack", ""}) {
        EXPECT_FALSE(service.hasMethod(other)) << other;
    }
    EXPECT_FALSE(service.getProperty("init").ok);
    EXPECT_EQ(service.enumerate(), std::nullopt);
}

TEST_F(EntryPointsTest, StreamsWindowsAndEventsAreAcceptedAndIgnored) {
    NPWindow window{};
    EXPECT_EQ(instance->setWindow(&window), NPERR_NO_ERROR) << "before the object exists";
    const NPP npp = instance->npp();
    NPStream stream{};
    // NP_SEEK instead of the usual NP_NORMAL, so that a plug-in which wrote the usual value would
    // be noticed.
    uint16_t type = NP_SEEK;
    EXPECT_EQ(funcs().newstream(npp, nullptr, &stream, 0, &type), NPERR_NO_ERROR);
    EXPECT_EQ(type, NP_SEEK) << "the stream type stays as the browser set it";
    EXPECT_EQ(funcs().writeready(npp, &stream), 0x0FFFFFFF);
    char data[8] = {};
    EXPECT_EQ(funcs().write(npp, &stream, 0, 0, data), 0);
    // The length goes far beyond the 8 bytes of data. This works only as long as write answers the
    // length without reading the buffer.
    EXPECT_EQ(funcs().write(npp, &stream, 0, 100000, data), 100000);
    EXPECT_EQ(funcs().destroystream(npp, &stream, NPRES_DONE), NPERR_NO_ERROR);
    funcs().asfile(npp, &stream, "file");
    funcs().print(npp, nullptr);
    funcs().urlnotify(npp, "url", NPRES_DONE, nullptr);
    EXPECT_EQ(funcs().event(npp, data), 0);
    EXPECT_EQ(funcs().setvalue(npp, NPNVprivateModeBool, data), NPERR_NO_ERROR);
    // Creates the object halfway, so that setWindow is tried both without and with it.
    ObjectRef service = instance->scriptableObject();
    EXPECT_EQ(instance->setWindow(&window), NPERR_NO_ERROR) << "after";
    EXPECT_TRUE(browser.pageCalls().empty());
}

}  // namespace
