/*
 * badInput_test.cpp --
 *
 *    Bad input given to the programs as a user gives it, each run a real
 *    process: pelqar-qor's -J and -K on what is no configuration file (a
 *    device, a FIFO with no writer, a missing file, a directory, a file
 *    that does not parse, one past the size bound), and configcli64's key
 *    commands with an argument too long for a path or naming keys that
 *    hold each other; then every program with a command line given an
 *    unknown option, an empty argument, a missing file, a directory, a
 *    garbage file of its own kind or a machine whose disk is garbage.
 *    Every run must end within a generous bound (it is
 *    killed and fails the test otherwise), with the status and the reason
 *    the table gives, and must leave what it was given as it was: the
 *    nodes keep their kind, nothing appears beside them, the registry's
 *    keys keep their contents.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dict/dictionary.h"
#include "platform/platPipe.h"
#include "platform/platRegistry.h"
#include "testsupport/regTree.h"
#include "testsupport/sanitizer.h"
#include "testsupport/tempRoot.h"

extern char **environ;

namespace {

/* How long a run may take before it counts as one that never ends. */
const int RUN_BOUND_MS = 60000;

/* The VM process's bound on one incoming VMDB message. */
const uint64_t VMDB_PIPE_BOUND_FOR_TEST = 16u << 20;

struct ProgramRun {
   bool ended = false;   /* false: killed at the bound */
   int status = -1;      /* the exit status; -1 when it did not exit */
   std::string output;   /* standard output and error */
};

/* Waits for pid to end within the bound; false (the process killed) when it does not. */
bool
WaitBounded(pid_t pid, int *status, int boundMs = RUN_BOUND_MS)
{
   int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
   bool ended = false;
   if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      ended = poll(&p, 1, boundMs) == 1;
      close(pidfd);
   } else {
      /* A kernel without process descriptors: ask until the bound. */
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
      while (!(ended = waitpid(pid, status, WNOHANG) == pid) &&
             std::chrono::steady_clock::now() < end) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ended) {
         return true;
      }
   }
   if (!ended) {
      kill(pid, SIGKILL);
   }
   waitpid(pid, status, 0);
   return ended;
}

/*
 * Runs program with args from the directory dir (where a relative write
 * would land), standard input empty, its output in a file under files.
 */
ProgramRun
RunBounded(const std::string &program, const std::vector<std::string> &args,
           const std::string &dir, const std::string &files)
{
   std::vector<std::string> words{program};
   words.insert(words.end(), args.begin(), args.end());
   std::string outPath = files + "/run.out";
   ProgramRun run;
   char cwd[4096];
   if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.c_str()) != 0) {
      ADD_FAILURE() << "cannot enter " << dir << ": " << strerror(errno);
      return run;
   }
   int pid = TestSupport_SpawnToFile(words, outPath);
   EXPECT_EQ(chdir(cwd), 0);
   if (pid < 0) {
      ADD_FAILURE() << program << " did not start";
      return run;
   }
   int status = 0;
   run.ended = WaitBounded(pid, &status);
   if (run.ended && WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
   }
   run.output = TestSupport_ReadFile(outPath);
   return run;
}

/* What a node is: its identity and kind, and for a regular file its size and text. */
std::string
NodeState(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return "(missing)";
   }
   std::string state = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " mode " +
                       std::to_string(st.st_mode) + " rdev " + std::to_string(st.st_rdev);
   if (S_ISREG(st.st_mode)) {
      state += " size " + std::to_string(st.st_size) + " mtime " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
   }
   return state;
}

/* The entries of dir (those whose names begin with one of prefixes, when given) and their states. */
std::map<std::string, std::string>
Listing(const std::string &dir, const std::vector<std::string> &prefixes = {})
{
   std::map<std::string, std::string> entries;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      std::string name = e->d_name;
      bool wanted = prefixes.empty();
      for (const std::string &prefix : prefixes) {
         wanted = wanted || name.rfind(prefix, 0) == 0;
      }
      if (name != "." && name != ".." && wanted) {
         entries[name] = NodeState(dir + "/" + name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return entries;
}

/* A Unix-domain socket node at path (its descriptor closed: the node stays); false on failure. */
bool
MakeSocketNode(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   if (fd < 0 || path.size() >= sizeof address.sun_path) {
      return false;
   }
   memcpy(address.sun_path, path.c_str(), path.size() + 1);
   bool ok = bind(fd, (struct sockaddr *)&address, sizeof address) == 0;
   close(fd);
   return ok;
}

bool
PutValue(const std::string &path, const char *name, const std::string &data)
{
   HKEY key;
   if (PlatReg_CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, 0, KEY_ALL_ACCESS, &key,
                         nullptr) != 0) {
      return false;
   }
   bool ok = PlatReg_SetValue(key, name, REG_BINARY, (const uint8_t *)data.data(),
                              (uint32_t)data.size()) == 0;
   PlatReg_CloseKey(key);
   return ok;
}

/*
 * pelqar-qor's -J and -K on what does not load, and -K on a file it may
 * not write back: each says why on stderr and exits 0 (the modes'
 * "failed"), never waits on a FIFO or reads a device without end, and
 * writes nothing. The system's /dev/null comes
 * last and only once a null device of the test's own (root can make one)
 * has come through -K unchanged: a build without the refusal fails on the
 * test's node first and leaves the system's alone.
 */
TEST(BadInput, QorDictionaryModesRefuseWhatIsNoConfigurationFile)
{
   TempRoot root;
   const std::string inputs = root.path("inputs");
   ASSERT_EQ(mkdir(inputs.c_str(), 0700), 0);
   const std::string fifo = inputs + "/fifo", dir = inputs + "/dir",
                     garbage = inputs + "/garbage.qor", huge = inputs + "/huge.qor",
                     missing = inputs + "/missing.qor", standIn = inputs + "/null",
                     readOnly = inputs + "/readOnly.qor", sock = inputs + "/sock.qor";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   ASSERT_TRUE(MakeSocketNode(sock));
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(garbage, "this is no configuration\n"));
   ASSERT_TRUE(TestSupport_WriteFile(readOnly, "ide0:0.present = \"TRUE\"\n"
                                               "ide0:0.fileName = \"disk.img\"\n"));
   ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
   ASSERT_TRUE(TestSupport_MakeSparseFile(huge, (off_t)DICTIONARY_FILE_MAX + 1));
   bool haveStandIn = mknod(standIn.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
   ASSERT_TRUE(haveStandIn || errno == EPERM) << strerror(errno);

   const std::string notRegular = "is not a regular file.";
   const std::vector<std::string> both = {"-J", "-K"};
   const std::string noLoad = "does not load.";
   struct Case {
      std::string path;
      std::string reason;   /* "" where it depends on the file system (a device node of ours) */
      std::vector<std::string> letters;
      std::string last;     /* how the last message ends */
   };
   std::vector<Case> cases = {
      {fifo, "\"" + fifo + "\" " + notRegular, both, noLoad},
      {sock, "\"" + sock + "\" " + notRegular, both, noLoad},
      {"/dev/zero", "\"/dev/zero\" " + notRegular, both, noLoad},
      {missing, "Cannot open file \"" + missing + "\"", both, noLoad},
      {dir, "\"" + dir + "\" is a directory.", both, noLoad},
      {garbage, "File \"" + garbage + "\" line 1: Syntax error.", both, noLoad},
      {huge, "is larger than " + std::to_string(DICTIONARY_FILE_MAX) + " bytes", both, noLoad},
      /* It loads (-J's 1 is no failure); -K cannot write it back, and says so. */
      {readOnly, "Access to \"" + readOnly + "\" failed due to file system permissions", {"-K"},
       "could not be written back."},
   };
   if (haveStandIn) {
      cases.push_back({standIn, "", both, noLoad});
   }
   cases.push_back({"/dev/null", "\"/dev/null\" " + notRegular, both, noLoad});

   const std::vector<std::string> watched = {"/dev/null", "/dev/zero"};
   /* A rewrite's temporary file would stand beside the node: "null.tmp<pid>-<n>". */
   const std::vector<std::string> besideDevices = {"null.", "zero."};
   for (const Case &c : cases) {
      for (const std::string &letter : c.letters) {
         SCOPED_TRACE(letter + " " + c.path);
         if (c.path == "/dev/null" && HasFailure()) {
            FAIL() << "the system's /dev/null is not given to a build that failed before";
         }
         std::map<std::string, std::string> before = Listing(inputs);
         std::map<std::string, std::string> devBefore = Listing("/dev", besideDevices);
         std::vector<std::string> nodesBefore;
         for (const std::string &w : watched) {
            nodesBefore.push_back(NodeState(w));
         }
         ProgramRun run = RunBounded(QOR_PROGRAM, {letter, c.path}, inputs, root.path());
         ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
         EXPECT_EQ(run.status, 0) << run.output;
         EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
         EXPECT_NE(run.output.find("The file \"" + c.path + "\" " + c.last), std::string::npos)
            << run.output;
         EXPECT_EQ(Listing(inputs), before);
         EXPECT_EQ(Listing("/dev", besideDevices), devBefore);
         for (size_t i = 0; i < watched.size(); i++) {
            EXPECT_EQ(NodeState(watched[i]), nodesBefore[i]) << watched[i];
         }
      }
   }
   struct stat st;
   ASSERT_EQ(stat("/dev/null", &st), 0);
   EXPECT_TRUE(S_ISCHR(st.st_mode));
}

/*
 * configcli64's key commands with an argument that does not fit a path
 * (it once became "", the root of HKEY_LOCAL_MACHINE, and import copied
 * the root into its own descendant without end) or that names a key
 * holding the service key: each is refused with its reason, ends, and
 * leaves the keys as they were. A command's result is its exit status
 * (the key commands answer 1 whatever the outcome; repair 0 when it
 * fails), and -c with a directory too long stores nothing and exits 0.
 */
TEST(BadInput, ConfigToolRefusesArgumentsThatAreNoUsableKeyOrFile)
{
   TempRoot root;
   const std::string service = "SOFTWARE\\Pelqar, Inc.\\NetServices";
   const std::string other = "SOFTWARE\\Other";
   ASSERT_TRUE(PutValue(service + "\\Parameters", "kept", "1"));
   ASSERT_TRUE(PutValue(other, "kept", "2"));
   const std::string tooLong(300, 'A');
   const std::string refused = "has 300 characters; a path has at most 260: nothing done";
   const std::string nested = "one is or holds the other";
   struct Case {
      std::vector<std::string> args;
      int status;
      std::vector<std::string> says;
   };
   const Case cases[] = {
      {{"--", "key", "import", tooLong}, 1, {refused}},
      {{"--", "key", "export", tooLong}, 1, {refused}},
      {{"--", "key", "backup", tooLong}, 1, {refused}},
      {{"--", "key", "restore", tooLong}, 1, {refused}},
      {{"--", "key", "repair", tooLong}, 0, {refused, "FAILED"}},
      {{"--", "key", "import", "SOFTWARE"}, 1,
       {"cannot copy \"SOFTWARE\" to \"" + service + "\": " + nested}},
      {{"--", "key", "export", "SOFTWARE"}, 1,
       {"cannot copy \"" + service + "\" to \"SOFTWARE\": " + nested}},
      {{"--", "key", "import", "software\\PELQAR,", "INC.\\NetServices\\Parameters"}, 1, {nested}},
      {{"-c", "/" + tooLong}, 0, {}},
   };
   const std::string inputs = root.path("inputs");
   ASSERT_EQ(mkdir(inputs.c_str(), 0700), 0);
   for (const Case &c : cases) {
      std::string line;
      for (const std::string &a : c.args) {
         line += " " + (a.size() > 40 ? a.substr(0, 40) + "..." : a);
      }
      SCOPED_TRACE("configcli64" + line);
      std::string before = TestSupport_RegTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
      ASSERT_EQ(before.find("(unreadable)"), std::string::npos) << before;
      ProgramRun run = RunBounded(CONFIGCLI64_PROGRAM, c.args, inputs, root.path());
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      EXPECT_EQ(run.status, c.status) << run.output;
      for (const std::string &text : c.says) {
         EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
      }
      if (c.says.empty()) {
         EXPECT_EQ(run.output, "");
      }
      EXPECT_EQ(TestSupport_RegTree(HKEY_LOCAL_MACHINE, "SOFTWARE"), before);
      EXPECT_TRUE(Listing(inputs).empty()) << "a file was left in the working directory";
   }
}

/*
 * Runs program with args, standard input empty, its standard output and
 * error apart in files under files; bounded like RunBounded. The output
 * member holds standard error only.
 */
ProgramRun
RunBoundedApart(const std::string &program, const std::vector<std::string> &args,
                const std::string &files)
{
   std::vector<std::string> words{program};
   words.insert(words.end(), args.begin(), args.end());
   std::vector<char *> argv;
   for (std::string &w : words) {
      argv.push_back(w.data());
   }
   argv.push_back(nullptr);
   const std::string outPath = files + "/run.out", errPath = files + "/run.err";
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   ProgramRun run;
   pid_t pid = -1;
   int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (rc != 0) {
      ADD_FAILURE() << program << " did not start: " << strerror(rc);
      return run;
   }
   int status = 0;
   run.ended = WaitBounded(pid, &status);
   if (run.ended && WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
   }
   run.output = TestSupport_ReadFile(errPath);
   return run;
}

/*
 * Each program a user starts from the command line, given what it cannot
 * use: it says so on standard error and exits with its failure status,
 * neither crashing (a signal is no exit) nor hanging. The configuration
 * tool and the guest finalization tool are not here: the one answers
 * with its command's result (0 is its failure) and the other runs its
 * default run for any first argument, both as their manual says.
 */
TEST(BadInput, EveryProgramRefusesWhatItCannotUse)
{
   TempRoot root;
   const std::string inputs = root.path("inputs");
   ASSERT_EQ(mkdir(inputs.c_str(), 0700), 0);
   const std::string missing = inputs + "/missing.qor", garbage = inputs + "/garbage.qor",
                     dir = inputs + "/dir.qor", badDisk = inputs + "/badDisk.qor",
                     noDisk = inputs + "/noDisk.qor";
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(garbage, std::string("\x01\x02 not = a = dictionary\n\xff")));
   ASSERT_TRUE(TestSupport_WriteFile(inputs + "/garbage.pqdk", "# Disk descriptor\nRW x y\n"));
   const std::string machine = "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                               "memsize = \"64\"\nide0:0.present = \"TRUE\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(badDisk, machine + "ide0:0.fileName = \"garbage.pqdk\"\n"));
   ASSERT_TRUE(TestSupport_WriteFile(noDisk, machine + "ide0:0.fileName = \"none.pqdk\"\n"));
   /* The power-on's group check passes: what fails is the disk. */
   struct group *g = getgrgid(getgid());
   ASSERT_NE(g, nullptr);
   ASSERT_EQ(setenv("PELQAR_USER_GROUP", g->gr_name, 1), 0);

   struct Case {
      std::string program;
      std::vector<std::string> args;
      int status;
      std::string says;   /* on standard error */
   };
   std::vector<Case> cases;
   for (const std::string &qor : {std::string(QOR_PROGRAM), std::string(QOR_STATS_PROGRAM)}) {
      const std::vector<Case> of = {
         {qor, {"--no-such-option"}, 237, "Usage: pelqar-qor"},
         {qor, {"-Z", garbage}, 237, "Usage: pelqar-qor"},
         {qor, {""}, 237, "The configuration file's name is empty."},
         {qor, {missing}, 238, "Cannot open file \"" + missing + "\""},
         {qor, {dir}, 238, "\"" + dir + "\" is a directory."},
         {qor, {garbage}, 238, "File \"" + garbage + "\" line 1: Syntax error."},
         {qor, {"-x", badDisk}, 1, "Cannot open the disk ide0:0."},
         {qor, {"-x", noDisk}, 1, "Cannot open the disk ide0:0."},
      };
      cases.insert(cases.end(), of.begin(), of.end());
   }
   for (const std::vector<std::string> &args :
        std::vector<std::vector<std::string>>{{"--no-such-option"}, {""}}) {
      cases.push_back({REMOTE_CONSOLE_PROGRAM, args, 1, "Usage: "});
   }
   /* An option without its argument stops the console at once, through its panic. */
   cases.push_back({REMOTE_CONSOLE_PROGRAM, {"-P", "2", "-@"}, 1,
                    "the option -@ needs an argument"});
   for (const std::vector<std::string> &args :
        std::vector<std::vector<std::string>>{{"--no-such-option"}, {""}, {missing}, {garbage}}) {
      cases.push_back({FULLSCREEN_PROGRAM, args, 255, "start-up failed"});
      cases.push_back({BOOTSTRAPPER_PROGRAM, args, 3, "Unable to find the file"});
   }
   for (const Case &c : cases) {
      std::string line = c.program.substr(c.program.rfind('/') + 1);
      for (const std::string &a : c.args) {
         line += " '" + a + "'";
      }
      SCOPED_TRACE(line);
      std::map<std::string, std::string> before = Listing(inputs, {"garbage", "missing", "dir"});
      ProgramRun run = RunBoundedApart(c.program, c.args, root.path());
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      EXPECT_EQ(run.status, c.status) << run.output;
      EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
      EXPECT_EQ(Listing(inputs, {"garbage", "missing", "dir"}), before);
   }
   unsetenv("PELQAR_USER_GROUP");
}

}  // namespace

namespace {

/* A sample machine made by qorHost in dir; its configuration's path ("" on failure). */
std::string
MakeMachine(const std::string &dir, const std::string &files)
{
   if (TestSupport_RunToFile({QOR_HOST_PROGRAM, "make", dir}, files + "/make.out") != 0) {
      ADD_FAILURE() << TestSupport_ReadFile(files + "/make.out");
      return "";
   }
   return dir + "/sample.qor";
}

struct PowerOnRun {
   bool ended = false;       /* false: killed at the bound */
   bool poweredOn = false;   /* it reached "poweredOn" (and was then interrupted) */
   int status = -1;
   std::string output;
};

/*
 * qorHost run of the VM process on config, as a user runs it: until the
 * machine is powered on (then interrupted, as Ctrl-C does, and powered
 * off) or until qorHost ends by itself, all within the bound.
 */
PowerOnRun
RunPowerOn(const std::string &config, const std::string &files)
{
   PowerOnRun run;
   const std::string out = files + "/run.out";
   int pid = TestSupport_SpawnToFile({QOR_HOST_PROGRAM, "run", QOR_PROGRAM, config}, out);
   if (pid < 0) {
      ADD_FAILURE() << "qorHost did not start";
      return run;
   }
   int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_BOUND_MS);
   bool exited = false;
   while (!exited && std::chrono::steady_clock::now() < end) {
      if (TestSupport_ReadFile(out).find("= poweredOn") != std::string::npos) {
         run.poweredOn = true;
         kill(pid, SIGINT);
         break;
      }
      struct pollfd p = {pidfd, POLLIN, 0};
      exited = pidfd >= 0 ? poll(&p, 1, 100) == 1 : waitpid(pid, nullptr, WNOHANG) != 0;
   }
   if (pidfd >= 0) {
      close(pidfd);
   }
   int status = 0;
   run.ended = WaitBounded(pid, &status);
   if (run.ended && WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
   }
   run.output = TestSupport_ReadFile(out);
   return run;
}

/* The power-on's group check passes: what a test varies is what fails. */
struct UserGroupSet {
   UserGroupSet()
   {
      struct group *g = getgrgid(getgid());
      EXPECT_NE(g, nullptr);
      setenv("PELQAR_USER_GROUP", g != nullptr ? g->gr_name : "root", 1);
   }
   ~UserGroupSet() { unsetenv("PELQAR_USER_GROUP"); }
};

/*
 * qorHost check and repair of what is no disk file, as the disk itself
 * or as a descriptor's extent: a FIFO (an open once waited for a writer
 * without end), a directory ("Permission denied" once), a socket, and as
 * root a character device of the test's own. Each ends at once with exit
 * 1 and what the path is, and nothing is opened for writing: the nodes
 * keep their kind and nothing appears beside them.
 */
TEST(BadInput, DiskToolsRefuseWhatIsNoDiskFile)
{
   TempRoot root;
   const std::string inputs = root.path("inputs");
   ASSERT_EQ(mkdir(inputs.c_str(), 0700), 0);
   const std::string fifo = inputs + "/fifo.pqdk", dir = inputs + "/dir.pqdk",
                     sock = inputs + "/sock.pqdk", node = inputs + "/node.pqdk";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   ASSERT_TRUE(MakeSocketNode(sock));
   bool haveNode = mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
   ASSERT_TRUE(haveNode || errno == EPERM) << strerror(errno);
   struct Case {
      std::string disk;
      std::string says;
   };
   std::vector<Case> cases = {
      {fifo, "The file is a FIFO, not a regular file"},
      {dir, "The path is a directory, not a file"},
      {sock, "The file is a socket, not a regular file"},
   };
   if (haveNode) {
      cases.push_back({node, "The file is a character device, not a regular file"});
   }
   /* Each again as the one extent of a flat disk's descriptor. */
   const size_t alone = cases.size();
   for (size_t i = 0; i < alone; i++) {
      std::string name = cases[i].disk.substr(inputs.size() + 1);
      std::string descriptor = inputs + "/extent-" + name;
      ASSERT_TRUE(TestSupport_WriteFile(descriptor, "# Disk descriptor\nversion=1\nCID=fffffffe\n"
                                                    "parentCID=ffffffff\n"
                                                    "createType=\"monolithicFlat\"\n\n"
                                                    "RW 2048 FLAT \"" + name + "\" 0\n"));
      cases.push_back({descriptor, cases[i].says});
   }
   for (const Case &c : cases) {
      for (const char *command : {"check", "repair"}) {
         SCOPED_TRACE(std::string("qorHost ") + command + " " + c.disk);
         std::map<std::string, std::string> before = Listing(inputs);
         ProgramRun run = RunBounded(QOR_HOST_PROGRAM, {command, c.disk}, inputs, root.path());
         ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
         EXPECT_EQ(run.status, 1) << run.output;
         EXPECT_NE(run.output.find("qorHost: the disk " + c.disk + " cannot be checked: " +
                                   c.says),
                   std::string::npos)
            << run.output;
         EXPECT_EQ(Listing(inputs), before);
      }
   }
}

/*
 * A power-on whose NVRAM file or snapshot database is no regular file: a
 * FIFO (a power-on once waited on it without end), and as root a
 * character device of the test's own (a power-on once removed it), at
 * the default place "<machine>/nvram" and named by the configuration's
 * nvram = "<path>". The power-on fails, saying what the path is; the node
 * stays as it was and nothing appears beside it.
 */
TEST(BadInput, PowerOnRefusesAnNvramOrSnapshotDatabaseThatIsNoFile)
{
   TempRoot root;
   UserGroupSet group;
   const std::string inputs = root.path("inputs");
   ASSERT_EQ(mkdir(inputs.c_str(), 0700), 0);
   bool asRoot = geteuid() == 0;
   struct Case {
      std::string name;
      bool device;          /* a character device (root only), else a FIFO */
      std::string where;    /* "nvram", "setting" (in inputs) or "pqsd" */
      std::string says;
   };
   const std::string nvramSays = "is not a regular file (it is ";
   std::vector<Case> cases = {
      {"fifo", false, "nvram", nvramSays + "a FIFO)"},
      {"fifo", false, "setting", nvramSays + "a FIFO)"},
      {"fifo", false, "pqsd", "is not a regular file (it is a FIFO)"},
   };
   if (asRoot) {
      cases.push_back({"node", true, "nvram", nvramSays + "a character device)"});
      cases.push_back({"node", true, "setting", nvramSays + "a character device)"});
      cases.push_back({"node", true, "pqsd", "is not a regular file (it is a character device)"});
   }
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name + " as " + c.where);
      const std::string machine = root.path("machine" + std::to_string(n++));
      const std::string config = MakeMachine(machine, root.path());
      ASSERT_FALSE(config.empty());
      std::string path = c.where == "nvram"  ? machine + "/nvram"
                         : c.where == "pqsd" ? machine + "/sample.pqsd"
                                             : inputs + "/" + c.name + std::to_string(n);
      if (c.where == "setting") {
         ASSERT_TRUE(TestSupport_WriteFile(config, TestSupport_ReadFile(config) + "nvram = \"" +
                                                      path + "\"\n"));
      }
      ASSERT_EQ(c.device ? mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5))
                         : mkfifo(path.c_str(), 0600),
                0)
         << strerror(errno);
      const std::string parent = path.substr(0, path.rfind('/'));
      const std::string base = path.substr(path.rfind('/') + 1);
      std::map<std::string, std::string> before = Listing(parent, {base});
      PowerOnRun run = RunPowerOn(config, root.path());
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      EXPECT_FALSE(run.poweredOn) << run.output;
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find("\"" + path + "\" " + c.says), std::string::npos) << run.output;
      EXPECT_EQ(Listing(parent, {base}), before);
   }
}

/*
 * A damaged NVRAM file (random bytes, cut short, empty, a gibibyte of
 * nothing, a record that claims 2^31-1 bytes, as the clock's record or as
 * one before it): the power-on goes on with a
 * new store, the damaged one is kept whole as "nvram.damaged" (the same
 * file, renamed) and the user is told where, through the posted messages.
 */
TEST(BadInput, ADamagedNvramIsKeptAsideAndTheUserToldWhere)
{
   TempRoot root;
   UserGroupSet group;
   std::string random(4096, '\0');
   for (size_t i = 0; i < random.size(); i++) {
      random[i] = (char)((i * 2654435761u) >> 13);
   }
   /* The clock's own record claiming 2^31-1 bytes, and another one that breaks the chain. */
   std::string hugeRecord("MRVN\x01\x00\x00\x00" "rtcOfs32" "\xff\xff\xff\x7f", 20);
   std::string brokenChain("MRVN\x01\x00\x00\x00" "bank0\0\0\0" "\xff\xff\xff\x7f" "data", 24);
   struct Case {
      std::string name;
      std::function<bool(const std::string &)> plant;
   };
   const std::vector<Case> cases = {
      {"random", [&](const std::string &p) { return TestSupport_WriteFile(p, random); }},
      {"cut short", [](const std::string &p) { return TestSupport_WriteFile(p, "MRVN\x01\x00"
                                                                              "\x00\x00rt"); }},
      {"empty", [](const std::string &p) { return TestSupport_WriteFile(p, ""); }},
      {"sparse GiB", [](const std::string &p) { return TestSupport_MakeSparseFile(p, 1ull << 30); }},
      {"huge record", [&](const std::string &p) { return TestSupport_WriteFile(p, hugeRecord); }},
      {"broken chain", [&](const std::string &p) { return TestSupport_WriteFile(p, brokenChain); }},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string machine = root.path("machine" + std::to_string(n++));
      const std::string config = MakeMachine(machine, root.path());
      ASSERT_FALSE(config.empty());
      const std::string nvram = machine + "/nvram";
      ASSERT_TRUE(c.plant(nvram));
      std::string before = NodeState(nvram);
      std::string contents = c.name == "sparse GiB" ? "" : TestSupport_ReadFile(nvram);
      PowerOnRun run = RunPowerOn(config, root.path());
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      EXPECT_TRUE(run.poweredOn) << run.output;
      EXPECT_EQ(run.status, 0) << run.output;
      const std::string aside = nvram + ".damaged";
      EXPECT_EQ(NodeState(aside), before);
      if (c.name != "sparse GiB") {
         EXPECT_EQ(TestSupport_ReadFile(aside), contents);
      }
      std::string fresh = TestSupport_ReadFile(nvram);
      EXPECT_EQ(fresh.compare(0, 4, "MRVN"), 0) << "no new store";
      std::string log = TestSupport_ReadFile(machine + "/pelqar.log");
      EXPECT_NE(log.find("Msg_Post: Warning"), std::string::npos);
      EXPECT_NE(log.find("The non-volatile memory file \"" + nvram + "\" is damaged: it is kept "
                         "as \"" + aside + "\""),
                std::string::npos)
         << log.substr(0, 4000);
   }
}

/*
 * A damaged NVRAM file (its record chain broken) beside taken aside
 * names: with ".damaged" taken it goes to ".damaged-1"; with all 100
 * names taken it cannot be moved, and then nothing is written to it: the
 * power-on fails with the reason, and the file keeps its bytes, inode and
 * times, as do the taken names.
 */
TEST(BadInput, ADamagedNvramThatCannotBeMovedAsideIsLeftAsItWas)
{
   TempRoot root;
   UserGroupSet group;
   const std::string brokenChain("MRVN\x01\x00\x00\x00" "bank0\0\0\0" "\xff\xff\xff\x7f" "data", 24);
   struct Case {
      int taken;
      bool powersOn;
   };
   for (const Case &c : {Case{1, true}, Case{100, false}}) {
      SCOPED_TRACE(std::to_string(c.taken) + " names taken");
      const std::string machine = root.path("machine" + std::to_string(c.taken));
      const std::string config = MakeMachine(machine, root.path());
      ASSERT_FALSE(config.empty());
      const std::string nvram = machine + "/nvram";
      ASSERT_TRUE(TestSupport_WriteFile(nvram, brokenChain));
      std::vector<std::string> names;
      for (int n = 0; n < c.taken; n++) {
         names.push_back(nvram + ".damaged" + (n > 0 ? "-" + std::to_string(n) : ""));
         ASSERT_TRUE(TestSupport_WriteFile(names.back(), "taken " + std::to_string(n)));
      }
      std::map<std::string, std::string> before = Listing(machine, {"nvram"});
      std::string nvramBefore = NodeState(nvram);
      PowerOnRun run = RunPowerOn(config, root.path());
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      EXPECT_EQ(run.poweredOn, c.powersOn) << run.output;
      EXPECT_EQ(run.status, c.powersOn ? 0 : 1) << run.output;
      for (int n = 0; n < c.taken; n++) {
         EXPECT_EQ(TestSupport_ReadFile(names[n]), "taken " + std::to_string(n));
      }
      std::string log = TestSupport_ReadFile(machine + "/pelqar.log");
      if (c.powersOn) {
         const std::string aside = nvram + ".damaged-" + std::to_string(c.taken);
         EXPECT_EQ(NodeState(aside), nvramBefore);
         EXPECT_EQ(TestSupport_ReadFile(aside), brokenChain);
         EXPECT_NE(log.find("is damaged: it is kept as \"" + aside + "\""), std::string::npos)
            << log.substr(0, 4000);
      } else {
         EXPECT_EQ(Listing(machine, {"nvram"}), before);
         EXPECT_EQ(TestSupport_ReadFile(nvram), brokenChain);
         EXPECT_NE(log.find("The non-volatile memory file \"" + nvram +
                            "\" is damaged and cannot be moved aside"),
                   std::string::npos)
            << log.substr(0, 4000);
         EXPECT_EQ(log.find("a new one is made"), std::string::npos) << log.substr(0, 4000);
      }
   }
}

/*
 * qorHost run of a VM process that never serves its tree and ignores
 * SIGTERM (a stand-in of the test's own): a SIGTERM to qorHost stops its
 * wait, and the process that does not end is killed within a bound, with
 * a line that says so.
 */
TEST(BadInput, QorHostEndsAVmProcessThatDoesNotEnd)
{
   TempRoot root;
   struct Case {
      const char *name;
      bool ignoresTerm;
      int status;   /* the user's stop of a process that ends on SIGTERM: 128 + SIGTERM */
      const char *says;
   };
   const Case cases[] = {
      {"ignores SIGTERM", true, 1, "did not end within 10 s of SIGTERM; it is killed"},
      {"ends on SIGTERM", false, 128 + SIGTERM, "stopped before the VM process served its tree"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string standIn = root.path(std::string("qor-") + (c.ignoresTerm ? "i" : "e"));
      const std::string marker = standIn + ".pid";
      ASSERT_TRUE(TestSupport_WriteFile(standIn, std::string("#!/bin/sh\n") +
                                                    (c.ignoresTerm ? "trap '' TERM\n" : "") +
                                                    "echo $$ > '" + marker + ".tmp'\nmv '" +
                                                    marker + ".tmp' '" + marker +
                                                    "'\nexec sleep 3600\n"));
      ASSERT_EQ(chmod(standIn.c_str(), 0700), 0);
      const std::string config = root.path("none.qor");
      ASSERT_TRUE(TestSupport_WriteFile(config, "config.version = \"8\"\n"));
      const std::string out = standIn + ".out";
      int pid = TestSupport_SpawnToFile({QOR_HOST_PROGRAM, "run", standIn, config}, out);
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(TestSupport_WaitForText(marker, "\n", RUN_BOUND_MS / 1000));
      pid_t stuck = (pid_t)atol(TestSupport_ReadFile(marker).c_str());
      ASSERT_GT(stuck, 0);
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      int status = 0;
      ASSERT_TRUE(WaitBounded(pid, &status)) << "qorHost still running after " << RUN_BOUND_MS
                                              << " ms";
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.status);
      std::string said = TestSupport_ReadFile(out);
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      EXPECT_TRUE(kill(stuck, 0) != 0 && errno == ESRCH) << "the stand-in is still running";
   }
}

/* The one child of parent (by the parents in /proc), 0 when there is none. */
pid_t
ChildOf(pid_t parent)
{
   pid_t found = 0;
   DIR *d = opendir("/proc");
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      std::string stat = TestSupport_ReadFile(std::string("/proc/") + e->d_name + "/stat");
      size_t paren = stat.rfind(')');
      int ppid = 0;
      if (paren != std::string::npos && sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid) == 1 &&
          ppid == parent) {
         found = (pid_t)atoi(e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return found;
}

/*
 * qorHost run of the real VM process, powered on, then stopped (SIGSTOP)
 * so that it answers nothing: a SIGTERM to qorHost ends both within the
 * bound its README gives (a power-off within 60 s, then SIGTERM to the
 * process and a kill 10 s later), each step with its line, exit 1; and
 * further signals cut those waits short (a second one sends SIGTERM at
 * once, a third kills). The second case waits out the whole bound (70 s).
 */
TEST(BadInput, QorHostEndsAStoppedVmProcessWithinItsBound)
{
   TempRoot root;
   UserGroupSet group;
   struct Case {
      const char *name;
      bool cutShort;
      std::string sent;     /* the line of the SIGTERM to the VM process */
      std::string killed;   /* the line of the kill, after the VM process's pid */
   };
   const Case cases[] = {
      {"signals cut the waits short", true,
       "stopped again before the machine powered off; the VM process is sent SIGTERM",
       "stopped again; the VM process {pid} is killed"},
      {"the whole bound", false,
       "the machine did not power off within 60 s; the VM process is sent SIGTERM",
       "the VM process {pid} did not end within 10 s of SIGTERM; it is killed"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string machine = root.path(c.cutShort ? "short" : "whole");
      const std::string config = MakeMachine(machine, root.path());
      ASSERT_FALSE(config.empty());
      const std::string out = machine + ".out";
      int pid = TestSupport_SpawnToFile({QOR_HOST_PROGRAM, "run", QOR_PROGRAM, config}, out);
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(TestSupport_WaitForText(out, "= poweredOn", RUN_BOUND_MS / 1000))
         << TestSupport_ReadFile(out);
      pid_t qor = ChildOf(pid);
      ASSERT_GT(qor, 0);
      ASSERT_EQ(kill(qor, SIGSTOP), 0);
      auto start = std::chrono::steady_clock::now();
      if (c.cutShort) {
         /* Two different signals are not merged into one: a hang-up, then the second stop. */
         ASSERT_EQ(kill(pid, SIGHUP), 0);
         ASSERT_EQ(kill(pid, SIGINT), 0);
         EXPECT_TRUE(TestSupport_WaitForText(out, "the VM process is sent SIGTERM",
                                             RUN_BOUND_MS / 1000));
         ASSERT_EQ(kill(pid, SIGINT), 0);
      } else {
         ASSERT_EQ(kill(pid, SIGTERM), 0);
         /* A SIGTERM after the first stop (a script passing it on) does not stop again. */
         ASSERT_EQ(kill(pid, SIGTERM), 0);
      }
      int status = 0;
      bool ended = WaitBounded(pid, &status, (60 + 10 + 30) * 1000);
      int seconds = (int)std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
      if (!ended) {
         kill(qor, SIGKILL);
      }
      ASSERT_TRUE(ended) << "qorHost still running " << seconds << " s after SIGTERM";
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 1);
      std::string said = TestSupport_ReadFile(out);
      if (c.cutShort) {
         EXPECT_LT(seconds, 60) << said;
      } else {
         EXPECT_GE(seconds, 60 + 10 - 1) << said;
      }
      std::string killed = c.killed;
      killed.replace(killed.find("{pid}"), 5, std::to_string(qor));
      size_t sent = said.find("qorHost: " + c.sent + "\n");
      EXPECT_NE(sent, std::string::npos) << said;
      size_t killedAt = said.find("qorHost: " + killed + "\n");
      EXPECT_NE(killedAt, std::string::npos) << said;
      EXPECT_TRUE(sent < killedAt) << "the kill's line before the SIGTERM's: " << said;
      EXPECT_TRUE(kill(qor, 0) != 0 && errno == ESRCH) << "the VM process is still there";
   }
}

/* The configuration tool's service key, which its key commands save and restore. */
const char kToolService[] = "SOFTWARE\\Pelqar, Inc.\\NetServices";

/*
 * The tool's service key given a value of its own, and a new directory
 * in root for the files restored from (its path).
 */
std::string
RestoreInputs(const TempRoot &root)
{
   EXPECT_TRUE(PutValue(std::string(kToolService) + "\\Parameters", "kept", "1"));
   const std::string inputs = root.path("inputs");
   EXPECT_EQ(mkdir(inputs.c_str(), 0700), 0);
   return inputs;
}

/*
 * configcli64's key restore of what is no hive: a FIFO (it waited for a
 * writer), a device and a 4 GiB file (read whole to an allocation
 * failure), a file without the magic: each refused at once with why,
 * the registry's keys unchanged and the inputs as they were.
 */
TEST(BadInput, ConfigToolRestoresOnlyAHive)
{
   TempRoot root;
   const std::string service = kToolService;
   const std::string inputs = RestoreInputs(root);
   const std::string fifo = inputs + "/hive.fifo", big = inputs + "/big.hive",
                     garbage = inputs + "/garbage.hive";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   ASSERT_TRUE(TestSupport_MakeSparseFile(big, 4ull << 30));
   ASSERT_TRUE(TestSupport_WriteFile(garbage, "no hive at all\n"));
   const struct {
      std::string path;
      std::string says;
   } cases[] = {
      {fifo, "it is a FIFO, not a regular file"},
      {"/dev/zero", "it is a character device, not a regular file"},
      {big, "it has 4294967296 bytes, more than the largest hive (" +
               std::to_string(PLATREG_MAX_HIVE_SIZE) + ")"},
      {garbage, "cannot restore the key from \"" + garbage + "\" (1015)"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      std::string before = TestSupport_RegTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
      std::map<std::string, std::string> files = Listing(inputs);
      std::string zero = NodeState("/dev/zero");
      ProgramRun run = RunBounded(CONFIGCLI64_PROGRAM, {"--", "key", "restore", c.path}, inputs,
                                  root.path());
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("cannot restore \"" + service + "\""), std::string::npos)
         << run.output;
      EXPECT_EQ(TestSupport_RegTree(HKEY_LOCAL_MACHINE, "SOFTWARE"), before);
      EXPECT_EQ(Listing(inputs), files);
      EXPECT_EQ(NodeState("/dev/zero"), zero);
   }
}

/*
 * A hive file of the platform's format: the saved key and keys - 1 empty
 * keys below it, the saved key holding values empty values.
 */
std::string
HiveOf(uint32_t keys, uint32_t values)
{
   std::string out = "PQREGHIVE1\n";
   auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
   auto putBytes = [&](const std::string &b) {
      put32((uint32_t)b.size());
      out += b;
   };
   put32(keys);
   for (uint32_t i = 0; i < keys; i++) {
      putBytes(i == 0 ? "" : "k" + std::to_string(i));
      put32(0);      /* no class */
      putBytes("");  /* the class */
      putBytes("");  /* no descriptor */
      uint32_t n = i == 0 ? values : 0;
      put32(n);
      for (uint32_t j = 0; j < n; j++) {
         putBytes("v" + std::to_string(j));
         put32(1);   /* REG_SZ */
         putBytes("");
      }
   }
   return out;
}

struct MeasuredRun {
   bool ended = false;   /* false: killed at the bound */
   int status = -1;
   long peakKib = 0;     /* its largest resident size */
   std::string output;
};

/*
 * Runs args, its output in out, bounded in time; with its peak memory.
 * A spawned child starts from this process's peak, so that peak is first
 * reset to what this process holds now; false in *measured when it cannot
 * be (the peak is then not this run's).
 */
MeasuredRun
RunMeasured(const std::vector<std::string> &args, const std::string &out, bool *measured)
{
   MeasuredRun run;
   int clear = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
   *measured = clear >= 0 && write(clear, "5", 1) == 1;
   if (clear >= 0) {
      close(clear);
   }
   int pid = TestSupport_SpawnToFile(args, out);
   if (pid <= 0) {
      ADD_FAILURE() << args[0] << " did not start";
      return run;
   }
   int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
   struct pollfd p = {pidfd, POLLIN, 0};
   run.ended = pidfd >= 0 && poll(&p, 1, RUN_BOUND_MS) == 1;
   if (pidfd >= 0) {
      close(pidfd);
   }
   if (!run.ended) {
      kill(pid, SIGKILL);
   }
   int status = 0;
   struct rusage usage = {};
   wait4(pid, &status, 0, &usage);
   run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   run.peakKib = usage.ru_maxrss;
   run.output = TestSupport_ReadFile(out);
   return run;
}

/*
 * configcli64's key restore of hives within the size bound that hold many
 * keys or values: one at the key bound restores whole, its memory not
 * growing with its keys (its peak above a one-key restore's by less than
 * 16 MiB, where the keys held at once took more); one key or one value
 * more is refused at once with the reason, and the registry's keys stay
 * as they were.
 */
TEST(BadInput, ConfigToolRestoresAHiveUpToItsKeyBound)
{
   TempRoot root;
   const std::string service = kToolService;
   const std::string inputs = RestoreInputs(root);
   struct Case {
      const char *name;
      uint32_t keys, values;
      bool restores;
   };
   /* The refused ones first: the tree they leave alone is small. */
   const Case cases[] = {
      {"one key", 1, 0, true},
      {"keys one past the bound", PLATREG_MAX_HIVE_KEYS + 1, 0, false},
      {"values one past the bound", 1, PLATREG_MAX_HIVE_VALUES + 1, false},
      {"keys at the bound", PLATREG_MAX_HIVE_KEYS, 0, true},
   };
   long oneKeyPeak = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string hive = inputs + "/" + std::to_string(c.keys) + "-" +
                               std::to_string(c.values) + ".hive";
      ASSERT_TRUE(TestSupport_WriteFile(hive, HiveOf(c.keys, c.values)));
      struct stat st;
      ASSERT_EQ(stat(hive.c_str(), &st), 0);
      ASSERT_LE((uint64_t)st.st_size, PLATREG_MAX_HIVE_SIZE);
      std::string before = TestSupport_RegTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
      bool measured = false;
      MeasuredRun run = RunMeasured({CONFIGCLI64_PROGRAM, "--", "key", "restore", hive},
                                    root.path("run.out"), &measured);
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      if (!c.restores) {
         EXPECT_EQ(run.status, 1) << run.output;
         EXPECT_NE(run.output.find("cannot restore the key from \"" + hive +
                                   "\": it holds more than the largest hive (" +
                                   std::to_string(PLATREG_MAX_HIVE_KEYS) + " keys, " +
                                   std::to_string(PLATREG_MAX_HIVE_VALUES) + " values)"),
                   std::string::npos)
            << run.output;
         EXPECT_EQ(TestSupport_RegTree(HKEY_LOCAL_MACHINE, "SOFTWARE"), before);
         continue;
      }
      /* The tool exits with its command's result: 1, "OK", for a restore. */
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_NE(run.output.find("OK"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("cannot restore"), std::string::npos) << run.output;
      HKEY last = nullptr;
      std::string lastName = c.keys > 1 ? "\\k" + std::to_string(c.keys - 1) : "";
      EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, (service + lastName).c_str(), 0, KEY_READ,
                                &last),
                0);
      if (last != nullptr) {
         PlatReg_CloseKey(last);
      }
      if (c.keys == 1) {
         oneKeyPeak = run.peakKib;
      } else if (!PQ_ASAN_BUILD && measured) {
         /* AddressSanitizer keeps what is freed for a while: the bound holds in the other builds. */
         EXPECT_LT(run.peakKib - oneKeyPeak, 16 * 1024)
            << "KiB more than a one-key restore for " << c.keys << " keys";
      }
   }
}

}  // namespace

namespace {

/*
 * pelqar-qor -J on a configuration whose ".encoding" names an unknown
 * encoding of 100,000 characters: the message shows the name's start and
 * its length, not the whole name.
 */
TEST(BadInput, QorDictionaryModesCutAnOverlongEncodingName)
{
   TempRoot root;
   const std::string inputs = root.path("inputs");
   ASSERT_EQ(mkdir(inputs.c_str(), 0700), 0);
   const std::string config = inputs + "/encoding.qor";
   ASSERT_TRUE(TestSupport_WriteFile(config, ".encoding = \"" + std::string(100000, 'E') + "\"\n"));
   std::map<std::string, std::string> before = Listing(inputs);
   ProgramRun run = RunBounded(QOR_PROGRAM, {"-J", config}, inputs, root.path());
   ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
   EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
   EXPECT_NE(run.output.find("Character encoding \"" + std::string(80, 'E') +
                             "... (100000 bytes)\" is not supported."),
             std::string::npos)
      << run.output.substr(0, 2000);
   EXPECT_LT(run.output.size(), 4096u);
   EXPECT_EQ(Listing(inputs), before);
}

}  // namespace

namespace {

/*
 * The VM process serving its pipe to a host that is no host: one that
 * sends its security level, announces a string of a quarter gibibyte and
 * keeps sending. The VM process stops reading it within the pipe's bound
 * (16 MiB of the 256 MiB announced), not after buffering all of it.
 */
TEST(BadInput, VmProcessStopsReadingAHostThatAnnouncesAHugeMessage)
{
   TempRoot root;
   UserGroupSet group;
   const std::string config = MakeMachine(root.path("machine"), root.path());
   ASSERT_FALSE(config.empty());
   const std::string name = "badHost-" + std::to_string(getpid());
   const std::string pipeName = "\\\\.\\pipe\\" + name;
   const std::string err = root.path("qor.err");
   pid_t pid = TestSupport_SpawnToFile({QOR_PROGRAM, "-x", "-@", "pipe=" + name + ";", config},
                                       err);
   ASSERT_GT(pid, 0);
   PlatPipe *pipe = nullptr;
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_BOUND_MS);
   while (pipe == nullptr && std::chrono::steady_clock::now() < end &&
          waitpid(pid, nullptr, WNOHANG) == 0) {
      pipe = PlatPipe_Open(pipeName.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      if (pipe == nullptr) {
         (void)PlatPipe_WaitNamed(pipeName.c_str(), 100);
      }
   }
   ASSERT_NE(pipe, nullptr) << TestSupport_ReadFile(err);
   const std::string header = "fffffff ";
   EXPECT_TRUE(PlatPipe_Write(pipe, header.data(), (uint32_t)header.size(), nullptr,
                              RUN_BOUND_MS));
   const std::string chunk(1 << 20, 'A');
   uint64_t sent = 0;
   while (sent < (64u << 20) &&
          PlatPipe_Write(pipe, chunk.data(), (uint32_t)chunk.size(), nullptr, RUN_BOUND_MS)) {
      sent += chunk.size();
   }
   EXPECT_LE(sent, VMDB_PIPE_BOUND_FOR_TEST + (8u << 20))
      << "the VM process kept reading past its bound";
   PlatPipe_Close(pipe);
   /* It has stopped reading; it would wait on for a host until its own bound. */
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, 0);
}

}  // namespace

namespace {

/*
 * qorHost check of a sparse disk whose grain directory is garbage (the
 * tables themselves whole): it needs repair and says what is wrong, not
 * only "0 table entries to correct"; the repair mends it and a second
 * check finds it consistent.
 */
TEST(BadInput, DiskCheckSaysWhatIsWrongWithAGarbageGrainDirectory)
{
   TempRoot root;
   const std::string machine = root.path("machine");
   ASSERT_FALSE(MakeMachine(machine, root.path()).empty());
   const std::string disk = machine + "/sample.pqdk";
   std::string bytes = TestSupport_ReadFile(disk);
   ASSERT_GE(bytes.size(), 512u);
   /* The header's directory offset (sectors), little-endian at byte 56. */
   uint64_t gd = 0;
   for (int i = 7; i >= 0; i--) {
      gd = gd << 8 | (uint8_t)bytes[56 + i];
   }
   ASSERT_GT(gd, 0u);
   ASSERT_LE((gd + 1) * 512, bytes.size());
   for (size_t i = 0; i < 512; i++) {
      bytes[gd * 512 + i] = (char)(i * 37 + 11);
   }
   ASSERT_TRUE(TestSupport_WriteFile(disk, bytes));
   struct Step {
      const char *command;
      int status;
      std::string says;
   };
   const Step steps[] = {
      {"check", 3, disk + ": needs repair: 0 table entries to correct, 0 grains referenced by "
                          "nothing; a grain directory does not list the grain tables"},
      {"repair", 0, disk + ": repaired"},
      {"check", 0, disk + ": consistent"},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.command);
      ProgramRun run = RunBounded(QOR_HOST_PROGRAM, {s.command, disk}, machine, root.path());
      ASSERT_TRUE(run.ended) << "still running after " << RUN_BOUND_MS << " ms";
      EXPECT_EQ(run.status, s.status) << run.output;
      EXPECT_NE(run.output.find(s.says), std::string::npos) << run.output;
   }
}

}  // namespace
