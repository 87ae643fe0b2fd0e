/*
 * platConsole.cpp --
 *
 *    Console modes over termios (see platConsole.h).
 */
#include "platform/platConsole.h"

#include <termios.h>
#include <unistd.h>

#include "platform/platError.h"

PlatConsoleHandle
PlatConsole_GetStdHandle(uint32_t which)
{
   switch (which) {
   case PLAT_STD_INPUT_HANDLE: return STDIN_FILENO;
   case PLAT_STD_OUTPUT_HANDLE: return STDOUT_FILENO;
   case PLAT_STD_ERROR_HANDLE: return STDERR_FILENO;
   default:
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return PLAT_INVALID_CONSOLE_HANDLE;
   }
}

bool
PlatConsole_GetMode(PlatConsoleHandle handle, uint32_t *mode)
{
   struct termios tio;
   if (handle < 0 || mode == nullptr || tcgetattr((int)handle, &tio) != 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   uint32_t result = 0;
   if (tio.c_lflag & ISIG) result |= PLAT_ENABLE_PROCESSED_INPUT;
   if (tio.c_lflag & ICANON) result |= PLAT_ENABLE_LINE_INPUT;
   if (tio.c_lflag & ECHO) result |= PLAT_ENABLE_ECHO_INPUT;
   *mode = result;
   return true;
}

bool
PlatConsole_SetMode(PlatConsoleHandle handle, uint32_t mode)
{
   struct termios tio;
   if (handle < 0 || tcgetattr((int)handle, &tio) != 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   auto apply = [&tio](uint32_t flag, bool on) {
      if (on) {
         tio.c_lflag |= flag;
      } else {
         tio.c_lflag &= ~flag;
      }
   };
   apply(ISIG, (mode & PLAT_ENABLE_PROCESSED_INPUT) != 0);
   apply(ICANON, (mode & PLAT_ENABLE_LINE_INPUT) != 0);
   apply(ECHO, (mode & PLAT_ENABLE_ECHO_INPUT) != 0);
   if (tcsetattr((int)handle, TCSANOW, &tio) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}
