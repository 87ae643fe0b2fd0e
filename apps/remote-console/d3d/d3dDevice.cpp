/*
 * d3dDevice.cpp --
 *
 *    The library, the device's creation, ownership, scene bracket, reset,
 *    default pool and surface load (see d3dDevice.h).
 */
#include "remote-console/d3d/d3dDevice.h"

#include <unistd.h>

#include <cstdio>

#include "log/log.h"
#include "platform/platWinVersion.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/render/glContext.h"

namespace {

const uint32_t d3dSdkVersion = 0x80000020u;
const uint32_t resetTries = 10;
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

void (*lossWait)(uint32_t) = SleepMilliseconds;

bool
OwnsDevice(const D3DDevice *dev, uint32_t kind, uint32_t id)
{
   return dev->ownerKind == kind && (kind != D3D_OWNER_CONTEXT || dev->ownerId == id);
}

void
SetNoOwner(D3DDevice *dev)
{
   dev->ownerKind = D3D_OWNER_NONE;
   dev->ownerId = D3D_NO_OWNER_ID;
   dev->ownerBlock = nullptr;
}

bool
CreateDefaultBlock(D3DDevice *dev)
{
   dev->defaultBlock = nullptr;
   return SUCCEEDED(dev->device->CreateStateBlock(D3DSBT_ALL, &dev->defaultBlock));
}

}  // namespace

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
   dev->displayCount = PlatSys_GetSystemMetrics(SM_CMONITORS);
   return true;
}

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
   if (FAILED(dev->device->GetDeviceCaps(&dev->caps))) {
      dev->caps = {};
   }
   CreateDefaultBlock(dev);
   return true;
}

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
   if (!dev->inScene) {
      dev->inScene = SUCCEEDED(dev->device->BeginScene());
   }
   dev->ownerKind = ownerKind;
   dev->ownerId = ownerId;
   dev->ownerBlock = ownerBlock;
   return changed;
}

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

bool
D3DDevice_Reset(D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr && dev->device != nullptr);
   D3DDevice_EndScene(dev);
   D3DDevice_ReleaseLast(dev->defaultBlock, "default state block");
   dev->defaultBlock = nullptr;
   /* Wait for the device to be resettable while the display can come back as it was. */
   while (dev->device->TestCooperativeLevel() != D3DERR_DEVICENOTRESET) {
      if (!Display_3DAvailable() || PlatSys_GetSystemMetrics(SM_CMONITORS) != dev->displayCount) {
         Log_Message("D3D: the display changed during the device loss; the device is lost.\n");
         dev->lostForGood = true;
         return false;
      }
      lossWait(1000);
   }
   uint32_t tries = 0;
   while (FAILED(dev->device->Reset(&dev->params))) {
      if (++tries == resetTries) {
         Log_Message("D3D: the device cannot be reset (%u tries); it is lost.\n", tries);
         dev->lostForGood = true;
         return false;
      }
   }
   SetNoOwner(dev);
   CreateDefaultBlock(dev);
   return true;
}

void
D3DDevice_DefaultPool(const D3DDevice *dev, uint32_t *usage, uint32_t *pool)
{
   DISPLAY_VERIFY(dev != nullptr && usage != nullptr && pool != nullptr);
   *usage = dev->extended ? D3DUSAGE_DYNAMIC : 0;
   *pool = dev->extended ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED;
}

bool
D3DDevice_CanShadowRenderTargets(const D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr);
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   return version.major > 5 && dev->extended;
}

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
