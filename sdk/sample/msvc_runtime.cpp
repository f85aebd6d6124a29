// What Microsoft's compiler model asks for when a library is linked without its C runtime
// (lld-link /noentry /nodefaultlib). The sample needs no more than this: its objects live in
// pools, nothing runs at load or unload, and no exception is thrown.
#include <stddef.h>

extern "C" {

// Marks a module that uses floating point; the runtime would define it.
int _fltused = 0;

// A call through a pure virtual entry: a bug, so stop at once.
int __cdecl _purecall() {
    __builtin_trap();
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

// The deleting destructors of the interface classes name these; the objects themselves go back
// to their pools through their own class.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
