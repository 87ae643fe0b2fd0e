/*
 * platFileMap.h --
 *
 *    Read-only mappings of files (CreateFileMapping over a file handle
 *    with PAGE_READONLY, MapViewOfFile with FILE_MAP_READ,
 *    UnmapViewOfFile, CloseHandle). A view starts at a multiple of the
 *    allocation granularity (64 KiB, as on Windows) and never reaches past
 *    the file's end as the mapping saw it, where a mapped page would fault.
 *
 *    The mapping keeps a descriptor of its own: the file handle may be
 *    closed while the mapping and its views stay. All calls are
 *    thread-safe.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatFile;
struct PlatFileMap;

/* The offset of every view is a multiple of this (GetSystemInfo's dwAllocationGranularity). */
constexpr uint32_t PLAT_ALLOCATION_GRANULARITY = 65536;

/*
 * A read-only mapping of an open file (opened with read access), sized to
 * the file at this call. NULL with the last error: 6 for a bad handle, 5
 * for a handle without read access or a device, 1006 for an empty file.
 */
PlatFileMap *PlatFileMap_Create(PlatFile *file);

/* The size of the mapped file as the mapping saw it. */
uint64_t PlatFileMap_Size(const PlatFileMap *map);

/*
 * Maps size bytes of the file from offset (size 0: to the end). NULL with
 * the last error: 1132 for an offset that is not a multiple of
 * PLAT_ALLOCATION_GRANULARITY, 5 for a range past the file's end, 8 when
 * it cannot be mapped.
 */
const void *PlatFileMap_MapView(PlatFileMap *map, uint64_t offset, size_t size);

/* Unmaps a view made by PlatFileMap_MapView; false with 487 for any other address. */
bool PlatFileMap_UnmapView(const void *view);

/* Closes the mapping (NULL: false with 6); its views stay until unmapped. */
bool PlatFileMap_Close(PlatFileMap *map);
