/*
 * Checks packet values against a format string and makes deep, malloc'd copies of string and array
 * values, which the caller then owns.
 */
#include "wire/packet_values.h"

#include <cstdlib>

namespace TVL {

bool matches_Format(const DataElement* elements, uint32_t count, const char* fmt)
{
    FormatTokenizer tokens(fmt);
    DataType type;
    uint32_t i = 0;
    for (; tokens.next_Type(type); i++)
        if (i >= count || elements[i].type != type)
            return false;
    // Elements beyond the last token are a mismatch too: three elements against a format of two
    // types give false.
    return i == count;
}

char* copy_String(const char* s, size_t length)
{
    ZEPLO_ASSERT(s != NULL);
    char* copy = static_cast<char*>(malloc(length + 1));
    ZEPLO_ASSERT(copy != NULL);
    // The extra byte is the NUL, which must stand at s[length].
    memcpy(copy, s, length + 1);
    return copy;
}

void* copy_Array(const DataElement& e)
{
    if (e.length == 0)
        return nullptr;
    DataType element = element_Type(e.type);
    size_t bytes = e.length * memory_Size(element);
    void* tmp_array = malloc(bytes);
    ZEPLO_ASSERT(tmp_array != NULL);
    if (element != DT_STRING) {
        memcpy(tmp_array, e.val.ptr, bytes);
        return tmp_array;
    }
    char* const* strings = reinterpret_cast<char* const*>(e.val.ptr);
    // Each string gets its own block, as DataElement::release_Value frees them one by one before
    // the table.
    for (uint32_t j = 0; j < e.length; j++)
        static_cast<char**>(tmp_array)[j] = copy_String(strings[j], strlen(strings[j]));
    return tmp_array;
}

}  // namespace TVL
