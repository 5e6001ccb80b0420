// The memory and counting streams behind the PDR coders.
#include <cstdlib>
#include <cstring>

#include "wire/pdr.h"
#include "wire/wire_trace.h"
#include "zeplo/assert.h"

// An encoding stream puts this byte first. A decoder that finds another value there reverses the
// bytes of the numbers it reads.
const char local_bo = 0;

// Reverses the bytes within each number and keeps the numbers in order: 01 02 03 04 becomes 04 03
// 02 01. The buffers must not overlap, since output is written before all the input is read;
// pdr_swap_inplace serves that case.
void pdr_swap_copy(void* dst, const void* src, size_t count, size_t size)
{
    char* out = static_cast<char*>(dst);
    const char* in = static_cast<const char*>(src);
    for (size_t e = 0; e < count; e++, out += size, in += size)
        for (size_t j = 0; j < size; j++)
            out[j] = in[size - 1 - j];
}

// Exchanges mirrored bytes up to the middle of each number: two exchanges for a size of 4, none
// for a size of 1. Returns the bytes covered.
size_t pdr_swap_inplace(void* buf, size_t count, size_t size)
{
    char* p = static_cast<char*>(buf);
    for (size_t e = 0; e < count; e++, p += size)
        for (size_t j = 0; j < size / 2; j++) {
            char c = p[j];
            p[j] = p[size - 1 - j];
            p[size - 1 - j] = c;
        }
    return count * size;
}

void pdr_swap_one(void* dst, const void* src, size_t size)
{
    pdr_swap_copy(dst, src, 1, size);
}

namespace {

// Claims n bytes at the cursor; a stream that ran short once stays failed.
char* take(PDR* pdrs, size_t n)
{
    // A short request moves nothing but marks the stream, so smaller ones fail afterwards too:
    // with 3 bytes left, asking for 4 and then for 1 gives null both times.
    if (pdrs->failed || n > pdrs->left) {
        pdrs->failed = true;
        return nullptr;
    }
    char* at = pdrs->cursor;
    pdrs->cursor += n;
    pdrs->left -= n;
    return at;
}

// Numbers are written in this machine's byte order; any swapping is left to the reader. They are
// copied with memcpy because the byte-order byte in front leaves the cursor unaligned.
template <typename T>
int mem_put(PDR* pdrs, const T* value)
{
    ZEPLO_ASSERT(pdrs->p_op == PDR_ENCODE);
    char* at = take(pdrs, sizeof(T));
    if (at == nullptr)
        return 0;
    memcpy(at, value, sizeof(T));
    return 1;
}

template <typename T, bool Swap>
int mem_get(PDR* pdrs, T* value)
{
    ZEPLO_ASSERT(pdrs->p_op == PDR_DECODE);
    const char* at = take(pdrs, sizeof(T));
    if (at == nullptr)
        return 0;
    // The choice is part of the type, made once when pdrmem_create picks the table, so no value
    // has to test the stream's byte order.
    if (Swap)
        pdr_swap_one(value, at, sizeof(T));
    else
        memcpy(value, at, sizeof(T));
    return 1;
}

int mem_putchar(PDR* pdrs, const char* c)
{
    char* at = take(pdrs, 1);
    if (at == nullptr)
        return 0;
    *at = *c;
    return 1;
}

int mem_getchar(PDR* pdrs, char* c)
{
    const char* at = take(pdrs, 1);
    if (at == nullptr)
        return 0;
    *c = *at;
    return 1;
}

int mem_putbytes(PDR* pdrs, const char* bytes, size_t n)
{
    char* at = take(pdrs, n);
    if (at == nullptr)
        return 0;
    memcpy(at, bytes, n);
    return 1;
}

int mem_getbytes(PDR* pdrs, char* bytes, size_t n)
{
    size_t left = pdrs->left;
    const char* at = take(pdrs, n);
    if (at == nullptr) {
        // The shortfall as the negative count it is, shown unsigned.
        wire_trace(5, "Not enough data left: %u\n", static_cast<unsigned>(left - n));
        return 0;
    }
    memcpy(bytes, at, n);
    return 1;
}

// The position counts from the start of the buffer and so includes the byte-order byte: a newly
// created encoding stream with room for it stands at 1.
size_t mem_getpostn(PDR* pdrs)
{
    size_t difference = static_cast<size_t>(pdrs->cursor - pdrs->base);
    ZEPLO_ASSERT(difference < UINT32_MAX);
    return difference;
}

int mem_setpostn(PDR* pdrs, size_t offset)
{
    // The end is recomputed from the cursor, as only the remainder is stored: cursor at 4 with 6
    // left gives 10, and moving to 7 then leaves 3. Moving to the end itself is allowed. A failed
    // stream stays failed after a move.
    size_t end = static_cast<size_t>(pdrs->cursor - pdrs->base) + pdrs->left;
    if (offset > end)
        return 0;
    pdrs->cursor = pdrs->base + offset;
    pdrs->left = end - offset;
    return 1;
}

// Hands out the next n bytes of the buffer itself. They are not swapped, so a caller decoding
// numbers from them must see to the byte order.
char* mem_inline(PDR* pdrs, size_t n)
{
    return take(pdrs, n);
}

void mem_destroy(PDR*) {}

// The counting stream: every put adds its width, every get fails.
template <typename T>
int count_put(PDR* pdrs, const T*)
{
    // Here left grows from put to put: it holds the bytes counted so far, not those remaining.
    pdrs->left += sizeof(T);
    return 1;
}

template <typename T>
int count_get(PDR*, T*)
{
    return 0;
}

int count_putbytes(PDR* pdrs, const char*, size_t n)
{
    pdrs->left += n;
    return 1;
}

int count_getbytes(PDR*, char*, size_t)
{
    return 0;
}

int count_setpostn(PDR*, size_t)
{
    return 0;
}

size_t count_getpostn(PDR* pdrs)
{
    return pdrs->left;
}

// Gives the encoder scratch memory to write into while only the size matters. One block serves all
// calls, so a later call may overwrite or free what an earlier one returned.
char* count_inline(PDR* pdrs, size_t n)
{
    if (n == 0 || pdrs->p_op != PDR_ENCODE)
        return nullptr;
    if (n > pdrs->scratch_size) {
        char* scratch = static_cast<char*>(malloc(n));
        if (scratch == nullptr)
            return nullptr;
        // The old block is freed only once the new one exists, so a failed malloc leaves the
        // stream as it was.
        free(pdrs->base);
        pdrs->base = pdrs->cursor = scratch;
        pdrs->scratch_size = n;
    }
    pdrs->left += n;
    return pdrs->base;
}

void count_destroy(PDR* pdrs)
{
    free(pdrs->base);
    pdrs->base = pdrs->cursor = nullptr;
    pdrs->scratch_size = 0;
}

// The entries are positional and must follow the member order of pdr_ops. Only the multi-byte gets
// depend on Swap.
template <bool Swap>
constexpr pdr_ops memory_ops = {
    mem_putchar,
    mem_getchar,
    mem_put<int16_t>,
    mem_get<int16_t, Swap>,
    mem_put<int32_t>,
    mem_get<int32_t, Swap>,
    mem_put<int64_t>,
    mem_get<int64_t, Swap>,
    mem_put<float>,
    mem_get<float, Swap>,
    mem_put<double>,
    mem_get<double, Swap>,
    mem_putbytes,
    mem_getbytes,
    mem_setpostn,
    mem_getpostn,
    mem_inline,
    mem_destroy,
};

constexpr pdr_ops counting_ops = {
    count_put<char>,
    count_get<char>,
    count_put<int16_t>,
    count_get<int16_t>,
    count_put<int32_t>,
    count_get<int32_t>,
    count_put<int64_t>,
    count_get<int64_t>,
    count_put<float>,
    count_get<float>,
    count_put<double>,
    count_get<double>,
    count_putbytes,
    count_getbytes,
    count_setpostn,
    count_getpostn,
    count_inline,
    count_destroy,
};

}  // namespace

// Encoding writes the byte-order byte at once and decoding consumes it, while freeing leaves buf
// alone, which may then be null. Nothing is returned: a buffer too small for that byte leaves the
// stream failed, and the first value coded reports it.
void pdrmem_create(PDR* pdrs, char* buf, size_t size, pdr_op op)
{
    pdrs->p_op = op;
    pdrs->ops = &memory_ops<false>;
    pdrs->cursor = pdrs->base = buf;
    pdrs->left = size;
    pdrs->failed = false;
    pdrs->scratch_size = 0;
    if (op == PDR_ENCODE) {
        char bo = local_bo;
        pdr_char(pdrs, &bo);
    } else if (op == PDR_DECODE) {
        char remote_bo = local_bo;
        if (pdr_char(pdrs, &remote_bo) && remote_bo != local_bo)
            pdrs->ops = &memory_ops<true>;
    }
}

// Runs proc as an encoder over the counting stream. A uint32_t gives 1 + 4 = 5 bytes. Since a
// success is at least 1, a result of 0 means that proc failed.
size_t pdr_sizeof(pdrproc_t proc, void* value)
{
    PDR pdrs;
    pdrs.p_op = PDR_ENCODE;
    pdrs.ops = &counting_ops;
    pdrs.cursor = pdrs.base = nullptr;
    pdrs.left = 1;  // the byte-order byte
    pdrs.failed = false;
    pdrs.scratch_size = 0;
    int ok = proc(&pdrs, value, UINT32_MAX);
    // Destroying releases the scratch block but keeps left, which is read next.
    pdrs.ops->x_destroy(&pdrs);
    return ok ? pdrs.left : 0;
}

// Releases what value owns by running its own coder with PDR_FREE; the memory of value itself
// stays with the caller.
int pdr_free(pdrproc_t proc, void* value)
{
    PDR pdrs;
    pdrmem_create(&pdrs, nullptr, 0, PDR_FREE);
    return proc(&pdrs, value, UINT32_MAX);
}
