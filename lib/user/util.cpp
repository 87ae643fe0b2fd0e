/*
 * util.cpp --
 *
 *    Expansion of environment references in path texts, the backtrace
 *    into the log, the abrupt exit, and a UTF-8 suffix test.
 */
#include "user/util.h"

#include "coreDump/coreDump.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/win32u.h"
#include "platform/platEnv.h"
#include "platform/platProcess.h"
#include "string/str.h"
#include "user/msg.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

enum {
   UTIL_MAX_CHUNKS = 100,
   UTIL_MAX_USER_NAME = 100,
   UTIL_BACKTRACE_LINE = 508,
};

static bool
UtilIsNameChar(char c)
{
   return isalnum((unsigned char)c) || c == '_';
}

/* What an undefined "$name" stands for: the pid, the user, or itself. */
static std::string
UtilUndefinedReference(const std::string &chunk, const std::string &name, const char *text)
{
   if (strcasecmp(name.c_str(), "PID") == 0) {
      return std::to_string(PlatProcess_GetId());
   }
   if (strcasecmp(name.c_str(), "USER") == 0) {
      char *user = Win32U_GetUserName();
      std::string result =
         user != nullptr && strlen(user) <= UTIL_MAX_USER_NAME ? user : "unknown";
      free(user);
      return result;
   }
   Log_Message("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
   return chunk;
}

char *
Util_ExpandString(const char *path)
{
   if (path == nullptr) {
      return nullptr;
   }
   if (path[0] != '~' && strchr(path, '$') == nullptr) {
      return strdup(path);
   }

   std::vector<std::string> chunks;
   std::string current;
   try {
      /* A chunk is "$" and the name that follows it, or the text up to the next "$". */
      for (const char *p = path; *p != '\0';) {
         const char *end = p + 1;
         if (*p == '$') {
            while (UtilIsNameChar(*end)) {
               end++;
            }
         } else {
            while (*end != '\0' && *end != '$') {
               end++;
            }
         }
         if (chunks.size() == UTIL_MAX_CHUNKS) {
            Msg_Append("@&!*@*@(msg.util.expandStringTooManyChunks)"
                       "Filename \"%s\" has too many chunks.\n", path);
            return nullptr;
         }
         chunks.emplace_back(p, (size_t)(end - p));
         p = end;
      }

      std::string result;
      for (std::string &chunk : chunks) {
         current = chunk;
         if (chunk.size() > 1 && chunk[0] == '$') {
            std::string name = chunk.substr(1);
            char *value = PlatEnv_Get(name.c_str());
            if (value != nullptr) {
               chunk = value;
               free(value);
            } else {
               chunk = UtilUndefinedReference(chunk, name, path);
            }
         }
         result += chunk;
      }
      current.clear();
      return MEM_STRDUP_OR_DIE(result.c_str());
   } catch (const std::bad_alloc &) {
      if (!current.empty()) {
         Msg_Append("@&!*@*@(msg.util.ExpandStringNoMemForChunk)"
                    "Cannot allocate memory to expand \"%s\" in \"%s\".\n",
                    current.c_str(), path);
      } else {
         Msg_Append("@&!*@*@(msg.util.expandStringNoMemForResult)"
                    "Cannot allocate memory for the expansion of \"%s\".\n", path);
      }
      return nullptr;
   }
}

/* Logs one frame line of a backtrace, cut to UTIL_BACKTRACE_LINE characters. */
static void
UtilBacktraceLine(void *clientData, const char *fmt, ...)
{
   (void)clientData;
   char line[UTIL_BACKTRACE_LINE + 2];
   va_list args;
   va_start(args, fmt);
   int len = Str_FormatTruncV(line, UTIL_BACKTRACE_LINE + 1, fmt, args);
   va_end(args);
   size_t used = len >= 0 ? (size_t)len : strlen(line);
   if (used == 0 || line[used - 1] != '\n') {
      line[used] = '\n';
      line[used + 1] = '\0';
   }
   Log_Message("%s", line);
}

void
Util_Backtrace(int bugNr)
{
   if (bugNr != 0) {
      Log_Message("Backtrace for bugNr=%d\n", bugNr);
   } else {
      Log_Message("Backtrace:\n");
   }
   CoreDump_BacktraceHere(UtilBacktraceLine, nullptr);
}

void
Util_ExitProcessAbruptly(int code)
{
   PlatProcess_ExitAbruptly(code);
}

bool
Util_IsRoundDecimal(uint64_t n)
{
   if (n < 100) {
      return true;
   }
   if (n < 10000) {
      return n % 100 == 0;
   }
   if (n < 1000000) {
      return n % 10000 == 0;
   }
   return n % 1000000 == 0;
}
