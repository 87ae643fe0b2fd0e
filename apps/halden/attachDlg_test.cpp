/*
 * attachDlg_test.cpp --
 *
 *    The attach to process dialog against the implementation double's
 *    running machines and the stand-in environment's debugger, in modal
 *    runs driven by scripts: the search, the guest's process list and its
 *    order, power-offs and switches of machine while a list loads, the
 *    login and the guest check, the attach with its monitor, transports
 *    and failures, the dialog's lifetime past its window, and the attach
 *    command's records. Every scenario ends with no outstanding handle.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <string>

#include "halden/attachDlg.h"
#include "halden/commandsTestSupport.h"
#include "halden/credentials.h"
#include "halden/haldenResource.h"
#include "halden/haldenTestSupport.h"
#include "halden/prefMgr.h"
#include "halden/propertyItems.h"
#include "halden/sessionStart.h"
#include "halden/vmUtils.h"
#include "platform/platListView.h"
#include "platform/platStatusBar.h"
#include "platform/platTreeView.h"
#include "tamblor/ruxVM.h"

namespace {

const char kMachines[] = "/vms/a.qor\tAlpha\t/vms/a.qor\n"
                         "!\tBroken\t/vms/b.qor\n"
                         "/vms/c.qor\tCharlie\t/vms/c.qor\n";
const char kAlphaProcesses[] = "zeta.exe|40|CORP\\zoe|zeta.exe -x|0;"
                               "Idle|0|SYSTEM|[System Process]|0;"
                               "alpha.exe|12|CORP\\al|C:\\apps\\alpha.exe --run|0;"
                               "Mid.exe|30|bob|mid.exe|1";

class AttachDlgTest : public CommandsTest {
protected:
   void SetUp() override
   {
      CommandsTest::SetUp();
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      host_ = rux.host;
      SetHostHandle(rux.host);
      setVMs_ = rux.Get<RuxImplDoubleSetRunningVMsFn>("RuxImplDouble_SetRunningVMs");
      setVMProcesses_ = rux.Get<RuxImplDoubleSetRunningVMProcessesFn>("RuxImplDouble_SetRunningVMProcesses");
      powerOff_ = rux.Get<RuxImplDoublePowerOffRunningVMFn>("RuxImplDouble_PowerOffRunningVM");
      setText_ = rux.Get<RuxImplDoubleSetVMTextFn>("RuxImplDouble_SetVMText");
      setFailure_ = rux.Get<RuxImplDoubleSetGuestFailureFn>("RuxImplDouble_SetGuestFailure");
      takeCalls_ = rux.Get<RuxImplDoubleTakeGuestCallsFn>("RuxImplDouble_TakeGuestCalls");
      setShares_ = rux.Get<RuxImplDoubleSetSharedFoldersFn>("RuxImplDouble_SetSharedFolders");
      setProcesses_ = rux.Get<RuxImplDoubleSetGuestProcessesFn>("RuxImplDouble_SetGuestProcesses");
      takeKilled_ = rux.Get<RuxImplDoubleTakeKilledFn>("RuxImplDouble_TakeKilled");
      joinPushers_ = rux.Get<RuxImplDoubleJoinStubPushersFn>("RuxImplDouble_JoinStubPushers");
      outstanding_ = rux.Get<RuxImplDoubleOutstandingFn>("RuxImplDouble_Outstanding");
      ASSERT_TRUE(setVMs_ && setVMProcesses_ && powerOff_ && setText_ && setFailure_ && takeCalls_ &&
                  setShares_ && setProcesses_ && takeKilled_ && joinPushers_ && outstanding_);
      baseline_ = outstanding_();
      setVMs_(kMachines);
      setVMProcesses_(0, kAlphaProcesses);
      setVMProcesses_(2, "charlie.exe|77|c|charlie.exe|0");
      setText_(RUX_PROPERTY_VM_UUID_LOCATION, "56 4d 07");
      setText_(RUX_PROPERTY_GUEST_OS_VERSION, "Windows XP Professional");
      setText_(RUX_PROPERTY_GUEST_NAME, "guest.corp.example");
      setText_(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, "\\\\.host\\Shared Folders");
      setShares_("");
      setProcesses_("");
      free(takeCalls_());
      free(takeKilled_());
      SetMonitorStartWait(0);
      AttachDlg_SetRetryWait(0);
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      SetOutputPane(pane_);

      ASSERT_EQ(prefs_.LoadPrefs(), S_OK);
      SetPrefMgr(&prefs_);
      monitor_ = root_.path("msvsmon.exe");
      std::ofstream(monitor_) << "MZ";
      prefs_.SetPref(PREF_MONITOR, TextFromUtf8(monitor_.c_str()));
      prefs_.SetPref(PREF_MONITORNAME, u"Dervask");
      PlatDlg_SetModalScript(&AttachDlgTest::RunScript, this);
      PlatMessageBox_SetResponder(&AttachDlgTest::Respond, this);
      IdeHost_Record().Clear();
   }
   void TearDown() override
   {
      PlatDlg_SetModalScript(nullptr, nullptr);
      PumpUntil([] { return false; }, 20);
      joinPushers_();
      PlatInput_Pump();
      for (const char *call : {"RuxVM_LoginInGuest", "RuxVM_ListProcessesInGuest", "Rux_SubscribeToEvents",
                               "RuxVM_WaitForToolsInGuest"}) {
         setFailure_(call, RUX_OK);
      }
      setVMs_("");
      setText_(RUX_PROPERTY_GUEST_OS_VERSION, nullptr);
      setText_(RUX_PROPERTY_GUEST_NAME, nullptr);
      setText_(RUX_PROPERTY_VM_UUID_LOCATION, nullptr);
      setText_(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, nullptr);
      free(takeCalls_());
      free(takeKilled_());
      Credentials_ResetForTest();
      if (connect_ != nullptr) {
         connect_->DestroyVMList();
      }
      EXPECT_EQ(outstanding_(), baseline_);
      SetPrefMgr(nullptr);
      SetMonitorStartWait(2000);
      AttachDlg_SetRetryWait(1000);
      CommandsTest::TearDown();
   }

   /* Runs a dialog with the script; deletes it unless a job is pending (then its last work does). */
   intptr_t Run(std::function<void(PlatHwnd)> script)
   {
      result_ = AttachData();
      auto *dlg = new CAttachDlg(host_, &prefs_, &result_);
      script_ = std::move(script);
      dialog_ = dlg;
      intptr_t result = dlg->DoModal(0);
      script_ = nullptr;
      dialog_ = nullptr;
      pendingAtEnd_ = dlg->GetPendingJobs();
      if (pendingAtEnd_ == 0) {
         delete dlg;
      }
      return result;
   }
   static void RunScript(void *context, PlatHwnd d)
   {
      auto *self = static_cast<AttachDlgTest *>(context);
      if (PlatWnd_GetText(d) == "Guest Login Credentials") {
         self->prompts_++;
         if (self->onPrompt_) {
            self->onPrompt_();
         }
         SetWindowText16(PlatWnd_GetDlgItem(d, IDC_PASSWD_USER), self->user_);
         SetWindowText16(PlatWnd_GetDlgItem(d, IDC_PASSWD_PASSWORD), u"pw");
         PlatWnd_Send(PlatWnd_GetDlgItem(d, self->user_.empty() ? IDCANCEL : IDOK), BM_CLICK, 0, 0);
         PlatInput_Pump();
         return;
      }
      if (self->script_) {
         self->script_(d);
      }
   }
   static int Respond(void *context, void *, const char *text, const char *, uint32_t type)
   {
      auto *self = static_cast<AttachDlgTest *>(context);
      self->boxes_.push_back(text);
      self->boxTypes_.push_back(type);
      if (self->answers_.empty()) {
         return PLAT_IDOK;
      }
      int answer = self->answers_.front();
      self->answers_.pop_front();
      return answer;
   }
   static bool PumpUntil(const std::function<bool()> &condition, int rounds = 20000)
   {
      return HaldenTest_PumpUntil(condition, rounds);
   }
   static PlatHwnd Item(PlatHwnd d, int32_t id) { return PlatWnd_GetDlgItem(d, id); }
   static void Click(PlatHwnd d, int32_t id) { HaldenTest_Click(d, id); }
   /* Chooses a machine entry (0 the placeholder) as the user does, without serving what it posted. */
   static void Choose(PlatHwnd d, intptr_t entry)
   {
      PlatWnd_Send(Item(d, IDC_ATTACH_VM_COMBO), CB_SETCURSEL, static_cast<uintptr_t>(entry), 0);
      PlatWnd_Send(d, WM_COMMAND, PlatCtl_CommandParam(IDC_ATTACH_VM_COMBO, CBN_SELCHANGE),
                   static_cast<intptr_t>(Item(d, IDC_ATTACH_VM_COMBO)));
   }
   static std::vector<std::string> Entries(PlatHwnd d)
   {
      return HaldenTest_ComboEntries(Item(d, IDC_ATTACH_VM_COMBO));
   }
   static std::vector<std::string> Rows(PlatHwnd d)
   {
      return HaldenTest_ListRows(Item(d, IDC_ATTACH_PROCESS_LIST), 4, false);
   }
   static std::string Status(PlatHwnd d)
   {
      PlatHwnd bar = Item(d, IDC_ATTACH_STATUS);
      char16_t text[300] = {};
      PlatWnd_Send(bar, SB_GETTEXTW, 0, reinterpret_cast<intptr_t>(text));
      return HaldenUtf8(text);
   }
   static std::string Text(uint32_t id) { return HaldenUtf8(LoadResourceString(id)); }
   static void Select(PlatHwnd d, int32_t row, bool selected)
   {
      PlatLvItem state{LVIF_STATE, row, 0, selected ? LVIS_SELECTED : 0u, LVIS_SELECTED, nullptr, 0, 0, 0};
      PlatWnd_Send(Item(d, IDC_ATTACH_PROCESS_LIST), LVM_SETITEMSTATE, static_cast<uintptr_t>(row),
                   reinterpret_cast<intptr_t>(&state));
   }
   /* The search done: the placeholder and the machines found. */
   bool Searched(PlatHwnd d, size_t entries)
   {
      return PumpUntil([&] {
         return Entries(d).size() == entries && (dialog_ == nullptr || dialog_->GetPendingJobs() == 0);
      });
   }
   bool Listed(PlatHwnd d)
   {
      return PumpUntil([&] { return !Rows(d).empty() || boxes_.size() > boxBase_; });
   }
   bool HasBox(const std::string &text) const
   {
      for (const std::string &box : boxes_) {
         if (box.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   std::string GuestCalls()
   {
      char *text = takeCalls_();
      std::string out = text;
      free(text);
      return out;
   }
   /* The environment's processes behind the monitor. */
   void EnvironmentProcesses(std::initializer_list<int32_t> pids)
   {
      dte_->debugger->processes->items.clear();
      for (int32_t pid : pids) {
         dte_->debugger->processes->items.push_back(IdeHost_Make<IdeHostProcess>(pid, u"p"));
      }
   }
   /* Lists Alpha's processes with "alice" logging in (run inside a script). */
   bool ListAlpha(PlatHwnd d, size_t entries = 3)
   {
      user_ = u"alice";
      if (!Searched(d, entries)) {
         return false;
      }
      boxBase_ = boxes_.size();
      Choose(d, 1);
      return Listed(d);
   }
   std::vector<std::string> Calls(const std::string &prefix)
   {
      std::vector<std::string> out;
      for (const auto &call : IdeHost_Record().Calls()) {
         if (call.name.rfind(prefix, 0) == 0) {
            out.push_back(call.name);
         }
      }
      return out;
   }

   RuxHandle host_ = 0;
   RuxImplDoubleSetRunningVMsFn setVMs_ = nullptr;
   RuxImplDoubleSetRunningVMProcessesFn setVMProcesses_ = nullptr;
   RuxImplDoublePowerOffRunningVMFn powerOff_ = nullptr;
   RuxImplDoubleSetVMTextFn setText_ = nullptr;
   RuxImplDoubleSetGuestFailureFn setFailure_ = nullptr;
   RuxImplDoubleTakeGuestCallsFn takeCalls_ = nullptr;
   RuxImplDoubleSetSharedFoldersFn setShares_ = nullptr;
   RuxImplDoubleSetGuestProcessesFn setProcesses_ = nullptr;
   RuxImplDoubleTakeKilledFn takeKilled_ = nullptr;
   RuxImplDoubleJoinStubPushersFn joinPushers_ = nullptr;
   RuxImplDoubleOutstandingFn outstanding_ = nullptr;
   int baseline_ = 0;
   PlatComPtr<IdeHostPane> pane_;
   CPrefMgr prefs_;
   std::string monitor_;
   AttachData result_;
   CAttachDlg *dialog_ = nullptr;
   int32_t pendingAtEnd_ = 0;
   std::function<void(PlatHwnd)> script_;
   std::function<void()> onPrompt_;
   std::u16string user_;
   int prompts_ = 0;
   std::vector<std::string> boxes_;
   std::vector<uint32_t> boxTypes_;
   size_t boxBase_ = 0;
   std::deque<int> answers_;
};

TEST_F(AttachDlgTest, NoRunningMachineLeavesThePlaceholder)
{
   setVMs_("");
   std::vector<std::string> entries;
   std::string status;
   intptr_t result = Run([&](PlatHwnd d) {
      ASSERT_TRUE(PumpUntil([&] { return dialog_->GetPendingJobs() == 0; }));
      entries = Entries(d);
      status = Status(d);
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(result, IDCANCEL);
   EXPECT_EQ(entries, std::vector<std::string>{Text(IDS_ATTACH_PLACEHOLDER)});
   EXPECT_EQ(status, Text(IDS_ATTACH_NO_VM));
   EXPECT_TRUE(result_.m_attachedPids.empty());
}

TEST_F(AttachDlgTest, MachinesListedWithTheirOwnRecords)
{
   std::vector<std::string> entries;
   std::string path;
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(Searched(d, 3));
      entries = Entries(d);
      user_ = u"";   /* the login prompt is cancelled */
      Choose(d, 2);
      PumpUntil([&] { return prompts_ > 0; });
      path = PlatWnd_GetText(Item(d, IDC_ATTACH_VM_PATH));
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(entries, (std::vector<std::string>{Text(IDS_ATTACH_PLACEHOLDER), "Alpha", "Charlie"}));
   EXPECT_EQ(path, "/vms/c.qor");
   EXPECT_TRUE(HasBox(Text(IDS_ATTACH_READ_LOCATION)));
}

TEST_F(AttachDlgTest, MachineWithoutAPathIsReleased)
{
   setVMs_("/vms/a.qor\tAlpha\t/vms/a.qor\n/vms/d.qor\tDelta\t!\n/vms/e.qor\t\t/vms/e.qor\n");
   std::vector<std::string> entries;
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(PumpUntil([&] { return dialog_->GetPendingJobs() == 0; }));
      entries = Entries(d);
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(entries, (std::vector<std::string>{Text(IDS_ATTACH_PLACEHOLDER), "Alpha"}));
   EXPECT_TRUE(HasBox(Text(IDS_ATTACH_READ_LOCATION)));
   EXPECT_TRUE(HasBox(Text(IDS_READ_VM_NAME)));
   /* Both machines that were not listed were released (the fixture's last check). */
}

TEST_F(AttachDlgTest, ProcessesListedSortedAndDescribed)
{
   std::vector<std::string> rows, descending, ascending;
   std::string tip, calls;
   bool attachAfterDebugged = true, attachAfterOther = false;
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));
      rows = Rows(d);
      tip = HaldenUtf8(PlatListView_GetInfoTip(Item(d, IDC_ATTACH_PROCESS_LIST), 0));
      PlatHwnd list = Item(d, IDC_ATTACH_PROCESS_LIST);
      PlatListView_ClickColumn(list, 0);
      descending = Rows(d);
      PlatListView_ClickColumn(list, 0);
      ascending = Rows(d);
      Select(d, 0, false);
      Select(d, 1, true);   /* Mid.exe, being debugged */
      attachAfterDebugged = PlatWnd_IsEnabled(Item(d, IDC_ATTACH_ATTACH));
      Select(d, 1, false);
      Select(d, 2, true);
      attachAfterOther = PlatWnd_IsEnabled(Item(d, IDC_ATTACH_ATTACH));
      Click(d, IDCANCEL);
   });
   const std::vector<std::string> expected = {"alpha.exe|12|al|", "Mid.exe|30|bob|Yes", "zeta.exe|40|zoe|"};
   EXPECT_EQ(rows, expected);
   EXPECT_EQ(tip, "C:\\apps\\alpha.exe --run");
   EXPECT_EQ(descending, (std::vector<std::string>{expected[2], expected[1], expected[0]}));
   EXPECT_EQ(ascending, expected);
   EXPECT_FALSE(attachAfterDebugged);
   EXPECT_TRUE(attachAfterOther);
   calls = GuestCalls();
   EXPECT_NE(calls.find("tools 15\nlogin alice 8\n"), std::string::npos) << calls;
   EXPECT_EQ(prompts_, 1);
}

TEST_F(AttachDlgTest, MachineThatPowersOffDisappears)
{
   std::vector<std::string> entries;
   intptr_t selection = -1;
   size_t rows = 1;
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));
      powerOff_(0);
      joinPushers_();
      PumpUntil([&] { return Entries(d).size() == 2; });
      entries = Entries(d);
      selection = PlatWnd_Send(Item(d, IDC_ATTACH_VM_COMBO), CB_GETCURSEL, 0, 0);
      rows = Rows(d).size();
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(entries, (std::vector<std::string>{Text(IDS_ATTACH_PLACEHOLDER), "Charlie"}));
   EXPECT_EQ(selection, 0);
   EXPECT_EQ(rows, 0u);
}

TEST_F(AttachDlgTest, SwitchDuringALoadShowsOnlyTheNewMachine)
{
   std::vector<std::string> rows;
   Run([&](PlatHwnd d) {
      user_ = u"alice";
      ASSERT_TRUE(Searched(d, 3));
      Choose(d, 1);
      Choose(d, 2);   /* before Alpha's tools answered */
      ASSERT_TRUE(Listed(d));
      ASSERT_TRUE(PumpUntil([&] { return dialog_->GetPendingJobs() == 0; }));
      rows = Rows(d);
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(rows, std::vector<std::string>{"charlie.exe|77|c|"});
   EXPECT_EQ(prompts_, 1);
}

TEST_F(AttachDlgTest, FailedLoginWithStoredCredentialsAsksAgain)
{
   std::u16string sealed;
   ASSERT_TRUE(EncryptUserData(u"old", u"wrong", &sealed));
   ASSERT_EQ(prefs_.SaveUserData(true, u"56 4d 07", sealed), S_OK);
   setFailure_("RuxVM_LoginInGuest", RUX_E_FAIL);
   onPrompt_ = [&] { setFailure_("RuxVM_LoginInGuest", RUX_OK); };
   std::vector<std::string> rows;
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));   /* the box of the failed login */
      ASSERT_TRUE(PumpUntil([&] { return !Rows(d).empty(); }));
      rows = Rows(d);
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(rows.size(), 3u);
   EXPECT_EQ(prompts_, 1);
   EXPECT_TRUE(HasBox(Text(IDS_ATTACH_CREDENTIALS_REMOVED)));
   std::u16string stored;
   prefs_.GetUserData(u"56 4d 07", stored);
   EXPECT_NE(stored, sealed);
   EXPECT_NE(LogText().find("Guest credentials successfully removed."), std::string::npos);
   EXPECT_NE(GuestCalls().find("login old 8\nlogin alice 8\n"), std::string::npos);
}

TEST_F(AttachDlgTest, GuestCheckDisabledOrFailed)
{
   const struct {
      const char16_t *check;
      const char *os;
      bool listed;
   } cases[] = {
      {u"YES", "Linux", true},
      {u"no", "Linux", false},
      {u"no", "Windows 7 Enterprise", true},
   };
   for (const auto &c : cases) {
      prefs_.SetPref(PREF_GUESTOS_CHECK, c.check);
      setText_(RUX_PROPERTY_GUEST_OS_VERSION, c.os);
      boxes_.clear();
      prompts_ = 0;
      Credentials_ResetForTest();
      size_t rows = 0;
      Run([&](PlatHwnd d) {
         ListAlpha(d);
         rows = Rows(d).size();
         Click(d, IDCANCEL);
      });
      EXPECT_EQ(rows != 0, c.listed) << c.os;
      EXPECT_EQ(HasBox(Text(IDS_ATTACH_GUEST_UNSUPPORTED)), !c.listed) << c.os;
   }
   EXPECT_NE(LogText().find("Guest OS compatibility check has been disabled.\n"), std::string::npos);
}

TEST_F(AttachDlgTest, AttachStartsTheMonitorAndFillsTheResult)
{
   EnvironmentProcesses({5, 40, 12});
   intptr_t result = Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));
      SetWindowText16(Item(d, IDC_ATTACH_MONITOR_NAME), u"Mon");
      Select(d, 2, true);   /* alpha.exe (row 0) and zeta.exe */
      free(takeCalls_());
      Click(d, IDC_ATTACH_ATTACH);
   });
   EXPECT_EQ(result, IDC_ATTACH_ATTACH);
   ASSERT_EQ(result_.m_attachedPids, (std::vector<int32_t>{12, 40}));
   EXPECT_NE(result_.m_handle, 0u);
   EXPECT_EQ(result_.m_vmPath, u"/vms/a.qor");
   EXPECT_EQ(result_.m_guestName, u"guest");
   EXPECT_EQ(result_.m_monitorShare.rfind(u".RemoteDebugMonitor", 0), 0u);
   EXPECT_GE(result_.m_monitorProcId, 0);
   EXPECT_EQ(Calls("Debugger.GetProcesses"),
             std::vector<std::string>{"Debugger.GetProcesses {708C1ECA-FF48-11D2-904F-00C04FA302A1} Mon@guest"});
   EXPECT_EQ(Calls("Process2.Attach"), (std::vector<std::string>{"Process2.Attach 12", "Process2.Attach 40"}));
   std::string calls = GuestCalls();
   EXPECT_NE(calls.find("add .RemoteDebugMonitor"), std::string::npos) << calls;
   EXPECT_NE(calls.find("run "), std::string::npos) << calls;
   CPrefMgr reread;
   ASSERT_EQ(reread.LoadPrefs(), S_OK);
   EXPECT_EQ(reread.GetPref(PREF_MONITORNAME), u"Mon");
   EXPECT_EQ(HaldenUtf8(reread.GetPref(PREF_MONITOR)), monitor_);
   /* The attached machine is the caller's now. */
   Rux_ReleaseHandle(result_.m_handle);
}

TEST_F(AttachDlgTest, OldGuestAttachesWithoutAMonitor)
{
   setText_(RUX_PROPERTY_GUEST_OS_VERSION, "Windows 98 SE");
   prefs_.SetPref(PREF_GUESTOS_CHECK, u"yes");
   EnvironmentProcesses({12});
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));
      free(takeCalls_());
      Click(d, IDC_ATTACH_ATTACH);
   });
   EXPECT_EQ(result_.m_attachedPids, std::vector<int32_t>{12});
   EXPECT_EQ(result_.m_monitorProcId, -1);
   EXPECT_TRUE(result_.m_monitorShare.empty());
   EXPECT_EQ(Calls("Debugger.GetProcesses"),
             std::vector<std::string>{"Debugger.GetProcesses {3B476D38-A401-11D2-AAD4-00C04F990171} guest:4015"});
   EXPECT_EQ(GuestCalls().find("run "), std::string::npos);
   Rux_ReleaseHandle(result_.m_handle);
}

TEST_F(AttachDlgTest, AttachFailures)
{
   /* A missing monitor file: box 191 and nothing started. */
   EnvironmentProcesses({12, 40});
   unlink(monitor_.c_str());
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));
      free(takeCalls_());
      Click(d, IDC_ATTACH_ATTACH);
      Click(d, IDCANCEL);
   });
   EXPECT_TRUE(HasBox(Text(IDS_ATTACH_NO_MONITOR_FILE)));
   EXPECT_TRUE(Calls("Debugger.GetProcesses").empty());
   EXPECT_TRUE(result_.m_attachedPids.empty());
   std::ofstream(monitor_) << "MZ";

   /* The monitor silent five times: Yes asks five more times, No gives up with 268. */
   IdeHost_Record().Clear();
   boxes_.clear();
   Credentials_ResetForTest();
   dte_->debugger->getProcessesFailures = 10;
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));
      answers_ = {PLAT_IDYES, PLAT_IDNO};
      Click(d, IDC_ATTACH_ATTACH);
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(Calls("Debugger.GetProcesses").size(), 10u);
   EXPECT_EQ(std::count(boxes_.begin(), boxes_.end(), Text(IDS_ATTACH_MONITOR_SILENT)), 2);
   EXPECT_NE(pane_->Text().find(LoadResourceString(IDS_ATTACH_FAILED) + u"\n"), std::u16string::npos);
   EXPECT_TRUE(result_.m_attachedPids.empty());
   free(takeKilled_());

   /* A refused second attach: box 263, no result, the monitor stopped and its share removed. */
   IdeHost_Record().Clear();
   boxes_.clear();
   Credentials_ResetForTest();
   dte_->debugger->getProcessesFailures = 0;
   dte_->debugger->processes->items[1]->attachResult = E_FAIL;
   Run([&](PlatHwnd d) {
      ASSERT_TRUE(ListAlpha(d));
      Select(d, 2, true);
      free(takeCalls_());
      Click(d, IDC_ATTACH_ATTACH);
      Click(d, IDCANCEL);
   });
   EXPECT_EQ(Calls("Process2.Attach"), (std::vector<std::string>{"Process2.Attach 12", "Process2.Attach 40"}));
   EXPECT_TRUE(HasBox("Attaching to process 40 in virtual machine Alpha failed."));
   EXPECT_TRUE(result_.m_attachedPids.empty());
   char *killed = takeKilled_();
   EXPECT_STRNE(killed, "");
   free(killed);
   EXPECT_NE(GuestCalls().find("remove .RemoteDebugMonitor"), std::string::npos);
}

TEST_F(AttachDlgTest, ClosedWhileAJobIsPendingTheLastWorkDeletesTheDialog)
{
   auto hold = HaldenTest_RuxDouble().Get<RuxImplDoubleHoldGuestFn>("RuxImplDouble_HoldGuest");
   ASSERT_NE(hold, nullptr);
   Run([&](PlatHwnd d) {
      user_ = u"alice";
      ASSERT_TRUE(Searched(d, 3));
      hold(1);
      Choose(d, 1);   /* the tools job is under way */
      Click(d, IDCANCEL);
   });
   hold(0);
   EXPECT_GT(pendingAtEnd_, 0);
   /* The completions arrive after the window is gone; the last one's work deletes the dialog. */
   PumpUntil([&] { return outstanding_() == baseline_; });
   EXPECT_EQ(prompts_, 0);
}

/* The attach command's records: one machine record per machine, its power events watched once. */
TEST_F(AttachDlgTest, CommandRecordsWhatWasAttached)
{
   EnvironmentProcesses({12, 40});
   connect_->m_hRuxHost = host_;
   auto subscriptions = HaldenTest_RuxDouble().Get<RuxImplDoubleCallCountFn>("RuxImplDouble_CallCount");
   ASSERT_NE(subscriptions, nullptr);
   int before = subscriptions("Rux_SubscribeToEvents");
   size_t entries = 3;
   auto attach = [&](int32_t row) {
      Credentials_ResetForTest();
      script_ = [&, row](PlatHwnd d) {
         ASSERT_TRUE(ListAlpha(d, entries));
         Select(d, 0, false);
         Select(d, row, true);
         Click(d, IDC_ATTACH_ATTACH);
      };
      connect_->DoAttach();
   };
   attach(0);
   /* The dialog watches its two machines, the command the new one. */
   EXPECT_EQ(subscriptions("Rux_SubscribeToEvents") - before, 3);
   setVMs_("/vms/a.qor\tAlpha\t/VMS/A.QOR\n");   /* the path in other letter case */
   setVMProcesses_(0, kAlphaProcesses);
   entries = 2;
   before = subscriptions("Rux_SubscribeToEvents");
   attach(2);
   EXPECT_EQ(subscriptions("Rux_SubscribeToEvents") - before, 1);
   ASSERT_EQ(connect_->m_vmList.size(), 1u);
   CTargetVM *vm = connect_->m_vmList[0];
   EXPECT_EQ(vm->m_vmxPath, u"/VMS/A.QOR");
   ASSERT_EQ(vm->m_processes.size(), 2u);
   EXPECT_EQ(vm->m_processes[0]->m_pid, 12);
   EXPECT_EQ(vm->m_processes[1]->m_pid, 40);
   EXPECT_FALSE(vm->m_processes[1]->m_runPostCommandLine);
   EXPECT_FALSE(vm->m_processes[1]->m_setPowerState);
   EXPECT_EQ(vm->m_processes[1]->m_vm, vm);
   EXPECT_EQ(connect_->m_targetProcess, nullptr);

   /* Closing without attaching changes nothing. */
   script_ = [&](PlatHwnd d) {
      Searched(d, 2);
      Click(d, IDCANCEL);
   };
   connect_->DoAttach();
   EXPECT_EQ(connect_->m_vmList.size(), 1u);
   EXPECT_EQ(vm->m_processes.size(), 2u);

   /* A failed watch of a new machine is written to the pane; the machine is recorded. */
   connect_->DestroyVMList();
   setFailure_("Rux_SubscribeToEvents", RUX_E_FAIL);
   attach(0);
   EXPECT_EQ(connect_->m_vmList.size(), 1u);
   /* Once for the dialog's machine, once for the command's record. */
   std::u16string pane = pane_->Text(), failed = LoadResourceString(IDS_ATTACH_SUBSCRIBE_FAILED);
   int written = 0;
   for (size_t at = pane.find(failed); at != std::u16string::npos; at = pane.find(failed, at + 1)) {
      written++;
   }
   EXPECT_EQ(written, 2);
}

}  // namespace
