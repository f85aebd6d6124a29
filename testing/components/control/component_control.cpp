/*
 * Loads a configurable component library, binds its five exported functions and wraps them in
 * calls that use C++ strings and exceptions. The constructor either binds them all or throws, so
 * the other methods call the pointers unchecked. Texts that come back as C strings are copied
 * before a method returns. installComponent puts a library file in place for loading, and
 * splitLines cuts the call record into entries.
 */
#include "control/component_control.h"

#include <filesystem>
#include <stdexcept>

#include "test_component_paths.h"

namespace tolvex::test_components {
namespace {

// The cast cannot check the signature, so Function must match what the library really exports
// under that name.
template <typename Function>
Function exported(platform::LibraryHandle library, const char* name) {
    void* address = platform::findExport(library, name);
    if (!address) throw std::runtime_error(std::string("not a configurable component: no ") + name);
    return reinterpret_cast<Function>(address);
}

}  // namespace

ConfigurableComponent::ConfigurableComponent(const std::u16string& path)
    : library_(platform::loadLibrary(path)) {
    if (!library_) throw std::runtime_error("the component library cannot be loaded");
    try {
        configure_ = exported<ConfigureFn>(library_, "TestComponentConfigure");
        log_ = exported<TextFn>(library_, "TestComponentLog");
        clearLog_ = exported<ClearFn>(library_, "TestComponentClearLog");
        liveObjects_ = exported<CountFn>(library_, "TestComponentLiveObjects");
        variant_ = exported<TextFn>(library_, "TestComponentVariant");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // given back here.
        platform::freeLibrary(library_);
        throw;
    }
}

ConfigurableComponent::~ConfigurableComponent() {
    platform::freeLibrary(library_);
}

void ConfigurableComponent::configure(std::string_view description) {
    const std::string error = configureError(description);
    if (!error.empty()) throw std::runtime_error("description refused: " + error);
}

std::string ConfigurableComponent::configureError(std::string_view description) {
    // The copy supplies the terminating zero that a string_view need not have. It lives until the
    // call returns.
    const char* error = configure_(std::string(description).c_str());
    return error ? std::string(error) : std::string();
}

std::vector<std::string> ConfigurableComponent::log() const {
    return splitLines(log_());
}

void ConfigurableComponent::clearLog() {
    clearLog_();
}

int32_t ConfigurableComponent::liveObjects() const {
    return liveObjects_();
}

std::string ConfigurableComponent::variant() const {
    return variant_();
}

std::u16string installComponent(const std::u16string& library, const std::u16string& folder) {
    const std::filesystem::path target = std::filesystem::path(folder) / kComponentFileName;
    // A new file rather than new contents: a module still mapped from the old one must not
    // change under the process.
    std::filesystem::remove(target);
    // Without an overwrite option copy_file fails on an existing target, so the removal has to
    // come first; removing a file that is not there is no error.
    std::filesystem::copy_file(library, target);
    return target.u16string();
}

std::vector<std::string> splitLines(const char* text) {
    std::vector<std::string> lines;
    // A null text counts as an empty one and gives no lines.
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        // The last line may lack its newline. One that has it adds no empty entry, while empty
        // lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace tolvex::test_components
