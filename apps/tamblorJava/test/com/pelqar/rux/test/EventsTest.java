/*
 * EventsTest.java --
 *
 *    The event bridge in a real JVM, against the recording double: events
 *    raised on the double's threads and on the calling thread, a callback
 *    object Java has dropped, one without eventReceived, one that throws,
 *    a job without a callback, and subscriptions and their cancels. What
 *    the bridge prints
 *    is read back from this JVM's own standard output.
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxHandle;
import com.pelqar.rux.RuxJNI;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

public final class EventsTest {
   static final class Thrower {
      int calls;

      public void eventReceived(int handle, int eventType, int moreInfo) {
         calls++;
         throw new IllegalStateException("thrown by eventReceived");
      }
   }

   /* How often the bridge has printed message so far. */
   static int printed(String message) throws Exception {
      System.out.flush();
      String text = new String(Files.readAllBytes(Paths.get(System.getenv("RUX_TEST_STDOUT"))),
                               StandardCharsets.ISO_8859_1);
      int count = 0;
      for (int at = text.indexOf(message); at >= 0; at = text.indexOf(message, at + 1)) {
         count++;
      }
      return count;
   }

   public static void main(String[] args) throws Exception {
      System.loadLibrary("tamblorJava");
      int tag = Record.connect();
      RuxHandle vm = new RuxHandle(tag | 0x55);
      Thread main = Thread.currentThread();
      String[] failures = {"NewLocalRef: Failed.", "GetMethodID: Failed.",
                           "DetachCurrentThread: Failed.", "AttachCurrentThread: Failed.",
                           "JNI_GetCreatedJavaVMs: Failed."};

      /* From a thread of the double's: attached, delivered, detached, nothing printed. */
      Record.Listener listener = new Record.Listener();
      Record.script("events thread");
      RuxHandle job = RuxJNI.RuxVM_PowerOff(vm, 0, listener);
      Check.isTrue(listener.await(1), "the job's event arrives");
      Check.equal(job.getHandleValue(), listener.events.get(0)[0], "the event's handle is the job");
      Check.equal(2, listener.events.get(0)[1], "the job's event type");
      Check.equal(0, listener.events.get(0)[2], "no more-information handle");
      Check.isTrue(listener.threads.get(0) != main, "delivered on the double's thread");
      for (String failure : failures) {
         Check.equal(0, printed(failure), "nothing printed for a library thread's event: " + failure);
      }

      /* A subscription's event carries its handle and type. */
      Check.equal(0L, RuxJNI.Rux_SubscribeToEvents(vm, 5, listener), "subscribed");
      Check.isTrue(listener.await(2), "the subscription's event arrives");
      Check.equal(vm.getHandleValue(), listener.events.get(1)[0], "the subscribed handle");
      Check.equal(5, listener.events.get(1)[1], "the subscribed event type");

      /* A job started without a callback object never reaches the bridge. */
      RuxJNI.RuxVM_PowerOff(vm, 0, null);
      Check.equal("RuxVM_PowerOff(" + Integer.toUnsignedString(vm.getHandleValue()) + ", 0, nocb, nodata)",
                  Record.last(), "no procedure and no client data");
      Check.equal(2, listener.events.size(), "no event without a callback object");

      /* A class without eventReceived(III)V. */
      RuxJNI.RuxVM_PowerOff(vm, 0, new Object());
      Check.equal(1, printed("GetMethodID: Failed.\n"), "a callback object without eventReceived");

      /* An exception thrown by eventReceived on a library thread is described and cleared. */
      Thrower thrower = new Thrower();
      RuxJNI.RuxVM_PowerOff(vm, 0, thrower);
      RuxJNI.RuxVM_PowerOff(vm, 0, thrower);
      Check.equal(2, thrower.calls, "the thread carries on after an exception");

      /* A callback object that Java has dropped: the event is dropped. */
      ReferenceQueue<Object> queue = new ReferenceQueue<>();
      WeakReference<Object> witness = dropLater(vm, queue);
      Reference<?> collected = null;
      for (int i = 0; i < 600 && collected == null; i++) {
         System.gc();
         collected = queue.remove(100);
      }
      Check.isTrue(collected == witness, "the dropped callback object is collected");
      Record.script("fire thread");
      RuxJNI.RuxJob_GetError(vm);
      Check.equal(1, printed("NewLocalRef: Failed.\n"), "an event for a collected object");

      /* Raised inline on this Java thread: delivered, then the detach fails. */
      Record.script("events inline");
      Record.Listener inline = new Record.Listener();
      RuxJNI.RuxVM_Reset(vm, 0, inline);
      Check.equal(1, inline.events.size(), "the inline event is delivered");
      Check.isTrue(inline.threads.get(0) == main, "on the calling thread");
      Check.equal(1, printed("DetachCurrentThread: Failed.\n"), "a running thread cannot detach");

      /*
       * Two objects subscribed to one handle and type, events kept by the
       * double: the cancel hands back the first one's client data, so its
       * kept event is dropped and only the second object hears; a second
       * cancel finds nothing and answers the library's error.
       */
      Record.script("events later");
      Record.Listener cancelled = new Record.Listener();
      Record.Listener kept = new Record.Listener();
      Check.equal(0L, RuxJNI.Rux_SubscribeToEvents(vm, 7, cancelled), "the first subscription");
      Check.equal(0L, RuxJNI.Rux_SubscribeToEvents(vm, 7, kept), "the second subscription");
      Check.equal(0L, RuxJNI.Rux_CancelEventSubscription(vm, 7, cancelled), "the cancel");
      Check.equal((long)RuxJNI.RUX_E_INVALID_ARG_get(),
                  RuxJNI.Rux_CancelEventSubscription(vm, 7, cancelled), "a second cancel");
      Check.equal("Rux_CancelEventSubscription(" + Integer.toUnsignedString(vm.getHandleValue())
                  + ", 7, cb, data)", Record.last(), "the second cancel still reaches the library");
      Record.script("fire thread");
      RuxJNI.RuxJob_GetError(vm);
      Check.isTrue(kept.await(1), "the subscription left hears its event");
      Check.equal(0, cancelled.events.size(), "the cancelled subscription hears nothing");
      Check.equal(1, printed("NewLocalRef: Failed.\n"), "no event found a deleted reference");
      Check.done("EventsTest");
   }

   /* Starts a job whose event is kept by the double, for an object only a weak reference holds. */
   static WeakReference<Object> dropLater(RuxHandle vm, ReferenceQueue<Object> queue) {
      Record.script("events later");
      Record.Listener dropped = new Record.Listener();
      RuxJNI.RuxVM_Suspend(vm, 0, dropped);
      return new WeakReference<>(dropped, queue);
   }
}
