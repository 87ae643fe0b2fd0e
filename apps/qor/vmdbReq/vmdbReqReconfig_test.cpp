/*
 * vmdbReqReconfig_test.cpp --
 *
 *    Live reconfiguration as a table of device trees (the live
 *    configuration tree against a request's): the plan each gives, what
 *    is written back into the request and kept for the next power-on;
 *    the boolean writer that keeps planned devices' old presence; a plan
 *    carried out as one hot-plug batch, a batch discarded, and the
 *    hot-plug command node, against a scripted double of the machine's
 *    hot-plug controllers; the removable devices of a configuration
 *    request connected and disconnected around it (devices of the registry
 *    with scripted answers), and an adapter whose backing changed
 *    connected again by the retry timer on the poll loop's fake clock.
 */
#include "qor/tools/toolsFixture.h"

#include "dict/dictionary.h"
#include "qor/configCheck/configCheck.h"
#include "qor/counters/hostIoStats.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskHotPlug.h"
#include "qor/disk/diskScsiAdapter.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/scsiAdapter.h"
#include "qor/monitor/monitor.h"
#include "qor/qorState.h"
#include "qor/rux/ruxListener.h"
#include "qor/state/guestMem.h"
#include "qor/vmdbReqBase/vmdbReqBase.h"
#include "qor/vmdbReq/vmdbReqCfg.h"
#include "qor/vmdbReq/vmdbReqReconfig.h"

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "misc/win32uRegistry.h"

#include <memory>
#include <string>
#include <vector>

namespace {

/* A connectable device of the registry that records its calls and plays one answer. */
struct RemDev {
   // Device_Register is handed the address of this descriptor, and desc.name points into the
   // string below, so a RemDev must not move or be freed while it is registered. That is why the
   // fixture holds them through unique_ptr.
   DeviceDesc desc = {};
   std::string name;
   int answer = DEVICE_CONNECT_OK;
   // Points at the fixture's shared list, so calls of several devices appear in one order.
   // RemDevConnect uses it unchecked, so it has to be set before the device is registered or
   // connected.
   std::vector<std::string> *calls = nullptr;
};

// The call is recorded before the answer is given, so refused and failed attempts show up as well.
// Connecting "ethernet0" adds "+ethernet0", disconnecting it adds "-ethernet0".
int
RemDevConnect(DeviceDesc *d, bool connect)
{
   auto *dev = static_cast<RemDev *>(d->moduleData);
   dev->calls->push_back((connect ? "+" : "-") + dev->name);
   return dev->answer;
}

// Takes the place of the monitor's modeWord entry, so that a request finds the machine replaying a
// recording.
uint32_t
ReplayingMode()
{
   return MONITOR_MODE_REPLAYING;
}

// One element of a table tree. The field names are paths relative to the element, so {"ix", "1"}
// in the second device becomes "dev/#2/ix".
struct Dev {
   const char *cls;
   bool present;
   std::vector<std::pair<std::string, std::string>> fields;   /* below the element */
};

/* What the double was asked, and the outcomes it plays (0 unless listed). */
struct HotPlugDouble {
   std::vector<std::string> calls;
   // The processor count is the one request whose outcome can be scripted; add, remove and memory
   // report 0.
   int cpuStatus = 0;
};
// Both records are globals because the hooks below are plain function pointers without a capture
// and cannot reach the fixture. SetUp empties them, so nothing carries over from one test to the
// next.
HotPlugDouble gPlug;
std::vector<std::string> gDone;

// The entries stand in the order add, remove, processor count, memory. Each calls done before it
// returns, so a test can read the answer as soon as the request call is back.
const HotPlugOps kDouble = {
   [](const char *name, Dictionary *dict, HotPlugDoneFn done, void *data) {
      // The settings are read out first because the hook then destroys the dictionary it was
      // handed. Without the destroy the dictionary of an add with options would leak.
      HotPlugSettings settings = HotPlug_SettingsOf(dict);
      if (dict != nullptr) {
         Dictionary_Destroy(dict);
      }
      std::string call = std::string("add ") + name;
      for (const auto &s : settings) {
         call += " " + s.first + "=" + s.second;
      }
      // The suffix shows whether a batch was open when the add arrived: "add ethernet1 (held)"
      // from a plan, but no suffix for the same add from the command node. The other hooks do not
      // mark this.
      gPlug.calls.push_back(call + (HotPlug_InBatch() ? " (held)" : ""));
      done(0, data);
   },
   [](const char *name, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back(std::string("remove ") + name);
      done(0, data);
   },
   [](int32_t count, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back("cpu " + std::to_string(count));
      done(gPlug.cpuStatus, data);
   },
   [](int32_t sizeMb, HotPlugDoneFn done, void *data) {
      gPlug.calls.push_back("memory " + std::to_string(sizeMb));
      done(0, data);
   },
};

// The data pointer must be a C string that lives until the completion runs; the tests pass string
// literals. A request labelled "serial1" that ends with -48 is recorded as "serial1 -48".
void
RecordDone(int status, void *data)
{
   gDone.push_back(std::string(static_cast<const char *>(data)) + " " + std::to_string(status));
}

class VmdbReqReconfigTest : public ToolsFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsFixture::SetUp();
      (void)HostIo_InstallUpTime();   // as the process's start does: a test powers the machine on
      gPlug = HotPlugDouble();
      gDone.clear();
      // Installed last, after the base fixture is up. The previous operations are kept so that
      // TearDown can put them back.
      old_ = HotPlug_SetOps(&kDouble);
   }
   void TearDown() override
   {
      // The double goes before the base fixture is taken down, so that teardown already runs with
      // the operations that were there before.
      HotPlug_SetOps(old_);
      ToolsFixture::TearDown();
   }
   /* Writes the devices as "<base>dev/#1..." (base relative to the machine root). */
   void WriteTree(const std::string &base, const std::vector<Dev> &devs)
   {
      // The old list has to go first, or a shorter tree would keep elements of a longer one: after
      // the case with three SCSI devices, a case with memory alone would still find "dev/#2" and
      // "dev/#3".
      ASSERT_EQ(0, Vmdb_Unset(client_, (base + "dev").c_str()));
      ASSERT_EQ(0, Vmdb_BeginTransaction(client_));
      for (size_t i = 0; i < devs.size(); i++) {
         // Elements count from 1, so devs[0] becomes "dev/#1/". The written-back paths in the case
         // table rely on this numbering.
         std::string e = base + "dev/#" + std::to_string(i + 1) + "/";
         ASSERT_EQ(0, Vmdb_Set(client_, (e + "class").c_str(), devs[i].cls));
         ASSERT_EQ(0, Vmdb_SetBool(client_, (e + "present").c_str(), devs[i].present));
         for (const auto &f : devs[i].fields) {
            ASSERT_EQ(0, Vmdb_Set(client_, (e + f.first).c_str(), f.second.c_str())) << f.first;
         }
      }
      ASSERT_EQ(0, Vmdb_EndTransaction(client_, true));
   }
   // Turns a plan into one comparable string. No plan at all gives "none", which differs from the
   // empty text of a plan without changes. The map is sorted by name, so expected strings must
   // list the devices in that order, as in "ethernet0.present=0;ethernet1.present=1;".
   static std::string Describe(const ReconfigPlan *plan)
   {
      if (plan == nullptr) {
         return "none";
      }
      std::string text;
      if (plan->cpuChange) {
         text += "cpus " + std::to_string(plan->cpus) + ";";
      }
      if (plan->memoryChange) {
         text += "memory " + std::to_string(plan->memoryMb) + ";";
      }
      for (const auto &c : plan->changes) {
         text += c.first + "=" + (c.second ? "1" : "0") + ";";
      }
      return text;
   }

   const HotPlugOps *old_ = nullptr;
};

Dev
Cpu(const char *n)
{
   return {"vcpu", true, {{"class/vcpu/num", n}}};
}

// atPowerOn sets the element's changeOnRestart flag. With it a new size is kept for the next
// power-on, without it the size goes into the hot-plug plan.
Dev
Memory(const char *mb, bool atPowerOn = false)
{
   return {"memory", true,
           {{"class/memory/sizeMb", mb}, {"class/memory/changeOnRestart", atPowerOn ? "1" : "0"}}};
}

// The index makes the configuration key: ix "0" is planned as "ethernet0.present". For adapters
// and controllers it sits directly below the element.
Dev
Nic(const char *ix, bool present)
{
   return {"nic", present, {{"ix", ix}}};
}

Dev
ScsiCtlr(const char *ix, bool present)
{
   return {"scsiCtlr", present, {{"ix", ix}}};
}

// Unlike an adapter or a controller, a disk carries its place below "class/scsiDev": controller 0
// and unit 1 together name "scsi0:1".
Dev
ScsiDisk(const char *ctlr, const char *unit, bool present)
{
   return {"scsiDev", present, {{"class/scsiDev/ctlrIx", ctlr}, {"class/scsiDev/ix", unit}}};
}

// Each case writes both trees, computes the plan and then checks three results: the plan's text,
// the old values put back into the request, and what is kept for the next power-on. Going from
// 1024 to 2048 MB gives "memory 2048;" when hot-plugged and "none" when kept, and in both cases
// the request reads 1024 afterwards.
TEST_F(VmdbReqReconfigTest, EachRequestedTreeGivesItsPlanAndKeepsTheOldValuesInTheRequest)
{
   const std::string live = "qor/cfgState/val/";
   const std::string request = "qor/cfgState/req/#t1/val/";
   struct Case {
      const char *what;
      std::vector<Dev> current;
      std::vector<Dev> requested;
      // The text Describe gives. When a controller goes together with its disks, the plan names
      // just the controller: "scsi0.present=0;" stands for scsi0, scsi0:0 and scsi0:1.
      const char *plan;
      // Paths are relative to the request's value tree. The old value is expected here so that
      // translating the request does not yet change the configuration of a device still to be
      // hot-plugged.
      std::vector<std::pair<std::string, std::string>> writtenBack;   /* request node -> value */
      const char *powerOnMemory;                                    /* "" when none is kept */
   } cases[] = {
      {"a rename only", {Cpu("2"), Memory("1024"), Nic("0", true)},
       {Cpu("2"), Memory("1024"), Nic("0", true)}, "none", {}, ""},
      {"a controller removed with its disks",
       {ScsiCtlr("0", true), ScsiDisk("0", "0", true), ScsiDisk("0", "1", true)},
       {ScsiCtlr("0", false), ScsiDisk("0", "0", false), ScsiDisk("0", "1", false)},
       "scsi0.present=0;", {{"dev/#1/present", "1"}}, ""},
      {"memory kept until power-on", {Memory("1024")}, {Memory("2048", true)}, "none",
       {{"dev/#1/class/memory/sizeMb", "1024"}}, "2048"},
      {"memory hot-plugged", {Memory("1024")}, {Memory("2048")}, "memory 2048;",
       {{"dev/#1/class/memory/sizeMb", "1024"}}, ""},
      {"processors", {Cpu("1"), Nic("0", true)}, {Cpu("2"), Nic("0", true)}, "cpus 2;",
       {{"dev/#1/class/vcpu/num", "1"}}, ""},
      {"an adapter added, one removed", {Nic("0", true)}, {Nic("0", false), Nic("1", true)},
       "ethernet0.present=0;ethernet1.present=1;", {{"dev/#1/present", "1"}}, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // An earlier case may have left a kept change, as "memory kept until power-on" does with a
      // count of 1. Clearing the count is enough, because the name and value are read only when a
      // case expects one.
      Config_Unset(RECONFIG_POWERON_COUNT);
      WriteTree(live, c.current);
      WriteTree(request, c.requested);
      ReconfigPlan *plan = nullptr;
      // The function wants an absolute path, while the table's paths are relative to the machine
      // root.
      std::string requestPath = std::string(VmVmdb_GetVmRoot()) + request;
      ASSERT_EQ(0, VmdbReq_ComputeReconfig(requestPath.c_str(), client_, &plan));
      EXPECT_EQ(Describe(plan), c.plan);
      // Cases that expect "none" hand over NULL here, so the release function has to accept it.
      VmdbReq_FreeReconfig(plan);
      for (const auto &w : c.writtenBack) {
         EXPECT_EQ(Get(request + w.first), w.second) << w.first;
      }
      if (c.powerOnMemory[0] == '\0') {
         EXPECT_EQ(Config_GetLong(0, RECONFIG_POWERON_COUNT), 0);
      } else {
         // The one kept entry has index 0. It pairs the memory size setting with the requested
         // "2048", while the request itself was set back to 1024. Both strings belong to the
         // caller and are freed below.
         EXPECT_EQ(Config_GetLong(0, RECONFIG_POWERON_COUNT), 1);
         char *name = Config_GetString("", RECONFIG_POWERON_NAME, 0);
         char *value = Config_GetString("", RECONFIG_POWERON_VALUE, 0);
         EXPECT_STREQ(name, GUESTMEM_SETTING_SIZE);
         EXPECT_STREQ(value, c.powerOnMemory);
         free(name);
         free(value);
      }
   }
   /* Two devices of one name make the read fail. */
   WriteTree(request, {Nic("0", true), Nic("0", false)});
   ReconfigDeviceList list;
   std::string requestPath = std::string(VmVmdb_GetVmRoot()) + request;
   // Both elements have ix 0 and so both become "ethernet0". Their different presence does not
   // help: names must be unique within a tree, or the comparison could not match devices by name.
   EXPECT_EQ(VmdbReq_ReadDeviceList(client_, &list, requestPath.c_str()), VMDB_E_EXISTS);
}

// The writer is given the requested presence, and for a planned device it stores the opposite,
// which is the presence the running machine still has. "serial0.present" is not in the plan and is
// stored as given.
TEST_F(VmdbReqReconfigTest, TheBooleanWriterKeepsThePlannedDevicesOldPresence)
{
   ReconfigPlan plan;
   plan.changes["ethernet1.present"] = true;
   plan.changes["scsi0.present"] = false;
   VmCfgDictOps ops;
   VmdbReq_InitReconfigCfgOps(&ops, &plan);
   ops.setBool(nullptr, true, "ethernet1.present");
   ops.setBool(nullptr, false, "scsi0.present");
   ops.setBool(nullptr, true, "serial0.present");
   // The defaults are the opposite of the expected values, so an entry that was never written
   // fails the check instead of passing by its default.
   EXPECT_FALSE(Config_GetBool(true, "ethernet1.present"));
   EXPECT_TRUE(Config_GetBool(false, "scsi0.present"));
   EXPECT_TRUE(Config_GetBool(false, "serial0.present"));
}

TEST_F(VmdbReqReconfigTest, APlanRunsAsOneBatchAndADiscardedBatchFailsItsRequests)
{
   // Allocated with new because VmdbReq_ApplyReconfig frees the plan; it must not be used after
   // that call.
   auto *plan = new ReconfigPlan;
   plan->cpuChange = true;
   plan->cpus = 4;
   plan->memoryChange = true;
   plan->memoryMb = 2048;
   plan->changes["ethernet1.present"] = true;
   plan->changes["scsi0.present"] = false;
   // The processor change fails on purpose. The expected calls show that the memory and device
   // changes still run after it.
   gPlug.cpuStatus = HOTPLUG_NOT_SUPPORTED;
   VmdbReq_ApplyReconfig(plan);
   /* The adds run inside the batch, which holds the requests they queue. */
   EXPECT_EQ(gPlug.calls, std::vector<std::string>({"cpu 4", "memory 2048",
                                                    "add ethernet1 (held)", "remove scsi0"}));
   // The batch has to be closed again even though one of its requests failed, or a later
   // reconfiguration would be told HOTPLUG_BUSY.
   EXPECT_FALSE(HotPlug_InBatch());

   /* Requests queued while the batch is open wait; a discard fails each with -48, once. */
   gPlug.calls.clear();
   ASSERT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), HOTPLUG_OK);
   // Batches do not nest. The refused second begin leaves the first one open, as the two requests
   // queued next show by waiting.
   EXPECT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), HOTPLUG_BUSY);
   EXPECT_EQ(HotPlug_QueueRequest("serial1", true, RecordDone, const_cast<char *>("serial1")), 0);
   EXPECT_EQ(HotPlug_QueueRequest("sound", false, RecordDone, const_cast<char *>("sound")), 0);
   // A queued request is not completed, not even with a failure, before its batch ends.
   EXPECT_TRUE(gDone.empty());
   // False discards the batch instead of running it. The callback given here belongs to the batch
   // itself and is separate from those of the queued requests.
   HotPlug_EndBatch(false, RecordDone, const_cast<char *>("batch"));
   // The request queued last is reported first, and the batch's own completion comes after all of
   // them. It gets 0, because discarding worked even though the requests in it did not.
   EXPECT_EQ(gDone, std::vector<std::string>({"sound -48", "serial1 -48", "batch 0"}));
   EXPECT_TRUE(gPlug.calls.empty());
   // No request may stay queued after a discard, or its completion could run a second time with
   // data that is gone by then.
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
}

// Each command element is written by hand and the callback is called with a matching change
// record. An option without a value node arrives as an empty setting, hence "present=" at the end
// of the deviceAdd call.
TEST_F(VmdbReqReconfigTest, HotPlugCommandsAreAnsweredByTheirCompletions)
{
   const std::string root = VmVmdb_GetVmRoot();
   // This makes the vcpu command end in "error" with code -3, which shows that the status of the
   // completion reaches the element.
   gPlug.cpuStatus = HOTPLUG_NOT_SUPPORTED;
   const struct {
      const char *op;
      std::vector<std::pair<std::string, std::string>> nodes;
      const char *call;
      const char *status;
      const char *errCode;
   } cases[] = {
      {"deviceAdd",
       {{"in/key", "ethernet2"}, {"in/options/#1/key", "virtualDev"},
        {"in/options/#1/value", "e1000"}, {"in/options/#2/key", "present"}},
       "add ethernet2 virtualDev=e1000 present=", "done", ""},
      {"deviceRemove", {{"in/key", "sound"}}, "remove sound", "done", ""},
      {"vcpu", {{"in/num", "2"}}, "cpu 2", "error", "-3"},
      {"memory", {{"in/sizeMb", "4096"}}, "memory 4096", "done", ""},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.op);
      gPlug.calls.clear();
      // A new element for each case, so that a status left by the previous command cannot be taken
      // for this one's answer.
      std::string e = root + "qor/hotplug/##t" + std::to_string(++n) + "/";
      ASSERT_EQ(0, Vmdb_BeginTransaction(client_));
      ASSERT_EQ(0, Vmdb_Set(client_, (e + "op").c_str(), c.op));
      for (const auto &node : c.nodes) {
         // The op node holds the command word as its value and the arguments below a child of the
         // same name, for example "op/vcpu/in/num".
         ASSERT_EQ(0, Vmdb_Set(client_, (e + "op/" + c.op + "/" + node.first).c_str(),
                               node.second.c_str()));
      }
      ASSERT_EQ(0, Vmdb_EndTransaction(client_, true));
      std::string op = e + "op";
      // Zeroed first, so the fields not set below are empty. The path points into the local string
      // op, which lives until the callback has returned.
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      change.path = op.c_str();
      change.value = c.op;
      VmdbReq_OnHotPlugCommand(nullptr, &change);
      EXPECT_EQ(gPlug.calls, std::vector<std::string>({c.call}));
      EXPECT_EQ(Get(e + "status"), c.status);
      if (c.errCode[0] != '\0') {
         EXPECT_EQ(Get(e + "status/error/errCode"), c.errCode);
      }
   }
}

/*
 * The removable devices of configuration requests: registry devices with
 * scripted answers, the machine running (state slot 0 1872).
 */
class VmdbReqDeviceConnectionTest : public VmdbReqReconfigTest {
protected:
   // Adapter 0 starts out bridged. The retry test moves it to NAT and needs this known backing to
   // start from.
   std::string ConfigText() override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n"
             "ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"bridged\"\n"
             "ethernet0.virtualDev = \"e1000\"\n";
   }
   void SetUp() override
   {
      VmdbReqReconfigTest::SetUp();
      slot_ = Main_GetStateSlot(0);
      // The connection passes do nothing in any other state, so without this the tests below would
      // see no calls.
      Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
   }
   void TearDown() override
   {
      for (auto &d : devices_) {
         // The devices have to leave the registry before the list is cleared, because the registry
         // refers to descriptors that are freed with it.
         Device_Unlink(&d->desc);
      }
      devices_.clear();
      VmdbReq_RetryAllDeviceConnections();
      Main_SetStateSlot(0, slot_);
      VmdbReqReconfigTest::TearDown();
   }
   // Puts a scripted device into the registry. A device wanted as connected is connected while its
   // answer is still DEVICE_CONNECT_OK; a test that wants a refusal changes the answer on the
   // returned pointer, which stays valid until devices_ is cleared.
   RemDev *AddRemDev(const char *name, bool connected)
   {
      auto dev = std::make_unique<RemDev>();
      dev->name = name;
      dev->calls = &calls_;
      // The name must be assigned before its characters are taken, since a later assignment could
      // move them.
      dev->desc.name = dev->name.c_str();
      dev->desc.connect = RemDevConnect;
      // Cleans up the descriptor but does not free the RemDev, which devices_ owns.
      dev->desc.remove = [](DeviceDesc *d) { Device_Cleanup(d); };
      dev->desc.moduleData = dev.get();
      EXPECT_NE(Device_Register(&dev->desc), nullptr);
      if (connected) {
         EXPECT_EQ(Device_ConnectByName(name, true), DEVICE_CONNECT_OK);
      }
      // Moving the unique_ptr leaves the device itself where it is, so the registered descriptor
      // and moduleData stay valid.
      devices_.push_back(std::move(dev));
      // Drops the "+name" of the initial connection, so a test sees only the calls its request
      // causes.
      calls_.clear();
      return devices_.back().get();
   }
   /* The request element "qor/cfgState/req/#<id>/" with its removable device list. */
   std::string WriteRequest(const char *id, const std::vector<std::pair<const char *, bool>> &list)
   {
      // The result is absolute and ends in a slash, so callers append "val/" or "status" directly.
      // The configuration values are not written here; with an empty list nothing is written at
      // all.
      std::string e = std::string(VmVmdb_GetVmRoot()) + "qor/cfgState/req/#" + id + "/";
      EXPECT_EQ(0, Vmdb_BeginTransaction(client_));
      int i = 0;
      for (const auto &item : list) {
         std::string d = e + "param/remDev/#" + std::to_string(++i) + "/";
         EXPECT_EQ(0, Vmdb_Set(client_, (d + "key").c_str(), item.first));
         EXPECT_EQ(0, Vmdb_SetBool(client_, (d + "connected").c_str(), item.second));
      }
      EXPECT_EQ(0, Vmdb_EndTransaction(client_, true));
      return e;
   }

   int slot_ = 0;
   std::vector<std::string> calls_;
   std::vector<std::unique_ptr<RemDev>> devices_;
};

// Each case runs both passes over the same request. A failure weighs differently in the two: a
// device that cannot be disconnected is passed over with 0, one that cannot be connected ends its
// pass with VMDB_E_FAIL. A refusal already reported gives VMDB_E_CANCELED in either pass.
TEST_F(VmdbReqDeviceConnectionTest, EachPassChangesOnlyWhatTheRequestTurnsOffOrOn)
{
   const struct Case {
      const char *what;
      bool connected;   /* the device before the request */
      bool wanted;      /* the request's "connected" */
      int answer;
      const char *first, *second;   /* calls of the two passes */
      VmdbError firstRc, secondRc;
   } cases[] = {
      {"turned off", true, false, DEVICE_CONNECT_OK, "-cd", "", 0, 0},
      {"turned on", false, true, DEVICE_CONNECT_OK, "", "+cd", 0, 0},
      {"kept on", true, true, DEVICE_CONNECT_OK, "", "", 0, 0},
      {"kept off", false, false, DEVICE_CONNECT_OK, "", "", 0, 0},
      {"off refused and reported", true, false, DEVICE_CONNECT_REPORTED, "-cd", "",
       VMDB_E_CANCELED, 0},
      {"off failing goes on", true, false, DEVICE_CONNECT_FAILED, "-cd", "", 0, 0},
      {"on failing ends the pass", false, true, DEVICE_CONNECT_FAILED, "", "+cd", 0, VMDB_E_FAIL},
      {"on refused and reported", false, true, DEVICE_CONNECT_REPORTED, "", "+cd", 0,
       VMDB_E_CANCELED},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      RemDev *cd = AddRemDev("cd", c.connected);
      // Set after AddRemDev, so the scripted refusal meets the request and not the device's
      // initial connection.
      cd->answer = c.answer;
      std::string id = "c" + std::to_string(++n);
      // "unknown0" is not in the registry. A request may list such a device: both passes leave it
      // out and still return 0.
      std::string request = WriteRequest(id.c_str(), {{"cd", c.wanted}, {"unknown0", true}});
      uint32_t mask = 0;
      ReconfigBackings backings;
      EXPECT_EQ(VmdbReq_ApplyDeviceConnections(client_, request.c_str(), RECONFIG_PASS_DISCONNECT,
                                               &mask, &backings),
                c.firstRc);
      EXPECT_EQ(calls_, c.first[0] != '\0' ? std::vector<std::string>{c.first}
                                            : std::vector<std::string>{});
      calls_.clear();
      EXPECT_EQ(VmdbReq_ApplyDeviceConnections(client_, request.c_str(), RECONFIG_PASS_CONNECT,
                                               &mask, &backings),
                c.secondRc);
      EXPECT_EQ(calls_, c.second[0] != '\0' ? std::vector<std::string>{c.second}
                                             : std::vector<std::string>{});
      // "cd" is not a network adapter, so it never sets a bit, whatever becomes of its connection.
      EXPECT_EQ(mask, 0u);
      // The next case registers a device under the same name, so this one has to be unlinked
      // first, and before its memory is freed.
      Device_Unlink(&cd->desc);
      devices_.clear();
   }

   /* Not running, nothing is touched; replaying, each change is refused with a message. */
   AddRemDev("cd", true);
   std::string request = WriteRequest("off", {{"cd", false}});
   uint32_t mask = 0;
   ReconfigBackings backings;
   // The device is connected and the request turns it off, so a running machine would record
   // "-cd". While powering on, the pass must return 0 without touching it.
   Main_SetStateSlot(0, MAIN_STATE_POWERING_ON);
   EXPECT_EQ(0, VmdbReq_ApplyDeviceConnections(client_, request.c_str(),
                                               RECONFIG_PASS_DISCONNECT, &mask, &backings));
   Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
   // A copy of the current operations with one entry replaced. It is a local object, so the old
   // table has to be installed again before the test ends.
   MonitorOps replaying = *Monitor_Get();
   replaying.modeWord = ReplayingMode;
   const MonitorOps *old = Monitor_Install(&replaying);
   LogCapture log = Capture();
   EXPECT_EQ(0, VmdbReq_ApplyDeviceConnections(client_, request.c_str(),
                                               RECONFIG_PASS_DISCONNECT, &mask, &backings));
   Monitor_Install(old);
   // Covers both attempts above, since the list was not cleared between them.
   EXPECT_TRUE(calls_.empty());
   EXPECT_TRUE(log.Has("msg.reconfig.replaying")) << log.Text();
}

TEST_F(VmdbReqDeviceConnectionTest, TheBackingOfAnAdapterResolvesItsNetworkNames)
{
   Config_SetString("pqnet5", "ethernet1.customNetwork");
   Config_SetString("office", "ethernet1.namedNetwork");
   EXPECT_EQ(VmdbReq_ResolveNetBacking(1, "custom"), "pqnet5");
   EXPECT_EQ(VmdbReq_ResolveNetBacking(1, "named"), "office");
   // Adapter 2 has no custom network configured, so the word is kept as it is instead of becoming
   // an empty name.
   EXPECT_EQ(VmdbReq_ResolveNetBacking(2, "custom"), "custom");
   EXPECT_EQ(VmdbReq_ResolveNetBacking(1, "nat"), "nat");
   /* An explicit network name stands above the connection type. */
   Config_SetString("custom", "ethernet1.connectionType");
   // The connection type "custom" is resolved further to "pqnet5". Once networkName is set below,
   // the result is "pqnet3" although the type is still "custom".
   EXPECT_EQ(VmdbReq_CurrentNetBacking(1), "pqnet5");
   Config_SetString("pqnet3", "ethernet1.networkName");
   EXPECT_EQ(VmdbReq_CurrentNetBacking(1), "pqnet3");
}

// Runs a whole request through its callback. The backing remembered before the commit, bridged,
// differs from the one after it, nat, so the adapter is taken down and handed to the retry timer
// although the request wants it connected.
TEST_F(VmdbReqDeviceConnectionTest, AnAdapterWhoseBackingChangedIsConnectedAgainByTheTimer)
{
   AddRemDev("ethernet0", true);
   AddRemDev("ide1:0", true);
   /* The request is the published configuration with adapter 0 moved to NAT, the CD turned off. */
   ASSERT_EQ(0, VmdbReq_PublishCfgState());
   std::string root = VmVmdb_GetVmRoot();
   std::string request = WriteRequest("t1", {{"ethernet0", true}, {"ide1:0", false}});
   // The published values must exist before they are copied, hence the publish call above. A
   // request starting from them differs from the configuration only in what the test then changes.
   ASSERT_EQ(0, Vmdb_CopyTreeForce(client_, client_, (root + "qor/cfgState/val/").c_str(),
                                   (request + "val/").c_str()));
   char element[VMDB_PATH_SIZE];
   std::string nic;
   std::string pattern = request + "val/dev/#";
   // Walks the elements below "dev/", with element serving as both the current position and the
   // result. The first non-zero status ends the walk. The configuration has one adapter, so the
   // match is adapter 0.
   for (VmdbError rc = Vmdb_GetNextSibling(client_, pattern.c_str(), element); rc == 0;
        rc = Vmdb_GetNextSibling(client_, element, element)) {
      char abs[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_GetAbsPath(client_, element, abs));
      if (Get(std::string(abs) + "class") == "nic") {
         nic = abs;
      }
   }
   ASSERT_FALSE(nic.empty());
   ASSERT_EQ(0, Vmdb_Set(client_, (nic + "class/nic/hostif").c_str(), "nat"));
   ASSERT_EQ(0, Vmdb_SetInt(client_, (request + "val/generationNo").c_str(), -1));

   FireSet(VmdbReq_OnCfgStateRequest, root + VMDBREQ_PATH_CFG_NEW, "../req/#t1/");
   EXPECT_EQ(Get(request.substr(root.size()) + "status"), "done");
   char *type = Config_GetString("", "ethernet0.connectionType");
   EXPECT_STREQ(type, "nat");
   free(type);
   /* The CD goes at once; the adapter goes down now and comes back only with the timer. */
   EXPECT_EQ(calls_, std::vector<std::string>({"-ide1:0", "-ethernet0"}));
   // Bit 0 stands for adapter 0, so the mask is 1.
   EXPECT_EQ(VmdbReq_GetPendingConnections(), 1u);
   calls_.clear();
   // The clock counts microseconds: 5 seconds are 5000000, and at 4999999 the timer must not have
   // fired. One more microsecond connects the adapter and clears its bit.
   Advance((int64_t)RECONFIG_RETRY_DELAY_DEFAULT * 1000000 - 1);
   EXPECT_TRUE(calls_.empty());
   Advance(1);
   EXPECT_EQ(calls_, std::vector<std::string>({"+ethernet0"}));
   EXPECT_EQ(VmdbReq_GetPendingConnections(), 0u);

   /* A request that keeps the backing keeps the adapter connected. */
   calls_.clear();
   std::string again = WriteRequest("t2", {{"ethernet0", true}});
   // Copied from the first request, whose values already say nat. The configuration says the same
   // by now, so the backing does not change and the adapter is left alone.
   ASSERT_EQ(0, Vmdb_CopyTreeForce(client_, client_, (request + "val/").c_str(),
                                   (again + "val/").c_str()));
   FireSet(VmdbReq_OnCfgStateRequest, root + VMDBREQ_PATH_CFG_NEW, "../req/#t2/");
   EXPECT_EQ(Get(again.substr(root.size()) + "status"), "done");
   EXPECT_TRUE(calls_.empty());
   EXPECT_EQ(VmdbReq_GetPendingConnections(), 0u);
}

TEST_F(VmdbReqDeviceConnectionTest, ARefusedRequestConnectsAgainWhatItsFirstPassTookDown)
{
   AddRemDev("ide1:0", true);
   // Not connected beforehand, so the first pass has nothing to take down. It must not be
   // connected by the undo either, which restores only what that pass disconnected.
   AddRemDev("cd", false);
   WriteMachineFile(CONFIGRULES_FILE, "*  annotation maxlength 8\n");
   // Drops rules loaded earlier, so that the file just written is the one applied. The call at the
   // end of the test keeps this limit from reaching later tests.
   ConfigRules_Free();
   ASSERT_EQ(0, VmdbReq_PublishCfgState());
   std::string root = VmVmdb_GetVmRoot();
   std::string before = TestSupport_ReadFile(QorPath());
   std::string request = WriteRequest("f1", {{"ide1:0", false}, {"cd", false}});
   ASSERT_EQ(0, Vmdb_CopyTreeForce(client_, client_, (root + "qor/cfgState/val/").c_str(),
                                   (request + "val/").c_str()));
   // Eleven characters against a limit of 8, so the rules refuse the request after its disconnect
   // pass has already run.
   ASSERT_EQ(0, Vmdb_Set(client_, (request + "val/annotation").c_str(), "muchtoolong"));
   ASSERT_EQ(0, Vmdb_SetInt(client_, (request + "val/generationNo").c_str(), -1));

   FireSet(VmdbReq_OnCfgStateRequest, root + VMDBREQ_PATH_CFG_NEW, "../req/#f1/");
   EXPECT_EQ(Get(request.substr(root.size()) + "status"), "error");
   /* Taken down before the change, back when the rules refused it; the file as it was. */
   EXPECT_EQ(calls_, std::vector<std::string>({"-ide1:0", "+ide1:0"}));
   // The call list shows that a connect was attempted; this checks that the registry holds the
   // device as connected again.
   EXPECT_TRUE(Device_IsConnected(Device_FindByName("ide1:0")));
   EXPECT_EQ(TestSupport_ReadFile(QorPath()), before);
   ConfigRules_Free();
}

TEST_F(VmdbReqDeviceConnectionTest, ARequestsTimeSynchronisationGoesToTheToolsOption)
{
   ASSERT_EQ(0, VmdbReq_PublishCfgState());
   std::string root = VmVmdb_GetVmRoot();
   // The order matters. "1" comes first and stores TRUE, so the "0" round proves that the setting
   // is overwritten and not merely missing, which would also read as false.
   for (const char *value : {"1", "0"}) {
      SCOPED_TRACE(value);
      std::string id = std::string("s") + value;
      std::string request = WriteRequest(id.c_str(), {});
      ASSERT_EQ(0, Vmdb_CopyTreeForce(client_, client_, (root + "qor/cfgState/val/").c_str(),
                                      (request + "val/").c_str()));
      ASSERT_EQ(0, Vmdb_Set(client_, (request + "val/toolsSyncTime").c_str(), value));
      ASSERT_EQ(0, Vmdb_SetInt(client_, (request + "val/generationNo").c_str(), -1));
      LogCapture log = Capture();
      FireSet(VmdbReq_OnCfgStateRequest, root + VMDBREQ_PATH_CFG_NEW, ("../req/#" + id + "/").c_str());
      EXPECT_EQ(Get(request.substr(root.size()) + "status"), "done");
      // The log line shows that the value went to the tools as an option, apart from the
      // configuration entry checked next.
      EXPECT_TRUE(log.Has(std::string("option synctime set to \"") + value + "\"")) << log.Text();
      EXPECT_EQ(Config_GetBool(false, "tools.syncTime"), value[0] == '1');
   }
}

TEST_F(VmdbReqDeviceConnectionTest, ARenameRewritesTheHostsEntryOfTheRunningMachine)
{
   /* A machine whose name is the default one (its file names none). */
   ASSERT_EQ(0, VmdbReq_PublishCfgState());
   std::string root = VmVmdb_GetVmRoot();
   std::string request = WriteRequest("n1", {});
   ASSERT_EQ(0, Vmdb_CopyTreeForce(client_, client_, (root + "qor/cfgState/val/").c_str(),
                                   (request + "val/").c_str()));
   ASSERT_EQ(0, Vmdb_Set(client_, (request + "val/name").c_str(), "After"));
   ASSERT_EQ(0, Vmdb_SetInt(client_, (request + "val/generationNo").c_str(), -1));
   FireSet(VmdbReq_OnCfgStateRequest, root + VMDBREQ_PATH_CFG_NEW, "../req/#n1/");
   EXPECT_EQ(Get(request.substr(root.size()) + "status"), "done");

   /* The value named after the configuration file holds the new display name. */
   char *file = Config_GetFileNameCopy();
   ASSERT_NE(file, nullptr);
   HKEY key = nullptr;
   ASSERT_EQ(Win32U_RegOpenKeyEx(HKEY_CURRENT_USER, RUX_RUNNING_VM_KEY, 0, KEY_READ, &key),
             ERROR_SUCCESS);
   char data[64] = "";
   // In: the buffer's size in bytes. Out: the size of the data. If the query fails, data stays
   // empty and the comparison below fails too.
   uint32_t size = sizeof data;
   EXPECT_EQ(Win32U_RegQueryValueEx(key, file, nullptr, nullptr, (uint8_t *)data, &size),
             ERROR_SUCCESS);
   EXPECT_STREQ(data, "After");
   PlatReg_CloseKey(key);
   // The entry lives in the user's registry and would outlast the test, so it is removed before
   // the file name it is stored under is freed.
   HostReg_RemoveRunningVm(file);
   free(file);
}

// The element's "key" picks the registry device. A state already held is answered "done" without a
// call to the device. A refusal the user was told about becomes "canceled" without an error code,
// while a plain failure becomes "error" with id -1.
TEST_F(VmdbReqDeviceConnectionTest, ARemovableDeviceRequestConnectsTheDeviceItsElementNames)
{
   const std::string root = VmVmdb_GetVmRoot();
   const struct Case {
      const char *what;
      bool connected;       /* the device before */
      // The published state, written separately from the registry's own. The cases keep the two in
      // step.
      const char *now;      /* "connectState/val" */
      const char *wanted;   /* the request's "val" */
      int answer;
      const char *call;     /* "" none */
      const char *status, *errCode;
   } cases[] = {
      {"connect", false, "disconnected", "connected", DEVICE_CONNECT_OK, "+cd", "done", ""},
      {"disconnect", true, "connected", "disconnected", DEVICE_CONNECT_OK, "-cd", "done", ""},
      {"already so", true, "connected", "connected", DEVICE_CONNECT_OK, "", "done", ""},
      {"refused and told", false, "disconnected", "connected", DEVICE_CONNECT_REPORTED, "+cd",
       "canceled", ""},
      {"failed", false, "disconnected", "connected", DEVICE_CONNECT_FAILED, "+cd", "error", "-1"},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      RemDev *cd = AddRemDev("cd", c.connected);
      cd->answer = c.answer;
      std::string e = "qor/remDev/#r" + std::to_string(++n) + "/";
      ASSERT_EQ(0, Vmdb_BeginTransaction(client_));
      ASSERT_EQ(0, Vmdb_Set(client_, (e + "key").c_str(), "cd"));
      ASSERT_EQ(0, Vmdb_Set(client_, (e + "connectState/val").c_str(), c.now));
      ASSERT_EQ(0, Vmdb_Set(client_, (e + "connectState/req/#q/val").c_str(), c.wanted));
      ASSERT_EQ(0, Vmdb_EndTransaction(client_, true));
      // The value is a path relative to the "new" node and leads to the request element beside it.
      FireSet(VmdbReq_OnRemDevRequest, root + e + "connectState/new", "../req/#q/");
      EXPECT_EQ(calls_, c.call[0] != '\0' ? std::vector<std::string>{c.call}
                                          : std::vector<std::string>{});
      EXPECT_EQ(Get(e + "connectState/req/#q/status"), c.status);
      if (c.errCode[0] != '\0') {
         EXPECT_EQ(Get(e + "connectState/req/#q/status/error/id"), c.errCode);
      }
      Device_Unlink(&cd->desc);
      devices_.clear();
      calls_.clear();
   }
}

/* The disk command node over a real sparse disk and the machine's own hot-plug queue. */
class VmdbReqDiskCommandTest : public VmdbReqReconfigTest {
protected:
   std::string ConfigText() override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n"
             "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n";
   }
   void SetUp() override
   {
      VmdbReqReconfigTest::SetUp();
      // The base SetUp installed the double; here it is taken out again, so that commands reach
      // the machine's own hot plug. The base TearDown still restores the operations saved before
      // the double.
      HotPlug_SetOps(nullptr);
      HotPlug_Reset();
      /* The disk layer's entries, as the machine's tables install them at start. */
      HotPlug_SetDiskOps(Disk_HotPlugOps());
      ASSERT_TRUE(DiskScsi_PowerOn());
      ASSERT_TRUE(DiskLib_Init());
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      // Created in the machine's directory, so the commands can name it simply as "b.pqdk". The
      // string must live until DiskLib_Create returns, because p.path points into it.
      std::string disk = root_.path("vm/b.pqdk");
      p.path = disk.c_str();
      p.capacity = 2048;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   }
   void TearDown() override
   {
      // The adapters are powered off and the disks freed while the disk library is still up; it
      // closes after everything that uses it.
      DiskScsi_PowerOff();
      Disk_FreeAll();
      HotPlug_Reset();
      DiskLib_Exit();
      VmdbReqReconfigTest::TearDown();
   }
   /* A command element with op and its "in" values; the element's status. */
   std::string Command(const char *id, const char *op,
                       const std::vector<std::pair<const char *, const char *>> &in)
   {
      std::string e = std::string(VmVmdb_GetVmRoot()) + "qor/testOnly/cmd/##" + id + "/";
      EXPECT_EQ(0, Vmdb_BeginTransaction(client_));
      EXPECT_EQ(0, Vmdb_Set(client_, (e + "op").c_str(), op));
      for (const auto &v : in) {
         // The arguments go below the op node, under the command's own name:
         // "op/hotAdd/in/target". They are written in one transaction with the op, so the callback
         // finds them complete.
         EXPECT_EQ(0, Vmdb_Set(client_, (e + "op/" + op + "/in/" + v.first).c_str(), v.second));
      }
      EXPECT_EQ(0, Vmdb_EndTransaction(client_, true));
      FireSet(VmdbReq_OnDiskCommand, e + "op", op);
      return Get(e + "status");
   }
};

TEST_F(VmdbReqDiskCommandTest, HotAddAndHotRemoveReachTheMachinesDisksAndAreAnsweredDone)
{
   EXPECT_EQ(Command("a", "hotAdd",
                     {{"type", "scsi"}, {"adapter", "0"}, {"target", "1"}, {"name", "b.pqdk"}}),
             "done");
   // Type, adapter and target together make the slot name: "scsi", 0 and 1 give "scsi0:1".
   DiskDevice *d = Disk_FindDevice("scsi0:1");
   ASSERT_NE(d, nullptr);
   EXPECT_TRUE(d->isOpen);
   EXPECT_NE(ScsiAdapter_Get(0)->targets[1], nullptr);
   char *mode = Config_GetString("", "scsi0:1.mode");
   // The command carries no mode. It comes from VMDBREQ_DISK_ADD_MODE and is stored in the
   // configuration with the disk.
   EXPECT_STREQ(mode, "persistent");
   free(mode);

   EXPECT_EQ(Command("r", "hotRemove", {{"type", "scsi"}, {"adapter", "0"}, {"target", "1"}}),
             "done");
   Advance(1);   /* the adapter's guest lets the disk go on the next poll turn */
   EXPECT_EQ(Disk_FindDevice("scsi0:1"), nullptr);
   EXPECT_EQ(ScsiAdapter_Get(0)->targets[1], nullptr);

   /* A refused add (IDE is not hot plugged) is still answered "done": the user is told. */
   EXPECT_EQ(Command("i", "hotAdd",
                     {{"type", "ide"}, {"adapter", "0"}, {"target", "1"}, {"name", "b.pqdk"}}),
             "done");
   // The answer "done" says nothing about success, so the missing device is the proof that the add
   // was refused.
   EXPECT_EQ(Disk_FindDevice("ide0:1"), nullptr);
}

}  // namespace
