/*
 * guestRegion.h --
 *
 *    Guest memory regions of the graphics device: region ids 0..127, each
 *    defined by a chain of page descriptors in guest memory, and the id -2
 *    for the device's own framebuffer. Commands address memory as (region,
 *    offset); the table maps each region's pieces into the VM process and
 *    reads, writes and maps ranges that need not be contiguous. Regions may
 *    carry shadow copies with a change callback; the table is saved in
 *    checkpoints and its mappings are dropped and made again around
 *    guest memory changes.
 *
 *    Guest descriptor: {page number, page count} (two 32-bit words); a
 *    count of 0 links to the next descriptor page (page 0 ends the chain).
 *    At most 512 descriptors are read from a page, at most 4096 from a
 *    chain, and at most 4096 descriptor pages are visited.
 *
 *    Locking: one recursive table lock (rank 0xFFFC) around every access;
 *    GuestRegion_MapRange keeps it held until GuestRegion_UnmapRange.
 *    GuestRegion_Define maps guest memory without the lock and swaps the
 *    pieces in under it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CheckpointCtx;
struct GuestRegionTable;

enum : int32_t {
   GUESTREGION_COUNT = 128,
   GUESTREGION_FRAMEBUFFER = -2,
   GUESTREGION_MAX_PIECES = 4096,
};

/* Access flags. */
enum : uint32_t {
   GUESTREGION_READ = 0x1,        // guest data is wanted
   GUESTREGION_WRITE = 0x2,       // data goes to the guest
   GUESTREGION_NO_SHADOW = 0x100,
};

/* Shadow flags. */
enum : uint32_t {
   GUESTREGION_SHADOW_WRITE_BACK = 0x1,   // shadow to guest after a write
   GUESTREGION_SHADOW_REFRESH = 0x2,      // guest to shadow before a read
   GUESTREGION_SHADOW_NOTIFY = 0x4,       // callback with mode 4 when created
   GUESTREGION_SHADOW_TEMPORARY = 0x8,    // no persistent buffer
};

/* Change callback modes. */
enum : int {
   GUESTREGION_SHADOW_TO_GUEST = 1,
   GUESTREGION_GUEST_TO_SHADOW = 2,
   GUESTREGION_SHADOW_CREATED = 4,
};

struct GuestRegionAccess {
   int32_t region;
   uint32_t offset;
};

/* Called before a shadow copy of len bytes (mode 1 or 2), or once at creation (mode 4: NULLs). */
typedef void (*GuestRegionChangeFn)(const GuestRegionAccess *at, void *guest, void *shadow,
                                    uint32_t len, int mode, void *data);
/* One contiguous piece of an access: host pointer, position within the access, length. */
typedef void (*GuestRegionPieceFn)(void *host, uint32_t position, uint32_t len, void *data);

GuestRegionTable *GuestRegionTable_Create(void);
/* Unmaps and frees every piece, shadow and the table. */
void GuestRegionTable_Destroy(GuestRegionTable *table);
/* The framebuffer region (-2): the device's framebuffer pointer and size. */
void GuestRegionTable_SetFramebuffer(GuestRegionTable *table, void *framebuffer, uint32_t size);

/*
 * Replaces region r's pieces with those of the chain at firstPage. A bad
 * chain, a piece that cannot be mapped, an empty piece or a size that
 * wraps 32 bits leaves the region empty (a warning); an id of 128 or more
 * is refused (a warning).
 */
void GuestRegion_Define(GuestRegionTable *table, uint32_t region, uint32_t firstPage);
/* Bytes: the framebuffer's for -2, 0 for other ids outside 0..127 and for empty regions. */
uint32_t GuestRegion_Size(GuestRegionTable *table, int32_t region);
/* The number of pieces of region r (0 outside 0..127). */
uint32_t GuestRegion_PieceCount(GuestRegionTable *table, int32_t region);

/* Copies between the range and buffer; true when the range was valid (length 0: true). */
bool GuestRegion_Read(GuestRegionTable *table, void *buffer, GuestRegionAccess access,
                      uint32_t length);
bool GuestRegion_Write(GuestRegionTable *table, GuestRegionAccess access, const void *buffer,
                       uint32_t length);
/*
 * A host pointer to the range (a shadow, the framebuffer, a piece, or a
 * bounce buffer gathered for a read), NULL when the range is not valid.
 * The table lock stays held until GuestRegion_UnmapRange, which writes a
 * shadow or the bounce buffer back for a write access.
 */
void *GuestRegion_MapRange(GuestRegionTable *table, GuestRegionAccess access, uint32_t length,
                           uint32_t flags);
void GuestRegion_UnmapRange(GuestRegionTable *table);
/* Calls fn for each contiguous piece of a valid range; false when the range is not valid. */
bool GuestRegion_ForEachPiece(GuestRegionTable *table, GuestRegionAccess access, uint32_t length,
                              uint32_t flags, GuestRegionPieceFn fn, void *data);

/* Shadows for every region from now on; a second call while on stops the process. */
void GuestRegion_EnableShadows(GuestRegionTable *table, uint32_t flags, GuestRegionChangeFn fn,
                               void *data);
void GuestRegion_DisableShadows(GuestRegionTable *table);
/* Size 0: the region's size. A size of 0 or an id outside 0..127 and -2 drops the shadow. */
void GuestRegion_SetShadow(GuestRegionTable *table, uint32_t size, int32_t region,
                           uint32_t flags, GuestRegionChangeFn fn, void *data);

/*
 * The memory-change notification: phase 1 unmaps every piece and fails
 * every range check until the next call; any other phase maps the pieces
 * again (a piece that cannot be mapped empties its region, a warning).
 */
void GuestRegion_MemoryChanged(GuestRegionTable *table, int phase);
#define GuestRegion_UnmapAll(table) GuestRegion_MemoryChanged((table), 1)
#define GuestRegion_RemapAll(table) GuestRegion_MemoryChanged((table), 2)

/*
 * Saves or restores the region table (pieces, not their mappings). A
 * restore frees every region first, sets the unmapped state, cuts a
 * region count above 128 and empties (a warning) a region whose pieces
 * are not a valid cover: at most 4096, the first at offset 0, each
 * starting where the previous ended, lengths non-zero multiples of 4096,
 * no 32-bit wrap. False when an item could not be moved.
 */
bool GuestRegion_Checkpoint(GuestRegionTable *table, CheckpointCtx *ctx);
