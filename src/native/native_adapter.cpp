#include "native/native_adapter.h"

#include <algorithm>
#include <new>
#include <utility>

#include "native/host_services.h"
#include "native/value_conversion.h"
#include "script/exceptions.h"
#include "script/script_values.h"
#include "site/add_in_site.h"

namespace tolvex {

namespace {

// References to sites that were being deallocated when their adapter let go of them: they no
// longer count, and giving them back would reach an object the browser is ending. Kept, never
// released, for the process. Main thread only.
ReleaseBin& forgottenReferences() {
    static ReleaseBin* bin = new ReleaseBin;
    return *bin;
}

// A text the component handed over from the host's memory manager, given back through the
// same manager on every way out.
class ComponentText {
  public:
    explicit ComponentText(IMemoryManager* memory) : memory_(memory) {}
    ComponentText(const ComponentText&) = delete;
    ComponentText& operator=(const ComponentText&) = delete;
    ~ComponentText() {
        if (!text_) return;
        void* block = text_;
        memory_->table->Free(memory_, &block);
    }

    NativeChar** slot() { return &text_; }
    const NativeChar* get() const { return text_; }
    // A slot the component did not fill, whatever it left there, is not the host's to free.
    void disown() { text_ = nullptr; }

  private:
    IMemoryManager* memory_;
    NativeChar* text_ = nullptr;
};

}  // namespace

// ---- NativeLibrary ----

bool NativeLibrary::load(const std::u16string& path) {
    reset();
    handle_ = platform::loadLibrary(path);
    return handle_ != nullptr;
}

void NativeLibrary::reset() noexcept {
    if (handle_) platform::freeLibrary(std::exchange(handle_, nullptr));
}

// ---- AdapterNative ----

class AdapterNative::ComponentCall {
  public:
    explicit ComponentCall(AdapterNative& adapter) : adapter_(adapter) {
        ++adapter_.componentCalls_;
    }
    ComponentCall(const ComponentCall&) = delete;
    ComponentCall& operator=(const ComponentCall&) = delete;
    // The outermost operation has returned: a "done" asked for meanwhile ends the component now.
    ~ComponentCall() {
        if (--adapter_.componentCalls_ == 0 && adapter_.endAsked_) {
            adapter_.endAsked_ = false;
            adapter_.shutdownObject();
        }
    }

  private:
    AdapterNative& adapter_;
};

AdapterNative::AdapterNative(NPP instance) : instance_(instance) {}

AdapterNative::~AdapterNative() {
    if (host_) {
        host_->detach();
        // Once handed out, the component may call its host part for as long as it lives.
        if (hostHandedOut_) ComponentHost::keepForProcess(std::move(host_));
    }
    library_.keepForProcess();
    // site_ ends with the members, giving back a reference still held.
}

ComponentHost& AdapterNative::host() {
    if (!host_) {
        host_ = std::make_unique<ComponentHost>();
        if (site_) host_->attach(site_->get());
    }
    return *host_;
}

void AdapterNative::raiseNoComponent() {
    throw lib_exception("The add-in object does not exist (ended or never made)");
}

void AdapterNative::attachSite(const CNPObject& site) {
    auto held = std::make_unique<ObjectPtr<AddInSite>>(site.instance(), site.object());
    // The new reference is taken before the old one goes back, and the host part is moved
    // over first, so that no service reaches a site given up.
    site_.swap(held);
    if (host_) host_->attach(site_->get());
}

void AdapterNative::createObject(const std::u16string& className,
                                 const std::u16string& libraryPath) {
    if (!className.empty()) className_ = className;
    if (libraryPath.empty()) return;
    ComponentHost& componentHost = host();
    if (!library_) library_.load(libraryPath);
    const auto getClassObject = library_.find<GetClassObjectFn>(TOLVEX_EXPORT_GET_CLASS_OBJECT);
    if (!getClassObject) {
        library_.reset();
        return;
    }
    // The pointer is null going in; a component need not leave it so when it refuses, and a
    // success without a pointer makes no object either.
    component_ = nullptr;
    if (getClassObject(className_.c_str(), &component_) == 0 || !component_) {
        component_ = nullptr;
        return;
    }
    int32_t capabilities = 0;
    if (const auto setCapabilities =
            library_.find<SetPlatformCapabilitiesFn>(TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES)) {
        capabilities = setCapabilities(TOLVEX_PLATFORM_CAPABILITIES);
    }
    // From here the component may keep the host part's pointers.
    hostHandedOut_ = true;
    IComponentLifecycle& life = lifecycle();
    if (capabilities != TOLVEX_PLATFORM_CAPABILITIES_SKIP_INITIALIZE &&
        !life.table->Initialize(&life, componentHost.addInBase())) {
        throw lib_exception();
    }
    if (!life.table->AttachMemoryManager(&life, componentHost.memoryManager())) {
        throw lib_exception();
    }
}

bool AdapterNative::hasObject() {
    return component_ != nullptr;
}

void AdapterNative::applyLocale(const std::u16string& locale) {
    if (!component_) return;
    IComponentLocale& localeTable = component_->locale;
    localeTable.table->SetLocaleName(&localeTable, locale.c_str());
}

int32_t AdapterNative::getObjectVersion() {
    if (!component_) return -1;
    IComponentLifecycle& life = lifecycle();
    return life.table->GetComponentVersion(&life);
}

void AdapterNative::getExtensionName(std::u16string& name) {
    if (!component_) return;
    IComponentMembers& m = component_->members;
    ComponentText text(host().memoryManager());
    if (!m.table->GetExtensionName(&m, text.slot())) {
        text.disown();
        return;
    }
    if (text.get()) name = text.get();
}

void AdapterNative::shutdownObject() {
    // Asked for from within the component's own call (the page, called back, said "done"): it
    // ends once that call has returned, not under its feet.
    if (componentCalls_ > 0) {
        endAsked_ = true;
        return;
    }
    if (!library_) return;
    // Its Shutdown may call the page, and the page "done" again.
    const ComponentCall call(*this);
    if (component_) {
        IComponentLifecycle& life = lifecycle();
        life.table->Shutdown(&life);
    }
    const auto destroyObject = library_.find<DestroyObjectFn>(TOLVEX_EXPORT_DESTROY_OBJECT);
    if (!destroyObject) {
        // Only forgotten: the component may live on, and so does its library.
        component_ = nullptr;
        return;
    }
    // Also without a component: the library's own release path is told, with the empty
    // pointer, before the library goes.
    destroyObject(&component_);
    component_ = nullptr;
    library_.reset();
    // The component is gone, but a careless one may have left a thread behind that still
    // calls: the host part, detached, outlives it for a while.
    ComponentHost::retire(std::move(host_));
    hostHandedOut_ = false;
}

void AdapterNative::destroy() {
    delete this;
}

// ---- The add-in's description by number ----

int32_t AdapterNative::getPropertyCount() {
    if (!component_) return 0;
    IComponentMembers& m = component_->members;
    // Less than no property is none.
    return std::max(m.table->GetPropertyCount(&m), 0);
}

void AdapterNative::getPropertyName(int32_t property, int32_t selector, std::u16string& name) {
    if (!component_) return;
    IComponentMembers& m = component_->members;
    // The text stays the component's.
    if (const NativeChar* text = m.table->PropertyNameAt(&m, property, selector)) name = text;
}

bool AdapterNative::isPropertyReadable(int32_t property) {
    if (!component_) return false;
    IComponentMembers& m = component_->members;
    return m.table->IsPropertyReadable(&m, property) != 0;
}

bool AdapterNative::isPropertyWritable(int32_t property) {
    if (!component_) return false;
    IComponentMembers& m = component_->members;
    return m.table->IsPropertyWritable(&m, property) != 0;
}

int32_t AdapterNative::findProperty(const char16_t* name) {
    if (!component_) return -1;
    IComponentMembers& m = component_->members;
    return m.table->LookupProperty(&m, name);
}

int32_t AdapterNative::getMethodCount() {
    if (!component_) return 0;
    IComponentMembers& m = component_->members;
    return std::max(m.table->GetMethodCount(&m), 0);
}

void AdapterNative::getMethodName(int32_t method, int32_t selector, std::u16string& name) {
    if (!component_) return;
    IComponentMembers& m = component_->members;
    if (const NativeChar* text = m.table->MethodNameAt(&m, method, selector)) name = text;
}

int32_t AdapterNative::getParameterCount(int32_t method) {
    if (!component_) return 0;
    IComponentMembers& m = component_->members;
    return m.table->GetParameterCount(&m, method);
}

bool AdapterNative::reservedQueryTrue(int32_t, int32_t) {
    return true;
}

bool AdapterNative::reservedQueryFalse(int32_t, int32_t) {
    return false;
}

bool AdapterNative::getParameterDefault(int32_t method, int32_t parameter, NPVariant& value) {
    if (!component_) return false;
    IComponentMembers& m = component_->members;
    NativeRecord record;
    // The component's answer says nothing the record does not.
    m.table->GetParameterDefault(&m, method, parameter, &record.get());
    nativeToScript(record.get(), value);
    return true;
}

bool AdapterNative::hasReturnValue(int32_t method) {
    if (!component_) return false;
    IComponentMembers& m = component_->members;
    return m.table->HasReturnValue(&m, method) != 0;
}

int32_t AdapterNative::findMethod(const char16_t* name) {
    if (!component_) return -1;
    IComponentMembers& m = component_->members;
    return m.table->LookupMethod(&m, name);
}

// ---- Access by name ----
// Each record is cleared on every way out, the raising ones included: NativeRecord and
// ParameterSequence give their payloads back to the host heap when they end.

void AdapterNative::getProperty(const MemberName& name, NPVariant& result) {
    IComponentMembers& m = members();
    const ComponentCall call(*this);
    NativeRecord record;
    // The name goes as the page gave it: the component decides how names match.
    const int32_t index = name.holdsZeroUnit() ? -1 : m.table->LookupProperty(&m, name.c_str());
    if (index == -1) throw lib_exception("Property not found");
    // An unreadable property reads as void.
    if (m.table->IsPropertyReadable(&m, index) &&
        !m.table->ReadProperty(&m, index, &record.get())) {
        throw lib_exception("Property error");
    }
    requireSite();
    nativeToScript(record.get(), result);
}

void AdapterNative::setProperty(const MemberName& name, const NPVariant& value) {
    IComponentMembers& m = members();
    const ComponentCall call(*this);
    NativeRecord record;
    // Converted before the name is looked up; an object value stays Empty.
    scriptToNative(value, record.get());
    const int32_t index = name.holdsZeroUnit() ? -1 : m.table->LookupProperty(&m, name.c_str());
    if (index == -1) throw lib_exception("Property not found");
    // A value for an unwritable property is dropped.
    if (!m.table->IsPropertyWritable(&m, index)) return;
    const bool written = m.table->WriteProperty(&m, index, &record.get()) != 0;
    requireSite();
    if (!written) throw lib_exception("Property error");
}

void AdapterNative::callMethod(const MemberName& name, const NPVariant& input, NPObject* output,
                               NPVariant& result) {
    IComponentMembers& m = members();
    const ComponentCall call(*this);
    const int32_t index = name.holdsZeroUnit() ? -1 : m.table->LookupMethod(&m, name.c_str());
    if (index == -1) throw lib_exception("Method not found");
    const bool returnsValue = m.table->HasReturnValue(&m, index) != 0;
    NativeRecord resultRecord;
    const int32_t count = m.table->GetParameterCount(&m, index);
    // A negative count cannot be made, and fails here, before the method is reached.
    ParameterSequence parameters(count);

    int32_t supplied = 0;
    if (input.type == NPVariantType_Object) {
        // Borrowed: the input is an argument of the page's call (or the site's copy of the
        // callback object's property), held for the whole call. Its length is read once.
        const ScriptArray array(instance_, input.value.objectValue, ScriptArray::Borrowed{});
        supplied = array.length();
        readArrayIntoValues(array, supplied, parameters);
    } else if (input.type != NPVariantType_Void && input.type != NPVariantType_Null) {
        // A single value is the first argument, of a method that takes one.
        if (count >= 1) {
            scriptToNative(input, parameters[0]);
            supplied = 1;
        }
    }
    // Defaults only for the parameters the input did not supply.
    for (int32_t i = supplied < 0 ? 0 : supplied; i < count; ++i) {
        m.table->GetParameterDefault(&m, index, i, &parameters[i]);
    }

    NativeValue* first = count > 0 ? parameters.data() : nullptr;
    bool ok = false;
    if (returnsValue) {
        ok = m.table->CallFunction(&m, index, &resultRecord.get(), first, count) != 0;
    } else {
        ok = m.table->CallProcedure(&m, index, first, count) != 0;
    }
    // The result and the output array are for the page of the instance: nothing more once
    // that ended.
    requireSite();
    // Converted also when the call failed: what the component wrote reaches the page.
    if (returnsValue) nativeToScript(resultRecord.get(), result);
    if (count > 0 && output) {
        const ScriptArray array(instance_, output, ScriptArray::Borrowed{});
        writeValuesIntoArray(parameters, array);
    }
    if (!ok) throw lib_exception("Error calling method");
}

// ---- Teardown ----

void AdapterNative::raiseSiteLetGo() {
    throw lib_exception("The plug-in instance has ended");
}

void AdapterNative::detachSite(ReleaseBin* bin) noexcept {
    siteLetGo_ = true;
    // First the host part, which waits for a post in progress on another thread: after this
    // no service touches the site.
    if (host_) host_->detach();
    if (!site_) return;
    site_->surrenderTo(bin ? *bin : forgottenReferences());
    site_.reset();
}

IAdapterContext* makeNativeAdapter(NPP instance) {
    return new (std::nothrow) AdapterNative(instance);
}

}  // namespace tolvex
