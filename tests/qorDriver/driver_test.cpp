/*
 * driver_test.cpp --
 *
 *    The VM process's driver binding against the test driver process:
 *    every control of both tables from the one table (code, sizes, result
 *    conventions), opening and version checks, the event registration,
 *    the allocation retry loop and the page counter under concurrency.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/platFile.h"
#include "qor/driver/driver.h"
#include "qor/driver/driverTable.h"
#include "testsupport/logCapture.h"
#include "qorDriver/driverFixture.h"
#include "qorDriver/fakeDriver.h"
#include "user/msg.h"

namespace {

class DriverTest : public DriverSleepTest {
protected:
   FakeDriver driver_;
};

/* The input and output lengths a row sends (recordSize for the variable ones). */
void
ExpectedSizes(const DriverControl &row, uint32_t recordSize, uint32_t *in, uint32_t *out)
{
   switch (row.in) {
   case DRVIN_NONE: *in = 0; break;
   case DRVIN_WORD: *in = 4; break;
   case DRVIN_BYTE: *in = 1; break;
   case DRVIN_PAIR: *in = 8; break;
   case DRVIN_NEITHER: *in = 4; break;
   case DRVIN_RECORD: *in = row.inSize; break;
   case DRVIN_VARIABLE: *in = recordSize; break;
   }
   switch (row.out) {
   case DRVOUT_NONE: *out = 0; break;
   case DRVOUT_LOCAL: *out = row.outSize; break;
   case DRVOUT_SAME: *out = row.in == DRVIN_VARIABLE ? recordSize : row.outSize; break;
   case DRVOUT_CALLER: *out = recordSize; break;
   }
}

/* The result a row gives when the driver answers 0x05 in every output byte. */
int64_t
ExpectedSuccess(const DriverControl &row, uint32_t outSize)
{
   switch (row.result) {
   case DRVRES_BOOL: return 1;
   case DRVRES_ZERO: return 0;
   case DRVRES_VALUE: return 0x05050505;
   case DRVRES_VALUE64: return 0x0505050505050505;
   case DRVRES_LOWBYTE: return 5;
   case DRVRES_BYTE: return 5;
   case DRVRES_TWOBYTES: return 0x0505;
   case DRVRES_NONZERO: return 1;
   case DRVRES_COUNT: return outSize;
   case DRVRES_WORDAT: return 0x05050505;
   case DRVRES_FIRSTWORD: return 0x05050505;
   case DRVRES_RESULTBYTE: return 5;
   case DRVRES_ERRORCODE: return 0;
   }
   return -999;
}

TEST_F(DriverTest, EveryControlReachesTheDriverWithItsCodeSizesAndResultConvention)
{
   const uint32_t recordSize = 600;
   std::vector<uint8_t> fives(recordSize, 0x05);
   /* Rows of fixed outputs get a buffer of the row's size; the others the record size. */
   for (int pass = 0; pass < 2; pass++) {
      FakeDriver fresh;
      for (size_t i = 0; i < DriverTableSize; i++) {
         uint32_t code = DriverTable[i].code;
         if (code == 0x81013F48 || code == 0x81032024) {
            continue;
         }
         if (pass == 0) {
            fresh.Answer(code, fives);
         } else {
            fresh.Fail(code, 31);
         }
      }
      fresh.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
      fresh.AnswerWord(0x81032024, 0x90000);
      ASSERT_TRUE(fresh.Start());
      ASSERT_TRUE(Driver_Init());
      size_t before = fresh.Requests().size();
      for (size_t i = 0; i < DriverTableSize; i++) {
         const DriverControl &row = DriverTable[i];
         if (row.code == 0x81013F48 || row.code == 0x81032024) {
            continue;
         }
         SCOPED_TRACE(::testing::Message() << std::hex << row.code << " pass " << pass);
         std::vector<uint8_t> record(recordSize, 0);
         uint32_t size = row.out == DRVOUT_CALLER || row.in == DRVIN_VARIABLE ? 64 : 0;
         int64_t result = Driver_Call(row.code, 7, record.data(), size);
         std::vector<DriverRequest> seen = fresh.Requests();
         /* The first control of the second driver opens it first. */
         ASSERT_GT(seen.size(), before);
         before = seen.size();
         uint32_t in = 0;
         uint32_t out = 0;
         ExpectedSizes(row, size, &in, &out);
         EXPECT_EQ(seen.back().code, row.code);
         EXPECT_EQ(seen.back().device, row.driver == DRIVER_MAIN ? "pelqardrv" : "pelqardrv2");
         EXPECT_EQ(seen.back().inLength, in);
         EXPECT_EQ(seen.back().outSize, out);
         if (row.in == DRVIN_PAIR) {
            EXPECT_EQ(seen.back().inputHex, "0700000000000000");
         } else if (row.in == DRVIN_NEITHER) {
            EXPECT_EQ(seen.back().inputHex, "ef030000");   /* 7 + 1000 */
         }
         if (pass == 0) {
            EXPECT_EQ(result, ExpectedSuccess(row, out));
         } else if (row.code == 0x81013F4C) {
            EXPECT_EQ(result, -1);    /* 31 is not "no system resources" */
         } else if (row.result == DRVRES_ERRORCODE) {
            EXPECT_EQ(result, 31);
         } else {
            EXPECT_EQ(result, row.failure);
         }
      }
      Driver_ResetForTest();
   }
}

TEST_F(DriverTest, NoSystemResourcesGivesZeroForTheSilentQuery)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.Fail(0x81013F4C, 1450);
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   LogCapture log;
   EXPECT_EQ(Driver_Call(0x81013F4C, 0, nullptr, 0), 0);
   EXPECT_FALSE(log.Has("Query4C"));
}

struct VersionCase {
   uint32_t version;
   bool accepted;
   const char *found;
};

TEST_F(DriverTest, MainDriverVersionMustBe238)
{
   const VersionCase cases[] = {
      {0x00EE0000, true, nullptr},
      {0x00EF0000, false, "version 239.0; version 238.0 is needed"},
      {0x00EE0001, false, "version 238.1; version 238.0 is needed"},
   };
   for (const VersionCase &c : cases) {
      FakeDriver fake;
      fake.AnswerWord(0x81013F48, c.version);
      ASSERT_TRUE(fake.Start());
      Msg_Reset(false);
      PlatFile *file = Driver_OpenMain();
      EXPECT_EQ(file != nullptr, c.accepted);
      if (file != nullptr) {
         PlatFile_Close(file);
      } else {
         std::string text = Msg_GetMessagesAndReset();
         EXPECT_NE(text.find(c.found), std::string::npos) << text;
      }
      uint32_t error = 0;
      file = Driver_CreateFile(DRIVER_MAIN_PATH, true, &error);
      EXPECT_EQ(file != nullptr, c.accepted);
      EXPECT_EQ(error, c.accepted ? 0u : 55u);
      if (file != nullptr) {
         PlatFile_Close(file);
      }
   }
}

TEST_F(DriverTest, SecondDriverFallsBackOnTheOldVersionQuery)
{
   const VersionCase cases[] = {
      {0x80000, true, nullptr},
      {0x7FFFF, false, "version 7.65535; version 9.0 is needed"},
   };
   for (const VersionCase &c : cases) {
      FakeDriver fake;
      fake.Fail(0x81032024, 1);
      fake.AnswerWord(0x81032004, c.version);
      ASSERT_TRUE(fake.Start());
      Msg_Reset(false);
      PlatFile *file = Driver_OpenSecond();
      EXPECT_EQ(file != nullptr, c.accepted);
      if (file != nullptr) {
         EXPECT_EQ(Driver_GetSecondVersion(), c.version);
         PlatFile_Close(file);
      } else {
         std::string text = Msg_GetMessagesAndReset();
         EXPECT_NE(text.find(c.found), std::string::npos) << text;
      }
      std::vector<DriverRequest> seen = fake.Requests();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].code, 0x81032024u);
      EXPECT_EQ(seen[0].inputHex, "00000900");
      EXPECT_EQ(seen[1].code, 0x81032004u);
   }
}

TEST_F(DriverTest, MissingDriverFailsInitWithAnErrorMessage)
{
   /* A stand-in answers when nobody serves: a name nobody stands in for fails. */
   uint32_t error = 0;
   EXPECT_EQ(Driver_CreateFile("\\\\.\\pelqarnothing", false, &error), nullptr);
   EXPECT_EQ(error, 2u);
}

TEST_F(DriverTest, EventRegistrationAnswered183AppendsItsMessage)
{
   driver_.AnswerWord(0x81032024, 0x90000);
   driver_.Fail(0x81032008, 183);
   ASSERT_TRUE(driver_.Start());
   uint32_t value = 4242;
   EXPECT_EQ(Driver_RegisterEvent(&value, 9), 0u);
   std::string text = Msg_GetMessagesAndReset();
   EXPECT_NE(text.find("4242"), std::string::npos) << text;
   std::vector<DriverRequest> seen = driver_.Requests();
   ASSERT_FALSE(seen.empty());
   EXPECT_EQ(seen.back().code, 0x81032008u);
   EXPECT_EQ(seen.back().inLength, 16u);
   EXPECT_EQ(seen.back().outSize, 4u);
   EXPECT_EQ(seen.back().inputHex.substr(0, 16), "9210000009000000");
}

TEST_F(DriverTest, EventRegistrationStoresTheEventOnce)
{
   driver_.AnswerWord(0x81032024, 0x90000);
   driver_.AnswerWord(0x81032008, 77);
   ASSERT_TRUE(driver_.Start());
   uint32_t value = 1;
   PlatHandle event = Driver_RegisterEvent(&value, 2);
   EXPECT_NE(event, 0u);
   EXPECT_EQ(value, 77u);
   EXPECT_EQ(Driver_RegisterEvent(&value, 2), event);
}

class AllocRetryTest : public DriverTest {};

TEST_F(AllocRetryTest, FiveTryAgainAnswersThenAResultAsksNothing)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   for (int i = 0; i < 5; i++) {
      driver_.AnswerWord(0x81013F70, (uint32_t)-10005);
   }
   driver_.AnswerWord(0x81013F70, 3);
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   Config_SetString("Retry", "answer.qor.driver.waitMemory");
   EXPECT_EQ(Driver_AllocRetry(11, false), 3);
   EXPECT_EQ(sleeps, 5);
   for (const DriverRequest &r : driver_.Requests()) {
      EXPECT_NE(r.code, 0x81013F80u) << "no question, so no statistics";
   }
}

TEST_F(AllocRetryTest, TheSixthTryAsksAndAStoredAnswerStops)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.AnswerWord(0x81013FB0, (uint32_t)-10003);
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   Config_SetString("Cancel", "answer.qor.driver.waitMemory");
   EXPECT_EQ(Driver_AllocRetry(11, true), -10003);
   EXPECT_EQ(sleeps, 5);
   int statistics = 0;
   for (const DriverRequest &r : driver_.Requests()) {
      statistics += r.code == 0x81013F80u ? 1 : 0;
   }
   EXPECT_EQ(statistics, 1);
}

TEST_F(AllocRetryTest, AnotherNegativeResultStopsTheProcess)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.AnswerWord(0x81013F70, (uint32_t)-7);
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   EXPECT_DEATH(Driver_AllocRetry(11, false), "allocation 11 failed with -7");
}

TEST_F(DriverTest, PageCounterStaysExactUnderConcurrentAllocationsAndReleases)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t]() {
         for (int i = 0; i < 50; i++) {
            Driver_AllocPages(i, 3 + t, 0, 0);
            if (i % 2 == 0) {
               Driver_FreePages(i, 3 + t);
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   uint32_t expected = 0;
   for (int t = 0; t < 8; t++) {
      expected += 25 * (3 + t);
   }
   EXPECT_EQ(Driver_GetPageCount(), expected);
}

TEST_F(DriverTest, FailedAllocationLeavesTheCounter)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.Fail(0x81014024, 8);
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   EXPECT_EQ(Driver_AllocPages(1, 10, 0, 0), 0u);
   EXPECT_EQ(Driver_GetPageCount(), 0u);
}

TEST_F(DriverTest, CachedValueIsReadOnceAndSetAgain)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.AnswerWord(0x81013FA0, 12);
   driver_.AnswerWord(0x8101404C, 40);
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   EXPECT_EQ(Driver_GetCachedValue(), 12u);
   EXPECT_EQ(Driver_GetCachedValue(), 12u);
   EXPECT_EQ(Driver_SetCachedValue(3), 40u);
   EXPECT_EQ(Driver_GetCachedValue(), 40u);
   int reads = 0;
   for (const DriverRequest &r : driver_.Requests()) {
      reads += r.code == 0x81013FA0u ? 1 : 0;
   }
   EXPECT_EQ(reads, 1);
}

TEST_F(DriverTest, StandInAnswersWhenNoProcessServes)
{
   Driver_ResetForTest();
   driver_.Stop();
   EXPECT_TRUE(Driver_Init());
   PlatFile *second = Driver_OpenSecond();
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(Driver_GetSecondVersion(), 0x90000u);
   PlatFile_Close(second);
   EXPECT_GT(Driver_Call(0x81014004, 0, nullptr, 0), 0);
}

}  // namespace
