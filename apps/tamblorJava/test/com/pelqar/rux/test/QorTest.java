/*
 * QorTest.java --
 *
 *    The binding against the landed automation client and a real VM
 *    process: the sample machine runs under pelqar-qor started by the
 *    test; opened from Java through the connection to the local host, the
 *    machine is powered on; a power-state subscription's callback object
 *    hears the power-off made through the binding, on the client's own
 *    thread, while a cancelled one hears nothing, and the VM process ends
 *    by itself. Before that, the calls the client carries to the VM
 *    process and the host services end with their answers: pausing and
 *    installing the tools in the VM process, the guest's files in its
 *    guest tools (no user logged in), the hardware upgrade refused for the
 *    running machine, the open with options, and the inventory commands
 *    refused by a host that keeps no inventory; once the machine is off,
 *    the host services clone it.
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

   /* The error a job ended with; the job is released. */
   private static long error(RuxHandle job) {
      long error = RuxJNI.RuxJob_Wait(job, RuxJNI.RUX_PROPERTY_NONE_get());
      RuxJNI.Rux_ReleaseHandle(job);
      return error;
   }

   /* The calls that end in the VM process or the host services, each with their answer. */
   private static void answeredCalls(RuxHandle host, RuxHandle vm, Path config) throws Exception {
      Check.equal(0L, error(RuxJNI.RuxVM_Pause(vm, 0, null, null)), "the VM process pauses");
      Check.equal(0L, error(RuxJNI.RuxVM_Unpause(vm, 0, null, null)), "and unpauses");
      Check.equal((long)RuxJNI.RUX_E_TOOLS_INSTALL_INIT_FAILED_get(),
                  error(RuxJNI.RuxVM_InstallTools(vm, 0, null, null)),
                  "the VM process has no tools image to install");
      long noUser = RuxJNI.RUX_E_ANON_GUEST_OPERATIONS_PROHIBITED_get();
      Path copy = Programs.testDir("out").resolve("from-guest.txt");
      Check.equal(noUser, error(RuxJNI.RuxVM_CopyFileFromGuestToHost(vm, "/etc/hostname",
                                                                     copy.toString(), 0, null,
                                                                     null)),
                  "a copy from the guest wants a user");
      Check.equal(noUser, error(RuxJNI.RuxVM_GetFileInfoInGuest(vm, "/etc/hostname", null)),
                  "a file's details want a user");
      Check.equal(noUser, error(RuxJNI.RuxVM_ListDirectoryInGuest(vm, "/etc", 0, null)),
                  "a directory listing wants a user");
      Check.equal((long)RuxJNI.RUX_E_VM_IS_RUNNING_get(),
                  error(RuxJNI.RuxVM_UpgradeVirtualHardware(vm, 0, null)),
                  "the running machine's hardware is not upgraded");

      RuxHandle again = result(RuxJNI.RuxHost_OpenVM(host, config.toString(),
                                                     RuxJNI.RUX_VMOPEN_NORMAL_get(), null, null),
                               "the open with options");
      if (again != null) {
         Check.equal(vm.getHandleValue(), again.getHandleValue(), "the open finds the same machine");
         RuxJNI.Rux_ReleaseHandle(again);
      }
      long notSupported = RuxJNI.RUX_E_NOT_SUPPORTED_get();
      Check.equal(notSupported, error(RuxJNI.RuxHost_RegisterVM(host, config.toString(), null)),
                  "a host without an inventory registers nothing");
      Check.equal(notSupported, error(RuxJNI.RuxHost_UnregisterVM(host, config.toString(), null)),
                  "and unregisters nothing");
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

            answeredCalls(host, vm, config);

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
            // The machine off, the host services clone it.
            Path clone = config.resolveSibling("clone.qor");
            Check.equal(0L, error(RuxJNI.RuxVM_Clone(vm, null, RuxJNI.RUX_CLONETYPE_FULL_get(),
                                                     clone.toString(), 0, null, null)),
                        "the host services' clone");
            Check.isTrue(clone.toFile().isFile(), "the clone's configuration is written");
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
