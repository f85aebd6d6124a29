// tolvex-component's two commands, called as the program calls them: `list` against what a
// configured component and the vendor-built one say of themselves, `check` against classes
// that each break one rule (the configurable component for threads, types, names and the life
// cycle; a library of its own for memory), and both on the SDK's sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "control/component_control.h"
#include "library_report.h"
#include "load_failure.h"
#include "test_component_paths.h"
#include "tool_paths.h"

namespace tolvex::component_tool {
namespace {

using test_components::ConfigurableComponent;
using Lines = std::vector<std::string>;

// What a test keeps of one command: the exit code it returned and the text it wrote to the first
// stream, split into lines. The error stream is dropped, so expectations can be set only on the
// code and the normal output.
struct Outcome {
    int code;
    Lines lines;
};

// The newline at the end of the output adds no empty last line, because getline reports failure
// once nothing is left. Tests rely on this when they take lines.back() as the closing line of a
// report.
Lines linesOf(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the listing in this process. With the default empty probe path the library is listed
// without the probe; the tests that want the probe in between pass kProbe.
Outcome list(const std::u16string& library, const std::u16string& probe = {}) {
    std::ostringstream out, err;
    const int code = listLibrary(library, out, err, probe);
    return {code, linesOf(out.str())};
}

// Unlike list, a check here goes through the probe each time. With callMethods false, the methods
// of the classes are not run, so a rule that is broken only inside a method stays unseen.
Outcome check(const std::u16string& library, bool callMethods = true) {
    std::ostringstream out, err;
    CheckOptions options;
    options.probe = test_paths::kProbe;
    options.callMethods = callMethods;
    const int code = checkLibrary(library, options, out, err);
    return {code, linesOf(out.str())};
}

// The words of a listing line after its first two ("property Title", "method Sum"), in the
// section of one class; empty when the class or the line is missing.
std::string entry(const Lines& lines, const std::string& className, const std::string& kind,
                  const std::string& name) {
    // Starts out false so that lines before the first class heading are passed over.
    bool inClass = false;
    for (const std::string& line : lines) {
        // rfind with position 0 can match only at the start, so this is a prefix test. Each
        // heading sets the flag anew: the section ends at the next class, and a member of the same
        // name in another class is not taken by mistake. The whole line is compared, so asking for
        // "A" does not open a section "AB".
        if (line.rfind("class ", 0) == 0) inClass = line == "class " + className;
        if (!inClass) continue;
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        // Extraction skips the indentation and the column gaps, so "  property  Title  read write"
        // gives "property" and "Title". A quoted name without spaces counts as one word, quotes
        // included.
        if (first != kind || second != name) continue;
        // The remaining words are joined with single spaces, so expected texts do not depend on
        // how wide the listing makes its columns.
        std::string rest, word;
        while (words >> word) rest += (rest.empty() ? "" : " ") + word;
        return rest;
    }
    // A line that is there but has no third word also gives an empty text. Callers that must tell
    // the two apart look for the line itself with contains.
    return {};
}

// The lines that tell of one class, or of the browser.
Lines findingsOf(const Lines& lines, const std::string& label) {
    // The colon and space belong to the prefix, so the label "A" does not also collect the
    // findings of a class "AB".
    Lines found;
    for (const std::string& line : lines) {
        if (line.rfind(label + ": ", 0) == 0) found.push_back(line);
    }
    return found;
}

// Finds the text anywhere within a line and in any section. To tie a text to one class, pass the
// result of findingsOf instead of the whole output.
bool contains(const Lines& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// One script holds the variations a listing has to express: the four access modes, methods with
// and without defaults or a return value, versions on both sides of 2000, a class without an
// extension line and one whose object cannot be made.
TEST(ComponentToolList, ShowsEachClassAsItDescribesItself) {
    ConfigurableComponent component(test_components::kFullComponent);
    // Parameters count from 0, so "default 1 i32:10" belongs to the second parameter of Sum and is
    // listed as "defaults 1 = 10". Versions 1999 and 2000 sit next to each other on purpose: the
    // first is listed as a single instance, the second as a new object each time. Scanner names no
    // extension and is expected to show its class name there.
    component.configure(R"(
        class Reader
          extension "Rdr"
          version 1500
          property Title rw wstr:"hello"
          property Secret w wstr:"x"
          property Count r i32:3
          property Sealed - i32:0
          method Sum 2 returns echo 0
            default 1 i32:10
          method Name 1 returns wstr:"n"
            default 0 wstr:"anonymous"
          method Touch 0
        class Printer
          extension "Prn"
          version 1999
        class Scanner
          version 2000
        class Broken
          create fail
    )");
    const Outcome run = list(test_components::kFullComponent);
    // Without a listing the cases below would all fail for the same reason, so the test stops
    // here.
    ASSERT_EQ(run.code, kClean);
    struct Case {
        std::string className, kind, name, expected;
    };
    // The fields kind and name are simply the first two words of a line. That lets the locale line
    // ("locale", "en_US") and the message for Broken ("no", "object:") share the table with real
    // members; the expected text is whatever follows, which for the locale begins with the slash.
    const Case cases[] = {
        {"Reader", "extension", "\"Rdr\"", ""},
        {"Reader", "version", "1500",
         "(single instance: every createInstance answers the same "
         "object)"},
        {"Reader", "property", "Title", "read write"},
        {"Reader", "property", "Secret", "write"},
        {"Reader", "property", "Count", "read"},
        {"Reader", "property", "Sealed", "neither read nor write"},
        {"Reader", "method", "Sum", "2 parameters, defaults 1 = 10, returns a value"},
        {"Reader", "method", "Name", "1 parameter, defaults 0 = \"anonymous\", returns a value"},
        {"Reader", "method", "Touch", "0 parameters, no defaults, returns nothing"},
        {"Reader", "locale", "en_US", "/ de_DE: names the same; no property value changes"},
        {"Printer", "version", "1999",
         "(single instance: every createInstance answers the same "
         "object)"},
        {"Scanner", "extension", "\"Scanner\"", ""},
        {"Scanner", "version", "2000", "(a new object for every createInstance)"},
        {"Broken", "no", "object:", "GetClassObject makes none for this name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className + " " + c.kind + " " + c.name);
        // entry gives an empty text for a missing class as well as for a line with nothing after
        // its name. The heading is therefore looked for first, so that a lost class is reported as
        // such.
        bool present = false;
        for (const std::string& line : run.lines) present |= line == "class " + c.className;
        ASSERT_TRUE(present) << ::testing::PrintToString(run.lines);
        const std::string found = entry(run.lines, c.className, c.kind, c.name);
        // An extension line ends with the name, so entry has nothing to return for it. The line is
        // searched for as printed instead, with its two spaces before each word; the quoted names
        // differ between the classes, so one match is enough.
        if (c.expected.empty()) {
            EXPECT_TRUE(contains(run.lines, "  " + c.kind + "  " + c.name));
        } else {
            EXPECT_EQ(found, c.expected) << ::testing::PrintToString(run.lines);
        }
    }
}

// Both outcomes of the locale comparison: a property with a fixed text must not be reported as
// changing, while a text that follows the locale must be shown with its value in each of the two.
TEST(ComponentToolList, TellsWhatTheLocaleChanges) {
    ConfigurableComponent component(test_components::kFullComponent);
    component.configure("class Plain\n  property Title r wstr:\"same\"");
    const Outcome plain = list(test_components::kFullComponent);
    EXPECT_EQ(entry(plain.lines, "Plain", "locale", "en_US"),
              "/ de_DE: names the same; no property value changes");
    // The SDK's Counter greets in the locale's language.
    const Outcome sample = list(test_paths::kSdkSample);
    EXPECT_EQ(entry(sample.lines, "Counter", "locale", "en_US"),
              "/ de_DE: names the same; values that change: Greeting (\"Hello\" / \"Hallo\")");
}

// The faulty library is a hard case for a listing, since its first class already hands out an
// extension name the host must not free.
TEST(ComponentToolList, BehindTheProbeEvenABrokenLibraryIsListed) {
    const Outcome faulty = list(test_paths::kFaulty, test_paths::kProbe);
    ASSERT_EQ(faulty.code, kClean);
    // Its extension name is a text of its own, which the host would free: the probe hands the
    // host a copy, and the listing goes on to every class.
    EXPECT_TRUE(contains(faulty.lines, "  extension  \"mine\""));
    // NullName is the last entry of the library's class list, so finding it shows that the listing
    // got past the classes before it.
    for (const char* name : {"StaticName", "ForeignValue", "NullName"}) {
        EXPECT_TRUE(contains(faulty.lines, std::string("class ") + name)) << name;
    }
    // The closing line has to send the reader to the check command, because the listing still ends
    // with kClean although rules were broken.
    EXPECT_NE(faulty.lines.back().find("tolvex-component check tells which"), std::string::npos);
    // A library that keeps the rules gets no such line.
    const Outcome sample = list(test_paths::kSdkSample, test_paths::kProbe);
    // Compares every line, so the probe may neither add a remark nor alter a value for a library
    // that behaves.
    EXPECT_EQ(sample.lines, list(test_paths::kSdkSample).lines);
}

// A class whose library makes no second object while one lives: list ends the first before it
// makes the one under the second locale, and check names the rule, which a second page breaks.
TEST(ComponentToolListAndCheck, AClassThatAllowsOneLiveObject) {
    for (const std::u16string& probe : {std::u16string(), std::u16string(test_paths::kProbe)}) {
        const Outcome listed = list(test_paths::kFaulty, probe);
        EXPECT_EQ(entry(listed.lines, "OneAlive", "locale", "en_US"),
                  "/ de_DE: names the same; no property value changes")
            << ::testing::PrintToString(listed.lines);
        EXPECT_TRUE(findingsOf(listed.lines, "OneAlive").empty());
    }
    const Outcome checked = check(test_paths::kFaulty);
    const Lines findings = findingsOf(checked.lines, "OneAlive");
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(checked.lines);
    EXPECT_NE(findings[0].find("no second object while the first lives"), std::string::npos)
        << findings[0];
    // A class that makes a second object has no such finding.
    ConfigurableComponent component(test_components::kFullComponent);
    component.configure("class Single\n  version 1000\n  property Title r wstr:\"same\"");
    EXPECT_EQ(check(test_components::kFullComponent).lines, Lines{"no findings"});
}

TEST(ComponentToolList, RefusesALibraryThatCannotBeLoaded) {
    EXPECT_EQ(list(u"no-such-folder/TolvexWin32_39.dll").code, kUnusable);
    EXPECT_EQ(check(u"no-such-folder/TolvexWin32_39.dll").code, kUnusable);
    // Here the library itself is fine and only the probe is missing. checkLibrary is called
    // directly because the check helper fills in the working probe path.
    std::ostringstream out, err;
    CheckOptions noProbe;
    noProbe.probe = u"no-such-folder/probe.dll";
    EXPECT_EQ(checkLibrary(test_paths::kSdkSample, noProbe, out, err), kUnusable);
}

// The counterpart of the next test: the calls here look much like the ones reported there but are
// allowed. Events and the two status line calls may come from the component's own thread;
// AddError, Read, ShowQueryBox and GetHostInfo are made without one.
TEST(ComponentToolCheck, AClassThatKeepsTheRulesHasNoFindings) {
    ConfigurableComponent component(test_components::kFullComponent);
    component.configure(R"(
        class Clean
          property Title rw wstr:"hello"
          method Sum 2 returns echo 0
            default 1 i32:10
          method Events 0
            do ExternalEvent "Clean" "tick" "1" times 3 thread
            do SetStatusLine "busy" thread
            do ResetStatusLine thread
          method Report 0
            do AddError 7 "Clean" "paper out" 0
            do Read "key"
            do ShowQueryBox "Sure?"
            do GetHostInfo
    )");
    const Outcome run = check(test_components::kFullComponent);
    EXPECT_EQ(run.code, kClean) << ::testing::PrintToString(run.lines);
    // The whole output must be this one line, so a stray remark about the class or the browser
    // fails the test as well.
    EXPECT_EQ(run.lines, Lines{"no findings"});
}

// Each script departs from the rules in one point, and the check must answer with exactly one
// finding for it, so that a single mistake is not reported twice under different words.
TEST(ComponentToolCheck, EachBrokenRuleIsOneFinding) {
    struct Case {
        const char* rule;
        const char* description;  // of class T, the only one
        const char* expected;     // in T's findings
        // The cases below give three values, so this initializer applies and methods are run. The
        // thread rules need that: their calls happen only while Go is being called.
        bool callMethods = true;
    };
    // A type code in the expected text is the one the script produced: "code:9" is reported as 9,
    // and a blob as 23. For doubled names the finding falls on the later member, since looking up
    // "A" for property 1 leads back to property 0.
    const Case cases[] = {
        {"a synchronous service from the component's thread",
         "method Go 0\n do AddError 1 a b 0 thread",
         "AddError called from a thread of the component's own"},
        {"the host information from the component's thread", "method Go 0\n do GetHostInfo thread",
         "GetHostInfo called from a thread of the component's own"},
        {"a stored value read from the component's thread", "method Go 0\n do Read key thread",
         "Read called from a thread of the component's own"},
        {"a default of a type the page cannot get", "method Go 1\n default 0 code:9",
         "the default of parameter 0 of Go gives a value of type code 9"},
        {"a default that is a blob", "method Go 1\n default 0 blob",
         "the default of parameter 0 of Go gives a value of type code 23"},
        {"a property value of a type the page cannot get", "property P r blob",
         "ReadProperty(P) gives a value of type code 23"},
        {"an object that refuses Initialize", "initialize fail", "Initialize answers false"},
        {"an object that refuses its memory manager", "attach fail",
         "AttachMemoryManager answers false"},
        {"no object at all", "create fail", "GetClassObject(\"T\") makes no object"},
        {"two properties of one name", "property A r i32:1\n property A r i32:2",
         "property 1 is named \"A\", which finds property 0"},
        {"two methods of one name", "method M 0\n method M 1",
         "method 1 is named \"M\", which finds method 0"},
        {"no extension name", "extension none", "GetExtensionName answers false"},
        {"a readable property that fails to read", "property Title r wstr:\"a\" fail-read",
         "reading Title fails with \"Property error\""},
        {"a property that refuses its own value", "property Title rw wstr:\"a\" fail-write",
         "writing back the value read from Title fails with \"Property error\""},
    };
    ConfigurableComponent component(test_components::kFullComponent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // The component is configured afresh before each check, so nothing of the previous case
        // remains in class T.
        component.configure(std::string("class T\n") + c.description);
        const Outcome run = check(test_components::kFullComponent, c.callMethods);
        EXPECT_EQ(run.code, kFindings);
        const Lines findings = findingsOf(run.lines, "T");
        // The count comes first, and as an ASSERT, because the next line reads findings[0]. A
        // failure here ends the whole loop; the trace names the rule that was being tried.
        ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(run.lines);
        EXPECT_NE(findings[0].find(c.expected), std::string::npos) << findings[0];
        // The closing line counts the findings of the entire run. Together with the single finding
        // of T it shows that nothing was charged to the browser or another label.
        EXPECT_EQ(run.lines.back(), "1 finding");
    }
}

// The same class is checked twice, with only the switch changed. The second run proves that the
// script does break a rule, so the first result comes from Go not being called.
TEST(ComponentToolCheck, WithoutCallsNoMethodRuns) {
    ConfigurableComponent component(test_components::kFullComponent);
    component.configure("class T\n method Go 0\n do AddError 1 a b 0 thread");
    EXPECT_EQ(check(test_components::kFullComponent, false).code, kClean);
    EXPECT_EQ(check(test_components::kFullComponent, true).code, kFindings);
}

// The list "A||B" has an empty entry between its two bars, which the report shows under a label of
// its own. When two classes share an extension name, the one listed later gets the finding and the
// earlier one stays without any.
TEST(ComponentToolCheck, ClassesThatShareAnExtensionNameAndAnEmptyClassName) {
    ConfigurableComponent component(test_components::kFullComponent);
    component.configure(R"(
        classes "A||B"
        class A
          extension "X"
        class B
          extension "X"
        class *
          create fail
    )");
    const Outcome run = check(test_components::kFullComponent);
    EXPECT_EQ(run.code, kFindings);
    EXPECT_TRUE(contains(findingsOf(run.lines, "B"), "extension name \"X\" is A's already"))
        << ::testing::PrintToString(run.lines);
    EXPECT_TRUE(contains(findingsOf(run.lines, "(class with an empty name)"),
                         "the class list has an empty name"))
        << ::testing::PrintToString(run.lines);
    EXPECT_TRUE(findingsOf(run.lines, "A").empty()) << ::testing::PrintToString(run.lines);
}

// One run covers all the cases, as each class of the faulty library breaks a different rule. The
// test asks whether the expected finding is among those of its class and does not fix their
// number.
TEST(ComponentToolCheck, MemoryRulesBrokenOneByOne) {
    struct Case {
        const char* className;
        const char* expected;
    };
    // Parameter and property numbers count from 0, so "Change (parameter 0)" means the only
    // argument of that method. For KeepsAnswer the expected text is the one block that Load
    // received from Read and never gave back.
    const Case cases[] = {
        {"StaticName",
         "GetExtensionName gives a text that did not come from IMemoryManager "
         "Allocate"},
        {"ForeignValue",
         "ReadProperty(Text) gives a WideString whose buffer did not come from "
         "IMemoryManager Allocate"},
        {"KeepsAnswer", "1 block of the host's heap"},
        {"FreesForeign", "gives back with Free a block that did not come from the host"},
        {"ReplacesText",
         "Change (parameter 0) replaces the parameter's text without giving the "
         "old buffer back"},
        {"FreesAndKeeps",
         "Burn (parameter 0) gives the parameter's text back with Free but "
         "leaves it in the record"},
        {"FreesHeld", "gives back with Free the text of a record the host passed in to read"},
        {"NullName", "PropertyNameAt(0, 0) answers null"},
    };
    const Outcome run = check(test_paths::kFaulty);
    EXPECT_EQ(run.code, kFindings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        EXPECT_TRUE(contains(findingsOf(run.lines, c.className), c.expected))
            << ::testing::PrintToString(run.lines);
    }
    // Blocks that are lost or wrongly freed must be charged to the class that did it, not to the
    // browser.
    EXPECT_TRUE(findingsOf(run.lines, "browser").empty()) << ::testing::PrintToString(run.lines);
}

// The SDK's sample, in every form this build makes, keeps every rule and lists both classes.
TEST(ComponentToolSdkSample, PassesTheCheckAndListsItsClasses) {
    std::vector<std::u16string> forms = {test_paths::kSdkSample};
    // This is an ordinary if, not a preprocessor one, so kSdkSampleMsvc has to be declared even in
    // builds where the macro is 0.
    if (TOOL_TEST_HAVE_MSVC) forms.push_back(test_paths::kSdkSampleMsvc);
    for (const std::u16string& form : forms) {
        const Outcome checked = check(form);
        EXPECT_EQ(checked.code, kClean) << ::testing::PrintToString(checked.lines);
        const Outcome listed = list(form);
        // The text reads as "parameter 0 defaults to the value 1".
        EXPECT_EQ(entry(listed.lines, "Counter", "method", "Add"),
                  "1 parameter, defaults 0 = 1, returns a value");
        EXPECT_EQ(entry(listed.lines, "Journal", "version", "1000"),
                  "(single instance: every createInstance answers the same object)");
    }
}

#if TOOL_TEST_HAVE_MSVC
// The component built by the vendor's compiler, as its head comment describes it.
TEST(ComponentToolMsvc, ListsAndChecksTheVendorBuiltComponent) {
    // This component has a fixed set of classes and takes no script, so the expected values below
    // must be changed together with its source.
    const Outcome run = list(test_components::kMsvcComponent);
    ASSERT_EQ(run.code, kClean);
    struct Case {
        std::string className, kind, name, expected;
    };
    // Version 7 is listed as a new object each time, just like 2010, whereas 1000, 1500 and 1999
    // in the tests above are single instances. A low number alone does not make a class a single
    // instance.
    const Case cases[] = {
        {"Calc", "version", "2010", "(a new object for every createInstance)"},
        {"Calc", "property", "Total", "read write"},
        {"Calc", "property", "Ready", "read"},
        {"Calc", "method", "Add", "2 parameters, defaults 1 = 10, returns a value"},
        {"Calc", "method", "Reset", "0 parameters, no defaults, returns nothing"},
        {"Echo", "version", "7", "(a new object for every createInstance)"},
        {"Echo", "method", "Concat", "2 parameters, defaults 1 = \"!\", returns a value"},
        {"Echo", "method", "Twice", "1 parameter, no defaults, returns nothing"},
    };
    for (const Case& c : cases) {
        // Every expected text here has words in it, so a missing class or line, for which entry
        // gives an empty text, fails without a separate look at the heading.
        EXPECT_EQ(entry(run.lines, c.className, c.kind, c.name), c.expected)
            << c.className << " " << c.name;
    }
    EXPECT_TRUE(contains(run.lines, "  extension  \"VendorCalc\""));
    EXPECT_EQ(check(test_components::kMsvcComponent).code, kClean);
}
#endif

}  // namespace
}  // namespace tolvex::component_tool

namespace tolvex::component_tool {
namespace {

using Lines = std::vector<std::string>;

// ---- Why a library does not load: the imports of a Windows image ----

// A small 32-bit PE image: one section at file offset 0x200 (address 0x1000) holding two import
// descriptors and their names; 64-bit images keep their directories 16 bytes further on.
std::string peImage(bool wide = false) {
    // 0x200 bytes for the headers and 0x200 for the section. The zero fill matters: it supplies
    // the empty third descriptor that ends the import list.
    std::string image(0x400, '\0');
    // The fields of the format are little-endian, so the bytes are placed one by one and do not
    // depend on the machine running the test.
    auto put16 = [&](std::size_t at, uint16_t v) {
        image[at] = static_cast<char>(v & 0xff);
        image[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
    };
    image[0] = 'M';
    image[1] = 'Z';
    // The field at 0x3c tells where the PE header begins, here directly after the 64 bytes of the
    // DOS header.
    put32(0x3c, 0x40);
    // The length is given because the signature contains zero bytes; without it the string would
    // end after "PE".
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    // The file header follows the 4 signature bytes and is 20 bytes long, which puts the optional
    // header at 0x58.
    const std::size_t coff = 0x44, optional = coff + 20;
    put16(coff + 2, 1);      // one section
    put16(coff + 16, 0xf0);  // size of the optional header
    // This number tells a reader which layout follows, and with it whether the directories start
    // at 96 or at 112.
    put16(optional, wide ? 0x20b : 0x10b);
    // Each directory entry takes 8 bytes and the imports are the second, hence the added 8. In the
    // 32-bit image the address lands at 0x58 + 96 + 8 = 0xc0.
    put32(optional + (wide ? 112 : 96) + 8, 0x1000);  // the import table's address
    // The section table starts where the optional header ends according to its stated size: 0x58 +
    // 0xf0 = 0x148, the same in both forms.
    const std::size_t section = optional + 0xf0;
    put32(section + 12, 0x1000);  // its address
    put32(section + 16, 0x200);   // its size in the file
    put32(section + 20, 0x200);   // where it lies in the file
    // The name field is 12 bytes into a descriptor of 20. Its address 0x1100 becomes the file
    // offset 0x1100 - 0x1000 + 0x200 = 0x300, where the first name is put below; 0x1120 leads to
    // 0x320 in the same way.
    put32(0x200 + 12, 0x1100);    // the first descriptor's name
    put32(0x200 + 20 + 12, 0x1120);
    // The counts 13 and 19 include the terminating zero of each name.
    image.replace(0x300, 13, std::string("KERNEL32.dll\0", 13));
    image.replace(0x320, 19, std::string("libgcc_s_dw2-1.dll\0", 19));
    return image;
}

// A file that cannot be read as an image must give an empty list, and one that is damaged further
// on must still give the names found before the damage.
TEST(ComponentToolLoadFailure, NamesTheImportsOfAWindowsImageAndNothingOfABrokenOne) {
    const Lines both = {"KERNEL32.dll", "libgcc_s_dw2-1.dll"};
    EXPECT_EQ(importedLibraries(peImage()), both);
    EXPECT_EQ(importedLibraries(peImage(true)), both);

    struct Case {
        const char* what;
        std::string image;
        Lines imports;
    };
    std::string foreignHeader = peImage();
    // The two bytes make the header offset 0x7f7f, far beyond the 0x400 bytes of the image.
    foreignHeader[0x3c] = '\x7f';  // the PE header would lie past the end
    foreignHeader[0x3d] = '\x7f';
    std::string unterminated = peImage();
    // Leaves "libgc" as the last bytes of the file with no zero after them. The first name, at
    // 0x300, is still whole and must be listed.
    unterminated.resize(0x320 + 5);  // the second name runs off the end
    std::string endless = peImage();
    // Gives ten more descriptors, from 0x228 to 0x2dc, the name address 1, which lies below the
    // section's start at 0x1000. The list no longer ends after two entries, and the loop bound
    // keeps the names at 0x300 untouched.
    for (std::size_t at = 0x200 + 40; at + 16 < 0x300; at += 20) endless[at + 12] = '\x01';
    // The plain text is 69 bytes long, enough to contain the field at 0x3c, so its length alone
    // does not rule it out. The cuts end right after the PE signature (0x44), 8 bytes into the
    // section header (0x150) and 16 bytes into the first descriptor (0x210), which then has its
    // name field but is not complete.
    const Case cases[] = {
        {"nothing", "", {}},
        {"text", "just some text that is not a library at all, long enough for a header", {}},
        {"cut after the DOS header", peImage().substr(0, 0x44), {}},
        {"cut inside the section table", peImage().substr(0, 0x150), {}},
        {"cut inside the descriptors", peImage().substr(0, 0x210), {}},
        {"a PE header past the end", foreignHeader, {}},
        {"a name without its end", unterminated, {"KERNEL32.dll"}},
        {"a name that lies in no section", endless, {"KERNEL32.dll", "libgcc_s_dw2-1.dll"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(importedLibraries(c.image), c.imports) << c.what;
    }
}

// A library of the other width is named as such, with the checker that loads it; one of this
// program's own width, or no image at all, gets no such advice. No raw insert reaches the text.
TEST(ComponentToolLoadFailure, ALibraryOfTheOtherWidthIsToldApart) {
    const auto withMachine = [](uint16_t machine) {
        std::string image = peImage();
        image[0x44] = static_cast<char>(machine & 0xff);  // the file header's machine
        image[0x45] = static_cast<char>(machine >> 8);
        return image;
    };
    const bool wide = sizeof(void*) == 8;
    struct Case {
        const char* what;
        std::string image;
        std::string advice;
    };
    const Case cases[] = {
        {"x86-64", withMachine(0x8664),
         wide ? ""
              : "it is a 64-bit library (x86-64), which this 32-bit checker cannot load: check "
                "it with tolvex-component64.exe"},
        {"x86", withMachine(0x14c),
         wide ? "it is a 32-bit library (x86), which this 64-bit checker cannot load: check it "
                "with tolvex-component.exe"
              : ""},
        {"arm64", withMachine(0xaa64),
         "it is built for machine 0xaa64, neither x86 nor x86-64: no browser's plug-in loads it"},
        {"no image", "just text", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(otherMachineAdvice(c.image), c.advice) << c.what;
    EXPECT_EQ(withInserts("Bad EXE format for %1.", "x/TolvexWin64_39.dll"),
              "Bad EXE format for x/TolvexWin64_39.dll.");
    EXPECT_EQ(withInserts("%2 and 100%", "f"), "? and 100%");
}

}  // namespace
}  // namespace tolvex::component_tool
