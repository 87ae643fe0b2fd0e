/*
 * ruxTeam.cpp --
 *
 *    VM team handles: the type's slots, opening a team file with its
 *    members and the group that finishes the open, the power state,
 *    writing the member list, and the network records of the team.
 */
#include "tamblor/ruxTeam.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxXmlDoc.h"

namespace {

const RuxPropertyDesc ruxTeamProperties[] = {
   {RUX_PROPERTY_TEAM_URL, RUX_PROPERTYTYPE_STRING, RUX_PROPLOC_TYPE_OP, 0, nullptr, nullptr,
    "teamURL"},
   {RUX_PROPERTY_TEAM_POWER_STATE, RUX_PROPERTYTYPE_INTEGER, RUX_PROPLOC_TYPE_OP, 0, nullptr,
    nullptr, "teamPowerState"},
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

/* The counting record of an open. */
struct RuxTeamGroup {
   RuxHandleRecord *record;
   RuxTeamInfo *info;
   RuxHandle job;                  /* a reference is held, or 0 */
   int32_t outstanding;
   bool launching;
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

void
RuxTeamFreeMember(RuxTeamMember *m, RuxHandle team)
{
   if (m->vm != 0) {
      Rux_CancelEventSubscription(m->vm, RUX_EVENTTYPE_POWER_STATE_CHANGED, RuxTeamForwardEvent,
                                  (void *)(uintptr_t)team);
      Rux_ReleaseHandle(m->vm);
      m->vm = 0;
   }
   free(m->path);
   free(m->vmId);
   m->path = nullptr;
   m->vmId = nullptr;
}

void
RuxTeamFinishGroup(RuxTeamGroup *group)
{
   RuxTeamInfo *info = group->info;
   RuxDeferredOp *deferred = info->deferredOps;
   info->deferredOps = nullptr;
   info->flags &= ~(RUX_TEAMFLAG_OPENING | RUX_TEAMFLAG_REFRESH_PENDING);
   RuxHandle team = group->record->handle;
   if (group->job != 0) {
      RuxJob_OnFinishAsynchOpWithHandle(group->job, 0, RUX_OK, RUX_PROPERTY_JOB_RESULT_HANDLE,
                                        team);
      Rux_ReleaseHandle(group->job);
   }
   free(group);
   if (deferred != nullptr) {
      RuxOp_RunDeferred(&deferred, 0xFFFF, true);
   }
   /* The open's own reference. */
   Rux_ReleaseHandle(team);
}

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
            Rux_SubscribeToEvents(m->vm, RUX_EVENTTYPE_POWER_STATE_CHANGED, RuxTeamForwardEvent,
                                  (void *)(uintptr_t)team->handle.load());
            break;
         }
      }
      free(url);
      Rux_ReleaseHandle(vm);
   }
   group->outstanding--;
   bool finish = group->outstanding == 0 && !group->launching;
   RuxHandle_Unlock(team);
   if (finish) {
      RuxTeamFinishGroup(group);
   }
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
      err = RuxXmlDoc_FindOrAddContainer(doc, info->teamElement, RUX_TEAM_XML_NETWORKS,
                                         &info->networksElement);
   }
   if (err == RUX_OK) {
      err = RuxXmlDoc_FindOrAddContainer(doc, info->teamElement, RUX_TEAM_XML_MEMBERS,
                                         &info->membersElement);
   }
   return err;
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
   for (int32_t i = 0; i < info->networkCount; i++) {
      Rux_ReleaseHandle(info->networks[i]);
   }
   free(info->networks);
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
   RuxTeamInfo *info = record != nullptr ? (RuxTeamInfo *)calloc(1, sizeof *info) : nullptr;
   RuxTeamGroup *group = info != nullptr ? (RuxTeamGroup *)calloc(1, sizeof *group) : nullptr;
   if (group == nullptr) {
      free(info);
      if (record != nullptr) {
         RUX_RELEASE_HANDLE(record->handle);
      }
      RuxHandle_Unlock(hostRecord);
      return RuxTeamFail(job, RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES), nullptr);
   }
   RuxHandle_Lock(record);
   record->typeData = info;
   info->record = record;
   info->host = host;
   Rux_AddRefHandle(host);
   record->ownerHost = host;
   Rux_AddRefHandle(host);
   err = RuxTeamLoadConfig(record, info);
   if (err != RUX_OK) {
      free(group);
      RuxHandle_Unlock(record);
      RUX_RELEASE_HANDLE(record->handle);
      RuxHandle_Unlock(hostRecord);
      return RuxTeamFail(job, err, path);
   }
   *group = {record, info, job, 0, true};
   Rux_AddRefHandle(job);
   info->flags |= RUX_TEAMFLAG_OPENING;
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
      char *qor = nullptr;
      if (RuxUtil_MakeQorPath(m->path, &qor) != RUX_OK || qor == nullptr) {
         continue;
      }
      group->outstanding++;
      RuxHandle memberJob =
         RuxVMOpenInternal(host, qor, options, nullptr, 0, RuxTeamOnMemberOpened, group);
      free(qor);
      if (memberJob == 0) {
         group->outstanding--;
      }
      Rux_ReleaseHandle(memberJob);
   }
   group->launching = false;
   bool finish = group->outstanding == 0;
   RuxHandle_Unlock(record);
   RuxHandle_Unlock(hostRecord);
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

void
RuxTeamPushNetworks(RuxHandleRecord *, RuxHandle job)
{
   /* No team keeps running members yet: nothing to send. */
   RuxJob_FinishOperation(job, 0, RUX_OK);
}
