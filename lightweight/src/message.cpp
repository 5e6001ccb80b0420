/*
 * Moves packets over a connected socket in batches. On the wire a batch is a packet count, then
 * one length per packet, then the packets' bytes one after another. Message_send writes a batch of
 * one packet, while Message_recv reads a batch of any count the shared limits accept. Both depend
 * on exact transfers, which TVL_write and TVL_read provide by carrying on after short or
 * interrupted calls. Nothing marks the start of a batch, so a transfer that stops partway leaves
 * the connection unusable for the next one.
 */
#include "lw_message.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "lw_debug.h"
#include "lw_error.h"
#include "lw_ncio.h"
#include "lw_packet.h"
#include "wire/batch.h"

using TVL::BatchCountBytes;

// Returns len once the kernel has taken every byte, or -1. After -1 part of the data may already
// be on its way and the caller is not told how much, so the send cannot be resumed on the same
// connection.
ssize_t TVL_write(int sock, const void* bytes, size_t len)
{
    lw_printf(LW_DBG_DETAIL, "%d, %p, %zu\n", sock, bytes, len);
    const char* at = static_cast<const char*>(bytes);
    size_t sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE
        // would by default end the process before the failure could reach the caller.
        ssize_t n = send(sock, at + sent, len - sent, MSG_NOSIGNAL);
        // An interrupted call has sent nothing, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        sent += static_cast<size_t>(n);
    }
    lw_printf(LW_DBG_DETAIL, "send => %zu\n", sent);
    return static_cast<ssize_t>(sent);
}

// Returns len only when the whole amount has arrived, otherwise -1. The network argument is
// unused, which is why Network_recv_RawTopology can pass null.
ssize_t TVL_read(LwNetwork*, int sock, void* buf, size_t len)
{
    char* at = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        lw_printf(LW_DBG_DETAIL, "About to call recv\n");
        ssize_t n = recv(sock, at + got, len - got, 0);
        lw_printf(LW_DBG_DETAIL, "recv returned retval=%zd\n", n);
        // Zero means that the peer closed its end. It counts as a failure even before the first
        // byte, and without this test the loop would never end, as got would stop growing.
        if (n == 0)
            return -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            lw_printf(LW_DBG_FUNC, "premature return from recv(). Got %zu of %zu bytes. error: %s\n", got, len,
                      strerror(errno));
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    lw_printf(LW_DBG_DETAIL, "returning %zu\n", len);
    return static_cast<ssize_t>(len);
}

// Returns 0 when the packet is sent or the message holds none, and -1 on any failure. The message
// and its packet are left as they are, so the caller still owns both.
int Message_send(LwNetwork*, LwMessage* message, int sock)
{
    lw_printf(LW_DBG_FUNC, "Sending packets from message %p\n", static_cast<void*>(message));
    LwPacket* packet = message->packet;
    if (packet == nullptr) {
        lw_printf(LW_DBG_FUNC, "Nothing to send!\n");
        return 0;
    }
    char count_buf[BatchCountBytes];
    char lengths_buf[BatchCountBytes];
    uint32_t length = packet->buf_len;
    // Both headers are encoded before the first write, so an encoding failure leaves nothing half
    // sent.
    if (TVL::batch_encode_Count(1, count_buf) != TVL::BATCH_OK ||
        TVL::batch_encode_Lengths(&length, 1, lengths_buf) != TVL::BATCH_OK) {
        lw_printf(LW_DBG_FAIL, "pdr_uint32() failed\n");
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "Calling write(%d, %p, %zu to tell how many packets are going\n", sock,
              static_cast<void*>(count_buf), BatchCountBytes);
    if (TVL_write(sock, count_buf, BatchCountBytes) != static_cast<ssize_t>(BatchCountBytes)) {
        lw_printf(LW_DBG_FAIL, "TVL_write() failed\n");
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "Calling write(%d, %p, %zu)\n", sock, static_cast<void*>(lengths_buf), BatchCountBytes);
    if (TVL_write(sock, lengths_buf, BatchCountBytes) != static_cast<ssize_t>(BatchCountBytes)) {
        lw_printf(LW_DBG_FAIL, "TVL_write failed\n");
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "Calling NCSend(%d buffers, %u total bytes)\n", 1, length);
    NCBuf buffer = {length, packet->buf};
    ssize_t sent = NCSend(sock, &buffer, 1);
    // The length already sent promises this many bytes, so a short send is as much a failure as an
    // error.
    if (sent != static_cast<ssize_t>(length)) {
        lw_printf(LW_DBG_FUNC, "NCSend() returned %zd of %u bytes, errno = %d, nbuffers = %d\n", sent, length,
                  errno, 1);
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "msg(%p)_send() succeeded\n", static_cast<void*>(message));
    return 0;
}

namespace {

// Memory is taken as the bytes arrive, at most this much ahead of them at
// first and then doubling, so that sizes that lie reserve little.
const size_t ReadAheadBytes = 64u << 10;

// Reads exactly length bytes into a buffer from malloc that the caller
// frees; null when the read fails or there is no memory.
char* read_Growing(LwNetwork* net, int sock, size_t length)
{
    size_t capacity = length < ReadAheadBytes ? length : ReadAheadBytes;
    char* buf = static_cast<char*>(malloc(capacity));
    size_t got = 0;
    while (buf != nullptr) {
        if (TVL_read(net, sock, buf + got, capacity - got) < 0)
            break;
        got = capacity;
        // The capacity never exceeds length, so no byte belonging to the next item on the socket
        // is consumed.
        if (got == length)
            return buf;
        // Doubles until the rest fits in one step. For 200000 bytes the capacities are 65536,
        // 131072 and 200000: after the second read 68928 bytes remain, fewer than the 131072 held,
        // so length itself is taken.
        capacity = length - got < got ? length : 2 * got;
        char* grown = static_cast<char*>(realloc(buf, capacity));
        // A failed realloc leaves the old block allocated, and the free below the loop releases
        // it.
        if (grown == nullptr)
            break;
        buf = grown;
    }
    free(buf);
    return nullptr;
}

// Deletes the packets as well as the list, for a batch that is given up before its packets are
// handed on.
void delete_Packets(LwVector* packets)
{
    for (int32_t i = 0; i < packets->count; i++)
        Packet_delete(static_cast<LwPacket*>(packets->items[i]));
    Vector_delete(packets);
}

// The count, checked against the shared limits; -1 when it cannot be read.
int64_t read_Count(LwNetwork* net, int sock, uint32_t inlet_rank)
{
    char count_buf[BatchCountBytes];
    lw_printf(LW_DBG_FUNC, "read(%d, %p, %zu) ...\n", sock, static_cast<void*>(count_buf), BatchCountBytes);
    if (TVL_read(net, sock, count_buf, BatchCountBytes) < 0) {
        lw_printf(LW_DBG_FUNC, "TVL_read() of %zu bytes failed\n", BatchCountBytes);
        return -1;
    }
    uint32_t count;
    int result = TVL::batch_decode_Count(count_buf, &count);
    if (result != TVL::BATCH_OK) {
        lw_error(ERR_PACKING, inlet_rank, "pdr_uint32() failed: %s\n", TVL::batch_ResultText(result));
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "pdr_uint32() succeeded. Received %u packets\n", count);
    if (count == 0)
        lw_printf(LW_DBG_TRACE, "warning: Receiving %u packets\n", count);
    if (count > TVL::BatchWarnPackets)
        lw_printf(LW_DBG_FAIL, "warning: Receiving %u packets\n", count);
    // The 64-bit result keeps every 32-bit count distinct from -1.
    return count;
}

// The count packets' lengths, checked (none 0, none or all together too
// large), in memory from malloc; null when they cannot be read.
uint32_t* read_Lengths(LwNetwork* net, int sock, uint32_t count, uint32_t inlet_rank)
{
    size_t bytes = TVL::batch_LengthsBytes(count);
    lw_printf(LW_DBG_FUNC, "Calling read(%d, %zu) for %u buffer lengths.\n", sock, bytes, count);
    char* encoded = read_Growing(net, sock, bytes);
    // Room for at least one entry, so that a null pointer means lack of memory even for a count of
    // 0.
    uint32_t* lengths = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (count > 0 ? count : 1)));
    uint64_t total;
    // A failed read of the encoded lengths takes the same path as a lack of memory; only lengths
    // that arrived and were refused are reported as a packing error.
    int result = encoded == nullptr || lengths == nullptr
                     ? TVL::BATCH_NO_MEMORY
                     : TVL::batch_decode_Lengths(encoded, count, lengths, &total);
    free(encoded);
    if (result == TVL::BATCH_OK)
        return lengths;
    free(lengths);
    if (encoded != nullptr)
        lw_error(ERR_PACKING, inlet_rank, "pdr_vector() failed: %s\n", TVL::batch_ResultText(result));
    return nullptr;
}

}  // namespace

// Packets are appended to the caller's list only after the whole batch has been read, so on -1 the
// list is unchanged and can be used for another try. On 0 it may have gained fewer packets than
// the count announced.
int Message_recv(LwNetwork* net, int sock, LwVector* packets, uint32_t inlet_rank)
{
    lw_printf(LW_DBG_DETAIL, "called with sock_fd = %d\n", sock);
    int64_t count = read_Count(net, sock, inlet_rank);
    if (count < 0)
        return -1;
    uint32_t* lengths = read_Lengths(net, sock, static_cast<uint32_t>(count), inlet_rank);
    if (lengths == nullptr)
        return -1;
    // The test spares the loop over all lengths when this level is not printed.
    if (LwOutputLevel >= LW_DBG_FUNC) {
        lw_printf(LW_DBG_FUNC, "Reading %u packets of size: [", static_cast<uint32_t>(count));
        for (int64_t i = 0; i < count; i++)
            lw_printf_more(LW_DBG_FUNC, "%u, ", lengths[i]);
        lw_printf_more(LW_DBG_FUNC, "]\n");
    }
    LwVector* batch = Vector_new();
    for (int64_t i = 0; i < count; i++) {
        // The bytes are read before decoding is tried, so a packet that does not decode still
        // leaves the socket at the start of the next one.
        char* bytes = read_Growing(net, sock, lengths[i]);
        if (bytes == nullptr) {
            lw_printf(LW_DBG_FAIL, "packet TVL_read() failed\n");
            free(lengths);
            delete_Packets(batch);
            return -1;
        }
        lw_printf(LW_DBG_FUNC, "Creating packet[%ld] ...\n", static_cast<long>(i));
        // One that does not decode is dropped; the batch goes on.
        LwPacket* packet = Packet_new_Buffer(lengths[i], bytes, inlet_rank);
        if (packet != nullptr)
            Vector_push(batch, packet);
    }
    free(lengths);
    // Only the pointers move to the caller's list; deleting the batch afterwards releases the list
    // alone.
    for (int32_t i = 0; i < batch->count; i++)
        Vector_push(packets, batch->items[i]);
    Vector_delete(batch);
    lw_printf(LW_DBG_FUNC, "Msg(_recv() succeeded\n");
    return 0;
}
