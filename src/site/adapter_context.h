// The interface through which a site drives the add-in object behind it. The site knows its
// adapter only through this interface; the native adapter implements it.
//
// Every failure is raised as an exception (lib_exception and its kinds, std::bad_alloc);
// nothing is reported by a return code. All operations run on the browser's main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "npapi/npapi.h"
#include "plugin/holders.h"
#include "script/strings.h"

namespace tolvex {

// The name of one of the add-in's members as the page gave it, in the zero-terminated UTF-16
// form components look names up by. Member names are short ASCII words, made on every call of
// the page: those are widened into room of the name's own, without a heap string; any other is
// converted as every text of the page is (utf8ToWide).
class MemberName {
  public:
    // The page's UTF-8 bytes.
    explicit MemberName(const NPString& name);
    // A name that is UTF-16 already (the host's own callers), taken as it is.
    MemberName(std::u16string_view name);
    MemberName(const char16_t* name) : MemberName(std::u16string_view(name)) {}
    MemberName(const MemberName&) = delete;
    MemberName& operator=(const MemberName&) = delete;

    const char16_t* c_str() const { return units_; }
    std::u16string_view view() const { return {units_, length_}; }
    // A component's lookup reads up to the first zero unit: a name holding one would reach the
    // member named by its prefix. No member's name holds one, so such a name matches none.
    bool holdsZeroUnit() const { return holdsZeroUnit_; }

  private:
    static constexpr std::size_t kShortName = 32;

    // Any other name: its own string, which the short ones never make.
    void takeLong(std::u16string text);

    const char16_t* units_ = short_;
    std::size_t length_ = 0;
    bool holdsZeroUnit_ = false;
    char16_t short_[kShortName + 1];
    std::optional<std::u16string> long_;
};

inline MemberName::MemberName(const NPString& name) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.UTF8Characters);
    const uint32_t length = name.UTF8Length;
    if (length <= kShortName) {
        // Widened while it is looked at. A byte with its top bit set, and a zero byte (whose
        // b - 1 wraps around), leave bit 7 set: such a name goes the long way.
        unsigned seen = 0;
        for (uint32_t i = 0; i < length; ++i) {
            const unsigned byte = bytes[i];
            seen |= byte | (byte - 1u);
            short_[i] = static_cast<char16_t>(byte);
        }
        if (seen < 0x80) {
            short_[length] = 0;
            length_ = length;
            return;
        }
    }
    std::u16string text;
    utf8ToWide(name.UTF8Characters, static_cast<int32_t>(length), text);
    takeLong(std::move(text));
}

inline MemberName::MemberName(std::u16string_view name) {
    if (name.size() > kShortName || name.find(u'\0') != std::u16string_view::npos) {
        takeLong(std::u16string(name));
        return;
    }
    name.copy(short_, name.size());
    short_[name.size()] = 0;
    length_ = name.size();
}

inline void MemberName::takeLong(std::u16string text) {
    const std::u16string& held = long_.emplace(std::move(text));
    units_ = held.c_str();
    length_ = held.size();
    holdsZeroUnit_ = held.find(u'\0') != std::u16string::npos;
}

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
    // The add-in object ended with the process that ran it (not through shutdownObject): a
    // class that has a single instance makes it anew for the next page that asks.
    virtual bool lostWithItsProcess() const { return false; }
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

    virtual void getProperty(const MemberName& name, NPVariant& result) = 0;
    // `value` stays the caller's.
    virtual void setProperty(const MemberName& name, const NPVariant& value) = 0;
    // `input` and `output` stay the caller's; `output` may be null.
    virtual void callMethod(const MemberName& name, const NPVariant& input, NPObject* output,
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
