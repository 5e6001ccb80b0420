#ifndef TAVLO_WIRE_RANDOM_H
#define TAVLO_WIRE_RANDOM_H

namespace TVL {

// One generator per thread, of the C library's classic 15-bit form, so a
// thread's sequence depends only on its own seed. A thread that never seeds
// starts as if seeded with 1.
const int RandomMax = 32767;

void seed_Random(unsigned int seed);
// 0 to RandomMax.
int draw_Random();

}  // namespace TVL

#endif
