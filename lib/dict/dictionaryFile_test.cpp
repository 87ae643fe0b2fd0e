/*
 * dictionaryFile_test.cpp --
 *
 *    Tests of writing dictionary files: a write replaces the file whole
 *    or leaves it whole, keeps its mode and owner, refuses read-only
 *    files and whatever is not a regular file, follows links; loads that
 *    refuse what is not a regular file at once and stop at the size
 *    bound; and the forms that work through an open descriptor.
 */
#include "dict/dictionaryInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "file/fileIO.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

const char ORIGINAL[] = "# kept\r\n.encoding = \"UTF-8\"\r\nname = \"old\"\r\n";

class DictFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Reset(false);
      path_ = root_.path("machine.cfg");
      ASSERT_TRUE(TestSupport_WriteFile(path_, ORIGINAL));
      dict_ = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict_, path_.c_str(), 0));
      const char *value = "new";
      Dictionary_SetEntry(dict_, &value, DICT_STRING, "name");
   }

   void TearDown() override
   {
      dictionaryFileHooks = saved_;
      Dictionary_Destroy(dict_);
      Msg_Reset(false);
   }

   static std::string Pending()
   {
      const char *text = Msg_GetMessagesAndReset();
      return text != nullptr ? text : "";
   }

   /* The names in the root directory. */
   std::vector<std::string> Names()
   {
      std::vector<std::string> names;
      DIR *d = opendir(root_.path().c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   }

   TempRoot root_;
   std::string path_;
   Dictionary *dict_ = nullptr;
   DictionaryFileHooks saved_ = dictionaryFileHooks;
};

const char NEW_TEXT[] = "# kept\r\n.encoding = \"UTF-8\"\r\nname = \"new\"\r\n";

TEST_F(DictFileTest, WriteReplacesTheFile)
{
   ASSERT_TRUE(Dictionary_Write(dict_, path_.c_str())) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);
   EXPECT_EQ(Names(), std::vector<std::string>{"machine.cfg"});
   EXPECT_FALSE(Msg_HasPending());
}

TEST_F(DictFileTest, FailedFlushOrSyncFailsAndKeepsTheOldFile)
{
   struct Case {
      const char *what;
      DictionaryFileHooks hooks;
      const char *message;
   } cases[] = {
      {"flush", {[](FILE *) { errno = ENOSPC; return -1; }, saved_.sync, nullptr},
       "Error flushing configuration file"},
      {"sync", {saved_.flush, [](int) { errno = EIO; return -1; }, nullptr},
       "Error syncing configuration file"},
   };
   for (const Case &c : cases) {
      dictionaryFileHooks = c.hooks;
      EXPECT_FALSE(Dictionary_Write(dict_, path_.c_str())) << c.what;
      std::string pending = Pending();
      EXPECT_NE(pending.find(c.message), std::string::npos) << pending;
      EXPECT_EQ(TestSupport_ReadFile(path_), ORIGINAL) << c.what;
      EXPECT_EQ(Names(), std::vector<std::string>{"machine.cfg"}) << c.what;
   }
}

/* The step at which a rewriting child ends itself. */
const char *killAtStep = nullptr;

/* The pid of a process that has ended and been waited for. */
pid_t
EndedProcess()
{
   pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   int status = 0;
   EXPECT_EQ(waitpid(child, &status, 0), child);
   return child;
}

/*
 * A rewrite killed at each of its steps (a process of its own, ended by
 * SIGKILL there) leaves the old file or the new one whole and at most its
 * own temporary file beside it; the next write removes that and leaves
 * the file alone in its directory.
 */
TEST_F(DictFileTest, ARewriteKilledAtAnyStepLeavesNothingThatTheNextWriteKeeps)
{
   const char *steps[] = {"created", "written", "closed", "renamed"};
   for (const char *step : steps) {
      SCOPED_TRACE(step);
      ASSERT_TRUE(TestSupport_WriteFile(path_, ORIGINAL));
      killAtStep = step;
      pid_t child = fork();
      if (child == 0) {
         dictionaryFileHooks.step = [](const char *at) {
            if (strcmp(at, killAtStep) == 0) {
               raise(SIGKILL);
            }
         };
         Dictionary_Write(dict_, path_.c_str());
         _exit(0);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      bool renamed = strcmp(step, "renamed") == 0;
      EXPECT_EQ(TestSupport_ReadFile(path_), renamed ? NEW_TEXT : ORIGINAL);
      std::vector<std::string> names = Names();
      std::sort(names.begin(), names.end());
      const std::string left = "machine.cfg.tmp" + std::to_string(child) + "-";
      if (renamed) {
         EXPECT_EQ(names, std::vector<std::string>{"machine.cfg"});
      } else {
         ASSERT_EQ(names.size(), 2u);
         EXPECT_EQ(names[0], "machine.cfg");
         EXPECT_EQ(names[1].rfind(left, 0), 0u) << names[1];
      }
      ASSERT_TRUE(Dictionary_Write(dict_, path_.c_str())) << Pending();
      EXPECT_EQ(Names(), std::vector<std::string>{"machine.cfg"});
      EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);
   }
}

/*
 * Only what is certainly abandoned goes: a file of a writer still running
 * (this process), one whose lock is held (a writer this process cannot
 * see), a link, and names of another form (a pid or count with a leading
 * zero: no writer names its file so) or of another file stay.
 */
TEST_F(DictFileTest, AWriteLeavesAloneWhatIsNotCertainlyAbandoned)
{
   const std::string ended = std::to_string(EndedProcess());
   const std::string locked = "machine.cfg.tmp" + ended + "-2";
   const std::vector<std::string> kept = {
      "machine.cfg.tmp" + std::to_string(getpid()) + "-7",
      locked,
      "machine.cfg.tmp" + ended + "-3",   /* a link */
      "machine.cfg.tmp" + ended + "x-1",
      "machine.cfg.tmp-1",
      "machine.cfg.tmp" + ended + "-",
      "other.cfg.tmp" + ended + "-1",
      "machine.cfg.tmp0" + ended + "-1",   /* not the ended writer's digits */
      "machine.cfg.tmp" + ended + "-01",
   };
   const std::string gone = "machine.cfg.tmp" + ended + "-1";
   for (const std::string &name : kept) {
      if (name == kept[2]) {
         ASSERT_EQ(symlink("machine.cfg", root_.path(name).c_str()), 0);
      } else {
         ASSERT_TRUE(TestSupport_WriteFile(root_.path(name), "x"));
      }
   }
   ASSERT_TRUE(TestSupport_WriteFile(root_.path(gone), "x"));
   /* An open of its own holds the lock, as a writer's would. */
   int held = open(root_.path(locked).c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(held, 0);
   ASSERT_EQ(flock(held, LOCK_EX), 0);

   ASSERT_TRUE(Dictionary_Write(dict_, path_.c_str())) << Pending();
   std::vector<std::string> names = Names();
   std::sort(names.begin(), names.end());
   std::vector<std::string> want = kept;
   want.push_back("machine.cfg");
   std::sort(want.begin(), want.end());
   EXPECT_EQ(names, want);
   close(held);
}

TEST_F(DictFileTest, WriteKeepsModeAndOwner)
{
   ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
   bool root = geteuid() == 0;
   if (root) {
      ASSERT_EQ(chown(path_.c_str(), 4242, 4343), 0);
   }
   struct stat before;
   ASSERT_EQ(stat(path_.c_str(), &before), 0);
   ASSERT_TRUE(Dictionary_Write(dict_, path_.c_str())) << Pending();
   struct stat after;
   ASSERT_EQ(stat(path_.c_str(), &after), 0);
   EXPECT_EQ(after.st_mode & 07777, 0640u);
   EXPECT_EQ(after.st_uid, before.st_uid);
   EXPECT_EQ(after.st_gid, before.st_gid);
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);
}

TEST_F(DictFileTest, ReadOnlyFileIsAPermissionFailure)
{
   ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
   EXPECT_FALSE(Dictionary_Write(dict_, path_.c_str()));
   EXPECT_NE(Pending().find("Access to \"" + path_ + "\" failed due to file system permissions"),
             std::string::npos);
   EXPECT_EQ(TestSupport_ReadFile(path_), ORIGINAL);
}

TEST_F(DictFileTest, NewFileAndMissingDirectory)
{
   std::string fresh = root_.path("fresh.cfg");
   ASSERT_TRUE(Dictionary_Write(dict_, fresh.c_str())) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(fresh), NEW_TEXT);

   std::string nowhere = root_.path("no/such/dir/x.cfg");
   EXPECT_FALSE(Dictionary_Write(dict_, nowhere.c_str()));
   EXPECT_NE(Pending().find("Cannot open configuration file \"" + nowhere + "\""),
             std::string::npos);
}

TEST_F(DictFileTest, WriteThroughALinkRewritesItsTarget)
{
   std::string link = root_.path("link.cfg");
   ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
   ASSERT_TRUE(Dictionary_Write(dict_, link.c_str())) << Pending();
   struct stat st;
   ASSERT_EQ(lstat(link.c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);
}

/* Makes a Unix-domain socket's node at path; false when the path is too long for one. */
bool
MakeSocketNode(const std::string &path)
{
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   if (path.size() >= sizeof addr.sun_path) {
      return false;
   }
   memcpy(addr.sun_path, path.c_str(), path.size() + 1);
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   bool ok = fd >= 0 && bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

/*
 * A write is a rename over the target: over a device or a FIFO that
 * would put a regular file in its place. Each is refused with the reason
 * and stays what it was (a device node needs root to be made: a null
 * device of the test's own, never the system's).
 */
TEST_F(DictFileTest, WriteRefusesWhatIsNotARegularFile)
{
   struct Case {
      const char *what;
      const char *name;
      bool (*make)(const std::string &path, const std::string &dir);
   } cases[] = {
      {"a FIFO", "fifo.cfg",
       [](const std::string &path, const std::string &) { return mkfifo(path.c_str(), 0600) == 0; }},
      {"a link to a FIFO", "fifoLink.cfg",
       [](const std::string &path, const std::string &dir) {
          return mkfifo((dir + "/target.fifo").c_str(), 0600) == 0 &&
                 symlink((dir + "/target.fifo").c_str(), path.c_str()) == 0;
       }},
      {"a socket", "socket.cfg",
       [](const std::string &path, const std::string &) { return MakeSocketNode(path); }},
      {"a character device", "null.cfg",
       [](const std::string &path, const std::string &) {
          return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string path = root_.path(c.name);
      if (!c.make(path, root_.path())) {
         EXPECT_TRUE(errno == EPERM || strcmp(c.name, "socket.cfg") == 0) << strerror(errno);
         continue;   /* a device node without root, a socket path too long */
      }
      struct stat before, after;
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      std::vector<std::string> names = Names();
      EXPECT_FALSE(Dictionary_Write(dict_, path.c_str()));
      EXPECT_NE(Pending().find("Cannot write configuration file \"" + path +
                               "\": it is not a regular file."),
                std::string::npos);
      ASSERT_EQ(stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_rdev, before.st_rdev);
      EXPECT_EQ(Names(), names) << "a temporary file was left beside it";
   }
}

/* What a load in a child process gave: whether it loaded, its messages, whether "name" stayed. */
struct ChildLoad {
   bool returned = false;
   bool loaded = false;
   bool keptEntry = false;
   std::string messages;
};

/*
 * Loads path into dict in a child (standard input from stdinFrom when
 * given), so that a load that never returns is killed after a generous
 * bound and fails the test instead of hanging it.
 */
ChildLoad
LoadInChild(Dictionary *dict, const std::string &path, const char *stdinFrom)
{
   ChildLoad result;
   int pipeFds[2];
   if (pipe(pipeFds) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return result;
   }
   pid_t child = fork();
   if (child == 0) {
      close(pipeFds[0]);
      if (stdinFrom != nullptr) {
         int in = open(stdinFrom, O_RDONLY);
         if (in < 0 || dup2(in, 0) < 0) {
            _exit(2);
         }
      }
      Msg_Reset(false);
      bool loaded = Dictionary_Load(dict, path.c_str(), 0);
      const char *text = Msg_GetMessagesAndReset();
      std::string report = std::string(loaded ? "1" : "0") +
                           (Dictionary_HasEntry(dict, "name") ? "1" : "0") +
                           (text != nullptr ? text : "");
      ssize_t n = write(pipeFds[1], report.data(), report.size());
      _exit(n == (ssize_t)report.size() ? 0 : 3);
   }
   close(pipeFds[1]);
   if (child < 0) {
      close(pipeFds[0]);
      ADD_FAILURE() << "fork: " << strerror(errno);
      return result;
   }
   std::string report;
   struct pollfd p = {pipeFds[0], POLLIN, 0};
   char buffer[4096];
   for (;;) {
      if (poll(&p, 1, 30000) <= 0) {
         kill(child, SIGKILL);
         break;
      }
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) {
         result.returned = true;
         break;
      }
      report.append(buffer, (size_t)n);
   }
   close(pipeFds[0]);
   int status = 0;
   waitpid(child, &status, 0);
   result.returned = result.returned && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                     report.size() >= 2;
   if (result.returned) {
      result.loaded = report[0] == '1';
      result.keptEntry = report[1] == '1';
      result.messages = report.substr(2);
   }
   return result;
}

/*
 * A load reads regular files only, without waiting on a FIFO that has no
 * writer, and leaves the dictionary as it was when it refuses; a text
 * past DICTIONARY_FILE_MAX bytes (a file, or standard input from a
 * device without end) fails the load with the bound named.
 */
TEST_F(DictFileTest, LoadRefusesWhatIsNotARegularFileAndStopsAtTheBound)
{
   std::string fifo = root_.path("noWriter.fifo");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   std::string over = root_.path("over.cfg"), exact = root_.path("exact.cfg");
   ASSERT_TRUE(TestSupport_MakeSparseFile(over, (off_t)DICTIONARY_FILE_MAX + 1));
   ASSERT_TRUE(TestSupport_MakeSparseFile(exact, (off_t)DICTIONARY_FILE_MAX));
   const std::string bound = "is larger than " + std::to_string(DICTIONARY_FILE_MAX) + " bytes";
   struct Case {
      const char *what;
      std::string path;
      const char *stdinFrom;
      bool loads;
      bool keeps;   /* refused before the dictionary is cleared */
      std::string message;
   } cases[] = {
      {"a FIFO with no writer", fifo, nullptr, false, true,
       "\"" + fifo + "\" is not a regular file."},
      {"a device without end", "/dev/zero", nullptr, false, true,
       "\"/dev/zero\" is not a regular file."},
      {"the null device", "/dev/null", nullptr, false, true,
       "\"/dev/null\" is not a regular file."},
      {"a directory", root_.path(), nullptr, false, true,
       "\"" + root_.path() + "\" is a directory."},
      {"a missing file", root_.path("missing.cfg"), nullptr, false, true, "Cannot open file"},
      {"standard input from a device without end", "-", "/dev/zero", false, false,
       "File \"<stdin>\" " + bound},
      {"a file one byte over the bound", over, nullptr, false, false,
       "File \"" + over + "\" " + bound},
      {"a file of the bound exactly", exact, nullptr, true, false, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ChildLoad load = LoadInChild(dict_, c.path, c.stdinFrom);
      ASSERT_TRUE(load.returned) << "the load did not return";
      EXPECT_EQ(load.loaded, c.loads) << load.messages;
      EXPECT_EQ(load.keptEntry, c.keeps);
      if (c.message.empty()) {
         EXPECT_EQ(load.messages, "");
      } else {
         EXPECT_NE(load.messages.find(c.message), std::string::npos) << load.messages;
      }
   }
   struct stat st;
   ASSERT_EQ(stat(fifo.c_str(), &st), 0);
   EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(DictFileTest, OpenDescriptorForms)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path_.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   Dictionary *loaded = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromOpenFile(&fd, loaded, 0, true, STRING_ENCODING_UTF8))
      << Pending();
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 0);
   const char *def = nullptr;
   EXPECT_STREQ(*static_cast<char **>(Dictionary_GetEntryValue(loaded, &def, DICT_STRING, "name")),
                "old");
   Dictionary_Destroy(loaded);

   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);

   /* A shorter text leaves nothing of the longer one behind. */
   Dictionary_Unset(dict_, "name");
   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(path_), "# kept\r\n.encoding = \"UTF-8\"\r\n");

   dictionaryFileHooks.sync = [](int) { errno = EIO; return -1; };
   EXPECT_FALSE(Dictionary_WriteToOpenFile(dict_, &fd));
   EXPECT_NE(Pending().find("Error syncing configuration file"), std::string::npos);
   FileIO_CloseDescriptor(&fd);
}

/*
 * A text through the descriptor goes to a new file, committed once at its
 * own length before it takes the name, so that the old text stays whole
 * until then; the descriptor then holds the new file, with its share mode:
 * an open that refuses to share writing is refused, and what the
 * descriptor reads is what the name holds.
 */
TEST_F(DictFileTest, ATextThroughTheDescriptorIsANewFileTheDescriptorFollows)
{
   static std::vector<off_t> sizes;
   sizes.clear();
   dictionaryFileHooks.sync = [](int fd) {
      struct stat st;
      sizes.push_back(fstat(fd, &st) == 0 ? st.st_size : -1);
      return 0;
   };
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path_.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   /* The old file, held so that its inode stays its own: it is never written. */
   int old = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(old, 0);
   struct stat before;
   ASSERT_EQ(fstat(old, &before), 0);
   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   const off_t full = (off_t)TestSupport_ReadFile(path_).size();
   EXPECT_EQ(sizes, std::vector<off_t>({full}));
   Dictionary_Unset(dict_, "name");
   sizes.clear();
   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   const off_t shorter = (off_t)TestSupport_ReadFile(path_).size();
   ASSERT_LT(shorter, full);
   EXPECT_EQ(sizes, std::vector<off_t>({shorter}));

   struct stat after;
   ASSERT_EQ(stat(path_.c_str(), &after), 0);
   EXPECT_NE(after.st_ino, before.st_ino) << "the text was written in place";
   char kept[sizeof ORIGINAL] = {};
   EXPECT_EQ(pread(old, kept, sizeof kept, 0), (ssize_t)sizeof ORIGINAL - 1);
   EXPECT_STREQ(kept, ORIGINAL);
   close(old);
   std::string held;
   ASSERT_TRUE(FileIO_ReadWhole(&fd, &held));
   EXPECT_EQ(held, TestSupport_ReadFile(path_));
   FileIODescriptor other;
   FileIO_InitDescriptor(&other);
   EXPECT_NE(FileIO_Open(&other, path_.c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_OPEN),
             FILEIO_SUCCESS)
      << "the new file is not held with the descriptor's share mode";
   FileIO_CloseDescriptor(&other);
   FileIO_CloseDescriptor(&fd);
   EXPECT_EQ(FileIO_Open(&other, path_.c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_OPEN),
             FILEIO_SUCCESS);
   FileIO_CloseDescriptor(&other);
}

/*
 * A write through a descriptor that fails for want of room (here the
 * file-size limit, in a child so that the limit stays there) leaves the
 * old text whole, not a new beginning cut off at the old length.
 */
TEST_F(DictFileTest, AFailedWriteThroughTheDescriptorKeepsTheOldText)
{
   const std::string longer(200, 'x');
   const char *value = longer.c_str();
   Dictionary_SetEntry(dict_, &value, DICT_STRING, "name");
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path_.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = sizeof ORIGINAL - 1;
      setrlimit(RLIMIT_FSIZE, &limit);
      _exit(Dictionary_WriteToOpenFile(dict_, &fd) ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   FileIO_CloseDescriptor(&fd);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 1) << "the write succeeded past the limit";
   EXPECT_EQ(TestSupport_ReadFile(path_), ORIGINAL);
}

}  // namespace
