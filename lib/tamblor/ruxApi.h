/*
 * ruxApi.h --
 *
 *    The automation API as its callers see it: its handle, error and
 *    callback types, the constants every caller needs, and the prototypes
 *    of its functions. The client (this module) implements them; the
 *    wrapper (ruxWrapper) includes this header without linking the client
 *    and forwards the same calls to a loaded implementation library.
 *
 *    A handle is 32 bits, 0 never valid; its top byte names the library
 *    that made it. An error is 64 bits, 0 success, its code in the low 16.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "tamblor/ruxError.h"

typedef uint32_t RuxHandle;

enum : RuxHandle {
   RUX_INVALID_HANDLE = 0,
};

/* A completion or event callback: (handle, event type, more information, client data). */
typedef void (*RuxEventProc)(RuxHandle handle, int eventType, RuxHandle moreInfo,
                             void *clientData);

enum : int32_t {
   RUX_PROPERTY_NONE = 0,
   RUX_PROPERTY_USER_CONTEXT = 1,
   RUX_PROPERTY_META_DATA_CONTAINER = 2,
   RUX_PROPERTY_JOB_RESULT_ERROR_CODE = 3000,
   RUX_PROPERTY_JOB_RESULT_VM_IN_GROUP = 3001,
   RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT = 3005,
   RUX_PROPERTY_JOB_RESULT_HANDLE = 3010,
   RUX_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS = 3011,
   RUX_PROPERTY_JOB_RESULT_ITEM_NAME = 3035,
   RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME = 3045,
   RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT = 3046,
   RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST = 3048,
   RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS = 3049,
   RUX_PROPERTY_JOB_RESULT_GUEST_PROGRAM_ELAPSED_TIME = 3017,
   RUX_PROPERTY_JOB_RESULT_GUEST_PROGRAM_EXIT_CODE = 3018,
   RUX_PROPERTY_JOB_RESULT_PROCESS_ID = 3051,
   RUX_PROPERTY_JOB_RESULT_PROCESS_OWNER = 3052,
   RUX_PROPERTY_JOB_RESULT_PROCESS_COMMAND = 3053,
   RUX_PROPERTY_JOB_RESULT_FILE_FLAGS = 3054,
   RUX_PROPERTY_JOB_RESULT_PROCESS_BEING_DEBUGGED = 3057,
   RUX_PROPERTY_JOB_RESULT_FILE_SIZE = 3061,
   RUX_PROPERTY_JOB_RESULT_FILE_MOD_TIME = 3062,
   RUX_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING = 3056,
   RUX_PROPERTY_FOUND_ITEM_LOCATION = 4010,
   RUX_PROPERTY_VM_ENCRYPTION_KEY = 7000,
   RUX_PROPERTY_VM_ENCRYPTION_PASSWORD = 7001,
};

/* Event types every caller subscribes to (a handle type may add its own). */
enum : int {
   RUX_EVENTTYPE_PROPERTY_CHANGED = 1,
   RUX_EVENTTYPE_JOB_COMPLETED = 2,
   RUX_EVENTTYPE_JOB_PROGRESS = 3,
   RUX_EVENTTYPE_FIND_ITEM = 8,
};

/* What RuxHost_FindItems searches for. */
enum : int32_t { RUX_FIND_RUNNING_VMS = 1 };

/* The API revision that lets the wrapper choose. */
enum : int32_t { RUX_API_VERSION = -1 };

/*
 * The API's functions. Asynchronous ones return a job handle and take the
 * completion callback and its client data last; a job is read with
 * RuxJob_Wait (property id and out pointer pairs ended by
 * RUX_PROPERTY_NONE). The client's contracts are at its definitions.
 * The wrapper's function table (ruxWrapper/ruxFunctionNames.h) also asks
 * a library for names that no stub forwards and this client does not
 * export; each gets its prototype here with its first stub or definition.
 */

/* Handles, buffers and errors. */
void Rux_ReleaseHandle(RuxHandle handle);
void Rux_AddRefHandle(RuxHandle handle);
void Rux_ReleaseHandleImpl(RuxHandle handle, void *file, int line);
void Rux_AddRefHandleImpl(RuxHandle handle, void *file, int line);
int Rux_GetHandleType(RuxHandle handle);
bool Rux_IsHandleValid(RuxHandle handle);
void Rux_FreeBuffer(void *buffer);
const char *Rux_GetErrorText(RuxError error, const char *locale);
RuxError Rux_CreateTemporaryObject(int32_t type, RuxHandle *out);
RuxError TamblorInitializeHandleDllID(uint32_t id);

/* Properties. */
RuxError Rux_GetProperties(RuxHandle handle, int32_t firstId, ...);
RuxError Rux_GetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args);
RuxError Rux_SetProperties(RuxHandle handle, int32_t firstId, ...);
RuxError Rux_SetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args);
RuxError Rux_GetPropertyType(RuxHandle handle, int32_t id, int32_t *type);
RuxError RuxPropertyList_AllocPropertyList(RuxHandle handle, RuxHandle *result, int32_t firstId,
                                           ...);
RuxError RuxPropertyList_AllocPropertyListVargs(RuxHandle handle, RuxHandle *result,
                                                int32_t firstId, va_list args);

/* Jobs and events. */
RuxHandle RuxJob_CreateJobWithCallback(RuxEventProc callback, void *clientData);
/* The caller's form: a job finished at once with error (RUX_INVALID_HANDLE on failure). */
RuxHandle RuxJob_OnFinishAsynchOpWithHandle(RuxEventProc callback, void *clientData,
                                            RuxError error);
/* The implementation's form: finishes job with error and one handle result. */
void RuxJob_OnFinishAsynchOpWithHandle(RuxHandle job, RuxHandle result, RuxError error,
                                       int32_t id, RuxHandle handle);
RuxError RuxJob_Wait(RuxHandle job, int32_t firstId, ...);
RuxError RuxJob_WaitVargs(RuxHandle job, int32_t firstId, va_list args);
RuxError RuxJob_GetError(RuxHandle job);
RuxError RuxJob_CheckCompletion(RuxHandle job, bool *complete);
int RuxJob_GetNumProperties(RuxHandle job, int32_t resultPropertyId);
RuxError RuxJob_GetNthProperties(RuxHandle job, int index, int32_t firstId, ...);
RuxError RuxJob_GetNthPropertiesVargs(RuxHandle job, int index, int32_t firstId, va_list args);
RuxError Rux_SubscribeToEvents(RuxHandle handle, int eventType, RuxEventProc callback,
                               void *clientData);
RuxError Rux_CancelEventSubscription(RuxHandle handle, int eventType, RuxEventProc callback,
                                     void *clientData);
void Rux_PumpEvents(RuxHandle handle, int32_t options);

/* Hosts. */
RuxHandle RuxHost_Connect(int32_t apiVersion, int32_t hostType, const char *hostName,
                          int32_t hostPort, const char *userName, const char *password,
                          int32_t options, RuxHandle propertyList, RuxEventProc callback,
                          void *clientData);
void RuxHost_Disconnect(RuxHandle host);
RuxHandle RuxHost_RegisterVM(RuxHandle host, const char *path, RuxEventProc callback,
                             void *clientData);
RuxHandle RuxHost_UnregisterVM(RuxHandle host, const char *path, RuxEventProc callback,
                               void *clientData);
RuxHandle RuxHost_FindItems(RuxHandle host, int32_t searchType, RuxHandle searchCriteria,
                            int32_t timeoutSeconds, RuxEventProc callback, void *clientData);
RuxHandle RuxHost_OpenVM(RuxHandle host, const char *path, int32_t options,
                         RuxHandle propertyList, RuxEventProc callback, void *clientData);

/* Virtual machines: opening and power. */
RuxHandle RuxVM_Open(RuxHandle host, const char *path, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_OpenEx(RuxHandle host, const char *path, int32_t options,
                       RuxHandle propertyList, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_PowerOn(RuxHandle vm, int32_t options, RuxHandle propertyList,
                        RuxEventProc callback, void *clientData);
RuxHandle RuxVM_PowerOff(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_Reset(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_Suspend(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_Pause(RuxHandle vm, int32_t options, RuxHandle propertyList,
                      RuxEventProc callback, void *clientData);
RuxHandle RuxVM_Unpause(RuxHandle vm, int32_t options, RuxHandle propertyList,
                        RuxEventProc callback, void *clientData);
RuxHandle RuxVM_Delete(RuxHandle vm, uint32_t options, RuxEventProc callback, void *clientData);
/* What RuxVM_Clone makes: a clone of its own, or one on the source's disks. */
enum : int32_t { RUX_CLONETYPE_FULL = 0, RUX_CLONETYPE_LINKED = 1 };
RuxHandle RuxVM_Clone(RuxHandle vm, RuxHandle snapshot, int32_t cloneType,
                      const char *destConfigPath, int32_t options, RuxHandle propertyList,
                      RuxEventProc callback, void *clientData);
RuxHandle RuxVM_UpgradeVirtualHardware(RuxHandle vm, int32_t options, RuxEventProc callback,
                                       void *clientData);
RuxHandle RuxVM_InstallTools(RuxHandle vm, int32_t options, const char *commandLine,
                             RuxEventProc callback, void *clientData);
RuxError RuxVM_AttachUI(RuxHandle vm, int32_t options);
RuxHandle RuxVM_ReadVariable(RuxHandle vm, int32_t variableType, const char *name,
                             int32_t options, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_WriteVariable(RuxHandle vm, int32_t variableType, const char *name,
                              const char *value, int32_t options, RuxEventProc callback,
                              void *clientData);

/* Snapshots, recording and replay. */
RuxError RuxVM_GetNumRootSnapshots(RuxHandle vm, int *result);
RuxError RuxVM_GetRootSnapshot(RuxHandle vm, int index, RuxHandle *snapshot);
RuxError RuxVM_GetCurrentSnapshot(RuxHandle vm, RuxHandle *snapshot);
RuxError RuxVM_GetNamedSnapshot(RuxHandle vm, const char *name, RuxHandle *snapshot);
RuxError RuxSnapshot_GetNumChildren(RuxHandle parent, int *count);
RuxError RuxSnapshot_GetChild(RuxHandle parent, int index, RuxHandle *child);
RuxError RuxSnapshot_GetParent(RuxHandle snapshot, RuxHandle *parent);
RuxHandle RuxVM_RemoveSnapshot(RuxHandle vm, RuxHandle snapshot, int32_t options,
                               RuxEventProc callback, void *clientData);
RuxHandle RuxVM_RevertToSnapshot(RuxHandle vm, RuxHandle snapshot, int32_t options,
                                 RuxHandle propertyList, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_CreateSnapshot(RuxHandle vm, const char *name, const char *description,
                               int32_t options, RuxHandle propertyList, RuxEventProc callback,
                               void *clientData);
RuxHandle RuxVM_BeginRecording(RuxHandle vm, const char *name, const char *description,
                               int32_t options, RuxHandle propertyList, RuxEventProc callback,
                               void *clientData);
RuxHandle RuxVM_EndRecording(RuxHandle vm, int32_t options, RuxHandle propertyList,
                             RuxEventProc callback, void *clientData);
RuxHandle RuxVM_BeginReplay(RuxHandle vm, RuxHandle snapshot, int32_t options,
                            RuxHandle propertyList, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_EndReplay(RuxHandle vm, int32_t options, RuxHandle propertyList,
                          RuxEventProc callback, void *clientData);

/* The VM process's debug stub. */
RuxHandle RuxVM_AttachDebugger(RuxHandle vm, int32_t options, RuxHandle propertyList,
                               RuxEventProc callback, void *clientData);
RuxHandle RuxVM_SendDebuggerCommand(RuxHandle vm, int32_t options, RuxHandle propertyList,
                                    const char *command, int32_t commandLength,
                                    RuxEventProc callback, void *clientData);
RuxHandle RuxVM_DetachDebugger(RuxHandle vm, int32_t options, RuxHandle propertyList,
                               RuxEventProc callback, void *clientData);

/* The guest. */
enum : int32_t {
   RUX_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE_ENVIRONMENT = 8,
   /* RUX_RUNPROGRAM_RETURN_IMMEDIATELY (1) is the VM process's (ruxServerDispatch.h). */
   RUX_RUNPROGRAM_ACTIVATE_WINDOW = 2,
   /* Variable kinds of RuxVM_ReadVariable and RuxVM_WriteVariable. */
   RUX_VM_GUEST_VARIABLE = 1,
   RUX_VM_CONFIG_RUNTIME_ONLY = 2,
   RUX_GUEST_ENVIRONMENT_VARIABLE = 3,
};
RuxHandle RuxVM_WaitForToolsInGuest(RuxHandle vm, int32_t timeoutSeconds, RuxEventProc callback,
                                    void *clientData);
RuxHandle RuxVM_LoginInGuest(RuxHandle vm, const char *userName, const char *password,
                             int32_t options, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_LogoutFromGuest(RuxHandle vm, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_RunProgramInGuest(RuxHandle vm, const char *program, const char *commandLine,
                                  int32_t options, RuxHandle propertyList, RuxEventProc callback,
                                  void *clientData);
RuxHandle RuxVM_ListProcessesInGuest(RuxHandle vm, int32_t options, RuxEventProc callback,
                                     void *clientData);
RuxHandle RuxVM_KillProcessInGuest(RuxHandle vm, uint64_t pid, int32_t options,
                                   RuxEventProc callback, void *clientData);
RuxHandle RuxVM_RunScriptInGuest(RuxHandle vm, const char *interpreter, const char *scriptText,
                                 int32_t options, RuxHandle propertyList, RuxEventProc callback,
                                 void *clientData);
RuxHandle RuxVM_OpenUrlInGuest(RuxHandle vm, const char *url, int32_t windowState,
                               RuxHandle propertyList, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_CopyFileFromHostToGuest(RuxHandle vm, const char *hostPath,
                                        const char *guestPath, int32_t options,
                                        RuxHandle propertyList, RuxEventProc callback,
                                        void *clientData);
RuxHandle RuxVM_CopyFileFromGuestToHost(RuxHandle vm, const char *guestPath,
                                        const char *hostPath, int32_t options,
                                        RuxHandle propertyList, RuxEventProc callback,
                                        void *clientData);
RuxHandle RuxVM_DeleteFileInGuest(RuxHandle vm, const char *path, RuxEventProc callback,
                                  void *clientData);
RuxHandle RuxVM_FileExistsInGuest(RuxHandle vm, const char *path, RuxEventProc callback,
                                  void *clientData);
RuxHandle RuxVM_RenameFileInGuest(RuxHandle vm, const char *oldName, const char *newName,
                                  int32_t options, RuxHandle propertyList, RuxEventProc callback,
                                  void *clientData);
RuxHandle RuxVM_CreateTempFileInGuest(RuxHandle vm, int32_t options, RuxHandle propertyList,
                                      RuxEventProc callback, void *clientData);
/* The flags of a guest file (RUX_PROPERTY_JOB_RESULT_FILE_FLAGS). */
enum : int32_t { RUX_FILE_ATTRIBUTES_DIRECTORY = 1, RUX_FILE_ATTRIBUTES_SYMLINK = 2 };
RuxHandle RuxVM_ListDirectoryInGuest(RuxHandle vm, const char *path, int32_t options,
                                     RuxEventProc callback, void *clientData);
RuxHandle RuxVM_CreateDirectoryInGuest(RuxHandle vm, const char *path, RuxHandle propertyList,
                                       RuxEventProc callback, void *clientData);
RuxHandle RuxVM_DeleteDirectoryInGuest(RuxHandle vm, const char *path, int32_t options,
                                       RuxEventProc callback, void *clientData);
RuxHandle RuxVM_DirectoryExistsInGuest(RuxHandle vm, const char *path, RuxEventProc callback,
                                       void *clientData);
RuxHandle RuxVM_GetFileInfoInGuest(RuxHandle vm, const char *path, RuxEventProc callback,
                                   void *clientData);
RuxHandle RuxVM_WaitForUserActionInGuest(RuxHandle vm, int32_t actionType,
                                         int32_t timeoutSeconds, RuxHandle propertyList,
                                         RuxEventProc callback, void *clientData);
RuxHandle RuxVM_GetNumSharedFolders(RuxHandle vm, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_GetSharedFolderState(RuxHandle vm, int index, RuxEventProc callback,
                                     void *clientData);
RuxHandle RuxVM_SetSharedFolderState(RuxHandle vm, const char *shareName, const char *hostPath,
                                     int32_t flags, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_AddSharedFolder(RuxHandle vm, const char *shareName, const char *hostPath,
                                int32_t flags, RuxEventProc callback, void *clientData);
RuxHandle RuxVM_RemoveSharedFolder(RuxHandle vm, const char *shareName, int32_t flags,
                                   RuxEventProc callback, void *clientData);
RuxHandle RuxVM_EnableSharedFolders(RuxHandle vm, bool enabled, int32_t options,
                                    RuxEventProc callback, void *clientData);
