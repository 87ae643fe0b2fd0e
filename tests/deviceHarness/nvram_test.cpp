/*
 * nvram_test.cpp --
 *
 *    The NVRAM store as files, byte for byte: the fresh 44-byte file
 *    (also for an encrypted machine, once decrypted, while the file itself
 *    holds none of the plain bytes), seeding from a template and from the
 *    built-in image without their default-named records, appends, shorter
 *    and longer writes, a read longer than its record, the end of a
 *    search against a damaged chain (a seek that lands elsewhere) and at
 *    a record a power cut left cut off, a record over pages rewritten as
 *    a copy, headers that are never used, read-only mode, the
 *    recreate flag, and the checkpoint phases. An independent reader
 *    (testdata/nvramList.py) lists the records of every file written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "deviceHarness.h"
#include "file/encFile.h"
#include "platform/platResource.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/nvram.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/roaming/roamingMode.h"
#include "testsupport/tempRoot.h"

namespace {

/* The fresh file: header, the clock's 4-byte and 8-byte records. */
const std::string kHeader("MRVN\x01\x00\x00\x00", 8);
const std::string kFresh("MRVN\x01\x00\x00\x00"
                         "rtcOfs32\x04\x00\x00\x00\x00\x00\x00\x80"
                         "rtcOfs64\x08\x00\x00\x00\x00\x00\x00\x80\xFF\xFF\xFF\xFF",
                         44);

std::string
Record(const std::string &name, const std::string &data)
{
   std::string r = name;
   r.resize(8, '\0');
   uint32_t n = (uint32_t)data.size();
   r.append(reinterpret_cast<const char *>(&n), 4);
   return r + data;
}

std::string
KeyText()
{
   const CryptoCipher *aes;
   CryptoKey *key;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   EXPECT_EQ(CryptoKey_Generate(aes, &key), 0);
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
   CryptoKey_Release(key);
   std::string out(text, length);
   memset(text, 0, length);
   free(text);
   return out;
}

class NvramTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      saved_ = Main_ReplaceVMMain(&vm_);
      RoamingVM_SetMode(0);
   }
   void TearDown() override
   {
      Stop();
      NvramStore_SetFileOps(nullptr);
      RoamingVM_SetMode(0);
      Main_ReplaceVMMain(saved_);
      DeviceHarness::TearDown();
   }
   void Settings(const std::string &lines)
   {
      Config_Exit();
      LoadSettings(lines);
   }
   bool Start()
   {
      posted.clear();
      bool ok = NvramStore_Init();
      store_ = NvramStore_Get();
      EXPECT_EQ(ok, store_ != nullptr);
      return ok;
   }
   void Stop()
   {
      if (store_ != nullptr) {
         Device_Unlink(&store_->desc);
         store_ = nullptr;
      }
      EXPECT_EQ(vm_.nvram, nullptr);
   }
   std::string StorePath() const { return root_.path("vm/nvram"); }
   std::string StoreBytes() const { return TestSupport_ReadFile(StorePath()); }
   /* The independent reader's listing of a file. */
   static std::string List(const std::string &path)
   {
      return TestSupport_RunCommand("python3 " NVRAM_LIST_SCRIPT " '" + path + "'");
   }
   static const std::string kFreshList;
   bool Posted(const char *id) const
   {
      for (const ConfigPosted &p : posted) {
         if (p.id == id) {
            return true;
         }
      }
      return false;
   }

   VMMain vm_;
   VMMain *saved_ = nullptr;
   NvramStore *store_ = nullptr;
};

const std::string NvramTest::kFreshList = "rtcOfs32 4 00000080\nrtcOfs64 8 00000080ffffffff\n";

TEST_F(NvramTest, AFreshFileIsTheFortyFourBytes)
{
   ASSERT_TRUE(Start());
   EXPECT_EQ(StoreBytes(), kFresh);
   EXPECT_EQ(List(StorePath()), kFreshList);
   EXPECT_EQ(NvramStore_GetReadOnly(), 0u);
   uint8_t v[8];
   ASSERT_TRUE(NvramStore_ReadEntry(store_, NVRAM_CLOCK64_RECORD, v, 8, false));
   EXPECT_EQ(memcmp(v, "\x00\x00\x00\x80\xFF\xFF\xFF\xFF", 8), 0);
   /* The next power-on opens the same file as it is. */
   Stop();
   ASSERT_TRUE(Start());
   EXPECT_EQ(StoreBytes(), kFresh);
}

TEST_F(NvramTest, AnEncryptedMachinesFileHoldsNoPlainBytes)
{
   Settings("dataFileKey = \"" + KeyText() + "\"\n");
   ASSERT_NE(Config_GetCryptoKey(), nullptr);
   ASSERT_TRUE(Start());
   std::string raw = StoreBytes();
   EXPECT_EQ(raw.find("MRVN"), std::string::npos);
   EXPECT_EQ(raw.find("rtcOfs"), std::string::npos);
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "bank0", "secretsecret", 12));
   Stop();
   EXPECT_EQ(StoreBytes().find("secretsecret"), std::string::npos);
   /* Decrypted, it is the fresh file and the new record. */
   EncFile *f = nullptr;
   ASSERT_EQ(EncFile_OpenEx(&f, StorePath().c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0600,
                            Config_GetCryptoKey()),
             0);
   ASSERT_TRUE(EncFile_IsEncrypted(f));
   std::string plain(EncFile_GetSize(f), '\0');
   size_t done = 0;
   ASSERT_EQ(EncFile_Read(f, plain.data(), plain.size(), &done), 0);
   EncFile_Close(f);
   EXPECT_EQ(plain, kFresh + Record("bank0", "secretsecret"));
   /* And the store opens it again. */
   ASSERT_TRUE(Start());
   char back[12];
   ASSERT_TRUE(NvramStore_ReadEntry(store_, "bank0", back, 12, false));
   EXPECT_EQ(std::string(back, 12), "secretsecret");
}

TEST_F(NvramTest, SeedingSkipsTheDefaultRecords)
{
   std::string bank(128, 'b');
   std::string tpl = kHeader + Record("rtcOfs32", "\x11\x11\x11\x11") +
                     Record("bank0", bank) + Record("rtcOfs64", std::string(8, '\x22')) +
                     Record("fw", "xyz");
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("tpl.nvram"), tpl));
   Settings("nvram.template = \"" + root_.path("tpl.nvram") + "\"\n");
   ASSERT_TRUE(Start());
   EXPECT_EQ(StoreBytes(), kFresh + Record("bank0", bank) + Record("fw", "xyz"));
   EXPECT_EQ(List(StorePath()),
             kFreshList + "bank0 128 " + std::string(256, '0').replace(0, 256, [] {
                std::string h;
                for (int i = 0; i < 128; i++) {
                   h += "62";
                }
                return h;
             }()) + "\nfw 3 78797a\n");
   Stop();

   /* The built-in image, when the process carries one, seeds the same way. */
   std::string image = kHeader + Record("rtcOfs64", std::string(8, '\x33')) +
                       Record("img", "12345");
   PlatResource_Add(PlatResource_Id(PLAT_RT_RCDATA), PlatResource_Id(NVRAM_IMAGE_ID),
                    image.data(), image.size());
   ASSERT_EQ(remove(StorePath().c_str()), 0);
   Settings("");
   ASSERT_TRUE(Start());
   EXPECT_EQ(StoreBytes(), kFresh + Record("img", "12345"));
   Stop();
   /* A damaged image is left for the fresh file (its record would run past the end). */
   std::string cut = image.substr(0, image.size() - 1);
   PlatResource_Add(PlatResource_Id(PLAT_RT_RCDATA), PlatResource_Id(NVRAM_IMAGE_ID), cut.data(),
                    cut.size());
   ASSERT_EQ(remove(StorePath().c_str()), 0);
   ASSERT_TRUE(Start());
   EXPECT_EQ(StoreBytes(), kFresh);
   PlatResource_Remove(PlatResource_Id(PLAT_RT_RCDATA), PlatResource_Id(NVRAM_IMAGE_ID));

   /* A template that cannot be read: a warning, then the fresh file. */
   Stop();
   ASSERT_EQ(remove(StorePath().c_str()), 0);
   Settings("nvram.template = \"" + root_.path("missing.nvram") + "\"\n");
   ASSERT_TRUE(Start());
   EXPECT_TRUE(Posted("msg.nvram.templateFailed"));
   EXPECT_EQ(StoreBytes(), kFresh);
}

TEST_F(NvramTest, WritesAppendOverwriteAndRefuseLongerData)
{
   ASSERT_TRUE(Start());
   std::string a(128, 'a');
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "bank1", a.data(), 128));
   EXPECT_EQ(StoreBytes(), kFresh + Record("bank1", a));
   std::string b(64, 'b');
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "bank1", b.data(), 64));
   EXPECT_EQ(StoreBytes(), kFresh + Record("bank1", b + std::string(64, 'a')));
   /* An 8-character name has no terminating NUL; a longer one is cut to 8. */
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "fwArea01xyz", "12", 2));
   EXPECT_EQ(StoreBytes().substr(44 + 140), std::string("fwArea01\x02\x00\x00\x00" "12", 14));

   posted.clear();
   std::string c(200, 'c');
   EXPECT_FALSE(NvramStore_WriteEntry(store_, "bank1", c.data(), 200));
   EXPECT_TRUE(Posted("msg.nvram.writeFailed"));
   EXPECT_EQ(NvramStore_GetReadOnly(), 1u);
   EXPECT_FALSE(NvramStore_WriteEntry(store_, "bank2", "x", 1));
   EXPECT_EQ(StoreBytes(), kFresh + Record("bank1", b + std::string(64, 'a')) +
                              std::string("fwArea01\x02\x00\x00\x00" "12", 14));
   /* Reads go on. */
   char back[64];
   EXPECT_TRUE(NvramStore_ReadEntry(store_, "bank1", back, 64, false));
   EXPECT_EQ(std::string(back, 64), b);
   EXPECT_EQ(List(StorePath()).find("cut"), std::string::npos);
}

TEST_F(NvramTest, AReadLongerThanItsRecordFails)
{
   ASSERT_TRUE(Start());
   uint8_t v[8];
   memset(v, 0xEE, sizeof v);
   EXPECT_FALSE(NvramStore_ReadEntry(store_, NVRAM_CLOCK32_RECORD, v, 8, false));
   EXPECT_TRUE(Posted("msg.nvram.readFailed"));
   /* Nothing of the next record's header reached the caller. */
   EXPECT_NE(memcmp(v, "\x00\x00\x00\x80rtcO", 8), 0);
   ASSERT_TRUE(NvramStore_ReadEntry(store_, NVRAM_CLOCK32_RECORD, v, 4, false));
   EXPECT_EQ(memcmp(v, "\x00\x00\x00\x80", 4), 0);
   /* A shorter read takes the record's first bytes. */
   ASSERT_TRUE(NvramStore_ReadEntry(store_, NVRAM_CLOCK64_RECORD, v, 2, false));
   EXPECT_EQ(memcmp(v, "\x00\x00", 2), 0);
}

/* A file layer whose seeks land 4 bytes past where they were asked to. */
uint64_t
SeekElsewhere(EncFile *file, int64_t offset, int whence)
{
   uint64_t at = EncFile_Seek(file, offset, whence);
   return whence == FILEIO_SEEK_BEGIN && offset > 8 ? at + 4 : at;
}

TEST_F(NvramTest, ASearchEndsCleanlyOnlyAtTheEnd)
{
   ASSERT_TRUE(Start());
   uint8_t header[12];
   EXPECT_EQ(NvramStore_FindRecord(store_->file, "missing", header, false), 0);
   EXPECT_EQ(NvramStore_FindRecord(store_->file, NVRAM_CLOCK64_RECORD, header, false), 1);
   EXPECT_EQ(memcmp(header, "rtcOfs64\x08\x00\x00\x00", 12), 0);
   EXPECT_TRUE(posted.empty());

   /* A seek that lands elsewhere. */
   static const NvramFileOps elsewhere = {EncFile_Read, EncFile_Write, SeekElsewhere,
                                          EncFile_GetSize};
   NvramStore_SetFileOps(&elsewhere);
   EXPECT_EQ(NvramStore_FindRecord(store_->file, "missing", header, false), -1);
   EXPECT_TRUE(Posted("msg.nvram.corrupt"));
   posted.clear();
   EXPECT_EQ(NvramStore_FindRecord(store_->file, "missing", header, true), -1);
   EXPECT_TRUE(posted.empty());
   NvramStore_SetFileOps(nullptr);
   Stop();

}

/*
 * What a power cut can leave at the end of the chain, a record's append
 * cut off: the chain ends before it, a record found before it is still
 * found, and the next record appended takes its place.
 */
TEST_F(NvramTest, ARecordCutOffAtTheEndEndsTheChainBeforeIt)
{
   const struct {
      const char *what;
      std::string tail;
   } cases[] = {
      {"a header cut short", "bank0"},
      {"a retired record's data cut short", '\0' + Record("bank0", "data").substr(1, 13)},
      {"a header of zeros (its page lost)", std::string(12, '\0') + "data"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Stop();
      ASSERT_TRUE(TestSupport_WriteFile(StorePath(), kFresh + c.tail));
      ASSERT_TRUE(Start());
      uint8_t header[12];
      EXPECT_EQ(NvramStore_FindRecord(store_->file, "bank0", header, false), 0);
      EXPECT_EQ(NvramStore_FindRecord(store_->file, NVRAM_CLOCK32_RECORD, header, false), 1);
      EXPECT_TRUE(posted.empty());
      ASSERT_TRUE(NvramStore_WriteEntry(store_, "bank9", "x", 1));
      EXPECT_EQ(StoreBytes(), kFresh + Record("bank9", "x"));
      EXPECT_EQ(List(StorePath()), kFreshList + "bank9 1 78\n");
   }
}

/*
 * A record over more than one page of the file is rewritten as a new
 * copy, named once its data is written; the old copy is retired (its
 * name's first byte NUL), and its space holds the copy after that, so the
 * file stops growing. A reader that knows nothing of retiring lists the
 * retired copy under no name of a device's.
 */
TEST_F(NvramTest, ARecordOverPagesIsRewrittenAsACopy)
{
   ASSERT_TRUE(Start());
   const std::string one(6000, '1'), two(6000, '2'), three(3000, '3');
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "flash", one.data(), 6000));
   EXPECT_EQ(StoreBytes(), kFresh + Record("flash", one));
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "flash", two.data(), 6000));
   std::string retired = Record("flash", one);
   retired[0] = '\0';
   EXPECT_EQ(StoreBytes(), kFresh + retired + Record("flash", two));
   /* A shorter write keeps the rest of the record, in the retired space. */
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "flash", three.data(), 3000));
   std::string retiredTwo = Record("flash", two);
   retiredTwo[0] = '\0';
   EXPECT_EQ(StoreBytes(), kFresh + Record("flash", three + two.substr(3000)) + retiredTwo);
   std::vector<char> back(6000);
   ASSERT_TRUE(NvramStore_ReadEntry(store_, "flash", back.data(), 6000, false));
   EXPECT_EQ(std::string(back.begin(), back.end()), three + two.substr(3000));
   std::string listed = List(StorePath());
   EXPECT_EQ(listed.find("cut"), std::string::npos) << listed;
   EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4);
}

TEST_F(NvramTest, AWrongHeaderIsNeverUsed)
{
   for (const std::string &bad : {std::string("MRVX\x01\x00\x00\x00", 8) + kFresh.substr(8),
                                  std::string("MRVN\x02\x00\x00\x00", 8) + kFresh.substr(8),
                                  std::string("MRV")}) {
      Stop();
      ASSERT_TRUE(TestSupport_WriteFile(StorePath(), bad));
      Settings("");
      ASSERT_TRUE(Start());
      EXPECT_EQ(StoreBytes(), kFresh);
      EXPECT_EQ(NvramStore_GetReadOnly(), 0u);
      Stop();
      ASSERT_TRUE(TestSupport_WriteFile(StorePath(), bad));
      Settings("nvram.doNotCreate = \"TRUE\"\n");
      EXPECT_FALSE(Start());
      EXPECT_TRUE(Posted("msg.nvram.noFile"));
      EXPECT_EQ(StoreBytes(), bad);
   }
}

TEST_F(NvramTest, ModesAndTheMissingFile)
{
   /* Read-only mode with a missing file: still created, and never written. */
   Settings("nvram.mode = \"ReadOnly\"\n");
   ASSERT_TRUE(Start());
   EXPECT_EQ(StoreBytes(), kFresh);
   EXPECT_EQ(NvramStore_GetReadOnly(), 1u);
   EXPECT_FALSE(NvramStore_WriteEntry(store_, "bank0", "x", 1));
   EXPECT_EQ(StoreBytes(), kFresh);
   NvramStore_SetReadOnly(0);
   EXPECT_EQ(store_->readOnly, 0u);
   Stop();
   /* A missing file with do-not-create. */
   ASSERT_EQ(remove(StorePath().c_str()), 0);
   Settings("nvram.doNotCreate = \"TRUE\"\n");
   EXPECT_FALSE(Start());
   EXPECT_FALSE(File_PathExists(StorePath().c_str()));
   /* An unknown mode fails with its message appended. */
   Settings("nvram.mode = \"sometimes\"\n");
   EXPECT_FALSE(Start());
   /* A file that can only be read opens read-only. */
   Settings("");
   ASSERT_TRUE(TestSupport_WriteFile(StorePath(), kFresh));
   ASSERT_EQ(chmod(StorePath().c_str(), 0400), 0);
   if (geteuid() != 0) {
      ASSERT_TRUE(Start());
      EXPECT_EQ(NvramStore_GetReadOnly(), 1u);
   }
   ASSERT_EQ(chmod(StorePath().c_str(), 0600), 0);
   /* The file setting names another file, relative to the machine's directory. */
   Stop();
   Settings("nvram = \"other.nvram\"\n");
   ASSERT_TRUE(Start());
   EXPECT_EQ(TestSupport_ReadFile(root_.path("vm/other.nvram")), kFresh);
}

TEST_F(NvramTest, TheRecreateFlagReplacesTheFile)
{
   ASSERT_TRUE(Start());
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "lost", "gone", 4));
   std::string tpl = kHeader + Record("bank0", "from template");
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("tpl.nvram"), tpl));
   Config_SetString(root_.path("tpl.nvram").c_str(), "%s", NVRAM_TEMPLATE_SETTING);
   char back[13];
   /* Without the flag a missing record is only a failed read. */
   EXPECT_FALSE(NvramStore_ReadEntry(store_, "bank0", back, 13, false));
   EXPECT_EQ(StoreBytes(), kFresh + Record("lost", "gone"));
   /* With it the whole file is made anew and the record read from it. */
   posted.clear();
   ASSERT_TRUE(NvramStore_ReadEntry(store_, "bank0", back, 13, true));
   EXPECT_EQ(std::string(back, 13), "from template");
   EXPECT_EQ(StoreBytes(), kFresh + Record("bank0", "from template"));
   EXPECT_TRUE(posted.empty());
   EXPECT_EQ(List(StorePath()), kFreshList + "bank0 13 66726f6d2074656d706c617465\n");
}

TEST_F(NvramTest, CheckpointPhasesCloseAndReopenTheFile)
{
   ASSERT_TRUE(Start());
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 1);
   EXPECT_EQ(store_->file, nullptr);
   EXPECT_EQ(store_->closedForCheckpoint, 1);
   EXPECT_FALSE(NvramStore_Recreate(store_));
   ctx.phase = CHECKPOINT_PHASE_SAVING;
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 1);
   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 1);
   ASSERT_NE(store_->file, nullptr);
   EXPECT_EQ(store_->checkpointPending, 0);
   EXPECT_TRUE(NvramStore_Recreate(store_));

   /* The next access reopens it when phase 6 has not come yet. */
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 1);
   ASSERT_TRUE(NvramStore_WriteEntry(store_, "after", "1", 1));
   EXPECT_EQ(StoreBytes(), kFresh + Record("after", "1"));

   /* A file that cannot be opened again fails phase 6. */
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 1);
   ASSERT_EQ(remove(StorePath().c_str()), 0);
   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 0);
   EXPECT_TRUE(NvramStore_Recreate(store_));

   /* Roaming mode 5 keeps the file open throughout. */
   RoamingVM_SetMode(5);
   EncFile *open = store_->file;
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 1);
   EXPECT_EQ(store_->file, open);
   EXPECT_EQ(store_->checkpointPending, 1);
   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   EXPECT_EQ(NvramStore_CheckpointPhase(&ctx, store_), 1);
   EXPECT_EQ(store_->file, open);
   EXPECT_EQ(store_->checkpointPending, 0);
}

}  // namespace
