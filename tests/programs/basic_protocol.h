#ifndef TAVLO_TEST_BASIC_PROTOCOL_H
#define TAVLO_TEST_BASIC_PROTOCOL_H

// The basic test protocol: one packet per data type, echoed by every
// back-end on the stream it came on; tag 100 ends the test.

#include <cstdint>

namespace Basic {

enum Tag : int32_t {
    PROT_EXIT = 100,
    PROT_CHAR = 101,
    PROT_SHORT = 103,
    PROT_USHORT = 104,
    PROT_INT = 105,
    PROT_UINT = 106,
    PROT_LONG = 107,
    PROT_ULONG = 108,
    PROT_FLOAT = 109,
    PROT_DOUBLE = 110,
    PROT_STRING = 111,
    PROT_ALL = 112
};

const char AllFormat[] = "%c %uc %hd %uhd %d %ud %ld %uld %f %lf %s";

// The values of one PROT_ALL packet; the string is the holder's.
struct AllValues {
    char c;
    unsigned char uc;
    int16_t hd;
    uint16_t uhd;
    int32_t d;
    uint32_t ud;
    int64_t ld;
    uint64_t uld;
    float f;
    double lf;
    char* s;
};

}  // namespace Basic

#endif
