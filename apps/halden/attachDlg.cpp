/*
 * attachDlg.cpp --
 *
 *    The attach to process dialog (halden/attachDlg.h): the search for
 *    running machines, the guest's process list, the monitor's start and
 *    the environment's attach.
 *
 *    The work of a search or a listing goes from job to job:
 *
 *       RefreshRunningVMs --find--> OnFoundWork (per machine) --open-->
 *          OnOpenWork --> AddRunningVM (entry, record, power watch)
 *       ReloadProcesses --> LoadProcesses --tools--> OnToolsWork -->
 *          LoginToGuest --login--> OnLoginWork --list--> OnListWork
 *
 *    Each completion's work goes on only while its machine is still the
 *    one shown (StillLoading); a switch of machine or a refresh makes the
 *    old chain stop at its next step.
 */
#include "halden/attachDlg.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>

#include "halden/credentials.h"
#include "halden/dialogTemplate.h"
#include "halden/generalProps.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/prefMgr.h"
#include "halden/propertyItems.h"
#include "halden/sessionStart.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platClock.h"
#include "platform/platFile.h"
#include "platform/platListView.h"
#include "platform/platMessageBox.h"
#include "platform/platResource.h"
#include "platform/platStatusBar.h"
#include "platform/platTreeView.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

const char16_t ATTACH_DEFAULT_TRANSPORT[] = u"{708C1ECA-FF48-11D2-904F-00C04FA302A1}";
const char16_t ATTACH_NOAUTH_TRANSPORT[] = u"{3B476D38-A401-11D2-AAD4-00C04F990171}";

namespace {

enum : int32_t {
   FIND_RUNNING_VMS = 1,
   EVENTTYPE_FIND_ITEM = 8,
   PROPERTY_FOUND_ITEM_LOCATION = 4010,
   PROPERTY_PROCESS_OWNER = 3052,
   PROPERTY_PROCESS_COMMAND = 3053,
   PROPERTY_PROCESS_BEING_DEBUGGED = 3057,
   TOOLS_WAIT_SECONDS = 15,
   GET_PROCESSES_ATTEMPTS = 5,
   OLD_GUEST_PORT = 4015,
   IDS_MONITOR_FILTER = 149,
};

/* The kinds of posted work. */
enum WorkKind { WORK_FOUND, WORK_FIND_DONE, WORK_OPENED, WORK_TOOLS, WORK_LOGIN, WORK_LIST, WORK_POWER };

const uint32_t WM_ATTACH_WORK = 0x8000 + 40;
const char kRelayClass[] = "HaldenAttachRelay";
const char16_t OLD_GUEST_OS[] = u"Windows 98";
const char16_t SYSTEM_PROCESS[] = u"[System Process]";

uint32_t sRetryWaitMs = 1000;

/* The relay window (the UI thread's, made by the first run) and the living dialogs. */
std::atomic<uintptr_t> sRelay{0};
std::map<uint64_t, CAttachDlg *> &
LiveDialogs()
{
   static auto *dialogs = new std::map<uint64_t, CAttachDlg *>;   /* the UI thread's */
   return *dialogs;
}
uint64_t sNextSerial = 1;

const HaldenStringRow kStrings[] = {
   {182, "Owner"},
   {183, "Being Debugged"},
   {258, "Searching for running virtual machines failed"},
   {260, "Ending the watch of the virtual machine's power state failed"},
   {262, "Reading the virtual machine's location failed"},
   {263, "Attaching to process %1 in virtual machine %2 failed."},
   {266, "Found the running virtual machine %1.\n"},
   {267, "Attached to process %1 in virtual machine %2.\n"},
   {268, "Attaching to the process failed."},
   {269, "Attached to the selected processes.\n"},
   {270, "Enter the path of the remote debugging monitor."},
   {275, "Enter the name of the remote debugging monitor."},
   {280, "<Choose a running virtual machine>"},
   {288, "The remote debugging monitor in the guest does not answer. Try again?"},
   {298, "Attaching to the selected processes.\n"},
   {301, "Searching for running virtual machines."},
   {308, "Listing the guest's processes."},
   {324, "No running virtual machine was found."},
};

intptr_t
RelayProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_ATTACH_WORK) {
      CAttachDlg::RunWork(reinterpret_cast<CAttachDlg::Work *>(lParam));
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

void
EnsureRelay()
{
   if (sRelay.load() != 0 && PlatWnd_IsWindow(reinterpret_cast<PlatHwnd>(sRelay.load()))) {
      return;
   }
   PlatWnd_RegisterClass(kRelayClass, RelayProc);
   sRelay = reinterpret_cast<uintptr_t>(PlatWnd_Create(kRelayClass, "", 0));
}

/* A text property of an automation object (freed here); the read's error. */
RuxError
ReadText(RuxHandle handle, int32_t id, std::u16string *text)
{
   char *value = nullptr;
   RuxError error = Rux_GetProperties(handle, id, &value, RUX_PROPERTY_NONE);
   *text = error == RUX_OK && value != nullptr ? TextFromUtf8(value) : u"";
   Rux_FreeBuffer(value);
   return error;
}

std::u16string
LowerCase(const std::u16string &text)
{
   std::u16string out = text;
   for (char16_t &c : out) {
      c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
   }
   return out;
}

/* LVM_SORTITEMS's compare: sort data is the column times two plus the direction. */
int
CompareProcesses(intptr_t first, intptr_t second, intptr_t sortData)
{
   const auto *a = reinterpret_cast<const ProcessData *>(first);
   const auto *b = reinterpret_cast<const ProcessData *>(second);
   int32_t column = static_cast<int32_t>(sortData / 2);
   bool descending = (sortData % 2) != 0;
   int result = 0;
   if (column == 0 || column == 2) {
      std::u16string x = LowerCase(column == 0 ? a->m_procName : a->m_procOwner);
      std::u16string y = LowerCase(column == 0 ? b->m_procName : b->m_procOwner);
      result = x.compare(y);
   } else if (column == 1) {
      result = a->m_pid < b->m_pid ? -1 : a->m_pid > b->m_pid ? 1 : 0;
   } else {
      result = static_cast<int>(a->m_beingDebugged) - static_cast<int>(b->m_beingDebugged);
   }
   return descending ? -result : result;
}

}  // namespace

struct CAttachDlg::Work {
   int kind;
   uint64_t serial;
   RuxHandle job;
   RuxHandle info;
};

void
AttachDlg_SetRetryWait(uint32_t milliseconds)
{
   sRetryWaitMs = milliseconds;
}

void
AttachDlg_AddResources(void)
{
   HaldenStrings_AddTable(kStrings);
   const uint32_t edit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
   const uint32_t button = BS_PUSHBUTTON | WS_TABSTOP;
   PlatDlgTemplate t = HaldenDialogTemplate("Attach to Process", kSmallDlgStyle, 320, 262, {});
   t.items = {
      {-1, "STATIC", 0, 7, 9, 100, 8, "Running &Virtual Machines:"},
      {IDC_ATTACH_VM_COMBO, "COMBOBOX", static_cast<uint32_t>(CBS_DROPDOWNLIST) | WS_VSCROLL | WS_TABSTOP,
       110, 7, 146, 80, ""},
      {IDC_ATTACH_VM_REFRESH, "BUTTON", button, 263, 7, 50, 14, "R&efresh"},
      {-1, "STATIC", 0, 7, 27, 100, 8, "Virtual Machine Location:"},
      {IDC_ATTACH_VM_PATH, "EDIT", edit | ES_READONLY, 110, 25, 203, 14, ""},
      {-1, "STATIC", 0, 7, 45, 100, 8, "Remote Debug &Monitor:"},
      {IDC_ATTACH_MONITOR, "EDIT", edit, 110, 43, 146, 14, ""},
      {IDC_ATTACH_MONITOR_BROWSE, "BUTTON", button, 263, 43, 50, 14, "&Browse..."},
      {-1, "STATIC", 0, 7, 63, 100, 8, "Remote Debug Monitor &Name:"},
      {IDC_ATTACH_MONITOR_NAME, "EDIT", edit, 110, 61, 203, 14, ""},
      {-1, "BUTTON", 0x7 /* BS_GROUPBOX */, 7, 80, 306, 140, "Available Processes"},
      {IDC_ATTACH_PROCESS_LIST, "SysListView32", LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
       14, 92, 292, 104, ""},
      {IDC_ATTACH_PROCESS_REFRESH, "BUTTON", button, 256, 200, 50, 14, "&Refresh"},
      {IDC_ATTACH_ATTACH, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 209, 226, 50, 14, "&Attach"},
      {IDCANCEL, "BUTTON", button, 263, 226, 50, 14, "Cancel"},
   };
   PlatDlg_AddTemplate(IDD_ATTACH, t);
}

/* ---- Construction ---------------------------------------------------- */

CAttachDlg::CAttachDlg(RuxHandle hRuxHost, CPrefMgr *prefMgr, AttachData *result)
   : CSmallDlg(IDD_ATTACH), m_hRuxHost(hRuxHost), m_prefMgr(prefMgr), m_result(result),
     m_serial(sNextSerial++)
{
   LiveDialogs()[m_serial] = this;
   PlatComPtr<_DTE> pDTE;
   *&pDTE = GetDTE();
   if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE")) {
      return;
   }
   PlatComPtr<Debugger> pDebugger;
   if (!HALDEN_CALL_OBJ_AS(pDTE->get_Debugger(&pDebugger), pDebugger, "pDTE->get_Debugger(&pDebugger)")) {
      return;
   }
   pDebugger.QueryInterface(IID_Debugger2, &m_pDebugger2);
   if (!HALDEN_CHECK_AS(m_pDebugger2 != nullptr, "pDebugger2")) {
      return;
   }
   PlatComPtr<Transports> pTransports;
   PlatComPtr<IUnknown> pUnknown;
   PlatComPtr<IEnumVARIANT> pEV;
   if (HALDEN_CALL_OBJ_AS(m_pDebugger2->get_Transports(&pTransports), pTransports,
                          "m_pDebugger2->get_Transports(&pTransports)") &&
       HALDEN_CALL_OBJ_AS(pTransports->_NewEnum(&pUnknown), pUnknown, "pTransports->_NewEnum(&pUnknown)")) {
      pUnknown.QueryInterface(IID_IEnumVARIANT, &pEV);
   }
   if (pTransports != nullptr && pUnknown != nullptr && HALDEN_CHECK_AS(pEV != nullptr, "pEV")) {
      VARIANT item;
      VariantInit(&item);
      uint32_t fetched = 0;
      while (pEV->Next(1, &item, &fetched) == S_OK && fetched == 1) {
         PlatComPtr<Transport> pTransport;
         if (item.vt == VT_DISPATCH && item.pdispVal != nullptr) {
            item.pdispVal->QueryInterface(IID_Transport, reinterpret_cast<void **>(&pTransport));
         }
         VariantClear(&item);
         if (!HALDEN_CHECK_AS(pTransport != nullptr, "pTransport")) {
            continue;
         }
         BSTR id = nullptr;
         if (HALDEN_CALL_AS(pTransport->get_ID(&id), "pTransport->get_ID(&id)") != S_OK) {
            continue;
         }
         std::u16string idText = id != nullptr ? std::u16string(id, SysStringLen(id)) : u"";
         SysFreeString(id);
         if (idText == ATTACH_DEFAULT_TRANSPORT) {
            m_pDefaultTransport = pTransport.Get();
         } else if (idText == ATTACH_NOAUTH_TRANSPORT) {
            m_pNoAuthTransport = pTransport.Get();
         }
      }
   }
   HALDEN_CHECK_AS(m_pDefaultTransport != nullptr, "m_pDefaultTransport");
   HALDEN_CHECK_AS(m_pNoAuthTransport != nullptr, "m_pNoAuthTransport");
}

CAttachDlg::~CAttachDlg()
{
   LiveDialogs().erase(m_serial);
   /* The records' handles were released or handed over (Cancel, the attach, a power-off). */
}

intptr_t
CAttachDlg::DoModal(PlatHwnd owner)
{
   EnsureRelay();
   return CSmallDlg::DoModal(owner);
}

std::u16string
CAttachDlg::FieldText(int32_t id)
{
   return WindowText16(Item(id));
}

void
CAttachDlg::SetStatus(uint32_t id)
{
   std::u16string text = LoadResourceString(id);
   PlatWnd_Send(m_status, SB_SETTEXTW, 0, reinterpret_cast<intptr_t>(text.c_str()));
}

void
CAttachDlg::ClearStatus()
{
   PlatWnd_Send(m_status, SB_SETTEXTW, 0, reinterpret_cast<intptr_t>(u""));
}

intptr_t
CAttachDlg::OnInitDialog()
{
   m_combo = Item(IDC_ATTACH_VM_COMBO);
   m_list = Item(IDC_ATTACH_PROCESS_LIST);
   m_status = PlatWnd_CreateChild(PLAT_STATUSCLASSNAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, m_hWnd,
                                  IDC_ATTACH_STATUS, 0);
   std::u16string name = m_prefMgr != nullptr ? m_prefMgr->GetPref(PREF_MONITORNAME) : u"";
   std::u16string monitor = m_prefMgr != nullptr ? m_prefMgr->GetPref(PREF_MONITOR) : u"";
   SetWindowText16(Item(IDC_ATTACH_MONITOR_NAME), name);
   SetWindowText16(Item(IDC_ATTACH_MONITOR), monitor);
   PlatWnd_Enable(Item(IDC_ATTACH_ATTACH), false);
   PlatWnd_Send(m_list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP | LVS_EX_INFOTIP);
   const struct {
      uint32_t title;
      int32_t width;
   } columns[] = {{178, 150}, {179, 50}, {IDS_ATTACH_COLUMN_OWNER, 150}, {IDS_ATTACH_COLUMN_DEBUGGED, 100}};
   for (int32_t i = 0; i < 4; i++) {
      std::u16string title = LoadResourceString(columns[i].title);
      PlatLvColumn column{LVCF_TEXT | LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM, LVCFMT_LEFT, columns[i].width,
                          title.data(), 0, i};
      PlatWnd_Send(m_list, LVM_INSERTCOLUMNW, static_cast<uintptr_t>(i), reinterpret_cast<intptr_t>(&column));
   }
   RefreshRunningVMs();
   return 1;
}

/* ---- The search for running machines --------------------------------- */

void
CAttachDlg::CancelSubscription(AttachData *record)
{
   RuxError error = Rux_CancelEventSubscription(record->m_handle, RUX_EVENTTYPE_POWER_STATE_CHANGED,
                                                &CAttachDlg::OnPowerEvent,
                                                reinterpret_cast<void *>(m_serial));
   if (error != RUX_OK) {
      LogAndOutput(Session_AutomationText(IDS_ATTACH_UNSUBSCRIBE_FAILED, error) + u"\n");
   }
}

void
CAttachDlg::ReleaseRunningVMs(bool deleteRecords)
{
   for (auto &record : m_attachData) {
      CancelSubscription(record.get());
      if (deleteRecords) {
         Rux_ReleaseHandle(record->m_handle);
         record->m_handle = 0;
      }
   }
   if (deleteRecords) {
      m_attachData.clear();
      PlatWnd_Send(m_combo, CB_RESETCONTENT, 0, 0);
   }
}

void
CAttachDlg::RefreshRunningVMs()
{
   ReleaseRunningVMs(true);
   std::u16string placeholder = LoadResourceString(IDS_ATTACH_PLACEHOLDER);
   PlatWnd_Send(m_combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(placeholder.c_str()));
   PlatWnd_Send(m_combo, CB_SETCURSEL, 0, 0);
   ReloadProcesses();
   LogAndOutput(LoadResourceString(IDS_ATTACH_SEARCHING) + u"\n");
   SetStatus(IDS_ATTACH_SEARCHING);
   m_pendingJobs++;
   RuxHost_FindItems(m_hRuxHost, FIND_RUNNING_VMS, RUX_INVALID_HANDLE, 0, &CAttachDlg::OnFindEvent,
                     reinterpret_cast<void *>(m_serial));
}

int
CAttachDlg::OpenRunningVM(RuxHandle item)
{
   std::u16string location;
   RuxError error = ReadText(item, PROPERTY_FOUND_ITEM_LOCATION, &location);
   if (error != RUX_OK || location.empty()) {
      Box(Session_AutomationText(IDS_ATTACH_READ_LOCATION, error));
      return 1;
   }
   m_pendingJobs++;
   RuxVM_OpenEx(m_hRuxHost, PlatCom_BstrToUtf8(location.c_str()).c_str(), 1, RUX_INVALID_HANDLE,
                &CAttachDlg::OnOpenDone, reinterpret_cast<void *>(m_serial));
   return 0;
}

int
CAttachDlg::AddRunningVM(RuxHandle vm)
{
   std::u16string name, path;
   RuxError error = ReadText(vm, RUX_PROPERTY_VM_NAME, &name);
   if (error != RUX_OK || name.empty()) {
      Box(Session_AutomationText(IDS_READ_VM_NAME, error));
      Rux_ReleaseHandleImpl(vm, nullptr, 0);
      return 1;
   }
   LogAndOutput(FormatResourceString(IDS_ATTACH_FOUND_VM, {name}));
   error = ReadText(vm, RUX_PROPERTY_VM_QOR_PATHNAME, &path);
   if (error != RUX_OK || path.empty()) {
      Box(Session_AutomationText(IDS_ATTACH_READ_LOCATION, error));
      Rux_ReleaseHandleImpl(vm, nullptr, 0);
      return 1;
   }
   if (PlatWnd_IsWindow(m_hWnd)) {
      PlatWnd_Send(m_combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(name.c_str()));
   }
   error = Rux_SubscribeToEvents(vm, RUX_EVENTTYPE_POWER_STATE_CHANGED, &CAttachDlg::OnPowerEvent,
                                 reinterpret_cast<void *>(m_serial));
   if (error != RUX_OK) {
      LogAndOutput(Session_AutomationText(IDS_ATTACH_SUBSCRIBE_FAILED, error) + u"\n");
   }
   auto record = std::make_unique<AttachData>();
   record->m_handle = vm;
   record->m_vmName = name;
   record->m_vmPath = path;
   m_attachData.push_back(std::move(record));
   return 0;
}

/* ---- Posting the library's events to the UI thread ------------------- */

bool
CAttachDlg::Post(int kind, RuxHandle job, RuxHandle info, void *clientData)
{
   PlatHwnd relay = reinterpret_cast<PlatHwnd>(sRelay.load());
   auto *work = new Work{kind, reinterpret_cast<uintptr_t>(clientData), job, info};
   if (relay == 0 || !PlatWnd_Post(relay, WM_ATTACH_WORK, 0, reinterpret_cast<intptr_t>(work))) {
      delete work;
      return false;
   }
   return true;
}

void
CAttachDlg::OnFindEvent(RuxHandle job, int type, RuxHandle info, void *clientData)
{
   if (type == EVENTTYPE_FIND_ITEM) {
      if (info != RUX_INVALID_HANDLE) {
         Rux_AddRefHandle(info);   /* the item outlives the event for the posted work */
      }
      if (!Post(WORK_FOUND, job, info, clientData) && info != RUX_INVALID_HANDLE) {
         Rux_ReleaseHandle(info);
      }
   } else if (type == RUX_EVENTTYPE_JOB_COMPLETED && !Post(WORK_FIND_DONE, job, 0, clientData)) {
      Rux_ReleaseHandle(job);
   }
}

#define HALDEN_ATTACH_COMPLETION(Name, Kind)                                          \
   void CAttachDlg::Name(RuxHandle job, int type, RuxHandle, void *clientData)        \
   {                                                                                  \
      if (type == RUX_EVENTTYPE_JOB_COMPLETED && !Post(Kind, job, 0, clientData)) { \
         Rux_ReleaseHandle(job);                                                      \
      }                                                                               \
   }
HALDEN_ATTACH_COMPLETION(OnOpenDone, WORK_OPENED)
HALDEN_ATTACH_COMPLETION(OnToolsDone, WORK_TOOLS)
HALDEN_ATTACH_COMPLETION(OnLoginDone, WORK_LOGIN)
HALDEN_ATTACH_COMPLETION(OnListDone, WORK_LIST)
#undef HALDEN_ATTACH_COMPLETION

void
CAttachDlg::OnPowerEvent(RuxHandle vm, int type, RuxHandle, void *clientData)
{
   if (type == RUX_EVENTTYPE_POWER_STATE_CHANGED && !Post(WORK_POWER, 0, vm, clientData)) {
      Rux_ReleaseHandle(vm);
   }
}

void
CAttachDlg::RunWork(Work *work)
{
   std::unique_ptr<Work> held(work);
   auto it = LiveDialogs().find(work->serial);
   if (it == LiveDialogs().end()) {
      /* The dialog is gone: only what the event carried is given back. */
      Rux_ReleaseHandle(work->kind == WORK_FOUND || work->kind == WORK_POWER ? work->info : work->job);
      return;
   }
   CAttachDlg *dlg = it->second;
   switch (work->kind) {
   case WORK_FOUND: dlg->OnFoundWork(work->job, work->info); break;
   case WORK_FIND_DONE: dlg->OnFindDoneWork(work->job); break;
   case WORK_OPENED: dlg->OnOpenWork(work->job); break;
   case WORK_TOOLS: dlg->OnToolsWork(work->job); break;
   case WORK_LOGIN: dlg->OnLoginWork(work->job); break;
   case WORK_LIST: dlg->OnListWork(work->job); break;
   case WORK_POWER: dlg->OnPowerWork(work->info); break;
   default: break;
   }
}

bool
CAttachDlg::EndJob()
{
   int32_t left = --m_pendingJobs;
   if (PlatWnd_IsWindow(m_hWnd)) {
      return false;
   }
   if (left == 0) {
      delete this;
   }
   return true;
}

void
CAttachDlg::OnFoundWork(RuxHandle job, RuxHandle item)
{
   if (PlatWnd_IsWindow(m_hWnd)) {
      RuxError error = RuxJob_GetError(job);
      if (error != RUX_OK || item == RUX_INVALID_HANDLE) {
         Box(Session_AutomationText(IDS_ATTACH_SEARCH_FAILED, error));
      } else if (OpenRunningVM(item) != 0) {
         HALDEN_REPORT("pAttachDlg->OpenRunningVM(moreEventInfo)", E_FAIL, true);
      }
   }
   if (item != RUX_INVALID_HANDLE) {
      Rux_ReleaseHandle(item);
   }
}

void
CAttachDlg::OnFindDoneWork(RuxHandle job)
{
   Session_JobHolder held{job};
   if (EndJob()) {
      return;
   }
   if (PlatWnd_Send(m_combo, CB_GETCOUNT, 0, 0) <= 1 && m_pendingJobs == 0) {
      SetStatus(IDS_ATTACH_NO_VM);
   } else {
      ClearStatus();
   }
}

void
CAttachDlg::OnOpenWork(RuxHandle job)
{
   Session_JobHolder held{job};
   RuxHandle vm = RUX_INVALID_HANDLE;
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm, RUX_PROPERTY_NONE);
   if (EndJob()) {
      Rux_ReleaseHandle(vm);   /* opened for a dialog that is gone */
      return;
   }
   if (error != RUX_OK || vm == RUX_INVALID_HANDLE) {
      Box(Session_AutomationText(IDS_OPEN_VM_FAILED, error));
   } else if (AddRunningVM(vm) != 0) {
      HALDEN_REPORT("pAttachDlg->AddRunningVM(vmHandle)", E_FAIL, true);
   }
   if (PlatWnd_Send(m_combo, CB_GETCOUNT, 0, 0) <= 1 && m_pendingJobs == 0) {
      SetStatus(IDS_ATTACH_NO_VM);
   }
}

void
CAttachDlg::OnPowerWork(RuxHandle vm)
{
   Session_JobHolder held{vm};   /* the event's handle */
   if (!PlatWnd_IsWindow(m_hWnd)) {
      return;
   }
   int32_t state = 0;
   RuxError error = Rux_GetProperties(vm, RUX_PROPERTY_VM_POWER_STATE, &state, RUX_PROPERTY_NONE);
   if (error != RUX_OK) {
      Box(Session_AutomationText(IDS_ATTACH_READ_POWER, error));
      return;
   }
   if ((state & (RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON)) != 0) {
      return;
   }
   for (size_t k = 0; k < m_attachData.size(); k++) {
      if (m_attachData[k]->m_handle != vm) {
         continue;
      }
      intptr_t entry = static_cast<intptr_t>(k) + 1;
      if (PlatWnd_Send(m_combo, CB_GETCURSEL, 0, 0) == entry) {
         PlatWnd_Send(m_combo, CB_SETCURSEL, 0, 0);
         ReloadProcesses();
      }
      PlatWnd_Send(m_combo, CB_DELETESTRING, static_cast<uintptr_t>(entry), 0);
      CancelSubscription(m_attachData[k].get());
      Rux_ReleaseHandle(m_attachData[k]->m_handle);
      m_attachData.erase(m_attachData.begin() + static_cast<std::ptrdiff_t>(k));
      break;
   }
}

/* ---- The guest's processes ------------------------------------------- */

HRESULT
CAttachDlg::ReloadProcesses()
{
   PlatWnd_Send(m_list, LVM_DELETEALLITEMS, 0, 0);
   m_processes.clear();
   PlatWnd_Enable(Item(IDC_ATTACH_ATTACH), false);
   SetWindowText16(Item(IDC_ATTACH_VM_PATH), u"");
   intptr_t sel = PlatWnd_Send(m_combo, CB_GETCURSEL, 0, 0);
   if (sel <= 0) {
      m_currentVM = 0;
      ClearStatus();
      return S_OK;
   }
   if (!HALDEN_CHECK_AS(static_cast<size_t>(sel) <= m_attachData.size(), "sel <= m_attachData.size()")) {
      return E_FAIL;
   }
   HRESULT hr = LoadProcesses();
   if (hr != S_OK) {
      HALDEN_REPORT("LoadProcesses()", hr, hr < 0);
   }
   return hr;
}

HRESULT
CAttachDlg::LoadProcesses()
{
   intptr_t sel = PlatWnd_Send(m_combo, CB_GETCURSEL, 0, 0);
   AttachData *record = m_attachData[static_cast<size_t>(sel) - 1].get();
   m_currentVM = record->m_handle;
   std::u16string path;
   RuxError error = ReadText(m_currentVM, RUX_PROPERTY_VM_QOR_PATHNAME, &path);
   if (error != RUX_OK || path.empty()) {
      Box(Session_AutomationText(IDS_ATTACH_READ_LOCATION, error));
      return 1;
   }
   SetWindowText16(Item(IDC_ATTACH_VM_PATH), path);
   SetStatus(IDS_ATTACH_WAIT_TOOLS);
   m_pendingJobs++;
   StartedFor(RuxVM_WaitForToolsInGuest(m_currentVM, TOOLS_WAIT_SECONDS, &CAttachDlg::OnToolsDone,
                                        reinterpret_cast<void *>(m_serial)));
   return 0;
}

void
CAttachDlg::StartedFor(RuxHandle job)
{
   m_jobMachines[job] = m_currentVM;
}

bool
CAttachDlg::StillLoading(RuxHandle job)
{
   auto machine = m_jobMachines.find(job);
   RuxHandle startedFor = machine != m_jobMachines.end() ? machine->second : 0;
   if (machine != m_jobMachines.end()) {
      m_jobMachines.erase(machine);
   }
   if (startedFor != m_currentVM) {
      return false;   /* a job of a machine shown before */
   }
   intptr_t sel = PlatWnd_Send(m_combo, CB_GETCURSEL, 0, 0);
   if (sel <= 0) {
      return false;
   }
   if (!HALDEN_CHECK_AS(static_cast<size_t>(sel) <= m_attachData.size(),
                        "sel <= pAttachDlg->m_attachData.size()")) {
      return false;
   }
   return m_attachData[static_cast<size_t>(sel) - 1]->m_handle == m_currentVM && m_processes.empty() &&
          PlatWnd_Send(m_list, LVM_GETITEMCOUNT, 0, 0) == 0;
}

void
CAttachDlg::Box(const std::u16string &text)
{
   ErrorBox(text, LoadResourceString(IDS_CAPTION), Owner());
}

bool
CAttachDlg::BeginLoadingWork(RuxHandle job)
{
   if (EndJob() || !StillLoading(job)) {
      return false;
   }
   ClearStatus();
   return true;
}

void
CAttachDlg::OnToolsWork(RuxHandle job)
{
   Session_JobHolder held{job};
   if (!BeginLoadingWork(job)) {
      return;
   }
   RuxError error = RuxJob_GetError(job);
   if (error != RUX_OK) {
      Box(LoadResourceString(IDS_ATTACH_TOOLS_FAILED));
      return;
   }
   LogAndOutput(LoadResourceString(IDS_ATTACH_TOOLS_RUNNING) + u"\n");
   LoginToGuest();
}

void
CAttachDlg::LoginToGuest()
{
   std::u16string user, password;
   bool remember = false;
   if (!GetGuestCredentials(GetVMUuid(m_currentVM), GetVMName(m_currentVM), false, m_hWnd, &user, &password,
                            &remember)) {
      Box(LoadResourceString(IDS_ATTACH_NO_CREDENTIALS));
      SmallDlgs_Wipe(password);
      return;
   }
   m_remember = remember;
   if (user.empty()) {
      SmallDlgs_Wipe(password);
      return;
   }
   SetStatus(IDS_ATTACH_LOGGING_IN);
   std::string user8 = PlatCom_BstrToUtf8(user.c_str());
   std::string password8 = PlatCom_BstrToUtf8(password.c_str());
   SmallDlgs_Wipe(password);
   m_pendingJobs++;
   StartedFor(RuxVM_LoginInGuest(m_currentVM, user8.c_str(), password8.c_str(),
                                 HALDEN_LOGIN_REQUIRE_INTERACTIVE, &CAttachDlg::OnLoginDone,
                                 reinterpret_cast<void *>(m_serial)));
   SmallDlgs_Wipe(password8);
   SmallDlgs_Wipe(user8);
}

void
CAttachDlg::OnLoginWork(RuxHandle job)
{
   Session_JobHolder held{job};
   if (!BeginLoadingWork(job)) {
      return;
   }
   std::u16string uuid = GetVMUuid(m_currentVM);
   RuxError error = RuxJob_GetError(job);
   if (error != RUX_OK) {
      bool fromPrefs = false;
      bool removed = RemoveGuestCredentials(uuid, &fromPrefs);
      if (removed && fromPrefs) {
         Box(FormatResourceString(IDS_AUTOMATION_FAILED,
                                  {LoadResourceString(IDS_ATTACH_LOGIN_FAILED),
                                   LoadResourceString(IDS_ATTACH_CREDENTIALS_REMOVED)}));
         LoginToGuest();
      } else {
         Box(Session_AutomationText(IDS_ATTACH_LOGIN_FAILED, error));
      }
      return;
   }
   LogAndOutput(LoadResourceString(IDS_ATTACH_LOGGED_IN) + u"\n");
   if (m_remember) {
      RememberGuestCredentials(uuid);
   }
   std::u16string check = m_prefMgr != nullptr ? m_prefMgr->GetPref(PREF_GUESTOS_CHECK) : u"";
   if (HaldenEqualNoCase(check, u"yes")) {
      LogMessage(u"Guest OS compatibility check has been disabled.\n");
   } else {
      bool supported = false;
      HRESULT hr = IsGuestOSSupported(m_currentVM, Owner(), true, &supported);
      if (hr < 0 || !supported) {
         Box(LoadResourceString(IDS_ATTACH_GUEST_UNSUPPORTED));
         return;
      }
   }
   m_pendingJobs++;
   SetStatus(IDS_ATTACH_LISTING);
   StartedFor(RuxVM_ListProcessesInGuest(m_currentVM, 0, &CAttachDlg::OnListDone,
                                         reinterpret_cast<void *>(m_serial)));
}

void
CAttachDlg::OnListWork(RuxHandle job)
{
   Session_JobHolder held{job};
   if (!BeginLoadingWork(job)) {
      return;
   }
   RuxError error = RuxJob_GetError(job);
   if (error != RUX_OK) {
      Box(Session_AutomationText(IDS_LIST_PROCESSES, error));
      return;
   }
   int count = RuxJob_GetNumProperties(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME);
   int read = 0;
   for (int i = 0; i < count; i++) {
      char *name = nullptr, *owner = nullptr, *command = nullptr;
      uint64_t pid = 0;
      bool debugged = false;
      error = RuxJob_GetNthProperties(job, i, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                      RUX_PROPERTY_JOB_RESULT_PROCESS_ID, &pid, PROPERTY_PROCESS_OWNER, &owner,
                                      PROPERTY_PROCESS_COMMAND, &command, PROPERTY_PROCESS_BEING_DEBUGGED,
                                      &debugged, RUX_PROPERTY_NONE);
      auto process = std::make_unique<ProcessData>();
      if (error == RUX_OK) {
         process->m_procName = TextFromUtf8(name != nullptr ? name : "");
         process->m_procCommand = TextFromUtf8(command != nullptr ? command : "");
         process->m_procOwner = TextFromUtf8(owner != nullptr ? owner : "");
      }
      Rux_FreeBuffer(name);
      Rux_FreeBuffer(owner);
      Rux_FreeBuffer(command);
      if (error != RUX_OK) {
         Box(Session_AutomationText(IDS_LIST_PROCESSES, error));
         break;
      }
      read++;
      if (HaldenEqualNoCase(process->m_procCommand, SYSTEM_PROCESS)) {
         continue;
      }
      size_t slash = process->m_procOwner.rfind(u'\\');
      if (slash != std::u16string::npos) {
         process->m_procOwner = process->m_procOwner.substr(slash + 1);
      }
      process->m_pid = static_cast<int32_t>(pid);
      process->m_beingDebugged = debugged;
      ProcessData *record = process.get();
      m_processes.push_back(std::move(process));
      std::u16string pidText = TextFromUtf8(std::to_string(record->m_pid).c_str());
      std::u16string debuggedText = record->m_beingDebugged ? u"Yes" : u"";
      PlatLvItem row{LVIF_TEXT | LVIF_PARAM, static_cast<int32_t>(m_processes.size() - 1), 0, 0, 0,
                     record->m_procName.data(), 0, 0, reinterpret_cast<intptr_t>(record)};
      intptr_t at = PlatWnd_Send(m_list, LVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&row));
      const std::u16string *texts[] = {&pidText, &record->m_procOwner, &debuggedText};
      for (int32_t col = 1; col <= 3; col++) {
         PlatLvItem sub{LVIF_TEXT, static_cast<int32_t>(at), col, 0, 0,
                        const_cast<char16_t *>(texts[col - 1]->c_str()), 0, 0, 0};
         PlatWnd_Send(m_list, LVM_SETITEMTEXTW, static_cast<uintptr_t>(at), reinterpret_cast<intptr_t>(&sub));
      }
   }
   if (read > 0) {
      m_sortDescending[0] = false;
      PlatWnd_Send(m_list, LVM_SORTITEMS, 0, reinterpret_cast<intptr_t>(&CompareProcesses));
      PlatWnd_SetFocus(m_list);
      PlatLvItem state{LVIF_STATE, 0, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED,
                       nullptr, 0, 0, 0};
      PlatWnd_Send(m_list, LVM_SETITEMSTATE, 0, reinterpret_cast<intptr_t>(&state));
   }
}

void
CAttachDlg::SortProcesses(int32_t column)
{
   if (column < 0 || column > 3) {
      return;
   }
   m_sortDescending[column] = !m_sortDescending[column];
   PlatWnd_Send(m_list, LVM_SORTITEMS, static_cast<uintptr_t>(column * 2 + (m_sortDescending[column] ? 1 : 0)),
                reinterpret_cast<intptr_t>(&CompareProcesses));
}

bool
CAttachDlg::OnNotify(const PlatNmHdr *hdr, intptr_t *result)
{
   if (hdr == nullptr || hdr->idFrom != IDC_ATTACH_PROCESS_LIST) {
      return false;
   }
   *result = 0;
   switch (hdr->code) {
   case LVN_COLUMNCLICK:
      SortProcesses(reinterpret_cast<const PlatNmListView *>(hdr)->iSubItem);
      return true;
   case LVN_GETINFOTIPW: {
      auto *tip = const_cast<PlatNmLvGetInfoTip *>(reinterpret_cast<const PlatNmLvGetInfoTip *>(hdr));
      auto *process = reinterpret_cast<const ProcessData *>(tip->lParam);
      if (!HALDEN_CHECK_AS(process != nullptr, "processData") || tip->pszText == nullptr ||
          tip->cchTextMax <= 0) {
         return true;
      }
      CopyBounded(process->m_procCommand, tip->pszText, static_cast<size_t>(tip->cchTextMax));
      return true;
   }
   case LVN_ITEMCHANGED: {
      auto *change = reinterpret_cast<const PlatNmListView *>(hdr);
      bool nowSelected = (change->uNewState & LVIS_SELECTED) != 0 && (change->uOldState & LVIS_SELECTED) == 0;
      if (!nowSelected) {
         return true;
      }
      auto *process = reinterpret_cast<const ProcessData *>(change->lParam);
      if (HALDEN_CHECK_AS(process != nullptr, "processData")) {
         PlatWnd_Enable(Item(IDC_ATTACH_ATTACH), !process->m_beingDebugged);
      }
      return true;
   }
   case NM_DBLCLK:
      OnAttach();
      return true;
   default:
      return false;
   }
}

/* ---- Commands ------------------------------------------------------- */

bool
CAttachDlg::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                 intptr_t &result, uint32_t mapId)
{
   if (message == WM_NOTIFY && OnNotify(reinterpret_cast<const PlatNmHdr *>(lParam), &result)) {
      return true;
   }
   if (message == WM_CLOSE) {
      OnCancel();
      result = 0;
      return true;
   }
   return CSmallDlg::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

bool
CAttachDlg::OnCommand(uint32_t id, uint32_t code)
{
   if (id == IDC_ATTACH_VM_COMBO && code == CBN_SELCHANGE) {
      ReloadProcesses();
      return true;
   }
   if (code != BN_CLICKED) {
      return false;
   }
   switch (id) {
   case IDC_ATTACH_VM_REFRESH: RefreshRunningVMs(); return true;
   case IDC_ATTACH_PROCESS_REFRESH: ReloadProcesses(); return true;
   case IDC_ATTACH_MONITOR_BROWSE: OnBrowse(); return true;
   case IDC_ATTACH_ATTACH: OnAttach(); return true;
   default: return false;
   }
}

void
CAttachDlg::OnBrowse()
{
   char16_t filter[512];
   LoadFileFilter(IDS_MONITOR_FILTER, filter, 512);
   std::u16string path;
   if (BrowseForFile(u"exe", FieldText(IDC_ATTACH_MONITOR), filter, m_hWnd, &path)) {
      SetWindowText16(Item(IDC_ATTACH_MONITOR), path);
   }
}

HRESULT
CAttachDlg::SavePrefs()
{
   if (m_prefMgr == nullptr) {
      return E_FAIL;
   }
   m_prefMgr->SetPref(PREF_MONITORNAME, FieldText(IDC_ATTACH_MONITOR_NAME));
   m_prefMgr->SetPref(PREF_MONITOR, FieldText(IDC_ATTACH_MONITOR));
   return m_prefMgr->SavePrefs();
}

void
CAttachDlg::OnCancel()
{
   HALDEN_CALL_AS(SavePrefs(), "SavePrefs()");
   ReleaseRunningVMs(true);
   EndDialog(IDCANCEL);
}

void
CAttachDlg::OnAttach()
{
   if (FieldText(IDC_ATTACH_MONITOR).empty()) {
      Box(LoadResourceString(IDS_ATTACH_NEED_MONITOR));
      return;
   }
   if (FieldText(IDC_ATTACH_MONITOR_NAME).empty()) {
      Box(LoadResourceString(IDS_ATTACH_NEED_MONITOR_NAME));
      return;
   }
   intptr_t sel = PlatWnd_Send(m_combo, CB_GETCURSEL, 0, 0);
   if (!HALDEN_CHECK_AS(sel > 0 && static_cast<size_t>(sel) <= m_attachData.size(),
                        "sel <= m_attachData.size()")) {
      return;
   }
   AttachData *pAttachData = m_attachData[static_cast<size_t>(sel) - 1].get();
   LogAndOutput(LoadResourceString(IDS_ATTACH_ATTACHING));
   HaldenWaitCursor wait;
   int32_t result = AttachToSelected(pAttachData);
   if (result != 0) {
      if (result < 0) {
         Box(LoadResourceString(IDS_ATTACH_FAILED));
         char line[64];
         snprintf(line, sizeof line, "Attach to process failed with error 0x%x\n", static_cast<unsigned>(result));
         LogMessage(TextFromUtf8(line));
      }
      if (StopMonitor(pAttachData->m_handle, &pAttachData->m_monitorProcId) != 0) {
         HALDEN_REPORT("StopMonitor(pAttachData->m_handle, pAttachData->m_monitorProcId)", E_FAIL, true);
      }
      HRESULT hr = UnshareMonitorFolder(pAttachData->m_handle, &pAttachData->m_monitorShare);
      if (hr != S_OK) {
         HALDEN_REPORT("UnshareMonitorFolder(pAttachData->m_handle, pAttachData->m_monitorShare)", hr, hr < 0);
      }
      return;
   }
   LogAndOutput(LoadResourceString(IDS_ATTACH_DONE));
   HALDEN_CALL_AS(SavePrefs(), "SavePrefs()");
   ReleaseRunningVMs(false);
   for (auto &record : m_attachData) {
      if (record.get() != pAttachData) {
         Rux_ReleaseHandle(record->m_handle);
      }
      record->m_handle = 0;   /* the attached machine is the caller's now */
   }
   EndDialog(IDC_ATTACH_ATTACH);
}

bool
CAttachDlg::GetMonitorProcesses(Transport *transport, const std::u16string &qualifier,
                                PlatComPtr<Processes> *processes)
{
   for (;;) {
      for (int attempt = 0; attempt < GET_PROCESSES_ATTEMPTS; attempt++) {
         if (attempt > 0) {
            PlatClock_SleepMs(sRetryWaitMs);
         }
         BSTR qual = SysAllocString(qualifier.c_str());
         HRESULT hr = m_pDebugger2 != nullptr ? m_pDebugger2->GetProcesses(transport, qual, &*processes) : E_FAIL;
         SysFreeString(qual);
         if (hr >= 0 && *processes != nullptr) {
            return true;
         }
      }
      ActivateMainWindow();
      std::string text = PlatCom_BstrToUtf8(LoadResourceString(IDS_ATTACH_MONITOR_SILENT).c_str());
      std::string caption = PlatCom_BstrToUtf8(LoadResourceString(IDS_CAPTION).c_str());
      int answer = PlatMessageBox_Show(Owner(), text.c_str(), caption.c_str(), PLAT_MB_ICONERROR | PLAT_MB_YESNO);
      if (answer != PLAT_IDYES) {
         LogAndOutput(LoadResourceString(IDS_ATTACH_FAILED) + u"\n");
         return false;
      }
   }
}

int32_t
CAttachDlg::AttachToSelected(AttachData *pAttachData)
{
   std::u16string monPath = FieldText(IDC_ATTACH_MONITOR);
   if (PlatFile_GetAttributes(PlatCom_BstrToUtf8(monPath.c_str()).c_str()) == PLAT_INVALID_FILE_ATTRIBUTES) {
      Box(LoadResourceString(IDS_ATTACH_NO_MONITOR_FILE));
      return 1;
   }
   std::u16string monitorName = FieldText(IDC_ATTACH_MONITOR_NAME);
   std::u16string osType;
   if (GetGuestOSType(pAttachData->m_handle, Owner(), &osType) != S_OK) {
      HALDEN_REPORT("GetGuestOSType(pAttachData->m_handle, m_hWnd, osType)", E_FAIL, true);
      return E_FAIL;
   }
   bool oldGuest = osType.find(OLD_GUEST_OS) != std::u16string::npos;
   AttachVMUI(pAttachData->m_handle);
   HRESULT hr = GetGuestName(pAttachData->m_handle, Owner(), &pAttachData->m_guestName);
   if (hr != S_OK) {
      HALDEN_REPORT("GetGuestName(pAttachData->m_handle, m_hWnd, pAttachData->m_guestName)", hr, hr < 0);
      return hr;
   }
   if (!oldGuest) {
      /* RunMonitor waits for the monitor to listen once it started. */
      hr = RunMonitor(pAttachData->m_handle, m_hRuxHost, Owner(), monPath, monitorName,
                      pAttachData->m_guestName, &pAttachData->m_monitorShare, &pAttachData->m_monitorProcId);
      if (hr != S_OK) {
         HALDEN_REPORT("RunMonitor(pAttachData->m_handle, m_hRuxHost, m_hWnd, monPath, monitorName, "
                       "pAttachData->m_guestName, pAttachData->m_monitorShare, pAttachData->m_monitorProcId)",
                       hr, hr < 0);
         return hr;
      }
   }
   std::u16string qualifier = oldGuest ? pAttachData->m_guestName + u":" +
                                            TextFromUtf8(std::to_string(OLD_GUEST_PORT).c_str())
                                       : monitorName + u"@" + pAttachData->m_guestName;
   PlatComPtr<Processes> pProcesses;
   if (!GetMonitorProcesses(oldGuest ? m_pNoAuthTransport.Get() : m_pDefaultTransport.Get(), qualifier,
                            std::addressof(pProcesses))) {
      return 1;
   }
   int32_t processCount = 0;
   hr = pProcesses->get_Count(&processCount);
   if (hr != S_OK) {
      HALDEN_REPORT("pProcesses->get_Count(&processCount)", hr, hr < 0);
      return hr;
   }
   std::vector<int32_t> attached;
   intptr_t selected = 0;
   for (intptr_t row = -1; (row = PlatWnd_Send(m_list, LVM_GETNEXTITEM, static_cast<uintptr_t>(row),
                                                LVNI_SELECTED)) >= 0;) {
      selected++;
   }
   for (intptr_t row = -1, done = 0;
        done < selected &&
        (row = PlatWnd_Send(m_list, LVM_GETNEXTITEM, static_cast<uintptr_t>(row), LVNI_SELECTED)) >= 0;
        done++) {
      PlatLvItem item{LVIF_PARAM, static_cast<int32_t>(row), 0, 0, 0, nullptr, 0, 0, 0};
      PlatWnd_Send(m_list, LVM_GETITEMW, 0, reinterpret_cast<intptr_t>(&item));
      auto *processData = reinterpret_cast<const ProcessData *>(item.lParam);
      if (!HALDEN_CHECK_AS(processData != nullptr, "processData")) {
         return E_FAIL;
      }
      /* The collection is walked up to the count read above. */
      PlatComPtr<Process> pProcess;
      bool found = false;
      for (int32_t index = 1; index <= processCount && !found; index++) {
         VARIANT varIndex;
         VariantInit(&varIndex);
         varIndex.vt = VT_I4;
         varIndex.lVal = index;
         if (!HALDEN_CALL_OBJ_AS(pProcesses->Item(varIndex, &pProcess), pProcess,
                                 "pProcesses->Item(varIndex, &pProcess)")) {
            return E_FAIL;
         }
         int32_t id = 0;
         hr = pProcess->get_ProcessID(&id);
         if (hr != S_OK) {
            HALDEN_REPORT("pProcess->get_ProcessID(&id)", hr, hr < 0);
            return hr;
         }
         found = id == processData->m_pid;
      }
      if (!found) {
         HALDEN_REPORT("pProcesses->Item(varIndex, &pProcess)", E_FAIL, true);
         return E_FAIL;
      }
      attached.push_back(processData->m_pid);
      PlatComPtr<Process2> pProcess2;
      pProcess.QueryInterface(IID_Process2, &pProcess2);
      if (!HALDEN_CHECK_AS(pProcess2 != nullptr, "pProcess2")) {
         return E_FAIL;
      }
      hr = pProcess2->Attach();
      if (hr < 0) {
         std::u16string message =
            FormatResourceString(IDS_ATTACH_PROCESS_FAILED, {processData->m_pid, pAttachData->m_vmName});
         Box(message);
         ReportFailure(message, HaldenSourceName(__FILE__), __LINE__, hr, true);
         return 1;
      }
      LogAndOutput(FormatResourceString(IDS_ATTACH_PROCESS_DONE, {processData->m_pid, pAttachData->m_vmName}));
   }
   if (!attached.empty()) {
      m_result->m_handle = pAttachData->m_handle;
      m_result->m_vmPath = pAttachData->m_vmPath;
      m_result->m_guestName = pAttachData->m_guestName;
      m_result->m_monitorShare = pAttachData->m_monitorShare;
      m_result->m_monitorProcId = pAttachData->m_monitorProcId;
      m_result->m_attachedPids = attached;
   }
   return 0;
}
