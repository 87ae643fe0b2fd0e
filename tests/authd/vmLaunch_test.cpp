/*
 * vmLaunch_test.cpp --
 *
 *    Starting a managed machine's VM process: a stand-in VM process
 *    records the argument vector it got and serves its pipe. A member of
 *    the user group starts it directly, anyone else (or anyone when the
 *    service is forced) through the authorization service's test server;
 *    a process that ends first, a service that starts nothing, a service
 *    that is not there and a pipe that another process took first each
 *    end the launch with their status. The broker hands over a connection
 *    to the machine's service, secured by a handshake when it asks for one.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "authdServer.h"
#include "certFixture.h"
#include "platform/platPipe.h"
#include "platform/platTrust.h"
#include "productState/productState.h"
#include "ssl/sockConn.h"
#include "ssl/ssl.h"
#include "testsupport/scopedEnv.h"
#include "vmcfg/vmcfgId.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

int pauses;
std::string goFile;   /* made by the first pause, when set */

void
CountPause(void)
{
   pauses++;
   if (!goFile.empty()) {
      TestSupport_WriteFile(goFile, "go");
   }
}

std::vector<std::string>
SplitRecords(const std::string &data)
{
   std::vector<std::string> out;
   size_t start = 0;
   for (size_t i = 0; i < data.size(); i++) {
      if (data[i] == '\0') {
         out.push_back(data.substr(start, i - start));
         start = i + 1;
      }
   }
   return out;
}

class VmLaunchTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      ASSERT_EQ(Start(0), 0);
      pauses = 0;
      VIRIExecSetPauseHook(CountPause);
   }
   void TearDown() override
   {
      VIRIExecSetPauseHook(nullptr);
      goFile.clear();
      ViriHostFixture::TearDown();
   }

   std::string Config(const std::string &name)
   {
      std::string path = root_->path(name);
      EXPECT_TRUE(TestSupport_WriteFile(path, "config.version = \"8\"\n"));
      return path;
   }

   std::string PipeName(const std::string &cfgPath)
   {
      char *key = VmCfg_MakeVmId(cfgPath.c_str(), viri->hostId);
      std::string name = std::string("\\\\.\\pipe\\qor") + key;
      free(key);
      return name;
   }

   VmdbError Launch(const std::string &cfgPath, const std::vector<const char *> &extra,
                    bool forceAuthd = false)
   {
      VIRIManagedVM vm = {};
      std::string copy = cfgPath;
      vm.cfgPath = copy.data();
      std::vector<const char *> args = extra;
      args.push_back(nullptr);
      VmdbError err = VMHSVMExecQOR(viri, &vm, QOR_STUB, args.data(), cfgPath.c_str(),
                                    forceAuthd, false);
      free(vm.connectionPath);
      return err;
   }

   std::vector<std::string> Expected(const std::string &cfgPath,
                                     const std::vector<std::string> &extra)
   {
      char *product = ProductState_Serialize(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                             PRODUCTSTATE_FLAG_VERSION |
                                             PRODUCTSTATE_FLAG_BUILDNUMBER);
      std::vector<std::string> argv{QOR_STUB};
      argv.insert(argv.end(), extra.begin(), extra.end());
      for (const std::string &a : {std::string("-#"), std::string(product), std::string("-@"),
                                   "pipe=" + PipeName(cfgPath) + ";", cfgPath}) {
         argv.push_back(a);
      }
      free(product);
      return argv;
   }
};

TEST_F(VmLaunchTest, AMemberStartsTheProcessWithTheArgumentsInOrder)
{
   ScopedEnv argvFile("QOR_STUB_ARGV", root_->path("argv").c_str());
   ScopedEnv served("QOR_STUB_SERVED", root_->path("served").c_str());
   const char *names[] = {"plain.qor", "with blanks/my vm.qor", "quote\"d \\\"and\\ back.qor"};
   mkdir(root_->path("with blanks").c_str(), 0755);
   for (const char *name : names) {
      SCOPED_TRACE(name);
      unlink(root_->path("argv").c_str());
      unlink(root_->path("served").c_str());
      std::string cfg = Config(name);
      ASSERT_EQ(Launch(cfg, {"-P", "-s", "qor.stdio.keep=TRUE"}), 0);
      EXPECT_EQ(SplitRecords(TestSupport_ReadFile(root_->path("argv"))),
                Expected(cfg, {"-P", "-s", "qor.stdio.keep=TRUE"}));
      EXPECT_FALSE(TestSupport_ReadFile(root_->path("served")).empty());
   }
}

TEST_F(VmLaunchTest, AProcessThatEndsFirstFailsTheLaunch)
{
   ScopedEnv mode("QOR_STUB_MODE", "exit");
   LogCapture log;
   EXPECT_EQ(Launch(Config("vm.qor"), {}), VMDB_E_PEER_LAUNCH);
   EXPECT_TRUE(log.Has("VMHSVMExecQOR: the QOR process terminated prematurely\n"));
}

TEST_F(VmLaunchTest, AProgramThatCannotStartFailsTheLaunch)
{
   VIRIManagedVM vm = {};
   std::string cfg = Config("vm.qor");
   const char *none[] = {nullptr};
   LogCapture log;
   EXPECT_EQ(VMHSVMExecQOR(viri, &vm, root_->path("missing-qor").c_str(), none, cfg.c_str(),
                           false, false), VMDB_E_PEER_LAUNCH);
   EXPECT_TRUE(log.Has("VMHSVMExecQOR: Failed to launch the QOR process: "));
}

TEST_F(VmLaunchTest, ASquatterOnThePipeIsRefused)
{
   std::string cfg = Config("vm.qor");
   std::string name = PipeName(cfg);
   PlatPipe *squatter = PlatPipe_Create(name.c_str(), 1);
   ASSERT_NE(squatter, nullptr);
   /* The squatter serves its instance; it records what a client sent it. */
   std::atomic<bool> connected{false};
   std::atomic<uint32_t> received{0};
   std::thread serve([&] {
      if (PlatPipe_WaitForClient(squatter, 60000)) {
         connected = true;
         char buffer[256];
         uint32_t got = 0;
         while (PlatPipe_Read(squatter, buffer, sizeof buffer, &got, 5000)) {
            received += got;
         }
      }
   });
   /* The started process stays until the launch has tried the squatter and paused. */
   goFile = root_->path("go");
   ScopedEnv go("QOR_STUB_GO", goFile.c_str());
   LogCapture log;
   /* The real process cannot serve the taken name and ends: nothing was sent to the squatter. */
   EXPECT_EQ(Launch(cfg, {}), VMDB_E_PEER_LAUNCH);
   EXPECT_TRUE(log.Has("is served by another process; not using it\n")) << log.Text();
   if (!connected) {
      PlatPipe *release = PlatPipe_Open(name.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      if (release != nullptr) {
         PlatPipe_Close(release);
      }
   }
   serve.join();
   EXPECT_TRUE(connected);
   EXPECT_EQ(received, 0u);
   PlatPipe_Close(squatter);
}

TEST_F(VmLaunchTest, ManagingWithTheLaunchFlagStartsTheHostsProgram)
{
   ScopedEnv argvFile("QOR_STUB_ARGV", root_->path("argv").c_str());
   ScopedEnv served("QOR_STUB_SERVED", root_->path("served").c_str());
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(), QOR_STUB), 0);
   const char *extra[] = {"-s", "x=1", nullptr};
   ASSERT_EQ(VIRI_SetQorArgs(viri, extra), 0);
   std::string cfg = Config("managed vm.qor");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_ManageVM(viri, cfg.c_str(), VIRI_VM_FLAG_LAUNCH, nullptr, nullptr, vmPath), 0);
   EXPECT_EQ(SplitRecords(TestSupport_ReadFile(root_->path("argv"))), Expected(cfg, {"-s", "x=1"}));
   EXPECT_FALSE(TestSupport_ReadFile(root_->path("served")).empty());
}

class VmLaunchServiceTest : public VmLaunchTest {
protected:
   void SetUp() override
   {
      VmLaunchTest::SetUp();
      notMember_ = std::make_unique<ScopedEnv>("PELQAR_USER_GROUP", "pq-no-such-group");
   }
   std::unique_ptr<ScopedEnv> notMember_;

   /*
    * The test server's one pipe instance can be busy for a moment after
    * it is ready (a launch then fails with the busy message): try again.
    */
   VmdbError LaunchPastBusy(const std::string &cfg, const std::vector<const char *> &extra = {})
   {
      VmdbError err = VMDB_E_MESSAGE;
      for (int i = 0; i < 200 && err == VMDB_E_MESSAGE; i++) {
         err = Launch(cfg, extra);
         const char *text = VIRI_GetLastError(viri);
         if (err != VMDB_E_MESSAGE || text == nullptr || strstr(text, "too busy") == nullptr) {
            break;
         }
      }
      return err;
   }
};

TEST_F(VmLaunchServiceTest, TheServiceStartsTheProcessForANonMember)
{
   ScopedEnv argvFile("QOR_STUB_ARGV", root_->path("argv").c_str());
   ScopedEnv served("QOR_STUB_SERVED", root_->path("served").c_str());
   auto server = AuthdServer_StartWithPipe({"--exec-start", QOR_STUB});
   VIRIExecSetPauseHook(nullptr);   /* the real pause: the service's process takes a moment */
   std::string cfg = Config("my vm.qor");
   ASSERT_EQ(LaunchPastBusy(cfg, {"-s", "a=\"b c\""}), 0);
   std::vector<std::string> expected = Expected(cfg, {"-s", "a=\"b c\""});
   expected[0] = QOR_STUB;
   EXPECT_EQ(SplitRecords(TestSupport_ReadFile(root_->path("argv"))), expected);
   EXPECT_TRUE(server->Saw("PIPE-REQ vmexec -s"));
}

TEST_F(VmLaunchServiceTest, WithoutAPipeTheWaitEndsAfterTwoHundredAttempts)
{
   auto server = AuthdServer_StartWithPipe({"--exec-reply", "OK started"});
   LogCapture log;
   EXPECT_EQ(LaunchPastBusy(Config("vm.qor")), VMDB_E_PEER_CONNECT);
   EXPECT_EQ(pauses, 200);
   EXPECT_TRUE(log.Has("VMHSVMExecQOR: Failed to connect the pipe: "));
}

TEST_F(VmLaunchServiceTest, RefusalsOfTheServiceBecomeTheUsersMessage)
{
   struct {
      const char *serverError;   /* nullptr: no service */
      const char *message;
   } cases[] = {
      {nullptr, "The Pelqar Authorization Service is not running."},
      {"no such program", "The following error occurred when starting "},
   };
   for (const auto &c : cases) {
      std::unique_ptr<ChildProcess> server;
      if (c.serverError != nullptr) {
         server = AuthdServer_StartWithPipe({"--exec-reply", std::string("ERROR ") + c.serverError});
      }
      LogCapture log;
      EXPECT_EQ(LaunchPastBusy(Config("vm.qor")), VMDB_E_MESSAGE);
      std::string lastError = VIRI_GetLastError(viri) != nullptr ? VIRI_GetLastError(viri) : "";
      EXPECT_EQ(lastError.find(c.message), 0u) << lastError;
      if (c.serverError != nullptr) {
         EXPECT_NE(lastError.find(c.serverError), std::string::npos) << lastError;
      }
      EXPECT_TRUE(log.Has("VMHSVMExecQOR failed:")) << log.Text();
      EXPECT_TRUE(log.Has(lastError.substr(0, lastError.find('\n')))) << log.Text();
   }
}

TEST_F(VmLaunchServiceTest, ThroughTheServiceTheRealVmProcessIsMountedAndPowersOn)
{
   std::unique_ptr<ChildProcess> server;
   {
      /* The processes the service starts are the product's: they may use its driver. */
      struct group *g = getgrgid(getgid());
      ASSERT_NE(g, nullptr);
      ScopedEnv own("PELQAR_USER_GROUP", g->gr_name);
      server = AuthdServer_StartWithPipe({"--exec-start", PELQAR_QOR_PROGRAM});
   }
   VIRIExecSetPauseHook(nullptr);   /* the real pause: the service's process takes a moment */
   /*
    * The request below names no command: only single-user host services
    * take one (elsewhere the launch runs as the user of a command).
    */
   Stop();
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(),
                      PELQAR_QOR_PROGRAM), 0);
   std::string cfg = root_->path("service.qor");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\nvirtualHW.version = \"7\"\n"));
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_ManageVM(viri, cfg.c_str(), 0, nullptr, nullptr, path), 0);
   std::string vmPath = path;
   std::string failure;
   LogCapture log;
   for (int attempt = 0; attempt < 50; attempt++) {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(reader, (vmPath + "qor/execState/req/#").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(reader, index, element), 0);
      std::string req = VIRISlash(element);
      ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);
      ASSERT_EQ(Vmdb_Set(reader, (req + "val").c_str(), "poweredOn"), 0);
      ASSERT_EQ(Vmdb_Set(reader, (vmPath + "qor/execState/new").c_str(), req.c_str()), 0);
      ASSERT_EQ(Vmdb_EndTransaction(reader, true), 0);
      ASSERT_TRUE(PumpUntil([&] {
         return Get(vmPath + "qor/execState/val") == "poweredOn" || Get(req + "status") == "error";
      }));
      failure = Get(req + "status/error/text");
      /* The test server's one pipe instance can be busy for a moment: try again. */
      if (Get(req + "status") != "error" || failure.find("too busy") == std::string::npos) {
         break;
      }
   }
   EXPECT_EQ(Get(vmPath + "qor/execState/val"), "poweredOn") << failure << "\n" << log.Text();
   EXPECT_EQ(Get(vmPath + "vmstate"), "online");
   EXPECT_TRUE(server->Saw("PIPE-REQ vmexec "));
   std::string pid = Get(vmPath + "qor/pid");
   long number = pid == "<none>" ? 0 : strtol(pid.c_str(), nullptr, 10);
   char exe[4096];
   ssize_t n = number > 1 ? readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1) : -1;
   if (n > 0) {
      exe[n] = '\0';
      if (std::string(exe) == PELQAR_QOR_PROGRAM) {
         kill(static_cast<pid_t>(number), SIGKILL);
      }
   }
}

TEST_F(VmLaunchTest, TheForcedServiceIsUsedEvenByAMember)
{
   ScopedEnv argvFile("QOR_STUB_ARGV", root_->path("argv").c_str());
   EXPECT_EQ(Launch(Config("vm.qor"), {}, true), VMDB_E_MESSAGE);
   EXPECT_EQ(std::string(VIRI_GetLastError(viri)),
             "The Pelqar Authorization Service is not running.");
   EXPECT_FALSE(TestSupport_ReadFile(root_->path("argv")).size() > 0);
}

TEST_F(VmLaunchTest, TheBrokerHandsOverTheServiceConnectionSecuredWhenItAsks)
{
   CertFixture certs;
   ASSERT_TRUE(certs.Make(root_->path()));
   SSL_Init(nullptr, nullptr, nullptr);
   ASSERT_TRUE(Sock_Init());
   PlatTrust_SetStorePath(certs.trustDir.c_str());
   /* The test server runs as this user, who stands for the system account here. */
   ScopedEnv system("PELQAR_SYSTEM_UID", std::to_string(getuid()).c_str());
   std::string cfg = Config("broker.qor");
   const struct {
      const char *label;
      std::vector<std::string> args;
   } cases[] = {
      {"plain", {"--tcp"}},
      {"secured", {"--tcp", "--ssl", certs.leafCert, certs.leafKey}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      auto server = AuthdServer_StartWithPipe(c.args);
      VIRIManagedVM vm = {};
      std::string copy = cfg;
      vm.cfgPath = copy.data();
      VmdbPipe *pipe = nullptr;
      VmdbError err = VMDB_E_FAIL;
      /* The server's one pipe instance can be busy for a moment: connecting tries again. */
      for (int attempt = 0; attempt < 20 && err < 0; attempt++) {
         err = VIRIBrokerConnect(viri, &vm, cfg.c_str(), false, "release", &pipe);
      }
      ASSERT_EQ(err, 0) << (VIRI_GetLastError(viri) != nullptr ? VIRI_GetLastError(viri) : "");
      ASSERT_NE(pipe, nullptr);
      /* The service phase starts only after the client's own handshake when secured. */
      EXPECT_EQ(server->WaitForLine("SERVICE"), "SERVICE");
      bool asked = false;
      for (const std::string &l : server->Lines()) {
         asked = asked || (l.compare(0, 4, "SAW ") == 0 && l.find(cfg) != std::string::npos &&
                           l.find("qor-vmdb") != std::string::npos);
      }
      EXPECT_TRUE(asked) << "the service request names the machine and its service";
      pipe->ops->release(pipe);
   }
   PlatTrust_SetStorePath(nullptr);
}

}  // namespace
