/*
 * projectConfig.cpp --
 *
 *    What the debugging commands share about the startup project and its
 *    debug configuration: the ".idc" file beside the project and its move
 *    when the project is renamed, the Configure command, the replay
 *    target, the project's command arguments, the temporary switch of the
 *    project's debugger flavour, the one automation host connection of
 *    the process, and the termination power action at a session's end.
 *
 *    All of it runs on the UI thread except ReportJobError, which runs on
 *    the automation library's thread and hands its pane line to the UI
 *    thread through the relay window.
 */
#include "halden/configDlg.h"
#include "halden/configMgr.h"
#include "halden/connect.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/sinks.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platFile.h"
#include "platform/platFileOps.h"
#include "platform/platWindow.h"
#include "tamblor/ruxVM.h"

// Turns the startup project's settings into actions on the IDE and on virtual machines.
// LoadConfigs reads a project's file into m_cfgMgr, and GetReplayTarget and SetTermPowerState then
// take their values from its active configuration. SetDebuggerFlavor and RestoreDebuggerFlavor
// form a pair that shares the saved flavour and the settings interface. InitializeTamblor provides
// the host handle, and jobs started at a session's end report through ReportJobError. Where a
// method tells the user of a problem itself, it does so before it returns.
PlatHwnd CConnect::sGhostWin = 0;

// Keeps the recorded handle and the relay window the same. If only one were changed, pane lines
// from other threads would go to a window other than the one recorded here.
void
CConnect::SetGhostWin(PlatHwnd hwnd)
{
   sGhostWin = hwnd;
   SetRelayWindow(hwnd);
}

namespace {

/* The automation API's values these calls pass. */
enum : int32_t {
   RUX_SERVICEPROVIDER_PELQAR_BENCHRA = 3,
   // The power options are single bits to be combined: 0x0200 | 0x4000 gives 0x4200 for the revert
   // below.
   RUX_VMPOWEROP_RUN_SCRIPTS = 0x0001,
   RUX_VMPOWEROP_LAUNCH_GUI = 0x0200,
   RUX_VMPOWEROP_GUI_PERSISTENT = 0x4000,
};

// The two identifiers differ only in the last digit of their first group, 2 against 6. They are
// compared exactly, letter case included.
const char16_t LANGUAGE_VC[] = u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}";
const char16_t LANGUAGE_VC_MANAGED[] = u"{B5E9BD36-6D3E-4B5D-925E-8A43B79820B4}";

/* The folder part of a path: up to and including its last separator; npos when none. */
size_t
LastSeparator(const std::u16string &path)
{
   // Accepts either separator, even mixed: in "C:\a/b" the result is 4, the slash.
   return path.find_last_of(u"\\/");
}

std::string
Utf8(const std::u16string &text)
{
   return PlatCom_BstrToUtf8(text.c_str());
}

}  // namespace

// The folder comes from the project's full name and the file name from its Name:
// "C:\src\App.vcproj" with the name "App" gives "C:\src\App.idc". The caller owns the returned
// string. It is null after any failure, but configPath itself must point somewhere.
HRESULT
CConnect::GetConfigPath(Project *pProject, BSTR *configPath)
{
   *configPath = nullptr;
   if (!HALDEN_CHECK(pProject != nullptr)) {
      return E_FAIL;
   }
   OutBstr fullName, name;
   HRESULT hr = HALDEN_CALL(pProject->get_FullName(&fullName));
   if (hr != S_OK) {
      return hr;
   }
   if ((hr = HALDEN_CALL(pProject->get_Name(&name))) != S_OK) {
      return hr;
   }
   std::u16string full = fullName.Text();
   size_t pos = LastSeparator(full);
   // Without a separator there is no folder to put the file in, so the name is refused and no
   // relative path is made.
   if (!HALDEN_CHECK_AS(pos != std::u16string::npos, "pos != -1")) {
      return E_FAIL;
   }
   std::u16string path = full.substr(0, pos + 1) + name.Text() + u".idc";
   *configPath = SysAllocStringLen(path.data(), static_cast<uint32_t>(path.size()));
   return S_OK;
}

// Does not show an error box itself; the first result other than S_OK is passed on to the caller.
HRESULT
CConnect::LoadConfigs(Project *pProject)
{
   if (!HALDEN_CHECK(pProject != nullptr)) {
      return E_FAIL;
   }
   OutBstr configPath;
   HRESULT hr = HALDEN_CALL_AS(GetConfigPath(pProject, &configPath),
                               "GetConfigPath(pProject, &configPath)");
   if (hr != S_OK) {
      return hr;
   }
   return HALDEN_CALL_AS(m_cfgMgr->LoadConfigs(configPath.Text()),
                         "m_cfgMgr->LoadConfigs(UCString(configPath))");
}

// The project already answers with its new name, so the old path can only be rebuilt from oldName:
// "C:\src\Old.vcproj" gives "C:\src\Old.idc". The new path comes from GetConfigPath.
HRESULT
CConnect::OnProjectRenamed(Project *project, BSTR oldName)
{
   // Dropped first, so that none of the early returns below keeps the cached project.
   m_startupProject.Release();
   std::u16string old = BstrText(oldName);
   size_t slash = LastSeparator(old);
   std::u16string folder = slash == std::u16string::npos ? u"" : old.substr(0, slash + 1);
   std::u16string file = slash == std::u16string::npos ? old : old.substr(slash + 1);
   // Searched in the file name alone, as a folder may hold a dot: "C:\v1.2\Old" must give
   // "C:\v1.2\Old.idc" and not "C:\v1.idc".
   size_t dot = file.rfind(u'.');
   std::u16string oldPath = folder + (dot == std::u16string::npos ? file : file.substr(0, dot)) +
                            u".idc";
   // A project that was never configured has no file to move, which is a success.
   if (PlatFile_GetAttributes(Utf8(oldPath).c_str()) == PLAT_INVALID_FILE_ATTRIBUTES) {
      return S_OK;
   }
   OutBstr newPath;
   HRESULT hr = HALDEN_CALL_AS(GetConfigPath(project, &newPath), "GetConfigPath(project, &newPath)");
   if (hr != S_OK) {
      return hr;
   }
   /* A copy over any file of the new name, then the old one gone: one replacing move. */
   if (!PlatFileOps_MoveReplace(Utf8(oldPath).c_str(), Utf8(newPath.Text()).c_str())) {
      ErrorBox(FormatResourceString(198, {oldPath, newPath.Text()}),
               LoadResourceString(IDS_CAPTION), m_hVSWindow);
      return E_FAIL;
   }
   return S_OK;
}

// S_FALSE means the dialog was not shown. The project and language checks have told the user why
// by then; a failed get_Name is only reported through HALDEN_CALL.
HRESULT
CConnect::DoConfig()
{
   // Not fatal: the failure is logged and the command goes on.
   if (!LoadDebugControlLibrary()) {
      LogMessage(u"The debug control library could not be loaded.\n");
   }
   std::u16string caption = LoadResourceString(IDS_CAPTION);
   PlatComPtr<Project> pProject;
   if (GetStartupProject(&pProject) != S_OK || pProject == nullptr) {
      ErrorBox(LoadResourceString(184), caption, m_hVSWindow);
      return S_FALSE;
   }
   bool supported = false;
   HRESULT hr = IsSupportedProjectLanguage(pProject, &supported);
   // A language that cannot be determined and one that is not supported get different messages, so
   // the call's failure is tested before its answer.
   if (FAILED(hr)) {
      ErrorBox(LoadResourceString(118), caption, m_hVSWindow);
      return S_FALSE;
   }
   if (!supported) {
      ErrorBox(LoadResourceString(185), caption, m_hVSWindow);
      return S_FALSE;
   }
   // The result is not tested; the dialog opens even when no configuration could be loaded.
   LoadConfigs(pProject);
   OutBstr bstrProjectName;
   if (HALDEN_CALL(pProject->get_Name(&bstrProjectName)) != S_OK) {
      return S_FALSE;
   }
   {
      // The block ends the dialog before Reset, because the dialog works on the same configuration
      // manager. The page index must be read while the dialog still exists.
      CConfigDlg dialog(m_cfgMgr.get(), GetPrefMgr(), m_lastConfigPage, bstrProjectName.Text());
      dialog.DoModal(PlatWnd_GetActiveWindow());
      m_lastConfigPage = dialog.GetPageIndex();
   }
   m_cfgMgr->Reset();
   return S_OK;
}

// Needs an active configuration, so the configurations must be loaded first. With wantRecording
// false, recording is left untouched and may be null. When the recording is refused, vmxPath has
// already been filled in, so only S_OK makes the outputs valid.
HRESULT
CConnect::GetReplayTarget(bool wantRecording, bool remote, std::u16string *vmxPath,
                          std::u16string *recording)
{
   std::u16string caption = LoadResourceString(IDS_CAPTION);
   CConfiguration *pCfg = m_cfgMgr->GetActiveConfig();
   if (!HALDEN_CHECK(pCfg != nullptr)) {
      return E_FAIL;
   }
   // The remote flag selects both properties, here and below, so the machine and the recording
   // come from the same replay mode.
   CConfigProperty *pItem = pCfg->GetPropById(remote ? PROP_REMOTEREPLAY_VM : PROP_REPLAY_VM);
   if (!HALDEN_CHECK(pItem != nullptr)) {
      return E_FAIL;
   }
   *vmxPath = pItem->GetValue();
   if (vmxPath->empty()) {
      ErrorBox(LoadResourceString(187), caption, m_hVSWindow);
      return E_FAIL;
   }
   if (!wantRecording) {
      return S_OK;
   }
   pItem = pCfg->GetPropById(remote ? PROP_REMOTERECORDINGTOREPLAY : PROP_RECORDINGTOREPLAY);
   if (!HALDEN_CHECK(pItem != nullptr)) {
      return E_FAIL;
   }
   *recording = pItem->GetValue();
   // The text of resource 375, in any letter case, is a value that does not name a recording and
   // is refused.
   if (HaldenEqualNoCase(*recording, LoadResourceString(375))) {
      ErrorBox(LoadResourceString(418), caption, m_hVSWindow);
      return E_FAIL;
   }
   return S_OK;
}

// True for the first of the two identifiers only; a managed project gives false here although
// GetCommandArgs treats both alike. A failed query also gives false, so false does not prove
// another language.
bool
CConnect::IsVCProject(Project *pProject)
{
   std::u16string language;
   HRESULT hr = GetProjectLanguage(pProject, &language);
   if (FAILED(hr)) {
      HALDEN_REPORT("GetProjectLanguage(pProject, language)", hr, true);
      return false;
   }
   if (!HALDEN_CHECK(!language.empty())) {
      return false;
   }
   return language == LANGUAGE_VC;
}

// Walks from the project to its configuration manager, the active configuration, its properties
// and the one holding the arguments. S_FALSE means the user has already seen a message; other
// failures are only reported. The output is written at the very end, so a failure leaves args as
// it was.
HRESULT
CConnect::GetCommandArgs(std::u16string *args)
{
   std::u16string caption = LoadResourceString(IDS_CAPTION);
   PlatComPtr<Project> pProject;
   if (GetStartupProject(&pProject) != S_OK || pProject == nullptr) {
      ErrorBox(LoadResourceString(184), caption, m_hVSWindow);
      return S_FALSE;
   }
   PlatComPtr<ConfigurationManager> pCfgMgr;
   if (!HALDEN_CALL_OBJ(pProject->get_ConfigurationManager(&pCfgMgr), pCfgMgr)) {
      return E_FAIL;
   }
   PlatComPtr<Configuration> pConfig;
   if (!HALDEN_CALL_OBJ(pCfgMgr->get_ActiveConfiguration(&pConfig), pConfig)) {
      return E_FAIL;
   }
   VARIANT_BOOL bIsRunable = VARIANT_FALSE;
   HRESULT hr = HALDEN_CALL(pConfig->get_IsRunable(&bIsRunable));
   if (hr != S_OK) {
      return hr;
   }
   // Compared with VARIANT_FALSE because VARIANT_TRUE is -1, not 1.
   if (bIsRunable == VARIANT_FALSE) {
      ErrorBox(LoadResourceString(186), caption, m_hVSWindow);
      return S_FALSE;
   }
   PlatComPtr<Properties> pCfgProps;
   if (!HALDEN_CALL_OBJ(pConfig->get_Properties(&pCfgProps), pCfgProps)) {
      return E_FAIL;
   }
   std::u16string language;
   hr = GetProjectLanguage(pProject, &language);
   if (FAILED(hr)) {
      ErrorBox(LoadResourceString(118), caption, m_hVSWindow);
      return S_FALSE;
   }
   if (!HALDEN_CHECK(!language.empty())) {
      return E_FAIL;
   }
   // The property's name depends on the project's language: both VC identifiers use the first
   // name, any other language the second.
   OwnedBstr name(language == LANGUAGE_VC || language == LANGUAGE_VC_MANAGED
                     ? u"CommandArguments"
                     : u"StartArguments");
   PlatComPtr<Property> pCmdArgsProp;
   if (!HALDEN_CALL_OBJ_AS(pCfgProps->Item(TextVariant(name), &pCmdArgsProp), pCmdArgsProp,
                           "pCfgProps->Item(varName, &pCmdArgsProp)")) {
      return E_FAIL;
   }
   VARIANT varCmdArgsVal;
   VariantInit(&varCmdArgsVal);
   if ((hr = HALDEN_CALL(pCmdArgsProp->get_Value(&varCmdArgsVal))) != S_OK) {
      VariantClear(&varCmdArgsVal);
      return hr;
   }
   VARIANT text;
   VariantInit(&text);
   // The value may have any variant type. One that cannot be turned into text counts as no
   // arguments and the call still succeeds.
   if (VariantChangeType(&text, &varCmdArgsVal, 0, VT_BSTR) == S_OK) {
      *args = BstrText(text.bstrVal);
   } else {
      args->clear();
   }
   // Both variants own what they hold, and args has its own copy of the text by now, so both are
   // cleared.
   VariantClear(&text);
   VariantClear(&varCmdArgsVal);
   return S_OK;
}

// Remembers the present flavour and sets the new one. Each call needs its RestoreDebuggerFlavor
// before the next: a second call in between would remember the temporary flavour as the one to put
// back.
HRESULT
CConnect::SetDebuggerFlavor(int32_t debuggerFlavor)
{
   if (m_targetProject == nullptr) {
      return E_FAIL;
   }
   // The interface of an earlier call is let go before its pointer is filled again.
   m_pVCDbgSettings.Release();
   PlatComPtr<VCConfiguration> pVCCfg;
   PlatComPtr<VCProject> pVCProj;
   if (HALDEN_CALL_AS(GetVCInterfaces(m_targetProject, &m_pVCDbgSettings, &pVCCfg, &pVCProj),
                      "GetVCInterfaces(m_targetProject, (void **)&m_pVCDbgSettings, (void "
                      "**)&pVCCfg, (void **)&pVCProj)") != S_OK ||
       m_pVCDbgSettings == nullptr) {
      return E_FAIL;
   }
   // The order matters: the new flavour is set only once the old one has been read, so a failed
   // read leaves the project unchanged.
   if (HALDEN_CALL(m_pVCDbgSettings->get_DebuggerFlavor(&m_currentDebuggerFlavor)) != S_OK ||
       HALDEN_CALL(m_pVCDbgSettings->put_DebuggerFlavor(debuggerFlavor)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

// Works only after SetDebuggerFlavor has obtained the settings interface. The interface is kept
// afterwards, so a repeated call writes the same value again.
HRESULT
CConnect::RestoreDebuggerFlavor()
{
   if (m_pVCDbgSettings == nullptr || m_targetProject == nullptr) {
      return E_FAIL;
   }
   // Only 0 to 3 are written back. Another value, such as 4, is reported and the project's setting
   // is left alone, yet the result is S_OK.
   if (m_currentDebuggerFlavor >= 0 && m_currentDebuggerFlavor <= 3) {
      return HALDEN_CALL(m_pVCDbgSettings->put_DebuggerFlavor(m_currentDebuggerFlavor)) == S_OK
                ? S_OK
                : E_FAIL;
   }
   HALDEN_REPORT("VCDebugSettings::put_DebuggerFlavor - Unrecognised Debugger type.", E_FAIL,
                 false);
   return S_OK;
}

// Tries the cheapest source first: this object's handle, then the one shared by the process, and
// only then a new connection. A handle of 0 means none yet.
HRESULT
CConnect::InitializeTamblor()
{
   if (m_hRuxHost != 0) {
      return S_OK;
   }
   if (GetHostHandle() != 0) {
      m_hRuxHost = GetHostHandle();
      return S_OK;
   }
   RuxHandle job = RuxHost_Connect(RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0,
                                   nullptr, nullptr, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
   RuxHandle host = RUX_INVALID_HANDLE;
   // Connecting is a job; the wait blocks the calling thread until it ends and puts the host's
   // handle in host. The job's own handle is released on success and failure alike.
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   if (error != 0) {
      ErrorBox(FormatResourceString(IDS_AUTOMATION_FAILED,
                                    {LoadResourceString(IDS_CONNECT_FAILED),
                                     TextFromUtf8(Rux_GetErrorText(error, nullptr))}),
               LoadResourceString(IDS_CAPTION), m_hVSWindow);
      return E_FAIL;
   }
   // Stored only after success, so a failed attempt leaves both handles at 0 and the next call
   // tries again.
   m_hRuxHost = host;
   SetHostHandle(host);
   return S_OK;
}

// clientData is no pointer to memory but a resource number packed into one, so there is nothing to
// free. SetTermPowerState passes 245, 246 or 247, the text that names the failed operation.
void
CConnect::ReportJobError(RuxHandle job, int type, RuxHandle, void *clientData)
{
   // Other events may arrive for the same job; the error is read only once the job has completed.
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   RuxError error = RuxJob_GetError(job);
   if (error != 0) {
      uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(clientData));
      /* Off the UI thread the pane line goes through the relay window. */
      LogAndOutput(FormatResourceString(
         IDS_AUTOMATION_FAILED,
         {LoadResourceString(id), TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
   }
   /* The job is its starter's: the delivery lends the handle for the call. */
}

// Starts the operation and does not wait for it: S_OK means it was requested, and a later failure
// appears only through ReportJobError. Modes are compared without regard to case, and a mode that
// matches none of the three does nothing and gives S_OK. The configurations must still be loaded,
// since propId is looked up in the active one.
HRESULT
CConnect::SetTermPowerState(CTargetVM *vm, int propId)
{
   CConfiguration *pCfg = m_cfgMgr->GetActiveConfig();
   if (!HALDEN_CHECK(pCfg != nullptr)) {
      return E_FAIL;
   }
   CConfigProperty *pItem = pCfg->GetPropById(static_cast<uint32_t>(propId));
   if (!HALDEN_CHECK(pItem != nullptr)) {
      return E_FAIL;
   }
   std::u16string mode = pItem->GetValue();
   if (HaldenEqualNoCase(mode, STR_TERM_SHUTDOWN)) {
      LogAndOutput(LoadResourceString(243));
      // The job's handle is released at once because nothing here waits on it; the callback gives
      // the outcome.
      Rux_ReleaseHandle(RuxVM_PowerOff(vm->m_hVM, RUX_VMPOWEROP_RUN_SCRIPTS,
                                       &CConnect::ReportJobError,
                                       reinterpret_cast<void *>(uintptr_t{245})));
   } else if (HaldenEqualNoCase(mode, STR_TERM_REVERT)) {
      LogAndOutput(LoadResourceString(207));
      RuxHandle snapshot = GetNonReplayableSnapshot(vm->m_hVM);
      // Without a snapshot to go back to, the machine is left as it is and the user is told.
      if (snapshot == RUX_INVALID_HANDLE) {
         ErrorBox(LoadResourceString(253), LoadResourceString(IDS_CAPTION), m_hVSWindow);
         return S_FALSE;
      }
      Rux_ReleaseHandle(RuxVM_RevertToSnapshot(
         vm->m_hVM, snapshot, RUX_VMPOWEROP_LAUNCH_GUI | RUX_VMPOWEROP_GUI_PERSISTENT,
         RUX_INVALID_HANDLE, &CConnect::ReportJobError, reinterpret_cast<void *>(uintptr_t{246})));
      // The snapshot handle is this method's own and is let go only after the revert has been
      // requested with it.
      Rux_ReleaseHandle(snapshot);
   } else if (HaldenEqualNoCase(mode, STR_TERM_SUSPEND)) {
      LogAndOutput(LoadResourceString(244));
      Rux_ReleaseHandle(RuxVM_Suspend(vm->m_hVM, 0, &CConnect::ReportJobError,
                                      reinterpret_cast<void *>(uintptr_t{247})));
   }
   return S_OK;
}
