/*
 * Programs.java --
 *
 *    Other programs run by the binding's tests: the sample machine made by
 *    qorHost, and a second JVM of this one's kind (the same launcher,
 *    library path, class path, JNI checking and environment) with its
 *    output gathered.
 */
package com.pelqar.rux.test;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

final class Programs {
   private Programs() {}

   /* What a finished program printed (standard output and error) and its exit code. */
   static final class Result {
      final int exitCode;
      final String output;

      Result(int exitCode, String output) {
         this.exitCode = exitCode;
         this.output = output;
      }
   }

   /* A directory of the test's own root (removed with it). */
   static Path testDir(String name) throws IOException {
      return Files.createDirectories(Paths.get(System.getenv("RUX_TEST_DIR"), name));
   }

   /* Runs command to its end (at most two minutes), output in the file out. */
   static Result run(List<String> command, Path out) throws Exception {
      Process process = new ProcessBuilder(command).redirectErrorStream(true)
                           .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                           .redirectOutput(out.toFile()).start();
      if (!process.waitFor(120, TimeUnit.SECONDS)) {
         process.destroyForcibly().waitFor();
         return new Result(-1, "(still running after two minutes) " + tail(out));
      }
      return new Result(process.exitValue(), tail(out));
   }

   /* The last 4000 characters of a program's output file. */
   static String tail(Path out) throws IOException {
      if (!Files.exists(out)) {
         return "";
      }
      String text = new String(Files.readAllBytes(out), StandardCharsets.UTF_8);
      return text.length() > 4000 ? text.substring(text.length() - 4000) : text;
   }

   /* The sample machine's configuration, made by qorHost in a new directory. */
   static Path sampleMachine(String qorHost) throws Exception {
      Path dir = testDir("machine");
      Result made = run(Arrays.asList(qorHost, "make", dir.toString()), testDir("out").resolve("qorHost"));
      if (made.exitCode != 0) {
         throw new IllegalStateException("qorHost make: " + made.exitCode + ": " + made.output);
      }
      return dir.resolve("sample.qor");
   }

   /* Another JVM running mainClass with args, checked by -Xcheck:jni as this one is. */
   static Result java(String mainClass, String... args) throws Exception {
      List<String> command = new ArrayList<>();
      command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
      command.add("-Xcheck:jni");
      command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
      command.add("-cp");
      command.add(System.getProperty("java.class.path"));
      command.add(mainClass);
      command.addAll(Arrays.asList(args));
      Path out = Files.createTempFile(testDir("out"), "java", ".out");
      return run(command, out);
   }
}
