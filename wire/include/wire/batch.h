#ifndef TAVLO_BATCH_H
#define TAVLO_BATCH_H

#include <cstddef>
#include <cstdint>

// The header of a batch of packets on a data connection: the PDR encoding of
// the packet count, then the PDR encoding of the packet lengths without a
// count; the packets' own encodings follow back to back.

namespace TVL {

// Sizes no sender of this system reaches. A header past them is refused
// before anything is allocated for the batch.
const uint32_t BatchMaxPackets = 1000000;
const uint32_t BatchMaxPacketBytes = 256u << 20;
const uint64_t BatchMaxBytes = 1ull << 30;
// Above this many packets a receiver warns and still reads the batch.
const uint32_t BatchWarnPackets = 10000;

// Bytes of the encoded count (byte-order byte and 32-bit count).
const size_t BatchCountBytes = 5;

// Bytes of the encoded lengths of count packets.
inline size_t batch_LengthsBytes(uint32_t count)
{
    return 4 * static_cast<size_t>(count) + 1;
}

// Results of coding a batch header and of writing or reading a batch.
enum BatchResult {
    BATCH_OK = 0,
    BATCH_BAD_ENCODING,      // the PDR coder failed
    BATCH_TOO_MANY_PACKETS,  // count above BatchMaxPackets
    BATCH_BAD_PACKET_SIZE,   // a length of 0 or above BatchMaxPacketBytes
    BATCH_TOO_LARGE,         // lengths adding up to more than BatchMaxBytes
    BATCH_CLOSED,            // the peer closed the connection before the batch began
    BATCH_CUT_SHORT,         // the peer closed the connection inside the batch
    BATCH_IO_FAILED,         // a socket call failed (its channel reported why)
    BATCH_NO_MEMORY          // the receiver could not hold what the header announced
};

// Text for a result, for the reports of both ends.
const char* batch_ResultText(int result);

// buf holds BatchCountBytes.
int batch_encode_Count(uint32_t count, char* buf);
int batch_decode_Count(char* buf, uint32_t* count);

// buf holds batch_LengthsBytes(count); lengths holds count entries. Decoding
// checks every length and stores their sum in *total.
int batch_encode_Lengths(uint32_t* lengths, uint32_t count, char* buf);
int batch_decode_Lengths(char* buf, uint32_t count, uint32_t* lengths, uint64_t* total);

}  // namespace TVL

#endif
