/*
 * QorTest.java --
 *
 *    The binding against the landed automation client and a real VM
 *    process: the sample machine runs under pelqar-qor started by the
 *    test; opened from Java through the connection to the local host, the
 *    machine is powered on; a power-state subscription's callback object
 *    hears the power-off made through the binding, on the client's own
 *    thread, while a cancelled one hears nothing, and the VM process ends
 *    by itself.
 *       QorTest QORHOST PELQAR_QOR
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxHandle;
import com.pelqar.rux.RuxJNI;
import java.io.File;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;

public final class QorTest {
   static {
      System.loadLibrary("tamblorJava");
   }

   private static final int RESULT_HANDLE = RuxJNI.RUX_PROPERTY_JOB_RESULT_HANDLE_get();
   private static final int POWER_STATE = RuxJNI.RUX_PROPERTY_VM_POWER_STATE_get();
   private static final int POWERED_ON = RuxJNI.RUX_POWERSTATE_POWERED_ON_get();

   /* The result handle of a job that finished without error (null, with a failure, otherwise). */
   private static RuxHandle result(RuxHandle job, String what) {
      long error = RuxJNI.RuxJob_Wait(job, RuxJNI.RUX_PROPERTY_NONE_get());
      RuxHandle handle = error == 0 ? RuxJNI.Rux_GetPropertyHandle(job, RESULT_HANDLE) : null;
      RuxJNI.Rux_ReleaseHandle(job);
      Check.equal(0L, error, what);
      return handle;
   }

   private static int powerState(RuxHandle vm) {
      return RuxJNI.Rux_GetPropertyInteger(vm, POWER_STATE);
   }

   /*
    * The machine opened once its VM process is connected: an open meets
    * the process's pipe only once it is offered, and may meet it between
    * two clients, so a machine found not running is opened again (for up
    * to a minute, while the process runs).
    */
   private static RuxHandle openRunning(RuxHandle host, Path config, Process qor) throws Exception {
      long end = System.nanoTime() + 60_000_000_000L;
      while (System.nanoTime() < end && qor.isAlive()) {
         RuxHandle vm = result(RuxJNI.RuxVM_Open(host, config.toString(), null), "the open");
         if (vm == null) {
            return null;
         }
         if ((powerState(vm) & POWERED_ON) != 0) {
            return vm;
         }
         RuxJNI.Rux_ReleaseHandle(vm);
         Thread.sleep(50);
      }
      Check.fail("the machine is not found running (the VM process "
                 + (qor.isAlive() ? "runs" : "ended") + ")");
      return null;
   }

   public static void main(String[] args) throws Exception {
      Path config = Programs.sampleMachine(args[0]);
      RuxHandle host = result(RuxJNI.RuxHost_Connect(RuxJNI.RUX_API_VERSION_get(), 3, null, 0, null,
                                                     null, 0, null, null), "the connection");
      Check.equal(RuxJNI.RUX_HANDLETYPE_HOST_get(), RuxJNI.Rux_GetHandleType(host), "a host");

      Path qorOut = Programs.testDir("out").resolve("qor");
      Process qor = new ProcessBuilder(Arrays.asList(args[1], "-x", "-s", "qor.idleTimeout=120",
                                                     config.toString()))
                       .redirectErrorStream(true)
                       .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                       .redirectOutput(qorOut.toFile()).start();
      // However this JVM ends short of a crash, the VM process goes with it.
      Runtime.getRuntime().addShutdownHook(new Thread(qor::destroyForcibly));
      try {
         RuxHandle vm = openRunning(host, config, qor);
         if (vm != null) {
            Check.equal(RuxJNI.RUX_HANDLETYPE_VM_get(), RuxJNI.Rux_GetHandleType(vm), "a machine");
            int[] type = {0};
            Check.equal(0L, RuxJNI.Rux_GetPropertyType(vm, POWER_STATE, type), "the power state's type");
            Check.equal(RuxJNI.RUX_PROPERTYTYPE_INTEGER_get(), type[0], "an integer");
            int changed = RuxJNI.RUX_EVENTTYPE_POWER_STATE_CHANGED_get();
            Record.Listener watcher = new Record.Listener();
            Check.equal(0L, RuxJNI.Rux_SubscribeToEvents(vm, changed, watcher), "the subscription");
            // A second object, subscribed later (so the client calls it
            // first) and cancelled: it hears nothing of the change.
            Record.Listener cancelled = new Record.Listener();
            Check.equal(0L, RuxJNI.Rux_SubscribeToEvents(vm, changed, cancelled),
                        "the second subscription");
            Check.equal(0L, RuxJNI.Rux_CancelEventSubscription(vm, changed, cancelled), "the cancel");
            Check.equal((long)RuxJNI.RUX_E_INVALID_ARG_get(),
                        RuxJNI.Rux_CancelEventSubscription(vm, changed, cancelled),
                        "a second cancel of the same subscription");

            Record.Listener powerOff = new Record.Listener();
            RuxHandle job = RuxJNI.RuxVM_PowerOff(vm, 0, powerOff);
            Check.equal(0L, RuxJNI.RuxJob_Wait(job, RuxJNI.RUX_PROPERTY_NONE_get()), "the power-off");
            int[] done = powerOff.awaitType(RuxJNI.RUX_EVENTTYPE_JOB_COMPLETED_get());
            Check.isTrue(done != null && done[0] == job.getHandleValue(),
                         "the power-off's completion arrives for its job");
            RuxJNI.Rux_ReleaseHandle(job);

            int[] heard = watcher.awaitType(changed);
            Check.isTrue(heard != null && heard[0] == vm.getHandleValue(),
                         "the subscription hears the machine's power state change");
            Check.isTrue(watcher.cameOff(changed, Thread.currentThread()), "on the client's own thread");
            Check.equal(0, cancelled.events.size(), "the cancelled subscription hears nothing");
            Check.equal(0L, RuxJNI.Rux_CancelEventSubscription(vm, changed, watcher),
                        "the first object's cancel");
            Check.isTrue(qor.waitFor(60, TimeUnit.SECONDS),
                         "the VM process ends by itself after the power-off");
            Check.isTrue((powerState(vm) & POWERED_ON) == 0, "the machine is no longer powered on: "
                                                             + powerState(vm));
            RuxJNI.Rux_ReleaseHandle(vm);
         }
         RuxJNI.RuxHost_Disconnect(host);
      } finally {
         if (qor.isAlive()) {
            qor.destroyForcibly().waitFor();
         }
      }
      String out = Programs.tail(qorOut);
      if (Check.anyFailed() && !out.isEmpty()) {
         System.out.println("VM process: " + out);
      }
      Check.done("QorTest");
   }
}
