/*
 * sharedTemp_test.cpp --
 *
 *    The installer's files in the shared temporary directory as another
 *    local user meets them: a process that is "nobody" puts a link to a
 *    file of root's, a file of its own or a FIFO it reads at every name
 *    the installer writes there (its logs of the coming minute, the pack
 *    command's copy of the configuration file, the self-deletion batch and
 *    its log, the reboot marker); a root installer packs, runs, deletes
 *    itself at the end and still works, and nothing of the other user's or
 *    behind the links changes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrapper/testHelpers/packedInstaller.h"
#include "testsupport/otherUser.h"
#include "testsupport/waitUntil.h"

namespace {

const char kVictimText[] = "root's\n";
const char kPlantedText[] = "nobody's\n";

/* What the other user puts at a name. */
enum Kind { LINK, FILE_OF_ITS_OWN, FIFO };

/*
 * A process that is nobody, which plants kind at each name in dir (a
 * link leads to victim) and holds its FIFOs open for reading until
 * Finish, which gives the number of bytes written into them (-1 when
 * the process failed).
 */
class Planter {
public:
   Planter(const std::string &dir, const std::vector<std::string> &names, Kind kind,
           const std::string &victim)
   {
      int ready[2];
      if (pipe(ready) != 0 || pipe(done_) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(ready[0]);
         close(done_[1]);
         _exit(Plant(dir, names, kind, victim, ready[1], done_[0]));
      }
      close(ready[1]);
      close(done_[0]);
      char c = 0;
      planted_ = read(ready[0], &c, 1) == 1;
      close(ready[0]);
   }

   bool Planted() const { return planted_; }

   int Finish()
   {
      close(done_[1]);
      int status = 0;
      if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) {
         return -1;
      }
      return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
   }

private:
   static int Plant(const std::string &dir, const std::vector<std::string> &names, Kind kind,
                    const std::string &victim, int ready, int done)
   {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
         return 255;
      }
      std::vector<int> fifos;
      for (const std::string &name : names) {
         std::string path = dir + "/" + name;
         bool ok = false;
         if (kind == LINK) {
            ok = symlink(victim.c_str(), path.c_str()) == 0;
         } else if (kind == FILE_OF_ITS_OWN) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            ok = fd >= 0 && write(fd, kPlantedText, sizeof kPlantedText - 1) ==
                               static_cast<ssize_t>(sizeof kPlantedText - 1);
            fchmod(fd, 0666);
            close(fd);
         } else {
            int fd = mkfifo(path.c_str(), 0666) == 0 ? open(path.c_str(), O_RDWR | O_NONBLOCK) : -1;
            fchmod(fd, 0666);
            ok = fd >= 0;
            fifos.push_back(fd);
         }
         if (!ok) {
            return 255;
         }
      }
      char c = 1;
      if (write(ready, &c, 1) != 1) {
         return 255;
      }
      while (read(done, &c, 1) > 0) {
      }
      int bytes = 0;
      for (int fd : fifos) {
         char buffer[512];
         for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
            bytes += static_cast<int>(got);
         }
      }
      return bytes > 254 ? 254 : bytes;
   }

   pid_t pid_ = -1;
   int done_[2] = {-1, -1};
   bool planted_ = false;
};

/* "pqsetup.<stamp>.log" for every second from a second ago to a minute on. */
std::vector<std::string>
ComingLogNames()
{
   std::vector<std::string> out;
   time_t now = time(nullptr);
   for (time_t t = now - 1; t <= now + 60; t++) {
      struct tm local;
      char stamp[32];
      localtime_r(&t, &local);
      strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
      out.push_back(std::string("pqsetup.") + stamp + ".log");
   }
   return out;
}

struct Owner {
   bool regular;
   uid_t uid;
   mode_t mode;
};

Owner
OwnerOf(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return {false, static_cast<uid_t>(-1), 0};
   }
   return {S_ISREG(st.st_mode), st.st_uid, st.st_mode & 07777};
}

class SharedTemp : public PackedInstaller {
protected:
   void SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "another user is planted only by a test that runs as root";
      }
      PackedInstaller::SetUp();
      /* The temporary directory is everyone's, as /tmp is. */
      ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
      ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
      std::ofstream(victim_) << kVictimText;
      ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
   }

   /* The planted entry is as the other user left it. */
   void ExpectUntouched(const std::string &name, Kind kind)
   {
      std::string path = tmp_ + "/" + name;
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, 65534u) << name;
      if (kind == LINK) {
         char target[4096];
         ssize_t n = readlink(path.c_str(), target, sizeof target);
         EXPECT_EQ(std::string(target, n > 0 ? n : 0), victim_) << name;
      } else if (kind == FILE_OF_ITS_OWN) {
         EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
         EXPECT_EQ(ReadFile(path), kPlantedText) << name;
      } else {
         EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
      }
   }

   std::string victim_ = root_.path("victim");
};

TEST_F(SharedTemp, AnotherUsersLinksFilesAndFifosAtTheInstallersNamesChangeNothing)
{
   const char script[] =
      "Import('deleteOnExitModule.so')\n"
      "Log('reboot ' .. tostring(RebootCheck()))\n"
      "Mark()\n";
   std::vector<std::string> names = ComingLogNames();
   std::vector<std::string> fixed = {"cfg.dat", "pqDeleteOnExit.bat", "pqDeleteOnExit.log",
                                     "pqreboot.tmp"};
   names.insert(names.end(), fixed.begin(), fixed.end());
   for (Kind kind : {LINK, FILE_OF_ITS_OWN, FIFO}) {
      SCOPED_TRACE(kind);
      Planter planter(tmp_, names, kind, victim_);
      ASSERT_TRUE(planter.Planted());

      /* Pack: its copy of the configuration file takes the next name. */
      ASSERT_NO_FATAL_FAILURE(Pack(script, {"deleteOnExitModule.so"}));
      Owner copy = OwnerOf(tmp_ + "/cfg_1.dat");
      EXPECT_TRUE(copy.regular);
      EXPECT_EQ(copy.uid, 0u);
      EXPECT_EQ(copy.mode, 0600u);

      /* The run: its log elsewhere, the marker not the installer's. */
      Result r = Setup({"/s"});
      EXPECT_EQ(r.code, 0) << r.log;
      EXPECT_NE(r.log.find("=============\r\n"), std::string::npos) << "it logged";
      EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: reboot false"), std::string::npos) << r.log;
      EXPECT_NE(r.log.find("pqreboot.tmp]=0"), std::string::npos) << r.log;

      /* The installer deletes itself through a batch of its own. */
      std::string program = root_.path("drives/c/out/Setup.exe");
      EXPECT_TRUE(TestSupport_WaitUntil([&] { return access(program.c_str(), F_OK) != 0; }));
      Owner batch = OwnerOf(tmp_ + "/pqDeleteOnExit_1.bat");
      EXPECT_TRUE(batch.regular);
      EXPECT_EQ(batch.uid, 0u);
      EXPECT_EQ(batch.mode, 0600u);

      /* A log now: under the next name, root's alone. */
      std::string help = root_.path("help.err");
      EXPECT_EQ(RunProgram(PQ_BOOTSTRAPPER, {"/s", "/help"}, help).code, 0);
      std::vector<std::string> logs = OwnLogs();
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].substr(logs[0].size() - 6), "_1.log") << logs[0];
      EXPECT_EQ(OwnerOf(tmp_ + "/" + logs[0]).mode, 0600u);
      EXPECT_NE(ReadLog(tmp_ + "/" + logs[0]).find("Begin"), std::string::npos);

      EXPECT_EQ(planter.Finish(), 0) << "nothing reached the other user's FIFOs";
      for (const std::string &name : names) {
         ExpectUntouched(name, kind);
      }
      EXPECT_EQ(ReadFile(victim_), kVictimText);
      EXPECT_EQ(OwnerOf(victim_).mode, 0600u);

      for (const std::string &name : Entries(tmp_, "")) {
         if (name != "." && name != "..") {
            unlink((tmp_ + "/" + name).c_str());
         }
      }
   }

   /* The user's own marker still counts; a link to one does not. */
   std::ofstream(victim_) << kVictimText;
   ASSERT_EQ(symlink(victim_.c_str(), (tmp_ + "/pqreboot.tmp").c_str()), 0);
   ASSERT_NO_FATAL_FAILURE(Pack("Log('reboot ' .. tostring(RebootCheck()))\n", {}));
   Result r = Setup({"/s"});
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: reboot false"), std::string::npos) << r.log;
   unlink((tmp_ + "/pqreboot.tmp").c_str());
   std::ofstream(tmp_ + "/pqreboot.tmp") << "";
   r = Setup({"/s"});
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: reboot true"), std::string::npos) << r.log;
}

/* name, then stem_1.ext ... stem_99.ext: every name a numbered search tries. */
std::vector<std::string>
NumberedNames(const std::string &name)
{
   size_t dot = name.rfind('.');
   std::vector<std::string> out = {name};
   for (int n = 1; n < 100; n++) {
      out.push_back(name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot));
   }
   return out;
}

/* The regular files of root's own in dir whose names start with prefix. */
std::vector<std::string>
RootsFiles(const std::string &dir, const std::string &prefix)
{
   std::vector<std::string> out;
   for (const std::string &name : Entries(dir, prefix)) {
      Owner o = OwnerOf(dir + "/" + name);
      if (o.regular && o.uid == 0) {
         out.push_back(name);
      }
   }
   return out;
}

/*
 * The other user takes a hundred names ahead of every file the installer
 * makes in the temporary directory (the logs of the coming minute, the
 * pack command's copy, the self-deletion batch): root still packs, runs,
 * deletes itself and logs, each file under a name of its own, 0600.
 */
TEST_F(SharedTemp, AHundredNamesTakenAheadStillLeaveTheInstallerNamesOfItsOwn)
{
   std::vector<std::string> names;
   for (const std::string &log : ComingLogNames()) {
      std::vector<std::string> numbered = NumberedNames(log);
      names.insert(names.end(), numbered.begin(), numbered.end());
   }
   for (const char *fixed : {"cfg.dat", "pqDeleteOnExit.bat"}) {
      std::vector<std::string> numbered = NumberedNames(fixed);
      names.insert(names.end(), numbered.begin(), numbered.end());
   }
   Planter planter(tmp_, names, FILE_OF_ITS_OWN, victim_);
   ASSERT_TRUE(planter.Planted());

   ASSERT_NO_FATAL_FAILURE(Pack("Import('deleteOnExitModule.so')\nMark()\n",
                                {"deleteOnExitModule.so"}));
   std::vector<std::string> copies = RootsFiles(tmp_, "cfg");
   ASSERT_EQ(copies.size(), 1u);
   EXPECT_EQ(OwnerOf(tmp_ + "/" + copies[0]).mode, 0600u);

   Result r = Setup({"/s"});
   EXPECT_EQ(r.code, 0) << r.err << r.log;
   std::string program = root_.path("drives/c/out/Setup.exe");
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return access(program.c_str(), F_OK) != 0; }));
   std::vector<std::string> batches;
   for (const std::string &name : RootsFiles(tmp_, "pqDeleteOnExit")) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".bat") {
         batches.push_back(name);
      }
   }
   ASSERT_EQ(batches.size(), 1u);
   EXPECT_EQ(OwnerOf(tmp_ + "/" + batches[0]).mode, 0600u);

   EXPECT_EQ(RunProgram(PQ_BOOTSTRAPPER, {"/s", "/help"}, root_.path("help.err")).code, 0);
   std::vector<std::string> logs = OwnLogs();
   ASSERT_EQ(logs.size(), 1u);
   EXPECT_EQ(OwnerOf(tmp_ + "/" + logs[0]).mode, 0600u);
   EXPECT_NE(ReadLog(tmp_ + "/" + logs[0]).find("Begin"), std::string::npos);

   EXPECT_EQ(planter.Finish(), 0);
   for (const std::string &name : names) {
      ExpectUntouched(name, FILE_OF_ITS_OWN);
   }
}

/*
 * A log named with /f2 (or /V) where the other user could put something
 * first: a link to root's file, a link to a name root would create, a
 * second link to root's file (made here: the kernel may forbid another
 * user to make it) are refused with error 16 and nothing behind them is
 * written or made; a free name gets a log of root's, 0600.
 */
TEST_F(SharedTemp, ANamedLogThroughALinkIsRefused)
{
   std::string made = root_.path("made-through-the-link.log");
   struct Case {
      const char *name;
      const char *option;
      int plant;   /* 0 nothing, 1 nobody's link to the victim, 2 nobody's link to made, 3 hard link */
      int code;
   };
   const Case cases[] = {
      {"link-victim.log", "/f2", 1, 16},
      {"link-new.log", "/V", 2, 16},
      {"hard-link.log", "/f2", 3, 16},
      {"fresh.log", "/f2", 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = tmp_ + "/" + c.name;
      if (c.plant == 1 || c.plant == 2) {
         const std::string &target = c.plant == 1 ? victim_ : made;
         ASSERT_EQ(TestSupport_RunAsNobody({}, [&] { return symlink(target.c_str(), path.c_str()); }),
                   0);
      } else if (c.plant == 3) {
         ASSERT_EQ(link(victim_.c_str(), path.c_str()), 0);
      }
      std::string windows = path;
      for (char &ch : windows) {
         ch = ch == '/' ? '\\' : ch;
      }
      ProgramResult run = RunProgram(PQ_BOOTSTRAPPER, {c.option, windows, "/s", "/help"},
                                     root_.path("f2.err"));
      EXPECT_EQ(run.code, c.code) << run.err;
      EXPECT_TRUE(OwnLogs().empty()) << "no fall-back to the default file";
      if (c.code == 0) {
         Owner log = OwnerOf(path);
         EXPECT_TRUE(log.regular);
         EXPECT_EQ(log.uid, 0u);
         EXPECT_EQ(log.mode, 0600u);
      }
   }
   EXPECT_EQ(ReadFile(victim_), kVictimText);
   EXPECT_EQ(OwnerOf(victim_).mode, 0600u);
   EXPECT_FALSE(OwnerOf(made).regular) << "nothing made through the link";
}

}  // namespace
