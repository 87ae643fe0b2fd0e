/*
 * d3dContext_test.cpp --
 *
 *    Contexts and draws against the recording Direct3D 9: vertex streams
 *    and declarations with their cache, vertex counts and capacities,
 *    indexed ranges, payload sizes, the occlusion query and tear-down.
 */
#include "remote-console/d3d/d3dContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "remote-console/d3d/d3dTestRig.h"
#include "testsupport/logCapture.h"

namespace {

using d3dtest::D3DTest;

// Marks an unused declaration when given as its surface, and a range without indices when given as
// its index surface.
constexpr uint32_t kNone = UINT32_MAX;

// Leaving first and last at 0 gives a declaration without a range hint.
GuestVertexDecl
Decl(uint32_t sid, uint32_t offset, uint32_t stride, uint32_t usage = 0, uint32_t first = 0,
     uint32_t last = 0)
{
   return {2, 0, usage, 0, sid, offset, stride, first, last};
}

// The cases fix when two declarations may share a stream: same surface, same stride, and offsets
// that lie within one stride of each other. With stride 32, offsets 0 and 12 share, while 0 and 32
// need two streams, each element then starting at 0. In the third case the stream starts at 4, so
// the elements lie at 0 and 12 - 4 = 8. In the last one the unused declaration is skipped and the
// other stride forces a second stream.
TEST(D3DVertexDecl, StreamsAreSharedWithinOneStride)
{
   struct Case {
      std::vector<GuestVertexDecl> decls;
      uint32_t streams;
      uint32_t offsets[2];
   } cases[] = {
      {{Decl(1, 0, 32), Decl(1, 12, 32, 3)}, 1, {0, 12}},
      {{Decl(1, 0, 32), Decl(1, 32, 32, 3)}, 2, {0, 0}},
      {{Decl(1, 12, 32), Decl(1, 4, 32, 3)}, 1, {0, 8}},   /* the stream starts at the smaller */
      {{Decl(1, 0, 32), Decl(2, 12, 32, 3)}, 2, {0, 0}},   /* another surface */
      {{Decl(1, 0, 32), Decl(kNone, 0, 32), Decl(1, 12, 16, 3)}, 2, {0, 0}},
   };
   for (const Case &c : cases) {
      D3DVERTEXELEMENT9 elements[D3D_DECL_ELEMENTS];
      VertexStream streams[D3D_STREAMS];
      uint32_t n = 0, first = 0, count = 0;
      ASSERT_TRUE(VertexDecl_Build(c.decls.data(), nullptr, (uint32_t)c.decls.size(), elements,
                                   streams, &n, &first, &count));
      EXPECT_EQ(c.streams, n);
      EXPECT_EQ(c.offsets[0], elements[0].Offset);
      EXPECT_EQ(c.offsets[1], elements[1].Offset);
      // Stream 0xFF with type 17 is Direct3D's end element. It stands at index 2 even in the case
      // with three declarations, since the unused one yields no element.
      EXPECT_EQ(0xFF, elements[2].Stream);
      EXPECT_EQ(17, elements[2].Type);
      // No declaration has a hint here, and UINT32_MAX reports that the vertex count is not
      // bounded by one.
      EXPECT_EQ(UINT32_MAX, count);
   }
   /* Range hints: the largest first, the smallest span after it. */
   GuestVertexDecl hinted[] = {Decl(1, 0, 16, 0, 2, 10), Decl(2, 0, 16, 0, 4, 7),
                               Decl(3, 0, 16, 0, 1, 0)};
   D3DVERTEXELEMENT9 elements[D3D_DECL_ELEMENTS];
   VertexStream streams[D3D_STREAMS];
   uint32_t n, first, count;
   ASSERT_TRUE(VertexDecl_Build(hinted, nullptr, 3, elements, streams, &n, &first, &count));
   // The largest first of 2, 4 and 1 is 4. The spans are 10 - 2 = 8 and 7 - 4 = 3, of which the
   // smaller wins; the third hint has its last below its first and does not lower the count.
   EXPECT_EQ(4u, first);
   EXPECT_EQ(3u, count);
   /* Seventeen used declarations do not fit. */
   std::vector<GuestVertexDecl> many;
   // Every declaration names a different surface, so none can share a stream, and 17 is one more
   // than the 16 allowed.
   for (uint32_t i = 0; i < 17; i++) {
      many.push_back(Decl(i, 0, 16));
   }
   EXPECT_FALSE(VertexDecl_Build(many.data(), nullptr, 17, elements, streams, &n, &first, &count));
   EXPECT_EQ(4u, PrimitiveType_ToD3D(1));
   EXPECT_EQ(6u, PrimitiveType_ToD3D(6));
   // An unknown type gives 0, which is no Direct3D primitive type.
   EXPECT_EQ(0u, PrimitiveType_ToD3D(7));
}

// Supplies a back end with one context, id 1, on the rig's device. Tests add surfaces with Buffer
// and send guest payloads with Draw, then read the recorded calls.
class D3DDrawTest : public D3DTest {
protected:
   void SetUp() override
   {
      D3DTest::SetUp();
      backend_.device = &dev;
      backend_.surfaces = IdTable_Create(8, sizeof(D3DSurface));
      backend_.contexts = IdTable_Create(2, sizeof(D3DContext));
      ASSERT_TRUE(IdTable_Reserve(backend_.contexts, 1));
      ctx = (D3DContext *)IdTable_Slot(backend_.contexts, 1);
      ASSERT_TRUE(D3DContext_Init(ctx, 1, &dev));
      // The entry counts as present only after D3DContext_Init succeeded, because TearDown
      // destroys whatever is present.
      IdTable_SetPresent(backend_.contexts, 1, true);
   }
   void TearDown() override
   {
      // A test that destroyed the context itself must have marked it absent, or it would be
      // destroyed twice. Context and surfaces go before their tables, and the rig's own tear-down
      // comes last because they still use its device.
      if (IdTable_IsPresent(backend_.contexts, 1)) {
         D3DContext_Destroy(ctx);
      }
      for (uint32_t id = 0; id < backend_.surfaces->count; id++) {
         if (D3DSurface *s = (D3DSurface *)IdTable_Get(backend_.surfaces, id)) {
            D3DSurface_Destroy(s);
         }
      }
      IdTable_Free(backend_.surfaces);
      IdTable_Free(backend_.contexts);
      D3DTest::TearDown();
   }
   /* A buffer surface of size bytes at id. */
   void Buffer(uint32_t id, uint32_t size)
   {
      ASSERT_TRUE(IdTable_Reserve(backend_.surfaces, id));
      D3DSurface *s = (D3DSurface *)IdTable_Slot(backend_.surfaces, id);
      // A buffer is a surface of one row, as wide as its size in bytes.
      MipSize m = {size, 1, 1};
      SurfaceDefinition def = {0, 37, {1, 0, 0, 0, 0, 0}};
      D3DSurface_Define(&dev, s, &def, &m, 1);
      IdTable_SetPresent(backend_.surfaces, id, true);
   }
   void Draw(const std::vector<GuestVertexDecl> &decls, const std::vector<GuestPrimitiveRange> &ranges,
             const std::vector<int32_t> &divisors = {}, int trim = 0)
   {
      // Lays the payload out as the draw reads it: declarations of 36 bytes, ranges of 28, then
      // optional divisors of 4. The command still announces the full counts, so trim makes a
      // payload that is shorter than announced.
      std::vector<uint8_t> payload(decls.size() * 36 + ranges.size() * 28 + divisors.size() * 4);
      memcpy(payload.data(), decls.data(), decls.size() * 36);
      memcpy(payload.data() + decls.size() * 36, ranges.data(), ranges.size() * 28);
      if (!divisors.empty()) {
         memcpy(payload.data() + decls.size() * 36 + ranges.size() * 28, divisors.data(),
                divisors.size() * 4);
      }
      payload.resize(payload.size() - trim);
      DrawCommand cmd = {1, (uint32_t)decls.size(), (uint32_t)ranges.size()};
      D3DContext_Draw(&backend_, &cmd, payload.data(), (uint32_t)payload.size());
   }

   D3DBackend backend_ = {};
   D3DContext *ctx = nullptr;
};

TEST_F(D3DDrawTest, DeclarationsAreCachedAndTheOldestSlotReplaced)
{
   Buffer(0, 256);
   GuestPrimitiveRange range = {1, 2, kNone, 0, 0, 0, 0};
   Draw({Decl(0, 0, 16)}, {range});
   Draw({Decl(0, 0, 16)}, {range});
   // The second, identical draw must find the declaration in the cache and the stream already
   // bound: one creation and one binding for two draw calls.
   EXPECT_EQ(1u, Count("CreateVertexDeclaration"));
   EXPECT_EQ(1u, Count("SetVertexDeclaration"));
   EXPECT_EQ(1u, Count("SetStreamSource"));
   EXPECT_TRUE(Logged("DrawPrimitive 4 0 2"));
   EXPECT_EQ(2u, Count("DrawPrimitive"));
   IDirect3DVertexDeclaration9 *first = ctx->declCache[0].declaration;
   // Each usage makes a different declaration, so 1 to 127 fill the slots left beside the first
   // and bring the cache to its 128.
   for (uint32_t usage = 1; usage < 128; usage++) {
      Draw({Decl(0, 0, 16, usage)}, {range});
   }
   EXPECT_EQ(128u, ctx->declFilled);
   uint32_t live = PlatD3d9_LiveObjects();
   // The 129th declaration finds no free slot and takes slot 0, the oldest. The count of live
   // objects stays the same only if the replaced declaration was released.
   Draw({Decl(0, 0, 16, 200)}, {range});
   EXPECT_EQ(129u, Count("CreateVertexDeclaration"));
   EXPECT_EQ(live, PlatD3d9_LiveObjects());   /* the oldest went as the newest came */
   EXPECT_NE(first, ctx->declCache[0].declaration);
   EXPECT_EQ(0u, ctx->declNewest);
}

// The recorded numbers are type, base vertex, lowest vertex, vertex count, first index and
// primitive count. Buffers of 96 and 64 bytes hold 6 and 4 vertices, so the first case may use 4.
// The hint 1 to 3 gives lowest 1 and count 2, and index offset 8 with 4-byte indices starts at
// index 2. A bias of -2 raises the lowest vertex to 2, so that the sum does not fall below 0.
// Without indices the bias is the start vertex.
TEST_F(D3DDrawTest, IndexedRangesCountVerticesFromHintsAndCapacities)
{
   Buffer(0, 96);    /* 6 vertices of 16 bytes */
   Buffer(1, 64);    /* 4 */
   Buffer(2, 64);    /* indices */
   Buffer(3, 16);
   struct Case {
      std::vector<GuestVertexDecl> decls;
      GuestPrimitiveRange range;
      const char *draw;   /* NULL: not drawn */
   } cases[] = {
      {{Decl(0, 0, 16), Decl(1, 0, 16)}, {1, 1, 2, 0, 2, 2, 0},
       "DrawIndexedPrimitive 4 0 0 4 0 1"},
      {{Decl(0, 0, 16, 0, 1, 3)}, {1, 1, 2, 8, 4, 4, 0}, "DrawIndexedPrimitive 4 0 1 2 2 1"},
      {{Decl(0, 0, 16)}, {1, 1, 2, 6, 4, 4, 0}, nullptr},   /* offset 6, index size 4 */
      {{Decl(0, 0, 16)}, {1, 1, 2, 0, 3, 4, 0}, nullptr},   /* index size 3 */
      {{Decl(3, 32, 16)}, {1, 1, 2, 0, 2, 2, 0}, "DrawIndexedPrimitive 4 0 0 0 0 1"},   /* beyond */
      {{Decl(0, 0, 16)}, {1, 1, 2, 0, 2, 2, -2}, "DrawIndexedPrimitive 4 -2 2 6 0 1"},
      {{Decl(0, 0, 16)}, {9, 1, kNone, 0, 0, 0, 3}, "DrawPrimitive 0 3 1"},
   };
   for (const Case &c : cases) {
      // Each case is judged by its own calls; without this, a draw of an earlier case could
      // satisfy the check.
      PlatD3d9_ClearLog();
      Draw(c.decls, {c.range});
      if (c.draw == nullptr) {
         EXPECT_EQ(0u, Count("DrawIndexedPrimitive")) << Joined();
      } else {
         EXPECT_TRUE(Logged(c.draw)) << c.draw << "\n" << Joined();
      }
   }
}

TEST_F(D3DDrawTest, PayloadSizesDecideDrawAndDivisors)
{
   LogCapture log;
   Buffer(0, 256);
   std::vector<GuestVertexDecl> decls = {Decl(0, 0, 16), Decl(0, 4, 16, 3)};
   GuestPrimitiveRange range = {1, 2, kNone, 0, 0, 0, 0};
   // Two declarations and two ranges need 72 + 56 = 128 bytes; 100 are sent, and not even the
   // complete first range may be drawn.
   Draw(decls, {range, range}, {}, 28);   /* one range short */
   EXPECT_EQ(0u, Count("DrawPrimitive"));
   EXPECT_TRUE(log.Has("2 declarations and 2 ranges"));
   Draw(decls, {range, range});
   EXPECT_EQ(2u, Count("DrawPrimitive"));
   EXPECT_EQ(0u, Count("SetStreamSourceFreq"));
   // The 8 bytes beyond the 72 + 28 for declarations and range are what makes the draw read
   // divisors; the draws before had none and set no frequency.
   Draw(decls, {range}, {3, 3});
   EXPECT_TRUE(Logged("SetStreamSourceFreq 0 3"));
   /* A huge count is measured without overflow. */
   DrawCommand cmd = {1, 0x40000000, 0x40000000};
   uint8_t small[64] = {};
   // In 32 bits both 0x40000000 * 36 and 0x40000000 * 28 wrap to 0, which would seem to fit into
   // 64 bytes. The total stays at the 3 draws made before.
   D3DContext_Draw(&backend_, &cmd, small, sizeof small);
   EXPECT_EQ(3u, Count("DrawPrimitive"));
}

TEST_F(D3DDrawTest, OcclusionQueryWaitsThroughPendingAnswers)
{
   PlatD3d9_GetScript()->queryPendingAnswers = 3;
   PlatD3d9_GetScript()->queryResult = 77;
   ASSERT_TRUE(OcclusionQuery_Init(&ctx->query, dev.device, 0));
   ctx->hasQuery = true;
   OcclusionQuery_Begin(&ctx->query);
   OcclusionQuery_Begin(&ctx->query);   /* ends the running one first */
   // Issue 2 is BEGIN and issue 1 is END: the second begin has closed the first run and opened
   // another.
   EXPECT_EQ(2u, Count("Query::Issue 2"));
   EXPECT_EQ(1u, Count("Query::Issue 1"));
   OcclusionQuery_End(&ctx->query);
   EXPECT_FALSE(OcclusionQuery_IsDone(&ctx->query));   /* takes one of the three S_FALSE */
   uint32_t result = 0;
   PlatD3d9_ClearLog();
   ASSERT_TRUE(OcclusionQuery_Wait(&ctx->query, &result, 4));
   EXPECT_EQ(77u, result);
   EXPECT_EQ(3u, Count("Query::GetData 4 1"));   /* two S_FALSE answers, then the result */
   EXPECT_TRUE(OcclusionQuery_IsDone(&ctx->query));
   OcclusionQuery other;
   EXPECT_FALSE(OcclusionQuery_Init(&other, dev.device, 1));
   // A refused kind leaves the query empty, so the wait returns at once and does not touch result.
   EXPECT_FALSE(OcclusionQuery_Wait(&other, &result, 4));
}

TEST_F(D3DDrawTest, DestroyReleasesEverythingAndTheDeviceOwner)
{
   Buffer(0, 256);
   D3DDevice_BeginUse(&dev, 1, D3D_OWNER_CONTEXT, nullptr);
   D3DContext_SaveState(ctx);
   ASSERT_NE(nullptr, ctx->stateBlock);
   ASSERT_TRUE(OcclusionQuery_Init(&ctx->query, dev.device, 0));
   ctx->hasQuery = true;
   const uint32_t vs[] = {0xFFFE0200, 1, 0x800F0000, 0x80E40001, 0x0000FFFF};
   const uint32_t ps[] = {0xFFFF0100, 0x0000FFFF};
   // Type 1 goes to the vertex shader table and type 2 to the pixel shader table, each with its
   // own ids.
   EXPECT_TRUE(D3DContext_DefineShader(ctx, 5, 1, vs, 5));
   EXPECT_TRUE(D3DContext_DefineShader(ctx, 40, 2, ps, 2));
   EXPECT_TRUE(Logged("CreatePixelShader 0xffff0101"));   /* 1.0 raised */
   // The second token opens a comment of 9 tokens in an array of 3, so the repair must refuse it
   // and the id must stay absent.
   const uint32_t broken[] = {0xFFFE0200, 0xFFFE | 9u << 16, 0};
   EXPECT_FALSE(D3DContext_DefineShader(ctx, 6, 1, broken, 3));
   EXPECT_EQ(nullptr, IdTable_Get(ctx->shaders[1], 6));
   GuestPrimitiveRange range = {1, 2, kNone, 0, 0, 0, 0};
   Draw({Decl(0, 0, 16)}, {range});
   Draw({Decl(0, 0, 16, 4)}, {range});
   uint32_t before = PlatD3d9_LiveObjects();
   D3DContext_Destroy(ctx);
   IdTable_SetPresent(backend_.contexts, 1, false);
   // The buffer belongs to the surface table and is not among the six; it lives until TearDown.
   EXPECT_EQ(before - 6, PlatD3d9_LiveObjects());   /* two shaders, two declarations, block, query */
   EXPECT_EQ((uint32_t)D3D_OWNER_NONE, dev.ownerKind);

   /* No context without a created device. */
   D3DDevice none = {};
   D3DContext other;
   // The refusal comes before the context is written, so there is nothing to destroy afterwards.
   EXPECT_FALSE(D3DContext_Init(&other, 2, &none));
}

}  // namespace
