/*
 * Loads a plug-in library, or takes entry points handed in directly, and drives it as a browser
 * would. Starting it fills the plug-in's function table and ends with started_ set or a text in
 * failure_; instances then call the plug-in through that table, with a CallingFor object naming
 * the instance during the call. Ending runs the other way: live instances are destroyed, the
 * library is shut down, and it is unloaded if no objects beyond the browser's window remain.
 */
#include "browser/plugin_host.h"

#include "browser/browser_core.h"
#include "platform/platform.h"

namespace tolvex::testbrowser {

namespace {

template <typename Function>
Function exported(void* library, const char* name) {
    return reinterpret_cast<Function>(platform::findExport(library, name));
}

std::string errorText(const char* step, NPError error) {
    return std::string(step) + " answered " + std::to_string(error);
}

}  // namespace

// ---- Plugin ----

Plugin::Plugin(Browser& browser, const std::u16string& path) : browser_(browser) {
    // Counted before anything can fail. A failed load returns normally from the constructor, so
    // the destructor runs and takes the count back.
    ++browser_.core().loadedPlugins;
    library_ = platform::loadLibrary(path);
    if (!library_) {
        failure_ = "the library could not be loaded";
        return;
    }
#if defined(_WIN32)
    const EntryPoints found{exported<NP_GetEntryPointsFunc>(library_, "NP_GetEntryPoints"),
                            exported<NP_InitializeFunc>(library_, "NP_Initialize"),
                            exported<NP_ShutdownFunc>(library_, "NP_Shutdown")};
    if (!found.getEntryPoints || !found.initialize || !found.shutdown) {
        failure_ = "the library does not export NP_GetEntryPoints, NP_Initialize and NP_Shutdown";
        return;
    }
#else
    // A Unix browser has no use for NP_GetEntryPoints: the table comes with NP_Initialize.
    const EntryPoints found{exported<NP_GetEntryPointsFunc>(library_, "NP_GetEntryPoints"),
                            exported<NP_InitializeFunc>(library_, "NP_Initialize"),
                            exported<NP_ShutdownFunc>(library_, "NP_Shutdown"),
                            exported<NP_GetMIMEDescriptionFunc>(library_, "NP_GetMIMEDescription"),
                            exported<NP_GetValueFunc>(library_, "NP_GetValue")};
    if (!found.initialize || !found.shutdown) {
        failure_ = "the library does not export NP_Initialize and NP_Shutdown";
        return;
    }
#endif
    start(found);
}

Plugin::Plugin(Browser& browser, EntryPoints entryPoints) : browser_(browser) {
    ++browser_.core().loadedPlugins;
    start(entryPoints);
}

void Plugin::start(EntryPoints entryPoints) {
    entryPoints_ = entryPoints;
    // Cleared first, so a function the plug-in does not supply stays null and can be tested for.
    // The size tells the plug-in how large a table it may fill.
    functions_ = NPPluginFuncs{};
    functions_.size = sizeof(NPPluginFuncs);
#if defined(_WIN32)
    // Here the table is filled by a call of its own before initialization, and a failure means
    // NP_Initialize is not called.
    getEntryPointsResult_ = entryPoints_.getEntryPoints(&functions_);
    if (getEntryPointsResult_ != NPERR_NO_ERROR) {
        failure_ = errorText("NP_GetEntryPoints", getEntryPointsResult_);
        return;
    }
    initializeResult_ = entryPoints_.initialize(Browser::functionTable());
#else
    readPluginTexts();
    initializeResult_ = entryPoints_.initialize(Browser::functionTable(), &functions_);
    // One call did both jobs on this platform, so both results are the same.
    getEntryPointsResult_ = initializeResult_;
#endif
    if (initializeResult_ != NPERR_NO_ERROR) {
        failure_ = errorText("NP_Initialize", initializeResult_);
        return;
    }
    // Set before the table is checked: the plug-in has been initialized even if its table is
    // incomplete, and must still get its NP_Shutdown.
    initialized_ = true;
    if (!functions_.newp || !functions_.destroy || !functions_.getvalue) {
        failure_ = "NP_GetEntryPoints left newp, destroy or getvalue empty";
        return;
    }
    started_ = true;
}

#if !defined(_WIN32)
void Plugin::readPluginTexts() {
    // A null answer becomes an empty string, since building a std::string from null is undefined.
    auto text = [](const char* answer) { return answer ? std::string(answer) : std::string(); };
    if (entryPoints_.mimeDescription) mimeDescription_ = text(entryPoints_.mimeDescription());
    if (!entryPoints_.getValue) return;
    const char* answer = nullptr;
    if (entryPoints_.getValue(nullptr, NPPVpluginNameString, &answer) == NPERR_NO_ERROR) {
        pluginName_ = text(answer);
    }
    // Reset so that a plug-in that reports success without writing an answer does not pass its
    // name off as its description.
    answer = nullptr;
    if (entryPoints_.getValue(nullptr, NPPVpluginDescriptionString, &answer) == NPERR_NO_ERROR) {
        pluginDescription_ = text(answer);
    }
}
#endif

Plugin::~Plugin() {
    detail::Core& core = browser_.core();
    // Skipped if the test has already called shutdown, which clears the flag.
    if (initialized_) {
        if (const NPError result = shutdown(); result != NPERR_NO_ERROR) {
            core.violation("NP_Shutdown", "answered " + std::to_string(result));
        }
    }
    if (library_) {
        // Objects still alive may be the library's; ending them must find its code.
        const std::size_t browserOwn = core.window() ? 1 : 0;
        // The window counts as the browser's own object. With a window and a live count of 1,
        // nothing else remains and the library is freed; with a count of 2 it stays loaded.
        if (core.liveObjectCount() - browserOwn == 0) platform::freeLibrary(library_);
    }
    --core.loadedPlugins;
}

Instance& Plugin::newInstance(InstanceOptions options) {
    // Held by pointer, so the returned reference stays valid when instances_ grows.
    instances_.push_back(std::unique_ptr<Instance>(new Instance(*this, std::move(options))));
    return *instances_.back();
}

NPError Plugin::shutdown() {
    if (!initialized_) return NPERR_GENERIC_ERROR;
    // Instances go first, because their destroy calls need a library that is still initialized.
    for (auto& instance : instances_) {
        if (instance->alive()) instance->destroy();
    }
    // Cleared before the call, so a further shutdown answers an error without reaching the plug-in
    // again.
    initialized_ = false;
    return entryPoints_.shutdown();
}

// ---- Instance ----

bool Instance::windowless() const {
    const auto& said = plugin_.browser().core().wantsWindow;
    const auto found = said.find(npp_);
    // A plug-in that has said nothing about a window counts as windowed.
    return found != said.end() && !found->second;
}

Instance::Instance(Plugin& plugin, InstanceOptions options)
    : plugin_(plugin),
      options_(std::move(options)),
      npp_(plugin.browser().core().newInstanceHandle()) {
    detail::Core& core = plugin_.browser().core();
    // newp is not called for a plug-in that did not start; the handle made above is given up at
    // once.
    if (!plugin_.started()) {
        core.instanceEnded(npp_);
        return;
    }
    // The browser owns the texts; they stay valid for the instance's life.
    for (auto& [name, value] : options_.attributes) {
        names_.push_back(name.data());
        values_.push_back(value.data());
    }
    {
        detail::Core::CallingFor calling(core, npp_);
        newResult_ = plugin_.functions().newp(options_.mimeType.data(), npp_, options_.mode,
                                              static_cast<int16_t>(names_.size()), names_.data(),
                                              values_.data(), nullptr);
    }
    // An instance whose newp failed gets no destroy call, so its handle is ended here.
    alive_ = newResult_ == NPERR_NO_ERROR;
    if (!alive_) core.instanceEnded(npp_);
}

ObjectRef Instance::scriptableObject(NPError* error) {
    NPObject* object = nullptr;
    const NPError result = getValue(NPPVpluginScriptableNPObject, &object);
    if (error) *error = result;
    if (result != NPERR_NO_ERROR || !object) return ObjectRef();
    Browser& browser = plugin_.browser();
    // Checked before the object is used or adopted, so that no reference is taken over for a
    // pointer the browser does not know.
    if (!browser.isAlive(object)) {
        browser.core().violation("NPP_GetValue",
                                 "answered a scriptable object that is not a live object of the "
                                 "browser");
        return ObjectRef();
    }
    browser.core().pluginHandedOver(object, npp_);  // should it answer a page object
    // Adopted, not retained again: the plug-in's answer already carries a reference for the
    // caller.
    return ObjectRef::adopt(browser, object);
}

NPError Instance::getValue(NPPVariable variable, void* value) {
    if (!alive_) return NPERR_INVALID_INSTANCE_ERROR;
    detail::Core::CallingFor calling(plugin_.browser().core(), npp_);
    return plugin_.functions().getvalue(npp_, variable, value);
}

NPError Instance::setWindow(NPWindow* window) {
    if (!alive_) return NPERR_INVALID_INSTANCE_ERROR;
    // setwindow is not among the functions that start requires, so it may be null.
    if (!plugin_.functions().setwindow) return NPERR_GENERIC_ERROR;
    detail::Core::CallingFor calling(plugin_.browser().core(), npp_);
    return plugin_.functions().setwindow(npp_, window);
}

NPError Instance::destroy() {
    if (!alive_) return NPERR_INVALID_INSTANCE_ERROR;  // a browser destroys an instance once
    detail::Core& core = plugin_.browser().core();
    NPSavedData* saved = nullptr;
    NPError result = NPERR_NO_ERROR;
    {
        // Until it returns, the plug-in may still call the browser for the instance.
        detail::Core::CallingFor calling(core, npp_);
        result = plugin_.functions().destroy(npp_, &saved);
    }
    // Cleared after the plug-in returns, so getValue and setWindow still reach the instance during
    // its destroy call.
    alive_ = false;
    if (saved) {
        // The buffer goes first, because its address is read from the structure freed next.
        core.free(saved->buf, "NPP_Destroy saved data");
        core.free(saved, "NPP_Destroy saved data");
    }
    core.instanceDestroyed(npp_);
    return result;
}

}  // namespace tolvex::testbrowser
