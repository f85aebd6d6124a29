// What the native adapter's tests share: sites made the way the service makes them, each with a
// native adapter attached to a test component, the page callback object behind them, and the
// host interfaces a component received, read back from its own record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "control/component_control.h"
#include "native/component_contract.h"
#include "native/host_heap.h"
#include "native/native_adapter.h"
#include "script/browser.h"
#include "site/add_in_site.h"
#include "site/callback_channel.h"
#include "support/core_fixture.h"
#include "test_component_paths.h"

namespace tolvex::native_tests {

using test_components::ConfigurableComponent;
using testbrowser::ObjectRef;
using testbrowser::PageCall;
using testbrowser::PageRef;
using testbrowser::Reply;
using testbrowser::Value;
using Lines = std::vector<std::string>;

// The pointer a record line shows after `marker` ("0x" and lowercase hex), or null.
inline void* pointerAfter(const std::string& line, const std::string& marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) return nullptr;
    const std::size_t hex = line.find("0x", at + marker.size());
    if (hex == std::string::npos) return nullptr;
    const auto address =
        static_cast<std::uintptr_t>(std::stoull(line.substr(hex + 2), nullptr, 16));
    return reinterpret_cast<void*>(address);
}

// The host interfaces a component was given, as its record shows them.
struct HostPointers {
    IAddInDefBase* base = nullptr;
    IMemoryManager* memory = nullptr;

    const IAddInDefBaseTable& table() const { return *base->table; }
    IAddInDefBaseEx* extended() const { return reinterpret_cast<IAddInDefBaseEx*>(base); }
};

inline HostPointers hostPointersOf(const Lines& record) {
    HostPointers pointers;
    for (const std::string& line : record) {
        if (void* p = pointerAfter(line, ".Initialize(")) {
            pointers.base = static_cast<IAddInDefBase*>(p);
        }
        if (void* p = pointerAfter(line, ".AttachMemoryManager(")) {
            pointers.memory = static_cast<IMemoryManager*>(p);
        }
    }
    return pointers;
}

// A record with every pointer written as 0x*, so that it can be compared whole.
inline Lines withoutPointers(const Lines& record) {
    static const std::regex pointer("0x[0-9a-f]+");
    Lines lines;
    for (const std::string& line : record)
        lines.push_back(std::regex_replace(line, pointer, "0x*"));
    return lines;
}

// The component's host calls only: the lines it writes about what it asked of its host.
inline Lines hostCallsIn(const Lines& record) {
    Lines lines;
    for (const std::string& line : record) {
        for (const char* kind : {" host.", " msgbox.", " platform."}) {
            if (line.find(kind) != std::string::npos) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

// A copy of a component library in a folder of the test's own, loaded by nobody yet, so that
// whether the plug-in still holds it can be told from the module's state.
class ComponentCopy {
  public:
    explicit ComponentCopy(const std::u16string& library) {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  ("tolvex-native-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder_);
        path_ = test_components::installComponent(library, folder_.u16string());
    }
    ~ComponentCopy() {
        // A library kept for the process cannot be removed on Windows; it is only a copy.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ComponentCopy(const ComponentCopy&) = delete;
    ComponentCopy& operator=(const ComponentCopy&) = delete;

    const std::u16string& path() const { return path_; }

  private:
    std::filesystem::path folder_;
    std::u16string path_;
};

// Whether the module at `path` stayed loaded since the test last had it open: a module that
// lived on still carries its record of calls, a freshly loaded one has none.
inline bool moduleStayedLoaded(const std::u16string& path) {
    const ConfigurableComponent probe(path);
    return !probe.log().empty();
}

class NativeSiteTest : public testing::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        callback = browser.createPageObject("callback");
    }
    void TearDown() override {
        // The depth is the process's; a test that changed it leaves it as it found it.
        eventBufferDepth.store(kInitialEventBufferDepth);
        CoreTest::TearDown();
    }

    // A site of the test's instance as the service makes it, with the page callback object
    // and a locale, not attached yet; the test holds the page's reference.
    ObjectRef newSite() {
        NPObject* object = tolvex::browser().createobject(npp, &AddInSite::scriptClass);
        ObjectRef site = ObjectRef::adopt(browser, object);
        siteOf(site)->callbackHolder.replaceObject(callback.get());
        siteOf(site)->locale = u"en_GB";
        return site;
    }
    void attach(const ObjectRef& site, const std::u16string& className,
                const std::u16string& path = test_components::kFullComponent,
                bool readVersion = true) {
        siteOf(site)->attachAdapter(makeNativeAdapter, className, readVersion, path);
    }
    ObjectRef makeSite(const std::u16string& className,
                       const std::u16string& path = test_components::kFullComponent) {
        ObjectRef site = newSite();
        attach(site, className, path);
        return site;
    }

    static AddInSite* siteOf(const ObjectRef& site) { return static_cast<AddInSite*>(site.get()); }
    static IAdapterContext& adapterOf(const ObjectRef& site) { return *siteOf(site)->adapter(); }

    // "callExt" as the page calls it, with an output array of its own unless one is given.
    Reply callExt(const ObjectRef& site, const char* method, const Value& input = Value(),
                  PageRef output = {}) {
        if (!output) output = browser.createArray({}, "output");
        return site.invoke("callExt", {Value(method), input, output});
    }

    // The page callback object's function calls, in order, as "name(arg, ...)".
    Lines pageRequests() const {
        Lines requests;
        for (const PageCall& call : callback.calls()) {
            if (call.kind != PageCall::Kind::Invoke) continue;
            std::string text = call.name + "(";
            for (std::size_t i = 0; i < call.args.size(); ++i) {
                if (i) text += ", ";
                text += call.args[i].describe();
            }
            requests.push_back(text + ")");
        }
        return requests;
    }

    ConfigurableComponent component{test_components::kFullComponent};
    PageRef callback;
};

}  // namespace tolvex::native_tests
