// The configurable component, configured as its module is loaded from the description in the
// environment variable TOLVEX_ISOLATION_TEST_DESCRIPTION: a test configures it the same way
// whether the plug-in loads it into the test's own process or a component host process loads
// it into its own, which inherits the test's environment.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

extern "C" const char* TestComponentConfigure(const char* description);

namespace {

// The process's own environment, as the test sets it (on Windows the runtime keeps a copy of
// its own that does not follow SetEnvironmentVariable).
std::optional<std::string> variable(const char* name) {
#if defined(_WIN32)
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::string value(size, '\0');
    value.resize(GetEnvironmentVariableA(name, value.data(), size));
    return value;
#else
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

struct ConfiguredFromEnvironment {
    ConfiguredFromEnvironment() {
        const std::optional<std::string> description =
            variable("TOLVEX_ISOLATION_TEST_DESCRIPTION");
        if (!description) return;
        if (const char* refused = TestComponentConfigure(description->c_str())) {
            std::fprintf(stderr, "test component: description refused: %s\n", refused);
            std::abort();
        }
    }
};

const ConfiguredFromEnvironment configured;

}  // namespace
