/*
 * Record.java --
 *
 *    The Java side of the recording double: the script it answers from,
 *    the last line it recorded, a first connection (whose job handle
 *    carries the double's tag), and a callback object that keeps the
 *    events it receives for a test to wait on.
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxHandle;
import com.pelqar.rux.RuxJNI;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

final class Record {
   private Record() {}

   static Path file(String variable) {
      return Paths.get(System.getenv(variable));
   }

   static void script(String text) {
      try {
         Files.write(file("RUX_RECORD_SCRIPT"), (text + "\n").getBytes(StandardCharsets.UTF_8));
      } catch (IOException e) {
         throw new UncheckedIOException(e);
      }
   }

   static List<String> lines() {
      try {
         Path log = file("RUX_RECORD_LOG");
         return Files.exists(log) ? Files.readAllLines(log, StandardCharsets.ISO_8859_1)
                                  : new ArrayList<>();
      } catch (IOException e) {
         throw new UncheckedIOException(e);
      }
   }

   static String last() {
      List<String> all = lines();
      return all.isEmpty() ? null : all.get(all.size() - 1);
   }

   /* Connects to the double (revision -1, provider 3): the tag of its handles. */
   static int connect() {
      script("");
      RuxHandle job = RuxJNI.RuxHost_Connect(-1, 3, null, 0, null, null, 0, null, null);
      return job.getHandleValue() & 0xFF000000;
   }

   /* A callback object: every event it receives, with the thread it came on. */
   static final class Listener {
      final List<int[]> events = new ArrayList<>();
      final List<Thread> threads = new ArrayList<>();

      public synchronized void eventReceived(int handle, int eventType, int moreInfo) {
         events.add(new int[] {handle, eventType, moreInfo});
         threads.add(Thread.currentThread());
         notifyAll();
      }

      /* Waits (up to a minute) for an event of eventType; its record, or null. */
      synchronized int[] awaitType(int eventType) throws InterruptedException {
         long end = System.nanoTime() + 60_000_000_000L;
         while (System.nanoTime() < end) {
            for (int i = 0; i < events.size(); i++) {
               if (events.get(i)[1] == eventType) {
                  return events.get(i);
               }
            }
            wait(1000);
         }
         return null;
      }

      /* Whether the event of eventType came on another thread than caller. */
      synchronized boolean cameOff(int eventType, Thread caller) {
         for (int i = 0; i < events.size(); i++) {
            if (events.get(i)[1] == eventType) {
               return threads.get(i) != caller;
            }
         }
         return false;
      }

      /* Waits (up to a minute) for count events in all. */
      synchronized boolean await(int count) throws InterruptedException {
         long end = System.nanoTime() + 60_000_000_000L;
         while (events.size() < count && System.nanoTime() < end) {
            wait(1000);
         }
         return events.size() >= count;
      }
   }
}
