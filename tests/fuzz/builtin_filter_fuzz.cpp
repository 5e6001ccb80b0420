// Waves of packets as peers send them, through every built-in
// transformation filter. The input is cut into packets: a 2-byte length
// (high byte first) and that many bytes of a packet's encoding, or the
// length 0xFFFF for the packet before it once more. Whatever the wave, a
// filter gives at most one packet, of the first packet's stream and tag,
// that encodes and decodes again; no filter reads past a packet or keeps
// what it allocates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/filter.h"
#include "packets/utils.h"
#include "quiet_stderr.h"
#include "tavlo/packet.h"
#include "topology/topologylocalinfo.h"

using namespace TVL;

namespace {

typedef std::vector<PacketPtr> Wave;

const size_t MaxWave = 256;
const uint16_t Repeat = 0xFFFF;

void check(bool condition, const char* what)
{
    if (!condition) {
        fuzz::quiet_Stderr(false);
        fprintf(stderr, "builtin_filter_fuzz: %s\n", what);
        abort();
    }
}

Wave cut_Wave(const uint8_t* data, size_t size)
{
    Wave wave;
    size_t at = 0;
    while (at + 2 <= size && wave.size() < MaxWave) {
        uint16_t len = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len == Repeat) {
            if (!wave.empty())
                wave.push_back(wave.back());
            continue;
        }
        size_t n = len < size - at ? len : size - at;
        char* buf = static_cast<char*>(malloc(n > 0 ? n : 1));
        memcpy(buf, data + at, n);
        at += n;
        wave.push_back(std::make_shared<Packet>(static_cast<uint32_t>(n), buf, static_cast<Rank>(wave.size())));
    }
    return wave;
}

void check_Output(const Wave& wave, const Wave& output)
{
    check(output.size() <= 1, "more than one packet from a wave");
    if (output.empty())
        return;
    const Packet& out = *output[0];
    check(!out.has_Error(), "the output did not encode");
    check(out.get_StreamId() == wave[0]->get_StreamId() && out.get_Tag() == wave[0]->get_Tag(),
          "the output is not of the first packet's stream and tag");
    char* buf = static_cast<char*>(malloc(out.get_BufferLen()));
    memcpy(buf, out.get_Buffer(), out.get_BufferLen());
    Packet again(out.get_BufferLen(), buf, 0);
    check(!again.has_Error() && strcmp(again.get_FormatString(), out.get_FormatString()) == 0 &&
              again.get_NumDataElements() == out.get_NumDataElements(),
          "the output does not decode as itself");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_OutputLevel(0);
    fuzz::prepare_QuietStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TopologyLocalInfo no_Tree(nullptr, nullptr);
    const Wave wave = cut_Wave(data, size);
    fuzz::quiet_Stderr(true);
    for (FilterId id : {FILTER_SUM, FILTER_AVG, FILTER_MAX, FILTER_MIN, FILTER_ARRAY_CONCAT, FILTER_INT_EQ_CLASS}) {
        Filter filter(id);
        Wave input = wave, output, reverse;
        filter.push_packets(input, output, reverse, no_Tree);
        check(input.empty() && reverse.empty(), "a filter kept its input or turned packets back");
        check_Output(wave, output);
    }
    Filter null_filter(FILTER_NULL);
    Wave input = wave, output, reverse;
    null_filter.push_packets(input, output, reverse, no_Tree);
    check(output == wave, "the null filter changed the wave");
    fuzz::quiet_Stderr(false);
    return 0;
}
