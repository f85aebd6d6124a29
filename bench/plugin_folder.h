// A scratch folder with the built plug-in copied in, for components installed beside it, as a
// browser's plug-in folder holds them; removed at the end.
//
// Its path has the same length in every run (a fixed-width name under the temporary folder):
// the plug-in measures, converts and joins the paths of its folder and its components, and
// the instructions that takes follow the path's length, so a name made of the process id,
// one digit longer in some runs than in others, made the instruction counts vary from run to
// run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_component_paths.h"

namespace tolvex::bench {

class PluginFolder {
  public:
    // `plugin` is the built library's path, `prefix` names the folder's purpose.
    PluginFolder(const std::filesystem::path& plugin, const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX"));
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
        plugin_ = path_ / plugin.filename();
        std::filesystem::copy_file(plugin, plugin_);
    }
    ~PluginFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PluginFolder(const PluginFolder&) = delete;
    PluginFolder& operator=(const PluginFolder&) = delete;

    std::u16string plugin() const { return plugin_.u16string(); }
    // Installs a test component beside the plug-in; answers the copy's path.
    std::u16string install(const std::u16string& library) const {
        return test_components::installComponent(library, path_.u16string());
    }

  private:
    std::filesystem::path path_;
    std::filesystem::path plugin_;
};

}  // namespace tolvex::bench
