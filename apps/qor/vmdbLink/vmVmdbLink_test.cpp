/*
 * vmVmdbLink_test.cpp --
 *
 *    The VM process's VMDB link. As two real processes: the test plays the
 *    host, starts pelqar-qor with a pipe in its connection argument,
 *    connects over that pipe, mounts the VM's tree as one of its machines
 *    and reads the start values and the execution state, and sees the
 *    connection dropped when the process ends. In the test process: the
 *    connection argument's keys, requests finished with each outcome, and
 *    messages with their trimming, button sets, answers from the VM
 *    process itself (also for a message nobody attached can answer) and
 *    status texts.
 */
#include "qor/vmdbLink/vmVmdb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "misc/base64.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/deviceRegistry/device.h"
#include "qor/qorState.h"
#include "qor/stateSlots.h"
#include "qor/testHelpers/qorProcess.h"
#include "qor/tools/qorHostLink.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "ssl/broker.h"
#include "ssl/sockConn.h"
#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "testsupport/installPath.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "user/msg.h"
#include "vmdbschema/vmdbSchemaDecls.h"

// Checks the link from both of its ends. The process tests write a configuration, start the VM
// process, attach a QorHost over its pipe or a broker socket, and poll the mounted tree below
// "/vm/#1/" with RunUntil until the expected values arrive; then the process is killed or ends by
// itself and is reaped. The other tests start the link inside the test process, call its functions
// directly and read the result back through client_, a second context that stands for the host.
// Where a link call blocks until the host answers, the answer is queued as a poll callback
// beforehand.
extern char **environ;

namespace {

std::string
WriteConfig(const TempRoot &root, const std::string &name)
{
   std::string path = root.path(name);
   // The temporary stream is destroyed at the end of this statement, so the text is flushed and
   // the file closed before a process is started on it.
   std::ofstream(path) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n";
   return path;
}

/* "<element>/<rel>" of an element path as VMDB hands it out. */
std::string
Child(const char *element, const std::string &rel)
{
   // An element path may come with or without its closing slash, and both forms give the same
   // result: "a" and "a/" with "key" become "a/key". An empty rel yields the path with exactly one
   // closing slash, ready for names to be appended. The element must not be empty, since back()
   // needs a character.
   std::string e = element;
   return e + (e.back() == '/' ? "" : "/") + rel;
}

/*
 * The test process's poll loop for one test: started when none runs and
 * ended with the test, so that no later test of the program finds it.
 * Declared first in a fixture, it outlives the fixture's other members.
 */
struct TestPoll {
   TestPoll() : started(!Poll_IsInitialized())
   {
      if (started) {
         Poll_InitDefault();
      }
   }
   ~TestPoll()
   {
      if (started) {
         Poll_Exit();
      }
   }
   // A copy would carry the same started value and call Poll_Exit a second time.
   TestPoll(const TestPoll &) = delete;
   TestPoll &operator=(const TestPoll &) = delete;
   const bool started;
};

/* Runs the poll loop of the test process until done() holds (at most 30 s). */
bool
RunUntil(const std::function<bool()> &done)
{
   return QorHost_RunUntil(done, 30);
}

/*
 * The -# text a launcher of build `build` hands over: this program's
 * product, name and version, and that build (none when build is -1).
 */
std::string
LauncherProduct(int64_t build = ProductState_GetBuildNumber(), const char *version = nullptr)
{
   // When a version is given, the program's own is left out of the serialised text and the given
   // one is appended by hand, so the text names one version. LauncherProduct(-1, "9.9.9") ends in
   // "version=9.9.9;" and has no build entry.
   char *own = ProductState_Serialize(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                      (version == nullptr ? PRODUCTSTATE_FLAG_VERSION : 0));
   std::string text = own != nullptr ? own : "";
   free(own);
   if (version != nullptr) {
      text += std::string("version=") + version + ";";
   }
   if (build >= 0) {
      text += "buildnumber=" + std::to_string(build) + ";";
   }
   return text;
}

/* The host side: its own database with the VM tree, connected to one VM process. */
class QorHost : public QorHostLink {
public:
   // EXPECT_TRUE is used because the ASSERT macros return from the function, which a constructor
   // does not allow. A failed Init is therefore reported, and the test goes on to its next check.
   QorHost() { EXPECT_TRUE(Init()); }
   bool Connect(const std::string &pipeName) { return QorHostLink::Connect(pipeName, 30); }
};

/* pelqar-qor started with its output in files of the root. */
pid_t
StartQor(const TempRoot &root, const std::vector<std::string> &args)
{
   return QorTest_Start(root, args);
}

int
WaitExit(pid_t pid)
{
   // A process ended by a signal has no exit status and yields -1, which is what the tests expect
   // after SIGKILL. An exit status is seen as one byte, so a process that exits with -18 is
   // reported as 238.
   int status = 0;
   EXPECT_EQ(pid, waitpid(pid, &status, 0));
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Base of the tests that start a separate process. root_ serves a whole test; a test that wants
// fresh files and logs for each of its cases makes a TempRoot of its own inside the loop.
class VmVmdbLinkProcessTest : public ::testing::Test {
protected:
   TestPoll poll_;
   TempRoot root_;
};

TEST_F(VmVmdbLinkProcessTest, TheHostReadsTheStartValuesOverThePipeAndSeesTheProcessGo)
{
   struct Case {
      const char *what;
      std::vector<std::string> options;
      const char *execState;
      const char *idle;
   };
   const Case cases[] = {
      {"left off", {"-#", LauncherProduct()}, "poweredOff", "1"},
      {"powered on at start", {"-x", "-#", LauncherProduct()}, "poweredOn", "0"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::string config = WriteConfig(root, "vm.qor");
      // The file is made read-only so that the process has to report it: the readOnlyCfg node is
      // expected to be "1" further down.
      ASSERT_EQ(0, chmod(config.c_str(), 0444));
      // The test process's pid in the pipe name keeps test programs that run at the same time from
      // meeting on one pipe.
      std::string pipeName = "\\\\.\\pipe\\qor-link-" + std::to_string(getpid());
      std::vector<std::string> args = c.options;
      // The configuration path goes last, after the options, as in the other command lines of
      // these tests.
      for (const std::string &a : {std::string("-@"), "pipe=" + pipeName + ";", std::string("-s"),
                                   std::string("qor.idleTimeout=60"), config}) {
         args.push_back(a);
      }
      pid_t child = StartQor(root, args);
      ASSERT_GT(child, 0);
      QorHost host;
      ASSERT_TRUE(host.Connect(pipeName)) << TestSupport_ReadFile(root.path("qor.out"));
      // The three values may arrive one after the other, so they are awaited together. The start
      // time is the last of the start values to matter here: once it is no longer "0", the
      // configuration values can be checked without waiting again.
      EXPECT_TRUE(RunUntil([&] {
         return host.Get("/vm/#1/qor/idle") == c.idle &&
                host.Get("/vm/#1/qor/execState/val") == c.execState &&
                host.Get("/vm/#1/qor/startTime") != "0";
      })) << host.Get("/vm/#1/qor/execState/val");
      EXPECT_EQ(host.Get("/vm/#1/qor/pid"), std::to_string(child));
      EXPECT_EQ(host.Get("/vm/#1/cfgPath"), config);
      EXPECT_EQ(host.Get("/vm/#1/qor/readOnlyCfg"), "1");
      EXPECT_EQ(host.Get("/vm/#1/present"), "1");
      /* The configuration is published at start, before the start time. */
      EXPECT_EQ(host.Get("/vm/#1/qor/cfgVersion"), "8");
      EXPECT_EQ(host.Get("/vm/#1/qor/hwVersion"), "7");
      /* With the host attached the process asks it for its key ring once, before loading. */
      EXPECT_EQ(host.keyRequests(), 1);

      /* The process goes: the host's connection record keeps the error. */
      ASSERT_EQ(0, kill(child, SIGKILL));
      // -1 confirms that the signal ended the process and that it did not exit by itself
      // beforehand.
      EXPECT_EQ(-1, WaitExit(child));
      std::string lastError = host.record() + "lastError";
      EXPECT_TRUE(RunUntil([&] {
         std::string v = host.Get(lastError);
         return v != "0" && v != "";
      })) << host.Get(lastError);
   }
}

/*
 * The pipe takes connections while the process is still making its
 * host-link pair: a host that connects the moment it can waits in the
 * handshake, is served, and finds the public key beside the start values.
 */
TEST_F(VmVmdbLinkProcessTest, AHostThatConnectsWhileTheKeyIsMadeIsServedWithIt)
{
   std::string config = WriteConfig(root_, "vm.qor");
   std::string pipeName = "\\\\.\\pipe\\qor-early-" + std::to_string(getpid());
   pid_t child = StartQor(root_, {"-#", LauncherProduct(), "-@", "pipe=" + pipeName + ";", "-s",
                                  "qor.idleTimeout=60", config});
   ASSERT_GT(child, 0);
   {
      // The inner scope ends the host's connection before the process is killed.
      QorHost host;
      ASSERT_TRUE(host.Connect(pipeName)) << TestSupport_ReadFile(root_.path("qor.out"));
      ASSERT_TRUE(RunUntil([&] { return host.Get("/vm/#1/qor/pid") == std::to_string(child); }));
      // The key is read once, with no wait of its own: as soon as the pid is visible, the key has
      // to be there as well.
      std::string published = host.Get("/vm/#1/qor/security/publicKey");
      EXPECT_NE(published.find("PUBLIC KEY"), std::string::npos) << published;
   }
   ASSERT_EQ(0, kill(child, SIGKILL));
   EXPECT_EQ(-1, WaitExit(child));
}

/*
 * The host is an ordinary peer of the VM process: of the published
 * configuration it reads the remote display's settings but not the key
 * derived from its password, and the raw mirror lists no entry that holds
 * a key or a password.
 */
TEST_F(VmVmdbLinkProcessTest, APeerReadsNoSecretOfThePublishedConfiguration)
{
   std::string config = root_.path("vm.qor");
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                            "RemoteDisplay.vnc.enabled = \"TRUE\"\n"
                            "RemoteDisplay.vnc.port = \"5917\"\n"
                            "RemoteDisplay.vnc.password = \"hunter22\"\n"
                            "RemoteDisplay.vnc.key = \"c2VjcmV0\"\n";
   std::string pipeName = "\\\\.\\pipe\\qor-secrets-" + std::to_string(getpid());
   pid_t child = StartQor(root_, {"-#", LauncherProduct(), "-@", "pipe=" + pipeName + ";", "-s",
                                  "qor.idleTimeout=60", config});
   ASSERT_GT(child, 0);
   QorHost host;
   ASSERT_TRUE(host.Connect(pipeName)) << TestSupport_ReadFile(root_.path("qor.out"));
   const std::string val = "/vm/#1/qor/cfgState/val/";
   // Waiting for the start time as well as the port means that the publication has finished. A
   // check that an entry is missing would prove nothing while entries could still arrive.
   ASSERT_TRUE(RunUntil([&] {
      return host.Get(val + "vnc/port") == "5917" && host.Get("/vm/#1/qor/startTime") != "0";
   })) << host.Get(val + "vnc/port");
   EXPECT_EQ(host.Get(val + "vnc/enabled"), "1");
   // The node itself must not exist; an empty value would not be enough.
   EXPECT_NE(Vmdb_Exists(host.ctx(), (val + "vnc/key").c_str()), VMDB_S_OK)
      << host.Get(val + "vnc/key");

   std::map<std::string, std::string> raw;
   char element[VMDB_PATH_SIZE];
   // The first call takes the array path and yields the first element; the calls in the loop pass
   // the element both as the place to go on from and as the place for the result. Any result other
   // than VMDB_S_OK ends the walk.
   VmdbError err =
      Vmdb_GetNextSibling(host.ctx(), "/vm/#1/qor/rawCfgState/val/all/#", element);
   while (err == VMDB_S_OK) {
      raw[host.Get(Child(element, "key"))] = host.Get(Child(element, "value"));
      err = Vmdb_GetNextSibling(host.ctx(), element, element);
   }
   // Finding the port shows that the mirror was really read, so the zero counts below cannot come
   // from an empty list.
   EXPECT_EQ(raw["RemoteDisplay.vnc.port"], "5917");
   EXPECT_EQ(raw.count("RemoteDisplay.vnc.password"), 0u);
   EXPECT_EQ(raw.count("RemoteDisplay.vnc.key"), 0u);
   // The values are searched too, which would find a secret that was listed under some other name.
   for (const auto &[key, value] : raw) {
      EXPECT_EQ(value.find("hunter22"), std::string::npos) << key;
      EXPECT_EQ(value.find("c2VjcmV0"), std::string::npos) << key;
   }
   ASSERT_EQ(0, kill(child, SIGKILL));
   EXPECT_EQ(-1, WaitExit(child));
}

/*
 * Carries the bytes of one connection between a pipe it serves and the
 * VM process's pipe, on two threads, keeping what the host sent. The
 * served pipe exists only once the VM process's pipe is open, so that the
 * host's handshake, bounded in time, starts no earlier than it would on a
 * direct connection.
 */
class PipeRelay {
public:
   PipeRelay(const std::string &served, const std::string &target)
      : served_(served), target_(target)
   {
      // The thread starts in the constructor's body, when the members it uses, the ones declared
      // after stop_ included, have been initialised.
      accept_ = std::thread([this] {
         // The target may not exist yet, so opening it is repeated with a bounded wait in between.
         // stop_ is looked at on each round, which lets the destructor end a relay whose target
         // never appears.
         while (!stop_ && client_ == nullptr) {
            client_ = PlatPipe_Open(target_.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
            if (client_ == nullptr) {
               (void)PlatPipe_WaitNamed(target_.c_str(), 100);
            }
         }
         if (stop_) {
            return;
         }
         server_ = PlatPipe_Create(served_.c_str(), 1);
         EXPECT_NE(server_, nullptr);
         // The wait for the client is cut into short pieces for the same reason: a relay nobody
         // connects to must still notice stop_.
         while (!stop_ && server_ != nullptr && !PlatPipe_WaitForClient(server_, 100)) {
         }
         if (stop_ || server_ == nullptr) {
            return;
         }
         // One thread carries the process's replies back to the host and keeps nothing, while this
         // one carries the host's bytes forward and records them in sent_. Joining the second
         // thread here means that once accept_ has been joined, neither direction is running.
         std::thread back([this] { Carry(client_, server_, nullptr); });
         Carry(server_, client_, &sent_);
         back.join();
      });
   }
   ~PipeRelay()
   {
      // The order matters: raise the flag, wait for the threads, then close the pipes. Closing
      // first would take the pipes away from threads that may still be reading or writing them.
      stop_ = true;
      accept_.join();
      PlatPipe_Close(client_);
      PlatPipe_Close(server_);
   }
   std::string Sent()
   {
      // The relay thread appends to sent_ while the test asks for it, so a copy is returned under
      // the lock.
      std::lock_guard<std::mutex> g(lock_);
      return sent_;
   }

private:
   void Carry(PlatPipe *from, PlatPipe *to, std::string *kept)
   {
      char buf[4096];
      while (!stop_) {
         uint32_t got = 0, written = 0;
         // The read gives up after a short time so that the loop can look at stop_. A time-out is
         // the ordinary case on a quiet connection and only starts the next round.
         if (!PlatPipe_Read(from, buf, sizeof buf, &got, 100)) {
            if (PlatError_GetLast() != 121) {   /* anything but the time-out ends the relay */
               return;
            }
            continue;
         }
         if (kept != nullptr) {
            // The bytes are recorded before they are passed on. Whatever the VM process has
            // reacted to is therefore already in sent_, and the password test relies on this when
            // it reads the record right after the process's answer.
            std::lock_guard<std::mutex> g(lock_);
            kept->append(buf, got);
         }
         if (got > 0 && !PlatPipe_Write(to, buf, got, &written, 5000)) {
            return;
         }
      }
   }

   std::string served_;
   std::string target_;
   PlatPipe *server_ = nullptr;
   PlatPipe *client_ = nullptr;
   std::atomic<bool> stop_{false};
   std::mutex lock_;
   std::string sent_;
   std::thread accept_;
};

/*
 * A password change as the host hands it over, watched on the wire
 * between the host and the VM process: sealed to the key the process
 * published, neither password nor its Base64 crosses, and the process
 * opens both.
 */
TEST_F(VmVmdbLinkProcessTest, APasswordChangeCrossesTheWireSealed)
{
   std::string config = WriteConfig(root_, "vm.qor");
   std::string pipeName = "\\\\.\\pipe\\qor-wire-" + std::to_string(getpid());
   pid_t child = StartQor(root_, {"-#", LauncherProduct(), "-@", "pipe=" + pipeName + ";", "-s",
                                  "qor.idleTimeout=60", config});
   ASSERT_GT(child, 0);
   // The process serves pipeName and the relay serves a second name. The host connects to the
   // second one, so its traffic has to pass through the relay.
   std::string relayName = pipeName + "-relay";
   PipeRelay relay(relayName, pipeName);
   {
      QorHost host;
      ASSERT_TRUE(host.Connect(relayName)) << TestSupport_ReadFile(root_.path("qor.out"));
      ASSERT_TRUE(RunUntil([&] { return host.Get("/vm/#1/qor/startTime") != "0"; }));
      // The host seals its values to this key, so the key has to be there before Seal is called.
      ASSERT_NE(host.Get("/vm/#1/qor/security/publicKey"), "");
      const std::string start = "/vm/#1/qor/security/passwordChangeStart/";
      const char *passwords[] = {"old-Secret-1", "new-Secret-2"};
      // Both sealed values and the toggle are set in one transaction, with the toggle last, so
      // that the change is announced together with the values it refers to.
      ASSERT_EQ(0, Vmdb_BeginTransaction(host.ctx()));
      for (int i = 0; i < 2; i++) {
         char *text = nullptr;
         // The length includes the terminating zero, so the process receives a complete C string
         // when it opens the value.
         ASSERT_TRUE(host.Seal(passwords[i], strlen(passwords[i]) + 1, &text));
         ASSERT_EQ(0, Vmdb_Set(host.ctx(), (start + (i == 0 ? "oldPassword" : "newPassword")).c_str(),
                               text));
         free(text);
      }
      ASSERT_EQ(0, Vmdb_SetBool(host.ctx(), (start + "toggle").c_str(), true));
      ASSERT_EQ(0, Vmdb_EndTransaction(host.ctx(), true));
      // The completion toggle is the process's answer. Once it is seen, the whole request has
      // passed through the relay and the record can be examined.
      EXPECT_TRUE(RunUntil([&] {
         return host.Get("/vm/#1/qor/security/passwordChangeComplete/toggle") == "1";
      }));
      std::string wire = relay.Sent();
      // The node name is expected in the record in readable form. This shows that the request was
      // captured, and without it the searches below would also succeed on an empty record.
      EXPECT_NE(wire.find("passwordChangeStart"), std::string::npos);
      for (const char *p : passwords) {
         char *plain = nullptr;
         // The encoding covers the same bytes that were sealed, terminator included, so it is the
         // text that would have crossed had the value only been encoded.
         ASSERT_TRUE(Base64_EasyEncode((const uint8_t *)p, strlen(p) + 1, &plain));
         EXPECT_EQ(wire.find(p), std::string::npos) << p;
         EXPECT_EQ(wire.find(plain), std::string::npos) << plain;
         free(plain);
      }
   }
   ASSERT_EQ(0, kill(child, SIGKILL));
   EXPECT_EQ(-1, WaitExit(child));
   // Read after the process has been reaped, so its log is complete. The line would mean that a
   // value arrived that the process could not open.
   EXPECT_EQ(TestSupport_ReadLogsBelow(root_.path()).find("does not open with the host-link key"),
             std::string::npos);
}

TEST_F(VmVmdbLinkProcessTest, ALauncherOfAnotherBuildCannotPowerOnWhileItsInterfaceIsAttached)
{
   // The launcher's build is derived from the program's own, as own + 1, so the two differ
   // whatever build the test runs in.
   const uint32_t own = ProductState_GetBuildNumber();
   const std::string ownText =
      std::string("version ") + ProductState_GetVersion() + " (build " + std::to_string(own) + ")";
   const struct {
      const char *what;
      std::string product;
      std::string launcherLine;
      std::string launcherText;
   } cases[] = {
      {"another build", LauncherProduct(own + 1, "9.9.9"),
       "launcher build " + std::to_string(own + 1) + ".",
       "version 9.9.9 (build " + std::to_string(own + 1) + ")"},
      {"no build", LauncherProduct(-1, "9.9.9"), "launcher build -1.",
       "version 9.9.9 (build -1)"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::string config = WriteConfig(root, "vm.qor");
      std::string pipeName = "\\\\.\\pipe\\qor-build-" + std::to_string(getpid());
      pid_t child = StartQor(root, {"-x", "-#", c.product, "-@", "pipe=" + pipeName + ";", "-s",
                                    "qor.idleTimeout=60", config});
      ASSERT_GT(child, 0);
      /*
       * The host's connection is the attached interface; the process may end before
       * the mount is answered.
       */
      QorHost host;
      (void)host.Connect(pipeName);
      /*
       * The power-on at start is refused, and the process ends with the machine off and
       * an exit status that says the power-on failed.
       */
      int status = -1;
      // Remembers a power-on seen at any turn of the loop, even if the state had changed back by
      // the time the process ended.
      bool poweredOn = false;
      // waitpid is polled with WNOHANG, where it returns 0 while the child runs. A blocking wait
      // would stop the poll loop, and with it the host's side of the connection.
      EXPECT_TRUE(RunUntil([&] {
         poweredOn = poweredOn || host.Get("/vm/#1/qor/execState/val") == "poweredOn";
         return waitpid(child, &status, WNOHANG) == child;
      }));
      // The exit status 1 tells the refused power-on from an ordinary end with 0 and from an end
      // by a signal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_FALSE(poweredOn);
      std::string logged = TestSupport_ReadLogsBelow(root.path());
      EXPECT_NE(logged.find("QOR: build " + std::to_string(own) + ", " + c.launcherLine),
                std::string::npos) << logged;
      size_t posted = logged.find("cannot power on this virtual machine: its user interface is " +
                                  c.launcherText + ", this virtual machine process " + ownText);
      EXPECT_NE(posted, std::string::npos) << logged;
      // The log has no line about the power-on table, so the refusal came before the modules were
      // powered on.
      EXPECT_EQ(logged.find("module power-on table"), std::string::npos) << logged;
   }
}

TEST_F(VmVmdbLinkProcessTest, AnEncryptedConfigurationLoadsWithTheKeyRingTheHostHandsOver)
{
   /* A machine whose configuration only the host's key ring opens. */
   KeyLocatorState *hostRing = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &hostRing));
   KeyLocator_EnableCache(hostRing);
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddServerKey(ring, key, hostRing), 0);
   CryptoKey_Release(key);
   std::string config = root_.path("vm.qor");
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                                         "memsize = \"64\"\n", 0, false));
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   ASSERT_TRUE(Dictionary_Write(d, config.c_str()));
   Dictionary_Destroy(d);
   KeySafeUserRing_Destroy(ring);
   // The setting's name must not be readable in the file. This makes certain that the file was
   // written encrypted; a plain one would load in both passes below.
   ASSERT_EQ(TestSupport_ReadFile(config).find("memsize"), std::string::npos);

   // Both passes use the same file and the same pipe name, so the first process has to be gone
   // before the second one starts. That is why the first pass kills and reaps it.
   for (bool withKey : {true, false}) {
      SCOPED_TRACE(withKey);
      std::string pipeName = "\\\\.\\pipe\\qor-keys-" + std::to_string(getpid());
      pid_t child = StartQor(root_, {"-#", LauncherProduct(), "-@", "pipe=" + pipeName + ";",
                                     "-s", "qor.idleTimeout=60", config});
      ASSERT_GT(child, 0);
      QorHost host;
      // The ring has to be in place before the connection is made, because the process asks for it
      // once and does so before it loads the configuration.
      if (withKey) {
         ASSERT_TRUE(host.SetKeyRing(hostRing));
      }
      ASSERT_TRUE(host.Connect(pipeName)) << TestSupport_ReadFile(root_.path("qor.out"));
      if (withKey) {
         /* Loaded: the process goes on to publish its start values. */
         EXPECT_TRUE(RunUntil([&] { return host.Get("/vm/#1/qor/startTime") != "0"; }))
            << TestSupport_ReadFile(root_.path("qor.out"));
         EXPECT_EQ(host.keyRequests(), 1);
         ASSERT_EQ(0, kill(child, SIGKILL));
         EXPECT_EQ(-1, WaitExit(child));
      } else {
         /* The host's ring has no key for it: the file does not load (-18). */
         EXPECT_TRUE(RunUntil([&] { return host.keyRequests() == 1; }));
         // 238 is the byte left of -18, since 256 - 18 = 238. The process ends by itself here, so
         // no signal is sent.
         EXPECT_EQ(238, WaitExit(child)) << TestSupport_ReadFile(root_.path("qor.out"));
      }
   }
   KeyLocator_FreeState(hostRing);
}

TEST_F(VmVmdbLinkProcessTest, APipeNameTooLongStartsWithoutAHostConnection)
{
   std::string config = WriteConfig(root_, "vm.qor");
   // One character more than the 259 that KeysOfTheConnectionArgument shows to be kept. The entry
   // is dropped, and the process runs without a host until its idle time of 1 ends it with status
   // 0.
   std::string name(260, 'p');
   pid_t child = StartQor(root_, {"-@", "pipe=" + name + ";", "-s", "qor.idleTimeout=1", config});
   ASSERT_GT(child, 0);
   EXPECT_EQ(0, WaitExit(child)) << TestSupport_ReadFile(root_.path("qor.out"));
}

/* What a shell command prints (its first line). */
std::string
CommandLine(const std::string &command)
{
   // The result is empty when the command cannot be started or prints nothing. The line ending is
   // removed, so the text can be used inside a longer one; a line beyond 511 characters is cut.
   std::string out;
   FILE *f = popen(command.c_str(), "r");
   if (f != nullptr) {
      char line[512];
      if (fgets(line, sizeof line, f) != nullptr) {
         out = line;
      }
      pclose(f);
   }
   while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
      out.pop_back();
   }
   return out;
}

/*
 * A client socket that the VM process's broker service took (TLS when
 * tls; the caller makes the handshake), not yet a VMDB connection; NULL,
 * with a test failure, when the service does not take it.
 */
SSLSock *
BrokerSocket(const TempRoot &root, pid_t child, bool tls)
{
   // Opens the broker pipe named after the child, makes a connected pair of sockets and sends one
   // of them through the pipe to the child. The other end is returned, wrapped but with no
   // handshake made.
   PlatPipe *pipe = nullptr;
   uint32_t pid = 0;
   EXPECT_EQ(Pipe_OpenPeer(("qor-vmdb-" + std::to_string(child)).c_str(), "qor-vmdb", &pipe, &pid,
                           30000),
             PIPE_PEER_OK)
      << TestSupport_ReadFile(root.path("qor.out"));
   // The pipe's owner has to be the child itself; a leftover process serving the same name would
   // show up here.
   EXPECT_EQ(pid, (uint32_t)child);
   PlatSocket accepted = PLAT_INVALID_SOCKET;
   PlatSocket connecting = PLAT_INVALID_SOCKET;
   if (pipe == nullptr || !Sock_CreateLoopbackPair(&accepted, &connecting)) {
      ADD_FAILURE() << "no broker pipe or no socket pair";
      PlatPipe_Close(pipe);
      return nullptr;
   }
   int sent = Sock_SendToProcess(pipe, accepted, "qor-vmdb", nullptr, tls, false, "", pid);
   EXPECT_EQ(0, sent);
   // Once sent, the process works with its own handle to this socket, so the local one is closed
   // whether or not the sending succeeded.
   PlatSocket_Close(accepted);
   PlatPipe_Close(pipe);
   // On failure nobody is at the other end, so the remaining socket is closed here. On success it
   // passes into the SSLSock that the caller receives.
   if (sent != 0) {
      PlatSocket_Close(connecting);
      return nullptr;
   }
   return SSLSock_Alloc(connecting, true);
}

TEST_F(VmVmdbLinkProcessTest, BrokerClientsMountTheTreeOverPlainAndSslSockets)
{
   /* The process certificate, made for the test, where the installation keeps it. */
   TestSupport_SetInstallPath("C:\\Pelqar");
   std::string sslDir = root_.path("drives/c/Pelqar/ssl");
   std::filesystem::create_directories(sslDir);
   std::string cert = sslDir + "/voz.crt";
   std::string key = sslDir + "/voz.key";
   ASSERT_EQ(0, system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                        " -keyout '" + key + "' -out '" + cert + "' 2>/dev/null").c_str()));
   std::string fingerprint = CommandLine("openssl x509 -noout -fingerprint -sha1 -in '" + cert +
                                         "'");
   // openssl prints a label, an equals sign and the digest; the part after the sign is what the
   // check record takes.
   fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
   SSL_Init(nullptr, nullptr, nullptr);
   ASSERT_TRUE(Sock_Init());

   std::string config = WriteConfig(root_, "vm.qor");
   // The pipe name is too long to be kept, so the process has no pipe host and the tree can be
   // reached through the broker service alone.
   pid_t child = StartQor(root_, {"-@", "pipe=" + std::string(260, 'p') + ";", "-s",
                                  "qor.idleTimeout=60", config});
   ASSERT_GT(child, 0);
   for (bool tls : {false, true}) {
      SCOPED_TRACE(tls ? "TLS" : "plain");
      SSLSock *sock = BrokerSocket(root_, child, tls);
      ASSERT_NE(sock, nullptr);
      if (tls) {
         /* The VM process serves its own certificate, pinned by its thumbprint. */
         SSLCheckRecord check = {};
         snprintf(check.thumbprint, sizeof check.thumbprint, "%s", fingerprint.c_str());
         // The expected thumbprint comes from the file made above, so the handshake succeeds only
         // if the process presents that very certificate. It has to be finished before Attach
         // starts VMDB traffic on the socket.
         ASSERT_TRUE(SSLSock_ConnectChecked(sock, &check)) << check.errorText;
      }
      QorHost host;
      ASSERT_TRUE(host.Attach(reinterpret_cast<uintptr_t>(sock), true));
      EXPECT_TRUE(RunUntil([&] { return host.Get("/vm/#1/qor/pid") == std::to_string(child); }))
         << host.Get("/vm/#1/qor/pid");
   }
   ASSERT_EQ(0, kill(child, SIGKILL));
   EXPECT_EQ(-1, WaitExit(child));
}

/*
 * A powered-on machine with no host attached powers off once the idle
 * time passes without one and the process ends with status 0: when no
 * host ever came, when its pipe host went, and when a broker client (a
 * connection that no watch follows) that was there as the pipe host went
 * goes as well.
 */
TEST_F(VmVmdbLinkProcessTest, APoweredOnMachineWithoutAHostPowersOffAfterTheIdleTime)
{
   SSL_Init(nullptr, nullptr, nullptr);
   ASSERT_TRUE(Sock_Init());
   enum Hosts { NO_HOST, PIPE_HOST, PIPE_HOST_AND_BROKER_CLIENT };
   struct Case {
      const char *what;
      Hosts hosts;
   };
   const Case cases[] = {
      {"no host ever attaches", NO_HOST},
      {"the pipe host goes", PIPE_HOST},
      {"the pipe host goes, then the broker client that stayed", PIPE_HOST_AND_BROKER_CLIENT},
   };
   const std::string attached = "QOR: a host is attached; the machine goes on.";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      std::string config = WriteConfig(root, "vm.qor");
      std::string pipeName = "\\\\.\\pipe\\qor-nohost-" + std::to_string(getpid());
      std::vector<std::string> args = {"-x", "-#", LauncherProduct(), "-s", "qor.idleTimeout=1"};
      // Without a host the connection argument is left out altogether, so the process has nothing
      // to wait for.
      if (c.hosts != NO_HOST) {
         args.insert(args.end(), {"-@", "pipe=" + pipeName + ";"});
      }
      args.push_back(config);
      pid_t child = StartQor(root, args);
      ASSERT_GT(child, 0);
      QorTestReaper reaper{child};
      int status = -1;
      bool reaped = false;
      // The result is latched because a child can be reaped only once: a second waitpid for the
      // same pid would fail, and the test would wait for an end that has already happened. status
      // keeps the value from the first success.
      auto ended = [&] {
         reaped = reaped || waitpid(child, &status, WNOHANG) == child;
         return reaped;
      };
      if (c.hosts != NO_HOST) {
         // Held by pointer so that the connection can be dropped in the middle of the test with
         // reset().
         auto host = std::make_unique<QorHost>();
         ASSERT_TRUE(host->Connect(pipeName)) << TestSupport_ReadFile(root.path("qor.out"));
         // The machine has to be powered on before the host goes, since the test is about a
         // running machine that loses its host.
         ASSERT_TRUE(RunUntil([&] { return host->Get("/vm/#1/qor/execState/val") == "poweredOn"; }))
            << TestSupport_ReadLogsBelow(root.path());
         std::unique_ptr<QorHost> client;
         // The broker client joins while the pipe host is still connected. Its reading of the pid
         // shows that its connection works before it becomes the last one.
         if (c.hosts == PIPE_HOST_AND_BROKER_CLIENT) {
            SSLSock *sock = BrokerSocket(root, child, false);
            ASSERT_NE(sock, nullptr);
            client = std::make_unique<QorHost>();
            ASSERT_TRUE(client->Attach(reinterpret_cast<uintptr_t>(sock), true));
            ASSERT_TRUE(RunUntil([&] {
               return client->Get("/vm/#1/qor/pid") == std::to_string(child);
            }));
         }
         host.reset();
         if (client != nullptr) {
            /* The broker client keeps the machine on past the idle time, until it goes too. */
            ASSERT_TRUE(RunUntil([&] {
               // The wait also stops when the process ends, so a machine that wrongly powered off
               // is reported at once by the ASSERT_FALSE below and not after the full 30 seconds.
               return ended() ||
                      TestSupport_ReadLogsBelow(root.path()).find(attached) != std::string::npos;
            }));
            ASSERT_FALSE(reaped) << TestSupport_ReadLogsBelow(root.path());
            client.reset();
         }
      }
      ASSERT_TRUE(RunUntil(ended)) << TestSupport_ReadLogsBelow(root.path());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      std::string logged = TestSupport_ReadLogsBelow(root.path());
      EXPECT_NE(logged.find("QOR: the module power-on table succeeded."), std::string::npos)
         << logged;
      EXPECT_NE(logged.find("QOR: no host came back: the machine powers off and the process "
                            "ends."),
                std::string::npos)
         << logged;
      // Compared as two truth values, so the line must appear in the broker case and must be
      // absent in the other two.
      EXPECT_EQ(logged.find(attached) != std::string::npos, c.hosts == PIPE_HOST_AND_BROKER_CLIENT) << logged;
   }
}

TEST(VmVmdbConnectArgs, KeysOfTheConnectionArgument)
{
   // A null value in a case means that the key must not be found, which differs from the empty
   // string found for "pipe=;".
   struct Case {
      const char *text;
      const char *key;
      const char *value;   /* NULL: no match */
   };
   const Case cases[] = {
      {"pipe=a;", "pipe=", "a"},
      {"pipe=a;pipe=b;", "pipe=", "a"},            /* the first entry wins */
      {"pipex=a;pipe=b", "pipe=", "b"},            /* another key's letters do not match */
      {"pipex=a;", "pipe=", nullptr},
      {"  log=3; pipe=q", "pipe=", "q"},           /* leading blanks are skipped */
      {"  log=3; pipe=q", "log=", "3"},
      {"Pipe=a;", "pipe=", nullptr},               /* case counts */
      {"pipe=;", "pipe=", ""},
      {"", "pipe=", nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.text) + " " + c.key);
      // The value is an allocated copy that the caller frees; free accepts the null of a missing
      // key.
      char *value = ConnArg_GetValue(c.text, c.key);
      if (c.value == nullptr) {
         EXPECT_EQ(value, nullptr);
      } else {
         ASSERT_NE(value, nullptr);
         EXPECT_STREQ(value, c.value);
      }
      free(value);
   }
   struct Pipe {
      size_t length;
      bool kept;
   };
   // The longest name kept and the first one refused. A refused name leaves pipeName empty but
   // does not stop the parsing: hostMsgs after it is still read as 1. logValue stays at -1 because
   // the text has no log entry.
   for (const Pipe &p : {Pipe{259, true}, Pipe{260, false}}) {
      std::string name(p.length, 'n');
      VmVmdb_ParseConnectArgs("/x.qor", ("pipe=" + name + ";hostMsgs=1").c_str());
      EXPECT_EQ(std::string(VmVmdb_GetConnectParams()->pipeName), p.kept ? name : "");
      EXPECT_EQ(VmVmdb_GetConnectParams()->hostHandlesMessages, 1);
      EXPECT_EQ(VmVmdb_GetConnectParams()->logValue, -1);
   }
}

/*
 * The link in the test process without a host: a request written by a
 * client context, taken and finished as a request handler would.
 */
class VmVmdbLinkTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The order follows what the link needs at its start: the state slots whose codes it
      // publishes, the configuration layers, a configuration file, and the table of link
      // operations, which is installed again before each later VmVmdb_Init in these tests. The
      // empty connection argument means no host. client_ comes last because it needs the open
      // database.
      Main_InitStateSlots();   // as the process starts: no earlier suspend or checkpoint
      Config_InstallLayers(nullptr);
      config_ = WriteConfig(root_, "vm.qor");
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", config_.c_str()));
      ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client_));
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(client_);
      VmVmdb_Shutdown();
      Config_Exit();
   }

   /* A new request element of the execution state; its path relative to the VM root. */
   std::string NewRequest()
   {
      // Returns the element's path with a closing slash, so the tests can append node names
      // directly. The cancel node starts as false, as the progress test later sets it to true to
      // play the host's cancel.
      char index[VMDB_PATH_SIZE];
      EXPECT_EQ(0, Vmdb_NewArrayIndex(client_, "qor/execState/req/#", index));
      std::string rel = index;
      if (rel.back() != '/') {
         rel += "/";
      }
      EXPECT_EQ(0, Vmdb_SetBool(client_, (rel + "cancel").c_str(), false)) << rel;
      return rel;
   }

   /* "msg/event/#N/" of the newest message event. */
   static std::string NewestEvent()
   {
      // next is the number of the newest event, not of the one to come; the event made after it
      // gets next + 1. The tests that compute event paths rely on this.
      uint64_t next = 0;
      uint64_t oldest = 0;
      VmVmdb_GetMsgCounters(&next, &oldest);
      char index[32];
      Vmdb_FormatIndex(index, sizeof index, next);
      return std::string("msg/event/#") + index + "/";
   }

   std::string Get(const std::string &path)
   {
      // A failed read yields "<error>", so a comparison with an empty expected value does not pass
      // by accident.
      char value[4096] = "";
      if (Vmdb_Get(client_, path.c_str(), value, sizeof value) < 0) {
         return "<error>";
      }
      return value;
   }

   TestPoll poll_;
   TempRoot root_;
   std::string config_;
   VmdbCtx *client_ = nullptr;
};

TEST_F(VmVmdbLinkTest, RequestsFinishWithTheirOutcome)
{
   struct Case {
      const char *what;
      bool success;
      VmdbError code;
      const char *postedWarning;   /* a message posted while the request ran */
      const char *status;
      const char *errorId;
      const char *errorText;
   };
   // The last two cases fail with the same code. A message posted while the request runs changes
   // the error from id "-1" without text to "-57" with the message's text.
   const Case cases[] = {
      {"success", true, 0, nullptr, "done", "", ""},
      {"cancelled", false, VMDB_E_CANCELED, nullptr, "canceled", "", ""},
      {"failed", false, VMDB_E_FAIL, nullptr, "error", "-1", ""},
      {"failed after a message", false, VMDB_E_FAIL, "the disk is full", "error", "-57",
       "the disk is full"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string rel = NewRequest();
      char path[VMDB_PATH_SIZE];
      VmdbCtx *ctx = nullptr;
      // With 0 as its third argument the call answers VMDB_S_FALSE and begins nothing, so the same
      // request can be begun with 1 on the next line.
      EXPECT_EQ(VMDB_S_FALSE, VmVmdb_BeginRequest(1, rel.c_str(), 0, path, &ctx));
      ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
      // BeginRequest hands back the full path: the VM root followed by the relative path given.
      // FinishRequest recognises the request by this full form.
      EXPECT_EQ(std::string(path), std::string(VmVmdb_GetVmRoot()) + rel);
      EXPECT_EQ(Get(rel + "status"), "progress");
      if (c.postedWarning != nullptr) {
         VmVmdb_PostMsg(2, "msg.disk.full", c.postedWarning);
      }
      /* Another path is not the pending request. */
      EXPECT_EQ(VMDB_S_FALSE, VmVmdb_FinishRequest("/vm/#qor/qor/execState/req/#ffff/",
                                                   c.code, c.success));
      // Finishing a path that is not pending has just been answered with VMDB_S_FALSE. That this
      // call still succeeds shows that the pending request was left alone.
      EXPECT_EQ(0, VmVmdb_FinishRequest(path, c.code, c.success));
      EXPECT_EQ(Get(rel + "status"), c.status);
      if (strcmp(c.status, "error") == 0) {
         EXPECT_EQ(Get(rel + "status/error/id"), c.errorId);
         EXPECT_EQ(Get(rel + "status/error/text"), c.errorText);
      }
      /* A second finish changes nothing. */
      EXPECT_EQ(VMDB_S_FALSE, VmVmdb_FinishRequest(path, 0, true));
      // The second finish claimed success, so an unchanged "error" or "canceled" shows that the
      // first outcome stands.
      EXPECT_EQ(Get(rel + "status"), c.status);
      EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
      Vmdb_FreeCtx(ctx);
   }
}

TEST_F(VmVmdbLinkTest, AQuestionDuringARequestWithoutAPreparedAnswerFailsItWithItsCancelButton)
{
   std::string rel = NewRequest();
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
   const char *labels[] = {"OK", "Cancel", nullptr};
   // Preset to a number no button has, so an answer that was never written would be noticed.
   int answer = 7;
   VmVmdb_AskQuestion(labels, 0, "msg.q.one", "Go on?", &answer);
   // 1 is the position of "Cancel" in labels, although the default button passed was 0. The
   // request ends with the question's own id as its error id.
   EXPECT_EQ(answer, 1);
   EXPECT_EQ(Get(rel + "status"), "error");
   EXPECT_EQ(Get(rel + "status/error/id"), "msg.q.one");
   EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
   Vmdb_FreeCtx(ctx);

   /* A prepared answer answers the question and the request goes on. */
   rel = NewRequest();
   // The answer is stored under the request before it begins and is matched by message id. Its
   // choice is 0 while the default passed below is 1, so a result of 0 can only come from the
   // prepared answer.
   ASSERT_EQ(0, Vmdb_Set(client_, (rel + "answers/#1/id").c_str(), "msg.q.two"));
   ASSERT_EQ(0, Vmdb_SetInt(client_, (rel + "answers/#1/choice").c_str(), 0));
   ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
   VmVmdb_AskQuestion(labels, 1, "msg.q.two", "Go on?", &answer);
   EXPECT_EQ(answer, 0);
   EXPECT_EQ(Get(rel + "status"), "progress");
   EXPECT_EQ(0, VmVmdb_FinishRequest(path, 0, true));
   EXPECT_EQ(Get(rel + "status"), "done");
   Vmdb_FreeCtx(ctx);
}

/*
 * A message the host side must answer while no user interface is
 * attached (this process has no connection): once the bound has passed
 * the VM process answers it itself, a question without a cancel button
 * with its default button, and says so once in the log.
 */
TEST_F(VmVmdbLinkTest, AMessageNobodyAttachedCanAnswerIsAnsweredHereAfterTheBound)
{
   ASSERT_EQ(VmVmdb_CountEntries(nullptr), 0);
   // Shortens the bound to 300 ms so that the test does not wait long; the elapsed time is
   // compared with the same number below.
   Config_SetLong(300, "%s", VMVMDB_SETTING_UNATTENDED_ANSWER_MS);
   struct Case {
      const char *what;
      std::vector<const char *> labels;   /* empty: a hint */
      int defaultButton;
      int answer;
   };
   // The expected answer is the default button in both questions. For "Yes" and "No" with default
   // 0 the result is 0, although the button sets test takes 1 as that set's cancel choice. A hint,
   // which has no labels, is answered with 0.
   const Case cases[] = {
      {"question without a cancel button", {"Retry", "Abort"}, 1, 1},
      {"question with one", {"Yes", "No"}, 0, 0},
      {"hint", {}, -1, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      LogCapture log;
      int answer = 7;
      auto start = std::chrono::steady_clock::now();
      if (c.labels.empty()) {
         VmVmdb_ShowHint(false, "msg.unattended", "?", &answer);
      } else {
         // The case is const and its list has no end mark, so a copy is made and the null that
         // ends a label list is appended to it.
         std::vector<const char *> labels = c.labels;
         labels.push_back(nullptr);
         VmVmdb_AskQuestion(labels.data(), c.defaultButton, "msg.unattended", "?", &answer);
      }
      // Only the lower limit is checked. It shows that the host side was given its time; an upper
      // limit would depend on how busy the machine is.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
      EXPECT_EQ(answer, c.answer);
      std::string event = NewestEvent();
      EXPECT_EQ(Get(event + "prompt"), "1") << "the host side was to answer it";
      EXPECT_EQ(Get(event + "input/choice"), std::to_string(c.answer));
      EXPECT_EQ(Get(event + "revoked"), "1") << "marked as the VM process's answer";
      EXPECT_EQ(log.Count("message \"msg.unattended\" answered with choice"), 1u) << log.Text();
   }
}

TEST_F(VmVmdbLinkTest, ButtonSetsOfQuestions)
{
   struct Case {
      std::vector<const char *> labels;
      const char *choiceType;
      const char *cancelChoice;
      std::vector<std::string> custom;   /* "id:text" of the custom choices */
   };
   // The sets are recognised without regard to case, as "ok" with "CANCEL" shows, and by the text
   // after the message prefix. A set with no name of its own becomes "custom"; its cancel button
   // is given by cancelChoice and is missing from the custom list, which leaves 0 and 2 of three
   // buttons.
   const Case cases[] = {
      {{"Yes", "No"}, "yesNo", "1", {}},
      {{"ok", "CANCEL"}, "okCancel", "1", {}},
      {{"@&!*@*@(button.retry)Retry", "@&!*@*@(button.cancel)Cancel"}, "retryCancel", "1", {}},
      {{"Retry", "Abort"}, "retryAbort", "-1", {}},
      {{"OK"}, "ok", "0", {}},
      {{"OK", "Cancel", "Later"}, "custom", "1", {"0:OK", "2:Later"}},
   };
   /* Each question is answered by its cancel button at once: a request is pending. */
   std::string rel = NewRequest();
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.choiceType);
      ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
      std::vector<const char *> labels = c.labels;
      labels.push_back(nullptr);
      int answer = 5;
      // A pending request would end such a question at once, so it is finished first. The question
      // then really waits, and the answer has to come from a callback that runs inside the wait.
      if (strcmp(c.cancelChoice, "-1") == 0) {
         /* No cancel button: only the host may answer; answer it from the poll loop. */
         VmVmdb_FinishRequest(path, 0, true);
         Vmdb_FreeCtx(ctx);
         ctx = nullptr;
         uint64_t next = 0;
         uint64_t oldest = 0;
         VmVmdb_GetMsgCounters(&next, &oldest);
         struct Answer {
            VmdbCtx *ctx;
            std::string path;
         };
         char index[32];
         // The question has not been asked yet. Its event will follow the newest one, hence next +
         // 1.
         Vmdb_FormatIndex(index, sizeof index, next + 1);
         // Static, so the pointer given to the poll loop stays valid whenever the callback runs;
         // the assignment renews it for the case at hand.
         static Answer pendingAnswer;
         pendingAnswer = {client_, std::string("msg/event/#") + index + "/input/choice"};
         ASSERT_EQ(0, Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0,
                                       [](void *data) {
                                          auto *a = static_cast<Answer *>(data);
                                          Vmdb_Set(a->ctx, a->path.c_str(), "0");
                                       },
                                       &pendingAnswer, POLL_REALTIME, 1000, nullptr));
         VmVmdb_AskQuestion(labels.data(), -1, "msg.q", "?", &answer);
         EXPECT_EQ(answer, 0);
      } else {
         VmVmdb_AskQuestion(labels.data(), -1, "msg.q", "?", &answer);
         EXPECT_EQ(std::to_string(answer), c.cancelChoice);
         Vmdb_FreeCtx(ctx);
         ctx = nullptr;
         // The question has just failed the request, so the next case gets a new one.
         rel = NewRequest();
      }
      std::string event = NewestEvent();
      EXPECT_EQ(Get(event + "type"), "question");
      EXPECT_EQ(Get(event + "choiceType"), c.choiceType);
      EXPECT_EQ(Get(event + "cancelChoice"), c.cancelChoice);
      std::vector<std::string> custom;
      // Three positions cover the largest set of the table. A position without text is passed
      // over, so the cancel button's does not enter the list.
      for (int i = 0; i < 3; i++) {
         std::string choice = event + "choiceType/custom/choice/#" + std::to_string(i) + "/";
         if (Vmdb_Exists(client_, (choice + "text").c_str()) == 0 &&
             Get(choice + "text") != "") {
            custom.push_back(Get(choice + "id") + ":" + Get(choice + "text"));
         }
      }
      EXPECT_EQ(custom, c.custom);
   }
}

TEST_F(VmVmdbLinkTest, AnsweredEventsBeyondTwentyAreTrimmedUnansweredOnesKept)
{
   /* With a request pending every post is answered by the VM process at once. */
   std::string rel = NewRequest();
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
   uint64_t first = 0;
   uint64_t oldest = 0;
   VmVmdb_GetMsgCounters(&first, &oldest);
   for (int i = 0; i < 22; i++) {
      VmVmdb_PostMsg(0, "msg.info", ("message " + std::to_string(i)).c_str());
   }
   uint64_t next = 0;
   VmVmdb_GetMsgCounters(&next, &oldest);
   // The numbers grow by one for each post: the 22 messages have the numbers first + 1 to first +
   // 22.
   EXPECT_EQ(next, first + 22);
   // A difference of 20 means 21 events, both ends included: with first = 0 these are 2 to 22, and
   // event 1 with "message 0" is gone.
   EXPECT_EQ(next - oldest, 20u);
   /* 21 events at most: the 22nd took the first, which was answered, away. */
   char index[32];
   Vmdb_FormatIndex(index, sizeof index, first + 1);
   EXPECT_NE(Vmdb_Exists(client_, (std::string("msg/event/#") + index + "/").c_str()), 0);
   Vmdb_FormatIndex(index, sizeof index, first + 2);
   EXPECT_EQ(Get(std::string("msg/event/#") + index + "/text"), "message 1");
   Vmdb_FormatIndex(index, sizeof index, next);
   EXPECT_EQ(Get(std::string("msg/event/#") + index + "/text"), "message 21");
   EXPECT_EQ(Get(std::string("msg/event/#") + index + "/op"), path);
   EXPECT_EQ(Get(std::string("msg/event/#") + index + "/type"), "info");
   EXPECT_EQ(Get(std::string("msg/event/#") + index + "/input/choice"), "0");

   /* An unanswered event holds the trimming back. */
   Vmdb_FormatIndex(index, sizeof index, oldest);
   // Removing the choice turns the oldest event into an unanswered one. The next post would
   // normally push it out.
   ASSERT_EQ(0, Vmdb_Unset(client_, (std::string("msg/event/#") + index + "/input/choice").c_str()));
   uint64_t held = oldest;
   VmVmdb_PostMsg(0, "msg.info", "one more");
   VmVmdb_GetMsgCounters(&next, &oldest);
   EXPECT_EQ(oldest, held);
   // Nothing was trimmed, so the one new event widens the distance from 20 to 21.
   EXPECT_EQ(next - oldest, 21u);
   VmVmdb_FinishRequest(path, 0, true);
   Vmdb_FreeCtx(ctx);
}

TEST_F(VmVmdbLinkTest, AnswersByNumberReachOnlyEventsThatExist)
{
   /* The numbers from oldest up to before the new event name no event of this tree. */
   VmVmdb_PublishQueuedMsg(0, 0, "msg.queued", "kept", nullptr, 7);
   std::string kept = NewestEvent();
   uint64_t next = 0;
   uint64_t oldest = 0;
   VmVmdb_GetMsgCounters(&next, &oldest);
   auto element = [](uint64_t n) {
      char index[32];
      Vmdb_FormatIndex(index, sizeof index, n);
      return std::string("msg/event/#") + index + "/";
   };
   std::vector<std::string> missing;
   // The tree has one event, the queued one at next. The numbers below it name nothing, and their
   // paths are kept so that the test can see that they stay absent.
   for (uint64_t i = oldest; i < next; i++) {
      missing.push_back(element(i));
      ASSERT_NE(Vmdb_Exists(client_, missing.back().c_str()), 0) << missing.back();
   }
   ASSERT_FALSE(missing.empty());

   /* Number 0, which every direct post carries: no event is made for it. */
   VmVmdb_PublishAnswered(0);
   VmVmdb_AnswerMsgEvent(0, 1);
   for (const std::string &e : missing) {
      EXPECT_NE(Vmdb_Exists(client_, e.c_str()), 0) << e;
   }
   EXPECT_EQ(Get(kept + "revoked"), "0");
   // 1 means that the node is unset: the queued message is still waiting for its answer.
   EXPECT_EQ(Vmdb_IsUnset(client_, (kept + "input/choice").c_str()), 1);

   /* The event's own number still reaches it. */
   VmVmdb_AnswerMsgEvent(7, 0);
   EXPECT_EQ(Get(kept + "input/choice"), "0");
   EXPECT_EQ(Get(kept + "revoked"), "1");
}

TEST_F(VmVmdbLinkTest, StatusTextsAndProgressCancelledByTheHost)
{
   VmVmdb_SetStatusText("Saving", 3);
   char index[32];
   // The event index of a status text counts down from a fixed number by the text's identifier:
   // identifier 3 gives 2147473645, far away from the counter of ordinary messages.
   Vmdb_FormatIndex(index, sizeof index, 2147473648ull - 3);
   std::string event = std::string("msg/event/#") + index + "/";
   EXPECT_EQ(Get(event + "text"), "Saving");
   VmVmdb_ClearStatusText(3);
   EXPECT_NE(Vmdb_Exists(client_, event.c_str()), 0);

   std::string rel = NewRequest();
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
   // The return value tells the caller whether to stop. With -1 as the progress the report still
   // offers cancelling, seen in allowCancel.
   EXPECT_FALSE(VmVmdb_ReportProgress("msg.p", "Copying", -1, true));
   EXPECT_EQ(Get(rel + "allowCancel"), "1");
   EXPECT_FALSE(VmVmdb_ReportProgress("msg.p", "Copying", 40, true));
   EXPECT_EQ(Get(rel + "status/progress"), "40");
   // The progress is written twice, at the request and at the machine's own status.
   EXPECT_EQ(Get("status/busy/progress"), "40");
   /* The host asks to cancel: the request finishes cancelled. */
   ASSERT_EQ(0, Vmdb_SetBool(client_, (rel + "cancel").c_str(), true));
   // The first report after the host's cancel returns true and finishes the request itself, so no
   // request is pending afterwards and the machine's status is "running" again.
   EXPECT_TRUE(VmVmdb_ReportProgress("msg.p", "Copying", 50, true));
   EXPECT_EQ(Get(rel + "status"), "canceled");
   EXPECT_EQ(Get("status"), "running");
   EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
   Vmdb_FreeCtx(ctx);
}

TEST_F(VmVmdbLinkTest, DevicesAreListedWithTheirConnectionStateAndStatus)
{
   ASSERT_EQ(0, VmVmdb_AddDevice("floppy0"));
   ASSERT_EQ(0, VmVmdb_AddDevice("Floppy0"));   /* listed already */
   ASSERT_EQ(0, VmVmdb_AddDevice("Ethernet0"));
   int32_t count = 0;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/remDev/#", &count));
   // Three calls, two elements: "Floppy0" matched "floppy0" and was not added.
   EXPECT_EQ(count, 2);
   char element[VMDB_PATH_SIZE];
   // The lookup ignores case, while the stored key keeps the form it was published in, with its
   // first letter made small.
   ASSERT_EQ(0, VmVmdb_FindDevice("ETHERNET0", client_, element));
   std::string ethernet = std::string(element) + (std::string(element).back() == '/' ? "" : "/");
   EXPECT_EQ(Get(ethernet + "key"), "ethernet0");

   ASSERT_EQ(0, VmVmdb_SetDeviceConnected("FLOPPY0", true));
   // floppy is the element's path with a closing slash and stays valid for the checks below,
   // because the element is not removed until the end.
   ASSERT_EQ(0, VmVmdb_FindDevice("floppy0", client_, element));
   std::string floppy = std::string(element) + (std::string(element).back() == '/' ? "" : "/");
   EXPECT_EQ(Get(floppy + "connectState/val"), "connected");
   ASSERT_EQ(0, VmVmdb_SetDeviceConnected("floppy0", false));
   EXPECT_EQ(Get(floppy + "connectState/val"), "disconnected");

   struct Result {
      int result;
      const char *status;
   };
   for (const Result &r : {Result{200, "present"}, Result{201, "recoverableError"},
                           Result{202, "unrecoverableError"}, Result{203, "unrecoverableError"}}) {
      SCOPED_TRACE(r.result);
      ASSERT_EQ(0, VmVmdb_SetDeviceConnectResult("floppy0", r.result));
      EXPECT_EQ(Get(floppy + "status"), r.status);
   }

   /* A device that is not listed: logged, nothing written. */
   EXPECT_EQ(VMDB_E_FAIL, VmVmdb_SetDeviceConnected("cdrom9", true));
   EXPECT_EQ(VMDB_E_FAIL, VmVmdb_SetDeviceConnectResult("cdrom9", 200));
   ASSERT_EQ(0, VmVmdb_RemoveDevice("floppy0"));
   EXPECT_EQ(VMDB_S_FALSE, VmVmdb_FindDevice("floppy0", client_, element));
   EXPECT_EQ(VMDB_E_FAIL, VmVmdb_RemoveDevice("floppy0"));
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/remDev/#", &count));
   EXPECT_EQ(count, 1);
}

int
ConnectNothing(DeviceDesc *, bool)
{
   // The function does nothing but succeed. What counts is that a device has a connect function at
   // all: the sound device below has none and is not listed.
   return DEVICE_CONNECT_OK;
}

TEST_F(VmVmdbLinkTest, TheDeviceStatePublicationCatchesUpWhatTheRegistryDidNotWrite)
{
   // The publication further down also writes the configuration's values, so the file has to be
   // loaded first.
   ASSERT_TRUE(Config_Load(config_.c_str()));
   /* Registered: listed; the sound device is not connectable. */
   DeviceDesc floppy = {};
   floppy.name = "floppy0";
   floppy.connect = ConnectNothing;
   DeviceDesc serial = floppy;
   serial.name = "serial0";
   DeviceDesc sound = {};
   sound.name = "sound";
   Device_Register(&floppy);
   Device_Register(&serial);
   Device_Register(&sound);
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, VmVmdb_FindDevice("floppy0", client_, element));
   std::string state = Child(element, "connectState/val");
   /* A state set without a publication (as a checkpoint restores it); an element lost. */
   floppy.rt->connected = 1;
   ASSERT_EQ(0, VmVmdb_FindDevice("serial0", client_, element));
   // The element is removed behind the registry's back, so the registry still has a device that
   // the tree does not list.
   ASSERT_EQ(0, Vmdb_Unset(client_, element));

   // One publication has to repair both differences: floppy0 gets the state it already has in the
   // registry, and serial0 gets a new element with its key and "disconnected".
   VmVmdb_PublishConfig();
   EXPECT_EQ(Get(state), "connected");
   ASSERT_EQ(0, VmVmdb_FindDevice("serial0", client_, element));
   EXPECT_EQ(Get(Child(element, "connectState/val")), "disconnected");
   EXPECT_EQ(Get(Child(element, "key")), "serial0");
   EXPECT_EQ(VMDB_S_FALSE, VmVmdb_FindDevice("sound", client_, element));
   int32_t count = 0;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/remDev/#", &count));
   EXPECT_EQ(count, 2);
   /* The configuration went with it. */
   EXPECT_EQ(Get("qor/hwVersion"), "7");

   // The descriptors are locals of this test, so they are taken out of the registry before it
   // returns. The list is then empty again.
   Device_Cleanup(&sound);
   Device_Cleanup(&serial);
   Device_Cleanup(&floppy);
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/remDev/#", &count));
   EXPECT_EQ(count, 0);
}

TEST_F(VmVmdbLinkTest, APasswordChangeEndsWithItsOutcomeAndTheToggle)
{
   char root[VMDB_PATH_SIZE];
   VmVmdb_GetRootPath(root);
   EXPECT_STREQ(root, VmVmdb_GetVmRoot());
   for (bool succeeded : {true, false}) {
      SCOPED_TRACE(succeeded);
      // Reset on each pass, so a "1" afterwards comes from the call under test and not from the
      // pass before.
      ASSERT_EQ(0, Vmdb_SetBool(client_, "qor/security/passwordChangeComplete/toggle", false));
      ASSERT_EQ(0, VmVmdb_PasswordChangeDone(succeeded));
      EXPECT_EQ(Get("qor/security/passwordChangeComplete/succeeded"), succeeded ? "1" : "0");
      EXPECT_EQ(Get("qor/security/passwordChangeComplete/toggle"), "1");
   }
}

TEST_F(VmVmdbLinkTest, TheKeyLocatorCacheComesFromTheHostsAnswer)
{
   /* A process that made no host-link key takes the plain Base64 answer. */
   VmVmdb_SetHostLinkKey(nullptr);
   /* The host's part, from the poll loop: answer the toggle with the cache's text. */
   static VmdbCtx *host;
   host = client_;
   // The callback is queued before the request is made: VmVmdb_RequestKeyCache waits for the
   // answer, and the callback runs during that wait. It also checks that the toggle was already
   // set when the host's turn came.
   ASSERT_EQ(0, Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0,
                                 [](void *) {
                                    bool toggle = false;
                                    Vmdb_GetBool(host, "qor/security/keyLocatorCacheRequest/toggle",
                                                 &toggle);
                                    EXPECT_TRUE(toggle);
                                    Vmdb_Set(host, "qor/security/keyLocatorCacheRequest/data",
                                             "a2V5IGJ5dGVz");
                                 },
                                 nullptr, POLL_REALTIME, 1000, nullptr));
   uint8_t *data = nullptr;
   size_t length = 0;
   ASSERT_TRUE(VmVmdb_RequestKeyCache(&data, &length));
   EXPECT_EQ(std::string((const char *)data, length), "key bytes");
   free(data);
   /* Both nodes are gone again. */
   EXPECT_NE(Vmdb_IsUnset(client_, "qor/security/keyLocatorCacheRequest/data"), 0);
   EXPECT_NE(Vmdb_IsUnset(client_, "qor/security/keyLocatorCacheRequest/toggle"), 0);
}

TEST_F(VmVmdbLinkTest, GuestValuesLandOnTheirNodes)
{
   struct Case {
      const char *what;
      std::function<bool()> publish;
      const char *path;
      const char *value;
   };
   // The cases run in order on one tree, and a later one may overwrite the node of an earlier one.
   // The last version status case leaves "unknown", and the check of the suppressed status at the
   // end relies on that.
   const Case cases[] = {
      {"size capability", [] { return VmVmdb_SetGuestBool(VMVMDB_GUEST_RESOLUTION_SET, true); },
       "guest/caps/resolutionSet", "1"},
      {"aliases", [] { return VmVmdb_SetGuestBool(VMVMDB_GUEST_ALIASES, true); },
       "guest/caps/displayAliases", "1"},
      {"window integration", [] { return VmVmdb_SetGuestBool(VMVMDB_GUEST_PLENAR, true); },
       "guest/caps/plenarFeatures/plenar", "1"},
      {"by node", [] { return VmVmdb_SetGuestNodeBool("trayIcons", "guest/caps/ghiFeatures/", true); },
       "guest/caps/ghiFeatures/trayIcons", "1"},
      {"system agent", [] { return VmVmdb_SetListenerBool(VMVMDB_LISTENER_SYSTEM, true); },
       "guest/caps/resolutionServerDaemon", "1"},
      {"session agent", [] { return VmVmdb_SetListenerBool(VMVMDB_LISTENER_SESSION, true); },
       "guest/caps/resolutionServerUser", "1"},
      {"pair", [] { return VmVmdb_SetGuestPair(640, 480); }, "guest/caps/minResolution/height",
       "480"},
      {"run state", [] { return VmVmdb_SetToolsRunState(2); }, "qor/guestTools/runningStatus",
       "scriptExecuting"},
      {"run state out of range", [] { return VmVmdb_SetToolsRunState(7); },
       "qor/guestTools/runningStatus", "unknown"},
      {"full capability", [] { return VmVmdb_SetToolsFullCap(true); },
       "qor/guestTools/fullCapabilities", "1"},
      {"version status", [] { return VmVmdb_SetToolsVersionStatus(1); },
       "qor/guestTools/versionStatus", "oldTools"},
      {"version status out of range", [] { return VmVmdb_SetToolsVersionStatus(5); },
       "qor/guestTools/versionStatus", "unknown"},
      {"installation started", [] { return VmVmdb_SetToolsInstallState(3); },
       "qor/guestTools/installState/val", "initiated"},
      {"installation state", [] { return VmVmdb_SetToolsInstallState(4); },
       "qor/guestTools/installStatus", "4"},
      {"installation over", [] { return VmVmdb_SetToolsInstallState(1); },
       "qor/guestTools/installState/val", ""},
      {"installation error", [] { return VmVmdb_SetToolsInstallError(-3); },
       "qor/guestTools/installError", "-3"},
      {"installer path", [] { return VmVmdb_SetToolsCustomPath("/opt/tools"); },
       "qor/guestTools/customPath", "/opt/tools"},
      {"installer running", [] { return VmVmdb_SetToolsInstallerActive(true); },
       "qor/guestTools/installerActive", "1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(c.publish());
      EXPECT_EQ(Get(c.path), c.value);
   }
   /* The memory device entry is made once, then rewritten. */
   ASSERT_TRUE(VmVmdb_PublishMemSize(512));
   // The second size has to find the entry of the first: one element remains, and it holds 1024.
   ASSERT_TRUE(VmVmdb_PublishMemSize(1024));
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetNextSibling(client_, "qor/runtimeState/dev/#", element));
   EXPECT_EQ(Get(Child(element, "key")), "memory");
   EXPECT_EQ(Get(Child(element, "class/memory/sizeMb")), "1024");
   int32_t count = 0;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/runtimeState/dev/#", &count));
   EXPECT_EQ(count, 1);
   bool value = false;
   EXPECT_TRUE(VmVmdb_GetListenerBool(VMVMDB_LISTENER_SESSION, &value));
   EXPECT_TRUE(value);
   // A name that is neither listener is refused for writing and for reading alike.
   EXPECT_FALSE(VmVmdb_SetListenerBool("another", true));
   EXPECT_FALSE(VmVmdb_GetListenerBool("another", &value));
   EXPECT_FALSE(VmVmdb_SetGuestNodeBool("noSuchNode", "guest/caps/", true));

   /* A new guest request channel starts from cleared capabilities; the others stay. */
   ASSERT_TRUE(VmVmdb_ResetGuestCaps());
   EXPECT_TRUE(VmVmdb_GetGuestBool(VMVMDB_GUEST_RESOLUTION_SET, &value));
   EXPECT_FALSE(value);
   EXPECT_TRUE(VmVmdb_GetListenerBool(VMVMDB_LISTENER_SYSTEM, &value));
   EXPECT_FALSE(value);
   EXPECT_TRUE(VmVmdb_GetGuestBool(VMVMDB_GUEST_ALIASES, &value));
   EXPECT_TRUE(value);

   /* A counter the guest bumps. */
   ASSERT_TRUE(VmVmdb_IncrementGuestCounter());
   ASSERT_TRUE(VmVmdb_IncrementGuestCounter());
   EXPECT_EQ(Get("qor/wirelessIcon/iconClicked"), "2");

   /* A suppressed version status leaves the last one. */
   Config_SetBool(true, "vmdb.noToolsVersionStatus");
   // With the setting on, the call reports success but does not write: status 2 is ignored and
   // "unknown" from the table above stays.
   EXPECT_TRUE(VmVmdb_SetToolsVersionStatus(2));
   EXPECT_EQ(Get("qor/guestTools/versionStatus"), "unknown");
   Config_Unset("vmdb.noToolsVersionStatus");
}

TEST_F(VmVmdbLinkTest, TheProcesssOwnValuesLandOnTheirNodes)
{
   struct Case {
      const char *what;
      std::function<bool()> publish;
      const char *path;
      const char *value;
   };
   // Longer than the history record, so that the cut is really made.
   const std::string longText(3000, 'h');
   const Case cases[] = {
      {"BIOS UUID", [] { return VmVmdb_PublishMachineUuid("56 4d 12"); },
       "qor/values/identity/biosUuid", "56 4d 12"},
      {"location UUID", [] { return VmVmdb_PublishLocationUuid("56 4d 34"); },
       "qor/values/identity/locationUuid", "56 4d 34"},
      {"identity text", [] { return VmVmdb_SetIdentityText("x"); }, "qor/values/identity/text",
       "x"},
      {"automation server", [] { return VmVmdb_SetRuxServerState("running", "listening"); },
       "qor/values/ruxServer/state", "running"},
      {"automation server detail", [] { return true; }, "qor/values/ruxServer/detail",
       "listening"},
      {"memory layout", [] { return VmVmdb_SetMemLayout(3072, 1024); },
       "qor/values/memLayout/second", "1024"},
      {"history", [] { return VmVmdb_SetHistoryText(2, 7, "entry"); },
       "qor/values/history/#2/#7/text", "entry"},
      {"library flag", [] { return VmVmdb_SetSnapshotLibChanged(); },
       "qor/values/snapshotLib/changed", "1"},
   };
   // The row for the automation server's detail publishes nothing. It reads the second node
   // written by the row before it, so those two rows must keep their order.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(c.publish());
      EXPECT_EQ(Get(c.path), c.value);
   }
   /* A history text is cut to its 2,048-byte record. */
   ASSERT_TRUE(VmVmdb_SetHistoryText(0, 0, longText.c_str()));
   EXPECT_EQ(Get("qor/values/history/#0/#0/text"), longText.substr(0, VMVMDB_HISTORY_TEXT_MAX - 1));

   /* A stop for the host: the request element and, after it, the pending path. */
   ASSERT_TRUE(VmVmdb_RequestHostStateChange("battery low"));
   std::string pending = Get("qor/values/hostRequest/pending");
   // Checked before use because Child takes the last character of the path.
   ASSERT_NE(pending, "");
   EXPECT_EQ(Get(Child(pending.c_str(), "state")), "suspended");
   EXPECT_EQ(Get(Child(pending.c_str(), "reason")), "battery low");
   // Each request gets an element of its own: the pending path moves to the new one, and two
   // elements are counted afterwards.
   ASSERT_TRUE(VmVmdb_RequestHostStateChange(nullptr));
   EXPECT_NE(Get("qor/values/hostRequest/pending"), pending);
   int32_t count = 0;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/values/hostRequest/req/#", &count));
   EXPECT_EQ(count, 2);

   /* The library's count: -1 unread... */
   ASSERT_EQ(0, Vmdb_Set(client_, "qor/values/snapshotLib/current", "snap-2"));
   // The count has not been set yet, which yields -1, and the current text is not copied.
   EXPECT_EQ(VmVmdb_SyncSnapshotLib(), -1);
   EXPECT_EQ(Get("qor/values/snapshotLib/published"), "");
   /* ... 0 copies nothing, a positive count copies the text that changed. */
   ASSERT_EQ(0, Vmdb_SetInt(client_, "qor/values/snapshotLib/count", 0));
   EXPECT_EQ(VmVmdb_SyncSnapshotLib(), 0);
   EXPECT_EQ(Get("qor/values/snapshotLib/published"), "");
   // 3 is positive and "snap-2" differs from the empty published text, so it is copied and the
   // count comes back.
   ASSERT_EQ(0, Vmdb_SetInt(client_, "qor/values/snapshotLib/count", 3));
   EXPECT_EQ(VmVmdb_SyncSnapshotLib(), 3);
   EXPECT_EQ(Get("qor/values/snapshotLib/published"), "snap-2");

   /* Per-CPU counters stay unwritten until their setting is switched off. */
   const uint8_t block[] = {1, 2, 0, 3};
   // The call succeeds although nothing is written, and the node reads "0". The same call after
   // the setting is switched off gives "4".
   ASSERT_TRUE(VmVmdb_SetVcpuCount(1, 4));
   EXPECT_EQ(Get("qor/values/vcpu/#1/count"), "0");
   Config_SetBool(false, "vmdb.noVcpuStats");
   ASSERT_TRUE(VmVmdb_SetVcpuCount(1, 4));
   // 5000000000 does not fit in 32 bits, so the value has to pass through whole.
   ASSERT_TRUE(VmVmdb_SetVcpuItem(1, 2, "exits", 5000000000LL));
   ASSERT_TRUE(VmVmdb_SetVcpuBlock(1, block, sizeof block));
   EXPECT_EQ(Get("qor/values/vcpu/#1/count"), "4");
   EXPECT_EQ(Get("qor/values/vcpu/#1/item/#2/name"), "exits");
   EXPECT_EQ(Get("qor/values/vcpu/#1/item/#2/value"), "5000000000");
   uint8_t read[8] = {};
   size_t length = sizeof read;
   ASSERT_EQ(0, Vmdb_GetBinary(client_, "qor/values/vcpu/#1/block", read, &length));
   ASSERT_EQ(length, sizeof block);
   EXPECT_EQ(memcmp(read, block, sizeof block), 0);
   Config_Unset("vmdb.noVcpuStats");

   /* Flags read back; the reservation word picks the setting or its own answer. */
   bool flag = true;
   EXPECT_TRUE(VmVmdb_GetPowerOnCheckFlag(&flag));
   EXPECT_FALSE(flag);
   ASSERT_EQ(0, Vmdb_SetBool(client_, "qor/values/powerOnCheck", true));
   EXPECT_TRUE(VmVmdb_GetPowerOnCheckFlag(&flag));
   EXPECT_TRUE(flag);
   // The default word follows the setting, which counts as true when unset. The other words ignore
   // it, which the table shows by giving "reserve" a false setting and "none" a true one.
   const struct {
      const char *word;
      int setting;   /* -1: unset */
      bool reserve;
   } words[] = {
      {"default", -1, true},
      {"default", 0, false},
      {"reserve", 0, true},
      {"none", 1, false},
      {"", -1, false},
   };
   for (const auto &w : words) {
      SCOPED_TRACE(w.word);
      ASSERT_EQ(0, Vmdb_Set(client_, "qor/values/hostMemReservation", w.word));
      if (w.setting >= 0) {
         Config_SetBool(w.setting == 1, "vmdb.hostMemReserve");
      } else {
         Config_Unset("vmdb.hostMemReserve");
      }
      // Preset to the opposite of the expected answer, so a call that wrote nothing would fail the
      // check.
      bool reserve = !w.reserve;
      EXPECT_TRUE(VmVmdb_GetHostMemReserve(&reserve));
      EXPECT_EQ(reserve, w.reserve);
   }
   Config_Unset("vmdb.hostMemReserve");
   /* A word longer than its 254 bytes is not read. */
   ASSERT_EQ(0, Vmdb_Set(client_, "qor/values/hostMemReservation", std::string(300, 'w').c_str()));
   bool reserve = true;
   EXPECT_FALSE(VmVmdb_GetHostMemReserve(&reserve));
   EXPECT_TRUE(reserve);
}

TEST_F(VmVmdbLinkTest, TheStoredFlagReachesTheConfigurationOnlyWhileNoMachineRuns)
{
   // The flag is also stored in the configuration file when no machine runs, so a loaded file is
   // needed to save to.
   ASSERT_TRUE(Config_Load(config_.c_str()));
   ASSERT_TRUE(VmVmdb_SetStoredFlag(true));
   bool flag = false;
   EXPECT_TRUE(VmVmdb_GetStoredFlag(&flag));
   EXPECT_TRUE(flag);
   EXPECT_TRUE(Config_GetBool(false, "vmdb.storedFlag"));
   // The file is read again from disk to show that the value was saved and not only held in
   // memory.
   std::ifstream in(config_);
   std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_NE(file.find("vmdb.storedFlag = \"TRUE\""), std::string::npos) << file;
}

TEST_F(VmVmdbLinkTest, GuestListsRecordsAndBlocks)
{
   /* The text list is replaced as a whole, and each replacement counted. */
   const char *first[] = {"a", "b", "c"};
   const char *second[] = {"d"};
   // Three entries are followed by one. A list that was appended to would count four, and the
   // change counter goes up by one for each replacement.
   ASSERT_TRUE(VmVmdb_SetGuestTextList(first, 3));
   ASSERT_TRUE(VmVmdb_SetGuestTextList(second, 1));
   int32_t count = 0;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/ghIntegration/launchMenu/changedFolderKeys/#",
                                       &count));
   EXPECT_EQ(count, 1);
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetNextSibling(client_, "qor/ghIntegration/launchMenu/changedFolderKeys/#",
                                    element));
   EXPECT_EQ(Get(Child(element, "folderKey")), "d");
   EXPECT_EQ(Get("qor/ghIntegration/launchMenu/change"), "2");
   ASSERT_TRUE(VmVmdb_SetGuestTextList(nullptr, 0));
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/ghIntegration/launchMenu/changedFolderKeys/#",
                                       &count));
   EXPECT_EQ(count, 0);

   /* Keyed records: at most 32, found by key for an update or a removal. */
   const uint8_t png[] = {0x89, 'P', 'N', 'G'};
   // Fills the list to its limit, so that the next new key, "icon99", is refused while updates of
   // known keys still work.
   for (int i = 0; i < VMVMDB_GUEST_RECORDS_MAX; i++) {
      std::string key = "icon" + std::to_string(i);
      VmVmdbGuestRecord r = {key.c_str(), VMVMDB_RECORD_IMAGE | VMVMDB_RECORD_TEXT, 16, 16,
                             (int32_t)sizeof png, png, "tip", nullptr};
      ASSERT_TRUE(VmVmdb_AddGuestRecord(&r)) << i;
   }
   VmVmdbGuestRecord extra = {"icon99", 0, 0, 0, 0, nullptr, nullptr, nullptr};
   // The refused record must not have been added: the update with the same key fails a few lines
   // further down.
   EXPECT_FALSE(VmVmdb_AddGuestRecord(&extra));
   VmVmdbGuestRecord update = {"icon5", VMVMDB_RECORD_TEXT2, 0, 0, 0, nullptr, nullptr, "hidden"};
   ASSERT_TRUE(VmVmdb_UpdateGuestRecord(&update));
   EXPECT_FALSE(VmVmdb_UpdateGuestRecord(&extra));
   ASSERT_TRUE(VmVmdb_RemoveGuestRecord(&update));
   EXPECT_FALSE(VmVmdb_RemoveGuestRecord(&update));
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/ghIntegration/trayIcons/#", &count));
   EXPECT_EQ(count, VMVMDB_GUEST_RECORDS_MAX - 1);
   ASSERT_EQ(0, Vmdb_GetNextSibling(client_, "qor/ghIntegration/trayIcons/#", element));
   std::string icon = Child(element, "");
   // Only the common start of the keys is compared, so the check does not depend on which record
   // comes first.
   EXPECT_EQ(Get(icon + "iconID").substr(0, 4), "icon");
   EXPECT_EQ(Get(icon + "tooltip"), "tip");
   uint8_t read[16];
   // length goes in as the size of the buffer and comes back as the number of bytes read, so it is
   // set again before each read.
   size_t length = sizeof read;
   ASSERT_EQ(0, Vmdb_GetBinary(client_, (icon + "pngData").c_str(), read, &length));
   EXPECT_EQ(std::string((const char *)read, length), std::string((const char *)png, sizeof png));
   ASSERT_TRUE(VmVmdb_ClearGuestList());
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/ghIntegration/trayIcons/#", &count));
   EXPECT_EQ(count, 0);

   /* Blocks keyed by their identifier: the same identifier rewrites its element. */
   ASSERT_TRUE(VmVmdb_PublishGuestUpload(7, 10, 20, png, sizeof png));
   ASSERT_TRUE(VmVmdb_PublishGuestUpload(7, 30, 40, png, 2));
   ASSERT_TRUE(VmVmdb_PublishGuestUpload(8, 1, 1, png, 1));
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/plenar/windowContents/#", &count));
   EXPECT_EQ(count, 2);
   ASSERT_EQ(0, Vmdb_GetNextSibling(client_, "qor/plenar/windowContents/#", element));
   std::string block = Child(element, "");
   EXPECT_EQ(Get(block + "windowID"), "7");
   EXPECT_EQ(Get(block + "width"), "30");
   length = sizeof read;
   ASSERT_EQ(0, Vmdb_GetBinary(client_, (block + "pngData").c_str(), read, &length));
   EXPECT_EQ(length, 2u);

   /* Pairs with a word: only value kind 1 has one. */
   ASSERT_TRUE(VmVmdb_AppendGuestTriple(3, 4, 1));
   EXPECT_FALSE(VmVmdb_AppendGuestTriple(5, 6, 2));
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, "qor/plenar/plenarRequestOperation/#", &count));
   EXPECT_EQ(count, 1);
   ASSERT_EQ(0, Vmdb_GetNextSibling(client_, "qor/plenar/plenarRequestOperation/#", element));
   EXPECT_EQ(Get(Child(element, "details")), "minimize");
   int32_t keyword = 0;
   // The way back from word to number agrees with the table: "minimize" gives 1, and a word it
   // does not have is refused.
   EXPECT_TRUE(VmVmdb_ParseKeyword("minimize", &keyword));
   EXPECT_EQ(keyword, 1);
   EXPECT_FALSE(VmVmdb_ParseKeyword("maximize", &keyword));

   /* Streamed disk I/O: a counter up and down, the cache in its low 32 bits. */
   ASSERT_TRUE(VmVmdb_StreamIoBegin());
   ASSERT_TRUE(VmVmdb_StreamIoBegin());
   // Two begins and one end leave 1.
   ASSERT_TRUE(VmVmdb_StreamIoEnd());
   EXPECT_EQ(Get("qor/stream/buffered"), "1");
   // The low 32 bits of 0x100000010 are 16, which is the size published. Those of the second
   // argument are 4, and the published rate equals the difference, 16 - 4 = 12.
   ASSERT_TRUE(VmVmdb_SetStreamCache(0x100000010ull, 0x100000004ull));
   EXPECT_EQ(Get("qor/stream/rcSize"), "16");
   EXPECT_EQ(Get("qor/stream/rcDownloadRate"), "12");
}

TEST_F(VmVmdbLinkTest, TheStateSlotsCodesArePublishedAtStartAndOnEveryChange)
{
   auto slotNode = [](int slot) {
      return "qor/values/stateSlot/#" + std::to_string(slot) + "/code";
   };
   /* The link's start publishes the codes the slots held before it. */
   int saved[MAIN_STATE_SLOTS];
   for (int slot = 0; slot < MAIN_STATE_SLOTS; slot++) {
      saved[slot] = Main_GetStateSlot(slot);
      // Nothing has been set in this test yet, so the values found were written by VmVmdb_Init in
      // SetUp.
      EXPECT_EQ(Get(slotNode(slot)), std::to_string(saved[slot])) << slot;
   }
   /* A suspend, a hand-over and a consolidation: each slot's node follows its code. */
   const struct {
      int slot;
      int code;
   } cases[] = {{1, MAIN_STATE_SUSPENDED},
                {1, 1972},
                {2, MAIN_STATE_FILES_READY},
                {3, MAIN_STATE_STEP_PENDING}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.slot);
      // The test only changes the slot; the node has to follow by itself.
      Main_SetStateSlot(c.slot, c.code);
      EXPECT_EQ(Get(slotNode(c.slot)), std::to_string(c.code));
   }
   // Puts the slots back for the tests that follow. Slot 0 was not changed, so the loop starts at
   // 1.
   for (int slot = 1; slot < MAIN_STATE_SLOTS; slot++) {
      Main_SetStateSlot(slot, saved[slot]);
      EXPECT_EQ(Get(slotNode(slot)), std::to_string(saved[slot]));
   }
}

TEST_F(VmVmdbLinkTest, PoweringOffCarriesOutTheActionOnlyWhenOneIsAsked)
{
   struct Case {
      const char *action;
      int32_t hwVersion;
      const char *logged;   /* nullptr: no action is taken */
   };
   // An empty action, "keep" and "DEFAULT" mean that nothing is done. "autoRevert" is carried out
   // with hardware version 7 and answered with a hint with version 3.
   const Case cases[] = {
      {"", 7, nullptr},
      {"keep", 7, nullptr},
      {"DEFAULT", 7, nullptr},
      {"autoRevert", 7, "power-off action \"autoRevert\""},
      {"autoRevert", 3, "qor.powerOffAction.unsupported"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.hwVersion));
      Config_SetString(c.action, "snapshot.action");
      Config_SetLong(c.hwVersion, "virtualHW.version");
      Config_SetBool(true, "msg.noOK");   /* the hint is logged, not shown */
      // A new capture for each case, so a line logged in an earlier case is not counted for this
      // one.
      LogCapture log;
      // The machine is powered on first, since the action belongs to the change from on to off.
      // Powering on also switches the action on for the host to see.
      VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_ON);
      EXPECT_EQ(Get("qor/execState/val"), "poweredOn");
      EXPECT_EQ(Get("qor/snapshot/powerOffActionEnabled"), "1");
      VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_OFF);
      EXPECT_EQ(Get("qor/execState/val"), "poweredOff");
      // Both sides are truth values: a log line without an expected action fails as well as a
      // missing one.
      EXPECT_EQ(log.Has("power-off action \"") || log.Has("qor.powerOffAction.unsupported"),
                c.logged != nullptr) << log.Text();
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.Has(c.logged)) << log.Text();
      }
   }
   /* The host may switch the action off. */
   Config_SetString("autoRevert", "snapshot.action");
   Config_SetLong(7, "virtualHW.version");
   VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_ON);
   // Written after the power-on, which would otherwise set it to true again. The power-off then
   // finds it false and leaves the action out.
   ASSERT_EQ(0, Vmdb_SetBool(client_, "qor/snapshot/powerOffActionEnabled", false));
   LogCapture log;
   VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_OFF);
   EXPECT_FALSE(log.Has("power-off action \"")) << log.Text();
   Config_Unset("snapshot.action");
   Config_Unset("virtualHW.version");
   Config_Unset("msg.noOK");
}

TEST_F(VmVmdbLinkTest, TheOutstandingPowerRequestFinishesWhenTheStateIsReached)
{
   struct Case {
      const char *wanted;
      bool reset;
      const char *status;
   };
   // The state reached is "poweredOn" in all three cases. A request for "suspended" has then
   // failed, unless it asked for a reset, where this state is the expected end.
   const Case cases[] = {
      {"poweredOn", false, "done"},
      {"suspended", false, "error"},
      {"suspended", true, "done"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.wanted) + (c.reset ? " reset" : ""));
      std::string rel = NewRequest();
      ASSERT_EQ(0, Vmdb_Set(client_, (rel + "val").c_str(), c.wanted));
      ASSERT_EQ(0, Vmdb_SetBool(client_, (rel + "param/reset").c_str(), c.reset));
      // The node holds the full path of the request, so the VM root is put in front of the
      // relative one. It is what ties the change of state to this request.
      ASSERT_EQ(0, Vmdb_Set(client_, "qor/execState/new", (std::string(VmVmdb_GetVmRoot()) + rel).c_str()));
      char path[VMDB_PATH_SIZE];
      VmdbCtx *ctx = nullptr;
      ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
      VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_ON);
      EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
      EXPECT_EQ(Get(rel + "status"), c.status);
      if (strcmp(c.status, "error") == 0) {
         EXPECT_EQ(Get(rel + "status/error/id"), "-57");
      }
      /* The state no longer names an outstanding request. */
      EXPECT_EQ(Vmdb_IsUnset(client_, "qor/execState/new"), 1);
      // Back to off, so that the next case starts with a real change to on.
      VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_OFF);
      Vmdb_FreeCtx(ctx);
   }
   /* Without an outstanding request nothing is finished. */
   std::string rel = NewRequest();
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
   VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_ON);
   // The request was begun but never named in "qor/execState/new". The change of state therefore
   // leaves it pending, and the test has to finish it.
   EXPECT_NE(VmVmdb_GetPendingRequest(), nullptr);
   EXPECT_EQ(0, VmVmdb_FinishRequest(path, 0, true));
   VmVmdb_PublishRunState(0, MAIN_STATE_POWERED_OFF);
   Vmdb_FreeCtx(ctx);
}

TEST_F(VmVmdbLinkTest, OneExecutionSessionAtATimeAndTheLastOnesResult)
{
   // The last two arguments are the two parts of the position. 0 and 0 write no position; 1 and 2
   // later give "1:2".
   ASSERT_EQ(0, VmVmdb_SetSessionState(VMVMDB_SESSION_RECORD, "run 1", 12, "/vm/rec.log", 0, 0));
   EXPECT_EQ(Get("qor/session/kind"), "record");
   EXPECT_EQ(Get("qor/session/record/name"), "run 1");
   EXPECT_EQ(Get("qor/session/record/file"), "/vm/rec.log");
   EXPECT_EQ(Get("qor/session/record/length"), "12");
   EXPECT_EQ(Vmdb_IsUnset(client_, "qor/session/record/position"), 1);
   /* The same kind goes on: a length above 100 and absent texts leave the old values. */
   ASSERT_EQ(0, VmVmdb_SetSessionState(VMVMDB_SESSION_RECORD, nullptr, 101, nullptr, 1, 2));
   EXPECT_EQ(Get("qor/session/record/name"), "run 1");
   EXPECT_EQ(Get("qor/session/record/length"), "12");
   EXPECT_EQ(Get("qor/session/record/position"), "1:2");
   /* Another kind while one is under way fails and writes nothing. */
   EXPECT_EQ(VMDB_E_FAIL, VmVmdb_SetSessionState(VMVMDB_SESSION_REPLAY, "x", 1, nullptr, 0, 0));
   EXPECT_EQ(Get("qor/session/kind"), "record");
   EXPECT_EQ(Vmdb_IsUnset(client_, "qor/session/replay/name"), 1);
   // Clearing ends the session, and the kind refused before is now accepted.
   ASSERT_EQ(0, VmVmdb_ClearSessionState());
   EXPECT_EQ(Vmdb_IsUnset(client_, "qor/session/kind"), 1);
   EXPECT_EQ(Vmdb_IsUnset(client_, "qor/session/record/name"), 1);
   ASSERT_EQ(0, VmVmdb_SetSessionState(VMVMDB_SESSION_REPLAY, "x", 1, nullptr, 0, 0));
   EXPECT_EQ(Get("qor/session/kind"), "replay");

   ASSERT_EQ(0, VmVmdb_SetSessionResult(VMVMDB_SESSION_RECORD, "run 1", 0, 7, true, 0, "saved"));
   EXPECT_EQ(Get("qor/sessionResult/kind"), "record");
   EXPECT_EQ(Get("qor/sessionResult/position"), "0:7");
   EXPECT_EQ(Get("qor/sessionResult/status"), "done");
   EXPECT_EQ(Get("qor/sessionResult/status/done/message"), "saved");
   // The result of a replay overwrites kind and status but has no name of its own to write, so
   // "run 1" from the recording's result remains.
   ASSERT_EQ(0, VmVmdb_SetSessionResult(VMVMDB_SESSION_REPLAY, "other", 3, 3, false, -5,
                                        "diverged"));
   EXPECT_EQ(Get("qor/sessionResult/kind"), "replay");
   EXPECT_EQ(Get("qor/sessionResult/name"), "run 1");   /* a replay's result carries none */
   EXPECT_EQ(Get("qor/sessionResult/status"), "error");
   EXPECT_EQ(Get("qor/sessionResult/status/error/id"), "-5");
   EXPECT_EQ(Get("qor/sessionResult/status/error/message"), "diverged");
}

/*
 * The process makes its host-link key at start and publishes the public
 * half: what the host seals to it opens, the plain text of the same bytes
 * is refused, and another process's key is another.
 */
TEST_F(VmVmdbLinkTest, TheProcessPublishesItsPublicKeyAndOpensOnlyWhatIsSealedToIt)
{
   std::string published = Get("qor/security/publicKey");
   ASSERT_NE(published.find("PUBLIC KEY"), std::string::npos) << published;
   CryptoKey *key = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   // The published text is imported as a key of its own, as a host would do it, so the test
   // depends on nothing but what the tree shows.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_Import(published.c_str(), published.size(), nullptr, &key));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &mac));
   const std::string secret = "a new password";
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_EncryptWithMAC(key, mac, (const uint8_t *)secret.data(), secret.size(),
                                      &sealed, &sealedLength));
   CryptoKey_Release(key);
   char *sealedText = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(sealed, sealedLength, &sealedText));
   free(sealed);
   // Makes sure that the sealed text does not simply contain the secret.
   EXPECT_EQ(std::string(sealedText).find("a new password"), std::string::npos);
   char *plainText = nullptr;
   // The same bytes in Base64 but not sealed. They have to be refused although they decode without
   // error.
   ASSERT_TRUE(Base64_EasyEncode((const uint8_t *)secret.data(), secret.size(), &plainText));
   const struct {
      const char *label;
      const char *text;
      bool opens;
   } cases[] = {{"sealed to the key", sealedText, true}, {"plain", plainText, false}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      uint8_t *data = nullptr;
      size_t length = 0;
      EXPECT_EQ(VmVmdb_UnsealHostValue(c.text, &data, &length), c.opens);
      if (c.opens) {
         EXPECT_EQ(std::string((const char *)data, length), secret);
      }
      // In the refused case data is still null, which free accepts.
      free(data);
   }
   free(sealedText);
   free(plainText);

   /* The next start makes a key of its own. */
   VmVmdb_Shutdown();
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", config_.c_str()));
   Vmdb_FreeCtx(client_);
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client_));
   std::string next = Get("qor/security/publicKey");
   EXPECT_NE(next.find("PUBLIC KEY"), std::string::npos);
   EXPECT_NE(next, published);
}

TEST_F(VmVmdbLinkTest, WithAHostLinkKeyTheKeyLocatorCacheIsDecryptedAndVerified)
{
   const CryptoCipher *aes = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   CryptoKey *key = nullptr;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &aes));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &mac));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(aes, &key));
   const std::string secret = "the cache's bytes";
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_EncryptWithMAC(key, mac, (const uint8_t *)secret.data(), secret.size(),
                                      &sealed, &sealedLength));
   // The key is set here by the test in place of the one made at start, so the test can seal the
   // answer itself.
   VmVmdb_SetHostLinkKey(key);
   CryptoKey_Release(key);   /* the link keeps its own reference */

   static std::string answer;
   static VmdbCtx *host;
   host = client_;
   for (bool tampered : {false, true}) {
      SCOPED_TRACE(tampered);
      std::vector<uint8_t> bytes(sealed, sealed + sealedLength);
      if (tampered) {
         // One changed bit at the end is enough for the check of the keyed hash to fail.
         bytes.back() ^= 1;
      }
      std::vector<char> text(Base64_EncodedLength(bytes.size()));
      size_t textLength = 0;
      ASSERT_TRUE(Base64_Encode(bytes.data(), bytes.size(), text.data(), text.size(), &textLength));
      // The callback reads the static string, so it is filled before the callback is queued.
      answer.assign(text.data(), textLength);
      ASSERT_EQ(0, Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0,
                                    [](void *) {
                                       Vmdb_Set(host, "qor/security/keyLocatorCacheRequest/data",
                                                answer.c_str());
                                    },
                                    nullptr, POLL_REALTIME, 1000, nullptr));
      uint8_t *data = nullptr;
      size_t length = 0;
      EXPECT_EQ(VmVmdb_RequestKeyCache(&data, &length), !tampered);
      if (tampered) {
         // A refused answer must leave both outputs as they were, null and zero, so that no
         // unverified bytes reach the caller.
         EXPECT_EQ(data, nullptr);
         EXPECT_EQ(length, 0u);
      } else {
         EXPECT_EQ(std::string((const char *)data, length), secret);
      }
      free(data);
   }
   free(sealed);
   // Takes the key out again, so that it does not stay behind for what follows.
   VmVmdb_SetHostLinkKey(nullptr);
}

TEST_F(VmVmdbLinkTest, QueuedMessagesArePublishedWithTheirNumberAndNothingWaits)
{
   const char *labels[] = {"Retry", "Cancel", nullptr};
   struct Case {
      int kind;
      int severityOrDefault;
      const char *type;
      const char *choiceType;
      const char *cancelChoice;
   };
   // The kind picks the reading of the second value: a severity for 0, a hint type for 1 and the
   // default button for 2. The labels are passed in each case, but only the question's buttons
   // follow from them; the others get "ok" or "okCancel".
   const Case cases[] = {
      {0, 3, "error", "ok", "0"},
      {1, MSG_HINT_OKCANCEL, "hintQuestion", "okCancel", "1"},
      {1, MSG_HINT_OK, "hint", "ok", "0"},
      {2, 1, "question", "retryCancel", "1"},
   };
   int32_t number = 40;
   for (const Case &c : cases) {
      // Nothing answers these messages, and the calls still return at once. The missing choice
      // below shows that they were left open.
      SCOPED_TRACE(c.type);
      VmVmdb_PublishQueuedMsg(c.kind, c.severityOrDefault, "msg.queued", "queued text", labels,
                              ++number);
      std::string event = NewestEvent();
      EXPECT_EQ(Get(event + "seq"), std::to_string(number));
      EXPECT_EQ(Get(event + "type"), c.type);
      EXPECT_EQ(Get(event + "choiceType"), c.choiceType);
      EXPECT_EQ(Get(event + "cancelChoice"), c.cancelChoice);
      EXPECT_EQ(Vmdb_IsUnset(client_, (event + "input/choice").c_str()), 1);   /* not answered */
      if (c.kind == 2) {
         EXPECT_EQ(Get(event + "defaultChoice"), "1");
      }
   }
   /* Answered later by its number. */
   VmVmdb_AnswerMsgEvent(number, 0);
   EXPECT_EQ(Get(NewestEvent() + "input/choice"), "0");

   /* A post during a request becomes its error. */
   std::string rel = NewRequest();
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &ctx));
   // The message is queued and not posted directly, yet it gives the request its error id and text
   // just as a direct one does.
   VmVmdb_PublishQueuedMsg(0, 3, "msg.queued", "the disk is gone", nullptr, 50);
   EXPECT_EQ(0, VmVmdb_FinishRequest(path, VMDB_E_FAIL, false));
   EXPECT_EQ(Get(rel + "status/error/id"), "-57");
   EXPECT_EQ(Get(rel + "status/error/text"), "the disk is gone");
   Vmdb_FreeCtx(ctx);
}

TEST_F(VmVmdbLinkTest, ProgressRecordsMadeOnDemandCarryTheHostsCancel)
{
   char *record = VmVmdb_ProgressStart("msg.copy", "Copying", true);
   ASSERT_NE(record, nullptr);
   // The record is a full path, while client_ reads relative to the VM root, so the root is cut
   // off in front.
   std::string rel = std::string(record).substr(strlen(VmVmdb_GetVmRoot()));
   // rfind with position 0 is a test of the beginning: the record lies in the array of background
   // jobs.
   EXPECT_EQ(rel.rfind("qor/backgroundJob/#", 0), 0u) << rel;
   EXPECT_EQ(Get(Child(rel.c_str(), "id")), "msg.copy");
   EXPECT_EQ(Get(Child(rel.c_str(), "allowCancel")), "1");
   EXPECT_FALSE(VmVmdb_ProgressUpdate(record, nullptr, nullptr, true, 30));
   EXPECT_EQ(Get(Child(rel.c_str(), "progress")), "30");
   EXPECT_EQ(Get(Child(rel.c_str(), "text")), "Copying");   /* no id or text: kept */
   EXPECT_FALSE(VmVmdb_ProgressUpdate(record, "msg.copy", "Copying more", true, 60));
   EXPECT_EQ(Get(Child(rel.c_str(), "text")), "Copying more");
   ASSERT_EQ(0, Vmdb_SetBool(client_, Child(rel.c_str(), "cancel").c_str(), true));
   // The host's cancel is reported by the next update, and the record stays until it is ended.
   EXPECT_TRUE(VmVmdb_ProgressUpdate(record, nullptr, nullptr, true, 70));
   /* Without cancelling allowed the host's cancel is not reported. */
   EXPECT_FALSE(VmVmdb_ProgressUpdate(record, nullptr, nullptr, false, 80));
   EXPECT_EQ(Get(Child(rel.c_str(), "allowCancel")), "0");
   VmVmdb_ProgressEnd(record);
   EXPECT_NE(Vmdb_Exists(client_, rel.c_str()), 0);
   // Null is accepted, so a caller whose start failed may end its record all the same.
   VmVmdb_ProgressEnd(nullptr);
}

TEST_F(VmVmdbLinkTest, SlotDevicesAndTheDeviceQuestion)
{
   struct Kind {
      int kind;
      const char *type;
   };
   // The first, the second and the last kind with a word, then the neighbours outside the range, 0
   // and 11, which both become "generic".
   for (const Kind &k : {Kind{1, "floppy"}, Kind{2, "cdrom"}, Kind{10, "smartCard"}, Kind{0, "generic"},
                         Kind{11, "generic"}}) {
      SCOPED_TRACE(k.kind);
      ASSERT_EQ(0, VmVmdb_PublishSlotDevice(3, "Ethernet1", k.kind));
      EXPECT_EQ(Get("qor/slotDev/#3/key"), "ethernet1");
      EXPECT_EQ(Get("qor/slotDev/#3/type"), k.type);
   }
   struct State {
      int state;
      const char *word;
   };
   // State 3 has no word and keeps the one before. "connected" is set again just ahead of it, so
   // the last check cannot be met by the "disconnected" in between.
   for (const State &st : {State{0, "connected"}, State{1, "connecting"}, State{2, "disconnected"},
                           State{0, "connected"}, State{3, "connected"}}) {
      SCOPED_TRACE(st.state);
      ASSERT_EQ(0, VmVmdb_SetSlotState(3, st.state));
      EXPECT_EQ(Get("qor/slotDev/#3/state"), st.word);
   }
   ASSERT_EQ(0, VmVmdb_RemoveSlotDevice(3));
   EXPECT_NE(Vmdb_Exists(client_, "qor/slotDev/#3/"), 0);

   /* The answer kept for the host side is the result. */
   ASSERT_EQ(0, VmVmdb_AddDevice("sound"));
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, VmVmdb_FindDevice("sound", client_, element));
   // The answer is written by the host's context, and the call hands it back as a copy that the
   // test frees.
   ASSERT_EQ(0, Vmdb_Set(client_, Child(element, "answer").c_str(), "keep"));
   char *answer = VmVmdb_ReadDeviceQuestion("sound");
   ASSERT_NE(answer, nullptr);
   EXPECT_STREQ(answer, "keep");
   free(answer);
   /* Without one the user is asked; a stored "No" becomes the setting. */
   ASSERT_EQ(0, Vmdb_Set(client_, Child(element, "answer").c_str(), ""));
   // The setting named after the message id answers the question without a user. "No" is button 1,
   // which differs from the default of connecting, so startConnected is stored as false.
   Config_SetString("No", "answer.qor.device.connectQuestion");
   EXPECT_EQ(VmVmdb_ReadDeviceQuestion("sound"), nullptr);
   EXPECT_FALSE(Config_GetBool(true, "sound.startConnected"));
   Config_Unset("answer.qor.device.connectQuestion");
}

TEST_F(VmVmdbLinkTest, PeersActAsThePrincipalTheAccessRulesName)
{
   /* The link's own contexts are not judged; its peers' user may read and change the tree. */
   const char kPath[] = "/vm/#qor/qor/allowHeadless";
   VmdbCtx *peer = nullptr;
   VmdbCtx *stranger = nullptr;
   ASSERT_EQ(0, Vmdb_AllocCtxForUser(VmVmdb_GetDb(), VMVMDB_PEER_USER, &peer));
   ASSERT_EQ(0, Vmdb_AllocCtxForUser(VmVmdb_GetDb(), "mallory", &stranger));
   /* The standing rules reach the policy through the poll loop. */
   ASSERT_TRUE(RunUntil([&] { return Vmdb_Set(stranger, kPath, "1") == VMDB_E_ACCESS_DENIED; }));
   EXPECT_EQ(0, Vmdb_Set(peer, kPath, "1"));
   // The second user is refused writing only; reading the same node works.
   EXPECT_EQ(Vmdb_ReadNoCopy(stranger, kPath), VMDB_S_OK);
   EXPECT_EQ(0, Vmdb_Set(client_, kPath, "0"));
   Vmdb_FreeCtx(peer);
   Vmdb_FreeCtx(stranger);

   /* An access file adds its rules; one that cannot be opened fails the set-up. */
   VmVmdb_Shutdown();
   // The rules file is read when the link starts, so the link is shut down and started again after
   // the setting is made.
   std::string file = root_.path("access.rules");
   std::ofstream(file) << "guests = mallory\ngrant = \"guests:tree:write\"\n";
   Config_SetString(file.c_str(), "vmdb.accessFile");
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", config_.c_str()));
   ASSERT_EQ(0, Vmdb_AllocCtxForUser(VmVmdb_GetDb(), "mallory", &stranger));
   // The grant makes the write that was refused before succeed, again after a wait for the poll
   // loop.
   EXPECT_TRUE(RunUntil([&] { return Vmdb_Set(stranger, kPath, "1") == 0; }));
   Vmdb_FreeCtx(stranger);
   VmVmdb_Shutdown();
   Config_SetString(root_.path("missing.rules").c_str(), "vmdb.accessFile");
   // A missing rules file must fail the start and not be passed over, because the link would then
   // run with fewer rules than configured.
   EXPECT_FALSE(VmVmdb_Init("", config_.c_str()));
   Config_Unset("vmdb.accessFile");
   // The test ends as SetUp left things: a started link and a fresh client_, which TearDown frees
   // and shuts down.
   Vmdb_FreeCtx(client_);
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", config_.c_str()));
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client_));
}

}  // namespace
