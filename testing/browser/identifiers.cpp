/*
 * Hands out identifiers for names and integers by interning them. A request looks its key up in an
 * index; a first request stores a record, and that record's address becomes the identifier. One
 * registry, guarded by one mutex, holds the records, both indexes and the set of known addresses
 * that a pointer is checked against before it is read.
 */
#include "browser/identifiers.h"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tolvex::testbrowser::detail {
namespace {

struct Registry {
    std::mutex mutex;
    std::deque<IdentifierRecord> records;  // a deque keeps every record at its address
    std::unordered_map<std::string, IdentifierRecord*> byName;
    std::map<int32_t, IdentifierRecord*> byNumber;
    std::unordered_set<const void*> known;
};

Registry& registry() {
    // Never destroyed: a plug-in may still hold identifiers while the process ends.
    static Registry* instance = new Registry;
    return *instance;
}

// The caller holds the mutex, since records and known change together here.
NPIdentifier remember(Registry& r, IdentifierRecord record) {
    IdentifierRecord& stored = r.records.emplace_back(std::move(record));
    r.known.insert(&stored);
    return &stored;
}

}  // namespace

NPIdentifier stringIdentifier(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::string key(name);
    if (auto found = r.byName.find(key); found != r.byName.end()) return found->second;
    NPIdentifier id = remember(r, IdentifierRecord{true, key, 0});
    r.byName.emplace(std::move(key), static_cast<IdentifierRecord*>(id));
    return id;
}

NPIdentifier intIdentifier(int32_t number) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.byNumber.find(number); found != r.byNumber.end()) return found->second;
    NPIdentifier id = remember(r, IdentifierRecord{false, std::string(), number});
    r.byNumber.emplace(number, static_cast<IdentifierRecord*>(id));
    return id;
}

const IdentifierRecord* findIdentifier(NPIdentifier identifier) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The value is compared as an address and not dereferenced, so a stray pointer gives null.
    if (!r.known.contains(identifier)) return nullptr;
    return static_cast<const IdentifierRecord*>(identifier);
}

std::string identifierText(NPIdentifier identifier) {
    // findIdentifier takes the mutex itself, so it must not be held here. A stored record is not
    // changed or removed, so it can be read after the lock ends.
    const IdentifierRecord* record = findIdentifier(identifier);
    if (!record) return "<not an identifier>";
    return record->isString ? record->name : std::to_string(record->number);
}

}  // namespace tolvex::testbrowser::detail
