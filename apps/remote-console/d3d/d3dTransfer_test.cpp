/*
 * d3dTransfer_test.cpp --
 *
 *    The copy engine against the recording Direct3D 9: the dispatch of
 *    destination and source kinds, uploads into render targets through
 *    staging, block-compressed copies, buffer lock flags, guest transfers
 *    with their mirrored boxes, and whole-surface transfers.
 */
#include "remote-console/d3d/d3dTransfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "remote-console/d3d/d3dTestRig.h"
#include "testsupport/logCapture.h"

namespace {

using d3dtest::D3DTest;

// Copies small surfaces through the engine and checks both the bytes that arrive and the Direct3D
// calls that the recording layer logged. HostImage is the memory side of a copy: patterned bytes
// with a host-memory view over them, usable as source or destination. The fixture defines the
// surfaces, and several tests clear the log just before a copy so that calls logged while defining
// surfaces do not count. Boxes list the destination origin, then the extent, then the source
// origin.
struct HostImage {
   std::vector<uint8_t> bytes;
   MipSize size;
   D3DSurface view;
   HostImage(const FormatDescriptor *desc, uint32_t w, uint32_t h) : size{w, h, 1}
   {
      // The view set up below points into this vector, so the vector must keep its size and place
      // for as long as the view is used.
      bytes.resize(Image_ByteSize(desc, &size, 0));
      for (size_t i = 0; i < bytes.size(); i++) {
         // The step 7 is odd, so the values 1, 8, 15 and on do not repeat within 256 bytes. An 8x8
         // image of 4-byte texels has exactly 256, so a misplaced texel shows up in a comparison.
         bytes[i] = (uint8_t)(i * 7 + 1);
      }
      D3DSurface_HostView(&view, desc, &size, bytes.data(), 0);
   }
};

TEST_F(D3DTest, DispatchOnDestinationAndSourceKinds)
{
   const FormatDescriptor *argb = SurfaceFormat_Descriptor(2);
   const FormatDescriptor *buf = SurfaceFormat_Descriptor(37);
   D3DSurface *tex = Define(0x20, 2, {{4, 4, 1}});
   D3DSurface *tex2 = Define(0x20, 2, {{4, 4, 1}});
   D3DSurface *vb = Define(0, 37, {{16, 1, 1}});
   D3DSurface *vb2 = Define(0, 37, {{16, 1, 1}});
   HostImage pixels(argb, 4, 4), out(argb, 4, 4), bytes(buf, 16, 1), bytesOut(buf, 16, 1);
   // Both outputs start at zero, so the comparisons at the end can pass only if the copies wrote
   // them.
   memset(out.bytes.data(), 0, out.bytes.size());
   memset(bytesOut.bytes.data(), 0, bytesOut.bytes.size());
   CopyBox whole = {0, 0, 0, 4, 4, 1, 0, 0, 0}, range = {0, 0, 0, 16, 1, 1, 0, 0, 0};
   CopyBoxList w = {1, &whole}, r = {1, &range};

   // The steps depend on their order: the pixels go into tex, from there into tex2 and then out,
   // and the buffer bytes take the same kind of route. The two final comparisons therefore cover
   // all the hops at once. A null call marks a pair of kinds that must reach Direct3D with no call
   // at all.
   struct Step {
      D3DSurface *src, *dst;
      CopyBoxList *list;
      const char *call;
   } steps[] = {
      {&pixels.view, tex, &w, "Texture::LockRect 0 whole 0x0"},   /* upload (managed: flags 0) */
      {tex, tex2, &w, "Texture::LockRect 0 whole 0x0"},            /* into a managed surface */
      {tex2, &out.view, &w, "Texture::LockRect 0 whole 0x0"},      /* download */
      {&bytes.view, vb, &r, "VertexBuffer::Lock 0 16 0x0"},
      {vb, vb2, &r, "VertexBuffer::Lock 0 0 0x10"},   /* dynamic: read-only kept */
      {vb2, &bytesOut.view, &r, "VertexBuffer::Lock 0 16 0x10"},
      {&pixels.view, &out.view, &w, nullptr},                      /* no path */
      {vb, tex, &w, nullptr},
   };
   for (const Step &s : steps) {
      PlatD3d9_ClearLog();
      D3DSurface_CopyImage(&dev, s.src, s.dst, nullptr, nullptr, s.list, nullptr);
      if (s.call == nullptr) {
         EXPECT_TRUE(PlatD3d9_Log().empty()) << Joined();
      } else {
         EXPECT_TRUE(Logged(s.call)) << Joined();
      }
   }
   EXPECT_EQ(pixels.bytes, out.bytes);
   EXPECT_EQ(bytes.bytes, bytesOut.bytes);
}

TEST_F(D3DTest, RenderTargetsAreUploadedThroughSystemMemoryStaging)
{
   const FormatDescriptor *argb = SurfaceFormat_Descriptor(2);
   D3DSurface *rt = Define(0x60, 2, {{8, 8, 1}});
   HostImage pixels(argb, 8, 8);
   // A 4x2 block goes from (1, 1) in memory to (2, 3) in the target. The differing origins reveal
   // a copy that mixes up the two sides.
   CopyBox box = {2, 3, 0, 4, 2, 1, 1, 1, 0};
   CopyBoxList list = {1, &box};
   D3DSurface_CopyImage(&dev, &pixels.view, rt, nullptr, nullptr, &list, nullptr);
   EXPECT_TRUE(Logged("CreateTexture 8 8 1 0x0 21 2"));
   // The staging rectangle already uses the destination's coordinates: right is 2 + 4 = 6 and
   // bottom is 3 + 2 = 5.
   EXPECT_TRUE(Logged("UpdateSurface 2,3,6,5 2,3"));
   EXPECT_EQ(0u, Count("Surface::LockRect"));
   uint8_t *bits;
   uint32_t pitch, w, h;
   ASSERT_TRUE(PlatD3d9_SurfaceBytes(static_cast<IDirect3DSurface9 *>(rt->object), &bits, &pitch,
                                     &w, &h));
   // The source is packed, so its rows are 8 * 4 = 32 bytes apart, while the target has its own
   // pitch. One box row is 4 texels, 16 bytes.
   EXPECT_EQ(0, memcmp(bits + 3 * pitch + 2 * 4, &pixels.bytes[1 * 32 + 1 * 4], 16));
   // Texel 6 of row 3 is the first one right of the box and must stay untouched.
   EXPECT_EQ(0, bits[3 * pitch + 6 * 4]);

   /* And read back through GetRenderTargetData, the boxes mirrored by the caller. */
   HostImage out(argb, 8, 8);
   memset(out.bytes.data(), 0, out.bytes.size());
   CopyBox back = {1, 1, 0, 4, 2, 1, 2, 3, 0};
   CopyBoxList backList = {1, &back};
   D3DSurface_CopyImage(&dev, rt, &out.view, nullptr, nullptr, &backList, nullptr);
   EXPECT_TRUE(Logged("GetRenderTargetData"));
   EXPECT_EQ(0, memcmp(&out.bytes[1 * 32 + 1 * 4], &pixels.bytes[1 * 32 + 1 * 4], 16));
}

TEST_F(D3DTest, BlockCompressedCopiesTakeTheLoadOnlyBetweenDifferentFormats)
{
   PlatD3d9_SetLoadConverter(&D3DFormat_ConvertRows);
   D3DSurface *a = Define(0x20, 15, {{8, 8, 1}});
   D3DSurface *b = Define(0x20, 15, {{8, 8, 1}});
   D3DSurface *c = Define(0x20, 2, {{8, 8, 1}});
   CopyBox box = {0, 0, 0, 8, 8, 1, 0, 0, 0};
   CopyBoxList list = {1, &box};
   D3DSurface_CopyImage(&dev, a, b, nullptr, nullptr, &list, nullptr);
   EXPECT_EQ(0u, Count("D3DXLoadSurfaceFromSurface"));
   // Equal formats need one lock for the source and one for the destination; the blocks are copied
   // as they are.
   EXPECT_EQ(2u, Count("Texture::LockRect"));
   D3DSurface_CopyImage(&dev, a, c, nullptr, nullptr, &list, nullptr);
   EXPECT_TRUE(Logged("D3DXLoadSurfaceFromSurface 0,0,8,8 0,0,8,8 0x2 0x0"));

   /* The load converts between plain formats through the row conversion. */
   D3DSurface *d = Define(0x20, 3, {{2, 1, 1}});
   // Both texels lie in the first row, so the pitch can be ignored here.
   uint32_t *p = (uint32_t *)D3DSurface_Lock(c, nullptr, nullptr, 0, nullptr);
   p[0] = 0xFFFFFFFF;
   p[1] = 0xFF0000FF;
   D3DSurface_Unlock(c, nullptr);
   IDirect3DSurface9 *from = D3DSurface_GetLevelSurface(c, nullptr);
   IDirect3DSurface9 *to = D3DSurface_GetLevelSurface(d, nullptr);
   D3DRECT9 rect = {0, 0, 2, 1};
   ASSERT_TRUE(D3DDevice_LoadSurface(&dev, to, &rect, from, &rect));
   uint8_t *bits;
   uint32_t pitch, w, h;
   ASSERT_TRUE(PlatD3d9_SurfaceBytes(to, &bits, &pitch, &w, &h));
   // The 16-bit texels are put together low byte first. White sets all the bits, and blue fills
   // just the low five.
   EXPECT_EQ(0xFFFF, bits[0] | bits[1] << 8);
   EXPECT_EQ(0x001F, bits[2] | bits[3] << 8);
   from->Release();
   to->Release();
}

TEST_F(D3DTest, BufferUploadLockFlagsFollowTheTransferFlags)
{
   Open(true);
   const FormatDescriptor *buf = SurfaceFormat_Descriptor(37);
   HostImage bytes(buf, 16, 1);
   CopyBox range = {4, 0, 0, 8, 1, 1, 2, 0, 0};
   CopyBoxList list = {1, &range};
   // The discard flag wins when both flags are given. Lock flag 0x2000 is Direct3D's discard and
   // 0x1000 its no-overwrite; a buffer that is not dynamic is locked with neither.
   struct Case {
      uint16_t flags;
      uint8_t transfer;
      const char *lock;
   } cases[] = {
      {0, TRANSFER_FLAG_DISCARD | TRANSFER_FLAG_UNSYNCHRONIZED, "VertexBuffer::Lock 4 8 0x2000"},
      {0, TRANSFER_FLAG_UNSYNCHRONIZED, "VertexBuffer::Lock 4 8 0x1000"},
      {0, 0, "VertexBuffer::Lock 4 8 0x0"},
      {0x2, TRANSFER_FLAG_DISCARD, "VertexBuffer::Lock 4 8 0x0"},   /* static: not dynamic */
   };
   for (const Case &c : cases) {
      // Each case defines a new buffer, so the byte check below cannot pass on data left by the
      // case before it.
      D3DSurface *vb = Define(c.flags, 37, {{16, 1, 1}});
      PlatD3d9_ClearLog();
      D3DSurface_CopyImage(&dev, &bytes.view, vb, nullptr, nullptr, &list, &c.transfer);
      EXPECT_TRUE(Logged(c.lock)) << Joined();
      uint8_t *bits;
      uint32_t size;
      ASSERT_TRUE(PlatD3d9_BufferBytes(vb->object, &bits, &size));
      // Source bytes 2 to 9 must land at offsets 4 to 11, which is also the range that the lock
      // names.
      EXPECT_EQ(0, memcmp(bits + 4, bytes.bytes.data() + 2, 8));
   }
   /* A managed buffer ignores both. */
   Open(false);
   D3DSurface *managed = Define(0x2, 37, {{16, 1, 1}});
   EXPECT_EQ(1u, managed->pool);
   uint8_t discard = TRANSFER_FLAG_DISCARD;
   D3DSurface_CopyImage(&dev, &bytes.view, managed, nullptr, nullptr, &list, &discard);
   EXPECT_TRUE(Logged("VertexBuffer::Lock 4 8 0x0"));
}

TEST_F(D3DTest, GuestTransfersAreSkippedWithOneWarningAndTheirBoxesMirrored)
{
   LogCapture log;
   D3DSurface *tex = Define(0x20, 2, {{16, 16, 1}});
   std::vector<CopyBox> boxes;
   for (uint32_t i = 0; i < 8; i++) {
      // Box i has its source origin in row i and its destination in column i, so the last box
      // reaches down to source row 7.
      boxes.push_back({i, 0, 0, 1, 1, 1, 0, i, 0});
   }
   CopyBoxList list = {(uint32_t)boxes.size(), boxes.data()};
   GuestPointer guest = {1, 0, 64};
   DmaSuffix suffix = {64 * 16, 0};
   SurfaceImage image = {0, 0, 0};
   PlatD3d9_ClearLog();
   D3DSurface_Dma(&dev, tex, DMA_FROM_SURFACE, &guest, &image, &list, &suffix);
   D3DSurface_Dma(&dev, tex, DMA_TO_SURFACE, &guest, &image, &list, &suffix);
   EXPECT_EQ(0u, Count("Texture::LockRect"));
   EXPECT_EQ(1u, log.Count("guest memory are not available"));

   /* Boxes needing more than the maximum offset are ignored whole; so are missing levels. */
   DmaSuffix tight = {64 * 7, 0};
   D3DSurface_Dma(&dev, tex, DMA_TO_SURFACE, &guest, &image, &list, &tight);
   SurfaceImage level5 = {0, 0, 5};
   D3DSurface_Dma(&dev, tex, DMA_TO_SURFACE, &guest, &level5, &list, &suffix);
   EXPECT_EQ(1u, log.Count("guest memory are not available"));
}

TEST_F(D3DTest, WholeTransferWalksFacesAndLevelsPacked)
{
   D3DSurface *cube = Define(0x1, 2, {{4, 4, 1}, {2, 2, 1}});
   uint64_t size = D3DSurface_ByteSize(cube);
   // A 4x4 level takes 64 bytes and a 2x2 level 16, so six faces make 480 bytes with no padding
   // between rows, levels or faces.
   ASSERT_EQ(6u * (64 + 16), size);
   std::vector<uint8_t> in(size), out(size, 0);
   for (size_t i = 0; i < in.size(); i++) {
      in[i] = (uint8_t)(i * 13 + 5);
   }
   D3DSurface_WholeTransfer(&dev, cube, in.data(), 1);
   D3DSurface_WholeTransfer(&dev, cube, out.data(), 2);
   EXPECT_EQ(in, out);
   PlatD3d9_ClearLog();
   // Direction 3 is neither of the two known values, so the transfer must end before it locks
   // anything.
   D3DSurface_WholeTransfer(&dev, cube, out.data(), 3);
   EXPECT_TRUE(PlatD3d9_Log().empty());
}

}  // namespace
