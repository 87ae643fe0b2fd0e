// deps:
/*
 * jniEvent_bench.cpp --
 *
 *    The Java binding's event bridge: one event delivered from a native
 *    thread into a Java callback object's eventReceived.
 *    "deliver/pq" calls RuxJNI_EventCallback, which finds the virtual
 *    machine, attaches the thread, makes a local reference from the weak
 *    one, looks up the class and the method, calls it and detaches;
 *    "deliver/ref" is the raw JNI sequence of the same call (attach, call
 *    through a method identifier looked up once, detach).
 *
 *    pair: deliver/pq deliver/ref
 *
 *    The virtual machine is embedded (Debian's OpenJDK 17), created once
 *    with the listener class on its class path; the benchmark thread is
 *    detached from it before the cases run.
 */
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tamblorJava/jniFrame.h"

namespace {

struct BenchJvm {
   JavaVM *vm = nullptr;
   jobject listener = nullptr;   /* a global reference: never collected */
   jweak weak = nullptr;
   jmethodID method = nullptr;
};

BenchJvm &
Jvm(void)
{
   static BenchJvm *jvm = [] {
      auto *b = new BenchJvm;
      std::string classPath = std::string("-Djava.class.path=") + PQ_BENCH_JAVA_CLASSES;
      JavaVMOption options[1];
      options[0].optionString = classPath.data();
      JavaVMInitArgs args = {};
      args.version = JNI_VERSION_1_8;
      args.nOptions = 1;
      args.options = options;
      JNIEnv *env = nullptr;
      if (JNI_CreateJavaVM(&b->vm, (void **)&env, &args) != JNI_OK) {
         fprintf(stderr, "jniEvent_bench: no Java virtual machine\n");
         exit(1);
      }
      jclass cls = env->FindClass("BenchListener");
      if (cls == nullptr) {
         fprintf(stderr, "jniEvent_bench: BenchListener not found in %s\n", PQ_BENCH_JAVA_CLASSES);
         exit(1);
      }
      jobject object = env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
      b->listener = env->NewGlobalRef(object);
      b->weak = env->NewWeakGlobalRef(object);
      b->method = env->GetMethodID(cls, "eventReceived", "(III)V");
      b->vm->DetachCurrentThread();
      return b;
   }();
   return *jvm;
}

void
BM_DeliverPq(benchmark::State &state)
{
   BenchJvm &jvm = Jvm();
   for (auto _ : state) {
      RuxJNI_EventCallback(0x02000001u, 2, 0, (void *)jvm.weak);
   }
}
BENCHMARK(BM_DeliverPq)->Name("deliver/pq");

void
BM_DeliverRef(benchmark::State &state)
{
   BenchJvm &jvm = Jvm();
   for (auto _ : state) {
      JNIEnv *env = nullptr;
      jvm.vm->AttachCurrentThread((void **)&env, nullptr);
      env->CallVoidMethod(jvm.listener, jvm.method, (jint)0x02000001, (jint)2, (jint)0);
      jvm.vm->DetachCurrentThread();
   }
}
BENCHMARK(BM_DeliverRef)->Name("deliver/ref");

}  // namespace
