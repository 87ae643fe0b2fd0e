/*
 * hostsvcsHost.h --
 *
 *    The host side of the cross-process tests and benchmark: the host
 *    services on this process's database, their tree published over a
 *    named pipe to one client process (the pipe tests' helper in its
 *    subscriber mode), the connection made for a registered user, the
 *    test commands (viriTestCommands.h) registered below the test area
 *    "util/viriTest", and the users the commands were run as.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "childProcess.h"
#include "vmdbPipeWire.h"
#include "impersonate/impersonate.h"
#include "platform/platAccessControl.h"
#include "platform/platPipe.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbSecure.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/testHelpers/viriTestCommands.h"
#include "vmhostsvcs/viriInt.h"

/* The users the impersonation layer was asked to become, in order (from any thread). */
class ImpersonationLog {
public:
   ImpersonationLog()
   {
      Clear();
      Impersonate_SetObserver(Record);
   }
   ~ImpersonationLog() { Impersonate_SetObserver(nullptr); }
   static void Clear()
   {
      std::lock_guard<std::mutex> g(lock_);
      names_.clear();
   }
   static std::vector<std::string> Names()
   {
      std::lock_guard<std::mutex> g(lock_);
      return names_;
   }
   static size_t Count() { return Names().size(); }

private:
   static void Record(const char *userName)
   {
      std::lock_guard<std::mutex> g(lock_);
      names_.push_back(userName != nullptr ? userName : "");
   }
   static inline std::mutex lock_;
   static inline std::vector<std::string> names_;
};

class HostsvcsHost : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      impersonated = std::make_unique<ImpersonationLog>();
      viriTestHandlers = new ViriTestHandlers;
      pipeName = "h" + std::to_string(getpid()) + "x" + std::to_string(counter_++);
   }
   void TearDown() override
   {
      viriTestHandlers->Release(1000);
      for (auto &c : clients) {
         c->Write("exit\n");
         c->Stop();   /* a client leaves without the host's loop */
      }
      Stop();
      VmdbCnx_Disconnect(db, nullptr);
      Vmdb_FreeCtx(userCtx);
      userCtx = nullptr;
      clients.clear();
      helper = nullptr;
      delete viriTestHandlers;
      ViriHostFixture::TearDown();
      impersonated.reset();
   }

   /*
    * Starts the host services (modeFlags), registers the test commands and
    * serves count client processes (helper is the first), each on a pipe
    * of its own and its connection made for the user id "1001" ("alice";
    * with ownerAlice she may act for others; "1002" is "bob").
    */
   void Serve(uint32_t modeFlags, const std::string &policyFile = "", bool ownerAlice = false,
              int count = 1)
   {
      if (!policyFile.empty()) {
         WriteUserFile("preferences.ini", "secpolicy.fileName = \"" + policyFile + "\"\n");
      }
      ASSERT_EQ(Start(modeFlags), 0) << lastAllocError;
      if (db->policy != nullptr) {
         VmdbSec_AddUser(db->policy, 1001, "alice", nullptr, false);
         VmdbSec_AddUser(db->policy, 1002, "bob", nullptr, false);
         VmdbSec_SetOwner(db->policy, ownerAlice ? "alice" : "nobody");
      }
      root = ViriTest_DeclareRoot(db, hostPath);
      ViriTest_RegisterCommands(viri->cmdRegistry, root);
      ASSERT_EQ(Vmdb_AllocCtxForUser(db, "1001", &userCtx), 0);
      for (int i = 0; i < count; i++) {
         ServeClient(pipeName + "c" + std::to_string(i));
      }
      helper = clients.empty() ? nullptr : clients[0].get();
   }

   /*
    * Starts one client on the pipe name and connects to it as its
    * publisher, for the user of userCtx or, without withUser, for nobody.
    */
   void ServeClient(const std::string &name, bool withUser = true)
   {
      PlatPipe *raw = PlatPipe_Create(VmdbPipeWire_PipeName(name).c_str(), 1);
      ASSERT_NE(raw, nullptr);
      clients.push_back(std::make_unique<ChildProcess>(
         std::vector<std::string>{VMDB_PIPE_HELPER, "subscribe", name, hostPath}));
      ChildProcess *c = clients.back().get();
      ASSERT_TRUE(c->Started());
      ASSERT_TRUE(PlatPipe_WaitForClient(raw, 60000));
      VmdbPipe *pipe = VmdbPipe_AllocOnStreams((uintptr_t)raw, false);
      ASSERT_NE(pipe, nullptr);
      pipe->ops->addRef(pipe);
      VmdbCnxStream *stream = VmdbCnxStream_Alloc(pipe, poll);
      pipe->ops->release(pipe);
      ASSERT_NE(stream, nullptr);
      stream->ops->addRef(stream);
      char record[VMDB_PATH_SIZE] = "";
      VmdbError err = VmdbCnx_ConnectEx(db, VMDB_CNX_PUBLISHER, stream, poll, nullptr, 0,
                                        withUser ? userCtx : nullptr, record);
      stream->ops->release(stream);
      ASSERT_EQ(err, 0);
      ASSERT_TRUE(PumpUntil([&] { return c->Saw("MOUNTED "); }));
      ASSERT_TRUE(c->Saw("MOUNTED done")) << "mount failed";
   }

   /* Sends a request line to the client and runs the loop until it printed a line of prefix. */
   std::string Ask(const std::string &request, const std::string &prefix,
                   ChildProcess *client = nullptr)
   {
      ChildProcess *c = client != nullptr ? client : helper;
      EXPECT_TRUE(c->Write(request + "\n"));
      std::string found;
      bool ok = PumpUntil([&] {
         if (!c->Saw(prefix)) {
            return false;
         }
         for (const std::string &l : c->Lines()) {
            if (l.rfind(prefix, 0) == 0) {
               found = l;
            }
         }
         return true;
      });
      EXPECT_TRUE(ok) << "no " << prefix;
      return found;
   }
   /* A command's answer fields: status, errCode, errMsg, in/vmPath, out/bytesNeeded. */
   std::vector<std::string> Answer(const std::string &tag, ChildProcess *client = nullptr)
   {
      std::string line = Ask("wait " + tag, "ANSWER " + tag + "|", client);
      std::vector<std::string> fields;
      std::string rest = line.substr(std::min(line.size(), line.find('|') + 1));
      size_t at = 0;
      while (true) {
         size_t bar = rest.find('|', at);
         fields.push_back(rest.substr(at, bar == std::string::npos ? bar : bar - at));
         if (bar == std::string::npos) {
            break;
         }
         at = bar + 1;
      }
      fields.resize(5);
      return fields;
   }
   void Send(const std::string &tag, const std::string &op, const std::string &arg,
             const std::string &user = "", ChildProcess *client = nullptr)
   {
      Ask("cmd " + tag + " " + op + " " + (arg.empty() ? "-" : arg) +
             (user.empty() ? "" : " " + user),
          "SENT " + tag + " ", client);
   }

   std::string pipeName;
   std::string root;
   std::vector<std::unique_ptr<ChildProcess>> clients;
   ChildProcess *helper = nullptr;   /* the first client */
   VmdbCtx *userCtx = nullptr;
   std::unique_ptr<ImpersonationLog> impersonated;   /* whom the commands ran as */

private:
   static inline int counter_ = 0;
};
