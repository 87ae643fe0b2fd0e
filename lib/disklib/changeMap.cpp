/*
 * changeMap.cpp --
 *
 *    The change-tracking map file (disklib/changeMap.h).
 */
#include "disklib/changeMap.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/diskLibInt.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platFile.h"

namespace {

// Creates, opens, updates and compares change maps, with the whole map held in memory beside its
// file. ChangeMap_Open fills the header through ReadHeader and then ReadPages, in that order,
// because the pages are found through the checked directory. ChangeMap_Update alters the memory
// first and then writes the directory and the touched pages, while ChangeMap_ReadAll loads both
// again from the file. ChangeMap_Compare works on the memory of two open maps and reads no file.
// An opened map ends in ChangeMap_Close, which closes the descriptor and frees the pages.
constexpr uint32_t HEADER_BYTES = CHANGEMAP_PAGES_OFFSET;
constexpr uint64_t NEW_VALUE = 128;

// Where a page goes when it is first used: page 1 lands at 4116 + 1024 = 5140, and page 1023 at
// 1051668, so that it ends exactly at the full file size of 1052692.
uint32_t
FixedOffset(uint32_t page)
{
   return CHANGEMAP_PAGES_OFFSET + CHANGEMAP_PAGE_BYTES * page;
}

// The pages lie back to back in memory, so an index needs no split into page and slot: index 513
// is bytes 1026 and 1027, the second number of page 1.
uint16_t *
Slot(uint8_t *pages, uint32_t index)
{
   return reinterpret_cast<uint16_t *>(pages) + index;
}

// Looks at the memory copy without consulting the directory; an absent page gives 0 because
// ReadPages cleared its place.
uint16_t
Number(const ChangeMapHeader &h, uint32_t index)
{
   uint16_t v;
   memcpy(&v, h.pages + 2 * (size_t)index, sizeof v);
   return v;
}

DiskLibError
FileError(FileIOResult res)
{
   return DiskLib_MakeErrorFromFileIO(res);
}

/*
 * Reads the header fields and the directory; checks the version, the
 * size and every directory entry against the file.
 */
DiskLibError
ReadHeader(FileIODescriptor *fd, ChangeMapHeader *h, const char *path)
{
   uint8_t raw[HEADER_BYTES];
   int64_t size = FileIO_GetSize(fd);
   // Checked before the read, so that a file of 4000 bytes is refused with its size in the log and
   // not as a failed read.
   if (size < (int64_t)HEADER_BYTES) {
      Log_Message("DISKLIB-CTK: \"%s\": %lld bytes hold no header\n", path, (long long)size);
      return DISKLIBERR_DESCRIPTOR;
   }
   FileIOResult res = FileIO_Pread(fd, raw, sizeof raw, 0);
   if (res != FILEIO_SUCCESS) {
      return FileError(res);
   }
   // The fields are copied one by one because the file packs the 64-bit value at offset 12, which
   // a normally aligned struct would not do.
   memcpy(&h->version, raw, 4);
   memcpy(&h->first, raw + 4, 4);
   memcpy(&h->second, raw + 8, 4);
   memcpy(&h->value, raw + 12, 8);
   memcpy(&h->valueWord, raw + 12, 4);
   memcpy(h->directory, raw + CHANGEMAP_DIRECTORY_OFFSET, sizeof h->directory);
   if (h->version != CHANGEMAP_VERSION) {
      Log_Message("DISKLIB-CTK: \"%s\": version %u is not supported\n", path, h->version);
      return DISKLIBERR_DESCRIPTOR;
   }
   for (uint32_t i = 0; i < CHANGEMAP_PAGES; i++) {
      uint32_t at = h->directory[i];
      // 0 marks an absent page and passes. The end is computed in 64 bits, so an offset near 4 GB
      // cannot wrap round to a small number. In a file of full size the highest offset accepted is
      // 1051668.
      if (at != 0 && (at < CHANGEMAP_PAGES_OFFSET ||
                      (uint64_t)at + CHANGEMAP_PAGE_BYTES > (uint64_t)size)) {
         Log_Message("DISKLIB-CTK: \"%s\": page %u at %u lies outside the file\n", path, i, at);
         return DISKLIBERR_DESCRIPTOR;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Reads every present page into its fixed place in pages (absent pages are zeros). */
DiskLibError
ReadPages(FileIODescriptor *fd, ChangeMapHeader *h)
{
   // Clearing first matters when ChangeMap_ReadAll loads into a map already in use: a page now
   // absent must not keep its old numbers.
   memset(h->pages, 0, (size_t)CHANGEMAP_PAGES * CHANGEMAP_PAGE_BYTES);
   for (uint32_t i = 0; i < CHANGEMAP_PAGES; i++) {
      if (h->directory[i] == 0) {
         continue;
      }
      // The place in memory depends on the page number alone, the place in the file on the
      // directory. A page stored elsewhere in the file is still found by index.
      FileIOResult res = FileIO_Pread(fd, h->pages + (size_t)i * CHANGEMAP_PAGE_BYTES,
                                      CHANGEMAP_PAGE_BYTES, h->directory[i]);
      if (res != FILEIO_SUCCESS) {
         return FileError(res);
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
ChangeMap_Create(const char *path, const char *templatePath)
{
   DiskLibError err = DiskLib_CreateFile(path, templatePath, true);
   // Returns before the cleanup below, so a file that this call did not create is not deleted.
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_OPEN);
   if (res == FILEIO_SUCCESS) {
      // Bytes 4 to 11, the two counters, stay zero.
      uint8_t head[20] = {};
      uint32_t version = CHANGEMAP_VERSION;
      uint64_t value = NEW_VALUE;
      memcpy(head, &version, 4);
      memcpy(head + 12, &value, 8);
      res = FileIO_Pwrite(&fd, head, sizeof head, 0);
      // Extends the 20 bytes to the full size, so each page's fixed place exists before it is
      // first used. This failure leaves res at success, so the error set here is not replaced
      // further down.
      if (res == FILEIO_SUCCESS && !FileIO_Truncate(&fd, CHANGEMAP_FILE_BYTES)) {
         err = DISKLIBERR_DESCRIPTOR;
      }
      FileIO_CloseDescriptor(&fd);
   }
   if (res != FILEIO_SUCCESS) {
      err = FileError(res);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CTK: cannot create \"%s\": %s\n", path, DiskLib_ErrorText(err));
      PlatFile_Delete(path);
   }
   return err;
}

DiskLibError
ChangeMap_Open(const char *path, ChangeMap **out)
{
   *out = nullptr;
   // Zeroed memory gives ChangeMap_Close defined fields to work on when a later step fails.
   ChangeMap *map = static_cast<ChangeMap *>(MEM_CALLOC_OR_DIE(1, sizeof *map));
   FileIO_InitDescriptor(&map->file);
   map->header.pages = static_cast<uint8_t *>(
      MEM_CALLOC_OR_DIE(CHANGEMAP_PAGES, CHANGEMAP_PAGE_BYTES));
   FileIOResult res = FileIO_Open(&map->file, path,
                                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
   DiskLibError err = res == FILEIO_SUCCESS ? DISKLIBERR_SUCCESS : FileError(res);
   if (DiskLib_IsSuccess(err)) {
      err = ReadHeader(&map->file, &map->header, path);
   }
   if (DiskLib_IsSuccess(err)) {
      err = ReadPages(&map->file, &map->header);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CTK: cannot open \"%s\": %s\n", path, DiskLib_ErrorText(err));
      ChangeMap_Close(map);
      return err;
   }
   *out = map;
   return DISKLIBERR_SUCCESS;
}

// The two counters are adjacent at offsets 4 and 8, so one write of 8 bytes covers both. The
// memory copy follows only after the write succeeded.
DiskLibError
ChangeMap_WriteCounters(ChangeMap *map, uint32_t first, uint32_t second)
{
   uint32_t words[2] = {first, second};
   FileIOResult res = FileIO_Pwrite(&map->file, words, sizeof words, 4);
   if (res != FILEIO_SUCCESS) {
      return FileError(res);
   }
   map->header.first = first;
   map->header.second = second;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChangeMap_Update(ChangeMap *map, bool readFlag, ItemArray *entries)
{
   ChangeMapHeader &h = map->header;
   // A list whose item size is not that of ChangeMapEntry counts as empty, and the call then
   // succeeds without touching an entry.
   uint32_t count = entries->itemSize == sizeof(ChangeMapEntry)
                       ? entries->buf.size / (uint32_t)sizeof(ChangeMapEntry)
                       : 0;
   ChangeMapEntry *list = reinterpret_cast<ChangeMapEntry *>(entries->buf.storage);
   // A separate pass before any change: with {2, 1} followed by {524288, 1}, entry 2 is not set
   // either.
   for (uint32_t i = 0; i < count; i++) {
      if (list[i].index >= CHANGEMAP_ENTRIES) {
         Log_Message("DISKLIB-CTK: entry %u is past the map\n", list[i].index);
         return DISKLIBERR_FAILED;
      }
   }
   if (readFlag) {
      for (uint32_t i = 0; i < count; i++) {
         uint32_t page = list[i].index / CHANGEMAP_PER_PAGE;
         list[i].value = h.directory[page] != 0 ? Number(h, list[i].index) : 0;
      }
      return DISKLIBERR_SUCCESS;
   }
   // One mark per page, so several entries on the same page cost a single page write.
   std::vector<bool> changed(CHANGEMAP_PAGES, false);
   bool directoryChanged = false;
   for (uint32_t i = 0; i < count; i++) {
      uint32_t page = list[i].index / CHANGEMAP_PER_PAGE;
      // The page's memory is already zero, so giving it an offset is enough to make it present. A
      // page that has an offset keeps it, even one away from its fixed place.
      if (h.directory[page] == 0) {
         h.directory[page] = FixedOffset(page);
         directoryChanged = true;
      }
      // The cut to 16 bits turns 0x10005 into 5. For an index listed twice the later entry wins.
      uint16_t v = (uint16_t)list[i].value;
      memcpy(Slot(h.pages, list[i].index), &v, sizeof v);
      changed[page] = true;
   }
   if (directoryChanged) {
      FileIOResult res = FileIO_Pwrite(&map->file, h.directory, sizeof h.directory,
                                       CHANGEMAP_DIRECTORY_OFFSET);
      if (res != FILEIO_SUCCESS) {
         return FileError(res);
      }
   }
   for (uint32_t page = 0; page < CHANGEMAP_PAGES; page++) {
      if (!changed[page]) {
         continue;
      }
      FileIOResult res = FileIO_Pwrite(&map->file, h.pages + (size_t)page * CHANGEMAP_PAGE_BYTES,
                                       CHANGEMAP_PAGE_BYTES, h.directory[page]);
      if (res != FILEIO_SUCCESS) {
         return FileError(res);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChangeMap_ReadAll(ChangeMap *map, ChangeMapContents *contents)
{
   // The list is set up before anything can fail, so after an error the caller holds an empty list
   // and zero header values.
   memset(contents, 0, sizeof *contents);
   ItemArray_Reset(&contents->entries, 0, sizeof(ChangeMapEntry));
   ChangeMapHeader &h = map->header;
   // Loads into the map's own header, so the memory copy is refreshed as well. The path is not
   // kept in the map, hence the fixed name for the log.
   DiskLibError err = ReadHeader(&map->file, &h, "change map");
   if (DiskLib_IsSuccess(err)) {
      err = ReadPages(&map->file, &h);
   }
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   contents->version = h.version;
   contents->first = h.first;
   contents->second = h.second;
   contents->value = h.value;
   // Pages and slots are walked upwards, which gives the list its order by index.
   for (uint32_t page = 0; page < CHANGEMAP_PAGES; page++) {
      if (h.directory[page] == 0) {
         continue;
      }
      for (uint32_t n = page * CHANGEMAP_PER_PAGE; n < (page + 1) * CHANGEMAP_PER_PAGE; n++) {
         uint16_t v = Number(h, n);
         if (v != 0) {
            ChangeMapEntry e = {n, v};
            ItemArray_Append(&contents->entries, &e);
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChangeMap_Compare(const ChangeMap *older, const ChangeMap *newer, bool collect, ItemArray *list,
                  bool *changed)
{
   if (changed != nullptr) {
      *changed = false;
   }
   const ChangeMapHeader &o = older->header;
   const ChangeMapHeader &n = newer->header;
   for (uint32_t page = 0; page < CHANGEMAP_PAGES; page++) {
      if (o.directory[page] == 0) {
         continue;
      }
      bool newerHasPage = n.directory[page] != 0;
      for (uint32_t i = page * CHANGEMAP_PER_PAGE; i < (page + 1) * CHANGEMAP_PER_PAGE; i++) {
         uint16_t was = Number(o, i);
         // A number that is 0 in the older map is not compared: an entry present only in the newer
         // map is neither a change nor an error.
         if (was == 0) {
            continue;
         }
         uint16_t now = newerHasPage ? Number(n, i) : 0;
         // Numbers may only grow from older to newer, so 2 followed by 1 is an error. A page
         // missing from the newer map is one only if the older page holds a non-zero number.
         if (!newerHasPage || now < was) {
            Log_Message("DISKLIB-CTK: entry %u went from %u to %u%s: the maps do not belong "
                        "together\n", i, was, now, newerHasPage ? "" : " (page absent)");
            return DISKLIBERR_DESCRIPTOR;
         }
         if (was < now) {
            // Without collect the first growth settles the answer, and later entries are not
            // checked for consistency.
            if (!collect) {
               if (changed != nullptr) {
                  *changed = true;
               }
               return DISKLIBERR_SUCCESS;
            }
            ChangeMapEntry e = {i, 0};
            ItemArray_Append(list, &e);
            if (changed != nullptr) {
               *changed = true;
            }
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Null is accepted, so a caller may pass on the pointer that a failed ChangeMap_Open left behind.
void
ChangeMap_Close(ChangeMap *map)
{
   if (map == nullptr) {
      return;
   }
   if (map->file.win32 != nullptr) {
      FileIO_CloseDescriptor(&map->file);
   }
   free(map->header.pages);
   free(map);
}
