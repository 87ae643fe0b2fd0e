/*
 * toolsInstall.cpp --
 *
 *    The guest tools installation: the request record, the busy and
 *    not-running refusals, cancellation and the completion called once.
 */
#include "qor/tools/toolsInstall.h"

#include "qor/qorRunState.h"
#include "qor/vmVmdb.h"

#include "log/log.h"

namespace {

struct InstallState {
   int32_t state;
   int32_t error;
   ToolsInstallDoneFn done;
   void *doneData;
};

InstallState gInstall;

void
PublishError(int32_t error)
{
   gInstall.error = error;
   (void)VmVmdb_SetToolsInstallError(error);
}

/* Calls the stored completion once. */
void
CallDone(void)
{
   ToolsInstallDoneFn done = gInstall.done;
   void *data = gInstall.doneData;
   gInstall.done = nullptr;
   gInstall.doneData = nullptr;
   if (done != nullptr) {
      done(gInstall.error, data);
   }
}

void
SetState(int32_t state)
{
   gInstall.state = state;
   (void)VmVmdb_SetToolsInstallState(state);
}

}  // namespace

int32_t
ToolsInstall_Begin(const ToolsInstallRequest *request)
{
   if (gInstall.state != TOOLS_INSTALL_NONE) {
      /* The running installation keeps its own completion. */
      Log_Message("TOOLS: an installation of the guest tools is already running.\n");
      (void)VmVmdb_SetToolsInstallError(TOOLS_INSTALL_E_BUSY);
      if (request->done != nullptr) {
         request->done(TOOLS_INSTALL_E_BUSY, request->doneData);
      }
      return TOOLS_INSTALL_E_BUSY;
   }
   gInstall.done = request->done;
   gInstall.doneData = request->doneData;
   gInstall.error = TOOLS_INSTALL_OK;
   if (!Main_IsPoweredOn()) {
      PublishError(TOOLS_INSTALL_E_NOT_READY);
      CallDone();
      return TOOLS_INSTALL_E_NOT_READY;
   }
   SetState(TOOLS_INSTALL_STARTING);
   Log_Message("TOOLS: the guest tools installation is not available yet.\n");
   PublishError(TOOLS_INSTALL_E_IMAGE_CHECK);
   SetState(TOOLS_INSTALL_NONE);
   CallDone();
   return TOOLS_INSTALL_E_IMAGE_CHECK;
}

int32_t
ToolsInstall_BeginDefault(void)
{
   ToolsInstallRequest request{};
   return ToolsInstall_Begin(&request);
}

int32_t
ToolsInstall_BeginWithImage(const char *imagePath)
{
   ToolsInstallRequest request{};
   request.imagePath = imagePath;
   return ToolsInstall_Begin(&request);
}

void
ToolsInstall_Cancel(bool byUser)
{
   (void)byUser;
   PublishError(TOOLS_INSTALL_E_CANCELED);
   SetState(TOOLS_INSTALL_NONE);
   CallDone();
}

void
ToolsInstall_CancelByUser(void)
{
   ToolsInstall_Cancel(true);
}

bool
ToolsInstall_IsInstallDrive(const char *name)
{
   (void)name;
   return gInstall.state != TOOLS_INSTALL_NONE;
}

bool
ToolsInstall_StartAutomatic(void)
{
   Log_Message("TOOLS: the automatic upgrade is not available yet.\n");
   return false;
}

int32_t
ToolsInstall_GetState(void)
{
   return gInstall.state;
}

int32_t
ToolsInstall_GetError(void)
{
   return gInstall.error;
}
