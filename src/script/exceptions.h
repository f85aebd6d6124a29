// The failures every layer raises. Inside the plug-in failures travel as exceptions; only the
// guarded invoke of the script classes turns them into what the page sees.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tolvex {

// A failure reported by a component or by its adapter. Its text is the message given, or
// "Unknown exception" when none was.
class lib_exception : public std::exception {
  public:
    lib_exception() = default;
    explicit lib_exception(std::string message) : message_(std::move(message)) {}
    // With a note for the plug-in's log line ("lib_exception: METHOD: MESSAGE: NOTE"), which
    // says more than the page may learn (why a page was refused, say).
    lib_exception(std::string message, std::string logNote)
        : message_(std::move(message)), logNote_(std::move(logNote)) {}

    const char* what() const noexcept override {
        return message_ ? message_->c_str() : "Unknown exception";
    }
    // Empty when there is none.
    const std::string& logNote() const noexcept { return logNote_; }

  private:
    std::optional<std::string> message_;
    std::string logNote_;
};

// A script call whose arguments are missing or of the wrong kind.
class invalid_args : public lib_exception {
  public:
    invalid_args() : lib_exception("Invalid arguments") {}
};

// A script value that is not of the kind the operation needs.
class conversion_error : public lib_exception {
  public:
    conversion_error() : lib_exception("Invalid arguments") {}
};

}  // namespace tolvex
