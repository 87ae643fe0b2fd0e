/*
 * d3dDevice.cpp --
 *
 *    The device record's opening, default pool, use owner and surface load
 *    (see d3dDevice.h).
 */
#include "remote-console/d3d/d3dDevice.h"

#include "remote-console/display/displaySink.h"
#include "platform/platDynLib.h"

namespace {

const uint32_t d3dSdkVersion = 32;

}  // namespace

bool
D3DDevice_Open(D3DDevice *dev, bool extended)
{
   DISPLAY_VERIFY(dev != nullptr);
   *dev = {};
   PlatModule d3d9 = PlatDynLib_Load("d3d9.dll");
   if (d3d9 == 0) {
      return false;
   }
   if (extended) {
      auto createEx = (PlatDirect3DCreate9ExFn)PlatDynLib_GetProc(d3d9, "Direct3DCreate9Ex");
      IDirect3D9Ex *object = nullptr;
      if (createEx == nullptr || FAILED(createEx(d3dSdkVersion, &object))) {
         return false;
      }
      dev->d3d = object;
   } else {
      auto create = (PlatDirect3DCreate9Fn)PlatDynLib_GetProc(d3d9, "Direct3DCreate9");
      dev->d3d = create != nullptr ? create(d3dSdkVersion) : nullptr;
      if (dev->d3d == nullptr) {
         return false;
      }
   }
   PlatModule d3dx = PlatDynLib_Load("d3dx9_40.dll");
   if (d3dx != 0) {
      dev->loadSurface = (PlatD3dxLoadSurfaceFn)PlatDynLib_GetProc(d3dx, "D3DXLoadSurfaceFromSurface");
   }
   D3DPRESENT_PARAMETERS params = {};
   params.BackBufferWidth = 1;
   params.BackBufferHeight = 1;
   params.Windowed = 1;
   if (FAILED(dev->d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, 0, 0, &params,
                                     &dev->device))) {
      dev->d3d->Release();
      *dev = {};
      return false;
   }
   dev->extended = extended;
   dev->created = true;
   return true;
}

void
D3DDevice_Release(D3DDevice *dev)
{
   DISPLAY_VERIFY(dev != nullptr);
   if (dev->device != nullptr) {
      dev->device->Release();
   }
   if (dev->d3d != nullptr) {
      dev->d3d->Release();
   }
   *dev = {};
}

void
D3DDevice_DefaultPool(const D3DDevice *dev, uint32_t *usage, uint32_t *pool)
{
   DISPLAY_VERIFY(dev != nullptr && usage != nullptr && pool != nullptr);
   *usage = dev->extended ? D3DUSAGE_DYNAMIC : 0;
   *pool = dev->extended ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED;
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

void
D3DDevice_BeginUse(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId)
{
   DISPLAY_VERIFY(dev != nullptr);
   dev->ownerKind = ownerKind;
   dev->ownerId = ownerId;
}

void
D3DDevice_EndUse(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId)
{
   DISPLAY_VERIFY(dev != nullptr);
   if (dev->ownerKind == ownerKind && dev->ownerId == ownerId) {
      dev->ownerKind = 0;
      dev->ownerId = 0;
   }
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
