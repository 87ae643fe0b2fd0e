/*
 * ruxDeviceAdd_test.cpp --
 *
 *    Devices added and removed by type through the real dispatcher over
 *    socket pairs, against a scripted double of the hot-plug controllers
 *    and a device list written into the machine's VMDB tree: free
 *    positions, the entries handed to the double compared with their
 *    expected lists, the limits, the USB pair's two steps, removals out
 *    of range, and request bodies whose lists do not fit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "dict/dictionary.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/rux/ruxDeviceAdd.h"
#include "qor/rux/ruxDeviceReq.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxPropList.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

using namespace ruxtest;

namespace {

struct PlugDouble {
   std::vector<std::string> calls;
   std::vector<HotPlugSettings> settings;   /* of each add */
   std::map<std::string, int> status;        /* by device name; 0 otherwise */
};
PlugDouble gPlug;

int
StatusOf(const char *name)
{
   auto it = gPlug.status.find(name);
   return it == gPlug.status.end() ? 0 : it->second;
}

const HotPlugOps kPlugDouble = {
   [](const char *name, Dictionary *dict, HotPlugDoneFn done, void *data) {
      HotPlugSettings settings = HotPlug_SettingsOf(dict);
      if (dict != nullptr) {
         Dictionary_Destroy(dict);
      }
      gPlug.calls.push_back(std::string("add ") + name);
      gPlug.settings.push_back(settings);
      done(StatusOf(name), data);
   },
   [](const char *name, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back(std::string("remove ") + name);
      done(StatusOf(name), data);
   },
   [](int32_t, HotPlugDoneFn done, void *data) { done(-3, data); },
   [](int32_t, HotPlugDoneFn done, void *data) { done(-3, data); },
};

/* A device element of the list: class, presence, and its controller and index (-1: none). */
struct Device {
   const char *cls;
   bool present;
   int32_t controller;
   int32_t index;
   bool ehci = false;
};

/* A serialized property list built from typed values. */
struct List {
   RuxPropList list;
   List() { RuxPropList_Init(&list); }
   List(List &&other) noexcept : list(other.list) { other.list.head = nullptr; }
   List(const List &) = delete;
   ~List() { RuxPropList_Free(&list); }
   List &Int(int32_t id, int32_t v)
   {
      EXPECT_EQ(RuxPropList_SetInt(&list, id, v), RUX_OK);
      return *this;
   }
   List &Bool(int32_t id, bool v)
   {
      EXPECT_EQ(RuxPropList_SetBool(&list, id, v), RUX_OK);
      return *this;
   }
   List &Text(int32_t id, const char *v)
   {
      EXPECT_EQ(RuxPropList_SetString(&list, id, v), RUX_OK);
      return *this;
   }
   std::vector<uint8_t> Bytes() const
   {
      uint8_t *bytes = nullptr;
      size_t length = 0;
      EXPECT_EQ(RuxPropList_Serialize(&list, &bytes, &length), RUX_OK);
      std::vector<uint8_t> out(bytes, bytes + length);
      free(bytes);
      return out;
   }
};

std::vector<uint8_t>
AddBody(uint32_t type, const List &devices, uint32_t backingType, const List &backing)
{
   std::vector<uint8_t> d = devices.Bytes();
   std::vector<uint8_t> b = backing.Bytes();
   std::vector<uint8_t> body = Words({type, (uint32_t)d.size(), backingType, (uint32_t)b.size()});
   body.insert(body.end(), d.begin(), d.end());
   body.insert(body.end(), b.begin(), b.end());
   return body;
}

std::vector<uint8_t>
RemoveBody(uint32_t type, const List &devices)
{
   std::vector<uint8_t> d = devices.Bytes();
   std::vector<uint8_t> body = Words({type, (uint32_t)d.size()});
   body.insert(body.end(), d.begin(), d.end());
   return body;
}

class RuxDeviceAddTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(MachineUp(root_.path("vm.qor"), &ctx_));
      RuxServer_SetVmdbCtx(ctx_, nullptr);
      gPlug = PlugDouble();
      old_ = HotPlug_SetOps(&kPlugDouble);
      pc_ = std::make_unique<PairConnection>(true);
   }
   void TearDown() override
   {
      pc_.reset();
      HotPlug_SetOps(old_);
      MachineDown(ctx_);
   }
   void Devices(std::initializer_list<Device> devices)
   {
      for (const Device &d : devices) {
         std::string e = "qor/cfgState/val/dev/#" + std::to_string(++elements_) + "/";
         ASSERT_GE(Vmdb_Set(ctx_, (e + "class").c_str(), d.cls), 0);
         ASSERT_GE(Vmdb_SetBool(ctx_, (e + "present").c_str(), d.present), 0);
         std::string below = e + "class/" + d.cls + "/";
         if (d.controller >= 0) {
            ASSERT_GE(Vmdb_SetInt(ctx_, (below + "ctlrIx").c_str(), d.controller), 0);
         }
         if (d.index >= 0) {
            ASSERT_GE(Vmdb_SetInt(ctx_, (below + "ix").c_str(), d.index), 0);
         }
         if (d.ehci) {
            ASSERT_GE(Vmdb_SetBool(ctx_, (below + "ehci").c_str(), true), 0);
         }
      }
   }
   /* Sends the request and answers its reply. */
   std::vector<uint8_t> Ask(uint32_t opcode, const std::vector<uint8_t> &body,
                            const std::vector<uint8_t> &cred = {})
   {
      Deliver(pc_->conn, Request(opcode, ++cookie_, body, 1, 0, cred.empty() ? 0 : 1, cred));
      std::vector<uint8_t> reply = pc_->Read();
      EXPECT_EQ(Cookie(reply), cookie_);
      return reply;
   }
   static std::vector<uint8_t> Body(const std::vector<uint8_t> &reply)
   {
      return reply.size() > 51 ? std::vector<uint8_t>(reply.begin() + 51, reply.end())
                               : std::vector<uint8_t>();
   }

   TempRoot root_;
   RunningVm vm_;
   VmdbCtx *ctx_ = nullptr;
   const HotPlugOps *old_ = nullptr;
   std::unique_ptr<PairConnection> pc_;
   int elements_ = 0;
   uint32_t cookie_ = 0;
};

TEST_F(RuxDeviceAddTest, ADiskWithoutAPositionTakesTheFirstFreeUnit)
{
   Devices({{"scsiDev", true, 0, 0}, {"scsiDev", true, 0, 1}, {"scsiDev", false, 0, 2},
            {"scsiCtlr", true, -1, 0}, {"nic", true, -1, 0}});
   std::vector<uint8_t> reply =
      Ask(138, AddBody(50, List(), 103,
                       List().Text(2000, "new.pqdk").Text(1501, "nonpersistent").Bool(1500, true)));
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(Body(reply), Words({0, 2}));
   ASSERT_EQ(gPlug.calls, (std::vector<std::string>{"add scsi0:2"}));
   EXPECT_EQ(gPlug.settings[0], (HotPlugSettings{{"scsi0:2.fileName", "new.pqdk"},
                                                 {"scsi0:2.mode", "nonpersistent"},
                                                 {"scsi0:2.writeThrough", "TRUE"},
                                                 {"scsi0:2.deviceType", "scsi-hardDisk"}}));

   /* The controller given, the unit not: that controller's lowest free unit. */
   Devices({{"scsiDev", true, 1, 0}});
   reply = Ask(138, AddBody(51, List().Int(1005, 1).Bool(1100, true), 101,
                            List().Bool(2004, true).Bool(2200, true)));
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(Body(reply), Words({1, 1}));
   ASSERT_EQ(gPlug.calls.size(), 2u);
   EXPECT_EQ(gPlug.calls[1], "add scsi1:1");
   EXPECT_EQ(gPlug.settings[1], (HotPlugSettings{{"scsi1:1.startConnected", "TRUE"},
                                                 {"scsi1:1.deviceType", "cdrom-raw"},
                                                 {"scsi1:1.fileName", "auto detect"}}));
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceAddTest, AddsByTypeWriteTheirEntriesOrAreRefused)
{
   Devices({{"nic", true, -1, 0}, {"nic", true, -1, 2}, {"audio", true, -1, -1}});
   const struct {
      const char *what;
      uint32_t type;
      List devices;
      uint32_t backingType;
      List backing;
      uint32_t error;
      std::vector<uint8_t> body;
      std::string call;
      HotPlugSettings settings;
   } cases[] = {
      {"a network adapter takes index 1", 54,
       std::move(List().Text(1600, "e1000").Text(1602, "static").Text(1601, "02:50:51:00:00:01")),
       105, std::move(List().Text(2402, "pvn").Text(2400, "lab")), 0, Words({0xFFFFFFFF, 1}),
       "add ethernet1",
       {{"ethernet1.virtualDev", "e1000"},
        {"ethernet1.addressType", "static"},
        {"ethernet1.address", "02:50:51:00:00:01"},
        {"ethernet1.connectionType", "custom"},
        {"ethernet1.networkName", "lab"}}},
      {"a second sound device", 58, List(), 0, List(), RUX_E_DEVICE_TOO_MANY, {}, "", {}},
      {"a disk without its file", 50, List(), 103, List(), RUX_E_INVALID_ARG, {}, "", {}},
      {"a disk on another controller type", 50, std::move(List().Int(1006, 3)), 103,
       std::move(List().Text(2000, "x.pqdk")), RUX_E_NOT_SUPPORTED, {}, "", {}},
      {"a generic device without a host device", 53, List(), 103, List(), RUX_E_INVALID_ARG,
       {}, "", {}},
      {"a type that cannot be added", 52, List(), 0, List(), RUX_E_NOT_SUPPORTED, {}, "", {}},
      {"a SCSI controller", 20, std::move(List().Text(1301, "lsilogic")), 0, List(), 0,
       Words({0xFFFFFFFF, 0}), "add scsi0", {{"scsi0.virtualDev", "lsilogic"}}},
      {"the communication device", 63, std::move(List().Bool(4300, true)), 0, List(), 0,
       Words({0xFFFFFFFF, 0xFFFFFFFF}), "add dorp0", {{"dorp0.unrestricted", "TRUE"}}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      gPlug = PlugDouble();
      std::vector<uint8_t> reply = Ask(138, AddBody(c.type, c.devices, c.backingType, c.backing));
      EXPECT_EQ(Error(reply), c.error);
      EXPECT_EQ(Body(reply), c.body);
      if (c.call.empty()) {
         EXPECT_TRUE(gPlug.calls.empty());
      } else {
         ASSERT_EQ(gPlug.calls, (std::vector<std::string>{c.call}));
         EXPECT_EQ(gPlug.settings[0], c.settings);
      }
   }
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceAddTest, AnEleventhNetworkAdapterIsTooMany)
{
   for (int32_t i = 0; i < 10; i++) {
      Devices({{"nic", true, -1, i}});
   }
   EXPECT_EQ(Error(Ask(138, AddBody(54, List(), 0, List()))), (uint32_t)RUX_E_DEVICE_TOO_MANY);
   EXPECT_TRUE(gPlug.calls.empty());
}

TEST_F(RuxDeviceAddTest, TheUsbPairIsAddedInTwoStepsAndStopsAtTheFirstFailure)
{
   gPlug.status["usb"] = -1;
   std::vector<uint8_t> reply = Ask(138, AddBody(22, List().Bool(1401, true), 0, List()));
   EXPECT_EQ(Error(reply), (uint32_t)RUX_E_FAIL);
   EXPECT_EQ(gPlug.calls, (std::vector<std::string>{"add usb"}));

   gPlug = PlugDouble();
   reply = Ask(138, AddBody(22, List().Bool(1401, true), 0, List()));
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(Body(reply), Words({0xFFFFFFFF, 0xFFFFFFFF}));
   EXPECT_EQ(gPlug.calls, (std::vector<std::string>{"add usb", "add ehci"}));

   /* Both present now: a third is too many; removing them takes the second one first. */
   Devices({{"usbCtlr", true, -1, -1, true}});
   gPlug = PlugDouble();
   EXPECT_EQ(Error(Ask(138, AddBody(22, List(), 0, List()))), (uint32_t)RUX_E_DEVICE_TOO_MANY);
   EXPECT_EQ(Error(Ask(139, RemoveBody(22, List()))), 0u);
   EXPECT_EQ(gPlug.calls, (std::vector<std::string>{"remove ehci", "remove usb"}));
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceAddTest, RemovalsNameTheDeviceOrRefuseAPositionOutOfRange)
{
   const struct {
      const char *what;
      uint32_t type;
      List devices;
      uint32_t error;
      const char *call;
   } cases[] = {
      {"a disk at controller 4", 50, std::move(List().Int(1005, 4).Int(1004, 0)),
       RUX_E_INVALID_ARG, nullptr},
      {"a disk at unit 16", 50, std::move(List().Int(1005, 0).Int(1004, 16)), RUX_E_INVALID_ARG,
       nullptr},
      {"a disk", 50, std::move(List().Int(1005, 1).Int(1004, 3)), 0, "remove scsi1:3"},
      {"a disk on another controller type", 51, std::move(List().Int(1006, 3)),
       RUX_E_NOT_SUPPORTED, nullptr},
      {"an adapter", 54, std::move(List().Int(1004, 9)), 0, "remove ethernet9"},
      {"an adapter at index 10", 54, std::move(List().Int(1004, 10)), RUX_E_INVALID_ARG, nullptr},
      {"a SCSI controller at index 4", 20, std::move(List().Int(1200, 4)), RUX_E_INVALID_ARG,
       nullptr},
      {"the sound device", 58, List(), 0, "remove sound"},
      {"USB controllers that are not there", 22, List(), RUX_E_DEVICE_NO_CTLR_PRESENT, nullptr},
      {"a type that cannot be removed", 55, List(), RUX_E_NOT_SUPPORTED, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      gPlug = PlugDouble();
      EXPECT_EQ(Error(Ask(139, RemoveBody(c.type, c.devices))), c.error);
      EXPECT_EQ(gPlug.calls, c.call != nullptr ? std::vector<std::string>{c.call}
                                                : std::vector<std::string>{});
   }
}

TEST_F(RuxDeviceAddTest, BodiesWhoseListsDoNotFitAreRefused)
{
   std::vector<uint8_t> list = List().Text(2000, "x.pqdk").Bytes();
   std::vector<uint8_t> longList = Words({50, 200, 103, 0});
   std::vector<uint8_t> broken = Words({50, 16, 103, 0, 1, 1, 100, 0});
   std::vector<uint8_t> backingPast = Words({50, 0, 103, (uint32_t)list.size() + 1});
   backingPast.insert(backingPast.end(), list.begin(), list.end());
   const struct {
      const char *what;
      uint32_t opcode;
      std::vector<uint8_t> body;
      std::vector<uint8_t> cred;
      uint32_t error;
   } cases[] = {
      {"138 short", 138, Words({50, 0, 103}), {'c', 0, 0, 0, 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"138 device list past the end", 138, longList, {'c', 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"138 backing list past the end", 138, backingPast, {}, RUX_E_INVALID_MESSAGE_BODY},
      {"138 a list that does not parse", 138, broken, {}, 6004},
      {"139 short", 139, Words({50}), {'c', 0, 0, 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"139 list past the end", 139, Words({50, 0x7FFFFFFF}), {}, RUX_E_INVALID_MESSAGE_BODY},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Error(Ask(c.opcode, c.body, c.cred)), c.error);
   }
   EXPECT_TRUE(gPlug.calls.empty());
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxDeviceAddTest, AnUnreadableDeviceListIsAVmdbError)
{
   RuxServer_SetVmdbCtx(nullptr, nullptr);
   EXPECT_EQ(Error(Ask(138, AddBody(54, List(), 0, List()))), (uint32_t)RUX_E_VMDB);
   EXPECT_TRUE(gPlug.calls.empty());
}

}  // namespace
