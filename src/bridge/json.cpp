#include "bridge/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tolvex::json {

const Value* Value::find(std::string_view key) const {
    const Object* object = std::get_if<Object>(&data_);
    if (!object) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One character of UTF-8 at `at`, which moves past it; U+FFFD (one byte taken) for a byte
// that begins no well-formed character: overlong forms, surrogates and values past U+10FFFF
// included.
char32_t decodeUtf8(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    int extra = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07, least = 0x10000;
    } else {
        ++at;
        return kReplacement;
    }
    if (text.size() - at <= static_cast<std::size_t>(extra)) {
        ++at;
        return kReplacement;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return kReplacement;
        }
        c = (c << 6) | (next & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++at;
        return kReplacement;
    }
    at += extra + 1;
    return c;
}

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    Value document() {
        Value value = parseValue(0);
        skipSpace();
        if (at_ != text_.size()) throw json_error("text after the value");
        return value;
    }

  private:
    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    char peek() {
        if (at_ >= text_.size()) throw json_error("the text ends early");
        return text_[at_];
    }
    void expectWord(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) throw json_error("an unknown word");
        at_ += word.size();
    }

    Value parseValue(int depth) {
        skipSpace();
        switch (peek()) {
            case 'n':
                expectWord("null");
                return Value();
            case 't':
                expectWord("true");
                return Value(true);
            case 'f':
                expectWord("false");
                return Value(false);
            case '"':
                return Value(parseString());
            case '[':
                return parseArray(depth + 1);
            case '{':
                return parseObject(depth + 1);
            default:
                return Value(parseNumber());
        }
    }

    Value parseArray(int depth) {
        if (depth > kMaxDepth) throw json_error("nested too deep");
        ++at_;
        Array items;
        skipSpace();
        if (peek() == ']') {
            ++at_;
            return Value(std::move(items));
        }
        for (;;) {
            items.push_back(parseValue(depth));
            skipSpace();
            const char next = peek();
            ++at_;
            if (next == ']') return Value(std::move(items));
            if (next != ',') throw json_error("no comma between items");
        }
    }

    Value parseObject(int depth) {
        if (depth > kMaxDepth) throw json_error("nested too deep");
        ++at_;
        Object members;
        skipSpace();
        if (peek() == '}') {
            ++at_;
            return Value(std::move(members));
        }
        for (;;) {
            skipSpace();
            if (peek() != '"') throw json_error("a member without a name");
            std::string key = parseString();
            skipSpace();
            if (peek() != ':') throw json_error("no colon after a name");
            ++at_;
            Value member = parseValue(depth);
            // The last of a repeated name counts, as in the browsers' own reader.
            members.insert_or_assign(std::move(key), std::move(member));
            skipSpace();
            const char next = peek();
            ++at_;
            if (next == '}') return Value(std::move(members));
            if (next != ',') throw json_error("no comma between members");
        }
    }

    unsigned hex4() {
        if (text_.size() - at_ < 4) throw json_error("a short escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                value |= c - 'A' + 10;
            } else {
                throw json_error("a bad escape");
            }
        }
        return value;
    }

    std::string parseString() {
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) throw json_error("a string without its end");
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return out;
            }
            if (c < 0x20) throw json_error("a control character in a string");
            if (c != '\\') {
                if (c < 0x80) {
                    out.push_back(static_cast<char>(c));
                    ++at_;
                } else {
                    appendUtf8(out, decodeUtf8(text_, at_));
                }
                continue;
            }
            ++at_;
            const char e = peek();
            ++at_;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t unit = hex4();
                    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                        const std::size_t back = at_;
                        at_ += 2;
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            at_ = back;
                            unit = kReplacement;
                        }
                    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                        unit = kReplacement;
                    }
                    appendUtf8(out, unit);
                    break;
                }
                default:
                    throw json_error("a bad escape");
            }
        }
    }

    double parseNumber() {
        const std::size_t begin = at_;
        auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ - from;
        };
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (digits() == 0) {
            throw json_error("not a value");
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (digits() == 0) throw json_error("a number without its fraction");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (digits() == 0) throw json_error("a number without its exponent");
        }
        // The grammar above allows only what strtod reads in full, in the C locale's form.
        const std::string number(text_.substr(begin, at_ - begin));
        return std::strtod(number.c_str(), nullptr);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

void appendEscape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                           kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

void appendNumber(std::string& out, double n) {
    if (!std::isfinite(n)) {
        out += "null";
        return;
    }
    // Integers as integers; others with the digits that read back as the same double.
    if (n == std::floor(n) && std::fabs(n) < 9007199254740992.0) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0f", n);
        out += (n == 0 && std::signbit(n)) ? "-0" : buffer;
        return;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", n);
    out += buffer;
}

void writeValue(std::string& out, const Value& value) {
    if (value.isNull()) {
        out += "null";
    } else if (value.isBool()) {
        out += value.asBool() ? "true" : "false";
    } else if (value.isNumber()) {
        appendNumber(out, value.asNumber());
    } else if (value.isString()) {
        appendString(out, value.asString());
    } else if (value.isArray()) {
        out.push_back('[');
        bool first = true;
        for (const Value& item : value.asArray()) {
            if (!first) out.push_back(',');
            first = false;
            writeValue(out, item);
        }
        out.push_back(']');
    } else {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.asObject()) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, key);
            out.push_back(':');
            writeValue(out, member);
        }
        out.push_back('}');
    }
}

}  // namespace

Value parse(std::string_view text) {
    return Parser(text).document();
}

void appendString(std::string& out, std::string_view utf8) {
    out.push_back('"');
    std::size_t at = 0;
    while (at < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[at]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++at;
            continue;
        }
        const char32_t decoded = decodeUtf8(utf8, at);
        if (decoded >= 0x10000) {
            const char32_t v = decoded - 0x10000;
            appendEscape(out, 0xD800 + (v >> 10));
            appendEscape(out, 0xDC00 + (v & 0x3FF));
        } else {
            appendEscape(out, decoded);
        }
    }
    out.push_back('"');
}

std::string write(const Value& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

}  // namespace tolvex::json
