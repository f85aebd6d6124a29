// When a component is isolated: the setting's words, the architecture read from a library's
// header, and the adapter chosen for a library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "isolation/isolation_setting.h"
#include "native/native_adapter.h"
#include "platform/platform.h"

namespace tolvex {
namespace {

TEST(IsolationSetting, WordsAskForIsolationAndATimeLimitAndAnyOtherWordIsolates) {
    using std::chrono::milliseconds;
    struct Case {
        const char* text;
        bool always;
        milliseconds limit;
        const char* problem;  // part of the reason; empty: understood
    };
    const Case cases[] = {
        {"", false, kDefaultTimeLimit, ""},
        {" ,; \r\n", false, kDefaultTimeLimit, ""},
        {"always", true, kDefaultTimeLimit, ""},
        {"  always\r\n", true, kDefaultTimeLimit, ""},
        {"timeout=5", false, milliseconds(5000), ""},
        {"always;timeout=12", true, milliseconds(12000), ""},
        {"timeout=5,always", true, milliseconds(5000), ""},
        {"timeout=3600", false, milliseconds(3600000), ""},
        {"timeout=1", false, milliseconds(1000), ""},
        // Not understood: whoever wrote it may have meant isolation, so it is what they get.
        {"alway", true, kDefaultTimeLimit, "\"alway\" is no word"},
        {"ALWAYS", true, kDefaultTimeLimit, "\"ALWAYS\" is no word"},
        {"Always", true, kDefaultTimeLimit, "\"Always\" is no word"},
        {"never", true, kDefaultTimeLimit, "\"never\" is no word"},
        {"always=yes", true, kDefaultTimeLimit, "\"always=yes\" is no word"},
        {"timeout=0", true, kDefaultTimeLimit, "\"timeout=0\" is no time limit"},
        {"timeout=3601", true, kDefaultTimeLimit, "is no time limit"},
        {"timeout=-1", true, kDefaultTimeLimit, "is no time limit"},
        {"timeout=1x", true, kDefaultTimeLimit, "is no time limit"},
        {"timeout=", true, kDefaultTimeLimit, "is no time limit"},
        {"timeout=99999999999", true, kDefaultTimeLimit, "is no time limit"},
        {"timeout = 5", true, kDefaultTimeLimit, "\"timeout\" is no word"},
        // A limit given beside a mistake still holds; the first mistake is the one named.
        {"timeout=7 alway ALWAYS", true, milliseconds(7000), "\"alway\" is no word"},
        {"alwaysalwaysalwaysalwaysalwaysalwaysalwaysalways", true, kDefaultTimeLimit,
         "\"alwaysalwaysalwaysalwaysalwaysalwaysalwa...\" is no word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IsolationSetting setting = parseIsolationSetting(c.text);
        EXPECT_EQ(setting.always, c.always);
        EXPECT_EQ(setting.timeLimit, c.limit);
        if (*c.problem) {
            EXPECT_NE(setting.problem.find(c.problem), std::string::npos) << setting.problem;
        } else {
            EXPECT_EQ(setting.problem, "");
        }
    }
}

// Gives each test a directory of its own, since the setting file takes effect through the folder
// it lies in.
class Folder : public ::testing::Test {
  protected:
    Folder() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name and the clock's count keep the directories of different tests and
        // repeated runs apart.
        path = std::filesystem::temp_directory_path() /
               (std::string("tolvex-isolation-") + test->name() + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path);
    }
    ~Folder() override {
        // The overload with an error code is used because a removal that fails must not throw out
        // of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::u16string write(const char* name, const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the path is returned. Binary mode keeps them unchanged, and an existing file is
        // replaced.
        std::ofstream(path / name, std::ios::binary) << bytes;
        return (path / name).u16string();
    }
    std::filesystem::path path;
};

// The front of a PE file: "MZ", the header's offset at 0x3c, "PE\0\0" and the machine.
std::string portableExecutable(uint16_t machine) {
    std::string bytes(0x80, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The offset is stored low byte first in four bytes. The other three stay zero, so the header
    // is at 0x40.
    bytes[0x3c] = 0x40;
    // The length is given because the text holds zeros; without it the string would end after
    // "PE".
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    // Low byte first again: 0x8664 becomes 0x64 at 0x44 and 0x86 at 0x45.
    bytes[0x44] = static_cast<char>(machine & 0xff);
    bytes[0x45] = static_cast<char>(machine >> 8);
    return bytes;
}

TEST_F(Folder, TheArchitectureComesFromTheLibrarysHeader) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Architecture> expected;
    };
    std::string peBeyondFile = portableExecutable(0x014c);
    // The header is now claimed at 0xf0, which is 240, in a file of only 128 bytes.
    peBeyondFile[0x3c] = static_cast<char>(0xf0);
    const Case cases[] = {
        {"x86.dll", portableExecutable(0x014c), Architecture::X86},
        {"x64.dll", portableExecutable(0x8664), Architecture::X64},
        {"arm.dll", portableExecutable(0xaa64), std::nullopt},
        {"header-beyond.dll", peBeyondFile, std::nullopt},
        {"short.dll", "MZ", std::nullopt},
        {"text.dll", "not a library at all", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(libraryArchitecture(write(c.name, c.bytes)), c.expected);
    }
    EXPECT_EQ(libraryArchitecture((path / "missing.dll").u16string()), std::nullopt);
    // A library this build made is this build's own.
    EXPECT_EQ(libraryArchitecture(std::filesystem::path(TOLVEX_TEST_COMPONENT_PATH).u16string()),
              thisArchitecture());
}

TEST_F(Folder, ALibraryOfTheOtherArchitectureOrTheSettingIsolatesTheComponent) {
    const bool wide = thisArchitecture() == Architecture::X64;
    const std::u16string own =
        write("own.dll", portableExecutable(wide ? 0x8664 : 0x014c));
    const std::u16string other =
        write("other.dll", portableExecutable(wide ? 0x014c : 0x8664));
    // A file with no readable header counts as not foreign, so it stays with the in-process
    // adapter, where loading it can report the failure.
    const std::u16string unknown = write("unknown.dll", "?");
    EXPECT_EQ(chooseAdapterFactory(own), makeNativeAdapter);
    EXPECT_EQ(chooseAdapterFactory(unknown), makeNativeAdapter);
    EXPECT_NE(chooseAdapterFactory(other), makeNativeAdapter);
    EXPECT_TRUE(isForeignLibrary(other));
    EXPECT_FALSE(isForeignLibrary(own));
    EXPECT_FALSE(isForeignLibrary(unknown));
    // No host program beside it: its list cannot be read, as a library that does not load.
    EXPECT_FALSE(readForeignClassList(other).loaded);

    // Systems with a registry keep the setting there, not in a file.
    if (!platform::hasRegistry()) {
        // The file lies beside the library whose path is passed below, and it isolates even one of
        // this build's own architecture.
        write("TolvexNPAPIWin32.isolation", "always\n");
        EXPECT_NE(chooseAdapterFactory(own), makeNativeAdapter);
        EXPECT_NE(chooseAdapterFactory(other), chooseAdapterFactory(own))
            << "each architecture has its own host program";
        EXPECT_TRUE(installedIsolationSetting(own).always);
        // Replacing the file changes the next answer, so the setting is not remembered between
        // calls. A time limit alone does not ask for isolation.
        write("TolvexNPAPIWin32.isolation", "timeout=3\n");
        EXPECT_EQ(chooseAdapterFactory(own), makeNativeAdapter);
        EXPECT_EQ(installedIsolationSetting(own).timeLimit, std::chrono::seconds(3));
    }
}

// The plug-in's log while the adapter for a library is chosen, and the factory chosen.
struct LoggedChoice {
    AdapterFactory factory;
    std::string log;
};
LoggedChoice chooseLogged(const std::u16string& library) {
    ::testing::internal::CaptureStdout();
    const AdapterFactory factory = chooseAdapterFactory(library);
    return {factory, ::testing::internal::GetCapturedStdout()};
}

TEST_F(Folder, ASettingThatIsThereButNotUnderstoodIsolatesEveryComponentAndTheLogSaysWhy) {
    if (platform::hasRegistry()) GTEST_SKIP() << "kept in the registry here (origin_lock_tests)";
    const bool wide = thisArchitecture() == Architecture::X64;
    const std::u16string own = write("own.dll", portableExecutable(wide ? 0x8664 : 0x014c));
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: a folder in the file's place
        const char* reason;
    };
    const Case cases[] = {
        {"a misspelling", "alway\n", "\"alway\" is no word of the setting"},
        {"capitals", "ALWAYS", "\"ALWAYS\" is no word of the setting"},
        {"no time", "timeout=0", "\"timeout=0\" is no time limit"},
        // The line shows the bytes it cannot print, so that it stays one line.
        {"not UTF-8 text either", "\xFF\xFE" + std::string("a\0l\0", 4),
         "\"\\xFF\\xFEa\\x00l\\x00\" is no word"},
        {"a control character inside a word", std::string("al\x0bway"), "\"al\\x0Bway\" is no word"},
        {"a folder", std::nullopt, "a folder, not a file"},
    };
    const std::filesystem::path setting = path / "TolvexNPAPIWin32.isolation";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(setting);
        if (c.text) {
            write("TolvexNPAPIWin32.isolation", *c.text);
        } else {
            std::filesystem::create_directory(setting);
        }
        const LoggedChoice choice = chooseLogged(own);
        EXPECT_NE(choice.factory, makeNativeAdapter);
        EXPECT_EQ(choice.log.rfind("isolation setting " + setting.string() + ": ", 0), 0u)
            << choice.log;
        EXPECT_NE(choice.log.find(c.reason), std::string::npos) << choice.log;
        EXPECT_NE(choice.log.find("every component runs in a host program\n"), std::string::npos)
            << choice.log;
        EXPECT_EQ(std::count(choice.log.begin(), choice.log.end(), '\n'), 1) << choice.log;
    }
    // Understood, or not there: nothing in the log.
    std::filesystem::remove_all(setting);
    write("TolvexNPAPIWin32.isolation", "always\n");
    EXPECT_EQ(chooseLogged(own).log, "");
    std::filesystem::remove_all(setting);
    const LoggedChoice none = chooseLogged(own);
    EXPECT_EQ(none.factory, makeNativeAdapter);
    EXPECT_EQ(none.log, "");
}

}  // namespace
}  // namespace tolvex
