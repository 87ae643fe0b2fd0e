/*
 * jniFrame.h --
 *
 *    What every entry point of the Java binding shares: the exception
 *    table and RuxJNI_ThrowException, and the conversions of arguments and
 *    results between Java and the automation API. A conversion that fails
 *    has already raised its exception (or left the virtual machine's own
 *    pending) and returns false; the entry point then returns its zero
 *    result before the API is called.
 *
 *    Nothing is cached: classes and method identifiers are looked up on
 *    every call. The one state of the binding is the table of the
 *    subscriptions' weak references (jniSubscription.cpp), since a cancel
 *    must hand the library back what subscribe gave it.
 */
#pragma once

#include <jni.h>

#include <cstdint>

#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

enum RuxJNIExceptionCode {
   RUXJNI_OUT_OF_MEMORY = 1,
   RUXJNI_IO = 2,
   RUXJNI_RUNTIME = 3,
   RUXJNI_INDEX_OUT_OF_BOUNDS = 4,
   RUXJNI_ARITHMETIC = 5,
   RUXJNI_ILLEGAL_ARGUMENT = 6,
   RUXJNI_NULL_POINTER = 7,
   RUXJNI_SYSTEM = 8,
   RUXJNI_UNKNOWN = 9,
};

/* Clears any pending exception and throws the table's class for code with message. */
void RuxJNI_ThrowException(JNIEnv *env, int code, const char *message);

/* A RuxHandle argument (null: 0); false after raising code 6. */
bool RuxJNI_HandleArg(JNIEnv *env, jobject object, RuxHandle *handle);

/*
 * A new com.pelqar.rux.RuxHandle holding handle (0 included). NULL, with
 * the virtual machine's error pending, when the class or its constructor
 * cannot be found or the object cannot be made; a job handle (releaseOnFail)
 * is then released, since nobody else can.
 */
jobject RuxJNI_HandleResult(JNIEnv *env, RuxHandle handle, bool releaseOnFail);

/* An output RuxHandle: checked before the call, set after it. */
bool RuxJNI_OutHandleCheck(JNIEnv *env, jobject object);
bool RuxJNI_OutHandleSet(JNIEnv *env, jobject object, RuxHandle handle);

/* An output int or boolean array: checked before the call, element 0 set after it. */
bool RuxJNI_OutArrayCheck(JNIEnv *env, jarray array);
void RuxJNI_OutIntSet(JNIEnv *env, jintArray array, int32_t value);
void RuxJNI_OutBoolSet(JNIEnv *env, jbooleanArray array, bool value);

/* A callback object: the event bridge and a new weak global reference, or none. */
struct RuxJNICallback {
   RuxEventProc proc = nullptr;
   void *clientData = nullptr;
   bool kept = false;  /* clientData is a subscription's entry (jniSubscription.cpp) */
};
bool RuxJNI_CallbackArg(JNIEnv *env, jobject object, RuxJNICallback *callback);

/*
 * The callback of a subscription (jniSubscription.cpp): Keep enters the
 * converted callback's weak reference in the table, per handle, event
 * type and object, before the subscribe call; Done drops it again when
 * the library refused. Find gives a cancel the kept reference of the same
 * object (IsSameObject), false when there is none (the cancel then passes
 * a new reference, which Cancelled deletes); Cancelled drops the kept one
 * when the library answers success, or RUX_E_INVALID_ARG (it holds no
 * such subscription).
 */
void RuxJNI_SubscriptionKeep(JNIEnv *env, RuxHandle handle, jint eventType,
                             RuxJNICallback *callback);
void RuxJNI_SubscriptionDone(JNIEnv *env, const RuxJNICallback *callback, RuxError error);
bool RuxJNI_SubscriptionFind(JNIEnv *env, RuxHandle handle, jint eventType, jobject object,
                             RuxJNICallback *callback);
void RuxJNI_SubscriptionCancelled(JNIEnv *env, const RuxJNICallback *callback, RuxError error);

/*
 * A local reference to the object of a subscription's weak reference, or
 * NULL once the object is collected or the reference no longer kept (an
 * event still under way when its subscription was cancelled).
 */
jobject RuxJNI_SubscriptionTarget(JNIEnv *env, void *clientData);

/*
 * A Java string argument for the API, held for the entry point's life:
 * taken with GetStringUTFChars and released with ReleaseStringUTFChars.
 * The API sees the virtual machine's modified UTF-8, except that a
 * surrogate pair becomes its character's four-byte UTF-8 sequence (in a
 * copy, made only when the text holds such a pair).
 */
class RuxJNIStringArg {
public:
   explicit RuxJNIStringArg(JNIEnv *env) : mEnv(env) {}
   ~RuxJNIStringArg();
   RuxJNIStringArg(const RuxJNIStringArg &) = delete;
   RuxJNIStringArg &operator=(const RuxJNIStringArg &) = delete;

   /* False when the characters cannot be obtained (the VM's exception stays pending). */
   bool Take(jstring string);
   const char *Text() const { return mCopy != nullptr ? mCopy : mChars; }

private:
   JNIEnv *mEnv;
   jstring mString = nullptr;
   const char *mChars = nullptr;
   char *mCopy = nullptr;
};

/*
 * A new Java string of an API text (NULL gives NULL): a well-formed
 * four-byte UTF-8 sequence reaches NewStringUTF as its surrogate pair.
 */
jstring RuxJNI_StringResult(JNIEnv *env, const char *text);

/* Addresses cross as Java longs holding the pointer value. */
inline void *
RuxJNI_Pointer(jlong address)
{
   return (void *)(uintptr_t)(uint64_t)address;
}

inline jlong
RuxJNI_Address(const void *pointer)
{
   return (jlong)(uint64_t)(uintptr_t)pointer;
}

/*
 * The event bridge (jniEvent.cpp): for a job's callback, and for a
 * subscription's, whose reference is read through the table.
 */
extern "C" void RuxJNI_EventCallback(RuxHandle handle, int eventType, RuxHandle moreInfo,
                                     void *clientData);
extern "C" void RuxJNI_SubscriptionEventCallback(RuxHandle handle, int eventType,
                                                 RuxHandle moreInfo, void *clientData);
