/*
 * ruxVMChain_test.cpp --
 *
 *    The message connection of a VM handle against a VM process stand-in
 *    (testdata/fakeVmProcess.py) on the other end of a socket pair: the
 *    connection chain's requests checked field by field by the stand-in,
 *    signed requests and their counter, the state and the USB lists the
 *    replies carry, and events and replies whose lengths do not fit what
 *    arrived.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxEvent.h"
#include "ruxLocator/ruxLocator.h"
#include "tamblor/ruxVMMsg.h"
#include "tamblor/testHelpers/ruxFakeVmFixture.h"

namespace {

using namespace ruxFakeVm;

/*
 * An event message about the machine: the header (event flag, cookie 0,
 * the body length given or that of the payload), the type at 51, then
 * the payload; total is the payload's end unless given.
 */
std::string
Event(uint32_t type, const std::vector<uint8_t> &payload, int64_t declaredBody = -1)
{
   std::vector<uint8_t> msg;
   uint32_t total = 55 + (uint32_t)payload.size();
   PutU32(msg, 0xD00D0001);
   msg.push_back(5);
   msg.push_back(0);
   PutU32(msg, total);
   PutU32(msg, 51);
   PutU32(msg, declaredBody >= 0 ? (uint32_t)declaredBody : total - 51);
   PutU32(msg, 0);
   msg.push_back(0x2);
   msg.resize(51, 0);
   PutU32(msg, type);
   msg.insert(msg.end(), payload.begin(), payload.end());
   return Hex(msg);
}

/* An event message of 54 bytes: its type does not fit. */
std::string
Short54(void)
{
   std::string hex = Event(29, {}).substr(0, 108);
   hex.replace(12, 8, "36000000");    /* total 54 */
   hex.replace(28, 8, "03000000");    /* body 3 */
   return hex;
}

int gEvents[40];

void
CountEvent(RuxHandle, int type, RuxHandle, void *)
{
   if (type >= 0 && type < 40) {
      gEvents[type]++;
   }
}

class RuxVMChainTest : public RuxFakeVmFixture {
protected:
   void SetUp() override
   {
      RuxFakeVmFixture::SetUp();
      memset(gEvents, 0, sizeof gEvents);
   }
   /* The fixture's VM handle, with the events the tests count. */
   void MakeVM()
   {
      RuxFakeVmFixture::MakeVM();
      for (int type : {5, 9, 11, 23, 26, 27, 28, 29, 1, 24}) {
         Rux_SubscribeToEvents(vm_, type, CountEvent, nullptr);
      }
   }
};

TEST_F(RuxVMChainTest, TheChainLearnsWordsStateReadinessAndToolsState)
{
   MakeVM();
   time_t before = time(nullptr);
   Connect(ChainScript());
   ASSERT_TRUE(WaitLine("REQ 62"));
   ASSERT_TRUE(PumpUntil([&] { return gEvents[9] > 0; }));
   /* opcode, request flags, common flags, counter (unsigned: -1), total length */
   std::vector<std::string> expected = {"174 0 1 -1 51 OK", "50 0 1 -1 51 OK",
                                        "83 0 1 -1 71 OK",  "109 0 1 -1 51 OK",
                                        "151 0 65 -1 51 OK", "62 0 65 -1 51 OK"};
   EXPECT_EQ(Requests(), expected);
   EXPECT_EQ(info_->live->connectionWords[0], 0x11223344u);
   EXPECT_EQ(info_->live->connectionWords[1], 0x55667788u);
   uint32_t want = RUX_POWERSTATE_POWERED_ON | RUX_POWERSTATE_QOR_FINISHED_INIT |
                   RUX_POWERSTATE_TOOLS_RUNNING;
   EXPECT_EQ(Power(), want);
   EXPECT_GE(gEvents[RUX_EVENTTYPE_QOR_FINISHED_INIT], 1);
   EXPECT_EQ(gEvents[RUX_EVENTTYPE_USBDEV_CHANGED], 1);
   EXPECT_EQ(info_->live->lastToolsError, RUX_OK);
   /* The uptime became the power-on time; the power state went out of the list. */
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   int64_t poweredOnAt = 0;
   ASSERT_EQ(RuxPropList_GetInt64(&r->properties, RUX_PROPERTY_VM_UPTIME, 0, &poweredOnAt),
             RUX_OK);
   EXPECT_GE(poweredOnAt, (int64_t)before - 100);
   EXPECT_LE(poweredOnAt, (int64_t)time(nullptr) - 100);
   int32_t power = 0;
   EXPECT_NE(RuxPropList_GetInt(&r->properties, RUX_PROPERTY_VM_POWER_STATE, 0, &power), RUX_OK);
   EXPECT_EQ(info_->live->connectRecord, nullptr);
}

TEST_F(RuxVMChainTest, SignedRequestsCarryTheWordsAndARisingCounter)
{
   MakeVM();
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
   std::vector<uint8_t> keyBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
   ASSERT_EQ(CryptoKey_Create(cipher, keyBytes.data(), keyBytes.size(), &info_->requestKey),
             CRYPTO_ERROR_SUCCESS);
   Connect(ChainScript(", \"key\": \"" + Hex(keyBytes) + "\""));
   ASSERT_TRUE(WaitLine("REQ 62"));
   std::vector<std::string> expected = {"174 16 1 0 95 OK", "50 16 1 1 95 OK",
                                        "83 16 1 2 115 OK", "109 16 1 3 95 OK",
                                        "151 16 65 4 95 OK", "62 16 65 5 95 OK"};
   EXPECT_EQ(Requests(), expected);
   EXPECT_EQ(info_->live->requestCounter, 6u);
}

TEST_F(RuxVMChainTest, AStateThatPassesItsReplyEndsTheChain)
{
   MakeVM();
   std::vector<uint8_t> words(8, 0);
   /* The list claims 1000 bytes; four arrive. */
   Connect("{\"replies\": {\"174\": {\"data\": \"" + Hex(words) +
           "\"}, \"50\": {\"data\": \"e803000001020304\"}}}");
   ASSERT_TRUE(WaitLine("REQ 50"));
   ASSERT_TRUE(PumpUntil([&] { return info_->live->connectRecord == nullptr; }));
   for (int i = 0; i < 20; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
   }
   std::vector<std::string> expected = {"174 0 1 -1 51 OK", "50 0 1 -1 51 OK"};
   EXPECT_EQ(Requests(), expected);
   EXPECT_EQ(Power() & RUX_POWERSTATE_QOR_FINISHED_INIT, 0u);
}

/* Events sent after the first reply, then the chain goes on to its end. */
struct EventCase {
   const char *name;
   std::string message;
   int type;
   int posted;             /* times the event reaches the handle */
};

TEST_F(RuxVMChainTest, EventsWhoseLengthsDoNotFitAreDroppedAndTheOthersApplied)
{
   MakeVM();
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_EQ(RuxPropList_SetInt(&r->properties, 4000, 7), RUX_OK);
   std::vector<uint8_t> changed = Serialized({{4000, 9}});
   std::vector<uint8_t> damaged = changed;
   damaged[8] = 0xff;   /* the record's size passes the list */
   auto listPayload = [](const std::vector<uint8_t> &list, uint32_t declared) {
      std::vector<uint8_t> p;
      PutU32(p, 0);
      PutU32(p, declared);
      p.insert(p.end(), list.begin(), list.end());
      return p;
   };
   std::vector<uint8_t> bigData;
   PutU32(bigData, 500);   /* data length at 55 */
   bigData.resize(12, 0);
   const EventCase cases[] = {
      {"54 bytes", Short54(), 29, 0},
      {"debugger attached at 55 bytes", Event(29, {}), 29, 1},
      {"a damaged property list", Event(1, listPayload(damaged, (uint32_t)damaged.size())), 1, 0},
      {"a list length past the event", Event(1, listPayload(changed, 4000)), 1, 0},
      {"stub data past the event", Event(23, bigData), 23, 0},
      {"a time marker past the event", Event(27, bigData), 27, 1},
      {"a pause without its byte", Event(24, {}, 0), 24, 0},
   };
   std::string after;
   for (const EventCase &c : cases) {
      after += (after.empty() ? "\"" : ", \"") + c.message + "\"";
   }
   /* After the chain (whose state imports reset the debugger flag); event 28 ends them. */
   after += ", \"" + Event(28, {}) + "\"";
   Connect(ChainScript(", \"after\": {\"62\": [" + after + "]}"));
   ASSERT_TRUE(PumpUntil([&] { return gEvents[28] > 0; }));
   EXPECT_EQ(gEvents[29], 1) << "the 54-byte event is ignored, the 55-byte one applied";
   EXPECT_EQ(info_->live->debuggerAttached, 1);
   EXPECT_EQ(gEvents[1], 0);
   EXPECT_EQ(gEvents[23], 0);
   EXPECT_EQ(gEvents[27], 1);
   EXPECT_EQ(gEvents[24], 0);
   int32_t value = 0;
   EXPECT_EQ(RuxPropList_GetInt(&r->properties, 4000, 0, &value), RUX_OK);
   EXPECT_EQ(value, 7) << "the handle's own properties are kept";
   EXPECT_EQ(Requests().size(), 6u);
}

TEST_F(RuxVMChainTest, APropertyEventReplacesTheChangedEntries)
{
   MakeVM();
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   ASSERT_EQ(RuxPropList_SetInt(&r->properties, 4000, 7), RUX_OK);
   ASSERT_EQ(RuxPropList_SetInt(&r->properties, 4001, 1), RUX_OK);
   std::vector<uint8_t> changed = Serialized({{4000, 9}});
   std::vector<uint8_t> p;
   PutU32(p, 0);
   PutU32(p, (uint32_t)changed.size());
   p.insert(p.end(), changed.begin(), changed.end());
   Connect(ChainScript(", \"after\": {\"174\": [\"" + Event(1, p) + "\"]}"));
   ASSERT_TRUE(PumpUntil([&] { return gEvents[1] > 0; }));
   int32_t value = 0;
   EXPECT_EQ(RuxPropList_GetInt(&r->properties, 4000, 0, &value), RUX_OK);
   EXPECT_EQ(value, 9);
   EXPECT_EQ(RuxPropList_GetInt(&r->properties, 4001, 0, &value), RUX_OK);
   EXPECT_EQ(value, 1);
}

TEST_F(RuxVMChainTest, TheUsbListsOfTheChainReachTheDeviceList)
{
   RuxDeviceLocator mouse{};
   mouse.id = (uint64_t)0x46d << 16 | 0xc52b;
   mouse.path = 2 | 0x31 << 4;
   snprintf(mouse.name, sizeof mouse.name, "Mouse");
   char *text = RuxClient_FormatLocator(&mouse);
   ASSERT_NE(text, nullptr);
   std::string host = std::string(text) + "\n";
   free(text);
   std::string damaged = UsbLists("<usbList></usbList>\n", host);
   damaged.replace(8, 8, "ff000000");   /* the second text would start past the reply */
   const struct {
      const char *name;
      std::string data;
      int posted;        /* event 11 */
      int32_t devices;   /* USB device handles */
   } cases[] = {
      {"a host list with one device", UsbLists("<usbList></usbList>\n", host), 1, 1},
      {"a second text past the reply", damaged, 0, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      MakeVM();
      memset(gEvents, 0, sizeof gEvents);
      Connect(ChainScript("", ", \"109\": {\"data\": \"" + c.data + "\"}"));
      ASSERT_TRUE(WaitLine("REQ 62"));
      ASSERT_TRUE(PumpUntil([&] { return gEvents[9] > 0; }));
      EXPECT_EQ(gEvents[RUX_EVENTTYPE_USBDEV_CHANGED], c.posted);
      int32_t usb = 0;
      for (int32_t i = 0; i < info_->devices.count; i++) {
         RuxDeviceInfo *d = RuxDevice_GetInfo(
            RuxHandle_Lookup(info_->devices.items[i], RUX_HANDLETYPE_DEVICE, nullptr));
         usb += d != nullptr && d->deviceType == RUX_DEVICETYPE_USB_DEVICE ? 1 : 0;
      }
      EXPECT_EQ(usb, c.devices);
      /* The next case gets a machine and a stand-in of its own. */
      Rux_ReleaseHandle(vm_);
      vm_ = 0;
      RuxHandle_DestroyPending();
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
      close(out_);
      out_ = -1;
      lines_.clear();
      partial_.clear();
   }
}

TEST_F(RuxVMChainTest, TheConnectionClosingLeavesTheMachineOff)
{
   MakeVM();
   Connect(ChainScript(", \"close-after\": 62"));
   ASSERT_TRUE(WaitLine("CLOSED"));
   ASSERT_TRUE(PumpUntil([&] { return info_->live->socketConnection == nullptr; }));
   EXPECT_EQ(Power(), (uint32_t)RUX_POWERSTATE_POWERED_OFF);
   EXPECT_GE(gEvents[RUX_EVENTTYPE_POWER_STATE_CHANGED], 1);
}

TEST_F(RuxVMChainTest, AMachineThatAnswersByItselfAnswersAWindowWithItsDefault)
{
   MakeVM();
   info_->openOptions |= RUX_VMOPEN_ENABLE_MSG_AUTOANSWER;
   /* A window (id 5:0, default answer 2) with one part and one button. */
   std::vector<uint8_t> window;
   for (uint32_t w : {3u, 5u, 0u, 1u, 2u, 2u, 0u, 0u, 0u, 0u, 1u, 1u}) {
      PutU32(window, w);
   }
   const char part[] = "m.id\0Shut down?";
   PutU32(window, 5);
   PutU32(window, 11);
   PutU32(window, 0);
   window.insert(window.end(), part, part + sizeof part);
   window.insert(window.end(), {'O', 'K', 0});
   Connect(ChainScript(", \"dump\": [126], \"after\": {\"62\": [\"" +
                       Event(RUX_EVENTTYPE_OPEN_MSG_POST, window) + "\"]}"));
   ASSERT_TRUE(WaitLine("BODY 126"));
   Drain();
   std::vector<uint8_t> body;
   for (uint32_t w : {5u, 0u, 0u, 2u, 0u, 0u, 0u}) {
      PutU32(body, w);
   }
   std::string want = "BODY 126 " + Hex(body);
   bool found = false;
   for (const auto &l : lines_) {
      found = found || l == want;
   }
   EXPECT_TRUE(found) << want;
   EXPECT_EQ(Requests().back(), "126 0 1 -1 79 OK");
   ASSERT_NE(info_->live->windows, nullptr);
   EXPECT_STREQ(info_->live->windows->plain.text, "Shut down?");
}

}  // namespace
