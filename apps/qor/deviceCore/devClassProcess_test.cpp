/*
 * devClassProcess_test.cpp --
 *
 *    Devices of the device classes added to and removed from a running
 *    machine, with the real pelqar-qor: an automation client
 *    (rux/testdata/ruxDeviceClient.py) handed over to the process asks for
 *    a network adapter, a SCSI controller and a sound card. Each add is
 *    answered with its position and queued for the hot-plug queue, and the
 *    machine's device list then holds it (the next add of the class takes
 *    the next index, a second sound card is too many); the queue stops the
 *    machine for the changes, which its saved configuration keeps. A new
 *    VM process on that configuration creates the devices at its power-on
 *    through the class table; each removal unplugs one, after which its
 *    position is free again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qor/testHelpers/ruxClientSession.h"
#include "tamblor/ruxPropList.h"
#include "testsupport/tempRoot.h"

namespace {

enum : uint32_t {
   OP_ADD = 138,
   OP_REMOVE = 139,
   TYPE_SCSI_CONTROLLER = 20,
   TYPE_NIC = 54,
   TYPE_SOUND = 58,
   PROP_SLOTNUM = 1004,
   PROP_CONTROLLER_BUS_NUMBER = 1200,
   ERROR_TOO_MANY = 12002,
};

void
PutWord(std::vector<uint8_t> *out, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      out->push_back((uint8_t)(v >> (8 * i)));
   }
}

/* A serialized list holding one integer property, or an empty list for id 0. */
std::vector<uint8_t>
ListOf(int32_t id, int32_t value)
{
   if (id == 0) {
      return {};
   }
   RuxPropList list;
   RuxPropList_Init(&list);
   EXPECT_EQ(RuxPropList_SetInt(&list, id, value), RUX_OK);
   uint8_t *bytes = nullptr;
   size_t length = 0;
   EXPECT_EQ(RuxPropList_Serialize(&list, &bytes, &length), RUX_OK);
   std::vector<uint8_t> out(bytes, bytes + length);
   free(bytes);
   RuxPropList_Free(&list);
   return out;
}

/* The line the client is told for an add of type (no device or backing properties). */
std::string
AddLine(uint32_t type)
{
   std::vector<uint8_t> body;
   for (uint32_t w : {type, 0u, 0u, 0u}) {
      PutWord(&body, w);
   }
   return std::to_string(OP_ADD) + " " + RuxClientSession_Hex(body) + "\n";
}

std::string
RemoveLine(uint32_t type, int32_t id, int32_t value)
{
   std::vector<uint8_t> list = ListOf(id, value);
   std::vector<uint8_t> body;
   PutWord(&body, type);
   PutWord(&body, (uint32_t)list.size());
   body.insert(body.end(), list.begin(), list.end());
   return std::to_string(OP_REMOVE) + " " + RuxClientSession_Hex(body) + "\n";
}

/* The reply to an add that placed the device at index (controller -1). */
std::string
Placed(int32_t index)
{
   std::vector<uint8_t> body;
   PutWord(&body, 0xFFFFFFFFu);
   PutWord(&body, (uint32_t)index);
   return "error 0 body " + RuxClientSession_Hex(body);
}

/* One VM process on config with the automation client handed over to it. */
using DeviceSession = RuxClientSession;

TEST(DevClassProcessTest, ANicAScsiControllerAndASoundCardJoinAndLeaveTheRunningMachine)
{
   TempRoot root;
   std::string dir = root.path("vm");
   std::filesystem::create_directories(dir);
   std::string config = dir + "/vm.qor";
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                            "hotplug.capabilities = \"2\"\n";
   const char *const added[] = {"ethernet0", "ethernet1", "scsi0", "sound"};
   {
      DeviceSession first(root, config, "devclass-add");
      ASSERT_TRUE(first.Running());
      /* Each add is placed and queued; the device list holds it at once. */
      EXPECT_EQ(first.Ask(AddLine(TYPE_NIC)), Placed(0)) << first.Log();
      EXPECT_EQ(first.Ask(AddLine(TYPE_NIC)), Placed(1)) << first.Log();
      EXPECT_EQ(first.Ask(AddLine(TYPE_SCSI_CONTROLLER)), Placed(0)) << first.Log();
      EXPECT_EQ(first.Ask(AddLine(TYPE_SOUND)), Placed(-1)) << first.Log();
      EXPECT_EQ(first.Ask(AddLine(TYPE_SOUND)),
                "error " + std::to_string(ERROR_TOO_MANY) + " body ");
      for (const char *name : added) {
         EXPECT_TRUE(first.LogShows(std::string("HOTPLUG: the add of \"") + name + "\" is queued"))
            << name;
      }
      /* The queue stops the machine for the changes and answers them at its teardown. */
      EXPECT_TRUE(first.LogShows("HOTPLUG: the machine stops with its changes saved"))
         << first.Log();
      std::string saved = TestSupport_ReadFile(config);
      for (const char *name : added) {
         EXPECT_NE(saved.find(std::string(name) + ".present = \"TRUE\""), std::string::npos)
            << name << "\n" << saved;
      }
      ASSERT_NO_FATAL_FAILURE(first.End());
   }

   DeviceSession second(root, config, "devclass-remove");
   ASSERT_TRUE(second.Running());
   /* The power-on made them: each removal unplugs its device, the registry releases it. */
   struct Removal {
      uint32_t type;
      int32_t id, value;
      const char *name;
   } removals[] = {
      {TYPE_NIC, PROP_SLOTNUM, 0, "ethernet0"},
      {TYPE_NIC, PROP_SLOTNUM, 1, "ethernet1"},
      {TYPE_SCSI_CONTROLLER, PROP_CONTROLLER_BUS_NUMBER, 0, "scsi0"},
      {TYPE_SOUND, 0, 0, "sound"},
   };
   for (const Removal &r : removals) {
      EXPECT_EQ(second.Ask(RemoveLine(r.type, r.id, r.value)), "error 0 body ") << r.name;
      EXPECT_TRUE(second.LogShows(std::string("Device: releasing \"") + r.name + "\""))
         << r.name << second.Log();
   }
   /* Their positions are free again: the list no longer holds them. */
   EXPECT_EQ(second.Ask(AddLine(TYPE_NIC)), Placed(0)) << second.Log();
   EXPECT_EQ(second.Ask(AddLine(TYPE_SOUND)), Placed(-1)) << second.Log();
   ASSERT_NO_FATAL_FAILURE(second.End());
}

}  // namespace
