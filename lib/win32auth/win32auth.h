/*
 * win32auth.h --
 *
 *    The authorization service (which starts VM processes on behalf of
 *    users) as a process it serves uses it: opening files and devices,
 *    and one request line with its reply over the service's pipe.
 *
 *    A VM process the service started has the service's pipe name in the
 *    environment variable PELQAR_AUTHD_PIPE for its thread notices. Requests
 *    connect, write one line and read one reply, each with a 90,000 ms
 *    time-out; a reply is the success word "OK" (possibly followed by
 *    data) or the error word and its message ("ERROR <message>").
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatFile;
struct PlatPipe;
typedef struct PlatToken PlatToken;

/* Results of the requests a host program makes of the service. */
enum {
   WIN32AUTH_RESULT_OK = 0,
   WIN32AUTH_RESULT_NOT_RUNNING = 1,   /* the service's pipe cannot be reached */
   WIN32AUTH_RESULT_DENIED = 2,
   WIN32AUTH_RESULT_FAILED = 3,        /* the error buffer holds why */
   WIN32AUTH_RESULT_BUSY = 4,
};

/* The pipe the service listens on. */
#define WIN32AUTH_SERVICE_PIPE "\\\\.\\pipe\\pelqar-authdpipe"

/* Whether text begins with prefix (compared over the prefix's length). */
bool Win32Auth_HasPrefix(const char *prefix, const char *text);

/*
 * Opens the service's pipe: up to three rounds of a 5,000 ms wait for an
 * instance and an open, a busy pipe starting the next round. 0 with the
 * pipe in *pipe; otherwise "<product> could not connect to the Pelqar
 * Authorization Service for the following reason: <system text>" in
 * error and 2 (access denied), 4 (busy) or 1.
 */
int Win32Auth_ConnectAuthService(PlatPipe **pipe, char *error, size_t errorSize);

/*
 * The exec request: word, then per argument after the program path
 * (argv[0], not sent) a blank and the argument, in double quotes when it
 * holds a blank; one holding a quote or a tab is quoted so the service's
 * split of the line gives it back whole. A new string, or NULL with the
 * localized message in error.
 */
char *W32AuthMakeCmdline(const char *word, int argc, const char *const *argv, char *error,
                         size_t errorSize);

/*
 * Sends the exec request over pipe and reads the reply: 0 for "OK...",
 * else 3 with the localized message in error.
 */
int W32AuthConnectionLaunch(const char *const *argv, PlatPipe *pipe, char *error,
                            size_t errorSize, const char *word, int argc);

/*
 * Has the service start the VM process with argv (program path first;
 * the service picks the program by the word "vmexec", or "vmexecdebug"
 * when debug): the connection's or the launch's result.
 */
int Win32Auth_ExecVMProcess(int argc, const char *const *argv, bool debug, char *error,
                            size_t errorSize);

/* Securable kinds. */
enum {
   WIN32AUTH_SECURABLE_FILE = 2155,
   WIN32AUTH_SECURABLE_DEVICE = 2156,
   WIN32AUTH_SECURABLE_OTHER = 2157,
};

/*
 * Whether this process was started by the service with its pipe in the
 * environment (PELQAR_AUTHD_PIPE): it then tells the service of its threads.
 */
bool Win32Auth_UseAuthService(void);

/* The product's user group; the host group PELQAR_USER_GROUP names stands for it. */
#define WIN32AUTH_USER_GROUP "__pelqar__"

/* The name of the host group that stands for the user group (a new string). */
char *Win32Auth_UserGroupName(void);

/*
 * Whether the token's user belongs to the user group: true when the test
 * could be made, with the answer in *member; false with a new message in
 * *error (the group is not known here, the token is bad).
 */
bool Win32Auth_CheckGroupMembership(char **error, PlatToken *token, bool *member);

/*
 * Whether this process opens secured objects itself: not when the user
 * preference "authd.forceUseForStandaloneQOR" is set, else when its user
 * belongs to the user group.
 */
bool Win32Auth_MayOpenDirectly(void);

/*
 * Opens a secured object (CreateFileW's arguments). A process that may
 * open directly does: kinds 2155 and 2156 as files, 2157 (a named
 * kernel object, of which this host has none that is a file) not found;
 * another kind stops the process. Otherwise, or when the direct open
 * failed for another reason than "not found" (2), the service opens it
 * ("opensecurable<path>|<kind> <access> <share> <disposition> <flags>
 * <pid>") and hands the file over with its "TOKEN <hex>" reply. NULL on
 * failure with the last error: the system's, else 2 (service not
 * running), 5 (denied), 170 (busy) or 31; the reason is logged.
 */
PlatFile *Win32Auth_OpenSecurable(int kind, const char *path, uint32_t access, uint32_t shareMode,
                                  uint32_t disposition, uint32_t flagsAndAttributes);

/*
 * Checks a password by logging the account ("DOMAIN\\user" or "user") on:
 * the interactive, batch and network logon types in turn (the next when
 * one is not granted). A primary token of the account (close with
 * PlatAccess_CloseToken), or NULL with the reason logged.
 */
PlatToken *Win32Auth_LogonUser(const char *account, const char *password);

/*
 * Sends request (one line, no line end) to the service and reads its
 * reply. True with the reply (a new string) in *reply; false with a new
 * message in *error ("WriteFile failed (code %d)", "WriteFile failed to
 * send required bytes (sent:%d required:%d)", "ReadFile failed (code
 * %d)", or why the pipe could not be opened). The Windows error stays
 * the last error.
 */
bool Win32Auth_Transact(const char *request, char **reply, char **error);

/*
 * Tells the service about a new thread of this process: true for the
 * success reply; otherwise *error (a new string) holds the service's
 * message, "Unknown response \"<reply>\"." or the failure of the pipe.
 */
bool Win32Auth_NotifyThread(uint32_t nativeThreadId, char **error);

/* Results of Win32Auth_ExecVMProcess. */
enum {
   WIN32AUTH_EXEC_STARTED = 0,
   WIN32AUTH_EXEC_UNREACHABLE = 1,
   WIN32AUTH_EXEC_ACCESS_DENIED = 2,
   WIN32AUTH_EXEC_FAILED = 3,
   WIN32AUTH_EXEC_BUSY = 4,
};


/*
 * The run-as accounts of virtual machines, one per configuration path,
 * kept protected in the registry (HKEY_LOCAL_MACHINE, the product's key
 * "\AccountInfo", a binary value named after the path) under a key only
 * the administrators may open. Flags: bit 0 runs the machine as the
 * local system account. The record holds a random word, the marker, the
 * flags, the name and password lengths, then the name and the password
 * with their NULs, zero-padded to name length + max(password length,
 * 35) + 25 bytes, sealed by the data-protection calls (machine scope)
 * with the description and the entropy value below.
 */
#define WIN32AUTH_ACCOUNT_DESCRIPTION "Pelqar Internal Program Data Ver 0.1"
enum : uint32_t {
   WIN32AUTH_ACCOUNT_MARKER = 0x41515052u,   /* "RPQA" read little-endian */
   WIN32AUTH_ACCOUNT_ENTROPY_BYTES = 100,
};

/* Stores (or replaces) the account of cfgPath; false after logging why. */
bool AccountInfo_Store(const char *cfgPath, uint32_t flags, const char *name,
                       const char *password);

/*
 * The account of cfgPath: 1 with the flags and new copies of the name and
 * the password (wipe the password before freeing it), 0 when none is
 * stored (or the key cannot be opened), -1 when the stored value cannot
 * be read, opened or checked.
 */
int AccountInfo_Retrieve(const char *cfgPath, uint32_t *flags, char **name, char **password);

/* Deletes the account of cfgPath; false when there is none or it cannot be deleted. */
bool AccountInfo_Delete(const char *cfgPath);
