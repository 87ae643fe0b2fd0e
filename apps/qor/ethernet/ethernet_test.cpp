/*
 * ethernet_test.cpp --
 *
 *    Tests of the Ethernet adapter layer on fixture configurations: the
 *    generated addresses of ten adapters against a reference computed
 *    outside (testdata/generatedMacs.txt), the address renewed when the
 *    machine's UUID changed and written back (a copied machine's file
 *    against testdata/copiedMachine.golden.qor), the static type written
 *    back, the address check table, the address published in the "nic"
 *    element of the device list, the connection kinds, the forwarding
 *    through a backend double (claims, receive modes, filters, counters),
 *    and the execution recorder's registration and hooks while the machine
 *    records or replays.
 */
#include "qor/ethernet/ethernet.h"
#include "qor/counters/perfCounters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/counters/hostIoStats.h"
#include "qor/monitor/monitor.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "vmdb/vmdb.h"

namespace {

const char kUuid[] = "56 4d 01 02 03 04 05 06-07 08 09 0a 0b 0c 0d f9";

std::string
Mac(const uint8_t mac[6])
{
   char text[18];
   Ethernet_FormatMac(mac, text);
   return text;
}

class EthernetTest : public ConfigFixture {
protected:
   void Load(const std::string &settings)
   {
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + settings);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }
   void TearDown() override
   {
      if (vmdb_) {
         VmVmdb_Shutdown();
         Poll_Exit();
         QorPollSetClock(nullptr);
      }
      ConfigFixture::TearDown();
   }
   /* The VMDB tree with "nic" elements for adapters 0 to count - 1. */
   void StartVmdb(int count)
   {
      Poll_InitWithImpl(&qorPollImpl);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      vmdb_ = true;
      VmdbCtx *ctx = nullptr;
      ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &ctx));
      for (int i = 0; i < count; i++) {
         std::string e = "qor/cfgState/val/dev/#" + std::to_string(i + 1) + "/";
         ASSERT_GE(Vmdb_Set(ctx, (e + "class").c_str(), "nic"), 0);
         ASSERT_GE(Vmdb_SetInt(ctx, (e + "class/nic/ix").c_str(), i), 0);
      }
      Vmdb_FreeCtx(ctx);
   }
   std::string VmdbValue(const std::string &path)
   {
      VmdbCtx *ctx = nullptr;
      EXPECT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &ctx));
      char value[64] = "";
      std::string out = Vmdb_Get(ctx, path.c_str(), value, sizeof value) < 0 ? "<error>" : value;
      Vmdb_FreeCtx(ctx);
      return out;
   }
   std::string Setting(const char *fmt, int n)
   {
      char *v = Config_GetStringOrNull(nullptr, fmt, n);
      std::string out = v != nullptr ? v : "<unset>";
      free(v);
      return out;
   }
   bool vmdb_ = false;
};

TEST_F(EthernetTest, GeneratedAddressesOfTenAdaptersMatchTheReferenceAndArePublished)
{
   std::string settings = std::string("uuid.bios = \"") + kUuid + "\"\n";
   Load(settings);
   StartVmdb(10);
   std::ifstream ref(std::string(ETHERNET_TEST_DATA) + "/generatedMacs.txt");
   int n;
   std::string expected;
   int seen = 0;
   while (ref >> n >> expected) {
      uint8_t mac[6];
      ASSERT_TRUE(Ethernet_GetConfiguredMac(n, mac)) << n;
      EXPECT_EQ(Mac(mac), expected) << n;
      EXPECT_EQ(Setting(ETH_SETTING_ADDRESS_TYPE, n), ETH_TYPE_GENERATED);
      EXPECT_EQ(Setting(ETH_SETTING_GENERATED, n), expected);
      EXPECT_EQ(Config_GetLong(-1, ETH_SETTING_OFFSET, n), 10 * n);
      std::string e = "qor/cfgState/val/dev/#" + std::to_string(n + 1) + "/";
      EXPECT_EQ(VmdbValue(e + "class/nic/addressType"), ETH_TYPE_GENERATED);
      EXPECT_EQ(VmdbValue(e + "class/nic/address"), expected);
      seen++;
   }
   EXPECT_EQ(seen, 10);
   /* Written to the file: a second load reads the same addresses without change. */
   std::string file = TestSupport_ReadFile(QorPath());
   EXPECT_NE(file.find("ethernet2.generatedAddress = \"02:50:52:0c:0d:0d\""), std::string::npos)
      << file;
}

TEST_F(EthernetTest, ACopiedMachineGetsANewAddressWrittenIntoItsConfiguration)
{
   Load(std::string("uuid.bios = \"56 4d 01 02 03 04 05 06-07 08 09 0a 0b 0c 0d 20\"\n") +
        "ethernet1.addressType = \"generated\"\n"
        "ethernet1.generatedAddress = \"02:50:52:0c:0d:f9\"\n"
        "ethernet1.generatedAddressOffset = \"10\"\n");
   StartVmdb(2);
   uint8_t mac[6];
   ASSERT_TRUE(Ethernet_GetConfiguredMac(1, mac));
   EXPECT_EQ(Mac(mac), "02:50:52:0c:0d:2a");
   std::string file = TestSupport_ReadFile(QorPath());
   EXPECT_NE(file.find("ethernet1.generatedAddress = \"02:50:52:0c:0d:2a\""), std::string::npos)
      << file;
   EXPECT_EQ(file.find("02:50:52:0c:0d:f9"), std::string::npos) << file;

   /* The address that matches its UUID stays; one without an offset is renewed with a notice. */
   Config_Unset(ETH_SETTING_OFFSET, 1);
   posted.clear();
   ASSERT_TRUE(Ethernet_GetConfiguredMac(1, mac));
   EXPECT_EQ(Mac(mac), "02:50:52:0c:0d:2a");
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted[0].severity, 2);
   EXPECT_EQ(Config_GetLong(-1, ETH_SETTING_OFFSET, 1), 10);
}

TEST_F(EthernetTest, ACopiedMachinesNextStartWritesTheGoldenConfiguration)
{
   /* The copy keeps its original's addresses (UUID byte 15 was 0xf9); its own ends in 0x20. */
   const std::string data = std::string(ETHERNET_TEST_DATA) + "/";
   WriteQor(TestSupport_ReadFile(data + "copiedMachine.qor"));
   Config_InstallLayers(nullptr);
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   StartVmdb(3);
   for (int n = 0; n < 3; n++) {
      uint8_t mac[6];
      ASSERT_TRUE(Ethernet_GetConfiguredMac(n, mac)) << n;
   }
   EXPECT_EQ(TestSupport_ReadFile(QorPath()),
             TestSupport_ReadFile(data + "copiedMachine.golden.qor"));
}

TEST_F(EthernetTest, OnlyAnAddressMakesTheTypeStaticAndItIsWrittenBack)
{
   Load("ethernet0.address = \"00:11:22:33:44:55\"\n");
   StartVmdb(1);
   uint8_t mac[6];
   ASSERT_TRUE(Ethernet_GetConfiguredMac(0, mac));
   EXPECT_EQ(Mac(mac), "00:11:22:33:44:55");
   std::string file = TestSupport_ReadFile(QorPath());
   EXPECT_NE(file.find("ethernet0.addressType = \"static\""), std::string::npos) << file;
   EXPECT_EQ(VmdbValue("qor/cfgState/val/dev/#1/class/nic/addressType"), ETH_TYPE_STATIC);
}

TEST_F(EthernetTest, ConfigurationFaultsFailTheAddressWithAMessage)
{
   struct Case {
      const char *settings;
   } cases[] = {
      {"ethernet0.addressType = \"static\"\n"},
      {"ethernet0.addressType = \"zendo\"\n"},
      {"ethernet0.addressType = \"other\"\n"},
      {"ethernet0.addressType = \"static\"\nethernet0.address = \"00:11:22:33:44:1ff\"\n"},
      {"ethernet0.addressType = \"generated\"\n"},   /* no UUID */
      {"ethernet0.unsupportedBackend = \"TRUE\"\n"},
   };
   for (const Case &c : cases) {
      Load(c.settings);
      posted.clear();
      uint8_t mac[6];
      EXPECT_FALSE(Ethernet_GetConfiguredMac(0, mac)) << c.settings;
      EXPECT_FALSE(posted.empty()) << c.settings;
      Config_Exit();
   }
}

TEST_F(EthernetTest, TheAddressCheckFollowsTheTypeAndTheHostSetting)
{
   Load("");
   struct Case {
      const char *mac;
      const char *type;
      bool restricted;
      bool valid;
   } cases[] = {
      {"02:50:51:00:00:01", "static", true, true},
      {"02:50:51:00:00:01", "generated", false, true},
      {"02:50:51:00:00:01", "zendo", false, true},
      {"02:50:52:00:00:01", "generated", false, true},
      {"02:50:53:00:00:01", "generated", false, false},
      {"02:50:53:80:00:01", "zendo", false, true},
      {"02:50:53:bf:00:01", "zendo", false, true},
      {"02:50:53:7f:00:01", "zendo", false, false},
      {"02:50:53:c0:00:01", "zendo", false, false},
      {"00:11:22:33:44:55", "static", false, true},
      {"02:50:53:3f:00:01", "static", true, true},
      {"02:50:53:40:00:01", "static", true, false},
      {"00:11:22:33:44:55", "static", true, false},
   };
   for (const Case &c : cases) {
      WriteMachineFile("config.ini", c.restricted ? "ethernet.restrictStaticAddress = \"TRUE\"\n" : "");
      Config_Exit();
      Load("");
      uint8_t mac[6];
      ASSERT_TRUE(Ethernet_ParseMac(c.mac, mac));
      EXPECT_EQ(Ethernet_CheckAddress(0, mac, c.type), c.valid)
         << c.mac << " " << c.type << " " << c.restricted;
   }
}

TEST_F(EthernetTest, NetworkNamesGiveTheirKindsAndConnectionsTheirNetworks)
{
   struct Kind {
      const char *name;
      uint32_t kind;
      int32_t number;
   } kinds[] = {
      {"pqnet8", ETH_KIND_NAT, 8},      {"PQNET8", ETH_KIND_NAT, 8},
      {"pqnet80", ETH_KIND_OTHER, 80},  {"pqnet0", ETH_KIND_BRIDGED, 0},
      {"pqnet1", ETH_KIND_HOSTONLY, 1}, {"PelqarNet-8", ETH_KIND_NAT, 8},
      {"pelqarnet-8", ETH_KIND_NAMED, -1}, {"pqnet8x", ETH_KIND_NAMED, -1},
      {"lab", ETH_KIND_NAMED, -1},
   };
   for (const Kind &k : kinds) {
      EXPECT_EQ(Ethernet_NetworkKind(k.name), k.kind) << k.name;
      EXPECT_EQ(Ethernet_NetworkNumber(k.name), k.number) << k.name;
   }

   struct Conn {
      const char *settings;
      bool ok;
      const char *name;
      uint32_t kind;
   } conns[] = {
      {"", true, "pqnet0", ETH_KIND_BRIDGED},
      {"ethernet0.connectionType = \"nat\"\n", true, "pqnet8", ETH_KIND_NAT},
      {"ethernet0.connectionType = \"hostonly\"\n", true, "pqnet1", ETH_KIND_HOSTONLY},
      {"ethernet0.connectionType = \"custom\"\nethernet0.customNetwork = \"pqnet5\"\n", true,
       "pqnet5", ETH_KIND_OTHER},
      {"ethernet0.connectionType = \"named\"\nethernet0.namedNetwork = \"lab\"\n", true, "lab",
       ETH_KIND_NAMED},
      {"ethernet0.connectionType = \"pvn\"\nethernet0.networkUuid = \"00 00 00 00 00 00 00 00-"
       "00 00 00 00 00 00 00 00\"\n",
       false, "", 0},
      {"ethernet0.connectionType = \"pvn\"\nethernet0.networkUuid = \"00 00 00 00 00 00 00 00-"
       "00 00 00 00 00 00 00 01\"\n",
       true, "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 01", ETH_KIND_UUID},
      {"ethernet0.connectionType = \"carrier\"\n", false, "", 0},
      {"ethernet0.vnet = \"x\"\n", false, "", 0},
      {"ethernet0.unconnected = \"TRUE\"\n", true, "", ETH_KIND_UNCONNECTED},
      {"ethernet0.networkName = \"pqnet8\"\n", true, "pqnet8", ETH_KIND_NAT},
      {"ethernet0.networkName = \"pqnet80\"\n", true, "pqnet80", ETH_KIND_OTHER},
      {"ethernet0.networkName = \"somewhere\"\n", true, "pqnet8", ETH_KIND_NAT},
   };
   for (const Conn &c : conns) {
      Load(c.settings);
      char display[64] = "";
      char name[64] = "";
      uint32_t kind = 0;
      ASSERT_EQ(Ethernet_GetConnection(0, display, sizeof display, name, sizeof name, &kind), c.ok)
         << c.settings;
      if (c.ok) {
         EXPECT_STREQ(name, c.name) << c.settings;
         EXPECT_EQ(kind, c.kind) << c.settings;
      }
      Config_Exit();
   }
}

/* The backend double: accepts or refuses the probe and records what it is handed. */
struct BackendDouble {
   bool accept = true;
   int claims = 0;
   int releases = 0;
   std::vector<uint32_t> modes;
   std::vector<std::string> macs;
   std::vector<uint32_t> multicast;
   int frames = 0;
   EthernetBackend backend{};
};
BackendDouble *gDoubles[2];

template <int I>
EthernetBackend
MakeBackend()
{
   EthernetBackend b{};
   b.probe = [](EthernetAdapter *, void *) {
      gDoubles[I]->claims++;
      return gDoubles[I]->accept;
   };
   b.release = [](EthernetAdapter *) { gDoubles[I]->releases++; };
   b.setRxMode = [](EthernetAdapter *, uint32_t mode) { gDoubles[I]->modes.push_back(mode); };
   b.setMac = [](EthernetAdapter *, const uint8_t mac[6]) {
      gDoubles[I]->macs.push_back(Mac(mac));
      return 0;
   };
   b.setMulticast = [](EthernetAdapter *, const uint32_t f[2]) {
      gDoubles[I]->multicast.push_back(f[0]);
      gDoubles[I]->multicast.push_back(f[1]);
   };
   b.transmit = [](EthernetAdapter *, EthernetFrame *f) {
      gDoubles[I]->frames++;
      return (int)f->length;
   };
   b.receive = [](EthernetAdapter *, EthernetFrame *f) { return (int)f->length; };
   return b;
}

std::vector<int> gFilterOrder;
int
RecordFilter(EthernetAdapter *, EthernetFrame *, int result, void *data)
{
   gFilterOrder.push_back((int)(intptr_t)data);
   return result;
}

class EthernetForwardTest : public EthernetTest {
protected:
   void SetUp() override
   {
      EthernetTest::SetUp();
      Load("ethernet0.address = \"00:11:22:33:44:55\"\nethernet0.noPromisc = \"TRUE\"\n"
           "ethernet0.checkMACAddress = \"TRUE\"\nethernet.statsPeriod = \"0\"\n");
      StartVmdb(1);
      gDoubles[0] = &older_;
      gDoubles[1] = &newer_;
      older_.backend = MakeBackend<0>();
      newer_.backend = MakeBackend<1>();
      Ethernet_RegisterBackend(&older_.backend);
      Ethernet_RegisterBackend(&newer_.backend);
      EthernetHostDesc host{};
      uint8_t mac[6];
      ASSERT_TRUE(Ethernet_Init(&adapter_, 0, &host, mac));
      started_ = true;
      EXPECT_EQ(Mac(mac), "00:11:22:33:44:55");
   }
   void TearDown() override
   {
      if (started_) {
         Ethernet_Destroy(&adapter_);
      }
      Ethernet_UnregisterBackend(&newer_.backend);
      Ethernet_UnregisterBackend(&older_.backend);
      EthernetTest::TearDown();
   }
   BackendDouble older_, newer_;
   EthernetAdapter adapter_{};
   bool started_ = false;
};

TEST_F(EthernetForwardTest, WithoutABackendFramesGiveMinusThree)
{
   uint8_t data[60] = {};
   EthernetFrame frame{data, sizeof data};
   EXPECT_FALSE(Ethernet_HasBackend(&adapter_));
   EXPECT_EQ(Ethernet_Transmit(&adapter_, &frame), ETH_NO_BACKEND);
   EXPECT_EQ(Ethernet_Receive(&adapter_, &frame), ETH_NO_BACKEND);
}

TEST_F(EthernetForwardTest, TheNewestAcceptingBackendTakesTheAdapter)
{
   newer_.accept = false;
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   EXPECT_EQ(newer_.claims, 1);
   EXPECT_EQ(older_.claims, 1);
   EXPECT_EQ(adapter_.backend, &older_.backend);
   Ethernet_ReleaseBackend(&adapter_, false);
   EXPECT_EQ(older_.releases, 1);
   EXPECT_FALSE(Ethernet_HasBackend(&adapter_));

   newer_.accept = true;
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   EXPECT_EQ(adapter_.backend, &newer_.backend);
   EXPECT_EQ(older_.claims, 1);

   newer_.accept = older_.accept = false;
   Ethernet_ReleaseBackend(&adapter_, false);
   EXPECT_FALSE(Ethernet_ClaimBackend(&adapter_, nullptr));
}

TEST_F(EthernetForwardTest, ReceiveModesLoseWhatTheFlagsForbid)
{
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   Ethernet_SetRxMode(&adapter_, ETH_RX_OWN_MAC | ETH_RX_PROMISC | 0x02);
   const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
   Ethernet_SetMac(&adapter_, other);
   Ethernet_SetMac(&adapter_, adapter_.configuredMac);
   const uint32_t filter[2] = {0x1234, 0x5678};
   Ethernet_SetMulticast(&adapter_, filter);
   EXPECT_EQ(newer_.modes, (std::vector<uint32_t>{0x03, 0x02, 0x03}));
   EXPECT_EQ(newer_.macs, (std::vector<std::string>{"00:11:22:33:44:66", "00:11:22:33:44:55"}));
   EXPECT_EQ(newer_.multicast, (std::vector<uint32_t>{0x1234, 0x5678}));
   EXPECT_EQ(adapter_.rxMode, (uint32_t)(ETH_RX_OWN_MAC | ETH_RX_PROMISC | 0x02));
}

TEST_F(EthernetForwardTest, FiltersRunInAscendingPriorityAndCountersAreReportedAndCleared)
{
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   EthernetFilter f30{30, RecordFilter, (void *)30, nullptr};
   EthernetFilter f10{10, RecordFilter, (void *)10, nullptr};
   EthernetFilter f20{20, RecordFilter, (void *)20, nullptr};
   EXPECT_EQ(Ethernet_AddFilter(5, false, &f10), nullptr);
   EXPECT_EQ(Ethernet_AddFilter(0, false, &f30), &adapter_);
   EXPECT_EQ(Ethernet_AddFilter(0, false, &f10), &adapter_);
   EXPECT_EQ(Ethernet_AddFilter(0, false, &f20), &adapter_);
   std::vector<int32_t> order;
   for (EthernetFilter *f = adapter_.rxFilters; f != nullptr; f = f->next) {
      order.push_back(f->priority);
   }
   EXPECT_EQ(order, (std::vector<int32_t>{10, 20, 30}));
   uint8_t data[60] = {};
   EthernetFrame frame{data, sizeof data};
   gFilterOrder.clear();
   uint64_t before[HOSTIO_NET_COUNTERS], after[HOSTIO_NET_COUNTERS];
   PerfCounters_SnapshotTraffic(before);
   EXPECT_EQ(Ethernet_Receive(&adapter_, &frame), 60);
   EXPECT_EQ(gFilterOrder, std::vector<int>{10});
   EXPECT_EQ(Ethernet_Transmit(&adapter_, &frame), 60);
   EXPECT_EQ(Ethernet_Transmit(&adapter_, &frame), 60);
   EXPECT_EQ(newer_.frames, 2);
   /* The machine's network counters: three frames of 60 bytes, two sent and one received. */
   PerfCounters_SnapshotTraffic(after);
   const uint64_t moved[HOSTIO_NET_COUNTERS] = {3, 180, 0, 2, 120, 0, 1, 60, 0};
   for (int i = 0; i < HOSTIO_NET_COUNTERS; i++) {
      EXPECT_EQ(after[i] - before[i], moved[i]) << "counter " << i;
   }
   Ethernet_RemoveFilter(&adapter_, false, &f10);
   EXPECT_EQ(adapter_.rxFilters, &f20);
   Ethernet_RemoveFilter(&adapter_, false, &f20);
   Ethernet_RemoveFilter(&adapter_, false, &f30);
   EXPECT_EQ(adapter_.rxFilters, nullptr);

   static std::vector<std::pair<uint32_t, uint32_t>> reports;
   reports.clear();
   Ethernet_SetStatsReporter([](const EthernetAdapter *a) {
      reports.push_back({a->counters[ETH_COUNTER_TX_FRAMES], a->counters[ETH_COUNTER_RX_FRAMES]});
   });
   Ethernet_ReportStats(&adapter_);
   Ethernet_ReportStats(&adapter_);
   Ethernet_SetStatsReporter(nullptr);
   EXPECT_EQ(reports, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {0, 0}}));
}

TEST_F(EthernetForwardTest, TrafficSettingsGoThroughTheInstalledSetters)
{
   Ethernet_Destroy(&adapter_);
   started_ = false;
   static std::vector<std::string> calls;
   calls.clear();
   EthernetTrafficOps ops{};
   ops.setTxLimit = [](int32_t n, int32_t v) {
      calls.push_back("tx " + std::to_string(n) + " " + std::to_string(v));
      return true;
   };
   ops.setLoss = [](int32_t n, int32_t a, int32_t b) {
      calls.push_back("loss " + std::to_string(n) + " " + std::to_string(a) + " " +
                      std::to_string(b));
      return true;
   };
   Ethernet_SetTrafficOps(&ops);
   Config_SetLong(0, ETH_SETTING_TX_LIMIT, 0);
   Config_SetLong(5, ETH_SETTING_LOSS_RATE, 0);
   Config_SetLong(2, ETH_SETTING_LOSS_BURST, 0);
   Config_SetLong(3, ETH_SETTING_LATENCY_MIN, 0);   /* its pair is missing: not applied */
   EthernetHostDesc host{};
   uint8_t mac[6];
   ASSERT_TRUE(Ethernet_Init(&adapter_, 0, &host, mac));
   started_ = true;
   Ethernet_SetTrafficOps(nullptr);
   EXPECT_EQ(calls, (std::vector<std::string>{"tx 0 0", "loss 0 5 2"}));
}

/* The recorder's side: the registration and what each hook heard (as "hook taken"). */
uint32_t gModeWord;
std::vector<std::string> gRecorded;
int gRecorderHandle;
bool gReplayAllows;

class EthernetRecorderTest : public EthernetForwardTest {
protected:
   void SetUp() override
   {
      gModeWord = 0;
      gRecorded.clear();
      gReplayAllows = true;
      monitor_ = *Monitor_Get();
      monitor_.modeWord = [] { return gModeWord; };
      savedMonitor_ = Monitor_Install(&monitor_);
      recorder_ = *Monitor_GetRecorderOps();
      recorder_.registerModule = [](const char *name, MonitorRecordFn, void *, void **handle,
                                    int32_t *number) {
         gRecorded.push_back(std::string("register ") + name);
         *handle = &gRecorderHandle;
         *number = 7;
         return true;
      };
      recorder_.unregisterModule = [](void *handle) {
         gRecorded.push_back(handle == &gRecorderHandle ? "unregister" : "unregister ?");
      };
      savedRecorder_ = Monitor_InstallRecorderOps(&recorder_);
      EthernetRecorderOps hooks{};
      hooks.replayClaim = [](void *handle, EthernetAdapter *) {
         gRecorded.push_back(handle == &gRecorderHandle ? "replayClaim" : "replayClaim ?");
         return gReplayAllows;
      };
      hooks.claimed = [](void *, EthernetAdapter *, bool taken) {
         gRecorded.push_back(std::string("claimed ") + (taken ? "1" : "0"));
      };
      hooks.released = [](void *, EthernetAdapter *) { gRecorded.push_back("released"); };
      hooks.transmit = [](void *, EthernetAdapter *, EthernetFrame *, int result) {
         gRecorded.push_back("transmit " + std::to_string(result));
         return result == 60 ? -1 : result;  // the recording says this frame was not sent
      };
      hooks.receive = [](void *, EthernetAdapter *, EthernetFrame *, int result) {
         gRecorded.push_back("receive " + std::to_string(result));
         return result;
      };
      Ethernet_SetRecorderOps(&hooks);
      EthernetForwardTest::SetUp();
   }
   void TearDown() override
   {
      EthernetForwardTest::TearDown();
      Ethernet_SetRecorderOps(nullptr);
      Monitor_InstallRecorderOps(savedRecorder_);
      Monitor_Install(savedMonitor_);
   }
   MonitorOps monitor_{};
   const MonitorOps *savedMonitor_ = nullptr;
   MonitorRecorderOps recorder_{};
   const MonitorRecorderOps *savedRecorder_ = nullptr;
};

TEST_F(EthernetRecorderTest, TheRecorderHearsClaimsReleasesAndFramesWhileRecording)
{
   EXPECT_EQ(gRecorded, std::vector<std::string>{"register ethernet0"});
   EXPECT_EQ(adapter_.recorder, &gRecorderHandle);
   EXPECT_EQ(adapter_.recorderNumber, 7);

   /* Neither recording nor replaying: only the release is told (the recorder ignores it). */
   gRecorded.clear();
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   uint8_t data[61] = {};
   EthernetFrame frame{data, 60};
   EXPECT_EQ(Ethernet_Transmit(&adapter_, &frame), 60);
   Ethernet_ReleaseBackend(&adapter_, false);
   EXPECT_EQ(gRecorded, std::vector<std::string>{"released"});
   gRecorded.clear();

   gModeWord = MONITOR_MODE_RECORDING;
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   EXPECT_EQ(Ethernet_Transmit(&adapter_, &frame), -1);  // the hook's result counts no frame
   EthernetFrame longer{data, 61};
   EXPECT_EQ(Ethernet_Transmit(&adapter_, &longer), 61);
   EXPECT_EQ(Ethernet_Receive(&adapter_, &frame), 60);
   EXPECT_EQ(adapter_.counters[ETH_COUNTER_TX_FRAMES], 2u);  // one before recording, one here
   EXPECT_EQ(adapter_.counters[ETH_COUNTER_RX_FRAMES], 1u);
   Ethernet_ReleaseBackend(&adapter_, true);   // state kept: not told
   newer_.accept = older_.accept = false;
   EXPECT_FALSE(Ethernet_ClaimBackend(&adapter_, nullptr));
   newer_.accept = true;
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   Ethernet_ReleaseBackend(&adapter_, false);
   EXPECT_EQ(gRecorded, (std::vector<std::string>{"claimed 1", "transmit 60", "transmit 61",
                                                  "receive 60", "claimed 0", "claimed 1",
                                                  "released"}));

   /* Replaying: the recording decides the claim first; a release is not told. */
   gModeWord = MONITOR_MODE_REPLAYING;
   gRecorded.clear();
   int probes = newer_.claims + older_.claims;
   gReplayAllows = false;
   EXPECT_FALSE(Ethernet_ClaimBackend(&adapter_, nullptr));
   EXPECT_EQ(newer_.claims + older_.claims, probes);   // no backend was asked
   gReplayAllows = true;
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   Ethernet_ReleaseBackend(&adapter_, false);
   EXPECT_EQ(gRecorded, (std::vector<std::string>{"replayClaim", "replayClaim"}));

   /* Recording while the machine stops: neither the claim nor the release is told. */
   gModeWord = MONITOR_MODE_RECORDING;
   VMMain stopping{};
   stopping.runState = MAIN_RUN_POWER_OFF;
   VMMain *saved = Main_ReplaceVMMain(&stopping);
   gRecorded.clear();
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   Ethernet_ReleaseBackend(&adapter_, false);
   (void)Main_ReplaceVMMain(saved);
   EXPECT_TRUE(gRecorded.empty());
   gModeWord = 0;

   gRecorded.clear();
   Ethernet_Destroy(&adapter_);
   started_ = false;
   EXPECT_EQ(gRecorded, std::vector<std::string>{"unregister"});
   EXPECT_EQ(adapter_.recorder, nullptr);
}

int
SwallowFilter(EthernetAdapter *, EthernetFrame *, int, void *)
{
   return 0;
}

TEST_F(EthernetRecorderTest, AReceiveFilterThatSwallowsARecordedFrameStopsTheProcess)
{
   ASSERT_TRUE(Ethernet_ClaimBackend(&adapter_, nullptr));
   EthernetFilter swallow{10, SwallowFilter, nullptr, nullptr};
   ASSERT_EQ(Ethernet_AddFilter(0, false, &swallow), &adapter_);
   uint8_t data[60] = {};
   EthernetFrame frame{data, sizeof data};
   EXPECT_EQ(Ethernet_Receive(&adapter_, &frame), 0);   // outside a recording it may
   gModeWord = MONITOR_MODE_REPLAYING;
   EXPECT_DEATH(Ethernet_Receive(&adapter_, &frame), "NOT_IMPLEMENTED");
   gModeWord = 0;
   Ethernet_RemoveFilter(&adapter_, false, &swallow);
}

}  // namespace

namespace {

int64_t gNow;
int64_t TestClock() { return gNow; }
int gReports;

TEST_F(EthernetTest, TheStatisticsTimerReportsOnTheReplacedClockUntilTeardown)
{
   Load("ethernet0.address = \"00:11:22:33:44:55\"\nethernet.statsPeriod = \"50\"\n");
   gNow = 1000000000;
   QorPollSetClock(TestClock);
   StartVmdb(1);
   gReports = 0;
   Ethernet_SetStatsReporter([](const EthernetAdapter *) { gReports++; });
   EthernetAdapter adapter{};
   EthernetHostDesc host{};
   uint8_t mac[6];
   ASSERT_TRUE(Ethernet_Init(&adapter, 0, &host, mac));
   gNow += 100000;
   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   EXPECT_GE(gReports, 1);
   Ethernet_Destroy(&adapter);
   int seen = gReports;
   gNow += 200000;
   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   EXPECT_EQ(gReports, seen);
   Ethernet_SetStatsReporter(nullptr);
}

}  // namespace
