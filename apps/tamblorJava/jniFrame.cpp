/*
 * jniFrame.cpp --
 *
 *    The conversions shared by the binding's entry points, its exception
 *    table, and the ten entry points of the RuxErrorFields record, which
 *    Java holds only by address (the text transcoding is jniText.cpp).
 *
 *    Every JNI call that may raise is followed by an exception check
 *    before the next one, so the virtual machine's checker (-Xcheck:jni)
 *    has nothing to report.
 */
#include "jniFrame.h"
#include "jniText.h"

#include <cstdlib>

#include "com_pelqar_rux_RuxJNI.h"

namespace {

struct RuxJNIExceptionEntry {
   int code;
   const char *className;
};

/* Searched from the first entry; code 0 ends it. */
const RuxJNIExceptionEntry kExceptionTable[] = {
   {RUXJNI_OUT_OF_MEMORY, "java/lang/OutOfMemoryError"},
   {RUXJNI_IO, "java/io/IOException"},
   {RUXJNI_RUNTIME, "java/lang/RuntimeException"},
   {RUXJNI_INDEX_OUT_OF_BOUNDS, "java/lang/IndexOutOfBoundsException"},
   {RUXJNI_ARITHMETIC, "java/lang/ArithmeticException"},
   {RUXJNI_ILLEGAL_ARGUMENT, "java/lang/IllegalArgumentException"},
   {RUXJNI_NULL_POINTER, "java/lang/NullPointerException"},
   {RUXJNI_SYSTEM, "java/lang/RuntimeException"},
   {RUXJNI_UNKNOWN, "java/lang/UnknownError"},
   {0, "java/lang/UnknownError"},
};

/* The method of object's own class, or NULL with nothing pending. */
jmethodID
RuxJNIFindMethod(JNIEnv *env, jobject object, const char *name, const char *signature)
{
   jclass cls = env->GetObjectClass(object);
   jmethodID method = env->GetMethodID(cls, name, signature);
   if (method == nullptr) {
      env->ExceptionClear();
   }
   env->DeleteLocalRef(cls);
   return method;
}

}  // namespace

void
RuxJNI_ThrowException(JNIEnv *env, int code, const char *message)
{
   const RuxJNIExceptionEntry *entry = kExceptionTable;
   while (entry->code != 0 && entry->code != code) {
      entry++;
   }
   env->ExceptionClear();
   jclass cls = env->FindClass(entry->className);
   if (cls == nullptr) {
      env->ExceptionClear();
      return;
   }
   env->ThrowNew(cls, message);
   env->DeleteLocalRef(cls);
}

bool
RuxJNI_HandleArg(JNIEnv *env, jobject object, RuxHandle *handle)
{
   *handle = RUX_INVALID_HANDLE;
   if (object == nullptr) {
      return true;
   }
   jmethodID get = RuxJNIFindMethod(env, object, "getHandleValue", "()I");
   if (get == nullptr) {
      RuxJNI_ThrowException(env, RUXJNI_ILLEGAL_ARGUMENT,
                            "RuxHandle with no getHandleValue defined.");
      return false;
   }
   jint value = env->CallIntMethod(object, get);
   if (env->ExceptionCheck()) {
      value = 0;
   }
   if (value == 0) {
      RuxJNI_ThrowException(env, RUXJNI_ILLEGAL_ARGUMENT,
                            "Uninitialized RuxHandle argument.  Use 'null' instead.");
      return false;
   }
   *handle = (RuxHandle)value;
   return true;
}

jobject
RuxJNI_HandleResult(JNIEnv *env, RuxHandle handle, bool releaseOnFail)
{
   jobject result = nullptr;
   jclass cls = env->FindClass("com/pelqar/rux/RuxHandle");
   if (cls != nullptr) {
      jmethodID init = env->GetMethodID(cls, "<init>", "(I)V");
      if (init != nullptr) {
         result = env->NewObject(cls, init, (jint)handle);
      }
      env->DeleteLocalRef(cls);
   }
   if (result == nullptr && releaseOnFail && handle != RUX_INVALID_HANDLE) {
      Rux_ReleaseHandle(handle);
   }
   return result;
}

bool
RuxJNI_OutHandleCheck(JNIEnv *env, jobject object)
{
   if (object == nullptr) {
      RuxJNI_ThrowException(env, RUXJNI_NULL_POINTER, "RuxHandle is null");
      return false;
   }
   return true;
}

bool
RuxJNI_OutHandleSet(JNIEnv *env, jobject object, RuxHandle handle)
{
   jmethodID set = RuxJNIFindMethod(env, object, "setHandleValue", "(I)V");
   if (set == nullptr) {
      RuxJNI_ThrowException(env, RUXJNI_ILLEGAL_ARGUMENT,
                            "RuxHandle with no setHandleValue defined.");
      return false;
   }
   env->CallVoidMethod(object, set, (jint)handle);
   return !env->ExceptionCheck();
}

bool
RuxJNI_OutArrayCheck(JNIEnv *env, jarray array)
{
   if (array == nullptr) {
      RuxJNI_ThrowException(env, RUXJNI_NULL_POINTER, "array null");
      return false;
   }
   if (env->GetArrayLength(array) < 1) {
      RuxJNI_ThrowException(env, RUXJNI_INDEX_OUT_OF_BOUNDS,
                            "Array must contain at least 1 element");
      return false;
   }
   return true;
}

void
RuxJNI_OutIntSet(JNIEnv *env, jintArray array, int32_t value)
{
   jint element = value;
   env->SetIntArrayRegion(array, 0, 1, &element);
   env->ExceptionCheck();
}

void
RuxJNI_OutBoolSet(JNIEnv *env, jbooleanArray array, bool value)
{
   jboolean element = value ? JNI_TRUE : JNI_FALSE;
   env->SetBooleanArrayRegion(array, 0, 1, &element);
   env->ExceptionCheck();
}

bool
RuxJNI_CallbackArg(JNIEnv *env, jobject object, RuxJNICallback *callback)
{
   callback->proc = nullptr;
   callback->clientData = nullptr;
   if (object == nullptr) {
      return true;
   }
   jweak weak = env->NewWeakGlobalRef(object);
   if (weak == nullptr) {
      RuxJNI_ThrowException(env, RUXJNI_ILLEGAL_ARGUMENT, "Unable to call NewWeakGlobalRef");
      return false;
   }
   /* Never deleted: events may arrive for the rest of the process. */
   callback->proc = RuxJNI_EventCallback;
   callback->clientData = (void *)weak;
   return true;
}

RuxJNIStringArg::~RuxJNIStringArg()
{
   free(mCopy);
   if (mChars != nullptr) {
      mEnv->ReleaseStringUTFChars(mString, mChars);
   }
}

bool
RuxJNIStringArg::Take(jstring string)
{
   if (string == nullptr) {
      return true;
   }
   mChars = mEnv->GetStringUTFChars(string, nullptr);
   if (mChars == nullptr) {
      return false;
   }
   mString = string;
   mCopy = RuxJNI_ModifiedToUtf8(mChars);
   return true;
}

jstring
RuxJNI_StringResult(JNIEnv *env, const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   char *copy = RuxJNI_Utf8ToModified(text);
   jstring result = env->NewStringUTF(copy != nullptr ? copy : text);
   free(copy);
   return result;
}

/* The RuxErrorFields record: Java holds it, and the getters' copies, by address. */

namespace {

struct RuxErrorFields {
   uint16_t error;
   uint8_t flags;
   uint8_t extraErrorType;
   uint32_t extraError;
};

template <typename T>
jlong
RuxJNIFieldGet(jlong record, T RuxErrorFields::*field)
{
   RuxErrorFields *fields = (RuxErrorFields *)RuxJNI_Pointer(record);
   if (fields == nullptr) {
      return 0;
   }
   T *copy = (T *)malloc(sizeof(T));
   if (copy == nullptr) {
      return 0;
   }
   *copy = fields->*field;
   return RuxJNI_Address(copy);
}

template <typename T>
void
RuxJNIFieldSet(JNIEnv *env, jlong record, jlong value, T RuxErrorFields::*field,
               const char *nullMessage)
{
   const T *source = (const T *)RuxJNI_Pointer(value);
   if (source == nullptr) {
      RuxJNI_ThrowException(env, RUXJNI_NULL_POINTER, nullMessage);
      return;
   }
   RuxErrorFields *fields = (RuxErrorFields *)RuxJNI_Pointer(record);
   if (fields != nullptr) {
      fields->*field = *source;
   }
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_pelqar_rux_RuxJNI_new_1RuxErrorFields(JNIEnv *, jclass)
{
   return RuxJNI_Address(calloc(1, sizeof(RuxErrorFields)));
}

JNIEXPORT void JNICALL
Java_com_pelqar_rux_RuxJNI_delete_1RuxErrorFields(JNIEnv *, jclass, jlong record)
{
   free(RuxJNI_Pointer(record));
}

JNIEXPORT void JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1error_1set(JNIEnv *env, jclass, jlong record,
                                                     jlong value)
{
   RuxJNIFieldSet(env, record, value, &RuxErrorFields::error, "Attempt to dereference null uint16");
}

JNIEXPORT void JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1flags_1set(JNIEnv *env, jclass, jlong record,
                                                     jlong value)
{
   RuxJNIFieldSet(env, record, value, &RuxErrorFields::flags, "Attempt to dereference null uint8");
}

JNIEXPORT void JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1extraErrorType_1set(JNIEnv *env, jclass, jlong record,
                                                              jlong value)
{
   RuxJNIFieldSet(env, record, value, &RuxErrorFields::extraErrorType,
                  "Attempt to dereference null uint8");
}

JNIEXPORT void JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1extraError_1set(JNIEnv *env, jclass, jlong record,
                                                          jlong value)
{
   RuxJNIFieldSet(env, record, value, &RuxErrorFields::extraError,
                  "Attempt to dereference null uint32");
}

JNIEXPORT jlong JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1error_1get(JNIEnv *, jclass, jlong record)
{
   return RuxJNIFieldGet(record, &RuxErrorFields::error);
}

JNIEXPORT jlong JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1flags_1get(JNIEnv *, jclass, jlong record)
{
   return RuxJNIFieldGet(record, &RuxErrorFields::flags);
}

JNIEXPORT jlong JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1extraErrorType_1get(JNIEnv *, jclass, jlong record)
{
   return RuxJNIFieldGet(record, &RuxErrorFields::extraErrorType);
}

JNIEXPORT jlong JNICALL
Java_com_pelqar_rux_RuxJNI_RuxErrorFields_1extraError_1get(JNIEnv *, jclass, jlong record)
{
   return RuxJNIFieldGet(record, &RuxErrorFields::extraError);
}

}  // extern "C"
