/*
 * bootstrapperProgram_test.cpp --
 *
 *    The installer as a real process: command lines with their exit codes,
 *    box texts on standard error and log files, the single-instance
 *    mutex held by another process, and the README's installer lines run
 *    through the shell as it writes them.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CRegistryHive.h"
#include "bootstrapper/CString.h"
#include "bootstrapper/wWinMain.h"
#include "bootstrapper/testHelpers/packedInstaller.h"
#include "bootstrapper/testHelpers/runProgram.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"

namespace {

struct Result {
   int code = -1;
   std::string err;
};

/* Runs the installer with args under the current PELQAR_ROOT and TMPDIR. */
Result
RunInstaller(const std::string &dir, const std::vector<std::string> &args)
{
   ProgramResult run = RunProgram(PQ_BOOTSTRAPPER, args, dir + "/stderr.txt");
   return Result{run.code, run.err};
}

/* The log files of the temporary directory, decoded, then removed. */
std::vector<std::string>
TakeLogs(const std::string &dir)
{
   std::vector<std::string> out;
   DIR *d = opendir(dir.c_str());
   for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      std::string name = e->d_name;
      if (name.rfind("pqsetup.", 0) == 0) {
         std::string bytes = ReadFile(dir + "/" + name);
         CString text;
         for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
         }
         out.push_back(CStr::ToUtf8(text));
         unlink((dir + "/" + name).c_str());
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return out;
}

std::string
Golden(const char *name)
{
   return ReadFile(std::string(PQ_BOOTSTRAPPER_TESTDATA) + "/" + name);
}

/* A host path written as the installer's switches allow: with '\'. */
std::string
Backslashed(std::string path)
{
   for (char &c : path) {
      c = c == '/' ? '\\' : c;
   }
   return path;
}

class BootstrapperProgram : public ::testing::Test {
protected:
   TempRoot root;
   ScopedEnv tmp{"TMPDIR", root.path().c_str()};
};

TEST_F(BootstrapperProgram, CommandLinesEndWithTheirExitCodesTextsAndLogs)
{
   std::string help = Golden("help.txt");
   std::string file = root.path("afile");
   std::ofstream(file) << "x";
   const std::string bare =
      PQ_BOOTSTRAPPER " holds no installation package: it is the bare installer program (its "
                      "pack command, /p, makes an installer)\nUnable to find the file "
                      "bootstrap.lua in the installation package, this could be due to package "
                      "corruption. Verify that the package has been downloaded correctly.\n";
   /* What follows an option given without its value, and the word for it. */
   auto noValue = [](const std::string &option, const std::string &next = "") {
      return "The command line gives " + option + " no value" +
             (next.empty() ? " (a value that starts with \"/\" or \"-\" is read as an option)\n"
                           : ": \"" + next + "\" after it starts with \"/\" and is read as an "
                             "option (write a host path with \"\\\" or relative)\n");
   };
   struct Row {
      std::vector<std::string> args;
      int code;
      std::string err;   /* the box: caption line, then the text */
   } rows[] = {
      {{"/help"}, 0, "bootstrapper\n" + help},
      {{"/s", "/ps", "/help"}, 0, "bootstrapper\n" + help},
      {{"/s", "/help"}, 0, ""},
      {{"/p", "/e"}, 2, "bootstrapper\n" + noValue("extract") + "Bad Arguments for  :extract\n"},
      {{"/e", "/p"}, 2,
       "bootstrapper\n" + noValue("extract", "/p") + "Bad Arguments for  :extract\n"},
      /* The bare program installs nothing: it says so before the table's text. */
      {{}, 3, "bootstrapper\n" + bare},
      {{"/E"}, 3, "bootstrapper\n" + bare},
      {{"/?", "/T", Backslashed(file)}, 5, "bootstrapper\nPath " + file + " was not found\n"},
      {{"/c"}, 2, "bootstrapper\n" + noValue("cfgfile") + "Bad Arguments for  :cfgfile\n"},
      /* An absolute host path is a switch of its own: /c has no value, and the path is named. */
      {{"/c", file, "/help"}, 2,
       "bootstrapper\n" + noValue("cfgfile", file) + "Bad Arguments for  :cfgfile\n"},
      {{"/c", "missing.dat", "/help"}, 2, "bootstrapper\nBad Arguments for missing.dat:cfgfile\n"},
      {{"/L", "1049", "/help"}, 0, "bootstrapper\n" + help},
      {{"/s", "/c"}, 2, ""},
   };
   for (const Row &row : rows) {
      std::string line;
      for (const std::string &a : row.args) {
         line += a + " ";
      }
      Result r = RunInstaller(root.path(), row.args);
      EXPECT_EQ(r.code, row.code) << line;
      EXPECT_EQ(r.err, row.err) << line;
      std::vector<std::string> logs = TakeLogs(root.path());
      ASSERT_EQ(logs.size(), 1u) << line;
      EXPECT_NE(logs[0].find("wWinMain:Checking exceptions [" + std::to_string(row.code) + "]"),
                std::string::npos)
         << line;
      EXPECT_NE(logs[0].find(std::string(31, ' ') + "End\r\n"), std::string::npos) << line;
   }
}

/* The code lines of the README's installer section, in order. */
std::vector<std::string>
ReadmeInstallerLines()
{
   std::string text = ReadFile(PQ_README);
   size_t at = text.find("\n## The installer\n");
   size_t end = text.find("\n## ", at + 1);
   std::vector<std::string> lines;
   std::istringstream section(at == std::string::npos ? std::string() : text.substr(at, end - at));
   for (std::string line; std::getline(section, line);) {
      if (line.rfind("    ", 0) == 0) {
         lines.push_back(line.substr(4));
      }
   }
   return lines;
}

/* Runs line through sh -c in dir, as a user pastes it; its files go
 * beside dir's parent and are removed. */
ProgramResult
RunShellLine(const std::string &dir, const std::string &line)
{
   std::string script = "cd '" + dir + "' && " + line;
   pid_t pid = StartProgram("/bin/sh", {"-c", script}, dir + "/../line.err", dir + "/../line.out");
   return FinishProgram(pid, dir + "/../line.err", dir + "/../line.out");
}

/*
 * The README's installer commands as it writes them, in a copy of the
 * build's program folder (the program and its sample), each through the
 * shell, with their exit codes, texts and files; then the README's
 * install while another installer runs, and after it ended.
 */
TEST_F(BootstrapperProgram, TheReadmesInstallerLinesWorkAsWritten)
{
   std::string top = root.path("project");
   std::string folder = top + "/build/release/apps/bootstrapper";
   ASSERT_EQ(system(("mkdir -p '" + folder + "' && cp '" PQ_BOOTSTRAPPER "' '" + folder +
                     "/' && cp -r '" PQ_BOOTSTRAPPER_SAMPLE "' '" + folder + "/'")
                       .c_str()),
             0);
   const std::string caption = "Setup.exe\n";
   struct Row {
      std::string line;
      int code;
      std::string errStart;   /* standard error starts with it */
   } rows[] = {
      {"build/release/apps/bootstrapper/bootstrapper /help", 0,
       "bootstrapper\n" + Golden("help.txt")},
      {"cd build/release/apps/bootstrapper", 0, ""},
      {"./bootstrapper /p Setup.exe /c sample/pq_InstallationConfiguration.dat /z ver=2", 0, ""},
      {"./Setup.exe /l", 0, caption + "Setup.exe contains:\nFilename: bootstrap.lua; Filesize: "},
      {"./Setup.exe /e sample-out", 0, ""},
      {"./Setup.exe /s /z edition=pro", 0, ""},
      {"ls -t ${TMPDIR:-/tmp}/pqsetup.*.log | head -1", 0, ""},
   };
   std::vector<std::string> lines = ReadmeInstallerLines();
   ASSERT_EQ(lines.size(), std::size(rows)) << "the README's lines and this table go together";
   std::string dir = top;
   for (size_t i = 0; i < lines.size(); i++) {
      const Row &row = rows[i];
      ASSERT_EQ(lines[i], row.line);
      ProgramResult r = RunShellLine(dir, row.line);
      EXPECT_EQ(r.code, row.code) << row.line << "\n" << r.err;
      EXPECT_EQ(r.err.substr(0, row.errStart.size()), row.errStart) << row.line;
      if (row.line.rfind("cd ", 0) == 0) {
         dir += "/" + row.line.substr(3);
      }
   }
   EXPECT_NE(ReadFile(folder + "/Setup.exe").size(), 0u) << "packed";
   EXPECT_EQ(ReadFile(folder + "/sample-out/welcome.html"),
             ReadFile(std::string(PQ_BOOTSTRAPPER_SAMPLE) + "/welcome.html"))
      << "extracted";
   EXPECT_NE(ReadFile(folder + "/sample-out/Setup.exe").size(), 0u) << "the bare program";
   EXPECT_TRUE(Entries(root.path(), "pelqar_").empty()) << "the install removed its directory";

   /* The log line names the newest log, which the silent install wrote. */
   ProgramResult newest = RunShellLine(dir, rows[6].line);
   ASSERT_EQ(newest.out.rfind(root.path() + "/pqsetup.", 0), 0u) << newest.out;
   std::string log = ReadLog(newest.out.substr(0, newest.out.size() - 1));
   EXPECT_NE(log.find("pro = edition\r\n"), std::string::npos) << log;
   EXPECT_NE(log.find("installed = sample_state\r\n"), std::string::npos);
   {
      /* Without TMPDIR the line looks in /tmp (not at "/pqsetup.*"). */
      ScopedEnv unset("TMPDIR", nullptr);
      ProgramResult r = RunShellLine(dir, rows[6].line);
      EXPECT_TRUE(r.out.rfind("/tmp/pqsetup.", 0) == 0 ||
                  r.err.find("/tmp/pqsetup.*.log") != std::string::npos)
         << r.out << r.err;
   }

   /* While another installer runs under the same root, the README's
    * install ends with 27: silent without a word, else with the text;
    * once that one was stopped, the next install proceeds. */
   ASSERT_EQ(mkdir((folder + "/spin").c_str(), 0755), 0);
   std::ofstream(folder + "/spin/bootstrap.lua") << "while true do tostring(1) end\n";
   std::ofstream(folder + "/spin/spin.dat") << "[Manifest.zip]\r\nscript=spin\\bootstrap.lua\r\n";
   ASSERT_EQ(RunShellLine(folder, "./bootstrapper /s /p Spin.exe /c spin/spin.dat").code, 0);
   pid_t spinner = StartProgram(folder + "/Spin.exe", {"/s"}, root.path("spin.err"));
   ASSERT_GT(spinner, 0);
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return !Entries(root.path(), "pelqar_").empty(); }))
      << "the spinning installer extracted its payload";
   ProgramResult busy = RunShellLine(folder, rows[5].line);
   EXPECT_EQ(busy.code, 27);
   EXPECT_EQ(busy.err, "");
   busy = RunShellLine(folder, "./Setup.exe");
   EXPECT_EQ(busy.code, 27);
   EXPECT_EQ(busy.err, caption + "Another installation is already in progress\nPlease wait "
                                 "until that installation is complete and try again\n");
   kill(spinner, SIGTERM);
   EXPECT_EQ(FinishProgram(spinner, root.path("spin.err")).code, 128 + SIGTERM);
   EXPECT_EQ(RunShellLine(folder, rows[5].line).code, 0) << "the next one proceeds";
   TakeLogs(root.path());
}

TEST_F(BootstrapperProgram, TheHelpTextIsOneLogLineAndFollowsTheLanguage)
{
   Result r = RunInstaller(root.path(), {"/help"});
   ASSERT_EQ(r.code, 0);
   std::vector<std::string> logs = TakeLogs(root.path());
   ASSERT_EQ(logs.size(), 1u);
   std::string oneLine = std::regex_replace(Golden("help.txt"), std::regex("\n"), "");
   EXPECT_NE(logs[0].find("INFO    " + oneLine + "\r\n"), std::string::npos);

   r = RunInstaller(root.path(), {"/L", "1031", "/help"});
   EXPECT_EQ(r.code, 0);
   EXPECT_NE(r.err.find("\t/clean or /clean : Clean out installation registration information.\n"),
             std::string::npos);
   logs = TakeLogs(root.path());
   ASSERT_EQ(logs.size(), 1u);
   EXPECT_NE(logs[0].find("wWinMain: Lang: 1031\r\n"), std::string::npos);
   EXPECT_NE(logs[0].find("wWinMain: Locale: 1031\r\n"), std::string::npos);

   r = RunInstaller(root.path(), {"/L", "1041", "/help"});
   EXPECT_EQ(r.code, 0);
   EXPECT_EQ(r.err.rfind("bootstrapper\nbootstrapper \u4f7f\u7528\u6cd5:\n", 0), 0u) << r.err;
   EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
   TakeLogs(root.path());
}

TEST_F(BootstrapperProgram, LogOptionsNameTheFileOrFallBackToTheDefault)
{
   std::string own = root.path("own.log");
   Result r = RunInstaller(root.path(), {"/V", Backslashed(own), "/help", "/s"});
   ASSERT_EQ(r.code, 0);
   EXPECT_TRUE(TakeLogs(root.path()).empty()) << "no default file";
   std::string text = ReadFile(own);
   EXPECT_EQ(text.find(std::string("B\0e\0g\0i\0n\0", 10)), std::string::npos) << "no Begin banner";
   EXPECT_NE(text.find(std::string("E\0n\0d\0\r\0\n\0", 10)), std::string::npos);

   std::string readOnly = root.path("ro.log");
   std::ofstream(readOnly) << "";
   chmod(readOnly.c_str(), 0400);
   std::vector<std::string> fallbacks = {Backslashed(root.path("missing/x.log")),
                                         Backslashed(root.path()), Backslashed(readOnly)};
   for (const std::string &path : fallbacks) {
      r = RunInstaller(root.path(), {"/f2", path, "/s", "/help"});
      EXPECT_EQ(r.code, 0) << path;
      std::vector<std::string> logs = TakeLogs(root.path());
      ASSERT_EQ(logs.size(), 1u) << path;
      EXPECT_NE(logs[0].find(std::string(30, ' ') + "Begin"), std::string::npos);
   }
}

TEST_F(BootstrapperProgram, AResumeRunsWithTheStoredLineAndDeletesIt)
{
   const char16_t key[] = u"Software\\Pelqar, Inc.\\Installer";
   Result r = RunInstaller(root.path(), {"/resume"});
   EXPECT_EQ(r.code, 3) << "no stored line: no options, the bootstrap command, which finds no "
                           "script in the bare program";
   TakeLogs(root.path());

   CRegistryHive hive(HKEY_CURRENT_USER, 0xF003F);
   hive.SetString(key, u"BrantResume", u"C:\\setup.exe /s /help");
   r = RunInstaller(root.path(), {"/resume"});
   EXPECT_EQ(r.code, 0);
   EXPECT_EQ(r.err, "") << "the stored line is silent";
   EXPECT_FALSE(hive.ValueExists(key, u"BrantResume"));
   std::vector<std::string> logs = TakeLogs(root.path());
   ASSERT_EQ(logs.size(), 1u);
   EXPECT_NE(logs[0].find("INFO    setup.exe Usage:"), std::string::npos);
}

TEST_F(BootstrapperProgram, ASecondInstallerEndsWith27WhileTheMutexIsHeld)
{
   CMutexHandle held;
   held.Create(nullptr, false, kInstanceMutexName);
   ASSERT_TRUE(held.Wait(0));
   Result r = RunInstaller(root.path(), {"/help"});
   EXPECT_EQ(r.code, 27);
   EXPECT_EQ(r.err, "bootstrapper\nAnother installation is already in progress\nPlease wait "
                    "until that installation is complete and try again\n");
   r = RunInstaller(root.path(), {"/s", "/help"});
   EXPECT_EQ(r.code, 27);
   EXPECT_EQ(r.err, "");
   held.Release();
   r = RunInstaller(root.path(), {"/s", "/help"});
   EXPECT_EQ(r.code, 0) << "released";
}

/* Starts the race helper with a pipe on its standard input and one on its
 * standard output. */
struct Racer {
   pid_t pid = -1;
   int in = -1;
   int out = -1;
};

Racer
StartRacer()
{
   int toChild[2], fromChild[2];
   Racer r;
   if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      return r;
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
   posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
   posix_spawn_file_actions_addclose(&actions, toChild[1]);
   posix_spawn_file_actions_addclose(&actions, fromChild[0]);
   char *argv[] = {const_cast<char *>(PQ_BOOTSTRAPPER_RACE), nullptr};
   posix_spawn(&r.pid, PQ_BOOTSTRAPPER_RACE, &actions, nullptr, argv, environ);
   posix_spawn_file_actions_destroy(&actions);
   close(toChild[0]);
   close(fromChild[1]);
   r.in = toChild[1];
   r.out = fromChild[0];
   return r;
}

std::string
ReadLine(int fd)
{
   std::string line;
   char c;
   while (read(fd, &c, 1) == 1 && c != '\n') {
      line.push_back(c);
   }
   return line;
}

TEST_F(BootstrapperProgram, TwoInstallersCheckingAtOnceNeverBothPassNorBlock)
{
   for (int round = 0; round < 5; round++) {
      Racer a = StartRacer();
      Racer b = StartRacer();
      ASSERT_GT(a.pid, 0);
      ASSERT_GT(b.pid, 0);
      (void)!write(a.in, "g", 1);
      (void)!write(b.in, "g", 1);
      std::vector<std::string> answers = {ReadLine(a.out), ReadLine(b.out)};
      std::sort(answers.begin(), answers.end());
      EXPECT_EQ(answers, (std::vector<std::string>{"27", "kept"})) << "round " << round;
      for (Racer *r : {&a, &b}) {
         close(r->in);
         close(r->out);
         waitpid(r->pid, nullptr, 0);
      }
   }
}

TEST_F(BootstrapperProgram, AHolderKilledWhileHoldingLeavesTheMutexAbandonedFor27)
{
   CMutexHandle open;
   open.Create(nullptr, false, kInstanceMutexName);
   Racer holder = StartRacer();
   ASSERT_GT(holder.pid, 0);
   (void)!write(holder.in, "g", 1);
   ASSERT_EQ(ReadLine(holder.out), "kept");
   kill(holder.pid, SIGKILL);
   waitpid(holder.pid, nullptr, 0);
   close(holder.in);
   close(holder.out);
   Result r = RunInstaller(root.path(), {"/s", "/help"});
   EXPECT_EQ(r.code, 27) << "the abandoned mutex counts as held elsewhere";
   r = RunInstaller(root.path(), {"/s", "/help"});
   EXPECT_EQ(r.code, 0) << "the abandoned mark went with the check that gave it back";
}

}  // namespace
