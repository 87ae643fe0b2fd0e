/*
 * qorXdrMsg_test.cpp --
 *
 *    The guest message payloads against an independent XDR packer (Python's
 *    xdrlib, testdata/xdrMsgPack.py): every payload encoded here is byte for
 *    byte what xdrlib packs for the same values, and xdrlib's bytes decode
 *    here back to those values. Then the fixed sizes, versions and bounds,
 *    the encoder stream, and decodes that fail part-way or announce more
 *    than they carry, with the allocations counted under AddressSanitizer.
 */
#include "qor/xdr/qorXdrMsg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testsupport/heapWatch.h"

namespace {

char *
S(const char *text)
{
   return const_cast<char *>(text);
}

std::string
Hex(const uint8_t *bytes, size_t length)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < length; i++) {
      out += digits[bytes[i] >> 4];
      out += digits[bytes[i] & 15];
   }
   return out;
}

std::vector<uint8_t>
Unhex(const std::string &hex)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   }
   return out;
}

std::map<std::string, std::string>
PythonPacked()
{
   std::map<std::string, std::string> packed;
   std::string cmd = std::string("python3 ") + XDRMSG_PACK_SCRIPT;
   FILE *pipe = popen(cmd.c_str(), "r");
   if (pipe == nullptr) {
      return packed;
   }
   char line[8192];
   while (fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
         text.pop_back();
      }
      size_t space = text.find(' ');
      if (space != std::string::npos) {
         packed[text.substr(0, space)] = text.substr(space + 1);
      }
   }
   pclose(pipe);
   return packed;
}

std::string
EncodeHex(xdrproc_t codec, void *value)
{
   XdrBufStream *stream = XdrBufStream_Create(nullptr);
   EXPECT_NE(stream, nullptr);
   bool ok = codec(&stream->x, value, 0);
   std::string hex = ok ? Hex(XdrBufStream_GetData(stream), XdrBufStream_GetLength(stream))
                        : std::string("(encode failed)");
   XdrBufStream_Destroy(stream, true);
   return hex;
}

/* The values of xdrMsgPack.py. */
struct Values {
   XdrEntry entries[2];
   XdrEntryGroup groups[2];
   XdrEntryList list{2, groups};
   XdrEntryListV2 p1{2, &list};
   XdrValues values{5, -6, {1, 77}};
   XdrValuesV1 p2{1, &values};
   XdrValuesFlag valuesFlag{1, 2, {1, 3}, TRUE};
   XdrValuesFlagV1 p3{1, &valuesFlag};
   char chunkBytes[5] = {1, 2, 3, 4, 5};
   XdrUploadChunk chunk{9, 4096, 5, chunkBytes};
   XdrUploadChunkV1 p4{1, &chunk};
   XdrUploadStart start{9, 1, 2, 0x8000000};
   XdrUploadStartV1 p5{1, &start};
   int32_t fortyTwo = 42;
   XdrIntV1 p6{1, &fortyTwo};
   XdrIntV1 p6empty{1, nullptr};
   int32_t ints[3] = {1, -2, 3};
   XdrIntList intList{3, ints};
   XdrIntListV1 p7{1, &intList};
   XdrCharInlineV1 p8{1, 'Y'};
   char *texts[3] = {S("a"), S("bcd"), S("efghi")};
   XdrTextList textList{3, texts};
   XdrTextListV1 p9{1, &textList};
   XdrShortText shortText{S("setting.value")};
   XdrShortTextV1 p10{1, &shortText};
   char minusFive = -5;
   XdrCharV1 p11{1, &minusFive};
   XdrAnswer answer{3, 4, 6, S("answer")};
   XdrAnswerV1 p12{1, &answer};
   char recordBytes[2] = {0, static_cast<char>(0xFF)};
   XdrRecord record{S("name"), 2, 10, 11, 12, 2, recordBytes, S("t1"), S("")};
   XdrRecordV1 p13{1, &record};
   XdrSetting setting{S("key.name"), 1, 2, 3};
   XdrSettingV1 p14{1, &setting};
   XdrProperty properties[2] = {{S("k1"), S("v1"), S("w1")}, {S("k2"), S(""), S("")}};
   XdrPropertyList p15{2, properties};
   char *lines[2] = {S("line1"), S("line2")};
   XdrScript script{S("a"), S("b"), 2, lines};
   XdrScriptV1 p16{1, &script};

   Values()
   {
      memset(entries, 0, sizeof entries);
      memset(groups, 0, sizeof groups);
      entries[0].id = 7;
      entries[0].kind = 'x';
      strcpy(entries[0].name, "alpha");
      strcpy(entries[0].value, "beta");
      entries[1].id = -1;
      entries[1].kind = -3;
      memset(entries[1].value, 'z', XDRMSG_ENTRY_TEXT);  // all 64, no terminator
      strcpy(groups[0].label, "group-one");
      groups[0].entryCount = 2;
      groups[0].entries = entries;
      strcpy(groups[1].label, "g2");
   }
};

struct Case {
   const char *name;
   xdrproc_t codec;
   void *value;
   size_t size;
};

template <typename T>
Case
Make(const char *name, bool_t (*proc)(XDR *, T *), T *value)
{
   return Case{name, XdrMsg_Codec(proc), value, sizeof(T)};
}

std::vector<Case>
Cases(Values &v)
{
   return {
      Make("P1", XdrMsg_EntryListV2, &v.p1),    Make("P2", XdrMsg_ValuesV1, &v.p2),
      Make("P3", XdrMsg_ValuesFlagV1, &v.p3),   Make("P4", XdrMsg_UploadChunkV1, &v.p4),
      Make("P5", XdrMsg_UploadStartV1, &v.p5),  Make("P6", XdrMsg_IntV1, &v.p6),
      Make("P6empty", XdrMsg_IntV1, &v.p6empty), Make("P7", XdrMsg_IntListV1, &v.p7),
      Make("P8", XdrMsg_CharInlineV1, &v.p8),   Make("P9", XdrMsg_TextListV1, &v.p9),
      Make("P10", XdrMsg_ShortTextV1, &v.p10),  Make("P11", XdrMsg_CharV1, &v.p11),
      Make("P12", XdrMsg_AnswerV1, &v.p12),     Make("P13", XdrMsg_RecordV1, &v.p13),
      Make("P14", XdrMsg_SettingV1, &v.p14),    Make("P15", XdrMsg_PropertyList, &v.p15),
      Make("P16", XdrMsg_ScriptV1, &v.p16),
   };
}

TEST(XdrMsgTest, EveryPayloadMatchesAnIndependentPackerBothWays)
{
   std::map<std::string, std::string> packed = PythonPacked();
   ASSERT_EQ(packed.size(), 17u) << "the Python packer did not run";
   Values v;
   for (const Case &c : Cases(v)) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(packed.count(c.name));
      const std::string &expected = packed[c.name];
      EXPECT_EQ(EncodeHex(c.codec, c.value), expected);

      // xdrlib's bytes decode here to the same values: encoding the
      // decoded value gives the same bytes again.
      std::vector<uint8_t> bytes = Unhex(expected);
      void *decoded = calloc(1, c.size);
      ASSERT_TRUE(Xdr_DecodeBuffer(bytes.data(), bytes.size(), c.codec, decoded));
      EXPECT_EQ(EncodeHex(c.codec, decoded), expected);
      // One byte short fails and leaves nothing allocated.
      void *shortValue = calloc(1, c.size);
      EXPECT_FALSE(Xdr_DecodeBuffer(bytes.data(), bytes.size() - 1, c.codec, shortValue));
      Xdr_FreeValue(c.codec, decoded);
      free(decoded);
      free(shortValue);
   }
}

TEST(XdrMsgTest, DecodedFieldsCarryTheValues)
{
   std::vector<uint8_t> bytes = Unhex(PythonPacked()["P1"]);
   XdrEntryListV2 p1{};
   ASSERT_TRUE(Xdr_DecodeBuffer(bytes.data(), bytes.size(), XdrMsg_Codec(XdrMsg_EntryListV2), &p1));
   ASSERT_NE(p1.body, nullptr);
   ASSERT_EQ(p1.body->groupCount, 2u);
   EXPECT_STREQ(p1.body->groups[0].label, "group-one");
   ASSERT_EQ(p1.body->groups[0].entryCount, 2u);
   EXPECT_EQ(p1.body->groups[0].entries[1].kind, -3);
   EXPECT_EQ(std::string(p1.body->groups[0].entries[1].value, 64), std::string(64, 'z'));
   EXPECT_EQ(p1.body->groups[1].entryCount, 0u);
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_EntryListV2), &p1);

   bytes = Unhex(PythonPacked()["P13"]);
   XdrRecordV1 p13{};
   ASSERT_TRUE(Xdr_DecodeBuffer(bytes.data(), bytes.size(), XdrMsg_Codec(XdrMsg_RecordV1), &p13));
   EXPECT_STREQ(p13.body->name, "name");
   EXPECT_EQ(p13.body->kind, 2);
   ASSERT_EQ(p13.body->dataLength, 2u);
   EXPECT_EQ(static_cast<uint8_t>(p13.body->data[1]), 0xFF);
   EXPECT_STREQ(p13.body->text2, "");
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_RecordV1), &p13);
}

TEST(XdrMsgTest, FixedSizesAndTheOffsetAfterACommandText)
{
   XdrEntryGroup group{};
   strcpy(group.label, "abc");
   EXPECT_EQ(EncodeHex(XdrMsg_Codec(XdrMsg_EntryGroup), &group).size() / 2, 72u + 4u);

   XdrCharInlineV1 p8{1, 'Y'};
   EXPECT_EQ(EncodeHex(XdrMsg_Codec(XdrMsg_CharInlineV1), &p8), "0000000100000059");

   XdrBufStream record;
   XdrBufStream *stream = XdrBufStream_Create(&record);
   ASSERT_EQ(stream, &record);
   const char text[] = "guest.command.x17 ";  // 18 bytes
   ASSERT_TRUE(XdrBufStream_PutRaw(stream, text, 18));
   int32_t value = 0x01020304;
   XdrIntV1 p6{1, &value};
   ASSERT_TRUE(XdrMsg_IntV1(&stream->x, &p6));
   ASSERT_EQ(XdrBufStream_GetLength(stream), 18u + 12u);
   EXPECT_EQ(xdr_getpos(&stream->x), 30u);
   EXPECT_EQ(Hex(XdrBufStream_GetData(stream) + 18, 12), "000000010000000101020304");
   uint8_t *copy = XdrBufStream_TakeCopy(stream);
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(memcmp(copy, text, 18), 0);
   free(copy);
   // The bytes outlive the stream for an owner that took them.
   void *taken = ByteBuf_Detach(stream->buf);
   XdrBufStream_Destroy(stream, false);
   EXPECT_EQ(memcmp(taken, text, 18), 0);
   free(taken);
}

TEST(XdrMsgTest, VersionsAndEmptyBodies)
{
   struct Row {
      const char *hex;
      bool ok;
      bool hasBody;
   } rows[] = {
      {"0000000100000001000000ff", true, true},
      {"0000000100000000", true, false},
      {"00000002000000010000002a", false, false},
      {"0000000000000000", false, false},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.hex);
      std::vector<uint8_t> bytes = Unhex(row.hex);
      XdrIntV1 p6{};
      EXPECT_EQ(Xdr_DecodeBuffer(bytes.data(), bytes.size(), XdrMsg_Codec(XdrMsg_IntV1), &p6),
                row.ok);
      EXPECT_EQ(p6.body != nullptr, row.hasBody);
      Xdr_FreeValue(XdrMsg_Codec(XdrMsg_IntV1), &p6);
   }
   // Encoding refuses a version other than the accepted one.
   XdrEntryListV2 p1{1, nullptr};
   EXPECT_EQ(EncodeHex(XdrMsg_Codec(XdrMsg_EntryListV2), &p1), "(encode failed)");
}

std::vector<uint8_t>
IntListBytes(uint32_t count, uint32_t present)
{
   std::vector<uint8_t> bytes = Unhex("00000001" "00000001");
   for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<uint8_t>(count >> shift));
   }
   for (uint32_t i = 0; i < present * 4; i++) {
      bytes.push_back(static_cast<uint8_t>(i % 4 == 3 ? i / 4 : 0));
   }
   return bytes;
}

TEST(XdrMsgTest, CountsAndLengthsAreBoundedBeforeAllocating)
{
   // At its maximum the list decodes.
   std::vector<uint8_t> full = IntListBytes(XDRMSG_INT_LIST_MAX, XDRMSG_INT_LIST_MAX);
   XdrIntListV1 p7{};
   ASSERT_TRUE(Xdr_DecodeBuffer(full.data(), full.size(), XdrMsg_Codec(XdrMsg_IntListV1), &p7));
   EXPECT_EQ(p7.body->count, 256u);
   EXPECT_EQ(p7.body->values[255], 255);
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_IntListV1), &p7);

   struct Row {
      const char *what;
      std::vector<uint8_t> bytes;
      xdrproc_t codec;
      size_t size;
   } rows[] = {
      {"a count one above its maximum", IntListBytes(XDRMSG_INT_LIST_MAX + 1, 257),
       XdrMsg_Codec(XdrMsg_IntListV1), sizeof(XdrIntListV1)},
      // A record whose name announces 2 GB: nothing near that is allocated.
      {"an unbounded string longer than the buffer",
       Unhex("00000001" "00000001" "7ffffff0" "41414141"), XdrMsg_Codec(XdrMsg_RecordV1),
       sizeof(XdrRecordV1)},
      {"a setting whose name is longer than the buffer",
       Unhex("00000001" "00000001" "7ffffff0" "41414141"), XdrMsg_Codec(XdrMsg_SettingV1),
       sizeof(XdrSettingV1)},
      {"an unbounded opaque longer than the buffer",
       Unhex("00000001" "00000001" "00000001" "41000000" "00000001" "00000000" "00000000"
             "00000000" "40000000" "4141"),
       XdrMsg_Codec(XdrMsg_RecordV1), sizeof(XdrRecordV1)},
      // A script whose second line is over its bound: the first line, the
      // body and the array are freed again.
      {"a failure part-way",
       Unhex("00000001" "00000001" "00000001" "61000000" "00000001" "62000000" "00000002"
             "00000001" "61000000" "00002001"),
       XdrMsg_Codec(XdrMsg_ScriptV1), sizeof(XdrScriptV1)},
   };
   for (Row &row : rows) {
      SCOPED_TRACE(row.what);
      void *value = calloc(1, row.size);
      HeapWatch::Start();
      bool ok = Xdr_DecodeBuffer(row.bytes.data(), row.bytes.size(), row.codec, value);
      HeapWatch::Stop();
      EXPECT_FALSE(ok);
#if HEAPWATCH_COUNTS
      EXPECT_LE(HeapWatch::largest.load(), 256u);
      EXPECT_EQ(HeapWatch::live.load(), 0);
#endif
      free(value);
   }
}

TEST(XdrMsgTest, GrowArrayZeroesTheNewElements)
{
   XdrEntry *entries = nullptr;
   u_int count = 0;
   auto *first = static_cast<XdrEntry *>(
      Xdr_GrowArray(reinterpret_cast<void **>(&entries), &count, sizeof(XdrEntry), 2));
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first, entries);
   EXPECT_EQ(count, 2u);
   entries[0].id = 5;
   auto *third = static_cast<XdrEntry *>(
      Xdr_GrowArray(reinterpret_cast<void **>(&entries), &count, sizeof(XdrEntry), 1));
   ASSERT_EQ(third, entries + 2);
   EXPECT_EQ(count, 3u);
   EXPECT_EQ(entries[0].id, 5);
   EXPECT_EQ(third->id, 0);
   EXPECT_EQ(third->name[63], 0);
   free(entries);
}

}  // namespace
