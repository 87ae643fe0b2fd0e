/*
 * ruxUtil.cpp --
 *
 *    Small services of the automation client (tamblor/ruxUtil.h).
 */
#include "tamblor/ruxUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/win32u.h"
#include "misc/win32uRegistry.h"
#include "platform/platEvent.h"
#include "platform/platPipe.h"
#include "platform/platProcess.h"
#include "platform/platRegistry.h"
#include "productState/productState.h"
#include "ssl/broker.h"
#include "unicode/unicode.h"
#include "vmdb/vmdb.h"

// Helpers for path text, process start, pipe probing, the product directory, VMDB subtree copies
// and host option names, which keep no state between calls. The path cleaners rewrite the caller's
// buffer in place, since their result is never longer than the input. The registry helpers return
// heap copies that the caller frees: the directory is the InstallPath value cut after its last
// separator. Failures come back as false, NULL or an error code.
void
RuxUtil_CleanPath(char *path)
{
   if (path == nullptr) {
      return;
   }
   if (strstr(path, "\\\\") != nullptr) {
      char *out = path;
      const char *in = path;
      if (in[0] == '\\' && in[1] == '\\') {
         *out++ = *in++;   /* a UNC prefix keeps its pair */
      }
      // Merging starts at rest, so the second backslash of a UNC prefix is kept and out[-1] cannot
      // reach in front of the buffer.
      char *rest = out;
      for (; *in != '\0'; in++) {
         if (*in == '\\' && out > rest && out[-1] == '\\') {
            continue;
         }
         *out++ = *in;
      }
      *out = '\0';
   }
   size_t len = strlen(path);
   // A drive root keeps its backslash because "C:" alone means the current directory of that
   // drive. The length test also leaves a lone backslash as it is.
   bool driveRoot = len == 3 && path[1] == ':' && path[2] == '\\' &&
                    ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
   if (len >= 2 && !driveRoot && path[len - 1] == '\\') {
      path[len - 1] = '\0';
   }
}

/* After the last '/', or when there is none after the last '\\'. */
const char *
RuxUtil_BaseName(const char *path)
{
   if (path == nullptr) {
      return "";
   }
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      slash = strrchr(path, '\\');
   }
   // The result points into the caller's text, so it must not be freed or outlive it.
   return slash != nullptr ? slash + 1 : path;
}

bool
RuxUtil_IsValidText(const char *text)
{
   return text == nullptr || Unicode_IsBufferValid(text, -1, STRING_ENCODING_UTF8);
}

bool
RuxUtil_RunProcess(const char *application, const char *commandLine, bool wait)
{
   PlatStartupInfo startup = {};
   startup.cb = 68;
   startup.stdInput = startup.stdOutput = startup.stdError = -1;
   PlatProcessInformation info = {};
   if (!Win32U_CreateProcess(application, commandLine, nullptr, nullptr, false, 0, nullptr,
                             nullptr, &startup, &info)) {
      return false;
   }
   bool ok = true;
   // Only a failed wait counts. The exit code of the program is not looked at.
   if (wait && PlatWait_One(info.process, INFINITE) == WAIT_FAILED) {
      ok = false;
   }
   // The close stands left of the &&, so both handles are closed even when an earlier step failed.
   ok = PlatHandle_Close(info.process) && ok;
   ok = PlatHandle_Close(info.thread) && ok;
   return ok;
}

bool
RuxUtil_PipeAvailable(uint32_t, const char *pipeName)
{
   if (pipeName == nullptr || pipeName[0] == '\0') {
      return false;
   }
   /*
    * Only whether the process's pipe is there: its second pipe has a word
    * of the process's own, which this test does not know.
    */
   return Pipe_OpenPeer(pipeName, nullptr, nullptr, nullptr, 0) == PIPE_PEER_OK;
}

char *
RuxConfig_ReadProductRegistryValue(const char *suffix)
{
   char keyName[512];
   snprintf(keyName, sizeof keyName, "%s%s", ProductState_GetRegistryKey(),
            suffix != nullptr ? suffix : "");
   HKEY key;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != 0) {
      return nullptr;
   }
   char value[257] = "";
   // One byte less than the buffer is offered, so a value that fills it still gets its NUL at
   // index 256.
   uint32_t size = 256;
   uint32_t type = 0;
   int32_t rc = Win32U_RegQueryValueEx(key, "InstallPath", nullptr, &type, (uint8_t *)value,
                                       &size);
   PlatReg_CloseKey(key);
   // Another type, such as REG_EXPAND_SZ, is treated like a missing value.
   if (rc != 0 || type != REG_SZ) {
      return nullptr;
   }
   value[256] = '\0';
   return strdup(value);
}

char *
RuxConfig_GetProductDirectory(const char *suffix)
{
   char *value = RuxConfig_ReadProductRegistryValue(suffix != nullptr ? suffix : "");
   if (value == nullptr) {
      return nullptr;
   }
   RuxUtil_CutToDirectory(value);
   return value;
}

void
RuxUtil_CutToDirectory(char *path)
{
   /* Volume and directory: everything up to and including the last separator. */
   char *slash = strrchr(path, '/');
   char *backslash = strrchr(path, '\\');
   char *last = slash > backslash ? slash : backslash;
   if (last != nullptr) {
      // The separator stays: "C:\dir\tools.exe" becomes "C:\dir\".
      last[1] = '\0';
   } else if (path[0] != '\0' && path[1] == ':') {
      // "C:file" becomes "C:".
      path[2] = '\0';
   } else {
      path[0] = '\0';
   }
}

RuxError
RuxVmdb_CopyAndAdvance(VmdbCtx *source, VmdbCtx *destination)
{
   int32_t counter = 0;
   // The copy runs before the counter is written, so it cannot put the old generation back.
   // Reading the counter must return exactly 0, while the copy and the write fail only on a
   // negative status.
   if (source == nullptr || destination == nullptr ||
       Vmdb_CopyTree(source, destination, RUX_VMDB_COPY_SOURCE, RUX_VMDB_COPY_DESTINATION) < 0 ||
       Vmdb_GetInt(source, RUX_VMDB_COPY_COUNTER_READ, &counter) != 0 ||
       Vmdb_SetInt(destination, RUX_VMDB_COPY_COUNTER_WRITE, counter + 1) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return RUX_OK;
}

int
RuxUtil_FormatHostOptions(char *buffer, size_t size, uint32_t options)
{
   static const struct {
      uint32_t bit;
      const char *name;
   } names[] = {
      {0x1, "DONT_CREATE_POLL_THREAD"}, {0x2, "NEVER_MOUNT_VMS"},  {0x8, "USE_EVENT_PUMP"},
      {0x10, "NO_VMNETMGR"},            {0x40, "DONT_INIT_LOGGING"}, {0x80, "DONT_INIT_COM"},
      {0x400, "0x400"},                 {0x800, "NEVER_USE_SYMLINKS"}, {0x1000, "0x1000"},
      {0x2000, "0x2000"},
   };
   if (buffer == nullptr || size == 0) {
      return 0;
   }
   buffer[0] = '\0';
   size_t used = 0;
   for (const auto &n : names) {
      // Bits without a row in the table leave no trace in the text.
      if ((options & n.bit) == 0) {
         continue;
      }
      int w = snprintf(buffer + used, size - used, "%s%s", used > 0 ? " | " : "", n.name);
      if (w < 0) {
         break;
      }
      // snprintf returns the length it wanted to write, which can pass the end. In a buffer of 8,
      // "NEVER_MOUNT_VMS" adds 15, and used is then cut to the 7 characters really there.
      used += (size_t)w;
      if (used >= size) {
         used = size - 1;
         break;
      }
   }
   return (int)used;
}
