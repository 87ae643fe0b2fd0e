/*
 * FrameTest.java --
 *
 *    The binding's argument and result conversions in a real JVM with no
 *    implementation library: what reaches the wrapper is seen in its own
 *    answers (handle 0 is refused with the invalid-handle error, a job
 *    method without a library gets no job), and the exceptions the frame
 *    raises carry their exact classes and messages.
 */
package com.pelqar.rux.test;

import com.pelqar.rux.RuxHandle;
import com.pelqar.rux.RuxJNI;

public final class FrameTest {
   private static final long INVALID_HANDLE_ERROR = 1000;
   private static final String UNINITIALIZED = "Uninitialized RuxHandle argument.  Use 'null' instead.";

   /* An object with none of RuxHandle's methods. */
   static final class Plain {}

   /* A handle object that can be read but not set. */
   public static final class ReadOnly {
      public int getHandleValue() {
         return 5;
      }
   }

   /* A handle object whose getHandleValue throws: its exception is pending when the frame raises. */
   public static final class Throwing {
      public int getHandleValue() {
         throw new IllegalStateException("pending");
      }
   }

   public static void main(String[] args) {
      System.loadLibrary("tamblorJava");
      handles();
      outputs();
      errorFields();
      Check.done("FrameTest");
   }

   static void handles() {
      Check.equal(0, RuxJNI.Rux_GetHandleType(null), "a null handle reaches the API as 0");
      Check.equal(INVALID_HANDLE_ERROR, RuxJNI.RuxJob_GetError(null),
                  "a null job handle: the wrapper's invalid-handle error, whole");
      Check.raises(IllegalArgumentException.class, UNINITIALIZED,
                   () -> RuxJNI.Rux_GetHandleType(new RuxHandle(0)), "a handle of value 0");
      Check.raises(IllegalArgumentException.class, "RuxHandle with no getHandleValue defined.",
                   () -> RuxJNI.Rux_GetHandleType(new Plain()), "an object without getHandleValue");
      Check.raises(IllegalArgumentException.class, UNINITIALIZED,
                   () -> RuxJNI.Rux_GetHandleType(new Throwing()),
                   "an exception pending before the binding raises is replaced");
      Check.raises(IllegalArgumentException.class, UNINITIALIZED,
                   () -> RuxJNI.RuxVM_PowerOn(null, 0, new RuxHandle(0), null),
                   "the second handle of a job method");
      RuxHandle job = RuxJNI.RuxVM_PowerOn(null, 0, null, null);
      Check.isTrue(job != null, "a job method always returns a RuxHandle");
      RuxHandle other = RuxJNI.RuxVM_PowerOff(null, 0, null);
      Check.isTrue(other != null && other != job, "every handle result is a new object");
      Check.equal(0, RuxJNI.Rux_GetPropertyInteger(null, 108), "a failed integer read is 0");
      Check.equal(null, RuxJNI.Rux_GetPropertyString(null, 108), "a failed text read is null");
      RuxHandle read = RuxJNI.Rux_GetPropertyHandle(null, 108);
      Check.isTrue(read != null && read.getHandleValue() == 0, "a failed handle read is RuxHandle(0)");
      Check.equal(false, RuxJNI.Rux_IsHandleValid(null), "handle 0 is not valid");
      Check.equal("The operation is not supported for the specified parameters",
                  RuxJNI.Rux_GetErrorText(6, null), "the wrapper's own text without a library");

      /* No implementation library fits: the wrapper's error handle, and no event. */
      Record.Listener listener = new Record.Listener();
      RuxHandle connect = RuxJNI.RuxHost_Connect(-1, 3, null, 0, null, null, 0, null, listener);
      Check.equal(1, connect.getHandleValue() >>> 24, "an error handle of the wrapper's");
      Check.equal(22001L, RuxJNI.RuxJob_Wait(connect, 0), "its error: no installation");
      Check.equal(0, listener.events.size(), "the callback object is never called");
   }

   static void outputs() {
      Check.raises(NullPointerException.class, "RuxHandle is null",
                   () -> RuxJNI.RuxVM_GetRootSnapshot(null, 0, null), "a null output handle");
      Check.raises(NullPointerException.class, "RuxHandle is null",
                   () -> RuxJNI.Rux_CreateTemporaryObject(9, null),
                   "the output handle checked before the call");
      Check.raises(IllegalArgumentException.class, "RuxHandle with no setHandleValue defined.",
                   () -> RuxJNI.RuxVM_GetRootSnapshot(null, 0, new ReadOnly()),
                   "an output object without setHandleValue");
      RuxHandle out = new RuxHandle(77);
      Check.equal(INVALID_HANDLE_ERROR, RuxJNI.RuxVM_GetCurrentSnapshot(null, out),
                  "an output handle method returns the API's error");
      Check.equal(0, out.getHandleValue(), "the output handle is set to what the API left");
      Check.raises(IndexOutOfBoundsException.class, "Array must contain at least 1 element",
                   () -> RuxJNI.RuxJob_CheckCompletion(null, new boolean[0]), "an empty array");
      Check.raises(NullPointerException.class, "array null",
                   () -> RuxJNI.RuxVM_GetNumRootSnapshots(null, null), "a null array");
      int[] counts = {7, 7};
      Check.equal(INVALID_HANDLE_ERROR, RuxJNI.RuxVM_GetNumRootSnapshots(null, counts),
                  "an output-int method returns the API's error");
      Check.equal(0, counts[0], "element 0 receives the local's preset 0");
      Check.equal(7, counts[1], "element 1 is not written");
      boolean[] done = {true, true};
      RuxJNI.RuxJob_CheckCompletion(null, done);
      Check.isTrue(!done[0] && done[1], "only element 0 of a boolean array is written");
   }

   static sun.misc.Unsafe unsafe() {
      try {
         java.lang.reflect.Field field = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
         field.setAccessible(true);
         return (sun.misc.Unsafe)field.get(null);
      } catch (ReflectiveOperationException e) {
         throw new IllegalStateException(e);
      }
   }

   /*
    * Records are filled through addresses, as the API's callers do: values
    * written with Unsafe are set into a record, and read back through the
    * copies its getters hand out (which belong to the caller, and stay).
    */
   static void errorFields() {
      sun.misc.Unsafe memory = unsafe();
      long record = RuxJNI.new_RuxErrorFields();
      Check.isTrue(record != 0, "a new record");
      Check.equal(0, (int)memory.getShort(RuxJNI.RuxErrorFields_error_get(record)), "new error");
      Check.equal(0, (int)memory.getByte(RuxJNI.RuxErrorFields_flags_get(record)), "new flags");
      Check.equal(0, (int)memory.getByte(RuxJNI.RuxErrorFields_extraErrorType_get(record)),
                  "new extraErrorType");
      Check.equal(0, memory.getInt(RuxJNI.RuxErrorFields_extraError_get(record)), "new extraError");

      long value = memory.allocateMemory(8);
      memory.putShort(value, (short)0xBEEF);
      RuxJNI.RuxErrorFields_error_set(record, value);
      memory.putByte(value, (byte)0x81);
      RuxJNI.RuxErrorFields_flags_set(record, value);
      memory.putByte(value, (byte)0x7E);
      RuxJNI.RuxErrorFields_extraErrorType_set(record, value);
      memory.putInt(value, 0xCAFEF00D);
      RuxJNI.RuxErrorFields_extraError_set(record, value);
      memory.freeMemory(value);

      /* Moved from one record to another with a getter and a setter. */
      long other = RuxJNI.new_RuxErrorFields();
      RuxJNI.RuxErrorFields_error_set(other, RuxJNI.RuxErrorFields_error_get(record));
      RuxJNI.RuxErrorFields_flags_set(other, RuxJNI.RuxErrorFields_flags_get(record));
      RuxJNI.RuxErrorFields_extraErrorType_set(other, RuxJNI.RuxErrorFields_extraErrorType_get(record));
      RuxJNI.RuxErrorFields_extraError_set(other, RuxJNI.RuxErrorFields_extraError_get(record));
      Check.raises(NullPointerException.class, "Attempt to dereference null uint16",
                   () -> RuxJNI.RuxErrorFields_error_set(other, 0), "error from address 0");
      Check.raises(NullPointerException.class, "Attempt to dereference null uint8",
                   () -> RuxJNI.RuxErrorFields_flags_set(other, 0), "flags from address 0");
      Check.raises(NullPointerException.class, "Attempt to dereference null uint8",
                   () -> RuxJNI.RuxErrorFields_extraErrorType_set(other, 0),
                   "extraErrorType from address 0");
      Check.raises(NullPointerException.class, "Attempt to dereference null uint32",
                   () -> RuxJNI.RuxErrorFields_extraError_set(other, 0), "extraError from address 0");
      Check.equal((short)0xBEEF, memory.getShort(RuxJNI.RuxErrorFields_error_get(other)),
                  "error moved unchanged");
      Check.equal((byte)0x81, memory.getByte(RuxJNI.RuxErrorFields_flags_get(other)),
                  "flags moved unchanged");
      Check.equal((byte)0x7E, memory.getByte(RuxJNI.RuxErrorFields_extraErrorType_get(other)),
                  "extraErrorType moved unchanged");
      Check.equal(0xCAFEF00D, memory.getInt(RuxJNI.RuxErrorFields_extraError_get(other)),
                  "extraError moved unchanged");
      Check.equal(0L, RuxJNI.RuxErrorFields_error_get(0), "a getter of record 0 gives 0");
      RuxJNI.RuxErrorFields_error_set(0, RuxJNI.RuxErrorFields_error_get(other));
      RuxJNI.delete_RuxErrorFields(0);
      RuxJNI.delete_RuxErrorFields(record);
      RuxJNI.delete_RuxErrorFields(other);
   }
}
