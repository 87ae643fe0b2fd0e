/*
 * displayMem.cpp --
 *
 *    Display memory sizing and its framebuffer (see displayMem.h).
 */
#include "qor/state/displayMem.h"

#include "qor/guestos/guestOS.h"
#include "qor/stateSlots.h"

#include "config/config.h"
#include "log/log.h"
#include "productState/productState.h"
#include "user/msg.h"

#include <algorithm>
#include <cmath>

namespace {

// The state shared by the sizing functions. PrepareAllocation fixes the size, SetFramebuffer then
// supplies the memory or, with null, gives the size up again.
struct DisplayMemState {
   uint8_t *framebuffer = nullptr;
   // The size fixed for the current allocation; 0 means none is fixed, and DisplayMem_GetSize
   // looks further.
   uint64_t size = 0;
   // A size taken over from a checkpoint; 0 means none. Dropping the framebuffer does not clear
   // it.
   uint64_t checkpointSize = 0;
   bool sizeIgnoredLogged = false;
   DisplayAdapterState adapter = {};
};

DisplayMemState st;

// Rounds v up to a multiple of to, which must not be 0. For example, 1366 rounded to 8 is 1373 / 8
// * 8 = 1368, while an exact multiple stays as it is.
uint64_t
RoundUp(uint64_t v, uint64_t to)
{
   return (v + to - 1) / to * to;
}

bool
DisplayMemAutodetect(void)
{
   return Config_GetBool(true, "%s", DISPLAYMEM_SETTING_AUTODETECT);
}

/* The guest's drivers of some guest OSes address at most 64 MiB. */
uint64_t
DisplayMemLargest(void)
{
   return Config_GetBoolGuestDefault(nullptr, DISPLAYMEM_SETTING_SMALL_LIMIT, false)
             ? DISPLAYMEM_MAX_SMALL
             : DISPLAYMEM_MAX;
}

/* The guest OS's own display memory size (the setting, else its default; 0 none). */
uint64_t
DisplayMemGuestSize(void)
{
   int32_t bytes = Config_GetLongGuestDefault(nullptr, DISPLAYMEM_SETTING_GUEST_SIZE, 0);
   return bytes > 0 ? (uint64_t)bytes : 0;
}

}  // namespace

// Gives the live state, not a copy, so a change made through the pointer is seen by the sizing and
// drawing code at once.
DisplayAdapterState *
DisplayMem_GetAdapter(void)
{
   return &st.adapter;
}

// Width and height must be valid pointers; displays may be null.
void
DisplayMem_GetResolution(uint32_t *displays, uint32_t *width, uint32_t *height)
{
   uint32_t count;
   if (DisplayMemAutodetect()) {
      /* The host's screens: none on this headless host, one display. */
      uint32_t w = 0, h = 0;
      count = 1;
      *width = std::max<uint32_t>(w, DISPLAYMEM_DEFAULT_WIDTH);
      *height = std::max<uint32_t>(h, DISPLAYMEM_DEFAULT_HEIGHT);
      Log_Message("SVGA: autodetected %u x %u on %u displays.\n", *width, *height, count);
   } else {
      *width = (uint32_t)Config_GetLong(DISPLAYMEM_DEFAULT_WIDTH, "%s", DISPLAYMEM_SETTING_WIDTH);
      *height =
         (uint32_t)Config_GetLong(DISPLAYMEM_DEFAULT_HEIGHT, "%s", DISPLAYMEM_SETTING_HEIGHT);
      count = (uint32_t)Config_GetLong(1, "%s", DISPLAYMEM_SETTING_DISPLAYS);
   }
   *width = (uint32_t)RoundUp(*width, 8);
   if (displays != nullptr) {
      *displays = count;
   }
}

// Computes a size from the settings without storing it. For 800 x 600 the need is 1,920,000 bytes,
// or 1,921,024 in whole 4096-byte pages; if a configured size of 1,000,000 falls short of that,
// the result is 1,966,080, the next multiple of 65536.
uint64_t
DisplayMem_DefaultSize(void)
{
   uint64_t largest = DisplayMemLargest();
   uint32_t w = 0, h = 0;
   DisplayMem_GetResolution(nullptr, &w, &h);
   uint64_t needed = std::min<uint64_t>((uint64_t)w * h * 4, largest);
   uint64_t size;
   // Tells a size the user chose from the default: a chosen size is ignored with a message under
   // autodetection, but otherwise keeps the core value test from replacing it with the largest.
   bool setExplicitly = !Config_IsDefault("%s", DISPLAYMEM_SETTING_SIZE);
   if (DisplayMemAutodetect()) {
      size = Main_CoreValueTest() ? largest : std::max<uint64_t>(needed, DISPLAYMEM_DEFAULT_SIZE);
      if (setExplicitly && !st.sizeIgnoredLogged) {
         Log_Message("SVGA: %s is ignored while the size is autodetected.\n",
                     DISPLAYMEM_SETTING_SIZE);
         st.sizeIgnoredLogged = true;
      }
   } else {
      size = (uint64_t)Config_GetInt64((int64_t)DISPLAYMEM_DEFAULT_SIZE, "%s",
                                       DISPLAYMEM_SETTING_SIZE);
      if (!setExplicitly && Main_CoreValueTest()) {
         size = largest;
      }
      /* Products of kind bit 4 need what the guest OS asks for, at least 640 x 480 x 4. */
      uint64_t guest = DisplayMemGuestSize();
      if (ProductState_IsProduct(DISPLAYMEM_PRODUCT_GUEST_SIZE, false)) {
         needed = std::max<uint64_t>(guest, DISPLAYMEM_MIN_NEEDED);
      } else {
         // Here the guest's wish can only raise the need that comes from the resolution.
         needed = std::max(needed, guest);
      }
   }
   size = RoundUp(size, 4096);
   needed = RoundUp(needed, 4096);
   if (size < needed) {
      Log_Message("SVGA: %llu bytes of display memory are less than the %llu needed.\n",
                  (unsigned long long)size, (unsigned long long)needed);
      return RoundUp(needed, 65536);
   }
   if (size > largest) {
      Log_Message("SVGA: %llu bytes of display memory are limited to %llu.\n",
                  (unsigned long long)size, (unsigned long long)largest);
      size = largest;
   }
   return RoundUp(size, 65536);
}

// The fixed size comes first, then the checkpoint's, then the computed default, so a restored
// machine keeps its saved size whatever the settings now say.
uint64_t
DisplayMem_GetSize(void)
{
   if (st.size != 0) {
      return st.size;
   }
   return st.checkpointSize != 0 ? st.checkpointSize : DisplayMem_DefaultSize();
}

int32_t
DisplayMem_GetSavedSizeSetting(void)
{
   return Config_GetLong(0, "%s", DISPLAYMEM_SETTING_SAVED_SIZE);
}

// Takes effect only while no size is fixed, so it must be called before
// DisplayMem_PrepareAllocation. Passing 0 withdraws it.
void
DisplayMem_SetCheckpointSize(uint64_t bytes)
{
   st.checkpointSize = bytes;
}

void
DisplayMem_FitResolution(void)
{
   uint32_t displays = 1, w = 0, h = 0;
   DisplayMem_GetResolution(&displays, &w, &h);
   // During PrepareAllocation the adapter already holds the new size; the fallback serves calls
   // made before that.
   uint64_t size = st.adapter.memSize != 0 ? st.adapter.memSize : DisplayMem_GetSize();
   /* The host's largest display mode: none here, so the default stays. */
   if ((uint64_t)w * h * 4 > size) {
      // A 4:3 picture of 4k x 3k pixels at 4 bytes each takes 48 * k * k bytes, so this is the
      // largest k that fits. For 4 MiB, k is 295, which gives 1176 x 885 and 4,163,040 bytes. The
      // width is cut down to a multiple of 8, never up, so that it still fits.
      uint32_t k = (uint32_t)std::floor(std::sqrt((double)size / 48.0));
      uint32_t nw = (4 * k) / 8 * 8, nh = 3 * k;
      // The user is told only when the resolution came from the settings; an autodetected one is
      // reduced with just a log message.
      if (!DisplayMemAutodetect()) {
         Msg_PostFmt(MSG_WARNING, DISPLAYMEM_MSG_REDUCED, nw, nh, w, h,
                     (unsigned long long)((uint64_t)w * h * 4));
      }
      Log_Message("SVGA: %u x %u does not fit %llu bytes; %u x %u is used.\n", w, h,
                  (unsigned long long)size, nw, nh);
      w = nw;
      h = nh;
   }
   if (displays > DISPLAYMEM_MAX_DISPLAYS) {
      Log_Message("SVGA: %u displays are limited to %d.\n", displays, DISPLAYMEM_MAX_DISPLAYS);
      displays = DISPLAYMEM_MAX_DISPLAYS;
   }
   st.adapter.maxWidth = w;
   st.adapter.maxHeight = h;
   st.adapter.maxDisplays = displays;
}

// Fixes the size and the pixel format before the memory is attached. A repeated call keeps the
// fixed size until the framebuffer is dropped.
uint64_t
DisplayMem_PrepareAllocation(void)
{
   uint64_t size = RoundUp(DisplayMem_GetSize(), 4096);
   st.size = size;
   st.adapter.memSize = size;
   Config_SetLong((int32_t)size, "%s", DISPLAYMEM_SETTING_SAVED_SIZE);
   (void)Config_Save();
   // 16-bit colour needs both its setting and a configured depth of 16, unless the force setting
   // decides alone.
   bool want16 = (Config_GetBool(false, "%s", DISPLAYMEM_SETTING_16BIT) &&
                  Config_GetLong(24, "%s", DISPLAYMEM_SETTING_DEPTH) == 16) ||
                 Config_GetBool(false, "%s", DISPLAYMEM_SETTING_FORCE_16BIT);
   DisplayAdapterState &a = st.adapter;
   if (want16) {
      Log_Message("SVGA: 16-bit colour.\n");
      a.depth = 16;
      a.bitsPerPixel = 16;
      a.redMask = 0xF800;
      a.greenMask = 0x07E0;
      a.blueMask = 0x001F;
   } else {
      a.depth = 24;
      // Each pixel takes 4 bytes, though the masks cover only the low 24 bits.
      a.bitsPerPixel = 32;
      a.redMask = 0xFF0000;
      a.greenMask = 0x00FF00;
      a.blueMask = 0x0000FF;
   }
   // This must follow the assignment of memSize, which it checks the resolution against.
   DisplayMem_FitResolution();
   return size;
}

// Null ends the allocation: the sizes are cleared so that the next PrepareAllocation chooses
// afresh. The old buffer is not freed here, which leaves that to the caller.
void
DisplayMem_SetFramebuffer(uint8_t *framebuffer)
{
   st.framebuffer = framebuffer;
   if (framebuffer == nullptr) {
      st.size = 0;
      st.adapter.memSize = 0;
   }
}

uint8_t *
DisplayMem_GetFramebuffer(void)
{
   return st.framebuffer;
}
