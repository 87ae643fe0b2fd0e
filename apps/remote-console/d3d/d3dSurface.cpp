/*
 * d3dSurface.cpp --
 *
 *    Definition, creation, locking, promotion, re-typing and release of
 *    the Direct3D 9 back end's surface records (see d3dSurface.h).
 */
#include "remote-console/d3d/d3dSurface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "remote-console/d3d/d3dTransfer.h"
#include "remote-console/display/displaySink.h"
#include "log/log.h"

namespace {

// Release returns the count that remains, so anything above zero means another holder still has
// the object. That case is only logged and the pointer is given up either way; a null object is
// accepted, which lets callers pass an empty shadow.
void
ReleaseLast(IPlatD3dUnknown *object, const char *what)
{
   if (object == nullptr) {
      return;
   }
   uint32_t left = object->Release();
   if (left != 0) {
      Log_Warning("Internal error: %s released with %u references left\n", what, left);
   }
}

IDirect3DDevice9 *
Dev(const D3DSurface *s)
{
   DISPLAY_VERIFY(s->device != nullptr && s->device->device != nullptr);
   return s->device->device;
}

bool
IsBufferFormat(D3DFORMAT f)
{
   return f == D3DFMT_VERTEXDATA || f == D3DFMT_INDEX16 || f == D3DFMT_INDEX32;
}

// A null image stands for level 0 here and face 0 in FaceOf, which is why buffers and
// whole-surface callers can pass nullptr to the lock and unlock functions.
uint32_t
LevelOf(const SurfaceImage *image)
{
   return image != nullptr ? image->mipmap : 0;
}

uint32_t
FaceOf(const SurfaceImage *image)
{
   return image != nullptr ? image->face : 0;
}

// Settles kind, usage and pool before anything is created, so mipSizes and levels must already be
// filled in. The tests run in order of precedence: buffer, depth, cube, volume, plain YUV, then
// texture. The first two return early and so ignore the cube and render-target flags.
void
D3DSurface_ChooseKind(D3DSurface *s, uint16_t flags)
{
   const FormatDescriptor *desc = s->surfaceDesc;
   if (desc->flags & FORMAT_BUFFER) {
      s->kind = SURFACE_KIND_BUFFER;
      // A buffer is static only when the static hint stands alone. Flags 0x2 clear the dynamic
      // usage, while 0x6 (both hints) and 0 (no hint) set it.
      if ((flags & SURFACE_FLAG_HINT_DYNAMIC) || !(flags & SURFACE_FLAG_HINT_STATIC)) {
         s->usage |= D3DUSAGE_DYNAMIC;
      } else {
         s->usage &= ~D3DUSAGE_DYNAMIC;
      }
      if (flags & SURFACE_FLAG_HINT_WRITE_ONLY) {
         s->usage |= D3DUSAGE_WRITEONLY;
      }
      return;
   }
   D3DFORMAT adapter = D3DDevice_AdapterFormat(s->device);
   if (D3DFormat_IsDepth(s->format) && (desc->flags & FORMAT_CHANNEL2)) {
      // A depth texture needs both hints (0x20 and 0x80 together) and the device's consent for
      // this format; with either hint missing or the check refused, the record becomes a plain
      // depth-stencil surface, which GetLevelSurface and Lock don't serve.
      bool texture = (flags & SURFACE_FLAG_HINT_TEXTURE) &&
                     (flags & SURFACE_FLAG_HINT_DEPTH_STENCIL) &&
                     D3D_CheckFormat(s->device, s->format, adapter, D3DUSAGE_DEPTHSTENCIL,
                                     D3DRTYPE_TEXTURE);
      s->kind = texture ? SURFACE_KIND_TEXTURE : SURFACE_KIND_DEPTH_STENCIL;
      s->usage = (s->usage & ~D3DUSAGE_DYNAMIC) | D3DUSAGE_DEPTHSTENCIL;
      s->pool = D3DPOOL_DEFAULT;
      return;
   }
   uint32_t type;
   if (flags & SURFACE_FLAG_CUBE) {
      s->kind = SURFACE_KIND_CUBE;
      type = D3DRTYPE_CUBETEXTURE;
   } else if (s->mipSizes[0].depth > 1) {
      s->kind = SURFACE_KIND_VOLUME;
      // YUV data becomes an offscreen plain surface only if the guest asked for neither texturing
      // nor rendering. The render-target step below is then skipped too, because its hint is known
      // to be clear.
      type = D3DRTYPE_VOLUMETEXTURE;
   } else if (!(flags & (SURFACE_FLAG_HINT_TEXTURE | SURFACE_FLAG_HINT_RENDER_TARGET)) &&
              (s->format == D3DFMT_YUY2 || s->format == D3DFMT_UYVY)) {
      s->kind = SURFACE_KIND_PLAIN;
      s->pool = D3DPOOL_DEFAULT;
      type = D3DRTYPE_SURFACE;
   } else {
      s->kind = SURFACE_KIND_TEXTURE;
      type = D3DRTYPE_TEXTURE;
   }
   // Render-target use is granted only if the device supports it for the resource type just
   // chosen; otherwise the record stays an ordinary texture or cube. Volumes are left out whatever
   // the hint says.
   if ((flags & SURFACE_FLAG_HINT_RENDER_TARGET) && type != D3DRTYPE_VOLUMETEXTURE &&
       D3D_CheckFormat(s->device, s->format, adapter, D3DUSAGE_RENDERTARGET, type)) {
      // A single-level texture turns into a standalone render-target surface. With more levels it
      // stays a texture that carries render-target usage, since a standalone surface has no mip
      // chain.
      if (s->kind == SURFACE_KIND_TEXTURE && s->levels == 1) {
         s->kind = SURFACE_KIND_RENDER_TARGET;
      }
      // Direct3D 9 accepts render targets only in the default pool and without dynamic usage, so
      // both are forced together.
      s->usage = (s->usage & ~D3DUSAGE_DYNAMIC) | D3DUSAGE_RENDERTARGET;
      s->pool = D3DPOOL_DEFAULT;
   }
}

/* The creator of a plain texture (kind 3): every level of the record in its usage and pool. */
HRESULT
D3DSurface_CreateTexture(D3DSurface *s, IPlatD3dUnknown **out)
{
   const MipSize &m = s->mipSizes[0];
   IDirect3DTexture9 *t = nullptr;
   HRESULT hr = Dev(s)->CreateTexture(m.width, m.height, s->levels, s->usage, s->format, s->pool,
                                      &t, nullptr);
   *out = t;
   return hr;
}

/* One creator call for the record's kind; the object on success. */
HRESULT
CreateForKind(D3DSurface *s, IPlatD3dUnknown **out)
{
   IDirect3DDevice9 *d = Dev(s);
   const MipSize &m = s->mipSizes[0];
   // Starting from E_FAIL makes an unknown kind, or a buffer whose format is neither vertex nor
   // index data, come out as a failed creation with a null object.
   HRESULT hr = E_FAIL;
   switch (s->kind) {
   case SURFACE_KIND_TEXTURE:
      hr = D3DSurface_CreateTexture(s, out);
      break;
   case SURFACE_KIND_CUBE: {
      IDirect3DCubeTexture9 *t = nullptr;
      hr = d->CreateCubeTexture(m.width, s->levels, s->usage, s->format, s->pool, &t, nullptr);
      *out = t;
      break;
   }
   case SURFACE_KIND_VOLUME: {
      IDirect3DVolumeTexture9 *t = nullptr;
      hr = d->CreateVolumeTexture(m.width, m.height, m.depth, s->levels, s->usage, s->format,
                                  s->pool, &t, nullptr);
      *out = t;
      break;
   }
   case SURFACE_KIND_RENDER_TARGET: {
      s->pool = D3DPOOL_DEFAULT;
      IDirect3DSurface9 *t = nullptr;
      // The three zeros ask for no multisampling, quality 0 and a surface that can't be locked.
      // Its pixels are therefore reached through GetRenderTargetData in D3DSurface_ReadBack and
      // not through D3DSurface_Lock.
      hr = d->CreateRenderTarget(m.width, m.height, s->format, 0, 0, 0, &t, nullptr);
      *out = t;
      break;
   }
   case SURFACE_KIND_DEPTH_STENCIL: {
      s->pool = D3DPOOL_DEFAULT;
      IDirect3DSurface9 *t = nullptr;
      hr = d->CreateDepthStencilSurface(m.width, m.height, s->format, 0, 0, 0, &t, nullptr);
      *out = t;
      break;
   }
   case SURFACE_KIND_BUFFER:
      // Direct3D 9 refuses dynamic resources in the managed pool, so a dynamic buffer is moved to
      // the default pool. The record's pool is updated as well, because locking and the
      // device-reset functions decide by it.
      if (s->usage & D3DUSAGE_DYNAMIC) {
         s->pool = D3DPOOL_DEFAULT;
      }
      if (s->format == D3DFMT_VERTEXDATA) {
         IDirect3DVertexBuffer9 *b = nullptr;
         hr = d->CreateVertexBuffer(m.width, s->usage, 0, s->pool, &b, nullptr);
         *out = b;
      } else if (s->format == D3DFMT_INDEX16 || s->format == D3DFMT_INDEX32) {
         IDirect3DIndexBuffer9 *b = nullptr;
         hr = d->CreateIndexBuffer(m.width, s->usage, s->format, s->pool, &b, nullptr);
         *out = b;
      }
      break;
   case SURFACE_KIND_PLAIN: {
      IDirect3DSurface9 *t = nullptr;
      hr = d->CreateOffscreenPlainSurface(m.width, m.height, s->format, s->pool, &t, nullptr);
      *out = t;
      break;
   }
   default:
      break;
   }
   // The object pointer is cleared on failure so that a caller can retry with the same variable
   // and never picks up a stale value.
   if (FAILED(hr)) {
      *out = nullptr;
   }
   return hr;
}

/* Copies every face and level of from into to (full-size boxes). */
void
CopyAllImages(D3DSurface *from, D3DSurface *to, uint32_t faces)
{
   // The same image address is used on both sides, so the two records must agree in faces and
   // levels. A cube with 3 levels takes 6 * 3 = 18 copies, a texture with 3 levels takes 3.
   for (uint32_t face = 0; face < faces; face++) {
      for (uint32_t level = 0; level < to->levels; level++) {
         SurfaceImage image = {0, face, level};
         MipSize size;
         D3DSurface_ImageSize(to, &image, &size);
         CopyBox box = {0, 0, 0, size.width, size.height, size.depth, 0, 0, 0};
         CopyBoxList list = {1, &box};
         D3DSurface_CopyImage(to->device, from, to, &image, &image, &list, nullptr);
      }
   }
}

/* Releases the old object of a record whose object was replaced, through a borrowed header. */
void
ReleaseReplaced(const D3DSurface *old)
{
   D3DSurface header;
   D3DSurface_Borrow(&header, old);
   // The shadow still belongs to the live record, so it is taken out of the header; otherwise
   // ReleaseObjects would release it along with the replaced object.
   header.shadow = nullptr;
   D3DSurface_ReleaseObjects(&header);
}

/* Re-types a buffer: a new buffer of the wanted format takes over the old one's bytes. */
bool
RetypeBuffer(D3DSurface *s, D3DFORMAT wanted)
{
   if (s->kind != SURFACE_KIND_BUFFER || s->object == nullptr || !IsBufferFormat(s->format)) {
      return false;
   }
   // For buffers the width of level 0 is the size in bytes; it serves as creation size, copy
   // length and reported pitch.
   uint32_t size = s->mipSizes[0].width;
   IPlatD3dUnknown *fresh = nullptr;
   HRESULT hr;
   if (wanted == D3DFMT_VERTEXDATA) {
      IDirect3DVertexBuffer9 *b = nullptr;
      hr = Dev(s)->CreateVertexBuffer(size, s->usage, 0, s->pool, &b, nullptr);
      fresh = b;
   } else {
      IDirect3DIndexBuffer9 *b = nullptr;
      hr = Dev(s)->CreateIndexBuffer(size, s->usage, wanted, s->pool, &b, nullptr);
      fresh = b;
   }
   if (FAILED(hr) || fresh == nullptr) {
      return false;
   }
   // A second record over the new object lets the ordinary lock code work on it, since that code
   // picks the vertex or index interface by format. It shares the mip-size array with s, hence the
   // borrowed mark, and is dropped without being destroyed.
   D3DSurface target = *s;
   target.object = fresh;
   target.format = wanted;
   target.borrowed = true;
   // A read-only lock is requested only where it is allowed. Managed and write-only buffers get
   // plain flags, the same rule that D3DSurface_Lock applies itself.
   uint32_t readFlags =
      (s->pool == D3DPOOL_MANAGED || (s->usage & D3DUSAGE_WRITEONLY)) ? 0 : D3DLOCK_READONLY;
   uint8_t *from = D3DSurface_Lock(s, nullptr, nullptr, readFlags, nullptr);
   uint8_t *to = from != nullptr ? D3DSurface_Lock(&target, nullptr, nullptr, 0, nullptr) : nullptr;
   if (from == nullptr || to == nullptr) {
      if (from != nullptr) {
         D3DSurface_Unlock(s, nullptr);
      }
      ReleaseLast(fresh, "buffer");
      return false;
   }
   memcpy(to, from, size);
   // Both buffers are unlocked before the old one is released, and s takes the new object and
   // format only after that. Unlocking s later would act on the new buffer instead of the old one.
   D3DSurface_Unlock(&target, nullptr);
   D3DSurface_Unlock(s, nullptr);
   ReleaseReplaced(s);
   s->object = fresh;
   s->format = wanted;
   return true;
}

}  // namespace

// Direct3D rectangles hold edges instead of sizes, with right and bottom exclusive: x 10, y 20, w
// 30, h 40 gives {10, 20, 40, 60}.
D3DRECT9
Box_ToRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
   return {(int32_t)x, (int32_t)y, (int32_t)(x + w), (int32_t)(y + h)};
}

// The D3DBOX field order puts both depth edges last: x 4, y 2, z 1 with w 8, h 6, d 2 gives {4, 2,
// 12, 8, 1, 3}.
D3DBOX
Box_ToD3DBox(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d)
{
   return {x, y, x + w, y + h, z, z + d};
}

// The record is overwritten without releasing what it held, so it must be fresh or already
// destroyed. Nothing is returned: success shows as a kind other than 0 with an object set.
void
D3DSurface_Define(D3DDevice *dev, D3DSurface *s, const SurfaceDefinition *def,
                  const MipSize *sizes, uint32_t sizeCount)
{
   DISPLAY_VERIFY(dev != nullptr && s != nullptr && def != nullptr);
   // The deepest face decides the level count for the whole record, so mip counts of {3, 1, 0, 0,
   // 0, 0} give 3 levels, and the sizes array must then hold at least 3 entries.
   uint32_t levels = 0;
   for (uint32_t count : def->mipCounts) {
      levels = std::max(levels, count);
   }
   *s = {};
   s->dataDesc = s->surfaceDesc = SurfaceFormat_Descriptor(def->format);
   s->device = dev;
   s->format = SurfaceFormat_ToD3D(def->format);
   // These are starting values only; D3DSurface_ChooseKind and the creators override them where a
   // kind demands a certain usage or pool.
   D3DDevice_DefaultPool(dev, &s->usage, &s->pool);
   // Returning here leaves the zeroed record with kind 0, no levels and no size array, a state
   // that the size, lock, restore and destroy functions accept.
   if (levels == 0 || sizes == nullptr || sizeCount < levels) {
      Log_Warning("D3D: surface definition with %u levels gives %u sizes; not created\n", levels,
                  sizeCount);
      return;
   }
   s->mipSizes = (MipSize *)malloc(sizeof(MipSize) * levels);
   if (s->mipSizes == nullptr) {
      return;
   }
   memcpy(s->mipSizes, sizes, sizeof(MipSize) * levels);
   s->levels = levels;
   D3DSurface_ChooseKind(s, def->flags);
   D3DSurface_CreateObject(s);
}

bool
D3DSurface_CreateObject(D3DSurface *s)
{
   DISPLAY_VERIFY(s != nullptr && s->mipSizes != nullptr && s->levels > 0);
   IPlatD3dUnknown *object = nullptr;
   HRESULT hr = CreateForKind(s, &object);
   // Devices may lack the 10-bit format, so creation is tried once more with 8 bits per channel.
   // Both descriptors change along with the format because size and copy code reads the layout
   // from them. The kind chosen earlier is kept.
   if (FAILED(hr) && s->format == D3DFMT_A2R10G10B10) {
      s->dataDesc = s->surfaceDesc = SurfaceFormat_Descriptor(2);
      s->format = D3DFMT_A8R8G8B8;
      hr = CreateForKind(s, &object);
   }
   if (FAILED(hr) || object == nullptr) {
      // Kind 0 also keeps D3DSurface_RestoreDefaultPool from retrying, as it only remakes records
      // whose kind is a real Direct3D one.
      s->kind = SURFACE_KIND_NONE;
      s->object = nullptr;
      return false;
   }
   s->object = object;
   return true;
}

void
D3DSurface_ReleaseObjects(D3DSurface *s)
{
   DISPLAY_VERIFY(s != nullptr);
   ReleaseLast(s->object, "surface object");
   ReleaseLast(s->shadow, "surface shadow");
   // Clearing the pointers makes a repeated release harmless, and the null object is what marks
   // the record as needing to be remade after a reset.
   s->object = nullptr;
   s->shadow = nullptr;
}

void
D3DSurface_Destroy(D3DSurface *s)
{
   DISPLAY_VERIFY(s != nullptr);
   // The borrowed mark protects the size array alone. The object and shadow are released below
   // even for a borrowed header, so destroying one also takes the object from the record it was
   // copied from.
   if (!s->borrowed) {
      free(s->mipSizes);
   }
   s->mipSizes = nullptr;
   D3DSurface_ReleaseObjects(s);
}

// Direct3D 9 can't reset a device while default-pool resources exist. Kind, usage, format and
// sizes stay in the record, which is all that the restore step needs.
void
D3DSurface_ReleaseDefaultPool(D3DSurface *s)
{
   DISPLAY_VERIFY(s != nullptr);
   if (s->pool == D3DPOOL_DEFAULT) {
      D3DSurface_ReleaseObjects(s);
   }
}

// Only the object comes back, not its former contents. The shadow is not remade here;
// D3DSurface_UpdateShadow creates it again when it is next wanted.
void
D3DSurface_RestoreDefaultPool(D3DSurface *s)
{
   DISPLAY_VERIFY(s != nullptr);
   if (s->pool == D3DPOOL_DEFAULT && s->object == nullptr && s->mipSizes != nullptr &&
       s->kind >= SURFACE_KIND_TEXTURE) {
      D3DSurface_CreateObject(s);
   }
}

void
D3DSurface_ImageSize(const D3DSurface *s, const SurfaceImage *image, MipSize *out)
{
   DISPLAY_VERIFY(s != nullptr && out != nullptr);
   uint32_t level = LevelOf(image);
   // An image that doesn't exist yields a zero size instead of an error. Only cubes have faces
   // beyond 0, and callers can test for zeros to skip the rest.
   if ((FaceOf(image) != 0 && s->kind != SURFACE_KIND_CUBE) || level >= s->levels ||
       s->mipSizes == nullptr) {
      *out = {0, 0, 0};
      return;
   }
   *out = s->mipSizes[level];
}

uint64_t
D3DSurface_ByteSize(const D3DSurface *s)
{
   DISPLAY_VERIFY(s != nullptr);
   uint64_t total = 0;
   // Trying six faces is right for every kind, because ImageSize reports zeros for faces 1 to 5 of
   // anything but a cube. A two-level texture thus adds 2 images and a two-level cube 12.
   for (uint32_t face = 0; face < 6; face++) {
      for (uint32_t level = 0; level < s->levels; level++) {
         SurfaceImage image = {0, face, level};
         MipSize size;
         D3DSurface_ImageSize(s, &image, &size);
         if (size.width != 0 && size.height != 0 && size.depth != 0) {
            total += Image_ByteSize(s->surfaceDesc, &size, 0);
         }
      }
   }
   return total;
}

// The caller owns one reference to the result and must release it. Volumes, buffers and
// depth-stencil surfaces have no such surface here and give null.
IDirect3DSurface9 *
D3DSurface_GetLevelSurface(const D3DSurface *s, const SurfaceImage *image)
{
   DISPLAY_VERIFY(s != nullptr);
   if (s->object == nullptr) {
      return nullptr;
   }
   uint32_t level = LevelOf(image);
   IDirect3DSurface9 *out = nullptr;
   switch (s->kind) {
   case SURFACE_KIND_TEXTURE:
      if (FAILED(static_cast<IDirect3DTexture9 *>(s->object)->GetSurfaceLevel(level, &out))) {
         return nullptr;
      }
      return out;
   case SURFACE_KIND_CUBE:
      if (FAILED(static_cast<IDirect3DCubeTexture9 *>(s->object)->GetCubeMapSurface(
             CubeFace_ToD3D(FaceOf(image)), level, &out))) {
         return nullptr;
      }
      return out;
   case SURFACE_KIND_RENDER_TARGET:
   case SURFACE_KIND_PLAIN:
      if (level != 0) {
         return nullptr;
      }
      // GetSurfaceLevel hands out a new reference, so the standalone kinds add one as well.
      // Without it the caller's Release would destroy the record's own object.
      s->object->AddRef();
      return static_cast<IDirect3DSurface9 *>(s->object);
   default:
      return nullptr;
   }
}

// A null box locks the whole level. The pitch is zeroed first, so a failed lock reports 0 with a
// null pointer. A successful lock must be paired with D3DSurface_Unlock for the same image, before
// the record's object or format changes.
uint8_t *
D3DSurface_Lock(D3DSurface *s, const SurfaceImage *image, const CopyBox *box, uint32_t flags,
                uint32_t *pitch)
{
   DISPLAY_VERIFY(s != nullptr);
   if (pitch != nullptr) {
      *pitch = 0;
   }
   if (s->object == nullptr) {
      return nullptr;
   }
   // Managed resources are locked without flags, and a write-only resource can't be locked for
   // reading only, so the caller's flags are trimmed here once for all kinds.
   if (s->pool == D3DPOOL_MANAGED) {
      flags = 0;
   } else if (s->usage & D3DUSAGE_WRITEONLY) {
      flags &= ~D3DLOCK_READONLY;
   }
   uint32_t level = LevelOf(image);
   D3DRECT9 rect = {};
   if (box != nullptr) {
      rect = Box_ToRect(box->x, box->y, box->w, box->h);
   }
   const D3DRECT9 *r = box != nullptr ? &rect : nullptr;
   D3DLOCKED_RECT locked = {};
   void *bits = nullptr;
   uint32_t outPitch = 0;
   HRESULT hr = E_FAIL;
   switch (s->kind) {
   case SURFACE_KIND_TEXTURE:
      hr = static_cast<IDirect3DTexture9 *>(s->object)->LockRect(level, &locked, r, flags);
      bits = locked.pBits;
      outPitch = (uint32_t)locked.Pitch;
      break;
   case SURFACE_KIND_CUBE:
      hr = static_cast<IDirect3DCubeTexture9 *>(s->object)->LockRect(
         CubeFace_ToD3D(FaceOf(image)), level, &locked, r, flags);
      bits = locked.pBits;
      outPitch = (uint32_t)locked.Pitch;
      break;
   case SURFACE_KIND_VOLUME: {
      D3DBOX b = {};
      if (box != nullptr) {
         b = Box_ToD3DBox(box->x, box->y, box->z, box->w, box->h, box->d);
      }
      D3DLOCKED_BOX lb = {};
      hr = static_cast<IDirect3DVolumeTexture9 *>(s->object)->LockBox(
         level, &lb, box != nullptr ? &b : nullptr, flags);
      bits = lb.pBits;
      outPitch = (uint32_t)lb.RowPitch;
      break;
   }
   case SURFACE_KIND_BUFFER: {
      // For buffers the box is a byte range, x being the offset and w the length. Without a box
      // both are 0, which Direct3D takes as the entire buffer.
      uint32_t offset = box != nullptr ? box->x : 0, size = box != nullptr ? box->w : 0;
      if (s->format == D3DFMT_VERTEXDATA) {
         hr = static_cast<IDirect3DVertexBuffer9 *>(s->object)->Lock(offset, size, &bits, flags);
      } else if (s->format == D3DFMT_INDEX16 || s->format == D3DFMT_INDEX32) {
         hr = static_cast<IDirect3DIndexBuffer9 *>(s->object)->Lock(offset, size, &bits, flags);
      }
      outPitch = s->mipSizes[0].width;
      break;
   }
   case SURFACE_KIND_PLAIN:
      hr = static_cast<IDirect3DSurface9 *>(s->object)->LockRect(&locked, r,
                                                                 flags & ~D3DLOCK_NO_DIRTY_UPDATE);
      bits = locked.pBits;
      outPitch = (uint32_t)locked.Pitch;
      break;
   default:
      return nullptr;
   }
   if (FAILED(hr) || bits == nullptr) {
      return nullptr;
   }
   if (pitch != nullptr) {
      *pitch = outPitch;
   }
   return (uint8_t *)bits;
}

void
D3DSurface_Unlock(D3DSurface *s, const SurfaceImage *image)
{
   DISPLAY_VERIFY(s != nullptr);
   if (s->object == nullptr) {
      return;
   }
   uint32_t level = LevelOf(image);
   switch (s->kind) {
   case SURFACE_KIND_TEXTURE:
      static_cast<IDirect3DTexture9 *>(s->object)->UnlockRect(level);
      break;
   case SURFACE_KIND_CUBE:
      static_cast<IDirect3DCubeTexture9 *>(s->object)->UnlockRect(CubeFace_ToD3D(FaceOf(image)),
                                                                  level);
      break;
   case SURFACE_KIND_VOLUME:
      static_cast<IDirect3DVolumeTexture9 *>(s->object)->UnlockBox(level);
      break;
   case SURFACE_KIND_BUFFER:
      if (s->format == D3DFMT_VERTEXDATA) {
         static_cast<IDirect3DVertexBuffer9 *>(s->object)->Unlock();
      } else if (s->format == D3DFMT_INDEX16 || s->format == D3DFMT_INDEX32) {
         static_cast<IDirect3DIndexBuffer9 *>(s->object)->Unlock();
      }
      break;
   case SURFACE_KIND_PLAIN:
      static_cast<IDirect3DSurface9 *>(s->object)->UnlockRect();
      break;
   default:
      break;
   }
}

// On success the object is a new one, so interface pointers obtained earlier no longer belong to
// this record. On failure the record keeps its old object, kind, usage and pool.
bool
D3DSurface_MakeRenderTarget(D3DDevice *dev, D3DSurface *s)
{
   DISPLAY_VERIFY(dev != nullptr && s != nullptr);
   if ((s->kind != SURFACE_KIND_TEXTURE && s->kind != SURFACE_KIND_CUBE) || s->object == nullptr) {
      return false;
   }
   if (s->usage & D3DUSAGE_RENDERTARGET) {
      return true;
   }
   uint32_t usage = (s->usage | D3DUSAGE_RENDERTARGET) & ~D3DUSAGE_DYNAMIC;
   const MipSize &m = s->mipSizes[0];
   IPlatD3dUnknown *fresh = nullptr;
   uint32_t kind = s->kind;
   HRESULT hr;
   if (s->kind == SURFACE_KIND_CUBE) {
      IDirect3DCubeTexture9 *t = nullptr;
      hr = Dev(s)->CreateCubeTexture(m.width, s->levels, usage, s->format, D3DPOOL_DEFAULT, &t,
                                     nullptr);
      fresh = t;
   } else if (s->levels == 1) {
      IDirect3DSurface9 *t = nullptr;
      hr = Dev(s)->CreateRenderTarget(m.width, m.height, s->format, 0, 0, 0, &t, nullptr);
      fresh = t;
      kind = SURFACE_KIND_RENDER_TARGET;
   } else {
      IDirect3DTexture9 *t = nullptr;
      hr = Dev(s)->CreateTexture(m.width, m.height, s->levels, usage, s->format, D3DPOOL_DEFAULT,
                                 &t, nullptr);
      fresh = t;
   }
   if (FAILED(hr) || fresh == nullptr) {
      return false;
   }
   // The old state must be captured before the fields change: it is the source of the copies and
   // holds the only remaining pointer to the old object, which is released after the last copy.
   D3DSurface old;
   D3DSurface_Borrow(&old, s);
   uint32_t faces = s->kind == SURFACE_KIND_CUBE ? 6 : 1;
   s->object = fresh;
   s->kind = kind;
   s->pool = D3DPOOL_DEFAULT;
   s->usage = usage;
   CopyAllImages(&old, s, faces);
   ReleaseReplaced(&old);
   return true;
}

bool
D3DSurface_MakeTexture(D3DDevice *dev, D3DSurface *s)
{
   DISPLAY_VERIFY(dev != nullptr && s != nullptr);
   if (s->kind == SURFACE_KIND_TEXTURE || s->kind == SURFACE_KIND_CUBE ||
       s->kind == SURFACE_KIND_VOLUME) {
      return true;
   }
   if (s->kind != SURFACE_KIND_RENDER_TARGET || s->object == nullptr) {
      return false;
   }
   // Render-target usage stays set, so the new texture can be drawn to as well, and a later
   // D3DSurface_MakeRenderTarget returns at once without changing the kind back.
   s->usage &= ~D3DUSAGE_DYNAMIC;
   const MipSize &m = s->mipSizes[0];
   IDirect3DTexture9 *t = nullptr;
   if (FAILED(Dev(s)->CreateTexture(m.width, m.height, s->levels, s->usage, s->format, s->pool,
                                    &t, nullptr)) ||
       t == nullptr) {
      return false;
   }
   D3DSurface old;
   D3DSurface_Borrow(&old, s);
   s->object = t;
   s->kind = SURFACE_KIND_TEXTURE;
   CopyAllImages(&old, s, 1);
   ReleaseReplaced(&old);
   return true;
}

bool
D3DSurface_AsVertexBuffer(D3DSurface *s)
{
   DISPLAY_VERIFY(s != nullptr);
   // A buffer that already has the wanted format needs no copy; the answer then depends only on
   // whether its object exists.
   if (s->format == D3DFMT_VERTEXDATA) {
      return s->kind == SURFACE_KIND_BUFFER && s->object != nullptr;
   }
   return RetypeBuffer(s, D3DFMT_VERTEXDATA);
}

bool
D3DSurface_AsIndexBuffer(D3DSurface *s, uint32_t indexSize)
{
   DISPLAY_VERIFY(s != nullptr);
   if (indexSize != 2 && indexSize != 4) {
      return false;
   }
   D3DFORMAT wanted = indexSize == 2 ? D3DFMT_INDEX16 : D3DFMT_INDEX32;
   if (s->format == wanted) {
      return s->kind == SURFACE_KIND_BUFFER && s->object != nullptr;
   }
   return RetypeBuffer(s, wanted);
}

bool
D3DSurface_UpdateShadow(D3DDevice *dev, D3DSurface *s)
{
   DISPLAY_VERIFY(dev != nullptr && s != nullptr);
   if ((s->kind != SURFACE_KIND_TEXTURE && s->kind != SURFACE_KIND_RENDER_TARGET) ||
       s->object == nullptr) {
      return false;
   }
   // The shadow is created at first use and then reused, so later calls only refresh its pixels.
   if (s->shadow == nullptr) {
      const MipSize &m = s->mipSizes[0];
      if (FAILED(Dev(s)->CreateRenderTarget(m.width, m.height, s->format, 0, 0, 0, &s->shadow,
                                            nullptr))) {
         s->shadow = nullptr;
         return false;
      }
   }
   // The shadow has no record of its own, so a borrowed header describes it to the copy code.
   // Object, pool, kind and usage are all replaced because they may differ from those of s, which
   // can be a managed texture.
   D3DSurface shadow;
   D3DSurface_Borrow(&shadow, s);
   shadow.object = s->shadow;
   shadow.shadow = nullptr;
   shadow.pool = D3DPOOL_DEFAULT;
   shadow.kind = SURFACE_KIND_RENDER_TARGET;
   shadow.usage = D3DUSAGE_RENDERTARGET;
   SurfaceImage image = {0, 0, 0};
   const MipSize &m = s->mipSizes[0];
   CopyBox box = {0, 0, 0, m.width, m.height, 1, 0, 0, 0};
   CopyBoxList list = {1, &box};
   D3DSurface_CopyImage(dev, s, &shadow, &image, &image, &list, nullptr);
   return true;
}

void
D3DSurface_StretchCopy(D3DDevice *dev, D3DSurface *src, D3DSurface *dst,
                       const SurfaceImage *srcImage, const SurfaceImage *dstImage,
                       const CopyBox *srcBox, const CopyBox *dstBox, uint32_t filter)
{
   DISPLAY_VERIFY(dev != nullptr && src != nullptr && dst != nullptr && srcBox != nullptr &&
                  dstBox != nullptr);
   D3DRECT9 sr = Box_ToRect(srcBox->x, srcBox->y, srcBox->w, srcBox->h);
   D3DRECT9 dr = Box_ToRect(dstBox->x, dstBox->y, dstBox->w, dstBox->h);
   uint32_t d3dFilter = filter == 1 ? D3DTEXF_LINEAR : D3DTEXF_POINT;
   // StretchRect works only between default-pool surfaces, so a source in another pool is promoted
   // first. The destination must be a render target, and the copy is abandoned if it can't become
   // one.
   if (src->pool != D3DPOOL_DEFAULT) {
      D3DSurface_MakeRenderTarget(dev, src);
   }
   if (!(dst->usage & D3DUSAGE_RENDERTARGET)) {
      D3DSurface_MakeRenderTarget(dev, dst);
      if (!(dst->usage & D3DUSAGE_RENDERTARGET)) {
         return;
      }
   }
   // The level surfaces are fetched after the promotions, since a promotion replaces the object
   // and earlier pointers would refer to the released one.
   IDirect3DSurface9 *s = D3DSurface_GetLevelSurface(src, srcImage);
   IDirect3DSurface9 *d = D3DSurface_GetLevelSurface(dst, dstImage);
   if (s != nullptr && d != nullptr) {
      Dev(dst)->StretchRect(s, &sr, d, &dr, d3dFilter);
   }
   if (s != nullptr) {
      s->Release();
   }
   if (d != nullptr) {
      d->Release();
   }
}

bool
D3DSurface_ReadBack(D3DSurface *s, bool useShadow, MemoryImage *image)
{
   DISPLAY_VERIFY(s != nullptr && image != nullptr);
   if ((s->kind != SURFACE_KIND_TEXTURE && s->kind != SURFACE_KIND_RENDER_TARGET) ||
       s->object == nullptr) {
      return false;
   }
   const MipSize &m = s->mipSizes[0];
   IDirect3DTexture9 *temporary = nullptr;
   IDirect3DSurface9 *level = nullptr;
   // An ordinary texture is locked directly at level 0. A render target, or a request for the
   // shadow, goes through a one-level system-memory texture, because GetRenderTargetData needs a
   // destination there of the same size and format.
   if (!(s->usage & D3DUSAGE_RENDERTARGET) && !useShadow) {
      if (s->kind != SURFACE_KIND_TEXTURE ||
          FAILED(static_cast<IDirect3DTexture9 *>(s->object)->GetSurfaceLevel(0, &level))) {
         DISPLAY_VERIFY(!"read-back without a level surface");
      }
   } else {
      if (FAILED(Dev(s)->CreateTexture(m.width, m.height, 1, 0, s->format, D3DPOOL_SYSTEMMEM,
                                       &temporary, nullptr))) {
         return false;
      }
      DISPLAY_VERIFY(SUCCEEDED(temporary->GetSurfaceLevel(0, &level)));
      IDirect3DSurface9 *from = nullptr;
      // If no shadow was made yet, level 0 of the object itself is read. The extra reference on
      // the shadow matches the one GetLevelSurface returns, so a single Release serves both
      // sources.
      if (useShadow && s->shadow != nullptr) {
         from = s->shadow;
         from->AddRef();
      } else {
         SurfaceImage zero = {0, 0, 0};
         from = D3DSurface_GetLevelSurface(s, &zero);
      }
      HRESULT hr = from != nullptr ? Dev(s)->GetRenderTargetData(from, level) : E_FAIL;
      if (from != nullptr) {
         from->Release();
      }
      if (FAILED(hr)) {
         // The level surface goes first because it keeps its texture alive; in the other order
         // ReleaseLast would find a reference left and log an error.
         level->Release();
         ReleaseLast(temporary, "read-back texture");
         return false;
      }
   }
   bool made = false;
   D3DLOCKED_RECT locked = {};
   if (SUCCEEDED(level->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
      MemoryImage host;
      if (Image_AllocPacked(s->dataDesc, &m, &host) != nullptr) {
         MemoryImage from = {s->dataDesc, m, (uint32_t)locked.Pitch, (uint8_t *)locked.pBits};
         CopyBox box = {0, 0, 0, m.width, m.height, 1, 0, 0, 0};
         CopyBoxList list = {1, &box};
         // The box copy moves rows from the driver's pitch to the packed host layout, since locked
         // rows may carry padding. The caller's image is written only once this is done, so it is
         // unchanged on failure.
         Image_CopyBoxes(&from, &host, &list);
         *image = host;
         made = true;
      }
      level->UnlockRect();
   }
   level->Release();
   if (temporary != nullptr) {
      ReleaseLast(temporary, "read-back texture");
   }
   return made;
}

// This is a shallow copy that adds no reference: object, shadow and size array are shared with s,
// so the header must not be used after they are released or freed.
void
D3DSurface_Borrow(D3DSurface *temporary, const D3DSurface *s)
{
   DISPLAY_VERIFY(temporary != nullptr && s != nullptr);
   *temporary = *s;
   temporary->borrowed = true;
}
