/*
 * usbListXdr_test.cpp --
 *
 *    The versioned lists of the USB device families against Python's XDR
 *    packer: the bytes this side encodes equal the ones Python packs for
 *    the same values, and what Python packs decodes to them; a version
 *    other than 1 and an over-long string are refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qor/xdr/qorXdr.h"

namespace {

std::map<std::string, std::vector<uint8_t>>
PythonPacked()
{
   std::map<std::string, std::vector<uint8_t>> out;
   std::string cmd = std::string("python3 ") + USBLIST_XDR_SCRIPT;
   FILE *pipe = popen(cmd.c_str(), "r");
   if (pipe == nullptr) {
      return out;
   }
   char name[64];
   static char hex[8192];
   while (fscanf(pipe, "%63s %8191s", name, hex) == 2) {
      std::vector<uint8_t> bytes;
      for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
         unsigned v = 0;
         (void)sscanf(hex + i, "%2x", &v);
         bytes.push_back((uint8_t)v);
      }
      out[name] = bytes;
   }
   EXPECT_EQ(pclose(pipe), 0);
   return out;
}

template <typename T>
std::vector<uint8_t>
Encode(bool_t (*proc)(XDR *, T *), const T &value)
{
   uint8_t *buffer = nullptr;
   size_t length = 0;
   EXPECT_TRUE(QorXdr_Encode(QorXdr_Proc(proc), &value, &buffer, &length));
   std::vector<uint8_t> out(buffer, buffer + length);
   free(buffer);
   return out;
}

class UsbListXdr : public ::testing::Test {
protected:
   static void SetUpTestSuite() { packed_ = PythonPacked(); }
   static std::map<std::string, std::vector<uint8_t>> packed_;
};
std::map<std::string, std::vector<uint8_t>> UsbListXdr::packed_;

TEST_F(UsbListXdr, IntegerList)
{
   int32_t values[] = {0, -1, 2147483647, (int32_t)0x80000000u, 42};
   QorXdrIntList list{1, 5, values};
   ASSERT_EQ(packed_.count("ints"), 1u);
   EXPECT_EQ(Encode(QorXdr_IntList, list), packed_["ints"]);
   QorXdrIntList back{};
   ASSERT_TRUE(QorXdr_Decode(QorXdr_Proc(QorXdr_IntList), packed_["ints"].data(),
                             packed_["ints"].size(), &back));
   ASSERT_EQ(back.count, 5u);
   EXPECT_EQ(std::vector<int32_t>(back.values, back.values + 5),
             std::vector<int32_t>(values, values + 5));
   QorXdr_Free(QorXdr_Proc(QorXdr_IntList), &back);

   QorXdrIntList none{1, 0, nullptr};
   EXPECT_EQ(Encode(QorXdr_IntList, none), packed_["empty"]);
}

TEST_F(UsbListXdr, StringPairList)
{
   std::string longText(256, 'x');
   QorXdrStringPair pairs[] = {{(char *)"usb.a", (char *)"TRUE"},
                               {(char *)"", longText.data()},
                               {(char *)"caf\xc3\xa9", (char *)"x"}};
   QorXdrStringPairList list{1, 3, pairs};
   ASSERT_EQ(packed_.count("pairs"), 1u);
   EXPECT_EQ(Encode(QorXdr_StringPairList, list), packed_["pairs"]);
   QorXdrStringPairList back{};
   ASSERT_TRUE(QorXdr_Decode(QorXdr_Proc(QorXdr_StringPairList), packed_["pairs"].data(),
                             packed_["pairs"].size(), &back));
   ASSERT_EQ(back.count, 3u);
   EXPECT_STREQ(back.pairs[0].first, "usb.a");
   EXPECT_STREQ(back.pairs[1].second, longText.c_str());
   EXPECT_STREQ(back.pairs[2].first, "caf\xc3\xa9");
   QorXdr_Free(QorXdr_Proc(QorXdr_StringPairList), &back);
}

TEST_F(UsbListXdr, IntegerStringList)
{
   QorXdrIntString entries[] = {{7, (char *)"seven"}, {-3, (char *)""}};
   QorXdrIntStringList list{1, 2, entries};
   ASSERT_EQ(packed_.count("intStrings"), 1u);
   EXPECT_EQ(Encode(QorXdr_IntStringList, list), packed_["intStrings"]);
   QorXdrIntStringList back{};
   ASSERT_TRUE(QorXdr_Decode(QorXdr_Proc(QorXdr_IntStringList), packed_["intStrings"].data(),
                             packed_["intStrings"].size(), &back));
   ASSERT_EQ(back.count, 2u);
   EXPECT_EQ(back.entries[0].value, 7);
   EXPECT_STREQ(back.entries[0].text, "seven");
   EXPECT_EQ(back.entries[1].value, -3);
   QorXdr_Free(QorXdr_Proc(QorXdr_IntStringList), &back);
}

TEST_F(UsbListXdr, RefusalsAllocateNothing)
{
   /* Version 2, then a count that would need 4 GiB: refused at the version word. */
   const uint8_t v2[] = {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF};
   QorXdrIntList ints{};
   EXPECT_FALSE(QorXdr_Decode(QorXdr_Proc(QorXdr_IntList), v2, sizeof v2, &ints));
   EXPECT_EQ(ints.values, nullptr);
   /* A count above the limit: refused before the array is allocated. */
   const uint8_t huge[] = {0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF};
   EXPECT_FALSE(QorXdr_Decode(QorXdr_Proc(QorXdr_IntList), huge, sizeof huge, &ints));
   EXPECT_EQ(ints.values, nullptr);
   /* One pair whose first string claims 257 bytes. */
   std::vector<uint8_t> longString = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1};
   longString.resize(longString.size() + 260, 'a');
   QorXdrStringPairList pairs{};
   EXPECT_FALSE(QorXdr_Decode(QorXdr_Proc(QorXdr_StringPairList), longString.data(),
                              longString.size(), &pairs));
   EXPECT_EQ(pairs.pairs, nullptr);
   /* Encoding refuses what decoding would. */
   std::string tooLong(257, 'y');
   QorXdrIntString e{1, tooLong.data()};
   QorXdrIntStringList bad{1, 1, &e};
   uint8_t *buffer = nullptr;
   size_t length = 0;
   EXPECT_FALSE(QorXdr_Encode(QorXdr_Proc(QorXdr_IntStringList), &bad, &buffer, &length));
   EXPECT_EQ(buffer, nullptr);
   QorXdrIntList v3{3, 0, nullptr};
   EXPECT_FALSE(QorXdr_Encode(QorXdr_Proc(QorXdr_IntList), &v3, &buffer, &length));
}

}  // namespace
