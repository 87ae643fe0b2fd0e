/*
 * vmcfgHwCheck_test.cpp --
 *
 *    The virtual hardware version checks: features and limits per
 *    version, the problems a configuration has at a target version, and
 *    the fixes and upgrade additions written out against golden files.
 */
#include "vmcfg/vmcfgHwCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dict/dictionaryUtil.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

/* A dictionary read from configuration lines. */
struct Config {
   Dictionary *d = Dictionary_Create();
   explicit Config(const std::string &text)
   {
      EXPECT_TRUE(Dictionary_LoadFromBuffer(d, text.c_str(), 0, false));
   }
   ~Config() { Dictionary_Destroy(d); }
   /* The file the dictionary writes. */
   std::string Text()
   {
      TempRoot root;
      std::string file = root.path("out.qor");
      EXPECT_TRUE(Dictionary_Write(d, file.c_str()));
      return TestSupport_ReadFile(file);
   }
};

std::string
Problems(Dictionary *d, uint32_t current, uint32_t target, uint32_t platform, bool replay)
{
   VmCfgHwProblem *p = nullptr;
   int n = VmCfgHwCheck_CheckConfig(d, current, target, platform, replay, &p);
   std::string out;
   for (int i = 0; i < n; i++) {
      out += std::string(VmCfgHwCheck_ProblemKindName(p[i].kind)) + " " + p[i].key + "\n";
      EXPECT_TRUE(p[i].fixable);
   }
   VmCfgHwCheck_FreeProblems(p, n);
   return out;
}

}  // namespace

TEST(VmCfgHwCheck, FeaturesAndLimitsPerVersion)
{
   struct Case {
      uint32_t version;
      uint32_t maxVcpusServer, maxVcpusHosted, maxMemServer, maxMemHosted;
      bool es1371, ehci, pciBridge, rootPort;
   };
   const Case cases[] = {
      {0, 4, 1, 16384, 3600, false, false, false, false},
      {3, 4, 1, 16384, 3600, false, false, false, false},
      {4, 4, 2, 65532, 3600, true, false, false, false},
      {5, 4, 2, 65532, 8192, true, false, false, false},
      {6, 4, 2, 65532, 8192, true, false, true, false},
      {7, 8, 8, 261120, 32768, true, true, true, true},
      {20, 8, 8, 261120, 32768, true, true, true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.version);
      EXPECT_EQ(c.maxVcpusServer, VmCfgHwCheck_MaxVcpus(c.version, VMCFG_HW_PLATFORM_SERVER));
      EXPECT_EQ(c.maxVcpusHosted, VmCfgHwCheck_MaxVcpus(c.version, VMCFG_HW_PLATFORM_HOSTED));
      EXPECT_EQ(c.maxMemServer, VmCfgHwCheck_MaxMemoryMB(c.version, VMCFG_HW_PLATFORM_SERVER));
      EXPECT_EQ(c.maxMemHosted, VmCfgHwCheck_MaxMemoryMB(c.version, VMCFG_HW_PLATFORM_HOSTED));
      EXPECT_EQ(c.es1371, VmCfgHwCheck_IsFeatureSupported(c.version, "ES1371"));
      EXPECT_EQ(c.ehci, VmCfgHwCheck_IsFeatureSupported(c.version, "ehci"));
      EXPECT_EQ(c.pciBridge, VmCfgHwCheck_IsFeatureSupported(c.version, "pciBridge"));
      EXPECT_EQ(c.rootPort, VmCfgHwCheck_IsFeatureSupported(c.version, "pcieRootPort"));
   }
   /* A hosted-only device on each platform mask. */
   EXPECT_TRUE(VmCfgHwCheck_LookupDevice(7, VMCFG_HW_PLATFORM_HOSTED, "hdaudio"));
   EXPECT_FALSE(VmCfgHwCheck_LookupDevice(7, VMCFG_HW_PLATFORM_SERVER, "hdaudio"));
   EXPECT_TRUE(VmCfgHwCheck_LookupDevice(7, VMCFG_HW_PLATFORM_ANY, "hdaudio"));
   EXPECT_FALSE(VmCfgHwCheck_LookupDevice(6, VMCFG_HW_PLATFORM_HOSTED, "hdaudio"));

   LogCapture log;
   EXPECT_FALSE(VmCfgHwCheck_IsFeatureSupported(99, "noSuchFeature"));
   EXPECT_NE(log.Text().find("noSuchFeature"), std::string::npos);
}

TEST(VmCfgHwCheck, ProblemsAtTheTargetVersion)
{
   const char kSixSlotDevices[] =
      "ethernet0.present = \"TRUE\"\nethernet1.present = \"TRUE\"\nethernet2.present = \"TRUE\"\n"
      "ethernet3.present = \"TRUE\"\nethernet4.present = \"TRUE\"\nscsi0.present = \"TRUE\"\n"
      "scsi0:0.present = \"TRUE\"\nscsi0:1.present = \"FALSE\"\n";
   const char kServerKinds[] =
      "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"pvscsi\"\nscsi1.present = \"TRUE\"\n"
      "scsi1:2.present = \"TRUE\"\nscsi1:2.deviceType = \"scsi-passthru-rdm\"\n";
   struct Case {
      const char *what;
      const char *config;
      uint32_t current, target, platform;
      bool replay;
      const char *problems;
   };
   const Case cases[] = {
      {"five slots, then none: the sixth device and its children",
       kSixSlotDevices,
       6, 6, 6, false, "PCI_SLOTS scsi0.present\nPCI_SLOTS scsi0:0.present\n"},
      {"the same machine where slots are plenty",
       kSixSlotDevices,
       7, 7, 6, false, ""},
      {"an IDE channel is checked without its presence key",
       "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"atapi-cdrom\"\n", 2, 2, 6, false,
       "DEVICE_BACKEND ide0:1.present\n"},
      {"replay: unsafe adapter kind and more than one processor",
       "ethernet0.present = \"TRUE\"\nethernet0.virtualDev = \"qornet\"\nnumvcpus = \"2\"\n"
       "ethernet1.present = \"TRUE\"\nethernet1.virtualDev = \"e1000\"\n",
       7, 7, 6, true, "REPLAY ethernet0.present\nREPLAY numvcpus\n"},
      {"no replay, no replay problems",
       "ethernet0.present = \"TRUE\"\nethernet0.virtualDev = \"qornet\"\nnumvcpus = \"2\"\n", 7,
       7, 6, false, ""},
      {"a version 7 machine is too new for version 4",
       "ethernet0.present = \"TRUE\"\nethernet0.virtualDev = \"qornet3\"\n"
       "ethernet3.present = \"TRUE\"\nsound.present = \"TRUE\"\nsound.virtualDev = \"hdaudio\"\n"
       "ehci.present = \"TRUE\"\nserial0.present = \"TRUE\"\nserial0.fileType = \"network\"\n"
       "serial1.present = \"TRUE\"\nserial1.fileType = \"file\"\npciBridge4.present = \"TRUE\"\n"
       "vcpu.hotadd = \"TRUE\"\nvcpu.hotremove = \"FALSE\"\nsvga.autodetect = \"TRUE\"\n"
       "svga.numDisplays = \"2\"\nsvga.maxWidth = \"3840\"\n",
       7, 4, 2, false,
       "ADAPTER ethernet0.present\nADAPTER ethernet3.present\nADAPTER sound.present\n"
       "ADAPTER ehci.present\nADAPTER pciBridge4.present\nDEVICE_BACKEND serial0.present\n"
       "DEVICE_BACKEND vcpu.hotadd\nDEVICE_BACKEND svga.autodetect\n"
       "DEVICE_BACKEND svga.numDisplays\nDEVICE_BACKEND svga.maxWidth\n"},
      {"server-only kinds on the hosted platform",
       kServerKinds,
       7, 7, 2, false, "ADAPTER scsi0.present\nDEVICE_BACKEND scsi1:2.present\n"},
      {"the same on the server platform",
       kServerKinds,
       7, 7, 4, false, ""},
      {"an adapter kind that is in no table",
       "sound.present = \"TRUE\"\nsound.virtualDev = \"beeper\"\n", 7, 7, 6, false,
       "ADAPTER sound.present\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Config cfg(c.config);
      EXPECT_EQ(c.problems, Problems(cfg.d, c.current, c.target, c.platform, c.replay));
   }
}

TEST(VmCfgHwCheck, AVersion3MachineHoldsItsDisplayAdapter)
{
   Config cfg("numvcpus = \"1\"\n");
   EXPECT_EQ("", Problems(cfg.d, 4, 7, 6, false));
   EXPECT_TRUE(Dictionary_IsEntryDefault(cfg.d, "svga.present"));
   EXPECT_EQ("", Problems(cfg.d, 3, 7, 6, false));
   EXPECT_FALSE(Dictionary_IsEntryDefault(cfg.d, "svga.present"));
   EXPECT_TRUE(Dictionary_GetBoolF(cfg.d, false, "svga.present"));
}

/*
 * A version 4 machine: too new for version 3 (fixed), then upgraded
 * step by step to 6 and 7; each result is compared with its golden file.
 */
TEST(VmCfgHwCheck, FixesAndUpgradesMatchTheGoldenFiles)
{
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/hwcheck-v4.qor");
   ASSERT_FALSE(fixture.empty());
   {
      Config cfg(fixture);
      VmCfgHwProblem *p = nullptr;
      int n = VmCfgHwCheck_CheckConfig(cfg.d, 4, 3, VMCFG_HW_PLATFORM_HOSTED, true, &p);
      ASSERT_EQ(n, 4);
      VmCfgHwProblem missing = {const_cast<char *>("floppy1.present"), 1, 1};
      LogCapture log;
      VmCfgHwCheck_ApplyFixes(cfg.d, &missing, 1);
      EXPECT_NE(log.Text().find("floppy1.present"), std::string::npos);
      VmCfgHwCheck_ApplyFixes(cfg.d, p, n);
      VmCfgHwCheck_FreeProblems(p, n);
      EXPECT_EQ(TestSupport_ReadFile(VMCFG_TESTDATA "/hwcheck-v4-fixed-for-3.qor"), cfg.Text());
   }
   Config cfg(fixture);
   const struct {
      uint32_t from, to;
      int additions;
      const char *golden;
   } steps[] = {
      {4, 5, 0, "/hwcheck-v5.qor"},
      {5, 6, 2, "/hwcheck-v6.qor"},
      {6, 7, 6, "/hwcheck-v7.qor"},
   };
   for (const auto &step : steps) {
      SCOPED_TRACE(step.to);
      VmCfgHwAddition *a = nullptr;
      int n = VmCfgHwCheck_UpgradeAdditions(cfg.d, step.from, step.to, VMCFG_HW_PLATFORM_HOSTED,
                                            &a);
      EXPECT_EQ(step.additions, n);
      VmCfgHwCheck_ApplyAdditions(cfg.d, a, n);
      VmCfgHwCheck_FreeAdditions(a, n);
      Dictionary_SetLongF(cfg.d, (int32_t)step.to, "virtualHW.version");
      EXPECT_EQ(TestSupport_ReadFile(std::string(VMCFG_TESTDATA) + step.golden), cfg.Text());
   }
}

TEST(VmCfgHwCheck, GuestNumberAndKindWords)
{
   const struct {
      const char *config;
      int number;
   } cases[] = {
      {"guestOS = \"winvista\"\n", 33},
      {"guestOS = \"WINXPPRO\"\nguestOSAltName = \"winvista\"\n", 11},
      {"guestOSAltName = \"windows7\"\n", 35},
      {"guestOS = \"no-such-guest\"\n", -1},
      {"numvcpus = \"1\"\n", -1},
   };
   for (const auto &c : cases) {
      Config cfg(c.config);
      EXPECT_EQ(c.number, VmCfgHwCheck_GuestOsId(cfg.d)) << c.config;
   }
   EXPECT_STREQ("DEVICE_BACKEND", VmCfgHwCheck_ProblemKindName(2));
   EXPECT_STREQ("UNKNOWN", VmCfgHwCheck_ProblemKindName(0));
   EXPECT_STREQ("UNKNOWN", VmCfgHwCheck_ProblemKindName(5));
}
