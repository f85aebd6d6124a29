// Loading and driving a plug-in as a browser does: its three entry points, NP_GetEntryPoints
// into a zeroed table whose size field is set, NP_Initialize with the browser's table, then
// instances through the table it filled, NP_Shutdown and unloading at the end. On Unix, as
// browsers there do: NP_GetMIMEDescription and NP_GetValue for the plug-in's name and
// description first (when the library has them), then NP_Initialize with the browser's table
// and the zeroed plug-in table together.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/test_browser.h"

namespace tolvex::testbrowser {

// The three exports, for a plug-in linked into the test instead of loaded from a file.
struct EntryPoints {
    NP_GetEntryPointsFunc getEntryPoints;
    NP_InitializeFunc initialize;
    NP_ShutdownFunc shutdown;
#if !defined(_WIN32)
    NP_GetMIMEDescriptionFunc mimeDescription = nullptr;
    NP_GetValueFunc getValue = nullptr;
#endif
};

struct InstanceOptions {
    std::string mimeType = "application/npapi-Tolvex-39";
    uint16_t mode = NP_EMBED;
    std::vector<std::pair<std::string, std::string>> attributes;  // argn / argv of NPP_New
};

class Plugin;

// One embedded instance. Its plug-in destroys it at the latest when the plug-in ends.
class Instance {
  public:
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    NPP npp() const { return npp_; }
    NPError newResult() const { return newResult_; }  // what NPP_New answered
    bool alive() const { return alive_; }             // NPP_New succeeded, not destroyed yet
    // NPN_SetValue(NPPVpluginWindowBool) asked for no window of the instance's own.
    bool windowless() const;

    // NPP_GetValue(NPPVpluginScriptableNPObject): the browser owns the reference it gets.
    // Empty when the plug-in answers an error or no object; `error` receives the answer.
    ObjectRef scriptableObject(NPError* error = nullptr);
    NPError getValue(NPPVariable variable, void* value);
    NPError setWindow(NPWindow* window);
    // NPP_Destroy, then the browser's pending-call and teardown behaviours for the instance.
    // Saved data the plug-in hands back is freed as browser memory.
    NPError destroy();

  private:
    friend class Plugin;
    Instance(Plugin& plugin, InstanceOptions options);

    Plugin& plugin_;
    InstanceOptions options_;
    std::vector<char*> names_;
    std::vector<char*> values_;
    NPP npp_;
    NPError newResult_ = NPERR_GENERIC_ERROR;
    bool alive_ = false;
};

class Plugin {
  public:
    // From a library file, by full path, through the platform loader.
    Plugin(Browser& browser, const std::u16string& path);
    // From entry points linked into the test: the same steps without the library.
    Plugin(Browser& browser, EntryPoints entryPoints);
    // Destroys the instances still alive, calls NP_Shutdown and frees the library. The
    // library stays loaded while any object but the window is alive (it may be the library's,
    // or hold one of the library's), so that ending it later does not run into unmapped code.
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool started() const { return started_; }                // both entry calls answered 0
    const std::string& failure() const { return failure_; }  // why not
    // On Unix the plug-in table comes with NP_Initialize, whose answer this is then.
    NPError getEntryPointsResult() const { return getEntryPointsResult_; }
    NPError initializeResult() const { return initializeResult_; }
    const NPPluginFuncs& functions() const { return functions_; }
    // What a Unix browser read before NP_Initialize; empty elsewhere or when not offered.
    const std::string& mimeDescription() const { return mimeDescription_; }
    const std::string& pluginName() const { return pluginName_; }
    const std::string& pluginDescription() const { return pluginDescription_; }
    Browser& browser() const { return browser_; }

    Instance& newInstance(InstanceOptions options = {});
    NPError shutdown();  // NP_Shutdown now (once); also ends the instances still alive

  private:
    void start(EntryPoints entryPoints);
#if !defined(_WIN32)
    void readPluginTexts();
#endif

    Browser& browser_;
    void* library_ = nullptr;
    EntryPoints entryPoints_{};
    NPPluginFuncs functions_{};
    NPError getEntryPointsResult_ = NPERR_GENERIC_ERROR;
    NPError initializeResult_ = NPERR_GENERIC_ERROR;
    bool initialized_ = false;
    bool started_ = false;
    std::string failure_;
    std::string mimeDescription_;
    std::string pluginName_;
    std::string pluginDescription_;
    std::vector<std::unique_ptr<Instance>> instances_;
};

}  // namespace tolvex::testbrowser
