/*
 * Checks how system error codes are classified, turned into text and printed, including codes the
 * system does not know. The expected texts and numbers are those of Linux.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "zeplo/error.h"

namespace {

TEST(Error, SocketErrorTests)
{
    EXPECT_TRUE(Zeplo::Error::IsTimedOut(ETIMEDOUT));
    EXPECT_TRUE(Zeplo::Error::IsAddressInUse(EADDRINUSE));
    EXPECT_TRUE(Zeplo::Error::IsConnectionRefused(ECONNREFUSED));
    EXPECT_FALSE(Zeplo::Error::IsTimedOut(ECONNREFUSED));
    EXPECT_FALSE(Zeplo::Error::IsAddressInUse(ETIMEDOUT));
    EXPECT_FALSE(Zeplo::Error::IsConnectionRefused(EADDRINUSE));
}

TEST(Error, TextOfKnownAndUnknownCodes)
{
    EXPECT_EQ("Connection refused", Zeplo::Error::GetErrorString(ECONNREFUSED));
    // Unknown codes give an empty text, not a placeholder.
    EXPECT_EQ("", Zeplo::Error::GetErrorString(99999));
    EXPECT_EQ("", Zeplo::Error::GetErrorString(-3));
}

TEST(Error, LastErrorIsErrno)
{
    errno = EACCES;
    EXPECT_EQ(EACCES, Zeplo::Error::GetLastError());
}

TEST(Error, PrintSystemErrorLines)
{
    // For 99999 no text is found, so a notice comes first, then the lookup's own error 22, and
    // last the requested code with nothing after the colon.
    struct Case {
        int code;
        std::string printed;
    } cases[] = {
        {ENOENT, "System error [2]: No such file or directory\n"},
        {99999, "Couldn't print error message\nSystem error [22]: Invalid argument\nSystem error [99999]: \n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        errno = EPERM;
        Zeplo::Error::PrintSystemError(c.code);
        // Saved at once, since fetching the captured output may itself change errno.
        int after = errno;
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStderr());
        EXPECT_EQ(EPERM, after) << "printing leaves the error number alone";
    }
}

}  // namespace
