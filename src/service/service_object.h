// The scriptable object each plug-in instance hands to the page: the add-in service with its
// class registry, the page callback object and the locale for new add-in objects.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "plugin/holders.h"
#include "plugin/scriptable.h"
#include "service/origin_lock.h"
#include "site/add_in_site.h"

namespace tolvex {

// A component library as its classes' objects are made: its file, and the adapter they get
// (in process, or in a host program of their own), decided once when the library is
// registered: its file's architecture and the isolation setting are read once a load.
struct ComponentLibrary {
    std::u16string path;
    AdapterFactory makeAdapter = nullptr;
};

// One registered class, under its qualified name.
struct ClassEntry {
    ClassEntry(int32_t reportedVersion, std::u16string name, ComponentLibrary from,
               const ObjectPtr<AddInSite>& site);

    int32_t version = -1;
    std::u16string className;
    ComponentLibrary library;
    // The site made at registration; empty once handed out for a class of several instances.
    ObjectPtr<AddInSite> registeredSite;
    // The sites handed out for a class of several instances, in order. A deque, because its
    // elements stay where they are when it grows: a holder cannot move, and a vector would
    // copy every one of them, a browser retain and release apiece.
    std::deque<ObjectPtr<AddInSite>> instances;
};

// A class whose add-in reports a version from 1000 to 1999 (taken as unsigned, so -1 is not
// one) has a single instance: every "createInstance" answers its registered site.
bool isSingleInstanceVersion(int32_t version);

class AddInServiceEx : public ScriptableClass {
  public:
    explicit AddInServiceEx(NPP instance);

    bool dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result) override;
    void instanceDestroyed(ReleaseBin& bin) noexcept override;

    static NPClass scriptClass;

    // ---- For the registration of a library's classes ----

    // A new site carrying the page callback object (if any) and a copy of the locale; the
    // holder owns the only reference. std::bad_alloc when the browser makes no object.
    ObjectPtr<AddInSite> createSite();
    // A new site with its adapter attached for the class. When attaching raises, the site is
    // given up at once and the exception goes on.
    ObjectPtr<AddInSite> createAttachedSite(const std::u16string& className, bool readVersion,
                                            const ComponentLibrary& library);
    // Enters the class under its qualified name unless a class of that name exists, whose
    // entry then stays as it was; answers whether the class was entered.
    bool enterClass(const std::u16string& qualifiedName, const std::u16string& className,
                    const ComponentLibrary& library, const ObjectPtr<AddInSite>& site);

    // The holder of the page callback object, through which classes are announced.
    CNPObject& callbackHolder() { return callbackHolder_; }

  private:
    // The page's methods, each listed once in the table of them.
    friend struct ServiceMethods;
    void init(const NPVariant* args, uint32_t count, NPVariant* result);
    void loadAddIn(const NPVariant* args, uint32_t count, NPVariant* result);
    void createInstance(const NPVariant* args, uint32_t count, NPVariant* result);
    void releaseObject(const NPVariant* args, uint32_t count, NPVariant* result);
    void setLocale(const NPVariant* args, uint32_t count, NPVariant* result);
    // Raises lib_exception "Access denied" when an origin list was installed and the
    // embedding page is not allowed by it (its origin, or the document.domain it relaxed to);
    // nothing of the page's request is done then.
    void requirePageAllowed();

    // Names are ordered by their UTF-16 code units, case-sensitively, a prefix first: the
    // order of std::u16string's own comparison. The members end in reverse order: the
    // callback holder first, then the locale, the loaded names, and the registry last, each
    // entry with its instances before its registered site and its strings.
    std::map<std::u16string, ClassEntry> registry_;
    std::set<std::u16string> loadedNames_;
    std::u16string locale_;
    CNPObject callbackHolder_;
    // The installed list and the page's origin, read at the first method call.
    std::shared_ptr<const OriginList> originList_;
    std::optional<Origin> pageOrigin_;
};

// A site that nobody but its own adapter will hold any more (its attach failed, or its class
// was registered already). The adapter gives back its reference to the site only when the
// site ends, so it lets go of it here, and the site ends now with the holder's reference
// instead of living on until the instance's end.
void discardSite(ObjectPtr<AddInSite>& site) noexcept;

}  // namespace tolvex
