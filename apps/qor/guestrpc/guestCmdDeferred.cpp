/*
 * guestCmdDeferred.cpp --
 *
 *    The deferred command records, their completion through the command
 *    queue, and the deferred list.
 */
#include "qor/guestrpc/guestCmdDeferred.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"

#include "misc/panic.h"

#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

struct DeferredGuestCmd {
   GuestCmdStatus *status;
   GuestCmdDeferredFn done;
   void *data;
   char *listener;
   char *buffer;  // prefix and packet
   uint32_t length;
   uint64_t timeoutUs;
};

std::deque<DeferredGuestCmd *> gDeferred;

void
FreeDeferred(DeferredGuestCmd *d)
{
   free(d->buffer);
   free(d->listener);
   free(d);
}

void DeferralDone(void *data, uint16_t flags, int status, const char *answer, size_t length);

GuestCmdMsg *
Queue(DeferredGuestCmd *d)
{
   GuestCmdMsg *cmd = GuestCmd_Send(d->listener, d->buffer, d->length, DeferralDone, d,
                                    d->timeoutUs);
   if (cmd == nullptr) {
      // Not queued: it ends here, as a failure, so that it still ends once.
      GuestCmdDeferredFn done = d->done;
      void *data = d->data;
      FreeDeferred(d);
      done(false, data, nullptr, 0);
   }
   return cmd;
}

void
DeferralDone(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   auto *d = static_cast<DeferredGuestCmd *>(data);
   if (flags & GUESTCMD_RESET) {
      gDeferred.push_back(d);
      return;
   }
   GuestCmdStatus *record = d->status;
   GuestCmdDeferredFn done = d->done;
   void *doneData = d->data;
   FreeDeferred(d);
   if (done == nullptr) {
      NOT_IMPLEMENTED();
   }
   if (record != nullptr) {
      record->flags = flags;
      record->status = status;
   }
   done((flags & GUESTCMD_ANSWERED) && status == GUESTCMD_STATUS_OK, doneData, answer, length);
}

}  // namespace

GuestCmdMsg *
GuestCmd_SendDeferrable(const void *packet, size_t length, GuestCmdStatus *status,
                        GuestCmdDeferredFn done, void *data, uint64_t timeoutUs)
{
   size_t prefix = strlen(GUESTRPC_PACKET_PREFIX);
   if (status == nullptr || status->listener == nullptr || length > UINT32_MAX - prefix) {
      done(false, data, nullptr, 0);
      return nullptr;
   }
   auto *d = static_cast<DeferredGuestCmd *>(calloc(1, sizeof(DeferredGuestCmd)));
   char *buffer = static_cast<char *>(malloc(prefix + length + 1));
   char *listener = strdup(status->listener);
   if (d == nullptr || buffer == nullptr || listener == nullptr) {
      free(d);
      free(buffer);
      free(listener);
      done(false, data, nullptr, 0);
      return nullptr;
   }
   memcpy(buffer, GUESTRPC_PACKET_PREFIX, prefix);
   memcpy(buffer + prefix, packet, length);
   buffer[prefix + length] = '\0';
   *d = DeferredGuestCmd{status, done, data, listener, buffer,
                         static_cast<uint32_t>(prefix + length), timeoutUs};
   return Queue(d);
}

void
GuestCmd_ResendDeferred(void)
{
   std::deque<DeferredGuestCmd *> again;
   again.swap(gDeferred);  // a command deferred once more while resending waits for the next round
   while (!again.empty()) {
      DeferredGuestCmd *d = again.front();
      again.pop_front();
      Queue(d);
   }
}

void
GuestCmd_CancelDeferred(void)
{
   while (!gDeferred.empty()) {
      DeferredGuestCmd *d = gDeferred.front();
      gDeferred.pop_front();
      GuestCmdStatus *record = d->status;
      GuestCmdDeferredFn done = d->done;
      void *data = d->data;
      FreeDeferred(d);
      if (record != nullptr) {
         record->flags = GUESTCMD_SHUTDOWN;
         record->status = 1;
      }
      if (done == nullptr) {
         NOT_IMPLEMENTED();
      }
      done(false, data, nullptr, 0);
   }
}

void
GuestCmd_InitDeferred(void)
{
   gDeferred.clear();
}

size_t
GuestCmd_DeferredCount(void)
{
   return gDeferred.size();
}
