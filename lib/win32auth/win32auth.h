/*
 * win32auth.h --
 *
 *    The authorization service (which starts VM processes on behalf of
 *    users) as a process it serves uses it: opening files and devices,
 *    and one request line with its reply over the service's pipe.
 *
 *    A process uses the service when it was started with the service's
 *    pipe name in the environment variable PELQAR_AUTHD_PIPE. Requests
 *    connect, write one line and read one reply, each with a 90,000 ms
 *    time-out; a reply is the success word "OK" (possibly followed by
 *    data) or the error word and its message ("ERROR <message>").
 */
#pragma once

#include <cstdint>

struct PlatFile;

/* Securable kinds. */
enum {
   WIN32AUTH_SECURABLE_FILE = 2155,
   WIN32AUTH_SECURABLE_DEVICE = 2156,
   WIN32AUTH_SECURABLE_OTHER = 2157,
};

/* Whether this process goes through the authorization service. */
bool Win32Auth_UseAuthService(void);

/*
 * Opens a securable: files and devices directly (CreateFileW's
 * arguments) unless the process must go through the service; a direct
 * open that fails with "not found" (2) fails at once. Opens through the
 * service are not served here: they fail with a log line. NULL on
 * failure, the Windows error as the last error. A kind outside 2155-2157
 * stops the process.
 */
PlatFile *Win32Auth_OpenSecurable(int kind, const char *path, uint32_t access, uint32_t shareMode,
                                  uint32_t disposition, uint32_t flagsAndAttributes);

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
