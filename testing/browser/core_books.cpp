// The books of memory and objects: every block the browser hands out and every object it
// makes or tracks, with its reference count, kept after its end so a second free or a late
// use is caught and named; and the fault plans that refuse the Nth allocation or creation, so
// every out-of-memory path can be walked.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "browser/browser_core.h"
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

}  // namespace tolvex::testbrowser::detail
