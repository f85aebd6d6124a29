// The test side of the configurable component library: a handle of its own on the library (the
// loader shares one loaded module per path and process, so the plug-in, loading the same path
// later, gets the same configured module) through which a test describes the component and
// reads back its record of calls.
//
//     ConfigurableComponent component(kFullComponent);
//     component.configure(R"(
//         class Reader
//           extension "Rdr"
//           property Title rw wstr:"hello"
//           method Sum 2 returns echo 0
//             default 1 i32:10
//     )");
//     ... the plug-in loads kFullComponent and drives it ...
//     EXPECT_EQ(component.log(), (std::vector<std::string>{"GetClassNames()", ...}));
//
// The notation of descriptions and of the record: README.md beside this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tolvex::test_components {

class ConfigurableComponent {
  public:
    // Loads the library; throws std::runtime_error when it cannot be loaded or is not a
    // configurable component.
    explicit ConfigurableComponent(const std::u16string& path);
    ~ConfigurableComponent();
    ConfigurableComponent(const ConfigurableComponent&) = delete;
    ConfigurableComponent& operator=(const ConfigurableComponent&) = delete;

    // Replaces the description and starts afresh (record cleared, live objects dropped, object
    // numbers from 1); throws std::runtime_error with the component's reason when the
    // description is refused.
    void configure(std::string_view description);
    // The same, answering the reason of a refusal, or an empty text.
    std::string configureError(std::string_view description);

    // The record of calls since the last configure or clearLog, one entry per call.
    std::vector<std::string> log() const;
    void clearLog();
    // Objects made by GetClassObject and not yet ended by DestroyObject.
    int32_t liveObjects() const;
    // The folder name of the variant: "full", "no-class-names", ...
    std::string variant() const;

    platform::LibraryHandle library() const { return library_; }

  private:
    using ConfigureFn = const char* (*)(const char*);
    using TextFn = const char* (*)();
    using ClearFn = void (*)();
    using CountFn = int32_t (*)();

    platform::LibraryHandle library_ = nullptr;
    ConfigureFn configure_ = nullptr;
    TextFn log_ = nullptr;
    ClearFn clearLog_ = nullptr;
    CountFn liveObjects_ = nullptr;
    TextFn variant_ = nullptr;
};

// Copies a component library into the folder under the companion library's file name,
// replacing one already there, and answers the copy's path (for the loader, and for a
// ConfigurableComponent that the plug-in beside it will share). Throws
// std::filesystem::filesystem_error when it cannot.
std::u16string installComponent(const std::u16string& library, const std::u16string& folder);

// A record's text split into its lines.
std::vector<std::string> splitLines(const char* text);

}  // namespace tolvex::test_components
