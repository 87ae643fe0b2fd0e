// Tests of the debug stub's requests: the command body as the VM process
// reads it, the output text of a command's reply (every malformed body
// refused), and the jobs of a handle that is no open machine.
#include "tamblor/ruxVMDebug.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "testsupport/logCapture.h"

namespace {

std::vector<uint8_t>
Body(uint32_t first, uint32_t length, const std::string &bytes)
{
   std::vector<uint8_t> body(8);
   for (int i = 0; i < 4; i++) {
      body[i] = (uint8_t)(first >> (8 * i));
      body[4 + i] = (uint8_t)(length >> (8 * i));
   }
   body.insert(body.end(), bytes.begin(), bytes.end());
   return body;
}

TEST(RuxVMDebug, TheCommandBodyIsOptionsNoListLengthAndTheText)
{
   uint32_t length = 0;
   uint8_t *body = RuxVMDebug_BuildCommandBody(0x102, "qSupported", 11, &length);
   ASSERT_NE(body, nullptr);
   const uint8_t expected[] = {0x02, 0x01, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 'q', 'S', 'u', 'p',
                               'p',  'o',  'r', 't', 'e', 'd', 0};
   ASSERT_EQ(length, sizeof expected);
   EXPECT_EQ(memcmp(body, expected, sizeof expected), 0);
   free(body);
   EXPECT_EQ(RuxVMDebug_BuildCommandBody(0, nullptr, 3, &length), nullptr);
   EXPECT_EQ(RuxVMDebug_BuildCommandBody(0, "x", 70000, &length), nullptr);
   EXPECT_EQ(length, 0u);
}

TEST(RuxVMDebug, TheReplyOutputIsItsBytesUpToTheFirstNul)
{
   struct Case {
      const char *what;
      std::vector<uint8_t> body;
      RuxError error;
      const char *text;
   };
   const Case cases[] = {
      {"text with its NUL", Body(0, 6, std::string("OK1234", 6) + '\0'), RUX_OK, "OK1234"},
      {"text without NUL", Body(0, 3, "E01"), RUX_OK, "E01"},
      {"a NUL inside", Body(0, 5, std::string("ab\0cd", 5)), RUX_OK, "ab"},
      {"empty", Body(0, 0, ""), RUX_OK, ""},
      {"bytes after the length", Body(0, 2, "T05extra"), RUX_OK, "T0"},
      {"length past the body", Body(0, 9, "short"), RUX_E_INVALID_MESSAGE_BODY, nullptr},
      {"length near 2^32", Body(0, 0xFFFFFFFFu, "x"), RUX_E_INVALID_MESSAGE_BODY, nullptr},
      {"no length word", std::vector<uint8_t>(7, 0), RUX_E_INVALID_MESSAGE_BODY, nullptr},
   };
   for (const Case &c : cases) {
      LogCapture log;
      char *out = (char *)"untouched";
      EXPECT_EQ(RuxVMDebug_ReadCommandOutput(c.body.data(), (uint32_t)c.body.size(), &out),
                c.error)
         << c.what;
      if (c.text != nullptr) {
         ASSERT_NE(out, nullptr) << c.what;
         EXPECT_STREQ(out, c.text) << c.what;
         free(out);
      } else {
         EXPECT_EQ(out, nullptr) << c.what;
      }
   }
}

class RuxVMDebugJobTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      RuxJob_InitType();
   }
   void TearDown() override
   {
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
   }
};

/* No open machine: every request is a job finished with the error, nothing sent. */
TEST_F(RuxVMDebugJobTest, AHandleThatIsNoMachineFinishesTheJobAtOnce)
{
   LogCapture log;
   RuxHandle list = 0;
   ASSERT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_PROPERTY_LIST, &list), RUX_OK);
   const RuxHandle jobs[] = {
      RuxVM_AttachDebugger(0, 0, 0, nullptr, nullptr),
      RuxVM_DetachDebugger(0x5A0FFFFF, 0, 0, nullptr, nullptr),
      RuxVM_SendDebuggerCommand(list, 0, 0, "g", 2, nullptr, nullptr),
      RuxVM_PowerOff(list, 0, nullptr, nullptr),
   };
   for (RuxHandle job : jobs) {
      ASSERT_NE(job, 0u);
      EXPECT_TRUE(RuxJob_IsComplete(job));
      EXPECT_EQ(RuxJob_GetError(job), RUX_E_INVALID_HANDLE);
      Rux_ReleaseHandle(job);
   }
   RuxHandle tooLong = RuxVM_SendDebuggerCommand(0, 0, 0, "g", -1, nullptr, nullptr);
   EXPECT_EQ(RuxJob_GetError(tooLong), RUX_E_DEBUGGER_COMMAND_TOO_LONG);
   Rux_ReleaseHandle(tooLong);
   Rux_ReleaseHandle(list);
}

}  // namespace
