/*
 * ruxRoad_test.cpp --
 *
 *    The whole road through the wrapper: a sample machine made by qorHost,
 *    the installed Benchra version in the registry and "rux.dll" in that
 *    version's row directory of the installation. The stubs connect to the
 *    local host served by the loaded client, open the machine and read its
 *    name and power state; with the machine running under the real VM
 *    process, the debug stub's requests go to that process and come back
 *    with its answers (it has no debug stub), and the machine powers off.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ruxConfig/ruxConfig.h"
#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "lib/ruxWrapper/ruxWrapperTestHelpers.h"
#include "log/log.h"
#include "misc/win32uRegistry.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "platform/platRegistry.h"
#include "qor/testHelpers/qorProcess.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxVM.h"
#include "testsupport/tempRoot.h"

extern char **environ;

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/*
 * Whether the VM process of config offers its pipe (named after the
 * configuration path) within the bound, and has not ended before.
 */
bool PipeUpWithin(pid_t pid, const std::string &config,
                  std::chrono::seconds bound) {
  std::string pipe = "\\\\.\\pipe\\" + config;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PlatPipe_WaitNamed(pipe.c_str(), 1) ||
        PlatError_GetLast() == ERROR_SEM_TIMEOUT) {
      return true;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/* Whether pid ended within the bound (reaped if so). */
bool EndsWithin(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class RuxRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    RuxWrapperResetForTest();
    unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
    ASSERT_TRUE(Log_Init(root_.path("road-test.log").c_str(), nullptr, nullptr,
                         "ruxRoadTest", "1"));
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string out = ReadFile(root_.path("qor.out"));
      ADD_FAILURE() << "VM process: "
                    << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
      /* The logs of the client and of the VM process (its machine's log beside
       * the machine), under the machine root.
       */
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(
               root_.path(), ec);
           !ec && it != std::filesystem::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".log") {
          std::string text = ReadFile(it->path().string());
          ADD_FAILURE() << it->path() << ": "
                        << text.substr(text.size() > 6000 ? text.size() - 6000
                                                          : 0);
        }
      }
    }
    if (qor_ > 0) {
      kill(qor_, SIGKILL);
      waitpid(qor_, nullptr, 0);
    }
    RuxWrapperResetForTest();
    Log_Exit();
  }

  /* The machine of config opened through the stub; 0 (with a failure) when it
   * cannot be. */
  RuxHandle Open(RuxHandle host, const std::string &config) {
    RuxHandle job = RuxVM_OpenEx(host, config.c_str(), 1, RUX_INVALID_HANDLE,
                                 nullptr, nullptr);
    RuxHandle vm = RUX_INVALID_HANDLE;
    EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm,
                          RUX_PROPERTY_NONE),
              RUX_OK);
    Rux_ReleaseHandle(job);
    return vm;
  }

  TempRoot root_;
  pid_t qor_ = -1;
};

TEST_F(RuxRoadTest, StubsReachTheLoadedClientAndThroughItTheVMProcess) {
  /* The sample machine. */
  std::string machineDir = root_.path("machine");
  ASSERT_EQ(mkdir(machineDir.c_str(), 0755), 0);
  ASSERT_EQ(RunToEnd({QOR_HOST, "make", machineDir}, root_.path("qorHost.out")),
            0)
      << ReadFile(root_.path("qorHost.out"));
  std::string config = machineDir + "/sample.qor";

  /* The installation: Benchra 6.5.0 is served by the row "bnx_server_keln-4".
   */
  std::string install = root_.path("install");
  for (const char *dir :
       {"", "/bnx_server_keln-4", "/bnx_server_keln-4/32bit"}) {
    ASSERT_EQ(mkdir((install + dir).c_str(), 0755), 0);
  }
  ASSERT_EQ(
      symlink(RUX_DLL, (install + "/bnx_server_keln-4/32bit/rux.dll").c_str()),
      0);
  SetMachineValue(RUX_WRAPPER_INSTALL_KEY, "InstallPath", install);
  SetMachineValue(RUX_CONFIG_BENCHRA_KEY, RUX_CONFIG_VERSION_VALUE,
                  "6.5.0.1234");

  RuxHandle job = RuxHost_Connect(
      RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0, nullptr,
      nullptr, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
  RuxHandle host = RUX_INVALID_HANDLE;
  ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host,
                        RUX_PROPERTY_NONE),
            RUX_OK);
  Rux_ReleaseHandle(job);
  RuxWrapperLibrary *client = RuxWrapper_CurrentLibrary();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(std::string(client->path),
            install + "\\bnx_server_keln-4\\32bit\\rux.dll");
  ASSERT_NE(host, RUX_INVALID_HANDLE);
  EXPECT_EQ(host >> 24, (uint32_t)client->id);

  /* The machine not running: its configuration's name, powered off. */
  RuxHandle vm = Open(host, config);
  ASSERT_NE(vm, RUX_INVALID_HANDLE);
  EXPECT_EQ(vm >> 24, (uint32_t)client->id);
  char *name = nullptr;
  int32_t powerState = 0;
  ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_NAME, &name,
                              RUX_PROPERTY_VM_POWER_STATE, &powerState,
                              RUX_PROPERTY_NONE),
            RUX_OK);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Sample");
  Rux_FreeBuffer(name);
  EXPECT_NE(powerState & RUX_POWERSTATE_POWERED_OFF, 0) << powerState;
  /* Without a VM process a request has no connection to go over. */
  job = RuxVM_AttachDebugger(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
  EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_NONE),
            (RuxError)RUX_E_CANNOT_CONNECT_TO_VM);
  Rux_ReleaseHandle(job);
  Rux_ReleaseHandle(vm);

  /*
   * The machine running under the VM process: an open finds the process
   * by its configuration path and connects to it.
   */
  qor_ = QorTest_Start(root_, {"-x", "-s", "qor.idleTimeout=120", config});
  ASSERT_GT(qor_, 0);
  ASSERT_TRUE(PipeUpWithin(qor_, config, std::chrono::seconds(60)));
  /*
   * The open's single attempt may meet the process's pipe between two
   * clients (busy): the attach of a machine opened without a connection
   * is refused with 3008, and the open is made again.
   */
  RuxError attached = RUX_E_CANNOT_CONNECT_TO_VM;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (attached == RUX_E_CANNOT_CONNECT_TO_VM &&
         std::chrono::steady_clock::now() < deadline &&
         waitpid(qor_, nullptr, WNOHANG) == 0) {
    vm = Open(host, config);
    ASSERT_NE(vm, RUX_INVALID_HANDLE);
    job = RuxVM_AttachDebugger(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
    attached = RuxJob_Wait(job, RUX_PROPERTY_NONE);
    if (attached == RUX_E_CANNOT_CONNECT_TO_VM) {
      Rux_ReleaseHandle(job);
      Rux_ReleaseHandle(vm);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  /* The VM process has no debug stub: the attach is refused with its 23003. */
  EXPECT_EQ(attached, (RuxError)RUX_E_DEBUGGER_UNINITIALIZED);
  EXPECT_EQ(RuxJob_GetError(job), (RuxError)RUX_E_DEBUGGER_UNINITIALIZED);
  Rux_ReleaseHandle(job);

  const char command[] = "qSupported";
  job = RuxVM_SendDebuggerCommand(vm, 0, RUX_INVALID_HANDLE, command,
                                  sizeof command, nullptr, nullptr);
  char *output = nullptr;
  EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT, &output,
                        RUX_PROPERTY_NONE),
            (RuxError)RUX_E_DEBUGGER_UNINITIALIZED);
  EXPECT_EQ(output, nullptr);
  Rux_ReleaseHandle(job);

  ASSERT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_POWER_STATE, &powerState,
                              RUX_PROPERTY_NONE),
            RUX_OK);
  EXPECT_NE(powerState & RUX_POWERSTATE_POWERED_ON, 0) << powerState;

  job = RuxVM_PowerOff(vm, 0, nullptr, nullptr);
  EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_NONE), RUX_OK);
  Rux_ReleaseHandle(job);
  /* A machine that powered off ends its process by itself. */
  if (EndsWithin(qor_, std::chrono::seconds(60))) {
    qor_ = -1;
  } else {
    ADD_FAILURE() << "the VM process did not end after the power-off";
  }

  Rux_ReleaseHandle(vm);
  RuxHost_Disconnect(host);
}

} // namespace
