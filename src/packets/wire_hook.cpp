// Wire traces print through the library's debug printer, gated by its level.
#include <cstdio>

#include "packets/utils.h"
#include "wire/wire_trace.h"

namespace {

void print_WireTrace(int, const char* file, int line, const char* fmt, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    TVL::debug_print(file, line, "", stderr, "%s", text);
}

[[maybe_unused]] const bool HookInstalled =
    (TVL::Wire::set_TraceHook(print_WireTrace, &TVL::OutputLevel), true);

}  // namespace
