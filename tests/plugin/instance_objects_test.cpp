// An instance's end reaches its objects: each object of the instance that is still alive hands
// in its references once, in the order the objects were made, while objects of another instance
// are left alone. A reference handed in may be given back at once (the bin out of room) and end
// other objects of the instance, or the object being handed in, in the middle of the walk: those
// are neither handed in after their end nor reached in freed memory. A hand-in may even end the
// instance's objects again from within the walk: the inner walk hands in the rest, once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugin/holders.h"
#include "plugin/scriptable.h"
#include "support/allocation_faults.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using testbrowser::ObjectRef;

// A script object that logs its hand-in and its end by name. It holds references to other
// objects (or to itself) of its own: it hands them in at its instance's end, or gives them back
// at its own end before that, as the plug-in's classes do.
class Tracked : public ScriptableObjectBase {
  public:
    using ScriptableObjectBase::ScriptableObjectBase;
    ~Tracked() override {
        record("end " + name);
        if (!instanceGone()) {
            for (NPObject* object : held) browser().releaseobject(object);
        }
    }

    void instanceDestroyed(ReleaseBin& bin) noexcept override {
        record("hand-in " + name);
        for (NPObject* object : std::exchange(held, {})) bin.keep(object);
        if (endsItsInstanceAgain) releaseInstanceObjects(instance(), bin);
    }

    std::string name;
    std::vector<NPObject*> held;
    // Its hand-in ends its instance's objects again, from within the walk.
    bool endsItsInstanceAgain = false;

    static inline std::vector<std::string> log;
    static NPClass scriptClass;

  private:
    // The log is the test's, not the plug-in's: its allocations never fail.
    static void record(std::string line) {
        const testing::CodeScope testCode(false);
        log.push_back(std::move(line));
    }
};

NPClass Tracked::scriptClass = scriptClassFor<Tracked>();

struct Holding {
    char holder;
    char held;
};

struct WalkCase {
    const char* name;
    // Each holder takes a reference of its own to the held object and the page lets go of the
    // held one, so the holder's is the last.
    std::vector<Holding> holdings;
    // Without room, the bin gives every reference back as it comes in.
    bool binHasRoom;
    // The object whose hand-in walks the instance's objects again (none: 0).
    char walksAgain;
    // The log from the start of the walk to the bin's end.
    std::vector<std::string> expected;
};

const WalkCase walkCases[] = {
    {"NothingHeld", {}, false, 0, {"hand-in A", "hand-in B", "hand-in C", "hand-in D"}},
    {"ALaterObjectKeptInTheBin",
     {{'A', 'B'}},
     true,
     0,
     {"hand-in A", "hand-in B", "hand-in C", "hand-in D", "end B"}},
    {"ALaterObjectEndsBeforeItsTurn",
     {{'A', 'B'}},
     false,
     0,
     {"hand-in A", "end B", "hand-in C", "hand-in D"}},
    {"AnEarlierObjectEndsAfterItsTurn",
     {{'D', 'A'}},
     false,
     0,
     {"hand-in A", "hand-in B", "hand-in C", "hand-in D", "end A"}},
    {"TheObjectHandedInEndsOnceItsHandInIsOver",
     {{'A', 'A'}},
     false,
     0,
     {"hand-in A", "end A", "hand-in B", "hand-in C", "hand-in D"}},
    {"AnObjectThatEndsEndsTheNext",
     {{'A', 'B'}, {'B', 'C'}},
     false,
     0,
     {"hand-in A", "end B", "end C", "hand-in D"}},
    {"EveryOtherObjectEnds",
     {{'B', 'A'}, {'B', 'C'}, {'B', 'D'}},
     false,
     0,
     {"hand-in A", "hand-in B", "end A", "end C", "end D"}},
    {"AHandInThatWalksTheInstanceAgain",
     {{'B', 'C'}},
     false,
     'B',
     {"hand-in A", "hand-in B", "end C", "hand-in D"}},
};

class InstanceObjectsWalk : public testing::CoreTest,
                            public ::testing::WithParamInterface<WalkCase> {
  protected:
    InstanceObjectsWalk() { Tracked::log.clear(); }
    ~InstanceObjectsWalk() override { Tracked::log.clear(); }

    Tracked& make(NPP owner, char name) {
        NPObject* object =
            testbrowser::Browser::functionTable()->createobject(owner, &Tracked::scriptClass);
        EXPECT_NE(object, nullptr);
        auto* tracked = static_cast<Tracked*>(ScriptableObjectBase::fromScriptObject(object));
        tracked->name = std::string(1, name);
        pageRefs[name] = ObjectRef::adopt(browser, object);
        objects[name] = tracked;
        return *tracked;
    }

    // The hand-ins logged, in order.
    static std::vector<std::string> handIns() {
        std::vector<std::string> found;
        for (const std::string& line : Tracked::log) {
            if (line.starts_with("hand-in ")) found.push_back(line);
        }
        return found;
    }

    std::map<char, ObjectRef> pageRefs;
    std::map<char, Tracked*> objects;
};

TEST_P(InstanceObjectsWalk, HandsInEachLiveObjectOnceInTheOrderMade) {
    const WalkCase& walk = GetParam();
    testbrowser::Instance& ending = plugin->newInstance();
    ASSERT_TRUE(ending.alive());
    // Objects of the test's other instance come between those of the ending one.
    make(ending.npp(), 'A');
    make(npp, 'X');
    make(ending.npp(), 'B');
    make(ending.npp(), 'C');
    make(npp, 'Y');
    make(ending.npp(), 'D');
    for (const Holding& holding : walk.holdings) {
        objects[holding.holder]->held.push_back(
            tolvex::browser().retainobject(objects[holding.held]));
    }
    for (const Holding& holding : walk.holdings) pageRefs[holding.held].reset();
    if (walk.walksAgain) objects[walk.walksAgain]->endsItsInstanceAgain = true;

    {
        testing::AllocationFaults faults;
        ReleaseBin bin;
        if (!walk.binHasRoom) {
            faults.failNth(1, testing::AllocationFaults::Heap::OperatorNew,
                           testing::AllocationFaults::Mode::FromThenOn);
        }
        faults.asPlugin([&] { releaseInstanceObjects(ending.npp(), bin); });
        if (!walk.binHasRoom && !walk.holdings.empty()) {
            EXPECT_GT(faults.refused(), 0u) << "the bin had no room for what came in";
        }
        faults.failNth(0);
    }
    EXPECT_EQ(Tracked::log, walk.expected);

    // The instance's end is over; the other instance's objects meet theirs at its own end.
    Tracked::log.clear();
    EXPECT_EQ(ending.destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(handIns(), std::vector<std::string>{}) << "each object is handed in once";
    EXPECT_EQ(instance->destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(handIns(), (std::vector<std::string>{"hand-in X", "hand-in Y"}));
}

INSTANTIATE_TEST_SUITE_P(Teardown, InstanceObjectsWalk, ::testing::ValuesIn(walkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tolvex
