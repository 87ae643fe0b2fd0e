/*
 * dictionary_test.cpp --
 *
 *    Tests of dictionaries: the byte-for-byte round trip of a file, text
 *    mode, the line and encoding rules, typed access and its warnings,
 *    setting, removing and merging, and the writer's order.
 */
#include "dict/dictionaryInt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

// One message as the post callback received it, with the parts kept apart so that a test can
// compare severity and identifier exactly and search the text. Typed reads report bad values this
// way; load failures are pending messages instead and are read with Pending.
struct Posted {
   int severity;
   std::string id;
   std::string text;
};

// Filled by CapturePost and emptied by SetUp. It sits outside the test class because the callback
// is a plain function that receives no context pointer.
std::vector<Posted> posted;

// NULL arguments become empty strings, since a std::string cannot be built from NULL.
void
CapturePost(int severity, const char *msgId, const char *text)
{
   posted.push_back({severity, msgId != nullptr ? msgId : "", text != nullptr ? text : ""});
}

// Gives each test an empty dictionary, captured posts, no pending messages and a temporary
// directory. The helpers below all work on dict_, so a test that needs a second dictionary creates
// and destroys it itself.
class DictTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_GetHandlers(&saved_);
      // Starts from the installed callbacks and replaces post alone, so the rest keep their
      // behaviour.
      MsgCallback cb = saved_;
      cb.post = CapturePost;
      Msg_SetHandlers(&cb);
      posted.clear();
      Msg_Reset(false);
      dict_ = Dictionary_Create();
   }

   void TearDown() override
   {
      // Destroyed while the capturing callback is still in place; the saved callbacks are restored
      // last.
      Dictionary_Destroy(dict_);
      Msg_Reset(false);
      Msg_SetHandlers(&saved_);
   }

   /* The pending messages' text, which are dropped. */
   static std::string Pending()
   {
      // Reading also resets, so a second call answers an empty string. A test that checks several
      // things about the messages has to keep the first result.
      const char *text = Msg_GetMessagesAndReset();
      return text != nullptr ? text : "";
   }

   // The text as the writer makes it, with "\n" line ends; CR LF appears when a file is written.
   // The encrypt argument matters once the dictionary has a key safe.
   std::string Write(bool encrypt = true)
   {
      char *buf;
      size_t len;
      EXPECT_TRUE(Dictionary_WriteToBuffer(dict_, encrypt, &buf, &len));
      if (buf == nullptr) {
         return "";
      }
      // The writer's length counts the NUL it appends, so the last byte is checked and then left
      // out of the result.
      EXPECT_EQ(buf[len - 1], '\0');
      std::string out(buf, len - 1);
      free(buf);
      return out;
   }

   // Loads with UTF-8 as the encoding for text that names none, so the written ".encoding" line
   // does not depend on the machine. Without append the earlier content is replaced. The text is
   // passed as a C string and so ends at its first NUL.
   bool Load(const std::string &text, bool append = false)
   {
      return Dictionary_LoadFromBufferWithEncoding(dict_, text.c_str(), 0, append,
                                                   STRING_ENCODING_UTF8);
   }

   // For text the default is passed as the address of a char pointer, and the answer is the
   // address of the entry's own pointer, copied here before anything can change it. A NULL value
   // shows as "(null)". Asking for an absent name records the default as an entry, so a later call
   // with another default gets the first one.
   std::string GetString(const char *name, const char *def = nullptr)
   {
      char **v = static_cast<char **>(Dictionary_GetEntryValue(dict_, &def, DICT_STRING, name));
      return *v != nullptr ? *v : "(null)";
   }

   // The answer points at the value, so it is read through a pointer of the type asked for. As
   // with GetString, an absent name leaves a default entry behind.
   int32_t GetLong(const char *name, int32_t def)
   {
      return *static_cast<int32_t *>(Dictionary_GetEntryValue(dict_, &def, DICT_LONG, name));
   }

   bool GetBool(const char *name, bool def)
   {
      return *static_cast<bool *>(Dictionary_GetEntryValue(dict_, &def, DICT_BOOL, name));
   }

   Dictionary *dict_ = nullptr;
   // The callbacks found by SetUp, put back by TearDown so that later tests do not post into this
   // list.
   MsgCallback saved_;
   TempRoot root_;
};

std::string
Fixture(const char *name)
{
   return std::string(DICT_TESTDATA) + "/" + name;
}

/* The ".encoding" line of a dictionary whose encoding is not known. */
std::string
DefaultEncodingLine()
{
   // Built from the constant's name and not written out, because the default encoding depends on
   // the process.
   return std::string(".encoding = \"") + Unicode_EncodingEnumToName(STRING_ENCODING_DEFAULT) +
          "\"\n";
}

/* The lines of text split at CR LF. */
std::vector<std::string>
CrlfLines(const std::string &text)
{
   // The piece after the last CR LF is returned too, so "a\r\n" gives "a" and an empty string. A
   // lost final line end therefore changes the number of lines, and a bare LF stays visible inside
   // its line.
   std::vector<std::string> lines;
   size_t start = 0;
   for (;;) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
         lines.push_back(text.substr(start));
         return lines;
      }
      lines.push_back(text.substr(start, end - start));
      // Skips both bytes of the line end.
      start = end + 2;
   }
}

/*
 *----------------------------------------------------------------------
 * The round trip of a file
 *----------------------------------------------------------------------
 */

TEST_F(DictTest, FixtureSurvivesLoadChangeWriteExceptTheChangedLine)
{
   std::string original = TestSupport_ReadFile(Fixture("roundtrip.cfg"));
   ASSERT_FALSE(original.empty());
   // Works on a copy, since the test writes the file back twice.
   std::string path = root_.path("vm.cfg");
   ASSERT_TRUE(TestSupport_WriteFile(path, original));

   ASSERT_TRUE(Dictionary_Load(dict_, path.c_str(), 0)) << Pending();
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_UTF8);

   /* Reading values of every kind changes nothing on disk. */
   EXPECT_EQ(GetString("displayName"), "Zo\xC3\xAB's test machine");
   // Values come back decoded: the quotes here and the line break and bars in the annotation are
   // held as escapes in a file, because a bare quote or line break would end the value.
   EXPECT_EQ(GetString("ide0:0.fileName"), "C:\\VMs\\disk \"one\".pqdk");
   EXPECT_EQ(GetString("annotation"), "line one\nline two|bar|zz");
   // Found whatever the case of the name in the file.
   EXPECT_EQ(GetString("SCSI0.virtualDev"), "lsilogic");
   EXPECT_TRUE(GetBool("ethernet0.present", false));
   EXPECT_EQ(GetLong("numvcpus", 1), 2);
   double ratioDefault = 0;
   // Values are returned as an untyped pointer into the entry, so the cast must match the type
   // asked for.
   EXPECT_EQ(*static_cast<double *>(
                Dictionary_GetEntryValue(dict_, &ratioDefault, DICT_DOUBLE, "gui.ratio")),
             1.5);
   int32_t triDefault = 0;
   EXPECT_EQ(*static_cast<int32_t *>(
                Dictionary_GetEntryValue(dict_, &triDefault, DICT_TRISTATE, "tools.syncTime")),
             -1);
   int64_t bytesDefault = 0;
   // The value needs 43 bits, so a read through 32 bits would not give it.
   EXPECT_EQ(*static_cast<int64_t *>(
                Dictionary_GetEntryValue(dict_, &bytesDefault, DICT_INT64, "disk.bytes")),
             0x7FFFFFFFFFFFLL);
   // This name is absent, so the read records a default entry; it explains the count that is one
   // lower after the reload below.
   EXPECT_EQ(GetString("no.such.entry", "dflt"), "dflt");
   EXPECT_TRUE(posted.empty());

   /* Unchanged: byte for byte. */
   ASSERT_TRUE(Dictionary_Write(dict_, path.c_str())) << Pending();
   // The typed reads above do not mark entries as modified, and the writer copies the line of an
   // unmodified entry as it stands.
   EXPECT_EQ(TestSupport_ReadFile(path), original);

   /* One value changed: only its line differs. */
   int32_t memsize = 1024;
   // Marks this one entry as modified; its line is rendered anew in its old place, the others are
   // copied.
   Dictionary_SetEntry(dict_, &memsize, DICT_LONG, "memsize");
   ASSERT_TRUE(Dictionary_Write(dict_, path.c_str())) << Pending();
   std::string rewritten = TestSupport_ReadFile(path);
   std::vector<std::string> before = CrlfLines(original);
   std::vector<std::string> after = CrlfLines(rewritten);
   // An ASSERT, because the loop below indexes both lists with the same i.
   ASSERT_EQ(before.size(), after.size()) << rewritten;
   int changed = 0;
   for (size_t i = 0; i < before.size(); i++) {
      if (before[i] != after[i]) {
         changed++;
         EXPECT_EQ(before[i], "memsize = \"512\"");
         EXPECT_EQ(after[i], "memsize = \"1024\"");
      }
   }
   EXPECT_EQ(changed, 1);
   /* Text mode: every line end on disk is CR LF, none doubled. */
   EXPECT_EQ(rewritten.find("\r\r"), std::string::npos);
   // Two LF in a row would mean a line end without its CR, as even a blank line is CR LF on disk.
   EXPECT_EQ(rewritten.find("\n\n"), std::string::npos);

   Dictionary *again = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(again, path.c_str(), 0)) << Pending();
   int32_t def = 0;
   // Looked up in upper case, which must find the entry written as "memsize".
   EXPECT_EQ(*static_cast<int32_t *>(Dictionary_GetEntryValue(again, &def, DICT_LONG,
                                                               "MEMSIZE")),
             1024);
   // dict_ still holds the default entry for "no.such.entry", which was not written and so is
   // absent after the reload.
   EXPECT_EQ(Dictionary_GetCount(again), Dictionary_GetCount(dict_) - 1); /* no default entry */
   Dictionary_Destroy(again);
}

TEST_F(DictTest, TextModeLineEnds)
{
   // Whatever ends a line on disk, it is written as CR LF, a last line without an end gains one,
   // and blank lines are kept. In the last case the literal is in two parts because "\x1A"
   // directly followed by b would be read as one longer hexadecimal escape.
   struct Case {
      const char *disk;
      const char *written; /* the body after the ".encoding" line */
   } cases[] = {
      {"a = \"1\"\r\nb = \"2\"\r\n", "a = \"1\"\r\nb = \"2\"\r\n"},
      {"a = \"1\"\nb = \"2\"", "a = \"1\"\r\nb = \"2\"\r\n"},             /* LF only */
      {"a = \"1\"\rb = \"2\"\r\n", "a = \"1\"\r\nb = \"2\"\r\n"},         /* a lone CR ends a line */
      {"a = \"1\"\r\n\r\n\r\nb = \"2\"", "a = \"1\"\r\n\r\n\r\nb = \"2\"\r\n"},
      {"a = \"1\"\r\n\x1A" "b = \"2\"\r\n", "a = \"1\"\r\n"},             /* Ctrl-Z ends the file */
   };
   std::string path = root_.path("t.cfg");
   for (const Case &c : cases) {
      ASSERT_TRUE(TestSupport_WriteFile(path, c.disk));
      // The same dictionary is loaded in each round and its earlier content is replaced. The disk
      // texts name no encoding, so the one given here becomes the line expected in front.
      ASSERT_TRUE(Dictionary_LoadWithDefaultEncoding(dict_, path.c_str(), 0,
                                                     STRING_ENCODING_UTF8))
         << Pending();
      ASSERT_TRUE(Dictionary_Write(dict_, path.c_str())) << Pending();
      EXPECT_EQ(TestSupport_ReadFile(path), std::string(".encoding = \"UTF-8\"\r\n") + c.written)
         << c.disk;
   }
}

TEST_F(DictTest, ALineTheReaderCutsOrThatIsLongReadsAsTheRunTimeReadsIt)
{
   /* A NUL ends a line's text; a line far longer than any read buffer stays whole. */
   std::string longValue(200000, 'v');
   // A char array with its sizeof, less the closing NUL, keeps the NUL inside the text; built from
   // the bare pointer, the string would stop at "x".
   const char cut[] = "a = \"1\" # x\0y\r\n";
   // The file ends in a lone CR, so the last line also covers a line end without LF.
   std::string disk = std::string(cut, sizeof cut - 1) + "long = \"" + longValue +
                      "\"\r\nb = \"2\"\r";
   std::string path = root_.path("cut.cfg");
   ASSERT_TRUE(TestSupport_WriteFile(path, disk));
   ASSERT_TRUE(Dictionary_LoadWithDefaultEncoding(dict_, path.c_str(), 0, STRING_ENCODING_UTF8))
      << Pending();
   EXPECT_EQ(GetString("a"), "1");
   EXPECT_EQ(GetString("LONG"), longValue);
   EXPECT_EQ(GetString("b"), "2");
   ASSERT_TRUE(Dictionary_Write(dict_, path.c_str())) << Pending();
   // The "y" after the NUL is gone from the kept line while the comment in front of it survives,
   // and the final CR has become CR LF.
   EXPECT_EQ(TestSupport_ReadFile(path), ".encoding = \"UTF-8\"\r\na = \"1\" # x\r\nlong = \"" +
                                            longValue + "\"\r\nb = \"2\"\r\n");
}

/*
 * A file of thousands of entries, names of every length in mixed case,
 * escaped values, comments and blank lines: it is written back byte for
 * byte, every name is found in another case, and after changes, removals
 * and additions the rewrite and a second load agree.
 */
TEST_F(DictTest, AManyThousandEntryFileRoundTripsAndFindsEveryName)
{
   const int kEntries = 6000;
   // A name is one to six letters of "Device", the number, a dot and 0 to 25 more letters. The
   // number keeps the names distinct: 7 gives "De7.present", 26 gives "Dev26." with nothing after
   // the dot.
   auto name = [](int i) {
      std::string n = std::string("Device").substr(0, 1 + i % 6) + std::to_string(i) + ".";
      return n + std::string("presentVirtualDevFileName").substr(0, (size_t)(i % 26));
   };
   // Every third value holds an escaped backslash: for 3 the file has "C:|5Cdisk3.pqdk", which
   // reads as C:\disk3.pqdk. The others are numbers, 7 times the index.
   auto value = [](int i) {
      return i % 3 == 0 ? "C:|5Cdisk" + std::to_string(i) + ".pqdk" : std::to_string(i * 7);
   };
   // The encoding line stands directly after the top comment, where the writer puts it; in another
   // place it would move and the byte comparison would fail.
   std::string disk = "# top comment\r\n.encoding = \"UTF-8\"\r\n";
   for (int i = 0; i < kEntries; i++) {
      if (i % 50 == 0) {
         disk += "\r\n# group " + std::to_string(i / 50) + "\r\n";
      }
      // Tabs, extra blanks and trailing notes vary from line to line, so an entry that was
      // rendered anew instead of copied would show up in the comparison.
      disk += name(i) + (i % 5 == 0 ? "\t=  \"" : " = \"") + value(i) + "\"" +
              (i % 9 == 0 ? "   # note" : "") + "\r\n";
   }
   std::string path = root_.path("many.cfg");
   ASSERT_TRUE(TestSupport_WriteFile(path, disk));
   ASSERT_TRUE(Dictionary_Load(dict_, path.c_str(), 0)) << Pending();
   // Comments and blank lines are kept as lines but are not entries, so they do not count.
   EXPECT_EQ(Dictionary_GetCount(dict_), kEntries);
   ASSERT_TRUE(Dictionary_Write(dict_, path.c_str())) << Pending();
   ASSERT_EQ(TestSupport_ReadFile(path), disk);

   for (int i = 0; i < kEntries; i++) {
      std::string upper = name(i);
      for (char &c : upper) {
         // toupper is undefined for negative values, which a plain char may hold, so the cast
         // comes first.
         c = (char)toupper((unsigned char)c);
      }
      std::string expected = i % 3 == 0 ? "C:\\disk" + std::to_string(i) + ".pqdk"
                                         : std::to_string(i * 7);
      ASSERT_EQ(GetString(upper.c_str()), expected) << upper;
   }

   // From here the entries fall into four groups by i % 4: 0 is removed, 1 is changed, 2 and 3 are
   // left alone. The final loop checks them by the same rule.
   for (int i = 0; i < kEntries; i += 4) {
      Dictionary_Unset(dict_, name(i).c_str());
   }
   for (int i = 1; i < kEntries; i += 4) {
      std::string v = "changed" + std::to_string(i);
      // For text, SetEntry takes the address of the pointer. Both v and text end with this round
      // of the loop, so the entry must have its own copy.
      const char *text = v.c_str();
      Dictionary_SetEntry(dict_, &text, DICT_STRING, name(i).c_str());
   }
   for (int i = 0; i < 100; i++) {
      int32_t v = i;
      Dictionary_SetEntry(dict_, &v, DICT_LONG, ("added" + std::to_string(i)).c_str());
   }
   std::string rewritten = Write();
   Dictionary *again = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBufferWithEncoding(again, rewritten.c_str(), 0, false,
                                                     STRING_ENCODING_UTF8))
      << Pending();
   // 6000 less 1500 removed plus 100 added makes 4600.
   EXPECT_EQ(Dictionary_GetCount(again), kEntries - kEntries / 4 + 100);
   for (int i = 0; i < kEntries; i++) {
      // This getter answers NULL for an absent name and adds nothing, whereas a typed read would
      // record a default for each removed name.
      const char *got = Dictionary_GetAsString(again, name(i).c_str());
      if (i % 4 == 0) {
         EXPECT_EQ(got, nullptr) << i;
      } else if (i % 4 == 1) {
         ASSERT_NE(got, nullptr) << i;
         EXPECT_EQ(std::string(got), "changed" + std::to_string(i));
      } else {
         ASSERT_NE(got, nullptr) << i;
      }
   }
   EXPECT_STREQ(Dictionary_GetAsString(again, "ADDED99"), "99");
   Dictionary_Destroy(again);
}

TEST_F(DictTest, OneDictionaryReloadsFilesOfEverySizeInTurn)
{
   /* Each load reuses what the one before used, however the sizes go. */
   auto file = [](int entries, size_t valueLength) {
      // Values are one letter repeated, chosen by the entry's number, so an entry holding a
      // neighbour's text or leftover bytes would not match.
      std::string text;
      for (int i = 0; i < entries; i++) {
         std::string value(valueLength, (char)('a' + i % 26));
         text += "n" + std::to_string(i) + " = \"" + value + "\"\r\n";
      }
      return text;
   };
   // The sizes jump both ways: many short values, very few, one huge value, an empty file, large
   // values, then the first size again.
   const struct {
      int entries;
      size_t valueLength;
   } loads[] = {{3000, 40}, {2, 5}, {1, 300000}, {5000, 8}, {0, 0}, {40, 70000}, {3000, 40}};
   std::string path = root_.path("sizes.cfg");
   for (const auto &l : loads) {
      std::string text = file(l.entries, l.valueLength);
      ASSERT_TRUE(TestSupport_WriteFile(path, text));
      ASSERT_TRUE(Dictionary_LoadWithDefaultEncoding(dict_, path.c_str(), 0,
                                                     STRING_ENCODING_UTF8))
         << Pending();
      // Exactly the entries of this file: one left over from the load before would raise the
      // count.
      ASSERT_EQ(Dictionary_GetCount(dict_), l.entries);
      if (l.entries > 0) {
         // The last entry is checked, in upper case, since it lies furthest into the file. For
         // 3000 entries it is number 2999, and 2999 % 26 is 9, so its value is all "j".
         int last = l.entries - 1;
         EXPECT_EQ(GetString(("N" + std::to_string(last)).c_str()),
                   std::string(l.valueLength, (char)('a' + last % 26)));
      }
      ASSERT_TRUE(Dictionary_Write(dict_, path.c_str())) << Pending();
      // The texts have no encoding line, so the writer adds one in front and leaves the rest
      // alike. An empty file comes back as that line alone.
      EXPECT_EQ(TestSupport_ReadFile(path), ".encoding = \"UTF-8\"\r\n" + text);
   }
}

TEST_F(DictTest, ByteOrderMarkMeansUtf8)
{
   std::string path = root_.path("bom.cfg");
   // The first three bytes are the UTF-8 byte order mark. It outweighs the windows-1252 default
   // passed below and does not become part of the first name.
   ASSERT_TRUE(TestSupport_WriteFile(path, "\xEF\xBB\xBFname = \"Zo\xC3\xAB\"\r\n"));
   ASSERT_TRUE(Dictionary_LoadWithDefaultEncoding(dict_, path.c_str(), 0,
                                                  STRING_ENCODING_WINDOWS_1252))
      << Pending();
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_UTF8);
   EXPECT_EQ(GetString("name"), "Zo\xC3\xAB");

   /* Without the mark the same bytes are windows-1252 text. */
   ASSERT_TRUE(TestSupport_WriteFile(path, "name = \"Zo\xC3\xAB\"\r\n"));
   ASSERT_TRUE(Dictionary_LoadWithDefaultEncoding(dict_, path.c_str(), 0,
                                                  STRING_ENCODING_WINDOWS_1252));
   // Read as windows-1252, the bytes C3 and AB are two characters, each of which takes two bytes
   // in UTF-8, hence four bytes for one letter.
   EXPECT_EQ(GetString("name"), "Zo\xC3\x83\xC2\xAB");
}

/*
 *----------------------------------------------------------------------
 * Lines and encodings
 *----------------------------------------------------------------------
 */

TEST_F(DictTest, CommentsBlankLinesAndDuplicatesStayInPlace)
{
   std::string text = "a = \"1\"\n# middle comment\n\n  \na = \"2\"\nb = \"3\"\n";
   // A duplicate makes the load fail but does not stop it: "b" comes after the duplicate and is
   // still read, and the first value of "a" stays.
   EXPECT_FALSE(Load(text));
   std::string pending = Pending();
   EXPECT_NE(pending.find("Variable \"a\" is already defined."), std::string::npos) << pending;
   // The second search starts one past the first hit, so it finds nothing exactly when there is
   // one such message.
   EXPECT_EQ(pending.find("already defined", pending.find("already defined") + 1),
             std::string::npos);
   EXPECT_EQ(GetString("a"), "1");
   EXPECT_EQ(GetString("b"), "3");
   /* A failed load fixes no encoding: the writer names the process's default. */
   EXPECT_EQ(Write(), DefaultEncodingLine() + text);
}

/*
 * Messages that a file can give once a line come one by one for the
 * first ten of a kind; the rest are counted in one line, in a load of a
 * file and of a buffer alike.
 */
TEST_F(DictTest, RepeatedMessagesAreCountedPastTheFirstTen)
{
   // One kind of repeated message: the first line is fine, and each repeat of the second clashes
   // with it and gives one message.
   struct Case {
      const char *what;
      const char *line;   /* repeated after a first line that it clashes with */
      const char *first;
      const char *message;
      const char *more;
   } cases[] = {
      {"names that clash without case", "A = \"2\"\n", "a = \"1\"\n",
       "Variable \"A\" is already defined.", "more variables already defined."},
      {"second encodings", ".encoding = \"UTF-8\"\n", ".encoding = \"windows-1252\"\n",
       "already has an encoding", "more encodings named after the first."},
   };
   const std::string path = root_.path("repeats.cfg");
   for (const Case &c : cases) {
      // 10 is the last number without a summary; 25 gives ten messages and then "... and 15 more".
      for (int repeats : {10, 25}) {
         SCOPED_TRACE(std::string(c.what) + " x" + std::to_string(repeats));
         std::string text = c.first;
         for (int i = 0; i < repeats; i++) {
            text += c.line;
         }
         // The same text is loaded from a file and from a buffer, because file messages carry the
         // path and line number, which buffer messages are not checked for.
         ASSERT_TRUE(TestSupport_WriteFile(path, text));
         for (bool file : {true, false}) {
            EXPECT_FALSE(file ? Dictionary_Load(dict_, path.c_str(), 0) : Load(text));
            std::string pending = Pending();
            size_t given = 0;
            for (size_t at = pending.find(c.message); at != std::string::npos;
                 at = pending.find(c.message, at + 1)) {
               given++;
            }
            EXPECT_EQ(given, 10u) << pending;
            if (file) {
               /* The tenth is the eleventh line. */
               EXPECT_NE(pending.find("line 11: "), std::string::npos) << pending;
               EXPECT_EQ(pending.find("line 12: "), std::string::npos) << pending;
            }
            std::string more = "... and " + std::to_string(repeats - 10) + " " + c.more;
            // Compares two truths, so it also checks that the summary is absent at exactly 10
            // repeats, where it would read "... and 0".
            EXPECT_EQ(pending.find(more) != std::string::npos, repeats > 10) << pending;
            if (file && repeats > 10) {
               EXPECT_NE(pending.find("File \"" + path + "\": " + more), std::string::npos)
                  << pending;
            }
         }
      }
   }
}

/*
 * A load takes at most DICTIONARY_LINES_MAX lines: the next one fails it
 * with the reason, and nothing after it is taken.
 */
TEST_F(DictTest, ALoadStopsPastTheMostLinesAFileMayHold)
{
   const std::string path = root_.path("lines.cfg");
   // The text is "a", then blank lines, then "z", in all DICTIONARY_LINES_MAX + extra lines. With
   // 0, "z" is on the last line allowed; with 1, it is the first line too many.
   for (int extra : {0, 1}) {
      SCOPED_TRACE(extra);
      std::string text;
      text.reserve(((size_t)DICTIONARY_LINES_MAX + 2) * 4);
      text += "a = 1\n";
      // The two lines with entries are taken off, so blank lines make up the rest of the count.
      text.append(((size_t)DICTIONARY_LINES_MAX - 2 + extra), '\n');
      text += "z = 2\n";
      ASSERT_TRUE(TestSupport_WriteFile(path, text));
      for (bool file : {true, false}) {
         bool loaded = file ? Dictionary_Load(dict_, path.c_str(), 0) : Load(text);
         std::string pending = Pending();
         EXPECT_EQ(loaded, extra == 0) << pending;
         EXPECT_EQ(Dictionary_HasEntry(dict_, "z"), extra == 0);
         // What was read before the failure stays in the dictionary, so a caller must go by the
         // result and not by the presence of entries.
         EXPECT_EQ(Dictionary_HasEntry(dict_, "a"), true);
         const std::string reason = "line " + std::to_string(DICTIONARY_LINES_MAX + 1) +
                                    ": The file holds more than " +
                                    std::to_string(DICTIONARY_LINES_MAX) + " lines";
         // The line number is expected for a file; for a buffer only the reason is searched for.
         // The comparison also requires that a load within the limit gives no such message.
         EXPECT_EQ(pending.find(file ? reason : "more than") != std::string::npos, extra == 1)
            << pending;
      }
   }
}

TEST_F(DictTest, SyntaxErrorsStopTheLoad)
{
   // In turn: a second bare word, text after the closing quote, a missing equals sign and a
   // missing name.
   for (const char *bad : {"a = 1 2", "a = \"1\" x", "a \"1\"", "= 1"}) {
      EXPECT_FALSE(Load(std::string("ok = 1\n") + bad + "\nlater = 2\n")) << bad;
      EXPECT_NE(Pending().find("Syntax error."), std::string::npos) << bad;
      // Unlike a duplicate name, a syntax error ends the load, so the line after it is not taken.
      EXPECT_FALSE(Dictionary_HasEntry(dict_, "later")) << bad;
   }
   std::string path = root_.path("bad.cfg");
   ASSERT_TRUE(TestSupport_WriteFile(path, "ok = 1\r\nbroken\r\n"));
   EXPECT_FALSE(Dictionary_Load(dict_, path.c_str(), 0));
   EXPECT_NE(Pending().find("File \"" + path + "\" line 2: Syntax error."), std::string::npos);
}

TEST_F(DictTest, EncodingLineInTheMiddle)
{
   /* "\xE9" is e-acute in windows-1252. */
   ASSERT_TRUE(Load("before = \"caf\xE9\"\n.encoding = \"windows-1252\"\nafter = \"\xE9t\xE9\"\n"))
      << Pending();
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_WINDOWS_1252);
   // This value was read before the encoding was known. It is converted when the encoding line
   // arrives, so the position of that line does not matter.
   EXPECT_EQ(GetString("before"), "caf\xC3\xA9");
   EXPECT_EQ(GetString("after"), "\xC3\xA9t\xC3\xA9");
   /* Written back in windows-1252, the encoding line after the top comments. */
   EXPECT_EQ(Write(), ".encoding = \"windows-1252\"\nbefore = \"caf\xE9\"\nafter = \"\xE9t\xE9\"\n");

   // A second line naming a different encoding fails the load; the same one named again is
   // accepted, as the next test shows.
   EXPECT_FALSE(Load(".encoding = \"windows-1252\"\nx = 1\n.encoding = \"UTF-8\"\n"));
   EXPECT_NE(Pending().find("already has an encoding"), std::string::npos);

   EXPECT_FALSE(Load(".encoding = \"no-such-encoding\"\n"));
   EXPECT_NE(Pending().find("Character encoding \"no-such-encoding\" is not supported."),
             std::string::npos);
}

TEST_F(DictTest, SameEncodingNamedTwiceConvertsOnce)
{
   // The value "a" is already converted when the second encoding line is met. Converting it again
   // would turn C3 A9 into four bytes, as if each byte were a character.
   ASSERT_TRUE(Load(".encoding = \"windows-1252\"\na = \"\xE9\"\n.encoding = \"windows-1252\"\n"
                    "b = \"\xE9\"\n"))
      << Pending();
   EXPECT_EQ(GetString("a"), "\xC3\xA9");
   EXPECT_EQ(GetString("b"), "\xC3\xA9");
}

TEST_F(DictTest, InvalidInputInTheEncodingFails)
{
   // C3 opens a two-byte sequence, but the "(" after it cannot continue one. The message spells
   // the bad byte as the four characters \xC3, so it remains valid text itself.
   EXPECT_FALSE(Load(".encoding = \"UTF-8\"\nx = \"\xC3(\"\n"));
   std::string pending = Pending();
   EXPECT_NE(pending.find("Value \"\\xC3(\" for variable \"x\" is not valid in encoding "
                          "\"UTF-8\"."),
             std::string::npos)
      << pending;
}

/*
 * A file may name an encoding of code units wider than a byte; its values
 * are still byte strings, each converted (or refused) by its own length,
 * whether read before or after the encoding line, and never read past.
 */
TEST_F(DictTest, AWideEncodingConvertsEachValueByItsLength)
{
   struct Case {
      const char *text;
      const char *value; /* x after the load, or nullptr when the load fails */
   };
   // Bytes 61 62 form the unit 6261, which is E6 89 A1 in UTF-8. Three bytes leave half a unit
   // over and are refused. In UTF-32LE "abcd" is 64636261, far above the highest code point,
   // 10FFFF.
   const Case cases[] = {
      /* "ab" is the one code unit U+6261 in UTF-16LE. */
      {".encoding = \"UTF-16LE\"\nx = \"ab\"\n", "\xE6\x89\xA1"},
      {"x = \"ab\"\n.encoding = \"UTF-16LE\"\n", "\xE6\x89\xA1"},
      {".encoding = \"UTF-16LE\"\nx = \"abc\"\n", nullptr},
      {"x = \"abc\"\n.encoding = \"UTF-16LE\"\n", nullptr},
      {".encoding = \"UTF-32LE\"\nx = \"abcd\"\n", nullptr},
   };
   for (const Case &c : cases) {
      bool loaded = Load(c.text);
      // Taken once for both branches, which also keeps the messages of one case out of the next.
      std::string pending = Pending();
      if (c.value != nullptr) {
         EXPECT_TRUE(loaded) << c.text << pending;
         EXPECT_EQ(GetString("x"), c.value) << c.text;
      } else {
         EXPECT_FALSE(loaded) << c.text;
         EXPECT_NE(pending.find("for variable \"x\" is not valid in encoding"),
                   std::string::npos)
            << c.text << pending;
      }
   }
}

TEST_F(DictTest, UnknownMetavariableIsDropped)
{
   // A name that begins with a dot is meant for the reader itself. An unknown one does not fail
   // the load, but neither its entry nor its line is kept, so a rewrite loses it.
   ASSERT_TRUE(Load(".strange = 1\na = 1\n"));
   EXPECT_FALSE(Dictionary_HasEntry(dict_, ".strange"));
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\na = 1\n");
}

TEST_F(DictTest, UpgradesToUtf8WhenAValueDoesNotFit)
{
   // US-ASCII has no e with diaeresis. The writer's first pass fails on "name", so it drops the
   // output, switches the dictionary to UTF-8, marks the text entries as modified and writes
   // again.
   ASSERT_TRUE(Load(".encoding = \"US-ASCII\"\nold = \"plain\"\n"));
   const char *text = "Zo\xC3\xAB";
   Dictionary_SetEntry(dict_, &text, DICT_STRING, "name");
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\nold = \"plain\"\nname = \"Zo\xC3\xAB\"\n");
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_UTF8);
   // The first pass left a message about the bad value; the writer resets it before the retry, so
   // success leaves nothing pending.
   EXPECT_FALSE(Msg_HasPending());
}

TEST_F(DictTest, ChangeEncodingChecksEveryValue)
{
   ASSERT_TRUE(Load("a = \"Zo\xC3\xAB\"\n"));
   // One value that does not fit refuses the change, and the dictionary keeps its encoding.
   EXPECT_FALSE(Dictionary_ChangeEncoding(dict_, STRING_ENCODING_US_ASCII));
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_UTF8);
   EXPECT_TRUE(Dictionary_ChangeEncoding(dict_, STRING_ENCODING_WINDOWS_1252));
   // The value is held in UTF-8 and converted on writing: C3 AB becomes the single byte EB, so the
   // old line cannot be copied.
   EXPECT_EQ(Write(), ".encoding = \"windows-1252\"\na = \"Zo\xEB\"\n");
}

/*
 *----------------------------------------------------------------------
 * Typed access
 *----------------------------------------------------------------------
 */

TEST_F(DictTest, BadBooleanPostsOnceAndAnswersTheDefault)
{
   ASSERT_TRUE(Load("flag = maybe\n"));
   // The default is true, and the message names it as the value in use.
   EXPECT_TRUE(GetBool("flag", true));
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].severity, 3);
   EXPECT_EQ(posted[0].id, "msg.dictionary.notBoolean");
   EXPECT_NE(posted[0].text.find("Value \"maybe\" for variable \"flag\" is not a valid boolean "
                                 "value. Using value \"TRUE\"."),
             std::string::npos)
      << posted[0].text;
   // The first read gave the entry its type and the value TRUE, so this read's default of false is
   // not used.
   EXPECT_TRUE(GetBool("flag", false)); /* typed now: no second warning, same value */
   EXPECT_EQ(posted.size(), 1u);
   /* Never modified, so written as it was. */
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\nflag = maybe\n");
}

/*
 * A text the program stored under a name it then reads typed answers its
 * own value, without the warnings meant for the user's files; a text that
 * is no value of the type answers the default, quietly too. The entry
 * stays the program's text, so a text read still sees it.
 */
TEST_F(DictTest, AStoredTextAnswersATypedReadQuietly)
{
   // The defaults used below are true, 99 for both integers and 1 for the tristate, so a text that
   // is no value of its type shows as the default: "maybe" gives 1, "eight" 99, "x" 1 and "-" 99.
   struct Case {
      const char *text;
      int type;
      int64_t expected;   // bool, int32, tristate and int64 read back, widened
   } cases[] = {
      {"FALSE", DICT_BOOL, 0},      {"TRUE", DICT_BOOL, 1},        {"maybe", DICT_BOOL, 1},
      {"8", DICT_LONG, 8},          {"0x10", DICT_LONG, 16},       {"eight", DICT_LONG, 99},
      {"auto", DICT_TRISTATE, -1},  {"no", DICT_TRISTATE, 0},      {"x", DICT_TRISTATE, 1},
      {"1234567890123", DICT_INT64, 1234567890123}, {"-", DICT_INT64, 99},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.text) + " as type " + std::to_string(c.type));
      // Each case overwrites the same entry, so a type or value left by the previous read would
      // show in the next.
      Dictionary_SetEntry(dict_, &c.text, DICT_STRING, "stored");
      posted.clear();
      int64_t got = 0;
      if (c.type == DICT_BOOL) {
         got = GetBool("stored", true);
      } else if (c.type == DICT_LONG) {
         got = GetLong("stored", 99);
      } else {
         // One union serves as the default for either type; the member set has to be the one that
         // the type reads.
         DictionaryValue def{};
         if (c.type == DICT_TRISTATE) {
            def.int32Value = 1;
         } else {
            def.int64Value = 99;
         }
         void *v = Dictionary_GetEntryValue(dict_, &def, c.type, "stored");
         // A tristate is held in 32 bits and DICT_INT64 in 64, so the pointer is read with the
         // width of the type asked for.
         got = c.type == DICT_TRISTATE ? *static_cast<int32_t *>(v) : *static_cast<int64_t *>(v);
      }
      EXPECT_EQ(got, c.expected);
      EXPECT_TRUE(posted.empty()) << posted[0].id;
      EXPECT_FALSE(Msg_HasPending());
      // The typed read has not replaced the text: "0x10" still reads as "0x10", not as "16".
      EXPECT_EQ(GetString("stored"), c.text);
   }
   DictionaryValue def{};
   def.doubleValue = 1.5;
   const char *half = "0.25";
   Dictionary_SetEntry(dict_, &half, DICT_STRING, "ratio");
   EXPECT_EQ(*static_cast<double *>(Dictionary_GetEntryValue(dict_, &def, DICT_DOUBLE, "ratio")),
             0.25);
   EXPECT_TRUE(posted.empty());
   /* Written as the texts they are. */
   std::string text = Write();
   // "-" is the text of the last case. Both entries are written as quoted text in the order they
   // were first set.
   EXPECT_NE(text.find("stored = \"-\"\nratio = \"0.25\"\n"), std::string::npos) << text;
}

TEST_F(DictTest, IntegerTexts)
{
   // A leading 0x means hexadecimal and a leading 0 octal, so "010" is 8, and empty text is 0. Any
   // value that fits in 32 bits is taken, signed or not: 4294967295 becomes -1, while 4294967296,
   // one more, is too big.
   struct Case {
      const char *text;
      int32_t value;
      const char *warning; /* identifier, or "" */
   } cases[] = {
      {"42", 42, ""},
      {"0x10", 16, ""},
      {"010", 8, ""},
      {"-7", -7, ""},
      {"", 0, ""},
      {"2147483647", 2147483647, ""},
      {"4294967295", -1, ""},  /* kept as its 32-bit pattern */
      {"0xFFFFFFFE", -2, ""},
      {"4294967296", 99, "msg.dictionary.integerTooBig"},
      {"12abc", 99, "msg.dictionary.notInteger"},
   };
   for (const Case &c : cases) {
      Dictionary_Unset(dict_, "n");
      posted.clear();
      std::string text = std::string("n = \"") + c.text + "\"\n";
      ASSERT_TRUE(Load(text));
      // The default 99 is none of the valid results, so it shows that the text was refused.
      EXPECT_EQ(GetLong("n", 99), c.value) << c.text;
      if (*c.warning == '\0') {
         EXPECT_TRUE(posted.empty()) << c.text;
      } else {
         ASSERT_EQ(posted.size(), 1u) << c.text;
         EXPECT_EQ(posted[0].id, c.warning);
      }
   }
}

TEST_F(DictTest, BoolAndTristateTexts)
{
   // Both parsers get the same text. Empty text counts as true, the words for the third state are
   // invalid as booleans, and a refused text gives false or 0 with the invalid flag set. Digits
   // must match exactly: "1" is accepted, "01" is not.
   struct Case {
      const char *text;
      bool invalidBool;
      bool boolValue;
      bool invalidTri;
      int32_t triValue;
   } cases[] = {
      {"", false, true, false, 1},        {"TRUE", false, true, false, 1},
      {"t", false, true, false, 1},       {"Yes", false, true, false, 1},
      {"y", false, true, false, 1},       {"on", false, true, false, 1},
      {"1", false, true, false, 1},       {"false", false, false, false, 0},
      {"F", false, false, false, 0},      {"no", false, false, false, 0},
      {"n", false, false, false, 0},      {"OFF", false, false, false, 0},
      {"0", false, false, false, 0},      {"default", true, false, false, -1},
      {"DontCare", true, false, false, -1}, {"auto", true, false, false, -1},
      {"01", true, false, true, 0},       {"maybe", true, false, true, 0},
   };
   for (const Case &c : cases) {
      bool invalid;
      EXPECT_EQ(Dictionary_ParseBool(c.text, &invalid), c.boolValue) << c.text;
      EXPECT_EQ(invalid, c.invalidBool) << c.text;
      EXPECT_EQ(Dictionary_ParseTristate(c.text, &invalid), c.triValue) << c.text;
      EXPECT_EQ(invalid, c.invalidTri) << c.text;
   }
   bool invalid;
   // NULL is reported as invalid, unlike empty text, which is a valid true.
   Dictionary_ParseBool(nullptr, &invalid);
   EXPECT_TRUE(invalid);
}

TEST_F(DictTest, OtherNumberTexts)
{
   // Trailing text after a number makes it invalid, and the second value is too large for 64 bits.
   ASSERT_TRUE(Load("d = 2.5x\nbig = 0x1FFFFFFFFFFFFFFFF\nneg = -5\n"));
   double dDefault = 7.25;
   EXPECT_EQ(*static_cast<double *>(Dictionary_GetEntryValue(dict_, &dDefault, DICT_DOUBLE, "d")),
             7.25);
   int64_t def = 3;
   EXPECT_EQ(*static_cast<int64_t *>(Dictionary_GetEntryValue(dict_, &def, DICT_INT64, "big")), 3);
   EXPECT_EQ(*static_cast<int64_t *>(Dictionary_GetEntryValue(dict_, &def, DICT_INT64, "neg")), -5);
   // Two warnings in the order of the reads; the negative number gives none.
   ASSERT_EQ(posted.size(), 2u);
   EXPECT_EQ(posted[0].id, "msg.dictionary.notFloat");
   EXPECT_EQ(posted[1].id, "msg.dictionary.integer64TooBig");
}

TEST_F(DictTest, DefaultsAreRecordedButNeverWritten)
{
   ASSERT_TRUE(Load("a = 1\n"));
   EXPECT_EQ(GetString("missing", "first"), "first");
   /* The first default is recorded and answers a later reader with another one. */
   EXPECT_EQ(GetString("missing", "second"), "first");
   EXPECT_TRUE(Dictionary_HasEntry(dict_, "missing"));
   EXPECT_TRUE(Dictionary_IsEntryDefault(dict_, "missing"));
   EXPECT_FALSE(Dictionary_IsEntryDefault(dict_, "a"));
   // An absent name also counts as default, so this call alone does not tell whether an entry
   // exists; Dictionary_HasEntry does.
   EXPECT_TRUE(Dictionary_IsEntryDefault(dict_, "absent"));
   const char *nothing = nullptr;
   // A NULL default is allowed for text: the returned pointer is valid, and the text it points at
   // is NULL.
   char **v = static_cast<char **>(Dictionary_GetEntryValue(dict_, &nothing, DICT_STRING, "nul"));
   EXPECT_EQ(*v, nullptr);
   // Neither recorded default is in the output, because the writer adds new entries only when the
   // program set them.
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\na = 1\n");
}

TEST_F(DictTest, ReadingAnEntryAsAnotherTypeAnswersItsTextConverted)
{
   ASSERT_TRUE(Load("n = 5\n"));
   // This read turns the loaded text into an integer entry, which the reads below then ask for as
   // other types.
   EXPECT_EQ(GetLong("n", 0), 5);
   /* Read as text, a number is its text (never the number taken for a pointer). */
   EXPECT_EQ(GetString("n", "dflt"), "5");
   /* A text that is no value of the asked type gives the default. */
   EXPECT_FALSE(GetBool("n", false));
   // "5" is no boolean, and each read answers with its own default, so the first one was not
   // stored in the entry.
   EXPECT_TRUE(GetBool("n", true));
   // The reads as text and boolean have left the entry's integer as it was.
   EXPECT_EQ(GetLong("n", 0), 5);
}

TEST(DictDeathTest, TypeAboveSixStops)
{
   // The dictionary is created inside the statement because that runs in a process of its own,
   // which the bad type ends.
   EXPECT_DEATH(
      {
         Dictionary *d = Dictionary_Create();
         int32_t def = 0;
         Dictionary_GetEntryValue(d, &def, 7, "x");
      },
      "bad dictionary type 7");
}

/*
 *----------------------------------------------------------------------
 * Setting, removing, merging
 *----------------------------------------------------------------------
 */

TEST_F(DictTest, NewEntriesAreAppendedAfterAllLines)
{
   // The comment at the top goes before the encoding line. "# end" is an ordinary line, so new
   // entries come after it, in the order they were set.
   ASSERT_TRUE(Load("# top\na = 1\n# end\n"));
   bool yes = true;
   Dictionary_SetEntry(dict_, &yes, DICT_BOOL, "new.flag");
   // Quote, bar and line break are written as |22, |7C and |0A, a bar followed by the character's
   // code in two hexadecimal digits, so the value stays on one line.
   const char *text = "x\"y|z\nw";
   Dictionary_SetEntry(dict_, &text, DICT_STRING, "new.text");
   int64_t big = -1234567890123LL;
   Dictionary_SetEntry(dict_, &big, DICT_INT64, "new.big");
   // -1 is the third state and is written as "DEFAULT".
   int32_t tri = -1;
   Dictionary_SetEntry(dict_, &tri, DICT_TRISTATE, "new.tri");
   double d = 0.125;
   Dictionary_SetEntry(dict_, &d, DICT_DOUBLE, "new.d");
   EXPECT_EQ(Write(), "# top\n.encoding = \"UTF-8\"\na = 1\n# end\n"
                      "new.flag = \"TRUE\"\nnew.text = \"x|22y|7Cz|0Aw\"\n"
                      "new.big = \"-1234567890123\"\nnew.tri = \"DEFAULT\"\nnew.d = \"0.125\"\n");
}

TEST_F(DictTest, SettingTheSameTextChangesNothingButIsForced)
{
   ASSERT_TRUE(Load("a = \"1\"   # keep me\n"));
   const char *same = "1";
   // The value is the same, but the entry now counts as modified, so its line is rendered from
   // name and value and the trailing comment is lost.
   Dictionary_SetEntry(dict_, &same, DICT_ANY, "a");
   /* Dictionary_SetEntry forces the modified flag: the line is rendered again. */
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\na = \"1\"\n");

   ASSERT_TRUE(Load("a = \"1\"   # keep me\n"));
   // With the header flag the modified mark is not forced, so an equal value leaves the line
   // alone. The entry already has a line and the dictionary is not encrypted, so it also keeps its
   // place.
   Dictionary_SetEntry(dict_, &same, DICT_ANY | DICT_FLAG_HEADER, "a");
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\na = \"1\"   # keep me\n");
}

TEST_F(DictTest, HeaderEntriesFollowTheEncodingLine)
{
   ASSERT_TRUE(Load("# c1\n# c2\nold = 1\n"));
   const char *v = "h";
   Dictionary_SetEntry(dict_, &v, DICT_STRING | DICT_FLAG_HEADER, "hdr");
   // A header entry without a line of its own goes right after the encoding line, ahead of the old
   // lines.
   EXPECT_EQ(Write(), "# c1\n# c2\n.encoding = \"UTF-8\"\nhdr = \"h\"\nold = 1\n");
}

TEST_F(DictTest, UnsetRemovesTheEntryAndItsLine)
{
   ASSERT_TRUE(Load("a = 1\nb = 2\nc = 3\n"));
   // Names match without case here too, and the line goes with the entry.
   Dictionary_Unset(dict_, "B");
   EXPECT_EQ(Dictionary_GetCount(dict_), 2);
   EXPECT_FALSE(Dictionary_HasEntry(dict_, "b"));
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\na = 1\nc = 3\n");
}

TEST_F(DictTest, RemoveMatchingSeesLinesWithoutEntries)
{
   ASSERT_TRUE(Load("# c\na = 1\n\nb = 2\n"));
   // The predicate is also called for comment and blank lines, with NULL for the entry, so it must
   // test for NULL before it looks at the name. Answering true for NULL removes those lines.
   Dictionary_RemoveMatching(
      dict_, [](const DictionaryEntry *e, void *) { return e == nullptr || e->name[0] == 'a'; },
      nullptr);
   EXPECT_EQ(Dictionary_GetCount(dict_), 1);
   EXPECT_EQ(Write(), ".encoding = \"UTF-8\"\nb = 2\n");
}

TEST_F(DictTest, MergeConvertsAndSkipsMismatches)
{
   ASSERT_TRUE(Load("flag = yes\nn = 1\ns = old\n"));
   // These reads give "flag" and "n" their types, on which the merge below depends; "s" stays
   // untyped text.
   EXPECT_TRUE(GetBool("flag", false));
   EXPECT_EQ(GetLong("n", 0), 1);
   Dictionary *source = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBufferWithEncoding(source, "flag = off\ns = new\nadded = 7\n",
                                                     0, false, STRING_ENCODING_UTF8));
   const char *text = "text";
   // Set as a string, this value has a type of its own, unlike the texts loaded from the buffer.
   // The merge converts the untyped "off" to a boolean but skips this one.
   Dictionary_SetEntry(source, &text, DICT_STRING, "n");
   Dictionary_Merge(dict_, source);
   // Destroyed before the checks, so the merged values must not point into the source.
   Dictionary_Destroy(source);
   EXPECT_FALSE(GetBool("flag", true));
   EXPECT_EQ(GetLong("n", 0), 1); /* string onto integer: not changed */
   EXPECT_EQ(GetString("s"), "new");
   EXPECT_EQ(GetString("added"), "7");
   // A merged entry counts as a real one, not as a default.
   EXPECT_FALSE(Dictionary_IsEntryDefault(dict_, "added"));
}

TEST_F(DictTest, EnsureHeaderLines)
{
   static const char *const header[] = {"# one", "# two", nullptr};
   ASSERT_TRUE(Load("# one\n# two\na = 1\n"));
   // The file already begins with these lines, so nothing is added.
   Dictionary_EnsureHeaderLines(dict_, header);
   EXPECT_EQ(Write(), "# one\n# two\n.encoding = \"UTF-8\"\na = 1\n");
   ASSERT_TRUE(Load("# one\n# mine\na = 1\n"));
   // The first line matches and the second does not. The header is put in front as a whole, so "#
   // one" appears twice and the user's own comments are kept.
   Dictionary_EnsureHeaderLines(dict_, header);
   EXPECT_EQ(Write(), "# one\n# two\n# one\n# mine\n.encoding = \"UTF-8\"\na = 1\n");
   Dictionary_Clear(dict_);
   Dictionary_EnsureHeaderLines(dict_, header);
   // Clearing also forgets the encoding, so the writer falls back to the process's default.
   EXPECT_EQ(Write(), "# one\n# two\n" + DefaultEncodingLine());
}

TEST_F(DictTest, AppendingBufferLoadKeepsEntries)
{
   ASSERT_TRUE(Load("a = 1\n"));
   // Appending keeps the earlier entry, and CR LF ends a line in a buffer as well.
   ASSERT_TRUE(Load("b = 2\r\n", true));
   EXPECT_EQ(Dictionary_GetCount(dict_), 2);
   EXPECT_EQ(GetString("b"), "2");
   // A NULL buffer counts as empty text: appending it changes nothing, while loading it without
   // append empties the dictionary. Both succeed.
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, nullptr, 0, true));
   EXPECT_EQ(Dictionary_GetCount(dict_), 2);
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, nullptr, 0, false));
   EXPECT_EQ(Dictionary_GetCount(dict_), 0);
   ASSERT_TRUE(Load("a = 1\n"));
   // A NULL path likewise succeeds and leaves an empty dictionary.
   ASSERT_TRUE(Dictionary_Load(dict_, nullptr, 0));
   EXPECT_EQ(Dictionary_GetCount(dict_), 0);
}

/*
 *----------------------------------------------------------------------
 * Loading failures
 *----------------------------------------------------------------------
 */

TEST_F(DictTest, LoadReportsMissingFilesAndDirectories)
{
   std::string missing = root_.path("missing.cfg");
   EXPECT_FALSE(Dictionary_Load(dict_, missing.c_str(), 0));
   EXPECT_NE(Pending().find("Cannot open file \"" + missing + "\""), std::string::npos);
   // A directory gets a message of its own instead of the general one about opening.
   EXPECT_FALSE(Dictionary_Load(dict_, root_.path().c_str(), 0));
   EXPECT_NE(Pending().find("\"" + root_.path() + "\" is a directory."), std::string::npos);
}

TEST_F(DictTest, LoadKeepsTheLevelsLowBits)
{
   // 18 is 16 + 2; the bit worth 16 is dropped and level 2 remains.
   ASSERT_TRUE(Dictionary_LoadFromBufferWithEncoding(dict_, "a = 1\n", 18, false,
                                                     STRING_ENCODING_UTF8));
   // An ASSERT, since the next line reads through the pointer.
   ASSERT_NE(DictionaryFind(dict_, "a"), nullptr);
   EXPECT_EQ(DictionaryFind(dict_, "a")->level, 2);
}

/* The first dictionary holding a name answers; the ones after it and a miss add nothing. */
TEST(DictFirstEntryTest, TheFirstHolderAnswersAndAMissAddsNothing)
{
   Dictionary *front = Dictionary_Create();
   Dictionary *middle = Dictionary_Create();
   Dictionary *back = Dictionary_Create();
   int32_t two = 2;
   int32_t three = 3;
   const char *text = "7";
   Dictionary_SetEntry(middle, &two, DICT_LONG, "shared");
   Dictionary_SetEntry(back, &three, DICT_LONG, "shared");
   Dictionary_SetEntry(back, &text, DICT_STRING, "late");
   // The NULL in front is passed over but still counts as a position, so "middle" is index 2 and
   // "back" index 3.
   Dictionary *dicts[] = {nullptr, front, middle, back};
   const struct {
      const char *name;
      int found;
      int32_t value;
   } cases[] = {
      {"shared", 2, 2},   /* the middle one, ahead of the back one */
      {"SHARED", 2, 2},   /* names match whatever their case */
      {"late", 3, 7},     /* a text read as a number */
      {"missing", -1, 0},
   };
   int32_t fallback = -5;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      DictionaryKey key;
      // The key is made once per name and serves both lookups below.
      Dictionary_MakeKey(&key, c.name);
      // 99 is no possible result, so it shows that found is set on a miss as well, to -1.
      int found = 99;
      void *value = Dictionary_GetFirstEntryValueKey(dicts, 4, &fallback, DICT_LONG, &key, &found);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(found, Dictionary_FindFirstKey(dicts, 4, &key));
      if (c.found < 0) {
         // A miss answers NULL and not the fallback, so the caller has to test the pointer.
         EXPECT_EQ(value, nullptr);
      } else {
         ASSERT_NE(value, nullptr);
         // For "late" the stored text "7" is converted to the integer asked for.
         EXPECT_EQ(*static_cast<int32_t *>(value), c.value);
      }
   }
   // Unlike a typed read from one dictionary, a miss here records no default entry in any of them.
   EXPECT_FALSE(Dictionary_HasEntry(front, "missing"));
   EXPECT_FALSE(Dictionary_HasEntry(middle, "missing"));
   EXPECT_FALSE(Dictionary_HasEntry(back, "missing"));
   // "front" was searched before the holder was found and must not have gained the name either.
   EXPECT_FALSE(Dictionary_HasEntry(front, "shared"));
   Dictionary_Destroy(front);
   Dictionary_Destroy(middle);
   Dictionary_Destroy(back);
}

}  // namespace
