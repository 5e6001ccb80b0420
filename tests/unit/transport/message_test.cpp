/*
 * Checks the bytes that Message::send puts on a connection and what recv makes of whole, split,
 * oversized and broken batches. Helpers build packets of known length and encode counts and length
 * tables separately, so that a test can put any byte sequence on one end of a local socket pair
 * and read the other. Replaced global operator new and delete, switched by FailNew, and a
 * temporary address space limit make allocations fail during a receive. Both switches act on the
 * whole process, so scoped objects hold them only around the receive under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wire/batch.h"
#include "wire/memory_channel.h"
#include "transport/message.h"
#include "tavlo/packet.h"

using namespace TVL;

// A failed allocation returns null under the sanitizers too, as it does
// without them, so that the tests below see the receive handle it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

// While set, operator new fails as it does when memory runs out. Kept out of
// line, so that the compiler does not pair the callers' new with free.
static std::atomic<bool> FailNew{false};

__attribute__((noinline)) void* operator new(size_t size)
{
    // malloc(0) may return null without having failed, so a request for zero bytes asks for one;
    // null then means failure alone.
    void* p = FailNew.load() ? nullptr : malloc(size > 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    free(p);
}

__attribute__((noinline)) void operator delete(void* p, size_t) noexcept
{
    free(p);
}

namespace {

// Both ends of a local stream connection. Its POSIX read and write calls are
// unqualified: the library's names must not hide them under the using
// directive above.
struct SocketPair {
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)); }
    ~SocketPair()
    {
        close_Writer();
        // A test that closes the reading end itself sets fd[1] to -1 first, so that it is not
        // closed twice.
        if (fd[1] != -1)
            close(fd[1]);
    }
    int writer() const { return fd[0]; }
    int reader() const { return fd[1]; }
    void close_Writer()
    {
        if (fd[0] != -1)
            close(fd[0]);
        // Marks the end as closed: close_Writer can run again, as it does from the destructor,
        // without closing a descriptor number that something else may have been given since.
        fd[0] = -1;
    }
    // The write blocks once the socket's buffer is full, so a test that puts more than that needs
    // its reader on another thread. A failed assertion here leaves put only, not the test that
    // called it.
    void put(const std::string& bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd[0], bytes.data(), bytes.size()));
    }
    std::string take_All()
    {
        // Without this the loop below would wait for more bytes instead of seeing the end of the
        // stream. Nothing can be sent on the pair afterwards.
        close_Writer();
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd[1], buf, sizeof(buf))) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
    int fd[2];
};

PacketPtr empty_Packet(int tag = 100)
{
    return PacketPtr(new Packet(1, tag, ""));  // 16 bytes
}

// The empty packet's 16 bytes, plus two for the characters of "%d" and four for the value: 22.
PacketPtr int_Packet(int value)
{
    return PacketPtr(new Packet(5, 100, "%d", value));  // 22 bytes
}

// 16 bytes, six for the characters of "%d %ud" and four for each of the two values: 30.
PacketPtr pair_Packet(int a, unsigned int b)
{
    return PacketPtr(new Packet(7, 101, "%d %ud", a, b));  // 30 bytes
}

std::string buffer_Of(const PacketPtr& packet)
{
    // The length is passed because the encoded bytes can contain zeros, at which a plain C string
    // would end.
    return std::string(packet->get_Buffer(), packet->get_BufferLen());
}

std::string encoded_Count(uint32_t count)
{
    char buf[BatchCountBytes];
    batch_encode_Count(count, buf);
    return std::string(buf, sizeof(buf));
}

// One byte, then four for each length: {16, 22} gives 1 + 8 = 9 bytes, and an empty list gives the
// one byte alone.
std::string encoded_Lengths(std::vector<uint32_t> lengths)
{
    std::string buf(batch_LengthsBytes(static_cast<uint32_t>(lengths.size())), '\0');
    batch_encode_Lengths(lengths.data(), static_cast<uint32_t>(lengths.size()), &buf[0]);
    return buf;
}

// The count takes five bytes and the lengths 1 + 4n, so n packets have a header of 6 + 4n bytes: 6
// for none, 10 for one, 18 for three.
std::string header_Of(std::vector<uint32_t> lengths)
{
    return encoded_Count(static_cast<uint32_t>(lengths.size())) + encoded_Lengths(lengths);
}

}  // namespace

TEST(MessageSend, ThreePacketBatchIsHeaderThenThePacketsBackToBack)
{
    PacketPtr packets[] = {empty_Packet(), int_Packet(7), pair_Packet(-1, 2)};
    ASSERT_EQ(16u, packets[0]->get_BufferLen());
    ASSERT_EQ(22u, packets[1]->get_BufferLen());
    ASSERT_EQ(30u, packets[2]->get_BufferLen());

    SocketPair pair;
    Message msg;
    for (const PacketPtr& p : packets)
        msg.add_packet(p);
    EXPECT_EQ(3, msg.size_Packets());
    // Earlier tests in the same process have added to this total, so only its growth is checked.
    uint64_t sent_before = get_TotalBytesSent();
    ASSERT_EQ(0, msg.send(pair.writer()));
    EXPECT_EQ(0, msg.size_Packets());

    // A zero byte and the count 3 in four bytes, lowest first; then another zero byte and the
    // lengths 16 (0x10), 22 (0x16) and 30 (0x1E) in the same four-byte form.
    const unsigned char golden[] = {0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                                    0x00, 0x16, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00};
    std::string expected(reinterpret_cast<const char*>(golden), sizeof(golden));
    for (const PacketPtr& p : packets)
        expected += buffer_Of(p);
    std::string wire = pair.take_All();
    // 18 bytes of header and 16 + 22 + 30 = 68 of packets, together the 86 by which the sent total
    // must grow.
    EXPECT_EQ(18u + 68u, wire.size());
    EXPECT_EQ(expected, wire);
    EXPECT_EQ(sent_before + 86, get_TotalBytesSent());
}

TEST(MessageSend, OnePacketBatchIs32Bytes)
{
    SocketPair pair;
    Message msg;
    msg.add_packet(int_Packet(7));
    ASSERT_EQ(0, msg.send(pair.writer()));
    std::string wire = pair.take_All();
    ASSERT_EQ(32u, wire.size());
    // The explicit length of 10 keeps the string from ending at the literal's first byte, which is
    // zero.
    EXPECT_EQ(std::string("\x00\x01\x00\x00\x00\x00\x16\x00\x00\x00", 10), wire.substr(0, 10));
}

TEST(MessageSend, EmptyMessageWritesNothing)
{
    SocketPair pair;
    Message msg;
    EXPECT_EQ(0, msg.send(pair.writer()));
    // take_All reads to the end of the stream, so an empty result means that nothing was written,
    // not that nothing has arrived yet.
    EXPECT_EQ("", pair.take_All());
}

TEST(MessageSend, DeleteSubtreeBatchAsksTheThreadToEndUnlessItFails)
{
    // A packet with either tag, here last in its batch, turns the result of a successful send from
    // 0 into MSG_SENT_LAST; the message is emptied as after any other success.
    for (int tag : {3, 4}) {
        SocketPair pair;
        Message msg;
        msg.add_packet(int_Packet(1));
        msg.add_packet(empty_Packet(tag));
        EXPECT_EQ(MSG_SENT_LAST, msg.send(pair.writer())) << tag;
        EXPECT_EQ(0, msg.size_Packets());
    }

    SocketPair pair;
    // With the reading end gone the write fails. That failure must win over MSG_SENT_LAST although
    // the batch holds a packet with tag 4, and the message keeps both packets.
    close(pair.reader());
    pair.fd[1] = -1;
    Message msg;
    msg.add_packet(int_Packet(1));
    msg.add_packet(empty_Packet(4));
    EXPECT_EQ(-1, msg.send(pair.writer()));
    EXPECT_EQ(2, msg.size_Packets());
}

TEST(MessageSend, PacketTooLargeToEncodeIsNotSent)
{
    // Counted past the packet limit, never read.
    char one = 'x';
    testing::internal::CaptureStderr();
    PacketPtr too_large(new Packet(1, 100, "%ac", &one, static_cast<int>(MaxPacketSize)));
    // A buffer length of zero is how a packet that could not be encoded shows itself; add_packet
    // must not let it into the batch.
    ASSERT_EQ(0u, too_large->get_BufferLen());
    SocketPair pair;
    Message out;
    out.add_packet(int_Packet(7));
    out.add_packet(too_large);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, out.size_Packets());
    ASSERT_EQ(0, out.send(pair.writer()));

    Message in;
    std::vector<PacketPtr> packets;
    ASSERT_EQ(0, in.recv(pair.reader(), packets, 1));
    // The header must count only the packet that was kept: had it announced two, the receive would
    // wait for bytes that are not coming.
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(22u, packets[0]->get_BufferLen());
}

TEST(MessageRecv, DecodesEveryPacketOfABatchWithTheInletRank)
{
    SocketPair pair;
    Message out;
    out.add_packet(empty_Packet());
    out.add_packet(int_Packet(7));
    out.add_packet(pair_Packet(-1, 2));
    ASSERT_EQ(0, out.send(pair.writer()));

    Message in;
    std::vector<PacketPtr> packets;
    uint64_t received_before = get_TotalBytesReceived();
    ASSERT_EQ(0, in.recv(pair.reader(), packets, 42));
    ASSERT_EQ(3u, packets.size());
    EXPECT_EQ(100, packets[0]->get_Tag());
    EXPECT_EQ(5, packets[1]->get_StreamId());
    EXPECT_EQ(101, packets[2]->get_Tag());
    // The rank does not travel in the packet: it is the one given to recv, set on each packet of
    // the batch.
    for (const PacketPtr& p : packets)
        EXPECT_EQ(42u, p->get_InletRank());
    int value = 0;
    packets[1]->unpack("%d", &value);
    EXPECT_EQ(7, value);
    EXPECT_EQ(received_before + 86, get_TotalBytesReceived());

    // The connection closed between batches: -1, nothing recorded.
    pair.close_Writer();
    EXPECT_EQ(-1, in.recv(pair.reader(), packets, 42));
    EXPECT_EQ(ERR_NONE, in.get_Error());
}

// One receive may take in several batches, or part of one: each read gives
// exactly one batch, and a packet larger than what is taken in at once
// arrives whole.
TEST(MessageRecv, BatchesThatArriveTogetherOrInPiecesAreReadOneAtATime)
{
    SocketPair pair;
    std::string one = header_Of({22}) + buffer_Of(int_Packet(1));
    std::string two = header_Of({16, 22}) + buffer_Of(empty_Packet()) + buffer_Of(int_Packet(2));
    PacketPtr large = PacketPtr(new Packet(5, 102, "%s", std::string(40000, 'x').c_str()));
    std::string big = header_Of({large->get_BufferLen()}) + buffer_Of(large);
    std::thread writer([&] {
        // The first piece ends three bytes into the five-byte count of the third batch. The second
        // runs to offset 20003, inside the large packet, which starts after a ten-byte header.
        pair.put(one + two + big.substr(0, 3));
        pair.put(big.substr(3, 20000));
        pair.put(big.substr(20003));
        pair.close_Writer();
    });

    Message in;
    std::vector<PacketPtr> packets;
    ASSERT_EQ(0, in.recv(pair.reader(), packets, 1));
    ASSERT_EQ(1u, packets.size());
    ASSERT_EQ(0, in.recv(pair.reader(), packets, 1));
    // recv appends to the vector: one packet from the first batch and two from the second make
    // three, so the second batch's int packet is at index 2.
    ASSERT_EQ(3u, packets.size());
    int value = 0;
    EXPECT_EQ(0, packets[2]->unpack("%d", &value));
    EXPECT_EQ(2, value);
    ASSERT_EQ(0, in.recv(pair.reader(), packets, 1));
    ASSERT_EQ(4u, packets.size());
    EXPECT_EQ(buffer_Of(large), buffer_Of(packets[3]));
    writer.join();
    EXPECT_EQ(-1, in.recv(pair.reader(), packets, 1));
    // Nothing taken in beyond a batch may be left over once every batch has been read and the
    // connection has ended.
    EXPECT_FALSE(in.has_ReadAhead());
    EXPECT_EQ(ERR_NONE, in.get_Error());
}

TEST(MessageRecv, ZeroPacketBatchIsReadAndGivesNoPackets)
{
    SocketPair pair;
    pair.put(header_Of({}));
    Message in;
    std::vector<PacketPtr> packets;
    // The result is 0, as for any batch that was read; -1 would look to the caller like a closed
    // connection.
    EXPECT_EQ(0, in.recv(pair.reader(), packets, 1));
    EXPECT_TRUE(packets.empty());
}

TEST(MessageRecv, MoreThanTenThousandPacketsWarnsAndIsRead)
{
    const uint32_t count = BatchWarnPackets + 1;
    SocketPair pair;
    Message out;
    for (uint32_t i = 0; i < count; i++)
        out.add_packet(empty_Packet());
    // 10001 empty packets make 40010 bytes of header and 160016 of packets. The socket may not
    // hold that much unread, so the send runs beside the receive.
    std::thread writer([&] { EXPECT_EQ(0, out.send(pair.writer())); });

    Message in;
    std::vector<PacketPtr> packets;
    testing::internal::CaptureStderr();
    int result = in.recv(pair.reader(), packets, 1);
    std::string err = testing::internal::GetCapturedStderr();
    writer.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(count, packets.size());
    EXPECT_NE(std::string::npos, err.find("WARNING: Receiving more than 10000 packets"));
}

// Whatever a peer sends, the receive ends with -1 and nothing crashes.
TEST(MessageRecv, HostileBatchesFailCleanly)
{
    std::string p16 = buffer_Of(empty_Packet());
    std::string p22 = buffer_Of(int_Packet(7));
    std::string bad22 = p22;
    // Only a letter of the format changes, so the lengths still add up and the failure comes from
    // decoding this packet, not from reading the batch.
    bad22[16] = 'q';  // the format "%d" becomes "%q", an unknown token

    // Bytes that end too early give ERR_SYSTEM; sizes outside the limits and packets that do not
    // decode give ERR_PACKING. A batch cut short keeps no packets, even when its first one arrived
    // whole, while a bad packet leaves those decoded before it. In "batch past the limit" each
    // length is allowed by itself, and the last 16 bytes take the sum over.
    struct Case {
        const char* name;
        std::string bytes;
        size_t packets_kept;
        int error;
    } cases[] = {
        {"count cut short", encoded_Count(1).substr(0, 3), 0, ERR_SYSTEM},
        {"huge count", encoded_Count(0xFFFFFFFFu), 0, ERR_PACKING},
        {"count past the limit", encoded_Count(BatchMaxPackets + 1), 0, ERR_PACKING},
        {"lengths cut short", encoded_Count(2) + encoded_Lengths({16, 22}).substr(0, 6), 0,
         ERR_SYSTEM},
        {"huge length", header_Of({0xFFFFFFFFu}), 0, ERR_PACKING},
        {"length past the limit", header_Of({BatchMaxPacketBytes + 1}), 0, ERR_PACKING},
        {"empty packet", header_Of({16, 0}) + p16, 0, ERR_PACKING},
        {"batch past the limit",
         header_Of({BatchMaxPacketBytes, BatchMaxPacketBytes, BatchMaxPacketBytes,
                    BatchMaxPacketBytes, 16}),
         0, ERR_PACKING},
        {"closed inside a packet", header_Of({16, 22}) + p16 + p22.substr(0, 10), 0, ERR_SYSTEM},
        {"promised bytes never come", header_Of({BatchMaxPacketBytes}) + p16, 0, ERR_SYSTEM},
        {"bad packet in the middle", header_Of({16, 22, 22}) + p16 + bad22 + p22, 1, ERR_PACKING},
        {"packet shorter than its contents", header_Of({16, 12}) + p16 + p22.substr(0, 12), 1,
         ERR_PACKING},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        pair.put(c.bytes);
        // A receive that wants more bytes than the case holds then meets the end of the stream
        // instead of waiting forever.
        pair.close_Writer();
        Message in;
        std::vector<PacketPtr> packets;
        testing::internal::CaptureStderr();
        int result = in.recv(pair.reader(), packets, 1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(-1, result) << c.name;
        EXPECT_EQ(c.packets_kept, packets.size()) << c.name;
        EXPECT_EQ(c.error, in.get_Error()) << c.name;
    }
}

namespace {

// The address space this process has mapped, in bytes.
size_t mapped_Bytes()
{
    // The file holds a line such as "VmSize: 2048 kB", read here word by word. The number is in
    // units of 1024 bytes, so 2048 becomes 2097152.
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmSize:") {
            size_t kib = 0;
            status >> kib;
            return kib << 10;
        }
    return 0;
}

// Lets the process map only headroom bytes more than it has mapped now, so
// that a larger allocation fails (in the sanitizer builds too, whose large
// reservations are counted in what is mapped now); undone at scope end.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(size_t headroom)
    {
        getrlimit(RLIMIT_AS, &saved);
        struct rlimit limit = saved;
        // Only the soft limit is lowered. The hard one stays as it was, so the destructor can
        // raise the soft limit again without privileges.
        limit.rlim_cur = mapped_Bytes() + headroom;
        // A soft limit above the hard one would be refused, so set stays false then and the test
        // can tell that no limit is in force.
        set = limit.rlim_cur <= saved.rlim_max && setrlimit(RLIMIT_AS, &limit) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }
    bool is_Set() const { return set; }

private:
    struct rlimit saved;
    bool set;
};

// Tied to a scope so that allocation works again before the test's checks run, which may allocate
// for their messages.
struct NewFails {
    NewFails() { FailNew = true; }
    ~NewFails() { FailNew = false; }
};

}  // namespace

// Sizes inside the limits that this process cannot hold: the receive fails
// and the process goes on.
TEST(MessageRecv, AllocationFailureOnAPeersSizesFailsTheReceive)
{
    const uint32_t most = BatchMaxPacketBytes;
    std::string p16 = buffer_Of(empty_Packet());
    // 64u << 20 is 64 MiB, too little for one packet of the largest size; 384u << 20 is 384 MiB,
    // enough for one. The same header ends in ERR_SYSTEM in the second case, which shows that its
    // sizes pass the limit checks and that the first case fails for want of memory.
    struct Case {
        const char* name;
        std::string bytes;
        size_t headroom;
        int error;
    } cases[] = {
        {"no memory for a packet", header_Of({most, most, most, most}), 64u << 20, ERR_PACKING},
        // Only the packet whose bytes are due is reserved: the peer closes
        // before the memory runs out.
        {"memory for one packet", header_Of({most, most, most, most}) + p16, 384u << 20,
         ERR_SYSTEM},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        pair.put(c.bytes);
        pair.close_Writer();
        Message in;
        std::vector<PacketPtr> packets;
        int result;
        {
            AddressSpaceLimit limit(c.headroom);
            // Without the limit the allocations could succeed, and the case would not test what
            // its name says.
            ASSERT_TRUE(limit.is_Set()) << c.name;
            result = in.recv(pair.reader(), packets, 1);
        }
        EXPECT_EQ(-1, result) << c.name;
        EXPECT_EQ(c.error, in.get_Error()) << c.name;
        EXPECT_TRUE(packets.empty()) << c.name;
    }
}

TEST(MessageRecv, OperatorNewFailingOnTheWayFailsTheReceive)
{
    // Twenty packets of 22 bytes: a header of 6 + 80 = 86 bytes and 440 bytes of packets, 526 in
    // all.
    std::string batch = header_Of(std::vector<uint32_t>(20, 22));
    for (int i = 0; i < 20; i++)
        batch += buffer_Of(int_Packet(i));
    // A fresh message grows its space for the batch's lengths; one that read
    // the same batch before allocates only for the packets it makes.
    struct Case {
        const char* name;
        bool warmed;
    } cases[] = {{"growing the space for the lengths", false}, {"making the packets", true}};
    for (const Case& c : cases) {
        // The warmed case needs the batch twice: the first copy is read with memory available, the
        // second while operator new fails.
        std::string bytes = c.warmed ? batch + batch : batch;
        MemoryChannel channel(bytes.data(), bytes.size());
        Message in;
        std::vector<PacketPtr> packets;
        if (c.warmed) {
            ASSERT_EQ(0, in.recv(channel, packets, 1));
            // clear keeps the vector's capacity, so the second read need not grow it, and the
            // check for an empty vector below judges that read alone.
            packets.clear();
        }
        int result;
        {
            NewFails failing;
            result = in.recv(channel, packets, 1);
        }
        EXPECT_EQ(-1, result) << c.name;
        // The bad_alloc thrown by operator new must not leave recv: it becomes -1 with
        // ERR_PACKING, the same error as for sizes past the limits.
        EXPECT_EQ(ERR_PACKING, in.get_Error()) << c.name;
        EXPECT_TRUE(packets.empty()) << c.name;
    }
}
