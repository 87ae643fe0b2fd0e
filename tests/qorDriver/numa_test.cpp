/*
 * numa_test.cpp --
 *
 *    The host NUMA topology read from ACPI tables that iasl built from the
 *    fixtures in acpi/, placed in the test driver's physical memory at the
 *    addresses their pointers name; malformed variants of the SRAT; and,
 *    where this host's own SRAT is readable, that table behind an RSDT.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "qor/driver/driver.h"
#include "qor/host/hostNuma.h"
#include "qor/poll/qorPoll.h"
#include "sync/userlock.h"
#include "qorDriver/fakeDriver.h"
#include "testsupport/tempRoot.h"

namespace {

// Lays out a small physical memory image with an ACPI root pointer, an RSDT and an SRAT, and
// checks what the driver layer makes of it. A test reads the compiled tables, may patch the SRAT,
// writes the image to a file and names that file to the fake driver before starting it;
// Driver_Init then connects, and the topology is read back through the driver. The second fixture
// adds the hand-off of the node table and its periodic poll, driven by a clock that moves only
// when a test advances it.
constexpr uint64_t RSDP_AT = 0xF0000;
// WritePhysmem copies the tables without patching their pointers, so these addresses must agree
// with the ones compiled into the root pointer and the RSDT.
constexpr uint64_t RSDT_AT = 0x80000;
constexpr uint64_t SRAT_AT = 0x81000;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t>
ReadAml(const std::string &name)
{
   std::ifstream in(std::string(QOR_ACPI_DIR) + "/" + name + ".aml", std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
}

// An ACPI table's bytes, the checksum at offset 9 included, must add up to 0 modulo 256. The old
// checksum is cleared first so that it does not enter the sum; if the other bytes add up to 0xF3,
// the new value is 0x0D.
void
FixChecksum(std::vector<uint8_t> &table)
{
   table[9] = 0;
   uint8_t sum = 0;
   for (uint8_t b : table) {
      sum = (uint8_t)(sum + b);
   }
   table[9] = (uint8_t)(0 - sum);
}

/* Appends an SRAT entry and sets the table's length. */
void
AppendEntry(std::vector<uint8_t> &srat, const std::vector<uint8_t> &entry)
{
   srat.insert(srat.end(), entry.begin(), entry.end());
   // The length field sits at offset 4 of the table header. Changing it and adding bytes make the
   // checksum stale, so FixChecksum has to run after the last entry is appended.
   uint32_t length = (uint32_t)srat.size();
   memcpy(&srat[4], &length, 4);
}

// A memory affinity entry: type 1, 40 bytes long, with the domain at offset 2, the base address at
// 8 and the length in bytes at 16. Bit 0 of the flags at 28 marks it enabled.
std::vector<uint8_t>
MemoryEntry(uint32_t domain, uint64_t base, uint64_t length)
{
   std::vector<uint8_t> e(40, 0);
   e[0] = 1;
   e[1] = 40;
   memcpy(&e[2], &domain, 4);
   memcpy(&e[8], &base, 8);
   memcpy(&e[16], &length, 8);
   e[28] = 1;
   return e;
}

// A processor affinity entry: type 0, 16 bytes long. Only the low byte of the domain is at offset
// 2; the upper three are at 9 to 11 and stay 0 here. The flag at offset 4 marks the entry enabled.
std::vector<uint8_t>
ProcessorEntry(uint8_t domain, uint8_t apic)
{
   std::vector<uint8_t> e(16, 0);
   e[0] = 0;
   e[1] = 16;
   e[2] = domain;
   e[3] = apic;
   e[4] = 1;
   return e;
}

/* Writes the test host's physical memory with the root pointer and the two tables in place. */
void
WritePhysmem(const std::string &path, const std::vector<uint8_t> &rsdt,
             const std::vector<uint8_t> &srat)
{
   std::vector<uint8_t> memory(0x100000, 0);
   std::vector<uint8_t> rsdp = ReadAml("rsdp");
   // 20 bytes is the size of the ACPI 1.0 root pointer; a missing or empty fixture file is caught
   // here as well.
   ASSERT_EQ(rsdp.size(), 20u);
   memcpy(&memory[RSDP_AT], rsdp.data(), rsdp.size());
   memcpy(&memory[RSDT_AT], rsdt.data(), rsdt.size());
   memcpy(&memory[SRAT_AT], srat.data(), srat.size());
   std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(memory.data()), (std::streamsize)memory.size());
}

class NumaTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Config_InstallLayers(nullptr);
      Config_SetBool(true, "host.skipWorkingSetProbe");
   }
   void TearDown() override { Config_Exit(); }

   /* Starts the driver with the tables placed in its physical memory. */
   void StartWith(const std::vector<uint8_t> &rsdt, const std::vector<uint8_t> &srat)
   {
      std::string physmem = driver_.root().path("physmem");
      WritePhysmem(physmem, rsdt, srat);
      driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
      driver_.Line("physmem " + physmem);
      ASSERT_TRUE(driver_.Start());
      ASSERT_TRUE(Driver_Init());
   }

   // One fake driver for each test; a test that needs a start for every case makes its own
   // instead.
   FakeDriver driver_;
};

TEST_F(NumaTest, TablesGiveTheNodesApicIdsAndRangesOfTheirSources)
{
   StartWith(ReadAml("rsdt"), ReadAml("srat"));
   DriverNumaNode nodes[DRIVER_NUMA_MAX_NODES];
   int count = 0;
   int ranges = 0;
   ASSERT_TRUE(Driver_ReadNumaTopology(nodes, &count, &ranges));
   ASSERT_EQ(count, 2);
   EXPECT_EQ(ranges, 2);
   EXPECT_EQ(nodes[0].domain, 0u);
   EXPECT_EQ(nodes[0].processorCount, 2u);
   EXPECT_EQ(nodes[0].apicIds[0], 0u);
   EXPECT_EQ(nodes[0].apicIds[1], 1u);
   EXPECT_EQ(nodes[0].rangeCount, 1u);
   EXPECT_EQ(nodes[0].ranges[0].firstPage, 0u);
   // The last page is inclusive: pages 0 to 0x7FFFF are the first 2 GB, and the second node's 2 GB
   // begin at page 0x100000, the 4 GB mark.
   EXPECT_EQ(nodes[0].ranges[0].lastPage, 0x7FFFFu);
   EXPECT_EQ(nodes[1].domain, 1u);
   EXPECT_EQ(nodes[1].processorCount, 2u);
   EXPECT_EQ(nodes[1].apicIds[0], 2u);
   EXPECT_EQ(nodes[1].apicIds[1], 3u);
   EXPECT_EQ(nodes[1].ranges[0].firstPage, 0x100000u);
   EXPECT_EQ(nodes[1].ranges[0].lastPage, 0x17FFFFu);

   uint8_t map[1024];
   ASSERT_TRUE(Driver_BuildApicNodeMap(map));
   EXPECT_EQ(map[0], 0);
   EXPECT_EQ(map[1], 0);
   EXPECT_EQ(map[2], 1);
   EXPECT_EQ(map[3], 1);
   EXPECT_EQ(map[9], 0xFF);   /* the disabled entry */
   // An APIC id that no entry names maps to 0xFF, just as a disabled one does.
   EXPECT_EQ(map[4], 0xFF);

   EXPECT_EQ(Driver_SendNumaTable(nodes, count), 0);
   std::vector<DriverRequest> seen = driver_.Requests();
   EXPECT_EQ(seen.back().code, 0x81013FFCu);
   // One record of 236 bytes for each node and 8 bytes besides: 480 for two nodes.
   EXPECT_EQ(seen.back().inLength, 2u * 236 + 8);
}

// One way to spoil the good SRAT: entries to append to it, or a patch of the first processor
// entry.
struct SratCase {
   const char *what;
   std::vector<std::vector<uint8_t>> extra;
   bool patchDomainByte9;
};

TEST_F(NumaTest, MalformedTablesFailTheRead)
{
   std::vector<SratCase> cases = {
      {"duplicate APIC id", {ProcessorEntry(1, 0)}, false},
      {"domain with byte 9 set", {}, true},
      {"overlapping ranges", {MemoryEntry(1, 0x40000000, 0x1000)}, false},
      {"nine ranges in a node", {}, false},
   };
   for (int i = 0; i < 8; i++) {
      // Node 0 already has one range, so eight more make nine. They are 1 MB apart and 4 KB long
      // from 8 GB upwards, so they overlap nothing and only their number is wrong.
      cases[3].extra.push_back(MemoryEntry(0, 0x200000000ull + (uint64_t)i * 0x100000, 0x1000));
   }
   for (const SratCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> srat = ReadAml("srat");
      for (const auto &e : c.extra) {
         AppendEntry(srat, e);
      }
      if (c.patchDomainByte9) {
         // The entries start after the 48 bytes of the SRAT header, and offset 9 of the entry
         // holds the second byte of its domain.
         srat[48 + 9] = 1;   /* the first processor entry's domain becomes 0x100 */
      }
      // With the checksum right again, the read has to fail on the entries and not on the sum.
      FixChecksum(srat);
      {
         // Each case gets its own driver and image, which end with this block before the next case
         // starts.
         FakeDriver fresh;
         std::string physmem = fresh.root().path("physmem");
         WritePhysmem(physmem, ReadAml("rsdt"), srat);
         fresh.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
         fresh.Line("physmem " + physmem);
         ASSERT_TRUE(fresh.Start());
         ASSERT_TRUE(Driver_Init());
         DriverNumaNode nodes[DRIVER_NUMA_MAX_NODES];
         int count = -1;
         int ranges = 0;
         EXPECT_FALSE(Driver_ReadNumaTopology(nodes, &count, &ranges));
      }
   }
}

TEST_F(NumaTest, ABadChecksumIsNoSrat)
{
   std::vector<uint8_t> srat = ReadAml("srat");
   // Flipping one bit in the header's OEM table id leaves lengths and entries intact, so only the
   // checksum is wrong.
   srat[20] ^= 1;
   StartWith(ReadAml("rsdt"), srat);
   DriverNumaNode nodes[DRIVER_NUMA_MAX_NODES];
   int count = 0;
   EXPECT_FALSE(Driver_ReadNumaTopology(nodes, &count, nullptr));
}

TEST_F(NumaTest, TheHostsOwnSratGivesItsNodeCount)
{
   std::ifstream in("/sys/firmware/acpi/tables/SRAT", std::ios::binary);
   std::vector<uint8_t> srat((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
   if (srat.size() < 48 || srat.size() > 0x70000) {
      GTEST_SKIP() << "this host's SRAT is not readable";
   }
   int hostNodes = 0;
   // Every number is tried because node numbers on a host may have gaps.
   for (int n = 0; n < 1024; n++) {
      std::ifstream node("/sys/devices/system/node/node" + std::to_string(n) + "/cpulist");
      hostNodes += node ? 1 : 0;
   }
   StartWith(ReadAml("rsdt"), srat);
   DriverNumaNode nodes[DRIVER_NUMA_MAX_NODES];
   int count = 0;
   ASSERT_TRUE(Driver_ReadNumaTopology(nodes, &count, nullptr));
   EXPECT_EQ(count, hostNodes);
}

/* ---- the hand-off to the driver and its poll on the poll loop's clock ---- */

int64_t numaNow = 0;

int64_t
NumaClock()
{
   return numaNow;
}

class HostNumaTest : public NumaTest {
protected:
   void SetUp() override
   {
      NumaTest::SetUp();
      // A static local is initialized once, so the locks are set up a single time however many
      // tests use the fixture.
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      numaNow = 5000000;
      QorPollSetClock(NumaClock);
      Poll_InitWithImpl(&qorPollImpl);
   }
   void TearDown() override
   {
      // The poll timer is removed while the poll loop still exists, and the clock is given back
      // only after the loop has ended.
      HostNuma_StopPoll();
      Poll_Exit();
      QorPollSetClock(nullptr);
      NumaTest::TearDown();
   }
   // Moves the clock by us microseconds and then runs a few passes with a timeout of 0, so no real
   // time has to go by for a timer to fire.
   void Advance(int64_t us)
   {
      numaNow += us;
      for (int i = 0; i < 4; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
   }
   int Polls()
   {
      int n = 0;
      for (const DriverRequest &r : driver_.Requests()) {
         n += r.code == 0x81014000u ? 1 : 0;
      }
      return n;
   }
};

TEST_F(HostNumaTest, ATwoNodeTableReachesTheDriverWhichIsThenPolledEverySecond)
{
   StartWith(ReadAml("rsdt"), ReadAml("srat"));
   ASSERT_TRUE(HostNuma_Init());
   EXPECT_TRUE(HostNuma_Active());
   std::vector<DriverRequest> seen = driver_.Requests();
   ASSERT_FALSE(seen.empty());
   EXPECT_EQ(seen.back().code, 0x81013FFCu);
   EXPECT_EQ(seen.back().inLength, 8u + 2u * 236u);
   ASSERT_TRUE(HostNuma_StartPoll());
   Advance(990000);   /* the loop fires timers due within its millisecond */
   EXPECT_EQ(Polls(), 0);
   Advance(10000);
   EXPECT_EQ(Polls(), 1);
   Advance(990000);
   EXPECT_EQ(Polls(), 1);
   Advance(10000);
   // The timer repeats: the second poll comes one more second after the first.
   EXPECT_EQ(Polls(), 2);
   HostNuma_StopPoll();
   Advance(3000000);
   EXPECT_EQ(Polls(), 2);
}

TEST_F(HostNumaTest, WithoutATableNothingIsHandedOverOrPolled)
{
   std::vector<uint8_t> emptySrat(48, 0);
   StartWith(std::vector<uint8_t>(36, 0), emptySrat);   /* the root names no valid table */
   // Having no table is not a failure: the start succeeds, but the hand-off stays inactive and
   // starting the poll sets no timer going.
   EXPECT_TRUE(HostNuma_Init());
   EXPECT_FALSE(HostNuma_Active());
   EXPECT_TRUE(HostNuma_StartPoll());
   Advance(3000000);
   EXPECT_EQ(Polls(), 0);
   for (const DriverRequest &r : driver_.Requests()) {
      EXPECT_NE(r.code, 0x81013FFCu);
   }
}

TEST_F(HostNumaTest, ADriverThatRefusesTheTableFailsTheHandOff)
{
   // Unlike a missing table, a refused one makes HostNuma_Init fail. The refusal is set up before
   // the driver starts.
   driver_.Fail(0x81013FFC, 31);
   StartWith(ReadAml("rsdt"), ReadAml("srat"));
   EXPECT_FALSE(HostNuma_Init());
   EXPECT_FALSE(HostNuma_Active());
   EXPECT_TRUE(HostNuma_StartPoll());
   Advance(2000000);
   EXPECT_EQ(Polls(), 0);
}

}  // namespace
