/*
 * ethernetPeer_test.cpp --
 *
 *    A VMDB peer in a second process, over the real pipe, reads what the
 *    adapter layer published in the adapter's "dev/#" element: the address
 *    type and the generated address of a machine whose UUID's last byte
 *    makes the offset wrap.
 */
#include "qor/tools/toolsPeerFixture.h"

#include "qor/ethernet/ethernet.h"
#include "qor/ethernet/ethernetConsts.h"

#include "vmdb/vmdb.h"

#include <string>

namespace {

class EthernetPeerTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
   std::string ConfigText() override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
             "uuid.bios = \"56 4d 01 02 03 04 05 06-07 08 09 0a 0b 0c 0d f9\"\n";
   }
};

TEST_F(EthernetPeerTest, APeerReadsTheTypeAndAddressOfTheAdaptersElement)
{
   ASSERT_EQ("ready", Line());
   for (int n : {0, 1}) {
      std::string e = std::string(VmVmdb_GetVmRoot()) + "qor/cfgState/val/dev/#" +
                      std::to_string(n + 1) + "/";
      ASSERT_GE(Vmdb_Set(client_, (e + "class").c_str(), "nic"), 0);
      ASSERT_GE(Vmdb_SetInt(client_, (e + "class/nic/ix").c_str(), n), 0);
   }
   uint8_t mac[6];
   ASSERT_TRUE(Ethernet_GetConfiguredMac(1, mac));
   /* Adapter 1 of a UUID ending in 0xf9: offset 10 wraps to 0x03 (testdata/generatedMacs.txt). */
   EXPECT_EQ(PeerWaits("/vm/#1/qor/cfgState/val/dev/#2/class/nic/address", "02:50:52:0c:0d:03"),
             "ok");
   EXPECT_EQ(PeerGets("/vm/#1/qor/cfgState/val/dev/#2/class/nic/addressType"), ETH_TYPE_GENERATED);
}

}  // namespace
