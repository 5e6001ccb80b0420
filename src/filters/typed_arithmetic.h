#ifndef TAVLO_FILTERS_TYPED_ARITHMETIC_H
#define TAVLO_FILTERS_TYPED_ARITHMETIC_H

// Arithmetic over the scalar value types of packets, one family for all of
// them. Integers wrap in their width: the operations run in a wide unsigned
// type, where overflow is defined, and the result is cut back to the type.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "wire/datatype.h"
#include "wire/packet_coder.h"

namespace TVL {
namespace Arithmetic {

typedef __int128 Int128;
typedef unsigned __int128 UInt128;

// The unsigned type T's operations run in: never narrower than 64 bits, so
// no operand is promoted to a signed int on the way.
template <typename T>
struct Wide {
    typedef uint64_t type;
};
template <>
struct Wide<Int128> {
    typedef UInt128 type;
};
template <>
struct Wide<UInt128> {
    typedef UInt128 type;
};

template <typename T>
constexpr bool is_Float()
{
    return std::is_floating_point<T>::value;
}

template <typename T>
T add(T a, T b)
{
    typedef typename Wide<T>::type W;
    if constexpr (is_Float<T>())
        return a + b;
    else
        return static_cast<T>(static_cast<W>(a) + static_cast<W>(b));
}

template <typename T>
T multiply(T value, T n)
{
    typedef typename Wide<T>::type W;
    if constexpr (is_Float<T>())
        return value * n;
    else
        return static_cast<T>(static_cast<W>(value) * static_cast<W>(n));
}

// n is not 0. The smallest signed value divided by -1 wraps to itself.
template <typename T>
T divide(T value, T n)
{
    typedef typename Wide<T>::type W;
    if constexpr (is_Float<T>())
        return value / n;
    else if (T(-1) < T(0) && n == T(-1))
        return static_cast<T>(W(0) - static_cast<W>(value));
    else
        return value / n;
}

template <typename T>
T min(T a, T b)
{
    return a < b ? a : b;
}

template <typename T>
T max(T a, T b)
{
    return a > b ? a : b;
}

// Where a weighted sum of values of T adds up: integers of up to 32 bits
// in 64 bits, 64-bit integers in 128, floating values in double.
template <typename T>
using Accumulator = typename std::conditional<
    is_Float<T>(), double,
    typename std::conditional<(sizeof(T) <= 4), int64_t, Int128>::type>::type;

template <typename T>
struct Type {
    typedef T type;
};

// Calls visit(Type<T>()) with the C++ type of a scalar code; false, and no
// call, for any other code.
template <class Visitor>
bool visit_Scalar(DataType code, Visitor&& visit)
{
    switch (code) {
    case DT_CHAR: visit(Type<int8_t>()); return true;
    case DT_UCHAR: visit(Type<uint8_t>()); return true;
    case DT_INT16: visit(Type<int16_t>()); return true;
    case DT_UINT16: visit(Type<uint16_t>()); return true;
    case DT_INT32: visit(Type<int32_t>()); return true;
    case DT_UINT32: visit(Type<uint32_t>()); return true;
    case DT_INT64: visit(Type<int64_t>()); return true;
    case DT_UINT64: visit(Type<uint64_t>()); return true;
    case DT_FLOAT: visit(Type<float>()); return true;
    case DT_DOUBLE: visit(Type<double>()); return true;
    default: return false;
    }
}

inline bool is_Scalar(DataType code)
{
    return visit_Scalar(code, [](auto) {});
}

// The element's value as T, which must be its type's.
template <typename T>
T value_Of(const DataElement& e)
{
    T v;
    memcpy(&v, &e.val, sizeof v);
    return v;
}

}  // namespace Arithmetic
}  // namespace TVL

#endif
