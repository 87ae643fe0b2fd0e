/*
 * crash_test.cpp --
 *
 *    Power cuts in the middle of the writers whose files a user keeps:
 *    each writer runs once with its file calls recorded, and every sampled
 *    state a power cut could have left (crashState.h) is handed to the
 *    system's own reader, which must find what the writer had said was
 *    done.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crashFixture.h"
#include "crashWriterConfig.h"
#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/sparseCrash.h"
#include "testsupport/tempRoot.h"

namespace {

/*
 * The configuration file holds the old text or the new one, whole: every
 * key of one round, that round the last acknowledged or the one after.
 */
std::string
CheckConfig(const std::string &path, const std::string &notes)
{
   uint32_t acked = LastSaid(notes, "written");
   Dictionary *dict = Dictionary_Create();
   bool loaded = Dictionary_Load(dict, path.c_str(), 0);
   std::string why;
   uint32_t round = 0;
   for (int i = 0; loaded && i < CRASH_CONFIG_KEYS && why.empty(); i++) {
      char *v = Dictionary_GetStringFmt(dict, nullptr, "%s", CrashWriterConfig_Key(i).c_str());
      unsigned r = 0;
      if (v == nullptr || sscanf(v, "round %u", &r) != 1) {
         why = "key " + std::to_string(i) + " is missing";
      } else if (i > 0 && r != round) {
         why = "keys of rounds " + std::to_string(round) + " and " + std::to_string(r);
      }
      round = r;
      free(v);
   }
   Dictionary_Destroy(dict);
   if (!loaded) {
      return "the file does not load (acknowledged " + std::to_string(acked) + ")";
   }
   if (why.empty() && round != acked && round != acked + 1) {
      why = "round " + std::to_string(round) + " after " + std::to_string(acked) +
            " was acknowledged";
   }
   return why;
}

/* Writes round 0 of the configuration as a file that was there before the run. */
void
WriteFirstConfig(const std::string &path)
{
   Dictionary *dict = Dictionary_Create();
   CrashWriterConfig_Fill(dict, 0);
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Destroy(dict);
}

class CrashTest : public CrashFixture {
protected:
   /* The configuration at path rewritten three times, checked at every state. */
   CrashOutcome RunConfig(const std::string &path, long dropSync, const char *how = "config")
   {
      CrashRecording rec = Record({CRASH_WRITER, how, path, "3"}, dropSync);
      CrashSampling sampling;
      sampling.prefixes = 6;
      sampling.subsets = 12;
      return Check(rec, sampling, [&](const std::string &notes) {
         return CheckConfig(path, notes);
      });
   }
};

TEST_F(CrashTest, AConfigurationRewriteLeavesTheOldFileOrTheNewWhole)
{
   std::string path = dir_ + "/machine.qor";
   WriteFirstConfig(path);
   CrashOutcome o = RunConfig(path, 0);
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

}  // namespace

namespace {

/* The round of a registry value "round n"; -1 when it is missing or not one. */
long
RegistryRound(HKEY key, const char *name)
{
   char buf[64] = {};
   uint32_t size = sizeof buf - 1;
   unsigned r = 0;
   if (PlatReg_QueryValue(key, name, nullptr, (uint8_t *)buf, &size) != 0 ||
       sscanf(buf, "round %u", &r) != 1) {
      return -1;
   }
   return r;
}

/*
 * The registry opens after a power cut (its volatile half gone with the
 * boot) and holds a prefix of the writes made: "first" of some round n,
 * "second" of n or of n - 1. No write is promised to be durable when it
 * returns (there is no flush of a key), so a lost last write is no fault.
 */
std::string
CheckRegistry(const std::string &root, uint32_t rounds)
{
   std::string run = root + "/run";
   CrashState_RemoveTree(run);
   HKEY key = nullptr;
   int32_t err = PlatReg_OpenKey(HKEY_CURRENT_USER, CRASH_REGISTRY_KEY, 0, KEY_READ, &key);
   if (err != 0) {
      return "the key does not open: " + std::to_string(err);
   }
   long first = RegistryRound(key, "first");
   long second = RegistryRound(key, "second");
   PlatReg_CloseKey(key);
   if (first < 0 || second < 0 || first > (long)rounds ||
       (second != first && second != first - 1)) {
      return "first holds round " + std::to_string(first) + ", second round " +
             std::to_string(second);
   }
   return "";
}

/*
 * The VM process's own rewrite, through the descriptor it holds open on
 * the file. Written over the old text in place, a cut before the sync
 * kept the new first page with the old second one (keys of two rounds);
 * the rewrite now goes through a new file renamed over the old one, and
 * the descriptor follows it.
 */
TEST_F(CrashTest, AConfigurationRewrittenThroughItsOpenFileIsTheOldOrTheNewWhole)
{
   std::string path = dir_ + "/machine.qor";
   WriteFirstConfig(path);
   CrashOutcome o = RunConfig(path, 0, "configfd");
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

TEST_F(CrashTest, TheRegistryKeepsAPrefixOfItsWrites)
{
   const uint32_t rounds = 6;
   setenv("PELQAR_ROOT", dir_.c_str(), 1);
   ASSERT_TRUE(CrashWriterRegistry_Set(0));
   CrashState_RemoveTree(dir_ + "/run");
   CrashRecording rec = Record({CRASH_WRITER, "registry", dir_, std::to_string(rounds)});
   CrashSampling sampling;
   sampling.prefixes = 4;
   sampling.subsets = 8;
   CrashOutcome o = Check(rec, sampling, [&](const std::string &) {
      return CheckRegistry(dir_, rounds);
   });
   setenv("PELQAR_ROOT", root_.path().c_str(), 1);
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

/*
 * The NVRAM store after a power cut: its record chain holds (the VM
 * process would otherwise put the whole store aside and start afresh),
 * and each record holds one round whole, the last one acknowledged or
 * the one in flight after it (missing only before any was).
 */
std::string
CheckNvram(const std::vector<std::string> &store, const std::string &path,
           const std::string &notes)
{
   uint32_t acked = LastSaid(notes, "wrote");
   std::string out;
   std::vector<std::string> argv = store;
   argv.insert(argv.end(), {"check", path});
   int rc = RunToEnd(argv, &out);
   if (rc != 0) {
      return out;
   }
   size_t at = 0;
   while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      char name[16] = {};
      unsigned round = 0;
      bool missing = line.find(" missing") != std::string::npos;
      if (missing ? acked > 0
                  : sscanf(line.c_str(), "%15s round %u", name, &round) != 2 ||
                       (round != acked && round != acked + 1)) {
         return line + " (acknowledged " + std::to_string(acked) + ")";
      }
   }
   return "";
}

/*
 * Each record written whole before its name makes it part of the chain,
 * and each write synced: a new record's header used to reach the disk
 * without its data (the chain then ran past the file's end, and the VM
 * process put the whole store aside), and a record longer than a page
 * kept a page of each of two rounds. The encrypted store the same: its
 * file's header, which says where the data ends, used to reach the disk
 * before the records it took in, and the file then did not open at all.
 */
TEST_F(CrashTest, TheNvramStoreKeepsItsRecordChain)
{
   const std::vector<std::vector<std::string>> stores = {{CRASH_NVRAM},
                                                         {CRASH_NVRAM, "encrypted"}};
   for (const std::vector<std::string> &store : stores) {
      SCOPED_TRACE(store.size() > 1 ? "encrypted" : "plain");
      std::string path = dir_ + "/machine.pqnv";
      CrashState_RemoveTree(path);
      /* An empty store: the magic and the version, no record. */
      std::vector<std::string> argv = store;
      argv.insert(argv.end(), {"init", path});
      std::string out;
      ASSERT_EQ(RunToEnd(argv, &out), 0) << out;
      argv = store;
      argv.insert(argv.end(), {"write", path, "3"});
      CrashRecording rec = Record(argv);
      CrashSampling sampling;
      sampling.prefixes = 8;
      sampling.subsets = 16;
      CrashOutcome o = Check(rec, sampling, [&](const std::string &notes) {
         return CheckNvram(store, path, notes);
      });
      EXPECT_GT(o.tried, 20u);
      EXPECT_EQ(o.passed, o.tried) << Failures(o);
   }
}

/*
 * A rekey of the encrypted store leaves it whole under the old key or
 * under the new one, and under the new one once acknowledged: its
 * temporary copy under the new key used to be written over the store in
 * place (the move never replaced a file), a cut then leaving a store
 * that opened under neither.
 */
TEST_F(CrashTest, ARekeyLeavesTheStoreWholeUnderTheOldKeyOrTheNew)
{
   std::string path = dir_ + "/machine.pqnv";
   std::string out;
   ASSERT_EQ(RunToEnd({CRASH_NVRAM, "encrypted", "init", path}, &out), 0) << out;
   ASSERT_EQ(RunToEnd({CRASH_NVRAM, "encrypted", "write", path, "2"}, &out), 0) << out;
   std::string before;
   ASSERT_EQ(RunToEnd({CRASH_NVRAM, "encrypted", "check", path}, &before), 0) << before;
   CrashRecording rec = Record({CRASH_NVRAM, "encrypted", "rekey", path});
   CrashSampling sampling;
   sampling.prefixes = 8;
   sampling.subsets = 16;
   CrashOutcome o = Check(rec, sampling, [&](const std::string &notes) {
      bool acked = notes.find("rekeyed\n") != std::string::npos;
      std::string now;
      if (RunToEnd({CRASH_NVRAM, "rekeyed", "check", path}, &now) == 0) {
         return now == before ? std::string() : "under the new key:\n" + now;
      }
      if (RunToEnd({CRASH_NVRAM, "encrypted", "check", path}, &now) == 0 && !acked) {
         return now == before ? std::string() : "under the old key:\n" + now;
      }
      return std::string(acked ? "acknowledged, but not under the new key: " : "under neither key: ") +
             now;
   });
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

const uint32_t kDiskSeed = 7;
const uint32_t kDiskRounds = 48;
const uint32_t kFlushEvery = 8;

/*
 * The disk opens, or "qorHost repair" makes it open; then every sector
 * holds what the last acknowledged flush covered or a later write.
 */
std::string
CheckDisk(const std::string &path, const std::string &notes)
{
   uint32_t acked = LastSaid(notes, "flushed");
   DiskLibHandle *handle = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &handle);
   if (err == DISKLIBERR_NEEDS_REPAIR) {
      std::string out;
      if (RunToEnd({QOR_HOST, "repair", path}, &out) != 0) {
         return "qorHost repair fails: " + out;
      }
      err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &handle);
   }
   if (!DiskLib_IsSuccess(err)) {
      return std::string("the disk does not open: ") + DiskLib_ErrorText(err);
   }
   std::vector<uint8_t> all(SPARSE_CRASH_CAPACITY * 512);
   err = DiskLib_ReadSectors(handle, 0, SPARSE_CRASH_CAPACITY, all.data(), nullptr, nullptr);
   DiskLib_Close(handle);
   if (!DiskLib_IsSuccess(err)) {
      return std::string("the disk does not read: ") + DiskLib_ErrorText(err);
   }
   std::string why = SparseCrash_Verify(kDiskSeed, acked, kDiskRounds, all.data(),
                                        SPARSE_CRASH_CAPACITY);
   return why.empty() ? why : why + " (flushed " + std::to_string(acked) + ")";
}

class CrashDiskTest : public CrashTest {
protected:
   void SetUp() override
   {
      CrashTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override { DiskLib_Exit(); }

   /* The crash stream with its guest flushes on the disk at path, checked at every state. */
   CrashOutcome RunDisk(const std::string &path, long dropSync)
   {
      CrashRecording rec =
         Record({CRASH_WRITER, "disk", path, std::to_string(kDiskSeed),
                 std::to_string(kDiskRounds), std::to_string(kFlushEvery)},
                dropSync);
      CrashSampling sampling;
      sampling.prefixes = 4;
      sampling.subsets = 10;
      return Check(rec, sampling, [&](const std::string &notes) {
         return CheckDisk(path, notes);
      });
   }
};

TEST_F(CrashDiskTest, EveryBlockAFlushAcknowledgedReadsBack)
{
   std::string path = dir_ + "/disk.pqdk";
   ASSERT_EQ(SparseCrash_MakeDisk(path), DISKLIBERR_SUCCESS);
   CrashOutcome o = RunDisk(path, 0);
   EXPECT_GT(o.tried, 40u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

/*
 * A creation cut off: once DiskLib_Create has returned the disk opens and
 * reads as zeros; before that it opens so, or is not there, and creating
 * it again (which clears what the cut-off creation left) makes a disk
 * that does.
 */
std::string
CheckCreatedDisk(const std::string &path, const std::string &notes)
{
   bool created = notes.find("created\n") != std::string::npos;
   DiskLibHandle *handle = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &handle);
   if (!DiskLib_IsSuccess(err)) {
      if (created) {
         return std::string("the created disk does not open: ") + DiskLib_ErrorText(err);
      }
      err = SparseCrash_MakeDisk(path);
      if (!DiskLib_IsSuccess(err)) {
         return std::string("the disk cannot be created again: ") + DiskLib_ErrorText(err);
      }
      err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &handle);
      if (!DiskLib_IsSuccess(err)) {
         return std::string("the disk created again does not open: ") + DiskLib_ErrorText(err);
      }
   }
   std::vector<uint8_t> all(SPARSE_CRASH_CAPACITY * 512, 0xFF);
   err = DiskLib_ReadSectors(handle, 0, SPARSE_CRASH_CAPACITY, all.data(), nullptr, nullptr);
   DiskLib_Close(handle);
   if (!DiskLib_IsSuccess(err)) {
      return std::string("the disk does not read: ") + DiskLib_ErrorText(err);
   }
   if (std::any_of(all.begin(), all.end(), [](uint8_t b) { return b != 0; })) {
      return "a new disk holds data";
   }
   std::string out;
   if (RunToEnd({QOR_HOST, "check", path}, &out) != 0) {
      return "qorHost check: " + out;
   }
   return "";
}

TEST_F(CrashDiskTest, ADiskCutOffInItsCreationOpensOrIsMadeAgain)
{
   std::string path = dir_ + "/new.pqdk";
   CrashRecording rec = Record({CRASH_WRITER, "create", path});
   CrashSampling sampling;
   sampling.prefixes = 8;
   sampling.subsets = 12;
   CrashOutcome o = Check(rec, sampling, [&](const std::string &notes) {
      return CheckCreatedDisk(path, notes);
   });
   EXPECT_GT(o.tried, 20u);
   EXPECT_EQ(o.passed, o.tried) << Failures(o);
}

/*
 * The harness itself: each writer again, with one of its syncs left out
 * of the log (the writer as if it had skipped that sync), must be caught:
 * the configuration's third sync is the second rewrite's new file (each
 * rewrite syncs its new file, then the directory), so its rename can be
 * kept while its text is lost; the disk's third is the first guest
 * flush's, so that flush's blocks can be lost.
 */
TEST_F(CrashDiskTest, AWriterThatSkipsASyncIsCaught)
{
   for (const char *writer : {"config", "disk"}) {
      SCOPED_TRACE(writer);
      std::string path;
      CrashOutcome o;
      if (strcmp(writer, "config") == 0) {
         path = dir_ + "/machine.qor";
         WriteFirstConfig(path);
         o = RunConfig(path, 3);
      } else {
         path = dir_ + "/disk.pqdk";
         ASSERT_EQ(SparseCrash_MakeDisk(path), DISKLIBERR_SUCCESS);
         o = RunDisk(path, 3);
      }
      EXPECT_FALSE(o.failures.empty()) << o.tried << " states passed";
      EXPECT_LT(o.passed, o.tried);
   }
}

}  // namespace
