// Breaking OLE automation dates into calendar fields. The shared table holds what
// VariantTimeToSystemTime answers under Wine; the POSIX half must give the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/platform.h"

namespace tolvex::platform {
namespace {

constexpr double kSecond = 1.0 / 86400.0;

struct DateCase {
    const char* name;
    double date;
    std::optional<CalendarFields> expected;  // nullopt: outside the accepted range
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const DateCase& c, std::ostream* out) {
    *out << c.name;
}

std::optional<CalendarFields> at(int year, int month, int day, int hour, int minute, int second,
                                 int weekday) {
    return CalendarFields{year, month, day, hour, minute, second, weekday};
}

// Weekdays count from Sunday 0.
const DateCase kDateCases[] = {
    {"DayZero", 0.0, at(1899, 12, 30, 0, 0, 0, 6)},
    {"DayOne", 1.0, at(1899, 12, 31, 0, 0, 0, 0)},
    {"DayOneAndAHalf", 1.5, at(1899, 12, 31, 12, 0, 0, 0)},
    {"FirstOf1900", 2.0, at(1900, 1, 1, 0, 0, 0, 1)},
    {"NoTwentyNinthOfFebruary1900", 60.0, at(1900, 2, 28, 0, 0, 0, 3)},
    {"FirstOfMarch1900", 61.0, at(1900, 3, 1, 0, 0, 0, 4)},
    {"NoonOfSaturdayFirstOf2000", 36526.5, at(2000, 1, 1, 12, 0, 0, 6)},
    {"SundayLastOf2000", 36891.0, at(2000, 12, 31, 0, 0, 0, 0)},
    {"TwentyNinthOfFebruary2000", 36585.0, at(2000, 2, 29, 0, 0, 0, 2)},
    {"SixOClock1980", 29221.25, at(1980, 1, 1, 6, 0, 0, 2)},
    {"EightOClockJustBelow", 29221.33333333, at(1980, 1, 1, 8, 0, 0, 2)},
    {"SecondsRoundUp", 29221.7508765432, at(1980, 1, 1, 18, 1, 16, 2)},
    {"MinuteRoundsUp", 29221.9888884444, at(1980, 1, 1, 23, 44, 0, 2)},
    {"LastSecondRoundsDown", 36891.0 + 86399.4 * kSecond, at(2000, 12, 31, 23, 59, 59, 0)},
    {"UnderHalfASecondRoundsDown", 0.4 * kSecond, at(1899, 12, 30, 0, 0, 0, 6)},
    {"HalfASecondRoundsUp", 0.5 * kSecond, at(1899, 12, 30, 0, 0, 1, 6)},
    {"OverHalfASecondRoundsUp", 0.6 * kSecond, at(1899, 12, 30, 0, 0, 1, 6)},
    {"OneAndAHalfSecondsRoundUp", 1.5 * kSecond, at(1899, 12, 30, 0, 0, 2, 6)},
    {"HalfASecondIn2000RoundsUp", 36526.0 + 0.5 * kSecond, at(2000, 1, 1, 0, 0, 1, 6)},
    {"NegativeWholeDay", -1.0, at(1899, 12, 29, 0, 0, 0, 5)},
    {"NegativeQuarter", -1.25, at(1899, 12, 29, 6, 0, 0, 5)},
    {"NegativeHalf", -1.5, at(1899, 12, 29, 12, 0, 0, 5)},
    {"NegativeFractionOfDayZero", -0.25, at(1899, 12, 30, 6, 0, 0, 6)},
    {"NegativeFourDays", -4.0, at(1899, 12, 26, 0, 0, 0, 2)},
    {"NegativeLastSecondOfADay", -5.9999884259259, at(1899, 12, 25, 23, 59, 59, 1)},
    {"NegativeHalfASecondRoundsForward", -1.0 - 0.5 * kSecond, at(1899, 12, 29, 0, 0, 1, 5)},
    {"NegativeSecondsRoundForward", -1.0 - 1.6 * kSecond, at(1899, 12, 29, 0, 0, 2, 5)},
    {"FirstDay", -657434.0, at(100, 1, 1, 0, 0, 0, 5)},
    {"FirstDayLate", -657434.0 - 86398.0 * kSecond, at(100, 1, 1, 23, 59, 58, 5)},
    {"LastDay", 2958465.0, at(9999, 12, 31, 0, 0, 0, 5)},
    {"LastDayLate", 2958465.0 + 86398.0 * kSecond, at(9999, 12, 31, 23, 59, 58, 5)},
    {"BeforeFirstDay", -657435.0, std::nullopt},
    {"LongBeforeFirstDay", -1e9, std::nullopt},
    {"AfterLastDay", 2958466.0, std::nullopt},
    {"LongAfterLastDay", 1e9, std::nullopt},
    {"PositiveInfinity", std::numeric_limits<double>::infinity(), std::nullopt},
    {"NegativeInfinity", -std::numeric_limits<double>::infinity(), std::nullopt},
    // The library lets not-a-number through its range test and answers a date; both halves
    // refuse it before that.
    {"NotANumber", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
};

std::string dateCaseName(const ::testing::TestParamInfo<DateCase>& info) {
    return info.param.name;
}

std::string describe(const std::optional<CalendarFields>& fields) {
    if (!fields) return "refused";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d weekday %d", fields->year,
                  fields->month, fields->day, fields->hour, fields->minute, fields->second,
                  fields->weekday);
    return text;
}

class OleDateToCalendar : public ::testing::TestWithParam<DateCase> {};

TEST_P(OleDateToCalendar, GivesTheLibrarysFields) {
    const DateCase& c = GetParam();
    EXPECT_EQ(describe(oleDateToCalendar(c.date)), describe(c.expected)) << "date " << c.date;
}

INSTANTIATE_TEST_SUITE_P(Shared, OleDateToCalendar, ::testing::ValuesIn(kDateCases), dateCaseName);

// Times that round up across midnight, into the next day, month or year. Wine 8 rolls the
// calendar day forward but leaves the weekday of the day before (its VarUdateFromDate bumps
// the day without touching wDayOfWeek; 31 Dec 2000 23:59:59.9 comes back as Monday 1 January
// 2001 with weekday Sunday), which is not the date it answers. So these rows are not in the
// shared table: the native build checks every field, the Windows build all but the weekday.
const DateCase kRoundingAcrossMidnight[] = {
    {"IntoTheNextYear", 36891.99999999, at(2001, 1, 1, 0, 0, 0, 1)},
    {"IntoTheNextYearFromHalfASecond", 36891.0 + 86399.6 * kSecond, at(2001, 1, 1, 0, 0, 0, 1)},
    {"IntoMarchAfterALeapDay", 36585.99999999, at(2000, 3, 1, 0, 0, 0, 3)},
    {"IntoTheNextMonth", 36616.999999999, at(2000, 4, 1, 0, 0, 0, 6)},
    // The time of a negative date counts forward from its midnight, so 23:59:59.9 of 29
    // December 1899 rounds to midnight of 30 December (day 0), not to day -2.
    {"NegativeIntoDayZero", -1.99999999, at(1899, 12, 30, 0, 0, 0, 6)},
    {"NegativeFractionIntoDayOne", -0.99999999, at(1899, 12, 31, 0, 0, 0, 0)},
    {"FirstDayIntoSecondDay", std::nextafter(-657435.0, 0.0), at(100, 1, 2, 0, 0, 0, 6)},
    // The last accepted instants round to midnight after 31 December 9999; the library gives
    // the year 10000 rather than refusing (whether Windows itself does is not known here).
    {"LastDayIntoYearTenThousand", std::nextafter(2958466.0, 0.0), at(10000, 1, 1, 0, 0, 0, 6)},
};

class OleDateAcrossMidnight : public ::testing::TestWithParam<DateCase> {};

TEST_P(OleDateAcrossMidnight, GivesTheLibrarysFields) {
    const DateCase& c = GetParam();
    std::optional<CalendarFields> actual = oleDateToCalendar(c.date);
    std::optional<CalendarFields> expected = c.expected;
#ifdef _WIN32
    if (actual && expected) actual->weekday = expected->weekday = -1;
#endif
    EXPECT_EQ(describe(actual), describe(expected)) << "date " << c.date;
}

INSTANTIATE_TEST_SUITE_P(WineKeepsTheWeekday, OleDateAcrossMidnight,
                         ::testing::ValuesIn(kRoundingAcrossMidnight), dateCaseName);

}  // namespace
}  // namespace tolvex::platform
