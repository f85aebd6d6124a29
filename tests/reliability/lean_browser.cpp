/*
 * Fills a table of NPAPI browser functions and backs them with plain malloc blocks, reference
 * counts and interned identifiers. A call enters through a static entry in the table, which finds
 * the current browser through one process-wide pointer and either does the work itself or passes
 * it to the target object's class. Page objects are such a class too: they hold named functions
 * and a property map, and take their own copies or references of what is stored in them.
 * Asynchronous calls wait in a locked queue until they are pumped. A browser must exist before an
 * entry that uses that pointer runs, and must outlive the objects it has to free.
 */
#include "lean_browser.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvex::lean {

namespace {

// The table's entries are plain functions with no browser argument, so they reach the browser's
// state through this pointer. The constructor sets it and the destructor clears it.
LeanBrowser* theBrowser = nullptr;

// Identifiers live as long as the process, as a browser keeps them.
struct Identifier {
    bool isString;
    std::string text;
    int32_t number;
};

// Allocated once and never destroyed, so an identifier held by a static object is still valid
// while the process shuts down.
std::map<std::string, Identifier*>& stringIdentifiers() {
    static auto* identifiers = new std::map<std::string, Identifier*>;
    return *identifiers;
}

std::map<int32_t, Identifier*>& intIdentifiers() {
    static auto* identifiers = new std::map<int32_t, Identifier*>;
    return *identifiers;
}

// The cast is unchecked: the identifier must have come from one of the two maps above.
const Identifier& identifierOf(NPIdentifier id) {
    return *static_cast<const Identifier*>(id);
}

struct PendingCall {
    NPN_AsyncCallFunction function;
    void* data;
};

// Guards the queue below, the one piece of state here that other threads may touch.
std::mutex pendingLock;
std::deque<PendingCall> pending;

NPVariant voidVariant() {
    NPVariant value{};
    value.type = NPVariantType_Void;
    return value;
}

// ---- Page objects ----

struct PageObject : NPObject {
    std::map<std::string, PageFunction> functions;
    // Keyed by the identifier's address, not its text. This works because interning gives equal
    // names the same pointer.
    std::map<NPIdentifier, NPVariant> properties;
};

// Valid only for objects made by pageAllocate, since the cast checks nothing.
PageObject* page(NPObject* object) {
    return static_cast<PageObject*>(object);
}

NPObject* NP_CALLBACK pageAllocate(NPP, NPClass*) {
    return new PageObject;
}

// Reached from releaseobject when the count falls to zero. Each property gives back its string
// block or object reference first, which may in turn free other page objects. The delete goes
// through PageObject so that both maps are destroyed.
void NP_CALLBACK pageDeallocate(NPObject* object) {
    PageObject* self = page(object);
    for (auto& [name, value] : self->properties) theBrowser->release(value);
    delete self;
}

bool NP_CALLBACK pageHasMethod(NPObject* object, NPIdentifier name) {
    const Identifier& id = identifierOf(name);
    // Functions are stored by text, so an integer identifier never names a method.
    return id.isString && page(object)->functions.contains(id.text);
}

bool NP_CALLBACK pageInvoke(NPObject* object, NPIdentifier name, const NPVariant* args,
                            uint32_t count, NPVariant* result) {
    const Identifier& id = identifierOf(name);
    if (!id.isString) return false;
    const auto found = page(object)->functions.find(id.text);
    if (found == page(object)->functions.end()) return false;
    *result = voidVariant();
    // An entry with an empty function still counts as a method: the call succeeds and the answer
    // stays void.
    return !found->second || found->second(args, count, result);
}

bool NP_CALLBACK pageHasProperty(NPObject* object, NPIdentifier name) {
    return page(object)->properties.contains(name);
}

bool NP_CALLBACK pageGetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    *result = voidVariant();
    const auto found = page(object)->properties.find(name);
    if (found == page(object)->properties.end()) return true;  // undefined, as a page reads it
    const NPVariant& value = found->second;
    *result = value;
    // The caller releases what it receives, so it needs its own share: a string is copied into a
    // new block and an object gains a reference. Without this, releasing the answer would free the
    // value still stored in the map.
    if (value.type == NPVariantType_String) {
        *result = theBrowser->string(std::string(value.value.stringValue.UTF8Characters,
                                                 value.value.stringValue.UTF8Length));
    } else if (value.type == NPVariantType_Object) {
        theBrowser->table()->retainobject(value.value.objectValue);
    }
    return true;
}

bool NP_CALLBACK pageSetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    // The new value is copied or retained before the old one is released below. Setting a property
    // to the object it already holds therefore cannot drop that object's last reference in
    // between.
    NPVariant copy = *value;
    if (value->type == NPVariantType_String) {
        copy = theBrowser->string(std::string(value->value.stringValue.UTF8Characters,
                                              value->value.stringValue.UTF8Length));
    } else if (value->type == NPVariantType_Object) {
        theBrowser->table()->retainobject(value->value.objectValue);
    }
    PageObject* self = page(object);
    const auto found = self->properties.find(name);
    if (found != self->properties.end()) {
        theBrowser->release(found->second);
        found->second = copy;
    } else {
        self->properties.emplace(name, copy);
    }
    // An array's length follows its highest element.
    const Identifier& id = identifierOf(name);
    if (!id.isString) {
        // A missing entry is created here as zeroed and void, so the type test below fills it in.
        // With length 2, setting element 4 makes it 5; setting element 0 afterwards leaves it at
        // 5. This happens on any page object given an integer property, not just on those from
        // createArray.
        NPVariant& length = self->properties[theBrowser->stringIdentifier("length")];
        const int32_t next = id.number + 1;
        if (length.type != NPVariantType_Int32 || length.value.intValue < next) {
            length.type = NPVariantType_Int32;
            length.value.intValue = next;
        }
    }
    return true;
}

// The null slots make the matching table entries answer false, so invokeDefault on a page object
// fails without reaching any code here.
NPClass pageClass = {NP_CLASS_STRUCT_VERSION,
                     pageAllocate,
                     pageDeallocate,
                     nullptr,
                     pageHasMethod,
                     pageInvoke,
                     nullptr,
                     pageHasProperty,
                     pageGetProperty,
                     pageSetProperty,
                     nullptr,
                     nullptr,
                     nullptr};

}  // namespace

// ---- The table ----

struct LeanBrowser::Entries {
    static void* NP_CALLBACK memalloc(uint32_t size) {
        // A request for zero bytes still takes one, so null always means that the allocation
        // failed and an empty string gets a real block to free later.
        void* block = std::malloc(size == 0 ? 1 : size);
        if (block) ++theBrowser->liveBlocks_;
        return block;
    }
    static void NP_CALLBACK memfree(void* block) {
        // Null is ignored before the counter is touched, which keeps the count equal to the blocks
        // really handed out.
        if (!block) return;
        --theBrowser->liveBlocks_;
        std::free(block);
    }
    static NPError NP_CALLBACK getvalue(NPP, NPNVariable variable, void* value) {
        if (variable != NPNVWindowNPObject) return NPERR_GENERIC_ERROR;
        NPObject* window = theBrowser->window();
        // The caller gets a reference of its own to release; the browser keeps the one it holds in
        // window_.
        theBrowser->table_.retainobject(window);
        *static_cast<NPObject**>(value) = window;
        return NPERR_NO_ERROR;
    }
    static NPError NP_CALLBACK setvalue(NPP, NPPVariable, void*) { return NPERR_NO_ERROR; }
    static const char* NP_CALLBACK uagent(NPP) { return "LeanBrowser/1"; }
    static void NP_CALLBACK status(NPP, const char*) {}
    static NPIdentifier NP_CALLBACK getstringidentifier(const NPUTF8* name) {
        return theBrowser->stringIdentifier(name);
    }
    static void NP_CALLBACK getstringidentifiers(const NPUTF8** names, int32_t count,
                                                 NPIdentifier* identifiers) {
        for (int32_t i = 0; i < count; ++i) identifiers[i] = theBrowser->stringIdentifier(names[i]);
    }
    static NPIdentifier NP_CALLBACK getintidentifier(int32_t number) {
        return theBrowser->intIdentifier(number);
    }
    static bool NP_CALLBACK identifierisstring(NPIdentifier id) {
        return identifierOf(id).isString;
    }
    static NPUTF8* NP_CALLBACK utf8fromidentifier(NPIdentifier id) {
        const Identifier& identifier = identifierOf(id);
        if (!identifier.isString) return nullptr;
        // Taken through memalloc so that it is counted, and the caller must hand it back to
        // memfree. The extra byte is for the terminator: "abc" takes 4 bytes.
        auto* text =
            static_cast<NPUTF8*>(memalloc(static_cast<uint32_t>(identifier.text.size() + 1)));
        if (text) std::memcpy(text, identifier.text.c_str(), identifier.text.size() + 1);
        return text;
    }
    static int32_t NP_CALLBACK intfromidentifier(NPIdentifier id) {
        const Identifier& identifier = identifierOf(id);
        return identifier.isString ? INT32_MIN : identifier.number;
    }
    static NPObject* NP_CALLBACK createobject(NPP npp, NPClass* objectClass) {
        // A class without its own allocate gets a bare NPObject from malloc, which pairs with the
        // free in releaseobject. The class and the count are set afterwards, so an allocate
        // function need not set them.
        NPObject* object = objectClass->allocate
                               ? objectClass->allocate(npp, objectClass)
                               : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
        if (!object) return nullptr;
        object->_class = objectClass;
        object->referenceCount = 1;
        ++theBrowser->liveObjects_;
        return object;
    }
    static NPObject* NP_CALLBACK retainobject(NPObject* object) {
        if (object) ++object->referenceCount;
        return object;
    }
    static void NP_CALLBACK releaseobject(NPObject* object) {
        // Only the release that brings the count to exactly zero goes on to free the object.
        if (!object || --object->referenceCount != 0) return;
        --theBrowser->liveObjects_;
        if (object->_class->deallocate) {
            object->_class->deallocate(object);
        } else {
            std::free(object);
        }
    }
    static bool NP_CALLBACK invoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args,
                                   uint32_t count, NPVariant* result) {
        // A null object or a class without the slot answers false and leaves the result unwritten.
        // The entries below follow the same pattern.
        return object && object->_class->invoke &&
               object->_class->invoke(object, name, args, count, result);
    }
    static bool NP_CALLBACK invokeDefault(NPP, NPObject* object, const NPVariant* args,
                                          uint32_t count, NPVariant* result) {
        return object && object->_class->invokeDefault &&
               object->_class->invokeDefault(object, args, count, result);
    }
    static bool NP_CALLBACK getproperty(NPP, NPObject* object, NPIdentifier name,
                                        NPVariant* result) {
        return object && object->_class->getProperty &&
               object->_class->getProperty(object, name, result);
    }
    static bool NP_CALLBACK setproperty(NPP, NPObject* object, NPIdentifier name,
                                        const NPVariant* value) {
        return object && object->_class->setProperty &&
               object->_class->setProperty(object, name, value);
    }
    static bool NP_CALLBACK hasproperty(NPP, NPObject* object, NPIdentifier name) {
        return object && object->_class->hasProperty && object->_class->hasProperty(object, name);
    }
    static bool NP_CALLBACK hasmethod(NPP, NPObject* object, NPIdentifier name) {
        return object && object->_class->hasMethod && object->_class->hasMethod(object, name);
    }
    static void NP_CALLBACK releasevariantvalue(NPVariant* value) { theBrowser->release(*value); }
    static void NP_CALLBACK setexception(NPObject*, const NPUTF8* message) {
        // Only the latest message is kept, and a null one is stored as empty text.
        theBrowser->lastException_ = message ? message : "";
    }
    static void NP_CALLBACK pluginthreadasynccall(NPP, NPN_AsyncCallFunction function, void* data) {
        // Touches nothing but the queue and its lock, not the browser's counters, which have no
        // lock of their own.
        std::lock_guard guard(pendingLock);
        pending.push_back({function, data});
    }
};

LeanBrowser::LeanBrowser() {
    theBrowser = this;
    table_.size = sizeof table_;
    table_.version = 0x001B;
    table_.memalloc = Entries::memalloc;
    table_.memfree = Entries::memfree;
    table_.getvalue = Entries::getvalue;
    table_.setvalue = Entries::setvalue;
    table_.uagent = Entries::uagent;
    table_.status = Entries::status;
    table_.getstringidentifier = Entries::getstringidentifier;
    table_.getstringidentifiers = Entries::getstringidentifiers;
    table_.getintidentifier = Entries::getintidentifier;
    table_.identifierisstring = Entries::identifierisstring;
    table_.utf8fromidentifier = Entries::utf8fromidentifier;
    table_.intfromidentifier = Entries::intfromidentifier;
    table_.createobject = Entries::createobject;
    table_.retainobject = Entries::retainobject;
    table_.releaseobject = Entries::releaseobject;
    table_.invoke = Entries::invoke;
    table_.invokeDefault = Entries::invokeDefault;
    table_.getproperty = Entries::getproperty;
    table_.setproperty = Entries::setproperty;
    table_.hasproperty = Entries::hasproperty;
    table_.hasmethod = Entries::hasmethod;
    table_.releasevariantvalue = Entries::releasevariantvalue;
    table_.setexception = Entries::setexception;
    table_.pluginthreadasynccall = Entries::pluginthreadasynccall;
}

LeanBrowser::~LeanBrowser() {
    // Must come before the pointer is cleared: releasing the window runs releaseobject and
    // pageDeallocate, and both use theBrowser.
    if (window_) table_.releaseobject(std::exchange(window_, nullptr));
    theBrowser = nullptr;
}

LeanBrowser& LeanBrowser::current() {
    return *theBrowser;
}

NPIdentifier LeanBrowser::stringIdentifier(const char* name) {
    auto& identifiers = stringIdentifiers();
    auto found = identifiers.find(name);
    if (found == identifiers.end()) {
        found = identifiers.emplace(name, new Identifier{true, name, 0}).first;
    }
    return found->second;
}

NPIdentifier LeanBrowser::intIdentifier(int32_t number) {
    auto& identifiers = intIdentifiers();
    auto found = identifiers.find(number);
    if (found == identifiers.end()) {
        found = identifiers.emplace(number, new Identifier{false, std::string(), number}).first;
    }
    return found->second;
}

NPObject* LeanBrowser::window() {
    // Made on first request and then kept until the destructor, so liveObjects rises by one at
    // that moment and stays up.
    if (!window_) window_ = createPageObject();
    return window_;
}

NPObject* LeanBrowser::createPageObject(std::map<std::string, PageFunction> functions) {
    NPObject* object = table_.createobject(nullptr, &pageClass);
    page(object)->functions = std::move(functions);
    return object;
}

NPObject* LeanBrowser::createArray(std::initializer_list<NPVariant> elements) {
    NPObject* array = createPageObject();
    NPVariant length = voidVariant();
    length.type = NPVariantType_Int32;
    length.value.intValue = 0;
    // Set before the elements, so an empty array still reads length 0.
    page(array)->properties.emplace(stringIdentifier("length"), length);
    int32_t index = 0;
    // Elements go through the normal setter, which copies strings and retains objects; the caller
    // still owns what it passed in. Two elements get identifiers 0 and 1, and the length goes from
    // 0 to 1 to 2.
    for (const NPVariant& element : elements)
        pageSetProperty(array, intIdentifier(index++), &element);
    return array;
}

NPVariant LeanBrowser::string(const std::string& text) {
    NPVariant value = voidVariant();
    // No terminator is stored: "abc" takes 3 bytes, and readers must go by the length beside the
    // pointer.
    auto* bytes = static_cast<NPUTF8*>(Entries::memalloc(static_cast<uint32_t>(text.size())));
    std::memcpy(bytes, text.data(), text.size());
    value.type = NPVariantType_String;
    value.value.stringValue = {bytes, static_cast<uint32_t>(text.size())};
    return value;
}

void LeanBrowser::release(NPObject* object) {
    table_.releaseobject(object);
}

void LeanBrowser::release(NPVariant& value) {
    if (value.type == NPVariantType_String) {
        Entries::memfree(const_cast<NPUTF8*>(value.value.stringValue.UTF8Characters));
    } else if (value.type == NPVariantType_Object) {
        table_.releaseobject(value.value.objectValue);
    }
    // Resetting to void makes a second release of the same variant harmless.
    value = voidVariant();
}

bool LeanBrowser::invoke(NPObject* object, const char* method,
                         std::initializer_list<NPVariant> args, NPVariant* answer) {
    // Cleared first, so that an exception left from an earlier call does not make this one count
    // as failed.
    lastException_.clear();
    NPVariant result = voidVariant();
    // Calls the class directly and not through the table, so the object must not be null and its
    // class must have an invoke function.
    const bool ok = object->_class->invoke(object, stringIdentifier(method), std::data(args),
                                           static_cast<uint32_t>(args.size()), &result) &&
                    lastException_.empty();
    // The answer is handed over even when the call failed, and the caller must then release it.
    // The arguments are not released here either way.
    if (answer) {
        *answer = result;
    } else {
        release(result);
    }
    return ok;
}

std::size_t LeanBrowser::runPendingCalls() {
    std::deque<PendingCall> now;
    {
        std::lock_guard guard(pendingLock);
        // Taking the whole queue at once lets the calls run without the lock, so one of them may
        // post again without deadlock. What it posts waits for the next run: with 3 calls pending,
        // one of which posts another, this answers 3 and leaves 1.
        now.swap(pending);
    }
    for (const PendingCall& call : now) call.function(call.data);
    return now.size();
}

std::size_t LeanBrowser::pendingCalls() const {
    std::lock_guard guard(pendingLock);
    return pending.size();
}

}  // namespace tolvex::lean
