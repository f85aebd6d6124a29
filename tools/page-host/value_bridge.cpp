/*
 * Lets page script and a plug-in share objects while script runs in one engine and the plug-in
 * talks to a stand-alone page model. A script object handed to the plug-in gets a mirror, a page
 * object tied to it by identity; a plug-in object handed to script gets a face, a proxy whose
 * traps call back into the plug-in. Script state is pushed to the mirrors before the plug-in runs,
 * and the plug-in's writes are pulled from the browser's call log afterwards; calls from the
 * plug-in into script go the other way round, pull first and push last. The mirror maps, the log
 * position and the stack of running plug-in calls are shared by both directions. Between turns,
 * tidying gives back collected faces' references and drops mirrors no longer in use.
 */
#include "value_bridge.h"

#include <algorithm>
#include <utility>

#include "script_text.h"

namespace tolvex::pagehost {
namespace {

using testbrowser::Name;
using testbrowser::ObjectRef;
using testbrowser::PageCall;
using testbrowser::Reply;
using testbrowser::Value;

// Where a plug-in object's face keeps the object: a key no script can name, read through the
// face (a proxy) from its target.
constexpr const char* kPluginKey = DUK_HIDDEN_SYMBOL("tolvexPlugin");

// A property name as the browser interface names it: an array index is an integer identifier,
// as browsers make it, anything else a string identifier.
std::optional<int32_t> indexName(const std::string& name) {
    // "0" and "12" are indexes, but "007" is not: script treats it as a different property from
    // "7", so it must stay a string.
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0'))
        return std::nullopt;
    // Ten digits can reach 9999999999, which overflows 32 bits but fits easily in 64, so the range
    // test can wait until the loop is done.
    int64_t value = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The highest index accepted is one below the int32 maximum, so the length that goes with it,
    // 2147483647, still fits an int32. The name "2147483647" itself becomes a string identifier.
    if (value > 2147483646) return std::nullopt;
    return static_cast<int32_t>(value);
}

Name nameFor(const std::string& name) {
    if (const auto index = indexName(name)) return Name(*index);
    return Name(name);
}

}  // namespace

ValueBridge::NameList::NameList(std::vector<std::string> names) {
    for (std::string& name : names) {
        // The set takes a copy first, so moving the string into the vector afterwards leaves the
        // set's entry whole. A repeated name keeps its first position.
        if (members_.insert(name).second) names_.push_back(std::move(name));
    }
}

void ValueBridge::NameList::add(const std::string& name) {
    if (members_.insert(name).second) names_.push_back(name);
}

void ValueBridge::NameList::remove(const std::string& name) {
    // The set answers whether the name is there, so the linear search of the vector is spent only
    // on a real removal; the remaining names keep their order.
    if (members_.erase(name) != 0) std::erase(names_, name);
}

void ValueBridge::NameList::clear() {
    names_.clear();
    members_.clear();
}

void ValueBridge::bind(duk_idx_t host) {
    // The functions are static and find this bridge again through ownerOf; the number is how many
    // stack positions they read, such as 3 for npSet's object, name and value.
    engine_.putFunction(host, "npHas", npHas, 2, this);
    engine_.putFunction(host, "npGet", npGet, 2, this);
    engine_.putFunction(host, "npSet", npSet, 3, this);
    engine_.putFunction(host, "npDelete", npDelete, 2, this);
    engine_.putFunction(host, "npCall", npCall, 3, this);
    engine_.putFunction(host, "npCallDefault", npCallDefault, 2, this);
    engine_.putFunction(host, "npConstruct", npConstruct, 2, this);
}

// Ties the engine's global object to the browser's window, so that either one crossing the bridge
// comes out as the other instead of as a new mirror or face.
void ValueBridge::mirrorWindow() {
    duk_context* ctx = engine_.context();
    auto mirror = std::make_unique<Mirror>();
    mirror->id = nextMirror_++;
    duk_push_global_object(ctx);
    // A bare heap pointer keeps nothing alive. The global object needs no entry in the "mirrors"
    // stash table, since the engine holds it for as long as its context exists.
    mirror->script = duk_get_heapptr(ctx, -1);
    duk_pop(ctx);
    mirror->page = browser_.window();
    mirror->kind = Mirror::Kind::Window;
    window_ = mirror.get();
    mirrorsByPage_[mirror->page.get()] = window_;
    mirrorsById_[mirror->id] = window_;
    // std::move is a mere cast here; the pointer leaves mirror in the assignment itself, after the
    // key has been read from it.
    mirrors_[mirror->script] = std::move(mirror);
}

void ValueBridge::dropAll() {
    releases_.clear();
    for (auto& [script, mirror] : mirrors_) {
        (void)script;
        // The page objects are emptied while the maps still own their mirrors; window_ and the
        // other two maps hold plain pointers, so they must be reset along with mirrors_.
        dropMirror(*mirror);
    }
    mirrors_.clear();
    mirrorsByPage_.clear();
    mirrorsById_.clear();
    window_ = nullptr;
}

void ValueBridge::closed() {
    releases_.clear();
    browser_.clearPageCalls();
    // The position is an index into the log and must go back with it. Left at 5 over an emptied
    // log, it would make pull skip the next five calls.
    seenCalls_ = 0;
}

// ---- Values ----

Value ValueBridge::toValue(duk_idx_t index) {
    duk_context* ctx = engine_.context();
    index = duk_normalize_index(ctx, index);
    switch (duk_get_type(ctx, index)) {
        case DUK_TYPE_NULL:
            return Value(nullptr);
        case DUK_TYPE_BOOLEAN: {
            const bool flag = duk_get_boolean(ctx, index) != 0;
            return Value(flag);
        }
        case DUK_TYPE_NUMBER:
            return profile_.number(duk_get_number(ctx, index));
        case DUK_TYPE_STRING:
            return Value(stringAt(ctx, index));
        case DUK_TYPE_OBJECT:
        case DUK_TYPE_LIGHTFUNC: {
            // Faces are looked for before mirroring, so the plug-in gets its own object back
            // rather than a page object wrapped around the face.
            if (PluginHandle* handle = handleAt(index)) {
                // A plug-in object whose instance's end took it along is no object any more.
                if (handle->ref.references() == 0) return Value(nullptr);
                return Value(handle->ref.get());
            }
            // A function the engine keeps without an object of its own cannot be mirrored.
            if (!duk_get_heapptr(ctx, index)) return Value();
            // For an object not seen before this builds the mirror and, through its properties,
            // mirrors for the objects it refers to. The mirror keeps the page object's reference;
            // the value carries just the pointer.
            return Value(mirrorFor(index).page.get());
        }
        default:
            // Besides undefined, engine types without a counterpart here, such as plain buffers
            // and pointers, arrive as void.
            return Value();
    }
}

// Leaves exactly one value on the stack. If owned holds the reference that came with the value, a
// new face takes it over; life names the instance the object belongs to, or is empty to use the
// running call's.
void ValueBridge::pushValue(const Value& value, ObjectRef* owned, InstanceLifeRef life) {
    duk_context* ctx = engine_.context();
    switch (value.type()) {
        case Value::Type::Void:
            duk_push_undefined(ctx);
            return;
        case Value::Type::Null:
            duk_push_null(ctx);
            return;
        case Value::Type::Bool:
            duk_push_boolean(ctx, value.boolean());
            return;
        case Value::Type::Int32:
            duk_push_int(ctx, value.int32());
            return;
        case Value::Type::Double:
            duk_push_number(ctx, value.number());
            return;
        case Value::Type::String:
            pushString(ctx, value.string());
            return;
        case Value::Type::Object: {
            NPObject* object = value.object();
            const auto mirror = mirrorsByPage_.find(object);
            if (mirror != mirrorsByPage_.end()) {
                // A mirrored page object turns back into the very script object it stands for, so
                // an object the plug-in merely echoes compares equal to the original.
                duk_push_heapptr(ctx, mirror->second->script);
            } else if (owned && owned->get() == object) {
                // The reference is already ours, so it moves into the face; sharing here as well
                // would count it twice.
                pushPluginFace(std::move(*owned), std::move(life));
            } else {
                // Nobody handed over a reference, so the face takes one of its own and gives it
                // back once it is collected.
                pushPluginFace(ObjectRef::share(browser_, object), std::move(life));
            }
            return;
        }
    }
}

void ValueBridge::pushPluginFace(ObjectRef ref, InstanceLifeRef life) {
    duk_context* ctx = engine_.context();
    if (!ref) {
        duk_push_null(ctx);
        return;
    }
    // An object that turns up in the middle of a plug-in call, for example as an argument to a
    // page function, is taken to belong to the innermost running call's instance. Outside such
    // calls it stays without a life, and requireHandle then skips the ended-instance test.
    if (!life && !calls_.empty()) life = calls_.back();
    engine_.pushPreludeFunction("pluginFace");
    // A proxy can be called or constructed only if its target can, so the target is a function
    // although its body does nothing.
    duk_push_c_function(ctx, pluginTargetBody, DUK_VARARGS);
    auto handle = std::make_unique<PluginHandle>();
    handle->ref = std::move(ref);
    handle->life = std::move(life);
    // Ownership passes to the script side here: from now on the handle is freed by
    // finalizePluginTarget.
    duk_push_pointer(ctx, handle.release());
    duk_put_prop_string(ctx, -2, kPluginKey);
    engine_.pushBoundFunction(finalizePluginTarget, 2, this);
    duk_set_finalizer(ctx, -2);
    // The stack holds pluginFace and the target; the call replaces both with the finished face.
    duk_call(ctx, 1);
}

ValueBridge::PluginHandle* ValueBridge::handleAt(duk_idx_t index) {
    duk_context* ctx = engine_.context();
    if (!duk_is_object(ctx, index)) return nullptr;
    duk_get_prop_string(ctx, index, kPluginKey);
    // Gives null when the property is missing or is not a pointer, so ordinary objects, and
    // targets already finalized, count as having no handle.
    void* pointer = duk_get_pointer(ctx, -1);
    duk_pop(ctx);
    return static_cast<PluginHandle*>(pointer);
}

// The plug-in object behind a face. Once its instance ended, every use of it throws: where
// the instance's end took the object along (a browser that deallocates at teardown), and
// where the engine itself refuses objects of an ended instance.
ValueBridge::PluginHandle& ValueBridge::requireHandle(duk_idx_t index) {
    PluginHandle* handle = handleAt(index);
    // throwError must not return, as the next line uses the handle without another test.
    if (!handle) engine_.throwError("not a plug-in object");
    if (handle->ref.references() == 0) engine_.throwError(profile_.endedObjectMessage());
    if (handle->life && handle->life->ended) {
        if (const std::optional<std::string> refusal = profile_.endedInstanceMessage()) {
            engine_.throwError(*refusal);
        }
    }
    return *handle;
}

std::vector<Value> ValueBridge::arrayValues(duk_idx_t index) {
    duk_context* ctx = engine_.context();
    index = duk_normalize_index(ctx, index);
    std::vector<Value> values;
    if (!duk_is_object(ctx, index)) return values;
    // The list follows length, not the elements present: [1, , 3] gives three values with void in
    // the middle.
    const duk_size_t count = duk_get_length(ctx, index);
    for (duk_size_t i = 0; i < count; ++i) {
        duk_get_prop_index(ctx, index, static_cast<duk_uarridx_t>(i));
        values.push_back(toValue(-1));
        duk_pop(ctx);
    }
    return values;
}

Name ValueBridge::keyAt(duk_idx_t index) {
    return nameFor(stringAt(engine_.context(), index));
}

// ---- Mirrors ----

ValueBridge::Mirror& ValueBridge::mirrorFor(duk_idx_t index) {
    duk_context* ctx = engine_.context();
    // The stash table is pushed further down, before the object is duplicated; a relative index of
    // -1 would then name the table instead of the object.
    index = duk_normalize_index(ctx, index);
    void* script = duk_get_heapptr(ctx, index);
    const auto found = mirrors_.find(script);
    if (found != mirrors_.end()) return *found->second;

    auto mirror = std::make_unique<Mirror>();
    mirror->id = nextMirror_++;
    mirror->script = script;
    if (duk_is_array(ctx, index)) {
        mirror->kind = Mirror::Kind::Array;
        mirror->page = browser_.createArray({}, "script array");
    } else if (duk_is_callable(ctx, index)) {
        mirror->kind = Mirror::Kind::Function;
        mirror->page = browser_.createPageObject("script function");
        // One script function serves both ways of calling it; the last flag decides whether
        // callScript uses a plain call or duk_new.
        mirror->page.defineDefaultFunction(scriptFunction(mirror->id, std::nullopt, false));
        mirror->page.defineConstructor(scriptFunction(mirror->id, std::nullopt, true));
    } else {
        mirror->kind = Mirror::Kind::Object;
        mirror->page = browser_.createPageObject("script object");
    }
    // The maps hold a raw heap pointer, so this table is what keeps the script object alive.
    // Without it the engine could free the object and give its address to another, which would
    // then find the wrong mirror.
    engine_.pushStashTable("mirrors");
    duk_dup(ctx, index);
    duk_put_prop_string(ctx, -2, std::to_string(mirror->id).c_str());
    duk_pop(ctx);

    Mirror& made = *mirror;
    // The maps must know the mirror before its properties are pushed: with a.self = a, the push
    // comes back to a and has to find this mirror instead of recursing without end.
    mirrorsByPage_[made.page.get()] = &made;
    mirrorsById_[made.id] = &made;
    mirrors_[script] = std::move(mirror);
    push(made);
    return made;
}

// The script object's own enumerable properties onto its page object: values as values
// (objects mirrored in turn), functions as page functions; what the script removed goes.
void ValueBridge::push(Mirror& mirror) {
    duk_context* ctx = engine_.context();
    struct Entry {
        std::string name;
        std::optional<Value> value;  // none: a function
    };
    // The script object is read in full before the page object is touched. Reading can run getters
    // and create further mirrors, so the two steps are kept apart.
    std::vector<Entry> entries;
    duk_push_heapptr(ctx, mirror.script);
    const duk_idx_t object = duk_get_top_index(ctx);
    // On the window this also leaves out the language's built-ins, which are not enumerable on the
    // global object.
    duk_enum(ctx, object, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(ctx, -1, 1)) {
        Entry entry{stringAt(ctx, -2), std::nullopt};
        // A function stored in an array is an element and travels as a mirrored value; elsewhere
        // it becomes a page function under its name.
        const bool method = mirror.kind != Mirror::Kind::Array && duk_is_callable(ctx, -1);
        if (!method) entry.value = toValue(-1);
        entries.push_back(std::move(entry));
        duk_pop_2(ctx);
    }
    duk_pop(ctx);
    const duk_size_t length = mirror.kind == Mirror::Kind::Array ? duk_get_length(ctx, object) : 0;
    duk_pop(ctx);

    std::vector<std::string> valueNames;
    std::vector<std::string> functionNames;
    for (const Entry& entry : entries) {
        (entry.value ? valueNames : functionNames).push_back(entry.name);
    }
    NameList values(std::move(valueNames));
    NameList functions(std::move(functionNames));
    // A name that changed kind goes too: if x was a value and is now a function, it is missing
    // from the new values, is undefined here, and is defined as a function below.
    for (const std::string& name : mirror.values.names()) {
        if (!values.contains(name)) mirror.page.undefine(nameFor(name));
    }
    for (const std::string& name : mirror.functions.names()) {
        if (!functions.contains(name)) mirror.page.undefine(nameFor(name));
    }
    for (const Entry& entry : entries) {
        if (entry.value) {
            mirror.page.define(nameFor(entry.name), *entry.value);
        } else if (!mirror.functions.contains(entry.name)) {
            // A function known from the last push is left alone even if the script replaced it,
            // because callScript looks the function up by name when it is called.
            mirror.page.defineFunction(entry.name, scriptFunction(mirror.id, entry.name, false));
        }
    }
    if (mirror.kind == Mirror::Kind::Array) {
        // The length is set separately because holes at the end show up in no entry. 2147483647
        // still goes as an int32; 3000000000 goes as a double.
        mirror.page.setLength(length <= 2147483647u ? Value(static_cast<int32_t>(length))
                                                    : Value(static_cast<double>(length)));
    }
    // These lists are what the next push compares against and what dropMirror removes, so they are
    // replaced only after the old ones have been used.
    mirror.values = std::move(values);
    mirror.functions = std::move(functions);
}

void ValueBridge::pushAll() {
    // Pushing can create mirrors and so change the map in mid-loop, hence the copied ids. Mirrors
    // made on the way are pushed by mirrorFor itself. Sorting gives order of creation, independent
    // of the map's.
    std::vector<uint64_t> ids;
    ids.reserve(mirrorsById_.size());
    for (const auto& [id, mirror] : mirrorsById_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const uint64_t id : ids) {
        const auto found = mirrorsById_.find(id);
        if (found != mirrorsById_.end()) push(*found->second);
    }
}

std::optional<Value> ValueBridge::storedValue(const Mirror& mirror, const std::string& name) const {
    // The plug-in may have named the same property by integer or by string: for "3" the integer
    // identifier 3 is tried first, then the string "3".
    if (const auto index = indexName(name)) {
        if (auto value = mirror.page.value(Name(*index))) return value;
    }
    return mirror.page.value(Name(name));
}

// What the plug-in wrote into the page's objects since the last look, into the script objects.
void ValueBridge::pull() {
    const std::vector<PageCall>& calls = browser_.pageCalls();
    // Changes are gathered first and applied afterwards. Writing to a script object can run a
    // setter that calls the plug-in again, which lengthens the log, so the position has already
    // moved on and mirrors are remembered by id rather than by pointer.
    std::vector<std::pair<uint64_t, std::string>> properties;
    std::vector<uint64_t> arrays;
    for (; seenCalls_ < calls.size(); ++seenCalls_) {
        const PageCall& call = calls[seenCalls_];
        if (call.kind != PageCall::Kind::Set && call.kind != PageCall::Kind::Remove) continue;
        const auto found = mirrorsByPage_.find(call.object);
        if (found == mirrorsByPage_.end()) continue;
        Mirror& mirror = *found->second;
        if (mirror.kind == Mirror::Kind::Array && (call.name == "length" || indexName(call.name))) {
            // An array is copied whole, so a hundred element writes in one stretch of the log cost
            // one copy.
            if (std::find(arrays.begin(), arrays.end(), mirror.id) == arrays.end()) {
                arrays.push_back(mirror.id);
            }
        } else {
            // Only the name is kept, since the value is read from the page object later. A
            // property written twice is pulled twice, both times with its final value.
            properties.emplace_back(mirror.id, call.name);
        }
    }
    // Without an engine the entries still count as seen; there is just no script object left to
    // write them to.
    if (!engine_.context()) return;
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

void ValueBridge::pullProperty(Mirror& mirror, const std::string& name) {
    duk_context* ctx = engine_.context();
    const std::optional<Value> value = storedValue(mirror, name);
    // The engine encodes strings its own way, so the converted key is used on the script object,
    // while the mirror's lists keep the page's form.
    const std::string key = utf8ToEngine(name);
    duk_push_heapptr(ctx, mirror.script);
    if (value) {
        pushValue(*value);
        duk_put_prop_lstring(ctx, -2, key.data(), key.size());
        // Recorded as known, so that if the script deletes the property later, the next push
        // removes it from the page object as well.
        mirror.values.add(name);
    } else {
        duk_del_prop_lstring(ctx, -1, key.data(), key.size());
        mirror.values.remove(name);
    }
    duk_pop(ctx);
}

void ValueBridge::pullArray(Mirror& mirror) {
    duk_context* ctx = engine_.context();
    const Value length = mirror.page.length();
    const int32_t count = length.type() == Value::Type::Int32 ? length.int32() : 0;
    duk_push_heapptr(ctx, mirror.script);
    duk_push_int(ctx, count);
    // Setting the length first cuts off the tail: going from 5 to 3 deletes elements 3 and 4 in
    // the script, and the step after it drops the same names from the mirror's list.
    duk_put_prop_string(ctx, -2, "length");
    mirror.values.removeIf([&](const std::string& name) {
        const auto index = indexName(name);
        return index && *index >= count;
    });
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        if (const std::optional<Value> value = mirror.page.value(Name(i))) {
            pushValue(*value);
            duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
            mirror.values.add(name);
        } else {
            // A hole on the page side is deleted rather than set to undefined, so it stays a hole
            // in the script.
            duk_del_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
            mirror.values.remove(name);
        }
    }
    duk_pop(ctx);
}

// Mirrors that nothing but other unreachable mirrors refers to go: their page objects are
// emptied (so cycles among them end) and given back. Reachable are the window and every page
// object with a reference beyond ours and those of mirrors' properties, and what they hold.
void ValueBridge::collectMirrors() {
    std::unordered_map<Mirror*, std::vector<Mirror*>> edges;
    std::unordered_map<Mirror*, uint32_t> held;
    for (auto& [script, mirror] : mirrors_) {
        (void)script;
        for (const std::string& name : mirror->values.names()) {
            const std::optional<Value> value = storedValue(*mirror, name);
            if (!value || !value->isObject()) continue;
            const auto target = mirrorsByPage_.find(value->object());
            if (target == mirrorsByPage_.end()) continue;
            edges[mirror.get()].push_back(target->second);
            // Counted once per property, so an object stored under two names is held twice,
            // matching the two references those properties have on it.
            ++held[target->second];
        }
    }
    std::vector<Mirror*> pending;
    std::unordered_map<Mirror*, bool> reached;
    for (auto& [script, mirror] : mirrors_) {
        (void)script;
        const uint32_t references = mirror->page.references();
        // One reference is the mirror's own. A page object stored in a single mirrored property
        // has 2, which equals 1 + 1, so nothing outside holds it; if the plug-in retains it too, 3
        // is more than 2 and it becomes a starting point.
        if (mirror.get() == window_ || references > 1 + held[mirror.get()]) {
            pending.push_back(mirror.get());
        }
    }
    while (!pending.empty()) {
        Mirror* next = pending.back();
        pending.pop_back();
        // Marked on the first visit, so objects that refer to each other do not keep the loop
        // going.
        if (reached[next]) continue;
        reached[next] = true;
        for (Mirror* target : edges[next]) pending.push_back(target);
    }
    // Keys are collected first because erasing from mirrors_ while looping over it would
    // invalidate the loop.
    std::vector<void*> unreached;
    for (auto& [script, mirror] : mirrors_) {
        if (!reached[mirror.get()]) unreached.push_back(script);
    }
    if (unreached.empty()) return;
    duk_context* ctx = engine_.context();
    engine_.pushStashTable("mirrors");
    for (void* script : unreached) {
        Mirror& mirror = *mirrors_.at(script);
        // This lets the engine free the script object, after which script serves purely as a map
        // key and must not be used as an object.
        duk_del_prop_string(ctx, -1, std::to_string(mirror.id).c_str());
        // Must come before dropMirror, which resets the page reference this key is taken from.
        mirrorsByPage_.erase(mirror.page.get());
        mirrorsById_.erase(mirror.id);
        dropMirror(mirror);
    }
    duk_pop(ctx);
    // Last, because mirrors_ owns the mirrors used in the loop above. If the script object
    // survives and is handed over again, it gets a new mirror and a new page object.
    for (void* script : unreached) mirrors_.erase(script);
}

void ValueBridge::dropMirror(Mirror& mirror) {
    // An empty page reference means the mirror has been dropped already, so a second call does
    // nothing.
    if (!mirror.page) return;
    // From the last: the page object then never moves the rest of its properties up.
    const std::vector<std::string>& values = mirror.values.names();
    for (auto name = values.rbegin(); name != values.rend(); ++name) {
        mirror.page.undefine(nameFor(*name));
    }
    for (const std::string& name : mirror.functions.names()) mirror.page.undefine(nameFor(name));
    mirror.values.clear();
    mirror.functions.clear();
    mirror.page.reset();
}

testbrowser::PageFunction ValueBridge::scriptFunction(uint64_t id,
                                                      std::optional<std::string> method,
                                                      bool construct) {
    // The function keeps the mirror's id, not a pointer: the plug-in may hold on to it after the
    // mirror is collected, and callScript then finds no such id and fails the call.
    return [this, id, method = std::move(method), construct](const std::vector<Value>& args) {
        return callScript(id, method, construct, args);
    };
}

// A page function called by the plug-in (or an asynchronous call it posted): the script's
// function runs with what the plug-in wrote brought over first; its answer goes back, and a
// function that is missing or throws fails the call, as in a browser.
std::optional<Value> ValueBridge::callScript(uint64_t id, const std::optional<std::string>& method,
                                             bool construct, const std::vector<Value>& args) {
    if (!engine_.context() || engine_.ending()) return std::nullopt;
    const auto found = mirrorsById_.find(id);
    if (found == mirrorsById_.end()) return std::nullopt;
    Mirror* mirror = found->second;
    std::optional<Value> result;
    // While this is above zero, tidy leaves the call log alone, since plug-in code further out
    // still has writes to be pulled from it.
    ++scriptDepth_;
    const std::string where = method ? "in the page function \"" + *method + "\" the plug-in called"
                                     : "in a page function the plug-in called";
    engine_.protectedCall(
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
                // duk_call_method expects function, this value, arguments; duk_new expects
                // constructor and arguments, so undefined goes in as the this value for plain
                // calls only.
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
            // The plug-in goes on running after this, so it must find whatever the function
            // changed in script objects.
            pushAll();
        },
        where);
    --scriptDepth_;
    return result;
}

std::optional<Value> ValueBridge::evaluate(const std::string& script) {
    if (!engine_.context() || engine_.ending()) return std::nullopt;
    std::optional<Value> result;
    ++scriptDepth_;
    engine_.protectedCall(
        [&](duk_context* ctx) {
            pull();
            const std::string source = utf8ToEngine(script);
            // On failure the error sits where the result would be, so the same pop fits both
            // cases. The push follows either way, as a script may have changed objects before it
            // threw.
            if (duk_peval_lstring(ctx, source.data(), source.size()) == 0) result = toValue(-1);
            duk_pop(ctx);
            pushAll();
        },
        "in a script the plug-in asked the page to evaluate");
    --scriptDepth_;
    return result;
}

// ---- Turns ----

void ValueBridge::pullWrites() {
    // Writing into script objects can run setters that throw, and no script is running here to
    // catch that, hence the protected call.
    engine_.protectedCall([this](duk_context*) { pull(); },
                          "while the plug-in's writes were brought over");
}

void ValueBridge::tidy() {
    releases_.clear();
    // Clearing discards entries not yet pulled, so the plug-in's writes must have been brought
    // over by now. Inside a call the log stays, because that call's pull still reads from it.
    if (scriptDepth_ == 0 && calls_.empty()) {
        browser_.clearPageCalls();
        seenCalls_ = 0;
    }
    engine_.protectedCall([this](duk_context*) { collectMirrors(); }, "while tidying up");
}

ValueBridge::PluginCall::PluginCall(ValueBridge& bridge, InstanceLifeRef life) : bridge_(bridge) {
    // Pushed before the life goes onto the stack: if a constructor throws, its destructor does not
    // run, and a life already added would stay on calls_.
    bridge_.pushAll();
    bridge_.calls_.push_back(std::move(life));
}

ValueBridge::PluginCall::~PluginCall() {
    bridge_.calls_.pop_back();
    bridge_.pull();
}

// ---- The plug-in object traps the prelude's faces call ----

// What a call into the plug-in answers the page: an exception the plug-in set becomes an
// Error with its message, whatever the call answered; a call that failed without one gets the
// browser's own message.
template <typename Call>
duk_ret_t ValueBridge::callPlugin(Call&& call, const PluginHandle& handle,
                                  const std::string& failure) {
    Reply reply;
    {
        // The inner scope ends before the reply is looked at, so the plug-in's writes have reached
        // the script objects by the time script sees a result or an exception.
        PluginCall during(*this, handle.life);
        reply = call();
    }
    if (reply.exception) engine_.throwError(*reply.exception);
    if (!reply.ok) {
        // The instance may have ended during the call and taken the object along; that gets its
        // own message instead of the general failure.
        if (handle.ref.references() == 0) engine_.throwError(profile_.endedObjectMessage());
        engine_.throwError(failure);
    }
    // The reply brings its own reference to a returned object, and a new face takes that over.
    pushValue(reply.value, &reply.object, handle.life);
    return 1;
}

duk_ret_t ValueBridge::npHas(duk_context* ctx) {
    ValueBridge& bridge = ScriptEngine::ownerOf<ValueBridge>(ctx);
    PluginHandle& handle = bridge.requireHandle(0);
    const Name name = bridge.keyAt(1);
    // 0 means neither, 1 a property, 2 a method. Properties are asked for first, so a name that is
    // both counts as a property.
    int kind = 0;
    {
        PluginCall call(bridge, handle.life);
        if (handle.ref.hasProperty(name)) {
            kind = 1;
        } else if (handle.ref.hasMethod(name)) {
            kind = 2;
        }
    }
    duk_push_int(ctx, kind);
    return 1;
}

duk_ret_t ValueBridge::npGet(duk_context* ctx) {
    ValueBridge& bridge = ScriptEngine::ownerOf<ValueBridge>(ctx);
    PluginHandle& handle = bridge.requireHandle(0);
    const Name name = bridge.keyAt(1);
    return bridge.callPlugin([&] { return handle.ref.getProperty(name); }, handle,
                             bridge.profile_.getPropertyFailed());
}

duk_ret_t ValueBridge::npSet(duk_context* ctx) {
    ValueBridge& bridge = ScriptEngine::ownerOf<ValueBridge>(ctx);
    PluginHandle& handle = bridge.requireHandle(0);
    const Name name = bridge.keyAt(1);
    const Value value = bridge.toValue(2);
    // setProperty answers just true or false, so an exception is recognised by the browser's list
    // growing: from 2 entries to 3, the last one is this call's.
    const std::size_t before = bridge.browser_.exceptions().size();
    bool written = false;
    {
        PluginCall call(bridge, handle.life);
        written = handle.ref.setProperty(name, value);
    }
    if (bridge.browser_.exceptions().size() > before) {
        bridge.engine_.throwError(bridge.browser_.exceptions().back().message);
    }
    if (!written) bridge.engine_.throwError(bridge.profile_.setPropertyFailed());
    return 0;
}

duk_ret_t ValueBridge::npDelete(duk_context* ctx) {
    ValueBridge& bridge = ScriptEngine::ownerOf<ValueBridge>(ctx);
    PluginHandle& handle = bridge.requireHandle(0);
    const Name name = bridge.keyAt(1);
    bool removed = false;
    {
        PluginCall call(bridge, handle.life);
        removed = handle.ref.removeProperty(name);
    }
    // A refused removal is answered with false rather than thrown, unlike a refused write in
    // npSet.
    duk_push_boolean(ctx, removed);
    return 1;
}

duk_ret_t ValueBridge::npCall(duk_context* ctx) {
    ValueBridge& bridge = ScriptEngine::ownerOf<ValueBridge>(ctx);
    PluginHandle& handle = bridge.requireHandle(0);
    const Name name = bridge.keyAt(1);
    // Converted before the plug-in call begins, so objects among the arguments already have their
    // mirrors when the call pushes them.
    const std::vector<Value> args = bridge.arrayValues(2);
    return bridge.callPlugin([&] { return handle.ref.invoke(name, args); }, handle,
                             bridge.profile_.invokeFailed());
}

duk_ret_t ValueBridge::npCallDefault(duk_context* ctx) {
    ValueBridge& bridge = ScriptEngine::ownerOf<ValueBridge>(ctx);
    PluginHandle& handle = bridge.requireHandle(0);
    const std::vector<Value> args = bridge.arrayValues(1);
    return bridge.callPlugin([&] { return handle.ref.invokeDefault(args); }, handle,
                             bridge.profile_.invokeFailed());
}

duk_ret_t ValueBridge::npConstruct(duk_context* ctx) {
    ValueBridge& bridge = ScriptEngine::ownerOf<ValueBridge>(ctx);
    PluginHandle& handle = bridge.requireHandle(0);
    const std::vector<Value> args = bridge.arrayValues(1);
    return bridge.callPlugin([&] { return handle.ref.construct(args); }, handle,
                             bridge.profile_.invokeFailed());
}

// The engine collected a face: its reference is given back between turns, never in the middle
// of whatever the collection interrupted.
duk_ret_t ValueBridge::finalizePluginTarget(duk_context* ctx) {
    duk_get_prop_string(ctx, 0, kPluginKey);
    auto* handle = static_cast<PluginHandle*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    // A finalizer can run again for the same object; the pointer cleared below makes that second
    // run end here instead of freeing the handle twice.
    if (!handle) return 0;
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kPluginKey);
    // tidy clears this list, and that is when the plug-in may actually see its object released.
    ScriptEngine::ownerOf<ValueBridge>(ctx).releases_.push_back(std::move(handle->ref));
    delete handle;
    return 0;
}

duk_ret_t ValueBridge::pluginTargetBody(duk_context*) {
    return 0;  // calls go through the face's traps
}

}  // namespace tolvex::pagehost
