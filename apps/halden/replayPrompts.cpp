/*
 * replayPrompts.cpp --
 *
 *    The replay exit and take-snapshot prompts (halden/replayPrompts.h)
 *    and their dialog templates.
 */
#include "halden/replayPrompts.h"

#include "halden/dialogTemplate.h"
#include "halden/propertyItems.h"
#include "halden/utils.h"
#include "platform/platResource.h"

namespace {

PlatDlgTemplate
ReplayExitTemplate()
{
   return HaldenDialogTemplate(
      "Pelqar", WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 220, 70,
      {
         {IDC_REPLAY_EXIT_ICON, "STATIC", SS_ICON, 5, 14, 21, 20, ""},
         {IDC_REPLAY_EXIT_TEXT, "STATIC", 0, 33, 10, 179, 34, ""},
         {IDC_STOP_DEBUGGING, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 33, 49, 70, 14, "&Stop Debugging"},
         {IDC_REPLAY_EXIT_BREAK, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 124, 49, 70, 14, "&Break"},
      });
}

PlatDlgTemplate
TakeSnapshotTemplate()
{
   const uint32_t edit = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
   return HaldenDialogTemplate(
      "Take Snapshot", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 298, 64,
      {
         {-1, "STATIC", 0, 13, 8, 80, 8, "Snapshot &Name:"},
         {IDC_SNAPSHOT_NAME, "EDIT", edit, 86, 6, 205, 12, ""},
         {-1, "STATIC", 0, 13, 28, 80, 8, "Snapshot &Description:"},
         {IDC_SNAPSHOT_DESCRIPTION, "EDIT", edit, 86, 26, 205, 12, ""},
         {IDOK, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 187, 46, 50, 14, "OK"},
         {IDCANCEL, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 241, 46, 50, 14, "Cancel"},
      });
}

}  // namespace

void
ReplayPrompts_AddResources(void)
{
   PlatDlg_AddTemplate(IDD_REPLAY_EXIT, ReplayExitTemplate());
   PlatDlg_AddTemplate(IDD_TAKE_SNAPSHOT, TakeSnapshotTemplate());
}

/* ---- CReplayExitProcessDlg ------------------------------------------ */

intptr_t
CReplayExitProcessDlg::DoModal(PlatHwnd owner)
{
   return HaldenRunDialog(*this, IDD_REPLAY_EXIT, owner);
}

bool
CReplayExitProcessDlg::ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t wParam, intptr_t,
                                            intptr_t &result, uint32_t)
{
   if (message == WM_INITDIALOG) {
      SetWindowText16(PlatWnd_GetDlgItem(m_hWnd, IDC_REPLAY_EXIT_TEXT),
                      LoadResourceString(IDS_REPLAY_EXIT_QUESTION));
      PlatIcon icon = PlatResource_LoadIcon(nullptr, PlatResource_Id(IDI_INFORMATION));
      PlatWnd_Send(PlatWnd_GetDlgItem(m_hWnd, IDC_REPLAY_EXIT_ICON), STM_SETICON, icon, 0);
      result = 0;
      return true;
   }
   if (message == WM_COMMAND && PlatHiWord(wParam) == 0) {
      /* Break, Enter (the default button) and Escape all answer "do not stop". */
      uint32_t id = PlatLoWord(wParam);
      m_stop = id == IDC_STOP_DEBUGGING;
      EndDialog(id);
      result = 0;
      return true;
   }
   return false;
}

/* ---- CTakeSnapshotDlg ----------------------------------------------- */

intptr_t
CTakeSnapshotDlg::DoModal(PlatHwnd owner)
{
   return HaldenRunDialog(*this, IDD_TAKE_SNAPSHOT, owner);
}

bool
CTakeSnapshotDlg::ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t wParam, intptr_t,
                                       intptr_t &result, uint32_t)
{
   if (message == WM_INITDIALOG) {
      PlatWnd_SetForeground(m_hWnd);
      result = 0;
      return true;
   }
   if (message == WM_COMMAND && PlatHiWord(wParam) == 0 && PlatLoWord(wParam) == IDOK) {
      /* Taken as typed: no trimming, empty texts accepted. */
      m_name = WindowText16(PlatWnd_GetDlgItem(m_hWnd, IDC_SNAPSHOT_NAME));
      m_description = WindowText16(PlatWnd_GetDlgItem(m_hWnd, IDC_SNAPSHOT_DESCRIPTION));
      EndDialog(IDOK);
      result = 0;
      return true;
   }
   if (message == WM_COMMAND && PlatHiWord(wParam) == 0 && PlatLoWord(wParam) == IDCANCEL) {
      EndDialog(IDCANCEL);
      result = 0;
      return true;
   }
   return false;
}
