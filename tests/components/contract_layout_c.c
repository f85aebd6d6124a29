/* The contract header on its own, compiled as C: it must stand alone, and its layout as C must
 * be the layout the C++ code uses. */
#include "native/component_contract.h"

#define LAYOUT(expression) (uint32_t)(expression),
#define CODE(name) (uint32_t)NativeType_##name,
static const uint32_t kLayout[] = {
#include "contract_layout.inc"
};

const uint32_t* ContractLayoutC(uint32_t* count) {
    *count = (uint32_t)(sizeof kLayout / sizeof kLayout[0]);
    return kLayout;
}
