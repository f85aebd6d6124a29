// The plug-in's references on page objects, per instance it holds them for: what it gains,
// hands over and gives back, and whether it may still reach an object. A teardown by force
// releases these holds in the plug-in's stead, so a later release or use by the plug-in is
// told apart from a legitimate one.
#include <algorithm>

#include "browser/browser_core.h"

namespace tolvex::testbrowser::detail {

// ---- The plug-in's references ----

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

}  // namespace tolvex::testbrowser::detail
