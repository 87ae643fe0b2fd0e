/*
 * cmos.cpp --
 *
 *    The clock device: guest time as an offset from the host's, the
 *    register reads and writes of the clock core, the alarm search, the
 *    interrupt event, the upper bank's ports, the NVRAM banks and the
 *    checkpoint (contract in cmos.h).
 */
#include "qor/devices/legacy/cmos.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "productState/productState.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/nvram.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/legacy/calendar.h"
#include "qor/devices/legacy/cmosUpgrade.h"
#include "qor/guestos/guestOS.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "user/msg.h"

namespace {

// Set by CMOS_Init and cleared by FreeDevice. The register functions use it without a test, so
// they need a device that has been set up.
CmosDevice *cmos = nullptr;

// Marks an offset that neither the store nor the configuration supplied; LoadOffset then computes
// a fresh one.
const int64_t kOffsetUnset = INT32_MIN;
const int64_t kUsPerSecond = 1000000;

int64_t
WallClock(void)
{
   return (int64_t)time(nullptr);
}

CmosHostClockFn hostClock = WallClock;

// Packed decimal to binary: 0x59 gives 5 * 10 + 9 = 59. The digits are not checked, so 0x0A gives
// 10.
uint8_t
Dec(uint8_t v)
{
   return (uint8_t)((v >> 4) * 10 + (v & 0xF));
}

uint8_t
Bcd(int32_t v)
{
   return (uint8_t)((v / 10) << 4 | (v % 10));
}

bool
Replaying(void)
{
   return ReplayLog_IsReplaying();
}

// A non-zero frozenTime means the clock is stopped, and the same second is returned until it is
// cleared. 0 means the clock runs with the host's.
int64_t
ReferenceTime(CmosDevice *d)
{
   return d->frozenTime != 0 ? d->frozenTime : CMOS_HostNow();
}

// Guest time is host time plus timeOffset, so setting the clock means changing the offset. While
// the clock runs, each call reads the host time anew; a caller that needs the date and its seconds
// to agree takes both from one call.
ClockDate
GuestDate(CmosDevice *d, int64_t *guestTime = nullptr)
{
   int64_t t = ReferenceTime(d) + d->s->timeOffset;
   if (guestTime != nullptr) {
      *guestTime = t;
   }
   ClockDate date;
   Time_SecondsToDate(t, &date);
   return date;
}

bool
TwentyFourHour(CmosDevice *d)
{
   return (d->s->mainBank[CMOS_REG_B] & CMOS_B_24HOUR) != 0;
}

/* The hour a register value means (register 4 and the hours alarm). */
int32_t
HourOf(CmosDevice *d, uint8_t v)
{
   // In 12-hour mode bit 7 marks the afternoon: 0x81 is 1 + 12 = 13. The two twelves are handled
   // apart, because the formula below would turn midnight (0x12) into 12 and noon (0x92) into 24.
   if (!TwentyFourHour(d)) {
      if (v == 0x12) {
         return 0;
      }
      if (v == 0x92) {
         return 12;
      }
   }
   return Dec(v & 0x3F) + ((v & 0x80) != 0 ? 12 : 0);
}

// The inverse of HourOf for hours 0 to 23. In 12-hour mode 0 gives 0x12, 9 gives 0x09, 12 gives
// 0x92 and 23 gives 0x11 | 0x80 = 0x91.
uint8_t
HourRegister(CmosDevice *d, int32_t hour)
{
   if (TwentyFourHour(d)) {
      return Bcd(hour);
   }
   if (hour == 0) {
      return 0x12;
   }
   if (hour < 12) {
      return Bcd(hour);
   }
   if (hour == 12) {
      return 0x92;
   }
   return (uint8_t)(Bcd(hour - 12) | 0x80);
}

void
CMOS_SaveOffset(CmosDevice *d)
{
   NvramStore *store = NvramStore_Get();
   if (store == nullptr) {
      return;
   }
   // The full offset and its low 32 bits go to separate entries, of which LoadOffset prefers the
   // wide one. A failed write is ignored, and the offset in memory stays in force.
   int64_t offset = d->s->timeOffset;
   uint32_t low = (uint32_t)offset;
   (void)NvramStore_WriteEntry(store, CMOS_ENTRY_OFFSET64, &offset, sizeof offset);
   (void)NvramStore_WriteEntry(store, CMOS_ENTRY_OFFSET32, &low, sizeof low);
}

void CMOS_AlarmCallback(void *context);

// Finds a coming guest second that matches the alarm registers and starts a one-shot timer for it,
// in place of the pending one. Instead of stepping through the seconds it tries a few candidates
// per field in rising order and takes the first that is not in the past.
void
CMOS_ArmAlarm(CmosDevice *d)
{
   CmosState *s = d->s;
   if (d->alarmTime != 0) {
      if (!Replaying()) {
         Timer_Cancel(CMOS_AlarmCallback, d, 0);
      }
      d->alarmTime = 0;
   }
   if ((s->mainBank[CMOS_REG_B] & CMOS_B_ALARM_ENABLE) == 0 || d->frozenTime != 0 ||
       Replaying()) {
      return;
   }
   // The search starts one second ahead of the guest's present time, so an alarm that has just
   // fired is not found again within its own second.
   int64_t next = CMOS_HostNow() + s->timeOffset + 1;
   ClockDate now;
   Time_SecondsToDate(next, &now);

   int32_t days[3], hours[3], minutes[3], seconds[2];
   int nd = 0, nh = 0, nm = 0, ns = 0;
   // The low six bits of register D are the day alarm, and 0 there means any day. The days tried
   // are then the 1st, today and tomorrow. Tomorrow may come out as day 32, which
   // Time_DateToSeconds carries into the next month.
   uint8_t dayAlarm = s->mainBank[CMOS_REG_D] & 0x3F;
   if (dayAlarm != 0) {
      days[nd++] = Dec(dayAlarm);
   } else {
      days[nd++] = 1;
      days[nd++] = now.day;
      days[nd++] = now.day + 1;
   }
   uint8_t h = s->mainBank[CMOS_REG_HOURS_ALARM];
   // Values from 0xC0 up match any hour, and minutes and seconds follow the same rule. Hour 0
   // serves a later day, the present hour a match still ahead in it, and the next hour a match
   // whose minute has already passed. At 23 the day has no next hour, so none is added.
   if (h < 0xC0) {
      hours[nh++] = TwentyFourHour(d) ? Dec(h) : HourOf(d, h);
   } else {
      hours[nh++] = 0;
      hours[nh++] = now.hour;
      if (now.hour <= 22) {
         hours[nh++] = now.hour + 1;
      }
   }
   uint8_t m = s->mainBank[CMOS_REG_MINUTES_ALARM];
   if (m < 0xC0) {
      minutes[nm++] = Dec(m);
   } else {
      minutes[nm++] = 0;
      minutes[nm++] = now.minute;
      if (now.minute <= 58) {
         minutes[nm++] = now.minute + 1;
      }
   }
   uint8_t sec = s->mainBank[CMOS_REG_SECONDS_ALARM];
   if (sec < 0xC0) {
      seconds[ns++] = Dec(sec);
   } else {
      // Two candidates are enough: the second of next itself already passes the test t >= next,
      // and a later minute starts at 0.
      seconds[ns++] = 0;
      seconds[ns++] = now.second;
   }

   // Say the guest's clock reads 10:15:29, day, hours and minutes are wildcards and the seconds
   // alarm is 0. next is then 10:15:30, the candidates up to 10:15:00 are past, and 10:16:00 is
   // found.
   int64_t found = 0;
   // The second round tries the following month. In December that is month 12, which
   // Time_DateToSeconds folds into January of the next year.
   for (int mo = 0; mo < 2 && found == 0; mo++) {
      for (int di = 0; di < nd && found == 0; di++) {
         for (int hi = 0; hi < nh && found == 0; hi++) {
            for (int mi = 0; mi < nm && found == 0; mi++) {
               for (int si = 0; si < ns && found == 0; si++) {
                  ClockDate c{};
                  c.year = now.year;
                  c.month = now.month + mo;
                  c.day = days[di];
                  c.hour = hours[hi];
                  c.minute = minutes[mi];
                  c.second = seconds[si];
                  int64_t t = Time_DateToSeconds(&c);
                  if (t >= next) {
                     found = t;
                  }
               }
            }
         }
      }
   }
   if (found == 0) {
      return;
   }
   // The 1 undoes the second added to next: from 10:15:29 to 10:16:00 it is 30 + 1 = 31 seconds.
   int64_t delay = (found - next + 1) * kUsPerSecond;
   // The cap is about 35 minutes and 47 seconds in microseconds. For an alarm further off the
   // callback comes early, finds alarmTime not yet reached and arms the timer again.
   if (delay > INT32_MAX) {
      delay = INT32_MAX;
   }
   d->alarmTime = found;
   Timer_Start(CMOS_AlarmCallback, d, delay, 0, d->desc.lock, 1);
}

void
CMOS_AlarmCallback(void *context)
{
   STATS_MARK(STATS_SET_CMOS_ALARM);
   CmosDevice *d = static_cast<CmosDevice *>(context);
   if ((d->s->mainBank[CMOS_REG_B] & CMOS_B_ALARM_ENABLE) == 0 || d->frozenTime != 0) {
      return;
   }
   // An early call, after a capped delay or a host clock set back, sends no message and goes
   // straight to the new search.
   if (d->alarmTime != 0 && CMOS_HostNow() + d->s->timeOffset >= d->alarmTime) {
      MonChannel_Send(d->channel, CMOS_MSG_ALARM, nullptr, 0, 0);
   }
   d->alarmTime = 0;   // the one-shot callback has run
   CMOS_ArmAlarm(d);
}

// Moves the flags collected in pendingIrqFlags into register C and pulses the interrupt line. A
// recording writes the stamp and then the flags to flagStream; a replay must read them in that
// same order, and the logged flags replace the pending ones.
void
CMOS_IrqEvent(ReplayToken token, const ReplayEventRecord *, void *context)
{
   CmosDevice *d = static_cast<CmosDevice *>(context);
   CmosState *s = d->s;
   uint8_t old = s->mainBank[CMOS_REG_C];
   uint8_t flags = s->pendingIrqFlags;
   if (ReplayLog_IsRecording()) {
      ReplayEvent_Log(token, 0, 0, 1);
      int64_t stamp = ReplayStamp_Get();
      (void)ReplayLog_Value(d->flagStream, &stamp, sizeof stamp);
      (void)ReplayLog_Value(d->flagStream, &flags, 1);
   } else if (Replaying()) {
      int64_t stamp = 0;
      if (ReplayLog_Value(d->flagStream, &stamp, sizeof stamp)) {
         ReplayStamp_Apply(stamp);
      }
      (void)ReplayLog_Value(d->flagStream, &flags, 1);
   }
   s->mainBank[CMOS_REG_C] |= flags;
   s->pendingIrqFlags = 0;
   Device_Synchronize();
   // old was taken before the new flags were added. If the interrupt flag was already set then, no
   // second pulse is sent.
   if ((old & CMOS_C_IRQ) == 0) {
      Irq_Pulse(CMOS_IRQ_LINE);
   }
}

// Serves the upper bank's two ports a byte at a time. A wider read is zeroed first and gets the
// answer in its first byte; a write uses the first byte alone.
int
UpperPorts(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction,
           void *value)
{
   STATS_MARK(STATS_SET_CMOS_PORT);
   CmosDevice *d = static_cast<CmosDevice *>(context);
   CmosState *s = d->s;
   uint32_t *v = static_cast<uint32_t *>(value);
   if (direction == IOPORT_DIR_READ) {
      if (size == 2) {
         *static_cast<uint16_t *>(value) = 0;
      } else if (size == 4) {
         *v = 0;
      }
      uint8_t byte = port == CMOS_INDEX_PORT ? s->upperIndex : s->upperBank[s->upperIndex];
      *static_cast<uint8_t *>(value) = byte;
   } else {
      uint8_t byte = *static_cast<uint8_t *>(value);
      if (port == CMOS_INDEX_PORT) {
         // The mask keeps the index within 0..127, so accesses through the data port need no check
         // of their own: writing 0x85 selects byte 5.
         s->upperIndex = byte & 0x7F;
      } else {
         s->upperBank[s->upperIndex] = byte;
      }
   }
   return 1;
}

/* A bank from the store, or its defaults written back; false when that write fails. */
bool
LoadBank(NvramStore *store, const char *entry, uint8_t *bank, bool clockDefaults)
{
   if (NvramStore_ReadEntry(store, entry, bank, CMOS_BANK_SIZE, true)) {
      return true;
   }
   Log_Warning("CMOS: the entry \"%s\" cannot be read; it starts from its defaults.\n", entry);
   CMOS_FreshBank(bank, clockDefaults);
   if (!NvramStore_WriteEntry(store, entry, bank, CMOS_BANK_SIZE)) {
      Log_Warning("CMOS: the entry \"%s\" cannot be written.\n", entry);
      return false;
   }
   return true;
}

// The offset that makes the guest's clock show t0. For a guest on local time the host's local date
// fields are converted back as if they were UTC, which adds the zone's difference: with t0 equal
// to now and a zone two hours ahead, the result is 7200. If the local date cannot be had, the
// clock is set as for a UTC guest.
int64_t
CMOS_InitialOffset(int64_t t0)
{
   int64_t now = CMOS_HostNow();
   if (Config_GetBoolGuestDefault(Main_GetVMMain(), CMOS_SETTING_KEEPS_UTC, false)) {
      return t0 - now;
   }
   time_t tt = (time_t)t0;
   struct tm local;
   if (localtime_r(&tt, &local) == nullptr) {
      return t0 - now;
   }
   ClockDate d{local.tm_sec, local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon,
               local.tm_year, 0, 0, 0};
   return Time_DateToSeconds(&d) - now;
}

bool
RestoringCheckpoint(void)
{
   VMMain *vm = Main_GetVMMain();
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   return vm != nullptr && !vm->noRestore && ctx != nullptr && ctx->restorePath != nullptr;
}

/* The layout version, upgraded; a store that cannot be kept is recreated. */
void
CheckLayout(CmosDevice *d, NvramStore *store)
{
   uint32_t version = 0;
   if (!NvramStore_ReadEntry(store, CMOS_ENTRY_VERSION, &version, sizeof version, true) ||
       !CMOS_UpgradeLayout(version, store)) {
      Msg_PostFmt(MSG_WARNING, CMOS_MSG_LAYOUT, ProductState_GetName());
      NvramStore_Recreate(store);
   }
   // The entry is read again because the upgrade or the recreation may have changed it. Zeroing
   // version first drops the number from the earlier read.
   version = 0;
   if (!NvramStore_ReadEntry(store, CMOS_ENTRY_VERSION, &version, sizeof version, true)) {
      NvramStore_Recreate(store);
   }
   d->s->layoutVersion = CMOS_LAYOUT_CURRENT;
   if (version != CMOS_LAYOUT_CURRENT) {
      (void)NvramStore_WriteEntry(store, CMOS_ENTRY_VERSION, &d->s->layoutVersion,
                                  sizeof d->s->layoutVersion);
   }
}

void
LoadOffset(CmosDevice *d, NvramStore *store)
{
   // A configured start time wins over the other sources. Without one (-1), a configured offset
   // comes first, then the stored 64-bit entry, then the 32-bit one, and last a fresh offset from
   // the host's clock.
   int64_t start = Config_GetInt64(-1, CMOS_SETTING_START_TIME);
   if (start == -1) {
      int64_t offset = kOffsetUnset;
      int32_t low;
      if (!NvramStore_ReadEntry(store, CMOS_ENTRY_OFFSET64, &offset, sizeof offset, true)) {
         // low is signed, so a negative offset survives the narrow entry: 0xFFFFF1F0 comes back as
         // -3600.
         offset = NvramStore_ReadEntry(store, CMOS_ENTRY_OFFSET32, &low, sizeof low, true)
                     ? (int64_t)low
                     : kOffsetUnset;
      }
      if (!Config_IsDefault(CMOS_SETTING_OFFSET)) {
         offset = Config_GetInt64(0, CMOS_SETTING_OFFSET);
      }
      d->s->timeOffset = offset == kOffsetUnset ? CMOS_InitialOffset(CMOS_HostNow()) : offset;
   } else {
      Log_Warning("CMOS: the clock starts at the configured time %lld.\n", (long long)start);
      d->s->timeOffset = CMOS_InitialOffset(start);
   }
   CMOS_SaveOffset(d);
}

/* The date in the raw (binary) bytes 0, 2, 4, 7, 8, 9 kept by a stopped clock. */
int64_t
RawBytesTime(const uint8_t *bank)
{
   // The month byte counts from 0 and the year byte from 1900, as CMOS_Teardown stores them.
   ClockDate date{bank[0], bank[2], bank[4], bank[7], bank[8], bank[9], 0, 0, 0};
   return Time_DateToSeconds(&date);
}

void
FreeDevice(CmosDevice *d)
{
   // The global is cleared before the memory goes, so CMOS_Get cannot return a freed device. The
   // shared state in d->s is not freed here.
   if (cmos == d) {
      cmos = nullptr;
   }
   free(d);
}

}  // namespace

CmosHostClockFn
CMOS_SetHostClock(CmosHostClockFn fn)
{
   CmosHostClockFn old = hostClock;
   // Null puts the wall clock back. The former function is returned so that a caller can restore
   // it.
   hostClock = fn != nullptr ? fn : WallClock;
   return old;
}

CmosDevice *
CMOS_Get(void)
{
   return cmos;
}

// Host seconds for the whole device. With a device present, a recording also logs the value to
// timeStream, and a replay returns the logged value without reading the host's clock.
int64_t
CMOS_HostNow(void)
{
   CmosDevice *d = cmos;
   if (d != nullptr && Replaying()) {
      uint32_t t = 0;
      (void)ReplayLog_Value(d->timeStream, &t, sizeof t);
      // The log holds 32 bits, widened here without a sign, so times up to 4294967295 (in the year
      // 2106) come back intact.
      return (int64_t)t;
   }
   int64_t now = hostClock();
   if (d != nullptr && ReplayLog_IsRecording()) {
      uint32_t low = (uint32_t)now;
      (void)ReplayLog_Value(d->timeStream, &low, sizeof low);
   }
   return now;
}

uint8_t
CMOS_ReadRegister(uint8_t reg)
{
   CmosDevice *d = cmos;
   CmosState *s = d->s;
   if (reg >= 0x80 || (reg >= CMOS_REG_A && reg <= CMOS_REG_D)) {
      Panic("CMOS: the clock core read register %u.\n", reg);
   }
   switch (reg) {
   case CMOS_REG_SECONDS:
      return Bcd(GuestDate(d).second);
   case CMOS_REG_MINUTES:
      return Bcd(GuestDate(d).minute);
   case CMOS_REG_HOURS:
      return HourRegister(d, GuestDate(d).hour);
   case CMOS_REG_WEEKDAY:
      // The bank byte holds the distance between the guest's weekday numbering and the calendar's,
      // not a weekday. On a Wednesday (3) a write of 1 stores (1 - 1 - 3) mod 7 = 4. Reading then
      // gives (4 + 3) % 7 + 1 = 1, and 2 on the next day.
      return (uint8_t)((s->mainBank[CMOS_REG_WEEKDAY] % 7 + GuestDate(d).weekday) % 7 + 1);
   case CMOS_REG_DAY:
      return Bcd(GuestDate(d).day);
   case CMOS_REG_MONTH:
      return Bcd(GuestDate(d).month + 1);
   case CMOS_REG_YEAR:
      return Bcd((int32_t)Time_Mod(GuestDate(d).year, 100));
   case CMOS_REG_CENTURY:
      // For 2024 the date's year is 124: the year register gives 124 mod 100 = 24 and this one 19
      // + 1 = 20. Floor division keeps the pair right before 1900 too: -1 gives 99 and 18.
      return Bcd(19 + (int32_t)Time_FloorDiv(GuestDate(d).year, 100));
   default:
      return s->mainBank[reg];
   }
}

void
CMOS_WriteRegister(uint8_t reg, uint8_t v)
{
   CmosDevice *d = cmos;
   CmosState *s = d->s;
   int64_t guest;
   switch (reg) {
   case CMOS_REG_SECONDS:
   case CMOS_REG_MINUTES:
   case CMOS_REG_HOURS: {
      // The write becomes a shift of the offset by the distance from the present field. At
      // 10:15:40 a write of 0x10 to the seconds adds 10 - 40 = -30.
      ClockDate now = GuestDate(d);
      if (reg == CMOS_REG_SECONDS) {
         s->timeOffset += Dec(v) - now.second;
      } else if (reg == CMOS_REG_MINUTES) {
         s->timeOffset += (int64_t)(Dec(v) - now.minute) * 60;
      } else {
         s->timeOffset += (int64_t)(HourOf(d, v) - now.hour) * 3600;
      }
      // The pending timer was computed with the old offset, so the search has to run again.
      CMOS_ArmAlarm(d);
      CMOS_SaveOffset(d);
      return;
   }
   case CMOS_REG_SECONDS_ALARM:
   case CMOS_REG_MINUTES_ALARM:
   case CMOS_REG_HOURS_ALARM:
   case CMOS_REG_D:
      s->mainBank[reg] = v;
      CMOS_ArmAlarm(d);
      return;
   case CMOS_REG_WEEKDAY:
      s->mainBank[reg] = (uint8_t)Time_Mod((int64_t)v - 1 - GuestDate(d).weekday, 7);
      return;
   case CMOS_REG_DAY:
   case CMOS_REG_MONTH:
   case CMOS_REG_YEAR:
   case CMOS_REG_CENTURY: {
      ClockDate date = GuestDate(d, &guest);
      ClockDate old = date;
      int32_t value = Dec(v);
      if (reg == CMOS_REG_DAY) {
         date.day = value;
      } else if (reg == CMOS_REG_MONTH) {
         // A month outside 1 to 12 is taken as January.
         date.month = value >= 1 && value <= 12 ? value - 1 : 0;
      } else if (reg == CMOS_REG_YEAR) {
         // A new year keeps the century and a new century keeps the year. In 2024 (124), year 0x25
         // gives 25 + 100 = 125, and century 0x19 gives 24 + 1900 - 1900 = 24.
         date.year = value + 100 * (int32_t)Time_FloorDiv(date.year, 100);
      } else {
         date.year = (int32_t)Time_Mod(date.year, 100) + value * 100 - 1900;
      }
      // guest is the time the old date was made from, so the difference moves the offset by
      // exactly the change of date. Writing the value already shown costs no store access.
      if (date.day != old.day || date.month != old.month || date.year != old.year) {
         s->timeOffset += Time_DateToSeconds(&date) - guest;
         CMOS_SaveOffset(d);
      }
      return;
   }
   case CMOS_REG_A:
      Panic("CMOS: the clock core wrote register A.\n");
   case CMOS_REG_C:
      return;
   case CMOS_REG_B: {
      uint8_t changed = v ^ s->mainBank[CMOS_REG_B];
      if ((changed & 5) != 0) {
         Log_Warning("CMOS: register B = 0x%02x changes unsupported bits 0x%02x.\n", v, changed);
      }
      // Setting this bit stops the clock at the present host second. Clearing it returns
      // frozenTime to 0, and ReferenceTime follows the host again.
      if ((changed & CMOS_B_SET) != 0) {
         d->frozenTime = (v & CMOS_B_SET) != 0 ? CMOS_HostNow() : 0;
      }
      s->mainBank[CMOS_REG_B] = v;
      if ((changed & 0xA0) != 0) {
         CMOS_ArmAlarm(d);
      }
      return;
   }
   default:
      /* mainBank and upperBank are one 256-byte image. */
      (reg < 0x80 ? s->mainBank[reg] : s->upperBank[reg - 0x80]) = v;
      return;
   }
}

// The body is two bytes, register and value; a read puts its answer in the second. Both known
// messages return 2, an unknown one 0.
uint32_t
CMOS_RegisterCall(void *, uint16_t code, void *body)
{
   uint8_t *b = static_cast<uint8_t *>(body);
   if (code == CMOS_MSG_READ) {
      b[1] = CMOS_ReadRegister(b[0]);
   } else if (code == CMOS_MSG_WRITE) {
      CMOS_WriteRegister(b[0], b[1]);
   } else {
      Log_Message("CMOS: unknown message %u from the clock core.\n", code);
      return 0;
   }
   return 2;
}

/* A 64-bit value with its 32-bit low half for older readers. */
static void
OffsetItems(CheckpointCtx *ctx, const char *name32, const char *name64, int64_t *value)
{
   uint32_t low = (uint32_t)*value;
   uint64_t wide = (uint64_t)*value;
   bool has32 = Checkpoint_Item32(ctx, name32, -1, -1, &low);
   bool has64 = Checkpoint_Item64(ctx, name64, -1, -1, &wide);
   // On restore the 64-bit item wins. The 32-bit one is widened with its sign, and with neither
   // present the value stays as it was.
   if (!Checkpoint_IsSaving(ctx)) {
      if (has64) {
         *value = (int64_t)wide;
      } else if (has32) {
         *value = (int32_t)low;
      }
   }
}

// The order matters: mainBank comes before the test of register B, which decides whether a frozen
// time belongs to the checkpoint, and the alarm is armed once both times are in place. What is
// kept is the offset, not the time, so a running clock follows the host's time after a restore.
int
CMOS_Checkpoint(CheckpointCtx *ctx, void *data)
{
   CmosDevice *d = static_cast<CmosDevice *>(data);
   CmosState *s = d->s;
   bool saving = Checkpoint_IsSaving(ctx);
   uint8_t header = (uint8_t)s->header0;
   if (Checkpoint_Item8(ctx, "header", -1, -1, &header) && !saving) {
      s->header0 = header;
   }
   Checkpoint_Item8(ctx, "upperIndex", -1, -1, &s->upperIndex);
   // UpperPorts indexes the bank without a check, so a restored index is masked here as well.
   s->upperIndex &= 0x7F;
   Checkpoint_Item8(ctx, "setting", -1, -1, &s->settingA);
   if (!Checkpoint_Block(ctx, "auxBank", -1, -1, s->auxBank, CMOS_BANK_SIZE, -1) && !saving) {
      (void)Checkpoint_Block(ctx, "bank2", -1, -1, s->auxBank, CMOS_BANK_SIZE, -1);
   }
   Checkpoint_Block(ctx, "mainBank", -1, -1, s->mainBank, CMOS_BANK_SIZE, -1);
   Checkpoint_Block(ctx, "upperBank", -1, -1, s->upperBank, CMOS_BANK_SIZE, -1);
   OffsetItems(ctx, "offset", "offset64", &s->timeOffset);
   Checkpoint_Item64(ctx, "sharedValue", -1, -1, d->sharedValue);
   if (ctx->kind != CHECKPOINT_KIND_SNAPSHOT_QUIET && ctx->kind != CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      if (!Checkpoint_Item64(ctx, "coreValue", -1, -1, &s->coreValue) && !saving) {
         s->coreValue = 0;
      }
   }
   if (!Checkpoint_Item32(ctx, "layoutVersion", -1, -1, &s->layoutVersion) && !saving) {
      s->layoutVersion = 0;
   }
   if ((s->mainBank[CMOS_REG_B] & CMOS_B_SET) != 0) {
      OffsetItems(ctx, "frozen", "frozen64", &d->frozenTime);
   } else if (!saving) {
      d->frozenTime = 0;
   }
   if (!saving) {
      CMOS_ArmAlarm(d);
   }
   return CHECKPOINT_DONE;
}

void
CMOS_Teardown(DeviceDesc *desc)
{
   // The cast needs desc to be the first member of CmosDevice.
   CmosDevice *d = reinterpret_cast<CmosDevice *>(desc);
   CmosState *s = d->s;
   if (s->alive != 0) {
      NvramStore *store = NvramStore_Get();
      if ((s->mainBank[CMOS_REG_B] & CMOS_B_SET) != 0) {
         ClockDate f;
         Time_SecondsToDate(d->frozenTime, &f);
         if (store != nullptr) {
            (void)NvramStore_WriteEntry(store, CMOS_ENTRY_FROZEN, &d->frozenTime,
                                        sizeof d->frozenTime);
         }
         // These bytes are plain binary, not packed decimal, and must be in place before the main
         // bank is written below. CMOS_Init rebuilds the frozen time from them when its own entry
         // cannot be read.
         s->mainBank[0] = (uint8_t)f.second;
         s->mainBank[2] = (uint8_t)f.minute;
         s->mainBank[4] = (uint8_t)f.hour;
         s->mainBank[7] = (uint8_t)f.day;
         s->mainBank[8] = (uint8_t)f.month;
         s->mainBank[9] = (uint8_t)f.year;
      }
      if (store != nullptr) {
         (void)NvramStore_WriteEntry(store, CMOS_ENTRY_AUX, s->auxBank, CMOS_BANK_SIZE);
         (void)NvramStore_WriteEntry(store, CMOS_ENTRY_MAIN, s->mainBank, CMOS_BANK_SIZE);
         (void)NvramStore_WriteEntry(store, CMOS_ENTRY_UPPER, s->upperBank, CMOS_BANK_SIZE);
         CMOS_SaveOffset(d);
         (void)NvramStore_WriteEntry(store, CMOS_ENTRY_VERSION, &s->layoutVersion,
                                     sizeof s->layoutVersion);
      }
      // The timer, the ports, the channel and the event were all given d, so they are shut down
      // before d is freed.
      Timer_Cancel(CMOS_AlarmCallback, d, 0);
      IOPort_Unregister(CMOS_INDEX_PORT, 2);
      MonChannel_Close(d->channel);
      ReplayEvent_Destroy(d->irqEvent);
      ReplayLog_CloseStream(d->timeStream);
      ReplayLog_CloseStream(d->flagStream);
      s->alive = 0;
   }
   Device_Cleanup(desc);
   FreeDevice(d);
}

void
CMOS_FreshBank(uint8_t bank[CMOS_BANK_SIZE], bool clockBank)
{
   memset(bank, 0, CMOS_BANK_SIZE);
   if (clockBank) {
      bank[CMOS_REG_A] = 0x26;
      bank[CMOS_REG_B] = 0x02;
      // 0x80 leaves the low six bits at 0, so a fresh bank has no day alarm.
      bank[CMOS_REG_D] = 0x80;
   }
}

bool
CMOS_Init(void)
{
   NvramStore *store = NvramStore_Get();
   if (store == nullptr) {
      Log_Warning("CMOS: there is no non-volatile memory store.\n");
      return false;
   }
   CmosDevice *d = static_cast<CmosDevice *>(calloc(1, sizeof *d));
   CmosState *s = static_cast<CmosState *>(SharedArea_AllocNamed(CMOS_SHARED_NAME, sizeof *s));
   uint64_t *value = static_cast<uint64_t *>(SharedArea_AllocNamed(CMOS_SHARED_VALUE_NAME, 8));
   if (d == nullptr || s == nullptr || value == nullptr) {
      Log_Warning("CMOS: no memory for the clock.\n");
      free(d);
      return false;
   }
   memset(s, 0, sizeof *s);
   d->s = s;
   d->sharedValue = value;
   d->timeStream = d->flagStream = REPLAYLOG_NO_STREAM;
   d->channel = MONCHANNEL_NONE;
   s->header1 = 0x7F;
   s->header3 = 0x839;
   s->settingA = Config_GetBool(true, CMOS_SETTING_CORE_A) ? 1 : 0;
   s->settingB = Config_GetBool(false, CMOS_SETTING_CORE_B) ? 1 : 0;
   d->desc.name = CMOS_DEVICE_NAME;
   d->desc.lock = Main_GetPollLock();
   d->desc.remove = CMOS_Teardown;
   d->desc.checkpoint.checkpoint = CMOS_Checkpoint;
   d->desc.moduleData = d;
   d->desc.checkpointSize = sizeof *s;
   cmos = d;
   IOPort_Register(CMOS_INDEX_PORT, UpperPorts, d, CMOS_DEVICE_NAME, 0, nullptr, d->desc.lock);
   IOPort_Register(CMOS_DATA_PORT, UpperPorts, d, CMOS_DEVICE_NAME, 0, nullptr, d->desc.lock);

   // A start that restores a checkpoint neither upgrades nor recreates the store; the version is
   // just set in memory.
   if (!RestoringCheckpoint()) {
      CheckLayout(d, store);
   } else {
      s->layoutVersion = CMOS_LAYOUT_CURRENT;
   }
   if (!LoadBank(store, CMOS_ENTRY_AUX, s->auxBank, true) ||
       !LoadBank(store, CMOS_ENTRY_MAIN, s->mainBank, true) ||
       !LoadBank(store, CMOS_ENTRY_UPPER, s->upperBank, false)) {
      // The ports already have d as their context, so they are given back before it is freed.
      IOPort_Unregister(CMOS_INDEX_PORT, 2);
      FreeDevice(d);
      return false;
   }
   LoadOffset(d, store);
   // This test needs the main bank loaded: its register B tells whether the clock was stopped when
   // the bank was saved.
   if ((s->mainBank[CMOS_REG_B] & CMOS_B_SET) != 0 &&
       !NvramStore_ReadEntry(store, CMOS_ENTRY_FROZEN, &d->frozenTime, sizeof d->frozenTime,
                             true)) {
      d->frozenTime = RawBytesTime(s->mainBank);
   }

   d->irqEvent = ReplayEvent_Create("cmos.irq");
   ReplayEvent_SetHandler(d->irqEvent, CMOS_IrqEvent, d);
   s->irqEvent = 1;
   d->timeStream = ReplayLog_OpenStream("cmos.time");
   d->flagStream = ReplayLog_OpenStream("cmos.irqFlags");
   s->alive = 1;
   d->channel = MonChannel_Open(CMOS_CHANNEL_NAME, 0);
   s->channel = d->channel;
   MonChannel_SetHandler(d->channel, CMOS_RegisterCall, d, d->desc.lock);
   Device_Register(&d->desc);

   int64_t periodMs = Config_GetLong(50, CMOS_SETTING_RATE_PERIOD);
   // Milliseconds to microseconds: the default of 50 gives 50 * 1000000 / 1000 = 50000.
   int64_t period = periodMs * kUsPerSecond / 1000;
   RateCounter_Init(&s->counters[0].counter, "cmos.periodic", period);
   RateCounter_Init(&s->counters[1].counter, "cmos.update", period);
   return true;
}
