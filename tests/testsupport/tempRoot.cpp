/*
 * tempRoot.cpp --
 *
 *    Test support: temporary machine roots and small file helpers.
 */
#include "testsupport/tempRoot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

/*
 * Each TempRoot also points PELQAR_SYSFS, PELQAR_DEVFS and PELQAR_PROCFS
 * at "sysfs", "devfs" and "procfs" inside it (not made), so the host's
 * devices are those of a fake tree the test builds there, none by default. The values each living
 * TempRoot replaced, restored when it goes (roots nest, so a stack).
 */
static const char *const kDeviceRoots[] = {"PELQAR_SYSFS", "PELQAR_DEVFS", "PELQAR_PROCFS"};

static std::vector<std::vector<std::pair<bool, std::string>>> &
SavedDeviceRoots()
{
   static std::vector<std::vector<std::pair<bool, std::string>>> saved;
   return saved;
}

TempRoot::TempRoot()
{
   /*
    * A root made while another is alive goes inside it. That matters for
    * death tests: their child process runs the test again from the start,
    * makes its own root and never removes it; inside the parent's root it
    * goes when the parent's does.
    */
   const char *parent = getenv("PQ_TEMPROOT_PARENT");
   const char *tmp = getenv("TMPDIR");
   std::string base = parent != nullptr && std::filesystem::is_directory(parent)
                         ? std::string(parent)
                         : std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
   std::string templ = base + "/pqroot-XXXXXX";
   std::string buf = templ;
   if (mkdtemp(buf.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
   }
   root_ = buf;
   const char *old = getenv("PELQAR_ROOT");
   if (old != nullptr) {
      hadOld_ = true;
      oldValue_ = old;
   }
   const char *oldParent = getenv("PQ_TEMPROOT_PARENT");
   if (oldParent != nullptr) {
      hadOldParent_ = true;
      oldParent_ = oldParent;
   }
   setenv("PELQAR_ROOT", root_.c_str(), 1);
   setenv("PQ_TEMPROOT_PARENT", root_.c_str(), 1);
   /* The host's devices are those of a (missing) fake tree until a test makes one. */
   std::vector<std::pair<bool, std::string>> saved;
   for (const char *name : kDeviceRoots) {
      const char *value = getenv(name);
      saved.push_back({value != nullptr, value != nullptr ? value : ""});
   }
   SavedDeviceRoots().push_back(saved);
   setenv("PELQAR_SYSFS", path("sysfs").c_str(), 1);
   setenv("PELQAR_DEVFS", path("devfs").c_str(), 1);
   setenv("PELQAR_PROCFS", path("procfs").c_str(), 1);
}

TempRoot::~TempRoot()
{
   if (!SavedDeviceRoots().empty()) {
      const auto &saved = SavedDeviceRoots().back();
      for (size_t i = 0; i < saved.size(); i++) {
         if (saved[i].first) {
            setenv(kDeviceRoots[i], saved[i].second.c_str(), 1);
         } else {
            unsetenv(kDeviceRoots[i]);
         }
      }
      SavedDeviceRoots().pop_back();
   }
   if (hadOldParent_) {
      setenv("PQ_TEMPROOT_PARENT", oldParent_.c_str(), 1);
   } else {
      unsetenv("PQ_TEMPROOT_PARENT");
   }
   if (hadOld_) {
      setenv("PELQAR_ROOT", oldValue_.c_str(), 1);
   } else {
      unsetenv("PELQAR_ROOT");
   }
   TestSupport_RemoveTree(root_);
}

static const char kSharedRootVar[] = "PQ_SHARED_TEST_ROOT";

SharedTempRoot::SharedTempRoot()
{
   const char *shared = getenv(kSharedRootVar);
   if (shared != nullptr) {
      path_ = shared;
   } else {
      owned_ = new TempRoot();
      path_ = owned_->path();
      setenv(kSharedRootVar, path_.c_str(), 1);
   }
}

SharedTempRoot::~SharedTempRoot()
{
   if (owned_ != nullptr) {
      unsetenv(kSharedRootVar);
      delete owned_;
   }
}

std::string
TestSupport_ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return "";
   }
   std::ostringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

std::string
TestSupport_ReadLogsBelow(const std::string &dir)
{
   std::string text;
   std::error_code ec;
   for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".log") {
         text += TestSupport_ReadFile(entry.path().string());
      }
   }
   return text;
}

bool
TestSupport_WriteFile(const std::string &path, const std::string &contents)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   if (!out) {
      return false;
   }
   out << contents;
   return static_cast<bool>(out);
}

bool
TestSupport_MakeSparseFile(const std::string &path, uint64_t size)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   bool ok = fd >= 0 && ftruncate(fd, (off_t)size) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

void
TestSupport_RemoveTree(const std::string &path)
{
   std::error_code ec;
   std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                std::filesystem::perm_options::add, ec);
   std::filesystem::remove_all(path, ec);
}

std::string
TestSupport_RunCommand(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
      out.append(buffer, n);
   }
   pclose(p);
   return out;
}

namespace {

const char kOwnTmpVar[] = "PQ_TEST_TMPDIR";
std::string ownTmpDir;

void
RemoveOwnTmpDir()
{
   TestSupport_RemoveTree(ownTmpDir);
}

/*
 * Starts the watcher of dir: a grandchild in a session of its own (a
 * time-out's kill of the program's process group does not reach it), with
 * its standard streams on /dev/null (the test runner does not wait for
 * it), that waits until the last copy of the write end of a close-on-exec
 * pipe goes, that is until this program ends however it ends, and then
 * removes dir. False when it could not be started.
 */
bool
StartWatcher(const std::string &dir)
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
   }
   pid_t middle = fork();
   if (middle < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   if (middle == 0) {
      if (fork() != 0) {
         _exit(0);   /* the watcher is nobody's child of this program */
      }
      setsid();
      close(fds[1]);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
         dup2(null, 0);
         dup2(null, 1);
         dup2(null, 2);
         close(null);
      }
      char c;
      ssize_t n;
      do {
         n = read(fds[0], &c, 1);
      } while (n > 0 || (n < 0 && errno == EINTR));
      TestSupport_RemoveTree(dir);
      _exit(0);
   }
   close(fds[0]);
   int status;
   while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
   }
   /* fds[1] stays open, unwatched, until the program ends. */
   return true;
}

}  // namespace

void
TestSupport_MakeProcessTmpDir()
{
   if (getenv(kOwnTmpVar) != nullptr) {
      return;
   }
   const char *tmp = getenv("TMPDIR");
   std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pqt-XXXXXX";
   if (mkdtemp(dir.data()) == nullptr) {
      return;   /* the tests then use TMPDIR itself */
   }
   /* Open to every user as the temporary directory is: tests run peers as other users. */
   if (chmod(dir.c_str(), 01777) != 0 || !StartWatcher(dir)) {
      rmdir(dir.c_str());
      return;
   }
   ownTmpDir = dir;
   setenv("TMPDIR", dir.c_str(), 1);
   setenv(kOwnTmpVar, dir.c_str(), 1);
   /* The per-user default machine root (where a test without a root of
    * its own, or a death test's panic, puts its registry, events and core
    * files) lies in this directory too, never in the user's home. */
   setenv("XDG_DATA_HOME", (dir + "/xdg-data").c_str(), 1);
   atexit(RemoveOwnTmpDir);
}

int
TestSupport_SpawnToFile(const std::vector<std::string> &args, const std::string &out)
{
   std::vector<std::string> copies = args;
   std::vector<char *> argv;
   for (std::string &a : copies) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawn_file_actions_adddup2(&actions, 1, 2);
   pid_t pid = -1;
   int rc = argv[0] == nullptr ? EINVAL
                               : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   return rc == 0 ? (int)pid : -1;
}

int
TestSupport_RunToFile(const std::vector<std::string> &args, const std::string &out)
{
   int pid = TestSupport_SpawnToFile(args, out);
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

bool
TestSupport_WaitForText(const std::string &path, const std::string &text, int seconds)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   while (TestSupport_ReadFile(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}

int
TestSupport_WaitExit(int pid, int seconds)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   int status = 0;
   while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
         return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
