// The embeds and instances: the plug-ins of the folder, found by the types they handle and
// loaded once each; one instance for each <embed> or <object> of the page, given a window as a
// browser does once laid out, and ended when its element leaves the document or the page ends.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/plugin_host.h"
#include "browser/test_browser.h"
#include "plugin_finder.h"
#include "script_engine.h"
#include "value_bridge.h"

namespace tolvex::pagehost {

class Embeds {
  public:
    Embeds(ScriptEngine& engine, ValueBridge& bridge, testbrowser::Browser& browser,
           std::filesystem::path pluginDir);
    Embeds(const Embeds&) = delete;
    Embeds& operator=(const Embeds&) = delete;

    // embedNew, embedScriptable and embedRemove, onto the host object at `host`.
    void bind(duk_idx_t host);
    // The plug-ins of the folder, looked for once before the first load.
    void findPlugins();
    // Between turns: the instances of embeds removed from the document end.
    void endRemoved();
    // At the page's end: every instance ends, those the document still holds in its order.
    void endAll();
    // NP_Shutdown, and the libraries are let go.
    void shutDown() { plugins_.clear(); }
    // The page's embeds go with its load.
    void clear();

    // Whether an embed found no plug-in or got no instance.
    bool missedPlugin() const { return noPlugin_; }
    // Whether an instance is alive, whose plug-in may still post calls from its threads.
    bool anyAlive() const;

  private:
    struct Embed {
        testbrowser::Instance* instance = nullptr;
        NPWindow window{};  // the plug-in may keep its address until NPP_Destroy
        bool ending = false;
        bool ended = false;
        std::shared_ptr<InstanceLife> life = std::make_shared<InstanceLife>();
    };

    int newEmbed(const std::string& type,
                 std::vector<std::pair<std::string, std::string>> attributes);
    void endEmbed(Embed& embed);
    Embed* embedAt(duk_idx_t index);

    static duk_ret_t hostEmbedNew(duk_context* ctx);
    static duk_ret_t hostEmbedScriptable(duk_context* ctx);
    static duk_ret_t hostEmbedRemove(duk_context* ctx);

    ScriptEngine& engine_;
    ValueBridge& bridge_;
    testbrowser::Browser& browser_;
    const std::filesystem::path pluginDir_;
    std::vector<PluginFile> pluginFiles_;
    std::map<std::filesystem::path, std::unique_ptr<testbrowser::Plugin>> plugins_;
    std::vector<std::unique_ptr<Embed>> embeds_;
    std::vector<std::string> missingTypes_;
    bool noPlugin_ = false;
};

}  // namespace tolvex::pagehost
