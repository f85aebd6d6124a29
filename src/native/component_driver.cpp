#include "native/component_driver.h"

#include <algorithm>
#include <utility>

#include "script/exceptions.h"

namespace tolvex {

namespace {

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

std::optional<std::u16string> copyOf(const NativeChar* text) {
    if (!text) return std::nullopt;
    return std::u16string(text);
}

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

// ---- Life ----

void ComponentDriver::endAskedDuringOperation() {
    endAsked_ = false;
    done();
}

ComponentDriver::~ComponentDriver() {
    // The component may live on and call into its library's code.
    library_.keepForProcess();
}

bool ComponentDriver::create(const std::u16string& className, const std::u16string& libraryPath,
                             HostTables& host) {
    if (!className.empty()) className_ = className;
    if (libraryPath.empty()) return false;
    if (!library_) library_.load(libraryPath);
    const auto getClassObject = library_.find<GetClassObjectFn>(TOLVEX_EXPORT_GET_CLASS_OBJECT);
    if (!getClassObject) {
        library_.reset();
        return false;
    }
    // The pointer is null going in; a component need not leave it so when it refuses, and a
    // success without a pointer makes no object either.
    component_ = nullptr;
    if (getClassObject(className_.c_str(), &component_) == 0 || !component_) {
        component_ = nullptr;
        return false;
    }
    int32_t capabilities = 0;
    if (const auto setCapabilities =
            library_.find<SetPlatformCapabilitiesFn>(TOLVEX_EXPORT_SET_PLATFORM_CAPABILITIES)) {
        capabilities = setCapabilities(TOLVEX_PLATFORM_CAPABILITIES);
    }
    // From here the component may keep the tables' pointers.
    tablesHandedOut_ = true;
    memory_ = host.memoryManager();
    IComponentLifecycle& life = component_->lifecycle;
    if (capabilities != TOLVEX_PLATFORM_CAPABILITIES_SKIP_INITIALIZE &&
        !life.table->Initialize(&life, host.addInBase())) {
        throw lib_exception();
    }
    if (!life.table->AttachMemoryManager(&life, host.memoryManager())) throw lib_exception();
    return true;
}

void ComponentDriver::applyLocale(const std::u16string& locale) {
    if (!component_) return;
    IComponentLocale& localeTable = component_->locale;
    localeTable.table->SetLocaleName(&localeTable, locale.c_str());
}

int32_t ComponentDriver::version() {
    if (!component_) return -1;
    IComponentLifecycle& life = component_->lifecycle;
    return life.table->GetComponentVersion(&life);
}

std::optional<std::u16string> ComponentDriver::extensionName() {
    if (!component_) return std::nullopt;
    IComponentMembers& m = component_->members;
    ComponentText text(memory_);
    if (!m.table->GetExtensionName(&m, text.slot())) {
        text.disown();
        return std::nullopt;
    }
    return copyOf(text.get());
}

bool ComponentDriver::done() {
    // Asked for from within the component's own operation (the host, asked, said "done"): it
    // ends once that has returned, not under its feet.
    if (operations_ > 0) {
        endAsked_ = true;
        return false;
    }
    if (!library_) return false;
    // Its Shutdown may ask the host, and the host say "done" again.
    {
        const Operation operation(*this);
        if (component_) {
            IComponentLifecycle& life = component_->lifecycle;
            life.table->Shutdown(&life);
        }
        const auto destroyObject = library_.find<DestroyObjectFn>(TOLVEX_EXPORT_DESTROY_OBJECT);
        if (!destroyObject) {
            // Only forgotten: the component may live on, and so does its library.
            component_ = nullptr;
            return false;
        }
        // Also without a component: the library's own release path is told, with the empty
        // pointer, before the library goes.
        destroyObject(&component_);
        component_ = nullptr;
        library_.reset();
        tablesHandedOut_ = false;
    }
    if (destroyedCall_) destroyedCall_(destroyedContext_);
    return true;
}

// ---- Description by number ----

int32_t ComponentDriver::propertyCount() {
    if (!component_) return 0;
    IComponentMembers& m = component_->members;
    // Less than no property is none.
    return std::max(m.table->GetPropertyCount(&m), 0);
}

std::optional<std::u16string> ComponentDriver::propertyName(int32_t property, int32_t selector) {
    if (!component_) return std::nullopt;
    IComponentMembers& m = component_->members;
    // The text stays the component's.
    return copyOf(m.table->PropertyNameAt(&m, property, selector));
}

bool ComponentDriver::propertyReadable(int32_t property) {
    if (!component_) return false;
    IComponentMembers& m = component_->members;
    return m.table->IsPropertyReadable(&m, property) != 0;
}

bool ComponentDriver::propertyWritable(int32_t property) {
    if (!component_) return false;
    IComponentMembers& m = component_->members;
    return m.table->IsPropertyWritable(&m, property) != 0;
}

int32_t ComponentDriver::findProperty(const char16_t* name) {
    if (!component_) return -1;
    IComponentMembers& m = component_->members;
    return m.table->LookupProperty(&m, name);
}

int32_t ComponentDriver::methodCount() {
    if (!component_) return 0;
    IComponentMembers& m = component_->members;
    return std::max(m.table->GetMethodCount(&m), 0);
}

std::optional<std::u16string> ComponentDriver::methodName(int32_t method, int32_t selector) {
    if (!component_) return std::nullopt;
    IComponentMembers& m = component_->members;
    return copyOf(m.table->MethodNameAt(&m, method, selector));
}

int32_t ComponentDriver::parameterCount(int32_t method) {
    if (!component_) return 0;
    IComponentMembers& m = component_->members;
    return m.table->GetParameterCount(&m, method);
}

void ComponentDriver::parameterDefault(int32_t method, int32_t parameter, NativeValue& value) {
    if (!component_) return;
    IComponentMembers& m = component_->members;
    // The component's answer says nothing the record does not.
    m.table->GetParameterDefault(&m, method, parameter, &value);
}

bool ComponentDriver::hasReturnValue(int32_t method) {
    if (!component_) return false;
    IComponentMembers& m = component_->members;
    return m.table->HasReturnValue(&m, method) != 0;
}

int32_t ComponentDriver::findMethod(const char16_t* name) {
    if (!component_) return -1;
    IComponentMembers& m = component_->members;
    return m.table->LookupMethod(&m, name);
}

// ---- Access by name ----

void ComponentDriver::raiseNoObject() {
    throw lib_exception("The add-in object does not exist (ended or never made)");
}

void ComponentDriver::raise(const char* message) {
    throw lib_exception(message);
}

}  // namespace tolvex
