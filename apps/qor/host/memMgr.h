/*
 * memMgr.h --
 *
 *    The core's memory manager for host memory blocks: every block is a
 *    shared mapping of an anonymous memory file named after the block, so
 *    that other processes of the machine can map a named block too; a
 *    large region's backing is one memory file of the region's length,
 *    whose windows are mapped at their offsets. Main thread.
 */
#pragma once

#include <cstdint>

struct MemMgrState {
   uint8_t active;
   uint32_t blocks;             /* live blocks and windows */
};

/* A block or window as the manager sees it. */
struct MemMgrBlock {
   const char *name;            /* the memory file's name; may be NULL */
   void *address;               /* filled in by MemMgr_Alloc / MemMgr_Map */
   uint64_t length;
   int fd;                      /* the block's memory file, -1 for a window */
};

/* A region's backing: its memory file and length. */
struct MemMgrBacking {
   int fd;
   uint64_t length;
};

bool MemMgr_Init(MemMgrState *state);
void MemMgr_Exit(MemMgrState *state);
/* A zero-filled block of block->length bytes; false (logged) when the host refuses. */
bool MemMgr_Alloc(MemMgrState *state, MemMgrBlock *block);
/* The same, with the three further arguments of the core's second allocation (unused here). */
bool MemMgr_AllocEx(MemMgrState *state, MemMgrBlock *block, uint32_t a, uint32_t b, uint32_t c);
void MemMgr_Release(MemMgrState *state, MemMgrBlock *block);
MemMgrBacking *MemMgr_CreateRegion(const char *name, uint64_t length);
void MemMgr_ReleaseRegion(MemMgrBacking *backing);
/*
 * Maps length bytes of the backing from start into block->address: at a
 * new address, or in place of the window already at block->address when
 * reuse is set. False when the host refuses.
 */
bool MemMgr_Map(MemMgrBacking *backing, uint64_t start, uint64_t length, MemMgrBlock *block,
                bool reuse);
/* Unmaps a window. */
void MemMgr_Unmap(MemMgrBlock *block);
