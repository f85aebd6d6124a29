// The adapter for add-ins in native component libraries, in the plug-in's own process: the
// site's operations with script values, converted to records and driven through the component
// driver (component_driver.h). What the component calls back goes to its host part
// (host_services.h), which the adapter owns until the component can no longer call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "native/component_contract.h"
#include "native/component_driver.h"
#include "npapi/npapi.h"
#include "platform/platform.h"
#include "plugin/holders.h"
#include "site/adapter_context.h"

namespace tolvex {

class AddInSite;
class ComponentHost;

class AdapterNative final : public IAdapterContext {
  public:
    explicit AdapterNative(NPP instance);

    void attachSite(const CNPObject& site) override;
    void createObject(const std::u16string& className, const std::u16string& libraryPath) override;
    bool hasObject() override;
    void applyLocale(const std::u16string& locale) override;
    int32_t getObjectVersion() override;
    void getExtensionName(std::u16string& name) override;
    void shutdownObject() override;
    void destroy() override;

    int32_t getPropertyCount() override;
    void getPropertyName(int32_t property, int32_t selector, std::u16string& name) override;
    bool isPropertyReadable(int32_t property) override;
    bool isPropertyWritable(int32_t property) override;
    int32_t findProperty(const char16_t* name) override;
    int32_t getMethodCount() override;
    void getMethodName(int32_t method, int32_t selector, std::u16string& name) override;
    int32_t getParameterCount(int32_t method) override;
    bool reservedQueryTrue(int32_t first, int32_t second) override;
    bool reservedQueryFalse(int32_t first, int32_t second) override;
    bool getParameterDefault(int32_t method, int32_t parameter, NPVariant& value) override;
    bool hasReturnValue(int32_t method) override;
    int32_t findMethod(const char16_t* name) override;

    void getProperty(const MemberName& name, NPVariant& result) override;
    void setProperty(const MemberName& name, const NPVariant& value) override;
    void callMethod(const MemberName& name, const NPVariant& input, NPObject* output,
                    NPVariant& result) override;

    void detachSite(ReleaseBin* bin) noexcept override;

  private:
    // Ended through destroy(). A component never shut down stays alive, its library loaded and
    // its host part kept, for the rest of the process.
    ~AdapterNative();

    // The host part, made when first needed and attached to the site if there is one.
    ComponentHost& host();
    // The component is gone, but a careless one may have left a thread behind that still
    // calls: the host part, detached, outlives it for a while.
    static void retireHost(void* adapter);

    NPP instance_;
    // The site's own script object, one counted reference; none until attachSite.
    std::unique_ptr<ObjectPtr<AddInSite>> site_;
    ComponentDriver driver_;
    std::unique_ptr<ComponentHost> host_;
    // The site let go of the adapter: its instance ended (perhaps from within a component's
    // call, through the page), or the site ends. The browser forbids further calls about it.
    bool siteLetGo_ = false;
    // lib_exception "The plug-in instance has ended" once the site let go; asked after each
    // component call that may have reached the page, before the adapter calls the browser.
    void requireSite() const {
        if (siteLetGo_) raiseSiteLetGo();
    }
    [[noreturn]] static void raiseSiteLetGo();
};

// The AdapterFactory of native add-ins: a new adapter for the instance, or null when there is
// no memory for one.
IAdapterContext* makeNativeAdapter(NPP instance);

}  // namespace tolvex
