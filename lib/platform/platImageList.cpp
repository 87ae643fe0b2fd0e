/*
 * platImageList.cpp --
 *
 *    Image lists (platform/platImageList.h): one table by handle under a
 *    lock; an image list is its image size, count and mask colour.
 */
#include "platform/platImageList.h"

#include <mutex>
#include <unordered_map>

#include "platform/platError.h"

namespace {

// Keeps image lists as plain numbers: loading measures a bitmap, works out how many images fit
// across it and drops the bitmap again, so no pixels stay here. Handles come from a counter and
// lead to records in one process-wide table, whose lock each public call takes for itself. Drawing
// checks handle and index against the record, then hands them on with a destination rectangle to
// be recorded by the GDI side.
struct ImageList {
   int32_t width, height, count, grow;
   PlatColor mask;
};

struct Lists {
   std::mutex lock;
   std::unordered_map<PlatImageList, ImageList> lists;
   PlatImageList next = 0x00D00010;
};

Lists &
TheLists()
{
   static Lists *lists = new Lists;   /* lives to the end of the process */
   return *lists;
}

}  // namespace

PlatImageList
PlatImageList_Load(const char *name, int32_t imageWidth, int32_t grow, PlatColor mask)
{
   if (imageWidth <= 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   PlatBitmap bitmap = PlatGdi_LoadBitmap(name);
   if (bitmap == 0) {
      return 0;
   }
   int32_t width = 0, height = 0;
   PlatGdi_GetBitmapSize(bitmap, &width, &height);
   PlatGdi_DeleteObject(bitmap);
   Lists &t = TheLists();
   std::lock_guard<std::mutex> guard(t.lock);
   PlatImageList handle = t.next;
   // The counter only moves forward, so a destroyed list's handle is not passed on to the next
   // list: 0x00D00010 is followed by 0x00D00014.
   t.next += 4;
   // Only whole images count: a bitmap 70 wide cut at 16 gives 4, and its last 6 columns belong to
   // no image. A bitmap narrower than imageWidth still gives a list, with count 0.
   t.lists[handle] = ImageList{imageWidth, height, width / imageWidth, grow, mask};
   return handle;
}

int32_t
PlatImageList_GetCount(PlatImageList list)
{
   Lists &t = TheLists();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.lists.find(list);
   return it != t.lists.end() ? it->second.count : 0;
}

bool
PlatImageList_GetSize(PlatImageList list, int32_t *width, int32_t *height)
{
   Lists &t = TheLists();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.lists.find(list);
   if (it == t.lists.end()) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   *width = it->second.width;
   *height = it->second.height;
   return true;
}

PlatColor
PlatImageList_GetMask(PlatImageList list)
{
   Lists &t = TheLists();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.lists.find(list);
   return it != t.lists.end() ? it->second.mask : 0;
}

bool
PlatImageList_Draw(PlatImageList list, int32_t index, PlatDc dc, int32_t x, int32_t y)
{
   int32_t width = 0, height = 0;
   {
      // The size is copied out in this block so that the lock is free again before the drawing is
      // recorded.
      Lists &t = TheLists();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.lists.find(list);
      if (it == t.lists.end() || index < 0 || index >= it->second.count) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
      width = it->second.width;
      height = it->second.height;
   }
   return PlatGdi_RecordImage(dc, list, index, PlatRect{x, y, x + width, y + height});
}

bool
PlatImageList_Destroy(PlatImageList list)
{
   Lists &t = TheLists();
   std::lock_guard<std::mutex> guard(t.lock);
   if (t.lists.erase(list) == 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   return true;
}
