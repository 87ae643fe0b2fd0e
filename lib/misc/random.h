/*
 * random.h --
 *
 *    Random numbers: cryptographically random bytes from the platform's
 *    crypto provider, and two cheap deterministic generators (TT800 and the
 *    Park-Miller minimal standard) for retry timing and lock file names.
 *    The deterministic generators are reproducible for a given seed and
 *    must never be used where an attacker could gain from guessing.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Fills count bytes of buffer from the platform's crypto provider. false,
 * after logging which step failed, when any step fails (also when only
 * releasing the provider failed). Safe from any thread.
 */
bool Random_Crypto(size_t count, void *buffer);

/* TT800 state: 25 state words and the indices i and j (27 words). */
typedef struct RandomTt800State {
   uint32_t x[25];
   uint32_t i;
   uint32_t j;
} RandomTt800State;

/* A new TT800 generator for seed (free() it); NULL when memory runs out. */
RandomTt800State *Random_Tt800Create(uint32_t seed);

/* The generator's next 32-bit number. The state belongs to its caller. */
uint32_t Random_Tt800Next(RandomTt800State *state);

/*
 * The Park-Miller minimal standard generator (16807, modulus 2^31 - 1):
 * the value that follows previous, computed without division. A seed of
 * 0 gives 1.
 */
uint32_t Random_ParkMiller(uint32_t previous);
