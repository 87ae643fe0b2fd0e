/*
 * jniSubscription.cpp --
 *
 *    The weak references of the subscriptions made from Java. The library
 *    matches a cancel to its subscription by procedure and client data, so
 *    a cancel must hand back the very reference that subscribe gave: the
 *    binding keeps them in this table, its one shared state, under one
 *    lock. Nothing else is kept; a job's reference goes to the library
 *    alone. This file needs nothing of the binding but the bridge's
 *    procedure, so the bridge's benchmark links it beside jniEvent.cpp.
 *
 *    A reference leaves the table when the library no longer holds its
 *    subscription (a refused subscribe, a cancel), or when its object has
 *    been collected (no Java code can name it to a cancel); it is deleted
 *    then. The bridge reads a subscription's reference under the same lock
 *    and only while the table holds it, so an event already under way when
 *    the reference is deleted finds no object instead of a deleted
 *    reference.
 */
#include <mutex>
#include <vector>

#include "jniFrame.h"

namespace {

struct RuxJNISubscription {
   RuxHandle handle;
   jint eventType;
   jweak weak;
};

struct RuxJNISubscriptionTable {
   std::mutex lock;
   std::vector<RuxJNISubscription> entries;
};

/* Never destroyed: a library thread may deliver an event while the process exits. */
RuxJNISubscriptionTable &
Table(void)
{
   static RuxJNISubscriptionTable *table = new RuxJNISubscriptionTable;
   return *table;
}

/* Drops the entries whose objects were collected; called under the lock. */
void
RuxJNIDropCollected(JNIEnv *env, RuxJNISubscriptionTable &table)
{
   auto &entries = table.entries;
   for (size_t i = 0; i < entries.size();) {
      if (env->IsSameObject(entries[i].weak, nullptr)) {
         env->DeleteWeakGlobalRef(entries[i].weak);
         entries[i] = entries.back();
         entries.pop_back();
      } else {
         i++;
      }
   }
}

/* Removes and deletes the entry of weak; called under the lock. */
void
RuxJNIForget(JNIEnv *env, RuxJNISubscriptionTable &table, jweak weak)
{
   auto &entries = table.entries;
   for (size_t i = 0; i < entries.size(); i++) {
      if (entries[i].weak == weak) {
         entries[i] = entries.back();
         entries.pop_back();
         env->DeleteWeakGlobalRef(weak);
         return;
      }
   }
}

}  // namespace

void
RuxJNI_SubscriptionKeep(JNIEnv *env, RuxHandle handle, jint eventType, RuxJNICallback *callback)
{
   if (callback->proc == nullptr) {
      return;
   }
   callback->proc = RuxJNI_SubscriptionEventCallback;
   callback->kept = true;
   RuxJNISubscriptionTable &table = Table();
   std::lock_guard<std::mutex> guard(table.lock);
   RuxJNIDropCollected(env, table);
   table.entries.push_back({handle, eventType, (jweak)callback->clientData});
}

void
RuxJNI_SubscriptionDone(JNIEnv *env, const RuxJNICallback *callback, RuxError error)
{
   if (!callback->kept || RuxError_Code(error) == RUX_OK) {
      return;
   }
   RuxJNISubscriptionTable &table = Table();
   std::lock_guard<std::mutex> guard(table.lock);
   RuxJNIForget(env, table, (jweak)callback->clientData);
}

bool
RuxJNI_SubscriptionFind(JNIEnv *env, RuxHandle handle, jint eventType, jobject object,
                        RuxJNICallback *callback)
{
   if (object == nullptr) {
      return false;
   }
   RuxJNISubscriptionTable &table = Table();
   std::lock_guard<std::mutex> guard(table.lock);
   RuxJNIDropCollected(env, table);
   for (const RuxJNISubscription &entry : table.entries) {
      if (entry.handle == handle && entry.eventType == eventType &&
          env->IsSameObject(entry.weak, object)) {
         callback->proc = RuxJNI_SubscriptionEventCallback;
         callback->clientData = (void *)entry.weak;
         callback->kept = true;
         return true;
      }
   }
   return false;
}

void
RuxJNI_SubscriptionCancelled(JNIEnv *env, const RuxJNICallback *callback, RuxError error)
{
   if (callback->clientData == nullptr) {
      return;
   }
   if (!callback->kept) {
      env->DeleteWeakGlobalRef((jweak)callback->clientData);
      return;
   }
   uint32_t code = RuxError_Code(error);
   if (code != RUX_OK && code != RUX_E_INVALID_ARG) {
      return;  /* the library may still hold the subscription */
   }
   RuxJNISubscriptionTable &table = Table();
   std::lock_guard<std::mutex> guard(table.lock);
   RuxJNIForget(env, table, (jweak)callback->clientData);
}

jobject
RuxJNI_SubscriptionTarget(JNIEnv *env, void *clientData)
{
   RuxJNISubscriptionTable &table = Table();
   std::lock_guard<std::mutex> guard(table.lock);
   for (const RuxJNISubscription &entry : table.entries) {
      if (entry.weak == (jweak)clientData) {
         return env->NewLocalRef(entry.weak);
      }
   }
   return nullptr;
}
