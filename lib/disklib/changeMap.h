/*
 * changeMap.h --
 *
 *    The change-tracking map: a side file of a disk that keeps a 16-bit
 *    change number for each of 524,288 tracked blocks, so that the blocks
 *    changed between two states can be listed.
 *
 *    File layout (little-endian, 1,052,692 bytes):
 *
 *       0      4      format version, 1
 *       4      4      first counter
 *       8      4      second counter
 *       12     8      a 64-bit value, 128 in a new file
 *       20     4096   page directory: 1,024 file offsets, 0 for a page of zeros
 *       4116   1 MB   1,024 pages of 1,024 bytes (512 numbers each), page i
 *                     at 4116 + 1024 i
 *
 *    An open map holds the header, the directory and every page in memory;
 *    updates write the directory (when it changed) and then the pages that
 *    changed.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "file/fileIO.h"
#include "misc/byteBuf.h"

enum : uint32_t {
   CHANGEMAP_VERSION = 1,
   CHANGEMAP_PAGES = 1024,
   CHANGEMAP_PAGE_BYTES = 1024,
   CHANGEMAP_PER_PAGE = 512,
   CHANGEMAP_ENTRIES = 0x80000,
   CHANGEMAP_DIRECTORY_OFFSET = 20,
   CHANGEMAP_PAGES_OFFSET = 4116,
   CHANGEMAP_FILE_BYTES = 1052692,
};

struct ChangeMapHeader {
   uint32_t version;
   uint32_t first;
   uint32_t second;
   uint64_t value;          /* the 64-bit value at offset 12 */
   uint32_t valueWord;      /* the same offset read as a 32-bit word */
   uint32_t directory[CHANGEMAP_PAGES];
   uint8_t *pages;          /* CHANGEMAP_PAGES * CHANGEMAP_PAGE_BYTES, at their fixed places */
};

struct ChangeMap {
   FileIODescriptor file;
   ChangeMapHeader header;
};

/* One entry of a list (an ItemArray of these). */
struct ChangeMapEntry {
   uint32_t index;
   uint32_t value;
};

/* What ChangeMap_ReadAll returns: the header values and the non-zero entries. */
struct ChangeMapContents {
   uint32_t version;
   uint32_t first;
   uint32_t second;
   uint64_t value;
   ItemArray entries;       /* ChangeMapEntry, by index; ItemArray_Destroy frees it */
};

/* A new map (the file takes templatePath's permissions); a failed extension is kind 50. */
DiskLibError ChangeMap_Create(const char *path, const char *templatePath);
/*
 * Opens a map read-write. A version other than 1, a file too short for
 * its header, or a directory entry naming no page inside the file is
 * kind 50.
 */
DiskLibError ChangeMap_Open(const char *path, ChangeMap **map);
DiskLibError ChangeMap_WriteCounters(ChangeMap *map, uint32_t first, uint32_t second);
/*
 * With readFlag each entry of the list receives its number (0 on an
 * absent page); without it each number is set to the entry's value (its
 * low 16 bits). An index of 524,288 or more is kind 1, and nothing is
 * changed.
 */
DiskLibError ChangeMap_Update(ChangeMap *map, bool readFlag, ItemArray *entries);
/* Reads the file again: header values and every non-zero entry (contents->entries is new). */
DiskLibError ChangeMap_ReadAll(ChangeMap *map, ChangeMapContents *contents);
/*
 * Entries that changed from older to newer: non-zero in older and below
 * the newer number. With collect, each is appended to list as {index,
 * 0}; without, *changed tells whether one exists. A newer map that lacks
 * a page of the older one or holds a smaller number is inconsistent:
 * logged, kind 50.
 */
DiskLibError ChangeMap_Compare(const ChangeMap *older, const ChangeMap *newer, bool collect,
                               ItemArray *list, bool *changed);
void ChangeMap_Close(ChangeMap *map);
