// The PDR coders: one function per value kind, each encoding, decoding or
// freeing by the stream's operation.
#include <cstdlib>
#include <cstring>

#include "wire/pdr.h"
#include "wire/wire_trace.h"

namespace {

// Runs the stream's put or get for one simple value.
template <typename T>
int code_simple(PDR* pdrs, T* value, int (*const pdr_ops::*put)(PDR*, const T*),
                int (*const pdr_ops::*get)(PDR*, T*))
{
    switch (pdrs->p_op) {
    case PDR_ENCODE:
        return (pdrs->ops->*put)(pdrs, value);
    case PDR_DECODE:
        return (pdrs->ops->*get)(pdrs, value);
    // A simple value owns no memory, so freeing succeeds without touching the stream. The counted
    // coders rely on this when they pass their count through here with PDR_FREE.
    case PDR_FREE:
        return 1;
    }
    return 0;
}

// Whether a decode may still read n bytes; checked before allocating for them.
bool bytes_left(const PDR* pdrs, size_t n)
{
    return !pdrs->failed && n <= pdrs->left;
}

}  // namespace

int pdr_void(PDR*, void*, uint32_t)
{
    return 1;
}

int pdr_char(PDR* pdrs, char* value)
{
    return code_simple(pdrs, value, &pdr_ops::x_putchar, &pdr_ops::x_getchar);
}

// The unsigned coders hand their value to the signed coder of the same width, which moves the
// bytes without interpreting them.
int pdr_uchar(PDR* pdrs, unsigned char* value)
{
    return pdr_char(pdrs, reinterpret_cast<char*>(value));
}

int pdr_int16(PDR* pdrs, int16_t* value)
{
    return code_simple(pdrs, value, &pdr_ops::x_putint16, &pdr_ops::x_getint16);
}

int pdr_uint16(PDR* pdrs, uint16_t* value)
{
    return pdr_int16(pdrs, reinterpret_cast<int16_t*>(value));
}

int pdr_int32(PDR* pdrs, int32_t* value)
{
    return code_simple(pdrs, value, &pdr_ops::x_putint32, &pdr_ops::x_getint32);
}

int pdr_uint32(PDR* pdrs, uint32_t* value)
{
    return pdr_int32(pdrs, reinterpret_cast<int32_t*>(value));
}

int pdr_int64(PDR* pdrs, int64_t* value)
{
    return code_simple(pdrs, value, &pdr_ops::x_putint64, &pdr_ops::x_getint64);
}

int pdr_uint64(PDR* pdrs, uint64_t* value)
{
    return pdr_int64(pdrs, reinterpret_cast<int64_t*>(value));
}

int pdr_float(PDR* pdrs, float* value)
{
    return code_simple(pdrs, value, &pdr_ops::x_putfloat, &pdr_ops::x_getfloat);
}

int pdr_double(PDR* pdrs, double* value)
{
    return code_simple(pdrs, value, &pdr_ops::x_putdouble, &pdr_ops::x_getdouble);
}

// The value passes through an int32_t, so it takes four bytes on the wire whatever the width of
// int.
int pdr_enum(PDR* pdrs, int* value)
{
    int32_t wire = static_cast<int32_t>(*value);
    if (!pdr_int32(pdrs, &wire))
        return 0;
    if (pdrs->p_op == PDR_DECODE)
        *value = wire;
    return 1;
}

// Four bytes on the wire, as for an enum. A decode stores the number as it came, not reduced to 0
// or 1.
int pdr_bool(PDR* pdrs, int* value)
{
    return pdr_enum(pdrs, value);
}

// Raw bytes without a length prefix: the reader must already know n. With n of 0 the stream is not
// called, so bytes may then be null.
int pdr_opaque(PDR* pdrs, char* bytes, size_t n)
{
    if (n == 0)
        return 1;
    switch (pdrs->p_op) {
    case PDR_FREE:
        return 1;
    case PDR_ENCODE:
        return pdrs->ops->x_putbytes(pdrs, bytes, n);
    case PDR_DECODE:
        wire_trace(5, "Calling pdr_getbytes ...\n");
        return pdrs->ops->x_getbytes(pdrs, bytes, n);
    }
    return 0;
}

// A 32-bit count, then that many bytes. A decode allocates when *bytes is null; otherwise it fills
// the caller's buffer, which must have room for maxcount bytes.
int pdr_bytes(PDR* pdrs, char** bytes, uint32_t* count, uint32_t maxcount)
{
    if (!pdr_uint32(pdrs, count))
        return 0;
    switch (pdrs->p_op) {
    case PDR_FREE:
        free(*bytes);
        *bytes = nullptr;
        return 1;
    case PDR_ENCODE:
        // The count is already in the stream when this limit refuses it, so a failed encode leaves
        // a partial encoding behind.
        return *count <= maxcount && pdr_opaque(pdrs, *bytes, *count);
    case PDR_DECODE:
        break;
    }
    if (*count > maxcount)
        return 0;
    // An empty decode succeeds and leaves *bytes as it was, so a null pointer stays null.
    if (*count == 0)
        return 1;
    bool allocated = *bytes == nullptr;
    if (allocated) {
        // A count of 1000 with 20 bytes left fails here, before memory is requested that the data
        // could not fill.
        if (!bytes_left(pdrs, *count))
            return 0;
        *bytes = static_cast<char*>(malloc(*count));
        if (*bytes == nullptr)
            return 0;
    }
    if (pdr_opaque(pdrs, *bytes, *count))
        return 1;
    // Only a buffer allocated by this call is released; one the caller passed in stays the
    // caller's.
    if (allocated) {
        free(*bytes);
        *bytes = nullptr;
    }
    return 0;
}

// The wire form is a 32-bit length that includes the NUL, then the characters and the NUL: "abc"
// travels as the number 4 and four bytes. A decode into a non-null *str needs room there for
// maxlength bytes.
int pdr_string(PDR* pdrs, char** str, uint32_t maxlength)
{
    // Freeing comes first because it needs no length and accepts a null *str, which an encode
    // refuses.
    if (pdrs->p_op == PDR_FREE) {
        free(*str);
        *str = nullptr;
        return 1;
    }
    uint32_t length = 0;
    if (pdrs->p_op == PDR_ENCODE) {
        if (*str == nullptr)
            return 0;
        size_t n = strlen(*str) + 1;
        if (n > UINT32_MAX)
            return 0;
        length = static_cast<uint32_t>(n);
    }
    // maxlength counts the NUL as well: a limit of 4 admits "abc" but not "abcd".
    if (!pdr_uint32(pdrs, &length) || length > maxlength)
        return 0;
    if (pdrs->p_op == PDR_ENCODE) {
        wire_trace(5, "Calling pdr_opaque ...\n");
        return pdr_opaque(pdrs, *str, length);
    }

    wire_trace_more(5, "String size+1: %u\n", length);
    // The length counts the NUL, which must be there and be the last byte.
    if (length == 0 || !bytes_left(pdrs, length))
        return 0;
    bool allocated = *str == nullptr;
    if (allocated) {
        wire_trace(5, "Allocating memory ...\n");
        *str = static_cast<char*>(malloc(length));
        if (*str == nullptr) {
            wire_trace(5, "Malloc failed\n");
            return 0;
        }
    }
    wire_trace(5, "Calling pdr_opaque ...\n");
    // The last byte is looked at only after the read succeeded; before that a fresh buffer is
    // uninitialized.
    if (pdr_opaque(pdrs, *str, length) && (*str)[length - 1] == '\0')
        return 1;
    if (allocated) {
        free(*str);
        *str = nullptr;
    }
    return 0;
}

int pdr_wrapstring(PDR* pdrs, char** str)
{
    return pdr_string(pdrs, str, UINT32_MAX - 1);
}

// Codes the object behind *objp with proc. Nothing on the wire says whether the object is there,
// so a null pointer cannot be encoded here; pdr_pointer is the coder for optional objects.
int pdr_reference(PDR* pdrs, char** objp, size_t objsize, pdrproc_t proc)
{
    bool allocated = false;
    if (*objp == nullptr) {
        switch (pdrs->p_op) {
        case PDR_FREE:
            return 1;
        case PDR_DECODE:
            *objp = static_cast<char*>(calloc(1, objsize));
            if (*objp == nullptr)
                return 0;
            allocated = true;
            break;
        case PDR_ENCODE:
            return 0;
        }
    }
    int ok = proc(pdrs, *objp, UINT32_MAX);
    // The object started zero-filled, so running proc again to free it releases the parts already
    // decoded and finds null pointers in the rest.
    if (!ok && allocated)
        pdr_free(proc, *objp);
    // The object's own block goes after its contents, and the pointer is cleared so that a second
    // free finds nothing to do.
    if (pdrs->p_op == PDR_FREE || (!ok && allocated)) {
        free(*objp);
        *objp = nullptr;
    }
    return ok;
}

// An optional object: a presence number comes first, and a null pointer is that number alone, as
// 0.
int pdr_pointer(PDR* pdrs, char** objp, size_t objsize, pdrproc_t proc)
{
    int more = *objp != nullptr;
    if (!pdr_bool(pdrs, &more))
        return 0;
    // A decode has replaced more with the sender's answer; encoding and freeing still hold the one
    // taken from *objp.
    if (!more) {
        *objp = nullptr;
        return 1;
    }
    return pdr_reference(pdrs, objp, objsize, proc);
}

namespace {

// Codes the elements in order at a stride of elsize bytes and stops at the first failure, leaving
// the later ones untouched.
int code_elements(PDR* pdrs, char* base, uint32_t count, size_t elsize, pdrproc_t elproc)
{
    for (uint32_t i = 0; i < count; i++)
        if (!elproc(pdrs, base + i * elsize, UINT32_MAX))
            return 0;
    return 1;
}

// Releases a decoded array; its unfilled elements are zero, which every
// coder frees as nothing.
void free_array(char** addrp, uint32_t count, size_t elsize, pdrproc_t elproc)
{
    PDR freeing;
    // Freeing moves no bytes, so this stream needs no buffer.
    pdrmem_create(&freeing, nullptr, 0, PDR_FREE);
    code_elements(&freeing, *addrp, count, elsize, elproc);
    free(*addrp);
    *addrp = nullptr;
}

// What start_Array leaves to do: ARRAY_DONE is success with no elements to code, ARRAY_CODE means
// that *addrp points to elements to walk.
enum ArrayStart { ARRAY_FAILED, ARRAY_DONE, ARRAY_CODE };

// Codes the count of a counted array and, on decode, allocates the array
// zero-filled, so that a partial one can be freed, once the count is known
// to fit in the bytes left.
ArrayStart start_Array(PDR* pdrs, char** addrp, uint32_t* countp, uint32_t maxcount, size_t elsize,
                       size_t elwire_min, bool* allocated)
{
    *allocated = false;
    if (!pdr_uint32(pdrs, countp))
        return ARRAY_FAILED;
    uint32_t count = *countp;
    // The limit does not apply to freeing, where the count only tells how many elements to
    // release.
    if (count > maxcount && pdrs->p_op != PDR_FREE)
        return ARRAY_FAILED;
    // An array that is already there is coded in place. For a decode it must have room for
    // maxcount elements.
    if (*addrp != nullptr)
        return ARRAY_CODE;
    switch (pdrs->p_op) {
    case PDR_FREE:
        return ARRAY_DONE;
    case PDR_ENCODE:
        // A null array can be encoded only when empty; the zero count just written is then its
        // whole encoding.
        return count == 0 ? ARRAY_DONE : ARRAY_FAILED;
    case PDR_DECODE:
        break;
    }
    // An empty array decodes to a null pointer. For others the quotient below is the largest count
    // that can fit: with 10 bytes left and elements of at least 4 bytes it is 2, so a count of 3
    // is refused.
    if (count == 0)
        return ARRAY_DONE;
    // Every element takes at least elwire_min bytes of what is left.
    if (pdrs->failed || count > pdrs->left / (elwire_min > 0 ? elwire_min : 1))
        return ARRAY_FAILED;
    *addrp = static_cast<char*>(calloc(count, elsize));
    if (*addrp == nullptr)
        return ARRAY_FAILED;
    *allocated = true;
    return ARRAY_CODE;
}

}  // namespace

// A 32-bit count, then each element through elproc. elwire_min must not exceed the smallest
// encoding of an element, or arrays that do fit are refused on decode.
int pdr_array(PDR* pdrs, char** addrp, uint32_t* countp, uint32_t maxcount, size_t elsize,
              pdrproc_t elproc, size_t elwire_min)
{
    bool allocated;
    ArrayStart start = start_Array(pdrs, addrp, countp, maxcount, elsize, elwire_min, &allocated);
    if (start != ARRAY_CODE)
        return start == ARRAY_DONE;

    int ok = code_elements(pdrs, *addrp, *countp, elsize, elproc);
    if (!ok && allocated) {
        // The count still holds the decoded value, so the walk covers the whole allocation, filled
        // or not.
        free_array(addrp, *countp, elsize, elproc);
    } else if (pdrs->p_op == PDR_FREE) {
        // The walk above has released what the elements own, so the block itself can go now.
        free(*addrp);
        *addrp = nullptr;
    }
    return ok;
}

// An array of fixed length: no count is written and no block allocated or freed, so both sides
// must agree on nelem.
int pdr_vector(PDR* pdrs, char* basep, uint32_t nelem, size_t elsize, pdrproc_t elproc)
{
    return code_elements(pdrs, basep, nelem, elsize, elproc);
}
