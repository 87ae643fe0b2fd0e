/*
 * cryptoGetPassword.cpp --
 *
 *    Reading a password from the console: echo off for one line, then
 *    the console as it was. The prompt and the line feed after the answer
 *    go to the standard error stream, so the standard output stays free
 *    for a program's results.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoPass.h"
#include "log/log.h"
#include "misc/streamReadLine.h"
#include "platform/platConsole.h"

char *
Crypto_GetPassword(const char *prompt)
{
   PlatConsoleHandle input = PlatConsole_GetStdHandle(PLAT_STD_INPUT_HANDLE);
   if (input == PLAT_INVALID_CONSOLE_HANDLE) {
      Log_Warning("Crypto_GetPassword: couldn't get handle for stdin");
      return nullptr;
   }
   uint32_t mode = 0;
   if (!PlatConsole_GetMode(input, &mode)) {
      Log_Warning("Crypto_GetPassword: couldn't get stdin mode");
      return nullptr;
   }
   if (!PlatConsole_SetMode(input, mode & ~(uint32_t)PLAT_ENABLE_ECHO_INPUT)) {
      Log_Warning("Crypto_GetPassword: couldn't set stdin mode");
      return nullptr;
   }
   if (prompt != nullptr) {
      fputs(prompt, stderr);
      fflush(stderr);
   }
   char *line = nullptr;
   if (Stream_ReadLine(stdin, &line, 0, nullptr) != STREAM_READLINE_LINE) {
      Util_ZeroFreeString(line);
      line = nullptr;
   }
   fputc('\n', stderr);
   fflush(stderr);
   if (!PlatConsole_SetMode(input, mode)) {
      Log_Warning("Crypto_GetPassword: couldn't reset stdin mode");
   }
   return line;
}

char *
Crypto_GetPasswordConfirmed(const char *prompt, bool confirm)
{
   if (!confirm) {
      return Crypto_GetPassword(prompt);
   }
   for (;;) {
      char *first = Crypto_GetPassword(prompt);
      if (first == nullptr || *first == '\0') {
         return first;
      }
      char *second = Crypto_GetPassword("again: ");
      if (second == nullptr) {
         Util_ZeroFreeString(first);
         return nullptr;
      }
      if (strcmp(first, second) == 0) {
         Util_ZeroFreeString(second);
         return first;
      }
      fputs("no match\n", stderr);
      fflush(stderr);
      Util_ZeroFreeString(first);
      Util_ZeroFreeString(second);
   }
}
