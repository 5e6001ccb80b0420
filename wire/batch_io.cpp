#include "wire/batch_io.h"

#include <cstdlib>
#include <new>

#include "wire/wire_trace.h"

namespace TVL {

static void trace_Lengths(const char* verb, const uint32_t* lengths, uint32_t count)
{
    if (!Wire::trace_Enabled(3))
        return;
    wire_trace(3, "%s %u packets of size: [ ", verb, count);
    for (uint32_t i = 0; i < count; i++)
        wire_trace_more(3, "%u, ", lengths[i]);
    wire_trace_more(3, "]\n");
}

Zeplo::NCBuf* BatchWriter::buffers(uint32_t count)
{
    parts.resize(HeaderParts + count);
    return parts.data() + HeaderParts;
}

// Both header parts are encoded before anything is written, so that a
// failure leaves the connection between batches.
int BatchWriter::encode_Header(uint64_t* total)
{
    const Zeplo::NCBuf* packets = parts.data() + HeaderParts;
    uint32_t count = static_cast<uint32_t>(parts.size() - HeaderParts);
    lengths.resize(count);
    *total = 0;
    for (uint32_t i = 0; i < count; i++) {
        lengths[i] = packets[i].len;
        *total += packets[i].len;
    }
    trace_Lengths("Writing", lengths.data(), count);
    if (batch_encode_Count(count, count_buf) != BATCH_OK) {
        wire_trace(1, "pdr_uint32() failed\n");
        return BATCH_BAD_ENCODING;
    }
    header.resize(batch_LengthsBytes(count));
    if (batch_encode_Lengths(lengths.data(), count, header.data()) != BATCH_OK) {
        wire_trace(1, "pdr_vector() failed\n");
        return BATCH_BAD_ENCODING;
    }
    parts[0] = Zeplo::NCBuf{BatchCountBytes, count_buf};
    parts[1] = Zeplo::NCBuf{static_cast<uint32_t>(header.size()), header.data()};
    *total += BatchCountBytes + header.size();
    return BATCH_OK;
}

int BatchWriter::write(BatchChannel& channel)
{
    uint64_t total;
    int result = encode_Header(&total);
    if (result != BATCH_OK)
        return result;
    wire_trace(3, "writing %zu bytes of lengths\n", header.size());
    if (channel.write_Gathered(parts.data(), static_cast<uint32_t>(parts.size()), total) == -1) {
        wire_trace(1, "write failed\n");
        return BATCH_IO_FAILED;
    }
    return BATCH_OK;
}

BatchReader::~BatchReader()
{
    release_Untaken();
}

void BatchReader::release_Untaken()
{
    if (held == 0)
        return;
    for (Zeplo::NCBuf& b : bufs) {
        free(b.buf);
        b.buf = nullptr;
    }
    held = 0;
}

// A short read that is not the first of a batch.
static int short_Read(ssize_t got)
{
    return got < 0 ? BATCH_IO_FAILED : BATCH_CUT_SHORT;
}

// Count and lengths, checked against the batch limits before anything is
// allocated for the packets.
int BatchReader::read_Header(BatchChannel& channel)
{
    char count_buf[BatchCountBytes];
    ssize_t got = channel.read_Exactly(count_buf, BatchCountBytes);
    if (got != static_cast<ssize_t>(BatchCountBytes))
        return got == 0 ? BATCH_CLOSED : short_Read(got);
    int result = batch_decode_Count(count_buf, &announced);
    if (result != BATCH_OK)
        return result;
    wire_trace(3, "pdr_uint32() succeeded. Receive %u packets\n", announced);
    if (announced > BatchWarnPackets)
        wire_trace(1, "WARNING: Receiving more than %u packets\n", BatchWarnPackets);
    if (announced == 0)
        wire_trace(1, "WARNING: Receiving zero packets\n");

    size_t lengths_bytes = batch_LengthsBytes(announced);
    char* space = lengths_Space(lengths_bytes);
    wire_trace(3, "reading %zu bytes for %u buffer lengths\n", lengths_bytes, announced);
    got = channel.read_Exactly(space, lengths_bytes);
    if (got != static_cast<ssize_t>(lengths_bytes))
        return short_Read(got);
    lengths.resize(announced);
    uint64_t total;
    return batch_decode_Lengths(space, announced, lengths.data(), &total);
}

char* BatchReader::lengths_Space(size_t len)
{
    if (len > header_size) {
        header.reset(new char[len]);
        header_size = len;
    }
    return header.get();
}

// Packet buffers allocated ahead of the bytes that have arrived: the usual
// batch is one group, read with one scattering read; a larger one is read a
// group at a time, and a packet larger than this is a group of its own.
static const uint64_t ReadAheadBytes = 1u << 20;

// Allocates the buffers of the packets from first on, up to ReadAheadBytes
// or one packet: the end of the group and its bytes.
int BatchReader::allocate_Group(uint32_t first, uint32_t* end, uint64_t* bytes)
{
    uint32_t i = first;
    *bytes = 0;
    do {
        char* buf = static_cast<char*>(malloc(lengths[i]));
        if (buf == nullptr) {
            wire_trace(1, "no memory for packet %u of %u bytes\n", i, lengths[i]);
            return BATCH_NO_MEMORY;
        }
        bufs[i] = Zeplo::NCBuf{lengths[i], buf};
        held++;
        *bytes += lengths[i];
        i++;
    } while (i < announced && *bytes + lengths[i] <= ReadAheadBytes);
    *end = i;
    return BATCH_OK;
}

int BatchReader::read_Packets(BatchChannel& channel)
{
    trace_Lengths("Reading", lengths.data(), announced);
    bufs.resize(announced);
    for (uint32_t first = 0, end; first < announced; first = end) {
        uint64_t bytes;
        int result = allocate_Group(first, &end, &bytes);
        if (result != BATCH_OK)
            return result;
        ssize_t got = channel.read_Scattered(&bufs[first], end - first, bytes);
        if (got != static_cast<ssize_t>(bytes))
            return short_Read(got);
    }
    return BATCH_OK;
}

int BatchReader::read(BatchChannel& channel)
{
    release_Untaken();
    int result;
    try {
        result = read_Header(channel);
        if (result == BATCH_OK)
            result = read_Packets(channel);
    } catch (const std::bad_alloc&) {
        // No trace: printing needs memory too.
        result = BATCH_NO_MEMORY;
    }
    if (result != BATCH_OK)
        release_Untaken();
    return result;
}

}  // namespace TVL
