/*
 * log_test.cpp --
 *
 *    Tests of the log: the real files a log writes in a temporary machine
 *    root, byte for byte where the format is fixed. Most tests run a
 *    LogState of their own; those that need the process log in its
 *    pristine start state run in a fresh child process (RunFresh).
 */
#include "log/log.h"
#include "log/logInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "misc/codeset.h"
#include "platform/platDebug.h"
#include "platform/platProcess.h"
#include "productState/productState.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"
#include "unicode/unicode.h"
#include "user/msg.h"
#include "user/util.h"

namespace {

// Any stat failure counts as absence, a missing or non-directory parent included. stat follows
// links, so a dangling symbolic link also reads as not there.
bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Splits at newlines and drops them. A last line without its newline comes back like a complete
// one, so tests that care about the final newline compare the whole text instead. Empty text gives
// an empty vector.
std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

/* The three header lines with a given prefix, as a log of app/version writes them. */
std::string
Header(const std::string &prefix, const std::string &app, const std::string &version)
{
   // The pid is that of the process calling this helper, so the result matches only a log written
   // by the same process. A test whose log is written by a forked child has to find the end of the
   // header another way.
   return prefix + "Log for " + app + " pid=" + std::to_string(PlatProcess_GetId()) +
          " version=" + version + " build=build-" +
          std::to_string(ProductState_GetBuildNumber()) + " option=Release\n" + prefix +
          "The process is 64-bit.\n" + prefix + "Host codepage=" + CodeSet_GetCurrentName() +
          " encoding=" + Unicode_EncodingEnumToName(Unicode_GetDefaultEncoding()) + "\n";
}

// The name and version must stay the same as those LogTest::Params sets, since the fixture's tests
// compare whole files against this text.
std::string
PlainHeader()
{
   return Header("", "TestApp", "9.8.7");
}

/*
 * Runs body in a fresh child process (the process log untouched by other
 * tests) with its own machine root; body returns "" on success or what
 * went wrong.
 */
void
RunFresh(const std::function<std::string(TempRoot &)> &body)
{
   // EXPECT_EXIT runs the block in a child process. A failed EXPECT in there would be recorded
   // only in the child's copy of the test state, which is why body returns its failure as a
   // string. The inner scope matters too: _exit runs no destructors, so root has to be destroyed
   // before it is reached, while failure, declared outside, outlives it. The empty pattern accepts
   // whatever the child printed.
   EXPECT_EXIT(
      {
         std::string failure;
         {
            TempRoot root;
            failure = body(root);
         }
         if (!failure.empty()) {
            fprintf(stderr, "%s\n", failure.c_str());
            _exit(1);
         }
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

/* Log_Init of the process log on path, with plain lines. */
bool
InitProcessPlain(const std::string &path, const char *app, const char *version)
{
   if (!Log_Init(path.c_str(), nullptr, nullptr, app, version)) {
      return false;
   }
   // The header is written together with the first line and takes the prefix settings of that
   // moment, so both flags must be cleared before anything is logged to the file.
   LogProcessState()->timeStamps = false;
   LogProcessState()->threadNames = false;
   return true;
}

// Gives each test a machine root and a LogState of its own, so that files, ring contents and
// throttle counters do not carry over between tests. The guest throttle is the exception: it
// belongs to the process.
class LogTest : public ::testing::Test {
protected:
   // Log_Destroy leaves the descriptor open, so it is closed here first, and the ring storage is
   // freed here after it. Setting fd to -1 and storage to nullptr makes a second run harmless: one
   // test calls TearDown itself to start over with the same state, and the framework then calls it
   // once more. Msg_Reset drops messages a failed open left pending, which the next test would
   // otherwise see.
   void TearDown() override
   {
      if (state.fd >= 0) {
         close(state.fd);
         state.fd = -1;
      }
      Log_Destroy(&state);
      free(state.ring.storage);
      state.ring.storage = nullptr;
      Msg_Reset(false);
   }

   /* Default parameters for path (NULL: none), the test's names, no rate limit. */
   LogInitParams Params(const char *path)
   {
      LogInitParams params;
      Log_GetDefaultParams(path, nullptr, nullptr, &params);
      params.appName = "TestApp";
      params.version = "9.8.7";
      // A negative rate switches the rate check off, so tests that write a lot are not throttled
      // by accident. A rate of 0 means something else: it stops the log for good at the threshold.
      params.throttleBytesPerSec = -1;
      return params;
   }

   /* Sets the state up with plain lines: no time stamps, no thread names. */
   void SetUpWith(const LogInitParams &params)
   {
      // A failing ASSERT returns from this helper only, and the calling test goes on with the
      // failure recorded. The flags are cleared after the set-up and before the first write, so
      // the header comes out plain as well.
      ASSERT_TRUE(Log_SetupState(&state, &params));
      state.timeStamps = false;
      state.threadNames = false;
   }

   void SetUpPlain(const std::string &path) { SetUpWith(Params(path.c_str())); }

   /* No file yet: the name comes with a later Log_Open. */
   void SetUpNoFile(bool append = false)
   {
      LogInitParams params = Params(nullptr);
      params.append = append;
      SetUpWith(params);
   }

   // The threshold counts bytes logged before any check takes place; bytesPerSec is the rate
   // allowed after that, with 0 for no more output and a negative value for no limit.
   void SetUpThrottled(const std::string &path, uint32_t threshold, int32_t bytesPerSec)
   {
      LogInitParams params = Params(path.c_str());
      params.throttleThreshold = threshold;
      params.throttleBytesPerSec = bytesPerSec;
      SetUpWith(params);
   }

   /* Log_ApplyParams (which reads the prefix preferences), then plain lines again. */
   void Apply(int32_t keepOld, uint64_t rotateSize, bool renumber)
   {
      Log_ApplyParams(&state, true, false, keepOld, rotateSize, renumber);
      state.timeStamps = false;
      state.threadNames = false;
   }

   void Write(const std::string &text, bool guest = false)
   {
      Log_WriteLine(&state, text.c_str(), guest);
   }

   TempRoot root;
   LogState state;
};

/*
 *----------------------------------------------------------------------
 * Lines, prefixes and the header
 *----------------------------------------------------------------------
 */

TEST_F(LogTest, HeaderThenLinesByteForByte)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   Write("first\n");
   Write("second\n");
   // Two writes and one header: it goes out with the first line and is not repeated. The next
   // check makes sure the tracked size counts the header's bytes too, as rotation is decided by
   // that size.
   EXPECT_EQ(TestSupport_ReadFile(path), PlainHeader() + "first\nsecond\n");
   EXPECT_EQ(state.fileSize, TestSupport_ReadFile(path).size());
}

TEST_F(LogTest, HeaderLinesCarryThePrefixOfTheLine)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   state.threadNames = true;
   Write("x\n");
   // The expected prefix is built from the current thread's name, because the test thread itself
   // does the writing. All three header lines carry it as well as the text line.
   std::string p = std::string(VThread_GetCurrentName()) + "| ";
   EXPECT_EQ(TestSupport_ReadFile(path), Header(p, "TestApp", "9.8.7") + p + "x\n");
}

// One combination of the prefix switches with the form of line it must give. Time stamps are on in
// all the cases.
struct PrefixCase {
   bool milliseconds;
   bool threadNames;
   const char *pattern;      /* "T" stands for the thread name */
};

TEST_F(LogTest, TimeStampPrefixForms)
{
   const PrefixCase cases[] = {
      {false, false, "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: text$"},
      {true, false, "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: text$"},
      {false, true, "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: T\\| text$"},
      {true, true, "^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: T\\| text$"},
   };
   std::string path = root.path("a.log");
   SetUpPlain(path);
   for (const PrefixCase &c : cases) {
      // The file is open for appending, so after the truncation the next write lands at offset 0.
      // The header is written only in the first round; looking at the last line alone works for
      // that round and the later ones alike.
      ASSERT_EQ(ftruncate(state.fd, 0), 0);
      state.timeStamps = true;
      state.milliseconds = c.milliseconds;
      state.threadNames = c.threadNames;
      Write("text\n");
      // Replaces the single T of a pattern by the thread name; patterns without a T stay as they
      // are. The name becomes part of a regular expression, so it has to be free of special
      // characters.
      std::string pattern = std::regex_replace(c.pattern, std::regex("T"),
                                               VThread_GetCurrentName());
      std::vector<std::string> lines = Lines(TestSupport_ReadFile(path));
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex(pattern)))
         << lines.back() << " !~ " << pattern;
   }
}

TEST_F(LogTest, LineWrittenInTwoCallsGetsOnePrefix)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   state.threadNames = true;
   std::string p = std::string(VThread_GetCurrentName()) + "| ";
   // A prefix is due only where a new line starts. "abc" leaves its line open, so "def\n"
   // continues it without one; "x\ny\n" starts two lines in a single call and gets two; the empty
   // text gets none; and the lone "\n" only ends "tail".
   Write("abc");
   Write("def\n");
   Write("x\ny\n");
   Write("");
   Write("tail");
   Write("\n");
   EXPECT_EQ(TestSupport_ReadFile(path), Header(p, "TestApp", "9.8.7") + p + "abcdef\n" + p +
                                            "x\n" + p + "y\n" + p + "tail\n");
}

/*
 *----------------------------------------------------------------------
 * The ring buffer
 *----------------------------------------------------------------------
 */

TEST_F(LogTest, RingKeepsOnlyWholeRecentLinesUntilAFileIsOpen)
{
   // With no file open the lines stay in the ring, and older ones have to make room for newer
   // ones.
   SetUpNoFile();
   ASSERT_LT(state.fd, 0);

   const int total = 1000;
   char line[128];
   for (int i = 0; i < total; i++) {
      snprintf(line, sizeof line, "line %04d %s\n", i, std::string(80, 'x').c_str());
      Write(line);
   }
   // The ring holds at most LOG_RING_SIZE - 1 bytes, so a count equal to the size must not occur.
   EXPECT_LT(state.ring.count, (uint32_t)LOG_RING_SIZE);

   std::string path = root.path("late.log");
   ASSERT_TRUE(Log_Open(&state, path.c_str(), nullptr, false));
   // This write brings out the header, then everything the ring still held, then the new line
   // itself.
   Write("last\n");

   std::string text = TestSupport_ReadFile(path);
   ASSERT_EQ(text.substr(0, PlainHeader().size()), PlainHeader());
   std::vector<std::string> lines = Lines(text.substr(PlainHeader().size()));
   ASSERT_GT(lines.size(), 300u);
   EXPECT_EQ(lines.back(), "last");
   lines.pop_back();
   /* Whole lines only, consecutive, ending with the most recent one. */
   int first = total - (int)lines.size();
   // As many 91-byte lines as fit into the usable ring, rounded down: a line that would fit only
   // in part is dropped whole.
   EXPECT_EQ(lines.size(), (size_t)(LOG_RING_SIZE - 1) / 91);
   for (size_t i = 0; i < lines.size(); i++) {
      snprintf(line, sizeof line, "line %04d %s", first + (int)i, std::string(80, 'x').c_str());
      ASSERT_EQ(lines[i], line) << "line " << i;
   }
}

TEST_F(LogTest, TextLongerThanTheRingIsWrittenWholeWhenFlushing)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   // Three times the ring plus a newline cannot be in the ring at once, so the text has to reach
   // the file in pieces. The lines before and after it show that nothing is lost or reordered at
   // its edges.
   std::string big(3 * LOG_RING_SIZE, 'b');
   big += "\n";
   Write("before\n");
   Write(big);
   Write("after\n");
   EXPECT_EQ(TestSupport_ReadFile(path), PlainHeader() + "before\n" + big + "after\n");
}

TEST_F(LogTest, TextLongerThanTheRingKeepsItsEndWhileHeld)
{
   SetUpNoFile();
   // A single line longer than the ring cannot be dropped whole without losing everything, so here
   // its start is cut off and the last LOG_RING_SIZE - 1 bytes stay, the END mark among them.
   std::string big(2 * LOG_RING_SIZE, 'b');
   big += "END\n";
   Write(big);
   EXPECT_EQ(state.ring.count, (uint32_t)LOG_RING_SIZE - 1);

   std::string path = root.path("a.log");
   ASSERT_TRUE(Log_Open(&state, path.c_str(), nullptr, false));
   // An empty write adds no text and no prefix, but it still flushes the header and the held
   // bytes.
   Write("");
   std::string text = TestSupport_ReadFile(path);
   EXPECT_EQ(text.size(), PlainHeader().size() + LOG_RING_SIZE - 1);
   EXPECT_EQ(text.substr(text.size() - 4), "END\n");
}

/*
 *----------------------------------------------------------------------
 * Throttling
 *----------------------------------------------------------------------
 */

TEST_F(LogTest, ThrottleHoldsTheLogAfterTheRateCheckFindsTooMuch)
{
   std::string path = root.path("a.log");
   // Threshold 1000 bytes, limit 1000 bytes/s. With 100-byte lines, the first loop of 20 logs
   // 2,000 bytes and so passes the threshold.
   SetUpThrottled(path, 1000, 1000);

   std::string line = std::string(99, 'a') + "\n";
   for (int i = 0; i < 20; i++) {
      Write(line);  /* first check point on crossing the threshold */
   }
   /* Less than 5 s since the check point: never throttled however much. */
   for (int i = 0; i < 200; i++) {
      Write(line);
   }
   EXPECT_FALSE(state.throttle.throttled);

   /* 6 s after the check point 21,000 more bytes were logged: 3,500 bytes/s > 1000. */
   state.throttle.lastCheckUs -= 6000000;
   // The line that triggers the check is itself held. The file gets the notice in its place, and
   // only once: "held 2" adds nothing to the file.
   Write("held 1\n");
   EXPECT_TRUE(state.throttle.throttled);
   Write("held 2\n");

   std::string expected = PlainHeader();
   // The 20 lines of the first loop and the 200 of the second were all written before the throttle
   // set in. The notice starts with a newline of its own, which gives the empty line in front of
   // it.
   for (int i = 0; i < 220; i++) {
      expected += line;
   }
   expected += "\n<<< Log Throttled >>>\n";
   EXPECT_EQ(TestSupport_ReadFile(path), expected);

   /* Throttling switched off: the held lines come out with the next write. */
   state.throttle.bytesPerSec = -1;
   state.throttle.throttled = false;
   Write("free\n");
   EXPECT_EQ(TestSupport_ReadFile(path), expected + "held 1\nheld 2\nfree\n");
}

TEST_F(LogTest, ThrottleStaysOffWhenTheRateIsLow)
{
   std::string path = root.path("a.log");
   SetUpThrottled(path, 100, 1000000);
   // 201 bytes pass the threshold of 100, so the rate check is active. Even counting everything
   // logged, some 206 bytes in 6 seconds are about 34 bytes/s, far below the limit of 1,000,000.
   Write(std::string(200, 'a') + "\n");
   state.throttle.lastCheckUs -= 6000000;
   Write("next\n");
   EXPECT_FALSE(state.throttle.throttled);
   EXPECT_NE(TestSupport_ReadFile(path).find("next\n"), std::string::npos);
}

TEST_F(LogTest, ClockGoingBackRestartsTheMeasurement)
{
   std::string path = root.path("a.log");
   // With a limit of 1 byte/s nearly any measured rate would throttle, so staying unthrottled
   // shows that no rate was computed from the negative time span.
   SetUpThrottled(path, 10, 1);
   state.throttle.lastCheckUs = INT64_MAX;   /* "now" is earlier */
   Write(std::string(5000, 'a') + "\n");
   EXPECT_FALSE(state.throttle.throttled);
   EXPECT_LT(state.throttle.lastCheckUs, INT64_MAX);
   // The measurement restarts from the present byte count, which already includes the line being
   // written: 5,000 characters and the newline. The header's bytes are not counted.
   EXPECT_EQ(state.throttle.lastCheckBytes, 5001u);
}

TEST_F(LogTest, NoLogAfterThresholdStopsWritingAfterOneNotice)
{
   std::string path = root.path("a.log");
   // With a rate of 0 no time has to pass: the line that takes the count beyond 50 is held at
   // once, and so is what follows.
   SetUpThrottled(path, 50, 0);
   Write("0123456789012345678\n");   /* 20 */
   Write("0123456789012345678\n");   /* 40 */
   Write("crossing the line\n");     /* 58: held */
   Write("more\n");
   // Neither the crossing line nor the one after it is in the file, and the notice stands there
   // once although two lines were held.
   EXPECT_EQ(TestSupport_ReadFile(path),
             PlainHeader() + "0123456789012345678\n0123456789012345678\n"
                             "\n<<< Log Throttled >>>\n");
   EXPECT_TRUE(state.throttle.throttled);
}

TEST_F(LogTest, GuestLinesHaveTheirOwnThrottle)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   LogThrottle *guest = LogGuestThrottle();
   // The guest throttle is shared by the whole process, so it is saved here and put back at the
   // end; otherwise guest lines in later tests would start out throttled. The fields are set by
   // hand to get a known count of 0.
   LogThrottle saved = *guest;
   guest->throttled = false;
   guest->threshold = 10;
   guest->bytesPerSec = 0;
   guest->byteCount = 0;

   // "guest 1\n" is 8 bytes and stays within the threshold of 10. The second line adds 15, giving
   // 23, so it is held and the guest notice is written.
   Write("guest 1\n", true);
   Write("guest 2 beyond\n", true);
   std::string expected = PlainHeader() + "guest 1\n\n<<< Guest Log Throttled >>>\n";
   EXPECT_EQ(TestSupport_ReadFile(path), expected);
   // Held guest lines share the ring with the host's lines. A host line is not subject to the
   // guest throttle, and its flush takes out whatever the ring holds, in order.
   Write("host line\n");   /* not a guest line: writes, and what was held with it */
   EXPECT_EQ(TestSupport_ReadFile(path), expected + "guest 2 beyond\nhost line\n");
   *guest = saved;
}

/*
 *----------------------------------------------------------------------
 * Names, opening and switching
 *----------------------------------------------------------------------
 */

TEST_F(LogTest, DefaultNames)
{
   struct Case {
      bool withDirectory;
      const char *suffix;
      std::string expected;
   };
   char *tmp = Util_GetSafeTmpDir(true);
   ASSERT_NE(tmp, nullptr);
   // Names in the temporary directory carry the user and the pid, while names in a set directory
   // do not. The expected part is expanded in this process so that the pid agrees.
   char *expanded = Util_ExpandString("-$USER-$PID.log");
   std::string userPid = expanded;
   free(expanded);
   std::string dir = root.path("logs");
   const Case cases[] = {
      {false, "", std::string(tmp) + "/pelqar" + userPid},
      {false, "sfx", std::string(tmp) + "/pelqar-sfx" + userPid},
      {true, "", dir + "/pelqar.log"},
      {true, "sfx", dir + "/pelqar-sfx.log"},
   };
   free(tmp);
   for (const Case &c : cases) {
      // A separate state for each case, because the name is derived only when the log is first
      // opened without one.
      LogState s;
      LogInitParams params = Params(nullptr);
      params.suffix = c.suffix;
      ASSERT_TRUE(Log_SetupState(&s, &params));
      if (c.withDirectory) {
         // The directory is set between set-up and open, since Log_Open is where the name is put
         // together from directory and suffix.
         s.directory = strdup(dir.c_str());
      }
      ASSERT_TRUE(Log_Open(&s, nullptr, nullptr, true));
      ASSERT_NE(s.fileName, nullptr);
      EXPECT_EQ(s.fileName, c.expected);
      EXPECT_EQ(s.inTmpDir, !c.withDirectory);
      EXPECT_TRUE(Exists(c.expected));
      // Log_Destroy does not close the file, and this local state is not covered by TearDown.
      close(s.fd);
      Log_Destroy(&s);
   }
}

TEST_F(LogTest, DerivedOpenBacksUpByRenaming)
{
   std::string dir = root.path("logs");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   // With the default of three old files each one moves up a number: the current A becomes -0, B
   // becomes -1 and C becomes -2. D would become -3 and is dropped instead.
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/pelqar.log", "A"));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/pelqar-0.log", "B"));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/pelqar-1.log", "C"));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/pelqar-2.log", "D"));

   SetUpNoFile();
   state.directory = strdup(dir.c_str());
   ASSERT_TRUE(Log_Open(&state, nullptr, nullptr, true));
   Write("new\n");

   EXPECT_EQ(TestSupport_ReadFile(dir + "/pelqar.log"), PlainHeader() + "new\n");
   EXPECT_EQ(TestSupport_ReadFile(dir + "/pelqar-0.log"), "A");
   EXPECT_EQ(TestSupport_ReadFile(dir + "/pelqar-1.log"), "B");
   EXPECT_EQ(TestSupport_ReadFile(dir + "/pelqar-2.log"), "C");
   EXPECT_FALSE(Exists(dir + "/pelqar-3.log"));
}

TEST_F(LogTest, DerivedOpenBacksUpByRenumbering)
{
   /* A '%' in the name is only a character when matching backups. */
   std::string dir = root.path("logs");
   // The suffix contains %s and %n. Were the name ever used as a format string for finding
   // backups, these would be taken as conversions and the real backups missed.
   std::string base = dir + "/pelqar-p%sq%n";
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   ASSERT_TRUE(TestSupport_WriteFile(base + ".log", "current"));
   ASSERT_TRUE(TestSupport_WriteFile(base + "-1.log", "one"));
   ASSERT_TRUE(TestSupport_WriteFile(base + "-2.log", "two"));
   ASSERT_TRUE(TestSupport_WriteFile(base + "-3.log", "three"));
   // Names that look like backups but must not count: no digits, a sign or a space before the
   // number, a different ending, no number at all, and one too large for 32 bits. If any -9 form
   // were accepted, the new backup would become -10 instead of -4.
   const char *decoys[] = {"-x.log", "--9.log", "-+9.log", "- 9.log", "-9.log.old", "-9.txt",
                           "-.log", "-99999999999.log"};
   for (const char *d : decoys) {
      ASSERT_TRUE(TestSupport_WriteFile(base + d, "decoy"));
   }

   LogInitParams params = Params(nullptr);
   params.suffix = "p%sq%n";
   ASSERT_TRUE(Log_SetupState(&state, &params));
   Log_ApplyParams(&state, true, false, 3, 0, true);
   state.directory = strdup(dir.c_str());
   ASSERT_TRUE(Log_Open(&state, nullptr, nullptr, true));

   // The highest existing number is 3, so the current file becomes -4. Keeping three leaves 2, 3
   // and 4, and the oldest, 1, is removed. Unlike backing up by renaming, the files that stay keep
   // their numbers.
   EXPECT_FALSE(Exists(base + "-1.log"));
   EXPECT_EQ(TestSupport_ReadFile(base + "-2.log"), "two");
   EXPECT_EQ(TestSupport_ReadFile(base + "-3.log"), "three");
   EXPECT_EQ(TestSupport_ReadFile(base + "-4.log"), "current");
   // The new file is still empty: opening writes nothing, and the header comes with the first
   // line.
   EXPECT_EQ(TestSupport_ReadFile(base + ".log"), "");
   for (const char *d : decoys) {
      EXPECT_EQ(TestSupport_ReadFile(base + d), "decoy") << d;
   }
}

TEST_F(LogTest, OpenFailureLeavesTheCurrentFile)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   Write("one\n");
   int fd = state.fd;
   /* A regular file where a directory would have to be: nothing can create it. */
   ASSERT_TRUE(TestSupport_WriteFile(root.path("plain"), "x"));
   std::string bad = root.path("plain/sub/b.log");
   for (bool derived : {false, true}) {
      // Cleared in each round, so that a pending message can only come from the open that follows.
      Msg_Reset(false);
      EXPECT_FALSE(Log_Open(&state, bad.c_str(), nullptr, derived));
      EXPECT_TRUE(Msg_HasPending());
      EXPECT_EQ(state.fd, fd);
      EXPECT_STREQ(state.fileName, path.c_str());
   }
   // Logging goes on in the old file without a second header, so the failed switch has not touched
   // the state's record that the header is written.
   Write("two\n");
   EXPECT_EQ(TestSupport_ReadFile(path), PlainHeader() + "one\ntwo\n");
}

TEST_F(LogTest, SetupFailsWhenTheFileCannotBeOpened)
{
   ASSERT_TRUE(TestSupport_WriteFile(root.path("plain"), "x"));
   std::string bad = root.path("plain/x.log");
   LogInitParams params = Params(bad.c_str());
   // A failed set-up must leave the state as if never set up: not initialised and without a
   // descriptor. TearDown still runs on it afterwards.
   EXPECT_FALSE(Log_SetupState(&state, &params));
   EXPECT_FALSE(state.initialised);
   EXPECT_LT(state.fd, 0);
}

TEST_F(LogTest, MissingDirectoryChainIsCreated)
{
   std::string path = root.path("a/b/c/deep.log");
   SetUpPlain(path);
   Write("deep\n");
   EXPECT_EQ(TestSupport_ReadFile(path), PlainHeader() + "deep\n");
   // The log did open in the end, so the directories that were missing at first must leave no
   // error message waiting for the user.
   EXPECT_FALSE(Msg_HasPending());
}

TEST_F(LogTest, ReopeningTheOpenNameOnlyRefreshesTheSize)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   Write("one\n");
   int fd = state.fd;
   // A second descriptor adds 8 bytes behind the log's back, so the tracked size is now too small
   // by 8.
   int extra = open(path.c_str(), O_WRONLY | O_APPEND);
   ASSERT_GE(extra, 0);
   ASSERT_EQ(write(extra, "outside\n", 8), 8);
   close(extra);
   // Opening the name already in use keeps the descriptor and reads the size anew, now with the
   // outside line. The file is not backed up or truncated, and no second header is written.
   ASSERT_TRUE(Log_Open(&state, path.c_str(), nullptr, false));
   EXPECT_EQ(state.fd, fd);
   EXPECT_EQ(state.fileSize, TestSupport_ReadFile(path).size());
   Write("two\n");
   EXPECT_EQ(TestSupport_ReadFile(path), PlainHeader() + "one\noutside\ntwo\n");
}

TEST_F(LogTest, SwitchToAnotherFileKeepsTheDescriptorNumber)
{
   std::string a = root.path("a.log");
   std::string b = root.path("b.log");
   SetUpPlain(a);
   Write("in a\n");
   int fd = state.fd;
   ASSERT_TRUE(Log_Open(&state, b.c_str(), nullptr, false));
   // The number now refers to the new file, so code that remembered the descriptor goes on writing
   // to the current log. The new file starts with a header of its own, and the old one stays as it
   // was.
   EXPECT_EQ(state.fd, fd);
   EXPECT_STREQ(state.fileName, b.c_str());
   Write("in b\n");
   EXPECT_EQ(TestSupport_ReadFile(a), PlainHeader() + "in a\n");
   EXPECT_EQ(TestSupport_ReadFile(b), PlainHeader() + "in b\n");
}

TEST_F(LogTest, DerivedSwitchRenamesTheCurrentFile)
{
   std::string a = root.path("a.log");
   std::string b = root.path("b.log");
   SetUpNoFile();
   ASSERT_TRUE(TestSupport_WriteFile(a, "stale\n"));
   ASSERT_TRUE(Log_Open(&state, a.c_str(), nullptr, true));
   Write("one\n");
   int fd = state.fd;
   // Without append, a derived switch moves the current file to the new name. The header and "one"
   // travel along, so "two" follows them without another header and the old name is gone.
   ASSERT_TRUE(Log_Open(&state, b.c_str(), nullptr, true));
   Write("two\n");
   EXPECT_EQ(state.fd, fd);
   EXPECT_FALSE(Exists(a));
   /* The derived open truncated the stale contents; a's backup kept them. */
   EXPECT_EQ(TestSupport_ReadFile(root.path("a-0.log")), "stale\n");
   EXPECT_EQ(TestSupport_ReadFile(b), PlainHeader() + "one\ntwo\n");
}

/*
 * A derived name whose file another process writes as its log (it holds
 * it, as every log outside the temporary directory is held): the switch
 * neither backs that file up nor replaces it; the current file stays, or,
 * with none, the new lines are appended. Once that process has ended the
 * file is backed up and replaced as usual.
 */
TEST_F(LogTest, DerivedSwitchLeavesTheLogOfAProcessThatStillRunsAlone)
{
   std::string start = root.path("start.log");
   std::string live = root.path("pelqar.log");
   ASSERT_TRUE(TestSupport_WriteFile(live, "live\n"));
   // ready tells the test that the lock is taken; release keeps the child alive until the test
   // closes its end.
   int ready[2], release[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(release), 0);
   pid_t holder = fork();
   ASSERT_GE(holder, 0);
   if (holder == 0) {
      /* The other process: its log open and held, until the test lets it end. */
      int fd = open(live.c_str(), O_WRONLY | O_APPEND);
      // The lock belongs to the open file and goes away when the child ends, which is what makes
      // the last part of the test possible.
      char c = flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
      // The child must close its own copy of the write end. Otherwise its read below would never
      // see the end of the pipe, and waitpid in the parent would wait for good.
      close(release[1]);
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      _exit(0);
   }
   close(ready[1]);
   close(release[0]);
   char c = 0;
   // Waits until the child reports its lock. Without this the open below could run first and find
   // the file free.
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   ASSERT_EQ(c, 'y');

   SetUpNoFile();
   ASSERT_TRUE(Log_Open(&state, start.c_str(), nullptr, true));
   Write("refused\n");
   // A refused switch still returns true: the log goes on working, only under its old name.
   // Callers learn the name in use from fileName, not from the result.
   ASSERT_TRUE(Log_Open(&state, live.c_str(), nullptr, true));
   EXPECT_STREQ(state.fileName, start.c_str());
   EXPECT_EQ(TestSupport_ReadFile(live), "live\n");
   EXPECT_FALSE(Exists(root.path("pelqar-0.log")));
   Write("after\n");
   EXPECT_EQ(TestSupport_ReadFile(start), PlainHeader() + "refused\nafter\n");
   // Called by hand to close the file and reset the state, so that the same object can be set up
   // again for the next part.
   TearDown();

   /* No file yet: appended to the live one. */
   SetUpNoFile();
   ASSERT_TRUE(Log_Open(&state, live.c_str(), nullptr, true));
   Write("appended\n");
   // The contents of the other process stay in front, and this log appends its own header and line
   // after them.
   EXPECT_EQ(TestSupport_ReadFile(live), "live\n" + PlainHeader() + "appended\n");
   EXPECT_FALSE(Exists(root.path("pelqar-0.log")));
   TearDown();

   // Closing the write end lets the child's read return. waitpid then makes sure that it has
   // ended, and with it its lock, before the switch is tried again.
   close(release[1]);
   int status = -1;
   ASSERT_EQ(waitpid(holder, &status, 0), holder);
   close(ready[0]);
   std::string before = TestSupport_ReadFile(live);
   SetUpNoFile();
   ASSERT_TRUE(Log_Open(&state, start.c_str(), nullptr, true));
   ASSERT_TRUE(Log_Open(&state, live.c_str(), nullptr, true));
   EXPECT_STREQ(state.fileName, live.c_str());
   // Now that nobody holds the file it is backed up whole, with the lines of both writers, and the
   // switch takes effect.
   EXPECT_EQ(TestSupport_ReadFile(root.path("pelqar-0.log")), before);
}

TEST_F(LogTest, DerivedSwitchWithAppendCopiesAndRemovesTheOldFile)
{
   std::string a = root.path("a.log");
   std::string b = root.path("b.log");
   SetUpNoFile(true);
   ASSERT_TRUE(Log_Open(&state, a.c_str(), nullptr, true));
   Write("one\n");
   // Created after the log was opened, so the switch meets a target with contents that append mode
   // has to keep.
   ASSERT_TRUE(TestSupport_WriteFile(b, "earlier\n"));
   ASSERT_TRUE(Log_Open(&state, b.c_str(), nullptr, true));
   Write("two\n");
   EXPECT_FALSE(Exists(a));
   // The copied part brings a's header with it, so no new one is written between "one" and "two".
   // The tracked size below has to count both the earlier contents and the copied ones.
   EXPECT_EQ(TestSupport_ReadFile(b), "earlier\n" + PlainHeader() + "one\ntwo\n");
   EXPECT_EQ(state.fileSize, TestSupport_ReadFile(b).size());
}

TEST_F(LogTest, DerivedSwitchToTheSameFileUnderAnotherPathDoesNotCopy)
{
   std::string dir = root.path("d");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   std::string a = dir + "/pelqar.log";
   // Another spelling of the same file. Comparing names would take it for a different one, and an
   // append switch would then copy the file onto its own end and remove it.
   std::string other = dir + "/./pelqar.log";
   SetUpNoFile(true);
   ASSERT_TRUE(Log_Open(&state, a.c_str(), nullptr, true));
   Write("one\n");
   std::string before = TestSupport_ReadFile(a);

   ASSERT_TRUE(Log_Open(&state, other.c_str(), nullptr, true));
   // The new spelling is taken over as the current name although the file itself does not change.
   EXPECT_STREQ(state.fileName, other.c_str());
   EXPECT_EQ(TestSupport_ReadFile(a), before);
   Write("two\n");
   EXPECT_EQ(TestSupport_ReadFile(a), PlainHeader() + "one\ntwo\n");
}

TEST_F(LogTest, DestroyNeitherClosesNorRemoves)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   Write("one\n");
   int fd = state.fd;
   Log_Destroy(&state);
   EXPECT_FALSE(state.initialised);
   EXPECT_EQ(state.fileName, nullptr);
   // F_GETFD fails on a closed descriptor, so this shows that the file is still open after the
   // state was destroyed.
   EXPECT_NE(fcntl(fd, F_GETFD), -1);
   EXPECT_TRUE(Exists(path));
}

TEST_F(LogTest, DisabledLogOpensNothing)
{
   std::string path = root.path("a.log");
   LogInitParams params = Params(path.c_str());
   params.enabled = false;
   // Set-up of a disabled log counts as success. It just leaves no descriptor and creates no file.
   ASSERT_TRUE(Log_SetupState(&state, &params));
   EXPECT_LT(state.fd, 0);
   EXPECT_FALSE(Exists(path));
}

/*
 *----------------------------------------------------------------------
 * Rotation
 *----------------------------------------------------------------------
 */

class LogRotateTest : public LogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogRotateTest, LongRunLeavesCurrentAndThreeNumberedFiles)
{
   bool renumber = GetParam();
   std::string path = root.path("r.log");
   SetUpPlain(path);
   // Three old files and a rotation beyond 1000 bytes. The lines below are 50 bytes each, 20,000
   // in all, so the log rotates many times over.
   Apply(3, 1000, renumber);
   char line[64];
   for (int i = 0; i < 400; i++) {
      snprintf(line, sizeof line, "line %03d %s\n", i, std::string(40, 'r').c_str());
      Write(line);
   }

   std::vector<std::string> numbered;
   // Scans the numbers instead of expecting fixed ones: when renumbering, the numbers grow with
   // each rotation, and only the last three are left.
   for (int n = 0; n < 100; n++) {
      std::string name = root.path("r-" + std::to_string(n) + ".log");
      if (Exists(name)) {
         numbered.push_back(name);
      }
   }
   ASSERT_EQ(numbered.size(), 3u);
   if (!renumber) {
      /* r-0 is the newest backup. */
      ASSERT_EQ(numbered, (std::vector<std::string>{root.path("r-0.log"), root.path("r-1.log"),
                                                    root.path("r-2.log")}));
      // Renaming puts the newest at 0, so that order is turned round. Renumbered files already run
      // from oldest to newest, since the newest gets the highest number.
      std::reverse(numbered.begin(), numbered.end());
   }

   /* Oldest to newest, every file starts with the header and the lines run on. */
   std::vector<std::string> lines;
   numbered.push_back(path);
   for (const std::string &name : numbered) {
      std::string text = TestSupport_ReadFile(name);
      if (name != path) {
         // Rotation comes after the write that takes the file beyond 1000 bytes, so a rotated file
         // is longer than that, but by no more than one 50-byte line.
         EXPECT_GT(text.size(), 1000u) << name;
         EXPECT_LE(text.size(), 1000u + 50) << name;
      } else {
         EXPECT_EQ(state.fileSize, text.size());
         if (text.empty()) {
            continue;  /* just rotated: the header comes with the next line */
         }
      }
      ASSERT_EQ(text.substr(0, PlainHeader().size()), PlainHeader()) << name;
      for (const std::string &l : Lines(text.substr(PlainHeader().size()))) {
         lines.push_back(l);
      }
   }
   ASSERT_GT(lines.size(), 50u);
   // Older lines went with the deleted backups. Those left must end with number 399 and have no
   // gaps, across the borders between files too.
   int first = 400 - (int)lines.size();
   for (size_t i = 0; i < lines.size(); i++) {
      snprintf(line, sizeof line, "line %03d %s", first + (int)i, std::string(40, 'r').c_str());
      ASSERT_EQ(lines[i], line);
   }
}

INSTANTIATE_TEST_SUITE_P(ByRenameAndRenumber, LogRotateTest, ::testing::Bool());

TEST_F(LogTest, RotationWithoutOldFilesEmptiesTheFile)
{
   std::string path = root.path("r.log");
   SetUpPlain(path);
   // With no old files to keep, rotation empties the log in place and must not leave an r-0
   // behind.
   Apply(0, 1000, false);
   for (int i = 0; i < 100; i++) {
      Write(std::string(49, 'z') + "\n");
   }
   EXPECT_LE(TestSupport_ReadFile(path).size(), 1000u + 50);
   EXPECT_EQ(state.fileSize, TestSupport_ReadFile(path).size());
   EXPECT_FALSE(Exists(root.path("r-0.log")));
}

/*
 *----------------------------------------------------------------------
 * Concurrency
 *----------------------------------------------------------------------
 */

TEST_F(LogTest, ConcurrentWritersKeepLinesWhole)
{
   std::string path = root.path("a.log");
   SetUpPlain(path);
   state.threadNames = true;
   const int threads = 8;
   const int perThread = 400;
   std::vector<std::thread> workers;
   for (int t = 0; t < threads; t++) {
      // t is captured by value because the loop goes on changing it while the threads already run.
      workers.emplace_back([&, t] {
         char line[128];
         for (int i = 0; i < perThread; i++) {
            snprintf(line, sizeof line, "t%d ", t);
            std::string head = line;
            snprintf(line, sizeof line, "n%d %s\n", i, std::string(30, 'c').c_str());
            // Each line goes out in a single call. The lock covers one call only, so a line
            // written in two calls could have another thread's text in its middle.
            Write(head + line);
         }
      });
   }
   for (std::thread &w : workers) {
      w.join();
   }
   std::vector<std::string> lines = Lines(TestSupport_ReadFile(path));
   ASSERT_EQ(lines.size(), 3u + threads * perThread);
   std::vector<int> next(threads, 0);
   std::regex form("^[^|]+\\| t([0-9]+) n([0-9]+) c{30}$");
   for (size_t i = 3; i < lines.size(); i++) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
      int t = std::stoi(m[1]);
      // Threads may mix in any order, but each one's numbers must count up from 0. Together with
      // the exact line count this rules out lost, repeated and reordered lines.
      EXPECT_EQ(std::stoi(m[2]), next[t]++);
   }
}

/*
 *----------------------------------------------------------------------
 * The process log and its entry points
 *----------------------------------------------------------------------
 */

TEST(LogProcessTest, WarningBeforeInitReachesTheFileAfterTheHeader)
{
   RunFresh([](TempRoot &root) -> std::string {
      // Before the log is set up the two entry points differ: a message is dropped and returns 0,
      // while a warning is kept in the ring with a mark in front and comes out after the header.
      if (Log_Message("dropped %d\n", 1) != 0) {
         return "Log_Message before init did not return 0";
      }
      Log_Warning("early %s\n", "warning");
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1.2")) {
         return "Log_Init failed";
      }
      if (Log_GetFileName() == nullptr || path != Log_GetFileName()) {
         return "Log_GetFileName";
      }
      Log_Message("after %d\n", 2);
      std::string expected = Header("", "App", "1.2") +
                             "LOG NOT INITIALIZED | early warning\nafter 2\n";
      std::string text = TestSupport_ReadFile(path);
      Log_Exit();
      return text == expected ? "" : "file:\n" + text + "\nexpected:\n" + expected;
   });
}

TEST(LogProcessTest, FailedSwitchPostsItsMessagesAndKeepsTheFile)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1")) {
         return "Log_Init failed";
      }
      TestSupport_WriteFile(root.path("plain"), "x");
      std::string bad = root.path("plain/b.log");
      // The file is refused because its parent is a regular file, so the log has to stay with
      // p.log and leave its messages pending.
      if (Log_Open(LogProcessState(), bad.c_str(), nullptr, false)) {
         return "the switch succeeded";
      }
      if (Log_GetFileName() == nullptr || path != Log_GetFileName()) {
         return "the current file changed";
      }
      Msg_Reset(true);  /* logs the pending messages into the current file */
      std::string text = TestSupport_ReadFile(path);
      // Looked for one by one, since the first is followed by the system's own text for the error,
      // which the test does not fix.
      const std::string expected[] = {
         "Cannot open/create log file '" + bad + "': ",
         "Unable to open log file \"" + bad + "\". Check your configuration to make sure "
         "that the path specified for the log file is valid, and that you have write "
         "privileges in this directory.\n",
         "The current log file is still '" + path + "'.\n",
      };
      for (const std::string &e : expected) {
         if (text.find(e) == std::string::npos) {
            return "missing: " + e + "\nfile:\n" + text;
         }
      }
      return "";
   });
}

TEST(LogProcessTest, DisableThrottlingFlushesWhatWasHeld)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!Log_InitDefault(path.c_str(), nullptr, nullptr)) {
         return "Log_InitDefault failed";
      }
      LogState *log = LogProcessState();
      log->timeStamps = log->threadNames = false;
      log->throttle.threshold = 10;
      // Threshold 10 and rate 0: the first message, 19 bytes long, is already held and replaced by
      // the notice.
      log->throttle.bytesPerSec = 0;
      Log_Message("%s\n", "over the threshold");
      Log_Message("held\n");
      Log_DisableThrottling();
      Log_Message("panic text\n");
      // Log_InitDefault takes the names from the product state, hence the different header. The
      // held lines must come before the panic text, in the order they were logged.
      std::string expected = Header("", ProductState_GetName(), ProductState_GetVersion()) +
                             "\n<<< Log Throttled >>>\nover the threshold\nheld\npanic text\n";
      std::string text = TestSupport_ReadFile(path);
      return text == expected ? "" : "file:\n" + text + "\nexpected:\n" + expected;
   });
}

TEST(LogProcessTest, WarningGoesToStderrAndDebuggerUnlessQuiet)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1")) {
         return "Log_Init failed";
      }
      std::string debugged;
      // The lambda captures nothing, so that it converts to a plain function pointer; the string
      // is handed over through the data argument.
      PlatDebug_SetSink([](const char *text, void *data) { *(std::string *)data += text; },
                        &debugged);
      Log_Warning("quiet %d\n", 1);
      Log_SetQuiet(false);
      ::testing::internal::CaptureStderr();
      Log_Warning("loud %d\n", 2);
      std::string err = ::testing::internal::GetCapturedStderr();
      Log_SetQuiet(true);
      // The sink holds a pointer to a local string, so it is removed before that string goes out
      // of scope.
      PlatDebug_SetSink(nullptr, nullptr);
      // Comparing for equality also shows that the quiet warning went to neither place and that
      // the text arrives there without a line prefix.
      if (err != "loud 2\n" || debugged != "loud 2\n") {
         return "stderr '" + err + "' debugger '" + debugged + "'";
      }
      std::string text = TestSupport_ReadFile(path);
      if (text.find("quiet 1\n") == std::string::npos || text.find("loud 2\n") == std::string::npos) {
         return "file: " + text;
      }
      return "";
   });
}

TEST(LogProcessTest, HooksTakeOverTheEntryPoints)
{
   RunFresh([](TempRoot &) -> std::string {
      // Static, because the hooks are lambdas without captures and can reach only static
      // variables.
      static std::string seen;
      LogState *log = LogProcessState();
      log->messageHook = [](const char *fmt, va_list args) -> int {
         char buf[64];
         vsnprintf(buf, sizeof buf, fmt, args);
         seen += std::string("M:") + buf;
         return 42;
      };
      log->warningHook = [](const char *fmt, va_list args) {
         char buf[64];
         vsnprintf(buf, sizeof buf, fmt, args);
         seen += std::string("W:") + buf;
      };
      int result = Log_Message("m%d ", 1);
      Log_Warning("w%s", "2");
      log->messageHook = nullptr;
      log->warningHook = nullptr;
      if (result != 42 || seen != "M:m1 W:w2") {
         return "result " + std::to_string(result) + " seen '" + seen + "'";
      }
      // The log is not set up here, and a warning would normally be kept in the ring at this
      // point. An empty ring shows that the hook replaces the usual path instead of adding to it.
      if (log->ring.count != 0) {
         return "a hooked line reached the ring buffer";
      }
      return "";
   });
}

TEST(LogProcessTest, MessageIsCutAt4096Bytes)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1")) {
         return "Log_Init failed";
      }
      std::string big(5000, 'q');
      Log_Message("%s\n", big.c_str());
      std::string text = TestSupport_ReadFile(path);
      std::string body = text.substr(Header("", "App", "1").size());
      // The limit includes the terminating null byte, so 4095 of the 5001 bytes remain. The
      // newline at the end is among those cut off.
      return body == std::string(4095, 'q') ? "" : "body of " + std::to_string(body.size());
   });
}

/*
 *----------------------------------------------------------------------
 * Bursts: lines held in the ring and written together
 *----------------------------------------------------------------------
 */

/* The numbered lines "<tag> <i> ..." from first to last - 1, as the file should hold them. */
std::string
NumberedLines(const char *tag, int first, int last)
{
   std::string text;
   for (int i = first; i < last; i++) {
      text += std::string(tag) + " " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
   }
   return text;
}

// Logs exactly the text NumberedLines returns for the same arguments; a change to the format of
// one must be made in the other.
void
LogNumberedLines(const char *tag, int first, int last)
{
   for (int i = first; i < last; i++) {
      Log_Message("%s %d %s\n", tag, i, std::string(40, 'x').c_str());
   }
}

TEST(LogBurstTest, LinesReachTheFileTogetherAtTheOutermostEnd)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1")) {
         return "Log_Init failed";
      }
      Log_Message("before\n");
      std::string before = Header("", "App", "1") + "before\n";
      Log_BeginBurst();
      Log_BeginBurst();
      LogNumberedLines("line", 0, 50);
      // The warning comes in two calls and the first leaves its line open. It must be held like
      // the messages and still come out as one line.
      Log_Warning("a warning in two ");
      Log_Warning("parts\n");
      Log_EndBurst();
      // The bursts are nested, so ending the inner one only lowers the depth and the file must not
      // have changed.
      if (TestSupport_ReadFile(path) != before) {
         return "written before the outermost end:\n" + TestSupport_ReadFile(path);
      }
      Log_EndBurst();
      Log_EndBurst();  /* one too many: nothing happens */
      Log_Message("after\n");
      std::string expected =
         before + NumberedLines("line", 0, 50) + "a warning in two parts\nafter\n";
      std::string text = TestSupport_ReadFile(path);
      return text == expected ? "" : "file:\n" + text + "\nexpected:\n" + expected;
   });
}

/* Lines of NumberedLines (46 bytes or more each) that hold more than LOG_HOLD_MAX bytes. */
constexpr int kLinesPastHoldMax = LOG_HOLD_MAX / 46 + 1;

/* What makes a burst write before its end; each case logs 1 + 10 lines in a burst. */
struct BurstBound {
   const char *name;
   std::function<void(const std::string &path)> trigger;  /* runs after 10 lines */
   size_t linesAfter;                                     /* the trigger's own lines */
};

TEST(LogBurstTest, HeldLinesAreWrittenBeforeTheEndWhenABoundIsReached)
{
   // The five ways a burst can be cut short: too many bytes held, held for too long, a line from
   // another thread, a change of file, and throttling switched off. In the age case the start is
   // moved back by LOG_HOLD_US instead of waiting.
   const BurstBound cases[] = {
      {"size", [](const std::string &) { LogNumberedLines("big", 0, kLinesPastHoldMax); },
       kLinesPastHoldMax},
      {"age",
       [](const std::string &) {
          LogProcessState()->holdSinceUs -= LOG_HOLD_US;
          Log_Message("late\n");
       },
       1},
      {"another thread",
       [](const std::string &) { std::thread([] { Log_Message("late\n"); }).join(); }, 1},
      {"switch of file",
       [](const std::string &path) {
          Log_SwitchToFile((path + ".next").c_str());
          // Switches back so that the checks after the trigger read the file the log is using
          // again.
          Log_SwitchToFile(path.c_str());
       },
       0},
      {"throttling disabled", [](const std::string &) { Log_DisableThrottling(); }, 0},
   };
   for (const BurstBound &c : cases) {
      SCOPED_TRACE(c.name);
      RunFresh([&c](TempRoot &root) -> std::string {
         std::string path = root.path("p.log");
         if (!InitProcessPlain(path, "App", "1")) {
            return "Log_Init failed";
         }
         Log_Message("before\n");
         // Taken once the header and the first line are in the file, so the text of the burst
         // starts exactly at this offset.
         size_t base = TestSupport_ReadFile(path).size();
         Log_BeginBurst();
         LogNumberedLines("line", 0, 10);
         if (TestSupport_ReadFile(path).size() != base) {
            return "ten short lines were not held";
         }
         c.trigger(path);
         std::string mid = TestSupport_ReadFile(path);
         std::string held = NumberedLines("line", 0, 10);
         // Whatever made the burst write early, the ten held lines must come first, directly after
         // the old contents.
         if (mid.compare(base, held.size(), held) != 0) {
            return "the held lines were not written first:\n" + mid;
         }
         Log_EndBurst();
         std::string text = TestSupport_ReadFile(path).substr(base);
         size_t lines = Lines(text).size();
         // The ten lines plus the trigger's own: a higher count would mean that the end of the
         // burst wrote lines a second time, a lower one that some were lost.
         return lines == 10 + c.linesAfter ? "" : std::to_string(lines) + " lines:\n" + text;
      });
   }
}

TEST(LogBurstTest, NothingIsHeldAfterThrottlingIsDisabled)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1")) {
         return "Log_Init failed";
      }
      Log_DisableThrottling();
      Log_BeginBurst();
      Log_Message("panic text\n");
      // Read before the burst ends, as the line must already be there. Afterwards it would be in
      // the file either way.
      std::string text = TestSupport_ReadFile(path);
      Log_EndBurst();
      return text == Header("", "App", "1") + "panic text\n" ? "" : "file:\n" + text;
   });
}

TEST(LogBurstTest, RotationHappensAtTheSameLineAsWithoutABurst)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string paths[2] = {root.path("byline.log"), root.path("burst.log")};
      std::string files[2][2];
      // The same lines go out twice, first one by one and then in a burst. Both logs belong to one
      // process, so their headers are identical and the files can be compared whole.
      for (int burst = 0; burst < 2; burst++) {
         if (burst == 0 ? !InitProcessPlain(paths[0], "App", "1")
                        : !Log_SwitchToFile(paths[1].c_str())) {
            return "the log did not open";
         }
         Log_SetParams(true, false, 1, 2000, false);
         // Log_SetParams sets the prefixes anew, so they have to be switched off again after it.
         LogProcessState()->timeStamps = LogProcessState()->threadNames = false;
         Log_Message("header written\n");
         if (burst) {
            Log_BeginBurst();
         }
         // 10 lines of 48 bytes and 50 of 49 make 2,930 bytes, enough to pass the rotate size of
         // 2000 in the middle of the burst.
         LogNumberedLines("line", 0, 60);
         if (burst) {
            Log_EndBurst();
         }
         char *old = Log_RotatedName(paths[burst].c_str(), 0);
         files[burst][0] = TestSupport_ReadFile(old);
         files[burst][1] = TestSupport_ReadFile(paths[burst]);
         free(old);
      }
      if (files[0][0].find("line 0 ") == std::string::npos ||
          files[0][1].find("line 59 ") == std::string::npos) {
         return "the file did not rotate:\n" + files[0][1];
      }
      return files[0][0] == files[1][0] && files[0][1] == files[1][1]
                ? ""
                : "line by line:\n" + files[0][0] + "--\n" + files[0][1] + "\nburst:\n" +
                     files[1][0] + "--\n" + files[1][1];
   });
}

TEST(LogBurstTest, LinesHeldWhenTheProcessExitsReachTheFile)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      pid_t child = fork();
      if (child == 0) {
         if (!InitProcessPlain(path, "App", "1")) {
            _exit(3);
         }
         Log_Message("header written\n");
         Log_BeginBurst();
         Log_Message("held at exit\n");
         // exit rather than _exit, because the held line is written by what runs at normal process
         // exit. exit does not destroy local objects, so root and its files stay for the parent to
         // read.
         exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      std::string text = TestSupport_ReadFile(path);
      /* The header names the child's pid. */
      std::string tail = "option=Release\n";
      size_t body = text.find(tail);
      // Finds the end of the third header line through its "encoding=" field. If the header is not
      // there, body stays npos and the test fails with the file's text.
      body = body == std::string::npos ? body : text.find('\n', text.find("encoding=", body));
      return body != std::string::npos && text.substr(body + 1) == "header written\nheld at exit\n"
                ? ""
                : "file:\n" + text;
   });
}

TEST(LogBurstTest, AForkedChildDoesNotWriteItsParentsHeldLines)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1")) {
         return "Log_Init failed";
      }
      Log_Message("header written\n");
      Log_BeginBurst();
      Log_Message("parent\n");
      pid_t child = fork();
      if (child == 0) {
         // The child inherits a copy of the ring with the parent's line still in it. It must drop
         // that copy, or "parent" would be in the file twice.
         Log_Message("child\n");  /* outside any burst: written at once */
         // _exit leaves out the exit handlers, so the child's own message is all it can have
         // written.
         _exit(0);
      }
      int status = 0;
      // Waiting here fixes the order: the child's line is in the file before the parent ends its
      // burst and writes the one it held.
      waitpid(child, &status, 0);
      Log_EndBurst();
      std::string text = TestSupport_ReadFile(path);
      return text == Header("", "App", "1") + "header written\nchild\nparent\n"
                ? ""
                : "file:\n" + text;
   });
}

TEST(LogBurstTest, ThreadsInAndOutOfBurstsKeepLinesWholeAndInOrder)
{
   RunFresh([](TempRoot &root) -> std::string {
      std::string path = root.path("p.log");
      if (!InitProcessPlain(path, "App", "1")) {
         return "Log_Init failed";
      }
      LogProcessState()->throttle.bytesPerSec = -1;
      const int threads = 6;
      const int perThread = 300;
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; t++) {
         workers.emplace_back([t] {
            for (int i = 0; i < perThread; i++) {
               // Threads 0, 2 and 4 log in bursts of 50 lines, the others line by line. 300 is a
               // multiple of 50, so each burst begun is also ended.
               if (t % 2 == 0 && i % 50 == 0) {
                  Log_BeginBurst();
               }
               Log_Message("t%d n%d %s\n", t, i, std::string(30, 'c').c_str());
               if (t % 2 == 0 && i % 50 == 49) {
                  Log_EndBurst();
               }
            }
         });
      }
      for (std::thread &w : workers) {
         w.join();
      }
      std::vector<std::string> lines = Lines(TestSupport_ReadFile(path));
      if (lines.size() != 3u + threads * perThread) {
         return "lines: " + std::to_string(lines.size());
      }
      std::vector<int> next(threads, 0);
      std::regex form("^t([0-9]+) n([0-9]+) c{30}$");
      for (size_t i = 3; i < lines.size(); i++) {
         std::smatch m;
         if (!std::regex_match(lines[i], m, form)) {
            return "line: " + lines[i];
         }
         int t = std::stoi(m[1]);
         // Order is required within a thread only. A line from one thread may go out while
         // another's burst is open, but no thread's own lines may change places.
         if (std::stoi(m[2]) != next[t]++) {
            return "out of order: " + lines[i];
         }
      }
      return "";
   });
}

TEST(LogProcessTest, DefaultParams)
{
   LogInitParams params;
   Log_GetDefaultParams(nullptr, "pref.name", "sfx", &params);
   EXPECT_EQ(params.fileName, nullptr);
   EXPECT_STREQ(params.fileNamePref, "pref.name");
   EXPECT_STREQ(params.suffix, "sfx");
   EXPECT_STREQ(params.appName, ProductState_GetName());
   EXPECT_STREQ(params.version, ProductState_GetVersion());
   EXPECT_TRUE(params.enabled);
   EXPECT_FALSE(params.append);
   EXPECT_EQ(params.keepOld, 3);
   EXPECT_EQ(params.throttleThreshold, 1000000u);
   EXPECT_EQ(params.throttleBytesPerSec, 1000);
   // The name counts as derived exactly when no file name was given; the second call below shows
   // the other case.
   EXPECT_TRUE(params.derivedName);
   EXPECT_EQ(params.rotateSize, 0);
   Log_GetDefaultParams("x.log", nullptr, nullptr, &params);
   EXPECT_FALSE(params.derivedName);
}

TEST(LogProcessDeathTest, MissingTemporaryDirectoryPanics)
{
   EXPECT_DEATH(
      {
         /* A root below a device file: no temporary directory can be made there. */
         setenv("PELQAR_ROOT", "/dev/null/pelqar-root", 1);
         LogState s;
         LogInitParams params;
         Log_GetDefaultParams(nullptr, nullptr, nullptr, &params);
         Log_SetupState(&s, &params);
         Log_Open(&s, nullptr, nullptr, true);
      },
      "Cannot get temporary directory for log file\\.");
}

}  // namespace
