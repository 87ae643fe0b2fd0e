/*
 * sharedState.h --
 *
 *    Named records of the VM's shared state, which the guest tools service
 *    and the user-interface thread keep their words in. Main thread only.
 */
#pragma once

#include <cstddef>

/*
 * The named record of the VM's shared state, size bytes, created zeroed
 * on first use and kept for the life of the process; a later call with a
 * larger size for the same name gives NULL.
 */
void *SharedState_Get(const char *name, size_t size);
