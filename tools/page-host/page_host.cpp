#include "page_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browser/plugin_host.h"
#include "duktape.h"
#include "html.h"
#include "plugin_finder.h"
#include "prelude_source.h"
#include "script_text.h"

namespace tolvex::pagehost {
namespace {

using testbrowser::Browser;
using testbrowser::Instance;
using testbrowser::InstanceOptions;
using testbrowser::Name;
using testbrowser::ObjectRef;
using testbrowser::PageCall;
using testbrowser::PageRef;
using testbrowser::Plugin;
using testbrowser::Reply;
using testbrowser::Value;
using Clock = std::chrono::steady_clock;

// Where a plug-in object's face keeps the object: a key no script can name, read through the
// face (a proxy) from its target.
constexpr const char* kPluginKey = DUK_HIDDEN_SYMBOL("tolvexPlugin");
constexpr const char* kNodeKey = DUK_HIDDEN_SYMBOL("tolvexNode");
constexpr const char* kDeadObject =
    "NPObject deleted: the plug-in instance it belonged to was destroyed";

#if defined(_WIN32)
constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0) tolvex-page/1.0";
constexpr const char* kPlatform = "Win32";
#else
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) tolvex-page/1.0";
constexpr const char* kPlatform = "Linux x86_64";
#endif

void note(const std::string& line) {
    std::fprintf(stderr, "page-host: %s\n", line.c_str());
    std::fflush(stderr);
}

// A property name as the browser interface names it: an array index is an integer identifier,
// as browsers make it, anything else a string identifier.
std::optional<int32_t> indexName(const std::string& name) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0'))
        return std::nullopt;
    int64_t value = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 2147483646) return std::nullopt;
    return static_cast<int32_t>(value);
}

Name nameFor(const std::string& name) {
    if (const auto index = indexName(name)) return Name(*index);
    return Name(name);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string fileUrl(const std::filesystem::path& path) {
    std::string text = path.generic_string();
    if (!text.empty() && text[0] != '/') text = "/" + text;
    return "file://" + text;
}

class PageHost;
PageHost* current = nullptr;  // the one host of the process, for the engine's callbacks

class PageHost {
  public:
    PageHost(const Options& options, std::FILE* out)
        : options_(options),
          out_(out),
          browser_(testbrowser::BrowserOptions{testbrowser::PendingCallsAtDestroy::Drop,
                                               options.teardown}) {
        current = this;
    }
    ~PageHost() { current = nullptr; }
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    int run();
    bool interrupted();

  private:
    // A script object standing for a plug-in object: owns one reference, kept by the face's
    // target until the engine collects it.
    struct PluginHandle {
        ObjectRef ref;
    };

    // A page object of the test browser standing for a script object the plug-in was given
    // (or the window). The plug-in sees the page object; its properties are the script
    // object's, brought over before every call into the plug-in, and what the plug-in writes
    // is brought back when it returns. Functions are page functions that call the script's.
    struct Mirror {
        enum class Kind { Object, Array, Function, Window };
        uint64_t id;
        void* script;  // kept alive by the engine's stash while mirrored
        PageRef page;
        Kind kind;
        std::vector<std::string> values;     // property names stored on the page object
        std::vector<std::string> functions;  // names defined as page functions
    };

    struct Embed {
        Instance* instance = nullptr;
        NPWindow window{};  // the plug-in may keep its address until NPP_Destroy
        bool ending = false;
        bool ended = false;
    };

    struct Timer {
        uint64_t id;
        Clock::time_point due;
        std::chrono::milliseconds interval;
        bool repeat;
        uint64_t order;  // timers due at once run in the order they were set
    };

    // ---- Loading ----
    bool loadOnce();
    void openEngine();
    void closeEngine();
    void runScript(const MarkupStep& step);
    void eventLoop();
    void endPage();

    // ---- The engine ----
    static PageHost& of(duk_context*) { return *current; }
    template <typename Body>
    bool protectedCall(Body&& body, const std::string& where);
    void reportError(duk_idx_t index, const std::string& where);
    void pushPreludeFunction(const char* name);
    void pushStashTable(const char* name);

    // ---- Values ----
    Value numberValue(double number) const;
    Value toValue(duk_idx_t index);
    void pushValue(const Value& value, ObjectRef* owned = nullptr);
    void pushPluginFace(ObjectRef ref);
    PluginHandle* handleAt(duk_idx_t index);
    std::vector<Value> arrayValues(duk_idx_t index);
    Name keyAt(duk_idx_t index);

    // ---- Mirrors ----
    Mirror& mirrorFor(duk_idx_t index);
    void push(Mirror& mirror);
    void pushAll();
    void pull();
    void pullProperty(Mirror& mirror, const std::string& name);
    void pullArray(Mirror& mirror);
    std::optional<Value> storedValue(const Mirror& mirror, const std::string& name) const;
    void collectMirrors();
    void dropMirror(Mirror& mirror, bool undefine);
    testbrowser::PageFunction scriptFunction(uint64_t id, std::optional<std::string> method,
                                             bool construct);
    std::optional<Value> callScript(uint64_t id, const std::optional<std::string>& method,
                                    bool construct, const std::vector<Value>& args);

    // ---- Turns ----
    void endTurn();
    void runTimer(uint64_t id);
    void consoleLine(const std::string& line);

    // ---- Plug-ins ----
    int newEmbed(const std::string& type,
                 std::vector<std::pair<std::string, std::string>> attributes);
    void endEmbed(Embed& embed);

    // ---- What the prelude calls ----
    static duk_ret_t hostLog(duk_context* ctx);
    static duk_ret_t hostDialog(duk_context* ctx);
    static duk_ret_t hostUncaught(duk_context* ctx);
    static duk_ret_t hostSetTimer(duk_context* ctx);
    static duk_ret_t hostClearTimer(duk_context* ctx);
    static duk_ret_t hostParseFragment(duk_context* ctx);
    static duk_ret_t hostEmbedNew(duk_context* ctx);
    static duk_ret_t hostEmbedScriptable(duk_context* ctx);
    static duk_ret_t hostEmbedRemove(duk_context* ctx);
    static duk_ret_t npHas(duk_context* ctx);
    static duk_ret_t npGet(duk_context* ctx);
    static duk_ret_t npSet(duk_context* ctx);
    static duk_ret_t npDelete(duk_context* ctx);
    static duk_ret_t npCall(duk_context* ctx);
    static duk_ret_t npCallDefault(duk_context* ctx);
    static duk_ret_t npConstruct(duk_context* ctx);
    static duk_ret_t finalizePluginTarget(duk_context* ctx);
    static duk_ret_t pluginTargetBody(duk_context* ctx);
    duk_ret_t answer(Reply& reply, const PluginHandle& handle, const char* failure);
    PluginHandle& requireHandle(duk_idx_t index);
    [[noreturn]] void throwError(const std::string& message);

    // A call into the plug-in: the page's objects brought over first, the plug-in's writes
    // brought back afterwards.
    class PluginCall {
      public:
        explicit PluginCall(PageHost& host) : host_(host) {
            host_.pushAll();
            ++host_.pluginDepth_;
        }
        ~PluginCall() {
            --host_.pluginDepth_;
            host_.pull();
        }
        PluginCall(const PluginCall&) = delete;
        PluginCall& operator=(const PluginCall&) = delete;

      private:
        PageHost& host_;
    };

    const Options& options_;
    std::FILE* out_;
    Browser browser_;
    duk_context* ctx_ = nullptr;

    std::vector<PluginFile> pluginFiles_;
    std::map<std::filesystem::path, std::unique_ptr<Plugin>> plugins_;
    std::vector<std::unique_ptr<Embed>> embeds_;
    std::vector<std::string> missingTypes_;

    std::map<uint64_t, Timer> timers_;
    uint64_t nextTimer_ = 1;
    uint64_t timerOrder_ = 0;

    std::vector<ObjectRef> releases_;  // references the engine let go, given back between turns
    std::unordered_map<void*, std::unique_ptr<Mirror>> mirrors_;  // by script object
    std::unordered_map<NPObject*, Mirror*> mirrorsByPage_;
    std::unordered_map<uint64_t, Mirror*> mirrorsById_;
    uint64_t nextMirror_ = 1;
    Mirror* window_ = nullptr;
    std::size_t seenCalls_ = 0;
    int pluginDepth_ = 0;
    int scriptDepth_ = 0;  // page functions running for the plug-in

    Clock::time_point deadline_;
    std::atomic<bool> timedOut_{false};
    bool ending_ = false;
    bool done_ = false;
    bool threw_ = false;
    bool noPlugin_ = false;
    std::filesystem::path pageDir_;
};

// ---- The engine ----

void fatal(void*, const char* message) {
    note(std::string("the script engine failed: ") + (message ? message : "no reason given"));
    std::abort();
}

template <typename Body>
bool PageHost::protectedCall(Body&& body, const std::string& where) {
    if (!ctx_) return false;
    auto trampoline = [](duk_context* ctx, void* data) -> duk_ret_t {
        (*static_cast<std::remove_reference_t<Body>*>(data))(ctx);
        return 0;
    };
    const duk_int_t status = duk_safe_call(ctx_, trampoline, &body, 0, 1);
    if (status != DUK_EXEC_SUCCESS) reportError(-1, where);
    duk_pop(ctx_);
    return status == DUK_EXEC_SUCCESS;
}

// An exception nothing caught: written to standard error with where it happened; the page
// has failed, unless it ran out of time (which is reported on its own).
void PageHost::reportError(duk_idx_t index, const std::string& where) {
    if (timedOut_) return;
    threw_ = true;
    index = duk_normalize_index(ctx_, index);
    duk_dup(ctx_, index);  // converted in place: the error itself stays for its place
    std::string text = engineToUtf8(duk_safe_to_string(ctx_, -1));
    duk_pop(ctx_);
    if (duk_is_object(ctx_, index)) {
        duk_get_prop_string(ctx_, index, "fileName");
        duk_get_prop_string(ctx_, index, "lineNumber");
        if (duk_is_string(ctx_, -2) && duk_is_number(ctx_, -1)) {
            text += " (" + engineToUtf8(duk_get_string(ctx_, -2)) + ":" +
                    std::to_string(duk_get_int(ctx_, -1)) + ")";
        }
        duk_pop_2(ctx_);
    }
    note("uncaught exception" + (where.empty() ? std::string() : " " + where) + ": " + text);
}

void PageHost::pushPreludeFunction(const char* name) {
    duk_push_heap_stash(ctx_);
    duk_get_prop_string(ctx_, -1, "prelude");
    duk_get_prop_string(ctx_, -1, name);
    duk_remove(ctx_, -2);
    duk_remove(ctx_, -2);
}

void PageHost::pushStashTable(const char* name) {
    duk_push_heap_stash(ctx_);
    duk_get_prop_string(ctx_, -1, name);
    duk_remove(ctx_, -2);
}

bool PageHost::interrupted() {
    if (ending_ || !ctx_) return false;
    if (!timedOut_ && Clock::now() >= deadline_) timedOut_ = true;
    return timedOut_;
}

void PageHost::openEngine() {
    ctx_ = duk_create_heap(nullptr, nullptr, nullptr, this, fatal);
    if (!ctx_) {
        note("the script engine could not start");
        std::abort();
    }
    duk_push_heap_stash(ctx_);
    duk_push_object(ctx_);
    duk_put_prop_string(ctx_, -2, "timers");
    duk_push_object(ctx_);
    duk_put_prop_string(ctx_, -2, "mirrors");
    duk_pop(ctx_);

    const bool ready = protectedCall(
        [this](duk_context* ctx) {
            duk_push_string(ctx, "prelude.js");
            duk_compile_string_filename(ctx, DUK_COMPILE_EVAL, kPreludeSource);
            duk_call(ctx, 0);      // the prelude's function
            duk_push_object(ctx);  // host
            const duk_function_list_entry functions[] = {
                {"log", hostLog, 1},
                {"dialog", hostDialog, 2},
                {"uncaught", hostUncaught, 2},
                {"setTimer", hostSetTimer, 3},
                {"clearTimer", hostClearTimer, 1},
                {"parseFragment", hostParseFragment, 1},
                {"embedNew", hostEmbedNew, 2},
                {"embedScriptable", hostEmbedScriptable, 1},
                {"embedRemove", hostEmbedRemove, 1},
                {"npHas", npHas, 2},
                {"npGet", npGet, 2},
                {"npSet", npSet, 3},
                {"npDelete", npDelete, 2},
                {"npCall", npCall, 3},
                {"npCallDefault", npCallDefault, 2},
                {"npConstruct", npConstruct, 2},
                {nullptr, nullptr, 0},
            };
            duk_put_function_list(ctx, -1, functions);
            const std::string url = options_.url.empty()
                                        ? fileUrl(std::filesystem::absolute(options_.page))
                                        : options_.url;
            duk_push_string(ctx, utf8ToEngine(url).c_str());
            duk_put_prop_string(ctx, -2, "pageUrl");
            duk_push_string(ctx, kUserAgent);
            duk_put_prop_string(ctx, -2, "userAgent");
            duk_push_string(ctx, kPlatform);
            duk_put_prop_string(ctx, -2, "platform");
            duk_push_global_object(ctx);
            duk_push_string(ctx, kNodeKey);
            duk_call(ctx, 3);
            duk_push_heap_stash(ctx);
            duk_dup(ctx, -2);
            duk_put_prop_string(ctx, -2, "prelude");
            duk_pop_2(ctx);

            // The window is the global object; the plug-in reaches it through the browser.
            auto mirror = std::make_unique<Mirror>();
            mirror->id = nextMirror_++;
            duk_push_global_object(ctx);
            mirror->script = duk_get_heapptr(ctx, -1);
            duk_pop(ctx);
            mirror->page = browser_.window();
            mirror->kind = Mirror::Kind::Window;
            window_ = mirror.get();
            mirrorsByPage_[mirror->page.get()] = window_;
            mirrorsById_[mirror->id] = window_;
            mirrors_[mirror->script] = std::move(mirror);
        },
        "while starting the page's script environment");
    if (!ready) std::abort();
}

void PageHost::closeEngine() {
    // The page's references go with the engine: every face's target is finalized.
    for (auto& [script, mirror] : mirrors_) {
        (void)script;
        dropMirror(*mirror, true);
    }
    mirrors_.clear();
    mirrorsByPage_.clear();
    mirrorsById_.clear();
    window_ = nullptr;
    duk_destroy_heap(ctx_);
    ctx_ = nullptr;
    timers_.clear();
    releases_.clear();
    browser_.clearPageCalls();
    seenCalls_ = 0;
}

// ---- Values ----

Value PageHost::numberValue(double number) const {
    if (options_.numbers == Numbers::WholeAsInt32 && std::isfinite(number) &&
        number == std::floor(number) && number >= -2147483648.0 && number <= 2147483647.0 &&
        !(number == 0 && std::signbit(number))) {
        return Value(static_cast<int32_t>(number));
    }
    return Value(number);
}

Value PageHost::toValue(duk_idx_t index) {
    index = duk_normalize_index(ctx_, index);
    switch (duk_get_type(ctx_, index)) {
        case DUK_TYPE_NULL:
            return Value(nullptr);
        case DUK_TYPE_BOOLEAN: {
            const bool flag = duk_get_boolean(ctx_, index) != 0;
            return Value(flag);
        }
        case DUK_TYPE_NUMBER:
            return numberValue(duk_get_number(ctx_, index));
        case DUK_TYPE_STRING: {
            duk_size_t length = 0;
            const char* text = duk_get_lstring(ctx_, index, &length);
            return Value(engineToUtf8(std::string_view(text, length)));
        }
        case DUK_TYPE_OBJECT:
        case DUK_TYPE_LIGHTFUNC: {
            if (PluginHandle* handle = handleAt(index)) {
                // A plug-in object whose instance's end took it along is no object any more.
                if (handle->ref.references() == 0) return Value(nullptr);
                return Value(handle->ref.get());
            }
            // A function the engine keeps without an object of its own cannot be mirrored.
            if (!duk_get_heapptr(ctx_, index)) return Value();
            return Value(mirrorFor(index).page.get());
        }
        default:
            return Value();
    }
}

void PageHost::pushValue(const Value& value, ObjectRef* owned) {
    switch (value.type()) {
        case Value::Type::Void:
            duk_push_undefined(ctx_);
            return;
        case Value::Type::Null:
            duk_push_null(ctx_);
            return;
        case Value::Type::Bool:
            duk_push_boolean(ctx_, value.boolean());
            return;
        case Value::Type::Int32:
            duk_push_int(ctx_, value.int32());
            return;
        case Value::Type::Double:
            duk_push_number(ctx_, value.number());
            return;
        case Value::Type::String: {
            const std::string text = utf8ToEngine(value.string());
            duk_push_lstring(ctx_, text.data(), text.size());
            return;
        }
        case Value::Type::Object: {
            NPObject* object = value.object();
            const auto mirror = mirrorsByPage_.find(object);
            if (mirror != mirrorsByPage_.end()) {
                duk_push_heapptr(ctx_, mirror->second->script);
            } else if (owned && owned->get() == object) {
                pushPluginFace(std::move(*owned));
            } else {
                pushPluginFace(ObjectRef::share(browser_, object));
            }
            return;
        }
    }
}

void PageHost::pushPluginFace(ObjectRef ref) {
    if (!ref) {
        duk_push_null(ctx_);
        return;
    }
    pushPreludeFunction("pluginFace");
    duk_push_c_function(ctx_, pluginTargetBody, DUK_VARARGS);
    auto handle = std::make_unique<PluginHandle>();
    handle->ref = std::move(ref);
    duk_push_pointer(ctx_, handle.release());
    duk_put_prop_string(ctx_, -2, kPluginKey);
    duk_push_c_function(ctx_, finalizePluginTarget, 2);
    duk_set_finalizer(ctx_, -2);
    duk_call(ctx_, 1);
}

PageHost::PluginHandle* PageHost::handleAt(duk_idx_t index) {
    if (!duk_is_object(ctx_, index)) return nullptr;
    duk_get_prop_string(ctx_, index, kPluginKey);
    void* pointer = duk_get_pointer(ctx_, -1);
    duk_pop(ctx_);
    return static_cast<PluginHandle*>(pointer);
}

std::vector<Value> PageHost::arrayValues(duk_idx_t index) {
    index = duk_normalize_index(ctx_, index);
    std::vector<Value> values;
    if (!duk_is_object(ctx_, index)) return values;
    const duk_size_t count = duk_get_length(ctx_, index);
    for (duk_size_t i = 0; i < count; ++i) {
        duk_get_prop_index(ctx_, index, static_cast<duk_uarridx_t>(i));
        values.push_back(toValue(-1));
        duk_pop(ctx_);
    }
    return values;
}

Name PageHost::keyAt(duk_idx_t index) {
    duk_size_t length = 0;
    const char* text = duk_to_lstring(ctx_, index, &length);
    return nameFor(engineToUtf8(std::string_view(text, length)));
}

// ---- Mirrors ----

PageHost::Mirror& PageHost::mirrorFor(duk_idx_t index) {
    index = duk_normalize_index(ctx_, index);
    void* script = duk_get_heapptr(ctx_, index);
    const auto found = mirrors_.find(script);
    if (found != mirrors_.end()) return *found->second;

    auto mirror = std::make_unique<Mirror>();
    mirror->id = nextMirror_++;
    mirror->script = script;
    if (duk_is_array(ctx_, index)) {
        mirror->kind = Mirror::Kind::Array;
        mirror->page = browser_.createArray({}, "script array");
    } else if (duk_is_callable(ctx_, index)) {
        mirror->kind = Mirror::Kind::Function;
        mirror->page = browser_.createPageObject("script function");
        mirror->page.defineDefaultFunction(scriptFunction(mirror->id, std::nullopt, false));
        mirror->page.defineConstructor(scriptFunction(mirror->id, std::nullopt, true));
    } else {
        mirror->kind = Mirror::Kind::Object;
        mirror->page = browser_.createPageObject("script object");
    }
    pushStashTable("mirrors");
    duk_dup(ctx_, index);
    duk_put_prop_string(ctx_, -2, std::to_string(mirror->id).c_str());
    duk_pop(ctx_);

    Mirror& made = *mirror;
    mirrorsByPage_[made.page.get()] = &made;
    mirrorsById_[made.id] = &made;
    mirrors_[script] = std::move(mirror);
    push(made);
    return made;
}

// The script object's own enumerable properties onto its page object: values as values
// (objects mirrored in turn), functions as page functions; what the script removed goes.
void PageHost::push(Mirror& mirror) {
    struct Entry {
        std::string name;
        std::optional<Value> value;  // none: a function
    };
    std::vector<Entry> entries;
    duk_push_heapptr(ctx_, mirror.script);
    const duk_idx_t object = duk_get_top_index(ctx_);
    duk_enum(ctx_, object, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(ctx_, -1, 1)) {
        duk_size_t length = 0;
        const char* key = duk_get_lstring(ctx_, -2, &length);
        Entry entry{engineToUtf8(std::string_view(key, length)), std::nullopt};
        const bool method = mirror.kind != Mirror::Kind::Array && duk_is_callable(ctx_, -1);
        if (!method) entry.value = toValue(-1);
        entries.push_back(std::move(entry));
        duk_pop_2(ctx_);
    }
    duk_pop(ctx_);
    const duk_size_t length = mirror.kind == Mirror::Kind::Array ? duk_get_length(ctx_, object) : 0;
    duk_pop(ctx_);

    std::vector<std::string> values;
    std::vector<std::string> functions;
    for (const Entry& entry : entries) (entry.value ? values : functions).push_back(entry.name);
    for (const std::string& name : mirror.values) {
        if (!contains(values, name)) mirror.page.undefine(nameFor(name));
    }
    for (const std::string& name : mirror.functions) {
        if (!contains(functions, name)) mirror.page.undefine(nameFor(name));
    }
    for (const Entry& entry : entries) {
        if (entry.value) {
            mirror.page.define(nameFor(entry.name), *entry.value);
        } else if (!contains(mirror.functions, entry.name)) {
            mirror.page.defineFunction(entry.name, scriptFunction(mirror.id, entry.name, false));
        }
    }
    if (mirror.kind == Mirror::Kind::Array) {
        mirror.page.setLength(length <= 2147483647u ? Value(static_cast<int32_t>(length))
                                                    : Value(static_cast<double>(length)));
    }
    mirror.values = std::move(values);
    mirror.functions = std::move(functions);
}

void PageHost::pushAll() {
    std::vector<uint64_t> ids;
    ids.reserve(mirrorsById_.size());
    for (const auto& [id, mirror] : mirrorsById_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const uint64_t id : ids) {
        const auto found = mirrorsById_.find(id);
        if (found != mirrorsById_.end()) push(*found->second);
    }
}

std::optional<Value> PageHost::storedValue(const Mirror& mirror, const std::string& name) const {
    if (const auto index = indexName(name)) {
        if (auto value = mirror.page.value(Name(*index))) return value;
    }
    return mirror.page.value(Name(name));
}

// What the plug-in wrote into the page's objects since the last look, into the script objects.
void PageHost::pull() {
    const std::vector<PageCall>& calls = browser_.pageCalls();
    std::vector<std::pair<uint64_t, std::string>> properties;
    std::vector<uint64_t> arrays;
    for (; seenCalls_ < calls.size(); ++seenCalls_) {
        const PageCall& call = calls[seenCalls_];
        if (call.kind != PageCall::Kind::Set && call.kind != PageCall::Kind::Remove) continue;
        const auto found = mirrorsByPage_.find(call.object);
        if (found == mirrorsByPage_.end()) continue;
        Mirror& mirror = *found->second;
        if (mirror.kind == Mirror::Kind::Array && (call.name == "length" || indexName(call.name))) {
            if (std::find(arrays.begin(), arrays.end(), mirror.id) == arrays.end()) {
                arrays.push_back(mirror.id);
            }
        } else {
            properties.emplace_back(mirror.id, call.name);
        }
    }
    if (!ctx_) return;
    for (const uint64_t id : arrays) {
        if (const auto found = mirrorsById_.find(id); found != mirrorsById_.end()) {
            pullArray(*found->second);
        }
    }
    for (const auto& [id, name] : properties) {
        if (const auto found = mirrorsById_.find(id); found != mirrorsById_.end()) {
            pullProperty(*found->second, name);
        }
    }
}

void PageHost::pullProperty(Mirror& mirror, const std::string& name) {
    const std::optional<Value> value = storedValue(mirror, name);
    const std::string key = utf8ToEngine(name);
    duk_push_heapptr(ctx_, mirror.script);
    if (value) {
        pushValue(*value);
        duk_put_prop_lstring(ctx_, -2, key.data(), key.size());
        if (!contains(mirror.values, name)) mirror.values.push_back(name);
    } else {
        duk_del_prop_lstring(ctx_, -1, key.data(), key.size());
        std::erase(mirror.values, name);
    }
    duk_pop(ctx_);
}

void PageHost::pullArray(Mirror& mirror) {
    const Value length = mirror.page.length();
    const int32_t count = length.type() == Value::Type::Int32 ? length.int32() : 0;
    duk_push_heapptr(ctx_, mirror.script);
    duk_push_int(ctx_, count);
    duk_put_prop_string(ctx_, -2, "length");
    std::erase_if(mirror.values, [&](const std::string& name) {
        const auto index = indexName(name);
        return index && *index >= count;
    });
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        if (const std::optional<Value> value = mirror.page.value(Name(i))) {
            pushValue(*value);
            duk_put_prop_index(ctx_, -2, static_cast<duk_uarridx_t>(i));
            if (!contains(mirror.values, name)) mirror.values.push_back(name);
        } else {
            duk_del_prop_index(ctx_, -1, static_cast<duk_uarridx_t>(i));
            std::erase(mirror.values, name);
        }
    }
    duk_pop(ctx_);
}

// Mirrors that nothing but other unreachable mirrors refers to go: their page objects are
// emptied (so cycles among them end) and given back. Reachable are the window and every page
// object with a reference beyond ours and those of mirrors' properties, and what they hold.
void PageHost::collectMirrors() {
    std::unordered_map<Mirror*, std::vector<Mirror*>> edges;
    std::unordered_map<Mirror*, uint32_t> held;
    for (auto& [script, mirror] : mirrors_) {
        (void)script;
        for (const std::string& name : mirror->values) {
            const std::optional<Value> value = storedValue(*mirror, name);
            if (!value || !value->isObject()) continue;
            const auto target = mirrorsByPage_.find(value->object());
            if (target == mirrorsByPage_.end()) continue;
            edges[mirror.get()].push_back(target->second);
            ++held[target->second];
        }
    }
    std::vector<Mirror*> pending;
    std::unordered_map<Mirror*, bool> reached;
    for (auto& [script, mirror] : mirrors_) {
        (void)script;
        const uint32_t references = mirror->page.references();
        if (mirror.get() == window_ || references > 1 + held[mirror.get()]) {
            pending.push_back(mirror.get());
        }
    }
    while (!pending.empty()) {
        Mirror* next = pending.back();
        pending.pop_back();
        if (reached[next]) continue;
        reached[next] = true;
        for (Mirror* target : edges[next]) pending.push_back(target);
    }
    std::vector<void*> unreached;
    for (auto& [script, mirror] : mirrors_) {
        if (!reached[mirror.get()]) unreached.push_back(script);
    }
    if (unreached.empty()) return;
    pushStashTable("mirrors");
    for (void* script : unreached) {
        Mirror& mirror = *mirrors_.at(script);
        duk_del_prop_string(ctx_, -1, std::to_string(mirror.id).c_str());
        mirrorsByPage_.erase(mirror.page.get());
        mirrorsById_.erase(mirror.id);
        dropMirror(mirror, true);
    }
    duk_pop(ctx_);
    for (void* script : unreached) mirrors_.erase(script);
}

void PageHost::dropMirror(Mirror& mirror, bool undefine) {
    if (!mirror.page) return;
    if (undefine) {
        for (const std::string& name : mirror.values) mirror.page.undefine(nameFor(name));
        for (const std::string& name : mirror.functions) mirror.page.undefine(nameFor(name));
    }
    mirror.values.clear();
    mirror.functions.clear();
    mirror.page.reset();
}

testbrowser::PageFunction PageHost::scriptFunction(uint64_t id, std::optional<std::string> method,
                                                   bool construct) {
    return [this, id, method = std::move(method), construct](const std::vector<Value>& args) {
        return callScript(id, method, construct, args);
    };
}

// A page function called by the plug-in (or an asynchronous call it posted): the script's
// function runs with what the plug-in wrote brought over first; its answer goes back, and a
// function that is missing or throws fails the call, as in a browser.
std::optional<Value> PageHost::callScript(uint64_t id, const std::optional<std::string>& method,
                                          bool construct, const std::vector<Value>& args) {
    if (!ctx_ || ending_) return std::nullopt;
    const auto found = mirrorsById_.find(id);
    if (found == mirrorsById_.end()) return std::nullopt;
    Mirror* mirror = found->second;
    std::optional<Value> result;
    ++scriptDepth_;
    const std::string where = method ? "in the page function \"" + *method + "\" the plug-in called"
                                     : "in a page function the plug-in called";
    protectedCall(
        [&](duk_context* ctx) {
            pull();
            duk_push_heapptr(ctx, mirror->script);
            const duk_idx_t object = duk_get_top_index(ctx);
            if (method) {
                const std::string key = utf8ToEngine(*method);
                duk_get_prop_lstring(ctx, object, key.data(), key.size());
                if (!duk_is_callable(ctx, -1)) return;  // gone since: the call fails quietly
                duk_dup(ctx, object);
            } else {
                duk_dup(ctx, object);
                if (!construct) duk_push_undefined(ctx);
            }
            for (const Value& arg : args) pushValue(arg);
            const auto count = static_cast<duk_idx_t>(args.size());
            if (construct) {
                duk_new(ctx, count);
            } else {
                duk_call_method(ctx, count);
            }
            result = toValue(-1);
            pushAll();
        },
        where);
    --scriptDepth_;
    return result;
}

// ---- Turns ----

// Between two turns of the page, with nothing of the plug-in's or the page's on the stack:
// what the plug-in wrote is brought over, removed embeds lose their instances, the references
// the engine let go are given back, and mirrors nothing holds any more go.
void PageHost::endTurn() {
    if (!ctx_) return;
    protectedCall([this](duk_context*) { pull(); }, "while the plug-in's writes were brought over");
    for (const auto& embed : embeds_) {
        if (embed->ending && !embed->ended) endEmbed(*embed);
    }
    protectedCall([this](duk_context*) { pull(); }, "while the plug-in's writes were brought over");
    releases_.clear();
    if (scriptDepth_ == 0 && pluginDepth_ == 0) {
        browser_.clearPageCalls();
        seenCalls_ = 0;
    }
    protectedCall([this](duk_context*) { collectMirrors(); }, "while tidying up");
}

void PageHost::runTimer(uint64_t id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    const bool repeat = found->second.repeat;
    if (repeat) {
        found->second.due = Clock::now() + found->second.interval;
        found->second.order = timerOrder_++;
    } else {
        timers_.erase(found);
    }
    protectedCall(
        [&](duk_context* ctx) {
            pushStashTable("timers");
            const std::string key = std::to_string(id);
            duk_get_prop_string(ctx, -1, key.c_str());
            if (!repeat) duk_del_prop_string(ctx, -2, key.c_str());
            if (duk_is_callable(ctx, -1)) duk_call(ctx, 0);
        },
        "in a timer");
}

void PageHost::consoleLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    if (line == options_.doneLine) done_ = true;
}

// ---- Plug-ins ----

int PageHost::newEmbed(const std::string& type,
                       std::vector<std::pair<std::string, std::string>> attributes) {
    std::string wanted = type;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    const PluginFile* file = nullptr;
    for (const PluginFile& candidate : pluginFiles_) {
        if (std::find(candidate.mimeTypes.begin(), candidate.mimeTypes.end(), wanted) !=
            candidate.mimeTypes.end()) {
            file = &candidate;
            break;
        }
    }
    if (!file) {
        if (!contains(missingTypes_, wanted)) {
            missingTypes_.push_back(wanted);
            note("no plug-in in " + options_.pluginDir.string() + " handles \"" + type + "\"");
        }
        noPlugin_ = true;
        return -1;
    }
    std::unique_ptr<Plugin>& plugin = plugins_[file->path];
    if (!plugin) {
        plugin = std::make_unique<Plugin>(browser_, file->path.u16string());
        if (!plugin->started()) {
            note("the plug-in " + file->path.string() + " did not start: " + plugin->failure());
        }
    }
    if (!plugin->started()) {
        noPlugin_ = true;
        return -1;
    }
    InstanceOptions instanceOptions;
    instanceOptions.mimeType = type;
    instanceOptions.mode = NP_EMBED;
    instanceOptions.attributes = std::move(attributes);
    uint32_t width = 0, height = 0;
    for (const auto& [name, value] : instanceOptions.attributes) {
        if (name == "width") width = static_cast<uint32_t>(std::max(0, std::atoi(value.c_str())));
        if (name == "height") height = static_cast<uint32_t>(std::max(0, std::atoi(value.c_str())));
    }
    auto embed = std::make_unique<Embed>();
    embed->instance = &plugin->newInstance(std::move(instanceOptions));
    if (!embed->instance->alive()) {
        note("NPP_New for \"" + type + "\" answered " +
             std::to_string(embed->instance->newResult()));
        noPlugin_ = true;
        return -1;
    }
    // A windowless plug-in's place on the page, as a browser gives it once laid out.
    embed->window.window = nullptr;
    embed->window.width = width;
    embed->window.height = height;
    embed->window.clipRect =
        NPRect{0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
    embed->window.type = NPWindowTypeDrawable;
    embed->instance->setWindow(&embed->window);
    embeds_.push_back(std::move(embed));
    return static_cast<int>(embeds_.size() - 1);
}

void PageHost::endEmbed(Embed& embed) {
    embed.ended = true;
    if (embed.instance && embed.instance->alive()) embed.instance->destroy();
    const auto index = std::find_if(embeds_.begin(), embeds_.end(),
                                    [&](const auto& e) { return e.get() == &embed; }) -
                       embeds_.begin();
    protectedCall(
        [&](duk_context* ctx) {
            pushPreludeFunction("pluginEnded");
            duk_push_int(ctx, static_cast<duk_int_t>(index));
            duk_call(ctx, 1);
        },
        "while an embed's instance ended");
}

// ---- What the prelude calls ----

duk_ret_t PageHost::hostLog(duk_context* ctx) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &length);
    of(ctx).consoleLine(engineToUtf8(std::string_view(text, length)));
    return 0;
}

// Dialogs are written out and answered at once, so no page waits for a person.
duk_ret_t PageHost::hostDialog(duk_context* ctx) {
    const std::string kind = duk_safe_to_string(ctx, 0);
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 1, &length);
    PageHost& host = of(ctx);
    const std::string line = kind + ": " + engineToUtf8(std::string_view(text, length));
    std::fwrite(line.data(), 1, line.size(), host.out_);
    std::fputc('\n', host.out_);
    std::fflush(host.out_);
    return 0;
}

duk_ret_t PageHost::hostUncaught(duk_context* ctx) {
    const std::string where = duk_is_string(ctx, 1) ? duk_get_string(ctx, 1) : "";
    of(ctx).reportError(0, where);
    return 0;
}

duk_ret_t PageHost::hostSetTimer(duk_context* ctx) {
    PageHost& host = of(ctx);
    double delay = duk_to_number(ctx, 1);
    const bool repeat = duk_to_boolean(ctx, 2) != 0;
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    // An interval of 0 would never let the page's other turns come.
    if (repeat && delay < 1) delay = 1;
    delay = std::min(delay, 2147483647.0);
    const uint64_t id = host.nextTimer_++;
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(delay));
    host.timers_[id] = Timer{id, Clock::now() + interval, interval, repeat, host.timerOrder_++};
    host.pushStashTable("timers");
    duk_dup(ctx, 0);
    duk_put_prop_string(ctx, -2, std::to_string(id).c_str());
    duk_pop(ctx);
    duk_push_number(ctx, static_cast<double>(id));
    return 1;
}

duk_ret_t PageHost::hostClearTimer(duk_context* ctx) {
    PageHost& host = of(ctx);
    const auto id = static_cast<uint64_t>(std::max(0.0, duk_to_number(ctx, 0)));
    if (host.timers_.erase(id) == 0) return 0;
    host.pushStashTable("timers");
    duk_del_prop_string(ctx, -1, std::to_string(id).c_str());
    duk_pop(ctx);
    return 0;
}

// [kind, name, attributes, text] for each step of a fragment's markup.
duk_ret_t PageHost::hostParseFragment(duk_context* ctx) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &length);
    const std::vector<MarkupStep> steps =
        parseFragment(engineToUtf8(std::string_view(text, length)));
    duk_push_array(ctx);
    duk_uarridx_t at = 0;
    for (const MarkupStep& step : steps) {
        const char* kind = step.kind == MarkupStep::Kind::Open    ? "open"
                           : step.kind == MarkupStep::Kind::Close ? "close"
                           : step.kind == MarkupStep::Kind::Text  ? "text"
                                                                  : "comment";
        duk_push_array(ctx);
        duk_push_string(ctx, kind);
        duk_put_prop_index(ctx, -2, 0);
        duk_push_string(ctx, utf8ToEngine(step.name).c_str());
        duk_put_prop_index(ctx, -2, 1);
        duk_push_array(ctx);
        duk_uarridx_t a = 0;
        for (const auto& [name, value] : step.attributes) {
            duk_push_array(ctx);
            const std::string n = utf8ToEngine(name), v = utf8ToEngine(value);
            duk_push_lstring(ctx, n.data(), n.size());
            duk_put_prop_index(ctx, -2, 0);
            duk_push_lstring(ctx, v.data(), v.size());
            duk_put_prop_index(ctx, -2, 1);
            duk_put_prop_index(ctx, -2, a++);
        }
        duk_put_prop_index(ctx, -2, 2);
        const std::string content = utf8ToEngine(step.text);
        duk_push_lstring(ctx, content.data(), content.size());
        duk_put_prop_index(ctx, -2, 3);
        duk_put_prop_index(ctx, -2, at++);
    }
    return 1;
}

duk_ret_t PageHost::hostEmbedNew(duk_context* ctx) {
    PageHost& host = of(ctx);
    duk_size_t length = 0;
    const char* type = duk_safe_to_lstring(ctx, 0, &length);
    const std::string mimeType = engineToUtf8(std::string_view(type, length));
    std::vector<std::pair<std::string, std::string>> attributes;
    const duk_size_t count = duk_is_object(ctx, 1) ? duk_get_length(ctx, 1) : 0;
    for (duk_size_t i = 0; i < count; ++i) {
        duk_get_prop_index(ctx, 1, static_cast<duk_uarridx_t>(i));
        duk_get_prop_index(ctx, -1, 0);
        duk_get_prop_index(ctx, -2, 1);
        duk_size_t n = 0, v = 0;
        const char* name = duk_safe_to_lstring(ctx, -2, &n);
        const char* value = duk_safe_to_lstring(ctx, -1, &v);
        attributes.emplace_back(engineToUtf8(std::string_view(name, n)),
                                engineToUtf8(std::string_view(value, v)));
        duk_pop_3(ctx);
    }
    duk_push_int(ctx, host.newEmbed(mimeType, std::move(attributes)));
    return 1;
}

duk_ret_t PageHost::hostEmbedScriptable(duk_context* ctx) {
    PageHost& host = of(ctx);
    const int index = duk_to_int(ctx, 0);
    if (index < 0 || static_cast<std::size_t>(index) >= host.embeds_.size()) return 0;
    Embed& embed = *host.embeds_[static_cast<std::size_t>(index)];
    if (embed.ended || !embed.instance->alive()) {
        duk_push_null(ctx);
        return 1;
    }
    ObjectRef object;
    {
        PluginCall call(host);
        object = embed.instance->scriptableObject();
    }
    host.pushPluginFace(std::move(object));
    return 1;
}

// An embed that left the document loses its instance once the script that removed it has
// returned: NPP_Destroy never comes while the plug-in may be inside a call of its own.
duk_ret_t PageHost::hostEmbedRemove(duk_context* ctx) {
    PageHost& host = of(ctx);
    const int index = duk_to_int(ctx, 0);
    if (index >= 0 && static_cast<std::size_t>(index) < host.embeds_.size()) {
        host.embeds_[static_cast<std::size_t>(index)]->ending = true;
    }
    return 0;
}

// The plug-in object behind a face. Once the instance's end took the object along (a browser
// that deallocates at teardown), every use of it throws.
PageHost::PluginHandle& PageHost::requireHandle(duk_idx_t index) {
    PluginHandle* handle = handleAt(index);
    if (!handle) throwError("not a plug-in object");
    if (handle->ref.references() == 0) throwError(kDeadObject);
    return *handle;
}

void PageHost::throwError(const std::string& message) {
    const std::string text = utf8ToEngine(message);
    duk_push_error_object(ctx_, DUK_ERR_ERROR, "%s", text.c_str());
    duk_throw_raw(ctx_);
    std::abort();  // not reached: the engine unwinds to the script that called
}

// What a call into the plug-in answers the page: an exception the plug-in set becomes an
// Error with its message, whatever the call answered; a call that failed without one gets the
// browser's own message.
duk_ret_t PageHost::answer(Reply& reply, const PluginHandle& handle, const char* failure) {
    if (reply.exception) throwError(*reply.exception);
    if (!reply.ok) {
        if (handle.ref.references() == 0) throwError(kDeadObject);
        throwError(failure);
    }
    pushValue(reply.value, &reply.object);
    return 1;
}

duk_ret_t PageHost::npHas(duk_context* ctx) {
    PageHost& host = of(ctx);
    PluginHandle& handle = host.requireHandle(0);
    const Name name = host.keyAt(1);
    int kind = 0;
    {
        PluginCall call(host);
        if (handle.ref.hasProperty(name)) {
            kind = 1;
        } else if (handle.ref.hasMethod(name)) {
            kind = 2;
        }
    }
    duk_push_int(ctx, kind);
    return 1;
}

duk_ret_t PageHost::npGet(duk_context* ctx) {
    PageHost& host = of(ctx);
    PluginHandle& handle = host.requireHandle(0);
    const Name name = host.keyAt(1);
    Reply reply;
    {
        PluginCall call(host);
        reply = handle.ref.getProperty(name);
    }
    return host.answer(reply, handle, "Error getting property on NPObject.");
}

duk_ret_t PageHost::npSet(duk_context* ctx) {
    PageHost& host = of(ctx);
    PluginHandle& handle = host.requireHandle(0);
    const Name name = host.keyAt(1);
    const Value value = host.toValue(2);
    const std::size_t before = host.browser_.exceptions().size();
    bool written = false;
    {
        PluginCall call(host);
        written = handle.ref.setProperty(name, value);
    }
    if (host.browser_.exceptions().size() > before) {
        host.throwError(host.browser_.exceptions().back().message);
    }
    if (!written) host.throwError("Error setting property on NPObject.");
    return 0;
}

duk_ret_t PageHost::npDelete(duk_context* ctx) {
    PageHost& host = of(ctx);
    PluginHandle& handle = host.requireHandle(0);
    const Name name = host.keyAt(1);
    bool removed = false;
    {
        PluginCall call(host);
        removed = handle.ref.removeProperty(name);
    }
    duk_push_boolean(ctx, removed);
    return 1;
}

duk_ret_t PageHost::npCall(duk_context* ctx) {
    PageHost& host = of(ctx);
    PluginHandle& handle = host.requireHandle(0);
    const Name name = host.keyAt(1);
    const std::vector<Value> args = host.arrayValues(2);
    Reply reply;
    {
        PluginCall call(host);
        reply = handle.ref.invoke(name, args);
    }
    return host.answer(reply, handle, "Error calling method on NPObject.");
}

duk_ret_t PageHost::npCallDefault(duk_context* ctx) {
    PageHost& host = of(ctx);
    PluginHandle& handle = host.requireHandle(0);
    const std::vector<Value> args = host.arrayValues(1);
    Reply reply;
    {
        PluginCall call(host);
        reply = handle.ref.invokeDefault(args);
    }
    return host.answer(reply, handle, "Error calling method on NPObject.");
}

duk_ret_t PageHost::npConstruct(duk_context* ctx) {
    PageHost& host = of(ctx);
    PluginHandle& handle = host.requireHandle(0);
    const std::vector<Value> args = host.arrayValues(1);
    Reply reply;
    {
        PluginCall call(host);
        reply = handle.ref.construct(args);
    }
    return host.answer(reply, handle, "Error calling method on NPObject.");
}

// The engine collected a face: its reference is given back between turns, never in the middle
// of whatever the collection interrupted.
duk_ret_t PageHost::finalizePluginTarget(duk_context* ctx) {
    duk_get_prop_string(ctx, 0, kPluginKey);
    auto* handle = static_cast<PluginHandle*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    if (!handle) return 0;
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kPluginKey);
    if (current) current->releases_.push_back(std::move(handle->ref));
    delete handle;
    return 0;
}

duk_ret_t PageHost::pluginTargetBody(duk_context*) {
    return 0;  // calls go through the face's traps
}

// ---- A load of the page ----

void PageHost::runScript(const MarkupStep& step) {
    std::string type;
    std::string source;
    for (const auto& [name, value] : step.attributes) {
        if (name == "type") type = value;
        if (name == "src") source = value;
    }
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (!type.empty() && type != "text/javascript" && type != "application/javascript" &&
        type != "text/ecmascript" && type != "application/ecmascript") {
        return;  // data or another language: not for this engine
    }
    std::string code;
    std::string fileName;
    if (!source.empty()) {
        std::string path = source;
        if (path.rfind("file://", 0) == 0) path.erase(0, 7);
        const std::filesystem::path file = std::filesystem::path(path).is_absolute()
                                               ? std::filesystem::path(path)
                                               : pageDir_ / path;
        const std::optional<std::string> content = readFile(file);
        if (!content) {
            note("the script " + file.string() + " could not be read");
            threw_ = true;
            return;
        }
        code = *content;
        fileName = file.filename().string();
    } else {
        // Lines as in the page, so an error names the page's own line.
        code = std::string(static_cast<std::size_t>(std::max(0, step.line - 1)), '\n') + step.text;
        fileName = options_.page.filename().string();
    }
    const std::string engineCode = utf8ToEngine(code);
    protectedCall(
        [&](duk_context* ctx) {
            duk_push_string(ctx, utf8ToEngine(fileName).c_str());
            duk_compile_lstring_filename(ctx, 0, engineCode.data(), engineCode.size());
            duk_call(ctx, 0);
        },
        "in a script of the page");
    endTurn();
}

bool PageHost::loadOnce() {
    const std::optional<std::string> markup = readFile(options_.page);
    if (!markup) return false;
    pageDir_ = std::filesystem::absolute(options_.page).parent_path();
    done_ = false;
    openEngine();
    for (const MarkupStep& step : parseDocument(*markup)) {
        if (done_ || timedOut_) break;
        if (step.kind == MarkupStep::Kind::Script) {
            runScript(step);
            continue;
        }
        protectedCall(
            [&](duk_context* ctx) {
                pushPreludeFunction("step");
                const char* kind = step.kind == MarkupStep::Kind::Open    ? "open"
                                   : step.kind == MarkupStep::Kind::Close ? "close"
                                   : step.kind == MarkupStep::Kind::Text  ? "text"
                                                                          : "comment";
                duk_push_string(ctx, kind);
                duk_push_string(ctx, utf8ToEngine(step.name).c_str());
                duk_push_array(ctx);
                duk_uarridx_t at = 0;
                for (const auto& [name, value] : step.attributes) {
                    duk_push_array(ctx);
                    const std::string n = utf8ToEngine(name), v = utf8ToEngine(value);
                    duk_push_lstring(ctx, n.data(), n.size());
                    duk_put_prop_index(ctx, -2, 0);
                    duk_push_lstring(ctx, v.data(), v.size());
                    duk_put_prop_index(ctx, -2, 1);
                    duk_put_prop_index(ctx, -2, at++);
                }
                const std::string text = utf8ToEngine(step.text);
                duk_push_lstring(ctx, text.data(), text.size());
                duk_call(ctx, 4);
            },
            "while building the document");
    }
    endTurn();
    for (const char* event : {"contentLoaded", "loaded"}) {
        if (done_ || timedOut_) break;
        protectedCall(
            [&](duk_context* ctx) {
                pushPreludeFunction(event);
                duk_call(ctx, 0);
            },
            "while the page loaded");
        endTurn();
    }
    eventLoop();
    endPage();
    return true;
}

// The page's own turns after it loaded: asynchronous calls the plug-in posted are delivered
// first, all that are pending, in the order they were posted; then the earliest timer that is
// due (timers due at once in the order they were set). Calls posted during a turn wait for the
// next. The page ends after the turn in which it wrote its done line, or at its time limit.
void PageHost::eventLoop() {
    while (!done_) {
        if (interrupted()) return;
        if (browser_.pendingCalls() > 0) {
            browser_.runPendingCalls();
            endTurn();
            continue;
        }
        const Timer* next = nullptr;
        for (const auto& [id, timer] : timers_) {
            (void)id;
            if (!next || timer.due < next->due ||
                (timer.due == next->due && timer.order < next->order)) {
                next = &timer;
            }
        }
        const Clock::time_point now = Clock::now();
        if (next && next->due <= now) {
            runTimer(next->id);
            endTurn();
            continue;
        }
        // Nothing due: the plug-in's threads may still post; look again shortly.
        Clock::time_point wake = now + std::chrono::milliseconds(1);
        if (next) wake = std::min(wake, next->due);
        wake = std::min(wake, deadline_);
        std::this_thread::sleep_until(wake);
    }
}

// The page's end: "unload", then each embed's instance ends in document order (NPP_Destroy,
// with the browser's pending-call and teardown behaviours), then the page's references go
// with its script engine.
void PageHost::endPage() {
    if (!timedOut_) {
        protectedCall(
            [&](duk_context* ctx) {
                pushPreludeFunction("unload");
                duk_call(ctx, 0);
            },
            "while the page unloaded");
        endTurn();
    }
    ending_ = true;
    std::vector<int> handles;
    protectedCall(
        [&](duk_context* ctx) {
            pushPreludeFunction("pluginHandles");
            duk_call(ctx, 0);
            const duk_size_t count = duk_get_length(ctx, -1);
            for (duk_size_t i = 0; i < count; ++i) {
                duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
                handles.push_back(duk_get_int(ctx, -1));
                duk_pop(ctx);
            }
        },
        "while the page ended");
    for (const int handle : handles) {
        if (handle >= 0 && static_cast<std::size_t>(handle) < embeds_.size()) {
            endEmbed(*embeds_[static_cast<std::size_t>(handle)]);
        }
    }
    // Removed embeds whose turn never ended.
    for (const auto& embed : embeds_) {
        if (!embed->ended) endEmbed(*embed);
    }
    releases_.clear();
    closeEngine();
    embeds_.clear();
    ending_ = false;
}

int PageHost::run() {
    if (!readFile(options_.page)) {
        note("the page " + options_.page.string() + " could not be read");
        return kUnreadablePage;
    }
    pluginFiles_ = findPlugins(options_.pluginDir);
    if (pluginFiles_.empty()) note("no plug-ins in " + options_.pluginDir.string());
    deadline_ = Clock::now() +
                std::chrono::milliseconds(static_cast<int64_t>(options_.timeoutSeconds * 1000));
    for (int load = 0; load <= options_.reloads && !timedOut_; ++load) loadOnce();
    if (timedOut_) {
        note("no \"" + options_.doneLine + "\" line within " +
             std::to_string(static_cast<int64_t>(options_.timeoutSeconds)) + " seconds");
    }
    plugins_.clear();  // NP_Shutdown, and the libraries are let go
    const testbrowser::Report report = browser_.finish();
    std::size_t offThread = 0;
    for (const testbrowser::Violation& violation : report.violations) {
        if (violation.what.find("thread") != std::string::npos) ++offThread;
    }
    note("books: " + std::to_string(report.leakedBlocks.size()) + " blocks never freed, " +
         std::to_string(report.liveObjects.size()) + " objects still alive, " +
         std::to_string(report.violations.size()) + " violations (" + std::to_string(offThread) +
         " off the main thread), " + std::to_string(report.problems.size()) + " other problems");
    if (!report.clean()) std::fputs(report.text().c_str(), stderr);
    if (timedOut_) return kTimedOut;
    if (!report.clean()) return kBooksUnclean;
    if (threw_) return kPageThrew;
    if (noPlugin_) return kNoPlugin;
    return kPassed;
}

}  // namespace

int runPage(const Options& options, std::FILE* pageOutput) {
    // A last resort when the page is stuck outside its scripts (a plug-in that never returns):
    // the time limit and a grace period, then the process ends.
    std::mutex lock;
    std::condition_variable finished;
    bool over = false;
    const auto grace =
        std::chrono::milliseconds(static_cast<int64_t>(options.timeoutSeconds * 1000)) +
        std::chrono::seconds(15);
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!finished.wait_for(hold, grace, [&] { return over; })) {
            note("the page is stuck past its time limit; giving up");
            std::fflush(pageOutput);
            std::_Exit(kTimedOut);
        }
    });
    int status = kPassed;
    {
        PageHost host(options, pageOutput);
        status = host.run();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        over = true;
    }
    finished.notify_one();
    watchdog.join();
    return status;
}

}  // namespace tolvex::pagehost

// The engine asks now and then whether the running script must stop: once the page's time is
// up, every script is interrupted.
int tolvexPageInterrupted(void*) {
    return tolvex::pagehost::current && tolvex::pagehost::current->interrupted() ? 1 : 0;
}
