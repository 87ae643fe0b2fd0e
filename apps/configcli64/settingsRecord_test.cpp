/*
 * settingsRecord_test.cpp --
 *
 *    The settings record's commands over records stored in the services'
 *    key: marking by name (read back by an outside script), the dump, the
 *    refresh, and records whose names fill their fields.
 */
#include "configcli64/configcliTestUtil.h"
#include "configcli64/settingsRecord.h"

#include <cstring>
#include <memory>

namespace {

void
SetName(char16_t (&field)[SETTINGS_NAME_UNITS], const std::u16string &name)
{
   memset(field, 0, sizeof field);
   memcpy(field, name.data(), std::min(name.size(), (size_t)SETTINGS_NAME_UNITS) * 2);
}

bool
StoreRecord(const SettingsRecord &record)
{
   return WriteValue(CLI_OBJSVC_KEY, "Record", REG_BINARY,
                     std::string((const char *)&record, sizeof record));
}

std::unique_ptr<SettingsRecord>
StoredRecord(void)
{
   auto value = ReadValue(CLI_OBJSVC_KEY, "Record");
   if (value.second.size() != sizeof(SettingsRecord)) {
      return nullptr;
   }
   auto record = std::make_unique<SettingsRecord>();
   memcpy(record.get(), value.second.data(), sizeof *record);
   return record;
}

std::unique_ptr<SettingsRecord>
SampleRecord(void)
{
   auto r = std::make_unique<SettingsRecord>();
   memset(r.get(), 0, sizeof *r);
   r->header1 = 7;
   r->header2 = 9;
   r->count = 3;
   r->objectFlags[2] = 3;
   SetName(r->entries[0].name1, u"alpha-one");
   SetName(r->entries[0].name2, u"one-beta");
   SetName(r->entries[1].name1, u"gamma");
   SetName(r->entries[1].name2, u"delta");
   SetName(r->entries[2].name1, u"ONE");
   r->entries[1].flags = 5;
   uint8_t mac[6] = {0x00, 0x1b, 0x00, 0xff, 0x10, 0x01};
   memcpy(r->entries[1].hardwareAddress, mac, 6);
   r->entries[1].word1 = 11;
   r->entries[1].word2 = 22;
   return r;
}

}  // namespace

TEST(ConfigcliRecord, MarkingReadBackByAScript)
{
   TempRoot root;
   ASSERT_TRUE(StoreRecord(*SampleRecord()));
   /* "one" is in both names of entry 0 (once), not in "ONE": the search is case-significant. */
   EXPECT_EQ(RunLine("record mark128 one").result, 1);
   EXPECT_EQ(RunLine("record mark512  gam more").result, 1);
   auto value = ReadValue(CLI_OBJSVC_KEY, "Record");
   ASSERT_TRUE(TestSupport_WriteFile(root.path("record.bin"), value.second));
   std::string out = TestSupport_RunCommand("python3 '" CONFIGCLI64_SOURCE_DIR
                                            "/settingsRecordFlags.py' '" +
                                            root.path("record.bin") + "'");
   EXPECT_EQ(out, "header 7 9 count 3 objects 0 0 3 0 0 0 0 0 0 0\n"
                  "entry 0 flags 128 alpha-one one-beta 00:00:00:00:00:00\n"
                  "entry 1 flags 517 gamma delta 00:1b:00:ff:10:01\n"
                  "entry 2 flags 0 ONE  00:00:00:00:00:00\n");
}

TEST(ConfigcliRecord, MarkingThatFindsNothingSavesNothing)
{
   TempRoot root;
   EXPECT_EQ(RunLine("record mark64 alpha").result, 0) << "no record stored";
   auto sample = SampleRecord();
   ASSERT_TRUE(StoreRecord(*sample));
   LogLevels levels(CLILOG_DETAIL);
   Captured r = RunLine("record mark64 nowhere");
   EXPECT_EQ(r.result, 0);
   EXPECT_NE(r.err.find("\"nowhere\""), std::string::npos);
   EXPECT_EQ(r.err.find("record save"), std::string::npos) << "nothing matched: no save";
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "AnswerSave", 0));
   EXPECT_EQ(RunLine("record mark64 alpha").result, 0) << "a failed save fails the command";
   EXPECT_EQ(RunLine("record mark64").result, 0);
   sample->count = 0;
   ASSERT_TRUE(StoreRecord(*sample));
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "AnswerSave", 1));
   r = RunLine("record mark64 alpha");
   EXPECT_EQ(r.result, 0);
   EXPECT_EQ(r.err.find("record save"), std::string::npos) << "a count of 0: no save";
   EXPECT_EQ(StoredRecord()->entries[0].flags, 0u);
}

TEST(ConfigcliRecord, Dump)
{
   TempRoot root;
   auto sample = SampleRecord();
   sample->count = 0;
   ASSERT_TRUE(StoreRecord(*sample));
   Captured r = RunLine("record dump");
   std::vector<std::string> lines = Lines(r.out);
   ASSERT_EQ(lines.size(), 15u) << r.out;   /* four header lines, ten objects, the result */
   EXPECT_EQ(lines[3], "entries: 0");
   EXPECT_EQ(lines[6], "object 2: 3 " CLI_WORD_OBJECT_BIT1 " " CLI_WORD_OBJECT_BIT2);

   sample->count = 2;
   ASSERT_TRUE(StoreRecord(*sample));
   lines = Lines(RunLine("record dump").out);
   ASSERT_EQ(lines.size(), 21u);
   EXPECT_EQ(lines[7], "entry 1: 00:1b:00:ff:10:01 word2 22 word1 11 flags 5 "
                       CLI_WORD_ENTRY_BIT1 "  " CLI_WORD_ENTRY_BIT4);
   EXPECT_EQ(lines[8], "entry 1 name 1: gamma");
}

TEST(ConfigcliRecord, NamesThatFillTheirFields)
{
   TempRoot root;
   /* Every entry in use, the last one's second name running to the record's end. */
   auto r = std::make_unique<SettingsRecord>();
   memset(r.get(), 0, sizeof *r);
   r->count = 1000;
   for (SettingsEntry &e : r->entries) {
      for (int i = 0; i < SETTINGS_NAME_UNITS; i++) {
         e.name1[i] = u'a';
         e.name2[i] = u'b';
      }
      memset(e.hardwareAddress, 'c', 6);
      e.reserved = 0x6363;
   }
   ASSERT_TRUE(StoreRecord(*r));
   std::vector<std::string> lines = Lines(RunLine("record dump").out);
   ASSERT_EQ(lines.size(), 4u + 64 * 3 + 10 + 1);
   EXPECT_EQ(lines[4 + 63 * 3 + 2], "entry 63 name 2: " + std::string(128, 'b'));
   /* A word found only across the end of a name and the next field is not found. */
   EXPECT_EQ(RunLine("record mark64 bbc").result, 0);
   EXPECT_EQ(RunLine("record mark64 " + std::string(128, 'b')).result, 1);
   EXPECT_EQ(StoredRecord()->entries[63].flags, 64u);
}

TEST(ConfigcliRecord, Refresh)
{
   TempRoot root;
   auto sample = SampleRecord();
   ASSERT_TRUE(StoreRecord(*sample));
   /* The fallback keyword, quoted and cut to four letters, goes straight to the fallback. */
   EXPECT_EQ(RunLine("record refresh \"\"rebu\"\" x").result, 1);
   EXPECT_EQ(StoredRecord()->count, 0) << "the fallback wrote a zeroed record";
   ASSERT_TRUE(StoreRecord(*sample));
   EXPECT_EQ(RunLine("record refresh \"reb\"").result, 1);
   EXPECT_EQ(StoredRecord()->count, 3) << "loaded, updated and saved";
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "AnswerUpdate", 0));
   Captured c = RunLine("record refresh");
   EXPECT_EQ(c.result, 1);
   EXPECT_NE(c.err.find("cannot update"), std::string::npos);
   EXPECT_EQ(StoredRecord()->count, 0) << "a failed update ends in the fallback";
}
