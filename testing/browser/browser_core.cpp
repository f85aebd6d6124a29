#include "browser/browser_core.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "browser/identifiers.h"
#include "browser/page_object.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOLVEX_TESTBROWSER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVEX_TESTBROWSER_ASAN 1
#endif
#endif
#if defined(TOLVEX_TESTBROWSER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace tolvex::testbrowser::detail {

bool functionTableIntact();  // function_table.cpp

namespace {

std::atomic<Core*> currentCore{nullptr};

// Memory still in use when a browser ends (blocks and objects the plug-in kept) stays
// allocated and reachable from here, so nothing the plug-in holds turns into a dangling
// pointer or a leak report of the process.
std::vector<void*>& keptForever() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}

// Freed memory is kept, filled and, under AddressSanitizer, made unreadable until the browser
// ends: the address is not handed out again, so a second free or a late use is caught.
void retire(void* memory, std::size_t size) {
    std::memset(memory, 0xDD, size);
#if defined(TOLVEX_TESTBROWSER_ASAN)
    ASAN_POISON_MEMORY_REGION(memory, size);
#endif
}

void giveBack(void* memory, std::size_t size) {
#if defined(TOLVEX_TESTBROWSER_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(memory, size);
#else
    (void)size;
#endif
    std::free(memory);
}

std::string bytes(std::size_t size) {
    return std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

}  // namespace

// ---- FaultPlan ----

void FaultPlan::arm(std::uint64_t nth, FaultMode mode) {
    nth_ = nth;
    mode_ = mode;
    seen_ = 0;
    refused_ = 0;
}

void FaultPlan::clear() {
    nth_ = 0;
}

bool FaultPlan::refuseNext() {
    if (nth_ == 0) return false;
    ++seen_;
    const bool refuse = mode_ == FaultMode::Once ? seen_ == nth_ : seen_ >= nth_;
    if (refuse) ++refused_;
    return refuse;
}

// ---- Life ----

Core::Core(Browser& browser, BrowserOptions options)
    : browser_(browser),
      mainThread_(std::this_thread::get_id()),
      atDestroy_(options.pendingCallsAtDestroy) {
    teardown = options.instanceTeardown;
    Core* none = nullptr;
    if (!currentCore.compare_exchange_strong(none, this)) {
        throw std::logic_error("a test browser already exists; only one may exist at a time");
    }
    window_ = createPage("window", false);
}

Core::~Core() {
    if (loadedPlugins > 0) {
        std::fprintf(stderr, "test browser: ended while %d plug-in(s) are still loaded\n",
                     loadedPlugins);
        std::abort();
    }
    closePage();
    for (auto& [memory, block] : blocks_) {
        if (block.freed) {
            giveBack(memory, std::max<std::size_t>(block.size, 1));
        } else {
            keptForever().push_back(memory);
        }
    }
    for (const Storage& storage : deadStorage_) giveBack(storage.memory, storage.size);
    for (auto& [object, record] : objects_) {
        if (record.alive) keptForever().push_back(object);
    }
    currentCore.store(nullptr);
}

Core* Core::current() {
    return currentCore.load();
}

Core* enter(const char* slot) {
    Core* core = Core::current();
    if (!core) {
        std::fprintf(stderr, "test browser: %s called while no browser exists\n", slot);
        std::abort();
    }
    if (!core->onMainThread()) {
        core->violation(slot, "called on a thread other than the browser's main thread");
        return nullptr;
    }
    core->countEntry(slot);
    return core;
}

std::map<std::string, std::uint64_t> Core::entryCounts() const {
    std::map<std::string, std::uint64_t> counts(entryCounts_.begin(), entryCounts_.end());
    if (const std::uint64_t posted = asyncCallsPosted_.load()) {
        counts["pluginthreadasynccall"] = posted;
    }
    return counts;
}

void Core::clearEntryCounts() {
    entryCounts_.clear();
    asyncCallsPosted_.store(0);
}

// ---- Records ----

void Core::violation(std::string slot, std::string what) {
    std::lock_guard lock(violationsMutex_);
    violations_.push_back(Violation{std::move(slot), std::move(what)});
}

std::vector<Violation> Core::violations() const {
    std::lock_guard lock(violationsMutex_);
    return violations_;
}

std::string Core::describe(NPObject* object) const {
    if (!object) return "no object";
    const ObjectRecord* record = find(object);
    if (!record) return "an object the browser never created";
    if (record->origin == ObjectOrigin::Page) return "page object '" + record->label + "'";
    if (auto named = classNames.find(record->npClass); named != classNames.end()) {
        return "class " + named->second;
    }
    char text[64];
    std::snprintf(text, sizeof text, "class at %p", static_cast<const void*>(record->npClass));
    return text;
}

// ---- Memory ----

void* Core::pluginAllocate(uint32_t size) {
    if (allocationFaults.refuseNext()) return nullptr;
    return allocate(size);
}

void* Core::allocate(std::size_t size) {
    void* block = std::malloc(std::max<std::size_t>(size, 1));
    if (!block) return nullptr;
    blocks_[block] = BlockRecord{size, ++allocations_, false};
    return block;
}

void Core::free(void* block, const char* slot) {
    if (!block) return;
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        violation(slot, "frees memory the browser never allocated");
        return;
    }
    BlockRecord& record = found->second;
    if (record.freed) {
        violation(slot, "frees block #" + std::to_string(record.allocation) + " (" +
                            bytes(record.size) + ") a second time");
        return;
    }
    record.freed = true;
    retire(block, std::max<std::size_t>(record.size, 1));
}

std::size_t Core::liveBlocks() const {
    return static_cast<std::size_t>(std::count_if(
        blocks_.begin(), blocks_.end(), [](const auto& entry) { return !entry.second.freed; }));
}

// ---- Objects ----

void Core::track(NPObject* object, NPClass* npClass, ObjectOrigin origin, std::string label) {
    // A plug-in object may come back at the address of one that ended; browser-made ones
    // never do, their storage is kept.
    objects_[object] = ObjectRecord{
        npClass, origin, std::move(label), ++objectSerial_, true, false, nullptr, false, {}, {}};
    object->_class = npClass;
    object->referenceCount = 1;
}

NPObject* Core::createObject(NPP npp, NPClass* npClass, const char* slot) {
    if (!plausibleInstance(npp, slot)) return nullptr;
    if (!npClass) {
        violation(slot, "names no class");
        return nullptr;
    }
    if (creationFaults.refuseNext()) return nullptr;
    NPObject* object = nullptr;
    ObjectOrigin origin = ObjectOrigin::PluginAllocate;
    if (npClass->allocate) {
        object = npClass->allocate(npp, npClass);
        if (!object) return nullptr;
        if (const ObjectRecord* record = find(object); record && record->alive) {
            violation(slot,
                      "allocate answered an object that is still alive (" + describe(object) + ")");
            return nullptr;
        }
    } else {
        object = static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
        if (!object) return nullptr;
        origin = ObjectOrigin::BrowserHeader;
    }
    track(object, npClass, origin, std::string());
    objects_[object].instance = npp;
    return object;
}

PageObject* Core::createPage(std::string label, bool isArray) {
    void* storage = std::malloc(sizeof(PageObject));
    if (!storage) throw std::bad_alloc();
    auto* page = new (storage) PageObject(*this, label, isArray);
    track(page, pageClass(), ObjectOrigin::Page, std::move(label));
    return page;
}

void Core::discardPageStorage(PageObject* page) {
    retire(page, sizeof(PageObject));
    deadStorage_.push_back(Storage{page, sizeof(PageObject)});
}

const ObjectRecord* Core::find(NPObject* object) const {
    auto found = objects_.find(object);
    return found == objects_.end() ? nullptr : &found->second;
}

ObjectRecord* Core::live(NPObject* object, const char* slot) {
    if (!object) {
        violation(slot, "uses a null object");
        return nullptr;
    }
    auto found = objects_.find(object);
    if (found == objects_.end()) {
        violation(slot, "uses an object the browser never created");
        return nullptr;
    }
    if (!found->second.alive) {
        violation(slot, "uses a deallocated object (" + describe(object) + ")");
        return nullptr;
    }
    return &found->second;
}

std::size_t Core::liveObjectCount() const {
    return static_cast<std::size_t>(std::count_if(
        objects_.begin(), objects_.end(), [](const auto& entry) { return entry.second.alive; }));
}

NPObject* Core::retain(NPObject* object, const char* slot) {
    if (!object) return nullptr;
    if (!live(object, slot)) return nullptr;
    ++object->referenceCount;
    return object;
}

void Core::release(NPObject* object, const char* slot) {
    if (!object) return;
    if (const ObjectRecord* found = find(object);
        found && (found->forceDeallocated || (found->alive && found->origin != ObjectOrigin::Page &&
                                              tornDownByForce(found->instance)))) {
        return;  // its teardown ended it, or is about to: a late release by the page is nothing
    }
    ObjectRecord* record = live(object, slot);
    if (record) decrement(object, *record, slot);
}

void Core::decrement(NPObject* object, ObjectRecord& record, const char* slot) {
    if (object->referenceCount == 0) {
        violation(slot, "releases a live object whose count is already 0 (" + describe(object) +
                            "): its header was overwritten");
        return;
    }
    if (--object->referenceCount == 0) end(object, record);
}

void Core::end(NPObject* object, ObjectRecord& record) {
    // Dead before its deallocate runs: anything that reaches it from there on is a violation.
    record.alive = false;
    CallingFor calling(*this, record.instance);
    dispose(object, record.npClass);
}

void Core::dispose(NPObject* object, NPClass* npClass) {
    if (npClass->deallocate) {
        npClass->deallocate(object);
    } else {
        retire(object, sizeof(NPObject));
        deadStorage_.push_back(Storage{object, sizeof(NPObject)});
    }
}

// ---- The plug-in's references ----

NPP Core::instanceOf(NPObject* object) const {
    const ObjectRecord* record = find(object);
    return record ? record->instance : nullptr;
}

std::uint64_t Core::serialOf(NPObject* object) const {
    const ObjectRecord* record = find(object);
    return record ? record->serial : 0;
}

bool Core::endedByTeardown(std::uint64_t serial) const {
    return serial != 0 && forceDeallocatedSerials_.contains(serial);
}

NPP Core::attribute(NPP npp) const {
    if (npp) return npp;
    for (auto calling = callingFor_.rbegin(); calling != callingFor_.rend(); ++calling) {
        if (*calling) return *calling;
    }
    std::lock_guard lock(asyncMutex_);
    return liveInstances_.size() == 1 ? *liveInstances_.begin() : nullptr;
}

uint32_t Core::pluginReferences(const ObjectRecord& record, std::optional<NPP> instance) const {
    uint32_t references = 0;
    for (const PluginHold& hold : record.pluginHolds) {
        if (!instance || hold.instance == *instance) references += hold.references;
    }
    return references;
}

void Core::pluginGained(NPObject* object, NPP npp) {
    auto found = objects_.find(object);
    if (found == objects_.end() || !found->second.alive ||
        found->second.origin != ObjectOrigin::Page) {
        return;
    }
    const NPP instance = attribute(npp);
    for (PluginHold& hold : found->second.pluginHolds) {
        if (hold.instance == instance) {
            ++hold.references;
            return;
        }
    }
    found->second.pluginHolds.push_back(PluginHold{instance, 1});
}

void Core::pluginReceived(NPP npp, NPObject* callee, const NPVariant& result) {
    const ObjectRecord* record = find(callee);
    // What a plug-in object answers carries references the plug-in took itself.
    if (!record || record->origin != ObjectOrigin::Page) return;
    if (result.type == NPVariantType_Object) pluginGained(result.value.objectValue, npp);
}

PluginHold* Core::holdToGiveBack(ObjectRecord& record, NPP hint) {
    const NPP preferred = attribute(hint);
    PluginHold* chosen = nullptr;
    for (PluginHold& hold : record.pluginHolds) {
        if (hold.references == 0) continue;
        const bool forced = tornDownByForce(hold.instance);
        const bool chosenForced = chosen && tornDownByForce(chosen->instance);
        if (!chosen || (chosenForced && !forced) ||
            (!forced && hold.instance == preferred && chosen->instance != preferred)) {
            chosen = &hold;
        }
    }
    return chosen;
}

void Core::pluginHandedOver(NPObject* object, NPP hint) {
    auto found = objects_.find(object);
    if (found == objects_.end() || !found->second.alive ||
        found->second.origin != ObjectOrigin::Page) {
        return;
    }
    if (PluginHold* hold = holdToGiveBack(found->second, hint)) --hold->references;
}

bool Core::pluginMayUse(NPObject* object, const char* slot) {
    const ObjectRecord* record = object ? find(object) : nullptr;
    if (!record) return true;  // live() tells what is wrong with it
    if (record->origin != ObjectOrigin::Page) {
        if (record->forceDeallocated) {
            violation(slot,
                      "uses an object the browser force-deallocated when its instance was "
                      "destroyed (" +
                          describe(object) + ")");
            return false;
        }
        if (record->alive && tornDownByForce(record->instance)) {
            violation(slot,
                      "uses an object of an instance already destroyed (" + describe(object) + ")");
            return false;
        }
        return true;
    }
    // While the objects of an instance are deallocated by force, the page objects the browser
    // released for it are gone for the plug-in, unless it still holds them for another one.
    if (forceDeallocating_ && record->alive &&
        std::find(record->givenBack.begin(), record->givenBack.end(), forceDeallocating_) !=
            record->givenBack.end()) {
        uint32_t heldElsewhere = 0;
        for (const PluginHold& hold : record->pluginHolds) {
            if (!tornDownByForce(hold.instance)) heldElsewhere += hold.references;
        }
        if (heldElsewhere == 0) {
            violation(slot, "uses " + describe(object) +
                                " from the forced deallocation of its instance's objects, after "
                                "the browser gave back the plug-in's reference");
            return false;
        }
    }
    return true;
}

NPObject* Core::pluginRetain(NPObject* object, const char* slot) {
    if (!object || !pluginMayUse(object, slot) || !retain(object, slot)) return nullptr;
    pluginGained(object, nullptr);
    return object;
}

void Core::pluginRelease(NPObject* object, const char* slot) {
    if (!object) return;
    auto found = objects_.find(object);
    if (found != objects_.end() && found->second.alive &&
        found->second.origin == ObjectOrigin::Page) {
        ObjectRecord& record = found->second;
        if (PluginHold* hold = holdToGiveBack(record, nullptr)) {
            if (tornDownByForce(hold->instance)) {
                violation(slot, "releases a reference to " + describe(object) +
                                    " that it held for an instance already destroyed");
            }
            --hold->references;
        } else if (!record.givenBack.empty()) {
            // The browser released it in the plug-in's stead: this one would be one too many.
            violation(slot, "releases " + describe(object) +
                                ", whose reference the browser gave back when its instance "
                                "was destroyed");
            return;
        }
        decrement(object, record, slot);
        return;
    }
    if (!pluginMayUse(object, slot)) return;
    if (ObjectRecord* record = live(object, slot)) decrement(object, *record, slot);
}

void Core::expectAlive(NPObject* object) {
    auto found = objects_.find(object);
    if (found == objects_.end()) {
        violation("expectAlive", "names an object the browser never created");
        return;
    }
    found->second.expectedAlive = true;
}

// ---- Script values ----

std::optional<Value> Core::read(const NPVariant& variant, const char* slot) {
    switch (variant.type) {
        case NPVariantType_Bool: {
            // A browser reads the byte as a C++ bool: any other byte than 0 or 1 is an invalid
            // value in a JavaScript engine, which crashes on it.
            unsigned char byte = 0;
            std::memcpy(&byte, &variant.value.boolValue, 1);
            if (byte > 1) {
                violation(slot, "passes a boolean whose byte is " + std::to_string(byte) +
                                    " (a browser takes only 0 or 1)");
                return std::nullopt;
            }
            return Value::fromVariant(variant);
        }
        case NPVariantType_Void:
        case NPVariantType_Null:
        case NPVariantType_Int32:
        case NPVariantType_Double:
            return Value::fromVariant(variant);
        case NPVariantType_String:
            if (variant.value.stringValue.UTF8Length > 0 &&
                !variant.value.stringValue.UTF8Characters) {
                violation(slot, "passes a string of " +
                                    bytes(variant.value.stringValue.UTF8Length) +
                                    " without characters");
                return std::nullopt;
            }
            return Value::fromVariant(variant);
        case NPVariantType_Object:
            if (!live(variant.value.objectValue, slot)) return std::nullopt;
            return Value(variant.value.objectValue);
    }
    violation(slot,
              "passes a variant of unknown type " + std::to_string(static_cast<int>(variant.type)));
    return std::nullopt;
}

bool Core::readAll(const NPVariant* args, uint32_t count, const char* slot,
                   std::vector<Value>& values) {
    values.clear();
    if (count > 0 && !args) {
        violation(slot, "passes " + std::to_string(count) + " arguments without an array");
        return false;
    }
    bool wellFormed = true;
    for (uint32_t i = 0; i < count; ++i) {
        std::optional<Value> value = read(args[i], slot);
        wellFormed = wellFormed && value.has_value();
        values.push_back(value.value_or(Value()));
    }
    return wellFormed;
}

void Core::write(const Value& value, NPVariant& out) {
    out.type = NPVariantType_Void;
    switch (value.type()) {
        case Value::Type::Void:
            break;
        case Value::Type::Null:
            out.type = NPVariantType_Null;
            break;
        case Value::Type::Bool:
            out.type = NPVariantType_Bool;
            out.value.boolValue = value.boolean();
            break;
        case Value::Type::Int32:
            out.type = NPVariantType_Int32;
            out.value.intValue = value.int32();
            break;
        case Value::Type::Double:
            out.type = NPVariantType_Double;
            out.value.doubleValue = value.number();
            break;
        case Value::Type::String: {
            // As real browsers do: a block of the length and a terminating zero, also for an
            // empty string, so a receiver that gives back only non-empty strings leaks.
            const std::string& text = value.string();
            auto* characters = static_cast<char*>(allocate(text.size() + 1));
            if (!characters) return;
            std::memcpy(characters, text.data(), text.size());
            characters[text.size()] = '\0';
            out.type = NPVariantType_String;
            out.value.stringValue.UTF8Characters = characters;
            out.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
            break;
        }
        case Value::Type::Object:
            if (retain(value.object(), "passing an object")) {
                out.type = NPVariantType_Object;
                out.value.objectValue = value.object();
            }
            break;
    }
}

void Core::releaseVariant(NPVariant& variant, const char* slot) {
    switch (variant.type) {
        case NPVariantType_String: {
            const NPUTF8* characters = variant.value.stringValue.UTF8Characters;
            if (characters) free(const_cast<NPUTF8*>(characters), slot);
            break;
        }
        case NPVariantType_Object:
            release(variant.value.objectValue, slot);
            break;
        case NPVariantType_Void:
        case NPVariantType_Null:
        case NPVariantType_Bool:
        case NPVariantType_Int32:
        case NPVariantType_Double:
            break;
        default:
            violation(slot, "releases a variant of unknown type " +
                                std::to_string(static_cast<int>(variant.type)));
            break;
    }
    variant.type = NPVariantType_Void;
}

bool Core::validIdentifier(NPIdentifier identifier, const char* slot) {
    if (findIdentifier(identifier)) return true;
    violation(slot, "uses a value that is no identifier");
    return false;
}

// ---- Dispatch ----

namespace {

bool voidResult(Core& core, NPVariant* result, const char* slot) {
    if (!result) {
        core.violation(slot, "gives no result slot");
        return false;
    }
    result->type = NPVariantType_Void;
    return true;
}

}  // namespace

bool Core::invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                  NPVariant* result, const char* slot) {
    ObjectRecord* record = live(object, slot);
    std::vector<Value> values;
    if (!record || !validIdentifier(name, slot) || !readAll(args, count, slot, values) ||
        !voidResult(*this, result, slot)) {
        return false;
    }
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->invoke && npClass->invoke(object, name, args, count, result);
}

bool Core::invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result,
                         const char* slot) {
    ObjectRecord* record = live(object, slot);
    std::vector<Value> values;
    if (!record || !readAll(args, count, slot, values) || !voidResult(*this, result, slot)) {
        return false;
    }
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->invokeDefault && npClass->invokeDefault(object, args, count, result);
}

bool Core::construct(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result,
                     const char* slot) {
    ObjectRecord* record = live(object, slot);
    std::vector<Value> values;
    if (!record || !readAll(args, count, slot, values) || !voidResult(*this, result, slot)) {
        return false;
    }
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->structVersion >= NP_CLASS_STRUCT_VERSION_CTOR && npClass->construct &&
           npClass->construct(object, args, count, result);
}

bool Core::hasMethod(NPObject* object, NPIdentifier name, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->hasMethod && npClass->hasMethod(object, name);
}

bool Core::hasProperty(NPObject* object, NPIdentifier name, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->hasProperty && npClass->hasProperty(object, name);
}

bool Core::getProperty(NPObject* object, NPIdentifier name, NPVariant* result, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot) || !voidResult(*this, result, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->getProperty && npClass->getProperty(object, name, result);
}

bool Core::setProperty(NPObject* object, NPIdentifier name, const NPVariant* value,
                       const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    if (!value) {
        violation(slot, "gives no value");
        return false;
    }
    if (!read(*value, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->setProperty && npClass->setProperty(object, name, value);
}

bool Core::removeProperty(NPObject* object, NPIdentifier name, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record || !validIdentifier(name, slot)) return false;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->removeProperty && npClass->removeProperty(object, name);
}

bool Core::enumerate(NPObject* object, NPIdentifier** names, uint32_t* count, const char* slot) {
    ObjectRecord* record = live(object, slot);
    if (!record) return false;
    if (!names || !count) {
        violation(slot, "gives no place for the list");
        return false;
    }
    *names = nullptr;
    *count = 0;
    NPClass* npClass = record->npClass;
    CallingFor calling(*this, record->instance);
    return npClass->structVersion >= NP_CLASS_STRUCT_VERSION_ENUM && npClass->enumerate &&
           npClass->enumerate(object, names, count);
}

void Core::setException(NPObject* object, const NPUTF8* message) {
    if (object) live(object, "setexception");
    if (!message) violation("setexception", "gives no message");
    exceptions.push_back(RecordedException{object, describe(object), message ? message : ""});
}

// ---- Instances ----

NPP Core::newInstanceHandle() {
    NPP_t& handle = instanceHandles_.emplace_back(NPP_t{nullptr, this});
    madeInstances_.insert(&handle);
    std::lock_guard lock(asyncMutex_);
    liveInstances_.insert(&handle);
    return &handle;
}

void Core::instanceDestroyed(NPP npp) {
    instanceEnded(npp);
    if (teardown == InstanceTeardown::ForceDeallocate) forceTeardown(npp);
}

void Core::instanceEnded(NPP npp) {
    std::lock_guard lock(asyncMutex_);
    liveInstances_.erase(npp);
    if (atDestroy_ != PendingCallsAtDestroy::Drop) return;
    std::erase_if(pending_, [&](const PendingCall& call) {
        if (call.instance != npp) return false;
        asyncEvents_.push_back(AsyncEvent{AsyncEvent::Kind::DroppedAtDestroy, npp});
        return true;
    });
}

bool Core::isLiveInstance(NPP npp) const {
    std::lock_guard lock(asyncMutex_);
    return liveInstances_.contains(npp);
}

bool Core::plausibleInstance(NPP npp, const char* slot) {
    if (!npp) return true;
    if (!madeInstances_.contains(npp)) {
        violation(slot, "uses an instance handle the browser never made");
        return false;
    }
    if (!isLiveInstance(npp)) {
        violation(slot, "uses the handle of an instance that has ended");
        return false;
    }
    return true;
}

// ---- Teardown ----

void Core::step(TeardownStep::Kind kind, NPP npp, NPObject* object) {
    teardownSteps.push_back(TeardownStep{kind, npp, object, describe(object)});
}

void Core::forceTeardown(NPP npp) {
    forcedTeardowns_.insert(npp);
    CallingFor calling(*this, npp);
    // Objects are visited in the order they were made; a plug-in call from one of them may
    // make or end others, so each is looked up again before it is touched.
    const auto collect = [&](auto belongs) {
        std::vector<std::pair<std::uint64_t, NPObject*>> found;
        for (const auto& [object, record] : objects_) {
            if (record.alive && belongs(record)) found.emplace_back(record.serial, object);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto stillThere = [&](std::uint64_t serial, NPObject* object) -> ObjectRecord* {
        auto found = objects_.find(object);
        if (found == objects_.end() || found->second.serial != serial || !found->second.alive) {
            return nullptr;
        }
        return &found->second;
    };

    // (1) The plug-in's references on page objects, one per object.
    const auto heldForThis = [&](const ObjectRecord& record) {
        return record.origin == ObjectOrigin::Page && pluginReferences(record, npp) > 0;
    };
    for (const auto& [serial, object] : collect(heldForThis)) {
        ObjectRecord* record = stillThere(serial, object);
        if (!record) continue;
        for (PluginHold& hold : record->pluginHolds) {
            if (hold.instance == npp && hold.references > 0) {
                --hold.references;
                record->givenBack.push_back(npp);
                step(TeardownStep::Kind::PageReferenceReleased, npp, object);
                release(object, "instance teardown");
                break;
            }
        }
    }

    // (2) The instance's own objects, whatever their counts.
    const auto instancesOwn = [&](const ObjectRecord& record) {
        return record.origin != ObjectOrigin::Page && record.instance == npp;
    };
    const NPP outer = std::exchange(forceDeallocating_, npp);
    for (const auto& [serial, object] : collect(instancesOwn)) {
        ObjectRecord* record = stillThere(serial, object);
        if (!record) continue;
        record->alive = false;
        record->forceDeallocated = true;
        forceDeallocatedSerials_.insert(serial);
        NPClass* npClass = record->npClass;  // the record may move while the plug-in runs
        if (npClass->invalidate) {
            step(TeardownStep::Kind::Invalidated, npp, object);
            npClass->invalidate(object);
        }
        step(TeardownStep::Kind::Deallocated, npp, object);
        dispose(object, npClass);
    }
    forceDeallocating_ = outer;
}

// ---- The window ----

NPError Core::windowObject(NPP npp, NPObject** out) {
    if (!out) {
        violation("getvalue", "gives no place for the window object");
        return NPERR_INVALID_PARAM;
    }
    if (!plausibleInstance(npp, "getvalue") || !isLiveInstance(npp)) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (!window_) return NPERR_GENERIC_ERROR;  // the page has closed
    *out = retain(window_, "getvalue");
    pluginGained(window_, npp);
    return NPERR_NO_ERROR;
}

NPError Core::documentOrigin(NPP npp, char** out) {
    if (!out) {
        violation("getvalue", "gives no place for the document's origin");
        return NPERR_INVALID_PARAM;
    }
    if (!plausibleInstance(npp, "getvalue") || !isLiveInstance(npp)) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (refusesDocumentOrigin || !window_) return NPERR_GENERIC_ERROR;
    if (givenDocumentOrigin) return answerText(*givenDocumentOrigin, out);
    const Value* location = window_->value(stringIdentifier("location"));
    if (!location || location->type() != Value::Type::Object) return NPERR_GENERIC_ERROR;
    const ObjectRecord* record = find(location->object());
    if (!record || !record->alive || record->origin != ObjectOrigin::Page) {
        return NPERR_GENERIC_ERROR;
    }
    const Value* href =
        static_cast<PageObject*>(location->object())->value(stringIdentifier("href"));
    if (!href || href->type() != Value::Type::String) return NPERR_GENERIC_ERROR;
    const std::string& address = href->string();
    std::string origin = "null";
    const std::size_t colon = address.find(':');
    if (colon != std::string::npos && address.compare(colon, 3, "://") == 0) {
        std::string scheme = address.substr(0, colon);
        std::string authority = address.substr(colon + 3);
        authority = authority.substr(0, authority.find_first_of("/?#\\"));
        if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
            authority.erase(0, at + 1);
        }
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : authority) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        origin = scheme == "file" ? "file://" : scheme + "://" + authority;
    }
    return answerText(origin, out);
}

NPError Core::answerText(const std::string& text, char** out) {
    char* block = static_cast<char*>(allocate(text.size() + 1));
    if (!block) return NPERR_OUT_OF_MEMORY_ERROR;
    std::memcpy(block, text.c_str(), text.size() + 1);
    *out = block;
    return NPERR_NO_ERROR;
}

void Core::closePage() {
    if (!window_) return;
    // As the page's script ends, every page object lets go of what it holds (cycles among
    // page objects included); what still lives afterwards is held from outside the page.
    std::vector<PageObject*> pages;
    for (const auto& [object, record] : objects_) {
        if (record.alive && record.origin == ObjectOrigin::Page) {
            pages.push_back(static_cast<PageObject*>(object));
        }
    }
    for (PageObject* page : pages) {
        if (find(page)->alive) page->clear();
    }
    PageObject* window = std::exchange(window_, nullptr);
    release(window, "closing the page");
}

// ---- Asynchronous calls ----

void Core::post(NPP npp, NPN_AsyncCallFunction function, void* data) {
    asyncCallsPosted_.fetch_add(1);
    if (!function) {
        violation("pluginthreadasynccall", "posts no function");
        return;
    }
    std::lock_guard lock(asyncMutex_);
    if (atDestroy_ == PendingCallsAtDestroy::Drop && !liveInstances_.contains(npp)) {
        asyncEvents_.push_back(AsyncEvent{AsyncEvent::Kind::IgnoredForDeadInstance, npp});
        return;
    }
    pending_.push_back(PendingCall{function, data, npp});
}

std::size_t Core::runPending() {
    std::deque<PendingCall> batch;
    {
        std::lock_guard lock(asyncMutex_);
        batch.swap(pending_);
    }
    // Only the calls pending now: those posted while these run wait for the next pump.
    std::size_t ran = 0;
    for (const PendingCall& call : batch) {
        CallingFor calling(*this, call.instance);
        {
            std::lock_guard lock(asyncMutex_);
            const bool instanceLive = liveInstances_.contains(call.instance);
            if (!instanceLive && atDestroy_ == PendingCallsAtDestroy::Drop) {
                // Its instance ended while this batch ran.
                asyncEvents_.push_back(
                    AsyncEvent{AsyncEvent::Kind::DroppedAtDestroy, call.instance});
                continue;
            }
            asyncEvents_.push_back(AsyncEvent{
                instanceLive ? AsyncEvent::Kind::Ran : AsyncEvent::Kind::RanForDeadInstance,
                call.instance});
        }
        call.function(call.data);
        ++ran;
    }
    return ran;
}

std::size_t Core::pendingCount() const {
    std::lock_guard lock(asyncMutex_);
    return pending_.size();
}

std::size_t Core::discardPending() {
    std::lock_guard lock(asyncMutex_);
    for (const PendingCall& call : pending_) {
        asyncEvents_.push_back(AsyncEvent{AsyncEvent::Kind::Discarded, call.instance});
    }
    const std::size_t discarded = pending_.size();
    pending_.clear();
    return discarded;
}

std::vector<AsyncEvent> Core::asyncEvents() const {
    std::lock_guard lock(asyncMutex_);
    return asyncEvents_;
}

void Core::setPendingCallsAtDestroy(PendingCallsAtDestroy behaviour) {
    std::lock_guard lock(asyncMutex_);
    atDestroy_ = behaviour;
}

// ---- Accounting ----

Report Core::report() {
    Report report;
    if (!functionTableIntact()) {
        violation("function table", "the plug-in wrote into the browser's function table");
    }
    report.violations = violations();

    for (const auto& [memory, block] : blocks_) {
        if (!block.freed) report.leakedBlocks.push_back(LeakedBlock{block.size, block.allocation});
    }
    std::sort(
        report.leakedBlocks.begin(), report.leakedBlocks.end(),
        [](const LeakedBlock& a, const LeakedBlock& b) { return a.allocation < b.allocation; });
    if (expectedAliveBlocks > 0) {
        if (report.leakedBlocks.size() == expectedAliveBlocks) {
            report.leakedBlocks.clear();
        } else {
            report.problems.push_back("expected " + std::to_string(expectedAliveBlocks) +
                                      " blocks left alive, found " +
                                      std::to_string(report.leakedBlocks.size()));
        }
    }

    std::vector<std::pair<std::uint64_t, NPObject*>> live;
    for (const auto& [object, record] : objects_) {
        if (record.alive && !record.expectedAlive) live.emplace_back(record.serial, object);
        if (!record.alive && record.expectedAlive) {
            report.problems.push_back("declared alive but deallocated: " + describe(object));
        }
    }
    std::sort(live.begin(), live.end());
    for (const auto& [serial, object] : live) {
        report.liveObjects.push_back(LiveObject{object, describe(object), object->referenceCount});
    }

    if (const std::size_t pending = pendingCount(); pending > 0) {
        report.problems.push_back(std::to_string(pending) +
                                  " asynchronous calls were never run (pump with "
                                  "runPendingCalls, or discardPendingCalls)");
    }
    return report;
}

}  // namespace tolvex::testbrowser::detail
