#ifndef TAVLO_PDR_H
#define TAVLO_PDR_H

// PDR: values to bytes and back over a memory buffer. Every coder takes the
// stream first and a pointer to the value second, returns 1 on success and 0
// on failure, and acts by the stream's operation: PDR_ENCODE writes,
// PDR_DECODE reads (allocating strings and arrays with malloc), PDR_FREE
// releases what a decode allocated.
//
// Wire form: byte 0 is the byte-order byte (0 from every writer), then the
// values back to back in the writer's byte order without padding. A reader
// that finds a byte-order byte other than 0 reverses every number it reads.

#include <cstddef>
#include <cstdint>

enum pdr_op { PDR_FREE = 0, PDR_ENCODE = 1, PDR_DECODE = 2 };

struct PDR;

// The generic coder form used by arrays, vectors, references and pdr_sizeof;
// the third argument is a length limit for coders that take one.
typedef int (*pdrproc_t)(PDR*, void*, uint32_t);

struct pdr_ops {
    int (*x_putchar)(PDR*, const char*);
    int (*x_getchar)(PDR*, char*);
    int (*x_putint16)(PDR*, const int16_t*);
    int (*x_getint16)(PDR*, int16_t*);
    int (*x_putint32)(PDR*, const int32_t*);
    int (*x_getint32)(PDR*, int32_t*);
    int (*x_putint64)(PDR*, const int64_t*);
    int (*x_getint64)(PDR*, int64_t*);
    int (*x_putfloat)(PDR*, const float*);
    int (*x_getfloat)(PDR*, float*);
    int (*x_putdouble)(PDR*, const double*);
    int (*x_getdouble)(PDR*, double*);
    int (*x_putbytes)(PDR*, const char*, size_t);
    int (*x_getbytes)(PDR*, char*, size_t);
    int (*x_setpostn)(PDR*, size_t);
    size_t (*x_getpostn)(PDR*);
    char* (*x_inline)(PDR*, size_t);
    void (*x_destroy)(PDR*);
};

// One encoding or decoding run; lives on the caller's stack.
struct PDR {
    pdr_op p_op;
    const pdr_ops* ops;
    char* cursor;
    char* base;
    // Bytes left after the cursor; the running byte count of a counting stream.
    size_t left;
    // Set by the first operation that ran out of bytes: every later one fails.
    bool failed;
    // Scratch buffer of the counting stream's inline operation.
    size_t scratch_size;
};

// The byte-order byte every encoder writes first.
extern const char local_bo;

void pdrmem_create(PDR* pdrs, char* buf, size_t size, pdr_op op);

int pdr_void(PDR* pdrs, void* value, uint32_t limit);
int pdr_char(PDR* pdrs, char* value);
int pdr_uchar(PDR* pdrs, unsigned char* value);
int pdr_int16(PDR* pdrs, int16_t* value);
int pdr_uint16(PDR* pdrs, uint16_t* value);
int pdr_int32(PDR* pdrs, int32_t* value);
int pdr_uint32(PDR* pdrs, uint32_t* value);
int pdr_int64(PDR* pdrs, int64_t* value);
int pdr_uint64(PDR* pdrs, uint64_t* value);
int pdr_float(PDR* pdrs, float* value);
int pdr_double(PDR* pdrs, double* value);
// Written as a signed 32-bit number.
int pdr_bool(PDR* pdrs, int* value);
int pdr_enum(PDR* pdrs, int* value);

// n raw bytes, no length.
int pdr_opaque(PDR* pdrs, char* bytes, size_t n);
// A 32-bit count, then the bytes. Decode allocates when *bytes is null.
int pdr_bytes(PDR* pdrs, char** bytes, uint32_t* count, uint32_t maxcount);
// A 32-bit length counting the NUL, then the characters and the NUL.
int pdr_string(PDR* pdrs, char** str, uint32_t maxlength);
int pdr_wrapstring(PDR* pdrs, char** str);
// An object of the given size coded by proc; decode allocates it zero-filled.
int pdr_reference(PDR* pdrs, char** objp, size_t objsize, pdrproc_t proc);
// A bool telling whether an object follows, then the object.
int pdr_pointer(PDR* pdrs, char** objp, size_t objsize, pdrproc_t proc);
// A 32-bit element count, then the elements. A decoded count is checked
// against the bytes left, at least elwire_min bytes per element, before the
// array is allocated.
int pdr_array(PDR* pdrs, char** addrp, uint32_t* countp, uint32_t maxcount, size_t elsize,
              pdrproc_t elproc, size_t elwire_min = 1);
// A fixed number of elements, no count.
int pdr_vector(PDR* pdrs, char* basep, uint32_t nelem, size_t elsize, pdrproc_t elproc);

// Bytes a memory encoding of the value takes, byte-order byte included; 0
// when the coder fails.
size_t pdr_sizeof(pdrproc_t proc, void* value);
int pdr_free(pdrproc_t proc, void* value);

// Element i of size n: destination byte j is source byte n-1-j.
void pdr_swap_copy(void* dst, const void* src, size_t count, size_t size);
size_t pdr_swap_inplace(void* buf, size_t count, size_t size);
void pdr_swap_one(void* dst, const void* src, size_t size);

// The generic form of a typed coder: pdr_proc<pdr_uint32>.
template <typename F>
struct pdr_coder_arg;
template <typename T>
struct pdr_coder_arg<int (*)(PDR*, T*)> {
    typedef T type;
};
template <auto F>
int pdr_proc(PDR* pdrs, void* value, uint32_t)
{
    return F(pdrs, static_cast<typename pdr_coder_arg<decltype(F)>::type*>(value));
}

#endif
