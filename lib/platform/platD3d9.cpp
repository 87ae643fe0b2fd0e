/*
 * platD3d9.cpp --
 *
 *    The recording stand-in of Direct3D 9 (see platD3d9.h): one class per
 *    interface over a shared resource store that keeps each image's bytes,
 *    the call log and the test script.
 */
#include "platform/platD3d9.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace {

PlatD3d9Script d3dScript;
std::vector<std::string> d3dLog;
uint32_t d3dLive;
PlatD3d9LoadConverter d3dConverter;

void
LogCall(const char *fmt, ...)
{
   char line[512];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(line, sizeof line, fmt, ap);
   va_end(ap);
   if (d3dLog.size() < 100000) {
      d3dLog.emplace_back(line);
   }
}

/* Whether the script makes call (optionally for one format) fail. */
bool
Fails(const char *call, D3DFORMAT format = 0)
{
   std::string withFormat = std::string(call) + " " + std::to_string(format);
   for (const std::string &f : d3dScript.failingCalls) {
      if (f == call || (format != 0 && f == withFormat)) {
         return true;
      }
   }
   return false;
}

/* One image of a resource: its extent and bytes in the format's layout. */
struct Image {
   uint32_t width, height, depth;
   uint32_t pitch, slicePitch;
   std::vector<uint8_t> bytes;
   bool locked;
};

struct Store {
   D3DFORMAT format;
   uint32_t usage, pool;
   bool lockable;
   uint32_t faces, levels;
   std::vector<Image> images;   /* face-major: face * levels + level */

   Image *At(uint32_t face, uint32_t level)
   {
      if (face >= faces || level >= levels) {
         return nullptr;
      }
      return &images[(size_t)face * levels + level];
   }
};

std::shared_ptr<Store>
MakeStore(D3DFORMAT format, uint32_t usage, uint32_t pool, uint32_t faces, uint32_t width,
          uint32_t height, uint32_t depth, uint32_t levels, bool lockable)
{
   uint32_t bpb = 4, edge = 1;
   PlatD3d9_FormatLayout(format, &bpb, &edge);
   auto store = std::make_shared<Store>();
   store->format = format;
   store->usage = usage;
   store->pool = pool;
   store->lockable = lockable;
   store->faces = faces;
   if (levels == 0) {
      levels = 1;
      for (uint32_t m = std::max({width, height, depth}); m > 1; m /= 2) {
         levels++;
      }
   }
   store->levels = levels;
   for (uint32_t f = 0; f < faces; f++) {
      uint32_t w = width, h = height, d = depth;
      for (uint32_t l = 0; l < levels; l++) {
         Image im = {};
         im.width = w;
         im.height = h;
         im.depth = d;
         im.pitch = (w + edge - 1) / edge * bpb;
         im.slicePitch = im.pitch * ((h + edge - 1) / edge);
         im.bytes.assign((size_t)im.slicePitch * d, 0);
         store->images.push_back(std::move(im));
         w = std::max(w / 2, 1u);
         h = std::max(h / 2, 1u);
         d = std::max(d / 2, 1u);
      }
   }
   return store;
}

/* What every object of the stand-in has beside its interface. */
std::set<const void *> liveObjects;

class Object {
public:
   virtual ~Object() { liveObjects.erase(this); }
   uint32_t refs = 1;
   std::shared_ptr<Store> store;
   Object()
   {
      d3dLive++;
      liveObjects.insert(this);
   }
};

template <class I>
class Counted : public I, public Object {
public:
   uint32_t AddRef() override { return ++refs; }
   uint32_t Release() override
   {
      uint32_t left = --refs;
      if (left == 0) {
         d3dLive--;
         delete this;
      }
      return left;
   }
};

Object *
AsObject(IPlatD3dUnknown *u)
{
   return u != nullptr ? dynamic_cast<Object *>(u) : nullptr;
}

constexpr uint32_t copyFvf = 0x10104;

uint8_t *
ImageAddress(Store &store, Image &im, uint32_t x, uint32_t y, uint32_t z)
{
   uint32_t bpb = 4, edge = 1;
   PlatD3d9_FormatLayout(store.format, &bpb, &edge);
   return im.bytes.data() + (size_t)z * im.slicePitch + (size_t)(y / edge) * im.pitch +
          (size_t)(x / edge) * bpb;
}

HRESULT
LockImage(Store *store, uint32_t face, uint32_t level, const D3DRECT9 *rect, D3DLOCKED_RECT *out)
{
   Image *im = store != nullptr ? store->At(face, level) : nullptr;
   if (im == nullptr || out == nullptr || !store->lockable || im->locked) {
      return D3DERR_INVALIDCALL;
   }
   uint32_t x = 0, y = 0;
   if (rect != nullptr) {
      if (rect->left < 0 || rect->top < 0 || (uint32_t)rect->right > im->width ||
          (uint32_t)rect->bottom > im->height || rect->left > rect->right ||
          rect->top > rect->bottom) {
         return D3DERR_INVALIDCALL;
      }
      x = (uint32_t)rect->left;
      y = (uint32_t)rect->top;
   }
   im->locked = true;
   out->Pitch = (int32_t)im->pitch;
   out->pBits = ImageAddress(*store, *im, x, y, 0);
   return D3D_OK;
}

HRESULT
UnlockImage(Store *store, uint32_t face, uint32_t level)
{
   Image *im = store != nullptr ? store->At(face, level) : nullptr;
   if (im == nullptr || !im->locked) {
      return D3DERR_INVALIDCALL;
   }
   im->locked = false;
   return D3D_OK;
}

std::string
RectText(const D3DRECT9 *r)
{
   if (r == nullptr) {
      return "whole";
   }
   char text[64];
   snprintf(text, sizeof text, "%d,%d,%d,%d", r->left, r->top, r->right, r->bottom);
   return text;
}

class Surface : public Counted<IDirect3DSurface9> {
public:
   uint32_t face = 0, level = 0;
   IPlatD3dUnknown *container = nullptr;   /* holds a reference */
   ~Surface() override
   {
      if (container != nullptr) {
         container->Release();
      }
   }
   HRESULT LockRect(D3DLOCKED_RECT *locked, const D3DRECT9 *rect, uint32_t flags) override
   {
      LogCall("Surface::LockRect %s 0x%x", RectText(rect).c_str(), flags);
      if (Fails("Surface::LockRect")) {
         return D3DERR_INVALIDCALL;
      }
      return LockImage(store.get(), face, level, rect, locked);
   }
   HRESULT UnlockRect() override
   {
      LogCall("Surface::UnlockRect");
      return UnlockImage(store.get(), face, level);
   }
   Image *Own() { return store->At(face, level); }
};

Surface *
NewSurface(std::shared_ptr<Store> store, uint32_t face, uint32_t level, IPlatD3dUnknown *container)
{
   Surface *s = new Surface;
   s->store = std::move(store);
   s->face = face;
   s->level = level;
   if (container != nullptr) {
      container->AddRef();
      s->container = container;
   }
   return s;
}

class Texture : public Counted<IDirect3DTexture9> {
public:
   uint32_t GetLevelCount() override { return store->levels; }
   HRESULT GetSurfaceLevel(uint32_t level, IDirect3DSurface9 **surface) override
   {
      LogCall("Texture::GetSurfaceLevel %u", level);
      if (surface == nullptr || level >= store->levels || Fails("Texture::GetSurfaceLevel")) {
         return D3DERR_INVALIDCALL;
      }
      *surface = NewSurface(store, 0, level, this);
      return D3D_OK;
   }
   HRESULT LockRect(uint32_t level, D3DLOCKED_RECT *locked, const D3DRECT9 *rect,
                    uint32_t flags) override
   {
      LogCall("Texture::LockRect %u %s 0x%x", level, RectText(rect).c_str(), flags);
      if (Fails("Texture::LockRect")) {
         return D3DERR_INVALIDCALL;
      }
      return LockImage(store.get(), 0, level, rect, locked);
   }
   HRESULT UnlockRect(uint32_t level) override
   {
      LogCall("Texture::UnlockRect %u", level);
      return UnlockImage(store.get(), 0, level);
   }
   HRESULT AddDirtyRect(const D3DRECT9 *rect) override
   {
      LogCall("Texture::AddDirtyRect %s", RectText(rect).c_str());
      return D3D_OK;
   }
};

class CubeTexture : public Counted<IDirect3DCubeTexture9> {
public:
   HRESULT GetCubeMapSurface(uint32_t face, uint32_t level, IDirect3DSurface9 **surface) override
   {
      LogCall("CubeTexture::GetCubeMapSurface %u %u", face, level);
      if (surface == nullptr || store->At(face, level) == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      *surface = NewSurface(store, face, level, this);
      return D3D_OK;
   }
   HRESULT LockRect(uint32_t face, uint32_t level, D3DLOCKED_RECT *locked, const D3DRECT9 *rect,
                    uint32_t flags) override
   {
      LogCall("CubeTexture::LockRect %u %u %s 0x%x", face, level, RectText(rect).c_str(), flags);
      return LockImage(store.get(), face, level, rect, locked);
   }
   HRESULT UnlockRect(uint32_t face, uint32_t level) override
   {
      LogCall("CubeTexture::UnlockRect %u %u", face, level);
      return UnlockImage(store.get(), face, level);
   }
   HRESULT AddDirtyRect(uint32_t face, const D3DRECT9 *rect) override
   {
      LogCall("CubeTexture::AddDirtyRect %u %s", face, RectText(rect).c_str());
      return D3D_OK;
   }
};

class VolumeTexture : public Counted<IDirect3DVolumeTexture9> {
public:
   HRESULT LockBox(uint32_t level, D3DLOCKED_BOX *locked, const D3DBOX *box,
                   uint32_t flags) override
   {
      LogCall("VolumeTexture::LockBox %u %s 0x%x", level, box != nullptr ? "box" : "whole", flags);
      Image *im = store->At(0, level);
      if (im == nullptr || locked == nullptr || im->locked || !store->lockable) {
         return D3DERR_INVALIDCALL;
      }
      uint32_t x = 0, y = 0, z = 0;
      if (box != nullptr) {
         if (box->Right > im->width || box->Bottom > im->height || box->Back > im->depth ||
             box->Left > box->Right || box->Top > box->Bottom || box->Front > box->Back) {
            return D3DERR_INVALIDCALL;
         }
         x = box->Left;
         y = box->Top;
         z = box->Front;
      }
      im->locked = true;
      locked->RowPitch = (int32_t)im->pitch;
      locked->SlicePitch = (int32_t)im->slicePitch;
      locked->pBits = ImageAddress(*store, *im, x, y, z);
      return D3D_OK;
   }
   HRESULT UnlockBox(uint32_t level) override
   {
      LogCall("VolumeTexture::UnlockBox %u", level);
      return UnlockImage(store.get(), 0, level);
   }
   HRESULT AddDirtyBox(const D3DBOX *box) override
   {
      if (box == nullptr) {
         LogCall("VolumeTexture::AddDirtyBox whole");
      } else {
         LogCall("VolumeTexture::AddDirtyBox %u,%u,%u,%u,%u,%u", box->Left, box->Top, box->Right,
                 box->Bottom, box->Front, box->Back);
      }
      return D3D_OK;
   }
};

template <class I>
class Buffer : public Counted<I> {
public:
   const char *name;
   HRESULT Lock(uint32_t offset, uint32_t size, void **data, uint32_t flags) override
   {
      LogCall("%s::Lock %u %u 0x%x", name, offset, size, flags);
      Image &im = this->store->images[0];
      if (data == nullptr || im.locked || offset > im.width ||
          (size != 0 && size > im.width - offset) || Fails(name)) {
         return D3DERR_INVALIDCALL;
      }
      im.locked = true;
      *data = im.bytes.data() + offset;
      return D3D_OK;
   }
   HRESULT Unlock() override
   {
      LogCall("%s::Unlock", name);
      return UnlockImage(this->store.get(), 0, 0);
   }
};

class Plain : public Counted<IPlatD3dUnknown> {};

uint32_t stateBlockSerial;

/* State blocks are numbered from 1 in the order they are made (since the last reset). */
class StateBlock : public Counted<IDirect3DStateBlock9> {
public:
   uint32_t serial = ++stateBlockSerial;
   HRESULT Apply() override
   {
      LogCall("StateBlock::Apply %u", serial);
      return D3D_OK;
   }
   HRESULT Capture() override
   {
      LogCall("StateBlock::Capture %u", serial);
      return D3D_OK;
   }
};

class Query : public Counted<IDirect3DQuery9> {
public:
   uint32_t pending = 0;
   HRESULT Issue(uint32_t flags) override
   {
      LogCall("Query::Issue %u", flags);
      if (flags & D3DISSUE_END) {
         pending = d3dScript.queryPendingAnswers;
      }
      return D3D_OK;
   }
   HRESULT GetData(void *data, uint32_t size, uint32_t flags) override
   {
      LogCall("Query::GetData %u %u", size, flags);
      if (pending > 0) {
         pending--;
         return S_FALSE;
      }
      if (data != nullptr && size >= 4) {
         memcpy(data, &d3dScript.queryResult, 4);
      }
      return D3D_OK;
   }
};

class VertexShader : public Counted<IDirect3DVertexShader9> {};
class PixelShader : public Counted<IDirect3DPixelShader9> {};
class VertexDeclaration : public Counted<IDirect3DVertexDeclaration9> {};

/* A lost present: the device then reports the loss until it is reset. */
bool
PresentLost()
{
   if (d3dScript.lostPresents == 0) {
      return false;
   }
   d3dScript.lostPresents--;
   d3dScript.cooperativeLevel = D3DERR_DEVICELOST;
   return true;
}

/* A region block's header and rectangles as hex words, "none" without one. */
std::string
RegionText(const void *region)
{
   if (region == nullptr) {
      return "none";
   }
   const RGNDATAHEADER *h = static_cast<const RGNDATAHEADER *>(region);
   const uint8_t *bytes = static_cast<const uint8_t *>(region);
   size_t size = sizeof *h + (size_t)std::min(h->nCount, 64u) * 16;
   std::string text;
   char one[4];
   for (size_t i = 0; i < size; i++) {
      snprintf(one, sizeof one, "%02x", bytes[i]);
      text += one;
   }
   return text;
}

class SwapChain : public Counted<IDirect3DSwapChain9> {
public:
   IDirect3DSurface9 *backBuffer = nullptr;   /* additional swap chains only */
   ~SwapChain() override
   {
      if (backBuffer != nullptr) {
         backBuffer->Release();
      }
   }
   HRESULT GetDisplayMode(D3DDISPLAYMODE *mode) override
   {
      LogCall("SwapChain::GetDisplayMode");
      if (mode == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      *mode = {d3dScript.displayWidth, d3dScript.displayHeight, 60, d3dScript.displayFormat};
      return D3D_OK;
   }
   HRESULT GetBackBuffer(uint32_t index, uint32_t type, IDirect3DSurface9 **surface) override
   {
      LogCall("SwapChain::GetBackBuffer %u %u", index, type);
      if (surface == nullptr || index != 0 || backBuffer == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      backBuffer->AddRef();
      *surface = backBuffer;
      return D3D_OK;
   }
   HRESULT Present(const D3DRECT9 *sourceRect, const D3DRECT9 *destRect, uintptr_t window,
                   const void *region, uint32_t flags) override
   {
      LogCall("SwapChain::Present %s %s %lu 0x%x %s", RectText(sourceRect).c_str(),
              RectText(destRect).c_str(), (unsigned long)window, flags,
              RegionText(region).c_str());
      return PresentLost() ? D3DERR_DEVICELOST : D3D_OK;
   }
};

/* Copies a rectangle between two images of the same format (point sampling when sizes differ). */
bool
CopyRect(Store &ds, Image &di, const D3DRECT9 &dr, Store &ss, Image &si, const D3DRECT9 &sr)
{
   uint32_t bpb = 4, edge = 1;
   PlatD3d9_FormatLayout(ss.format, &bpb, &edge);
   if (ds.format != ss.format) {
      return false;
   }
   auto inside = [](const D3DRECT9 &r, const Image &im) {
      return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom &&
             (uint32_t)r.right <= im.width && (uint32_t)r.bottom <= im.height;
   };
   if (!inside(dr, di) || !inside(sr, si)) {
      return false;
   }
   uint32_t dw = (uint32_t)(dr.right - dr.left), dh = (uint32_t)(dr.bottom - dr.top);
   uint32_t sw = (uint32_t)(sr.right - sr.left), sh = (uint32_t)(sr.bottom - sr.top);
   if (dw == 0 || dh == 0 || sw == 0 || sh == 0) {
      return true;
   }
   if (edge > 1) {
      /* Block-compressed: whole block rows, equal sizes only. */
      if (dw != sw || dh != sh) {
         return false;
      }
      for (uint32_t y = 0; y < dh; y += edge) {
         memcpy(ImageAddress(ds, di, (uint32_t)dr.left, (uint32_t)dr.top + y, 0),
                ImageAddress(ss, si, (uint32_t)sr.left, (uint32_t)sr.top + y, 0),
                (size_t)(dw + edge - 1) / edge * bpb);
      }
      return true;
   }
   for (uint32_t y = 0; y < dh; y++) {
      uint32_t syy = (uint32_t)sr.top + (uint32_t)((uint64_t)y * sh / dh);
      for (uint32_t x = 0; x < dw; x++) {
         uint32_t sxx = (uint32_t)sr.left + (uint32_t)((uint64_t)x * sw / dw);
         memcpy(ImageAddress(ds, di, (uint32_t)dr.left + x, (uint32_t)dr.top + y, 0),
                ImageAddress(ss, si, sxx, syy, 0), bpb);
      }
   }
   return true;
}

D3DRECT9
WholeRect(const Image &im)
{
   return {0, 0, (int32_t)im.width, (int32_t)im.height};
}

class Device : public Counted<IDirect3DDevice9Ex> {
public:
   IDirect3DSurface9 *targets[4] = {};
   IDirect3DSurface9 *depth = nullptr;
   bool inScene = false;
   /* What the copy by drawing needs: the vertex format, stage 0's texture (no reference;
      checked against the live objects) and sampler 0's largest level. */
   uint32_t fvf = 0;
   Object *texture0 = nullptr;
   uint32_t maxLevel0 = 0;
   ~Device() override
   {
      for (IDirect3DSurface9 *t : targets) {
         if (t != nullptr) {
            t->Release();
         }
      }
      if (depth != nullptr) {
         depth->Release();
      }
   }
   HRESULT GetSwapChain(uint32_t index, IDirect3DSwapChain9 **swapChain) override
   {
      LogCall("GetSwapChain %u", index);
      if (index != 0 || swapChain == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      *swapChain = new SwapChain;
      return D3D_OK;
   }
   template <class T>
   HRESULT Make(const char *call, D3DFORMAT format, T **out, std::shared_ptr<Store> store)
   {
      if (out == nullptr || Fails(call, format)) {
         return D3DERR_INVALIDCALL;
      }
      T *object = new T;
      object->store = std::move(store);
      *out = object;
      return D3D_OK;
   }
   HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                         D3DFORMAT format, uint32_t pool, IDirect3DTexture9 **texture,
                         void *) override
   {
      LogCall("CreateTexture %u %u %u 0x%x %u %u", width, height, levels, usage, format, pool);
      Texture *t = nullptr;
      HRESULT hr = Make("CreateTexture", format, &t,
                        MakeStore(format, usage, pool, 1, width, height, 1, levels,
                                  (usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL)) == 0));
      *texture = t;
      return hr;
   }
   HRESULT CreateVolumeTexture(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels,
                               uint32_t usage, D3DFORMAT format, uint32_t pool,
                               IDirect3DVolumeTexture9 **texture, void *) override
   {
      LogCall("CreateVolumeTexture %u %u %u %u 0x%x %u %u", width, height, depth, levels, usage,
              format, pool);
      VolumeTexture *t = nullptr;
      HRESULT hr = Make("CreateVolumeTexture", format, &t,
                        MakeStore(format, usage, pool, 1, width, height, depth, levels, true));
      *texture = t;
      return hr;
   }
   HRESULT CreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, D3DFORMAT format,
                             uint32_t pool, IDirect3DCubeTexture9 **texture, void *) override
   {
      LogCall("CreateCubeTexture %u %u 0x%x %u %u", edge, levels, usage, format, pool);
      CubeTexture *t = nullptr;
      HRESULT hr = Make("CreateCubeTexture", format, &t,
                        MakeStore(format, usage, pool, 6, edge, edge, 1, levels,
                                  (usage & D3DUSAGE_RENDERTARGET) == 0));
      *texture = t;
      return hr;
   }
   HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool,
                              IDirect3DVertexBuffer9 **buffer, void *) override
   {
      LogCall("CreateVertexBuffer %u 0x%x %u %u", length, usage, fvf, pool);
      Buffer<IDirect3DVertexBuffer9> *b = nullptr;
      HRESULT hr = Make("CreateVertexBuffer", D3DFMT_VERTEXDATA, &b,
                        MakeStore(D3DFMT_VERTEXDATA, usage, pool, 1, length, 1, 1, 1, true));
      if (b != nullptr) {
         b->name = "VertexBuffer";
      }
      *buffer = b;
      return hr;
   }
   HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, D3DFORMAT format, uint32_t pool,
                             IDirect3DIndexBuffer9 **buffer, void *) override
   {
      LogCall("CreateIndexBuffer %u 0x%x %u %u", length, usage, format, pool);
      Buffer<IDirect3DIndexBuffer9> *b = nullptr;
      HRESULT hr = Make("CreateIndexBuffer", format, &b,
                        MakeStore(format, usage, pool, 1, length, 1, 1, 1, true));
      if (b != nullptr) {
         b->name = "IndexBuffer";
      }
      *buffer = b;
      return hr;
   }
   HRESULT MakeSurface(const char *call, D3DFORMAT format, uint32_t usage, uint32_t pool,
                       uint32_t width, uint32_t height, bool lockable, IDirect3DSurface9 **out)
   {
      if (out == nullptr || Fails(call, format)) {
         return D3DERR_INVALIDCALL;
      }
      *out = NewSurface(MakeStore(format, usage, pool, 1, width, height, 1, 1, lockable), 0, 0,
                        nullptr);
      return D3D_OK;
   }
   HRESULT CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format,
                              uint32_t multisample, uint32_t quality, int32_t lockable,
                              IDirect3DSurface9 **surface, void *) override
   {
      LogCall("CreateRenderTarget %u %u %u %u %u %d", width, height, format, multisample, quality,
              lockable);
      return MakeSurface("CreateRenderTarget", format, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT,
                         width, height, lockable != 0, surface);
   }
   HRESULT CreateDepthStencilSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                     uint32_t multisample, uint32_t quality, int32_t discard,
                                     IDirect3DSurface9 **surface, void *) override
   {
      LogCall("CreateDepthStencilSurface %u %u %u %u %u %d", width, height, format, multisample,
              quality, discard);
      return MakeSurface("CreateDepthStencilSurface", format, D3DUSAGE_DEPTHSTENCIL,
                         D3DPOOL_DEFAULT, width, height, false, surface);
   }
   HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                       uint32_t pool, IDirect3DSurface9 **surface, void *) override
   {
      LogCall("CreateOffscreenPlainSurface %u %u %u %u", width, height, format, pool);
      return MakeSurface("CreateOffscreenPlainSurface", format, 0, pool, width, height, true,
                         surface);
   }
   HRESULT UpdateSurface(IDirect3DSurface9 *source, const D3DRECT9 *sourceRect,
                         IDirect3DSurface9 *destination, const D3DPOINT9 *point) override
   {
      LogCall("UpdateSurface %s %d,%d", RectText(sourceRect).c_str(), point ? point->x : 0,
              point ? point->y : 0);
      Surface *s = dynamic_cast<Surface *>(source);
      Surface *d = dynamic_cast<Surface *>(destination);
      if (s == nullptr || d == nullptr || s->store->pool != D3DPOOL_SYSTEMMEM ||
          d->store->pool != D3DPOOL_DEFAULT || Fails("UpdateSurface")) {
         return D3DERR_INVALIDCALL;
      }
      D3DRECT9 sr = sourceRect != nullptr ? *sourceRect : WholeRect(*s->Own());
      D3DPOINT9 p = point != nullptr ? *point : D3DPOINT9{0, 0};
      D3DRECT9 dr = {p.x, p.y, p.x + (sr.right - sr.left), p.y + (sr.bottom - sr.top)};
      return CopyRect(*d->store, *d->Own(), dr, *s->store, *s->Own(), sr) ? D3D_OK
                                                                           : D3DERR_INVALIDCALL;
   }
   HRESULT GetRenderTargetData(IDirect3DSurface9 *renderTarget,
                               IDirect3DSurface9 *destination) override
   {
      LogCall("GetRenderTargetData");
      Surface *s = dynamic_cast<Surface *>(renderTarget);
      Surface *d = dynamic_cast<Surface *>(destination);
      if (s == nullptr || d == nullptr || d->store->pool != D3DPOOL_SYSTEMMEM ||
          s->Own()->width != d->Own()->width || s->Own()->height != d->Own()->height ||
          Fails("GetRenderTargetData")) {
         return D3DERR_INVALIDCALL;
      }
      D3DRECT9 r = WholeRect(*s->Own());
      return CopyRect(*d->store, *d->Own(), r, *s->store, *s->Own(), r) ? D3D_OK
                                                                         : D3DERR_INVALIDCALL;
   }
   HRESULT StretchRect(IDirect3DSurface9 *source, const D3DRECT9 *sourceRect,
                       IDirect3DSurface9 *destination, const D3DRECT9 *destRect,
                       uint32_t filter) override
   {
      LogCall("StretchRect %s %s %u", RectText(sourceRect).c_str(), RectText(destRect).c_str(),
              filter);
      Surface *s = dynamic_cast<Surface *>(source);
      Surface *d = dynamic_cast<Surface *>(destination);
      if (s == nullptr || d == nullptr || s->store->pool != D3DPOOL_DEFAULT ||
          d->store->pool != D3DPOOL_DEFAULT || Fails("StretchRect")) {
         return D3DERR_INVALIDCALL;
      }
      D3DRECT9 sr = sourceRect != nullptr ? *sourceRect : WholeRect(*s->Own());
      D3DRECT9 dr = destRect != nullptr ? *destRect : WholeRect(*d->Own());
      return CopyRect(*d->store, *d->Own(), dr, *s->store, *s->Own(), sr) ? D3D_OK
                                                                           : D3DERR_INVALIDCALL;
   }
   template <class T, class I>
   HRESULT Simple(const char *call, I **out)
   {
      if (out == nullptr || Fails(call)) {
         return D3DERR_INVALIDCALL;
      }
      *out = new T;
      return D3D_OK;
   }
   HRESULT CreateStateBlock(uint32_t type, IDirect3DStateBlock9 **block) override
   {
      LogCall("CreateStateBlock %u", type);
      return Simple<StateBlock>("CreateStateBlock", block);
   }
   HRESULT CreateQuery(uint32_t type, IDirect3DQuery9 **query) override
   {
      LogCall("CreateQuery %u", type);
      if (query == nullptr) {
         return D3D_OK;   /* asks whether the type is supported */
      }
      return Simple<Query>("CreateQuery", query);
   }
   HRESULT CreateVertexDeclaration(const D3DVERTEXELEMENT9 *elements,
                                   IDirect3DVertexDeclaration9 **declaration) override
   {
      std::string text;
      for (const D3DVERTEXELEMENT9 *e = elements; e != nullptr && e->Stream != 0xFF; e++) {
         char one[48];
         snprintf(one, sizeof one, " %u:%u:%u:%u:%u:%u", e->Stream, e->Offset, e->Type, e->Method,
                  e->Usage, e->UsageIndex);
         text += one;
      }
      LogCall("CreateVertexDeclaration%s", text.c_str());
      return Simple<VertexDeclaration>("CreateVertexDeclaration", declaration);
   }
   HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9 *declaration) override
   {
      LogCall("SetVertexDeclaration %s", declaration != nullptr ? "set" : "none");
      return D3D_OK;
   }
   HRESULT CreateVertexShader(const uint32_t *tokens, IDirect3DVertexShader9 **shader) override
   {
      LogCall("CreateVertexShader 0x%x", tokens != nullptr ? tokens[0] : 0);
      return Simple<VertexShader>("CreateVertexShader", shader);
   }
   HRESULT CreatePixelShader(const uint32_t *tokens, IDirect3DPixelShader9 **shader) override
   {
      LogCall("CreatePixelShader 0x%x", tokens != nullptr ? tokens[0] : 0);
      if (tokens != nullptr && Fails("CreatePixelShader", tokens[0])) {
         return D3DERR_INVALIDCALL;   /* "CreatePixelShader <version token>" refuses one version */
      }
      return Simple<PixelShader>("CreatePixelShader", shader);
   }
   HRESULT SetStreamSource(uint32_t stream, IDirect3DVertexBuffer9 *buffer, uint32_t offset,
                           uint32_t stride) override
   {
      LogCall("SetStreamSource %u %s %u %u", stream, buffer != nullptr ? "buffer" : "none",
              offset, stride);
      return D3D_OK;
   }
   HRESULT SetStreamSourceFreq(uint32_t stream, uint32_t divider) override
   {
      LogCall("SetStreamSourceFreq %u %u", stream, divider);
      return D3D_OK;
   }
   HRESULT SetIndices(IDirect3DIndexBuffer9 *indices) override
   {
      LogCall("SetIndices %s", indices != nullptr ? "buffer" : "none");
      return D3D_OK;
   }
   HRESULT DrawPrimitive(uint32_t type, uint32_t startVertex, uint32_t count) override
   {
      LogCall("DrawPrimitive %u %u %u", type, startVertex, count);
      return D3D_OK;
   }
   HRESULT DrawIndexedPrimitive(uint32_t type, int32_t baseVertex, uint32_t minVertex,
                                uint32_t vertices, uint32_t startIndex, uint32_t count) override
   {
      LogCall("DrawIndexedPrimitive %u %d %u %u %u %u", type, baseVertex, minVertex, vertices,
              startIndex, count);
      return D3D_OK;
   }
   HRESULT DrawPrimitiveUP(uint32_t type, uint32_t count, const void *vertices,
                           uint32_t stride) override
   {
      std::string text;
      const float *v = static_cast<const float *>(vertices);
      for (uint32_t i = 0; v != nullptr && stride % 4 == 0 && i < (count + 2) * stride / 4; i++) {
         char one[24];
         snprintf(one, sizeof one, " %g", v[i]);
         text += one;
      }
      LogCall("DrawPrimitiveUP %u %u %u%s", type, count, stride, text.c_str());
      if (vertices == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      if (fvf == copyFvf && type == 5 && count == 2 && stride == 28) {
         DrawnCopy(static_cast<const float(*)[7]>(vertices));
      }
      return D3D_OK;
   }
   /*
    * The one draw the stand-in carries out: an axis-aligned strip of
    * transformed vertices with three-component coordinates over stage 0's
    * texture (at sampler 0's largest level) into render target 0, point
    * sampled. A cube face comes from the coordinate that all four corners
    * share; a volume's slice from the third coordinate.
    */
   void DrawnCopy(const float (*v)[7])
   {
      Surface *target = dynamic_cast<Surface *>(targets[0]);
      if (target == nullptr || liveObjects.count(texture0) == 0) {
         return;
      }
      Object *source = texture0;
      if (source->store == nullptr) {
         return;
      }
      Store &ss = *source->store;
      float u0 = v[0][4], t0 = v[0][5], u1 = v[3][4], t1 = v[3][5];
      uint32_t face = 0, slice = 0;
      if (dynamic_cast<CubeTexture *>(texture0) != nullptr) {
         int axis = -1;
         for (int a = 0; a < 3 && axis < 0; a++) {
            if (v[0][4 + a] == v[1][4 + a] && v[0][4 + a] == v[2][4 + a] &&
                v[0][4 + a] == v[3][4 + a] && (v[0][4 + a] == 1.0f || v[0][4 + a] == -1.0f)) {
               axis = a;
            }
         }
         if (axis < 0) {
            return;
         }
         bool negative = v[0][4 + axis] < 0;
         face = (uint32_t)axis * 2 + (negative ? 1 : 0);
         auto st = [&](const float *c, float *s, float *t) {
            float x = c[4], y = c[5], z = c[6];
            switch (face) {
            case 0: *s = -z; *t = -y; break;
            case 1: *s = z; *t = -y; break;
            case 2: *s = x; *t = z; break;
            case 3: *s = x; *t = -z; break;
            case 4: *s = x; *t = -y; break;
            default: *s = -x; *t = -y; break;
            }
         };
         float s0, s1;
         st(v[0], &s0, &t0);
         st(v[3], &s1, &t1);
         u0 = (s0 + 1) / 2;
         u1 = (s1 + 1) / 2;
         t0 = (t0 + 1) / 2;
         t1 = (t1 + 1) / 2;
      }
      Image *si = ss.At(face, std::min(maxLevel0, ss.levels - 1));
      Image *di = target->Own();
      if (si == nullptr || di == nullptr) {
         return;
      }
      if (dynamic_cast<VolumeTexture *>(texture0) != nullptr) {
         slice = std::min((uint32_t)(v[0][6] * (float)si->depth), si->depth - 1);
      }
      auto round = [](float f) { return (int32_t)(f + 0.5f); };
      D3DRECT9 dr = {round(v[0][0] + 0.5f), round(v[0][1] + 0.5f), round(v[3][0] + 0.5f),
                     round(v[3][1] + 0.5f)};
      D3DRECT9 sr = {round(u0 * (float)si->width), round(t0 * (float)si->height),
                     round(u1 * (float)si->width), round(t1 * (float)si->height)};
      if (slice == 0) {
         CopyRect(*target->store, *di, dr, ss, *si, sr);
         return;
      }
      Image plane = *si;   /* one slice of a volume as an image of its own */
      plane.depth = 1;
      plane.bytes.assign(si->bytes.begin() + (ptrdiff_t)slice * si->slicePitch,
                         si->bytes.begin() + (ptrdiff_t)(slice + 1) * si->slicePitch);
      CopyRect(*target->store, *di, dr, ss, plane, sr);
   }
   HRESULT SetFVF(uint32_t format) override
   {
      LogCall("SetFVF 0x%x", format);
      fvf = format;
      return D3D_OK;
   }
   HRESULT GetDeviceCaps(D3DCAPS9 *caps) override
   {
      LogCall("Device::GetDeviceCaps");
      if (caps == nullptr || Fails("Device::GetDeviceCaps")) {
         return D3DERR_INVALIDCALL;
      }
      *caps = d3dScript.caps;
      return D3D_OK;
   }
   HRESULT TestCooperativeLevel() override
   {
      LogCall("TestCooperativeLevel");
      return d3dScript.cooperativeLevel;
   }
   HRESULT Reset(D3DPRESENT_PARAMETERS *params) override
   {
      LogCall("Reset");
      if (params == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      if (d3dScript.failingResets > 0) {
         d3dScript.failingResets--;
         return D3DERR_DEVICELOST;
      }
      d3dScript.cooperativeLevel = D3D_OK;
      return D3D_OK;
   }
   HRESULT Present(const D3DRECT9 *sourceRect, const D3DRECT9 *destRect, uintptr_t window,
                   const void *region) override
   {
      LogCall("Present %s %s %lu %s", RectText(sourceRect).c_str(), RectText(destRect).c_str(),
              (unsigned long)window, RegionText(region).c_str());
      return PresentLost() ? D3DERR_DEVICELOST : D3D_OK;
   }
   HRESULT CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS *params,
                                     IDirect3DSwapChain9 **swapChain) override
   {
      if (params == nullptr || swapChain == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      LogCall("CreateAdditionalSwapChain %u %u %u %u %u %lu %d 0x%x", params->BackBufferWidth,
              params->BackBufferHeight, params->BackBufferFormat, params->BackBufferCount,
              params->SwapEffect, (unsigned long)params->hDeviceWindow, params->Windowed,
              params->PresentationInterval);
      if (Fails("CreateAdditionalSwapChain")) {
         return D3DERR_INVALIDCALL;
      }
      SwapChain *chain = new SwapChain;
      chain->backBuffer = NewSurface(MakeStore(params->BackBufferFormat, D3DUSAGE_RENDERTARGET,
                                               D3DPOOL_DEFAULT, 1, params->BackBufferWidth,
                                               params->BackBufferHeight, 1, 1, false),
                                     0, 0, nullptr);
      *swapChain = chain;
      return D3D_OK;
   }
   HRESULT BeginScene() override
   {
      LogCall("BeginScene");
      if (inScene) {
         return D3DERR_INVALIDCALL;
      }
      inScene = true;
      return D3D_OK;
   }
   HRESULT EndScene() override
   {
      LogCall("EndScene");
      if (!inScene) {
         return D3DERR_INVALIDCALL;
      }
      inScene = false;
      return D3D_OK;
   }
   static void Hold(IDirect3DSurface9 **slot, IDirect3DSurface9 *surface)
   {
      if (surface != nullptr) {
         surface->AddRef();
      }
      if (*slot != nullptr) {
         (*slot)->Release();
      }
      *slot = surface;
   }
   HRESULT SetRenderTarget(uint32_t index, IDirect3DSurface9 *surface) override
   {
      LogCall("SetRenderTarget %u %s", index, surface != nullptr ? "set" : "none");
      if (index >= 4) {
         return D3DERR_INVALIDCALL;
      }
      Hold(&targets[index], surface);
      return D3D_OK;
   }
   static HRESULT Give(IDirect3DSurface9 *held, IDirect3DSurface9 **out)
   {
      if (out == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      *out = held;
      if (held == nullptr) {
         return D3DERR_NOTFOUND;
      }
      held->AddRef();
      return D3D_OK;
   }
   HRESULT GetRenderTarget(uint32_t index, IDirect3DSurface9 **surface) override
   {
      LogCall("GetRenderTarget %u", index);
      return index < 4 ? Give(targets[index], surface) : D3DERR_INVALIDCALL;
   }
   HRESULT SetDepthStencilSurface(IDirect3DSurface9 *surface) override
   {
      LogCall("SetDepthStencilSurface %s", surface != nullptr ? "set" : "none");
      Hold(&depth, surface);
      return D3D_OK;
   }
   HRESULT GetDepthStencilSurface(IDirect3DSurface9 **surface) override
   {
      LogCall("GetDepthStencilSurface");
      return Give(depth, surface);
   }
   HRESULT SetRenderState(uint32_t state, uint32_t value) override
   {
      LogCall("SetRenderState %u %u", state, value);
      return D3D_OK;
   }
   HRESULT SetTextureStageState(uint32_t stage, uint32_t type, uint32_t value) override
   {
      LogCall("SetTextureStageState %u %u %u", stage, type, value);
      return D3D_OK;
   }
   HRESULT SetSamplerState(uint32_t sampler, uint32_t type, uint32_t value) override
   {
      LogCall("SetSamplerState %u %u %u", sampler, type, value);
      if (sampler == 0 && type == 9) {
         maxLevel0 = value;
      }
      return D3D_OK;
   }
   HRESULT SetTexture(uint32_t stage, IPlatD3dUnknown *texture) override
   {
      LogCall("SetTexture %u %s", stage, texture != nullptr ? "set" : "none");
      if (stage == 0) {
         texture0 = AsObject(texture);
      }
      return D3D_OK;
   }
   HRESULT SetTransform(uint32_t type, const D3DMATRIX *matrix) override
   {
      if (matrix == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      std::string text;
      for (int i = 0; i < 16; i++) {
         char one[24];
         snprintf(one, sizeof one, " %g", matrix->m[i / 4][i % 4]);
         text += one;
      }
      LogCall("SetTransform %u%s", type, text.c_str());
      return D3D_OK;
   }
   HRESULT SetLight(uint32_t index, const D3DLIGHT9 *light) override
   {
      if (light == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      LogCall("SetLight %u %u %g,%g,%g %g,%g,%g %g %g %g,%g,%g %g %g", index, light->Type,
              light->Position.x, light->Position.y, light->Position.z, light->Direction.x,
              light->Direction.y, light->Direction.z, light->Range, light->Falloff,
              light->Attenuation0, light->Attenuation1, light->Attenuation2, light->Theta,
              light->Phi);
      return D3D_OK;
   }
   HRESULT LightEnable(uint32_t index, int32_t enable) override
   {
      LogCall("LightEnable %u %d", index, enable);
      return D3D_OK;
   }
   HRESULT SetMaterial(const D3DMATERIAL9 *material) override
   {
      if (material == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      LogCall("SetMaterial %g,%g,%g,%g %g", material->Diffuse.r, material->Diffuse.g,
              material->Diffuse.b, material->Diffuse.a, material->Power);
      return D3D_OK;
   }
   HRESULT SetClipPlane(uint32_t index, const float *plane) override
   {
      if (plane == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      LogCall("SetClipPlane %u %g %g %g %g", index, plane[0], plane[1], plane[2], plane[3]);
      return D3D_OK;
   }
   HRESULT SetViewport(const D3DVIEWPORT9 *v) override
   {
      if (v == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      LogCall("SetViewport %u %u %u %u %g %g", v->X, v->Y, v->Width, v->Height, v->MinZ, v->MaxZ);
      return D3D_OK;
   }
   HRESULT SetScissorRect(const D3DRECT9 *rect) override
   {
      LogCall("SetScissorRect %s", RectText(rect).c_str());
      return rect != nullptr ? D3D_OK : D3DERR_INVALIDCALL;
   }
   HRESULT SetVertexShader(IDirect3DVertexShader9 *shader) override
   {
      LogCall("SetVertexShader %s", shader != nullptr ? "set" : "none");
      return D3D_OK;
   }
   HRESULT SetPixelShader(IDirect3DPixelShader9 *shader) override
   {
      LogCall("SetPixelShader %s", shader != nullptr ? "set" : "none");
      return D3D_OK;
   }
   HRESULT SetShaderConstant(bool pixel, char kind, uint32_t start, const void *data,
                             uint32_t count) override
   {
      LogCall("Set%sShaderConstant%c %u %u", pixel ? "Pixel" : "Vertex", kind, start, count);
      return data != nullptr ? D3D_OK : D3DERR_INVALIDCALL;
   }
   HRESULT Clear(uint32_t count, const D3DRECT9 *rects, uint32_t flags, uint32_t colour, float z,
                 uint32_t stencil) override
   {
      std::string text;
      for (uint32_t i = 0; rects != nullptr && i < count && i < 16; i++) {
         text += " " + RectText(&rects[i]);
      }
      LogCall("Clear %u 0x%x 0x%x %g %u%s", count, flags, colour, z, stencil, text.c_str());
      return D3D_OK;
   }
   HRESULT ColorFill(IDirect3DSurface9 *surface, const D3DRECT9 *rect, uint32_t colour) override
   {
      LogCall("ColorFill %s 0x%x", RectText(rect).c_str(), colour);
      Surface *d = dynamic_cast<Surface *>(surface);
      if (d == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      Image &im = *d->Own();
      D3DRECT9 r = rect != nullptr ? *rect : WholeRect(im);
      uint32_t bpb = 4, edge = 1;
      PlatD3d9_FormatLayout(d->store->format, &bpb, &edge);
      if (r.left < 0 || r.top < 0 || (uint32_t)r.right > im.width ||
          (uint32_t)r.bottom > im.height || edge != 1) {
         return D3DERR_INVALIDCALL;
      }
      for (int32_t y = r.top; y < r.bottom; y++) {
         for (int32_t x = r.left; x < r.right; x++) {
            memcpy(ImageAddress(*d->store, im, (uint32_t)x, (uint32_t)y, 0), &colour,
                   std::min(bpb, 4u));
         }
      }
      return D3D_OK;
   }
};

bool
Refused(D3DFORMAT format, uint32_t usage, uint32_t type)
{
   for (const PlatD3d9FormatRefusal &r : d3dScript.refusedFormats) {
      if (r.format == format && (r.usage == UINT32_MAX || r.usage == usage) &&
          (r.resourceType == UINT32_MAX || r.resourceType == type)) {
         return true;
      }
   }
   return false;
}

class Direct3D : public Counted<IDirect3D9Ex> {
public:
   HRESULT CheckDeviceFormat(uint32_t adapter, uint32_t deviceType, D3DFORMAT adapterFormat,
                             uint32_t usage, uint32_t resourceType, D3DFORMAT format) override
   {
      LogCall("CheckDeviceFormat %u %u %u 0x%x %u %u", adapter, deviceType, adapterFormat, usage,
              resourceType, format);
      return Refused(format, usage, resourceType) ? D3DERR_NOTAVAILABLE : D3D_OK;
   }
   HRESULT CheckDeviceFormatConversion(uint32_t adapter, uint32_t deviceType, D3DFORMAT source,
                                       D3DFORMAT target) override
   {
      LogCall("CheckDeviceFormatConversion %u %u %u %u", adapter, deviceType, source, target);
      auto &r = d3dScript.refusedConversions;
      return std::find(r.begin(), r.end(), source) != r.end() ? D3DERR_NOTAVAILABLE : D3D_OK;
   }
   HRESULT GetDeviceCaps(uint32_t adapter, uint32_t deviceType, D3DCAPS9 *caps) override
   {
      LogCall("GetDeviceCaps %u %u", adapter, deviceType);
      if (caps == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      *caps = d3dScript.caps;
      return D3D_OK;
   }
   static HRESULT MakeDevice(const char *call, uint32_t behaviour, D3DPRESENT_PARAMETERS *params,
                             Device **device)
   {
      if (params == nullptr || device == nullptr || Fails(call)) {
         return D3DERR_INVALIDCALL;
      }
      auto &r = d3dScript.refusedBehaviours;
      if (std::find(r.begin(), r.end(), behaviour) != r.end()) {
         return D3DERR_NOTAVAILABLE;
      }
      *device = new Device;
      return D3D_OK;
   }
   template <class D>
   static HRESULT MakeLogged(const char *call, uint32_t adapter, uint32_t deviceType,
                             uintptr_t window, uint32_t behaviour, D3DPRESENT_PARAMETERS *params,
                             D **device)
   {
      LogCall("%s %u %u %lu 0x%x", call, adapter, deviceType, (unsigned long)window, behaviour);
      Device *made = nullptr;
      HRESULT hr = MakeDevice(call, behaviour, params, &made);
      if (device != nullptr) {
         *device = made;
      }
      return hr;
   }
   HRESULT CreateDevice(uint32_t adapter, uint32_t deviceType, uintptr_t window,
                        uint32_t behaviour, D3DPRESENT_PARAMETERS *params,
                        IDirect3DDevice9 **device) override
   {
      return MakeLogged("CreateDevice", adapter, deviceType, window, behaviour, params, device);
   }
   HRESULT CreateDeviceEx(uint32_t adapter, uint32_t deviceType, uintptr_t window,
                          uint32_t behaviour, D3DPRESENT_PARAMETERS *params, void *,
                          IDirect3DDevice9Ex **device) override
   {
      return MakeLogged("CreateDeviceEx", adapter, deviceType, window, behaviour, params, device);
   }
   HRESULT GetAdapterDisplayMode(uint32_t adapter, D3DDISPLAYMODE *mode) override
   {
      LogCall("GetAdapterDisplayMode %u", adapter);
      if (mode == nullptr) {
         return D3DERR_INVALIDCALL;
      }
      *mode = {d3dScript.displayWidth, d3dScript.displayHeight, 60, d3dScript.displayFormat};
      return D3D_OK;
   }
};

PlatD3d9Script
DefaultScript()
{
   PlatD3d9Script s = {};
   s.caps = {8192, 8192, 2048, 16, 256, 0xFFFE0300u, 0xFFFF0300u, 0xFFFFF, 0xFFFFFF,
             0, 0x3FFFFFF, 8, 8, 6, 4, 4, 256.0f, 8, 8192, 8192, 16, 0xFFFF, 0xFFFF, 32, 32};
   s.displayFormat = D3DFMT_X8R8G8B8;
   s.displayWidth = 1024;
   s.displayHeight = 768;
   return s;
}

bool scriptReady;

}  // namespace

bool
PlatD3d9_FormatLayout(D3DFORMAT format, uint32_t *bytesPerBlock, uint32_t *blockEdge)
{
   uint32_t bpb = 0, edge = 1;
   switch (format) {
   case D3DFMT_DXT1: bpb = 8; edge = 4; break;
   case D3DFMT_DXT2: case D3DFMT_DXT3: case D3DFMT_DXT4: case D3DFMT_DXT5:
      bpb = 16; edge = 4; break;
   case D3DFMT_A8: case D3DFMT_L8: case D3DFMT_A4L4: bpb = 1; break;
   case D3DFMT_R8G8B8: bpb = 3; break;
   case D3DFMT_R5G6B5: case D3DFMT_X1R5G5B5: case D3DFMT_A1R5G5B5: case D3DFMT_A4R4G4B4:
   case D3DFMT_A8L8: case D3DFMT_V8U8: case D3DFMT_L6V5U5: case D3DFMT_D16_LOCKABLE:
   case D3DFMT_D15S1: case D3DFMT_D16: case D3DFMT_L16: case D3DFMT_R16F: case D3DFMT_UYVY:
   case D3DFMT_YUY2: case D3DFMT_CxV8U8: case D3DFMT_INDEX16:
      bpb = 2; break;
   case D3DFMT_A16B16G16R16: case D3DFMT_A16B16G16R16F: case D3DFMT_G32R32F: bpb = 8; break;
   case D3DFMT_A32B32G32R32F: bpb = 16; break;
   case D3DFMT_VERTEXDATA: bpb = 1; break;
   case D3DFMT_UNKNOWN: bpb = 0; break;
   default: bpb = 4; break;
   }
   if (bytesPerBlock != nullptr) {
      *bytesPerBlock = bpb == 0 ? 1 : bpb;
   }
   if (blockEdge != nullptr) {
      *blockEdge = edge;
   }
   return bpb != 0;
}

PlatD3d9Script *
PlatD3d9_GetScript(void)
{
   if (!scriptReady) {
      d3dScript = DefaultScript();
      scriptReady = true;
   }
   return &d3dScript;
}

void
PlatD3d9_Reset(void)
{
   d3dScript = DefaultScript();
   scriptReady = true;
   d3dLog.clear();
   stateBlockSerial = 0;
   d3dConverter = nullptr;
}

const std::vector<std::string> &
PlatD3d9_Log(void)
{
   return d3dLog;
}

void
PlatD3d9_ClearLog(void)
{
   d3dLog.clear();
}

std::vector<std::string>
PlatD3d9_LogLines(const char *prefix)
{
   std::vector<std::string> lines;
   size_t n = strlen(prefix);
   for (const std::string &line : d3dLog) {
      if (line.compare(0, n, prefix) == 0 && (line.size() == n || line[n] == ' ' ||
                                               prefix[n - 1] == ' ')) {
         lines.push_back(line);
      }
   }
   return lines;
}

uint32_t
PlatD3d9_LiveObjects(void)
{
   return d3dLive;
}

void
PlatD3d9_SetLoadConverter(PlatD3d9LoadConverter converter)
{
   d3dConverter = converter;
}

IDirect3D9 *
PlatD3d9_Create(uint32_t sdkVersion)
{
   PlatD3d9_GetScript();
   LogCall("Direct3DCreate9 %u", sdkVersion);
   if (Fails("Direct3DCreate9")) {
      return nullptr;
   }
   return new Direct3D;
}

HRESULT
PlatD3d9_CreateEx(uint32_t sdkVersion, IDirect3D9Ex **object)
{
   PlatD3d9_GetScript();
   LogCall("Direct3DCreate9Ex %u", sdkVersion);
   if (object == nullptr || Fails("Direct3DCreate9Ex")) {
      return D3DERR_NOTAVAILABLE;
   }
   *object = new Direct3D;
   return D3D_OK;
}

HRESULT
PlatD3d9_LoadSurfaceFromSurface(IDirect3DSurface9 *destination, const void *,
                                const D3DRECT9 *dstRect, IDirect3DSurface9 *source, const void *,
                                const D3DRECT9 *srcRect, uint32_t filter, uint32_t colourKey)
{
   LogCall("D3DXLoadSurfaceFromSurface %s %s 0x%x 0x%x", RectText(dstRect).c_str(),
           RectText(srcRect).c_str(), filter, colourKey);
   Surface *s = dynamic_cast<Surface *>(source);
   Surface *d = dynamic_cast<Surface *>(destination);
   if (s == nullptr || d == nullptr || Fails("D3DXLoadSurfaceFromSurface")) {
      return D3DERR_INVALIDCALL;
   }
   Image &si = *s->Own(), &di = *d->Own();
   D3DRECT9 sr = srcRect != nullptr ? *srcRect : WholeRect(si);
   D3DRECT9 dr = dstRect != nullptr ? *dstRect : WholeRect(di);
   if (s->store->format == d->store->format) {
      return CopyRect(*d->store, di, dr, *s->store, si, sr) ? D3D_OK : D3DERR_INVALIDCALL;
   }
   if (d3dConverter == nullptr || sr.left < 0 || sr.top < 0 || dr.left < 0 || dr.top < 0 ||
       (uint32_t)sr.right > si.width || (uint32_t)sr.bottom > si.height ||
       (uint32_t)dr.right > di.width || (uint32_t)dr.bottom > di.height ||
       sr.right - sr.left != dr.right - dr.left || sr.bottom - sr.top != dr.bottom - dr.top) {
      return D3DERR_INVALIDCALL;
   }
   bool ok = d3dConverter(d->store->format,
                          ImageAddress(*d->store, di, (uint32_t)dr.left, (uint32_t)dr.top, 0),
                          di.pitch, s->store->format,
                          ImageAddress(*s->store, si, (uint32_t)sr.left, (uint32_t)sr.top, 0),
                          si.pitch, (uint32_t)(sr.right - sr.left),
                          (uint32_t)(sr.bottom - sr.top));
   return ok ? D3D_OK : D3DERR_INVALIDCALL;
}

void *
PlatD3d9_ResolveD3d9(const char *name)
{
   if (strcmp(name, "Direct3DCreate9") == 0) {
      return (void *)&PlatD3d9_Create;
   }
   if (strcmp(name, "Direct3DCreate9Ex") == 0) {
      return (void *)&PlatD3d9_CreateEx;
   }
   return nullptr;
}

void *
PlatD3d9_ResolveD3dx(const char *name)
{
   if (strcmp(name, "D3DXLoadSurfaceFromSurface") == 0) {
      return (void *)&PlatD3d9_LoadSurfaceFromSurface;
   }
   return nullptr;
}

bool
PlatD3d9_SurfaceBytes(IDirect3DSurface9 *surface, uint8_t **bits, uint32_t *pitch,
                      uint32_t *width, uint32_t *height)
{
   Surface *s = dynamic_cast<Surface *>(surface);
   if (s == nullptr) {
      return false;
   }
   Image *im = s->Own();
   *bits = im->bytes.data();
   *pitch = im->pitch;
   *width = im->width;
   *height = im->height;
   return true;
}

bool
PlatD3d9_BufferBytes(IPlatD3dUnknown *buffer, uint8_t **bits, uint32_t *size)
{
   Object *o = AsObject(buffer);
   if (o == nullptr || o->store == nullptr) {
      return false;
   }
   *bits = o->store->images[0].bytes.data();
   *size = o->store->images[0].width;
   return true;
}

uint32_t
PlatD3d9_RefCount(IPlatD3dUnknown *object)
{
   Object *o = AsObject(object);
   return o != nullptr ? o->refs : 0;
}

bool
PlatD3d9_Describe(IPlatD3dUnknown *object, D3DFORMAT *format, uint32_t *usage, uint32_t *pool)
{
   Object *o = AsObject(object);
   if (o == nullptr || o->store == nullptr) {
      return false;
   }
   *format = o->store->format;
   *usage = o->store->usage;
   *pool = o->store->pool;
   return true;
}
