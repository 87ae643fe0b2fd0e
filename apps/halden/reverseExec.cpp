/*
 * reverseExec.cpp --
 *
 *    What a replay session adds to the environment's own debugger:
 *    reverse continue and reverse run to cursor (the library's direction
 *    switched backwards, the progress window shown, then an ordinary Go
 *    or RunToCursor that the library runs backwards), named snapshots of
 *    the replay position, and the library's notices about module images,
 *    the debuggee's main thread exit and the beginning of the process.
 *
 *    Reverse execution, per session:
 *
 *      forward --BeginReverseExecution (direction 0, window, flag)-->
 *      running backwards --OnEnterBreakMode (sinks.cpp: direction 1,
 *          window destroyed, flag cleared)--> forward
 *      running backwards --OnReverseReachedStart (window destroyed, 449,
 *          direction 1)--> forward, the flag cleared by the next break
 *      a refused Go / RunToCursor: window destroyed, debugging stopped.
 *
 *    User-interface thread only; the library's records handed over with
 *    its notices are freed here.
 */
#include <cstdlib>

#include "halden/connect.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/replayPrompts.h"
#include "halden/reverseDlg.h"
#include "halden/utils.h"
#include "lib/tovi/iLib.h"
#include "platform/platMessageBox.h"

namespace {

template <class Fn>
Fn
LibraryEntry(PlatModule library, const char *name)
{
   return reinterpret_cast<Fn>(library != nullptr ? PlatDynLib_GetProc(library, name) : nullptr);
}

}  // namespace

/* ---- Reverse execution ---- */

HRESULT
CConnectReverseStopper::StopDebugging()
{
   return connect != nullptr ? connect->StopDebugging() : E_FAIL;
}

HRESULT
CConnect::BeginReverseExecution()
{
   auto setDirection = LibraryEntry<ILibBool (*)(ILibBool)>(m_hDebugControlLibrary,
                                                            "ILib_SetContinueDirection");
   if (setDirection != nullptr && setDirection(0) == 0) {
      ErrorBox(LoadResourceString(425), LoadResourceString(386), m_hVSWindow);
      return E_FAIL;
   }
   m_reverseRunning = true;
   if (m_pDebugPane != nullptr) {
      OwnedBstr line(LoadResourceString(492));
      m_pDebugPane->OutputString(line);
   }
   if (m_reverseStatus == nullptr) {
      m_reverseStatus.reset(new CReverseDlg());
      m_reverseStopper.connect = this;
      m_reverseStatus->SetOwner(&m_reverseStopper);
   }
   if (!m_reverseStatus->IsOpen()) {
      if (m_hVSWindow == nullptr) {
         PlatComPtr<_DTE> pDTE = HeldDTE();
         PlatComPtr<Window> pMainWindow;
         intptr_t hMainWnd = 0;
         if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE")) {
         } else if (HALDEN_CALL(pDTE->get_MainWindow(&pMainWindow)) != S_OK || pMainWindow == nullptr) {
         } else if (HALDEN_CALL(pMainWindow->get_HWnd(&hMainWnd)) == S_OK) {
            m_hVSWindow = reinterpret_cast<void *>(hMainWnd);
         }
      }
      m_reverseDlg = m_reverseStatus->Create(reinterpret_cast<PlatHwnd>(m_hVSWindow));
   }
   if (m_reverseDlg != 0) {
      PlatWnd_Show(m_reverseDlg, SW_SHOW);
   }
   if (m_pDebugger == nullptr) {
      FetchDebugger();
   }
   return S_OK;
}

HRESULT
CConnect::DoReverseContinue()
{
   return RunBackwards(false);
}

HRESULT
CConnect::DoReverseRunToCursor()
{
   return RunBackwards(true);
}

HRESULT
CConnect::RunBackwards(bool toCursor)
{
   if (BeginReverseExecution() == S_OK) {
      HRESULT hr = FetchDebugger();
      if (hr != S_OK) {
         return hr;   /* the window and the direction stay as they are */
      }
      hr = toCursor ? m_pDebugger->RunToCursor(VARIANT_FALSE) : m_pDebugger->Go(VARIANT_FALSE);
      if (hr == S_OK) {
         return S_OK;
      }
      if (toCursor) {
         LogMessage(FormatMessageText(u"Debugger->RuntoCursor failed with error 0x%1!x!          "
                                      u"during reverse run to cursor.\n",
                                      {static_cast<uint32_t>(hr)}));
         ErrorBox(LoadResourceString(380), LoadResourceString(381), m_hVSWindow);
      } else {
         LogMessage(FormatMessageText(u"Debugger->Go failed with error 0x%1!x! during           "
                                      u"reverse continue mode.\n",
                                      {static_cast<uint32_t>(hr)}));
         ErrorBox(LoadResourceString(527), LoadResourceString(386), m_hVSWindow);
      }
   }
   CloseReverseWindow();
   if (m_pDebugger != nullptr) {
      m_pDebugger->Stop(VARIANT_FALSE);
   }
   return S_OK;
}

void
CConnect::CloseReverseWindow()
{
   if (m_reverseStatus != nullptr) {
      m_reverseStatus->DestroyWindow();
   } else if (m_reverseDlg != 0 && PlatWnd_IsWindow(m_reverseDlg)) {
      PlatWnd_Destroy(m_reverseDlg);
   }
   m_reverseDlg = 0;
}

void
CConnect::UpdateReverseStatus(int32_t first, int32_t second)
{
   if (m_reverseStatus != nullptr) {
      m_reverseStatus->UpdateStatus(first, second);
   }
}

void
CConnect::OnReverseReachedStart()
{
   CloseReverseWindow();
   ShowMessageAndLog(LoadResourceString(449), LoadResourceString(IDS_PRODUCT_NAME), m_hVSWindow,
                     PLAT_MB_ICONINFORMATION);
   auto setDirection = LibraryEntry<ILibBool (*)(ILibBool)>(m_hDebugControlLibrary,
                                                            "ILib_SetContinueDirection");
   if (setDirection != nullptr) {
      setDirection(1);
   } else {
      HALDEN_REPORT("Did not find function ILib_SetContinueDirection", E_FAIL, true);
   }
}

/* ---- Snapshots ---- */

HRESULT
CConnect::DoTakeSnapshot()
{
   CTakeSnapshotDlg dlg;
   if (dlg.DoModal(reinterpret_cast<PlatHwnd>(m_hVSWindow)) != PLAT_IDOK) {
      return S_OK;
   }
   auto take = LibraryEntry<ILibBool (*)(const char *, const char *)>(m_hDebugControlLibrary,
                                                                      "ILib_SnapshotTake");
   if (take == nullptr) {
      return S_OK;
   }
   if (take(PlatCom_BstrToUtf8(dlg.GetName().c_str()).c_str(),
            PlatCom_BstrToUtf8(dlg.GetDescription().c_str()).c_str()) == 0) {
      LogAndOutput(FormatResourceString(595, {dlg.GetName()}));
   }
   return S_OK;
}

/* ---- The library's notices ---- */

void
CConnect::OnImageNotFound(char *imageName)
{
   if (m_pDebugPane != nullptr && imageName != nullptr) {
      OwnedBstr line(FormatResourceString(596, {m_projectCommandName, TextFromUtf8(imageName)}));
      m_pDebugPane->OutputString(line);
   }
   free(imageName);
}

void
CConnect::OnImageFound(void *record)
{
   ILibModuleFound *found = static_cast<ILibModuleFound *>(record);
   if (found == nullptr) {
      return;
   }
   std::u16string line = FormatResourceString(
      found->unverified != 0 ? 581 : 580,
      {m_projectCommandName, TextFromUtf8(found->moduleName != nullptr ? found->moduleName : ""),
       TextFromUtf8(found->hostPath != nullptr ? found->hostPath : "")});
   free(found->moduleName);
   free(found->hostPath);
   free(found);
   if (m_pDebugPane != nullptr) {
      OwnedBstr text(line);
      m_pDebugPane->OutputString(text);
   }
}

void
CConnect::OnProcessExited(uint32_t threadId, uint32_t exitCode)
{
   if (m_exitLabel.empty()) {
      m_exitLabel = LoadResourceString(478);
   }
   if (m_pDebugPane != nullptr) {
      std::u16string line = FormatResourceString(479, {m_exitLabel, threadId, exitCode, exitCode});
      if (line.size() > 259) {
         line.resize(259);
      }
      OwnedBstr text(line);
      m_pDebugPane->OutputString(text);
   }
}
