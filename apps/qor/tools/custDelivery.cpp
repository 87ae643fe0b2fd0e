/*
 * custDelivery.cpp --
 *
 *    The guest customization package's delivery and its progress in the
 *    policy state (contract and states in custDelivery.h).
 */
#include "qor/tools/custDelivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "policy/imgCust.h"
#include "policy/policy.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestos/guestOS.h"
#include "qor/policyEnforce/policyEnforce.h"
#include "qor/tools/fileXfer.h"
#include "qor/tools/toolsConst.h"
#include "string/str.h"

namespace {

/* The configuration layer the package setting is cleared in. */
const int kPackageLayer = 3;

/* A copy in flight: the listener record its packets go through. */
struct CustCopy {
   GuestCmdStatus status;
};

struct CustState {
   std::string custPath;     /* the host path of the package; empty when none */
   std::string custText;     /* the package's path in the guest; empty when none */
   bool custCmdOn = false;   /* command 55 is registered */
   GuestCmdMsg *watch = nullptr;   /* the directory request while it waits */
   GuestCmdMsg *run = nullptr;     /* the run request while it waits */
   std::string runText;            /* the run request's text (the queue's until it ended) */
   CustCopy *copy = nullptr;       /* the copy the delivery waits for */
   uintptr_t generation = 0;       /* the delivery's; a completion of an older one does nothing */
   PolicyState *policy = nullptr;  /* tests: in place of the machine's */
};
CustState gCust;

PolicyState *
Policy(void)
{
   return gCust.policy != nullptr ? gCust.policy : PolicyEnforce_GetState();
}

/* The guest is of the family whose paths are "C:\..." (the copy's 0x20). */
bool
WindowsGuest(void)
{
   int32_t id = GuestOS_GetConfigured();
   return id >= 0 && GuestOS_InGroupN((uint32_t)id);
}

void
Cust_Stop(void)
{
   gCust.custText.clear();
   if (gCust.custCmdOn) {
      NamedCmd_Unregister(CUST_CMD_SLOT);
      gCust.custCmdOn = false;
   }
}

/* The package setting emptied in its layer and saved; the package value deleted. */
void
Cust_ClearPackageSetting(void)
{
   gCust.custPath.clear();
   CustStatus_ClearPackage();
   int previous = Config_SetCurrentLayer(kPackageLayer);
   Config_SetString("", "%s", CUST_SETTING_PACKAGE);
   (void)Config_SetCurrentLayer(previous);
   if (!Config_Save()) {
      Log_Warning("CUST: the configuration could not be saved after the package was cleared.\n");
   }
}

void
Clear(void)
{
   Cust_ClearPackageSetting();
   Cust_Stop();
}

/* A failure: published with its state and error, the text dropped and command 55 gone. */
void
Failed(int state, int error, const char *text)
{
   (void)CustStatus_Publish(state, error, text);
   Cust_Stop();
}

/* A command's outcome: answered with success, and not ended by a reset or the shutdown. */
bool
Succeeded(uint16_t flags, int status)
{
   return status == GUESTCMD_STATUS_OK && (flags & GUESTCMD_ANSWERED) != 0 &&
          (flags & (GUESTCMD_RESET | GUESTCMD_SHUTDOWN)) == 0;
}

/* The package's path in the guest: the tools' directory and the package's base name. */
bool
GuestPackagePath(const char *dir, size_t dirLength, std::string *out)
{
   std::string directory(dir != nullptr ? dir : "", dir != nullptr ? dirLength : 0);
   size_t slash = gCust.custPath.rfind('/');
   std::string base = slash == std::string::npos ? gCust.custPath : gCust.custPath.substr(slash + 1);
   if (directory.empty() || base.empty() || directory.find('\0') != std::string::npos) {
      return false;
   }
   char separator = WindowsGuest() ? '\\' : '/';
   if (directory.back() != separator) {
      directory += separator;
   }
   *out = directory + base;
   return out->size() < CUST_PATH_MAX;
}

/* A command's data: the generation it was sent in. */
void *
Token(void)
{
   return reinterpret_cast<void *>(gCust.generation);
}

bool
Current(void *token)
{
   return token == Token();
}

void
Cust_OnRunReply(void *token, uint16_t flags, int status, const char *, size_t)
{
   if (!Current(token)) {
      return;
   }
   gCust.run = nullptr;
   gCust.runText.clear();
   if (!Succeeded(flags, status)) {
      Log_Message("CUST: the run request ended without success (%#x, %d).\n", flags, status);
      Failed(CUST_STATE_RUNNING, CUST_ERROR_GUEST, CUST_MSG_RUN_FAILED);
   }
   /* Success: the guest's reports come through command 55. */
}

/* The copy's completion (FileXferDoneFn). */
bool
Cust_OnCopied(bool success, int status, void *data, void *)
{
   auto *copy = static_cast<CustCopy *>(data);
   uint16_t flags = copy->status.flags;
   bool current = copy == gCust.copy;
   delete copy;
   if (!current) {
      return true;   /* the delivery stopped meanwhile */
   }
   gCust.copy = nullptr;
   if (unlink(gCust.custPath.c_str()) != 0 && errno != ENOENT) {
      Log_Warning("CUST: the package %s could not be deleted (%d).\n", gCust.custPath.c_str(),
                  errno);
   }
   Cust_ClearPackageSetting();
   if (!success || (flags & GUESTCMD_ANSWERED) == 0 ||
       (flags & (GUESTCMD_RESET | GUESTCMD_SHUTDOWN)) != 0) {
      char *text = Str_FormatAllocOrDie(nullptr, CUST_MSG_COPY_FAILED, status);
      Log_Message("CUST: %s\n", text);
      Failed(CUST_STATE_COPYING, CUST_ERROR_GUEST, text);
      free(text);
      return true;
   }
   if (gCust.custText.empty()) {
      Log_Warning("CUST: %s\n", CUST_MSG_NO_RUN);
      Failed(CUST_STATE_RUNNING, CUST_ERROR_RUN, CUST_MSG_NO_RUN);
      return true;
   }
   gCust.runText = std::string(CUST_REQUEST_RUN) + gCust.custText;
   gCust.run = GuestCmd_SendNoTimeout(TOOLS_LISTENER_SYSTEM, gCust.runText.data(),
                                      (uint32_t)gCust.runText.size(), Cust_OnRunReply, Token());
   if (gCust.run == nullptr) {
      gCust.runText.clear();
      Failed(CUST_STATE_RUNNING, CUST_ERROR_RUN, CUST_MSG_NO_RUN);
      return true;
   }
   (void)CustStatus_Publish(CUST_STATE_RUNNING, CUST_ERROR_NONE, "");
   return true;
}

/* The tools' answer to the directory request: they run, the copy starts. */
void
Cust_OnToolsState(void *token, uint16_t flags, int status, const char *answer, size_t length)
{
   if (!Current(token)) {
      return;
   }
   gCust.watch = nullptr;
   if (!Succeeded(flags, status)) {
      Log_Message("CUST: the guest tools did not answer (%#x, %d).\n", flags, status);
      (void)CustStatus_Publish(CUST_STATE_WAITING, CUST_ERROR_GUEST, CUST_MSG_NO_TOOLS);
      Cust_Stop();
      return;
   }
   if (!GuestPackagePath(answer, length, &gCust.custText)) {
      Log_Warning("CUST: %s\n", CUST_MSG_NO_TEXT);
      Failed(CUST_STATE_WAITING, CUST_ERROR_PACKAGE, CUST_MSG_NO_TEXT);
      return;
   }
   auto *copy = new CustCopy();
   copy->status.listener = TOOLS_LISTENER_SYSTEM;
   gCust.copy = copy;
   uint32_t options = FILEXFER_QUIET | (WindowsGuest() ? (uint32_t)FILEXFER_WINDOWS_GUEST : 0u);
   std::string host = gCust.custPath;
   std::string guest = gCust.custText;
   Log_Message("CUST: copying the package into the guest as %s.\n", guest.c_str());
   /* Published first: the copy's completion, which publishes the next state, may run at once. */
   if (!CustStatus_Publish(CUST_STATE_COPYING, CUST_ERROR_NONE, "")) {
      Cust_Stop();
   }
   FileXfer_HostToGuest(host.c_str(), guest.c_str(), GuestCmd_SendDeferrable, &copy->status,
                        Cust_OnCopied, copy, nullptr, options);
}

/* The integer word at *p (blanks before it skipped); false when there is none. */
bool
TakeInt(const char **p, const char *end, int *value)
{
   while (*p < end && **p == ' ') {
      (*p)++;
   }
   const char *start = *p;
   if (start < end && (*start == '-' || *start == '+')) {
      (*p)++;
   }
   const char *digits = *p;
   long v = 0;
   while (*p < end && **p >= '0' && **p <= '9') {
      v = v * 10 + (**p - '0');
      if (v > INT_MAX) {
         return false;
      }
      (*p)++;
   }
   if (*p == digits || (*p < end && **p != ' ')) {
      return false;
   }
   *value = (int)(*start == '-' ? -v : v);
   return true;
}

}  // namespace

/* ---- the progress in the policy state ---- */

bool
CustStatus_Publish(int state, int error, const char *text)
{
   PolicyState *policy = Policy();
   std::string description = text != nullptr ? text : "";
   if (description.size() > CUST_TEXT_MAX) {
      /* Cut at a character's start: the text stays UTF-8. */
      size_t cut = CUST_TEXT_MAX;
      while (cut > 0 && ((unsigned char)description[cut] & 0xC0) == 0x80) {
         cut--;
      }
      description.resize(cut);
   }
   bool ok = policy != nullptr &&
             ImgCust_RecordStepStatus(policy, CUST_STEP_STATE, state, description.c_str()) &&
             ImgCust_RecordStepStatus(policy, CUST_STEP_ERROR, error, description.c_str());
   if (!ok && policy != nullptr) {
      Log_Message("CUST: the progress (%d, %d) could not be published.\n", state, error);
   }
   return ok;
}

bool
CustStatus_GetPackage(char *buffer, size_t size)
{
   char *path = nullptr;
   PolicyState *policy = Policy();
   if (size == 0 || policy == nullptr ||
       !PolicyImcFindDynamicValue(policy, CUST_VALUE_PACKAGE, &path)) {
      return false;
   }
   bool fits = strlen(path) < size;
   if (fits) {
      memcpy(buffer, path, strlen(path) + 1);
   } else {
      Log_Message("CUST: the package path is longer than %zu bytes.\n", size - 1);
   }
   free(path);
   return fits;
}

void
CustStatus_ClearPackage(void)
{
   PolicyState *policy = Policy();
   if (policy != nullptr && !PolicyImcSetDynamicValue(policy, CUST_VALUE_PACKAGE, "", nullptr)) {
      Log_Message("CUST: the package value could not be deleted.\n");
   }
}

void
CustStatus_SetPolicyState(PolicyState *state)
{
   gCust.policy = state;
}

/* ---- the delivery ---- */

bool
Cust_Init(void)
{
   gCust.generation++;
   gCust.custText.clear();
   gCust.custCmdOn = false;
   gCust.custPath.clear();
   char path[CUST_PATH_MAX] = "";
   if (!CustStatus_GetPackage(path, sizeof path) || path[0] == '\0') {
      (void)CustStatus_Publish(CUST_STATE_IDLE, CUST_ERROR_NONE, "");
      return true;
   }
   gCust.custPath = path;
   struct stat st;
   if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
      char *text = Str_FormatAllocOrDie(nullptr, CUST_MSG_MISSING, path);
      Log_Message("CUST: %s\n", text);
      (void)CustStatus_Publish(CUST_STATE_IDLE, CUST_ERROR_PACKAGE, text);
      free(text);
      Clear();
      return true;
   }
   if (!CustStatus_Publish(CUST_STATE_WAITING, CUST_ERROR_NONE, "")) {
      Clear();
      return true;
   }
   (void)NamedCmd_Register(CUST_CMD_SLOT, nullptr, CUST_CMD_WORD, Cust_OnGuestReport, nullptr);
   gCust.custCmdOn = true;
   return true;
}

void
Cust_WatchTools(void)
{
   if (gCust.custPath.empty() || gCust.watch != nullptr) {
      return;
   }
   /* Queued until the tools' system agent is connected; its answer is the directory. */
   gCust.watch = GuestCmd_SendNoTimeout(TOOLS_LISTENER_SYSTEM, CUST_REQUEST_DIR,
                                        (uint32_t)strlen(CUST_REQUEST_DIR), Cust_OnToolsState,
                                        Token());
   if (gCust.watch == nullptr) {
      (void)CustStatus_Publish(CUST_STATE_WAITING, CUST_ERROR_GUEST, CUST_MSG_NO_TOOLS);
      Cust_Stop();
   }
}

void
Cust_Exit(void)
{
   /* A new generation first: the abandoned commands' completions do nothing. */
   gCust.generation++;
   GuestCmdMsg *watch = gCust.watch;
   GuestCmdMsg *run = gCust.run;
   gCust.watch = nullptr;
   gCust.run = nullptr;
   gCust.copy = nullptr;   /* the transfer frees its record when it ends */
   gCust.custPath.clear();
   Cust_Stop();
   for (GuestCmdMsg *cmd : {watch, run}) {
      if (cmd != nullptr) {
         (void)GuestCmd_Abandon(cmd);
      }
   }
   gCust.runText.clear();   /* after the abandon: a sent command's text may still be read */
}

bool
Cust_OnGuestReport(void *, int, const char *argument, size_t argumentLength, const char **reply,
                   size_t *replyLength)
{
   const char *p = argument != nullptr ? argument : "";
   const char *end = p + (argument != nullptr ? argumentLength : 0);
   int state = 0;
   int error = 0;
   if (!TakeInt(&p, end, &state)) {
      Log_Warning("CUST: a guest report without its state.\n");
      return Tools_SetReply(reply, replyLength, CUST_REPLY_BAD_STATE, false);
   }
   std::string text;
   if (p < end) {
      p++;   /* the separator */
      if (!TakeInt(&p, end, &error)) {
         Log_Warning("CUST: a guest report with a bad error word.\n");
         return Tools_SetReply(reply, replyLength, CUST_REPLY_BAD_ERROR, false);
      }
      if (p < end) {
         text.assign(p + 1, end);
      }
   }
   if (!CustStatus_Publish(state, error, text.c_str())) {
      Cust_Stop();
   }
   return Tools_SetReply(reply, replyLength, "", true);
}
