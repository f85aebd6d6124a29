// A folder of its own for one test, laid out as a browser finds the product installed: the
// built plug-in copied in under its file name, and a test component library beside it under
// the companion library's name once the test installs one. The plug-in finds its companion
// by looking itself up among the process's modules, so a test loads the plug-in from one
// folder only: the first module of that name is the one the lookup finds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "control/component_control.h"
#include "test_component_paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tolvex::end_to_end {

inline constexpr char kPluginFileName[] = "TolvexNPAPIWin32.dll";

class PluginFolder {
  public:
    // `below`: folders to make inside the test's folder, the plug-in going into the deepest.
    explicit PluginFolder(const std::filesystem::path& below = {}) {
        root_ = std::filesystem::temp_directory_path() / uniqueName();
        path_ = below.empty() ? root_ : root_ / below;
        std::filesystem::create_directories(path_);
        std::filesystem::copy_file(TOLVEX_PLUGIN_PATH, path_ / kPluginFileName);
    }
    ~PluginFolder() {
        // A component library the plug-in never gave back stays loaded for the process and
        // cannot be removed on Windows; a folder left behind is only clutter.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::u16string plugin() const { return (path_ / kPluginFileName).u16string(); }
    // Where the companion library goes, installed or not.
    std::u16string component() const {
        return (path_ / test_components::kComponentFileName).u16string();
    }
    // Puts a test component library beside the plug-in; answers its path.
    std::u16string install(const std::u16string& library) const {
        return test_components::installComponent(library, path_.u16string());
    }

  private:
    // The test's name, the process and the time: process numbers come round again (under
    // Wine within seconds), and a folder left behind by an earlier run is not ours to reuse.
    static std::string uniqueName() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        std::string name = std::string("tolvex-") + (test ? test->test_suite_name() : "") + "-" +
                           (test ? test->name() : "") + "-" + std::to_string(processId()) + "-" +
                           std::to_string(ticks);
        for (char& c : name) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-';
            if (!plain) c = '_';
        }
        return name;
    }
    static unsigned long processId() {
#if defined(_WIN32)
        return GetCurrentProcessId();
#else
        return static_cast<unsigned long>(getpid());
#endif
    }

    std::filesystem::path root_;
    std::filesystem::path path_;
};

}  // namespace tolvex::end_to_end
