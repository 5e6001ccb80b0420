// Batch reading over a byte buffer: the bytes are what a peer wrote on its
// data connection before closing it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../unit/wire/memory_channel.h"
#include "packets/utils.h"
#include "tavlo/packet.h"
#include "transport/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (TVL::set_OutputLevel(0), true);
    (void)quiet;
    MemoryChannel channel(reinterpret_cast<const char*>(data), size);
    TVL::Message msg;
    std::vector<TVL::PacketPtr> packets;
    while (msg.recv(channel, packets, 1) == 0) {
        for (const TVL::PacketPtr& p : packets)
            p->get_NumDataElements();
        packets.clear();
    }
    return 0;
}
