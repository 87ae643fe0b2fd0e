/*
 * DllTest.java --
 *
 *    The binding against the landed automation client, loaded by the
 *    wrapper as "rux.dll": a connection to the local host (provider 3)
 *    completes, its job's event reaching the callback object from the
 *    client's own thread through the bridge, and its result (the host
 *    handle, of the host type) is read from the job after the wait, both
 *    as the job's property and as its first result, the job found complete
 *    and both handles valid by the client's own checks; guest operations
 *    refuse a handle that is no machine through their job, whose event
 *    arrives as well.
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxHandle;
import com.pelqar.rux.RuxJNI;

public final class DllTest {
   public static void main(String[] args) throws Exception {
      System.loadLibrary("tamblorJava");
      Record.Listener connected = new Record.Listener();
      RuxHandle job = RuxJNI.RuxHost_Connect(RuxJNI.RUX_API_VERSION_get(), 3, null, 0, null, null, 0,
                                             null, connected);
      Check.isTrue(job.getHandleValue() >>> 24 > 1, "a job of the loaded client");
      Check.equal(0L, RuxJNI.RuxJob_Wait(job, RuxJNI.RUX_PROPERTY_NONE_get()), "the connection");
      Check.equal(0L, RuxJNI.RuxJob_GetError(job), "the job's error");
      int[] completed = connected.awaitType(RuxJNI.RUX_EVENTTYPE_JOB_COMPLETED_get());
      Check.isTrue(completed != null && completed[0] == job.getHandleValue(),
                   "the connection's completion arrives for its job");
      Check.isTrue(connected.cameOff(RuxJNI.RUX_EVENTTYPE_JOB_COMPLETED_get(), Thread.currentThread()),
                   "on the client's own thread");

      boolean[] complete = {false};
      Check.equal(0L, RuxJNI.RuxJob_CheckCompletion(job, complete), "the completion check");
      Check.isTrue(complete[0], "the finished connection is complete");
      Check.isTrue(RuxJNI.Rux_IsHandleValid(job), "the job is a valid handle");

      int resultHandle = RuxJNI.RUX_PROPERTY_JOB_RESULT_HANDLE_get();
      Check.equal(RuxJNI.RUX_HANDLETYPE_JOB_get(), RuxJNI.Rux_GetHandleType(job), "the job's type");
      RuxHandle host = RuxJNI.Rux_GetPropertyHandle(job, resultHandle);
      Check.isTrue(host != null && host.getHandleValue() >>> 24 == job.getHandleValue() >>> 24,
                   "the job's result is a handle of the client");
      Check.equal(RuxJNI.RUX_HANDLETYPE_HOST_get(), RuxJNI.Rux_GetHandleType(host),
                  "the result is a host");
      Check.equal(1, RuxJNI.RuxJob_GetNumProperties(job, resultHandle), "one result holds it");
      RuxHandle first = RuxJNI.RuxJob_GetNthPropertyHandle(job, 0, resultHandle);
      Check.equal(host.getHandleValue(), first.getHandleValue(), "the first result is that host");
      int errorCode = RuxJNI.RUX_PROPERTY_JOB_RESULT_ERROR_CODE_get();
      Check.equal(0L, RuxJNI.RuxJob_GetNthPropertyInt64(job, 0, errorCode),
                  "the first result's error");
      // A 64-bit property read through the int reader gives its low half
      // and writes nothing past the reader's slot.
      Check.equal(0, RuxJNI.RuxJob_GetNthPropertyInteger(job, 0, errorCode),
                  "the first result's error as an int");
      Check.equal(0, RuxJNI.RuxJob_GetNthPropertyHandle(job, 1, resultHandle).getHandleValue(),
                  "no second result");
      RuxJNI.Rux_ReleaseHandle(first);
      Check.isTrue(RuxJNI.Rux_IsHandleValid(host), "the host is a valid handle");

      // The client matches a cancel by its client data: each object's
      // cancel ends its own subscription, once.
      int changed = RuxJNI.RUX_EVENTTYPE_POWER_STATE_CHANGED_get();
      Record.Listener one = new Record.Listener();
      Record.Listener other = new Record.Listener();
      Check.equal(0L, RuxJNI.Rux_SubscribeToEvents(host, changed, one), "the first subscription");
      Check.equal(0L, RuxJNI.Rux_SubscribeToEvents(host, changed, other), "the second subscription");
      Check.equal(0L, RuxJNI.Rux_CancelEventSubscription(host, changed, one), "the first cancel");
      Check.equal((long)RuxJNI.RUX_E_INVALID_ARG_get(),
                  RuxJNI.Rux_CancelEventSubscription(host, changed, one), "the first cancelled twice");
      Check.equal((long)RuxJNI.RUX_E_INVALID_ARG_get(),
                  RuxJNI.Rux_CancelEventSubscription(host, changed, new Record.Listener()),
                  "an object never subscribed");
      Check.equal(0L, RuxJNI.Rux_CancelEventSubscription(host, changed, other), "the second cancel");
      RuxJNI.Rux_ReleaseHandle(host);

      Record.Listener refused = new Record.Listener();
      RuxHandle list = RuxJNI.RuxVM_ListDirectoryInGuest(job, "/", 0, refused);
      Check.equal((long)RuxJNI.RUX_E_INVALID_HANDLE_get(),
                  RuxJNI.RuxJob_Wait(list, RuxJNI.RUX_PROPERTY_NONE_get()),
                  "a directory listing on a job handle");
      int[] done = refused.awaitType(RuxJNI.RUX_EVENTTYPE_JOB_COMPLETED_get());
      Check.isTrue(done != null && done[0] == list.getHandleValue(), "its job's completion arrives");
      RuxJNI.Rux_ReleaseHandle(list);
      // A guest operation the client exports refuses a handle that is no machine.
      RuxHandle login = RuxJNI.RuxVM_LoginInGuest(job, "user", "secret", 0, null);
      Check.equal((long)RuxJNI.RUX_E_INVALID_HANDLE_get(),
                  RuxJNI.RuxJob_Wait(login, RuxJNI.RUX_PROPERTY_NONE_get()),
                  "a login on a job handle");
      RuxJNI.Rux_ReleaseHandle(login);
      RuxJNI.Rux_ReleaseHandle(job);
      Check.done("DllTest");
   }
}
