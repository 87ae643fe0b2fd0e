/*
 * soundTap.cpp --
 *
 *    The audio tap: a copy of the card's playback at one rate and layout,
 *    appended to a byte buffer that a consumer in the process takes
 *    (contract in soundDevice.h). The tap's lock guards its buffer and is
 *    taken after the device lock. A tap destroyed off the main thread is
 *    handed to the main thread, which uninstalls and frees it.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "qor/devices/audio/hostAudio.h"
#include "qor/devices/audio/soundDevice.h"
#include "qor/disk/disk.h"

namespace {

std::thread::id mainThread = std::this_thread::get_id();

void
DestroyOnMain(void *data)
{
   SoundTap *tap = static_cast<SoundTap *>(data);
   SoundDevice *dev = SoundDevice_Get();
   if (dev != nullptr) {
      UserRecMutex_Lock(&dev->lock);
   }
   {
      std::lock_guard<std::mutex> g(tap->lock);
      if (dev != nullptr && dev->tap == tap) {
         dev->tap = nullptr;
      }
      tap->bytes.clear();
      tap->bytes.shrink_to_fit();
   }
   if (dev != nullptr) {
      UserRecMutex_Unlock(&dev->lock);
   }
   delete tap;
}

}  // namespace

void
SoundTap_SetMainThread(void)
{
   mainThread = std::this_thread::get_id();
}

SoundTap *
SoundTap_Create(int rate, bool stereo, uint32_t word)
{
   SoundDevice *dev = SoundDevice_Get();
   if (dev == nullptr) {
      return nullptr;
   }
   SoundTap *tap = new SoundTap();
   tap->device = dev;
   tap->rate = rate;
   tap->stereo = stereo ? 1 : 0;
   tap->word = word;
   UserRecMutex_Lock(&dev->lock);
   dev->tap = tap;
   UserRecMutex_Unlock(&dev->lock);
   return tap;
}

void
SoundTap_Destroy(SoundTap *tap)
{
   if (tap == nullptr) {
      return;
   }
   if (std::this_thread::get_id() != mainThread) {
      Disk_PostToMain(DestroyOnMain, tap);
      return;
   }
   DestroyOnMain(tap);
}

void
SoundTap_Feed(SoundTap *tap, const SoundChannel *ch, const uint8_t *chunk, uint32_t len)
{
   std::vector<uint8_t> wide(len * 2);
   const uint8_t *data = chunk;
   uint32_t n = len;
   if (ch->bits == 8) {
      Pcm_Widen8To16(wide.data(), chunk, len);
      data = wide.data();
      n = len * 2;
   }
   std::vector<uint8_t> out;
   if (tap->stereo && !ch->stereo) {
      out.resize(n * 2);
      Pcm_MonoToStereo(out.data(), data, n);
   } else if (!tap->stereo && ch->stereo) {
      out.resize(n / 2);
      Pcm_StereoToMono(out.data(), data, n);
   } else {
      out.assign(data, data + n);
   }
   std::lock_guard<std::mutex> g(tap->lock);
   tap->bytes.insert(tap->bytes.end(), out.begin(), out.end());
}
