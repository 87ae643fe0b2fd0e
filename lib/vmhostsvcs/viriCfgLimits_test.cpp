/*
 * viriCfgLimits_test.cpp --
 *
 *    "cfgLimits/" over a small catalogue of two hardware versions: the
 *    whole publication against a golden dump, the memory fitted to the
 *    host, the default guests, "rawKey" only up to version 7, "supported"
 *    on the product edition of capability 8, the NIC maximum of the three
 *    product words; and the built-in catalogue against the guest names
 *    and the hardware limits of the configuration checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "misc/guestOS.h"
#include "productState/productState.h"
#include "vmcfg/vmcfgHwCheck.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* Two ranges above 256 MB and one guest whose ranges all lie above 1 GB. */
const ViriGosMemRange kTwoRanges[] = {{512, 128, 1024, 256, 1}, {768, 192, 1024, 384, 0}, {0, 0, 0, 0, 0}};
const ViriGosMemRange kHigh[] = {{4096, 1024, 2048, 2048, 1}, {2048, 512, 2048, 1024, 1}, {0, 0, 0, 0, 0}};
const ViriGosGuest kEnd = {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0};

const ViriGosGuest kAlphaGuests[] = {
   {"AlphaOld", "Alpha Old", kTwoRanges, 2048, 16, 1, 1, VIRI_GOS_AUDIO},
   {"AlphaNew", "Alpha New", kTwoRanges, 8192, 32, 4, 2,
    VIRI_GOS_SUPPORTED | VIRI_GOS_LSILOGIC | VIRI_GOS_LSISAS | VIRI_GOS_VCPU_ADD |
       VIRI_GOS_VCPU_ADDREMOVE | VIRI_GOS_MEM_HOTADD | VIRI_GOS_64BIT | VIRI_GOS_SCSI_CD},
   {"AlphaServer", "Alpha Server", kHigh, 40960, 24, 8, 8,
    VIRI_GOS_SUPPORTED | VIRI_GOS_LSILOGIC | VIRI_GOS_VCPU_ADD | VIRI_GOS_NOT_ON_CAP8},
   kEnd,
};
/* The minimum versions match the key as stored only. */
const ViriGosMinHw kAlphaMinHw[] = {{"alphanew", 9}, {"AlphaNew", 7}, {nullptr, 5}};
const ViriGosGuest kBetaGuests[] = {
   {"beta", "Beta", kTwoRanges, 1024, 8, 1, 1, 0},
   kEnd,
};
const ViriGosFamily kFamilies[] = {
   {"Alpha", "Alpha Systems", nullptr, kAlphaGuests, kAlphaMinHw},
   {"Beta", "Beta Systems", nullptr, kBetaGuests, nullptr},
   {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ViriGosFamily kNamedDefault[] = {
   {"Alpha", "Alpha Systems", "AlphaServer", kAlphaGuests, nullptr},
   {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ViriGosInfoSet kCatalogue[] = {
   {7, "alpha", kFamilies},
   {8, "alpha", kNamedDefault},
   {0, nullptr, nullptr},
};

class ViriCfgLimitsTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      ViriCfgLimits_SetCatalogue(kCatalogue);
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx, hostPath.c_str()), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Stop();
      ViriCfgLimits_SetCatalogue(nullptr);
      ProductState_Reset();
      ViriHostFixture::TearDown();
   }
   /* The publication again for a host of sizeMb. */
   VmdbError Republish(int32_t sizeMb)
   {
      EXPECT_EQ(Vmdb_SetInt(ctx, "info/memory/sizeMb", sizeMb), 0);
      return ViriCfgLimits_Populate(ctx);
   }
   VmdbCtx *ctx = nullptr;
};

TEST_F(ViriCfgLimitsTest, TheWholePublicationOnAHostOf1024Mb)
{
   ASSERT_EQ(Republish(1024), 0);
   ExpectGolden(DumpHost("cfgLimits/"), "cfgLimits1024.dump");
}

TEST_F(ViriCfgLimitsTest, VersionEightHasNoRawKeysAndItsNamedDefaultGuest)
{
   ASSERT_EQ(Republish(1024), 0);
   std::string dump = DumpHost("cfgLimits/gosinfos/#8/");
   EXPECT_EQ(dump.find("rawKey"), std::string::npos);
   EXPECT_NE(dump.find("cfgLimits/gosinfos/#8/families/#0/defaultGuest/ = alphaserver\n"),
             std::string::npos);
   EXPECT_EQ(Host("cfgLimits/gosinfos/#8/families/#0/guests/#0002/key"), "alphaserver");
   /* A second run replaces the first: nothing of a family that went stays. */
   EXPECT_EQ(Host("cfgLimits/gosinfos/#8/families/#1/key"), "<none>");
}

TEST_F(ViriCfgLimitsTest, TheMemoryFollowsTheHost)
{
   const struct {
      int32_t sizeMb;
      int32_t allVms;
      const char *minMb, *defaultMb, *warning;   /* of AlphaNew */
   } cases[] = {
      {256, 192, "0", "0", "0"},
      {512, 384, "128", "256", "1"},
      {1024, 896, "192", "384", "0"},
      {4096, 3686, "192", "384", "0"},
   };
   for (const auto &c : cases) {
      ASSERT_EQ(Republish(c.sizeMb), 0) << c.sizeMb;
      EXPECT_EQ(ViriCfgLimitsAllVMMemoryMb(c.sizeMb), c.allVms);
      EXPECT_EQ(Host("cfgLimits/allVMMemoryLimit/maxMb"), std::to_string(c.allVms)) << c.sizeMb;
      std::string g = "cfgLimits/gosinfos/#7/families/#0/guests/#0001/memory/";
      EXPECT_EQ(Host(g + "minHostMb"), "512") << c.sizeMb;
      EXPECT_EQ(Host(g + "minMb"), c.minMb) << c.sizeMb;
      EXPECT_EQ(Host(g + "defaultMb"), c.defaultMb) << c.sizeMb;
      EXPECT_EQ(Host(g + "warning"), c.warning) << c.sizeMb;
   }
   /* Ranges given from the top down: the smallest threshold, the last range reached. */
   std::string server = "cfgLimits/gosinfos/#7/families/#0/guests/#0002/memory/";
   EXPECT_EQ(Host(server + "minHostMb"), "2048");
   EXPECT_EQ(Host(server + "defaultMb"), "1024");
   EXPECT_EQ(Host(server + "warning"), "1");
}

TEST_F(ViriCfgLimitsTest, TheEditionOfCapabilityEightLacksTheMarkedGuests)
{
   std::string marked = "cfgLimits/gosinfos/#7/families/#0/guests/#0002/supported";
   for (int64_t caps : {1, 8, 9}) {
      ProductState_Set(ProductState_GetProduct(), nullptr, nullptr, 1, caps);
      ASSERT_EQ(Republish(1024), 0);
      EXPECT_EQ(Host(marked), caps == 8 ? "0" : "1") << caps;
      EXPECT_EQ(Host("cfgLimits/gosinfos/#7/families/#0/guests/#0001/supported"), "1") << caps;
   }
}

TEST_F(ViriCfgLimitsTest, OnlyTheThreeProductWordsGetTheNicMaximum)
{
   const struct {
      const char *type;
      const char *max;
   } cases[] = {
      {"benchra", "10"}, {"morv-server", "10"}, {"keln-server", "10"},
      {"Benchra", "3"}, {"keln-server2", "3"}, {"", "3"},
   };
   for (const auto &c : cases) {
      ASSERT_EQ(Vmdb_Unset(ctx, "cfgLimits/dev/nic/max"), 0);
      ASSERT_EQ(Vmdb_Set(ctx, "setup/product/type", c.type), 0);
      ASSERT_EQ(Republish(1024), 0) << c.type;
      EXPECT_EQ(Host("cfgLimits/dev/nic/max"), c.max) << c.type;
   }
}

TEST(ViriGosTableTest, TheCatalogueNamesKnownGuestsWithinTheirHardwareLimits)
{
   for (const ViriGosInfoSet *set = viriGosInfoSets; set->hwVersion != 0; set++) {
      SCOPED_TRACE(set->hwVersion);
      uint32_t maxVcpus = VmCfgHwCheck_MaxVcpus(set->hwVersion, VMCFG_HW_PLATFORM_HOSTED);
      uint32_t maxMb = VmCfgHwCheck_MaxMemoryMB(set->hwVersion, VMCFG_HW_PLATFORM_HOSTED);
      bool defaultFamilyFound = false;
      for (const ViriGosFamily *f = set->families; f->key != nullptr; f++) {
         defaultFamilyFound |= strcasecmp(f->key, set->defaultFamily) == 0;
         if (f->defaultGuest != nullptr) {
            bool found = false;
            for (const ViriGosGuest *g = f->guests; g->key != nullptr; g++) {
               found |= strcmp(g->key, f->defaultGuest) == 0;
            }
            EXPECT_TRUE(found) << f->defaultGuest;
         }
         for (const ViriGosGuest *g = f->guests; g->key != nullptr; g++) {
            EXPECT_GE(GuestOS_GetNumber(g->key), 0) << g->key;
            EXPECT_LE(g->maxVcpus, maxVcpus) << g->key;
            EXPECT_LE(g->maxSockets, g->maxVcpus) << g->key;
            EXPECT_NE(g->memory[0].minMb, 0u) << g->key;
            for (const ViriGosMemRange *r = g->memory; r->minMb != 0; r++) {
               EXPECT_LE(r->minMb, r->defaultMb) << g->key;
               EXPECT_LE(r->defaultMb, r->maxMb) << g->key;
               EXPECT_LE(r->maxMb, maxMb) << g->key;
            }
         }
      }
      EXPECT_TRUE(defaultFamilyFound) << set->defaultFamily;
   }
}

} // namespace
