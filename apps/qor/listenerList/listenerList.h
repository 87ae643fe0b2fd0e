/*
 * listenerList.h --
 *
 *    A small publish-subscribe helper: an owner creates a list, other
 *    modules add callbacks to it, and the owner notifies every callback with
 *    two integers. Every list is also kept on one process-wide list of lists
 *    so that shutdown can destroy them together (ListenerList_DestroyAll).
 *
 *    Entries are added at the head, so a notification calls the newest
 *    entry first. Running out of memory stops the process. The lists are
 *    not locked: they belong to the VM process's main thread.
 */
#pragma once

#include <cstdint>

typedef void (*ListenerListFn)(void *data, int32_t first, int32_t second);

struct ListenerListEntry;

struct ListenerList {
   ListenerListEntry *head;  /* newest entry first */
   ListenerList *nextList;   /* link on the process-wide list of lists */
};

/* A new empty list, put at the head of the process-wide list. */
ListenerList *ListenerList_Create(void);

/* Adds (callback, data) at the head of list; always true. */
bool ListenerList_Add(ListenerList *list, ListenerListFn callback, void *data);

/* Calls every entry's callback, newest first, with (data, first, second); null callbacks are skipped. */
void ListenerList_Notify(ListenerList *list, int32_t first, int32_t second);

/* Takes list off the process-wide list (when it is on it) and frees it with its entries. */
void ListenerList_Destroy(ListenerList *list);

/* Destroys every list on the process-wide list, head first. */
void ListenerList_DestroyAll(void);
