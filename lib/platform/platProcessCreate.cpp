/*
 * platProcessCreate.cpp --
 *
 *    Child processes as CreateProcessW gives them, over posix_spawn. The
 *    command line is split into the child's argv as the Windows C run time
 *    would split it, so a child sees the arguments a Windows program would
 *    see. Each child has a manual-reset event that a reaper thread sets
 *    once waitpid has collected the child; the process and thread handles
 *    are two handles of that event, and the exit code is kept beside it
 *    (found by the event's descriptor, as platThread.cpp finds threads).
 */
#include "platform/platProcess.h"

#include "platform/platCodePage.h"
#include "platform/platDebugTypes.h"
#include "platform/platError.h"
#include "platform/platPath.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

extern char **environ;

namespace {

/* What is known of one child; shared by the registry and its reaper. */
struct PlatChild {
   pid_t pid;
   PlatHandle ended;   /* the reaper's own handle of the event; closed once set */
   uint64_t endedId;   /* the event's object: a handle of another object with its descriptor is not this child's */
   std::mutex lock;
   bool done = false;
   bool groupLeader = false;
   bool terminated = false;   /* by PlatProcess_Terminate: its code wins */
   uint32_t exitCode = PLAT_STILL_ACTIVE;
};

struct PlatChildTable {
   std::mutex lock;
   /* By the event's descriptor, which a later object may get once the event is gone. */
   std::unordered_map<int, std::shared_ptr<PlatChild>> byFd;
};

PlatChildTable &
Children(void)
{
   static PlatChildTable *table = new PlatChildTable;   /* never freed: reapers use it at exit */
   return *table;
}

bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

/* A quoted or plain argument of the rest of the command line, from *p on. */
std::string
NextArgument(const char **p)
{
   std::string arg;
   bool quoted = false;
   const char *s = *p;
   while (*s != '\0' && (quoted || !IsBlank(*s))) {
      if (*s == '\\') {
         size_t n = 0;
         while (s[n] == '\\') {
            n++;
         }
         if (s[n] == '"') {
            arg.append(n / 2, '\\');
            s += n;
            if (n % 2 == 1) {
               arg.push_back('"');
               s++;
            }
            /* With an even count the quote is handled below. */
         } else {
            arg.append(n, '\\');
            s += n;
         }
         continue;
      }
      if (*s == '"') {
         if (quoted && s[1] == '"') {
            arg.push_back('"');   /* "" inside quotes */
            s += 2;
            continue;
         }
         quoted = !quoted;
         s++;
         continue;
      }
      arg.push_back(*s++);
   }
   *p = s;
   return arg;
}

/* The environment block as a list of UTF-8 "NAME=value" strings. */
bool
EnvironmentList(const void *environment, bool wide, std::vector<std::string> *out)
{
   if (wide) {
      const char16_t *w = static_cast<const char16_t *>(environment);
      while (*w != 0) {
         int n = PlatCodePage_WideCharToMultiByte(65001, 0, w, -1, nullptr, 0, nullptr, nullptr);
         if (n <= 0) {
            PlatError_SetLast(ERROR_INVALID_PARAMETER);
            return false;
         }
         std::string text((size_t)n, '\0');
         PlatCodePage_WideCharToMultiByte(65001, 0, w, -1, text.data(), n, nullptr, nullptr);
         text.resize((size_t)n - 1);
         out->push_back(text);
         while (*w != 0) {
            w++;
         }
         w++;
      }
      return true;
   }
   for (const char *s = static_cast<const char *>(environment); *s != '\0'; s += strlen(s) + 1) {
      out->emplace_back(s);
   }
   return true;
}

/* The NULL-terminated pointer list over strings (which must outlive it). */
std::vector<char *>
PointerList(std::vector<std::string> &strings)
{
   std::vector<char *> list;
   for (std::string &s : strings) {
      list.push_back(s.data());
   }
   list.push_back(nullptr);
   return list;
}

/* Waits for the child and records how it ended. */
void
Reap(std::shared_ptr<PlatChild> child)
{
   int status = 0;
   pid_t got;
   while ((got = waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
   }
   uint32_t code = 0;
   if (got == child->pid && WIFEXITED(status)) {
      code = (uint32_t)WEXITSTATUS(status);
   } else if (got == child->pid && WIFSIGNALED(status)) {
      code = 128 + (uint32_t)WTERMSIG(status);
   }
   {
      std::lock_guard<std::mutex> guard(child->lock);
      child->done = true;
      if (!child->terminated) {
         child->exitCode = code;
      }
   }
   PlatEvent_Set(child->ended);
   /*
    * The event lives on while the caller holds a handle of it. Its record
    * stays in the table until a later child's event gets the same
    * descriptor.
    */
   PlatHandle_Close(child->ended);
}

}  // namespace

char **
PlatProcess_SplitCommandLine(const char *commandLine)
{
   std::vector<std::string> args;
   const char *s = commandLine != nullptr ? commandLine : "";
   while (IsBlank(*s)) {
      s++;
   }
   if (*s != '\0') {
      /* The program name: quotes group, backslashes are plain. */
      std::string program;
      bool quoted = false;
      while (*s != '\0' && (quoted || !IsBlank(*s))) {
         if (*s == '"') {
            quoted = !quoted;
         } else {
            program.push_back(*s);
         }
         s++;
      }
      args.push_back(program);
      for (;;) {
         while (IsBlank(*s)) {
            s++;
         }
         if (*s == '\0') {
            break;
         }
         args.push_back(NextArgument(&s));
      }
   }
   char **argv = static_cast<char **>(calloc(args.size() + 1, sizeof(char *)));
   if (argv == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   for (size_t i = 0; i < args.size(); i++) {
      argv[i] = strdup(args[i].c_str());
      if (argv[i] == nullptr) {
         PlatProcess_FreeArgv(argv);
         PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
         return nullptr;
      }
   }
   return argv;
}

void
PlatProcess_FreeArgv(char **argv)
{
   if (argv == nullptr) {
      return;
   }
   for (char **p = argv; *p != nullptr; p++) {
      free(*p);
   }
   free(argv);
}

namespace {

void
AppendQuotedArgument(std::string &out, const std::string &arg)
{
   if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      out += arg;
      return;
   }
   out.push_back('"');
   size_t backslashes = 0;
   for (char c : arg) {
      if (c == '\\') {
         backslashes++;
         continue;
      }
      if (c == '"') {
         out.append(2 * backslashes + 1, '\\');
      } else {
         out.append(backslashes, '\\');
      }
      backslashes = 0;
      out.push_back(c);
   }
   out.append(2 * backslashes, '\\');
   out.push_back('"');
}

}  // namespace

char *
PlatProcess_JoinCommandLine(int argc, const char *const *argv)
{
   std::string out;
   for (int i = 0; i < argc; i++) {
      std::string arg = argv[i] != nullptr ? argv[i] : "";
      if (i > 0) {
         out.push_back(' ');
         AppendQuotedArgument(out, arg);
      } else if (arg.empty() || arg.find_first_of(" \t") != std::string::npos) {
         out += "\"" + arg + "\"";   /* the program: quotes group, nothing is escaped */
      } else {
         out += arg;
      }
   }
   return strdup(out.c_str());
}

char *
PlatProcess_GetCommandLine(void)
{
   int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   std::string raw;
   char buf[4096];
   ssize_t got;
   while ((got = read(fd, buf, sizeof buf)) > 0) {
      raw.append(buf, static_cast<size_t>(got));
   }
   close(fd);
   std::vector<std::string> args;
   for (size_t at = 0; at < raw.size();) {
      size_t end = raw.find('\0', at);
      if (end == std::string::npos) {
         end = raw.size();
      }
      args.emplace_back(raw, at, end - at);
      at = end + 1;
   }
   std::vector<const char *> argv;
   for (const std::string &a : args) {
      argv.push_back(a.c_str());
   }
   return PlatProcess_JoinCommandLine(static_cast<int>(argv.size()), argv.data());
}

bool
PlatProcess_Create(const char *application, const char *commandLine, bool inheritHandles,
                   uint32_t creationFlags, const void *environment,
                   const char *currentDirectory, const PlatStartupInfo *startup,
                   PlatProcessInformation *info)
{
   if (info == nullptr || (creationFlags & PLAT_CREATE_SUSPENDED) != 0 ||
       (application == nullptr && commandLine == nullptr)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   memset(info, 0, sizeof *info);

   std::vector<std::string> args;
   char **split = PlatProcess_SplitCommandLine(commandLine != nullptr ? commandLine : application);
   if (split == nullptr) {
      return false;
   }
   for (char **p = split; *p != nullptr; p++) {
      args.emplace_back(*p);
   }
   PlatProcess_FreeArgv(split);
   if (args.empty()) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }

   /* A program named with a separator is a path; a bare first argument is searched. */
   const char *program = application != nullptr ? application : args[0].c_str();
   bool search = application == nullptr && strchr(program, '/') == nullptr &&
                 strchr(program, '\\') == nullptr;
   std::string programPath = program;
   if (!search) {
      char *host = PlatPath_ToHost(program);
      if (host == nullptr) {
         PlatError_SetLast(ERROR_FILE_NOT_FOUND);
         return false;
      }
      programPath = host;
      free(host);
   }

   std::vector<std::string> envStrings;
   std::vector<char *> envList;
   if (environment != nullptr) {
      if (!EnvironmentList(environment, (creationFlags & PLAT_CREATE_UNICODE_ENVIRONMENT) != 0,
                           &envStrings)) {
         return false;
      }
      envList = PointerList(envStrings);
   }
   std::vector<char *> argList = PointerList(args);

   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   std::string dir;
   if (currentDirectory != nullptr) {
      char *host = PlatPath_ToHost(currentDirectory);
      if (host == nullptr) {
         posix_spawn_file_actions_destroy(&actions);
         PlatError_SetLast(ERROR_DIRECTORY);
         return false;
      }
      dir = host;
      free(host);
      posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
   }
   if (startup != nullptr && (startup->flags & PLAT_STARTF_USESTDHANDLES) != 0) {
      const int fds[3] = {startup->stdInput, startup->stdOutput, startup->stdError};
      for (int target = 0; target < 3; target++) {
         if (fds[target] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
         }
      }
   }

   if (!inheritHandles) {
      /* Nothing is inherited but the standard handles, whatever lacks close-on-exec. */
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
   }

   PlatHandle ended = PlatEvent_Create(true, false, nullptr);
   PlatHandle processHandle = ended != 0 ? PlatHandle_Duplicate(ended) : 0;
   PlatHandle threadHandle = processHandle != 0 ? PlatHandle_Duplicate(ended) : 0;
   if (threadHandle == 0) {
      uint32_t err = PlatError_GetLast();
      PlatHandle_Close(processHandle);
      PlatHandle_Close(ended);
      posix_spawn_file_actions_destroy(&actions);
      PlatError_SetLast(err != 0 ? err : ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }

   pid_t pid = 0;
   char **envp = environment != nullptr ? envList.data() : environ;
   posix_spawnattr_t attributes;
   posix_spawnattr_init(&attributes);
   /*
    * The child starts with no signal blocked, whatever the creating
    * thread blocks (a thread that keeps the stop signals from what it
    * starts, say).
    */
   short flags = POSIX_SPAWN_SETSIGMASK;
   sigset_t none;
   sigemptyset(&none);
   posix_spawnattr_setsigmask(&attributes, &none);
   bool groupLeader = (creationFlags & PLAT_CREATE_NEW_PROCESS_GROUP) != 0;
   if ((creationFlags & PLAT_DETACHED_PROCESS) != 0) {
      /*
       * No console of the parent's: a session of its own, without a
       * controlling terminal (which also makes it a group leader; setpgid
       * would fail on a session leader).
       */
      flags |= POSIX_SPAWN_SETSID;
   } else if (groupLeader) {
      /* A group of its own, so that terminating it ends what it started too. */
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attributes, 0);
   }
   posix_spawnattr_setflags(&attributes, flags);
   int rc = search ? posix_spawnp(&pid, programPath.c_str(), &actions, &attributes,
                                  argList.data(), envp)
                   : posix_spawn(&pid, programPath.c_str(), &actions, &attributes,
                                 argList.data(), envp);
   posix_spawnattr_destroy(&attributes);
   posix_spawn_file_actions_destroy(&actions);
   if (rc != 0) {
      PlatHandle_Close(threadHandle);
      PlatHandle_Close(processHandle);
      PlatHandle_Close(ended);
      PlatError_SetLast(rc == ENOEXEC ? 193u : PlatError_FromErrno(rc));
      return false;
   }

   auto child = std::make_shared<PlatChild>();
   child->pid = pid;
   child->groupLeader = groupLeader;
   child->ended = ended;
   child->endedId = PlatHandle_GetObjectId(ended);
   {
      std::lock_guard<std::mutex> guard(Children().lock);
      Children().byFd[PlatHandle_GetFd(ended)] = child;
   }
   std::thread(Reap, child).detach();

   info->process = processHandle;
   info->thread = threadHandle;
   info->processId = (uint32_t)pid;
   info->threadId = (uint32_t)pid;
   return true;
}

namespace {

std::shared_ptr<PlatChild>
FindChild(PlatHandle process)
{
   int fd = PlatHandle_GetFd(process);
   std::shared_ptr<PlatChild> child;
   if (fd >= 0) {
      std::lock_guard<std::mutex> guard(Children().lock);
      auto it = Children().byFd.find(fd);
      if (it != Children().byFd.end() && it->second->endedId == PlatHandle_GetObjectId(process)) {
         child = it->second;
      }
   }
   return child;
}

}  // namespace

bool
PlatProcess_Terminate(PlatHandle process, uint32_t code)
{
   std::shared_ptr<PlatChild> child = FindChild(process);
   if (!child) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   std::lock_guard<std::mutex> guard(child->lock);
   if (child->done) {
      return true;
   }
   child->terminated = true;
   child->exitCode = code;
   /*
    * The reaper marks the child done under this lock right after waitpid
    * has collected it; only in those few instructions could the pid name
    * another process.
    */
   if (child->groupLeader) {
      kill(-child->pid, SIGKILL);
   }
   kill(child->pid, SIGKILL);
   return true;
}

bool
PlatProcess_AskToEnd(PlatHandle process)
{
   std::shared_ptr<PlatChild> child = FindChild(process);
   if (!child) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   /* Under the child's lock the pid is still the child's (see PlatProcess_Terminate). */
   std::lock_guard<std::mutex> guard(child->lock);
   if (!child->done) {
      kill(child->pid, SIGTERM);
   }
   return true;
}

bool
PlatProcess_CreatePipe(int *readEnd, int *writeEnd, uint32_t)
{
   int fds[2];
   if (readEnd == nullptr || writeEnd == nullptr || pipe2(fds, O_CLOEXEC) != 0) {
      PlatError_SetLast(readEnd == nullptr || writeEnd == nullptr ? ERROR_INVALID_PARAMETER
                                                                  : PlatError_FromErrno(errno));
      return false;
   }
   *readEnd = fds[0];
   *writeEnd = fds[1];
   return true;
}

bool
PlatProcess_ReadPipe(int readEnd, void *buffer, uint32_t size, uint32_t *got)
{
   ssize_t n;
   while ((n = read(readEnd, buffer, size)) < 0 && errno == EINTR) {
   }
   if (n < 0) {
      PlatError_SetLast(PlatError_FromErrno(errno));
      *got = 0;
      return false;
   }
   *got = (uint32_t)n;
   return true;
}

void
PlatProcess_ClosePipe(int end)
{
   if (end >= 0) {
      close(end);
   }
}

uint32_t
PlatProcess_GetIdOfHandle(PlatHandle process)
{
   if (process == PLAT_CURRENT_PROCESS) {
      return PlatProcess_GetId();
   }
   std::shared_ptr<PlatChild> child = FindChild(process);
   if (!child) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   return (uint32_t)child->pid;
}

bool
PlatProcess_GetExitCode(PlatHandle process, uint32_t *code)
{
   std::shared_ptr<PlatChild> child = FindChild(process);
   if (!child || code == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   std::lock_guard<std::mutex> guard(child->lock);
   *code = child->exitCode;
   return true;
}
