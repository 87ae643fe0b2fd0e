/*
 * hidUsage_test.cpp --
 *
 *    The scan code and usage tables: the row counts, the lookups' edges,
 *    the round trip of every keyboard row (the later row winning a shared
 *    scan code) and a few known pairs.
 */
#include <gtest/gtest.h>

#include <map>

#include "qor/input/hidUsage.h"
#include "qor/devices/legacy/keyRows.h"
#include "testsupport/logCapture.h"

namespace {

class HidUsageTest : public ::testing::Test {
protected:
   void SetUp() override { HidInput_BuildUsageTables(); }
};

TEST_F(HidUsageTest, RowCounts)
{
   size_t desktop = 0, keyboard = 0, consumer = 0, other = 0;
   EXPECT_NE(HidInput_UsageRows(HID_PAGE_DESKTOP, &desktop), nullptr);
   EXPECT_NE(HidInput_UsageRows(HID_PAGE_KEYBOARD, &keyboard), nullptr);
   EXPECT_NE(HidInput_UsageRows(HID_PAGE_CONSUMER, &consumer), nullptr);
   EXPECT_EQ(HidInput_UsageRows(HID_PAGE_BUTTON, &other), nullptr);
   EXPECT_EQ(desktop, 3u);
   EXPECT_EQ(keyboard, 143u);
   EXPECT_EQ(consumer, 18u);
   EXPECT_EQ(other, 0u);
}

TEST_F(HidUsageTest, LookupEdges)
{
   LogCapture log;
   EXPECT_EQ(HidInput_ScanToUsage(0x200), 0u);
   EXPECT_EQ(log.Count("scan code 0x200"), 1u);
   EXPECT_EQ(HidInput_ScanToUsage(0x1FF), 0u);
   EXPECT_EQ(log.Count("scan code"), 1u);
   EXPECT_EQ(HidInput_UsageToScan(HidKey(0x100)), 0);
   EXPECT_EQ(HidInput_UsageToScan(HidKey(0xFFFF)), 0);
   EXPECT_EQ(HidInput_UsageToScan(HidUsage_Make(HID_PAGE_BUTTON, 1)), 0);
   EXPECT_EQ(HidInput_UsageToScan(HidUsage_Make(HID_PAGE_VENDOR_KEYS, 4)), 0);
   EXPECT_EQ(HidInput_UsageToScan(HidDesktop(0x84)), 0);
   EXPECT_EQ(HidInput_UsageToScan(0), 0);
}

TEST_F(HidUsageTest, KeyboardRowsRoundTrip)
{
   /* The forward table's winner of each scan code: the last row in build order. */
   std::map<uint16_t, uint32_t> winner;
   const uint16_t pages[] = {HID_PAGE_DESKTOP, HID_PAGE_KEYBOARD, HID_PAGE_CONSUMER};
   for (uint16_t page : pages) {
      size_t n = 0;
      const HidUsageRow *rows = HidInput_UsageRows(page, &n);
      for (size_t i = 0; i < n; i++) {
         winner[rows[i].scanCode] = HidUsage_Make(page, (uint16_t)rows[i].usageId);
      }
   }
   size_t n = 0;
   const HidUsageRow *rows = HidInput_UsageRows(HID_PAGE_KEYBOARD, &n);
   int identities = 0;
   for (size_t i = 0; i < n; i++) {
      uint32_t usage = HidKey((uint16_t)rows[i].usageId);
      uint16_t scan = HidInput_UsageToScan(usage);
      ASSERT_NE(scan, 0) << std::hex << usage;
      EXPECT_EQ(HidInput_ScanToUsage(scan), winner[scan]) << std::hex << usage;
      identities += HidInput_ScanToUsage(scan) == usage;
   }
   /* Only the few usages that share a key with another usage lose the round trip. */
   EXPECT_GE(identities, 135);
   for (const auto &[scan, usage] : winner) {
      EXPECT_EQ(HidInput_ScanToUsage(scan), usage) << std::hex << scan;
   }
}

TEST_F(HidUsageTest, KnownPairs)
{
   struct Pair {
      uint32_t usage;
      uint16_t scan;
   };
   const Pair pairs[] = {
      {HidKey(0x04), 0x1E},         // A
      {HidKey(0xE6), 0x138},        // Right Alt
      {HidKey(0x58), 0x11C},        // keypad Enter
      {HidKey(0x48), 0x100},        // Pause
      {HidKey(0xE3), 0x15B},        // left GUI
      {HidConsumer(0xE9), 0x130},   // volume up
      {HidConsumer(0x223), 0x132},  // browser home
   };
   for (const Pair &p : pairs) {
      EXPECT_EQ(HidInput_UsageToScan(p.usage), p.scan) << std::hex << p.usage;
      EXPECT_EQ(HidInput_ScanToUsage(p.scan), p.usage) << std::hex << p.usage;
   }
   /* Two usages of one key: the keyboard page's second usage maps, the first wins the code. */
   EXPECT_EQ(HidInput_UsageToScan(HidKey(0x32)), 0x2B);
   EXPECT_EQ(HidInput_ScanToUsage(0x2B), HidKey(0x32));
   EXPECT_EQ(HidInput_UsageToScan(HidKey(0x66)), 0x15E);
   EXPECT_EQ(HidInput_UsageToScan(HidDesktop(0x81)), 0x15E);   // system power
   EXPECT_EQ(HidInput_ScanToUsage(0x15E), HidKey(0x66));       // the keyboard rows come later
   EXPECT_EQ(HidInput_ScanToUsage(0x15F), HidDesktop(0x82));
}

}  // namespace
