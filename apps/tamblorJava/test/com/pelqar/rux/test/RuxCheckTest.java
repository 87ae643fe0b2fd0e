/*
 * RuxCheckTest.java --
 *
 *    The command-line check program as a real process against the landed
 *    automation client: without arguments it prints the constant count
 *    and exits 0; given the sample machine it prints the machine's name
 *    and power state, powers it on (the host services start the VM
 *    process) and off again, and the VM process ends; given a machine
 *    that does not exist, the API's error text, and exits 1.
 *       RuxCheckTest QORHOST (the VM process's program is in PELQAR_QOR_FULLPATH)
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxJNI;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;

public final class RuxCheckTest {
   private static void clean(Programs.Result result, String what) {
      Check.isTrue(!result.output.contains("in native method"), what + ": the JVM's JNI checker: "
                                                                 + result.output);
   }

   /* Whether no VM process started on config runs any more, waiting up to a minute. */
   private static boolean qorGone(String config) throws Exception {
      String program = System.getenv("PELQAR_QOR_FULLPATH");
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      while (System.nanoTime() < deadline) {
         boolean running = ProcessHandle.allProcesses().anyMatch(p -> {
            ProcessHandle.Info info = p.info();
            return info.command().map(c -> c.equals(program)).orElse(false)
                   && info.arguments().map(a -> Arrays.asList(a).contains(config)).orElse(false);
         });
         if (!running) {
            return true;
         }
         Thread.sleep(50);
      }
      return false;
   }

   public static void main(String[] args) throws Exception {
      System.loadLibrary("tamblorJava");
      String notSupported = RuxJNI.Rux_GetErrorText(RuxJNI.RUX_E_NOT_SUPPORTED_get(), null);

      Programs.Result plain = Programs.java("com.pelqar.rux.RuxCheck");
      Check.equal(0, plain.exitCode, "without arguments: " + plain.output);
      Check.equal("tamblorJava: 1061 constants, RUX_API_VERSION -1\n" + notSupported + "\n",
                  plain.output, "without arguments");

      Path config = Programs.sampleMachine(args[0]);
      Programs.Result machine = Programs.java("com.pelqar.rux.RuxCheck", config.toString());
      Check.equal(0, machine.exitCode, "the sample machine: " + machine.output);
      Check.isTrue(machine.output.contains("\nname: Sample\n"), "its name: " + machine.output);
      Check.isTrue(machine.output.contains("\npower state: "
                                           + RuxJNI.RUX_POWERSTATE_POWERED_OFF_get() + "\n"),
                   "powered off: " + machine.output);
      Check.isTrue(machine.output.contains("\npower on: powered on\npower off: powered off\n"),
                   "powered on and off: " + machine.output);
      clean(machine, "the sample machine");
      Check.isTrue(qorGone(config.toString()), "the VM process ended with the power-off");

      String missing = config.resolveSibling("missing.qor").toString();
      Programs.Result absent = Programs.java("com.pelqar.rux.RuxCheck", missing);
      Check.equal(1, absent.exitCode, "a missing machine: " + absent.output);
      // The client's own text (this JVM has loaded no client to ask).
      String notFound = "The virtual machine cannot be found";
      Check.isTrue(absent.output.endsWith("\n" + missing + ": " + notFound + "\n"),
                   "its error text: " + absent.output);
      clean(absent, "a missing machine");
      Check.done("RuxCheckTest");
   }
}
