/*
 * ruxVMConnProcess_test.cpp --
 *
 *    The message connection of a VM handle against the real VM process
 *    (pelqar-qor started on the handle's configuration file): the direct
 *    method finds the process by the pipe named after the configuration
 *    path, hands it one end of a loopback socket pair through its
 *    hand-off pipe, and the connection chain runs: the state arrives,
 *    and the readiness request is answered once the machine runs; the
 *    credential the handle keeps is wrapped again in the key the process
 *    hands out. The service method reaches the same process through the
 *    broker (the authorization service's test server as a second process
 *    hands the process one end of a socket and this process the other),
 *    and fails with 3008 when the broker is missing, refuses, or finds no
 *    process. A headless open of the running machine connects to the
 *    process's own VMDB service through the broker and mounts its tree
 *    (the process's parts "qor", "mks", "guest", "msg", "led" and
 *    "status"); the USB step of such a machine is answered by the
 *    process's own command handler.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "misc/base64.h"
#include "platform/platSocket.h"
#include "qor/testHelpers/qorProcess.h"
#include "qor/usb/usb.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxJob.h"
#include "ruxLocator/ruxLocator.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxUsb.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxVMPower.h"
#include "testHelpers/ruxLocalHostFixture.h"
#include "testHelpers/vmdbDump.h"
#include "childProcess.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

int gProcessEvents[40];

/*
 * Whether the broker reported a line starting with prefix, waiting for it
 * when it has not yet: the broker reports a hand-off after it handed the
 * socket over, so the peers may be done with each other before the line
 * is written.
 */
bool
Reported(ChildProcess &broker, const std::string &prefix)
{
   return broker.Saw(prefix) || broker.WaitForLine(prefix).compare(0, prefix.size(), prefix) == 0;
}

void
CountProcessEvent(RuxHandle, int type, RuxHandle, void *)
{
   if (type >= 0 && type < 40) {
      gProcessEvents[type]++;
   }
}

class RuxVMConnProcessTest : public RuxLocalHostFixture {
protected:
   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      memset(gProcessEvents, 0, sizeof gProcessEvents);
      cfg_ = root_->path("vm.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfg_, "config.version = \"8\"\n"
                                              "virtualHW.version = \"7\"\n"
                                              "displayName = \"Direct\"\n"
                                              "memsize = \"64\"\n"));
   }
   void TearDown() override
   {
      if (HasFailure()) {
         ADD_FAILURE() << "VM process: " << TestSupport_ReadFile(root_->path("qor.out"));
         std::error_code ec;
         for (const auto &f :
              std::filesystem::directory_iterator(root_->path("temp/pelqar-root"), ec)) {
            std::string text = TestSupport_ReadFile(f.path().string());
            ADD_FAILURE() << f.path() << ": "
                          << text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
         }
         std::string log = TestSupport_ReadFile(TestLog_Path());
         ADD_FAILURE() << "log: " << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
      }
      if (vm_ != 0) {
         Rux_ReleaseHandle(vm_);
      }
      RuxHandle_DestroyPending();
      if (qor_ > 0) {
         kill(qor_, SIGKILL);
         waitpid(qor_, nullptr, 0);
      }
      DiskLib_Exit();
      RuxLocalHostFixture::TearDown();
   }

   void MakeVM()
   {
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(r, nullptr);
      info_->configPath = strdup(cfg_.c_str());
      r->configPath = strdup(cfg_.c_str());
      vm_ = r->handle;
      for (int type : {RUX_EVENTTYPE_QOR_FINISHED_INIT, RUX_EVENTTYPE_USBDEV_CHANGED}) {
         Rux_SubscribeToEvents(vm_, type, CountProcessEvent, nullptr);
      }
   }

   void StartQor()
   {
      qor_ = QorTest_Start(*root_, {"-x", "-s", "qor.idleTimeout=120", cfg_});
      ASSERT_GT(qor_, 0);
   }

   /*
    * Opens the running machine headless through the broker, which hands
    * the granted "qor-vmdb" connection to the process's own service; vm_,
    * info_ and *vmPath (the managed path) are the opened machine's.
    */
   void OpenHeadless(std::unique_ptr<ChildProcess> *authd, std::string *vmPath)
   {
      uid_ = std::make_unique<ScopedEnv>("PELQAR_SYSTEM_UID", std::to_string(getuid()).c_str());
      *authd = std::make_unique<ChildProcess>(std::vector<std::string>{
         RUX_AUTHD_TEST_SERVER, "--pipe", "--tcp", "--service-peer",
         std::string(RUX_LOCAL_QOR_VMDB_SERVICE) + "-" + std::to_string(qor_),
         RUX_LOCAL_QOR_VMDB_SERVICE, "--handoff-vm", PipeWordPrefix()});
      ASSERT_TRUE((*authd)->Started());
      ASSERT_EQ((*authd)->WaitForLine("READY"), "READY");
      /* The direct connection is tried only while the process's pipe is up. */
      ASSERT_TRUE(PumpUntil([&] { return RuxUtil_PipeAvailable(0, cfg_.c_str()); }));
      RuxHandle job = RuxVMOpenInternal(host_, cfg_.c_str(),
                                        RUX_VMOPEN_MOUNT_VM_IN_VMDB | RUX_VMOPEN_HEADLESS, nullptr,
                                        0, nullptr, nullptr);
      ASSERT_NE(job, 0u);
      ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), RUX_OK)
         << Rux_GetErrorKind(RuxJob_GetError(job));
      Rux_ReleaseHandle(job);
      ASSERT_NE(vm_, 0u);
      void *data = nullptr;
      RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, &data);
      ASSERT_NE(r, nullptr);
      info_ = (RuxVMInfo *)data;
      ASSERT_NE(r->vmdbPath, nullptr);
      *vmPath = r->vmdbPath;
   }

   /*
    * Kills the VM process and releases the opened machine: the host
    * services let it go once it is offline, and its handle goes with it.
    * False when the handle is still there after the pump's limit.
    */
   bool KillAndRelease()
   {
      kill(qor_, SIGKILL);
      waitpid(qor_, nullptr, 0);
      qor_ = -1;
      RuxHandle vm = vm_;
      Rux_ReleaseHandle(vm_);
      vm_ = 0;
      return PumpUntil([&] {
         RuxHandle_DestroyPending();
         return RuxHandle_Lookup(vm, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
      });
   }

   /* "relative path = value" lines of the set nodes below path, in key order. */
   std::string Dump(const std::string &path) { return VmdbDumpValues(reader, path); }

   /* The word prefix of the process's pipes, as the broker forms it. */
   static std::string PipeWordPrefix()
   {
      char word[RUX_PIPE_WORD_SIZE];
      snprintf(word, sizeof word, RUX_PIPE_WORD_FORMAT, "");
      return word;
   }
   /* The start of the broker's report line of this process's hand-off request. */
   std::string HandoffRequest(int option) const
   {
      return "PIPE-REQ HANDOFF " + std::to_string(getpid()) + " " + std::to_string(option) + " " +
             cfg_ + " ";
   }

   std::string cfg_;
   std::unique_ptr<ScopedEnv> uid_;
   RuxHandle vm_ = 0;
   RuxVMInfo *info_ = nullptr;
   pid_t qor_ = -1;
};

TEST_F(RuxVMConnProcessTest, TheDirectMethodReachesTheProcessAndTheChainRunsToItsEnd)
{
   MakeVM();
   /* A credential wrapped in a key of our own, to be wrapped again in the process's key. */
   const CryptoCipher *cipher = nullptr;
   const CryptoKeyedHash *hmac = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac), CRYPTO_ERROR_SUCCESS);
   const uint8_t keyBytes[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
   CryptoKey *ours = nullptr;
   ASSERT_EQ(CryptoKey_Create(cipher, keyBytes, sizeof keyBytes, &ours), CRYPTO_ERROR_SUCCESS);
   const std::string secret = "user:pass-word";
   uint8_t *wrapped = nullptr;
   size_t wrappedLength = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(ours, hmac, (const uint8_t *)secret.data(), secret.size(),
                                      &wrapped, &wrappedLength),
             CRYPTO_ERROR_SUCCESS);
   char *text = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(wrapped, wrappedLength, &text));
   free(wrapped);
   info_->live->credentialKey = ours;
   info_->live->credentialText = text;
   StartQor();
   /* The connect thread waits for the process's pipes to appear. */
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   RuxHandle_Lock(r);
   EXPECT_EQ(RuxVMConn_StartConnect(info_, false, PLAT_INVALID_SOCKET), RUX_OK);
   RuxHandle_Unlock(r);
   /* The attempt ends after the device lists: the state came with the second request. */
   ASSERT_TRUE(PumpUntil([&] {
      return info_->live->socketConnection != nullptr && info_->live->connectRecord == nullptr;
   }));
   int64_t poweredOnAt = 0;
   EXPECT_EQ(RuxPropList_GetInt64(&r->properties, RUX_PROPERTY_VM_UPTIME, 0, &poweredOnAt),
             RUX_OK);
   /* The process's USB lists were read (its two texts, no devices). */
   EXPECT_EQ(gProcessEvents[RUX_EVENTTYPE_USBDEV_CHANGED], 1);
   /* The process's key (generation 1) now wraps the same credential. */
   EXPECT_EQ(info_->live->credentialKeyGeneration, 1u);
   ASSERT_NE(info_->live->credentialKey, nullptr);
   EXPECT_NE(info_->live->credentialKey, ours);
   ASSERT_NE(info_->live->credentialText, nullptr);
   uint8_t *decoded = nullptr;
   size_t decodedLength = 0;
   ASSERT_TRUE(Base64_DecodeAlloc(info_->live->credentialText, &decoded, &decodedLength));
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   EXPECT_EQ(CryptoKey_DecryptWithMAC(info_->live->credentialKey, hmac, decoded, decodedLength,
                                      &plain, &plainLength),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(std::string((const char *)plain, plainLength), secret);
   free(decoded);
   free(plain);
   /* The readiness request waits for the machine, which powers on (-x). */
   bool ready = false;
   for (int i = 0; i < 2 && !ready; i++) {
      ready = PumpUntil([&] { return gProcessEvents[RUX_EVENTTYPE_QOR_FINISHED_INIT] > 0; });
   }
   ASSERT_TRUE(ready);
   EXPECT_NE(info_->live->powerState & RUX_POWERSTATE_QOR_FINISHED_INIT, 0u);
   EXPECT_NE(info_->live->powerState & RUX_POWERSTATE_POWERED_ON, 0u);
}

TEST_F(RuxVMConnProcessTest, TheServiceMethodReachesTheProcessThroughTheBroker)
{
   MakeVM();
   ScopedEnv uid("PELQAR_SYSTEM_UID", std::to_string(getuid()).c_str());
   ChildProcess authd({RUX_AUTHD_TEST_SERVER, "--pipe", "--handoff-vm", PipeWordPrefix()});
   ASSERT_TRUE(authd.Started());
   ASSERT_EQ(authd.WaitForLine("READY"), "READY");
   StartQor();
   /* Only the service method: the local provider's connection parameters lead to the broker. */
   info_->host->connectMethods = RUX_VMCONN_METHOD_SERVICE;
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   RuxHandle_Lock(r);
   EXPECT_EQ(RuxVMConn_StartConnect(info_, false, PLAT_INVALID_SOCKET), RUX_OK);
   RuxHandle_Unlock(r);
   /* The attempt retries until the process's pipes are up, then the chain runs to its end. */
   ASSERT_TRUE(PumpUntil([&] {
      return info_->live->socketConnection != nullptr && info_->live->connectRecord == nullptr;
   }));
   EXPECT_EQ(gProcessEvents[RUX_EVENTTYPE_USBDEV_CHANGED], 1);
   int64_t poweredOnAt = 0;
   EXPECT_EQ(RuxPropList_GetInt64(&r->properties, RUX_PROPERTY_VM_UPTIME, 0, &poweredOnAt),
             RUX_OK);
   /* A waiting attempt asks the service to start the process (option 1). */
   EXPECT_TRUE(authd.Saw(HandoffRequest(1)));
   EXPECT_TRUE(Reported(authd, "HANDOFF-VM " + std::to_string(qor_)));
   info_->host->connectMethods = RUX_VMCONN_METHOD_DIRECT | RUX_VMCONN_METHOD_SERVICE;
}

TEST_F(RuxVMConnProcessTest, TheServiceMethodWithoutAWayToTheProcessGivesCannotConnect)
{
   MakeVM();
   ScopedEnv uid("PELQAR_SYSTEM_UID", std::to_string(getuid()).c_str());
   struct Case {
      const char *what;
      std::vector<std::string> broker;   /* its options; none: no broker runs */
   } cases[] = {
      {"no broker", {}},
      {"the broker refuses", {"--pipe", "--pipe-error", "not allowed"}},
      {"no VM process", {"--pipe", "--handoff-vm", PipeWordPrefix()}},
   };
   for (const Case &c : cases) {
      std::unique_ptr<ChildProcess> authd;
      if (!c.broker.empty()) {
         std::vector<std::string> argv{RUX_AUTHD_TEST_SERVER};
         argv.insert(argv.end(), c.broker.begin(), c.broker.end());
         authd = std::make_unique<ChildProcess>(argv);
         ASSERT_TRUE(authd->Started()) << c.what;
         ASSERT_EQ(authd->WaitForLine("READY"), "READY") << c.what;
      }
      int socket = PLAT_INVALID_SOCKET;
      void *secureSocket = nullptr;
      bool secure = true;
      EXPECT_EQ(RuxVMConn_ConnectViaService(info_, true, &socket, &secureSocket, &secure),
                RUX_E_CANNOT_CONNECT_TO_VM)
         << c.what;
      EXPECT_EQ(socket, PLAT_INVALID_SOCKET) << c.what;
      EXPECT_EQ(secureSocket, nullptr) << c.what;
      EXPECT_FALSE(secure) << c.what;
      if (authd != nullptr) {
         /* An attempt that must not wait does not ask for the process to be started. */
         EXPECT_TRUE(authd->Saw(HandoffRequest(0))) << c.what;
      }
   }
}

TEST_F(RuxVMConnProcessTest, AHeadlessOpenOfARunningMachineMountsItsTreeThroughTheBroker)
{
   StartQor();
   std::unique_ptr<ChildProcess> authd;
   std::string vmPath;
   ASSERT_NO_FATAL_FAILURE(OpenHeadless(&authd, &vmPath));
   EXPECT_TRUE(authd->Saw("SAW START " + cfg_ + " " RUX_LOCAL_QOR_VMDB_SERVICE));
   EXPECT_TRUE(Reported(*authd, "SERVICE-PEER " + std::to_string(qor_)));
   EXPECT_EQ(info_->vmFlags & (RUX_VMFLAG_QOR_VMDB_CONNECTED | RUX_VMFLAG_QOR_VMDB_HANDED_OVER),
             (uint32_t)(RUX_VMFLAG_QOR_VMDB_CONNECTED | RUX_VMFLAG_QOR_VMDB_HANDED_OVER));
   EXPECT_EQ(info_->vmFlags & RUX_VMFLAG_NOT_WATCHED, 0u);
   /* The process's own tree is under the managed path. */
   EXPECT_EQ(Get(vmPath + RUX_LOCAL_QOR_MOUNTED), "1");
   EXPECT_EQ(Get(vmPath + "qor/pid"), std::to_string(qor_));
   /* The host services mounted the process's parts that the direct connection names ... */
   std::vector<std::string> mounted;
   std::string connections = Dump("/db/connection/");
   const std::string marker = "/type/sub/mountState/val/path/#";
   for (size_t at = 0; (at = connections.find(marker, at)) != std::string::npos; at++) {
      size_t value = connections.find("/local = " + vmPath, at);
      size_t end = connections.find('\n', at);
      if (value != std::string::npos && value < end) {
         size_t start = value + strlen("/local = ") + vmPath.size();
         mounted.push_back(connections.substr(start, end - start));
      }
   }
   EXPECT_EQ(mounted, (std::vector<std::string>{"qor/", "mks/", "guest/", "msg/", "led/",
                                                "status/"}))
      << connections;
   /* ... and the process's values arrived in them. */
   EXPECT_EQ(Get(vmPath + "status"), "running");
   EXPECT_NE(Dump(vmPath + "guest/").find("caps/"), std::string::npos) << Dump(vmPath + "guest/");
   /* Once the process is gone the host services let the machine go, and the handle with it. */
   EXPECT_TRUE(KillAndRelease());
}

TEST_F(RuxVMConnProcessTest, TheUsbStepOfAMountedMachineIsAnsweredByItsProcess)
{
   StartQor();
   std::unique_ptr<ChildProcess> authd;
   std::string vmPath;
   ASSERT_NO_FATAL_FAILURE(OpenHeadless(&authd, &vmPath));
   /* The message connection's chain ends before the step: the machine runs. */
   ASSERT_TRUE(PumpUntil([&] {
      return info_->live->socketConnection != nullptr && info_->live->connectRecord == nullptr;
   }));
   uint32_t savedOptions = info_->host->hostOptions;
   info_->host->hostOptions |= RUX_HOSTOPTION_SUPPORT_USB_DEVICES;
   /* A device of the host list that this host does not have. */
   RuxDeviceLocator locator{};
   locator.id = (uint64_t)0x46d << 16 | 0xc52b;
   locator.path = 2 | 0x31 << 4;
   snprintf(locator.name, sizeof locator.name, "Mouse");
   char *text = RuxClient_FormatLocator(&locator);
   ASSERT_NE(text, nullptr);
   std::string line = text;
   free(text);
   RuxHandleRecord *r = info_->record;
   RuxHandle_Lock(r);
   ASSERT_EQ(RuxUsb_ParseLists(info_, "", (line + "\n").c_str()), RUX_OK);
   RuxDeviceInfo *usb = nullptr;
   for (int32_t i = 0; i < info_->devices.count; i++) {
      RuxDeviceInfo *d = RuxDevice_GetInfo(
         RuxHandle_Lookup(info_->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr));
      if (d != nullptr && d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
         usb = d;
      }
   }
   ASSERT_NE(usb, nullptr);
   Rux_AddRefHandle(usb->owner->handle);
   ASSERT_TRUE(RuxHandleArray_Append(&info_->usbConnect, usb->owner->handle));
   static std::vector<RuxError> results;
   results.clear();
   RuxUsb_SetStepDone([](RuxHandleRecord *, RuxError status) { results.push_back(status); });
   RuxHandle_Unlock(r);

   RuxUsb_RunConnectJob(r);
   EXPECT_TRUE(PumpUntil([&] { return !results.empty(); }));
   RuxUsb_SetStepDone(nullptr);
   info_->host->hostOptions = savedOptions;
   ASSERT_EQ(results.size(), 1u);
   /* A device the host lacks is no command error: "done", its code among the outputs. */
   EXPECT_EQ(results[0], RUX_OK);
   EXPECT_EQ(usb->flags, 0u);
   /* The one request, in the process's part of the tree, as the process answered it. */
   std::string requests = Dump(vmPath + "qor/usbCmd/");
   size_t slash = requests.find('/');
   ASSERT_NE(slash, std::string::npos) << "no request under " << vmPath;
   std::string element = vmPath + "qor/usbCmd/" + requests.substr(0, slash + 1);
   EXPECT_EQ(Get(element + "status"), "done");
   EXPECT_EQ(Get(element + "op/" RUX_USB_OP_CONNECT "/in/pattern"), line);
   EXPECT_EQ(Get(element + "op/" RUX_USB_OP_CONNECT "/in/sticky"), "1");
   EXPECT_EQ(Get(element + "op/" RUX_USB_OP_CONNECT "/out/status"),
             std::to_string(USB_NO_MATCH));
   for (size_t at = 0; at < requests.size(); at = requests.find('\n', at) + 1) {
      EXPECT_EQ(requests.compare(at, slash + 1, requests, 0, slash + 1), 0) << requests;
   }
   EXPECT_TRUE(KillAndRelease());
}

TEST_F(RuxVMConnProcessTest, WithoutAProcessTheDirectMethodGivesCannotConnect)
{
   MakeVM();
   int socket = PLAT_INVALID_SOCKET;
   EXPECT_EQ(RuxVMConn_ConnectDirect(info_, true, &socket), RUX_E_CANNOT_CONNECT_TO_VM);
   EXPECT_EQ(socket, PLAT_INVALID_SOCKET);
}

}  // namespace
