/*
 * Turns markup into a flat list of MarkupStep records to be replayed in order: Open, Text,
 * Comment, Close and Script. The Parser makes one pass: run cuts the input into text and tags, tag
 * reads one piece of markup, and startTag and endTag keep the open_ stack and emit the steps.
 * Elements left open are closed where a later tag implies it or at the end, so Open and Close
 * steps balance. Documents get a head and a body whether or not the markup has them; fragments get
 * neither, and no Script steps.
 */
#include "html.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tolvex::pagehost {
namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// ASCII only, whatever the locale; bytes of 0x80 and above pass unchanged, so UTF-8 in names
// survives.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}
// True for empty text. A decoded no-break space is the bytes C2 A0 and does not count, so it is
// enough to open the body.
bool allSpace(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isSpace);
}

template <std::size_t N>
bool among(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements without content: startTag closes them at once and never puts them on open_.
constexpr std::array<std::string_view, 14> kVoid = {"area",  "base",   "br",    "col",  "embed",
                                                    "hr",    "img",    "input", "link", "meta",
                                                    "param", "source", "track", "wbr"};
// Content taken as it stands up to the element's end tag.
constexpr std::array<std::string_view, 6> kRawText = {"script", "style",   "xmp",
                                                      "iframe", "noembed", "noframes"};
// Content up to the end tag, with entities decoded.
constexpr std::array<std::string_view, 2> kEscapableRawText = {"textarea", "title"};
// What may stand in the head.
constexpr std::array<std::string_view, 9> kHeadContent = {
    "base", "link", "meta", "noscript", "script", "style", "template", "title", "basefont"};
// Elements that end an open paragraph when they start.
constexpr std::array<std::string_view, 30> kClosesParagraph = {
    "address", "article", "aside",    "blockquote", "center",  "details", "dialog", "dir",
    "div",     "dl",      "fieldset", "figcaption", "figure",  "footer",  "form",   "h1",
    "h2",      "h3",      "h4",       "h5",         "h6",      "header",  "hr",     "main",
    "menu",    "nav",     "ol",       "p",          "section", "table"};

// Named character references a page is likely to use; any other is left as written.
struct NamedEntity {
    std::string_view name;
    char32_t character;
};
constexpr std::array<NamedEntity, 24> kEntities = {{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"euro", 0x20AC},  {"times", 0xD7},
    {"middot", 0xB7},  {"deg", 0xB0},     {"bull", 0x2022},  {"shy", 0xAD},
}};

// Zero, surrogates and values above 0x10FFFF become U+FFFD; the last two have no valid UTF-8 form.
// 0x20AC, for example, takes the three-byte branch and comes out as E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Works in one pass and never looks at its own output, so "&amp;lt;" becomes "&lt;" and stays so.
// What cannot be decoded keeps its "&", and the characters after it are copied by the next rounds.
std::string decodeEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        // The semicolon must stand at most 12 characters after the "&", which leaves 11 for the
        // name and keeps a stray "&" in running text from pairing with a distant semicolon.
        const std::size_t end = text.find(';', i + 1);
        if (end == std::string_view::npos || end - i > 12) {
            out += '&';
            continue;
        }
        const std::string_view name = text.substr(i + 1, end - i - 1);
        bool decoded = false;
        if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t value = 0;
            bool valid = !digits.empty();
            for (const char c : digits) {
                int digit = -1;
                if (c >= '0' && c <= '9') digit = c - '0';
                if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
                // Testing value before the multiplication keeps it within 32 bits: at most
                // 0x10FFFF * 16 + 15. A result that ends above the limit is left to appendUtf8.
                // "&#x41;" goes 4, then 4 * 16 + 1 = 65, the letter A.
                if (digit < 0 || value > 0x10FFFF) {
                    valid = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            }
            if (valid) {
                appendUtf8(out, value);
                decoded = true;
            }
        } else {
            for (const NamedEntity& entity : kEntities) {
                if (entity.name == name) {
                    appendUtf8(out, entity.character);
                    decoded = true;
                    break;
                }
            }
        }
        if (decoded) {
            i = end;
        } else {
            out += '&';
        }
    }
    return out;
}

// Good for one run, as run moves the steps out. The flag tells a whole document from a fragment:
// only a document has modes, a supplied head and body, and scripts to run.
class Parser {
  public:
    Parser(std::string_view markup, bool document) : in_(markup), document_(document) {}

    std::vector<MarkupStep> run() {
        while (at_ < in_.size()) {
            if (in_[at_] == '<' && markupAhead()) {
                tag();
            } else {
                // A "<" that starts no markup stays in the text, so "a < b" is a single text. The
                // search starts one past at_, so the loop moves on even when it begins on such a
                // "<".
                const std::size_t start = at_;
                at_ = in_.find('<', at_ + 1);
                if (at_ == std::string_view::npos) at_ = in_.size();
                while (at_ < in_.size() && !markupAhead()) {
                    at_ = in_.find('<', at_ + 1);
                    if (at_ == std::string_view::npos) at_ = in_.size();
                }
                text(decodeEntities(in_.substr(start, at_ - start)), lineOf(start));
            }
        }
        // Markup that never reached the body still gets one: an empty document gives an empty head
        // and an empty body.
        if (document_ && mode_ != Mode::InBody) enterBody(lineOf(at_));
        while (!open_.empty()) pop();
        return std::move(steps_);
    }

  private:
    enum class Mode { BeforeHead, InHead, AfterHead, InBody };

    // A "<" that starts a tag, an end tag, a comment or a declaration; anything else is text.
    bool markupAhead() const {
        // tag reads the character after the "<" without a check of its own and relies on this one.
        // "</3" and "< 5" are text.
        if (at_ + 1 >= in_.size()) return false;
        const char c = in_[at_ + 1];
        if (isLetter(c) || c == '!' || c == '?') return true;
        return c == '/' && at_ + 2 < in_.size() && isLetter(in_[at_ + 2]);
    }

    int lineOf(std::size_t position) {
        // Positions only move forward, so the count goes on from the last one asked.
        if (position < counted_) {
            counted_ = 0;
            line_ = 1;
        }
        for (; counted_ < position && counted_ < in_.size(); ++counted_) {
            if (in_[counted_] == '\n') ++line_;
        }
        return line_;
    }

    void emit(MarkupStep::Kind kind, std::string name, Attributes attributes, std::string text,
              int line) {
        steps_.push_back(
            MarkupStep{kind, std::move(name), std::move(attributes), std::move(text), line});
    }

    // ---- Tokens ----

    void tag() {
        const std::size_t start = at_;
        if (in_.compare(at_, 4, "<!--") == 0) {
            const std::size_t end = in_.find("-->", at_ + 4);
            const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
            comment(std::string(in_.substr(at_ + 4, stop - at_ - 4)), lineOf(start));
            at_ = end == std::string_view::npos ? in_.size() : end + 3;
            return;
        }
        // Has to come before the test for "!" below, which would stop at the first ">" inside the
        // section.
        if (in_.compare(at_, 9, "<![CDATA[") == 0) {
            const std::size_t end = in_.find("]]>", at_);
            at_ = end == std::string_view::npos ? in_.size() : end + 3;
            return;
        }
        if (in_[at_ + 1] == '!' || in_[at_ + 1] == '?') {  // doctype and other declarations
            const std::size_t end = in_.find('>', at_);
            at_ = end == std::string_view::npos ? in_.size() : end + 1;
            return;
        }
        const bool closing = in_[at_ + 1] == '/';
        at_ += closing ? 2 : 1;
        const std::size_t nameStart = at_;
        while (at_ < in_.size() && !isSpace(in_[at_]) && in_[at_] != '/' && in_[at_] != '>') {
            ++at_;
        }
        const std::string name = lowered(in_.substr(nameStart, at_ - nameStart));
        Attributes attributes;
        bool selfClosing = false;
        // Read for end tags too, so that at_ passes their ">"; the attributes are then dropped.
        readAttributes(attributes, selfClosing);
        if (closing) {
            endTag(name);
        } else {
            startTag(name, std::move(attributes), lineOf(start));
        }
    }

    // Leaves at_ just past the tag's ">", or at the end of the input when the tag is cut short. A
    // "/" not followed by ">" is skipped like a space.
    void readAttributes(Attributes& attributes, bool& selfClosing) {
        for (;;) {
            while (at_ < in_.size() && isSpace(in_[at_])) ++at_;
            if (at_ >= in_.size()) return;
            if (in_[at_] == '>') {
                ++at_;
                return;
            }
            if (in_[at_] == '/') {
                ++at_;
                if (at_ < in_.size() && in_[at_] == '>') {
                    selfClosing = true;
                    ++at_;
                    return;
                }
                continue;
            }
            const std::size_t nameStart = at_;
            // An "=" in first place belongs to the name: "=x" gives the name "=x", not an empty
            // one.
            while (at_ < in_.size() && !isSpace(in_[at_]) && in_[at_] != '/' && in_[at_] != '>' &&
                   (in_[at_] != '=' || at_ == nameStart)) {
                ++at_;
            }
            std::string name = lowered(in_.substr(nameStart, at_ - nameStart));
            while (at_ < in_.size() && isSpace(in_[at_])) ++at_;
            std::string value;
            if (at_ < in_.size() && in_[at_] == '=') {
                ++at_;
                while (at_ < in_.size() && isSpace(in_[at_])) ++at_;
                if (at_ < in_.size() && (in_[at_] == '"' || in_[at_] == '\'')) {
                    const char quote = in_[at_++];
                    const std::size_t end = in_.find(quote, at_);
                    const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
                    value = decodeEntities(in_.substr(at_, stop - at_));
                    at_ = end == std::string_view::npos ? in_.size() : end + 1;
                } else {
                    // An unquoted value ends only at a space or ">", so a "/" right before the ">"
                    // becomes part of it.
                    const std::size_t valueStart = at_;
                    while (at_ < in_.size() && !isSpace(in_[at_]) && in_[at_] != '>') ++at_;
                    value = decodeEntities(in_.substr(valueStart, at_ - valueStart));
                }
            }
            // The first of two attributes of one name counts, as in browsers.
            const bool known = std::any_of(attributes.begin(), attributes.end(),
                                           [&](const auto& a) { return a.first == name; });
            if (!known) attributes.emplace_back(std::move(name), std::move(value));
        }
    }

    // The content of a raw text element, up to its end tag (which is consumed).
    std::string rawContent(const std::string& name) {
        const std::string end = "</" + name;
        std::size_t found = at_;
        for (;;) {
            found = in_.find("</", found);
            if (found == std::string_view::npos) break;
            if (lowered(in_.substr(found, end.size())) == end) {
                const std::size_t after = found + end.size();
                // The name must end here: "</scripted>" inside a script does not close it, while
                // "</SCRIPT >" does.
                if (after >= in_.size() || isSpace(in_[after]) || in_[after] == '>' ||
                    in_[after] == '/') {
                    break;
                }
            }
            found += 2;
        }
        const std::size_t stop = found == std::string_view::npos ? in_.size() : found;
        std::string content(in_.substr(at_, stop - at_));
        if (found == std::string_view::npos) {
            at_ = in_.size();
        } else {
            const std::size_t close = in_.find('>', found);
            at_ = close == std::string_view::npos ? in_.size() : close + 1;
        }
        return content;
    }

    // ---- Tree construction ----

    void text(std::string decoded, int line) {
        if (decoded.empty()) return;
        // Space before a document's body is dropped, and other text opens the body; a fragment
        // keeps both as they come.
        if (document_ && mode_ != Mode::InBody) {
            if (allSpace(decoded)) return;
            enterBody(line);
        }
        emit(MarkupStep::Kind::Text, {}, {}, std::move(decoded), line);
    }

    // Unlike text, a comment never opens the body, so it lands wherever the steps then stand.
    void comment(std::string body, int line) {
        emit(MarkupStep::Kind::Comment, {}, {}, std::move(body), line);
    }

    void startTag(const std::string& name, Attributes attributes, int line) {
        if (name == "html") {
            // Closed at once because the root is not kept on open_; the pair only hands over the
            // tag's attributes. A second html tag does the same.
            if (document_) {
                emit(MarkupStep::Kind::Open, "html", std::move(attributes), {}, line);
                emit(MarkupStep::Kind::Close, {}, {}, {}, line);
            }
            return;
        }
        if (name == "head") {
            if (document_ && mode_ == Mode::BeforeHead) {
                emit(MarkupStep::Kind::Open, "head", std::move(attributes), {}, line);
                open_.push_back("head");
                mode_ = Mode::InHead;
            }
            return;
        }
        if (name == "body") {
            if (document_ && mode_ != Mode::InBody) enterBody(line, std::move(attributes));
            return;
        }
        // Head content before any head opens one; anything else outside the body opens the body.
        // So a title and then a div give head, title, body, div, while a script after the head's
        // end tag goes into the body.
        if (document_) {
            if (mode_ == Mode::BeforeHead && among(name, kHeadContent)) {
                emit(MarkupStep::Kind::Open, "head", {}, {}, line);
                open_.push_back("head");
                mode_ = Mode::InHead;
            } else if (mode_ != Mode::InBody &&
                       !(mode_ == Mode::InHead && among(name, kHeadContent))) {
                enterBody(line);
            }
        }
        // Its Close steps have to come before this element's Open.
        closeImplied(name);
        // Copied, not moved: the Script step below takes the same attributes.
        emit(MarkupStep::Kind::Open, name, attributes, {}, line);
        if (among(name, kVoid)) {
            emit(MarkupStep::Kind::Close, {}, {}, {}, line);
            return;
        }
        const bool raw = among(name, kRawText);
        if (raw || among(name, kEscapableRawText)) {
            // Taken before rawContent moves at_, so text and script carry the line where the
            // content starts, not the tag's.
            const int contentLine = lineOf(at_);
            std::string content = rawContent(name);
            if (!raw) content = decodeEntities(content);
            if (!content.empty()) emit(MarkupStep::Kind::Text, {}, {}, content, contentLine);
            emit(MarkupStep::Kind::Close, {}, {}, {}, line);
            // Comes after the Close, so the element and its text are complete in the steps before
            // the script's turn. Empty content still gets a Script step.
            if (name == "script" && document_) {
                emit(MarkupStep::Kind::Script, name, std::move(attributes), std::move(content),
                     contentLine);
            }
            return;
        }
        open_.push_back(name);
    }

    void endTag(const std::string& name) {
        if (name == "html" || name == "body") return;  // what follows still goes into the body
        if (name == "head") {
            if (document_ && mode_ == Mode::InHead) {
                while (!open_.empty()) pop();
                mode_ = Mode::AfterHead;
            }
            return;
        }
        // Takes the innermost match and closes all that is inside it: with b and then i open, the
        // end of b closes both, and a later end of i finds nothing and is ignored.
        const auto found = std::find(open_.rbegin(), open_.rend(), name);
        if (found == open_.rend()) return;
        // Only below the document's own head or body.
        if (document_ && found.base() - 1 == open_.begin()) return;
        while (open_.back() != name) pop();
        pop();
    }

    // Closes what the start of `name` ends: an open paragraph, the previous list item, term,
    // table row or cell, option.
    void closeImplied(const std::string& name) {
        if (among(name, kClosesParagraph)) closeUpTo("p", {"table", "td", "th", "caption"});
        // The list boundary keeps nesting intact: for an li in a ul that stands inside another li,
        // the search stops at the ul and the outer li stays open.
        if (name == "li") closeUpTo("li", {"ul", "ol", "table"});
        if (name == "dt" || name == "dd") {
            closeUpTo("dt", {"dl", "table"});
            closeUpTo("dd", {"dl", "table"});
        }
        if (name == "tr") {
            // With table, tr and td open, a new tr closes the td, then the old tr, and stops at
            // the table.
            closeUpTo("td", {"tr", "table"});
            closeUpTo("th", {"tr", "table"});
            closeUpTo("tr", {"table", "tbody", "thead", "tfoot"});
        }
        if (name == "td" || name == "th") {
            closeUpTo("td", {"tr", "table"});
            closeUpTo("th", {"tr", "table"});
        }
        if (name == "thead" || name == "tbody" || name == "tfoot") {
            for (const char* section : {"thead", "tbody", "tfoot"}) closeUpTo(section, {"table"});
        }
        if (name == "option" || name == "optgroup") {
            if (!open_.empty() && open_.back() == "option") pop();
        }
    }

    // Closes the innermost open `name` unless one of `boundaries` is open inside it.
    void closeUpTo(const std::string& name, std::initializer_list<std::string_view> boundaries) {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            if (*it == name) {
                if (document_ && it.base() - 1 == open_.begin()) return;
                while (open_.back() != name) pop();
                pop();
                return;
            }
            if (std::find(boundaries.begin(), boundaries.end(), *it) != boundaries.end()) return;
            if (*it == "head" || *it == "body") return;
        }
    }

    // Callers check that the mode is not InBody yet, so a document gets one body. From BeforeHead
    // an empty head goes out first; from InHead, closing what is open ends the head.
    void enterBody(int line, Attributes attributes = {}) {
        if (mode_ == Mode::BeforeHead) {
            emit(MarkupStep::Kind::Open, "head", {}, {}, line);
            emit(MarkupStep::Kind::Close, {}, {}, {}, line);
        }
        while (!open_.empty()) pop();
        emit(MarkupStep::Kind::Open, "body", std::move(attributes), {}, line);
        open_.push_back("body");
        mode_ = Mode::InBody;
    }

    // The line is the last one lineOf counted, as a Close is often implied and has no tag of its
    // own.
    void pop() {
        open_.pop_back();
        emit(MarkupStep::Kind::Close, {}, {}, {}, line_);
    }

    // A view: the caller's markup has to live until run returns.
    std::string_view in_;
    bool document_;
    std::size_t at_ = 0;
    std::size_t counted_ = 0;
    int line_ = 1;
    // Stays BeforeHead for a fragment, so it means something only together with document_.
    Mode mode_ = Mode::BeforeHead;
    // Innermost element last. In a document the first entry is the head or the body, which the
    // searches in endTag and closeUpTo leave open.
    std::vector<std::string> open_;
    std::vector<MarkupStep> steps_;
};

}  // namespace

std::vector<MarkupStep> parseDocument(std::string_view markup) {
    return Parser(markup, true).run();
}

std::vector<MarkupStep> parseFragment(std::string_view markup) {
    return Parser(markup, false).run();
}

}  // namespace tolvex::pagehost
