/*
 * preference_test.cpp --
 *
 *    Tests of preferences: the six layers in their order, typed getters
 *    and recorded defaults, disabling the user layer, a reload seen by
 *    this process when another process rewrites "preferences.ini" (the
 *    poll loop is driven until the change is seen, with a generous
 *    bound), giving up on a file that stays unreadable, and readers on
 *    other threads while the user layer is reloaded.
 */
#include "config/preference.h"
#include "config/preferenceInt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dict/dictionary.h"
#include "log/log.h"
#include "platform/platClock.h"
#include "pollDefault/poll.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "user/w32util.h"

namespace {

// One message caught by CapturePost. The id is copied into a std::string, so it stays readable
// after the post call has returned.
struct Posted {
   int severity;
   std::string id;
};
// Shared by all tests of the process; SetUp empties it so that each test counts from zero.
std::vector<Posted> posted;

void
CapturePost(int severity, const char *msgId, const char *)
{
   // A std::string must not be built from a null pointer, so a missing id is stored as an empty
   // one.
   posted.push_back({severity, msgId != nullptr ? msgId : ""});
}

// Gives each test a new root, a log file, the poll loop and captured messages. It leaves
// Preference_Init to the test, because the layer files and Preference_DisablePolling have to come
// before it.
class PrefTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      ASSERT_TRUE(Log_Init(LogPath().c_str(), nullptr, nullptr, "preference_test", "1.0"));
      // The loop has to exist before a test calls Preference_Init, which registers its reload
      // check there.
      Poll_InitDefault();
      Msg_GetHandlers(&saved_);
      // Starting from a copy of the current handlers replaces post alone; TearDown puts saved_
      // back.
      MsgCallback cb = saved_;
      cb.post = CapturePost;
      Msg_SetHandlers(&cb);
      posted.clear();

      char *user = W32Util_GetAppDataPathWith(nullptr);
      char *machine = W32Util_GetProductAppDataDir(nullptr);
      ASSERT_NE(user, nullptr);
      ASSERT_NE(machine, nullptr);
      userDir_ = user;
      machineDir_ = machine;
      free(user);
      free(machine);
   }

   void TearDown() override
   {
      // Preferences go before the poll loop that holds their reload check. This also runs after
      // the test that never calls Preference_Init, so the exit has to cope with that.
      Preference_Exit();
      Poll_Exit();
      Msg_Reset(false);
      Msg_SetHandlers(&saved_);
   }

   std::string LogPath() const { return root_.path("preference-test.log"); }
   std::string LogText() const { return TestSupport_ReadFile(LogPath()); }
   size_t LogCount(const std::string &text) const
   {
      std::string log = LogText();
      size_t n = 0;
      // The search resumes one character after each hit, so overlapping matches count too: "aa" is
      // found twice in "aaa".
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
         n++;
      }
      return n;
   }

   std::string UserPrefs() const { return userDir_ + "/preferences.ini"; }
   void WriteUserPrefs(const std::string &text) const
   {
      ASSERT_TRUE(TestSupport_WriteFile(UserPrefs(), text));
   }

   static std::string String(const char *name, const char *def = nullptr)
   {
      char *v = Preference_GetStringValue(name, def);
      // Null becomes the text "(null)", which lets a test compare it with EXPECT_EQ like any other
      // value.
      std::string out = v != nullptr ? v : "(null)";
      free(v);
      return out;
   }

   /* Runs the writer helper in a second process; true when it succeeded. */
   bool RunWriter(const std::string &name, const std::string &value) const
   {
      pid_t pid = fork();
      if (pid == 0) {
         execl(PREF_WRITER, PREF_WRITER, UserPrefs().c_str(), name.c_str(), value.c_str(),
               (char *)nullptr);
         // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
         // inherited from the test process, and the nonzero status makes RunWriter return false.
         _exit(127);
      }
      int status = 0;
      // The order matters: after a failed fork pid is -1, and waitpid would then wait for any
      // child. The exit status is meaningful only once WIFEXITED holds.
      return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
   }

   /* Drives the poll loop until name reads as value; false after the bound. */
   static bool LoopUntil(const char *name, int32_t value)
   {
      // 60 seconds in microseconds, the unit of PlatClock_MonotonicUs.
      const int64_t boundUs = 60 * 1000000LL;
      int64_t start = PlatClock_MonotonicUs();
      // The value is read before each poll, so a change that is already loaded returns at once. -1
      // stands for an absent name here and is no use as the awaited value.
      while (Preference_GetIntValue(name, -1) != value) {
         if (PlatClock_MonotonicUs() - start > boundUs) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CS_MAIN);
      }
      return true;
   }

   // Lives until the fixture is destroyed, which is after TearDown, so the root outlasts
   // Preference_Exit.
   TempRoot root_;
   std::string userDir_;
   std::string machineDir_;
   MsgCallback saved_;
};

TEST_F(PrefTest, EarlyLookupsAnswerTheirDefault)
{
   // Preference_Init has not run here: the default must come back and the lookup must leave one
   // line in the log.
   EXPECT_EQ(Preference_GetIntValue("x.early", 5), 5);
   EXPECT_EQ(LogCount("PREF early PreferenceGet(x.early), using default"), 1u);
   // A name with this prefix must answer its default as well, but without leaving a trace in the
   // log.
   EXPECT_FALSE(Preference_GetBoolValue("msg.dictionary.error.x", false));
   EXPECT_EQ(LogCount("msg.dictionary.error.x"), 0u);
}

TEST_F(PrefTest, LayersAnswerInTheirOrder)
{
   // The files share k.order, and each lower layer adds a key of its own. k.user stands in three
   // of them, so "u" must win over "ud" and "h", while k.host is reached only after the layers
   // above have failed to answer.
   ASSERT_TRUE(TestSupport_WriteFile(machineDir_ + "/settings.ini",
                                     "k.order = global\nk.global = g\n"));
   WriteUserPrefs("k.order = user\nk.user = u\nflag = TRUE\nnum = 0x20\ntri = dontcare\n"
                  "big = 123456789012\ntext = \"a|22b\"\n");
   ASSERT_TRUE(TestSupport_WriteFile(userDir_ + "/config.ini",
                                     "k.order = userdef\nk.user = ud\nk.userdef = ud\n"));
   ASSERT_TRUE(TestSupport_WriteFile(machineDir_ + "/config.ini",
                                     "k.order = host\nk.user = h\nk.userdef = h\nk.host = h\n"));
   ASSERT_TRUE(Preference_Init());

   EXPECT_EQ(String("k.order"), "global");
   EXPECT_EQ(String("k.global"), "g");
   // The file spells it k.user, so this passes only if names match regardless of letter case.
   EXPECT_EQ(String("K.USER"), "u");
   EXPECT_EQ(String("k.userdef"), "ud");
   EXPECT_EQ(String("k.host"), "h");

   EXPECT_TRUE(Preference_GetBoolValue("flag", false));
   EXPECT_EQ(Preference_GetIntValue("num", 0), 32);
   EXPECT_EQ(Preference_GetTriState("tri", 1), -1);
   // 123456789012 does not fit in 32 bits, so a getter that narrowed the value on the way would
   // fail here.
   EXPECT_EQ(Preference_GetInt64("big", 0), 123456789012LL);
   // In the file the quote is written as |22, its hexadecimal character code, because a bare quote
   // would end the value; the getter must return it decoded.
   char *dup = Preference_GetStringDup("text", nullptr);
   EXPECT_STREQ(dup, "a\"b");
   free(dup);

   EXPECT_EQ(Preference_GetIntFmt(0, "n%s", "um"), 32);
   EXPECT_TRUE(Preference_GetBoolFmt(false, "fl%cg", 'a'));
   EXPECT_EQ(Preference_GetTriStateFmt(0, "%s", "tri"), -1);
   char *fmt = Preference_GetStringDupFmt(nullptr, "k.%s", "host");
   EXPECT_STREQ(fmt, "h");
   free(fmt);
   // The default is passed by address and its type has to match the requested kind: an int32_t for
   // DICT_LONG, a char pointer for DICT_STRING. The result is read back through the same type.
   int32_t def = 0;
   EXPECT_EQ(*static_cast<const int32_t *>(Preference_Lookup("num", &def, DICT_LONG)), 32);
   const char *noText = nullptr;
   EXPECT_STREQ(*static_cast<char *const *>(Preference_Lookup("k.order", &noText, DICT_STRING)),
                "global");

   /* The first default of an absent name is recorded and answers later lookups. */
   EXPECT_EQ(Preference_GetIntValue("absent", 7), 7);
   EXPECT_EQ(Preference_GetIntValue("absent", 8), 7);
   EXPECT_EQ(String("absent.text", nullptr), "(null)");
   // A null default is recorded like any other, so the "x" offered by this later lookup is not
   // used.
   EXPECT_EQ(Preference_GetStringDup("absent.text", "x"), nullptr);

   Preference_LogPaths();
   EXPECT_EQ(LogCount("Preference USER_PREFERENCES found at " + UserPrefs()), 1u);
   EXPECT_EQ(LogCount("Preference GLOBAL_SETTINGS found at " + machineDir_ + "/settings.ini"),
             1u);
   Preference_Log();
   EXPECT_EQ(LogCount("DICT --- USER PREFERENCES " + UserPrefs() + " "), 1u);
   EXPECT_EQ(LogCount("DICT --- HOST DEFAULTS " + machineDir_ + "/config.ini "), 1u);
   char line[64];
   // The name is right-aligned in 25 columns, so "k.host" is preceded by 19 padding spaces; the
   // search text must match that exactly.
   snprintf(line, sizeof line, "DICT %25s = %s\n", "k.host", "h");
   EXPECT_EQ(LogCount(line), 2u); /* host and site */
}

TEST_F(PrefTest, MissingFilesOnlyLog)
{
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(LogCount("PREF Optional preferences file not found at " + machineDir_ +
                      "/settings.ini. Using default values."),
             1u);
   EXPECT_EQ(LogCount("PREF Failed to load user preferences."), 1u);
   EXPECT_EQ(Preference_GetIntValue("anything", 3), 3);
   // Missing files are a normal state: they are logged, but no message may be posted.
   EXPECT_TRUE(posted.empty());
}

TEST_F(PrefTest, DisableUserPreferences)
{
   // The switch is set in the host file, a layer below the user's, and must still take the whole
   // user layer out of the lookup.
   ASSERT_TRUE(TestSupport_WriteFile(machineDir_ + "/config.ini",
                                     "disableUserPreferences = TRUE\nk = host\n"));
   WriteUserPrefs("k = user\nonly.user = 1\n");
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(String("k"), "host");
   // The user file says 1, so the answer 0 shows that the file is ignored and the default used.
   EXPECT_EQ(Preference_GetIntValue("only.user", 0), 0);
   EXPECT_EQ(LogCount("PREF Disabling user preferences because disableUserPreferences is set."),
             1u);
}

TEST_F(PrefTest, ReloadSeenWhenAnotherProcessRewritesTheFile)
{
   WriteUserPrefs("test.value = \"1\"\n");
   ASSERT_TRUE(Preference_Init());
   ASSERT_EQ(Preference_GetIntValue("test.value", 0), 1);

   ASSERT_TRUE(RunWriter("test.value", "2"));
   EXPECT_TRUE(LoopUntil("test.value", 2));
   /* The notification was re-armed: a second change is seen too. */
   ASSERT_TRUE(RunWriter("test.value", "3"));
   EXPECT_TRUE(LoopUntil("test.value", 3));
   /* The writer kept the file's own lines. */
   EXPECT_EQ(TestSupport_ReadFile(UserPrefs()), ".encoding = \"windows-1252\"\r\ntest.value = \"3\"\r\n");
}

TEST_F(PrefTest, AnUnreadableFileIsGivenUpAfterSixtyFailures)
{
   WriteUserPrefs("a = 1\n");
   // Without a registered check, the direct PreferenceCheck calls below are the only reloads,
   // which makes the failure count exact.
   Preference_DisablePolling();
   ASSERT_TRUE(Preference_Init());
   ASSERT_EQ(Preference_GetIntValue("a", 0), 1);

   ASSERT_EQ(unlink(UserPrefs().c_str()), 0);
   // A directory in the file's place exists but cannot be read as a file, and unlike removed
   // permission bits this also holds when the tests run as root.
   ASSERT_EQ(mkdir(UserPrefs().c_str(), 0700), 0);
   // Stops one short of the limit, to show that the 59th failure is logged but not yet posted.
   for (int i = 1; i <= 59; i++) {
      PreferenceCheck();
   }
   EXPECT_TRUE(posted.empty());
   EXPECT_EQ(LogCount("PREF Failed to load 59 time(s)."), 1u);
   EXPECT_EQ(LogCount("PREF Failed to load 60 time(s)."), 0u);
   PreferenceCheck();
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].severity, 3);
   EXPECT_EQ(posted[0].id, "msg.preference.readFailed");
   /* That version is not retried. */
   PreferenceCheck();
   EXPECT_EQ(posted.size(), 1u);
   // A second "1 time(s)" line would mean that the count had started again for the same unreadable
   // version.
   EXPECT_EQ(LogCount("PREF Failed to load 1 time(s)."), 1u);
   // The failed reloads must leave the last loaded contents in place.
   EXPECT_EQ(Preference_GetIntValue("a", 0), 1);

   /* A later change starts over. */
   ASSERT_EQ(rmdir(UserPrefs().c_str()), 0);
   WriteUserPrefs("a = 2\n");
   PreferenceCheck();
   EXPECT_EQ(Preference_GetIntValue("a", 0), 2);
}

TEST_F(PrefTest, ReadersOnOtherThreadsDuringReloads)
{
   WriteUserPrefs("s = \"v0\"\nn = 0\n");
   Preference_DisablePolling();
   ASSERT_TRUE(Preference_Init());

   std::atomic<bool> stop{false};
   std::atomic<int> bad{0};
   std::vector<std::thread> readers;
   for (int t = 0; t < 4; t++) {
      // t is captured by value because the loop goes on changing it; stop and bad are shared by
      // reference and therefore atomic.
      readers.emplace_back([&stop, &bad, t] {
         unsigned i = 0;
         while (!stop.load()) {
            char *s = Preference_GetStringValue("s", "none");
            // Every version of the file gives s a value starting with 'v', so the default "none"
            // counts as an error too: a reader must never see the layer empty during a reload.
            if (s == nullptr || s[0] != 'v') {
               bad++;
            }
            free(s);
            if (Preference_GetIntValue("n", -1) < 0) {
               bad++;
            }
            /* Recording a default writes the user layer too. */
            std::string name = "absent." + std::to_string(t) + "." + std::to_string(i++ % 64);
            // The counter wraps at 64, so each thread keeps to 64 names of its own and soon asks
            // again for names it has already used. The answer has to be 9 either way.
            if (Preference_GetIntValue(name.c_str(), 9) != 9) {
               bad++;
            }
         }
      });
   }
   for (int round = 1; round <= 40; round++) {
      // The text grows with each round, "v3xxx" in round 3 and 43 characters in round 40, so
      // readers meet strings of changing length.
      std::string value = "v" + std::to_string(round) + std::string((size_t)round, 'x');
      WriteUserPrefs("s = \"" + value + "\"\nn = " + std::to_string(round) + "\n");
      PreferenceCheck();
      // PreferenceCheck reloads before it returns, so this thread must see the new number at once.
      ASSERT_EQ(Preference_GetIntValue("n", -1), round);
   }
   stop = true;
   for (std::thread &t : readers) {
      t.join();
   }
   EXPECT_EQ(bad.load(), 0);
   // After all the recorded defaults and reloads, the last version of the file must be the one
   // that answers.
   EXPECT_EQ(String("s"), "v40" + std::string(40, 'x'));
}

}  // namespace
