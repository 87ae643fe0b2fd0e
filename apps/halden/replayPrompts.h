/*
 * replayPrompts.h --
 *
 *    The two small modal prompts of a replay debugging session: the
 *    question when the replayed program has reached its end (stop
 *    debugging or break into the debugger), and the name and description
 *    of a snapshot about to be taken. Each is a local object of the
 *    core's command: constructed, run once over the environment's main
 *    window, read and destroyed. User-interface thread only.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platWndLib.h"

enum : uint32_t {
   IDD_REPLAY_EXIT = 151,
   IDD_TAKE_SNAPSHOT = 1105,
   IDS_REPLAY_EXIT_QUESTION = 435,
   IDC_STOP_DEBUGGING = 1063,
   IDC_REPLAY_EXIT_BREAK = 1065,
   IDC_REPLAY_EXIT_ICON = 1066,
   IDC_REPLAY_EXIT_TEXT = 1067,
   IDC_SNAPSHOT_NAME = 1106,
   IDC_SNAPSHOT_DESCRIPTION = 1107,
};

/* Adds the two prompts' templates to the process's resources. */
void ReplayPrompts_AddResources(void);

class CReplayExitProcessDlg : public PlatDialogImpl {
public:
   /* The id of the button that ended the run; -1 when the dialog cannot run. */
   intptr_t DoModal(PlatHwnd owner);
   /* True when the prompt ended through Stop Debugging, or never ran. */
   bool GetStopFlag() const { return m_stop; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   bool m_stop = true;
};

class CTakeSnapshotDlg : public PlatDialogImpl {
public:
   /* IDOK (the texts read as typed) or IDCANCEL (they stay empty); -1 when it cannot run. */
   intptr_t DoModal(PlatHwnd owner);
   const std::u16string &GetName() const { return m_name; }
   const std::u16string &GetDescription() const { return m_description; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   std::u16string m_name;
   std::u16string m_description;
};
