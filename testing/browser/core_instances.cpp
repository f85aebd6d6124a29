// Instance lifecycle and teardown: the handles the browser makes (never reused while it
// lives), which are live, and what happens at NPP_Destroy: the page gives back its
// references, or the browser releases the plug-in's holds and deallocates the instance's
// objects by force: the two ways real browsers do it, chosen per test.
#include <algorithm>
#include <utility>
#include <vector>

#include "browser/browser_core.h"

namespace tolvex::testbrowser::detail {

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

}  // namespace tolvex::testbrowser::detail
