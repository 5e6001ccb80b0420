#ifndef TAVLO_TESTS_MEMORY_CHANNEL_H
#define TAVLO_TESTS_MEMORY_CHANNEL_H

// A batch channel over bytes in memory: reads take from the input it was
// given, as a peer would have written it before closing; writes append to
// its output, each call noted.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wire/batch_io.h"

class MemoryChannel : public TVL::BatchChannel {
public:
    MemoryChannel(const char* data = nullptr, size_t size = 0) : in(data), left(size) {}

    int write_All(const char* buf, size_t len) override
    {
        written.append(buf, len);
        write_calls.push_back(len);
        return 0;
    }
    int write_Gathered(const Zeplo::NCBuf* bufs, uint32_t count, uint64_t total) override
    {
        gathered.assign(bufs, bufs + count);
        for (uint32_t i = 0; i < count; i++)
            written.append(bufs[i].buf, bufs[i].len);
        write_calls.push_back(total);
        return 0;
    }
    ssize_t read_Exactly(char* buf, size_t len) override { return take(buf, len); }
    ssize_t read_Scattered(Zeplo::NCBuf* bufs, uint32_t count, uint64_t) override
    {
        ssize_t got = 0;
        for (uint32_t i = 0; i < count; i++)
            got += take(bufs[i].buf, bufs[i].len);
        return got;
    }

    std::string written;
    std::vector<uint64_t> write_calls;
    std::vector<Zeplo::NCBuf> gathered;

private:
    ssize_t take(char* buf, size_t len)
    {
        size_t n = std::min(len, left);
        if (n > 0)
            memcpy(buf, in, n);
        in += n;
        left -= n;
        return static_cast<ssize_t>(n);
    }

    const char* in;
    size_t left;
};

#endif
