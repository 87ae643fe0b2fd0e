/*
 * ruxDll.cpp --
 *
 *    The client's entry points as the implementation library "rux.dll"
 *    exports them to the wrapper: each a thin C entry point under the API's
 *    name over the client's operation (rux.map lists exactly these, every
 *    other symbol is local, and the library binds its own references).
 *
 *    Of the wrapper's names, the library does not carry out: the guest's
 *    registry, keyboard and mouse, teams, screen capture, quibes, rolling
 *    tiers and time markers; the wrapper's stubs answer those with
 *    RUX_E_NOT_SUPPORTED. The wait for the guest's tools, login,
 *    programs, scripts and processes, copying files into and out of it,
 *    waiting for its user, the guest's files and directories (their
 *    listings and details too) and the machine's variables are requests
 *    to the VM process (ruxVMGuest.cpp). Powering on, snapshots,
 *    recording and cloning are the host services' commands, and so are
 *    registering and unregistering a machine where the host serves them
 *    (ruxVMHostCmd.cpp); where the VM process cannot do one, its job ends
 *    with that process's error. The search for running machines reads
 *    the host services' tree (ruxHostFind.cpp). Shared folders and the
 *    virtual-hardware upgrade are the provider's operations
 *    (ruxVMFolders.cpp, ruxLocalOps.cpp); switching shared folders on or
 *    off, resetting, suspending, installing the tools, beginning a
 *    replay, pausing, unpausing and the machine's window are requests to
 *    the VM process. An open with options (RuxHost_OpenVM) is the
 *    client's open (ruxVMOpen.cpp).
 */
#include <cstdlib>

#include "tamblor/ruxApi.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxVMDebug.h"
#include "tamblor/ruxVMDelete.h"
#include "tamblor/ruxVMOpen.h"

#define RUX_DLL_EXPORT __attribute__((visibility("default")))

namespace RuxDllExports {
extern "C" {

RUX_DLL_EXPORT RuxError
TamblorInitializeHandleDllID(uint32_t id)
{
   return RuxHandle_SetModuleTag(id);
}

RUX_DLL_EXPORT const char *
Rux_GetErrorText(RuxError error, const char *locale)
{
   return ::Rux_GetErrorText(error, locale);
}

RUX_DLL_EXPORT void
Rux_FreeBuffer(void *buffer)
{
   free(buffer);
}

/*
 * The wrapper makes jobs of this library before any host is connected (a
 * call it cannot forward finishes as one): the handle types are set up
 * here when the client has not started yet.
 */
RUX_DLL_EXPORT RuxHandle
RuxJob_CreateJobWithCallback(RuxEventProc callback, void *clientData)
{
   if (RuxClient_SetUpTypes() != RUX_OK) {
      return RUX_INVALID_HANDLE;
   }
   return ::RuxJob_CreateJobWithCallback(callback, clientData);
}

RUX_DLL_EXPORT void
RuxJob_OnFinishAsynchOpWithHandle(RuxHandle job, RuxHandle result, RuxError error, int32_t id,
                                  RuxHandle handle)
{
   ::RuxJob_OnFinishAsynchOpWithHandle(job, result, error, id, handle);
}

RUX_DLL_EXPORT void
Rux_ReleaseHandle(RuxHandle handle)
{
   ::Rux_ReleaseHandle(handle);
}

RUX_DLL_EXPORT int
Rux_GetHandleType(RuxHandle handle)
{
   return ::Rux_GetHandleType(handle);
}

RUX_DLL_EXPORT RuxError
Rux_GetPropertyType(RuxHandle handle, int32_t id, int32_t *type)
{
   return ::Rux_GetPropertyType(handle, id, type);
}

RUX_DLL_EXPORT bool
Rux_IsHandleValid(RuxHandle handle)
{
   return ::Rux_IsHandleValid(handle);
}

RUX_DLL_EXPORT void
Rux_AddRefHandle(RuxHandle handle)
{
   ::Rux_AddRefHandle(handle);
}

RUX_DLL_EXPORT RuxError
Rux_GetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args)
{
   return ::Rux_GetPropertiesVargs(handle, firstId, args);
}

RUX_DLL_EXPORT RuxError
Rux_SetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args)
{
   return ::Rux_SetPropertiesVargs(handle, firstId, args);
}

RUX_DLL_EXPORT RuxHandle
RuxHost_Connect(int32_t apiVersion, int32_t hostType, const char *hostName, int32_t hostPort,
                const char *userName, const char *password, int32_t options,
                RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   /* The library runs its own poll thread and process database. */
   return RuxHost_ConnectInProcess(apiVersion, hostType, hostName, hostPort, userName, password,
                                   (uint32_t)options, propertyList, nullptr, nullptr, "rux.dll",
                                   nullptr, callback, clientData);
}

RUX_DLL_EXPORT void
RuxHost_Disconnect(RuxHandle host)
{
   ::RuxHost_Disconnect(host);
}

RUX_DLL_EXPORT RuxHandle
RuxHost_RegisterVM(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   return ::RuxHost_RegisterVM(host, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxHost_UnregisterVM(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   return ::RuxHost_UnregisterVM(host, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxHost_OpenVM(RuxHandle host, const char *path, int32_t options, RuxHandle propertyList,
               RuxEventProc callback, void *clientData)
{
   return ::RuxHost_OpenVM(host, path, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxHost_FindItems(RuxHandle host, int32_t searchType, RuxHandle searchCriteria, int32_t timeout,
                  RuxEventProc callback, void *clientData)
{
   return ::RuxHost_FindItems(host, searchType, searchCriteria, timeout, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_Open(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_Open(host, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_OpenEx(RuxHandle host, const char *path, int32_t, RuxHandle, RuxEventProc callback,
             void *clientData)
{
   /* The options and the property list of an open change nothing in this client. */
   return ::RuxVM_Open(host, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_Delete(RuxHandle vm, uint32_t options, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_Delete(vm, options, callback, clientData);
}

RUX_DLL_EXPORT RuxError
RuxJob_WaitVargs(RuxHandle job, int32_t firstId, va_list args)
{
   return ::RuxJob_WaitVargs(job, firstId, args);
}

RUX_DLL_EXPORT int
RuxJob_GetNumProperties(RuxHandle job, int32_t resultPropertyId)
{
   return ::RuxJob_GetNumProperties(job, resultPropertyId);
}

RUX_DLL_EXPORT RuxError
RuxJob_GetNthPropertiesVargs(RuxHandle job, int index, int32_t firstId, va_list args)
{
   return ::RuxJob_GetNthPropertiesVargs(job, index, firstId, args);
}

RUX_DLL_EXPORT RuxError
RuxJob_GetError(RuxHandle job)
{
   return ::RuxJob_GetError(job);
}

RUX_DLL_EXPORT void
Rux_PumpEvents(RuxHandle handle, int32_t options)
{
   ::Rux_PumpEvents(handle, options);
}

RUX_DLL_EXPORT RuxError
RuxJob_CheckCompletion(RuxHandle job, bool *complete)
{
   return ::RuxJob_CheckCompletion(job, complete);
}

RUX_DLL_EXPORT RuxError
Rux_SubscribeToEvents(RuxHandle handle, int eventType, RuxEventProc callback, void *clientData)
{
   return ::Rux_SubscribeToEvents(handle, eventType, callback, clientData);
}

RUX_DLL_EXPORT RuxError
Rux_CancelEventSubscription(RuxHandle handle, int eventType, RuxEventProc callback,
                            void *clientData)
{
   return ::Rux_CancelEventSubscription(handle, eventType, callback, clientData);
}

RUX_DLL_EXPORT RuxError
Rux_CreateTemporaryObject(int32_t type, RuxHandle *out)
{
   RuxError error = RuxClient_SetUpTypes();
   if (error != RUX_OK) {
      return error;
   }
   return ::Rux_CreateTemporaryObject(type, out);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_PowerOff(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_PowerOff(vm, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_PowerOn(RuxHandle vm, int32_t options, RuxHandle propertyList, RuxEventProc callback,
              void *clientData)
{
   return ::RuxVM_PowerOn(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_Reset(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_Reset(vm, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_Suspend(RuxHandle vm, int32_t options, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_Suspend(vm, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_Pause(RuxHandle vm, int32_t options, RuxHandle propertyList, RuxEventProc callback,
            void *clientData)
{
   return ::RuxVM_Pause(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_Clone(RuxHandle vm, RuxHandle snapshot, int32_t cloneType, const char *destConfigPath,
            int32_t options, RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_Clone(vm, snapshot, cloneType, destConfigPath, options, propertyList,
                        callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_UpgradeVirtualHardware(RuxHandle vm, int32_t options, RuxEventProc callback,
                             void *clientData)
{
   return ::RuxVM_UpgradeVirtualHardware(vm, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_InstallTools(RuxHandle vm, int32_t options, const char *commandLine,
                   RuxEventProc callback, void *clientData)
{
   return ::RuxVM_InstallTools(vm, options, commandLine, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_CreateSnapshot(RuxHandle vm, const char *name, const char *description, int32_t options,
                     RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_CreateSnapshot(vm, name, description, options, propertyList, callback,
                                 clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_RevertToSnapshot(RuxHandle vm, RuxHandle snapshot, int32_t options, RuxHandle propertyList,
                       RuxEventProc callback, void *clientData)
{
   return ::RuxVM_RevertToSnapshot(vm, snapshot, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_RemoveSnapshot(RuxHandle vm, RuxHandle snapshot, int32_t options, RuxEventProc callback,
                     void *clientData)
{
   return ::RuxVM_RemoveSnapshot(vm, snapshot, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_BeginRecording(RuxHandle vm, const char *name, const char *description, int32_t options,
                     RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_BeginRecording(vm, name, description, options, propertyList, callback,
                                 clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_EndRecording(RuxHandle vm, int32_t options, RuxHandle propertyList, RuxEventProc callback,
                   void *clientData)
{
   return ::RuxVM_EndRecording(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_BeginReplay(RuxHandle vm, RuxHandle snapshot, int32_t options, RuxHandle propertyList,
                  RuxEventProc callback, void *clientData)
{
   return ::RuxVM_BeginReplay(vm, snapshot, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_Unpause(RuxHandle vm, int32_t options, RuxHandle propertyList, RuxEventProc callback,
              void *clientData)
{
   return ::RuxVM_Unpause(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxError
RuxVM_AttachUI(RuxHandle vm, int32_t options)
{
   return ::RuxVM_AttachUI(vm, options);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_EndReplay(RuxHandle vm, int32_t options, RuxHandle propertyList, RuxEventProc callback,
                void *clientData)
{
   return ::RuxVM_EndReplay(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_WaitForToolsInGuest(RuxHandle vm, int32_t timeoutSeconds, RuxEventProc callback,
                          void *clientData)
{
   return ::RuxVM_WaitForToolsInGuest(vm, timeoutSeconds, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_LoginInGuest(RuxHandle vm, const char *userName, const char *password, int32_t options,
                   RuxEventProc callback, void *clientData)
{
   return ::RuxVM_LoginInGuest(vm, userName, password, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_LogoutFromGuest(RuxHandle vm, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_LogoutFromGuest(vm, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_RunProgramInGuest(RuxHandle vm, const char *program, const char *commandLine,
                        int32_t options, RuxHandle propertyList, RuxEventProc callback,
                        void *clientData)
{
   return ::RuxVM_RunProgramInGuest(vm, program, commandLine, options, propertyList, callback,
                                    clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_RunScriptInGuest(RuxHandle vm, const char *interpreter, const char *scriptText,
                       int32_t options, RuxHandle propertyList, RuxEventProc callback,
                       void *clientData)
{
   return ::RuxVM_RunScriptInGuest(vm, interpreter, scriptText, options, propertyList, callback,
                                   clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_ListProcessesInGuest(RuxHandle vm, int32_t options, RuxEventProc callback,
                           void *clientData)
{
   return ::RuxVM_ListProcessesInGuest(vm, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_CopyFileFromHostToGuest(RuxHandle vm, const char *hostPath, const char *guestPath,
                              int32_t options, RuxHandle propertyList, RuxEventProc callback,
                              void *clientData)
{
   return ::RuxVM_CopyFileFromHostToGuest(vm, hostPath, guestPath, options, propertyList,
                                          callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_CopyFileFromGuestToHost(RuxHandle vm, const char *guestPath, const char *hostPath,
                              int32_t options, RuxHandle propertyList, RuxEventProc callback,
                              void *clientData)
{
   return ::RuxVM_CopyFileFromGuestToHost(vm, guestPath, hostPath, options, propertyList,
                                          callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_WaitForUserActionInGuest(RuxHandle vm, int32_t actionType, int32_t timeoutSeconds,
                               RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_WaitForUserActionInGuest(vm, actionType, timeoutSeconds, propertyList,
                                           callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_KillProcessInGuest(RuxHandle vm, uint64_t pid, int32_t options, RuxEventProc callback,
                         void *clientData)
{
   return ::RuxVM_KillProcessInGuest(vm, pid, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_OpenUrlInGuest(RuxHandle vm, const char *url, int32_t windowState, RuxHandle propertyList,
                     RuxEventProc callback, void *clientData)
{
   return ::RuxVM_OpenUrlInGuest(vm, url, windowState, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_DeleteFileInGuest(RuxHandle vm, const char *path, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_DeleteFileInGuest(vm, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_FileExistsInGuest(RuxHandle vm, const char *path, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_FileExistsInGuest(vm, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_RenameFileInGuest(RuxHandle vm, const char *oldName, const char *newName, int32_t options,
                        RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_RenameFileInGuest(vm, oldName, newName, options, propertyList, callback,
                                    clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_CreateTempFileInGuest(RuxHandle vm, int32_t options, RuxHandle propertyList,
                            RuxEventProc callback, void *clientData)
{
   return ::RuxVM_CreateTempFileInGuest(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_GetFileInfoInGuest(RuxHandle vm, const char *path, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_GetFileInfoInGuest(vm, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_ListDirectoryInGuest(RuxHandle vm, const char *path, int32_t options,
                           RuxEventProc callback, void *clientData)
{
   return ::RuxVM_ListDirectoryInGuest(vm, path, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_CreateDirectoryInGuest(RuxHandle vm, const char *path, RuxHandle propertyList,
                             RuxEventProc callback, void *clientData)
{
   return ::RuxVM_CreateDirectoryInGuest(vm, path, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_DeleteDirectoryInGuest(RuxHandle vm, const char *path, int32_t options,
                             RuxEventProc callback, void *clientData)
{
   return ::RuxVM_DeleteDirectoryInGuest(vm, path, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_DirectoryExistsInGuest(RuxHandle vm, const char *path, RuxEventProc callback,
                             void *clientData)
{
   return ::RuxVM_DirectoryExistsInGuest(vm, path, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_ReadVariable(RuxHandle vm, int32_t variableType, const char *name, int32_t options,
                   RuxEventProc callback, void *clientData)
{
   return ::RuxVM_ReadVariable(vm, variableType, name, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_WriteVariable(RuxHandle vm, int32_t variableType, const char *name, const char *value,
                    int32_t options, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_WriteVariable(vm, variableType, name, value, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_GetNumSharedFolders(RuxHandle vm, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_GetNumSharedFolders(vm, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_GetSharedFolderState(RuxHandle vm, int index, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_GetSharedFolderState(vm, index, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_SetSharedFolderState(RuxHandle vm, const char *shareName, const char *hostPath,
                           int32_t flags, RuxEventProc callback, void *clientData)
{
   return ::RuxVM_SetSharedFolderState(vm, shareName, hostPath, flags, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_AddSharedFolder(RuxHandle vm, const char *shareName, const char *hostPath, int32_t flags,
                      RuxEventProc callback, void *clientData)
{
   return ::RuxVM_AddSharedFolder(vm, shareName, hostPath, flags, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_RemoveSharedFolder(RuxHandle vm, const char *shareName, int32_t flags,
                         RuxEventProc callback, void *clientData)
{
   return ::RuxVM_RemoveSharedFolder(vm, shareName, flags, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_EnableSharedFolders(RuxHandle vm, bool enabled, int32_t options, RuxEventProc callback,
                          void *clientData)
{
   return ::RuxVM_EnableSharedFolders(vm, enabled, options, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_AttachDebugger(RuxHandle vm, int32_t options, RuxHandle propertyList,
                     RuxEventProc callback, void *clientData)
{
   return ::RuxVM_AttachDebugger(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_SendDebuggerCommand(RuxHandle vm, int32_t options, RuxHandle propertyList,
                          const char *command, int32_t commandLength, RuxEventProc callback,
                          void *clientData)
{
   return ::RuxVM_SendDebuggerCommand(vm, options, propertyList, command, commandLength,
                                      callback, clientData);
}

RUX_DLL_EXPORT RuxHandle
RuxVM_DetachDebugger(RuxHandle vm, int32_t options, RuxHandle propertyList,
                     RuxEventProc callback, void *clientData)
{
   return ::RuxVM_DetachDebugger(vm, options, propertyList, callback, clientData);
}

RUX_DLL_EXPORT RuxError
RuxVM_GetNumRootSnapshots(RuxHandle vm, int *result)
{
   return ::RuxVM_GetNumRootSnapshots(vm, result);
}

RUX_DLL_EXPORT RuxError
RuxVM_GetRootSnapshot(RuxHandle vm, int index, RuxHandle *snapshot)
{
   return ::RuxVM_GetRootSnapshot(vm, index, snapshot);
}

RUX_DLL_EXPORT RuxError
RuxVM_GetCurrentSnapshot(RuxHandle vm, RuxHandle *snapshot)
{
   return ::RuxVM_GetCurrentSnapshot(vm, snapshot);
}

RUX_DLL_EXPORT RuxError
RuxVM_GetNamedSnapshot(RuxHandle vm, const char *name, RuxHandle *snapshot)
{
   return ::RuxVM_GetNamedSnapshot(vm, name, snapshot);
}

RUX_DLL_EXPORT RuxError
RuxSnapshot_GetNumChildren(RuxHandle parent, int *count)
{
   return ::RuxSnapshot_GetNumChildren(parent, count);
}

RUX_DLL_EXPORT RuxError
RuxSnapshot_GetChild(RuxHandle parent, int index, RuxHandle *child)
{
   return ::RuxSnapshot_GetChild(parent, index, child);
}

RUX_DLL_EXPORT RuxError
RuxSnapshot_GetParent(RuxHandle snapshot, RuxHandle *parent)
{
   return ::RuxSnapshot_GetParent(snapshot, parent);
}

}  // extern "C"
}  // namespace RuxDllExports
