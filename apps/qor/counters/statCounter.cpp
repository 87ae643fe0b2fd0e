/*
 * statCounter.cpp --
 *
 *    The registry of named statistics counters (see statCounter.h): one
 *    list sorted by group, then name (byte-wise); each counter with a
 *    period of at least a second has a periodic callback of the main poll
 *    class that samples its getter or ends its period.
 *
 *    A listener list cannot forget an entry, so a source counter is fed
 *    through a link record that outlives it: removal only clears the
 *    link's counter, and a later notification finds nothing to count.
 */
#include "qor/counters/statCounter.h"

#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/state/checkpoint.h"
#include "qor/listenerList/listenerList.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Keeps named counters in one sorted list, each with a ring of period totals. Values enter through
// Sample, which asks a getter and closes the period at once, or through Increment, which adds
// notified amounts until PeriodEnd closes it. EndPeriod settles the running value, hands it to the
// publisher and opens the next slot; StatCounter_Query then reads running values, descriptions or
// past periods as text. The checkpoint device freezes flagged counters around a save and stores or
// restores their rings. The list, the freeze flag and the answer buffer are shared without a lock
// here.
struct StatCounterLink {
   StatCounter *counter;
};

// The history is a ring: current is the open slot, and the slots behind it hold finished periods.
// Both current and oldest stay within 0 to slots - 1, and history has exactly slots elements.
struct StatCounter {
   StatCounter *next;
   uint32_t flags;
   std::string group;
   std::string name;
   std::string description;
   int32_t attr1;
   int32_t attr2;
   std::vector<uint64_t> history;   /* slots = history length + 1 */
   // The value that a plain query and the publisher report: the last finished period's total, or
   // the sum of everything added when STATCOUNTER_ACCUMULATE is set.
   uint64_t running;
   int32_t current;
   int32_t slots;
   int32_t oldest;
   int32_t periodSeconds;
   // Kept as a pointer, not copied, so a caller's table must outlive the counter. An entry with a
   // null name ends it.
   const StatCounterColumn *columns;
   StatCounterGetter getter;
   int32_t attr;
   uintptr_t data;
   ListenerList *source;
   // Owned by gLinks; null for getter counters.
   StatCounterLink *link;
   int kind;                        /* 1 getter, 2 source object */
   bool polled;                     /* has its periodic callback */
};

namespace {

StatCounter *gCounters;
bool gFrozen;
// Holds the latest answer; the next query overwrites it.
char gAnswer[STATCOUNTER_ANSWER_SIZE];
StatCounterPublishFn gPublish;
/* Links of removed source counters: kept for the lists that still name them. */
std::vector<std::unique_ptr<StatCounterLink>> gLinks;

const StatCounterColumn kDefaultColumns[] = {
   {"value", StatCounter_HistoryValue},
   {nullptr, nullptr},
};

// Adding and removing a callback both take their flags from here, so the removal describes the
// same callback that was added.
int
PollFlags(const StatCounter *c)
{
   return POLL_FLAG_PERIODIC | (int)(c->flags & STATCOUNTER_SOURCE);
}

/* Only the counters saved in checkpoints stand still. */
bool
Frozen(const StatCounter *c)
{
   return gFrozen && (c->flags & STATCOUNTER_CHECKPOINT) != 0;
}

// Closes the open period. With three slots, current starts at 0 and oldest at 2; after two periods
// both are 2, the ring is full, and from then on they advance together, each new period replacing
// the oldest one.
void
EndPeriod(StatCounter *c)
{
   if (Frozen(c)) {
      return;
   }
   // Must happen before the slot is cleared below: with a history length of 0 the single slot is
   // reused at once, and running is all that remains. An accumulating counter already has the
   // amount from Add.
   if ((c->flags & STATCOUNTER_ACCUMULATE) == 0) {
      c->running = c->history[c->current];
   }
   if (gPublish != nullptr) {
      char text[STATCOUNTER_ANSWER_SIZE];
      snprintf(text, sizeof text, "%" PRIu64, c->running);
      gPublish(c->group.c_str(), c->name.c_str(), text);
   }
   if (c->current == c->oldest) {
      c->oldest = (c->oldest + 1) % c->slots;
   }
   c->current = (c->current + 1) % c->slots;
   // The slot may still hold a period from the previous round, and Add only adds to it.
   c->history[c->current] = 0;
}

// Periods of 5 and then 7 leave running at 12 with STATCOUNTER_ACCUMULATE, and at 7 without it.
void
Add(StatCounter *c, uint64_t value)
{
   if (Frozen(c)) {
      return;
   }
   c->history[c->current] += value;
   if ((c->flags & STATCOUNTER_ACCUMULATE) != 0) {
      c->running += value;
   }
}

void
Sample(void *data)
{
   STATS_MARK(STATS_SET_COUNTER_SAMPLE);
   StatCounter *c = static_cast<StatCounter *>(data);
   // The getter is called even while the counter is frozen; its value is then dropped.
   uint64_t value = c->getter(c->data);
   if (!Frozen(c)) {
      Add(c, value);
      EndPeriod(c);
   }
}

void
PeriodEnd(void *data)
{
   EndPeriod(static_cast<StatCounter *>(data));
}

// Listener of a source counter. It receives the link and not the counter, because the listener
// list may still call it after the counter has been deleted.
void
Increment(void *data, int32_t first, int32_t)
{
   StatCounter *c = static_cast<StatCounterLink *>(data)->counter;
   // A negative amount would turn into a huge unsigned one, so only positive amounts count.
   if (c != nullptr && first > 0) {
      Add(c, (uint64_t)first);
   }
}

StatCounter *
Find(const std::string &group, const std::string &name)
{
   for (StatCounter *c = gCounters; c != nullptr; c = c->next) {
      if (c->group == group && c->name == name) {
         return c;
      }
   }
   return nullptr;
}

// Splits at the first dot; a name without a dot finds nothing.
StatCounter *
FindFull(const char *fullName)
{
   const char *dot = strchr(fullName, '.');
   if (dot == nullptr) {
      return nullptr;
   }
   return Find(std::string(fullName, (size_t)(dot - fullName)), dot + 1);
}

bool
Before(const StatCounter *a, const StatCounter *b)
{
   int g = a->group.compare(b->group);
   return g < 0 || (g == 0 && a->name.compare(b->name) < 0);
}

// The part that both kinds of registration share: checks the name, builds the counter and links it
// in. The caller still has to set the kind and its getter or link before polling starts. Returns
// null for a malformed or duplicate name.
StatCounter *
Register(uint32_t flags, const char *description, int32_t attr1, int32_t attr2,
         int32_t historyLength, const StatCounterColumn *columns, int32_t periodSeconds,
         const char *fmt, va_list args)
{
   char full[STATCOUNTER_NAME_SIZE];
   int n = vsnprintf(full, sizeof full, fmt, args);
   // vsnprintf returns the length it needed, so a result of the buffer size or more means that the
   // name was cut.
   if (n < 0 || n >= (int)sizeof full) {
      Panic("StatCounter: a counter name longer than %d bytes.\n", STATCOUNTER_NAME_SIZE - 1);
   }
   const char *dot = strchr(full, '.');
   // Queries split the group at the first dot and read a second one as the start of the
   // description word, so a name containing a dot could not be asked for.
   if (dot == nullptr || strchr(dot + 1, '.') != nullptr) {
      Log_Message("StatCounter: \"%s\" is not a group and a name with one dot; not registered.\n",
                  full);
      return nullptr;
   }
   std::string group(full, (size_t)(dot - full)), name(dot + 1);
   if (Find(group, name) != nullptr) {
      Log_Message("StatCounter: \"%s\" is registered already.\n", full);
      return nullptr;
   }
   if (historyLength < 0) {
      historyLength = 0;
   }
   StatCounter *c = new StatCounter();
   c->flags = flags;
   c->group = group;
   c->name = name;
   c->description = description != nullptr ? description : "";
   c->attr1 = attr1;
   c->attr2 = attr2;
   c->slots = historyLength + 1;
   c->history.assign((size_t)c->slots, 0);
   c->running = 0;
   c->current = 0;
   // The slot that current reaches last, so current == oldest holds only once each slot has been
   // used.
   c->oldest = c->slots - 1;
   c->periodSeconds = periodSeconds;
   c->columns = columns != nullptr ? columns : kDefaultColumns;
   // Walks the links and not the nodes, so an insertion at the head needs no special case. The
   // order keeps a group's counters adjacent, which the list of groups in Answer relies on.
   StatCounter **p = &gCounters;
   while (*p != nullptr && Before(*p, c)) {
      p = &(*p)->next;
   }
   c->next = *p;
   *p = c;
   return c;
}

// Without a period of at least a second, or before the poll is up, the counter gets no callback;
// its periods then end only through StatCounter_EndPeriodNow.
void
StartPolling(StatCounter *c, PollerFunction fn)
{
   if (c->periodSeconds < 1 || !Poll_IsInitialized()) {
      return;
   }
   // The poll takes microseconds: a period of 1 becomes 1000000. Only a successful add sets
   // polled, so Destroy does not remove a callback that was not added.
   c->polled = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), PollFlags(c), fn, c,
                                POLL_REALTIME, (intptr_t)c->periodSeconds * 1000000,
                                nullptr) == POLL_STATUS_OK;
}

// The caller has already taken the counter out of the list.
void
Destroy(StatCounter *c)
{
   // The callback holds a bare pointer to the counter, so it has to go before the delete. The
   // function must match the one given to StartPolling for this kind.
   if (c->polled && Poll_IsInitialized()) {
      (void)Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), PollFlags(c),
                                c->kind == 1 ? Sample : PeriodEnd, c, POLL_REALTIME);
   }
   // The link itself stays in gLinks, since the listener list still holds its address.
   if (c->link != nullptr) {
      c->link->counter = nullptr;
   }
   delete c;
}

/* Removes every counter for which pick says so. */
template <typename Pick>
void
RemoveIf(Pick pick)
{
   // After a removal p stays where it is, as it now leads to the following counter; moving on
   // would skip that one.
   for (StatCounter **p = &gCounters; *p != nullptr;) {
      StatCounter *c = *p;
      if (pick(c)) {
         *p = c->next;
         Destroy(c);
      } else {
         p = &c->next;
      }
   }
}

/* Appends text to the answer; false when it does not fit. */
bool
Append(std::string *out, const std::string &text)
{
   // The >= reserves a byte for the terminator, so whatever is accepted here fits gAnswer uncut.
   if (out->size() + text.size() >= STATCOUNTER_ANSWER_SIZE) {
      return false;
   }
   *out += text;
   return true;
}

std::string
ColumnNames(const StatCounter *c)
{
   std::string names;
   for (const StatCounterColumn *col = c->columns; col->name != nullptr; col++) {
      names += col == c->columns ? "" : ",";
      names += col->name;
   }
   return names;
}

// Handles five forms: all groups, the names of one group, a counter's value, its description, and
// its history by a bracketed list. Returns 0 or an error code; after an error, out may hold a
// partial answer, which StatCounter_Query does not use.
int32_t
Answer(const char *query, std::string *out)
{
   std::string q = query != nullptr ? query : "";
   if (q == STATCOUNTER_WORD_ALL) {
      std::string last;
      bool first = true;
      for (StatCounter *c = gCounters; c != nullptr; c = c->next) {
         // Sorted order puts equal groups side by side, so comparing with the last one is enough
         // to list each group once.
         if (!first && c->group == last) {
            continue;
         }
         if (!Append(out, (first ? "" : ",") + c->group)) {
            return STATCOUNTER_ERR_TOO_LONG;
         }
         first = false;
         last = c->group;
      }
      return 0;
   }
   size_t dot = q.find('.');
   if (dot == std::string::npos) {
      return STATCOUNTER_ERR_MALFORMED;
   }
   std::string group = q.substr(0, dot), rest = q.substr(dot + 1);
   if (rest == STATCOUNTER_WORD_GROUP) {
      bool any = false;
      for (StatCounter *c = gCounters; c != nullptr; c = c->next) {
         if (c->group == group) {
            if (!Append(out, (any ? "," : "") + c->name)) {
               return STATCOUNTER_ERR_TOO_LONG;
            }
            any = true;
         }
      }
      return any ? 0 : STATCOUNTER_ERR_MALFORMED;
   }
   size_t bracket = rest.find('[');
   // The name ends at whichever comes first. npos is the largest value, so a missing bracket or
   // dot loses, and npos as the result means a plain name.
   size_t nameEnd = std::min(bracket, rest.find('.'));
   StatCounter *c = Find(group, rest.substr(0, nameEnd));
   if (c == nullptr) {
      return STATCOUNTER_ERR_MALFORMED;
   }
   if (nameEnd == std::string::npos) {
      return Append(out, std::to_string(c->running)) ? 0 : STATCOUNTER_ERR_TOO_LONG;
   }
   // The name ended at a dot, so the description word must be all that follows.
   if (nameEnd != bracket) {
      if (rest.substr(nameEnd + 1) != STATCOUNTER_WORD_DESC) {
         return STATCOUNTER_ERR_MALFORMED;
      }
      // For the up-time counter this gives "seconds since the power-on:0:0:0:1:value": two
      // attributes, no history, a period of one second and the default column.
      std::string line = c->description + ":" + std::to_string(c->attr1) + ":" +
                         std::to_string(c->attr2) + ":" + std::to_string(c->slots - 1) + ":" +
                         std::to_string(c->periodSeconds) + ":" + ColumnNames(c);
      return Append(out, line) ? 0 : STATCOUNTER_ERR_TOO_LONG;
   }
   if (rest.back() != ']') {
      return STATCOUNTER_ERR_MALFORMED;
   }
   // For "uptime[1,2]" the bracket is at 6 and the size is 11, so 3 characters from position 7 are
   // taken: "1,2".
   std::string list = rest.substr(bracket + 1, rest.size() - bracket - 2);
   std::vector<int32_t> indices;
   // An empty list skips the loop and answers with the column names alone. The <= allows one more
   // round after a trailing comma, where the empty item is reported as malformed.
   for (size_t at = 0; !list.empty() && at <= list.size();) {
      size_t comma = list.find(',', at);
      std::string item = list.substr(at, comma == std::string::npos ? std::string::npos
                                                                      : comma - at);
      char *end = nullptr;
      long v = item.empty() ? 0 : strtol(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0') {
         return STATCOUNTER_ERR_MALFORMED;
      }
      // Index 1 is the last finished period and the history length the furthest one. The open
      // period, index 0, cannot be asked for. The check is made on the long, before the narrowing
      // cast.
      if (v < 1 || v > c->slots - 1) {
         return STATCOUNTER_ERR_RANGE;
      }
      indices.push_back((int32_t)v);
      if (comma == std::string::npos) {
         break;
      }
      at = comma + 1;
   }
   if (!Append(out, ColumnNames(c))) {
      return STATCOUNTER_ERR_TOO_LONG;
   }
   for (int32_t i : indices) {
      // Until the ring is full, current equals the number of finished periods, and an index beyond
      // it falls back to the first one. With current at 1 and a history of 5, asking for 3 reads
      // index 1, which is slot 0.
      int32_t index = c->current >= i || c->current == c->oldest ? i : c->current;
      std::string values = ":";
      for (const StatCounterColumn *col = c->columns; col->name != nullptr; col++) {
         values += col == c->columns ? "" : ",";
         values += std::to_string(col->value(c, index));
      }
      if (!Append(out, values)) {
         return STATCOUNTER_ERR_TOO_LONG;
      }
   }
   return 0;
}

// Flagged counters stand still from the prepare phase until the resuming phase, so their values do
// not move while they are being saved.
int
DevicePhase(CheckpointCtx *ctx, void *)
{
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      gFrozen = true;
   } else if (ctx->phase == CHECKPOINT_PHASE_RESUMING) {
      gFrozen = false;
   }
   return 1;
}

/*
 * One counter's items: the layout word (28), its state (running value,
 * current slot, slot count, oldest slot: 20 bytes) and its history. A
 * restore that finds another layout or slot count keeps the counter as
 * it is (logged).
 */
constexpr uint32_t kCheckpointLayout = 28;

// Serves both directions: the same item calls write when saving and fill the locals when
// restoring. A restore changes the counter only after every item has been read and checked.
void
CounterCheckpoint(CheckpointCtx *ctx, StatCounter *c)
{
   std::string base = c->group + "." + c->name;
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t layout = kCheckpointLayout;
   if (!Checkpoint_Item32(ctx, (base + ".layout").c_str(), -1, -1, &layout) && !saving) {
      return;   /* not in this state: the counter stays as it is */
   }
   if (layout != kCheckpointLayout) {
      Log_Message("StatCounter: \"%s\" was saved with layout %u; not restored.\n", base.c_str(),
                  layout);
      return;
   }
   uint8_t state[20];
   int32_t current = c->current, slots = c->slots, oldest = c->oldest;
   memcpy(state, &c->running, 8);
   memcpy(state + 8, &current, 4);
   memcpy(state + 12, &slots, 4);
   memcpy(state + 16, &oldest, 4);
   if (!Checkpoint_Block(ctx, (base + ".state").c_str(), -1, -1, state, sizeof state, -1)) {
      if (!saving) {
         Log_Message("StatCounter: the state of \"%s\" cannot be read.\n", base.c_str());
      }
      return;
   }
   if (saving) {
      (void)Checkpoint_Block(ctx, (base + ".history").c_str(), -1, -1, c->history.data(),
                             c->history.size() * 8, -1);
      return;
   }
   uint64_t running;
   memcpy(&running, state, 8);
   memcpy(&current, state + 8, 4);
   memcpy(&slots, state + 12, 4);
   memcpy(&oldest, state + 16, 4);
   // The restored positions index the history vector, so they must lie within it, and the slot
   // count must match the size that this registration allocated.
   if (slots != c->slots || current < 0 || current >= slots || oldest < 0 || oldest >= slots) {
      Log_Warning("StatCounter: \"%s\" was saved with %d slots, it has %d; kept as it is.\n",
                  base.c_str(), slots, c->slots);
      return;
   }
   // Read into a separate vector, so that a failed read leaves the present history whole.
   std::vector<uint64_t> history(c->history.size(), 0);
   if (!Checkpoint_Block(ctx, (base + ".history").c_str(), -1, -1, history.data(),
                         history.size() * 8, -1)) {
      Log_Message("StatCounter: the history of \"%s\" cannot be read; kept as it is.\n",
                  base.c_str());
      return;
   }
   c->running = running;
   c->current = current;
   c->oldest = oldest;
   c->history = std::move(history);
}

int
DeviceCheckpoint(CheckpointCtx *ctx, void *)
{
   for (StatCounter *c = gCounters; c != nullptr; c = c->next) {
      if ((c->flags & STATCOUNTER_CHECKPOINT) != 0) {
         CounterCheckpoint(ctx, c);
      }
   }
   return 1;
}

// Lifts the freeze, because a device that goes away after the prepare phase gets no resuming phase
// to do it.
void
DeviceRemove(DeviceDesc *desc)
{
   gFrozen = false;
   Device_Free(desc);
}

}  // namespace

// Does nothing if the device is already registered, so repeated calls are harmless.
void
StatCounter_RegisterDevice(void)
{
   if (Device_FindByName(STATCOUNTER_DEVICE_NAME) != nullptr) {
      return;
   }
   // Zeroed memory leaves the callbacks that are not set below null.
   auto *desc = static_cast<DeviceDesc *>(calloc(1, sizeof(DeviceDesc)));
   if (desc == nullptr) {
      MEM_ALLOC_PANIC();
   }
   desc->name = STATCOUNTER_DEVICE_NAME;
   desc->remove = DeviceRemove;
   desc->checkpoint.phase = DevicePhase;
   desc->checkpoint.checkpoint = DeviceCheckpoint;
   Device_Register(desc);
}

void
StatCounter_UnregisterDevice(void)
{
   DeviceDesc *desc = Device_FindByName(STATCOUNTER_DEVICE_NAME);
   if (desc != nullptr) {
      Device_Unlink(desc);
   }
}

// Index 0 is the open period, 1 the one before it. The remainder of a negative number is negative
// in C++, hence the added slots: with 4 slots, current 1 and index 3, -2 becomes slot 2.
uint64_t
StatCounter_HistoryValue(const StatCounter *c, int32_t index)
{
   int32_t slot = ((c->current - index) % c->slots + c->slots) % c->slots;
   return c->history[(size_t)slot];
}

bool
StatCounter_RegisterGetter(uint32_t flags, const char *description, int32_t attr1,
                           int32_t attr2, int32_t historyLength, const StatCounterColumn *columns,
                           int32_t periodSeconds, StatCounterGetter getter, int32_t attr,
                           uintptr_t data, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   // The source flag is masked out so that StatCounter_RemoveSources does not pick getter
   // counters.
   StatCounter *c = Register(flags & ~STATCOUNTER_SOURCE, description, attr1, attr2,
                             historyLength, columns, periodSeconds, fmt, args);
   va_end(args);
   if (c == nullptr) {
      return false;
   }
   c->kind = 1;
   c->getter = getter;
   c->attr = attr;
   c->data = data;
   // The getter and its data have to be in place by now, since Sample uses them.
   StartPolling(c, Sample);
   // Gives the counter a value at once; otherwise a query would read 0 until the first period
   // ends. It takes effect only with a period of at least a second.
   if (periodSeconds >= 1 && (flags & STATCOUNTER_SAMPLE_NOW) != 0) {
      Sample(c);
   }
   return true;
}

bool
StatCounter_RegisterSource(uint32_t flags, const char *description, int32_t attr1,
                           int32_t attr2, int32_t historyLength, const StatCounterColumn *columns,
                           int32_t periodSeconds, ListenerList *source, const char *fmt, ...)
{
   if (source == nullptr) {
      return false;
   }
   va_list args;
   va_start(args, fmt);
   StatCounter *c = Register(flags | STATCOUNTER_SOURCE, description, attr1, attr2,
                             historyLength, columns, periodSeconds, fmt, args);
   va_end(args);
   if (c == nullptr) {
      return false;
   }
   c->kind = 2;
   c->source = source;
   StartPolling(c, PeriodEnd);
   // Each link is allocated separately, so its address stays valid when the vector grows; the
   // listener list keeps that address.
   gLinks.push_back(std::make_unique<StatCounterLink>(StatCounterLink{c}));
   c->link = gLinks.back().get();
   ListenerList_Add(source, Increment, c->link);
   return true;
}

// Sets the answer on failure too, to the text for the error. The text lives in the shared buffer
// and is valid until the next query; code may be null.
bool
StatCounter_Query(const char *query, const char **answer, int32_t *code)
{
   STATS_MARK(STATS_SET_COUNTER_QUERY);
   std::string out;
   int32_t rc = Answer(query, &out);
   const char *text = rc == 0                        ? out.c_str()
                      : rc == STATCOUNTER_ERR_TOO_LONG ? STATCOUNTER_TEXT_TOO_LONG
                      : rc == STATCOUNTER_ERR_RANGE    ? STATCOUNTER_TEXT_RANGE
                                                       : STATCOUNTER_TEXT_MALFORMED;
   snprintf(gAnswer, sizeof gAnswer, "%s", text);
   *answer = gAnswer;
   if (code != nullptr) {
      *code = rc;
   }
   return rc == 0;
}

bool
StatCounter_Remove(const char *fullName)
{
   StatCounter *target = FindFull(fullName);
   if (target == nullptr) {
      return false;
   }
   RemoveIf([target](const StatCounter *c) { return c == target; });
   return true;
}

// Removes only the counters flagged STATCOUNTER_GLOBAL; the others stay registered.
void
StatCounter_RemoveAll(void)
{
   RemoveIf([](const StatCounter *c) { return (c->flags & STATCOUNTER_GLOBAL) != 0; });
}

void
StatCounter_RemoveSources(void)
{
   RemoveIf([](const StatCounter *c) { return (c->flags & STATCOUNTER_SOURCE) != 0; });
}

// Sets the same flag as the checkpoint phases, so a later phase can override it. Counters without
// STATCOUNTER_CHECKPOINT keep running.
void
StatCounter_SetFrozen(bool frozen)
{
   gFrozen = frozen;
}

bool
StatCounter_IsFrozen(void)
{
   return gFrozen;
}

// Ends a period on demand, also for counters without a callback; a scheduled callback keeps its
// own timing. True means that the counter exists: a frozen one is left unchanged.
bool
StatCounter_EndPeriodNow(const char *fullName)
{
   StatCounter *c = FindFull(fullName);
   if (c == nullptr) {
      return false;
   }
   if (c->kind == 1) {
      Sample(c);
   } else {
      EndPeriod(c);
   }
   return true;
}

// Null stops publishing. The function runs inside EndPeriod, and the strings it gets are valid
// only during the call.
void
StatCounter_SetPublisher(StatCounterPublishFn publish)
{
   gPublish = publish;
}
