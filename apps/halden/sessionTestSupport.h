/*
 * sessionTestSupport.h --
 *
 *    The fixture of the session tests: the stand-in environment with the
 *    startup project "Demo", its program and the monitor on the host, the
 *    implementation double's scripted machine and guest, the relay window,
 *    and helpers that pump the UI thread and read the guest's calls.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "halden/commandsTestSupport.h"
#include "halden/configMgr.h"
#include "halden/credentials.h"
#include "halden/connectInt.h"
#include "halden/haldenStrings.h"
#include "halden/prefMgr.h"
#include "halden/recording.h"
#include "halden/sessionEnd.h"
#include "halden/sessionStart.h"
#include "halden/vmUtils.h"
#include "platform/platDialog.h"
#include "platform/platFile.h"
#include "platform/platMsgQueue.h"
#include "platform/platPath.h"
#include "platform/platWindow.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "tamblor/ruxVM.h"

void DebuggerLaunch_SetGoRetryWait(uint32_t milliseconds);

inline constexpr char kGuestOS[] = "Windows XP Professional";

class SessionTest : public CommandsTest {
protected:
   void SetUp() override
   {
      CommandsTest::SetUp();
      pane_ = IdeHost_Make<IdeHostPane>(u"Pelqar");
      SetOutputPane(pane_);
      CConnect::sGhostWin = ghost_.Create();
      ghost_.SetTarget(connect_);
      const HaldenRuxDouble &rux = HaldenTest_RuxDouble();
      ASSERT_NE(rux.host, RUX_INVALID_HANDLE);
      SetHostHandle(rux.host);
      setText_ = rux.Get<RuxImplDoubleSetVMTextFn>("RuxImplDouble_SetVMText");
      setPower_ = rux.Get<RuxImplDoubleSetPowerStateFn>("RuxImplDouble_SetPowerState");
      setFailure_ = rux.Get<RuxImplDoubleSetGuestFailureFn>("RuxImplDouble_SetGuestFailure");
      setShares_ = rux.Get<RuxImplDoubleSetSharedFoldersFn>("RuxImplDouble_SetSharedFolders");
      takeCalls_ = rux.Get<RuxImplDoubleTakeGuestCallsFn>("RuxImplDouble_TakeGuestCalls");
      setDirs_ = rux.Get<RuxImplDoubleSetGuestDirsFn>("RuxImplDouble_SetGuestDirs");
      drain_ = rux.Get<RuxImplDoubleDrainGuestFn>("RuxImplDouble_DrainGuest");
      setProcesses_ = rux.Get<RuxImplDoubleSetGuestProcessesFn>("RuxImplDouble_SetGuestProcesses");
      setRecordState_ = rux.Get<RuxImplDoubleSetRecordReplayStateFn>("RuxImplDouble_SetRecordReplayState");
      setTree_ = rux.Get<RuxImplDoubleSetSnapshotTreeFn>("RuxImplDouble_SetSnapshotTree");
      setLazy_ = rux.Get<RuxImplDoubleSetSnapshotLazySaveFn>("RuxImplDouble_SetSnapshotLazySave");
      resetRecording_ = rux.Get<RuxImplDoubleResetRecordingFn>("RuxImplDouble_ResetRecording");
      ASSERT_TRUE(setText_ && setPower_ && setFailure_ && setShares_ && takeCalls_ && setDirs_ &&
                  drain_ && setProcesses_ && setRecordState_ && setTree_ && setLazy_ && resetRecording_);
      resetRecording_();
      setRecordState_(0);
      setTree_("");
      Recording_SetRetryPause(0);
      SessionEnd_SetPostRecordPause(0);
      setPower_(0);
      setText_(RUX_PROPERTY_VM_NAME, "Test Machine");
      setText_(RUX_PROPERTY_VM_UUID_LOCATION, "56 4d 01");
      setText_(RUX_PROPERTY_GUEST_OS_VERSION, kGuestOS);
      setText_(RUX_PROPERTY_GUEST_NAME, "guest.corp.example");
      setText_(RUX_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, "\\\\.host\\Shared Folders");
      setShares_(".Demo=C:\\old;.Demo77=C:\\old;.Demos1=C:\\old;Other=C:\\o");
      setDirs_("C:\\tools");
      setProcesses_("");
      SetMonitorStartWait(0);
      DebuggerLaunch_SetGoRetryWait(0);

      prefs_.reset(new CPrefMgr());
      prefs_->LoadPrefs();
      SetPrefMgr(prefs_.get());
      std::u16string sealed;
      ASSERT_TRUE(EncryptUserData(u"tester", u"secret", &sealed));
      ASSERT_EQ(prefs_->SaveUserData(true, u"56 4d 01", sealed), S_OK);
      /* The login prompt is cancelled. */
      PlatDlg_SetModalScript(
         [](void *, PlatHwnd d) { PlatWnd_Send(PlatWnd_GetDlgItem(d, IDCANCEL), BM_CLICK, 0, 0); }, nullptr);

      /* The startup project "Demo", its program and the monitor on the host. */
      demo_ = IdeHost_MakeEngineProject(u"Demo", 0, false);
      demo_.debugSettings->command = u"$(TargetPath)";
      dte_->solution->projects->items = {PlatComPtr<IDispatch>(demo_.project.Get())};
      dte_->solution->SetStartupProject(u"Demo");
      for (const char *dir : {"C:\\src", "C:\\src\\Demo", "C:\\src\\Demo\\Debug", "C:\\ide", "C:\\x"}) {
         PlatPath_CreateDirectory(dir);
      }
      std::string image = PeImage(0x10B);
      ASSERT_TRUE(PlatFile_AppendOnce("C:\\src\\Demo\\Debug\\Demo.exe", image.data(), image.size()));
      Write("C:\\ide\\msvsmon.exe");
      Write("C:\\x\\a.txt");
      ASSERT_EQ(connect_->LoadConfigs(demo_.project), S_OK);
      Set(PROP_REMOTE_VM, u"C:\\vms\\demo.qor");
      Set(PROP_DEBUG_MONITOR, u"C:\\ide\\msvsmon.exe");
      free(takeCalls_());
   }
   void TearDown() override
   {
      Quiesce();
      for (const char *call : {"RuxVM_OpenEx", "RuxVM_WaitForToolsInGuest", "RuxVM_LoginInGuest",
                               "RuxVM_EnableSharedFolders", "RuxVM_AddSharedFolder",
                               "RuxVM_CopyFileFromHostToGuest", "RuxVM_CreateDirectoryInGuest",
                               "RuxVM_RunProgramInGuest", "RuxVM_PowerOn", "RuxVM_WaitForUserActionInGuest",
                               "RuxVM_FileExistsInGuest", "RuxVM_CreateSnapshot", "RuxVM_RemoveSnapshot"}) {
         setFailure_(call, RUX_OK);
      }
      free(takeCalls_());
      resetRecording_();
      setRecordState_(0);
      setTree_("");
      PlatDlg_SetModalScript(nullptr, nullptr);
      Credentials_ResetForTest();
      if (connect_ != nullptr) {
         connect_->DestroyStartRecords();
         connect_->DestroyVMList();
      }
      ghost_.SetTarget(nullptr);
      PlatWnd_Destroy(CConnect::sGhostWin);
      CConnect::sGhostWin = 0;
      SetPrefMgr(nullptr);
      CommandsTest::TearDown();
      prefs_.reset();
   }
   /* Runs what the guest and the relay still have, until a round finds nothing left. */
   void Settle()
   {
      for (int round = 0; round < 100; round++) {
         drain_();
         PlatMsg msg;
         bool any = false;
         while (PlatMsg_Peek(&msg, 0, 0, 0, true)) {
            PlatWnd_Dispatch(&msg);
            any = true;
         }
         if (!any) {
            drain_();
            if (!PlatMsg_Peek(&msg, 0, 0, 0, false)) {
               return;
            }
         }
      }
   }
   /*
    * Ends the worker and runs what it left. A relayed step run here may
    * start a new worker (a recording's beginning does), whose lines would be
    * posted to a window about to go: stop and settle until no worker is left.
    */
   void Quiesce()
   {
      if (connect_ == nullptr) {
         Settle();
         return;
      }
      for (int round = 0; round < 100; round++) {
         connect_->StopWorker();
         Settle();
         if (connect_->m_workerThread == nullptr) {
            return;
         }
      }
      ADD_FAILURE() << "a worker is started again after every settling";
   }
   /* Between the cases of a table: the start's leftovers gone, the scripted guest as set up. */
   void SetUpCase()
   {
      Quiesce();
      connect_->DestroyStartRecords();
      connect_->DestroyVMList();
      free(takeCalls_());
      boxBase_ = Boxes().size();
      setShares_(".Demo=C:\\old;Other=C:\\o");
      setDirs_("C:\\tools");
      dte_->solution->SetStartupProject(u"Demo");
      demo_.project->codeModel = IdeHost_Make<IdeHostCodeModel>(u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}");
      demo_.vcConfiguration->targetPath = u"C:\\src\\Demo\\Debug\\Demo.exe";
      ASSERT_EQ(connect_->LoadConfigs(demo_.project), S_OK);
      Set(PROP_REMOTE_VM, u"C:\\vms\\demo.qor");
      Set(PROP_MONITOR_NAME, u"Dervask");
      Set(PROP_DEBUG_MONITOR, u"C:\\ide\\msvsmon.exe");
   }
   static void Write(const char *path)
   {
      PlatFile_AppendOnce(path, "x", 1);
   }
   void Set(uint32_t id, const std::u16string &value)
   {
      CConfiguration *cfg = connect_->m_cfgMgr->GetActiveConfig();
      cfg->GetPropById(id)->SetValue(value);
      ASSERT_EQ(connect_->m_cfgMgr->SaveConfig(cfg), S_OK);
   }
   std::string Calls()
   {
      char *text = takeCalls_();
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }
   bool Launched() { return !connect_->m_vmList.empty(); }
   bool Ended() { return connect_->m_targetProcess == nullptr; }

   CGhostWin ghost_;
   PlatComPtr<IdeHostPane> pane_;
   IdeHostEngineProject demo_;
   std::unique_ptr<CPrefMgr> prefs_;
   RuxImplDoubleSetVMTextFn setText_ = nullptr;
   RuxImplDoubleSetPowerStateFn setPower_ = nullptr;
   RuxImplDoubleSetGuestFailureFn setFailure_ = nullptr;
   RuxImplDoubleSetSharedFoldersFn setShares_ = nullptr;
   RuxImplDoubleTakeGuestCallsFn takeCalls_ = nullptr;
   RuxImplDoubleSetGuestDirsFn setDirs_ = nullptr;
   RuxImplDoubleDrainGuestFn drain_ = nullptr;
   RuxImplDoubleSetGuestProcessesFn setProcesses_ = nullptr;
   RuxImplDoubleSetRecordReplayStateFn setRecordState_ = nullptr;
   RuxImplDoubleSetSnapshotTreeFn setTree_ = nullptr;
   RuxImplDoubleSetSnapshotLazySaveFn setLazy_ = nullptr;
   RuxImplDoubleResetRecordingFn resetRecording_ = nullptr;
};

