// The script object of one add-in instance: the page reads and writes the add-in's properties
// and calls its methods through it, and the add-in reaches the page through its callback
// holder. The site owns its adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "plugin/holders.h"
#include "plugin/scriptable.h"
#include "site/adapter_context.h"

namespace tolvex {

class AddInSite : public ScriptableClass {
  public:
    explicit AddInSite(NPP instance);
    ~AddInSite() override;

    static NPClass scriptClass;

    bool dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result) override;
    bool invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) final;
    // Engines ask both before each call of a method: answered here, without the dispatch.
    bool hasMethod(NPIdentifier name) final;
    bool hasProperty(NPIdentifier name) final;
    void instanceDestroyed(ReleaseBin& bin) noexcept override;

    // Makes the site's adapter with `makeAdapter` and attaches it: the adapter creates the
    // add-in object, which receives the locale; then its version (when asked for) and its
    // extension name are read. An exception leaves the adapter attached as far as it got.
    void attachAdapter(AdapterFactory makeAdapter, const std::u16string& className,
                       bool readVersion, const std::u16string& libraryPath);

    // The holder of the page callback object; the service puts the object in before
    // attaching, the adapter's host services make the add-in's page requests through it.
    CNPObject callbackHolder;
    // The locale given to the add-in; the service copies its own in before attaching.
    std::u16string locale;
    // Run before each of the page's calls of the site's methods when set (by the service,
    // under an origin list); it raises to refuse the call.
    std::function<void()> pageCheck;
    // The name the add-in registered itself under; empty until attached.
    std::u16string extensionName;
    // The add-in's version when attached with the version asked for and an add-in object
    // came into being; -1 otherwise.
    int32_t version = -1;

    IAdapterContext* adapter() const { return adapter_; }

  private:
    // One of the methods by its identifier; false for any other name.
    bool callMethod(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result);
    // Each of the page's calls passes through callMethod to one of these: made part of it, a
    // call has one frame less to build.
    [[gnu::always_inline]] inline void getPropertyValue(const NPVariant* args, uint32_t count,
                                                        NPVariant* result);
    [[gnu::always_inline]] inline void setPropertyValue(const NPVariant* args, uint32_t count,
                                                        NPVariant* result);
    [[gnu::always_inline]] inline void callExt(const NPVariant* args, uint32_t count,
                                               NPVariant* result);
    [[gnu::always_inline]] inline void done(const NPVariant* args, uint32_t count,
                                            NPVariant* result);
    // The table of the methods, by their names on the page.
    friend struct SiteMethods;
    // The adapter, or lib_exception when the site has none (never attached).
    IAdapterContext& requireAdapter() const {
        if (!adapter_) raiseNoAdapter();
        return *adapter_;
    }
    [[noreturn]] static void raiseNoAdapter();

    IAdapterContext* adapter_ = nullptr;
};

// The add-ins' locale when the page set none: "LANG" when it is set (even to nothing),
// otherwise the runtime's current locale name.
std::u16string environmentLocale();

}  // namespace tolvex
