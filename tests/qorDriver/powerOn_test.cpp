/*
 * powerOn_test.cpp --
 *
 *    The VM process's power-on with its real module table against the test
 *    driver and against the platform's built-in stand-in: the checkpoint
 *    handle, the virtual CPUs, the host device, the memory admitted and the
 *    target timer running, the guest memory, the guest message channels and
 *    the guest tools service over the VMDB link, a disk opened through the
 *    disk library, all undone at power-off; a suspended machine restored by
 *    the next power-on; a refused admission, a driver of another version and
 *    a missing VMDB link fail the power-on and leave the machine off. Also
 *    the interval ticks over a shared record the test writes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibEntry.h"
#include "file/file.h"
#include "log/log.h"
#include "platform/platDevice.h"
#include "platform/platDriverRecords.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/devices/storage/usbMsd.h"
#include "qor/disk/diskSlots.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/hostCheck.h"
#include "qor/host/hostMem.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/startup/moduleTable.h"
#include "qor/poll/qorPoll.h"
#include "qor/startup/qorRunLoop.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"
#include "qor/state/stateFile.h"
#include "qor/stateNames.h"
#include "qor/state/suspend.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "qor/state/testHelpers/stateParticipants.h"
#include "qor/tools/toolsConst.h"
#include "qor/input/usbHost.h"
#include "qor/input/usbKeyboard.h"
#include "qor/input/usbPointer.h"
#include "qor/machine/machineTables.h"
#include "qor/usb/usb.h"
#include "qor/usb/usbRootHub.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqUsb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "vmdb/vmdb.h"
#include "qorDriver/driverFixture.h"
#include "qorDriver/fakeDriver.h"
#include "sync/userlock.h"
#include "testsupport/guestDouble.h"
#include "testsupport/hidEventList.h"
#include "testsupport/logCapture.h"
#include "testsupport/pollUntil.h"
#include "thread/vthread.h"
#include "user/msg.h"

namespace {

/* A machine with nothing configured but its versions (32 MB of memory by default). */
const char kPlainMachine[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\n";

/*
 * The power-on runs as in the VM process: the main thread, its poll loop,
 * a loaded machine configuration, the disk library, the VMDB link (unless
 * a test goes without) and the real table.
 */
class PowerOnTest : public DriverSleepTest {
protected:
   void SetUp() override
   {
      DriverSleepTest::SetUp();
      VThread_Init(0, "qor");
      UserSync_Init();
      ASSERT_TRUE(Log_Init(LogPath().c_str(), nullptr, nullptr, "powerOn_test", "1.0"));
      LoadMachine(kPlainMachine);
      Poll_InitWithImpl(&qorPollImpl);
      HostMem_ResetForTest();
      GuestMem_Reset();
      GuestMsg_Shutdown();
      ASSERT_TRUE(DiskLib_Init());
      /* As the process's start does before any power-on: the machine's device tables. */
      (void)MachineTables_Register();
      /* The host's own USB devices stay out: the built-in host service lists an empty tree. */
      UsbHost_SetSysfsRoot(root_.path("sys").c_str(), root_.path("dev").c_str());
      if (WithVmdb()) {
         VmdbReq_InstallLinkOps();
         ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      }
   }
   void TearDown() override
   {
      if (Main_IsPoweredOn()) {
         PowerOff();
      }
      if (WithVmdb()) {
         VmVmdb_Shutdown();
      }
      DiskLib_Exit();
      UsbHost_SetSysfsRoot(nullptr, nullptr);
      GuestMsg_Shutdown();
      GuestMem_Reset();
      HostMem_ResetForTest();
      Poll_Exit();
      DriverSleepTest::TearDown();
   }
   virtual bool WithVmdb() const { return true; }

   std::string LogPath() const { return root_.path("qor.log"); }
   std::string QorPath() const { return root_.path("vm/machine.qor"); }

   /* Writes the machine's configuration and loads it. */
   void LoadMachine(const std::string &text)
   {
      File_CreateDirHierarchy(root_.path("vm").c_str());
      ASSERT_TRUE(TestSupport_WriteFile(QorPath(), text));
      Config_Exit();
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Config_SetBool(true, "host.skipWorkingSetProbe");
      /* Questions take their built-in default answers, never the terminal's. */
      Config_SetBool(true, "msg.autoAnswer");
      /* The platform's firmware: a blank BIOS image of the size the firmware ROM takes. */
      File_CreateDirHierarchy(root_.path("firmware").c_str());
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("firmware/bios.rom"),
                                        std::string(512 * 1024, '\xFF')));
      Config_SetString(root_.path("firmware").c_str(), "firmware.directory");
   }

   /* A machine of 16 MB with a sparse disk on ide0:0, made by the disk library. */
   void LoadMachineWithDisk()
   {
      File_CreateDirHierarchy(root_.path("vm").c_str());
      std::string disk = root_.path("vm/machine.pqdk");
      DiskLibCreateParams p = {};
      p.adapter = 1;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = disk.c_str();
      p.capacity = 8192;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      LoadMachine(std::string(kPlainMachine) + "memsize = \"16\"\n"
                  "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"machine.pqdk\"\n");
   }

   static void PowerOff()
   {
      Main_GetVMMain()->runState = MAIN_RUN_POWER_OFF;
      Main_PowerOffAndAct();
   }
   /* Whether the target timer is registered with vm as its data (it stays registered). */
   static bool TimerRegistered(VMMain *vm)
   {
      if (!Poll_RemoveEventCallback(HostMem_Tick, vm, true)) {
         return false;
      }
      HostMem_StartTimer();
      return true;
   }
   static int Count(const FakeDriver &driver, uint32_t code)
   {
      int n = 0;
      for (const DriverRequest &r : driver.Requests()) {
         n += r.code == code ? 1 : 0;
      }
      return n;
   }
   /* The number of disks the disk library has open. */
   static int OpenDisks()
   {
      int n = 0;
      DiskLib_ForEachOpenDisk([](DiskLibHandle *, void *data) { ++*static_cast<int *>(data); },
                              &n);
      return n;
   }
   /* A test driver that admits whatever is asked. */
   static void StartAdmittingDriver(FakeDriver *driver)
   {
      driver->AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
      driver->Line("admit 1000000 100000");
      ASSERT_TRUE(driver->Start());
   }

   TempRoot root_;
};

TEST_F(PowerOnTest, TheRealTableNamesItsStepsInOrder)
{
   PowerOnModule *table = ModuleTable_ReplacePowerOn(nullptr);
   ModuleTable_ReplacePowerOn(table);
   std::string names;
   for (PowerOnModule *m = table; m->name[0] != '\0'; m++) {
      names += std::string(m->name) + (m->teardown != nullptr ? "+ " : " ");
   }
   /*
    * The checkpoint handle before every participant, the host device and
    * memory before the guest memory, the guest OS before anything reads a
    * per-guest-OS setting, the host feature's guest command once the guest
    * channel is there, a legacy configuration converted
    * before any disk is read, a roaming session opened before its disk
    * caches are, the device settings' defaults before the disks read theirs, the
    * SCSI adapters with the disks defined on them, the managed machine's policy before any device or USB
    * device connects, the host network back ends registered before the
    * adapters claim them, the platform devices (chipset, PCI bus) before the
    * registered devices power on, the ROM function on the PCI bus once the
    * device classes are there, the devices' power-on after every device
    * is defined, the restore of a saved state once every participant is
    * there, the connection of the devices the restored state had
    * connected, the rolling tiers, the guest port bridge (over the guest
    * channel's port handlers), the remote display server (over the
    * display the devices made), the automation server's second stage, and
    * the host session window last.
    */
   EXPECT_EQ(names, "checkpoint vcpu+ host memSize hostMem+ hostNuma+ hostMemBlocks guestMem overhead+ guestOS guestChan+ hostFeature guestRpc tools toolsInstall "
                    "legacyUndo configMoves roaming+ devStatus+ deviceDefaults disks+ scsiAdapters+ policy+ usb+ nvram netBackends+ platformDevices+ devClasses romFunction devices snapshotSupport restore restoredDevices rollingTier+ portBridge+ remoteDisplay+ ruxServer+ sessionWindow+ ");
}

TEST_F(PowerOnTest, APowerOnAdmitsTheMemoryAndAPowerOffUndoesIt)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Line("admit 1000000 100000");
   ASSERT_TRUE(driver.Start());
   Config_SetLong(64, "memsize");

   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   VMMain *vm = Main_GetVMMain();
   EXPECT_TRUE(Driver_IsMainOpen());
   EXPECT_TRUE(HostDevice_IsRegistered());
   EXPECT_NE(Device_FindByName("host"), nullptr);
   EXPECT_NE(Device_FindByName("hostMem"), nullptr);
   EXPECT_EQ(HostMem_AdmittedPages(), 64u * 256);
   EXPECT_TRUE(TimerRegistered(vm));
   /* The version check, the size told and one admission of the whole size. */
   EXPECT_EQ(Count(driver, 0x81013F48), 1);
   bool admittedWhole = false;
   for (const DriverRequest &r : driver.Requests()) {
      if (r.code == 0x81013F84u) {
         EXPECT_EQ(r.inLength, PLATDRV_ADMIT_SIZE);
         /* The requested size (64 MB in pages: 0x4000) at byte 12. */
         admittedWhole = r.inputHex.substr(PLATDRV_ADMIT_REQUESTED * 2, 8) == "00400000";
      }
   }
   EXPECT_TRUE(admittedWhole);
   EXPECT_EQ(Count(driver, 0x81013F84), 1);
   /* The poll loop's waits now use this thread's timer. */
   EXPECT_EQ(HostDevice_WaitTimer(-1), 0);
   /*
    * The power-on step handed the poll loop the host device's timer: a pass
    * that waits arms it for at most its own timeout (a due timer may make
    * a pass return without waiting, so a few passes may be needed).
    */
   (void)HostDevice_WaitTimer(50000000);
   ASSERT_EQ(HostDevice_LastDueTime(), -500000000);
   for (int pass = 0; pass < 5000 && HostDevice_LastDueTime() == -500000000; pass++) {
      Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
   }
   EXPECT_GE(HostDevice_LastDueTime(), -10000);
   EXPECT_LT(HostDevice_LastDueTime(), 0);

   PowerOff();
   EXPECT_FALSE(Main_IsPoweredOn());
   EXPECT_FALSE(Driver_IsMainOpen());
   EXPECT_FALSE(HostDevice_IsRegistered());
   EXPECT_FALSE(Poll_RemoveEventCallback(HostMem_Tick, vm, true));
   EXPECT_EQ(HostMem_AdmittedPages(), 0u);

   /* A second power-on opens the driver again. */
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_TRUE(Driver_IsMainOpen());
   EXPECT_EQ(Count(driver, 0x81013F48), 2);
}

TEST_F(PowerOnTest, AMachineWithUsbStartsTheLayerAndItsVirtualDevices)
{
   LoadMachine(std::string(kPlainMachine) + "usb.present = \"TRUE\"\n"
               "usb.virtual.keyboard.present = \"TRUE\"\n"
               "usb.virtual.pointer.present = \"TRUE\"\n");
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   ASSERT_TRUE(Usb_IsRunning());
   /* The human-interface and disk families run; the two present devices are offered. */
   EXPECT_NE(Usb_FindBackend("hid"), nullptr);
   EXPECT_NE(Usb_FindBackend("disk"), nullptr);
   RuxDeviceLocator *list = nullptr;
   int n = UsbDev_ListAll(&list);
   ASSERT_EQ(n, 2);
   for (int i = 0; i < n; i++) {
      EXPECT_EQ((uint32_t)(list[i].id >> 32) >> USBFAMILY_SHIFT, USBFAMILY_HID) << i;
   }
   free(list);
   PowerOff();
   EXPECT_FALSE(Usb_IsRunning());
}

/* A guest transfer carried by the machine's root hub; the completions it got. */
struct GuestTransfer {
   GuestTransfer(UsbPipe *pipe, UsbSetup setup, size_t length, std::vector<uint8_t> out = {})
   {
      t.pipe = pipe;
      t.setup = setup;
      t.data = out.empty() ? std::vector<uint8_t>(length, 0xEE) : out;
      t.completion = [](UsbTransfer *x, int) { ++*static_cast<std::atomic<int> *>(x->clientData); };
      t.clientData = &done;
   }
   void Submit() { UsbRootHub_Submit(&t); }
   /* Submits it and runs the main loop until it completes (a device may complete it on its own thread). */
   bool Run()
   {
      Submit();
      return TestSupport_PollUntil([this] { return done.load() != 0; });
   }
   std::vector<uint8_t> Got() const
   {
      return std::vector<uint8_t>(t.data.begin(), t.data.begin() + t.actualLength);
   }
   UsbTransfer t{};
   std::atomic<int> done{0};
};

/* The guest's enumeration of device: its device descriptor, then configuration 1. */
std::vector<uint8_t>
GuestEnumerate(UsbDevice *device)
{
   GuestTransfer get(device->controlPipe, UsbSetup{0x80, 6, 0x100, 0, 18}, 18);
   EXPECT_TRUE(get.Run());
   GuestTransfer configure(device->controlPipe, UsbSetup{0, 9, 1, 0, 0}, 0);
   EXPECT_TRUE(configure.Run());
   EXPECT_EQ(configure.t.status, 0u);
   return get.Got();
}

TEST_F(PowerOnTest, TheRootHubsCarryTheVirtualKeyboardAndPointerToTheGuest)
{
   LoadMachine(std::string(kPlainMachine) + "usb.present = \"TRUE\"\n"
               "ehci.present = \"TRUE\"\n"
               "usb.virtual.keyboard.present = \"TRUE\"\n"
               "usb.virtual.keyboard.autoConnect = \"TRUE\"\n"
               "usb.virtual.pointer.present = \"TRUE\"\n"
               "usb.virtual.pointer.autoConnect = \"TRUE\"\n");
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   /* A full-speed root hub for "usb.present", a high-speed one for "ehci.present". */
   ASSERT_NE(UsbRootHub_Controller(0), nullptr);
   ASSERT_NE(UsbRootHub_Controller(1), nullptr);
   EXPECT_EQ(UsbRootHub_Controller(2), nullptr);
   EXPECT_EQ(Usb_FirstController(), UsbRootHub_Controller(0));
   EXPECT_EQ(UsbRootHub_Controller(0)->rootHub->ports[0].speedClass, (uint32_t)USBROOTHUB_CLASS_FULL);
   EXPECT_EQ(UsbRootHub_Controller(1)->rootHub->ports[0].speedClass, (uint32_t)USBROOTHUB_CLASS_HIGH);
   ASSERT_NE(DeviceName_Find(USBROOTHUB_FULL_NAME), nullptr);
   ASSERT_NE(DeviceName_Find(USBROOTHUB_HIGH_NAME), nullptr);

   /* The families connect their present devices once the main loop runs. */
   ASSERT_TRUE(TestSupport_PollUntil([] {
      return UsbRootHub_PortDevice(0, 0) != nullptr && UsbRootHub_PortDevice(0, 1) != nullptr;
   }));
   RuxDeviceLocator kl, pl;
   ASSERT_EQ(UsbKeyboard_GetLocator(&kl, 1), 1);
   ASSERT_EQ(UsbPointer_Describe(&pl, 1), 1);
   UsbDevice *kbd = Usb_FindDevice(UsbLocator_Key1(&kl), UsbLocator_Key2(&kl));
   UsbDevice *ptr = Usb_FindDevice(UsbLocator_Key1(&pl), UsbLocator_Key2(&pl));
   ASSERT_NE(kbd, nullptr);
   ASSERT_NE(ptr, nullptr);
   EXPECT_EQ(kbd->controller, UsbRootHub_Controller(0)) << "full speed wanted, full speed given";
   EXPECT_EQ(ptr->controller, UsbRootHub_Controller(0));
   EXPECT_EQ(UsbRootHub_PortDevice(1, 0), nullptr);
   EXPECT_EQ(Usb_GetAttachedCount(), 2);

   /* Before the guest configures the keyboard its keys take the legacy path. */
   EXPECT_FALSE(UsbKeyboard_KeyEvent(0x1E, true));
   EXPECT_FALSE(UsbKeyboard_KeyEvent(0x1E, false));
   std::vector<uint8_t> dev = GuestEnumerate(kbd);
   ASSERT_EQ(dev.size(), 18u);
   EXPECT_EQ(dev[1], 1);
   EXPECT_EQ(dev[10] | dev[11] << 8, USBFAMILY_PRODUCT_KEYBOARD);
   EXPECT_EQ(Usb_LogClaimedStrings(kbd), 1);
   ASSERT_NE(kbd->endpoints[UsbDev_EndpointSlot(USBKBD_ENDPOINT)], nullptr);
   {
      /* A report the guest waits for arrives with the key. */
      GuestTransfer in(kbd->endpoints[UsbDev_EndpointSlot(USBKBD_ENDPOINT)], UsbSetup{}, 8);
      in.Submit();
      EXPECT_EQ(in.done.load(), 0);
      EXPECT_EQ(UsbRootHub_Outstanding(), 1);
      EXPECT_TRUE(UsbKeyboard_KeyEvent(0x1E, true));
      ASSERT_EQ(in.done.load(), 1);
      EXPECT_EQ(in.Got(), (std::vector<uint8_t>{0, 0, 0x04, 0, 0, 0, 0, 0}));
      EXPECT_EQ(UsbRootHub_Outstanding(), 0);
   }

   (void)GuestEnumerate(ptr);
   EXPECT_EQ(Usb_LogClaimedStrings(ptr), 2) << "the absolute and the relative interfaces";
   {
      EventList press;
      press.Add(HID_EVENT_RELATIVE, HID_USAGE_X, 1).Add(HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1);
      UsbPointer_HandleEvents(press.get());
      GuestTransfer in(ptr->endpoints[UsbDev_EndpointSlot(USBPTR_REL_ENDPOINT)], UsbSetup{}, 4);
      ASSERT_TRUE(in.Run());
      EXPECT_EQ(in.Got(), (std::vector<uint8_t>{1, 0, 1, 0}));
   }

   /* A pipe no root hub opened carries nothing. */
   UsbPipe stray{};
   stray.device = kbd;
   stray.endpointAddress = USBKBD_ENDPOINT;
   GuestTransfer lost(&stray, UsbSetup{}, 8);
   lost.Submit();
   EXPECT_EQ(lost.done.load(), 1);
   EXPECT_EQ(lost.t.status, (uint32_t)USBDEV_STATUS_FAILED);

   PowerOff();
   EXPECT_FALSE(Usb_IsRunning());
   EXPECT_EQ(UsbRootHub_Controller(0), nullptr);
   EXPECT_EQ(DeviceName_Find(USBROOTHUB_FULL_NAME), nullptr);
   EXPECT_EQ(Device_FindByName(USBKBD_DEVICE_NAME), nullptr);
}

TEST_F(PowerOnTest, AUsbDiskConnectedThroughTheMachinesRequestsReadsItsImageBack)
{
   /* A flat image of 64 sectors, every byte telling its sector and offset. */
   constexpr uint32_t kSectors = 64;
   File_CreateDirHierarchy(root_.path("vm").c_str());
   std::string disk = root_.path("vm/stick.pqdk");
   DiskLibCreateParams p = {};
   p.adapter = 3;
   p.kind = DISKLIB_KIND_MONOLITHIC_FLAT;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = disk.c_str();
   p.capacity = kSectors;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::string image(kSectors * 512, '\0');
   for (size_t i = 0; i < image.size(); i++) {
      image[i] = (char)((i / 512) * 31 + (i % 512));
   }
   int extents = 0;
   for (const auto &e : std::filesystem::directory_iterator(root_.path("vm"))) {
      if (e.path().filename() != "stick.pqdk" && e.path().filename().string().rfind("stick", 0) == 0) {
         ASSERT_TRUE(TestSupport_WriteFile(e.path().string(), image));
         extents++;
      }
   }
   ASSERT_EQ(extents, 1) << "the flat extent beside its descriptor";
   LoadMachine(std::string(kPlainMachine) + "usb.present = \"TRUE\"\n");
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   ASSERT_TRUE(VmdbReq_RegisterRequestCallbacks());

   /* The user interface's request: a storage hot-plug of the image as a disk. */
   VmdbCtx *ctx = nullptr;
   ASSERT_GE(VmVmdb_AllocCtx(nullptr, nullptr, &ctx), 0);
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "qor/usbCmd/##", index), 0);
   ASSERT_EQ(Vmdb_GetAbsPath(ctx, index, element), 0);
   std::string e = std::string(element) + (element[strlen(element) - 1] == '/' ? "" : "/");
   std::string in = e + "op/" VMDBREQ_USB_OP_FILE "/in/";
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_Set(ctx, (e + "op").c_str(), VMDBREQ_USB_OP_FILE), 0);
   EXPECT_EQ(Vmdb_Set(ctx, (in + "fileName").c_str(), disk.c_str()), 0);
   EXPECT_EQ(Vmdb_Set(ctx, (in + "deviceType").c_str(), "disk"), 0);
   EXPECT_EQ(Vmdb_Set(ctx, (in + "readOnly").c_str(), "1"), 0);
   ASSERT_GE(Vmdb_EndTransaction(ctx, true), 0);
   ASSERT_TRUE(TestSupport_PollUntil([] { return UsbRootHub_PortDevice(0, 0) != nullptr; }));
   UsbDevice *d = UsbRootHub_PortDevice(0, 0);
   std::vector<uint8_t> dev = GuestEnumerate(d);
   ASSERT_EQ(dev.size(), 18u);
   EXPECT_EQ(dev[1], 1);
   EXPECT_EQ(Usb_LogClaimedStrings(d), 1);
   UsbPipe *bulkIn = d->endpoints[UsbDev_EndpointSlot(MSD_IN_ENDPOINT)];
   UsbPipe *bulkOut = d->endpoints[UsbDev_EndpointSlot(MSD_OUT_ENDPOINT)];
   ASSERT_NE(bulkIn, nullptr);
   ASSERT_NE(bulkOut, nullptr);

   /* The guest's bulk-only driver: a command, its data, its status. */
   auto command = [&](uint32_t tag, uint32_t length, std::vector<uint8_t> cdb,
                      std::vector<uint8_t> *data) {
      std::vector<uint8_t> cbw(31, 0);
      const uint32_t sig = MSD_CBW_SIGNATURE;
      memcpy(&cbw[0], &sig, 4);
      memcpy(&cbw[4], &tag, 4);
      memcpy(&cbw[8], &length, 4);
      cbw[12] = 0x80;
      cbw[14] = (uint8_t)cdb.size();
      std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
      GuestTransfer out(bulkOut, UsbSetup{}, 0, cbw);
      ASSERT_TRUE(out.Run());
      ASSERT_EQ(out.t.status, 0u);
      GuestTransfer got(bulkIn, UsbSetup{}, length);
      ASSERT_TRUE(got.Run());
      *data = got.Got();
      GuestTransfer csw(bulkIn, UsbSetup{}, MSD_CSW_LENGTH);
      ASSERT_TRUE(csw.Run());
      std::vector<uint8_t> status = csw.Got();
      ASSERT_EQ(status.size(), (size_t)MSD_CSW_LENGTH);
      uint32_t cswSig = 0, cswTag = 0;
      memcpy(&cswSig, &status[0], 4);
      memcpy(&cswTag, &status[4], 4);
      EXPECT_EQ(cswSig, (uint32_t)MSD_CSW_SIGNATURE);
      EXPECT_EQ(cswTag, tag);
      EXPECT_EQ(status[12], (uint8_t)MSD_CSW_PASSED);
   };
   std::vector<uint8_t> capacity;
   command(1, 8, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &capacity);
   EXPECT_EQ(capacity, (std::vector<uint8_t>{0, 0, 0, kSectors - 1, 0, 0, 2, 0}));
   struct Read {
      uint32_t lba;
      uint16_t blocks;
   } reads[] = {{0, 1}, {5, 2}, {kSectors - 1, 1}};
   for (const Read &r : reads) {
      SCOPED_TRACE(r.lba);
      std::vector<uint8_t> data;
      command(2 + r.lba, r.blocks * 512u,
              {0x28, 0, (uint8_t)(r.lba >> 24), (uint8_t)(r.lba >> 16), (uint8_t)(r.lba >> 8),
               (uint8_t)r.lba, 0, (uint8_t)(r.blocks >> 8), (uint8_t)r.blocks, 0},
              &data);
      EXPECT_EQ(data, std::vector<uint8_t>(image.begin() + r.lba * 512,
                                           image.begin() + (r.lba + r.blocks) * 512));
   }
   Vmdb_FreeCtx(ctx);
   VmdbReq_UnregisterRequestCallbacks();
   PowerOff();
   EXPECT_EQ(UsbRootHub_Controller(0), nullptr);
}

TEST_F(PowerOnTest, ALoweredSizeIsTheGuestMemorysUntilPowerOff)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   /* Free 97 - told: the search finds 76 MB, which is admitted. */
   driver.Line("admit 97 20480");
   ASSERT_TRUE(driver.Start());
   Config_SetLong(512, "memsize");
   Config_SetString("Continue", "answer.qor.mem.runSmaller");
   GuestMem_Reset();
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_EQ(HostMem_AdmittedPages(), 76u * 256);
   EXPECT_EQ(GuestMem_GetSizeMB(), 76);
   PowerOff();
   EXPECT_EQ(GuestMem_GetSizeMB(), 0);
}

TEST_F(PowerOnTest, ARefusedMachineStaysOff)
{
   struct Case {
      const char *what;
      uint32_t version;
      const char *rule;
      int admissions;
   };
   const Case cases[] = {
      /* The search finds 799 pages, below 4 MB: nothing smaller is offered. */
      {"the host has no room", DRIVER_MAIN_VERSION, "admit 3 4096", 1},
      {"a driver of another version", 0x00EF0000, "admit 1000000 100000", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      FakeDriver driver;
      driver.AnswerWord(0x81013F48, c.version);
      driver.Line(c.rule);
      ASSERT_TRUE(driver.Start());
      Config_SetLong(64, "memsize");
      Msg_Reset(false);
      Main_PowerOn(false);
      EXPECT_FALSE(Main_IsPoweredOn());
      EXPECT_EQ(Main_GetStateSlot(0), MAIN_STATE_POWERED_OFF);
      EXPECT_FALSE(Driver_IsMainOpen());
      EXPECT_EQ(HostMem_AdmittedPages(), 0u);
      EXPECT_EQ(Count(driver, 0x81013F84), c.admissions);
      /* The devices the earlier steps registered are gone with the record. */
      EXPECT_EQ(Device_First(), nullptr);
   }
}

TEST_F(PowerOnTest, TheGuestOSIsSetAtPowerOnAndOnlyAnUnknownNameKeepsTheMachineOff)
{
   struct Case {
      const char *guestOS;   // NULL: the configuration names none
      bool on;
      int32_t id;            // the running machine's guest OS id
   };
   const Case cases[] = {
      {"winxppro", true, 0x500B},
      {nullptr, true, 0x5000},   // the generic guest, nothing shown
      {"plan9", false, -1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.guestOS != nullptr ? c.guestOS : "(none)");
      LoadMachine(std::string(kPlainMachine) +
                  (c.guestOS != nullptr ? std::string("guestOS = \"") + c.guestOS + "\"\n" : ""));
      FakeDriver driver;
      StartAdmittingDriver(&driver);
      Config_SetLong(16, "memsize");
      LogCapture log(LogPath());
      Main_PowerOn(false);
      EXPECT_EQ(Main_IsPoweredOn(), c.on);
      const VMMain *vm = Main_GetVMMain();   // a failed power-on leaves none
      EXPECT_EQ(vm != nullptr ? vm->guestOS : -1, c.id);
      EXPECT_EQ(log.Has("msg.guestOS.unknown"), !c.on) << log.Text();
      EXPECT_FALSE(log.Has("msg.guestOS.none"));
      if (c.on) {
         PowerOff();
      } else {
         EXPECT_EQ(Device_First(), nullptr);
      }
   }
}

/* The pid of a process that has ended (spawned and reaped here). */
uint32_t
EndedProcess(void)
{
   const char *argv[] = {"true", nullptr};
   pid_t pid = -1;
   if (posix_spawnp(&pid, "true", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
      return 0;
   }
   int status;
   waitpid(pid, &status, 0);
   return (uint32_t)pid;
}

TEST_F(PowerOnTest, TheBuiltInStandInPowersAMachineOnAndKeepsTheSharedRecord)
{
   TempRoot root;   /* no process serves the drivers here */
   auto *record = static_cast<PlatDrvShared *>(
      PlatDevice_MapShared(PLATDRV_SHARED_FILE, sizeof(PlatDrvShared), true));
   ASSERT_NE(record, nullptr);
   /* A machine of a process that ended holds a slot. */
   uint32_t ended = EndedProcess();
   ASSERT_NE(ended, 0u);
   record->slots[0].pid = ended;
   record->slots[0].active = 1;
   record->slots[0].allocation = 99999;

   Config_SetLong(16, "memsize");
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_TRUE(Driver_IsMainOpen());
   EXPECT_EQ(HostMem_AdmittedPages(), 16u * 256);
   EXPECT_TRUE(TimerRegistered(Main_GetVMMain()));
   EXPECT_EQ(record->magic, PLATDRV_SHARED_MAGIC);
   const PlatDrvSharedSlot *own = nullptr;
   for (const PlatDrvSharedSlot &slot : record->slots) {
      EXPECT_FALSE(slot.active != 0 && slot.pid == ended);
      if (slot.pid == (uint32_t)getpid()) {
         EXPECT_EQ(own, nullptr) << "one slot per process";
         own = &slot;
      }
   }
   ASSERT_NE(own, nullptr);
   EXPECT_EQ(own->active, 1u);
   EXPECT_EQ(own->sizePages, 16u * 256);
   EXPECT_EQ(own->ceiling, 16u * 256);

   /* A tick shares the host out over the record and the stand-in keeps the target. */
   HostMem_Tick(Main_GetVMMain());
   EXPECT_EQ(HostMem_LastTarget(), 16 * 256);
   EXPECT_EQ((int64_t)own->target, HostMem_LastTarget());
   PowerOff();
   EXPECT_FALSE(Driver_IsMainOpen());
   PlatDevice_UnmapShared(record, sizeof(PlatDrvShared));
}

/* ---- The whole machine ---- */

/* The first four bytes of a file, -1 when it cannot be read. */
int64_t
FileMagic(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   uint8_t b[4];
   if (!in.read(reinterpret_cast<char *>(b), sizeof b)) {
      return -1;
   }
   return (int64_t)b[0] | (int64_t)b[1] << 8 | (int64_t)b[2] << 16 | (int64_t)b[3] << 24;
}

TEST_F(PowerOnTest, AMachineWithADiskAndTheGuestChannelPowersOnAndOffTwice)
{
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   LoadMachineWithDisk();
   LogCapture log(LogPath());
   for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      /* The second power-on takes a size changed while the machine was off. */
      const int32_t mb = round == 0 ? 16 : 20;
      Config_SetLong(mb, "memsize");
      Main_PowerOn(false);
      ASSERT_TRUE(Main_IsPoweredOn());
      EXPECT_EQ(Main_GetStateSlot(0), MAIN_STATE_POWERED_ON);
      EXPECT_EQ(Main_GetStateSlot(1), MAIN_STATE_NO_SUSPEND);
      ASSERT_NE(Checkpoint_GetCtx(), nullptr);
      EXPECT_EQ(Checkpoint_GetPhase(Main_GetVMMain()), CHECKPOINT_PHASE_IDLE);
      /* Every step's device, and the checkpoint participants among them. */
      for (const char *name : {"Checkpoint", "cpu", "host", "hostMem", GUESTMEM_DEVICE_NAME,
                               GUESTRPC_DEVICE_NAME, TOOLS_DEVICE_NAME, "disks", "ide0:0"}) {
         EXPECT_NE(Device_FindByName(name), nullptr) << name;
      }
      for (const char *name : {"cpu", GUESTMEM_DEVICE_NAME, GUESTRPC_DEVICE_NAME,
                               TOOLS_DEVICE_NAME, "ide0:0"}) {
         EXPECT_NE(DeviceName_Find(name), nullptr) << name;
      }
      EXPECT_EQ(GuestMem_GetSizeMB(), mb);
      EXPECT_EQ(HostMem_AdmittedPages(), (uint32_t)mb * 256);
      DiskDevice *disk = Disk_FindDevice("ide0:0");
      ASSERT_NE(disk, nullptr);
      EXPECT_TRUE(disk->isOpen);
      EXPECT_EQ(OpenDisks(), 1);

      /* The guest's requests reach the built-in commands and the tools service. */
      GuestDouble guest(GUESTRPC_PROTO_RPCI);
      ASSERT_TRUE(guest.IsOpen());
      EXPECT_EQ(guest.Ask(GUESTRPC_CMD_LOG " hello from the guest"), "1 ");
      EXPECT_EQ(guest.Ask(TOOLS_CMD_QUERY_TRUE), "1 1");
      /* An agent on the command channel is told to reset first. */
      GuestDouble agent(GUESTRPC_PROTO_TCLO);
      EXPECT_EQ(agent.Ask(""), GUESTRPC_TCLO_RESET);

      PowerOff();
      EXPECT_FALSE(Main_IsPoweredOn());
      EXPECT_EQ(Device_First(), nullptr);
      EXPECT_EQ(Checkpoint_GetCtx(), nullptr);
      EXPECT_EQ(DeviceName_Find("cpu"), nullptr);
      EXPECT_EQ(DeviceName_Find("ide0:0"), nullptr);
      EXPECT_EQ(OpenDisks(), 0);
      EXPECT_FALSE(Driver_IsMainOpen());
      EXPECT_EQ(GuestMem_GetSizeMB(), 0);
      /* The channels' protocols went with the machine. */
      EXPECT_EQ(guest.Ask(GUESTRPC_CMD_LOG " gone"), "(none)");
      EXPECT_FALSE(GuestDouble(GUESTRPC_PROTO_RPCI).IsOpen());
   }
   EXPECT_EQ(log.Count("hello from the guest"), 2u) << log.Text();
}

/* Powers the machine on, fills its memory with the known pattern and suspends it. */
void
SuspendPoweredOnMachine(std::string *state)
{
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   stateTest::FillGuestMemory();
   ASSERT_TRUE(Suspend_Request(Main_GetVMMain(), true));
   CheckpointRun_Steps();
   EXPECT_EQ(Main_GetStateSlot(1), MAIN_STATE_SUSPENDED_FLAGGED);
   char *path = StateFile_GetSuspendPath();
   ASSERT_NE(path, nullptr);
   *state = path;
   free(path);
   ASSERT_TRUE(File_PathExists(state->c_str()));
   Main_GetVMMain()->runState = MAIN_RUN_POWER_OFF;
   Main_PowerOffAndAct();
   EXPECT_EQ(Device_First(), nullptr);
}

TEST_F(PowerOnTest, ASuspendedMachineIsRestoredByTheNextPowerOn)
{
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   LoadMachineWithDisk();
   std::string state;
   ASSERT_NO_FATAL_FAILURE(SuspendPoweredOnMachine(&state));
   int64_t written = FileMagic(state);
   EXPECT_EQ(OpenDisks(), 0);
   EXPECT_TRUE(Suspend_HasState());

   LogCapture log(LogPath());
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn()) << log.Text();
   EXPECT_TRUE(log.Has("Checkpoint: restoring " + state)) << log.Text();
   EXPECT_EQ(Checkpoint_GetPhase(Main_GetVMMain()), CHECKPOINT_PHASE_IDLE);
   EXPECT_EQ(GuestMem_GetSizeMB(), 16);
   EXPECT_TRUE(stateTest::GuestMemoryIsKnown());
   EXPECT_EQ(Main_GetStateSlot(0), MAIN_STATE_POWERED_ON);
   EXPECT_EQ(OpenDisks(), 1);
   /* The state file is marked consumed. */
   EXPECT_NE(FileMagic(state), written);
   EXPECT_EQ(FileMagic(state), 0xbad1bad1);
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   EXPECT_EQ(guest.Ask(TOOLS_CMD_QUERY_TRUE), "1 1");
   PowerOff();
   EXPECT_EQ(Device_First(), nullptr);

   /* The state was used up: the power-on after that boots afresh. */
   EXPECT_FALSE(Suspend_HasState());
   LogCapture third(LogPath());
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn()) << third.Text();
   EXPECT_FALSE(third.Has("Checkpoint: restoring")) << third.Text();
   EXPECT_FALSE(stateTest::GuestMemoryIsKnown());
   PowerOff();
}

TEST_F(PowerOnTest, AResumeThatCannotGoOnKeepsTheStateAndLeavesNothingBehind)
{
   std::string state;
   {
      FakeDriver driver;
      StartAdmittingDriver(&driver);
      LoadMachineWithDisk();
      ASSERT_NO_FATAL_FAILURE(SuspendPoweredOnMachine(&state));
   }
   int64_t written = FileMagic(state);
   {
      SCOPED_TRACE("another processor count");
      FakeDriver driver;
      StartAdmittingDriver(&driver);
      /* The question whether to discard the state takes its default answer: keep it. */
      Config_SetLong(2, "numvcpus");
      LogCapture log(LogPath());
      Main_PowerOn(false);
      EXPECT_FALSE(Main_IsPoweredOn());
      EXPECT_TRUE(log.Has("VCPU: the saved state has 1 virtual CPUs, the machine 2"))
         << log.Text();
      EXPECT_EQ(Device_First(), nullptr);
      EXPECT_EQ(OpenDisks(), 0);
      EXPECT_FALSE(Driver_IsMainOpen());
      EXPECT_EQ(FileMagic(state), written);
      Config_SetLong(1, "numvcpus");
   }
   {
      SCOPED_TRACE("no room on the host, after the saved state was chosen");
      FakeDriver driver;
      driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
      /* At most 1000 pages of the 4096 asked: no smaller size of 4 MB or more is offered. */
      driver.Line("admit 3 1000");
      ASSERT_TRUE(driver.Start());
      Main_PowerOn(false);
      EXPECT_FALSE(Main_IsPoweredOn());
      EXPECT_EQ(Device_First(), nullptr);
      EXPECT_EQ(Checkpoint_GetCtx(), nullptr);
      EXPECT_EQ(FileMagic(state), written);
   }
   {
      SCOPED_TRACE("the state forgotten: a fresh boot");
      Config_Unset("%s", STATE_SETTING_VMSTATE);
      ASSERT_EQ(unlink(state.c_str()), 0);
      FakeDriver driver;
      StartAdmittingDriver(&driver);
      Main_PowerOn(false);
      ASSERT_TRUE(Main_IsPoweredOn());
      EXPECT_FALSE(stateTest::GuestMemoryIsKnown());
      /* The busy section the resume entered ended with the failed power-on. */
      EXPECT_EQ(Main_GetVMMain()->busyCount, 0);
      PowerOff();
   }
}

TEST_F(PowerOnTest, TheSuspendCycleResumesTheMachineInTheSameProcess)
{
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   LoadMachineWithDisk();
   Config_SetBool(true, "%s", SUSPEND_SETTING_CYCLE_TEST);
   Config_SetString("Yes", "answer.suspend.cycleQuestion");
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   Main_GetVMMain()->runState = MAIN_RUN_RUNNING;   /* as the run loop leaves it */
   stateTest::FillGuestMemory();
   ASSERT_TRUE(Suspend_Request(Main_GetVMMain(), true));
   CheckpointRun_Steps();
   EXPECT_TRUE(Suspend_IsCycleTest());
   /* The suspend asks for a power cycle instead of a stop. */
   ASSERT_EQ(Main_GetVMMain()->runState, MAIN_RUN_RESET);

   LogCapture log(LogPath());
   Main_PowerOffAndAct();   /* the run loop: off, and on again from the state file */
   ASSERT_TRUE(Main_IsPoweredOn()) << log.Text();
   EXPECT_TRUE(log.Has("Checkpoint: restoring ")) << log.Text();
   EXPECT_TRUE(stateTest::GuestMemoryIsKnown());
   EXPECT_EQ(Checkpoint_GetPhase(Main_GetVMMain()), CHECKPOINT_PHASE_IDLE);
   EXPECT_EQ(OpenDisks(), 1);
   /* The restore decision took the armed test over to the cycle tick. */
   EXPECT_FALSE(Suspend_IsCycleTest());
   EXPECT_EQ(Suspend_GetCycleCount(), 1);
   EXPECT_TRUE(Poll_RemoveEventCallback(Suspend_CycleTick, nullptr, true));
   PowerOff();
   EXPECT_EQ(Device_First(), nullptr);
}

TEST_F(PowerOnTest, TheRepeatedCheckpointTestRunsAfterThePowerOn)
{
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   Config_SetBool(true, "%s", CHECKPOINT_SETTING_REPEAT_TEST);
   Config_SetLong(0, "%s", CHECKPOINT_SETTING_REPEAT_DELAY);
   Config_SetLong(0, "%s", SUSPEND_SETTING_REPEAT_INTERVAL);
   Config_SetLong(2, "%s", SUSPEND_SETTING_REPEAT_LIMIT);
   LogCapture log(LogPath());
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   /* Nothing runs before the main loop does. */
   EXPECT_FALSE(log.Has("repeated test, iteration")) << log.Text();
   for (int i = 0; i < 200 && !log.Has("repeated test done"); i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   EXPECT_TRUE(log.Has("repeated test, iteration 1")) << log.Text();
   EXPECT_TRUE(log.Has("repeated test, iteration 2")) << log.Text();
   EXPECT_TRUE(log.Has("repeated test done after 2 iterations")) << log.Text();
   /* Each turn was a whole prepare and finish over the machine's participants. */
   EXPECT_EQ(Checkpoint_GetPhase(Main_GetVMMain()), CHECKPOINT_PHASE_IDLE);
   EXPECT_EQ(Main_GetVMMain()->busyCount, 0);
   PowerOff();
}

/* A participant whose phase function answers resumeResult while resuming. */
int resumeResult = 1;

int
ResumePhase(CheckpointCtx *ctx, void *)
{
   return ctx->phase == CHECKPOINT_PHASE_RESUMING ? resumeResult : 1;
}

TEST_F(PowerOnTest, AFailedResumeEndsThePendingPowerRequest)
{
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   static const CheckpointFuncs funcs = {nullptr, ResumePhase, nullptr, nullptr, 0};
   DeviceName_Add("resumeTest", &funcs, nullptr, nullptr);
   VmdbCtx *client = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &client));
   struct Case {
      int result;           /* what the participant answers while resuming */
      const char *wanted;   /* the state the pending request asks for */
      const char *status;   /* the request's status afterwards */
   };
   const Case cases[] = {
      {0, "suspended", "error"},
      {0, "poweredOn", "done"},
      {1, "suspended", "progress"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.wanted) + " " + std::to_string(c.result));
      /* A host's execution-state request, taken as the pending one. */
      char index[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_NewArrayIndex(client, "qor/execState/req/#", index));
      std::string rel = index;
      if (rel.back() != '/') {
         rel += "/";
      }
      ASSERT_EQ(0, Vmdb_SetBool(client, (rel + "cancel").c_str(), false));
      ASSERT_EQ(0, Vmdb_Set(client, (rel + "val").c_str(), c.wanted));
      ASSERT_EQ(0, Vmdb_Set(client, "qor/execState/new",
                            (std::string(VmVmdb_GetVmRoot()) + rel).c_str()));
      char path[VMDB_PATH_SIZE];
      VmdbCtx *request = nullptr;
      ASSERT_EQ(0, VmVmdb_BeginRequest(1, rel.c_str(), 1, path, &request));

      resumeResult = c.result;
      Checkpoint_Step(4);
      char status[32] = "";
      EXPECT_GE(Vmdb_Get(client, (rel + "status").c_str(), status, sizeof status), 0);
      EXPECT_STREQ(status, c.status);
      if (strcmp(c.status, "error") == 0) {
         char id[16] = "";
         EXPECT_GE(Vmdb_Get(client, (rel + "status/error/id").c_str(), id, sizeof id), 0);
         EXPECT_STREQ(id, "-57");
      }
      if (c.result == 1) {
         EXPECT_EQ(Checkpoint_GetPhase(Main_GetVMMain()), CHECKPOINT_PHASE_RESUMING);
         /* The core's next step would end the resume; the request stays the core's. */
         Checkpoint_GetCtx()->phase = CHECKPOINT_PHASE_IDLE;
         EXPECT_EQ(VmVmdb_FinishRequest(path, 0, true), 0);
      }
      EXPECT_EQ(Checkpoint_GetPhase(Main_GetVMMain()), CHECKPOINT_PHASE_IDLE);
      EXPECT_EQ(VmVmdb_GetPendingRequest(), nullptr);
      Vmdb_FreeCtx(request);
      Msg_Reset(false);
   }
   resumeResult = 1;
   DeviceName_Remove("resumeTest");
   Vmdb_FreeCtx(client);
   PowerOff();
}

/* Without the VMDB link the guest message channels cannot start: the power-on fails. */
class PowerOnWithoutVmdbTest : public PowerOnTest {
protected:
   bool WithVmdb() const override { return false; }
};

TEST_F(PowerOnWithoutVmdbTest, TheGuestChannelsFailThePowerOnAndTheEarlierStepsAreUndone)
{
   FakeDriver driver;
   StartAdmittingDriver(&driver);
   LogCapture log(LogPath());
   Main_PowerOn(false);
   EXPECT_FALSE(Main_IsPoweredOn());
   EXPECT_EQ(Main_GetStateSlot(0), MAIN_STATE_POWERED_OFF);
   EXPECT_TRUE(log.Has("GuestRpc: no VMDB context")) << log.Text();
   EXPECT_TRUE(log.Has("the module \"guestRpc\" could not be powered on")) << log.Text();
   EXPECT_FALSE(log.Has("TOOLS:")) << log.Text();
   /* What the steps before it set up is gone: driver, admission, memory, handle. */
   EXPECT_EQ(Count(driver, 0x81013F84), 1);
   EXPECT_FALSE(Driver_IsMainOpen());
   EXPECT_EQ(HostMem_AdmittedPages(), 0u);
   EXPECT_EQ(GuestMem_GetSizeMB(), 0);
   EXPECT_EQ(Device_First(), nullptr);
   EXPECT_EQ(Checkpoint_GetCtx(), nullptr);
   EXPECT_EQ(DeviceName_Find("cpu"), nullptr);
   EXPECT_EQ(DeviceName_Find(GUESTMEM_DEVICE_NAME), nullptr);
   EXPECT_FALSE(GuestDouble(GUESTRPC_PROTO_RPCI).IsOpen());
}

/* ---- Interval ticks ---- */

class IntervalTickTest : public DriverSleepTest {
protected:
   void SetUp() override
   {
      DriverSleepTest::SetUp();
      HostMem_ResetForTest();
   }
   void TearDown() override
   {
      if (record_ != nullptr) {
         PlatDevice_UnmapShared(record_, sizeof(PlatDrvShared));
      }
      HostMem_ResetForTest();
      DriverSleepTest::TearDown();
   }
   /* The shared record as the driver makes it, in the driver's machine root. */
   PlatDrvShared *MakeRecord()
   {
      record_ = static_cast<PlatDrvShared *>(
         PlatDevice_MapShared(PLATDRV_SHARED_FILE, sizeof(PlatDrvShared), true));
      if (record_ != nullptr) {
         record_->magic = PLATDRV_SHARED_MAGIC;
      }
      return record_;
   }
   PlatDrvShared *record_ = nullptr;
};

TEST_F(IntervalTickTest, TheLevelsIntervalHandsTheSplitOnceAndStartsAgain)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Answer(0x81013F80, FakeDriver::Stats(1000000, 100000, 50000, 0));
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   PlatDrvShared *record = MakeRecord();
   ASSERT_NE(record, nullptr);
   Config_SetLong(3, "mem.level0.interval");

   /* A target below the current allocation (capped by the setting). */
   Config_SetLong(1000, "mem.targetLimit");
   HostMem_Tick(nullptr);
   ASSERT_EQ(HostMem_LastTarget(), 1000);
   auto targets = [&] {
      std::vector<DriverRequest> out;
      for (const DriverRequest &r : driver.Requests()) {
         if (r.code == 0x81013FC0u) {
            out.push_back(r);
         }
      }
      return out;
   };
   size_t before = targets().size();
   HostMem_IntervalTick();
   HostMem_IntervalTick();
   EXPECT_EQ(record->tickCount, 2u);
   EXPECT_EQ(targets().size(), before);
   HostMem_IntervalTick();
   EXPECT_EQ(record->tickCount, 0u);
   std::vector<DriverRequest> after = targets();
   ASSERT_EQ(after.size(), before + 1);
   /* The split of the target 1000 (0x3E8) with rate 0. */
   const std::string &hex = after.back().inputHex;
   EXPECT_EQ(hex.substr(PLATDRV_TARGETS_TARGET * 2, 8), "e8030000");
   EXPECT_EQ(hex.substr(PLATDRV_TARGETS_RATE * 2, 8), "00000000");

   /* A target at or above the allocation: the count starts again, nothing is handed. */
   Config_SetLong(-1, "mem.targetLimit");
   HostMem_Tick(nullptr);
   ASSERT_GE(HostMem_LastTarget(), 50000);
   before = targets().size();
   for (int i = 0; i < 3; i++) {
      HostMem_IntervalTick();
   }
   EXPECT_EQ(record->tickCount, 0u);
   EXPECT_EQ(targets().size(), before);
}

TEST_F(IntervalTickTest, WithoutASharedRecordNothingHappens)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   Config_SetLong(1, "mem.level0.interval");
   HostMem_IntervalTick();
   for (const DriverRequest &r : driver.Requests()) {
      EXPECT_NE(r.code, 0x81013F80u);
      EXPECT_NE(r.code, 0x81013FC0u);
   }
}

}  // namespace
