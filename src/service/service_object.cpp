#include "service/service_object.h"

#include <array>
#include <new>
#include <utility>

#include "script/browser.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "service/library_registration.h"

namespace tolvex {

// The service's methods, by their names on the page: the identifiers and the dispatch are made
// from this table alone.
struct ServiceMethods {
    static constexpr std::array<ScriptMethod<AddInServiceEx>, 5> table = {{
        {"init", &AddInServiceEx::init},
        {"loadAddIn", &AddInServiceEx::loadAddIn},
        {"createInstance", &AddInServiceEx::createInstance},
        {"releaseObject", &AddInServiceEx::releaseObject},
        {"setLocale", &AddInServiceEx::setLocale},
    }};
};

namespace {

constinit MethodTable<ServiceMethods::table> serviceMethods;

// The site as the script method's result, with the reference the browser takes over.
void answerSite(const ObjectPtr<AddInSite>& site, NPVariant* result) {
    NPObject* object = site.object();
    browser().retainobject(object);
    result->type = NPVariantType_Object;
    result->value.objectValue = object;
}

}  // namespace

ClassEntry::ClassEntry(int32_t reportedVersion, std::u16string name, ComponentLibrary from,
                       const ObjectPtr<AddInSite>& site)
    : version(reportedVersion),
      className(std::move(name)),
      library(std::move(from)),
      registeredSite(site) {}

bool isSingleInstanceVersion(int32_t version) {
    const auto number = static_cast<uint32_t>(version);
    return number >= 1000 && number <= 1999;
}

NPClass AddInServiceEx::scriptClass = scriptClassFor<AddInServiceEx>();

AddInServiceEx::AddInServiceEx(NPP instance)
    : ScriptableClass(instance), callbackHolder_(instance) {
    dispatchMethod(kMethodPrepare, nullptr, nullptr, 0, nullptr);
}

bool AddInServiceEx::dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant* args,
                                    uint32_t count, NPVariant* result) {
    switch (mode) {
        case kMethodPrepare:
            serviceMethods.prepare();
            return false;
        case kMethodQuery:
            return serviceMethods.find(name) >= 0;
        case kMethodCall: {
            const int method = serviceMethods.find(name);
            if (method < 0) return false;
            // After NPP_Destroy the service is a shell: its holders are empty and the browser
            // forbids calls about the instance, so there is nothing left to serve.
            requireInstance();
            requirePageAllowed();
            return serviceMethods.call(*this, method, args, count, result);
        }
        default:
            return false;
    }
}

void AddInServiceEx::requirePageAllowed() {
    // Both are read once for the instance, at its first call; a read that runs out of memory
    // is tried again at the next. The page's document.domain can change at any time, so
    // requirePageOnList looks at it at every call.
    if (!originList_) {
        std::shared_ptr<const OriginList> list = installedOriginList();
        std::optional<Origin> origin;
        if (!list->open()) origin = embeddingPageOrigin(instance());
        pageOrigin_ = std::move(origin);
        originList_ = std::move(list);
    }
    requirePageOnList(instance(), *originList_, pageOrigin_);
}

void AddInServiceEx::instanceDestroyed(ReleaseBin& bin) noexcept {
    // The entries stay as empty shells: the browser may still end the service by count or by
    // force later, and its end then gives nothing back.
    callbackHolder_.surrenderTo(bin);
    for (auto& [name, entry] : registry_) {
        entry.registeredSite.surrenderTo(bin);
        for (ObjectPtr<AddInSite>& site : entry.instances) site.surrenderTo(bin);
    }
}

void AddInServiceEx::init(const NPVariant* args, uint32_t count, NPVariant*) {
    const OptionalObject callback = getObjectArgument(args, count, 0);
    if (callback.present) {
        callbackHolder_.replaceObject(callback.object);
        return;
    }
    // No argument: the page left its callback object on the window.
    CWindowObject pageWindow(instance());
    const NPVariant& value = pageWindow.readPageProperty("jsCallBack");
    if (value.type != NPVariantType_Object) throw conversion_error();
    callbackHolder_.replaceObject(value.value.objectValue);
}

void AddInServiceEx::loadAddIn(const NPVariant* args, uint32_t count, NPVariant*) {
    // Both are read first, so a location of the wrong kind fails even for a loaded name.
    const OptionalString name = getStringArgument(args, count, 0);
    const OptionalString location = getStringArgument(args, count, 1);
    if (!name.present) throw invalid_args();
    if (loadedNames_.contains(name.value)) return;
    // The location must be given, but the library is always the one beside the plug-in.
    if (!location.present) throw invalid_args();
    if (registerLibrary(name.value, *this)) loadedNames_.insert(name.value);
}

void AddInServiceEx::createInstance(const NPVariant* args, uint32_t count, NPVariant* result) {
    const OptionalString name = getStringArgument(args, count, 0);
    if (!name.present) throw invalid_args();
    const auto found = registry_.find(name.value);
    if (found == registry_.end()) throw invalid_args();
    ClassEntry& entry = found->second;
    if (isSingleInstanceVersion(entry.version)) {
        const AddInSite* single = entry.registeredSite.get();
        if (single && single->adapter() && single->adapter()->lostWithItsProcess()) {
            // Its one object went with the host program that ran it: it is made again.
            const ObjectPtr<AddInSite> fresh =
                createAttachedSite(entry.className, false, entry.library);
            entry.registeredSite.replaceObject(fresh.object());
        }
        answerSite(entry.registeredSite, result);
        return;
    }
    if (entry.registeredSite.holdsObject()) {
        // The site made at registration is the first instance; it moves to the instances.
        entry.instances.push_back(entry.registeredSite);
        entry.registeredSite.replaceObject(nullptr);
        answerSite(entry.instances.back(), result);
        return;
    }
    ObjectPtr<AddInSite> site = createAttachedSite(entry.className, false, entry.library);
    try {
        entry.instances.push_back(site);
    } catch (...) {
        discardSite(site);
        throw;
    }
    answerSite(site, result);
}

void AddInServiceEx::releaseObject(const NPVariant*, uint32_t, NPVariant*) {
    // Accepted for the page's sake; sites stay registered until the service ends.
}

void AddInServiceEx::setLocale(const NPVariant* args, uint32_t count, NPVariant*) {
    OptionalString locale = getStringArgument(args, count, 0);
    if (!locale.present) throw invalid_args();
    locale_ = std::move(locale.value);
}

ObjectPtr<AddInSite> AddInServiceEx::createSite() {
    NPObject* created = browser().createobject(instance(), &AddInSite::scriptClass);
    if (!created) throw std::bad_alloc();
    // The reference NPN_CreateObject answered becomes the holder's.
    ObjectPtr<AddInSite> site(instance(), created, ObjectPtr<AddInSite>::Adopt{});
    if (callbackHolder_.holdsObject()) site->callbackHolder.replaceObject(callbackHolder_.object());
    site->locale = locale_;
    // Under a list, the site's calls are checked as the service's are: the page may relax its
    // document.domain after it got the site. Without one the site asks the browser nothing.
    if (originList_ && !originList_->open()) {
        site->pageCheck = [list = originList_, page = pageOrigin_, npp = instance()] {
            requirePageOnList(npp, *list, page);
        };
    }
    return site;
}

ObjectPtr<AddInSite> AddInServiceEx::createAttachedSite(const std::u16string& className,
                                                        bool readVersion,
                                                        const ComponentLibrary& library) {
    ObjectPtr<AddInSite> site = createSite();
    try {
        // The add-in's Initialize may call the page, and the page end the instance meanwhile.
        const HeldByCall held(*this, site);
        site->attachAdapter(library.makeAdapter, className, readVersion, library.path);
        requireInstance();
    } catch (...) {
        discardSite(site);
        throw;
    }
    return site;
}

bool AddInServiceEx::enterClass(const std::u16string& qualifiedName,
                                const std::u16string& className, const ComponentLibrary& library,
                                const ObjectPtr<AddInSite>& site) {
    // The first class of a name stays: a later one of the same name is dropped.
    if (registry_.contains(qualifiedName)) return false;
    registry_.try_emplace(qualifiedName, site->version, className, library, site);
    return true;
}

void discardSite(ObjectPtr<AddInSite>& site) noexcept {
    AddInSite* native = site.get();
    if (!native) return;
    ReleaseBin bin;
    if (IAdapterContext* adapter = native->adapter()) adapter->detachSite(&bin);
    site.replaceObject(nullptr);
    // The bin ends last, with the adapter's reference: the site's end.
}

}  // namespace tolvex
