/*
 * screenCapture.cpp --
 *
 *    Captures of the desktop's guest screens (see screenCapture.h).
 */
#include "qor/input/screenCapture.h"

#include "qor/input/screenView.h"
#include "qor/locks/qorLocks.h"
#include "qor/screenshot.h"

void
ScreenCapture_Collect(std::vector<ScreenCaptureRecord> *list)
{
   list->clear();
   Main_SetGlobalLockIfEnabled(true);
   const ScreenshotDisplayOps *display = Screenshot_GetDisplay();
   ScreenPresence presence = Screen_GetPresence();
   for (uint32_t i = 0; i < presence.bitCount; i++) {
      const GuestScreen *s = Screen_Get((int32_t)i);
      if (s == nullptr || (s->flags & SCREEN_IN_DESKTOP) == 0) {
         continue;
      }
      ScreenCaptureRecord rec{};
      rec.id = s->id;
      rec.flags = s->flags;
      rec.width = s->width > 0 ? (uint32_t)s->width : 0;
      rec.height = s->height > 0 ? (uint32_t)s->height : 0;
      rec.x = s->x;
      rec.y = s->y;
      if (display != nullptr && display->capture != nullptr && rec.width > 0 &&
          rec.height > 0) {
         ScreenshotImage *image = Screenshot_AllocImage(rec.width, rec.height);
         if (image != nullptr && display->capture(rec.id, image)) {
            rec.data.assign(image->pixels,
                            image->pixels + (size_t)image->bytesPerRow * image->height);
         }
         Screenshot_FreeImage(image);
      }
      list->push_back(std::move(rec));
   }
   Main_SetGlobalLockIfEnabled(false);
}

void
ScreenCapture_Free(std::vector<ScreenCaptureRecord> *list)
{
   list->clear();
   list->shrink_to_fit();
}
