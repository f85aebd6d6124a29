// The browser's end of a native-messaging port, for the tests: starts a host program with
// pipes on its standard input and output, as a browser starts it, and speaks the browser's
// framing (each message a 4-byte length in the machine's own byte order, then UTF-8 JSON).
// The program's messages are read on a thread of the port's own, so a test waits for one with
// a limit instead of blocking for good on a program that went silent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvex::testing {

// How a program ended: with an exit code it chose, or killed (a signal on POSIX systems).
struct ProgramEnd {
    bool exited = false;
    int code = 0;
};

class BrowserPort {
  public:
    // Starts `program` (a full path) with `arguments`; what it writes to its standard error
    // goes to the file `errorLog`. started() tells whether it could be started.
    BrowserPort(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& errorLog);
    BrowserPort(const BrowserPort&) = delete;
    BrowserPort& operator=(const BrowserPort&) = delete;
    // Ends the program if it still runs.
    ~BrowserPort();

    bool started() const { return started_; }
    // The system's id of the program's process (0 when it was not started).
    unsigned long processId() const;

    // Writes one message, its length first; false once the program no longer reads.
    bool send(std::string_view json);
    // Writes bytes as they are (a frame of the test's own making).
    bool sendBytes(std::string_view bytes);
    // Closes the program's standard input, as a browser does when the page's port closes.
    void closeInput();

    // The next message the program wrote, whole; nullopt once it closed its output, or when
    // none came within `seconds`.
    std::optional<std::string> receive(int seconds = 120);
    // Whether the program closed its output (every message before that was received).
    bool outputClosed();
    // The largest length any message of the program had, in bytes.
    std::uint32_t largestMessage();

    // Waits up to `seconds` for the program to end by itself.
    std::optional<ProgramEnd> waitForEnd(int seconds = 120);
    // Whether a wait above saw the program end.
    bool endSeen() const { return end_.has_value(); }

  private:
    void readMessages();
    bool readExactly(void* bytes, std::size_t size);
    bool writeAll(const char* bytes, std::size_t size);

    bool started_ = false;
    std::intptr_t process_ = -1;
    std::intptr_t toProgram_ = -1;
    std::intptr_t fromProgram_ = -1;
    std::optional<ProgramEnd> end_;

    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::string> messages_;
    bool closed_ = true;  // until the program runs: nothing will come
    std::uint32_t largest_ = 0;
    std::thread reader_;
};

}  // namespace tolvex::testing
