// The test side of the hostile component library: a handle of its own on the library (the
// plug-in, loading the same path, meets the same module) through which a test chooses the
// classes it offers and reads back what it saw.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/component_control.h"
#include "platform/platform.h"

namespace tolvex::test_components {

class HostileComponent {
  public:
    explicit HostileComponent(const std::u16string& path) : library_(platform::loadLibrary(path)) {
        if (!library_) throw std::runtime_error("the hostile component cannot be loaded");
        configure_ = exported<ConfigureFn>("HostileConfigure");
        log_ = exported<LogFn>("HostileLog");
        stop_ = exported<StopFn>("HostileStopThreads");
        clear_ = exported<StopFn>("HostileClearLog");
        live_ = exported<LiveFn>("HostileLiveObjects");
    }
    ~HostileComponent() {
        stop_();
        platform::freeLibrary(library_);
    }
    HostileComponent(const HostileComponent&) = delete;
    HostileComponent& operator=(const HostileComponent&) = delete;

    // The "|"-separated classes GetClassNames answers (empty: all of them; null: a null list).
    // Starts afresh: threads stopped, objects dropped, record cleared.
    void offer(const char* classNames) { configure_(classNames); }
    std::vector<std::string> log() const { return splitLines(log_()); }
    void clearLog() { clear_(); }
    void stopThreads() { stop_(); }
    int32_t liveObjects() const { return live_(); }

  private:
    using ConfigureFn = void (*)(const char*);
    using LogFn = const char* (*)();
    using StopFn = void (*)();
    using LiveFn = int32_t (*)();

    template <typename Function>
    Function exported(const char* name) {
        void* address = platform::findExport(library_, name);
        if (!address) {
            platform::freeLibrary(library_);
            throw std::runtime_error(std::string("not the hostile component: no ") + name);
        }
        return reinterpret_cast<Function>(address);
    }

    platform::LibraryHandle library_;
    ConfigureFn configure_ = nullptr;
    LogFn log_ = nullptr;
    StopFn stop_ = nullptr;
    StopFn clear_ = nullptr;
    LiveFn live_ = nullptr;
};

}  // namespace tolvex::test_components
