#include "native/value_conversion.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "native/host_heap.h"
#include "platform/platform.h"
#include "script/browser.h"
#include "script/strings.h"

namespace tolvex {

namespace {

void setType(NativeValue& record, NativeType type) {
    record.type = static_cast<NativeTypeCode>(type);
}

// The buffer of a script string of exactly `length` bytes, from the browser's allocator. A
// length of 0 owns no buffer, so nothing is ever allocated that releasing the value would not
// give back.
char* allocateScriptString(uint32_t length) {
    if (length == 0) return nullptr;
    auto* buffer = static_cast<char*>(browser().memalloc(length));
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

void setScriptString(char* buffer, uint32_t length, NPVariant& value) {
    value.type = NPVariantType_String;
    value.value.stringValue = {buffer, length};
}

// Every script string made here has the bytes of a bounded string copy over its whole length:
// the text up to its first zero byte, zeros after it.
void makeScriptString(const char* bytes, uint32_t length, NPVariant& value) {
    char* buffer = allocateScriptString(length);
    if (length != 0) std::strncpy(buffer, bytes, length);
    setScriptString(buffer, length, value);
}

void makeInteger(int32_t number, NPVariant& value) {
    value.type = NPVariantType_Int32;
    value.value.intValue = number;
}

void makeDouble(double number, NPVariant& value) {
    value.type = NPVariantType_Double;
    value.value.doubleValue = number;
}

// A double that crosses unchanged goes as its 64 bits: read as a number on the x87 unit, a
// signalling NaN would arrive quiet.
void copyDoubleBits(void* target, const double& source) {
    std::memcpy(target, &source, sizeof(double));
}

void makeText(const std::string& text, NPVariant& value) {
    makeScriptString(text.data(), static_cast<uint32_t>(text.size()), value);
}

// How many units of a component's text to read: its count, but never beyond the end of a
// block of the host heap that holds it, and nothing without a buffer. A component may claim
// more than it wrote; a pointer that is no block of the heap can only be taken at its word.
uint32_t readableUnits(const void* data, uint32_t count, std::size_t unitSize) {
    if (!data) return 0;
    if (const std::optional<std::size_t> size = hostHeapBlockSize(data)) {
        return static_cast<uint32_t>(std::min<std::size_t>(count, *size / unitSize));
    }
    return count;
}

// A string's wide form in a block of the host heap. Out of line, as the text cases of
// nativeToScript below: they need a frame of their own that the numbers most values are
// should not pay for.
[[gnu::noinline]] void stringToRecord(const NPVariant& value, NativeValue& record) {
    const char* bytes = value.value.stringValue.UTF8Characters;
    const auto length = static_cast<int32_t>(value.value.stringValue.UTF8Length);
    const bool ascii = length > 0 && isAscii(bytes, length);
    const int units = length <= 0 ? 0
                      : ascii     ? length
                                  : platform::utf8ToUtf16(bytes, length, nullptr, 0);
    const uint64_t size = (static_cast<uint64_t>(units) + 1) * sizeof(NativeChar);
    if (size > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    auto* buffer = static_cast<NativeChar*>(hostHeapAllocate(size));
    if (!buffer) throw std::bad_alloc();
    if (ascii) {
        widenAscii(bytes, length, buffer);
    } else if (units > 0) {
        platform::utf8ToUtf16(bytes, length, buffer, units);
    }
    buffer[units] = 0;
    record.value.wideStringValue.data = buffer;
    record.value.wideStringValue.length = static_cast<uint32_t>(units);
    setType(record, NativeType::WideString);
}

[[gnu::noinline]] void textToScript(const NativeValue& record, NPVariant& value) {
    const NativeValuePayload& v = record.value;
    switch (typeOf(record)) {
        case NativeType::Date: {
            const std::optional<NativeTime> time = dateToCalendar(v.dateValue);
            makeText(time ? calendarText(*time) : std::string(), value);
            return;
        }
        case NativeType::Time:
            makeText(calendarText(v.timeValue), value);
            return;
        case NativeType::String:
            // The bytes are taken as UTF-8 as they are.
            makeScriptString(v.stringValue.data,
                             readableUnits(v.stringValue.data, v.stringValue.length, 1), value);
            return;
        default: {
            const NativeChar* units = v.wideStringValue.data;
            const auto count = static_cast<int32_t>(
                readableUnits(units, v.wideStringValue.length, sizeof(NativeChar)));
            const int bytes = count > 0 ? platform::utf16ToUtf8(units, count, nullptr, 0) : 0;
            char* buffer = allocateScriptString(static_cast<uint32_t>(bytes));
            if (bytes > 0) {
                platform::utf16ToUtf8(units, count, buffer, bytes);
                // As for every string made here: nothing but zeros after a zero byte.
                if (auto* zero = static_cast<char*>(std::memchr(buffer, 0, bytes))) {
                    std::memset(zero, 0, static_cast<std::size_t>(buffer + bytes - zero));
                }
            }
            setScriptString(buffer, static_cast<uint32_t>(bytes), value);
            return;
        }
    }
}

}  // namespace

bool scriptToNative(const NPVariant& value, NativeValue& record) {
    switch (value.type) {
        case NPVariantType_Void:
            setType(record, NativeType::Empty);
            return true;
        case NPVariantType_Null:
            setType(record, NativeType::Null);
            return true;
        case NPVariantType_Bool:
            // The byte itself, whatever the browser put there.
            std::memcpy(&record.value.boolValue, &value.value.boolValue, 1);
            setType(record, NativeType::Boolean);
            return true;
        case NPVariantType_Int32:
            record.value.int32Value = value.value.intValue;
            setType(record, NativeType::Int32);
            return true;
        case NPVariantType_Double:
            copyDoubleBits(&record.value.float64Value, value.value.doubleValue);
            setType(record, NativeType::Float64);
            return true;
        case NPVariantType_String:
            stringToRecord(value, record);
            return true;
        default:
            return false;
    }
}

bool nativeToScript(const NativeValue& record, NPVariant& value) {
    const NativeValuePayload& v = record.value;
    switch (typeOf(record)) {
        case NativeType::Empty:
            value.type = NPVariantType_Void;
            return true;
        case NativeType::Null:
            value.type = NPVariantType_Null;
            return true;
        case NativeType::Int16:
            makeInteger(v.int16Value, value);
            return true;
        case NativeType::Int32:
        case NativeType::Int:
            makeInteger(v.int32Value, value);
            return true;
        case NativeType::UInt32:
        case NativeType::UInt:
            // The same 32 bits: values above 2147483647 become negative.
            makeInteger(static_cast<int32_t>(v.uint32Value), value);
            return true;
        case NativeType::Float32:
            makeDouble(static_cast<double>(v.float32Value), value);
            return true;
        case NativeType::Float64:
            value.type = NPVariantType_Double;
            copyDoubleBits(&value.value.doubleValue, v.float64Value);
            return true;
        case NativeType::Date:
        case NativeType::Time:
        case NativeType::String:
        case NativeType::WideString:
            textToScript(record, value);
            return true;
        case NativeType::Boolean:
            // A browser reads the byte as a C++ bool: any byte but 0 or 1 is an invalid value
            // there (a JavaScript engine crashes on it). A component's non-zero byte is true.
            value.type = NPVariantType_Bool;
            value.value.boolValue = v.boolValue != 0;
            return true;
        case NativeType::Int8:
            makeInteger(v.int8Value, value);
            return true;
        case NativeType::UInt8:
            makeInteger(v.uint8Value, value);
            return true;
        case NativeType::UInt16:
            makeInteger(v.uint16Value, value);
            return true;
        default:
            return false;
    }
}

void readArrayIntoValues(const ScriptArray& array, const ParameterSequence& values) {
    readArrayIntoValues(array, array.length(), values);
}

void readArrayIntoValues(const ScriptArray& array, int32_t length,
                         const ParameterSequence& values) {
    for (int32_t i = 0; i < length && i < values.size(); ++i) {
        ScriptValue element;
        const NPIdentifier index = elementIdentifier(i);
        browser().getproperty(array.instance(), array.object(), index, &element.get());
        scriptToNative(element.get(), values[i]);
    }
}

void writeValuesIntoArray(const ParameterSequence& values, const ScriptArray& array) {
    for (int32_t i = 0; i < values.size(); ++i) {
        ScriptValue element;
        nativeToScript(values[i], element.get());
        const NPIdentifier index = elementIdentifier(i);
        browser().setproperty(array.instance(), array.object(), index, &element.get());
    }
}

std::optional<NativeTime> dateToCalendar(double date) {
    const std::optional<platform::CalendarFields> fields = platform::oleDateToCalendar(date);
    if (!fields) return std::nullopt;
    NativeTime time{};
    time.seconds = fields->second;
    time.minutes = fields->minute;
    time.hours = fields->hour;
    time.dayOfMonth = fields->day;
    time.month = fields->month - 1;
    time.year = fields->year - 1900;
    time.weekday = fields->weekday;
    return time;
}

namespace {

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeapYear(year) ? 29 : days[month];
}

void appendTwoDigits(std::string& text, int number) {
    text += static_cast<char>('0' + number / 10);
    text += static_cast<char>('0' + number % 10);
}

}  // namespace

std::string calendarText(const NativeTime& time) {
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const bool inRange =
        time.seconds >= 0 && time.seconds <= 59 && time.minutes >= 0 && time.minutes <= 59 &&
        time.hours >= 0 && time.hours <= 23 && time.month >= 0 && time.month <= 11 &&
        time.year >= 0 && time.year <= 9999 - 1900 && time.weekday >= 0 && time.weekday <= 6 &&
        time.dayOfMonth >= 1 && time.dayOfMonth <= daysInMonth(time.month, time.year + 1900);
    if (!inRange) return std::string();
    std::string text;
    text.reserve(25);
    text += weekdays[time.weekday];
    text += ' ';
    text += months[time.month];
    text += ' ';
    appendTwoDigits(text, time.dayOfMonth);
    text += ' ';
    appendTwoDigits(text, time.hours);
    text += ':';
    appendTwoDigits(text, time.minutes);
    text += ':';
    appendTwoDigits(text, time.seconds);
    text += ' ';
    const int year = time.year + 1900;
    appendTwoDigits(text, year / 100);
    appendTwoDigits(text, year % 100);
    text += '\n';
    return text;
}

}  // namespace tolvex
