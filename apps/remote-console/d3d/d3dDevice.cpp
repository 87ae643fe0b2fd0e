/*
 * d3dDevice.cpp --
 *
 *    The library, the device's creation, ownership, scene bracket, reset,
 *    default pool and surface load (see d3dDevice.h).
 */
#include "remote-console/d3d/d3dDevice.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/platWinVersion.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/render/glContext.h"

namespace {

const uint32_t d3dSdkVersion = 0x80000020u;
// Bounds the Reset calls in D3DDevice_Reset; the wait for the device before them does not count.
const uint32_t resetTries = 10;
/* The copy by drawing: transformed positions with one three-component coordinate set. */
const uint32_t drawCopyFvf = 0x10104;
// Direct3D 9 has pixel centres at whole coordinates but texel centres at halves. Moving the
// rectangle by half a pixel makes each pixel sample the middle of its texel.
const float drawCopyCorrection = -0.5f;
const char *const focusClass = "RemoteConsoleD3D";
const char *const focusTitle = "Remote console Direct3D";
/* Entries 2-8: resolved when the library has them, never called. */
const char *const entryNames[D3D_ENTRY_COUNT] = {
   "Direct3DCreate9",      "Direct3DCreate9Ex",      "D3DPERF_BeginEvent",
   "D3DPERF_EndEvent",     "D3DPERF_GetStatus",      "D3DPERF_QueryRepeatFrame",
   "D3DPERF_SetMarker",    "D3DPERF_SetOptions",     "D3DPERF_SetRegion",
   "D3DXLoadSurfaceFromSurface",
};
/* Hardware vertex processing on a pure device, then hardware, mixed and software. */
const uint32_t behaviours[] = {
   D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_PUREDEVICE,
   D3DCREATE_HARDWARE_VERTEXPROCESSING,
   D3DCREATE_MIXED_VERTEXPROCESSING,
   D3DCREATE_SOFTWARE_VERTEXPROCESSING,
};

void
SleepMilliseconds(uint32_t ms)
{
   usleep(ms * 1000u);
}

// Called between two looks at a lost device. One pointer serves all devices; D3DDevice_SetLossWait
// exchanges it.
void (*lossWait)(uint32_t) = SleepMilliseconds;

// The id is compared only for contexts. For every other kind a matching kind is enough, whatever
// id is passed.
bool
OwnsDevice(const D3DDevice *dev, uint32_t kind, uint32_t id)
{
   return dev->ownerKind == kind && (kind != D3D_OWNER_CONTEXT || dev->ownerId == id);
}

// Only the record changes: the scene stays as it is and the former owner's block is not captured,
// so callers that need either must see to it first.
void
SetNoOwner(D3DDevice *dev)
{
   dev->ownerKind = D3D_OWNER_NONE;
   dev->ownerId = D3D_NO_OWNER_ID;
   dev->ownerBlock = nullptr;
}

// Records the state the device has at the time of the call, so it has to run right after creation
// or reset, before anyone sets a state. That snapshot is what D3DDevice_ApplyDefaultState brings
// back.
bool
CreateDefaultBlock(D3DDevice *dev)
{
   dev->defaultBlock = nullptr;
   return SUCCEEDED(dev->device->CreateStateBlock(D3DSBT_ALL, &dev->defaultBlock));
}

}  // namespace

// For objects of which the caller holds the sole reference. Release returns the references that
// remain; if even one is left, someone still holds the object, and the program is ended with what
// in the message. Null is accepted.
void
D3DDevice_ReleaseLast(IPlatD3dUnknown *object, const char *what)
{
   if (object == nullptr) {
      return;
   }
   uint32_t left = object->Release();
   if (left != 0) {
      Log_Message("D3D: the %s is released with %u references left.\n", what, left);
      Panic_ConsoleAbort("ASSERT %s:%d %s released with references left\n", __FILE__, __LINE__,
                         what);
   }
}

// Only the Direct3D 9 library and its plain creator are required. The extended creator is looked
// up just when allowed, and its null entry later makes D3DDevice_Create take the plain way. A
// missing auxiliary library is logged but is no failure.
bool
D3DLibrary_Load(D3DLibrary *lib, bool allowExtended)
{
   DISPLAY_VERIFY(lib != nullptr);
   *lib = {};
   lib->d3d9 = PlatDynLib_Load("d3d9.dll");
   if (lib->d3d9 == 0) {
      Log_Message("D3D: the Direct3D 9 library cannot be loaded.\n");
      return false;
   }
   // The loop stops before the surface loader, which comes from the auxiliary library and not from
   // d3d9.dll.
   for (uint32_t i = D3D_ENTRY_CREATE; i < D3D_ENTRY_LOAD_SURFACE; i++) {
      if (i != D3D_ENTRY_CREATE_EX || allowExtended) {
         lib->entries[i] = PlatDynLib_GetProc(lib->d3d9, entryNames[i]);
      }
   }
   if (lib->entries[D3D_ENTRY_CREATE] == nullptr) {
      Log_Message("D3D: the Direct3D 9 library has no creator.\n");
      D3DLibrary_Free(lib);
      return false;
   }
   for (int version = 40; version >= 40; version--) {
      char name[32];
      snprintf(name, sizeof name, "d3dx9_%d.dll", version);
      PlatModule aux = PlatDynLib_Load(name);
      void *load = aux != 0 ? PlatDynLib_GetProc(aux, entryNames[D3D_ENTRY_LOAD_SURFACE]) : nullptr;
      // A module is kept only together with its loader entry, so lib->aux being set implies that
      // the entry is usable; a module without the entry is freed again.
      if (load != nullptr) {
         lib->aux = aux;
         lib->entries[D3D_ENTRY_LOAD_SURFACE] = load;
         break;
      }
      if (aux != 0) {
         PlatDynLib_Free(aux);
      }
   }
   if (lib->aux == 0) {
      Log_Message("D3D: no auxiliary library; surfaces are loaded without conversion.\n");
   }
   return true;
}

// Works on a partly loaded record as well, as D3DLibrary_Load uses it, and zeroes the record so
// that a second call finds nothing to free. The entry pointers are void from here on, copies of
// them included.
void
D3DLibrary_Free(D3DLibrary *lib)
{
   DISPLAY_VERIFY(lib != nullptr);
   if (lib->aux != 0) {
      PlatDynLib_Free(lib->aux);
   }
   if (lib->d3d9 != 0) {
      PlatDynLib_Free(lib->d3d9);
   }
   *lib = {};
}

// Prefers the extended Direct3D object and falls back to the plain one if the entry is null or
// fails. dev->extended remembers the choice, on which device creation and the pool for resources
// depend. The created mark is set last, because D3DDevice_Release must see a half-made device as
// not created.
bool
D3DDevice_Create(D3DDevice *dev, const D3DLibrary *lib)
{
   DISPLAY_VERIFY(dev != nullptr && lib != nullptr && lib->d3d9 != 0);
   DISPLAY_VERIFY(lib->entries[D3D_ENTRY_CREATE] != nullptr);
   *dev = {};
   SetNoOwner(dev);
   auto createEx = (PlatDirect3DCreate9ExFn)lib->entries[D3D_ENTRY_CREATE_EX];
   IDirect3D9Ex *object = nullptr;
   if (createEx != nullptr && SUCCEEDED(createEx(d3dSdkVersion, &object)) && object != nullptr) {
      dev->d3d = object;
      dev->extended = true;
   } else {
      auto create = (PlatDirect3DCreate9Fn)lib->entries[D3D_ENTRY_CREATE];
      dev->d3d = create(d3dSdkVersion);
   }
   dev->loadSurface = (PlatD3dxLoadSurfaceFn)lib->entries[D3D_ENTRY_LOAD_SURFACE];
   if (dev->d3d == nullptr) {
      Log_Message("D3D: the Direct3D object cannot be created.\n");
      return false;
   }
   dev->focusWindow = GLWindow_CreateNamed(0, focusClass, focusTitle);
   if (!D3DDevice_CreateDevice(dev, D3D_OWNER_NONE, D3D_NO_OWNER_ID)) {
      Log_Message("D3D: no Direct3D 9 device can be created.\n");
      D3DDevice_Release(dev);
      return false;
   }
   dev->created = true;
   // Kept for D3DDevice_Reset, which gives the device up if the number of monitors differs by
   // then.
   dev->displayCount = PlatSys_GetSystemMetrics(SM_CMONITORS);
   return true;
}

// Tries the behaviours in the order of their table and keeps the first device that comes up. It
// needs dev->d3d and the focus window, and it writes the owner only on success. The parameters
// stay in dev->params because D3DDevice_Reset passes the same ones again.
bool
D3DDevice_CreateDevice(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId)
{
   DISPLAY_VERIFY(dev != nullptr && dev->d3d != nullptr);
   dev->params = {};
   dev->params.BackBufferCount = 1;
   dev->params.SwapEffect = D3DSWAPEFFECT_DISCARD;
   dev->params.hDeviceWindow = dev->focusWindow;
   dev->params.Windowed = 1;
   dev->params.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
   dev->device = nullptr;
   for (uint32_t behaviour : behaviours) {
      HRESULT hr;
      if (dev->extended) {
         IDirect3DDevice9Ex *ex = nullptr;
         hr = static_cast<IDirect3D9Ex *>(dev->d3d)->CreateDeviceEx(
            D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, dev->focusWindow, behaviour, &dev->params,
            nullptr, &ex);
         dev->device = ex;
      } else {
         hr = dev->d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, dev->focusWindow,
                                     behaviour, &dev->params, &dev->device);
      }
      if (SUCCEEDED(hr) && dev->device != nullptr) {
         break;
      }
      // Clears what a failed attempt may have left, so that the test after the loop sees null when
      // all behaviours were refused.
      dev->device = nullptr;
   }
   if (dev->device == nullptr) {
      return false;
   }
   dev->ownerKind = ownerKind;
   dev->ownerId = ownerId;
   dev->ownerBlock = nullptr;
   dev->inScene = false;
   dev->lostForGood = false;
   // Without an answer the capabilities read as zero, that is, as a device that offers nothing.
   if (FAILED(dev->device->GetDeviceCaps(&dev->caps))) {
      dev->caps = {};
   }
   // Comes before any other use of the device, so the block holds its initial state. A failure
   // here does not fail the creation.
   CreateDefaultBlock(dev);
   return true;
}

// Clearing created first is what turns D3DDevice_EndUse from giving up ownership into releasing
// the default block and the device. The device has to go before the Direct3D object, on which it
// holds a reference; otherwise the release of that object would find one left and abort.
void
D3DDevice_Release(D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr);
   dev->created = false;
   D3DDevice_EndUse(dev, D3D_OWNER_NONE, D3D_NO_OWNER_ID);
   if (dev->focusWindow != 0) {
      PlatWnd_Destroy(dev->focusWindow);
   }
   D3DDevice_ReleaseLast(dev->d3d, "Direct3D object");
   *dev = {};
}

// A failed load still zeroes *dev, so created is false and D3DDevice_BeginUse refuses it.
bool
D3DDevice_Open(D3DDevice *dev, bool extended)
{
   D3DLibrary lib;
   if (!D3DLibrary_Load(&lib, extended)) {
      *dev = {};
      return false;
   }
   return D3DDevice_Create(dev, &lib);
}

// Hands the device to an owner and makes sure a scene is open. On a change the old owner's state
// is captured into its block before the new owner's block is applied; the other order would record
// the wrong state. With a null block the newcomer finds the state its predecessor left. True means
// that the owner changed; false means it stayed or there is no device. Here the id precedes the
// kind, in D3DDevice_EndUse it follows.
bool
D3DDevice_BeginUse(D3DDevice *dev, uint32_t ownerId, uint32_t ownerKind,
                   IDirect3DStateBlock9 *ownerBlock)
{
   DISPLAY_VERIFY(dev != nullptr);
   if (!dev->created || dev->device == nullptr) {
      return false;
   }
   bool changed = !OwnsDevice(dev, ownerKind, ownerId);
   if (changed) {
      D3DDevice_EndScene(dev);
      if (dev->ownerBlock != nullptr) {
         dev->ownerBlock->Capture();
      }
      if (ownerBlock != nullptr) {
         ownerBlock->Apply();
      }
   }
   // The scene stays open from one use to the next of the same owner. If BeginScene fails, inScene
   // stays false and the next call tries again.
   if (!dev->inScene) {
      dev->inScene = SUCCEEDED(dev->device->BeginScene());
   }
   dev->ownerKind = ownerKind;
   dev->ownerId = ownerId;
   dev->ownerBlock = ownerBlock;
   return changed;
}

// Does one of two things. On a created device it ends the scene and clears the owner, but only if
// the caller is the owner, so a context that is destroyed does not disturb another one's use.
// While created is false it releases the default block and the device, whoever asks;
// D3DDevice_Release relies on that.
void
D3DDevice_EndUse(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId)
{
   DISPLAY_VERIFY(dev != nullptr);
   if (dev->created) {
      DISPLAY_VERIFY(dev->device != nullptr);
      if (OwnsDevice(dev, ownerKind, ownerId)) {
         D3DDevice_EndScene(dev);
         SetNoOwner(dev);
      }
      return;
   }
   D3DDevice_ReleaseLast(dev->defaultBlock, "default state block");
   dev->defaultBlock = nullptr;
   D3DDevice_ReleaseLast(dev->device, "Direct3D device");
   dev->device = nullptr;
}

// May be called at any time: without an open scene, or without a device, it only makes sure that
// inScene is false. Calls to BeginScene and EndScene therefore stay paired as long as inScene is
// kept up to date.
void
D3DDevice_EndScene(D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr);
   if (dev->inScene && dev->device != nullptr) {
      dev->device->EndScene();
   }
   dev->inScene = false;
}

void
D3DDevice_ApplyDefaultState(D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr);
   if (dev->defaultBlock != nullptr) {
      dev->defaultBlock->Apply();
   }
}

bool
D3DDevice_IsLost(const D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr);
   return dev->lostForGood;
}

void
D3DDevice_SetLossWait(void (*wait)(uint32_t milliseconds))
{
   lossWait = wait != nullptr ? wait : SleepMilliseconds;
}

// Brings a lost device back with the parameters of its creation. Direct3D refuses a reset while
// state blocks exist, so the default block is released before and made anew afterwards. Both ways
// to fail set lostForGood, which D3DDevice_IsLost reports, and leave the default block null.
bool
D3DDevice_Reset(D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr && dev->device != nullptr);
   D3DDevice_EndScene(dev);
   D3DDevice_ReleaseLast(dev->defaultBlock, "default state block");
   dev->defaultBlock = nullptr;
   /* Wait for the device to be resettable while the display can come back as it was. */
   while (dev->device->TestCooperativeLevel() != D3DERR_DEVICENOTRESET) {
      // Checked before every wait, so a changed set of monitors or the loss of 3D ends the waiting
      // at the next round.
      if (!Display_3DAvailable() || PlatSys_GetSystemMetrics(SM_CMONITORS) != dev->displayCount) {
         Log_Message("D3D: the display changed during the device loss; the device is lost.\n");
         dev->lostForGood = true;
         return false;
      }
      lossWait(1000);
   }
   uint32_t tries = 0;
   while (FAILED(dev->device->Reset(&dev->params))) {
      // The count goes up before the comparison: the tenth failed Reset gives up, and a success on
      // the tenth try still counts.
      if (++tries == resetTries) {
         Log_Message("D3D: the device cannot be reset (%u tries); it is lost.\n", tries);
         dev->lostForGood = true;
         return false;
      }
   }
   // A reset puts all device state back to its defaults, so no owner's state is on the device any
   // more. The next D3DDevice_BeginUse of a context then counts as a change and applies its block.
   SetNoOwner(dev);
   CreateDefaultBlock(dev);
   return true;
}

// Extended devices do not support the managed pool, so they get the default pool, with dynamic
// usage to keep resources lockable. Plain devices use the managed pool, whose contents Direct3D
// restores after a reset.
void
D3DDevice_DefaultPool(const D3DDevice *dev, uint32_t *usage, uint32_t *pool)
{
   DISPLAY_VERIFY(dev != nullptr && usage != nullptr && pool != nullptr);
   *usage = dev->extended ? D3DUSAGE_DYNAMIC : 0;
   *pool = dev->extended ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED;
}

// Needs Windows major version 6 or later as well as an extended device; version 5.1 is refused.
bool
D3DDevice_CanShadowRenderTargets(const D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr);
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   return version.major > 5 && dev->extended;
}

// Returns 0, Direct3D's unknown format, when the swap chain or its display mode cannot be had.
// GetSwapChain adds a reference, which is given back before the result is looked at.
D3DFORMAT
D3DDevice_AdapterFormat(const D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr && dev->device != nullptr);
   IDirect3DSwapChain9 *chain = nullptr;
   D3DDISPLAYMODE mode = {};
   if (FAILED(dev->device->GetSwapChain(0, &chain))) {
      return 0;
   }
   HRESULT hr = chain->GetDisplayMode(&mode);
   chain->Release();
   return SUCCEEDED(hr) ? mode.Format : 0;
}

// False means that nothing was loaded, either because the auxiliary library is absent or because
// the call failed. The null arguments are the palettes, and the final 0 turns colour keying off.
bool
D3DDevice_LoadSurface(D3DDevice *dev, IDirect3DSurface9 *dst, const D3DRECT9 *dstRect,
                      IDirect3DSurface9 *src, const D3DRECT9 *srcRect)
{
   DISPLAY_VERIFY(dev != nullptr && dst != nullptr && src != nullptr);
   if (dev->loadSurface == nullptr) {
      return false;
   }
   return SUCCEEDED(dev->loadSurface(dst, nullptr, dstRect, src, nullptr, srcRect,
                                     D3DX_FILTER_POINT, 0));
}

namespace {

/* The direction through a point (s, t in -1..1) of a cube face, in the platform's face order. */
void
CubeDirection(uint32_t face, float s, float t, float out[3])
{
   // One component is fixed at 1 or -1 for the face, the other two come from s and t. Image rows
   // run downwards, hence -t for y on the side faces: on face 0 the corner s = t = -1 gives (1, 1,
   // 1), and the centre of face 4 gives (0, 0, 1).
   switch (face) {
   case 0: out[0] = 1; out[1] = -t; out[2] = -s; break;    /* +x */
   case 1: out[0] = -1; out[1] = -t; out[2] = s; break;    /* -x */
   case 2: out[0] = s; out[1] = 1; out[2] = t; break;      /* +y */
   case 3: out[0] = s; out[1] = -1; out[2] = -t; break;    /* -y */
   case 4: out[0] = s; out[1] = -t; out[2] = 1; break;     /* +z */
   default: out[0] = -s; out[1] = -t; out[2] = -1; break;  /* -z */
   }
}

// SetSamplerState takes an integer, and a float setting travels in it as its bit pattern, not as a
// converted number.
uint32_t
FloatBits(float f)
{
   uint32_t u;
   memcpy(&u, &f, 4);
   return u;
}

}  // namespace

// Copies a box by drawing it as a textured rectangle with the fixed pipeline. The device's state,
// colour target and depth surface are saved before and put back after, so the current owner keeps
// its state and needs no D3DDevice_BeginUse for the copy.
void
D3DDevice_DrawCopy(D3DDevice *dev, IPlatD3dUnknown *srcTexture, uint32_t srcType,
                   const D3DBOX *srcExtent, uint32_t face, uint32_t level, IDirect3DSurface9 *dst, uint32_t dstWidth,
                   uint32_t dstHeight, const D3DBOX *srcBox, const D3DBOX *dstBox)
{
   DISPLAY_VERIFY(dev != nullptr && dev->device != nullptr && srcTexture != nullptr &&
                  dst != nullptr && srcExtent != nullptr && srcBox != nullptr && dstBox != nullptr);
   uint32_t sw = srcBox->Right - srcBox->Left, sh = srcBox->Bottom - srcBox->Top;
   uint32_t dw = dstBox->Right - dstBox->Left, dh = dstBox->Bottom - dstBox->Top;
   // Empty boxes leave before any state is touched; a zero destination would also become a divisor
   // further down.
   if (sw == 0 || sh == 0 || dw == 0 || dh == 0) {
      return;
   }
   IDirect3DDevice9 *d = dev->device;
   IDirect3DStateBlock9 *saved = nullptr;
   if (FAILED(d->CreateStateBlock(D3DSBT_ALL, &saved))) {
      saved = nullptr;
   }
   // A state block does not cover the targets, so they are fetched separately. Both getters add a
   // reference that the end of the function gives back. Having no depth surface is normal and
   // answers D3DERR_NOTFOUND.
   IDirect3DSurface9 *oldTarget = nullptr, *oldDepth = nullptr;
   d->GetRenderTarget(0, &oldTarget);
   HRESULT depth = d->GetDepthStencilSurface(&oldDepth);
   DISPLAY_VERIFY(SUCCEEDED(depth) || depth == D3DERR_NOTFOUND);
   d->SetRenderTarget(0, dst);
   d->SetDepthStencilSurface(nullptr);
   const uint32_t offStates[] = {137, 27, 174, 52, 7, 14, 28};   /* lighting .. fog */
   for (uint32_t state : offStates) {
      d->SetRenderState(state, 0);
   }
   d->SetRenderState(22, 1);      /* no culling */
   d->SetRenderState(168, 0xF);   /* all colour channels */
   d->SetTextureStageState(0, 1, 2);   /* colour and alpha from the texture */
   d->SetTextureStageState(0, 2, 2);
   d->SetTextureStageState(0, 4, 2);
   d->SetTextureStageState(0, 5, 2);
   for (uint32_t address = 1; address <= 3; address++) {
      d->SetSamplerState(0, address, 3);   /* clamp */
   }
   // Point sampling takes texels as they are instead of blending neighbours.
   d->SetSamplerState(0, 5, D3DTEXF_POINT);
   d->SetSamplerState(0, 6, D3DTEXF_POINT);
   d->SetSamplerState(0, 7, D3DTEXF_POINT);
   d->SetSamplerState(0, 9, level);
   float ratio = std::max((float)sw / (float)dw, (float)sh / (float)dh);
   d->SetSamplerState(0, 8, FloatBits(std::log2(ratio)));
   d->SetSamplerState(0, 11, 0);
   // Null shaders select the fixed pipeline; the texture stage settings above have no effect while
   // a pixel shader is set.
   d->SetVertexShader(nullptr);
   d->SetPixelShader(nullptr);
   d->SetFVF(drawCopyFvf);
   d->SetTexture(0, srcTexture);
   // The vertices are already in pixels of the target, so the viewport only clips, and it must
   // span the whole surface.
   D3DVIEWPORT9 viewport = {0, 0, dstWidth, dstHeight, 0.0f, 1.0f};
   d->SetViewport(&viewport);

   // The extents become divisors for the coordinates, so a zero is raised to 1.
   float width = (float)std::max(srcExtent->Right, 1u), height = (float)std::max(srcExtent->Bottom, 1u);
   float depthExtent = (float)std::max(srcExtent->Back, 1u);
   float vertices[4][7];
   const uint32_t xs[2] = {dstBox->Left, dstBox->Right}, ys[2] = {dstBox->Top, dstBox->Bottom};
   const uint32_t us[2] = {srcBox->Left, srcBox->Right}, vs[2] = {srcBox->Top, srcBox->Bottom};
   // Bit 0 of i picks left or right, bit 1 top or bottom. The order is top left, top right, bottom
   // left, bottom right, as a triangle strip needs for a rectangle.
   for (int i = 0; i < 4; i++) {
      int cx = i & 1, cy = i >> 1;
      float *v = vertices[i];
      v[0] = (float)xs[cx] + drawCopyCorrection;
      v[1] = (float)ys[cy] + drawCopyCorrection;
      v[2] = 0.0f;
      v[3] = 1.0f;
      float u = (float)us[cx] / width, t = (float)vs[cy] / height;
      if (srcType == D3DRTYPE_VOLUMETEXTURE) {
         v[4] = u;
         v[5] = t;
         // Samples the middle of the front slice: Front 2 in a depth of 8 gives 2.5 / 8 = 0.3125.
         // One call copies just that slice.
         v[6] = ((float)srcBox->Front + 0.5f) / depthExtent;
      } else if (srcType == D3DRTYPE_CUBETEXTURE) {
         // Turns 0..1 across the face into the -1..1 that CubeDirection expects; u = 0.5 becomes
         // 0, the centre.
         CubeDirection(face, 2.0f * u - 1.0f, 2.0f * t - 1.0f, &v[4]);
      } else {
         v[4] = u;
         v[5] = t;
         v[6] = 0.0f;
      }
   }
   // A scene that is already open is used and left open for its owner. Only one opened here is
   // closed again; if BeginScene failed, D3DDevice_EndScene does nothing.
   bool opened = !dev->inScene;
   if (opened) {
      dev->inScene = SUCCEEDED(d->BeginScene());
   }
   d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, vertices, sizeof vertices[0]);
   if (opened) {
      D3DDevice_EndScene(dev);
   }
   // Setting a colour target resets the viewport to the full surface, so the targets go back
   // before the saved block, which then restores the former viewport along with the rest.
   d->SetRenderTarget(0, oldTarget);
   d->SetDepthStencilSurface(oldDepth);
   if (oldTarget != nullptr) {
      oldTarget->Release();
   }
   if (oldDepth != nullptr) {
      oldDepth->Release();
   }
   if (saved != nullptr) {
      saved->Apply();
      D3DDevice_ReleaseLast(saved, "copy state block");
   }
}
