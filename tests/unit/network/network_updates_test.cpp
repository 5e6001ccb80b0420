/*
 * Puts topology changes into a network joined to test links and checks what the application is
 * told, what the children are sent and what the topology holds afterwards. Changes come either as
 * update records on the topology stream or as direct calls for a failed or moved node. A Watcher,
 * registered as the event callback, collects the events and probes from a second thread whether
 * the topology can be read meanwhile. Where one is used, it is declared before the network and its
 * joiner after it, so the reader threads end first, then the network, then the watcher.
 */
#include "tavlo/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_network.h"
#include "update_check.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

// The topology events the application is told of, and whether another
// thread could read the topology while each was told. The readers are joined
// before the network goes.
struct Watcher {
    // Guards the changes, the flags and the readers, which the callback fills on whatever thread
    // posts the event while the test waits.
    std::mutex lock;
    std::condition_variable told;
    std::vector<TopologyChange> changes;
    // Entry i belongs to changes[i]; both are added under the same hold of the lock.
    std::vector<bool> topology_free;
    std::vector<std::thread> readers;
    // Set before the callback is registered and not changed after, so it is read without the lock.
    Network* network = nullptr;

    static void callback(const Event& event, void* user_data)
    {
        Watcher& self = *static_cast<Watcher*>(user_data);
        std::promise<void> read;
        std::future<void> done = read.get_future();
        // The read is made on another thread because only that shows whether others are locked out
        // while the callback runs.
        std::thread reader([&self](std::promise<void> p) {
            self.network->get_TopologyString();
            p.set_value();
        }, std::move(read));
        // If the event were told with the topology locked, the reader could not finish until this
        // callback returns. The wait then runs out and false is recorded, where an unlimited wait
        // would deadlock.
        bool free = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        auto data = dynamic_cast<const TopologyEventData*>(event.get_Data());
        std::lock_guard<std::mutex> hold(self.lock);
        // A thread that may still be blocked cannot be joined here, and destroying it unjoined
        // would end the program, so it is kept for join_Readers.
        self.readers.push_back(std::move(reader));
        self.changes.emplace_back(event.get_Type(), data ? data->get_Rank() : 0, data ? data->get_ParentRank() : 0);
        self.topology_free.push_back(free);
        self.told.notify_all();
    }
    // The first count changes, once told; fewer after 20 s.
    std::vector<TopologyChange> wait_Changes(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        // A count of 0 is met at once and gives what has been told so far.
        told.wait_for(hold, std::chrono::seconds(20), [&] { return changes.size() >= count; });
        return changes;
    }
    void join_Readers()
    {
        // Holding the lock while joining cannot deadlock, since a reader touches only the network
        // and its own promise.
        std::lock_guard<std::mutex> hold(lock);
        for (std::thread& reader : readers)
            reader.join();
        readers.clear();
    }
};

// An event is queued once its callbacks have run, so the last one told may
// still be on its way to the queue.
bool events_Queued(Network& net, size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (net.num_Events() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Compared for equality, so surplus events fail as well as missing ones.
    return net.num_Events() == count;
}

// Joins from a destructor, so a failed ASSERT that leaves the test early still joins the readers.
struct ReadersJoined {
    Watcher& watcher;
    ~ReadersJoined() { watcher.join_Readers(); }
};

// Records come up from a child on stream 1, are applied and told at the
// front-end, and go down to the children when the application sends them.
TEST(NetworkUpdates, RecordsFromBelowAreToldAndGoDownWhenSent)
{
    Watcher watcher;  // outlives the network's threads
    TestNetwork net(FrontEnd, 0, "alpha");
    ReadersJoined joined{watcher};
    watcher.network = &net;
    PeerLink child(net, 1, false, true, "beta");
    net.set_Topology("[alpha:7000:0:1[beta:6001:1:1[gamma:65535:2:0]]]");
    ASSERT_TRUE(net.add_EventCallback(TOPOLOGY_EVENT, ALL_EVENT_TYPES, Watcher::callback, &watcher));
    StreamPtr stream = net.make_Stream(TOPOLOGY_UPDATE_STREAM, nullptr, 0, FILTER_TOPO_UPDATE,
                                       SYNC_DONT_WAIT, FILTER_TOPO_UPDATE_DOWN);
    ASSERT_NE(nullptr, stream);
    EXPECT_FALSE(net.send_TopologyUpdates()) << "nothing reported yet";

    const std::vector<UpdateRecord> records = {{UPDATE_ADD_BACKEND, 1, 3, "delta", 6003},
                                               {UPDATE_CHANGE_PARENT, 0, 2, "NULL", UnknownPort},
                                               {UPDATE_REMOVE_NODE, 1, 2, "NULL", UnknownPort}};
    child.write_Batch({update_Packet(records)});
    // Records name the parent before the node, changes the node before the parent: the first
    // record's 1, 3 is told as 3, 1.
    EXPECT_EQ(std::vector<TopologyChange>({TopologyChange{TOPOLOGY_ADD_BACKEND, 3, 1},
                                           TopologyChange{TOPOLOGY_CHANGE_PARENT, 2, 0},
                                           TopologyChange{TOPOLOGY_REMOVE_NODE, 2, 1}}),
              watcher.wait_Changes(3));
    EXPECT_EQ(std::vector<bool>(3, true), watcher.topology_free) << "told under the topology's lock";
    EXPECT_EQ("[alpha:7000:0:1[beta:6001:1:1[gamma:65535:2:0][delta:6003:3:0]]]", net.get_TopologyString());
    ASSERT_NE(nullptr, net.get_EndPoint(3));
    EXPECT_EQ(std::set<Rank>({1}), stream->get_Peers());
    EXPECT_TRUE(child.nothing_Left()) << "records go down only when sent";

    EXPECT_TRUE(net.send_TopologyUpdates());
    // All three records go down in one packet. Sending empties what was waiting, so the next call
    // returns false and sends nothing.
    EXPECT_EQ(records, records_Of(child.read_Packets(1)));
    EXPECT_FALSE(net.send_TopologyUpdates());
    EXPECT_TRUE(child.nothing_Left());
    EXPECT_TRUE(events_Queued(net, 3)) << net.num_Events() << " events queued";
}

TEST(NetworkUpdates, OffTheFrontEndNothingIsQueued)
{
    TestNetwork net(Internal, 1, "beta");
    PeerLink up(net, 0, true, true, "alpha");
    net.store_ParentPeer(up.peer);
    net.set_Topology("[alpha:7000:0:1[beta:6001:1:1]]");
    StreamPtr stream = net.make_Stream(TOPOLOGY_UPDATE_STREAM, nullptr, 0, FILTER_TOPO_UPDATE,
                                       SYNC_DONT_WAIT, FILTER_TOPO_UPDATE_DOWN);
    std::vector<PacketPtr> output, back;
    ASSERT_EQ(0, stream->push_Packet(update_Packet({{UPDATE_ADD_BACKEND, 1, 3, "delta", 6003}}), output, back,
                                     true));
    EXPECT_EQ(1u, output.size()) << "passed on towards the front-end";
    // The node applies the record to its own topology besides passing it up, but keeps nothing to
    // send down and tells no event.
    EXPECT_NE(nullptr, net.get_NetworkTopology()->find_Node(3));
    EXPECT_FALSE(net.send_TopologyUpdates());
    EXPECT_EQ(0u, net.num_Events());
}

}  // namespace

// A failure and a recovery change the topology without update records: the
// front-end's application hears of each real change once, with the topology
// free, and nothing is queued for the children.
TEST(NetworkUpdates, FailuresAndMovesAreToldOnTheFrontEndOnly)
{
    const char* const tree = "[alpha:7000:0:1[beta:6001:1:1[gamma:65535:2:0]][delta:6002:3:1]]";
    for (TestRole role : {FrontEnd, Internal}) {
        Watcher watcher;
        TestNetwork net(role, role == FrontEnd ? 0 : 3, role == FrontEnd ? "alpha" : "delta");
        ReadersJoined joined{watcher};
        watcher.network = &net;
        ASSERT_TRUE(net.add_EventCallback(TOPOLOGY_EVENT, ALL_EVENT_TYPES, Watcher::callback,
                                          &watcher));
        net.set_Topology(tree);
        ASSERT_NE(nullptr, net.make_Stream(TOPOLOGY_UPDATE_STREAM, nullptr, 0, FILTER_TOPO_UPDATE,
                                           SYNC_DONT_WAIT, FILTER_TOPO_UPDATE_DOWN));
        EXPECT_TRUE(net.drop_FailedNode(1, true));
        // Repeating a change succeeds without doing anything, so true means that the topology is
        // as asked, not that it changed. Each repeated call must add no event.
        EXPECT_TRUE(net.drop_FailedNode(1, true));
        EXPECT_TRUE(net.move_Node(2, 3));
        EXPECT_TRUE(net.move_Node(2, 3));
        EXPECT_TRUE(net.drop_FailedNode(0, true));
        // Stays empty for the internal node. On the front-end the five calls give three changes;
        // the last removes the root, whose parent is told as UnknownRank.
        std::vector<TopologyChange> expected;
        if (role == FrontEnd)
            expected = {TopologyChange{TOPOLOGY_REMOVE_NODE, 1, 0},
                        TopologyChange{TOPOLOGY_CHANGE_PARENT, 2, 3},
                        TopologyChange{TOPOLOGY_REMOVE_NODE, 0, UnknownRank}};
        EXPECT_EQ(expected, watcher.wait_Changes(expected.size())) << role;
        EXPECT_EQ(std::vector<bool>(expected.size(), true), watcher.topology_free) << role;
        EXPECT_FALSE(net.send_TopologyUpdates()) << role;
    }
}
