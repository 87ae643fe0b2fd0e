/*
 * soundFixture.h --
 *
 *    The fixture of the sound card's tests: the card on the PCI bus at a
 *    fixed I/O base, its steps on poll timers of the virtual clock, and a
 *    host back end "clock" that plays on that clock: it consumes playback
 *    at the stream's byte rate (what is queued follows from the clock),
 *    keeps every byte it was given in order, and serves capture from a
 *    test buffer at the stream's rate.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/audio/hostAudio.h"
#include "qor/devices/audio/soundDevice.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace soundTest {

inline constexpr uint16_t kBase = 0xC100;

struct ClockStream {
   bool capture;
   uint32_t byteRate;
   uint32_t frameBytes;
   int64_t last;
   uint64_t written;
   uint64_t consumed;
   uint64_t taken;
};

/* What the clock back end saw; reset by the fixture. */
struct ClockHost {
   bool refuseOpen = false;
   int opens = 0;
   int closes = 0;
   std::vector<uint8_t> played;
   std::vector<HostAudioFormat> formats;
   std::vector<uint8_t> captureData;   // served in a loop; empty: zeros
   size_t capturePos = 0;
   std::vector<std::string> posts;     // the messages posted to the user
};

inline ClockHost &
Host()
{
   static ClockHost host;
   return host;
}

inline void
Catch(ClockStream *s)
{
   int64_t now = Time_NowUs();
   uint64_t n = (uint64_t)(now - s->last) * s->byteRate / 1000000;
   if (n > 0) {
      s->last = now;
      s->consumed = std::min<uint64_t>(s->consumed + n, s->capture ? UINT64_MAX : s->written);
   }
}

inline void *
ClockOpen(bool capture, const HostAudioFormat *f)
{
   if (Host().refuseOpen) {
      return nullptr;
   }
   Host().opens++;
   Host().formats.push_back(*f);
   uint32_t fb = f->bits / 8 * f->channels;
   return new ClockStream{capture, f->rate * fb, fb, Time_NowUs(), 0, 0, 0};
}

inline void
ClockClose(void *stream)
{
   Host().closes++;
   delete static_cast<ClockStream *>(stream);
}

inline bool
ClockWrite(void *stream, const uint8_t *data, uint32_t len)
{
   ClockStream *s = static_cast<ClockStream *>(stream);
   Catch(s);
   Host().played.insert(Host().played.end(), data, data + len);
   s->written += len;
   return true;
}

inline uint32_t
ClockRead(void *stream, uint8_t *data, uint32_t room)
{
   ClockStream *s = static_cast<ClockStream *>(stream);
   Catch(s);
   uint64_t avail = s->consumed - s->taken;
   uint32_t n = (uint32_t)std::min<uint64_t>(avail, room);
   n -= n % s->frameBytes;
   for (uint32_t i = 0; i < n; i++) {
      ClockHost &h = Host();
      data[i] = h.captureData.empty() ? 0 : h.captureData[h.capturePos++ % h.captureData.size()];
   }
   s->taken += n;
   return n;
}

inline int
ClockQueued(void *stream)
{
   ClockStream *s = static_cast<ClockStream *>(stream);
   Catch(s);
   return s->capture ? (int)(s->consumed - s->taken) : (int)(s->written - s->consumed);
}

inline const HostAudioBackend kClockBackend = {"clock", ClockOpen, ClockClose, ClockWrite,
                                               ClockRead, ClockQueued};

inline void
CapturePost(int, const char *id, const char *text)
{
   Host().posts.push_back(std::string(id != nullptr ? id : "") + "|" +
                          (text != nullptr ? text : ""));
}

class SoundTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Host() = ClockHost{};
      HostAudio_RegisterBackend(&kClockBackend);
      Msg_GetHandlers(&savedMsg_);
      MsgCallback cb = savedMsg_;
      cb.post = CapturePost;
      Msg_SetHandlers(&cb);
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      Msg_SetHandlers(&savedMsg_);
      HostAudio_UnregisterBackend(&kClockBackend);
      DeviceHarness::TearDown();
   }
   bool Posted(const std::string &part) const
   {
      for (const std::string &p : Host().posts) {
         if (p.find(part) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   MsgCallback savedMsg_{};
   /* Loads the settings, guest RAM and the bus, and creates the card at kBase. */
   void Start(const std::string &settings = "")
   {
      std::string lines = settings;
      if (settings.find("sound.hostBackend") == std::string::npos) {
         lines += "sound.hostBackend = \"clock\"\n";
      }
      /* The host's own mixer stays untouched: a device without mixer elements. */
      lines += "sound.hostMixer = \"null\"\n";
      if (settings.find("sound.noWorkerThreads") == std::string::npos) {
         lines += "sound.noWorkerThreads = \"TRUE\"\n";
      }
      LoadSettings(lines);
      SetUpRam(16);
      ASSERT_TRUE(CreatePciBus());
      ASSERT_TRUE(SoundDevice_Create(&d_));
      MapWindow();
   }
   void MapWindow()
   {
      uint32_t key = PciFunc_Key(d_->function);
      bus_ = key >> 8;
      slot_ = (key >> 3) & 31;
      ConfigWrite(bus_, slot_, 0, 0x10, 4, kBase);
      ConfigWrite(bus_, slot_, 0, 0x04, 2, 5);
   }
   uint32_t Line() const { return Irq_FunctionLevel(d_->function); }
   uint32_t Rd(uint32_t off, uint32_t size = 4) { return In((uint16_t)(kBase + off), size); }
   void Wr(uint32_t off, uint32_t value, uint32_t size = 4)
   {
      Out((uint16_t)(kBase + off), size, value);
   }
   void SrcWrite(uint32_t address, uint32_t value)
   {
      Wr(0x10, address << 25 | 1u << 24 | (value & 0xFFFF));
   }
   /* Programs a playback rate through DAC1's (base 0x70) or DAC2's (0x74) SRC registers. */
   void SetPlaybackRate(uint32_t srcBase, uint32_t intRegs, uint32_t frac)
   {
      SrcWrite(srcBase + 1, intRegs);
      SrcWrite(srcBase + 3, frac);
   }
   void Set44100(uint32_t srcBase = 0x70) { SetPlaybackRate(srcBase, 0x3800, 0x5999); }
   void Set22050(uint32_t srcBase = 0x70) { SetPlaybackRate(srcBase, 0x1C00, 0x2CCC); }
   /* The frame registers of DAC1 (page 0xC at 0x30) or the ADC (page 0xD at 0x30). */
   void SetFrame(uint32_t page, uint32_t address, uint32_t longwords, uint32_t position = 0)
   {
      Wr(0x0C, page);
      Wr(0x30, address);
      Wr(0x34, position << 16 | (longwords - 1));
   }
   /* Serial control: formats, interrupt enables of all three channels. */
   void SetSerial(uint32_t dac1Mode, uint32_t adcMode = 0)
   {
      serial_ = (dac1Mode & 3) | (adcMode & 3) << 4 | 0x0700;
      Wr(0x20, serial_);
   }
   /* The guest's interrupt service: acknowledges every pending bit and re-enables. */
   void Acknowledge()
   {
      Wr(0x20, serial_ & ~0x0700u);
      Wr(0x20, serial_);
   }
   int StepsUntil(int64_t us, bool acknowledge)
   {
      int irqs = 0;
      int64_t end = Now() + us;
      while (Now() < end) {
         int64_t next = Timer_TimeToNext();
         if (next < 0) {
            break;
         }
         int64_t step = std::min<int64_t>(std::max<int64_t>(next, 1), end - Now());
         Advance(step);
         if ((Rd(0x04) & SOUND_STATUS_PENDING) != 0) {
            irqs++;
            if (acknowledge) {
               Acknowledge();
            }
         }
      }
      return irqs;
   }

   SoundDevice *d_ = nullptr;
   uint32_t bus_ = 0, slot_ = 0;
   uint32_t serial_ = 0;
};

}  // namespace soundTest
