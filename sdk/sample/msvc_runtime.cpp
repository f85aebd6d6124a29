// What Microsoft's compiler model asks for when a library is linked without its C runtime
// (lld-link or link /noentry /nodefaultlib). One set for every library built that way here:
// the SDK's sample and the demo's sample component. Neither needs more: nothing runs at load
// or unload, no exception is thrown, and objects go back to where they came from through
// their own class.
#include <stddef.h>

// Microsoft's own compiler would take these two for its intrinsics; they are defined here.
#if defined(_MSC_VER) && !defined(__clang__)
#pragma function(memset, memcpy)
#endif

extern "C" {

// Marks a module that uses floating point; the runtime would define it.
int _fltused = 0;

// A call through a pure virtual entry: a bug, so stop at once.
int __cdecl _purecall() {
    __debugbreak();
    return 0;
}

// Record copies and zeroing compile to these; built without builtins, the loops stay loops
// instead of calling themselves.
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

// The deleting destructors of interface classes name these; a library without a heap of its
// own never reaches them.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
