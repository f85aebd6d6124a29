/*
 * Stores one thread's id and compares later callers with it.
 */
#include "script/browser.h"

#include <atomic>
#include <thread>

namespace tolvex {

NPNetscapeFuncs* browserFuncs = nullptr;

namespace {
std::atomic<std::thread::id> mainThread;
}  // namespace

void rememberMainThread() {
    mainThread.store(std::this_thread::get_id());
}

bool onMainThread() {
    // False before any store, as a default id matches no running thread.
    return mainThread.load() == std::this_thread::get_id();
}

}  // namespace tolvex
