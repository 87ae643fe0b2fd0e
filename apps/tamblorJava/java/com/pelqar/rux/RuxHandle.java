/*
 * RuxHandle.java --
 *
 *    One automation handle held by Java: a 32-bit value, 0 the API's
 *    invalid handle. The native side reads it with getHandleValue, sets it
 *    with setHandleValue, and makes new ones with the (int) constructor.
 */
package com.pelqar.rux;

public class RuxHandle {
   private int value;

   public RuxHandle(int value) {
      this.value = value;
   }

   public int getHandleValue() {
      return value;
   }

   public void setHandleValue(int value) {
      this.value = value;
   }

   @Override
   public String toString() {
      return "RuxHandle(" + value + ")";
   }
}
