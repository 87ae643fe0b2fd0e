/*
 * toviEvents.h --
 *
 *    Debug-stub event packets for tests of the debugger control library:
 *    rdebugComm debug-event messages (each field a 16-bit little-endian
 *    size and its little-endian bytes) in the "VEvent;<branch count>;<xip
 *    hex>:<hex digits>" packet the stub pushes.
 */
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ToviEvents {

/* Where an event happens: its replay position, process and thread. */
struct At {
   uint64_t branchCount;
   uint64_t xip;
   uint32_t pid;
   uint32_t tid;
   bool fake = false;
};

// Builds one message by appending to bytes_ in call order. Nothing in the bytes names a field,
// only its size, so a field added, dropped or moved shifts the meaning of those after it. The
// appending methods return the object so that calls chain.
class Message {
public:
   Message(const At &at, uint32_t code)
   {
      // These seven fields open every message and take 44 bytes: 30 of values and 14 of sizes. The
      // xip comes before the branch count here, the reverse of the order in Packet's text.
      Field(1, 1);
      Field(at.xip, 8);
      Field(at.branchCount, 8);
      Field(at.fake ? 1 : 0, 1);
      Field(code, 4);
      Field(at.pid, 4);
      Field(at.tid, 4);
   }
   // Field(3, 4) appends 04 00 03 00 00 00. A size below 8 keeps only the value's low bytes.
   Message &Field(uint64_t value, uint16_t size)
   {
      bytes_.push_back(static_cast<char>(size & 0xff));
      bytes_.push_back(static_cast<char>(size >> 8));
      for (uint16_t i = 0; i < size; i++) {
         // The remainder keeps the shift below 64, beyond which it is undefined; a size above 8
         // repeats the value's bytes.
         bytes_.push_back(static_cast<char>((value >> (8 * (i % 8))) & 0xff));
      }
      return *this;
   }
   // The length has 16 bits and ffff is Absent's mark, so data may hold at most 65534 bytes. Empty
   // data gives 00 00, a field that is present with no bytes.
   Message &Blob(const std::string &data)
   {
      bytes_.push_back(static_cast<char>(data.size() & 0xff));
      bytes_.push_back(static_cast<char>(data.size() >> 8));
      bytes_ += data;
      return *this;
   }
   Message &Absent()
   {
      bytes_ += "\xff\xff";
      return *this;
   }
   /* The hex digits of the message (the packet's body). */
   std::string Body() const
   {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      // Unsigned, so that a byte of 0x80 or more cannot give a negative index into digits.
      for (unsigned char c : bytes_) {
         hex += digits[c >> 4];
         hex += digits[c & 15];
      }
      return hex;
   }

private:
   std::string bytes_;
};

inline std::string
Packet(const At &at, const Message &message)
{
   char head[64];
   // The count is decimal and the xip hex without leading zeros: 10 and 0x1f give "VEvent;10;1f:".
   // The longest head is 45 characters, which fits.
   snprintf(head, sizeof head, "VEvent;%" PRIu64 ";%" PRIx64 ":", at.branchCount, at.xip);
   return head + message.Body();
}

inline Message
CreateProcess(const At &at, uint64_t imageBase, uint64_t threadLocalBase, uint64_t start,
              uint64_t imageName = 0)
{
   Message m(at, 3);
   m.Field(0, 8).Field(0, 8).Field(0, 8).Field(imageBase, 8).Field(0, 4).Field(0, 4);
   m.Field(threadLocalBase, 8).Field(start, 8).Field(imageName, 8).Field(0, 2);
   return m;
}

inline Message
CreateThread(const At &at, uint64_t threadLocalBase, uint64_t start)
{
   Message m(at, 2);
   m.Field(0, 8).Field(threadLocalBase, 8).Field(start, 8);
   return m;
}

inline Message
ExitThread(const At &at, uint32_t exitCode)
{
   // Field returns a reference to the temporary; returning by value copies it before the temporary
   // goes.
   return Message(at, 4).Field(exitCode, 4);
}

inline Message
ExitProcess(const At &at, uint32_t exitCode)
{
   return Message(at, 5).Field(exitCode, 4);
}

inline Message
LoadDll(const At &at, uint64_t base, uint64_t imageName, bool unicode)
{
   Message m(at, 6);
   m.Field(0, 8).Field(base, 8).Field(0, 4).Field(0, 4).Field(imageName, 8);
   m.Field(unicode ? 1 : 0, 2).Blob("").Field(0, 8);
   return m;
}

inline Message
UnloadDll(const At &at, uint64_t base)
{
   return Message(at, 7).Field(base, 8);
}

inline Message
DebugString(const At &at, uint64_t address, bool unicode, uint16_t length)
{
   return Message(at, 8).Field(address, 8).Field(unicode ? 1 : 0, 2).Field(length, 2);
}

/* An exception with its parameters and the watched addresses the stub saw hit. */
inline Message
Exception(const At &at, uint32_t code, uint64_t address,
          const std::vector<uint64_t> &parameters = {}, const std::vector<uint64_t> &hits = {})
{
   Message m(at, 1);
   m.Field(code, 4).Field(0, 4).Field(address, 8).Field(parameters.size(), 4);
   std::string info;
   for (uint64_t p : parameters) {
      for (int i = 0; i < 8; i++) {
         info.push_back(static_cast<char>((p >> (8 * i)) & 0xff));
      }
   }
   // The parameters travel as one blob of 8 bytes each (two make a size of 16), while each hit
   // below is a field with its own size, after their count.
   m.Blob(info).Absent().Field(1, 4).Field(hits.size(), 4);
   for (uint64_t h : hits) {
      m.Field(h, 8);
   }
   return m;
}

}  // namespace ToviEvents
