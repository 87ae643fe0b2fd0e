/*
 * soapRateMeter.cpp --
 *
 *    Transfer rate meters and bandwidth limiting. A meter keeps the bytes
 *    moved in a window and the rate over it; once the window holds more
 *    than SOAP_RATE_WINDOW_BYTES it is shortened to cover about that many
 *    bytes at the current rate, so the rate follows recent traffic. A
 *    transfer in a bandwidth group pauses its direction when its rate is
 *    above its share of the group's limit and is resumed by a one-shot
 *    poll callback.
 */
#include "soapclient/soapClientInt.h"

#include <sys/time.h>

int64_t
SoapNowUs(void)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

void
SoapRateMeter_Clear(SoapRateMeter *meter)
{
   *meter = SoapRateMeter{};
}

void
SoapRateMeter_Update(SoapRateMeter *meter, int64_t total)
{
   if (total < meter->lastTotal) {
      g_message("soapclient: byte count went back from %lld to %lld; meter cleared",
                (long long)meter->lastTotal, (long long)total);
      SoapRateMeter_Clear(meter);
      return;
   }
   int64_t now = SoapNowUs();
   if (now == 0) {
      g_message("soapclient: no time for the rate meter");
      return;
   }
   meter->nowUs = now;
   if (meter->windowStartUs == 0) {
      meter->windowStartUs = now;
   }
   meter->accumulated += total - meter->lastTotal;
   meter->lastTotal = total;
   int64_t window = now - meter->windowStartUs;
   if (window > 0) {
      meter->rate = meter->accumulated * 1000000 / window;
   }
   if (meter->accumulated > SOAP_RATE_WINDOW_BYTES - 1 && meter->rate > 0) {
      /* Keep a window of about SOAP_RATE_WINDOW_BYTES at the current rate. */
      int64_t span = (int64_t)SOAP_RATE_WINDOW_BYTES * 1000000 / meter->rate;
      if (span < window) {
         meter->windowStartUs = now - span;
         meter->accumulated = meter->rate * span / 1000000;
      }
   }
}

void
SoapBandwidthResume(void *data)
{
   SoapTransfer *t = static_cast<SoapTransfer *>(data);
   t->resumeArmed = false;
   t->pauseBits = 0;
   if (t->easy != NULL && t->state != SOAP_STATE_FINISHED) {
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
   }
}

size_t
SoapBandwidthLimit(SoapTransfer *t, int direction)
{
   SoapBandwidthGroup *group = t->group;
   if (group == NULL || group->limit[direction] <= 0) {
      return 0;
   }
   int64_t members = 0;
   for (SoapTransfer *m = group->first; m != NULL; m = m->nextInGroup) {
      if (m->pauseBits == 0 || m == t) {
         members++;
      }
   }
   int64_t share = group->limit[direction] / (members > 0 ? members : 1);
   const SoapRateMeter &meter = direction == 0 ? t->upload : t->download;
   if (share <= 0 || meter.rate <= share || t->resumeArmed) {
      return 0;
   }
   int64_t delayUs = (meter.rate - share) * 1000000 / share;
   delayUs = CLAMP(delayUs, 1000, 1000000);
   if (SoapPollAdd(0, SoapBandwidthResume, t, POLL_REALTIME, (intptr_t)delayUs) != 0) {
      g_error("soapclient: cannot register the resume callback");
   }
   t->resumeArmed = true;
   t->pauseBits |= direction == 0 ? SOAP_PAUSE_SEND : SOAP_PAUSE_RECV;
   return direction == 0 ? CURL_READFUNC_PAUSE : CURL_WRITEFUNC_PAUSE;
}

void
SoapTransferLeaveGroup(SoapTransfer *t)
{
   SoapBandwidthGroup *group = t->group;
   if (group == NULL) {
      return;
   }
   for (SoapTransfer **p = &group->first; *p != NULL; p = &(*p)->nextInGroup) {
      if (*p == t) {
         *p = t->nextInGroup;
         break;
      }
   }
   t->group = NULL;
   t->nextInGroup = NULL;
}

void
SoapTransfer_SetBandwidthGroup(SoapTransfer *t, SoapBandwidthGroup *group)
{
   SoapTransferLeaveGroup(t);
   if (group != NULL) {
      t->group = group;
      t->nextInGroup = group->first;
      group->first = t;
   }
}
