// Native value records owned by the host: one record, or a sequence of them, whose payloads
// (texts, blobs, chains) come from the host heap and go back to it at their end. Nothing here
// knows the browser, so a program that drives components without one uses them as they are.
#pragma once

#include <cstdint>

#include "native/component_contract.h"
#include "native/host_heap.h"

namespace tolvex {

inline NativeType typeOf(const NativeValue& record) {
    return static_cast<NativeType>(record.type);
}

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

}  // namespace tolvex
