/*
 * d3dSurface_test.cpp --
 *
 *    Surface records against the recording Direct3D 9: the choice of kind,
 *    usage and pool, creation with its fallback, locking, promotion and
 *    demotion with their copies, buffer re-typing, device reset, sizes
 *    and the format tables.
 */
#include "remote-console/d3d/d3dSurface.h"

#include <gtest/gtest.h>

#include <cstring>

#include "remote-console/d3d/d3dTestRig.h"
#include "thread/vthread.h"
#include "remote-console/d3d/d3dTransfer.h"
#include "platform/platDynLib.h"
#include "testsupport/logCapture.h"

namespace {

using d3dtest::D3DTest;

TEST_F(D3DTest, KindUsageAndPoolFollowFlagsAndFormats)
{
   // In a row, flags, format and sizes go into the definition, and create is the exact log line
   // that must appear. Logged compares whole lines, so a changed argument fails the row even when
   // kind, usage and pool still match. The what text labels failures.
   struct Case {
      const char *what;
      uint16_t flags;
      uint32_t format;
      std::vector<MipSize> sizes;
      bool refuseDepthTexture;
      uint32_t kind, usage, pool;
      const char *create;
   } cases[] = {
      {"dynamic buffer", 0, 37, {{64, 1, 1}}, false, 8, 0x200, 0,
       "CreateVertexBuffer 64 0x200 0 0"},
      {"static write-only buffer", 0x102, 37, {{64, 1, 1}}, false, 8, 0x8, 1,
       "CreateVertexBuffer 64 0x8 0 1"},
      {"depth", 0, 9, {{8, 8, 1}}, false, 7, 0x2, 0, "CreateDepthStencilSurface 8 8 75 0 0 0"},
      {"depth with texture hints", 0xA0, 9, {{8, 8, 1}}, false, 3, 0x2, 0,
       "CreateTexture 8 8 1 0x2 75 0"},
      {"depth texture refused", 0xA0, 9, {{8, 8, 1}}, true, 7, 0x2, 0,
       "CreateDepthStencilSurface 8 8 75 0 0 0"},
      {"volume", 0, 2, {{8, 8, 4}}, false, 5, 0, 1, "CreateVolumeTexture 8 8 4 1 0x0 21 1"},
      {"YUY2", 0, 43, {{8, 8, 1}}, false, 9, 0, 0, "CreateOffscreenPlainSurface 8 8 844715353 0"},
      {"UYVY", 0, 42, {{8, 8, 1}}, false, 9, 0, 0, "CreateOffscreenPlainSurface 8 8 1498831189 0"},
      {"YUY2 texture", 0x20, 43, {{8, 8, 1}}, false, 3, 0, 1, "CreateTexture 8 8 1 0x0 844715353 1"},
      {"one-level render target", 0x60, 2, {{8, 8, 1}}, false, 6, 0x1, 0,
       "CreateRenderTarget 8 8 21 0 0 0"},
      {"two-level render target", 0x60, 2, {{8, 8, 1}, {4, 4, 1}}, false, 3, 0x1, 0,
       "CreateTexture 8 8 2 0x1 21 0"},
      {"plain texture", 0x20, 2, {{8, 8, 1}}, false, 3, 0, 1, "CreateTexture 8 8 1 0x0 21 1"},
   };
   for (const Case &c : cases) {
      // The refusal list and the log outlive a pass, so both are reset here. Otherwise the refusal
      // from one row would change the next, and a line logged by an earlier row could satisfy a
      // later one. The surfaces themselves stay alive until TearDown.
      PlatD3d9_GetScript()->refusedFormats.clear();
      if (c.refuseDepthTexture) {
         // The entry names format 75 with usage 0x2 as a texture, which is what the row above it
         // asks for successfully. With the same flags 0xA0 the record must now fall back to a
         // depth-stencil surface, kind 7 instead of 3.
         PlatD3d9_GetScript()->refusedFormats.push_back({75, 0x2, D3DRTYPE_TEXTURE});
      }
      PlatD3d9_ClearLog();
      D3DSurface *s = Define(c.flags, c.format, c.sizes);
      EXPECT_EQ(c.kind, s->kind) << c.what;
      EXPECT_EQ(c.usage, s->usage) << c.what;
      EXPECT_EQ(c.pool, s->pool) << c.what;
      EXPECT_NE(nullptr, s->object) << c.what;
      EXPECT_TRUE(Logged(c.create)) << c.what << "\n" << Joined();
   }
}

TEST_F(D3DTest, ExtendedModeStartsDynamicInTheDefaultPool)
{
   // SetUp has already opened a plain device, so this releases it and opens an extended one before
   // a surface exists. Flags 0x20 with format 2 gave usage 0 and pool 1 in the table above.
   // Direct3D 9Ex has no managed pool, so here the same request must end up in pool 0.
   Open(true);
   D3DSurface *s = Define(0x20, 2, {{4, 4, 1}});
   EXPECT_EQ(3u, s->kind);
   EXPECT_EQ(0x200u, s->usage);
   EXPECT_EQ(0u, s->pool);
}

TEST_F(D3DTest, CubeLevelsAreTheLargestOfItsFacesAndSizesCoverSixFaces)
{
   // The last argument gives level counts per face and overrides the count Define takes from the
   // sizes. Face 1 has the most, 3, so the whole cube gets three levels although face 0 asks for
   // one.
   D3DSurface *s = Define(0x1, 2, {{16, 16, 1}, {8, 8, 1}, {4, 4, 1}}, {1, 3, 2, 1, 1, 1});
   EXPECT_EQ(4u, s->kind);
   EXPECT_EQ(3u, s->levels);
   EXPECT_TRUE(Logged("CreateCubeTexture 16 3 0x0 21 1"));
   // Six faces of 256 + 64 + 16 texels at 4 bytes make 8064 bytes. The count covers the levels
   // created, not the uneven counts in the definition.
   EXPECT_EQ(6u * (16 * 16 + 8 * 8 + 4 * 4) * 4, D3DSurface_ByteSize(s));
   D3DSurface *t = Define(0x20, 2, {{16, 16, 1}, {8, 8, 1}});
   EXPECT_EQ((16u * 16 + 8 * 8) * 4, D3DSurface_ByteSize(t));
   // The fields are sid, face and mipmap, so this names level 1 of face 2. A plain texture has no
   // such face and reports width 0, which callers can use to skip it, while the cube reports 8.
   SurfaceImage face2 = {0, 2, 1};
   MipSize size;
   D3DSurface_ImageSize(t, &face2, &size);
   EXPECT_EQ(0u, size.width);
   D3DSurface_ImageSize(s, &face2, &size);
   EXPECT_EQ(8u, size.width);
}

TEST_F(D3DTest, RefusedA2R10G10B10IsCreatedAsA8R8G8B8)
{
   // The script entry pairs the call name with a format, so the first attempt with 35 fails and
   // the retry with 21 succeeds. Refused calls are logged too, hence a count of two. Both
   // descriptors must follow the new format, or copies would read the texels with the wrong
   // layout.
   PlatD3d9_GetScript()->failingCalls.push_back("CreateTexture 35");
   D3DSurface *s = Define(0x20, 26, {{4, 4, 1}});
   EXPECT_EQ(3u, s->kind);
   EXPECT_EQ(21u, s->format);
   EXPECT_EQ(SurfaceFormat_Descriptor(2), s->surfaceDesc);
   EXPECT_EQ(SurfaceFormat_Descriptor(2), s->dataDesc);
   EXPECT_EQ(2u, Count("CreateTexture"));

   /* Any other refusal leaves no object. */
   PlatD3d9_GetScript()->failingCalls = {"CreateTexture"};
   // Format 3 has no substitute, so the record stays at kind 0 without an object. Lock has to
   // answer null for such a record, because callers may hold one after a failed creation.
   D3DSurface *t = Define(0x20, 3, {{4, 4, 1}});
   EXPECT_EQ(0u, t->kind);
   EXPECT_EQ(nullptr, t->object);
   EXPECT_EQ(nullptr, D3DSurface_Lock(t, nullptr, nullptr, 0, nullptr));
}

TEST_F(D3DTest, ShortMipSizeArrayIsRefused)
{
   LogCapture log;
   MipSize one = {8, 8, 1};
   // Three levels are announced but a single size is passed. Define derives the count from the
   // sizes and cannot express this mismatch, so the test calls D3DSurface_Define itself and must
   // also destroy the record itself. No texture call may reach the device.
   SurfaceDefinition def = {0x20, 2, {3, 0, 0, 0, 0, 0}};
   D3DSurface s;
   D3DSurface_Define(&dev, &s, &def, &one, 1);
   EXPECT_EQ(0u, s.kind);
   EXPECT_EQ(nullptr, s.object);
   EXPECT_EQ(0u, Count("CreateTexture"));
   EXPECT_TRUE(log.Has("not created"));
   D3DSurface_Destroy(&s);
}

TEST_F(D3DTest, LockFlagsByPoolAndKind)
{
   D3DSurface *managed = Define(0x20, 2, {{4, 4, 1}});
   uint32_t pitch = 0;
   // Read-only and discard are both dropped for a managed texture, so the device sees 0x0. The
   // pitch is 4 texels of 4 bytes, 16.
   uint8_t *p = D3DSurface_Lock(managed, nullptr, nullptr, D3DLOCK_READONLY | D3DLOCK_DISCARD,
                                &pitch);
   ASSERT_NE(nullptr, p);
   EXPECT_EQ(16u, pitch);
   EXPECT_TRUE(Logged("Texture::LockRect 0 whole 0x0"));
   D3DSurface_Unlock(managed, nullptr);
   EXPECT_TRUE(Logged("Texture::UnlockRect 0"));

   // Boxes hold a corner and a size, Direct3D rectangles hold two corners: x 1, y 1, w 2, h 2
   // becomes 1,1,3,3.
   CopyBox box = {1, 1, 0, 2, 2, 1, 0, 0, 0};
   p = D3DSurface_Lock(managed, nullptr, &box, 0, &pitch);
   EXPECT_TRUE(Logged("Texture::LockRect 0 1,1,3,3 0x0"));
   D3DSurface_Unlock(managed, nullptr);

   D3DSurface *rt = Define(0x60, 2, {{4, 4, 1}});
   // The pitch starts at a nonzero value to show that a refused lock writes 0 instead of leaving
   // the caller's old number in place.
   pitch = 7;
   EXPECT_EQ(nullptr, D3DSurface_Lock(rt, nullptr, nullptr, 0, &pitch));
   EXPECT_EQ(0u, pitch);
   D3DSurface *depth = Define(0, 9, {{4, 4, 1}});
   EXPECT_EQ(nullptr, D3DSurface_Lock(depth, nullptr, nullptr, 0, &pitch));

   /* A write-only buffer outside the managed pool drops read-only; its pitch is its size. */
   Open(true);
   D3DSurface *buffer = Define(0x100, 37, {{32, 1, 1}});
   // For a buffer, x is a byte offset and w a byte count, so the lock covers bytes 4 to 11. The
   // reported pitch is still the full 32 bytes, not the 8 that were locked.
   CopyBox range = {4, 0, 0, 8, 1, 1, 0, 0, 0};
   ASSERT_NE(nullptr, D3DSurface_Lock(buffer, nullptr, &range, D3DLOCK_READONLY | 0x2000, &pitch));
   EXPECT_EQ(32u, pitch);
   EXPECT_TRUE(Logged("VertexBuffer::Lock 4 8 0x2000"));
   D3DSurface_Unlock(buffer, nullptr);
   D3DSurface *plain = Define(0, 43, {{4, 4, 1}});
   // Of the 0x8010 passed in, just 0x10 may reach the plain surface.
   ASSERT_NE(nullptr, D3DSurface_Lock(plain, nullptr, nullptr, 0x8010, &pitch));
   EXPECT_TRUE(Logged("Surface::LockRect whole 0x10"));
   D3DSurface_Unlock(plain, nullptr);
}

/* Fills every face and level of a lockable surface with bytes derived from where they are. */
void
Fill(D3DSurface *s, uint32_t faces)
{
   // The byte is face * 50 + level * 17 + row * 5 + column, cut to 8 bits: face 5, level 1, row 2,
   // column 3 gives 280, stored as 24. Rows are stepped by pitch, which may exceed the row's own
   // bytes. The 4 assumes four-byte texels. A failed ASSERT leaves this helper, not the test that
   // called it.
   for (uint32_t f = 0; f < faces; f++) {
      for (uint32_t l = 0; l < s->levels; l++) {
         SurfaceImage image = {0, f, l};
         uint32_t pitch = 0;
         uint8_t *p = D3DSurface_Lock(s, &image, nullptr, 0, &pitch);
         ASSERT_NE(nullptr, p);
         MipSize size;
         D3DSurface_ImageSize(s, &image, &size);
         for (uint32_t y = 0; y < size.height; y++) {
            for (uint32_t x = 0; x < size.width * 4; x++) {
               p[y * pitch + x] = (uint8_t)(f * 50 + l * 17 + y * 5 + x);
            }
         }
         D3DSurface_Unlock(s, &image);
      }
   }
}

void
ExpectFilled(D3DSurface *s, uint32_t faces)
{
   // The formula must stay the same as in Fill. The bytes come from the recording device and not
   // from D3DSurface_Lock, because after a promotion the surface is a render target, which refuses
   // locks.
   for (uint32_t f = 0; f < faces; f++) {
      for (uint32_t l = 0; l < s->levels; l++) {
         SurfaceImage image = {0, f, l};
         IDirect3DSurface9 *level = D3DSurface_GetLevelSurface(s, &image);
         ASSERT_NE(nullptr, level) << f << " " << l;
         uint8_t *bits;
         uint32_t pitch, w, h;
         ASSERT_TRUE(PlatD3d9_SurfaceBytes(level, &bits, &pitch, &w, &h));
         for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w * 4; x++) {
               ASSERT_EQ((uint8_t)(f * 50 + l * 17 + y * 5 + x), bits[y * pitch + x])
                  << "face " << f << " level " << l;
            }
         }
         // D3DSurface_GetLevelSurface hands out a reference. Without this release the live-object
         // check in TearDown would fail.
         level->Release();
      }
   }
}

TEST_F(D3DTest, PromotionCopiesEveryFaceAndLevelAndReleasesTheOldObject)
{
   D3DSurface *cube = Define(0x1, 2, {{8, 8, 1}, {4, 4, 1}});
   Fill(cube, 6);
   IPlatD3dUnknown *old = cube->object;
   // Taken before the promotion and compared afterwards: one object is created and one released,
   // so the number must not change. A leaked old cube or temporary level would raise it.
   uint32_t live = PlatD3d9_LiveObjects();
   PlatD3d9_ClearLog();
   ASSERT_TRUE(D3DSurface_MakeRenderTarget(&dev, cube));
   EXPECT_NE(old, cube->object);
   EXPECT_EQ(4u, cube->kind);
   EXPECT_EQ(0u, cube->pool);
   EXPECT_EQ(1u, cube->usage);
   EXPECT_TRUE(Logged("CreateCubeTexture 8 2 0x1 21 0"));
   EXPECT_EQ(12u, Count("DrawPrimitiveUP 5 2 28"));   /* one copy by drawing per face and level */
   EXPECT_EQ(0u, Count("UpdateSurface"));
   EXPECT_EQ(live, PlatD3d9_LiveObjects());
   ExpectFilled(cube, 6);
   EXPECT_TRUE(D3DSurface_MakeRenderTarget(&dev, cube));   /* already one */

   // With one level the promotion picks a stand-alone render target, kind 6, where the two-level
   // cube kept its kind and merely gained the usage bit.
   D3DSurface *single = Define(0x20, 2, {{4, 4, 1}});
   Fill(single, 1);
   ASSERT_TRUE(D3DSurface_MakeRenderTarget(&dev, single));
   EXPECT_EQ(6u, single->kind);
   ExpectFilled(single, 1);
   EXPECT_EQ(0u, Count("Surface::LockRect"));   /* render targets are never locked */

   /* And back: a texture again, its bytes read through GetRenderTargetData. */
   PlatD3d9_ClearLog();
   // Going back changes the kind but keeps usage 0x1 and pool 0, so the result is a texture that
   // can still be drawn to.
   ASSERT_TRUE(D3DSurface_MakeTexture(&dev, single));
   EXPECT_EQ(3u, single->kind);
   EXPECT_TRUE(Logged("CreateTexture 4 4 1 0x1 21 0"));
   ExpectFilled(single, 1);

   D3DSurface *depth = Define(0, 9, {{4, 4, 1}});
   EXPECT_FALSE(D3DSurface_MakeRenderTarget(&dev, depth));
   EXPECT_FALSE(D3DSurface_MakeTexture(&dev, depth));

   /* A refused creation leaves the record as it was. */
   D3DSurface *tex = Define(0x20, 2, {{4, 4, 1}, {2, 2, 1}});
   PlatD3d9_GetScript()->failingCalls = {"CreateTexture"};
   IPlatD3dUnknown *before = tex->object;
   EXPECT_FALSE(D3DSurface_MakeRenderTarget(&dev, tex));
   EXPECT_EQ(before, tex->object);
   EXPECT_EQ(1u, tex->pool);
}

TEST_F(D3DTest, BuffersAreRetypedOnDemand)
{
   // A buffer starts as a vertex buffer. The bytes 1 to 16 written here must survive each later
   // change of type, since a change replaces the Direct3D object and copies the old contents over.
   D3DSurface *b = Define(0, 37, {{16, 1, 1}});
   uint8_t *p = D3DSurface_Lock(b, nullptr, nullptr, 0, nullptr);
   ASSERT_NE(nullptr, p);
   for (int i = 0; i < 16; i++) {
      p[i] = (uint8_t)(i + 1);
   }
   D3DSurface_Unlock(b, nullptr);
   EXPECT_TRUE(D3DSurface_AsVertexBuffer(b));
   PlatD3d9_ClearLog();
   ASSERT_TRUE(D3DSurface_AsIndexBuffer(b, 2));
   EXPECT_EQ(101u, b->format);
   EXPECT_TRUE(Logged("CreateIndexBuffer 16 0x200 101 0"));
   // Offset 0 with size 0 locks the whole vertex buffer, here just for reading.
   EXPECT_TRUE(Logged("VertexBuffer::Lock 0 0 0x10"));
   uint8_t *bits;
   uint32_t size;
   ASSERT_TRUE(PlatD3d9_BufferBytes(b->object, &bits, &size));
   EXPECT_EQ(16u, size);
   EXPECT_EQ(16, bits[15]);

   PlatD3d9_ClearLog();
   // A matching request must not touch the device, so the log stays empty. Size 3 is refused
   // without altering the record, and sizes 2 and 4 select formats 101 and 102.
   EXPECT_TRUE(D3DSurface_AsIndexBuffer(b, 2));   /* its own size: nothing happens */
   EXPECT_TRUE(PlatD3d9_Log().empty());
   EXPECT_FALSE(D3DSurface_AsIndexBuffer(b, 3));
   EXPECT_EQ(101u, b->format);
   ASSERT_TRUE(D3DSurface_AsIndexBuffer(b, 4));
   EXPECT_EQ(102u, b->format);
   ASSERT_TRUE(D3DSurface_AsVertexBuffer(b));
   EXPECT_EQ(100u, b->format);
   // The pointer is fetched again because the conversions replaced b->object, and the earlier bits
   // belonged to a released buffer.
   ASSERT_TRUE(PlatD3d9_BufferBytes(b->object, &bits, &size));
   EXPECT_EQ(1, bits[0]);

   D3DSurface *tex = Define(0x20, 2, {{4, 4, 1}});
   EXPECT_FALSE(D3DSurface_AsVertexBuffer(tex));
   EXPECT_FALSE(D3DSurface_AsIndexBuffer(tex, 2));
}

TEST_F(D3DTest, DefaultPoolObjectsGoAndComeBackAroundAReset)
{
   D3DSurface *rt = Define(0x60, 2, {{4, 4, 1}});
   D3DSurface *managed = Define(0x20, 2, {{4, 4, 1}});
   // Direct3D 9 refuses a reset while default-pool resources exist, whereas managed ones survive
   // it. Both calls are therefore made on both records, and the managed one must ignore them: its
   // object stays and no texture is created again.
   D3DSurface_ReleaseDefaultPool(rt);
   D3DSurface_ReleaseDefaultPool(managed);
   EXPECT_EQ(nullptr, rt->object);
   EXPECT_NE(nullptr, managed->object);
   PlatD3d9_ClearLog();
   D3DSurface_RestoreDefaultPool(rt);
   D3DSurface_RestoreDefaultPool(managed);
   EXPECT_NE(nullptr, rt->object);
   EXPECT_EQ(1u, Count("CreateRenderTarget"));
   EXPECT_EQ(0u, Count("CreateTexture"));
}

TEST_F(D3DTest, ShadowAndReadBackGiveLevelZero)
{
   D3DSurface *tex = Define(0x20, 2, {{4, 2, 1}});
   Fill(tex, 1);
   MemoryImage image = {};
   // The flag chooses between the surface, false, and its shadow, true. ReadBack allocates
   // image.address, and the caller must free it. The byte checked is row 1, column 3, which Fill
   // wrote as 5 + 3.
   ASSERT_TRUE(D3DSurface_ReadBack(tex, false, &image));
   EXPECT_EQ(16u, image.pitch);
   EXPECT_EQ(5 + 3, image.address[16 + 3]);
   free(image.address);

   ASSERT_TRUE(D3DSurface_UpdateShadow(&dev, tex));
   ASSERT_NE(nullptr, tex->shadow);
   ASSERT_TRUE(D3DSurface_ReadBack(tex, true, &image));
   EXPECT_TRUE(Logged("GetRenderTargetData"));
   EXPECT_EQ(5 + 3, image.address[16 + 3]);
   free(image.address);

   // Buffers have neither an image to read back nor a shadow, so both calls must refuse.
   D3DSurface *buffer = Define(0, 37, {{16, 1, 1}});
   EXPECT_FALSE(D3DSurface_ReadBack(buffer, false, &image));
   EXPECT_FALSE(D3DSurface_UpdateShadow(&dev, buffer));
}

TEST_F(D3DTest, StretchCopyPromotesAndUsesRectangles)
{
   D3DSurface *src = Define(0x60, 2, {{8, 8, 1}});
   D3DSurface *dst = Define(0x20, 2, {{8, 8, 1}});
   // The box at 2,2 with size 4 by 4 becomes the rectangle 2,2,6,6. The destination starts as a
   // managed texture, which StretchRect cannot write, so it has to be promoted first.
   CopyBox from = {0, 0, 0, 4, 4, 1, 0, 0, 0}, to = {2, 2, 0, 4, 4, 1, 0, 0, 0};
   SurfaceImage zero = {0, 0, 0};
   D3DSurface_StretchCopy(&dev, src, dst, &zero, &zero, &from, &to, 1);
   EXPECT_EQ(6u, dst->kind);
   EXPECT_TRUE(Logged("StretchRect 0,0,4,4 2,2,6,6 2"));
   // A plain surface is not turned into a render target, so the copy is dropped before
   // StretchRect.
   D3DSurface *plain = Define(0, 43, {{8, 8, 1}});
   PlatD3d9_ClearLog();
   D3DSurface_StretchCopy(&dev, src, plain, &zero, &zero, &from, &to, 0);
   EXPECT_EQ(0u, Count("StretchRect"));
}

TEST(D3DFormat, TablesAndCaps)
{
   // Numbers without a mapping give 0 and share the descriptor of format 0, so a bad format yields
   // a defined answer and not a read past the table.
   EXPECT_EQ(0u, SurfaceFormat_ToD3D(44));
   EXPECT_EQ(0u, SurfaceFormat_ToD3D(1000));
   EXPECT_EQ(SurfaceFormat_Descriptor(0), SurfaceFormat_Descriptor(44));
   EXPECT_EQ(21u, SurfaceFormat_ToD3D(2));
   EXPECT_EQ(D3DFMT_YUY2, SurfaceFormat_ToD3D(43));
   EXPECT_EQ(0u, CubeFace_ToD3D(6));
   EXPECT_EQ(5u, CubeFace_ToD3D(5));
   // Block size and edge are compared with the recording device's own layout table. Format 0 and
   // formats unknown to that table are skipped, so an error in those rows would go unnoticed here.
   for (uint32_t f = 0; f < SURFACE_FORMAT_COUNT; f++) {
      uint32_t bpb = 0, edge = 0;
      const FormatDescriptor *d = SurfaceFormat_Descriptor(f);
      if (f != 0 && PlatD3d9_FormatLayout(SurfaceFormat_ToD3D(f), &bpb, &edge)) {
         EXPECT_EQ(bpb, d->bytesPerBlock) << f;
         EXPECT_EQ(edge, d->blockWidth) << f;
      }
   }
}

TEST_F(D3DTest, CapabilityWordAsksTheDevice)
{
   uint32_t caps = 0;
   EXPECT_FALSE(SurfaceFormat_Caps(&dev, 22, 21, &caps));   /* no row */
   ASSERT_TRUE(SurfaceFormat_Caps(&dev, 22, 15, &caps));
   EXPECT_EQ(0u, caps & 0x2);   /* never volumes of DXT */
   EXPECT_EQ(0x5u, caps & 0x5);
   EXPECT_EQ(0u, caps & 0xC0);
   ASSERT_TRUE(SurfaceFormat_Caps(&dev, 22, 9, &caps));
   EXPECT_EQ(0xC0u, caps & 0xC0);
   // The refusal covers format 21 for whatever usage and resource type is asked. It stays in force
   // for the rest of the test, and the YUY2 bit checked below does not depend on it.
   PlatD3d9_GetScript()->refusedFormats.push_back({21, UINT32_MAX, UINT32_MAX});
   ASSERT_TRUE(SurfaceFormat_Caps(&dev, 22, 2, &caps));
   EXPECT_EQ(0u, caps & 0x401F);
   EXPECT_EQ(0x1240000u, caps & 0x1240000);   /* the "fails" bits */
   PlatD3d9_GetScript()->refusedConversions.push_back(D3DFMT_YUY2);
   ASSERT_TRUE(SurfaceFormat_Caps(&dev, 22, 43, &caps));
   EXPECT_EQ(0u, caps & 0x2000);
   // The same question on the same device changes its answer once the conversion is allowed again,
   // so the word must not be cached between calls.
   PlatD3d9_GetScript()->refusedConversions.clear();
   ASSERT_TRUE(SurfaceFormat_Caps(&dev, 22, 43, &caps));
   EXPECT_EQ(0x2000u, caps & 0x2000);
}

}  // namespace

namespace {

TEST(D3DDeviceOpen, ThroughTheBuiltInModulesAndNotWithoutThem)
{
   // There is no fixture here, so the thread record and the recording device have to be set up by
   // hand before the first open.
   VThread_Init(1, "main");
   PlatD3d9_Reset();
   D3DDevice dev;
   ASSERT_TRUE(D3DDevice_Open(&dev, true));
   EXPECT_TRUE(dev.extended);
   EXPECT_NE(nullptr, dev.loadSurface);
   EXPECT_EQ(1u, PlatD3d9_LogLines("Direct3DCreate9Ex").size());
   D3DDevice_Release(&dev);
   PlatDynLib_HideBuiltin("d3d9.dll", nullptr, true);
   EXPECT_FALSE(D3DDevice_Open(&dev, false));
   // Hiding the module affects the whole process. It must be undone, or the open below would fail
   // for the wrong reason and later tests could not open a device.
   PlatDynLib_HideBuiltin("d3d9.dll", nullptr, false);
   PlatD3d9_GetScript()->failingCalls = {"CreateDevice"};
   EXPECT_FALSE(D3DDevice_Open(&dev, false));
   EXPECT_FALSE(dev.created);
   // A failure at CreateDevice comes after the Direct3D object was made, so the failed open has to
   // release that object itself.
   EXPECT_EQ(0u, PlatD3d9_LiveObjects());
}

}  // namespace
