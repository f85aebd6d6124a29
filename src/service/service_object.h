// The scriptable object each plug-in instance hands to the page: the add-in service with its
// class registry, the page callback object and the locale for new add-in objects.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/holders.h"
#include "plugin/scriptable.h"

namespace tolvex {

class AddInSite;

// One registered class, under its qualified name.
struct ClassEntry {
    int32_t version = -1;
    std::u16string className;
    std::u16string libraryPath;
    ObjectPtr<AddInSite> registeredSite;
    std::vector<ObjectPtr<AddInSite>> instances;
};

class AddInServiceEx : public ScriptableClass {
  public:
    explicit AddInServiceEx(NPP instance);

    bool dispatchMethod(int32_t mode, NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result) override;

    static NPClass scriptClass;

  private:
    // Members end in reverse order: the callback holder first, the registry last, and within
    // an entry its instances, then its registered site, then its strings.
    std::map<std::u16string, ClassEntry> registry_;
    std::set<std::u16string> loadedNames_;
    std::u16string locale_;
    CNPObject callbackHolder_;
};

}  // namespace tolvex
