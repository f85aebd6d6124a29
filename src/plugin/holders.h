// Owning holders of browser script objects. A holder owns one counted reference to its object
// for as long as it holds it, and carries what by-name calls through it need: the plug-in
// instance, a slot for the last answer and a cache of identifiers.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "npapi/npapi.h"
#include "plugin/anchor_slot.h"

namespace tolvex {

// One counted browser reference to an object, shared between a holder and the page calls it
// posted. Anchors are made and given back only on the browser's main thread: a thread that
// posts a call copies the holder's anchor instead of asking the browser for a reference, and
// the last copy ends on the main thread, when the call is delivered or withdrawn (or when the
// holder ends, if nothing is pending).
class ObjectAnchor {
  public:
    enum class Reference { Take, Adopt };
    ObjectAnchor(NPObject* object, Reference reference);
    ObjectAnchor(const ObjectAnchor&) = delete;
    ObjectAnchor& operator=(const ObjectAnchor&) = delete;
    ~ObjectAnchor();

    NPObject* object() const { return object_; }

    // A page function that makes one kind of posted call on the object (the channel's relays,
    // one slot per kind). Made and used on the browser's main thread alone; its reference is
    // given back with the object's.
    struct Relay {
        NPObject* function = nullptr;  // none when the page could not make one
        bool tried = false;
    };
    static constexpr std::size_t kRelaySlots = 3;
    Relay& relay(std::size_t slot) const { return relays_[slot]; }

    // Gives the reference back now, although copies of the anchor may remain: when the
    // browser destroys the instance from within the delivery of a posted call, that call
    // still holds its copy, and after NPP_Destroy no release may follow. The copies then end
    // without a browser call.
    void giveBack() const noexcept;

    bool givenBack() const { return givenBack_; }

  private:
    NPObject* object_;
    mutable bool givenBack_ = false;
    mutable std::array<Relay, kRelaySlots> relays_{};
};

class CNPObject;

// The browser references an instance's objects give up when the browser destroys the
// instance. They are collected first and released together afterwards, because releasing one
// may end another object of the same instance while it is still handing in its own.
class ReleaseBin {
  public:
    ReleaseBin() = default;
    ReleaseBin(const ReleaseBin&) = delete;
    ReleaseBin& operator=(const ReleaseBin&) = delete;
    ~ReleaseBin() { releaseAll(); }

    // Each takes over a reference; without room for it, it is given back at once instead.
    // One counted reference (none for null):
    void keep(NPObject* object) noexcept;
    // An anchor (the holder's reference, shared with its pending calls):
    void keep(std::shared_ptr<const ObjectAnchor> anchor) noexcept;
    // What the value owns; the value is left void:
    void keep(NPVariant& value) noexcept;

    // Gives everything back now, in the order it came in.
    void releaseAll();

  private:
    std::vector<std::shared_ptr<const ObjectAnchor>> anchors_;
    std::vector<NPObject*> objects_;
    std::vector<NPVariant> values_;
};

class CNPObject {
  public:
    // Holds nothing yet.
    explicit CNPObject(NPP instance);
    // Holds `object`, taking one new reference (none for null).
    CNPObject(NPP instance, NPObject* object);
    // Holds the other's object with a reference of its own; the answer slot and the identifier
    // cache are not copied.
    CNPObject(const CNPObject& other);
    CNPObject& operator=(const CNPObject&) = delete;
    virtual ~CNPObject();

    NPP instance() const { return instance_; }
    NPObject* object() const { return object_; }
    bool holdsObject() const { return object_ != nullptr; }

    // Gives back the reference to the previous object, then holds `object` with a new one.
    void replaceObject(NPObject* object);

    // Hands the reference, and the answer slot's content, to the bin: the holder is then
    // empty, as if made empty, and its end calls nothing of the browser. The identifier cache
    // stays (identifiers are the browser's, never released).
    void surrenderTo(ReleaseBin& bin) noexcept;

    // The holder's reference, for page calls posted from any thread.
    std::shared_ptr<const ObjectAnchor> anchor() const { return anchor_.load(); }
    // The same without a copy, for a caller that holds pageCallLock.
    const ObjectAnchor* anchorUnderLock() const REQUIRES(pageCallLock()) { return anchor_.peek(); }

    // ---- By-name access to the held object ----

    // The browser's identifier for the name, looked up once per holder.
    NPIdentifier identifierFor(const char* name);
    // Releases the previous answer, then reads the property into the answer slot. A failed
    // read, or a holder without object, leaves the slot void. Off the browser's main thread
    // the call is refused with lib_exception and nothing is touched.
    NPVariant& readPageProperty(const char* name);
    // Releases the previous answer, then calls the function into the answer slot. A missing
    // or failing function, or a holder without object, leaves the slot void.
    // Both may be re-entered: a page function that calls into the plug-in may make requests
    // through the same holder; their answers are given back when the outer one arrives.
    // A page function may also remove its embed, and the browser then destroys the instance
    // from within the call. Once the holder has been handed in at its instance's end (then or
    // before), the answer is given back and both raise lib_exception "The plug-in instance
    // has ended", so that the caller makes no further browser call about it.
    NPVariant& callPage(const char* name, const NPVariant* args, uint32_t count);

    // True once the holder handed its reference in at its instance's end.
    bool instanceEnded() const { return instanceEnded_; }

    // The last answer; it belongs to the holder until its next call or its end.
    const NPVariant& result() const { return result_; }

  protected:
    // Holds `object` with a reference the caller already took for the holder; when that fails
    // (out of memory) the reference is given back before the failure is raised.
    void adoptObject(NPObject* object);

  private:
    void hold(NPObject* object, ObjectAnchor::Reference reference);

    NPP instance_;
    NPObject* object_ = nullptr;  // the anchor's object, for the main thread's calls
    AnchorSlot anchor_;
    NPVariant result_;
    std::map<std::string, NPIdentifier> identifiers_;
    bool instanceEnded_ = false;
};

// The page's window object: asked of the browser when the holder is made; the reference the
// browser hands out with it is the holder's.
class CWindowObject : public CNPObject {
  public:
    explicit CWindowObject(NPP instance);
};

// A holder of a site's script object, for the class registry and the adapter.
template <class T>
class ObjectPtr : public CNPObject {
  public:
    ObjectPtr() : CNPObject(nullptr) {}
    ObjectPtr(NPP instance, NPObject* object) : CNPObject(instance, object) {}
    // Holds `object` with the reference the caller hands over, the one the browser's object
    // creation answered: no second reference is taken (and on failure it is given back).
    struct Adopt {};
    ObjectPtr(NPP instance, NPObject* object, Adopt) : CNPObject(instance) { adoptObject(object); }
    ObjectPtr(const ObjectPtr& other) : CNPObject(other) {}

    // The held script object as the plug-in's class (null when empty).
    T* get() const { return object() ? static_cast<T*>(object()) : nullptr; }
    T* operator->() const { return get(); }
};

}  // namespace tolvex
