// Values between the page and native components: script values to native value records and
// back, script arrays to parameter sequences and back, and the text form of dates and times.
// The records themselves, which need no browser, are in native_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native/component_contract.h"
#include "native/native_records.h"
#include "npapi/npapi.h"
#include "script/script_values.h"

namespace tolvex {

// Converts void, null, boolean, integer, double and string values; anything else (objects)
// answers false and leaves the record unchanged. A string becomes a WideString whose buffer
// (count + 1 units, the last one zero) comes from the host heap.
bool scriptToNative(const NPVariant& value, NativeValue& record);

// Converts every type code that has a script counterpart; the others (ValueRef, Blob, unknown
// codes) answer false and leave the value unchanged.
bool nativeToScript(const NativeValue& record, NPVariant& value);

// Copies the array's first elements into the leading records: as many as both have. A length
// that is not a number raises conversion_error before any element is read.
void readArrayIntoValues(const ScriptArray& array, const ParameterSequence& values);
// The same with the array's length as already read.
void readArrayIntoValues(const ScriptArray& array, int32_t length, const ParameterSequence& values);
// Stores every record into the array as element i, whatever it held before.
void writeValuesIntoArray(const ParameterSequence& values, const ScriptArray& array);

// The calendar fields of an OLE automation date, month 0-11 and years since 1900; nullopt for
// a date the system's conversion rejects.
std::optional<NativeTime> dateToCalendar(double date);

// The 25-byte text of the runtime's asctime form ("Sat Jan 01 12:00:00 2000\n", the day with a
// leading zero). A time it cannot render (a field out of range, a year before 1900 or after
// 9999) gives the empty text.
std::string calendarText(const NativeTime& time);

}  // namespace tolvex
