// A hostile parent: batches whose counts and lengths lie, that stop half way,
// control packets that do not fit, topologies that cannot be. None of it may
// end the process; a read that cannot be made fails with -1.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lw_network.h"
#include "scripted_tree.h"

namespace {

using namespace Scripted;

// Results of one non-blocking receive each: a packet's value, or these.
const int Fails = -1000;
// Both markers lie outside the values the cases send, so no packet can be mistaken for one.
const int Nothing = -2000;

// The bytes come from a function, so large batches are built only when their case runs. Each entry
// of results is one receive call; a failure listed twice shows that the connection keeps failing
// instead of recovering by chance.
struct HostileCase {
    const char* name;
    std::function<std::string()> bytes;
    bool close_after;
    std::vector<int> results;
    // The copy of the topology stays as it was.
    bool topology_kept;
};

// Encodes count and lengths independently, so a header can promise more packets than it has
// lengths, or lengths that no data follows.
std::string header_Of(uint32_t count, std::vector<uint32_t> lengths)
{
    std::string bytes(TVL::BatchCountBytes, '\0');
    TVL::batch_encode_Count(count, &bytes[0]);
    std::string encoded(TVL::batch_LengthsBytes(lengths.size()), '\0');
    TVL::batch_encode_Lengths(lengths.data(), static_cast<uint32_t>(lengths.size()), &encoded[0]);
    return bytes + encoded;
}

// By default uses stream 3, which the fixture opens; another number reaches a stream that was
// never created.
std::string data(int value, uint16_t stream = 3)
{
    return encode(stream, 100, "%d", value);
}

// An update packet with a single record: five arrays of length 1, with the port fixed at 65535.
std::string update(int32_t kind, uint32_t parent, uint32_t child, const char* host)
{
    uint16_t port = 65535;
    char* hosts[] = {const_cast<char*>(host)};
    return encode(1, 35, "%ad %aud %aud %as %auhd", &kind, 1, &parent, 1, &child, 1, hosts, 1,
                  &port, 1);
}

// Gives 0 to n - 1 and then the marker for an empty queue: for n = 3 the list is 0, 1, 2, Nothing.
std::vector<int> values_Up_To(int n)
{
    std::vector<int> values;
    for (int i = 0; i < n; i++)
        values.push_back(i);
    values.push_back(Nothing);
    return values;
}

std::string many_Packets(int n)
{
    std::vector<std::string> packets;
    for (int i = 0; i < n; i++)
        packets.push_back(data(i));
    return batch(packets);
}

// Limits are crossed by as little as possible: one byte over 256 MiB for a packet. Five lengths of
// 250 MiB each pass that check but add up to 1250 MiB, too much for a batch. 200 MiB passes both,
// so the read goes on until the close cuts it short. Where a bad packet is followed by data 7, the
// 7 must still arrive: one bad packet may cost a failed read, but not the rest of its batch.
const HostileCase HostileCases[] = {
    {"a count of 2000 is read whole", [] { return many_Packets(2000); }, false,
     values_Up_To(2000), true},
    {"a count past the shared limit", [] { return header_Of(1000001, {}).substr(0, 5); }, false,
     {Fails, Fails}, true},
    {"a length of 0", [] { return header_Of(1, {0}); }, false, {Fails, Fails}, true},
    {"a length past the packet limit", [] { return header_Of(1, {(256u << 20) + 1}); }, false,
     {Fails, Fails}, true},
    {"lengths past the batch limit",
     [] { return header_Of(5, {250u << 20, 250u << 20, 250u << 20, 250u << 20, 250u << 20}); },
     false, {Fails, Fails}, true},
    {"a true but huge length, then the close",
     [] { return header_Of(1, {200u << 20}) + std::string(100, 'x'); }, true, {Fails, Fails},
     true},
    {"a packet that does not decode is dropped, the others delivered",
     [] { return batch({data(1), std::string(20, '\xff'), data(2)}); }, false,
     {1, 2, Nothing}, true},
    {"half a header, then the close", [] { return header_Of(1, {20}).substr(0, 3); }, true,
     {Fails, Fails}, true},
    {"the close in the middle of a batch",
     [] { return header_Of(2, {static_cast<uint32_t>(data(1).size()), 20}) + data(1); }, true,
     {Fails, Fails}, true},
    {"the close before any batch", [] { return std::string(); }, true, {Fails, Fails}, true},
    {"update arrays of unequal lengths are skipped",
     [] {
         int32_t kinds[] = {0};
         // Two parents against one entry in each other array. The packet is skipped without a
         // failed read, so the first result is already the 7.
         uint32_t parents[] = {0, 0}, children[] = {8};
         char* hosts[] = {const_cast<char*>("x")};
         uint16_t ports[] = {65535};
         return batch({encode(1, 35, "%ad %aud %aud %as %auhd", kinds, 1, parents, 2, children,
                              1, hosts, 1, ports, 1),
                       data(7)});
     },
     false, {7, Nothing}, true},
    {"an update that closes a cycle is refused",
     [] { return batch({update(2, OwnRank, 0, "NULL"), data(7)}); }, false, {7, Nothing}, true},
    {"an update whose host the text cannot carry is refused",
     [] { return batch({update(0, 0, 8, "a:b[c]"), data(7)}); }, false, {7, Nothing}, true},
    {"a topology report that is no tree",
     [] { return batch({encode(0, 22, "%s", "[127.0.0.1:1:0:1[be:65535:5:0]"), data(7)}); },
     false, {Fails, 7, Nothing}, true},
    {"a control packet of another format",
     [] { return batch({encode(0, 5, "%s", "3"), encode(0, 3, "%d", 1), data(7)}); }, false,
     {Fails, 7, Nothing}, true},
    {"the same failure report twice",
     [] { return batch({encode(0, 19, "%ud", 9), encode(0, 19, "%ud", 9), data(7)}); }, false,
     {7, Nothing}, false},
    {"data on a stream that does not exist", [] { return batch({data(1, 77)}); }, false,
     {Fails, Nothing}, true},
    {"recovery switched on another stream than 0",
     [] { return batch({encode(3, 33, "%d", 1), data(7)}); }, false, {Fails, 7, Nothing}, true},
};

class Hostile : public Tree, public ::testing::WithParamInterface<HostileCase> {
protected:
    // Under the parent, beside node 9; streams 1 and 3; recovery off, so a
    // failed read ends in -1.
    void start_Quiet()
    {
        // Node 9 is there for the case that reports its failure twice, the one case whose topology
        // may change.
        std::string topology = internal(parent.get_Port(), 0, own_Leaf() + "[n:65535:9:0]");
        ASSERT_NE(start(topology), nullptr);
        // The order matters: streams must exist before data on them, and recovery is off before
        // the case begins. The inherited data takes the stream first and then the value, the
        // reverse of the free function above.
        ASSERT_TRUE(parent.write(batch({new_Stream(1), new_Stream(3), encode(0, 34, "%d", 0),
                                        Scripted::Tree::data(3, 0)})));
        // Receiving the 0 proves that the control packets sent before it have been handled.
        ASSERT_EQ(next_Value(), 0);
    }

    // Turns one receive into one number: the value of a packet, Nothing when none is waiting, or
    // Fails. A packet that arrives but does not hold a %d counts as Fails too.
    int next_Result()
    {
        LwPacket record;
        LwStream* stream = nullptr;
        int tag = 0, value = -1;
        int got = Network_recv_nonblock(net, &tag, &record, &stream);
        if (got == 1)
            return Packet_unpack(&record, "%d", &value) == 0 ? value : Fails;
        return got == 0 ? Nothing : Fails;
    }
};

TEST_P(Hostile, EndsNothingAndReadsNothingThatDidNotCome)
{
    const HostileCase& hostile = GetParam();
    start_Quiet();
    // Taken after the setup and before the case's bytes, so a difference later can only come from
    // them.
    std::string before = topology_Text();
    ASSERT_TRUE(parent.write(hostile.bytes()));
    // Bytes already written still reach the reader before the end of the connection does.
    if (hostile.close_after)
        parent.close_Connection();
    std::vector<int> results;
    // Makes exactly as many receives as the case lists, so a final Nothing in a list also checks
    // that no extra packet turns up.
    for (size_t i = 0; i < hostile.results.size(); i++)
        results.push_back(next_Result());
    EXPECT_EQ(results, hostile.results);
    if (hostile.topology_kept) {
        EXPECT_EQ(topology_Text(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Parent, Hostile, ::testing::ValuesIn(HostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // descriptions are converted: "a length of 0" becomes a_length_of_0.
                             // Two descriptions must not become equal this way.
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; c++)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// Raw topologies that must not become the copy: the back-end does not start.
struct RawCase {
    // Used unchanged as the test name, so it has to be letters and digits only.
    const char* name;
    std::string bytes;
};

// Four bytes of length in the machine's own byte order, then the text. The length is not taken
// from the text, so the two can disagree.
std::string raw(uint32_t length, const std::string& text)
{
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

// TextCutShort promises 100 bytes and sends 16; LengthCutShort sends two of the four length bytes.
// NoTree has a true length of 14, so there the text itself, which ends inside a node, must be what
// is refused.
const RawCase RawCases[] = {
    {"LengthPastTheTextLimit", raw((64u << 20) + 1, "[")},
    {"TextCutShort", raw(100, "[127.0.0.1:1:0:1")},
    {"LengthCutShort", std::string("\x10\x00", 2)},
    {"NothingAtAll", std::string()},
    {"NoTree", raw(14, "[127.0.0.1:1:0")},
    {"TextHoldingANul", raw(30, std::string("[127.0.0.1:1:0:1[be:65535:5:0]]\0", 31).substr(0, 30))},
};

class RawTopology : public Tree, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawTopology, RefusedBeforeItIsUsed)
{
    // The parent needs its own thread, because creating the back-end below connects to it and
    // waits for its answer.
    std::thread script([&] {
        std::unique_ptr<Received> first;
        if (parent.accept_Child() && parent.read_One(first))
            parent.write(GetParam().bytes);
        // Closes in each case, even when accepting or reading fails, so that a back-end waiting
        // for bytes that never come sees the end instead of blocking.
        parent.close_Connection();
    });
    std::string port = std::to_string(parent.get_Port());
    // Program name, parent's host, port and rank, then the back-end's own host and rank. The count
    // of 6 passed below leaves out the closing nullptr.
    const char* args[] = {"lw_test", "127.0.0.1", port.c_str(), "0", OwnHost, "5", nullptr};
    net = Network_CreateNetworkBE(6, const_cast<char**>(args));
    // Joined before the check, since the thread uses this test's fixture and parameter.
    script.join();
    EXPECT_EQ(net, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Parent, RawTopology, ::testing::ValuesIn(RawCases),
                         [](const ::testing::TestParamInfo<RawCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
