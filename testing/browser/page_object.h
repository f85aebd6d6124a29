// A page object: what the page's script offers the plug-in (the callback object, the window,
// arrays). It behaves as a script object of the page does and records every access that
// reaches it through the browser.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "browser/test_browser.h"

namespace tolvex::testbrowser::detail {

class Core;

class PageObject : public NPObject {
  public:
    PageObject(Core& core, std::string label, bool isArray);
    ~PageObject();  // gives back the references its properties hold
    PageObject(const PageObject&) = delete;
    PageObject& operator=(const PageObject&) = delete;

    Core& core() const { return core_; }
    const std::string& label() const { return label_; }
    bool isArray() const { return isArray_; }

    // ---- The test's own access: not recorded ----
    void defineFunction(NPIdentifier name, PageFunction function);
    void defineDefaultFunction(PageFunction function) { defaultFunction_ = std::move(function); }
    void defineConstructor(PageFunction function) { constructor_ = std::move(function); }
    void define(NPIdentifier name, const Value& value);  // arrays: keeps "length" in step
    void undefine(NPIdentifier name);
    const Value* value(NPIdentifier name) const;
    void setLength(const Value& length);  // anything, for odd arrays
    void clear();                         // drops every property and function (the page closes)

    // ---- Page behaviour, reached through the page class ----
    bool hasMethod(NPIdentifier name);
    bool invoke(NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result);
    bool invokeDefault(const NPVariant* args, uint32_t count, NPVariant* result);
    bool construct(const NPVariant* args, uint32_t count, NPVariant* result);
    bool hasProperty(NPIdentifier name);
    bool getProperty(NPIdentifier name, NPVariant* result);
    bool setProperty(NPIdentifier name, const NPVariant* value);
    bool removeProperty(NPIdentifier name);
    bool enumerate(NPIdentifier** names, uint32_t* count);

  private:
    struct Property {
        NPIdentifier name;
        Value value;  // an object here holds one reference
    };

    Property* findProperty(NPIdentifier name);
    const PageFunction* findFunction(NPIdentifier name) const;
    void store(NPIdentifier name, const Value& value);
    void drop(std::vector<Property>::iterator property);
    void followLength(NPIdentifier written);
    bool truncate(const Value& length);  // a script writing "length"
    // Records the call as it arrives; answers its place in the log.
    std::size_t record(PageCall::Kind kind, NPIdentifier name, std::vector<Value> args);
    void answered(std::size_t call, bool succeeded);
    bool call(const PageFunction& function, PageCall::Kind kind, NPIdentifier name,
              const NPVariant* args, uint32_t count, NPVariant* result);

    Core& core_;
    std::string label_;
    bool isArray_;
    std::vector<Property> properties_;  // in the order they were first written
    // Where each property lies in properties_: pages hand the plug-in arrays of hundreds of
    // thousands of elements, which a search from the front would make quadratic.
    std::unordered_map<NPIdentifier, std::size_t> positions_;
    void reindexFrom(std::size_t first);
    std::vector<std::pair<NPIdentifier, PageFunction>> functions_;
    PageFunction defaultFunction_;
    PageFunction constructor_;
};

}  // namespace tolvex::testbrowser::detail
