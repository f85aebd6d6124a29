// The instance record as the browser drives it: the window reaches the scriptable object only
// once that object exists, and each later window replaces the one before.
#include <gtest/gtest.h>

#include "plugin/scriptable.h"
#include "support/core_fixture.h"

namespace tolvex {
namespace {

using InstanceTest = testing::CoreTest;

TEST_F(InstanceTest, WindowsBeforeTheScriptableObjectAreLostLaterOnesReplaceEachOther) {
    NPWindow early{};
    NPWindow first{};
    NPWindow second{};
    EXPECT_EQ(instance->setWindow(&early), NPERR_NO_ERROR);
    testbrowser::ObjectRef service = instance->scriptableObject();
    ASSERT_TRUE(service);
    auto* object = ScriptableObjectBase::fromScriptObject(service.get());
    EXPECT_EQ(object->window, nullptr) << "the object starts with no window";
    EXPECT_EQ(instance->setWindow(&first), NPERR_NO_ERROR);
    EXPECT_EQ(object->window, &first);
    EXPECT_EQ(instance->setWindow(&second), NPERR_NO_ERROR);
    EXPECT_EQ(object->window, &second);
    EXPECT_EQ(object->instance(), npp) << "made for the instance that asked";
}

}  // namespace
}  // namespace tolvex
