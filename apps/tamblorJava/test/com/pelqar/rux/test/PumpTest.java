/*
 * PumpTest.java --
 *
 *    The landed automation client started by a Java caller that pumps its
 *    events itself (RUX_HOSTOPTION_USE_EVENT_PUMP): the connection to the
 *    local host finishes only while the caller pumps (Rux_PumpEvents,
 *    looking at RuxJob_CheckCompletion in between), its completion event
 *    reaches the callback object on the pumping Java thread itself (where
 *    the bridge's detach fails, as it says), and the host is the job's
 *    result. One JVM of its own: the client's options are the first
 *    connection's.
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxHandle;
import com.pelqar.rux.RuxJNI;

public final class PumpTest {
   public static void main(String[] args) throws Exception {
      System.loadLibrary("tamblorJava");
      Record.Listener connected = new Record.Listener();
      RuxHandle job = RuxJNI.RuxHost_Connect(RuxJNI.RUX_API_VERSION_get(), 3, null, 0, null, null,
                                             RuxJNI.RUX_HOSTOPTION_USE_EVENT_PUMP_get(), null,
                                             connected);
      boolean[] complete = {false};
      long end = System.nanoTime() + 60_000_000_000L;
      long checked = 0;
      while ((checked = RuxJNI.RuxJob_CheckCompletion(job, complete)) == 0 && !complete[0]
             && System.nanoTime() < end) {
         RuxJNI.Rux_PumpEvents(job, 0);
      }
      Check.equal(0L, checked, "the completion check");
      Check.isTrue(complete[0], "the connection completes while the caller pumps");
      int completed = RuxJNI.RUX_EVENTTYPE_JOB_COMPLETED_get();
      Check.isTrue(connected.await(1) && connected.events.get(connected.events.size() - 1)[1] == completed,
                   "its completion arrived by the time the job is complete");
      Check.isTrue(connected.threads.contains(Thread.currentThread()),
                   "on the pumping thread itself");
      Check.equal(0L, RuxJNI.RuxJob_Wait(job, RuxJNI.RUX_PROPERTY_NONE_get()), "the connection");
      RuxHandle host = RuxJNI.Rux_GetPropertyHandle(job, RuxJNI.RUX_PROPERTY_JOB_RESULT_HANDLE_get());
      Check.equal(RuxJNI.RUX_HANDLETYPE_HOST_get(), RuxJNI.Rux_GetHandleType(host), "a host");
      RuxJNI.Rux_ReleaseHandle(job);
      // The last host's disconnect pumps by itself.
      RuxJNI.RuxHost_Disconnect(host);
      Check.done("PumpTest");
   }
}
