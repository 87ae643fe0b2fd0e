/*
 * ruxDeviceReq_test.cpp --
 *
 *    Device and hot-plug requests through the real dispatcher over socket
 *    pairs, against a scripted double of the hot-plug controllers: the
 *    status translation, devices by name while the machine is not
 *    running, disks hot-added and hot-removed at a bus position (the
 *    settings handed to the double, the configuration rules' refusal),
 *    the disk operation, batches owned by the connection that opened
 *    them, and bodies too short for their fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/rux/ruxDeviceReq.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/configCheck/configCheck.h"
#include "qor/stateSlots.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

using namespace ruxtest;

namespace {

// The tests send packed requests through the dispatcher over a socket pair, read the reply at the
// other end and compare its cookie, error and body. The hot-plug controllers are replaced by a
// double that records each call and completes it with a status the test chose. The fixture
// installs the double and resets the shared hot-plug, state and batch-owner data around each test,
// so the order of the tests does not matter. Most tests end by checking that no request is left
// pending.
struct PlugDouble {
   std::vector<std::string> calls;
   std::vector<HotPlugSettings> settings;   /* of each add */
   // Handed to each completion, so a test sets it before delivering the request.
   int status = 0;
};
// Global because the double's functions are lambdas without captures and can reach no fixture
// member; SetUp puts a fresh one in place.
PlugDouble gPlug;

// The entries are matched by position: add, remove, processor count, memory size. Each completes
// before it returns, so the double holds no request back.
const HotPlugOps kPlugDouble = {
   [](const char *name, Dictionary *dict, HotPlugDoneFn done, void *data) {
      // The settings are copied out first, because the double owns the dictionary and destroys it
      // right after.
      HotPlugSettings settings = HotPlug_SettingsOf(dict);
      if (dict != nullptr) {
         Dictionary_Destroy(dict);
      }
      gPlug.calls.push_back(std::string("add ") + name);
      gPlug.settings.push_back(settings);
      done(gPlug.status, data);
   },
   [](const char *name, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back(std::string("remove ") + name);
      done(gPlug.status, data);
   },
   [](int32_t count, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back("cpu " + std::to_string(count));
      done(gPlug.status, data);
   },
   [](int32_t sizeMb, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back("memory " + std::to_string(sizeMb));
      done(gPlug.status, data);
   },
};

class RuxDeviceReqTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Config_InstallLayers(nullptr);
      ServerUp(true);
      gPlug = PlugDouble();
      // Queue and state slots are reset before the double goes in, so nothing left by an earlier
      // test can be recorded as a call of this one.
      HotPlug_Reset();   // no request or batch of an earlier test
      Main_InitStateSlots();   // as the process starts: no earlier save handed the machine over
      old_ = HotPlug_SetOps(&kPlugDouble);
   }
   void TearDown() override
   {
      // A test that stopped early may leave its batch open. It is discarded while the double is
      // still installed, with a completion that touches no request.
      if (HotPlug_InBatch()) {
         HotPlug_EndBatch(false, [](int, void *) {}, nullptr);
      }
      // The owner would otherwise still point to a connection that lived only in the test's body.
      RuxServer_SetBatchOwner(nullptr);
      HotPlug_SetOps(old_);
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      Poll_Exit();
      Config_Exit();
   }

   // With nul false the text ends at the body's last byte, which is how the tests build
   // unterminated names.
   static std::vector<uint8_t> Text(std::vector<uint8_t> head, const char *text, bool nul = true)
   {
      head.insert(head.end(), text, text + strlen(text) + (nul ? 1 : 0));
      return head;
   }

   /* A hot-add body: the three counted texts, then the device type. */
   static std::vector<uint8_t> HotAdd(const std::string &bus, uint32_t controller, uint32_t unit,
                                      const std::string &file, const std::string &mode,
                                      const std::string &type)
   {
      // Eight words make the 32-byte head; the zeros stand where the handler reads nothing. The
      // lengths leave out the NUL that the loop below appends: "scsi", "f", "m" and "t" give 32 +
      // 5 + 2 + 2 + 2 = 43 bytes.
      std::vector<uint8_t> b = Words({0, (uint32_t)bus.size(), 0, (uint32_t)file.size(),
                                      (uint32_t)mode.size(), 0, controller, unit});
      // The device type goes last, since it alone has no length word and is found by its NUL.
      for (const std::string *t : {&bus, &file, &mode, &type}) {
         b.insert(b.end(), t->begin(), t->end());
         b.push_back(0);
      }
      return b;
   }

   TempRoot root_;
   RunningVm vm_;
   const HotPlugOps *old_ = nullptr;
};

// -9 and -1 have no row in the translation table and stand for the statuses that fall back to
// RUX_E_FAIL.
TEST_F(RuxDeviceReqTest, HotPlugStatusesBecomeAutomationErrors)
{
   const struct {
      int status;
      uint32_t error;
   } cases[] = {{0, 0}, {-6, RUX_E_INVALID_ARG}, {-3, RUX_E_NOT_SUPPORTED},
                {-48, RUX_E_CANCELLED}, {-9, RUX_E_FAIL}, {-1, RUX_E_FAIL}};
   PairConnection pc(true);
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.status);
      EXPECT_EQ(RuxServer_FromHotPlugStatus(c.status), c.error);
      gPlug.status = c.status;
      for (uint32_t opcode : {136u, 137u}) {
         // A new cookie for each request shows that the reply belongs to it and is not left over
         // from the case before.
         Deliver(pc.conn, Request(opcode, ++cookie, Words({4})));
         std::vector<uint8_t> reply = pc.Read();
         EXPECT_EQ(Cookie(reply), cookie);
         EXPECT_EQ(Error(reply), c.error);
      }
   }
   // Six statuses times two opcodes; a failing status does not keep the call from being made.
   EXPECT_EQ(gPlug.calls.size(), 12u);
   EXPECT_EQ(gPlug.calls[0], "cpu 4");
   EXPECT_EQ(gPlug.calls[1], "memory 4");
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceReqTest, DevicesByNameAnswerAtOnce)
{
   PairConnection pc(true);
   // Byte 4 is 1, asking for a connection, and the nine bytes of head put the name at offset 9.
   Deliver(pc.conn, Request(92, 1, Text({0, 0, 0, 0, 1, 0, 0, 0, 0}, "ethernet0")));
   std::vector<uint8_t> reply = pc.Read();
   EXPECT_EQ(Error(reply), 0u);   /* not running: nothing changes */
   // A reply without a body is 51 bytes long; the five-byte answer to opcode 93 makes it 56.
   EXPECT_EQ(reply.size(), 51u);
   Deliver(pc.conn, Request(93, 2, Text(Words({0, 0}), "nosuch0")));
   reply = pc.Read();
   EXPECT_EQ(Error(reply), 0u);
   ASSERT_EQ(reply.size(), 56u);
   // The first byte is 0 for "not connected": an unknown device is no error.
   EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 51, reply.end()),
             std::vector<uint8_t>({0, 0, 0, 0, 0}));
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceReqTest, ABatchBelongsToTheConnectionThatOpenedIt)
{
   PairConnection first(true);
   PairConnection second(true);
   Deliver(second.conn, Request(159, 1, Words({1})));
   EXPECT_EQ(Error(second.Read()), (uint32_t)RUX_E_FAIL);   /* none open */
   // Kind 1 is refused before a batch is opened, which the check after the reply confirms.
   Deliver(first.conn, Request(158, 2, Words({1})));
   EXPECT_EQ(Error(first.Read()), (uint32_t)RUX_E_INVALID_ARG);
   EXPECT_FALSE(HotPlug_InBatch());

   Deliver(first.conn, Request(158, 3, Words({0})));
   EXPECT_EQ(Error(first.Read()), 0u);
   EXPECT_TRUE(HotPlug_InBatch());
   // A commit from the other connection fails and leaves both the batch and its owner in place.
   Deliver(second.conn, Request(159, 4, Words({1})));
   EXPECT_EQ(Error(second.Read()), (uint32_t)RUX_E_FAIL);
   EXPECT_TRUE(HotPlug_InBatch());
   EXPECT_EQ(RuxServer_GetBatchOwner(), first.conn);

   // 2 is neither commit nor discard: the client gets an error, yet the batch is gone and has no
   // owner.
   Deliver(first.conn, Request(159, 5, Words({2})));
   EXPECT_EQ(Error(first.Read()), (uint32_t)RUX_E_INVALID_ARG);
   EXPECT_FALSE(HotPlug_InBatch());
   EXPECT_EQ(RuxServer_GetBatchOwner(), nullptr);

   // After the discard the same connection can open a batch again, so no state of the old one
   // lingers.
   Deliver(first.conn, Request(158, 6, Words({0})));
   EXPECT_EQ(Error(first.Read()), 0u);
   Deliver(first.conn, Request(159, 7, Words({1})));
   std::vector<uint8_t> reply = first.Read();
   EXPECT_EQ(Cookie(reply), 7u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_FALSE(HotPlug_InBatch());
   // The commit is answered by the completion alone; a second reply would show up here.
   EXPECT_TRUE(first.Quiet());
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceReqTest, DisksAreHotAddedAndRemovedAtTheirBusPosition)
{
   PairConnection pc(true);
   Deliver(pc.conn, Request(35, 1, HotAdd("scsi", 0, 1, "new.pqdk", "persistent", "disk")));
   EXPECT_EQ(Error(pc.Read()), 0u);
   // The last two words are controller 1 and unit 2. The upper-case bus name still arrives as
   // "scsi1:2", so case does not matter.
   Deliver(pc.conn, Request(36, 2, Text(Words({0, 0, 0, 0, 0, 0, 1, 2}), "SCSI")));
   EXPECT_EQ(Error(pc.Read()), 0u);
   /* A bus other than SCSI and IDE never reaches the controllers. */
   Deliver(pc.conn, Request(35, 3, HotAdd("usb", 0, 1, "new.pqdk", "persistent", "disk")));
   EXPECT_EQ(Error(pc.Read()), (uint32_t)RUX_E_INVALID_ARG);
   // From here the double fails each call, so the error comes back from the controller and not
   // from the decoding.
   gPlug.status = -1;
   Deliver(pc.conn, Request(36, 4, Text(Words({0, 0, 0, 0, 0, 0, 0, 0}), "ide")));
   EXPECT_EQ(Error(pc.Read()), (uint32_t)RUX_E_FAIL);

   // The failed removal is listed because it reached the double; the "usb" add is missing because
   // it was refused earlier.
   EXPECT_EQ(gPlug.calls,
             (std::vector<std::string>{"add scsi0:1", "remove scsi1:2", "remove ide0:0"}));
   ASSERT_EQ(gPlug.settings.size(), 1u);
   // The file, mode and type of the request arrive as entries under the name of the bus position.
   EXPECT_EQ(gPlug.settings[0], (HotPlugSettings{{"scsi0:1.fileName", "new.pqdk"},
                                                 {"scsi0:1.mode", "persistent"},
                                                 {"scsi0:1.deviceType", "disk"}}));
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceReqTest, AHotAddTheConfigurationRulesRefuseIsNotTried)
{
   char *path = ConfigRules_GetPath();
   ASSERT_NE(path, nullptr);
   char *dir = nullptr;
   char *base = nullptr;
   File_SplitDirBase(path, &dir, &base);
   // The directory may not exist yet under the test's own root, and writing the rules file needs
   // it.
   File_CreateDirHierarchy(dir);
   free(dir);
   free(base);
   // The rule allows 8 characters for the file name of a SCSI disk: "a-long-name.pqdk" has 16 and
   // is refused, "ok.pqdk" has 7 and passes.
   ASSERT_TRUE(TestSupport_WriteFile(path, "*  scsi*.fileName  maxlength 8  \"short names\"\n"));
   free(path);
   ASSERT_TRUE(ConfigRules_Load());

   // Static so that the lambda below can reach it without a capture; it outlives the test and is
   // therefore cleared first.
   static std::vector<std::pair<int, std::string>> posts;
   posts.clear();
   MsgCallback saved;
   Msg_GetHandlers(&saved);
   // The copy keeps the other handlers and replaces only post.
   MsgCallback cb = saved;
   cb.post = [](int severity, const char *, const char *text) {
      posts.emplace_back(severity, text != nullptr ? text : "");
   };
   Msg_SetHandlers(&cb);

   PairConnection pc(true);
   Deliver(pc.conn, Request(35, 1, HotAdd("scsi", 0, 3, "a-long-name.pqdk", "persistent", "disk")));
   EXPECT_EQ(Error(pc.Read()), (uint32_t)RUX_E_FAIL);
   Deliver(pc.conn, Request(35, 2, HotAdd("scsi", 0, 3, "ok.pqdk", "persistent", "disk")));
   EXPECT_EQ(Error(pc.Read()), 0u);
   // Put back before the checks, because a failing ASSERT leaves the test at once and would leave
   // the lambda installed.
   Msg_SetHandlers(&saved);
   ConfigRules_Free();

   // Only the second request reached the double, so the rule stopped the first one before the disk
   // layer.
   EXPECT_EQ(gPlug.calls, (std::vector<std::string>{"add scsi0:3"}));
   ASSERT_EQ(posts.size(), 1u);
   EXPECT_EQ(posts[0].first, MSG_ERROR);
   EXPECT_NE(posts[0].second.find("a-long-name.pqdk"), std::string::npos) << posts[0].second;
   EXPECT_NE(posts[0].second.find("short names"), std::string::npos) << posts[0].second;
}

TEST_F(RuxDeviceReqTest, ADiskOperationIsAnsweredWithTheDiskLayersRefusal)
{
   PairConnection pc(true);
   // After two unused words come controller 0, unit 1 and the operation values 7 and 9, then the
   // bus at offset 24.
   Deliver(pc.conn, Request(102, 1, Text(Words({0, 0, 0, 1, 7, 9}), "scsi")));
   std::vector<uint8_t> reply = pc.Read();
   EXPECT_EQ(Cookie(reply), 1u);
   EXPECT_EQ(Error(reply), (uint32_t)RUX_E_FAIL);
   EXPECT_EQ(reply.size(), 51u);
   // A single reply is expected: the disk layer's completion answers and the handler adds nothing.
   EXPECT_TRUE(pc.Quiet());
   EXPECT_EQ(RuxServer_CountPending(), 0);
   RuxServer_OnDiskOpDone(12345, 0, false);   /* a request that is gone: nothing is sent */
   EXPECT_TRUE(pc.Quiet());
}

// Each body lacks a word, a NUL or the bytes its lengths promise, and is refused before the
// request is handed on.
TEST_F(RuxDeviceReqTest, BodiesTooShortForTheirFieldsAreRefused)
{
   const struct {
      const char *what;
      uint32_t opcode;
      std::vector<uint8_t> body;
      // Sent as the request's credentials. They must not count as body: opcode 136 with an empty
      // body is refused although four bytes come along here.
      std::vector<uint8_t> cred;
   } cases[] = {
      {"92 without a NUL", 92, Text({0, 0, 0, 0, 1, 0, 0, 0, 0}, "ethernet0", false), {}},
      {"92 without a name", 92, {0, 0, 0, 0, 1}, {}},
      {"93 short", 93, {0, 0, 0}, {'x', 0}},
      {"93 without a NUL", 93, Text(Words({0, 0}), "ide0:0", false), {'y', 0}},
      {"136 empty", 136, {}, {1, 2, 3, 4}},
      {"137 short", 137, {1, 2}, {1, 2, 3, 4}},
      {"158 empty", 158, {}, {}},
      {"35 short of its lengths", 35, Words({0, 4, 0}), {'c', 0}},
      {"35 short of its texts", 35, Words({0, 4, 0, 8, 10, 0, 0, 1}), {}},
      {"35 bus length past the end", 35,
       [] {
          std::vector<uint8_t> b = HotAdd("scsi", 0, 1, "f", "m", "t");
          // The bus length becomes 0xFFFFFFFF, which would wrap to 0 if its NUL were added in 32
          // bits.
          b[4] = 0xFF, b[5] = 0xFF, b[6] = 0xFF, b[7] = 0xFF;
          return b;
       }(),
       {}},
      {"35 file length past the end", 35,
       [] {
          std::vector<uint8_t> b = HotAdd("scsi", 0, 1, "f", "m", "t");
          // The file name now claims 64 characters, while the whole body has 43 bytes.
          b[12] = 0x40;
          return b;
       }(),
       {'c', 'r', 'e', 'd', 0}},
      {"35 mode without its NUL where its length says", 35,
       [] {
          std::vector<uint8_t> b = HotAdd("scsi", 0, 1, "f", "mode", "t");
          // "mode" has four characters; with a length of 3 the NUL is expected where the "e"
          // stands.
          b[16] = 3;
          return b;
       }(),
       {}},
      {"35 device type without a NUL", 35,
       [] {
          std::vector<uint8_t> b = HotAdd("scsi", 0, 1, "f", "m", "t");
          // Removes the final NUL, the only thing that ends the device type.
          b.pop_back();
          return b;
       }(),
       {'c', 0}},
      {"36 short", 36, Words({0, 0, 0, 0, 0, 0, 1}), {'c', 0}},
      {"36 bus without a NUL", 36, Text(Words({0, 0, 0, 0, 0, 0, 1, 2}), "scsi", false),
       {'c', 0}},
      {"102 short", 102, Words({0, 0, 0, 1, 7}), {}},
      {"102 bus without a NUL", 102, Text(Words({0, 0, 0, 1, 7, 9}), "ide", false), {'c', 0}},
   };
   PairConnection pc(true);
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Deliver(pc.conn, Request(c.opcode, ++cookie, c.body, 1, 0, c.cred.empty() ? 0 : 1, c.cred));
      std::vector<uint8_t> reply = pc.Read();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);
   }
   // Holds for all the cases together, as the double is not reset between them.
   EXPECT_TRUE(gPlug.calls.empty());
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

}  // namespace
