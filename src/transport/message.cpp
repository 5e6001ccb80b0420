#include "transport/message.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <utility>

#include "wire/batch.h"
#include "tavlo/packet.h"
#include "wire/protocol.h"
#include "packets/utils.h"
#include "zeplo/assert.h"

namespace TVL {

LockedCounter TotalBytesSent;
LockedCounter TotalBytesReceived;

uint64_t get_TotalBytesSent()
{
    return TotalBytesSent.get();
}

uint64_t get_TotalBytesReceived()
{
    return TotalBytesReceived.get();
}

static const int PacketQueued = 0;

Message::Message() : in_flight(0), closed(false)
{
    monitor.RegisterCondition(PacketQueued);
}

Message::~Message() {}

void Message::add_packet(const PacketPtr& packet)
{
    // A packet too large to encode has no bytes; sent as a length of 0 it
    // would make the peer refuse the whole batch and drop the connection.
    if (packet->get_BufferLen() == 0) {
        tvl_printf(TVL_DBG_FAIL, "packet without an encoding not queued\n");
        return;
    }
    Zeplo::MonitorLock hold(monitor);
    packets.push_back(packet);
    monitor.SignalCondition(PacketQueued);
}

int Message::size_Packets()
{
    Zeplo::MonitorLock hold(monitor);
    return static_cast<int>(packets.size() + in_flight);
}

int Message::waitfor_Packets()
{
    Zeplo::MonitorLock hold(monitor);
    while (packets.empty() && !closed)
        monitor.WaitOnCondition(PacketQueued);
    return packets.empty() ? -1 : 0;
}

void Message::close()
{
    Zeplo::MonitorLock hold(monitor);
    closed = true;
    monitor.BroadcastCondition(PacketQueued);
}

int Message::send(int sock)
{
    tvl_printf(TVL_DBG_FUNC, "Sending packets from message %p\n", static_cast<void*>(this));
    Zeplo::MutexLock writing(write_lock);
    {
        Zeplo::MonitorLock hold(monitor);
        batch.swap(packets);
        in_flight = batch.size();
    }

    int result = 0;
    if (batch.empty())
        tvl_printf(TVL_DBG_FUNC, "Nothing to send!\n");
    else
        result = write_Batch(sock);

    {
        Zeplo::MonitorLock hold(monitor);
        if (result == -1)
            packets.insert(packets.begin(), batch.begin(), batch.end());
        in_flight = 0;
    }
    batch.clear();
    return result;
}

static bool ends_Connection(const PacketPtr& packet)
{
    int tag = packet->get_Tag();
    return tag == PROT_DEL_SUBTREE || tag == PROT_DEL_SUBTREE_ACK;
}

static void trace_Lengths(const char* verb, const uint32_t* lengths, uint32_t count)
{
    if (OutputLevel.load(std::memory_order_relaxed) < TVL_DBG_FUNC)
        return;
    std::string line = std::string(verb) + " " + std::to_string(count) + " packets of size: [ ";
    for (uint32_t i = 0; i < count; i++)
        line += std::to_string(lengths[i]) + ", ";
    tvl_printf(TVL_DBG_FUNC, "%s]\n", line.c_str());
}

int Message::write_Batch(int sock)
{
    uint32_t count = static_cast<uint32_t>(batch.size());
    send_bufs.resize(count);
    send_lengths.resize(count);
    uint64_t total = 0;
    bool last = false;
    for (uint32_t i = 0; i < count; i++) {
        const PacketPtr& packet = batch[i];
        send_bufs[i].buf = const_cast<char*>(packet->get_Buffer());
        send_bufs[i].len = packet->get_BufferLen();
        send_lengths[i] = send_bufs[i].len;
        total += send_bufs[i].len;
        last = last || ends_Connection(packet);
    }
    trace_Lengths("Writing", send_lengths.data(), count);

    char count_buf[BatchCountBytes];
    if (batch_encode_Count(count, count_buf) != BATCH_OK) {
        error(ERR_PACKING, UnknownRank, "pdr_uint32() failed\n");
        return -1;
    }
    if (write_All(sock, count_buf, BatchCountBytes) == -1) {
        tvl_printf(TVL_DBG_FAIL, "write() failed\n");
        return -1;
    }
    TotalBytesSent.add(BatchCountBytes);
    tvl_printf(TVL_DBG_FUNC, "write() succeeded\n");

    size_t lengths_bytes = batch_LengthsBytes(count);
    send_header.resize(lengths_bytes);
    if (batch_encode_Lengths(send_lengths.data(), count, send_header.data()) != BATCH_OK) {
        tvl_printf(TVL_DBG_FAIL, "pdr_vector() failed\n");
        error(ERR_PACKING, UnknownRank, "pdr_vector() failed\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Calling write(%d, %p, %zu)\n", sock,
               static_cast<void*>(send_header.data()), lengths_bytes);
    if (write_All(sock, send_header.data(), lengths_bytes) == -1) {
        tvl_printf(TVL_DBG_FAIL, "write failed\n");
        return -1;
    }
    TotalBytesSent.add(lengths_bytes);

    tvl_printf(TVL_DBG_FUNC, "Calling Zeplo::NCSend(%u buffers, %" PRIu64 " total bytes)\n", count,
               total);
    ssize_t sent = Zeplo::NCSend(sock, send_bufs.data(), count);
    if (sent < 0 || static_cast<uint64_t>(sent) != total) {
        int err = errno;
        tvl_printf(TVL_DBG_FUNC, "Zeplo::NCSend() returned %zd of %" PRIu64 " bytes, errno = %d, nbuffers = %u\n",
                   sent, total, err, count);
        error(ERR_SYSTEM, UnknownRank, "Zeplo::NCSend() returned %zd of %" PRIu64 " bytes: %s\n", sent,
              total, strerror(err));
        return -1;
    }
    TotalBytesSent.add(total);
    tvl_printf(TVL_DBG_FUNC, "msg(%p)::send() succeeded\n", static_cast<void*>(this));
    if (last) {
        tvl_printf(TVL_DBG_DETAIL, "I'm going away now!\n");
        return MSG_SENT_LAST;
    }
    return 0;
}

// Reads exactly len bytes: the bytes read; *err is errno's value when a
// receive failed and 0 when the peer closed the connection.
static size_t receive_Bytes(int sock, char* buf, size_t len, int* err)
{
    size_t got = 0;
    *err = 0;
    while (got < len) {
        ssize_t n = ::recv(sock, buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            *err = errno;
            tvl_printf(TVL_DBG_FUNC, "premature return from read(). Got %zu of %zu  bytes. error '%s'\n",
                       got, len, strerror(*err));
        }
        break;
    }
    return got;
}

int read_Exactly(int sock, void* buf, size_t len)
{
    int err;
    if (receive_Bytes(sock, static_cast<char*>(buf), len, &err) != len)
        return -1;
    tvl_printf(TVL_DBG_DETAIL, "returning %zu\n", len);
    return static_cast<int>(len);
}

int write_All(int sock, const void* buf, size_t len)
{
    tvl_printf(TVL_DBG_DETAIL, "%d, %p, %zu\n", sock, buf, len);
    const char* bytes = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = ::send(sock, bytes + sent, len - sent, MSG_NOSIGNAL);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            tvl_printf(TVL_DBG_FAIL, "send() failed with error '%s'\n", strerror(errno));
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    tvl_printf(TVL_DBG_DETAIL, "send => %zu\n", len);
    return static_cast<int>(len);
}

int Message::read_Part(int sock, char* buf, size_t len)
{
    int err;
    size_t got = receive_Bytes(sock, buf, len, &err);
    if (got == len) {
        TotalBytesReceived.add(len);
        return 0;
    }
    if (err != 0)
        error(ERR_SYSTEM, UnknownRank, "read_Exactly() %s", strerror(err));
    else if (got > 0)
        error(ERR_SYSTEM, UnknownRank, "read_Exactly() connection closed inside a batch");
    tvl_printf(TVL_DBG_FUNC, "read_Exactly() %zu of %zu bytes received\n", got, len);
    return -1;
}

int Message::refuse_Header(int result, uint32_t count)
{
    if (result == BATCH_BAD_ENCODING) {
        tvl_printf(TVL_DBG_FAIL, "pdr_vector() failed\n");
        error(ERR_PACKING, UnknownRank, "pdr_vector() failed\n");
    } else {
        error(ERR_PACKING, UnknownRank, "batch of %u packets refused: %s\n", count,
              batch_HeaderResultText(result));
    }
    return -1;
}

// Count and lengths, checked against the batch limits before the caller
// allocates anything for the packets.
int Message::read_Header(int sock, uint32_t* count, uint64_t* total)
{
    char count_buf[BatchCountBytes];
    if (read_Part(sock, count_buf, BatchCountBytes) == -1)
        return -1;
    int result = batch_decode_Count(count_buf, count);
    if (result == BATCH_BAD_ENCODING) {
        error(ERR_PACKING, UnknownRank, "pdr_uint32() failed\n");
        return -1;
    }
    if (result != BATCH_OK)
        return refuse_Header(result, *count);
    tvl_printf(TVL_DBG_FUNC, "pdr_uint32() succeeded. Receive %u packets\n", *count);
    if (*count > BatchWarnPackets)
        tvl_printf(TVL_DBG_FAIL, "WARNING: Receiving more than %u packets\n", BatchWarnPackets);
    if (*count == 0)
        tvl_printf(TVL_DBG_FAIL, "WARNING: Receiving zero packets\n");

    size_t lengths_bytes = batch_LengthsBytes(*count);
    recv_header.resize(lengths_bytes);
    tvl_printf(TVL_DBG_FUNC, "Calling read(%d, %p, %zu) for %u buffer lengths.\n", sock,
               static_cast<void*>(recv_header.data()), lengths_bytes, *count);
    if (read_Part(sock, recv_header.data(), lengths_bytes) == -1)
        return -1;
    recv_lengths.resize(*count);
    result = batch_decode_Lengths(recv_header.data(), *count, recv_lengths.data(), total);
    if (result != BATCH_OK)
        return refuse_Header(result, *count);
    return 0;
}

static void release_Buffers(std::vector<Zeplo::NCBuf>& bufs, size_t from)
{
    for (size_t i = from; i < bufs.size(); i++)
        free(bufs[i].buf);
}

int Message::recv(int sock, std::vector<PacketPtr>& packets_out, Rank inlet_rank)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    uint32_t count;
    uint64_t total = 0;
    if (read_Header(sock, &count, &total) == -1)
        return -1;
    if (count == 0)
        return 0;

    trace_Lengths("Reading", recv_lengths.data(), count);
    recv_bufs.resize(count);
    for (uint32_t i = 0; i < count; i++) {
        recv_bufs[i].len = recv_lengths[i];
        recv_bufs[i].buf = static_cast<char*>(malloc(recv_lengths[i]));
        ZEPLO_ASSERT(recv_bufs[i].buf != NULL);
    }

    errno = 0;
    ssize_t got = Zeplo::NCRecv(sock, recv_bufs.data(), count);
    if (got < 0 || static_cast<uint64_t>(got) != total) {
        error(ERR_SYSTEM, UnknownRank, "Zeplo::NCRecv() %s",
              errno != 0 ? strerror(errno) : "connection closed inside a batch");
        tvl_printf(TVL_DBG_FUNC, "NCRecv %zd of %" PRIu64 " received\n", got, total);
        release_Buffers(recv_bufs, 0);
        return -1;
    }
    TotalBytesReceived.add(total);

    tvl_printf(TVL_DBG_FUNC, "Creating Packets ...\n");
    for (uint32_t i = 0; i < count; i++) {
        tvl_printf(TVL_DBG_FUNC, "Creating packet[%u] ...\n", i);
        PacketPtr packet = std::make_shared<Packet>(recv_bufs[i].len, recv_bufs[i].buf, inlet_rank);
        if (packet->has_Error()) {
            tvl_printf(TVL_DBG_FAIL, "packet creation failed\n");
            error(ERR_PACKING, UnknownRank, "packet %u of %u does not decode\n", i, count);
            release_Buffers(recv_bufs, i + 1);
            return -1;
        }
        packets_out.push_back(std::move(packet));
    }
    tvl_printf(TVL_DBG_FUNC, "Msg(%p)::recv() succeeded\n", static_cast<void*>(this));
    return 0;
}

}  // namespace TVL
