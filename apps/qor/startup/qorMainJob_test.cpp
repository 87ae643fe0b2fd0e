/*
 * qorMainJob_test.cpp --
 *
 *    The VM process driven by the small host program (scripts/run-qor)
 *    end to end: a sample machine is made under a fresh PELQAR_ROOT, the
 *    VM process runs it powered on and the host program reports
 *    "poweredOn"; an interrupt makes the host ask for a power-off over
 *    VMDB, report "poweredOff" and exit 0. Both README scripts (this one
 *    and the player's main job) also run as a user runs them, on a
 *    terminal: Ctrl-C or a signal to the whole process group, several
 *    times on one root, and no VM process is left. qorHost's commands as
 *    the README gives them: make (stopped anywhere, on a broken machine),
 *    check and repair (on a running machine's disk, on a broken one).
 *    Every wait has a deadline.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qor/testHelpers/qorProcess.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/terminal.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"

extern char **environ;

namespace {

/* The processes (other than this one) whose command line names text. */
std::vector<std::string>
ProcessesNaming(const std::string &text)
{
   std::vector<std::string> found;
   DIR *proc = opendir("/proc");
   if (proc == nullptr) {
      return found;
   }
   for (struct dirent *e; (e = readdir(proc)) != nullptr;) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) {
         continue;
      }
      std::string cmdline = TestSupport_ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
      for (char &c : cmdline) {
         c = c == '\0' ? ' ' : c;
      }
      if (cmdline.find(text) != std::string::npos) {
         found.push_back(std::string(e->d_name) + ": " + cmdline);
      }
   }
   closedir(proc);
   return found;
}

}  // namespace

/*
 * Both scripts, run on a terminal several times on one root, each run
 * stopped either by the terminal's Ctrl-C or by a signal to the whole
 * process group (GNU timeout's): the machine powers off, the shutdown
 * lines reach the terminal, the script exits 0, the sample machine of the
 * first run serves the next ones, and a normal start does not say that
 * the VM process waits for its host.
 */
TEST(QorMainJob, BothScriptsRunTwiceOnOneRootAndPowerOffOnCtrlC)
{
   enum Stop { kCtrlC, kGroupSignal };
   struct Case {
      const char *what;
      const char *script;
      const char *on;                       /* the machine runs */
      std::vector<std::string> off;         /* it powered off and the program ended */
      std::vector<Stop> runs;
   };
   const Case cases[] = {
      {"the VM process with its small host", QOR_MAIN_JOB, "qor/execState/val = poweredOn",
       {"qor/execState/val = poweredOff"}, {kCtrlC, kGroupSignal}},
      {"the player's main job", QOR_PLAYER_MAIN_JOB, "has just powered on",
       {"Clean exit.", "pelqar-fullscreen ended with status 0"}, {kCtrlC, kGroupSignal, kCtrlC}},
   };
   ScopedEnv fullscreen("FULLSCREEN", QOR_FULLSCREEN);
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   for (const Case &c : cases) {
      TempRoot root;
      for (size_t run = 0; run < c.runs.size(); run++) {
         Stop stop = c.runs[run];
         SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run + 1) +
                      (stop == kCtrlC ? ", Ctrl-C" : ", a signal to the process group"));
         /* timeout(1) sends a signal it gets on to its whole process group too. */
         std::vector<std::string> command = {c.script};
         if (stop == kGroupSignal) {
            command = {"/usr/bin/timeout", "600", c.script};
         }
         Terminal t(command);
         ASSERT_GT(t.pid, 0);
         ASSERT_TRUE(t.ReadUntil(c.on, 120)) << t.text;
         if (stop == kCtrlC) {
            ASSERT_EQ(1, write(t.master, "\x03", 1));   /* the terminal's Ctrl-C */
         } else {
            ASSERT_EQ(0, kill(t.pid, SIGTERM));
         }
         t.ReadUntil("", 120);
         int status = -1;
         ASSERT_EQ(t.pid, waitpid(t.pid, &status, 0));
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << t.text;
         for (const std::string &line : c.off) {
            EXPECT_NE(t.text.find(line), std::string::npos) << line << "\n" << t.text;
         }
         EXPECT_NE(t.text.find("machine: " + root.path("machines/sample/sample.qor")),
                   std::string::npos) << t.text;
         EXPECT_EQ(t.text.find("waiting at most"), std::string::npos) << t.text;
         std::vector<std::string> left;
         EXPECT_TRUE(TestSupport_WaitUntil([&] { return (left = ProcessesNaming(root.path())).empty(); }))
            << left.front();
      }
      /*
       * One log per run: the VM process's moves beside the machine once
       * the configuration is loaded, the run before it kept as the first
       * old one, none left in the temporary directory; the player keeps
       * its own the same way.
       */
      std::string machine = root.path("machines/sample/");
      for (const char *name : {"pelqar.log", "pelqar-0.log"}) {
         EXPECT_NE(TestSupport_ReadFile(machine + name).find("QOR: command line:"),
                   std::string::npos) << c.what << ": " << name;
      }
      EXPECT_EQ(TestSupport_ReadLogsBelow(root.path("temp")).find("QOR: command line:"),
                std::string::npos) << c.what;
      if (strcmp(c.script, QOR_PLAYER_MAIN_JOB) == 0) {
         EXPECT_NE(TestSupport_ReadFile(root.path("pelqar-fullscreen-0.log")).find("Clean exit."),
                   std::string::npos);
      }
   }
}

/*
 * Both scripts run without PELQAR_ROOT, on a terminal: the run makes a new
 * root in TMPDIR and says at its end which one it was and how to run its
 * machine again; that command, given the root, runs the same machine and
 * says nothing more of the root.
 */
TEST(QorMainJob, ARunWithoutARootNamesItAtTheEndAndItsCommandRunsTheMachineAgain)
{
   struct Case {
      const char *script;
      const char *on;
   };
   const Case cases[] = {
      {QOR_MAIN_JOB, "qor/execState/val = poweredOn"},
      {QOR_PLAYER_MAIN_JOB, "has just powered on"},
   };
   ScopedEnv fullscreen("FULLSCREEN", QOR_FULLSCREEN);
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   const std::string again = "run it again with PELQAR_ROOT=";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.script);
      TempRoot holder;
      std::string tmp = holder.path("tmp");
      ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
      ScopedEnv tmpdir("TMPDIR", tmp.c_str());
      std::string made;
      {
         ScopedEnv noRoot("PELQAR_ROOT", nullptr);
         Terminal t(c.script);
         ASSERT_GT(t.pid, 0);
         ASSERT_TRUE(t.ReadUntil(c.on, 120)) << t.text;
         ASSERT_EQ(1, write(t.master, "\x03", 1));
         EXPECT_EQ(t.Wait(), 0) << t.text;
         size_t at = t.text.find(again);
         ASSERT_NE(at, std::string::npos) << t.text;
         made = t.text.substr(at + again.size(), t.text.find(' ', at + again.size()) -
                                                    at - again.size());
         EXPECT_EQ(made.rfind(tmp + "/", 0), 0u) << made;
         EXPECT_NE(t.text.find(again + made + " " + c.script), std::string::npos) << t.text;
         EXPECT_LT(t.text.find("machine: " + made + "/machines/sample/sample.qor"), at) << t.text;
      }
      ScopedEnv given("PELQAR_ROOT", made.c_str());
      Terminal t(c.script);
      ASSERT_TRUE(t.ReadUntil(c.on, 120)) << t.text;
      ASSERT_EQ(1, write(t.master, "\x03", 1));
      EXPECT_EQ(t.Wait(), 0) << t.text;
      EXPECT_NE(t.text.find("machine: " + made + "/machines/sample/sample.qor"), std::string::npos)
         << t.text;
      EXPECT_EQ(t.text.find(again), std::string::npos) << t.text;
      std::vector<std::string> left;
      EXPECT_TRUE(TestSupport_WaitUntil([&] { return (left = ProcessesNaming(made)).empty(); }))
         << left.front();
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
   }
}

/*
 * scripts/run-qor without a terminal: the machine runs and powers off on
 * an interrupt. While it runs, qorHost's check of its disk reports with a
 * warning that the disk is in use and a repair refuses; once it has
 * powered off both find the disk consistent. A second run meanwhile is
 * refused (the disk is in use, which it says, and the script exits 1) and
 * leaves the running process's log beside the machine as it is: the
 * refused run's log stays in the temporary directory.
 */
TEST(QorMainJob, TheSampleMachineRunsAndPowersOffOnAnInterrupt)
{
   TempRoot root;
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   std::string out = root.path("main-job.out");
   pid_t pid = TestSupport_SpawnToFile({QOR_MAIN_JOB}, out);
   ASSERT_GT(pid, 0);
   std::string disk = root.path("machines/sample/sample.pqdk");
   struct Case {
      const char *command;
      int exit;
      std::vector<std::string> says;
      const char *saysNot;
   };
   const char kInUse[] = "is in use by a running machine";
   const Case running[] = {
      {"check", 0, {disk + ": consistent", kInUse}, nullptr},
      {"repair", 1, {kInUse, "power the machine off before repairing"}, ": consistent"},
   };
   const Case off[] = {
      {"check", 0, {disk + ": consistent"}, kInUse},
      {"repair", 0, {disk + ": consistent"}, kInUse},
   };
   auto runAll = [&](const char *when, const auto &cases) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::string("qorHost ") + c.command + " " + when);
         std::string said = root.path("qorHost.out");
         EXPECT_EQ(TestSupport_RunToFile({QOR_HOST, c.command, disk}, said), c.exit);
         std::string text = TestSupport_ReadFile(said);
         for (const std::string &line : c.says) {
            EXPECT_NE(text.find(line), std::string::npos) << text;
         }
         if (c.saysNot != nullptr) {
            EXPECT_EQ(text.find(c.saysNot), std::string::npos) << text;
         }
      }
   };

   EXPECT_TRUE(TestSupport_WaitForText(out, "qor/execState/val = poweredOn", 120))
      << TestSupport_ReadFile(out);
   runAll("on a running machine's disk", running);

   std::string machine = root.path("machines/sample/");
   std::string live = TestSupport_ReadFile(machine + "pelqar.log");
   size_t pidAt = live.find(" pid=");
   ASSERT_NE(pidAt, std::string::npos) << live;
   std::string qorPid = live.substr(pidAt + 5, live.find(' ', pidAt + 5) - pidAt - 5);
   std::string second = root.path("second.out");
   EXPECT_EQ(TestSupport_RunToFile({QOR_MAIN_JOB}, second), 1) << TestSupport_ReadFile(second);
   std::string said = TestSupport_ReadFile(second);
   EXPECT_NE(said.find("The disk is in use by process " + qorPid + " on this host"),
             std::string::npos) << said;
   std::string now = TestSupport_ReadFile(machine + "pelqar.log");
   EXPECT_EQ(now.substr(0, live.size()), live);
   EXPECT_EQ(now.find("The disk is in use by process"), std::string::npos) << now;
   EXPECT_NE(access((machine + "pelqar-0.log").c_str(), F_OK), 0);
   std::string refused = TestSupport_ReadLogsBelow(root.path("temp"));
   EXPECT_NE(refused.find("LOG " + machine + "pelqar.log is the log of a process that still runs"),
             std::string::npos) << refused;

   ASSERT_EQ(0, kill(pid, SIGINT));
   EXPECT_EQ(TestSupport_WaitExit(pid, 120), 0) << TestSupport_ReadFile(out);
   std::string text = TestSupport_ReadFile(out);
   EXPECT_NE(text.find("machine: " + root.path("machines/sample/sample.qor")), std::string::npos)
      << text;
   EXPECT_NE(text.find("qor/execState/val = poweredOff"), std::string::npos) << text;
   EXPECT_EQ(text.find("waiting at most"), std::string::npos) << text;
   runAll("after the power-off", off);
}

/*
 * "qorHost make" stopped at any point (killed outright, or interrupted
 * as a Ctrl-C does) leaves the machine whole or not there at all: the
 * next make makes a fresh one or uses the whole one, whose disk checks
 * consistent, and nothing of the stopped make is left beside it.
 */
TEST(QorMainJob, AMachineMadeIsWholeOrAbsentWhereverTheMakeIsStopped)
{
   struct Case {
      int signal;
      const char *after;   /* what the stopped make has made aside first ("": nothing waited for) */
      bool whole;          /* the machine must be in place after the signal */
   };
   const Case cases[] = {
      {SIGKILL, "", false},          {SIGKILL, ".", false},
      {SIGKILL, "sample.pqdk", false}, {SIGKILL, "sample.qor", false},
      {SIGINT, ".", true},           {SIGINT, "sample.pqdk", true},
      {SIGTERM, "sample.qor", true}, {SIGHUP, "sample.pqdk", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + (*c.after ? c.after : "none"));
      TempRoot root;
      std::string dir = root.path("machines/sample");
      std::string config = dir + "/sample.qor";
      std::string out = root.path("make.out");
      pid_t pid = TestSupport_SpawnToFile({QOR_HOST, "make", dir}, out);
      ASSERT_GT(pid, 0);
      std::string aside = root.path("machines/.sample.making-" + std::to_string(pid));
      if (*c.after != '\0') {
         std::string wanted = aside + "/" + c.after;
         auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         int status = 0;
         while (access(wanted.c_str(), F_OK) != 0 && waitpid(pid, &status, WNOHANG) == 0 &&
                std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
      }
      kill(pid, c.signal);
      waitpid(pid, nullptr, 0);

      bool there = access(dir.c_str(), F_OK) == 0;
      EXPECT_TRUE(there || !c.whole);
      if (there) {
         EXPECT_TRUE(std::ifstream(config).good());
         std::string said = root.path("check.out");
         EXPECT_EQ(TestSupport_RunToFile({QOR_HOST, "check", dir + "/sample.pqdk"}, said), 0)
            << TestSupport_ReadFile(said);
      }
      EXPECT_EQ(TestSupport_RunToFile({QOR_HOST, "make", dir}, out), 0)
         << TestSupport_ReadFile(out);
      EXPECT_EQ(TestSupport_ReadFile(out), config + "\n");
      std::string said = root.path("check.out");
      EXPECT_EQ(TestSupport_RunToFile({QOR_HOST, "check", dir + "/sample.pqdk"}, said), 0)
         << TestSupport_ReadFile(said);
      EXPECT_NE(access(aside.c_str(), F_OK), 0) << aside;
   }
}

/*
 * A machine directory that holds a broken machine (its configuration or
 * disk missing or unreadable) is not used: qorHost make says why on
 * stderr and exits 1, and both scripts end with it (exit 1) before they
 * start a program; the disk's own check says it cannot be read.
 */
TEST(QorMainJob, ABrokenSampleMachineIsSaidAndEndsTheScripts)
{
   struct Case {
      const char *what;
      const char *config;   /* nullptr: missing; "/": a directory */
      const char *disk;     /* nullptr: missing; "*": a real disk */
      const char *says;
   };
   const char kConfig[] = "config.version = \"8\"\nide0:0.fileName = \"sample.pqdk\"\n";
   const Case cases[] = {
      {"no configuration", nullptr, "*", "sample.qor is missing or cannot be read"},
      {"a configuration that is a directory", "/", "*", "sample.qor is missing or cannot be read"},
      {"no disk", kConfig, nullptr, "sample.pqdk cannot be read"},
      {"an empty disk", kConfig, "", "sample.pqdk cannot be read"},
      {"a disk of text", kConfig, "not a disk\n", "sample.pqdk cannot be read"},
   };
   ScopedEnv fullscreen("FULLSCREEN", QOR_FULLSCREEN);
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::string dir = root.path("machines/sample");
      std::string out = root.path("out");
      ASSERT_EQ(TestSupport_RunToFile({QOR_HOST, "make", dir}, out), 0);
      if (c.config == nullptr) {
         ASSERT_EQ(0, unlink((dir + "/sample.qor").c_str()));
      } else if (strcmp(c.config, "/") == 0) {
         ASSERT_EQ(0, unlink((dir + "/sample.qor").c_str()));
         ASSERT_EQ(0, mkdir((dir + "/sample.qor").c_str(), 0755));
      } else {
         ASSERT_TRUE(TestSupport_WriteFile(dir + "/sample.qor", c.config));
      }
      if (c.disk == nullptr) {
         ASSERT_EQ(0, unlink((dir + "/sample.pqdk").c_str()));
      } else if (strcmp(c.disk, "*") != 0) {
         ASSERT_TRUE(TestSupport_WriteFile(dir + "/sample.pqdk", c.disk));
      }
      struct Run {
         std::vector<std::string> command;
         std::vector<std::string> says;
      };
      const Run runs[] = {
         {{QOR_HOST, "make", dir}, {"qorHost: the sample machine in " + dir + " cannot be used"}},
         /* Each script's message names the script the user ran. */
         {{QOR_MAIN_JOB}, {"run-qor: no usable sample machine in " + dir}},
         {{QOR_PLAYER_MAIN_JOB}, {"main-job: no usable sample machine in " + dir}},
      };
      for (const Run &r : runs) {
         SCOPED_TRACE(r.command[0]);
         EXPECT_EQ(TestSupport_RunToFile(r.command, out), 1);
         std::string text = TestSupport_ReadFile(out);
         EXPECT_NE(text.find(c.says), std::string::npos) << text;
         for (const std::string &line : r.says) {
            EXPECT_NE(text.find(line), std::string::npos) << text;
         }
         EXPECT_EQ(text.find("machine: "), std::string::npos) << text;
      }
      /* Nothing of the machine was replaced. */
      EXPECT_EQ(access((dir + "/sample.pqdk").c_str(), F_OK) == 0, c.disk != nullptr);
      if (c.disk != nullptr && strcmp(c.disk, "*") != 0) {
         for (const char *command : {"check", "repair"}) {
            EXPECT_EQ(TestSupport_RunToFile({QOR_HOST, command, dir + "/sample.pqdk"}, out), 1);
            EXPECT_NE(TestSupport_ReadFile(out).find("cannot be checked"), std::string::npos)
               << TestSupport_ReadFile(out);
         }
      }
   }
}

/*
 * qorHost's check of a disk whose extent is a reader image reaches the
 * reader back end, which answers with its own error (no reader module is
 * installed on this host, and none reads an image of another extension).
 */
TEST(QorMainJob, TheCheckOfAReaderImageDiskGivesTheReadersAnswer)
{
   for (const char *image : {"img.bin", "img.rim"}) {
      SCOPED_TRACE(image);
      TempRoot root;
      std::string disk = root.path("reader.pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(disk, std::string("version=1\ncreateType=\"imageFile\"\n"
                                                          "RO 10 READER \"") +
                                                 image + "\"\n"));
      std::string out = root.path("out");
      EXPECT_EQ(TestSupport_RunToFile({QOR_HOST, "check", disk}, out), 1);
      std::string text = TestSupport_ReadFile(out);
      EXPECT_NE(text.find("cannot be checked: Error "), std::string::npos) << text;
      EXPECT_NE(text.find(" of the image reader"), std::string::npos) << text;
   }
}

/*
 * Every entry below dir (dir too; directories below only with dirs) whose
 * mode lets its group or others in, with its mode.
 */
void
OpenToOthers(const std::string &dir, std::vector<std::string> *found, bool dirs = true,
             bool top = true)
{
   struct stat st;
   if (lstat(dir.c_str(), &st) != 0) {
      found->push_back(dir + " (missing)");
      return;
   }
   char mode[8];
   snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
   if ((st.st_mode & 077) != 0 && (top || dirs || !S_ISDIR(st.st_mode))) {
      found->push_back(dir + " " + mode);
   }
   if (!S_ISDIR(st.st_mode)) {
      return;
   }
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return;
   }
   for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         OpenToOthers(dir + "/" + e->d_name, found, dirs, false);
      }
   }
   closedir(d);
}

/*
 * A new machine under a new machine root, made and powered on and off as
 * a user does it with a permissive umask: no other user may read what it
 * holds (the disk, the configuration, the log, the NVRAM, the snapshot
 * files) nor the machine's registry, nor enter the user's own folder or
 * read its files.
 */
TEST(QorMainJob, ANewMachinesFilesAndDirectoriesAreItsOwnersOnly)
{
   TempRoot top;
   std::string state = top.path("state");
   ScopedEnv rootVar("PELQAR_ROOT", state.c_str());
   mode_t oldMask = umask(022);
   std::string dir = state + "/machines/sample";
   std::string out = top.path("make.out");
   int made = TestSupport_RunToFile({QOR_HOST, "make", dir}, out);
   std::string config = dir + "/sample.qor";
   std::string run = top.path("run.out");
   pid_t pid = made == 0 ? TestSupport_SpawnToFile({QOR_HOST, "run", QOR_PROGRAM, config}, run)
                         : -1;
   umask(oldMask);
   ASSERT_EQ(made, 0) << TestSupport_ReadFile(out);
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(TestSupport_WaitForText(run, "qor/execState/val = poweredOn", 120))
      << TestSupport_ReadFile(run);
   ASSERT_EQ(0, kill(pid, SIGINT));
   EXPECT_EQ(TestSupport_WaitExit(pid, 120), 0) << TestSupport_ReadFile(run);

   for (const char *file : {"sample.pqdk", "sample.qor", "pelqar.log", "nvram"}) {
      EXPECT_EQ(access((dir + "/" + file).c_str(), F_OK), 0) << file;
   }
   std::vector<std::string> open;
   OpenToOthers(dir, &open);
   for (const std::string &path :
        {state, state + "/machines", state + "/registry/registry.db", state + "/run/registry.db"}) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      if ((st.st_mode & 077) != 0) {
         open.push_back(path);
      }
   }
   std::string users = state + "/users";
   DIR *d = opendir(users.c_str());
   if (d != nullptr) {
      for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
         if (e->d_name[0] != '.') {
            OpenToOthers(users + "/" + e->d_name, &open, false);
         }
      }
      closedir(d);
   }
   std::string list;
   for (const std::string &path : open) {
      list += path + "\n";
   }
   EXPECT_TRUE(open.empty()) << list;
}

/*
 * The VM process of a machine with USB and its virtual keyboard and
 * pointing device, run by qorHost as a user runs it: the machine's root
 * hub registers at power-on and both devices attach to its ports (the VM
 * process's log says so); an interrupt powers it off.
 */
TEST(QorMainJob, AMachineWithUsbAttachesItsVirtualDevicesToTheRootHub)
{
   TempRoot root;
   std::string dir = root.path("machine");
   std::string out = root.path("make.out");
   ASSERT_EQ(TestSupport_RunToFile({QOR_HOST, "make", dir}, out), 0) << TestSupport_ReadFile(out);
   std::string config = dir + "/sample.qor";
   std::string text = TestSupport_ReadFile(config);
   ASSERT_FALSE(text.empty());
   text += "usb.present = \"TRUE\"\n"
           "usb.virtual.keyboard.present = \"TRUE\"\n"
           "usb.virtual.keyboard.autoConnect = \"TRUE\"\n"
           "usb.virtual.pointer.present = \"TRUE\"\n"
           "usb.virtual.pointer.autoConnect = \"TRUE\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(config, text));
   std::string run = root.path("run.out");
   pid_t pid = TestSupport_SpawnToFile({QOR_HOST, "run", QOR_PROGRAM, config}, run);
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(TestSupport_WaitForText(run, "qor/execState/val = poweredOn", 120)) << TestSupport_ReadFile(run);
   std::string log = dir + "/pelqar.log";
   EXPECT_TRUE(TestSupport_WaitForText(log, "USB: uhci: a device on port 2.", 60)) << TestSupport_ReadFile(log);
   ASSERT_EQ(0, kill(pid, SIGINT));
   EXPECT_EQ(TestSupport_WaitExit(pid, 120), 0) << TestSupport_ReadFile(run);
   std::string said = TestSupport_ReadFile(log);
   for (const char *line : {"USB: controller uhci.", "USB: uhci: a device on port 1.",
                            "USB: uhci: a device on port 2."}) {
      EXPECT_NE(said.find(line), std::string::npos) << line;
   }
   EXPECT_EQ(said.find("automatic connect failed"), std::string::npos);
}
