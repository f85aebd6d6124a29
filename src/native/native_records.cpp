#include "native/native_records.h"

#include <cstring>
#include <limits>
#include <new>

namespace tolvex {

void detail::clearNativePayload(NativeValue& record) {
    // A chain of references is followed to the record that holds the payload; a chain that
    // comes back on itself is cut instead of followed for ever.
    NativeValue* current = &record;
    for (int hops = 0; hops < 1024 && current; ++hops) {
        switch (typeOf(*current)) {
            case NativeType::String:
            case NativeType::WideString:
            case NativeType::Blob:
                hostHeapFree(current->value.blob);
                return;
            case NativeType::ValueRef:
                current = current->value.valueRef;
                break;
            default:
                return;
        }
    }
}

NativeValue* ParameterSequence::make(int32_t count) {
    if (count < 0) throw std::bad_array_new_length();
    // The contract's address space is 32 bits wide: a sequence beyond it is out of memory on
    // every build, not a request for gigabytes where a wider one could be asked.
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(NativeValue);
    if (bytes > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    auto* records = static_cast<NativeValue*>(hostHeapAllocate(static_cast<std::size_t>(bytes)));
    if (!records) throw std::bad_alloc();
    std::memset(static_cast<void*>(records), 0, static_cast<std::size_t>(bytes));
    return records;
}

}  // namespace tolvex
