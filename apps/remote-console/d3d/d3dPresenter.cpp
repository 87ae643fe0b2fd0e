/*
 * d3dPresenter.cpp --
 *
 *    The Direct3D 9 window presenter (see d3dPresenter.h).
 */
#include "remote-console/d3d/d3dPresenter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "log/log.h"
#include "platform/platDesktop.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/pixelOps.h"

namespace {

const uint32_t cursorFvf = 0x104;   /* transformed position, one texture coordinate pair */
const uint32_t sizeFlags = 0x420A;

// Shared by all presenters, so the missing swap chain is logged once per process and not on every
// update.
std::atomic<bool> noSwapChainLogged{false};

// The cast is valid only while the sink is the first member of D3DPresenter, so nothing may be
// placed before it.
D3DPresenter *
Self(DisplaySink *sink)
{
   return reinterpret_cast<D3DPresenter *>(sink);
}

bool
Lost(const D3DPresenter *p)
{
   return D3DDevice_IsLost(p->device);
}

bool
HaveSwapChain(D3DPresenter *p)
{
   if (p->swapChain != nullptr) {
      return true;
   }
   // exchange returns the previous value, so exactly one caller sees false and logs, even with
   // several threads.
   if (!noSwapChainLogged.exchange(true)) {
      Log_Message("D3D presenter: no swap chain for window %#lx.\n", (unsigned long)p->window);
   }
   return false;
}

// Chooses the format shared by the back buffer, staging texture, shadow and saved cursor
// background. Depth 24 gives packed R8G8B8 only when the pixels really take 24 bits; depths other
// than 24, 16 and 15 use A8R8G8B8.
D3DFORMAT
BackBufferFormat(const DisplayMode &mode)
{
   if (mode.depth == 24) {
      return mode.bitsPerPixel == 24 ? D3DFMT_R8G8B8 : D3DFMT_A8R8G8B8;
   }
   if (mode.depth == 16) {
      return D3DFMT_R5G6B5;
   }
   if (mode.depth == 15) {
      return D3DFMT_A1R5G5B5;
   }
   return D3DFMT_A8R8G8B8;
}

uint32_t
PowerOfTwo(uint32_t v)
{
   uint32_t p = 1;
   // The upper bound stops the loop at the top bit: one more shift would give 0, and the loop
   // would never end for larger values. 1000 gives 1024, and 0 gives 1.
   while (p < v && p < 0x80000000u) {
      p <<= 1;
   }
   return p;
}

// Clears the pointer together with the release, because the rest of the presenter takes a null
// pointer to mean that the object does not exist.
template <class T>
void
ReleaseLast(T **object, const char *what)
{
   D3DDevice_ReleaseLast(*object, what);
   *object = nullptr;
}

// GetBackBuffer adds a reference, so each caller must release the result before it returns. A
// reference left behind would keep the swap chain's buffer alive and make a device reset fail.
IDirect3DSurface9 *
BackBuffer(D3DPresenter *p)
{
   IDirect3DSurface9 *back = nullptr;
   if (p->swapChain == nullptr || FAILED(p->swapChain->GetBackBuffer(0, 0, &back))) {
      return nullptr;
   }
   return back;
}

// As with BackBuffer, the returned surface carries a reference the caller has to release. A null
// texture is accepted and gives null.
IDirect3DSurface9 *
Level0(IDirect3DTexture9 *texture)
{
   IDirect3DSurface9 *level = nullptr;
   if (texture == nullptr || FAILED(texture->GetSurfaceLevel(0, &level))) {
      return nullptr;
   }
   return level;
}

void
Present(D3DPresenter *p);

/* Copies the saved background back over the cursor and adds it to the cursor region. */
void
RestoreCursor(D3DPresenter *p)
{
   if (Lost(p) || !p->cursorVisible || p->savedBackground == nullptr) {
      return;
   }
   if (!HaveSwapChain(p)) {
      return;
   }
   // placement holds x, y, width, height and then the source x and y within the cursor image.
   Rect cursor = {p->placement[0], p->placement[1], p->placement[0] + p->placement[2],
                  p->placement[1] + p->placement[3]};
   Rect view = {p->view[0], p->view[1], p->view[0] + p->view[2], p->view[1] + p->view[3]};
   Region area;
   Region_UnionRect(&area, &cursor);
   // The cursor may hang over the edge of the screen, and only the part inside the view can be
   // copied back.
   Region_IntersectRect(&area, &view);
   IDirect3DSurface9 *back = BackBuffer(p);
   IDirect3DSurface9 *saved = Level0(p->savedBackground);
   if (back != nullptr && saved != nullptr) {
      D3DDevice_EndScene(p->device);
      for (const RegionBox &b : area.boxes) {
         // The saved texture starts at the cursor's corner, so its coordinates are relative to
         // that corner. For a cursor at x = -5 the clipped box starts at 0, and the copy reads
         // from column 5.
         D3DRECT9 src = {b.rect.left - cursor.left, b.rect.top - cursor.top,
                         b.rect.right - cursor.left, b.rect.bottom - cursor.top};
         D3DRECT9 dst = {b.rect.left, b.rect.top, b.rect.right, b.rect.bottom};
         p->device->device->StretchRect(saved, &src, back, &dst, D3DTEXF_POINT);
         Region_UnionRect(&p->cursorRegion, &b.rect);
      }
   }
   if (saved != nullptr) {
      saved->Release();
   }
   if (back != nullptr) {
      back->Release();
   }
   p->cursorVisible = false;
}

// Brings the cursor record into cursorTexture as 32-bit pixels with alpha. An alpha cursor's plane
// is used as it is, a mask cursor is converted first. The caller must have checked that the device
// is not lost and a cursor is defined. uploadNeeded is cleared at the start and set again on each
// failure, so the next draw tries once more.
bool
UploadCursor(D3DPresenter *p)
{
   p->uploadNeeded = false;
   DISPLAY_VERIFY(!Lost(p));
   const DisplayCursorRecord *c = p->cursor;
   std::vector<uint8_t> converted;
   const uint8_t *pixels;
   uint32_t pitch;
   if (c->kind == DISPLAY_CURSOR_ALPHA) {
      pixels = c->xorPlane;
      pitch = c->pitch;
   } else {
      DISPLAY_VERIFY(c->kind == DISPLAY_CURSOR_MASK);
      converted = PixelOps_MaskCursorToAlpha(c, p->mode.depth, false, nullptr);
      pixels = converted.data();
      pitch = c->width * 4;
   }
   // The texture is reused for a new cursor of equal size and replaced only when the size changes.
   if (p->cursorTexture != nullptr &&
       (p->cursorTexWidth != c->width || p->cursorTexHeight != c->height)) {
      ReleaseLast(&p->cursorTexture, "cursor texture");
   }
   if (p->cursorTexture == nullptr) {
      uint32_t usage = 0, pool = 0;
      D3DDevice_DefaultPool(p->device, &usage, &pool);
      if (FAILED(p->device->device->CreateTexture(c->width, c->height, 1, usage, D3DFMT_A8R8G8B8,
                                                  pool, &p->cursorTexture, nullptr))) {
         p->cursorTexture = nullptr;
         p->uploadNeeded = true;
         return false;
      }
      p->cursorTexWidth = c->width;
      p->cursorTexHeight = c->height;
   }
   D3DLOCKED_RECT locked = {};
   if (FAILED(p->cursorTexture->LockRect(0, &locked, nullptr, 0))) {
      p->uploadNeeded = true;
      return false;
   }
   // Copied row by row because the driver chooses the locked pitch, which may exceed width times
   // 4.
   for (uint32_t y = 0; y < c->height; y++) {
      memcpy(static_cast<uint8_t *>(locked.pBits) + (size_t)y * (uint32_t)locked.Pitch,
             pixels + (size_t)y * pitch, (size_t)c->width * 4);
   }
   p->cursorTexture->UnlockRect(0);
   return true;
}

/* Saves the background at the new placement and draws the cursor over it. */
void
DrawCursorAt(D3DPresenter *p, const int32_t placement[6])
{
   if (Lost(p) || p->cursor == nullptr || !HaveSwapChain(p)) {
      return;
   }
   // Defining a cursor only marks it; the pixels are uploaded here, on the first draw after that
   // or after the buffers were released.
   if (p->uploadNeeded && !UploadCursor(p)) {
      return;
   }
   // The old cursor has to leave the back buffer before the new background is saved. Otherwise the
   // saved copy could contain the old image, or be overwritten before it was put back.
   if (p->cursorVisible) {
      RestoreCursor(p);
   }
   // A texture cannot have a width or height of 0, so an empty placement is treated as one pixel.
   uint32_t w = (uint32_t)std::max(placement[2], 1), h = (uint32_t)std::max(placement[3], 1);
   if (p->savedBackground != nullptr && (p->savedWidth != w || p->savedHeight != h)) {
      ReleaseLast(&p->savedBackground, "saved cursor background");
   }
   memcpy(p->placement, placement, sizeof p->placement);
   p->cursorVisible = true;
   D3DDevice_EndScene(p->device);
   IDirect3DDevice9 *dev = p->device->device;
   IDirect3DSurface9 *back = BackBuffer(p);
   if (back == nullptr) {
      return;
   }
   // StretchRect can write to a texture's surface only if it is a render target, hence the usage
   // and the default pool. The back buffer's format makes the save and the later restore plain
   // copies.
   if (p->savedBackground == nullptr &&
       FAILED(dev->CreateTexture(w, h, 1, D3DUSAGE_RENDERTARGET, p->format, D3DPOOL_DEFAULT,
                                 &p->savedBackground, nullptr))) {
      p->savedBackground = nullptr;
   }
   p->savedWidth = w;
   p->savedHeight = h;
   D3DRECT9 area = {placement[0], placement[1], placement[0] + (int32_t)w,
                    placement[1] + (int32_t)h};
   if (IDirect3DSurface9 *saved = Level0(p->savedBackground)) {
      D3DRECT9 whole = {0, 0, (int32_t)w, (int32_t)h};
      dev->StretchRect(back, &area, saved, &whole, D3DTEXF_POINT);
      saved->Release();
   }
   // The drawing below changes render target, texture and blend state on the device that the
   // guest's contexts also use. So the presenter registers as its user first and starts from the
   // default state, not from what the last context left.
   D3DDevice_BeginUse(p->device, D3D_NO_OWNER_ID, D3D_OWNER_PRESENTER, nullptr);
   D3DDevice_ApplyDefaultState(p->device);
   dev->SetRenderTarget(0, back);
   dev->SetDepthStencilSurface(nullptr);
   dev->SetFVF(cursorFvf);
   dev->SetTexture(0, p->cursorTexture);
   dev->SetTextureStageState(0, 1, 2);   /* colour: select texture */
   dev->SetTextureStageState(0, 2, 2);
   dev->SetTextureStageState(0, 4, 2);   /* alpha: select texture */
   dev->SetTextureStageState(0, 5, 2);
   dev->SetSamplerState(0, 1, 3);        /* clamp */
   dev->SetSamplerState(0, 2, 3);
   // Point sampling suits a quad that maps each cursor texel to one pixel.
   dev->SetSamplerState(0, 5, D3DTEXF_POINT);
   dev->SetSamplerState(0, 6, D3DTEXF_POINT);
   dev->SetRenderState(27, 1);           /* blending: source alpha, one minus source alpha */
   dev->SetRenderState(19, 5);
   dev->SetRenderState(20, 6);
   float tw = (float)std::max(p->cursorTexWidth, 1u), th = (float)std::max(p->cursorTexHeight, 1u);
   float x0 = (float)area.left, y0 = (float)area.top, x1 = (float)area.right,
         y1 = (float)area.bottom;
   // Texture coordinates are fractions of the whole cursor image, so a clipped cursor shows only
   // its part: texture width 32, source x 8 and width 24 give 0.25 to 1.
   float u0 = (float)placement[4] / tw, v0 = (float)placement[5] / th;
   float u1 = (float)(placement[4] + (int32_t)w) / tw, v1 = (float)(placement[5] + (int32_t)h) / th;
   // Each vertex is x, y, z, rhw, u and v, six floats or 24 bytes, matching cursorFvf and the
   // stride passed below. The order top left, top right, bottom left, bottom right forms a strip
   // of two triangles.
   const float quad[4][6] = {
      {x0, y0, 0, 1, u0, v0}, {x1, y0, 0, 1, u1, v0}, {x0, y1, 0, 1, u0, v1}, {x1, y1, 0, 1, u1, v1},
   };
   dev->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, 24);
   D3DDevice_EndScene(p->device);
   back->Release();
   Rect r = {area.left, area.top, area.right, area.bottom};
   // Nothing is shown yet; the area waits in cursorRegion until the caller runs Present.
   Region_UnionRect(&p->cursorRegion, &r);
}

/* The region block of the dirty rectangles clipped to the view; empty when none is left. */
std::vector<uint8_t>
RegionBlock(const Region &region, const Rect &view)
{
   std::vector<D3DRECT9> rects;
   for (const RegionBox &b : region.boxes) {
      Rect r = {std::max(b.rect.left, view.left), std::max(b.rect.top, view.top),
                std::min(b.rect.right, view.right), std::min(b.rect.bottom, view.bottom)};
      if (r.left < r.right && r.top < r.bottom) {
         rects.push_back({r.left, r.top, r.right, r.bottom});
      }
   }
   std::vector<uint8_t> block;
   if (rects.empty()) {
      return block;
   }
   // An RGNDATA block is a 32-byte header followed by 16 bytes per rectangle. The bounds start
   // inverted, so the first rectangle replaces them: (0,0,10,10) and (20,5,30,8) end as
   // (0,0,30,10).
   RGNDATAHEADER h = {32, RDH_RECTANGLES, (uint32_t)rects.size(), (uint32_t)rects.size() * 16,
                      {0x7FFFFFFF, 0x7FFFFFFF, (int32_t)0x80000000, (int32_t)0x80000000}};
   for (const D3DRECT9 &r : rects) {
      h.rcBound.left = std::min(h.rcBound.left, r.left);
      h.rcBound.top = std::min(h.rcBound.top, r.top);
      h.rcBound.right = std::max(h.rcBound.right, r.right);
      h.rcBound.bottom = std::max(h.rcBound.bottom, r.bottom);
   }
   block.resize(sizeof h + rects.size() * sizeof(D3DRECT9));
   memcpy(block.data(), &h, sizeof h);
   memcpy(block.data() + sizeof h, rects.data(), rects.size() * sizeof(D3DRECT9));
   return block;
}

// Shows the accumulated changes in the window. The update, cursor and 3D paths draw into the back
// buffer and record areas in dirty or cursorRegion; this joins both, hands them to the swap chain
// as the dirty region and empties them. With nothing recorded it returns without presenting.
void
Present(D3DPresenter *p)
{
   if (!HaveSwapChain(p)) {
      return;
   }
   D3DDevice_EndScene(p->device);
   Region_Union(&p->dirty, &p->cursorRegion);
   if (Region_IsEmpty(&p->dirty)) {
      return;
   }
   Rect view = {p->view[0], p->view[1], p->view[0] + p->view[2], p->view[1] + p->view[3]};
   std::vector<uint8_t> block = RegionBlock(p->dirty, view);
   D3DRECT9 src = {view.left, view.top, view.right, view.bottom};
   // The source is in guest pixels and the destination in window pixels, so the swap chain does
   // the scaling: a view of 800 by 600 at factor 1.5 fills 1200 by 900.
   D3DRECT9 dst = {(int32_t)(view.left * p->scaleX), (int32_t)(view.top * p->scaleY),
                   (int32_t)(view.right * p->scaleX), (int32_t)(view.bottom * p->scaleY)};
   // A null region makes Direct3D present the whole source rectangle.
   HRESULT hr = p->swapChain->Present(&src, &dst, p->window, block.empty() ? nullptr : block.data(),
                                      0);
   Region_Empty(&p->dirty);
   Region_Empty(&p->cursorRegion);
   // Recovery is attempted at once. The abort is reserved for a contradiction: recovery failed,
   // yet the device is not recorded as lost. If it is recorded as lost, the operations simply do
   // nothing until it is back.
   if (hr == D3DERR_DEVICELOST && !Display_RecoverDevice() && !Lost(p)) {
      Panic_ConsoleAbort("ASSERT %s:%d the lost device is not recovered\n", __FILE__, __LINE__);
   }
}

// Applies a mode in a fixed order: the scale factors need the new mode, the window size needs the
// factors, and the buffers need the window and the mode. The result of the buffer set-up is not
// passed on; later operations test for the swap chain themselves. Callers must make sure that the
// device is not lost.
void
SetMode(D3DPresenter *p, const DisplayMode *mode)
{
   p->mode = *mode;
   DisplayHub_ScaleFactors(&p->scale, &p->mode, &p->scaleX, &p->scaleY);
   p->view[0] = p->view[1] = 0;
   p->view[2] = (int32_t)mode->width;
   p->view[3] = (int32_t)mode->height;
   DISPLAY_VERIFY(!Lost(p));
   PlatWnd_SetPos(p->window, 0, 0, 0, (int32_t)(mode->width * p->scaleX),
                  (int32_t)(mode->height * p->scaleY), sizeFlags);
   D3DPresenter_SetUpBuffers(p);
   // The recorded areas refer to the old back buffer, whose contents are gone, so they are
   // dropped.
   Region_Empty(&p->dirty);
   Region_Empty(&p->cursorRegion);
}

/* ---- sink operations ---- */

void
OpRelease(DisplaySink *sink)
{
   D3DPresenter *p = Self(sink);
   D3DPresenter_ReleaseBuffers(p);
   D3DDevice_EndUse(p->device, D3D_OWNER_PRESENTER, D3D_NO_OWNER_ID);
   if (p->window != 0 && p->source.giveBack != nullptr) {
      p->source.giveBack(p->source.ctx, p->window);
   }
   // The regions were constructed in place inside calloc memory, so their destructors must be
   // called by hand, and before the memset wipes their pointers.
   p->dirty.~Region();
   p->cursorRegion.~Region();
   memset(static_cast<void *>(p), 0, sizeof *p);
}

// A mode that arrives while the device is lost is dropped, not stored.
void
OpSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   D3DPresenter *p = Self(sink);
   if (!Lost(p)) {
      SetMode(p, mode);
   }
}

// BackBufferFormat yields no palette format, so a colour map arriving here is a caller's error and
// ends the program.
void
OpSetColourMap(DisplaySink *, const ColourMapEntry *, uint32_t, uint8_t *)
{
   Panic_ConsoleAbort("ASSERT %s:%d the Direct3D 9 presenter has no palette\n", __FILE__,
                      __LINE__);
}

// Copies one rectangle of guest memory to the back buffer by way of the staging texture;
// OpEndUpdate shows it later. The rectangle is not clipped here, so it must lie inside the current
// mode. Empty rectangles are ignored, as are calls made before OpSetSurface has supplied memory.
void
OpUpdateRect(DisplaySink *sink, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   D3DPresenter *p = Self(sink);
   if (left >= right || top >= bottom || Lost(p) || p->surface.memory == nullptr) {
      return;
   }
   Rect rect = {left, top, right, bottom};
   Region_UnionRect(&p->dirty, &rect);
   IDirect3DSurface9 *back = BackBuffer(p);
   if (back == nullptr || p->staging == nullptr) {
      if (back != nullptr) {
         back->Release();
      }
      return;
   }
   D3DRECT9 r = {left, top, right, bottom};
   D3DLOCKED_RECT locked = {};
   if (SUCCEEDED(p->staging->LockRect(0, &locked, &r, 0))) {
      uint32_t bpp = p->mode.bitsPerPixel / 8;
      // Locking a rectangle makes pBits point at its top left pixel, so the destination starts at
      // 0, 0 while the source starts at left, top. The pixel size comes from the mode: 32 bits
      // give 4 bytes.
      PixelOps_Copy(static_cast<uint8_t *>(locked.pBits), (uint32_t)locked.Pitch, 0, 0,
                    p->surface.memory + p->mode.frameOffset, p->mode.bytesPerLine, left, top,
                    right - left, bottom - top, bpp);
      p->staging->UnlockRect(0);
   }
   IDirect3DSurface9 *staged = Level0(p->staging);
   IDirect3DDevice9 *dev = p->device->device;
   D3DPOINT9 at = {left, top};
   if (staged != nullptr && p->shadow != nullptr) {
      // UpdateSurface reads from system memory, which is why staging lives there. When the device
      // supports a shadow, the pixels go through that render target and StretchRect carries them
      // on; without one they go straight to the back buffer.
      dev->UpdateSurface(staged, &r, p->shadow, &at);
      dev->StretchRect(p->shadow, &r, back, &r, D3DTEXF_POINT);
   } else if (staged != nullptr) {
      dev->UpdateSurface(staged, &r, back, &at);
   }
   if (staged != nullptr) {
      staged->Release();
   }
   back->Release();
}

void
OpEndUpdate(DisplaySink *sink)
{
   D3DPresenter *p = Self(sink);
   if (Lost(p) || (Region_IsEmpty(&p->dirty) && Region_IsEmpty(&p->cursorRegion))) {
      return;
   }
   Rect cursor = {p->placement[0], p->placement[1], p->placement[0] + p->placement[2],
                  p->placement[1] + p->placement[3]};
   // New pixels under a visible cursor have overwritten it, so it is drawn again before the frame
   // is shown.
   if (p->cursorVisible && Region_MeetsRect(&p->dirty, &cursor)) {
      int32_t placement[6];
      // DrawCursorAt copies its argument into p->placement, and passing that same array would make
      // the memcpy overlap itself.
      memcpy(placement, p->placement, sizeof placement);
      p->cursorVisible = false;   /* the background under it was just redrawn */
      DrawCursorAt(p, placement);
   }
   Present(p);
}

// Keeps the pointer, not a copy, so the record must stay valid until another one replaces it. The
// cursor on screen does not change until the next draw. A definition that arrives while the device
// is lost is ignored.
void
OpDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor)
{
   D3DPresenter *p = Self(sink);
   if (!Lost(p)) {
      p->cursor = cursor;
      p->uploadNeeded = true;
   }
}

void
OpMoveCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height, int32_t srcX,
             int32_t srcY)
{
   D3DPresenter *p = Self(sink);
   if (Lost(p) || p->cursor == nullptr) {
      return;
   }
   const int32_t placement[6] = {x, y, width, height, srcX, srcY};
   // Removes the cursor at the old place and draws it at the new one. Both areas collect in
   // cursorRegion, so the single Present below shows the move in one step.
   DrawCursorAt(p, placement);
   if (p->swapChain != nullptr) {
      Present(p);
   }
}

// Ignores the placement and only takes the cursor off the back buffer. The restored area stays in
// cursorRegion and becomes visible with the next Present; the cursor returns with the next move.
void
OpShowCursor(DisplaySink *sink, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
   RestoreCursor(Self(sink));
}

void
OpScaleChanged(DisplaySink *sink, const ScaleSpec *spec, uint32_t)
{
   D3DPresenter *p = Self(sink);
   if (Lost(p) || spec == nullptr) {
      return;
   }
   p->scale = *spec;
   // SetMode writes p->mode, so it is given a separate copy.
   DisplayMode mode = p->mode;
   SetMode(p, &mode);
   // SetMode has replaced the buffers and emptied the regions, so the full screen is copied from
   // guest memory again and presented.
   OpUpdateRect(sink, 0, 0, (int32_t)mode.width, (int32_t)mode.height);
   OpEndUpdate(sink);
}

bool
OpPresent3D(DisplaySink *, int32_t, int32_t, int32_t, int32_t)
{
   return false;   /* a 3D surface reaches the presenter through D3DPresenter_Present3D */
}

// Copies the reference, not the pixels: the memory it names must stay valid as long as
// OpUpdateRect may read it.
void
OpSetSurface(DisplaySink *sink, const SurfaceRef *surface)
{
   Self(sink)->surface = *surface;
}


}  // namespace

// Recognises a presenter by its release function. A released one no longer matches, since
// OpRelease zeroes the sink.
bool
D3DPresenter_Is(const DisplaySink *sink)
{
   return sink != nullptr && sink->release == OpRelease;
}

// Drops the Direct3D objects but keeps the mode, window, placement and cursor record, so
// D3DPresenter_SetUpBuffers can rebuild from them. Direct3D 9 refuses to reset a device while
// additional swap chains or default-pool resources exist, so this has to run before a reset.
void
D3DPresenter_ReleaseBuffers(D3DPresenter *p)
{
   ReleaseLast(&p->cursorTexture, "cursor texture");
   // The texture is gone but the record remains, so the next cursor draw uploads it again.
   p->uploadNeeded = p->cursor != nullptr;
   ReleaseLast(&p->savedBackground, "saved cursor background");
   ReleaseLast(&p->staging, "staging texture");
   ReleaseLast(&p->shadow, "render-target shadow");
   ReleaseLast(&p->swapChain, "swap chain");
   p->cursorVisible = false;
}

// Creates the swap chain, the staging texture and, where the device allows it, the shadow, all for
// the current mode. It is all or nothing: if one of them fails, the rest are released and false is
// returned, so a swap chain implies a staging texture too.
bool
D3DPresenter_SetUpBuffers(D3DPresenter *p)
{
   p->format = BackBufferFormat(p->mode);
   D3DPresenter_ReleaseBuffers(p);
   IDirect3DDevice9 *dev = p->device->device;
   D3DCAPS9 caps = {};
   if (dev == nullptr || FAILED(dev->GetDeviceCaps(&caps))) {
      Log_Message("D3D presenter: the device's capabilities cannot be read.\n");
      return false;
   }
   uint32_t w = std::max(p->mode.width, 1u), h = std::max(p->mode.height, 1u);
   // Some devices accept only power-of-two textures. All buffers take the rounded size so that
   // they match, for example 1024 by 1024 for a mode of 1024 by 768; the view keeps Present to the
   // mode's own part.
   if (caps.TextureCaps & D3DPTEXTURECAPS_POW2) {
      w = PowerOfTwo(w);
      h = PowerOfTwo(h);
   }
   D3DPRESENT_PARAMETERS params = {};
   params.BackBufferWidth = w;
   params.BackBufferHeight = h;
   params.BackBufferFormat = p->format;
   params.BackBufferCount = 1;
   // Only the copy swap effect accepts the source and destination rectangles and the dirty region
   // that Present passes. It also preserves the back buffer, on which the partial updates rely.
   params.SwapEffect = D3DSWAPEFFECT_COPY;
   params.hDeviceWindow = p->window;
   params.Windowed = 1;
   params.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
   if (FAILED(dev->CreateAdditionalSwapChain(&params, &p->swapChain))) {
      p->swapChain = nullptr;
   }
   if (FAILED(dev->CreateTexture(w, h, 1, 0, p->format, D3DPOOL_SYSTEMMEM, &p->staging, nullptr))) {
      p->staging = nullptr;
   }
   if (p->swapChain == nullptr || p->staging == nullptr) {
      Log_Message("D3D presenter: no swap chain or staging texture of %ux%u.\n", w, h);
      D3DPresenter_ReleaseBuffers(p);
      return false;
   }
   p->shadowUsable = D3DDevice_CanShadowRenderTargets(p->device);
   if (p->shadowUsable &&
       FAILED(dev->CreateRenderTarget(w, h, p->format, 0, 0, 0, &p->shadow, nullptr))) {
      Log_Message("D3D presenter: no render-target shadow of %ux%u.\n", w, h);
      p->shadow = nullptr;
      D3DPresenter_ReleaseBuffers(p);
      return false;
   }
   return true;
}

// Copies parts of a guest render target into the back buffer at their original size and marks them
// dirty; OpEndUpdate presents them. False means that nothing was copied, because the device is
// lost, the swap chain is missing or the surface is no render target. A count of 0 succeeds
// without a copy.
bool
D3DPresenter_Present3D(D3DPresenter *p, const SurfaceImage *, uint32_t count,
                       const PresentRect *rects, D3DSurface *surface)
{
   if (Lost(p) || !HaveSwapChain(p) || surface == nullptr || surface->object == nullptr ||
       !(surface->usage & D3DUSAGE_RENDERTARGET)) {
      return false;
   }
   SurfaceImage zero = {0, 0, 0};
   IDirect3DSurface9 *level = D3DSurface_GetLevelSurface(surface, &zero);
   IDirect3DSurface9 *back = BackBuffer(p);
   if (level != nullptr && back != nullptr) {
      D3DDevice_EndScene(p->device);
      for (uint32_t i = 0; i < count; i++) {
         const PresentRect &r = rects[i];
         D3DRECT9 src = {r.srcX, r.srcY, r.srcX + r.width, r.srcY + r.height};
         D3DRECT9 dst = {r.x, r.y, r.x + r.width, r.y + r.height};
         p->device->device->StretchRect(level, &src, back, &dst, D3DTEXF_POINT);
         Rect d = {dst.left, dst.top, dst.right, dst.bottom};
         Region_UnionRect(&p->dirty, &d);
      }
   }
   // Either surface may have been obtained without the other, so each is released on its own.
   if (level != nullptr) {
      level->Release();
   }
   if (back != nullptr) {
      back->Release();
   }
   return level != nullptr && back != nullptr;
}

// Builds a presenter around a window borrowed from source, sets up its operations and starts it at
// the desktop's size. Null is returned when there is no device, the device is lost, no window is
// available or the mode cannot be completed. Missing buffers are not among these cases: the
// presenter is still returned and tries again at the next mode or scale change.
D3DPresenter *
D3DPresenter_Create(const PresenterWindowSource *source, PlatHwnd *window, D3DDevice *device)
{
   DISPLAY_VERIFY(source != nullptr);
   D3DPresenter *p = static_cast<D3DPresenter *>(calloc(1, sizeof(D3DPresenter)));
   DISPLAY_VERIFY(p != nullptr);
   if (device == nullptr) {
      free(p);
      return nullptr;
   }
   // calloc runs no constructors, so the regions are built in place. The early return above can
   // use a plain free because they do not exist yet; from here on failures must go through fail.
   new (&p->dirty) Region();
   new (&p->cursorRegion) Region();
   DisplaySink &s = p->sink;
   s.release = OpRelease;
   s.setMode = OpSetMode;
   s.setColourMap = OpSetColourMap;
   s.updateRect = OpUpdateRect;
   s.endUpdate = OpEndUpdate;
   s.defineCursor = OpDefineCursor;
   s.moveCursor = OpMoveCursor;
   s.showCursor = OpShowCursor;
   s.scaleChanged = OpScaleChanged;
   s.op15 = OpPresent3D;
   s.setSurface = OpSetSurface;
   s.caps.flags = SINKCAP_ANY_FORMAT | SINKCAP_OWN_CURSOR | SINKCAP_OWN_SCALING;
   Presenter_DesktopCaps(&s.caps);
   p->scaleX = p->scaleY = 1.0;
   DISPLAY_VERIFY(device->created);
   p->device = device;
   auto fail = [&]() -> D3DPresenter * {
      p->dirty.~Region();
      p->cursorRegion.~Region();
      free(p);
      return nullptr;
   };
   // Checked before the window is taken, so this exit has nothing to give back.
   if (D3DDevice_IsLost(device)) {
      return fail();
   }
   p->source = *source;
   p->window = source->take != nullptr ? source->take(source->ctx) : 0;
   if (p->window == 0) {
      return fail();
   }
   if (window != nullptr) {
      *window = p->window;
   }
   DisplayMode mode = {};
   PlatDisplayMode desktop = {};
   // The Windows settings query expects the structure's size to be filled in beforehand.
   desktop.dmSize = 220;
   uint32_t width = 640, height = 480;
   if (PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &desktop) &&
       desktop.dmPelsWidth != 0) {
      width = desktop.dmPelsWidth;
      height = desktop.dmPelsHeight;
   }
   if (!PixelOps_CompleteMode(&mode, width, height, s.caps.depth, false)) {
      // From the moment take succeeds the window is only on loan, so this failure has to return it
      // before the presenter is freed.
      source->giveBack(source->ctx, p->window);
      return fail();
   }
   SetMode(p, &mode);
   return p;
}
