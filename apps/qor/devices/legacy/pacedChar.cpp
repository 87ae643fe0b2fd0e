/*
 * pacedChar.cpp --
 *
 *    The paced character back end (see pacedChar.h): the ring of host
 *    bytes, its refill from the host stream and its paced delivery to the
 *    device, with the control and status requests passed to the host.
 */
#include "qor/devices/legacy/pacedChar.h"

#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "platform/platHostChar.h"
#include "pollDefault/poll.h"
#include "qor/driver/driver.h"
#include "qor/devices/legacy/pacedCharConsts.h"
#include "qor/monitor/monitor.h"

static PacedCharClock pacedClock = nullptr;

void
PacedChar_SetClock(PacedCharClock clock)
{
   pacedClock = clock;
}

uint64_t
PacedChar_Now(void)
{
   return pacedClock != nullptr ? pacedClock() : Timer_GetCycles();
}

uint32_t
PacedChar_Buffered(const PacedCharBackend *b)
{
   int64_t n = (int64_t)b->writeIndex - (int64_t)b->readIndex;
   return (uint32_t)(n < 0 ? n + b->size : n);
}

/* The marker setting in the overrides layer (NULL clears it). */
static void
PacedSetMarker(const char *name)
{
   int previous = Config_SetCurrentLayer(CONFIG_LAYER_OVERRIDES);
   if (name != nullptr) {
      Config_SetString(name, "%s", PACEDCHAR_SETTING_MARKER);
   } else {
      Config_Unset("%s", PACEDCHAR_SETTING_MARKER);
   }
   Config_SetCurrentLayer(previous);
}

/* n bytes of the read buffer into the ring; an empty ring that fills starts its due time now. */
static void
PacedChar_Append(PacedCharBackend *b, size_t n)
{
   bool wasEmpty = PacedChar_Buffered(b) == 0;
   for (size_t i = 0; i < n; i++) {
      b->ring[b->writeIndex] = b->readBuffer[i];
      b->writeIndex = (b->writeIndex + 1) % b->size;
   }
   if (wasEmpty && PacedChar_Buffered(b) != 0) {
      b->due = PacedChar_Now();
   }
}

/* Reads the host stream until the ring is full or nothing waits; false on a read failure. */
static bool
PacedChar_Refill(PacedCharBackend *b)
{
   for (;;) {
      uint32_t free = b->limit - PacedChar_Buffered(b);
      if (free == 0) {
         return true;
      }
      size_t want = free < (uint32_t)PACEDCHAR_READ_SIZE ? free : (size_t)PACEDCHAR_READ_SIZE;
      int n = HostChar_Read(b->host, b->readBuffer, want);
      if (n < 0) {
         Log_Message("PacedChar: the host stream of %s failed.\n", b->device->name);
         return false;
      }
      if (n == 0) {
         return true;
      }
      PacedChar_Append(b, (size_t)n);
   }
}

bool
PacedChar_Read(PacedCharBackend *b, uint16_t *destination, size_t count, size_t *delivered)
{
   *delivered = 0;
   if (PacedChar_Buffered(b) == 0) {
      return true;
   }
   uint64_t now = PacedChar_Now();
   uint64_t allowed = now > b->due ? (now - b->due) / b->perChar : 0;
   if (allowed == 0) {
      return true;
   }
   size_t n = count < allowed ? count : (size_t)allowed;
   bool wasFull = PacedChar_Buffered(b) == b->limit;
   size_t copied = 0;
   while (copied < n) {
      if (PacedChar_Buffered(b) == 0) {
         if (!b->active) {
            break;
         }
         if (!PacedChar_Refill(b)) {
            return false;
         }
         if (PacedChar_Buffered(b) == 0) {
            break;
         }
      }
      destination[copied++] = b->ring[b->readIndex];
      b->readIndex = (b->readIndex + 1) % b->size;
   }
   if (copied == n) {
      b->due += (uint64_t)n * b->perChar;
      if (!wasFull && b->active && !PacedChar_Refill(b)) {
         return false;
      }
   } else if (wasFull && b->active && !PacedChar_Refill(b)) {
      return false;
   }
   *delivered = copied;
   return true;
}

void
PacedChar_DataDue(PacedCharBackend *b)
{
   if (PacedChar_Buffered(b) != 0 && PacedChar_Now() >= b->due + b->perChar &&
       b->device->dataDue != nullptr) {
      b->device->dataDue(b->device->data);
   }
}

void
PacedChar_SetRate(PacedCharBackend *b, uint64_t value)
{
   b->perChar = (uint64_t)((unsigned __int128)value * b->factor / 100);
   if (b->perChar == 0) {
      b->perChar = 1;
   }
}

bool
PacedChar_Query(PacedCharBackend *b, int request, uint32_t *answer)
{
   (void)request;
   if (!b->active) {
      *answer = 1;
      return true;
   }
   return HostChar_GetLines(b->host, answer) == 0;
}

void
PacedChar_Flush(PacedCharBackend *b)
{
   HostChar_Flush(b->host);
   b->readIndex = b->writeIndex = 0;
}

int32_t
PacedChar_SetControl(PacedCharBackend *b, int32_t value)
{
   b->controlValue = value;
   /* A tty applies its lines at once: the host's modes (0 now, 3 after output) are one here. */
   b->device->lines = (uint32_t)value;
   b->controlResult = HostChar_SetLines(b->host, (uint32_t)value) == 0 ? 0 : -1;
   if (!Monitor_IsReplaying() && b->device->control != nullptr) {
      b->device->control(b->device->data, b->controlResult);
   }
   return b->controlResult;
}

void
PacedChar_Reapply(PacedCharBackend *b)
{
   (void)PacedChar_SetControl(b, b->controlValue);
}

bool
PacedChar_SetActive(PacedCharBackend *b, bool on)
{
   if ((b->active != 0) == on) {
      return true;
   }
   b->active = on ? 1 : 0;
   if (on) {
      if (!PacedChar_Refill(b)) {
         return false;
      }
      if (b->device->status != nullptr) {
         b->device->status(b->device->data, b->device->name);
      }
   }
   PacedChar_Reapply(b);
   return true;
}

bool
PacedChar_HostData(PacedCharBackend *b, size_t count)
{
   if (count > sizeof b->readBuffer) {
      count = sizeof b->readBuffer;
   }
   PacedChar_Append(b, count);
   return PacedChar_Refill(b);
}

void
PacedChar_Poll(void *backend)
{
   PacedCharBackend *b = static_cast<PacedCharBackend *>(backend);
   int waiting = 0;
   if (b->host == nullptr || ioctl(HostChar_Handle(b->host), FIONREAD, &waiting) != 0) {
      waiting = 0;
   }
   if (b->device->event != nullptr) {
      b->device->event(b->device->data, b->handle, (uint32_t)waiting);
   }
}

int
PacedChar_Write(PacedCharBackend *b, const uint8_t *bytes, size_t count)
{
   return b->host != nullptr ? HostChar_Write(b->host, bytes, count) : -1;
}

static PollClassSet
PacedPollClasses(void)
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

static void
PacedOpsDataDue(PacedCharBackend *b)
{
   PacedChar_DataDue(b);
}

const char *
PacedChar_Open(PacedCharBackend *b, PacedCharDevice *device)
{
   char *marker = Config_GetStringOrNull(nullptr, "%s", PACEDCHAR_SETTING_MARKER);
   bool taken = marker != nullptr && marker[0] != '\0';
   if (taken) {
      Log_Message("PacedChar: %s is open already; %s cannot open.\n", marker, device->name);
   }
   free(marker);
   if (taken) {
      return nullptr;
   }
   memset(b, 0, sizeof *b);
   b->optionA = Config_GetBool(false, "%s", PACEDCHAR_SETTING_OPTION_A);
   b->optionB = Config_GetBool(true, "%s", PACEDCHAR_SETTING_OPTION_B);
   b->optionC = Config_GetLong(60, "%s", PACEDCHAR_SETTING_OPTION_C);
   b->ops = {PacedOpsDataDue,  PacedChar_SetRate, PacedChar_Query,     PacedChar_Flush,
             PacedChar_SetControl, PacedChar_Read, PacedChar_Close, PacedChar_SetActive,
             PacedChar_HostData, {nullptr, nullptr}};
   b->device = device;
   b->host = HostChar_Open(device->name);
   if (b->host == nullptr) {
      Log_Message("PacedChar: the host stream %s does not open.\n", device->name);
      return nullptr;
   }
   b->size = PACEDCHAR_RING_SIZE;
   b->limit = PACEDCHAR_RING_LIMIT;
   device->opened = 1;
   b->handle = HostChar_Handle(b->host);
   if (b->handle <= 0) {
      HostChar_Close(b->host, 0);
      b->host = nullptr;
      return nullptr;
   }
   b->perChar = 1;
   b->factor = PACEDCHAR_RATE_FACTOR;
   if (Poll_AddCallback(PacedPollClasses(), POLL_FLAG_PERIODIC, PacedChar_Poll, b,
                        POLL_REALTIME, 0, device->lock) != POLL_STATUS_OK) {
      HostChar_Close(b->host, 0);
      b->host = nullptr;
      return nullptr;
   }
   PacedSetMarker(device->name);
   return PACEDCHAR_NAME;
}

bool
PacedChar_Close(PacedCharBackend *b, int mode)
{
   Poll_RemoveCallback(PacedPollClasses(), POLL_FLAG_PERIODIC, PacedChar_Poll, b, POLL_REALTIME);
   if (b->host != nullptr) {
      HostChar_Close(b->host, mode);
      b->host = nullptr;
   }
   b->handle = 0;
   PacedSetMarker(nullptr);
   return true;
}
