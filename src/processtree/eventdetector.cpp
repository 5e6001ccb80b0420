/*
 * Runs a process's event detection as one loop on its own thread, which waits on a wake
 * descriptor, the listening socket, half-read new connections and the event sockets of peers. An
 * accepted socket sits in pending until its first batch is whole; the packet tags then make it an
 * event socket, hand it to the parent side as a data connection, or close it. A readable event
 * socket leads to recovery, a failure report or the dropping of that peer. Once the thread runs,
 * stop reaches it only through stopping and wake_fd, so the socket tables need no lock. A child's
 * data connection must precede its event connection.
 */
#include "processtree/eventdetector.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "filters/timeout_table.h"
#include "packets/utils.h"
#include "processtree/stream_timeouts.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "topology/random.h"
#include "transport/message.h"
#include "transport/peernode.h"
#include "transport/sockets.h"
#include "wire/batch_io.h"
#include "wire/protocol.h"
#include "zeplo/assert.h"
#include "zeplo/netutils.h"

namespace TVL {

namespace {

// A subtree report is never larger than the topology it is part of, whose
// raw form is refused past 64 MiB: a first batch past that is a stranger's.
const size_t FirstBatchMaxBytes = 64u << 20;
// What one read of a first batch takes at most.
const size_t FirstBatchChunkBytes = 64u << 10;

// The bytes of a first batch that have arrived, to the batch reader. A read
// past them is no failure yet: it tells how many bytes the reader wants.
class ArrivedChannel : public BatchChannel {
public:
    // Keeps a reference, so the vector must outlive the channel and must not change while the
    // batch reader uses it.
    explicit ArrivedChannel(const std::vector<char>& arrived) : bytes(arrived) {}

    int write_All(const char*, size_t) override { return -1; }
    int write_Gathered(const Zeplo::NCBuf*, uint32_t, uint64_t) override { return -1; }

    ssize_t read_Exactly(char* buf, size_t len) override
    {
        // A short read copies nothing and leaves position where it was; only short_at records what
        // was missing.
        if (!available(len))
            return -1;
        memcpy(buf, bytes.data() + position, len);
        position += len;
        return static_cast<ssize_t>(len);
    }

    ssize_t read_Scattered(Zeplo::NCBuf* bufs, uint32_t count, uint64_t total) override
    {
        // The total is checked before the first buffer is filled, so a shortage reports the need
        // of the whole group and no buffer is left half done.
        if (!available(total))
            return -1;
        for (uint32_t i = 0; i < count; i++)
            read_Exactly(bufs[i].buf, bufs[i].len);
        return static_cast<ssize_t>(total);
    }

    // How many bytes the reader wanted when it ran out; 0 when it did not.
    size_t wanted() const { return short_at; }

private:
    bool available(uint64_t len)
    {
        // position never passes bytes.size(), so the subtraction cannot wrap around.
        if (bytes.size() - position >= len)
            return true;
        // Counted from the start of the batch, not from the gap: with 16 bytes arrived and read, a
        // request for 100 more gives 116.
        short_at = position + len;
        return false;
    }

    const std::vector<char>& bytes;
    size_t position = 0;
    size_t short_at = 0;
};

void close_Socket(int sock)
{
    if (close(sock) == -1)
        perror("close()");
}

}  // namespace

bool EventDetector::start(Network& network)
{
    // The network gets the detector only once its thread runs. On failure the local pointer
    // destroys it, which also closes the wake descriptor.
    auto detector = std::make_unique<EventDetector>(network);
    if (!detector->start())
        return false;
    network.adopt_EventDetector(std::move(detector));
    return true;
}

// The wake descriptor is made here, but a constructor returns no result: start is what turns a
// failed eventfd into false.
EventDetector::EventDetector(Network& owner)
    : network(owner),
      thread(),
      started(false),
      wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stopping(false),
      listening_socket(-1),
      parent_socket(-1)
{
    if (wake_fd == -1)
        perror("eventfd()");
}

EventDetector::~EventDetector()
{
    // The thread waits on wake_fd, so it has to be joined before the descriptor is closed.
    stop();
    if (wake_fd != -1)
        close_Socket(wake_fd);
}

bool EventDetector::start()
{
    Zeplo::MutexLock hold(stop_lock);
    tvl_printf(TVL_DBG_FUNC, "Creating Event Detection thread ...\n");
    // A second start while the thread is unjoined changes nothing and counts as success.
    if (started)
        return true;
    if (wake_fd == -1)
        return false;
    // Set before the thread exists, because watch_Parent dereferences parent without a check.
    if (network.is_LocalNodeChild())
        parent = network.wait_ParentPeer();
    if (Zeplo::Thread::Create(thread_main, this, &thread) == -1) {
        tvl_printf(TVL_DBG_FAIL, "Thread creation failed...\n");
        return false;
    }
    started = true;
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return true;
}

bool EventDetector::stop()
{
    Zeplo::MutexLock hold(stop_lock);
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // stop_lock stays held through the join, so a second caller waits and then finds started false
    // here.
    if (!started)
        return true;
    if (network.is_LocalNodeParent())
        tvl_printf(TVL_DBG_FUNC, "Telling EDT(%s:%d) to go away\n",
                   network.get_LocalHostName().c_str(), network.get_LocalPort());
    // The flag goes up before the write, because run_Pass ends the thread only when it finds both
    // the flag set and wake_fd readable. An eventfd takes its value as eight bytes, hence the
    // uint64_t.
    stopping = true;
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
        perror("write(wake_fd)");
    // started is still true for a thread that ended by itself, so it is joined here too. A failed
    // join leaves started true, and a later stop tries again.
    if (Zeplo::Thread::Join(thread, nullptr) != 0)
        return false;
    started = false;
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return true;
}

uint32_t EventDetector::thread_main(void* arg)
{
    static_cast<EventDetector*>(arg)->main();
    return 0;
}

// The setup order matters: the wake descriptor is watched first so that a stop can end the first
// wait, then the parent's connection is opened, then the listening port is served.
void EventDetector::main()
{
    if (!register_Thread())
        return;
    seed_Random(network.get_LocalRank());
    watched.add(wake_fd);
    Outcome outcome = GO_ON;
    if (network.is_LocalNodeChild())
        outcome = watch_Parent();
    else
        tvl_printf(TVL_DBG_DETAIL, "not a child\n");
    if (network.is_LocalNodeParent())
        watch_ListeningSocket();
    else
        tvl_printf(TVL_DBG_DETAIL, "not a parent\n");
    tvl_printf(TVL_DBG_DETAIL, "starting main loop\n");
    // The loop is skipped when the parent was lost during setup, without recovery and with no
    // event socket left.
    while (outcome == GO_ON)
        outcome = run_Pass();
    // close_Pending erases the entry, so the loop takes the first one afresh instead of advancing
    // an iterator.
    while (!pending.empty())
        close_Pending(pending.begin()->first);
}

bool EventDetector::register_Thread()
{
    std::string host;
    Zeplo::NetUtils::GetHostName(network.get_LocalHostName(), host);
    Rank rank = network.get_LocalRank();
    // Rank 3 on host n1 gives EDT(n1:3).
    std::string name = "EDT(" + host + ":" + std::to_string(rank) + ")";
    if (register_ThreadInfo(name, rank, UNKNOWN_NODE) == 0)
        return true;
    fprintf(stderr, "Zeplo::TLSKey::Set(): %s\n", strerror(errno));
    return false;
}

// An event connection that cannot be opened counts as the parent's failure.
EventDetector::Outcome EventDetector::watch_Parent()
{
    // parent_socket is still -1 here, so proc_ParentFailure has no old socket to forget. After a
    // recovery it has already put the new parent's socket under watch, and its outcome can be
    // returned as it is.
    if (init_NewChildFDConnection(network, *parent) == -1) {
        tvl_printf(TVL_DBG_FAIL, "init_NewChildFDConnection() failed\n");
        return proc_ParentFailure();
    }
    parent_socket = parent->get_EventSocket();
    watch_EventSocket(parent_socket);
    tvl_printf(TVL_DBG_DETAIL, "Parent socket:%d added to list.\n", parent_socket);
    return GO_ON;
}

void EventDetector::watch_ListeningSocket()
{
    listening_socket = network.get_ListeningSocket();
    // listening_socket then stays -1, which makes run_Pass skip the accept step.
    if (listening_socket == -1)
        return;
    watched.add(listening_socket);
    tvl_printf(TVL_DBG_DETAIL, "Monitoring local socket:%d.\n", listening_socket);
}

// The table's minimum, and no longer than the first connection that is
// still reading its first batch may wait.
int EventDetector::wait_Timeout() const
{
    TimeoutTable* table = network.get_TimeoutTable();
    // Without a table the value is -1, and a negative value is treated as no limit.
    int timeout = table != nullptr ? static_cast<int>(table->get_Timeout()) : -1;
    if (pending.empty())
        return timeout;
    // The map is ordered by socket number, not by deadline, so the earliest one has to be searched
    // for.
    auto first = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                     return a.second.deadline < b.second.deadline;
                 })->second.deadline;
    // The cast drops fractions, so one is added to avoid waking just before the deadline: 2.4 ms
    // left gives 3. A deadline 10 ms past gives -9, which becomes 0 below.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    first - std::chrono::steady_clock::now())
                    .count() +
                1;
    int until_first = static_cast<int>(std::max<decltype(left)>(left, 0));
    // With 500 ms until the first deadline, a table value of -1 gives 500 and one of 200 gives
    // 200.
    return timeout < 0 ? until_first : std::min(timeout, until_first);
}

EventDetector::Outcome EventDetector::run_Pass()
{
    int timeout = wait_Timeout();
    tvl_printf(TVL_DBG_DETAIL, "eventWait(timeout=%dms)\n", timeout);
    auto began = std::chrono::steady_clock::now();
    std::set<int> active;
    int ready = watched.wait(active, timeout);
    if (ready == -1)
        return GO_ON;
    if (ready == 0) {
        TimeoutTable* table = network.get_TimeoutTable();
        if (table != nullptr) {
            // The wait may have been cut short for a pending connection, so the measured time is
            // counted down, not the table's minimum: with 500 in the table and a deadline in 200,
            // about 200 ms are taken off.
            uint32_t elapsed = countdown_Milliseconds(std::chrono::steady_clock::now() - began);
            tvl_printf(TVL_DBG_DETAIL, "timeout after %u ms\n", elapsed);
            handle_Timeout(network, *table, elapsed);
        }
        close_ExpiredPending();
        return GO_ON;
    }
    // A stop is looked at before the other sockets, so that a peer failure seen in the same wake
    // does not start a recovery during shutdown.
    if (stopping && active.count(wake_fd) != 0) {
        if (network.is_LocalNodeParent())
            close_EventSockets();
        return END_THREAD;
    }
    tvl_printf(TVL_DBG_DETAIL, "checking event fds\n");
    // Only the event sockets watched during the wait were seen: one that
    // a connection served below brings may reuse the number of one closed.
    const std::vector<int> waited_on = event_sockets;
    // Listed before anything is accepted, because accepting adds entries to pending and serving
    // removes them. New connections are served by accept_Connections itself.
    std::vector<int> reading;
    for (const auto& entry : pending) {
        if (active.count(entry.first) != 0)
            reading.push_back(entry.first);
    }
    bool accept_failed = false;
    if (listening_socket != -1 && active.count(listening_socket) != 0 &&
        accept_Connections(&accept_failed) == END_THREAD)
        return END_THREAD;
    for (int sock : reading) {
        // The count comes first because serve_Pending indexes the map and would create a blank
        // entry for a socket that is gone.
        if (pending.count(sock) != 0 && serve_Pending(sock) == END_THREAD)
            return END_THREAD;
    }
    // Busy passes check the deadlines too; otherwise steady traffic could keep a silent connection
    // open past its time.
    close_ExpiredPending();
    // The event sockets are left for a later pass. Nothing was read from them, so they stay
    // readable.
    if (accept_failed)
        return GO_ON;
    // A lost parent is dealt with before lost children, and recovery may put a new socket in
    // event_sockets. That is why the children are checked against the earlier list.
    if (check_Parent(active) == END_THREAD)
        return END_THREAD;
    check_Children(active, waited_on);
    return GO_ON;
}

// ---- The listening port --------------------------------------------------

// Whatever the listening socket's mode, nothing here waits for a connection.
EventDetector::Outcome EventDetector::accept_Connections(bool* accept_failed)
{
    tvl_printf(TVL_DBG_DETAIL, "activity on listening socket\n");
    for (;;) {
        struct pollfd queued = {listening_socket, POLLIN, 0};
        // Polling with a zero time-out keeps a blocking listening socket from stalling the thread;
        // the loop goes on until the queue is empty.
        if (poll(&queued, 1, 0) != 1)
            return GO_ON;
        int error = 0;
        int sock = get_connection(listening_socket, &error);
        if (sock == -1) {
            // A queued connection can vanish between the poll and the accept, which counts as an
            // empty queue and not as a failure.
            if (error == EAGAIN || error == EWOULDBLOCK)
                return GO_ON;
            tvl_printf(TVL_DBG_FAIL, "getSocketConnection() failed\n");
            *accept_failed = true;
            return GO_ON;
        }
        if (!watched.add(sock)) {
            close_Socket(sock);
            continue;
        }
        // Indexing creates the entry, with wanted at 0. The deadline is fixed here and reading
        // does not extend it, so a peer that trickles bytes gains no time.
        pending[sock].deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(AcceptedRecvTimeoutSeconds);
        // Served at once, since the first batch may have arrived along with the connection.
        if (serve_Pending(sock) == END_THREAD)
            return END_THREAD;
    }
}

// Reads what has arrived of the connection's first batch and, once it is
// whole, handles its packets. A connection closed before, a failed read and
// a batch the reader refuses close it.
EventDetector::Outcome EventDetector::serve_Pending(int sock)
{
    // Stays valid while the map changes elsewhere, but not past the erase of this entry.
    Pending& first = pending[sock];
    for (;;) {
        size_t have = first.bytes.size();
        // Rounds of reading and parsing alternate. With wanted at 0 the first round only parses,
        // and the reader's shortage tells how much to fetch: if it wants 16 bytes and then 116,
        // the second fetch is for exactly 100.
        if (have < first.wanted) {
            // A need of 150 KiB is read in steps of at most 64, 64 and 22 KiB, so memory grows
            // with what arrives and not with what a batch claims to hold.
            size_t chunk = std::min(first.wanted - have, FirstBatchChunkBytes);
            first.bytes.resize(have + chunk);
            ssize_t got = recv(sock, first.bytes.data() + have, chunk, MSG_DONTWAIT);
            // Cuts the buffer back to what really came; an end of stream (0) or an error (-1)
            // restores the old size. Shrinking allocates nothing, so errno is still the one recv
            // set.
            first.bytes.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            if (got > 0)
                continue;
            if (got == -1 && errno == EINTR)
                continue;
            // The bytes so far stay in the entry, and a later pass continues from them.
            if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return GO_ON;
            tvl_printf(TVL_DBG_FAIL, "connection %d closed or failed before its first batch\n",
                       sock);
            close_Pending(sock);
            return GO_ON;
        }
        // Each try parses from byte 0 with a fresh channel and packet list, so nothing from a try
        // that ran short is carried over.
        ArrivedChannel channel(first.bytes);
        std::vector<PacketPtr> packets;
        if (reader.recv(channel, packets, UnknownRank) == 0) {
            // From here the deadline no longer applies and the socket is unwatched.
            // handle_FirstBatch decides its fate, and an event connection is added to the watch
            // again there.
            pending.erase(sock);
            watched.remove(sock);
            return handle_FirstBatch(sock, packets);
        }
        // A wanted of 0 means the reader failed although it had the bytes it asked for, so waiting
        // for more would not help.
        if (channel.wanted() == 0 || channel.wanted() > FirstBatchMaxBytes) {
            tvl_printf(TVL_DBG_FAIL, "first batch on connection %d refused\n", sock);
            close_Pending(sock);
            return GO_ON;
        }
        // A shortage is reported only for more bytes than have arrived, so wanted grows and the
        // next round has something to read.
        first.wanted = channel.wanted();
    }
}

// The packets in order, by tag. A connection that no tag 17 or 18 keeps
// is closed.
EventDetector::Outcome EventDetector::handle_FirstBatch(int sock,
                                                        std::vector<PacketPtr>& packets)
{
    ParentSide* side = network.get_LocalParentNode();
    ZEPLO_ASSERT(side != nullptr);
    // True once the socket has been taken over. A further connection packet in the same batch then
    // falls through to the protocol error.
    bool kept = false;
    for (const PacketPtr& packet : packets) {
        int tag = packet->get_Tag();
        if (tag == PROT_NEW_SUBTREE_RPT) {
            tvl_printf(TVL_DBG_DETAIL, "PROT_NEW_SUBTREE_RPT\n");
            if (side->proc_newSubTreeReport(packet) == -1)
                tvl_printf(TVL_DBG_FAIL, "proc_newSubTreeReport() failed\n");
        } else if (tag == PROT_KILL_SELF) {
            tvl_printf(TVL_DBG_DETAIL, "PROT_KILL_SELF\n");
            // A kept event socket is closed by close_EventSockets just below, and a kept data
            // connection belongs to the parent side. The rest of the batch is not handled.
            if (!kept)
                close_Socket(sock);
            close_EventSockets();
            return END_THREAD;
        } else if (tag == PROT_NEW_CHILD_FD_CONNECTION && !kept) {
            tvl_printf(TVL_DBG_DETAIL, "PROT_NEW_CHILD_FD_CONNECTION\n");
            kept = proc_NewChildFDConnection(packet, sock);
        } else if (tag == PROT_NEW_CHILD_DATA_CONNECTION && !kept) {
            tvl_printf(TVL_DBG_DETAIL, "PROT_NEW_CHILD_DATA_CONNECTION\n");
            kept = proc_NewChildDataConnection(packet, sock);
        } else if (tag == PROT_SUBTREE_INITDONE_REPORT) {
            if (side->proc_SubTreeInitDoneReport(packet) == -1)
                tvl_printf(TVL_DBG_FAIL, "proc_SubTreeInitDoneReport() failed\n");
        } else {
            tvl_printf(TVL_DBG_FAIL, "### PROTOCOL ERROR: Unexpected tag %d ###\n", tag);
        }
    }
    // This is the usual end for a connection that brought only reports, such as a lone
    // PROT_NEW_SUBTREE_RPT.
    if (!kept)
        close_Socket(sock);
    return GO_ON;
}

// Only a child whose data connection came first and that has no event
// connection yet gets one: true when the socket is kept.
bool EventDetector::proc_NewChildFDConnection(const PacketPtr& packet, int sock)
{
    char* host = nullptr;
    Port port = 0;
    Rank rank = 0;
    if (packet->unpack("%s %uhd %ud", &host, &port, &rank) != 0) {
        tvl_printf(TVL_DBG_FAIL, "event connection packet does not unpack\n");
        return false;
    }
    tvl_printf(TVL_DBG_DETAIL, "New FD connection on sock %d from: %s:%u:%u\n", sock, host,
               port, rank);
    free(host);
    PeerNodePtr child = network.get_PeerNode(rank);
    // Refuses an unknown rank, the parent's own rank and a second event connection for one child.
    // The caller closes the socket on false.
    if (!child || child->is_Parent() || child->get_EventSocket() != -1) {
        tvl_printf(TVL_DBG_FAIL, "event connection of %u refused: no child of that rank waits "
                   "for one\n", rank);
        return false;
    }
    // Done before anything is recorded, so a failure leaves nothing to undo.
    if (!watched.add(sock))
        return false;
    // The list, the peer and child_peers must agree on the socket; forget_EventSocket takes it out
    // of all three.
    event_sockets.push_back(sock);
    child->set_EventSocket(sock);
    child_peers[sock] = child;
    tvl_printf(TVL_DBG_DETAIL, "FD socket:%d added to list.\n", sock);
    return true;
}

// The parent side keeps the connection or closes it; a rank that is
// connected already is refused here. True: the socket is no longer ours.
bool EventDetector::proc_NewChildDataConnection(const PacketPtr& packet, int sock)
{
    char* host = nullptr;
    char* subtree = nullptr;
    Port port = 0;
    Rank rank = 0, failed_parent = 0;
    uint16_t incarnation = 0;
    char internal = 0;
    // Unpacked here only to learn the rank. The packet itself goes on to the parent side
    // unchanged, also when it does not unpack here.
    if (packet->unpack(NewChildDataConnectionFormat, &host, &port, &rank, &incarnation,
                       &failed_parent, &internal, &subtree) == 0) {
        free(host);
        free(subtree);
        if (network.get_PeerNode(rank)) {
            tvl_printf(TVL_DBG_FAIL, "data connection of %u refused: connected already\n", rank);
            // Closed here and reported as true, so that handle_FirstBatch does not close the same
            // descriptor again.
            close_Socket(sock);
            return true;
        }
    }
    if (network.get_LocalParentNode()->proc_NewChildDataConnection(packet, sock) == -1)
        tvl_printf(TVL_DBG_FAIL, "proc_NewChildDataConnection() failed\n");
    tvl_printf(TVL_DBG_DETAIL, "New child connected.\n");
    return true;
}

void EventDetector::close_Pending(int sock)
{
    // Both records go before the close, because the system may give the same number to the next
    // connection accepted.
    pending.erase(sock);
    watched.remove(sock);
    close_Socket(sock);
}

void EventDetector::close_ExpiredPending()
{
    auto now = std::chrono::steady_clock::now();
    // Collected first, since close_Pending erases from the map that the loop walks.
    std::vector<int> expired;
    for (const auto& entry : pending) {
        if (entry.second.deadline <= now)
            expired.push_back(entry.first);
    }
    for (int sock : expired) {
        tvl_printf(TVL_DBG_FAIL, "no first batch on connection %d within %d s\n", sock,
                   AcceptedRecvTimeoutSeconds);
        close_Pending(sock);
    }
}

// ---- The event sockets ---------------------------------------------------

EventDetector::Outcome EventDetector::check_Parent(const std::set<int>& active)
{
    // Nothing is read from the socket: a farewell byte and a broken connection are handled alike.
    if (parent_socket == -1 || active.count(parent_socket) == 0)
        return GO_ON;
    return proc_ParentFailure();
}

// Whatever recovery gives, the new parent's event socket is watched next;
// recovery given up at shutdown leaves none, and the stop comes next.
EventDetector::Outcome EventDetector::proc_ParentFailure()
{
    tvl_printf(TVL_DBG_FUNC, "Parent failure detected ...\n");
    // Must happen while parent still names the failed peer, because forget_EventSocket clears the
    // socket number through it.
    if (parent_socket != -1) {
        forget_EventSocket(parent_socket);
        parent_socket = -1;
    }
    if (network.recover_FromFailures()) {
        tvl_printf(TVL_DBG_FUNC, "... recovering from parent failure\n");
        if (recover_FromParentFailure() == RecoveryGivenUp)
            return GO_ON;
        // Recovery may have ended in an error after attaching to a new parent, so the peer is
        // fetched for any result but RecoveryGivenUp.
        parent = network.wait_ParentPeer();
        parent_socket = parent->get_EventSocket();
        watch_EventSocket(parent_socket);
        return GO_ON;
    }
    drop_FailedParent();
    tvl_printf(TVL_DBG_FUNC, "NOT recovering from parent failure ...\n");
    // Without recovery an internal node goes on while children's event sockets remain, whereas a
    // process with none ends its thread; stop can still join it later.
    if (!event_sockets.empty())
        return GO_ON;
    tvl_printf(TVL_DBG_DETAIL, "No more sockets to watch, bye!\n");
    return END_THREAD;
}

void EventDetector::drop_FailedParent()
{
    parent->mark_Failed();
    network.drop_FailedNode(parent->get_Rank(), true);
}

void EventDetector::check_Children(const std::set<int>& active, const std::vector<int>& waited_on)
{
    // Walks the copy, because forget_EventSocket erases from event_sockets. The parent's socket
    // and those already forgotten are not in child_peers and are passed over.
    for (int sock : waited_on) {
        auto child = child_peers.find(sock);
        if (child == child_peers.end())
            continue;
        if (active.count(sock) == 0) {
            tvl_printf(TVL_DBG_DETAIL, "Is socket:%d set? NO!\n", sock);
            continue;
        }
        tvl_printf(TVL_DBG_DETAIL, "Is socket:%d set? YES!\n", sock);
        Rank rank = child->second->get_Rank();
        tvl_printf(TVL_DBG_FUNC, "Child[%u] failure detected ...\n", rank);
        if (network.recover_FromFailures())
            report_ChildFailure(rank);
        else
            network.drop_FailedNode(rank, true);
        fflush(stdout);
        // Comes after the report or the drop, as it removes the child_peers entry and frees the
        // socket number.
        forget_EventSocket(sock);
    }
}

int EventDetector::report_ChildFailure(Rank rank)
{
    ZEPLO_ASSERT(network.is_LocalNodeParent());
    // The local failure is put in the same packet form as a report from the network, so the parent
    // side needs only one handler. It is called directly on this thread.
    PacketPtr report = std::make_shared<Packet>(0, PROT_FAILURE_REPORT, "%ud", rank);
    tvl_printf(TVL_DBG_FAIL, "calling proc_FailureReport(node:%u)\n", rank);
    if (network.get_LocalParentNode()->proc_FailureReport(report) == -1) {
        tvl_printf(TVL_DBG_FAIL, "proc_FailureReport() failed\n");
        return -1;
    }
    return 0;
}

void EventDetector::watch_EventSocket(int sock)
{
    watched.add(sock);
    event_sockets.push_back(sock);
}

// The socket is closed and its peer no longer has it.
void EventDetector::forget_EventSocket(int sock)
{
    watched.remove(sock);
    // The socket must be in the list: erasing the end iterator that a failed find returns is
    // undefined.
    event_sockets.erase(std::find(event_sockets.begin(), event_sockets.end(), sock));
    auto child = child_peers.find(sock);
    // A socket without a child entry is taken for the parent's, so parent must be set in that
    // case.
    if (child != child_peers.end()) {
        child->second->set_EventSocket(-1);
        child_peers.erase(child);
    } else {
        parent->set_EventSocket(-1);
    }
    close_Socket(sock);
}

// What a process that stops its detection tells its peers: one byte each.
void EventDetector::close_EventSockets()
{
    tvl_printf(TVL_DBG_DETAIL, "Closing %zu sockets\n", event_sockets.size());
    const char one = 1;
    // forget_EventSocket removes the front entry, which is what brings the loop to its end.
    while (!event_sockets.empty()) {
        int sock = event_sockets.front();
        tvl_printf(TVL_DBG_DETAIL, "Closing event socket: %d\n", sock);
        tvl_printf(TVL_DBG_DETAIL, "... writing \n");
        // MSG_NOSIGNAL turns a write to a peer that has gone into an error instead of a SIGPIPE
        // that could end the process. The failure is printed and the socket is closed all the
        // same.
        if (send(sock, &one, 1, MSG_NOSIGNAL) != 1)
            perror("write(event_fd)");
        tvl_printf(TVL_DBG_DETAIL, "... closing\n");
        forget_EventSocket(sock);
    }
    // The parent's socket was in the list too, so its number no longer stands for an open
    // connection.
    parent_socket = -1;
    tvl_printf(TVL_DBG_DETAIL, "I'm going away now!\n");
}

// ---- The child's event connection ----------------------------------------

int init_NewChildFDConnection(Network& network, PeerNode& parent)
{
    tvl_printf(TVL_DBG_DETAIL, "Initializing new Child FD Connection ...\n");
    int sock = -1;
    // The port accepted the data connection a moment ago: a parent that
    // refuses now has gone.
    if (connectHost(&sock, parent.get_HostName(), parent.get_Port(), RecoveryConnectAttempts, 0,
                    false) == -1) {
        tvl_printf(TVL_DBG_FAIL, "connect_EventSocket( %s:%u ) failed\n",
                   parent.get_HostName().c_str(), parent.get_Port());
        return -1;
    }
    Message message;
    // The parent finds the child by the rank in this packet, so the child's data connection must
    // already be registered there under that rank.
    message.add_packet(std::make_shared<Packet>(0, PROT_NEW_CHILD_FD_CONNECTION, "%s %uhd %ud",
                                                network.get_LocalHostName().c_str(),
                                                network.get_LocalPort(), network.get_LocalRank()));
    if (message.send(sock) == -1) {
        tvl_printf(TVL_DBG_FAIL, "Message.send failed\n");
        close_Socket(sock);
        return -1;
    }
    // Stored only after the send succeeded, so the failure paths leave the peer without a socket.
    // Watching it is left to the caller.
    parent.set_EventSocket(sock);
    return 0;
}

}  // namespace TVL
