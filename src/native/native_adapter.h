// The adapter for add-ins in native component libraries: it loads the library, obtains and
// initialises one component through the contract's explicit tables, forwards the site's
// property reads, writes and method calls to it with the value conversions, and finally shuts
// it down and frees the library. What the component calls back goes to its host part
// (host_services.h), which the adapter owns until the component can no longer call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "native/component_contract.h"
#include "npapi/npapi.h"
#include "platform/platform.h"
#include "plugin/holders.h"
#include "site/adapter_context.h"

namespace tolvex {

class AddInSite;
class ComponentHost;

// One loaded component library: freed when it ends, unless kept for the process.
class NativeLibrary {
  public:
    NativeLibrary() = default;
    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;
    ~NativeLibrary() { reset(); }

    // Loads the library; false when the loader refuses it.
    bool load(const std::u16string& path);
    // The export of that exact name, or null.
    template <typename Function>
    Function find(const char* name) const {
        return handle_ ? reinterpret_cast<Function>(platform::findExport(handle_, name)) : nullptr;
    }
    explicit operator bool() const { return handle_ != nullptr; }

    // Frees the library now.
    void reset() noexcept;
    // Lets go of the handle without freeing: a component of the library may still be alive,
    // and its code must stay where it is until the process ends.
    void keepForProcess() noexcept { handle_ = nullptr; }

  private:
    platform::LibraryHandle handle_ = nullptr;
};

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

    // One operation of the component under way, for its whole length: the page, called back
    // from within it, may say "done", which then waits until the outermost one has returned.
    class ComponentCall;

    // The host part, made when first needed and attached to the site if there is one.
    ComponentHost& host();
    // The component's tables; without a component, lib_exception. The site asks for properties
    // and methods after "done" as well, or when no object was made: the missing component is
    // never reached for. One whose end is waiting for its own call to return counts as ended
    // already.
    IComponentMembers& members() {
        if (!component_ || endAsked_) raiseNoComponent();
        return component_->members;
    }
    [[noreturn]] static void raiseNoComponent();
    IComponentLifecycle& lifecycle() { return component_->lifecycle; }

    NPP instance_;
    // The site's own script object, one counted reference; none until attachSite.
    std::unique_ptr<ObjectPtr<AddInSite>> site_;
    NativeLibrary library_;
    std::u16string className_;
    ComponentObject* component_ = nullptr;
    std::unique_ptr<ComponentHost> host_;
    // The component holds the host part's pointers (from Initialize on) until DestroyObject.
    bool hostHandedOut_ = false;
    // Component operations under way, one inside the other, and whether "done" came meanwhile.
    int32_t componentCalls_ = 0;
    bool endAsked_ = false;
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
