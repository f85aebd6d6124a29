// A folder of its own for one test, laid out as a browser finds the product installed: the
// built plug-in copied in under its file name (".dll" on Windows, ".so" of the same stem on
// Linux), and a test component library beside it under the companion library's name once the
// test installs one. The plug-in finds its companion
// by looking itself up among the process's modules, so a test loads the plug-in from one
// folder only: the first module of that name is the one the lookup finds.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>

#include "control/component_control.h"
#include "test_component_paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace tolvex::end_to_end {

class PluginFolder {
  public:
    // `below`: folders to make inside the test's folder, the plug-in going into the deepest.
    explicit PluginFolder(const std::filesystem::path& below = {}) {
        const std::filesystem::path temporary = std::filesystem::temp_directory_path();
        removeEarlierRuns(temporary);
        root_ = temporary / (testName() + uniqueSuffix());
        below_ = below;
        path_ = below.empty() ? root_ : root_ / below;
        std::filesystem::create_directories(path_);
        std::filesystem::copy_file(builtPlugin(), plugin_ = path_ / builtPlugin().filename());
    }
    ~PluginFolder() {
        // Windows reaches folders this deep only through the extended path form, and removes a
        // tree only while every path in it is short: the deep folders get one-letter names
        // first. A component library the plug-in never gave back stays loaded for the process
        // and cannot be removed on Windows; a folder left behind is only clutter.
        std::error_code ignored;
        std::filesystem::path shortened = root_;
        char letter = 'a';
        for (const std::filesystem::path& part : below_) {
            const std::filesystem::path renamed = shortened / std::string(1, letter++);
            std::filesystem::rename(extendedForm(shortened / part), extendedForm(renamed), ignored);
            shortened = renamed;
        }
        std::filesystem::remove_all(root_, ignored);
    }
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::u16string plugin() const { return plugin_.u16string(); }
    // Where the companion library goes, installed or not.
    std::u16string component() const {
        return (path_ / test_components::kComponentFileName).u16string();
    }
    // Puts a test component library beside the plug-in; answers its path.
    std::u16string install(const std::u16string& library) const {
        return test_components::installComponent(library, path_.u16string());
    }

  private:
    static std::filesystem::path builtPlugin() { return TOLVEX_PLUGIN_PATH; }

    // Folders of this test that earlier runs left behind (whatever they loaded is unloaded
    // by now). One whose process still runs stays: another run of the same test, from another
    // build folder or another person's, loads its component library from it later on.
    static void removeEarlierRuns(const std::filesystem::path& temporary) {
        const std::string prefix = testName() + "-";
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(temporary, ignored)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            const std::string rest = name.substr(prefix.size());
            const std::size_t dash = rest.find('-');
            if (dash == 0 || dash == std::string::npos) continue;
            if (rest.find_first_not_of("0123456789") != dash) continue;
            if (processRuns(std::stoul(rest.substr(0, dash)))) continue;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    static bool processRuns(unsigned long id) {
#if defined(_WIN32)
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
        if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
        const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        return runs;
#else
        if (id > static_cast<unsigned long>(INT_MAX)) return false;
        return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
#endif
    }

    static std::filesystem::path extendedForm(const std::filesystem::path& path) {
#if defined(_WIN32)
        return std::filesystem::path(L"\\\\?\\" + path.wstring());
#else
        return path;
#endif
    }

    static std::string testName() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "tolvex-";
        if (test) {
            name += test->test_suite_name();
            name += '-';
            name += test->name();
        }
        for (char& c : name) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-';
            if (!plain) c = '_';
        }
        return name;
    }

    // The process and the time: process numbers come round again (under Wine within
    // seconds), and a folder an earlier run could not remove is not ours to reuse.
    static std::string uniqueSuffix() {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        std::string suffix = "-";
        suffix += std::to_string(processId());
        suffix += '-';
        suffix += std::to_string(ticks);
        return suffix;
    }

    static unsigned long processId() {
#if defined(_WIN32)
        return GetCurrentProcessId();
#else
        return static_cast<unsigned long>(getpid());
#endif
    }

    std::filesystem::path root_;
    std::filesystem::path below_;
    std::filesystem::path path_;
    std::filesystem::path plugin_;
};

}  // namespace tolvex::end_to_end
