/*
 * util.cpp --
 *
 *    User-layer utilities over the platform layer.
 */
#include "user/util.h"

#include "log/log.h"
#include "platform/platEnv.h"
#include "platform/platProcess.h"
#include "platform/platRoot.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <string>
#include <sys/stat.h>

char *
Util_GetSafeTmpDir(bool secure)
{
   (void)secure;
   char *dir = PlatRoot_EnsureDir("temp");
   if (dir != nullptr) {
      chmod(dir, 0700);
   }
   return dir;
}

char *
Util_ExpandString(const char *path)
{
   if (path == nullptr) {
      return nullptr;
   }
   std::string out;
   for (const char *p = path; *p != '\0';) {
      if (*p != '$') {
         out += *p++;
         continue;
      }
      const char *start = p + 1;
      const char *end = start;
      while (*end != '\0' && (isalnum((unsigned char)*end) || *end == '_')) {
         end++;
      }
      std::string name(start, end - start);
      if (name.empty()) {
         out += *p++;
         continue;
      }
      char *value = PlatEnv_Get(name.c_str());
      if (value != nullptr) {
         out += value;
         free(value);
      } else if (name == "PID") {
         out += std::to_string(PlatProcess_GetId());
      } else if (name == "USER") {
         const char *user = getenv("LOGNAME");
         out += user != nullptr ? user : "user";
      } else {
         out.append(p, end - p);
      }
      p = end;
   }
   return strdup(out.c_str());
}

void
Util_Backtrace(int bugNr)
{
   (void)bugNr;
   void *frames[64];
   int n = backtrace(frames, 64);
   Log_Message("Backtrace:\n");
   for (int i = 0; i < n; i++) {
      Log_Message("Backtrace[%d] %p\n", i, frames[i]);
   }
}

void
Util_ExitProcessAbruptly(int code)
{
   PlatProcess_ExitAbruptly(code);
}
