/*
 * ruxWrapperStubs.cpp --
 *
 *    The forwarding stubs of the automation API: one per API function,
 *    with its prototype (tamblor/ruxApi.h), sending the call to the
 *    implementation library that serves it and answering as the API does
 *    when it cannot. The table below is the list of stubs, one line each,
 *    by family:
 *
 *       A  by handle, returns RuxError: 0 -> RUX_E_INVALID_HANDLE; an error
 *          handle -> its error; no library -> "Cannot find library for
 *          handle %d." and RUX_E_INVALID_HANDLE; no function -> "No such
 *          function '...' for version %d" and RUX_E_NOT_SUPPORTED.
 *       B  by handle, asynchronous: the same failures become a job that
 *          RuxJob_OnFinishAsynchOpWithHandle finishes at once.
 *       C  by handle, no error result: 0 and error handles do nothing; a
 *          missing library or function is only logged; a value is 0.
 *       D  no handle: served by the current library.
 *
 *    Stubs take no lock; the handle lookup holds the wrapper mutex briefly
 *    and the call into the library runs on the caller's thread unlocked.
 */
#include <cstdarg>

#include "lib/ruxWrapper/ruxWrapper.h"
#include "log/log.h"

namespace {

/* The family-A/B lookup: the function of slot for handle, or NULL with *error. */
void *
RuxStubFind(RuxHandle handle, int slot, RuxError *error)
{
   if (handle == RUX_INVALID_HANDLE) {
      *error = RUX_E_INVALID_HANDLE;
      return nullptr;
   }
   if (RuxWrapper_IsErrorHandle(handle)) {
      *error = RuxWrapper_ErrorFromHandle(handle);
      return nullptr;
   }
   RuxWrapperLibrary *library = RuxWrapper_LibraryForHandle(handle);
   if (library == nullptr) {
      Log_Message("Cannot find library for handle %d.\n", (int)handle);
      *error = RUX_E_INVALID_HANDLE;
      return nullptr;
   }
   void *fn = library->functions[slot];
   if (fn == nullptr) {
      Log_Message("No such function '%s' for version %d\n", RuxWrapper_FunctionNames[slot],
                  library->apiVersion);
      *error = RUX_E_NOT_SUPPORTED;
      return nullptr;
   }
   *error = RUX_OK;
   return fn;
}

/* The family-C lookup: as family A, but 0 and error handles are silent. */
void *
RuxStubFindQuiet(RuxHandle handle, int slot)
{
   if (handle == RUX_INVALID_HANDLE || RuxWrapper_IsErrorHandle(handle)) {
      return nullptr;
   }
   RuxError error;
   return RuxStubFind(handle, slot, &error);
}

/* The family-D lookup in the current library; logs with the stub's name. */
void *
RuxStubFindCurrent(int slot)
{
   RuxWrapperLibrary *library = RuxWrapper_CurrentLibrary();
   if (library == nullptr) {
      Log_Message("No implementation libraries loaded, cannot call '%s'\n",
                  RuxWrapper_FunctionNames[slot]);
      return nullptr;
   }
   if (library->functions[slot] == nullptr) {
      Log_Message("no such function '%s' for version %d\n", RuxWrapper_FunctionNames[slot],
                  library->apiVersion);
   }
   return library->functions[slot];
}

typedef void (*RuxImplOnFinishFn)(RuxHandle job, RuxHandle result, RuxError error, int32_t id,
                                  RuxHandle handle);

}  // namespace

/* Each stub's prototype must be the API's own: a mismatch would make it a second overload. */
#define RUX_STUB_CHECK(name) [[maybe_unused]] static constexpr auto ruxStubCheck_##name = &::name;

#define RUX_STUB_A(name, params, args)                                  \
   RuxError name params                                                 \
   {                                                                    \
      typedef RuxError(*Fn) params;                                     \
      RuxError error;                                                   \
      Fn fn = (Fn)RuxStubFind(handle, RUX_SLOT_##name, &error);         \
      return fn != nullptr ? fn args : error;                           \
   }                                                                    \
   RUX_STUB_CHECK(name)

#define RUX_STUB_A_VARGS(name, implName, params, fixedArgs, lastFixed)  \
   RuxError name params                                                 \
   {                                                                    \
      RuxError error;                                                   \
      void *fn = RuxStubFind(handle, RUX_SLOT_##implName, &error);      \
      if (fn == nullptr) {                                              \
         return error;                                                  \
      }                                                                 \
      va_list args;                                                     \
      va_start(args, lastFixed);                                        \
      error = ((decltype(&::implName))fn) fixedArgs;                    \
      va_end(args);                                                     \
      return error;                                                     \
   }                                                                    \
   RUX_STUB_CHECK(name)

#define RUX_STUB_B(name, params, args)                                  \
   RuxHandle name params                                                \
   {                                                                    \
      typedef RuxHandle(*Fn) params;                                    \
      RuxError error;                                                   \
      Fn fn = (Fn)RuxStubFind(handle, RUX_SLOT_##name, &error);         \
      return fn != nullptr ? fn args                                    \
                           : RuxJob_OnFinishAsynchOpWithHandle(callback, clientData, error); \
   }                                                                    \
   RUX_STUB_CHECK(name)

#define RUX_STUB_C_VOID(name, params, args)                             \
   void name params                                                     \
   {                                                                    \
      typedef void(*Fn) params;                                         \
      Fn fn = (Fn)RuxStubFindQuiet(handle, RUX_SLOT_##name);            \
      if (fn != nullptr) {                                              \
         fn args;                                                       \
      }                                                                 \
   }                                                                    \
   RUX_STUB_CHECK(name)

#define RUX_STUB_C_VALUE(type, name, params, args)                      \
   type name params                                                     \
   {                                                                    \
      typedef type(*Fn) params;                                         \
      Fn fn = (Fn)RuxStubFindQuiet(handle, RUX_SLOT_##name);            \
      return fn != nullptr ? fn args : (type)0;                         \
   }                                                                    \
   RUX_STUB_CHECK(name)

#define H RuxHandle handle
#define CB RuxEventProc callback, void *clientData

/* Family A. */
RUX_STUB_A_VARGS(Rux_GetProperties, Rux_GetPropertiesVargs, (H, int32_t firstId, ...),
                 (handle, firstId, args), firstId)
RUX_STUB_A_VARGS(Rux_SetProperties, Rux_SetPropertiesVargs, (H, int32_t firstId, ...),
                 (handle, firstId, args), firstId)
RUX_STUB_A_VARGS(RuxJob_Wait, RuxJob_WaitVargs, (H, int32_t firstId, ...), (handle, firstId, args),
                 firstId)
RUX_STUB_A_VARGS(RuxJob_GetNthProperties, RuxJob_GetNthPropertiesVargs,
                 (H, int index, int32_t firstId, ...), (handle, index, firstId, args), firstId)
RUX_STUB_A_VARGS(RuxPropertyList_AllocPropertyList, RuxPropertyList_AllocPropertyListVargs,
                 (H, RuxHandle *result, int32_t firstId, ...), (handle, result, firstId, args),
                 firstId)
RUX_STUB_A(Rux_GetPropertyType, (H, int32_t id, int32_t *type), (handle, id, type))
RUX_STUB_A(RuxJob_GetError, (H), (handle))
RUX_STUB_A(RuxJob_CheckCompletion, (H, bool *complete), (handle, complete))
RUX_STUB_A(RuxVM_GetNumRootSnapshots, (H, int *result), (handle, result))
RUX_STUB_A(RuxVM_GetRootSnapshot, (H, int index, RuxHandle *snapshot), (handle, index, snapshot))
RUX_STUB_A(RuxVM_GetCurrentSnapshot, (H, RuxHandle *snapshot), (handle, snapshot))
RUX_STUB_A(RuxVM_GetNamedSnapshot, (H, const char *name, RuxHandle *snapshot),
           (handle, name, snapshot))
RUX_STUB_A(RuxSnapshot_GetNumChildren, (H, int *count), (handle, count))
RUX_STUB_A(RuxSnapshot_GetChild, (H, int index, RuxHandle *child), (handle, index, child))
RUX_STUB_A(RuxSnapshot_GetParent, (H, RuxHandle *parent), (handle, parent))
RUX_STUB_A(RuxVM_AttachUI, (H, int32_t options), (handle, options))
RUX_STUB_A(Rux_SubscribeToEvents, (H, int eventType, CB), (handle, eventType, callback, clientData))
RUX_STUB_A(Rux_CancelEventSubscription, (H, int eventType, CB),
           (handle, eventType, callback, clientData))

/* Family B. */
RUX_STUB_B(RuxHost_RegisterVM, (H, const char *path, CB), (handle, path, callback, clientData))
RUX_STUB_B(RuxHost_UnregisterVM, (H, const char *path, CB), (handle, path, callback, clientData))
RUX_STUB_B(RuxHost_FindItems, (H, int32_t searchType, RuxHandle searchCriteria, int32_t timeout, CB),
           (handle, searchType, searchCriteria, timeout, callback, clientData))
RUX_STUB_B(RuxVM_OpenEx, (H, const char *path, int32_t options, RuxHandle propertyList, CB),
           (handle, path, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_PowerOn, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_PowerOff, (H, int32_t options, CB), (handle, options, callback, clientData))
RUX_STUB_B(RuxVM_Reset, (H, int32_t options, CB), (handle, options, callback, clientData))
RUX_STUB_B(RuxVM_Suspend, (H, int32_t options, CB), (handle, options, callback, clientData))
RUX_STUB_B(RuxVM_Delete, (H, uint32_t options, CB), (handle, options, callback, clientData))
RUX_STUB_B(RuxVM_WaitForToolsInGuest, (H, int32_t timeout, CB),
           (handle, timeout, callback, clientData))
RUX_STUB_B(RuxVM_LoginInGuest, (H, const char *user, const char *password, int32_t options, CB),
           (handle, user, password, options, callback, clientData))
RUX_STUB_B(RuxVM_LogoutFromGuest, (H, CB), (handle, callback, clientData))
RUX_STUB_B(RuxVM_RunProgramInGuest,
           (H, const char *program, const char *commandLine, int32_t options,
            RuxHandle propertyList, CB),
           (handle, program, commandLine, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_ListProcessesInGuest, (H, int32_t options, CB),
           (handle, options, callback, clientData))
RUX_STUB_B(RuxVM_KillProcessInGuest, (H, uint64_t pid, int32_t options, CB),
           (handle, pid, options, callback, clientData))
RUX_STUB_B(RuxVM_RunScriptInGuest,
           (H, const char *interpreter, const char *script, int32_t options,
            RuxHandle propertyList, CB),
           (handle, interpreter, script, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_OpenUrlInGuest, (H, const char *url, int32_t windowState, RuxHandle propertyList, CB),
           (handle, url, windowState, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_CopyFileFromHostToGuest,
           (H, const char *from, const char *to, int32_t options, RuxHandle propertyList, CB),
           (handle, from, to, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_CopyFileFromGuestToHost,
           (H, const char *from, const char *to, int32_t options, RuxHandle propertyList, CB),
           (handle, from, to, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_DeleteFileInGuest, (H, const char *path, CB), (handle, path, callback, clientData))
RUX_STUB_B(RuxVM_FileExistsInGuest, (H, const char *path, CB), (handle, path, callback, clientData))
RUX_STUB_B(RuxVM_RenameFileInGuest,
           (H, const char *from, const char *to, int32_t options, RuxHandle propertyList, CB),
           (handle, from, to, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_CreateTempFileInGuest, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_ListDirectoryInGuest, (H, const char *path, int32_t options, CB),
           (handle, path, options, callback, clientData))
RUX_STUB_B(RuxVM_CreateDirectoryInGuest, (H, const char *path, RuxHandle propertyList, CB),
           (handle, path, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_DeleteDirectoryInGuest, (H, const char *path, int32_t options, CB),
           (handle, path, options, callback, clientData))
RUX_STUB_B(RuxVM_DirectoryExistsInGuest, (H, const char *path, CB),
           (handle, path, callback, clientData))
RUX_STUB_B(RuxVM_GetFileInfoInGuest, (H, const char *path, CB), (handle, path, callback, clientData))
RUX_STUB_B(RuxVM_WaitForUserActionInGuest,
           (H, int32_t actionType, int32_t timeout, RuxHandle propertyList, CB),
           (handle, actionType, timeout, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_RemoveSnapshot, (H, RuxHandle snapshot, int32_t options, CB),
           (handle, snapshot, options, callback, clientData))
RUX_STUB_B(RuxVM_RevertToSnapshot, (H, RuxHandle snapshot, int32_t options, RuxHandle propertyList, CB),
           (handle, snapshot, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_CreateSnapshot,
           (H, const char *name, const char *description, int32_t options, RuxHandle propertyList,
            CB),
           (handle, name, description, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_UpgradeVirtualHardware, (H, int32_t options, CB),
           (handle, options, callback, clientData))
RUX_STUB_B(RuxVM_InstallTools, (H, int32_t options, const char *commandLine, CB),
           (handle, options, commandLine, callback, clientData))
RUX_STUB_B(RuxVM_GetNumSharedFolders, (H, CB), (handle, callback, clientData))
RUX_STUB_B(RuxVM_GetSharedFolderState, (H, int index, CB), (handle, index, callback, clientData))
RUX_STUB_B(RuxVM_SetSharedFolderState, (H, const char *share, const char *hostPath, int32_t flags, CB),
           (handle, share, hostPath, flags, callback, clientData))
RUX_STUB_B(RuxVM_AddSharedFolder, (H, const char *share, const char *hostPath, int32_t flags, CB),
           (handle, share, hostPath, flags, callback, clientData))
RUX_STUB_B(RuxVM_RemoveSharedFolder, (H, const char *share, int32_t flags, CB),
           (handle, share, flags, callback, clientData))
RUX_STUB_B(RuxVM_EnableSharedFolders, (H, bool enabled, int32_t options, CB),
           (handle, enabled, options, callback, clientData))
RUX_STUB_B(RuxVM_ReadVariable, (H, int32_t type, const char *name, int32_t options, CB),
           (handle, type, name, options, callback, clientData))
RUX_STUB_B(RuxVM_WriteVariable,
           (H, int32_t type, const char *name, const char *value, int32_t options, CB),
           (handle, type, name, value, options, callback, clientData))
RUX_STUB_B(RuxVM_BeginRecording,
           (H, const char *name, const char *description, int32_t options, RuxHandle propertyList,
            CB),
           (handle, name, description, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_EndRecording, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_BeginReplay, (H, RuxHandle snapshot, int32_t options, RuxHandle propertyList, CB),
           (handle, snapshot, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_EndReplay, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_Pause, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_Unpause, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_Clone,
           (H, RuxHandle snapshot, int32_t cloneType, const char *dest, int32_t options,
            RuxHandle propertyList, CB),
           (handle, snapshot, cloneType, dest, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_AttachDebugger, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))
RUX_STUB_B(RuxVM_SendDebuggerCommand,
           (H, int32_t options, RuxHandle propertyList, const char *command, int32_t length, CB),
           (handle, options, propertyList, command, length, callback, clientData))
RUX_STUB_B(RuxVM_DetachDebugger, (H, int32_t options, RuxHandle propertyList, CB),
           (handle, options, propertyList, callback, clientData))

/* Family C. */
RUX_STUB_C_VOID(Rux_ReleaseHandle, (H), (handle))
RUX_STUB_C_VOID(Rux_AddRefHandle, (H), (handle))
RUX_STUB_C_VOID(RuxHost_Disconnect, (H), (handle))
RUX_STUB_C_VOID(Rux_ReleaseHandleImpl, (H, void *file, int line), (handle, file, line))
RUX_STUB_C_VALUE(int, Rux_GetHandleType, (H), (handle))
RUX_STUB_C_VALUE(int, RuxJob_GetNumProperties, (H, int32_t id), (handle, id))
RUX_STUB_C_VALUE(bool, Rux_IsHandleValid, (H), (handle))

#undef H
#undef CB

/* Family D. */
RuxHandle
RuxJob_CreateJobWithCallback(RuxEventProc callback, void *clientData)
{
   auto fn = (decltype(&::RuxJob_CreateJobWithCallback))RuxStubFindCurrent(
      RUX_SLOT_RuxJob_CreateJobWithCallback);
   return fn != nullptr ? fn(callback, clientData) : RUX_INVALID_HANDLE;
}

void
Rux_FreeBuffer(void *buffer)
{
   auto fn = (decltype(&::Rux_FreeBuffer))RuxStubFindCurrent(RUX_SLOT_Rux_FreeBuffer);
   if (fn != nullptr) {
      fn(buffer);
   }
}

RuxError
Rux_CreateTemporaryObject(int32_t type, RuxHandle *out)
{
   auto fn = (decltype(&::Rux_CreateTemporaryObject))RuxStubFindCurrent(
      RUX_SLOT_Rux_CreateTemporaryObject);
   return fn != nullptr ? fn(type, out) : RUX_E_NOT_SUPPORTED;
}

const char *
Rux_GetErrorText(RuxError error, const char *locale)
{
   auto fn = (decltype(&::Rux_GetErrorText))RuxStubFindCurrent(RUX_SLOT_Rux_GetErrorText);
   if (fn != nullptr) {
      return fn(error, locale);
   }
   switch (error) {
   case RUX_E_NOT_SUPPORTED:
      return "The operation is not supported for the specified parameters";
   case RUX_E_WRAPPER_BENCHRA_NOT_INSTALLED:
      return "Service type RUX_SERVICEPROVIDER_PELQAR_BENCHRA was specified, but not installed";
   case RUX_E_WRAPPER_VERSION_NOT_FOUND:
      return "The specified version was not found";
   case RUX_E_WRAPPER_SERVICEPROVIDER_NOT_FOUND:
      return "The specified service provider was not found";
   default:
      return "Unrecognized errcode";
   }
}

RuxHandle
RuxJob_OnFinishAsynchOpWithHandle(RuxEventProc callback, void *clientData, RuxError error)
{
   auto finish = (RuxImplOnFinishFn)RuxStubFindCurrent(RUX_SLOT_RuxJob_OnFinishAsynchOpWithHandle);
   if (finish == nullptr) {
      return RUX_INVALID_HANDLE;
   }
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == RUX_INVALID_HANDLE) {
      return job;
   }
   finish(job, RUX_INVALID_HANDLE, error, RUX_PROPERTY_JOB_RESULT_HANDLE, RUX_INVALID_HANDLE);
   return job;
}

/* Special stubs. */
RuxHandle
RuxHost_Connect(int32_t apiVersion, int32_t hostType, const char *hostName, int32_t hostPort,
                const char *userName, const char *password, int32_t options,
                RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   int revision = apiVersion;
   RuxError error = RUX_OK;
   RuxWrapperLibrary *library = RuxWrapper_SelectLibrary(hostType, &revision, hostName, 0, &error);
   if (library == nullptr) {
      Log_Message("No Rux library found for provider %d revision %d\n", hostType, revision);
      return RuxWrapper_MakeErrorHandle(error);
   }
   auto fn = (decltype(&::RuxHost_Connect))library->functions[RUX_SLOT_RuxHost_Connect];
   if (fn == nullptr) {
      Log_Message("no such function 'RuxHost_Connect' for version %d\n", apiVersion);
      return RuxWrapper_MakeErrorHandle(RUX_E_NOT_SUPPORTED);
   }
   return fn(revision, hostType, hostName, hostPort, userName, password, options, propertyList,
             callback, clientData);
}

void
Rux_PumpEvents(RuxHandle handle, int32_t options)
{
   if (handle != RUX_INVALID_HANDLE) {
      auto fn = (decltype(&::Rux_PumpEvents))RuxStubFindQuiet(handle, RUX_SLOT_Rux_PumpEvents);
      if (fn != nullptr) {
         fn(handle, options);
      }
      return;
   }
   RuxWrapperLibrary *library = RuxWrapper_LastLoadedLibrary();
   if (library == nullptr) {
      Log_Message("No implementation libraries loaded, cannot call 'Rux_PumpEvents'\n");
      return;
   }
   auto fn = (decltype(&::Rux_PumpEvents))library->functions[RUX_SLOT_Rux_PumpEvents];
   if (fn == nullptr) {
      Log_Message("no such function 'Rux_PumpEvents' in library version %d\n", library->apiVersion);
      return;
   }
   fn(RUX_INVALID_HANDLE, options);
}

namespace {

/*
 * Step 1 of RuxVM_Open and RuxHost_OpenVM: the host's RuxHost_OpenVM, or
 * NULL; *error is 0 when the caller may fall back to RuxVM_Open.
 */
decltype(&::RuxHost_OpenVM)
RuxStubFindOpenVM(RuxHandle host, RuxError *error)
{
   auto fn = (decltype(&::RuxHost_OpenVM))RuxStubFind(host, RUX_SLOT_RuxHost_OpenVM, error);
   if ((*error & 0xFFFF) == RUX_E_NOT_SUPPORTED) {
      *error = RUX_OK;
      fn = nullptr;
   }
   return fn;
}

/* The plain RuxVM_Open by the family-B rules. */
RuxHandle
RuxStubPlainOpen(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   RuxError error;
   auto fn = (decltype(&::RuxVM_Open))RuxStubFind(host, RUX_SLOT_RuxVM_Open, &error);
   return fn != nullptr ? fn(host, path, callback, clientData)
                        : RuxJob_OnFinishAsynchOpWithHandle(callback, clientData, error);
}

}  // namespace

RuxHandle
RuxVM_Open(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   RuxError error;
   auto openVM = RuxStubFindOpenVM(host, &error);
   if (error != RUX_OK) {
      return RuxJob_OnFinishAsynchOpWithHandle(callback, clientData, error);
   }
   if (openVM != nullptr) {
      return openVM(host, path, 0, RUX_INVALID_HANDLE, callback, clientData);
   }
   return RuxStubPlainOpen(host, path, callback, clientData);
}

RuxHandle
RuxHost_OpenVM(RuxHandle host, const char *path, int32_t options, RuxHandle propertyList,
               RuxEventProc callback, void *clientData)
{
   RuxError error;
   auto openVM = RuxStubFindOpenVM(host, &error);
   if (error != RUX_OK) {
      return RuxJob_OnFinishAsynchOpWithHandle(callback, clientData, error);
   }
   if (openVM != nullptr) {
      return openVM(host, path, options, propertyList, callback, clientData);
   }
   if (options == 0 && propertyList == RUX_INVALID_HANDLE) {
      return RuxStubPlainOpen(host, path, callback, clientData);
   }
   return RuxJob_OnFinishAsynchOpWithHandle(callback, clientData, RUX_E_NOT_SUPPORTED);
}
