/*
 * sharedFolders.cpp --
 *
 *    The shares of a session's virtual machine: the command folder (the
 *    host folder of the project's program, shared as ".<project><n>" so
 *    that the guest runs the program from the build output), the user's
 *    folders of the configuration, their removal, and the start of the
 *    file copies and the pre-debug command lines (guestJobs.cpp). All run
 *    on the user-interface thread but the removals of a cancelled
 *    recording; every automation call waits for its job.
 */
#include <cstdlib>

#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/guestJobs.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/sessionStart.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platClock.h"
#include "platform/platFile.h"

namespace {

RuxError
RemoveShareWait(RuxHandle vm, const std::u16string &name)
{
   RuxHandle job = RuxVM_RemoveSharedFolder(vm, PlatCom_BstrToUtf8(name.c_str()).c_str(), 0, nullptr,
                                            nullptr);
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   return error;
}

std::u16string
ErrorText(RuxError error)
{
   return TextFromUtf8(Rux_GetErrorText(error, nullptr));
}

}  // namespace

HRESULT
CConnect::ShareCommandFolder(CTargetProcess *process, uint32_t propId)
{
   RuxHandle vm = process != nullptr ? process->m_vm->m_hVM : m_noDebugVM;
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), propId);
   if (pItem == nullptr) {
      return E_FAIL;
   }
   if (!HaldenEqualNoCase(pItem->GetValue(), STR_GUESTCMD_SHARED)) {
      return S_OK;   /* the command is a guest path: nothing to share */
   }
   LogAndOutput(LoadResourceString(214));
   OutBstr projName;
   HRESULT hr = m_targetProject != nullptr ? m_targetProject->get_Name(&projName) : E_FAIL;
   if (FAILED(hr)) {
      HALDEN_REPORT("m_targetProject->get_Name(&projName)", hr, true);
      return hr;
   }
   std::srand(static_cast<unsigned>(PlatClock_MonotonicUs() / 1000));
   std::u16string prefix = u"." + projName.Text();
   std::u16string shareName =
      prefix + TextFromUtf8(std::to_string(static_cast<unsigned>(std::rand())).c_str());
   (process != nullptr ? process->m_commandShare : m_noDebugCommandShare) = shareName;

   if (PlatFile_GetAttributes(PlatCom_BstrToUtf8(m_projectCommand.c_str()).c_str()) ==
       PLAT_INVALID_FILE_ATTRIBUTES) {
      HALDEN_REPORT("hFile != ((HANDLE)(LONG_PTR)-1)", E_FAIL, true);
      return E_FAIL;
   }
   size_t cut = m_projectCommand.find_last_of(u"\\/");
   std::u16string folder = cut == std::u16string::npos ? u"" : m_projectCommand.substr(0, cut + 1);
   LogAndOutput(FormatResourceString(215, {folder, shareName}));
   RemoveMonitorShares(vm, m_hRuxHost, prefix);
   hr = AddSharedFolder(vm, PlatCom_BstrToUtf8(shareName.c_str()).c_str(),
                        PlatCom_BstrToUtf8(folder.c_str()).c_str(), m_hVSWindow);
   if (hr != S_OK) {
      HALDEN_REPORT("AddSharedFolder(vmHandle, (const char*)bsName, (const char*)bsFolder, m_hVSWindow)",
                    hr, true);
   }
   return hr;
}

HRESULT
CConnect::UnshareCommandFolder(CTargetProcess *process)
{
   std::u16string &slot = process != nullptr ? process->m_commandShare : m_noDebugCommandShare;
   RuxHandle vm = process != nullptr ? (process->m_vm != nullptr ? process->m_vm->m_hVM : 0) : m_noDebugVM;
   std::u16string name = slot;
   slot.clear();
   if (name.empty()) {
      return S_OK;
   }
   LogAndOutput(FormatResourceString(IDS_AUTOMATION_FAILED, {LoadResourceString(238), name}));
   RuxError error = RemoveShareWait(vm, name);
   if (error != 0) {
      LogAndOutput(FormatResourceString(IDS_SHARE_REMOVE_FAILED, {name, ErrorText(error)}));
   } else {
      LogAndOutput(LoadResourceString(297));
   }
   return S_OK;
}

HRESULT
CConnect::ShareUserFolders(CTargetProcess *process, uint32_t propId)
{
   if (!HALDEN_CHECK_AS(process != nullptr && process->m_vm != nullptr, "process")) {
      return E_FAIL;
   }
   RuxHandle vm = process->m_vm->m_hVM;
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), propId);
   if (pItem == nullptr) {
      return E_FAIL;
   }
   std::vector<std::pair<std::u16string, std::u16string>> pairs;
   ParseSharedFolders(pItem->GetValue(), &pairs);
   if (pairs.empty()) {
      return S_OK;
   }
   LogAndOutput(LoadResourceString(218));
   for (const auto &[name, folder] : pairs) {
      process->m_userShares.push_back(name);
      LogAndOutput(FormatResourceString(215, {folder, name}));
      RuxError error = RemoveShareWait(vm, name);
      if (error == 0) {
         LogAndOutput(FormatResourceString(IDS_STALE_SHARE_REMOVED, {name}));
      } else if (error != RUX_E_FILE_NOT_FOUND) {
         LogAndOutput(FormatResourceString(IDS_SHARE_REMOVE_FAILED, {name, ErrorText(error)}));
      }
      HRESULT hr = AddSharedFolder(vm, PlatCom_BstrToUtf8(name.c_str()).c_str(),
                                   PlatCom_BstrToUtf8(folder.c_str()).c_str(), m_hVSWindow);
      if (hr != S_OK) {
         HALDEN_REPORT("AddSharedFolder(vmHandle, (const char*)bsName, (const char*)bsFolder, m_hVSWindow)",
                       hr, true);
         return hr;
      }
   }
   return S_OK;
}

HRESULT
CConnect::UnshareUserFolders(CTargetProcess *process)
{
   if (process == nullptr || process->m_userShares.empty()) {
      return S_OK;
   }
   LogAndOutput(LoadResourceString(236));
   RuxHandle vm = process->m_vm != nullptr ? process->m_vm->m_hVM : 0;
   for (const std::u16string &name : process->m_userShares) {
      if (name.empty()) {
         continue;
      }
      LogAndOutput(u"  " + name + u"\n");
      RuxError error = RemoveShareWait(vm, name);
      if (error != 0 && error != RUX_E_FILE_NOT_FOUND) {
         LogAndOutput(FormatResourceString(IDS_SHARE_REMOVE_FAILED, {name, ErrorText(error)}));
      } else {
         LogAndOutput(LoadResourceString(297));
      }
   }
   process->m_userShares.clear();
   return S_OK;
}

HRESULT
CConnect::ShareForDebugging()
{
   CTargetProcess *process = m_targetProcess;
   if (!HALDEN_CHECK_AS(process != nullptr, "m_targetProcess")) {
      return E_FAIL;
   }
   process->m_monitorProcId = -1;
   process->m_runPostCommandLine = true;
   process->m_setPowerState = true;
   HRESULT hr = ShareCommandFolder(process, PROP_GUESTCOMMAND_REMOTE);
   if (hr != S_OK) {
      HALDEN_REPORT("ShareCommandFolder(m_targetProcess)", hr, FAILED(hr));
      return hr;
   }
   hr = ShareUserFolders(process, PROP_SHARED_FOLDERS_REMOTE);
   if (hr != S_OK) {
      HALDEN_REPORT("ShareUserFolders(m_targetProcess)", hr, FAILED(hr));
      return hr;
   }
   CopyFilesToGuest(process->m_vm->m_hVM, PROP_COPY_FILES_REMOTE);
   return S_OK;
}

void
CConnect::CopyFilesToGuest(RuxHandle vm, uint32_t propId)
{
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), propId);
   if (pItem == nullptr) {
      return;
   }
   auto *job = new CopyFilesJob();
   job->connect = this;
   job->vm = vm;
   ParseSharedFolders(pItem->GetValue(), &job->pairs);
   if (!pItem->GetValue().empty()) {
      LogAndOutput(LoadResourceString(219));
   }
   job->generation = Session_CurrentGeneration();
   CopyNextFile(job);
}

HRESULT
CConnect::StartPreCommandLines(uint32_t propId)
{
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), propId);
   if (pItem == nullptr) {
      return E_FAIL;
   }
   std::u16string value = pItem->GetValue();
   auto *job = new CommandLineJob();
   job->connect = this;
   job->generation = Session_CurrentGeneration();
   if (value.empty()) {
      if (!Session_Relay(CGhostWin::WM_RELAY_PRE_COMMANDS_DONE, &CConnect::OnPreCommandsDone, job)) {
         delete job;
      }
      return S_OK;
   }
   job->lines = Session_SplitCommandLines(value);
   RunNextCommandLine(job);
   return S_OK;
}
