#ifndef TAVLO_ERROR_H
#define TAVLO_ERROR_H

#include <atomic>
#include <cstdarg>

#include "tavlo/types.h"

namespace TVL {

enum ErrorCode {
    ERR_NONE = 0,
    ERR_TOPOLOGY_FORMAT,
    ERR_TOPOLOGY_CYCLE,
    ERR_TOPOLOGY_NOTCONNECTED,
    ERR_NETWORK_FAILURE,
    ERR_FORMATSTR_MISMATCH,
    ERR_PACKING,
    ERR_INTERNAL,
    ERR_SYSTEM,
    ERR_BAD_CODE
};

struct ErrorDef {
    int32_t code;
    int32_t level;
    int32_t response;
    const char* msg;
};

extern const ErrorDef ErrorTable[];

// Remembers the last failure recorded on an object and reports it.
class Error {
public:
    Error();
    virtual ~Error();

    // Records code, formats the report (cut at 1024 bytes) and prints it when
    // the code's response asks for it. The rank is accepted and not used.
    virtual void error(int code, Rank rank, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void print_Error(const char* text) const;
    bool has_Error() const { return error_code.load(std::memory_order_relaxed) != ERR_NONE; }
    int get_Error() const { return error_code.load(std::memory_order_relaxed); }

protected:
    // Shared by overrides of error(): formats into buf (size 1024).
    static void format_Report(char* buf, const char* fmt, va_list args);
    void record(int code, const char* text);
    static void print_Line(int code, const char* text);

    // Several threads may record on one object (a shared packet, a peer):
    // last writer wins.
    std::atomic<int> error_code;
};

}  // namespace TVL

#endif
