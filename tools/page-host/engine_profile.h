// The engine profiles: what differs between the browsers the host can play, in one place. How
// script numbers reach the plug-in, what the browser does with the page's objects at an
// instance's end, and the messages a page's exceptions carry when a call into the plug-in
// fails.
#pragma once

#include <optional>
#include <string>

#include "browser/test_browser.h"

namespace tolvex::pagehost {

// How script numbers reach the plug-in: Firefox and Chrome send a whole number that fits as a
// 32-bit integer and every other number as a double; QtWebKit sends every number as a double.
enum class Numbers { WholeAsInt32, AllDouble };

class EngineProfile {
  public:
    EngineProfile(Numbers numbers, testbrowser::InstanceTeardown teardown)
        : numbers_(numbers), teardown_(teardown) {}

    testbrowser::InstanceTeardown teardown() const { return teardown_; }

    // A script number as the browser interface carries it.
    testbrowser::Value number(double value) const;

    // The page's exception for a plug-in object that its instance's end took along.
    std::string endedObjectMessage() const;
    // The page's exception for every use of an object of an ended instance, where the engine
    // refuses such uses itself instead of passing them on to the plug-in.
    std::optional<std::string> endedInstanceMessage() const;
    // The page's exceptions for calls the plug-in failed without setting one.
    std::string getPropertyFailed() const { return "Error getting property on NPObject."; }
    std::string setPropertyFailed() const { return "Error setting property on NPObject."; }
    std::string invokeFailed() const { return "Error calling method on NPObject."; }

  private:
    Numbers numbers_;
    testbrowser::InstanceTeardown teardown_;
};

}  // namespace tolvex::pagehost
