// Tests of the connectable device registry: connect results, recording,
// the guest's device commands, checkpoints of the connected byte and the
// hot-unplug with its retry. VMDB and the record/replay channels are
// doubles installed through the registry's operation tables.
#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/deviceGuest.h"
#include "qor/policyEnforce/policyEnforce.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/state/deviceUnplug.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "sync/userlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

/* The VMDB double: the device array as the registry wrote it. */
struct VmdbDouble {
   std::map<std::string, std::string> connected;  // "<null>" for NULL
   std::map<std::string, int> results;
   std::vector<std::string> listed;
   // A name not in the map reads as false through operator[], so a device is visible until a test
   // hides it by name.
   std::map<std::string, bool> hidden;
} vmdb;

// The entries are positional and must keep the order of DeviceVmdbOps: add, remove, connected
// value, connect result, guest visibility.
const DeviceVmdbOps vmdbOps = {
   [](const char *n) { vmdb.listed.push_back(n); },
   [](const char *n) {
      // Takes out one entry per call, so two registrations of the same name need two removals. The
      // break is needed because erase invalidates the iterator.
      for (auto it = vmdb.listed.begin(); it != vmdb.listed.end(); ++it) {
         if (*it == n) {
            vmdb.listed.erase(it);
            break;
         }
      }
   },
   [](const char *n, const char *v) {
      // NULL gets a text of its own, since a std::string cannot be built from it and a disconnect
      // must stay distinct from an empty connected value.
      vmdb.connected[n] = v != nullptr ? v : "<null>";
      return 0;
   },
   [](const char *n, int r) { vmdb.results[n] = r; },
   [](const char *n) { return !vmdb.hidden[n]; },
};

/* The channel double: signals queue up until the test delivers them. */
struct Channel {
   std::string name;
   void (*handler)(void *);
   void *data;
   // Stays -1 until a result is logged while recording; no connect result has that value.
   int32_t logged = -1;
};
std::vector<Channel *> channels;
std::vector<Channel *> signalled;

const DeviceChannelOps channelOps = {
   [](const char *name, void (*handler)(void *), void *data, uint16_t *id) -> DeviceChannel {
      auto *c = new Channel{name, handler, data};
      // The id handed back is the number of open channels including this one, so the first channel
      // gets 1.
      channels.push_back(c);
      *id = static_cast<uint16_t>(channels.size());
      return c;
   },
   [](DeviceChannel c) { signalled.push_back(static_cast<Channel *>(c)); },
   [](DeviceChannel c) {
      // Only the list of open channels is searched. A signal still queued for this channel keeps a
      // dangling pointer, so it must be delivered before the close or dropped unread.
      for (auto it = channels.begin(); it != channels.end(); ++it) {
         if (*it == c) {
            channels.erase(it);
            break;
         }
      }
      delete static_cast<Channel *>(c);
   },
   [](DeviceChannel c, bool recording, int32_t *result) {
      // On replay *result is left as the caller set it; the double has no log to read back from.
      if (recording) {
         static_cast<Channel *>(c)->logged = *result;
      }
   },
   nullptr,
};

void
DeliverSignals(void)
{
   // The queue is swapped out first, so a handler that signals again adds to the emptied queue and
   // not to the vector being walked. Such a signal waits for the next call.
   std::vector<Channel *> now;
   now.swap(signalled);
   for (Channel *c : now) {
      c->handler(c->data);
   }
}

// A global because the lambda that reads it becomes a plain function pointer and so can capture
// nothing. Tests change it to switch recording on and off.
uint32_t modeWord = 0;
MonitorOps monitorOps;

/* A fake device: its connect answers the scripted result. */
struct FakeDevice {
   // Embedded, and its name points into the string below, so a fake must not be copied or moved,
   // nor its name changed, while it is registered. That is why fakes live on the heap and are kept
   // by pointer.
   DeviceDesc desc;
   std::string name;
   int answer = DEVICE_CONNECT_OK;
   int calls = 0;
   bool lastConnect = false;
   // Can be read after an unlink because the remove function leaves the fake allocated; TearDown
   // frees it.
   bool removed = false;
   bool deferUnplug = false;
};
std::vector<FakeDevice *> fakes;

FakeDevice *
FakeOf(DeviceDesc *d)
{
   return static_cast<FakeDevice *>(d->moduleData);
}

int
FakeConnect(DeviceDesc *d, bool connect)
{
   FakeDevice *f = FakeOf(d);
   // Counts disconnects and failed connects too, so a count of 0 proves that the registry decided
   // without asking the device.
   f->calls++;
   f->lastConnect = connect;
   return f->answer;
}

void
FakeRemove(DeviceDesc *d)
{
   // Device_Cleanup drops only the registry's side of the descriptor. The fake is not deleted
   // here, or the tests could not look at it afterwards.
   FakeOf(d)->removed = true;
   Device_Cleanup(d);
}

FakeDevice *
AddDevice(const std::string &name, bool connectable = true)
{
   // The parentheses matter: they zero the whole object before the member defaults apply, so the
   // descriptor fields not set below (lock, ops, powerOn, unplug, checkpoint) are NULL.
   auto *f = new FakeDevice();
   f->name = name;
   f->desc.name = f->name.c_str();
   f->desc.connectedValue = "host0";
   f->desc.connect = connectable ? FakeConnect : nullptr;
   f->desc.remove = FakeRemove;
   f->desc.moduleData = f;
   fakes.push_back(f);
   // Comes last, as registration makes the descriptor reachable through the list and it must be
   // complete by then.
   Device_Register(&f->desc);
   return f;
}

// True means allowed: the policy refuses floppy0 and lets other names through.
bool refusePolicy(const char *name) { return strcmp(name, "floppy0") != 0; }

/* The poll double: records the real-time registrations. */
struct PollRegistration {
   PollerFunction f;
   int flags;
   int type;
   intptr_t info;
   bool mainClass;
};
std::vector<PollRegistration> pollAdds;
const PollImpl pollDouble = {
   [] {},
   [] {},
   [](bool, bool *, int, int64_t) {},
   [](PollClassSet cs, int flags, PollerFunction f, void *, int type, intptr_t info, void *) {
      // Nothing fires by itself; a test calls the recorded function. The callback's data is not
      // kept, so the tests pass nullptr for it.
      pollAdds.push_back({f, flags, type, info, PollClassSet_IsMember(cs, POLL_CS_MAIN)});
      return 0;
   },
   [](PollClassSet, int, PollerFunction, void *, int) { return true; },
};

/* Runs the checkpoint steps the core was asked for (zero-delay main-class timers). */
void
RunCheckpointSteps()
{
   // The function is copied and its entry erased before the call, because the call may append to
   // pollAdds and move its storage. Setting i to the largest size_t lets the loop's increment wrap
   // it to 0, so the scan restarts. Timers with a delay, such as the unplug retry, are left in
   // place for the test to inspect.
   for (size_t i = 0; i < pollAdds.size(); i++) {
      if (pollAdds[i].type == POLL_REALTIME && pollAdds[i].info == 0) {
         PollerFunction f = pollAdds[i].f;
         pollAdds.erase(pollAdds.begin() + (long)i);
         f(nullptr);
         i = (size_t)-1;  // a step may ask for the next one
      }
   }
}

/* A participant whose prepare fails while failPrepares is above 0. */
int failPrepares;
int
FailingPrepare(CheckpointCtx *ctx, void *)
{
   // Each failed prepare uses up one count: with failPrepares at 1 the first prepare answers 0
   // (failure) and the next one 1. Other phases succeed and leave the count alone.
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE && failPrepares > 0) {
      failPrepares--;
      return 0;
   }
   return 1;
}

/* The "cpu" group every restore reads first. */
int
CpuGroup(CheckpointCtx *ctx, void *)
{
   // The word is local and not compared after a restore; the group only has to be present and go
   // through.
   uint32_t word = 7;
   return Checkpoint_Item32(ctx, "word", -1, -1, &word) ? 1 : 0;
}

class DeviceTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      // A static initialised through the comma operator, so the lock library is set up once per
      // process however many tests run.
      static bool syncReady = (UserSync_Init(), true);  // the guest commands' lock
      (void)syncReady;
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n"
               "ide1:0.present = \"TRUE\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      // The doubles and flags are globals of the process, so each test must reset what an earlier
      // one left in them.
      vmdb = VmdbDouble();
      Device_SetVmdbOps(&vmdbOps);
      Device_SetChannelOps(&channelOps);
      modeWord = 0;
      // Starts from a copy of the current table, so that only the mode word is replaced and the
      // other operations keep working.
      monitorOps = *Monitor_Get();
      monitorOps.modeWord = [] { return modeWord; };
      Monitor_Install(&monitorOps);
      Poll_InitWithImpl(&pollDouble);
      pollAdds.clear();
      Main_SetManagedVM(false);
      (void)PolicyEnforce_SetDeviceDecision(nullptr);
      ASSERT_TRUE(Checkpoint_Init());
      failPrepares = 0;
   }

   void TearDown() override
   {
      // Must come before the doubles are uninstalled and the fakes deleted: unlinking calls each
      // device's remove function, which reads the fake, and reports to the operation tables.
      Device_UnlinkAll();  // also tears the checkpoint handle down
      Device_ManagerExit();
      Checkpoint_ClearModules();
      for (FakeDevice *f : fakes) {
         delete f;
      }
      fakes.clear();
      // Drops the pointers without following them, as their channels may already be deleted.
      signalled.clear();
      Poll_Exit();
      Monitor_Install(nullptr);
      Device_SetVmdbOps(nullptr);
      Device_SetChannelOps(nullptr);
      for (int cmd : {DEVICE_GUEST_CMD_QUERY, DEVICE_GUEST_CMD_CONNECT}) {
         GuestChan_UnregisterCmd(cmd);
      }
      ConfigFixture::TearDown();
   }
};

TEST_F(DeviceTest, ConnectResultsThroughPolicyAndSettings)
{
   // The last three fields are expectations: the result, the connected byte afterwards and how
   // often the device's connect function ran.
   struct Case {
      const char *what;
      bool managed;
      bool pretend;
      int answer;
      bool connect;
      int result;
      bool connectedAfter;
      int calls;
   };
   // In the pretend-connected row the device would answer 201 but is not called: the caller gets
   // 200 and the byte stays 0. In the policy row the machine is managed, so the refusal gives 202
   // before the device is asked. The last row has the same policy installed but an unmanaged
   // machine, so the connect goes through.
   const Case cases[] = {
      {"done", false, false, 200, true, 200, true, 1},
      {"failed", false, false, 201, true, 201, false, 1},
      {"failed and reported", false, false, 203, true, 203, false, 1},
      {"refused by the policy", true, false, 200, true, 202, false, 0},
      {"pretend connected", false, true, 201, true, 200, false, 0},
      {"disconnect done", false, false, 200, false, 200, false, 1},
      {"unmanaged: the policy is not asked", false, false, 200, true, 200, true, 1},
   };
   (void)PolicyEnforce_SetDeviceDecision(refusePolicy);
   for (const Case &c : cases) {
      // A new device for each case starts with its connected byte at 0; the unlink at the end of
      // the pass keeps a single floppy0 in the list.
      FakeDevice *f = AddDevice("floppy0");  // the policy refuses this name
      Main_SetManagedVM(c.managed);
      Config_SetBool(c.pretend, DEVICE_PRETEND_CONNECTED_FMT, f->desc.name);
      f->answer = c.answer;
      posted.clear();
      EXPECT_EQ(Device_Connect(&f->desc, c.connect), c.result) << c.what;
      EXPECT_EQ(Device_IsConnected(&f->desc), c.connectedAfter) << c.what;
      EXPECT_EQ(f->calls, c.calls) << c.what;
      // An error is expected for 201 and 202 only. 203 says the device has already reported its
      // failure, so a second message would be a duplicate.
      bool errorPosted = !posted.empty() && posted.back().severity == MSG_ERROR;
      EXPECT_EQ(errorPosted, c.result == 201 || c.result == 202) << c.what;
      // The setting goes by name (floppy0.pretendConnected) and outlives the device, so it is put
      // back before another device takes that name.
      Config_SetBool(false, DEVICE_PRETEND_CONNECTED_FMT, f->desc.name);
      Device_Unlink(&f->desc);
   }
   // A connect publishes the connected value, a disconnect NULL.
   FakeDevice *f = AddDevice("floppy0");
   ASSERT_EQ(Device_Connect(&f->desc, true), 200);
   EXPECT_EQ(vmdb.connected["floppy0"], "host0");
   ASSERT_EQ(Device_Connect(&f->desc, false), 200);
   EXPECT_EQ(vmdb.connected["floppy0"], "<null>");

   // No connect function: 201, no call, no change; by name likewise.
   FakeDevice *plain = AddDevice("nvram", false);
   EXPECT_EQ(Device_Connect(&plain->desc, true), 201);
   EXPECT_FALSE(Device_IsConnected(&plain->desc));
   // An unknown name and a NULL descriptor both give 201, like a device that cannot be connected.
   EXPECT_EQ(Device_ConnectByName("nosuch", true), 201);
   EXPECT_EQ(Device_Connect(nullptr, true), 201);
}

TEST_F(DeviceTest, FindByNameTakesTheLastRegisteredAndRecordingDefers)
{
   // The two names differ only in case. The later one sits at the head of the list, so the lookup
   // meets it first.
   FakeDevice *first = AddDevice("Ethernet0");
   FakeDevice *second = AddDevice("ethernet0");
   EXPECT_EQ(Device_FindByName("ETHERNET0"), &second->desc);
   // Set by hand, without a reap: the device is still linked, yet the lookup passes over it and
   // finds the older one.
   second->desc.rt->removalState = DEVICE_REMOVED;
   EXPECT_EQ(Device_FindByName("ethernet0"), &first->desc);
   second->desc.rt->removalState = DEVICE_PRESENT;

   // Recording: a name that may change answers 200 at once and connects
   // only when the channel's handler runs; the result goes to the log record.
   modeWord = DEVICE_MODE_RECORDING;
   FakeDevice *cd = AddDevice("ide1:0");
   EXPECT_EQ(Device_Connect(&cd->desc, true), 200);
   EXPECT_FALSE(Device_IsConnected(&cd->desc));
   // While recording, 200 only means that the change was queued; the device is not touched until
   // the signal is delivered.
   EXPECT_EQ(cd->calls, 0);
   ASSERT_EQ(signalled.size(), 1u);
   EXPECT_EQ(signalled[0]->name, "devConn.ide1:0");
   DeliverSignals();
   EXPECT_EQ(cd->calls, 1);
   EXPECT_TRUE(Device_IsConnected(&cd->desc));
   EXPECT_EQ(vmdb.connected["ide1:0"], "host0");
   ASSERT_NE(cd->desc.rt->connectChannel, nullptr);
   EXPECT_EQ(static_cast<Channel *>(cd->desc.rt->connectChannel)->logged, 200);

   // Another name cannot change while recording.
   EXPECT_EQ(Device_Connect(&first->desc, true), 201);
   EXPECT_TRUE(signalled.empty());
   EXPECT_EQ(first->calls, 0);
   // Cleared before TearDown, which would otherwise unlink the devices with the recording bit
   // still set.
   modeWord = 0;
}

TEST_F(DeviceTest, ADeviceCleanedUpWhileLinkedLeavesTheList)
{
   FakeDevice *first = AddDevice("serial0");
   FakeDevice *middle = AddDevice("serial1");
   FakeDevice *last = AddDevice("serial2");
   Device_Cleanup(&middle->desc);  // its module frees it without unlinking it
   EXPECT_EQ(middle->desc.rt, nullptr);
   std::vector<std::string> names;
   // Follows rt->next, so a cleaned-up descriptor left in the list would be a NULL dereference
   // here.
   for (DeviceDesc *d = Device_First(); d != nullptr; d = d->rt->next) {
      names.push_back(d->name);
   }
   // New descriptors go in at the head, so the newest comes first and "Checkpoint", registered
   // before the test's devices, comes last.
   EXPECT_EQ(names, (std::vector<std::string>{"serial2", "serial0", "Checkpoint"}));
   EXPECT_EQ(Device_FindByName("serial0"), &first->desc);
   Device_Unlink(&last->desc);  // walks past the place the cleaned-up one held
   EXPECT_TRUE(last->removed);
   // Device_Cleanup takes the descriptor out without calling its remove function; only
   // Device_Unlink calls that.
   EXPECT_FALSE(middle->removed);
   EXPECT_EQ(Device_First(), &first->desc);
}

/* Runs guest command cmd with EBX = ebx; its answer, EBX after it in *ebxOut. */
uint32_t
DeviceGuestCall(int cmd, uint32_t ebx, uint32_t *ebxOut = nullptr)
{
   GuestRegFile regs{};
   regs.r[GUESTREG_EBX] = ebx;
   uint32_t answer = GuestChanHarness_Command(cmd, regs);
   if (ebxOut != nullptr) {
      *ebxOut = regs.r[GUESTREG_EBX];
   }
   return answer;
}

/* The guest reads a 40-byte entry four bytes at a time. */
bool
GuestReadEntry(uint32_t index, std::string *name, uint32_t *devIndex, uint8_t *connected)
{
   uint8_t entry[40];
   // Ten reads cover the 40 bytes: the name at 0 to 31, the index at 32 and the connected byte at
   // 36. The request holds the entry index in its upper 16 bits and the offset in the lower, so
   // index 2 at offset 32 is 0x00020020.
   for (uint32_t offset = 0; offset <= 36; offset += 4) {
      uint32_t reg = 0;
      if (DeviceGuestCall(DEVICE_GUEST_CMD_QUERY, index << 16 | offset, &reg) ==
          GUESTCHAN_NO_ANSWER) {
         // The caller's variables are written only after all ten reads have answered, so a failed
         // read leaves them as they were.
         return false;
      }
      memcpy(entry + offset, &reg, 4);
   }
   *name = std::string(reinterpret_cast<char *>(entry), strnlen(reinterpret_cast<char *>(entry), 32));
   memcpy(devIndex, entry + 32, 4);
   *connected = entry[36];
   return true;
}

TEST_F(DeviceTest, GuestCommandsReadAndSwitchTheTable)
{
   Device_RegisterGuestCommands();
   ASSERT_TRUE(GuestChan_IsRegistered(DEVICE_GUEST_CMD_QUERY));
   // Longer than the 32-byte name field, so the entry holds 31 characters and the terminating
   // zero.
   const std::string longName(40, 'n');
   AddDevice("serial0");
   FakeDevice *hidden = AddDevice("hidden0");
   vmdb.hidden["hidden0"] = true;
   AddDevice("nvram", false);
   FakeDevice *lng = AddDevice(longName);
   FakeDevice *cd = AddDevice("ide1:0");
   ASSERT_EQ(Device_Connect(&cd->desc, true), 200);

   // Offset 36 before the table was ever built: the entry is empty.
   EXPECT_EQ(DeviceGuestCall(DEVICE_GUEST_CMD_QUERY, 0 << 16 | 36), GUESTCHAN_NO_ANSWER);

   struct Expect {
      std::string name;
      uint8_t connected;
   };
   // Newest first. hidden0 and nvram take no entry, so the indexes of the three listed devices run
   // 0, 1, 2 without gaps.
   const Expect expected[] = {{"ide1:0", 1}, {longName.substr(0, 31), 0}, {"serial0", 0}};
   for (uint32_t i = 0; i < 3; i++) {
      std::string name;
      // 99 and 9 are values the table cannot give here, so the checks below prove that both were
      // read.
      uint32_t index = 99;
      uint8_t connected = 9;
      ASSERT_TRUE(GuestReadEntry(i, &name, &index, &connected)) << i;
      EXPECT_EQ(name, expected[i].name) << i;
      EXPECT_EQ(index, i);
      EXPECT_EQ(connected, expected[i].connected) << i;
   }
   std::string name;
   uint32_t index;
   uint8_t connected;
   EXPECT_FALSE(GuestReadEntry(3, &name, &index, &connected));  // the hidden one is not listed
   // One step past each limit: the last readable offset is 36, as a read takes four bytes of a
   // 40-byte entry, and the last index is 51. The third value has the largest possible offset.
   for (uint32_t bad : {0u << 16 | 37, 52u << 16 | 4, 0u << 16 | 0xFFFF}) {
      EXPECT_EQ(DeviceGuestCall(DEVICE_GUEST_CMD_QUERY, bad), GUESTCHAN_NO_ANSWER) << std::hex
                                                                                   << bad;
   }

   // Command 12: connect entry 2 (serial0), then disconnect entry 0; the
   // cut name of entry 1 finds no device, so the state does not match;
   // index 52 fails.
   EXPECT_EQ(DeviceGuestCall(DEVICE_GUEST_CMD_CONNECT, 0x80000000u | 2), 1u);
   // Bit 31 of EBX asks for a connect and the low bits give the entry, so 0 means disconnect entry
   // 0. The answer 1 says that the device ended in the state asked for, here disconnected.
   EXPECT_EQ(DeviceGuestCall(DEVICE_GUEST_CMD_CONNECT, 0), 1u);
   EXPECT_FALSE(Device_IsConnected(&cd->desc));
   ASSERT_TRUE(GuestReadEntry(0, &name, &index, &connected));
   EXPECT_EQ(connected, 0);
   lng->answer = 201;
   EXPECT_EQ(DeviceGuestCall(DEVICE_GUEST_CMD_CONNECT, 0x80000000u | 1), 0u);
   EXPECT_EQ(DeviceGuestCall(DEVICE_GUEST_CMD_CONNECT, 0x80000000u | 52), GUESTCHAN_NO_ANSWER);
   EXPECT_EQ(hidden->calls, 0);

   // Each command's own node of the guest isolation group disables it: it
   // then answers as an empty one.
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   ASSERT_TRUE(GuestChanHarness_SetIsolation(DEVICE_GUEST_QUERY_DISABLE, true));
   // Registering again applies the changed isolation setting: a disabled command drops out while
   // the other stays registered.
   Device_RegisterGuestCommands();
   EXPECT_FALSE(GuestChan_IsRegistered(DEVICE_GUEST_CMD_QUERY));
   EXPECT_TRUE(GuestChan_IsRegistered(DEVICE_GUEST_CMD_CONNECT));
   EXPECT_EQ(DeviceGuestCall(DEVICE_GUEST_CMD_QUERY, 0), GUESTCHAN_NO_ANSWER);
   ASSERT_TRUE(GuestChanHarness_SetIsolation(DEVICE_GUEST_CONNECT_DISABLE, true));
   Device_RegisterGuestCommands();
   EXPECT_FALSE(GuestChan_IsRegistered(DEVICE_GUEST_CMD_CONNECT));
   VmVmdb_Shutdown();
}

TEST_F(DeviceTest, ConnectedByteSurvivesACheckpoint)
{
   Device_ManagerInit();
   // Static, so the pointer handed to DeviceName_Add stays valid until the name is removed at the
   // end of the test.
   static const CheckpointFuncs cpuFuncs = {CpuGroup, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("cpu", &cpuFuncs, nullptr, nullptr);
   FakeDevice *a = AddDevice("ide1:0");
   FakeDevice *b = AddDevice("ethernet0");
   FakeDevice *p = AddDevice("serial0");
   ASSERT_EQ(Device_Connect(&a->desc, true), 200);
   ASSERT_EQ(Device_Connect(&p->desc, true), 200);
   // Set only after the real connect above, since a connect with this setting on would not mark
   // the device connected.
   Config_SetBool(true, DEVICE_PRETEND_CONNECTED_FMT, "serial0");
   p->desc.rt->connected = 1;  // the pretend-connected device saves 0
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   std::string file = root_.path("devices.pqss");
   ctx->savePath = strdup(file.c_str());
   ctx->kind = 8;
   ctx->phase = CHECKPOINT_PHASE_SAVING;
   ASSERT_EQ(Checkpoint_SaveAll(ctx, nullptr, true), 1);
   // Both bytes are turned to the opposite of what was saved, so the restore has to change one
   // from 0 to 1 and the other from 1 to 0.
   a->desc.rt->connected = 0;
   b->desc.rt->connected = 1;
   ctx->restorePath = strdup(file.c_str());
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   ASSERT_EQ(Checkpoint_RestoreAll(ctx), 1);
   EXPECT_TRUE(Device_IsConnected(&a->desc));
   EXPECT_FALSE(Device_IsConnected(&b->desc));
   EXPECT_FALSE(Device_IsConnected(&p->desc));

   // A busy device refuses the checkpoint with an error.
   b->desc.rt->busy = 1;
   ctx->phase = CHECKPOINT_PHASE_SAVING;
   posted.clear();
   EXPECT_EQ(Checkpoint_SaveAll(ctx, nullptr, false), 0);
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted[0].id, "qor.device.busyCheckpoint");
   // The refused save leaves the phase as the test set it, so it is put back to idle before
   // TearDown runs.
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   DeviceName_Remove("cpu");
   Msg_Reset(false);
}

/*
 * A resumed machine: its power-on runs while the restore is pending, so
 * the devices connect only after the restore and as its bytes say; no
 * device counts as connected without its connect having run.
 */
TEST_F(DeviceTest, AResumedMachineConnectsItsDevicesAfterTheRestore)
{
   Device_ManagerInit();
   static const CheckpointFuncs cpuFuncs = {CpuGroup, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("cpu", &cpuFuncs, nullptr, nullptr);
   FakeDevice *cd = AddDevice("ide1:0");
   FakeDevice *nic = AddDevice("ethernet0");
   ASSERT_EQ(Device_Connect(&cd->desc, true), 200);
   ASSERT_EQ(Device_Connect(&nic->desc, false), 200);
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   std::string file = root_.path("resume.pqss");
   ctx->savePath = strdup(file.c_str());
   ctx->kind = 8;
   ctx->phase = CHECKPOINT_PHASE_SAVING;
   ASSERT_EQ(Checkpoint_SaveAll(ctx, nullptr, true), 1);
   /* Powered off: nothing connected any more. */
   ASSERT_EQ(Device_Connect(&cd->desc, false), 200);
   // Zeroed so that the counts below cover only the power-on and the connect after the restore.
   cd->calls = nic->calls = 0;
   vmdb.connected.clear();

   ctx->restorePath = strdup(file.c_str());
   // The phase must be set before the power-on: it is what makes Device_PowerOnAll hold back the
   // connects.
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   ASSERT_TRUE(Device_PowerOnAll());
   EXPECT_EQ(cd->calls + nic->calls, 0) << "a device connected before its state was restored";
   ASSERT_EQ(Checkpoint_RestoreAll(ctx), 1);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   // Unlike in the test before, where the restore set the byte directly, a power-on has run during
   // the restore, so the saved byte is held back until Device_ConnectRestored.
   EXPECT_FALSE(Device_IsConnected(&cd->desc)) << "marked connected without its connect";
   ASSERT_TRUE(Device_ConnectRestored());
   EXPECT_EQ(cd->calls, 1);
   EXPECT_TRUE(cd->lastConnect);
   EXPECT_TRUE(Device_IsConnected(&cd->desc));
   EXPECT_EQ(vmdb.connected["ide1:0"], "host0");
   // The saved byte was 0, so the device is left alone and gets no disconnect call either.
   EXPECT_EQ(nic->calls, 0);
   EXPECT_FALSE(Device_IsConnected(&nic->desc));
   DeviceName_Remove("cpu");
   Msg_Reset(false);
}

TEST_F(DeviceTest, HotUnplugWritesTheFileAndReapsAfterARetry)
{
   Device_ManagerInit();
   static const CheckpointFuncs prepareFuncs = {nullptr, FailingPrepare, nullptr, nullptr, 0};
   DeviceName_Add("quiesce", &prepareFuncs, nullptr, nullptr);
   FakeDevice *keep = AddDevice("ethernet0");
   FakeDevice *cd = AddDevice("ide1:0");
   // One failure: the first unplug checkpoint fails and the retry succeeds.
   failPrepares = 1;
   Device_BeginUnplug(&cd->desc);
   RunCheckpointSteps();  // the prepare fails and is finished
   EXPECT_TRUE(Device_IsRemovalPending(&cd->desc));
   EXPECT_FALSE(cd->removed);
   EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);
   // The zero-delay steps have been consumed, so the one entry left is the retry, a one-shot timer
   // of 3000000 microseconds (3 s).
   ASSERT_EQ(pollAdds.size(), 1u);
   EXPECT_EQ(pollAdds[0].type, POLL_REALTIME);
   EXPECT_EQ(pollAdds[0].info, 3000000);
   EXPECT_EQ(pollAdds[0].flags & POLL_FLAG_PERIODIC, 0);
   EXPECT_TRUE(pollAdds[0].mainClass);

   // Copied out before the clear, so that everything in pollAdds afterwards was added by the retry
   // itself.
   PollerFunction retry = pollAdds[0].f;
   pollAdds.clear();
   retry(nullptr);  // the timer fires; this pass succeeds
   RunCheckpointSteps();
   EXPECT_TRUE(cd->removed);
   EXPECT_FALSE(keep->removed);
   EXPECT_EQ(Device_FindByName("ide1:0"), nullptr);
   EXPECT_EQ(Device_First(), &keep->desc);
   std::string written = TestSupport_ReadFile(QorPath());
   // SetUp wrote this setting as TRUE, so finding FALSE in the file on disk proves that the unplug
   // saved the change.
   EXPECT_NE(written.find("ide1:0.present = \"FALSE\""), std::string::npos) << written;
   EXPECT_TRUE(pollAdds.empty());
   EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);
   DeviceName_Remove("quiesce");
}

TEST_F(DeviceTest, TheVmdbDeviceArrayAsAContextReadsIt)
{
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
   // Done before the devices are added, so that their registration reaches the real device array
   // and not the double.
   Device_SetVmdbOps(nullptr);  // the VMDB link's device array
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &ctx));
   auto get = [ctx](const std::string &path) {
      char value[256] = "";
      return Vmdb_Get(ctx, path.c_str(), value, sizeof value) < 0 ? std::string("<error>")
                                                                 : std::string(value);
   };
   FakeDevice *floppy = AddDevice("floppy0");
   AddDevice("nvram", false);  // not connectable: not listed
   FakeDevice *cd = AddDevice("ide1:0");
   int32_t count = 0;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(ctx, "qor/remDev/#", &count));
   EXPECT_EQ(count, 2);

   // One device fails to connect, yet the power-on as a whole still succeeds; the failure shows
   // only in that device's status.
   cd->answer = 201;
   ASSERT_TRUE(Device_PowerOnAll());
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, VmVmdb_FindDevice("floppy0", ctx, element));
   // Ends the element path with exactly one slash, whether or not the lookup returned one, so that
   // the node names can be appended.
   std::string f = std::string(element) + (std::string(element).back() == '/' ? "" : "/");
   ASSERT_EQ(0, VmVmdb_FindDevice("ide1:0", ctx, element));
   std::string c = std::string(element) + (std::string(element).back() == '/' ? "" : "/");
   EXPECT_EQ(get(f + "connectState/val"), "connected");
   EXPECT_EQ(get(f + "status"), "present");
   EXPECT_EQ(get(c + "status"), "recoverableError");
   EXPECT_FALSE(Device_IsConnected(&cd->desc));
   Msg_Reset(false);

   ASSERT_EQ(Device_Connect(&floppy->desc, false), 200);
   EXPECT_EQ(get(f + "connectState/val"), "disconnected");
   Device_Unlink(&floppy->desc);
   ASSERT_EQ(0, Vmdb_CountArrayEntries(ctx, "qor/remDev/#", &count));
   EXPECT_EQ(count, 1);
   // The devices must go while the VMDB is still up, because unlinking them removes their entries
   // from its array. TearDown then finds the list empty.
   Device_UnlinkAll();
   Vmdb_FreeCtx(ctx);
   VmVmdb_Shutdown();
}

}  // namespace
