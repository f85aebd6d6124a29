// The contract header measured as C, as C++ and (Windows build) by the component vendors'
// compiler: every size, offset and type code must agree, and be the contract's figures for the
// build's pointer width.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "native/component_contract.h"
#include "platform/platform.h"
#include "test_component_paths.h"

// C linkage gives both functions plain names, which is also what lets the Windows test find the
// same two by name in a loaded library. The linker does not compare signatures, so these lines
// must be kept in step with the definitions by hand.
extern "C" const uint32_t* ContractLayoutC(uint32_t* count);
extern "C" const uint32_t* ContractLayoutCpp(uint32_t* count);

namespace tolvex::component_tests {
namespace {

using LayoutFn = const uint32_t* (*)(uint32_t*);

// Expands the list that produced the numbers a second time, now as text, so that name i belongs to
// value i. LAYOUT(sizeof(NativeValue)) gives "sizeof(NativeValue)" and CODE(Int32) gives
// "NativeType Int32". Stringizing leaves a macro argument unexpanded, so a measured macro keeps
// its own name here.
#define LAYOUT(expression) #expression,
#define CODE(name) "NativeType " #name,
const char* const kMeasurements[] = {
#include "contract_layout.inc"
};
#undef LAYOUT
#undef CODE

// Pairs the values with their names by position and copies them, so the result outlives the
// library they came from. Differing counts fail the test but do not stop it; the loop then ends at
// the shorter list, and a later at() for a name that was not reached throws.
std::map<std::string, uint32_t> measure(LayoutFn layout) {
    uint32_t count = 0;
    const uint32_t* values = layout(&count);
    EXPECT_EQ(count, std::size(kMeasurements));
    std::map<std::string, uint32_t> named;
    for (uint32_t i = 0; i < count && i < std::size(kMeasurements); ++i) {
        named[kMeasurements[i]] = values[i];
    }
    return named;
}

// Walking the names of one side is enough, because measure has already checked both counts against
// the same list of names.
TEST(ContractLayout, CAndCppSeeTheSameLayout) {
    const auto c = measure(ContractLayoutC);
    const auto cpp = measure(ContractLayoutCpp);
    for (const auto& [name, value] : c) EXPECT_EQ(value, cpp.at(name)) << name;
}

// The codes have gaps, such as 8 to 11 and 16 to 19, so they are spelled out here and not derived
// from their order. Only the C++ values are read; the test above ties the C values to them.
TEST(ContractLayout, TypeCodesAreTheContractsCodes) {
    const std::map<std::string, uint32_t> codes = {
        {"Empty", 0},     {"Null", 1},  {"Int16", 2},       {"Int32", 3},   {"Float32", 4},
        {"Float64", 5},   {"Date", 6},  {"Time", 7},        {"String", 8},  {"Boolean", 11},
        {"ValueRef", 12}, {"Int8", 13}, {"UInt8", 14},      {"UInt16", 15}, {"UInt32", 16},
        {"Int", 19},      {"UInt", 20}, {"WideString", 22}, {"Blob", 23},
    };
    const auto measured = measure(ContractLayoutCpp);
    for (const auto& [name, code] : codes) {
        EXPECT_EQ(measured.at("NativeType " + name), code) << name;
    }
}

TEST(ContractLayout, NativeValueKeepsItsShapeInEveryBuild) {
    const auto measured = measure(ContractLayoutCpp);
    EXPECT_EQ(measured.at("sizeof(NativeValue)"), 48u);
    EXPECT_EQ(measured.at("offsetof(NativeValue, value)"), 0u);
    EXPECT_EQ(measured.at("offsetof(NativeValue, type)"), 44u);
    EXPECT_EQ(measured.at("sizeof(NativeTime)"), 36u);
    EXPECT_EQ(measured.at("sizeof(NativeBool)"), 1u);
    EXPECT_EQ(measured.at("sizeof(NativeChar)"), 2u);
    // Consecutive records, the parameters of a call, lie 48 bytes apart.
    NativeValue records[2];
    EXPECT_EQ(reinterpret_cast<char*>(&records[1]) - reinterpret_cast<char*>(&records[0]), 48);
}

// The contract's figures at both pointer widths, each build checking its own column.
struct Figure {
    // Must be spelled exactly as in the measurement list, since it is the key for at(), which
    // throws on an unknown name.
    const char* measurement;
    uint32_t at32;
    uint32_t at64;
};
// Table offsets are slot number times pointer width: CallFunction is slot 16, hence 64 and 128,
// and the table ends one slot later at 68 and 136. The extended host table keeps the 11 slots of
// the base table and adds QueryHostInterface after them, at 44 and 88. NativeValue has the same
// size at both widths, although the length inside its text values moves from 4 to 8 with the
// pointer before it.
const Figure kFigures[] = {
    {"sizeof(NativeValue)", 48, 48},
    {"offsetof(NativeValue, type)", 44, 44},
    {"offsetof(NativeValue, reservedTail)", 46, 46},
    {"offsetof(NativeValue, value.stringValue.length)", 4, 8},
    {"offsetof(NativeValue, value.wideStringValue.length)", 4, 8},
    {"offsetof(NativeValue, value.timeValue.daylightSaving)", 32, 32},
    {"sizeof(HostInfo)", 12, 24},
    {"offsetof(HostInfo, version)", 0, 0},
    {"offsetof(HostInfo, userAgent)", 4, 8},
    {"offsetof(HostInfo, applicationKind)", 8, 16},
    {"sizeof(ComponentObject)", 12, 24},
    {"offsetof(ComponentObject, lifecycle)", 0, 0},
    {"offsetof(ComponentObject, members)", 4, 8},
    {"offsetof(ComponentObject, locale)", 8, 16},
    {"sizeof(IComponentLifecycleTable)", 20, 40},
    {"offsetof(IComponentLifecycleTable, Initialize)", 4, 8},
    {"offsetof(IComponentLifecycleTable, Shutdown)", 16, 32},
    {"sizeof(IComponentMembersTable)", 68, 136},
    {"offsetof(IComponentMembersTable, GetExtensionName)", 4, 8},
    {"offsetof(IComponentMembersTable, ReadProperty)", 20, 40},
    {"offsetof(IComponentMembersTable, GetParameterDefault)", 52, 104},
    {"offsetof(IComponentMembersTable, CallFunction)", 64, 128},
    {"offsetof(IComponentLocaleTable, SetLocaleName)", 4, 8},
    {"sizeof(IAddInDefBaseTable)", 44, 88},
    {"offsetof(IAddInDefBaseTable, AddError)", 4, 8},
    {"offsetof(IAddInDefBaseTable, ExternalEvent)", 28, 56},
    {"offsetof(IAddInDefBaseTable, ResetStatusLine)", 40, 80},
    {"sizeof(IAddInDefBaseExTable)", 48, 96},
    {"offsetof(IAddInDefBaseExTable, QueryHostInterface)", 44, 88},
    {"offsetof(IMemoryManagerTable, Allocate)", 4, 8},
    {"offsetof(IMemoryManagerTable, Free)", 8, 16},
    {"offsetof(IPlatformInfoNTable, GetHostInfo)", 0, 0},
    {"offsetof(IMsgBoxNTable, ShowQueryBox)", 0, 0},
    {"offsetof(IMsgBoxNTable, ShowMessageBox)", 4, 8},
    {"sizeof(IMsgBoxN)", 4, 8},
    {"TOLVEX_INTERFACE_PART_OFFSET", 4, 8},
};

TEST(ContractLayout, EachWidthHasTheContractsFigures) {
    // There are only two columns, so a build with any other pointer width must stop here and not
    // be measured against the wrong one.
    static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
    const bool wide = sizeof(void*) == 8;
    for (LayoutFn layout : {ContractLayoutC, ContractLayoutCpp}) {
        const auto measured = measure(layout);
        for (const Figure& figure : kFigures) {
            EXPECT_EQ(measured.at(figure.measurement), wide ? figure.at64 : figure.at32)
                << figure.measurement << (layout == ContractLayoutC ? " (C)" : " (C++)");
        }
    }
}

// An interface part is an address inside the larger object, one pointer past its start, so going
// back must subtract that same distance. With 8-byte pointers the part of a box at 1000 is at
// 1008, and the conversion returns 1000.
TEST(ContractLayout, InterfacePartsLieRightAfterTheTablePointer) {
    IMsgBoxN box{};
    IPlatformInfoN info{};
    IInterface* boxPart = InterfacePartOf(&box);
    EXPECT_EQ(reinterpret_cast<char*>(boxPart) - reinterpret_cast<char*>(&box),
              static_cast<std::ptrdiff_t>(sizeof(void*)));
    EXPECT_EQ(MsgBoxFromInterface(boxPart), &box);
    EXPECT_EQ(PlatformInfoFromInterface(InterfacePartOf(&info)), &info);
    // Null has to stay null, as it does in a static_cast between class pointers; plain subtraction
    // would turn it into an address that no longer compares equal to null.
    EXPECT_EQ(MsgBoxFromInterface(nullptr), nullptr);
    EXPECT_EQ(PlatformInfoFromInterface(nullptr), nullptr);
}

#ifdef TOLVEX_MSVC_CONTRACT_LAYOUT
// The same header compiled for Microsoft's ABI by clang and linked into a library of its own.
TEST(ContractLayout, TheVendorsCompilerSeesTheSameLayout) {
    // The path macro is a narrow literal; placed next to an empty u"" literal, the two join into
    // one char16_t literal.
    const std::u16string path = u"" TOLVEX_MSVC_CONTRACT_LAYOUT;
    const platform::LibraryHandle library = platform::loadLibrary(path);
    ASSERT_NE(library, nullptr);
    const auto msvcC =
        measure(reinterpret_cast<LayoutFn>(platform::findExport(library, "ContractLayoutC")));
    const auto msvcCpp =
        measure(reinterpret_cast<LayoutFn>(platform::findExport(library, "ContractLayoutCpp")));
    const auto ours = measure(ContractLayoutCpp);
    for (const auto& [name, value] : ours) {
        EXPECT_EQ(msvcC.at(name), value) << name;
        EXPECT_EQ(msvcCpp.at(name), value) << name;
    }
    // By now every value has been copied into the maps, so nothing below needs the library's
    // arrays.
    platform::freeLibrary(library);
}
#endif

}  // namespace
}  // namespace tolvex::component_tests
