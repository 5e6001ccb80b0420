/*
 * Measures a null-terminated token for the overload that takes a length.
 */
#include "wire/datatype.h"

#include <cstring>

namespace TVL {

DataType Fmt2Type(const char* token)
{
    return Fmt2Type(token, strlen(token));
}

}  // namespace TVL
