/*
 * platMixer.cpp --
 *
 *    Mixer controls over ALSA's simple-mixer interface, with an in-memory
 *    line for every element the card lacks (contract in platMixer.h).
 */
#include "platform/platMixer.h"

#include <alsa/asoundlib.h>

#include "platform/platError.h"

namespace {

const char *const kElementNames[PLAT_MIXER_LINES] = {"Master", "PCM", "Line",
                                                     "CD",     "Mic", "Capture"};
const long kMemoryMax = 65535;

struct Line {
   snd_mixer_elem_t *elem;      // NULL: in memory
   bool capture;                // the element's capture side
   long min, max;
   long left, right;
   bool muted;
};

}  // namespace

struct PlatMixer {
   snd_mixer_t *handle;
   Line lines[PLAT_MIXER_LINES];
   int recordSource;
};

namespace {

void
FindElements(PlatMixer *m, const char *card)
{
   if (snd_mixer_open(&m->handle, 0) < 0) {
      m->handle = nullptr;
      return;
   }
   if (snd_mixer_attach(m->handle, card) < 0 ||
       snd_mixer_selem_register(m->handle, nullptr, nullptr) < 0 ||
       snd_mixer_load(m->handle) < 0) {
      snd_mixer_close(m->handle);
      m->handle = nullptr;
      return;
   }
   for (int i = 0; i < PLAT_MIXER_LINES; i++) {
      snd_mixer_selem_id_t *id;
      snd_mixer_selem_id_alloca(&id);
      snd_mixer_selem_id_set_name(id, kElementNames[i]);
      snd_mixer_elem_t *e = snd_mixer_find_selem(m->handle, id);
      if (e == nullptr) {
         continue;
      }
      Line &l = m->lines[i];
      if (snd_mixer_selem_has_playback_volume(e)) {
         snd_mixer_selem_get_playback_volume_range(e, &l.min, &l.max);
      } else if (snd_mixer_selem_has_capture_volume(e)) {
         snd_mixer_selem_get_capture_volume_range(e, &l.min, &l.max);
         l.capture = true;
      } else {
         continue;
      }
      if (l.max > l.min) {
         l.elem = e;
      } else {
         l.min = 0;
         l.max = kMemoryMax;
      }
   }
}

Line *
LineOf(PlatMixer *m, int line)
{
   if (m == nullptr || line < 0 || line >= PLAT_MIXER_LINES) {
      PlatError_SetLast(87);
      return nullptr;
   }
   return &m->lines[line];
}

}  // namespace

PlatMixer *
PlatMixer_Open(const char *card)
{
   PlatMixer *m = new PlatMixer{};
   m->recordSource = -1;
   for (Line &l : m->lines) {
      l.max = l.left = l.right = kMemoryMax;
   }
   if (card != nullptr) {
      FindElements(m, card);
   }
   return m;
}

void
PlatMixer_Close(PlatMixer *m)
{
   if (m == nullptr) {
      return;
   }
   if (m->handle != nullptr) {
      snd_mixer_close(m->handle);
   }
   delete m;
}

bool
PlatMixer_HasElement(const PlatMixer *m, int line)
{
   return m != nullptr && line >= 0 && line < PLAT_MIXER_LINES && m->lines[line].elem != nullptr;
}

void
PlatMixer_GetRange(const PlatMixer *m, int line, long *min, long *max)
{
   bool known = m != nullptr && line >= 0 && line < PLAT_MIXER_LINES;
   *min = known ? m->lines[line].min : 0;
   *max = known ? m->lines[line].max : kMemoryMax;
}

bool
PlatMixer_GetVolume(PlatMixer *m, int line, long *left, long *right)
{
   Line *l = LineOf(m, line);
   if (l == nullptr) {
      return false;
   }
   if (l->elem != nullptr) {
      snd_mixer_selem_channel_id_t fl = SND_MIXER_SCHN_FRONT_LEFT;
      snd_mixer_selem_channel_id_t fr = SND_MIXER_SCHN_FRONT_RIGHT;
      long a = l->left, b = l->right;
      if (l->capture) {
         snd_mixer_selem_get_capture_volume(l->elem, fl, &a);
         if (snd_mixer_selem_get_capture_volume(l->elem, fr, &b) < 0) {
            b = a;
         }
      } else {
         snd_mixer_selem_get_playback_volume(l->elem, fl, &a);
         if (snd_mixer_selem_get_playback_volume(l->elem, fr, &b) < 0) {
            b = a;
         }
      }
      l->left = a;
      l->right = b;
   }
   *left = l->left;
   *right = l->right;
   return true;
}

bool
PlatMixer_SetVolume(PlatMixer *m, int line, long left, long right)
{
   Line *l = LineOf(m, line);
   if (l == nullptr) {
      return false;
   }
   auto clamp = [l](long v) { return v < l->min ? l->min : v > l->max ? l->max : v; };
   l->left = clamp(left);
   l->right = clamp(right);
   if (l->elem != nullptr) {
      snd_mixer_selem_channel_id_t fl = SND_MIXER_SCHN_FRONT_LEFT;
      snd_mixer_selem_channel_id_t fr = SND_MIXER_SCHN_FRONT_RIGHT;
      if (l->capture) {
         snd_mixer_selem_set_capture_volume(l->elem, fl, l->left);
         snd_mixer_selem_set_capture_volume(l->elem, fr, l->right);
      } else {
         snd_mixer_selem_set_playback_volume(l->elem, fl, l->left);
         snd_mixer_selem_set_playback_volume(l->elem, fr, l->right);
      }
   }
   return true;
}

bool
PlatMixer_GetMute(PlatMixer *m, int line, bool *muted)
{
   Line *l = LineOf(m, line);
   if (l == nullptr) {
      return false;
   }
   if (l->elem != nullptr && !l->capture && snd_mixer_selem_has_playback_switch(l->elem)) {
      int on = 1;
      snd_mixer_selem_get_playback_switch(l->elem, SND_MIXER_SCHN_FRONT_LEFT, &on);
      l->muted = on == 0;
   }
   *muted = l->muted;
   return true;
}

bool
PlatMixer_SetMute(PlatMixer *m, int line, bool muted)
{
   Line *l = LineOf(m, line);
   if (l == nullptr) {
      return false;
   }
   l->muted = muted;
   if (l->elem != nullptr && !l->capture && snd_mixer_selem_has_playback_switch(l->elem)) {
      snd_mixer_selem_set_playback_switch_all(l->elem, muted ? 0 : 1);
   }
   return true;
}

int
PlatMixer_GetRecordSource(PlatMixer *m)
{
   return m != nullptr ? m->recordSource : -1;
}

bool
PlatMixer_SetRecordSource(PlatMixer *m, int line)
{
   Line *l = LineOf(m, line);
   if (l == nullptr) {
      return false;
   }
   m->recordSource = line;
   if (l->elem != nullptr && snd_mixer_selem_has_capture_switch(l->elem)) {
      snd_mixer_selem_set_capture_switch_all(l->elem, 1);
   }
   return true;
}
