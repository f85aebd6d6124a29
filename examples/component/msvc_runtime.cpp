// The few symbols Microsoft's compiler model asks for when a library is linked without its C
// runtime: the floating-point marker, and the block fill and copy that record copies and
// zeroing compile to.
#include <stddef.h>

extern "C" {

int _fltused = 0;

// Compiled without builtins, so these loops stay loops instead of calling themselves.
void* __cdecl memset(void* target, int value, size_t count) {
    unsigned char* bytes = static_cast<unsigned char*>(target);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value);
    return target;
}

void* __cdecl memcpy(void* target, const void* source, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(target);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
    return target;
}

}  // extern "C"
