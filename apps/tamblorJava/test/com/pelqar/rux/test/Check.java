/*
 * Check.java --
 *
 *    The binding tests' small checker: each failed expectation prints one
 *    line, and done() exits non-zero when any failed.
 */
package com.pelqar.rux.test;

import java.util.Objects;

final class Check {
   private static int failures;

   private Check() {}

   static void fail(String what) {
      failures++;
      System.out.println("FAILED: " + what);
   }

   static void isTrue(boolean condition, String what) {
      if (!condition) {
         fail(what);
      }
   }

   static void equal(Object expected, Object actual, String what) {
      if (!Objects.equals(expected, actual)) {
         fail(what + ": expected <" + expected + "> but was <" + actual + ">");
      }
   }

   interface Call {
      void run() throws Exception;
   }

   /* The call must throw exactly type with message. */
   static void raises(Class<?> type, String message, Call call, String what) {
      try {
         call.run();
         fail(what + ": no exception, expected " + type.getName());
      } catch (Throwable t) {
         if (t.getClass() != type || !Objects.equals(message, t.getMessage())) {
            fail(what + ": expected " + type.getName() + " \"" + message + "\" but got " + t);
         }
      }
   }

   static boolean anyFailed() {
      return failures > 0;
   }

   static void done(String name) {
      if (failures > 0) {
         System.out.println(name + ": " + failures + " failed");
         System.exit(1);
      }
      System.out.println(name + ": passed");
   }
}
