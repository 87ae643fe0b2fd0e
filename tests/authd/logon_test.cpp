/*
 * logon_test.cpp --
 *
 *    Password checks by logon against a PAM of the test's own: the probe
 *    process runs with pam_wrapper preloaded, whose service "pelqar" is
 *    pam_matrix over a password file of the test. A right password gives
 *    the account's token; a wrong one, an account PAM's account step
 *    refuses and text that is not UTF-8 give none and their log lines.
 *    pam_wrapper picks its configuration directory among a few dozen names
 *    "/tmp/pam.?" and leaves it behind, so each probe removes its own (the
 *    one that names its password file) and those of killed runs (that name
 *    a password file that is gone), never a probe's that runs beside it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "childProcess.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

/* The pam_wrapper configuration directories that exist now. */
std::set<std::string>
PamWrapperDirs()
{
   std::set<std::string> dirs;
   std::error_code ec;
   for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
      std::string name = e.path().filename().string();
      if (name.size() == 5 && name.compare(0, 4, "pam.") == 0) {
         dirs.insert(e.path().string());
      }
   }
   return dirs;
}

/* The password file a pam_wrapper directory's services name ("" when none). */
std::string
PamWrapperPassdb(const std::string &dir)
{
   std::error_code ec;
   for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (!e.is_regular_file(ec)) {
         continue;
      }
      std::string text = TestSupport_ReadFile(e.path().string());
      size_t at = text.find("passdb=");
      if (at != std::string::npos) {
         at += 7;
         return text.substr(at, text.find_first_of(" \t\r\n", at) - at);
      }
   }
   return "";
}

class LogonTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (access(PAM_WRAPPER_LIB, R_OK) != 0 || access(PAM_MATRIX_MODULE, R_OK) != 0) {
         GTEST_SKIP() << "pam_wrapper is not installed";
      }
      /* "daemon" may use another service only: its account step refuses it here. */
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("passdb"),
                                        "nobody:s3cret:pelqar\ndaemon:pw:elsewhere\n"));
      ASSERT_EQ(mkdir(root_.path("services").c_str(), 0700), 0);
      std::string service = std::string("auth required ") + PAM_MATRIX_MODULE + " passdb=" +
                            root_.path("passdb") + "\naccount required " + PAM_MATRIX_MODULE +
                            " passdb=" + root_.path("passdb") + "\n";
      /* PAM reads its fallback service "other" too: the same here. */
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("services/pelqar"), service));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("services/other"), service));
   }

   /* The probe's verdict line and its log. */
   std::string Logon(const std::string &account, const std::string &password, std::string *log)
   {
      ScopedEnv preload("LD_PRELOAD", PAM_WRAPPER_LIB);
      ScopedEnv on("PAM_WRAPPER", "1");
      ScopedEnv dir("PAM_WRAPPER_SERVICE_DIR", root_.path("services").c_str());
      /* The sanitizers refuse deep binding; this build of pam_wrapper reads the second name. */
      ScopedEnv deepbind("PAM_WRAPPER_DISABLE_DEEPBIND", "1");
      ScopedEnv deepbindToo("UID_WRAPPER_DISABLE_DEEPBIND", "1");
      ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
      std::string logFile = root_.path("logon-" + std::to_string(++probes_) + ".log");
      std::set<std::string> before = PamWrapperDirs();
      ChildProcess probe({LOGON_PROBE, logFile, account, password});
      std::string verdict = probe.WaitForLine("");
      probe.Finish();
      /*
       * This probe's directory names this test's password file; one that
       * names a password file that is gone is a killed run's. Other
       * directories are other probes' that run now: they stay.
       */
      for (const std::string &dir : PamWrapperDirs()) {
         std::string passdb = PamWrapperPassdb(dir);
         if ((before.count(dir) == 0 && passdb == root_.path("passdb")) ||
             (!passdb.empty() && !std::filesystem::exists(passdb))) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
         }
      }
      *log = TestSupport_ReadFile(logFile);
      return verdict;
   }

   TempRoot root_;
   int probes_ = 0;
};

TEST_F(LogonTest, PasswordsAndAccounts)
{
   struct Case {
      const char *account;
      const char *password;
      const char *verdict;
      const char *logged;
   } cases[] = {
      {"nobody", "s3cret", "TOKEN S-1-22-1-65534", ""},
      {".\\nobody", "s3cret", "TOKEN S-1-22-1-65534", ""},
      {"nobody", "wrong", "NONE", "Error 1326 authenticating user nobody.\n"},
      {"ELSEWHERE\\nobody", "s3cret", "NONE", "Error 1326 authenticating user ELSEWHERE\\nobody.\n"},
      {"pelqar-no-such-user", "s3cret", "NONE", "Error 1326 authenticating user"},
      {"daemon", "pw", "NONE",
       "Could not grant INTERACTIVE, BATCH or NETWORK logon type to user daemon.\n"},
      {"nobody", "\xff\xfe", "NONE", "Password not in UTF-8\n"},
      {"nob\xc3ody", "s3cret", "NONE", "User not in UTF-8\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.account);
      std::string log;
      EXPECT_EQ(Logon(c.account, c.password, &log), c.verdict);
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
   }
}

}  // namespace
