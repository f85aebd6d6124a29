// Class registration as a page meets it through the built plug-in: the page asks for a
// library under a symbolic name, the plug-in reads the class list of the component library
// installed beside it, announces each class under its qualified name and answers
// "createInstance" for the names it entered. One case per test, each in a folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "browser/browser_test.h"
#include "browser/plugin_host.h"
#include "control/component_control.h"
#include "end_to_end/plugin_folder.h"
#include "test_component_paths.h"

namespace tolvex::end_to_end {
namespace {

using test_components::ConfigurableComponent;
using testbrowser::Browser;
using testbrowser::Instance;
using testbrowser::ObjectRef;
using testbrowser::PageRef;
using testbrowser::Plugin;
using testbrowser::Reply;
using testbrowser::Value;
using Lines = std::vector<std::string>;

// What the page does, in order.
struct Step {
    enum Action {
        Load,                 // "loadAddIn"(name, "")
        LoadWithoutLocation,  // "loadAddIn"(name): succeeds only for a loaded name
        Install,              // the configurable component is put beside the plug-in
    };
    Action action;
    const char* name = "";
    std::optional<std::string> exception = std::nullopt;  // what the page sees, if it fails
};

// Stands for the component library's own path among the class names offered.
constexpr const char* kLibraryPath = "<the library's path>";

struct RegistrationCase {
    const char* name;
    const char16_t* installed;  // the library beside the plug-in at first; null for none
    const char* description;    // of the configurable component
    std::vector<Step> steps;
    Lines offered;    // the class names the adapters asked the library for, in order
    Lines announced;  // "registerClassName" as the page was told, in order
    // The names "createInstance" accepts, each with the "Kind" its site reads ("" to skip).
    std::vector<std::pair<std::string, std::string>> accepted;
    Lines refused;
    bool init = true;  // the page gives a callback object first
};

void PrintTo(const RegistrationCase& c, std::ostream* out) {
    *out << c.name;
}

// A text as the component's record quotes it.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string narrow(const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) out += static_cast<char>(unit);  // paths are ASCII here
    return out;
}

const std::vector<RegistrationCase>& registrationCases() {
    static const std::vector<RegistrationCase> cases = {
        {"TwoClassesInListOrder",
         test_components::kFullComponent,
         R"(class Reader
              extension "Rdr"
              property Kind r wstr:"reader"
            class Printer
              extension "Prn"
              property Kind r wstr:"printer")",
         {{Step::Load, "bank"}},
         {"Reader", "Printer"},
         {"bank.Rdr", "bank.Prn"},
         {{"bank.Rdr", "reader"}, {"bank.Prn", "printer"}},
         {"bank.Reader", "bank.Printer", "Rdr", "bank", "bank."}},
        {"TheEmptySymbolicName",
         test_components::kFullComponent,
         R"(class Reader
              extension "Rdr"
            class Printer
              extension "Prn")",
         {{Step::Load, ""}},
         {"Reader", "Printer"},
         {"Rdr", "Prn"},
         {{"Rdr", ""}, {"Prn", ""}},
         {".Rdr", ".Prn"}},
        {"AnEmptyClassAfterTheBar",
         test_components::kFullComponent,
         R"(classes "Reader|"
            class Reader
              extension "Rdr"
            class *
              extension "Any"
              property Kind r wstr:"any")",
         {{Step::Load, "bank"}},
         {"Reader", ""},
         {"bank.Rdr", "bank.Any"},
         {{"bank.Rdr", ""}, {"bank.Any", "any"}},
         {}},
        {"EmptyItemsAnywhere",
         test_components::kFullComponent,
         R"(classes "|Reader||"
            class Reader
              extension "Rdr"
            class *
              extension "Any")",
         {{Step::Load, "bank"}},
         {"", "Reader", "", ""},
         {"bank.Any", "bank.Rdr", "bank.Any", "bank.Any"},
         {{"bank.Any", ""}, {"bank.Rdr", ""}},
         {}},
        {"TheSameExtensionNameTwice",
         test_components::kFullComponent,
         R"(class Reader
              extension "Same"
              property Kind r wstr:"reader"
            class Writer
              extension "Same"
              property Kind r wstr:"writer")",
         {{Step::Load, "bank"}},
         {"Reader", "Writer"},
         {"bank.Same", "bank.Same"},
         {{"bank.Same", "reader"}},
         {}},
        {"OneLibraryUnderTwoSymbolicNames",
         test_components::kFullComponent,
         R"(class Reader
              extension "Rdr")",
         {{Step::Load, "a"}, {Step::Load, "b"}},
         {"Reader", "Reader"},
         {"a.Rdr", "b.Rdr"},
         {{"a.Rdr", ""}, {"b.Rdr", ""}},
         {"Rdr"}},
        {"NoGetClassNames",
         test_components::kNoClassNamesComponent,
         R"(class *
              extension "Whole")",
         {{Step::Load, "bank"}},
         {kLibraryPath},
         {"bank.Whole"},
         {{"bank.Whole", ""}},
         {}},
        {"GetClassNamesAnswersNull",
         test_components::kFullComponent,
         R"(classes null
            class Reader
              extension "Rdr")",
         {{Step::Load, "bank"}, {Step::LoadWithoutLocation, "bank"}},
         {},
         {},
         {},
         {"bank.Rdr", "bank."}},
        {"AClassFailingBetweenTwo",
         test_components::kFullComponent,
         R"(class A
            class B
              initialize fail
            class C)",
         {{Step::Load, "bank", "Unknown exception"},
          {Step::LoadWithoutLocation, "bank", "Invalid arguments"},
          {Step::Load, "bank", "Unknown exception"}},
         {"A", "B", "A", "B"},
         {"bank.A", "bank.A"},
         {{"bank.A", ""}},
         {"bank.B", "bank.C"}},
        {"NoAddInObject",
         test_components::kFullComponent,
         R"(class Reader
              create fail)",
         {{Step::Load, "bank"}},
         {"Reader"},
         {"bank."},
         {{"bank.", ""}},
         {"bank.Reader"}},
        {"AnExtensionNameEndsAtItsZeroUnit",
         test_components::kFullComponent,
         R"(class Reader
              extension "Rd\0r")",
         {{Step::Load, "bank"}},
         {"Reader"},
         {"bank.Rd"},
         {{"bank.Rd", ""}},
         {}},
        {"NoPageCallbackObject",
         test_components::kFullComponent,
         R"(class Reader
              extension "Rdr")",
         {{Step::Load, "bank"}},
         {"Reader"},
         {},
         {{"bank.Rdr", ""}},
         {},
         false},
        {"ALibraryThatCannotBeLoadedThenInstalled",
         nullptr,
         R"(class Reader
              extension "Rdr")",
         {{Step::Load, "bank"},
          {Step::LoadWithoutLocation, "bank", "Invalid arguments"},
          {Step::Install},
          {Step::Load, "bank"},
          {Step::LoadWithoutLocation, "bank"}},
         {"Reader"},
         {"bank.Rdr"},
         {{"bank.Rdr", ""}},
         {}},
    };
    return cases;
}

class Registration : public testbrowser::BrowserTest,
                     public ::testing::WithParamInterface<RegistrationCase> {
  protected:
    // The configurable component beside the plug-in, described for the case.
    void openComponent(const std::u16string& library) {
        const std::u16string path = folder.install(library);
        component = std::make_unique<ConfigurableComponent>(path);
        component->configure(GetParam().description);
    }

    // The class names the adapters asked the library for.
    Lines offered() const {
        Lines names;
        if (!component) return names;
        const std::string opening = "GetClassObject(";
        for (const std::string& line : component->log()) {
            if (!line.starts_with(opening)) continue;
            names.push_back(line.substr(opening.size(), line.rfind(')') - opening.size()));
        }
        return names;
    }

    PluginFolder folder;
    std::unique_ptr<ConfigurableComponent> component;
};

TEST_P(Registration, ThePageIsToldOfEveryClassAndCanCreateTheEnteredOnes) {
    const RegistrationCase& c = GetParam();
    if (c.installed) openComponent(c.installed);
    {
        Plugin plugin(browser, folder.plugin());
        ASSERT_TRUE(plugin.started()) << plugin.failure();
        Instance& instance = plugin.newInstance();
        const ObjectRef service = instance.scriptableObject();
        ASSERT_TRUE(service);
        PageRef callback = browser.createPageObject("callback");
        callback.defineFunction("registerClassName");
        if (c.init) {
            ASSERT_TRUE(service.invoke("init", {callback}).ok);
        }
        const std::size_t liveBefore = browser.liveObjects();

        for (const Step& step : c.steps) {
            SCOPED_TRACE(std::string("step ") + step.name);
            if (step.action == Step::Install) {
                openComponent(test_components::kFullComponent);
                continue;
            }
            std::vector<Value> args{Value(step.name)};
            if (step.action == Step::Load) args.emplace_back("");
            const Reply reply = service.invoke("loadAddIn", args);
            EXPECT_EQ(reply.ok, !step.exception);
            EXPECT_EQ(reply.exception, step.exception);
        }

        Lines expectedOffered;
        for (const std::string& name : c.offered) {
            expectedOffered.push_back(name == kLibraryPath ? quoted(narrow(folder.component()))
                                                           : quoted(name));
        }
        EXPECT_EQ(offered(), expectedOffered);
        Lines announced;
        for (const auto& call : callback.callsTo("registerClassName")) {
            ASSERT_EQ(call.args.size(), 1u);
            announced.push_back(call.args[0].string());
        }
        EXPECT_EQ(announced, c.announced);
        // Each entered class keeps its one site; every other site made on the way was given
        // back at once.
        EXPECT_EQ(browser.liveObjects(), liveBefore + c.accepted.size());

        for (const auto& [name, kind] : c.accepted) {
            SCOPED_TRACE(name);
            const Reply created = service.invoke("createInstance", {Value(name)});
            ASSERT_TRUE(created.ok) << created.exception.value_or("");
            ASSERT_TRUE(created.object);
            if (!kind.empty()) {
                EXPECT_EQ(created.object.invoke("getPropertyValue", {Value("Kind")}).value,
                          Value(kind));
            }
        }
        for (const std::string& name : c.refused) {
            SCOPED_TRACE(name);
            const Reply refused = service.invoke("createInstance", {Value(name)});
            EXPECT_FALSE(refused.ok);
            EXPECT_EQ(refused.exception, "Invalid arguments");
        }
        EXPECT_TRUE(browser.violations().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Registration, ::testing::ValuesIn(registrationCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Two runs of one test at once (two build folders, two people on one machine) each make a
// folder of that test's name: a run removes the folders earlier runs left, never one whose
// process still runs, from which a run under way loads its component library later on.
TEST(PluginFolderTest, AFolderOfARunStillUnderWayStaysAndOneOfAnEndedRunGoes) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string prefix =
        std::string("tolvex-") + test->test_suite_name() + "-" + test->name() + "-";
#if defined(_WIN32)
    const unsigned long running = GetCurrentProcessId();
#else
    const unsigned long running = static_cast<unsigned long>(getpid());
#endif
    // A process number no system hands out (beyond Linux's largest, not one of Windows').
    const unsigned long ended = 2147483645;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    const std::filesystem::path underWay = temporary / (prefix + std::to_string(running) + "-1");
    const std::filesystem::path leftBehind = temporary / (prefix + std::to_string(ended) + "-1");
    for (const std::filesystem::path& folder : {underWay, leftBehind}) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(TOLVEX_PLUGIN_PATH, folder / "library",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    {
        const PluginFolder folder;
        EXPECT_TRUE(std::filesystem::exists(underWay / "library")) << "a run under way keeps it";
        EXPECT_FALSE(std::filesystem::exists(leftBehind)) << "an ended run's folder goes";
    }
    std::error_code ignored;
    std::filesystem::remove_all(underWay, ignored);
    std::filesystem::remove_all(leftBehind, ignored);
}

}  // namespace
}  // namespace tolvex::end_to_end
