/*
 * attach.cpp --
 *
 *    The "AttachDebug" command (CConnect::DoAttach): the attach dialog
 *    picks a running machine and processes of its guest and attaches the
 *    environment's debugger to them; this records what was attached, so
 *    that the session's end stops the monitor and releases the machine.
 *    UI thread only.
 */
#include <memory>

#include "halden/attachDlg.h"
#include "halden/connect.h"
#include "halden/haldenResource.h"
#include "halden/sessionStart.h"
#include "halden/utils.h"
#include "tamblor/ruxVMEvent.h"

HRESULT
CConnect::DoAttach()
{
   ActivateOutputPane();
   if (InitializeTamblor() != S_OK) {
      return S_OK;
   }
   auto data = std::make_unique<AttachData>();
   auto *dlg = new CAttachDlg(m_hRuxHost, GetPrefMgr(), data.get());
   dlg->DoModal(reinterpret_cast<PlatHwnd>(m_hVSWindow));
   if (dlg->GetPendingJobs() == 0) {
      delete dlg;   /* otherwise the last completion's work deletes it */
   }
   if (data->m_attachedPids.empty()) {
      return S_OK;
   }
   CTargetVM *vm = nullptr;
   for (CTargetVM *known : m_vmList) {
      if (HaldenEqualNoCase(known->m_vmxPath, data->m_vmPath)) {
         vm = known;
         break;
      }
   }
   if (vm == nullptr) {
      vm = new CTargetVM;
      m_vmList.push_back(vm);
      RuxError error = Rux_SubscribeToEvents(data->m_handle, RUX_EVENTTYPE_POWER_STATE_CHANGED,
                                             &CConnect::OnPowerStateChanged, this);
      if (error != 0) {
         LogAndOutput(Session_AutomationText(IDS_ATTACH_SUBSCRIBE_FAILED, error) + u"\n");
      }
   } else if (vm->m_hVM != 0 && vm->m_hVM != data->m_handle) {
      Rux_ReleaseHandle(vm->m_hVM);   /* the record keeps one handle of its machine */
   }
   vm->m_hVM = data->m_handle;
   vm->m_vmxPath = data->m_vmPath;
   for (int32_t pid : data->m_attachedPids) {
      auto *process = new CTargetProcess;
      process->m_vm = vm;
      process->m_pid = pid;
      process->m_monitorShare = data->m_monitorShare;
      process->m_monitorProcId = data->m_monitorProcId;
      process->m_runPostCommandLine = false;
      process->m_setPowerState = false;
      process->m_sessionKind = 0;
      vm->m_processes.push_back(process);
   }
   return S_OK;
}
