/*
 * Draws pseudo-random ints from 0 to 32767 by a linear congruential step on a per-thread state
 * that starts at 1.
 */
#include "wire/random.h"

#include <cstdint>

namespace TVL {

static thread_local uint32_t random_state = 1;

void seed_Random(unsigned int seed)
{
    random_state = seed;
}

int draw_Random()
{
    random_state = random_state * 1103515245u + 12345u;
    return static_cast<int>((random_state / 65536u) % 32768u);
}

}  // namespace TVL
