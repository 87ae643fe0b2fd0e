/*
 * devStatus.cpp --
 *
 *    The device status list and its 100-millisecond tick (devStatus.h).
 *    The list itself changes under listLock (devices come and go on the
 *    poll loop's thread, the disk layer's threads only read it); busy and
 *    activity are atomics the devices write without it.
 */
#include "qor/deviceCore/devStatus.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "pollDefault/poll.h"
#include "qor/deviceCore/devStatusVmdb.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"

namespace {

std::mutex listLock;
DevStatusEntry *head = nullptr;   /* newest first */
uint32_t lastId = 0;
bool ticking = false;

void
FreeEntry(DevStatusEntry *e)
{
   free(e->name);
   free(e->text);
   delete e;
}

uint8_t
StateOf(DevStatusEntry *e)
{
   uint32_t count = e->activity.exchange(0);   /* cleared at every tick */
   if (!e->enabled.load()) {
      return DEVSTATUS_DISABLED;
   }
   if (e->threshold == 0) {
      return count != 0 || e->busy.load() ? DEVSTATUS_ACTIVE : DEVSTATUS_IDLE;
   }
   return count >= e->threshold ? DEVSTATUS_ACTIVE : DEVSTATUS_IDLE;
}

}  // namespace

bool
DevStatus_Init(void)
{
   if (!ticking) {
      ticking = Poll_AddEventCallback(DevStatus_Update, nullptr, true, DEVSTATUS_TICK_US,
                                      nullptr) == 0;
   }
   return true;
}

void
DevStatus_Exit(void)
{
   if (ticking) {
      Poll_RemoveEventCallback(DevStatus_Update, nullptr, true);
      ticking = false;
   }
   DevStatus_RemoveAll();
}

DevStatusEntry *
DevStatus_Add(const char *name, const char *text, int kind, uint16_t threshold)
{
   DevStatusEntry *e = new (std::nothrow) DevStatusEntry();
   if (e == nullptr) {
      return nullptr;
   }
   e->name = strdup(name != nullptr ? name : "");
   e->text = strdup(text != nullptr ? text : "");
   if (e->name == nullptr || e->text == nullptr) {
      FreeEntry(e);
      return nullptr;
   }
   e->kind = kind;
   e->threshold = threshold;
   e->enabled = true;
   e->busy = false;
   e->activity = 0;
   e->reportedState = DEVSTATUS_IDLE;
   {
      std::lock_guard<std::mutex> guard(listLock);
      e->id = ++lastId;
      e->next = head;
      head = e;
   }
   DevStatus_Publish(e->id, e->text, e->kind);
   return e;
}

void
DevStatus_Remove(DevStatusEntry *entry)
{
   if (entry == nullptr) {
      return;
   }
   bool found = false;
   {
      std::lock_guard<std::mutex> guard(listLock);
      for (DevStatusEntry **at = &head; *at != nullptr; at = &(*at)->next) {
         if (*at == entry) {
            *at = entry->next;
            found = true;
            break;
         }
      }
   }
   if (found) {
      DevStatus_Unpublish(entry->id);
      FreeEntry(entry);
   }
}

void
DevStatus_RemoveAll(void)
{
   DevStatusEntry *all;
   {
      std::lock_guard<std::mutex> guard(listLock);
      all = head;
      head = nullptr;
      lastId = 0;
   }
   while (all != nullptr) {
      DevStatusEntry *next = all->next;
      DevStatus_Unpublish(all->id);
      FreeEntry(all);
      all = next;
   }
}

std::vector<DevStatusEntry *>
DevStatus_List(void)
{
   std::vector<DevStatusEntry *> out;
   std::lock_guard<std::mutex> guard(listLock);
   for (DevStatusEntry *e = head; e != nullptr; e = e->next) {
      out.insert(out.begin(), e);
   }
   return out;
}

void
DevStatus_Note(DevStatusEntry *entry)
{
   if (entry != nullptr) {
      entry->activity.fetch_add(1);
   }
}

void
DevStatus_Update(void *)
{
   STATS_MARK(STATS_SET_DEV_STATUS_TICK);
   std::vector<std::pair<uint32_t, uint8_t>> changed;
   {
      std::lock_guard<std::mutex> guard(listLock);
      for (DevStatusEntry *e = head; e != nullptr; e = e->next) {
         uint8_t state = StateOf(e);
         if (state != e->reportedState) {
            e->reportedState = state;
            changed.emplace_back(e->id, state);
         }
      }
   }
   for (const auto &c : changed) {
      DevStatus_PublishState(c.first, c.second);
   }
}
