/*
 * platFileMapping.h --
 *
 *    Named page-file-backed mappings (CreateFileMapping with an invalid
 *    file, MapViewOfFile, UnmapViewOfFile, CloseHandle). A named section
 *    is the file "$PELQAR_ROOT/sections/<name>", created exclusively with
 *    mode 0600 and sized to the section; its views are shared read-write
 *    mappings of that file. The file is removed when the handle that
 *    created it is closed; views already mapped stay valid until unmapped.
 *
 *    Opening a name that exists gives a handle onto the existing section
 *    with the last error ERROR_ALREADY_EXISTS (183), as Windows does; such
 *    a handle does not remove the file when closed. A NULL name makes an
 *    unnamed section (its file is removed at once).
 *
 *    All calls are thread-safe.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatFileMapping;

/* Protections (PAGE_READONLY, PAGE_READWRITE) and view access (FILE_MAP_*). */
enum : uint32_t {
   PLAT_MAPPING_READONLY = 0x02,
   PLAT_MAPPING_READWRITE = 0x04,
   PLAT_FILE_MAP_WRITE = 0x0002,
   PLAT_FILE_MAP_READ = 0x0004,
   PLAT_FILE_MAP_ALL_ACCESS = 0xF001F,
};

/*
 * A section of size bytes under name (NULL: unnamed). NULL with the last
 * error on failure: 87 for size 0, a protection other than the two above
 * or a name with a '/'; 8 when the file cannot be sized. An existing name
 * gives its handle with the last error 183 (the size of the existing
 * section stays); otherwise the last error is 0.
 */
PlatFileMapping *PlatFileMapping_Create(const char *name, uint32_t protection, uint64_t size);

/*
 * Maps size bytes at offset of the section (size 0: from offset to the
 * end). NULL with 87 for a range outside the section or access that the
 * section's protection does not allow, 8 when it cannot be mapped.
 */
void *PlatFileMapping_MapView(PlatFileMapping *mapping, uint32_t access, uint64_t offset,
                              size_t size);

/* Unmaps a view made by PlatFileMapping_MapView; false with 487 for any other address. */
bool PlatFileMapping_UnmapView(const void *view);

/* Closes the handle (NULL: false with 6); the creator's close removes the file. */
bool PlatFileMapping_Close(PlatFileMapping *mapping);

/* The path of a named section's file as a new string (tests look at it). */
char *PlatFileMapping_Path(const char *name);
