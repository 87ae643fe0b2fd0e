/*
 * toolsUpdate_test.cpp --
 *
 *    Tests of the guest update texts: the batch parser against a table of
 *    batches, the queue's bounds and the drain's rule on the tools state.
 */
#include "qor/tools/toolsUpdate.h"

#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/valueRegion/valueRegion.h"

#include "testsupport/logCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds hand-built batches to the parser and to the queue, and checks what reaches the callback.
// Batch builds a text, Parse hands it over, and Collect copies each record into a Seen, because a
// record's buffers end with its callback. The table tests compare the kinds in order and whether a
// malformed record was logged; the others look at fields, areas and counts. The queue tests use a
// fixture, since the queue and the tools state flags outlive a single test.
struct Seen {
   uint32_t kind;
   uint32_t item;
   std::string first, second;
   std::vector<int32_t> values;
   std::vector<uint32_t> numbers;
   uint64_t area = 0;
};

void
Collect(void *data, const ToolsUpdateRecord *r)
{
   auto *out = static_cast<std::vector<Seen> *>(data);
   Seen s{r->kind, r->item, {}, {}, {}, {}, 0};
   if (r->first != nullptr) {
      // The length, not the first NUL, bounds the copy: a kind 0 record can hold several tokens,
      // each with its own NUL.
      s.first.assign(r->first, r->firstLength);
   }
   if (r->second != nullptr) {
      s.second.assign(r->second, r->secondLength);
   }
   // All four values are copied whatever the kind, so a test should compare only those its kind
   // defines.
   s.values.assign(r->values, r->values + 4);
   if (r->numbers != nullptr) {
      s.numbers.assign(r->numbers, r->numbers + r->numberCount);
   }
   if (r->region != nullptr) {
      s.area = ValueRegion_Area(r->region, nullptr);
   }
   EXPECT_EQ(1, r->ok);
   out->push_back(s);
}

/* Records joined with their NULs, then the closing empty record. */
std::string
Batch(std::initializer_list<std::string> records)
{
   std::string out;
   for (const std::string &r : records) {
      out += r;
      out.push_back('\0');
   }
   // With the last record's own NUL this makes the two closing NULs: "item.remove 7" becomes 13 +
   // 1 + 1 = 15 bytes.
   out.push_back('\0');
   return out;
}

/* Parses text from a buffer of exactly its size (so ASan sees any overread). */
std::vector<Seen>
Parse(const std::string &text)
{
   std::vector<Seen> got;
   std::vector<char> exact(text.begin(), text.end());
   // An empty text goes in as NULL with length 0, so the parser must not touch the pointer then.
   Tools_ParseUpdates(exact.empty() ? nullptr : exact.data(), exact.size(), Collect, &got);
   return got;
}

// One row of a table test. Kinds and malformed are independent: parsing goes on after a bad
// record, so a row can expect both a callback and the warning.
struct BatchCase {
   const char *name;
   std::string text;
   std::vector<uint32_t> kinds;   /* of the callbacks, in order */
   bool malformed;
};

TEST(ToolsUpdateTest, BatchesGiveTheirRecords)
{
   // Limits come in pairs, the refused value beside the accepted one: type 27 and 26, icon 11 and
   // 10. A shape takes its rectangles from the records after it, so "shape of 2" uses two
   // followers and the state record is read next, giving 3 then 6. A bad rectangle costs only
   // itself: the shape is still delivered and no malformed record is logged.
   const BatchCase cases[] = {
      {"one remove", Batch({"item.remove 7"}), {2}, false},
      {"no closing NUL", std::string("item.remove 7\0", 14), {}, false},
      {"order 3 holding 2", Batch({"item.order 3 1 2"}), {}, true},
      {"order 2", Batch({"item.order 2 4 5"}), {5}, false},
      {"type 27", Batch({"item.type 1 27 0"}), {}, true},
      {"type 26", Batch({"item.type 1 26 0"}), {7}, false},
      {"icon 11 and 10", Batch({"item.icon 1 11", "item.icon 1 10"}), {8}, true},
      {"desktop 1 and 0", Batch({"item.desktop 1 1", "item.desktop 1 0"}), {9}, true},
      {"move needs five", Batch({"item.move 1 2 3 4", "item.move 1 2 3 4 5"}), {1}, true},
      {"unknown prefix", Batch({"item.frobnicate 1", "item.focus 3"}), {11}, true},
      {"shape of 2", Batch({"item.shape 4 2", "0 0 10 10", "20 20 30 30", "item.state 4 1"}),
       {3, 6},
       false},
      {"shape of 5 with 2 left", Batch({"item.shape 4 5", "0 0 10 10", "20 20 30 30"}), {},
       true},
      {"shape with a bad rectangle", Batch({"item.shape 4 2", "x", "0 0 2 2"}), {3}, false},
      {"every kind",
       Batch({"item.add 1 windowName=a", "item.move 1 0 0 5 5", "item.remove 1",
              "item.shape 1 0", "item.title 1 T", "item.order 0", "item.state 1 2",
              "item.type 1 3 4", "item.icon 1 0", "item.desktop 1 0", "item.value 1 -5",
              "item.focus 1"}),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       false},
   };
   for (const BatchCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Captured anew for each row, because "order 2" expects no warning right after a row that
      // causes one.
      LogCapture log;
      std::vector<Seen> got = Parse(c.text);
      std::vector<uint32_t> kinds;
      for (const Seen &s : got) {
         kinds.push_back(s.kind);
      }
      EXPECT_EQ(c.kinds, kinds);
      EXPECT_EQ(c.malformed, log.Has("malformed update record"));
   }
}

TEST(ToolsUpdateTest, AMissingClosingRecordIsWarnedAndNothingParsed)
{
   LogCapture log;
   EXPECT_TRUE(Parse(std::string("item.remove 7\0", 14)).empty());
   // Asked before the two shorter texts are parsed, so the warning can only come from the text
   // above.
   EXPECT_TRUE(log.Has("does not end with its empty record"));
   EXPECT_TRUE(Parse("").empty());
   EXPECT_TRUE(Parse(std::string(1, '\0')).empty());
}

TEST(ToolsUpdateTest, RecordFieldsAreReadByKind)
{
   std::vector<Seen> got =
      Parse(Batch({"item.add 12 windowName=one appClass=cls windowName=two other",
                   "item.title 5 A title here", "item.title 6", "item.order 3 9 8 7",
                   "item.shape 2 2", "0 0 10 10", "5 5 15 15", "item.move 3 -1 2 -3 4",
                   "item.type 8 26 -9"}));
   // Nine texts give seven records, as the two rectangles belong to the shape. The assertion stops
   // the test here, since the lines below index into the result.
   ASSERT_EQ(7u, got.size());
   EXPECT_EQ(12u, got[0].item);
   // The repeated key gives both its tokens in order, 3 + 1 + 3 + 1 = 8 bytes, though another key
   // stands between them. The word without a key lands in neither buffer.
   EXPECT_EQ(std::string("one\0two\0", 8), got[0].first);
   EXPECT_EQ(std::string("cls\0", 4), got[0].second);
   EXPECT_EQ(std::string("A title here\0", 13), got[1].first);
   // A title without text still has a buffer, holding just the NUL.
   EXPECT_EQ(std::string("\0", 1), got[2].first);
   EXPECT_EQ((std::vector<uint32_t>{9, 8, 7}), got[3].numbers);
   EXPECT_EQ(2u, got[4].item);
   EXPECT_EQ(175u, got[4].area);   /* two 10x10 squares overlapping by 5x5 */
   EXPECT_EQ((std::vector<int32_t>{-1, 2, -3, 4}), got[5].values);
}

/*
 * Numbers out of their field's range make the record malformed (they
 * wrapped before); a shape's rectangle wider or taller than any display
 * is skipped with a warning and the rest of the shape kept.
 */
TEST(ToolsUpdateTest, NumbersOutOfRangeAndRectanglesBeyondADisplayAreRefused)
{
   // The last row holds the extremes that still fit, 4294967295 for an item and -2147483648 for a
   // value; the refused rows go one step past such a limit or give a negative where none is
   // allowed.
   const BatchCase malformed[] = {
      {"item -1", Batch({"item.remove -1"}), {}, true},
      {"item 2^32", Batch({"item.focus 4294967296"}), {}, true},
      {"value 2^31", Batch({"item.value 1 2147483648"}), {}, true},
      {"move below int32", Batch({"item.move 1 -2147483649 0 1 1"}), {}, true},
      {"type -1", Batch({"item.type 1 -1 0"}), {}, true},
      {"shape count -1", Batch({"item.shape 1 -1"}), {}, true},
      {"limits kept", Batch({"item.focus 4294967295", "item.value 1 -2147483648"}), {11, 10},
       false},
   };
   for (const BatchCase &c : malformed) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      std::vector<uint32_t> kinds;
      for (const Seen &s : Parse(c.text)) {
         kinds.push_back(s.kind);
      }
      EXPECT_EQ(c.kinds, kinds);
      EXPECT_EQ(c.malformed, log.Has("malformed update record"));
   }
   LogCapture log;
   // The first rectangle is 2500000000 wide and the last 2147483652 high, both more than a signed
   // 32-bit difference can hold. Only the 2 by 2 one remains, hence the area of 4.
   std::vector<Seen> got = Parse(
      Batch({"item.shape 8 3", "-1000000000 0 1500000000 1", "0 0 2 2", "0 -5 1 2147483647"}));
   ASSERT_EQ(1u, got.size());
   EXPECT_EQ(4u, got[0].area);
   EXPECT_TRUE(log.Has("larger than a display"));
   /* The widest rectangle a display holds is kept. */
   got = Parse(Batch({"item.shape 8 1", "-32768 0 32768 65536"}));
   ASSERT_EQ(1u, got.size());
   // From -32768 to 32768 is 65536, and the square of that is 2^32, which needs the 64-bit area.
   EXPECT_EQ(65536ull * 65536ull, got[0].area);
}

TEST(ToolsUpdateTest, AShapeCountBeyondTheBatchReadsNothingPastIt)
{
   /* The announced followers would run past the closing record: malformed, and parsing goes on. */
   LogCapture log;
   // The remove record is not swallowed as a rectangle: the refused shape consumes nothing after
   // it, and the next record is read on its own.
   std::vector<Seen> got = Parse(Batch({"item.shape 4 5", "item.remove 3", "0 0 1 1"}));
   ASSERT_EQ(1u, got.size());
   EXPECT_EQ(2u, got[0].kind);
   EXPECT_TRUE(log.Has("announces 5 rectangles"));
   // The largest 32-bit count, where adding it to a position in 32 bits would wrap around.
   EXPECT_TRUE(Parse(Batch({"item.shape 4 4294967295"})).empty());
}

// Empties the queue before and after each test and puts the state flags back, so neither a
// leftover text nor a changed flag reaches the next test.
class ToolsQueueTest : public ::testing::Test {
protected:
   void SetUp() override { Tools_FreeUpdates(); }
   void TearDown() override
   {
      Tools_FreeUpdates();
      Tools_GetState()->flags = saved_;
   }
   // Read when the fixture is constructed, before the test body can change the flags.
   uint32_t saved_ = Tools_GetState()->flags;
};

TEST_F(ToolsQueueTest, DrainingWithoutToolsKeepsTheQueue)
{
   std::string batch = Batch({"item.remove 1"});
   Tools_QueueUpdate(batch.size(), batch.data());
   // Neither this text of length 0 nor the NULL one below is queued, so the count stays at 1.
   Tools_QueueUpdate(0, batch.data());
   Tools_QueueUpdate(5, nullptr);
   ASSERT_EQ(1u, Tools_PendingUpdateCount());
   std::vector<Seen> got;
   Tools_GetState()->flags = 0;
   LogCapture log;
   Tools_DrainUpdates(&got, Collect);
   EXPECT_TRUE(got.empty());
   EXPECT_EQ(1u, Tools_PendingUpdateCount());
   EXPECT_TRUE(log.Has("not drained"));
   // The same text, kept by the refused drain, is delivered once the state word is nonzero.
   Tools_GetState()->flags = TOOLS_SEEN;
   Tools_DrainUpdates(&got, Collect);
   EXPECT_EQ(1u, got.size());
   EXPECT_EQ(0u, Tools_PendingUpdateCount());
}

TEST_F(ToolsQueueTest, ThePushedTextsAreBounded)
{
   std::string batch = Batch({"item.remove 1"});
   const char *reply = nullptr;
   size_t replyLength = 0;
   for (size_t i = 0; i < TOOLS_UPDATE_MAX_PENDING; i++) {
      ASSERT_TRUE(
         ToolsCmd_PushUpdate(nullptr, 0, batch.data(), batch.size(), &reply, &replyLength));
   }
   EXPECT_EQ(TOOLS_UPDATE_MAX_PENDING, Tools_PendingUpdateCount());
   LogCapture log;
   // The handler still reports success for the text over the limit; the drop shows only in the
   // count and the log.
   EXPECT_TRUE(ToolsCmd_PushUpdate(nullptr, 0, batch.data(), batch.size(), &reply, &replyLength));
   EXPECT_EQ(TOOLS_UPDATE_MAX_PENDING, Tools_PendingUpdateCount());
   EXPECT_TRUE(log.Has("is dropped"));

   Tools_FreeUpdates();
   // Emptying the queue first leaves the byte limit as the only one in reach. Two halves of 8 MiB
   // fill it exactly and are kept, then one more byte is dropped. The queue does not parse, so the
   // content need not be a batch.
   std::string big(TOOLS_UPDATE_MAX_BYTES / 2, 'x');
   Tools_QueueUpdate(big.size(), big.data());
   Tools_QueueUpdate(big.size(), big.data());
   Tools_QueueUpdate(1, "x");
   EXPECT_EQ(2u, Tools_PendingUpdateCount());

   // A push without an argument is refused with a text, unlike a push over the limit.
   EXPECT_FALSE(ToolsCmd_PushUpdate(nullptr, 0, nullptr, 0, &reply, &replyLength));
   EXPECT_EQ(std::string(TOOLS_TEXT_MISSING_ARGUMENT), std::string(reply, replyLength));
}

}  // namespace
