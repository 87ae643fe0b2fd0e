/*
 * devGuestMem.h --
 *
 *    The device layer's view of guest memory and of the registers of the
 *    guest-channel command being run: mappings onto the VM core's memory
 *    image (qor/guestRam/vmMem.h) and onto memory regions, held through handles
 *    that the device releases.
 *
 *    GuestMem_Map answers a host pointer or one of four failure values,
 *    by cause: -1 a length of 0, -2 a start outside guest RAM, -3 a range
 *    that runs from one RAM mapping into another (not contiguous in the
 *    image), -4 a range that runs past the end of RAM. A mapped pointer is
 *    valid until its handle is released and never across a checkpoint:
 *    in debug builds the layer tracks the live mappings, and one still
 *    held at a checkpoint step stops the process.
 *
 *    The register file belongs to the calling thread: the guest channel's
 *    caller (the virtual-CPU side, on this host the test harness) sets it
 *    around its access to the guest channel's ports; outside one GuestReg_Get
 *    answers 0.
 */
#pragma once

#include <cstdint>
#include <vector>

struct GuestMemMapping;

enum {
   GUESTMEM_ACCESS_READ = 1,
   GUESTMEM_ACCESS_WRITE = 2,
   GUESTMEM_MAP_EMPTY = -1,
   GUESTMEM_MAP_OUTSIDE = -2,
   GUESTMEM_MAP_ACROSS = -3,
   GUESTMEM_MAP_BEYOND = -4,
};

/* Whether a result of GuestMem_Map is one of the failure values. */
inline bool
GuestMem_MapFailed(const void *p)
{
   intptr_t v = (intptr_t)p;
   return v >= GUESTMEM_MAP_BEYOND && v <= GUESTMEM_MAP_EMPTY;
}

/* A host pointer to length guest bytes at (high << 32 | low), or a failure value. */
void *GuestMem_Map(uint32_t addressLow, uint32_t addressHigh, uint32_t length, uint32_t zero,
                   uint32_t accessFlags, GuestMemMapping **handle);
/* Releases *handle (NULL is ignored) and sets it to NULL. */
void GuestMem_Unmap(GuestMemMapping **handle);
/* Copies length bytes into guest memory; false when the range cannot be mapped. */
bool GuestMem_Write(uint32_t length, uint32_t addressLow, uint32_t addressHigh,
                    const void *source);
/* Copies length bytes out of guest memory; false when the range cannot be mapped. */
bool GuestMem_ReadPhys(uint32_t length, uint32_t addressLow, uint32_t addressHigh,
                   void *destination);

/* Whether every byte of [address, address + length) is guest RAM (length 0: false). */
bool GuestMem_ContainsRange(uint64_t address, uint64_t length);

/* Internal to the layer: a mapping handle over host bytes (regions use it). */
GuestMemMapping *GuestMemTrack(void *host, uint64_t length, uint32_t accessFlags);
/* The number of live mappings (counted in every build). */
int GuestMem_LiveMappings(void);
/* Stops the process (debug builds) when a mapping is live; called at checkpoint steps. */
void GuestMem_CheckNoMappings(const char *step);

/* ---- registers of the running guest-channel command ---- */

enum {
   GUESTREG_EAX = 0,
   GUESTREG_ECX = 1,
   GUESTREG_EDX = 2,
   GUESTREG_EBX = 3,
   GUESTREG_EBP = 5,
   GUESTREG_ESI = 6,
   GUESTREG_EDI = 7,
   GUESTREG_COUNT = 8,
};

/*
 * The calling virtual CPU's registers as a guest-channel command sees
 * them: the general registers by x86 number, the two descriptor-table
 * registers and the segment selectors in the core's numbering.
 */
struct GuestRegFile {
   uint32_t r[GUESTREG_COUNT];
   uint32_t gdtrBase;
   uint16_t gdtrLimit;
   uint32_t idtrBase;
   uint16_t idtrLimit;
   uint16_t selectors[GUESTREG_COUNT];
   uint8_t cpl;   /* the privilege level of the calling code: 0 the kernel's, 3 an application's */
};

/* Sets the calling thread's register file (NULL: none) and returns the previous one. */
GuestRegFile *GuestReg_SetFile(GuestRegFile *file);
/* The calling thread's register file; NULL outside a guest access. */
GuestRegFile *GuestReg_GetFile(void);
uint32_t GuestReg_Get(int index);
void GuestReg_Set(int index, uint32_t value);

/* ---- invalidation of what the core holds of guest memory ---- */

struct GuestMemInvalidRange {
   uint64_t first;
   uint64_t lengthMinus1;
};
/*
 * Tells the core that guest memory [first, first + lengthMinus1] changed.
 * The core of this host serves guest memory from the image directly and
 * holds nothing; the ranges are kept for the tests (GuestMem_TakeInvalidated).
 */
void GuestMem_Invalidate(uint32_t zero1, uint32_t first, uint32_t zero2, uint32_t lengthMinus1);
/* The ranges invalidated since the last call, in order. */
std::vector<GuestMemInvalidRange> GuestMem_TakeInvalidated(void);
