/*
 * qorHost.cpp --
 *
 *    A small host for the VM process, built from the system's own
 *    libraries:
 *
 *       qorHost make DIR            writes a sample machine into DIR: a
 *                                   configuration "sample.qor" and a new
 *                                   sparse disk "sample.pqdk" made by the
 *                                   disk library, whole or not at all (made
 *                                   beside DIR, then renamed to it); a
 *                                   machine made before is kept and used
 *                                   again, one whose configuration or disk
 *                                   is missing or unreadable is an error;
 *                                   prints the configuration
 *       qorHost run QOR CONFIG      starts the VM process QOR powered on
 *                                   (-x, and this program's product
 *                                   state after -#) against CONFIG,
 *                                   serving its tree over a pipe of its
 *                                   own; mounts the tree
 *                                   as "/vm/#1/", prints every change of
 *                                   "qor/execState/val", and on SIGINT,
 *                                   SIGTERM or SIGHUP asks for a power-off
 *                                   through an execution-state request,
 *                                   waits for "poweredOff", waits for the
 *                                   process to end and exits 0; a machine
 *                                   that does not power off within
 *                                   kStepSeconds of the signal (or by a
 *                                   further SIGINT or SIGHUP) has its
 *                                   process sent SIGTERM, and one that
 *                                   does not end is killed after
 *                                   kEndSeconds (or by one more), each
 *                                   with its line (exit 1); a stop before
 *                                   the process served its tree exits
 *                                   128 + the signal
 *
 *       qorHost check DISK          runs the consistency check the VM
 *                                   process runs on a disk that does not
 *                                   open (one whose writer was killed):
 *                                   exit 0 when it is consistent, 3 when
 *                                   it needs repair (what was found is
 *                                   printed); a disk a running machine
 *                                   holds is checked with a warning
 *       qorHost repair DISK         the same check, then the repair a
 *                                   power-on would make, without asking;
 *                                   exit 0 when the disk then opens for
 *                                   writing; refuses (1) the disk of a
 *                                   running machine
 *
 *    The VM process runs in a process group of its own, so that a
 *    terminal's Ctrl-C reaches this program only, which powers the
 *    machine off. A VM process that ends before it was asked to has the
 *    messages of its log printed. Exit status 1 when a step fails (with a
 *    line on stderr), 2 for a bad command line, 5 (before anything is
 *    written) when PELQAR_ROOT is refused, with the line that names it.
 *    Machine state lives under PELQAR_ROOT, as for every program of the
 *    system.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "file/fileLock.h"
#include "misc/hostinfo.h"
#include "platform/platRoot.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskConsts.h"
#include "qor/tools/qorHostLink.h"

extern char **environ;

namespace {

const char kExecState[] = "/vm/#1/qor/execState/val";
const char kExecRequests[] = "/vm/#1/qor/execState/req/#";
const char kExecRequest[] = "/vm/#1/qor/execState/new";
const uint64_t kSampleSectors = 2048 * 64;   /* 64 MB */
const int kStepSeconds = 60;
const int kEndSeconds = 10;   /* from SIGTERM to the VM process until it is killed */

/*
 * Set by the handler, which may run on any of the host's threads: the
 * first stop signal, and the stops asked: one for the first signal of
 * any kind, two from the second SIGINT or SIGHUP on. A SIGTERM never
 * stops again: the scripts pass a signal they get on as SIGTERM, so that
 * one Ctrl-C or hang-up reaches this program twice (from the terminal and
 * the script), and the two may be handled on two threads in either order.
 */
std::atomic<int> stopAsked{0};
std::atomic<int> stopSignal{0};
std::atomic<int> interruptsSeen{0};   /* SIGINT and SIGHUP */
static_assert(std::atomic<int>::is_always_lock_free);

void
OnStop(int signal)
{
   int none = 0;
   stopSignal.compare_exchange_strong(none, signal);
   int asked = 1;
   if (signal != SIGTERM) {
      asked = std::max(asked, interruptsSeen.fetch_add(1) + 1);
   }
   for (int seen = stopAsked.load(); seen < asked;) {
      if (stopAsked.compare_exchange_weak(seen, asked)) {
         break;
      }
   }
}

int
Fail(const char *what)
{
   fprintf(stderr, "qorHost: %s\n", what);
   return 1;
}

const char kSampleConfig[] = "sample.qor";
const char kSampleDisk[] = "sample.pqdk";

/* Writes the sample machine's new disk at path; false with a line on stderr. */
bool
MakeDisk(const std::string &path)
{
   if (!DiskLib_Init()) {
      Fail("the disk library does not start");
      return false;
   }
   DiskLibCreateParams p = {};
   p.adapter = 1;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = path.c_str();
   p.capacity = kSampleSectors;
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   std::string reason = err != DISKLIBERR_SUCCESS ? DiskLib_ErrorText(err) : "";
   if (DiskLib_ErrorKind(err) == DISKLIBERR_NO_SPACE) {
      /* The library asks for the whole capacity, though a sparse disk grows as written. */
      reason += " (a new sparse disk needs its whole capacity, " +
                std::to_string(kSampleSectors / 2048) + " MB, free on its volume)";
   }
   DiskLib_Exit();
   if (err != DISKLIBERR_SUCCESS) {
      Fail(("the disk " + path + " cannot be made: " + reason).c_str());
      return false;
   }
   return true;
}

/* Writes the sample machine's configuration at path; false with a line on stderr. */
bool
WriteConfig(const std::string &path)
{
   std::string text = std::string("config.version = \"8\"\n"
                                  "virtualHW.version = \"7\"\n"
                                  "displayName = \"Sample\"\n"
                                  "memsize = \"64\"\n"
                                  "floppy0.present = \"FALSE\"\n"
                                  "ide0:0.present = \"TRUE\"\n"
                                  "ide0:0.fileName = \"") +
                      kSampleDisk + "\"\n";
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
   if (fd >= 0 && close(fd) != 0) {
      ok = false;
   }
   if (!ok) {
      Fail(("the configuration " + path + " cannot be written").c_str());
      return false;
   }
   return true;
}

/*
 * Why the machine of an earlier run in dir cannot be used (empty when it
 * can): its configuration or its disk is missing or cannot be read, or
 * the disk is damaged beyond repair. A disk that needs repair is usable:
 * the VM process's power-on repairs it.
 */
std::string
BrokenMachine(const std::string &dir)
{
   std::string config = dir + "/" + kSampleConfig;
   std::string disk = dir + "/" + kSampleDisk;
   std::ifstream in(config);
   std::string first;
   if (!in || !std::getline(in, first)) {
      return "its configuration " + config + " is missing or cannot be read";
   }
   if (!DiskLib_Init()) {
      return "the disk library does not start";
   }
   DiskCheckReport *report = nullptr;
   DiskLibError err = Disk_Check(disk.c_str(), nullptr, &report);
   std::string why;
   if (!DiskLib_IsSuccess(err)) {
      why = "its disk " + disk + " cannot be read: " + DiskLib_ErrorText(err);
   } else if (report != nullptr && report->cannotRepair) {
      why = "its disk " + disk + " is damaged beyond repair";
   }
   Disk_FreeReport(report);
   DiskLib_Exit();
   return why;
}

/*
 * Makes dir and its missing parents, each new one its owner's only (0700):
 * a new machine root or machine directory is no other user's to read. A
 * failure shows when the machine is made inside.
 */
void
MakePrivateDirs(const std::filesystem::path &dir)
{
   std::filesystem::path at;
   for (const std::filesystem::path &part : dir) {
      at /= part;
      (void)mkdir(at.c_str(), 0700);
   }
}

/*
 * Removes what makes that ended before their rename left beside dir (a
 * make killed outright): the directories "<.name>.making-<pid>" of
 * processes that are gone.
 */
void
RemoveLeftMakes(const std::filesystem::path &parent, const std::string &prefix)
{
   std::error_code ec;
   for (auto it = std::filesystem::directory_iterator(parent, ec);
        !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.rfind(prefix, 0) != 0) {
         continue;
      }
      pid_t pid = (pid_t)atol(name.c_str() + prefix.size());
      if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
         std::error_code ignored;
         std::filesystem::remove_all(it->path(), ignored);
      }
   }
}

/*
 * The sample machine: its configuration and a new disk beside it. The
 * machine is made whole or not at all: in a directory of its own beside
 * dir, renamed to dir once both files are written, with the stopping
 * signals held off until then (a signal that came meanwhile ends the
 * program once the rename is done or undone). An existing dir holding a
 * machine is used again when it can be; one that cannot is an error.
 */
int
MakeMachine(const std::string &dirArg)
{
   namespace fs = std::filesystem;
   fs::path dir = fs::path(dirArg).lexically_normal();
   if (!dir.has_filename()) {
      dir = dir.parent_path();
   }
   std::string config = (dir / kSampleConfig).string();
   std::error_code ec;
   if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
      std::string why = fs::is_directory(dir, ec) ? BrokenMachine(dir.string())
                                                  : dir.string() + " is not a directory";
      if (!why.empty()) {
         return Fail(("the sample machine in " + dir.string() + " cannot be used: " + why +
                      "; remove the directory to make a new machine").c_str());
      }
      printf("%s\n", config.c_str());
      return 0;
   }
   fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
   MakePrivateDirs(parent);
   std::string prefix = "." + dir.filename().string() + ".making-";
   RemoveLeftMakes(parent, prefix);
   fs::path aside = parent / (prefix + std::to_string(getpid()));

   sigset_t stopping, before;
   sigemptyset(&stopping);
   sigaddset(&stopping, SIGINT);
   sigaddset(&stopping, SIGTERM);
   sigaddset(&stopping, SIGHUP);
   sigprocmask(SIG_BLOCK, &stopping, &before);
   int rc = 0;
   if (mkdir(aside.c_str(), 0700) != 0) {
      rc = Fail(("the directory " + aside.string() + " cannot be made: " + strerror(errno))
                   .c_str());
   } else if (!MakeDisk((aside / kSampleDisk).string()) ||
              !WriteConfig((aside / kSampleConfig).string())) {
      rc = 1;
   } else if (rename(aside.c_str(), dir.c_str()) != 0) {
      /* Another make may have put its machine in place first: that one is used. */
      int renameErr = errno;
      if ((renameErr == ENOTEMPTY || renameErr == EEXIST) &&
          BrokenMachine(dir.string()).empty()) {
         rc = 0;
      } else {
         rc = Fail(("the machine cannot be moved to " + dir.string() + ": " +
                    strerror(renameErr)).c_str());
      }
   }
   if (fs::exists(aside, ec)) {
      fs::remove_all(aside, ec);
   }
   if (rc == 0) {
      printf("%s\n", config.c_str());
   }
   fflush(stdout);
   sigprocmask(SIG_SETMASK, &before, nullptr);
   return rc;
}

/*
 * check and repair: the VM process's own check and repair of a disk
 * (Disk_Check, Disk_Repair), which its power-on runs on a disk that
 * opens with kind 14.
 */
/*
 * True when another process holds the disk open for writing (a running
 * machine): the disk's own file locked (a one-file disk's is), asked
 * without waiting, or else a locked open fails with the lock class of a
 * file-I/O error (the extents of a described disk).
 */
bool
DiskInUse(const char *path)
{
   int lockErr = 0;
   void *probe = FileLock_Lock(path, true, 0, &lockErr);
   if (probe == nullptr && lockErr == 0) {
      return true;
   }
   if (probe != nullptr) {
      FileLock_Unlock(path, probe);
   }
   DiskLibHandle *handle = nullptr;
   DiskLibError err =
      DiskLib_Open(path, DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_LOCK, nullptr, &handle);
   if (DiskLib_IsSuccess(err)) {
      DiskLib_Close(handle);
      return false;
   }
   return DiskLib_ErrorKind(err) == DISKLIBERR_FILEIO &&
          (err & DISK_ERROR_CLASS_MASK) == DISK_ERROR_CLASS_LOCKED;
}

/* What a check found beside table entries and grains, each after "; " ("" for nothing). */
std::string
OtherFindings(const DiskCheckReport *report)
{
   std::string said;
   if (report->directoryWrong) {
      said += "; a grain directory does not list the grain tables";
   }
   if (report->headerWrong) {
      said += "; a header field is wrong";
   }
   if (report->staleRedundant) {
      said += "; the redundant area holds stale entries";
   }
   if (report->partialBytes != 0) {
      said += "; " + std::to_string(report->partialBytes) + " bytes past the last whole grain";
   }
   return said;
}

int
CheckDisk(const char *path, bool repair)
{
   if (!DiskLib_Init()) {
      return Fail("the disk library does not start");
   }
   /*
    * What a running machine writes meanwhile may change what the check
    * reads, and a repair under it would undo its writes: a check still
    * reports (saying the disk is in use), a repair refuses.
    */
   if (DiskInUse(path)) {
      if (repair) {
         fprintf(stderr, "qorHost: the disk %s is in use by a running machine; power the "
                         "machine off before repairing its disk\n", path);
         DiskLib_Exit();
         return 1;
      }
      fprintf(stderr, "qorHost: the disk %s is in use by a running machine; what the check "
                      "reads may change while the machine writes\n", path);
   }
   DiskCheckReport *report = nullptr;
   DiskLibError err = Disk_Check(path, nullptr, &report);
   int rc = 0;
   if (!DiskLib_IsSuccess(err)) {
      fprintf(stderr, "qorHost: the disk %s cannot be checked: %s\n", path,
              DiskLib_ErrorText(err));
      rc = 1;
   } else if (report == nullptr || !report->needsRepair) {
      printf("%s: consistent\n", path);
   } else if (report->cannotRepair) {
      fprintf(stderr, "qorHost: the disk %s is damaged beyond repair\n", path);
      rc = 1;
   } else {
      printf("%s: needs repair: %llu table entries to correct, %llu grains referenced by "
             "nothing%s%s\n",
             path, (unsigned long long)report->entries, (unsigned long long)report->unreferenced,
             report->dataLost ? "; data the tables pointed at is lost" : "",
             OtherFindings(report).c_str());
      rc = 3;
      if (repair) {
         err = Disk_Repair(path, nullptr, report);
         if (!DiskLib_IsSuccess(err)) {
            fprintf(stderr, "qorHost: the repair of %s failed: %s\n", path,
                    DiskLib_ErrorText(err));
            rc = 1;
         }
      }
   }
   Disk_FreeReport(report);
   if (repair && rc == 3) {
      DiskLibHandle *handle = nullptr;
      err = DiskLib_Open(path, 0, nullptr, &handle);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_Close(handle);
      }
      if (DiskLib_IsSuccess(err)) {
         printf("%s: repaired\n", path);
         rc = 0;
      } else {
         fprintf(stderr, "qorHost: the repaired disk %s does not open: %s\n", path,
                 DiskLib_ErrorText(err));
         rc = 1;
      }
   }
   DiskLib_Exit();
   return rc;
}

/* The host's side of the link, and the requests it writes. */
struct Host : QorHostLink {
   /* The answer to the last request: VMDB_S_FALSE until the VM process gave it. */
   VmdbError answer = VMDB_S_FALSE;

   /*
    * Writes an execution-state request for word and names it as the
    * outstanding one: the request first, then the reference that hands it
    * over, in one commit that does not wait for its answer (the poll loop
    * brings it into answer), so that a VM process that does not answer
    * holds up nobody's deadline.
    */
   bool RequestState(const char *word)
   {
      char index[VMDB_PATH_SIZE];
      char element[VMDB_PATH_SIZE];
      if (Vmdb_NewArrayIndex(ctx(), kExecRequests, index) != 0 ||
          Vmdb_GetAbsPath(ctx(), index, element) != 0) {
         return false;
      }
      std::string e = element;
      if (e.back() != '/') {
         e += "/";
      }
      answer = VMDB_S_FALSE;
      if (Vmdb_SetCtxParam(ctx(), VMDB_CTXPARAM_COMPLETION_FN,
                           reinterpret_cast<uintptr_t>(&Host::OnAnswer)) != 0 ||
          Vmdb_BeginTransaction(ctx()) != 0) {
         return false;
      }
      bool set = Vmdb_Set(ctx(), (e + "val").c_str(), word) == 0 &&
                 Vmdb_Set(ctx(), kExecRequest, e.c_str()) == 0;
      return Vmdb_EndTransactionAsync(ctx(), set, &answer) >= 0 && set;
   }

   static void OnAnswer(void *, void *, void *token, VmdbError status)
   {
      *static_cast<VmdbError *>(token) = status;
   }
};

pid_t
StartQor(const std::string &program, const std::string &pipeName, const std::string &config)
{
   std::string connection = "pipe=" + pipeName + ";";
   /* The launcher's product state, as the host services hand it over: the build is compared. */
   char *product = ProductState_Serialize(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                          PRODUCTSTATE_FLAG_VERSION |
                                          PRODUCTSTATE_FLAG_BUILDNUMBER);
   if (product == nullptr) {
      return -1;
   }
   std::vector<std::string> args = {program, "-x", "-#", product, "-@", connection, config};
   free(product);
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   /* A group of its own: the terminal's signals reach this program, which powers it off. */
   posix_spawnattr_t attributes;
   posix_spawnattr_init(&attributes);
   posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
   posix_spawnattr_setpgroup(&attributes, 0);
   pid_t pid = -1;
   int rc = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
   posix_spawnattr_destroy(&attributes);
   return rc == 0 ? pid : -1;
}

/*
 * The log of the VM process pid: "pelqar.log" beside the machine's
 * configuration once the process has loaded it (its header names the
 * pid), else its start-up log "...-<pid>.log" in the temporary directory
 * under PELQAR_ROOT. Empty when neither is there.
 */
std::string
FindQorLog(pid_t pid, const std::string &config)
{
   std::string beside = std::filesystem::path(config).parent_path() / "pelqar.log";
   std::ifstream head(beside);
   std::string first;
   if (std::getline(head, first) && first.find(" pid=" + std::to_string(pid) + " ") !=
                                       std::string::npos) {
      return beside;
   }
   const char *rootDir = getenv("PELQAR_ROOT");
   if (rootDir == nullptr) {
      return "";
   }
   std::error_code ec;
   std::string suffix = "-" + std::to_string(pid) + ".log";
   for (auto it = std::filesystem::recursive_directory_iterator(
           std::filesystem::path(rootDir) / "temp", ec);
        !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
         return it->path().string();
      }
   }
   return "";
}

/*
 * Prints the messages that the VM process pid posted into its log (the
 * blocks after "Msg_Post:" up to their closing line), or the end of the
 * log when it posted none, so that a process that ended early says why.
 */
void
PrintQorLog(pid_t pid, const std::string &config)
{
   std::string found = FindQorLog(pid, config);
   if (found.empty()) {
      return;
   }
   std::ifstream in(found);
   std::vector<std::string> messages;
   std::vector<std::string> tail;
   bool inMessage = false;
   for (std::string line; std::getline(in, line);) {
      /* "<time>: <thread>| text" */
      size_t bar = line.find("| ");
      std::string text = bar != std::string::npos ? line.substr(bar + 2) : line;
      if (text.rfind("Msg_Post:", 0) == 0) {
         inMessage = true;
         continue;
      }
      if (inMessage && text.rfind("----------", 0) == 0) {
         inMessage = false;
         continue;
      }
      if (inMessage) {
         messages.push_back(text);
      }
      tail.push_back(text);
      if (tail.size() > 5) {
         tail.erase(tail.begin());
      }
   }
   fprintf(stderr, "qorHost: the VM process's log %s says:\n", found.c_str());
   for (const std::string &text : messages.empty() ? tail : messages) {
      fprintf(stderr, "   %s\n", text.c_str());
   }
}

/*
 * Waits at most seconds for pid to end; true when it did (and was
 * reaped). A stop asked meanwhile (one more than stops) ends the wait.
 */
bool
WaitEnded(pid_t pid, int seconds, int stops)
{
   bool ended = false;
   QorHost_RunUntil(
      [pid, stops, &ended] {
         ended = waitpid(pid, nullptr, WNOHANG) == pid;
         return ended || stopAsked.load() > stops;
      },
      seconds);
   return ended;
}

/*
 * Ends the VM process child: a machine that powered off ends its process
 * by itself; one still running after the wait (at once when now) is asked
 * to end with SIGTERM (it powers off on it), and one that does not end
 * then either (its main thread stuck in a power-on step, or the process
 * stopped, say) is killed, with a line saying so. Another stop signal
 * cuts either wait short. False when it had to be killed.
 */
bool
EndQor(pid_t child, bool now)
{
   int stops = stopAsked.load();
   if (!now && WaitEnded(child, kStepSeconds, stops)) {
      return true;
   }
   kill(child, SIGTERM);
   stops = stopAsked.load();
   if (WaitEnded(child, kEndSeconds, stops)) {
      return true;
   }
   if (stopAsked.load() > stops) {
      fprintf(stderr, "qorHost: stopped again; the VM process %d is killed\n", (int)child);
   } else {
      fprintf(stderr, "qorHost: the VM process %d did not end within %d s of SIGTERM; it is "
                      "killed\n", (int)child, kEndSeconds);
   }
   kill(child, SIGKILL);
   waitpid(child, nullptr, 0);
   return false;
}

int
RunMachine(const std::string &program, const std::string &config)
{
   struct sigaction sa = {};
   sa.sa_handler = OnStop;
   sigaction(SIGINT, &sa, nullptr);
   sigaction(SIGTERM, &sa, nullptr);
   sigaction(SIGHUP, &sa, nullptr);
   Poll_InitDefault();
   Host host;
   if (!host.Init()) {
      return Fail("the host database cannot be made");
   }
   std::string pipeName = "\\\\.\\pipe\\qorHost-" + std::to_string(getpid());
   pid_t child = StartQor(program, pipeName, config);
   if (child <= 0) {
      return Fail(("the VM process " + program + " cannot start").c_str());
   }
   int result = 0;
   bool ended = false;
   if (!host.Connect(pipeName, kStepSeconds, [child, &ended] {
          ended = ended || waitpid(child, nullptr, WNOHANG) == child;
          return ended || stopAsked != 0;
       })) {
      if (stopAsked.load() != 0 && !ended) {
         /* The user's stop: the process is ended, and the exit says which signal ended it. */
         fprintf(stderr, "qorHost: stopped before the VM process served its tree\n");
         bool whole = EndQor(child, true);
         return whole ? 128 + stopSignal.load() : 1;
      }
      result = Fail("the VM process's tree cannot be mounted");
      if (ended) {
         PrintQorLog(child, config);
         child = -1;
      }
   }
   std::string shown;
   bool stopSent = false;
   uint64_t stopDeadline = 0;
   while (result == 0) {
      Poll_LoopOnce(0, 20000, nullptr);
      std::string state = host.Get(kExecState);
      if (state != shown && !state.empty() && state != "<error>") {
         printf("qor/execState/val = %s\n", state.c_str());
         fflush(stdout);
         shown = state;
      }
      int stops = stopAsked.load();
      if (stops != 0 && !stopSent) {
         /* The deadline counts from the stop: the request itself waits for nothing. */
         stopSent = true;
         stopDeadline = Hostinfo_SystemTimerUs() + (uint64_t)kStepSeconds * 1000000;
         if (!host.RequestState("poweredOff")) {
            result = Fail("the power-off request cannot be written; the VM process is sent "
                          "SIGTERM");
         }
      }
      if (result != 0) {
         break;
      }
      if (stopSent && shown == "poweredOff") {
         break;
      }
      if (stopSent && host.answer < 0) {
         result = Fail(("the power-off request failed (" +
                        std::string(Vmdb_GetErrorText(host.answer)) +
                        "); the VM process is sent SIGTERM")
                          .c_str());
      } else if (stopSent && stops > 1) {
         result = Fail("stopped again before the machine powered off; the VM process is sent "
                       "SIGTERM");
      } else if (stopSent && Hostinfo_SystemTimerUs() > stopDeadline) {
         result = Fail(("the machine did not power off within " + std::to_string(kStepSeconds) +
                        " s; the VM process is sent SIGTERM")
                          .c_str());
      }
      if (waitpid(child, nullptr, WNOHANG) == child) {
         pid_t ended = child;
         child = -1;
         result = Fail("the VM process ended");
         PrintQorLog(ended, config);
      }
   }
   if (child > 0 && !EndQor(child, result != 0)) {
      result = 1;
   }
   return result;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (PlatRoot_Refused()) {
      return 5;
   }
   if (argc == 3 && strcmp(argv[1], "make") == 0) {
      return MakeMachine(argv[2]);
   }
   if (argc == 4 && strcmp(argv[1], "run") == 0) {
      return RunMachine(argv[2], argv[3]);
   }
   if (argc == 3 && (strcmp(argv[1], "check") == 0 || strcmp(argv[1], "repair") == 0)) {
      return CheckDisk(argv[2], strcmp(argv[1], "repair") == 0);
   }
   fprintf(stderr, "usage: qorHost make DIR | qorHost run QOR CONFIG | qorHost check DISK | "
                   "qorHost repair DISK\n");
   return 2;
}
