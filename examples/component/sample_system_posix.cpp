// POSIX half of the sample's system layer: the C library's heap and POSIX threads.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "sample_system.h"

namespace sample_system {

// calloc supplies the zero fill that the header promises, and createSignal depends on it for the
// initial state of its flag.
void* allocate(size_t bytes) {
    return calloc(1, bytes);
}

void release(void* block) {
    free(block);
}

// Lives on the heap because the new thread reads it through threadMain after startThread may have
// returned; joinThread frees it.
struct Thread {
    pthread_t thread;
    void (*run)(void*);
    void* argument;
};

namespace {
void* threadMain(void* data) {
    Thread* thread = static_cast<Thread*>(data);
    thread->run(thread->argument);
    return nullptr;
}
}  // namespace

Thread* startThread(void (*run)(void*), void* argument) {
    Thread* thread = static_cast<Thread*>(allocate(sizeof(Thread)));
    if (!thread) return nullptr;
    // Both fields are filled in before pthread_create, since the new thread may read them at once.
    thread->run = run;
    thread->argument = argument;
    if (pthread_create(&thread->thread, nullptr, threadMain, thread) != 0) {
        release(thread);
        return nullptr;
    }
    return thread;
}

// Call it at most once per thread, because the record is gone afterwards. The join comes before
// the release since the thread may still be reading the record.
void joinThread(Thread* thread) {
    if (!thread) return;
    pthread_join(thread->thread, nullptr);
    release(thread);
}

struct Signal {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    // Read and written only under lock; zero-filled memory makes it start as false.
    bool raised;
};

Signal* createSignal() {
    Signal* signal = static_cast<Signal*>(allocate(sizeof(Signal)));
    if (!signal) return nullptr;
    pthread_mutex_init(&signal->lock, nullptr);
    // Timed waits measure on the monotonic clock, so a change of the wall clock cannot
    // stretch or cut a tick.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&signal->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    return signal;
}

void destroySignal(Signal* signal) {
    if (!signal) return;
    pthread_cond_destroy(&signal->changed);
    pthread_mutex_destroy(&signal->lock);
    release(signal);
}

void raiseSignal(Signal* signal) {
    pthread_mutex_lock(&signal->lock);
    signal->raised = true;
    // Wakes every waiter, not just one, because the signal stays raised for all of them.
    pthread_cond_broadcast(&signal->changed);
    pthread_mutex_unlock(&signal->lock);
}

void clearSignal(Signal* signal) {
    pthread_mutex_lock(&signal->lock);
    signal->raised = false;
    pthread_mutex_unlock(&signal->lock);
}

bool waitForSignal(Signal* signal, uint32_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    // The remainder can push the nanoseconds past a full second, which the wait would reject. From
    // 10.7 s, 1500 ms gives 11 s and 1200000000 ns, carried over to 12 s and 200000000 ns.
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&signal->lock);
    // A condition wait may return without a raise, so the flag decides. The deadline is absolute,
    // so going round again does not lengthen the wait.
    while (!signal->raised) {
        if (pthread_cond_timedwait(&signal->changed, &signal->lock, &deadline) == ETIMEDOUT) break;
    }
    // Taken from the flag rather than the wait's result, so a raise that coincides with the
    // timeout still counts.
    const bool raised = signal->raised;
    pthread_mutex_unlock(&signal->lock);
    return raised;
}

}  // namespace sample_system
