// Tests of the client's helpers: path cleaning and base names as tables,
// UTF-8 checks, host option names, the product directory from the
// registry, starting a process and probing a pipe.
#include "tamblor/ruxUtil.h"

#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "misc/win32uRegistry.h"
#include "platform/platPipe.h"
#include "platform/platRegistry.h"
#include "productState/productState.h"
#include "testsupport/tempRoot.h"

namespace {

// Checks the helpers through tables of inputs and expected results where they only handle text,
// and against a real registry key, shell process and named pipe where they reach the platform. The
// registry and pipe tests look before the key or pipe exists and again once it does, so that a
// constant answer would fail. The last test also proves that a probe does not use up the pipe's
// single instance.
TEST(RuxUtilTest, CleanPath)
{
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"\\\\server\\\\share\\dir\\", "\\\\server\\share\\dir"},   /* UNC prefix stays */
      {"C:\\", "C:\\"},                                           /* drive root */
      {"C:\\\\dir\\\\\\file", "C:\\dir\\file"},
      {"C:\\dir\\", "C:\\dir"},
      {"\\", "\\"},                                               /* one character */
      {"a", "a"},
      {"/posix/path/", "/posix/path/"},
      {"", ""},
   };
   for (const auto &c : cases) {
      // The function writes into its argument, so each case needs a writable copy of the literal.
      std::string buffer = c.in;
      RuxUtil_CleanPath(buffer.data());
      EXPECT_STREQ(buffer.c_str(), c.out) << c.in;
   }
   RuxUtil_CleanPath(nullptr);
}

TEST(RuxUtilTest, BaseName)
{
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"a/b\\c.qor", "b\\c.qor"},   /* the last forward slash wins */
      {"a\\b\\c.qor", "c.qor"},
      {"/x/y.qor", "y.qor"},
      {"name", "name"},
      {"dir/", ""},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(RuxUtil_BaseName(c.in), c.out) << c.in;
   }
   EXPECT_STREQ(RuxUtil_BaseName(nullptr), "");
}

TEST(RuxUtilTest, ValidText)
{
   EXPECT_TRUE(RuxUtil_IsValidText(nullptr));
   EXPECT_TRUE(RuxUtil_IsValidText("caf\xc3\xa9"));
   EXPECT_FALSE(RuxUtil_IsValidText("bad\xff"));
}

TEST(RuxUtilTest, FormatHostOptions)
{
   char buffer[128];
   EXPECT_EQ(RuxUtil_FormatHostOptions(buffer, sizeof buffer, 0), 0);
   EXPECT_STREQ(buffer, "");
   // Bit 0x4 has no name in the table and must add neither a text nor a separator.
   RuxUtil_FormatHostOptions(buffer, sizeof buffer, 0x1 | 0x8 | 0x4);
   EXPECT_STREQ(buffer, "DONT_CREATE_POLL_THREAD | USE_EVENT_PUMP");
   char small[8];
   // Eight bytes hold seven characters and the NUL. The return value counts what was written, not
   // what the full name would need.
   EXPECT_EQ(RuxUtil_FormatHostOptions(small, sizeof small, 0x2), 7);
   EXPECT_STREQ(small, "NEVER_M");
}

TEST(RuxUtilTest, ProductDirectoryFromTheRegistry)
{
   TempRoot root;
   // Without the key both functions return null. A null suffix means the product key itself, like
   // an empty one.
   EXPECT_EQ(RuxConfig_ReadProductRegistryValue(""), nullptr);
   EXPECT_EQ(RuxConfig_GetProductDirectory(nullptr), nullptr);
   std::string keyName = std::string(ProductState_GetRegistryKey()) + "\\Tools";
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr),
             0);
   const char value[] = "C:\\Program Files\\Pelqar\\tools.exe";
   // sizeof counts the terminating NUL, which is part of the stored string.
   ASSERT_EQ(Win32U_RegSetValueEx(key, "InstallPath", 0, REG_SZ, (const uint8_t *)value,
                                  sizeof value),
             0);
   PlatReg_CloseKey(key);
   char *read = RuxConfig_ReadProductRegistryValue("\\Tools");
   ASSERT_NE(read, nullptr);
   EXPECT_STREQ(read, value);
   free(read);
   char *dir = RuxConfig_GetProductDirectory("\\Tools");
   ASSERT_NE(dir, nullptr);
   EXPECT_STREQ(dir, "C:\\Program Files\\Pelqar\\");
   free(dir);
}

TEST(RuxUtilTest, RunProcessAndPipeProbe)
{
   TempRoot root;
   std::string marker = root.path("ran");
   std::string command = "/bin/sh -c \"echo x > '" + marker + "'\"";
   EXPECT_TRUE(RuxUtil_RunProcess(nullptr, command.c_str(), true));
   // The marker can be checked at once because the call waited for the shell to end. Without the
   // wait this would be a race.
   EXPECT_EQ(access(marker.c_str(), F_OK), 0);
   // The application path is given here, so it decides what is started. The command line's first
   // word does not replace the missing program.
   EXPECT_FALSE(RuxUtil_RunProcess(root.path("missing-program").c_str(), "x", true));
   EXPECT_FALSE(RuxUtil_PipeAvailable(0, ""));
   EXPECT_FALSE(RuxUtil_PipeAvailable(0, nullptr));
   EXPECT_FALSE(RuxUtil_PipeAvailable(0, "\\\\.\\pipe\\nobody-listens-here"));
}

TEST(RuxUtilTest, APipeProbeSeesAListeningPipeAndLeavesItToItsClients)
{
   TempRoot root;
   const std::string pipe = root.path("vm.qor");
   const std::string name = "\\\\.\\pipe\\" + pipe;
   EXPECT_FALSE(RuxUtil_PipeAvailable(0, pipe.c_str()));
   PlatPipe *server = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(server, nullptr);
   /* While nobody is connected, and without waiting for the server. */
   EXPECT_TRUE(RuxUtil_PipeAvailable(0, pipe.c_str()));
   /* The probe took nothing away: the server's one instance still gets a client. */
   std::thread serve([&] { EXPECT_TRUE(PlatPipe_WaitForClient(server, 30000)); });
   PlatPipe *client = nullptr;
   // At most 3000 tries with waits of up to 10 ms, about the 30 seconds the server allows. A busy
   // pipe is the one failure that is tried again, since the server may still be clearing up after
   // the probe.
   for (int i = 0; i < 3000 && client == nullptr; i++) {
      client = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      if (client == nullptr) {
         ASSERT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PIPE_BUSY);
         PlatPipe_WaitNamed(name.c_str(), 10);
      }
   }
   serve.join();
   ASSERT_NE(client, nullptr);
   uint32_t written = 0, got = 0;
   char byte = 0;
   EXPECT_TRUE(PlatPipe_Write(client, "x", 1, &written, 5000));
   EXPECT_TRUE(PlatPipe_Read(server, &byte, 1, &got, 5000));
   EXPECT_EQ(byte, 'x');
   PlatPipe_Close(client);
   PlatPipe_Close(server);
   // With both ends closed the name is gone, so the probe has to answer false again.
   EXPECT_FALSE(RuxUtil_PipeAvailable(0, pipe.c_str()));
}

}  // namespace
