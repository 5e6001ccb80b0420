#ifndef TAVLO_LW_ERROR_H
#define TAVLO_LW_ERROR_H

#include <cstdint>

// The error codes and table of this library: the full library's rows 0 to 8.
enum LwErrorCode {
    ERR_NONE = 0,
    ERR_TOPOLOGY_FORMAT,
    ERR_TOPOLOGY_CYCLE,
    ERR_TOPOLOGY_NOTCONNECTED,
    ERR_NETWORK_FAILURE,
    ERR_FORMATSTR_MISMATCH,
    ERR_PACKING,
    ERR_INTERNAL,
    ERR_SYSTEM,
    LW_ERR_COUNT
};

struct LwErrorDef {
    int32_t code;
    int32_t level;
    int32_t response;
    const char* msg;
};

extern const LwErrorDef LwErrorTable[LW_ERR_COUNT];

// Formats the text into the process-wide 1024-byte buffer (longer text is
// cut); when the code's response is 1 or 3 prints it on standard error as
// the text, ": ", the message of the current errno and a newline. Stores
// nothing; the rank is not used. A code outside the table prints nothing.
void lw_error(int code, uint32_t rank, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#endif
