// Tests of a machine's file deletion from its VMDB tree (a fixture
// directory listed before and after), disks gone beforehand, a file that
// cannot be deleted, the pattern and extension helpers, and the file list
// by configuration version.
#include "tamblor/ruxVMFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxXmlDoc.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace {

/* Every file and directory below dir, as paths relative to it. */
std::set<std::string>
Find(const std::string &dir, const std::string &prefix = "");

/* What stands of the machine's directory "box" (the root also holds the machine's own state). */
std::set<std::string>
FindBox(const std::string &root)
{
   std::set<std::string> found;
   for (const std::string &p : Find(root)) {
      if (p.rfind("box", 0) == 0) {
         found.insert(p);
      }
   }
   return found;
}

std::set<std::string>
Find(const std::string &dir, const std::string &prefix)
{
   std::set<std::string> found;
   char **names = nullptr;
   int n = File_ListDir(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      std::string rel = prefix + names[i];
      std::string full = dir + "/" + names[i];
      found.insert(rel);
      if (File_IsDir(full.c_str())) {
         for (const std::string &sub : Find(full, rel + "/")) {
            found.insert(sub);
         }
      }
      free(names[i]);
   }
   free(names);
   return found;
}

class RuxVMFilesTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      const char *dirs[] = {"/vm/", "/vm/qor/", "/vm/qor/cfgState/", "/vm/qor/cfgState/val/",
                            "/vm/qor/cfgState/val/dev/", "/vm/qor/cfgState/val/dev/#/"};
      const char *leaves[] = {"cfgPath/", "qor/cfgState/val/logFileName/",
                              "qor/cfgState/val/nvramFileName/",
                              "qor/cfgState/val/migrateHostlog/"};
      const char *devLeaves[] = {"present/", "key/", "class/", "class/scsiDev/",
                                 "class/scsiDev/subclass/", "class/scsiDev/subclass/disk/",
                                 "class/scsiDev/subclass/disk/file/"};
      VmdbSchemaNode node = {};
      node.flags = 7;
      for (const char *d : dirs) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, d, &node), 0) << d;
      }
      node.type = VMDB_TYPE_STRING;
      for (const char *l : leaves) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, (std::string("/vm/") + l).c_str(), &node), 0) << l;
      }
      for (const char *l : devLeaves) {
         std::string p = std::string("/vm/qor/cfgState/val/dev/#/") + l;
         ASSERT_EQ(Vmdb_AddSchemaNode(db_, p.c_str(), &node), 0) << l;
      }
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      dir_ = root_.path("box");
      ASSERT_TRUE(File_CreateDirHierarchy(dir_.c_str()));
      cfg_ = dir_ + "/vm.qor";
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
      DiskLib_Exit();
   }
   void Set(const std::string &path, const std::string &value)
   {
      ASSERT_EQ(Vmdb_Set(ctx_, ("/vm/" + path).c_str(), value.c_str()), 0) << path;
   }
   void Write(const std::string &name, const std::string &text = "x")
   {
      ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/" + name, text)) << name;
   }
   /* The whole fixture machine: every kind of file the deletion lists. */
   void WriteMachine()
   {
      Write("vm.qor", "config.version = \"8\"\n");
      for (const char *name :
           {"vm.qor.bak", "vm.qor.sav", "pelqar.log", "pelqar-0.log", "pelqar-1.log",
            "pelqar-2.log", "vm.pqem", "vm.qorf", "vm.nvram", "vm.nvram.sav", "vm.png",
            "vm.png.sav", "vm.pqsn", "vm.pqss", "gmon.kstats", "gmon.perf", "gmon.monitor",
            "gmon.perf_kstats", "pelqar-core.123", "core"}) {
         Write(name);
      }
      Set("cfgPath", cfg_);
      Set("qor/cfgState/val/nvramFileName", "vm.nvram");
   }
   void AddDisk(const char *index, const char *file)
   {
      std::string e = std::string("qor/cfgState/val/dev/") + index + "/";
      Set(e + "present", "true");
      Set(e + "key", std::string("scsi0:") + index);
      Set(e + "class", "scsiDev");
      Set(e + "class/scsiDev/subclass", "disk");
      Set(e + "class/scsiDev/subclass/disk/file", file);
   }
   TempRoot root_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   std::string dir_;
   std::string cfg_;
};

TEST_F(RuxVMFilesTest, DeletingAMachineRemovesExactlyItsFilesAndTheEmptyDirectory)
{
   WriteMachine();
   SnapshotTest_WriteFlatDisk(dir_, "disk", 1, 0xFFFFFFFF, nullptr, "ddb.adapterType = \"lsilogic\"\n");
   AddDisk("#1", "disk.pqdk");
   std::set<std::string> before = FindBox(root_.path("."));
   ASSERT_TRUE(before.count("box/pelqar-2.log"));
   ASSERT_TRUE(before.count("box/disk-flat.pqdk"));
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/"), 0);
   EXPECT_EQ(RuxVMFiles_DeleteVM(ctx_, "/vm/", true), 0);
   EXPECT_EQ(FindBox(root_.path(".")), std::set<std::string>{});   /* the directory went too */
   char current[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, current), 0);
   EXPECT_STREQ(current, "/");
}

TEST_F(RuxVMFilesTest, DisksRemovedBeforehandStillSucceedAndUnlistedFilesStay)
{
   WriteMachine();
   AddDisk("#1", "gone.pqdk");
   Write("notes.txt");
   Set("qor/cfgState/val/logFileName", "own.log");
   Write("own.log");
   Write("own-0.log");
   EXPECT_EQ(RuxVMFiles_DeleteVM(ctx_, "/vm/", true), 0);
   /* pelqar.log is not this machine's log any more: it stays with the unlisted note. */
   std::set<std::string> expected = {"box", "box/notes.txt", "box/pelqar.log", "box/pelqar-0.log",
                                     "box/pelqar-1.log", "box/pelqar-2.log"};
   EXPECT_EQ(FindBox(root_.path(".")), expected);
}

TEST_F(RuxVMFilesTest, AFileThatCannotBeDeletedKeepsTheDirectory)
{
   WriteMachine();
   /* A directory where the NVRAM backup should be: it is not deleted, the machine is. */
   ASSERT_EQ(remove((dir_ + "/vm.nvram.sav").c_str()), 0);
   ASSERT_TRUE(File_CreateDirHierarchy((dir_ + "/vm.nvram.sav").c_str()));
   EXPECT_EQ(RuxVMFiles_DeleteVM(ctx_, "/vm/", false), 0);
   std::set<std::string> expected = {"box", "box/vm.nvram.sav"};
   EXPECT_EQ(FindBox(root_.path(".")), expected);

   /* The configuration file's own deletion decides the result. */
   Write("vm.qor", "");
   ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
   int result = RuxVMFiles_DeleteVM(ctx_, "/vm/", false);
   chmod(dir_.c_str(), 0755);
   if (geteuid() != 0) {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(File_PathExists(cfg_.c_str()));
   }
}

TEST(RuxVMFilesHelpers, DeleteFileAndReplaceExtension)
{
   TempRoot root;
   std::string file = root.path("a.txt");
   ASSERT_TRUE(TestSupport_WriteFile(file, "x"));
   char *message = nullptr;
   EXPECT_EQ(RuxVMFiles_DeleteFile(file.c_str(), &message), 0);
   EXPECT_FALSE(File_PathExists(file.c_str()));
   EXPECT_EQ(RuxVMFiles_DeleteFile(file.c_str(), &message), 0);   /* not there: nothing to do */
   EXPECT_EQ(RuxVMFiles_DeleteFile(root.path(".").c_str(), &message), 0);   /* a directory */
   EXPECT_EQ(message, nullptr);
   EXPECT_EQ(RuxVMFiles_DeleteDisk(nullptr, nullptr), -6);
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(RuxVMFiles_DeleteDisk(root.path("none.pqdk").c_str(), nullptr), 0);
   /* A disk marked not deletable stays, and that is a failure. */
   SnapshotTest_WriteFlatDisk(root.path("."), "kept", 1, 0xFFFFFFFF, nullptr,
                              "ddb.deletable = \"false\"\n");
   EXPECT_EQ(RuxVMFiles_DeleteDisk(root.path("kept.pqdk").c_str(), nullptr), -1);
   EXPECT_TRUE(File_PathExists(root.path("kept.pqdk").c_str()));
   DiskLib_Exit();

   const struct {
      const char *in, *ext, *out;
   } cases[] = {
      {"/d/vm.qor", "qorf", "/d/vm.qorf"},
      {"/d/vm", "pqem", "/d/vm.pqem"},
      {"/d.x/vm", "png", "/d.x/vm.png"},
      {"/d/vm.a.b", "pqss", "/d/vm.a.pqss"},
   };
   for (const auto &c : cases) {
      char *out = RuxVMFiles_ReplaceExtension(c.in, c.ext);
      EXPECT_STREQ(out, c.out) << c.in;
      free(out);
   }
}

/* The file list by configuration version, through a VM handle of a connected client. */
TEST(RuxVMFileList, ByConfigurationVersion)
{
   TestLog_Path();
   TempRoot root;
   ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
   RuxHandleHooks hooks{};
   hooks.documentPath = [](RuxXmlDoc *doc) { return RuxXmlDoc_GetPath(doc); };
   RuxHandle_SetHooks(&hooks);
   ASSERT_TRUE(DiskLib_Init());
   std::string dir = root.path(".");
   SnapshotTest_WriteFlatDisk(dir, "disk", 1, 0xFFFFFFFF, nullptr, "ddb.adapterType = \"lsilogic\"\n");
   std::string cfg = root.path("vm.qor");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\nnvram = \"vm.nvram\"\n"
                                          "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                          "scsi0:0.fileName = \"disk.pqdk\"\n"
                                          "log.fileName = \"pelqar.log\"\n"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("vm.nvram"), "n"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("pelqar.log"), "l"));
   RuxHandleRecord *r = RuxHandle_Alloc(RUX_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   ASSERT_NE(r, nullptr);
   RuxVMInfo *info = (RuxVMInfo *)calloc(1, sizeof *info);
   info->configPath = strdup(cfg.c_str());
   info->live = &info->ownLive;
   info->record = r;
   r->typeData = info;
   ASSERT_EQ(RuxXmlDoc_Create(root.path("vm.qorf").c_str(), RUX_XMLDOC_KIND_VM, &r->xmlDoc), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Save(r->xmlDoc), RUX_OK);

   char **names = nullptr;
   int32_t count = -1;
   EXPECT_EQ(RuxVM_GetFileList(r->handle, 0xF, 6, &names, &count), RUX_E_INVALID_PROPERTY_VALUE);
   EXPECT_EQ(RuxVM_GetFileList(r->handle, 0xF, 8, nullptr, &count), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxVM_GetFileList(0, 0xF, 8, &names, &count), RUX_E_INVALID_HANDLE);
   ASSERT_EQ(RuxVM_GetFileList(r->handle, 0xF, 8, &names, &count), RUX_OK);
   std::vector<std::string> got(names, names + count);
   RuxVM_FreeFileList(names, count);
   std::vector<std::string> expected = {cfg, root.path("vm.qorf"), root.path("vm.nvram"),
                                        root.path("disk.pqdk"), root.path("pelqar.log")};
   EXPECT_EQ(got, expected);

   /* Configuration files only; a handle without its document cannot list them. */
   ASSERT_EQ(RuxVM_GetFileList(r->handle, RUX_VMFILE_DISKS, 8, &names, &count), RUX_OK);
   EXPECT_EQ(count, 1);
   RuxVM_FreeFileList(names, count);
   RuxXmlDoc_Release(r->xmlDoc);
   r->xmlDoc = nullptr;
   EXPECT_EQ(RuxVM_GetFileList(r->handle, RUX_VMFILE_CONFIG, 8, &names, &count),
             RUX_E_INVALID_HANDLE);

   free(info->configPath);
   free(info);
   r->typeData = nullptr;
   Rux_ReleaseHandle(r->handle);
   RuxHandle_DestroyPending();
   RuxHandle_SetHooks(nullptr);
   DiskLib_Exit();
}

}  // namespace
