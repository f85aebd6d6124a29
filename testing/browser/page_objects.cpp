/*
 * Implements the script objects that a page shows to a plug-in. Calls arrive through the function
 * table at the end, which casts the NPObject back and forwards to the matching method; that method
 * logs the access, does the work and marks the log entry with its answer. Properties lie in a
 * vector in writing order, with a map from name to position that has to be corrected whenever
 * elements move. Object values stored here hold one counted reference each, and releasing one can
 * run foreign code, so the containers are brought up to date before a release.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "browser/browser_core.h"
#include "browser/identifiers.h"
#include "browser/page_object.h"

namespace tolvex::testbrowser::detail {
namespace {

NPIdentifier lengthName() {
    return stringIdentifier("length");
}

// The element index an identifier names, if it is an integer identifier of a valid index.
std::optional<int32_t> elementIndex(NPIdentifier name) {
    // A value that is no known identifier gives no record and is treated like a name that is not
    // an index, as are strings and negative integers.
    const IdentifierRecord* record = findIdentifier(name);
    if (!record || record->isString || record->number < 0) return std::nullopt;
    return record->number;
}

// A length a script may write: a non-negative whole number.
std::optional<int32_t> wholeLength(const Value& value) {
    // An Int32 or a Double is accepted if it is whole: 3 and 3.0 both give 3, while 2.5, -1 and a
    // string give nothing.
    if (value.type() == Value::Type::Int32 && value.int32() >= 0) return value.int32();
    if (value.type() == Value::Type::Double) {
        const double d = value.number();
        // NaN fails the first comparison. The upper bound has to be tested before the cast,
        // because converting a double outside the int32 range is undefined behaviour.
        if (d >= 0 && d <= std::numeric_limits<int32_t>::max() && std::floor(d) == d) {
            return static_cast<int32_t>(d);
        }
    }
    return std::nullopt;
}

}  // namespace

// The object starts with a count of 1, which belongs to whoever created it.
PageObject::PageObject(Core& core, std::string label, bool isArray)
    : NPObject{pageClass(), 1}, core_(core), label_(std::move(label)), isArray_(isArray) {
    // An array has its "length" from the start, as its first property. The map entry is written by
    // hand here and must agree with that position 0.
    if (isArray_) {
        properties_.push_back({lengthName(), Value(0)});
        positions_[lengthName()] = 0;
    }
}

PageObject::~PageObject() {
    clear();
}

void PageObject::clear() {
    // Taken out first: giving back a reference may end an object that calls this page again.
    std::vector<Property> properties = std::move(properties_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly to match the
    // cleared map. A nested call during the releases below then finds an object without properties
    // or functions.
    properties_.clear();
    positions_.clear();
    functions_.clear();
    defaultFunction_ = nullptr;
    constructor_ = nullptr;
    for (Property& property : properties) {
        if (property.value.isObject()) core_.release(property.value.object(), "page object");
    }
}

// ---- The test's own access ----

void PageObject::defineFunction(NPIdentifier name, PageFunction function) {
    // An empty function would make call() fail as if the name were missing, so a definition
    // without a body gets one that succeeds with a default Value.
    if (!function)
        function = [](const std::vector<Value>&) { return std::optional<Value>(Value()); };
    for (auto& [existing, body] : functions_) {
        if (existing == name) {
            // Redefining replaces the body in place, so each name occurs once in functions_ and
            // keeps its place in the enumeration.
            body = std::move(function);
            return;
        }
    }
    functions_.emplace_back(name, std::move(function));
}

void PageObject::define(NPIdentifier name, const Value& value) {
    // The element is stored first, then the length is raised to cover it. Writing "length" itself
    // through here cuts no elements, unlike a script's write, which goes through truncate().
    store(name, value);
    followLength(name);
}

void PageObject::undefine(NPIdentifier name) {
    // Properties and functions are kept apart, so one name can be in both; both are removed.
    if (const auto found = positions_.find(name); found != positions_.end()) {
        drop(properties_.begin() + static_cast<std::ptrdiff_t>(found->second));
    }
    std::erase_if(functions_, [&](const auto& f) { return f.first == name; });
}

const Value* PageObject::value(NPIdentifier name) const {
    const auto found = positions_.find(name);
    // The pointer leads into the vector and is valid only until a property is added or removed.
    return found == positions_.end() ? nullptr : &properties_[found->second].value;
}

void PageObject::setLength(const Value& length) {
    // Bypasses both followLength() and truncate(): any value is taken, and the elements stay
    // whatever it says.
    store(lengthName(), length);
}

// ---- Storage ----

PageObject::Property* PageObject::findProperty(NPIdentifier name) {
    const auto found = positions_.find(name);
    return found == positions_.end() ? nullptr : &properties_[found->second];
}

void PageObject::reindexFrom(std::size_t first) {
    // Overwrites positions but erases none, so a removed name must already have been taken out of
    // the map.
    for (std::size_t i = first; i < properties_.size(); ++i) positions_[properties_[i].name] = i;
}

const PageFunction* PageObject::findFunction(NPIdentifier name) const {
    for (const auto& [existing, body] : functions_) {
        if (existing == name) return &body;
    }
    return nullptr;
}

void PageObject::store(NPIdentifier name, const Value& value) {
    // The new reference is taken before the old one is given back. If the same object is stored
    // again under its name, releasing first could bring its count to zero and end it.
    if (value.isObject()) core_.retain(value.object(), "page object");
    Value previous;
    if (Property* property = findProperty(name)) {
        previous = std::exchange(property->value, value);
    } else {
        properties_.push_back({name, value});
        positions_[name] = properties_.size() - 1;
    }
    // Comes last because the release may end the object and call back into this one, which by now
    // holds the new value.
    if (previous.isObject()) core_.release(previous.object(), "page object");
}

void PageObject::drop(std::vector<Property>::iterator property) {
    Value previous = property->value;
    // The position is computed before the erase, which invalidates the iterator. Dropping position
    // 1 of 4 moves two properties, and reindexFrom(1) rewrites just those two.
    const auto at = static_cast<std::size_t>(property - properties_.begin());
    positions_.erase(property->name);
    properties_.erase(property);
    // Only those after it moved; a page that empties an object from its end moves none.
    reindexFrom(at);
    if (previous.isObject()) core_.release(previous.object(), "page object");
}

void PageObject::followLength(NPIdentifier written) {
    if (!isArray_) return;
    const std::optional<int32_t> index = elementIndex(written);
    if (!index) return;
    Property* length = findProperty(lengthName());
    // An odd length that the test set stays as it is.
    if (!length || length->value.type() != Value::Type::Int32) return;
    // The length only grows here: with length 3, writing element 5 makes it 6, and writing element
    // 1 leaves it at 3. The largest int32 index is left out because adding 1 to it would overflow.
    if (*index < std::numeric_limits<int32_t>::max() && length->value.int32() <= *index) {
        length->value = Value(*index + 1);
    }
}

bool PageObject::truncate(const Value& length) {
    // Nothing has been changed yet at this point, so a refused length leaves the array as it was.
    const std::optional<int32_t> whole = wholeLength(length);
    if (!whole) return false;  // a script gets a range error
    std::vector<Property> removed;
    for (auto property = properties_.begin(); property != properties_.end();) {
        const std::optional<int32_t> index = elementIndex(property->name);
        // With five elements, writing length 2 removes the elements 2, 3 and 4. Names that are no
        // index stay, "length" among them.
        if (index && *index >= *whole) {
            positions_.erase(property->name);
            removed.push_back(std::move(*property));
            property = properties_.erase(property);
        } else {
            ++property;
        }
    }
    // The positions are stale after the erasures, and store() looks "length" up through them, so
    // the reindexing has to come first.
    reindexFrom(0);
    store(lengthName(), Value(*whole));
    // The removed references are given back only once the elements and the length agree again,
    // since a release may call back into this array.
    for (Property& property : removed) {
        if (property.value.isObject()) core_.release(property.value.object(), "page object");
    }
    return true;
}

// ---- Recording ----

std::size_t PageObject::record(PageCall::Kind kind, NPIdentifier name, std::vector<Value> args) {
    // The entry starts as not succeeded, and answered() sets the outcome later. The caller gets an
    // index, not a reference, because calls made in between can grow the log and move its entries.
    core_.pageCalls.push_back(
        PageCall{this, label_, kind, name ? identifierText(name) : "", std::move(args), false});
    return core_.pageCalls.size() - 1;
}

void PageObject::answered(std::size_t call, bool succeeded) {
    core_.pageCalls[call].succeeded = succeeded;
}

// ---- Page behaviour ----

bool PageObject::call(const PageFunction& function, PageCall::Kind kind, NPIdentifier name,
                      const NPVariant* args, uint32_t count, NPVariant* result) {
    if (!result) {
        core_.violation(kindName(kind), "gives no result slot");
        return false;
    }
    result->type = NPVariantType_Void;
    std::vector<Value> values;
    const bool wellFormed = core_.readAll(args, count, kindName(kind), values);
    // Recorded before the body runs, so calls the body makes on page objects appear after this
    // one. A missing function or malformed arguments are logged too, as a failed call.
    const std::size_t entry = record(kind, name, values);
    // A failed call leaves null in the result: what a failed call left there is no answer,
    // and a plug-in that reads the slot instead of going by the answer is caught.
    if (!wellFormed || !function) {
        answered(entry, false);
        result->type = NPVariantType_Null;
        return false;
    }
    // A copy: the function may redefine itself, or end this object, while it runs.
    const PageFunction body = function;
    // Taken before the body runs, because the body may end this object. From here on only locals
    // are used, which is why the outcome is written through core and not through answered().
    Core& core = core_;
    const std::optional<Value> answer = body(values);
    core.pageCalls[entry].succeeded = answer.has_value();
    if (!answer) {
        result->type = NPVariantType_Null;
        return false;
    }
    core.write(*answer, *result);
    return true;
}

bool PageObject::hasMethod(NPIdentifier name) {
    const std::size_t entry = record(PageCall::Kind::HasMethod, name, {});
    const bool found = findFunction(name) != nullptr;
    answered(entry, found);
    return found;
}

bool PageObject::invoke(NPIdentifier name, const NPVariant* args, uint32_t count,
                        NPVariant* result) {
    const PageFunction* function = findFunction(name);
    // A missing function is passed on as an empty one, so that call() still records the attempt
    // before it fails.
    return call(function ? *function : PageFunction(), PageCall::Kind::Invoke, name, args, count,
                result);
}

bool PageObject::invokeDefault(const NPVariant* args, uint32_t count, NPVariant* result) {
    return call(defaultFunction_, PageCall::Kind::InvokeDefault, nullptr, args, count, result);
}

bool PageObject::construct(const NPVariant* args, uint32_t count, NPVariant* result) {
    return call(constructor_, PageCall::Kind::Construct, nullptr, args, count, result);
}

bool PageObject::hasProperty(NPIdentifier name) {
    const std::size_t entry = record(PageCall::Kind::Has, name, {});
    // Functions count as properties here, although getProperty() looks only among the stored
    // properties and reads a function's name as undefined.
    const bool found = findProperty(name) || findFunction(name);
    answered(entry, found);
    return found;
}

bool PageObject::getProperty(NPIdentifier name, NPVariant* result) {
    if (!result) {
        core_.violation("getProperty", "gives no result slot");
        return false;
    }
    result->type = NPVariantType_Void;
    const std::size_t entry = record(PageCall::Kind::Get, name, {});
    // A missing property reads as undefined, as in a page's script.
    if (const Property* property = findProperty(name)) core_.write(property->value, *result);
    answered(entry, true);
    return true;
}

bool PageObject::setProperty(NPIdentifier name, const NPVariant* value) {
    const std::optional<Value> written = core_.read(*value, "setproperty");
    // A value that could not be read is logged as a default Value, and the call is then answered
    // as failed.
    const std::size_t entry = record(PageCall::Kind::Set, name, {written.value_or(Value())});
    bool succeeded = written.has_value();
    if (succeeded) {
        // For an array, writing "length" can remove elements or be refused; every other write goes
        // the way of define() and succeeds.
        if (isArray_ && name == lengthName()) {
            succeeded = truncate(*written);
        } else {
            define(name, *written);
        }
    }
    answered(entry, succeeded);
    return succeeded;
}

bool PageObject::removeProperty(NPIdentifier name) {
    const std::size_t entry = record(PageCall::Kind::Remove, name, {});
    // Deleting what is not there succeeds, as in a page's script.
    if (!(isArray_ && name == lengthName())) undefine(name);
    answered(entry, true);
    return true;
}

bool PageObject::enumerate(NPIdentifier** names, uint32_t* count) {
    const std::size_t entry = record(PageCall::Kind::Enumerate, nullptr, {});
    std::vector<NPIdentifier> listed;
    for (const Property& property : properties_) {
        // An array's "length" is left out of the listing, as it is not enumerable in a script
        // either.
        if (!(isArray_ && property.name == lengthName())) listed.push_back(property.name);
    }
    for (const auto& function : functions_) listed.push_back(function.first);
    *count = static_cast<uint32_t>(listed.size());
    *names = nullptr;
    // With no names the list stays null with a count of 0, and the call still succeeds.
    if (!listed.empty()) {
        // The caller frees the list with NPN_MemFree.
        *names = static_cast<NPIdentifier*>(core_.allocate(listed.size() * sizeof(NPIdentifier)));
        // Without memory the count is set back to 0, so that it never announces names behind a
        // null list.
        if (!*names) {
            *count = 0;
            answered(entry, false);
            return false;
        }
        std::copy(listed.begin(), listed.end(), *names);
    }
    answered(entry, true);
    return true;
}

// ---- The page class ----

namespace {

PageObject* page(NPObject* object) {
    return static_cast<PageObject*>(object);
}

void NP_CALLBACK pageDeallocate(NPObject* object) {
    PageObject* p = page(object);
    // The core is fetched first, since the object cannot be asked for it once its destructor has
    // run.
    Core& core = p->core();
    // Only the destructor is called, not delete: the storage is handed back separately, and only
    // after the object's references have been released.
    p->~PageObject();
    core.discardPageStorage(p);
}

void NP_CALLBACK pageInvalidate(NPObject*) {}

bool NP_CALLBACK pageHasMethod(NPObject* object, NPIdentifier name) {
    // If enter() answers false, the page object is not reached: nothing is logged and the caller
    // gets false. The other entries below work the same way.
    return enter("page object hasMethod") && page(object)->hasMethod(name);
}

bool NP_CALLBACK pageInvoke(NPObject* object, NPIdentifier name, const NPVariant* args,
                            uint32_t count, NPVariant* result) {
    return enter("page object invoke") && page(object)->invoke(name, args, count, result);
}

bool NP_CALLBACK pageInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count,
                                   NPVariant* result) {
    return enter("page object invokeDefault") && page(object)->invokeDefault(args, count, result);
}

bool NP_CALLBACK pageHasProperty(NPObject* object, NPIdentifier name) {
    return enter("page object hasProperty") && page(object)->hasProperty(name);
}

bool NP_CALLBACK pageGetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    return enter("page object getProperty") && page(object)->getProperty(name, result);
}

bool NP_CALLBACK pageSetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    return enter("page object setProperty") && page(object)->setProperty(name, value);
}

bool NP_CALLBACK pageRemoveProperty(NPObject* object, NPIdentifier name) {
    return enter("page object removeProperty") && page(object)->removeProperty(name);
}

bool NP_CALLBACK pageEnumerate(NPObject* object, NPIdentifier** names, uint32_t* count) {
    return enter("page object enumerate") && page(object)->enumerate(names, count);
}

bool NP_CALLBACK pageConstruct(NPObject* object, const NPVariant* args, uint32_t count,
                               NPVariant* result) {
    return enter("page object construct") && page(object)->construct(args, count, result);
}

// One table serves all page objects, so it holds no state of a single object; each entry finds its
// object through its first argument.
NPClass pageClassTable = {
    .structVersion = NP_CLASS_STRUCT_VERSION,
    .allocate = nullptr,  // the browser makes page objects itself
    .deallocate = pageDeallocate,
    .invalidate = pageInvalidate,
    .hasMethod = pageHasMethod,
    .invoke = pageInvoke,
    .invokeDefault = pageInvokeDefault,
    .hasProperty = pageHasProperty,
    .getProperty = pageGetProperty,
    .setProperty = pageSetProperty,
    .removeProperty = pageRemoveProperty,
    .enumerate = pageEnumerate,
    .construct = pageConstruct,
};

}  // namespace

NPClass* pageClass() {
    return &pageClassTable;
}

}  // namespace tolvex::testbrowser::detail
