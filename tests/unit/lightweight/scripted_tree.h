#ifndef TAVLO_LW_SCRIPTED_TREE_H
#define TAVLO_LW_SCRIPTED_TREE_H

// A lightweight back-end started against a scripted parent (see
// scripted_parent.h): its start-up runs with the parent's side on a thread;
// afterwards the test writes the parent's batches and reads the back-end's
// answers on its own thread, between the back-end's calls.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lw_debug.h"
#include "lw_records.h"
#include "scripted_parent.h"
#include "tavlo_lw.h"

namespace Scripted {

const uint32_t OwnRank = 5;
const char OwnHost[] = "be";
const uint32_t NoRank = 4294967295u;

// What the parent saw of a start-up: the first packet and the batches up to
// and with tag 36.
struct StartUp {
    bool complete = false;
    std::unique_ptr<Received> first;
    std::vector<std::unique_ptr<Received>> after;
};

// Accepts the child, reads tag 18, writes the topology, reads up to tag 36.
inline void serve_StartUp(Parent& parent, const std::string& topology, StartUp& seen)
{
    if (!parent.accept_Child() || !parent.read_One(seen.first) || !parent.write_Topology(topology))
        return;
    for (;;) {
        std::unique_ptr<Received> packet;
        if (!parent.read_One(packet))
            return;
        bool last = packet->tag() == 36;
        seen.after.push_back(std::move(packet));
        if (last)
            break;
    }
    seen.complete = true;
}

// "[127.0.0.1:port:rank:1" and the children's entries, "]".
inline std::string internal(uint16_t port, uint32_t rank, const std::string& children = "")
{
    return "[127.0.0.1:" + std::to_string(port) + ":" + std::to_string(rank) + ":1" + children + "]";
}

inline std::string own_Leaf()
{
    return std::string("[") + OwnHost + ":65535:" + std::to_string(OwnRank) + ":0]";
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Host names as given: the back-end is "be".
        setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
        // The back-end's log, once it has a rank, goes nowhere else.
        char pattern[] = "/tmp/lw_tree.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        log_dir = pattern;
        setenv("TAVLO_DEBUG_LOG_DIRECTORY", log_dir.c_str(), 1);
    }
    void TearDown() override
    {
        Network_destroy(net);
        close_DebugLogFile();
        if (DIR* dir = opendir(log_dir.c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    unlink((log_dir + "/" + entry->d_name).c_str());
            closedir(dir);
        }
        rmdir(log_dir.c_str());
    }

    // The back-end of rank 5 on host "be" under the parent of that rank;
    // null when it did not start.
    LwNetwork* start(const std::string& topology, uint32_t parent_rank = 0)
    {
        std::thread script([&] { serve_StartUp(parent, topology, startup); });
        std::string port = std::to_string(parent.get_Port());
        std::string parent_text = std::to_string(parent_rank);
        std::string rank = std::to_string(OwnRank);
        const char* args[] = {"lw_test", "127.0.0.1", port.c_str(), parent_text.c_str(), OwnHost,
                              rank.c_str(), nullptr};
        net = Network_CreateNetworkBE(6, const_cast<char**>(args));
        script.join();
        return net;
    }

    // Started in a topology that holds it under the parent (rank 0), with
    // streams of these ids.
    void start_WithStreams(const std::vector<uint16_t>& streams)
    {
        ASSERT_NE(start(internal(parent.get_Port(), 0, own_Leaf())), nullptr);
        std::vector<std::string> batch;
        for (uint16_t id : streams)
            batch.push_back(new_Stream(id));
        if (batch.empty())
            return;
        ASSERT_TRUE(parent.write(Scripted::batch(batch)));
        // The streams are made once the batch is read.
        int tag = 0;
        LwPacket record;
        LwStream* stream = nullptr;
        ASSERT_EQ(Network_recv_nonblock(net, &tag, &record, &stream), 0);
        ASSERT_NE(Network_get_Stream(net, streams.back()), nullptr);
    }

    static std::string new_Stream(uint16_t id)
    {
        int32_t ranks[] = {static_cast<int32_t>(OwnRank)};
        return encode(0, 5, "%d %ad %d %d %d", static_cast<int>(id), ranks, 1, 0, 0, 0);
    }

    static std::string data(uint16_t stream, int value, int32_t tag = 100)
    {
        return encode(stream, tag, "%d", value);
    }

    // The next packet for the application: its result, tag, stream and
    // "%d" value (-1 when it holds none).
    int receive(int* tag, uint16_t* stream, int* value)
    {
        LwPacket record;
        LwStream* from = nullptr;
        int got = Network_recv(net, tag, &record, &from);
        *value = -1;
        if (got == 1) {
            *stream = record.stream_id;
            if (Packet_unpack(&record, "%d", value) != 0)
                *value = -1;
        }
        return got;
    }

    // The value of the next packet, -1 when none came.
    int next_Value()
    {
        int tag = 0, value = -1;
        uint16_t stream = 0;
        return receive(&tag, &stream, &value) == 1 ? value : -1;
    }

    std::string topology_Text()
    {
        char* text = NetworkTopology_get_TopologyString(Network_get_NetworkTopology(net));
        std::string copy = text != nullptr ? text : "";
        free(text);
        return copy;
    }

    std::string log_dir;
    Parent parent;
    StartUp startup;
    LwNetwork* net = nullptr;
};

}  // namespace Scripted

#endif
