/*
 * windowOverlay.cpp --
 *
 *    The presenter's video overlays (see windowOverlay.h), through the
 *    platform's DirectDraw (platform/platDirectDraw.h), which is loaded
 *    as the system's "ddraw.dll".
 */
#include "remote-console/display/windowOverlay.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "platform/platDirectDraw.h"
#include "platform/platDynLib.h"
#include "platform/platWinVersion.h"

namespace {

/* The capabilities an overlay needs, then the colour key that decides. */
const uint32_t kOverlayCaps = 0x800 | 0x2000 | 0x100 | 0x4000;
// Tested apart from kOverlayCaps because it sits in the same dwCaps word: 1u << 22 is 0x400000,
// and WindowOverlay_Available wants that bit as well as the full mask above.
const uint32_t kColourKeyCap = 1u << 22;
/* The overlay surface's capabilities: overlay and video memory. */
const uint32_t kOverlaySurfaceCaps = 0x80 | 0x4000;
/* Shown with the destination colour key. */
const uint32_t kShowFlags = 0x4400;
const uint32_t kDestOverlayKey = 0x4;

// Shared by every presenter in the process, so the fallback message appears once however many
// streams or windows fall back.
std::atomic<bool> fallbackLogged{false};

inline WindowPresenter *
Self(DisplaySink *sink)
{
   // Valid only while the sink is the first member of WindowPresenter, so that both have the same
   // address; moving it would break each method that calls this.
   return reinterpret_cast<WindowPresenter *>(sink);
}

/* A new DirectDraw object from the system's library, or NULL. */
PlatDDraw *
CreateDirectDraw(void)
{
   PlatModule module = PlatDynLib_Load("ddraw.dll");
   if (module == nullptr) {
      return nullptr;
   }
   auto create = reinterpret_cast<PlatDDrawCreateFn>(PlatDynLib_GetProc(module, "DirectDrawCreateEx"));
   PlatDDraw *dd = nullptr;
   if (create == nullptr || create(&dd) != DD_OK) {
      // Callers test only the pointer, so a failed call must leave nothing in it.
      dd = nullptr;
   }
   (void)PlatDynLib_Free(module);
   return dd;
}

// Releases in the reverse of the order CreateSlot builds in, so the DirectDraw object goes after
// everything made from it. The slot is then zeroed, which makes Show build it anew because surface
// is null; only the stream number survives.
void
ReleaseSlot(PresenterOverlay *slot)
{
   PlatDD_Release(slot->surface);
   PlatDD_Release(slot->clipper);
   PlatDD_Release(slot->primary);
   PlatDD_Release(slot->directDraw);
   uint32_t stream = slot->stream;
   memset(slot, 0, sizeof *slot);
   slot->stream = stream;
}

// Builds the chain object, primary surface, clipper, overlay; each step runs only if the ones
// before it succeeded. Every pointer is stored in the slot even when its step failed, so that
// ReleaseSlot can undo a half-built slot from the fields alone. The caller must have released the
// slot first, as the old pointers are overwritten.
bool
CreateSlot(WindowPresenter *p, PresenterOverlay *slot, const VideoFrame *f)
{
   PlatDDraw *dd = CreateDirectDraw();
   slot->directDraw = dd;
   PlatDDSurface *primary = nullptr, *overlay = nullptr;
   PlatDDClipper *clipper = nullptr;
   bool ok = dd != nullptr && PlatDDraw_CreatePrimary(dd, &primary) == DD_OK;
   slot->primary = primary;
   ok = ok && PlatDDraw_CreateClipper(dd, &clipper) == DD_OK;
   slot->clipper = clipper;
   ok = ok && PlatDDClipper_SetHWnd(clipper, p->window) == DD_OK &&
        PlatDDSurface_SetClipper(primary, clipper) == DD_OK &&
        PlatDDraw_CreateOverlay(dd, f->width, f->height, f->fourcc, 32, kOverlaySurfaceCaps,
                                &overlay) == DD_OK;
   slot->surface = overlay;
   if (!ok) {
      ReleaseSlot(slot);
      return false;
   }
   slot->width = f->width;
   slot->height = f->height;
   // With ~0u stored here, Show finds a different key in the frame and sets the surface's colour
   // key before the first picture is shown.
   slot->keyColour = ~0u;   /* set at the first frame */
   return true;
}

// Row by row because the two pitches can differ: the driver chooses the pitch of a locked surface.
// Only the picture's bytes are copied, and padding at the row ends stays untouched.
void
CopyRows(uint8_t *dst, int32_t dstPitch, const uint8_t *src, uint32_t srcPitch, uint32_t bytes,
         uint32_t rows)
{
   for (uint32_t y = 0; y < rows; y++) {
      memcpy(dst + (size_t)y * dstPitch, src + (size_t)y * srcPitch, bytes);
   }
}

/* Copies the frame into the locked overlay plane by plane. */
void
CopyFrame(const VideoFrame *f, uint8_t *bits, int32_t pitch)
{
   switch (f->fourcc) {
   case FOURCC_YV12: {
      CopyRows(bits, pitch, f->pixels, f->linePitch, f->width, f->height);
      uint8_t *chroma = bits + (size_t)pitch * f->height;
      // The chroma planes follow the luma rows in the frame, at half the pitch and half the
      // height. With a linePitch of 320 and a height of 240 the first starts at byte 76800 and
      // each takes 160 x 120 = 19200 bytes.
      const uint8_t *in = f->pixels + (size_t)f->linePitch * f->height;
      size_t inPlane = (size_t)(f->linePitch / 2) * (f->height / 2);
      size_t outPlane = (size_t)(pitch / 2) * (f->height / 2);
      for (int plane = 0; plane < 2; plane++) {
         CopyRows(chroma + plane * outPlane, pitch / 2, in + plane * inPlane, f->linePitch / 2,
                  f->width / 2, f->height / 2);
      }
      break;
   }
   case FOURCC_YUY2:
   case FOURCC_UYVY:
      // Packed formats hold two bytes per pixel in a single plane, so a row is width * 2 bytes.
      CopyRows(bits, pitch, f->pixels, f->linePitch, f->width * 2, f->height);
      break;
   default:
      Log_Message("Display: an overlay cannot show FOURCC %#x.\n", f->fourcc);
      DISPLAY_VERIFY(false);
   }
}

// Returns false when any DirectDraw step it checks fails, and WindowOverlay_VideoFrame then turns
// to conversion. The surface is unlocked before UpdateOverlay, since a locked surface cannot be
// shown.
bool
Show(WindowPresenter *p, PresenterOverlay *slot, const VideoFrame *f)
{
   if (slot->surface == nullptr || f->width > slot->width || f->height > slot->height) {
      ReleaseSlot(slot);
      if (!CreateSlot(p, slot, f)) {
         return false;
      }
   }
   auto *overlay = static_cast<PlatDDSurface *>(slot->surface);
   // The key is sent only when it changes. Low and high end of the range are equal, so exactly one
   // colour lets the video through. If setting it fails the slot is released, and the next frame
   // starts with a new one.
   if (f->keyColour != slot->keyColour) {
      if (PlatDDSurface_SetColorKey(overlay, kDestOverlayKey, f->keyColour, f->keyColour) != DD_OK) {
         ReleaseSlot(slot);
         return false;
      }
      slot->keyColour = f->keyColour;
   }
   uint8_t *bits = nullptr;
   int32_t pitch = 0;
   if (PlatDDSurface_Lock(overlay, &bits, &pitch) != DD_OK) {
      return false;
   }
   CopyFrame(f, bits, pitch);
   (void)PlatDDSurface_Unlock(overlay);
   // UpdateOverlay places the overlay in the primary surface's coordinates, those of the screen,
   // while the frame gives its place relative to the window. A dstX of 10 in a window whose client
   // area starts at 100 becomes 110.
   int32_t ox = 0, oy = 0;
   PlatRect client = {0, 0, 0, 0};
   (void)PlatWnd_ClientToScreen(p->window, &ox, &oy);
   (void)PlatWnd_GetClientRect(p->window, &client);
   PlatRect dst = {f->dstX + ox, f->dstY + oy, f->dstX + f->dstWidth + ox,
                   f->dstY + f->dstHeight + oy};
   dst.left = std::max(dst.left, ox);
   dst.top = std::max(dst.top, oy);
   dst.right = std::min(dst.right, ox + client.right);
   dst.bottom = std::min(dst.bottom, oy + client.bottom);
   PlatRect src = {f->srcX, f->srcY, f->srcX + f->srcWidth, f->srcY + f->srcHeight};
   return PlatDDSurface_UpdateOverlay(overlay, &src, static_cast<PlatDDSurface *>(slot->primary),
                                      &dst, kShowFlags) == DD_OK;
}

}  // namespace

bool
WindowOverlay_Available(void)
{
   if (Config_GetBool(false, "remoteConsole.window.noOverlays")) {
      Log_Message("Display: overlays are switched off.\n");
      return false;
   }
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   if (v.major < 6) {
      Log_Message("Display: this system's version admits no overlays.\n");
      return false;
   }
   // A throwaway object, used only to ask for the capabilities; each slot creates its own later.
   PlatDDraw *dd = CreateDirectDraw();
   PlatDDCaps caps = {};
   // Every bit of kOverlayCaps must be present, hence the comparison with the mask and not with
   // zero. caps starts zeroed, so the message below prints 0 when no object could be made.
   bool ok = dd != nullptr && PlatDDraw_GetCaps(dd, &caps) == DD_OK &&
             (caps.dwCaps & kOverlayCaps) == kOverlayCaps && (caps.dwCaps & kColourKeyCap) != 0;
   PlatDD_Release(dd);
   if (!ok) {
      Log_Message("Display: DirectDraw offers no overlays (capabilities %#x).\n", caps.dwCaps);
   }
   return ok;
}

// The stream number picks the slot, so each layer keeps its surface between frames. True means the
// frame was dealt with here; false means it was not shown.
bool
WindowOverlay_VideoFrame(DisplaySink *sink, const VideoFrame *frame)
{
   WindowPresenter *p = Self(sink);
   DISPLAY_VERIFY(frame != nullptr && frame->stream < PRESENTER_OVERLAY_SLOTS);
   PresenterOverlay *slot = &p->overlays[frame->stream];
   slot->stream = frame->stream;
   // A frame without pixels ends the stream: its slot is released and that counts as success.
   if (frame->pixels == nullptr) {
      ReleaseSlot(slot);
      return true;
   }
   if (Show(p, slot, frame)) {
      return true;
   }
   // Set on the presenter's own caps, so one stream's failure marks the whole presenter; nothing
   // in this function sets it back.
   p->sink.caps.forceConvert = 1;
   if (!fallbackLogged.exchange(true)) {
      Log_Message("Display: video goes through conversion; the overlay cannot show it.\n");
   }
   return false;
}

// Works on slots that were never used too, as they hold only zeros.
void
WindowOverlay_ReleaseAll(WindowPresenter *p)
{
   for (uint32_t i = 0; i < PRESENTER_OVERLAY_SLOTS; i++) {
      ReleaseSlot(&p->overlays[i]);
   }
}
