/*
 * win32u.h --
 *
 *    The system's UTF-8 wrappers of Win32 calls: every string argument is
 *    UTF-8, every string result comes back in UTF-8. Two result forms:
 *
 *    - new-string wrappers return a new string (free() it), NULL on
 *      failure with the last error set;
 *    - buffer wrappers (the *Buf forms) mirror the narrow Windows call:
 *      with a NULL buffer or size 0 they return the length needed
 *      including the terminator; otherwise they copy the text and return
 *      what the narrow call returns. A result that does not fit the
 *      caller's buffer stops the process ("NOT_IMPLEMENTED"): callers size
 *      their buffers first.
 *
 *    Failures report what the wrapped call reports: its result and the
 *    thread's last error (platform/platError.h). The run-time library
 *    wrappers are in misc/win32uPosix.h, the registry wrappers in
 *    misc/win32uRegistry.h and the helpers built on these in
 *    misc/win32util_misc.h; this header brings in the first and the last.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "misc/win32uPosix.h"
#include "misc/win32util_misc.h"
#include "platform/platDynLib.h"
#include "platform/platEvent.h"
#include "platform/platFile.h"
#include "platform/platFileMapping.h"
#include "platform/platHostFacts.h"
#include "platform/platPath.h"
#include "platform/platProcess.h"
#include "platform/platRandom.h"
#include "platform/platResource.h"

/* Sends text to the debugger output; text that is not US-ASCII goes escaped. */
void Win32U_OutputDebugString(const char *text);

/*
 * GetModuleHandleW: the handle (base address) of a module loaded in the
 * process, NULL for the executable itself. A name with a separator is a
 * path (either syntax) compared with each module's file; a bare name is
 * compared, without regard to ASCII case, with each module's file name
 * (the executable's included). NULL with ERROR_MOD_NOT_FOUND when no
 * loaded module matches. No load is counted.
 */
void *Win32U_GetModuleHandle(const char *name);

/* SetCurrentDirectoryW: the process's current directory. */
bool Win32U_SetCurrentDirectory(const char *path);

/*
 * LoadLibraryExW. file must be NULL. Of the flags, the search-order ones
 * (LOAD_WITH_ALTERED_SEARCH_PATH and the LOAD_LIBRARY_SEARCH_* set) are
 * accepted and leave the search to this host's loader; the ones that load
 * a library without running it (as data, as an image resource, without
 * resolving its references) are refused with 87, since this host's loader
 * always runs what it loads. Free with PlatDynLib_Free.
 */
PlatModule Win32U_LoadLibraryEx(const char *path, void *file, uint32_t flags);
PlatModule Win32U_LoadLibrary(const char *path);

/*
 * The module that contains an address: the base of the executable or
 * shared object it lies in; NULL with ERROR_MOD_NOT_FOUND when none does.
 */
void *Win32U_GetModuleHandleFromAddress(const void *address);

/* The file of a module (NULL: the running program) as a new string. */
char *Win32U_GetModuleFileName(void *module);

/*
 * FindFirstChangeNotificationW: the path is given the "\\?\" prefix
 * first (when it lacks it). 0 with the last error on failure.
 */
PlatHandle Win32U_FindFirstChangeNotification(const char *path, bool watchSubtree,
                                              uint32_t filter);

/* GetFullPathNameW as a new string. */
char *Win32U_GetFullPathName(const char *path);

/* FindFirstFileW: the find data stay wide; continue with PlatPath_FindNext. */
PlatFind *Win32U_FindFirstFile(const char *pattern, PlatFindData *data);

/* GetComputerNameExW of a name type (PLAT_COMPUTER_NAME_*) as a new string. */
char *Win32U_GetComputerNameEx(int nameType);

/* The NetBIOS name. */
char *Win32U_GetComputerName(void);

/* CreateDirectoryW; security attributes are accepted and ignored. */
bool Win32U_CreateDirectory(const char *path, const void *securityAttributes);

/* GetTempPathW: the temporary directory with a final separator. */
char *Win32U_GetTempPath(void);
uint32_t Win32U_GetTempPathBuf(uint32_t size, char *buffer);

/*
 * GetUserNameW as a new string. The buffer form takes the buffer's size
 * in bytes in *size and leaves there the length with the terminator; a
 * missing or too small buffer gives FALSE, ERROR_INSUFFICIENT_BUFFER and
 * the size needed.
 */
char *Win32U_GetUserName(void);
bool Win32U_GetUserNameBuf(char *buffer, uint32_t *size);

/* FormatMessageW flags. */
enum : uint32_t {
   FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100,
   FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200,
   FORMAT_MESSAGE_FROM_STRING = 0x0400,
   FORMAT_MESSAGE_FROM_HMODULE = 0x0800,
   FORMAT_MESSAGE_FROM_SYSTEM = 0x1000,
   FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000,
   FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF,
};

enum : uint32_t {
   LANG_USER_DEFAULT = 0x0400,
   LANG_ENGLISH_US = 0x0409,
   LOCALE_USER_DEFAULT = 0x0400,
   LOCALE_USE_CP_ACP = 0x40000000,
};

/*
 * FormatMessageW as a new string. Only languages 0, LANG_USER_DEFAULT and
 * 1033 are known; the caller's own FORMAT_MESSAGE_ALLOCATE_BUFFER or
 * FORMAT_MESSAGE_FROM_STRING, an argument list or another language stop
 * the process ("NOT_IMPLEMENTED"). NULL with the last error when there is
 * no such message.
 */
char *Win32U_FormatMessage(uint32_t flags, const void *source, uint32_t messageId,
                           uint32_t languageId, va_list *arguments);

/*
 * SHGetFolderPathW: the folder of a CSIDL (platform/platShellFolder.h)
 * in *path as a new string; returns the call's HRESULT.
 */
int32_t Win32U_SHGetFolderPath(void *window, int folder, void *token, uint32_t flags,
                               char **path);

/*
 * GetDateFormatW / GetTimeFormatW. Only LOCALE_USER_DEFAULT without
 * LOCALE_USE_CP_ACP is known; anything else stops the process. The buffer
 * forms return the length with the terminator (0 on failure).
 */
char *Win32U_GetDateFormat(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                           const char *format);
int Win32U_GetDateFormatBuf(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                            const char *format, char *buffer, int size);
char *Win32U_GetTimeFormat(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                           const char *format);
int Win32U_GetTimeFormatBuf(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                            const char *format, char *buffer, int size);

/* GetLongPathNameW; the buffer form returns the length without the terminator (0 on failure). */
char *Win32U_GetLongPathName(const char *path);
uint32_t Win32U_GetLongPathNameBuf(const char *path, char *buffer, uint32_t size);

/*
 * The narrow version record: 148 bytes up to the service-pack text, 156
 * with the extended fields.
 */
struct Win32UOSVersionInfo {
   uint32_t osVersionInfoSize;
   uint32_t majorVersion;
   uint32_t minorVersion;
   uint32_t buildNumber;
   uint32_t platformId;
   char csdVersion[128];
   uint16_t servicePackMajor;
   uint16_t servicePackMinor;
   uint16_t suiteMask;
   uint8_t productType;
   uint8_t reserved;
};

enum {
   WIN32U_OSVERSIONINFO_SIZE = 148,
   WIN32U_OSVERSIONINFOEX_SIZE = 156,
};

/*
 * GetVersionExW into the narrow record. Its size field must be 148 or
 * 156, else the process stops; FALSE (last error set) when the system
 * does not give the record of that size.
 */
bool Win32U_GetVersionEx(Win32UOSVersionInfo *info);

/* MessageBoxW (platform/platMessageBox.h): the id of the button that answered. */
int Win32U_MessageBox(void *window, const char *text, const char *caption, uint32_t type);

/* CryptAcquireContextW (platform/platRandom.h). */
bool Win32U_CryptAcquireContext(HCRYPTPROV *provider, const char *container,
                                const char *providerName, uint32_t providerType, uint32_t flags);

/*
 * CreateFileW (platform/platFile.h); security attributes are accepted and
 * ignored. A template file gives its attributes to a new file on Windows;
 * here new files take theirs from the flags only, so a template is refused
 * (87). NULL with the last error on failure.
 */
PlatFile *Win32U_CreateFile(const char *path, uint32_t access, uint32_t shareMode,
                            const void *securityAttributes, uint32_t disposition,
                            uint32_t flagsAndAttributes, PlatFile *templateFile);

/*
 * CreateFileMappingW backed by the page file: file must be -1
 * (INVALID_HANDLE_VALUE; a real file is refused with 87), the security
 * attributes are ignored. The caller reads the last error right after the
 * call: 183 when the name existed (the handle is then the existing
 * section's). NULL with the last error on failure.
 */
PlatFileMapping *Win32U_CreateNamedMapping(intptr_t file, const void *securityAttributes,
                                           uint32_t protection, uint32_t sizeHigh,
                                           uint32_t sizeLow, const char *name);

/* GetFileAttributesW and SetFileAttributesW. */
uint32_t Win32U_GetFileAttributes(const char *path);
bool Win32U_SetFileAttributes(const char *path, uint32_t attributes);

/* GetFileSecurityW (platform/platAccessControl.h): a self-relative descriptor. */
bool Win32U_GetFileSecurity(const char *path, uint32_t information, void *descriptor,
                            uint32_t length, uint32_t *needed);

/* GetDiskFreeSpaceW of a volume root; each out may be NULL. */
bool Win32U_GetDiskFreeSpace(const char *root, uint32_t *sectorsPerCluster,
                             uint32_t *bytesPerSector, uint32_t *freeClusters,
                             uint32_t *totalClusters);

/*
 * GetVolumeInformationW of a volume root. The names come back as new
 * strings (each out may be NULL; on failure they are NULL): the volume
 * label (volumes have none here: "") and the file system's name.
 */
bool Win32U_GetVolumeInformation(const char *root, char **volumeName, uint32_t *serialNumber,
                                 uint32_t *maxComponentLength, uint32_t *fileSystemFlags,
                                 char **fileSystemName);

/*
 * GetLogicalDriveStringsW: the number of drive roots ("C:\", ...) and in
 * *roots a new NULL-terminated array of new strings (free each and the
 * array); -1 with the last error on failure.
 */
int Win32U_GetLogicalDriveStrings(char ***roots);

/*
 * QueryDosDeviceW (platform/platVolume.h). The array form: the number of
 * names and a new NULL-terminated array of new strings in *targets, -1 on
 * failure. The buffer form: the names, each terminated, then an empty
 * string; returns the bytes stored, 0 with the last error on failure (122
 * when they do not fit).
 */
int Win32U_QueryDosDevice(const char *name, char ***targets);
uint32_t Win32U_QueryDosDeviceBuf(const char *name, char *buffer, uint32_t size);

/*
 * CreateProcessW (platform/platProcess.h); the security attributes are
 * accepted and ignored. The child's arguments are the command line split
 * as the Windows C run time splits it.
 */
bool Win32U_CreateProcess(const char *application, const char *commandLine,
                          const void *processAttributes, const void *threadAttributes,
                          bool inheritHandles, uint32_t creationFlags, const void *environment,
                          const char *currentDirectory, const PlatStartupInfo *startup,
                          PlatProcessInformation *info);

/*
 * WaitNamedPipeW ("\\.\pipe\NAME"): true once an instance can take a
 * client; false with 2 when no such pipe exists, 121 when the time ran out.
 */
bool Win32U_WaitNamedPipe(const char *name, uint32_t timeoutMs);

/*
 * Opens a named kernel object by name. The objects that programs meet by
 * name this way are named events (platform/platEvent.h): the access and
 * inheritance are accepted and ignored. 0 with 2 when none has the name.
 */
PlatHandle Win32U_OpenNamedObject(uint32_t access, bool inherit, const char *name);

/* DeleteFileW. */
bool Win32U_DeleteFile(const char *path);

typedef struct PlatPipe PlatPipe;

/*
 * CreateNamedPipeW ("\\.\pipe\NAME"): a new unconnected instance, or
 * NULL with the last error. This host's pipes are duplex byte streams:
 * the open and pipe modes, the buffer sizes, the time-out and the
 * security attributes are accepted and ignored.
 */
PlatPipe *Win32U_CreateNamedPipe(const char *name, uint32_t openMode, uint32_t pipeMode,
                                 uint32_t maxInstances, uint32_t outSize, uint32_t inSize,
                                 uint32_t timeoutMs, const void *securityAttributes);

/*
 * CreateEventW, the named kernel object of the form (attributes, number,
 * number, name): a manual-reset flag and the initial state. The security
 * attributes are accepted and ignored. 0 with the last error on failure.
 */
PlatHandle Win32U_CreateNamedObject(const void *securityAttributes, uint32_t manualReset,
                                    uint32_t initialState, const char *name);

/*
 * FindResourceW: name and type are texts or identifiers below 0x10000
 * (platform/platResource.h), passed on as they are.
 */
const PlatResource *Win32U_FindResource(PlatModule module, const char *name, const char *type);

/* LoadIconW: the icon group resource of that name or identifier, or NULL. */
const PlatResource *Win32U_LoadUserResource(PlatModule module, const char *name);

/*
 * LoadStringW as a new UTF-8 text: asked with 256 UTF-16 units, doubled
 * while the answer fills the buffer; NULL when there is no such string.
 */
char *Win32U_LoadString(PlatModule module, uint32_t id);

/*
 * Win32U_LoadString copied into buffer (size bytes, always terminated,
 * never cutting a character); nothing is written when there is no such
 * string. A size of 0 or below stops the process.
 */
void Win32U_LoadStringToBuffer(PlatModule module, uint32_t id, char *buffer, int size);

/*
 * LookupAccountNameW on this machine: the account's SID as a new buffer
 * (free()), NULL with the last error (1332 for an unknown name).
 */
void *Win32U_LookupAccountName(const char *account);
