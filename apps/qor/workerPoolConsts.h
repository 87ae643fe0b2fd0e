/*
 * workerPoolConsts.h --
 *
 *    The names and the lock rank the worker pool (workerPool.h) chooses;
 *    the I/O back ends' locks share the rank.
 */
#pragma once

#include <cstdint>

/* Locks of the pool and the back ends: leaves of the lock order. */
constexpr uint32_t WORKERPOOL_LOCK_RANK = 0xfffe;

/* Worker pool. */
#define WORKERPOOL_THREAD_NAME "worker-%u"
#define WORKERPOOL_EVENT_NAME "workerPoolDone"
