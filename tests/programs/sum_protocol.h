#ifndef TAVLO_TEST_SUM_PROTOCOL_H
#define TAVLO_TEST_SUM_PROTOCOL_H

// The built-in-filter test protocol: tag 101 with a data-type code asks
// every back-end for its fixed value of that type, which the sum filter adds
// up on the way to the front-end; tag 100 ends the test.

#include <cstdint>

namespace Sum {

const int32_t PROT_EXIT = 100;
const int32_t PROT_SUM = 101;

const int CharValue = 7;
const int UCharValue = 7;
const int Int16Value = -17;
const unsigned UInt16Value = 17;
const int32_t Int32Value = -17;
const uint32_t UInt32Value = 17;
const int64_t Int64Value = -17;
const uint64_t UInt64Value = 17;
const float FloatValue = 123.456f;
const double DoubleValue = 123.456;

}  // namespace Sum

#endif
