/*
 * ruxTeam.cpp --
 *
 *    VM team handles: the type's slots, opening a team file with its
 *    members and the groups that finish an open, a save or a refresh, the
 *    power state, editing on working copies (members, merging, the member
 *    list written back, the base refreshed), and the network records
 *    pushed to running members.
 */
#include "tamblor/ruxTeam.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMetadata.h"
#include "tamblor/ruxNetwork.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEdit.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxWorkingCopy.h"
#include "tamblor/ruxXmlDoc.h"

namespace {

const RuxPropertyDesc ruxTeamProperties[] = {
   {RUX_PROPERTY_TEAM_URL, RUX_PROPERTYTYPE_STRING, RUX_PROPLOC_TYPE_OP, 0, nullptr, nullptr,
    "teamURL"},
   {RUX_PROPERTY_TEAM_POWER_STATE, RUX_PROPERTYTYPE_INTEGER, RUX_PROPLOC_TYPE_OP, 0, nullptr,
    nullptr, "teamPowerState"},
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

/* The counting record of an open, a save or a refresh. */
struct RuxTeamGroup {
   RuxHandleRecord *record;
   RuxTeamInfo *info;
   RuxHandle job;                  /* a reference is held, or 0 */
   int32_t outstanding;
   bool launching;
   bool advance;                   /* the end resumes the commit of commitCopy */
   RuxHandleRecord *commitCopy;
};

/* The arguments of a deferred second open of a team that is still opening. */
struct RuxTeamOpenArgs {
   RuxHandle host;
   char *path;
   uint32_t options;
   RuxHandle job;
};

RuxTeamInfo *
RuxTeamGetInfo(RuxHandleRecord *record)
{
   return record != nullptr && record->type == RUX_HANDLETYPE_VMTEAM
             ? (RuxTeamInfo *)record->typeData
             : nullptr;
}

const char *
RuxTeamElementName(void)
{
   const RuxHandleType *type = RuxType_Get(RUX_HANDLETYPE_VMTEAM);
   return type != nullptr && type->name != nullptr ? type->name : "VMTeam";
}

void
RuxTeamForwardEvent(RuxHandle, int eventType, RuxHandle moreInfo, void *clientData)
{
   RuxHandleRecord *team =
      RuxHandle_Lookup((RuxHandle)(uintptr_t)clientData, RUX_HANDLETYPE_VMTEAM, nullptr);
   if (team == nullptr) {
      return;
   }
   RuxHandle_Lock(team);
   RuxHandle_PostEvent(team, eventType, moreInfo);
   RuxHandle_Unlock(team);
}

void RuxTeamForward(RuxTeamMember *m, RuxHandle team, bool on);

void
RuxTeamFreeMember(RuxTeamMember *m, RuxHandle team)
{
   if (m->vm != 0) {
      RuxTeamForward(m, team, false);
      Rux_ReleaseHandle(m->vm);
      m->vm = 0;
   }
   free(m->path);
   free(m->vmId);
   m->path = nullptr;
   m->vmId = nullptr;
}

/*
 * Ends an open or refresh group: the deferred operations run, the open's
 * job gets the team (and the open's reference on it goes), a refresh
 * resumes the commit. resume false: the caller's commit step goes on by
 * itself.
 */
void
RuxTeamFinishGroup(RuxTeamGroup *group, bool resume = true)
{
   RuxTeamInfo *info = group->info;
   RuxDeferredOp *deferred = info->deferredOps;
   info->deferredOps = nullptr;
   info->flags &= ~(RUX_TEAMFLAG_OPENING | RUX_TEAMFLAG_REFRESH_PENDING);
   RuxHandle team = group->record->handle;
   RuxHandle job = group->job;
   RuxHandleRecord *copy = group->advance && resume ? group->commitCopy : nullptr;
   free(group);
   if (job != 0) {
      RuxJob_OnFinishAsynchOpWithHandle(job, 0, RUX_OK, RUX_PROPERTY_JOB_RESULT_HANDLE, team);
      Rux_ReleaseHandle(job);
   }
   if (copy != nullptr) {
      RuxHandle_CommitStep(copy, RUX_OK);
   }
   if (deferred != nullptr) {
      RuxOp_RunDeferred(&deferred, 0xFFFF, true);
   }
   if (job != 0) {
      /* The open's own reference. */
      Rux_ReleaseHandle(team);
   }
}

/* Counts one member answer of the group; true when the group is to be finished. */
bool
RuxTeamCountAnswer(RuxTeamGroup *group)
{
   group->outstanding--;
   return group->outstanding == 0 && !group->launching;
}

/* Opens a member's machine for the group (one answer counted); false when it was not started. */
bool RuxTeamOpenMember(RuxTeamGroup *group, RuxHandle host, RuxTeamMember *m, uint32_t options);

void
RuxTeamOnMemberOpened(RuxHandle job, int eventType, RuxHandle, void *clientData)
{
   if (eventType != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   RuxTeamGroup *group = (RuxTeamGroup *)clientData;
   RuxHandleRecord *team = group->record;
   RuxTeamInfo *info = group->info;
   RuxHandle_Lock(team);
   RuxHandle vm = 0;
   if (RuxJob_GetError(job) == RUX_OK &&
       RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm, 0) == RUX_OK && vm != 0) {
      char *url = nullptr;
      Rux_GetProperties(vm, RUX_PROPERTY_VM_URL, &url, RUX_PROPERTY_NONE);
      for (int32_t i = 0; url != nullptr && i < info->memberCount; i++) {
         RuxTeamMember *m = &info->members[i];
         if (m->vm == 0 && m->path != nullptr && strcasecmp(m->path, url) == 0) {
            m->vm = vm;
            vm = 0;
            RuxTeamForward(m, team->handle, true);
            break;
         }
      }
      free(url);
      Rux_ReleaseHandle(vm);
   }
   bool finish = RuxTeamCountAnswer(group);
   RuxHandle_Unlock(team);
   if (finish) {
      RuxTeamFinishGroup(group);
   }
}

bool
RuxTeamOpenMember(RuxTeamGroup *group, RuxHandle host, RuxTeamMember *m, uint32_t options)
{
   char *qor = nullptr;
   if (m->path == nullptr || RuxUtil_MakeQorPath(m->path, &qor) != RUX_OK || qor == nullptr) {
      return false;
   }
   group->outstanding++;
   RuxHandle memberJob =
      RuxVMOpenInternal(host, qor, options, nullptr, 0, RuxTeamOnMemberOpened, group);
   free(qor);
   if (memberJob == 0) {
      group->outstanding--;
      return false;
   }
   Rux_ReleaseHandle(memberJob);
   return true;
}

/* A text of a machine's document (of its container), or NULL. */
char *
RuxTeamVMText(RuxHandleRecord *vm, const char *key)
{
   char *text = nullptr;
   if (vm != nullptr && vm->xmlDoc != nullptr && vm->xmlContext != 0 &&
       RuxXmlDoc_GetString(vm->xmlDoc, (RuxXmlNode)vm->xmlContext, key, 0, &text) != RUX_OK) {
      free(text);
      text = nullptr;
   }
   return text;
}

char *
RuxTeamVMHandleText(RuxHandle vm, const char *key)
{
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   if (record == nullptr) {
      return nullptr;
   }
   RuxHandle_Lock(record);
   char *text = RuxTeamVMText(record, key);
   RuxHandle_Unlock(record);
   return text;
}

void
RuxTeamForward(RuxTeamMember *m, RuxHandle team, bool on)
{
   if (m->vm == 0) {
      return;
   }
   if (on) {
      Rux_SubscribeToEvents(m->vm, RUX_EVENTTYPE_POWER_STATE_CHANGED, RuxTeamForwardEvent,
                            (void *)(uintptr_t)team);
   } else {
      Rux_CancelEventSubscription(m->vm, RUX_EVENTTYPE_POWER_STATE_CHANGED, RuxTeamForwardEvent,
                                  (void *)(uintptr_t)team);
   }
}

void
RuxTeamReleaseNetworks(RuxTeamInfo *info)
{
   for (int32_t i = 0; i < info->networkCount; i++) {
      RuxHandle_Close(info->networks[i]);
      Rux_ReleaseHandle(info->networks[i]);
   }
   free(info->networks);
   info->networks = nullptr;
   info->networkCount = 0;
}

/* A new team data for the record, the owner host referenced. */
RuxTeamInfo *
RuxTeamNewInfo(RuxHandleRecord *record, RuxHandle host)
{
   RuxTeamInfo *info = (RuxTeamInfo *)calloc(1, sizeof *info);
   if (info != nullptr) {
      info->record = record;
      info->host = host;
      Rux_AddRefHandle(host);
      record->typeData = info;
   }
   return info;
}

void
RuxTeamOpenReplay(RuxOp *op)
{
   RuxTeamOpenArgs *a = (RuxTeamOpenArgs *)op->args;
   if (a != nullptr) {
      RuxTeamOpenWithJob(a->host, a->path, a->options, a->job);
   }
}

void
RuxTeamFreeOpenArgs(RuxOp *op)
{
   RuxTeamOpenArgs *a = (RuxTeamOpenArgs *)op->args;
   if (a != nullptr) {
      Rux_ReleaseHandle(a->host);
      Rux_ReleaseHandle(a->job);
      free(a->path);
      free(a);
      op->args = nullptr;
   }
}

/* A job completed with the error, naming the file when given. */
RuxHandle
RuxTeamFail(RuxHandle job, RuxError error, const char *fileName)
{
   if (fileName != nullptr) {
      RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, fileName);
   }
   RuxJob_FinishOperation(job, 0, error);
   return job;
}

bool
RuxTeamHasSuffix(const char *path)
{
   size_t n = strlen(path), s = strlen(RUX_TEAM_FILE_SUFFIX);
   return n >= s && strcasecmp(path + n - s, RUX_TEAM_FILE_SUFFIX) == 0;
}

/* Joins a second open of a team whose open runs, or completes it with the open team. */
RuxHandle
RuxTeamJoinOpen(RuxHandle host, const char *path, uint32_t options, RuxHandle job,
                RuxHandle found)
{
   RuxHandleRecord *record = RuxHandle_Lookup(found, RUX_HANDLETYPE_VMTEAM, nullptr);
   RuxTeamInfo *info = RuxTeamGetInfo(record);
   if (info == nullptr) {
      Rux_ReleaseHandle(found);
      return RuxTeamFail(job, RUX_LOG_ERROR(RUX_E_INVALID_ARG), nullptr);
   }
   RuxHandle_Lock(record);
   if ((info->flags & RUX_TEAMFLAG_OPENING) != 0) {
      RuxOp *op = RuxOp_Alloc(RUX_OPCODE_OPEN_TEAM, nullptr, nullptr, nullptr, nullptr, 0);
      RuxTeamOpenArgs *a = op != nullptr ? (RuxTeamOpenArgs *)calloc(1, sizeof *a) : nullptr;
      if (a == nullptr) {
         RuxOp_Free(op);
         RuxHandle_Unlock(record);
         Rux_ReleaseHandle(found);
         return RuxTeamFail(job, RUX_LOG_ERROR(RUX_E_FAIL), nullptr);
      }
      *a = {host, strdup(path), options, job};
      Rux_AddRefHandle(host);
      Rux_AddRefHandle(job);
      op->args = a;
      op->freeArgs = RuxTeamFreeOpenArgs;
      RuxOp_Defer(&info->deferredOps, op, 1);
      RuxHandle_Unlock(record);
      Rux_ReleaseHandle(found);
      return job;
   }
   RuxHandle_Unlock(record);
   RuxJob_OnFinishAsynchOpWithHandle(job, 0, RUX_OK, RUX_PROPERTY_JOB_RESULT_HANDLE, found);
   Rux_ReleaseHandle(found);
   return job;
}

}  // namespace

void
RuxTeam_InitType(void)
{
   RuxHandleType *type = RuxType_GetForSetUp(RUX_HANDLETYPE_VMTEAM);
   type->ops.getString = RuxTeamGetStringProperty;
   type->ops.getInt = RuxTeamGetIntProperty;
   type->ops.baseCommitted = RuxTeamBaseCommitted;
   type->ops.prepareWorkingCopy = RuxTeamPrepareWorkingCopy;
   type->ops.workingCopyFinished = RuxTeamWorkingCopyFinished;
   type->ops.perType = RuxTeamSetMembersTeamPath;
   type->ops.beginCommit = RuxTeamBeginCommit;
   type->ops.finishCommit = RuxTeamFinishCommit;
   type->ops.destroy = RuxTeamDestroyInfo;
   type->properties = ruxTeamProperties;
   RuxOp_SetOpenReplay(RUX_OPCODE_OPEN_TEAM, RuxTeamOpenReplay);
}

RuxError
RuxTeamGetStringProperty(RuxHandleRecord *record, int32_t id, char **out)
{
   if (out == nullptr || id != RUX_PROPERTY_TEAM_URL) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no team string property %d", id);
   }
   const char *path = RuxHandle_GetDocumentPath(record);
   *out = path != nullptr ? strdup(path) : nullptr;
   return RUX_OK;
}

RuxError
RuxTeamGetIntProperty(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   RuxTeamInfo *info = RuxTeamGetInfo(record);
   if (out == nullptr || info == nullptr || id != RUX_PROPERTY_TEAM_POWER_STATE) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no team integer property %d", id);
   }
   *out = (int32_t)RuxTeam_GetPowerState(info);
   return RUX_OK;
}

uint32_t
RuxTeam_GetPowerState(RuxTeamInfo *info)
{
   uint32_t state = 0;
   for (int32_t i = 0; info != nullptr && i < info->memberCount; i++) {
      int32_t power = 0;
      if (info->members[i].vm != 0 &&
          Rux_GetProperties(info->members[i].vm, RUX_PROPERTY_VM_POWER_STATE, &power,
                            RUX_PROPERTY_NONE) == RUX_OK) {
         state |= (uint32_t)power;
      }
   }
   return state;
}

RuxError
RuxTeamLoadConfig(RuxHandleRecord *record, RuxTeamInfo *info)
{
   RuxXmlDoc *doc = record->xmlDoc;
   if (doc == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err = RuxXmlDoc_FindOrAddContainer(doc, nullptr, RuxTeamElementName(),
                                               &info->teamElement);
   if (err == RUX_OK) {
      record->xmlContext = (uintptr_t)info->teamElement;
      err = record->metadataContainer == 0
               ? RuxMetadata_Create(doc, info->teamElement, record, &record->metadataContainer)
               : RuxMetadata_Rebind(record->metadataContainer, doc, info->teamElement);
   }
   if (err == RUX_OK) {
      err = RuxXmlDoc_FindOrAddContainer(doc, info->teamElement, RUX_TEAM_XML_NETWORKS,
                                         &info->networksElement);
   }
   if (err == RUX_OK) {
      err = RuxXmlDoc_FindOrAddContainer(doc, info->teamElement, RUX_TEAM_XML_MEMBERS,
                                         &info->membersElement);
   }
   if (err != RUX_OK) {
      return err;
   }
   RuxTeamReleaseNetworks(info);
   int32_t count = RuxXmlDoc_CountElements(doc, info->networksElement, RUX_TEAM_XML_NETWORK);
   if (count <= 0) {
      return RUX_OK;
   }
   info->networks = (RuxHandle *)calloc((size_t)count, sizeof *info->networks);
   if (info->networks == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   for (int32_t i = 0; i < count; i++) {
      RuxXmlNode element = nullptr;
      err = RuxXmlDoc_FindContainer(doc, info->networksElement, RUX_TEAM_XML_NETWORK, i, &element);
      if (err == RUX_OK) {
         err = RuxNetwork_Open(record, element, &info->networks[info->networkCount]);
      }
      if (err != RUX_OK) {
         return err;
      }
      info->networkCount++;
   }
   return RUX_OK;
}

RuxError
RuxTeamReadMember(RuxTeamMember *m, RuxTeamInfo *info, RuxHandleRecord *record,
                  RuxXmlNode element, bool readIdentity)
{
   RuxXmlDoc *doc = record->xmlDoc;
   m->team = info;
   if (readIdentity) {
      RuxTeamFreeMember(m, record->handle);
      RuxError err = RuxXmlDoc_GetString(doc, element, RUX_TEAM_XML_PATH, 0, &m->path);
      if (err != RUX_OK) {
         return err;
      }
      err = RuxXmlDoc_GetString(doc, element, RUX_TEAM_XML_VMID, 0, &m->vmId);
      if (err != RUX_OK) {
         return err;
      }
   }
   if (RuxXmlDoc_GetInt(doc, element, RUX_TEAM_XML_ORDER, 0, &m->order) != RUX_OK) {
      m->order = 1;
   }
   if (RuxXmlDoc_GetInt(doc, element, RUX_TEAM_XML_START, 0, &m->start) != RUX_OK) {
      m->start = 1;
   }
   if (RuxXmlDoc_GetInt(doc, element, RUX_TEAM_XML_DELAY, 0, &m->delay) != RUX_OK) {
      m->delay = 0;
   }
   return RUX_OK;
}

RuxError
RuxTeamWriteMembers(RuxHandleRecord *record, RuxTeamInfo *info)
{
   RuxXmlDoc *doc = record->xmlDoc;
   if (doc == nullptr || info->membersElement == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err = RuxXmlDoc_RemoveElements(doc, info->membersElement, RUX_TEAM_XML_MEMBER);
   for (int32_t i = 0; err == RUX_OK && i < info->memberCount; i++) {
      RuxTeamMember *m = &info->members[i];
      if (m->path == nullptr) {
         continue;
      }
      if (char *id = m->vm != 0 ? RuxTeamVMHandleText(m->vm, RUX_TEAM_VM_XML_ID) : nullptr) {
         free(m->vmId);
         m->vmId = id;
      }
      RuxXmlNode element = nullptr;
      err = RuxXmlDoc_AddContainer(doc, info->membersElement, RUX_TEAM_XML_MEMBER, -1, &element);
      if (err == RUX_OK) {
         err = RuxXmlDoc_SetString(doc, element, RUX_TEAM_XML_VMID, 0,
                                   m->vmId != nullptr ? m->vmId : "");
      }
      if (err == RUX_OK) {
         err = RuxXmlDoc_SetString(doc, element, RUX_TEAM_XML_PATH, 0, m->path);
      }
      if (err == RUX_OK) {
         err = RuxXmlDoc_SetInt(doc, element, RUX_TEAM_XML_ORDER, 0, m->order);
      }
      if (err == RUX_OK) {
         err = RuxXmlDoc_SetInt(doc, element, RUX_TEAM_XML_START, 0, m->start);
      }
      if (err == RUX_OK) {
         err = RuxXmlDoc_SetInt(doc, element, RUX_TEAM_XML_DELAY, 0,
                                m->delay > RUX_TEAM_MAX_DELAY ? RUX_TEAM_MAX_DELAY : m->delay);
      }
   }
   return err;
}

void
RuxTeamDestroyInfo(void *typeData)
{
   RuxTeamInfo *info = (RuxTeamInfo *)typeData;
   if (info == nullptr) {
      return;
   }
   RuxHandle team = info->record != nullptr ? info->record->handle.load() : 0;
   RuxTeamReleaseNetworks(info);
   for (int32_t i = 0; i < info->memberCount; i++) {
      RuxTeamFreeMember(&info->members[i], team);
   }
   free(info->members);
   Rux_ReleaseHandle(info->host);
   free(info);
}

RuxHandle
RuxTeam_Open(RuxHandle host, const char *path, uint32_t options, RuxEventProc callback,
             void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   return RuxTeamOpenWithJob(host, path, options, job);
}

RuxHandle
RuxTeamOpenWithJob(RuxHandle host, const char *path, uint32_t options, RuxHandle job)
{
   if (path == nullptr) {
      return RuxTeamFail(job, RUX_LOG_ERROR(RUX_E_INVALID_ARG), nullptr);
   }
   if (!RuxUtil_IsValidText(path)) {
      return RuxTeamFail(job, RUX_LOG_ERROR(RUX_E_INVALID_UTF8_STRING), nullptr);
   }
   if (!RuxTeamHasSuffix(path)) {
      return RuxTeamFail(job, RUX_LOG_ERROR_MSG(RUX_E_INCORRECT_FILE_TYPE, "%s is no team file",
                                                path),
                         nullptr);
   }
   void *hostData = nullptr;
   RuxHandleRecord *hostRecord = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, &hostData);
   if (hostRecord == nullptr) {
      return RuxTeamFail(job, RUX_LOG_ERROR(RUX_E_INVALID_ARG), nullptr);
   }
   RuxHandle_Lock(hostRecord);
   RuxHandle found = 0;
   if (RuxClient_OpenVMFromPath(host, path, RUX_PATHKIND_DOCUMENT, RUX_HANDLETYPE_VMTEAM,
                                &found)) {
      RuxHandle_Unlock(hostRecord);
      return RuxTeamJoinOpen(host, path, options, job, found);
   }
   RuxXmlDoc *doc = nullptr;
   int32_t kind = 0;
   RuxError err = RuxXmlDoc_Open(path, &doc, &kind, nullptr);
   if (err == RUX_OK && kind != RUX_XMLDOC_KIND_TEAM) {
      err = RUX_LOG_ERROR_MSG(RUX_E_INCORRECT_FILE_TYPE, "%s is a document of kind %d", path,
                              kind);
   }
   if (err != RUX_OK) {
      RuxXmlDoc_Release(doc);
      RuxHandle_Unlock(hostRecord);
      return RuxTeamFail(job, err, path);
   }
   RuxHandleRecord *record = RuxHandle_Alloc(RUX_HANDLETYPE_VMTEAM, doc, nullptr, nullptr);
   RuxXmlDoc_Release(doc);
   RuxTeamGroup *group = record != nullptr ? (RuxTeamGroup *)calloc(1, sizeof *group) : nullptr;
   RuxTeamInfo *info = group != nullptr ? RuxTeamNewInfo(record, host) : nullptr;
   if (info == nullptr) {
      free(group);
      if (record != nullptr) {
         RUX_RELEASE_HANDLE(record->handle);
      }
      RuxHandle_Unlock(hostRecord);
      return RuxTeamFail(job, RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES), nullptr);
   }
   /*
    * Until the host's lock is left no other thread reaches the new team
    * (a second open finds it under that lock), so the team is set up
    * without its own lock; the team's lock is taken only after the
    * host's is left, since opening the members takes the host's lock
    * inside the team's (here and when a copy of the team is committed).
    */
   record->ownerHost = host;
   Rux_AddRefHandle(host);
   err = RuxTeamLoadConfig(record, info);
   if (err != RUX_OK) {
      free(group);
      RUX_RELEASE_HANDLE(record->handle);
      RuxHandle_Unlock(hostRecord);
      return RuxTeamFail(job, err, path);
   }
   *group = {record, info, job, 0, true, false, nullptr};
   Rux_AddRefHandle(job);
   info->flags |= RUX_TEAMFLAG_OPENING;
   RuxHandle_Unlock(hostRecord);
   RuxHandle_Lock(record);
   int32_t count = RuxXmlDoc_CountElements(doc, info->membersElement, RUX_TEAM_XML_MEMBER);
   info->members = count > 0 ? (RuxTeamMember *)calloc((size_t)count, sizeof *info->members)
                             : nullptr;
   info->memberCount = info->members != nullptr ? count : 0;
   for (int32_t i = 0; i < info->memberCount; i++) {
      RuxXmlNode element = nullptr;
      RuxTeamMember *m = &info->members[i];
      if (RuxXmlDoc_FindContainer(doc, info->membersElement, RUX_TEAM_XML_MEMBER, i, &element) !=
             RUX_OK ||
          RuxTeamReadMember(m, info, record, element, true) != RUX_OK) {
         Log_Message("RuxTeam: member %d of %s is not readable\n", i, path);
         continue;
      }
      RuxTeamOpenMember(group, host, m, options);
   }
   group->launching = false;
   bool finish = group->outstanding == 0;
   RuxHandle_Unlock(record);
   if (finish) {
      RuxTeamFinishGroup(group);
   }
   return job;
}

bool
RuxTeam_PackNetworkRecord(const char *networkId, uint32_t bandwidth, uint32_t packetLoss,
                          uint8_t out[RUX_TEAM_NETWORK_RECORD_SIZE])
{
   size_t length = networkId != nullptr ? strlen(networkId) : 0;
   if (length >= RUX_TEAM_NETWORK_ID_SIZE) {
      Log_Message("RuxTeam: network \"%.63s...\" has an identifier of %zu bytes; left out\n",
                  networkId, length);
      return false;
   }
   memset(out, 0, RUX_TEAM_NETWORK_RECORD_SIZE);
   auto put = [&](uint32_t offset, uint32_t value) { memcpy(out + offset, &value, 4); };
   put(0, 1);
   put(4, RUX_TEAM_NETWORK_RECORD_SIZE);
   out[8] = 0;
   put(9, 0xFFFFFFFFu);
   if (length > 0) {
      memcpy(out + 13, networkId, length);
   }
   put(77, bandwidth);
   put(81, bandwidth);
   put(85, bandwidth);
   put(89, 1);
   put(93, packetLoss);
   put(97, 1);
   put(101, 1);
   put(105, 0);
   put(109, 0);
   put(113, 0);
   return true;
}

namespace {

/* The team whose members and networks a push reaches: a copy's base once the copy has none. */
RuxTeamInfo *
RuxTeamPushSource(RuxHandleRecord *team)
{
   RuxTeamInfo *info = RuxTeamGetInfo(team);
   if ((info == nullptr || info->memberCount == 0) && team != nullptr && team->base != nullptr) {
      info = RuxTeamGetInfo(team->base);
   }
   return info;
}

/* The records of the networks that have the three values; *size their length. */
uint8_t *
RuxTeamBuildNetworkTable(RuxTeamInfo *info, uint32_t *size)
{
   *size = 0;
   uint8_t *table = info->networkCount > 0
                       ? (uint8_t *)calloc((size_t)info->networkCount, RUX_TEAM_NETWORK_RECORD_SIZE)
                       : nullptr;
   for (int32_t i = 0; table != nullptr && i < info->networkCount; i++) {
      char *id = nullptr;
      int32_t bandwidth = 0, loss = 0;
      if (Rux_GetProperties(info->networks[i], RUX_PROPERTY_NETWORK_ID, &id,
                            RUX_PROPERTY_NETWORK_BANDWIDTH, &bandwidth,
                            RUX_PROPERTY_NETWORK_PERCENT_PACKET_LOSS_SIMULATED, &loss,
                            RUX_PROPERTY_NONE) == RUX_OK &&
          RuxTeam_PackNetworkRecord(id, (uint32_t)bandwidth, (uint32_t)loss, table + *size)) {
         *size += RUX_TEAM_NETWORK_RECORD_SIZE;
      } else {
         Log_Message("RuxTeam: network %d is not sent\n", i);
      }
      free(id);
   }
   return table;
}

/* Appends a member record (zeroed, of the team); NULL when out of memory. */
RuxTeamMember *
RuxTeamAppendMember(RuxTeamInfo *info)
{
   RuxTeamMember *members = (RuxTeamMember *)realloc(
      info->members, (size_t)(info->memberCount + 1) * sizeof *info->members);
   if (members == nullptr) {
      return nullptr;
   }
   info->members = members;
   RuxTeamMember *m = &members[info->memberCount++];
   memset(m, 0, sizeof *m);
   m->team = info;
   return m;
}

/* Whether a member of the team has the machine. */
bool
RuxTeamHasMachine(const RuxTeamInfo *info, RuxHandle vm)
{
   for (int32_t i = 0; i < info->memberCount; i++) {
      if (info->members[i].vm == vm) {
         return true;
      }
   }
   return false;
}

/* Adds to the base the machines whose working copies joined the copy; events 6 and 5. */
RuxError
RuxTeamMergeNewMembers(RuxTeamInfo *w, RuxHandleRecord *base)
{
   RuxTeamInfo *b = RuxTeamGetInfo(base);
   if (b == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   uint32_t before = RuxTeam_GetPowerState(b);
   bool added = false;
   for (int32_t i = 0; i < w->memberCount; i++) {
      RuxHandleRecord *vm = RuxHandle_Lookup(w->members[i].vm, RUX_HANDLETYPE_VM, nullptr);
      RuxHandle machine = vm != nullptr && vm->isWorkingCopy && vm->base != nullptr
                             ? vm->base->handle.load()
                             : 0;
      if (machine == 0 || RuxTeamHasMachine(b, machine)) {
         continue;
      }
      RuxError err = RuxTeamAddMember(b, machine);
      if (err != RUX_OK) {
         return err;
      }
      added = true;
   }
   if (added) {
      RuxHandle_PostEvent(base, RUX_EVENTTYPE_VM_ADDED_TO_TEAM, 0);
      if (RuxTeam_GetPowerState(b) != before) {
         RuxHandle_PostEvent(base, RUX_EVENTTYPE_POWER_STATE_CHANGED, 0);
      }
   }
   return RUX_OK;
}

/* The end of a save group: the copy's members go, the commit goes on (resume: from here). */
void
RuxTeamFinishSave(RuxTeamGroup *group, bool resume)
{
   RuxTeamInfo *info = group->info;
   RuxHandle team = group->record->handle;
   for (int32_t i = 0; i < info->memberCount; i++) {
      RuxTeamFreeMember(&info->members[i], team);
   }
   free(info->members);
   info->members = nullptr;
   info->memberCount = 0;
   RuxHandleRecord *copy = group->record;
   Rux_ReleaseHandle(group->job);
   free(group);
   if (resume) {
      /* Member errors do not change the team's result. */
      RuxHandle_CommitStep(copy, RUX_OK);
   }
}

void
RuxTeamOnMemberSaved(RuxHandle, int eventType, RuxHandle, void *clientData)
{
   if (eventType != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   RuxTeamGroup *group = (RuxTeamGroup *)clientData;
   RuxHandleRecord *team = group->record;
   RuxHandle_Lock(team);
   bool finish = RuxTeamCountAnswer(group);
   RuxHandle_Unlock(team);
   if (finish) {
      RuxTeamFinishSave(group, true);
   }
}

RuxTeamGroup *
RuxTeamNewGroup(RuxHandleRecord *record, RuxTeamInfo *info, bool advance)
{
   RuxTeamGroup *group = (RuxTeamGroup *)calloc(1, sizeof *group);
   if (group != nullptr) {
      *group = {record, info, 0, 0, true, advance, nullptr};
   }
   return group;
}

}  // namespace

RuxError
RuxTeamAddMember(RuxTeamInfo *info, RuxHandle vm)
{
   if (info == nullptr || RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr) == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   int32_t order = 0;
   for (int32_t i = 0; i < info->memberCount; i++) {
      order = info->members[i].order > order ? info->members[i].order : order;
   }
   RuxTeamMember *m = RuxTeamAppendMember(info);
   if (m == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   m->order = order + 1;
   m->start = RUX_TEAM_NEW_MEMBER_START;
   m->delay = RUX_TEAM_NEW_MEMBER_DELAY;
   if (Rux_GetProperties(vm, RUX_PROPERTY_VM_URL, &m->path, RUX_PROPERTY_NONE) != RUX_OK) {
      free(m->path);
      m->path = nullptr;
   }
   m->vmId = RuxTeamVMHandleText(vm, RUX_TEAM_VM_XML_ID);
   m->vm = vm;
   Rux_AddRefHandle(vm);
   RuxTeamForward(m, info->record != nullptr ? info->record->handle.load() : 0, true);
   return RUX_OK;
}

RuxError
RuxVMSetTeamPath(RuxHandle vm, const char *teamPath, const char *teamId, const char *vmId,
                 bool *match)
{
   if (match != nullptr) {
      *match = true;
   }
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   if (record == nullptr || teamPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   RuxHandleRecord *target = record->workingCopy != nullptr ? record->workingCopy : record;
   if (target != record) {
      RuxHandle_Lock(target);
   }
   RuxError err = RUX_OK;
   const struct {
      const char *given;
      const char *key;
   } checks[] = {{vmId, RUX_TEAM_VM_XML_ID}, {teamId, RUX_TEAM_VM_XML_TEAM_ID}};
   bool differs = false;
   for (const auto &c : checks) {
      if (c.given != nullptr && !differs) {
         char *text = RuxTeamVMText(target, c.key);
         differs = text == nullptr || strcmp(text, c.given) != 0;
         free(text);
      }
   }
   char *current = differs ? nullptr : RuxTeamVMText(target, RUX_TEAM_VM_XML_TEAM_PATH);
   if (differs) {
      if (match != nullptr) {
         *match = false;
      }
   } else if (current == nullptr || strcmp(current, teamPath) != 0) {
      if (target->xmlDoc == nullptr || target->xmlContext == 0) {
         err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      } else {
         err = RuxXmlDoc_SetString(target->xmlDoc, (RuxXmlNode)target->xmlContext,
                                   RUX_TEAM_VM_XML_TEAM_PATH, 0, teamPath);
         if (err == RUX_OK) {
            err = RuxXmlDoc_Save(target->xmlDoc);
         }
      }
   }
   free(current);
   if (target != record) {
      RuxHandle_Unlock(target);
   }
   RuxHandle_Unlock(record);
   return err;
}

void
RuxTeamReleaseReopenGroup(RuxVMInfo *info)
{
   if (info == nullptr || (info->vmFlags & RUX_VMFLAG_REOPEN_AFTER_TEAM_SAVE) == 0) {
      return;
   }
   info->vmFlags &= ~RUX_VMFLAG_REOPEN_AFTER_TEAM_SAVE;
   RuxTeamGroup *group = (RuxTeamGroup *)info->teamRefreshGroup;
   info->teamRefreshGroup = nullptr;
   if (group == nullptr) {
      return;
   }
   RuxHandle_Lock(group->record);
   bool finish = RuxTeamCountAnswer(group);
   RuxHandle_Unlock(group->record);
   if (finish) {
      RuxTeamFinishGroup(group);
   }
}

RuxError
RuxTeamPrepareWorkingCopy(RuxHandleRecord *base, RuxHandleRecord *copy, void *)
{
   RuxTeamInfo *b = RuxTeamGetInfo(base);
   if (b == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxTeamInfo *w = RuxTeamNewInfo(copy, b->host);
   if (w == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   RuxError err = RuxTeamLoadConfig(copy, w);
   bool shared = copy->sharedEdit != 0;
   w->members = b->memberCount > 0
                   ? (RuxTeamMember *)calloc((size_t)b->memberCount, sizeof *w->members)
                   : nullptr;
   for (int32_t i = 0; err == RUX_OK && w->members != nullptr && i < b->memberCount; i++) {
      const RuxTeamMember *from = &b->members[i];
      RuxTeamMember *m = &w->members[w->memberCount++];
      m->team = w;
      m->path = from->path != nullptr ? strdup(from->path) : nullptr;
      m->vmId = from->vmId != nullptr ? strdup(from->vmId) : nullptr;
      m->order = from->order;
      m->start = from->start;
      m->delay = from->delay;
      if (from->vm != 0 &&
          RuxHandle_CreateWorkingCopy(from->vm, shared, nullptr, nullptr, &m->vm) != RUX_OK) {
         Log_Message("RuxTeam: member %s is edited without its machine\n",
                     from->path != nullptr ? from->path : "");
         m->vm = 0;
      }
      RuxTeamForward(m, copy->handle, true);
   }
   for (int32_t i = 0; err == RUX_OK && i < w->networkCount; i++) {
      err = RuxHandle_LinkWorkingCopy(0, w->networks[i], shared);
   }
   return err;
}

RuxError
RuxTeamBeginCommit(RuxHandleRecord *copy, int commit, bool *wait)
{
   RuxTeamInfo *w = RuxTeamGetInfo(copy);
   if (wait != nullptr) {
      *wait = false;
   }
   if (w == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err = RuxTeamWriteMembers(copy, w);
   if (err == RUX_OK && copy->isWorkingCopy && copy->base != nullptr) {
      RuxHandle_Lock(copy->base);
      err = RuxTeamMergeNewMembers(w, copy->base);
      RuxHandle_Unlock(copy->base);
   }
   if (err != RUX_OK || commit == 0) {
      return err;
   }
   RuxTeamGroup *group = RuxTeamNewGroup(copy, w, false);
   if (group == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   for (int32_t i = 0; i < w->memberCount; i++) {
      if (w->members[i].vm == 0) {
         continue;
      }
      group->outstanding++;
      RuxHandle job = RuxHandle_CommitWorkingCopy(w->members[i].vm, RuxTeamOnMemberSaved, group);
      if (job == 0) {
         group->outstanding--;
      }
      Rux_ReleaseHandle(job);
   }
   group->launching = false;
   if (group->outstanding == 0) {
      RuxTeamFinishSave(group, false);
   } else if (wait != nullptr) {
      *wait = true;
   }
   return RUX_OK;
}

RuxError
RuxTeamBaseCommitted(RuxHandleRecord *base, bool *wait)
{
   RuxTeamInfo *b = RuxTeamGetInfo(base);
   if (wait != nullptr) {
      *wait = false;
   }
   if (b == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   uint32_t before = RuxTeam_GetPowerState(b);
   RuxError err = RuxTeamLoadConfig(base, b);
   if (err != RUX_OK) {
      return err;
   }
   RuxXmlDoc *doc = base->xmlDoc;
   RuxHandle team = base->handle;
   int32_t count = RuxXmlDoc_CountElements(doc, b->membersElement, RUX_TEAM_XML_MEMBER);
   RuxTeamMember *fresh =
      count > 0 ? (RuxTeamMember *)calloc((size_t)count, sizeof *fresh) : nullptr;
   RuxTeamGroup *group = RuxTeamNewGroup(base, b, true);
   if ((count > 0 && fresh == nullptr) || group == nullptr) {
      free(fresh);
      free(group);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   group->commitCopy = base->workingCopy;
   b->flags |= RUX_TEAMFLAG_REFRESH_PENDING;
   for (int32_t i = 0; i < b->memberCount; i++) {
      b->members[i].seen = 0;
   }
   int32_t freshCount = 0;
   for (int32_t i = 0; i < count; i++) {
      RuxXmlNode element = nullptr;
      RuxTeamMember *m = &fresh[freshCount];
      if (RuxXmlDoc_FindContainer(doc, b->membersElement, RUX_TEAM_XML_MEMBER, i, &element) !=
             RUX_OK ||
          RuxTeamReadMember(m, b, base, element, true) != RUX_OK) {
         RuxTeamFreeMember(m, team);
         continue;
      }
      freshCount++;
      for (int32_t j = 0; m->path != nullptr && j < b->memberCount; j++) {
         RuxTeamMember *old = &b->members[j];
         if (!old->seen && old->path != nullptr && strcasecmp(old->path, m->path) == 0) {
            /* The machine, its reference and its forwarding move over. */
            old->seen = 1;
            m->seen = 1;
            m->vm = old->vm;
            old->vm = 0;
            break;
         }
      }
   }
   /* Members that are no longer in the document go. */
   for (int32_t i = 0; i < b->memberCount; i++) {
      RuxTeamFreeMember(&b->members[i], team);
   }
   free(b->members);
   b->members = fresh;
   b->memberCount = freshCount;
   bool added = false;
   for (int32_t i = 0; i < b->memberCount; i++) {
      RuxTeamMember *m = &b->members[i];
      if (m->seen == 0) {
         added = RuxTeamOpenMember(group, b->host, m, 0) || added;
         continue;
      }
      RuxHandleRecord *vm = RuxHandle_Lookup(m->vm, RUX_HANDLETYPE_VM, nullptr);
      RuxVMInfo *vmInfo = RuxVM_GetInfo(vm);
      bool memberWaits = false;
      if (vmInfo != nullptr && RuxVMBaseCommitted(vm, &memberWaits) == RUX_OK && memberWaits) {
         vmInfo->vmFlags |= RUX_VMFLAG_REOPEN_AFTER_TEAM_SAVE;
         vmInfo->teamRefreshGroup = group;
         group->outstanding++;
      }
   }
   if (RuxTeam_GetPowerState(b) != before) {
      RuxHandle_PostEvent(base, RUX_EVENTTYPE_POWER_STATE_CHANGED, 0);
   }
   if (added) {
      RuxHandle_PostEvent(base, RUX_EVENTTYPE_VM_ADDED_TO_TEAM, 0);
   }
   group->launching = false;
   if (group->outstanding == 0) {
      RuxTeamFinishGroup(group, false);
   } else if (wait != nullptr) {
      *wait = true;
   }
   return RUX_OK;
}

RuxError
RuxTeamFinishCommit(RuxHandleRecord *copy)
{
   RuxError err = RuxHandle_PrepareCommitSubJob(copy);
   if (err == RUX_OK) {
      RuxTeamPushNetworks(copy, copy->commitSubJob);
   }
   return err;
}

void
RuxTeamWorkingCopyFinished(RuxHandleRecord *copy)
{
   RuxTeamInfo *w = RuxTeamGetInfo(copy);
   if (w == nullptr) {
      return;
   }
   if (copy->editState != RUX_EDITSTATE_OPEN && copy->editState != RUX_EDITSTATE_FINISHING) {
      RUX_LOG_ERROR_MSG(RUX_E_OBJECT_IS_BUSY, "team copy in edit state %d", copy->editState);
      return;
   }
   RuxHandle team = copy->handle;
   RuxError err = RUX_OK;
   for (int32_t i = 0; i < w->memberCount; i++) {
      RuxTeamMember *m = &w->members[i];
      if (m->vm != 0) {
         RuxTeamForward(m, team, false);
         err = RuxHandle_DiscardWorkingCopy(m->vm);
         Rux_ReleaseHandle(m->vm);
         m->vm = 0;
      }
   }
   if (err != RUX_OK) {
      Log_Message("RuxTeam: a member copy was not discarded (%d)\n", (int)RuxError_Code(err));
   }
   RuxTeamReleaseNetworks(w);
}

void
RuxTeamSetMembersTeamPath(RuxHandleRecord *record)
{
   RuxTeamInfo *info = RuxTeamGetInfo(record);
   const char *path = RuxHandle_GetDocumentPath(record);
   for (int32_t i = 0; info != nullptr && path != nullptr && i < info->memberCount; i++) {
      if (RuxHandle_Lookup(info->members[i].vm, RUX_HANDLETYPE_VM, nullptr) == nullptr) {
         continue;
      }
      bool match = true;
      RuxError err = RuxVMSetTeamPath(info->members[i].vm, path, nullptr, nullptr, &match);
      if (err != RUX_OK) {
         RUX_LOG_ERROR_MSG(err, "the team path of member %d was not written", i);
         return;
      }
   }
}

void
RuxTeamPushNetworks(RuxHandleRecord *team, RuxHandle job)
{
   RuxTeamInfo *info = RuxTeamPushSource(team);
   RuxJob_BeginBatch(job);
   uint32_t size = 0;
   uint8_t *table = info != nullptr ? RuxTeamBuildNetworkTable(info, &size) : nullptr;
   const uint32_t running = RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON;
   for (int32_t i = 0; info != nullptr && i < info->memberCount; i++) {
      RuxHandle vm = info->members[i].vm;
      RuxVMInfo *vmInfo = RuxVM_GetInfo(RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr));
      if (vmInfo == nullptr || (vmInfo->live->powerState & running) == 0) {
         continue;
      }
      RuxJob_AddExpected(job);
      RuxError err = RuxVM_SendRequestWithBody(vm, table, size, 0, job);
      if (err != RUX_OK) {
         RuxJob_FinishOperation(job, vm, err);
      }
   }
   free(table);
   RuxJob_EndBatch(job);
}
