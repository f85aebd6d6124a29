// POSIX half of the OLE date conversion, with the answers of the automation library's
// VariantTimeToSystemTime: the same accepted range, the time rounded to the nearest second,
// and, for dates before 30 December 1899, the fraction read as the time of day counted forward
// from that day's midnight (-1.25 is 29 December 1899, 06:00).
#include "platform/platform.h"

#include <cmath>
#include <cstdint>

namespace tolvex::platform {
namespace {

// The library refuses a date at or below the day before 1 January 100 and at or above the
// day after 31 December 9999; every fraction of those two end days is accepted.
constexpr double kBeforeFirstDay = -657435.0;
constexpr double kAfterLastDay = 2958466.0;

constexpr std::int64_t kSecondsPerDay = 86400;
// The library adds a hundred-billionth of a day (under a microsecond) to the time of day
// before breaking it down, so that a time which the double holds a hair below a whole or
// half second is read as that second: a date meant as hh:mm:ss.5 always rounds up.
constexpr double kCompensationDays = 1e-11;
// Day 0, 30 December 1899, counted from 1 January 1970.
constexpr std::int64_t kDayZeroFromUnixEpoch = -25569;

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

// Days since 1 January 1970 to a date of the proleptic Gregorian calendar, which the
// automation dates follow back to the year 100 (H. Hinnant's civil_from_days).
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month =
        static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::optional<CalendarFields> oleDateToCalendar(double date) {
    // Also refuses not-a-number, which compares false with both ends.
    if (!(date > kBeforeFirstDay && date < kAfterLastDay)) return std::nullopt;

    // The whole days count toward zero, the fraction is the time of day in either direction.
    const double wholeDays = std::trunc(date);
    const double timeOfDay = std::fabs(date - wholeDays);
    auto day = static_cast<std::int64_t>(wholeDays);

    auto seconds = static_cast<std::int64_t>(
        std::floor((timeOfDay + kCompensationDays) * static_cast<double>(kSecondsPerDay) + 0.5));
    // Rounding up from the day's last half second gives midnight of the next calendar day,
    // which may be in the next month or year (or 1 January 10000 from the last day).
    if (seconds >= kSecondsPerDay) {
        seconds -= kSecondsPerDay;
        ++day;
    }

    const CivilDate civil = civilFromDays(day + kDayZeroFromUnixEpoch);
    CalendarFields fields;
    fields.year = static_cast<int>(civil.year);
    fields.month = civil.month;
    fields.day = civil.day;
    fields.hour = static_cast<int>(seconds / 3600);
    fields.minute = static_cast<int>(seconds / 60 % 60);
    fields.second = static_cast<int>(seconds % 60);
    // Day 0 was a Saturday; the weekday is that of the date given back, after any rounding.
    fields.weekday = static_cast<int>(((day + 6) % 7 + 7) % 7);
    return fields;
}

}  // namespace tolvex::platform
