#include "transport/message.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

#include "packets/utils.h"
#include "tavlo/packet.h"
#include "wire/batch_io.h"
#include "wire/protocol.h"
#include "zeplo/ncio.h"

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
static const int TurnGiven = 1;

Message::Message()
    : in_flight(0),
      closed(false),
      handed_over(false),
      writing(false),
      writer(std::make_unique<BatchWriter>()),
      reader(std::make_unique<BatchReader>())
{
    monitor.RegisterCondition(PacketQueued);
    monitor.RegisterCondition(TurnGiven);
}

Message::~Message() {}

bool Message::add_packet(const PacketPtr& packet)
{
    // A packet too large to encode has no bytes; sent as a length of 0 it
    // would make the peer refuse the whole batch and drop the connection.
    if (packet->get_BufferLen() == 0) {
        tvl_printf(TVL_DBG_FAIL, "packet without an encoding not queued\n");
        return true;
    }
    Zeplo::MonitorLock hold(monitor);
    if (handed_over)
        return false;
    packets.push_back(packet);
    monitor.SignalCondition(PacketQueued);
    return true;
}

std::vector<PacketPtr> Message::hand_Over()
{
    Zeplo::MonitorLock hold(monitor);
    handed_over = true;
    std::vector<PacketPtr> taken;
    taken.swap(packets);
    return taken;
}

void Message::queue_First(const std::vector<PacketPtr>& earlier)
{
    if (earlier.empty())
        return;
    Zeplo::MonitorLock hold(monitor);
    packets.insert(packets.begin(), earlier.begin(), earlier.end());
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

static bool ends_Connection(const PacketPtr& packet)
{
    int tag = packet->get_Tag();
    return tag == PROT_DEL_SUBTREE || tag == PROT_DEL_SUBTREE_ACK;
}

// A writer's turn, given back at the end of its scope.
class Message::WriterTurn {
public:
    WriterTurn(Message& msg_, bool flushing) : msg(msg_), taken(msg.take_Batch(flushing)) {}
    ~WriterTurn()
    {
        if (taken)
            msg.end_Turn(unwritten);
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;

    bool is_Taken() const { return taken; }
    // The batch did not go out: its packets are queued again.
    void set_Unwritten() { unwritten = true; }

private:
    Message& msg;
    const bool taken;
    bool unwritten = false;
};

// What a flushing thread writes itself: a batch this small into a socket
// that polls writable goes out without waiting for the peer.
static const uint64_t FlushWriteBytes = 1024;

static uint64_t bytes_Of(const std::vector<PacketPtr>& packets)
{
    uint64_t total = 0;
    for (const PacketPtr& packet : packets)
        total += packet->get_BufferLen();
    return total;
}

// Takes the turn and every queued packet; false, with nothing taken, when a
// flushing thread finds another writer's batch under way, a batch that ends
// the connection (its writer ends) or one larger than it writes itself.
bool Message::take_Batch(bool flushing)
{
    Zeplo::MonitorLock hold(monitor);
    while (writing) {
        if (flushing)
            return false;
        monitor.WaitOnCondition(TurnGiven);
    }
    if (flushing && (std::any_of(packets.begin(), packets.end(), ends_Connection) ||
                     bytes_Of(packets) > FlushWriteBytes))
        return false;
    writing = true;
    batch.swap(packets);
    in_flight = batch.size();
    return true;
}

// Packets that did not go out are queued again, ahead of the newer ones,
// for the sending thread to find.
void Message::end_Turn(bool unwritten)
{
    Zeplo::MonitorLock hold(monitor);
    if (unwritten) {
        packets.insert(packets.begin(), batch.begin(), batch.end());
        monitor.SignalCondition(PacketQueued);
    }
    batch.clear();
    in_flight = 0;
    writing = false;
    monitor.BroadcastCondition(TurnGiven);
}

// A peer that does not read fills the socket: a flushing thread never
// waits in a write for it, where marking the peer failed could not reach it.
static bool has_Room(int sock)
{
    struct pollfd pfd = {sock, POLLOUT, 0};
    int ready;
    do
        ready = poll(&pfd, 1, 0);
    while (ready == -1 && errno == EINTR);
    return ready == 1 && (pfd.revents & POLLOUT) != 0;
}

int Message::send_InTurn(int sock, bool flushing)
{
    WriterTurn turn(*this, flushing);
    if (!turn.is_Taken())
        return MSG_LEFT_TO_SENDER;
    if (batch.empty()) {
        tvl_printf(TVL_DBG_FUNC, "Nothing to send!\n");
        return 0;
    }
    if (flushing && !has_Room(sock)) {
        turn.set_Unwritten();
        return MSG_LEFT_TO_SENDER;
    }
    int result = write_Batch(sock);
    if (result == -1)
        turn.set_Unwritten();
    return result;
}

int Message::send(int sock)
{
    tvl_printf(TVL_DBG_FUNC, "Sending packets from message %p\n", static_cast<void*>(this));
    return send_InTurn(sock, false);
}

int Message::send_IfIdle(int sock)
{
    tvl_printf(TVL_DBG_FUNC, "Sending packets from message %p\n", static_cast<void*>(this));
    return send_InTurn(sock, true);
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

size_t ReadAhead::take(char* buf, size_t len)
{
    size_t n = std::min(len, left.load(std::memory_order_relaxed));
    if (n > 0)
        memcpy(buf, bytes.get() + begin, n);
    begin += n;
    left.fetch_sub(n, std::memory_order_relaxed);
    return n;
}

ssize_t ReadAhead::refill(int sock)
{
    if (bytes == nullptr)
        bytes.reset(new char[Capacity]);
    ssize_t n;
    do
        n = ::recv(sock, bytes.get(), Capacity, 0);
    while (n == -1 && errno == EINTR);
    begin = 0;
    left.store(n > 0 ? static_cast<size_t>(n) : 0, std::memory_order_relaxed);
    return n;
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

namespace {

// The batch code's calls on one data connection: Zeplo's gathering and
// scattering transfers, sends without SIGPIPE, the byte totals, and socket
// failures recorded on the message.
class SocketChannel : public BatchChannel {
public:
    SocketChannel(Message& msg_, int sock_, ReadAhead& ahead_, std::vector<Zeplo::NCBuf>& unfilled_,
                  const std::function<void()>* arrived_ = nullptr)
        : msg(msg_), sock(sock_), arrived(arrived_), ahead(ahead_), unfilled(unfilled_)
    {
    }

    int write_All(const char* buf, size_t len) override
    {
        if (TVL::write_All(sock, buf, len) == -1)
            return -1;
        TotalBytesSent.add(len);
        return 0;
    }

    int write_Gathered(const Zeplo::NCBuf* bufs, uint32_t count, uint64_t total) override
    {
        tvl_printf(TVL_DBG_FUNC, "Calling Zeplo::NCSend(%u buffers, %" PRIu64 " total bytes)\n",
                   count, total);
        ssize_t sent = Zeplo::NCSend(sock, bufs, count);
        if (sent >= 0 && static_cast<uint64_t>(sent) == total) {
            TotalBytesSent.add(total);
            return 0;
        }
        int err = errno;
        tvl_printf(TVL_DBG_FUNC, "Zeplo::NCSend() returned %zd of %" PRIu64 " bytes, errno = %d, nbuffers = %u\n",
                   sent, total, err, count);
        msg.error(ERR_SYSTEM, UnknownRank, "Zeplo::NCSend() returned %zd of %" PRIu64 " bytes: %s\n",
                  sent, total, strerror(err));
        return -1;
    }

    // From the bytes received ahead, receiving more as needed.
    ssize_t read_Exactly(char* buf, size_t len) override
    {
        size_t got = ahead.take(buf, len);
        while (got < len) {
            ssize_t n = ahead.refill(sock);
            if (n <= 0)
                return failed_Read(n, got, len);
            got += ahead.take(buf + got, len - got);
        }
        TotalBytesReceived.add(len);
        if (arrived != nullptr) {
            (*arrived)();
            arrived = nullptr;
        }
        return static_cast<ssize_t>(len);
    }

    // The bytes received ahead first; the rest straight into the buffers.
    ssize_t read_Scattered(Zeplo::NCBuf* bufs, uint32_t count, uint64_t total) override
    {
        unfilled.clear();
        for (uint32_t i = 0; i < count; i++) {
            size_t got = ahead.take(bufs[i].buf, bufs[i].len);
            if (got < bufs[i].len)
                unfilled.push_back(Zeplo::NCBuf{static_cast<uint32_t>(bufs[i].len - got), bufs[i].buf + got});
        }
        if (!unfilled.empty() && !receive_Unfilled())
            return errno == 0 ? 0 : -1;
        TotalBytesReceived.add(total);
        return static_cast<ssize_t>(total);
    }

private:
    // A closed connection gives the bytes that came; a failed receive -1.
    ssize_t failed_Read(ssize_t n, size_t got, size_t len)
    {
        int err = errno;
        tvl_printf(TVL_DBG_FUNC, "read_Exactly() %zu of %zu bytes received\n", got, len);
        if (n == 0)
            return static_cast<ssize_t>(got);
        msg.error(ERR_SYSTEM, UnknownRank, "read_Exactly() %s", strerror(err));
        return -1;
    }

    // NCRecv fails alike when the peer closes and when a receive fails;
    // only the second sets errno, which is left for the caller.
    bool receive_Unfilled()
    {
        uint64_t left = 0;
        for (const Zeplo::NCBuf& b : unfilled)
            left += b.len;
        errno = 0;
        ssize_t got = Zeplo::NCRecv(sock, unfilled.data(), static_cast<uint32_t>(unfilled.size()));
        if (got >= 0 && static_cast<uint64_t>(got) == left)
            return true;
        int err = errno;
        tvl_printf(TVL_DBG_FUNC, "NCRecv %zd of %" PRIu64 " received\n", got, left);
        if (err != 0)
            msg.error(ERR_SYSTEM, UnknownRank, "Zeplo::NCRecv() %s", strerror(err));
        errno = err;
        return false;
    }

    Message& msg;
    int sock;
    // Told after the first read, which is the batch's count.
    const std::function<void()>* arrived;
    ReadAhead& ahead;
    std::vector<Zeplo::NCBuf>& unfilled;
};

}  // namespace

int Message::write_Batch(int sock)
{
    Zeplo::NCBuf* bufs = writer->buffers(static_cast<uint32_t>(batch.size()));
    bool last = false;
    for (size_t i = 0; i < batch.size(); i++) {
        const PacketPtr& packet = batch[i];
        bufs[i] = Zeplo::NCBuf{packet->get_BufferLen(), const_cast<char*>(packet->get_Buffer())};
        last = last || ends_Connection(packet);
    }
    SocketChannel channel(*this, sock, ahead, unfilled);
    int result = writer->write(channel);
    if (result == BATCH_BAD_ENCODING)
        error(ERR_PACKING, UnknownRank, "batch header does not encode\n");
    if (result != BATCH_OK)
        return -1;
    tvl_printf(TVL_DBG_FUNC, "msg(%p)::send() succeeded\n", static_cast<void*>(this));
    if (last) {
        tvl_printf(TVL_DBG_DETAIL, "I'm going away now!\n");
        return MSG_SENT_LAST;
    }
    return 0;
}

int Message::recv(int sock, std::vector<PacketPtr>& packets_out, Rank inlet_rank)
{
    SocketChannel channel(*this, sock, ahead, unfilled);
    return recv(channel, packets_out, inlet_rank);
}

int Message::recv(int sock, std::vector<PacketPtr>& packets_out, Rank inlet_rank,
                  const std::function<void()>& arrived)
{
    SocketChannel channel(*this, sock, ahead, unfilled, &arrived);
    return recv(channel, packets_out, inlet_rank);
}

int Message::recv(BatchChannel& channel, std::vector<PacketPtr>& packets_out, Rank inlet_rank)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    int result = reader->read(channel);
    if (result != BATCH_OK)
        return record_ReadFailure(result);
    // The peer's sizes were allocated; the packets made from them may still
    // find no memory, which fails this peer's batch, never the process.
    try {
        result = decode_Packets(packets_out, inlet_rank);
    } catch (const std::bad_alloc&) {
        error(ERR_PACKING, UnknownRank, "no memory for the packets of a batch of %u\n",
              reader->count());
        result = -1;
    }
    if (result == -1) {
        reader->release_Untaken();
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Msg(%p)::recv() succeeded\n", static_cast<void*>(this));
    return 0;
}

// A connection closed between batches records nothing, and a failed socket
// call was recorded by the channel.
int Message::record_ReadFailure(int result)
{
    if (result == BATCH_CUT_SHORT)
        error(ERR_SYSTEM, UnknownRank, "connection closed inside a batch\n");
    else if (result != BATCH_CLOSED && result != BATCH_IO_FAILED)
        error(ERR_PACKING, UnknownRank, "batch of %u packets refused: %s\n", reader->count(),
              batch_ResultText(result));
    return -1;
}

// Each packet keeps its buffer; the packets before one that does not decode
// stay in the list.
int Message::decode_Packets(std::vector<PacketPtr>& packets_out, Rank inlet_rank)
{
    tvl_printf(TVL_DBG_FUNC, "Creating Packets ...\n");
    uint32_t count = reader->count();
    for (uint32_t i = 0; i < count; i++) {
        tvl_printf(TVL_DBG_FUNC, "Creating packet[%u] ...\n", i);
        uint32_t len = reader->length(i);
        OwnedBuffer buf(reader->take(i));
        PacketPtr packet = std::make_shared<Packet>(len, buf.get(), inlet_rank);
        buf.release();
        if (packet->has_Error()) {
            tvl_printf(TVL_DBG_FAIL, "packet creation failed\n");
            error(ERR_PACKING, UnknownRank, "packet %u of %u does not decode\n", i, count);
            return -1;
        }
        packets_out.push_back(std::move(packet));
    }
    return 0;
}

}  // namespace TVL
