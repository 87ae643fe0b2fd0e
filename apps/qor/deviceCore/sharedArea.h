/*
 * sharedArea.h --
 *
 *    The memory area shared between the VM process and the monitor: one
 *    anonymous memory file per process (memfd), mapped here and, by the
 *    monitor, at another address. Blocks in it are named: asking twice
 *    for one name yields the same block, a new block is zero-filled, and
 *    a block's size is fixed by SharedArea_Reserve (a device kind's
 *    pre-configuration, for all its instances) or by its first request.
 *    Pointers kept inside blocks are offsets from the area's base, 0 for
 *    none; offset 0 itself holds the area's header and is never a block.
 *
 *    Named blocks stay with the area until it is torn down
 *    (SharedArea_Exit); a device's next instance of the same name finds
 *    its block again. Cells are given back by the device that took them
 *    when it goes (SharedArea_FreeCell) and taken again by the next cells.
 *    The directory and the cells are changed on the device thread only.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   SHAREDAREA_SIZE = 4 << 20,   // bytes of the arena
   SHAREDAREA_ALIGN = 64,
   SHAREDAREA_HEADER = 64,
};

/*
 * A shared register cell: the monitor answers guest reads of a port from
 * value; flags is the cell's flags word. The rest describes the cell and
 * pads the record to the 36 bytes of the configuration-address record.
 */
struct SharedCell {
   uint32_t value;
   uint16_t flags;
   uint16_t reserved;
   uint32_t tag;
   uint32_t mask;
   uint8_t extra[20];
};
static_assert(sizeof(SharedCell) == 36, "the cell is a 36-byte record");

/* Sizes the named block before it exists; a second reservation may only grow it. */
void SharedArea_Reserve(const char *name, uint32_t totalSize);
/*
 * The zero-filled block of the name: the existing one, or a new one of
 * the reserved size (size when none was reserved). NULL when size is
 * larger than the block's size, or the arena is full.
 */
void *SharedArea_AllocNamed(const char *name, uint32_t size);
/* A new zero-filled shared register cell; NULL when the arena is full. */
SharedCell *SharedArea_Alloc(uint32_t tag, uint32_t valueMask, uint32_t zero);
/*
 * Gives back a cell of SharedArea_Alloc (NULL is accepted) once nothing
 * refers to it any more (its ports unregistered): a later cell reuses it.
 */
void SharedArea_FreeCell(SharedCell *cell);

/* The base of this process's mapping (made on first use) and the memory file. */
uint8_t *SharedArea_Base(void);
int SharedArea_Fd(void);
/*
 * Offset of a pointer into the area (0 for NULL and for a pointer outside
 * it: what lives outside the area the monitor cannot reach); the pointer
 * of an offset (NULL for 0).
 */
uint32_t SharedArea_Offset(const void *p);
void *SharedArea_Pointer(uint32_t offset);
/* The offset of a named block, 0 when there is none. */
uint32_t SharedArea_FindOffset(const char *name);

/* Unmaps and forgets the area (power-off; tests). */
void SharedArea_Exit(void);
