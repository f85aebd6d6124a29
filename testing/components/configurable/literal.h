// Values of the configurable component: the literal notation shared by descriptions and the call
// record, and the moves between literals and the NativeValue records of the host.
//
// Notation (one word each):
//   empty  null  i8:N  u8:N  i16:N  u16:N  i32:N  u32:N  int:N  uint:N  f32:X  f64:X  date:X
//   bool:true  bool:false  str:"bytes"  wstr:"text"  blob  code:N (a bare type code, no payload)
//   time:seconds,minutes,hours,dayOfMonth,month,year,weekday,dayOfYear,daylightSaving
//   ref:<literal> (a ValueRef to a record the component keeps)
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/component_contract.h"

namespace tolvex::test_component {

struct Literal {
    NativeType type = NativeType::Empty;
    NativeValuePayload scalar{};      // every type but String, WideString, ValueRef, Blob
    std::string bytes;                // String
    std::u16string units;             // WideString
    std::shared_ptr<Literal> target;  // ValueRef
};

std::optional<Literal> parseLiteral(std::string_view word, std::string& error);
std::string renderLiteral(const Literal& literal);

// How a record that arrived from the host looks: the literal notation, "(dirty)" appended when
// bytes outside the value's own layout are not zero (a record the host made must be clean),
// "(unterminated)" for a WideString whose buffer lacks its zero unit.
std::string renderRecord(const NativeValue& record);

// A literal copy of a host record: texts copied, a ValueRef's target copied as well.
Literal literalOf(const NativeValue& record);

// Payload blocks of records come from the host's memory manager, or cannot be made at all.
class HostHeap {
  public:
    explicit HostHeap(IMemoryManager* memory) : memory_(memory) {}
    bool usable() const { return memory_ != nullptr; }
    void* allocate(std::size_t bytes) const;
    void release(void* block) const;

  private:
    IMemoryManager* memory_;
};

// Records that the component keeps for the targets of the ValueRefs it hands out: the host
// releases a target's payload but never the target record itself.
class RecordKeeper {
  public:
    NativeValue& newRecord() { return records_.emplace_back(); }

  private:
    std::deque<NativeValue> records_;
};

// Writes the literal into the record (all of it: the record starts over), payloads allocated
// from the heap. False when the heap refused a block; the record is then Empty.
bool storeLiteral(const Literal& literal, NativeValue& record, const HostHeap& heap,
                  RecordKeeper& keeper);
// Gives back the payload that a record holds (String, WideString, Blob; not a ValueRef's
// target, which is not the component's) and leaves the record Empty.
void releasePayload(NativeValue& record, const HostHeap& heap);
// Doubles a record in place: numbers times two, texts repeated (the old buffer given back, a
// new one allocated). False for a type that cannot be doubled or a refused block.
bool doubleRecord(NativeValue& record, const HostHeap& heap);

}  // namespace tolvex::test_component
