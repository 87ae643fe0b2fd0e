/*
 * platCursor.cpp --
 *
 *    The table of cursors made from bitmaps (see platCursor.h).
 */
#include "platform/platCursor.h"

#include <map>
#include <mutex>

#include "platform/platError.h"

namespace {

/* Made cursors live above the system cursors' range (0x00C00000 + id). */
constexpr uintptr_t kFirstCursor = 0x00D00000;

struct CursorTable {
   std::mutex lock;
   std::map<uintptr_t, PlatCursorImage> cursors;
   uintptr_t next = kFirstCursor;
};

CursorTable &
Table(void)
{
   static CursorTable *table = new CursorTable;   // cursors may be freed from exit handlers
   return *table;
}

bool
PlanesMatch(const PlatCursorImage &c)
{
   if (c.width == 0 || c.height == 0 || c.pitch < c.width) {
      return false;
   }
   size_t n = (size_t)c.pitch * c.height;
   if (c.depth == 32) {
      return c.pitch == c.width && c.colour.size() == n && c.mask.size() == n;
   }
   if (c.depth == 16) {
      return c.colour16.size() == n && c.mask16.size() == n;
   }
   return false;
}

}  // namespace

uintptr_t
PlatCursor_Create(const PlatCursorImage *image)
{
   if (image == nullptr || !PlanesMatch(*image)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   CursorTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   uintptr_t handle = t.next++;
   t.cursors.emplace(handle, *image);
   return handle;
}

bool
PlatCursor_Destroy(uintptr_t cursor)
{
   CursorTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   if (t.cursors.erase(cursor) == 0) {
      PlatError_SetLast(ERROR_INVALID_CURSOR_HANDLE);
      return false;
   }
   return true;
}

bool
PlatCursor_GetImage(uintptr_t cursor, PlatCursorImage *out)
{
   CursorTable &t = Table();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.cursors.find(cursor);
   if (it == t.cursors.end()) {
      PlatError_SetLast(ERROR_INVALID_CURSOR_HANDLE);
      return false;
   }
   *out = it->second;
   return true;
}
