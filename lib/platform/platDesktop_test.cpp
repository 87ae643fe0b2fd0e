/*
 * platDesktop_test.cpp --
 *
 *    The desktop and display model: named desktops and each thread's
 *    desktop, the input desktop that switches move and the switch event
 *    they set, the switch failures tests arrange, and the display mode
 *    with the virtual screen that follows it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

/* The grant files in the root's grants directory whose name starts with prefix. */
int
GrantsOf(const TempRoot &root, const std::string &prefix)
{
   int count = 0;
   DIR *d = opendir(root.path("desktops/grants").c_str());
   if (d == nullptr) {
      return 0;
   }
   while (struct dirent *e = readdir(d)) {
      // rfind with position 0 can match only at the start of the name, so this is a starts-with
      // test. The callers end their prefix with a dash, so "12-" counts the grants of process 12
      // and not those of process 123.
      count += std::string(e->d_name).rfind(prefix, 0) == 0 ? 1 : 0;
   }
   closedir(d);
   return count;
}

// Two duplicates of one desktop are made into a real child process, which gets the first value
// through a pipe on its standard input and answers with its exit status. The steps after waitpid
// follow what becomes of the child's grant files once it has ended.
TEST(PlatDesktopShareTest, ADesktopDuplicatedIntoAnotherProcessNamesTheSameDesktopThere)
{
   TempRoot root;
   PlatDesktop kiosk = PlatDesktop_Create("PelqarKioskDesktop-0x1234", 0x18A);
   ASSERT_NE(kiosk, 0u);
   PlatProcessRef none;
   // Linux process ids stay far below 0x7FFFFFFF, so this one can name no running process.
   EXPECT_FALSE(PlatProcInfo_Open(0x7FFFFFFF, PROCESS_DUP_HANDLE, &none));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));

   int input[2];
   ASSERT_EQ(pipe(input), 0);
   pid_t child = fork();
   // The child only turns the pipe into its standard input and drops the spare descriptors before
   // exec. Were input[1] left open in it, its own copy of the write end would keep end of file
   // from arriving when the parent closes its copy.
   if (child == 0) {
      dup2(input[0], 0);
      close(input[0]);
      close(input[1]);
      execl(PLATDESK_PEER, PLATDESK_PEER, "PelqarKioskDesktop-0x1234", (char *)nullptr);
      // Reached only when execl fails. _exit leaves without running the test program's exit
      // handlers or flushing its copied stdio buffers, and the 127 shows up below as a failed peer
      // check.
      _exit(127);
   }
   ASSERT_GT(child, 0);
   close(input[0]);
   PlatProcessRef peer;
   ASSERT_TRUE(PlatProcInfo_Open((uint32_t)child, PROCESS_DUP_HANDLE, &peer));
   PlatDesktop value = 0;
   ASSERT_TRUE(PlatDesktop_DuplicateTo(kiosk, &peer, 0x18A, &value));
   EXPECT_GE(value, 0x40000000u);
   PlatDesktop second = 0;
   ASSERT_TRUE(PlatDesktop_DuplicateTo(kiosk, &peer, 0x18A, &second));
   EXPECT_NE(second, value);   /* one value is given to a process once */
   std::string name;
   EXPECT_FALSE(PlatDesktop_GetName(value, &name));   /* the grant is the peer's, not ours */
   char line[32];
   int n = snprintf(line, sizeof line, "%lx\n", (unsigned long)value);
   ASSERT_EQ(write(input[1], line, n), n);
   close(input[1]);
   int status = 0;
   // Waiting also reaps the child, so its process id stops naming a process. The refused
   // duplication further down needs that.
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer's failed check";

   /* The peer has ended: no more duplication into it, and its grants go with the next one. */
   EXPECT_FALSE(PlatDesktop_DuplicateTo(kiosk, &peer, 0x18A, &value));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
   // One grant file for each of the two duplications that succeeded; the refused third one adds
   // none.
   EXPECT_EQ(GrantsOf(root, std::to_string(child) + "-"), 2);
   PlatProcessRef self;
   ASSERT_TRUE(PlatProcInfo_Open((uint32_t)getpid(), PROCESS_DUP_HANDLE, &self));
   // A duplicate made into the calling process can be named and closed here, unlike the peer's
   // value above.
   ASSERT_TRUE(PlatDesktop_DuplicateTo(kiosk, &self, 0x18A, &value));
   EXPECT_EQ(GrantsOf(root, std::to_string(child) + "-"), 0);
   ASSERT_TRUE(PlatDesktop_GetName(value, &name));
   EXPECT_EQ(name, "PelqarKioskDesktop-0x1234");
   EXPECT_TRUE(PlatDesktop_Close(value));
   EXPECT_FALSE(PlatDesktop_DuplicateTo(0x7FFFFFF0u, &self, 0x18A, &value));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
   EXPECT_TRUE(PlatDesktop_Close(kiosk));
}

// The event is polled after each kind of switch, so the order of the steps matters: a poll that
// succeeds uses up the signal, and the next poll shows only what happened since.
TEST(PlatDesktopTest, SwitchesMoveTheInputDesktopAndSetTheSwitchEvent)
{
   TempRoot root;
   PlatDesktop host = PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId());
   PlatDesktop kiosk = PlatDesktop_Create("Kiosk", 0x18A);
   ASSERT_NE(kiosk, 0u);
   EXPECT_NE(kiosk, host);
   PlatHandle event = PlatEvent_Open(PLAT_DESKTOP_SWITCH_EVENT);
   ASSERT_NE(event, 0u);

   std::string name;
   ASSERT_TRUE(PlatDesktop_GetName(host, &name));
   EXPECT_EQ(name, "Default");
   EXPECT_EQ(PlatDesktop_InputName(), "Default");

   // The desktop is set on a separate thread, and the check after the join shows that the main
   // thread's own desktop did not move with it.
   std::thread([kiosk] {
      ASSERT_TRUE(PlatDesktop_SetThreadDesktop(kiosk));
      EXPECT_EQ(PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId()), kiosk);
   }).join();
   EXPECT_EQ(PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId()), host);

   // A wait of 0 only polls. This one proves that the event starts unset, so the signal seen below
   // comes from the switch.
   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_TIMEOUT));
   ASSERT_TRUE(PlatDesktop_Switch(kiosk));
   EXPECT_EQ(PlatDesktop_InputName(), "Kiosk");
   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_OBJECT_0));
   PlatDesktop input = PlatDesktop_OpenInput(0, false, 1);
   ASSERT_TRUE(PlatDesktop_GetName(input, &name));
   EXPECT_EQ(name, "Kiosk");
   EXPECT_TRUE(PlatDesktop_Close(input));

   // One failure is arranged, and the switch to host uses it up. The user switch after it
   // succeeds.
   PlatDesktop_FailSwitches(1, ERROR_ACCESS_DENIED);
   EXPECT_FALSE(PlatDesktop_Switch(host));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_TIMEOUT)) << "a failed switch sets nothing";
   EXPECT_TRUE(PlatDesktop_UserSwitch("Default"));
   EXPECT_EQ(PlatDesktop_InputName(), "Default");
   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_OBJECT_0));
   EXPECT_FALSE(PlatDesktop_UserSwitch("Nowhere"));

   // The second close and the switch show that a closed desktop value is refused from then on. The
   // input desktop is already back at Default by now.
   EXPECT_TRUE(PlatDesktop_Close(kiosk));
   EXPECT_FALSE(PlatDesktop_Close(kiosk));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
   EXPECT_FALSE(PlatDesktop_Switch(kiosk));
   PlatHandle_Close(event);
}

TEST(PlatDesktopTest, TheDisplayModeIsReadWrittenAndSizesTheVirtualScreen)
{
   PlatDisplayMode mode = {};
   ASSERT_TRUE(PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &mode));
   EXPECT_EQ(mode.dmSize, 220u);
   EXPECT_EQ(mode.dmPelsWidth, 1024u);
   EXPECT_FALSE(PlatDisplay_EnumSettings(nullptr, 0, &mode));
   // The members are, in order, the record size, width, height, colour depth and refresh rate, so
   // this asks for 800 by 600, and the virtual screen metrics must follow.
   PlatDisplayMode vm = {220, 800, 600, 16, 75};
   EXPECT_EQ(PlatDisplay_ChangeSettings(&vm, 0), 0);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN), 800);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN), 600);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_XVIRTUALSCREEN), 0);
   PlatDisplayMode bad = {220, 0, 0, 0, 0};
   EXPECT_EQ(PlatDisplay_ChangeSettings(&bad, 0), static_cast<int32_t>(DISP_CHANGE_BADMODE));
   // Puts back the width of 1024 that the test found at its start, so that a later test in the
   // same process does not inherit 800 by 600.
   PlatDisplayMode start = {220, 1024, 768, 32, 60};
   EXPECT_EQ(PlatDisplay_ChangeSettings(&start, 0), 0);
}

// With a 16-byte buffer at most 15 characters fit before the NUL, which is why the expected name
// is cut with substr(0, 15).
TEST(PlatDesktopTest, DisplayDevicesAreListedByIndexAndCutToTheBuffer)
{
   char name[16];
   ASSERT_TRUE(PlatDisplay_EnumDevices(0, name, sizeof name));
   EXPECT_EQ(std::string(name), std::string(PLAT_DISPLAY_DEVICE_NAME).substr(0, 15));
   EXPECT_FALSE(PlatDisplay_EnumDevices(1, name, sizeof name));
   EXPECT_FALSE(PlatDisplay_EnumDevices(0, nullptr, 4));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_FALSE(PlatDisplay_EnumDevices(0, name, 0));
   PlatDisplay_SetDevices({"first", "second"});
   ASSERT_TRUE(PlatDisplay_EnumDevices(1, name, sizeof name));
   EXPECT_STREQ(name, "second");
   EXPECT_FALSE(PlatDisplay_EnumDevices(2, name, sizeof name));
   // An empty list brings the built-in device back instead of leaving none. The 4-byte buffer then
   // holds three characters and the NUL.
   PlatDisplay_SetDevices({});
   ASSERT_TRUE(PlatDisplay_EnumDevices(0, name, 4));
   EXPECT_STREQ(name, "Pel");
}

}  // namespace
