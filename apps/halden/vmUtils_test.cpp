/*
 * vmUtils_test.cpp --
 *
 *    The virtual-machine and guest helpers against the implementation
 *    double's scripted guest: ending the monitor and a process by name,
 *    the machine's name, UUID and shared-folders root, the nearest
 *    snapshot that is not replayable, opening a machine, the guest's name
 *    and OS, shared folders and starting the remote debugging monitor,
 *    each scenario ending with no handle or text of the double
 *    outstanding.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "halden/haldenTestSupport.h"
#include "halden/snapshotUtils.h"
#include "halden/vmUtils.h"
#include "ideHost/ideHost.h"
#include "tamblor/ruxVM.h"

namespace {

class VmUtilsTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      setText_ = rux.Get<RuxImplDoubleSetVMTextFn>("RuxImplDouble_SetVMText");
      setProcesses_ = rux.Get<RuxImplDoubleSetGuestProcessesFn>("RuxImplDouble_SetGuestProcesses");
      takeKilled_ = rux.Get<RuxImplDoubleTakeKilledFn>("RuxImplDouble_TakeKilled");
      setChain_ = rux.Get<RuxImplDoubleSetSnapshotChainFn>("RuxImplDouble_SetSnapshotChain");
      setTree_ = rux.Get<RuxImplDoubleSetSnapshotTreeFn>("RuxImplDouble_SetSnapshotTree");
      outstanding_ = rux.Get<RuxImplDoubleOutstandingFn>("RuxImplDouble_Outstanding");
      setShares_ = rux.Get<RuxImplDoubleSetSharedFoldersFn>("RuxImplDouble_SetSharedFolders");
      getShares_ = rux.Get<RuxImplDoubleGetSharedFoldersFn>("RuxImplDouble_GetSharedFolders");
      takeGuestCalls_ = rux.Get<RuxImplDoubleTakeGuestCallsFn>("RuxImplDouble_TakeGuestCalls");
      setFailure_ = rux.Get<RuxImplDoubleSetGuestFailureFn>("RuxImplDouble_SetGuestFailure");
      callCount_ = rux.Get<RuxImplDoubleCallCountFn>("RuxImplDouble_CallCount");
      ASSERT_TRUE(setText_ && setProcesses_ && takeKilled_ && setChain_ && setTree_ && outstanding_);
      ASSERT_TRUE(setShares_ && getShares_ && takeGuestCalls_ && setFailure_ && callCount_);
      setShares_("");
      free(takeGuestCalls_());
      SetMonitorStartWait(0);
      RuxHandle job = RuxVM_Open(rux.host, "/vms/a.qor", nullptr, nullptr);
      ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_, RUX_PROPERTY_NONE), RUX_OK);
      Rux_ReleaseHandle(job);
      free(takeKilled_());
      baseline_ = outstanding_();
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      SetOutputPane(pane_);
   }
   void TearDown() override
   {
      for (const char *call : {"RuxVM_EnableSharedFolders", "RuxVM_GetNumSharedFolders",
                               "RuxVM_GetSharedFolderState", "RuxVM_AddSharedFolder",
                               "RuxVM_RemoveSharedFolder", "RuxVM_RunProgramInGuest",
                               "RuxVM_RunProgramInGuest.pid", "RuxVM_OpenEx", "RuxHost_Connect"}) {
         setFailure_(call, RUX_OK);
      }
      setShares_("");
      EXPECT_EQ(outstanding_(), baseline_);
      Rux_ReleaseHandle(vm_);
      HaldenTest::TearDown();
   }
   std::string Taken(char *text)
   {
      std::string out = text;
      free(text);
      return out;
   }
   std::string GuestCalls() { return Taken(takeGuestCalls_()); }
   std::string Shares() { return Taken(getShares_()); }
   std::string Killed()
   {
      char *text = takeKilled_();
      std::string out = text;
      free(text);
      return out;
   }

   RuxImplDoubleSetVMTextFn setText_ = nullptr;
   RuxImplDoubleSetGuestProcessesFn setProcesses_ = nullptr;
   RuxImplDoubleTakeKilledFn takeKilled_ = nullptr;
   RuxImplDoubleSetSnapshotChainFn setChain_ = nullptr;
   RuxImplDoubleSetSnapshotTreeFn setTree_ = nullptr;
   RuxImplDoubleOutstandingFn outstanding_ = nullptr;
   RuxImplDoubleSetSharedFoldersFn setShares_ = nullptr;
   RuxImplDoubleGetSharedFoldersFn getShares_ = nullptr;
   RuxImplDoubleTakeGuestCallsFn takeGuestCalls_ = nullptr;
   RuxImplDoubleSetGuestFailureFn setFailure_ = nullptr;
   RuxImplDoubleCallCountFn callCount_ = nullptr;
   RuxHandle vm_ = RUX_INVALID_HANDLE;
   int baseline_ = 0;
   PlatComPtr<IdeHostPane> pane_;
};

TEST_F(VmUtilsTest, StopMonitor)
{
   setProcesses_("msvsmon.exe:4242");
   int32_t pid = -1;
   size_t mark = LogText().size();
   EXPECT_EQ(StopMonitor(vm_, &pid), 1);
   EXPECT_EQ(Killed(), "");
   EXPECT_EQ(LogText().size(), mark);
   EXPECT_EQ(pane_->Writes(), 0);

   pid = 4242;
   EXPECT_EQ(StopMonitor(vm_, &pid), 0);
   EXPECT_EQ(pid, -1);
   EXPECT_EQ(Killed(), "4242;");
   EXPECT_EQ(LogTexts(LogText().substr(mark)).size(), 1u);
   EXPECT_EQ(pane_->Writes(), 1);
   EXPECT_NE(HaldenUtf8(pane_->Text()).find("4242"), std::string::npos);

   /* The guest refuses: the id is forgotten all the same. */
   pid = 17;
   EXPECT_EQ(StopMonitor(vm_, &pid), 0);
   EXPECT_EQ(pid, -1);
   EXPECT_NE(HaldenUtf8(pane_->Text()).find(RUX_IMPL_DOUBLE_ERROR_TEXT), std::string::npos);
}

TEST_F(VmUtilsTest, KillGuestProcessByName)
{
   setProcesses_("explorer.exe:10;App.EXE:20;app.exe:30");
   EXPECT_EQ(KillGuestProcessByName(vm_, u"app.exe"), S_OK);
   EXPECT_EQ(Killed(), "20;");
   EXPECT_EQ(KillGuestProcessByName(vm_, u"none.exe"), S_OK);
   EXPECT_EQ(Killed(), "");
}

TEST_F(VmUtilsTest, MachineTexts)
{
   setText_(RUX_PROPERTY_VM_NAME, "Build Machine");
   setText_(RUX_PROPERTY_VM_UUID_LOCATION, "56 4d aa");
   EXPECT_EQ(GetVMName(vm_), u"Build Machine");
   EXPECT_EQ(GetVMUuid(vm_), u"56 4d aa");

   /* A name that cannot be read: two log lines, no pane line. */
   setText_(RUX_PROPERTY_VM_NAME, nullptr);
   size_t mark = LogText().size();
   EXPECT_EQ(GetVMName(vm_), u"");
   std::vector<std::string> lines = LogTexts(LogText().substr(mark));
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "ERROR: " + HaldenUtf8(LoadResourceString(254)) + ": " + RUX_IMPL_DOUBLE_ERROR_TEXT);
   EXPECT_EQ(lines[1].rfind("vmUtils(", 0), 0u);
   EXPECT_EQ(pane_->Writes(), 0);

   for (const char *uuid : {static_cast<const char *>(nullptr), ""}) {
      setText_(RUX_PROPERTY_VM_UUID_LOCATION, uuid);
      EXPECT_EQ(GetVMUuid(vm_), u"");
   }

   setText_(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, "\\\\vmhost\\Shares");
   EXPECT_EQ(GetSharedFoldersRoot(vm_), u"\\\\vmhost\\Shares");
   for (const char *path : {static_cast<const char *>(nullptr), ""}) {
      setText_(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, path);
      EXPECT_EQ(GetSharedFoldersRoot(vm_), DEFAULT_SHARED_FOLDERS_ROOT);
   }
   EXPECT_EQ(GetSharedFoldersRoot(RUX_INVALID_HANDLE), DEFAULT_SHARED_FOLDERS_ROOT);
   AttachVMUI(vm_);
   EXPECT_EQ(pane_->Writes(), 0);
}

TEST_F(VmUtilsTest, NonReplayableSnapshot)
{
   const struct {
      const char *chain;   /* replayable flags, current first */
      bool found;
   } cases[] = {
      {"0", true},
      {"1,1,0", true},
      {"1,1,1", false},
      {"", false},
   };
   for (const auto &c : cases) {
      setChain_(c.chain);
      RuxHandle snapshot = GetNonReplayableSnapshot(vm_);
      EXPECT_EQ(snapshot != RUX_INVALID_HANDLE, c.found) << c.chain;
      if (snapshot != RUX_INVALID_HANDLE) {
         int replayable = 1;
         EXPECT_EQ(Rux_GetProperties(snapshot, RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_REPLAYABLE,
                                     &replayable, RUX_PROPERTY_NONE),
                   RUX_OK);
         EXPECT_EQ(replayable, 0);
         Rux_ReleaseHandle(snapshot);
      }
   }
   EXPECT_EQ(GetNonReplayableSnapshot(RUX_INVALID_HANDLE), RUX_INVALID_HANDLE);
}

/* The names a walk listed, with their replay states and, for recordings, elapsed times. */
std::string
Listed(const SnapshotList &list)
{
   std::string out;
   for (size_t i = 0; i < list.Size(); i++) {
      out += HaldenUtf8(list[i].displayName) + "/" + std::to_string(list[i].replayState);
      if (list[i].elapsedTime != 0) {
         out += "/" + std::to_string(list[i].elapsedTime);
      }
      out += " ";
   }
   return out;
}

TEST_F(VmUtilsTest, SnapshotTrees)
{
   /* Roots "Base" (ordinary) and "Rec" (a recording); below them recordings and ordinary ones. */
   const char *tree =
      "0\tBase\tthe base\t0\t0\t0\n"
      "1\tRec A\t\t1\t1\t1500\n"
      "1\tMid\t\t1\t0\t0\n"
      "2\tRec B\t\t1\t2\t700\n"
      "1\t!notfound\t\t0\t0\t0\n"
      "1\t\tnameless\t1\t0\t0\n"
      "2\tUnder nameless\t\t0\t0\t0\n"
      "0\tRec\t\t1\t1\t42\n";
   const std::string failingCache = std::string("!cache\n") + tree;
   const struct {
      const char *spec;
      bool replayableOnly;
      bool recordingsOnly;
      bool result;
      const char *listed;
      bool reported;
   } cases[] = {
      {"", false, false, true, "", false},
      {tree, false, false, true, "Base/1 Mid/0 Under nameless/1 ", false},
      {tree, true, false, true, "Mid/0 ", false},
      {tree, false, true, true, "Rec A/0/1500 Rec/0/42 ", false},
      {failingCache.c_str(), false, true, true, "Rec A/0/1500 Rec/0/42 ", true},
   };
   for (const auto &c : cases) {
      std::string spec = c.spec;
      SCOPED_TRACE(std::to_string(c.replayableOnly) + std::to_string(c.recordingsOnly) + spec.substr(0, 6));
      setTree_(spec.c_str());
      size_t mark = LogText().size();
      {
         SnapshotList list;
         EXPECT_EQ(EnumerateSnapshots(vm_, c.replayableOnly, c.recordingsOnly, &list), c.result);
         EXPECT_EQ(Listed(list), c.listed);
         if (list.Size() > 0) {
            EXPECT_NE(list[0].handle, RUX_INVALID_HANDLE);
         }
      }
      EXPECT_EQ(LogText().find("ERROR: ", mark) != std::string::npos, c.reported);
      EXPECT_EQ(outstanding_(), baseline_);
   }
   setTree_("");
}

/* ---- The remote debugging monitor and guest operations ---- */

/* Answers every box with answer and keeps what it was shown. */
struct BoxAnswerer {
   int answer = PLAT_IDOK;
   std::vector<HaldenShownBox> shown;
   static int Respond(void *context, void *, const char *text, const char *caption, uint32_t type)
   {
      auto *self = static_cast<BoxAnswerer *>(context);
      self->shown.push_back({text, caption, type, std::this_thread::get_id()});
      return self->answer;
   }
};

std::string
Res(uint32_t id)
{
   return HaldenUtf8(LoadResourceString(id));
}

/* Res 169 with what and the double's error text: a guest operation's box and log text. */
std::string
Failed(uint32_t what)
{
   return Res(what) + ": " + RUX_IMPL_DOUBLE_ERROR_TEXT;
}

std::string
ReplaceAll(std::string text, const std::string &from, const std::string &to)
{
   for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
   }
   return text;
}

TEST_F(VmUtilsTest, RunMonitor)
{
   ASSERT_EQ(mkdir(root_.path("tools").c_str(), 0755), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("tools/msvsmon.exe"), "monitor"));
   const std::string folder = root_.path("tools/");
   const std::u16string monitorPath = TextFromUtf8(root_.path("tools/MSVSMON.EXE").c_str());
   const std::string sweep =
      "count\nstate 3\nstate 2\nremove .RemoteDebugMonitor2 0\nstate 1\nstate 0\n"
      "remove .RemoteDebugMonitor1 0\n";
   const std::string start = "enable 1\nadd {share} " + folder + " 4\n";
   const std::string run = "run \\\\pelqar-host\\Shared Folders\\{share}\\msvsmon.exe ";
   const struct {
      const char *os;
      const char *processes;
      int answer;
      const char *failing;   /* a guest call that fails */
      HRESULT result;
      std::string calls;     /* the guest's share and program calls, {share} the new share */
      const char *box;       /* the resource of the one box shown, or none */
      bool attached;
   } cases[] = {
      {"Windows XP Professional", "explorer.exe:4", 0, nullptr, S_OK,
       sweep + start + run + "/nowowwarn /name:mon@build 3\n", nullptr, false},
      {"Windows Vista Business", "", 0, nullptr, S_OK,
       sweep + start + run + "/nowowwarn /noguestonlywarn /name:mon@build 3\n", nullptr, false},
      {"Windows 98 SE", "MSVSMON.exe:7", 0, nullptr, S_OK, "", nullptr, false},
      {"Windows 98 SE", "", 0, nullptr, S_FALSE, "", "141", false},
      {"Windows 7 Ultimate", "msvsmon.exe:7", PLAT_IDYES, nullptr, S_OK, "", "203", true},
      {"Windows 7 Ultimate", "msvsmon.exe:7", PLAT_IDCANCEL, nullptr, S_FALSE, "", "203", false},
      /* A second monitor: no sweep. */
      {"Windows 7 Ultimate", "msvsmon.exe:7", PLAT_IDNO, nullptr, S_OK,
       start + run + "/nowowwarn /name:mon@build 3\n", "203", true},
      {"Windows XP", "", 0, "RuxVM_EnableSharedFolders", E_FAIL, sweep + "enable 1\n", "306", false},
      {"Windows XP", "", 0, "RuxVM_AddSharedFolder", E_FAIL, sweep + start, "216", false},
      {"Windows XP", "", 0, "RuxVM_RunProgramInGuest", E_FAIL,
       sweep + start + run + "/nowowwarn /name:mon@build 3\n", "225", false},
      {"Windows XP", "", 0, "RuxVM_RunProgramInGuest.pid", E_FAIL,
       sweep + start + run + "/nowowwarn /name:mon@build 3\n", "264", false},
   };
   const std::regex shareForm("^\\.RemoteDebugMonitor[0-9]+$");
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.os) + " / " + c.processes + " / " + std::to_string(c.answer) + " / " +
                   (c.failing != nullptr ? c.failing : ""));
      setText_(RUX_PROPERTY_GUEST_OS_VERSION, c.os);
      setProcesses_(c.processes);
      setShares_(".RemoteDebugMonitor1=/a/;Docs=/d/;.RemoteDebugMonitor2=/b/;x.RemoteDebugMonitor3=/c/");
      if (c.failing != nullptr) {
         setFailure_(c.failing, RUX_E_FAIL);
      }
      int attaches = callCount_("RuxVM_AttachUI");
      BoxAnswerer boxes;
      boxes.answer = c.answer;
      PlatMessageBox_SetResponder(&BoxAnswerer::Respond, &boxes);
      std::u16string share;
      int32_t pid = -1;
      size_t mark = LogText().size();
      HRESULT hr = RunMonitor(vm_, HaldenTest_RuxDouble().host, nullptr, monitorPath, u"mon", u"build",
                              &share, &pid);
      PlatMessageBox_SetResponder(nullptr, nullptr);
      if (c.failing != nullptr) {
         setFailure_(c.failing, RUX_OK);
      }
      EXPECT_EQ(hr, c.result);
      std::string shareName = HaldenUtf8(share);
      std::string calls = GuestCalls();
      EXPECT_EQ(calls, ReplaceAll(c.calls, "{share}", shareName));
      EXPECT_EQ(callCount_("RuxVM_AttachUI") - attaches, c.attached ? 1 : 0);
      bool started = !c.calls.empty();
      EXPECT_EQ(std::regex_match(shareName, shareForm), started) << shareName;
      ASSERT_EQ(boxes.shown.size(), c.box == nullptr ? 0u : 1u);
      if (c.box == nullptr) {
      } else if (std::string(c.box) == "203") {
         EXPECT_EQ(boxes.shown[0].text, Res(203));
         EXPECT_EQ(boxes.shown[0].caption, Res(101));
         EXPECT_EQ(boxes.shown[0].type, PLAT_MB_YESNOCANCEL | PLAT_MB_ICONQUESTION);
      } else {
         uint32_t id = static_cast<uint32_t>(atoi(c.box));
         EXPECT_EQ(boxes.shown[0].text, id == 141 ? Res(141) : Failed(id));
         EXPECT_EQ(boxes.shown[0].caption, Res(137));
         EXPECT_EQ(boxes.shown[0].type, 0x2010u);
      }
      std::string log = LogText().substr(mark);
      if (hr == S_OK && started) {   /* a new monitor runs */
         /* The stored id is the new guest process's. */
         EXPECT_GE(pid, 5000);
         int32_t stop = pid;
         EXPECT_EQ(StopMonitor(vm_, &stop), 0);
         EXPECT_EQ(Killed(), std::to_string(pid) + ";");
         EXPECT_NE(Shares().find(shareName + "=" + folder + ":4;"), std::string::npos);
         EXPECT_NE(log.find(HaldenUtf8(FormatResourceString(
                      224, {TextFromUtf8(("\\\\pelqar-host\\Shared Folders\\" + shareName + "\\msvsmon.exe").c_str()),
                            strstr(c.os, "Vista") != nullptr ? u"/nowowwarn /noguestonlywarn /name:mon@build"
                                           : u"/nowowwarn /name:mon@build"}))),
                   std::string::npos);
      } else {
         EXPECT_EQ(pid, -1);
      }
      if (c.failing != nullptr && strstr(c.failing, "Shared") != nullptr) {
         EXPECT_NE(log.find(std::string("ERROR: ") + (strstr(c.failing, "Enable") != nullptr
                                                          ? "EnableSharedFolders(vmHandle, hParentWindow)"
                                                          : "AddSharedFolder(vmHandle, (const char*)bsName")),
                   std::string::npos);
      }
      if (c.answer == PLAT_IDCANCEL) {
         EXPECT_NE(log.find(Res(291)), std::string::npos);
      }
      EXPECT_EQ(outstanding_(), baseline_);
   }

   /* A second monitor beside the first one started: a share name of its own, even within one tick. */
   {
      setText_(RUX_PROPERTY_GUEST_OS_VERSION, "Windows 7");
      setProcesses_("");
      BoxAnswerer boxes;
      boxes.answer = PLAT_IDNO;
      PlatMessageBox_SetResponder(&BoxAnswerer::Respond, &boxes);
      std::u16string share;
      int32_t first = -1;
      ASSERT_EQ(RunMonitor(vm_, HaldenTest_RuxDouble().host, nullptr, monitorPath, u"mon", u"build", &share,
                           &first),
                S_OK);
      std::u16string firstShare = share;
      int32_t second = -1;
      ASSERT_EQ(RunMonitor(vm_, HaldenTest_RuxDouble().host, nullptr, monitorPath, u"mon", u"build", &share,
                           &second),
                S_OK);
      PlatMessageBox_SetResponder(nullptr, nullptr);
      EXPECT_EQ(boxes.shown.size(), 1u);
      EXPECT_NE(share, firstShare);
      EXPECT_NE(second, first);
      std::string shares = Shares();
      EXPECT_NE(shares.find(HaldenUtf8(firstShare) + "="), std::string::npos);
      EXPECT_NE(shares.find(HaldenUtf8(share) + "="), std::string::npos);
      free(takeGuestCalls_());
   }

   /* A monitor path that names no file: E_FAIL, the share name set and no share touched. */
   setText_(RUX_PROPERTY_GUEST_OS_VERSION, "Windows XP");
   setProcesses_("");
   std::u16string share;
   int32_t pid = -1;
   EXPECT_EQ(RunMonitor(vm_, HaldenTest_RuxDouble().host, nullptr,
                        TextFromUtf8(root_.path("tools/none.exe").c_str()), u"mon", u"build", &share, &pid),
             E_FAIL);
   EXPECT_TRUE(std::regex_match(HaldenUtf8(share), shareForm));
   EXPECT_EQ(GuestCalls(), "");
   EXPECT_EQ(pid, -1);
   EXPECT_NE(LogText().find("ERROR: hFile != ((HANDLE)(LONG_PTR)-1)"), std::string::npos);
}

TEST_F(VmUtilsTest, MonitorShares)
{
   /* The sweep: removals from the last index down; a share gone already counts as removed. */
   const struct {
      RuxError removeError;
      uint32_t logged;
   } cases[] = {{RUX_OK, 309}, {RUX_E_FILE_NOT_FOUND, 309}, {RUX_E_FAIL, 239}};
   for (const auto &c : cases) {
      setShares_(".Mon1=/a/;!unreadable;Docs=/d/;.Mon2=/b/");
      setFailure_("RuxVM_RemoveSharedFolder", c.removeError);
      size_t mark = LogText().size();
      RemoveMonitorShares(vm_, HaldenTest_RuxDouble().host, u".Mon");
      setFailure_("RuxVM_RemoveSharedFolder", RUX_OK);
      EXPECT_EQ(GuestCalls(), "count\nstate 3\nremove .Mon2 0\nstate 2\nstate 1\nstate 0\nremove .Mon1 0\n");
      std::vector<std::string> lines = LogTexts(LogText().substr(mark));
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1], Failed(323));
      for (size_t line : {0u, 2u}) {
         std::u16string name = line == 0 ? u".Mon2" : u".Mon1";
         EXPECT_EQ(lines[line], HaldenUtf8(c.logged == 309 ? FormatResourceString(309, {name})
                                                           : FormatResourceString(239, {name, TextFromUtf8(RUX_IMPL_DOUBLE_ERROR_TEXT)})));
      }
      EXPECT_EQ(Shares(), c.removeError == RUX_OK ? "unreadable=:0;Docs=/d/:0;"
                                            : ".Mon1=/a/:0;unreadable=:0;Docs=/d/:0;.Mon2=/b/:0;");
   }
   setFailure_("RuxVM_GetNumSharedFolders", RUX_E_FAIL);
   size_t mark = LogText().size();
   RemoveMonitorShares(vm_, RUX_INVALID_HANDLE, u".Mon");
   EXPECT_EQ(LogTexts(LogText().substr(mark)), std::vector<std::string>{Failed(322)});
   EXPECT_EQ(GuestCalls(), "count\n");
   setFailure_("RuxVM_GetNumSharedFolders", RUX_OK);

   /* Unsharing: nothing for no name; a missing share counts as removed; the name is emptied. */
   std::u16string share;
   EXPECT_EQ(UnshareMonitorFolder(vm_, &share), S_FALSE);
   EXPECT_EQ(GuestCalls(), "");
   setShares_(".RemoteDebugMonitor9=/m/");
   for (const char *logged : {"297", "297", "239"}) {
      share = u".RemoteDebugMonitor9";
      if (std::string(logged) == "239") {
         setFailure_("RuxVM_RemoveSharedFolder", RUX_E_FAIL);
      }
      mark = LogText().size();
      EXPECT_EQ(UnshareMonitorFolder(vm_, &share), S_OK);
      EXPECT_EQ(share, u"");
      EXPECT_EQ(GuestCalls(), "remove .RemoteDebugMonitor9 0\n");
      std::vector<std::string> lines = LogTexts(LogText().substr(mark));
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], Res(237) + ": .RemoteDebugMonitor9");
      EXPECT_EQ(lines[1], std::string(logged) == "297"
                             ? Res(297)
                             : HaldenUtf8(FormatResourceString(239, {u".RemoteDebugMonitor9",
                                                                      TextFromUtf8(RUX_IMPL_DOUBLE_ERROR_TEXT)})));
   }
   EXPECT_EQ(Shares(), "");
}

TEST_F(VmUtilsTest, ParseSharedFolders)
{
   using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
   const struct {
      const char16_t *list;
      Pairs pairs;
   } cases[] = {
      {u"", {}},
      {u"src=C:\\src;out=D:\\out", {{u"src", u"C:\\src"}, {u"out", u"D:\\out"}}},
      {u"src=C:\\src;out=D:\\out;", {{u"src", u"C:\\src"}, {u"out", u"D:\\out"}}},
      {u"src=C:\\src;last=", {{u"src", u"C:\\src"}}},
      {u"src=C:\\src;last;more=E:\\x", {{u"src", u"C:\\src"}, {u"last;more", u"E:\\x"}}},
      {u"alone", {}},
   };
   for (const auto &c : cases) {
      Pairs pairs = {{u"old", u"old"}};
      ParseSharedFolders(c.list, &pairs);
      EXPECT_EQ(pairs, c.pairs) << HaldenUtf8(c.list);
   }
}

TEST_F(VmUtilsTest, GuestTexts)
{
   BoxAnswerer boxes;
   PlatMessageBox_SetResponder(&BoxAnswerer::Respond, &boxes);
   const struct {
      const char *name;
      const char16_t *expected;
   } names[] = {{"host.domain.example", u"host"}, {"host", u"host"}, {".lead", u""}};
   for (const auto &c : names) {
      setText_(RUX_PROPERTY_GUEST_NAME, c.name);
      std::u16string guest = u"before";
      EXPECT_EQ(GetGuestName(vm_, nullptr, &guest), S_OK);
      EXPECT_EQ(guest, c.expected);
   }
   setText_(RUX_PROPERTY_GUEST_NAME, nullptr);
   std::u16string guest = u"before";
   EXPECT_EQ(GetGuestName(vm_, nullptr, &guest), E_FAIL);
   EXPECT_EQ(guest, u"before");
   setText_(RUX_PROPERTY_GUEST_OS_VERSION, nullptr);
   bool supported = true;
   EXPECT_EQ(IsGuestOSSupported(vm_, nullptr, true, &supported), E_FAIL);
   EXPECT_FALSE(supported);
   ASSERT_EQ(boxes.shown.size(), 2u);
   EXPECT_EQ(boxes.shown[0].text, Failed(256));
   EXPECT_EQ(boxes.shown[1].text, Failed(279));
   EXPECT_NE(LogText().find("ERROR: GetGuestOSType(vmHandle, parentWindow, strOSVersion)"), std::string::npos);

   const struct {
      const char *os;
      bool older, supported;
   } oses[] = {
      {"Windows 7 Ultimate", false, true},     {"Windows Server 2003 R2", false, true},
      {"Windows 98 SE", false, false},         {"Windows 98 SE", true, true},
      {"Windows 2000 Professional", true, true}, {"windows 7", true, false},
      {"Other Linux", true, false},
   };
   for (const auto &c : oses) {
      setText_(RUX_PROPERTY_GUEST_OS_VERSION, c.os);
      EXPECT_EQ(IsGuestOSSupported(vm_, nullptr, c.older, &supported), S_OK);
      EXPECT_EQ(supported, c.supported) << c.os << c.older;
   }

   setProcesses_("explorer.exe:4;MsVsMon.EXE:8");
   bool running = false;
   EXPECT_EQ(IsProcessRunning(vm_, u"msvsmon.exe", nullptr, &running), S_OK);
   EXPECT_TRUE(running);
   EXPECT_EQ(IsProcessRunning(vm_, u"none.exe", nullptr, &running), S_OK);
   EXPECT_FALSE(running);
   EXPECT_EQ(IsProcessRunning(RUX_INVALID_HANDLE, u"none.exe", nullptr, &running), E_FAIL);
   EXPECT_EQ(boxes.shown.back().text, Res(252) + ": " + HaldenUtf8(TextFromUtf8(Rux_GetErrorText(RUX_E_INVALID_HANDLE, nullptr))));
   PlatMessageBox_SetResponder(nullptr, nullptr);
}

TEST_F(VmUtilsTest, OpenVMAndSnapshots)
{
   /* One connection for every machine, kept as the add-in's host handle. */
   ASSERT_EQ(GetHostHandle(), RUX_INVALID_HANDLE);
   int connects = callCount_("RuxHost_Connect");
   RuxHandle a = RUX_INVALID_HANDLE, b = RUX_INVALID_HANDLE;
   EXPECT_EQ(OpenVM(u"/vms/a.qor", &a), RUX_OK);
   RuxHandle host = GetHostHandle();
   EXPECT_NE(host, RUX_INVALID_HANDLE);
   EXPECT_EQ(OpenVM(u"/vms/b.qor", &b), RUX_OK);
   EXPECT_EQ(GetHostHandle(), host);
   EXPECT_EQ(callCount_("RuxHost_Connect") - connects, 1);
   EXPECT_NE(a, RUX_INVALID_HANDLE);
   EXPECT_NE(a, b);
   Rux_ReleaseHandle(a);
   Rux_ReleaseHandle(b);

   /* A machine that cannot be opened: logged; no snapshots and the list untouched. */
   setTree_("0\tBase\t\t0\t0\t0\n");
   setFailure_("RuxVM_OpenEx", RUX_E_FAIL);
   size_t mark = LogText().size();
   SnapshotList list;
   EXPECT_FALSE(GetVMSnapshots(u"/vms/a.qor", false, false, nullptr, &list));
   EXPECT_EQ(list.Size(), 0u);
   EXPECT_EQ(LogTexts(LogText().substr(mark)), std::vector<std::string>{Failed(248)});
   setFailure_("RuxVM_OpenEx", RUX_OK);
   EXPECT_TRUE(GetVMSnapshots(u"/vms/a.qor", false, false, nullptr, &list));
   ASSERT_EQ(list.Size(), 1u);
   EXPECT_EQ(list[0].displayName, u"Base");
   list.Clear();
   setTree_("");

   /* No host: the connection's failure is the result, logged, and nothing is kept. */
   SetHostHandle(RUX_INVALID_HANDLE);
   setFailure_("RuxHost_Connect", RUX_E_FAIL);
   mark = LogText().size();
   a = RUX_INVALID_HANDLE;
   EXPECT_EQ(OpenVM(u"/vms/a.qor", &a), RUX_E_FAIL);
   EXPECT_EQ(a, RUX_INVALID_HANDLE);
   EXPECT_EQ(GetHostHandle(), RUX_INVALID_HANDLE);
   EXPECT_EQ(LogTexts(LogText().substr(mark)), std::vector<std::string>{Failed(257)});
   setFailure_("RuxHost_Connect", RUX_OK);
}

}  // namespace
