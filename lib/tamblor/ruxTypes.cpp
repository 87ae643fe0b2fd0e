/*
 * ruxTypes.cpp --
 *
 *    The fifteen handle type descriptors, filled at client start-up, and
 *    the lookups of property descriptors (tamblor/ruxTypes.h).
 */
#include "tamblor/ruxTypes.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxMetadata.h"
#include "tamblor/ruxNetwork.h"
#include "tamblor/ruxPropertyList.h"

namespace {

RuxHandleType ruxTypes[RUX_HANDLETYPE_COUNT];
std::atomic<int> ruxVerbosity{0};

const char ruxDefaultTypeName[] = "Unknown";
const char ruxNoTypeName[] = "None";

/*
 * The descriptors every handle type answers to (not type-checked). The
 * rows of the types' own tables come with the Parts of those types.
 */
const RuxPropertyDesc ruxCommonProperties[] = {
   {RUX_PROPERTY_USER_CONTEXT, RUX_PROPERTYTYPE_INT64, 4, 4, nullptr, nullptr, "userContext"},
   {RUX_PROPERTY_META_DATA_CONTAINER, RUX_PROPERTYTYPE_HANDLE, 4, 4, nullptr, nullptr,
    "metaDataContainer"},
   {RUX_PROPERTY_JOB_RESULT_ERROR_CODE, RUX_PROPERTYTYPE_INT64, 0x10, 4, nullptr, nullptr,
    "jobResultErrorCode"},
   {RUX_PROPERTY_JOB_RESULT_VM_IN_GROUP, RUX_PROPERTYTYPE_HANDLE, 0x10, 4, nullptr, nullptr,
    "jobResultVMInGroup"},
   {RUX_PROPERTY_JOB_RESULT_HANDLE, RUX_PROPERTYTYPE_HANDLE, 0x10, 4, nullptr, nullptr,
    "jobResultHandle"},
   {RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr, nullptr,
    "jobResultErrorFileName"},
   {RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr, nullptr,
    "jobResultCommandOutput"},
   {RUX_PROPERTY_JOB_RESULT_ITEM_NAME, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr, nullptr,
    "jobResultItemName"},
   {RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, RUX_PROPERTYTYPE_INTEGER, 0x10, 4, nullptr,
    nullptr, "jobResultSharedFolderCount"},
   {RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr,
    nullptr, "jobResultSharedFolderHost"},
   {RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS, RUX_PROPERTYTYPE_INTEGER, 0x10, 4, nullptr,
    nullptr, "jobResultSharedFolderFlags"},
   {RUX_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS, RUX_PROPERTYTYPE_BOOL, 0x10, 4, nullptr,
    nullptr, "jobResultGuestObjectExists"},
   {RUX_PROPERTY_JOB_RESULT_GUEST_PROGRAM_ELAPSED_TIME, RUX_PROPERTYTYPE_INT64, 0x10, 4, nullptr,
    nullptr, "jobResultGuestProgramElapsedTime"},
   {RUX_PROPERTY_JOB_RESULT_GUEST_PROGRAM_EXIT_CODE, RUX_PROPERTYTYPE_INTEGER, 0x10, 4, nullptr,
    nullptr, "jobResultGuestProgramExitCode"},
   {RUX_PROPERTY_JOB_RESULT_PROCESS_ID, RUX_PROPERTYTYPE_INT64, 0x10, 4, nullptr, nullptr,
    "jobResultProcessId"},
   {RUX_PROPERTY_JOB_RESULT_PROCESS_OWNER, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr, nullptr,
    "jobResultProcessOwner"},
   {RUX_PROPERTY_JOB_RESULT_PROCESS_COMMAND, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr, nullptr,
    "jobResultProcessCommand"},
   {RUX_PROPERTY_JOB_RESULT_PROCESS_BEING_DEBUGGED, RUX_PROPERTYTYPE_BOOL, 0x10, 4, nullptr,
    nullptr, "jobResultProcessBeingDebugged"},
   {RUX_PROPERTY_JOB_RESULT_FILE_FLAGS, RUX_PROPERTYTYPE_INTEGER, 0x10, 4, nullptr, nullptr,
    "jobResultFileFlags"},
   {RUX_PROPERTY_JOB_RESULT_FILE_SIZE, RUX_PROPERTYTYPE_INT64, 0x10, 4, nullptr, nullptr,
    "jobResultFileSize"},
   {RUX_PROPERTY_JOB_RESULT_FILE_MOD_TIME, RUX_PROPERTYTYPE_INT64, 0x10, 4, nullptr, nullptr,
    "jobResultFileModTime"},
   {RUX_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr,
    nullptr, "jobResultVMVariableString"},
   {RUX_PROPERTY_FOUND_ITEM_LOCATION, RUX_PROPERTYTYPE_STRING, 0x10, 4, nullptr, nullptr,
    "foundItemLocation"},
   /* The key cache of an encrypted machine (a KeySafeUserRing), and its password. */
   {RUX_PROPERTY_VM_ENCRYPTION_KEY, RUX_PROPERTYTYPE_POINTER, 0x10, 4, nullptr, nullptr,
    "vmEncryptionKey"},
   {RUX_PROPERTY_VM_ENCRYPTION_PASSWORD, RUX_PROPERTYTYPE_STRING, 0x10, 4 | RUX_PROPERTYFLAG_SECRET,
    nullptr, nullptr, "vmEncryptionPassword"},
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

/* The metadata container's destroy slot: its type data is one allocation. */
void
RuxMetadataDestroy(void *typeData)
{
   free(typeData);
}

struct TypeSetUp {
   int32_t number;
   const char *name;
   uint32_t flags;
};

const TypeSetUp ruxTypeSetUp[] = {
   {RUX_HANDLETYPE_NONE, ruxNoTypeName, RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_NONE_OR_ZOMBIE, ruxNoTypeName, RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_HOST, "Host", RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_VM, "VM", RUX_TYPEFLAG_IN_USE | RUX_TYPEFLAG_WORKING_COPIES},
   {RUX_HANDLETYPE_VMTEAM, "VMTeam", RUX_TYPEFLAG_IN_USE | RUX_TYPEFLAG_WORKING_COPIES},
   {RUX_HANDLETYPE_NETWORK, "Network", RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_JOB, "Job", RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_SNAPSHOT, "Snapshot", RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_PROPERTY_LIST, "PropertyList", RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_METADATA_CONTAINER, "MetadataContainer", RUX_TYPEFLAG_IN_USE},
   {RUX_HANDLETYPE_DEVICE_BACKING, "DeviceBacking",
    RUX_TYPEFLAG_IN_USE | RUX_TYPEFLAG_WORKING_COPIES | RUX_TYPEFLAG_WRITE_READ_PATH},
   {RUX_HANDLETYPE_DEVICE, "Device",
    RUX_TYPEFLAG_IN_USE | RUX_TYPEFLAG_WORKING_COPIES | RUX_TYPEFLAG_WRITE_READ_PATH},
   {RUX_HANDLETYPE_HOST_OBJECT, "HostObject", RUX_TYPEFLAG_IN_USE},
};

const RuxPropertyDesc *
RuxPropertyFindIn(const RuxPropertyDesc *table, int32_t id)
{
   for (; table != nullptr && table->id != 0; table++) {
      if (table->id == id) {
         return table;
      }
   }
   return nullptr;
}

}  // namespace

RuxError
RuxClient_InitTypes(void)
{
   RuxError error = RuxHandleTable_Init();
   if (error != RUX_OK) {
      return error;
   }
   for (int32_t i = 0; i < RUX_HANDLETYPE_COUNT; i++) {
      ruxTypes[i] = RuxHandleType{ruxDefaultTypeName, i, 0, RuxTypeOps{}, nullptr};
   }
   for (const TypeSetUp &t : ruxTypeSetUp) {
      ruxTypes[t.number].name = t.name;
      ruxTypes[t.number].flags = t.flags;
   }
   ruxTypes[RUX_HANDLETYPE_PROPERTY_LIST].ops.destroy = RuxPropertyList_Destroy;
   ruxTypes[RUX_HANDLETYPE_METADATA_CONTAINER].ops.destroy = RuxMetadataDestroy;
   ruxTypes[RUX_HANDLETYPE_METADATA_CONTAINER].ops.getInt = RuxMetadata_GetInt;
   ruxTypes[RUX_HANDLETYPE_METADATA_CONTAINER].ops.setInt = RuxMetadata_SetInt;
   ruxTypes[RUX_HANDLETYPE_NETWORK].ops.finishCommit = RuxNetwork_FinishCommit;
   ruxTypes[RUX_HANDLETYPE_NETWORK].ops.destroy = RuxNetwork_Destroy;
   ruxTypes[RUX_HANDLETYPE_NETWORK].properties = RuxNetwork_PropertyTable();
   return RUX_OK;
}

const RuxHandleType *
RuxType_Get(int32_t type)
{
   return type >= 0 && type < RUX_HANDLETYPE_COUNT ? &ruxTypes[type] : nullptr;
}

RuxHandleType *
RuxType_GetForSetUp(int32_t type)
{
   return type >= 0 && type < RUX_HANDLETYPE_COUNT ? &ruxTypes[type] : nullptr;
}

RuxError
RuxHandle_FindPropertyDesc(RuxHandleRecord *record, int32_t id, int32_t expected,
                           const RuxPropertyDesc **out)
{
   *out = nullptr;
   if (record->type == RUX_HANDLETYPE_PROPERTY_LIST) {
      return RUX_OK;
   }
   const RuxPropertyDesc *desc = RuxPropertyFindIn(record->propertyDescs, id);
   if (desc != nullptr) {
      if (expected != 0 && desc->type != expected) {
         return RUX_E_TYPE_MISMATCH;
      }
      *out = desc;
      return RUX_OK;
   }
   desc = RuxPropertyFindIn(ruxCommonProperties, id);
   if (desc != nullptr) {
      *out = desc;
      return RUX_OK;
   }
   if (RuxClient_GetVerbosity() != 0) {
      Log_Message("RUX: %s handle 0x%x has no property %d\n",
                  RuxType_Get(record->type)->name, record->handle.load(), id);
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

const RuxPropertyDesc *
RuxProperty_FindDesc(RuxHandleRecord *record, int32_t id)
{
   if (record != nullptr && record->type != RUX_HANDLETYPE_PROPERTY_LIST) {
      const RuxPropertyDesc *desc = RuxPropertyFindIn(record->propertyDescs, id);
      return desc != nullptr ? desc : RuxPropertyFindIn(ruxCommonProperties, id);
   }
   const RuxPropertyDesc *desc = RuxPropertyFindIn(ruxCommonProperties, id);
   for (int32_t i = 0; desc == nullptr && i < RUX_HANDLETYPE_COUNT; i++) {
      desc = RuxPropertyFindIn(ruxTypes[i].properties, id);
   }
   return desc;
}

const RuxProviderOps *
RuxHost_GetOps(RuxHandleRecord *record)
{
   if (record == nullptr || record->type != RUX_HANDLETYPE_HOST || record->ops == nullptr) {
      return nullptr;
   }
   return record->ops->provider;
}

int
RuxClient_GetVerbosity(void)
{
   return ruxVerbosity.load(std::memory_order_relaxed);
}

void
RuxClient_SetVerbosity(int verbosity)
{
   ruxVerbosity.store(verbosity, std::memory_order_relaxed);
}
