#include "bridge/native_messages.h"

#include <cstring>

#include "bridge/json.h"

namespace tolvex::bridge {

namespace {

std::string framed(std::string_view text) {
    const auto length = static_cast<uint32_t>(text.size());
    std::string message(kLengthBytes, '\0');
    std::memcpy(message.data(), &length, kLengthBytes);
    message.append(text);
    return message;
}

}  // namespace

std::vector<std::string> outgoingMessages(const std::string& text) {
    std::vector<std::string> messages;
    if (text.size() <= kMaxOutgoing) {
        messages.push_back(framed(text));
        return messages;
    }
    for (std::size_t at = 0; at < text.size(); at += kPartBytes) {
        const bool last = at + kPartBytes >= text.size();
        std::string part = "{\"part\":";
        json::appendString(part, std::string_view(text).substr(at, kPartBytes));
        part += last ? ",\"last\":true}" : "}";
        messages.push_back(framed(part));
    }
    return messages;
}

void MessageDecoder::feed(std::string_view bytes) {
    if (broken_) return;
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> MessageDecoder::next() {
    if (broken_ || buffer_.size() - start_ < kLengthBytes) return std::nullopt;
    uint32_t length = 0;
    std::memcpy(&length, buffer_.data() + start_, kLengthBytes);
    if (length > kMaxIncoming) {
        broken_ = true;
        return std::nullopt;
    }
    if (buffer_.size() - start_ - kLengthBytes < length) return std::nullopt;
    std::string text = buffer_.substr(start_ + kLengthBytes, length);
    start_ += kLengthBytes + length;
    if (start_ > (1u << 20) && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return text;
}

std::optional<std::string> PartJoiner::take(const std::string& text) {
    if (text.rfind("{\"part\":", 0) != 0) return text;
    const json::Value part = json::parse(text);
    pending_ += part.find("part")->asString();
    const json::Value* last = part.find("last");
    if (!last || !last->asBool()) return std::nullopt;
    std::string whole;
    whole.swap(pending_);
    return whole;
}

}  // namespace tolvex::bridge
