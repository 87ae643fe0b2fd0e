/*
 * imageList.cpp --
 *
 *    Parser of the packed image list (format in imageList.h). The input
 *    comes from another process, so every field is bounded by what is left
 *    of the buffer and the size check is done in 64-bit arithmetic.
 */
#include "qor/imageList.h"

#include <cstdlib>
#include <cstring>

namespace {

struct ImageListCursor {
   const uint8_t *pos;
   const uint8_t *end;
};

/* The NUL-terminated field at the cursor; NULL when no NUL is left. */
const char *
ImageListField(ImageListCursor *c, size_t *fieldLength)
{
   const void *nul = memchr(c->pos, 0, static_cast<size_t>(c->end - c->pos));
   if (nul == nullptr) {
      return nullptr;
   }
   const char *field = reinterpret_cast<const char *>(c->pos);
   *fieldLength = static_cast<size_t>(static_cast<const uint8_t *>(nul) - c->pos);
   c->pos = static_cast<const uint8_t *>(nul) + 1;
   return field;
}

/* A decimal field of at most 32 bits. */
bool
ImageListNumber(ImageListCursor *c, uint32_t *value)
{
   size_t length;
   const char *field = ImageListField(c, &length);
   if (field == nullptr || length == 0 || length > 10) {
      return false;
   }
   uint64_t v = 0;
   for (size_t i = 0; i < length; i++) {
      if (field[i] < '0' || field[i] > '9') {
         return false;
      }
      v = v * 10 + static_cast<uint64_t>(field[i] - '0');
   }
   if (v > UINT32_MAX) {
      return false;
   }
   *value = static_cast<uint32_t>(v);
   return true;
}

}  // namespace

void
ImageList_Free(ImageList *list)
{
   if (list == nullptr) {
      return;
   }
   if (list->entries != nullptr) {
      for (uint32_t i = 0; i < list->count; i++) {
         free(list->entries[i].bytes);
      }
   }
   free(list->entries);
   free(list->name);
   free(list);
}

bool
ImageList_Parse(const uint8_t *buffer, size_t length, ImageList **out)
{
   *out = nullptr;
   if (buffer == nullptr) {
      return false;
   }
   ImageListCursor c = {buffer, buffer + length};
   auto *list = static_cast<ImageList *>(calloc(1, sizeof(ImageList)));
   if (list == nullptr) {
      return false;
   }
   size_t nameLength;
   const char *name = ImageListField(&c, &nameLength);
   uint32_t count = 0;
   if (name == nullptr || !ImageListNumber(&c, &count) || count > IMAGELIST_MAX_COUNT) {
      ImageList_Free(list);
      return false;
   }
   list->name = strndup(name, nameLength);
   list->entries = static_cast<ImageListEntry *>(calloc(count == 0 ? 1 : count,
                                                        sizeof(ImageListEntry)));
   if (list->name == nullptr || list->entries == nullptr) {
      ImageList_Free(list);
      return false;
   }
   for (uint32_t i = 0; i < count; i++) {
      ImageListEntry *e = &list->entries[i];
      list->count = i;  // only the entries parsed so far are freed
      if (!ImageListNumber(&c, &e->width) || !ImageListNumber(&c, &e->height) ||
          !ImageListNumber(&c, &e->size) ||
          static_cast<uint64_t>(e->width) * e->height * 4 != e->size ||
          static_cast<uint64_t>(c.end - c.pos) < static_cast<uint64_t>(e->size) + 1 ||
          c.pos[e->size] != 0) {
         ImageList_Free(list);
         return false;
      }
      e->bytes = static_cast<uint8_t *>(malloc(e->size == 0 ? 1 : e->size));
      list->count = i + 1;
      if (e->bytes == nullptr) {
         ImageList_Free(list);
         return false;
      }
      memcpy(e->bytes, c.pos, e->size);
      c.pos += static_cast<size_t>(e->size) + 1;
   }
   list->count = count;
   if (c.pos != c.end) {
      ImageList_Free(list);
      return false;
   }
   *out = list;
   return true;
}
