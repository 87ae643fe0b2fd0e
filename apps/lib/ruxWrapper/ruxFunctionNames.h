/*
 * ruxFunctionNames.h --
 *
 *    The names every loaded implementation library is asked for, in the
 *    order of its function table: RUX_WRAPPER_FUNCTIONS(X) calls X(name)
 *    once per name. The position of a name is its slot (RUX_SLOT_<name>).
 */
#pragma once

#define RUX_WRAPPER_FUNCTIONS(X)                                                           \
   X(TamblorInitializeHandleDllID) X(Rux_GetErrorText) X(Rux_FreeBuffer)                   \
   X(RuxJob_CreateJobWithCallback) X(RuxJob_OnFinishAsynchOpWithHandle) X(Rux_ReleaseHandle) \
   X(Rux_GetHandleType) X(Rux_GetPropertiesVargs) X(Rux_GetPropertyType) X(RuxHost_Connect) \
   X(RuxHost_Disconnect) X(RuxHost_RegisterVM) X(RuxHost_UnregisterVM) X(RuxHost_FindItems) \
   X(Rux_PumpEvents) X(RuxVM_Open) X(RuxVM_PowerOn) X(RuxVM_PowerOff) X(RuxVM_Reset)         \
   X(RuxVM_Suspend) X(RuxVM_Delete) X(RuxVM_WaitForToolsInGuest) X(RuxVM_LoginInGuest)      \
   X(RuxVM_RunProgramInGuest) X(RuxVM_CopyFileFromGuestToHost)                             \
   X(RuxVM_CopyFileFromHostToGuest) X(RuxVM_GetNumRootSnapshots) X(RuxVM_GetRootSnapshot)   \
   X(RuxVM_RemoveSnapshot) X(RuxVM_RevertToSnapshot) X(RuxVM_CreateSnapshot)                \
   X(RuxVM_UpgradeVirtualHardware) X(RuxVM_InstallTools) X(RuxJob_WaitVargs)               \
   X(RuxJob_GetError) X(RuxJob_CheckCompletion) X(RuxVM_LogoutFromGuest)                   \
   X(RuxVM_ListProcessesInGuest) X(RuxVM_KillProcessInGuest) X(RuxVM_RunScriptInGuest)      \
   X(RuxVM_OpenUrlInGuest) X(RuxVM_OpenEx) X(RuxVM_DeleteFileInGuest)                       \
   X(RuxVM_FileExistsInGuest) X(RuxVM_RenameFileInGuest) X(RuxVM_CreateTempFileInGuest)     \
   X(RuxVM_ListDirectoryInGuest) X(RuxVM_CreateDirectoryInGuest)                           \
   X(RuxVM_DeleteDirectoryInGuest) X(RuxVM_DirectoryExistsInGuest)                         \
   X(RuxVM_GetNumSharedFolders) X(RuxVM_GetSharedFolderState) X(RuxVM_SetSharedFolderState) \
   X(RuxVM_AddSharedFolder) X(RuxVM_RemoveSharedFolder) X(RuxVM_GetCurrentSnapshot)         \
   X(RuxSnapshot_GetNumChildren) X(RuxSnapshot_GetChild) X(RuxSnapshot_GetParent)           \
   X(RuxJob_GetNumProperties) X(RuxJob_GetNthPropertiesVargs) X(RuxVM_AttachUI)            \
   X(RuxVM_ReadVariable) X(RuxVM_WriteVariable) X(RuxVM_EnableSharedFolders)                \
   X(Rux_AddRefHandleImpl) X(Rux_ReleaseHandleImpl) X(Rux_SubscribeToEvents)                \
   X(Rux_CancelEventSubscription) X(RuxVM_GetNamedSnapshot) X(Rux_SetPropertiesVargs)       \
   X(Rux_CreateTemporaryObject) X(Rux_IsHandleValid) X(RuxVM_GetGuestNetworkingConfig)      \
   X(RuxVM_SetGuestNetworkingConfig) X(RuxVM_EndRecording) X(RuxVM_EndReplay) X(RuxVM_Clone) \
   X(RuxVM_BeginRecording) X(RuxVM_BeginReplay) X(RuxVM_Pause) X(RuxVM_Unpause)             \
   X(Rux_AddRefHandle) X(RuxPropertyList_AllocPropertyListVargs) X(RuxVM_AttachDebugger)   \
   X(RuxVM_SendDebuggerCommand) X(RuxVM_DetachDebugger)                                    \
   X(TamblorAsyncOp_AbortAllCommandsOnHost) X(RuxHost_SetLocalExecutablePath)              \
   X(RuxTeam_PowerOn) X(RuxTeam_OpenEx) X(RuxVM_ConvertXMLToQORPath) X(RuxTeam_PowerOff)    \
   X(RuxTeam_Suspend) X(RuxTeam_Reset) X(RuxVM_ListSnapshots) X(RuxVM_SyncDriverFreezeInGuest) \
   X(RuxVM_SyncDriverThawInGuest) X(RuxVM_QuibeLoad) X(RuxVM_GetQuibes)                    \
   X(RuxVM_QuibeGetGlobalVars) X(RuxVM_QuibeReset) X(RuxVM_CaptureScreenImage)             \
   X(RuxVM_GetFileInfoInGuest) X(RuxVM_GetQuibesVersion) X(RuxVM_WaitForUserActionInGuest)  \
   X(RuxVM_ReadRegistryStringInGuest) X(RuxVM_ReadRegistryIntegerInGuest)                  \
   X(RuxVM_WriteRegistryStringInGuest) X(RuxVM_WriteRegistryIntegerInGuest)                \
   X(RuxVM_RegistryKeyExistsInGuest) X(RuxVM_DeleteRegistryKeyInGuest)                     \
   X(RuxVM_IsNamedDeviceConnected) X(RuxVM_TypeKeystrokesInGuest)                          \
   X(RuxVM_SendMouseEventToGuest) X(RuxVM_ConnectNamedDevice) X(RuxVM_AddRollingTier)       \
   X(RuxVM_RemoveRollingTier) X(RuxVM_ListRollingTier) X(RuxHost_OpenVM)                   \
   X(RuxVM_AddTimeMarker) X(RuxSnapshot_GetNumChildrenEx) X(RuxSnapshot_GetChildEx)

enum RuxWrapperSlot {
#define RUX_WRAPPER_SLOT(name) RUX_SLOT_##name,
   RUX_WRAPPER_FUNCTIONS(RUX_WRAPPER_SLOT)
#undef RUX_WRAPPER_SLOT
   RUX_WRAPPER_FUNCTION_COUNT
};

static_assert(RUX_WRAPPER_FUNCTION_COUNT == 123, "the implementation library's 123 names");
