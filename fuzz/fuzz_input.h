// The fuzzer's bytes read as a stream of small decisions: each read takes what it needs from
// the front and answers zeros once the bytes are used up, so every input is a complete program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tolvex::fuzzing {

class Input {
  public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    std::size_t left() const { return size_; }

    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // One of `count` choices (count > 0).
    std::size_t choice(std::size_t count) { return byte() % count; }
    bool flag() { return byte() & 1; }

    template <typename T>
    T raw() {
        T value{};
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char& b : bytes) b = byte();
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // Up to `most` bytes, the length first.
    std::string bytes(std::size_t most) {
        const std::size_t length = byte() % (most + 1);
        std::string text;
        for (std::size_t i = 0; i < length && size_ > 0; ++i) text += static_cast<char>(byte());
        return text;
    }
    // Up to `most` UTF-16 units, lone surrogates and zeros among them.
    std::u16string units(std::size_t most) {
        const std::size_t length = byte() % (most + 1);
        std::u16string text;
        for (std::size_t i = 0; i < length && size_ > 0; ++i) text += raw<char16_t>();
        return text;
    }

  private:
    const uint8_t* data_;
    std::size_t size_;
};

}  // namespace tolvex::fuzzing
