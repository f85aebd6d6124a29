// The host services a component calls back, driven by a component through a site: the request
// each becomes on the page callback object, with its arguments, what the component gets back,
// who frees what, and how every service answers without a site, off the browser's main thread,
// out of memory and after the page went away.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native_fixture.h"
#include "script/exceptions.h"
#include "script/script_values.h"

namespace tolvex::native_tests {
namespace {

using testbrowser::PageFunction;

// One method per service. Texts outside ASCII show that they reach the page as UTF-8.
constexpr const char* kHost = R"(
    class Host
      method AddError 0
        do AddError 65535 "Src" "D\u00e9sc" 7
      method AddErrorNull 0
        do AddError 3 null null -2
      method Read 0
        do Read "key"
      method ReadTwice 0
        do Read "key" times 2
      method Write 0
        do Write "k" i32:5
      method Profile 0
        do RegisterProfileAs "prof"
      method Event 0
        do ExternalEvent "s" "\u00e9" null
      method Status 0
        do SetStatusLine "busy"
      method Reset 0
        do ResetStatusLine
      method Ask 0
        do ShowQueryBox "Sure?"
      method Tell 0
        do ShowMessageBox "Hi"
      method Info 0
        do GetHostInfo
      method InfoTwice 0
        do GetHostInfo times 2
      method Query 0
        do QueryHostInterface 2
        do QueryHostInterface -1
      method Depth 0
        do SetEventBufferDepth -3
        do GetEventBufferDepth
      method Clean 0
        do CleanEventBuffer
      method Dropped 0
        do SetEventBufferDepth 0
        do ExternalEvent "a" "b" "c"
        do SetStatusLine "s"
        do ResetStatusLine
)";

// Fixture for the tests that go through the component "Host" described above. The description is
// loaded before a site is made, while the page's functions are left to definePage, so a test can
// choose when the page begins to answer and with what. The tests then compare up to three views of
// one call: the component's own log, the requests the page callback object received, and the
// number of host heap blocks in use.
class HostServicesTest : public NativeSiteTest {
  protected:
    void SetUp() override {
        // The base comes first: component, browser and callback are inherited and are used from
        // here on.
        NativeSiteTest::SetUp();
        component.configure(kHost);
    }

    // Answers the page gives by default; a case may replace them.
    void definePage() {
        // Functions defined without an answer only have to accept the request; the others return
        // the text or number the cases look for in the component's log. Defining a name again
        // replaces its function, so a case's own function must be defined after this call or it is
        // lost.
        callback.defineFunction("addError");
        callback.defineFunction("readValue", [](const auto&) { return Value("abc"); });
        callback.defineFunction("writeValue");
        callback.defineFunction("registerProfileAs");
        callback.defineFunction("externalEvent");
        callback.defineFunction("setStatusLine");
        callback.defineFunction("resetStatusLine");
        callback.defineFunction("queryBox", [](const auto&) { return Value(int32_t{1}); });
        callback.defineFunction("messageBox");
        callback.defineFunction("getUserAgent", [](const auto&) { return Value("UA/1"); });
        callback.defineFunction("getVersion", [](const auto&) { return Value("9.9"); });
    }

    // Calls the component's method through the adapter, as the site would, with no input and
    // no output.
    void run(const ObjectRef& site, const char16_t* method) {
        // Both variants start as void, and whatever the method put into the result is released
        // here, so a caller has nothing to clean up. Calling the adapter directly also leaves the
        // script call out of the way, which matters where a test counts allocations.
        NPVariant input = voidValue();
        NPVariant result = voidValue();
        adapterOf(site).callMethod(method, input, nullptr, result);
        releaseValue(result);
    }
};

// Runs one component method per case on an instance of its own and compares the page's requests,
// the component's record and the heap. A case passes only if the request, the answer and the
// freeing are right together.
TEST_F(HostServicesTest, EveryServiceBecomesItsPageRequestAndAnswersTheComponent) {
    struct Case {
        const char* method;
        std::optional<std::pair<const char*, PageFunction>> page;  // replaces one function
        Lines requests;   // what the page callback object received, in order
        Lines hostCalls;  // what the component recorded of its host calls
    };
    // Requests show bytes outside ASCII as escapes, the component's record holds the bytes
    // themselves: U+00E9 is C3 A9 in UTF-8, so it is written with doubled backslashes in the first
    // list and single ones in the second. A null text reaches the page as an empty string. A
    // failing readValue still gives true with an empty value, whereas GetHostInfo gives null as
    // soon as one answer is no text: a failing getUserAgent means getVersion is not asked, a
    // numeric version is noticed only after both were.
    const std::vector<Case> cases = {
        {"AddError",
         std::nullopt,
         {"addError(int32 65535, string \"Src\", string \"D\\xc3\\xa9sc\", int32 7)"},
         {"Host#1 host.AddError(65535, \"Src\", \"D\xc3\xa9sc\", 7) -> true"}},
        {"AddErrorNull",
         std::nullopt,
         {"addError(int32 3, string \"\", string \"\", int32 -2)"},
         {"Host#1 host.AddError(3, null, null, -2) -> true"}},
        {"Read",
         std::nullopt,
         {"readValue(string \"key\")"},
         {"Host#1 host.Read(\"key\") -> true, wstr:\"abc\", error 0"}},
        {"Read",
         std::pair<const char*, PageFunction>{"readValue",
                                              [](const auto&) { return Value(int32_t{-4}); }},
         {"readValue(string \"key\")"},
         {"Host#1 host.Read(\"key\") -> true, i32:-4, error 0"}},
        {"Read",
         std::pair<const char*, PageFunction>{"readValue", testbrowser::failingFunction()},
         {"readValue(string \"key\")"},
         {"Host#1 host.Read(\"key\") -> true, empty, error 0"}},
        {"Write",
         std::nullopt,
         {"writeValue(string \"k\", int32 5)"},
         {"Host#1 host.Write(\"k\", i32:5) -> true"}},
        {"Profile",
         std::nullopt,
         {"registerProfileAs(string \"prof\")"},
         {"Host#1 host.RegisterProfileAs(\"prof\") -> true"}},
        {"Event",
         std::nullopt,
         {"externalEvent(string \"s\", string \"\\xc3\\xa9\", string \"\")"},
         {"Host#1 host.ExternalEvent(\"s\", \"\xc3\xa9\", null) -> true"}},
        {"Status",
         std::nullopt,
         {"setStatusLine(string \"busy\")"},
         {"Host#1 host.SetStatusLine(\"busy\") -> true"}},
        {"Reset", std::nullopt, {"resetStatusLine()"}, {"Host#1 host.ResetStatusLine()"}},
        {"Ask",
         std::nullopt,
         {"queryBox(string \"Sure?\")"},
         {"Host#1 host.QueryHostInterface(0) -> 0x*",
          "Host#1 msgbox.ShowQueryBox(\"Sure?\") -> true, i32:1"}},
        {"Ask",
         std::pair<const char*, PageFunction>{"queryBox", [](const auto&) { return Value("yes"); }},
         {"queryBox(string \"Sure?\")"},
         {"Host#1 host.QueryHostInterface(0) -> 0x*",
          "Host#1 msgbox.ShowQueryBox(\"Sure?\") -> true, wstr:\"yes\""}},
        {"Tell",
         std::nullopt,
         {"messageBox(string \"Hi\")"},
         {"Host#1 host.QueryHostInterface(0) -> 0x*",
          "Host#1 msgbox.ShowMessageBox(\"Hi\") -> true"}},
        {"Info",
         std::nullopt,
         {"getUserAgent()", "getVersion()"},
         {"Host#1 host.QueryHostInterface(1) -> 0x*",
          "Host#1 platform.GetHostInfo() -> version \"9.9\", userAgent \"UA/1\", kind 2"}},
        {"Info",
         std::pair<const char*, PageFunction>{"getVersion",
                                              [](const auto&) { return Value(int32_t{9}); }},
         {"getUserAgent()", "getVersion()"},
         {"Host#1 host.QueryHostInterface(1) -> 0x*", "Host#1 platform.GetHostInfo() -> null"}},
        {"Info",
         std::pair<const char*, PageFunction>{"getUserAgent", testbrowser::failingFunction()},
         {"getUserAgent()"},
         {"Host#1 host.QueryHostInterface(1) -> 0x*", "Host#1 platform.GetHostInfo() -> null"}},
        {"Query",
         std::nullopt,
         {},
         {"Host#1 host.QueryHostInterface(2) -> null",
          "Host#1 host.QueryHostInterface(-1) -> null"}},
        {"Depth",
         std::nullopt,
         {},
         {"Host#1 host.SetEventBufferDepth(-3) -> true",
          "Host#1 host.GetEventBufferDepth() -> -3"}},
        {"Clean", std::nullopt, {}, {"Host#1 host.CleanEventBuffer()"}},
    };
    for (const Case& c : cases) {
        // Several cases share a method name, so the expected calls are shown on failure instead of
        // the name alone.
        SCOPED_TRACE(::testing::PrintToString(c.hostCalls));
        component.configure(kHost);
        // The defaults are defined anew for each case because the one before may have replaced a
        // function; the number -4 answered by readValue, for instance, would otherwise stay. The
        // case's own function has to follow, to win over the default.
        definePage();
        if (c.page) callback.defineFunction(c.page->first, c.page->second);
        ObjectRef site = makeSite(u"Host");
        // Making the site leaves entries in the log, the host pointers among them. Both records
        // are emptied after it so that the comparisons below see the one call alone.
        component.clearLog();
        browser.clearPageCalls();
        // Counted after the site exists, so blocks that belong to the site or its component do not
        // enter the difference.
        const int64_t heapBefore = hostHeapBlocksInUse();
        const Reply reply = callExt(site, c.method);
        EXPECT_TRUE(reply.ok) << reply.exception.value_or("");
        // Events and the status line arrive when the browser delivers them.
        browser.runPendingCalls();
        // Compared as a whole list, so an additional request or a changed order fails as well as a
        // missing one. The empty lists of Query, Depth and Clean show that these are answered
        // without asking the page.
        EXPECT_EQ(pageRequests(), c.requests);
        // Addresses differ from run to run; withoutPointers turns them into 0x*, which still tells
        // an answered interface from null.
        EXPECT_EQ(withoutPointers(hostCallsIn(component.log())), c.hostCalls);
        EXPECT_EQ(hostHeapBlocksInUse(), heapBefore) << "the component gave its answers back";
        // The depth is shared by the whole process, not kept per site: the Depth case leaves it at
        // -3, and without this line the cases after it would run with that.
        eventBufferDepth.store(kInitialEventBufferDepth);
        // The reference goes before its instance is replaced, so no site of the old instance is
        // held into the next case.
        site.reset();
        newInstance();
    }
}

// Uses the host's interfaces without the component in between: it takes the pointer
// QueryHostInterface answers, converts it to the interface with the callable table and calls
// through that. This pins the memory layout that components rely on, which the text records of the
// other tests cannot show.
TEST_F(HostServicesTest, TheMessageBoxAndPlatformInterfacesLieOnePointerAfterTheirTablePointers) {
    ObjectRef site = makeSite(u"Host");
    // The pointers are read out of what the component logged when it received them, so this has to
    // happen before the log is cleared.
    const HostPointers host = hostPointersOf(component.log());
    ASSERT_NE(host.base, nullptr);
    IAddInDefBaseEx* extended = host.extended();
    IInterface* msgBoxPart = extended->table->QueryHostInterface(extended, 0);
    IInterface* platformPart = extended->table->QueryHostInterface(extended, 1);
    ASSERT_NE(msgBoxPart, nullptr);
    ASSERT_NE(platformPart, nullptr);
    // Only 0 and 1 name an interface; 2 is the first number beyond them and must give null, not a
    // pointer past the last part.
    EXPECT_EQ(extended->table->QueryHostInterface(extended, 2), nullptr);
    EXPECT_NE(msgBoxPart, platformPart);
    // The answered part is reserved: it holds nothing, the table pointer lies before it.
    EXPECT_EQ(*reinterpret_cast<void**>(msgBoxPart), nullptr);
    // Read as a bare pointer on purpose: a component that took this address for the start of an
    // interface would find a null table here.
    EXPECT_EQ(*reinterpret_cast<void**>(platformPart), nullptr);

    definePage();
    // The answered address cannot be called through as it is. MsgBoxFromInterface, like
    // PlatformInfoFromInterface below, leads from the reserved part back to the interface, whose
    // own pointer is then passed as the first argument of each call.
    IMsgBoxN* box = MsgBoxFromInterface(msgBoxPart);
    EXPECT_TRUE(box->table->ShowMessageBox(box, u"through the part"));
    IPlatformInfoN* info = PlatformInfoFromInterface(platformPart);
    // The block belongs to the host and is only read here. Its texts are copied into strings for
    // the comparison, since comparing the raw pointers would compare addresses.
    const HostInfo* block = info->table->GetHostInfo(info);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::u16string(block->userAgent), u"UA/1");
    EXPECT_EQ(std::u16string(block->version), u"9.9");
    EXPECT_EQ(block->applicationKind, 2);
    EXPECT_EQ(pageRequests(),
              (Lines{"messageBox(string \"through the part\")", "getUserAgent()", "getVersion()"}));
}

// Two reads in one method must not share storage: if the second answer overwrote the first, or the
// component could free only one of them, the log or the block count would show it.
TEST_F(HostServicesTest, ReadTwiceGivesEachItsOwnAnswerAndTheComponentFreesBoth) {
    int reads = 0;
    definePage();
    // Defined after definePage, which would otherwise put "abc" back. The counter makes the
    // answers differ: the first call raises reads to 1 and gives "first", the next raises it to 2
    // and gives "second".
    callback.defineFunction(
        "readValue", [&reads](const auto&) { return Value(++reads == 1 ? "first" : "second"); });
    ObjectRef site = makeSite(u"Host");
    component.clearLog();
    const int64_t heapBefore = hostHeapBlocksInUse();
    EXPECT_TRUE(callExt(site, "ReadTwice").ok);
    EXPECT_EQ(hostCallsIn(component.log()),
              (Lines{"Host#1 host.Read(\"key\") -> true, wstr:\"first\", error 0",
                     "Host#1 host.Read(\"key\") -> true, wstr:\"second\", error 0"}));
    // An unchanged count means that both text answers, which the component had to free itself,
    // have gone back to the host heap.
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
    // The browser's books show the first answer released once, the second kept by the holder
    // until the site ends.
}

// Sends one record of each listed kind through a single method and checks what the page received.
// To cover a further kind, add a row: the component's description is built from the same table.
TEST_F(HostServicesTest, WriteSendsEveryRecordKindAsItsScriptValue) {
    struct Case {
        const char* literal;
        Value sent;
    };
    // Whole numbers of up to 32 bits arrive as int32 with their bits kept, so u32 4294967295
    // becomes -1 and uint 2147483648 becomes -2147483648, written as a subtraction because
    // 2147483648 is no int literal. A date counts days from 30 December 1899: 36526 is 1 January
    // 2000 and .5 is noon. The time lists the fields of a C tm, with months from 0 and years from
    // 1900, so 2,1,100 is 2 February 2000. Both become text ending in a newline. Blob, ref and
    // code have no script value and arrive as the empty one.
    const Case cases[] = {
        {"empty", Value()},
        {"null", Value(nullptr)},
        {"i8:-2", Value(int32_t{-2})},
        {"u8:255", Value(int32_t{255})},
        {"i16:-300", Value(int32_t{-300})},
        {"u16:65535", Value(int32_t{65535})},
        {"i32:-7", Value(int32_t{-7})},
        {"u32:4294967295", Value(int32_t{-1})},
        {"int:8", Value(int32_t{8})},
        {"uint:2147483648", Value(int32_t{-2147483647 - 1})},
        {"f32:1.5", Value(1.5)},
        {"f64:-2.25", Value(-2.25)},
        {"bool:true", Value(true)},
        {"bool:false", Value(false)},
        {"str:\"ab\"", Value("ab")},
        {"wstr:\"\\u00e9t\\u00e9\"", Value("\xc3\xa9t\xc3\xa9")},
        {"date:36526.5", Value("Sat Jan 01 12:00:00 2000\n")},
        {"time:5,4,3,2,1,100,3,31,0", Value("Wed Feb 02 03:04:05 2000\n")},
        {"blob", Value()},
        {"ref:i32:1", Value()},
        {"code:9", Value()},
    };
    // One class with one method, whose steps follow in the order of the table. That order is what
    // lets the i-th request be compared with the i-th case further down.
    std::string description = "class Writer\n  method Write 0\n";
    for (const Case& c : cases) {
        description += std::string("    do Write \"k\" ") + c.literal + "\n";
    }
    component.configure(description);
    definePage();
    ObjectRef site = makeSite(u"Writer");
    browser.clearPageCalls();
    const int64_t heapBefore = hostHeapBlocksInUse();
    EXPECT_TRUE(callExt(site, "Write").ok);
    const std::vector<PageCall> writes = callback.callsTo("writeValue");
    // Stops the test when a write is missing, since the loop would otherwise compare requests with
    // the wrong rows or read past the table.
    ASSERT_EQ(writes.size(), std::size(cases));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(cases[i].literal);
        ASSERT_EQ(writes[i].args.size(), 2u);
        EXPECT_EQ(writes[i].args[0], Value("k"));
        EXPECT_EQ(writes[i].args[1], cases[i].sent);
    }
    // Kinds that reach the page as an empty value count as sent too: the component is told true
    // for them as for the rest.
    for (const std::string& line : hostCallsIn(component.log())) {
        EXPECT_TRUE(line.ends_with("-> true")) << line;
    }
    // The component gave back its own payloads: the host freed none of them.
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
}

// The host must not keep the first answers for later calls. The second round gives other texts, so
// a remembered version or user agent would show in the component's record, and a question left out
// would show in the page's list.
TEST_F(HostServicesTest, GetHostInfoAsksThePageAgainEachTime) {
    // Each round of questions gets answers of its own.
    const char* const userAgents[] = {"UA1", "UA2"};
    const char* const versions[] = {"V1", "V2"};
    // Number of the current round. It moves on in getVersion because that is asked last: round one
    // reads index 0 for both, then asked becomes 1 and round two reads UA2 and V2. The arrays hold
    // two rounds, so a third call of GetHostInfo would read past them.
    int asked = 0;
    definePage();
    callback.defineFunction("getUserAgent", [&](const auto&) { return Value(userAgents[asked]); });
    callback.defineFunction("getVersion", [&](const auto&) { return Value(versions[asked++]); });
    ObjectRef site = makeSite(u"Host");
    component.clearLog();
    EXPECT_TRUE(callExt(site, "InfoTwice").ok);
    EXPECT_EQ(
        withoutPointers(hostCallsIn(component.log())),
        (Lines{"Host#1 host.QueryHostInterface(1) -> 0x*",
               "Host#1 platform.GetHostInfo() -> version \"V1\", userAgent \"UA1\", kind 2",
               "Host#1 host.QueryHostInterface(1) -> 0x*",
               "Host#1 platform.GetHostInfo() -> version \"V2\", userAgent \"UA2\", kind 2"}));
    EXPECT_EQ(pageRequests(),
              (Lines{"getUserAgent()", "getVersion()", "getUserAgent()", "getVersion()"}));
}

// How the synchronous services answer when they cannot do their work: the component's record
// line without a site, and when made on a thread of the component's own.
struct Refusal {
    // Name of the method in the description, the same in the classes Host and Threaded.
    const char* method;
    // The line of the service itself; the QueryHostInterface line that comes before it for message
    // boxes and host info is not part of it.
    const char* withoutSite;
    const char* offMainThread;  // the method run on a thread of the component's own
};

// The order is part of the contract: the test without a site picks rows by number, 0 for AddError
// up to 6 for Info, so a new row belongs at the end. Rows say Host#1 in both columns; the thread
// test puts its own class name in.
const Refusal kRefusals[] = {
    {"AddError", "Host#1 host.AddError(65535, \"Src\", \"D\xc3\xa9sc\", 7) -> false",
     "Host#1 host.AddError(65535, \"Src\", \"D\xc3\xa9sc\", 7) -> false [own thread]"},
    {"Read", "Host#1 host.Read(\"key\") -> false, empty, error 0",
     "Host#1 host.Read(\"key\") -> false, empty, error 0 [own thread]"},
    {"Write", "Host#1 host.Write(\"k\", i32:5) -> false",
     "Host#1 host.Write(\"k\", i32:5) -> false [own thread]"},
    {"Profile", "Host#1 host.RegisterProfileAs(\"prof\") -> false",
     "Host#1 host.RegisterProfileAs(\"prof\") -> false [own thread]"},
    {"Tell", "Host#1 msgbox.ShowMessageBox(\"Hi\") -> false",
     "Host#1 msgbox.ShowMessageBox(\"Hi\") -> false [own thread]"},
    {"Ask", "Host#1 msgbox.ShowQueryBox(\"Sure?\") -> false, empty",
     "Host#1 msgbox.ShowQueryBox(\"Sure?\") -> false, empty [own thread]"},
    {"Info", "Host#1 platform.GetHostInfo() -> null",
     "Host#1 platform.GetHostInfo() -> null [own thread]"},
};

// A refusal must still be a proper answer: false, null, 0 or an empty value, with nothing sent or
// queued. QueryHostInterface goes on giving pointers, so it is the service behind the pointer that
// refuses.
TEST_F(HostServicesTest, WithoutASiteEveryServiceRefusesAndCallsNothing) {
    // An adapter that was never given a site: its component works, its host refuses.
    IAdapterContext* adapter = makeNativeAdapter(npp);
    ASSERT_NE(adapter, nullptr);
    // The component is created directly on the adapter, where otherwise a site would do it. No
    // site owns this adapter either, so the test has to end it itself at the bottom.
    adapter->createObject(u"Host", test_components::kFullComponent);
    ASSERT_TRUE(adapter->hasObject());
    const HostPointers host = hostPointersOf(component.log());
    ASSERT_NE(host.memory, nullptr);
    definePage();
    // Unlike the synchronous services, events and the status line have no row in kRefusals and are
    // written out here. Their false differs from the true they give when an event is dropped at
    // depth zero.
    const struct {
        const char16_t* method;
        Lines hostCalls;
    } cases[] = {
        {u"AddError", {kRefusals[0].withoutSite}},
        {u"Read", {kRefusals[1].withoutSite}},
        {u"Write", {kRefusals[2].withoutSite}},
        {u"Profile", {kRefusals[3].withoutSite}},
        {u"Tell", {"Host#1 host.QueryHostInterface(0) -> 0x*", kRefusals[4].withoutSite}},
        {u"Ask", {"Host#1 host.QueryHostInterface(0) -> 0x*", kRefusals[5].withoutSite}},
        {u"Info", {"Host#1 host.QueryHostInterface(1) -> 0x*", kRefusals[6].withoutSite}},
        {u"Event", {"Host#1 host.ExternalEvent(\"s\", \"\xc3\xa9\", null) -> false"}},
        {u"Status", {"Host#1 host.SetStatusLine(\"busy\") -> false"}},
        {u"Reset", {"Host#1 host.ResetStatusLine()"}},
        {u"Depth",
         {"Host#1 host.SetEventBufferDepth(-3) -> false",
          "Host#1 host.GetEventBufferDepth() -> 0"}},
        {u"Clean", {"Host#1 host.CleanEventBuffer()"}},
    };
    for (const auto& c : cases) {
        component.clearLog();
        NPVariant input = voidValue();
        NPVariant result = voidValue();
        adapter->callMethod(c.method, input, nullptr, result);
        EXPECT_EQ(withoutPointers(hostCallsIn(component.log())), c.hostCalls);
    }
    // A refused SetEventBufferDepth must not touch the shared value, or one adapter without a site
    // would change the depth for the others.
    EXPECT_EQ(eventBufferDepth.load(), kInitialEventBufferDepth) << "the depth was not set";
    // Checked besides the page's list, because a posted event would wait here and not yet appear
    // among the requests.
    EXPECT_EQ(browser.pendingCalls(), 0u);
    EXPECT_EQ(pageRequests(), Lines{});

    // The memory manager needs no site.
    void* block = nullptr;
    EXPECT_TRUE(host.memory->table->Allocate(host.memory, &block, 4));
    host.memory->table->Free(host.memory, &block);
    // The component's object is shut down while its adapter still exists; destroy then ends the
    // adapter, which must not be used afterwards.
    adapter->shutdownObject();
    adapter->destroy();
}

// The synchronous services need the browser, which may be called on its main thread only, so from
// another thread they refuse at once. Posting an event is different: it is queued on any thread
// and delivered later on the main one.
TEST_F(HostServicesTest, OffTheMainThreadSynchronousServicesRefuseWithoutABrowserCall) {
    component.configure(std::string(kHost) + R"(
    class Threaded
      method AddError 0
        do AddError 65535 "Src" "D\u00e9sc" 7 thread
      method Read 0
        do Read "key" thread
      method Write 0
        do Write "k" i32:5 thread
      method Profile 0
        do RegisterProfileAs "prof" thread
      method Tell 0
        do ShowMessageBox "Hi" thread
      method Ask 0
        do ShowQueryBox "Sure?" thread
      method Info 0
        do GetHostInfo thread
      method Event 0
        do ExternalEvent "s" "t" "u" thread
    )");
    definePage();
    ObjectRef site = makeSite(u"Threaded");
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.method);
        component.clearLog();
        EXPECT_TRUE(callExt(site, r.method).ok);
        Lines calls = hostCallsIn(component.log());
        // Message boxes and host info first ask for their interface, which adds a line that the
        // table leaves out. Dropping it lets one comparison serve all rows.
        std::erase_if(calls, [](const std::string& line) {
            return line.find("QueryHostInterface") != std::string::npos;
        });
        // Only the first four characters, "Host", are exchanged: "Host#1 host.Read" becomes
        // "Threaded#1 host.Read", and the lower-case host after it stays.
        std::string expected = r.offMainThread;
        expected.replace(0, 4, "Threaded");
        EXPECT_EQ(calls, Lines{expected});
    }
    EXPECT_EQ(pageRequests(), Lines{}) << "nothing reached the page";
    // The asynchronous services serve any thread.
    component.clearLog();
    EXPECT_TRUE(callExt(site, "Event").ok);
    EXPECT_EQ(hostCallsIn(component.log()),
              Lines{"Threaded#1 host.ExternalEvent(\"s\", \"t\", \"u\") -> true [own thread]"});
    // Exactly one call was waiting, the event just posted; the refused services before it had
    // queued nothing either.
    EXPECT_EQ(browser.runPendingCalls(), 1u);
    EXPECT_EQ(pageRequests(), Lines{"externalEvent(string \"s\", string \"t\", string \"u\")"});
}

// When the browser has no memory for the arguments, the service must give up before calling the
// page and leave the component a valid, empty answer. The site is shared by the cases, so each
// also shows that the refusal before it did no lasting harm.
TEST_F(HostServicesTest, WithoutMemoryForTheRequestAServiceAnswersFalseAndLeavesTheRecord) {
    const struct {
        const char16_t* method;
        std::string hostCall;
    } cases[] = {
        {u"AddError", "Host#1 host.AddError(65535, \"Src\", \"D\xc3\xa9sc\", 7) -> false"},
        {u"Read", "Host#1 host.Read(\"key\") -> false, empty, error 0"},
        {u"Write", "Host#1 host.Write(\"k\", i32:5) -> false"},
        {u"Profile", "Host#1 host.RegisterProfileAs(\"prof\") -> false"},
        {u"Tell", "Host#1 msgbox.ShowMessageBox(\"Hi\") -> false"},
        {u"Ask", "Host#1 msgbox.ShowQueryBox(\"Sure?\") -> false, empty"},
    };
    definePage();
    ObjectRef site = makeSite(u"Host");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostCall);
        component.clearLog();
        // The request's first text cannot be made.
        browser.failAllocation(1);
        // Called through run and not callExt, with the fault set directly before, so that the
        // first allocation to fail is the request's and not one made for a script call.
        run(site, c.method);
        // Lifted at once, so that a fault still waiting cannot strike the next case.
        browser.clearFaults();
        Lines calls = hostCallsIn(component.log());
        std::erase_if(calls, [](const std::string& line) {
            return line.find("QueryHostInterface") != std::string::npos;
        });
        EXPECT_EQ(calls, Lines{c.hostCall});
    }
    EXPECT_EQ(pageRequests(), Lines{});
}

// Dropping is no failure to the component: each call answers true, where a host without a site
// answers false. The depth is set by the method's first step, so it must already hold for the
// steps after it.
TEST_F(HostServicesTest, AtDepthZeroEveryEventIsDroppedAndStillAnswersTrue) {
    definePage();
    ObjectRef site = makeSite(u"Host");
    component.clearLog();
    EXPECT_TRUE(callExt(site, "Dropped").ok);
    EXPECT_EQ(hostCallsIn(component.log()),
              (Lines{"Host#1 host.SetEventBufferDepth(0) -> true",
                     "Host#1 host.ExternalEvent(\"a\", \"b\", \"c\") -> true",
                     "Host#1 host.SetStatusLine(\"s\") -> true", "Host#1 host.ResetStatusLine()"}));
    // Looked at before running anything: the events are dropped when posted, not queued and then
    // thrown away on delivery.
    EXPECT_EQ(browser.pendingCalls(), 0u);
    EXPECT_EQ(browser.runPendingCalls(), 0u);
    EXPECT_EQ(pageRequests(), Lines{});
}

// The component may outlive the instance and keep its host pointers. They must stay callable after
// destroy, with the answers of a host that has no site, and only the memory manager goes on
// working.
TEST_F(HostServicesTest, OnceTheInstanceIsGoneTheHostAnswersAsWithoutASite) {
    definePage();
    ObjectRef site = makeSite(u"Host");
    // Taken while the instance lives; the calls below go through these kept pointers and not
    // through the site.
    const HostPointers host = hostPointersOf(component.log());
    ASSERT_NE(host.base, nullptr);
    ASSERT_NE(host.memory, nullptr);
    // The page still holds the site; the instance ends.
    instance->destroy();
    browser.clearPageCalls();
    const IAddInDefBaseTable& t = host.table();
    EXPECT_FALSE(t.ExternalEvent(host.base, u"a", u"b", u"c"));
    EXPECT_FALSE(t.SetStatusLine(host.base, u"s"));
    t.ResetStatusLine(host.base);
    EXPECT_FALSE(t.AddError(host.base, 1, u"s", u"d", 0));
    EXPECT_FALSE(t.RegisterProfileAs(host.base, u"p"));
    // Starts at -1 so that the 0 expected below proves that Read set the code even though it
    // refused.
    int32_t code = -1;
    NativeValue answer{};
    EXPECT_FALSE(t.Read(host.base, u"key", &answer, &code, nullptr));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer.type, static_cast<NativeTypeCode>(NativeType::Empty));
    EXPECT_EQ(t.GetEventBufferDepth(host.base), 0);
    // The depth reads as 0 and cannot be set, the same pair of answers as for an adapter that
    // never had a site.
    EXPECT_FALSE(t.SetEventBufferDepth(host.base, 1));
    IAddInDefBaseEx* extended = host.extended();
    IPlatformInfoN* info =
        PlatformInfoFromInterface(extended->table->QueryHostInterface(extended, 1));
    EXPECT_EQ(info->table->GetHostInfo(info), nullptr);
    void* block = nullptr;
    ASSERT_TRUE(host.memory->table->Allocate(host.memory, &block, 8));
    host.memory->table->Free(host.memory, &block);
    EXPECT_NE(block, nullptr) << "Free leaves the pointer as it was";
    EXPECT_EQ(browser.pendingCalls(), 0u);
    EXPECT_EQ(pageRequests(), Lines{});
}

// Allocate and Free are called through the table as a component would, and the heap's count is
// followed from step to step.
TEST_F(HostServicesTest, TheMemoryManagerServesEveryoneAndLeavesTheCallersPointer) {
    ObjectRef site = makeSite(u"Host");
    const HostPointers host = hostPointersOf(component.log());
    ASSERT_NE(host.memory, nullptr);
    const IMemoryManagerTable& m = *host.memory->table;
    const int64_t heapBefore = hostHeapBlocksInUse();
    EXPECT_FALSE(m.Allocate(host.memory, nullptr, 16)) << "no place for the block";
    void* block = nullptr;
    ASSERT_TRUE(m.Allocate(host.memory, &block, 16));
    ASSERT_NE(block, nullptr);
    // One more block and not two: the refused call without a place for its result took nothing.
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore + 1);
    // Free receives the address of the pointer and so could clear it. The copy shows that it does
    // not, which means the caller is left with a pointer it must not use again.
    void* const given = block;
    m.Free(host.memory, &block);
    EXPECT_EQ(block, given);
    EXPECT_EQ(hostHeapBlocksInUse(), heapBefore);
    // No place at all is accepted too and has no effect; the test only has to get past this call.
    m.Free(host.memory, nullptr);
}

}  // namespace
}  // namespace tolvex::native_tests
