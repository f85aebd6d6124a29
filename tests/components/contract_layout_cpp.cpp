// The contract header on its own, compiled as C++.
#include "native/component_contract.h"

namespace {

#define LAYOUT(expression) static_cast<uint32_t>(expression),
#define CODE(name) static_cast<uint32_t>(NativeType::name),
constexpr uint32_t kLayout[] = {
#include "contract_layout.inc"
};

}  // namespace

extern "C" const uint32_t* ContractLayoutCpp(uint32_t* count) {
    *count = static_cast<uint32_t>(sizeof kLayout / sizeof kLayout[0]);
    return kLayout;
}
