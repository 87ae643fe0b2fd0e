/*
 * cmos_test.cpp --
 *
 *    The clock device through a stand-in of the clock core (register
 *    reads and writes as the channel's code-0 and code-1 messages) on the
 *    harness's virtual clock: the register table in 12- and 24-hour mode,
 *    offsets moved by writes, the stopped clock, alarms on the virtual
 *    clock, the interrupt event on line 8, the upper bank's ports, the
 *    banks in the NVRAM store across power-ons, and the layout upgrade of
 *    a layout-3 store with lists authored for the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/nvram.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/calendar.h"
#include "qor/devices/legacy/cmos.h"
#include "qor/devices/legacy/cmosUpgrade.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/roaming/roamingMode.h"

namespace {

int64_t clockBase = 0;

int64_t
VirtualHostClock(void)
{
   return clockBase + Time_FloorDiv(QorPoll_Now(), 1000000);
}

int64_t
At(int year, int month, int day, int hour, int minute, int second)
{
   ClockDate d{second, minute, hour, day, month - 1, year - 1900, 0, 0, 0};
   return Time_DateToSeconds(&d);
}

class CmosTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      saved_ = Main_ReplaceVMMain(&vm_);
      RoamingVM_SetMode(0);
      oldClock_ = CMOS_SetHostClock(VirtualHostClock);
      ASSERT_TRUE(NvramStore_Init());
      Start();
   }
   void TearDown() override
   {
      Stop();
      if (NvramStore_Get() != nullptr) {
         Device_Unlink(&NvramStore_Get()->desc);
      }
      CMOS_SetHostClock(oldClock_);
      CMOS_SetLayoutLists(nullptr);
      Main_ReplaceVMMain(saved_);
      DeviceHarness::TearDown();
   }
   void Start()
   {
      ASSERT_TRUE(CMOS_Init());
      dev_ = CMOS_Get();
   }
   void Stop()
   {
      if (dev_ != nullptr) {
         Device_Unlink(&dev_->desc);
         dev_ = nullptr;
      }
   }
   /* Sets the guest clock to a time by moving the host clock's base (offset 0). */
   void SetGuestTime(int64_t t)
   {
      dev_->s->timeOffset = 0;
      clockBase = t - Time_FloorDiv(QorPoll_Now(), 1000000);
   }
   uint8_t Reg(uint8_t r)
   {
      uint8_t body[2] = {r, 0};
      EXPECT_EQ(MonChannel_Deliver(dev_->channel, CMOS_MSG_READ, body), 2u);
      return body[1];
   }
   void SetReg(uint8_t r, uint8_t v)
   {
      uint8_t body[2] = {r, v};
      EXPECT_EQ(MonChannel_Deliver(dev_->channel, CMOS_MSG_WRITE, body), 2u);
   }
   int Alarms() const
   {
      int n = 0;
      for (const SentMessage &m : Sent()) {
         n += m.channel == dev_->channel && m.code == CMOS_MSG_ALARM ? 1 : 0;
      }
      return n;
   }
   std::string Entry(const char *name, uint32_t length)
   {
      std::string out(length, '\0');
      if (!NvramStore_ReadEntry(NvramStore_Get(), name, out.data(), length, false)) {
         return "<missing>";
      }
      return out;
   }

   VMMain vm_;
   VMMain *saved_ = nullptr;
   CmosHostClockFn oldClock_ = nullptr;
   CmosDevice *dev_ = nullptr;
};

TEST_F(CmosTest, RegistersAnswerTheGuestTimeInBcd)
{
   SetGuestTime(At(2024, 3, 5, 0, 30, 10));   // a Tuesday
   EXPECT_EQ(Reg(CMOS_REG_HOURS), 0x00);      // 24-hour mode by default (B = 0x02)
   SetReg(CMOS_REG_B, 0x00);                  // 12-hour mode
   struct {
      int hour;
      uint8_t reg;
   } hours[] = {{0, 0x12}, {1, 0x01}, {11, 0x11}, {12, 0x92}, {13, 0x81}, {23, 0x91}};
   for (auto h : hours) {
      SetGuestTime(At(2024, 3, 5, h.hour, 30, 10));
      EXPECT_EQ(Reg(CMOS_REG_HOURS), h.reg) << h.hour;
   }
   SetReg(CMOS_REG_B, CMOS_B_24HOUR);
   SetGuestTime(At(2024, 3, 5, 13, 30, 10));
   EXPECT_EQ(Reg(CMOS_REG_SECONDS), 0x10);
   EXPECT_EQ(Reg(CMOS_REG_MINUTES), 0x30);
   EXPECT_EQ(Reg(CMOS_REG_HOURS), 0x13);
   EXPECT_EQ(Reg(CMOS_REG_DAY), 0x05);
   EXPECT_EQ(Reg(CMOS_REG_MONTH), 0x03);
   EXPECT_EQ(Reg(CMOS_REG_YEAR), 0x24);
   EXPECT_EQ(Reg(CMOS_REG_CENTURY), 0x20);

   /* The seconds write at second 10 moves the offset by +49. */
   SetReg(CMOS_REG_SECONDS, 0x59);
   EXPECT_EQ(dev_->s->timeOffset, 49);
   EXPECT_EQ(Entry(CMOS_ENTRY_OFFSET64, 8), std::string("\x31\0\0\0\0\0\0\0", 8));
   EXPECT_EQ(Reg(CMOS_REG_SECONDS), 0x59);
   /* A 12-hour hours write in 12-hour mode. */
   SetReg(CMOS_REG_B, 0x00);
   SetReg(CMOS_REG_HOURS, 0x92);
   EXPECT_EQ(Reg(CMOS_REG_HOURS), 0x92);
   SetReg(CMOS_REG_B, CMOS_B_24HOUR);
   EXPECT_EQ(Reg(CMOS_REG_HOURS), 0x12);
   /* Month 0x13 is not a month: January. */
   SetReg(CMOS_REG_MONTH, 0x13);
   EXPECT_EQ(Reg(CMOS_REG_MONTH), 0x01);
   SetReg(CMOS_REG_CENTURY, 0x21);
   EXPECT_EQ(Reg(CMOS_REG_YEAR), 0x24);
   EXPECT_EQ(Reg(CMOS_REG_CENTURY), 0x21);

   /* The weekday reads back as written and advances with the day. */
   SetReg(CMOS_REG_WEEKDAY, 3);
   EXPECT_EQ(Reg(CMOS_REG_WEEKDAY), 3);
   Advance(86400LL * 1000000);
   EXPECT_EQ(Reg(CMOS_REG_WEEKDAY), 4);
   /* A plain byte lands in the bank. */
   SetReg(0x40, 0x5A);
   EXPECT_EQ(Reg(0x40), 0x5A);
}

TEST_F(CmosTest, TheSetBitStopsTheClockWithoutSubtractingTheStoppedTime)
{
   SetGuestTime(At(2024, 3, 5, 10, 0, 0));
   SetReg(CMOS_REG_B, CMOS_B_24HOUR | CMOS_B_SET);
   Advance(30LL * 1000000);
   EXPECT_EQ(Reg(CMOS_REG_SECONDS), 0x00);
   SetReg(CMOS_REG_MINUTES, 0x05);            // set while stopped: relative to the stop
   SetReg(CMOS_REG_B, CMOS_B_24HOUR);
   EXPECT_EQ(Reg(CMOS_REG_MINUTES), 0x05);
   EXPECT_EQ(Reg(CMOS_REG_SECONDS), 0x30);    // host time + offset: the 30 s count
   EXPECT_EQ(LogText().find("unsupported bits"), std::string::npos);
   SetReg(CMOS_REG_B, CMOS_B_24HOUR | 0x05);
   EXPECT_NE(LogText().find("register B = 0x07 changes unsupported bits 0x05"),
             std::string::npos);
}

TEST_F(CmosTest, AlarmsFireOnTheVirtualClock)
{
   /* Every second with all three registers at 0xC0 or above. */
   SetGuestTime(At(2024, 3, 5, 6, 59, 50));
   SetReg(CMOS_REG_SECONDS_ALARM, 0xC0);
   SetReg(CMOS_REG_MINUTES_ALARM, 0xFF);
   SetReg(CMOS_REG_HOURS_ALARM, 0xC3);
   SetReg(CMOS_REG_B, CMOS_B_24HOUR | CMOS_B_ALARM_ENABLE);
   EXPECT_EQ(Alarms(), 0);
   Advance(1000000);
   EXPECT_EQ(Alarms(), 1);
   Advance(1000000);
   EXPECT_EQ(Alarms(), 2);
   for (int i = 0; i < 3; i++) {
      Advance(1000000);
   }
   EXPECT_EQ(Alarms(), 5);

   /* 07:00:00 today when it has not passed. */
   SetReg(CMOS_REG_B, CMOS_B_24HOUR);
   SetGuestTime(At(2024, 3, 5, 6, 59, 50));
   SetReg(CMOS_REG_SECONDS_ALARM, 0x00);
   SetReg(CMOS_REG_MINUTES_ALARM, 0x00);
   SetReg(CMOS_REG_HOURS_ALARM, 0x07);
   SetReg(CMOS_REG_B, CMOS_B_24HOUR | CMOS_B_ALARM_ENABLE);
   int before = Alarms();
   Advance(9 * 1000000);
   EXPECT_EQ(Alarms(), before);
   Advance(1000000);
   EXPECT_EQ(Alarms(), before + 1);

   /* Tomorrow once it has: a far alarm is looked at again after 2^31 - 1 us. */
   before = Alarms();
   SetGuestTime(At(2024, 3, 5, 7, 0, 5));
   SetReg(CMOS_REG_HOURS_ALARM, 0x07);
   EXPECT_EQ(dev_->alarmTime, At(2024, 3, 6, 7, 0, 0));
   Advance(0x7FFFFFFF);
   EXPECT_EQ(Alarms(), before);
   EXPECT_EQ(dev_->alarmTime, At(2024, 3, 6, 7, 0, 0));
   Advance((86395LL - 1) * 1000000 - 0x7FFFFFFF);
   EXPECT_EQ(Alarms(), before);
   Advance(1000000);
   EXPECT_EQ(Alarms(), before + 1);

   /* A stopped clock arms nothing. */
   SetReg(CMOS_REG_B, CMOS_B_24HOUR | CMOS_B_ALARM_ENABLE | CMOS_B_SET);
   EXPECT_EQ(dev_->alarmTime, 0);
}

TEST_F(CmosTest, TheInterruptEventPulsesLineEightOnlyWhenTheFlagWasClear)
{
   uint32_t pulses = Irq_PulseCount(CMOS_IRQ_LINE);
   dev_->s->pendingIrqFlags = 0xA0;
   ReplayEvent_Post(dev_->irqEvent, 0, 0);
   RunPoll();
   EXPECT_EQ(Irq_PulseCount(CMOS_IRQ_LINE), pulses + 1);
   EXPECT_EQ(dev_->s->mainBank[CMOS_REG_C], 0xA0);
   EXPECT_EQ(dev_->s->pendingIrqFlags, 0);
   dev_->s->pendingIrqFlags = 0x90;
   ReplayEvent_Post(dev_->irqEvent, 0, 0);
   RunPoll();
   EXPECT_EQ(Irq_PulseCount(CMOS_IRQ_LINE), pulses + 1);   // bit 7 was still set
   EXPECT_EQ(dev_->s->mainBank[CMOS_REG_C], 0xB0);
   dev_->s->mainBank[CMOS_REG_C] = 0;                       // the core's read of C
   dev_->s->pendingIrqFlags = 0x80;
   ReplayEvent_Post(dev_->irqEvent, 0, 0);
   RunPoll();
   EXPECT_EQ(Irq_PulseCount(CMOS_IRQ_LINE), pulses + 2);
}

TEST_F(CmosTest, TheUpperBankIsServedOnItsPortsAndKeptAcrossPowerOns)
{
   /* A fresh store: the upper bank is zero, the clock banks have their defaults. */
   EXPECT_EQ(dev_->s->mainBank[CMOS_REG_A], 0x26);
   EXPECT_EQ(dev_->s->mainBank[CMOS_REG_B], 0x02);
   EXPECT_EQ(dev_->s->mainBank[CMOS_REG_D], 0x80);
   EXPECT_EQ(Entry(CMOS_ENTRY_UPPER, 128), std::string(128, '\0'));
   EXPECT_NE(LogText().find("\"cmosHi\" cannot be read"), std::string::npos);
   for (uint32_t i = 0; i < 128; i++) {
      Out(CMOS_INDEX_PORT, 1, i | 0x80);
      ASSERT_EQ(In(CMOS_INDEX_PORT, 1), i);
      ASSERT_EQ(In(CMOS_DATA_PORT, 1), 0u);
   }
   Out(CMOS_INDEX_PORT, 1, 5);
   Out(CMOS_DATA_PORT, 1, 0xAB);
   EXPECT_EQ(In(CMOS_DATA_PORT, 1), 0xABu);
   EXPECT_EQ(In(CMOS_DATA_PORT, 2), 0xABu);
   EXPECT_EQ(In(CMOS_DATA_PORT, 4), 0xABu);
   SetReg(0x90, 0x77);                        // the core's view of the same image
   SetReg(0x40, 0x3C);
   SetReg(CMOS_REG_SECONDS, Reg(CMOS_REG_SECONDS) == 0x59 ? 0x00 : 0x59);
   int64_t offset = dev_->s->timeOffset;

   /* The next power-on finds them all. */
   Stop();
   Start();
   EXPECT_EQ(dev_->s->upperBank[5], 0xAB);
   EXPECT_EQ(dev_->s->upperBank[0x10], 0x77);
   EXPECT_EQ(dev_->s->mainBank[0x40], 0x3C);
   EXPECT_EQ(dev_->s->timeOffset, offset);
   EXPECT_EQ(dev_->s->layoutVersion, 4u);
   EXPECT_EQ(Entry(CMOS_ENTRY_VERSION, 4), std::string("\x04\0\0\0", 4));

   /* A stopped clock keeps its stop time and raw date across the power cycle. */
   SetGuestTime(At(2024, 3, 5, 10, 0, 0));
   SetReg(CMOS_REG_B, CMOS_B_24HOUR | CMOS_B_SET);
   int64_t frozen = dev_->frozenTime;
   Stop();
   Advance(60LL * 1000000);
   Start();
   EXPECT_EQ(dev_->frozenTime, frozen);
   EXPECT_EQ(Reg(CMOS_REG_HOURS), 0x10);
   EXPECT_EQ(Reg(CMOS_REG_MINUTES), 0x00);
}

/* ---- the layout upgrade, with lists authored for the test ---- */

const CmosField kFieldsA[] = {{0x40 * 8, 8, 0}, {0x41 * 8 + 3, 4, 0}, {0, CMOS_LIST_END, 0}};
const CmosCopy kCopyA[] = {{0x50 * 8, 8, 0, 0x40 * 8},
                           {0x51 * 8 + 1, 4, 0, 0x41 * 8 + 3},
                           {0x52 * 8, 3, 1, 5},
                           {0x60 * 8, 32, 0, 0x10 * 8},   // four whole bytes
                           {0xFF * 8, 8, 0, 0x40 * 8},    // the image's last byte
                           {0, CMOS_LIST_END, 0, 0}};
const CmosField kNewFieldsA[] = {{0x50 * 8, 8, 0}, {0xFF * 8, 8, 0}, {0, CMOS_LIST_END, 0}};
const CmosField kFieldsB[] = {{0x44 * 8, 16, 0}, {0, CMOS_LIST_END, 0}};
const CmosCopy kCopyB[] = {{0x54 * 8, 16, 0, 0x44 * 8}, {0, CMOS_LIST_END, 0, 0}};
const CmosLayoutLists kLists{kFieldsA, kCopyA, kNewFieldsA, kFieldsB, kCopyB, kNewFieldsA};

void
SealVariantA(uint8_t *image)
{
   uint16_t at = CMOS_AtChecksum(image);
   image[CMOS_AT_HIGH] = (uint8_t)(at >> 8);
   image[CMOS_AT_LOW] = (uint8_t)at;
   uint16_t crc = CMOS_FieldCrc(CMOS_CRC_SEED_A, kFieldsA, image);
   image[CMOS_CRC_A] = (uint8_t)crc;
   image[CMOS_CRC_A + 1] = (uint8_t)(crc >> 8);
}

TEST(CmosUpgrade, AVariantAImageConvertsWithChecksumsThatAgree)
{
   CMOS_SetLayoutLists(&kLists);
   uint8_t in[CMOS_IMAGE_SIZE] = {}, out[CMOS_IMAGE_SIZE];
   for (int i = 0x10; i < 0x2E; i++) {
      in[i] = (uint8_t)(i * 7);
   }
   in[0x40] = 0xC4;
   in[0x41] = 0x58;   // bits 3-6: 0xB
   SealVariantA(in);
   ASSERT_TRUE(CMOS_ConvertVariantA(in, out));
   EXPECT_EQ(out[0x50], 0xC4);
   EXPECT_EQ(out[0x51], 0xB << 1);
   EXPECT_EQ(out[0x52], 5);
   EXPECT_EQ(memcmp(out + 0x60, in + 0x10, 4), 0);
   EXPECT_EQ(out[0xFF], 0xC4);
   EXPECT_EQ(out[CMOS_AT_HIGH] << 8 | out[CMOS_AT_LOW], CMOS_AtChecksum(out));
   EXPECT_EQ(out[CMOS_CRC_B] | out[CMOS_CRC_B + 1] << 8,
             CMOS_FieldCrc(CMOS_CRC_SEED_NEW, kNewFieldsA, out));
   EXPECT_FALSE(CMOS_ConvertVariantB(in, out));

   /* A wrong AT checksum is never converted, whatever the CRC. */
   in[CMOS_AT_LOW] ^= 1;
   uint16_t crc = CMOS_FieldCrc(CMOS_CRC_SEED_A, kFieldsA, in);
   in[CMOS_CRC_A] = (uint8_t)crc;
   in[CMOS_CRC_A + 1] = (uint8_t)(crc >> 8);
   EXPECT_FALSE(CMOS_ConvertVariantA(in, out));

   /* The product's empty lists match nothing. */
   CMOS_SetLayoutLists(nullptr);
   in[CMOS_AT_LOW] ^= 1;
   EXPECT_FALSE(CMOS_ConvertVariantA(in, out));
   EXPECT_FALSE(CMOS_ConvertVariantB(in, out));
}

TEST(CmosUpgrade, AFieldInTheLastByteStaysInsideTheImage)
{
   /* Exactly 256 bytes on the heap: the sanitizer sees any access past them. */
   uint8_t *in = new uint8_t[CMOS_IMAGE_SIZE]();
   uint8_t *out = new uint8_t[CMOS_IMAGE_SIZE];
   in[0xFF] = 0xA5;
   EXPECT_EQ(CMOS_ReadField(in, 0xFF * 8, 8), 0xA5u);
   EXPECT_EQ(CMOS_ReadField(in, 0xFF * 8 + 4, 8), 0x0Au);   // bits past the end read 0
   const CmosField last[] = {{0xFF * 8, 8, 0}, {0, CMOS_LIST_END, 0}};
   uint16_t crc = CMOS_FieldCrc(1, last, in);
   EXPECT_NE(crc, 1);
   const CmosCopy copy[] = {{0xFF * 8 + 4, 8, 1, 0x3C}, {0, CMOS_LIST_END, 0, 0}};
   CMOS_CopyFields(copy, out, in);
   EXPECT_EQ(out[0xFF], 0xC0);   // the constant's low nibble; the rest is beyond the image
   delete[] in;
   delete[] out;
}

TEST_F(CmosTest, ALayoutThreeStoreIsUpgradedAndALayoutFourOneIsUntouched)
{
   Stop();
   NvramStore *store = NvramStore_Get();
   /* A layout-4 store is left as it is. */
   std::string mainBank = Entry(CMOS_ENTRY_MAIN, 128);
   EXPECT_TRUE(CMOS_UpgradeLayout(4, store));
   EXPECT_EQ(Entry(CMOS_ENTRY_MAIN, 128), mainBank);
   EXPECT_FALSE(CMOS_UpgradeLayout(2, store));

   uint8_t image[CMOS_IMAGE_SIZE] = {};
   image[0x20] = 9;
   image[0x40] = 0x33;
   SealVariantA(image);
   uint32_t three = 3;
   ASSERT_TRUE(NvramStore_WriteEntry(store, CMOS_ENTRY_MAIN, image, 128));
   ASSERT_TRUE(NvramStore_WriteEntry(store, CMOS_ENTRY_UPPER, image + 128, 128));
   ASSERT_TRUE(NvramStore_WriteEntry(store, CMOS_ENTRY_VERSION, &three, 4));
   CMOS_SetLayoutLists(&kLists);
   Start();
   EXPECT_EQ(dev_->s->mainBank[0x50], 0x33);
   EXPECT_EQ(dev_->s->upperBank[0x7F], 0x33);
   EXPECT_EQ(Entry(CMOS_ENTRY_VERSION, 4), std::string("\x04\0\0\0", 4));

   /* Without the lists, a layout-3 store is recreated with the message. */
   Stop();
   ASSERT_TRUE(NvramStore_WriteEntry(store, CMOS_ENTRY_VERSION, &three, 4));
   CMOS_SetLayoutLists(nullptr);
   posted.clear();
   Start();
   bool messaged = false;
   for (const ConfigPosted &p : posted) {
      messaged = messaged || p.id.find("msg.cmos.layout") != std::string::npos;
   }
   EXPECT_TRUE(messaged);
   EXPECT_EQ(dev_->s->mainBank[0x50], 0);
   EXPECT_EQ(dev_->s->mainBank[CMOS_REG_A], 0x26);
}

}  // namespace
