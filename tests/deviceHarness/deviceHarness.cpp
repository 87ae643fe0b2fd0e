/*
 * deviceHarness.cpp --
 *
 *    The device test harness (contract in deviceHarness.h). The monitor's
 *    hooks are plain functions; they reach the running fixture through
 *    one pointer, since one fixture runs at a time in a test program.
 */
#include "deviceHarness.h"

#include <sys/mman.h>

#include <cstdlib>

#include "checkpointdumper/dumper.h"
#include "pollDefault/poll.h"
#include "qor/counters/hostIoStats.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/guestRam/vmMem.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/machine/machineTables.h"
#include "qor/machine/platformDevices.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/checkpoint.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"

namespace {

// The hooks below use this pointer without a null check, so SetUp sets it before it installs them
// and TearDown clears it only after DevMonitor_Install(nullptr).
DeviceHarness *current = nullptr;
int64_t clockNow = 1000000;
uint32_t modeWord = 0;

/* The recorder's memory: streams by name, events with their positions. */
struct RecordedStream {
   std::string name;
   std::vector<std::vector<uint8_t>> entries;
   // Index of the next entry RecRead hands out. Reading removes nothing, so setting it back to 0
   // replays the same entries.
   size_t readAt = 0;
};
struct RecordedEvent {
   // The value of written when the event was stored, that is, how many entries and events came
   // before it.
   uint64_t position;
   std::vector<uint8_t> bytes;
};
std::vector<RecordedStream> streams;
std::vector<RecordedEvent> recordedEvents;
size_t eventReadAt = 0;
// Both counters run over all streams and events together, since an event's place is relative to
// everything recorded. With two entries written before an event, its position is 2, and replay
// hands it out only while consumed is 2.
uint64_t written = 0;
uint64_t consumed = 0;

constexpr uint32_t kDataHandlerId = 0x5CF0;

int64_t
HarnessClock(void)
{
   return clockNow;
}

uint32_t
HarnessMode(void)
{
   return modeWord;
}

// A known name gets its old stream back, so a device that registers again finds the entries
// recorded under that name. The handle is the index plus one, which keeps the first stream's
// handle from being null; the number is the plain index.
bool
RecRegister(const char *name, MonitorRecordFn, void *, void **handle, int32_t *number)
{
   size_t i = 0;
   while (i < streams.size() && streams[i].name != name) {
      i++;
   }
   if (i == streams.size()) {
      streams.push_back({name, {}, 0});
   }
   *handle = reinterpret_cast<void *>(i + 1);
   *number = (int32_t)i;
   return true;
}

void
RecUnregister(void *)
{
}

void
RecSlotChanged(void *, int32_t, int32_t)
{
}

bool
RecWrite(void *handle, int32_t kind, uint8_t *entry, size_t size)
{
   // The bytes are copied because the entry belongs to the caller and must outlast this call.
   std::vector<uint8_t> bytes(entry, entry + size);
   if (kind == REPLAYLOG_KIND_EVENT) {
      recordedEvents.push_back({written, bytes});
   } else {
      streams[reinterpret_cast<size_t>(handle) - 1].entries.push_back(bytes);
   }
   written++;
   return true;
}

// The pointer returned leads into the recorder's own storage and holds until a new recording or
// the next SetUp clears it. Null means that nothing is due.
const uint8_t *
RecRead(void *handle, int32_t kind, size_t *size)
{
   if (kind == REPLAYLOG_KIND_EVENT) {
      // Only the oldest unread event is looked at. If its position is not yet reached, the caller
      // gets null and consumed stays put, so asking early does not disturb the order.
      if (eventReadAt < recordedEvents.size() &&
          recordedEvents[eventReadAt].position == consumed) {
         consumed++;
         *size = recordedEvents[eventReadAt].bytes.size();
         return recordedEvents[eventReadAt++].bytes.data();
      }
      return nullptr;
   }
   RecordedStream &s = streams[reinterpret_cast<size_t>(handle) - 1];
   if (s.readAt >= s.entries.size()) {
      return nullptr;
   }
   consumed++;
   *size = s.entries[s.readAt].size();
   return s.entries[s.readAt++].data();
}

void
RecFailure(const char *, const char *)
{
}

const MonitorRecorderOps recorderOps = {RecRegister, RecUnregister, RecSlotChanged,
                                        RecWrite,    RecRead,       RecFailure};

}  // namespace

/* The monitor's side, as the layer calls it. */
struct DeviceHarnessHooks {
   // Keeps a copy of the body for Sent(). A null body is stored as an empty one whatever length
   // says, so no byte is read through the null pointer.
   static void Send(uint16_t id, uint16_t code, const void *body, uint32_t length)
   {
      const uint8_t *b = static_cast<const uint8_t *>(body);
      current->sent_.push_back({id, code, std::vector<uint8_t>(b, b + (b != nullptr ? length : 0))});
   }
   static bool Attach(uint32_t) { return !current->refuseFastPath_; }
   static void Detach(void) { current->fastDetachCount_++; }
   static void Synchronize(void) { current->synchronizeCount_++; }
};

namespace {

const DevMonitorOps harnessMonitor = {DeviceHarnessHooks::Send, DeviceHarnessHooks::Attach,
                                      DeviceHarnessHooks::Detach,
                                      DeviceHarnessHooks::Synchronize};

}  // namespace

void
DeviceHarness::SetUp()
{
   ConfigFixture::SetUp();
   // Runs once per test program, however many fixtures follow: the comma expression yields true
   // after the call and the static keeps it.
   static bool syncReady = (UserSync_Init(), true);
   (void)syncReady;
   /*
    * As the process's start does: the machine's device tables in the
    * framework, the up-time's power listener.
    */
   (void)MachineTables_Register();
   (void)HostIo_InstallUpTime();
   current = this;
   clockNow = 1000000;
   modeWord = 0;
   // The recorder's state lives outside the fixture, so streams left by an earlier test would
   // otherwise be found again by name.
   streams.clear();
   recordedEvents.clear();
   eventReadAt = 0;
   written = consumed = 0;

   LoadSettings("");
   QorPollSetClock(HarnessClock);
   Poll_InitWithImpl(&qorPollImpl);
   pollStarted_ = true;

   savedMonitor_ = Monitor_Get();
   // Only the mode word is replaced; the other entries stay those of the monitor installed before.
   // The table is a member because it has to stay in place until TearDown reinstalls the saved
   // one.
   monitorOps_ = *savedMonitor_;
   monitorOps_.modeWord = HarnessMode;
   Monitor_Install(&monitorOps_);
   savedRecorder_ = Monitor_InstallRecorderOps(&recorderOps);
   recorderInstalled_ = true;
   DevMonitor_Install(&harnessMonitor);

   uint8_t *base = SharedArea_Base();
   // A failed ASSERT leaves SetUp at once, but GoogleTest still runs TearDown. This is why
   // TearDown tests the saved pointers and flags before it undoes a step.
   ASSERT_NE(base, nullptr);
   // The view is read-only, so a test can look at the area through it but has to write through the
   // device side's mapping.
   void *view = mmap(nullptr, SHAREDAREA_SIZE, PROT_READ, MAP_SHARED, SharedArea_Fd(), 0);
   ASSERT_NE(view, MAP_FAILED);
   monitorView_ = static_cast<uint8_t *>(view);
   // With two different addresses, a raw pointer stored in the area cannot pass for an offset in
   // MonitorRead.
   ASSERT_NE(monitorView_, base);
   /* The monitor publishes its configuration-data handler's id. */
   uint32_t *id = static_cast<uint32_t *>(SharedArea_AllocNamed(PCIBUS_DATA_HANDLER_BLOCK, 4));
   // The id has to be in the block before a test calls CreatePciBus: In and Out recognise the
   // configuration-data ports by finding this same id in the port's description.
   ASSERT_NE(id, nullptr);
   *id = kDataHandlerId;
}

void
DeviceHarness::TearDown()
{
   Device_UnlinkAll();
   // A test that never called CreatePciBus may have no VM devices, and then there is nothing to
   // power off.
   if (Main_GetVMDevices() != nullptr) {
      PlatformDevices_PowerOff();
   }
   Timer_CancelAll();
   ReplayLog_ResetAll();
   IOPort_ResetAll();
   MonChannel_ResetAll();
   Irq_Reset();
   GuestChan_UnregisterCmd(PCI_GUEST_CMD_QUERY);
   if (monitorView_ != nullptr) {
      munmap(monitorView_, SHAREDAREA_SIZE);
      monitorView_ = nullptr;
   }
   SharedArea_Exit();
   VmMem_Release();
   if (pollStarted_) {
      Poll_Exit();
      pollStarted_ = false;
   }
   QorPollSetClock(nullptr);
   // The table in use until here is the member monitorOps_, which dies with the fixture, so the
   // saved one goes back first.
   if (savedMonitor_ != nullptr) {
      Monitor_Install(savedMonitor_);
      savedMonitor_ = nullptr;
   }
   if (recorderInstalled_) {
      Monitor_InstallRecorderOps(savedRecorder_);
      recorderInstalled_ = false;
   }
   DevMonitor_Install(nullptr);
   current = nullptr;
   ConfigFixture::TearDown();
}

void
DeviceHarness::LoadSettings(const std::string &lines)
{
   WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + lines);
   Config_InstallLayers(nullptr);
   // ASSERT_TRUE returns from this function only; the calling test goes on with the failure
   // recorded.
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
}

// A megabyte is 256 pages of 4 KB, and page 0x100000 is the address 4 GB. With mb 4096 and
// holeStartMb 3072, pages 0 to 0xBFFFF come first and the remaining 0x40000 pages appear from 4 GB
// on, backed by the image from page 0xC0000. The hole must start below mb, as pages - low is
// unsigned.
void
DeviceHarness::SetUpRam(uint32_t mb, uint32_t holeStartMb)
{
   uint32_t pages = mb * 256;
   ASSERT_TRUE(VmMem_Reserve((uint64_t)pages * VMMEM_PAGE_SIZE));
   if (holeStartMb == 0) {
      VmMem_Map(0, pages, 0, VMMEM_KIND_RAM);
      return;
   }
   uint32_t low = holeStartMb * 256;
   VmMem_Map(0, low, 0, VMMEM_KIND_RAM);
   VmMem_Map(0x100000, pages - low, low, VMMEM_KIND_RAM);
}

bool
DeviceHarness::CreatePciBus(bool refuseFastPath)
{
   // Set before the power-on, because the Attach hook answers from this flag. If the platform's
   // devices fail, the device classes are not initialised.
   refuseFastPath_ = refuseFastPath;
   /* As the power-on runs them: the platform's devices, then the device classes' instances. */
   return PlatformDevices_PowerOn() && DevClass_Init();
}

// Chooses the path by what the port's description says: a shared cell is read without its handler,
// the monitor's data ports become a message to the PCI bus, and everything else goes through
// IOPort_Access. Each path cuts the answer to size bytes.
uint32_t
DeviceHarness::In(uint16_t port, uint32_t size)
{
   IOPortInfo info = IOPort_Describe(port);
   if (info.kind == IOPORT_KIND_SHARED) {
      return info.cell->value & IOPort_AllOnes(size);
   }
   if (info.kind == IOPORT_KIND_MONITOR && info.monitorHandler == kDataHandlerId) {
      uint32_t cf8 = IOPort_Describe(PCI_CONFIG_ADDRESS_PORT).cell->value;
      // Bit 31 of the address register enables configuration cycles. While it is clear the bus
      // gets no message and the read gives all ones.
      if ((cf8 & 0x80000000u) == 0) {
         return IOPort_AllOnes(size);
      }
      // The register's low two bits are replaced by the data port's distance from 0xCFC. With
      // 0x80000804 in the register, a read of port 0xCFE asks for 0x80000806.
      PciConfigMsg msg{(cf8 & ~3u) | (uint32_t)(port - PCI_CONFIG_DATA_PORT), size,
                       PCI_FLAG_READ, 0};
      EXPECT_EQ(MonChannel_Deliver(MonChannel_Find(PCIBUS_CHANNEL_NAME), 0, &msg),
                (uint32_t)PCI_MSG_SIZE);
      return msg.data & IOPort_AllOnes(size);
   }
   uint32_t value = 0;
   IOPort_Access(port, size, IOPORT_DIR_READ, 1, &value);
   return value & IOPort_AllOnes(size);
}

// Shared-cell ports have no branch here, unlike in In: a write has to reach the port's handler,
// which decides what the cell will hold.
void
DeviceHarness::Out(uint16_t port, uint32_t size, uint32_t value)
{
   IOPortInfo info = IOPort_Describe(port);
   if (info.kind == IOPORT_KIND_MONITOR && info.monitorHandler == kDataHandlerId) {
      uint32_t cf8 = IOPort_Describe(PCI_CONFIG_ADDRESS_PORT).cell->value;
      if ((cf8 & 0x80000000u) == 0) {
         return;
      }
      PciConfigMsg msg{(cf8 & ~3u) | (uint32_t)(port - PCI_CONFIG_DATA_PORT), size,
                       PCI_FLAG_WRITE, value & IOPort_AllOnes(size)};
      EXPECT_EQ(MonChannel_Deliver(MonChannel_Find(PCIBUS_CHANNEL_NAME), 0, &msg),
                (uint32_t)PCI_MSG_SIZE);
      return;
   }
   IOPort_Access(port, size, IOPORT_DIR_WRITE, 1, &value);
}

void
DeviceHarness::InString(uint16_t port, uint32_t size, uint32_t count, void *buffer)
{
   IOPort_Access(port, size, IOPORT_DIR_READ, count, buffer);
}

void
DeviceHarness::OutString(uint16_t port, uint32_t size, uint32_t count, const void *buffer)
{
   // IOPort_Access takes a writable buffer for both directions, so the caller's const data is
   // copied. The size_t cast keeps the product from wrapping at 32 bits.
   std::vector<uint8_t> copy(static_cast<const uint8_t *>(buffer),
                             static_cast<const uint8_t *>(buffer) + (size_t)size * count);
   IOPort_Access(port, size, IOPORT_DIR_WRITE, count, copy.data());
}

// The address register takes the aligned register number and the data port carries the low two
// bits. Device 7, function 1, register 0x42 on bus 0 writes 0x80003940 to 0xCF8 and reads port
// 0xCFE.
uint32_t
DeviceHarness::ConfigRead(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                          uint32_t size)
{
   Out(PCI_CONFIG_ADDRESS_PORT, 4,
       0x80000000u | bus << 16 | device << 11 | function << 8 | (reg & 0xFC));
   return In((uint16_t)(PCI_CONFIG_DATA_PORT + (reg & 3)), size);
}

void
DeviceHarness::ConfigWrite(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                           uint32_t size, uint32_t value)
{
   Out(PCI_CONFIG_ADDRESS_PORT, 4,
       0x80000000u | bus << 16 | device << 11 | function << 8 | (reg & 0xFC));
   Out((uint16_t)(PCI_CONFIG_DATA_PORT + (reg & 3)), size, value);
}

uint64_t
DeviceHarness::MmioRead(uint64_t address, uint32_t size)
{
   uint64_t value = 0;
   Mmio_Access(address, size, IOPORT_DIR_READ, &value);
   // Eight bytes are returned unmasked because shifting a 64-bit one by 64 is undefined. For size
   // 2 the mask is 0xFFFF.
   return size >= 8 ? value : value & ((1ull << (8 * size)) - 1);
}

void
DeviceHarness::MmioWrite(uint64_t address, uint32_t size, uint64_t value)
{
   Mmio_Access(address, size, IOPORT_DIR_WRITE, &value);
}

bool
DeviceHarness::GuestCommand(int cmd, GuestRegFile &regs)
{
   // Looked up before the command runs, so the answer does not depend on what the command itself
   // registers or removes.
   bool registered = GuestChan_IsRegistered(cmd);
   /* A refused caller is application code: privilege level 3. */
   regs.cpl = callerAllowed_ ? 0 : 3;
   (void)GuestChanHarness_Command(cmd, regs);
   return registered;
}

int64_t
DeviceHarness::Now()
{
   return clockNow;
}

// The clock jumps the whole way first, so every callback sees the final time and not the moment it
// was due. The bound of 16 turns keeps a timer that is always due again from hanging the test; the
// last turn runs even when no timer is due.
void
DeviceHarness::Advance(int64_t us)
{
   clockNow += us;
   for (int i = 0; i < 16 && Timer_TimeToNext() == 0; i++) {
      RunPoll();
   }
   RunPoll();
}

void
DeviceHarness::RunPoll()
{
   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
}

void
DeviceHarness::StartRecording()
{
   // The streams are emptied but not removed: devices hold handles that are indexes into this
   // vector.
   for (RecordedStream &s : streams) {
      s.entries.clear();
      s.readAt = 0;
   }
   recordedEvents.clear();
   written = consumed = 0;
   eventReadAt = 0;
   modeWord = MONITOR_MODE_RECORDING;
}

// Only the read positions go back, so one recording can be replayed several times.
void
DeviceHarness::StartReplaying()
{
   for (RecordedStream &s : streams) {
      s.readAt = 0;
   }
   consumed = 0;
   eventReadAt = 0;
   modeWord = MONITOR_MODE_REPLAYING;
}

void
DeviceHarness::StopRecordReplay()
{
   modeWord = 0;
}

std::vector<std::vector<uint8_t>>
DeviceHarness::RecordedEntries(const std::string &stream) const
{
   for (const RecordedStream &s : streams) {
      if (s.name == stream) {
         return s.entries;
      }
   }
   return {};
}

bool
DeviceHarness::SaveCheckpoint(const std::string &path, const char *group,
                              const std::function<bool(CheckpointCtx *)> &fn)
{
   CheckpointCtx ctx{};
   ctx.dumper = Dumper_Create(nullptr, nullptr);
   ctx.phase = CHECKPOINT_PHASE_SAVING;
   bool ok = Dumper_BeginSave(ctx.dumper, 1, path.c_str(), false, 6) &&
             Dumper_BeginGroup(ctx.dumper, group);
   ok = ok && fn(&ctx);
   // The earlier result stands last so that a failing fn does not skip the closing calls; it still
   // makes the answer false.
   ok = Dumper_EndGroup(ctx.dumper) && Dumper_EndSave(ctx.dumper, 1) && ok;
   free(ctx.dumper);
   return ok;
}

bool
DeviceHarness::RestoreCheckpoint(const std::string &path, const char *group,
                                 const std::function<bool(CheckpointCtx *)> &fn)
{
   CheckpointCtx ctx{};
   ctx.dumper = Dumper_Create(nullptr, nullptr);
   ctx.phase = CHECKPOINT_PHASE_RESTORING;
   bool ok = Dumper_BeginRestore(ctx.dumper, path.c_str(), false) == DUMPER_SUCCESS &&
             Dumper_BeginRestoreGroup(ctx.dumper, group);
   // fn runs only when both the restore and the group were opened. The calls that end them follow
   // either way, and only the group's end has no say in the answer.
   ok = ok && fn(&ctx);
   Dumper_EndRestoreGroup(ctx.dumper, group);
   ok = Dumper_EndRestore(ctx.dumper, false) && ok;
   free(ctx.dumper);
   return ok;
}

std::string
DeviceHarness::LogText() const
{
   return TestSupport_ReadFile(root_.path("config-test.log"));
}
