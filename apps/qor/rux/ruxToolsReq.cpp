/*
 * ruxToolsReq.cpp --
 *
 *    Guest tools and variable requests of the automation server: start
 *    and cancel the tools installation (25, 26), the virtual-hardware
 *    upgrade (27), the wait for the tools (38, bounded by a one-shot poll
 *    timer keyed by the request id), and reading and writing guest
 *    variables (type 1) and run-time settings (type 2) with opcodes 88
 *    and 89. Run-time settings are served to trusted connections only: a
 *    guest program must not read the machine's configuration or switch
 *    on per-command permissions through the guest channel.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/guestrpc/guestVar.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/toolsInstallReq.h"

namespace {

/* Answers the request with the opcode-88 body of the value, then frees it. */
void
ReplyValue(RuxServerRequest *request, const char *value, size_t length)
{
   std::vector<uint8_t> body(12 + length + 1, 0);
   RuxServerMsg_PutU32(body.data(), 0, 2);
   RuxServerMsg_PutU32(body.data(), 4, 0);
   RuxServerMsg_PutU32(body.data(), 8, (uint32_t)length + 1);
   if (length != 0) {
      memcpy(body.data() + 12, value, length);
   }
   RuxServer_SendReply(request->connection, request->message, (uint32_t)body.size(), body.data(),
                       0, 0, 0, 0);
   RuxServer_FreeRequest(request);
}

/* The variable name of an opcode-88 body (offset 12, NUL-terminated within the body). */
RuxError
ReadName(const uint8_t *message, const char **name)
{
   uint64_t next = 0;
   return RuxBody_GetText(RuxBody_Of(message), 12, name, &next);
}

/* Run-time settings are the trusted connections' only. */
RuxError
CheckTrusted(const RuxServerRequest *request)
{
   if (request->connection == nullptr || !request->connection->trusted) {
      return RUX_LOG_ERROR_MSG(RUX_E_HOST_USER_PERMISSIONS,
                               "run-time settings are not served to connection %u",
                               request->connection != nullptr ? request->connection->id : 0);
   }
   return 0;
}

void
InstallDone(int32_t status, void *data)
{
   RuxServer_OnToolsInstallDone(status, RuxServer_DataId(data));
}

/* No guest tools service: the installation is not ready (its completion is told so too). */
int32_t
NoServiceBegin(const ToolsInstallRequest *request)
{
   const int32_t notReady = 9;
   if (request->done != nullptr) {
      request->done(notReady, request->doneData);
   }
   return notReady;
}

void
NoServiceCancel(void)
{
}

const RuxToolsInstallOps kNoService = {NoServiceBegin, NoServiceCancel};
const RuxToolsInstallOps *serviceInstall = &kNoService;
const RuxToolsInstallOps *installOps = &kNoService;
/* The start-up's virtual hardware upgrade (RuxServer_SetHwUpgrade). */
RuxHwUpgradeFn hwUpgrade = nullptr;

}  // namespace

void
RuxServer_RegisterToolsInstall(const RuxToolsInstallOps *ops)
{
   const RuxToolsInstallOps *next = ops != nullptr ? ops : &kNoService;
   if (installOps == serviceInstall) {
      installOps = next;
   }
   serviceInstall = next;
}

const RuxToolsInstallOps *
RuxServer_SetToolsInstallOps(const RuxToolsInstallOps *ops)
{
   const RuxToolsInstallOps *old = installOps;
   installOps = ops != nullptr ? ops : serviceInstall;
   return old;
}

RuxError
RuxServer_ToolsInstallError(int32_t status)
{
   switch (status) {
   case 0:
      return 0;
   case 1:
      return RUX_E_TOOLS_INSTALL_NO_IMAGE;
   case 2:
      return RUX_E_TOOLS_INSTALL_IMAGE_INACCESIBLE;
   case 3:
      return RUX_E_TOOLS_INSTALL_NO_DEVICE;
   case 4:
      return RUX_E_TOOLS_INSTALL_DEVICE_NOT_CONNECTED;
   case 5:
      return RUX_E_TOOLS_INSTALL_CANCELLED;
   case 6:
      return RUX_E_TOOLS_INSTALL_INIT_FAILED;
   case 7:
      return RUX_E_TOOLS_INSTALL_AUTO_NOT_SUPPORTED;
   case 8:
      return RUX_E_TOOLS_INSTALL_ALREADY_UP_TO_DATE;
   case 9:
      return RUX_E_TOOLS_INSTALL_GUEST_NOT_READY;
   case 10:
      return RUX_E_TOOLS_INSTALL_IN_PROGRESS;
   case 11:
      return RUX_E_TOOLS_INSTALL_SIG_CHECK_FAILED;
   default:
      return RUX_E_TOOLS_INSTALL_ERROR;
   }
}

RuxError
RuxServer_GuestVarError(int status)
{
   switch (status) {
   case GUESTVAR_OK:
      return 0;
   case GUESTVAR_TOO_LARGE:
      return RUX_E_OUT_OF_MEMORY;
   case GUESTVAR_BAD_NAME:
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   default:
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "guest variable status %d", status);
   }
}

RuxError
RuxServer_InstallTools(RuxServerRequest *request, const uint8_t *message)
{
   RuxBody body = RuxBody_Of(message);
   uint8_t options = 0;
   uint32_t length = 0;
   const char *args = nullptr;
   RuxError err = RuxBody_GetU8(body, 0, &options);
   if (err == 0) {
      err = RuxBody_GetU32(body, 4, &length);
   }
   if (err == 0 && length != 0) {
      uint64_t next = 0;
      err = RuxBody_GetText(body, 8, &args, &next);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   Log_Message("RuxServer: tools installation, options %u, upgrade arguments %s\n", options,
               args != nullptr ? args : "(none)");
   ToolsInstallRequest install = {};
   install.upgradeArgs = args;
   install.imagePath = nullptr;
   install.automatic = (options & 1) != 0;
   if ((RuxServerMsg_GetU32(message, 27) & RUX_REQFLAG_NO_COMPLETION) != 0) {
      int32_t status = installOps->begin(&install);
      if (status != 0) {
         Log_Message("RuxServer: the tools installation does not start (%d)\n", status);
         return RuxServer_ToolsInstallError(status);
      }
      return 0;
   }
   /* A begin that fails at once has answered (and freed) the request through its completion. */
   uint32_t id = request->id;
   install.done = InstallDone;
   install.doneData = RuxServer_IdData(id);
   int32_t status = installOps->begin(&install);
   if (status != 0) {
      Log_Message("RuxServer: the tools installation for request %u reports %d\n", id, status);
   }
   return 0;
}

void
RuxServer_OnToolsInstallDone(int32_t status, uint32_t id)
{
   RuxError err = RuxServer_ToolsInstallError(status);
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the tools installation of request %u ended; it is gone\n", id);
      return;
   }
   Log_Message("RuxServer: the tools installation of request %u ended (%d)\n", id, status);
   RuxServer_FinishRequest(request, err);
}

RuxError
RuxServer_CancelToolsInstall(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   Log_Message("RuxServer: the tools installation is canceled\n");
   installOps->cancelByUser();
   RuxServer_FinishRequest(request, 0);
   return 0;
}

RuxError
RuxServer_UpgradeVirtualHw(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   Log_Message("RuxServer: request %u upgrades the virtual hardware\n", request->id);
   if (hwUpgrade != nullptr) {
      (void)hwUpgrade(true, nullptr);
   }
   return 0;
}

void
RuxServer_SetHwUpgrade(RuxHwUpgradeFn fn)
{
   hwUpgrade = fn;
}

RuxError
RuxServer_WaitForTools(RuxServerRequest *request, const uint8_t *message)
{
   uint32_t word = 0;
   RuxError err = RuxBody_GetU32(RuxBody_Of(message), 0, &word);
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   if (RuxServer_VMNotRunning()) {
      return RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
   }
   int32_t seconds = (int32_t)word;
   Log_Message("RuxServer: request %u waits for the tools (%d s)\n", request->id, seconds);
   if (RuxServer_IsAgentRunning(false)) {
      RuxServer_FinishRequest(request, 0);
      return 0;
   }
   if (seconds > 0) {
      int rc = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, RuxServer_OnWaitTimeout,
                                RuxServer_IdData(request->id), POLL_REALTIME, (int64_t)seconds * 1000000,
                                nullptr);
      if (rc != POLL_STATUS_OK) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the wait of request %u has no timer",
                                  request->id);
      }
   }
   return 0;
}

void
RuxServer_CancelWaitTimer(RuxServerRequest *request)
{
   if (Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, RuxServer_OnWaitTimeout,
                           RuxServer_IdData(request->id), POLL_REALTIME)) {
      Log_Message("RuxServer: the wait timer of request %u goes\n", request->id);
   }
}

void
RuxServer_OnToolsRunning(RuxServerRequest *request)
{
   if (request == nullptr) {
      return;
   }
   if (RuxServerMsg_GetU32(request->message, 23) == 38 && !RuxServer_VMNotRunning()) {
      RuxServer_CancelWaitTimer(request);
   }
}

void
RuxServer_OnWaitTimeout(void *data)
{
   uint32_t id = RuxServer_DataId(data);
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the wait of request %u ended; it is gone\n", id);
      return;
   }
   if (request->guestCommand != nullptr) {
      GuestCmdMsg *cmd = request->guestCommand;
      GuestCmd_Abandon(cmd);   /* its completion answers the request */
      return;
   }
   uint32_t opcode = RuxServerMsg_GetU32(request->message, 23);
   if (opcode == 38 || opcode == 62) {
      Log_Message("RuxServer: request %u timed out waiting for the tools\n", id);
      RuxServer_FinishRequest(request, RUX_E_TIMEOUT_WAITING_FOR_TOOLS);
   }
}

RuxError
RuxServer_ReadGuestVariable(RuxServerRequest *request, const uint8_t *message)
{
   const char *name = nullptr;
   RuxError err = ReadName(message, &name);
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   std::string full = std::string(GUESTVAR_PREFIX) + name;
   char *value = nullptr;
   size_t length = 0;
   int status = GuestVar_Get(full.c_str(), &value, &length);
   if (status == GUESTVAR_NOT_SET) {
      status = GUESTVAR_OK;
      length = 0;
   }
   err = RuxServer_GuestVarError(status);
   if (err == 0) {
      ReplyValue(request, value, length);
   }
   free(value);
   return err;
}

RuxError
RuxServer_ReadConfigVariable(RuxServerRequest *request, const uint8_t *message)
{
   RuxError err = CheckTrusted(request);
   const char *name = nullptr;
   if (err == 0) {
      err = ReadName(message, &name);
   }
   if (err != 0) {
      return err;
   }
   const char *value = Config_GetAsText(name);
   std::string copy = value != nullptr ? value : "";
   ReplyValue(request, copy.c_str(), copy.size());
   return 0;
}

RuxError
RuxServer_WriteGuestVariable(RuxServerRequest *request, const uint8_t *message)
{
   const char *name = nullptr;
   const char *value = nullptr;
   RuxError err = RuxServer_ParseNameValue(message, &name, &value);
   if (err != 0) {
      return err;
   }
   std::string full = std::string(GUESTVAR_PREFIX) + name;
   err = RuxServer_GuestVarError(GuestVar_Set(full.c_str(), value));
   if (err == 0) {
      RuxServer_FinishRequest(request, 0);
   }
   return err;
}

RuxError
RuxServer_WriteConfigVariable(RuxServerRequest *request, const uint8_t *message)
{
   RuxError err = CheckTrusted(request);
   const char *name = nullptr;
   const char *value = nullptr;
   if (err == 0) {
      err = RuxServer_ParseNameValue(message, &name, &value);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   std::string text = std::string(name) + "=" + value;
   if (strncasecmp(text.c_str(), GUESTVAR_PREFIX, strlen(GUESTVAR_PREFIX)) == 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "guest variables are written as type 1");
   }
   Config_ParseSetting(text.c_str(), true);
   RuxServer_FinishRequest(request, 0);
   return 0;
}
