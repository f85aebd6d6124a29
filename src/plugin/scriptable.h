// Objects of the plug-in's classes that are at the same time script objects. The browser calls
// the static NPClass entries; they forward to the virtual operations below, so a script class
// only writes the operations it needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "npapi/npapi.h"
#include "plugin/holders.h"
#include "script/browser.h"

namespace tolvex {

// Modes of dispatchMethod.
enum MethodMode : int32_t {
    kMethodPrepare = 0,  // obtain the class's missing method identifiers
    kMethodQuery = 1,    // is the name one of the class's methods?
    kMethodCall = 2,     // run the method
};

// Modes of dispatchProperty.
enum PropertyMode : int32_t {
    kPropertyQuery = 1,
    kPropertyGet = 2,
    kPropertySet = 3,
};

// Every object is known to its instance from construction to its end, so that NPP_Destroy
// can reach the objects the browser has not ended yet (releaseInstanceObjects).
class ScriptableObjectBase : public NPObject {
  public:
    // Raises std::bad_alloc when the object cannot be entered for its instance.
    explicit ScriptableObjectBase(NPP instance);
    ScriptableObjectBase(const ScriptableObjectBase&) = delete;
    ScriptableObjectBase& operator=(const ScriptableObjectBase&) = delete;
    virtual ~ScriptableObjectBase();

    // The browser is destroying the object's instance: hand every browser reference the
    // object holds to the bin and keep none. The object stays as a shell until the browser
    // deallocates it (by count or by force), and its end then makes no browser call.
    virtual void instanceDestroyed(ReleaseBin& bin) noexcept;

    virtual bool dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant* args,
                                uint32_t count, NPVariant* result);
    virtual bool dispatchProperty(int32_t mode, NPIdentifier name, NPVariant* value);
    virtual void invalidate() {}
    virtual bool hasMethod(NPIdentifier name);
    virtual bool invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result);
    virtual bool invokeDefault(const NPVariant* args, uint32_t count, NPVariant* result);
    virtual bool hasProperty(NPIdentifier name);
    virtual bool getProperty(NPIdentifier name, NPVariant* result);
    virtual bool setProperty(NPIdentifier name, const NPVariant* value);
    virtual bool removeProperty(NPIdentifier name);
    virtual bool enumerate(NPIdentifier** identifiers, uint32_t* count);
    virtual bool construct(const NPVariant* args, uint32_t count, NPVariant* result);

    NPP instance() const { return instance_; }
    NPObject* scriptObject() { return this; }

    // For the service object, the window last given by NPP_SetWindow.
    NPWindow* window = nullptr;

    // The object behind a browser object pointer of one of our classes (none for null).
    static ScriptableObjectBase* fromScriptObject(NPObject* object) {
        return object ? static_cast<ScriptableObjectBase*>(object) : nullptr;
    }

    // True once the browser destroyed the object's instance.
    bool instanceGone() const { return instanceGone_; }
    // Raises lib_exception "The plug-in instance has ended" once it has: from then on the
    // browser forbids every call about the instance. Asked at every script call: inline.
    void requireInstance() const {
        if (instanceGone_) raiseInstanceEnded();
    }
    [[noreturn]] static void raiseInstanceEnded();

    // A call of the object under way: a script method, or a step the plug-in takes on it that
    // may call the page. A page function may remove its embed, and the browser then destroys
    // the instance from within that call and may deallocate the object (the page lets go, or
    // it ends the instance's objects by force): the object outlives the call all the same, and
    // ends once the outermost call has returned.
    class CallUnderWay {
      public:
        explicit CallUnderWay(ScriptableObjectBase& object) : object_(object) {
            ++object_.callsUnderWay_;
        }
        CallUnderWay(const CallUnderWay&) = delete;
        CallUnderWay& operator=(const CallUnderWay&) = delete;
        ~CallUnderWay() {
            if (--object_.callsUnderWay_ == 0 && object_.deallocated_) delete &object_;
        }

      private:
        ScriptableObjectBase& object_;
    };

    // A holder or value that a call under way keeps in a local, registered with the object for
    // as long as it lives: when the browser destroys the instance meanwhile, its reference is
    // handed in with the object's own and it is left empty, so that nothing gives it back
    // after NPP_Destroy.
    class HeldByCall {
      public:
        // Raises std::bad_alloc when it cannot be registered.
        HeldByCall(ScriptableObjectBase& object, CNPObject& holder);
        HeldByCall(ScriptableObjectBase& object, NPVariant& value);
        HeldByCall(const HeldByCall&) = delete;
        HeldByCall& operator=(const HeldByCall&) = delete;
        ~HeldByCall();

      private:
        ScriptableObjectBase& object_;
    };

    // The browser's deallocation: the object ends now, or, with a call of it under way, once
    // that call has returned.
    void deallocatedByBrowser();
    // True once the browser deallocated the object while a call of it was under way.
    bool deallocated() const { return deallocated_; }

  private:
    friend void releaseInstanceObjects(NPP instance, ReleaseBin& bin) noexcept;

    // Takes the object out of its instance's list of objects not ended yet.
    void leaveInstanceObjects() noexcept;

    NPP instance_;
    // Neighbours in that list, in the order the instance's objects were made.
    ScriptableObjectBase* earlierOfInstance_ = nullptr;
    ScriptableObjectBase* laterOfInstance_ = nullptr;
    bool instanceGone_ = false;
    int callsUnderWay_ = 0;
    bool deallocated_ = false;
    // What the calls under way registered, the innermost last; each entry is a holder or a
    // value.
    struct CallHolding {
        CNPObject* holder;
        NPVariant* value;
    };
    std::vector<CallHolding> callHoldings_;
};

// Calls instanceDestroyed, once, on every object of the instance that is still alive, in the
// order they were made (objects made meanwhile included); its cost grows with the instance's
// objects alone.
void releaseInstanceObjects(NPP instance, ReleaseBin& bin) noexcept;

namespace detail {
// Page calls into the plug-in under way one inside the other: a method calls the page, the
// page calls a method again, and so on. A page that does so without end would run the
// plug-in's stack out, and the browser's with it, before its own script engine stops it;
// beyond this depth the call fails instead. Main thread only.
constexpr int kMaxNestedCalls = 64;
inline int nestedCalls = 0;

class NestedCall {
  public:
    NestedCall() { ++nestedCalls; }
    ~NestedCall() { --nestedCalls; }
    NestedCall(const NestedCall&) = delete;
    NestedCall& operator=(const NestedCall&) = delete;
};

// The script method names of every class that made an object, so that the log line of a
// failed call can name the method without asking the browser (and without allocating, in
// the middle of reporting a failure). Each table enlists itself once, in a list of its own
// links. Main thread only.
class MethodNames {
  public:
    // The name of the method of that identifier, or null when no enlisted class has one.
    static const char* find(NPIdentifier id);

  protected:
    constexpr MethodNames() = default;
    void enlist(const char* const* names, const NPIdentifier* ids, std::size_t count);

  private:
    const char* const* names_ = nullptr;
    const NPIdentifier* ids_ = nullptr;
    std::size_t count_ = 0;
    MethodNames* next_ = nullptr;
    static inline MethodNames* first_ = nullptr;
};

// The method the page's innermost call under way named (null for a call of the object
// itself), for that log line. Set by the browser's entry into the object.
inline NPIdentifier calledMethod = nullptr;

class CalledMethod {
  public:
    explicit CalledMethod(NPIdentifier name) : outer_(calledMethod) { calledMethod = name; }
    ~CalledMethod() { calledMethod = outer_; }
    CalledMethod(const CalledMethod&) = delete;
    CalledMethod& operator=(const CalledMethod&) = delete;

  private:
    NPIdentifier outer_;
};
}  // namespace detail

// The base of every script class with methods: guardedCall is the one place where failures
// raised by a method become script exceptions.
class ScriptableClass : public ScriptableObjectBase {
  public:
    using ScriptableObjectBase::ScriptableObjectBase;

    // Runs the method through dispatchMethod, guarded.
    bool invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                NPVariant* result) override;

  protected:
    // Runs `method`, which makes the page's call, and answers the browser: a failure it raises
    // becomes a script exception on this object. A class whose invoke calls its methods
    // without dispatchMethod, to save the page's every call a step, runs them through here.
    template <class Method>
    bool guardedCall(NPVariant* result, const Method& method);

  private:
    // The parts of guardedCall that need no frame of its caller's: the refusal beyond the
    // depth, the report of the failure being handled (called within its handler), and the
    // answer once the method has returned.
    bool refuseNested(NPVariant& result);
    bool reportCaught(NPVariant& result);
    bool finishCall(NPVariant& result) {
        // A page function the call reached may have removed its embed, or let go of this
        // object: a failure is reported only to an object still there, of an instance still
        // there.
        return (!instanceGone() && !deallocated()) || finishAfterTheEnd(result);
    }
    bool finishAfterTheEnd(NPVariant& result);
};

template <class Method>
bool ScriptableClass::guardedCall(NPVariant* result, const Method& method) {
    result->type = NPVariantType_Void;
    if (detail::nestedCalls >= detail::kMaxNestedCalls) return refuseNested(*result);
    const detail::NestedCall nested;
    const CallUnderWay call(*this);
    try {
        method();
    } catch (...) {
        return reportCaught(*result);
    }
    return finishCall(*result);
}

// The NPClass entries shared by every script class, forwarding to the virtual operations.
namespace script_class_entries {
void NP_CALLBACK deallocate(NPObject* object);
void NP_CALLBACK invalidate(NPObject* object);
bool NP_CALLBACK hasMethod(NPObject* object, NPIdentifier name);
bool NP_CALLBACK invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result);
bool NP_CALLBACK invokeDefault(NPObject* object, const NPVariant* args, uint32_t count,
                               NPVariant* result);
bool NP_CALLBACK hasProperty(NPObject* object, NPIdentifier name);
bool NP_CALLBACK getProperty(NPObject* object, NPIdentifier name, NPVariant* result);
bool NP_CALLBACK setProperty(NPObject* object, NPIdentifier name, const NPVariant* value);
bool NP_CALLBACK removeProperty(NPObject* object, NPIdentifier name);
bool NP_CALLBACK enumerate(NPObject* object, NPIdentifier** identifiers, uint32_t* count);
bool NP_CALLBACK construct(NPObject* object, const NPVariant* args, uint32_t count,
                           NPVariant* result);
}  // namespace script_class_entries

// The allocation entry of class T: a new T for the instance, or no object (never an exception)
// when it cannot be made.
template <class T>
NPObject* NP_CALLBACK allocateScriptObject(NPP instance, NPClass*) {
    try {
        return (new T(instance))->scriptObject();
    } catch (...) {
        return nullptr;
    }
}

// The NPClass table of script class T (structure version 3).
template <class T>
constexpr NPClass scriptClassFor() {
    namespace e = script_class_entries;
    return NPClass{NP_CLASS_STRUCT_VERSION,
                   &allocateScriptObject<T>,
                   &e::deallocate,
                   &e::invalidate,
                   &e::hasMethod,
                   &e::invoke,
                   &e::invokeDefault,
                   &e::hasProperty,
                   &e::getProperty,
                   &e::setProperty,
                   &e::removeProperty,
                   &e::enumerate,
                   &e::construct};
}

// The process-wide identifiers of one class's script method names. They are obtained the first
// time an object of the class is made, only while still missing, and matched by identity.
template <std::size_t N>
class MethodIdentifiers : public detail::MethodNames {
  public:
    explicit constexpr MethodIdentifiers(const std::array<const char*, N>& names) : names_(names) {}

    void prepare() {
        for (std::size_t i = 0; i < N; ++i) {
            if (!ids_[i]) ids_[i] = browser().getstringidentifier(names_[i]);
        }
        enlist(names_.data(), ids_.data(), N);
    }

    // The method's position in the class's order, or -1.
    int find(NPIdentifier name) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (ids_[i] && ids_[i] == name) return static_cast<int>(i);
        }
        return -1;
    }

  private:
    std::array<const char*, N> names_;
    std::array<NPIdentifier, N> ids_{};
};

// One script method of a class: its name on the page and the member that runs it.
template <class Class>
struct ScriptMethod {
    const char* name;
    void (Class::*run)(const NPVariant* args, uint32_t count, NPVariant* result);
};

// A class's methods as one table of ScriptMethod lists them (a constexpr array): the
// identifiers of their names, in the table's order, and the call of the method at a position.
// Each member is called as the constant it is, so the compiler makes the call part of the
// dispatch as it would a switch's.
template <const auto& Table>
class MethodTable {
  public:
    static constexpr std::size_t kCount = Table.size();

    constexpr MethodTable() : identifiers_(names(std::make_index_sequence<kCount>())) {}

    void prepare() { identifiers_.prepare(); }
    // The method's position in the table, or -1.
    int find(NPIdentifier name) const { return identifiers_.find(name); }

    // Runs the method at `position` (from find) on `object`; false for no method there. A
    // switch, as a class would write it by hand, so that the search for the name and the
    // dispatch become one chain of tests.
    template <class Class>
    static bool call(Class& object, int position, const NPVariant* args, uint32_t count,
                     NPVariant* result) {
        static_assert(kCount <= 8, "a switch of eight cases");
        switch (position) {
            case 0:
                return callAt<0>(object, args, count, result);
            case 1:
                return callAt<1>(object, args, count, result);
            case 2:
                return callAt<2>(object, args, count, result);
            case 3:
                return callAt<3>(object, args, count, result);
            case 4:
                return callAt<4>(object, args, count, result);
            case 5:
                return callAt<5>(object, args, count, result);
            case 6:
                return callAt<6>(object, args, count, result);
            case 7:
                return callAt<7>(object, args, count, result);
            default:
                return false;
        }
    }

  private:
    template <std::size_t... I>
    static constexpr std::array<const char*, kCount> names(std::index_sequence<I...>) {
        return {Table[I].name...};
    }

    template <std::size_t I, class Class>
    static bool callAt(Class& object, const NPVariant* args, uint32_t count, NPVariant* result) {
        if constexpr (I < kCount) {
            (object.*(Table[I].run))(args, count, result);
            return true;
        } else {
            return false;
        }
    }

    MethodIdentifiers<kCount> identifiers_;
};

}  // namespace tolvex
