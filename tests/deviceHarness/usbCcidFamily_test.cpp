/*
 * usbCcidFamily_test.cpp --
 *
 *    The smart-card reader family through the connection layer and the
 *    controller double, over a PC/SC double whose status changes block
 *    like the service's: readers listed, kept and dropped by the
 *    enumeration, a service restart, the virtual reader's descriptors and
 *    control requests, card insertion and removal completing a parked
 *    interrupt request, and a command APDU answered through bulk OUT/IN.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qor/devices/usb/pcscAdapter.h"
#include "qor/devices/usb/usbCcid.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/deviceRegistry/device.h"
#include "qor/workerPool.h"
#include "qor/usb/usb.h"
#include "usbLayerFixture.h"
#include "usbPendingTransfer.h"

namespace {

class BlockingPcsc : public PcscApi {
public:
   long Establish(uint64_t *c) override
   {
      std::lock_guard<std::mutex> g(m);
      *c = ++contexts;
      return down ? PCSC_E_NO_SERVICE : PCSC_SUCCESS;
   }
   long Release(uint64_t) override { return 0; }
   long ListReaders(uint64_t, std::vector<std::string> *r) override
   {
      std::lock_guard<std::mutex> g(m);
      if (down) {
         return PCSC_E_NO_SERVICE;
      }
      r->clear();
      for (auto &e : readers) {
         r->push_back(e.first);
      }
      return PCSC_SUCCESS;
   }
   long GetStatusChange(uint64_t, unsigned long timeoutMs,
                        std::vector<PcscReaderState> *states) override
   {
      std::unique_lock<std::mutex> g(m);
      auto differs = [&] {
         for (PcscReaderState &s : *states) {
            auto it = readers.find(s.reader);
            unsigned long now = it == readers.end() ? PCSC_STATE_UNAVAILABLE : it->second;
            if ((now & ~PCSC_STATE_CHANGED) != (s.currentState & ~PCSC_STATE_CHANGED)) {
               return true;
            }
         }
         return false;
      };
      bool woke = cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return cancelled || differs(); });
      if (cancelled) {
         cancelled = false;
         return PCSC_E_CANCELLED;
      }
      if (!woke) {
         return PCSC_E_TIMEOUT;
      }
      for (PcscReaderState &s : *states) {
         auto it = readers.find(s.reader);
         unsigned long now = it == readers.end() ? PCSC_STATE_UNAVAILABLE : it->second;
         s.eventState = now | (now != s.currentState ? (unsigned long)PCSC_STATE_CHANGED : 0ul);
         s.atrLength = (now & PCSC_STATE_PRESENT) ? 4 : 0;
         const uint8_t atr[4] = {0x3B, 0x80, 0x80, 0x01};
         memcpy(s.atr, atr, 4);
      }
      return PCSC_SUCCESS;
   }
   long Cancel(uint64_t) override
   {
      std::lock_guard<std::mutex> g(m);
      cancelled = true;
      cv.notify_all();
      return 0;
   }
   long Connect(uint64_t, const std::string &, unsigned long, unsigned long, uint64_t *card,
                unsigned long *p) override
   {
      *card = 5;
      *p = PCSC_PROTOCOL_T1;
      return 0;
   }
   long Reconnect(uint64_t, unsigned long, unsigned long, unsigned long, unsigned long *p) override
   {
      *p = PCSC_PROTOCOL_T1;
      return 0;
   }
   long Disconnect(uint64_t, unsigned long) override { return 0; }
   long BeginTransaction(uint64_t) override { return 0; }
   long EndTransaction(uint64_t, unsigned long) override { return 0; }
   long Status(uint64_t) override { return 0; }
   long Transmit(uint64_t, unsigned long, const uint8_t *send, size_t n, uint8_t *out,
                 size_t *room) override
   {
      std::lock_guard<std::mutex> g(m);
      sent.assign(send, send + n);
      out[0] = 0x90;
      out[1] = 0x00;
      *room = 2;
      return 0;
   }
   void Set(const std::string &reader, unsigned long state)
   {
      std::lock_guard<std::mutex> g(m);
      readers[reader] = state;
      cv.notify_all();
   }
   void Drop(const std::string &reader)
   {
      std::lock_guard<std::mutex> g(m);
      readers.erase(reader);
      cv.notify_all();
   }
   /* The service stops or comes back; the status thread reads it under the lock. */
   void SetDown(bool value)
   {
      std::lock_guard<std::mutex> g(m);
      down = value;
   }

   std::mutex m;
   std::condition_variable cv;
   std::map<std::string, unsigned long> readers;
   bool down = false;
   bool cancelled = false;
   uint64_t contexts = 0;
   std::vector<uint8_t> sent;
};

/* One guest transfer in flight. */
using Pending = UsbPendingTransfer<Usb_SubmitTransfer>;

class UsbCcidFamilyTest : public UsbLayerFixture {
protected:
   UsbCcidFamilyTest() : UsbLayerFixture(2) {}
   std::string SmartCardLine() override { return ""; }
   void SetUp() override
   {
      old_ = Pcsc_Install(&pcsc_);
      UsbLayerFixture::SetUp();
   }
   void TearDown() override
   {
      UsbLayerFixture::TearDown();
      WorkerPool_Exit();
      Pcsc_Install(old_);
   }
   std::vector<RuxDeviceLocator> Listed()
   {
      RuxDeviceLocator *all = nullptr;
      int n = UsbDev_ListAll(&all);
      std::vector<RuxDeviceLocator> v(all, all + n);
      free(all);
      return v;
   }
   UsbDevice *Attach(const RuxDeviceLocator &l)
   {
      RuxDeviceLocator copy = l;
      UserRecMutex_Lock(Main_GetPollLock());
      int rc = Usb_ConnectByAddress(&copy, false);
      UserRecMutex_Unlock(Main_GetPollLock());
      EXPECT_EQ(rc, 0);
      UsbDevice *d = Usb_FindDevice((uint32_t)l.id, (uint32_t)(l.id >> 32));
      if (d != nullptr) {
         Pending p;
         p.Submit(d->controlPipe, UsbSetup{0, 9, 1, 0, 0}, {});
         EXPECT_TRUE(p.Wait());
      }
      return d;
   }
   static UsbPipe *Pipe(UsbDevice *d, uint8_t ep) { return d->endpoints[UsbDev_EndpointSlot(ep)]; }
   std::vector<uint8_t> Control(UsbDevice *d, UsbSetup s, uint32_t *status = nullptr)
   {
      Pending p;
      p.Submit(d->controlPipe, s, std::vector<uint8_t>(s.length, 0));
      EXPECT_TRUE(p.Wait());
      if (status != nullptr) {
         *status = p.t.status;
      }
      return p.Bytes();
   }
   /* A command through bulk OUT, its reply through bulk IN. */
   std::vector<uint8_t> Exchange(UsbDevice *d, std::vector<uint8_t> message)
   {
      Pending out;
      out.Submit(Pipe(d, CCID_OUT_ENDPOINT), UsbSetup{}, std::move(message));
      EXPECT_TRUE(out.Wait());
      EXPECT_EQ(out.t.status, 0u);
      Pending in;
      in.Submit(Pipe(d, CCID_IN_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(300, 0));
      EXPECT_TRUE(in.Wait());
      return in.Bytes();
   }

   BlockingPcsc pcsc_;
   PcscApi *old_ = nullptr;
};

TEST_F(UsbCcidFamilyTest, EnumerationKeepsIdentifiers)
{
   EXPECT_TRUE(Listed().empty());
   pcsc_.Set("Alpha 00 00", PCSC_STATE_EMPTY);
   pcsc_.Set("Beta 01 00", PCSC_STATE_EMPTY);
   Ccid_EnumerateNow();
   std::vector<RuxDeviceLocator> first = Listed();
   ASSERT_EQ(first.size(), 2u);
   EXPECT_STREQ(first[0].name, "PQ CCID Alpha 00 00");
   EXPECT_EQ(first[0].families, 4096u);
   EXPECT_EQ(first[0].speeds, 2u);
   EXPECT_EQ((first[0].flags & RUXLOC_KIND_MASK) >> RUXLOC_KIND_SHIFT, (uint32_t)RUXLOC_KIND_VIRTUAL);
   EXPECT_EQ(first[0].id >> 61, (uint64_t)USBFAMILY_SMARTCARD);
   EXPECT_NE(first[0].id, first[1].id);
   /* Alpha goes, Gamma comes: Beta keeps its identifier; Gamma takes the free index. */
   pcsc_.Drop("Alpha 00 00");
   pcsc_.Set("Gamma 02 00", PCSC_STATE_EMPTY);
   Ccid_EnumerateNow();
   std::vector<RuxDeviceLocator> second = Listed();
   ASSERT_EQ(second.size(), 2u);
   EXPECT_STREQ(second[0].name, "PQ CCID Beta 01 00");
   EXPECT_EQ(second[0].id, first[1].id);
   EXPECT_STREQ(second[1].name, "PQ CCID Gamma 02 00");
   /* A service restart: the readers go with the service, then come back. */
   UsbDevice *d = Attach(second[0]);
   ASSERT_NE(d, nullptr);
   pcsc_.SetDown(true);
   Ccid_EnumerateNow();
   EXPECT_TRUE(Listed().empty());
   EXPECT_EQ(Usb_FindDevice((uint32_t)second[0].id, (uint32_t)(second[0].id >> 32)), nullptr);
   pcsc_.SetDown(false);
   Ccid_EnumerateNow();
   EXPECT_EQ(Listed().size(), 2u);
}

TEST_F(UsbCcidFamilyTest, DescriptorsAndControl)
{
   pcsc_.Set("Alpha 00 00", PCSC_STATE_EMPTY);
   Ccid_EnumerateNow();
   UsbDevice *d = Attach(Listed().at(0));
   ASSERT_NE(d, nullptr);
   EXPECT_EQ(Control(d, UsbSetup{0x80, 6, 0x0100, 0, 255}).size(), 18u);
   std::vector<uint8_t> config = Control(d, UsbSetup{0x80, 6, 0x0200, 0, 255});
   ASSERT_EQ(config.size(), 93u);
   EXPECT_EQ(config[9 + 5], 0x0B);
   EXPECT_EQ(config[18], 54);
   EXPECT_EQ(config[19], 0x21);
   EXPECT_EQ(Control(d, UsbSetup{0xA0, 6, 0x2100, 0, 255}).size(), 54u);
   struct Case {
      const char *label;
      UsbSetup setup;
      uint32_t status;
      std::vector<uint8_t> reply;
   } cases[] = {
      {"status", {0x80, 0, 0, 0, 2}, 0, {0, 0}},
      {"status without room", {0x82, 0, 0, 0x81, 1}, 0, {}},
      {"configuration", {0x80, 8, 0, 0, 1}, 0, {1}},
      {"configuration of length 0", {0x80, 8, 0, 0, 0}, 0, {}},
      {"interface", {0x81, 10, 0, 0, 1}, 0, {0}},
      {"set interface", {0x01, 11, 0, 0, 0}, 0, {}},
      {"clear feature", {0x02, 1, 0, 0x82, 0}, 0, {}},
      {"abort", {0x21, 1, 0, 0, 0}, 4, {}},
      {"clock frequencies", {0xA1, 2, 0, 0, 4}, 4, {}},
      {"no such descriptor", {0x80, 6, 0x0500, 0, 7}, 4, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      uint32_t status = 99;
      std::vector<uint8_t> r = Control(d, c.setup, &status);
      EXPECT_EQ(status, c.status);
      if (c.status == 0) {
         EXPECT_EQ(r, c.reply);
      }
   }
}

TEST_F(UsbCcidFamilyTest, CardEventsAndCommands)
{
   pcsc_.Set("Alpha 00 00", PCSC_STATE_EMPTY);
   Ccid_EnumerateNow();
   RuxDeviceLocator l = Listed().at(0);
   UsbDevice *d = Attach(l);
   ASSERT_NE(d, nullptr);
   CcidSlot *slot = Ccid_SlotOf(d);
   ASSERT_NE(slot, nullptr);
   Pending first, inserted, hidden, shown, removed, last;
   /* Requests still parked when the test stops early go back before their records. */
   struct CancelAtEnd {
      UsbDevice *d;
      ~CancelAtEnd() { Usb_CancelEndpoint(d, CCID_INTERRUPT_ENDPOINT); }
   } cancelAtEnd{d};
   /* The first status change reports the empty slot. */
   first.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   ASSERT_TRUE(first.Wait());
   EXPECT_EQ(first.Bytes(), (std::vector<uint8_t>{0x50, 0x02}));
   /* Insertion completes a parked request. */
   inserted.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   EXPECT_FALSE(inserted.Done());
   pcsc_.Set("Alpha 00 00", PCSC_STATE_PRESENT);
   ASSERT_TRUE(inserted.Wait());
   EXPECT_EQ(inserted.Bytes(), (std::vector<uint8_t>{0x50, 0x03}));
   std::vector<uint8_t> power = {CCID_ICC_POWER_ON, 0, 0, 0, 0, 0, 1, 0, 0, 0};
   std::vector<uint8_t> r = Exchange(d, power);
   ASSERT_EQ(r.size(), 14u);
   EXPECT_EQ(r[0], CCID_DATA_BLOCK);
   EXPECT_EQ(r[6], 1);
   EXPECT_EQ(r[10], 0x3B);
   std::vector<uint8_t> select = {CCID_XFR_BLOCK, 7, 0, 0, 0, 0, 2, 0, 0, 0,
                                  0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
   r = Exchange(d, select);
   EXPECT_EQ(r, (std::vector<uint8_t>{CCID_DATA_BLOCK, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0x90, 0x00}));
   EXPECT_EQ(pcsc_.sent.size(), 7u);
   r = Exchange(d, {CCID_GET_SLOT_STATUS, 0, 0, 0, 0, 0, 3, 0, 0, 0});
   EXPECT_EQ(r, (std::vector<uint8_t>{CCID_SLOT_STATUS, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
   /* The user hides the card, then shows it again. */
   hidden.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   EXPECT_EQ(Ccid_SetCardVisible((uint32_t)l.id, (uint32_t)(l.id >> 32), false), 0);
   ASSERT_TRUE(hidden.Wait());
   EXPECT_EQ(hidden.Bytes(), (std::vector<uint8_t>{0x50, 0x02}));
   EXPECT_EQ(Ccid_SetCardVisible((uint32_t)l.id, (uint32_t)(l.id >> 32), true), 0);
   EXPECT_EQ(Ccid_SetCardVisible(1, 2, true), CCID_NO_READER);
   shown.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   ASSERT_TRUE(shown.Wait());
   EXPECT_EQ(shown.Bytes(), (std::vector<uint8_t>{0x50, 0x03}));
   /* Removal. */
   removed.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   pcsc_.Set("Alpha 00 00", PCSC_STATE_EMPTY);
   ASSERT_TRUE(removed.Wait());
   EXPECT_EQ(removed.Bytes(), (std::vector<uint8_t>{0x50, 0x02}));
   /* A request parked at the end is cancelled with the device. */
   last.Submit(Pipe(d, CCID_INTERRUPT_ENDPOINT), UsbSetup{}, std::vector<uint8_t>(8, 0));
   Usb_CancelEndpoint(d, CCID_INTERRUPT_ENDPOINT);
   ASSERT_TRUE(last.Wait());
   EXPECT_EQ(last.t.status, (uint32_t)USBDEV_STATUS_CANCELLED);
}

}  // namespace
