/*
 * ruxNotices.cpp --
 *
 *    The core's side of the automation server's notices (see
 *    ruxNotices.h): each is logged here and handed to what the server
 *    registered.
 */
#include "qor/ruxNotices/ruxNotices.h"

#include <atomic>

#include "log/log.h"

namespace {

std::atomic<const RuxServerNotices *> notices{nullptr};

}  // namespace

void
RuxServer_SetNotices(const RuxServerNotices *table)
{
   notices.store(table, std::memory_order_release);
}

void
RuxServer_ReportStateChange(int slot, int code, bool succeeded, int reason)
{
   Log_Message("RUX: state change kind %d state %d error %d.\n", slot, code, succeeded ? 0 : reason);
   const RuxServerNotices *table = notices.load(std::memory_order_acquire);
   if (table == nullptr) {
      Log_Message("RuxServer: nobody to tell\n");
      return;
   }
   table->stateChange(slot, code, succeeded, reason);
}

void
RuxServer_NotifySnapshot(int event)
{
   Log_Message("RUX: checkpoint event %d.\n", event);
   const RuxServerNotices *table = notices.load(std::memory_order_acquire);
   if (table != nullptr) {
      table->snapshotEvent(event);
   }
}
