/*
 * panic_test.cpp --
 *
 *    Tests of the panic sequence, the user report, the assertion forms and
 *    the panicking allocators. Everything that ends the process runs in a
 *    child ("threadsafe" death tests); the child's log file and debugger
 *    output go to files under a fresh machine root that the parent reads
 *    afterwards.
 */
#include "misc/mem.h"
#include "misc/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/preference.h"
#include "file/file.h"
#include "log/log.h"
#include "platform/platDebugHelp.h"
#include "productState/productState.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "user/w32util.h"

#ifdef __SANITIZE_ADDRESS__
/*
 * Let failed allocations return NULL instead of stopping the process, and
 * cap one allocation at 2 GB so that tests can make one fail on purpose.
 */
extern "C" const char *
__asan_default_options()
{
   return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}
#endif
#ifdef __SANITIZE_THREAD__
/* The same under ThreadSanitizer: failing allocations return NULL. */
extern "C" const char *
__tsan_default_options()
{
   return "allocator_may_return_null=1";
}
#endif

namespace {

using testing::ExitedWithCode;

/* A regular expression that matches text literally. */
std::string
Literal(const std::string &text)
{
   std::string re;
   for (char c : text) {
      if (strchr(".[]{}()\\*+?|^$", c) != nullptr) {
         re += '\\';
      }
      re += c;
   }
   return re;
}

/* Each part occurs in text, after the one before it. */
void
ExpectInOrder(const std::string &text, const std::vector<std::string> &parts)
{
   size_t from = 0;
   for (const std::string &part : parts) {
      size_t at = text.find(part, from);
      ASSERT_NE(std::string::npos, at) << "\"" << part << "\" in order in:\n" << text;
      from = at + part.size();
   }
}

/* "file:line" of the caller, as the assertion forms print it. */
std::string
Where(int line)
{
   return std::string(__FILE__) + ":" + std::to_string(line);
}

/*
 * A fresh machine root, with the debugger output sent to a file in it.
 * A "threadsafe" death test runs the test again from its start in the
 * child; the child must use the parent's root (it inherits the parent's
 * environment), not make one of its own that nobody would remove.
 */
class PanicDeathTest : public testing::Test {
protected:
   void SetUp() override
   {
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      /*
       * No core dumps unless a test asks for one: the report's texts
       * depend on whether a dump was written.
       */
      PlatDebugHelp_SetProviderName("none");
      root_ = std::make_unique<SharedTempRoot>();
      dir_ = root_->path();
      if (root_->owner()) {
         setenv("PELQAR_DEBUG_OUTPUT", DebugPath().c_str(), 1);
      }
   }
   void TearDown() override
   {
      if (root_->owner()) {
         unsetenv("PELQAR_DEBUG_OUTPUT");
      }
      root_.reset();
   }

   std::string Path(const std::string &name) const { return dir_ + "/" + name; }
   std::string DebugPath() const { return Path("debug-output.txt"); }
   std::string DebugOutput() const { return TestSupport_ReadFile(DebugPath()); }
   std::string LogPath() const { return Path("panic-test.log"); }
   std::string Log() const { return TestSupport_ReadFile(LogPath()); }
   void OpenLog() const
   {
      ASSERT_TRUE(Log_Init(LogPath().c_str(), nullptr, nullptr, "panic_test", "1.0"));
   }

   std::unique_ptr<SharedTempRoot> root_;
   std::string dir_;
};

TEST_F(PanicDeathTest, FullSequenceEndsWithMinusOne)
{
   EXPECT_EXIT(
      {
         OpenLog();
         Panic("disk %s is %d%% full\n", "C:", 99);
      },
      ExitedWithCode(255), "disk C: is 99% full\n");

   /* Raw bytes first, then once more through the UTF-8 wrapper. */
   EXPECT_EQ("disk C: is 99% full\ndisk C: is 99% full\n", DebugOutput());

   std::string log = Log();
   ExpectInOrder(log, {"disk C: is 99% full\n", "Backtrace:\n", "unrecoverable error: ("});
   EXPECT_EQ(std::string::npos, log.find("Panic loop"));
}

TEST_F(PanicDeathTest, PanicFromAnotherThreadEndsTheProcess)
{
   EXPECT_EXIT(
      {
         std::thread t([] { Panic("from a worker\n"); });
         t.join();
      },
      ExitedWithCode(255), "from a worker\n");
}

TEST_F(PanicDeathTest, LongMessageIsCutOnAWholeCharacter)
{
   /* 'a' then 666 three-byte characters: 1999 bytes. */
   std::string message = "a";
   for (int i = 0; i < 666; i++) {
      message += "\xe2\x82\xac";
   }
   /* 1023 bytes would end inside the 341st character: 1 + 340 * 3 bytes remain. */
   const std::string cut = message.substr(0, 1021);
   /*
    * The raw copies on stderr and to the debugger come first; what follows
    * them is no continuation of the message's last character.
    */
   const auto rawCopy = testing::AllOf(testing::StartsWith(cut),
                                       testing::Not(testing::StartsWith(cut + "\xe2")));
   EXPECT_EXIT(Panic("%s", message.c_str()), ExitedWithCode(255), rawCopy);
   EXPECT_THAT(DebugOutput(), rawCopy);
}

TEST_F(PanicDeathTest, PanicInsideThePanicEndsWithOne)
{
   /*
    * An empty core file name is a fault the report refuses with
    * NOT_REACHED, which is raised while the first panic is still running.
    */
   EXPECT_EXIT(
      {
         OpenLog();
         Panic_SetCoreDumpFileName("");
         Panic("first panic\n");
      },
      ExitedWithCode(1), "first panic\nNOT_REACHED [^\n]*panic\\.cpp:[0-9]+\nPanic loop\n");

   std::string log = Log();
   ExpectInOrder(log, {"first panic\n", "NOT_REACHED ", "Panic loop\n"});
   /* The report was never posted. */
   EXPECT_EQ(std::string::npos, log.find("unrecoverable error"));
}

/* The parts of the report, each as the message layer shows it. */
std::string
ReportHead(const std::string &message, bool pending)
{
   return std::string(pending ? "\n" : "") + ProductState_GetName() +
          " unrecoverable error: (" + VThread_GetCurrentName() + ")\n" + message;
}

std::string
ReportTail()
{
   std::string tail =
      ProductState_IsCapable(8)
         ? "\nTo collect data to submit to Pelqar support, run \"trawlit\".\n"
         : "\nTo collect data to submit to Pelqar support, choose \"Collect Support Data\" "
           "from the Help menu.\nYou can also run the \"trawlit\" script in the Benchra "
           "folder directly.\n";
   return tail + "We will respond on the basis of your support entitlement.\n";
}

TEST_F(PanicDeathTest, ReportNamesWhatIsAvailable)
{
   const std::string message = "50%d done %s\n"; /* shown unchanged */
   const std::string core = Path("core.dmp");
   const std::string haveLog = "A log file is available in \"" + LogPath() + "\".  ";
   const std::string haveCore = "A core file is available in \"" + core + "\".  ";
   struct {
      bool log;
      bool core;
      std::string middle;
   } const cases[] = {
      {false, false, "Please request support.  "},
      {false, true, haveCore + "Please request support and include the contents of the core "
                               "file.  "},
      {true, false, haveLog + "Please request support and include the contents of the log "
                              "file.  "},
      {true, true, haveLog + haveCore + "Please request support and include the contents of "
                                        "the log file and core file.  "},
   };
   for (const auto &c : cases) {
      std::string expected = ReportHead(message, false) + c.middle + ReportTail();
      EXPECT_EXIT(
         {
            if (c.log) {
               OpenLog();
            }
            if (c.core) {
               Panic_SetCoreDumpFileName(core.c_str());
            }
            Panic_Fatal("%s", message.c_str());
            exit(0); /* Panic_Fatal returns */
         },
         ExitedWithCode(0), Literal(expected))
         << "log " << c.log << " core " << c.core;
   }
}

TEST_F(PanicDeathTest, ReportFollowsPendingMessagesOnANewLine)
{
   std::string expected = "earlier trouble\n" + ReportHead("boom\n", true) +
                          "Please request support.  " + ReportTail();
   EXPECT_EXIT(
      {
         Msg_Append("@&!*@*@(msg.test.earlier)earlier trouble\n");
         Panic_Fatal("boom\n");
         exit(0);
      },
      ExitedWithCode(0), Literal(expected));
}

TEST_F(PanicDeathTest, FullSequencePostsTheReport)
{
   std::string message = "odd 100%s %d\n";
   EXPECT_EXIT(Panic("%s", message.c_str()), ExitedWithCode(255),
               Literal(ReportHead(message, false) + "Please request support.  " + ReportTail()));
}

TEST_F(PanicDeathTest, FullSequenceWithADumpNamesTheCoreFile)
{
   EXPECT_EXIT(
      {
         PlatDebugHelp_SetProviderName("libgcc_s.so.1");
         OpenLog();
         Panic("dumped\n");
      },
      ExitedWithCode(255), "A core file is available in \"[^\"]+\"");
}

TEST_F(PanicDeathTest, EmptyCoreFileNameIsNotReached)
{
   EXPECT_EXIT(
      {
         Panic_SetCoreDumpFileName("");
         Panic_Fatal("report\n");
      },
      ExitedWithCode(1), "NOT_REACHED [^\n]*panic\\.cpp:[0-9]+\n.*Panic loop\n");
}

TEST_F(PanicDeathTest, AssertionFormsNameFileAndLine)
{
   // clang-format off
   { int line = __LINE__; EXPECT_EXIT(ASSERT(1 + 1 == 3), ExitedWithCode(255), Literal("ASSERT " + Where(line) + " bugNr=0\n")); }
   { int line = __LINE__; EXPECT_EXIT(ASSERT_BUG(4711, false), ExitedWithCode(255), Literal("ASSERT " + Where(line) + " bugNr=4711\n")); }
   { int line = __LINE__; EXPECT_EXIT(NOT_IMPLEMENTED(), ExitedWithCode(255), Literal("NOT_IMPLEMENTED " + Where(line) + "\n")); }
   { int line = __LINE__; EXPECT_EXIT(NOT_IMPLEMENTED_BUG(12), ExitedWithCode(255), Literal("NOT_IMPLEMENTED " + Where(line) + " bugNr=12\n")); }
   { int line = __LINE__; EXPECT_EXIT(NOT_REACHED(), ExitedWithCode(255), Literal("NOT_REACHED " + Where(line) + "\n")); }
   { int line = __LINE__; EXPECT_EXIT(NOT_REACHED_BUG(99), ExitedWithCode(255), Literal("NOT_REACHED " + Where(line) + " bugNr=99\n")); }
   { int line = __LINE__; EXPECT_EXIT(MEM_ALLOC_PANIC(), ExitedWithCode(255), Literal("MEM_ALLOC " + Where(line) + "\n")); }
   { int line = __LINE__; EXPECT_EXIT(PANIC(), ExitedWithCode(255), Literal("PANIC " + Where(line) + "\n")); }
   // clang-format on
}

TEST(Panic, AssertionThatHoldsDoesNothing)
{
   int evaluated = 0;
   ASSERT(++evaluated == 1);
   ASSERT_BUG(5, evaluated == 1);
   EXPECT_EQ(1, evaluated);
}

TEST_F(PanicDeathTest, FailedAllocationsNameTheCaller)
{
   const std::string plain = "Unrecoverable memory allocation failure at alloc\\.c:17\n";
   const std::string withBug =
      "Unrecoverable memory allocation failure at alloc\\.c:17\\.  Bug number: 4321\n";
   EXPECT_EXIT(Mem_AllocOrDie(-1, SIZE_MAX, "alloc.c", 17), ExitedWithCode(255), plain);
   EXPECT_EXIT(Mem_AllocOrDie(4321, SIZE_MAX, "alloc.c", 17), ExitedWithCode(255), withBug);
   EXPECT_EXIT(Mem_CallocOrDie(-1, SIZE_MAX / 2, 4, "alloc.c", 17), ExitedWithCode(255), plain);
   EXPECT_EXIT(Mem_CallocOrDie(4321, 1, SIZE_MAX, "alloc.c", 17), ExitedWithCode(255), withBug);
   EXPECT_EXIT(
      {
         void *block = malloc(16);
         Mem_ReallocOrDie(-1, block, SIZE_MAX, "alloc.c", 17);
      },
      ExitedWithCode(255), plain);
   EXPECT_EXIT(Mem_ReallocOrDie(4321, nullptr, SIZE_MAX, "alloc.c", 17), ExitedWithCode(255),
               withBug);
}

TEST_F(PanicDeathTest, AllocationMacrosPassTheCallersLine)
{
   int line = __LINE__; EXPECT_EXIT(MEM_ALLOC_OR_DIE(SIZE_MAX), ExitedWithCode(255), Literal("Unrecoverable memory allocation failure at " + Where(line) + "\n"));
}

TEST(Mem, ZeroSizesDoNotPanic)
{
   free(Mem_AllocOrDie(-1, 0, __FILE__, __LINE__));
   free(Mem_CallocOrDie(-1, 0, SIZE_MAX, __FILE__, __LINE__));
   free(Mem_CallocOrDie(-1, SIZE_MAX, 0, __FILE__, __LINE__));
   /* Size 0 frees the block (the leak checker would see it otherwise). */
   void *block = Mem_AllocOrDie(-1, 32, __FILE__, __LINE__);
   EXPECT_EQ(nullptr, Mem_ReallocOrDie(-1, block, 0, __FILE__, __LINE__));
}

TEST(Mem, AllocatorsReturnUsableBlocks)
{
   unsigned char *zeroed =
      static_cast<unsigned char *>(Mem_CallocOrDie(-1, 100, 3, __FILE__, __LINE__));
   EXPECT_EQ(std::vector<unsigned char>(300, 0), std::vector<unsigned char>(zeroed, zeroed + 300));
   free(zeroed);

   char *block = static_cast<char *>(Mem_AllocOrDie(-1, 4, __FILE__, __LINE__));
   memcpy(block, "abcd", 4);
   block = static_cast<char *>(Mem_ReallocOrDie(-1, block, 5000, __FILE__, __LINE__));
   EXPECT_EQ(0, memcmp(block, "abcd", 4));
   block[4999] = 'z';
   free(block);
}

TEST(Mem, StringCopies)
{
   EXPECT_EQ(nullptr, Mem_StrdupOrDie(-1, nullptr, __FILE__, __LINE__));
   EXPECT_EQ(nullptr, Mem_StrndupOrDie(-1, nullptr, 5, __FILE__, __LINE__));

   struct {
      const char *buf;
      size_t length;
      const char *expected;
   } const cases[] = {
      {"abcdef", 3, "abc"},
      {"ab\0cd", 5, "ab"},  /* stops at the first NUL */
      {"abc", 0, ""},
      {"abc", 3, "abc"},
   };
   for (const auto &c : cases) {
      char *copy = Mem_StrndupOrDie(-1, c.buf, c.length, __FILE__, __LINE__);
      EXPECT_STREQ(c.expected, copy);
      free(copy);
   }

   const char original[] = "copy me";
   char *dup = Mem_StrdupOrDie(-1, original, __FILE__, __LINE__);
   EXPECT_NE(original, dup);
   EXPECT_STREQ(original, dup);
   free(dup);
}

/* Stops at a bound that is not NUL-terminated: the copy must not read past it. */
TEST(Mem, StrndupReadsNoFurtherThanTheLength)
{
   char *unterminated = static_cast<char *>(malloc(4));
   memcpy(unterminated, "wxyz", 4);
   char *copy = Mem_StrndupOrDie(-1, unterminated, 4, __FILE__, __LINE__);
   EXPECT_STREQ("wxyz", copy);
   free(copy);
   free(unterminated);
}

TEST(Panic, SettingsHaveTheirInitialValues)
{
   EXPECT_TRUE(Panic_GetMsgEnabled());
   EXPECT_EQ(0u, Panic_GetCoreDumpFlags());
   EXPECT_FALSE(Panic_GetBreakOnPanic());
   EXPECT_EQ(nullptr, Panic_GetCoreDumpFileName());
   /* Without preference files every setting keeps its default. */
   Panic_Init();
   EXPECT_EQ(0u, Panic_GetCoreDumpFlags());
   EXPECT_FALSE(Panic_GetBreakOnPanic());
   Panic_LoopOnPanic(); /* returns at once: loop on panic is off */
   Panic_LogGuiResources(); /* no user32 here: nothing happens */
}

TEST(Panic, CoreDumpFileNameIsCopied)
{
   char name[] = "first.dmp";
   Panic_SetCoreDumpFileName(name);
   name[0] = 'X';
   EXPECT_STREQ("first.dmp", Panic_GetCoreDumpFileName());
   Panic_SetCoreDumpFileName("second.dmp"); /* frees the first (leak checker) */
   EXPECT_STREQ("second.dmp", Panic_GetCoreDumpFileName());
   Panic_SetCoreDumpFileName(nullptr);
   EXPECT_EQ(nullptr, Panic_GetCoreDumpFileName());
}

TEST(Panic, SettersChangeWhatThePanicReads)
{
   Panic_SetUserNotice(false);
   Panic_SetCoreDumpOnPanic(false);
   Panic_SetCoreDumpFlags(0x12);
   EXPECT_FALSE(Panic_GetMsgEnabled());
   EXPECT_FALSE(Panic_GetCoreDumpOnPanic());
   EXPECT_EQ(0x12u, Panic_GetCoreDumpFlags());
   Panic_SetUserNotice(true);
   Panic_SetCoreDumpOnPanic(true);
   Panic_SetCoreDumpFlags(0);
}

/* Panic_BreakIfWanted under "panic.breakOnPanic" = value, in a child: its end. */
void
BreakWith(const char *value)
{
   TempRoot root;
   char *path = W32Util_GetProductAppDataDir("config.ini");
   std::string p = path;
   free(path);
   File_CreateDirHierarchy(p.substr(0, p.rfind('/')).c_str());
   TestSupport_WriteFile(p, std::string("panic.breakOnPanic = \"") + value + "\"\n");
   Preference_DisablePolling();
   Preference_Init();
   Panic_Init();
   Panic_BreakIfWanted();
   _exit(0);
}

TEST(PanicBreakDeathTest, BreaksIntoTheDebuggerOnlyWhenTheSettingAsks)
{
   /* The children's roots are made inside this one, and go with it. */
   TempRoot parent;
   EXPECT_EXIT(BreakWith("0"), ::testing::ExitedWithCode(0), "");
   EXPECT_EXIT(BreakWith("1"), ::testing::ExitedWithCode(0), "");   /* no debugger attached */
   EXPECT_EXIT(BreakWith("2"), ::testing::KilledBySignal(SIGTRAP), "");
}

} // namespace
