#ifndef TAVLO_BATCH_IO_H
#define TAVLO_BATCH_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "wire/batch.h"
#include "zeplo/ncio.h"

// Writing and reading a whole batch: its parts in order, with the checks of
// the header. Each library reaches its sockets through a BatchChannel of its
// own; the packets' bytes go from and into the buffers the packets keep.

namespace TVL {

// The socket calls a batch needs. A failing call reports its failure itself
// (the batch code has no printer and no error record).
class BatchChannel {
public:
    virtual ~BatchChannel() {}

    // Write every byte: 0, or -1 when a send failed.
    virtual int write_All(const char* buf, size_t len) = 0;
    // One gathering write of all count buffers, total bytes in all: 0 or -1.
    virtual int write_Gathered(const Zeplo::NCBuf* bufs, uint32_t count, uint64_t total) = 0;

    // Read exactly len bytes, or fill all count buffers (total bytes in all):
    // the bytes that arrived, fewer when the peer closed the connection
    // first; -1 when a receive failed.
    virtual ssize_t read_Exactly(char* buf, size_t len) = 0;
    virtual ssize_t read_Scattered(Zeplo::NCBuf* bufs, uint32_t count, uint64_t total) = 0;
};

// Writes batches, keeping its scratch space from one batch to the next.
class BatchWriter {
public:
    // The next batch's count (at least 1) entries, for the caller to fill
    // with the packets' own encodings, in order: they are written from
    // there, not copied, and must stay until write returns.
    Zeplo::NCBuf* buffers(uint32_t count);
    // Writes them as one batch, count, lengths and the packets in one
    // gathering write: a batch costs one system call and leaves as few
    // segments as its size allows. BATCH_OK, BATCH_BAD_ENCODING or
    // BATCH_IO_FAILED.
    int write(BatchChannel& channel);

private:
    // The count's and the lengths' entries come before the packets'.
    static const uint32_t HeaderParts = 2;

    int encode_Header(uint64_t* total);

    // The whole batch's entries: count, lengths, then the packets.
    std::vector<Zeplo::NCBuf> parts;
    char count_buf[BatchCountBytes];
    std::vector<uint32_t> lengths;
    std::vector<char> header;
};

// Frees a packet's buffer.
struct FreeBuffer {
    void operator()(char* buf) const { free(buf); }
};
typedef std::unique_ptr<char, FreeBuffer> OwnedBuffer;

// Reads batches. Every packet's bytes arrive in a buffer of its own, from
// malloc, that the caller takes over. A peer's sizes never end the process:
// what cannot be allocated fails the read with BATCH_NO_MEMORY. Buffers are
// allocated as the batch's bytes arrive, a group of packets at a time, so
// that a header announcing more than the peer sends reserves at most one
// group (1 MiB, or one larger packet) past the bytes that came.
class BatchReader {
public:
    BatchReader() = default;
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // Reads one batch: BATCH_OK; BATCH_CLOSED when the connection closed
    // before it began; else why it failed, and nothing of it is kept. Throws
    // nothing.
    int read(BatchChannel& channel);

    // The count the last header announced.
    uint32_t count() const { return announced; }
    // After BATCH_OK: packet i's length, and its buffer, which from then on
    // is the caller's to free or to hand to an owner.
    uint32_t length(uint32_t i) const { return bufs[i].len; }
    char* take(uint32_t i)
    {
        char* buf = bufs[i].buf;
        bufs[i].buf = nullptr;
        held--;
        return buf;
    }
    // Frees the buffers of the last batch that the caller did not take.
    void release_Untaken();

private:
    int read_Header(BatchChannel& channel);
    char* lengths_Space(size_t len);
    int read_Packets(BatchChannel& channel);
    int allocate_Group(uint32_t first, uint32_t* end, uint64_t* bytes);

    uint32_t announced = 0;
    std::vector<uint32_t> lengths;
    // Grown without being written: its pages fill only as the lengths arrive.
    std::unique_ptr<char[]> header;
    size_t header_size = 0;
    // Entries whose buffer the reader does not hold are null.
    std::vector<Zeplo::NCBuf> bufs;
    uint32_t held = 0;
};

}  // namespace TVL

#endif
