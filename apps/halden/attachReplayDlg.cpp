/*
 * attachReplayDlg.cpp --
 *
 *    The attach to process in recording dialog (halden/attachReplayDlg.h).
 *    Texts cross to the library as UTF-8; the passcode's copies are
 *    overwritten before they are freed. Paths on this host use '/', so a
 *    chosen executable's file name is the text after its last '\' or '/'.
 */
#include "halden/attachReplayDlg.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "halden/configMgr.h"
#include "halden/credentials.h"
#include "halden/dialogTemplate.h"
#include "halden/generalProps.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/prefMgr.h"
#include "halden/propertyItems.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platListView.h"
#include "platform/platMessageBox.h"
#include "platform/platThread.h"
#include "platform/platTreeView.h"

namespace {

// Size passed to the library for one process name. FillProcessList forces a zero into the last
// byte, so a name has at most 259 bytes; OnRowSelected reads back with one unit more.
const uint32_t kNameBuffer = 260;

std::u16string
Number(int64_t n)
{
   return TextFromUtf8(std::to_string(n).c_str());
}

// A null configuration and an absent property both give empty text. A caller that must tell an
// absent property from one with an empty value passes found.
std::u16string
PropValue(CConfiguration *config, uint32_t id, bool *found = nullptr)
{
   CConfigProperty *prop = config != nullptr ? config->GetPropById(id) : nullptr;
   if (found != nullptr) {
      *found = prop != nullptr;
   }
   return prop != nullptr ? prop->GetValue() : std::u16string();
}

/* The activation hook's and the file-name check's state: the UI thread's only. */
PlatHook sActivateHook = nullptr;
// The hook callback has no argument for caller data, so OnOK leaves the button text here before it
// installs the hook.
std::u16string sOkButtonText;
// Set by OnOK before the file dialog opens, because FileNameCheck has no other way to learn which
// process was selected.
std::u16string sCheckedProcess;

// Relabels the OK button of the message box that OnOK is about to show. For the activation code
// wParam is the window being activated, and its button already exists by then. Other hook codes go
// on down the chain.
intptr_t
ActivateHook(int code, uintptr_t wParam, intptr_t lParam)
{
   // A copy is needed because the static is cleared before the hook is removed.
   PlatHook self = sActivateHook;
   if (code == PLAT_HCBT_ACTIVATE) {
      SetWindowText16(PlatWnd_GetDlgItem(static_cast<PlatHwnd>(wParam), IDOK), sOkButtonText);
      // OnOK reads this null as the sign that the hook is already gone and must not be removed a
      // second time.
      sActivateHook = nullptr;
      PlatHook_Unhook(self);   /* at the first activation */
      return 0;
   }
   return PlatHook_CallNext(self, code, wParam, lParam);
}

/* The file dialog's check: the chosen file must be the selected process's program. */
uintptr_t
FileNameCheck(PlatHwnd dialog, uint32_t message, uintptr_t, intptr_t lParam)
{
   if (message != WM_NOTIFY) {
      return 0;
   }
   auto *notify = reinterpret_cast<const PlatOfNotify *>(lParam);
   // Only the press of the dialog's accept button is judged; other notifications return 0 and take
   // their normal course.
   if (notify == nullptr || notify->hdr.code != CDN_FILEOK || notify->pszFile == nullptr) {
      return 0;
   }
   std::u16string path = notify->pszFile;
   // For C:\tools\app.exe the name is app.exe; a path with no separator is compared whole.
   size_t cut = path.find_last_of(u"\\/");
   std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
   if (MatchProcessName(sCheckedProcess, name)) {
      return 0;
   }
   ShowMessageAndLog(FormatResourceString(IDS_EXECUTABLE_MISMATCH, {sCheckedProcess}),
                     LoadResourceString(IDS_CAPTION), reinterpret_cast<void *>(dialog),
                     PLAT_MB_ICONERROR);
   return 1;   /* the dialog stays open */
}

}  // namespace

/* ---- Pure helpers --------------------------------------------------- */

bool
MatchProcessName(const std::u16string &shownName, const std::u16string &fileName)
{
   // A shown name ending in three dots stands for a cut-off name, so only the part before the dots
   // has to match: "notepad..." accepts Notepad.exe. At least four characters are required, since
   // "..." alone would leave an empty stem, which matches every file.
   if (shownName.size() >= 4 && shownName.compare(shownName.size() - 3, 3, u"...") == 0) {
      std::u16string stem = shownName.substr(0, shownName.size() - 3);
      return fileName.size() >= stem.size() && HaldenEqualNoCase(stem, fileName.substr(0, stem.size()));
   }
   return HaldenEqualNoCase(shownName, fileName);
}

// Marks names whose end seems to be cut off, in the form MatchProcessName reads as a prefix. A
// name with the full extension stays as it is, "winlogon.ex" becomes "winlogon...", and a name
// with no dot gets the dots at its end unless it is System.
std::u16string
ShownProcessName(const std::u16string &name)
{
   size_t dot = name.rfind(u'.');
   if (dot != std::u16string::npos) {
      return HaldenEqualNoCase(name.substr(dot), STR_EXE_EXTENSION) ? name
                                                                    : name.substr(0, dot) + u"...";
   }
   return HaldenEqualNoCase(name, u"System") ? name : name + u"...";
}

// Splits at the last colon: "box : 902" gives host "box" and port 902, and text without a colon
// gives port 0. On failure port is untouched but host is already set, and StartPrepare uses it in
// its error text.
bool
ParseReplayHost(const std::u16string &text, std::u16string *host, int32_t *port)
{
   size_t colon = text.rfind(u':');
   if (colon == std::u16string::npos) {
      *host = text;
      *port = 0;
      return true;
   }
   *host = text.substr(0, colon);
   while (!host->empty() && iswspace(host->back())) {   /* blanks before the colon */
      host->pop_back();
   }
   std::u16string digits = StripWhiteSpace(text.substr(colon + 1));
   /* A decimal number: digits only, after an optional sign; nothing else counts. */
   size_t at = 0;
   bool negative = false;
   if (at < digits.size() && (digits[at] == u'-' || digits[at] == u'+')) {
      negative = digits[at] == u'-';
      at++;
   }
   // Nothing after the colon, or a sign alone, is refused rather than read as port 0.
   if (at >= digits.size()) {
      return false;
   }
   int64_t value = 0;
   for (; at < digits.size(); at++) {
      if (digits[at] < u'0' || digits[at] > u'9') {
         return false;
      }
      // The cap keeps a digit string of any length from overflowing. It lies far above 65535, so a
      // capped value still fails the range test: 99999999 stops at 1000000 and is refused.
      value = std::min<int64_t>(value * 10 + (digits[at] - u'0'), 1000000);
   }
   if (negative) {
      value = -value;
   }
   // The sign is applied first, so -5 is refused while -0 passes as port 0, the same result as
   // text without a colon.
   if (value < 0 || value > 65535) {
      return false;
   }
   *port = static_cast<int32_t>(value);
   return true;
}

// Gives the snapshots in order of elapsed time, each as its index in the given list and the label
// to show. The index refers to the unsorted list, which is how FindSnapshotHandle gets from a
// label back to a handle.
std::vector<std::pair<size_t, std::u16string>>
LabelReplaySnapshots(const SnapshotList &list)
{
   // Indices are sorted instead of the list, which stays unchanged.
   std::vector<size_t> order(list.Size());
   for (size_t i = 0; i < order.size(); i++) {
      order[i] = i;
   }
   // The stable sort keeps snapshots with equal times in the order they were enumerated, so their
   // numbering does not vary between calls.
   std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return list[a].elapsedTime < list[b].elapsedTime;
   });
   std::vector<std::pair<size_t, std::u16string>> labels;
   std::u16string previous;
   int counter = 0;
   for (size_t i : order) {
      const SnapshotInfo &info = list[i];
      // A snapshot at time zero gets no label; LoadSnapshotList adds its own entry for the start
      // of the recording.
      if (info.elapsedTime == 0) {
         continue;
      }
      // The division turns the time into whole seconds: 3725000000 becomes 3725, shown as
      // (01:02:05).
      uint64_t s = info.elapsedTime / 1000000;
      char time[48];
      snprintf(time, sizeof time, " (%02d:%02d:%02d)", static_cast<int>(s / 3600),
               static_cast<int>((s % 3600) / 60), static_cast<int>(s % 60));
      std::u16string label = info.displayName + TextFromUtf8(time);
      // The comparison is with the last unnumbered label, so a run of three equal ones becomes "A
      // (00:00:05)", "A (00:00:05)(1)" and "A (00:00:05)(2)". FindSnapshotHandle searches by label
      // text, so twins need different texts.
      if (label == previous) {
         counter++;
         labels.emplace_back(i, label + u"(" + Number(counter) + u")");
      } else {
         previous = label;
         counter = 0;
         labels.emplace_back(i, label);
      }
   }
   return labels;
}

/* ---- Template -------------------------------------------------------- */

void
AttachReplayDlg_AddResources(void)
{
   const uint32_t edit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
   // Sorting is added only for the mode and machine lists. The recording and snapshot lists keep
   // insertion order, and the snapshot list depends on it: its entry 0 must stay the start of the
   // recording.
   const uint32_t combo = static_cast<uint32_t>(CBS_DROPDOWNLIST) | WS_VSCROLL | WS_TABSTOP;
   const uint32_t button = BS_PUSHBUTTON | WS_TABSTOP;
   // The local combo boxes and the remote edit fields for machine, recording and snapshot start at
   // the same positions. ShowMode keeps one set visible at a time, so a change to one position
   // needs the same change to its partner.
   PlatDlgTemplate t = HaldenDialogTemplate("Attach to Process in Recording", kSmallDlgStyle, 300, 250, {});
   t.items = {
      {-1, "STATIC", 0, 7, 9, 80, 8, "&Local or Remote:"},
      {IDC_REPLAY_MODE, "COMBOBOX", combo | CBS_SORT, 90, 7, 203, 60, ""},
      {-1, "STATIC", 0, 7, 27, 80, 8, "Remote &Machine:"},
      {IDC_REPLAY_REMOTE_MACHINE, "EDIT", edit, 90, 25, 100, 14, ""},
      {-1, "STATIC", 0, 196, 27, 40, 8, "&Passcode:"},
      {IDC_REPLAY_PASSCODE, "EDIT", edit | ES_PASSWORD, 238, 25, 55, 14, ""},
      {-1, "STATIC", 0, 7, 45, 80, 8, "&Virtual Machine:"},
      {IDC_REPLAY_VM_COMBO, "COMBOBOX", combo | CBS_SORT, 90, 43, 150, 60, ""},
      {IDC_REPLAY_REMOTE_VM, "EDIT", edit, 90, 43, 150, 14, ""},
      {IDC_REPLAY_BROWSE, "BUTTON", button, 243, 43, 50, 14, "&Browse..."},
      {-1, "STATIC", 0, 7, 63, 80, 8, "&Recording:"},
      {IDC_REPLAY_RECORDING_COMBO, "COMBOBOX", combo, 90, 61, 203, 60, ""},
      {IDC_REPLAY_REMOTE_RECORDING, "EDIT", edit, 90, 61, 203, 14, ""},
      {-1, "STATIC", 0, 7, 81, 80, 8, "Replay &Snapshot:"},
      {IDC_REPLAY_SNAPSHOT_COMBO, "COMBOBOX", combo, 90, 79, 203, 60, ""},
      {IDC_REPLAY_REMOTE_SNAPSHOT, "EDIT", edit, 90, 79, 203, 14, ""},
      {IDC_REPLAY_GET_PROCESSES, "BUTTON", button, 223, 97, 70, 14, "&Get Processes"},
      {-1, "BUTTON", 0x7 /* BS_GROUPBOX */, 7, 114, 286, 110, "Available Processes"},
      {IDC_REPLAY_PROCESS_LIST, "SysListView32",
       LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 14, 126, 272, 92,
       ""},
      {IDOK, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 189, 229, 50, 14, "&Attach"},
      {IDCANCEL, "BUTTON", button, 243, 229, 50, 14, "Cancel"},
   };
   PlatDlg_AddTemplate(IDD_ATTACH_REPLAY, t);
}

/* ---- The dialog ------------------------------------------------------ */

struct CAttachReplayDlg::WorkerInput {
   // The entry points are copied along with the texts so that the worker thread never reads the
   // dialog object.
   SetActiveFn setActive;
   PrepareFn prepare;
   // Counted references that belong to this input and are released when the worker ends, or by
   // StartPrepare if no thread starts. Both stay 0 for a remote machine.
   RuxHandle vm;
   RuxHandle snapshot;
   std::string vmPath, recording, snapshotName, searchPath;
   PlatHwnd notifyWindow;
   PlatHwnd dialog;
   // Sent back in lParam with the outcome, so the dialog can tell a current preparation from one
   // it has given up.
   uintptr_t generation;
};

// The settings are read at start and written back when the dialog ends, so the pointer must be
// valid for the dialog's whole life. The two managers may be null, and a null library leaves the
// dialog with its main controls disabled.
CAttachReplayDlg::CAttachReplayDlg(CConfigMgr *cfgMgr, CPrefMgr *prefMgr, PlatHwnd notifyWindow,
                                   PlatModule library, const std::u16string &exeName,
                                   const std::u16string &exePath,
                                   const std::u16string &hostSearchPath,
                                   ReplayAttachSettings *settings)
   : CSmallDlg(IDD_ATTACH_REPLAY), m_cfgMgr(cfgMgr), m_prefMgr(prefMgr),
     m_notifyWindow(notifyWindow), m_library(library), m_exeName(exeName), m_exePath(exePath),
     m_hostSearchPath(hostSearchPath), m_settings(settings)
{
}

CAttachReplayDlg::~CAttachReplayDlg()
{
   // Joining also closes the thread handle, which is otherwise kept until the next preparation
   // starts.
   WaitForWorker();
   Rux_ReleaseHandle(m_vm);
}

// Blocks the calling UI thread without a time limit. The worker posts its outcome instead of
// sending it, so it does not need this thread to answer before it can finish. Clearing the handle
// makes a second call do nothing.
void
CAttachReplayDlg::WaitForWorker()
{
   if (m_worker != 0) {
      PlatWait_One(m_worker, 0xFFFFFFFFu);   /* a cancelled preparation ends at once */
      PlatHandle_Close(m_worker);
      m_worker = 0;
   }
}

std::u16string
CAttachReplayDlg::ComboText(int32_t id)
{
   PlatHwnd combo = Item(id);
   return GetComboItemText(combo, PlatWnd_Send(combo, CB_GETCURSEL, 0, 0));   /* none selected: CB_ERR */
}

// The search starts before the first entry, covers the whole list and ignores case. With no match
// it returns a negative value, and passing that on clears the selection.
intptr_t
CAttachReplayDlg::SelectNoCase(int32_t id, const std::u16string &text)
{
   intptr_t found = PlatWnd_Send(Item(id), CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                                 reinterpret_cast<intptr_t>(text.c_str()));
   PlatWnd_Send(Item(id), CB_SETCURSEL, static_cast<uintptr_t>(found), 0);
   return found;
}

// Both buttons change together because Attach can start a preparation too, when no process list
// has been fetched.
void
CAttachReplayDlg::EnablePrepare(bool enable)
{
   PlatWnd_Enable(Item(IDC_REPLAY_GET_PROCESSES), enable);
   PlatWnd_Enable(Item(IDOK), enable);
}

// Finds the library's functions, fills both the local and the remote fields, then shows the set
// for the chosen mode. The values come from the active configuration the first time and from the
// saved settings once SaveSettings has run.
intptr_t
CAttachReplayDlg::OnInitDialog()
{
   const int32_t disabled[] = {IDC_REPLAY_MODE,          IDC_REPLAY_REMOTE_MACHINE, IDC_REPLAY_PASSCODE,
                               IDC_REPLAY_VM_COMBO,      IDC_REPLAY_RECORDING_COMBO, IDC_REPLAY_SNAPSHOT_COMBO,
                               IDC_REPLAY_GET_PROCESSES, IDC_REPLAY_BROWSE,         IDOK};
   // Everything starts disabled, so the early return for an incomplete library leaves no way to
   // start a replay; later steps enable what they have filled.
   for (int32_t id : disabled) {
      PlatWnd_Enable(Item(id), false);
   }
   for (int32_t id : {IDC_REPLAY_REMOTE_VM, IDC_REPLAY_REMOTE_RECORDING, IDC_REPLAY_REMOTE_SNAPSHOT}) {
      PlatWnd_Show(Item(id), SW_HIDE);
   }
   const struct {
      void **slot;
      const char *name;
   } entries[] = {
      {reinterpret_cast<void **>(&m_prepare), "ILib_PrepareToDebug"},
      {reinterpret_cast<void **>(&m_cancel), "ILib_CancelReplay"},
      {reinterpret_cast<void **>(&m_attach), "ILib_AttachToProcess"},
      {reinterpret_cast<void **>(&m_getProcInfo), "ILib_GetProcInfo"},
      {reinterpret_cast<void **>(&m_connect), "ILib_Connect"},
      {reinterpret_cast<void **>(&m_disconnect), "ILib_Disconnect"},
      {reinterpret_cast<void **>(&m_setActive), "ILib_SetActive"},
   };
   bool complete = m_library != nullptr;
   // Each address is written into its member through the table. One missing function makes the
   // whole set unusable.
   for (const auto &e : entries) {
      *e.slot = m_library != nullptr ? PlatDynLib_GetProc(m_library, e.name) : nullptr;
      complete = complete && *e.slot != nullptr;
   }
   if (!complete) {
      HALDEN_REPORT("ILib function was not found in tovi.dll", E_FAIL, true);
      // This one member serves as the flag for a usable library: StartPrepare, ResetReplay and
      // OnOK return at once when it is null, before they call any of the other entry points.
      m_prepare = nullptr;   /* nothing of the library is used */
      return 1;
   }
   CConfiguration *active = m_cfgMgr != nullptr ? m_cfgMgr->GetActiveConfig() : nullptr;
   // The configuration holds no remote snapshot here, so that field stays empty in this branch;
   // the saved settings fill it too.
   if (m_settings->useConfig) {
      if (active != nullptr) {
         m_remote = PropValue(active, PROP_REMOTEREPLAY_FLAG) == STR_REPLAY_REMOTE;
         SetWindowText16(Item(IDC_REPLAY_REMOTE_MACHINE), PropValue(active, PROP_REMOTEREPLAY_MACHINE));
         std::u16string user, passcode;
         if (DecryptUserData(PropValue(active, PROP_REMOTEREPLAY_CREDENTIALS), &user, &passcode)) {
            SetWindowText16(Item(IDC_REPLAY_PASSCODE), passcode);
         }
         // Stands outside the test so that the local copy is also overwritten when decryption
         // reports failure.
         SmallDlgs_Wipe(passcode);
         SetWindowText16(Item(IDC_REPLAY_REMOTE_VM), PropValue(active, PROP_REMOTEREPLAY_VM));
         SetWindowText16(Item(IDC_REPLAY_REMOTE_RECORDING),
                           PropValue(active, PROP_REMOTERECORDINGTOREPLAY));
      }
   } else {
      m_remote = m_settings->remote;
      SetWindowText16(Item(IDC_REPLAY_REMOTE_MACHINE), m_settings->remoteMachine);
      SetWindowText16(Item(IDC_REPLAY_PASSCODE), m_settings->passcode);
      SetWindowText16(Item(IDC_REPLAY_REMOTE_VM), m_settings->remoteVmPath);
      SetWindowText16(Item(IDC_REPLAY_REMOTE_RECORDING), m_settings->remoteRecording);
      SetWindowText16(Item(IDC_REPLAY_REMOTE_SNAPSHOT), m_settings->remoteSnapshot);
   }
   // Must come before ShowMode. It enables Browse and sets the machine path, the recording and the
   // button state from the local lists; for remote mode, ShowMode then replaces all of these.
   LoadVMHistory(m_settings->useConfig);

   PlatHwnd mode = Item(IDC_REPLAY_MODE);
   PlatWnd_Enable(mode, true);
   for (uint32_t id : {IDS_REPLAY_LOCAL, IDS_REPLAY_REMOTE}) {
      std::u16string text = LoadResourceString(id);
      PlatWnd_Send(mode, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(text.c_str()));
   }
   PlatWnd_Send(mode, CB_SETCURSEL, m_remote ? 1 : 0, 0);
   ShowMode(m_remote);

   PlatHwnd list = Item(IDC_REPLAY_PROCESS_LIST);
   PlatWnd_Send(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP | LVS_EX_INFOTIP);
   ResetProcessList();
   PlatWnd_SetForeground(m_hWnd);
   return 1;
}

/* Empties a list view of its rows and columns. */
static void
EmptyList(PlatHwnd list)
{
   PlatWnd_Send(list, LVM_DELETEALLITEMS, 0, 0);
   // Removes column 0 repeatedly, as the next column moves into its place, until the control
   // reports that none is left.
   while (PlatWnd_Send(list, LVM_DELETECOLUMN, 0, 0) != 0) {
   }
}

// Puts the list back to its state before any preparation: one column and one placeholder row that
// names the wanted executable.
void
CAttachReplayDlg::ResetProcessList()
{
   PlatHwnd list = Item(IDC_REPLAY_PROCESS_LIST);
   EmptyList(list);
   std::u16string title = LoadResourceString(IDS_COLUMN_PROCESS);
   PlatLvColumn column{LVCF_TEXT | LVCF_FMT, LVCFMT_LEFT, 0, title.data(), 0, 0};
   PlatWnd_Send(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<intptr_t>(&column));
   // For the last column this width means all the space that remains in the control.
   PlatWnd_Send(list, LVM_SETCOLUMNWIDTH, 0, LVSCW_AUTOSIZE_USEHEADER);
   std::u16string placeholder = FormatResourceString(IDS_PROCESS_PLACEHOLDER, {m_exeName});
   PlatLvItem row{LVIF_TEXT, 0, 0, 0, 0, placeholder.data(), 0, 0, 0};
   PlatWnd_Send(list, LVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&row));
   // More than appearance: OnOK takes a disabled list to mean that no processes have been fetched,
   // and then starts a preparation instead of attaching.
   PlatWnd_Enable(list, false);
}

// Switching to local does not enable Browse or reload the lists. LoadVMHistory does both, so
// OnModeChanged calls it afterwards.
void
CAttachReplayDlg::ShowMode(bool remote)
{
   PlatWnd_Enable(Item(IDC_REPLAY_REMOTE_MACHINE), remote);
   PlatWnd_Enable(Item(IDC_REPLAY_PASSCODE), remote);
   for (int32_t id : {IDC_REPLAY_REMOTE_VM, IDC_REPLAY_REMOTE_RECORDING, IDC_REPLAY_REMOTE_SNAPSHOT}) {
      PlatWnd_Show(Item(id), remote ? SW_SHOW : SW_HIDE);
   }
   for (int32_t id : {IDC_REPLAY_VM_COMBO, IDC_REPLAY_RECORDING_COMBO, IDC_REPLAY_SNAPSHOT_COMBO}) {
      PlatWnd_Show(Item(id), remote ? SW_HIDE : SW_SHOW);
   }
   if (remote) {
      PlatWnd_Enable(Item(IDC_REPLAY_BROWSE), false);
      TakeRemoteTexts();
   }
}

// In remote mode the machine path and recording members follow the edit fields. All three texts
// read here are required; the passcode and the snapshot are optional and are read only when a
// preparation starts.
void
CAttachReplayDlg::TakeRemoteTexts()
{
   m_remoteMachine = WindowText16(Item(IDC_REPLAY_REMOTE_MACHINE));
   m_vmPath = WindowText16(Item(IDC_REPLAY_REMOTE_VM));
   m_recording = WindowText16(Item(IDC_REPLAY_REMOTE_RECORDING));
   EnablePrepare(!m_remoteMachine.empty() && !m_vmPath.empty() && !m_recording.empty());
}

// Fills the machine list from the stored history, selects an entry and loads the two lists that
// depend on it. useConfig decides whether the selections come from the active configuration or
// from the saved settings.
void
CAttachReplayDlg::LoadVMHistory(bool useConfig)
{
   PlatHwnd combo = Item(IDC_REPLAY_VM_COMBO);
   PlatWnd_Send(combo, CB_RESETCONTENT, 0, 0);
   PlatWnd_Enable(Item(IDC_REPLAY_BROWSE), true);
   PlatWnd_Enable(combo, false);
   std::u16string history = m_prefMgr != nullptr ? m_prefMgr->GetPref(PREF_VMHISTORY_REPLAY) : u"";
   if (history.empty()) {
      return;
   }
   size_t at = 0;
   // Empty pieces are skipped: "a;;b" gives a and b. After the last piece the position is one past
   // the size, which ends the loop.
   while (at <= history.size()) {
      size_t end = history.find(u';', at);
      if (end == std::u16string::npos) {
         end = history.size();
      }
      if (end > at) {
         std::u16string piece = history.substr(at, end - at);
         PlatWnd_Send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(piece.c_str()));
      }
      at = end + 1;
   }
   PlatWnd_Enable(combo, true);
   CConfiguration *active = m_cfgMgr != nullptr ? m_cfgMgr->GetActiveConfig() : nullptr;
   if (useConfig) {
      bool found = false;
      std::u16string vm = PropValue(active, PROP_REPLAY_VM, &found);
      // Without a configured machine the first entry is taken. A configured one that is not in the
      // history leaves nothing selected.
      if (active == nullptr || !found) {
         PlatWnd_Send(combo, CB_SETCURSEL, 0, 0);
      } else {
         SelectNoCase(IDC_REPLAY_VM_COMBO, vm);
      }
   } else {
      SelectNoCase(IDC_REPLAY_VM_COMBO, m_settings->vm);
   }
   m_vmPath = ComboText(IDC_REPLAY_VM_COMBO);
   // The order matters: this call sets both the recordings and the selected recording that
   // LoadSnapshotList looks up. The configuration holds no snapshot, so useConfig there means
   // taking the first entry.
   LoadRecordingList(m_vmPath, useConfig);
   LoadSnapshotList(m_recording, useConfig);
}

// Opens the machine and lists its recordings. The old recordings, selection and handle are dropped
// first, so an early return leaves nothing of the previous machine behind.
void
CAttachReplayDlg::LoadRecordingList(const std::u16string &path, bool useConfig)
{
   HaldenWaitCursor wait;
   PlatHwnd combo = Item(IDC_REPLAY_RECORDING_COMBO);
   PlatWnd_Send(combo, CB_RESETCONTENT, 0, 0);
   m_recordings.reset();
   m_recording.clear();
   Rux_ReleaseHandle(m_vm);
   m_vm = 0;
   if (path.empty()) {
      return;
   }
   if (OpenVM(path, &m_vm) != 0) {
      m_vm = 0;
      HALDEN_REPORT(PlatCom_BstrToUtf8(
                       FormatMessageText(u"Failed to open vm handle for '%1' vm.", {path}).c_str())
                       .c_str(),
                    E_FAIL, true);
   } else {
      m_recordings = std::make_unique<SnapshotList>();
      EnumerateSnapshots(m_vm, true, false, m_recordings.get());
      for (size_t i = 0; i < m_recordings->Size(); i++) {
         PlatWnd_Send(combo, CB_ADDSTRING, 0,
                      reinterpret_cast<intptr_t>((*m_recordings)[i].displayName.c_str()));
      }
   }
   // Covers both a machine that could not be opened and one without recordings.
   if (m_recordings == nullptr || m_recordings->Size() == 0) {
      PlatWnd_Enable(combo, false);
      return;
   }
   PlatWnd_Enable(combo, true);
   CConfiguration *active = m_cfgMgr != nullptr ? m_cfgMgr->GetActiveConfig() : nullptr;
   if (useConfig) {
      bool haveVm = false, haveRecording = false;
      std::u16string vm = PropValue(active, PROP_REPLAY_VM, &haveVm);
      std::u16string recording = PropValue(active, PROP_RECORDINGTOREPLAY, &haveRecording);
      // A configured recording counts only for the machine it was configured with; for another
      // machine the first recording is selected.
      if (haveVm && haveRecording && HaldenEqualNoCase(vm, path)) {
         SelectNoCase(IDC_REPLAY_RECORDING_COMBO, recording);
      } else {
         PlatWnd_Send(combo, CB_SETCURSEL, 0, 0);
      }
   } else {
      SelectNoCase(IDC_REPLAY_RECORDING_COMBO, m_settings->recording);
   }
   m_recording = ComboText(IDC_REPLAY_RECORDING_COMBO);
}

void
CAttachReplayDlg::LoadSnapshotList(const std::u16string &recording, bool useFirst)
{
   HaldenWaitCursor wait;
   // Any running preparation belongs to the previous choice. This must precede the EnablePrepare
   // calls below, because the reset enables the buttons and would undo the disabling when there is
   // no recording.
   ResetReplay();
   PlatHwnd combo = Item(IDC_REPLAY_SNAPSHOT_COMBO);
   PlatWnd_Send(combo, CB_RESETCONTENT, 0, 0);
   m_snapshots.reset();
   m_snapshotLabels.clear();
   m_snapshot.clear();
   const SnapshotInfo *chosen = nullptr;
   // The name must match exactly here, case included, and the first of several recordings with the
   // same name is used.
   for (size_t i = 0; m_recordings != nullptr && i < m_recordings->Size() && chosen == nullptr; i++) {
      if ((*m_recordings)[i].displayName == recording) {
         chosen = &(*m_recordings)[i];
      }
   }
   if (chosen == nullptr || chosen->handle == 0) {
      PlatWnd_Enable(combo, false);
      EnablePrepare(false);
      return;
   }
   std::u16string start = LoadResourceString(IDS_RECORDING_START);
   // This entry must be added first: FindSnapshotHandle treats index 0 as the start of the
   // recording and returns no snapshot for it.
   PlatWnd_Send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(start.c_str()));
   m_snapshots = std::make_unique<SnapshotList>();
   WalkChildSnapshots(chosen->handle, false, true, m_snapshots.get());
   m_snapshotLabels = LabelReplaySnapshots(*m_snapshots);
   for (const auto &[index, label] : m_snapshotLabels) {
      PlatWnd_Send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(label.c_str()));
   }
   PlatWnd_Enable(combo, true);
   EnablePrepare(true);
   if (useFirst) {
      PlatWnd_Send(combo, CB_SETCURSEL, 0, 0);
   } else {
      SelectNoCase(IDC_REPLAY_SNAPSHOT_COMBO, m_settings->snapshot);
   }
   m_snapshot = ComboText(IDC_REPLAY_SNAPSHOT_COMBO);
}

void
CAttachReplayDlg::OnVMChanged(const std::u16string &path)
{
   // Choosing the same machine again, in whatever case, must not reopen it or cancel a running
   // preparation.
   if (HaldenEqualNoCase(path, m_vmPath)) {
      return;
   }
   m_vmPath = path;
   LoadRecordingList(path, true);
   LoadSnapshotList(m_recording, true);
}

void
CAttachReplayDlg::OnBrowse()
{
   std::u16string path;
   char16_t filter[512];
   LoadFileFilter(IDS_QOR_FILTER, filter, 512);
   if (!BrowseForFile(u"qor", m_vmPath, filter, m_hWnd, &path)) {
      return;
   }
   PlatHwnd combo = Item(IDC_REPLAY_VM_COMBO);
   // A negative result means the path is not listed yet. Only then is it added to the list and the
   // stored history, which keeps repeated browsing from piling up duplicates.
   if (PlatWnd_Send(combo, CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                    reinterpret_cast<intptr_t>(path.c_str())) < 0) {
      PlatWnd_Send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(path.c_str()));
      PlatWnd_Enable(combo, true);
      if (m_prefMgr != nullptr) {
         std::u16string history = m_prefMgr->GetPref(PREF_VMHISTORY_REPLAY);
         m_prefMgr->SetPref(PREF_VMHISTORY_REPLAY, history.empty() ? path : history + u";" + path);
         HALDEN_CALL_AS(m_prefMgr->SavePrefs(), "m_pPrefMgr->SavePrefs()");
      }
   }
   SelectNoCase(IDC_REPLAY_VM_COMBO, path);
   // Selecting an entry by message sends no change notification, so the dependent lists have to be
   // reloaded explicitly.
   OnVMChanged(path);
}

void
CAttachReplayDlg::OnModeChanged()
{
   PlatHwnd mode = Item(IDC_REPLAY_MODE);
   if (PlatWnd_Send(mode, CB_GETCURSEL, 0, 0) < 0) {
      return;
   }
   // The mode is read from the text because the list is sorted, which leaves the position of an
   // entry to its wording.
   bool remote = ComboText(IDC_REPLAY_MODE) == LoadResourceString(IDS_REPLAY_REMOTE);
   // Saved before any list is reloaded: LoadVMHistory empties the local lists and then restores
   // their selections from these settings. Saving also clears useConfig, so the reload below never
   // goes back to the configuration.
   SaveSettings();
   if (remote == m_remote) {
      return;
   }
   m_remote = remote;
   ShowMode(remote);
   if (!remote) {
      LoadVMHistory(m_settings->useConfig);
   }
}

// Zero means replay from the start. It is returned for the first entry, index 0, as well as for no
// selection, index -1.
RuxHandle
CAttachReplayDlg::FindSnapshotHandle()
{
   if (m_snapshots == nullptr || PlatWnd_Send(Item(IDC_REPLAY_SNAPSHOT_COMBO), CB_GETCURSEL, 0, 0) <= 0) {
      return 0;
   }
   for (const auto &[index, label] : m_snapshotLabels) {
      if (label == m_snapshot) {
         return (*m_snapshots)[index].handle;
      }
   }
   return 0;
}

// Connects first in remote mode, then hands all inputs to a worker thread so that the preparation
// does not block the dialog. The outcome comes back as a posted message to ProcessWindowMessage.
void
CAttachReplayDlg::StartPrepare()
{
   if (m_prepare == nullptr) {
      return;
   }
   if (m_remote) {
      std::u16string host;
      int32_t port = 0;
      bool connected = false;
      {
         // The inner block ends the wait cursor before the error box can appear.
         HaldenWaitCursor wait;
         bool valid = ParseReplayHost(WindowText16(Item(IDC_REPLAY_REMOTE_MACHINE)), &host, &port);
         if (valid) {
            std::string passcode = PlatCom_BstrToUtf8(WindowText16(Item(IDC_REPLAY_PASSCODE)).c_str());
            connected = m_connect(PlatCom_BstrToUtf8(host.c_str()).c_str(), port, 0, passcode.c_str()) != 0;
            SmallDlgs_Wipe(passcode);
         }
      }
      // An unreadable address and a refused connection end in the same message, with whatever host
      // text was parsed.
      if (!connected) {
         ErrorBox(FormatResourceString(IDS_PROXY_CONNECT_FAILED, {host}), LoadResourceString(IDS_CAPTION),
                  reinterpret_cast<void *>(m_hWnd));
         return;
      }
   } else {
      m_snapshotHandle = FindSnapshotHandle();
   }
   // Also closes the handle of a worker that has already finished; the assignment below would
   // otherwise lose it.
   WaitForWorker();   /* a reset preparation has ended, or ends now */
   auto *input = new WorkerInput{m_setActive, m_prepare, 0, 0, {}, {}, {}, {}, m_notifyWindow,
                                 m_hWnd, ++m_generation};
   if (m_remote) {
      std::u16string name = StripWhiteSpace(WindowText16(Item(IDC_REPLAY_REMOTE_SNAPSHOT)));
      // The wording for the start of the recording may be typed into the field and then counts as
      // no snapshot, the same as leaving it empty.
      if (HaldenEqualNoCase(name, LoadResourceString(IDS_RECORDING_START))) {
         name.clear();
      }
      input->snapshotName = PlatCom_BstrToUtf8(name.c_str());
   } else {
      input->vm = m_vm;
      input->snapshot = m_snapshotHandle;
   }
   input->vmPath = PlatCom_BstrToUtf8(m_vmPath.c_str());
   input->recording = PlatCom_BstrToUtf8(m_recording.c_str());
   input->searchPath = PlatCom_BstrToUtf8(m_hostSearchPath.c_str());
   /* The worker's own references: Cancel or the dialog's end never free what it passes on. */
   Rux_AddRefHandle(input->vm);
   // Both references are taken before the thread exists, since the worker may finish and release
   // them before the create call returns.
   Rux_AddRefHandle(input->snapshot);
   m_worker = PlatThread_Create(&CAttachReplayDlg::PrepareWorker, input, 0, nullptr);
   // On success the input belongs to the worker. If no thread was created, the references and the
   // memory have to be given back here.
   if (m_worker == 0) {
      Rux_ReleaseHandle(input->vm);
      Rux_ReleaseHandle(input->snapshot);
      delete input;
      return;
   }
   // Set when the preparation starts, not when it succeeds, so that ResetReplay can cancel one
   // still running. The outcome cannot be handled before this, as its message waits until the UI
   // thread returns to its loop.
   m_prepared = true;
   EnablePrepare(false);
   PlatWnd_Enable(Item(IDC_REPLAY_MODE), false);
}

// Runs on its own thread, uses only its input and frees that on return.
uint32_t
CAttachReplayDlg::PrepareWorker(void *arg)
{
   std::unique_ptr<WorkerInput> in(static_cast<WorkerInput *>(arg));
   in->setActive(1);
   uint32_t error[2] = {0, 0};
   int32_t ok = in->prepare(0, in->vm, in->snapshot, in->vmPath.c_str(), in->recording.c_str(),
                            in->snapshotName.empty() ? nullptr : in->snapshotName.c_str(),
                            static_cast<uintptr_t>(in->notifyWindow), in->searchPath.c_str(), error);
   // Success needs a nonzero return and both error words at zero. On failure only the first word
   // reaches the dialog.
   if (ok != 0 && error[0] == 0 && error[1] == 0) {
      PlatWnd_Post(in->dialog, WM_REPLAY_PREPARED, 0, static_cast<intptr_t>(in->generation));
   } else if (PlatWnd_IsWindow(in->dialog)) {
      PlatWnd_Post(in->dialog, WM_REPLAY_PREPARE_FAILED, error[0], static_cast<intptr_t>(in->generation));
   }
   // Released only after the preparation has returned, so the handles stay valid throughout it
   // even if the dialog gave up its own.
   Rux_ReleaseHandle(in->vm);
   Rux_ReleaseHandle(in->snapshot);
   return 0;
}

// Replaces the placeholder with the processes the library reports and selects the one matching the
// wanted executable, or the first row if none does.
void
CAttachReplayDlg::FillProcessList()
{
   PlatHwnd list = Item(IDC_REPLAY_PROCESS_LIST);
   EmptyList(list);
   std::u16string nameTitle = LoadResourceString(IDS_COLUMN_PROCESS);
   std::u16string pidTitle = LoadResourceString(IDS_COLUMN_PID);
   PlatLvColumn nameColumn{LVCF_TEXT | LVCF_WIDTH | LVCF_FMT, LVCFMT_LEFT, 350, nameTitle.data(), 0, 0};
   PlatLvColumn pidColumn{LVCF_TEXT | LVCF_FMT, LVCFMT_LEFT, 0, pidTitle.data(), 0, 1};
   PlatWnd_Send(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<intptr_t>(&nameColumn));
   PlatWnd_Send(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<intptr_t>(&pidColumn));
   PlatWnd_Send(list, LVM_SETCOLUMNWIDTH, 1, LVSCW_AUTOSIZE_USEHEADER);

   int32_t rows = 0, match = -1;
   char name[kNameBuffer];
   uint32_t pid = 0;
   // The first argument is 1 for the first call and 0 for the following ones; the loop ends at the
   // first nonzero return.
   for (int32_t first = 1; m_getProcInfo(first, &pid, name, kNameBuffer) == 0; first = 0) {
      name[kNameBuffer - 1] = 0;
      size_t length = strlen(name);
      // The line end has to go before the extension is checked, or a complete name would be taken
      // for a cut-off one.
      if (length > 0 && name[length - 1] == '\n') {
         name[length - 1] = 0;
      }
      std::u16string shown = ShownProcessName(TextFromUtf8(name));
      // The number is shown as signed and OnRowSelected turns it back: 4294967292 appears as -4
      // and becomes 4294967292 again on the cast.
      std::u16string id = Number(static_cast<int32_t>(pid));
      PlatLvItem row{LVIF_TEXT, rows, 0, 0, 0, shown.data(), 0, 0, 0};
      int32_t at = static_cast<int32_t>(PlatWnd_Send(list, LVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&row)));
      PlatLvItem cell{LVIF_TEXT, at, 1, 0, 0, id.data(), 0, 0, 0};
      PlatWnd_Send(list, LVM_SETITEMTEXTW, static_cast<uintptr_t>(at), reinterpret_cast<intptr_t>(&cell));
      // When several rows match, the last one is selected.
      if (MatchProcessName(shown, m_exeName)) {
         match = at;
      }
      rows++;
   }
   if (rows > 0) {
      // From here on OnOK attaches instead of preparing again.
      PlatWnd_Enable(list, true);
      int32_t chosen = match >= 0 ? match : 0;
      PlatLvItem state{LVIF_STATE, chosen, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED,
                       nullptr, 0, 0, 0};
      // The new selection makes the control send its change notification, which leads to
      // OnRowSelected. That stores the name and process number and enables Attach.
      PlatWnd_Send(list, LVM_SETITEMSTATE, static_cast<uintptr_t>(chosen), reinterpret_cast<intptr_t>(&state));
      PlatWnd_SetFocus(list);
      PlatWnd_Send(list, LVM_ENSUREVISIBLE, static_cast<uintptr_t>(chosen), 0);
      // Measured again now that the rows are in, as a scroll bar may have taken part of the width.
      PlatWnd_Send(list, LVM_SETCOLUMNWIDTH, 1, LVSCW_AUTOSIZE_USEHEADER);
   }
   // Set when Attach was pressed before there was a list. It is cleared before acting, so it
   // completes one request only.
   if (m_autoAttach) {
      m_autoAttach = false;
      if (match < 0) {
         ErrorBox(FormatResourceString(IDS_NO_MATCHING_PROCESS, {m_exeName}), LoadResourceString(IDS_CAPTION),
                  reinterpret_cast<void *>(m_hWnd));
      } else {
         // Posted rather than called, so the attach starts after this method has finished.
         PlatWnd_Post(m_hWnd, WM_COMMAND, PlatCtl_CommandParam(IDOK, BN_CLICKED), 0);
      }
   }
}

// The list is the only place where the process numbers are kept, so both values are read back from
// the row's text.
void
CAttachReplayDlg::OnRowSelected(int32_t row)
{
   PlatHwnd list = Item(IDC_REPLAY_PROCESS_LIST);
   char16_t text[kNameBuffer + 1] = {};
   PlatLvItem cell{LVIF_TEXT, row, 0, 0, 0, text, static_cast<int32_t>(kNameBuffer + 1), 0, 0};
   PlatWnd_Send(list, LVM_GETITEMTEXTW, static_cast<uintptr_t>(row), reinterpret_cast<intptr_t>(&cell));
   m_selectedProcess = text;
   char16_t id[32] = {};
   PlatLvItem pidCell{LVIF_TEXT, row, 1, 0, 0, id, 32, 0, 0};
   PlatWnd_Send(list, LVM_GETITEMTEXTW, static_cast<uintptr_t>(row), reinterpret_cast<intptr_t>(&pidCell));
   m_selectedPid = static_cast<uint32_t>(strtol(PlatCom_BstrToUtf8(id).c_str(), nullptr, 10));
   // StartPrepare disabled this button; it returns once there is a process to attach to.
   PlatWnd_Enable(Item(IDOK), true);
}

void
CAttachReplayDlg::OnPrepareFailed(uint32_t error)
{
   if (!m_prepared) {
      return;
   }
   // A failure without an error code has no library text, so a general notice takes its place.
   std::u16string text = error != 0 ? TextFromUtf8(Rux_GetErrorText(error, nullptr))
                                    : LoadResourceString(IDS_FAILURE_NOTICE);
   ErrorBox(FormatResourceString(IDS_PREPARE_FAILED, {m_recording, text}), LoadResourceString(IDS_CAPTION),
            reinterpret_cast<void *>(m_hWnd));
   ResetReplay();
}

// Gives up the current preparation, running or finished, and returns the controls to their first
// state. It can be called when nothing was prepared, though in remote mode it still disconnects.
void
CAttachReplayDlg::ResetReplay()
{
   if (m_prepare == nullptr) {
      return;
   }
   if (m_prepared) {
      m_setActive(0);
      // Cancelling is what lets the worker's call return early; WaitForWorker later waits for that
      // without a limit.
      m_cancel();
      EnablePrepare(true);
      PlatWnd_Enable(Item(IDC_REPLAY_MODE), true);
      ResetProcessList();
      m_selectedPid = 0;
      m_prepared = false;
      // If the worker started as number 3 has already posted its message, the count is now 4 and
      // ProcessWindowMessage drops it.
      m_generation++;   /* a late outcome of that preparation is not this one's */
   }
   if (m_remote) {
      m_disconnect();
   }
}

// Stores the fields of both modes, whichever is showing, so switching back finds them again.
// Clearing useConfig makes later loads prefer these values to the configuration.
void
CAttachReplayDlg::SaveSettings()
{
   ReplayAttachSettings &s = *m_settings;
   s.useConfig = false;
   s.remote = m_remote;
   s.remoteMachine = WindowText16(Item(IDC_REPLAY_REMOTE_MACHINE));
   // The old passcode is overwritten first because assignment may leave its characters in memory.
   SmallDlgs_Wipe(s.passcode);
   s.passcode = WindowText16(Item(IDC_REPLAY_PASSCODE));
   s.remoteVmPath = WindowText16(Item(IDC_REPLAY_REMOTE_VM));
   s.remoteRecording = WindowText16(Item(IDC_REPLAY_REMOTE_RECORDING));
   s.remoteSnapshot = WindowText16(Item(IDC_REPLAY_REMOTE_SNAPSHOT));
   s.vm = ComboText(IDC_REPLAY_VM_COMBO);
   s.recording = ComboText(IDC_REPLAY_RECORDING_COMBO);
   s.snapshot = ComboText(IDC_REPLAY_SNAPSHOT_COMBO);
}

// With no process list yet, Attach starts a preparation and the attach follows once the list
// arrives. With a list, it checks the selected process against the executable, asks for another
// file if they differ, and attaches.
void
CAttachReplayDlg::OnOK()
{
   if (m_prepare == nullptr) {
      return;
   }
   if (!PlatWnd_IsEnabled(Item(IDC_REPLAY_PROCESS_LIST))) {
      m_autoAttach = true;
      StartPrepare();
      return;
   }
   if (!MatchProcessName(m_selectedProcess, m_exeName)) {
      sOkButtonText = LoadResourceString(IDS_CHOOSE_EXECUTABLE);
      // Limited to this thread and installed directly before the box, since the callback relabels
      // the first window to be activated.
      sActivateHook = PlatHook_Set(PLAT_WH_CBT, ActivateHook, nullptr, PlatThread_GetCurrentId());
      int answer = ShowMessageAndLog(LoadResourceString(IDS_PROCESS_MISMATCH), LoadResourceString(IDS_CAPTION),
                                     reinterpret_cast<void *>(m_hWnd), PLAT_MB_OKCANCEL | PLAT_MB_ICONERROR);
      if (sActivateHook != nullptr) {
         PlatHook_Unhook(sActivateHook);   /* the box was never activated */
         sActivateHook = nullptr;
      }
      if (answer != PLAT_IDOK) {
         return;
      }
      // Must be set before the file dialog opens, as FileNameCheck compares each accepted file
      // with it and keeps the dialog open on a mismatch.
      sCheckedProcess = m_selectedProcess;
      std::u16string path;
      char16_t filter[512];
      LoadFileFilter(IDS_EXE_FILTER, filter, 512);
      if (!BrowseForFile(u"exe", m_exePath, filter, m_hWnd, &path, FileNameCheck)) {
         return;
      }
      // Path and name are replaced together, so the file sent to the library and the name used for
      // matching stay the same program.
      m_exePath = path;
      size_t cut = path.find_last_of(u"\\/");
      m_exeName = cut == std::u16string::npos ? path : path.substr(cut + 1);
   }
   // Nonzero means attached. The replay is then left running and connected; only the failure path
   // below resets it.
   if (m_attach(PlatCom_BstrToUtf8(m_exePath.c_str()).c_str(), m_selectedPid) != 0) {
      SaveSettings();
      EndDialog(IDOK);
      return;
   }
   ErrorBox(FormatResourceString(IDS_REPLAY_ATTACH_FAILED, {m_selectedProcess}), LoadResourceString(IDS_CAPTION),
            reinterpret_cast<void *>(m_hWnd));
   ResetReplay();
   SaveSettings();
   EndDialog(IDCANCEL);
}

void
CAttachReplayDlg::OnCancel()
{
   ResetReplay();
   Rux_ReleaseHandle(m_vm);
   // Cleared so that the destructor does not release the same reference again. A worker still
   // running holds its own reference.
   m_vm = 0;
   SaveSettings();
   EndDialog(IDCANCEL);
}

bool
CAttachReplayDlg::OnCommand(uint32_t id, uint32_t code)
{
   if (code == CBN_SELCHANGE) {
      switch (id) {
      case IDC_REPLAY_VM_COMBO:
         OnVMChanged(ComboText(IDC_REPLAY_VM_COMBO));
         return true;
      case IDC_REPLAY_RECORDING_COMBO: {
         std::u16string text = ComboText(IDC_REPLAY_RECORDING_COMBO);
         // Selecting the same recording again must not cancel a preparation or rebuild the
         // snapshot list.
         if (text != m_recording) {
            m_recording = text;
            LoadSnapshotList(m_recording, true);
         }
         return true;
      }
      case IDC_REPLAY_SNAPSHOT_COMBO: {
         std::u16string text = ComboText(IDC_REPLAY_SNAPSHOT_COMBO);
         if (text != m_snapshot) {
            m_snapshot = text;
            // No handle is looked up here; StartPrepare finds it from the label. The running
            // preparation is for the old snapshot and is dropped.
            ResetReplay();
         }
         return true;
      }
      case IDC_REPLAY_MODE:
         OnModeChanged();
         return true;
      default:
         return false;
      }
   }
   if ((code == EN_UPDATE || code == EN_KILLFOCUS) &&
       (id == IDC_REPLAY_REMOTE_MACHINE || id == IDC_REPLAY_REMOTE_VM || id == IDC_REPLAY_REMOTE_RECORDING)) {
      // In local mode the machine path and recording hold the list selections, which texts from
      // the hidden edit fields must not replace.
      if (m_remote) {
         TakeRemoteTexts();
      }
      return true;
   }
   if (code == BN_CLICKED && id == IDC_REPLAY_BROWSE) {
      OnBrowse();
      return true;
   }
   if (code == BN_CLICKED && id == IDC_REPLAY_GET_PROCESSES) {
      StartPrepare();
      return true;
   }
   return false;
}

bool
CAttachReplayDlg::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                       intptr_t &result, uint32_t mapId)
{
   if (message == WM_REPLAY_PREPARED || message == WM_REPLAY_PREPARE_FAILED) {
      result = 0;
      // An outcome counts only if its number is current and a preparation is still active. Others
      // are consumed without effect, such as one posted just before a cancel.
      if (static_cast<uintptr_t>(lParam) == m_generation && m_prepared) {
         if (message == WM_REPLAY_PREPARED) {
            FillProcessList();
         } else {
            OnPrepareFailed(static_cast<uint32_t>(wParam));
         }
      }
      return true;
   }
   if (message == WM_NOTIFY) {
      auto *hdr = reinterpret_cast<const PlatNmHdr *>(lParam);
      // The code is checked before the cast below, because only this notification is known to
      // carry the larger list view structure.
      if (hdr != nullptr && hdr->idFrom == IDC_REPLAY_PROCESS_LIST && hdr->code == LVN_ITEMCHANGED) {
         auto *nm = reinterpret_cast<const PlatNmListView *>(lParam);
         // The control also reports focus changes and deselection. Only a row going from
         // unselected to selected is taken, so one selection is read once.
         if ((nm->uNewState & LVIS_SELECTED) != 0 && (nm->uOldState & LVIS_SELECTED) == 0) {
            OnRowSelected(nm->iItem);
         }
         result = 0;
         return true;
      }
   }
   return CSmallDlg::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}
