// Windows half of the OLE date conversion: the automation library's own.
#include "platform/platform.h"

#include <windows.h>

#include <oleauto.h>

#include <cmath>

namespace tolvex::platform {

std::optional<CalendarFields> oleDateToCalendar(double date) {
    // Not a number falls through the library's range test and comes back as some date; no
    // date stands behind it, so it is refused here (as the POSIX half refuses it).
    if (std::isnan(date)) return std::nullopt;
    SYSTEMTIME time{};
    if (!VariantTimeToSystemTime(date, &time)) return std::nullopt;
    CalendarFields fields;
    fields.year = time.wYear;
    fields.month = time.wMonth;
    fields.day = time.wDay;
    fields.hour = time.wHour;
    fields.minute = time.wMinute;
    fields.second = time.wSecond;
    fields.weekday = time.wDayOfWeek;
    return fields;
}

}  // namespace tolvex::platform
