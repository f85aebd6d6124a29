// The interface through which a site drives the add-in object behind it. The site knows its
// adapter only through this interface; the native adapter implements it.
//
// Every failure is raised as an exception (lib_exception and its kinds, std::bad_alloc);
// nothing is reported by a return code. All operations run on the browser's main thread.
#pragma once

#include <cstdint>
#include <string>

#include "npapi/npapi.h"
#include "plugin/holders.h"

namespace tolvex {

class IAdapterContext {
  public:
    // ---- Life cycle of the add-in object, in the order the site calls them ----

    // Keeps a counted reference to the holder's object (the site's own script object) and its
    // instance, giving back any held before; the holder stays the caller's.
    virtual void attachSite(const CNPObject& site) = 0;
    // Creates the add-in object. A library that cannot be loaded, or makes no object, leaves
    // the adapter without one and raises nothing; a failure while the object is initialised
    // raises lib_exception.
    virtual void createObject(const std::u16string& className,
                              const std::u16string& libraryPath) = 0;
    virtual bool hasObject() = 0;
    virtual void applyLocale(const std::u16string& locale) = 0;
    virtual int32_t getObjectVersion() = 0;
    // Writes the name the add-in registers itself under; leaves `name` alone when it gives none.
    virtual void getExtensionName(std::u16string& name) = 0;
    // Ends the add-in object and lets go of its library; with no object, does nothing.
    virtual void shutdownObject() = 0;
    // The site has finished with the adapter: the adapter ends itself.
    virtual void destroy() = 0;

    // ---- The add-in's description by number (for tools; the site does not use them) ----

    virtual int32_t getPropertyCount() = 0;
    virtual void getPropertyName(int32_t property, int32_t selector, std::u16string& name) = 0;
    virtual bool isPropertyReadable(int32_t property) = 0;
    virtual bool isPropertyWritable(int32_t property) = 0;
    virtual int32_t findProperty(const char16_t* name) = 0;
    virtual int32_t getMethodCount() = 0;
    virtual void getMethodName(int32_t method, int32_t selector, std::u16string& name) = 0;
    virtual int32_t getParameterCount(int32_t method) = 0;
    virtual bool reservedQueryTrue(int32_t first, int32_t second) = 0;
    virtual bool reservedQueryFalse(int32_t first, int32_t second) = 0;
    virtual bool getParameterDefault(int32_t method, int32_t parameter, NPVariant& value) = 0;
    virtual bool hasReturnValue(int32_t method) = 0;
    virtual int32_t findMethod(const char16_t* name) = 0;

    // ---- Access by name, with script values ----

    virtual void getProperty(const std::u16string& name, NPVariant& result) = 0;
    // `value` stays the caller's.
    virtual void setProperty(const std::u16string& name, const NPVariant& value) = 0;
    // `input` and `output` stay the caller's; `output` may be null.
    virtual void callMethod(const std::u16string& name, const NPVariant& input, NPObject* output,
                            NPVariant& result) = 0;

    // ---- Teardown ----

    // Lets go of the site's script object: into the bin when the browser destroys the
    // instance (the reference comes back with the others), or, with no bin, without giving
    // it back, because the site is being deallocated and no reference to it counts any more.
    // Afterwards the host services answer as without a site.
    virtual void detachSite(ReleaseBin* bin) noexcept = 0;

  protected:
    // Ended through destroy(), never through a pointer to this interface.
    ~IAdapterContext() = default;
};

// Makes an adapter for the instance; the site that receives it owns it.
using AdapterFactory = IAdapterContext* (*)(NPP instance);

}  // namespace tolvex
