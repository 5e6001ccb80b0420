// Sends a test back-end requests in formats it does not expect, between
// right ones, and checks each reply: a request that does not unpack is
// answered with fresh values (zeros, an empty string or array) or, by the
// built-in-filter back-end, not at all; never with an earlier request's
// values. Then it takes the tree down without the exit message, so that the
// back-ends' receive fails and they must end by themselves.
//   wrong_format_front <echo|array|sum> <topology file> <backend_exe>
// Exit status 0 when every reply was right.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "basic_packets.h"
#include "front_end.h"

namespace {

const int ReplyMs = 60000;

struct Probe {
    const char* what;
    std::function<int(TVL::Stream&)> send;
    // Null when no reply is due for it; the next probe's reply comes first.
    const char* reply_format;
    std::function<bool(TVL::Packet&)> reply_right;
};

bool is_String(TVL::Packet& reply, const char* expected)
{
    char* s = nullptr;
    bool right = reply.unpack("%s", &s) == 0 && std::strcmp(s, expected) == 0;
    std::free(s);
    return right;
}

template <class T>
bool is_Value(TVL::Packet& reply, const char* fmt, T expected)
{
    T value{};
    return reply.unpack(fmt, &value) == 0 && value == expected;
}

bool is_AllZero(TVL::Packet& reply)
{
    Basic::AllValues v{};
    bool right = Basic::unpack_All(reply, v) == 0 && v.c == 0 && v.uc == 0 && v.hd == 0 &&
                 v.uhd == 0 && v.d == 0 && v.ud == 0 && v.ld == 0 && v.uld == 0 && v.f == 0 &&
                 v.lf == 0 && std::strcmp(v.s, "") == 0;
    std::free(v.s);
    return right;
}

bool is_IntArray(TVL::Packet& reply, const std::vector<int32_t>& expected)
{
    void* array = nullptr;
    int count = -1;
    bool right = reply.unpack("%ad", &array, &count) == 0 &&
                 count == static_cast<int>(expected.size()) &&
                 (count == 0 || std::memcmp(array, expected.data(), expected.size() * sizeof(int32_t)) == 0);
    std::free(array);
    return right;
}

bool is_EmptyArray(TVL::Packet& reply, const char* fmt)
{
    void* array = nullptr;
    int count = -1;
    bool right = reply.unpack(fmt, &array, &count) == 0 && count == 0;
    std::free(array);
    return right;
}

const int32_t Ints[] = {1, 2, 3};

std::vector<Probe> echo_Probes()
{
    return {
        {"string", [](TVL::Stream& s) { return s.send(Basic::PROT_STRING, "%s", "first"); }, "%s",
         [](TVL::Packet& r) { return is_String(r, "first"); }},
        {"string as int", [](TVL::Stream& s) { return s.send(Basic::PROT_STRING, "%d", 5); }, "%s",
         [](TVL::Packet& r) { return is_String(r, ""); }},
        {"int as string", [](TVL::Stream& s) { return s.send(Basic::PROT_INT, "%s", "x"); }, "%d",
         [](TVL::Packet& r) { return is_Value<int32_t>(r, "%d", 0); }},
        {"float as int", [](TVL::Stream& s) { return s.send(Basic::PROT_FLOAT, "%d", 5); }, "%f",
         [](TVL::Packet& r) { return is_Value<float>(r, "%f", 0); }},
        {"all as int", [](TVL::Stream& s) { return s.send(Basic::PROT_ALL, "%d", 5); }, Basic::AllFormat,
         is_AllZero},
    };
}

std::vector<Probe> array_Probes()
{
    return {
        {"int array", [](TVL::Stream& s) { return s.send(105, "%ad", Ints, 3); }, "%ad",
         [](TVL::Packet& r) { return is_IntArray(r, {1, 2, 3}); }},
        {"int array as int", [](TVL::Stream& s) { return s.send(105, "%d", 7); }, "%ad",
         [](TVL::Packet& r) { return is_IntArray(r, {}); }},
        {"double array as string", [](TVL::Stream& s) { return s.send(110, "%s", "x"); }, "%alf",
         [](TVL::Packet& r) { return is_EmptyArray(r, "%alf"); }},
    };
}

std::vector<Probe> sum_Probes()
{
    return {
        {"int32 sum", [](TVL::Stream& s) { return s.send(101, "%d", 11); }, "%d",
         [](TVL::Packet& r) { return is_Value<int32_t>(r, "%d", -17); }},
        {"sum as string", [](TVL::Stream& s) { return s.send(101, "%s", "x"); }, nullptr, nullptr},
        {"uint32 sum", [](TVL::Stream& s) { return s.send(101, "%d", 12); }, "%ud",
         [](TVL::Packet& r) { return is_Value<uint32_t>(r, "%ud", 17u); }},
    };
}

// One reply per back-end for each probe that is due one.
bool run_Probe(TVL::Stream& stream, const Probe& probe)
{
    if (probe.send(stream) == -1 || stream.flush() == -1) {
        std::printf("%s: not sent\n", probe.what);
        return false;
    }
    bool right = true;
    for (unsigned replies = 0; probe.reply_format != nullptr && replies < stream.size(); replies++) {
        int32_t tag = 0;
        TVL::PacketPtr reply;
        if (stream.recv_Within(&tag, reply, ReplyMs) != 1) {
            std::printf("%s: no reply\n", probe.what);
            return false;
        }
        if (std::strcmp(reply->get_FormatString(), probe.reply_format) != 0 || !probe.reply_right(*reply)) {
            std::printf("%s: wrong reply, format \"%s\"\n", probe.what, reply->get_FormatString());
            right = false;
        }
    }
    std::printf("%s: %s\n", probe.what, right ? "right" : "WRONG");
    return right;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <echo|array|sum> <topology file> <backend_exe>\n", argv[0]);
        return 2;
    }
    std::string kind = argv[1];
    std::vector<Probe> probes = kind == "echo" ? echo_Probes() : kind == "array" ? array_Probes() : sum_Probes();
    TVL_test::Test test("Wrong formats", stdout);
    std::unique_ptr<TVL::Network> network = TVL_test::create_Tree(argv[2], argv[3]);
    if (network == nullptr)
        return 1;
    TVL::StreamPtr stream = TVL_test::create_BroadcastStream(*network, test, TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT);
    bool right = stream != nullptr;
    for (size_t i = 0; right && i < probes.size(); i++)
        right = run_Probe(*stream, probes[i]);
    stream.reset();
    network.reset();
    return right ? 0 : 1;
}
