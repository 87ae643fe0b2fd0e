/*
 * platMemory.h --
 *
 *    Address-space reservations (VirtualAlloc with MEM_RESERVE, optionally
 *    MEM_COMMIT, and PAGE_NOACCESS; VirtualFree with MEM_RELEASE). A
 *    reservation is an inaccessible anonymous mapping; a committed one is
 *    charged against the host's commit limit as Windows charges it.
 */
#pragma once

#include <cstddef>

/* The host's page size (GetSystemInfo's dwPageSize). */
size_t PlatMemory_PageSize(void);

/*
 * Reserves size bytes (a multiple of the page size) of address space that
 * may not be accessed; with commit the pages are charged too. NULL with
 * the last error (8) when the space cannot be had, 87 for size 0.
 */
void *PlatMemory_Reserve(size_t size, bool commit);

/* Releases a whole reservation; false with 87 for a bad address or size. */
bool PlatMemory_Release(void *address, size_t size);

/* Page protections of PlatMemory_Protect (PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE). */
constexpr unsigned PLAT_PAGE_NOACCESS = 0x01;
constexpr unsigned PLAT_PAGE_READONLY = 0x02;
constexpr unsigned PLAT_PAGE_READWRITE = 0x04;

/*
 * VirtualProtect of committed pages of a reservation (zero-filled until
 * written); false with 87 for a bad range or protection.
 */
bool PlatMemory_Protect(void *address, size_t size, unsigned protection);

/*
 * GetProcessWorkingSetSize and SetProcessWorkingSetSize of this process.
 * The host pages as it will: the limits are kept and reported back
 * without effect (first read: Windows' defaults of 204800 and 1413120
 * bytes). A minimum above the maximum is refused with 87.
 */
bool PlatMemory_GetWorkingSet(size_t *minimum, size_t *maximum);
bool PlatMemory_SetWorkingSet(size_t minimum, size_t maximum);
