// Tests of the VM process's codec, image-list, USB filter and path helpers.
// The XDR fixtures are what Python's xdrlib packs for the same values
// (Packer.pack_uint / pack_int / pack_bool / pack_string).
#include "qor/imageList.h"
#include "qor/pathHelper.h"
#include "qor/xdr/qorXdr.h"
#include "qor/usb/usbFilter.h"

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string
Hex(const uint8_t *bytes, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s += digits[bytes[i] >> 4];
      s += digits[bytes[i] & 15];
   }
   return s;
}

std::vector<uint8_t>
Unhex(const std::string &hex)
{
   std::vector<uint8_t> v;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   }
   return v;
}

char *S(const char *t) { return const_cast<char *>(t); }

QorXdrEntryPair gPairs[] = {{S("a"), S("1")}, {S("bb"), S("22")}};
QorXdrEntryTriple gTriples[] = {{1, 2, S("t")}};
QorXdrItem gItem = {S("cd0"), S("ide0:0"), S("auto"), 2, gPairs, S("n"), 1, gTriples};
QorXdrItemList gList = {1, &gItem};
QorXdrLongText gLong = {S("long")};
QorXdrPathText gPath = {S("C:\\vm\\a.qor")};
QorXdrTextPair gTextPair = {S("p"), S("q")};
QorXdrNamedItem gNamed = {S("n"), S("f1"), S("f2"), 1, &gTextPair};
QorXdrNameTriple gTriple3 = {S("a"), S("bc"), S("def")};

/* Encodes object, compares with hex, decodes hex, re-encodes the result. */
template <typename T>
void
ExpectCodec(bool_t (*proc)(XDR *, T *), T object, const std::string &hex)
{
   QorXdrProc p = QorXdr_Proc(proc);
   uint8_t *bytes = nullptr;
   size_t n = 0;
   ASSERT_TRUE(QorXdr_Encode(p, &object, &bytes, &n));
   EXPECT_EQ(Hex(bytes, n), hex);
   free(bytes);

   std::vector<uint8_t> in = Unhex(hex);
   T decoded;
   memset(&decoded, 0, sizeof decoded);
   ASSERT_TRUE(QorXdr_Decode(p, in.data(), in.size(), &decoded));
   ASSERT_TRUE(QorXdr_Encode(p, &decoded, &bytes, &n));
   EXPECT_EQ(Hex(bytes, n), hex);
   free(bytes);
   QorXdr_Free(p, &decoded);
}

TEST(QorXdr, EachStructureMatchesXdrlibBytes)
{
   ExpectCodec(QorXdr_EntryPair, QorXdrEntryPair{S("key"), S("value")},
               "000000036b6579000000000576616c7565000000");
   ExpectCodec(QorXdr_EntryTriple, QorXdrEntryTriple{-5, 7, S("abc")},
               "fffffffb000000070000000361626300");
   const std::string item =
      "000000036364300000000006696465303a300000000000046175746f0000000200000001610000000000"
      "00013100000000000002626200000000000232320000000000016e00000000000001000000010000000200"
      "00000174000000";
   ExpectCodec(QorXdr_Item, gItem, item);
   ExpectCodec(QorXdr_ItemListV, QorXdrItemListV{1, &gList}, "000000010000000100000001" + item);
   ExpectCodec(QorXdr_ItemListV, QorXdrItemListV{1, nullptr}, "0000000100000000");
   ExpectCodec(QorXdr_LongTextV, QorXdrLongTextV{1, &gLong}, "0000000100000001000000046c6f6e67");
   ExpectCodec(QorXdr_PathTextV, QorXdrPathTextV{1, &gPath},
               "00000001000000010000000b433a5c766d5c612e716f7200");
   ExpectCodec(QorXdr_TextPair, QorXdrTextPair{S("x"), S("yz")},
               "000000017800000000000002797a0000");
   ExpectCodec(QorXdr_NamedItemV, QorXdrNamedItemV{1, &gNamed},
               "0000000100000001000000016e00000000000002663100000000000266320000000000010000000170"
               "0000000000000171000000");
   ExpectCodec(QorXdr_NameTripleV, QorXdrNameTripleV{1, &gTriple3},
               "0000000100000001000000016100000000000002626300000000000364656600");
}

/* Whether in decodes; a decoded value is freed again. */
template <typename T>
bool
DecodeOk(bool_t (*proc)(XDR *, T *), const std::vector<uint8_t> &in)
{
   T value;
   memset(&value, 0, sizeof value);
   bool ok = QorXdr_Decode(QorXdr_Proc(proc), in.data(), in.size(), &value);
   if (ok) {
      QorXdr_Free(QorXdr_Proc(proc), &value);
   }
   return ok;
}

TEST(QorXdr, RefusesBadVersionsAndLimits)
{
   uint8_t *bytes = nullptr;
   size_t n = 0;
   // Encoding: a version other than 1, a string one over its limit.
   QorXdrLongTextV v2 = {2, &gLong};
   EXPECT_FALSE(QorXdr_Encode(QorXdr_Proc(QorXdr_LongTextV), &v2, &bytes, &n));
   EXPECT_EQ(bytes, nullptr);
   std::string name33(33, 'n');
   QorXdrNameTriple longName = {name33.data(), S(""), S("")};
   QorXdrNameTripleV vName = {1, &longName};
   EXPECT_FALSE(QorXdr_Encode(QorXdr_Proc(QorXdr_NameTripleV), &vName, &bytes, &n));
   std::string name32(32, 'n');
   longName.name = name32.data();
   ASSERT_TRUE(QorXdr_Encode(QorXdr_Proc(QorXdr_NameTripleV), &vName, &bytes, &n));
   free(bytes);

   // Decoding: each refused before anything of its size is allocated (a
   // count near 2^31 would exhaust memory if it were allocated).
   struct Case {
      const char *what;
      std::function<bool(const std::vector<uint8_t> &)> decode;
      std::string hex;
   };
   auto decodeList = [](const std::vector<uint8_t> &in) { return DecodeOk(QorXdr_ItemListV, in); };
   auto decodePath = [](const std::vector<uint8_t> &in) { return DecodeOk(QorXdr_PathTextV, in); };
   const Case cases[] = {
      {"version 2", decodeList, "0000000200000000"},
      {"version 0", decodePath, "00000000000000010000000161000000"},
      {"129 items", decodeList, "0000000100000001" "00000081"},
      {"2^31-1 items", decodeList, "0000000100000001" "7fffffff"},
      {"path of 1025", decodePath, "0000000100000001" "00000401"},
      {"path of 2^32-1", decodePath, "0000000100000001" "ffffffff"},
      {"17 pairs in an item", decodeList,
       "000000010000000100000001" "000000016100000000000000000000000000000000000011"},
      {"truncated string", decodePath, "000000010000000100000004616263"},
   };
   for (const Case &c : cases) {
      EXPECT_FALSE(c.decode(Unhex(c.hex))) << c.what;
   }
   // The edges themselves decode.
   EXPECT_TRUE(decodePath(Unhex("0000000100000001" "00000000")));
   EXPECT_TRUE(decodeList(Unhex("0000000100000001" "00000000")));
}

std::string
PackImages(const char *name, const std::vector<std::vector<std::string>> &images, int count = -1)
{
   std::string s(name);
   s += '\0';
   s += std::to_string(count < 0 ? images.size() : static_cast<size_t>(count));
   s += '\0';
   for (const auto &img : images) {
      for (const auto &field : img) {
         s += field;
         s += '\0';
      }
   }
   return s;
}

TEST(ImageList, ParsesAndRefusesInconsistentLists)
{
   std::string px4(4, 'x'), px16(16, 'y');
   std::string good = PackImages("icon", {{"1", "1", "4", px4}, {"2", "2", "16", px16}});
   ImageList *list = nullptr;
   ASSERT_TRUE(ImageList_Parse(reinterpret_cast<const uint8_t *>(good.data()), good.size(), &list));
   EXPECT_STREQ(list->name, "icon");
   ASSERT_EQ(list->count, 2u);
   EXPECT_EQ(list->entries[1].width, 2u);
   EXPECT_EQ(list->entries[1].size, 16u);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(list->entries[1].bytes), 16), px16);
   ImageList_Free(list);

   struct Case {
      const char *what;
      std::string bytes;
   };
   const Case bad[] = {
      {"size differs from w*h*4", PackImages("i", {{"1", "1", "3", "xxx"}})},
      {"w*h*4 wraps 32 bits", PackImages("i", {{"65536", "16384", "0", ""}})},
      {"count over 20", PackImages("i", {}, 21)},
      {"fewer images than the count", PackImages("i", {{"1", "1", "4", px4}}, 2)},
      {"trailing byte", good + "z"},
      {"bytes run past the end", good.substr(0, good.size() - 2)},
      {"image not NUL-terminated", PackImages("i", {{"1", "1", "4", px4 + "x"}})},
      {"non-decimal field", PackImages("i", {{"1", "1x", "4", px4}})},
      {"empty field", PackImages("i", {{"", "1", "0", ""}})},
      {"no name terminator", std::string("icon")},
   };
   for (const Case &c : bad) {
      list = reinterpret_cast<ImageList *>(1);
      EXPECT_FALSE(ImageList_Parse(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                   c.bytes.size(), &list))
         << c.what;
      EXPECT_EQ(list, nullptr) << c.what;
   }
   std::string empty = PackImages("none", {});
   ASSERT_TRUE(ImageList_Parse(reinterpret_cast<const uint8_t *>(empty.data()), empty.size(), &list));
   EXPECT_EQ(list->count, 0u);
   ImageList_Free(list);
}

TEST(UsbFilter, EachPartComparedOnlyWhenSet)
{
   const UsbFilterDevice dev = {"Acme Smart Reader", 0x0000000512345678ull, 11, u"SN01", 0x6, 0x1};
   struct Case {
      const char *what;
      UsbFilterEntry filter;
      bool matches;
   };
   const Case cases[] = {
      {"all zero", {0, nullptr, 0, 0, nullptr, 0, 0}, true},
      {"all zero but disabled", {USBFILTER_FLAG_DISABLED, nullptr, 0, 0, nullptr, 0, 0}, false},
      {"other flag bits", {1u, nullptr, 0, 0, nullptr, 0, 0}, true},
      {"name part, other case", {0, "smart", 0, 0, nullptr, 0, 0}, true},
      {"name absent", {0, "mouse", 0, 0, nullptr, 0, 0}, false},
      {"bits 16-31 equal", {0, nullptr, 0x12340000ull, 0, nullptr, 0, 0}, true},
      {"bits 16-31 differ", {0, nullptr, 0x12350000ull, 0, nullptr, 0, 0}, false},
      {"bits 0-15 equal", {0, nullptr, 0x5678ull, 0, nullptr, 0, 0}, true},
      {"bits 0-15 differ", {0, nullptr, 0x5679ull, 0, nullptr, 0, 0}, false},
      {"bits 32-60 equal", {0, nullptr, 0x500000000ull, 0, nullptr, 0, 0}, true},
      {"bits 32-60 differ", {0, nullptr, 0x600000000ull, 0, nullptr, 0, 0}, false},
      {"bits 61-63 ignored", {0, nullptr, 0xE000000000000000ull, 0, nullptr, 0, 0}, true},
      {"class equal", {0, nullptr, 0, 11, nullptr, 0, 0}, true},
      {"class differs", {0, nullptr, 0, 3, nullptr, 0, 0}, false},
      {"serial equal", {0, nullptr, 0, 0, u"SN01", 0, 0}, true},
      {"serial prefix", {0, nullptr, 0, 0, u"SN0", 0, 0}, false},
      {"serial other case", {0, nullptr, 0, 0, u"sn01", 0, 0}, false},
      {"empty serial", {0, nullptr, 0, 0, u"", 0, 0}, true},
      {"mask subset", {0, nullptr, 0, 0, nullptr, 0x4, 0x1}, true},
      {"mask not subset", {0, nullptr, 0, 0, nullptr, 0x9, 0}, false},
      {"second mask not subset", {0, nullptr, 0, 0, nullptr, 0, 0x2}, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(UsbFilter_Match(&c.filter, &dev), c.matches) << c.what;
      EXPECT_EQ(UsbLocator_Matches(&c.filter, &dev), c.matches) << c.what;
   }
   EXPECT_EQ(UsbFilter_FindText("abcabc", "ca"), 2);
   EXPECT_EQ(UsbFilter_FindText("abc", "C"), -1);
   EXPECT_EQ(UsbFilter_FindText("abc", ""), 0);
}

TEST(UsbFilter, ADevicesLocatorTextReadsBack)
{
   const UsbFilterDevice dev = {"Acme Smart Reader", 0x12345678ull, 11, u"SN01", 0x6, 0x1};
   char *text = UsbFilter_FormatLocator(&dev);
   ASSERT_NE(text, nullptr);
   EXPECT_STREQ(text, "name:Acme\\ Smart\\ Reader vid:1234 pid:5678 speed:full,high family:hid");
   RuxDeviceLocator back;
   EXPECT_TRUE(RuxClient_ParseLocatorConst(text, &back));
   EXPECT_STREQ(back.name, dev.name);
   EXPECT_EQ(back.id, dev.id);
   EXPECT_EQ(back.speeds, dev.mask1);
   EXPECT_EQ(back.families, dev.mask2);
   free(text);
   /* A name of spaces escapes to more than the work buffer holds. */
   std::string spaces(255, ' ');
   const UsbFilterDevice wide = {spaces.c_str(), 1, 0, nullptr, 0, 0};
   EXPECT_EQ(UsbFilter_FormatLocator(&wide), nullptr);
}

TEST(DeviceLocator, TheFirstWordIsTheLocatorAndTheRestItsOptions)
{
   struct Case {
      const char *text;
      bool ok;
      uint64_t id;
      const char *options;
   };
   const Case cases[] = {
      {"1234:5678", true, (1234u << 16) | 5678u, nullptr},
      {"0x46d:0xc01  autoconnect persistent", true, (0x46du << 16) | 0xc01u,
       "autoconnect persistent"},
      {"vid:46d pid:c01", true, 0x46du << 16, "pid:c01"},
      {"path:1/3 ", true, 0, nullptr},
      {"colour:red rest", false, 0, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      DeviceLocatorFields fields;
      EXPECT_EQ(DeviceLocator_Parse(c.text, &fields), c.ok);
      EXPECT_EQ(fields.locator.id, c.id);
      EXPECT_EQ(fields.optionBits, c.ok ? (uint32_t)DEVICELOCATOR_OPTION_PARSED : 0u);
      if (c.options == nullptr) {
         EXPECT_EQ(fields.options, nullptr);
      } else {
         ASSERT_NE(fields.options, nullptr);
         EXPECT_STREQ(fields.options, c.options);
      }
      free(fields.options);
   }
}

std::string
Take(char *s)
{
   std::string r = s == nullptr ? "<null>" : s;
   free(s);
   return r;
}

TEST(PathHelper, SplitJoinReplaceConcat)
{
   struct Split {
      const char *path, *base, *ext;
   };
   const Split splits[] = {
      {"C:\\vm\\disk.pqdk", "C:\\vm\\disk", "pqdk"},
      {"C:\\v.m\\disk", "C:\\v.m\\disk", "<null>"},
      {"a.b.c", "a.b", "c"},
      {"noext", "noext", "<null>"},
      {"dir\\.hidden", "dir\\", "hidden"},
   };
   for (const Split &s : splits) {
      char *base, *ext;
      PathHelper_SplitName(s.path, &base, &ext);
      EXPECT_EQ(Take(base), s.base) << s.path;
      EXPECT_EQ(Take(ext), s.ext) << s.path;
   }
   EXPECT_EQ(Take(PathHelper_Join("b", "e", nullptr)), "b.e");
   EXPECT_EQ(Take(PathHelper_Join("b", "e", "d")), "d\\b.e");
   EXPECT_EQ(Take(PathHelper_Join("b", nullptr, "d")), "d\\b");
   EXPECT_EQ(Take(PathHelper_Join("b", nullptr, nullptr)), "b");
   EXPECT_EQ(Take(TextHelper_ReplaceFirst("a-x-x", "x", "yy")), "a-yy-x");
   EXPECT_EQ(Take(TextHelper_ReplaceFirst("abc", "z", "y")), "<null>");
   EXPECT_EQ(Take(TextHelper_Concat3("a", nullptr, "c")), "ac");

   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict, "set = \"yes\"\n", DICT_LEVEL_PROGRAM, false));
   free(Dictionary_GetStringPlainF(dict, "fallback", "unset"));  // leaves a default entry
   EXPECT_EQ(Take(DictHelper_GetIfSet(dict, "set")), "yes");
   EXPECT_EQ(Take(DictHelper_GetIfSet(dict, "unset")), "<null>");
   EXPECT_EQ(Take(DictHelper_GetIfSet(dict, "absent")), "<null>");
   Dictionary_Destroy(dict);
}

}  // namespace
