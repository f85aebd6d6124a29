#include "site/add_in_site.h"

#include <array>
#include <memory>

#include "platform/platform.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "script/strings.h"

namespace tolvex {

// The site's methods, by their names on the page: the identifiers and the dispatch are made
// from this table alone.
struct SiteMethods {
    static constexpr std::array<ScriptMethod<AddInSite>, 4> table = {{
        {"getPropertyValue", &AddInSite::getPropertyValue},
        {"setPropertyValue", &AddInSite::setPropertyValue},
        {"callExt", &AddInSite::callExt},
        {"done", &AddInSite::done},
    }};
};

namespace {

constinit MethodTable<SiteMethods::table> siteMethods;

}  // namespace

NPClass AddInSite::scriptClass = scriptClassFor<AddInSite>();

AddInSite::AddInSite(NPP instance) : ScriptableClass(instance), callbackHolder(instance) {
    dispatchMethod(kMethodPrepare, nullptr, nullptr, 0, nullptr);
}

AddInSite::~AddInSite() {
    if (adapter_) {
        // The site is being deallocated: the adapter's reference to it no longer counts, and
        // giving it back now would start a second deallocation.
        adapter_->detachSite(nullptr);
        adapter_->destroy();
    }
    // The strings end with the members; the callback holder last, giving back its reference.
}

void AddInSite::instanceDestroyed(ReleaseBin& bin) noexcept {
    // The adapter's reference to this site is one of the site's own: without giving it back
    // the site would outlive the page in every browser that does not end objects by force.
    if (adapter_) adapter_->detachSite(&bin);
    callbackHolder.surrenderTo(bin);
}

bool AddInSite::dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant* args,
                               uint32_t count, NPVariant* result) {
    switch (mode) {
        case kMethodPrepare:
            siteMethods.prepare();
            return false;
        case kMethodQuery:
            return siteMethods.find(name) >= 0;
        case kMethodCall:
            return callMethod(name, args, count, result);
        default:
            return false;
    }
}

bool AddInSite::invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                       NPVariant* result) {
    // The page's every call comes here: straight to the method, without the mode's dispatch.
    return guardedCall(result, [&] { callMethod(name, args, count, result); });
}

bool AddInSite::hasMethod(NPIdentifier name) {
    return siteMethods.find(name) >= 0;
}

bool AddInSite::hasProperty(NPIdentifier) {
    // The site has methods only.
    return false;
}

bool AddInSite::callMethod(NPIdentifier name, const NPVariant* args, uint32_t count,
                           NPVariant* result) {
    const int method = siteMethods.find(name);
    if (method < 0) return false;
    // After NPP_Destroy the site is a shell: its holders are empty and the browser forbids
    // calls about the instance, which reading the page's arrays would make.
    requireInstance();
    if (pageCheck) pageCheck();
    return siteMethods.call(*this, method, args, count, result);
}

void AddInSite::attachAdapter(AdapterFactory makeAdapter, const std::u16string& className,
                              bool readVersion, const std::u16string& libraryPath) {
    // The add-in's Initialize may call the page, and the page end the instance: the site,
    // and with it the adapter, outlives this step.
    const CallUnderWay call(*this);
    IAdapterContext* adapter = makeAdapter(instance());
    if (!adapter) throw std::bad_alloc();
    if (adapter_) {
        // A site attached anew: the old adapter's reference to it comes back now.
        ReleaseBin bin;
        adapter_->detachSite(&bin);
        adapter_->destroy();
    }
    adapter_ = adapter;
    {
        const CNPObject self(instance(), scriptObject());
        adapter_->attachSite(self);
    }
    adapter_->createObject(className, libraryPath);
    requireInstance();
    if (!adapter_->hasObject()) return;
    if (locale.empty()) locale = environmentLocale();
    adapter_->applyLocale(locale);
    version = -1;
    if (readVersion) version = adapter_->getObjectVersion();
    adapter_->getExtensionName(extensionName);
}

void AddInSite::raiseNoAdapter() {
    throw lib_exception("The add-in object is not available");
}

void AddInSite::getPropertyValue(const NPVariant* args, uint32_t count, NPVariant* result) {
    const NPString* name = getUtf8StringArgument(args, count, 0);
    if (!name) throw invalid_args();
    requireAdapter().getProperty(MemberName(*name), *result);
}

void AddInSite::setPropertyValue(const NPVariant* args, uint32_t count, NPVariant*) {
    const NPString* name = getUtf8StringArgument(args, count, 0);
    if (!name) throw invalid_args();
    const MemberName member(*name);
    if (count > 1) {
        requireAdapter().setProperty(member, args[1]);
        return;
    }
    // The name alone: the value is the page callback object's "setPropertyValueParam".
    const NPVariant& value = callbackHolder.readPageProperty("setPropertyValueParam");
    requireAdapter().setProperty(member, value);
}

void AddInSite::callExt(const NPVariant* args, uint32_t count, NPVariant* result) {
    const NPString* name = getUtf8StringArgument(args, count, 0);
    const OptionalObject output = getObjectArgument(args, count, 2);
    if (count > 1) {
        if (!output.present) throw invalid_args();
        if (!name) throw invalid_args();
        requireAdapter().callMethod(MemberName(*name), args[1], output.object, *result);
        return;
    }
    // The name alone: input and output come from the page callback object, both read (and
    // copied out of the holder's answer slot) before anything is checked.
    // The copies are handed in with the site's own references should the instance end
    // during the call.
    ScriptValue outputCopy;
    const HeldByCall heldOutput(*this, outputCopy.get());
    copyValue(outputCopy.get(), callbackHolder.readPageProperty("callExtOutputParams"));
    ScriptValue inputCopy;
    const HeldByCall heldInput(*this, inputCopy.get());
    copyValue(inputCopy.get(), callbackHolder.readPageProperty("callExtInputParams"));
    if (outputCopy.get().type != NPVariantType_Object) throw conversion_error();
    if (!name) throw invalid_args();
    requireAdapter().callMethod(MemberName(*name), inputCopy.get(),
                                outputCopy.get().value.objectValue, *result);
}

void AddInSite::done(const NPVariant*, uint32_t, NPVariant*) {
    // Arguments are not looked at; a second "done" finds nothing to end.
    requireAdapter().shutdownObject();
}

std::u16string environmentLocale() {
    const std::optional<std::string> lang = platform::environmentVariable("LANG");
    return utf8ToWide(lang ? *lang : platform::currentLocaleName());
}

}  // namespace tolvex
