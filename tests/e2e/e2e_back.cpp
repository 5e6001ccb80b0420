// The back-end of the e2e trees (see e2e_front.cpp): answers tag 101 with 1,
// tag 102 with its rank, tag 103 with its rank when that is even, kills
// itself at tag 104 when that names its rank, answers tag 105 with its rank
// and its copy of the topology ("%ud %s", see e2e_topology.h), and ends at
// tag 100 once the tree has been taken down.
//
// Tag 106 ("%d", the id of a confirmation stream) is a wave answered with
// the rank, after which the back-end sends "%d" with its rank and tag 106
// on the confirmation stream: once every back-end has confirmed, every
// answer that was sent has gone as far up as the tree lets it. A back-end
// whose rank E2E_SILENT_RANKS lists (e2e_silent.h) holds its answers to
// waves until tag 107 makes it send them.
//
//   e2e_back [own arguments...] <parent host> <parent port> <parent rank> <host> <rank>
//
// With E2E_ARGV_DIR set it first writes its argument vector to a file of its
// own there: the count, then each argument, every field ended by a NUL.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e_bound.h"
#include "e2e_silent.h"
#include "e2e_topology.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"

namespace {

const int TagOnes = 101;
const int TagRanks = 102;
const int TagEvenRanks = 103;
const int TagExit = 100;
const int TagDie = 104;

// The answer to one wave, or false when this back-end stays silent.
bool answer_Of(int32_t tag, TVL::Rank rank, int& answer)
{
    switch (tag) {
    case TagOnes:
        answer = 1;
        return true;
    case TagRanks:
    case E2E::TagConfirmedWave:
        answer = static_cast<int>(rank);
        return true;
    case TagEvenRanks:
        answer = static_cast<int>(rank);
        return rank % 2 == 0;
    default:
        return false;
    }
}

bool send_Topology(TVL::Network& network, TVL::Stream& stream)
{
    std::string text = network.get_TopologyString();
    return stream.send(E2E::TagTopology, "%ud %s", network.get_LocalRank(), text.c_str()) == 0 &&
           stream.flush() == 0;
}

// Answers waves, or holds them while silent.
class Answers {
public:
    explicit Answers(TVL::Network& network)
        : network(network), silent(E2E::silent_Ranks().count(network.get_LocalRank()) != 0)
    {
    }

    // False when something could not be sent.
    bool handle(int32_t tag, const TVL::PacketPtr& packet, const TVL::StreamPtr& stream)
    {
        int answer = 0;
        if (tag == E2E::TagRelease)
            return release();
        if (answer_Of(tag, network.get_LocalRank(), answer) && !answer_Wave(stream, tag, answer))
            return false;
        return tag != E2E::TagConfirmedWave || confirm(packet);
    }

private:
    struct Held {
        TVL::StreamPtr stream;
        int32_t tag;
        int answer;
    };

    bool send_Answer(const TVL::StreamPtr& stream, int32_t tag, int answer)
    {
        if (stream->send(tag, "%d", answer) == 0 && stream->flush() == 0)
            return true;
        std::printf("back-end %u: answer to tag %d not sent\n", network.get_LocalRank(), tag);
        return false;
    }

    bool answer_Wave(const TVL::StreamPtr& stream, int32_t tag, int answer)
    {
        if (!silent)
            return send_Answer(stream, tag, answer);
        held.push_back({stream, tag, answer});
        return true;
    }

    bool release()
    {
        std::vector<Held> released;
        released.swap(held);
        for (const Held& answer : released)
            if (!send_Answer(answer.stream, answer.tag, answer.answer))
                return false;
        return true;
    }

    bool confirm(const TVL::PacketPtr& packet)
    {
        int id = 0;
        TVL::StreamPtr confirmations;
        if (packet->unpack("%d", &id) == 0)
            confirmations = network.find_Stream(static_cast<uint32_t>(id));
        if (confirmations != nullptr &&
            confirmations->send(E2E::TagConfirmedWave, "%d", static_cast<int>(network.get_LocalRank())) == 0 &&
            confirmations->flush() == 0)
            return true;
        std::printf("back-end %u: wave not confirmed\n", network.get_LocalRank());
        return false;
    }

    TVL::Network& network;
    const bool silent;
    std::vector<Held> held;
};

int serve_Waves(TVL::Network& network)
{
    Answers answers(network);
    for (;;) {
        int32_t tag = 0;
        TVL::PacketPtr packet;
        TVL::StreamPtr stream;
        if (!E2E::recv_Within(network, E2E::Deadline(E2E::RecvSeconds), &tag, packet, stream))
            return 1;
        if (tag == TagExit)
            return 0;
        int victim = -1;
        if (tag == TagDie && packet->unpack("%d", &victim) == 0 &&
            victim == static_cast<int>(network.get_LocalRank()))
            raise(SIGKILL);
        if (tag == E2E::TagTopology && !send_Topology(network, *stream)) {
            std::printf("back-end %u: topology not sent\n", network.get_LocalRank());
            return 1;
        }
        if (!answers.handle(tag, packet, stream))
            return 1;
    }
}

void dump_Arguments(int argc, char** argv)
{
    const char* dir = std::getenv("E2E_ARGV_DIR");
    if (dir == nullptr)
        return;
    std::ofstream out(std::string(dir) + "/argv." + std::to_string(getpid()), std::ios::binary);
    out << argc << '\0';
    for (int i = 0; i < argc; ++i)
        out << argv[i] << '\0';
}

}  // namespace

int main(int argc, char** argv)
{
    dump_Arguments(argc, argv);
    std::unique_ptr<TVL::Network> network(TVL::Network::CreateNetworkBE(argc, argv));
    if (network == nullptr || network->has_Error()) {
        if (network != nullptr)
            network->print_error("e2e_back: joining the tree failed");
        return 1;
    }
    int status = serve_Waves(*network);
    if (status == 0)
        network->wait_ShutDown();
    network.reset();
    return E2E::no_ThreadsLeft("e2e_back") ? status : 1;
}
