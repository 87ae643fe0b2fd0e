/*
 * usbPassthru_test.cpp --
 *
 *    The pass-through class of host USB devices against a scripted host
 *    side (open, configure, interface, pipes, clear halt, forward) through
 *    the connection layer and its controller double: the connect checks,
 *    completion matching, the standard requests mirrored on the host
 *    device with the quirks that change them, and the auto-connect gate.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qor/input/usbHost.h"
#include "qor/input/usbPassthru.h"
#include "qor/ui/uiGlue.h"
#include "qor/usb/usb.h"
#include "usbLayerFixture.h"

namespace {

/* What the scripted host side was asked, and how it answers. */
struct HostScript {
   int openAnswer = 0;
   int opens = 0;
   bool configOk = true;
   bool interfaceOk = true;
   std::vector<uint8_t> fetchable;   /* the configuration it reads; empty: none */
   std::vector<int> configs;
   std::vector<std::pair<int, int>> interfaces;
   std::vector<uint8_t> clearedHalts;
   int forwarded = 0;
   int updates = 0;
};
HostScript host;

const UsbHostOps kHostOps = [] {
   UsbHostOps o{};
   o.openDevice = [](UsbPassthruManager *, const RuxDeviceLocator *, bool, uint64_t *handle) {
      host.opens++;
      *handle = (uint64_t)host.opens;
      return host.openAnswer;
   };
   o.fetchConfiguration = [](UsbPassthruDevice *, uint8_t, std::vector<uint8_t> *out) {
      *out = host.fetchable;
      return !host.fetchable.empty();
   };
   o.setConfiguration = [](UsbPassthruDevice *, uint8_t v) {
      host.configs.push_back(v);
      return host.configOk;
   };
   o.setInterface = [](UsbPassthruDevice *, uint8_t i, uint8_t a) {
      host.interfaces.emplace_back(i, a);
      return host.interfaceOk;
   };
   o.openPipe = [](UsbPassthruDevice *, UsbPassthruEndpoint *) { return true; };
   o.clearHalt = [](UsbPassthruDevice *, UsbPassthruEndpoint *e) {
      host.clearedHalts.push_back(e->address);
   };
   o.forward = [](UsbPassthruDevice *, UsbTransfer *t) {
      host.forwarded++;
      t->status = 0;
      t->actualLength = 0;
      Usb_HandleStdRequest(t);
   };
   o.updateAutoConnect = [](UsbPassthruManager *) { host.updates++; };
   return o;
}();

/* The user-interface hooks the tests answer. */
int askAnswer = 0;
int asked = 0;
bool gateFilter = true;
UiBackendOps MakeUi()
{
   UiBackendOps ui{};
   ui.usbAskHid = [](int, int, const char *, const RuxDeviceLocator *) {
      asked++;
      return askAnswer;
   };
   ui.usbGateFilter = [] { return gateFilter; };
   return ui;
}
const UiBackendOps kUi = MakeUi();

/* A host device's locator: vendor/product word, device id, human-interface or not. */
RuxDeviceLocator
Host(uint32_t vendorProduct, uint32_t id, bool hid = false)
{
   RuxDeviceLocator l{};
   snprintf(l.name, sizeof l.name, "host device %x", id);
   l.id = ((uint64_t)(id & USBPT_ID_MASK) << 32) | vendorProduct;
   l.speeds = 2;
   l.families = hid ? (uint32_t)USBPT_LOC_HID : 0u;
   return l;
}

/*
 * A configuration: interface 0 with endpoint 0x81 in setting 0 and 0x82 in
 * setting 1; interface 1 with endpoint 0x02.
 */
std::vector<uint8_t>
Configuration(uint8_t value)
{
   std::vector<uint8_t> c = {9, 2, 0, 0, 2, value, 0, 0x80, 50};
   auto add = [&c](std::initializer_list<uint8_t> bytes) { c.insert(c.end(), bytes); };
   add({9, 4, 0, 0, 1, 0xFF, 0, 0, 0});
   add({7, 5, 0x81, 2, 64, 0, 0});
   add({9, 4, 0, 1, 1, 0xFF, 0, 0, 0});
   add({7, 5, 0x82, 3, 8, 0, 4});
   add({9, 4, 1, 0, 1, 0xFF, 0, 0, 0});
   add({7, 5, 0x02, 2, 64, 0, 0});
   c[2] = (uint8_t)c.size();
   return c;
}

void
Count(UsbTransfer *t, int)
{
   ++*static_cast<int *>(t->clientData);
}

class UsbPassthruTest : public UsbLayerFixture {
protected:
   UsbPassthruTest() : UsbLayerFixture(22) {}
   bool ScriptedBackend() const override { return false; }
   void SetUp() override
   {
      host = HostScript{};
      askAnswer = 0;
      asked = 0;
      gateFilter = true;
      oldHost_ = UsbHost_SetOps(&kHostOps);
      oldUi_ = UiGlue_SetBackend(&kUi);
      InputGate_Reset();
      UsbLayerFixture::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      m_ = UsbPassthru_GetManager();
      ASSERT_NE(m_, nullptr);
   }
   void TearDown() override
   {
      UsbLayerFixture::TearDown();
      EXPECT_EQ(UsbPassthru_GetManager(), nullptr);
      UsbQuirks_SetTable(nullptr, 0);
      (void)UiGlue_SetBackend(oldUi_);
      (void)UsbHost_SetOps(oldHost_);
   }
   static int Connect(const RuxDeviceLocator &l, bool interactive = true)
   {
      UsbPassthruConnect c{&l, {0, 0}, interactive};
      return UsbPassthru_Connect(&c);
   }
   /* A request on the device's control pipe; the status it ends with (-1: not completed). */
   static int Request(UsbPassthruDevice *d, UsbSetup setup)
   {
      UsbTransfer t{};
      int done = 0;
      t.pipe = d->device->controlPipe;
      t.setup = setup;
      t.data.assign(setup.length, 0);
      t.completion = Count;
      t.clientData = &done;
      Usb_SubmitTransfer(&t);
      return done == 1 ? (int)t.status : -1;
   }
   static std::vector<uint8_t> Open(UsbPassthruDevice *d)
   {
      std::vector<uint8_t> open;
      for (const UsbPassthruEndpoint &e : d->endpoints) {
         if (e.open) {
            open.push_back(e.address);
         }
      }
      return open;
   }

   UsbPassthruManager *m_ = nullptr;
   const UsbHostOps *oldHost_ = nullptr;
   const UiBackendOps *oldUi_ = nullptr;
};

TEST_F(UsbPassthruTest, TheConnectChecksInTheirOrder)
{
   const RuxDeviceLocator first = Host(0x12340001, 0x101);
   /* A request waits for the host side; asking again starts no second open. */
   EXPECT_EQ(Connect(first), USB_OK);
   EXPECT_EQ(Connect(first), USB_OK);
   EXPECT_EQ(host.opens, 1);
   ASSERT_EQ(m_->pending.size(), 1u);
   ASSERT_NE(UsbPassthru_CreateDevice(m_, &first, 0), nullptr);
   UsbPassthruRequest done{};
   /* Completion compares under the masks: the id's low nibble only. */
   EXPECT_FALSE(UsbPassthru_CompleteRequest(m_, 0x12340002, 0x101, 0xFFFFFFFF, 0xF, &done));
   EXPECT_TRUE(UsbPassthru_CompleteRequest(m_, 0x12340001, 0x7F1, 0xFFFFFFFF, 0xF, &done));
   EXPECT_EQ(done.locator.id, first.id);
   EXPECT_TRUE(m_->pending.empty());
   EXPECT_EQ(Connect(first), USB_ALREADY_ATTACHED);

   /* A refused open is returned and leaves nothing waiting. */
   host.openAnswer = USB_NOT_FOUND;
   EXPECT_EQ(Connect(Host(0x12340002, 0x102)), USB_NOT_FOUND);
   EXPECT_TRUE(m_->pending.empty());
   host.openAnswer = 0;

   /* Twenty devices: a 21st is refused, a blocked one is refused as blocked. */
   for (uint32_t i = 2; i <= 20; i++) {
      RuxDeviceLocator l = Host(0x12340000 + i, 0x100 + i);
      ASSERT_NE(UsbPassthru_CreateDevice(m_, &l, 0), nullptr) << i;
   }
   ASSERT_EQ(m_->deviceCount, 20);
   const uint32_t blocked[] = {0x200};
   UsbPassthru_SetBlockedIds(blocked, 1);
   EXPECT_EQ(Connect(Host(0x55550001, 0x200)), USB_POLICY_REFUSED);
   EXPECT_EQ(Connect(Host(0x55550002, 0x201)), USBPT_TOO_MANY);
   RuxDeviceLocator extra = Host(0x55550002, 0x201);
   EXPECT_EQ(UsbPassthru_CreateDevice(m_, &extra, 0), nullptr);

   /* A removed device leaves the array closed up. */
   UsbDevice *second = m_->devices[1]->device;
   Usb_RemoveDevice(second);
   EXPECT_EQ(m_->deviceCount, 19);
   EXPECT_EQ(m_->devices[1]->id, 0x103u);
}

TEST_F(UsbPassthruTest, HumanInterfaceDevicesAskAndKeepTheLastForTheHost)
{
   const RuxDeviceLocator hid = Host(0x046D0001, 0x301, true);
   EXPECT_EQ(Connect(hid, false), USBPT_HID_NOT_INTERACTIVE);
   askAnswer = 1;
   EXPECT_EQ(Connect(hid), USBPT_REFUSED_BY_USER);
   askAnswer = 0;
   EXPECT_EQ(Connect(hid), USB_OK);
   EXPECT_EQ(asked, 2);
   EXPECT_EQ(host.opens, 1);
   /* The host offers one free human-interface device: with hidAllowed on it stays. */
   m_->pending.clear();
   m_->hidAllowed = true;
   UsbPassthru_SetHostDevices(&hid, 1);
   EXPECT_EQ(Connect(hid), USBPT_LAST_HID);
   m_->lastHidAllowed = true;
   EXPECT_EQ(Connect(hid), USB_OK);
}

TEST_F(UsbPassthruTest, StandardRequestsAreMirroredOnTheHostDevice)
{
   const UsbQuirk rows[] = {{0x12340001, USBPT_ID_MASK,
                             USBPT_QUIRK_NO_REPEAT_CONFIG | USBPT_QUIRK_SHORT_DEVICE_DESC}};
   UsbQuirks_SetTable(rows, 1);
   RuxDeviceLocator l = Host(0x12340001, 0x101);
   UsbPassthruDevice *d = UsbPassthru_CreateDevice(m_, &l, 0);
   ASSERT_NE(d, nullptr);
   EXPECT_EQ(d->quirks, USBPT_QUIRK_NO_REPEAT_CONFIG | USBPT_QUIRK_SHORT_DEVICE_DESC);
   EXPECT_EQ(Open(d), (std::vector<uint8_t>{0x00}));
   std::vector<uint8_t> config = Configuration(1);
   d->device->descriptors.push_back(UsbDescriptor{0x200, 2, 0, 0, config});

   /* Set configuration: the host device is configured, setting 0 of each interface opens. */
   EXPECT_EQ(Request(d, UsbSetup{0, 9, 1, 0, 0}), 0);
   EXPECT_EQ(host.configs, (std::vector<int>{1}));
   EXPECT_EQ(Open(d), (std::vector<uint8_t>{0x00, 0x02, 0x81}));
   /* The same value again with quirk 0x4 does not reach the host device. */
   EXPECT_EQ(Request(d, UsbSetup{0, 9, 1, 0, 0}), 0);
   EXPECT_EQ(host.configs, (std::vector<int>{1}));

   /* A refused set interface keeps the old setting and stalls. */
   host.interfaceOk = false;
   EXPECT_EQ(Request(d, UsbSetup{1, 11, 1, 0, 0}), (int)USBDEV_STATUS_STALLED);
   EXPECT_EQ(host.interfaces, (std::vector<std::pair<int, int>>{{0, 1}, {0, 0}}));
   EXPECT_EQ(Open(d), (std::vector<uint8_t>{0x00, 0x02, 0x81}));
   host.interfaceOk = true;
   EXPECT_EQ(Request(d, UsbSetup{1, 11, 1, 0, 0}), 0);
   EXPECT_EQ(Open(d), (std::vector<uint8_t>{0x00, 0x02, 0x82}));

   /* Clear halt: on an open endpoint it reaches the host pipe; on a closed one nothing. */
   EXPECT_EQ(Request(d, UsbSetup{2, 1, 0, 0x82, 0}), 0);
   EXPECT_EQ(Request(d, UsbSetup{2, 1, 0, 0x81, 0}), 0);
   EXPECT_EQ(host.clearedHalts, (std::vector<uint8_t>{0x82}));
   /* A feature other than the halt, a class request and GET_DESCRIPTOR go to the host side. */
   EXPECT_EQ(Request(d, UsbSetup{0, 1, 1, 0, 0}), 0);
   EXPECT_EQ(Request(d, UsbSetup{0x21, 0x0A, 0, 0, 0}), 0);
   EXPECT_EQ(Request(d, UsbSetup{0x80, 6, 0x100, 0, 64}), 0);
   EXPECT_EQ(host.forwarded, 3);

   /* The device descriptor's excess under quirk 0x80. */
   UsbSetup get{0x80, 6, 0x100, 0, 64};
   EXPECT_EQ(UsbPassthru_DeviceDescriptorExcess(0x12340001, 0x101, &get), 46u);
   get.length = 18;
   EXPECT_EQ(UsbPassthru_DeviceDescriptorExcess(0x12340001, 0x101, &get), 0u);
   get = UsbSetup{0x80, 6, 0x200, 0, 64};
   EXPECT_EQ(UsbPassthru_DeviceDescriptorExcess(0x12340001, 0x101, &get), 0u);

   /* An unknown configuration is read from the host device; one it cannot read stalls. */
   EXPECT_EQ(Request(d, UsbSetup{0, 9, 3, 0, 0}), (int)USBDEV_STATUS_STALLED);
   EXPECT_EQ(host.configs, (std::vector<int>{1}));
   host.fetchable = Configuration(2);
   EXPECT_EQ(Request(d, UsbSetup{0, 9, 2, 0, 0}), 0);
   EXPECT_EQ(host.configs, (std::vector<int>{1, 2}));
   EXPECT_EQ(d->configuration, 2u);
   EXPECT_EQ(Open(d), (std::vector<uint8_t>{0x00, 0x02, 0x81}));
}

TEST_F(UsbPassthruTest, TheGateTurnsAutoConnectOnOnlyWhenTheBracketCloses)
{
   int before = host.updates;
   InputGate_Event(USBPT_GATE_ENTER);
   UiGlue_SetInputGate(true);   /* event 100, as the user interface sends it */
   EXPECT_FALSE(UsbPassthru_AutoConnectOn());
   EXPECT_EQ(host.updates, before);
   InputGate_Event(USBPT_GATE_LEAVE);
   EXPECT_TRUE(UsbPassthru_AutoConnectOn());
   EXPECT_EQ(host.updates, before + 1);
   /* A filter that answers false drops 101. */
   gateFilter = false;
   InputGate_Event(USBPT_GATE_DISABLE);
   EXPECT_TRUE(UsbPassthru_AutoConnectOn());
   gateFilter = true;
   InputGate_Event(USBPT_GATE_DISABLE);
   EXPECT_FALSE(UsbPassthru_AutoConnectOn());
   EXPECT_EQ(host.updates, before + 2);
   /* A filter that answers false drops 100. */
   gateFilter = false;
   InputGate_Event(USBPT_GATE_ENABLE);
   EXPECT_FALSE(UsbPassthru_AutoConnectOn());
   /* Without the autoConnect setting the gate opens nothing. */
   gateFilter = true;
   m_->autoConnect = false;
   InputGate_Event(USBPT_GATE_ENABLE);
   EXPECT_FALSE(UsbPassthru_AutoConnectOn());
}

/*
 * The user interface hands the input over whenever it likes, the host
 * side's manager comes and goes with the USB layer: a gate opened while no
 * manager exists is the gate the next manager starts with, and closing it
 * then tells nobody.
 */
TEST_F(UsbPassthruTest, TheGateOpenedWithoutAManagerHoldsForTheNextOne)
{
   UsbBackend *context = m_->context;
   uint32_t w1 = m_->words[0], w2 = m_->words[1], w3 = m_->words[2];
   UsbPassthru_Exit(context);
   ASSERT_EQ(UsbPassthru_GetManager(), nullptr);
   int before = host.updates;
   UiGlue_SetInputGate(true);
   EXPECT_FALSE(UsbPassthru_AutoConnectOn());
   EXPECT_EQ(host.updates, before);

   ASSERT_TRUE(UsbPassthru_Init(context, w1, w2, w3));
   m_ = UsbPassthru_GetManager();
   EXPECT_TRUE(UsbPassthru_AutoConnectOn());
   EXPECT_EQ(host.updates, before + 1);   // the start's own update
   UsbPassthru_Exit(context);
   UiGlue_SetInputGate(false);
   EXPECT_EQ(host.updates, before + 1);
   ASSERT_TRUE(UsbPassthru_Init(context, w1, w2, w3));
   m_ = UsbPassthru_GetManager();
   EXPECT_FALSE(UsbPassthru_AutoConnectOn());
   InputGate_Event(USBPT_GATE_ENABLE);
   EXPECT_TRUE(UsbPassthru_AutoConnectOn());
   EXPECT_EQ(host.updates, before + 3);
}

TEST_F(UsbPassthruTest, AutoConnectAllowedByFlagsAndQuirks)
{
   const UsbQuirk rows[] = {{0x0ABC0001, 0x10, USBPT_QUIRK_AUTOCONNECT}};
   UsbQuirks_SetTable(rows, 1);
   struct Case {
      uint32_t flags, vendorProduct, id;
      bool hidAllowed, hostFlag, allowed;
   } cases[] = {
      {0, 0x11110001, 1, false, false, true},
      {USBPT_LOC_NO_AUTOCONNECT, 0x11110001, 1, true, true, false},
      {USBPT_LOC_NO_AUTOCONNECT, 0x0ABC0001, 0x10, false, false, true},   /* quirk 0x2 */
      {USBPT_LOC_HID, 0x11110001, 1, false, true, false},
      {USBPT_LOC_HID, 0x11110001, 1, true, false, true},
      {USBPT_LOC_NEEDS_HOST_FLAG, 0x11110001, 1, true, false, false},
      {USBPT_LOC_NEEDS_HOST_FLAG, 0x11110001, 1, false, true, true},
   };
   for (const Case &c : cases) {
      m_->hidAllowed = c.hidAllowed;
      m_->hostHookFlag = c.hostFlag;
      EXPECT_EQ(UsbPassthru_AutoConnectAllowed(m_, c.flags, c.vendorProduct, c.id), c.allowed)
         << std::hex << c.flags << " " << c.vendorProduct;
   }
}

TEST_F(UsbPassthruTest, ADeviceLeftAttachedOutlivesTheManager)
{
   RuxDeviceLocator l = Host(0x12340001, 0x101);
   UsbPassthruDevice *p = UsbPassthru_CreateDevice(m_, &l, 0);
   ASSERT_NE(p, nullptr);
   UsbDevice *d = p->device;
   UsbPassthru_Exit(nullptr);
   EXPECT_EQ(UsbPassthru_GetManager(), nullptr);
   EXPECT_FALSE(UsbPassthru_AutoConnectOn());
   Usb_RemoveDevice(d);
   EXPECT_EQ(ctl_->get()->devices, nullptr);
}

/* The built-in host side offers nothing and refuses every open as not found. */
TEST_F(UsbPassthruTest, TheBuiltInHostSideOffersNoDevice)
{
   (void)UsbHost_SetOps(nullptr);
   uint32_t updates = UsbHost_AutoConnectUpdates();
   EXPECT_EQ(Connect(Host(0x12340001, 0x101)), USB_NOT_FOUND);
   EXPECT_TRUE(m_->pending.empty());
   RuxDeviceLocator *list = nullptr;
   EXPECT_EQ(UsbDev_ListAll(&list), 0);
   free(list);
   InputGate_Event(USBPT_GATE_ENABLE);
   EXPECT_EQ(UsbHost_AutoConnectUpdates(), updates + 1);
   (void)UsbHost_SetOps(&kHostOps);
}

}  // namespace
