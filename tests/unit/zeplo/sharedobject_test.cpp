/*
 * Loads a shared object built for the test, reads a function and a variable from it, and checks
 * the error text after a missing symbol and after failed loads. The error string is read straight
 * after the call that failed, so that it belongs to that failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zeplo/sharedobject.h"

namespace {

TEST(SharedObject, LoadsAndLooksUpSymbols)
{
    std::unique_ptr<Zeplo::SharedObject> object(Zeplo::SharedObject::Load(TEST_OBJECT_PATH));
    ASSERT_NE(nullptr, object);
    EXPECT_STREQ(TEST_OBJECT_PATH, object->GetPath());
    EXPECT_NE(nullptr, object->GetHandle());

    auto answer = reinterpret_cast<int (*)()>(object->GetSymbol("zeplo_test_answer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());
    // For a variable GetSymbol gives its address, here that of a const char*, so one dereference
    // yields the string.
    auto format = static_cast<const char**>(object->GetSymbol("zeplo_test_answer_format_string"));
    ASSERT_NE(nullptr, format);
    EXPECT_STREQ("%d", *format);

    EXPECT_EQ(nullptr, object->GetSymbol("zeplo_test_missing"));
    ASSERT_NE(nullptr, Zeplo::SharedObject::GetErrorString());
    EXPECT_NE(std::string::npos, std::string(Zeplo::SharedObject::GetErrorString()).find("zeplo_test_missing"));
}

TEST(SharedObject, FailedLoadGivesTheReason)
{
    // The second path exists but is no loadable object, so its reason is matched by the path
    // alone.
    struct Case {
        const char* path;
        const char* reasonHas;
    } cases[] = {
        {"/nonexistent/libnothing.so", "No such file"},
        {"/proc/self/cmdline", "/proc/self/cmdline"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nullptr, Zeplo::SharedObject::Load(c.path)) << c.path;
        const char* reason = Zeplo::SharedObject::GetErrorString();
        ASSERT_NE(nullptr, reason);
        EXPECT_NE(std::string::npos, std::string(reason).find(c.reasonHas)) << reason;
    }
}

}  // namespace
