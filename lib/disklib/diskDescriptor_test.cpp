/*
 * diskDescriptor_test.cpp --
 *
 *    Tests of disk descriptors: fixture files (extents of every kind,
 *    parent hints, change-tracking and usage files, code sets) and every
 *    create type parsed and written back byte for byte (the database in
 *    reverse order, as the writer walks it newest first); malformed texts
 *    refused with their errors; long lines; the probe; rewriting a file
 *    through a temporary file; the encrypted container.
 */
#include "disklib/diskDescriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskDB.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibTestUtil.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "file/file.h"
#include "platform/platDir.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Reads a data file by name from the directory that the build passes in as DISKLIB_TESTDATA and
// hands back its whole text. Names are given relative to that directory.
std::string
Fixture(const std::string &name)
{
   return TestSupport_ReadFile(std::string(DISKLIB_TESTDATA) + "/" + name);
}

/* The text with the lines after the database heading in reverse order. */
std::string
ReverseDatabase(const std::string &text)
{
   // The heading is matched together with its blank lines, so that the offset just past it is the
   // first database line. Text without this exact heading has nothing to reverse and comes back
   // unchanged.
   const std::string heading = "\n\n# Disk database entries\n#\n\n";
   size_t at = text.find(heading);
   if (at == std::string::npos) {
      return text;
   }
   at += heading.size();
   std::vector<std::string> lines;
   // Cuts the rest of the text into lines that keep their newline, so that joining them in another
   // order needs no separator. The loop relies on the last database line ending in a newline too.
   // Database lines A, B, C come out as C, B, A, and a second call gives A, B, C again; the
   // two-pass tests below depend on that.
   for (size_t p = at; p < text.size();) {
      size_t nl = text.find('\n', p);
      lines.push_back(text.substr(p, nl - p + 1));
      p = nl + 1;
   }
   std::string out = text.substr(0, at);
   for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      out += *it;
   }
   return out;
}

/* Parses text as the descriptor at path and writes it again. */
DiskLibError
RoundTrip(const std::string &path, const std::string &text, std::string *out,
          DiskDescriptor **keep = nullptr)
{
   // The path counts even though the text comes from memory: for some create types the first
   // extent takes its name from the descriptor's own file. A caller that wants the same bytes back
   // must therefore pass a path whose file name fits the text.
   DiskDescriptor *desc = DiskDescriptor_New(path.c_str());
   DiskLibError err = DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr,
                                                nullptr, nullptr);
   if (DiskLib_IsSuccess(err)) {
      err = DiskDescriptor_FormatText(desc, out);
   }
   // With keep set, the caller gets the descriptor whether or not the parse worked and has to free
   // it. Otherwise it is freed here; the text in out is a std::string of its own and outlives it.
   if (keep != nullptr) {
      *keep = desc;
   } else {
      DiskDescriptor_Free(desc);
   }
   return err;
}

// googletest builds a new fixture object for each test, so tests share no files through root_. The
// library is started in SetUp and shut down in TearDown, and the members are destroyed after
// TearDown, so the temporary directory is still there while the library exits.
class DiskDescriptorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override { DiskLib_Exit(); }
   /* The test log first, so that its root is not made inside (and removed with) root_. */
   bool logReady_ = !TestLog_Path().empty();
   // Has to stay declared after logReady_: members are constructed in the order of their
   // declaration, and moving this one up would create the temporary root before the log.
   TempRoot root_;
};

// Takes two trips per file. The first writes the database reversed, the second reverses it back,
// so the second result must equal the fixture itself. Text outside the database has to match in
// both results, since ReverseDatabase leaves it alone.
TEST_F(DiskDescriptorTest, FixturesParseAndWriteBackByteForByte)
{
   struct Case {
      const char *file;
      uint32_t createType;
      uint32_t extents;
      const char *parent;
   };
   // A null parent means that the file has no parent hint and that parentFileName must stay null,
   // not become an empty string.
   const Case cases[] = {
      {"child-of-split.pqdk", DISKLIB_KIND_SPLIT_SPARSE, 2, "../base/base disk.pqdk"},
      {"monolithic-flat.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT, 2, nullptr},
      {"partitioned-device.pqdk", DISKLIB_KIND_PARTITIONED_DEVICE, 4, nullptr},
      {"cluster-kinds.pqdk", 11, 10, nullptr},
      {"compressed-sparse.pqdk", DISKLIB_KIND_STREAM_OPTIMIZED, 1, nullptr},
   };
   for (const Case &c : cases) {
      std::string text = Fixture(c.file);
      ASSERT_FALSE(text.empty()) << c.file;
      std::string once;
      DiskDescriptor *desc = nullptr;
      ASSERT_EQ(RoundTrip(root_.path(c.file), text, &once, &desc), DISKLIBERR_SUCCESS)
         << c.file;
      EXPECT_EQ(desc->createType, c.createType) << c.file;
      EXPECT_EQ(desc->extentCount, c.extents) << c.file;
      // A complete descriptor must not be marked as changed just by reading it. The flag does turn
      // true when the parse has to fill in or move a value, as UpgradesAndDefaults checks.
      EXPECT_FALSE(desc->dirty) << c.file;
      if (c.parent != nullptr) {
         EXPECT_STREQ(desc->parentFileName, c.parent) << c.file;
      } else {
         EXPECT_EQ(desc->parentFileName, nullptr) << c.file;
      }
      DiskDescriptor_Free(desc);
      // This compares the first trip with the reversed fixture; comparing with the fixture itself
      // would fail as soon as the database has two different lines.
      EXPECT_EQ(once, ReverseDatabase(text)) << c.file;
      std::string twice;
      ASSERT_EQ(RoundTrip(root_.path(c.file), once, &twice), DISKLIBERR_SUCCESS) << c.file;
      EXPECT_EQ(twice, text) << c.file;
   }
}

// Checks the parsed fields one by one. The byte comparison above could pass even if a value were
// kept under the wrong field, as long as the writer made the matching mistake.
TEST_F(DiskDescriptorTest, ValuesOfAParsedFixture)
{
   std::string text = Fixture("partitioned-device.pqdk");
   DiskDescriptor *desc = DiskDescriptor_New(root_.path("partitioned-device.pqdk").c_str());
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->version, 3u);
   EXPECT_EQ(desc->contentId, 1u);
   // All bits set is the parent id of a disk without a parent; the same fixture has no parent hint
   // in the table of the test above.
   EXPECT_EQ(desc->parentContentId, 0xFFFFFFFFu);
   EXPECT_TRUE(desc->encodingGiven);
   EXPECT_STREQ(desc->changeTrackFile, "partitioned-device-ctk.pqdk");
   EXPECT_STREQ(desc->extraFile, "partitioned-device.usage");
   struct Ext {
      uint32_t kind, access;
      uint64_t sectors;
      const char *arg;
   };
   // The argument is the rest of the extent line as it stands, with its quotes and the number
   // after the name, and not a bare file name. A ZERO extent without an argument leaves a null
   // pointer. The last number, 204863, equals 63 + 204800, the sizes of the first two extents; the
   // 1024 sectors of the ZERO extent are not in it.
   const Ext want[] = {
      {DISKDESC_EXTENT_FLAT, DISKDESC_ACCESS_READ, 63, "\"partitioned-device-pt.pqdk\" 0"},
      {DISKDESC_EXTENT_DEVICE, DISKDESC_ACCESS_READ_WRITE, 204800, "\"\\\\.\\PhysicalDrive1\""},
      {DISKDESC_EXTENT_ZERO, DISKDESC_ACCESS_NONE, 1024, nullptr},
      {DISKDESC_EXTENT_FLAT, DISKDESC_ACCESS_READ_WRITE, 409600,
       "\"\\\\.\\PhysicalDrive1\" 204863"},
   };
   ASSERT_EQ(desc->extentCount, 4u);
   for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(desc->extents[i].kind, want[i].kind) << i;
      EXPECT_EQ(desc->extents[i].access, want[i].access) << i;
      EXPECT_EQ(desc->extents[i].sectors, want[i].sectors) << i;
      if (want[i].arg == nullptr) {
         EXPECT_EQ(desc->extents[i].fileName, nullptr) << i;
      } else {
         EXPECT_STREQ(desc->extents[i].fileName, want[i].arg) << i;
      }
   }
   // DiskDB_Get hands out an allocated string that the caller frees, so the result is kept in a
   // variable and not passed straight to the comparison.
   char *adapter = DiskDB_Get(desc->diskDb, "adapterType");
   EXPECT_STREQ(adapter, "ide");
   free(adapter);
   // Database keys are matched with their case, unlike the header keys. A lookup that differs in
   // one capital finds nothing, which also means there is nothing to free.
   EXPECT_EQ(DiskDB_Get(desc->diskDb, "AdapterType"), nullptr);
   DiskDescriptor_Free(desc);
}

// Puts each named create type in turn into one and the same split-disk text. The two extents stay
// as they are, so this also pins down that parsing does not demand extents that suit the type.
TEST_F(DiskDescriptorTest, EveryCreateTypeWritesBackByteForByte)
{
   std::string text = Fixture("child-of-split.pqdk");
   const std::string from = "createType=\"splitSparse\"";
   size_t at = text.find(from);
   ASSERT_NE(at, std::string::npos);
   // Starts at 1, so kind 0 is left out, and kinds that have no name in the table are skipped
   // because there is nothing to write into the text for them.
   for (uint32_t kind = 1; kind < DISKLIB_KIND_COUNT; kind++) {
      const DiskLibKindInfo *info = DiskLib_KindInfo(kind);
      if (info->typeName == nullptr) {
         continue;
      }
      // A new copy for each kind: the offset and the length of the piece to replace were measured
      // on the original text, and type names differ in length.
      std::string t = text;
      t.replace(at, from.size(), std::string("createType=\"") + info->typeName + "\"");
      std::string name = "child-of-split.pqdk";
      // For these two types the file has to be named like the first extent in the text. Under the
      // usual name the extent would be read back as the descriptor's own file and the result would
      // differ from the input; UpgradesAndDefaults shows the effect, where "a.pqdk" turns into
      // "embedded.pqdk".
      if (kind == DISKLIB_KIND_MONOLITHIC_SPARSE || kind == DISKLIB_KIND_STREAM_OPTIMIZED) {
         /* The first extent of a monolithic sparse disk is the descriptor's own file. */
         name = "child-s001.pqdk";
      }
      std::string once;
      std::string twice;
      ASSERT_EQ(RoundTrip(root_.path(name), t, &once), DISKLIBERR_SUCCESS) << info->typeName;
      ASSERT_EQ(RoundTrip(root_.path(name), once, &twice), DISKLIBERR_SUCCESS)
         << info->typeName;
      // The two trips reverse the database twice, so the expected text is the input itself and no
      // call of ReverseDatabase is needed.
      EXPECT_EQ(twice, t) << info->typeName;
   }
}

TEST_F(DiskDescriptorTest, UpgradesAndDefaults)
{
   /* No create type: split sparse (embedded: monolithic sparse), and dirty. */
   const std::string noType = "version=1\nRW 100 SPARSE \"a.pqdk\"\n";
   DiskDescriptor *desc = DiskDescriptor_New(root_.path("x.pqdk").c_str());
   ASSERT_EQ(DiskDescriptor_ParseBytes(noType.data(), noType.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->createType, DISKLIB_KIND_SPLIT_SPARSE);
   // The descriptor now holds a create type that the file does not, so it counts as changed and
   // due for writing.
   EXPECT_TRUE(desc->dirty);
   // The text names no encoding, and the parse records one in the database. Which one is left open
   // here; the check is only that the entry exists.
   char *enc = DiskDB_Get(desc->diskDb, "encoding");
   EXPECT_NE(enc, nullptr);
   free(enc);
   DiskDescriptor_Free(desc);

   desc = DiskDescriptor_New(root_.path("embedded.pqdk").c_str());
   // An offset above zero marks the descriptor as lying inside another file, and it has to be set
   // before the parse, which picks the default create type by it. The same text gave split sparse
   // above with the offset left alone.
   desc->descriptorOffset = 512;
   ASSERT_EQ(DiskDescriptor_ParseBytes(noType.data(), noType.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->createType, DISKLIB_KIND_MONOLITHIC_SPARSE);
   // The text says "a.pqdk", but an embedded descriptor lies in its first extent, so the name is
   // replaced by that of the file it was read from. This keeps a renamed disk readable.
   EXPECT_STREQ(desc->extents[0].fileName, "\"embedded.pqdk\"");
   DiskDescriptor_Free(desc);

   /* Old database names of the create type and parent hint are upgraded. */
   const std::string old =
      "version=1\nddb.createType = \"monolithicFlat\"\nddb.parentFileName = \"p.pqdk\"\n"
      "RW 1 FLAT \"f\" 0\n";
   desc = DiskDescriptor_New(root_.path("old.pqdk").c_str());
   ASSERT_EQ(DiskDescriptor_ParseBytes(old.data(), old.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   // The values count as if they had stood in the header under the present names. The old keys
   // leave the database, or the next write would put the same value in two places.
   EXPECT_EQ(desc->createType, DISKLIB_KIND_MONOLITHIC_FLAT);
   EXPECT_STREQ(desc->parentFileName, "p.pqdk");
   EXPECT_TRUE(desc->dirty);
   EXPECT_EQ(DiskDB_Get(desc->diskDb, "createType"), nullptr);
   DiskDescriptor_Free(desc);
}

// Except where the extent line or its absence is the point, the rows end with one good extent
// line. Without it they would be refused for having no extents, and the fault named in the row
// would go untested.
TEST_F(DiskDescriptorTest, MalformedTextsAreRefused)
{
   const std::string ext = "RW 100 SPARSE \"a.pqdk\"\n";
   struct Case {
      const char *what;
      std::string text;
      DiskLibError expected;
   };
   // Some rows depend on how matching works. "VERSION=1" is a second version because header keys
   // ignore case. "12 34" starts with a number but is refused, since the whole value has to be
   // one. The bytes C3 A9 are valid UTF-8 but do not exist in US-ASCII, so that row fails with the
   // encoding error and not the general one. The key safe row expects a combined code, which
   // carries the key safe library's own error inside the disk library's.
   const Case cases[] = {
      {"version above 3", "version=4\n" + ext, DISKLIBERR_UNSUPPORTED_VERSION},
      {"second version", "version=1\nVERSION=1\n" + ext, DISKLIBERR_INVALID_VALUE},
      {"version not a number", "version=one\n" + ext, DISKLIBERR_INVALID_VALUE},
      {"unclosed quote", "version=1\ncreateType=\"splitSparse\n" + ext,
       DISKLIBERR_INVALID_VALUE},
      {"no equals sign", "version=1\njust some words\n" + ext, DISKLIBERR_INVALID_VALUE},
      {"unknown create type", "version=1\ncreateType=\"noSuchType\"\n" + ext,
       DISKLIBERR_INVALID_VALUE},
      {"repeated content id", "contentId=1\ncontentId=2\n" + ext, DISKLIBERR_INVALID_VALUE},
      {"content id not a number", "contentId=zz\n" + ext, DISKLIBERR_INVALID_VALUE},
      {"parent id with junk", "parentContentId=12 34\n" + ext, DISKLIBERR_INVALID_VALUE},
      {"repeated parent hint", "parentFileNameHint=\"a\"\nparentFileNameHint=\"b\"\n" + ext,
       DISKLIBERR_INVALID_VALUE},
      {"no extents", "version=1\ncreateType=\"splitSparse\"\n", DISKLIBERR_INVALID_VALUE},
      {"unknown encoding", "encoding=\"no-such-charset\"\n" + ext, DISKLIBERR_ENCODING},
      {"negative extent size", "version=1\nRW -5 SPARSE \"a.pqdk\"\n",
       DISKLIBERR_INVALID_VALUE},
      {"extent size not a number", "version=1\nRW 12x SPARSE \"a.pqdk\"\n",
       DISKLIBERR_INVALID_VALUE},
      {"unknown access word", "version=1\nRWX 100 SPARSE \"a.pqdk\"\n",
       DISKLIBERR_INVALID_VALUE},
      {"unknown extent kind", "version=1\nRW 100 SPARSY \"a.pqdk\"\n",
       DISKLIBERR_INVALID_VALUE},
      {"name not in the code set", "encoding=\"US-ASCII\"\nRW 100 SPARSE \"\xC3\xA9.pqdk\"\n",
       DISKLIBERR_ENCODING},
      {"key safe that does not import", "dataKeySafe=\"garbage\"\n" + ext,
       DiskLib_MakeError(DISKLIBERR_KEYSTORE, KEYSAFE_ERROR_LOCATOR)},
   };
   for (const Case &c : cases) {
      // A refused parse does not free the descriptor; it stays with the caller. A new one for each
      // row keeps values read before the failure out of the next row, where they could count as
      // repeated keys.
      DiskDescriptor *desc = DiskDescriptor_New(root_.path("bad.pqdk").c_str());
      EXPECT_EQ(DiskDescriptor_ParseBytes(c.text.data(), c.text.size(), desc, 0, nullptr,
                                          nullptr, nullptr),
                c.expected)
         << c.what;
      DiskDescriptor_Free(desc);
   }
}

/*
 * A descriptor may name an encoding of code units wider than a byte. Its
 * values are still byte strings: each converts by its own length, so a
 * value of whole code units reads as those units, any other is refused,
 * and nothing past a value is read (the sanitizer build sees that).
 */
TEST_F(DiskDescriptorTest, AWideEncodingConvertsEachValueByItsLength)
{
   struct Case {
      const char *what;
      std::string text;
      DiskLibError expected;
      const char *parent; /* the parent hint after conversion, on success */
   };
   const std::string ext = "RW 1 ZERO\n";
   // The expected parents are the UTF-8 forms of those units: U+6261 is E6 89 A1 and U+6162 is E6
   // 85 A2. "abc" is one unit and a byte left over. "abcd" read as UTF-32LE is 0x64636261, far
   // above the last code point 0x10FFFF. The rows also show that ParseBytes accepts a text without
   // a version line. In the last row the literal is split after \x92 because the "e" that follows
   // is a hex digit and would be taken into the escape.
   const Case cases[] = {
      /* "ab" is the one code unit U+6261 in UTF-16LE and U+6162 in UTF-16BE. */
      {"whole UTF-16LE unit", "encoding=\"UTF-16LE\"\nparentFileNameHint=\"ab\"\n" + ext,
       DISKLIBERR_SUCCESS, "\xE6\x89\xA1"},
      {"whole UTF-16BE unit", "encoding=\"UTF-16BE\"\nparentFileNameHint=\"ab\"\n" + ext,
       DISKLIBERR_SUCCESS, "\xE6\x85\xA2"},
      {"half a UTF-16 unit", "encoding=\"UTF-16LE\"\nparentFileNameHint=\"abc\"\n" + ext,
       DISKLIBERR_ENCODING, nullptr},
      {"no UTF-32 code point", "encoding=\"UTF-32LE\"\nparentFileNameHint=\"abcd\"\n" + ext,
       DISKLIBERR_ENCODING, nullptr},
      /* The fuzzer's input: UTF-16 names and odd-length extent arguments. */
      {"found by the fuzzer",
       "# Disk `eseriptn=2\n"
       "encoding=\"UTF-16\"\n"
       "cndows-12\x80\xFF\xFF\xFF\xFF\xFF\xFF\x92"
       "entId=00000001\n"
       "parentContentId=ffffffff\n"
       "native=\"no\"\n"
       "createType=\"partitionedDevice\"\n"
       "\n"
       "# Extents\n"
       "RO 63 FLAT \"p \"\\\\.\\PhysicalDrive1\"\n"
       "NOIO 0512 ZERO\n"
       "RW 409600 FLAT \"\\\\.\\[PhysicalDrive3\n",
       DISKLIBERR_ENCODING, nullptr},
   };
   for (const Case &c : cases) {
      DiskDescriptor *desc = DiskDescriptor_New(root_.path("wide.pqdk").c_str());
      LogCapture log;
      EXPECT_EQ(DiskDescriptor_ParseBytes(c.text.data(), c.text.size(), desc, 0, nullptr,
                                          nullptr, nullptr),
                c.expected)
         << c.what;
      // The hint is looked at only for the rows that succeed; a refused parse makes no promise
      // about the fields.
      if (c.parent != nullptr && DiskLib_IsSuccess(c.expected)) {
         EXPECT_STREQ(desc->parentFileName, c.parent) << c.what;
      }
      DiskDescriptor_Free(desc);
   }
}

TEST_F(DiskDescriptorTest, QuotesCaseAndUnknownKeys)
{
   // The header allows keys in either case, single quotes, blanks and tabs before the key, and
   // blanks around the equals sign. The hint contains quotes of its own: the value runs from the
   // first to the last quote, so the inner ones and the double blank are kept.
   const std::string text =
      "VERSION = 2\n  createtype = 'splitFlat'  \n\tparentFileNameHint = \"a  b \"c\" d\"\n"
      "ddb.Key = \"Value with  spaces\"\nddb.key = 'lower'\nsomethingElse = 1\n"
      "rw 10 flat \"x y.pqdk\" 0\n   \n# comment\n";
   DiskDescriptor *desc = DiskDescriptor_New(root_.path("q.pqdk").c_str());
   LogCapture log;
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->version, 2u);
   EXPECT_EQ(desc->createType, DISKLIB_KIND_SPLIT_FLAT);
   EXPECT_STREQ(desc->parentFileName, "a  b \"c\" d");
   // "Key" and "key" are two entries. If the database folded case, the second line would replace
   // the first and both lookups would give "lower".
   char *upper = DiskDB_Get(desc->diskDb, "Key");
   char *lower = DiskDB_Get(desc->diskDb, "key");
   EXPECT_STREQ(upper, "Value with  spaces");
   EXPECT_STREQ(lower, "lower");
   free(upper);
   free(lower);
   // A key the parser does not know is logged and passed over, while a line without an equals sign
   // makes the whole text invalid, as the malformed texts show.
   EXPECT_TRUE(log.Has("ignoring \"somethingElse\"")) << log.Text();
   EXPECT_STREQ(desc->extents[0].fileName, "\"x y.pqdk\" 0");
   DiskDescriptor_Free(desc);
}

TEST_F(DiskDescriptorTest, LongLinesAreCutAtTheLineLimit)
{
   /* A 10,000-character line reads as lines of 8,192 and 1,808 characters. */
   std::string key(8192 - 2, 'k');
   std::string text = "version=1\n" + key + "=1" + std::string(1808 - 4, 'v') + "=2x\n" +
                      "RW 1 ZERO\n";
   DiskDescriptor *desc = DiskDescriptor_New(root_.path("long.pqdk").c_str());
   LogCapture log;
   EXPECT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   // Two ignored keys prove the cut; the uncut line would be a single unknown key and be logged
   // once.
   EXPECT_EQ(log.Count("ignoring"), 2u);
   DiskDescriptor_Free(desc);

   /* The same through a file, where the reader refills its buffer. */
   std::string path = root_.path("long-file.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, text));
   DiskDescriptor *opened = nullptr;
   DiskExtent *first = nullptr;
   // A second capture, started after the parse from memory, so that the count below covers the
   // read from the file and not the two messages already logged.
   LogCapture log2;
   /* The ZERO extent opens only once the extent kinds are registered (another test in the
    * same process may have done so); the lines are cut the same either way. */
   DiskLibError err =
      DiskDescriptor_Open(path.c_str(), &opened, 0, nullptr, nullptr, &first, nullptr);
   EXPECT_EQ(log2.Count("ignoring"), 2u);
   // A successful open hands over both the extent chain and the descriptor, and the caller gives
   // up the extents first. A failed open must leave the descriptor pointer null, so there is
   // nothing to free on that branch.
   if (DiskLib_IsSuccess(err)) {
      ASSERT_NE(opened, nullptr);
      DiskDescriptor_CloseExtents(first);
      DiskDescriptor_Free(opened);
   } else {
      EXPECT_EQ(err, DISKLIBERR_NOT_SUPPORTED);
      EXPECT_EQ(opened, nullptr);
   }
}

TEST_F(DiskDescriptorTest, LineEndsOfEveryKind)
{
   std::string path = root_.path("ends.pqdk");
   // Mixes "\r\n", a lone "\r", a lone "\n" and "\r\r\n" in one file. The extra "\r" must come out
   // as an empty line and not as part of the create type.
   std::string text = "version=1\r\ncontentId=a\rparentContentId=b\ncreateType=\"custom\"\r\r\n"
                      "RW 5 ZERO\nddb.a = \"1\"\0ddb.b = \"after the NUL\"\n";
   text.push_back('\0');
   ASSERT_TRUE(TestSupport_WriteFile(path, text));
   DiskDescriptor *desc = nullptr;
   // Probing settles what kind of file this is without opening extents, which is why no place for
   // the extent chain is passed.
   ASSERT_EQ(DiskDescriptor_Open(path.c_str(), &desc, DISKDESC_OPEN_PROBE_ONLY, nullptr, nullptr,
                                 nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->kind, DISKDESC_TEXT);
   DiskDescriptor_Free(desc);
   /* In memory the lines end the same way: a lone "\r" ends one. */
   DiskDescriptor *mem = DiskDescriptor_New(path.c_str());
   // Were a lone "\r" not a line end, the version value would run on into the extent line. The run
   // "\r\r\r\n" gives empty lines, which are skipped, and the argument must come back as "z" in
   // its quotes with no "\r" stuck to it. The last line ends with "\r" and the end of the text.
   const std::string crs = "version=1\rRW 5 ZERO \"z\"\r\r\r\nddb.a = \"1\"\r";
   ASSERT_EQ(DiskDescriptor_ParseBytes(crs.data(), crs.size(), mem, 0, nullptr, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_STREQ(mem->extents[0].fileName, "\"z\"");
   char *a = DiskDB_Get(mem->diskDb, "a");
   EXPECT_STREQ(a, "1");
   free(a);
   DiskDescriptor_Free(mem);
   /* Parsing runs to the first NUL; opening then fails at the extents, which have no back end. */
   desc = DiskDescriptor_New(path.c_str());
   ASSERT_EQ(DiskDescriptor_Probe(desc, 0), DISKLIBERR_SUCCESS);
   DiskDescriptor_Free(desc);
}

TEST_F(DiskDescriptorTest, ProbeTellsTextFromOtherFiles)
{
   struct Case {
      const char *what;
      std::string contents;
      DiskLibError result;
      uint32_t kind;
   };
   // The first line that is neither empty nor a comment decides: it has to be the version. The
   // second row has a version line, but one line too late, and is refused although ParseBytes
   // itself does not insist on that order.
   const Case cases[] = {
      {"text after comments", "# a disk\n\n   \nversion=1\nRW 1 ZERO\n", DISKLIBERR_SUCCESS,
       DISKDESC_TEXT},
      {"first line is no version", "createType=\"custom\"\nversion=1\n",
       DISKLIBERR_INVALID_VALUE, 0},
      {"binary", std::string("KDMV\x01\x00\x00\x00", 8) + std::string(500, '\0'),
       DISKLIBERR_INVALID_VALUE, 0},
      {"container with a bad header length", std::string("\x19\0\0\0", 4) + std::string(60, 'x'),
       DISKLIBERR_INVALID_VALUE, 0},
   };
   for (const Case &c : cases) {
      // The rows reuse one path, and the file is written again before each probe, so a row sees
      // only its own contents.
      std::string path = root_.path("probe.pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(path, c.contents));
      DiskDescriptor *desc = DiskDescriptor_New(path.c_str());
      EXPECT_EQ(DiskDescriptor_Probe(desc, DISKDESC_OPEN_PROBE_ONLY), c.result) << c.what;
      if (DiskLib_IsSuccess(c.result)) {
         EXPECT_EQ(desc->kind, c.kind) << c.what;
      }
      DiskDescriptor_Free(desc);
   }
   // The remaining probes have no contents prepared: a missing file gets its own error, so callers
   // can tell it from a file of the wrong sort, a web address fails in general, and a device path
   // is accepted with the device kind.
   DiskDescriptor *desc = DiskDescriptor_New(root_.path("missing.pqdk").c_str());
   EXPECT_EQ(DiskDescriptor_Probe(desc, DISKDESC_OPEN_PROBE_ONLY), DISKLIBERR_NOT_FOUND);
   DiskDescriptor_Free(desc);
   desc = DiskDescriptor_New("http://server/disk.pqdk");
   EXPECT_EQ(DiskDescriptor_Probe(desc, 0), DISKLIBERR_FAILED);
   DiskDescriptor_Free(desc);
   desc = DiskDescriptor_New("\\\\.\\PhysicalDrive0");
   EXPECT_EQ(DiskDescriptor_Probe(desc, 0), DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->kind, DISKDESC_DEVICE);
   DiskDescriptor_Free(desc);
}

TEST_F(DiskDescriptorTest, AnUpdateWritesTheDatabaseNewestFirst)
{
   const std::string text = Fixture("monolithic-flat.pqdk");
   // The whole line with its newline is the search text, so the replacement below cannot hit
   // another key that merely contains the same words.
   const std::string heads = "ddb.geometry.heads = \"255\"\n";
   const size_t at = text.find(heads);
   ASSERT_NE(at, std::string::npos);
   std::string changed = text;
   changed.replace(at, heads.size(), "ddb.geometry.heads = \"16\"\n");
   /* The reversed text with a line put first in the database. */
   auto withFirst = [](const std::string &t, const std::string &line) {
      std::string out = ReverseDatabase(t);
      const std::string heading = "\n\n# Disk database entries\n#\n\n";
      out.insert(out.find(heading) + heading.size(), line);
      return out;
   };
   struct Case {
      const char *what;
      const char *heads;      /* new value of an existing key, or NULL */
      const char *adapter;    /* value of a key the file lacks, or NULL */
      std::string want;
   };
   // A changed value keeps the place of its key: the second row expects the reversed text with the
   // new number in the old position, not at the top. Only a key the file lacked goes first, also
   // when another value changes in the same update.
   const Case cases[] = {
      {"nothing changed", nullptr, nullptr, ReverseDatabase(text)},
      {"a value changed", "16", nullptr, ReverseDatabase(changed)},
      {"a key added", nullptr, "lsilogic", withFirst(text, "ddb.adapterType = \"lsilogic\"\n")},
      {"both", "16", "ide", withFirst(changed, "ddb.adapterType = \"ide\"\n")},
   };
   for (const Case &c : cases) {
      // Puts the original text back for each row, because the write of the row before has replaced
      // the file.
      std::string path = root_.path("monolithic-flat.pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(path, text));
      DiskDescriptor *desc = DiskDescriptor_New(path.c_str());
      ASSERT_EQ(DiskDescriptor_Probe(desc, 0), DISKLIBERR_SUCCESS) << c.what;
      ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                          nullptr),
                DISKLIBERR_SUCCESS)
         << c.what;
      if (c.heads != nullptr) {
         DiskDB_Set(desc->diskDb, "geometry.heads", c.heads);
      }
      if (c.adapter != nullptr) {
         DiskDB_Set(desc->diskDb, "adapterType", c.adapter);
      }
      // DiskDB_Set is given the database and not the descriptor, so the test raises the flag
      // itself. The row that changes nothing needs it as well, as it expects the file to be
      // rewritten with the database reversed.
      desc->dirty = true;
      ASSERT_EQ(DiskDescriptor_Write(desc), DISKLIBERR_SUCCESS) << c.what;
      DiskDescriptor_Free(desc);
      EXPECT_EQ(TestSupport_ReadFile(path), c.want) << c.what;
   }
}

TEST_F(DiskDescriptorTest, StandAloneFileIsReplacedThroughATemporaryFile)
{
   std::string path = root_.path("rewrite.pqdk");
   std::string text = Fixture("child-of-split.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, text));
   DiskDescriptor *desc = DiskDescriptor_New(path.c_str());
   ASSERT_EQ(DiskDescriptor_Probe(desc, 0), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   DiskDB_Set(desc->diskDb, "adapterType", "ide");
   desc->dirty = true;

   /* A write that cannot make its temporary file leaves the old text whole. */
   std::string tmp = path + ".pqtmp";
   // A directory under the temporary file's name keeps the write from creating that file, which
   // forces a failure before the real file is touched.
   ASSERT_TRUE(File_MakeDirectory(tmp.c_str()));
   EXPECT_FALSE(DiskLib_IsSuccess(DiskDescriptor_Write(desc)));
   EXPECT_EQ(TestSupport_ReadFile(path), text);
   // The flag must survive the failed write; if it were cleared, the change would look saved and
   // could be lost. The same descriptor is then written again below, once the directory is out of
   // the way.
   EXPECT_TRUE(desc->dirty);
   ASSERT_TRUE(PlatDir_Remove(tmp.c_str()));

   ASSERT_EQ(DiskDescriptor_Write(desc), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(desc->dirty);
   std::string written = TestSupport_ReadFile(path);
   EXPECT_NE(written.find("ddb.adapterType = \"ide\""), std::string::npos);
   // Nothing may be left under the temporary name after a successful write.
   EXPECT_EQ(TestSupport_ReadFile(tmp), "");
   DiskDescriptor_Free(desc);
}

TEST_F(DiskDescriptorTest, EmbeddedDescriptorIsWrittenInPlace)
{
   std::string path = root_.path("embedded-area.pqdk");
   // A file filled with one letter makes a stray write visible. The area is 512 bytes from offset
   // 1024, so bytes 0 to 1023 and 1536 to 4095 must still be that letter afterwards, and the file
   // must keep its length.
   std::string file(4096, 'E');
   ASSERT_TRUE(TestSupport_WriteFile(path, file));
   const std::string text = "version=1\nRW 1 ZERO\n";
   ASSERT_EQ(DiskDescriptor_WriteFile(text.data(), text.size(), path.c_str(), 1024, 512, false,
                                      false),
             DISKLIBERR_SUCCESS);
   std::string now = TestSupport_ReadFile(path);
   ASSERT_EQ(now.size(), 4096u);
   EXPECT_EQ(now.substr(0, 1024), std::string(1024, 'E'));
   EXPECT_EQ(now.substr(1024, text.size()), text);
   // The text is 20 bytes long, so 492 NUL bytes follow it. The padding wipes what a longer,
   // earlier descriptor may have left in the area; parsing runs to the first NUL and would
   // otherwise go on into the old lines.
   EXPECT_EQ(now.substr(1024 + text.size(), 512 - text.size()),
             std::string(512 - text.size(), '\0'));
   EXPECT_EQ(now.substr(1536), std::string(4096 - 1536, 'E'));
   /* Too long for its area, or for any descriptor. */
   EXPECT_EQ(DiskDescriptor_WriteFile(text.data(), text.size(), path.c_str(), 1024, 8, false,
                                      false),
             DISKLIBERR_NOT_SUPPORTED);
   // A text of exactly DISKDESC_MAX_TEXT bytes is already refused, so the longest one allowed is
   // shorter than that.
   std::string huge(DISKDESC_MAX_TEXT, 'x');
   EXPECT_EQ(DiskDescriptor_WriteFile(huge.data(), huge.size(), path.c_str(), 0, 0, true, false),
             DISKLIBERR_NOT_SUPPORTED);
   /* A file this call creates is removed again when the write fails. */
   std::string fresh = root_.path("fresh.pqdk");
   EXPECT_EQ(DiskDescriptor_WriteFile(text.data(), text.size(), fresh.c_str(), 1024, 8, false,
                                      true),
             DISKLIBERR_NOT_SUPPORTED);
   LogCapture wlog;
   // The same name is then written as a file of its own. It must hold exactly the text, with no
   // padding, as there is no area to fill.
   EXPECT_EQ(DiskDescriptor_WriteFile(text.data(), text.size(), fresh.c_str(), 0, 0, true, true),
             DISKLIBERR_SUCCESS) << wlog.Text();
   EXPECT_EQ(TestSupport_ReadFile(fresh), text);
}

// Adds a generated AES-128 key and a user ring that holds it. The ring is what the tests pass to
// lock and unlock key safes; calls without it, or with a ring holding another key, play the part
// of a user who lacks the key.
class EncryptedDescriptor : public DiskDescriptorTest {
protected:
   void SetUp() override
   {
      DiskDescriptorTest::SetUp();
      const CryptoCipher *c;
      ASSERT_EQ(CryptoCipher_FromString("AES-128", &c), 0);
      ASSERT_EQ(CryptoKey_Generate(c, &vmKey_), 0);
      ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0);
      ASSERT_EQ(KeySafeUserRing_AddKey(ring_, vmKey_), 0);
   }
   void TearDown() override
   {
      // Undone in the reverse order of SetUp: the ring that was given the key goes first, then the
      // fixture's own hold on the key, and the library last.
      KeySafeUserRing_Destroy(ring_);
      CryptoKey_Release(vmKey_);
      DiskDescriptorTest::TearDown();
   }
   CryptoKey *vmKey_ = nullptr;
   KeySafeUserRing *ring_ = nullptr;
};

TEST_F(EncryptedDescriptor, ContainerRoundTripAndRefusals)
{
   std::string text = Fixture("child-of-split.pqdk");
   std::string path = root_.path("sealed.pqdk");
   DiskDescriptor *desc = DiskDescriptor_New(path.c_str());
   // Set by hand because no file has been probed yet; the text is parsed in memory and then
   // sealed.
   desc->kind = DISKDESC_ENCRYPTED;
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   CryptoKey *dataKey = nullptr;
   // Generates a data key and a key safe that yields it to holders of the ring. The separate copy
   // is released at once, since sealing needs nothing but the key safe stored in the descriptor.
   ASSERT_EQ(KeySafe_CreateWithKey(ring_, &dataKey, &desc->containerKeySafe, nullptr, nullptr),
             0);
   CryptoKey_Release(dataKey);
   std::string sealed;
   ASSERT_EQ(DiskDescriptor_SealContainer(desc, &sealed), DISKLIBERR_SUCCESS);
   DiskDescriptor_Free(desc);
   ASSERT_EQ(sealed.find("child-s001"), std::string::npos) << "the text is encrypted";

   // The container is taken apart here without a key, so the adapter type, hardware version and
   // content id are readable in its clear part. Building it again from the parsed fields must give
   // the same bytes, or fields would be lost on a rewrite.
   DiskDescriptorContainer c;
   ASSERT_TRUE(DiskDescriptor_ParseContainer(reinterpret_cast<const uint8_t *>(sealed.data()),
                                             sealed.size(), &c));
   EXPECT_STREQ(c.adapterType, "lsilogic");
   EXPECT_EQ(c.virtualHWVersion, 7u);
   EXPECT_EQ(c.contentId, 0x5a6b7c8du);
   std::string rebuilt;
   ASSERT_EQ(DiskDescriptor_BuildContainer(&c, &rebuilt), DISKLIBERR_SUCCESS);
   EXPECT_EQ(rebuilt, sealed);

   ASSERT_TRUE(TestSupport_WriteFile(path, sealed));
   // The probe leaves the container's bytes in the descriptor, and the three opens below are fed
   // from there. Two of them are refused first, so a refused open must not spoil the descriptor
   // for the next one.
   DiskDescriptor *probed = DiskDescriptor_New(path.c_str());
   ASSERT_EQ(DiskDescriptor_Probe(probed, DISKDESC_OPEN_PROBE_ONLY), DISKLIBERR_SUCCESS);
   EXPECT_EQ(probed->kind, DISKDESC_ENCRYPTED);

   /* Without keys, with the wrong key, and opened with the right one. */
   EXPECT_EQ(DiskDescriptor_OpenContainer(probed, probed->descriptorBytes,
                                          probed->descriptorBytesLength, 0, nullptr, nullptr,
                                          nullptr),
             DISKLIBERR_NEED_KEY);
   const CryptoCipher *aes;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   CryptoKey *wrong;
   ASSERT_EQ(CryptoKey_Generate(aes, &wrong), 0);
   KeySafeUserRing *wrongRing;
   ASSERT_EQ(KeySafeUserRing_Create(&wrongRing), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(wrongRing, wrong), 0);
   // A ring with another key must give the same error as no ring at all, so that a caller can
   // react to both by asking for the key.
   DiskDescriptorKeys bad = {nullptr, wrongRing};
   EXPECT_EQ(DiskDescriptor_OpenContainer(probed, probed->descriptorBytes,
                                          probed->descriptorBytesLength, 0, &bad, nullptr,
                                          nullptr),
             DISKLIBERR_NEED_KEY);
   KeySafeUserRing_Destroy(wrongRing);
   CryptoKey_Release(wrong);

   DiskDescriptorKeys keys = {nullptr, ring_};
   ASSERT_EQ(DiskDescriptor_OpenContainer(probed, probed->descriptorBytes,
                                          probed->descriptorBytesLength, 0, &keys, nullptr,
                                          nullptr),
             DISKLIBERR_SUCCESS);
   std::string back;
   ASSERT_EQ(DiskDescriptor_FormatText(probed, &back), DISKLIBERR_SUCCESS);
   // Equal to the fixture and not to its reverse: sealing wrote the database reversed once, and
   // formatting the opened descriptor reversed it a second time.
   EXPECT_EQ(back, text);

   /* Written back: a new container that opens to the same text. */
   probed->dirty = true;
   ASSERT_EQ(DiskDescriptor_Write(probed), DISKLIBERR_SUCCESS);
   DiskDescriptor_Free(probed);
   std::string again = TestSupport_ReadFile(path);
   DiskDescriptor *reopened = DiskDescriptor_New(path.c_str());
   ASSERT_EQ(DiskDescriptor_OpenContainer(reopened,
                                          reinterpret_cast<const uint8_t *>(again.data()),
                                          again.size(), 0, &keys, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   std::string text2;
   ASSERT_EQ(DiskDescriptor_FormatText(reopened, &text2), DISKLIBERR_SUCCESS);
   // One more trip than above: the write stored the database in the fixture's order, and
   // formatting after this open turns it round again, so the reversed text is expected.
   EXPECT_EQ(text2, ReverseDatabase(text));
   DiskDescriptor_Free(reopened);

   /* A changed payload byte does not decrypt. */
   std::string tampered = sealed;
   // Flips one bit close to the end, where the encrypted text lies. The ring still fits, so the
   // error must not be the one for a missing key, which would send the user looking for a key that
   // is already there.
   tampered[tampered.size() - 3] ^= 1;
   DiskDescriptor *t = DiskDescriptor_New(path.c_str());
   EXPECT_EQ(DiskDescriptor_OpenContainer(t, reinterpret_cast<const uint8_t *>(tampered.data()),
                                          tampered.size(), 0, &keys, nullptr, nullptr),
             DISKLIBERR_UNSUPPORTED_FORM);
   DiskDescriptor_Free(t);
}

TEST_F(EncryptedDescriptor, KeySafeInTheTextGivesTheDataKey)
{
   DiskKeyList *list = DiskKeyList_New();
   DiskLibKey *entry = DiskLibTest_NewDataKey();
   ASSERT_NE(entry, nullptr);
   // The id under which the key is filed has to match the dataKeyId line in the text below, where
   // it is written in hexadecimal; it is how the parse picks the key out of the list.
   DiskKeyList_Add(list, 0x1234abcd, entry);
   KeySafe *safe;
   ASSERT_EQ(DiskKeyList_Protect(ring_, list, &safe), DISKLIBERR_SUCCESS);
   char *safeText;
   size_t safeLength;
   // The export is an allocated string that is copied into the text and then freed. The key safe
   // itself can go right after the export, since the parse rebuilds it from the text.
   ASSERT_EQ(KeySafe_Export(safe, &safeText, &safeLength), 0);
   KeySafe_Destroy(safe);
   std::string text = "version=2\ndataKeyId=1234abcd\ndataKeySafe=\"" + std::string(safeText) +
                      "\"\nRW 8 ZERO\n";
   free(safeText);

   DiskDescriptorKeys keys = {nullptr, ring_};
   DiskKeyList *found = DiskKeyList_New();
   DiskLibKey *dataKey = nullptr;
   DiskDescriptor *desc = DiskDescriptor_New(root_.path("enc.pqdk").c_str());
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, &keys, found,
                                       &dataKey),
             DISKLIBERR_SUCCESS);
   ASSERT_NE(dataKey, nullptr);
   // Comparing the initialisation vectors is enough to tell that the key handed out is the entry
   // put into the list.
   EXPECT_EQ(memcmp(dataKey->iv, entry->iv, entry->ivLength), 0);
   DiskLibKey_Release(dataKey);
   std::string written;
   ASSERT_EQ(DiskDescriptor_FormatText(desc, &written), DISKLIBERR_SUCCESS);
   // The id must be written back with the same eight hexadecimal digits, or it would no longer
   // name an entry in the key safe.
   EXPECT_NE(written.find("dataKeyId=1234abcd\n"), std::string::npos);
   DiskDescriptor_Free(desc);

   /* Without keys the disk does not open unless the open asks for no key. */
   desc = DiskDescriptor_New(root_.path("enc.pqdk").c_str());
   EXPECT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_NEED_KEY);
   DiskDescriptor_Free(desc);
   desc = DiskDescriptor_New(root_.path("enc.pqdk").c_str());
   EXPECT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, DISKDESC_OPEN_KEYLESS,
                                       nullptr, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   DiskDescriptor_Free(desc);
   DiskLib_FreeKeyList(found);
   DiskLib_FreeKeyList(list);
   DiskLibKey_Release(entry);
}

TEST_F(EncryptedDescriptor, NewDescriptorsPlainWithDataKeyAndSealed)
{
   // Names are passed with their quotes, in the same form as a parsed argument, because they go
   // into the extent line as they are.
   DiskDescriptorNewExtent extents[2] = {
      {DISKDESC_ACCESS_READ_WRITE, 4192256, DISKDESC_EXTENT_SPARSE, "\"new-s001.pqdk\""},
      {DISKDESC_ACCESS_READ_WRITE, 2048, DISKDESC_EXTENT_SPARSE, "\"new-s002.pqdk\""},
   };
   DiskDB *db = DiskDB_New();
   DiskDB_Set(db, "adapterType", "lsilogic");
   DiskDB_Set(db, "virtualHWVersion", "7");
   std::string path = root_.path("new.pqdk");
   // Zeroing the parameters leaves the fields for embedding empty, so the first three creations
   // write a file of their own at descriptorPath. The struct is changed step by step and used
   // again to the end, so a later case inherits what the earlier ones set.
   DiskDescriptorCreateParams p = {};
   p.descriptorPath = path.c_str();
   p.createType = DISKLIB_KIND_SPLIT_SPARSE;
   p.contentId = 0xfeedf00d;
   p.parentContentId = 0xFFFFFFFF;
   p.encodingName = "UTF-8";
   p.extentCount = 2;
   p.extents = extents;
   p.diskDb = db;

   /* Plain: the file parses back to the same values. */
   ASSERT_EQ(DiskDescriptor_Create(&p, nullptr, nullptr, nullptr, nullptr, false),
             DISKLIBERR_SUCCESS);
   std::string text = TestSupport_ReadFile(path);
   DiskDescriptor *desc = DiskDescriptor_New(path.c_str());
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, nullptr, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   // The version follows from what the descriptor contains: 1 for this plain one, 2 with a data
   // key, 3 with a usage file. It is not among the parameters.
   EXPECT_EQ(desc->version, 1u);
   EXPECT_EQ(desc->contentId, 0xfeedf00du);
   EXPECT_EQ(desc->extentCount, 2u);
   EXPECT_STREQ(desc->extents[1].fileName, "\"new-s002.pqdk\"");
   char *adapter = DiskDB_Get(desc->diskDb, "adapterType");
   EXPECT_STREQ(adapter, "lsilogic");
   free(adapter);
   DiskDescriptor_Free(desc);

   /* With a data key: version 2 and a key safe that gives the key back. */
   DiskLibKey *key = DiskLibTest_NewDataKey();
   DiskDescriptorKeys keys = {nullptr, ring_};
   ASSERT_EQ(DiskDescriptor_Create(&p, key, nullptr, nullptr, &keys, false), DISKLIBERR_SUCCESS);
   text = TestSupport_ReadFile(path);
   desc = DiskDescriptor_New(path.c_str());
   DiskKeyList *list = DiskKeyList_New();
   DiskLibKey *found = nullptr;
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), desc, 0, &keys, list, &found),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->version, 2u);
   ASSERT_NE(found, nullptr);
   EXPECT_EQ(memcmp(found->iv, key->iv, key->ivLength), 0);
   DiskLibKey_Release(found);
   DiskLib_FreeKeyList(list);
   DiskDescriptor_Free(desc);
   // A data key is stored only inside a key safe, and without a ring there is nothing to lock that
   // key safe with, so the call is refused instead of writing the disk without its key.
   EXPECT_EQ(DiskDescriptor_Create(&p, key, nullptr, nullptr, nullptr, false),
             DISKLIBERR_NO_KEY_CACHE);

   /* Sealed, with a usage file (version 3): it probes as a container and opens with the ring. */
   ASSERT_EQ(DiskDescriptor_Create(&p, nullptr, "new-ctk.pqdk", "new.usage", &keys, true),
             DISKLIBERR_SUCCESS);
   desc = DiskDescriptor_New(path.c_str());
   ASSERT_EQ(DiskDescriptor_Probe(desc, DISKDESC_OPEN_PROBE_ONLY), DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->kind, DISKDESC_ENCRYPTED);
   ASSERT_EQ(DiskDescriptor_OpenContainer(desc, desc->descriptorBytes,
                                          desc->descriptorBytesLength, 0, &keys, nullptr,
                                          nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(desc->version, 3u);
   EXPECT_STREQ(desc->extraFile, "new.usage");
   EXPECT_STREQ(desc->changeTrackFile, "new-ctk.pqdk");
   DiskDescriptor_Free(desc);

   /* Embedded in the first extent's reserved area; a first extent that carries none writes nothing. */
   std::string extent = root_.path("embedded-s.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(extent, std::string(8192, '\x01')));
   // No path of its own, but a first extent with a reserved area: the descriptor goes into that
   // file. Offset and size count sectors of 512 bytes, so offset 2 and size 4 give bytes 1024 to
   // 3071, the piece read back below.
   p.descriptorPath = nullptr;
   p.firstExtentPath = extent.c_str();
   p.embeddedOffset = 2;
   p.embeddedSectors = 4;
   ASSERT_EQ(DiskDescriptor_Create(&p, nullptr, nullptr, nullptr, nullptr, false),
             DISKLIBERR_SUCCESS);
   std::string area = TestSupport_ReadFile(extent).substr(1024, 2048);
   EXPECT_EQ(area.compare(0, 18, "# Disk descriptor\n"), 0);
   // The area is filled up with NUL bytes; without that, its last byte would still be the 0x01 the
   // file was made of.
   EXPECT_EQ(area.back(), '\0');
   EXPECT_EQ(TestSupport_ReadFile(extent).substr(0, 1024), std::string(1024, '\x01'));
   DiskDescriptorNewExtent legacy[1] = {{DISKDESC_ACCESS_READ_WRITE, 10, 7, "\"x\""}};
   p.extents = legacy;
   p.extentCount = 1;
   // Taken after the creation above, so it includes the descriptor written there. An extent that
   // carries none is not an error: the call succeeds and the file stays as it is.
   std::string untouched = TestSupport_ReadFile(extent);
   EXPECT_EQ(DiskDescriptor_Create(&p, nullptr, nullptr, nullptr, nullptr, false),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(extent), untouched);

   /* A failure removes a descriptor file the call created. */
   std::string fresh = root_.path("fresh-new.pqdk");
   p.descriptorPath = fresh.c_str();
   // The name alone is longer than the 8,192 characters at which the reader cuts a line, so a
   // descriptor with it could not be read back. The creation has to fail and must not leave a
   // partial file behind.
   std::string longName = "\"" + std::string(9000, 'n') + "\"";
   DiskDescriptorNewExtent tooLong[1] = {
      {DISKDESC_ACCESS_READ_WRITE, 10, DISKDESC_EXTENT_SPARSE, longName.c_str()}};
   p.extents = tooLong;
   p.extentCount = 1;
   EXPECT_FALSE(DiskLib_IsSuccess(DiskDescriptor_Create(&p, nullptr, nullptr, nullptr, nullptr,
                                                        false)));
   EXPECT_FALSE(File_PathExists(fresh.c_str()));
   DiskLibKey_Release(key);
   // The creations above shared this database through the parameters; none of them took it over,
   // so it is freed here, once, after the last use.
   DiskDB_Free(db);
}

TEST_F(DiskDescriptorTest, ReaderExtentSecretReachesTheArgumentButNeverTheLog)
{
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   // A password in the ring, not a key: for a READER extent the parse takes it from there and puts
   // it behind the extent's argument for the back end.
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "s3cret-pass", "AES-128"), 0);
   DiskDescriptorKeys keys = {nullptr, ring};
   std::string path = root_.path("reader.pqdk");
   const std::string text = "version=1\ncreateType=\"imageFile\"\nRO 10 READER \"img.bin\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(path, text));
   LogCapture log;
   DiskDescriptor *desc = nullptr;
   DiskExtent *first = nullptr;
   /*
    * The open fails at the extent and logs it: the reader back end is not
    * here, or (when another test in the same process installed one) the
    * image file is missing.
    */
   DiskLibError err =
      DiskDescriptor_Open(path.c_str(), &desc, 0, &keys, nullptr, &first, nullptr);
   EXPECT_FALSE(DiskLib_IsSuccess(err));
   EXPECT_EQ(desc, nullptr);
   if (err == DISKLIBERR_NOT_SUPPORTED) {
      EXPECT_TRUE(log.Has("\"img.bin\"")) << log.Text();
   }
   // Looks for the beginning of the password and not the whole of it, so a log line that cuts it
   // short is caught as well.
   EXPECT_FALSE(log.Has("s3cret")) << log.Text();

   // The failed open left no descriptor to look at, so the text is parsed separately, without
   // opening extents, to see the argument the back end would get.
   DiskDescriptor *parsed = DiskDescriptor_New(path.c_str());
   ASSERT_EQ(DiskDescriptor_ParseBytes(text.data(), text.size(), parsed, 0, &keys, nullptr,
                                       nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_STREQ(parsed->extents[0].fileName, "\"img.bin\"|s3cret-pass");
   // The argument now holds the quoted name, a "|" and the password. publicLength counts the name
   // with its quotes, 9 characters, and so marks where the part fit for messages ends. Code that
   // prints an argument must stop there.
   EXPECT_EQ(parsed->extents[0].publicLength, strlen("\"img.bin\""));
   DiskDescriptor_Free(parsed);
   KeySafeUserRing_Destroy(ring);
}

}  // namespace
