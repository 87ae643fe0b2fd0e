/*
 * toviReply.cpp --
 *
 *    The readers of the debug stub's replies: memory, registers, monitor
 *    output, and the texts of the monitor commands. Replies are outside
 *    input: every reader stops at the reply's NUL and writes no more than
 *    its caller's buffer holds.
 */

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log.h"
#include "lib/tovi/toviInt.h"

namespace {

// strchr() also finds the terminating NUL of its digit set, so the first test keeps the end of a
// reply from counting as a digit.
bool
IsHex(char c)
{
   return c != '\0' && strchr("0123456789abcdefABCDEF", c) != nullptr;
}

} // namespace

int
TOVICommParseMemoryReply(const char *reply, uint32_t count, uint8_t *out, uint32_t *nRead,
                         bool *ended)
{
   // The caller gets a count of 0 and a cleared end flag on each failure path, since both are set
   // before the reply is judged.
   size_t len = strlen(reply);
   *nRead = 0;
   *ended = false;
   // Three characters are no whole number of bytes, so such a reply is taken as a status: E00
   // gives failure, E01 memory not present, and another code such as E07 ends the read with
   // success and no bytes.
   if (len == 3) {
      uint64_t code = TOVIUtilHexToInt(reply + 1, nullptr, 2, true);
      if (code == 0) {
         return TOVI_FAILURE;
      }
      if (code == 1) {
         return TOVI_MEMORY_NOT_PRESENT;
      }
      *ended = true;
      return TOVI_SUCCESS;
   }
   // An odd last digit is dropped: "0aFf1" has length 5 and yields the two bytes 0a and ff.
   size_t n = len / 2;
   if (n > count) {
      /* More than asked would overrun the caller's buffer. */
      return TOVI_FAILURE;
   }
   if (n == 0) {
      *ended = true;
      return TOVI_SUCCESS;
   }
   TOVIUtilHexToBytes(reply, static_cast<uint32_t>(n), out);
   *nRead = static_cast<uint32_t>(n);
   return TOVI_SUCCESS;
}

int
TOVICommParseRegisterReply(const char *reply, uint64_t *value)
{
   // The prefix is tested as well as the length, because "E0012345678" has digits enough to pass
   // for a register. Digits after the first register are ignored.
   if (strncmp(reply, "E00", 3) == 0 || strlen(reply) < 2 * TOVI_REGISTER_WIDTH) {
      return TOVI_FAILURE;
   }
   *value = TOVIUtilHexToInt(reply, nullptr, TOVI_REGISTER_WIDTH, false);
   return TOVI_SUCCESS;
}

int
TOVICommParseAllRegistersReply(const char *reply, uint64_t *regs, FLOATING_SAVE_AREA *fp)
{
   if (strncmp(reply, "E00", 3) == 0 ||
       strlen(reply) < TOVI_REGISTER_COUNT * 2 * TOVI_REGISTER_WIDTH) {
      return TOVI_FAILURE;
   }
   const char *p = reply;
   // The converter moves p past each register, so after the loop p stands at the start of the
   // floating-point part.
   for (uint32_t i = 0; i < TOVI_REGISTER_COUNT; i++) {
      regs[i] = TOVIUtilHexToInt(p, &p, TOVI_REGISTER_WIDTH, false);
   }
   if (fp == nullptr) {
      return TOVI_SUCCESS;
   }
   /* Past the reply's end the fields read as 0; nothing is read past its NUL. */
   TOVIUtil_HexArrayToString(p, SIZE_OF_80387_REGISTERS, fp->RegisterArea);
   // Steps p over the register area. The step is 1 when the second character is no digit, so p
   // can't jump over the NUL of a reply that ends early.
   for (size_t i = 0; i < SIZE_OF_80387_REGISTERS && *p != '\0'; i++) {
      p += IsHex(p[1]) ? 2 : 1;
   }
   // Each call consumes four bytes, so the order of the calls below is the order of the fields in
   // the reply and can't be changed freely.
   auto next = [&p]() { return static_cast<uint32_t>(TOVIUtilHexToInt(p, &p, 4, false)); };
   // Replaces the low half and keeps the caller's high half: a field of 0xeeeeeeee given
   // 0x1111037f becomes 0xeeee037f.
   auto low16 = [](uint32_t *field, uint32_t v) { *field = (*field & 0xFFFF0000u) | (v & 0xFFFFu); };
   low16(&fp->ControlWord, next());
   low16(&fp->StatusWord, next());
   low16(&fp->TagWord, next());
   low16(&fp->ErrorSelector, next());
   fp->ErrorOffset = next();
   low16(&fp->DataSelector, next());
   fp->DataOffset = next();
   return TOVI_SUCCESS;
}

int
TOVICommParseMonitorOutput(const char *reply, char *out)
{
   size_t len = strlen(reply);
   if (len < 2 || strcmp(reply + len - 2, "OK") != 0) {
      return TOVI_FAILURE;
   }
   std::string digits;
   for (size_t i = 0; i < len - 2; i++) {
      char c = reply[i];
      // An 'O' is dropped wherever it stands, so output sent in pieces joins up: "O4O5O3O0O3O0OK"
      // leaves 453030, the text "E00".
      if (c == 'O') {
         continue;
      }
      if (!IsHex(c)) {
         Log_Message("Unexpected result from debugStub: '%s'.\n", reply);
         return TOVI_FAILURE;
      }
      digits += c;
   }
   size_t n = digits.size() / 2;
   // The added 1 is the room for the NUL. The limit holds even when out is null and nothing gets
   // written.
   if (n + 1 > TOVI_MONITOR_OUTPUT_SIZE) {
      return TOVI_COMMAND_TOO_LONG;
   }
   if (out != nullptr) {
      TOVIUtil_HexArrayToString(digits.c_str(), static_cast<uint32_t>(n),
                                reinterpret_cast<uint8_t *>(out));
      out[n] = '\0';
   }
   return TOVI_SUCCESS;
}

int
TOVICommParseProcessEntry(const char *output, uint64_t *pid, char *name, size_t nameSize)
{
   if (output[0] == 'l') {
      return TOVI_END_OF_PROCESS_LIST;
   }
   const char *comma = strchr(output, ',');
   if (comma == nullptr) {
      return TOVI_FAILURE;
   }
   *pid = TOVIUtilHexToInt(output, nullptr, 4, true);
   // At most nameSize - 1 characters are copied, so the NUL fits: "notepad.exe" in a buffer of 8
   // becomes "notepad". With size 0 the name is left alone.
   if (nameSize > 0) {
      size_t n = strnlen(comma + 1, nameSize - 1);
      memcpy(name, comma + 1, n);
      name[n] = '\0';
   }
   return TOVI_SUCCESS;
}

int
TOVICommParsePosition(const char *output, TOVIPosition *pos)
{
   // Comparing four characters includes the NUL, so this matches the whole reply "E00" and not a
   // longer one.
   if (strncmp(output, "E00", 4) == 0) {
      Log_Message("Attempting to get position when monitor is not paused.\n");
      return TOVI_NOT_PAUSED;
   }
   // Both numbers are read into locals first, so a reply that matches halfway leaves the caller's
   // position unchanged.
   uint64_t bc, xip;
   if (sscanf(output, "%" SCNu64 ":%" SCNx64, &bc, &xip) != 2) {
      Log_Message("Bad position delivered by the qor: '%s'\n", output);
      return TOVI_FAILURE;
   }
   *pos = {bc, xip};
   return TOVI_SUCCESS;
}

int
TOVICommParseThreadInfo(const char *output, uint64_t *threadLocalBase, uint64_t *start)
{
   uint64_t tlb, sa;
   // The first number is decimal and the second hexadecimal, as in "2147348480:401000".
   if (sscanf(output, "%" SCNu64 ":%" SCNx64, &tlb, &sa) != 2) {
      Log_Message("Bad thread info delivered by the qor: '%s'\n", output);
      return TOVI_FAILURE;
   }
   *threadLocalBase = tlb;
   *start = sa;
   return TOVI_SUCCESS;
}

int
TOVICommParseHexNumber(const char *output, uint64_t *value)
{
   uint64_t v;
   // sscanf() gives EOF for an empty reply and 0 for one without a digit; the comparison with 1
   // rejects both.
   if (sscanf(output, "%" SCNx64, &v) != 1) {
      return TOVI_FAILURE;
   }
   *value = v;
   return TOVI_SUCCESS;
}

int
TOVICommParseDecimalNumber(const char *output, uint64_t *value)
{
   uint64_t v;
   if (sscanf(output, "%" SCNu64, &v) != 1) {
      return TOVI_FAILURE;
   }
   *value = v;
   return TOVI_SUCCESS;
}
