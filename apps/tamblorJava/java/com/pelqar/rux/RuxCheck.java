/*
 * RuxCheck.java --
 *
 *    A small check of the binding from the command line:
 *       java -Djava.library.path=DIR -cp tamblorJava.jar com.pelqar.rux.RuxCheck [MACHINE.qor]
 *    reads every constant through its getter and prints their count and an
 *    error text of the API; given a machine's configuration it connects to
 *    the local host, opens the machine and prints its name and power
 *    state, then powers it on and off again, printing the state after
 *    each; or, on stderr, the API's error text (and, for a power operation
 *    that failed, the product's group when the user is not in it, and the
 *    log that says why). Exits 0 on success, 1 on failure.
 */
package com.pelqar.rux;

import java.io.IOException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.stream.Stream;

public final class RuxCheck {
   private RuxCheck() {}

   /* The result handle of a finished job, or null with the job's error printed. */
   private static RuxHandle result(RuxHandle job, String what) {
      long error = RuxJNI.RuxJob_Wait(job, RuxJNI.RUX_PROPERTY_NONE_get());
      RuxHandle handle = null;
      if (error == 0) {
         handle = RuxJNI.Rux_GetPropertyHandle(job, RuxJNI.RUX_PROPERTY_JOB_RESULT_HANDLE_get());
         if (handle.getHandleValue() == 0) {
            handle = RuxJNI.RuxJob_GetNthPropertyHandle(job, 0,
                                                        RuxJNI.RUX_PROPERTY_JOB_RESULT_HANDLE_get());
         }
         if (handle.getHandleValue() == 0) {
            error = RuxJNI.RUX_E_NOT_SUPPORTED_get();
         }
      }
      RuxJNI.Rux_ReleaseHandle(job);
      if (error != 0) {
         System.err.println(what + ": " + RuxJNI.Rux_GetErrorText(error, null));
         return null;
      }
      return handle;
   }

   /*
    * The log of this process (the host services run in it): the file
    * "...-<pid>.log" below the temporary directory of the machine root
    * (PELQAR_ROOT, else the per-user default); null when none is found.
    */
   private static Path ownLog() {
      String root = System.getenv("PELQAR_ROOT");
      if (root == null || root.isEmpty()) {
         String data = System.getenv("XDG_DATA_HOME");
         if (data == null || data.isEmpty()) {
            data = System.getProperty("user.home") + "/.local/share";
         }
         root = data + "/pelqar-root";
      }
      String suffix = "-" + ProcessHandle.current().pid() + ".log";
      try (Stream<Path> files = Files.walk(Paths.get(root, "temp"), 2)) {
         return files.filter(f -> f.getFileName().toString().endsWith(suffix)
                                  && !f.getFileName().toString().contains("ruxWrapper"))
                     .findFirst().orElse(null);
      } catch (IOException | RuntimeException e) {
         return null;
      }
   }

   /* Whether the user is a member of the group (id -Gn). */
   private static boolean isMember(String group) {
      try {
         Process id = new ProcessBuilder("id", "-Gn").redirectErrorStream(true).start();
         String groups = new String(id.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
         id.waitFor();
         return Arrays.asList(groups.trim().split("\\s+")).contains(group);
      } catch (IOException | InterruptedException e) {
         return true;
      }
   }

   /*
    * Why a power operation may have failed, on stderr: the product's group
    * when the user is not in it (the host services start the VM process
    * only for its members here), and the log that says why.
    */
   private static void explainPowerFailure() {
      String group = System.getenv("PELQAR_USER_GROUP");
      if (group == null || group.isEmpty()) {
         group = "__pelqar__";
      }
      if (!isMember(group)) {
         System.err.println("The user is not a member of the group \"" + group + "\", whose "
                            + "members power machines on without the authorization service "
                            + "(PELQAR_USER_GROUP names the group; PELQAR_USER_GROUP=$(id -gn) "
                            + "the user's own).");
      }
      Path log = ownLog();
      if (log != null) {
         System.err.println("The log " + log + " says why.");
      }
   }

   /* The error of a finished job, which is released. */
   private static long finish(RuxHandle job) {
      long error = RuxJNI.RuxJob_Wait(job, RuxJNI.RUX_PROPERTY_NONE_get());
      RuxJNI.Rux_ReleaseHandle(job);
      return error;
   }

   /* Prints what a power operation gave: the machine's state, or why it failed, then the error;
    * true on success. */
   private static boolean report(String what, long error, RuxHandle vm) {
      if (error != 0) {
         /* The reason first: the error's own text may say no more than "Unknown error". */
         explainPowerFailure();
         System.err.println(what + ": " + RuxJNI.Rux_GetErrorText(error, null));
         return false;
      }
      int state = RuxJNI.Rux_GetPropertyInteger(vm, RuxJNI.RUX_PROPERTY_VM_POWER_STATE_get());
      boolean on = (state & RuxJNI.RUX_POWERSTATE_POWERED_ON_get()) != 0;
      boolean off = (state & RuxJNI.RUX_POWERSTATE_POWERED_OFF_get()) != 0;
      System.out.println(what + ": " + (on ? "powered on" : off ? "powered off" : "power state " + state));
      return true;
   }

   public static void main(String[] args) throws Exception {
      System.loadLibrary("tamblorJava");
      int count = 0;
      for (Method method : RuxJNI.class.getDeclaredMethods()) {
         if (method.getName().endsWith("_get") && method.getParameterCount() == 0) {
            method.invoke(null);
            count++;
         }
      }
      System.out.println("tamblorJava: " + count + " constants, RUX_API_VERSION "
                         + RuxJNI.RUX_API_VERSION_get());
      System.out.println(RuxJNI.Rux_GetErrorText(RuxJNI.RUX_E_NOT_SUPPORTED_get(), null));
      if (args.length == 0) {
         return;
      }
      RuxHandle host = result(RuxJNI.RuxHost_Connect(RuxJNI.RUX_API_VERSION_get(), 3, null, 0, null,
                                                     null, 0, null, null), "connect");
      if (host == null) {
         System.exit(1);
      }
      RuxHandle vm = result(RuxJNI.RuxVM_Open(host, args[0], null), args[0]);
      if (vm == null) {
         RuxJNI.RuxHost_Disconnect(host);
         System.exit(1);
      }
      System.out.println("name: " + RuxJNI.Rux_GetPropertyString(vm, RuxJNI.RUX_PROPERTY_VM_NAME_get()));
      System.out.println("power state: "
                         + RuxJNI.Rux_GetPropertyInteger(vm, RuxJNI.RUX_PROPERTY_VM_POWER_STATE_get()));
      boolean ok = report("power on", finish(RuxJNI.RuxVM_PowerOn(vm, 0, null, null)), vm);
      if (ok) {
         ok = report("power off", finish(RuxJNI.RuxVM_PowerOff(vm, 0, null)), vm);
      }
      RuxJNI.Rux_ReleaseHandle(vm);
      RuxJNI.RuxHost_Disconnect(host);
      if (!ok) {
         System.exit(1);
      }
   }
}
