// The configurable component, configured as its module is loaded from the description in the
// environment variable TOLVEX_TEST_COMPONENT_DESCRIPTION: a test configures it the same way
// whether the plug-in loads it into the test's own process or a component host process loads
// it into its own, which inherits the test's environment.
#include <cstdio>
#include <cstdlib>

extern "C" const char* TestComponentConfigure(const char* description);

namespace {

struct ConfiguredFromEnvironment {
    ConfiguredFromEnvironment() {
        const char* description = std::getenv("TOLVEX_TEST_COMPONENT_DESCRIPTION");
        if (!description) return;
        if (const char* refused = TestComponentConfigure(description)) {
            std::fprintf(stderr, "test component: description refused: %s\n", refused);
            std::abort();
        }
    }
};

const ConfiguredFromEnvironment configured;

}  // namespace
