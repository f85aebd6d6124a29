// Small pieces the browser's own tests share: a plug-in-like script class, the way to reach
// the browser as a plug-in does, and where the fixture plug-in's library lies.
#pragma once

#include <string>

#include "browser/test_browser.h"
#include "npapi/npapi.h"
#include "platform/platform.h"

namespace tolvex::testbrowser::testsupport {

// The table as the plug-in holds it.
inline NPNetscapeFuncs& np() {
    return *Browser::functionTable();
}

inline NPIdentifier id(const char* name) {
    return np().getstringidentifier(name);
}

// A plug-in class that counts its deallocations; every method answers the int32 7.
struct Counted : NPObject {
    static inline int deallocations = 0;
};

inline NPObject* NP_CALLBACK countedAllocate(NPP, NPClass*) {
    return new Counted;
}
inline void NP_CALLBACK countedDeallocate(NPObject* object) {
    ++Counted::deallocations;
    delete static_cast<Counted*>(object);
}
inline bool NP_CALLBACK countedHasMethod(NPObject*, NPIdentifier) {
    return true;
}
inline bool NP_CALLBACK countedInvoke(NPObject*, NPIdentifier, const NPVariant*, uint32_t,
                                      NPVariant* result) {
    result->type = NPVariantType_Int32;
    result->value.intValue = 7;
    return true;
}

inline NPClass countedClass = {
    NP_CLASS_STRUCT_VERSION,
    countedAllocate,
    countedDeallocate,
    nullptr,
    countedHasMethod,
    countedInvoke,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A class without allocate or deallocate: the browser makes and frees the bare header.
inline NPClass bareClass = {
    NP_CLASS_STRUCT_VERSION,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A class whose enumerate hands out a list it did not get from the browser's allocator.
inline bool NP_CALLBACK staticListEnumerate(NPObject*, NPIdentifier** names, uint32_t* count) {
    static NPIdentifier list[1];
    list[0] = np().getstringidentifier("listed");
    *names = list;
    *count = 1;
    return true;
}

inline NPClass staticListClass = {
    NP_CLASS_STRUCT_VERSION,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    staticListEnumerate,
    nullptr,
};

// The fixture plug-in's library, built next to the test executables.
inline std::u16string fixturePluginPath() {
    const std::u16string executable = platform::moduleFileName(nullptr).value_or(u"");
    const std::size_t folderEnd = executable.find_last_of(u"/\\");
    return executable.substr(0, folderEnd + 1) + u"TolvexFixturePlugin.dll";
}

inline NPVariant stringVariant(const char* text) {
    NPVariant v;
    v.type = NPVariantType_String;
    v.value.stringValue.UTF8Characters = text;
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(std::char_traits<char>::length(text));
    return v;
}

inline NPVariant objectVariant(NPObject* object) {
    NPVariant v;
    v.type = NPVariantType_Object;
    v.value.objectValue = object;
    return v;
}

inline NPVariant voidVariant() {
    NPVariant v;
    v.type = NPVariantType_Void;
    return v;
}

}  // namespace tolvex::testbrowser::testsupport
