/*
 * iLibHandle.cpp --
 *
 *    The handle table of library handles (see iLibHandle.h): a 2048-bucket
 *    hash table keyed by the handle value, each record holding the object
 *    and its reference operations, under one recursive lock.
 */

#include "lib/tovi/iLibHandle.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/tovi/iLibFrame.h"
#include "misc/hashTable.h"
#include "platform/platError.h"
#include "sync/userlock.h"

namespace {

struct ILibHandleRecord {
   PlatHandle handle;
   void *object;
   ILibGetRefFn getRef;
   ILibPutFn put;
};

HashTable *handleTable = nullptr;
UserRecMutex handleLock;
ILibHandleEventFn eventMaker = nullptr;

void *
Key(PlatHandle handle)
{
   return (void *)(uintptr_t)handle;
}

/* Removing a record puts its object, wipes the record and frees it. */
void
FreeRecord(void *value)
{
   ILibHandleRecord *record = (ILibHandleRecord *)value;
   record->put(record->object);
   memset(record, 0, sizeof *record);
   free(record);
}

bool
IsPseudo(PlatHandle handle)
{
   return handle == PLAT_CURRENT_PROCESS || handle == PLAT_CURRENT_THREAD;
}

/* The record of a library handle, with the lock held by the caller. */
ILibHandleRecord *
FindRecord(PlatHandle handle)
{
   void *value = nullptr;
   if (handleTable == nullptr || IsPseudo(handle) ||
       !HashTable_Find(handleTable, Key(handle), &value)) {
      return nullptr;
   }
   return (ILibHandleRecord *)value;
}

/* Makes a record for object (a new reference) under handle, the lock held. */
bool
Insert(PlatHandle handle, void *object, ILibGetRefFn getRef, ILibPutFn put)
{
   ILibHandleRecord *record = (ILibHandleRecord *)calloc(1, sizeof *record);
   if (record == nullptr) {
      return false;
   }
   record->handle = handle;
   record->object = getRef(object);
   record->getRef = getRef;
   record->put = put;
   if (!HashTable_Add(handleTable, Key(handle), record)) {
      FreeRecord(record);
      return false;
   }
   return true;
}

}  // namespace

void
ILibHandle_Init(void)
{
   static std::once_flag once;
   std::call_once(once, [] {
      UserRecMutex_Init(&handleLock, 0);
      handleTable = HashTable_Alloc(2048, HASH_POINTER_KEY, FreeRecord);
   });
}

void
ILibHandle_SetEventMaker(ILibHandleEventFn maker)
{
   eventMaker = maker;
}

PlatHandle
ILibHandle_New(void *object, ILibGetRefFn getRef, ILibPutFn put)
{
   if (object == nullptr || getRef == nullptr || put == nullptr) {
      return 0;
   }
   ILibHandle_Init();
   PlatHandle event = (eventMaker != nullptr ? eventMaker : PlatEvent_Create)(true, false,
                                                                             nullptr);
   if (event == 0 || IsPseudo(event)) {
      ILIB_LOG(ILIB_LOG_ERROR, "Can't create a new TOVI handle.");
      if (event != 0) {
         PlatHandle_Close(event);
      }
      return 0;
   }
   UserRecMutex_Lock(&handleLock);
   bool ok = Insert(event, object, getRef, put);
   UserRecMutex_Unlock(&handleLock);
   if (!ok) {
      ILIB_LOG(ILIB_LOG_ERROR, "Can't create a new TOVI handle.");
      PlatHandle_Close(event);
      return 0;
   }
   ILIB_LOG(ILIB_LOG_INFO, "new handle 0x%x for object %p", event, object);
   return event;
}

bool
ILibHandle_IsValid(PlatHandle handle)
{
   if (IsPseudo(handle) || handleTable == nullptr) {
      return false;
   }
   UserRecMutex_Lock(&handleLock);
   bool found = FindRecord(handle) != nullptr;
   UserRecMutex_Unlock(&handleLock);
   return found;
}

void *
ILibHandle_GetObject(PlatHandle handle)
{
   if (handleTable == nullptr) {
      return nullptr;
   }
   UserRecMutex_Lock(&handleLock);
   ILibHandleRecord *record = FindRecord(handle);
   void *object = record != nullptr ? record->object : nullptr;
   UserRecMutex_Unlock(&handleLock);
   return object;
}

PlatHandle
ILibHandle_Duplicate(PlatHandle handle)
{
   if (handleTable == nullptr) {
      return 0;
   }
   UserRecMutex_Lock(&handleLock);
   PlatHandle copy = 0;
   ILibHandleRecord *record = FindRecord(handle);
   if (record != nullptr) {
      copy = PlatHandle_Duplicate(handle);
      if (copy == 0) {
         ILIB_LOG(ILIB_LOG_ERROR, "Can't duplicate a handle, handle leak?");
      } else if (!Insert(copy, record->object, record->getRef, record->put)) {
         ILIB_LOG(ILIB_LOG_ERROR, "Can't duplicate a handle, handle leak?");
         PlatHandle_Close(copy);
         copy = 0;
      }
   }
   UserRecMutex_Unlock(&handleLock);
   return copy;
}

void
ILibHandle_Close(PlatHandle handle)
{
   UserRecMutex_Lock(&handleLock);
   ILibHandleRecord *record = FindRecord(handle);
   if (record == nullptr) {
      UserRecMutex_Unlock(&handleLock);
      ILIB_LOG(ILIB_LOG_ERROR, "closing non-existant handle: 0x%x", handle);
      return;
   }
   bool closed = PlatHandle_Close(handle);
   ILIB_LOG(ILIB_LOG_INFO, "close handle 0x%x for object %p: %s", handle, record->object,
            closed ? "success" : "failure");
   HashTable_Remove(handleTable, Key(handle));
   UserRecMutex_Unlock(&handleLock);
}

bool
ILibHandleSetOrReset(bool set, PlatHandle handle)
{
   const char *what = set ? "set" : "reset";
   UserRecMutex_Lock(&handleLock);
   bool known = FindRecord(handle) != nullptr;
   bool result = false;
   if (known) {
      result = set ? PlatEvent_Set(handle) : PlatEvent_Reset(handle);
      if (!result) {
         ILIB_LOG(ILIB_LOG_ERROR, "Failed to %s handle: 0x%x, error 0x%08x", what, handle,
                  PlatError_GetLast());
      }
   }
   UserRecMutex_Unlock(&handleLock);
   if (!known) {
      ILIB_LOG(ILIB_LOG_ERROR, "%s for non-existant handle: 0x%x", what, handle);
   }
   return result;
}

bool
ILibHandle_Set(PlatHandle handle)
{
   return ILibHandleSetOrReset(true, handle);
}

void *
ILibHandle_ForEachObject(bool (*test)(void *object, void *data), void *data)
{
   if (handleTable == nullptr) {
      return nullptr;
   }
   struct Visit {
      bool (*test)(void *, void *);
      void *data;
      void *found;
   } visit = {test, data, nullptr};
   UserRecMutex_Lock(&handleLock);
   HashTable_ForEach(
      handleTable,
      [](const void *, void *value, void *clientData) -> int {
         Visit *v = (Visit *)clientData;
         ILibHandleRecord *record = (ILibHandleRecord *)value;
         if (v->test(record->object, v->data)) {
            v->found = record->object;
            return 1;
         }
         return 0;
      },
      &visit);
   UserRecMutex_Unlock(&handleLock);
   return visit.found;
}

void
ILibHandle_Reset(void)
{
   if (handleTable == nullptr) {
      return;
   }
   UserRecMutex_Lock(&handleLock);
   /* The events go with their records, so that a session leaves none behind. */
   HashTable_ForEach(
      handleTable,
      [](const void *, void *value, void *) -> int {
         PlatHandle_Close(((ILibHandleRecord *)value)->handle);
         return 0;
      },
      nullptr);
   HashTable_Clear(handleTable);
   UserRecMutex_Unlock(&handleLock);
}
