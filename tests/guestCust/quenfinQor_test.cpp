/*
 * quenfinQor_test.cpp --
 *
 *    The real quenfin against the real pelqar-qor: the VM process serves
 *    its guest ports on the bridge socket its configuration names (mode
 *    0600, a peer of another user refused), and a request goes quenfin ->
 *    bridge -> command 30 -> the message channel -> the RPCI dispatcher ->
 *    the policy code and back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qor/testHelpers/portBridgePeer.h"
#include "qor/testHelpers/qorProcess.h"
#include "quenfin/quenfinTestUtil.h"
#include "testsupport/otherUser.h"

namespace {

bool
WaitForFile(const std::string &path, pid_t alive)
{
   for (int i = 0; i < 6000; i++) {
      if (access(path.c_str(), F_OK) == 0) {
         return true;
      }
      if (waitpid(alive, nullptr, WNOHANG) == alive) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

TEST(QuenfinQorTest, RequestsReachTheVmProcessThroughTheBridge)
{
   TempRoot root;
   std::string bridge = root.path("bridge.sock");
   std::string log = root.path("qor.log");
   pid_t qor = QorTest_StartBridged(root, QorTest_WriteMachine(root.path("vm")), bridge, log);
   ASSERT_GT(qor, 0);
   struct Reaper {
      pid_t pid;
      ~Reaper()
      {
         kill(pid, SIGTERM);
         waitpid(pid, nullptr, 0);
      }
   } reaper{qor};
   ASSERT_TRUE(WaitForFile(bridge, qor)) << TestSupport_ReadFile(root.path("qor.out"))
                                         << TestSupport_ReadFile(log);
   struct stat st;
   ASSERT_EQ(stat(bridge.c_str(), &st), 0);
   EXPECT_TRUE(S_ISSOCK(st.st_mode));
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   /* The version command answers over the bridge. */
   EXPECT_TRUE(PortBridgeTest_Answered(bridge));

   /* An unmanaged machine's policy slot refuses the request: the text comes back. */
   EXPECT_EQ(RunQuenfin(root, bridge, {"-finalizeVista"}), 255);
   std::string quenfinLog = TestSupport_ReadFile(root.path("quenfin.log"));
   EXPECT_NE(quenfinLog.find("GetAction failed: The policy request failed\r\n"), std::string::npos)
      << quenfinLog << TestSupport_ReadFile(log);
   EXPECT_NE(Recorded(root, "shutdown"), "");

   /* A peer of another user is refused before anything is read. */
   if (geteuid() == 0) {
      ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
      ASSERT_EQ(chmod(bridge.c_str(), 0666), 0);
      EXPECT_EQ(TestSupport_RunAsNobody({}, [&] { return PortBridgeTest_Answered(bridge) ? 1 : 0; }), 0);
      EXPECT_TRUE(PortBridgeTest_Answered(bridge));
   }
}

}  // namespace
