// Violations and the end-of-test report: what the plug-in did wrong, recorded from any
// thread as it happens, and at the end what it left behind (blocks, live objects, calls never
// run), so a test's check reads one account of everything.
#include <algorithm>
#include <cstdio>

#include "browser/browser_core.h"

namespace tolvex::testbrowser::detail {

// Keeps the list of violations and turns it, together with what is left at the moment of asking,
// into one Report. Violations arrive one by one under a mutex, and report() takes its copy of them
// before it walks the block and object records. Expectations declared beforehand change the
// outcome: expectAlive exempts a single object, expectedAliveBlocks a number of blocks. An
// expectation that is not met becomes a problem in its own right.
bool functionTableIntact();  // function_table.cpp

// ---- Records ----

void Core::violation(std::string slot, std::string what) {
    std::lock_guard lock(violationsMutex_);
    violations_.push_back(Violation{std::move(slot), std::move(what)});
}

// Returns a copy made under the lock, so the caller can read it while other threads go on
// recording.
std::vector<Violation> Core::violations() const {
    std::lock_guard lock(violationsMutex_);
    return violations_;
}

// Also works for an object that is already deallocated: the text comes from its record and the
// object itself is never read.
std::string Core::describe(NPObject* object) const {
    if (!object) return "no object";
    const ObjectRecord* record = find(object);
    if (!record) return "an object the browser never created";
    if (record->origin == ObjectOrigin::Page) return "page object '" + record->label + "'";
    if (auto named = classNames.find(record->npClass); named != classNames.end()) {
        return "class " + named->second;
    }
    char text[64];
    std::snprintf(text, sizeof text, "class at %p", static_cast<const void*>(record->npClass));
    return text;
}

void Core::expectAlive(NPObject* object) {
    auto found = objects_.find(object);
    if (found == objects_.end()) {
        violation("expectAlive", "names an object the browser never created");
        return;
    }
    found->second.expectedAlive = true;
}

// ---- Accounting ----

Report Core::report() {
    Report report;
    // Checked before the violations are copied, or a damaged table would be missing from this
    // report.
    if (!functionTableIntact()) {
        violation("function table", "the plug-in wrote into the browser's function table");
    }
    report.violations = violations();

    for (const auto& [memory, block] : blocks_) {
        if (!block.freed) report.leakedBlocks.push_back(LeakedBlock{block.size, block.allocation});
    }
    std::sort(
        report.leakedBlocks.begin(), report.leakedBlocks.end(),
        [](const LeakedBlock& a, const LeakedBlock& b) { return a.allocation < b.allocation; });
    // The number must match exactly: with 3 expected, 3 found clears the list, while 2 or 4 keeps
    // it and adds a problem.
    if (expectedAliveBlocks > 0) {
        if (report.leakedBlocks.size() == expectedAliveBlocks) {
            report.leakedBlocks.clear();
        } else {
            report.problems.push_back("expected " + std::to_string(expectedAliveBlocks) +
                                      " blocks left alive, found " +
                                      std::to_string(report.leakedBlocks.size()));
        }
    }

    std::vector<std::pair<std::uint64_t, NPObject*>> live;
    for (const auto& [object, record] : objects_) {
        if (record.alive && !record.expectedAlive) live.emplace_back(record.serial, object);
        if (!record.alive && record.expectedAlive) {
            report.problems.push_back("declared alive but deallocated: " + describe(object));
        }
    }
    // Serials come first in the pairs, so objects are listed by serial and not by address.
    std::sort(live.begin(), live.end());
    for (const auto& [serial, object] : live) {
        report.liveObjects.push_back(LiveObject{object, describe(object), object->referenceCount});
    }

    if (const std::size_t pending = pendingCount(); pending > 0) {
        report.problems.push_back(std::to_string(pending) +
                                  " asynchronous calls were never run (pump with "
                                  "runPendingCalls, or discardPendingCalls)");
    }
    return report;
}

}  // namespace tolvex::testbrowser::detail
