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

}  // namespace

// ---- AdapterNative ----

AdapterNative::AdapterNative(NPP instance) : instance_(instance) {
    driver_.onDestroyed(retireHost, this);
}

AdapterNative::~AdapterNative() {
    if (host_) {
        host_->detach();
        // Once handed out, the component may call its host part for as long as it lives.
        if (driver_.holdsHostTables()) ComponentHost::keepForProcess(std::move(host_));
    }
    // site_ ends with the members, giving back a reference still held.
}

ComponentHost& AdapterNative::host() {
    if (!host_) {
        host_ = std::make_unique<ComponentHost>();
        if (site_) host_->attach(site_->get());
    }
    return *host_;
}

void AdapterNative::retireHost(void* adapter) {
    ComponentHost::retire(std::move(static_cast<AdapterNative*>(adapter)->host_));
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
    driver_.create(className, libraryPath, host().tables());
}

bool AdapterNative::hasObject() {
    return driver_.hasObject();
}

void AdapterNative::applyLocale(const std::u16string& locale) {
    driver_.applyLocale(locale);
}

int32_t AdapterNative::getObjectVersion() {
    return driver_.version();
}

void AdapterNative::getExtensionName(std::u16string& name) {
    if (std::optional<std::u16string> given = driver_.extensionName()) name = std::move(*given);
}

void AdapterNative::shutdownObject() {
    driver_.done();
}

void AdapterNative::destroy() {
    delete this;
}

// ---- The add-in's description by number ----

int32_t AdapterNative::getPropertyCount() {
    return driver_.propertyCount();
}

void AdapterNative::getPropertyName(int32_t property, int32_t selector, std::u16string& name) {
    if (std::optional<std::u16string> given = driver_.propertyName(property, selector)) {
        name = std::move(*given);
    }
}

bool AdapterNative::isPropertyReadable(int32_t property) {
    return driver_.propertyReadable(property);
}

bool AdapterNative::isPropertyWritable(int32_t property) {
    return driver_.propertyWritable(property);
}

int32_t AdapterNative::findProperty(const char16_t* name) {
    return driver_.findProperty(name);
}

int32_t AdapterNative::getMethodCount() {
    return driver_.methodCount();
}

void AdapterNative::getMethodName(int32_t method, int32_t selector, std::u16string& name) {
    if (std::optional<std::u16string> given = driver_.methodName(method, selector)) {
        name = std::move(*given);
    }
}

int32_t AdapterNative::getParameterCount(int32_t method) {
    return driver_.parameterCount(method);
}

bool AdapterNative::reservedQueryTrue(int32_t, int32_t) {
    return true;
}

bool AdapterNative::reservedQueryFalse(int32_t, int32_t) {
    return false;
}

bool AdapterNative::getParameterDefault(int32_t method, int32_t parameter, NPVariant& value) {
    if (!driver_.hasObject()) return false;
    NativeRecord record;
    driver_.parameterDefault(method, parameter, record.get());
    nativeToScript(record.get(), value);
    return true;
}

bool AdapterNative::hasReturnValue(int32_t method) {
    return driver_.hasReturnValue(method);
}

int32_t AdapterNative::findMethod(const char16_t* name) {
    return driver_.findMethod(name);
}

// ---- Access by name ----
// Each record is cleared on every way out, the raising ones included: NativeRecord and
// ParameterSequence give their payloads back to the host heap when they end.

namespace {

ComponentName componentName(const MemberName& name) {
    return {name.c_str(), name.view().size(), name.holdsZeroUnit()};
}

}  // namespace

void AdapterNative::getProperty(const MemberName& name, NPVariant& result) {
    NativeRecord record;
    driver_.getProperty(componentName(name), record.get());
    requireSite();
    nativeToScript(record.get(), result);
}

void AdapterNative::setProperty(const MemberName& name, const NPVariant& value) {
    driver_.requireObject();
    NativeRecord record;
    // Converted before the name is looked up; an object value stays Empty.
    scriptToNative(value, record.get());
    const bool written = driver_.setProperty(componentName(name), record.get());
    requireSite();
    if (!written) throw lib_exception("Property error");
}

void AdapterNative::callMethod(const MemberName& name, const NPVariant& input, NPObject* output,
                               NPVariant& result) {
    // The page, called back while the array is read, may say "done": the component ends once
    // the call has returned.
    const ComponentDriver::Operation operation(driver_);
    const MethodShape method = driver_.describeMethod(operation, componentName(name));
    NativeRecord resultRecord;
    // A negative count cannot be made, and fails here, before the method is reached.
    ParameterSequence parameters(method.parameterCount);

    int32_t supplied = 0;
    if (input.type == NPVariantType_Object) {
        // Borrowed: the input is an argument of the page's call (or the site's copy of the
        // callback object's property), held for the whole call. Its length is read once.
        const ScriptArray array(instance_, input.value.objectValue, ScriptArray::Borrowed{});
        supplied = array.length();
        readArrayIntoValues(array, supplied, parameters);
    } else if (input.type != NPVariantType_Void && input.type != NPVariantType_Null) {
        // A single value is the first argument, of a method that takes one.
        if (method.parameterCount >= 1) {
            scriptToNative(input, parameters[0]);
            supplied = 1;
        }
    }
    const bool ok = driver_.call(operation, method, parameters, supplied, resultRecord.get());
    // The result and the output array are for the page of the instance: nothing more once
    // that ended.
    requireSite();
    // Converted also when the call failed: what the component wrote reaches the page.
    if (method.returnsValue) nativeToScript(resultRecord.get(), result);
    if (method.parameterCount > 0 && output) {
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
