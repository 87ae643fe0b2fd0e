/*
 * aioConsts.h --
 *
 *    The names and limits this module chooses for the three I/O back
 *    ends: their registered names, the settings they read, their thread
 *    names and their cache sizes. Their locks take the worker pool's rank
 *    (qor/workerPoolConsts.h).
 */
#pragma once

#include <cstdint>

/* Back-end names, as the disk library's manager-name settings select them. */
#define AIOIOCP_NAME "Iocp"
#define AIOPOLLEVENT_NAME "PollEvent"
#define AIOWORKER_NAME "Worker"

/* Settings. */
#define AIOIOCP_CFG_MAX_IN_FLIGHT "aiomgr.iocp.maxOutstanding"
#define AIOPOLLEVENT_CFG_EVENTS "aiomgr.pollEvent.numEvents"
#define AIOWORKER_CFG_THREADS "aiomgr.worker.threads"

/* Thread names. */
#define AIOIOCP_THREAD_NAME "aioCompletion"

/* Defaults and cache sizes. */
constexpr uint32_t AIOIOCP_DEFAULT_IN_FLIGHT = 64;
constexpr uint32_t AIOPOLLEVENT_DEFAULT_EVENTS = 10;
constexpr uint32_t AIOBACKEND_BOUNCE_CACHE_MAX = 8;
constexpr uint32_t AIOBACKEND_BOUNCE_CACHE_SIZE = 0x10000;
constexpr uint32_t AIOBACKEND_EVENT_CACHE_MAX = 6;
constexpr uint32_t AIOBACKEND_INLINE_ELEMENTS = 16;
constexpr uint32_t AIOBACKEND_INLINE_SEGMENTS = 33;
constexpr uint32_t AIOBACKEND_PAGE = 4096;
/* The sector mask of a file whose sector size is not measured yet. */
constexpr uint32_t AIOIOCP_SECTOR_UNMEASURED = 0x12348765;
