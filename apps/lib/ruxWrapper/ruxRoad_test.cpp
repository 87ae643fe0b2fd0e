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
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checkpointdumper/dumper.h"
#include "ruxConfig/ruxConfig.h"
#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "lib/ruxWrapper/ruxWrapperTestHelpers.h"
#include "log/log.h"
#include "misc/win32uRegistry.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "platform/platRegistry.h"
#include "qor/testHelpers/qorProcess.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxSharedFolder.h"
#include "tamblor/ruxVM.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"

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

  /*
   * The sample machine (its configuration path) and the installation:
   * Benchra 6.5.0 is served by the row "bnx_server_keln-4", whose
   * directory holds "rux.dll".
   */
  std::string MakeMachineAndInstall() {
    std::string machineDir = root_.path("machine");
    EXPECT_EQ(mkdir(machineDir.c_str(), 0755), 0);
    EXPECT_EQ(
        RunToEnd({QOR_HOST, "make", machineDir}, root_.path("qorHost.out")), 0)
        << ReadFile(root_.path("qorHost.out"));
    std::string install = root_.path("install");
    for (const char *dir :
         {"", "/bnx_server_keln-4", "/bnx_server_keln-4/32bit"}) {
      EXPECT_EQ(mkdir((install + dir).c_str(), 0755), 0);
    }
    EXPECT_EQ(symlink(RUX_DLL,
                      (install + "/bnx_server_keln-4/32bit/rux.dll").c_str()),
              0);
    SetMachineValue(RUX_WRAPPER_INSTALL_KEY, "InstallPath", install);
    SetMachineValue(RUX_CONFIG_BENCHRA_KEY, RUX_CONFIG_VERSION_VALUE,
                    "6.5.0.1234");
    return machineDir + "/sample.qor";
  }

  /* The local host through the stub, served by the loaded client; 0 when it
   * cannot be had. */
  RuxHandle Connect() {
    RuxHandle job = RuxHost_Connect(
        RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0,
        nullptr, nullptr, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
    RuxHandle host = RUX_INVALID_HANDLE;
    EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host,
                          RUX_PROPERTY_NONE),
              RUX_OK);
    Rux_ReleaseHandle(job);
    RuxWrapperLibrary *client = RuxWrapper_CurrentLibrary();
    if (client != nullptr && host != RUX_INVALID_HANDLE) {
      EXPECT_EQ(host >> 24, (uint32_t)client->id);
    }
    return host;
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
  /*
   * The loaded client stays in the process from test to test, and so do
   * the host services it starts with its first connection: they read the
   * VM program to start once, then. Every test of the program names it.
   */
  ScopedEnv qorProgram_{"PELQAR_QOR_FULLPATH", QOR_PROGRAM};
  pid_t qor_ = -1;
};

TEST_F(RuxRoadTest, StubsReachTheLoadedClientAndThroughItTheVMProcess) {
  std::string config = MakeMachineAndInstall();
  RuxHandle host = Connect();
  ASSERT_NE(host, RUX_INVALID_HANDLE);
  RuxWrapperLibrary *client = RuxWrapper_CurrentLibrary();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(std::string(client->path),
            root_.path("install") + "\\bnx_server_keln-4\\32bit\\rux.dll");
  RuxHandle job = RUX_INVALID_HANDLE;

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


/* The ids of the running VM processes (this build's program) started on config. */
std::vector<pid_t> QorProcessesOf(const std::string &config) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code exeError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", exeError);
    if (exeError || exe.string() != QOR_PROGRAM) {
      continue;
    }
    std::string cmdline = ReadFile((entry.path() / "cmdline").string());
    if (cmdline.find(config) != std::string::npos) {
      out.push_back((pid_t)std::stol(name));
    }
  }
  return out;
}

/* Whether every VM process of config has ended within the wait's bound (60 s). */
bool QorGone(const std::string &config) {
  return TestSupport_WaitUntil([&] { return QorProcessesOf(config).empty(); });
}

/*
 * The machine's life through the wrapper and the loaded client alone: the
 * host services (in the client) start the VM process for a power-on, and
 * snapshots are taken, removed and reverted to through that process; a
 * recording asks the VM process, which answers with its own error.
 */
class RuxRoadPowerTest : public RuxRoadTest {
protected:
  void TearDown() override {
    /* A VM process the host services started goes with the test. */
    for (pid_t pid : QorProcessesOf(config_)) {
      kill(pid, SIGKILL);
    }
    RuxRoadTest::TearDown();
  }

  /* The job's error once it ends. */
  static RuxError Finish(RuxHandle job) {
    RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
    Rux_ReleaseHandle(job);
    return error;
  }

  /*
   * The job's error once it ends within the bound, else RUX_E_TIMEOUT: a
   * power change the client never sees fails the test instead of hanging it.
   */
  static RuxError FinishWithin(RuxHandle job, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    bool complete = false;
    while (RuxJob_CheckCompletion(job, &complete) == RUX_OK && !complete &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    RuxError error = complete ? RuxJob_GetError(job) : (RuxError)RUX_E_TIMEOUT;
    Rux_ReleaseHandle(job);
    return error;
  }

  static int32_t PowerState(RuxHandle vm) {
    int32_t state = 0;
    EXPECT_EQ(Rux_GetProperties(vm, RUX_PROPERTY_VM_POWER_STATE, &state,
                                RUX_PROPERTY_NONE),
              RUX_OK);
    return state;
  }

  /* The snapshot of that name in the machine's current tree, or 0. */
  static RuxHandle Named(RuxHandle vm, const char *name) {
    EXPECT_EQ(Rux_SetProperties(vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE,
                                (int32_t)RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW,
                                RUX_PROPERTY_NONE),
              RUX_OK);
    RuxHandle snapshot = RUX_INVALID_HANDLE;
    RuxError error = RuxVM_GetNamedSnapshot(vm, name, &snapshot);
    return error == RUX_OK ? snapshot : RUX_INVALID_HANDLE;
  }

  /* The machine's number of shared folders, or -1 when the job fails. */
  static int32_t FolderCount(RuxHandle vm) {
    RuxHandle job = RuxVM_GetNumSharedFolders(vm, nullptr, nullptr);
    int32_t count = -1;
    RuxError error =
        RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, &count,
                    RUX_PROPERTY_NONE);
    Rux_ReleaseHandle(job);
    return error == RUX_OK ? count : -1;
  }

  /*
   * The sample machine opened on the local host, whose host services start
   * this build's VM process for the caller's group.
   */
  void OpenSample(RuxHandle *host, RuxHandle *vm) {
    config_ = MakeMachineAndInstall();
    struct group *g = getgrgid(getgid());
    ASSERT_NE(g, nullptr);
    group_.emplace("PELQAR_USER_GROUP", g->gr_name);
    *host = Connect();
    ASSERT_NE(*host, RUX_INVALID_HANDLE);
    *vm = Open(*host, config_);
    ASSERT_NE(*vm, RUX_INVALID_HANDLE);
  }

  /* A variable's value as the VM process reads it; "(error N)" when the job fails. */
  static std::string ReadVariable(RuxHandle vm, int32_t kind, const char *name) {
    RuxHandle job = RuxVM_ReadVariable(vm, kind, name, 0, nullptr, nullptr);
    char *text = nullptr;
    RuxError error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING,
                                 &text, RUX_PROPERTY_NONE);
    Rux_ReleaseHandle(job);
    std::string value = error != RUX_OK || text == nullptr
                            ? "(error " + std::to_string(error) + ")"
                            : std::string(text);
    Rux_FreeBuffer(text);
    return value;
  }

  /* Adds the folder, which counts one more, and removes it again: count is back where it was. */
  static void AddThenRemoveFolder(RuxHandle vm, const char *name,
                                  const std::string &path, int32_t count) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FolderCount(vm), count);
    EXPECT_EQ(Finish(RuxVM_AddSharedFolder(vm, name, path.c_str(), 0, nullptr,
                                           nullptr)),
              RUX_OK);
    EXPECT_EQ(FolderCount(vm), count + 1);
    EXPECT_EQ(Finish(RuxVM_RemoveSharedFolder(vm, name, 0, nullptr, nullptr)),
              RUX_OK);
    EXPECT_EQ(FolderCount(vm), count);
  }

  /* The suspend state files beside the machine's configuration. */
  std::vector<std::string> SuspendFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    auto dir = std::filesystem::path(config_).parent_path();
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".pqss") {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }

  std::string config_;
  std::optional<ScopedEnv> group_;
};

TEST_F(RuxRoadPowerTest, PowerOnSnapshotsRecordingAndPowerOffReachTheVMProcess) {
  RuxHandle host = RUX_INVALID_HANDLE;
  RuxHandle vm = RUX_INVALID_HANDLE;
  ASSERT_NO_FATAL_FAILURE(OpenSample(&host, &vm));
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_OFF, 0);

  /* Powered on: the VM process runs and the handle is connected to it. */
  ASSERT_EQ(Finish(RuxVM_PowerOn(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr)),
            RUX_OK);
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_ON, 0) << PowerState(vm);
  EXPECT_EQ(QorProcessesOf(config_).size(), 1u);
  /* A second power-on is refused by the host services. */
  EXPECT_NE(Finish(RuxVM_PowerOn(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr)),
            RUX_OK);

  /* A reset of the running machine ends with it running, in the same VM process. */
  std::vector<pid_t> before = QorProcessesOf(config_);
  ASSERT_EQ(FinishWithin(RuxVM_Reset(vm, 0, nullptr, nullptr),
                         std::chrono::seconds(60)),
            RUX_OK);
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_ON, 0) << PowerState(vm);
  EXPECT_EQ(PowerState(vm) & RUX_POWERSTATE_RESETTING, 0) << PowerState(vm);
  EXPECT_EQ(QorProcessesOf(config_), before);

  /* Two snapshots of the running machine; the second removed again. */
  for (const char *name : {"first", "second"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Finish(RuxVM_CreateSnapshot(vm, name, "taken running", 0,
                                          RUX_INVALID_HANDLE, nullptr,
                                          nullptr)),
              RUX_OK);
    RuxHandle snapshot = Named(vm, name);
    EXPECT_NE(snapshot, RUX_INVALID_HANDLE);
    Rux_ReleaseHandle(snapshot);
  }
  RuxHandle second = Named(vm, "second");
  ASSERT_NE(second, RUX_INVALID_HANDLE);
  EXPECT_EQ(Finish(RuxVM_RemoveSnapshot(vm, second, 0, nullptr, nullptr)),
            RUX_OK);
  Rux_ReleaseHandle(second);
  EXPECT_EQ(Named(vm, "second"), RUX_INVALID_HANDLE);

  /* A shared folder of the running machine: added, counted and read. */
  std::string share = root_.path("share");
  ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
  EXPECT_EQ(Finish(RuxVM_AddSharedFolder(vm, "share", share.c_str(),
                                         RUX_SHAREDFOLDER_WRITE_ACCESS,
                                         nullptr, nullptr)),
            RUX_OK);
  EXPECT_EQ(FolderCount(vm), 1);
  RuxHandle job = RuxVM_GetSharedFolderState(vm, 0, nullptr, nullptr);
  char *folderName = nullptr;
  char *folderHost = nullptr;
  int32_t folderFlags = 0;
  EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &folderName,
                        RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST,
                        &folderHost,
                        RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS,
                        &folderFlags, RUX_PROPERTY_NONE),
            RUX_OK);
  Rux_ReleaseHandle(job);
  EXPECT_STREQ(folderName, "share");
  EXPECT_STREQ(folderHost, share.c_str());
  EXPECT_NE(folderFlags & RUX_SHAREDFOLDER_WRITE_ACCESS, 0) << folderFlags;
  Rux_FreeBuffer(folderName);
  Rux_FreeBuffer(folderHost);

  /*
   * Sharing switched off by the VM process, which answers at once (switched
   * on, it waits for the guest's tools to look again, which the sample
   * guest has not); the folder stays listed.
   */
  EXPECT_EQ(FinishWithin(RuxVM_EnableSharedFolders(vm, false, 0, nullptr, nullptr),
                         std::chrono::seconds(60)),
            RUX_OK);
  EXPECT_EQ(FolderCount(vm), 1);

  /* A second folder added while running, and removed again: the count drops. */
  std::string other = root_.path("other");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  AddThenRemoveFolder(vm, "other", other, 1);
  /* The folder left changed while running: read-only now, still the one folder. */
  EXPECT_EQ(Finish(RuxVM_SetSharedFolderState(vm, "share", share.c_str(), 0,
                                              nullptr, nullptr)),
            RUX_OK);
  EXPECT_EQ(FolderCount(vm), 1);
  job = RuxVM_GetSharedFolderState(vm, 0, nullptr, nullptr);
  folderFlags = -1;
  EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS,
                        &folderFlags, RUX_PROPERTY_NONE),
            RUX_OK);
  Rux_ReleaseHandle(job);
  EXPECT_EQ(folderFlags & RUX_SHAREDFOLDER_WRITE_ACCESS, 0) << folderFlags;
  /* The removal reached the running machine's configuration: the first folder stays. */
  EXPECT_EQ(ReadFile(config_).find("/other\""), std::string::npos);
  EXPECT_NE(ReadFile(config_).find(share), std::string::npos);

  /* The sample guest runs no tools: the VM process's wait ends with its error. */
  RuxError tools = Finish(RuxVM_WaitForToolsInGuest(vm, 1, nullptr, nullptr));
  EXPECT_NE(tools, RUX_OK);
  EXPECT_NE(tools & 0xFFFF, (RuxError)RUX_E_NOT_SUPPORTED) << tools;

  /*
   * A recording begins in the VM process, which takes the recording's
   * snapshot (the name a replay finds it by); its stand-in for the
   * monitor records nothing, so the end of the recording is refused by
   * the VM process itself, with its own error.
   */
  ASSERT_EQ(Finish(RuxVM_BeginRecording(vm, "recording", "", 0,
                                        RUX_INVALID_HANDLE, nullptr, nullptr)),
            RUX_OK);
  RuxHandle recording = Named(vm, "recording");
  EXPECT_NE(recording, RUX_INVALID_HANDLE);
  Rux_ReleaseHandle(recording);
  RuxError ended = Finish(
      RuxVM_EndRecording(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr));
  EXPECT_NE(ended, RUX_OK);
  EXPECT_NE(ended & 0xFFFF, (RuxError)RUX_E_NOT_SUPPORTED) << ended;
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_ON, 0) << PowerState(vm);

  /* Reverted to a snapshot taken without memory: the machine is off. */
  RuxHandle first = Named(vm, "first");
  ASSERT_NE(first, RUX_INVALID_HANDLE);
  EXPECT_EQ(Finish(RuxVM_RevertToSnapshot(vm, first, 0, RUX_INVALID_HANDLE,
                                          nullptr, nullptr)),
            RUX_OK);
  Rux_ReleaseHandle(first);
  EXPECT_TRUE(QorGone(config_));
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_OFF, 0) << PowerState(vm);

  /*
   * On again right after the revert (the end of the old VM process may
   * not have been seen yet), then off: the process ends by itself.
   */
  ASSERT_EQ(Finish(RuxVM_PowerOn(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr)),
            RUX_OK);
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_ON, 0) << PowerState(vm);
  EXPECT_EQ(Finish(RuxVM_PowerOff(vm, 0, nullptr, nullptr)), RUX_OK);
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_OFF, 0) << PowerState(vm);
  EXPECT_TRUE(QorGone(config_));

  /*
   * The revert took the machine's configuration back to before the shared
   * folder; added again to the machine that is off, and removed.
   */
  AddThenRemoveFolder(vm, "share", share, 0);

  /* Sharing cannot be switched without the VM process. */
  EXPECT_EQ(FinishWithin(RuxVM_EnableSharedFolders(vm, true, 0, nullptr, nullptr),
                         std::chrono::seconds(60)),
            (RuxError)RUX_E_CANNOT_CONNECT_TO_VM);

  /* A machine that is off cannot record: the refusal is an error of its own. */
  RuxError refused = Finish(RuxVM_BeginRecording(
      vm, "late", "", 0, RUX_INVALID_HANDLE, nullptr, nullptr));
  EXPECT_NE(refused, RUX_OK);
  EXPECT_NE(refused & 0xFFFF, (RuxError)RUX_E_NOT_SUPPORTED) << refused;
  EXPECT_EQ(Named(vm, "late"), RUX_INVALID_HANDLE);

  /* On once more, then suspended: the VM process ends and the machine shows suspended. */
  ASSERT_EQ(Finish(RuxVM_PowerOn(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr)),
            RUX_OK);
  ASSERT_EQ(FinishWithin(RuxVM_Suspend(vm, 0, nullptr, nullptr),
                         std::chrono::seconds(60)),
            RUX_OK);
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_SUSPENDED, 0) << PowerState(vm);
  EXPECT_TRUE(QorGone(config_));
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_SUSPENDED, 0) << PowerState(vm);
  EXPECT_EQ(PowerState(vm) & RUX_POWERSTATE_POWERED_ON, 0) << PowerState(vm);
  EXPECT_FALSE(SuspendFiles().empty());

  /*
   * The suspended machine powered on again: a new VM process resumes from
   * the saved state and consumes the suspend file; then off.
   */
  ASSERT_EQ(FinishWithin(RuxVM_PowerOn(vm, 0, RUX_INVALID_HANDLE, nullptr,
                                       nullptr),
                         std::chrono::seconds(60)),
            RUX_OK);
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_ON, 0) << PowerState(vm);
  EXPECT_EQ(PowerState(vm) & RUX_POWERSTATE_SUSPENDED, 0) << PowerState(vm);
  EXPECT_EQ(QorProcessesOf(config_).size(), 1u);
  /* Consumed by the resume: marked so in its header, and no longer named by the configuration. */
  std::vector<std::string> states = SuspendFiles();
  ASSERT_EQ(states.size(), 1u);
  std::string header = ReadFile(states[0]).substr(0, 4);
  uint32_t magic = 0;
  memcpy(&magic, header.data(), std::min(header.size(), sizeof magic));
  EXPECT_EQ(magic, (uint32_t)DUMPER_MAGIC_INVALIDATED) << std::hex << magic;
  EXPECT_EQ(ReadFile(config_).find(".pqss"), std::string::npos);
  EXPECT_EQ(FolderCount(vm), 0);
  EXPECT_EQ(FinishWithin(RuxVM_PowerOff(vm, 0, nullptr, nullptr),
                         std::chrono::seconds(60)),
            RUX_OK);
  EXPECT_NE(PowerState(vm) & RUX_POWERSTATE_POWERED_OFF, 0) << PowerState(vm);
  EXPECT_TRUE(QorGone(config_));
  /* The process that resumed from it removed the state file at its end. */
  EXPECT_TRUE(SuspendFiles().empty());

  Rux_ReleaseHandle(vm);
  RuxHost_Disconnect(host);
}

/*
 * The guest calls through the wrapper and the loaded client to the VM
 * process: the machine's variables are the VM process's own, a login
 * travels encrypted under the connection's session key and is checked by
 * that process, and calls that need the guest's tools end with its answer.
 */
TEST_F(RuxRoadPowerTest, GuestCallsEndWithTheVMProcessAnswers) {
  RuxHandle host = RUX_INVALID_HANDLE;
  RuxHandle vm = RUX_INVALID_HANDLE;
  ASSERT_NO_FATAL_FAILURE(OpenSample(&host, &vm));
  const auto bound = std::chrono::seconds(60);

  /* Without the VM process no guest call has a connection to go over. */
  EXPECT_EQ(FinishWithin(RuxVM_ReadVariable(vm, RUX_VM_CONFIG_RUNTIME_ONLY,
                                            "qor.idleTimeout", 0, nullptr,
                                            nullptr),
                         bound),
            (RuxError)RUX_E_CANNOT_CONNECT_TO_VM);
  EXPECT_EQ(FinishWithin(RuxVM_LoginInGuest(vm, "user", "secret", 0, nullptr,
                                            nullptr),
                         bound),
            (RuxError)RUX_E_CANNOT_CONNECT_TO_VM);

  ASSERT_EQ(Finish(RuxVM_PowerOn(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr)),
            RUX_OK);

  /* Variables written and read back, of the guest and of the run-time settings. */
  struct Variable {
    int32_t kind;
    const char *name;
    const char *value;
  };
  for (const Variable &v : {Variable{RUX_VM_GUEST_VARIABLE, "answer", "42"},
                            Variable{RUX_VM_GUEST_VARIABLE, "spaced", "a b\tc"},
                            Variable{RUX_VM_CONFIG_RUNTIME_ONLY, "rux.test.value",
                                     "written"}}) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(FinishWithin(RuxVM_WriteVariable(vm, v.kind, v.name, v.value, 0,
                                               nullptr, nullptr),
                           bound),
              RUX_OK);
    EXPECT_EQ(ReadVariable(vm, v.kind, v.name), v.value);
  }
  /* A variable never set reads empty. */
  EXPECT_EQ(ReadVariable(vm, RUX_VM_GUEST_VARIABLE, "never"), "");
  /* The VM process's refusals reach the caller as they are. */
  EXPECT_EQ(FinishWithin(RuxVM_WriteVariable(vm, RUX_VM_CONFIG_RUNTIME_ONLY,
                                             "guestvars.sneaky", "x", 0,
                                             nullptr, nullptr),
                         bound),
            (RuxError)RUX_E_INVALID_ARG);
  EXPECT_EQ(FinishWithin(RuxVM_ReadVariable(vm, 9, "answer", 0, nullptr,
                                            nullptr),
                         bound),
            (RuxError)RUX_E_OP_NOT_SUPPORTED_ON_GUEST);

  /* Nobody logged in: a program needs a user the VM process does not lend. */
  EXPECT_EQ(FinishWithin(RuxVM_RunProgramInGuest(vm, "/bin/true", "", 0,
                                                 RUX_INVALID_HANDLE, nullptr,
                                                 nullptr),
                         bound),
            (RuxError)RUX_E_ANON_GUEST_OPERATIONS_PROHIBITED);
  EXPECT_EQ(FinishWithin(RuxVM_LogoutFromGuest(vm, nullptr, nullptr), bound),
            RUX_OK);
  /*
   * A login without a user name: the VM process decrypts the credential
   * and refuses it; the machine keeps no user.
   */
  EXPECT_EQ(FinishWithin(RuxVM_LoginInGuest(vm, "", "secret", 0, nullptr,
                                            nullptr),
                         bound),
            (RuxError)RUX_E_GUEST_USER_PERMISSIONS);
  EXPECT_EQ(FinishWithin(RuxVM_RunProgramInGuest(vm, "/bin/true", "", 0,
                                                 RUX_INVALID_HANDLE, nullptr,
                                                 nullptr),
                         bound),
            (RuxError)RUX_E_ANON_GUEST_OPERATIONS_PROHIBITED);
  /*
   * With the VM process's anonymous guest account switched on (run-time
   * settings written through the API), a program request goes on to the
   * request's own checks: a program without a path is refused.
   */
  for (const Variable &v :
       {Variable{RUX_VM_CONFIG_RUNTIME_ONLY, "rux.anonGuestAccount.name", "guest"},
        Variable{RUX_VM_CONFIG_RUNTIME_ONLY, "rux.anonGuestOperations", "TRUE"}}) {
    EXPECT_EQ(FinishWithin(RuxVM_WriteVariable(vm, v.kind, v.name, v.value, 0,
                                               nullptr, nullptr),
                           bound),
              RUX_OK);
  }
  EXPECT_EQ(FinishWithin(RuxVM_RunProgramInGuest(vm, "", "--flag", 0,
                                                 RUX_INVALID_HANDLE, nullptr,
                                                 nullptr),
                         bound),
            (RuxError)RUX_E_INVALID_ARG);
  EXPECT_EQ(FinishWithin(RuxVM_WriteVariable(vm, RUX_VM_CONFIG_RUNTIME_ONLY,
                                             "rux.anonGuestOperations", "FALSE",
                                             0, nullptr, nullptr),
                         bound),
            RUX_OK);

  /*
   * Scripts, files, directories, processes and URLs are the guest's tools'
   * work: the VM process forwards them, and wants a user first. A call
   * without its path is refused before anything is sent.
   */
  struct Forwarded {
    const char *call;
    RuxHandle job;
    RuxError error;
  };
  const RuxError noUser = RUX_E_ANON_GUEST_OPERATIONS_PROHIBITED;
  const Forwarded forwarded[] = {
      {"script",
       RuxVM_RunScriptInGuest(vm, "/bin/sh", "exit 0", 0, RUX_INVALID_HANDLE,
                              nullptr, nullptr),
       noUser},
      {"delete file", RuxVM_DeleteFileInGuest(vm, "/tmp/a", nullptr, nullptr),
       noUser},
      {"file exists", RuxVM_FileExistsInGuest(vm, "/tmp/a", nullptr, nullptr),
       noUser},
      {"rename", RuxVM_RenameFileInGuest(vm, "/tmp/a", "/tmp/b", 0,
                                         RUX_INVALID_HANDLE, nullptr, nullptr),
       noUser},
      {"temporary file", RuxVM_CreateTempFileInGuest(vm, 0, RUX_INVALID_HANDLE,
                                                     nullptr, nullptr),
       noUser},
      {"create directory",
       RuxVM_CreateDirectoryInGuest(vm, "/tmp/d", RUX_INVALID_HANDLE, nullptr,
                                    nullptr),
       noUser},
      {"delete directory",
       RuxVM_DeleteDirectoryInGuest(vm, "/tmp/d", 0, nullptr, nullptr), noUser},
      {"directory exists",
       RuxVM_DirectoryExistsInGuest(vm, "/tmp/d", nullptr, nullptr), noUser},
      {"kill", RuxVM_KillProcessInGuest(vm, 4242, 0, nullptr, nullptr), noUser},
      {"url", RuxVM_OpenUrlInGuest(vm, "http://example.invalid/", 1,
                                   RUX_INVALID_HANDLE, nullptr, nullptr),
       noUser},
      {"file without path", RuxVM_FileExistsInGuest(vm, "", nullptr, nullptr),
       RUX_E_INVALID_ARG},
      {"rename without target",
       RuxVM_RenameFileInGuest(vm, "/tmp/a", nullptr, 0, RUX_INVALID_HANDLE,
                               nullptr, nullptr),
       RUX_E_INVALID_ARG},
  };
  for (const Forwarded &f : forwarded) {
    EXPECT_EQ(FinishWithin(f.job, bound), f.error) << f.call;
  }

  EXPECT_EQ(Finish(RuxVM_PowerOff(vm, 0, nullptr, nullptr)), RUX_OK);
  EXPECT_TRUE(QorGone(config_));
  Rux_ReleaseHandle(vm);
  RuxHost_Disconnect(host);
}

} // namespace
