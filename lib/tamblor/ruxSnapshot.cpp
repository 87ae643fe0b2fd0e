/*
 * ruxSnapshot.cpp --
 *
 *    Snapshot handles: the record copied from the VM's cached snapshot
 *    tree, the typed getters and the client-flags setter, finding or
 *    making the handle of a (VM, uid) pair, the host services' lookups of
 *    a machine's tree and of a snapshot's screenshot, and the set-info
 *    job (a request to the running VM process, else the snapshot library).
 */
#include "tamblor/ruxSnapshot.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ruxConfig/ruxConfig.h"
#include "log/log.h"
#include "misc/byteBuf.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxOpInt.h"
#include "tamblor/ruxPropList.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"

namespace {

// Builds one row of the property table. Every row has the same location, RUX_PROPLOC_TYPE_OP, and
// two null pointers, so the rows differ in id, value type, flags and name.
#define RUX_SNAPSHOT_OP(id, type, flags, name) \
   {id, type, RUX_PROPLOC_TYPE_OP, flags, nullptr, nullptr, name}
// The type in a row has to agree with the getter that handles the id: a STRING row is served by
// RuxSnapshotGetString, an INTEGER row by RuxSnapshotGetInt, and so on. A new property needs both
// its row here and its case in the matching getter, because the getters refuse ids they don't
// list. The all-zero row ends the table and must stay last.
const RuxPropertyDesc ruxSnapshotProperties[] = {
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, RUX_PROPERTYTYPE_STRING, 0, "displayName"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_DESCRIPTION, RUX_PROPERTYTYPE_STRING, 0, "description"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_UID, RUX_PROPERTYTYPE_INTEGER, 0, "uid"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_PARENT_UID, RUX_PROPERTYTYPE_INTEGER, 0, "parentUid"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_CREATE_TIME, RUX_PROPERTYTYPE_INT64, 0, "createTime"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_POWERSTATE, RUX_PROPERTYTYPE_INTEGER, 0, "powerState"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_IS_CURRENT, RUX_PROPERTYTYPE_BOOL, 0, "isCurrent"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE, RUX_PROPERTYTYPE_BOOL, 0, "isReplayable"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_HAS_CLONES, RUX_PROPERTYTYPE_BOOL, 0, "hasClones"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_CLONES, RUX_PROPERTYTYPE_HANDLE, 0, "clones"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_HAS_INDEPENDENT_DISKS, RUX_PROPERTYTYPE_BOOL, 0,
                   "hasIndependentDisks"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME, RUX_PROPERTYTYPE_INT64, 0, "elapsedTime"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_TIMEMARKER_EIP, RUX_PROPERTYTYPE_INT64, 0, "eip"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_TIMEMARKER_ECX, RUX_PROPERTYTYPE_INT64, 0, "ecx"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT, RUX_PROPERTYTYPE_INT64, 0, "branchCount"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_LOG_PATH, RUX_PROPERTYTYPE_STRING, 0, "logPath"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_PELQAR_SNAPSHOT_TYPE, RUX_PROPERTYTYPE_INTEGER, 0, "type"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_REPLAY_SCREENSHOT_PATH, RUX_PROPERTYTYPE_STRING, 0,
                   "screenshotPath"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS, RUX_PROPERTYTYPE_INTEGER,
                   RUX_PROPERTYFLAG_NO_WORKING_COPY, "clientFlags"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_SESSION_NAME, RUX_PROPERTYTYPE_STRING, 0, "sessionName"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT, RUX_PROPERTYTYPE_BLOB, 0,
                   "qorConfigText"),
   RUX_SNAPSHOT_OP(RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT, RUX_PROPERTYTYPE_BLOB, 0, "pqsdText"),
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};
#undef RUX_SNAPSHOT_OP

// Operations table for records that carry their own ops pointer. It is filled on the first call of
// RuxSnapshot_GetConnectionOps, and the flag below records that this has happened.
RuxTypeOps ruxSnapshotConnectionOps;
bool ruxSnapshotConnectionOpsReady = false;
// While this is null, RuxSnapshotOp_Send uses the message connection; otherwise it hands each
// operation to this function instead.
RuxSnapshotSendFn ruxSnapshotSender = nullptr;

// Writes a log line when the client's verbosity is above 0. The text is formatted into 512 bytes,
// so longer messages are cut at 511 characters.
void
RuxSnapshotTrace(const char *format, ...)
{
   if (RuxClient_GetVerbosity() <= 0) {
      return;
   }
   va_list args;
   va_start(args, format);
   char line[512];
   vsnprintf(line, sizeof line, format, args);
   va_end(args);
   Log_Message("RuxSnapshot: %s\n", line);
}

// Gives a record's snapshot information, or null for a null record or one of another handle type.
// The getters and the setter start with this call, so the type check guards the cast of typeData
// for all of them.
RuxSnapshotInfo *
RuxSnapshotGetInfo(RuxHandleRecord *record)
{
   if (record == nullptr || record->type != RUX_HANDLETYPE_SNAPSHOT) {
      return nullptr;
   }
   return (RuxSnapshotInfo *)record->typeData;
}

// Makes a deep copy in the same order. The tail pointer holds the address of the link to fill
// next, so the first item needs no special case, and a null string is copied as "". The result
// belongs to the caller and is released with SnapshotStringList_Free.
SnapshotStringList *
RuxSnapshotCopyList(const SnapshotStringList *list)
{
   SnapshotStringList *head = nullptr, **tail = &head;
   for (; list != nullptr; list = list->next) {
      SnapshotStringList *item = (SnapshotStringList *)calloc(1, sizeof *item);
      if (item == nullptr) {
         break;
      }
      item->str = strdup(list->str != nullptr ? list->str : "");
      *tail = item;
      tail = &item->next;
   }
   return head;
}

// Frees the replay array and the two strings each element owns, then resets pointer and count
// together. After that a second call does nothing, which RuxSnapshotCopyReplay relies on when it
// starts with this one.
void
RuxSnapshotFreeReplay(RuxSnapshotInfo *s)
{
   for (int32_t i = 0; i < s->replayCount; i++) {
      free(s->replay[i].sessionName);
      free(s->replay[i].fileName);
   }
   free(s->replay);
   s->replay = nullptr;
   s->replayCount = 0;
}

// Replaces the record's replay entries with deep copies of the node's. A node without entries
// leaves the record with a null array and a count of 0, which the getters read as "no replay
// information".
void
RuxSnapshotCopyReplay(RuxSnapshotInfo *s, const SnapshotTreeEntry *node)
{
   RuxSnapshotFreeReplay(s);
   if (node->numVPlays <= 0 || node->vplays == nullptr) {
      return;
   }
   s->replay = (SnapshotVPlay *)calloc((size_t)node->numVPlays, sizeof *s->replay);
   if (s->replay == nullptr) {
      return;
   }
   for (int i = 0; i < node->numVPlays; i++) {
      // The structure copy brings over the numbers but also the tree's string pointers. Both
      // strings are replaced at once with copies, since otherwise RuxSnapshotFreeReplay would free
      // memory that the tree owns.
      s->replay[i] = node->vplays[i];
      s->replay[i].sessionName =
         node->vplays[i].sessionName != nullptr ? strdup(node->vplays[i].sessionName) : nullptr;
      s->replay[i].fileName =
         node->vplays[i].fileName != nullptr ? strdup(node->vplays[i].fileName) : nullptr;
   }
   // The count is set last, so it stays 0 when the array could not be allocated and nobody indexes
   // a null array.
   s->replayCount = node->numVPlays;
}

// Replaces an owned string with a copy of text, or with null. The old string is freed first, so
// text must not point into the slot's own string.
void
RuxSnapshotReplaceText(char **slot, const char *text)
{
   free(*slot);
   *slot = text != nullptr ? strdup(text) : nullptr;
}

// Maps a snapshot's kind to the power state reported for it. Kinds other than the three listed,
// such as a screenshot, give 0.
uint32_t
RuxSnapshotPowerState(int32_t kind)
{
   switch (kind) {
   case SNAPSHOT_TYPE_POWERED_OFF: return RUX_POWERSTATE_POWERED_OFF;
   case SNAPSHOT_TYPE_POWERED_ON: return RUX_POWERSTATE_POWERED_ON;
   case SNAPSHOT_TYPE_SUSPENDED: return RUX_POWERSTATE_SUSPENDED;
   default: return 0;
   }
}

/* A string result copied out; NULL stays NULL. */
RuxError
RuxSnapshotCopyOut(const char *text, char **out)
{
   *out = text != nullptr ? strdup(text) : nullptr;
   return RUX_OK;
}

/* Refreshes, then checks for replay information when the property needs it. */
RuxError
RuxSnapshotPrepare(RuxSnapshotInfo *s, bool refresh, bool needsReplay)
{
   if (refresh) {
      RuxError err = RuxSnapshot_Refresh(s);
      if (err != RUX_OK) {
         return err;
      }
   }
   // The check comes after the refresh because the refresh rebuilds the replay entries; before it,
   // the count could describe an older tree. Passing it guarantees that replay[0] exists.
   if (needsReplay && s->replayCount == 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "snapshot %u has no replay information",
                               s->uid);
   }
   return RUX_OK;
}

// Serves the string properties. The name, description, log path and session name are refreshed
// from the tree first, while the screenshot path is returned as the record last held it. The
// result is a copy, or null when the snapshot has no such text, and the caller frees it.
RuxError
RuxSnapshotGetString(RuxHandleRecord *record, int32_t id, char **out)
{
   RuxSnapshotInfo *s = RuxSnapshotGetInfo(record);
   if (s == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err;
   switch (id) {
   case RUX_PROPERTY_SNAPSHOT_DISPLAYNAME:
   case RUX_PROPERTY_SNAPSHOT_DESCRIPTION:
      err = RuxSnapshotPrepare(s, true, false);
      if (err != RUX_OK) {
         return err;
      }
      return RuxSnapshotCopyOut(id == RUX_PROPERTY_SNAPSHOT_DISPLAYNAME ? s->displayName
                                                                        : s->description,
                                out);
   // Both values come from the first replay entry, so Prepare is asked to insist that there is one
   // before replay[0] is read.
   case RUX_PROPERTY_SNAPSHOT_LOG_PATH:
   case RUX_PROPERTY_SNAPSHOT_SESSION_NAME:
      err = RuxSnapshotPrepare(s, true, true);
      if (err != RUX_OK) {
         return err;
      }
      return RuxSnapshotCopyOut(id == RUX_PROPERTY_SNAPSHOT_LOG_PATH ? s->replay[0].fileName
                                                                     : s->replay[0].sessionName,
                                out);
   case RUX_PROPERTY_SNAPSHOT_REPLAY_SCREENSHOT_PATH:
      if (s->kind != SNAPSHOT_TYPE_SCREENSHOT) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "snapshot %u is of kind %d", s->uid, s->kind);
      }
      return RuxSnapshotCopyOut(s->screenshotPath, out);
   }
   return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no string property %d", id);
}

// Serves the integer properties. The parent is the one that refreshes from the tree; uid, power
// state, kind and client flags come from the record as the last refresh or setter left them. The
// value is signed, so a uid of 2^31 or more comes out negative.
RuxError
RuxSnapshotGetInt(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   RuxSnapshotInfo *s = RuxSnapshotGetInfo(record);
   if (s == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   switch (id) {
   case RUX_PROPERTY_SNAPSHOT_UID: *out = (int32_t)s->uid; return RUX_OK;
   case RUX_PROPERTY_SNAPSHOT_PARENT_UID: {
      RuxError err = RuxSnapshot_Refresh(s);
      // When the refresh fails, *out is left as the caller had it.
      if (err == RUX_OK) {
         *out = s->parentUid;
      }
      return err;
   }
   case RUX_PROPERTY_SNAPSHOT_POWERSTATE: *out = (int32_t)s->powerState; return RUX_OK;
   case RUX_PROPERTY_PELQAR_SNAPSHOT_TYPE: *out = s->kind; return RUX_OK;
   case RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS: *out = (int32_t)s->clientFlags; return RUX_OK;
   }
   return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no integer property %d", id);
}

// Serves the boolean properties. "Is replayable" is answered from the record's replay count
// without a refresh; the other three read the tree first.
RuxError
RuxSnapshotGetBool(RuxHandleRecord *record, int32_t id, bool *out)
{
   RuxSnapshotInfo *s = RuxSnapshotGetInfo(record);
   if (s == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (id == RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE) {
      *out = s->replayCount > 0;
      return RUX_OK;
   }
   // Unknown ids are turned away before the refresh, so a wrong id costs no tree reload, and the
   // selection below can treat its last branch as "has independent disks".
   if (id != RUX_PROPERTY_SNAPSHOT_IS_CURRENT && id != RUX_PROPERTY_SNAPSHOT_HAS_CLONES &&
       id != RUX_PROPERTY_SNAPSHOT_HAS_INDEPENDENT_DISKS) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no boolean property %d", id);
   }
   RuxError err = RuxSnapshot_Refresh(s);
   if (err != RUX_OK) {
      return err;
   }
   *out = id == RUX_PROPERTY_SNAPSHOT_IS_CURRENT    ? s->isCurrent
          : id == RUX_PROPERTY_SNAPSHOT_HAS_CLONES ? s->clones != nullptr
                                                   : s->hasIndependentDisks;
   return RUX_OK;
}

// Serves the 64-bit properties. The creation time comes straight from the record; the others
// describe the first replay entry and need a refresh that finds one.
RuxError
RuxSnapshotGetInt64(RuxHandleRecord *record, int32_t id, int64_t *out)
{
   RuxSnapshotInfo *s = RuxSnapshotGetInfo(record);
   if (s == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (id == RUX_PROPERTY_SNAPSHOT_CREATE_TIME) {
      *out = s->createTime;
      return RUX_OK;
   }
   // Rejecting other ids here is what lets the final branch of the selection below stand for the
   // branch count.
   if (id != RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME && id != RUX_PROPERTY_TIMEMARKER_EIP &&
       id != RUX_PROPERTY_TIMEMARKER_ECX && id != RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no 64-bit property %d", id);
   }
   RuxError err = RuxSnapshotPrepare(s, true, true);
   if (err != RUX_OK) {
      return err;
   }
   const SnapshotVPlay &r = s->replay[0];
   *out = id == RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME ? r.elapsedTime
          : id == RUX_PROPERTY_TIMEMARKER_EIP      ? r.eip
          : id == RUX_PROPERTY_TIMEMARKER_ECX      ? r.ecx
                                                   : r.brCnt;
   return RUX_OK;
}

// Builds a new property list with one string entry per clone, all under the same property id, and
// hands its handle to the caller, who releases it. A snapshot without clones gives an empty list,
// not an error. The clones are those of the last refresh.
RuxError
RuxSnapshotGetHandle(RuxHandleRecord *record, int32_t id, RuxHandle *out)
{
   RuxSnapshotInfo *s = RuxSnapshotGetInfo(record);
   if (s == nullptr || out == nullptr || id != RUX_PROPERTY_SNAPSHOT_CLONES) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no handle property %d", id);
   }
   RuxHandle list = 0;
   if (RuxPropertyList_Create(&list) != RUX_OK) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   RuxHandleRecord *listRecord = RuxHandle_Lookup(list, RUX_HANDLETYPE_PROPERTY_LIST, nullptr);
   RuxPropList *entries = listRecord != nullptr ? (RuxPropList *)listRecord->typeData : nullptr;
   for (SnapshotStringList *c = s->clones; c != nullptr; c = c->next) {
      RuxPropEntry *entry = nullptr;
      RuxError err = entries != nullptr ? RuxPropList_AddEntry(entries, RUX_PROPERTY_SNAPSHOT_CLONES,
                                                               RUX_PROPERTYTYPE_STRING, &entry)
                                        : RUX_E_OUT_OF_MEMORY;
      if (err != RUX_OK) {
         // Releasing the list also drops the entries added so far, so the caller gets no handle to
         // a half-filled list.
         Rux_ReleaseHandle(list);
         return RUX_LOG_ERROR(err);
      }
      // The entry gets its own copy because the next refresh frees the record's clone list, while
      // the property list may live on.
      entry->value.strValue = strdup(c->str);
   }
   *out = list;
   return RUX_OK;
}

// Sets the client flags, the one integer property that can be written, in the record and through
// the snapshot library. The machine must still be open and have a configuration path.
RuxError
RuxSnapshotSetInt(RuxHandleRecord *record, int32_t id, int32_t value)
{
   RuxSnapshotInfo *s = RuxSnapshotGetInfo(record);
   if (s == nullptr || id != RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no writable integer property %d", id);
   }
   void *data = nullptr;
   RuxHandleRecord *vm = RuxHandle_Lookup(s->vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = (RuxVMInfo *)data;
   if (vm == nullptr || info->configPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   s->clientFlags = (uint32_t)value;
   // The machine's lock covers the library call, which uses the machine's path and key cache. The
   // library takes name, description and flags together, so the record's current texts are passed
   // along with the new flags, and no tier list is given.
   RuxHandle_Lock(vm);
   SnapshotError serr = Snapshot_SetInfo(info->configPath, nullptr, info->keyCache, s->uid,
                                         s->displayName, s->description, s->clientFlags, -1,
                                         nullptr);
   RuxHandle_Unlock(vm);
   if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
      return RUX_LOG_ERROR(RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr)));
   }
   return RUX_OK;
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * The type
 *----------------------------------------------------------------------
 */

void
RuxSnapshot_InitTypeOps(RuxTypeOps *ops)
{
   ops->getString = RuxSnapshotGetString;
   ops->getInt = RuxSnapshotGetInt;
   ops->setInt = RuxSnapshotSetInt;
   ops->getBool = RuxSnapshotGetBool;
   ops->getHandle = RuxSnapshotGetHandle;
   ops->getInt64 = RuxSnapshotGetInt64;
   ops->destroy = RuxSnapshot_Destroy;
}

// Sets up the snapshot handle type with its operations and property table. Records whose own ops
// pointer is not set by RuxSnapshot_FindOrCreateHandle are meant to be served by this type.
void
RuxSnapshot_InitType(void)
{
   RuxHandleType *type = RuxType_GetForSetUp(RUX_HANDLETYPE_SNAPSHOT);
   RuxSnapshot_InitTypeOps(&type->ops);
   type->properties = ruxSnapshotProperties;
}

// Returns the shared table for records with their own ops pointer, building it on first use. It is
// cleared before being filled because RuxSnapshot_InitTypeOps does not touch the members it has no
// function for.
const RuxTypeOps *
RuxSnapshot_GetConnectionOps(void)
{
   if (!ruxSnapshotConnectionOpsReady) {
      ruxSnapshotConnectionOps = RuxTypeOps{};
      RuxSnapshot_InitTypeOps(&ruxSnapshotConnectionOps);
      ruxSnapshotConnectionOpsReady = true;
   }
   return &ruxSnapshotConnectionOps;
}

const RuxPropertyDesc *
RuxSnapshot_PropertyTable(void)
{
   return ruxSnapshotProperties;
}

// Frees what the record owns and gives back the reference on the machine that
// RuxSnapshot_FindOrCreateHandle took. A null argument is accepted because a record can be
// released before its information has been allocated.
void
RuxSnapshot_Destroy(void *typeData)
{
   RuxSnapshotInfo *s = (RuxSnapshotInfo *)typeData;
   if (s == nullptr) {
      return;
   }
   Rux_ReleaseHandle(s->vm);
   free(s->screenshotPath);
   free(s->displayName);
   free(s->description);
   RuxSnapshotFreeReplay(s);
   SnapshotStringList_Free(s->clones);
   free(s);
}

// Match function for the handle search: a snapshot is identified by its machine's handle and its
// uid together, since a uid alone may occur in several machines.
bool
RuxSnapshot_IsSame(RuxHandleRecord *record, void *key)
{
   RuxSnapshotInfo *s = RuxSnapshotGetInfo(record);
   const RuxSnapshotKey *k = (const RuxSnapshotKey *)key;
   return s != nullptr && s->vm == k->vm && s->uid == k->uid;
}

/*
 *----------------------------------------------------------------------
 * The tree and the record
 *----------------------------------------------------------------------
 */

RuxError
RuxVM_RefreshSnapshotTree(RuxHandleRecord *record, bool force)
{
   RuxVMInfo *info = RuxVM_GetInfo(record);
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (!force && info->snapshotCacheMode == RUX_VM_SNAPSHOT_CACHING_ON &&
       info->snapshotTree != nullptr) {
      return RUX_OK;
   }
   const RuxProviderOps *provider = record->ops != nullptr ? record->ops->provider : nullptr;
   RuxError err = RUX_OK;
   if (provider != nullptr && provider->reloadSnapshotTree != nullptr) {
      err = provider->reloadSnapshotTree(info);
   }
   // The "update now" mode asks for one reload: after an unforced reload succeeds, the mode
   // becomes "on" and later calls use the cache. A failed reload keeps the mode, so the next call
   // tries again, and a forced one leaves it alone.
   if (!force && err == RUX_OK &&
       info->snapshotCacheMode == RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW) {
      info->snapshotCacheMode = RUX_VM_SNAPSHOT_CACHING_ON;
   }
   return err;
}

// Copies the snapshot's node from the machine's tree into the record, replacing the owned texts
// and lists. The node is looked up by uid each time because its index can change when the tree is
// reloaded. If the reload fails but the tree still held has the node, the record is filled from
// that and the result is RUX_OK.
RuxError
RuxSnapshot_Refresh(RuxSnapshotInfo *s)
{
   void *data = nullptr;
   RuxHandleRecord *vm = RuxHandle_Lookup(s->vm, RUX_HANDLETYPE_VM, &data);
   if (vm == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxVMInfo *info = (RuxVMInfo *)data;
   // Held until the last field is copied, because node and tree point into memory that a reload by
   // another thread could replace. RuxVM_GetSnapshotByUID and RuxSnapshot_SetInfoLocal reach this
   // line with the lock already held, so it has to be re-entrant.
   RuxHandle_Lock(vm);
   RuxError err = RuxVM_RefreshSnapshotTree(vm, false);
   const SnapshotTree *tree = info->snapshotTree;
   int index = -1;
   for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
      if (tree->entries[i].uid == s->uid) {
         index = i;
         break;
      }
   }
   // A reload error explains the absence better than "not found" does, so it is returned first.
   // The record keeps its former values in both cases.
   if (index < 0) {
      RuxHandle_Unlock(vm);
      if (err != RUX_OK) {
         return err;
      }
      Log_Message("RuxSnapshot: snapshot %u is not in the tree of %s\n", s->uid,
                  info->configPath != nullptr ? info->configPath : "(no path)");
      return RUX_E_SNAPSHOT_NOTFOUND;
   }
   const SnapshotTreeEntry *node = &tree->entries[index];
   s->createTime = node->createTime;
   // The tree links entries by index, not by uid, and the record stores uids. Take uids 5, 7, 9
   // with parents -1, 0, 0 and current 2: snapshot 9 gets parentUid 5 and is current, while
   // snapshot 5 gets parentUid -1 and is not. The range checks turn an index outside the array
   // into "not current" or "no parent".
   s->isCurrent = tree->current >= 0 && tree->current < tree->numEntries &&
                  tree->entries[tree->current].uid == node->uid;
   s->parentUid = node->parent >= 0 && node->parent < tree->numEntries
                     ? (int32_t)tree->entries[node->parent].uid
                     : -1;
   s->hasIndependentDisks = node->hasIndependentDisk;
   SnapshotStringList_Free(s->clones);
   s->clones = RuxSnapshotCopyList(node->cloneList);
   RuxSnapshotCopyReplay(s, node);
   s->clientFlags = node->clientFlags;
   s->kind = node->type;
   // A kind outside the known range is logged and treated as a screenshot, so the power state
   // computed next, and the getters, work with a listed kind.
   if (s->kind < 0 || s->kind > SNAPSHOT_TYPE_SCREENSHOT) {
      Log_Message("RuxSnapshot: snapshot %u has kind %d\n", s->uid, s->kind);
      s->kind = SNAPSHOT_TYPE_SCREENSHOT;
   }
   s->powerState = RuxSnapshotPowerState(s->kind);
   RuxSnapshotReplaceText(&s->screenshotPath, node->fileName);
   RuxSnapshotReplaceText(&s->displayName, node->displayName);
   RuxSnapshotReplaceText(&s->description, node->description);
   s->childCount = 0;
   s->replayChildCount = 0;
   // Children are the entries whose parent is this node's index. In a tree with parents -1, 0, 0
   // the first entry has two children. Those of the screenshot kind are counted in both totals.
   for (int i = 0; i < tree->numEntries; i++) {
      if (tree->entries[i].parent == index) {
         s->childCount++;
         if (tree->entries[i].type == SNAPSHOT_TYPE_SCREENSHOT) {
            s->replayChildCount++;
         }
      }
   }
   RuxHandle_Unlock(vm);
   return RUX_OK;
}

// Gives the handle for a (machine, uid) pair, reusing an existing record so that a snapshot is not
// represented twice. Otherwise it allocates a record, ties it to the machine and fills it from the
// tree. *out is 0 on failure.
RuxError
RuxSnapshot_FindOrCreateHandle(RuxHandleRecord *vm, uint32_t uid, RuxHandle *out)
{
   *out = 0;
   RuxSnapshotKey key = {vm->handle, uid};
   RuxHandleRecord *found = nullptr;
   if (RuxHandle_FindFirst(RUX_HANDLETYPE_SNAPSHOT, RuxSnapshot_IsSame, &key, &found) &&
       found != nullptr) {
      *out = found->handle;
      return RUX_OK;
   }
   RuxVMInfo *info = RuxVM_GetInfo(vm);
   if (info == nullptr || info->host == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandleRecord *record = RuxHandle_Alloc(RUX_HANDLETYPE_SNAPSHOT, nullptr, nullptr, nullptr);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
   }
   int32_t kind = info->host->providerKind;
   // For these three provider kinds the record keeps the ops it was allocated with; for the others
   // it is pointed at the connection table.
   if (kind != 5 && kind != 6 && kind != 10) {
      record->ops = RuxSnapshot_GetConnectionOps();
   }
   RuxSnapshotInfo *s = (RuxSnapshotInfo *)calloc(1, sizeof *s);
   if (s == nullptr) {
      // typeData is still null here, the case that RuxSnapshot_Destroy accepts.
      RUX_RELEASE_HANDLE(record->handle);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   s->record = record;
   s->vm = vm->handle;
   // The snapshot keeps its machine open for as long as it lives; RuxSnapshot_Destroy gives this
   // reference back.
   Rux_AddRefHandle(s->vm);
   s->uid = uid;
   // Set before the refresh so that a record whose node cannot be read reports "no parent" instead
   // of the 0 left by calloc.
   s->parentUid = -1;
   record->typeData = s;
   // A failed refresh does not fail the call: the handle is returned with its uid and machine but
   // without texts, and a later getter tries the refresh again.
   if (RuxSnapshot_Refresh(s) != RUX_OK) {
      RuxSnapshotTrace("new handle of snapshot %u without its node", uid);
   }
   *out = record->handle;
   return RUX_OK;
}

// Gives a handle for a snapshot that is known to be in the machine's tree, unlike
// RuxSnapshot_FindOrCreateHandle, which also makes handles for uids it cannot find. Machines of
// other providers are refused with RUX_E_NOT_SUPPORTED.
RuxError
RuxVM_GetSnapshotByUID(RuxHandle vmHandle, uint32_t uid, RuxHandle *out)
{
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *out = 0;
   void *data = nullptr;
   RuxHandleRecord *vm = RuxHandle_Lookup(vmHandle, RUX_HANDLETYPE_VM, &data);
   if (vm == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
   }
   RuxVMInfo *info = (RuxVMInfo *)data;
   if (info->host == nullptr || info->host->providerKind != RUX_SERVICEPROVIDER_PELQAR_BENCHRA) {
      return RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED);
   }
   // One lock covers both the search and the making of the handle, so the tree cannot be replaced
   // between them.
   RuxHandle_Lock(vm);
   RuxError err = RuxVM_RefreshSnapshotTree(vm, false);
   bool present = false;
   for (int i = 0; info->snapshotTree != nullptr && i < info->snapshotTree->numEntries; i++) {
      present = present || info->snapshotTree->entries[i].uid == uid;
   }
   // A reload error matters only when the uid is missing; if the tree still held contains the
   // snapshot, the call goes on.
   if (!present) {
      RuxHandle_Unlock(vm);
      if (err != RUX_OK) {
         return err;
      }
      return RUX_LOG_ERROR_MSG(RUX_E_SNAPSHOT_NOTFOUND, "no snapshot %u", uid);
   }
   err = RuxSnapshot_FindOrCreateHandle(vm, uid, out);
   RuxHandle_Unlock(vm);
   return err;
}

// Returns a machine's snapshot tree by configuration path. On success *out is the caller's own
// tree in every branch, to be freed with Snapshot_FreeTree, and it stays valid when the machine's
// cached tree changes.
RuxError
RuxVM_GetSnapshotTree(const char *configPath, KeyLocatorState *keyLocator, int32_t,
                      SnapshotTree **out, bool useCache)
{
   if (out == nullptr || configPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *out = nullptr;
   RuxHandle vmHandle = 0;
   // If the path cannot be opened as a machine handle, the tree is read directly with the snapshot
   // library, without a key cache and without caching the result.
   if (!RuxClient_OpenVMFromPath(0, configPath, RUX_PATHKIND_CONFIG, RUX_HANDLETYPE_VM,
                                 &vmHandle)) {
      SnapshotError serr = Snapshot_GetTree(configPath, keyLocator, nullptr, out);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         return RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr));
      }
      return RUX_OK;
   }
   void *data = nullptr;
   RuxHandleRecord *vm = RuxHandle_Lookup(vmHandle, RUX_HANDLETYPE_VM, &data);
   if (vm == nullptr) {
      Rux_ReleaseHandle(vmHandle);
      return RUX_LOG_ERROR(RUX_E_FILE_ALREADY_LOCKED);
   }
   RuxVMInfo *info = (RuxVMInfo *)data;
   RuxError err = RUX_OK;
   RuxHandle_Lock(vm);
   if ((info->supportedFeatures & RUX_VM_SUPPORT_MULTIPLE_SNAPSHOTS) == 0) {
      err = RUX_E_INCORRECT_FILE_TYPE;
   } else {
      bool done = false;
      // useCache means taking the tree from the machine's record, but the refresh is forced, so
      // the copy is of a fresh reload. If the reload fails, or there is no tree or no copy, the
      // code falls through to the library.
      if (useCache && RuxVM_RefreshSnapshotTree(vm, true) == RUX_OK &&
          info->snapshotTree != nullptr) {
         *out = Snapshot_CopyTree(info->snapshotTree);
         done = *out != nullptr;
      }
      if (!done) {
         SnapshotTree *tree = nullptr;
         SnapshotError serr = Snapshot_GetTree(configPath, keyLocator, info->keyCache, &tree);
         if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
            err = RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr));
         } else {
            // The record gets a copy and the caller gets the tree that was read, so the two can be
            // freed independently. The old tree is replaced only after the read has succeeded.
            Snapshot_FreeTree(info->snapshotTree);
            info->snapshotTree = Snapshot_CopyTree(tree);
            *out = tree;
         }
      }
   }
   RuxHandle_Unlock(vm);
   // Comes after the unlock, because this reference may be the one that keeps the machine's record
   // alive.
   Rux_ReleaseHandle(vmHandle);
   return err;
}

namespace {

/*
 * The snapshot's record, with its information in *s and its machine's
 * record (and information, when info is given) in *vm; NULL, or *vm
 * NULL, when either handle is gone. Neither record is locked.
 */
RuxHandleRecord *
RuxSnapshotLookupWithVM(RuxHandle snapshot, RuxSnapshotInfo **s, RuxHandleRecord **vm,
                        RuxVMInfo **info)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(snapshot, RUX_HANDLETYPE_SNAPSHOT, &data);
   *s = (RuxSnapshotInfo *)data;
   // Stays null when the snapshot or its machine is gone, so *info is then null as well, and
   // checking *vm is enough before using either.
   void *vmData = nullptr;
   *vm = *s != nullptr ? RuxHandle_Lookup((*s)->vm, RUX_HANDLETYPE_VM, &vmData) : nullptr;
   if (info != nullptr) {
      *info = (RuxVMInfo *)vmData;
   }
   return record;
}

}  // namespace

// Reads a snapshot's screenshot into shots. The handles need not be locked by the caller; a
// snapshot or machine that is gone, or a null shots, gives RUX_E_INVALID_HANDLE.
RuxError
RuxSnapshot_GetScreenshot(RuxHandle snapshot, ItemArray *shots)
{
   RuxSnapshotInfo *s = nullptr;
   RuxHandleRecord *vm = nullptr;
   RuxVMInfo *info = nullptr;
   RuxHandleRecord *record = RuxSnapshotLookupWithVM(snapshot, &s, &vm, &info);
   if (record == nullptr || vm == nullptr || shots == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
   }
   // Snapshot first, then machine: RuxSnapshot_SetInfoLocal uses the same order. Taking them the
   // other way round in one place could leave two threads waiting for each other.
   RuxHandle_Lock(record);
   RuxHandle_Lock(vm);
   RuxError err = RUX_OK;
   if (info->configPath == nullptr) {
      err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   } else {
      SnapshotError serr =
         info->configText != nullptr && info->snapshotDbText != nullptr
            ? Snapshot_GetSnapshotScreenshotFromBuffers(info->configText, info->snapshotDbText,
                                                        s->uid, shots)
            : Snapshot_GetSnapshotScreenshotEx(info->configPath, nullptr, info->keyCache,
                                               s->uid, shots);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         err = RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr));
      }
   }
   RuxHandle_Unlock(vm);
   RuxHandle_Unlock(record);
   return err;
}

/*
 *----------------------------------------------------------------------
 * Requests and their operations' arguments
 *----------------------------------------------------------------------
 */

namespace {

// Releases all that an operation's arguments own, including the snapshot reference taken in
// RuxSnapshot_SetInfo. args is cleared at the end, so a second call finds nothing to free.
void
RuxSnapshotOpFreeArgs(RuxOp *op)
{
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)op->args;
   if (a == nullptr) {
      return;
   }
   Rux_ReleaseHandle(a->snapshot);
   free(a->displayName);
   free(a->description);
   free(a->tiers);
   free(a->uids);
   free(a->reply);
   free(a);
   op->args = nullptr;
}

// Stores a 32-bit word in the machine's byte order. memcpy is used because the message offsets,
// such as 51 and 55, are not multiples of 4.
void
RuxSnapshotPutWord(uint8_t *message, uint32_t offset, uint32_t value)
{
   memcpy(message + offset, &value, sizeof value);
}

}  // namespace

// Passes the freeing function along with the argument type, so that the strings, arrays and handle
// in the arguments are released and not just the structure.
RuxSnapshotOpArgs *
RuxSnapshotOp_Args(RuxOp *op)
{
   return RuxOpArgs<RuxSnapshotOpArgs>(op, RuxSnapshotOpFreeArgs);
}

// Stores a copy of the reply in the operation and drops an earlier one. With a null or empty reply
// nothing is stored, and RuxSnapshotOp_GetReply then turns to the connection's reply.
void
RuxSnapshotOp_SetReply(RuxOp *op, const uint8_t *reply, uint32_t length)
{
   RuxSnapshotOpArgs *a = RuxSnapshotOp_Args(op);
   if (a == nullptr) {
      return;
   }
   free(a->reply);
   a->reply = nullptr;
   a->replyLength = 0;
   if (reply != nullptr && length > 0) {
      a->reply = (uint8_t *)malloc(length);
      if (a->reply != nullptr) {
         memcpy(a->reply, reply, length);
         a->replyLength = length;
      }
   }
}

void
RuxSnapshot_SetRequestSender(RuxSnapshotSendFn sender)
{
   ruxSnapshotSender = sender;
}

// Sends the request held in op. RUX_OK means the request is on its way and op is finished
// elsewhere; an error comes only from an installed sender, and the caller must then finish op
// itself.
RuxError
RuxSnapshotOp_Send(RuxOp *op)
{
   RuxSnapshotOpArgs *a = RuxSnapshotOp_Args(op);
   if (a != nullptr) {
      // Set before sending, because the operation may be finished by the time the send returns,
      // and RuxSnapshot_SetInfoDone uses this flag to tell a remote change from a local one.
      a->requestSent = true;
   }
   if (ruxSnapshotSender != nullptr) {
      return ruxSnapshotSender(op);
   }
   /* The message connection finishes op with the reply (or the failure). */
   RuxOp_SendRequest(op);
   return RUX_OK;
}

// Finds the reply: the one stored with RuxSnapshotOp_SetReply if there is one, else the
// connection's. The memory is not the caller's to free, and a stored reply lasts only as long as
// the operation's arguments.
const uint8_t *
RuxSnapshotOp_GetReply(RuxOp *op, uint32_t *length)
{
   *length = 0;
   const RuxSnapshotOpArgs *a = (const RuxSnapshotOpArgs *)op->args;
   if (a != nullptr && a->reply != nullptr) {
      *length = a->replyLength;
      return a->reply;
   }
   return RuxVMConn_ReplyOf(RuxVM_GetInfo(op->vm), op, length);
}

// Builds the set-info message: the header, seven words at offsets 51 to 75, then name, description
// and tiers back to back. The caller owns the result and frees it. Null means the allocation
// failed.
uint8_t *
RuxSnapshot_BuildSetInfoRequest(uint64_t cookie, uint32_t credentialType, const char *credential,
                                uint32_t uid, uint32_t clientFlags, int32_t tierCount,
                                const uint32_t *tiers, const char *displayName,
                                const char *description, uint32_t *size)
{
   // The lengths include the terminating zero, so an absent text (0) differs from an empty one
   // (1). For the name "ab", no description and two tiers they are 3, 0 and 8, and the message is
   // the fixed size plus 11 bytes.
   uint32_t nameLength = displayName != nullptr ? (uint32_t)strlen(displayName) + 1 : 0;
   uint32_t descLength = description != nullptr ? (uint32_t)strlen(description) + 1 : 0;
   uint32_t tierBytes = tierCount > 0 && tiers != nullptr ? (uint32_t)tierCount * 4 : 0;
   size_t total = (size_t)RUX_SNAPSHOT_SET_INFO_FIXED_SIZE + nameLength + descLength + tierBytes;
   // The 64-bit cookie goes in as its low and high halves; it is what ties the reply to the
   // operation.
   RuxRequestHeader *header =
      RuxMsg_AllocRequest(total, RUX_OPCODE_SNAPSHOT_SET_INFO, (uint32_t)cookie,
                          (uint32_t)(cookie >> 32), credentialType, credential);
   if (header == nullptr) {
      return nullptr;
   }
   uint8_t *m = (uint8_t *)header;
   RuxSnapshotPutWord(m, 51, uid);
   RuxSnapshotPutWord(m, 55, clientFlags);
   RuxSnapshotPutWord(m, 59, (uint32_t)tierCount);
   RuxSnapshotPutWord(m, 63, nameLength);
   RuxSnapshotPutWord(m, 67, descLength);
   RuxSnapshotPutWord(m, 71, 0);
   RuxSnapshotPutWord(m, 75, tierBytes);
   // The order of these copies must match the order of the length words, since the message holds
   // no offsets. In the example above the name starts at the fixed size and the tiers 3 bytes
   // later, at whatever alignment that gives.
   uint32_t at = RUX_SNAPSHOT_SET_INFO_FIXED_SIZE;
   if (nameLength > 0) {
      memcpy(m + at, displayName, nameLength);
      at += nameLength;
   }
   if (descLength > 0) {
      memcpy(m + at, description, descLength);
      at += descLength;
   }
   if (tierBytes > 0) {
      memcpy(m + at, tiers, tierBytes);
   }
   *size = header->common.totalMessageLength;
   return m;
}

// Takes the configuration and snapshot texts from a set-info reply into the machine's record, then
// reloads the tree. RUX_E_INVALID_MESSAGE_BODY is returned when the message is too short or its
// lengths disagree; RuxSnapshot_SetInfoDone treats that code differently from the others.
RuxError
RuxSnapshot_ApplySetInfoReply(RuxHandleRecord *vm, const uint8_t *reply, uint32_t length)
{
   RuxVMInfo *info = RuxVM_GetInfo(vm);
   if (info == nullptr || reply == nullptr || length < RUX_MSG_COMMON_HEADER_SIZE) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   RuxCommonHeader header;
   memcpy(&header, reply, sizeof header);
   // Added in 64 bits so that two large 32-bit lengths cannot wrap to a small sum. The result is
   // then limited to the bytes received, whatever the header claims.
   uint64_t used = (uint64_t)header.headerLength + header.bodyLength;
   if (used > length) {
      used = length;
   }
   // The list's length word occupies bytes 51 to 54 and the list starts at 55, so at least 55
   // bytes are needed before the word may be read. With 60 usable bytes a list of up to 5 bytes is
   // accepted and one of 6 is refused.
   if (used <= 54 || used < 55 ||
       RuxMsg_ReadU32(reply, 51) > used - 55) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   uint32_t listLength = RuxMsg_ReadU32(reply, 51);
   // An empty list is a valid reply without new texts; the record and its tree are then left
   // alone.
   if (listLength == 0) {
      return RUX_OK;
   }
   RuxPropList list;
   RuxPropList_Init(&list);
   RuxError err = RuxPropList_Deserialize(&list, reply + 55, listLength, false);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   int32_t size = 0;
   uint8_t *text = nullptr;
   // The two arrays run in parallel: ids[i] is the property whose text goes into slots[i], so
   // their order must be changed together.
   const int32_t ids[2] = {RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT,
                           RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT};
   char **slots[2] = {&info->configText, &info->snapshotDbText};
   for (int i = 0; i < 2; i++) {
      if (RuxPropList_GetBlob(&list, ids[i], 0, &size, &text) == RUX_OK && text != nullptr) {
         // The blob has a length but no terminator of its own; one extra byte makes it usable as a
         // C string. The old text is freed only once the copy exists, so a failed allocation keeps
         // it.
         char *copy = (char *)malloc((size_t)size + 1);
         if (copy != nullptr) {
            memcpy(copy, text, (size_t)size);
            copy[size] = '\0';
            free(*slots[i]);
            *slots[i] = copy;
         }
         // The blob handed out belongs to this loop, whether or not it could be copied.
         free(text);
         text = nullptr;
      }
   }
   RuxPropList_Free(&list);
   // Forced, because with caching on the unforced call would keep the tree from before the change.
   return RuxVM_RefreshSnapshotTree(vm, true);
}

/*
 *----------------------------------------------------------------------
 * Setting a snapshot's information
 *----------------------------------------------------------------------
 */

RuxError
RuxSnapshot_SetInfoLocal(RuxHandle snapshot, const char *displayName, const char *description,
                         bool flagsGiven, uint32_t clientFlags, int32_t tierCount,
                         const uint32_t *tiers)
{
   if (!RuxUtil_IsValidText(displayName) || !RuxUtil_IsValidText(description)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_UTF8_STRING);
   }
   RuxSnapshotInfo *s = nullptr;
   RuxHandleRecord *vm = nullptr;
   RuxVMInfo *info = nullptr;
   RuxHandleRecord *record = RuxSnapshotLookupWithVM(snapshot, &s, &vm, &info);
   if (record == nullptr || vm == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   RuxHandle_Lock(vm);
   SnapshotError serr = Snapshot_SetInfo(
      info->configPath, nullptr, info->keyCache, s->uid,
      displayName != nullptr ? displayName : s->displayName,
      description != nullptr ? description : s->description,
      flagsGiven ? clientFlags : s->clientFlags, tierCount, tiers);
   RuxError err = RUX_OK;
   if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
      err = RUX_LOG_ERROR(RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr)));
   } else {
      // The tree is reloaded before the record is refreshed, because the refresh copies from the
      // tree. An error here is returned although the change itself has already been made.
      err = RuxVM_RefreshSnapshotTree(vm, true);
      if (err == RUX_OK) {
         err = RuxSnapshot_Refresh(s);
      }
   }
   RuxHandle_Unlock(vm);
   RuxHandle_Unlock(record);
   return err;
}

namespace {

/*
 * The set-info of a machine that is not running, run where its thread
 * holds no record lock: it takes the snapshot's lock before the
 * machine's, and the engine starts the step inside the machine's lock.
 */
void
RuxSnapshotSetInfoLocalStep(void *arg)
{
   RuxOp *op = (RuxOp *)arg;
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)op->args;
   // The local change is complete before RuxOp_Finish is entered, so the arguments it reads still
   // exist, and nothing touches op afterwards.
   RuxOp_Finish(RuxSnapshot_SetInfoLocal(a->snapshot, a->displayName, a->description,
                                         a->flagsGiven, a->clientFlags, a->tierCount, a->tiers),
                op);
}

// First step of the set-info operation. With a connected machine it builds and sends a request;
// otherwise it has the library change made on this side. Each path that does not send must finish
// op, or the job would not end.
void
RuxSnapshot_SetInfoStep(RuxOp *op)
{
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)op->args;
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (a == nullptr || info == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   // This test also protects the code below, which reads the credentials from info->live.
   if (!RuxVM_IsConnected(info)) {
      RuxHandle_RunUnlocked(RuxSnapshotSetInfoLocalStep, op);
      return;
   }
   RuxSnapshotInfo *s = nullptr;
   RuxHandle_Lookup(a->snapshot, RUX_HANDLETYPE_SNAPSHOT, (void **)&s);
   if (s == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   uint32_t size = 0;
   // Name and description are passed as given, so a null one goes out with length 0, whereas the
   // flags have no such form and fall back to the record's value.
   uint8_t *message = RuxSnapshot_BuildSetInfoRequest(
      op->cookie, (uint32_t)info->live->credentialType, info->live->credentialText, s->uid,
      a->flagsGiven ? a->clientFlags : s->clientFlags, a->tierCount, a->tiers, a->displayName,
      a->description, &size);
   if (message == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY), op);
      return;
   }
   // The operation takes ownership of the message, and a request left from before is freed first.
   free(op->request);
   op->request = message;
   RuxSnapshotTrace("set-info request of snapshot %u (%u bytes)", s->uid, size);
   RuxError err = RuxSnapshotOp_Send(op);
   if (err != RUX_OK) {
      RuxOp_Finish(err, op);
   }
}

// Last step of the operation: applies the reply if a request was sent and succeeded, then finishes
// the job. After a local change requestSent is false, so no reply is looked for.
void
RuxSnapshot_SetInfoDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)op->args;
   uint32_t length = 0;
   const uint8_t *reply =
      error == RUX_OK && a != nullptr && a->requestSent ? RuxSnapshotOp_GetReply(op, &length)
                                                        : nullptr;
   if (error == RUX_OK && a != nullptr && a->requestSent) {
      if (reply == nullptr) {
         Log_Message("RuxSnapshot: the set-info request has no reply\n");
      } else {
         RuxError err = RuxSnapshot_ApplySetInfoReply(op->vm, reply, length);
         // Only an unreadable reply fails the job. Other errors mean that the request was answered
         // but this side's copy could not be updated, so they are logged and the job still
         // succeeds.
         if (err == RUX_E_INVALID_MESSAGE_BODY) {
            error = err;
         } else if (err != RUX_OK) {
            Log_Message("RuxSnapshot: the set-info reply was not applied (%llu)\n",
                        (unsigned long long)err);
         }
      }
   }
   RuxJob_FinishOperation(job, 0, error);
}

}  // namespace

// Starts the change as a job and returns its handle, or 0 when no job could be made. Errors found
// here are reported by finishing the job, so the caller handles them in the same way as later
// ones.
RuxHandle
RuxSnapshot_SetInfo(RuxHandle snapshot, const char *displayName, const char *description,
                    bool flagsGiven, uint32_t clientFlags, int32_t tierCount,
                    const uint32_t *tiers, RuxEventProc callback, void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   RuxError err = RUX_OK;
   RuxSnapshotInfo *s = nullptr;
   RuxHandleRecord *record = nullptr;
   RuxHandleRecord *vm = nullptr;
   if (!RuxUtil_IsValidText(displayName) || !RuxUtil_IsValidText(description)) {
      err = RUX_LOG_ERROR(RUX_E_INVALID_UTF8_STRING);
   } else {
      record = RuxSnapshotLookupWithVM(snapshot, &s, &vm, nullptr);
      if (record == nullptr || vm == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      }
   }
   if (err == RUX_OK) {
      RuxVMInfo *info = RuxVM_GetInfo(vm);
      // The operation is bound to the host, the machine and the job; its two functions are the
      // step that does the work and the one that finishes the job.
      RuxOp *op = RuxOp_Alloc(RUX_OPCODE_SNAPSHOT_SET_INFO, RuxSnapshot_SetInfoStep,
                              RuxSnapshot_SetInfoDone, info->host->record, vm, job);
      RuxSnapshotOpArgs *a = op != nullptr ? RuxSnapshotOp_Args(op) : nullptr;
      if (a == nullptr) {
         RuxOp_Free(op);
         err = RUX_E_OUT_OF_MEMORY;
      } else {
         a->snapshot = snapshot;
         // Keeps the snapshot alive until the operation runs and ends; RuxSnapshotOpFreeArgs
         // releases it. The texts and tiers are copied for the same reason, as the caller may free
         // its own once this function returns.
         Rux_AddRefHandle(snapshot);
         a->displayName = displayName != nullptr ? strdup(displayName) : nullptr;
         a->description = description != nullptr ? strdup(description) : nullptr;
         a->flagsGiven = flagsGiven;
         a->clientFlags = clientFlags;
         a->tierCount = tierCount;
         if (tierCount > 0 && tiers != nullptr) {
            a->tiers = (uint32_t *)malloc((size_t)tierCount * 4);
            if (a->tiers != nullptr) {
               memcpy(a->tiers, tiers, (size_t)tierCount * 4);
            }
         } else if (tierCount > 0) {
            // A count without an array is turned into "no tiers", so the step is not given a count
            // with nothing behind it.
            a->tierCount = 0;
         }
         // From here the operation belongs to the engine and ends the job through
         // RuxSnapshot_SetInfoDone. That is why this branch returns directly and does not reach
         // the finishing call below.
         RuxOp_Submit(op);
         return job;
      }
   }
   RuxJob_FinishOperation(job, 0, err);
   return job;
}
