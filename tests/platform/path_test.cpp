// Splitting and joining paths. The shared tables hold what the Windows runtime
// (_wsplitpath_s, _wmakepath_s) answers under Wine; the POSIX half must give the same.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace tolvex::platform {
namespace {

using namespace std::string_literals;

// Checks splitPath and joinPath against tables of expected answers, then feeds the result of one
// into the other. Rows flow from a table through ValuesIn into a parameterised test body, which
// calls the function once and compares the answer with the row. An optional stands for the answer
// throughout: nullopt means that the input is refused as a whole, while empty text is an ordinary
// result. Rows at a length limit are built from runs of one repeated unit, so their lengths can be
// read from the counts.
std::u16string repeated(std::size_t count, char16_t unit) {
    return std::u16string(count, unit);
}

// The path is a string object and not a pointer, so a row can hold an embedded zero and units
// after it, or a length computed with repeated().
struct SplitCase {
    const char* name;
    std::u16string path;
    std::optional<PathParts> expected;  // nullopt: refused
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

// Builds the expected answer of a row that is accepted. The fields are filled by position, so the
// arguments must keep the order in which PathParts declares them. The optional return type lets a
// row hold either this or nullopt.
std::optional<PathParts> parts(std::u16string drive, std::u16string directory,
                               std::u16string fileName, std::u16string extension) {
    // The strings arrive by value and are moved on, so long rows are not copied a second time
    // here.
    return PathParts{std::move(drive), std::move(directory), std::move(fileName),
                     std::move(extension)};
}

// The rooms are 3, 256, 256 and 256 units with the terminator: a part of 2, 255, 255 and 255
// units fits exactly, one unit more refuses the whole path.
const SplitCase kSplitCases[] = {
    {"DriveDirectoriesFileExtension", u"C:\\dir\\sub\\file.ext",
     parts(u"C:", u"\\dir\\sub\\", u"file", u".ext")},
    {"ModulePath", u"C:\\Program Files\\Tolvex\\TolvexNPAPIWin32.dll",
     parts(u"C:", u"\\Program Files\\Tolvex\\", u"TolvexNPAPIWin32", u".dll")},
    {"ForwardSlashes", u"C:/dir/sub/file.ext", parts(u"C:", u"/dir/sub/", u"file", u".ext")},
    {"MixedSeparators", u"x\\y/z", parts(u"", u"x\\y/", u"z", u"")},
    {"PosixAbsolute", u"/usr/lib/libx.so", parts(u"", u"/usr/lib/", u"libx", u".so")},
    {"NoDirectory", u"file.ext", parts(u"", u"", u"file", u".ext")},
    {"DriveWithoutDirectory", u"C:file", parts(u"C:", u"", u"file", u"")},
    {"DriveOnly", u"a:", parts(u"a:", u"", u"", u"")},
    {"DotInDirectoryNotInFile", u"c:\\a.b\\c", parts(u"c:", u"\\a.b\\", u"c", u"")},
    {"DotsInDirectoriesAndFile", u"dir.d/sub.s/name.tar.gz",
     parts(u"", u"dir.d/sub.s/", u"name.tar", u".gz")},
    {"SeveralDots", u"a.b.c", parts(u"", u"", u"a.b", u".c")},
    {"OnlyExtension", u".ext", parts(u"", u"", u"", u".ext")},
    {"TrailingDot", u"name.", parts(u"", u"", u"name", u".")},
    {"ParentDirectoryName", u"C:\\dir\\..", parts(u"C:", u"\\dir\\", u".", u".")},
    {"DirectoryOnly", u"dir\\", parts(u"", u"dir\\", u"", u"")},
    {"Empty", u"", parts(u"", u"", u"", u"")},
    {"UncPath", u"\\\\server\\share\\f.txt", parts(u"", u"\\\\server\\share\\", u"f", u".txt")},
    {"ColonSecondIsADrive", u"::x", parts(u"::", u"", u"x", u"")},
    {"LoneColonIsAFileName", u":", parts(u"", u"", u":", u"")},
    {"ColonLaterIsPartOfTheName", u"ab:c", parts(u"", u"", u"ab:c", u"")},
    {"EndsAtEmbeddedZero", u"C:\\dir\\f.dll\0.exe\\x"s, parts(u"C:", u"\\dir\\", u"f", u".dll")},
    {"DirectoryAtLimit", u"C:" + repeated(254, u'd') + u"\\f.e",
     parts(u"C:", repeated(254, u'd') + u"\\", u"f", u".e")},
    {"DirectoryOverLimit", u"C:" + repeated(255, u'd') + u"\\f.e", std::nullopt},
    {"FileNameAtLimit", u"C:\\d\\" + repeated(255, u'f') + u".e",
     parts(u"C:", u"\\d\\", repeated(255, u'f'), u".e")},
    {"FileNameOverLimit", u"C:\\d\\" + repeated(256, u'f') + u".e", std::nullopt},
    {"FileNameWithoutExtensionOverLimit", u"C:\\d\\" + repeated(256, u'f'), std::nullopt},
    {"ExtensionAtLimit", u"C:\\d\\f." + repeated(254, u'e'),
     parts(u"C:", u"\\d\\", u"f", u"." + repeated(254, u'e'))},
    {"ExtensionOverLimit", u"C:\\d\\f." + repeated(255, u'e'), std::nullopt},
    {"EveryPartAtLimit",
     u"C:" + repeated(254, u'd') + u"\\" + repeated(255, u'f') + u"." + repeated(254, u'e'),
     parts(u"C:", repeated(254, u'd') + u"\\", repeated(255, u'f'), u"." + repeated(254, u'e'))},
    {"LongPathWithShortParts", repeated(100, u'a') + u"\\" + repeated(100, u'b') + u"\\x.y",
     parts(u"", repeated(100, u'a') + u"\\" + repeated(100, u'b') + u"\\", u"x", u".y")},
    {"LongPathWithLongDirectory", repeated(200, u'a') + u"\\" + repeated(200, u'b') + u"\\x.y",
     std::nullopt},
};

// The name becomes the last part of the test's name. GoogleTest requires it to be unique within
// the table and to consist of letters, digits and underscores.
std::string splitCaseName(const ::testing::TestParamInfo<SplitCase>& info) {
    return info.param.name;
}

// Adds nothing to the base class. Its type is what ties the test body below to the table given at
// the instantiation.
class SplitPath : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPath, GivesTheRuntimesParts) {
    const SplitCase& c = GetParam();
    // Lengths are counted per part, not for the whole path. In DirectoryAtLimit, 254 units and the
    // closing backslash make a directory of 255, which fits with its terminator in 256. One unit
    // more and the expected answer is nullopt, with no part returned.
    const std::optional<PathParts> actual = splitPath(c.path);
    // Must be fatal: the comparisons below dereference both optionals, and they may do so once
    // both are known to agree.
    ASSERT_EQ(actual.has_value(), c.expected.has_value());
    // Both are empty here, so a refused row ends with nothing left to compare.
    if (!actual) return;
    // The parts are compared one at a time, so that a failure tells which of them is wrong.
    EXPECT_EQ(actual->drive, c.expected->drive);
    EXPECT_EQ(actual->directory, c.expected->directory);
    EXPECT_EQ(actual->fileName, c.expected->fileName);
    EXPECT_EQ(actual->extension, c.expected->extension);
}

INSTANTIATE_TEST_SUITE_P(Shared, SplitPath, ::testing::ValuesIn(kSplitCases), splitCaseName);

// One call of joinPath and its answer. There is no field for an extension, because joinPath takes
// the file name and extension as one text.
struct JoinCase {
    const char* name;
    std::u16string drive;
    std::u16string directory;
    std::u16string fileName;
    std::optional<std::u16string> expected;  // nullopt: refused
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const JoinCase& c, std::ostream* out) {
    *out << c.name;
}

// The joined path has room for 1024 units with the terminator.
const JoinCase kJoinCases[] = {
    {"DriveDirectoryFile", u"C:", u"\\dir\\", u"f.dll", u"C:\\dir\\f.dll"},
    {"DirectoryGetsABackslash", u"C:", u"\\dir", u"f.dll", u"C:\\dir\\f.dll"},
    {"ForwardSlashEndsADirectory", u"C:", u"/dir/", u"f.dll", u"C:/dir/f.dll"},
    {"NoDrive", u"", u"dir\\", u"f.dll", u"dir\\f.dll"},
    {"FileOnly", u"", u"", u"f.dll", u"f.dll"},
    {"DirectoryOnly", u"", u"dir", u"", u"dir\\"},
    {"DriveAndFile", u"C:", u"", u"f", u"C:f"},
    {"DriveLetterWithoutColon", u"C", u"\\dir\\", u"f.dll", u"C:\\dir\\f.dll"},
    {"OnlyTheDrivesFirstUnit", u"CX", u"dir/", u"f", u"C:dir/f"},
    {"Nothing", u"", u"", u"", u""},
    {"PartsEndAtEmbeddedZeros", u"C:\0junk"s, u"\\dir\0junk"s, u"f.dll\0junk"s, u"C:\\dir\\f.dll"},
    {"AtLimit", u"C:", repeated(1020, u'd'), u"", u"C:" + repeated(1020, u'd') + u"\\"},
    {"AtLimitWithSeparatorGiven", u"C:", repeated(1019, u'd') + u"\\", u"x",
     u"C:" + repeated(1019, u'd') + u"\\x"},
    {"OverLimitByTheFile", u"C:", repeated(1020, u'd'), u"x", std::nullopt},
    {"OverLimitByTheAddedSeparator", u"C:", repeated(1021, u'd'), u"", std::nullopt},
    {"FileAloneAtLimit", u"", u"", repeated(1023, u'f'), repeated(1023, u'f')},
    {"FileAloneOverLimit", u"", u"", repeated(1024, u'f'), std::nullopt},
};

std::string joinCaseName(const ::testing::TestParamInfo<JoinCase>& info) {
    return info.param.name;
}

class JoinPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, GivesTheRuntimesPath) {
    const JoinCase& c = GetParam();
    // Compares optionals, so a refusal and an empty path are different answers. The limit counts
    // the backslash that joinPath adds: in AtLimit, 2 units of drive, 1020 of directory and 1
    // added backslash make 1023, which leaves one for the terminator. With a file name of one unit
    // more, the answer is nullopt.
    EXPECT_EQ(joinPath(c.drive, c.directory, c.fileName), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Shared, JoinPath, ::testing::ValuesIn(kJoinCases), joinCaseName);

// The use the plug-in makes of the two: the sibling library beside the plug-in.
TEST(SplitThenJoin, BuildsTheSiblingLibraryPath) {
    // The directory comes back with its separators at both ends, as "\Program Files\Tolvex\", so
    // the join below has no backslash to add.
    const std::optional<PathParts> module =
        splitPath(u"C:\\Program Files\\Tolvex\\TolvexNPAPIWin32.dll");
    ASSERT_TRUE(module);
    // The plug-in's own file name and extension are dropped, and the sibling's full name takes
    // their place.
    EXPECT_EQ(joinPath(module->drive, module->directory, u"TolvexWin32_39.dll"),
              u"C:\\Program Files\\Tolvex\\TolvexWin32_39.dll");
}

}  // namespace
}  // namespace tolvex::platform
