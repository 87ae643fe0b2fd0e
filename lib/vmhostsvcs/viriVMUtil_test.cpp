/*
 * viriVMUtil_test.cpp --
 *
 *    The virtual-machine commands of the host utility table run by a
 *    client context of the same database: deleting a machine folder
 *    leaves exactly the files that are not the machine's, older machines
 *    lose their disks first and keep everything when their key cannot be
 *    read; deleting a linked clone republishes its managed parent's
 *    snapshot tree without it; managing a machine by its file; the
 *    lock-failure messages; new
 *    configuration files with their default devices, read back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "file/fileLock.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* Every file below dir, relative to it, sorted ("sub/name" for files in subdirectories). */
std::vector<std::string>
FindFiles(const std::string &dir, const std::string &prefix = "")
{
   // Stays empty when the listing returns zero or a negative count, since the loop is then
   // skipped. Folders give no entry of their own, so an empty subdirectory leaves no trace in the
   // result.
   std::vector<std::string> out;
   char **names = nullptr;
   int n = File_ListDir(dir.c_str(), &names);
   for (int i = 0; i < n; i++) {
      std::string path = dir + "/" + names[i];
      if (File_IsDir(path.c_str())) {
         // The prefix grows with each level while path stays absolute: for "sub" holding
         // "pelqar.log" the inner call gets prefix "sub/" and yields "sub/pelqar.log".
         for (const std::string &inner : FindFiles(path, prefix + names[i] + "/")) {
            out.push_back(inner);
         }
      } else {
         out.push_back(prefix + names[i]);
      }
      free(names[i]);
   }
   free(names);
   // The inner lists arrive sorted, but they are mixed in at the place of their folder, so the
   // whole list is sorted again before callers compare it by position.
   std::sort(out.begin(), out.end());
   return out;
}

// Runs a single-user host per test and sends commands through a client context of its own. Run()
// stores the path of the command in cmd_, and Status(), ErrCode() and ErrMsg() read below that
// path, so they describe the latest Run() only.
class ViriVMUtilTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      // The disk library is up before the host starts. A failing ASSERT here leaves SetUp at once,
      // and gtest then skips the test body but still calls TearDown.
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      ASSERT_EQ(Vmdb_AllocCtx(db, &client), 0);
   }
   void TearDown() override
   {
      // The host stops while the client context still exists, and the disk library is closed after
      // both. The base fixture goes last because db and root_, used by the tests here, come from
      // it.
      Stop();
      Vmdb_FreeCtx(client);
      DiskLib_Exit();
      ViriHostFixture::TearDown();
   }

   /* Runs op with the given inputs (names below "in/"); its operation element. */
   std::string Run(const std::string &op, const std::map<std::string, std::string> &in)
   {
      // Overwrites cmd_, so results of an earlier command must be read before the next Run(). The
      // returned string is a path prefix to which tests append "in/..." or "out/...", and it stays
      // usable after later runs.
      return RunHostCommand(client, "util/vm/", op, in, &cmd_);
   }
   std::string Status() { return Get(cmd_ + "status"); }
   std::string ErrCode() { return Get(cmd_ + "status/error/errCode"); }
   std::string ErrMsg() { return Get(cmd_ + "status/error/errMsg"); }

   std::string Dir() { return root_->path("vms/m"); }
   std::string Cfg() { return Dir() + "/m.qor"; }
   void Write(const std::string &name, const std::string &text = "x")
   {
      // The name may contain a folder: "redo/m.png" first creates vms/m/redo, then the file in it.
      std::string path = Dir() + "/" + name;
      char *dir = nullptr;
      File_SplitDirBase(path.c_str(), &dir, nullptr);
      File_CreateDirHierarchy(dir);
      free(dir);
      // ASSERT needs a function returning void and leaves only this function, so after a failed
      // write the calling test is marked failed but goes on.
      ASSERT_TRUE(TestSupport_WriteFile(path, text));
   }

   /* A machine of configuration version cfgVersion over one flat disk, with a log file. */
   void WriteDiskMachine(const char *cfgVersion, const std::string &extra = "")
   {
      ASSERT_TRUE(File_CreateDirHierarchy(Dir().c_str()));
      SnapshotTest_WriteFlatDisk(Dir(), "disk0", 1, 0xFFFFFFFF, nullptr);
      // The extra text lands between two other settings, so it must end with a newline; otherwise
      // scsi0.present would be joined to its last line. The disk is named without a folder and
      // lies beside the configuration.
      Write("m.qor", std::string("config.version = \"") + cfgVersion +
                        "\"\nvirtualHW.version = \"4\"\n" + extra +
                        "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                        "scsi0:0.fileName = \"disk0.pqdk\"\n");
      Write("pelqar.log");
   }

   VmdbCtx *client = nullptr;
   // Ends in a slash, as "status" is appended to it directly.
   std::string cmd_;
};

TEST_F(ViriVMUtilTest, DeleteVMLeavesExactlyTheFilesNotTheMachines)
{
   // Near misses stand beside the matches: "pelqar-3.log" goes but "pelqar-a.log" and
   // "pelqar-3.txt" stay, "core.123" goes but "cores" stays. A matching name in a subfolder,
   // "sub/pelqar.log", stays too.
   const struct {
      const char *name;
      bool deleted;
   } files[] = {
      {"m.qor.bak", true},       {"m.qor.sav", true},         {"pelqar.log", true},
      {"pelqar-3.log", true},    {"pelqar-12.log", true},     {"pelqar-a.log", false},
      {"pelqar-3.txt", false},   {"m.pqem", true},            {"m.nvram", true},
      {"m.nvram.sav", true},     {"m.qorf", true},            {"m.png", true},
      {"m.png.sav", true},       {"m.pqsn", true},            {"m.pqss", true},
      {"host.mlog", true},       {"gmon.kstats", true},       {"gmon.perf", true},
      {"gmon.monitor", true},    {"gmon.perf_kstats", true},  {"core", true},
      {"core.123", true},        {"pelqar-core0", true},      {"pelqar-qor-77.dmp", true},
      {"qor-trace.txt", true},   {"notes.txt", false},        {"other.qor", false},
      {"sub/pelqar.log", false}, {"m.pqsd", false},           {"cores", false},
   };
   const struct {
      const char *label;
      const char *extra;        /* lines of the configuration */
      bool redoDir;
   } variants[] = {
      {"state files beside the configuration", "", false},
      {"state files in a redo-log directory", "workingDir = \"redo\"\n", true},
   };
   for (const auto &v : variants) {
      SCOPED_TRACE(v.label);
      for (const auto &f : files) {
         // The five-character comparison catches both "m.png" and "m.png.sav". In the second
         // variant these two, "m.pqsn" and "m.pqss" are written below redo/, and the other files
         // stay beside the configuration.
         Write(v.redoDir && (std::string(f.name) == "m.pqsn" || std::string(f.name) == "m.pqss" ||
                             std::string(f.name).compare(0, 5, "m.png") == 0)
                  ? std::string("redo/") + f.name
                  : f.name);
      }
      // The configuration names m.nvram and host.mlog itself; host.mlog shares no name part with
      // m.qor. As m.qor is missing from the table, the comparison below also demands that it is
      // gone.
      Write("m.qor", std::string("config.version = \"7\"\nvirtualHW.version = \"4\"\n"
                                 "nvram = \"m.nvram\"\nmigrate.hostlog = \"host.mlog\"\n") +
                        v.extra);
      std::string op = Run("deleteVM", {{"cfgPath", Cfg()}});
      EXPECT_EQ(Status(), "done") << ErrMsg();

      std::vector<std::string> want;
      for (const auto &f : files) {
         if (!f.deleted) {
            // The plain name suffices in both variants, because each file that moves to redo/ is
            // marked as deleted and never gets here.
            want.push_back(f.name);
         }
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(FindFiles(Dir()), want);
      // Clears the survivors so that the next variant starts without files. The emptied sub folder
      // may remain, as FindFiles does not report folders.
      for (const std::string &name : want) {
         File_DeletePath((Dir() + "/" + name).c_str());
      }
   }
}

TEST_F(ViriVMUtilTest, DeleteVMOfAnOlderMachineDeletesItsDisksFirstThenTheFolder)
{
   WriteDiskMachine("7");
   // Capturing starts after the machine is written, so the text covers the deletion and not the
   // setup.
   LogCapture log;
   Run("deleteVM", {{"cfgPath", Cfg()}});
   EXPECT_EQ(Status(), "done") << ErrMsg();
   EXPECT_FALSE(File_PathExists(Dir().c_str())) << ::testing::PrintToString(FindFiles(Dir()));
   std::string text = log.Text();
   size_t disk = text.find("Deleting disk file: " + Dir() + "/disk0.pqdk");
   size_t logFile = text.find("VIRI: Deleting file: " + Dir() + "/pelqar.log");
   size_t cfg = text.find("VIRI: Deleting file: " + Cfg());
   // npos is the largest size_t, so without these checks a missing configuration line would still
   // satisfy the last "less than" below.
   ASSERT_NE(disk, std::string::npos) << text;
   ASSERT_NE(logFile, std::string::npos);
   ASSERT_NE(cfg, std::string::npos);
   // The required order is disk, log file, configuration. The configuration is the file that names
   // the disk, so it has to outlast it.
   EXPECT_LT(disk, logFile);
   EXPECT_LT(logFile, cfg);
}

TEST_F(ViriVMUtilTest, DeleteVMWithAnUnreadableDataFileKeyDeletesNothing)
{
   WriteDiskMachine("7", "dataFileKey = \"not a key\"\n");
   // Taken after the machine is complete, so equality afterwards means that disk, log and
   // configuration are all still there.
   std::vector<std::string> before = FindFiles(Dir());
   Run("deleteVM", {{"cfgPath", Cfg()}});
   EXPECT_EQ(Status(), "error");
   EXPECT_EQ(ErrCode(), "-1");
   EXPECT_NE(ErrMsg().find(Cfg()), std::string::npos) << ErrMsg();
   EXPECT_EQ(FindFiles(Dir()), before);
}

TEST_F(ViriVMUtilTest, DeleteVMOfACurrentMachineGoesThroughTheSnapshotLibrary)
{
   WriteDiskMachine("8");
   // A snapshot file with no snapshots in it. In the version "7" test above m.pqsd survives; here
   // the whole folder has to go, m.pqsd included.
   Write("m.pqsd", "snapshot.lastUID = \"0\"\nsnapshot.numSnapshots = \"0\"\n");
   Write("pelqar-2.log");
   Run("deleteVM", {{"cfgPath", Cfg()}});
   EXPECT_EQ(Status(), "done") << ErrMsg();
   EXPECT_FALSE(File_PathExists(Dir().c_str()));
}

bool
NoProgress(void *, int)
{
   return true;
}

TEST_F(ViriVMUtilTest, DeleteVMOfALinkedCloneRepublishesItsManagedParent)
{
   WriteDiskMachine("8");
   Write("m.pqsd", "snapshot.lastUID = \"0\"\nsnapshot.numSnapshots = \"0\"\n");
   uint32_t uid = 0;
   // uid receives the identifier of the new snapshot, which the clone call below needs as its
   // starting point.
   ASSERT_EQ(Snapshot_Create(Cfg().c_str(), viri->keyRing, nullptr, "base", "", 0, false, &uid),
             0u);
   std::string clone = root_->path("vms/c/c.qor");
   ASSERT_TRUE(File_CreateDirHierarchy(root_->path("vms/c").c_str()));
   SnapshotCloneOptions opts = {};
   ASSERT_EQ(Snapshot_CloneWithFlags(Cfg().c_str(), viri->keyRing, nullptr, uid,
                                     SNAPSHOT_CLONE_LINKED, SNAPSHOT_CLONE_RECORD, clone.c_str(),
                                     "clone", &opts, NoProgress, nullptr),
             0u);
   char path[VMDB_PATH_SIZE];
   // The parent must be managed before the clone is deleted, since clones() reads the snapshot
   // tree published below the path returned here.
   ASSERT_EQ(VIRI_ManageVM(viri, Cfg().c_str(), 0, nullptr, nullptr, path), 0);
   std::string vm = path;
   /* The parent's published snapshot lists its clone. */
   auto clones = [&] {
      std::vector<std::string> out;
      // The walk starts at the placeholder "#" and then uses each sibling found as the next
      // starting point, until no sibling is left. The inner loop does the same for the clones of
      // one snapshot. Every call reads the database afresh, so results before and after the
      // deletion can be compared.
      std::string at = vm + "snapshot/tree/#";
      char next[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(reader, at.c_str(), next) == VMDB_S_OK &&
             Vmdb_GetAbsPath(reader, next, abs) == VMDB_S_OK) {
         at = VIRISlash(abs);
         std::string c = at + "clones/#";
         char inner[VMDB_PATH_SIZE], innerAbs[VMDB_PATH_SIZE];
         while (Vmdb_GetNextSibling(reader, c.c_str(), inner) == VMDB_S_OK &&
                Vmdb_GetAbsPath(reader, inner, innerAbs) == VMDB_S_OK) {
            c = VIRISlash(innerAbs);
            out.push_back(Get(c + "cfgFile"));
         }
      }
      return out;
   };
   std::vector<std::string> before = clones();
   // Without one clone listed beforehand, the empty list at the end would prove nothing. It also
   // guards the access to before[0].
   ASSERT_EQ(before.size(), 1u);
   EXPECT_NE(before[0].find("c.qor"), std::string::npos) << before[0];

   Run("deleteVM", {{"cfgPath", clone}});
   EXPECT_EQ(Status(), "done") << ErrMsg();
   EXPECT_FALSE(File_PathExists(clone.c_str()));
   EXPECT_TRUE(clones().empty());
}

TEST_F(ViriVMUtilTest, DeleteVMOfAFileThatCannotBeLoaded)
{
   // The folder "none" is never created, so the path is well formed but leads to no file. The
   // second run gives no cfgPath at all and must end in a different code, -6 instead of -44.
   Run("deleteVM", {{"cfgPath", root_->path("none/gone.qor")}});
   EXPECT_EQ(Status(), "error");
   EXPECT_EQ(ErrCode(), "-44");
   EXPECT_NE(ErrMsg().find("Could not locate virtual machine configuration file \"" +
                           root_->path("none/gone.qor") + "\""),
             std::string::npos)
      << ErrMsg();
   Run("deleteVM", {});
   EXPECT_EQ(ErrCode(), "-6");
}

TEST(ViriConfigLockFailure, CodesGiveTheirStatusAndMessage)
{
   TempRoot root;
   std::string present = root.path("m.qor");
   ASSERT_TRUE(TestSupport_WriteFile(present, "x"));
   std::string missing = root.path("gone.qor");
   // Code 2 appears twice because the outcome also depends on the path: with the file missing it
   // is reported as not found, with the file present it counts as a serious error.
   const struct {
      int code;
      const std::string *path;
      VmdbError want;
      const char *text;     /* NULL: no message */
   } cases[] = {
      {0, &present, VMDB_E_VM_IN_USE, nullptr},
      {1, &present, VMDB_E_MESSAGE, "No permission to access this virtual machine."},
      {13, &present, VMDB_E_MESSAGE, "No permission to access this virtual machine."},
      {30, &present, VMDB_E_MESSAGE, "No permission to access this virtual machine."},
      {2, &missing, VMDB_E_MESSAGE, "The configuration file for this virtual machine cannot be found."},
      {2, &present, VMDB_E_MESSAGE, "A serious error occured when accessing this virtual machine: "},
      {38, &present, VMDB_E_VM_PATH_TOO_LONG, nullptr},
      {5, &present, VMDB_E_MESSAGE, "A serious error occured when accessing this virtual machine: "},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.code);
      // A new capture for each case keeps a warning logged for one code from counting for the
      // next.
      LogCapture log;
      // Starts as null so that a case without a message can be told apart; a message that is set
      // belongs to the caller and is freed below.
      char *message = nullptr;
      EXPECT_EQ(VIRIConfigLockFailureHandler(c.code, c.path->c_str(), &message, "given.qor"), c.want);
      std::string m = message != nullptr ? message : "";
      free(message);
      if (c.text == nullptr) {
         EXPECT_EQ(m, "");
         continue;
      }
      EXPECT_NE(m.find(c.text), std::string::npos) << m;
      // The message must quote the name given as last argument, not the path that was checked.
      EXPECT_NE(m.find("Configuration file: given.qor"), std::string::npos) << m;
      bool warned = log.Text().find("Unrecognized error code") != std::string::npos;
      // Compares two booleans, so the warning must appear for the "serious" cases, code 5 and code
      // 2 with a present file, and must be absent for the other cases with a message.
      EXPECT_EQ(warned, std::string(c.text).find("serious") != std::string::npos);
   }
}

TEST_F(ViriVMUtilTest, ManageVMAddsTheMachineOnceAndRevivesIt)
{
   Write("m.qor", "config.version = \"8\"\nvirtualHW.version = \"7\"\ndisplayName = \"M\"\n");
   std::string op = Run("manageVM", {{"cfgPath", Cfg()}});
   ASSERT_EQ(Status(), "done") << ErrMsg();
   std::string vmPath = Get(op + "out/vmPath");
   char want[VMDB_PATH_SIZE];
   // The path reported by the command must equal the key derived from the configuration file
   // alone.
   ASSERT_EQ(VIRI_GetVMKey(viri, Cfg().c_str(), want), 0);
   EXPECT_EQ(vmPath, want);
   EXPECT_EQ(Get(op + "out/nextStep"), "none");
   EXPECT_EQ(Get(vmPath + "qor/cfgState/val/name"), "M");

   /* Marked for removal, then managed again: the entry stays and is live. */
   ASSERT_EQ(VIRI_UnmanageVM(viri, vmPath.c_str(), false), 0);
   op = Run("manageVM", {{"cfgPath", Cfg()}});
   EXPECT_EQ(Status(), "done");
   // The tree is searched and the entry read under vmLock; the node pointer is not used after the
   // unlock.
   SyncRecMutex_Lock(&viri->vmLock);
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(viri->managedVMs, vmPath.c_str());
   ASSERT_NE(node, nullptr);
   EXPECT_FALSE(reinterpret_cast<VIRIManagedVM *>(node->value)->remove);
   SyncRecMutex_Unlock(&viri->vmLock);

   Run("manageVM", {});
   EXPECT_EQ(ErrCode(), "-6");
}

TEST_F(ViriVMUtilTest, ManageVMOfAFileLockedElsewhereIsInUse)
{
   Write("m.qor", "config.version = \"8\"\n");
   int lockError = 0;
   // The test itself holds the lock, and keeps it until the command has returned, so that the
   // command meets a locked file for its whole run.
   void *held = FileLock_Lock(Cfg().c_str(), false, 0, &lockError);
   ASSERT_NE(held, nullptr);
   Run("manageVM", {{"cfgPath", Cfg()}});
   FileLock_Unlock(Cfg().c_str(), held);
   EXPECT_EQ(Status(), "error");
   EXPECT_EQ(ErrCode(), "-60");
   // The message has to reach the client without this marker sequence in it.
   EXPECT_EQ(ErrMsg().find("@&!*@*@"), std::string::npos) << ErrMsg();
}

TEST_F(ViriVMUtilTest, CreateVMCfgAddsTheDefaultDevicesOfItsHardware)
{
   // The device count follows the hardware version: 2 for "6", 7 for "7", none for "4". Versions
   // "0" and "0" must give the same as hardware "7" with configuration "8". Only the row with
   // configuration "7" expects no nvram file.
   const struct {
      const char *hw, *cfg;
      int devices;
      bool nvram;
   } cases[] = {
      {"6", "8", 2, true},
      {"7", "8", 7, true},
      {"0", "0", 7, true},
      {"7", "7", 7, false},
      {"4", "8", 0, true},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string("hw ") + c.hw + " cfg " + c.cfg);
      // Each case gets a folder of its own, new0, new1 and so on, which does not exist yet;
      // createDir asks the command to make it.
      std::string file = root_->path("new" + std::to_string(n++) + "/vm.qor");
      std::string op = Run("createVMCfg", {{"file", file},
                                           {"createDir", "1"},
                                           {"cfgVal/cfgVersion", c.cfg},
                                           {"cfgVal/hwVersion", c.hw},
                                           {"cfgVal/name", "New"}});
      ASSERT_EQ(Status(), "done") << ErrMsg();
      ASSERT_TRUE(File_PathExists(file.c_str()));
      // The defaults are looked up below "in/", because the command adds them to its own input. As
      // a set drops duplicates, the size check also fails when two devices share an index.
      std::set<std::string> ix;
      std::string at = op + "in/cfgVal/dev/#";
      char next[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(reader, at.c_str(), next) == VMDB_S_OK &&
             Vmdb_GetAbsPath(reader, next, abs) == VMDB_S_OK) {
         at = VIRISlash(abs);
         ix.insert(Get(at + "ix"));
      }
      EXPECT_EQ(static_cast<int>(ix.size()), c.devices);
      if (c.devices == 7) {
         EXPECT_EQ(ix, (std::set<std::string>{"4500", "4501", "4502", "4503", "4504", "4505",
                                              "4506"}));
      }
      EXPECT_EQ(Get(op + "in/cfgVal/nvramFileName"), c.nvram ? "vm.nvram" : "<none>");
      EXPECT_EQ(Get(op + "in/cfgVal/opt/monitorType"), "release");

      /* Read back by the command and by the dictionary reader. */
      std::string read = Run("readVMCfg", {{"file", file}});
      // Status() now refers to readVMCfg, while read holds the prefix of its output.
      ASSERT_EQ(Status(), "done") << ErrMsg();
      EXPECT_EQ(Get(read + "out/cfgVal/name"), "New");
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, file.c_str(), 0));
      char *name = Dictionary_GetStringFmt(dict, nullptr, "%s", "displayName");
      EXPECT_STREQ(name, "New");
      free(name);
      char *nv = Dictionary_GetStringFmt(dict, nullptr, "%s", "nvram");
      // Without nvram the value is not checked; nv may then be null, which free accepts.
      if (c.nvram) {
         EXPECT_STREQ(nv, "vm.nvram");
      }
      free(nv);
      Dictionary_Destroy(dict);
   }
   // Leaves out "file" although other input is present; readVMCfg below gets no input, and both
   // must end in the same code.
   Run("createVMCfg", {{"cfgVal/hwVersion", "7"}});
   EXPECT_EQ(ErrCode(), "-6");
   Run("readVMCfg", {});
   EXPECT_EQ(ErrCode(), "-6");
}

}  // namespace
