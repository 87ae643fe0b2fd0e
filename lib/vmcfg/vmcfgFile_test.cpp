/*
 * vmcfgFile_test.cpp --
 *
 *    Load and save of a virtual machine's configuration file through its
 *    VMDB trees: the version rules, the published versions, the file
 *    written back line for line, the unchanged save, must-load, absent
 *    devices and the raw entries.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"
#include "vmcfg/vmcfgFile.h"
#include "vmcfg/vmcfgTestDb.h"

namespace {

// Drives the load and save entry points against a real file in a temporary directory and a VMDB
// tree built afresh for each test. A typical test writes the file, loads it into the VM's state
// nodes, stores a request below one of them, saves, and compares the whole file with the expected
// bytes. The fixture holds the database, the context and the file name that its helpers share, and
// the helpers pass NULL for both keys. Node paths are formed by plain concatenation, so this base
// path has to end in a slash.
const char kVm[] = "/vm/#1/";

// The current path is part of the contract under test: SetUp puts it at the root, and TearDown
// fails a test whose calls left it elsewhere.
class VmCfgFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      VmCfgTest_AllocQorDb(&db_, &ctx_);
      // A failed ASSERT inside a helper leaves only that helper, so SetUp has to ask for it before
      // it uses the context.
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/"), 0);
      file_ = root_.path("machine.qor");
   }
   void TearDown() override
   {
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, path), 0);
      EXPECT_STREQ(path, "/");
      // The context goes before the database it was opened on.
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }

   // Binary mode keeps each "\r\n" as written, and the temporary stream closes at the end of the
   // statement, so the text is on disk before the next load or save.
   void Write(const std::string &text) { std::ofstream(file_, std::ios::binary) << text; }

   VmdbError Load(char **message = nullptr)
   {
      return VmdbVmCfgUtil_LoadVmState(ctx_, kVm, file_.c_str(), nullptr, nullptr, message);
   }
   int32_t Int(const char *path)
   {
      // If the read fails, the caller's comparison sees -99, which none of the tests expects,
      // instead of an uninitialized number.
      int32_t v = -99;
      EXPECT_GE(Vmdb_GetInt(ctx_, path, &v), 0) << path;
      return v;
   }
   /* A request on the configuration state whose value is the live one but for one change. */
   void RequestWith(const char *node, const char *value)
   {
      // The value is stored first and "new" is pointed at the request afterwards, so "new" does
      // not name a request that has no value yet.
      std::string req = std::string(kVm) + "qor/cfgState/req/#r1/";
      ASSERT_EQ(Vmdb_Set(ctx_, (req + "val/" + node).c_str(), value), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kVm) + "qor/cfgState/new").c_str(), req.c_str()),
                0);
   }
   VmdbError SaveRequest(bool mustLoad = false)
   {
      // A changed path below qor/cfgState makes the save take that state's request and not the raw
      // one.
      std::string changed = std::string(kVm) + "qor/cfgState/new";
      return VmdbVmCfgUtil_SaveVmState(ctx_, kVm, file_.c_str(), mustLoad, nullptr, nullptr,
                                       changed.c_str(), nullptr);
   }

   TempRoot root_;
   std::string file_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(VmCfgFileTest, VersionRules)
{
   // Without a hardware version the result follows the configuration version: 8 gives 7 and 6
   // gives 2. Version 7 with hardware 1 is raised to 3, while 8 with hardware 4 stays at 4.
   // Snapshot version 2 lifts configuration 6 to 8, and snapshot version 1 does not.
   const struct {
      const char *lines;
      VmdbError status;
      int32_t cfg, hw;
   } cases[] = {
      {"displayName = \"x\"\r\n", VMDB_E_CORRUPT_FILE, 1, 1},
      {"config.version = \"8\"\r\n", 0, 8, 7},
      {"config.version = \"7\"\r\nvirtualHW.version = \"1\"\r\n", 0, 7, 3},
      {"config.version = \"8\"\r\nvirtualHW.version = \"4\"\r\n", 0, 8, 4},
      {"config.version = \"6\"\r\nsnapshot.version = \"2\"\r\n", 0, 8, 7},
      {"config.version = \"6\"\r\nsnapshot.version = \"1\"\r\n", 0, 6, 2},
      {"config.version = \"9\"\r\n", VMDB_E_CORRUPT_FILE, 1, 1},
      {"config.version = \"9\"\r\nconfig.allowNewerVersion = \"TRUE\"\r\n", 0, 9, 7},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.lines);
      // Both published versions are reset to 1 for every row. A rejected file must leave them
      // alone, so its row expects 1 and 1, and values from the row before cannot pass for a
      // result.
      ASSERT_EQ(Vmdb_SetInt(ctx_, "/vm/#1/qor/cfgVersion", 1), 0);
      ASSERT_EQ(Vmdb_SetInt(ctx_, "/vm/#1/qor/hwVersion", 1), 0);
      Write(c.lines);
      char *message = nullptr;
      EXPECT_EQ(Load(&message), c.status);
      if (c.status < 0) {
         ASSERT_NE(message, nullptr);
         EXPECT_NE(std::string(message).find(file_), std::string::npos) << message;
      }
      free(message);
      EXPECT_EQ(Int("/vm/#1/qor/cfgVersion"), c.cfg);
      EXPECT_EQ(Int("/vm/#1/qor/hwVersion"), c.hw);
   }
}

TEST_F(VmCfgFileTest, LoadFailures)
{
   // Starting at 5 shows that the configuration version is cleared to 0 even when the call is
   // refused for its NULL file name.
   uint32_t cfg = 5, hw = 5;
   EXPECT_EQ(VmdbVmCfgUtil_LoadVmConfig(ctx_, nullptr, nullptr, nullptr, "/vm/#1/qor/cfgState/val/",
                                        nullptr, &cfg, &hw, nullptr),
             VMDB_E_INVALID_ARG);
   EXPECT_EQ(cfg, 0u);
   EXPECT_EQ(Load(), VMDB_E_CORRUPT_FILE);   /* no file at all */
   EXPECT_EQ(VmdbVmCfgUtil_DefaultConfigPath(VMCFG_FILE_VM), nullptr);
}

TEST_F(VmCfgFileTest, ChangedRequestChangesItsLineOnly)
{
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/basic.qor");
   ASSERT_FALSE(fixture.empty());
   Write(fixture);
   ASSERT_EQ(Load(), 0);
   EXPECT_EQ(Int("/vm/#1/qor/cfgVersion"), 8);
   EXPECT_EQ(Int("/vm/#1/qor/hwVersion"), 7);

   RequestWith("nvramFileExists", "1");
   ASSERT_EQ(SaveRequest(), 0);
   std::string expected = fixture;
   const std::string before = "nvramFileExists = \"FALSE\"";
   // The request's "1" comes back as "TRUE". A fixture without the old line would make find return
   // npos and replace throw out_of_range.
   expected.replace(expected.find(before), before.size(), "nvramFileExists = \"TRUE\"");
   EXPECT_EQ(TestSupport_ReadFile(file_), expected);
}

TEST_F(VmCfgFileTest, UnchangedSaveLeavesTheFileAlone)
{
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/basic.qor");
   Write(fixture);
   ASSERT_EQ(Load(), 0);
   ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
   // The modification time is set back to 1000 seconds, so even a rewrite with identical bytes
   // would show.
   struct timespec old[2] = {{1000, 0}, {1000, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), old, 0), 0);
   // The live value tree itself is saved here, without a request. The versions handed in, 9 and 8,
   // differ from the 8 and 7 this fixture loads with, and still the file must not be written.
   EXPECT_EQ(VmdbVmCfgUtil_SaveVmConfig(ctx_, file_.c_str(), true, nullptr, nullptr,
                                        "/vm/#1/qor/cfgState/val/", nullptr, 9, 8, nullptr),
             0);
   struct stat st;
   ASSERT_EQ(stat(file_.c_str(), &st), 0);
   EXPECT_EQ(st.st_mtim.tv_sec, 1000);
   EXPECT_EQ(TestSupport_ReadFile(file_), fixture);
}

TEST_F(VmCfgFileTest, MustLoadKeepsAnUnreadableFile)
{
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/basic.qor");
   Write(fixture);
   ASSERT_EQ(Load(), 0);
   RequestWith("nvramFileExists", "1");
   const std::string bad = "config.version = \"8\"\r\nthis line is no entry\r\n";
   // The file is spoiled only after the load, so the tree holds a good state and the failure comes
   // from the save reading the file again.
   Write(bad);
   EXPECT_EQ(SaveRequest(true), VMDB_E_FILE_NOT_FOUND);
   EXPECT_EQ(TestSupport_ReadFile(file_), bad);
   /* Without must-load the save starts from an empty dictionary. */
   EXPECT_EQ(SaveRequest(false), 0);
   EXPECT_NE(TestSupport_ReadFile(file_).find("nvramFileExists = \"TRUE\""), std::string::npos);
   EXPECT_EQ(TestSupport_ReadFile(file_).find("this line is no entry"), std::string::npos);
}

TEST_F(VmCfgFileTest, AbsentDeviceKeepsOnlyItsPresenceKey)
{
   Write(".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\nide0:0.present = \"FALSE\"\r\nide0:0.fileName = \"a.pqdk\"\r\n"
         "ide0:1.present = \"TRUE\"\r\nide0:1.fileName = \"b.pqdk\"\r\nnvramFileExists = "
         "\"FALSE\"\r\n");
   ASSERT_EQ(Load(), 0);
   RequestWith("nvramFileExists", "1");
   ASSERT_EQ(SaveRequest(), 0);
   // Surviving lines keep their places and new keys follow them. The absent ide0:0 loses its
   // fileName, and its presence key now stands last.
   EXPECT_EQ(TestSupport_ReadFile(file_),
             ".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\n"
             "ide0:1.present = \"TRUE\"\r\nide0:1.fileName = \"b.pqdk\"\r\nnvramFileExists = "
             "\"TRUE\"\r\nvirtualHW.version = \"7\"\r\n"
             "displayName = \"" + file_ + "\"\r\n"   /* the name it was loaded under */
             "ide0:0.present = \"FALSE\"\r\n");
}

TEST_F(VmCfgFileTest, RawRequestWritesExtraKeys)
{
   Write(".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\nuserExtra.note = \"old\"\r\nguestOS = \"other\"\r\n");
   ASSERT_EQ(Load(), 0);
   char key[VMDB_PATH_SIZE];
   // The request below addresses entries by index and not by key, so the test first pins down
   // which key index 1 holds.
   ASSERT_EQ(Vmdb_Get(ctx_, "/vm/#1/qor/rawCfgState/val/all/#1/key", key, sizeof key), 0);
   EXPECT_STREQ(key, "userExtra.note");
   std::string req = "/vm/#1/qor/rawCfgState/req/#r/";
   ASSERT_EQ(Vmdb_Set(ctx_, (req + "val/all/#1/value").c_str(), "new"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, (req + "val/all/#2/value").c_str(), "linux"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#1/qor/rawCfgState/new", req.c_str()), 0);
   ASSERT_EQ(VmdbVmCfgUtil_SaveVmState(ctx_, kVm, file_.c_str(), true, nullptr, nullptr,
                                       "/vm/#1/qor/rawCfgState/new", nullptr),
             0);
   // Only the extra key takes its raw value; "linux" does not reach the file and guestOS stays
   // "other".
   EXPECT_EQ(TestSupport_ReadFile(file_),
             ".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\nuserExtra.note = \"new\"\r\nguestOS = \"other\"\r\n"
             "virtualHW.version = \"7\"\r\n");   /* the published version is written */
}

}  // namespace
