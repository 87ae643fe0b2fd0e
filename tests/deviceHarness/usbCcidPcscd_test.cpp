/*
 * usbCcidPcscd_test.cpp --
 *
 *    The smart-card reader on the machine's root hub against a real PC/SC
 *    service: a private pcscd (started once for the program, in its own
 *    mount namespace so that its socket and pid file land in the test's
 *    directory; the client reaches
 *    it through PCSCLITE_CSOCK_NAME) with the virtual reader driver of
 *    vpcd on a free port, and a virtual card (vicc) that connects to it.
 *    The card's insertion and removal reach the guest as slot-change
 *    notifications and a SELECT gets the card's answer. Skipped when the
 *    host lacks the daemon, the driver, the card or mount namespaces.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor/deviceRegistry/device.h"
#include "qor/devices/usb/pcscAdapter.h"
#include "qor/devices/usb/usbCcid.h"
#include "qor/workerPool.h"
#include "qor/usb/usb.h"
#include "usbLayerFixture.h"
#include "testsupport/waitUntil.h"
#include "usbPendingTransfer.h"

namespace {

const char kPcscd[] = "/usr/sbin/pcscd";
const char kDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
const char kVicc[] = "/usr/bin/vicc";
const char kUnshare[] = "/usr/bin/unshare";
/*
 * Where Debian's package puts the card's Python modules (not on the default
 * path); they import the cipher package under its old name, which a small
 * alias in the test's directory gives them.
 */
const char kViccModules[] = "/usr/lib/python3/site-packages/virtualsmartcard";

/*
 * A free port below the kernel's ephemeral range: the driver binds it only
 * when the daemon loads it, and a port from that range could meanwhile be
 * handed to any other program's outgoing connection.
 */
int
FreePort()
{
   int low = 32768;
   std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
   range >> low;
   int first = std::max(1024, low - 12000);
   int span = std::max(1, low - first);
   int start = (int)((unsigned)getpid() * 2654435761u % (unsigned)span);
   for (int i = 0; i < span; i++) {
      int port = first + (start + i) % span;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0) {
         return -1;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons((uint16_t)port);
      bool bound = bind(s, (sockaddr *)&a, sizeof a) == 0;
      close(s);
      if (bound) {
         return port;
      }
   }
   return -1;
}

/* Starts argv with its output in log; the child ends with this process. */
pid_t
Spawn(const std::vector<std::string> &argv, const std::string &log, const char *pythonPath = nullptr)
{
   pid_t pid = fork();
   if (pid == 0) {
      (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (pythonPath != nullptr) {
         setenv("PYTHONPATH", pythonPath, 1);
      }
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
         dup2(fd, 1);
         dup2(fd, 2);
      }
      std::vector<char *> args;
      for (const std::string &a : argv) {
         args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
   }
   return pid;
}

void
Stop(pid_t *pid)
{
   if (*pid > 0) {
      kill(*pid, SIGTERM);
      int status = 0;
      (void)waitpid(*pid, &status, 0);
      *pid = -1;
   }
}

/* The end of a log, for a failure's message. */
std::string
Tail(const std::string &path)
{
   std::ifstream in(path);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

/* One guest transfer in flight. */
using Pending = UsbPendingTransfer<UsbRootHub_Submit>;

class UsbCcidPcscdTest : public UsbLayerFixture {
protected:
   UsbCcidPcscdTest() : UsbLayerFixture(1) {}

   /* The daemon is started once for the program (the client keeps its socket's name). */
   static void SetUpTestSuite()
   {
      static bool started = false;
      if (started) {
         return;
      }
      started = true;
      atexit(StopDaemon);
      if (access(kPcscd, X_OK) != 0 || access(kDriver, R_OK) != 0 || access(kVicc, X_OK) != 0 ||
          access(kUnshare, X_OK) != 0) {
         skip_ = "pcscd, vpcd, vicc or unshare missing";
         return;
      }
      char templ[] = "/tmp/pq-ccid-XXXXXX";
      if (mkdtemp(templ) == nullptr) {
         skip_ = "no temporary directory";
         return;
      }
      dir_ = templ;
      std::filesystem::create_directories(dir_ + "/run");
      std::filesystem::create_directories(dir_ + "/conf");
      port_ = FreePort();
      std::ofstream conf(dir_ + "/conf/vpcd");
      conf << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << port_ << "\nLIBPATH "
           << kDriver << "\nCHANNELID " << port_ << "\n";
      conf.close();
      std::filesystem::create_directories(dir_ + "/py/Crypto");
      std::ofstream alias(dir_ + "/py/Crypto/__init__.py");
      alias << "import sys\nimport Cryptodome\nsys.modules[__name__] = Cryptodome\n";
      alias.close();
      std::string socketPath = dir_ + "/run/pcscd/pcscd.comm";
      setenv("PCSCLITE_CSOCK_NAME", socketPath.c_str(), 1);
      std::string script = "mount --bind '" + dir_ + "/run' /run && exec " + kPcscd +
                           " -f -c '" + dir_ + "/conf'";
      daemon_ = Spawn({kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                      dir_ + "/pcscd.log");
      struct stat st;
      bool up = TestSupport_WaitUntil([&] {
         int status;
         if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            return true;
         }
         return stat(socketPath.c_str(), &st) == 0;
      });
      if (!up || daemon_ < 0) {
         skip_ = "the private pcscd did not start (no mount namespace?)";
         Stop(&daemon_);
      }
   }
   static void StopDaemon()
   {
      Stop(&daemon_);
      unsetenv("PCSCLITE_CSOCK_NAME");
      if (!dir_.empty()) {
         std::error_code ec;
         std::filesystem::remove_all(dir_, ec);
      }
   }
   std::string SmartCardLine() override { return ""; }
   /* The reader sits on the machine's root hub, which carries the guest's transfers. */
   bool RootHubs() const override { return true; }
   void SetUp() override
   {
      if (!skip_.empty()) {
         GTEST_SKIP() << skip_;
      }
      UsbLayerFixture::SetUp();
   }
   void TearDown() override
   {
      Stop(&card_);
      if (skip_.empty()) {
         UsbLayerFixture::TearDown();
         WorkerPool_Exit();
      }
   }
   static UsbPipe *Pipe(UsbDevice *d, uint8_t ep) { return d->endpoints[UsbDev_EndpointSlot(ep)]; }
   std::vector<uint8_t> Exchange(UsbDevice *d, std::vector<uint8_t> message)
   {
      Pending out;
      out.Submit(Pipe(d, CCID_OUT_ENDPOINT), UsbSetup{}, std::move(message));
      EXPECT_TRUE(out.Wait());
      Pending in;
      in.Submit(Pipe(d, CCID_IN_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(300, 0));
      EXPECT_TRUE(in.Wait());
      return in.Bytes();
   }

   static std::string skip_;
   static std::string dir_;
   static int port_;
   static pid_t daemon_;
   pid_t card_ = -1;
};
std::string UsbCcidPcscdTest::skip_;
std::string UsbCcidPcscdTest::dir_;
int UsbCcidPcscdTest::port_ = -1;
pid_t UsbCcidPcscdTest::daemon_ = -1;

TEST_F(UsbCcidPcscdTest, VirtualCardThroughTheDaemon)
{
   RuxDeviceLocator reader{};
   bool listed = TestSupport_WaitUntil([&] {
      Ccid_EnumerateNow();
      RuxDeviceLocator *all = nullptr;
      int n = UsbDev_ListAll(&all);
      bool found = false;
      for (int i = 0; i < n; i++) {
         if (strncmp(all[i].name, "PQ CCID Virtual PCD", 19) == 0 && !found) {
            reader = all[i];
            found = true;
         }
      }
      free(all);
      return found;
   });
   ASSERT_TRUE(listed) << "the daemon's log:\n" << Tail(dir_ + "/pcscd.log");
   UserRecMutex_Lock(Main_GetPollLock());
   ASSERT_EQ(Usb_ConnectByAddress(&reader, false), 0);
   UserRecMutex_Unlock(Main_GetPollLock());
   UsbDevice *d = Usb_FindDevice((uint32_t)reader.id, (uint32_t)(reader.id >> 32));
   ASSERT_NE(d, nullptr);
   EXPECT_EQ(d->controller, UsbRootHub_Controller(0));
   Pending empty, inserted, removed;
   /* Requests still parked when the test stops early go back before their records. */
   struct CancelAtEnd {
      UsbDevice *d;
      ~CancelAtEnd() { Usb_CancelEndpoint(d, CCID_INTERRUPT_ENDPOINT); }
   } cancelAtEnd{d};
   {
      Pending config;
      config.Submit(d->controlPipe, UsbSetup{0, 9, 1, 0, 0}, {});
      ASSERT_TRUE(config.Wait());
   }
   empty.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   ASSERT_TRUE(empty.Wait());
   EXPECT_EQ(empty.Bytes(), (std::vector<uint8_t>{0x50, 0x02}));

   inserted.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   card_ = Spawn({kVicc, "-t", "iso7816", "-H", "127.0.0.1", "-P", std::to_string(port_)},
                 dir_ + "/vicc.log", (dir_ + "/py:" + kViccModules).c_str());
   ASSERT_TRUE(inserted.Wait(60)) << Tail(dir_ + "/vicc.log") << Tail(dir_ + "/pcscd.log") << Tail(dir_ + "/vicc.log");
   EXPECT_EQ(inserted.Bytes(), (std::vector<uint8_t>{0x50, 0x03}));

   std::vector<uint8_t> atr = Exchange(d, {CCID_ICC_POWER_ON, 0, 0, 0, 0, 0, 1, 0, 0, 0});
   ASSERT_GT(atr.size(), 10u);
   EXPECT_EQ(atr[0], CCID_DATA_BLOCK);
   EXPECT_EQ(atr[7], 0);
   /* SELECT of the master file, no file control information asked for. */
   std::vector<uint8_t> r = Exchange(d, {CCID_XFR_BLOCK, 7, 0, 0, 0, 0, 2, 0, 0, 0,
                                         0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
   ASSERT_GE(r.size(), 12u) << "bStatus " << (int)r.at(7) << " bError " << (int)r.at(8) << Tail(dir_ + "/pcscd.log") << Tail(dir_ + "/vicc.log");
   EXPECT_EQ(r[0], CCID_DATA_BLOCK);
   EXPECT_EQ(r[7], 0) << "bError " << (int)r[8];
   uint8_t sw1 = r[r.size() - 2];
   EXPECT_TRUE(sw1 == 0x90 || sw1 == 0x61) << std::hex << (int)sw1;

   removed.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   Stop(&card_);
   ASSERT_TRUE(removed.Wait(60));
   EXPECT_EQ(removed.Bytes(), (std::vector<uint8_t>{0x50, 0x02}));
}

}  // namespace
