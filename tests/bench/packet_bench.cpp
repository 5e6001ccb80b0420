// Packet encode, decode and unpack for a few typical formats.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tavlo/packet.h"

using TVL::Packet;

namespace {

// A topology-update payload of n records.
struct Updates {
    // Parallel columns, one row per record. packet() passes the length of kinds for all five, so
    // they must stay equally long.
    std::vector<int32_t> kinds;
    std::vector<uint32_t> parents, children;
    std::vector<const char*> hosts;
    std::vector<uint16_t> ports;

    explicit Updates(int n)
        : kinds(n, 0), parents(n, 1), children(n), hosts(n, "compute-node-017"), ports(n, 50000)
    {
        // With n = 64 the children are 2 to 65, each under parent 1.
        for (int i = 0; i < n; i++)
            children[i] = static_cast<uint32_t>(i + 2);
    }
    Packet* packet() const
    {
        int n = static_cast<int>(kinds.size());
        // Each array in the format takes a pointer and then its length, in format order. The
        // caller owns the packet.
        return new Packet(1, 35, "%ad %aud %aud %as %auhd", kinds.data(), n, parents.data(), n,
                          children.data(), n, hosts.data(), n, ports.data(), n);
    }
};

std::vector<double> Doubles(4096, 1.25);

Packet* make(int kind)
{
    // Built on the first call and reused, so later calls time the packet and not the filling of
    // the vectors.
    static const Updates updates(64);
    switch (kind) {
    case 0:
        return new Packet(3, 100, "%d", 7);
    case 1:
        return new Packet(3, 101, "%d %ud %s %lf", -1, 2u, "a short message", 0.5);
    case 2:
        return updates.packet();
    default:
        return new Packet(3, 103, "%alf", Doubles.data(), static_cast<int>(Doubles.size()));
    }
}

// Indexed by the benchmark argument, so the order must match the cases in make().
const char* Names[] = {"int", "mixed", "updates64", "doubles4096"};

void set_Label(benchmark::State& state, const Packet& p)
{
    state.SetLabel(Names[state.range(0)]);
    // Packets of one kind are built from the same values, so one packet's length times the
    // iterations gives the total.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.get_BufferLen());
}

void BM_Encode(benchmark::State& state)
{
    // Declared outside the loop because set_Label() needs a packet after it. Each reset() also
    // deletes the previous packet, so that cost is timed too.
    std::unique_ptr<Packet> last;
    for (auto _ : state) {
        last.reset(make(static_cast<int>(state.range(0))));
        benchmark::DoNotOptimize(last->get_Buffer());
    }
    set_Label(state, *last);
}

void BM_Decode(benchmark::State& state)
{
    std::unique_ptr<Packet> sent(make(static_cast<int>(state.range(0))));
    uint32_t len = sent->get_BufferLen();
    for (auto _ : state) {
        // Stands for the receive buffer the packet takes over.
        char* buf = static_cast<char*>(malloc(len));
        // The allocation and this copy are timed along with the decoding.
        memcpy(buf, sent->get_Buffer(), len);
        Packet got(len, buf, 1);
        benchmark::DoNotOptimize(got.get_NumDataElements());
    }
    set_Label(state, *sent);
}

void BM_Unpack(benchmark::State& state)
{
    int kind = static_cast<int>(state.range(0));
    std::unique_ptr<Packet> p(make(kind));
    for (auto _ : state) {
        // The formats here must match those make() used for the same kind.
        switch (kind) {
        case 0: {
            int32_t d;
            p->unpack("%d", &d);
            benchmark::DoNotOptimize(d);
            break;
        }
        case 1: {
            int32_t d;
            uint32_t ud;
            char* s;
            double lf;
            p->unpack("%d %ud %s %lf", &d, &ud, &s, &lf);
            free(s);
            break;
        }
        case 2: {
            int32_t* k;
            uint32_t *pa, *ch, nk, npa, nch, nh, npo;
            char** h;
            uint16_t* po;
            p->unpack("%ad %aud %aud %as %auhd", &k, &nk, &pa, &npa, &ch, &nch, &h, &nh, &po, &npo);
            // Each string is its own allocation and must go before the array that points to it: 64
            // strings and 5 arrays make 69 frees per iteration.
            for (uint32_t i = 0; i < nh; i++)
                free(h[i]);
            free(k);
            free(pa);
            free(ch);
            free(h);
            free(po);
            break;
        }
        default: {
            double* a;
            uint32_t n;
            p->unpack("%alf", &a, &n);
            free(a);
            break;
        }
        }
    }
    set_Label(state, *p);
}

// The range is inclusive, giving kinds 0 to 3. A new kind needs a wider range, a name, and a case
// in both make() and BM_Unpack.
BENCHMARK(BM_Encode)->DenseRange(0, 3);
BENCHMARK(BM_Decode)->DenseRange(0, 3);
BENCHMARK(BM_Unpack)->DenseRange(0, 3);

}  // namespace
