/*
 * devStatus.h --
 *
 *    The device status list: one entry per device indicator (a disk, a
 *    floppy drive, a network adapter). Devices bump an entry's activity
 *    count or set its busy byte; a tick every 100,000 microseconds of the
 *    poll loop's clock turns each entry into a state (0 idle, 1 active, 2
 *    disabled) and publishes the states that changed under the VM's "led"
 *    subtree. Entries are published when added and withdrawn when removed.
 *
 *    Threads: the list changes on the poll loop's thread; devices may
 *    write busy and activity from any thread.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

enum {
   DEVSTATUS_IDLE = 0,
   DEVSTATUS_ACTIVE = 1,
   DEVSTATUS_DISABLED = 2,
   DEVSTATUS_TICK_US = 100000,
};

struct DevStatusEntry {
   uint32_t id;                     /* 1, 2, ... since the list was last empty */
   char *name;                      /* owned */
   char *text;                      /* owned */
   int kind;                        /* the indicator's kind ("led/dev/#/type" by index) */
   uint8_t reportedState;
   std::atomic<bool> enabled;       /* false: the state is 2 */
   std::atomic<bool> busy;          /* activity while the threshold is 0 */
   uint16_t threshold;              /* 0, or the events per tick that make the state 1 */
   std::atomic<uint32_t> activity;  /* events since the last tick */
   DevStatusEntry *next;
};

/* Registers the tick (periodic, no lock); true. */
bool DevStatus_Init(void);
/* Removes the tick and every entry. */
void DevStatus_Exit(void);
/* A new entry at the list's head, published; NULL when memory runs out. */
DevStatusEntry *DevStatus_Add(const char *name, const char *text, int kind, uint16_t threshold);
/* Unlinks, withdraws and frees the entry; one not in the list is ignored. */
void DevStatus_Remove(DevStatusEntry *entry);
/* Removes every entry; ids start at 1 again. */
void DevStatus_RemoveAll(void);
/* The entries in the order they were added. */
std::vector<DevStatusEntry *> DevStatus_List(void);
/* One activity event (devices). */
void DevStatus_Note(DevStatusEntry *entry);
/* The tick: publishes changed states and clears the counts (data unused). */
void DevStatus_Update(void *data);
