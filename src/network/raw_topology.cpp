// The raw topology a parent writes on a child's new data connection.
#include "tavlo/network.h"

#include <cstdint>
#include <limits>

#include "packets/utils.h"
#include "zeplo/ncio.h"

namespace TVL {

int Network::send_RawTopology(int sock, const std::string& text)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    tvl_printf(TVL_DBG_DETAIL, "sending topology=%s\n", text.c_str());
    if (text.size() > std::numeric_limits<uint32_t>::max())
        return -1;
    uint32_t length = static_cast<uint32_t>(text.size());
    Zeplo::NCBuf bufs[2] = {{sizeof length, reinterpret_cast<char*>(&length)},
                            {length, const_cast<char*>(text.data())}};
    size_t total = sizeof length + length, sent = 0;
    while (sent < total) {
        unsigned int first = sent < sizeof length ? 0 : 1;
        size_t skip = first == 0 ? sent : sent - sizeof length;
        Zeplo::NCBuf rest[2] = {bufs[0], bufs[1]};
        rest[first].buf += skip;
        rest[first].len -= static_cast<uint32_t>(skip);
        ssize_t n = Zeplo::NCSend(sock, rest + first, 2 - first);
        if (n <= 0) {
            tvl_printf(TVL_DBG_FAIL, "send of the raw topology failed\n");
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace TVL
