// A minimal browser for benchmarks: the plug-in's calls cost what a browser's cheapest
// answers cost, so what is measured is the plug-in's own work. Not a test double: it checks
// nothing.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npapi/npapi.h"

namespace tolvex::bench {

// Fills a browser function table with captureless lambdas, which find their object through the
// static current_. The constructor sets current_ and the destructor clears it, so one BenchBrowser
// may exist at a time and the table may be called only while it lives. Calls that threads queue
// through pluginthreadasynccall wait in queue_ until runPendingCalls runs them as a batch on its
// caller's thread. The plug-in's calls into the page end in invoke, which counts them and answers
// void.
class BenchBrowser {
  public:
    BenchBrowser() {
        table_.size = sizeof(NPNetscapeFuncs);
        table_.version = 0x001B;
        table_.memalloc = [](uint32_t size) -> void* { return std::malloc(size); };
        table_.memfree = [](void* block) { std::free(block); };
        // NPP_New asks for windowless mode.
        table_.setvalue = [](NPP, NPPVariable, void*) -> NPError { return NPERR_NO_ERROR; };
        table_.getstringidentifier = [](const NPUTF8* name) -> NPIdentifier {
            return instance().intern(name);
        };
        // Integers share the name table: 7 is interned as the text "#7".
        table_.getintidentifier = [](int32_t value) -> NPIdentifier {
            std::string name = "#";
            name += std::to_string(value);
            return instance().intern(name);
        };
        table_.retainobject = [](NPObject* object) -> NPObject* {
            ++object->referenceCount;
            return object;
        };
        // Reaching zero frees nothing, so an object may be a plain member of its owner, as long as
        // that owner outlives its use.
        table_.releaseobject = [](NPObject* object) { --object->referenceCount; };
        table_.invoke = [](NPP, NPObject*, NPIdentifier, const NPVariant* args, uint32_t count,
                           NPVariant* result) -> bool {
            instance().invokes.fetch_add(1, std::memory_order_relaxed);
            // Reads a single byte of the text, so the cost of the call does not grow with its
            // length.
            if (count > 0 && args[0].type == NPVariantType_String) {
                instance().lastFirstByte = args[0].value.stringValue.UTF8Characters[0];
            }
            result->type = NPVariantType_Void;
            return true;
        };
        table_.getproperty = [](NPP, NPObject*, NPIdentifier, NPVariant* result) -> bool {
            result->type = NPVariantType_Void;
            return true;
        };
        table_.setproperty = [](NPP, NPObject*, NPIdentifier, const NPVariant*) -> bool {
            return true;
        };
        table_.pluginthreadasynccall = [](NPP, NPN_AsyncCallFunction function, void* data) {
            auto& self = instance();
            self.asyncCalls.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard<std::mutex> guard(self.queueLock_);
            self.queue_.emplace_back(function, data);
            // Stored while the lock is held, so a poster with an older size cannot overwrite a
            // newer one.
            self.queued_.store(self.queue_.size(), std::memory_order_release);
        };
        current_ = this;
    }
    ~BenchBrowser() { current_ = nullptr; }

    static BenchBrowser& instance() { return *current_; }
    NPNetscapeFuncs* table() { return &table_; }

    // Runs the queued asynchronous calls; answers how many ran. As a browser's message loop
    // waits for work without taking its queue's lock, an empty queue is seen without it.
    std::size_t runPendingCalls() {
        if (queued_.load(std::memory_order_acquire) == 0) return 0;
        // The batch runs after the lock is released, so a called function may queue another call
        // without deadlock; that one waits for the next run.
        std::vector<std::pair<NPN_AsyncCallFunction, void*>> batch;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
            queued_.store(0, std::memory_order_release);
        }
        for (auto& [function, data] : batch) function(data);
        return batch.size();
    }

    // Counts page calls, while asyncCalls counts queued ones; one asynchronous call may make
    // several page calls.
    std::atomic<uint64_t> invokes{0};
    std::atomic<uint64_t> asyncCalls{0};
    char lastFirstByte = 0;

  private:
    NPIdentifier intern(const std::string& name) {
        std::lock_guard<std::mutex> guard(identifierLock_);
        auto [it, inserted] = identifiers_.try_emplace(name, nullptr);
        // The size already includes the new entry, so the first name gets 1, the second 2, and
        // none gets a null identifier. Nothing is erased, so numbers are not reused.
        if (inserted) it->second = reinterpret_cast<NPIdentifier>(identifiers_.size());
        return it->second;
    }

    NPNetscapeFuncs table_{};
    std::mutex identifierLock_;
    std::unordered_map<std::string, NPIdentifier> identifiers_;
    std::mutex queueLock_;
    std::deque<std::pair<NPN_AsyncCallFunction, void*>> queue_;
    std::atomic<std::size_t> queued_{0};
    static inline BenchBrowser* current_ = nullptr;
};

}  // namespace tolvex::bench
