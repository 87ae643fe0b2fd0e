/*
 * statsCmd_test.cpp --
 *
 *    The statistics build's guest commands: the process times lie between
 *    getrusage readings taken around the command, the host reply's layout
 *    and size over a two-processor source double (and its early end at an
 *    E of 0), the host's own figures between two readings of its stat
 *    file, the commands' places among the built-in ones, and the three
 *    requests as guest software sends them over its message channel.
 */
#include "qor/stats/statsCmd.h"

#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestrpcFixture.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/stats/hostPerf.h"
#include "qor/stats/statsConsts.h"
#include "testsupport/guestDouble.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint64_t
To100ns(const struct timeval &tv)
{
   return (uint64_t)tv.tv_sec * 10000000ull + (uint64_t)tv.tv_usec * 10ull;
}

std::vector<std::vector<uint64_t>>
Numbers(const std::string &text)
{
   std::vector<std::vector<uint64_t>> rows;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<uint64_t> row;
      unsigned long long v;
      while (fields >> v) {
         row.push_back(v);
      }
      rows.push_back(row);
   }
   return rows;
}

TEST(StatsCmdTest, ProcessTimesLieBetweenReadingsAndTheExtraIsZero)
{
   struct rusage before, after;
   ASSERT_EQ(0, getrusage(RUSAGE_SELF, &before));
   const char *reply = nullptr;
   size_t length = 0;
   ASSERT_TRUE(StatsCmd_ProcessTimes(nullptr, 0, "", 0, &reply, &length));
   ASSERT_EQ(0, getrusage(RUSAGE_SELF, &after));
   std::string text(reply, length);
   std::vector<std::vector<uint64_t>> rows = Numbers(text);
   ASSERT_EQ(1u, rows.size()) << text;
   ASSERT_EQ(3u, rows[0].size()) << text;
   EXPECT_LE(To100ns(before.ru_stime), rows[0][0]);
   EXPECT_GE(To100ns(after.ru_stime), rows[0][0]);
   EXPECT_LE(To100ns(before.ru_utime), rows[0][1]);
   EXPECT_GE(To100ns(after.ru_utime), rows[0][1]);
   EXPECT_EQ(0u, rows[0][2]);
   EXPECT_FALSE(StatsCmd_BindExtraTime());
}

/* Two processors whose records the test sets. */
uint64_t gRecords[2][HOSTPERF_RECORD_VALUES];
bool gRefreshFails;

bool DoubleOpen(uint32_t n) { return n == 2; }
bool DoubleRefresh(void) { return !gRefreshFails; }
bool
DoubleRead(uint32_t cpu, uint64_t record[HOSTPERF_RECORD_VALUES])
{
   memcpy(record, gRecords[cpu], sizeof gRecords[cpu]);
   return true;
}
void DoubleClose(void) {}
const HostPerfSource kDouble = {DoubleOpen, DoubleRefresh, DoubleRead, DoubleClose};

/* The two-processor double in place of the host's source while it lives. */
struct DoubleInstalled {
   DoubleInstalled()
   {
      HostPerf_SetProcessorCount(2);
      HostPerf_SetSource(&kDouble);
      gRefreshFails = false;
   }
   ~DoubleInstalled()
   {
      HostPerf_SetSource(nullptr);
      HostPerf_SetProcessorCount(0);
   }
};

class StatsHostCmdTest : public ::testing::Test {
protected:
   DoubleInstalled double_;
   static bool Run(std::string *text)
   {
      const char *reply = nullptr;
      size_t length = 0;
      bool ok = StatsCmd_HostCpu(nullptr, 0, "", 0, &reply, &length);
      *text = std::string(reply, length);
      EXPECT_EQ(strlen(reply), length);
      return ok;
   }
};

TEST_F(StatsHostCmdTest, TwoProcessorsGiveAHeaderAndFourLinesEach)
{
   EXPECT_EQ(359u, StatsCmd_HostReplySize(2, 3));
   const uint64_t records[2][HOSTPERF_RECORD_VALUES] = {
      {1, 2, 3, 4, 5, 6, 250, 750, 1000},
      {18446744073709551615ull, 0, 9, 8, 7, 6, 1, 3, 4},
   };
   memcpy(gRecords, records, sizeof records);
   std::string text;
   ASSERT_TRUE(Run(&text));
   EXPECT_EQ("2 3\n"
             "2500 750\n1 4\n2 5\n3 6\n"
             "2500 3\n18446744073709551615 8\n0 7\n9 6",
             text);
}

TEST_F(StatsHostCmdTest, AnEOfZeroEndsTheSampleAndTheCommandStillReplies)
{
   const uint64_t records[2][HOSTPERF_RECORD_VALUES] = {
      {1, 1, 1, 1, 1, 1, 5, 5, 10},
      {2, 2, 2, 2, 2, 2, 5, 5, 10},
   };
   memcpy(gRecords, records, sizeof records);
   std::string text;
   ASSERT_TRUE(Run(&text));
   /* Processor 0 counts nothing yet: processor 1 is not read; its lines keep the last sample. */
   gRecords[0][8] = 0;
   gRecords[0][7] = 11;
   gRecords[1][0] = 99;
   ASSERT_TRUE(Run(&text));
   EXPECT_EQ("2 3\n5000 11\n1 1\n1 1\n1 1\n5000 5\n2 2\n2 2\n2 2", text);
}

TEST_F(StatsHostCmdTest, AFailedSampleRepliesWithAnError)
{
   gRefreshFails = true;
   std::string text;
   EXPECT_FALSE(Run(&text));
   EXPECT_EQ(STATSCMD_TEXT_NO_SAMPLE, text);
}

/* The host's "cpuN" rows of its stat file, in 100 ns units as the command reports them. */
std::vector<std::vector<uint64_t>>
HostRows(void)
{
   std::vector<std::vector<uint64_t>> rows;
   std::ifstream in("/proc/stat");
   long hz = sysconf(_SC_CLK_TCK);
   uint64_t unit = 10000000ull / (uint64_t)hz;
   for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 3, "cpu") == 0 && line.size() > 3 && isdigit((unsigned char)line[3])) {
         std::vector<uint64_t> row = Numbers(line.substr(line.find(' '))).at(0);
         for (uint64_t &v : row) {
            v *= unit;
         }
         rows.push_back(row);
      }
   }
   return rows;
}

TEST(StatsHostCmdRealTest, HostFiguresLieBetweenReadingsOfTheStatFile)
{
   std::vector<std::vector<uint64_t>> before = HostRows();
   const char *reply = nullptr;
   size_t length = 0;
   ASSERT_TRUE(StatsCmd_HostCpu(nullptr, 0, "", 0, &reply, &length));
   std::vector<std::vector<uint64_t>> after = HostRows();
   std::vector<std::vector<uint64_t>> rows = Numbers(std::string(reply, length));
   ASSERT_FALSE(rows.empty());
   uint32_t n = (uint32_t)rows[0][0];
   ASSERT_EQ(3u, rows[0][1]);
   ASSERT_EQ(1 + 4 * n, rows.size());
   ASSERT_LE(n, before.size());
   for (uint32_t i = 0; i < n; i++) {
      SCOPED_TRACE(i);
      /* A k is column k (user, nice, system), B k column 3 + k (idle, iowait, irq). */
      for (uint32_t k = 0; k < 3; k++) {
         const std::vector<uint64_t> &line = rows[1 + 4 * i + 1 + k];
         EXPECT_LE(before[i][k], line[0]);
         EXPECT_GE(after[i][k], line[0]);
         EXPECT_LE(before[i][3 + k], line[1]);
         EXPECT_GE(after[i][3 + k], line[1]);
      }
      EXPECT_LE(rows[1 + 4 * i][0], (uint64_t)HOSTPERF_RATIO_SCALE);
      EXPECT_LE(before[i][3] + before[i][4], rows[1 + 4 * i][1]);
      EXPECT_GE(after[i][3] + after[i][4], rows[1 + 4 * i][1]);
   }
}

TEST(StatsCmdTest, TheBuiltInsBringTheStatisticsCommands)
{
   NamedCmd_Reset();
   NamedCmd_RegisterBuiltins(true);
   const struct {
      int slot;
      const char *word;
   } expect[] = {{STATSCMD_SLOT_PROCESS_TIMES, STATSCMD_WORD_PROCESS_TIMES},
                 {STATSCMD_SLOT_HOST_CPU, STATSCMD_WORD_HOST_CPU},
                 {STATSCMD_SLOT_CPU_STATS, STATSCMD_WORD_CPU_STATS}};
   for (const auto &e : expect) {
      const NamedCmdSlot *s = NamedCmd_GetSlot(e.slot);
      ASSERT_NE(nullptr, s);
      EXPECT_TRUE(s->inUse);
      EXPECT_STREQ(e.word, s->name);
   }
   EXPECT_EQ(13u, strlen(STATSCMD_WORD_CPU_STATS));
   NamedCmd_RegisterBuiltins(false);
   for (const auto &e : expect) {
      EXPECT_FALSE(NamedCmd_GetSlot(e.slot)->inUse);
   }
   NamedCmd_Reset();
}

class StatsCmdGuestTest : public GuestRpcFixture {
protected:
   DoubleInstalled double_;
};

TEST_F(StatsCmdGuestTest, TheGuestAsksThroughItsChannel)
{
   const uint64_t records[2][HOSTPERF_RECORD_VALUES] = {
      {1, 2, 3, 4, 5, 6, 1, 3, 4},
      {7, 8, 9, 10, 11, 12, 0, 5, 5},
   };
   memcpy(gRecords, records, sizeof records);
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   ASSERT_TRUE(guest.IsOpen());

   struct rusage before, after;
   ASSERT_EQ(0, getrusage(RUSAGE_SELF, &before));
   std::string times = guest.Ask(STATSCMD_WORD_PROCESS_TIMES);
   ASSERT_EQ(0, getrusage(RUSAGE_SELF, &after));
   ASSERT_EQ(0u, times.rfind("1 ", 0)) << times;
   std::vector<uint64_t> t = Numbers(times.substr(2)).at(0);
   ASSERT_EQ(3u, t.size()) << times;
   EXPECT_LE(To100ns(before.ru_stime), t[0]);
   EXPECT_GE(To100ns(after.ru_stime), t[0]);
   EXPECT_LE(To100ns(before.ru_utime), t[1]);
   EXPECT_GE(To100ns(after.ru_utime), t[1]);
   EXPECT_EQ(0u, t[2]);

   EXPECT_EQ("1 2 3\n2500 3\n1 4\n2 5\n3 6\n0 5\n7 10\n8 11\n9 12",
             guest.Ask(STATSCMD_WORD_HOST_CPU));
   EXPECT_EQ("1 ", guest.Ask(STATSCMD_WORD_CPU_STATS));
}

}  // namespace
