#include "zeplo/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Zeplo {
namespace Error {

namespace {

// glibc invents "Unknown error N" for codes it has no text for; that counts
// as no text.
bool IsInventedText(const char* text, int code)
{
    char invented[64];
    std::snprintf(invented, sizeof invented, "Unknown error %d", code);
    return std::strcmp(text, invented) == 0;
}

}  // namespace

int GetLastError() { return errno; }

std::string GetErrorString(int code)
{
    char buf[1024];
    const char* text = strerror_r(code, buf, sizeof buf);
    if (text == nullptr || IsInventedText(text, code))
        return std::string();
    return std::string(text);
}

bool IsTimedOut(int code) { return code == ETIMEDOUT; }
bool IsAddressInUse(int code) { return code == EADDRINUSE; }
bool IsConnectionRefused(int code) { return code == ECONNREFUSED; }

namespace {

// A code without text also reports why the look-up failed (glibc has no
// text for the code: EINVAL), once; a failure there prints no further line.
void Report(int code, bool explainLookUp)
{
    std::string text = GetErrorString(code);
    if (text.empty()) {
        std::fputs("Couldn't print error message\n", stderr);
        if (!explainLookUp)
            return;
        Report(EINVAL, false);
    }
    std::fprintf(stderr, "System error [%d]: %s\n", code, text.c_str());
    std::fflush(stderr);
}

}  // namespace

void PrintSystemError(int code)
{
    int saved = errno;
    Report(code, true);
    errno = saved;
}

}  // namespace Error
}  // namespace Zeplo
