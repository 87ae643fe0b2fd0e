/*
 * toviSessionTest.h --
 *
 *    A core session over the scripted debug stub of the implementation-
 *    library double, for the tests of what sits on the core (the Win32
 *    view, the replacements): the double installed once per test
 *    program, a prepared session started on pid 42 and stopped, events
 *    pushed as the stub pushes them, monitor commands and replies in
 *    their hex form.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/tovi/toviDoubleTest.h"
#include "lib/tovi/toviInt.h"

namespace ToviSession {

inline std::string
Hex(const std::string &text)
{
   std::vector<char> digits(text.size() * 2 + 1);
   TOVIUtilStringToHex(text.c_str(), digits.data());
   return digits.data();
}

/* The packet of a monitor command. */
inline std::string
Monitor(const std::string &command)
{
   return "qRcmd," + Hex(command);
}

/* A monitor command's reply carrying output. */
inline std::string
Output(const std::string &text)
{
   return Hex(text) + "OK";
}

/* Little-endian hex of n bytes of value (a register or memory reply). */
inline std::string
HexLE(uint64_t value, int n)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (int i = 0; i < n; i++) {
      uint8_t b = (uint8_t)(value >> (8 * i));
      out += digits[b >> 4];
      out += digits[b & 15];
   }
   return out;
}

/* Lower-case hex of bytes. */
inline std::string
HexBytes(const std::vector<uint8_t> &bytes)
{
   std::string out;
   for (uint8_t b : bytes) {
      out += HexLE(b, 1);
   }
   return out;
}

/* A "g" reply: 16 registers (eax ... gs), no floating-point state. */
inline std::string
Registers(const std::vector<uint32_t> &regs)
{
   std::string out;
   for (size_t i = 0; i < 16; i++) {
      out += HexLE(i < regs.size() ? regs[i] : 0, 4);
   }
   return out;
}

/* The scripted replies every started session needs. */
inline void
ScriptBasics(ToviDouble &dbl)
{
   dbl.script(Monitor("position").c_str(), Output("100:401000").c_str());
   dbl.script(Monitor("int-pid 42").c_str(), "OK");
   dbl.script("c", "VNonEvent;");
   dbl.script("s", "VNonEvent;");
}

/* Init (with callbacks), prepare and start pid 42 stopped: the core's state 16. */
inline void
StartStopped(ToviDouble &dbl, const TOVICallbacks *callbacks)
{
   ASSERT_EQ(TOVI_Init(0, callbacks), TOVI_SUCCESS);
   int64_t err = -1;
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
             TOVI_SUCCESS);
   ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 1), TOVI_SUCCESS);
   ASSERT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);
   free(dbl.take());
   free(dbl.trace());
}

/* Pushes one packet as the stub pushes its events, and waits until it is queued. */
inline void
Push(ToviDouble &dbl, const std::string &packet)
{
   std::string blob(1, '\2');
   blob += packet;
   blob += '\0';
   dbl.push(reinterpret_cast<const uint8_t *>(blob.data()), static_cast<int32_t>(blob.size()));
   dbl.join();
}

}  // namespace ToviSession

#include "testsupport/toviEvents.h"

namespace ToviSession {

/* Pushes an event and makes the guest's position the event's, as after a stop there. */
inline void
PushAt(ToviDouble &dbl, const ToviEvents::At &at, const ToviEvents::Message &message)
{
   char position[64];
   snprintf(position, sizeof position, "%llu:%llx", (unsigned long long)at.branchCount,
            (unsigned long long)at.xip);
   dbl.script(Monitor("position").c_str(), Output(position).c_str());
   Push(dbl, ToviEvents::Packet(at, message));
}

}  // namespace ToviSession
