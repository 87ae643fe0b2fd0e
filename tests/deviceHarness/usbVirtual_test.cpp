/*
 * usbVirtual_test.cpp --
 *
 *    The virtual USB devices through the connection layer and the
 *    controller double, the test playing the guest's USB stack: the
 *    identifiers, listing and request allocator of the device families,
 *    the descriptor store, the USB keyboard (enumeration, its report
 *    table, the scan table) and the USB pointing device (descriptors,
 *    positions, scaling, coalescing, the share the legacy sink keeps).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "checkpointdumper/dumper.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/devices/usb/usbDesc.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/devices/usb/usbHid.h"
#include "qor/input/hidInput.h"
#include "qor/devices/legacy/keyRows.h"
#include "qor/input/legacySinks.h"
#include "qor/input/screenView.h"
#include "qor/input/usbKeyboard.h"
#include "qor/input/usbPointer.h"
#include "qor/deviceRegistry/device.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/checkpoint.h"
#include "qor/usb/usb.h"
#include "qor/usb/usbRootHub.h"
#include "sync/userlock.h"
#include "testsupport/hidEventList.h"
#include "testsupport/usbDouble.h"
#include "usbLayerFixture.h"

namespace {

/* What a tiny HID report parser finds in a report descriptor. */
struct ReportShape {
   // Total bits of the Input items, so a device's report length in bytes is this divided by eight.
   uint32_t inputBits = 0;
   uint32_t outputBits = 0;
   int collections = 0;
   // Compares the opens and closes of collections at the end of the descriptor.
   bool balanced = true;
};

// Walks the short items of a HID report descriptor. Report Size and Report Count stay in force
// until changed, so each Input or Output item adds the size times the count last seen: size 8 and
// count 6 followed by an Input item add 48 bits.
ReportShape
ParseReport(const uint8_t *d, size_t n)
{
   ReportShape s;
   uint32_t size = 0, count = 0;
   int depth = 0;
   for (size_t i = 0; i < n;) {
      uint8_t prefix = d[i];
      // The two low bits of the prefix code the data length, and code 3 stands for four bytes, not
      // three. A prefix of 0x27 is therefore followed by a four-byte value.
      size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
      uint32_t value = 0;
      // The check against n keeps an item cut off at the end from being read past the buffer; its
      // absent bytes count as zero.
      for (size_t k = 0; k < len && i + 1 + k < n; k++) {
         value |= (uint32_t)d[i + 1 + k] << (8 * k);
      }
      // Masking the length bits off lets one case match an item whatever its data size, so 0x75
      // with one data byte and 0x76 with two both land on 0x74.
      switch (prefix & 0xFC) {
      case 0x74: size = value; break;
      case 0x94: count = value; break;
      case 0x80: s.inputBits += size * count; break;
      case 0x90: s.outputBits += size * count; break;
      case 0xA0: depth++; s.collections++; break;
      case 0xC0: depth--; break;
      default: break;
      }
      // Items the switch does not know are stepped over by the same length rule, which keeps the
      // walk aligned on prefixes.
      i += 1 + len;
   }
   s.balanced = depth == 0;
   return s;
}

// Counts completions instead of flagging them, so a transfer completed twice fails the tests that
// expect exactly one.
struct Done {
   int count = 0;
};

// The transfer's clientData must point to a Done that lives until the transfer has completed or
// been cancelled.
void
CountCompletion(UsbTransfer *t, int)
{
   static_cast<Done *>(t->clientData)->count++;
}

class UsbVirtualTest : public UsbLayerFixture {
protected:
   std::string ExtraConfig() override
   {
      // Each line ends in a newline because a derived fixture appends its own setting to this
      // string.
      return "usb.virtual.keyboard.present = \"TRUE\"\nusb.virtual.pointer.present = \"TRUE\"\n";
   }

   // The family number sits in the top three bits of the second key; the index bits below are left
   // at zero because just the family is wanted here.
   static UsbBackend *HidFamily() { return UsbDev_FromHandle(0, USBFAMILY_HID << 29); }

   /* A control request through the layer; the data stage's answered length, -1 stalled. */
   static int Control(UsbDevice *d, UsbSetup setup, std::vector<uint8_t> *out = nullptr)
   {
      // The transfer and its counter are locals, so the request has to complete inside
      // Usb_SubmitTransfer. The count of one checked after the call holds the layer to that.
      UsbTransfer t{};
      Done done;
      t.pipe = d->controlPipe;
      t.setup = setup;
      // The buffer is as long as the setup's length field and zeroed, so a request with an
      // outgoing data stage, such as SET_REPORT with length 1, sends zero bytes.
      t.data.assign(setup.length, 0);
      t.completion = CountCompletion;
      t.clientData = &done;
      Usb_SubmitTransfer(&t);
      EXPECT_EQ(done.count, 1);
      EXPECT_EQ(t.state, (uint32_t)USBDEV_XFER_DONE);
      // A failure of whatever kind becomes -1, which keeps it apart from a successful request
      // without data, whose result is 0.
      if (t.status != 0) {
         return -1;
      }
      if (out != nullptr) {
         out->assign(t.data.begin(), t.data.begin() + t.actualLength);
      }
      return (int)t.actualLength;
   }
   // Sends GET_DESCRIPTOR with the type in the high byte of the value and the index in the low
   // byte. Recipient 1 addresses an interface and wIndex then is its number; for a string wIndex
   // is the language. Asking for 255 bytes lets the device's own length come back, and a refused
   // request gives an empty vector.
   static std::vector<uint8_t> Descriptor(UsbDevice *d, uint8_t type, uint8_t index,
                                          uint16_t wIndex = 0, uint8_t recipient = 0)
   {
      std::vector<uint8_t> out;
      (void)Control(d, UsbSetup{(uint8_t)(0x80 | recipient), 6,
                                (uint16_t)(type << 8 | index), wIndex, 255},
                    &out);
      return out;
   }
   // ASSERT_EQ returns from this helper alone, so a test carries on after a failed configuration,
   // with the failure recorded.
   static void Configure(UsbDevice *d) { ASSERT_EQ(Control(d, UsbSetup{0, 9, 1, 0, 0}), 0); }
};

/* A guest's interrupt-IN transfer held on an endpoint. */
struct Interrupt {
   // The pipe is taken from the device's endpoint slot at construction, so the device has to be
   // configured first. The layer holds the address of t while the transfer is pending, so the
   // object must stay in place until it completes or is cancelled.
   explicit Interrupt(UsbDevice *d, uint8_t endpoint, size_t length)
   {
      t.pipe = d->endpoints[UsbDev_EndpointSlot(endpoint)];
      // The 0xEE fill occurs in none of the expected reports, so bytes counted as answered but
      // never written stand out.
      t.data.assign(length, 0xEE);
      t.completion = CountCompletion;
      t.clientData = &done;
   }
   // Completes within the call when a report is already queued; otherwise the transfer stays held
   // and done.count remains 0.
   void Submit() { Usb_SubmitTransfer(&t); }
   std::vector<uint8_t> Got() const
   {
      return std::vector<uint8_t>(t.data.begin(), t.data.begin() + t.actualLength);
   }
   UsbTransfer t{};
   Done done;
};

/* ---- families, identifiers, listing, requests, descriptors ---- */

TEST_F(UsbVirtualTest, IdentifiersSelectTheirFamilyByTheTopThreeBits)
{
   EXPECT_EQ(UsbDev_FromHandle(0x12345678, 0xE0000001u), nullptr);   /* family 7 */
   UsbBackend *hid = HidFamily();
   ASSERT_NE(hid, nullptr);
   EXPECT_EQ(hid->index, (int)USBFAMILY_HID);
   RuxDeviceLocator l;
   ASSERT_EQ(UsbKeyboard_GetLocator(&l, 1), 1);
   EXPECT_EQ(UsbDev_FromHandle(UsbLocator_Key1(&l), UsbLocator_Key2(&l)), hid);
   // The second key holds the family in bits 29 to 31 and the device's index, here 1, below it.
   // The first key holds the vendor in its upper 16 bits and the product in its lower 16.
   EXPECT_EQ(UsbLocator_Key2(&l), (uint32_t)(USBFAMILY_HID << 29 | 1));
   EXPECT_EQ(UsbLocator_Key1(&l), (uint32_t)(USBFAMILY_DEFAULT_VENDOR << 16 |
                                              USBFAMILY_PRODUCT_KEYBOARD));
}

TEST_F(UsbVirtualTest, TheListingCarriesTheAttachmentNumberOfAnAttachedDevice)
{
   // Without a place for the list the call still returns the number of devices.
   EXPECT_EQ(UsbDev_ListAll(nullptr), 2);
   RuxDeviceLocator *list = nullptr;
   ASSERT_EQ(UsbDev_ListAll(&list), 2);
   EXPECT_STREQ(list[0].name, USBKBD_NAME);
   EXPECT_STREQ(list[1].name, USBPTR_NAME);
   EXPECT_EQ(list[0].attachment, 0u);
   // The entry is copied out because the array belongs to the caller and is freed before the
   // connect.
   RuxDeviceLocator kbd = list[0];
   free(list);
   /* Connected through the layer, as a request of the user interface does. */
   ASSERT_EQ(Usb_ConnectByAddress(&kbd, false), 0);
   UsbDevice *d = Usb_FindDevice(UsbLocator_Key1(&kbd), UsbLocator_Key2(&kbd));
   ASSERT_NE(d, nullptr);
   ASSERT_EQ(UsbDev_ListAll(&list), 2);
   // The attachment number is zero for a device that is merely listed and becomes the layer's
   // unique id once it is attached.
   EXPECT_EQ(list[0].attachment, Usb_GetUniqueId(d));
   EXPECT_NE(list[0].attachment, 0u);
   EXPECT_EQ(list[1].attachment, 0u);
   free(list);
   EXPECT_EQ(Usb_Disconnect(UsbLocator_Key1(&kbd), UsbLocator_Key2(&kbd)), 0);
   EXPECT_EQ(UsbKeyboard_Report(), nullptr);
}

class UsbNothingListed : public UsbVirtualTest {
   // Leaving out both settings of the base fixture means neither virtual device is listed.
   std::string ExtraConfig() override { return ""; }
};

TEST_F(UsbNothingListed, FamiliesThatListNothingGiveNoArray)
{
   // The non-null start value shows that an empty listing overwrites the caller's pointer with
   // null, so that freeing it afterwards does no harm.
   RuxDeviceLocator *list = reinterpret_cast<RuxDeviceLocator *>(0x1);
   EXPECT_EQ(UsbDev_ListAll(&list), 0);
   EXPECT_EQ(list, nullptr);
   EXPECT_EQ(UsbDev_ListAll(nullptr), 0);
   /* No running family at all. */
   Usb_Shutdown();
   list = reinterpret_cast<RuxDeviceLocator *>(0x1);
   EXPECT_EQ(UsbDev_ListAll(&list), 0);
   EXPECT_EQ(list, nullptr);
   // The layer is started again so that the fixture's tear-down meets it running, as after the
   // other tests.
   ASSERT_TRUE(Usb_Init());
}

TEST(UsbFamilies, UnboundLocators)
{
   struct Case {
      uint32_t flags;
      uint64_t id;
      uint32_t path;
      bool unbound;
   } cases[] = {
      {0x40, 0x0000000012345678ull, 0, true},             /* kind 4, index 0 */
      {0x40, 0xA000000012345678ull, 0, true},             /* family bits only */
      {0x41, 0x0000000112345678ull, 0, false},            /* kind 4, index 1 */
      {0x00, 0x0000000112345678ull, 0, true},             /* host: no path */
      {0x00, 0x0000000012345678ull, 0x21, false},         /* host: a path */
      {0x30, 0x0000000000000000ull, 0x1, false},
   };
   // For kind 4 the index in the upper half of the id decides, with the three family bits left
   // out: 0xA0000000 is family bits alone and counts as index 0. For the other kinds in the table
   // the path decides, so a nonzero index without a path is still unbound.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      RuxDeviceLocator l{};
      l.flags = c.flags;
      l.id = c.id;
      l.path = c.path;
      EXPECT_EQ(UsbLocator_IsUnbound(&l), c.unbound);
   }
}

TEST(UsbFamilies, RequestsAreCountedAndFreedWithTheLastReference)
{
   UsbPipe pipe{};
   // Attribute value 1 is the isochronous transfer type, the one that divides its data into
   // packets.
   pipe.attributes = 1;
   UsbTransfer *r = UsbPipe_NewRequest(&pipe, 3, 192);
   EXPECT_EQ(r->refCount, 1u);
   EXPECT_EQ(r->pipe, &pipe);
   EXPECT_EQ(r->flags, 1u);
   EXPECT_EQ(r->data.size(), 192u);
   ASSERT_EQ(r->packets.size(), 3u);
   // The packet offsets start at zero; they are not spread over the 192 bytes by the allocation.
   EXPECT_EQ(r->packets[2].offset, 0u);
   UsbRequest_AddRef(r);
   // Release answers whether it freed the request. The second release below drops the last
   // reference, after which r must not be touched.
   EXPECT_FALSE(UsbRequest_Release(r));
   EXPECT_EQ(r->refCount, 1u);
   EXPECT_TRUE(UsbRequest_Release(r));   /* freed: ASan checks no later use */
}

TEST(UsbFamilies, TheDescriptorStore)
{
   UsbDevice d{};
   // The two given bytes are the length and the type; the remaining sixteen are zero.
   const uint8_t dev[18] = {18, 1};
   UsbDesc_Set(&d, USBDESC_DEVICE, 0, 0, dev, sizeof dev);
   UsbDesc_SetString(&d, 2, USBDESC_LANG_US, "Ab");
   uint8_t out[64];
   EXPECT_EQ(UsbDesc_Get(&d, USBDESC_DEVICE, 0, 0, sizeof out, out), 18);
   // A shorter buffer gets the first bytes, and the result is the number copied, not the
   // descriptor's full length.
   EXPECT_EQ(UsbDesc_Get(&d, USBDESC_DEVICE, 0, 0, 8, out), 8);
   // Two header bytes and two bytes of UTF-16 for each of the two characters make 6.
   ASSERT_EQ(UsbDesc_Get(&d, USBDESC_STRING, 2, USBDESC_LANG_US, sizeof out, out), 6);
   EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{6, 3, 'A', 0, 'b', 0}));
   // A string is looked up by its language too, so one stored for another language is not found.
   EXPECT_EQ(UsbDesc_Get(&d, USBDESC_STRING, 2, 0x407, sizeof out, out), -1);
   // String 0 is the list of languages. The test never stored it, so UsbDesc_SetString provided
   // it: two header bytes and one language id.
   ASSERT_EQ(UsbDesc_Get(&d, USBDESC_STRING, 0, 0, sizeof out, out), 4);
   EXPECT_EQ(out[2] | out[3] << 8, USBDESC_LANG_US);
   EXPECT_EQ(UsbDesc_Get(&d, USBDESC_CONFIG, 0, 0, sizeof out, out), -1);
   /* A replaced descriptor is kept once. */
   UsbDesc_Set(&d, USBDESC_DEVICE, 0, 0, dev, 9);
   EXPECT_EQ(UsbDesc_Get(&d, USBDESC_DEVICE, 0, 0, sizeof out, out), 9);
   UsbDev_SetConfiguration(&d, 3);
   EXPECT_EQ(d.configuration, 3u);
}

/* ---- the keyboard ---- */

TEST(UsbKeyboardTable, TheScanTableCoversTheKeyRowsAndTheExtendedCodes)
{
   // The low 16 bits of a row's usage are the usage page, and 0x07 is the keyboard page. Rows on
   // that page with a key code below 136 must have an entry in the scan table, so a key added to
   // the rows without one is caught here.
   for (const KeyRow &row : kKeyRows) {
      if (row.keyCode < 136 && (row.usage & 0xFFFF) == 0x07) {
         SCOPED_TRACE(row.name);
         EXPECT_NE(UsbKeyboard_ScanToUsage(row.keyCode), 0);
      }
   }
   EXPECT_EQ(UsbKeyboard_ScanToUsage(0x1E), 0x04);   /* A */
   EXPECT_EQ(UsbKeyboard_ScanToUsage(0x2A), 0xE1);   /* Left Shift */
   EXPECT_EQ(UsbKeyboard_ScanToUsage(0x1D), 0xE0);   /* Left Ctrl */
   const std::pair<uint16_t, uint8_t> extended[] = {
      {0x100, 0x48}, {0x11C, 0x58}, {0x11D, 0xE4}, {0x135, 0x54}, {0x137, 0x46},
      {0x138, 0xE6}, {0x147, 0x4A}, {0x148, 0x52}, {0x149, 0x4B}, {0x14B, 0x50},
      {0x14D, 0x4F}, {0x14F, 0x4D}, {0x150, 0x51}, {0x151, 0x4E}, {0x152, 0x49},
      {0x153, 0x4C}, {0x15B, 0xE3}, {0x15C, 0xE7}, {0x15D, 0x65}, {0x15E, 0x66},
   };
   for (auto [scan, usage] : extended) {
      EXPECT_EQ(UsbKeyboard_ScanToUsage(scan), usage) << scan;
   }
   // Zero means no usage. The plain code 0x2A is Left Shift, yet its extended form 0x12A maps to
   // nothing.
   EXPECT_EQ(UsbKeyboard_ScanToUsage(0x12A), 0);
   EXPECT_EQ(UsbKeyboard_ScanToUsage(0x1FF), 0);
   size_t locator = 0, state = 0;
   UsbKeyboard_GetSizes(&locator, &state);
   EXPECT_EQ(locator, 548u);
   EXPECT_EQ(state, 848u);
}

TEST_F(UsbVirtualTest, TheKeyboardEnumeratesAndReportsKeys)
{
   RuxDeviceLocator l;
   ASSERT_EQ(UsbKeyboard_GetLocator(&l, 1), 1);
   UsbDevice *d = nullptr;
   ASSERT_EQ(UsbKeyboard_Attach(HidFamily(), &l, false, &d), 0);
   ASSERT_NE(d, nullptr);
   // One keyboard can be attached at a time, and a second attempt is refused before a device would
   // have to be returned.
   EXPECT_EQ(UsbKeyboard_Attach(HidFamily(), &l, false, nullptr), USB_ALREADY_ATTACHED);
   /* A key before the guest configured the keyboard goes to the legacy path. */
   EXPECT_FALSE(UsbKeyboard_KeyEvent(0x1E, true));

   std::vector<uint8_t> dev = Descriptor(d, USBDESC_DEVICE, 0);
   ASSERT_EQ(dev.size(), 18u);
   EXPECT_EQ(dev[8] | dev[9] << 8, USBFAMILY_DEFAULT_VENDOR);
   EXPECT_EQ(dev[10] | dev[11] << 8, USBFAMILY_PRODUCT_KEYBOARD);
   std::vector<uint8_t> config = Descriptor(d, USBDESC_CONFIG, 0);
   // 34 is the sum of the configuration (9), interface (9), HID (9) and endpoint (7) descriptors;
   // byte 2 below repeats it as the total length.
   ASSERT_EQ(config.size(), 34u);
   EXPECT_EQ(config[2], 34);
   // The interface descriptor follows the nine configuration bytes, hence the offset of 9 before
   // its own field numbers.
   EXPECT_EQ(config[9 + 5], 3);   /* HID class */
   EXPECT_EQ(config[9 + 7], 1);   /* keyboard protocol */
   // A report descriptor belongs to an interface, hence recipient 1 with interface 0 in wIndex.
   std::vector<uint8_t> report = Descriptor(d, USBDESC_REPORT, 0, 0, 1);
   ASSERT_EQ(report.size(), 63u);
   ReportShape shape = ParseReport(report.data(), report.size());
   EXPECT_TRUE(shape.balanced);
   // 64 input bits are the eight bytes of the reports below: modifiers, a zero byte and six key
   // slots. The 8 output bits are the LED byte.
   EXPECT_EQ(shape.inputBits, 64u);
   EXPECT_EQ(shape.outputBits, 8u);
   std::vector<uint8_t> name = Descriptor(d, USBDESC_STRING, 2, USBDESC_LANG_US);
   ASSERT_GE(name.size(), 4u);
   EXPECT_EQ(name[2], 'P');
   /* GET_PROTOCOL, SET_IDLE, the LED output report; a vendor request stalls. */
   std::vector<uint8_t> out;
   EXPECT_EQ(Control(d, UsbSetup{0xA1, USBHID_GET_PROTOCOL, 0, 0, 1}, &out), 1);
   EXPECT_EQ(Control(d, UsbSetup{0x21, USBHID_SET_IDLE, 0, 0, 0}), 0);
   EXPECT_EQ(Control(d, UsbSetup{0x21, USBHID_SET_REPORT, 0x200, 0, 1}), 0);
   EXPECT_EQ(Control(d, UsbSetup{0xC0, 1, 0, 0, 0}), -1);
   Configure(d);
   ASSERT_NE(d->endpoints[UsbDev_EndpointSlot(USBKBD_ENDPOINT)], nullptr);

   /* The reports queue in order while the guest fetches none. */
   struct Step {
      uint16_t scan;
      bool pressed;
      // Whether the event queues a report. KeyEvent returns true either way once the guest has
      // configured the keyboard, since the key then no longer belongs to the legacy path.
      bool sends;
      std::vector<uint8_t> report;
   } steps[] = {
      {0x1E, true, true, {0, 0, 0x04, 0, 0, 0, 0, 0}},          /* A */
      {0x1E, true, false, {}},                                  /* A again */
      {0x30, true, true, {0, 0, 0x04, 0x05, 0, 0, 0, 0}},       /* B */
      {0x2E, true, true, {0, 0, 0x04, 0x05, 0x06, 0, 0, 0}},
      {0x20, true, true, {0, 0, 0x04, 0x05, 0x06, 0x07, 0, 0}},
      {0x12, true, true, {0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0}},
      {0x21, true, true, {0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}},
      {0x22, true, false, {}},                                  /* a seventh: dropped */
      {0x22, false, false, {}},                                 /* and its release silent */
      {0x30, false, true, {0, 0, 0x04, 0x06, 0x07, 0x08, 0x09, 0}},   /* byte 3 released */
      {0x2A, true, true, {0x02, 0, 0x04, 0x06, 0x07, 0x08, 0x09, 0}}, /* Left Shift */
      {0x2A, true, true, {0x02, 0, 0x04, 0x06, 0x07, 0x08, 0x09, 0}}, /* unchanged bit */
      {0x2A, false, true, {0, 0, 0x04, 0x06, 0x07, 0x08, 0x09, 0}},
      {0x153, true, true, {0, 0, 0x04, 0x06, 0x07, 0x08, 0x09, 0x4C}},  /* Delete */
   };
   // Ordinary keys send a report when the six slots change, while a modifier sends one even when
   // its bit is already set. Releasing B takes 0x05 out and moves 0x06 to 0x09 one place left,
   // which frees the last slot that Delete (0x4C) takes later. Eleven of the fourteen steps send.
   std::vector<std::vector<uint8_t>> expected;
   for (const Step &s : steps) {
      EXPECT_TRUE(UsbKeyboard_KeyEvent(s.scan, s.pressed));
      if (s.sends) {
         expected.push_back(s.report);
      }
   }
   for (size_t i = 0; i < expected.size(); i++) {
      SCOPED_TRACE(i);
      Interrupt in(d, USBKBD_ENDPOINT, 8);
      in.Submit();
      // A queued report completes the transfer inside the submit.
      ASSERT_EQ(in.done.count, 1);
      EXPECT_EQ(in.Got(), expected[i]);
   }
   /* Nothing queued: the next transfer is held until a key, then cancelled with the device. */
   Interrupt held(d, USBKBD_ENDPOINT, 8);
   held.Submit();
   EXPECT_EQ(held.done.count, 0);
   // The release of A completes the held transfer at once: 0x04 leaves byte 2, the five other keys
   // move left and the last slot becomes zero.
   EXPECT_TRUE(UsbKeyboard_KeyEvent(0x1E, false));
   ASSERT_EQ(held.done.count, 1);
   EXPECT_EQ(held.Got(), (std::vector<uint8_t>{0, 0, 0x06, 0x07, 0x08, 0x09, 0x4C, 0}));
   Interrupt cancelled(d, USBKBD_ENDPOINT, 8);
   cancelled.Submit();
   // The transfer has to be finished before the local object holding it goes out of scope.
   Usb_CancelEndpoint(d, USBKBD_ENDPOINT);
   EXPECT_EQ(cancelled.done.count, 1);
   EXPECT_EQ(cancelled.t.status, (uint32_t)USBDEV_STATUS_CANCELLED);
   /* A bulk transfer to the keyboard fails. */
   UsbPipe bulk{};
   bulk.attributes = 2;
   bulk.endpointAddress = 0x02;
   bulk.device = d;
   UsbTransfer t{};
   t.pipe = &bulk;
   Usb_SubmitTransfer(&t);
   EXPECT_EQ(t.status, (uint32_t)USBDEV_STATUS_FAILED);
}

/* ---- the pointing device ---- */

/* ---- the virtual devices on the machine's device list ---- */

/* Runs a participant's checkpoint function into or out of path. */
bool
RunParticipant(const char *name, const std::string &path, bool saving)
{
   // Looks the participant up by the name it registered under; one without a checkpoint function
   // cannot be run and gives false.
   DeviceNameEntry *e = DeviceName_Find(name);
   if (e == nullptr || e->funcs.checkpoint == nullptr) {
      return false;
   }
   CheckpointCtx ctx{};
   ctx.dumper = Dumper_Create(nullptr, nullptr);
   // The same function saves and restores, and the phase in the context tells it which.
   ctx.phase = saving ? CHECKPOINT_PHASE_SAVING : CHECKPOINT_PHASE_RESTORING;
   bool ok;
   if (saving) {
      // The first step that fails ends the chain. The group carries the participant's name, which
      // the restore below needs to find it again.
      ok = Dumper_BeginSave(ctx.dumper, 1, path.c_str(), true, 6) &&
           Dumper_BeginGroup(ctx.dumper, name) &&
           e->funcs.checkpoint(&ctx, e->data) == CHECKPOINT_DONE &&
           Dumper_EndGroup(ctx.dumper) && Dumper_EndSave(ctx.dumper, 1);
   } else {
      ok = Dumper_BeginRestore(ctx.dumper, path.c_str(), false) == DUMPER_SUCCESS &&
           Dumper_BeginRestoreGroup(ctx.dumper, name) &&
           e->funcs.checkpoint(&ctx, e->data) == CHECKPOINT_DONE;
      // The group and the restore are closed even when a step above failed, and Dumper_EndRestore
      // stands before ok in the expression so that it runs in that case too.
      Dumper_EndRestoreGroup(ctx.dumper, name);
      ok = Dumper_EndRestore(ctx.dumper, false) && ok;
   }
   free(ctx.dumper);
   return ok;
}

TEST_F(UsbVirtualTest, AttachedDevicesAreOnTheDeviceListUntilTheyGo)
{
   RuxDeviceLocator kl, pl;
   ASSERT_EQ(UsbKeyboard_GetLocator(&kl, 1), 1);
   ASSERT_EQ(UsbPointer_Describe(&pl, 1), 1);
   UsbDevice *kbd = nullptr, *ptr = nullptr;
   ASSERT_EQ(UsbKeyboard_Attach(HidFamily(), &kl, false, &kbd), 0);
   ASSERT_EQ(UsbPointer_Attach(HidFamily(), &pl, false, &ptr), 0);
   ASSERT_NE(Device_FindByName(USBKBD_DEVICE_NAME), nullptr);
   ASSERT_NE(Device_FindByName(USBPTR_DEVICE_NAME), nullptr);
   EXPECT_EQ(kbd->desc, Device_FindByName(USBKBD_DEVICE_NAME));
   /* Only the pointing device keeps a checkpoint. */
   EXPECT_EQ(DeviceName_Find(USBKBD_DEVICE_NAME), nullptr);
   ASSERT_NE(DeviceName_Find(USBPTR_DEVICE_NAME), nullptr);

   /* The pointer's configuration comes back from its checkpoint. */
   Configure(ptr);
   std::string path = QorPath() + ".usbPointer";
   ASSERT_TRUE(RunParticipant(USBPTR_DEVICE_NAME, path, true));
   // Cleared by hand, so that the value 1 found afterwards can have come from the checkpoint
   // alone.
   ptr->configuration = 0;
   ASSERT_TRUE(RunParticipant(USBPTR_DEVICE_NAME, path, false));
   EXPECT_EQ(ptr->configuration, 1u);
   (void)remove(path.c_str());

   /* A disconnect takes the record along. */
   ASSERT_EQ(Usb_Disconnect(kbd->key1, kbd->key2), USB_OK);
   EXPECT_EQ(Device_FindByName(USBKBD_DEVICE_NAME), nullptr);
   EXPECT_EQ(UsbKeyboard_Report(), nullptr);

   /* Taking the record off the list (as power-off does) removes the device. */
   Device_Unlink(Device_FindByName(USBPTR_DEVICE_NAME));
   EXPECT_EQ(ctl_->get()->devices, nullptr);
   EXPECT_EQ(DeviceName_Find(USBPTR_DEVICE_NAME), nullptr);
   // Attaching again shows that removal through the device list also cleared the pointer's own
   // state; otherwise the call would report it as already attached.
   ASSERT_EQ(UsbPointer_Attach(HidFamily(), &pl, false, &ptr), 0);
   EXPECT_NE(Device_FindByName(USBPTR_DEVICE_NAME), nullptr);
   /* A device removed by the layer leaves no record behind. */
   Usb_RemoveDevice(ptr);
   EXPECT_EQ(Device_FindByName(USBPTR_DEVICE_NAME), nullptr);
}

/* The virtual devices on the machine's own root hub. */
class UsbRootHubTest : public UsbVirtualTest {
protected:
   bool RootHubs() const override { return true; }
};

TEST_F(UsbRootHubTest, TheHubsCheckpointKeepsWhatItsPortsHold)
{
   RuxDeviceLocator kl;
   ASSERT_EQ(UsbKeyboard_GetLocator(&kl, 1), 1);
   UsbDevice *kbd = nullptr;
   ASSERT_EQ(UsbKeyboard_Attach(HidFamily(), &kl, false, &kbd), 0);
   UsbController *hub = UsbRootHub_Controller(0);
   ASSERT_NE(hub, nullptr);
   EXPECT_EQ(kbd->controller, hub);
   // Ports are numbered from zero here, so index 0 is the port called 1 below.
   EXPECT_EQ(UsbRootHub_PortDevice(0, 0), kbd);
   EXPECT_EQ(UsbRootHub_Controller(1), nullptr) << "no high-speed controller configured";

   /* Saved with the keyboard on port 1, restored after it went: it is connected again. */
   std::string path = QorPath() + ".hub";
   ASSERT_TRUE(RunParticipant(USBROOTHUB_FULL_NAME, path, true));
   ASSERT_EQ(Usb_Disconnect(kbd->key1, kbd->key2), USB_OK);
   EXPECT_EQ(UsbRootHub_PortDevice(0, 0), nullptr);
   ASSERT_TRUE(RunParticipant(USBROOTHUB_FULL_NAME, path, false));
   // The restore attaches the keyboard anew, so it is looked up by its keys and the pointer from
   // before the disconnect is dropped.
   kbd = Usb_FindDevice(UsbLocator_Key1(&kl), UsbLocator_Key2(&kl));
   ASSERT_NE(kbd, nullptr);
   EXPECT_EQ(kbd->controller, hub);
   // Starting at -1 shows that the call really wrote the count of 0.
   int used = -1;
   (void)Usb_GetAutoconnectList(&used);
   EXPECT_EQ(used, 0) << "a restore leaves the autoconnect list alone";
   (void)remove(path.c_str());

   /* A suspend's prepare takes the devices off and holds the hub until the finish. */
   DeviceNameEntry *e = DeviceName_Find(USBROOTHUB_FULL_NAME);
   ASSERT_NE(e, nullptr);
   ASSERT_NE(e->funcs.phase, nullptr);
   CheckpointCtx ctx{};
   ctx.kind = 7;
   // Both calls get the same context and differ in the phase alone: prepare empties the port and
   // sets suspended, finishing clears it.
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(e->funcs.phase(&ctx, e->data), CHECKPOINT_DONE);
   EXPECT_EQ(UsbRootHub_PortDevice(0, 0), nullptr);
   EXPECT_TRUE(hub->suspended);
   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   EXPECT_EQ(e->funcs.phase(&ctx, e->data), CHECKPOINT_DONE);
   EXPECT_FALSE(hub->suspended);
}

class UsbPointerTest : public UsbVirtualTest {
protected:
   // The layer must be up before a pointer can be attached. A failed assertion in the base set-up
   // returns from that function only, so it is checked here before going on.
   void SetUp() override
   {
      UsbVirtualTest::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      Topology_Init();
      RuxDeviceLocator l;
      ASSERT_EQ(UsbPointer_Describe(&l, 1), 1);
      ASSERT_EQ(UsbPointer_Attach(HidFamily(), &l, false, &dev_), 0);
   }
   // Undoes the set-up in reverse: the screens go before the topology that holds them, and the USB
   // layer goes last.
   void TearDown() override
   {
      Screen_RemoveAll();
      Topology_Exit();
      UsbVirtualTest::TearDown();
   }
   // Plays one poll by the guest and gives the report's bytes, or an empty vector when nothing is
   // queued.
   std::vector<uint8_t> Fetch(uint8_t endpoint, size_t length)
   {
      Interrupt in(dev_, endpoint, length);
      in.Submit();
      if (in.done.count == 0) {
         // The held transfer lives in this function's frame, so it is cancelled before the return;
         // a later report would otherwise be written into a dead object.
         Usb_CancelEndpoint(dev_, endpoint);
         return {};
      }
      return in.Got();
   }
   UsbDevice *dev_ = nullptr;
};

TEST_F(UsbPointerTest, DescriptorsWithTheLogicalMaximumInPlace)
{
   // The check for an attached pointer comes before the locator is needed, so a null one gets the
   // same answer.
   EXPECT_EQ(UsbPointer_Attach(HidFamily(), nullptr, false, nullptr), USB_ALREADY_ATTACHED);
   EXPECT_EQ(Descriptor(dev_, USBDESC_DEVICE, 0).size(), 18u);
   std::vector<uint8_t> config = Descriptor(dev_, USBDESC_CONFIG, 0);
   // Nine bytes of configuration and, for each of two interfaces, 9 of interface, 9 of HID and 7
   // of endpoint descriptor make 59.
   ASSERT_EQ(config.size(), 59u);
   EXPECT_EQ(config[4], 2);   /* two interfaces */
   // The interface number in wIndex selects the report descriptor: 0 is the absolute interface, 1
   // the relative one.
   std::vector<uint8_t> abs = Descriptor(dev_, USBDESC_REPORT, 0, 0, 1);
   std::vector<uint8_t> rel = Descriptor(dev_, USBDESC_REPORT, 0, 1, 1);
   ASSERT_EQ(abs.size(), 65u);
   ASSERT_EQ(rel.size(), 52u);
   // 0x27 is the Logical Maximum item with four data bytes, which are read below as a
   // little-endian value.
   EXPECT_EQ(abs[40], 0x27);
   EXPECT_EQ((uint32_t)(abs[41] | abs[42] << 8 | abs[43] << 16 | abs[44] << 24), 0x7FFFu);
   // 48 bits are the six-byte absolute report: buttons, two bytes each of x and y, wheel. The 32
   // bits of the relative report are buttons, wheel, x and y.
   EXPECT_EQ(ParseReport(abs.data(), abs.size()).inputBits, 48u);
   EXPECT_EQ(ParseReport(rel.data(), rel.size()).inputBits, 32u);
   // The pointer counts as active once the guest has configured it; being attached is not enough.
   EXPECT_FALSE(UsbPointer_IsAbsoluteActive());
   Configure(dev_);
   EXPECT_TRUE(UsbPointer_IsAbsoluteActive());
}

TEST(UsbPointerMath, ScalingAndMotion)
{
   struct Case {
      int32_t dx, dy, ex, ey;
   } cases[] = {
      {300, -150, 127, -63}, {10, -20, 10, -20}, {127, -127, 127, -127},
      {-128, 0, -127, 0},    {0, 1000, 0, 127},
   };
   // A movement beyond 127 on either axis is scaled down on both, which keeps its direction: for
   // 300 and -150 the larger becomes 127 and the other -150 * 127 / 300 = -63.5, cut to -63.
   // Smaller movements pass unchanged, and -128 becomes -127 because the range is symmetric.
   for (const Case &c : cases) {
      UsbPointerMotion m = UsbPointer_ScaleMotion(c.dx, c.dy);
      EXPECT_EQ(m.dx, c.ex) << c.dx << "," << c.dy;
      EXPECT_EQ(m.dy, c.ey) << c.dx << "," << c.dy;
   }
}

TEST_F(UsbPointerTest, AbsoluteAxesScaleAndClamp)
{
   // A 16-bit axis value is brought into the range 0 to 0x7FFF, the logical maximum announced in
   // the report descriptor.
   EXPECT_EQ(UsbPointer_ScaleAxis(0xFFFF, false), 0x7FFFu);
   EXPECT_EQ(UsbPointer_ScaleAxis(0, true), 0u);
   EXPECT_EQ(UsbPointer_ScaleAxis(0x8000, false), 0x4000u);
}

TEST(UsbPointerMath, MergesThatLoseNoEvent)
{
   struct Case {
      const char *label;
      // The report before the queued one, the queued one that is altered in place, and the new
      // one. The bytes are buttons, wheel, x and y.
      std::vector<uint8_t> previous, queued, report;
      bool merged;
      std::vector<uint8_t> result;
   } rel[] = {
      {"two wheel steps", {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}, true, {0, 2, 0, 0}},
      {"opposite wheels", {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0xFF, 0, 0}, false, {0, 1, 0, 0}},
      {"press then release", {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}, false, {1, 0, 0, 0}},
      {"held button moves", {1, 0, 0, 0}, {1, 0, 5, 0}, {1, 0, 100, 0xFE}, true, {1, 0, 105, 0xFE}},
      {"large sum rescaled", {0, 0, 0, 0}, {0, 0, 100, 0}, {0, 0, 100, 0}, true, {0, 0, 127, 0}},
   };
   // Merging adds wheel and movement, as 5 + 100 = 105, and a sum outside the range is scaled
   // again, as 200 to 127. It is refused when an event would vanish: wheel steps of 1 and -1 would
   // cancel out, and a release folded into a queued press would hide the click. A refusal leaves
   // the queued report as it was.
   for (const Case &c : rel) {
      SCOPED_TRACE(c.label);
      std::vector<uint8_t> q = c.queued;
      EXPECT_EQ(UsbPointer_MergeRelative(c.previous.data(), q.data(), c.report.data()), c.merged);
      EXPECT_EQ(q, c.result);
   }
   // Absolute bytes are buttons, x, y and wheel. The newer position replaces the queued one, while
   // the wheel steps add up to 2.
   std::vector<uint8_t> prev(6, 0), q = {0, 1, 0, 2, 0, 1}, next = {0, 3, 0, 4, 0, 1};
   EXPECT_TRUE(UsbPointer_MergeAbsolute(prev.data(), q.data(), next.data()));
   EXPECT_EQ(q, (std::vector<uint8_t>{0, 3, 0, 4, 0, 2}));
   q = {1, 0, 0, 0, 0, 0};
   next = {0, 0, 0, 0, 0, 0};
   EXPECT_FALSE(UsbPointer_MergeAbsolute(prev.data(), q.data(), next.data()));
}

TEST_F(UsbPointerTest, EventsBecomeReportsAndTheLegacySinkKeepsTheRest)
{
   Configure(dev_);
   /* Two screens side by side: 1000 x 500 each. */
   GuestScreen a{0, 1, 1000, 500, 0, 0}, b{1, 1, 1000, 500, 1000, 0};
   ASSERT_NE(Screen_Define(&a), nullptr);
   ASSERT_NE(Screen_Define(&b), nullptr);
   {
      /* A desktop position on the second screen: x normalized on the two-screen box. */
      EventList ev;
      ev.Add(HID_EVENT_ABSOLUTE, HID_USAGE_X, 1500, HID_FLAG_DESKTOP)
         .Add(HID_EVENT_ABSOLUTE, HID_USAGE_Y, 250, HID_FLAG_DESKTOP)
         .Add(HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1);
      // Events that became reports are taken out of the list, and what remains is left for the
      // legacy sink.
      UsbPointer_HandleEvents(ev.get());
      EXPECT_EQ(ev.Count(HID_EVENT_ABSOLUTE), 0);
      EXPECT_EQ(ev.Count(HID_EVENT_PRESSED), 0);   /* the legacy sink sees no button */
      std::vector<uint8_t> r = Fetch(USBPTR_ABS_ENDPOINT, 6);
      ASSERT_EQ(r.size(), 6u);
      EXPECT_EQ(r[0], 1);
      uint32_t x = r[1] | r[2] << 8, y = r[3] | r[4] << 8;
      // The tolerances cover half a pixel, since positions are taken at pixel centres: about 8
      // units across 2000 pixels and about 33 across 500.
      EXPECT_NEAR(x, 0x7FFF * 3 / 4, 16);
      EXPECT_NEAR(y, 0x7FFF / 2, 40);
   }
   {
      /* A button-only report after an absolute move: at the last position. */
      EventList ev;
      ev.Add(HID_EVENT_PRESSED, HID_USAGE_BUTTON_2, 1);
      UsbPointer_HandleEvents(ev.get());
      std::vector<uint8_t> r = Fetch(USBPTR_ABS_ENDPOINT, 6);
      ASSERT_EQ(r.size(), 6u);
      // Bit 1 alone is set: the buttons in one event list are the whole state, so button 1, absent
      // from this list, counts as released.
      EXPECT_EQ(r[0], 2);
      EXPECT_NEAR((uint32_t)(r[1] | r[2] << 8), 0x7FFF * 3 / 4, 16);
      EXPECT_TRUE(Fetch(USBPTR_REL_ENDPOINT, 4).empty());
   }
   {
      /* Movement goes to the relative interface, scaled; wheel steps merge. */
      EventList ev;
      ev.Add(HID_EVENT_RELATIVE, HID_USAGE_X, 300).Add(HID_EVENT_RELATIVE, HID_USAGE_Y, -150);
      UsbPointer_HandleEvents(ev.get());
      EXPECT_EQ(ev.Count(HID_EVENT_RELATIVE), 0);
      /* The absolute interface releases the buttons it held (report at the last position). */
      std::vector<uint8_t> release = Fetch(USBPTR_ABS_ENDPOINT, 6);
      ASSERT_EQ(release.size(), 6u);
      EXPECT_EQ(release[0], 0);
      std::vector<uint8_t> moved = Fetch(USBPTR_REL_ENDPOINT, 4);
      EXPECT_EQ(moved, (std::vector<uint8_t>{0, 0, 127, (uint8_t)-63}));
      EventList w1, w2;
      w1.Add(HID_EVENT_WHEEL, HID_USAGE_WHEEL, 1);
      w2.Add(HID_EVENT_WHEEL, HID_USAGE_WHEEL, 1);
      UsbPointer_HandleEvents(w1.get());
      UsbPointer_HandleEvents(w2.get());
      // Both wheel reports waited in the queue and were merged, so one fetch returns 2 and the
      // next finds nothing.
      std::vector<uint8_t> wheel = Fetch(USBPTR_REL_ENDPOINT, 4);
      EXPECT_EQ(wheel, (std::vector<uint8_t>{0, 2, 0, 0}));
      EXPECT_TRUE(Fetch(USBPTR_REL_ENDPOINT, 4).empty());
   }
   {
      /* A press and a release before the guest polls stay two reports. */
      EventList press, release;
      // The movement in the same list sends the button through the relative interface. The second
      // list has no button, which makes it the release.
      press.Add(HID_EVENT_RELATIVE, HID_USAGE_X, 1).Add(HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1);
      release.Add(HID_EVENT_RELATIVE, HID_USAGE_X, 1);
      UsbPointer_HandleEvents(press.get());
      UsbPointer_HandleEvents(release.get());
      EXPECT_EQ(Fetch(USBPTR_REL_ENDPOINT, 4), (std::vector<uint8_t>{1, 0, 1, 0}));
      EXPECT_EQ(Fetch(USBPTR_REL_ENDPOINT, 4), (std::vector<uint8_t>{0, 0, 1, 0}));
   }
}

TEST_F(UsbPointerTest, APositionThroughAView)
{
   Configure(dev_);
   GuestScreen a{0, 1, 800, 600, 0, 0};
   ASSERT_NE(Screen_Define(&a), nullptr);
   GuestView v{};
   // The events below name this view by its id 3 and lack the desktop flag, so their positions are
   // relative to the view.
   v.id = 3;
   v.group = -1;
   v.screenId = 0;
   // Equal rectangles map view positions one to one onto the screen.
   v.guestRect = Rect{0, 0, 800, 600};
   v.viewRect = Rect{0, 0, 800, 600};
   if (View_Define(&v) == nullptr) {
      GTEST_SKIP() << "views need the display layer here";
   }
   EventList ev;
   ev.Add(HID_EVENT_ABSOLUTE, HID_USAGE_X, 400, 0, 3).Add(HID_EVENT_ABSOLUTE, HID_USAGE_Y, 0, 0, 3);
   UsbPointer_HandleEvents(ev.get());
   std::vector<uint8_t> r = Fetch(USBPTR_ABS_ENDPOINT, 6);
   ASSERT_EQ(r.size(), 6u);
   /* Positions are normalized at pixel centres. */
   EXPECT_NEAR((uint32_t)(r[1] | r[2] << 8), 0x7FFF / 2, 40);
   // The centre of the top pixel lies at 0.5 / 600 of the range, about 27, so y is near zero but
   // not zero.
   EXPECT_LT(r[3] | r[4] << 8, 40);
   View_RemoveAll();
}

class UsbPointerRelativeOnly : public UsbPointerTest {
   std::string ExtraConfig() override
   {
      // Appends to the inherited settings, because both virtual devices must still be present.
      return UsbPointerTest::ExtraConfig() + "usb.virtual.pointer.relativeOnly = \"TRUE\"\n";
   }
};

TEST_F(UsbPointerRelativeOnly, ButtonsAndWheelTravelRelative)
{
   Configure(dev_);
   GuestScreen a{0, 1, 1000, 1000, 0, 0};
   ASSERT_NE(Screen_Define(&a), nullptr);
   EventList ev;
   ev.Add(HID_EVENT_ABSOLUTE, HID_USAGE_X, 500, HID_FLAG_DESKTOP)
      .Add(HID_EVENT_ABSOLUTE, HID_USAGE_Y, 500, HID_FLAG_DESKTOP)
      .Add(HID_EVENT_PRESSED, HID_USAGE_BUTTON_1, 1)
      .Add(HID_EVENT_WHEEL, HID_USAGE_WHEEL, -1);
   UsbPointer_HandleEvents(ev.get());
   // The relative report carries the button and the wheel step of -1 as 0xFF, with no movement,
   // since the position was absolute.
   std::vector<uint8_t> r = Fetch(USBPTR_REL_ENDPOINT, 4);
   EXPECT_EQ(r, (std::vector<uint8_t>{1, 0xFF, 0, 0}));
   // The position still travels on the absolute interface, with the button and wheel bytes at zero
   // so that the guest does not count them twice.
   std::vector<uint8_t> abs = Fetch(USBPTR_ABS_ENDPOINT, 6);
   ASSERT_EQ(abs.size(), 6u);
   EXPECT_EQ(abs[0], 0);
   EXPECT_EQ(abs[5], 0);
}

}  // namespace
