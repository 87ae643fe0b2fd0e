/*
 * imageList.h --
 *
 *    The packed image list that user interfaces hand the VM process (icons
 *    of a few sizes, 32-bit pixels). The packing, every text field
 *    NUL-terminated:
 *
 *       name '\0'  count '\0'  { width '\0' height '\0' size '\0' bytes[size] '\0' } x count
 *
 *    count, width, height and size are decimal digits; count is at most 20;
 *    size must equal width x height x 4 and the list must end exactly at the
 *    end of the buffer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum { IMAGELIST_MAX_COUNT = 20 };

struct ImageListEntry {
   uint32_t width;
   uint32_t height;
   uint32_t size;
   uint8_t *bytes;  // size bytes, owned by the list
};

struct ImageList {
   char *name;
   uint32_t count;
   ImageListEntry *entries;
};

/*
 * Parses length bytes into a new list (*out, freed with ImageList_Free).
 * False, with *out NULL, on any inconsistency.
 */
bool ImageList_Parse(const uint8_t *buffer, size_t length, ImageList **out);

void ImageList_Free(ImageList *list);
