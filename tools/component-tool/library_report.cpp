/*
 * Lists and checks the component classes of a library by running them under the plug-in's core
 * inside a test browser. Both entry functions read the class list first, then make one page and
 * attach a site for each class name; members are described by number through the site's adapter
 * and used by name through script calls. When a probe is open on the library, classes are loaded
 * from the probe's path instead, and the rules it sees broken wait there until they are taken. The
 * listing prints what it learns, whereas the check turns it into findings and an exit code.
 */
#include "library_report.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "browser/plugin_host.h"
#include "browser/test_browser.h"
#include "library/entry_points.h"
#include "load_failure.h"
#include "native/component_contract.h"
#include "native/native_adapter.h"
#include "platform/platform.h"
#include "probe/probe_control.h"
#include "script/browser.h"
#include "script/script_values.h"
#include "script/strings.h"
#include "site/add_in_site.h"

namespace tolvex::component_tool {
namespace {

using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Reply;
using testbrowser::Value;

// The two locales the listing compares a class under.
constexpr char16_t kFirstLocale[] = u"en_US";
constexpr char16_t kSecondLocale[] = u"de_DE";

std::string narrow(const std::u16string& text) {
    return wideToUtf8(text);
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a quote, a backslash and
// control characters are escaped, which keeps a finding on one line.
std::string inQuotes(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            std::ostringstream hex;
            // The cast to int makes the stream print a number instead of a character, and width
            // and fill keep two digits: a tab becomes \x09, not \x9.
            hex << "\\x" << std::hex << std::setw(2) << std::setfill('0')
                << static_cast<int>(static_cast<unsigned char>(c));
            out += hex.str();
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A script value as a page's script would write it.
std::string formatValue(const Value& value) {
    switch (value.type()) {
        case Value::Type::Void:
            return "undefined";
        case Value::Type::Null:
            return "null";
        case Value::Type::Bool:
            return value.boolean() ? "true" : "false";
        case Value::Type::Int32:
            return std::to_string(value.int32());
        case Value::Type::Double: {
            std::ostringstream text;
            // Fifteen digits hide binary rounding: 0.1 + 0.2 prints as 0.3. Two numbers that
            // differ only beyond that print alike, and localeText, which compares these texts,
            // then sees no change.
            text << std::setprecision(15) << value.number();
            return text.str();
        }
        case Value::Type::String:
            return inQuotes(value.string());
        case Value::Type::Object:
            return "an object";
    }
    return "?";
}

// The check puts this label and a colon before what it says of a class, and it looks for the same
// prefix in the probe's findings, so the two spellings have to stay equal.
std::string labelOf(const std::u16string& className) {
    return className.empty() ? "(class with an empty name)" : narrow(className);
}

// ---- The class list, read as class registration reads it ----

struct ClassList {
    // False when the export is missing; `names` then comes from the library's path instead.
    bool fromExport = false;
    // Kept apart because a null answer and an empty text both leave one empty name in `names`.
    bool nullAnswer = false;
    // Holds at least one item, since splitting even an empty text gives one empty name.
    std::vector<std::u16string> names;
};

// Answers nothing only when the library does not load; a library without the export still gives a
// list, made from its path. The library is held just for this reading and loaded anew when a class
// is attached.
std::optional<ClassList> readClassList(const std::u16string& library) {
    platform::LibraryHandle handle = platform::loadLibrary(library);
    if (!handle) return std::nullopt;
    ClassList list;
    std::u16string text = library;
    if (const auto getClassNames = reinterpret_cast<GetClassNamesFn>(
            platform::findExport(handle, TOLVEX_EXPORT_GET_CLASS_NAMES))) {
        list.fromExport = true;
        const NativeChar* answer = getClassNames();
        list.nullAnswer = answer == nullptr;
        // Copied into `text` here, because the answer points to memory of the library, which is
        // let go of before the text is split.
        text = answer ? answer : u"";
    }
    platform::freeLibrary(handle);
    // Empty items stay: each is a class the plug-in offers to the library.
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find(u'|', start);
        // For "A||B" the rounds give "A", an empty name and "B". At the last item no bar is left,
        // and npos as the count takes the rest of the text.
        list.names.push_back(text.substr(start, bar == std::u16string::npos ? bar : bar - start));
        if (bar == std::u16string::npos) break;
        start = bar + 1;
    }
    return list;
}

// ---- The page: the plug-in's core in the test browser, with a callback object ----

class Page {
  public:
    // Starts the plug-in through its own entry points, makes one instance and then the page's
    // callback object. Throws when the plug-in does not start or makes no instance, so a Page that
    // exists can attach sites.
    Page() {
        plugin_.emplace(browser_,
                        testbrowser::EntryPoints{NP_GetEntryPoints, NP_Initialize, NP_Shutdown});
        if (!plugin_->started()) throw std::runtime_error("the plug-in does not start");
        instance_ = &plugin_->newInstance();
        if (!instance_->alive()) throw std::runtime_error("the plug-in makes no instance");
        callback_ = browser_.createPageObject("callback");
        // Every request a component can make of its page, answered as a quiet page would:
        // texts where the component expects texts, so its memory rules are exercised.
        for (const char* name :
             {"registerClassName", "addError", "writeValue", "registerProfileAs", "externalEvent",
              "setStatusLine", "resetStatusLine", "messageBox"}) {
            callback_.defineFunction(name);
        }
        const std::vector<std::pair<const char*, const char*>> answers = {
            {"readValue", "stored value"},
            {"queryBox", "yes"},
            {"getUserAgent", "tolvex-component"},
            {"getVersion", "1.0"},
        };
        for (const auto& [name, answer] : answers) {
            const std::string text = answer;
            // The text is captured by value because the function is called long after this loop
            // and its variables are gone.
            callback_.defineFunction(name, [text](const std::vector<Value>&) {
                return std::optional<Value>(Value(text));
            });
        }
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // A site attached to the class of the library, as class registration attaches one: the
    // version read, the locale given. An exception of the attach step lands in `error`.
    ObjectRef attach(const std::u16string& className, const std::u16string& library,
                     const std::u16string& locale, std::string& error) {
        NPObject* object =
            tolvex::browser().createobject(instance_->npp(), &AddInSite::scriptClass);
        if (!object) throw std::runtime_error("no memory for a site");
        // createobject returns the object with one reference already counted; adopting it makes
        // the site that reference's holder.
        ObjectRef site = ObjectRef::adopt(browser_, object);
        AddInSite* native = siteOf(site);
        // The callback and the locale are set before the adapter is attached, because the attach
        // step already gives the component its locale and the component may turn to its page while
        // it is being made.
        native->callbackHolder.replaceObject(callback_.get());
        native->locale = locale;
        try {
            native->attachAdapter(makeNativeAdapter, className, true, library);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The site is returned after a failed attach as well, so callers have to look at `error`
        // and at the adapter before they use the object, and still send "done".
        return site;
    }

    // The cast holds only for sites made by attach, which creates them from AddInSite's own script
    // class.
    static AddInSite* siteOf(const ObjectRef& site) { return static_cast<AddInSite*>(site.get()); }
    // Can be null, and an adapter can exist without an object; callers test both.
    static IAdapterContext* adapterOf(const ObjectRef& site) { return siteOf(site)->adapter(); }

    PageRef makeArray() { return browser_.createArray({}, "output"); }

    // Delivers what the components posted, a bounded number of rounds: a component's own
    // thread may keep posting.
    void deliverEvents() {
        // The condition does the work, so the body is empty: a round that ran nothing ends the
        // loop, and after 100 rounds it stops even if calls are still pending.
        for (int round = 0; round < 100 && browser_.runPendingCalls() > 0; ++round) {
        }
    }

    // Ends the page and answers what the browser found wrong.
    std::vector<std::string> end() {
        // The order matters: waiting events still reach a live page, then the page drops its
        // callback, the instance and the plug-in go, and only then is the browser asked what is
        // left. Whatever is alive at that point counts as leaked, so callers drop their sites
        // first. The page cannot be used afterwards.
        deliverEvents();
        callback_.reset();
        instance_->destroy();
        plugin_.reset();
        // Calls posted since the last delivery have no plug-in to run in any more, so they are
        // dropped instead of run.
        browser_.discardPendingCalls();
        const testbrowser::Report report = browser_.finish();
        std::vector<std::string> problems;
        for (const auto& violation : report.violations) problems.push_back(violation.text());
        for (const auto& problem : report.problems) problems.push_back(problem);
        for (const auto& block : report.leakedBlocks) {
            problems.push_back("a block of " + std::to_string(block.size) +
                               " bytes of browser memory was never freed");
        }
        for (const auto& object : report.liveObjects) {
            problems.push_back("a " + object.className + " object was never released");
        }
        return problems;
    }

  private:
    // Declared first and so destroyed last: the plug-in and the callback object below were made
    // with this browser.
    testbrowser::Browser browser_;
    std::optional<testbrowser::Plugin> plugin_;
    // Refers to an instance made by plugin_, so it must not be used once plugin_ is reset.
    testbrowser::Instance* instance_ = nullptr;
    PageRef callback_;
};

// ---- The description by number ----

struct PropertyInfo {
    // The name under selector 0, which script calls use. The property's number is not stored: it
    // is the position in Description::properties, and checkNames relies on that.
    std::u16string name;
    bool readable = false;
    bool writable = false;
};

struct MethodInfo {
    std::u16string name;
    int32_t parameters = 0;
    bool returnsValue = false;
    // One entry for each parameter, so the position is the parameter's number.
    std::vector<Value> defaults;  // void where a parameter has none
};

struct Description {
    std::vector<PropertyInfo> properties;
    std::vector<MethodInfo> methods;
    std::vector<std::u16string> localNames;  // every name under selector 1, in order
};

// The value is made before the variant is released; without the release, a text default would stay
// behind as a block of browser memory and be reported when the page ends. The variant's content
// must not be used after this.
Value takeValue(NPVariant& variant) {
    Value value = Value::fromVariant(variant);
    releaseValue(variant);
    return value;
}

// Walks the members by number, from 0 to the count less one, and copies what it finds into plain
// data, so the description can still be printed after the object has ended.
Description describe(IAdapterContext& adapter) {
    Description description;
    const int32_t propertyCount = adapter.getPropertyCount();
    for (int32_t i = 0; i < propertyCount; ++i) {
        PropertyInfo property;
        adapter.getPropertyName(i, 0, property.name);
        property.readable = adapter.isPropertyReadable(i);
        property.writable = adapter.isPropertyWritable(i);
        description.properties.push_back(property);
        std::u16string local;
        adapter.getPropertyName(i, 1, local);
        description.localNames.push_back(local);
    }
    const int32_t methodCount = adapter.getMethodCount();
    for (int32_t i = 0; i < methodCount; ++i) {
        MethodInfo method;
        adapter.getMethodName(i, 0, method.name);
        method.parameters = adapter.getParameterCount(i);
        method.returnsValue = adapter.hasReturnValue(i);
        for (int32_t p = 0; p < method.parameters; ++p) {
            // Starts as void, so a parameter for which the adapter writes no default is recorded
            // as having none.
            NPVariant value = voidValue();
            adapter.getParameterDefault(i, p, value);
            method.defaults.push_back(takeValue(value));
        }
        description.methods.push_back(method);
        std::u16string local;
        adapter.getMethodName(i, 1, local);
        description.localNames.push_back(local);
    }
    return description;
}

// Gives one flat list in a fixed order, which localeText compares as a whole: a member added,
// removed or moved counts as a change just as a new name does.
std::vector<std::u16string> namesOf(const Description& description) {
    std::vector<std::u16string> names;
    for (const auto& property : description.properties) names.push_back(property.name);
    for (const auto& method : description.methods) names.push_back(method.name);
    names.insert(names.end(), description.localNames.begin(), description.localNames.end());
    return names;
}

// The readable properties' values as the page reads them; a failing read is left out.
std::map<std::u16string, std::string> readAll(const ObjectRef& site,
                                              const Description& description) {
    std::map<std::u16string, std::string> values;
    for (const auto& property : description.properties) {
        if (!property.readable) continue;
        // Read through the site's script call instead of the adapter, so the value takes the way a
        // page's read takes. Properties that share a name share an entry, and the later read
        // stands.
        const Reply reply = site.invoke("getPropertyValue", {Value(narrow(property.name))});
        if (reply.ok) values[property.name] = formatValue(reply.value);
    }
    return values;
}

std::string versionText(int32_t version) {
    // The bounds belong to the range: 1000 and 1999 are single instance, 999 and 2000 are not. A
    // negative version turns into a large unsigned number and falls outside.
    const auto unsignedVersion = static_cast<uint32_t>(version);
    return std::to_string(version) +
           (unsignedVersion >= 1000 && unsignedVersion <= 1999
                ? " (single instance: every createInstance answers the same object)"
                : " (a new object for every createInstance)");
}

// Only a count of exactly 1 takes the singular: 0 gives "0 parameters".
std::string plural(int32_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string methodText(const MethodInfo& method) {
    std::string text = plural(method.parameters, "parameter", "parameters");
    std::string defaults;
    for (std::size_t i = 0; i < method.defaults.size(); ++i) {
        // Parameters without a default are skipped but keep their number, counted from zero: three
        // parameters of which only the middle one defaults to 5 give "3 parameters, defaults 1 =
        // 5, returns nothing".
        if (method.defaults[i].isVoid()) continue;
        defaults += (defaults.empty() ? "" : ", ") + std::to_string(i) + " = " +
                    formatValue(method.defaults[i]);
    }
    text += defaults.empty() ? ", no defaults" : ", defaults " + defaults;
    text += method.returnsValue ? ", returns a value" : ", returns nothing";
    return text;
}

std::string padded(const std::string& text, std::size_t width) {
    // A text that fills the column or overflows it still gets one space, so the next column never
    // touches it: with width 20, a name of 4 bytes gets 16 spaces and one of 25 bytes gets one.
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// What the locale changes: the names (both selectors) and the readable properties' values of
// two objects, one made under each locale.
std::string localeText(const Description& first, const std::map<std::u16string, std::string>& a,
                       const Description& second, const std::map<std::u16string, std::string>& b) {
    std::string text = narrow(kFirstLocale) + " / " + narrow(kSecondLocale) + ": ";
    text += namesOf(first) == namesOf(second) ? "names the same" : "names change";
    std::string changed;
    for (const auto& [name, value] : a) {
        auto other = b.find(name);
        // Only properties read under both locales are compared. One whose read failed in either
        // run, or whose name itself differs, has no partner here and is passed over.
        if (other == b.end() || other->second == value) continue;
        changed += (changed.empty() ? "" : ", ") + narrow(name) + " (" + value + " / " +
                   other->second + ")";
    }
    text += changed.empty() ? "; no property value changes" : "; values that change: " + changed;
    return text;
}

// ---- The probe ----

class Probe {
  public:
    explicit Probe(const std::u16string& path) {
        // Kept for the process: a component's own thread may still call the stand-ins.
        handle_ = platform::loadLibrary(path);
        // Without a handle the function pointers stay null, which usable() reports; nothing is
        // thrown.
        if (!handle_) return;
        open_ = find<ProbeOpenFn>(kProbeOpen);
        close_ = find<ProbeCloseFn>(kProbeClose);
        hasExport_ = find<ProbeHasExportFn>(kProbeHasExport);
        take_ = find<ProbeTakeFindingsFn>(kProbeTakeFindings);
        finish_ = find<ProbeFinishFn>(kProbeFinish);
    }
    // Has to be true before the calls below are made, since they go through the pointers without
    // testing them. One missing export is enough to make the probe unusable.
    bool usable() const { return open_ && close_ && hasExport_ && take_ && finish_; }
    // Answers null when the library was opened, otherwise the reason why not.
    const char* open(const std::u16string& library) { return open_(library.c_str()); }
    void close() { close_(); }
    bool hasExport(const char* name) { return hasExport_(name) != 0; }
    void finish() { finish_(); }
    void takeFindings(std::vector<std::string>& findings) {
        // The probe answers one text with a finding on each line. The stream copies it, and the
        // lines are added behind what `findings` already holds.
        std::istringstream lines(take_());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) findings.push_back(line);
        }
    }

  private:
    template <typename Function>
    Function find(const char* name) {
        return reinterpret_cast<Function>(platform::findExport(handle_, name));
    }
    platform::LibraryHandle handle_ = nullptr;
    ProbeOpenFn open_ = nullptr;
    ProbeCloseFn close_ = nullptr;
    ProbeHasExportFn hasExport_ = nullptr;
    ProbeTakeFindingsFn take_ = nullptr;
    ProbeFinishFn finish_ = nullptr;
};

// One probe per path, kept for the process: a component's own thread may still call the
// stand-ins after a command ended.
Probe* probeAt(const std::u16string& path) {
    static std::map<std::u16string, std::unique_ptr<Probe>> probes;
    // A new path gets an empty entry here, filled below. A probe that failed to load is kept too,
    // so the same path stays unusable without another try. The map owns the probe; callers only
    // borrow the pointer.
    std::unique_ptr<Probe>& probe = probes[path];
    if (!probe) probe = std::make_unique<Probe>(path);
    return probe.get();
}

// Names that do not find themselves: the page reaches members only by name.
void checkNames(IAdapterContext& adapter, const Description& description, const std::string& label,
                std::vector<std::string>& findings) {
    for (std::size_t i = 0; i < description.properties.size(); ++i) {
        const std::u16string& name = description.properties[i].name;
        const int32_t found = adapter.findProperty(name.c_str());
        // A name should lead back to its own number. If properties 0 and 2 are both named "Port"
        // and the lookup answers 0, property 2 is reported as finding property 0; a negative
        // answer means that nothing was found.
        if (found == static_cast<int32_t>(i)) continue;
        findings.push_back(label + ": property " + std::to_string(i) + " is named " +
                           inQuotes(narrow(name)) + ", which finds " +
                           (found < 0 ? "no property" : "property " + std::to_string(found)));
    }
    for (std::size_t i = 0; i < description.methods.size(); ++i) {
        const std::u16string& name = description.methods[i].name;
        const int32_t found = adapter.findMethod(name.c_str());
        // Methods are numbered apart from properties, so the comparison starts again from zero.
        if (found == static_cast<int32_t>(i)) continue;
        findings.push_back(label + ": method " + std::to_string(i) + " is named " +
                           inQuotes(narrow(name)) + ", which finds " +
                           (found < 0 ? "no method" : "method " + std::to_string(found)));
    }
}

// A second object of the class while the first lives: two pages, or one page that loads the
// library under two names, each make their own, single-instance classes too. What the second
// object does besides, the first one showed already, so only whether it is made counts.
void checkSecondObject(Page& page, const std::u16string& className, const std::u16string& loaded,
                       const std::string& label, Probe& probe, std::vector<std::string>& findings) {
    // What the probe has seen so far belongs to the first object and is saved before the second
    // one is made.
    probe.takeFindings(findings);
    std::string error;
    ObjectRef second = page.attach(className, loaded, kFirstLocale, error);
    IAdapterContext* adapter = Page::adapterOf(second);
    // An attach can fail in three ways: no adapter, an adapter without an object, or an exception,
    // so the three are tested together.
    const bool made = adapter && adapter->hasObject() && error.empty();
    second.invoke("done");
    page.deliverEvents();
    second.reset();
    std::vector<std::string> ofTheSecond;
    // Taken into a list that is then dropped. This comes after "done", the events and the release,
    // so that what the second object does at its end is left out as well.
    probe.takeFindings(ofTheSecond);
    if (!made) {
        findings.push_back(label + ": no second object while the first lives" +
                           (error.empty() ? "" : " (" + inQuotes(error) + ")") +
                           ": two pages, or two loadAddIn names of one page, make one each");
    }
}

}  // namespace

// Answers kUnusable only when the library cannot be loaded. A class that gives no object gets a
// line of its own and the listing goes on with the next. An empty probePath means that no probe is
// used.
int listLibrary(const std::u16string& library, std::ostream& out, std::ostream& err,
                const std::u16string& probePath) {
    const std::optional<ClassList> classes = readClassList(library);
    if (!classes) {
        err << "tolvex-component: cannot load " << narrow(library) << ": " << whyNotLoaded(library)
            << "\n";
        return kUnusable;
    }
    // Through the probe when there is one, so that a library that breaks the memory rules is
    // still listed instead of bringing the host down; what the probe sees is check's to tell.
    Probe* probe = probePath.empty() ? nullptr : probeAt(probePath);
    // A probe that is unusable or refuses the library is no error here: the listing goes on
    // without it and loads the library directly.
    if (probe && (!probe->usable() || probe->open(library))) probe = nullptr;
    const std::u16string& loaded = probe ? probePath : library;
    std::vector<std::string> findings;

    out << "library " << narrow(library) << "\n";
    if (!classes->fromExport) {
        out << "no GetClassNames: the plug-in takes the library's path as its one class name\n";
    }
    Page page;
    for (const std::u16string& className : classes->names) {
        out << "\nclass " << labelOf(className) << "\n";
        std::string error;
        ObjectRef site = page.attach(className, loaded, kFirstLocale, error);
        IAdapterContext* adapter = Page::adapterOf(site);
        if (!error.empty()) out << "  creating the object fails: " << error << "\n";
        // An exception alone does not end the class: if there is an object all the same, it is
        // described. The check is stricter and also wants the error empty.
        if (!adapter || !adapter->hasObject()) {
            out << "  no object: GetClassObject makes none for this name\n";
            site.invoke("done");
            continue;
        }
        const AddInSite* native = Page::siteOf(site);
        out << "  extension  " << inQuotes(narrow(native->extensionName)) << "\n";
        out << "  version    " << versionText(native->version) << "\n";
        // Taken before "done" ends the object; the member lines further down print from these
        // copies.
        const Description description = describe(*adapter);
        const auto values = readAll(site, description);
        // Ended before the second is made: the listing asks what the locale changes, not
        // whether two objects may live at once (check asks that).
        site.invoke("done");
        page.deliverEvents();

        std::string secondError;
        ObjectRef other = page.attach(className, loaded, kSecondLocale, secondError);
        IAdapterContext* otherAdapter = Page::adapterOf(other);
        // Without a second object there is nothing to compare, so the locale line is left out and
        // the rest of the class is still listed.
        if (otherAdapter && otherAdapter->hasObject() && secondError.empty()) {
            const Description otherDescription = describe(*otherAdapter);
            out << "  locale     "
                << localeText(description, values, otherDescription,
                              readAll(other, otherDescription))
                << "\n";
        }
        other.invoke("done");

        for (const PropertyInfo& property : description.properties) {
            std::string access = property.readable ? "read" : "";
            // Gives "read", "write" or "read write"; the space is added only when "read" stands
            // before it.
            if (property.writable) access += access.empty() ? "write" : " write";
            if (access.empty()) access = "neither read nor write";
            out << "  property   " << padded(narrow(property.name), 20) << access << "\n";
        }
        for (const MethodInfo& method : description.methods) {
            out << "  method     " << padded(narrow(method.name), 20) << methodText(method) << "\n";
        }
        page.deliverEvents();
        if (probe) probe->takeFindings(findings);
    }
    // The page ends while the probe is still open, so rules broken during the plug-in's shutdown
    // are counted too. Then the probe finishes, is emptied a last time and is closed.
    for (const std::string& problem : page.end()) out << "browser: " << problem << "\n";
    if (probe) {
        probe->finish();
        probe->takeFindings(findings);
        probe->close();
        if (!findings.empty()) {
            out << "\n"
                << findings.size() << (findings.size() == 1 ? " rule broken" : " rules broken")
                << " on the way: tolvex-component check tells which\n";
        }
    }
    // Broken rules do not change the exit code of a listing; only the check answers with
    // kFindings.
    return kClean;
}

// Unlike the listing, this needs a probe: a missing one, or one that refuses the library, gives
// kUnusable with the reason on `err` and nothing on `out`. Otherwise findings decide the exit
// code, while notes are only printed.
int checkLibrary(const std::u16string& library, const CheckOptions& options, std::ostream& out,
                 std::ostream& err) {
    const std::optional<ClassList> classes = readClassList(library);
    if (!classes) {
        err << "tolvex-component: cannot load " << narrow(library) << ": " << whyNotLoaded(library)
            << "\n";
        return kUnusable;
    }
    Probe* probe = probeAt(options.probe);
    if (!probe->usable()) {
        err << "tolvex-component: no probe library at " << narrow(options.probe) << "\n";
        return kUnusable;
    }
    if (const char* why = probe->open(library)) {
        err << "tolvex-component: " << narrow(library) << ": " << why << "\n";
        return kUnusable;
    }

    std::vector<std::string> findings;
    std::vector<std::string> notes;
    if (!classes->fromExport) {
        notes.push_back(
            "the library exports no GetClassNames: the plug-in takes its path as the "
            "one class name");
    } else if (classes->nullAnswer) {
        // A null answer leads to two findings: this one, and in the loop below the one for an
        // empty class list, since the list then holds a single empty name.
        findings.push_back("GetClassNames answers null instead of a text");
    }
    if (!probe->hasExport(TOLVEX_EXPORT_DESTROY_OBJECT)) {
        notes.push_back(
            "the library exports no DestroyObject: after \"done\" the plug-in only "
            "forgets an object, which lives on with its library");
    }
    {
        // The page has a block of its own so that it is destroyed before the probe is emptied for
        // the last time and closed.
        Page page;
        // Maps an extension name to the label of the first class that had it.
        std::map<std::u16string, std::string> extensions;
        for (const std::u16string& className : classes->names) {
            const std::string label = labelOf(className);
            if (className.empty() && classes->fromExport) {
                findings.push_back(label +
                                   (classes->names.size() == 1
                                        ? ": the class list is empty, so the plug-in asks for one "
                                          "class with an empty name"
                                        : ": the class list has an empty name (a \"|\" too many)"));
            }
            std::string error;
            ObjectRef site = page.attach(className, options.probe, kFirstLocale, error);
            // A refusal the probe saw (Initialize or AttachMemoryManager answering false)
            // already says why creating the object failed.
            const std::size_t before = findings.size();
            probe->takeFindings(findings);
            // rfind from position 0 tests for a prefix. The colon belongs to it, so a finding that
            // starts with "FooBar: " does not count for class "Foo".
            const bool probeSaidWhy = std::any_of(
                findings.begin() + static_cast<std::ptrdiff_t>(before), findings.end(),
                [&](const std::string& finding) { return finding.rfind(label + ": ", 0) == 0; });
            if (!error.empty() && !probeSaidWhy) {
                findings.push_back(label + ": creating the object raises " + inQuotes(error));
            }
            IAdapterContext* adapter = Page::adapterOf(site);
            if (adapter && adapter->hasObject() && error.empty()) {
                const std::u16string& extension = Page::siteOf(site)->extensionName;
                // emplace leaves an existing entry alone: if A, B and C share a name, both B and C
                // are reported against A. Empty names are entered too but not reported.
                auto [taken, fresh] = extensions.emplace(extension, label);
                if (!fresh && !extension.empty()) {
                    findings.push_back(label + ": extension name " + inQuotes(narrow(extension)) +
                                       " is " + taken->second +
                                       "'s already: the page's registry keeps only the first");
                }
                const Description description = describe(*adapter);
                checkNames(*adapter, description, label, findings);
                for (const PropertyInfo& property : description.properties) {
                    // A property that can only be written is not tried at all, because the check
                    // has no value of the right kind to give it.
                    if (!property.readable) continue;
                    const Value name(narrow(property.name));
                    const Reply read = site.invoke("getPropertyValue", {name});
                    if (!read.ok) {
                        findings.push_back(label + ": reading " + narrow(property.name) +
                                           " fails with " +
                                           inQuotes(read.exception.value_or("no message")));
                        continue;
                    }
                    if (!property.writable) continue;
                    // The value just read is written back, so the check brings no value of its own
                    // into the component.
                    const Reply written = site.invoke("setPropertyValue", {name, read.value});
                    if (!written.ok) {
                        findings.push_back(label + ": writing back the value read from " +
                                           narrow(property.name) + " fails with " +
                                           inQuotes(written.exception.value_or("no message")));
                    }
                }
                if (options.callMethods) {
                    // With the defaults: what a page that names only the method gets.
                    for (const MethodInfo& method : description.methods) {
                        PageRef output = page.makeArray();
                        // The reply is not looked at: a method may rightly refuse its defaults.
                        // What counts is what the probe and the browser notice during the call and
                        // the events after it.
                        site.invoke("callExt",
                                    {Value(narrow(method.name)), Value(nullptr), Value(output)});
                        page.deliverEvents();
                    }
                }
                // Has to come before "done" below, while the first object still lives.
                checkSecondObject(page, className, options.probe, label, *probe, findings);
            }
            site.invoke("done");
            page.deliverEvents();
            // Released before the findings are taken, so that what happens on release is still
            // recorded with this class.
            site.reset();
            probe->takeFindings(findings);
        }
        // Here the probe finishes before the page ends, so what it notes while the page goes down
        // is taken after the block.
        probe->finish();
        probe->takeFindings(findings);
        for (const std::string& problem : page.end()) findings.push_back("browser: " + problem);
    }
    probe->takeFindings(findings);
    probe->close();

    // Nothing is written to `out` before this point, so the report comes out in one piece, notes
    // first.
    for (const std::string& note : notes) out << "note: " << note << "\n";
    for (const std::string& finding : findings) out << finding << "\n";
    out << (findings.empty() ? std::string("no findings")
                             : plural(static_cast<int32_t>(findings.size()), "finding", "findings"))
        << "\n";
    return findings.empty() ? kClean : kFindings;
}

// Answers an empty path when the program's own path cannot be found, split or joined; listLibrary
// takes that as having no probe.
std::u16string probeBesideProgram() {
    const std::optional<std::u16string> program = platform::moduleFileName(nullptr);
    if (!program) return {};
    const std::optional<platform::PathParts> parts = platform::splitPath(*program);
    if (!parts) return {};
    return platform::joinPath(parts->drive, parts->directory, TOLVEX_PROBE_FILE)
        .value_or(std::u16string());
}

}  // namespace tolvex::component_tool
