#ifndef TAVLO_PACKET_VALUES_H
#define TAVLO_PACKET_VALUES_H

// The value side of a packet, for both libraries: elements from the
// caller's values, the check of a caller's format against a packet's
// elements, and the copy-out of values into the caller's variables.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/datatype.h"
#include "wire/packet_coder.h"
#include "zeplo/assert.h"

namespace TVL {

// Values given as variable arguments, with the usual promotions.
struct VaValues {
    va_list* args;

    void scalar(DataElement& e)
    {
        switch (e.type) {
        case DT_CHAR:
        case DT_UCHAR:
            e.val.c = static_cast<char>(va_arg(*args, int));
            break;
        case DT_INT16:
        case DT_UINT16:
            e.val.hd = static_cast<int16_t>(va_arg(*args, int));
            break;
        case DT_INT32:
        case DT_UINT32:
            e.val.d = va_arg(*args, int32_t);
            break;
        case DT_INT64:
        case DT_UINT64:
            e.val.ld = va_arg(*args, int64_t);
            break;
        case DT_FLOAT:
            e.val.f = static_cast<float>(va_arg(*args, double));
            break;
        case DT_DOUBLE:
            e.val.lf = va_arg(*args, double);
            break;
        default:
            ZEPLO_ASSERT(!"scalar type");
        }
    }
    char* pointer() { return va_arg(*args, char*); }
    uint32_t count() { return static_cast<uint32_t>(va_arg(*args, int)); }
};

// Values given as an array of pointers: one per scalar (pointing at the
// value) or string (the pointer itself), two per array (the array pointer,
// then a pointer to its 32-bit count).
struct ArrayValues {
    const void** data;
    size_t next;

    // The union's members all start at its first byte.
    void scalar(DataElement& e) { memcpy(&e.val, data[next++], memory_Size(e.type)); }
    char* pointer() { return static_cast<char*>(const_cast<void*>(data[next++])); }
    uint32_t count() { return *static_cast<const uint32_t*>(data[next++]); }
};

// Gives e the type and takes its value from the source. Strings and arrays
// are not copied.
template <class Source>
void take_Value(DataElement& e, DataType type, Source& source)
{
    ZEPLO_ASSERT(type != DT_UNKNOWN);
    e.type = type;
    if (is_ArrayType(type)) {
        e.val.ptr = source.pointer();
        e.length = source.count();
    } else if (type == DT_STRING) {
        e.val.ptr = source.pointer();
        e.length = e.val.ptr != nullptr ? static_cast<uint32_t>(strlen(e.val.ptr)) : 0;
    } else {
        source.scalar(e);
    }
}

// Whether the types of the elements are exactly the tokens of fmt.
bool matches_Format(const DataElement* elements, uint32_t count, const char* fmt);

// Where the copy-out writes: the caller's pointers as variable arguments or
// as an array.
struct VaTargets {
    va_list* args;
    void* next() { return va_arg(*args, void*); }
};

struct ArrayTargets {
    void** data;
    size_t index;
    void* next() { return data[index++]; }
};

// A fresh malloc'd copy of a string or array element's value; null for an
// empty array.
char* copy_String(const char* s, size_t length);
void* copy_Array(const DataElement& e);

// Writes one value to the caller: a scalar into the next pointer, a fresh
// copy of a string into the next char*, a fresh copy of an array and its
// count into the next two.
template <class Targets>
void copy_Out(const DataElement& e, Targets& targets)
{
    if (is_ArrayType(e.type)) {
        void** tmp_ptr = static_cast<void**>(targets.next());
        ZEPLO_ASSERT(tmp_ptr != NULL);
        uint32_t* count = static_cast<uint32_t*>(targets.next());
        ZEPLO_ASSERT(count != NULL);
        *tmp_ptr = copy_Array(e);
        *count = e.length;
    } else if (e.type == DT_STRING) {
        char** cpp = static_cast<char**>(targets.next());
        *cpp = copy_String(e.val.ptr, e.length);
    } else {
        memcpy(targets.next(), &e.val, memory_Size(e.type));
    }
}

}  // namespace TVL

#endif
