/*
 * guestMem.h --
 *
 *    The "memory" device of the running machine: the guest's RAM size,
 *    the hole below 4 GB, the last guest-physical address, and the ranges
 *    through which the memory image maps to guest pages. It checks the
 *    configured size at power-on, drives the VM core's memory (qor/guestRam/vmMem.h),
 *    describes its layout in checkpoints and checks a restored layout.
 *
 *    The hole exists only when the high-memory setting is on and the low
 *    memory limit lies below the size in pages; it then runs from the
 *    limit to page 0x100000 (4 GB). Checkpoint ranges (image page, guest
 *    page, pages): with a hole (0, 0, start) and (start, start + length,
 *    pages - start); without one none.
 *
 *    Everything runs on the main thread.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;

enum {
   GUESTMEM_DEFAULT_MB = 32,
   GUESTMEM_MAX_MB = 3600,
   GUESTMEM_MAX_LARGE_MB = 8192,
   GUESTMEM_MAX_KNOWN_MB = 32768,
   GUESTMEM_4GB_PAGE = 0x100000,
   GUESTMEM_GRANULARITY = 8192,
   GUESTMEM_DEFAULT_LOW_LIMIT_MB = 3584,
   GUESTMEM_MAX_RANGES = 2,
   GUESTMEM_NO_HOLE = -1,
};
#define GUESTMEM_ADDRESS_LIMIT 0xFFBFF000ull
#define GUESTMEM_DEVICE_NAME "memory"

/* Settings. */
/* The guest's memory in MB: every folder that reads or sets it names it so. */
#define GUESTMEM_SETTING_SIZE "memsize"
#define GUESTMEM_SETTING_HIGH "mem.highMemory"       /* the device that maps memory above 4 GB */
#define GUESTMEM_SETTING_LARGE "mem.largeMemory"     /* the second device of the 8192 MB limit */
#define GUESTMEM_SETTING_LOW_LIMIT "mem.lowMemLimitMB"

/* Messages. */
#define GUESTMEM_MSG_RANGE \
   "@&!*@*@(memory.badSize)The memory size of %d MB is not supported: it must lie between " \
   "4 MB and %d MB."
#define GUESTMEM_MSG_RANGE_PRODUCT \
   "@&!*@*@(memory.tooLarge)The memory size of %d MB is more than %s supports (%d MB)."
#define GUESTMEM_MSG_MULTIPLE \
   "@&!*@*@(memory.notMultiple)The memory size of %d MB is not a multiple of 4 MB."
#define GUESTMEM_MSG_RESERVE \
   "@&!*@*@(memory.reserveFailed)%d MB of guest memory could not be reserved."

struct GuestMemRange {
   uint32_t imagePage;
   uint32_t guestPage;
   uint32_t pages;
};

/* A layout computed from a size and the platform settings. */
struct GuestMemLayout {
   uint32_t pages;
   int32_t holeStart;           /* -1 without a hole */
   uint32_t holeLength;
   uint64_t lastAddress;
   int rangeCount;
   GuestMemRange ranges[GUESTMEM_MAX_RANGES];
};

/* The layout of sizeMb with the high-memory setting and the low limit (pages). */
void GuestMem_ComputeLayout(uint32_t sizeMb, bool highMemory, uint32_t lowLimitPages,
                            GuestMemLayout *layout);
/*
 * Checks a restored range list of a machine of restoredMb MB; on success
 * the layout follows from it (count 0: from the current settings).
 */
bool GuestMem_CheckRestoredRanges(const GuestMemRange *ranges, uint32_t count,
                                  uint32_t restoredMb, GuestMemLayout *layout);

/* Creates the device at power-on; false (a message) for a size it refuses. */
bool GuestMem_Init(void);
/* Clears the sizes (both 0). */
void GuestMem_Reset(void);
int32_t GuestMem_GetSizeMB(void);
void GuestMem_SetSizeMB(int32_t mb);
int32_t GuestMem_GetRestoredSizeMB(void);
void GuestMem_SetRestoredSizeMB(int32_t mb);
int32_t GuestMem_GetConfiguredMB(void);
uint32_t GuestMem_GetPages(void);
uint64_t GuestMem_GetBytes(void);
uint64_t GuestMem_GetLastPage(void);
uint32_t GuestMem_GetMapKind(void);
const GuestMemLayout *GuestMem_GetLayout(void);
bool GuestMem_IsAddressValid(uint64_t address);
bool GuestMem_IsRangeValid(uint64_t address, uint64_t length);
uint32_t GuestMem_GetMaxPage(void);
/* The VM core's memory answer: the bytes of its image. */
uint64_t GuestMem_CoreQuery(void);
/* Sends the 8-byte range event on the memory channel (nothing for count 0). */
void GuestMem_NotifyRange(uint32_t firstPage, uint32_t count);
/* Whether the memory channel's once flag is set. */
bool GuestMem_ChannelOnce(void);

/* The memory channel's request of kind 0 (the two booleans) and its handler. */
struct GuestMemChannelRequest {
   uint32_t kind;               /* low 16 bits */
   bool first;
   bool second;
   uint64_t address;
   uint64_t length;
};
int GuestMem_ChannelHandler(GuestMemChannelRequest *request);

/* The device's checkpoint function (registered by GuestMem_Init). */
int GuestMem_Checkpoint(CheckpointCtx *ctx, void *data);
