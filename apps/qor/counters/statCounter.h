/*
 * statCounter.h --
 *
 *    The registry of the VM process's named 64-bit statistics counters.
 *    A counter is named "group.name" and is fed either by a getter that
 *    the poll loop samples once a period or by a source object (a listener
 *    list: each notification adds its first argument, at least 1). It
 *    keeps a ring of per-period values (history length + 1 slots) and a
 *    running value, which it publishes as text at the end of each period,
 *    and answers text queries:
 *
 *       "all"                     the group names, once each, comma-separated
 *       "<group>.list"            the group's counter names
 *       "<group>.<name>"          the running value
 *       "<group>.<name>.desc"     description:attr1:attr2:history:period:columns
 *       "<group>.<name>[i,j,...]" the column names, then ":" and the columns'
 *                                 values for each index (1 <= i <= history)
 *
 *    Counters stand still (frozen) while a checkpoint operation of kind 1
 *    runs, until one of kind 5. Main thread only.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ListenerList;
struct StatCounter;

enum : uint32_t {
   STATCOUNTER_GLOBAL = 0x01,       /* removed by StatCounter_RemoveAll */
   STATCOUNTER_SOURCE = 0x02,       /* fed by a source object */
   STATCOUNTER_CHECKPOINT = 0x04,   /* saved in checkpoints, frozen with the others */
   STATCOUNTER_ACCUMULATE = 0x08,   /* the running value accumulates across periods */
   STATCOUNTER_SAMPLE_NOW = 0x10,   /* a getter sampled once at registration */
};

/* Query words, the answer's size and the error results. */
#define STATCOUNTER_WORD_ALL "all"
#define STATCOUNTER_WORD_GROUP "list"
#define STATCOUNTER_WORD_DESC "desc"
enum {
   STATCOUNTER_ANSWER_SIZE = 2048,
   STATCOUNTER_NAME_SIZE = 1024,
   STATCOUNTER_ERR_TOO_LONG = -1,
   STATCOUNTER_ERR_MALFORMED = -2,
   STATCOUNTER_ERR_RANGE = -3,
};
#define STATCOUNTER_TEXT_TOO_LONG "The answer does not fit."
#define STATCOUNTER_TEXT_MALFORMED "The query is malformed or names no counter."
#define STATCOUNTER_TEXT_RANGE "A history index is out of range."

typedef uint64_t (*StatCounterGetter)(uintptr_t data);
/* A column of the history answer: its value for the counter at history index. */
struct StatCounterColumn {
   const char *name;   /* NULL ends a table */
   uint64_t (*value)(const StatCounter *counter, int32_t index);
};

/* The value of slot index periods back from the current one (0 the current). */
uint64_t StatCounter_HistoryValue(const StatCounter *counter, int32_t index);

bool StatCounter_RegisterGetter(uint32_t flags, const char *description, int32_t attr1,
                                int32_t attr2, int32_t historyLength,
                                const StatCounterColumn *columns, int32_t periodSeconds,
                                StatCounterGetter getter, int32_t attr, uintptr_t data,
                                const char *fmt, ...) __attribute__((format(printf, 11, 12)));
bool StatCounter_RegisterSource(uint32_t flags, const char *description, int32_t attr1,
                                int32_t attr2, int32_t historyLength,
                                const StatCounterColumn *columns, int32_t periodSeconds,
                                ListenerList *source, const char *fmt, ...)
   __attribute__((format(printf, 9, 10)));

/*
 * Answers query into a buffer of the registry (valid until the next
 * query): true with the answer, or false with the error text; *code, when
 * given, gets 0 or the error result.
 */
bool StatCounter_Query(const char *query, const char **answer, int32_t *code = nullptr);

/* Removes the named counter ("group.name"); false when there is none. */
bool StatCounter_Remove(const char *fullName);
/* Removes every counter with STATCOUNTER_GLOBAL. */
void StatCounter_RemoveAll(void);
/* Removes every counter fed by a source object (the device's removal). */
void StatCounter_RemoveSources(void);

/*
 * The registry's device (STATCOUNTER_DEVICE_NAME), registered at power-on:
 * its checkpoint-phase callback freezes the counters when an operation
 * prepares (phase 1) and thaws them when the machine resumes (phase 5);
 * its removal at power-off thaws them too. Its checkpoint callback saves
 * and restores every counter with STATCOUNTER_CHECKPOINT (state and
 * history); a saved counter with another slot count is kept as it is.
 */
#define STATCOUNTER_DEVICE_NAME "statCounters"
void StatCounter_RegisterDevice(void);
/* Unlinks the device when it is still registered. */
void StatCounter_UnregisterDevice(void);

/* Counters stand still while frozen. */
void StatCounter_SetFrozen(bool frozen);
bool StatCounter_IsFrozen(void);

/* Ends the named counter's period now, as its poll callback does (tests). */
bool StatCounter_EndPeriodNow(const char *fullName);

/* Where a period's end publishes the value text (group, name, text); NULL: nowhere. */
typedef void (*StatCounterPublishFn)(const char *group, const char *name, const char *text);
void StatCounter_SetPublisher(StatCounterPublishFn publish);
