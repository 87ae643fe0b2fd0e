/*
 * d3dDisplay.cpp --
 *
 *    The Direct3D 9 primary: creation and release, its device state
 *    machine, the capability table, present and reset (see d3dDisplay.h).
 */
#include "remote-console/d3d/d3dDisplay.h"

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "remote-console/d3d/d3dFormat.h"
#include "remote-console/d3d/d3dRenderer.h"
#include "remote-console/display/displayLayer.h"
#include "thread/vthread.h"

namespace {

/* The capability indices of the surface formats 1 to 35, in the formats' order. */
const uint8_t formatCapIndex[35] = {
   32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
   50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 65, 66, 67, 68,
};

/*
 * The guest's texture operations 1-26 in the order of its enumeration and
 * the platform's operations they are (the same table the texture states
 * translate through); bit n - 1 of either capability word is operation n.
 */
const uint8_t guestTextureOps[27] = {0,  1,  2,  3,  4,  7,  8,  10, 13, 12, 16, 14, 5, 6,
                                     22, 24, 15, 9,  11, 17, 18, 19, 20, 21, 23, 25, 26};

// Tests each guest operation's platform bit and sets the guest's own. Guest operation 7 is
// platform operation 10, so bit 9 (0x200) becomes bit 6 (0x40). The loop starts at 1 because entry
// 0 is a filler whose shift count would be -1.
uint32_t
TextureOpCaps(uint32_t platformCaps)
{
   uint32_t guest = 0;
   for (uint32_t g = 1; g < 27; g++) {
      if (platformCaps & (1u << (guestTextureOps[g] - 1))) {
         guest |= 1u << (g - 1);
      }
   }
   return guest;
}

uint32_t
VertexShaderCap(uint32_t version, bool sm3)
{
   switch (version) {
   case 0xFFFE0101: return 3;
   case 0xFFFE0200: return 5;
   case 0xFFFE0300: case 0xFFFE0400: return sm3 ? 7 : 5;
   default: return 0;
   }
}

// Each version from 1.1 on adds 2 to the value: 3, 5, 7, 9, then 11 for 2.0 and 13 for 3.0.
// Without sm3, 3.0 falls back to 11.
uint32_t
PixelShaderCap(uint32_t version, bool sm3)
{
   switch (version) {
   case 0xFFFF0101: return 3;
   case 0xFFFF0102: return 5;
   case 0xFFFF0103: return 7;
   case 0xFFFF0104: return 9;
   case 0xFFFF0200: return 11;
   case 0xFFFF0300: case 0xFFFF0400: return sm3 ? 13 : 11;
   default: return 0;
   }
}

// The cast holds only while the Display3D sits at the very start of Display3DD3D.
Display3DD3D *
D(Display3D *p)
{
   return reinterpret_cast<Display3DD3D *>(p);
}

Renderer3D *
AsRenderer(D3DRenderer *r)
{
   return reinterpret_cast<Renderer3D *>(r);
}

// The field holds a D3DRenderer stored by Start3D and is null before a start and after TearDown.
D3DRenderer *
Renderer(Display3D *p)
{
   return reinterpret_cast<D3DRenderer *>(p->renderer);
}

bool
ShaderModel3()
{
   return Config_GetBool(false, "remoteConsole.d3d.shaderModel3");
}

// Answers one entry while the table is being filled. Entry 0 also refreshes the device's caps and
// the static display mode, and the later entries reuse both, so a fill has to ask for index 0
// first.
void
FillFromDevice(Display3D *self, DevCapEntry *entry)
{
   Display3DD3D *p = D(self);
   static D3DDISPLAYMODE mode;
   if (entry->index == 0) {
      // Cleared first, so that without a Direct3D object the format is zero and not that of an
      // earlier fill.
      mode = {};
      if (p->device.device != nullptr) {
         p->device.device->GetDeviceCaps(&p->device.caps);
      }
      if (p->device.d3d != nullptr) {
         p->device.d3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode);
      }
   }
   D3DDisplay_FillCap(&p->device, &mode, ShaderModel3(), entry);
}

/* A lost or ready device torn down: the renderer, the device and its record. */
void
TearDown(Display3DD3D *p)
{
   // The renderer goes first: its objects belong to the device, and a device released with
   // references left ends the process.
   if (p->base.renderer != nullptr) {
      D3DRenderer_Destroy(Renderer(&p->base));
      p->base.renderer = nullptr;
   }
   if (p->device.d3d != nullptr) {
      D3DDevice_Release(&p->device);
   }
   // The library is a separate member and stays loaded, so a later Start3D can create a device
   // again.
   memset(&p->device, 0, sizeof p->device);
}

// Leads to READY from every other state when 3D is available. When it is not, READY becomes LOST
// with the device kept, and SUSPENDED becomes OFF because there is no device to keep.
bool
Start3D(Display3D *self, PlatHwnd)
{
   Display3DD3D *p = D(self);
   const char *thread = VThread_GetCurrentName();
   Log_Message("Display3D: start (thread \"%s\").\n", thread != nullptr ? thread : "?");
   if (!Display_3DAvailable()) {
      if (self->state == D3D3D_READY) {
         self->state = D3D3D_LOST;
      } else if (self->state == D3D3D_SUSPENDED) {
         self->state = D3D3D_OFF;
         self->recordedAvailable = 0;
      }
      return false;
   }
   if (self->state == D3D3D_READY) {
      return true;
   }
   // A lost device is torn down here, at the first start with 3D available again, and then
   // replaced by a new one.
   if (self->state == D3D3D_LOST) {
      TearDown(p);
      self->state = D3D3D_OFF;
   }
   // Recorded before the device is tried, so after a failed creation NeedsRestart stays false
   // until the availability changes.
   self->recordedAvailable = Display_3DAvailable() ? 1 : 0;
   SurfaceRef params = {};
   self->primary.source.ops.getSurface(&self->primary.source, &params);
   if (!D3DDevice_Create(&p->device, &p->lib)) {
      self->state = D3D3D_OFF;
      return false;
   }
   DISPLAY_VERIFY(p->device.device != nullptr);
   D3DRenderer *r = D3DRenderer_Create(&params, &p->device);
   DISPLAY_VERIFY(r != nullptr);
   D3DRenderer_SetOwner(r, self);
   self->renderer = AsRenderer(r);
   self->state = D3D3D_READY;
   // The table is filled after the device exists, since FillFromDevice reads its caps.
   Display3D_FillCaps(self, FillFromDevice);
   return true;
}

// Either tears the device down or, for a stop that is not quiet while 3D is unavailable, just
// marks it LOST and leaves the teardown to a later start, stop or release. SUSPENDED means stopped
// without a device but still counted as active.
void
Stop3D(Display3D *self, bool quiet, bool keepSuspended)
{
   Log_Message("Display3D: stop%s%s.\n", quiet ? " (quiet)" : "",
               keepSuspended ? " (kept suspended)" : "");
   switch (self->state) {
   case D3D3D_READY:
   case D3D3D_LOST:
      if (!quiet && !Display_3DAvailable()) {
         self->state = D3D3D_LOST;
         return;
      }
      TearDown(D(self));
      self->state = keepSuspended ? D3D3D_SUSPENDED : D3D3D_OFF;
      // A suspended display keeps the recorded availability, so NeedsRestart can still compare
      // against it.
      if (!keepSuspended) {
         self->recordedAvailable = 0;
      }
      return;
   case D3D3D_SUSPENDED:
      if (quiet || !keepSuspended) {
         self->state = D3D3D_OFF;
      }
      return;
   default:
      return;
   }
}

// Suspended counts as active although it has no device; callers that need the device must use
// IsReady or Device.
bool
IsActive(Display3D *p)
{
   return p->state == D3D3D_READY || p->state == D3D3D_SUSPENDED;
}

bool
IsReady(Display3D *p)
{
   return p->state == D3D3D_READY;
}

// A lost device is withheld as well, even though its record still exists.
void *
Device(Display3D *p)
{
   return p->state == D3D3D_READY ? &D(p)->device : nullptr;
}

// True in both directions: recorded 1 with 3D now gone, or recorded 0 with 3D now there.
bool
NeedsRestart(Display3D *p)
{
   return (Display_3DAvailable() ? 1 : 0) != p->recordedAvailable;
}

// Changes the state and releases nothing. A suspended display has no device to lose, so it goes to
// OFF, and OFF stays as it is.
void
NotifyLost(Display3D *p)
{
   if (p->state == D3D3D_SUSPENDED) {
      p->state = D3D3D_OFF;
   } else if (p->state == D3D3D_READY || p->state == D3D3D_LOST) {
      p->state = D3D3D_LOST;
   }
}

void
GetDevCap(Display3D *p, DevCapEntry *entry)
{
   Display3D_GetDevCap(p, IsActive(p), entry);
}

bool
PresentToSink(Renderer3D *r, DisplaySink *sink, const SurfaceImage *image, uint32_t count,
              const PresentRect *rects)
{
   return D3DRenderer_PresentToSink(reinterpret_cast<D3DRenderer *>(r), sink, image, count, rects);
}

void
PresentFinish(Renderer3D *r, const SurfaceImage *image, uint32_t count, const PresentRect *rects,
              bool someRefused)
{
   D3DRenderer_PresentFinish(reinterpret_cast<D3DRenderer *>(r), image, count, rects,
                             someRefused);
}

// Replaces the software primary's release and calls it last, after the device and then the library
// are gone. The record's memory is not freed here.
void
Release(DisplaySink *sink)
{
   Display3DD3D *p = reinterpret_cast<Display3DD3D *>(sink);
   if (p->base.renderer != nullptr || p->device.d3d != nullptr) {
      TearDown(p);
   }
   D3DLibrary_Free(&p->lib);
   // Copied to the stack so that the call does not go through the record being taken down.
   DisplaySourceOps saved = p->base.saved;
   saved.sink.release(sink);
   // Clears just what follows the SoftwarePrimary, whose own part is left to the saved release.
   memset(reinterpret_cast<uint8_t *>(p) + sizeof(SoftwarePrimary), 0,
          sizeof *p - sizeof(SoftwarePrimary));
}

}  // namespace

// Works from dev->caps as last read and does not refresh them. Every index is answered as valid;
// one that is neither a case nor a format index gives 0.
void
D3DDisplay_FillCap(D3DDevice *dev, const D3DDISPLAYMODE *mode, bool sm3, DevCapEntry *e)
{
   const D3DCAPS9 &c = dev->caps;
   uint32_t i = e->index;
   e->valid = 1;
   e->value = 0;
   bool vs30 = c.VertexShaderVersion == 0xFFFE0300;
   switch (i) {
   case 0: case 9: case 10: case 12: case 13: case 14: case 15: case 16: e->value = 1; break;
   case 1: e->value = c.MaxActiveLights; break;
   case 2: e->value = c.MaxSimultaneousTextures; break;
   case 3: e->value = c.MaxUserClipPlanes; break;
   case 4: e->value = VertexShaderCap(c.VertexShaderVersion, sm3); break;
   case 5: e->value = c.VertexShaderVersion != 0xFFFE0000 ? 1 : 0; break;
   case 6: e->value = PixelShaderCap(c.PixelShaderVersion, sm3); break;
   case 7: e->value = c.PixelShaderVersion != 0xFFFF0000 ? 1 : 0; break;
   case 8: case 64: e->value = c.NumSimultaneousRTs; break;
   case 11: e->value = c.MaxVertexBlendMatrices; break;
   // The point size is a float and its bits are passed unchanged: 64.0 becomes 0x42800000, not 64.
   case 17: memcpy(&e->value, &c.MaxPointSize, 4); break;
   case 18:
      if (c.PixelShaderVersion >= 0xFFFF0100 && c.PixelShaderVersion <= 0xFFFF0104) {
         e->value = 4;
      } else if (c.PixelShaderVersion == 0xFFFF0200 || c.PixelShaderVersion == 0xFFFF0300) {
         // 3.0 vertex shaders with sm3 add 4, making 20. The test is on exact versions, so pixel
         // version 0xFFFF0400 takes the blend stages below.
         e->value = 16 + (vs30 && sm3 ? 4 : 0);
      } else {
         e->value = c.MaxTextureBlendStages;
      }
      break;
   case 19: e->value = c.MaxTextureWidth; break;
   case 20: e->value = c.MaxTextureHeight; break;
   case 21: e->value = c.MaxVolumeExtent; break;
   case 22: e->value = c.MaxTextureRepeat; break;
   case 23: e->value = c.MaxTextureAspectRatio; break;
   case 24: e->value = c.MaxAnisotropy; break;
   case 25: e->value = c.MaxPrimitiveCount; break;
   case 26: e->value = c.MaxVertexIndex; break;
   case 27: e->value = c.MaxVShaderInstructionsExecuted; break;
   case 28: e->value = c.MaxPShaderInstructionsExecuted; break;
   case 29: e->value = c.VS20NumTemps; break;
   case 30: e->value = c.PS20NumTemps; break;
   case 31: e->value = TextureOpCaps(c.TextureOpCaps); break;
   case 63: e->value = vs30 && sm3 ? 4 : 0; break;
   default:
      // The position in the table gives the format number: index 65 is at position 31 and so
      // format 32. Indices 63 and 64 lie between the formats' ranges and have cases above. A
      // failed query gives 0.
      for (uint32_t f = 0; f < 35; f++) {
         if (formatCapIndex[f] == i) {
            uint32_t caps = 0;
            e->value = SurfaceFormat_Caps(dev, mode->Format, f + 1, &caps) ? caps : 0;
         }
      }
      break;
   }
}

// Builds the display in state OFF with the library loaded but no device; Start3D makes that.
// Returns null after undoing its steps when the primary or the library fails.
Display3DD3D *
Display3D_CreateD3D(void)
{
   Display3DD3D *p = static_cast<Display3DD3D *>(calloc(1, sizeof(Display3DD3D)));
   DISPLAY_VERIFY(p != nullptr);
   if (!SoftwarePrimary_Init(&p->base.primary)) {
      free(p);
      return nullptr;
   }
   // The table must be saved before its release is replaced, or Release would end up calling
   // itself.
   p->base.saved = p->base.primary.source.ops;
   p->base.primary.source.ops.sink.release = Release;
   p->base.flavour = DISPLAY3D_D3D;
   Display3DOps &ops = p->base.ops3d;
   // The forwarding defaults fill the whole table first, so the assignments after it must stay
   // below or they would be overwritten.
   Display3D_FillForwarding(&ops);
   ops.getDevCap = GetDevCap;
   ops.start3D = Start3D;
   ops.stop3D = Stop3D;
   ops.is3DActive = IsActive;
   ops.is3DReady = IsReady;
   ops.get3DDevice = Device;
   ops.needs3DRestart = NeedsRestart;
   ops.notify3DLost = NotifyLost;
   p->base.presentToSink = PresentToSink;
   p->base.presentFinish = PresentFinish;
   p->base.state = D3D3D_OFF;
   if (!D3DLibrary_Load(&p->lib, Config_GetBool(true, "remoteConsole.d3d.allowExtended"))) {
      // The saved release is called directly, because there is no library or device for Release to
      // take down yet.
      p->base.saved.sink.release(&p->base.primary.source.ops.sink);
      free(p);
      return nullptr;
   }
   return p;
}

bool
D3DDisplay_Reset(Display3DD3D *p)
{
   DISPLAY_VERIFY(p != nullptr);
   if (p->base.state != D3D3D_READY || p->device.device == nullptr) {
      return false;
   }
   D3DRenderer *r = Renderer(&p->base);
   // Direct3D 9 refuses a reset while default-pool objects exist, so the renderer lets go of its
   // own first and restores them once the device is back.
   D3DRenderer_ReleaseForReset(r);
   if (!D3DDevice_Reset(&p->device)) {
      return false;
   }
   D3DRenderer_RestoreAfterReset(r);
   return true;
}
