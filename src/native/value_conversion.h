// Values between the page and native components: script values to native value records and
// back, script arrays to parameter sequences and back, and the text form of dates and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "native/component_contract.h"
#include "native/host_heap.h"
#include "npapi/npapi.h"
#include "script/script_values.h"

namespace tolvex {

inline NativeType typeOf(const NativeValue& record) {
    return static_cast<NativeType>(record.type);
}

// Converts void, null, boolean, integer, double and string values; anything else (objects)
// answers false and leaves the record unchanged. A string becomes a WideString whose buffer
// (count + 1 units, the last one zero) comes from the host heap.
bool scriptToNative(const NPVariant& value, NativeValue& record);

// Converts every type code that has a script counterpart; the others (ValueRef, Blob, unknown
// codes) answer false and leave the value unchanged.
bool nativeToScript(const NativeValue& record, NPVariant& value);

namespace detail {
void clearNativePayload(NativeValue& record);
}  // namespace detail

// Gives the record's payload back to the host heap, following ValueRef chains; the record's
// own fields stay as they are. Most records are numbers, with nothing to give back: those are
// told apart here, without a call.
inline void clearNativeValue(NativeValue& record) {
    switch (typeOf(record)) {
        case NativeType::String:
        case NativeType::WideString:
        case NativeType::Blob:
        case NativeType::ValueRef:
            detail::clearNativePayload(record);
            return;
        default:
            return;
    }
}

// Owns n native value records, contiguous, all zero at creation, cleared and freed at its end.
class ParameterSequence {
  public:
    // A negative count cannot be made and raises std::bad_array_new_length. Made and ended on
    // every method call: inline.
    explicit ParameterSequence(int32_t count) : count_(count) {
        if (count != 0) records_ = make(count);
    }
    ParameterSequence(const ParameterSequence&) = delete;
    ParameterSequence& operator=(const ParameterSequence&) = delete;
    ~ParameterSequence() {
        if (!records_) return;
        for (int32_t i = 0; i < count_; ++i) clearNativeValue(records_[i]);
        hostHeapFree(records_);
    }

    int32_t size() const { return count_; }
    // The first record, or null when there are none.
    NativeValue* data() const { return records_; }
    NativeValue& operator[](int32_t index) const { return records_[index]; }

  private:
    // `count` records from the host heap, all zero.
    static NativeValue* make(int32_t count);

    int32_t count_;
    NativeValue* records_ = nullptr;
};

// One record, all zero, cleared at its end.
class NativeRecord {
  public:
    NativeRecord() : record_{} {}
    NativeRecord(const NativeRecord&) = delete;
    NativeRecord& operator=(const NativeRecord&) = delete;
    ~NativeRecord() { clearNativeValue(record_); }

    NativeValue& get() { return record_; }

  private:
    NativeValue record_;
};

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
