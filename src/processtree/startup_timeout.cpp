#include "processtree/startup_timeout.h"

#include <cerrno>
#include <cstdlib>

namespace TVL {

namespace {

const int DefaultStartupTimeoutSeconds = 60;
// A day: longer waits are no waits at all, and milliseconds stay in an int.
const long MaxStartupTimeoutSeconds = 86400;

}  // namespace

int startup_TimeoutSeconds()
{
    const char* text = std::getenv("TAVLO_STARTUP_TIMEOUT");
    if (text == nullptr || *text == '\0')
        return DefaultStartupTimeoutSeconds;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > MaxStartupTimeoutSeconds)
        return DefaultStartupTimeoutSeconds;
    return static_cast<int>(value);
}

}  // namespace TVL
