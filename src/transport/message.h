#ifndef TAVLO_MESSAGE_H
#define TAVLO_MESSAGE_H

#include <atomic>
#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tavlo/error.h"
#include "tavlo/types.h"
#include "zeplo/monitor.h"
#include "zeplo/ncio.h"

namespace TVL {

// A process-wide byte total, added to by every connection thread.
class LockedCounter {
public:
    void add(uint64_t bytes) { total.fetch_add(bytes, std::memory_order_relaxed); }
    uint64_t get() const { return total.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> total{0};
};

extern LockedCounter TotalBytesSent;
extern LockedCounter TotalBytesReceived;
uint64_t get_TotalBytesSent();
uint64_t get_TotalBytesReceived();

// Message::send's result when the batch held a delete-subtree request or its
// acknowledgement: the batch is on the wire and the calling thread is to end
// (by returning from its thread function).
const int MSG_SENT_LAST = 1;
// Message::send_IfIdle's result when it leaves the batch to the sending
// thread: another writer's batch is under way, a queued packet ends the
// connection, the batch is not small or the socket has no room.
const int MSG_LEFT_TO_SENDER = 2;

class BatchChannel;
class BatchReader;
class BatchWriter;

// Bytes received from a connection ahead of the batch being read: one
// receive takes in whatever has arrived (a small batch whole, or several),
// and the reads of a batch's parts take from it first. Filled and taken by
// the one thread that reads the connection; any thread may ask whether
// bytes are left.
class ReadAhead {
public:
    // Moves up to len buffered bytes into buf: how many.
    size_t take(char* buf, size_t len);
    // One receive of whatever has arrived: the bytes, 0 when the peer
    // closed, -1 (errno set) when the receive failed. Only when empty.
    ssize_t refill(int sock);
    bool empty() const { return left.load(std::memory_order_relaxed) == 0; }

private:
    static const size_t Capacity = 16384;

    std::unique_ptr<char[]> bytes;
    size_t begin = 0;
    std::atomic<size_t> left{0};
};

// The packets queued for one peer, and the writing and reading of a batch.
class Message : public Error {
public:
    Message();
    virtual ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // A packet without an encoding (too large to encode) is not queued.
    // False once the queue has been handed over: nothing is queued here then.
    bool add_packet(const PacketPtr& packet);
    // Takes every queued packet, for another queue; add_packet queues nothing
    // from then on. Only while no batch is being written.
    std::vector<PacketPtr> hand_Over();
    // Packets handed over from elsewhere, put before those queued here.
    void queue_First(const std::vector<PacketPtr>& earlier);
    // Queued packets, counting those of a batch being written.
    int size_Packets();
    // Waits until a packet is queued: 0, or -1 once the message is closed.
    int waitfor_Packets();
    // Wakes every waitfor_Packets for good.
    void close();

    // Writes every queued packet as one batch: 0, MSG_SENT_LAST or -1 (the
    // packets then stay queued). Packets added meanwhile wait for the next
    // batch; add_packet never waits for the wire.
    int send(int sock);
    // As send, for a thread that flushes and would rather write itself than
    // wait for the sending thread, when that cannot make it wait for the
    // peer; else MSG_LEFT_TO_SENDER, nothing written.
    int send_IfIdle(int sock);
    // Reads one batch and appends its packets to the list: 0 or -1. A header
    // past the batch limits, sizes this process cannot allocate or a packet
    // that does not decode record ERR_PACKING; a failing socket or a
    // connection closed inside the batch ERR_SYSTEM; a connection closed
    // before the batch began records nothing.
    int recv(int sock, std::vector<PacketPtr>& packets_out, Rank inlet_rank);
    // The same; arrived is called once the batch's count has been read,
    // before the rest of the batch is.
    int recv(int sock, std::vector<PacketPtr>& packets_out, Rank inlet_rank,
             const std::function<void()>& arrived);
    // The same from any source of batch bytes.
    int recv(BatchChannel& channel, std::vector<PacketPtr>& packets_out, Rank inlet_rank);
    // Bytes of the connection received ahead are still to be read.
    bool has_ReadAhead() const { return !ahead.empty(); }

private:
    class WriterTurn;

    int send_InTurn(int sock, bool flushing);
    bool take_Batch(bool flushing);
    void end_Turn(bool unwritten);
    int write_Batch(int sock);
    int record_ReadFailure(int result);
    int decode_Packets(std::vector<PacketPtr>& packets_out, Rank inlet_rank);

    std::vector<PacketPtr> packets;
    size_t in_flight;
    bool closed;
    bool handed_over;
    Zeplo::Monitor monitor;

    // One batch on the wire at a time, in queue order: under the monitor,
    // a writer takes its turn and the batch, and gives the turn back after
    // the write; the batch is the turn holder's alone.
    bool writing;
    std::vector<PacketPtr> batch;
    std::unique_ptr<BatchWriter> writer;

    // Used by the one thread that reads this message's connection.
    std::unique_ptr<BatchReader> reader;
    ReadAhead ahead;
    std::vector<Zeplo::NCBuf> unfilled;
};

// Writes all len bytes (looping over short sends): len, or -1.
int write_All(int sock, const void* buf, size_t len);
// Reads exactly len (at least 1) bytes: len, or -1 (also when the peer
// closed the connection).
int read_Exactly(int sock, void* buf, size_t len);

}  // namespace TVL

#endif
