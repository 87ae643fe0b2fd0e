/*
 * ruxGuestListing_test.cpp --
 *
 *    The guest tools' listings: the record text read field by field (its
 *    escapes, and the texts refused whole), and the guest's process list,
 *    a directory's entries and a file's details over a real message
 *    connection to the VM process stand-in: the request asks for the
 *    answer as text, and each item becomes one result set of the job.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tamblor/ruxGuestListing.h"
#include "tamblor/ruxJob.h"
#include "tamblor/testHelpers/ruxFakeVmFixture.h"

namespace {

using namespace ruxFakeVm;

TEST(RuxGuestListing, RecordsAreReadWithTheirEscapesAndMalformedTextsWhole)
{
   using Records = std::vector<std::vector<std::string>>;
   struct Case {
      const char *text;
      size_t fields;
      bool ok;
      Records records;
   };
   const Case cases[] = {
      {"", 2, true, {}},
      {"a\tb\n", 2, true, {{"a", "b"}}},
      {"a\tb\nc\t\n", 2, true, {{"a", "b"}, {"c", ""}}},
      {"tab\\there\tline\\nend\\\\\n", 2, true, {{"tab\there", "line\nend\\"}}},
      /* No line end after the last record: it may have been cut. */
      {"a\tb", 2, false, {}},
      /* A record with a field too few or too many. */
      {"a\tb\nc\n", 2, false, {}},
      {"a\tb\tc\n", 2, false, {}},
      /* An escape that is none, and one cut at the field's end. */
      {"a\\x\tb\n", 2, false, {}},
      {"a\\\tb\n", 2, false, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      Records records = {{"stale"}};
      EXPECT_EQ(RuxGuestListing_Parse(c.text, c.fields, &records), c.ok);
      EXPECT_EQ(records, c.records);
   }
}

/* A reply's data: the text and its NUL. */
std::string
TextData(const std::string &text)
{
   std::vector<uint8_t> bytes(text.begin(), text.end());
   bytes.push_back(0);
   return Hex(bytes);
}

class RuxGuestListingConnTest : public RuxFakeVmFixture {
protected:
   void TearDown() override
   {
      if (job_ != 0) {
         Rux_ReleaseHandle(job_);
      }
      RuxFakeVmFixture::TearDown();
   }
   /* Connects with the chain script and the reply of opcode to a listing; true once ready. */
   bool Run(int opcode, const std::string &text)
   {
      MakeVM();
      Connect(ChainScript("", ", \"" + std::to_string(opcode) + "\": {\"data\": \"" +
                                 TextData(text) + "\"}"));
      return WaitLine("REQ 62") && PumpUntil([&] {
                return info_->live->connectRecord == nullptr &&
                       (Power() & RUX_POWERSTATE_TOOLS_RUNNING) != 0;
             });
   }
   /* The job's error once it ended; the job stays for its results. */
   RuxError Finish(RuxHandle job)
   {
      job_ = job;
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      return RuxJob_GetError(job);
   }
   /* The last request's line: opcode, request flags, common flags, counter, length. */
   std::string LastRequest()
   {
      std::vector<std::string> r = Requests();
      return r.empty() ? "" : r.back();
   }
   RuxHandle job_ = 0;
};

/* The request asks for text: common flags request 1, forwarded 4, text 8. */
const char kTextRequest[] = " 0 13 -1 ";

TEST_F(RuxGuestListingConnTest, EachGuestProcessIsOneResultSetWithItsFields)
{
   ASSERT_TRUE(Run(59, "init\t1\tSYSTEM\t0\t/sbin/init splash\n"
                       "my\\tapp\t4294967301\tuser\t1\t\"C:\\\\app\\\\my app.exe\" -x\n"));
   ASSERT_EQ(Finish(RuxVM_ListProcessesInGuest(vm_, 0, nullptr, nullptr)), RUX_OK);
   EXPECT_NE(LastRequest().find(std::string("59") + kTextRequest), std::string::npos)
      << LastRequest();
   ASSERT_EQ(RuxJob_GetNumProperties(job_, RUX_PROPERTY_JOB_RESULT_ITEM_NAME), 2);
   struct Want {
      const char *name;
      int64_t pid;
      const char *owner;
      const char *command;
      bool debugged;
   };
   const Want want[] = {{"init", 1, "SYSTEM", "/sbin/init splash", false},
                        {"my\tapp", 4294967301LL, "user", "\"C:\\app\\my app.exe\" -x", true}};
   for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      char *name = nullptr;
      char *owner = nullptr;
      char *command = nullptr;
      int64_t pid = 0;
      bool debugged = !want[i].debugged;
      ASSERT_EQ(RuxJob_GetNthProperties(job_, i, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                        RUX_PROPERTY_JOB_RESULT_PROCESS_ID, &pid,
                                        RUX_PROPERTY_JOB_RESULT_PROCESS_OWNER, &owner,
                                        RUX_PROPERTY_JOB_RESULT_PROCESS_COMMAND, &command,
                                        RUX_PROPERTY_JOB_RESULT_PROCESS_BEING_DEBUGGED,
                                        &debugged, RUX_PROPERTY_NONE),
                RUX_OK);
      EXPECT_STREQ(name, want[i].name);
      EXPECT_EQ(pid, want[i].pid);
      EXPECT_STREQ(owner, want[i].owner);
      EXPECT_STREQ(command, want[i].command);
      EXPECT_EQ(debugged, want[i].debugged);
      free(name);
      free(owner);
      free(command);
   }
}

TEST_F(RuxGuestListingConnTest, DirectoryEntriesAreResultSetsWithTheirDetails)
{
   ASSERT_TRUE(Run(17, "docs\t1\t0\t1700000000\nreadme.txt\t0\t5368709120\t1700000001\n"));
   ASSERT_EQ(Finish(RuxVM_ListDirectoryInGuest(vm_, "C:\\data", 0, nullptr, nullptr)), RUX_OK);
   EXPECT_NE(LastRequest().find(std::string("17") + kTextRequest), std::string::npos)
      << LastRequest();
   ASSERT_EQ(RuxJob_GetNumProperties(job_, RUX_PROPERTY_JOB_RESULT_ITEM_NAME), 2);
   char *name = nullptr;
   int32_t flags = -1;
   int64_t size = -1;
   int64_t modTime = -1;
   ASSERT_EQ(RuxJob_GetNthProperties(job_, 1, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                     RUX_PROPERTY_JOB_RESULT_FILE_FLAGS, &flags,
                                     RUX_PROPERTY_JOB_RESULT_FILE_SIZE, &size,
                                     RUX_PROPERTY_JOB_RESULT_FILE_MOD_TIME, &modTime,
                                     RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(name, "readme.txt");
   EXPECT_EQ(flags, 0);
   EXPECT_EQ(size, 5368709120LL);
   EXPECT_EQ(modTime, 1700000001);
   free(name);
   ASSERT_EQ(RuxJob_GetNthProperties(job_, 0, RUX_PROPERTY_JOB_RESULT_FILE_FLAGS, &flags,
                                     RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(flags, RUX_FILE_ATTRIBUTES_DIRECTORY);
}

TEST_F(RuxGuestListingConnTest, AFilesDetailsAreTheJobsOneResultSet)
{
   ASSERT_TRUE(Run(76, "C:\\\\data\\\\readme.txt\t0\t12\t1700000002\n"));
   ASSERT_EQ(Finish(RuxVM_GetFileInfoInGuest(vm_, "C:\\data\\readme.txt", nullptr, nullptr)),
             RUX_OK);
   EXPECT_NE(LastRequest().find(std::string("76") + kTextRequest), std::string::npos)
      << LastRequest();
   int64_t size = -1;
   int64_t modTime = -1;
   ASSERT_EQ(RuxJob_Wait(job_, RUX_PROPERTY_JOB_RESULT_FILE_SIZE, &size,
                         RUX_PROPERTY_JOB_RESULT_FILE_MOD_TIME, &modTime, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_EQ(size, 12);
   EXPECT_EQ(modTime, 1700000002);
}

/* A listing answer, the call that asks for it, and how its job ends. */
struct ListingCase {
   const char *what;
   int opcode;
   const char *text;
   RuxError error;
};

void
PrintTo(const ListingCase &c, std::ostream *os)
{
   *os << c.what;
}

class RuxGuestListingAnswerTest : public RuxGuestListingConnTest,
                                  public ::testing::WithParamInterface<ListingCase> {};

TEST_P(RuxGuestListingAnswerTest, AnEmptyListingHasNoResultAndAMalformedOneFailsWithNone)
{
   const ListingCase &c = GetParam();
   ASSERT_TRUE(Run(c.opcode, c.text));
   RuxHandle job = c.opcode == 59 ? RuxVM_ListProcessesInGuest(vm_, 0, nullptr, nullptr)
                   : c.opcode == 17
                      ? RuxVM_ListDirectoryInGuest(vm_, "/data", 0, nullptr, nullptr)
                      : RuxVM_GetFileInfoInGuest(vm_, "/data/a", nullptr, nullptr);
   EXPECT_EQ(Finish(job), c.error);
   EXPECT_EQ(RuxJob_GetNumProperties(job_, RUX_PROPERTY_JOB_RESULT_ITEM_NAME), 0);
}

INSTANTIATE_TEST_SUITE_P(
   Answers, RuxGuestListingAnswerTest,
   ::testing::Values(
      ListingCase{"noProcesses", 59, "", RUX_OK},
      ListingCase{"aPidThatIsNoNumber", 59,
                  "init\t1\tSYSTEM\t0\t/sbin/init\nx\tnot a pid\tu\t0\tx\n",
                  RUX_E_INVALID_MESSAGE_BODY},
      ListingCase{"aDebuggedFlagThatIsNoBoolean", 59, "init\t1\tSYSTEM\t2\t/sbin/init\n",
                  RUX_E_INVALID_MESSAGE_BODY},
      ListingCase{"anEmptyDirectory", 17, "", RUX_OK},
      ListingCase{"aNegativeSize", 17, "a\t0\t-1\t0\n", RUX_E_INVALID_MESSAGE_BODY},
      ListingCase{"twoFilesForOne", 76, "a\t0\t1\t2\nb\t0\t1\t2\n",
                  RUX_E_INVALID_MESSAGE_BODY},
      ListingCase{"noFileForOne", 76, "", RUX_E_INVALID_MESSAGE_BODY}),
   [](const ::testing::TestParamInfo<ListingCase> &info) { return info.param.what; });

}  // namespace
