/*
 * viriVmCfg_test.cpp --
 *
 *    A managed machine's configuration while offline: the state published
 *    from its file (and the minimum when the file cannot be read),
 *    setCfgState written into the file under the generation check (the
 *    file differs from its fixture only in the changed line), a second
 *    request while one is pending, reloadCfgState finishing the command
 *    it names, refreshSnapshotState refused while busy, the snapshot
 *    guard, changeVirtualHW as a table of limits and guest-OS names with
 *    the file replaced, and getReplayCompat.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vmhostsvcs/testHelpers/viriVmFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* As the file is written: CR LF line ends. */
const char kFixture[] =
   ".encoding = \"UTF-8\"\r\n"
   "config.version = \"8\"\r\n"
   "virtualHW.version = \"7\"\r\n"
   "displayName = \"Fixture machine\"\r\n"
   "memsize = \"512\"\r\n"
   "guestOS = \"other\"\r\n";

/* The lines of a that b lacks. */
std::vector<std::string>
LinesNotIn(const std::string &a, const std::string &b)
{
   // getline splits at the LF only, so the CR of a CR LF file stays at the end of each line and
   // takes part in the comparison.
   std::vector<std::string> out;
   std::stringstream sa(a);
   std::string line;
   while (std::getline(sa, line)) {
      // The line feeds put around both sides make this a whole-line match: a line that is merely
      // the start of a longer one in b does not count as found. Order and repetition are not
      // compared, so a line standing twice in a and once in b is not reported.
      if (("\n" + b).find("\n" + line + "\n") == std::string::npos) {
         out.push_back(line);
      }
   }
   return out;
}

class ViriVmCfgTest : public ViriVmFixture {
protected:
   /* A setCfgState of the published configuration with its name changed, at generation gen. */
   std::string SetName(const std::string &name, int gen)
   {
      // The returned string is the command's own path prefix, to which the tests append "status"
      // and "status/error/errCode".
      return PostWith("setCfgState", [&](const std::string &op) {
         // The copy goes first because it brings the published name and generationNo along; the
         // two sets after it replace just those, so the name is the one setting that differs from
         // the published state.
         EXPECT_EQ(Vmdb_CopyTree(client, client, (vm + "qor/cfgState/val").c_str(),
                                 (op + "in/val").c_str()), 0);
         EXPECT_EQ(Vmdb_Set(client, (op + "in/val/name").c_str(), name.c_str()), 0);
         EXPECT_EQ(Vmdb_SetInt(client, (op + "in/val/generationNo").c_str(), gen), 0);
      });
   }

};

TEST_F(ViriVmCfgTest, TheOfflineStateIsPublishedFromTheFile)
{
   Manage(kFixture);
   EXPECT_EQ(Get(vm + "cfgPath"), cfg);
   EXPECT_EQ(Get(vm + "host"), hostPath);
   EXPECT_EQ(Get(vm + "present"), "1");
   EXPECT_EQ(Get(vm + "qorMounted"), "0");
   EXPECT_EQ(Get(vm + "status"), "stopped");
   // These two come from config.version and virtualHW.version in kFixture and change with it.
   EXPECT_EQ(Get(vm + "qor/cfgVersion"), "8");
   EXPECT_EQ(Get(vm + "qor/hwVersion"), "7");
   EXPECT_EQ(Get(vm + "qor/cfgState/val/guestOS"), "other");
   // A freshly managed machine starts at generation 0; the counts 1 and 2 in the next test build
   // on this.
   EXPECT_EQ(Get(vm + "qor/cfgState/val/generationNo"), "0");
   EXPECT_EQ(Get(vm + "qor/guestTools/installState/val"), "none");
   EXPECT_EQ(Get(vm + "qor/guestTools/runningStatus"), "notRunning");

   /* A reload corrects a run state the VM process left behind. */
   ASSERT_EQ(Vmdb_Set(client, (vm + "qor/execState/val").c_str(), "poweredOn"), 0);
   char *message = nullptr;
   // The file says nothing of a run state, so "poweredOff" below can only come from the load
   // replacing the "poweredOn" set by hand.
   ASSERT_EQ(VMHSVMLoadConfig(Entry(), nullptr, &message), 0);
   free(message);
   EXPECT_EQ(Get(vm + "qor/execState/val"), "poweredOff");

   /* A file that cannot be read leaves the minimum state. */
   ASSERT_EQ(Vmdb_Set(client, (vm + "status").c_str(), "running"), 0);
   // The status was set to "running" by hand first, so that "stopped" below shows the failed load
   // wrote it and not that it was left over from Manage.
   ASSERT_EQ(unlink(cfg.c_str()), 0);
   LogCapture log;
   // The load still returns an error although the retry of the minimum state succeeds; both log
   // lines are expected from the one call.
   EXPECT_LT(VMHSVMLoadConfig(Entry(), nullptr, &message), 0);
   free(message);
   EXPECT_TRUE(log.Has("VMHSVMLoadConfig failed: ")) << log.Text();
   EXPECT_TRUE(log.Has("VMHSVMLoadConfig retried set ops successfully")) << log.Text();
   EXPECT_EQ(Get(vm + "status"), "stopped");
   EXPECT_EQ(Get(vm + "qorMounted"), "0");
   EXPECT_EQ(Get(vm + "qor/guestTools/runningStatus"), "notRunning");
}

TEST_F(ViriVmCfgTest, SetCfgStateWritesTheFileUnderTheGenerationCheck)
{
   Manage(kFixture);
   // Generation -1 is accepted here while the published one is 0, and the write raises it to 1.
   std::string e = SetName("Renamed", -1);
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   std::string after = ViriReadFile(cfg);
   // The expected line ends in CR, so this also checks the line ends: had the file been written
   // back with bare LF, its other lines would be listed as well.
   EXPECT_EQ(LinesNotIn(after, kFixture), std::vector<std::string>{"displayName = \"Renamed\"\r"});
   // The opposite direction catches lines that the write dropped, which the check above cannot
   // see.
   EXPECT_EQ(LinesNotIn(kFixture, after),
             std::vector<std::string>{"displayName = \"Fixture machine\"\r"});
   EXPECT_EQ(Get(vm + "qor/cfgState/val/name"), "Renamed");
   EXPECT_EQ(Get(vm + "qor/cfgState/val/generationNo"), "1");
   EXPECT_EQ(Get(vm + "qor/cfgState/new"), "<none>");

   /* The current generation is applied; an older one changes nothing. */
   e = SetName("Fixture machine", 1);
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Get(vm + "qor/cfgState/val/generationNo"), "2");
   // The whole text is kept before the refused request, so that the comparison afterwards covers
   // every byte and not just the name.
   std::string before = ViriReadFile(cfg);
   // Generation 1 is now out of date, as the request before it moved the published one from 1 to
   // 2; the answer is -20 and file, generation and name stay.
   e = SetName("Renamed", 1);
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-20");
   EXPECT_EQ(ViriReadFile(cfg), before);
   EXPECT_EQ(Get(vm + "qor/cfgState/val/generationNo"), "2");
   EXPECT_EQ(Get(vm + "qor/cfgState/val/name"), "Fixture machine");
}

TEST_F(ViriVmCfgTest, ASecondRequestWhileOneIsPendingIsRefused)
{
   Manage(kFixture);
   /* While the VM process owns the configuration, requests wait for it. */
   ASSERT_EQ(VIRISetVMState(Entry(), VIRI_VM_ONLINE), 0);
   std::string first = SetName("Renamed", -1);
   // The first request must have reached "new" before the second is posted; otherwise the second
   // might not meet a pending one and the refusal would depend on timing.
   ASSERT_TRUE(PumpUntil([&] { return Get(vm + "qor/cfgState/new") != "<none>"; }));
   std::string second = SetName("Other", -1);
   ASSERT_TRUE(Final(second));
   EXPECT_EQ(Get(second + "status/error/errCode"), "-43");
   EXPECT_NE(Get(second + "status/error/errMsg").find("A configuration state change operation is "
                                                      "already in progress."),
             std::string::npos);
   // Refusing the second must not end the first, which still has no status.
   EXPECT_EQ(Get(first + "status"), "<none>");

   /* The VM process's answer ends the first. */
   std::string req = Get(vm + "qor/cfgState/new");
   // The value of "new" is itself the path of the request, so the test plays the VM process by
   // writing a status below it.
   ASSERT_EQ(Vmdb_Set(client, (req + "status").c_str(), "done"), 0);
   ASSERT_TRUE(Final(first));
   EXPECT_EQ(Get(first + "status"), "done");
}

TEST_F(ViriVmCfgTest, ReloadFinishesTheCommandItNames)
{
   Manage(kFixture);
   std::string power = Post("powerOn");
   // The power command has to be waiting for its answer before the reload names it, and nothing in
   // this test gives that answer.
   ASSERT_TRUE(PumpUntil([&] { return Get(vm + "qor/execState/new") != "<none>"; }));
   /* The request is dropped without an answer by hand, the power command stays open. */
   std::string reload = PostWith("reloadCfgState", [&](const std::string &op) {
      // The inputs reappear as the result of the named command: cmdRet becomes its errCode and
      // cmdErrText its errMsg.
      EXPECT_EQ(Vmdb_Set(client, (op + "in/cmd").c_str(), power.c_str()), 0);
      EXPECT_EQ(Vmdb_SetInt(client, (op + "in/cmdRet").c_str(), -20), 0);
      EXPECT_EQ(Vmdb_Set(client, (op + "in/cmdErrText").c_str(), "given up"), 0);
   });
   // The wait is for the power command, not the reload: only the reload's inputs can have ended it
   // with -20 and "given up".
   ASSERT_TRUE(Final(power));
   EXPECT_EQ(Get(power + "status/error/errCode"), "-20");
   EXPECT_EQ(Get(power + "status/error/errMsg"), "given up");
}

TEST_F(ViriVmCfgTest, RefreshAndSnapshotCommandsAreGuarded)
{
   Manage(kFixture);
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   // The "##busy" path stands in for a running command, so the machine is busy without one; the
   // same path is passed again to clear it.
   ASSERT_EQ(VIRISetBusy(ctx, vm.c_str(), (vm + "cmd/##busy/").c_str(), true), 0);
   std::string e = Post("refreshSnapshotState");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
   ASSERT_EQ(VIRISetBusy(ctx, vm.c_str(), (vm + "cmd/##busy/").c_str(), false), 0);
   e = Post("refreshSnapshotState");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   Vmdb_FreeCtx(ctx);

   /* Snapshots: disabled, then too old a configuration, then the dispatcher. */
   ASSERT_EQ(Vmdb_Set(client, (vm + "qor/cfgState/val/undopoint/disabled").c_str(), "1"), 0);
   e = Post("createSnapshot");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-43");
   // The text is checked too because -43 is also the code of other refusals, such as the one for a
   // version that is too old.
   EXPECT_NE(Get(e + "status/error/errMsg").find("Snapshots are currently disabled."),
             std::string::npos);
   ASSERT_EQ(Vmdb_Set(client, (vm + "qor/cfgState/val/undopoint/disabled").c_str(), "0"), 0);
   // Only the published version is lowered, the file keeps 8. Snapshots were enabled again just
   // before, so the refusal below can only be due to the version.
   ASSERT_EQ(Vmdb_SetInt(client, (vm + "qor/cfgVersion").c_str(), 7), 0);
   e = Post("removeSnapshot");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-43");
   ASSERT_EQ(Vmdb_SetInt(client, (vm + "qor/cfgVersion").c_str(), 8), 0);
   /* Going live has nothing to do for a machine that does not run. */
   e = Post("goLive");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done");
}

// One row of the changeVirtualHW table: the file to start from, the inputs of the command and the
// entries expected in the file afterwards.
struct HwCase {
   const char *name;
   std::string file;        /* the configuration */
   // The versions asked for, where 0 keeps the file's own. The order is hw, cfg, the reverse of
   // Fixture's parameters.
   int hw, cfg;
   const char *product;
   std::vector<std::pair<const char *, const char *>> expect;   /* key, value ("" absent) */
};

// A configuration with bare LF line ends, unlike kFixture. extra must be whole lines, each with
// its line end. Fixture(extra, 7, 6) gives config.version 7 and virtualHW.version 6.
std::string
Fixture(const std::string &extra, int cfg = 8, int hw = 7)
{
   return ".encoding = \"UTF-8\"\nconfig.version = \"" + std::to_string(cfg) +
          "\"\nvirtualHW.version = \"" + std::to_string(hw) +
          "\"\ndisplayName = \"Fixture machine\"\n" + extra;
}

/* The value of key in a configuration text, "" when absent. */
std::string
ValueOf(const std::string &text, const std::string &key)
{
   // The leading line feed ties the key to the start of a line, so a longer key ending in the same
   // letters does not match; the text gets one too so that its first line can be found.
   std::string marker = "\n" + key + " = \"";
   size_t at = ("\n" + text).find(marker);
   if (at == std::string::npos) {
      return "";
   }
   // at counts in the text with one line feed put before it, hence the - 1. For the text a = "5"
   // and key a, at is 0 and the marker has 6 characters, so start is 5, the digit itself.
   size_t start = at + marker.size() - 1;
   return text.substr(start, text.find('"', start) - start);
}

TEST_F(ViriVmCfgTest, ChangeVirtualHWAppliesTheNewVersionsLimits)
{
   // The result for a guest name depends on the starting versions as well as the target:
   // "longhorn" becomes "winvista" when a 7/6 file goes up, but "other" when an 8/7 file goes
   // down, while "winvista" going down becomes "longhorn".
   const HwCase cases[] = {
      {"memory to 6", Fixture("memsize = \"65536\"\nguestOS = \"other\"\n"), 6, 8, "hosted",
       {{"memsize", "8192"}, {"virtualHW.version", "6"}}},
      {"memory to 7", Fixture("memsize = \"65536\"\nguestOS = \"other\"\n"), 7, 8, "hosted",
       {{"memsize", "32768"}}},
      {"vcpus to 6", Fixture("numvcpus = \"8\"\nguestOS = \"other\"\n"), 6, 8, "hosted",
       {{"numvcpus", "2"}}},
      {"vista to 7", Fixture("guestOS = \"winvista\"\n"), 6, 7, "hosted",
       {{"guestOS", "longhorn"}, {"config.version", "7"}}},
      {"longhorn up", Fixture("guestOS = \"longhorn\"\n", 7, 6), 7, 8, "hosted",
       {{"guestOS", "winvista"}}},
      {"longhorn down", Fixture("guestOS = \"longhorn\"\n"), 6, 7, "hosted",
       {{"guestOS", "other"}}},
      {"zero keeps", Fixture("guestOS = \"other\"\n"), 0, 0, "keln",
       {{"virtualHW.version", "7"}, {"config.version", "8"}}},
   };
   for (const HwCase &c : cases) {
      SCOPED_TRACE(c.name);
      Stop();
      Manage(c.file);
      std::string snapshotDb = root_->path("vm.pqsd");
      // A snapshot database is laid beside the configuration anew for each case, since a case that
      // lowers the configuration version removes it.
      ASSERT_TRUE(TestSupport_WriteFile(snapshotDb, "snapshot.lastUID = \"0\"\n"));
      struct stat before;
      ASSERT_EQ(stat(cfg.c_str(), &before), 0);
      std::string e = PostWith("changeVirtualHW", [&](const std::string &op) {
         EXPECT_EQ(Vmdb_SetInt(client, (op + "in/hwVersion").c_str(), c.hw), 0);
         EXPECT_EQ(Vmdb_SetInt(client, (op + "in/cfgVersion").c_str(), c.cfg), 0);
         EXPECT_EQ(Vmdb_Set(client, (op + "in/product").c_str(), c.product), 0);
      });
      ASSERT_TRUE(Final(e));
      // A failed ASSERT leaves the whole test, so later rows are not run; the EXPECTs below let
      // the loop go on.
      ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
      std::string text = ViriReadFile(cfg);
      for (const auto &kv : c.expect) {
         EXPECT_EQ(ValueOf(text, kv.first), kv.second) << kv.first << "\n" << text;
      }
      EXPECT_EQ(ValueOf(text, "displayName"), "Fixture machine");
      struct stat after;
      ASSERT_EQ(stat(cfg.c_str(), &after), 0);
      // A rewrite in place would keep the inode; a different one shows that a new file took the
      // old one's name.
      EXPECT_NE(after.st_ino, before.st_ino);
      // For cfg 0 the version stays the file's, taken here as 8, Fixture's default. A row with cfg
      // 0 and another starting version would need this changed. With cfg 7 the database must be
      // gone, with 8 or 0 it must remain.
      bool below8 = (c.cfg != 0 ? c.cfg : 8) < 8;
      EXPECT_EQ(File_PathExists(snapshotDb.c_str()), !below8);
      EXPECT_EQ(Get(vm + "qor/cfgState/val/productCompatibility"), c.product);
   }
}

TEST_F(ViriVmCfgTest, ReplayCompatibilityIsReported)
{
   Manage(Fixture("guestOS = \"other\"\n"));
   std::string e = Post("getReplayCompat");
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   std::string compatible = Get(e + "op/getReplayCompat/out/compatible");
   // Starting at -1 keeps a count that was never filled in from passing as "no reasons".
   int32_t reasons = -1;
   Vmdb_CountArrayEntries(reader, (e + "op/getReplayCompat/out/reasons/#").c_str(), &reasons);
   // Whether replay is possible is left open; the check is that the two answers agree, "1" going
   // with an empty list of reasons and anything else with a list that is not empty.
   EXPECT_EQ(compatible == "1", reasons == 0) << compatible << " " << reasons;

   /* Without its file: -55. */
   ASSERT_EQ(unlink(cfg.c_str()), 0);
   e = Post("getReplayCompat");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-55");
}

}  // namespace
