// Tests of automation request messages: the header byte for byte against
// Python's struct, the size limit, the header checks and the opcode names.
#include "tamblor/ruxMsg.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tamblor/testHelpers/ruxPython.h"

namespace {

std::string
Bytes(const void *p, size_t n)
{
   return std::string((const char *)p, n);
}

TEST(RuxMsg, RequestHeadersMatchAnIndependentWriter)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   struct Case {
      uint32_t credentialType;
      const char *credential;
      size_t credentialBytes;   /* what follows the body */
   };
   const Case cases[] = {
      {0, "ignored", 0}, {1, "user\tsecret", 12}, {1, nullptr, 1},
      {6, nullptr, 1},   {6, "tok", 4},           {7, "", 1},
      {7, "k=v", 4},     {2, "ignored", 0},
   };
   const size_t size = 51 + 9;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.credentialType);
      TempRoot root;
      RuxRequestHeader *msg = RuxMsg_AllocRequest(size, 77, 0x11223344, 0x55667788,
                                                  c.credentialType, c.credential);
      ASSERT_NE(msg, nullptr);
      size_t total = size + c.credentialBytes;
      char expr[512];
      snprintf(expr, sizeof expr,
               "struct.pack('<IHIIIIBIIIQII', 0xD00D0001, 5, %zu, 51, 9, %zu, 1, 77, 0, "
               "0xFFFFFFFF, 0x5566778811223344, 0, %u) + bytes(9)",
               total, c.credentialBytes, c.credentialType);
      std::string expected = RuxTest_PythonBytes(root, expr);
      if (c.credentialBytes > 0) {
         expected += std::string(c.credential != nullptr ? c.credential : "") + '\0';
      }
      EXPECT_EQ(Bytes(msg, total), expected);
      free(msg);
   }
}

/* A field of the packed header (its members are unaligned). */
uint32_t
U32At(const void *msg, size_t offset)
{
   uint32_t v;
   memcpy(&v, (const char *)msg + offset, sizeof v);
   return v;
}

TEST(RuxMsg, RequestsAreLimitedTo64KiB)
{
   RuxRequestHeader *msg = RuxMsg_AllocRequest(65535, 1, 0, 0, 6, nullptr);
   ASSERT_NE(msg, nullptr);
   EXPECT_EQ(U32At(msg, 6), 65536u);    /* total length */
   EXPECT_EQ(U32At(msg, 18), 1u);       /* credential length */
   free(msg);
   msg = RuxMsg_AllocRequest(65536, 1, 0, 0, 0, nullptr);
   ASSERT_NE(msg, nullptr);
   free(msg);
   EXPECT_EQ(RuxMsg_AllocRequest(65536, 1, 0, 0, 6, nullptr), nullptr);
   EXPECT_EQ(RuxMsg_AllocRequest(65537, 1, 0, 0, 0, nullptr), nullptr);
   EXPECT_EQ(RuxMsg_AllocRequest(65530, 1, 0, 0, 1, "123456"), nullptr);
   EXPECT_EQ(RuxMsg_AllocRequest(50, 1, 0, 0, 0, nullptr), nullptr);
}

/* A well-formed reply of 51 + body bytes, for the check table. */
std::string
Reply(uint32_t body)
{
   RuxRequestHeader h;
   memset(&h, 0, sizeof h);
   h.common.magic = RUX_MSG_MAGIC;
   h.common.messageVersion = 5;
   h.common.totalMessageLength = 51 + body;
   h.common.headerLength = 51;
   h.common.bodyLength = body;
   return Bytes(&h, sizeof h) + std::string(body, 'b');
}

void
Patch(std::string *msg, size_t offset, uint32_t value, size_t width = 4)
{
   memcpy(&(*msg)[offset], &value, width);
}

TEST(RuxMsg, ReplyHeaderChecks)
{
   struct Case {
      const char *what;
      std::string msg;
      size_t length;
      RuxError reply;
      RuxError common;
   };
   std::string good = Reply(8);
   std::string request = good;
   request[22] = 1;
   std::string wrapping = good;   /* each length small, their 64-bit sum past the total */
   Patch(&wrapping, 10, 51);
   Patch(&wrapping, 14, 0xFFFFFFF0u);
   Patch(&wrapping, 18, 0x10);   /* 32-bit sum 51: would pass */
   std::string overTotal = good;
   Patch(&overTotal, 14, 9);
   std::string version4 = good;
   Patch(&version4, 4, 4, 2);
   std::string huge = good;
   Patch(&huge, 6, 0x1000001);
   std::string maxTotal = good;
   Patch(&maxTotal, 6, 0x1000000);
   std::string badMagic = good;
   Patch(&badMagic, 0, 0xD00D0002);
   std::string shortHeader = good;   /* a common header only: good for the common check */
   Patch(&shortHeader, 10, 23);
   Patch(&shortHeader, 14, 36);
   std::string event = good;
   event[22] = 2;
   const Case cases[] = {
      {"good", good, good.size(), 0, 0},
      {"event bit", event, event.size(), 0, 0},
      {"request bit", request, request.size(), RUX_E_INVALID_MESSAGE_HEADER, 0},
      {"lengths wrap 32 bits", wrapping, wrapping.size(), RUX_E_INVALID_MESSAGE_HEADER,
       RUX_E_INVALID_MESSAGE_HEADER},
      {"lengths past the total", overTotal, overTotal.size(), RUX_E_INVALID_MESSAGE_HEADER,
       RUX_E_INVALID_MESSAGE_HEADER},
      {"version 4", version4, version4.size(), RUX_E_INVALID_MESSAGE_HEADER,
       RUX_E_INVALID_MESSAGE_HEADER},
      {"total over 16 MiB", huge, huge.size(), RUX_E_INVALID_MESSAGE_HEADER,
       RUX_E_INVALID_MESSAGE_HEADER},
      {"total of 16 MiB", maxTotal, maxTotal.size(), 0, 0},
      {"magic", badMagic, badMagic.size(), RUX_E_INVALID_MESSAGE_HEADER,
       RUX_E_INVALID_MESSAGE_HEADER},
      {"header length 23", shortHeader, shortHeader.size(), RUX_E_INVALID_MESSAGE_HEADER, 0},
      {"50 bytes", good, 50, RUX_E_INVALID_MESSAGE_HEADER, 0},
      {"22 bytes", good, 22, RUX_E_INVALID_MESSAGE_HEADER, RUX_E_INVALID_MESSAGE_HEADER},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(RuxMsg_ValidateReplyHeader(c.msg.data(), c.length), c.reply) << c.what;
      EXPECT_EQ(RuxMsg_ValidateCommonHeader(c.msg.data(), c.length), c.common) << c.what;
   }
   EXPECT_EQ(RuxMsg_ValidateReplyHeader(nullptr, 100), RUX_E_INVALID_MESSAGE_HEADER);
   EXPECT_EQ(RuxMsg_ValidateCommonHeader(nullptr, 100), RUX_E_INVALID_MESSAGE_HEADER);
}

TEST(RuxMsg, OpcodeNames)
{
   EXPECT_STREQ(RuxMsg_GetOpcodeName(1), "PowerOff");
   EXPECT_STREQ(RuxMsg_GetOpcodeName(-1), "None");
   EXPECT_STREQ(RuxMsg_GetOpcodeName(175), "Command175");
   /* Rows named after the VM process's handlers of those opcodes. */
   const struct {
      int32_t opcode;
      const char *name;
   } rows[] = {{113, "EndRecording"}, {114, "EndReplay"}, {136, "SetCpuCount"},
               {138, "AddDevice"},    {139, "RemoveDevice"}, {140, "AttachDebugger"},
               {155, "SetSnapshotInfo"}};
   for (const auto &r : rows) {
      EXPECT_STREQ(RuxMsg_GetOpcodeName(r.opcode), r.name) << r.opcode;
      EXPECT_EQ(RuxMsg_GetOpcodePermission(r.opcode), 3u) << r.opcode;
   }
   EXPECT_STREQ(RuxMsg_GetOpcodeName(176), "UnknownCommand");
   EXPECT_STREQ(RuxMsg_GetOpcodeName(-2), "UnknownCommand");
   EXPECT_EQ(RuxMsg_GetOpcodePermission(176), 0u);
}

}  // namespace
