/*
 * ConstantsTest.java --
 *
 *    Every constant getter, called through reflection, against the data
 *    file it was generated from (given as the argument): integers and
 *    aliases by value, texts by text, each text getter returning a new
 *    string on every call; and the values the API's callers rely on most.
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxJNI;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Map;

public final class ConstantsTest {
   public static void main(String[] args) throws Exception {
      System.loadLibrary("tamblorJava");
      Map<String, String[]> rows = new HashMap<>();
      for (String line : Files.readAllLines(Paths.get(args[0]), StandardCharsets.UTF_8)) {
         if (!line.isEmpty() && !line.startsWith("#")) {
            String[] cols = line.split("\t");
            rows.put(cols[0], cols);
         }
      }
      int ints = 0, texts = 0;
      for (String[] cols : rows.values()) {
         Method getter = RuxJNI.class.getMethod(cols[0] + "_get");
         switch (cols[1]) {
         case "int":
            Check.equal(Integer.parseInt(cols[2]), getter.invoke(null), cols[0]);
            ints++;
            break;
         case "alias":
            Check.equal(RuxJNI.class.getMethod(cols[2] + "_get").invoke(null), getter.invoke(null),
                        cols[0] + " equals " + cols[2]);
            ints++;
            break;
         default:
            Object first = getter.invoke(null), second = getter.invoke(null);
            Check.equal(cols[2], first, cols[0]);
            Check.isTrue(first.equals(second) && first != second,
                         cols[0] + ": equal texts in new objects");
            texts++;
         }
      }
      Check.equal(1051, ints, "integer getters");
      Check.equal(10, texts, "text getters");
      int methods = 0;
      for (Method m : RuxJNI.class.getDeclaredMethods()) {
         if (m.getName().endsWith("_get") && m.getParameterCount() == 0) {
            methods++;
         }
      }
      Check.equal(1061, methods, "getters declared by RuxJNI");

      Check.equal(-1, RuxJNI.RUX_API_VERSION_get(), "RUX_API_VERSION");
      Check.equal(-2, RuxJNI.RUX_API_VERSION_INTERNAL_TOP_OF_TRUNK_get(), "top of trunk");
      Check.equal(-1, RuxJNI.RUX_DEVICETYPE_ANY_get(), "RUX_DEVICETYPE_ANY");
      Check.equal(-1, RuxJNI.RUX_USERACTION_UNKNOWN_get(), "RUX_USERACTION_UNKNOWN");
      Check.equal(15, RuxJNI.RUX_HANDLETYPE_NUM_TYPES_get(), "RUX_HANDLETYPE_NUM_TYPES");
      Check.equal(1503, RuxJNI.RUX_DEVICETYPE_DISK_TYPE_PROPERTY_get(), "DISK_TYPE_PROPERTY");
      Check.equal(1536, RuxJNI.RUX_VMPOWEROP_LAUNCH_SEPARATE_GUI_get(), "LAUNCH_SEPARATE_GUI");
      Check.equal(RuxJNI.RUX_E_DISK_LAST_get(), RuxJNI.RUX_E_DISK_ZEROEDTHICK_NOT_SUPPORTED_get(),
                  "16066 twice");
      Check.equal(RuxJNI.RUX_EVENTTYPE_CALLBACK_SIGNALLED_get(), RuxJNI.RUX_EVENTTYPE_JOB_COMPLETED_get(),
                  "event type 2 twice");
      Check.equal(RuxJNI.RUX_HANDLETYPE_VM_get(), RuxJNI._RUX_HANDLETYPE_VM_get(), "the VM alias");
      Check.done("ConstantsTest");
   }
}
