#include "engine_profile.h"

#include <cmath>
#include <cstdint>

namespace tolvex::pagehost {

testbrowser::Value EngineProfile::number(double value) const {
    if (numbers_ == Numbers::WholeAsInt32 && std::isfinite(value) && value == std::floor(value) &&
        value >= -2147483648.0 && value <= 2147483647.0 && !(value == 0 && std::signbit(value))) {
        return testbrowser::Value(static_cast<int32_t>(value));
    }
    return testbrowser::Value(value);
}

// Firefox, which deallocates what the page still holds of an ended instance.
std::string EngineProfile::endedObjectMessage() const {
    return "NPObject deleted: the plug-in instance it belonged to was destroyed";
}

// QtWebKit keeps the objects alive for the page's references, and answers their use itself.
std::optional<std::string> EngineProfile::endedInstanceMessage() const {
    if (teardown_ != testbrowser::InstanceTeardown::PageReleases) return std::nullopt;
    return "Trying to access object from destroyed plug-in.";
}

}  // namespace tolvex::pagehost
