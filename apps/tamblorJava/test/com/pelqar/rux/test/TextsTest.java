/*
 * TextsTest.java --
 *
 *    Texts between Java and the API, against the recording double: a
 *    character outside the Basic Multilingual Plane reaches the API as its
 *    four UTF-8 bytes and comes back as the same Java string; every other
 *    text keeps the bytes GetStringUTFChars gives (C0 80 for U+0000, an
 *    unpaired surrogate as its three bytes). The property lists that
 *    Rux_SetProperties and RuxJob_Wait pass end with RUX_PROPERTY_NONE.
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxHandle;
import com.pelqar.rux.RuxJNI;

public final class TextsTest {
   public static void main(String[] args) {
      System.loadLibrary("tamblorJava");
      int tag = Record.connect();
      RuxHandle host = new RuxHandle(tag | 0x66);
      String h = Integer.toUnsignedString(host.getHandleValue());

      String[][] arguments = {
         {"plain", "\"plain\""},
         {"caf\u00e9 \u20ac", "\"caf\\xC3\\xA9 \\xE2\\x82\\xAC\""},
         {"a\uD83D\uDE00b", "\"a\\xF0\\x9F\\x98\\x80b\""},
         {"\uD83D\uDE00\uD83D\uDE01", "\"\\xF0\\x9F\\x98\\x80\\xF0\\x9F\\x98\\x81\""},
         {"a\u0000b", "\"a\\xC0\\x80b\""},
         {"lone \uD83D high", "\"lone \\xED\\xA0\\xBD high\""},
         {"lone \uDE00 low", "\"lone \\xED\\xB8\\x80 low\""},
         {"", "\"\""},
      };
      Record.script("");
      for (String[] row : arguments) {
         RuxJNI.RuxHost_RegisterVM(host, row[0], null);
         Check.equal("RuxHost_RegisterVM(" + h + ", " + row[1] + ", nocb, nodata)", Record.last(),
                     "the API's bytes for " + row[1]);
      }
      RuxJNI.RuxHost_RegisterVM(host, null, null);
      Check.equal("RuxHost_RegisterVM(" + h + ", null, nocb, nodata)", Record.last(), "a null string");

      String[][] results = {
         {"hex 61F09F988062", "a\uD83D\uDE00b"},
         {"hex F09F9880F09F9881", "\uD83D\uDE00\uD83D\uDE01"},
         {"hex 636166C3A9", "caf\u00e9"},
         {"text", ""},
         {"text read", "read"},
      };
      for (String[] row : results) {
         Record.script(row[0]);
         Check.equal(row[1], RuxJNI.Rux_GetPropertyString(host, 108), "the Java text of " + row[0]);
         Check.isTrue(Record.last().startsWith("Rux_FreeBuffer(data)"),
                      "the API's copy is freed once the Java string is made: " + row[0]);
      }
      Record.script("notext");
      Check.equal(null, RuxJNI.Rux_GetPropertyString(host, 108), "no text is null");

      /* The lists end with RUX_PROPERTY_NONE whatever the id. */
      Record.script("result 0");
      RuxJNI.Rux_SetProperties(host, RuxJNI.RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE_get());
      Check.equal("Rux_SetPropertiesVargs(" + h + ", " + RuxJNI.RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE_get()
                  + ", 0, 0)", Record.last(), "Rux_SetProperties' list");
      RuxJNI.RuxJob_Wait(host, RuxJNI.RUX_PROPERTY_JOB_RESULT_HANDLE_get());
      Check.equal("RuxJob_WaitVargs(" + h + ", 3010, out, 0)", Record.last(), "RuxJob_Wait's list");
      RuxJNI.RuxJob_Wait(host, RuxJNI.RUX_PROPERTY_NONE_get());
      Check.equal("RuxJob_WaitVargs(" + h + ", 0)", Record.last(), "an empty list");
      Check.done("TextsTest");
   }
}
