/*
 * platPicture.cpp --
 *
 *    Picture objects over bitmaps (see platPicture.h).
 */
#include "platform/platPicture.h"

#include <atomic>
#include <new>

// Wraps a bitmap handle in a reference-counted automation object and gets the handle back out of
// it. Creation checks the bitmap and hands out one reference; the last Release deletes the object,
// and the bitmap too if the picture owns it.
const IID IID_IPictureDisp = {0x7BF80981, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};

namespace {

class Picture final : public IDispatch {
public:
   Picture(PlatBitmap bitmap, bool own) : bitmap_(bitmap), own_(own) {}
   HRESULT QueryInterface(REFIID iid, void **object) override
   {
      if (object == nullptr) {
         return E_POINTER;
      }
      if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IPictureDisp) {
         *object = static_cast<IDispatch *>(this);
         AddRef();
         return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
   }
   uint32_t AddRef() override { return ++refs_; }
   uint32_t Release() override
   {
      // The decrement's own result decides, since after it another thread's Release may already
      // have freed the object.
      uint32_t left = --refs_;
      if (left == 0) {
         if (own_) {
            PlatGdi_DeleteObject(bitmap_);
         }
         delete this;
      }
      return left;
   }
   HRESULT GetTypeInfoCount(uint32_t *count) override
   {
      *count = 0;
      return S_OK;
   }
   HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, uint32_t *) override
   {
      // The object exposes no automation members; it serves only as a carrier of the handle.
      return DISP_E_MEMBERNOTFOUND;
   }
   PlatBitmap Bitmap() const { return bitmap_; }

private:
   std::atomic<uint32_t> refs_{0};
   PlatBitmap bitmap_;
   bool own_;
};

}  // namespace

HRESULT
PlatPicture_CreateFromBitmap(PlatBitmap bitmap, bool own, IDispatch **picture)
{
   if (picture == nullptr) {
      return E_POINTER;
   }
   *picture = nullptr;
   int32_t width, height;
   // On this and every other failure no picture exists, so the bitmap stays with the caller even
   // when own is true.
   if (bitmap == 0 || !PlatGdi_GetBitmapSize(bitmap, &width, &height)) {
      return E_INVALIDARG;
   }
   Picture *made = new (std::nothrow) Picture(bitmap, own);
   if (made == nullptr) {
      return E_OUTOFMEMORY;
   }
   // The count starts at 0, so this makes the caller's one reference.
   made->AddRef();
   *picture = made;
   return S_OK;
}

PlatBitmap
PlatPicture_GetBitmap(IDispatch *picture)
{
   if (picture == nullptr) {
      return 0;
   }
   /* Every picture made here answers IID_IPictureDisp with its own vtable. */
   IDispatch *asked = nullptr;
   if (FAILED(picture->QueryInterface(IID_IPictureDisp, reinterpret_cast<void **>(&asked)))) {
      return 0;
   }
   // Another implementation may answer the same interface, so the cast checks that the object is
   // really a Picture.
   Picture *own = dynamic_cast<Picture *>(asked);
   PlatBitmap bitmap = own != nullptr ? own->Bitmap() : 0;
   // Balances the QueryInterface above. The returned handle is borrowed: an owning picture deletes
   // it with its last reference.
   asked->Release();
   return bitmap;
}
