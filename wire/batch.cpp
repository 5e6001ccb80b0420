/*
 * Codes the two parts of a batch header, the packet count and the packet lengths, to and from
 * memory. One static coder serves both directions of each part, with the operation passed in
 * choosing encoding or decoding. Only the decoding functions check the batch limits. The count has
 * to be decoded first, because it gives the size of the encoded lengths.
 */
#include "wire/batch.h"

#include "wire/pdr.h"

namespace TVL {

const char* batch_ResultText(int result)
{
    switch (result) {
    case BATCH_OK:
        return "ok";
    case BATCH_BAD_ENCODING:
        return "bad encoding";
    case BATCH_TOO_MANY_PACKETS:
        return "too many packets";
    case BATCH_BAD_PACKET_SIZE:
        return "bad packet size";
    case BATCH_TOO_LARGE:
        return "batch too large";
    case BATCH_CLOSED:
        return "connection closed";
    case BATCH_CUT_SHORT:
        return "connection closed inside a batch";
    case BATCH_IO_FAILED:
        return "socket call failed";
    case BATCH_NO_MEMORY:
        return "no memory for the batch";
    }
    return "unknown result";
}

static int code_Count(uint32_t* count, char* buf, enum pdr_op op)
{
    PDR pdrs;
    pdrmem_create(&pdrs, buf, BatchCountBytes, op);
    return pdr_uint32(&pdrs, count) ? BATCH_OK : BATCH_BAD_ENCODING;
}

static int code_Lengths(uint32_t* lengths, uint32_t count, char* buf, enum pdr_op op)
{
    PDR pdrs;
    pdrmem_create(&pdrs, buf, batch_LengthsBytes(count), op);
    int ok = pdr_vector(&pdrs, reinterpret_cast<char*>(lengths), count, sizeof(uint32_t),
                        pdr_proc<pdr_uint32>);
    return ok ? BATCH_OK : BATCH_BAD_ENCODING;
}

int batch_encode_Count(uint32_t count, char* buf)
{
    return code_Count(&count, buf, PDR_ENCODE);
}

int batch_decode_Count(char* buf, uint32_t* count)
{
    int result = code_Count(count, buf, PDR_DECODE);
    // The count is already stored when it is refused, so callers must go by the result.
    if (result == BATCH_OK && *count > BatchMaxPackets)
        return BATCH_TOO_MANY_PACKETS;
    return result;
}

int batch_encode_Lengths(uint32_t* lengths, uint32_t count, char* buf)
{
    return code_Lengths(lengths, count, buf, PDR_ENCODE);
}

// Every encoding of a packet has its header, so a length of 0 is no packet.
int batch_decode_Lengths(char* buf, uint32_t count, uint32_t* lengths, uint64_t* total)
{
    // Checked before decoding, which writes count entries to lengths.
    if (count > BatchMaxPackets)
        return BATCH_TOO_MANY_PACKETS;
    int result = code_Lengths(lengths, count, buf, PDR_DECODE);
    if (result != BATCH_OK)
        return result;
    // 64 bits wide because a million lengths of 256 MiB would overflow 32 bits.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (lengths[i] == 0 || lengths[i] > BatchMaxPacketBytes)
            return BATCH_BAD_PACKET_SIZE;
        sum += lengths[i];
    }
    // Lengths can pass one by one and still fail here: four of 256 MiB make exactly 1 GiB and
    // pass, five do not.
    if (sum > BatchMaxBytes)
        return BATCH_TOO_LARGE;
    *total = sum;
    return BATCH_OK;
}

}  // namespace TVL
