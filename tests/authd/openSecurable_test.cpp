/*
 * openSecurable_test.cpp --
 *
 *    Opening secured objects: a member of the user group opens them
 *    itself; anyone else asks the authorization service (its test server
 *    in a second process), which hands the opened file over with its
 *    reply. The request's bytes, the replies the client knows and does not
 *    know, and the last errors a failure leaves.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authdServer.h"
#include "childProcess.h"
#include "config/preference.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platProcess.h"
#include "testsupport/logCapture.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "user/w32util.h"
#include "win32auth/win32auth.h"

namespace {

// Runs Win32Auth_OpenSecurable in this process and checks the handle, the last error, the log and
// the request line the server process prints. PELQAR_USER_GROUP steers the path: naming a group
// that does not exist makes Win32Auth_MayOpenDirectly false, so the open goes over the pipe. That
// override has to outlive the opens it is meant for. The fixture supplies a fresh file and a
// server whose reply is fixed by its start arguments, so another reply needs another server.
const char kMissingGroup[] = "pelqar-no-such-group";

class OpenSecurableTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      (void)TestLog_Path();
      path_ = root_.path("disk.raw");
      ASSERT_TRUE(TestSupport_WriteFile(path_, "sector zero"));
   }

   // Drops the previous server object before starting the next, where a plain assignment would
   // start the new one first. The fixture keeps ownership: the returned pointer is good until the
   // next call or the end of the test.
   ChildProcess *Server(std::vector<std::string> args)
   {
      server_.reset();
      server_ = AuthdServer_StartWithPipe(std::move(args));
      return server_.get();
   }

   /* An open through the service; a just-started server's busy pipe is tried again. */
   PlatFile *Open(const std::string &path, uint32_t *lastError)
   {
      PlatFile *file = nullptr;
      *lastError = ERROR_BUSY;
      // Starting from ERROR_BUSY lets the first pass run. A file, a different error or the 200th
      // attempt ends the loop, so a scripted refusal is tried once, and lastError matters only
      // when the result is null.
      for (int attempt = 0; attempt < 200 && file == nullptr && *lastError == ERROR_BUSY;
           attempt++) {
         file = Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_DEVICE, path.c_str(),
                                        PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                        PLAT_OPEN_EXISTING, 0);
         *lastError = PlatError_GetLast();
      }
      return file;
   }

   enum : uint32_t { ERROR_BUSY = 170 };

   // Members are destroyed in reverse order, so the server object goes before the directory
   // holding its files.
   TempRoot root_;
   std::string path_;
   std::unique_ptr<ChildProcess> server_;
};

std::string
ReadAll(PlatFile *file)
{
   // One read is enough here: "sector zero" is 11 bytes. The string is built from the count, as
   // nothing terminates the buffer.
   char buffer[64];
   uint32_t done = 0;
   EXPECT_TRUE(PlatFile_Read(file, buffer, sizeof buffer, &done));
   return std::string(buffer, done);
}

TEST_F(OpenSecurableTest, ANonMemberReadsTheFileTheServiceHandsOver)
{
   ScopedEnv group("PELQAR_USER_GROUP", kMissingGroup);
   EXPECT_FALSE(Win32Auth_MayOpenDirectly());
   ChildProcess *authd = Server({});
   uint32_t lastError = 0;
   PlatFile *file = Open(path_, &lastError);
   ASSERT_NE(file, nullptr) << lastError;
   EXPECT_EQ(ReadAll(file), "sector zero");
   PlatFile_Close(file);
   // After the path come type, access, share mode, disposition and flags. The access value has
   // only its top bit set and is sent as a signed number, hence -2147483648. Only the prefix is
   // compared; what follows LEVEL is left open.
   std::string expected = "PIPE-REQ opensecurable" + path_ + "|2156 -2147483648 1 3 0 " +
                          std::to_string(PlatProcess_GetId()) + " LEVEL ";
   EXPECT_EQ(authd->WaitForLine("PIPE-REQ").compare(0, expected.size(), expected), 0);
}

TEST_F(OpenSecurableTest, AMemberOpensItselfWithoutAskingTheService)
{
   /* The test programs' own group stands for the user group. */
   EXPECT_TRUE(Win32Auth_MayOpenDirectly());
   // Scripted to refuse, so an open that went through the service would fail instead of returning
   // the file.
   Server({"--open-reply", "ERROR the service was asked"});
   PlatFile *file = Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_FILE, path_.c_str(),
                                            PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                            PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(file, nullptr);
   EXPECT_EQ(ReadAll(file), "sector zero");
   PlatFile_Close(file);
   /* Not found is the answer; the service is not asked either. */
   LogCapture log;
   EXPECT_EQ(Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_FILE, root_.path("none").c_str(),
                                     PLAT_GENERIC_READ, 0, PLAT_OPEN_EXISTING, 0),
             nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
   EXPECT_FALSE(log.Has("the service was asked"));
}

TEST_F(OpenSecurableTest, TheForcePreferenceSendsAMemberThroughTheService)
{
   char *machine = W32Util_GetProductAppDataDir(nullptr);
   ASSERT_NE(machine, nullptr);
   std::string config = std::string(machine) + "/config.ini";
   free(machine);
   // Has to be written before Preference_Init reads it. The group is not overridden in this test,
   // so the false from Win32Auth_MayOpenDirectly is due to the preference.
   ASSERT_TRUE(TestSupport_WriteFile(config, "authd.forceUseForStandaloneQOR = \"TRUE\"\n"));
   Preference_DisablePolling();
   ASSERT_TRUE(Preference_Init());
   EXPECT_FALSE(Win32Auth_MayOpenDirectly());
   ChildProcess *authd = Server({});
   uint32_t lastError = 0;
   PlatFile *file = Open(path_, &lastError);
   ASSERT_NE(file, nullptr) << lastError;
   PlatFile_Close(file);
   EXPECT_NE(authd->WaitForLine("PIPE-REQ").find("opensecurable" + path_), std::string::npos);
   Preference_Exit();
}

TEST_F(OpenSecurableTest, RefusalsAndRepliesItDoesNotKnow)
{
   ScopedEnv group("PELQAR_USER_GROUP", kMissingGroup);
   struct Case {
      const char *reply;
      const char *logged;
   } cases[] = {
      {"ERROR you may not", "you may not"},
      {"ERROR", ""},
      {"TOKEN", "Malformed TOKEN response: \n"},
      {"TOKEN zz", "Malformed TOKEN response: zz\n"},
      {"TOKEN 1f", "Malformed TOKEN response: 1f\n"},   /* no file came with it */
      {"MAYBE", "Unknown response \"MAYBE\"."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.reply);
      Server({"--open-reply", c.reply});
      // A new capture for each row keeps an earlier row's message from satisfying this one.
      LogCapture log;
      uint32_t lastError = 0;
      EXPECT_EQ(Open(path_, &lastError), nullptr);
      EXPECT_EQ(lastError, 31u);
      EXPECT_TRUE(log.Has(c.logged)) << log.Text();
   }
}

TEST_F(OpenSecurableTest, NoServiceAndTooLongARequest)
{
   ScopedEnv group("PELQAR_USER_GROUP", kMissingGroup);
   LogCapture log;
   uint32_t lastError = 0;
   // No server has been started yet. The disk file exists, so "not found" here speaks of the
   // service's pipe.
   EXPECT_EQ(Open(path_, &lastError), nullptr);
   EXPECT_EQ(lastError, (uint32_t)ERROR_FILE_NOT_FOUND);
   EXPECT_TRUE(log.Has("could not connect to the Pelqar Authorization Service")) << log.Text();

   ChildProcess *authd = Server({});
   // Too long whatever the root is: 13 bytes of "opensecurable", 480 of name and 24 from "|2156"
   // to the flags' trailing space already make 517, over the limit of 500.
   std::string longPath = root_.path(std::string(480, 'd'));
   EXPECT_EQ(Open(longPath, &lastError), nullptr);
   EXPECT_EQ(lastError, 31u);
   EXPECT_TRUE(log.Has("does not fit in 500 bytes")) << log.Text();
   /* The next request is the first the server sees. */
   PlatFile *file = Open(path_, &lastError);
   EXPECT_NE(file, nullptr);
   PlatFile_Close(file);
   EXPECT_NE(authd->WaitForLine("PIPE-REQ").find(path_ + "|"), std::string::npos);
}

TEST_F(OpenSecurableTest, GroupMembershipOfATokenAndAMissingGroup)
{
   PlatToken *token = nullptr;
   ASSERT_TRUE(PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY, &token));
   char *error = nullptr;
   bool member = false;
   EXPECT_TRUE(Win32Auth_CheckGroupMembership(&error, token, &member));
   EXPECT_TRUE(member);
   EXPECT_EQ(error, nullptr);
   {
      ScopedEnv group("PELQAR_USER_GROUP", "nogroup");
      EXPECT_TRUE(Win32Auth_CheckGroupMembership(&error, token, &member));
      // The expected answer follows the effective group id: false for 1000, true for 65534.
      EXPECT_EQ(member, getegid() == 65534);
   }
   ScopedEnv group("PELQAR_USER_GROUP", kMissingGroup);
   EXPECT_FALSE(Win32Auth_CheckGroupMembership(&error, token, &member));
   // A failed lookup must also leave false in member, even if the call before had set it to true.
   EXPECT_FALSE(member);
   ASSERT_NE(error, nullptr);
   EXPECT_NE(strstr(error, kMissingGroup), nullptr);
   free(error);
   PlatAccess_CloseToken(token);
}

}  // namespace
