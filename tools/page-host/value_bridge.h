// The value bridge: values between the script engine and the browser interface. Plug-in
// objects reach the page as faces (proxies whose properties and calls go to their class);
// script objects, arrays and functions reach the plug-in as mirrors, page objects of the test
// browser whose properties are brought over before every call into the plug-in and brought
// back when it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "browser/test_browser.h"
#include "engine_profile.h"
#include "script_engine.h"

namespace tolvex::pagehost {

// Whether the instance a plug-in object came from has ended; kept by its embed and by every
// face of its objects.
struct InstanceLife {
    bool ended = false;
};
using InstanceLifeRef = std::shared_ptr<const InstanceLife>;

class ValueBridge {
  public:
    ValueBridge(ScriptEngine& engine, testbrowser::Browser& browser, const EngineProfile& profile)
        : engine_(engine), browser_(browser), profile_(profile) {}
    ValueBridge(const ValueBridge&) = delete;
    ValueBridge& operator=(const ValueBridge&) = delete;

    // The prelude's plug-in object traps, onto the host object at `host`.
    void bind(duk_idx_t host);
    // The window, the global object, as the plug-in reaches it through the browser.
    void mirrorWindow();
    // Before the engine closes: every mirror lets go of its page object.
    void dropAll();
    // After it closed: what the engine let go is given back and the page's calls forgotten.
    void closed();

    testbrowser::Value toValue(duk_idx_t index);
    // `owned`: the reference a reply holds for an object, taken over instead of shared. A
    // plug-in object's face belongs to the instance of `life`, by default that of the call
    // into the plug-in under way.
    void pushValue(const testbrowser::Value& value, testbrowser::ObjectRef* owned = nullptr,
                   InstanceLifeRef life = nullptr);
    void pushPluginFace(testbrowser::ObjectRef ref, InstanceLifeRef life = nullptr);

    // Between turns: what the plug-in wrote brought over; references the engine let go given
    // back; with nobody inside a call, the page's calls forgotten and unreachable mirrors gone.
    void pullWrites();
    void tidy();

    // NPN_Evaluate: the script runs in the page's global scope and its value goes to the
    // plug-in as any answer does; a script that throws answers nothing.
    std::optional<testbrowser::Value> evaluate(const std::string& script);

    // True while the page runs inside a call into the plug-in (a page function the plug-in
    // called).
    bool insidePluginCall() const { return !calls_.empty(); }

    // A call into the plug-in, on an object of the instance of `life`: the page's objects
    // brought over first, the plug-in's writes brought back afterwards.
    class PluginCall {
      public:
        PluginCall(ValueBridge& bridge, InstanceLifeRef life);
        ~PluginCall();
        PluginCall(const PluginCall&) = delete;
        PluginCall& operator=(const PluginCall&) = delete;

      private:
        ValueBridge& bridge_;
    };

  private:
    // A script object standing for a plug-in object: owns one reference, kept by the face's
    // target until the engine collects it.
    struct PluginHandle {
        testbrowser::ObjectRef ref;
        InstanceLifeRef life;  // none when the object came without a call of a known instance
    };

    // A page object of the test browser standing for a script object the plug-in was given
    // (or the window). Functions are page functions that call the script's.
    // Names in the order they came, found without a search: a page's array may have hundreds
    // of thousands of elements, each a name here.
    class NameList {
      public:
        NameList() = default;
        explicit NameList(std::vector<std::string> names);
        bool contains(const std::string& name) const { return members_.count(name) != 0; }
        void add(const std::string& name);  // at the end, unless it is there
        void remove(const std::string& name);
        template <typename Predicate>
        void removeIf(Predicate predicate) {
            std::erase_if(names_, [&](const std::string& name) {
                if (!predicate(name)) return false;
                members_.erase(name);
                return true;
            });
        }
        void clear();
        const std::vector<std::string>& names() const { return names_; }

      private:
        std::vector<std::string> names_;
        std::unordered_set<std::string> members_;
    };

    struct Mirror {
        enum class Kind { Object, Array, Function, Window };
        uint64_t id;
        void* script;  // kept alive by the engine's stash while mirrored
        testbrowser::PageRef page;
        Kind kind;
        NameList values;     // property names stored on the page object
        NameList functions;  // names defined as page functions
    };

    PluginHandle* handleAt(duk_idx_t index);
    PluginHandle& requireHandle(duk_idx_t index);
    std::vector<testbrowser::Value> arrayValues(duk_idx_t index);
    testbrowser::Name keyAt(duk_idx_t index);
    template <typename Call>
    duk_ret_t callPlugin(Call&& call, const PluginHandle& handle, const std::string& failure);

    Mirror& mirrorFor(duk_idx_t index);
    void push(Mirror& mirror);
    void pushAll();
    void pull();
    void pullProperty(Mirror& mirror, const std::string& name);
    void pullArray(Mirror& mirror);
    std::optional<testbrowser::Value> storedValue(const Mirror& mirror,
                                                  const std::string& name) const;
    void collectMirrors();
    void dropMirror(Mirror& mirror);
    testbrowser::PageFunction scriptFunction(uint64_t id, std::optional<std::string> method,
                                             bool construct);
    std::optional<testbrowser::Value> callScript(uint64_t id,
                                                 const std::optional<std::string>& method,
                                                 bool construct,
                                                 const std::vector<testbrowser::Value>& args);

    static duk_ret_t npHas(duk_context* ctx);
    static duk_ret_t npGet(duk_context* ctx);
    static duk_ret_t npSet(duk_context* ctx);
    static duk_ret_t npDelete(duk_context* ctx);
    static duk_ret_t npCall(duk_context* ctx);
    static duk_ret_t npCallDefault(duk_context* ctx);
    static duk_ret_t npConstruct(duk_context* ctx);
    static duk_ret_t finalizePluginTarget(duk_context* ctx);
    static duk_ret_t pluginTargetBody(duk_context* ctx);

    ScriptEngine& engine_;
    testbrowser::Browser& browser_;
    const EngineProfile& profile_;

    std::vector<testbrowser::ObjectRef> releases_;  // let go by the engine, given back later
    std::unordered_map<void*, std::unique_ptr<Mirror>> mirrors_;  // by script object
    std::unordered_map<NPObject*, Mirror*> mirrorsByPage_;
    std::unordered_map<uint64_t, Mirror*> mirrorsById_;
    uint64_t nextMirror_ = 1;
    Mirror* window_ = nullptr;
    std::size_t seenCalls_ = 0;
    std::vector<InstanceLifeRef> calls_;  // the instance of each plug-in call under way
    int scriptDepth_ = 0;                 // page functions running for the plug-in
};

}  // namespace tolvex::pagehost
