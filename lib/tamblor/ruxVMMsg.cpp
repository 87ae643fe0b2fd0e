/*
 * ruxVMMsg.cpp --
 *
 *    Questions of a running machine in its VMDB tree, their records,
 *    events and answers, and the progress the machine publishes for long
 *    operations (tamblor/ruxVMMsg.h). Everything runs with the VM
 *    handle locked.
 */
#include "tamblor/ruxVMMsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMPower.h"
#include "vmdb/vmdb.h"

namespace {

/* The opcodes whose jobs follow the machine's published progress, in the order looked for. */
const int32_t kProgressOpcodes[] = {42, 18, 19, 20, 22, 43, 59, 60, 107};

const struct {
   const char *type;
   const char *choices;
} kFixedChoices[] = {
   {"ok", "0=ok;"},
   {"yesNo", "0=yes;1=no;"},
   {"okCancel", "0=ok;1=cancel;"},
   {"retryCancel", "0=retry;1=cancel;"},
   {"retryAbort", "0=retry;1=abort;"},
};

void
RuxVMMsgFree(RuxVMQuestion *q)
{
   free(q->text);
   free(q->type);
   free(q->choiceType);
   free(q->id);
   free(q->choiceList);
   free(q->path);
   free(q);
}

/* A text node of the element (at most size bytes); false when it cannot be read. */
bool
RuxVMMsgGet(VmdbCtx *ctx, const std::string &path, std::string *out, size_t size = 4096)
{
   std::string buf(size + 1, '\0');
   if (Vmdb_Get(ctx, path.c_str(), buf.data(), (int32_t)buf.size()) < 0) {
      return false;
   }
   *out = buf.c_str();
   return true;
}

/* The "custom" entries of the element, or false when its choice list cannot be reached. */
bool
RuxVMMsgCustomChoices(VmdbCtx *ctx, const std::string &element, int32_t cancelChoice,
                      std::string *out)
{
   std::string list = element + "choiceType/custom/choice/#";
   char child[VMDB_PATH_SIZE];
   VmdbError status = Vmdb_GetNextSibling(ctx, list.c_str(), child);
   if (status < 0) {
      return false;
   }
   bool cancelSeen = false;
   while (status == 0) {
      int32_t id = 0;
      std::string text;
      char abs[VMDB_PATH_SIZE];
      if (Vmdb_GetAbsPath(ctx, child, abs) < 0 ||
          Vmdb_GetInt(ctx, (std::string(abs) + "id").c_str(), &id) < 0 ||
          !RuxVMMsgGet(ctx, std::string(abs) + "text", &text)) {
         break;
      }
      char entry[4200];
      snprintf(entry, sizeof entry, RUX_VMMSG_CUSTOM_FORMAT, id, text.c_str());
      *out += entry;
      cancelSeen = cancelSeen || id == cancelChoice;
      char next[VMDB_PATH_SIZE];
      status = Vmdb_GetNextSibling(ctx, child, next);
      memcpy(child, next, sizeof child);
   }
   if (cancelChoice != -1 && !cancelSeen) {
      char entry[64];
      snprintf(entry, sizeof entry, RUX_VMMSG_CANCEL_FORMAT, cancelChoice);
      *out += entry;
   }
   return true;
}

void
RuxVMMsgSetBlocked(RuxVMInfo *info, bool blocked)
{
   uint32_t before = info->live->powerState;
   if (blocked) {
      info->live->powerState |= RUX_POWERSTATE_BLOCKED_ON_MSG;
   } else {
      info->live->powerState &= ~RUX_POWERSTATE_BLOCKED_ON_MSG;
   }
   RuxVMPower_PostIfChanged(info, before);
}

}  // namespace

const char *
RuxVMMsg_FixedChoices(const char *choiceType)
{
   for (const auto &f : kFixedChoices) {
      if (strcmp(f.type, choiceType) == 0) {
         return f.choices;
      }
   }
   return nullptr;
}

int
RuxVMMsg_Scan(RuxVMInfo *info, bool process)
{
   RuxHandleRecord *record = info->record;
   VmdbCtx *ctx = record->vmdbReadCtx;
   int pending = 0;
   for (const char *list : {RUX_VMMSG_LIST, RUX_VMMSG_LIST2}) {
      if (ctx == nullptr || record->vmdbPath == nullptr ||
          Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0) {
         break;
      }
      char element[VMDB_PATH_SIZE];
      VmdbError status = Vmdb_GetNextSibling(ctx, list, element);
      std::vector<std::string> elements;
      while (status == 0) {
         char abs[VMDB_PATH_SIZE];
         if (Vmdb_GetAbsPath(ctx, element, abs) < 0) {
            break;
         }
         elements.push_back(abs);
         char next[VMDB_PATH_SIZE];
         status = Vmdb_GetNextSibling(ctx, element, next);
         memcpy(element, next, sizeof element);
      }
      for (const std::string &e : elements) {
         std::string choice;
         if (!RuxVMMsgGet(ctx, e + RUX_VMMSG_CHOICE_NODE, &choice, 64) || choice.empty()) {
            pending++;
         }
         if (process) {
            RuxVMMsg_ProcessQuestion(info, e.c_str());
         }
      }
   }
   if (process) {
      /* Processing answers questions: count what is left. */
      return RuxVMMsg_Scan(info, false);
   }
   Log_Message("Rux: %d question(s) of %s pending\n", pending,
               info->configPath != nullptr ? info->configPath : "");
   RuxVMMsgSetBlocked(info, pending >= 1);
   return pending;
}

void
RuxVMMsg_OnListChanged(RuxVMInfo *info, VmdbChange *)
{
   RuxVMMsg_Scan(info, false);
}

void
RuxVMMsg_OnQuestionChanged(RuxVMInfo *info, VmdbChange *changes)
{
   VmdbCtx *ctx = info->record->vmdbReadCtx;
   if (ctx == nullptr) {
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      char abs[VMDB_PATH_SIZE];
      if (c->op != VMDB_OP_SET || c->path == nullptr ||
          Vmdb_SetCurrentPath(ctx, c->path) < 0 || Vmdb_SetCurrentPath(ctx, "..") < 0 ||
          Vmdb_GetAbsPath(ctx, "", abs) < 0) {
         continue;
      }
      RuxVMMsg_ProcessQuestion(info, abs);
   }
   RuxVMMsg_Scan(info, false);
}

void
RuxVMMsg_ProcessQuestion(RuxVMInfo *info, const char *elementPath)
{
   RuxHandleRecord *record = info->record;
   VmdbCtx *ctx = record->vmdbReadCtx;
   std::string e = elementPath;
   if (!e.empty() && e.back() != '/') {
      e += '/';
   }
   std::string text, id, type, choiceType, interactiveText;
   int32_t defaultChoice = 0, cancelChoice = -1;
   if (ctx == nullptr || !RuxVMMsgGet(ctx, e + "text", &text) ||
       !RuxVMMsgGet(ctx, e + "id", &id, 1024) || !RuxVMMsgGet(ctx, e + "type", &type, 32) ||
       Vmdb_GetInt(ctx, (e + "defaultChoice").c_str(), &defaultChoice) < 0 ||
       Vmdb_GetInt(ctx, (e + "cancelChoice").c_str(), &cancelChoice) < 0 ||
       !RuxVMMsgGet(ctx, e + "choiceType", &choiceType, 32) ||
       !RuxVMMsgGet(ctx, e + RUX_VMMSG_INTERACTIVE_NODE, &interactiveText, 32)) {
      return;
   }
   bool interactive = interactiveText == "1" || interactiveText == "true";
   Log_Message("Rux: question %s (%s, %s, default %d): %s\n", id.c_str(), type.c_str(),
               choiceType.c_str(), defaultChoice, text.c_str());
   if (text.find(RUX_VMMSG_DEFAULT_FIRST_MARKER) != std::string::npos) {
      defaultChoice = 0;
   }
   std::string choices;
   if (choiceType == "custom") {
      if (!RuxVMMsgCustomChoices(ctx, e, cancelChoice, &choices)) {
         return;
      }
   } else if (const char *fixed = RuxVMMsg_FixedChoices(choiceType.c_str())) {
      choices = fixed;
   }
   RuxVMQuestion *q = (RuxVMQuestion *)calloc(1, sizeof *q);
   if (q == nullptr) {
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return;
   }
   q->text = strdup(text.c_str());
   q->type = strdup(type.c_str());
   q->choiceType = strdup(choiceType.c_str());
   q->id = strdup(id.c_str());
   q->defaultChoice = defaultChoice;
   q->interactive = interactive;
   q->choiceListLength = choices.size() + 1;
   q->choiceList = (char *)calloc(1, q->choiceListLength);
   if (q->choiceList != nullptr) {
      memcpy(q->choiceList, choices.data(), choices.size());
   }
   q->path = strdup(e.c_str());
   snprintf(q->location, sizeof q->location, "%d", info->live->questionCounter++);
   q->next = info->live->questions;
   info->live->questions = q;
   std::string location = q->location;

   RuxHandle props = 0;
   if (RuxVMMsg_MakeEventProps(&props, q) != RUX_OK) {
      return;
   }
   bool handled = (record->flags & 0x20) != 0;
   bool send = false;
   int32_t answer = defaultChoice;
   if (RuxHandle_CountSubscribers(record, RUX_EVENTTYPE_USER_MESSAGE) > 0 &&
       RuxHandle_PostEventAndWait(record, RUX_EVENTTYPE_USER_MESSAGE, props) == RUX_OK) {
      handled = true;
      RuxPropList *list = nullptr;
      if (RuxHandle_Lookup(props, RUX_HANDLETYPE_PROPERTY_LIST, (void **)&list) != nullptr &&
          list != nullptr &&
          RuxPropList_GetBool(list, RUX_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE, 0, &send) ==
             RUX_OK &&
          send) {
         if (RuxPropList_GetInt(list, RUX_PROPERTY_EVENT_USER_MSG_RESPONSE, 0, &answer) !=
             RUX_OK) {
            answer = defaultChoice;
         }
         Log_Message("Rux: the client answers question %s with %d\n", location.c_str(), answer);
      }
   }
   if ((info->openOptions & RUX_VMOPEN_DISABLE_MSG_AUTOANSWER) == 0 && (send || !handled)) {
      if (!handled) {
         Log_Message("Rux: question %s answered with its default %d\n", location.c_str(),
                     answer);
      }
      RuxVMMsg_Answer(info, location.c_str(), answer);
   }
   Rux_ReleaseHandle(props);
}

RuxError
RuxVMMsg_MakeEventProps(RuxHandle *out, const RuxVMQuestion *q)
{
   *out = 0;
   RuxHandle handle = 0;
   RuxError err = RuxPropertyList_Create(&handle);
   if (err != RUX_OK) {
      return err;
   }
   RuxPropList *list = nullptr;
   if (RuxHandle_Lookup(handle, RUX_HANDLETYPE_PROPERTY_LIST, (void **)&list) == nullptr ||
       list == nullptr) {
      Rux_ReleaseHandle(handle);
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   RuxPropList_Free(list);
   if ((err = RuxPropList_SetString(list, RUX_PROPERTY_EVENT_USER_MSG_MESSAGE, q->text)) != 0 ||
       (err = RuxPropList_SetString(list, RUX_PROPERTY_EVENT_USER_MSG_TYPE, q->type)) != 0 ||
       (err = RuxPropList_SetString(list, RUX_PROPERTY_EVENT_USER_MSG_CHOICE_TYPE,
                                    q->choiceType)) != 0 ||
       (err = RuxPropList_SetString(list, RUX_PROPERTY_EVENT_USER_MSG_ID, q->id)) != 0 ||
       (err = RuxPropList_SetString(list, RUX_PROPERTY_EVENT_USER_MSG_LOCATION, q->location)) !=
          0 ||
       (err = RuxPropList_SetString(list, RUX_PROPERTY_EVENT_USER_MSG_CHOICELIST,
                                    q->choiceList != nullptr ? q->choiceList : "")) != 0 ||
       (err = RuxPropList_SetInt(list, RUX_PROPERTY_EVENT_USER_MSG_DEFAULT_CHOICE,
                                 q->defaultChoice)) != 0 ||
       (err = RuxPropList_SetBool(list, RUX_PROPERTY_EVENT_USER_MSG_INTERACTIVE,
                                  q->interactive)) != 0 ||
       (err = RuxPropList_SetInt(list, RUX_PROPERTY_EVENT_USER_MSG_RESPONSE, q->defaultChoice)) !=
          0 ||
       (err = RuxPropList_SetBool(list, RUX_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE, false)) != 0) {
      Rux_ReleaseHandle(handle);
      return RUX_LOG_ERROR(err);
   }
   *out = handle;
   return RUX_OK;
}

RuxVMQuestion *
RuxVMMsg_FindQuestion(RuxVMInfo *info, const char *location)
{
   for (RuxVMQuestion *q = info->live->questions; q != nullptr; q = q->next) {
      if (location != nullptr && strcmp(q->location, location) == 0) {
         return q;
      }
   }
   return nullptr;
}

void
RuxVMMsg_RemoveQuestion(RuxVMInfo *info, const char *location)
{
   for (RuxVMQuestion **p = &info->live->questions; *p != nullptr; p = &(*p)->next) {
      if (strcmp((*p)->location, location) == 0) {
         RuxVMQuestion *q = *p;
         *p = q->next;
         RuxVMMsgFree(q);
         return;
      }
   }
}

RuxError
RuxVMMsg_Answer(RuxVMInfo *info, const char *location, int32_t choice)
{
   RuxVMQuestion *q = RuxVMMsg_FindQuestion(info, location);
   if (q == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no question at %s",
                               location != nullptr ? location : "(none)");
   }
   RuxHandleRecord *record = info->record;
   VmdbCtx *ctx = record->vmdbWriteCtx != nullptr ? record->vmdbWriteCtx : record->vmdbReadCtx;
   std::string node = std::string(q->path) + RUX_VMMSG_CHOICE_NODE;
   std::string current;
   if (ctx == nullptr) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   if (RuxVMMsgGet(ctx, node, &current, 64) && !current.empty()) {
      Log_Message("Rux: question %s was answered already (%s)\n", location, current.c_str());
      return RUX_E_MSG_ALREADY_ANSWERED;
   }
   if (Vmdb_SetInt(ctx, node.c_str(), choice) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   RuxVMMsg_RemoveQuestion(info, location);
   return RUX_OK;
}

void
RuxVMMsg_FreeQuestions(RuxVMQuestion **questions)
{
   while (*questions != nullptr) {
      RuxVMQuestion *q = *questions;
      *questions = q->next;
      RuxVMMsgFree(q);
   }
}

void
RuxVMMsg_DropQuestions(RuxVMInfo *info)
{
   RuxVMMsg_FreeQuestions(&info->live->questions);
   RuxVMMsgSetBlocked(info, false);
}

void
RuxVMMsg_OnProgress(RuxVMInfo *info, VmdbChange *changes)
{
   RuxHandleRecord *record = info->record;
   VmdbCtx *ctx = record->vmdbReadCtx;
   if (ctx == nullptr) {
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      int32_t value = 0;
      if (c->op != VMDB_OP_SET || c->path == nullptr || Vmdb_SetCurrentPath(ctx, c->path) < 0 ||
          Vmdb_SetCurrentPath(ctx, "..") < 0 || Vmdb_GetInt(ctx, "progress", &value) < 0) {
         continue;
      }
      Log_Message("Rux: progress %d\n", value);
      RuxOp *op = nullptr;
      for (int32_t opcode : kProgressOpcodes) {
         if ((op = RuxOp_FindActive(record, opcode, nullptr)) != nullptr) {
            break;
         }
      }
      if (op == nullptr || op->job == 0) {
         continue;
      }
      if (value < 15 && op->lastPercent > 85) {
         op->progressPhases++;
      }
      op->lastPercent = value;
      RuxJob_SetProgressTotal(op->job, 100);
      RuxJob_SetProgress(op->job, (int64_t)op->progressPhases * 100 + value);
   }
}
