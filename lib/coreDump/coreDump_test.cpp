/*
 * coreDump_test.cpp --
 *
 *    Tests of crash dumps, backtraces and the exception filter: a real
 *    program that faults (in its main thread, in another thread, with a
 *    wrecked stack, on a mapped page that is gone), the dump names, the
 *    address-space reservation, symbol texts and the filter's nesting
 *    rules.
 */
#include "coreDump/coreDump.h"
#include "coreDump/coreDumpInt.h"

#include "log/log.h"
#include "misc/codesetOrDie.h"
#include "misc/panic.h"
#include "platform/platDebugHelp.h"
#include "platform/platMemory.h"
#include "platform/platProcess.h"
#include "string/str.h"
#include "testsupport/sanitizer.h"
#include "testsupport/tempRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves it to the program to declare this; RunCrasher copies the environment from it.
extern char **environ;

// C linkage keeps the symbol text to the bare name, without a parameter list, and noinline keeps a
// real function at the address that the symbol tests look up.
extern "C" __attribute__((noinline)) int
CoreDumpTestTarget(int x)
{
   return x * 3 + 1;
}

namespace {

using testing::ExitedWithCode;
using testing::HasSubstr;
using testing::Not;

/* Every dump file under dir. */
std::vector<std::string>
DumpFiles(const std::string &dir)
{
   std::vector<std::string> out;
   std::error_code ec;
   // The search is recursive because the dumps land several directories below the root. With the
   // error_code forms, a missing or unreadable directory gives an empty list instead of an
   // exception.
   for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
        it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".dmp") {
         out.push_back(it->path().string());
      }
   }
   return out;
}

size_t
CountOf(const std::string &text, const std::string &part)
{
   size_t n = 0;
   // The search goes on one character after each hit, so overlapping matches count too: "aa" is
   // found twice in "aaa".
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      n++;
   }
   return n;
}

/* The section of a dump that starts with header, up to the next "[". */
std::string
Section(const std::string &dump, const std::string &header)
{
   // The newline in front ties the header to the start of a line, so the same text inside a line
   // is not taken for a section.
   size_t at = dump.find("\n" + header);
   if (at == std::string::npos) {
      return "";
   }
   size_t end = dump.find("\n[", at + 1);
   // The length end - at, counted from at + 1, takes in the newline before the next header. In
   // "x\n[a]\nb\n[c]", at is 1 and end is 7, which gives "[a]\nb\n".
   return dump.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

/* The outcome of one run of the crashing program. */
struct CrashRun {
   // The raw status from waitpid, to be read through KilledBy.
   int status = 0;
   int pid = 0;
   std::string log;
   std::string err;
   std::vector<std::string> dumps;
};

/*
 * Runs the crashing program in mode under root, with the sanitizer's own
 * fault handling off so that the system's handling is the host default.
 */
CrashRun
RunCrasher(const TempRoot &root, const std::string &mode)
{
   CrashRun run;
   std::string logPath = root.path("crash.log");
   std::string errPath = root.path("crash.err");
   std::string scratch = root.path("mapped.bin");
   std::vector<std::string> args = {COREDUMP_CRASHER, mode, logPath, scratch};

   std::vector<std::string> env;
   // An inherited ASAN_OPTIONS is left out, so the entry added below is the one in force and not a
   // duplicate. 13 is the length of "ASAN_OPTIONS=".
   for (char **e = environ; *e != nullptr; e++) {
      if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) {
         env.push_back(*e);
      }
   }
   env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:allow_user_segv_handler=1");

   // These arrays point into the strings of args and env, so both must stay alive and unchanged
   // until the child is spawned. The loops take references for the same reason: a copy would be
   // gone after its iteration. The closing null pointer ends each array.
   std::vector<char *> argv, envp;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   for (std::string &e : env) {
      envp.push_back(e.data());
   }
   envp.push_back(nullptr);

   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // The child's stderr goes to a file, where the tests look for the text shown to the user.
   posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   pid_t pid;
   EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()));
   posix_spawn_file_actions_destroy(&actions);
   // The wait comes before the reads: until the child has ended, its log, stderr and dump may be
   // incomplete.
   EXPECT_EQ(pid, waitpid(pid, &run.status, 0));
   run.pid = pid;
   run.log = TestSupport_ReadFile(logPath);
   run.err = TestSupport_ReadFile(errPath);
   run.dumps = DumpFiles(root.path());
   return run;
}

/*
 * A regular expression for the symbol text of a frame in function name:
 * "NAME + %#06x" gives "000000" when the address is the function's first
 * instruction (a fault there, in an optimised build) and "0x" with at least
 * four digits elsewhere.
 */
std::string
SymbolText(const std::string &name)
{
   return name + " \\+ (000000|0x[0-9a-f]{4,})";
}

bool
KilledBy(int status, int sig)
{
   // The signal number has a meaning only for a child that a signal ended. Death by the original
   // signal also shows that the filter left the exception to the system instead of exiting.
   return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

TEST(CoreDumpCrash, AccessViolationLeavesADumpThatNamesTheFaultingFunction)
{
   PQ_SKIP_UNDER_TSAN();
   TempRoot root;
   // The child inherits this mask. With 022 a file created with ordinary permissions would be
   // readable by others, so the mode 0600 checked below must come from the code that creates the
   // dump.
   mode_t oldMask = umask(022);
   CrashRun run = RunCrasher(root, "segv");
   umask(oldMask);
   ASSERT_TRUE(KilledBy(run.status, SIGSEGV)) << run.status << "\n" << run.err;
   ASSERT_EQ(1u, run.dumps.size()) << run.log;

   const std::string &dumpPath = run.dumps[0];
   /* A dump holds the process's memory: its owner's only, whatever the umask. */
   struct stat st;
   ASSERT_EQ(0, stat(dumpPath.c_str(), &st));
   EXPECT_EQ(0600u, st.st_mode & 0777);
   // The root is fresh, so the first name, the one without a number, is free. The program's name
   // appears in lower case because CoreDumpAppName folds it.
   EXPECT_EQ("coredumpcrasher-" + std::to_string(run.pid) + ".dmp",
             std::filesystem::path(dumpPath).filename().string());
   EXPECT_THAT(dumpPath, HasSubstr("/AppData/Roaming/Pelqar/"));

   std::string dump = TestSupport_ReadFile(dumpPath);
   // Position 0 makes this the very start of the file. Type 5 is the default that applies when no
   // flags are set.
   EXPECT_EQ(0u, dump.find("PELQAR-CRASHDUMP 1\ndump-type 0x00000005\n"));
   EXPECT_THAT(dump, HasSubstr("\nexception code 0xc0000005 flags 0x00000000 address 0x"));
   // The two parameters say that a write (1) to address 0x10 failed, and the host signal 11 is
   // SIGSEGV. The log shows the same pair below as rwFlags and badAddr.
   EXPECT_THAT(dump, HasSubstr(" parameters 2 0x1 0x10\nhost-signal 11 code "));
   EXPECT_THAT(Section(dump, "[registers]"), HasSubstr("\nrip 0x"));
   EXPECT_THAT(Section(dump, "[stack 0x"), HasSubstr(": "));
   EXPECT_THAT(Section(dump, "[modules]"), HasSubstr("coreDumpCrasher\n"));
   EXPECT_THAT(Section(dump, "[maps]"), HasSubstr("[stack]"));
   EXPECT_THAT(Section(dump, "[handles]"), HasSubstr("crash.log"));
   std::string backtrace = Section(dump, "[backtrace]");
   EXPECT_THAT(backtrace, HasSubstr("\nbacktrace[00] frame 0x"));
   /* The first frame is the faulting function itself. */
   std::string first = backtrace.substr(0, backtrace.find('\n', backtrace.find("[00]")));
   // Shows that the walk begins at the faulting context and not inside the filter or the signal
   // handler.
   EXPECT_THAT(first, testing::ContainsRegex(SymbolText("CoreDumpCrasherFault")));
   EXPECT_THAT(backtrace, testing::ContainsRegex(SymbolText("main")));
   // "[end]\n" has six characters, so its last occurrence at size - 6 means that nothing follows
   // it and the dump was written to its end.
   EXPECT_EQ(dump.size() - 6, dump.rfind("[end]\n"));

   EXPECT_THAT(run.log, HasSubstr("----Win32 exception detected, exceptionCode 0xc0000005 "
                                  "(access violation)----\n"));
   EXPECT_THAT(run.log, HasSubstr("rwFlags 0x00000001 badAddr 0x00000010\n"));
   EXPECT_THAT(run.log, HasSubstr("The following data was delivered with the exception:\n"));
   EXPECT_THAT(run.log, HasSubstr("CoreDump: Writing minidump to " + dumpPath + "\n"));
   EXPECT_THAT(run.log, HasSubstr("CoreDump: Including thread "));
   EXPECT_THAT(run.log, HasSubstr("CoreDump: including module base 0x0x"));
   EXPECT_THAT(run.log, testing::ContainsRegex("backtrace\\[00\\] frame 0x[0-9a-f]+ IP 0x[0-9a-f]+ "
                                               "params [^\n]* " +
                                               SymbolText("CoreDumpCrasherFault")));
   // A single report means that the filter went through once, with no nested or repeated fault.
   EXPECT_EQ(1u, CountOf(run.log, "Exception 0xc0000005 (access violation) has occurred.\n"));
   EXPECT_THAT(run.err, HasSubstr("Exception 0xc0000005 (access violation) has occurred.\n"));
   EXPECT_THAT(run.err, HasSubstr("A core file is available in \"" + dumpPath + "\"."));
}

TEST(CoreDumpCrash, FaultInAnotherThread)
{
   PQ_SKIP_UNDER_TSAN();
   TempRoot root;
   CrashRun run = RunCrasher(root, "thread");
   ASSERT_TRUE(KilledBy(run.status, SIGSEGV)) << run.status << "\n" << run.err;
   ASSERT_EQ(1u, run.dumps.size()) << run.log;
   std::string dump = TestSupport_ReadFile(run.dumps[0]);
   // The marked thread is the one the dump was taken for. The backtrace is not checked for main,
   // because the stack of another thread does not lead there.
   EXPECT_THAT(Section(dump, "[threads]"), HasSubstr(" (dumped)\n"));
   EXPECT_THAT(Section(dump, "[backtrace]"),
               testing::ContainsRegex(SymbolText("CoreDumpCrasherFault")));
   EXPECT_THAT(run.err, HasSubstr("Exception 0xc0000005 (access violation) has occurred.\n"));
}

TEST(CoreDumpCrash, FaultWhileHandlingGivesUpWithoutASecondDump)
{
   PQ_SKIP_UNDER_TSAN();
#if !defined(__x86_64__)
   GTEST_SKIP() << "the wrecked stack is made with x86-64 instructions";
#endif
   TempRoot root;
   CrashRun run = RunCrasher(root, "smash");
   ASSERT_TRUE(KilledBy(run.status, SIGSEGV)) << run.status << "\n" << run.err;
   EXPECT_THAT(run.log, HasSubstr("----Win32 exception detected, exceptionCode 0xc0000005 "
                                  "(access violation)----\n"));
   // The first run of the filter logs the exception and starts a dump, then faults on the wrecked
   // stack. The second run, at depth 2, logs this line and returns.
   EXPECT_EQ(1u, CountOf(run.log, "Exception loop in CoreDumpExceptionFilter.  Giving up.\n"))
      << run.log;
   EXPECT_EQ(1u, CountOf(run.log, "CoreDump: Writing minidump to "));
   // Whether a file is left depends on how far the first run came, so none or one is accepted, but
   // not two.
   EXPECT_LE(run.dumps.size(), 1u);
   // The report to the user comes after the dump and the backtrace in the filter, and the first
   // run does not get that far.
   EXPECT_THAT(run.err, Not(HasSubstr("has occurred")));
}

TEST(CoreDumpCrash, InPageErrorWarnsAboutTheDisk)
{
   PQ_SKIP_UNDER_TSAN();
   TempRoot root;
   CrashRun run = RunCrasher(root, "bus");
   // Reading a mapped page that lies beyond the end of its file raises SIGBUS, which is reported
   // as the in-page error 0xc0000006 and not as an access violation.
   ASSERT_TRUE(KilledBy(run.status, SIGBUS)) << run.status << "\n" << run.err;
   EXPECT_THAT(run.log, HasSubstr("exceptionCode 0xc0000006 (disk error while paging)----\n"));
   EXPECT_THAT(run.log, HasSubstr("Warning: the system was unable to load a page of memory; "
                                  "this can be caused by network problems or a failing hard "
                                  "disk drive.\n"));
   EXPECT_THAT(run.err, HasSubstr("Exception 0xc0000006 (disk error while paging) has "
                                  "occurred.\n"));
   ASSERT_EQ(1u, run.dumps.size());
   EXPECT_THAT(TestSupport_ReadFile(run.dumps[0]),
               testing::ContainsRegex(SymbolText("CoreDumpCrasherReadPastEnd")));
}

TEST(CoreDumpNames, AppNameIsTheFoldedBaseWithoutExtension)
{
   // The rows cover, in order: only the last extension dropped, backslashes as separators, case
   // folding without an extension, a leading dot kept, and a path without a separator.
   const struct {
      const char *path;
      const char *app;
   } cases[] = {
      {"/usr/bin/Foo.Bar.exe", "foo.bar"},
      {"C:\\Program Files\\Pelqar\\Player.EXE", "player"},
      {"/usr/lib/pelqar/pqTool", "pqtool"},
      {"/opt/.hidden", ".hidden"},
      {"plain", "plain"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.app, CoreDumpAppName(c.path)) << c.path;
   }
}

TEST(CoreDumpNames, ExistingNamesAreSkipped)
{
   TempRoot root;
   std::string dir = root.path();
   // Leaves a gap at 2 and everything from 4 on free. "app-8-2.dmp" belongs to another process id
   // and must not block "app-7-2.dmp".
   for (const char *existing : {"app-7.dmp", "app-7-0.dmp", "app-7-1.dmp", "app-7-3.dmp",
                                "app-8-2.dmp"}) {
      ASSERT_TRUE(TestSupport_WriteFile(dir + "/" + existing, "x"));
   }
   std::string names[COREDUMP_NUM_NAMES];
   ASSERT_TRUE(CoreDumpChooseNames(dir, "app", 7, names));
   const char *expected[] = {"app-7-2.dmp", "app-7-4.dmp", "app-7-5.dmp", "app-7-6.dmp",
                             "app-7-7.dmp"};
   for (int i = 0; i < COREDUMP_NUM_NAMES; i++) {
      EXPECT_EQ(dir + "/" + expected[i], names[i]);
   }

   // With no file in the way, the first name has no number and the entry at index i ends in i - 1,
   // so index 4 ends in 3.
   std::string fresh[COREDUMP_NUM_NAMES];
   ASSERT_TRUE(CoreDumpChooseNames(dir, "other", 7, fresh));
   EXPECT_EQ(dir + "/other-7.dmp", fresh[0]);
   EXPECT_EQ(dir + "/other-7-0.dmp", fresh[1]);
   EXPECT_EQ(dir + "/other-7-3.dmp", fresh[4]);
}

/* Death-test children: each has a log of its own in its root. */
void
OpenLog(const TempRoot &root)
{
   if (!Log_Init(root.path("child.log").c_str(), nullptr, nullptr, "coreDump_test", "1.0")) {
      fprintf(stderr, "no log\n");
      // Differs from the 1 of a failed check, so the status alone tells a log that did not open
      // from a broken expectation.
      exit(9);
   }
}

std::string
ChildLog(const TempRoot &root)
{
   // Reads the whole log anew, so a count covers everything the child has logged so far.
   return TestSupport_ReadFile(root.path("child.log"));
}

/* Reports a failed check of a child on stderr and ends it with 1. */
void
Check(bool ok, const std::string &what)
{
   // A gtest assertion that fails in a death-test child does not reach the parent. The exit status
   // does, so a failed check ends the child at once.
   if (!ok) {
      fprintf(stderr, "check failed: %s\n", what.c_str());
      exit(1);
   }
}

void
ChildReservation(void)
{
   TempRoot root;
   OpenLog(root);
   Check(CoreDumpReserve(0, false) == 0, "0 KB reserves nothing");
   // Succeeds because the call with 0 KB left no block behind; a held block would make it return
   // 0.
   Check(CoreDumpReserve(50000, false) == 20480u * 1024, "capped at 20480 KB");
   std::string log = ChildLog(root);
   Check(log.find("Reserved virtual address space for CoreDump(addr:") != std::string::npos &&
            log.find(", size:20480KB)\n") != std::string::npos,
         "logged: " + log);
   // The block must be released before the next reservation, which would be refused otherwise.
   CoreDump_FreeBuffer();
   Check(CoreDumpReserve(6144, true) == 6144u * 1024, "default size, committed");
   // The log still holds the line of the 20480 KB block, so a count of 1 means that the default
   // size added none.
   Check(CountOf(ChildLog(root), "Reserved virtual address space") == 1, "default is silent");
   CoreDump_FreeBuffer();
   Check(CoreDumpReserve(1, false) == PlatMemory_PageSize(), "rounded to a page");
   exit(0);
}

void
ChildCoreDump(void)
{
   TempRoot root;
   OpenLog(root);
   Check(CoreDump_CoreDump(), "dump written");
   const char *name = Panic_GetCoreDumpFileName();
   Check(name != nullptr, "name recorded");
   std::string dump = TestSupport_ReadFile(name);
   // The code that CoreDump_CoreDump puts into its made-up record.
   Check(dump.find("\nexception code 0xcafebabe flags 0x00000000 address 0x") != std::string::npos,
         dump.substr(0, 400));
   std::string backtrace = Section(dump, "[backtrace]");
   std::string first = backtrace.substr(0, backtrace.find('\n', backtrace.find("[00]")));
   // The context is captured inside CoreDump_CoreDump, so that is the first frame. The parentheses
   // are there because this function has C++ linkage, unlike the extern "C" helpers of this file.
   Check(first.find("CoreDump_CoreDump() + 0x") != std::string::npos, backtrace);
   Check(ChildLog(root).find("CoreDump_CoreDump: faking exception to get context\n") !=
            std::string::npos,
         "log line");
   /* A second dump takes the next name. */
   Check(CoreDump_CoreDump(), "second dump");
   // The names are not chosen again. The first one now exists as a file, its creation fails, and
   // the second of the five, "-0.dmp", is used.
   Check(std::string(Panic_GetCoreDumpFileName()).find("-0.dmp") != std::string::npos,
         Panic_GetCoreDumpFileName());
   exit(0);
}

void
ChildPanicWithoutProvider(void)
{
   TempRoot root;
   // The name must be set before the provider is first tried, since the outcome of that attempt is
   // kept for the life of the process.
   PlatDebugHelp_SetProviderName("libpq-no-such-debug-provider.so.1");
   OpenLog(root);
   Panic("boom %d\n", 7);
}

void
ChildWithoutProvider(void)
{
   TempRoot root;
   PlatDebugHelp_SetProviderName("libpq-no-such-debug-provider.so.1");
   OpenLog(root);
   Check(!CoreDump_CoreDump(), "no dump without the provider");
   Check(CoreDump_AddressToText((uint64_t)(uintptr_t)&CoreDumpTestTarget, true) == nullptr,
         "no symbols either");
   std::string log = ChildLog(root);
   // Both calls above ask for the provider, but the stored result answers the second, so the
   // warning appears once.
   Check(CountOf(log, "CoreDump: No debug provider found!\n") == 1, log);
   Check(DumpFiles(root.path()).empty(), "no dump file");
   Check(Panic_GetCoreDumpFileName() == nullptr, "no core file name");
   exit(0);
}

void
ChildFilterNesting(void)
{
   TempRoot root;
   OpenLog(root);
   CoreDump_SetExceptionFilter();
   // Zeroed, so the record has no parameters and the log must lack the block about delivered data,
   // which is checked at the end.
   PlatExceptionRecord record = {};
   PlatContext context;
   PlatSignal_CaptureContext(&context);
   record.code = PLAT_EXCEPTION_BREAKPOINT;
   record.address = context.rip;
   PlatExceptionPointers pointers = {&record, &context};

   // The depth is not lowered when the filter returns, so four calls in a row act like exceptions
   // nested one to four deep. The filter is called directly, which lets the child live on and read
   // its log.
   for (int call = 1; call <= 4; call++) {
      Check(CoreDumpExceptionFilter(&pointers) == PLAT_EXCEPTION_CONTINUE_SEARCH,
            "continue search");
   }
   std::string log = ChildLog(root);
   /* Depths 1 and 3 report, 2 gives up, 4 returns at once. */
   Check(CountOf(log, "----Win32 exception detected, exceptionCode 0x80000003 "
                      "(debug breakpoint)----\n") == 2,
         log);
   Check(CountOf(log, "Exception loop in CoreDumpExceptionFilter.  Giving up.\n") == 1, log);
   Check(CountOf(log, "Exception 0x80000003 (debug breakpoint) has occurred.\n") == 2, log);
   // Depth 3 reports again but must not start another dump.
   Check(CountOf(log, "CoreDump: Writing minidump to ") == 1, log);
   Check(DumpFiles(root.path()).size() == 1, "one dump");
   Check(log.find("The following data was delivered") == std::string::npos, "no parameters");
   exit(0);
}

class CoreDumpChildTest : public testing::Test {
protected:
   // In this style the child runs the test program anew up to the death test. The module's static
   // state (provider, names, reserved block, depth) is thus untouched in each child, whatever ran
   // before it.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
   /* The children's roots (they exit without removing them) go inside this one. */
   TempRoot outer_;
};

TEST_F(CoreDumpChildTest, ReservationRules)
{
   EXPECT_EXIT(ChildReservation(), ExitedWithCode(0), "");
}

TEST_F(CoreDumpChildTest, CoreDumpWritesAFakeExceptionDump)
{
   EXPECT_EXIT(ChildCoreDump(), ExitedWithCode(0), "");
}

TEST_F(CoreDumpChildTest, WithoutTheProviderAPanicWritesNoDump)
{
   // The expression lets other lines stand between the panic text and the closing request. Even
   // without a dump the user gets the full message, and the process ends with 255.
   EXPECT_EXIT(ChildPanicWithoutProvider(), ExitedWithCode(255),
               "boom 7\n(.|\n)*Please request support and include the contents of the log "
               "file\\.  ");
   EXPECT_EXIT(ChildWithoutProvider(), ExitedWithCode(0), "");
}

TEST_F(CoreDumpChildTest, FilterNestingRules)
{
   EXPECT_EXIT(ChildFilterNesting(), ExitedWithCode(0), "");
}

TEST(CoreDumpSymbols, AddressToText)
{
   TempRoot root;
   uint64_t target = (uint64_t)(uintptr_t)&CoreDumpTestTarget;
   // The address is looked up and not run, so it need not be the start of an instruction; it just
   // has to lie inside the function.
   char *plain = CoreDump_AddressToText(target + 4, false);
   ASSERT_NE(nullptr, plain);
   EXPECT_STREQ("CoreDumpTestTarget + 0x0004", plain);
   free(plain);

   char *exe = PlatProcess_GetExePath();
   char *full = CoreDump_AddressToText(target, true);
   ASSERT_NE(nullptr, full);
   // At the first instruction the displacement is 0, which prints without a "0x" prefix.
   EXPECT_THAT(full, testing::MatchesRegex("CoreDumpTestTarget \\+ 000000 \\[.* base 0x[0-9a-f]+ "
                                           "0x000[1-9]:0x[0-9a-f]{8}\\]"));
   EXPECT_THAT(full, HasSubstr(std::string("[") + exe + " base "));
   free(full);
   free(exe);

   // No module is loaded at so low an address, so both the symbol and the module lookup fail.
   char *nothing = CoreDump_AddressToText(0x10, true);
   EXPECT_STREQ("??? [no module data]", nothing);
   free(nothing);
   nothing = CoreDump_AddressToText(0x10, false);
   EXPECT_STREQ("???", nothing);
   free(nothing);
}

void
CollectLine(void *clientData, const char *fmt, ...)
{
   char line[1024];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(line, sizeof line, fmt, args);
   va_end(args);
   // The line is copied into the vector, since the buffer ends with this call. clientData must be
   // the vector given to CoreDump_BacktraceHere.
   static_cast<std::vector<std::string> *>(clientData)->push_back(line);
}

extern "C" __attribute__((noinline)) void
CoreDumpTestCaller(std::vector<std::string> *lines)
{
   CoreDump_BacktraceHere(CollectLine, lines);
   // Something has to follow the call. As the last action it could be turned into a jump, and this
   // function's frame would then be missing from the backtrace.
   asm volatile("" ::: "memory");
}

TEST(CoreDumpSymbols, BacktraceHereStartsAtTheCaller)
{
   TempRoot root;
   std::vector<std::string> lines;
   CoreDumpTestCaller(&lines);
   // The three are CoreDump_BacktraceHere, CoreDumpTestCaller and the test body.
   ASSERT_GE(lines.size(), 3u);
   EXPECT_THAT(lines[0], testing::StartsWith("backtrace[00] frame 0x"));
   EXPECT_THAT(lines[0], HasSubstr("CoreDump_BacktraceHere(void (*)(void*, char const*, ...), void*) + 0x"));
   EXPECT_THAT(lines[1], testing::StartsWith("backtrace[01] frame 0x"));
   EXPECT_THAT(lines[1], HasSubstr("CoreDumpTestCaller + 0x"));
   EXPECT_LE(lines.size(), 32u);
}

TEST(CodeSetOrDie, Utf16ToUtf8)
{
   // The second character takes two bytes in UTF-8. The last one is a surrogate pair in UTF-16 and
   // must come out as one sequence of four bytes, not as two of three.
   char *text = CodeSet_Utf16ToUtf8OrDie(u"h\u00e9llo \U0001F600");
   EXPECT_STREQ("h\xc3\xa9llo \xf0\x9f\x98\x80", text);
   free(text);
   text = CodeSet_Utf16ToUtf8OrDie(u"");
   EXPECT_STREQ("", text);
   free(text);

   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // A high surrogate with the terminator behind it has no partner and cannot be converted.
   const char16_t lone[] = {u'a', 0xD800, 0};
   EXPECT_EXIT(CodeSet_Utf16ToUtf8OrDie(lone), ExitedWithCode(255), "NOT_IMPLEMENTED ");
}

}  // namespace

namespace {

TEST(BacktraceCapture, CapturesTheCallersFramesUpToTheLimit)
{
   uint64_t frames[40] = {};
   // A value that no correct result could have, so the check fails if the count is left unwritten.
   uint32_t count = 99;
   ASSERT_TRUE(Backtrace_Capture(frames, 40, &count));
   ASSERT_GT(count, 2u);
   ASSERT_LE(count, 40u);
   /* The innermost frame lies in this test's code. */
   PlatModuleData here;
   PlatModuleData first;
   // Backtrace_Capture is linked into the test program, so its module is the one that must also
   // hold the innermost frame.
   ASSERT_TRUE(PlatDebugHelp_ModuleOfAddress((uint64_t)(uintptr_t)&Backtrace_Capture, &here));
   ASSERT_TRUE(PlatDebugHelp_ModuleOfAddress(frames[0], &first));
   EXPECT_STREQ(here.path, first.path);
   // The stack is deeper than two frames, as the first capture showed, so the limit decides the
   // count here.
   uint64_t two[2] = {};
   ASSERT_TRUE(Backtrace_Capture(two, 2, &count));
   EXPECT_EQ(2u, count);
   EXPECT_TRUE(Backtrace_Capture(two, 0, &count));
   EXPECT_EQ(0u, count);
}

/* In a fresh process: an unwinder that cannot be loaded. */
[[noreturn]] void
CaptureWithoutUnwinder()
{
   // Must come before the first capture, because the provider is tried once and the result is
   // kept.
   PlatDebugHelp_SetProviderName("libpq-no-such-unwinder.so.1");
   uint64_t frames[4] = {1, 2, 3, 4};
   uint32_t count = 99;
   bool ok = Backtrace_Capture(frames, 4, &count);
   // Both conditions travel in the exit status. _exit ends the child without running exit handlers
   // or static destructors.
   _exit(!ok && count == 0 ? 0 : 1);
}

TEST(BacktraceCaptureDeathTest, WithoutTheUnwinderNothingIsCaptured)
{
   // The child has to be a new process: an earlier test may have loaded the provider in this one,
   // and the kept result would hide the missing library.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(CaptureWithoutUnwinder(), ::testing::ExitedWithCode(0), "");
}

} // namespace
