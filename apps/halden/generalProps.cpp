/*
 * generalProps.cpp --
 *
 *    The general pages of live debugging and of replay
 *    (halden/generalProps.h): building the rows, their handlers,
 *    LoadProperties and SaveProperties.
 *
 *    The rows are built from the configuration on show (the active one
 *    until LoadProperties shows another), so that a row built again after
 *    a change of machine or of the local/remote choice stays bound to the
 *    configuration the user is editing.
 */
#include "halden/generalProps.h"

#include <cstring>

#include "halden/configMgr.h"
#include "halden/prefMgr.h"
#include "halden/replayAdvancedProps.h"
#include "halden/snapshotUtils.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platCommonDialogs.h"
#include "platform/platFile.h"

namespace {

// Builds the grid rows of the live and replay pages, reacts to what the user does in them, and
// moves values between rows and a configuration. OnInitPage settles the mode, the property ids and
// the rows; after that OnRowCommand sends each notice to a row's handler, which checks the input,
// passes it on and rebuilds the rows that depend on it. Rebuilding goes by fixed row positions and
// by m_vmPath, m_remoteReplay and Source(), so these have to be up to date before a row is created
// again. LoadProperties binds the rows to another configuration and SaveProperties writes them
// back.
enum : uint32_t {
   IDS_BROWSE_ENTRY = 142,
   IDS_MONITOR_FILTER = 149,
   IDS_VM_FILTER = 150,
   IDS_GUEST_PATH_CHOICE = 232,
   IDS_DEFAULT_CHOICE = 233,
   IDS_SHARES_MALFORMED = 313,
   IDS_SHARE_NAME_BAD = 317,
   IDS_SHARE_FOLDER_BAD = 318,
   IDS_NO_RECORDING = 375,
   IDS_LOGIN_STORED = 538,
   IDS_LOGIN_NONE = 539,
   IDS_REPLAY_LOCAL = 573,
   IDS_REPLAY_REMOTE = 574,
};

// The test is that the path's attributes can be read; what kind of file it is, or whether it can
// be opened, is not looked at. An empty path answers false without asking the file system.
bool
NamesFile(const std::u16string &path)
{
   return !path.empty() &&
          PlatFile_GetAttributes(PlatCom_BstrToUtf8(path.c_str()).c_str()) != PLAT_INVALID_FILE_ATTRIBUTES;
}

/* String 538 with the user name in place of its "%s". */
std::u16string
LoginText(const std::u16string &userName)
{
   // A string without "%s" is returned unchanged, and just the first "%s" is replaced.
   std::u16string text = LoadResourceString(IDS_LOGIN_STORED);
   size_t at = text.find(u"%s");
   return at == std::u16string::npos ? text : text.replace(at, 2, userName);
}

// clear() alone would set the length to zero and leave the characters in the buffer, so they are
// overwritten first, while size() still tells how many there are.
void
Wipe(std::u16string *text)
{
   std::memset(text->data(), 0, text->size() * sizeof(char16_t));
   text->clear();
}

/* The index of text among the options of a combo-box window, compared exactly; -1 when absent. */
intptr_t
FindExact(PlatHwnd combo, const std::u16string &text)
{
   // Used where letter case matters, as CB_FINDSTRINGEXACT ignores it.
   intptr_t count = PlatWnd_Send(combo, CB_GETCOUNT, 0, 0);
   for (intptr_t i = 0; i < count; i++) {
      if (GetComboItemText(combo, i) == text) {
         return i;
      }
   }
   return -1;
}

}  // namespace

// Takes one whole entry, with one semicolon, out of a list such as "a;b;c" and answers whether it
// did. A match has to be bounded by semicolons or the ends of the text: removing "a" from "ab;a"
// passes over position 0, where "b" follows, and matches at 3. Case matters, and later duplicates
// stay.
bool
RemoveHistoryEntry(std::u16string *history, const std::u16string &entry)
{
   if (entry.empty()) {
      return false;
   }
   for (size_t at = history->find(entry); at != std::u16string::npos; at = history->find(entry, at + 1)) {
      size_t end = at + entry.size();
      bool starts = at == 0 || (*history)[at - 1] == u';';
      bool ends = end == history->size() || (*history)[end] == u';';
      if (!starts || !ends) {
         continue;
      }
      // The semicolon after the entry goes with it, or the one before when the entry was last.
      // "a;b;c" without "b" is first "a;;c", then "a;c"; "ab;a" without "a" is first "ab;", then
      // "ab".
      history->erase(at, entry.size());
      if (at < history->size() && (*history)[at] == u';') {
         history->erase(at, 1);
      } else if (at > 0 && (*history)[at - 1] == u';') {
         history->erase(at - 1, 1);
      }
      return true;
   }
   return false;
}

// One list for the whole process, made at the first call. It holds the machine loaded last,
// whichever page loaded it, so LoadRecordings refills it before CreateRecordingsList reads it.
SnapshotList &
GeneralProps_SnapshotList(void)
{
   static SnapshotList list;
   return list;
}

CGeneralProps::CGeneralProps(CConfigMgr *configMgr, CPrefMgr *prefMgr, bool replayMode)
   : CConfigPage(configMgr, "generalProps", IDC_GENERAL_LIST), m_prefMgr(prefMgr),
     m_replayMode(replayMode)
{
}

// The plain passcode is kept for the life of the page and overwritten here.
CGeneralProps::~CGeneralProps()
{
   Wipe(&m_remotePasscode);
}

// Null when no configuration is shown and none is active; the Create functions for single rows
// test for that.
CConfiguration *
CGeneralProps::Source() const
{
   return m_shownConfig != nullptr ? m_shownConfig : m_configMgr->GetActiveConfig();
}

// Needs a configuration from Source(), which OnInitPage makes sure of before its first call. A
// failure is reported here, so callers just stop on null; propText and member serve as the names
// in those reports. The row goes to the end of the grid, so the order of calls is the order of the
// rows.
IProperty *
CGeneralProps::CreateEditRow(uint32_t propId, uint32_t commandId, const char *propText,
                             const char *member, bool enabled)
{
   CConfigProperty *prop = Source()->GetPropById(propId);
   if (prop == nullptr) {
      PAGE_REPORT(propText);
      return nullptr;
   }
   VARIANT v = MakeStringVariant(prop->GetValue());
   IProperty *item = CreateEditProperty(prop->GetName().c_str(), v, 0);
   VariantClear(&v);
   if (item == nullptr) {
      PAGE_REPORT(member);
      return nullptr;
   }
   item->SetBinding(prop);
   item->SetCommandId(commandId);
   item->EnableProperty(enabled ? 1 : 0);
   m_grid.AppendProperty(item);
   return item;
}

// Creates the rows from the top down. Replay: remote flag 0, machine 1, passcode 2, VM 3,
// recording 4, run mode 5, shared folders 6, login 7, host search path 8. Live: VM 0, monitor 1,
// monitor name 2, run mode 3, shared folders 4, login 5. The Create functions insert at these
// numbers, so a new row or another order means changing them too. Most failures end the building
// and leave the rows made so far.
void
CGeneralProps::OnInitPage()
{
   CConfiguration *activeConfig = m_configMgr->GetActiveConfig();
   if (activeConfig == nullptr) {
      PAGE_REPORT("activeConfig");
      return;
   }
   // Set before any row is made, because CreateEditRow and the other Create functions read their
   // configuration through Source().
   m_shownConfig = activeConfig;
   m_remoteReplay = false;
   if (m_replayMode) {
      CConfigProperty *flag = activeConfig->GetPropById(PROP_REMOTEREPLAY_FLAG);
      if (flag == nullptr) {
         PAGE_REPORT("remFlagItem");
         return;
      }
      m_propRemoteFlag = CreateListProperty(
         flag->GetName().c_str(), {LoadResourceString(IDS_REPLAY_LOCAL), LoadResourceString(IDS_REPLAY_REMOTE)},
         0, 0);
      if (m_propRemoteFlag == nullptr) {
         PAGE_REPORT("m_propRemoteFlag");
         return;
      }
      std::u16string value = flag->GetValue();
      // An unset flag counts as local. m_remoteReplay has to be settled here, since it decides
      // which of the following rows are enabled and which are edit rows.
      if (value.empty()) {
         value = u"Local";
      }
      m_remoteReplay = value == u"Remote";
      // The property stores "Local" or "Remote", while the row shows the text of the resource
      // strings; GetDisplayValue turns one into the other and GetStoredValue turns it back.
      VARIANT v = MakeStringVariant(GetDisplayValue(PROP_REMOTEREPLAY_FLAG, value));
      m_propRemoteFlag->AssignValue(&v);
      VariantClear(&v);
      m_propRemoteFlag->SetRole(ROLE_PICK_LIST);
      m_propRemoteFlag->SetBinding(flag);
      m_propRemoteFlag->SetCommandId(IDC_GEN_REMOTE_FLAG);
      m_grid.AppendProperty(m_propRemoteFlag);

      m_propRemoteMachine = CreateEditRow(PROP_REMOTEREPLAY_MACHINE, IDC_GEN_REMOTE_MACHINE,
                                          "pRemMachineItem", "m_propRemoteMachine", m_remoteReplay);
      if (m_propRemoteMachine == nullptr) {
         return;
      }
      m_lastRemoteMachine = ValueOf(m_propRemoteMachine);

      CConfigProperty *passcode = activeConfig->GetPropById(PROP_REMOTEREPLAY_CREDENTIALS);
      if (passcode == nullptr) {
         PAGE_REPORT("pPasscodeItem");
         return;
      }
      // An empty stored value is not decrypted, so the row starts out empty.
      std::u16string plain, user;
      if (!passcode->GetValue().empty()) {
         ConfigPages_Services().decryptUserData(passcode->GetValue(), &user, &plain);
      }
      VARIANT pv = MakeStringVariant(plain);
      m_propRemoteCred = CreatePasswordProperty(passcode->GetName().c_str(), pv, 0);
      VariantClear(&pv);
      if (m_propRemoteCred == nullptr) {
         PAGE_REPORT("m_propRemoteCred");
         Wipe(&plain);
         return;
      }
      m_propRemoteCred->SetBinding(passcode);
      m_propRemoteCred->SetCommandId(IDC_GEN_REMOTE_PASSCODE);
      m_propRemoteCred->EnableProperty(m_remoteReplay ? 1 : 0);
      m_grid.AppendProperty(m_propRemoteCred);
      // This copy is what OnPasscodeTyped compares with and what SaveProperties encrypts. The
      // local one is overwritten as soon as it has been taken over.
      m_remotePasscode = plain;
      Wipe(&plain);
   }
   // Which properties and which history the shared code works on is chosen here once, before the
   // first Create function uses them. On the replay page ApplyRemoteFlag later switches the VM and
   // recording ids; the others stay.
   if (m_replayMode) {
      m_vmPropId = m_remoteReplay ? PROP_REMOTEREPLAY_VM : PROP_REPLAY_VM;
      m_recordingsPropId = m_remoteReplay ? PROP_REMOTERECORDINGTOREPLAY : PROP_RECORDINGTOREPLAY;
      m_guestCmdPropId = PROP_GUESTCOMMAND_REPLAY;
      m_sharedFoldersPropId = PROP_SHARED_FOLDERS_RECORD;
      m_vmHistoryKey = PREF_VMHISTORY_REPLAY;
   } else {
      m_vmPropId = PROP_REMOTE_VM;
      m_guestCmdPropId = PROP_GUESTCOMMAND_REMOTE;
      m_sharedFoldersPropId = PROP_SHARED_FOLDERS_REMOTE;
      m_vmHistoryKey = PREF_VMHISTORY;
   }
   // Without the VM row the later rows would be inserted at the wrong positions, so the building
   // ends here.
   if (FAILED(CreateVMList())) {
      return;
   }
   if (m_replayMode) {
      CreateRecordingsList();
   } else {
      CConfigProperty *monitor = activeConfig->GetPropById(PROP_DEBUG_MONITOR);
      if (monitor == nullptr) {
         PAGE_REPORT("debugMonitorItem");
         return;
      }
      m_propDebugMonitor = CreateBrowseProperty(monitor->GetName().c_str(), monitor->GetValue().c_str(), 0);
      if (m_propDebugMonitor == nullptr) {
         PAGE_REPORT("m_propDebugMonitor");
         return;
      }
      m_propDebugMonitor->SetBinding(monitor);
      m_propDebugMonitor->SetCommandId(IDC_GEN_DEBUG_MONITOR);
      m_grid.AppendProperty(m_propDebugMonitor);
      m_propMonitorName = CreateEditRow(PROP_MONITOR_NAME, IDC_GEN_MONITOR_NAME, "monitorNameItem",
                                        "m_propMonitorName", true);
      if (m_propMonitorName == nullptr) {
         return;
      }
   }
   // true keeps the stored guest command; false, as in RefreshDependentItems, puts the default
   // back.
   CreateRunModeItem(true);
   CConfigProperty *shares = activeConfig->GetPropById(m_sharedFoldersPropId);
   if (shares == nullptr) {
      PAGE_REPORT("sharedFoldersItem");
      return;
   }
   m_propSharedFolders = CreateBrowseProperty(shares->GetName().c_str(), shares->GetValue().c_str(), 0);
   if (m_propSharedFolders == nullptr) {
      PAGE_REPORT("m_propSharedFolders");
      return;
   }
   m_propSharedFolders->SetBinding(shares);
   m_propSharedFolders->SetCommandId(IDC_GEN_SHARED_FOLDERS);
   m_propSharedFolders->EnableProperty(m_remoteReplay ? 0 : 1);
   m_grid.AppendProperty(m_propSharedFolders);
   CreateCredentialsItem();
   if (m_replayMode) {
      m_propHostSearchPath = CreateEditRow(PROP_HOST_SEARCH_PATH, IDC_GEN_HOST_SEARCH_PATH,
                                           "hostPathItem", "m_propHostSearchPath", true);
      if (m_propHostSearchPath == nullptr) {
         return;
      }
      // Starting value for the comparison in OnHostSearchPathTyped, so that leaving the untouched
      // field changes nothing.
      m_lastHostSearchPath = ValueOf(m_propHostSearchPath);
   }
   ShowDescription(m_grid.GetPropertyAt(0));
}

// Puts a path at the front of the semicolon list and saves the preferences at once: "b" before "a"
// gives "b;a". Duplicates are not looked for; the callers search their options first.
void
CGeneralProps::PrependHistory(const std::u16string &path)
{
   std::u16string history = m_prefMgr->GetPref(m_vmHistoryKey);
   m_prefMgr->SetPref(m_vmHistoryKey, history.empty() ? path : path + u";" + history);
   m_prefMgr->SavePrefs();
}

// Builds the VM row. For remote replay it is a plain edit row, as the path cannot be checked on
// this machine. Otherwise it is a list with the present VM first, then the history entries whose
// files exist, then the browse entry.
HRESULT
CGeneralProps::CreateVMList()
{
   CConfiguration *config = Source();
   if (config == nullptr) {
      PAGE_REPORT("activeConfig");
      return E_FAIL;
   }
   CConfigProperty *vmItem = config->GetPropById(m_vmPropId);
   if (vmItem == nullptr) {
      PAGE_REPORT("vmItem");
      return E_FAIL;
   }
   if (m_remoteReplay) {
      VARIANT v = MakeStringVariant(vmItem->GetValue());
      m_propVMList = CreateEditProperty(vmItem->GetName().c_str(), v, 0);
      VariantClear(&v);
      if (m_propVMList == nullptr) {
         PAGE_REPORT("m_propVMList");
         return S_OK;
      }
   } else {
      std::u16string history = m_prefMgr->GetPref(m_vmHistoryKey);
      std::u16string current = vmItem->GetValue();
      std::vector<std::u16string> options;
      bool found = false;
      // The loop walks a copy because RemoveHistoryEntry shortens history on the way, which would
      // shift the positions still to be visited.
      std::u16string walk = history;
      // The bound includes walk.size() and end + 1 steps past it, which ends the loop. "a;;b"
      // gives "a", an empty entry that is skipped, and "b"; then at is 5, beyond the size of 4.
      for (size_t at = 0; at <= walk.size();) {
         size_t end = walk.find(u';', at);
         if (end == std::u16string::npos) {
            end = walk.size();
         }
         std::u16string entry = walk.substr(at, end - at);
         at = end + 1;
         if (entry.empty()) {
            continue;
         }
         // Compared before the file test, so the configured VM stays on offer even while its file
         // cannot be found.
         if (entry == current) {
            options.insert(options.begin(), entry);
            found = true;
         } else if (!NamesFile(entry)) {
            // An entry whose file is gone is dropped from the saved history as well, not just from
            // this list.
            if (RemoveHistoryEntry(&history, entry)) {
               m_prefMgr->SetPref(m_vmHistoryKey, history);
               m_prefMgr->SavePrefs();
            }
         } else {
            options.push_back(entry);
         }
      }
      // A configured VM the history lacks is added to both. PrependHistory reads the preference
      // again and so keeps the removals made in the loop.
      if (!found && !current.empty()) {
         options.insert(options.begin(), current);
         PrependHistory(current);
      }
      options.push_back(LoadResourceString(IDS_BROWSE_ENTRY));
      m_propVMList = CreateListProperty(vmItem->GetName().c_str(), options, -1, 0);
      if (m_propVMList == nullptr) {
         PAGE_REPORT("m_propVMList");
         return E_FAIL;
      }
      m_propVMList->SetRole(ROLE_TEXT_LIST);
      m_vmPath = current;
   }
   VARIANT v = MakeStringVariant(vmItem->GetValue());
   m_propVMList->AssignValue(&v);
   VariantClear(&v);
   m_propVMList->SetBinding(vmItem);
   m_propVMList->SetCommandId(IDC_GEN_VM);
   // Position 0 on the live page; on the replay page 3, after the flag, machine and passcode rows.
   m_grid.InsertProperty(m_vmPropId == PROP_REMOTE_VM ? 0 : 3, m_propVMList);
   return S_OK;
}

// Builds the row for the guest command. A program path entered earlier comes first in the options,
// giving path, default, choose; without one they are default, choose. OnRunModePicked relies on
// the path being option 0. With keep false, or with nothing stored, the property is set back to
// the default and the page marked as changed.
HRESULT
CGeneralProps::CreateRunModeItem(bool keep)
{
   CConfiguration *config = Source();
   if (config == nullptr) {
      PAGE_REPORT("activeConfig");
      return E_FAIL;
   }
   CConfigProperty *runItem = config->GetPropById(m_guestCmdPropId);
   if (runItem == nullptr) {
      PAGE_REPORT("runItem");
      return E_FAIL;
   }
   std::u16string guestChoice = LoadResourceString(IDS_GUEST_PATH_CHOICE);
   std::u16string defaultChoice = LoadResourceString(IDS_DEFAULT_CHOICE);
   std::vector<std::u16string> options;
   std::u16string value = runItem->GetValue();
   if (keep && !value.empty()) {
      value = GetDisplayValue(m_guestCmdPropId, value);
      if (!HaldenEqualNoCase(value, guestChoice) && !HaldenEqualNoCase(value, defaultChoice)) {
         options.push_back(value);   /* a program path entered earlier */
      }
   } else {
      value = defaultChoice;
      runItem->SetValue(GetStoredValue(m_guestCmdPropId, defaultChoice));
      runItem->SetModified(true);
      NotifyChanged();
   }
   options.push_back(defaultChoice);
   options.push_back(guestChoice);
   m_propRunMode = CreateListProperty(runItem->GetName().c_str(), options, 0, 0);
   if (m_propRunMode == nullptr) {
      PAGE_REPORT("m_propRunMode");
      return E_FAIL;
   }
   VARIANT v = MakeStringVariant(value);
   m_propRunMode->AssignValue(&v);
   VariantClear(&v);
   m_propRunMode->SetRole(ROLE_PICK_LIST);
   m_propRunMode->SetBinding(runItem);
   m_propRunMode->SetCommandId(IDC_GEN_RUN_MODE);
   m_propRunMode->EnableProperty(m_remoteReplay ? 0 : 1);
   // Position 5 on the replay page, after the recording row, and 3 on the live page, after the
   // monitor name.
   m_grid.InsertProperty(m_guestCmdPropId == PROP_GUESTCOMMAND_REPLAY ? 5 : 3, m_propRunMode);
   return S_OK;
}

// False when the machine's file cannot be found, when the snapshots cannot be read and when there
// are none; the caller then offers the "no recording" text.
bool
CGeneralProps::LoadRecordings()
{
   if (!NamesFile(m_vmPath)) {
      return false;
   }
   SnapshotList &list = GeneralProps_SnapshotList();
   list.Clear();
   m_snapshots.clear();
   return GetVMSnapshots(m_vmPath, false, false, reinterpret_cast<void *>(m_hWnd), &list) &&
          list.Size() > 0;
}

// Builds the recording row: free text for remote replay, otherwise a list of the recordings found
// in the machine at m_vmPath. That path has to be set first, or the list describes the previous
// machine.
HRESULT
CGeneralProps::CreateRecordingsList()
{
   CConfiguration *config = Source();
   if (config == nullptr) {
      PAGE_REPORT("activeConfig");
      return E_FAIL;
   }
   CConfigProperty *item = config->GetPropById(m_recordingsPropId);
   if (item == nullptr) {
      PAGE_REPORT("item");
      return E_FAIL;
   }
   if (m_remoteReplay) {
      VARIANT v = MakeStringVariant(item->GetValue());
      m_propRecordingsList = CreateEditProperty(item->GetName().c_str(), v, 0);
      VariantClear(&v);
      if (m_propRecordingsList == nullptr) {
         PAGE_REPORT("m_propRecordingsList");
         return S_OK;
      }
   } else {
      std::vector<std::u16string> options;
      std::u16string current = item->GetValue();
      bool found = false;
      if (LoadRecordings()) {
         const SnapshotList &list = GeneralProps_SnapshotList();
         for (size_t i = 0; i < list.Size(); i++) {
            const SnapshotInfo &info = list[i];
            if (info.displayName.empty()) {
               continue;
            }
            // Snapshots that cannot be replayed are not offered; their names go to m_snapshots.
            // Any third state is left out of both.
            if (info.replayState == SNAPSHOT_NOT_REPLAYABLE) {
               m_snapshots.push_back(info.displayName);
            } else if (info.replayState == SNAPSHOT_REPLAYABLE) {
               options.push_back(info.displayName);
               found = found || HaldenEqualNoCase(info.displayName, current);
            }
         }
      }
      // The list needs at least one option, so the "no recording" text stands in and becomes the
      // value.
      if (options.empty()) {
         std::u16string none = LoadResourceString(IDS_NO_RECORDING);
         item->SetValue(none);
         options.push_back(none);
      }
      // A stored recording this machine does not have gives way to the first option, and the page
      // counts as changed. With "Rec2" and "Rec3" on offer, a stored "Rec1" becomes "Rec2", while
      // "rec3" is found regardless of case and stays. If the "no recording" text was already
      // stored, nothing is marked.
      if (!found && options[0] != current) {
         item->SetValue(options[0]);
         item->SetModified(true);
         NotifyChanged();
      }
      m_propRecordingsList = CreateListProperty(item->GetName().c_str(), options, -1, 0);
      if (m_propRecordingsList == nullptr) {
         PAGE_REPORT("m_propRecordingsList");
         return S_OK;
      }
      m_propRecordingsList->SetRole(ROLE_TEXT_LIST);
   }
   VARIANT v = MakeStringVariant(item->GetValue());
   m_propRecordingsList->AssignValue(&v);
   VariantClear(&v);
   m_propRecordingsList->SetBinding(item);
   m_propRecordingsList->SetCommandId(IDC_GEN_RECORDING);
   // Position 4, right after the VM row, so on a rebuild of both the VM row has to be back in
   // place first.
   m_grid.InsertProperty(4, m_propRecordingsList);
   return S_OK;
}

// Builds the login row, which shows whose login is stored for the machine. The text stays at
// "none" unless the file exists, the VM opens, the preferences hold data under its UUID and that
// data can be decrypted. The bound property gets this display text and not the login itself, and
// SaveProperties leaves the row out.
HRESULT
CGeneralProps::CreateCredentialsItem()
{
   std::u16string text = LoadResourceString(IDS_LOGIN_NONE);
   CConfiguration *config = Source();
   if (config == nullptr) {
      PAGE_REPORT("activeConfig");
      return E_FAIL;
   }
   RuxHandle vm = 0;
   if (NamesFile(m_vmPath) && OpenVM(m_vmPath, &vm) == RUX_OK && vm != 0) {
      std::u16string uuid = GetVMUuid(vm), encrypted;
      if (SUCCEEDED(m_prefMgr->GetUserData(uuid, encrypted)) && !encrypted.empty()) {
         std::u16string user, password;
         if (ConfigPages_Services().decryptUserData(encrypted, &user, &password)) {
            m_userName = user;
            text = LoginText(m_userName);
         }
         // Just the user name is needed for the text; the password is overwritten whether
         // decrypting succeeded or not.
         Wipe(&password);
      }
      // Belongs to the successful OpenVM above and stands outside the test for stored data, so the
      // handle is given back with or without a login.
      Rux_ReleaseHandle(vm);
   }
   CConfigProperty *userPwdItem = config->GetPropById(PROP_GUEST_CREDENTIALS);
   if (userPwdItem == nullptr) {
      PAGE_REPORT("userPwdItem");
      return E_FAIL;
   }
   userPwdItem->SetValue(text);
   m_propUserNamePwd = CreateBrowseProperty(userPwdItem->GetName().c_str(), text.c_str(), 0);
   if (m_propUserNamePwd == nullptr) {
      PAGE_REPORT("m_propUserNamePwd");
      return E_FAIL;
   }
   m_propUserNamePwd->SetRole(ROLE_PICK_LIST);
   m_propUserNamePwd->SetBinding(userPwdItem);
   m_propUserNamePwd->SetCommandId(IDC_GEN_CREDENTIALS);
   m_propUserNamePwd->EnableProperty(m_remoteReplay ? 0 : 1);
   /* The row keeps its place: it is the last but the host search path on the replay page. */
   if (m_propHostSearchPath != nullptr) {
      m_grid.InsertProperty(m_grid.GetCount() - 1, m_propUserNamePwd);
   } else {
      m_grid.AppendProperty(m_propUserNamePwd);
   }
   return S_OK;
}

// Switches the replay page between local and remote; text is the shown string, not the stored
// word. The mode and both property ids change first, because the rebuilt rows take their kind and
// their binding from them. The VM row comes before the recording row, which needs m_vmPath and
// sits one position below.
void
CGeneralProps::ApplyRemoteFlag(const std::u16string &text)
{
   m_remoteReplay = text == LoadResourceString(IDS_REPLAY_REMOTE);
   SetPropertyEnabled(&m_grid, m_propRemoteMachine, m_remoteReplay);
   SetPropertyEnabled(&m_grid, m_propRemoteCred, m_remoteReplay);
   SetPropertyEnabled(&m_grid, m_propRunMode, !m_remoteReplay);
   SetPropertyEnabled(&m_grid, m_propSharedFolders, !m_remoteReplay);
   SetPropertyEnabled(&m_grid, m_propUserNamePwd, !m_remoteReplay);
   m_vmPropId = m_remoteReplay ? PROP_REMOTEREPLAY_VM : PROP_REPLAY_VM;
   m_recordingsPropId = m_remoteReplay ? PROP_REMOTERECORDINGTOREPLAY : PROP_RECORDINGTOREPLAY;
   DeleteRow(m_propVMList);
   CreateVMList();
   DeleteRow(m_propRecordingsList);
   CreateRecordingsList();
}

// To be called after m_vmPath has changed: the recordings, the login and a guest program path
// belong to one machine. A run mode other than the default is put back to the default; the default
// itself needs no rebuilding.
void
CGeneralProps::RefreshDependentItems()
{
   if (m_replayMode) {
      DeleteRow(m_propRecordingsList);
      CreateRecordingsList();
   }
   DeleteRow(m_propUserNamePwd);
   CreateCredentialsItem();
   if (!HaldenEqualNoCase(ValueOf(m_propRunMode), LoadResourceString(IDS_DEFAULT_CHOICE))) {
      DeleteRow(m_propRunMode);
      CreateRunModeItem(false);
   }
}

// The login row is made afresh at each showing, so it follows a login stored or a machine loaded
// since the last one.
void
CGeneralProps::OnShowPage()
{
   if (m_grid.GetCount() == 0) {
      PAGE_REPORT("sel < m_grid.GetCount()");
      return;
   }
   ShowSelectedDescription(true);
   DeleteRow(m_propUserNamePwd);
   CreateCredentialsItem();
}

// Lets the user pick a VM file and makes it the present one. Cancelling answers S_OK and changes
// nothing. A new path goes to the top of the options and of the history; if the row has no open
// editor, the option is added to the row itself.
HRESULT
CGeneralProps::BrowseForVM()
{
   std::u16string initial = DisplayOf(m_propVMList);
   char16_t filter[512];
   LoadFileFilter(IDS_VM_FILTER, filter, 512);
   std::u16string path;
   if (!BrowseForFile(u"qor", initial, filter, m_hWnd, &path)) {
      return S_OK;
   }
   CConfigProperty *pItem = Binding(m_propVMList);
   if (pItem == nullptr) {
      PAGE_REPORT("pItem");
      return E_FAIL;
   }
   // CB_FINDSTRINGEXACT ignores letter case, and -1 makes it search from the first option. A path
   // differing in case alone is therefore found and not added twice.
   PlatHwnd editor = m_propVMList->GetEditorWindow();
   intptr_t at = editor != 0 ? PlatWnd_Send(editor, CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                                            reinterpret_cast<intptr_t>(path.c_str()))
                             : -1;
   if (at < 0) {
      if (editor != 0) {
         PlatWnd_Send(editor, CB_INSERTSTRING, 0, reinterpret_cast<intptr_t>(path.c_str()));
      } else if (auto *list = dynamic_cast<CPropertyListItem *>(m_propVMList)) {
         list->InsertOption(0, path.c_str());
      }
      PrependHistory(path);
      at = 0;
   }
   if (editor != 0) {
      PlatWnd_Send(editor, CB_SETCURSEL, static_cast<uintptr_t>(at), 0);
      path = GetComboItemText(editor, at);   /* an option in other letter case stays as it is */
      SetEditorText(m_propVMList, path);
   }
   // Choosing the same machine again must not reset the recording or the guest command, so the
   // rest runs for a different path only. m_vmPath is set before the refresh that reads it.
   if (!HaldenEqualNoCase(path, m_vmPath)) {
      SetRowValue(m_propVMList, path);
      pItem->SetModified(true);
      NotifyChanged();
      m_vmPath = path;
      RefreshDependentItems();
   }
   return S_OK;
}

/* ---- Row handlers ---------------------------------------------------- */

void
CGeneralProps::OnRunModePicked()
{
   PlatHwnd editor = m_propRunMode != nullptr ? m_propRunMode->GetEditorWindow() : 0;
   intptr_t selected = editor != 0 ? PlatWnd_Send(editor, CB_GETCURSEL, 0, 0) : -1;
   if (selected < 0) {
      return;
   }
   std::u16string sel = GetComboItemText(editor, selected), value = ValueOf(m_propRunMode);
   std::u16string defaultChoice = LoadResourceString(IDS_DEFAULT_CHOICE);
   std::u16string newValue;
   if (HaldenEqualNoCase(sel, value)) {
      return;
   }
   if (sel == defaultChoice) {
      if (!HaldenEqualNoCase(value, defaultChoice)) {
         // Unless the value is the default, option 0 is the earlier path. Deleting it turns path,
         // default, choose into default, choose, so the default is then option 0.
         PlatWnd_Send(editor, CB_DELETESTRING, 0, 0);   /* the earlier path */
      }
      PlatWnd_Send(editor, CB_SETCURSEL, 0, 0);
      newValue = defaultChoice;
   } else if (sel == LoadResourceString(IDS_GUEST_PATH_CHOICE)) {
      // The dialog starts with the earlier path, or empty when the default was in force.
      std::u16string path = HaldenEqualNoCase(value, defaultChoice) ? u"" : value;
      if (ConfigPages_Services().editGuestCommand(editor, &path) == IDCANCEL) {
         // On Cancel option 0 is again what was in force: the earlier path if there is one, else
         // the default.
         PlatWnd_Send(editor, CB_SETCURSEL, 0, 0);
         newValue = value;
      } else {
         // The new path replaces the earlier one at the top, so the list holds one path at most
         // and stays in the order CreateRunModeItem gives it.
         if (!HaldenEqualNoCase(value, defaultChoice)) {
            PlatWnd_Send(editor, CB_DELETESTRING, 0, 0);
         }
         PlatWnd_Send(editor, CB_INSERTSTRING, 0, reinterpret_cast<intptr_t>(path.c_str()));
         PlatWnd_Send(editor, CB_SETCURSEL, 0, 0);
         newValue = path;
      }
   } else {
      return;
   }
   SetEditorText(m_propRunMode, newValue);
   Accept(m_propRunMode, newValue);
}

// Typed text counts when it is exactly one of the options; other text is replaced by the row's
// value. Text matching the option already selected causes no change.
void
CGeneralProps::OnRunModeTyped()
{
   PlatHwnd editor = m_propRunMode != nullptr ? m_propRunMode->GetEditorWindow() : 0;
   if (editor == 0) {
      return;
   }
   std::u16string text = WindowText16(editor);
   intptr_t at = FindExact(editor, text);
   if (at < 0) {
      SetEditorText(m_propRunMode, ValueOf(m_propRunMode));
      return;
   }
   if (at != PlatWnd_Send(editor, CB_GETCURSEL, 0, 0)) {
      PlatWnd_Send(editor, CB_SETCURSEL, static_cast<uintptr_t>(at), 0);
      Accept(m_propRunMode, text);
   }
}

void
CGeneralProps::OnMonitorBrowse()
{
   char16_t filter[512];
   LoadFileFilter(IDS_MONITOR_FILTER, filter, 512);
   std::u16string path;
   if (!BrowseForFile(u"exe", DisplayOf(m_propDebugMonitor), filter, m_hWnd, &path)) {
      return;
   }
   if (Binding(m_propDebugMonitor) == nullptr) {
      PAGE_REPORT("pItem");
      return;
   }
   if (!HaldenEqualNoCase(path, ValueOf(m_propDebugMonitor))) {
      SetEditorText(m_propDebugMonitor, path);
      Accept(m_propDebugMonitor, path);
   }
}

// An empty field is accepted and clears the monitor. Text that names no file is replaced by the
// stored path, and so is text differing from it in case alone, which brings back the stored
// spelling.
void
CGeneralProps::OnMonitorTyped()
{
   std::u16string text = EditorText(m_propDebugMonitor), value = ValueOf(m_propDebugMonitor);
   if (!text.empty() && (HaldenEqualNoCase(text, value) || !NamesFile(text))) {
      SetEditorText(m_propDebugMonitor, value);
      return;
   }
   if (text != value) {
      Accept(m_propDebugMonitor, text);
   }
}

void
CGeneralProps::OnMonitorNameTyped()
{
   std::u16string text = EditorText(m_propMonitorName), value = ValueOf(m_propMonitorName);
   if (HaldenEqualNoCase(text, value)) {
      return;
   }
   Accept(m_propMonitorName, text);
}

void
CGeneralProps::OnVMPicked()
{
   PlatHwnd editor = m_propVMList != nullptr ? m_propVMList->GetEditorWindow() : 0;
   intptr_t selected = editor != 0 ? PlatWnd_Send(editor, CB_GETCURSEL, 0, 0) : -1;
   if (selected < 0) {
      return;
   }
   std::u16string sel = GetComboItemText(editor, selected);
   // The browse entry is an action and not a path, so it must never reach the property;
   // BrowseForVM does the storing instead.
   if (sel == LoadResourceString(IDS_BROWSE_ENTRY)) {
      HRESULT hr = BrowseForVM();
      if (FAILED(hr)) {
         ReportFailure(u"BrowseForVM()", u"generalProps", __LINE__, hr, true);
      }
      return;
   }
   // The property and m_vmPath take the new path before RefreshDependentItems, which looks up
   // recordings and login for it.
   if (!HaldenEqualNoCase(sel, m_vmPath)) {
      Accept(m_propVMList, sel);
      Binding(m_propVMList)->SetValue(sel);
      m_vmPath = sel;
      RefreshDependentItems();
   }
}

// For a local machine the text has to name an existing file or be empty; for remote replay
// whatever is typed is taken, and neither the history nor the other rows are touched. Text equal
// to the stored path but for case is ignored.
void
CGeneralProps::OnVMTyped()
{
   CConfigProperty *pItem = Binding(m_propVMList);
   if (pItem == nullptr) {
      PAGE_REPORT("pItem");
      return;
   }
   std::u16string text = EditorText(m_propVMList);
   if (text == LoadResourceString(IDS_BROWSE_ENTRY)) {
      HRESULT hr = BrowseForVM();
      if (FAILED(hr)) {
         ReportFailure(u"BrowseForVM()", u"generalProps", __LINE__, hr, true);
      }
      return;
   }
   if (HaldenEqualNoCase(text, pItem->GetValue())) {
      return;
   }
   if (!m_remoteReplay) {
      if (!text.empty()) {
         if (!NamesFile(text)) {
            return;   /* no such file: nothing is stored, the editor keeps the text */
         }
         PlatHwnd editor = m_propVMList->GetEditorWindow();
         intptr_t at = editor != 0 ? PlatWnd_Send(editor, CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                                                  reinterpret_cast<intptr_t>(text.c_str()))
                                   : -1;
         // A path not yet among the options goes to the top of both options and history, so it is
         // option 0; a known one is just selected.
         if (at < 0) {
            if (editor != 0) {
               PlatWnd_Send(editor, CB_INSERTSTRING, 0, reinterpret_cast<intptr_t>(text.c_str()));
            }
            PrependHistory(text);
            at = 0;
         }
         if (editor != 0) {
            PlatWnd_Send(editor, CB_SETCURSEL, static_cast<uintptr_t>(at), 0);
         }
         m_vmPath = text;
      } else {
         // Without a machine there are no recordings either. The refresh below then shows the "no
         // recording" and "no login" texts.
         m_vmPath.clear();
         m_snapshots.clear();
      }
      RefreshDependentItems();
   }
   Accept(m_propVMList, text);
   pItem->SetValue(text);
}

void
CGeneralProps::OnSharedFoldersDialog()
{
   // list goes in with the present folders and comes back with the edited ones; an unchanged list,
   // as after a cancelled dialog, leaves the page unmarked.
   std::u16string value = ValueOf(m_propSharedFolders), list = value;
   ConfigPages_Services().editSharedFolders(PlatWnd_GetActiveWindow(), &list);
   if (!HaldenEqualNoCase(list, value)) {
      SetEditorText(m_propSharedFolders, list);
      Accept(m_propSharedFolders, list);
      Binding(m_propSharedFolders)->SetValue(list);
   }
}

// A cleared field is accepted without a check. Other text has to pass ValidateSharedFolderList; if
// it fails, the old list returns to the editor and a message goes to the log and output, naming
// the offending part when the name or the folder is at fault.
void
CGeneralProps::OnSharedFoldersTyped()
{
   std::u16string text = EditorText(m_propSharedFolders), value = ValueOf(m_propSharedFolders);
   if (text.empty() && value.empty()) {
      return;
   }
   if (!text.empty() && HaldenEqualNoCase(text, value)) {
      return;
   }
   if (!text.empty()) {
      std::u16string offending;
      int check = ValidateSharedFolderList(text, &offending);
      if (check != SHARED_FOLDERS_VALID) {
         SetEditorText(m_propSharedFolders, value);
         std::u16string message =
            check == SHARED_FOLDERS_BAD_NAME     ? FormatResourceString(IDS_SHARE_NAME_BAD, {offending})
            : check == SHARED_FOLDERS_BAD_FOLDER ? FormatResourceString(IDS_SHARE_FOLDER_BAD, {offending})
                                                 : LoadResourceString(IDS_SHARES_MALFORMED);
         LogAndOutput(message + u"\n");
         return;
      }
   }
   Accept(m_propSharedFolders, text);
   Binding(m_propSharedFolders)->SetValue(text);
}

// The login is kept under the VM's UUID, so the machine has to open first; if it does not, the
// click has no effect. m_userName is passed in and out, and the row then shows the name alone.
void
CGeneralProps::OnLoginPrompt()
{
   RuxHandle vm = 0;
   if (OpenVM(m_vmPath, &vm) != RUX_OK || vm == 0) {
      return;
   }
   if (ConfigPages_Services().setGuestCredentials(m_hWnd, GetVMUuid(vm), GetVMName(vm), &m_userName) &&
       !m_userName.empty()) {
      SetRowValue(m_propUserNamePwd, LoginText(m_userName));
      SetEditorText(m_propUserNamePwd, LoginText(m_userName));
   }
   Rux_ReleaseHandle(vm);
}

void
CGeneralProps::OnRecordingPicked()
{
   PlatHwnd editor = m_propRecordingsList != nullptr ? m_propRecordingsList->GetEditorWindow() : 0;
   intptr_t selected = editor != 0 ? PlatWnd_Send(editor, CB_GETCURSEL, 0, 0) : -1;
   if (selected < 0) {
      return;
   }
   std::u16string sel = GetComboItemText(editor, selected);
   Accept(m_propRecordingsList, sel);
   Binding(m_propRecordingsList)->SetValue(sel);
}

// A local recording has to match one of the options exactly, otherwise nothing is stored. For
// remote replay the row is a plain edit field and its text is taken as typed.
void
CGeneralProps::OnRecordingTyped()
{
   std::u16string text = EditorText(m_propRecordingsList);
   if (HaldenEqualNoCase(text, ValueOf(m_propRecordingsList))) {
      return;
   }
   if (!m_remoteReplay) {
      PlatHwnd editor = m_propRecordingsList->GetEditorWindow();
      intptr_t at = editor != 0 ? FindExact(editor, text) : -1;
      if (at < 0) {
         return;
      }
      PlatWnd_Send(editor, CB_SETCURSEL, static_cast<uintptr_t>(at), 0);
   }
   Accept(m_propRecordingsList, text);
   Binding(m_propRecordingsList)->SetValue(text);
}

void
CGeneralProps::OnRemoteFlagPicked()
{
   PlatHwnd editor = m_propRemoteFlag != nullptr ? m_propRemoteFlag->GetEditorWindow() : 0;
   intptr_t selected = editor != 0 ? PlatWnd_Send(editor, CB_GETCURSEL, 0, 0) : -1;
   CConfigProperty *pItem = Binding(m_propRemoteFlag);
   if (selected < 0 || pItem == nullptr) {
      return;
   }
   std::u16string sel = GetComboItemText(editor, selected);
   std::u16string stored = GetStoredValue(PROP_REMOTEREPLAY_FLAG, sel);
   // Compared in stored form, since the property holds the stored word and the combo box the shown
   // text. Picking the present choice again therefore does not rebuild the rows.
   if (stored != pItem->GetValue()) {
      Accept(m_propRemoteFlag, sel);
      pItem->SetValue(stored);
      ApplyRemoteFlag(sel);
   }
}

void
CGeneralProps::OnRemoteMachineTyped()
{
   std::u16string text = EditorText(m_propRemoteMachine);
   // Notices arrive while typing and again on leaving the field; the last accepted text keeps the
   // second one from marking a change once more.
   if (text != m_lastRemoteMachine) {
      Accept(m_propRemoteMachine, text);
      Binding(m_propRemoteMachine)->SetValue(text);
      m_lastRemoteMachine = text;
   }
}

// The row holds the plain passcode and the property the encrypted form, so the two are set
// separately here instead of through Accept. The user name part is empty. The local copy is
// overwritten on the way out, changed or not.
void
CGeneralProps::OnPasscodeTyped()
{
   std::u16string text = EditorText(m_propRemoteCred);
   CConfigProperty *pItem = Binding(m_propRemoteCred);
   if (pItem != nullptr && text != m_remotePasscode) {
      SetRowValue(m_propRemoteCred, text);
      pItem->SetValue(ConfigPages_Services().encryptUserData(u"", text));
      pItem->SetModified(true);
      NotifyChanged();
      m_remotePasscode = text;
   }
   Wipe(&text);
}

void
CGeneralProps::OnHostSearchPathTyped()
{
   std::u16string text = EditorText(m_propHostSearchPath);
   if (text == m_lastHostSearchPath) {
      return;
   }
   // A change of letter case alone is not stored, and m_lastHostSearchPath then keeps the earlier
   // text.
   if (!HaldenEqualNoCase(text, ValueOf(m_propHostSearchPath))) {
      Accept(m_propHostSearchPath, text);
      Binding(m_propHostSearchPath)->SetValue(text);
      m_lastHostSearchPath = text;
   }
}

// Answers true for each id in the table, even when the row has no handler for the notice, and
// false for other ids.
bool
CGeneralProps::OnRowCommand(uint32_t id, uint32_t code)
{
   bool picked = code == CBN_SELCHANGE;
   bool listTyped = code == CBN_KILLFOCUS || code == CBN_EDITCHANGE || code == 6;
   bool editTyped = code == EN_KILLFOCUS || code == EN_UPDATE;
   bool browse = code == 0;
   /* Each row's handlers by notice: picked, typed (list or edit), browse button. */
   const struct {
      // A null handler means the row ignores that notice; listTyped and editTyped say whether it
      // listens to combo box or edit notices. The VM and recording rows listen to both, because
      // they are combo boxes for a local machine and edit fields for remote replay.
      uint32_t id;
      void (CGeneralProps::*picked)();
      void (CGeneralProps::*typed)();
      bool listTyped, editTyped;
      void (CGeneralProps::*browse)();
   } rows[] = {
      {IDC_GEN_RUN_MODE, &CGeneralProps::OnRunModePicked, &CGeneralProps::OnRunModeTyped, true, false, nullptr},
      {IDC_GEN_DEBUG_MONITOR, nullptr, &CGeneralProps::OnMonitorTyped, false, true, &CGeneralProps::OnMonitorBrowse},
      {IDC_GEN_MONITOR_NAME, nullptr, &CGeneralProps::OnMonitorNameTyped, false, true, nullptr},
      {IDC_GEN_VM, &CGeneralProps::OnVMPicked, &CGeneralProps::OnVMTyped, true, true, nullptr},
      {IDC_GEN_SHARED_FOLDERS, nullptr, &CGeneralProps::OnSharedFoldersTyped, false, true,
       &CGeneralProps::OnSharedFoldersDialog},
      {IDC_GEN_CREDENTIALS, nullptr, nullptr, false, false, &CGeneralProps::OnLoginPrompt},
      {IDC_GEN_RECORDING, &CGeneralProps::OnRecordingPicked, &CGeneralProps::OnRecordingTyped, true, true, nullptr},
      {IDC_GEN_REMOTE_FLAG, &CGeneralProps::OnRemoteFlagPicked, nullptr, false, false, nullptr},
      {IDC_GEN_REMOTE_MACHINE, nullptr, &CGeneralProps::OnRemoteMachineTyped, false, true, nullptr},
      {IDC_GEN_REMOTE_PASSCODE, nullptr, &CGeneralProps::OnPasscodeTyped, false, true, nullptr},
      {IDC_GEN_HOST_SEARCH_PATH, nullptr, &CGeneralProps::OnHostSearchPathTyped, false, true, nullptr},
   };
   for (const auto &row : rows) {
      if (row.id != id) {
         continue;
      }
      if (picked && row.picked != nullptr) {
         (this->*row.picked)();
      } else if (((listTyped && row.listTyped) || (editTyped && row.editTyped)) && row.typed != nullptr) {
         (this->*row.typed)();
      } else if (browse && row.browse != nullptr) {
         (this->*row.browse)();
      }
      return true;
   }
   return false;
}

/* ---- Loading and saving ---------------------------------------------- */

HRESULT
CGeneralProps::LoadProperties(CConfiguration *pConfig)
{
   if (pConfig == nullptr) {
      PAGE_REPORT("pConfig");
      return E_FAIL;
   }
   // Set before anything else, since ApplyRemoteFlag below rebuilds rows through Source() and they
   // have to be bound to this configuration.
   m_shownConfig = pConfig;
   // Shows a property in its row and binds the row to it. useValue picks the given text for values
   // whose stored form differs from the shown one. A missing property is reported and gives null;
   // a missing row is passed over and the property still returned.
   auto load = [&](IProperty *row, uint32_t id, const char *text, std::u16string value,
                   bool useValue) -> CConfigProperty * {
      CConfigProperty *prop = pConfig->GetPropById(id);
      if (prop == nullptr) {
         PAGE_REPORT(text);
         return nullptr;
      }
      if (row != nullptr) {
         SetRowValue(row, useValue ? value : prop->GetValue());
         row->SetBinding(prop);
      }
      return prop;
   };
   CConfigProperty *runItem = pConfig->GetPropById(m_guestCmdPropId);
   if (runItem == nullptr) {
      PAGE_REPORT("runItem");
      return E_FAIL;
   }
   if (load(m_propRunMode, m_guestCmdPropId, "runItem",
            GetDisplayValue(m_guestCmdPropId, runItem->GetValue()), true) == nullptr) {
      return E_FAIL;
   }
   // The ids used here still follow the local or remote choice of the configuration shown before.
   // ApplyRemoteFlag further down sets them for the new one and builds the VM and recording rows
   // again.
   if (m_replayMode) {
      CConfigProperty *recordings = pConfig->GetPropById(m_recordingsPropId);
      if (recordings == nullptr) {
         PAGE_REPORT("recordingsItem");
         return E_FAIL;
      }
      if (!m_remoteReplay && recordings->GetValue().empty()) {
         recordings->SetValue(LoadResourceString(IDS_NO_RECORDING));
      }
      load(m_propRecordingsList, m_recordingsPropId, "recordingsItem", u"", false);
   } else if (load(m_propDebugMonitor, PROP_DEBUG_MONITOR, "debugMonitorItem", u"", false) == nullptr ||
              load(m_propMonitorName, PROP_MONITOR_NAME, "monitorNameItem", u"", false) == nullptr) {
      return E_FAIL;
   }
   CConfigProperty *vmItem = load(m_propVMList, m_vmPropId, "vmItem", u"", false);
   if (vmItem == nullptr) {
      return E_FAIL;
   }
   // The login row is not refreshed here; OnShowPage builds it from this path.
   m_vmPath = vmItem->GetValue();
   if (load(m_propSharedFolders, m_sharedFoldersPropId, "sharedFoldersItem", u"", false) == nullptr) {
      return E_FAIL;
   }
   if (!m_replayMode) {
      return S_OK;
   }
   CConfigProperty *flag = pConfig->GetPropById(PROP_REMOTEREPLAY_FLAG);
   if (flag == nullptr) {
      PAGE_REPORT("remFlagItem");
      return E_FAIL;
   }
   std::u16string shown = GetDisplayValue(PROP_REMOTEREPLAY_FLAG, flag->GetValue());
   // The flag row is filled before the switch, and the switch comes before the machine and
   // passcode rows get their new values.
   load(m_propRemoteFlag, PROP_REMOTEREPLAY_FLAG, "remFlagItem", shown, true);
   ApplyRemoteFlag(shown);
   CConfigProperty *machine = load(m_propRemoteMachine, PROP_REMOTEREPLAY_MACHINE, "remMachineItem", u"", false);
   if (machine == nullptr) {
      return E_FAIL;
   }
   m_lastRemoteMachine = machine->GetValue();
   CConfigProperty *passcode = pConfig->GetPropById(PROP_REMOTEREPLAY_CREDENTIALS);
   if (passcode == nullptr) {
      PAGE_REPORT("remPasscodeItem");
      return E_FAIL;
   }
   std::u16string user, plain;
   if (!passcode->GetValue().empty()) {
      ConfigPages_Services().decryptUserData(passcode->GetValue(), &user, &plain);
   }
   load(m_propRemoteCred, PROP_REMOTEREPLAY_CREDENTIALS, "remPasscodeItem", plain, true);
   // Replaces the previous configuration's passcode, so that OnPasscodeTyped compares with the
   // right one and SaveProperties writes the right one.
   m_remotePasscode = plain;
   Wipe(&plain);
   CConfigProperty *hostPath = load(m_propHostSearchPath, PROP_HOST_SEARCH_PATH, "hostPathItem", u"", false);
   if (hostPath == nullptr) {
      return E_FAIL;
   }
   m_lastHostSearchPath = hostPath->GetValue();
   return S_OK;
}

// Writes the rows one after another into pConfig and stops at the first failure; rows already
// written stay written. Run mode and remote flag are turned from their shown text into the stored
// form, and the passcode is encrypted from m_remotePasscode.
HRESULT
CGeneralProps::SaveProperties(CConfiguration *pConfig)
{
   bool ok = SUCCEEDED(SaveRow(m_propRunMode, "m_propRunMode", pConfig,
                               GetStoredValue(m_guestCmdPropId, DisplayOf(m_propRunMode)), __LINE__));
   if (ok && m_replayMode) {
      ok = SUCCEEDED(SaveRow(m_propRecordingsList, "m_propRecordingsList", pConfig,
                             ValueOf(m_propRecordingsList), __LINE__));
   } else if (ok) {
      ok = SUCCEEDED(SaveRow(m_propDebugMonitor, "m_propDebugMonitor", pConfig,
                             ValueOf(m_propDebugMonitor), __LINE__)) &&
           SUCCEEDED(SaveRow(m_propMonitorName, "m_propMonitorName", pConfig,
                             ValueOf(m_propMonitorName), __LINE__));
   }
   ok = ok && SUCCEEDED(SaveRow(m_propVMList, "m_propVMList", pConfig, DisplayOf(m_propVMList), __LINE__)) &&
        SUCCEEDED(SaveRow(m_propSharedFolders, "m_propSharedFolders", pConfig,
                          ValueOf(m_propSharedFolders), __LINE__));
   if (ok && m_replayMode) {
      ok = SUCCEEDED(SaveRow(m_propRemoteFlag, "m_propRemoteFlag", pConfig,
                             GetStoredValue(PROP_REMOTEREPLAY_FLAG, ValueOf(m_propRemoteFlag)), __LINE__)) &&
           SUCCEEDED(SaveRow(m_propRemoteMachine, "m_propRemoteMachine", pConfig,
                             ValueOf(m_propRemoteMachine), __LINE__)) &&
           SUCCEEDED(SaveRow(m_propRemoteCred, "m_propRemoteCred", pConfig,
                             ConfigPages_Services().encryptUserData(u"", m_remotePasscode), __LINE__)) &&
           SUCCEEDED(SaveRow(m_propHostSearchPath, "m_propHostSearchPath", pConfig,
                             ValueOf(m_propHostSearchPath), __LINE__));
   }
   return ok ? S_OK : E_FAIL;
}
