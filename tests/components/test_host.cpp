/*
 * Plays the host for components under test. A component calls through a table pointer; the static
 * entry behind it finds the owning TestHost, logs the call as a line of text and answers with
 * values the test has set. Memory requests skip that log and go to a bookkeeping heap, which notes
 * a wrong free as a fault instead of passing it on to the C runtime. The log, block map, fault
 * list and counters share one non-recursive mutex; the methods that use them lock it themselves,
 * so none of them may be called while it is held.
 */
#include "test_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvex::component_tests {

namespace {

// Written over a released block, so a component that still reads a freed text sees units of 0xDDDD
// in place of the old characters and of the terminator.
constexpr unsigned char kFreedByte = 0xDD;

std::string text(const NativeChar* units) {
    return quoted(units);
}

}  // namespace

std::string quoted(const NativeChar* units) {
    if (!units) return "null";
    std::string out = "\"";
    for (; *units; ++units) {
        const char16_t unit = *units;
        if (unit == u'"' || unit == u'\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            // Backslash, u, four hex digits and the terminator take 7 bytes; a 16-bit unit never
            // needs more than four digits.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    return out + "\"";
}

// Formats through an integer because the output of %p differs between C libraries, while tests
// compare this text exactly.
std::string pointerText(const void* pointer) {
    if (!pointer) return "null";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return buffer;
}

// Only the payload member that matches the type is read. A type without a case here shows just its
// number, so its payload goes unchecked by a comparison of these texts.
std::string describe(const NativeValue& record) {
    const NativeValuePayload& v = record.value;
    switch (record.type) {
        case NativeType::Empty:
            return "empty";
        case NativeType::Null:
            return "null";
        case NativeType::Int32:
            return "i32:" + std::to_string(v.int32Value);
        case NativeType::Boolean:
            return v.boolValue ? "bool:true" : "bool:false";
        case NativeType::Float64: {
            char buffer[32];
            // %g keeps six significant digits: 2.5 prints as 2.5, but 0.1234567 prints as
            // 0.123457.
            std::snprintf(buffer, sizeof buffer, "%g", v.float64Value);
            return std::string("f64:") + buffer;
        }
        case NativeType::WideString: {
            if (!v.wideStringValue.data) return "wstr:null";
            // The record carries a length and its data need not be terminated, so it is copied by
            // length first; quoted() then stops at the first zero unit of the copy.
            std::u16string units(v.wideStringValue.data, v.wideStringValue.length);
            return "wstr:" + quoted(units.c_str());
        }
        case NativeType::String:
            if (!v.stringValue.data) return "str:null";
            // The bytes go in by length and unescaped, unlike those of a wide string.
            return "str:\"" + std::string(v.stringValue.data, v.stringValue.length) + "\"";
        default:
            return "code:" + std::to_string(static_cast<unsigned>(record.type));
    }
}

// ---- The tables ----

struct TestHost::Entries {
    // The cast works because the interface is the first member of its part, so both have the same
    // address, and the host pointer follows it. Moving a member in front of the interface would
    // break every entry.
    static TestHost& of(IAddInDefBase* self) { return *reinterpret_cast<BasePart*>(self)->host; }
    static TestHost& of(IAddInDefBaseEx* self) { return *reinterpret_cast<BasePart*>(self)->host; }
    static TestHost& of(IMemoryManager* self) { return *reinterpret_cast<MemoryPart*>(self)->host; }
    static TestHost& of(IMsgBoxN* self) { return *reinterpret_cast<MsgBoxPart*>(self)->host; }
    static TestHost& of(IPlatformInfoN* self) {
        return *reinterpret_cast<PlatformPart*>(self)->host;
    }

    // Entry 0 of the host's tables is its destructor slot: a component never calls it.
    static void TOLVEX_STDCALL baseDestructor(void* self) {
        // Only leaves a line in the log and destroys nothing, so a test can notice the call and
        // the host stays usable. The cast from void* picks the right overload of of().
        of(static_cast<IAddInDefBase*>(self)).record("destructor slot of IAddInDefBase");
    }
    static void TOLVEX_STDCALL memoryDestructor(void* self) {
        of(static_cast<IMemoryManager*>(self)).record("destructor slot of IMemoryManager");
    }

    static NativeBool TOLVEX_STDCALL addError(IAddInDefBase* self, uint16_t code,
                                              const NativeChar* source,
                                              const NativeChar* description, int32_t status) {
        of(self).record("AddError(" + std::to_string(code) + ", " + text(source) + ", " +
                        text(description) + ", " + std::to_string(status) + ")");
        return 1;
    }
    static NativeBool TOLVEX_STDCALL read(IAddInDefBase* self, const NativeChar* name,
                                          NativeValue* value, int32_t* errorCode,
                                          NativeChar** errorDescription) {
        TestHost& host = of(self);
        host.record("Read(" + text(name) + ")");
        static_cast<void>(errorDescription);  // never touched
        if (errorCode) *errorCode = 0;
        // The old content of the record is overwritten, not released. A text answer is a new heap
        // block on each call, so it counts as in use until someone releases it.
        if (value) host.fill(host.readAnswer_, *value);
        return 1;
    }
    static NativeBool TOLVEX_STDCALL write(IAddInDefBase* self, const NativeChar* name,
                                           NativeValue* value) {
        // The value is turned into text during the call, so the log keeps no pointer into the
        // caller's record.
        of(self).record("Write(" + text(name) + ", " + (value ? describe(*value) : "null") + ")");
        return 1;
    }
    static NativeBool TOLVEX_STDCALL registerProfileAs(IAddInDefBase* self,
                                                       const NativeChar* profile) {
        of(self).record("RegisterProfileAs(" + text(profile) + ")");
        return 1;
    }
    static NativeBool TOLVEX_STDCALL setEventBufferDepth(IAddInDefBase* self, int32_t depth) {
        TestHost& host = of(self);
        host.record("SetEventBufferDepth(" + std::to_string(depth) + ")");
        // Kept so that the getter answers what was last set: after a depth of 5 it returns 5, and
        // before any call it returns the initial 100000.
        host.eventBufferDepth_ = depth;
        return 1;
    }
    static int32_t TOLVEX_STDCALL eventBufferDepth(IAddInDefBase* self) {
        TestHost& host = of(self);
        host.record("GetEventBufferDepth()");
        return host.eventBufferDepth_;
    }
    static NativeBool TOLVEX_STDCALL externalEvent(IAddInDefBase* self, const NativeChar* source,
                                                   const NativeChar* message,
                                                   const NativeChar* data) {
        TestHost& host = of(self);
        host.record("ExternalEvent(" + text(source) + ", " + text(message) + ", " + text(data) +
                    ")");
        // record() has given up the mutex by now, so the hook may call calls() or the heap queries
        // without a deadlock.
        if (host.eventHook_) host.eventHook_();
        return 1;
    }
    static void TOLVEX_STDCALL cleanEventBuffer(IAddInDefBase* self) {
        of(self).record("CleanEventBuffer()");
    }
    static NativeBool TOLVEX_STDCALL setStatusLine(IAddInDefBase* self, const NativeChar* line) {
        of(self).record("SetStatusLine(" + text(line) + ")");
        return 1;
    }
    static void TOLVEX_STDCALL resetStatusLine(IAddInDefBase* self) {
        of(self).record("ResetStatusLine()");
    }
    static IInterface* TOLVEX_STDCALL queryHostInterface(IAddInDefBaseEx* self, int32_t id) {
        TestHost& host = of(self);
        host.record("QueryHostInterface(" + std::to_string(id) + ")");
        switch (id) {
            case TOLVEX_HOST_INTERFACE_MSGBOX:
                // Answers with the interface part inside this host, so the pointer is valid only
                // as long as the host lives. An id without a case gets null.
                return InterfacePartOf(host.msgBox());
            case TOLVEX_HOST_INTERFACE_PLATFORM_INFO:
                return InterfacePartOf(host.platformInfo());
            default:
                return nullptr;
        }
    }

    static NativeBool TOLVEX_STDCALL allocate(IMemoryManager* self, void** block, uint32_t size) {
        // Without a place to put the address nothing is allocated. If the heap has no memory, the
        // caller's pointer becomes null and the result is 0.
        if (!block) return 0;
        *block = of(self).allocate(size);
        return *block ? 1 : 0;
    }
    static void TOLVEX_STDCALL freeBlock(IMemoryManager* self, void** block) {
        // The caller's pointer is left as it was, so freeing through the same variable twice
        // reaches release() with the same address and is noted as a second free.
        if (block) of(self).release(*block);
    }

    static const HostInfo* TOLVEX_STDCALL hostInfo(IPlatformInfoN* self) {
        TestHost& host = of(self);
        host.record("GetHostInfo()");
        // Filled anew on each call because the pointers lead into version_ and userAgent_;
        // setHostTexts may move those texts, after which an earlier answer must not be read.
        host.hostInfo_ = {host.version_.c_str(), host.userAgent_.c_str(), 2};
        return &host.hostInfo_;
    }

    static NativeBool TOLVEX_STDCALL showQueryBox(IMsgBoxN* self, const NativeChar* question,
                                                  NativeValue* answer) {
        TestHost& host = of(self);
        host.record("ShowQueryBox(" + text(question) + ")");
        if (answer) host.fill(host.queryAnswer_, *answer);
        return 1;
    }
    static NativeBool TOLVEX_STDCALL showMessageBox(IMsgBoxN* self, const NativeChar* message) {
        of(self).record("ShowMessageBox(" + text(message) + ")");
        return 1;
    }
};

namespace {

// Entries are matched to slots by position, so their order must follow the table types of the
// contract. The inner braces are the base table; the extended entry comes after it, which lets one
// table pointer serve both base() and extended().
constexpr IAddInDefBaseExTable kBaseTable = {
    {
        TestHost::Entries::baseDestructor,
        TestHost::Entries::addError,
        TestHost::Entries::read,
        TestHost::Entries::write,
        TestHost::Entries::registerProfileAs,
        TestHost::Entries::setEventBufferDepth,
        TestHost::Entries::eventBufferDepth,
        TestHost::Entries::externalEvent,
        TestHost::Entries::cleanEventBuffer,
        TestHost::Entries::setStatusLine,
        TestHost::Entries::resetStatusLine,
    },
    TestHost::Entries::queryHostInterface,
};

constexpr IMemoryManagerTable kMemoryTable = {
    TestHost::Entries::memoryDestructor,
    TestHost::Entries::allocate,
    TestHost::Entries::freeBlock,
};

constexpr IPlatformInfoNTable kPlatformTable = {TestHost::Entries::hostInfo};

constexpr IMsgBoxNTable kMsgBoxTable = {
    TestHost::Entries::showQueryBox,
    TestHost::Entries::showMessageBox,
};

}  // namespace

// ---- TestHost ----

TestHost::TestHost()
    : parts_{{{&kBaseTable.base}, this},
             {{&kMemoryTable}, this},
             {{&kMsgBoxTable}, this},
             {{&kPlatformTable}, this}},
      ownThread_(std::this_thread::get_id()) {}

TestHost::~TestHost() {
    // Released blocks were kept until now, so every block in the map is given back here exactly
    // once, whatever its freed flag says. No component may touch host memory after this.
    for (const auto& [block, state] : blocks_) std::free(const_cast<void*>(block));
}

void TestHost::record(std::string line) {
    // ownThread_ is set only by the constructor, so it can be compared before the lock is taken.
    if (std::this_thread::get_id() != ownThread_) line += " [other thread]";
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
}

std::vector<std::string> TestHost::calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a test can walk through it while component threads
    // add further lines.
    return calls_;
}

void TestHost::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void TestHost::setHostTexts(std::u16string version, std::u16string userAgent) {
    version_ = std::move(version);
    userAgent_ = std::move(userAgent);
}

void* TestHost::allocate(std::size_t bytes) {
    // A request for zero bytes still takes one, so that it gets an address of its own; the size
    // noted stays 0.
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) return nullptr;
    std::lock_guard lock(mutex_);
    blocks_[block] = Block{bytes, false};
    ++allocated_;
    return block;
}

// Null is ignored. An unknown or already released address adds a fault and changes no counter, so
// blocksInUse() stays right after a wrong free: three blocks allocated and one released twice
// leave 2 in use.
void TestHost::release(void* block) {
    if (!block) return;
    std::lock_guard lock(mutex_);
    const auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        heapFaults_.push_back("free of an unknown block " + pointerText(block));
        return;
    }
    if (found->second.freed) {
        heapFaults_.push_back("second free of " + pointerText(block));
        return;
    }
    // The block is marked and overwritten but not returned to malloc. Otherwise a later allocation
    // could get the same address, and a second free of the old block would pass for a proper one.
    found->second.freed = true;
    std::memset(block, kFreedByte, found->second.size);
    ++freed_;
}

int64_t TestHost::blocksInUse() const {
    std::lock_guard lock(mutex_);
    return allocated_ - freed_;
}

int64_t TestHost::blocksAllocated() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}

// Finds a block only by its start address. For a pointer into the middle of a block, or one from
// elsewhere, both this and wasFreed() answer false.
bool TestHost::isLiveBlock(const void* block) const {
    std::lock_guard lock(mutex_);
    const auto found = blocks_.find(block);
    return found != blocks_.end() && !found->second.freed;
}

bool TestHost::wasFreed(const void* block) const {
    std::lock_guard lock(mutex_);
    const auto found = blocks_.find(block);
    return found != blocks_.end() && found->second.freed;
}

std::vector<std::string> TestHost::heapFaults() const {
    std::lock_guard lock(mutex_);
    return heapFaults_;
}

NativeValue TestHost::wideString(std::u16string_view units) {
    NativeValue record{};
    // One more unit is reserved for the terminator, which the length leaves out: "ab" takes 6
    // bytes and has length 2.
    auto* buffer = static_cast<NativeChar*>(allocate((units.size() + 1) * sizeof(NativeChar)));
    std::memcpy(buffer, units.data(), units.size() * sizeof(NativeChar));
    buffer[units.size()] = 0;
    record.value.wideStringValue = {buffer, static_cast<uint32_t>(units.size())};
    record.type = NativeType::WideString;
    return record;
}

NativeValue TestHost::int32(int32_t number) {
    NativeValue record{};
    record.value.int32Value = number;
    record.type = NativeType::Int32;
    return record;
}

void TestHost::fill(const HostAnswer& answer, NativeValue& record) {
    switch (answer.type) {
        case NativeType::WideString:
            record = wideString(answer.text);
            break;
        case NativeType::Int32:
            record = int32(answer.number);
            break;
        default:
            // Other types get only their code over a zeroed payload, and the answer's number and
            // text are ignored: Boolean reads as false, String as one with null data.
            record = NativeValue{};
            record.type = answer.type;
            break;
    }
}

void TestHost::dispose(NativeValue& record) {
    NativeValue* current = &record;
    // Follows references for at most 16 records, so a chain that leads back to itself still ends.
    // For a ValueRef to a wide string, the first round moves to the target and the second releases
    // its text.
    for (int depth = 0; current && depth < 16; ++depth) {
        switch (current->type) {
            case NativeType::String:
            case NativeType::WideString:
            case NativeType::Blob:
                // All three types are released through the blob member, which relies on the data
                // pointer of both strings lying at the same place in the payload.
                release(current->value.blob);
                current = nullptr;
                break;
            case NativeType::ValueRef:
                current = current->value.valueRef;
                break;
            default:
                current = nullptr;
                break;
        }
    }
    record = NativeValue{};
}

std::u16string TestHost::takeText(NativeChar* units) {
    if (!units) return {};
    // The copy has to come first, since release() overwrites the text. A text from outside this
    // heap is still returned, but adds a heap fault.
    std::u16string copy(units);
    release(units);
    return copy;
}

}  // namespace tolvex::component_tests
