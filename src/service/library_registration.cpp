#include "service/library_registration.h"

#include <optional>
#include <vector>

#include "isolation/isolation_setting.h"
#include "native/component_contract.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/service_object.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"

namespace tolvex {

namespace {

// The companion component library installed beside the plug-in. The 64-bit product has a
// name of its own, so that a folder both products share holds a library for each.
#ifdef _WIN64
constexpr char16_t kComponentLibraryName[] = u"TolvexWin64_39.dll";
// Without a 64-bit library beside it, the 64-bit plug-in takes a vendor's 32-bit one as it was
// delivered, which then runs in TolvexHost32.exe. The 32-bit plug-in never takes the 64-bit
// library (docs/deployment.md says why).
constexpr const char16_t* kFallbackLibraryName = u"TolvexWin32_39.dll";
#else
constexpr char16_t kComponentLibraryName[] = u"TolvexWin32_39.dll";
constexpr const char16_t* kFallbackLibraryName = nullptr;
#endif

}  // namespace

namespace {

// The folder of the plug-in's own file, found from an address inside it: a file renamed by
// whoever installed it is still the plug-in, and a module that only carries its name is not.
// Looked for once: finding the module means going through every object the process loaded.
std::optional<platform::PathParts> findPluginFolder() {
    const platform::ModuleHandle plugin =
        platform::moduleContaining(reinterpret_cast<const void*>(&findPluginFolder));
    if (!plugin) return std::nullopt;
    const std::optional<std::u16string> modulePath = platform::moduleFileName(plugin);
    if (!modulePath) return std::nullopt;
    return platform::splitPath(*modulePath);
}

}  // namespace

std::optional<std::u16string> pathBesidePlugin(const std::u16string& fileName) {
    static const std::optional<platform::PathParts> folder = findPluginFolder();
    if (!folder) return std::nullopt;
    return platform::joinPath(folder->drive, folder->directory, fileName);
}

namespace {

// A library loaded for as long as the class list is read.
class LoadedLibrary {
  public:
    explicit LoadedLibrary(const std::u16string& path) : handle_(platform::loadLibrary(path)) {}
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() { platform::freeLibrary(handle_); }

    bool loaded() const { return handle_ != nullptr; }
    void* findExport(const char* name) const { return platform::findExport(handle_, name); }

  private:
    platform::LibraryHandle handle_;
};

// The classes the library offers, copied at once: the text is the library's and valid only
// until the call returns. A library without the export offers one class named by its own
// path. A null answer offers no class at all: the library says it has nothing to give, and
// an empty class name would only ask it for an object it never listed.
std::optional<std::u16string> readClassList(const LoadedLibrary& library,
                                            const std::u16string& libraryPath) {
    const auto getClassNames =
        reinterpret_cast<GetClassNamesFn>(library.findExport(TOLVEX_EXPORT_GET_CLASS_NAMES));
    if (!getClassNames) return libraryPath;
    const NativeChar* names = getClassNames();
    if (!names) return std::nullopt;
    return std::u16string(names);
}

// One class of the list: its site attached, announced to the page, entered unless a class of
// its name came first. A site that is not entered is given up now; nothing else holds it.
void registerClass(const std::u16string& symbolicName, const std::u16string& className,
                   const ComponentLibrary& library, AddInServiceEx& service) {
    ObjectPtr<AddInSite> site = service.createAttachedSite(className, true, library);
    try {
        // The page's registerClassName may end the instance: the holder is handed in with it.
        const ScriptableObjectBase::HeldByCall held(service, site);
        const std::u16string qualifiedName = qualifiedClassName(symbolicName, site->extensionName);
        CNPObject& callback = service.callbackHolder();
        // Raises once the page ended the instance from within the call: nothing is entered.
        if (callback.holdsObject()) page_request::registerClassName(callback, qualifiedName);
        if (!service.enterClass(qualifiedName, className, library, site)) discardSite(site);
    } catch (...) {
        discardSite(site);
        throw;
    }
}

}  // namespace

std::vector<std::u16string> splitClassList(const std::u16string& classList) {
    std::vector<std::u16string> items;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t bar = classList.find(u'|', begin);
        if (bar == std::u16string::npos) {
            items.push_back(classList.substr(begin));
            return items;
        }
        items.push_back(classList.substr(begin, bar - begin));
        begin = bar + 1;
    }
}

std::u16string qualifiedClassName(const std::u16string& symbolicName,
                                  const std::u16string& extensionName) {
    const std::u16string extension(extensionName.c_str());
    if (symbolicName.empty()) return extension;
    return symbolicName + u"." + extension;
}

namespace {

bool fileIsThere(const std::u16string& path) {
    return platform::readFilePrefix(path, 1).has_value();
}

// The companion library the plug-in uses: its own kind's beside it, else the fallback if that
// is there.
std::optional<std::u16string> companionLibraryPath() {
    std::optional<std::u16string> own = pathBesidePlugin(kComponentLibraryName);
    if (!own || !kFallbackLibraryName || fileIsThere(*own)) return own;
    std::optional<std::u16string> fallback = pathBesidePlugin(kFallbackLibraryName);
    if (fallback && fileIsThere(*fallback)) return fallback;
    return own;
}

}  // namespace

bool registerLibrary(const std::u16string& symbolicName, AddInServiceEx& service) {
    const std::optional<std::u16string> libraryPath = companionLibraryPath();
    if (!libraryPath) return false;
    std::optional<std::u16string> classList;
    if (isForeignLibrary(*libraryPath)) {
        // Built for another processor: only a host program of its kind loads it and reads the
        // list, as each of its classes will run in one.
        const ForeignClassList foreign = readForeignClassList(*libraryPath);
        if (!foreign.loaded) return false;
        classList = foreign.exported ? foreign.names : std::optional(*libraryPath);
    } else {
        // Only the list is read here; each class's adapter loads the library again.
        const LoadedLibrary library(*libraryPath);
        if (!library.loaded()) return false;
        classList = readClassList(library, *libraryPath);
    }
    if (!classList) return true;
    // In a host process of its own when the library is of another architecture, or when the
    // installer asked for isolation.
    const ComponentLibrary library{*libraryPath, chooseAdapterFactory(*libraryPath)};
    for (const std::u16string& className : splitClassList(*classList)) {
        registerClass(symbolicName, className, library, service);
    }
    return true;
}

}  // namespace tolvex
