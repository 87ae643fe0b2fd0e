/*
 * platProcInfo.cpp --
 *
 *    Process facts from /proc: liveness from /proc/<pid>/status (State and
 *    Tgid), start time from field 22 of /proc/<pid>/stat, the boot id from
 *    /proc/sys/kernel/random/boot_id.
 */
#include "platform/platProcInfo.h"
#include "platform/platError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tells whether a process id names a live process and gives that process a start time fit for
// comparison. PlatProcInfo_Query reads the /proc files through PlatProcReadFile and joins the
// start ticks with the tag from PlatProcBootTag. The other two public functions build on it, so
// they refuse the same ids and pass on its error. The boot tag is the only shared state.
const int PLATPROC_TIME_BITS = 49;

/* The boot's tag in the top bits of a start time (computed once). */
uint64_t
PlatProcBootTag(void)
{
   static std::once_flag once;
   static uint64_t tag;
   // Threads that arrive together wait for one computation, so none can see a half-made tag.
   std::call_once(once, [] {
      std::ifstream in("/proc/sys/kernel/random/boot_id");
      std::string id;
      std::getline(in, id);
      uint32_t h = 2166136261u;   /* FNV-1a */
      for (unsigned char c : id) {
         h = (h ^ c) * 16777619u;
      }
      // Keeps 15 bits of the hash, which with the 49 time bits fill the 64-bit value exactly.
      tag = (uint64_t)(h & 0x7FFF) << PLATPROC_TIME_BITS;
   });
   return tag;
}

bool
PlatProcReadFile(const std::string &path, std::string *text)
{
   std::ifstream in(path);
   if (!in) {
      return false;
   }
   std::ostringstream ss;
   ss << in.rdbuf();
   *text = ss.str();
   // Empty text counts as a failure, so callers have something to parse whenever this returns
   // true.
   return !text->empty();
}

}  // namespace

bool
PlatProcInfo_Query(uint32_t processId, PlatProcInfo *info)
{
   std::string dir = "/proc/" + std::to_string(processId);
   std::string status, stat;
   if (processId == 0 || !PlatProcReadFile(dir + "/status", &status) ||
       !PlatProcReadFile(dir + "/stat", &stat)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }

   /* A running process, not a thread of one and not a zombie. */
   unsigned long tgid = 0;
   char state = '?';
   std::istringstream lines(status);
   for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, 6, "State:") == 0) {
         size_t at = line.find_first_not_of(" \t", 6);
         state = at != std::string::npos ? line[at] : '?';
      } else if (line.compare(0, 5, "Tgid:") == 0) {
         tgid = strtoul(line.c_str() + 5, nullptr, 10);
      }
   }
   // /proc/<id> also opens for a thread's id, but Tgid then names its process and differs. If no
   // Tgid line is found, tgid stays 0, which cannot match because id 0 was refused above.
   if (tgid != processId || state == 'Z' || state == 'X' || state == 'x') {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }

   /* The command name may hold blanks and parentheses: fields follow the last ')'. */
   size_t close = stat.rfind(')');
   if (close == std::string::npos) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   std::istringstream fields(stat.substr(close + 1));
   std::string field;
   unsigned long long ppid = 0, startTicks = 0;
   // The text after the ')' starts at field 3, the state, so counting starts there; field 4 is the
   // parent and field 22 the start time.
   for (int index = 3; index <= 22 && (fields >> field); index++) {
      if (index == 4) {
         ppid = strtoull(field.c_str(), nullptr, 10);
      } else if (index == 22) {
         startTicks = strtoull(field.c_str(), nullptr, 10);
      }
   }
   long hz = sysconf(_SC_CLK_TCK);
   if (hz <= 0) {
      hz = 100;
   }
   // At 100 ticks a second one tick is 100000 units of 100 ns, so 250 ticks give 25000000, or 2.5
   // seconds.
   uint64_t sinceBoot = (uint64_t)startTicks * (10000000ULL / (uint64_t)hz);
   info->processId = processId;
   info->parentProcessId = (uint32_t)ppid;
   // The mask keeps the time out of the tag's bits, so the two parts can be joined with OR.
   info->creationTime = PlatProcBootTag() | (sinceBoot & ((1ULL << PLATPROC_TIME_BITS) - 1));
   return true;
}

bool
PlatProcInfo_GetOwnCreationTime(uint64_t *creationTime)
{
   PlatProcInfo info;
   if (!PlatProcInfo_Query((uint32_t)getpid(), &info)) {
      return false;
   }
   *creationTime = info.creationTime;
   return true;
}

bool
PlatProcInfo_Open(uint32_t processId, uint32_t access, PlatProcessRef *process)
{
   (void)access;
   PlatProcInfo info;
   if (process == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (!PlatProcInfo_Query(processId, &info)) {
      // PlatProcInfo_Query has already set the last error.
      return false;   /* 87 */
   }
   struct stat st;
   std::string dir = "/proc/" + std::to_string(processId);
   if (stat(dir.c_str(), &st) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   // The owner of the /proc directory stands for the user the process runs as; an effective user
   // id of 0 passes for any owner.
   if (st.st_uid != geteuid() && geteuid() != 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   process->processId = processId;
   process->creationTime = info.creationTime;
   return true;
}
