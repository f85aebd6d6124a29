// The little the sample components need of the operating system: memory for their objects
// (made before the host's memory manager is attached), a thread of their own and a signal
// that wakes it. One header, a half per system; the component code uses nothing else, so the
// same source builds without a C runtime for Microsoft's ABI.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sample_system {

// Zero-filled memory, or null.
void* allocate(size_t bytes);
void release(void* block);

struct Thread;
// Runs run(argument) on a new thread; null when none could be started.
Thread* startThread(void (*run)(void* argument), void* argument);
// Waits for the thread to finish and gives back what it held.
void joinThread(Thread* thread);

// A signal that stays raised until it is cleared.
struct Signal;
Signal* createSignal();
void destroySignal(Signal* signal);
void raiseSignal(Signal* signal);
void clearSignal(Signal* signal);
// Waits up to the given milliseconds; true when the signal was raised.
bool waitForSignal(Signal* signal, uint32_t milliseconds);

}  // namespace sample_system
