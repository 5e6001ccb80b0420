/*
 * Checks how a Communicator keeps its set of end-points, using an in-memory source of records in
 * place of a network. Each test puts records for some ranks, builds a Communicator from ranks,
 * from another Communicator or from a set, changes it and compares get_EndPoints() with the
 * expected records. A record in the source and membership of the communicator are separate things,
 * and several tests turn on that difference. The last two tests change the set while an earlier
 * result is still held or iterated.
 */
#include "tavlo/communicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/communicationnode.h"

using TVL::Communicator;
using TVL::EndPointPtr;
using TVL::EndPointSet;
using TVL::Rank;

namespace {

// The end-point records of a network: one per known back-end rank, replaced
// the way a network replaces a back-end that comes back on another port.
class FakeEndPoints : public TVL::EndPointSource {
public:
    EndPointPtr get_EndPoint(Rank rank) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        auto it = records.find(rank);
        return it == records.end() ? nullptr : it->second;
    }

    EndPointPtr put(Rank rank, TVL::Port port)
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        // Putting a rank again only swaps the map's pointer; the earlier record lives on while
        // anyone else holds it.
        return records[rank] = std::make_shared<TVL::CommunicationNode>("localhost", port, rank);
    }

    // The old record leaves the broadcast communicator and the network, and
    // a new one joins both.
    void replace(Rank rank, TVL::Port port, Communicator& broadcast)
    {
        std::lock_guard<std::recursive_mutex> hold(mutex);
        // The removal must come before the erase: removing by rank needs the rank's record, so
        // after the erase it would fail and leave the old end-point in the communicator.
        broadcast.remove_EndPoint(rank);
        records.erase(rank);
        broadcast.add_EndPoint(put(rank, port));
    }

private:
    // Recursive because replace() holds it while it calls put(), which locks it again on the same
    // thread.
    std::recursive_mutex mutex;
    std::map<Rank, EndPointPtr> records;
};

TEST(CommunicatorTest, RanksWithoutARecordAreSkipped)
{
    FakeEndPoints net;
    EndPointPtr nine = net.put(9, 4000);
    Communicator comm(net, std::set<Rank>{4, 9});
    EXPECT_EQ(EndPointSet{nine}, comm.get_EndPoints());
    EXPECT_FALSE(comm.add_EndPoint(4));
    EXPECT_FALSE(comm.add_EndPoint(EndPointPtr()));
    EXPECT_EQ(1u, comm.get_EndPoints().size());
}

TEST(CommunicatorTest, AnEndPointIsHeldOnce)
{
    FakeEndPoints net;
    EndPointPtr three = net.put(3, 4000);
    Communicator comm(net);
    EXPECT_TRUE(comm.get_EndPoints().empty());
    EXPECT_TRUE(comm.add_EndPoint(3));
    EXPECT_TRUE(comm.add_EndPoint(3));
    EXPECT_TRUE(comm.add_EndPoint(three));
    EXPECT_EQ(EndPointSet{three}, comm.get_EndPoints());
}

TEST(CommunicatorTest, RemovingNeedsARecordNotAMembership)
{
    FakeEndPoints net;
    EndPointPtr one = net.put(1, 4000);
    net.put(2, 4000);
    Communicator comm(net, std::set<Rank>{1});
    // Rank 2 has a record but is no member, so the call succeeds and changes nothing. Rank 7 has
    // no record, so it fails.
    EXPECT_TRUE(comm.remove_EndPoint(2));
    EXPECT_EQ(EndPointSet{one}, comm.get_EndPoints());
    EXPECT_FALSE(comm.remove_EndPoint(7));
    EXPECT_EQ(EndPointSet{one}, comm.get_EndPoints());
    EXPECT_TRUE(comm.remove_EndPoint(1));
    EXPECT_TRUE(comm.get_EndPoints().empty());
}

TEST(CommunicatorTest, CopiesDoNotFollowTheirOriginal)
{
    FakeEndPoints net;
    EndPointPtr one = net.put(1, 4000), two = net.put(2, 4000);
    Communicator broadcast(net, std::set<Rank>{1});
    Communicator copy(net, broadcast);
    Communicator from_set(net, broadcast.get_EndPoints());
    // The original goes from {1} to {1, 2} to {2}, while both copies must stay at {1}.
    broadcast.add_EndPoint(2);
    broadcast.remove_EndPoint(1);
    EXPECT_EQ(EndPointSet{two}, broadcast.get_EndPoints());
    EXPECT_EQ(EndPointSet{one}, copy.get_EndPoints());
    EXPECT_EQ(EndPointSet{one}, from_set.get_EndPoints());
}

TEST(CommunicatorTest, ReadEndPointsOutliveTheReplacedRecord)
{
    FakeEndPoints net;
    net.put(5, 4000);
    Communicator broadcast(net, std::set<Rank>{5});
    // This has to be a snapshot: a view of the live set would show port 4001 after the
    // replacement.
    const EndPointSet& seen = broadcast.get_EndPoints();
    net.replace(5, 4001, broadcast);
    // The network and the communicator dropped the old record; what was
    // read still holds it, and it is still readable.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(4000, (*seen.begin())->get_Port());
    EXPECT_EQ(5u, (*seen.begin())->get_Rank());
    EXPECT_EQ(EndPointSet{net.get_EndPoint(5)}, broadcast.get_EndPoints());
}

TEST(CommunicatorTest, ReadersIterateWhileTheNetworkChangesTheSet)
{
    FakeEndPoints net;
    const Rank Ranks = 16;
    for (Rank rank = 0; rank < Ranks; rank++)
        net.put(rank, 4000);
    Communicator broadcast(net);
    std::atomic<bool> done{false};
    std::thread connections([&] {
        for (int round = 0; round < 300; round++)
            for (Rank rank = 0; rank < Ranks; rank++) {
                // Rounds cycle through add, remove and replace. The last round is 299, and 299 % 3
                // is 2, so it replaces every rank and all 16 are members at the end.
                if (round % 3 == 2)
                    net.replace(rank, TVL::Port(4000 + round), broadcast);
                else if (round % 3 == 1)
                    broadcast.remove_EndPoint(rank);
                else
                    broadcast.add_EndPoint(rank);
            }
        done = true;
    });
    bool readable = true;
    // The body runs before the flag is tested, so at least one pass is made even if the other
    // thread has already finished.
    do {
        for (const EndPointPtr& end_point : broadcast.get_EndPoints())
            readable = readable && end_point->get_Rank() < Ranks && end_point->get_Port() >= 4000;
    } while (!done.load());
    connections.join();
    EXPECT_TRUE(readable);
    EXPECT_EQ(Ranks, broadcast.get_EndPoints().size());
}

}  // namespace
