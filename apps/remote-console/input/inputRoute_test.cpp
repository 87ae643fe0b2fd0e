/*
 * inputRoute_test.cpp --
 *
 *    The routing of outgoing input, as a table over the three modes and
 *    the five events to recording senders: absolute pointer events go
 *    with dx and dy 1, clipboard text is cut to 65436 bytes, the record
 *    entries complete with 0 outside mode 3, and each delivery is framed
 *    by the activity handler.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "remote-console/input/inputRoute.h"
#include "remote-console/rcStartup.h"

namespace {

std::vector<std::string> seen;

void Key1(uint16_t c, bool d) { seen.push_back("1 key " + std::to_string(c) + (d ? " down" : " up")); }
void Key3(uint16_t c, bool d) { seen.push_back("3 key " + std::to_string(c) + (d ? " down" : " up")); }
void
Pointer1(const PointerEvent *e)
{
   seen.push_back("1 pointer " + std::to_string(e->dx) + "," + std::to_string(e->dy));
}
void
Pointer3(const PointerEvent *e)
{
   seen.push_back("3 pointer " + std::to_string(e->dx) + "," + std::to_string(e->dy));
}
void Pos1(int32_t x, int32_t y) { seen.push_back("1 pos " + std::to_string(x) + "," + std::to_string(y)); }
void Pos3(int32_t x, int32_t y) { seen.push_back("3 pos " + std::to_string(x) + "," + std::to_string(y)); }
void Left3(void) { seen.push_back("3 left"); }
void Clip1(const char *, size_t n) { seen.push_back("1 clip " + std::to_string(n)); }
void Clip3(const char *, size_t n) { seen.push_back("3 clip " + std::to_string(n)); }
bool
Records3(const InputRecord *r, uint32_t n)
{
   uint32_t first;
   memcpy(&first, r->bytes, 4);
   seen.push_back("3 records " + std::to_string(n) + " " + std::to_string(first));
   return true;
}
void Activity(int on) { seen.push_back("activity " + std::to_string(on)); }
void
Done(void *ctx, uint32_t result, uint32_t zero)
{
   seen.push_back(std::string(static_cast<const char *>(ctx)) + " done " +
                  std::to_string(result & 0xFF) + " " + std::to_string(zero));
}

class InputRouteTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      savedMode = RemoteConsole_GetState()->mode;
      const InputSenders one = {Key1, Pointer1, Pos1, nullptr, Clip1, nullptr};
      const InputSenders three = {Key3, Pointer3, Pos3, Left3, Clip3, Records3};
      InputRoute_SetSenders(1, &one);
      InputRoute_SetSenders(3, &three);
      seen.clear();
   }
   void TearDown() override
   {
      InputRoute_SetSenders(1, nullptr);
      InputRoute_SetSenders(3, nullptr);
      InputRoute_SetActivityHandler(nullptr);
      RemoteConsole_GetState()->mode = savedMode;
   }
   int savedMode = 0;
};

TEST_F(InputRouteTest, EveryEventGoesToTheSenderOfTheCurrentMode)
{
   static std::string text(70000, 'x');
   struct Case {
      int mode;
      std::vector<std::string> expected;
   } cases[] = {
      {1, {"1 key 284 down", "1 pointer 1,1", "1 pointer 7,-2", "1 pos 3,4", "1 clip 65436",
           "many done 0 0", "one done 0 0"}},
      {3, {"3 key 284 down", "3 pointer 1,1", "3 pointer 7,-2", "3 pos 3,4", "3 left",
           "3 clip 65436", "3 records 2 9", "many done 1 0", "3 records 1 5", "one done 1 0"}},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.mode);
      RemoteConsole_GetState()->mode = k.mode;
      seen.clear();
      InputRoute_Key(0x11C, true);
      PointerEvent e = {};
      e.dx = 7;
      e.dy = -2;
      e.absolute = 1;
      InputRoute_Pointer(&e);
      e.absolute = 0;
      InputRoute_Pointer(&e);
      InputRoute_PositionSet(3, 4);
      InputRoute_PointerLeft();
      InputRoute_Clipboard(text.data(), text.size());
      InputRecord records[2] = {};
      records[0].bytes[0] = 9;
      InputRoute_SendRecords(records, 2, Done, (void *)"many");
      InputRoute_SendRecord(5, 6, Done, (void *)"one");
      EXPECT_EQ(seen, k.expected);
   }
}

TEST_F(InputRouteTest, DeliveriesAreFramedByTheActivityHandlerAndAModeWithoutSendersGetsNothing)
{
   RemoteConsole_GetState()->mode = 1;
   InputRoute_SetActivityHandler(Activity);
   InputRoute_Key(1, false);
   EXPECT_EQ(seen, (std::vector<std::string>{"activity 1", "1 key 1 up", "activity 0"}));
   seen.clear();
   InputRoute_SetActivityHandler(nullptr);
   RemoteConsole_GetState()->mode = 3;
   InputRoute_SetSenders(3, nullptr);
   InputRoute_Key(1, false);
   InputRoute_SendRecord(1, 2, Done, (void *)"none");
   EXPECT_EQ(seen, (std::vector<std::string>{"none done 0 0"}));
}

}  // namespace
