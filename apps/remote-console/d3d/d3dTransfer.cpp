/*
 * d3dTransfer.cpp --
 *
 *    The copy engine of the Direct3D 9 back end (see d3dTransfer.h): the
 *    clipping and dispatch of D3DSurface_CopyImage and its paths between
 *    surfaces, buffers and memory views.
 */
#include "remote-console/d3d/d3dTransfer.h"

#include "remote-console/d3d/d3dRenderer.h"

#include <cstdlib>
#include <cstring>

#include "remote-console/display/displaySink.h"
#include "log/log.h"

namespace {

// A view is a surface record over plain memory. It has no Direct3D object, and its bytes are
// reached through viewAddress, so callers test this before they touch object.
bool
IsView(const D3DSurface *s)
{
   return s->kind == SURFACE_KIND_GUEST_MEMORY || s->kind == SURFACE_KIND_HOST_MEMORY;
}

// The range test relies on the order of the kind values: texture, cube, volume and render target
// must stay adjacent. Depth surfaces and buffers fall outside it, and plain surfaces are added
// separately.
bool
IsTextureLike(const D3DSurface *s)
{
   return (s->kind >= SURFACE_KIND_TEXTURE && s->kind <= SURFACE_KIND_RENDER_TARGET) ||
          s->kind == SURFACE_KIND_PLAIN;
}

/* Guest memory has no mapping in this program: such a transfer is skipped, said once. */
bool
SkipGuestView(const D3DSurface *view)
{
   // D3DSurface_Dma leaves viewAddress unset in the views it builds, so Upload, Download and
   // BufferTransfer must call this before they use the address or create objects. The static flag
   // limits the warning to the first such transfer.
   static bool warned;
   if (view->kind != SURFACE_KIND_GUEST_MEMORY) {
      return false;
   }
   if (!warned) {
      warned = true;
      Log_Warning("D3D: transfers through guest memory are not available; skipped\n");
   }
   return true;
}

uint32_t
ViewPitch(const D3DSurface *view)
{
   // A pitch of 0 means tightly packed rows, computed from the view's format and width.
   return view->viewPitch != 0 ? view->viewPitch
                               : Image_PackedPitch(view->dataDesc, view->mipSizes[0].width);
}

MipSize
LevelSize(const D3DSurface *s, const SurfaceImage *image)
{
   MipSize size;
   D3DSurface_ImageSize(s, image, &size);
   return size;
}

/* A box rounded out to whole blocks of the format, back in texels. */
CopyBox
BlockRounded(const FormatDescriptor *desc, const CopyBox &box)
{
   // With 4 by 4 blocks, a box at x 5 and width 2 lies inside block 1 and comes back as x 4, width
   // 4. Direct3D accepts sub-rectangles of block-compressed images just on such boundaries.
   CopyBox blocks, out;
   Box_ToBlocks(desc, &box, &blocks);
   Box_FromBlocks(&out, desc, &blocks);
   return out;
}

/* A one-level system-memory copy of a render-target image for locking. */
struct Staging {
   D3DSurface header;
   MipSize size;
};

bool
MakeStaging(const D3DSurface *s, const SurfaceImage *image, Staging *staging)
{
   staging->size = LevelSize(s, image);
   // The borrowed record supplies the format and descriptors of s. The fields below are then
   // replaced so that it describes one system-memory level and holds no reference to the shadow or
   // object of s. When creation fails, object is still null and the caller has nothing to release.
   D3DSurface_Borrow(&staging->header, s);
   D3DSurface &h = staging->header;
   h.mipSizes = &staging->size;
   h.levels = 1;
   h.pool = D3DPOOL_SYSTEMMEM;
   h.usage = 0;
   h.shadow = nullptr;
   h.object = nullptr;
   IDirect3DDevice9 *dev = s->device->device;
   // A stand-alone render target is staged as a one-level texture too. Its header then says
   // texture, so D3DSurface_Lock accepts it although it refuses the original.
   if (s->kind == SURFACE_KIND_TEXTURE || s->kind == SURFACE_KIND_RENDER_TARGET) {
      IDirect3DTexture9 *t = nullptr;
      if (FAILED(dev->CreateTexture(staging->size.width, staging->size.height, 1, 0, s->format,
                                    D3DPOOL_SYSTEMMEM, &t, nullptr))) {
         return false;
      }
      h.object = t;
      h.kind = SURFACE_KIND_TEXTURE;
      return true;
   }
   DISPLAY_VERIFY(s->kind == SURFACE_KIND_CUBE);
   IDirect3DCubeTexture9 *t = nullptr;
   // The staging cube has six faces, so the caller keeps its face number and resets just the mip
   // level. Level 1 of a 16-texel cube, for instance, gets a one-level cube with an edge of 8.
   if (FAILED(dev->CreateCubeTexture(staging->size.width, 1, 0, s->format, D3DPOOL_SYSTEMMEM, &t,
                                     nullptr))) {
      return false;
   }
   h.object = t;
   h.kind = SURFACE_KIND_CUBE;
   return true;
}

void
MarkDirty(D3DSurface *s, const SurfaceImage *image, const CopyBox &box)
{
   // Needed after a lock with D3DLOCK_NO_DIRTY_UPDATE, since Direct3D was told not to note the
   // change itself. Stand-alone surfaces have no dirty region to extend and fall through to the
   // default case.
   D3DRECT9 rect = Box_ToRect(box.x, box.y, box.w, box.h);
   switch (s->kind) {
   case SURFACE_KIND_TEXTURE:
      static_cast<IDirect3DTexture9 *>(s->object)->AddDirtyRect(&rect);
      break;
   case SURFACE_KIND_CUBE:
      static_cast<IDirect3DCubeTexture9 *>(s->object)->AddDirtyRect(
         CubeFace_ToD3D(image != nullptr ? image->face : 0), &rect);
      break;
   case SURFACE_KIND_VOLUME: {
      D3DBOX b = Box_ToD3DBox(box.x, box.y, box.z, box.w, box.h, box.d);
      static_cast<IDirect3DVolumeTexture9 *>(s->object)->AddDirtyBox(&b);
      break;
   }
   default:
      break;
   }
}

// Copies boxes from a memory view into a surface. An ordinary surface is locked and written
// directly. A render target cannot be locked, so the boxes are written into a system-memory
// staging image and then moved with UpdateSurface, which takes its source from system memory and
// its destination from the default pool.
void
D3DSurface_Upload(D3DSurface *view, D3DSurface *dst, const SurfaceImage *dstImage,
                  const CopyBoxList *list)
{
   DISPLAY_VERIFY(IsTextureLike(dst) && IsView(view));
   if (SkipGuestView(view)) {
      return;
   }
   IDirect3DSurface9 *dstLevel = D3DSurface_GetLevelSurface(dst, dstImage);
   Staging staging;
   D3DSurface *target = dst;
   SurfaceImage image = dstImage != nullptr ? *dstImage : SurfaceImage{0, 0, 0};
   SurfaceImage targetImage = image;
   bool staged = (dst->usage & D3DUSAGE_RENDERTARGET) != 0;
   if (staged) {
      DISPLAY_VERIFY(dst->kind == SURFACE_KIND_TEXTURE || dst->kind == SURFACE_KIND_CUBE ||
                     dst->kind == SURFACE_KIND_RENDER_TARGET);
      if (dstLevel == nullptr || !MakeStaging(dst, &image, &staging)) {
         if (dstLevel != nullptr) {
            dstLevel->Release();
         }
         return;
      }
      target = &staging.header;
      // The staging image has just level 0, so the level is reset while the face stays.
      targetImage.mipmap = 0;
   }
   uint32_t pitch = 0;
   // The whole level is locked because the boxes may lie anywhere in it. Automatic dirty tracking
   // is switched off, and the loop below reports the copied boxes, so a small update does not
   // cause the full level to be sent again.
   uint8_t *bits = D3DSurface_Lock(target, &targetImage, nullptr, D3DLOCK_NO_DIRTY_UPDATE, &pitch);
   if (bits != nullptr) {
      MemoryImage from = {view->dataDesc, view->mipSizes[0], ViewPitch(view), view->viewAddress};
      MemoryImage to = {target->dataDesc, LevelSize(target, &targetImage), pitch, bits};
      Image_CopyBoxes(&from, &to, list);
      for (uint32_t i = 0; i < list->count; i++) {
         MarkDirty(target, &targetImage, BlockRounded(target->surfaceDesc, list->boxes[i]));
      }
      D3DSurface_Unlock(target, &targetImage);
   }
   if (staged) {
      IDirect3DSurface9 *stageLevel = D3DSurface_GetLevelSurface(target, &targetImage);
      // If the lock failed, the staging image holds nothing useful and must not reach dst, but the
      // releases below still have to run.
      if (stageLevel != nullptr && bits != nullptr) {
         // The staging image was never filled from dst, so outside the boxes its contents are
         // undefined. Updating box by box keeps those bytes out of the destination.
         for (uint32_t i = 0; i < list->count; i++) {
            CopyBox b = BlockRounded(target->surfaceDesc, list->boxes[i]);
            D3DRECT9 rect = Box_ToRect(b.x, b.y, b.w, b.h);
            D3DPOINT9 point = {(int32_t)b.x, (int32_t)b.y};
            dst->device->device->UpdateSurface(stageLevel, &rect, dstLevel, &point);
         }
      }
      if (stageLevel != nullptr) {
         stageLevel->Release();
      }
      D3DSurface_ReleaseObjects(target);
   }
   if (dstLevel != nullptr) {
      dstLevel->Release();
   }
}

// The reverse of D3DSurface_Upload. A render target is first read into staging memory, and after
// that both cases share the same read-only lock and box copy.
void
D3DSurface_Download(D3DSurface *src, const SurfaceImage *srcImage, D3DSurface *view,
                    const CopyBoxList *list)
{
   DISPLAY_VERIFY(IsTextureLike(src) && IsView(view));
   if (SkipGuestView(view)) {
      return;
   }
   Staging staging;
   D3DSurface *read = src;
   SurfaceImage image = srcImage != nullptr ? *srcImage : SurfaceImage{0, 0, 0};
   bool staged = (src->usage & D3DUSAGE_RENDERTARGET) != 0;
   if (staged) {
      DISPLAY_VERIFY(src->kind == SURFACE_KIND_TEXTURE || src->kind == SURFACE_KIND_CUBE ||
                     src->kind == SURFACE_KIND_RENDER_TARGET);
      if (!MakeStaging(src, &image, &staging)) {
         return;
      }
      // GetRenderTargetData moves a complete level and wants a system-memory target of equal size
      // and format, which is how MakeStaging builds it. The boxes are applied later, when the
      // locked copy is read.
      SurfaceImage zero = {image.sid, image.face, 0};
      IDirect3DSurface9 *from = D3DSurface_GetLevelSurface(src, &image);
      IDirect3DSurface9 *to = D3DSurface_GetLevelSurface(&staging.header, &zero);
      HRESULT hr = from != nullptr && to != nullptr
                      ? src->device->device->GetRenderTargetData(from, to)
                      : E_FAIL;
      if (from != nullptr) {
         from->Release();
      }
      if (to != nullptr) {
         to->Release();
      }
      // Without data there is nothing to copy, and the view keeps its previous contents.
      if (FAILED(hr)) {
         D3DSurface_ReleaseObjects(&staging.header);
         return;
      }
      read = &staging.header;
      image.mipmap = 0;
   }
   uint32_t pitch = 0;
   uint8_t *bits = D3DSurface_Lock(read, &image, nullptr, D3DLOCK_READONLY, &pitch);
   if (bits != nullptr) {
      MemoryImage from = {read->dataDesc, LevelSize(read, &image), pitch, bits};
      MemoryImage to = {view->dataDesc, view->mipSizes[0], ViewPitch(view), view->viewAddress};
      Image_CopyBoxes(&from, &to, list);
      D3DSurface_Unlock(read, &image);
   }
   if (staged) {
      D3DSurface_ReleaseObjects(&staging.header);
   }
}

// Moves byte ranges between a buffer and a memory view. Boxes are one-dimensional here: x and srcx
// are byte offsets and w is a byte count. In both directions srcx belongs to the side being read
// and x to the side being written.
void
D3DSurface_BufferTransfer(D3DSurface *buffer, D3DSurface *view, const CopyBoxList *list,
                          uint32_t direction, uint8_t flags)
{
   const FormatDescriptor *bufferDesc = SurfaceFormat_Descriptor(SURFACE_FORMAT_BUFFER);
   DISPLAY_VERIFY(buffer->kind == SURFACE_KIND_BUFFER && IsView(view));
   DISPLAY_VERIFY(buffer->dataDesc == view->dataDesc && buffer->dataDesc == bufferDesc);
   if (SkipGuestView(view)) {
      return;
   }
   bool dynamic = (buffer->usage & D3DUSAGE_DYNAMIC) != 0;
   for (uint32_t i = 0; i < list->count; i++) {
      CopyBox b = BlockRounded(bufferDesc, list->boxes[i]);
      if (direction == DMA_TO_SURFACE) {
         // Both hints apply to dynamic buffers alone, and discard wins when the two are set
         // together. A static buffer is locked with 0.
         uint32_t lockFlags = dynamic && (flags & TRANSFER_FLAG_DISCARD)          ? D3DLOCK_DISCARD
                              : dynamic && (flags & TRANSFER_FLAG_UNSYNCHRONIZED) ? D3DLOCK_NOOVERWRITE
                                                                                  : 0;
         // A box with x 16, srcx 0 and w 32 locks bytes 16 to 47 of the buffer and fills them from
         // the start of the view. The returned pointer already stands at byte 16, so b.x is not
         // added again.
         CopyBox range = {b.x, 0, 0, b.w, 1, 1, 0, 0, 0};
         uint8_t *p = D3DSurface_Lock(buffer, nullptr, &range, lockFlags, nullptr);
         if (p != nullptr) {
            memcpy(p, view->viewAddress + b.srcx, b.w);
            D3DSurface_Unlock(buffer, nullptr);
         }
      } else {
         // The roles swap for reading: the buffer is locked at srcx and the view is written at x.
         CopyBox range = {b.srcx, 0, 0, b.w, 1, 1, 0, 0, 0};
         uint8_t *p = D3DSurface_Lock(buffer, nullptr, &range, D3DLOCK_READONLY, nullptr);
         if (p != nullptr) {
            memcpy(view->viewAddress + b.x, p, b.w);
            D3DSurface_Unlock(buffer, nullptr);
         }
      }
   }
}

// The source is locked whole and wrapped as a host view, so this becomes an ordinary transfer into
// dst. The view points into the locked memory and src->mipSizes, so the unlock has to come last.
// Flags of 0 avoid a discard, which keeps the bytes of dst outside the boxes.
void
D3DSurface_BufferCopy(D3DSurface *src, D3DSurface *dst, const CopyBoxList *list)
{
   DISPLAY_VERIFY(src->dataDesc == dst->dataDesc &&
                  src->dataDesc == SurfaceFormat_Descriptor(SURFACE_FORMAT_BUFFER));
   uint8_t *bits = D3DSurface_Lock(src, nullptr, nullptr, D3DLOCK_READONLY, nullptr);
   if (bits == nullptr) {
      return;
   }
   D3DSurface view;
   D3DSurface_HostView(&view, src->dataDesc, &src->mipSizes[0], bits, 0);
   D3DSurface_BufferTransfer(dst, &view, list, DMA_TO_SURFACE, 0);
   D3DSurface_Unlock(src, nullptr);
}

// Decides whether a destination format may be the target of a converting StretchRect or of a drawn
// copy. StretchRect between equal formats does not ask this list, but the drawn copy does.
bool
IsStretchFormat(D3DFORMAT f)
{
   switch (f) {
   case 20: case 21: case 22: case 23: case 24: case 25: case 31: case 32: case 33: case 35:
   case 36: case 113: case 116:
      return true;
   default:
      return false;
   }
}

// Picks one of several routes, and their order matters. Differing formats that involve blocks are
// converted first, because a byte copy would mix layouts. A destination outside the default pool
// is written through a lock. What remains has a default-pool destination and tries StretchRect,
// then drawing, and finally a locked source fed to D3DSurface_Upload.
void
D3DSurface_SurfaceCopy(D3DDevice *dev, D3DSurface *src, const SurfaceImage *srcImage,
                       D3DSurface *dst, const SurfaceImage *dstImage, const CopyBoxList *list)
{
   bool srcBlock = D3DFormat_IsBlock(src->format), dstBlock = D3DFormat_IsBlock(dst->format);
   if ((srcBlock || dstBlock) && src->format != dst->format) {
      IDirect3DSurface9 *from = D3DSurface_GetLevelSurface(src, srcImage);
      IDirect3DSurface9 *to = D3DSurface_GetLevelSurface(dst, dstImage);
      if (from != nullptr && to != nullptr) {
         for (uint32_t i = 0; i < list->count; i++) {
            const CopyBox &b = list->boxes[i];
            D3DRECT9 dr = Box_ToRect(b.x, b.y, b.w, b.h);
            D3DRECT9 sr = Box_ToRect(b.srcx, b.srcy, b.w, b.h);
            D3DDevice_LoadSurface(dev, to, &dr, from, &sr);
         }
         // Direct3D 9 records dirty regions for the top level, so a change to a lower level does
         // not mark the texture. Passing null marks the whole image, or the whole face of a cube.
         if (dstImage != nullptr && dstImage->mipmap != 0) {
            if (dst->kind == SURFACE_KIND_TEXTURE) {
               static_cast<IDirect3DTexture9 *>(dst->object)->AddDirtyRect(nullptr);
            } else if (dst->kind == SURFACE_KIND_CUBE) {
               static_cast<IDirect3DCubeTexture9 *>(dst->object)
                  ->AddDirtyRect(CubeFace_ToD3D(dstImage->face), nullptr);
            } else if (dst->kind == SURFACE_KIND_VOLUME) {
               static_cast<IDirect3DVolumeTexture9 *>(dst->object)->AddDirtyBox(nullptr);
            }
         }
      }
      if (from != nullptr) {
         from->Release();
      }
      if (to != nullptr) {
         to->Release();
      }
      return;
   }
   if (dst->pool != D3DPOOL_DEFAULT) {
      uint32_t pitch = 0;
      uint8_t *bits = D3DSurface_Lock(dst, dstImage, nullptr, 0, &pitch);
      if (bits == nullptr) {
         return;
      }
      D3DSurface view;
      MipSize size = LevelSize(dst, dstImage);
      // The locked destination is presented as host memory, so D3DSurface_Download does the rest,
      // including staging when src is a render target. Here the pitch must be passed on, since
      // locked rows need not be packed.
      D3DSurface_HostView(&view, dst->dataDesc, &size, bits, pitch);
      D3DSurface_Download(src, srcImage, &view, list);
      D3DSurface_Unlock(dst, dstImage);
      return;
   }
   // StretchRect works between default-pool surfaces, and dst is known to be in that pool by now.
   // Volumes have no level surface to stretch into, and block formats take another route. Equal
   // formats need no conversion, so the list is consulted just for differing ones.
   if (src->pool == D3DPOOL_DEFAULT && !srcBlock && !dstBlock && dst->kind != SURFACE_KIND_VOLUME &&
       (dst->format == src->format || IsStretchFormat(dst->format))) {
      for (uint32_t i = 0; i < list->count; i++) {
         const CopyBox &b = list->boxes[i];
         CopyBox from = {b.srcx, b.srcy, b.srcz, b.w, b.h, b.d, 0, 0, 0};
         CopyBox to = {b.x, b.y, b.z, b.w, b.h, b.d, 0, 0, 0};
         D3DSurface_StretchCopy(dev, src, dst, srcImage, dstImage, &from, &to, 0);
      }
      return;
   }
   bool textureSource = src->kind == SURFACE_KIND_TEXTURE || src->kind == SURFACE_KIND_CUBE ||
                        src->kind == SURFACE_KIND_VOLUME;
   // A managed texture cannot be a StretchRect source but can be bound and sampled, so it is drawn
   // instead. This needs a destination that already has render-target usage.
   if ((src->pool == D3DPOOL_DEFAULT || src->pool == D3DPOOL_MANAGED) && textureSource &&
       dst->kind != SURFACE_KIND_VOLUME && IsStretchFormat(dst->format) &&
       (dst->usage & D3DUSAGE_RENDERTARGET)) {
      /* A texture drawn into a render target. */
      IDirect3DSurface9 *to = D3DSurface_GetLevelSurface(dst, dstImage);
      if (to == nullptr) {
         return;
      }
      MipSize from = LevelSize(src, srcImage), into = LevelSize(dst, dstImage);
      // The extent is that of the source level, not of level 0, because the source boxes are given
      // in that level's texels.
      D3DBOX extent = Box_ToD3DBox(0, 0, 0, from.width, from.height, from.depth);
      uint32_t type = src->kind == SURFACE_KIND_CUBE     ? D3DRTYPE_CUBETEXTURE
                      : src->kind == SURFACE_KIND_VOLUME ? D3DRTYPE_VOLUMETEXTURE
                                                         : D3DRTYPE_TEXTURE;
      uint32_t face = srcImage != nullptr ? CubeFace_ToD3D(srcImage->face) : 0;
      uint32_t level = srcImage != nullptr ? srcImage->mipmap : 0;
      for (uint32_t i = 0; i < list->count; i++) {
         D3DBOX dstBox, srcBox;
         CopyBox_Split(&list->boxes[i], &dstBox, &srcBox);
         D3DDevice_DrawCopy(dev, src->object, type, &extent, face, level, to, into.width,
                            into.height, &srcBox, &dstBox);
      }
      to->Release();
      return;
   }
   // Last resort: read the source through a lock and upload it. The view refers to the locked bits
   // and to the local size, so src stays locked until the upload has returned.
   uint32_t pitch = 0;
   uint8_t *bits = D3DSurface_Lock(src, srcImage, nullptr, D3DLOCK_READONLY, &pitch);
   if (bits == nullptr) {
      return;
   }
   D3DSurface view;
   MipSize size = LevelSize(src, srcImage);
   D3DSurface_HostView(&view, src->dataDesc, &size, bits, pitch);
   D3DSurface_Upload(&view, dst, dstImage, list);
   D3DSurface_Unlock(src, srcImage);
}

}  // namespace

// Wraps caller memory in a surface record so the copy paths can treat it as one side of a
// transfer. The view owns nothing: address and extent must outlive it, since mipSizes keeps the
// caller's pointer. A pitch of 0 stands for packed rows.
void
D3DSurface_HostView(D3DSurface *view, const FormatDescriptor *desc, const MipSize *extent,
                    uint8_t *address, uint32_t pitch)
{
   DISPLAY_VERIFY(view != nullptr && desc != nullptr && extent != nullptr);
   *view = {};
   view->dataDesc = view->surfaceDesc = desc;
   view->kind = SURFACE_KIND_HOST_MEMORY;
   view->mipSizes = const_cast<MipSize *>(extent);
   view->levels = 1;
   view->viewAddress = address;
   view->viewPitch = pitch;
   view->borrowed = true;
}

// Clips the boxes against both images and dispatches on the two kinds. The null arguments for an
// image occur on the view side, which has a single level. Pairs without a branch, such as two
// views or a buffer and a texture, copy nothing.
void
D3DSurface_CopyImage(D3DDevice *dev, D3DSurface *src, D3DSurface *dst,
                     const SurfaceImage *srcImage, const SurfaceImage *dstImage,
                     const CopyBoxList *list, const uint8_t *transferFlags)
{
   DISPLAY_VERIFY(dev != nullptr && src != nullptr && dst != nullptr && list != nullptr);
   MipSize srcExtent = LevelSize(src, srcImage);
   MipSize dstExtent = LevelSize(dst, dstImage);
   CopyBoxList clipped;
   if (!BoxList_Clip(&srcExtent, &dstExtent, list, &clipped)) {
      return;
   }
   // Views are let through without an object. A real surface may lack one after a failed creation
   // or during a device reset, and then the copy is dropped.
   if (clipped.count != 0 && (IsView(src) || src->object != nullptr) &&
       (IsView(dst) || dst->object != nullptr)) {
      if (IsView(dst) && IsTextureLike(src)) {
         D3DSurface_Download(src, srcImage, dst, &clipped);
      } else if (IsView(dst) && src->kind == SURFACE_KIND_BUFFER) {
         D3DSurface_BufferTransfer(src, dst, &clipped, DMA_FROM_SURFACE, 0);
      } else if (IsTextureLike(dst) && IsView(src)) {
         D3DSurface_Upload(src, dst, dstImage, &clipped);
      } else if (IsTextureLike(dst) && IsTextureLike(src)) {
         D3DSurface_SurfaceCopy(dev, src, srcImage, dst, dstImage, &clipped);
      } else if (dst->kind == SURFACE_KIND_BUFFER && IsView(src)) {
         // This is the one path that uses the transfer flags. The other branches have no use for
         // discard or unsynchronized hints.
         D3DSurface_BufferTransfer(dst, src, &clipped, DMA_TO_SURFACE,
                        transferFlags != nullptr ? *transferFlags : 0);
      } else if (dst->kind == SURFACE_KIND_BUFFER && src->kind == SURFACE_KIND_BUFFER) {
         D3DSurface_BufferCopy(src, dst, &clipped);
      }
   }
   // The clipped list is a separate heap array, released here on both the copied and the dropped
   // path. The caller's list is left as it was.
   free(clipped.boxes);
}

// Describes the guest side as a view and hands the work to D3DSurface_CopyImage. The view has a
// region and offset but no host address, so the paths below recognise its kind and skip the
// transfer.
void
D3DSurface_Dma(D3DDevice *dev, D3DSurface *surface, uint32_t direction, const GuestPointer *guest,
               const SurfaceImage *image, const CopyBoxList *list, const DmaSuffix *suffix)
{
   DISPLAY_VERIFY(dev != nullptr && surface != nullptr && guest != nullptr && image != nullptr &&
                  list != nullptr && suffix != nullptr);
   if (surface->object == nullptr || image->mipmap >= surface->levels) {
      return;
   }
   MipSize size = LevelSize(surface, image);
   D3DSurface view = {};
   view.dataDesc = surface->dataDesc;
   view.surfaceDesc = surface->surfaceDesc;
   view.device = dev;
   view.kind = SURFACE_KIND_GUEST_MEMORY;
   view.mipSizes = &size;
   view.levels = 1;
   view.viewRegion = guest->region;
   view.viewOffset = guest->offset;
   view.viewPitch = guest->pitch;
   view.borrowed = true;
   MipSize need;
   BoxList_Extent(list->count, list->boxes, &need, nullptr);
   // The limit is checked against the list as a whole before dispatch, so a refused transfer moves
   // none of its boxes.
   if (Image_ByteSize(view.dataDesc, &need, guest->pitch) > suffix->maximumOffset) {
      return;
   }
   uint8_t flags = suffix->flags;
   if (direction == DMA_TO_SURFACE) {
      D3DSurface_CopyImage(dev, &view, surface, nullptr, image, list, &flags);
      return;
   }
   if (direction != DMA_FROM_SURFACE) {
      return;
   }
   CopyBox local[7];
   // Lists of up to seven boxes use the stack array and need no allocation. The comparison with
   // local at the end decides whether there is something to free.
   CopyBox *mirrored = list->count <= 7 ? local : (CopyBox *)malloc(sizeof(CopyBox) * list->count);
   if (mirrored == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      const CopyBox &b = list->boxes[i];
      // Boxes arrive with x, y, z on the surface and srcx, srcy, srcz in guest memory, for both
      // directions. D3DSurface_CopyImage expects the source in the src fields, so a download swaps
      // them: x 8, srcx 0, w 16 becomes x 0, srcx 8, w 16.
      mirrored[i] = {b.srcx, b.srcy, b.srcz, b.w, b.h, b.d, b.x, b.y, b.z};
   }
   CopyBoxList mirror = {list->count, mirrored};
   D3DSurface_CopyImage(dev, surface, &view, image, nullptr, &mirror, nullptr);
   if (mirrored != local) {
      free(mirrored);
   }
}

// Moves the complete contents between a surface and one packed buffer: direction 1 fills the
// surface, 2 reads it. Images follow each other by face and then by level. The buffer must be
// large enough for their packed sizes together, as no length is passed to check against.
void
D3DSurface_WholeTransfer(D3DDevice *dev, D3DSurface *surface, uint8_t *buffer, uint32_t direction)
{
   DISPLAY_VERIFY(dev != nullptr && surface != nullptr && buffer != nullptr);
   if (direction != 1 && direction != 2) {
      return;
   }
   uint8_t *position = buffer;
   for (uint32_t face = 0; face < 6; face++) {
      for (uint32_t level = 0; level < surface->levels; level++) {
         SurfaceImage image = {0, face, level};
         MipSize size = LevelSize(surface, &image);
         // The loop runs over six faces for every kind. A plain texture reports empty sizes for
         // faces 1 to 5, and these take no room in the buffer.
         if (size.width == 0 || size.height == 0 || size.depth == 0) {
            continue;
         }
         D3DSurface view;
         D3DSurface_HostView(&view, surface->dataDesc, &size, position, 0);
         CopyBox box = {0, 0, 0, size.width, size.height, size.depth, 0, 0, 0};
         CopyBoxList list = {1, &box};
         if (direction == 1) {
            D3DSurface_CopyImage(dev, &view, surface, nullptr, &image, &list, nullptr);
         } else {
            D3DSurface_CopyImage(dev, surface, &view, &image, nullptr, &list, nullptr);
         }
         // The step depends on the image size and not on whether the copy succeeded, so later
         // images keep their places. For a 16 by 16 texture with an 8 by 8 second level at 4 bytes
         // per texel, level 1 starts at byte 1024 and the end is 1280.
         position += Image_ByteSize(surface->dataDesc, &size, 0);
      }
   }
}
