/*
 * hostinfoWin32_test.cpp --
 *
 *    Tests of host information: the edition names for every version
 *    record the detection distinguishes, the processor width, the
 *    microsecond clock's conversion, processor speeds and counts, the
 *    machine identifier, and the facts read through the registry.
 */
#include "misc/hostinfoWin32.h"
#include "misc/win32uRegistry.h"
#include "platform/platWinVersion.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* Puts a Windows version record in force for a scope. */
class ScopedWinVersion {
public:
   explicit ScopedWinVersion(const PlatWinVersion &v) { PlatWinVersion_Set(&v); }
   ~ScopedWinVersion() { PlatWinVersion_Set(nullptr); }
};

struct EditionRow {
   uint32_t platform, major, minor, build;
   const char *csd;
   uint8_t productType;
   uint16_t suite;
   uint32_t productInfo;
   bool is64;
   bool extended;
   const char *full;
   const char *id;
};

PlatWinVersion
Record(const EditionRow &r)
{
   PlatWinVersion v;
   PlatWinVersion_GetDefault(&v);
   v.platformId = r.platform;
   v.major = r.major;
   v.minor = r.minor;
   v.build = r.build;
   snprintf(v.csdVersion, sizeof v.csdVersion, "%s", r.csd);
   v.productType = r.productType;
   v.suiteMask = r.suite;
   v.productInfo = r.productInfo;
   v.hasProductInfo = true;
   v.hasExtended = r.extended;
   v.hasWow64Calls = true;
   v.isWow64 = false;
   v.nativeArchitecture = v.processArchitecture =
      r.is64 ? PLAT_PROCESSOR_ARCHITECTURE_AMD64 : PLAT_PROCESSOR_ARCHITECTURE_INTEL;
   return v;
}

std::string
Detect(const EditionRow &r, bool *ok = nullptr)
{
   ScopedWinVersion scope(Record(r));
   char full[HOSTINFO_OS_NAME_FULL_SIZE] = "x";
   char id[HOSTINFO_OS_NAME_SIZE] = "x";
   bool res = HostinfoDetectOS(full, sizeof full, id, sizeof id);
   if (ok != nullptr) {
      *ok = res;
   }
   return std::string(full) + "|" + id;
}

const uint32_t W9X = PLAT_VER_PLATFORM_WIN32_WINDOWS;
const uint32_t NT = PLAT_VER_PLATFORM_WIN32_NT;

}  // namespace

TEST(HostinfoOSName, EditionTable)
{
   TempRoot root;
   const EditionRow rows[] = {
      /* Win32s and Windows 9x */
      {0, 3, 10, 0, "", 0, 0, 0, false, true, "Windows 32s", ""},
      {W9X, 4, 0, 950, "", 0, 0, 0, false, true, "Windows 95", "win95"},
      {W9X, 4, 0, 1111, " B", 0, 0, 0, false, true, "Windows 95 OSR2", "win95"},
      {W9X, 4, 0, 1212, " C", 0, 0, 0, false, true, "Windows 95 OSR2", "win95"},
      {W9X, 4, 10, 1998, "", 0, 0, 0, false, true, "Windows 98", "win98"},
      {W9X, 4, 10, 2222, " A", 0, 0, 0, false, true, "Windows 98 SE", "win98"},
      {W9X, 4, 90, 3000, "", 0, 0, 0, false, true, "Windows Me", "winMe"},
      /* NT 4 */
      {NT, 4, 0, 1381, "Service Pack 5", 1, 0, 0, false, true,
       "Windows NT Workstation 4.0 Service Pack 5 (Build 1381)", "winNT"},
      /* Windows 2000 */
      {NT, 5, 0, 2195, "Service Pack 4", 1, 0, 0, false, true,
       "Windows 2000 Professional Service Pack 4 (Build 2195)", "win2000Pro"},
      {NT, 5, 0, 2195, "", 3, 0, 0, false, true, "Windows 2000 Server (Build 2195)", "win2000Serv"},
      {NT, 5, 0, 2195, "", 2, 0x2, 0, false, true, "Windows 2000 Advanced Server (Build 2195)",
       "win2000AdvServ"},
      {NT, 5, 0, 2195, "", 3, 0x82, 0, false, true,
       "Windows 2000 Data Center Server (Build 2195)", "win2000DataCentServ"},
      /* Windows XP */
      {NT, 5, 1, 2600, "Service Pack 3", 1, 0x200, 0, false, true,
       "Windows XP Home Edition Service Pack 3 (Build 2600)", "winXPHome"},
      {NT, 5, 1, 2600, "Service Pack 2", 1, 0x100, 0, false, true,
       "Windows XP Professional Service Pack 2 (Build 2600)", "winXPPro"},
      /* XP x64 is 5.2 with a workstation product type, not Server 2003. */
      {NT, 5, 2, 3790, "Service Pack 2", 1, 0, 0, true, true,
       "Windows XP Professional x64 Edition Service Pack 2 (Build 3790)", "winXPPro-64"},
      /* Windows Server 2003 */
      {NT, 5, 2, 3790, "", 3, 0x82, 0, false, true,
       "Windows Server 2003 Datacenter Edition (Build 3790)", "winNetDatacenter"},
      {NT, 5, 2, 3790, "Service Pack 1", 3, 0x2, 0, false, true,
       "Windows Server 2003 Enterprise Edition Service Pack 1 (Build 3790)", "winNetEnterprise"},
      {NT, 5, 2, 3790, "Service Pack 2", 3, 0x2, 0, true, true,
       "Windows Server 2003 Enterprise Edition (64 bit) Service Pack 2 (Build 3790)",
       "winNetEnterprise-64"},
      {NT, 5, 2, 3790, "", 3, 0x400, 0, false, true, "Windows Server 2003 Web Edition (Build 3790)",
       "winNetWeb"},
      {NT, 5, 2, 3790, "", 3, 0x4000, 0, false, true,
       "Windows Server 2003 Compute Cluster Edition (Build 3790)", "winNetComputeCluster"},
      {NT, 5, 2, 3790, "", 3, 0x2000, 0, false, true, "Windows Storage Server 2003 (Build 3790)",
       "winNetStorageSvr"},
      {NT, 5, 2, 3790, "", 2, 0x21, 0, false, true,
       "Windows Server 2003 Small Business (Build 3790)", "winNetBusiness"},
      {NT, 5, 2, 3790, "", 3, 0x1, 0, false, true,
       "Windows Server 2003 Standard Edition (Build 3790)", "winNetStandard"},
      {NT, 5, 2, 3790, "", 3, 0, 0, true, true,
       "Windows Server 2003 Standard Edition (64 bit) (Build 3790)", "winNetStandard-64"},
      /* Unnamed minors and majors */
      {NT, 5, 3, 4000, "", 1, 0, 0, false, true, "Windows NT (Build 4000)", "winNT"},
      {NT, 7, 0, 9000, "", 1, 0, 0, false, true, "Windows NT (Build 9000)", "winNT"},
      /* Vista clients */
      {NT, 6, 0, 6001, "Service Pack 1", 1, 0, 1, true, true,
       "Windows Vista x64 Edition Service Pack 1 (Build 6001)", "winVista-64"},
      {NT, 6, 0, 6000, "", 1, 0, 3, false, true, "Windows Vista (Build 6000)", "winVista"},
      {NT, 6, 0, 6000, "", 1, 0, 28, false, true, "Windows Vista (Build 6000)", "winVista"},
      {NT, 6, 0, 6000, "", 1, 0, 99, false, true, "Windows Vista (Build 6000)", "winVista"},
      /* Server 2008: an unlisted code on a server is Standard */
      {NT, 6, 0, 6001, "Service Pack 1", 3, 0, 19, true, true,
       "Windows Server 2008 Standard Edition, 64-bit Service Pack 1 (Build 6001)",
       "winServer2008Standard-64"},
      {NT, 6, 0, 6001, "", 3, 0, 0, false, true,
       "Windows Server 2008 Standard Edition, 32-bit (Build 6001)", "winServer2008Standard-32"},
   };
   for (const auto &r : rows) {
      bool ok = false;
      EXPECT_EQ(Detect(r, &ok), std::string(r.full) + "|" + r.id)
         << r.major << "." << r.minor << " type " << (int)r.productType << " info "
         << r.productInfo;
      EXPECT_TRUE(ok);
   }
}

TEST(HostinfoOSName, Server2008Editions)
{
   TempRoot root;
   struct { uint32_t code; const char *stem; const char *full; } rows[] = {
      {7, "winServer2008Standard", "Windows Server 2008 Standard Edition"},
      {8, "winServer2008Datacenter", "Windows Server 2008 Datacenter Edition"},
      {37, "winServer2008Datacenter", "Windows Server 2008 Datacenter Edition"},
      {9, "winServer2008SmallBusiness", "Windows Server 2008 Small Business Server"},
      {10, "winServer2008Enterprise", "Windows Server 2008 Enterprise Edition"},
      {38, "winServer2008Enterprise", "Windows Server 2008 Enterprise Edition"},
      {12, "winServer2008DatacenterCore",
       "Windows Server 2008 Datacenter Edition (core installation)"},
      {39, "winServer2008DatacenterCore",
       "Windows Server 2008 Datacenter Edition (core installation)"},
      {13, "winServer2008StandardCore", "Windows Server 2008 Standard Edition (core installation)"},
      {14, "winServer2008EnterpriseCore",
       "Windows Server 2008 Enterprise Edition (core installation)"},
      {15, "winServer2008EnterpriseItanium",
       "Windows Server 2008 Enterprise Edition for Itanium-based Systems"},
      {17, "winServer2008Web", "Windows Server 2008 Web Server Edition"},
      {18, "winServer2008Cluster", "Windows Server 2008 Cluster Server Edition"},
      {20, "winServer2008StorageExpress", "Windows Server 2008 Storage Server Express"},
      {21, "winServer2008StorageStandard", "Windows Server 2008 Storage Server Standard"},
      {22, "winServer2008StorageWorkgroup", "Windows Server 2008 Storage Server Workgroup"},
      {23, "winServer2008StorageEnterprise", "Windows Server 2008 Storage Server Enterprise"},
      {24, "winServer2008ForSmallBusiness",
       "Windows Server 2008 for Windows Essential Server Solutions"},
      {35, "winServer2008ForSmallBusiness",
       "Windows Server 2008 for Windows Essential Server Solutions"},
      {25, "winServer2008SmallBusinessPremium",
       "Windows Server 2008 Small Business Server Premium Edition"},
      {30, "winServer2008MediumManagement", "Windows Essential Business Server Management Server"},
      {31, "winServer2008MediumSecurity", "Windows Essential Business Server Security Server"},
      {32, "winServer2008MediumMessaging", "Windows Essential Business Server Messaging Server"},
      /* Above 40 is looked up again: a server as Standard. */
      {41, "winServer2008Standard", "Windows Server 2008 Standard Edition"},
   };
   for (const auto &r : rows) {
      for (bool is64 : {false, true}) {
         EditionRow e = {NT, 6, 0, 6002, "Service Pack 2", 3, 0, r.code, is64, true, "", ""};
         std::string want = std::string(r.full) + (is64 ? ", 64-bit" : ", 32-bit") +
                            " Service Pack 2 (Build 6002)|" + r.stem + (is64 ? "-64" : "-32");
         EXPECT_EQ(Detect(e), want) << r.code;
      }
   }
}

TEST(HostinfoOSName, Windows7Editions)
{
   TempRoot root;
   struct { uint32_t code; const char *full; const char *id32; const char *id64; } rows[] = {
      {1, "Windows 7 Ultimate", "windows7", "windows7-64"},
      {2, "Windows 7 Home Basic", "windows7", "windows7-64"},
      {3, "Windows 7 Home Premium", "windows7", "windows7-64"},
      {4, "Windows 7 Enterprise", "windows7", "windows7-64"},
      {6, "Windows 7 Professional", "windows7", "windows7-64"},
      {16, "Windows 7 Professional", "windows7", "windows7-64"},
      {11, "Windows 7 Starter", "windows7", "windows7-64"},
      {48, "Windows 7", "windows7", "windows7-64"},
      {0, "Windows 7", "windows7", "windows7-64"},
      {7, "Windows Server 2008 R2 Standard Edition", "windows7srv-64", "windows7srv-64"},
      {13, "Windows Server 2008 R2 Standard Edition", "windows7srv-64", "windows7srv-64"},
      {36, "Windows Server 2008 R2 Standard Edition", "windows7srv-64", "windows7srv-64"},
      {40, "Windows Server 2008 R2 Standard Edition", "windows7srv-64", "windows7srv-64"},
      {8, "Windows Server 2008 R2 Datacenter Edition", "windows7srv-64", "windows7srv-64"},
      {12, "Windows Server 2008 R2 Datacenter Edition", "windows7srv-64", "windows7srv-64"},
      {37, "Windows Server 2008 R2 Datacenter Edition", "windows7srv-64", "windows7srv-64"},
      {39, "Windows Server 2008 R2 Datacenter Edition", "windows7srv-64", "windows7srv-64"},
      {10, "Windows Server 2008 R2 Enterprise Edition", "windows7srv-64", "windows7srv-64"},
      {14, "Windows Server 2008 R2 Enterprise Edition", "windows7srv-64", "windows7srv-64"},
      {38, "Windows Server 2008 R2 Enterprise Edition", "windows7srv-64", "windows7srv-64"},
      {41, "Windows Server 2008 R2 Enterprise Edition", "windows7srv-64", "windows7srv-64"},
      {17, "Windows Web Server 2008 R2 Edition", "windows7srv-64", "windows7srv-64"},
      {29, "Windows Web Server 2008 R2 Edition", "windows7srv-64", "windows7srv-64"},
      {33, "Windows Server 2008 R2 Foundation Edition", "windows7srv-64", "windows7srv-64"},
   };
   for (const auto &r : rows) {
      for (bool is64 : {false, true}) {
         EditionRow e = {NT, 6, 1, 7601, "Service Pack 1", 1, 0, r.code, is64, true, "", ""};
         std::string want = std::string(r.full) + (is64 ? ", 64-bit" : ", 32-bit") +
                            " Service Pack 1 (Build 7601)|" + (is64 ? r.id64 : r.id32);
         EXPECT_EQ(Detect(e), want) << r.code;
      }
   }
}

TEST(HostinfoOSName, WithoutTheExtendedRecord)
{
   TempRoot root;
   EditionRow nt4 = {NT, 4, 0, 1381, "Service Pack 6", 1, 0, 0, false, false, "", ""};
   /* The product type comes from the registry; without it the detection fails. */
   bool ok = true;
   Detect(nt4, &ok);
   EXPECT_FALSE(ok);

   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                   "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                                   nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
   struct { const char *type; const char *full; } rows[] = {
      {"WINNT", "Windows NT Workstation Service Pack 6 (Build 1381)"},
      {"LANMANNT", "Windows NT Server Service Pack 6 (Build 1381)"},
      {"SERVERNT", "Windows NT Advanced Server Service Pack 6 (Build 1381)"},
   };
   for (const auto &r : rows) {
      ASSERT_EQ(Win32U_RegSetValueEx(key, "ProductType", 0, REG_SZ, (const uint8_t *)r.type,
                                     (uint32_t)strlen(r.type) + 1), 0);
      EXPECT_EQ(Detect(nt4, &ok), std::string(r.full) + "|winNT");
      EXPECT_TRUE(ok);
   }
   /* Service Pack 6 with the Q246009 fix installed is 6a. */
   HKEY fix;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                   "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009",
                                   0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &fix, nullptr), 0);
   PlatReg_CloseKey(fix);
   EXPECT_EQ(Detect(nt4), "Windows NT Advanced Server Service Pack 6a (Build 1381)|winNT");
   PlatReg_CloseKey(key);

   /* No version record at all. */
   PlatWinVersion none = Record(nt4);
   none.available = false;
   ScopedWinVersion scope(none);
   char full[HOSTINFO_OS_NAME_FULL_SIZE], id[HOSTINFO_OS_NAME_SIZE];
   EXPECT_FALSE(HostinfoDetectOS(full, sizeof full, id, sizeof id));
}

TEST(HostinfoOSName, CachedAndCopiedBounded)
{
   TempRoot root;
   char full[HOSTINFO_OS_NAME_FULL_SIZE], id[HOSTINFO_OS_NAME_SIZE];
   ASSERT_TRUE(Hostinfo_GetOSName(sizeof full, sizeof id, full, id));
   std::string first = std::string(full) + "|" + id;
   /* Detected once: a new version record changes nothing. */
   EditionRow me = {W9X, 4, 90, 3000, "", 0, 0, 0, false, true, "", ""};
   ScopedWinVersion scope(Record(me));
   ASSERT_TRUE(Hostinfo_GetOSName(sizeof full, sizeof id, full, id));
   EXPECT_EQ(std::string(full) + "|" + id, first);
}

TEST(HostinfoBitness, WidthFromTheRecord)
{
   struct { bool calls, wow64; uint16_t native, process; int bits; } rows[] = {
      {true, true, PLAT_PROCESSOR_ARCHITECTURE_AMD64, PLAT_PROCESSOR_ARCHITECTURE_INTEL, 64},
      {false, true, PLAT_PROCESSOR_ARCHITECTURE_AMD64, PLAT_PROCESSOR_ARCHITECTURE_INTEL, 32},
      {true, false, PLAT_PROCESSOR_ARCHITECTURE_AMD64, PLAT_PROCESSOR_ARCHITECTURE_AMD64, 64},
      {true, false, PLAT_PROCESSOR_ARCHITECTURE_INTEL, PLAT_PROCESSOR_ARCHITECTURE_INTEL, 32},
      {true, false, PLAT_PROCESSOR_ARCHITECTURE_IA64, PLAT_PROCESSOR_ARCHITECTURE_IA64, -1},
   };
   for (const auto &r : rows) {
      PlatWinVersion v;
      PlatWinVersion_GetDefault(&v);
      v.hasWow64Calls = r.calls;
      v.isWow64 = r.wow64;
      v.nativeArchitecture = r.native;
      v.processArchitecture = r.process;
      ScopedWinVersion scope(v);
      EXPECT_EQ(Hostinfo_GetSystemBitness(), r.bits);
   }
}

TEST(HostinfoTimer, ConvertsCounterTicksToMicroseconds)
{
   HostinfoTimer t;
   const int64_t freq = 3579545;
   const int64_t start = 987654321;
   ASSERT_TRUE(HostinfoTimerSetUp(&t, freq, start));
   EXPECT_EQ(HostinfoTimerConvert(&t, start), 0u);
   uint64_t oneSecond = HostinfoTimerConvert(&t, start + freq);
   EXPECT_GE(oneSecond, 999999u);
   EXPECT_LE(oneSecond, 1000001u);
   uint64_t tenSeconds = HostinfoTimerConvert(&t, start + 10 * freq);
   EXPECT_NEAR((double)tenSeconds, 10000000.0, 1.0);

   /* Frequencies the conversion cannot represent are refused. */
   EXPECT_FALSE(HostinfoTimerSetUp(&t, 0, 0));
   EXPECT_FALSE(HostinfoTimerSetUp(&t, INT64_MAX, 0));
}

TEST(HostinfoTimer, NeverGoesBackwards)
{
   HostinfoTimer t;
   const int64_t freq = 10000000;
   ASSERT_TRUE(HostinfoTimerSetUp(&t, freq, 1000));
   uint64_t a = HostinfoTimerConvert(&t, 1000 + 5 * freq);
   /* A few ticks back: the same value again. */
   EXPECT_EQ(HostinfoTimerConvert(&t, 1000 + 5 * freq - 3), a);
   /* Far back (more than a second): still the same, and time goes on from there. */
   EXPECT_EQ(HostinfoTimerConvert(&t, 1000 + 2 * freq), a);
   uint64_t b = HostinfoTimerConvert(&t, 1000 + 2 * freq + freq / 10);
   EXPECT_GE(b, a);
   EXPECT_NEAR((double)(b - a), 100000.0, 1.0);

   uint64_t x = Hostinfo_SystemTimerUs();
   uint64_t y = Hostinfo_SystemTimerUs();
   EXPECT_LE(x, y);
}

TEST(HostinfoProcessors, SpeedsPerIndexAndHighest)
{
   PlatProcessorPower recs[4] = {
      {0, 2400, 1200, 2400, 0, 0},
      {1, 3000, 800, 3000, 0, 0},
      {2, 2000, 1900, 2000, 0, 0},
      {(uint32_t)-1, 9999, 9999, 0, 0, 0},   /* unused slot */
   };
   uint32_t cur = 0, max = 0;
   ASSERT_TRUE(HostinfoPickMhz(recs, 4, -1, &cur, &max));
   EXPECT_EQ(cur, 1900u);
   EXPECT_EQ(max, 3000u);
   ASSERT_TRUE(HostinfoPickMhz(recs, 4, 1, &cur, &max));
   EXPECT_EQ(cur, 800u);
   EXPECT_EQ(max, 3000u);
   EXPECT_FALSE(HostinfoPickMhz(recs, 4, 7, &cur, &max));

   EXPECT_TRUE(Hostinfo_GetMhzOfProcessor(-1, &cur, &max));
   EXPECT_TRUE(Hostinfo_GetMhzOfProcessor(0, &cur, &max));
   EXPECT_GE(Hostinfo_NumCpus(), 1);
   uint32_t minPages, maxPages, curPages;
   EXPECT_TRUE(Hostinfo_GetMemoryInfoInPages(&minPages, &maxPages, &curPages));
   EXPECT_EQ(minPages, 0u);
   EXPECT_GE(maxPages, curPages);
}

namespace {

/* A fake CPUID: leaves of a table, zeros elsewhere. */
struct CpuidLeaf { uint32_t leaf; uint32_t regs[4]; };
const CpuidLeaf *fakeLeaves;
size_t fakeCount;

bool
FakeCpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4])
{
   (void)subLeaf;
   memset(regs, 0, 16);
   for (size_t i = 0; i < fakeCount; i++) {
      if (fakeLeaves[i].leaf == leaf) {
         memcpy(regs, fakeLeaves[i].regs, 16);
      }
   }
   return true;
}

/* Vendor words of leaf 0 (EBX, EDX, ECX order of the text). */
void
Vendor(const char *v, uint32_t regs[4], uint32_t maxLeaf)
{
   regs[0] = maxLeaf;
   memcpy(&regs[1], v, 4);
   memcpy(&regs[3], v + 4, 4);
   memcpy(&regs[2], v + 8, 4);
}

}  // namespace

TEST(HostinfoProcessors, CpuidCounts)
{
   /* Intel: 8 threads per package, 4 cores -> 2 threads per core; 16 logical = 2 packages. */
   CpuidLeaf intel[3] = {};
   intel[0].leaf = 0;
   Vendor("GenuineIntel", intel[0].regs, 0xB);
   intel[1] = {1, {0x000106A5, 8u << 16, 0x1, 1u << 28}};
   intel[2] = {4, {3u << 26, 0, 0, 0}};
   fakeLeaves = intel;
   fakeCount = 3;
   HostinfoCpuIdInfo info;
   ASSERT_TRUE(HostinfoGetCpuidWith(FakeCpuid, 16, &info));
   EXPECT_EQ(info.vendor, (uint32_t)CPUID_VENDOR_INTEL);
   EXPECT_EQ(info.family, 6);
   EXPECT_EQ(info.model, 0xA);
   EXPECT_EQ(info.stepping, 5);
   EXPECT_EQ(info.numPhysCPUs, 2u);
   EXPECT_EQ(info.numCores, 8u);
   EXPECT_EQ(info.numLogCPUs, 16u);

   /* Fewer threads reported than cores: one thread per core, no division by zero. */
   intel[1].regs[3] = 0;
   ASSERT_TRUE(HostinfoGetCpuidWith(FakeCpuid, 4, &info));
   EXPECT_EQ(info.numPhysCPUs, 1u);
   EXPECT_EQ(info.numCores, 4u);

   /* AMD family 0x10 with 4 cores; one thread per core. */
   CpuidLeaf amd[4] = {};
   Vendor("AuthenticAMD", amd[0].regs, 5);
   amd[1] = {1, {0x00100F42, 0, 0, 0}};
   amd[1].regs[0] = (0xF << 8) | (0x1 << 20) | 0x42;
   amd[2] = {0x80000000u, {0x8000001B, 0, 0, 0}};
   amd[3] = {0x80000008u, {0, 0, 3, 0}};
   fakeLeaves = amd;
   fakeCount = 4;
   ASSERT_TRUE(HostinfoGetCpuidWith(FakeCpuid, 8, &info));
   EXPECT_EQ(info.vendor, (uint32_t)CPUID_VENDOR_AMD);
   EXPECT_EQ(info.numPhysCPUs, 2u);
   EXPECT_EQ(info.numCores, 8u);

   /* Unknown vendor: one core, one thread each. */
   CpuidLeaf other[1] = {};
   Vendor("SomeVendorXY", other[0].regs, 1);
   fakeLeaves = other;
   fakeCount = 1;
   ASSERT_TRUE(HostinfoGetCpuidWith(FakeCpuid, 3, &info));
   EXPECT_EQ(info.vendor, (uint32_t)CPUID_VENDOR_UNKNOWN);
   EXPECT_EQ(info.numPhysCPUs, 3u);
   EXPECT_FALSE(HostinfoGetCpuidWith(FakeCpuid, -1, &info));
}

TEST(HostinfoMachine, HashAndHardwareId)
{
   EXPECT_EQ(HostinfoHashName(""), 5381u);
   EXPECT_EQ(HostinfoHashName("a"), 5381u * 33 + 'a');
   EXPECT_EQ(HostinfoHashName("\xff"), 5381u * 33 + 0xff);

   PlatAdapterInfo list[3];
   memset(list, 0, sizeof list);
   strcpy(list[0].description, "Firewire");
   list[0].addressLength = 8;
   strcpy(list[1].description, "Pelqar Virtual Ethernet");
   list[1].addressLength = 6;
   memset(list[1].address, 0x11, 6);
   strcpy(list[2].description, "eth0");
   list[2].addressLength = 6;
   const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08};
   memcpy(list[2].address, mac, 6);
   uint64_t id = HostinfoPickHardwareID(list, 3);
   uint8_t bytes[8];
   memcpy(bytes, &id, 8);
   EXPECT_EQ(memcmp(bytes, mac, 6), 0);
   EXPECT_EQ(bytes[6], 0);
   EXPECT_EQ(bytes[7], 0);
   EXPECT_EQ(HostinfoPickHardwareID(list, 2), 0u);

   uint32_t h1, h2;
   uint64_t i1, i2;
   Hostinfo_MachineID(&h1, &i1);
   Hostinfo_MachineID(&h2, &i2);
   EXPECT_EQ(h1, h2);
   EXPECT_EQ(i1, i2);
   const char *name = Hostinfo_NameGet();
   ASSERT_NE(name, nullptr);
   EXPECT_EQ(name, Hostinfo_NameGet());
   EXPECT_EQ(h1, HostinfoHashName(name));
}

TEST(HostinfoFacts, VersionDescriptionAndPaths)
{
   TempRoot root;
   EXPECT_EQ(Hostinfo_OSVersion(0), 6u);
   EXPECT_EQ(Hostinfo_OSVersion(1), 1u);
   EXPECT_EQ(Hostinfo_OSVersion(2), 7601u);
   EXPECT_EQ(Hostinfo_OSVersion(3), 1u);
   EXPECT_EQ(Hostinfo_OSVersion(4), 0u);

   char *desc = Hostinfo_GetCpuDescription(0);
   ASSERT_NE(desc, nullptr);
   char *fact = PlatHostFacts_GetProcessorName(0);
   std::string trimmed = fact;
   trimmed.erase(0, trimmed.find_first_not_of(" \t"));
   trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
   EXPECT_EQ(std::string(desc), trimmed);
   free(desc);
   free(fact);
   EXPECT_EQ(Hostinfo_GetCpuDescription(100000), nullptr);

   char *path = Hostinfo_GetModulePath(0);
   ASSERT_NE(path, nullptr);
   free(path);
   EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);
   char *user = Hostinfo_GetUser();
   EXPECT_NE(user, nullptr);
   free(user);
   char *text = Hostinfo_GetCpuidText();
   ASSERT_NE(text, nullptr);
   free(text);
}

TEST(HostinfoFacts, JapaneseUILocale)
{
   const char *old = getenv("LANG");
   std::string saved = old != nullptr ? old : "";
   unsetenv("LC_ALL");
   unsetenv("LC_MESSAGES");
   setenv("LANG", "ja_JP.UTF-8", 1);
   char *loc = Hostinfo_GetUILocale();
   ASSERT_NE(loc, nullptr);
   EXPECT_STREQ(loc, "ja");
   free(loc);
   setenv("LANG", "de_DE.UTF-8", 1);
   EXPECT_EQ(Hostinfo_GetUILocale(), nullptr);
   if (old != nullptr) setenv("LANG", saved.c_str(), 1); else unsetenv("LANG");
}

TEST(HostinfoTimer, ScaleIsConvertWithoutTheBackwardsGuard)
{
   HostinfoTimer timer;
   ASSERT_TRUE(HostinfoTimerSetUp(&timer, 10000000, 5000000));
   struct Case { int64_t counter; uint64_t us; };
   const Case cases[] = {{5000000, 0}, {5000010, 1}, {15000000, 1000000}, {4000000, (uint64_t)-100000}};
   for (const Case &c : cases) {
      EXPECT_EQ(c.us, HostinfoTimerScale(&timer, c.counter)) << c.counter;
   }
   EXPECT_EQ(1000000u, HostinfoTimerConvert(&timer, 15000000));
   /* Scale answers a counter that went back as it is; Convert holds its last answer. */
   EXPECT_EQ(900000u, HostinfoTimerScale(&timer, 14000000));
   EXPECT_EQ(1000000u, HostinfoTimerConvert(&timer, 14000000));
}

TEST(HostinfoTimer, TimerUsReadsTheSameClockAsSystemTimerUs)
{
   uint64_t before = Hostinfo_SystemTimerUs();
   uint64_t mid = Hostinfo_TimerUs();
   uint64_t after = Hostinfo_SystemTimerUs();
   EXPECT_LE(before, mid);
   EXPECT_LE(mid, after);
}
