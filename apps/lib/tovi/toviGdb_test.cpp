/*
 * toviGdb_test.cpp --
 *
 *    The packets the stub's dialect shares with the remote serial
 *    protocol against a real peer: the double's gdbserver back end, with
 *    gdbserver debugging a small static 32-bit program (a global of known
 *    bytes, a function that writes it). Breakpoint, registers, memory, a
 *    watchpoint and detach, through the core's exports. gdbserver starts
 *    once for the test program, on a free loopback port.
 */

#include "lib/tovi/toviInt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/tovi/toviDoubleTest.h"

extern char **environ;

namespace {

typedef bool (*UseGdbServerFn)(int port);
typedef void (*StopGdbServerFn)(void);

int
FreeLoopbackPort()
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      close(fd);
      return -1;
   }
   close(fd);
   return ntohs(addr.sin_port);
}

/* The address of a symbol of the program, from its symbol table (nm). */
uint64_t
SymbolAddress(const std::string &program, const std::string &name)
{
   std::string command = "nm " + program;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return 0;
   }
   char line[512];
   uint64_t found = 0;
   while (fgets(line, sizeof line, p) != nullptr) {
      char type;
      char sym[400];
      unsigned long long value;
      if (sscanf(line, "%llx %c %399s", &value, &type, sym) == 3 && name == sym) {
         found = value;
      }
   }
   pclose(p);
   return found;
}

/* The [stack] range of the process from its maps. */
bool
StackRange(uint32_t pid, uint64_t *low, uint64_t *high)
{
   std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
   std::string line;
   while (std::getline(maps, line)) {
      if (line.find("[stack]") != std::string::npos) {
         unsigned long long a, b;
         if (sscanf(line.c_str(), "%llx-%llx", &a, &b) == 2) {
            *low = a;
            *high = b;
            return true;
         }
      }
   }
   return false;
}

class GdbTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      UserSync_Init();
      ASSERT_NO_FATAL_FAILURE(dbl_.Install());
   }
   static void TearDownTestSuite() { dbl_.Remove(); }
   void TearDown() override
   {
      TOVI_Terminate();
      if (stop_ != nullptr) {
         stop_();
      }
      dbl_.join();
      if (server_ > 0) {
         kill(server_, SIGKILL);
         waitpid(server_, nullptr, 0);
      }
      dbl_.reset();
   }

   static ToviDouble dbl_;
   StopGdbServerFn stop_ = nullptr;
   pid_t server_ = -1;
};

ToviDouble GdbTest::dbl_;

/* The next event's rdebugComm event (0 on success). */
int
NextEvent(RDebugCommEvent **event)
{
   char *text = nullptr;
   size_t length = 0;
   int result = TOVI_GetNextRawEvent(&text, &length, nullptr, 20000);
   if (result != TOVI_SUCCESS) {
      return result;
   }
   result = TOVIWinConvertRawEvent(text, static_cast<uint32_t>(length), event);
   TOVI_FreeRawEvent(text, length);
   return result;
}

TEST_F(GdbTest, BreakpointRegistersMemoryWatchpointDetach)
{
   if (access("/usr/bin/gdbserver", X_OK) != 0 || access(GDB_TARGET, X_OK) != 0) {
      GTEST_SKIP() << "no gdbserver or no 32-bit program";
   }
   auto use = reinterpret_cast<UseGdbServerFn>(
      PlatDynLib_GetProc(dbl_.module, "RuxImplDouble_UseGdbServer"));
   stop_ = reinterpret_cast<StopGdbServerFn>(
      PlatDynLib_GetProc(dbl_.module, "RuxImplDouble_StopGdbServer"));
   ASSERT_TRUE(use != nullptr && stop_ != nullptr);
   uint64_t function = SymbolAddress(GDB_TARGET, "toviTargetStop");
   uint64_t global = SymbolAddress(GDB_TARGET, "toviTargetBytes");
   ASSERT_NE(function, 0u);
   ASSERT_NE(global, 0u);

   int port = FreeLoopbackPort();
   ASSERT_GT(port, 0);
   std::string exitFile = dbl_.root->path("exit.txt");
   std::string listen = "127.0.0.1:" + std::to_string(port);
   std::string out = dbl_.root->path("gdbserver.out");
   const char *argv[] = {"/usr/bin/gdbserver", "--once", listen.c_str(), GDB_TARGET,
                         exitFile.c_str(), nullptr};
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawn_file_actions_adddup2(&actions, 1, 2);
   ASSERT_EQ(posix_spawn(&server_, argv[0], &actions, nullptr, const_cast<char **>(argv),
                         environ),
             0);
   posix_spawn_file_actions_destroy(&actions);
   bool connected = false;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!connected && std::chrono::steady_clock::now() < deadline) {
      connected = use(port);
      if (!connected) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
   }
   ASSERT_TRUE(connected);

   ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, nullptr),
             TOVI_SUCCESS);
   uint32_t pid = 0;
   ASSERT_EQ(TOVI_GetProcInfo(1, &pid, nullptr, 0), TOVI_SUCCESS);
   ASSERT_NE(pid, 0u);
   ASSERT_EQ(TOVI_StartDebugging(pid, nullptr, 1), TOVI_SUCCESS);

   /* A breakpoint at the function: the stop is there. */
   ASSERT_EQ(TOVI_SetBreakpoint(function), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   RDebugCommEvent *event = nullptr;
   ASSERT_EQ(NextEvent(&event), TOVI_SUCCESS);
   EXPECT_EQ(event->debugEventCode, 1u);
   EXPECT_EQ(event->u.exception.record.exceptionCode, 0x80000003u);
   EXPECT_EQ(event->u.exception.record.exceptionAddress, function);
   RDebugComm_FreeEvent(event);

   uint64_t regs[16] = {};
   ASSERT_EQ(TOVI_ReadAllRegisters(regs, nullptr), TOVI_SUCCESS);
   EXPECT_EQ(regs[8], function);
   uint64_t low = 0;
   uint64_t high = 0;
   ASSERT_TRUE(StackRange(pid, &low, &high));
   EXPECT_GE(regs[4], low);
   EXPECT_LT(regs[4], high);
   uint64_t eip = 0;
   ASSERT_EQ(TOVI_ReadRegister(8, &eip), TOVI_SUCCESS);
   EXPECT_EQ(eip, function);

   uint8_t bytes[8] = {};
   uint32_t got = 0;
   ASSERT_EQ(TOVI_ReadMemory(1, global, 8, bytes, &got), TOVI_SUCCESS);
   EXPECT_EQ(got, 8u);
   const uint8_t known[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
   EXPECT_EQ(memcmp(bytes, known, 8), 0);
   EXPECT_EQ(TOVI_ReadMemory(1, 0x10, 4, bytes, &got), TOVI_FAILURE);

   /* A watchpoint on the global: the stop follows the write. */
   ASSERT_EQ(TOVI_ClearBreakpoint(function), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_SetWatchpoint(global, 1), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   ASSERT_EQ(NextEvent(&event), TOVI_SUCCESS);
   EXPECT_EQ(event->u.exception.record.exceptionCode, 0x80000004u);
   ASSERT_EQ(event->numWptHits, 1u);
   EXPECT_EQ(event->extra.wptHits[0], global);
   EXPECT_GT(event->xip, function);
   RDebugComm_FreeEvent(event);
   ASSERT_EQ(TOVI_ReadMemory(1, global, 1, bytes, &got), TOVI_SUCCESS);
   EXPECT_EQ(bytes[0], 0x99);
   ASSERT_EQ(TOVI_ClearWatchpoint(global, 1), TOVI_SUCCESS);

   /* Detached, the program runs to its own end. */
   ASSERT_EQ(TOVI_Detach(), TOVI_SUCCESS);
   std::string written;
   deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (written.empty() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(exitFile);
      std::stringstream s;
      s << in.rdbuf();
      written = s.str();
      if (written.empty()) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
   }
   EXPECT_EQ(written, "exit 7\n");
}

} // namespace
