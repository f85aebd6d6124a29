/*
 * Turns the line-based text of a description into classes with their properties, methods and
 * planned host calls, and answers which class a requested name means. parseDescription runs a
 * parser that splits each line into words and picks a handler by the first one. Nesting follows
 * the order of lines alone: a property or method belongs to the class opened last, and a modifier
 * to the last method of that class. The first bad line ends the parse, and its number goes in
 * front of the reason.
 */
#include "configurable/description.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "configurable/text.h"

namespace tolvex::test_component {
namespace {

// Argument shapes of the host calls: t a text (quoted, bare, or null), i an integer, v a value.
struct ServiceShape {
    std::string_view name;
    HostService service;
    // One letter for each argument, in the order written. "itti" therefore takes an integer, two
    // texts and an integer, and fills two entries in each of the call's lists.
    std::string_view shape;
};

// The names are matched exactly. A changed shape must go together with Component::perform, which
// reads a call's texts and integers by position.
constexpr ServiceShape kServices[] = {
    {"AddError", HostService::AddError, "itti"},
    {"Read", HostService::Read, "t"},
    {"Write", HostService::Write, "tv"},
    {"RegisterProfileAs", HostService::RegisterProfileAs, "t"},
    {"SetEventBufferDepth", HostService::SetEventBufferDepth, "i"},
    {"GetEventBufferDepth", HostService::GetEventBufferDepth, ""},
    {"ExternalEvent", HostService::ExternalEvent, "ttt"},
    {"CleanEventBuffer", HostService::CleanEventBuffer, ""},
    {"SetStatusLine", HostService::SetStatusLine, "t"},
    {"ResetStatusLine", HostService::ResetStatusLine, ""},
    {"QueryHostInterface", HostService::QueryHostInterface, "i"},
    {"ShowQueryBox", HostService::ShowQueryBox, "t"},
    {"ShowMessageBox", HostService::ShowMessageBox, "t"},
    {"GetHostInfo", HostService::GetHostInfo, ""},
};

// Good for one run only, because the finished description is moved out of it at the end.
class Parser {
  public:
    explicit Parser(std::string& error) : error_(error) {}

    std::optional<Description> run(std::string_view text) {
        std::size_t start = 0;
        // The comparison includes the end of the text, so a last line without a newline is read
        // too. For "a\nb", of size 3, lines start at 0 and 2; the next start is 4, which ends the
        // loop.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            // Counted before parsing, blank lines included, so messages use the numbers an editor
            // shows.
            ++line_;
            const auto words = splitWords(text.substr(start, end - start), error_);
            if (!words) {
                fail(error_);
                return std::nullopt;
            }
            // The handler that refused the line has already set the message, so nothing is added
            // here.
            if (!words->empty() && !statement(*words)) return std::nullopt;
            start = end + 1;
        }
        return std::move(description_);
    }

  private:
    // Returns false so that a handler can report and leave in one statement. The message may be
    // error_ itself: the new text is built in full before it is assigned.
    bool fail(const std::string& message) {
        error_ = "line " + std::to_string(line_) + ": " + message;
        return false;
    }

    // Decodes one word, collecting the problem in a local so that fail() can add the line number
    // to it.
    std::optional<std::string> text(const std::string& word) {
        std::string problem;
        auto result = wordText(word, problem);
        if (!result) fail(problem);
        return result;
    }

    // Parses into a wider type so that 2147483648 is refused instead of wrapping. The whole word
    // must be used up: "12x" fails, and so does "+5", since from_chars takes no plus sign.
    std::optional<int32_t> integer(const std::string& word) {
        long long value = 0;
        const auto [end, status] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (status != std::errc() || end != word.data() + word.size() ||
            value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max()) {
            fail("not an integer: " + word);
            return std::nullopt;
        }
        return static_cast<int32_t>(value);
    }

    std::optional<Literal> literal(const std::string& word) {
        std::string problem;
        auto result = parseLiteral(word, problem);
        if (!result) fail(problem);
        return result;
    }

    // The pointer leads into the vector and is good only until another class is added. It is null,
    // with the message set, before the first class line.
    ClassPlan* currentClass(const std::string& keyword) {
        if (description_.classes.empty()) fail(keyword + " outside a class");
        return description_.classes.empty() ? nullptr : &description_.classes.back();
    }

    // Looks only in the newest class, so a modifier straight after a class line is refused even if
    // an earlier class has methods.
    MethodPlan* currentMethod(const std::string& keyword) {
        ClassPlan* plan = currentClass(keyword);
        if (!plan) return nullptr;
        if (plan->methods.empty()) fail(keyword + " outside a method");
        return plan->methods.empty() ? nullptr : &plan->methods.back();
    }

    // The count includes the keyword: "version" is checked with 2 and reports that it takes 1
    // argument.
    bool expectCount(const std::vector<std::string>& words, std::size_t count) {
        if (words.size() == count) return true;
        fail("'" + words[0] + "' takes " + std::to_string(count - 1) + " argument(s)");
        return false;
    }

    // Needs at least one word, which run() ensures by skipping blank lines. The order of the tests
    // matters: whatever no earlier test claims is treated as a statement about the current class.
    bool statement(const std::vector<std::string>& words) {
        const std::string& keyword = words[0];
        if (keyword == "classes") return classesStatement(words);
        // Before the first class this sets the general answer. After one, the test fails and the
        // line reaches classStatement, which sets the value for that class.
        if (keyword == "capabilities" && description_.classes.empty()) {
            if (!expectCount(words, 2)) return false;
            const auto value = integer(words[1]);
            if (value) description_.capabilities = *value;
            return value.has_value();
        }
        if (keyword == "class") {
            if (!expectCount(words, 2)) return false;
            const auto name = text(words[1]);
            if (!name) return false;
            ClassPlan plan;
            plan.name = *name;
            // The extension name starts as the class name; an extension line can replace or remove
            // it.
            plan.extension = toUtf16(*name);
            description_.classes.push_back(std::move(plan));
            return true;
        }
        if (keyword == "property") return propertyStatement(words);
        if (keyword == "method") return methodStatement(words);
        if (keyword == "default" || keyword == "out" || keyword == "do" || keyword == "fail" ||
            keyword == "returns") {
            MethodPlan* method = currentMethod(keyword);
            return method && methodModifier(*method, words, 0);
        }
        ClassPlan* plan = currentClass(keyword);
        if (!plan) return false;
        return classStatement(*plan, words);
    }

    bool classesStatement(const std::vector<std::string>& words) {
        if (!expectCount(words, 2)) return false;
        // Remembers that a list was given at all, since a list given as null and no list at all
        // both leave classList empty.
        description_.classListGiven = true;
        if (words[1] == "null") {
            description_.classList.reset();
            return true;
        }
        const auto list = text(words[1]);
        if (!list) return false;
        description_.classList = toUtf16(*list);
        return true;
    }

    bool classStatement(ClassPlan& plan, const std::vector<std::string>& words) {
        const std::string& keyword = words[0];
        if (keyword == "create" || keyword == "initialize" || keyword == "attach") {
            if (!expectCount(words, 2)) return false;
            if (words[1] != "fail" && words[1] != "succeed")
                return fail("expected fail or succeed");
            // Both words are accepted so that a later line can undo an earlier one: "create fail"
            // followed by "create succeed" leaves the class creatable.
            const bool fails = words[1] == "fail";
            (keyword == "create"       ? plan.createFails
             : keyword == "initialize" ? plan.initializeFails
                                       : plan.attachFails) = fails;
            return true;
        }
        if (keyword == "capabilities" || keyword == "version") {
            if (!expectCount(words, 2)) return false;
            const auto value = integer(words[1]);
            if (!value) return false;
            if (keyword == "version") {
                plan.version = *value;
            } else {
                plan.capabilities = *value;
            }
            return true;
        }
        if (keyword == "on") return operationHostCall(plan, words);
        if (keyword == "extension") {
            if (!expectCount(words, 2)) return false;
            if (words[1] == "none") {
                // No name at all, which makes GetExtensionName fail.
                plan.extension.reset();
                return true;
            }
            const auto name = text(words[1]);
            if (name) plan.extension = toUtf16(*name);
            return name.has_value();
        }
        return fail("unknown statement: " + keyword);
    }

    bool propertyStatement(const std::vector<std::string>& words) {
        ClassPlan* plan = currentClass("property");
        if (!plan) return false;
        if (words.size() < 4) return fail("property NAME ACCESS VALUE [fail-read] [fail-write]");
        PropertyPlan property;
        const auto name = text(words[1]);
        if (!name) return false;
        property.name = toUtf16(*name);
        const std::string& access = words[2];
        // With only these four spellings let through, the searches for 'r' and 'w' below are
        // enough; "-" gives neither.
        if (access != "rw" && access != "r" && access != "w" && access != "-") {
            return fail("access is rw, r, w or -");
        }
        property.readable = access.find('r') != std::string::npos;
        property.writable = access.find('w') != std::string::npos;
        auto value = literal(words[3]);
        if (!value) return false;
        property.value = std::move(*value);
        for (std::size_t i = 4; i < words.size(); ++i) {
            if (words[i] == "fail-read") {
                property.failRead = true;
            } else if (words[i] == "fail-write") {
                property.failWrite = true;
            } else {
                return fail("unknown property flag: " + words[i]);
            }
        }
        // Added only once the whole line has been accepted, so no half-read property enters the
        // class.
        plan->properties.push_back(std::move(property));
        return true;
    }

    bool methodStatement(const std::vector<std::string>& words) {
        ClassPlan* plan = currentClass("method");
        if (!plan) return false;
        if (words.size() < 3) return fail("method NAME PARAMETERS [returns VALUE] [fail]");
        MethodPlan method;
        const auto name = text(words[1]);
        if (!name) return false;
        method.name = toUtf16(*name);
        const auto count = integer(words[2]);
        if (!count) return false;
        method.parameterCount = *count;
        // Modifiers may follow on the same line, as in "method Add 2 returns echo 0 fail". They
        // are read into the local method before it joins the class.
        if (words.size() > 3 && !methodModifier(method, words, 3)) return false;
        plan->methods.push_back(std::move(method));
        return true;
    }

    // A modifier of a method, starting at words[first]: on its own line, or after the
    // method's parameter count.
    bool methodModifier(MethodPlan& method, const std::vector<std::string>& words,
                        std::size_t first) {
        std::size_t i = first;
        while (i < words.size()) {
            const std::string& keyword = words[i];
            // The number of words after the keyword, used to check that its arguments are there
            // before they are read.
            const std::size_t left = words.size() - i - 1;
            if (keyword == "fail") {
                method.fails = true;
                i += 1;
            } else if (keyword == "returns" && left >= 1) {
                method.hasReturnValue = true;
                if (words[i + 1] == "answer") {
                    method.resultSource = ResultSource::LastAnswer;
                    i += 2;
                } else if (words[i + 1] == "echo" && left >= 2) {
                    const auto index = integer(words[i + 2]);
                    if (!index) return false;
                    method.resultSource = ResultSource::EchoParameter;
                    method.echoIndex = *index;
                    i += 3;
                } else {
                    auto value = literal(words[i + 1]);
                    if (!value) return false;
                    method.result = std::move(*value);
                    i += 2;
                }
            } else if (keyword == "default" && left == 2 && i == first) {
                // A default must be the first modifier and end the line, which is what the
                // conditions on left and i require. A later default for the same parameter
                // replaces the earlier one.
                const auto index = integer(words[i + 1]);
                auto value = index ? literal(words[i + 2]) : std::nullopt;
                if (!value) return false;
                method.defaults[*index] = std::move(*value);
                i += 3;
            } else if (keyword == "out" && left == 2 && i == first) {
                const auto index = integer(words[i + 1]);
                if (!index) return false;
                OutputChange change;
                change.index = *index;
                if (words[i + 2] == "double") {
                    change.doubles = true;
                } else {
                    auto value = literal(words[i + 2]);
                    if (!value) return false;
                    change.replacement = std::move(*value);
                }
                // Outputs are appended, so several lines for one parameter are applied one after
                // another in the order written.
                method.outputs.push_back(std::move(change));
                i += 3;
            } else if (keyword == "do" && left >= 1 && i == first) {
                // The host call takes the rest of the line, so no other modifier can follow it.
                return hostCall(method.hostCalls, words, i + 1);
            } else {
                return fail("unknown or incomplete method statement: " + keyword);
            }
        }
        return true;
    }

    // "on OPERATION do SERVICE ARGS...": a host call from within a lifecycle or property
    // operation of the class.
    bool operationHostCall(ClassPlan& plan, const std::vector<std::string>& words) {
        if (words.size() < 4 || words[2] != "do") return fail("on OPERATION do SERVICE ARGS...");
        // Ties each operation name to the list its calls go into. "on Shutdown do ResetStatusLine"
        // adds to onShutdown, and an operation not named here is refused.
        const std::pair<const char*, std::vector<HostCall>*> operations[] = {
            {"Initialize", &plan.onInitialize},
            {"Shutdown", &plan.onShutdown},
            {"ReadProperty", &plan.onReadProperty},
            {"WriteProperty", &plan.onWriteProperty},
        };
        for (const auto& [name, calls] : operations) {
            if (words[1] == name) return hostCall(*calls, words, 3);
        }
        return fail("no host calls from within " + words[1]);
    }

    bool hostCall(std::vector<HostCall>& into, const std::vector<std::string>& words,
                  std::size_t first) {
        const ServiceShape* shape = nullptr;
        for (const ServiceShape& candidate : kServices) {
            if (candidate.name == words[first]) shape = &candidate;
        }
        if (!shape) return fail("unknown host service: " + words[first]);
        HostCall call;
        call.service = shape->service;
        call.name = std::string(shape->name);
        std::size_t i = first + 1;
        // Takes one word for each letter of the shape, so a finished call holds exactly the
        // entries its service will read.
        for (const char kind : shape->shape) {
            if (i >= words.size()) return fail(call.name + " needs more arguments");
            const std::string& word = words[i++];
            if (kind == 'i') {
                const auto value = integer(word);
                if (!value) return false;
                call.integers.push_back(*value);
            } else if (kind == 'v') {
                auto value = literal(word);
                if (!value) return false;
                call.value = std::move(*value);
            } else if (word == "null") {
                // An absent text is stored as such and later reaches the host as a null pointer,
                // which is not the same as an empty text.
                call.texts.emplace_back(std::nullopt);
            } else {
                const auto argument = text(word);
                if (!argument) return false;
                call.texts.emplace_back(toUtf16(*argument));
            }
        }
        // After the arguments come options in either order, as in "CleanEventBuffer thread times
        // 3". Any other word is an error, so a surplus argument does not go unnoticed.
        while (i < words.size()) {
            if (words[i] == "thread") {
                call.onOwnThread = true;
                i += 1;
            } else if (words[i] == "times" && i + 1 < words.size()) {
                const auto times = integer(words[i + 1]);
                // Zero is accepted and plans a call that is not made; a negative count is refused.
                if (!times || *times < 0) return fail("times takes a count");
                call.times = *times;
                i += 2;
            } else {
                return fail("unexpected word after " + call.name + ": " + words[i]);
            }
        }
        into.push_back(std::move(call));
        return true;
    }

    // The caller's string, held by reference, so it must outlive the parser.
    std::string& error_;
    int line_ = 0;
    Description description_;
};

}  // namespace

// A given list is returned as it stands, and an empty optional means that the host is answered
// with null. Otherwise the names are joined in order, so classes A and B give "A|B", and a class
// named "*" is listed like the others.
std::optional<std::u16string> Description::classNames() const {
    if (classListGiven) return classList;
    std::u16string joined;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (i) joined += u'|';
        joined += toUtf16(classes[i].name);
    }
    return joined;
}

// An exact name wins wherever it stands; "*" serves only when nothing else matches. With "*"
// before Clock, asking for Clock gives Clock and asking for Timer gives "*". Among equal names the
// first is used, and null means there is neither a match nor a wildcard.
const ClassPlan* Description::findClass(std::u16string_view name) const {
    const ClassPlan* wildcard = nullptr;
    for (const ClassPlan& plan : classes) {
        if (plan.name == "*") {
            if (!wildcard) wildcard = &plan;
        } else if (toUtf16(plan.name) == name) {
            return &plan;
        }
    }
    return wildcard;
}

std::optional<Description> parseDescription(std::string_view text, std::string& error) {
    return Parser(error).run(text);
}

}  // namespace tolvex::test_component
