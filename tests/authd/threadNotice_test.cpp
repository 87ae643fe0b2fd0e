/*
 * threadNotice_test.cpp --
 *
 *    The notice of a new thread to the authorization service, against
 *    the service's test server in a second process: the success reply,
 *    the error word with its message, a reply it does not know, a
 *    process that does not use the service, and a started thread whose
 *    native id the service is told.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authdServer.h"
#include "childProcess.h"
#include "platform/platFile.h"
#include "platform/platProcess.h"
#include "platform/platThread.h"
#include "ssl/brokerProtocol.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"
#include "win32auth/win32auth.h"

namespace {

// Sends thread notices from this process to a scripted server process and compares the outcome and
// the request line the server prints. The fixture names the service's pipe in PELQAR_AUTHD_PIPE
// for the whole test, which is what makes this process use the service; two tests take the
// variable away again to reach the paths without it. Check carries the direct notices, while one
// test starts a real VThread and looks for the notice that the start itself sends.
class ThreadNoticeTest : public ::testing::Test {
protected:
   ChildProcess *Server(std::vector<std::string> args)
   {
      server_ = AuthdServer_StartWithPipe(std::move(args));
      return server_.get();
   }
   void Check(std::vector<std::string> args, bool ok, const char *message);

   TempRoot root_;
   ScopedEnv pipe_{"PELQAR_AUTHD_PIPE", BROKER_PIPE_NAME};
   std::unique_ptr<ChildProcess> server_;
};

/* One notice against a server started with args: whether it succeeded, and the message. */
void
ThreadNoticeTest::Check(std::vector<std::string> args, bool ok, const char *message)
{
   ChildProcess *authd = Server(args);
   uint32_t tid = PlatThread_GetCurrentId();
   char *error = nullptr;
   EXPECT_EQ(Win32Auth_NotifyThread(tid, &error), ok);
   // A null message stands for success, where the error pointer has to stay null. On failure the
   // caller owns the text and frees it; freeing null does nothing.
   if (message != nullptr) {
      EXPECT_STREQ(error, message);
   } else {
      EXPECT_EQ(error, nullptr);
   }
   free(error);
   // The trailing space closes the process id, so an expected 12 does not match a reported 123.
   std::string expected = "PIPE-REQ THREAD " + std::to_string(tid) + " " +
                          std::to_string(PlatProcess_GetId()) + " ";
   EXPECT_EQ(authd->WaitForLine("PIPE-REQ").compare(0, expected.size(), expected), 0);
}

TEST_F(ThreadNoticeTest, TheSuccessReply)
{
   Check({}, true, nullptr);
}

TEST_F(ThreadNoticeTest, TheErrorWordGivesItsMessage)
{
   Check({"--pipe-error", "not allowed for this user"}, false, "not allowed for this user");
}

TEST_F(ThreadNoticeTest, AnUnknownReply)
{
   Check({"--thread-reply", "MAYBE later"}, false, "Unknown response \"MAYBE later\".");
}

TEST_F(ThreadNoticeTest, WithoutTheServiceNothingIsAsked)
{
   // Hides the fixture's value for this test only. Being the inner object, it is undone before the
   // fixture's own setting is.
   ScopedEnv none("PELQAR_AUTHD_PIPE", nullptr);
   EXPECT_FALSE(Win32Auth_UseAuthService());
   char *error = nullptr;
   EXPECT_FALSE(Win32Auth_NotifyThread(1, &error));
   EXPECT_NE(error, nullptr);
   free(error);
}

TEST_F(ThreadNoticeTest, AStartedThreadIsAnnouncedWithItsNativeId)
{
   // The server has to be up before the thread starts, because the start is what sends the notice.
   ChildProcess *authd = Server({});
   VThread_Init(-1, nullptr);
   // The id is claimed before the start and released only after the thread is destroyed.
   VThread_Claim(22);
   VThreadStartInfo start = {22, 5, [](void *) {}, nullptr, "announced"};
   ASSERT_TRUE(VThread_StartNativeThread(&start));
   uint32_t tid = VThread_GetNativeId(22);
   // The native id exists only once the thread has started, so the expected line is built
   // afterwards. It ends at that id and leaves the process id unchecked.
   std::string expected = "PIPE-REQ THREAD " + std::to_string(tid) + " ";
   EXPECT_EQ(authd->WaitForLine("PIPE-REQ").compare(0, expected.size(), expected), 0);
   VThread_DestroyThread(22);
   VThread_FreeId(22);
}

TEST_F(ThreadNoticeTest, SecurablesOpenDirectlyWithoutTheService)
{
   ScopedEnv none("PELQAR_AUTHD_PIPE", nullptr);
   std::string path = root_.path("file");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   PlatFile *file = Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_FILE, path.c_str(),
                                            PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                            PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(file, nullptr);
   PlatFile_Close(file);
   EXPECT_EQ(Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_FILE, root_.path("none").c_str(),
                                     PLAT_GENERIC_READ, 0, PLAT_OPEN_EXISTING, 0),
             nullptr);
   // The file exists, so this null comes from the object type and not from a missing path.
   EXPECT_EQ(Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_OTHER, path.c_str(), PLAT_GENERIC_READ,
                                     0, PLAT_OPEN_EXISTING, 0),
             nullptr);
   // A type outside the handled ones ends the process. EXPECT_DEATH runs the call in a child
   // process, so the test program itself survives.
   EXPECT_DEATH(Win32Auth_OpenSecurable(2154, path.c_str(), 0, 0, 0, 0), "NOT_IMPLEMENTED");
}

}  // namespace
