/*
 * firstPowerOn_test.cpp --
 *
 *    A machine's power-on and power-off as a user runs them: the VM
 *    process runs a sample machine (scripts/run-qor) and is powered off by
 *    an interrupt. A new machine's first power-on is quiet: its NVRAM file
 *    is seeded with every record the clock reads, so nothing is recreated
 *    and no message is posted. A store written by older firmware (CMOS
 *    layout 3, either variant) is upgraded in place: the firmware's
 *    settings move to their layout-4 places and the checksums agree with
 *    them. The power-off report of the memory overhead counts the host
 *    memory the devices took.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "qor/deviceCore/nvram.h"
#include "qor/devices/legacy/cmos.h"
#include "qor/devices/legacy/cmosUpgrade.h"
#include "qor/testHelpers/qorProcess.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

uint32_t
U32(const std::string &bytes, size_t at)
{
   uint32_t v = 0;
   for (int i = 3; i >= 0; i--) {
      v = v << 8 | (uint8_t)bytes[at + i];
   }
   return v;
}

/* The records of an NVRAM file by name; empty when the file is not one. */
std::map<std::string, std::string>
Records(const std::string &file, int *count = nullptr)
{
   std::map<std::string, std::string> records;
   int n = 0;
   if (file.size() < 8 || U32(file, 0) != NVRAM_MAGIC || U32(file, 4) != NVRAM_VERSION) {
      return records;
   }
   for (size_t at = 8; at + 12 <= file.size(); n++) {
      std::string name(file.data() + at, strnlen(file.data() + at, 8));
      uint32_t length = U32(file, at + 8);
      records[name] = file.substr(at + 12, length);
      at += 12 + length;
   }
   if (count != nullptr) {
      *count = n;
   }
   return records;
}

std::string
Record(const char *name, const void *data, uint32_t length)
{
   char field[8] = {};
   memcpy(field, name, strnlen(name, sizeof field));
   std::string out(field, sizeof field);
   for (int i = 0; i < 4; i++) {
      out.push_back((char)(length >> (8 * i)));
   }
   return out + std::string(static_cast<const char *>(data), length);
}

/* Runs the sample machine once to power-on and off; the VM process's log. */
std::string
PowerOnAndOff(const TempRoot &root)
{
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   std::string out = root.path("main-job.out");
   pid_t pid = TestSupport_SpawnToFile({QOR_MAIN_JOB}, out);
   EXPECT_GT(pid, 0);
   if (pid <= 0) {
      return "";
   }
   EXPECT_TRUE(TestSupport_WaitForText(out, "qor/execState/val = poweredOn", 120))
      << TestSupport_ReadFile(out);
   kill(pid, SIGINT);
   EXPECT_EQ(TestSupport_WaitExit(pid, 120), 0) << TestSupport_ReadFile(out);
   return TestSupport_ReadFile(root.path("machines/sample/pelqar.log"));
}

/* What a quiet power-on never logs about the store or the clock. */
const char *const kNoisy[] = {
   "msg.nvram", "msg.cmos", "cannot be read", "made anew", "default records only",
   "matches neither", "cannot be opened",
};

uint16_t
Le16(const std::string &bank, size_t at)
{
   return (uint16_t)((uint8_t)bank[at] | (uint8_t)bank[at + 1] << 8);
}

TEST(FirstPowerOn, ANewMachinesFirstPowerOnIsQuietAndItsStoreHoldsTheClocksRecords)
{
   TempRoot root;
   std::string log = PowerOnAndOff(root);
   ASSERT_NE(log.find("poweredOn"), std::string::npos) << log;
   for (const char *noisy : kNoisy) {
      EXPECT_EQ(log.find(noisy), std::string::npos) << noisy << "\n" << log;
   }
   int count = 0;
   auto records = Records(TestSupport_ReadFile(root.path("machines/sample/nvram")), &count);
   EXPECT_EQ(records[CMOS_ENTRY_VERSION], std::string("\x04\0\0\0", 4));
   for (const char *bank : {CMOS_ENTRY_AUX, CMOS_ENTRY_MAIN, CMOS_ENTRY_UPPER}) {
      ASSERT_EQ(records[bank].size(), (size_t)CMOS_BANK_SIZE) << bank;
   }
   EXPECT_EQ((uint8_t)records[CMOS_ENTRY_MAIN][CMOS_REG_A], 0x26);
   EXPECT_EQ((uint8_t)records[CMOS_ENTRY_MAIN][CMOS_REG_D], 0x80);
   EXPECT_EQ(records[CMOS_ENTRY_OFFSET64].size(), 8u);
   EXPECT_EQ(records[CMOS_ENTRY_OFFSET32].size(), 4u);
   EXPECT_EQ((size_t)count, records.size()) << "a record is written twice";
}

TEST(FirstPowerOn, ThePowerOffReportCountsTheHostMemoryTheDevicesUsed)
{
   TempRoot root;
   std::string log = PowerOnAndOff(root);
   /* The report's lines: "Overhead: <category> <pages> pages (kind <k>)". */
   std::map<std::string, unsigned long> used;
   const std::regex line("Overhead: (\\w+) +([0-9]+) pages \\(kind [0-9]\\)");
   for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
        it != std::sregex_iterator(); ++it) {
      used[(*it)[1]] = std::stoul((*it)[2]);   // the last report is the power-off's
   }
   ASSERT_FALSE(used.empty()) << log;
   EXPECT_GT(used["qorDisplayFb"], 0u) << log;
   EXPECT_EQ(log.find("Overhead: no category"), std::string::npos) << log;
}

/* A layout-3 image of one variant: the settings at its places, its checksums sealed. */
struct Layout3Case {
   const char *name;
   std::function<void(uint8_t *)> place;        /* puts the settings at the variant's places */
   std::function<void(const uint8_t *)> check;  /* the layout-4 image after the power-on */
};

const uint8_t kSettings[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                               0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

void
Seal(uint8_t *image, uint16_t seed, const CmosField *fields, size_t crcAt)
{
   uint16_t at = CMOS_AtChecksum(image);
   image[CMOS_AT_HIGH] = (uint8_t)(at >> 8);
   image[CMOS_AT_LOW] = (uint8_t)at;
   uint16_t crc = CMOS_FieldCrc(seed, fields, image);
   image[crcAt] = (uint8_t)crc;
   image[crcAt + 1] = (uint8_t)(crc >> 8);
}

TEST(FirstPowerOn, ALayoutThreeStoreKeepsItsFirmwareSettings)
{
   const CmosLayoutLists *lists = CMOS_FirmwareLayouts();
   const Layout3Case cases[] = {
      {"variant A",
       [&](uint8_t *image) {
          memcpy(image + 0x34, kSettings, 6);
          Seal(image, CMOS_CRC_SEED_A, lists->fieldsA, CMOS_CRC_A);
       },
       [](const uint8_t *image) {
          EXPECT_EQ(memcmp(image + 0x40, kSettings, 6), 0);
          EXPECT_EQ(image[0x46], 0);
       }},
      {"variant B",
       [&](uint8_t *image) {
          memcpy(image + 0x40, kSettings, 12);
          image[0x3E] = 0x5A;   // the boot order
          Seal(image, CMOS_CRC_SEED_B, lists->fieldsB, CMOS_CRC_B);
       },
       [](const uint8_t *image) {
          EXPECT_EQ(memcmp(image + 0x40, kSettings, 12), 0);
          EXPECT_EQ(image[0x4C], 0x5A);
       }},
   };
   for (const Layout3Case &c : cases) {
      SCOPED_TRACE(c.name);
      TempRoot root;
      std::string machine = root.path("machines/sample");
      ASSERT_EQ(TestSupport_RunToFile({QOR_HOST, "make", machine}, root.path("make.out")), 0)
         << TestSupport_ReadFile(root.path("make.out"));

      uint8_t image[CMOS_IMAGE_SIZE] = {};
      CMOS_FreshBank(image, true);
      for (int i = 0x10; i < 0x2E; i++) {
         image[i] = (uint8_t)(i * 5 + 1);   // the equipment bytes
      }
      image[0x31] = 0x3C;                   // extended memory
      image[0x32] = 0x20;                   // century
      image[0x90] = 0xA5;                   // the upper bank
      c.place(image);
      uint8_t aux[CMOS_BANK_SIZE];
      CMOS_FreshBank(aux, true);
      uint32_t three = CMOS_LAYOUT_OLD;
      uint32_t offset32 = 0x80000000u;
      uint64_t offset64 = 0xFFFFFFFF80000000ull;
      std::string file("MRVN\x01\0\0\0", 8);
      file += Record(CMOS_ENTRY_OFFSET32, &offset32, 4) + Record(CMOS_ENTRY_OFFSET64, &offset64, 8) +
              Record(CMOS_ENTRY_VERSION, &three, 4) + Record(CMOS_ENTRY_AUX, aux, 128) +
              Record(CMOS_ENTRY_MAIN, image, 128) + Record(CMOS_ENTRY_UPPER, image + 128, 128);
      ASSERT_TRUE(TestSupport_WriteFile(machine + "/nvram", file));

      std::string log = PowerOnAndOff(root);
      for (const char *noisy : kNoisy) {
         EXPECT_EQ(log.find(noisy), std::string::npos) << noisy << "\n" << log;
      }
      EXPECT_NE(log.find("converted to layout 4"), std::string::npos) << log;
      auto records = Records(TestSupport_ReadFile(machine + "/nvram"));
      EXPECT_EQ(records[CMOS_ENTRY_VERSION], std::string("\x04\0\0\0", 4));
      ASSERT_EQ(records[CMOS_ENTRY_MAIN].size(), 128u);
      ASSERT_EQ(records[CMOS_ENTRY_UPPER].size(), 128u);
      std::string now = records[CMOS_ENTRY_MAIN] + records[CMOS_ENTRY_UPPER];
      const uint8_t *after = reinterpret_cast<const uint8_t *>(now.data());
      c.check(after);
      EXPECT_EQ(memcmp(after + 0x10, image + 0x10, 0x1E), 0);
      EXPECT_EQ(after[0x31], 0x3C);
      EXPECT_EQ(after[0x32], 0x20);
      EXPECT_EQ(after[0x90], 0xA5);
      EXPECT_EQ(after[CMOS_REG_A], 0x26);
      EXPECT_EQ(after[CMOS_AT_HIGH] << 8 | after[CMOS_AT_LOW], CMOS_AtChecksum(after));
      EXPECT_EQ(Le16(now, CMOS_CRC_B), CMOS_FieldCrc(CMOS_CRC_SEED_NEW, lists->newFieldsA, after));
   }
}

}  // namespace
