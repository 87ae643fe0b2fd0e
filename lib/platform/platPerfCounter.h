/*
 * platPerfCounter.h --
 *
 *    The host's performance-counter facility: a counter set is a
 *    directory "$PELQAR_ROOT/perf/<set>", an instance a file in it that
 *    holds the instance's 64-bit counters at fixed offsets (8 bytes each,
 *    counter i at offset 8 * i). The writer maps the file shared and
 *    stores with atomic 64-bit stores; any other process of the same root
 *    opens the instance for reading and loads the same words.
 *
 *       (none) --PlatPerf_OpenSet--> set open
 *       set open --PlatPerf_CreateInstance--> instance (file made, mapped)
 *       instance --PlatPerf_DeleteInstance--> set open (file removed)
 *       set open --PlatPerf_CloseSet--> (none)
 */
#pragma once

#include <cstdint>

struct PlatPerfSet;
struct PlatPerfInstance;

/* Opens (creating its directory) the set of that name; NULL with the last error. */
PlatPerfSet *PlatPerf_OpenSet(const char *name);
void PlatPerf_CloseSet(PlatPerfSet *set);

/*
 * Creates the instance of that name with count zeroed counters (an
 * existing file of the name is replaced); NULL with the last error (183
 * when the name is not a plain file name).
 */
PlatPerfInstance *PlatPerf_CreateInstance(PlatPerfSet *set, const char *name, uint32_t count);
/* Unmaps and removes the instance. */
void PlatPerf_DeleteInstance(PlatPerfInstance *instance);

/* Opens another process's instance for reading; NULL with the last error (2 not found). */
PlatPerfInstance *PlatPerf_OpenInstance(const char *set, const char *name);
/* Unmaps an instance opened for reading. */
void PlatPerf_CloseInstance(PlatPerfInstance *instance);

uint32_t PlatPerf_CounterCount(const PlatPerfInstance *instance);
/* The word of counter index; the pointer stays valid while the instance lives. */
uint64_t *PlatPerf_Counter(PlatPerfInstance *instance, uint32_t index);
/* Atomic loads and stores of counter words. */
uint64_t PlatPerf_Load(const uint64_t *counter);
void PlatPerf_Store(uint64_t *counter, uint64_t value);
void PlatPerf_Add(uint64_t *counter, uint64_t value);
