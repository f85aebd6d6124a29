// The few runtime symbols the compiler asks for when a library is linked without the C
// runtime. None of them has work to do here: objects live in a static pool, nothing is
// registered for process exit, and no exceptions are thrown.
#include <stddef.h>

extern "C" {

// Marks a module that uses floating point; the runtime would define it.
int _fltused = 0;

// A call through a pure virtual slot is a bug in the caller: stop at once.
int __cdecl _purecall() {
    __builtin_trap();
}

// Destructors of static objects would be registered here; this library has none to run.
int __cdecl atexit(void(__cdecl*)(void)) {
    return 0;
}

// Compiled without builtins, so these loops stay loops.
void* __cdecl memset(void* target, int value, size_t count) {
    auto* bytes = static_cast<unsigned char*>(target);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value);
    return target;
}

void* __cdecl memcpy(void* target, const void* source, size_t count) {
    auto* to = static_cast<unsigned char*>(target);
    const auto* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
    return target;
}

// Frames that would need unwinding do not occur without exceptions.
int __cdecl __CxxFrameHandler3(void*, void*, void*, void*) {
    return 1;
}

}  // extern "C"

// The deleting destructors of the abstract interfaces name these; component objects are given
// back to their pool by the class's own operator delete.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
