/*
 * kioskSingleInstance.cpp --
 *
 *    The single-instance check and the command-line hand-off of the kiosk
 *    player (fullscreen-player/kioskSingleInstance.h). The sender blocks
 *    in SendMessage until the running instance's main thread has run the
 *    command; the receiver trusts nothing in the block: the platform's
 *    window socket admits only this user's processes, and the block's
 *    length, its directory's NUL and its argument list's end are checked
 *    before anything runs.
 */
#include "fullscreen-player/kioskSingleInstance.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "fullscreen-player/kioskCommands.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platClock.h"
#include "platform/platConsole.h"
#include "platform/platError.h"
#include "platform/platMutex.h"
#include "platform/platPath.h"
#include "platform/platWindow.h"
#include "unicode/unicode.h"

namespace {

const char *const kioskMutexName = "PelqarKioskPlayer";
const char *const kioskWindowClass = "PelqarKioskPlayer";
const char *const kioskDisplayName = "Pelqar Fullscreen Ondex";

PlatMutex *kioskMutex;

/* "-query": the text of the answer, with in *reached whether a running player was found. */
std::string
KioskQueryText(bool *reached)
{
   char text[256];
   *reached = false;
   PlatMutex *mutex = PlatMutex_Open(kioskMutexName);
   if (mutex == nullptr) {
      snprintf(text, sizeof text, "%s is not running.", kioskDisplayName);
      return text;
   }
   PlatHwnd window = KioskFindWindow();
   if (window != 0) {
      uint32_t pid = 0;
      PlatWnd_GetThreadProcessId(window, &pid);
      snprintf(text, sizeof text, "%s running: process %d, window %#x", kioskDisplayName, (int)pid,
               (unsigned)window);
      *reached = true;
   } else {
      snprintf(text, sizeof text, "%s running but could not be contacted.", kioskDisplayName);
   }
   PlatMutex_Close(mutex);
   return text;
}

/* Fills the 260-unit directory field; a directory that does not fit is sent empty. */
void
KioskFillDirectory(uint8_t *field)
{
   memset(field, 0, 2 * KIOSK_IPC_DIR_UNITS);
   char *cwd = PlatPath_GetCurrentDirectory();
   char16_t *wide = cwd != nullptr ? Unicode_ToUtf16(cwd) : nullptr;
   free(cwd);
   if (wide == nullptr) {
      return;
   }
   size_t units = (size_t)Unicode_Utf16Length(wide);
   if (units < KIOSK_IPC_DIR_UNITS) {
      for (size_t i = 0; i < units; i++) {
         field[2 * i] = (uint8_t)(wide[i] & 0xff);
         field[2 * i + 1] = (uint8_t)(wide[i] >> 8);
      }
   }
   free(wide);
}

/* The directory field as UTF-8 (new string), NULL without a NUL in its 260 units. */
char *
KioskReadDirectory(const uint8_t *field)
{
   char16_t units[KIOSK_IPC_DIR_UNITS];
   size_t len = KIOSK_IPC_DIR_UNITS;
   for (size_t i = 0; i < KIOSK_IPC_DIR_UNITS; i++) {
      units[i] = (char16_t)(field[2 * i] | (field[2 * i + 1] << 8));
      if (units[i] == 0 && len == KIOSK_IPC_DIR_UNITS) {
         len = i;
      }
   }
   if (len == KIOSK_IPC_DIR_UNITS) {
      return nullptr;
   }
   return Unicode_AllocWithUTF16(units);
}

}  // namespace

char *
KioskPackArgs(char **argv, size_t *length)
{
   size_t n = 1;
   for (char **a = argv; *a != nullptr; a++) {
      n += strlen(*a) + 1;
   }
   char *packed = static_cast<char *>(malloc(n));
   if (packed == nullptr) {
      return nullptr;
   }
   char *p = packed;
   for (char **a = argv; *a != nullptr; a++) {
      size_t len = strlen(*a) + 1;
      memcpy(p, *a, len);
      p += len;
   }
   *p = '\0';
   *length = n;
   return packed;
}

char **
KioskUnpackArgs(char *packed)
{
   size_t count = 0;
   for (char *p = packed; *p != '\0'; p += strlen(p) + 1) {
      count++;
   }
   char **argv = static_cast<char **>(malloc((count + 1) * sizeof *argv));
   if (argv == nullptr) {
      return nullptr;
   }
   char *p = packed;
   for (size_t i = 0; i < count; i++) {
      argv[i] = p;
      p += strlen(p) + 1;
   }
   argv[count] = nullptr;
   return argv;
}

uintptr_t
KioskFindWindow(void)
{
   for (int attempt = 0; attempt < 20; attempt++) {
      PlatHwnd window = PlatWnd_Find(kioskWindowClass, kioskDisplayName);
      if (window != 0) {
         return window;
      }
      PlatClock_SleepMs(100);
   }
   return 0;
}

bool
KioskSendCommandLine(char **argv, uintptr_t window, int32_t command, bool *ran)
{
   *ran = false;
   size_t n = 0;
   char *packed = KioskPackArgs(argv, &n);
   if (packed == nullptr) {
      return false;
   }
   uint8_t *block = static_cast<uint8_t *>(malloc(KIOSK_IPC_HEADER_SIZE + n));
   if (block == nullptr) {
      free(packed);
      return false;
   }
   ByteOrder_PutLE32(block, (uint32_t)command);
   ByteOrder_PutLE32(block + 4, (uint32_t)getpid());
   KioskFillDirectory(block + 8);
   memcpy(block + KIOSK_IPC_HEADER_SIZE, packed, n);
   PlatCopyData cds = {0, (uint32_t)(KIOSK_IPC_HEADER_SIZE + n), block};
   /*
    * The call returns once the running instance has run the command, with
    * its result; a window that could not be reached is a failure to send.
    */
   PlatError_SetLast(ERROR_SUCCESS);
   *ran = PlatWnd_Send(window, WM_COPYDATA, 0, (intptr_t)&cds) != 0;
   /* The running instance may have written its answer into this process's streams. */
   PlatConsole_CatchUp();
   bool sent = *ran || PlatError_GetLast() != ERROR_INVALID_WINDOW_HANDLE;
   free(block);
   free(packed);
   return sent;
}

bool
KioskReceiveCommandLine(const void *payload, size_t length)
{
   const auto *block = static_cast<const uint8_t *>(payload);
   if (block == nullptr || length < KIOSK_IPC_HEADER_SIZE) {
      Log_Warning("Rejected IPC block of %u bytes: too short\n", (unsigned)length);
      return false;
   }
   int32_t command = (int32_t)ByteOrder_GetLE32(block);
   int32_t pid = (int32_t)ByteOrder_GetLE32(block + 4);
   char *dir = KioskReadDirectory(block + 8);
   if (dir == nullptr) {
      Log_Warning("Rejected IPC block from process pid %d: directory not terminated\n", pid);
      return false;
   }
   /* The argument list must end (an empty string) inside the block. */
   const char *args = reinterpret_cast<const char *>(block + KIOSK_IPC_HEADER_SIZE);
   size_t argsLen = length - KIOSK_IPC_HEADER_SIZE;
   size_t end = 0;
   bool terminated = false;
   while (end < argsLen) {
      const void *nul = memchr(args + end, '\0', argsLen - end);
      if (nul == nullptr) {
         break;
      }
      size_t strLen = (size_t)(static_cast<const char *>(nul) - (args + end));
      end += strLen + 1;
      if (strLen == 0) {
         terminated = true;
         break;
      }
   }
   if (!terminated) {
      Log_Warning("Rejected IPC block from process pid %d: argument list not terminated\n", pid);
      free(dir);
      return false;
   }
   char *packed = static_cast<char *>(malloc(end));
   char **argv = nullptr;
   if (packed != nullptr) {
      memcpy(packed, args, end);
      argv = KioskUnpackArgs(packed);
   }
   if (argv == nullptr) {
      free(packed);
      free(dir);
      return false;
   }

   Log_Warning("Received IPC command %d from process pid %d:", command, pid);
   for (char **a = argv; *a != nullptr; a++) {
      Log_Warning(" \"%s\"", *a);
   }
   Log_Warning("\n");
   Log_Warning("  relative to directory '%s'\n", dir);

   bool result = false;
   if (!Win32U_SetCurrentDirectory(dir)) {
      Log_Warning("Unable to change directory to '%s'\n", dir);
   } else if (command == KIOSK_IPC_RUN_COMMAND_LINE) {
      result = KioskRunCommandLine(argv, (uint32_t)pid);
   } else {
      Log_Warning("Unknown IPC command %d\n", command);
   }
   free(argv);
   free(packed);
   free(dir);
   return result;
}

bool
KioskSingleInstance(char **argv, int *exitCode)
{
   if (argv[0] != nullptr && strcasecmp(argv[0], "-query") == 0) {
      /* The exit status tells a script what the box says: 0 only when a player runs. */
      bool reached = false;
      std::string text = KioskQueryText(&reached);
      Win32U_MessageBox(nullptr, text.c_str(), kioskDisplayName, 0);
      *exitCode = reached ? 0 : 1;
      return false;
   }
   PlatMutex *mutex = PlatMutex_Create(kioskMutexName, true);
   if (mutex == nullptr) {
      Panic("Initialization failed: unable to search for other instances.");
   }
   if (PlatError_GetLast() == ERROR_ALREADY_EXISTS) {
      PlatMutex_Close(mutex);
      PlatHwnd window = KioskFindWindow();
      if (window != 0) {
         PlatWnd_SetForeground(window);
         bool ran = false;
         if (KioskSendCommandLine(argv, window, KIOSK_IPC_RUN_COMMAND_LINE, &ran)) {
            *exitCode = 0;
            if (!ran) {
               /* The running instance logged why; a failure is not reported as success. */
               fprintf(stderr, "%s: the running player could not run the command; its log says "
                       "why.\n", kioskDisplayName);
               *exitCode = 1;
            }
            return false;
         }
      }
      Panic("Initialization failed: unable to contact previous instance\n");
   }
   kioskMutex = mutex;
   return true;
}

void
KioskSingleInstance_Exit(void)
{
   PlatMutex_Close(kioskMutex);
   kioskMutex = nullptr;
}
