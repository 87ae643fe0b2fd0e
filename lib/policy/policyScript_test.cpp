/*
 * policyScript_test.cpp --
 *
 *    Tests of the authentication scripts with real shell scripts in a
 *    managed machine's "Jexa Resources": the key of the printed bytes
 *    (against Python's hashlib.pbkdf2_hmac('sha1', out, salt, 16, 16)), a
 *    refusing script, time-outs that leave no process behind, output larger
 *    than a pipe holds, the instance's variables over the player's own,
 *    standard error in the log, missing scripts and a missing signature.
 */
#include "policy/policyTestUtil.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "crypto/crypto.h"
#include "dict/policyPath.h"
#include "testsupport/scopedEnv.h"

namespace {

std::string
Hex(const uint8_t *bytes, size_t length)
{
   static const char digits[] = "0123456789abcdef";
   std::string text;
   for (size_t i = 0; i < length; i++) {
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 15];
   }
   return text;
}

std::string
KeyHex(CryptoKey *key)
{
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetBytes(key, &bytes, &length);
   return Hex(bytes, length);
}

/* Whether the process is gone or only a killed zombie. */
bool
ProcessGoneNow(const std::string &pid)
{
   std::ifstream stat("/proc/" + pid + "/stat");
   std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
   size_t close = text.rfind(')');
   return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
}

/* A killed process dies on its own schedule: wait for it, for at most ten seconds. */
bool
ProcessGone(const std::string &pid)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!ProcessGoneNow(pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

class PolicyScriptTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      vmDir_ = root_.path("vm");
      ASSERT_EQ(mkdir(vmDir_.c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(vmDir_ + "/vm.qor", "config.version = \"8\"\n"));
      ASSERT_TRUE(TestSupport_WriteFile(vmDir_ + "/vm.pqpl", "header.support.mvmtid = \"m\"\n"));
      ASSERT_TRUE(PolicyPath_Init((vmDir_ + "/vm.qor").c_str()));
      resources_ = vmDir_ + "/Jexa Resources";
      ASSERT_EQ(mkdir(resources_.c_str(), 0700), 0);
      Set("pkgSettings/pkgCrypto", "clear");
      Set("pkgSettings/runtimeCrypto", "clear");
      Set("policySet/authentication/auth", "script");
      Set("policySet/authentication/auth/script/windows/prefix", "/bin/sh \"");
      Set("policySet/authentication/auth/script/windows/path", "auth.sh");
      Set("policySet/authentication/auth/script/windows/suffix", "\"");
      Set("policySet/authentication/auth/script/windows/timeout", "20");
   }
   void TearDown() override
   {
      PolicyPath_Reset();
      PolicyTest::TearDown();
   }
   void Script(const std::string &body)
   {
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/auth.sh", "#!/bin/sh\n" + body));
   }
   int Run(std::string *output, int32_t timeout = 20)
   {
      char *out = nullptr;
      char *message = nullptr;
      int rc = PolicyScriptRun(policy_, nullptr, timeout, nullptr, "auth.sh", "/bin/sh \"", "\"",
                               &out, &message);
      *output = out != nullptr ? out : "";
      message_ = message != nullptr ? message : "";
      free(out);
      free(message);
      return rc;
   }
   std::string vmDir_;
   std::string resources_;
   std::string message_;
};

TEST_F(PolicyScriptTest, ThePrintedBytesGiveTheScriptKey)
{
   struct {
      const char *body;
      const char *key;   /* hashlib.pbkdf2_hmac('sha1', output, salt, 16, 16) */
   } cases[] = {
      {"printf 'secret-output\\n'\n", "c03b2606f2247c92e2f63369b243a168"},
      {"exit 0\n", "474b4f3e1274142ab6474c88326cb49a"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.body);
      Script(c.body);
      CryptoKey *key = nullptr;
      char *message = nullptr;
      ASSERT_EQ(PolicyRunAuthenticationScript(policy_, nullptr, 1, &key, &message), 0)
         << (message != nullptr ? message : "");
      EXPECT_EQ(KeyHex(key), c.key);
      CryptoKey_Release(key);
      free(message);
   }
   /* The settings in force are used for choice 0: the in-force type is not script yet. */
   CryptoKey *key = nullptr;
   char *message = nullptr;
   EXPECT_EQ(PolicyRunAuthenticationScript(policy_, nullptr, 0, &key, &message), 15);
   EXPECT_EQ(PolicyScriptKeyFromOutput(nullptr, &key), 15);
}

TEST_F(PolicyScriptTest, ARefusingScriptGivesSixAndItsMessage)
{
   Script("echo denied\nexit 1\n");
   CryptoKey *key = nullptr;
   char *message = nullptr;
   EXPECT_EQ(PolicyRunAuthenticationScript(policy_, nullptr, 1, &key, &message), 6);
   EXPECT_EQ(key, nullptr);
   EXPECT_STREQ(message,
                "An internal error was encountered while running your Jexa's policy script.");
   free(message);
}

TEST_F(PolicyScriptTest, ATimedOutScriptIsKilledWithWhatItStarted)
{
   std::string pids = root_.path("pids");
   Script("echo $$ > '" + pids + "'\nsleep 5 &\necho $! >> '" + pids + "'\nwait\n");
   std::string output;
   LogCapture log;
   EXPECT_EQ(Run(&output, 1), 14);
   EXPECT_TRUE(log.Has("timed out."));
   std::ifstream in(pids);
   std::string pid;
   int seen = 0;
   while (in >> pid) {
      EXPECT_TRUE(ProcessGone(pid)) << pid;
      seen++;
   }
   EXPECT_EQ(seen, 2);

   /* A time-out of 0: not waited for at all. */
   Script("sleep 5\n");
   EXPECT_EQ(Run(&output, 0), 14);
   char *message = nullptr;
   PolicyScriptErrorMessage(14, &message);
   EXPECT_STREQ(message, "Your Jexa's policy script timed out.");
   free(message);
}

TEST_F(PolicyScriptTest, OutputLargerThanAPipeDoesNotBlock)
{
   Script("head -c 1048576 /dev/zero | tr '\\0' a\necho oops >&2\n");
   std::string output;
   LogCapture log;
   ASSERT_EQ(Run(&output), 0);
   EXPECT_EQ(output.size(), 1048576u);
   EXPECT_EQ(output.find_first_not_of('a'), std::string::npos);
   EXPECT_TRUE(log.Has("PolicyScriptHostRun: stderr from script: oops"));
}

TEST_F(PolicyScriptTest, TheScriptSeesTheInstancesVariablesOverThePlayersOwn)
{
   ScopedEnv inherited("PELQAR_INSTANCE_ID", "from-the-player");
   Set("header/support/mvmtid", "master-7");
   Set("metadata/packageid", "package-3");
   Set("metadata/instanceid", "instance-9");
   Set("metadata/needsActivation", "0");
   Script("printf '%s,%s,%s,%s' \"$PELQAR_MASTER_ID\" \"$PELQAR_PACKAGE_ID\" "
          "\"$PELQAR_INSTANCE_ID\" \"$PELQAR_SETTING_UP_AUTHENTICATION\"\n"
          "env | grep -c '^PELQAR_INSTANCE_ID=' >&2\n");
   std::string output;
   LogCapture log;
   ASSERT_EQ(Run(&output), 0);
   EXPECT_EQ(output, "master-7,package-3,instance-9,FALSE");
   EXPECT_TRUE(log.Has("stderr from script: 1\n"));
   Set("metadata/needsPolicyUpdate", "1");
   ASSERT_EQ(Run(&output), 0);
   EXPECT_EQ(output, "master-7,package-3,instance-9,TRUE");
}

TEST_F(PolicyScriptTest, AMissingOrUnsignedScriptDoesNotRun)
{
   std::string output;
   EXPECT_EQ(Run(&output), 17);
   EXPECT_NE(message_.find(resources_ + "/auth.sh' does not exist."), std::string::npos)
      << message_;

   char *out = nullptr;
   char *message = nullptr;
   EXPECT_EQ(PolicyScriptRun(policy_, nullptr, 5, nullptr, "", nullptr, nullptr, &out, &message),
             16);
   EXPECT_STREQ(message, "No policy script has been specified for this platform.");
   free(message);

   /* Files not in the clear: the script needs its signature. */
   std::string marker = root_.path("ran");
   Script("touch '" + marker + "'\n");
   Set("pkgSettings/runtimeCrypto", "encrypted");
   EXPECT_EQ(Run(&output), 8);
   EXPECT_NE(message_.find("No signature was found"), std::string::npos);
   EXPECT_FALSE(PolicyTest_Exists(marker));
}

}  // namespace
