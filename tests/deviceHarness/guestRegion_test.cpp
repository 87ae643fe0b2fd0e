/*
 * guestRegion_test.cpp --
 *
 *    The graphics device's guest memory regions over the harness's guest
 *    RAM: descriptor chains, split accesses, range checks, the bounce
 *    buffer, shadows, the checkpoint and remapping, and the damaged
 *    checkpoints and chains that must empty a region.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/state/checkpoint.h"
#include "qor/guestRam/vmMem.h"

namespace {

struct Call {
   uint32_t position;
   uint32_t length;
   uint8_t *host;
};

void
Collect(void *host, uint32_t pos, uint32_t len, void *data)
{
   static_cast<std::vector<Call> *>(data)->push_back({pos, len, (uint8_t *)host});
}

struct ChangeCall {
   int32_t region;
   uint32_t offset;
   uint32_t length;
   int mode;
   bool pointers;
};
std::vector<ChangeCall> changes;

void
OnChange(const GuestRegionAccess *at, void *guest, void *shadow, uint32_t len, int mode, void *)
{
   changes.push_back({at->region, at->offset, len, mode, guest != nullptr && shadow != nullptr});
}

class GuestRegionTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      ASSERT_TRUE(VmMem_Reserve(8 << 20));   // 8 MB, pages 0..2047
      VmMem_Map(0, 2048, 0, VMMEM_KIND_RAM);
      table_ = GuestRegionTable_Create();
      changes.clear();
   }
   void TearDown() override
   {
      GuestRegionTable_Destroy(table_);
      EXPECT_EQ(GuestMem_LiveMappings(), 0);
      DeviceHarness::TearDown();
   }
   static uint8_t *Page(uint32_t page) { return VmMem_GetImage() + (uint64_t)page * 4096; }
   /* Writes descriptors into page p. */
   static void Descriptors(uint32_t p, const std::vector<std::pair<uint32_t, uint32_t>> &d)
   {
      uint32_t *w = (uint32_t *)Page(p);
      memset(w, 0, 4096);
      for (size_t i = 0; i < d.size(); i++) {
         w[2 * i] = d[i].first;
         w[2 * i + 1] = d[i].second;
      }
   }
   /* Region 1 from the Part's chain: pages 5-6 then page 9. */
   void DefineTwoPieces()
   {
      Descriptors(1, {{5, 2}, {9, 1}, {0, 0}});
      GuestRegion_Define(table_, 1, 1);
      ASSERT_EQ(GuestRegion_Size(table_, 1), 12288u);
   }

   GuestRegionTable *table_ = nullptr;
};

TEST_F(GuestRegionTest, AChainMakesPiecesAndAnAccessSplitsAtTheirEdge)
{
   DefineTwoPieces();
   EXPECT_EQ(GuestRegion_PieceCount(table_, 1), 2u);
   std::vector<Call> calls;
   ASSERT_TRUE(GuestRegion_ForEachPiece(table_, {1, 8184}, 16, GUESTREGION_READ, Collect, &calls));
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[0].position, 0u);
   EXPECT_EQ(calls[0].length, 8u);
   EXPECT_EQ(calls[0].host, Page(5) + 8184);
   EXPECT_EQ(calls[1].position, 8u);
   EXPECT_EQ(calls[1].length, 8u);
   EXPECT_EQ(calls[1].host, Page(9));

   const char text[] = "0123456789abcdef";
   ASSERT_TRUE(GuestRegion_Write(table_, {1, 8184}, text, 16));
   EXPECT_EQ(memcmp(Page(6) + 4088, text, 8), 0);
   EXPECT_EQ(memcmp(Page(9), text + 8, 8), 0);
   char back[17] = {};
   ASSERT_TRUE(GuestRegion_Read(table_, back, {1, 8184}, 16));
   EXPECT_STREQ(back, text);
   char odd[3];
   ASSERT_TRUE(GuestRegion_Read(table_, odd, {1, 8190}, 3));   // byte copy across the edge
   EXPECT_EQ(memcmp(odd, text + 6, 3), 0);

   // A new definition replaces the pieces.
   Descriptors(2, {{20, 3}, {0, 0}});
   GuestRegion_Define(table_, 1, 2);
   EXPECT_EQ(GuestRegion_Size(table_, 1), 12288u);
   EXPECT_EQ(GuestRegion_PieceCount(table_, 1), 1u);
}

TEST_F(GuestRegionTest, RangeChecks)
{
   DefineTwoPieces();
   static uint8_t fb[8192];
   GuestRegionTable_SetFramebuffer(table_, fb, sizeof fb);
   Descriptors(3, {{30, 1}, {0, 0}});
   GuestRegion_Define(table_, 128, 3);   // refused
   struct Case {
      const char *name;
      GuestRegionAccess at;
      uint32_t length;
      bool valid;
   } cases[] = {
      {"whole region", {1, 0}, 12288, true},
      {"last byte", {1, 12287}, 1, true},
      {"past the end", {1, 12287}, 2, false},
      {"wrapping offset", {1, 0xFFFFFFF8u}, 16, false},
      {"length 0", {1, 0}, 0, false},
      {"empty region", {2, 0}, 1, false},
      {"id 128", {128, 0}, 1, false},
      {"framebuffer", {GUESTREGION_FRAMEBUFFER, 8000}, 192, true},
      {"past the framebuffer", {GUESTREGION_FRAMEBUFFER, 8000}, 193, false},
   };
   for (const Case &c : cases) {
      std::vector<Call> calls;
      EXPECT_EQ(GuestRegion_ForEachPiece(table_, c.at, c.length, GUESTREGION_READ, Collect, &calls),
                c.valid)
         << c.name;
   }
   std::vector<Call> calls;
   ASSERT_TRUE(GuestRegion_ForEachPiece(table_, {GUESTREGION_FRAMEBUFFER, 100}, 4,
                                        GUESTREGION_READ, Collect, &calls));
   EXPECT_EQ(calls[0].host, fb + 100);
   uint8_t b;
   EXPECT_TRUE(GuestRegion_Read(table_, &b, {77, 0}, 0));   // length 0 is always true

   GuestRegion_UnmapAll(table_);
   EXPECT_FALSE(GuestRegion_Read(table_, &b, {1, 0}, 1));
   EXPECT_FALSE(GuestRegion_Read(table_, &b, {GUESTREGION_FRAMEBUFFER, 0}, 1));
   GuestRegion_RemapAll(table_);
   EXPECT_TRUE(GuestRegion_Read(table_, &b, {1, 0}, 1));
}

TEST_F(GuestRegionTest, AMappedRangeAcrossPiecesIsBouncedAndScatteredBack)
{
   DefineTwoPieces();
   memset(Page(6) + 4092, 0x11, 4);
   memset(Page(9), 0x22, 4);
   auto *p = (uint8_t *)GuestRegion_MapRange(table_, {1, 8188}, 8,
                                             GUESTREGION_READ | GUESTREGION_WRITE);
   ASSERT_NE(p, nullptr);
   EXPECT_NE(p, Page(6) + 4092);   // not the guest's bytes
   EXPECT_EQ(p[0], 0x11);
   EXPECT_EQ(p[4], 0x22);
   memset(p, 0x33, 8);
   EXPECT_EQ(Page(9)[0], 0x22);   // not yet
   GuestRegion_UnmapRange(table_);
   EXPECT_EQ(Page(6)[4092], 0x33);
   EXPECT_EQ(Page(9)[3], 0x33);
   // Inside one piece the guest's own bytes are handed out.
   auto *q = (uint8_t *)GuestRegion_MapRange(table_, {1, 100}, 8, GUESTREGION_READ);
   EXPECT_EQ(q, Page(5) + 100);
   GuestRegion_UnmapRange(table_);
   EXPECT_EQ(GuestRegion_MapRange(table_, {1, 12284}, 8, GUESTREGION_READ), nullptr);
}

TEST_F(GuestRegionTest, ShadowsCallTheChangeCallbackAsTheirFlagsSay)
{
   DefineTwoPieces();
   memset(Page(5), 0x44, 16);
   GuestRegion_SetShadow(table_, 0, 1,
                         GUESTREGION_SHADOW_NOTIFY | GUESTREGION_SHADOW_REFRESH |
                            GUESTREGION_SHADOW_WRITE_BACK,
                         OnChange, nullptr);
   ASSERT_EQ(changes.size(), 1u);
   EXPECT_EQ(changes[0].mode, GUESTREGION_SHADOW_CREATED);
   EXPECT_EQ(changes[0].length, 12288u);
   EXPECT_FALSE(changes[0].pointers);

   changes.clear();
   uint8_t buf[16];
   ASSERT_TRUE(GuestRegion_Read(table_, buf, {1, 0}, 16));
   ASSERT_EQ(changes.size(), 1u);
   EXPECT_EQ(changes[0].mode, GUESTREGION_GUEST_TO_SHADOW);
   EXPECT_TRUE(changes[0].pointers);
   EXPECT_EQ(buf[0], 0x44);   // refreshed from the guest

   changes.clear();
   uint8_t w[8] = {9, 9, 9, 9, 9, 9, 9, 9};
   ASSERT_TRUE(GuestRegion_Write(table_, {1, 8188}, w, 8));
   ASSERT_EQ(changes.size(), 2u);   // one per guest piece
   EXPECT_EQ(changes[0].mode, GUESTREGION_SHADOW_TO_GUEST);
   EXPECT_EQ(changes[0].offset, 8188u);
   EXPECT_EQ(changes[1].offset, 8192u);
   EXPECT_EQ(Page(9)[0], 9);

   // Without the write-back flag the callback still hears of it but the guest keeps its bytes.
   GuestRegion_SetShadow(table_, 0, 1, GUESTREGION_SHADOW_REFRESH, OnChange, nullptr);
   changes.clear();
   uint8_t z[4] = {};
   ASSERT_TRUE(GuestRegion_Write(table_, {1, 8192}, z, 4));
   ASSERT_EQ(changes.size(), 1u);
   EXPECT_EQ(changes[0].mode, GUESTREGION_SHADOW_TO_GUEST);
   EXPECT_EQ(Page(9)[0], 9);
   // A shadow larger than the region: its size rules the range check.
   GuestRegion_SetShadow(table_, 16384, 1, 0, nullptr, nullptr);
   EXPECT_TRUE(GuestRegion_Write(table_, {1, 16000}, z, 4));
   EXPECT_TRUE(GuestRegion_Read(table_, z, {1, 16000}, 4));
   EXPECT_FALSE(GuestRegion_Read(table_, z, {1, 16381}, 4));
   GuestRegion_SetShadow(table_, 0, 300, 0, nullptr, nullptr);   // no such id: nothing

   GuestRegion_EnableShadows(table_, GUESTREGION_SHADOW_NOTIFY, OnChange, nullptr);
   EXPECT_DEATH(GuestRegion_EnableShadows(table_, 0, nullptr, nullptr), "twice");
   GuestRegion_DisableShadows(table_);
}

TEST_F(GuestRegionTest, ACheckpointRestoresThePiecesAndTheNextChangeMapsThem)
{
   DefineTwoPieces();
   Descriptors(2, {{40, 4}, {0, 0}});
   GuestRegion_Define(table_, 7, 2);
   memcpy(Page(40), "region seven", 12);
   std::string path = root_.path("gmr.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "gmr", [this](CheckpointCtx *ctx) {
      return GuestRegion_Checkpoint(table_, ctx);
   }));
   GuestRegion_Define(table_, 1, 0);   // emptied
   ASSERT_TRUE(RestoreCheckpoint(path, "gmr", [this](CheckpointCtx *ctx) {
      return GuestRegion_Checkpoint(table_, ctx);
   }));
   EXPECT_EQ(GuestRegion_Size(table_, 1), 12288u);
   EXPECT_EQ(GuestRegion_Size(table_, 7), 16384u);
   char got[12];
   EXPECT_FALSE(GuestRegion_Read(table_, got, {7, 0}, 12));   // not mapped yet
   GuestRegion_RemapAll(table_);
   ASSERT_TRUE(GuestRegion_Read(table_, got, {7, 0}, 12));
   EXPECT_EQ(memcmp(got, "region seven", 12), 0);
   std::vector<Call> calls;
   ASSERT_TRUE(GuestRegion_ForEachPiece(table_, {1, 8184}, 16, GUESTREGION_READ, Collect, &calls));
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[1].host, Page(9));
}

/* Damaged checkpoints: each region must come back empty and nothing read past it. */
TEST_F(GuestRegionTest, DamagedCheckpointsEmptyTheRegion)
{
   struct Case {
      const char *name;
      uint32_t count;
      uint32_t pieces;
      std::vector<std::vector<uint64_t>> items;   // offset, length, address
      uint32_t keptSize;
   } cases[] = {
      {"a gap", 1, 2, {{0, 4096, 5 * 4096}, {8192, 4096, 9 * 4096}}, 0},
      {"not from 0", 1, 1, {{4096, 4096, 5 * 4096}}, 0},
      {"odd length", 1, 1, {{0, 100, 5 * 4096}}, 0},
      {"wrapping", 1, 2, {{0, 0xFFFFF000u, 5 * 4096}, {0xFFFFF000u, 8192, 9 * 4096}}, 0},
      {"a million pieces", 1, 1000000, {}, 0},
      {"200 regions", 200, 1, {{0, 4096, 5 * 4096}}, 4096},
   };
   for (const Case &c : cases) {
      std::string path = root_.path(std::string("bad-") + std::to_string(&c - cases) + ".ckpt");
      ASSERT_TRUE(SaveCheckpoint(path, "gmr", [&c](CheckpointCtx *ctx) {
         uint32_t count = c.count;
         bool ok = Checkpoint_Item32(ctx, "gmr.count", -1, -1, &count);
         uint32_t n = c.pieces;
         ok = ok && Checkpoint_Item32(ctx, "gmr.pieces", 0, -1, &n);
         for (size_t j = 0; j < c.items.size(); j++) {
            uint32_t off = (uint32_t)c.items[j][0], len = (uint32_t)c.items[j][1];
            uint64_t addr = c.items[j][2];
            ok = ok && Checkpoint_Item32(ctx, "gmr.offset", 0, (int32_t)j, &off);
            ok = ok && Checkpoint_Item32(ctx, "gmr.length", 0, (int32_t)j, &len);
            ok = ok && Checkpoint_Item64(ctx, "gmr.address", 0, (int32_t)j, &addr);
         }
         return ok;
      })) << c.name;
      ASSERT_TRUE(RestoreCheckpoint(path, "gmr", [this](CheckpointCtx *ctx) {
         return GuestRegion_Checkpoint(table_, ctx);
      })) << c.name;
      GuestRegion_RemapAll(table_);
      EXPECT_EQ(GuestRegion_Size(table_, 0), c.keptSize) << c.name;
      uint8_t b[8];
      EXPECT_EQ(GuestRegion_Read(table_, b, {0, 4090}, 8), false) << c.name;
   }
}

TEST_F(GuestRegionTest, APageOutsideRamAtRemapEmptiesTheRegion)
{
   std::string path = root_.path("outside.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "gmr", [](CheckpointCtx *ctx) {
      uint32_t count = 1, n = 1, off = 0, len = 8192;
      uint64_t addr = 4000ull * 4096;   // past the 8 MB of RAM
      return Checkpoint_Item32(ctx, "gmr.count", -1, -1, &count) &&
             Checkpoint_Item32(ctx, "gmr.pieces", 0, -1, &n) &&
             Checkpoint_Item32(ctx, "gmr.offset", 0, 0, &off) &&
             Checkpoint_Item32(ctx, "gmr.length", 0, 0, &len) &&
             Checkpoint_Item64(ctx, "gmr.address", 0, 0, &addr);
   }));
   ASSERT_TRUE(RestoreCheckpoint(path, "gmr", [this](CheckpointCtx *ctx) {
      return GuestRegion_Checkpoint(table_, ctx);
   }));
   EXPECT_EQ(GuestRegion_Size(table_, 0), 8192u);
   GuestRegion_RemapAll(table_);
   EXPECT_EQ(GuestRegion_Size(table_, 0), 0u);
   EXPECT_NE(LogText().find("cannot be mapped again"), std::string::npos);
   uint8_t b;
   EXPECT_FALSE(GuestRegion_Read(table_, &b, {0, 0}, 1));
}

TEST_F(GuestRegionTest, BadChainsLeaveTheRegionEmpty)
{
   struct Case {
      const char *name;
      std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>> pages;
   } cases[] = {
      {"a page outside RAM", {{1, {{5000, 1}, {0, 0}}}}},
      {"a link outside RAM", {{1, {{5, 1}, {9000, 0}}}}},
      {"a link to itself", {{1, {{1, 0}}}}},
   };
   for (const Case &c : cases) {
      for (const auto &p : c.pages) {
         Descriptors(p.first, p.second);
      }
      GuestRegion_Define(table_, 3, 1);
      EXPECT_EQ(GuestRegion_Size(table_, 3), 0u) << c.name;
   }
   // A page of 512 descriptors that are all pieces.
   uint32_t *w = (uint32_t *)Page(1);
   for (int i = 0; i < 512; i++) {
      w[2 * i] = 100;
      w[2 * i + 1] = 1;
   }
   GuestRegion_Define(table_, 3, 1);
   EXPECT_EQ(GuestRegion_Size(table_, 3), 0u);
}

}  // namespace
