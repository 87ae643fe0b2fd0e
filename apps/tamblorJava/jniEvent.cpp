/*
 * jniEvent.cpp --
 *
 *    The event bridge: the event procedure the binding hands the API for a
 *    Java callback object. The implementation library calls it on a thread
 *    of its choosing; it finds the Java virtual machine, attaches the
 *    thread, calls the object's eventReceived(handle, event type, more
 *    information) through the weak reference in the client data, and
 *    detaches. Nothing is cached between events; a subscription's
 *    reference is read under the subscription table's lock, so that a
 *    cancel may delete it (jniSubscription.cpp).
 *
 *    A thread that already runs Java code (an event raised inside a
 *    native method) gets its own environment from the attach, cannot be
 *    detached, and any exception of eventReceived stays pending for the
 *    running method. On a thread the bridge attached itself, such an
 *    exception is described and cleared before the detach.
 */
#include <cstdio>

#include "jniFrame.h"

namespace {

void
RuxJNIEventMessage(const char *message)
{
   printf("%s", message);
   fflush(stdout);
}

void
RuxJNIDeliver(RuxHandle handle, int eventType, RuxHandle moreInfo, void *clientData,
              bool subscription)
{
   JavaVM *vm = nullptr;
   jsize count = 0;
   if (JNI_GetCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count < 1 || vm == nullptr) {
      RuxJNIEventMessage("JNI_GetCreatedJavaVMs: Failed.\n");
      return;
   }
   void *existing = nullptr;
   bool attachedHere = vm->GetEnv(&existing, JNI_VERSION_1_2) == JNI_EDETACHED;
   JNIEnv *env = nullptr;
   if (vm->AttachCurrentThread((void **)&env, nullptr) < 0) {
      RuxJNIEventMessage("AttachCurrentThread: Failed.\n");
   } else {
      jobject target = subscription ? RuxJNI_SubscriptionTarget(env, clientData)
                                    : env->NewLocalRef((jweak)clientData);
      if (target == nullptr) {
         RuxJNIEventMessage("NewLocalRef: Failed.\n");
      } else {
         jclass cls = env->GetObjectClass(target);
         jmethodID method = env->GetMethodID(cls, "eventReceived", "(III)V");
         if (method == nullptr) {
            env->ExceptionClear();
            RuxJNIEventMessage("GetMethodID: Failed.\n");
         } else {
            env->CallVoidMethod(target, method, (jint)handle, (jint)eventType, (jint)moreInfo);
            if (attachedHere && env->ExceptionCheck()) {
               env->ExceptionDescribe();
               env->ExceptionClear();
            }
         }
         if (!attachedHere && !env->ExceptionCheck()) {
            /* The running method keeps its frame; free what this event made. */
            env->DeleteLocalRef(cls);
            env->DeleteLocalRef(target);
         }
      }
   }
   if (vm->DetachCurrentThread() < 0) {
      RuxJNIEventMessage("DetachCurrentThread: Failed.\n");
   }
}

}  // namespace

extern "C" void
RuxJNI_EventCallback(RuxHandle handle, int eventType, RuxHandle moreInfo, void *clientData)
{
   RuxJNIDeliver(handle, eventType, moreInfo, clientData, false);
}

extern "C" void
RuxJNI_SubscriptionEventCallback(RuxHandle handle, int eventType, RuxHandle moreInfo,
                                 void *clientData)
{
   RuxJNIDeliver(handle, eventType, moreInfo, clientData, true);
}
