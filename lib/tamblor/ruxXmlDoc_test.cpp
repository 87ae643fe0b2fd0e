// Tests of XML object documents: files checked by independent readers
// (xmllint, Python's xml.etree), every byte of a value kept through a save
// and an open, files of other writers, the document checks, typed lookups,
// removal against a golden text, encrypted documents and file errors.
#include "tamblor/ruxXmlDoc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "file/encFile.h"
#include "testsupport/tempRoot.h"
#include "unicode/unicode.h"

namespace {

// Each test gets a fresh fixture, so doc_ starts null and files go to that fixture's own root_.
// doc_ owns at most one reference, which TearDown drops. TearDown runs before the members are
// destroyed, so the document goes while root_ still exists. Tests that open a second document keep
// it in a local and release it themselves.
class RuxXmlDocTest : public ::testing::Test {
protected:
   void TearDown() override
   {
      if (doc_ != nullptr) {
         RuxXmlDoc_Release(doc_);
      }
   }
   std::string P(const std::string &name) const { return root_.path(name); }
   /* A new VM document at name, with its kind element. */
   RuxXmlDoc *NewVM(const std::string &name)
   {
      // Overwrites doc_ without releasing it, so call this only while doc_ is null. The file
      // exists on disk from here on, but stays empty until the first save.
      EXPECT_EQ(RuxXmlDoc_Create(P(name).c_str(), RUX_XMLDOC_KIND_VM, &doc_), RUX_OK);
      RuxXmlNode vm = nullptr;
      // Opening refuses a root without a kind element, so a document saved without this child
      // could not be reopened.
      EXPECT_EQ(RuxXmlDoc_AddContainer(doc_, nullptr, "VM", -1, &vm), RUX_OK);
      return doc_;
   }
   RuxXmlDoc *Reopen(const std::string &name, int32_t *kind = nullptr)
   {
      // The old reference goes first, and doc_ is cleared so that a failed open leaves null for
      // TearDown instead of a pointer already released.
      if (doc_ != nullptr) {
         RuxXmlDoc_Release(doc_);
         doc_ = nullptr;
      }
      EXPECT_EQ(RuxXmlDoc_OpenPlain(P(name).c_str(), &doc_, kind), RUX_OK);
      return doc_;
   }
   // Folds the error into the returned text, so a failed lookup shows its code in the mismatch: a
   // missing element gives "<err 2000>". The string is copied and then freed; on an error s is
   // still null, which free() accepts.
   std::string Get(RuxXmlNode c, const char *key, int32_t index)
   {
      char *s = nullptr;
      RuxError err = RuxXmlDoc_GetString(doc_, c, key, index, &s);
      std::string out = err == RUX_OK ? std::string(s) : "<err " + std::to_string(err) + ">";
      free(s);
      return out;
   }
   // The result is the raw status from system(), so callers compare it with 0 only.
   int Run(const std::string &cmd) { return system(cmd.c_str()); }

   TempRoot root_;
   RuxXmlDoc *doc_ = nullptr;
};

// Values pass through two layers. The value escaping turns "<" into the text "&#x3C;", and the
// ampersand of that text is escaped again in the file. An ordinary XML reader undoes just the
// outer layer, so it reports "&#x3C;" and not "<".
TEST_F(RuxXmlDocTest, SavedDocumentReadsTheSameInIndependentReaders)
{
   NewVM("a.qor");
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "name", -1, "a <b> & \"c\" 'd'"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetInt(doc_, nullptr, "memory", -1, -512), RUX_OK);
   RuxXmlNode disks = nullptr;
   ASSERT_EQ(RuxXmlDoc_AddContainer(doc_, nullptr, "disks", -1, &disks), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, disks, "disk", -1, "one"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, disks, "disk", -1, "two"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Save(doc_), RUX_OK);

   // Both outside tools are optional: without xmllint only this check is left out, without python3
   // the rest of the test is skipped.
   if (Run("xmllint --version >/dev/null 2>&1") == 0) {
      EXPECT_EQ(Run("xmllint --noout '" + P("a.qor") + "'"), 0);
   }
   if (Run("python3 -c 'import xml.etree.ElementTree' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no python3";
   }
   // Prints the root's tag, then tag|type|text for each descendant in document order. strip()
   // drops the line breaks used as indentation, so a container such as disks shows empty text, and
   // its missing type attribute prints as None.
   TestSupport_WriteFile(P("read.py"),
                         "import sys, xml.etree.ElementTree as E\n"
                         "r = E.parse(sys.argv[1]).getroot()\n"
                         "out = [r.tag]\n"
                         "for e in r.iter():\n"
                         "    if e is r: continue\n"
                         "    out.append('%s|%s|%s' % (e.tag, e.get('type'), (e.text or '').strip()))\n"
                         "open(sys.argv[2], 'w').write('\\n'.join(out))\n");
   ASSERT_EQ(Run("python3 '" + P("read.py") + "' '" + P("a.qor") + "' '" + P("out.txt") + "'"),
             0);
   /* The stored text is the value escaping; the reader sees it as text. */
   EXPECT_EQ(TestSupport_ReadFile(P("out.txt")),
             "PelqarObject\n"
             "VM|None|\n"
             "name|string|a &#x3C;b&#x3E; &#x26; &#x22;c&#x22; &#x27;d&#x27;\n"
             "memory|int|-512\n"
             "disks|None|\n"
             "disk|string|one\n"
             "disk|string|two");
}

TEST_F(RuxXmlDocTest, EveryByteOfAValueSurvivesSaveAndOpen)
{
   std::string all;
   // Starts at 1 because a zero byte would end the string passed through c_str().
   for (int c = 1; c < 256; c++) {
      all.push_back((char)c);
   }
   NewVM("b.qor");
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "bytes", -1, all.c_str()), RUX_OK);
   // The first 127 characters are bytes 1 to 127, which are valid UTF-8 on their own, so this
   // value can be compared directly after the reopen.
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "ascii", -1, all.substr(0, 127).c_str()), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "text", -1, "caf\xC3\xA9 <&>"), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Save(doc_), RUX_OK);
   std::string file = TestSupport_ReadFile(P("b.qor"));
   // A raw carriage return fails this check too. The value escaping leaves that byte alone, so it
   // has to reach the file as a character reference; XML parsers turn a raw one into a newline.
   // The loop variable is unsigned so that bytes from 0x80 up do not compare as negative.
   for (unsigned char c : file) {
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << (int)c;
   }
   Reopen("b.qor");
   EXPECT_EQ(Get(nullptr, "text", 0), "caf\xC3\xA9 <&>");
   EXPECT_EQ(Get(nullptr, "ascii", 0), all.substr(0, 127));
   /* The bytes are not UTF-8 as a whole: they come back converted, so check the escaped form. */
   char *raw = RuxXmlDoc_EscapeValue(all.c_str());
   // These two calls work on bytes without any encoding conversion, so all 255 values must come
   // back unchanged. An ampersand in the input is itself escaped, which keeps it from being taken
   // for the start of a reference.
   char *back = RuxXmlDoc_UnescapeValue(raw);
   EXPECT_EQ(std::string(back), all);
   free(raw);
   free(back);
}

TEST_F(RuxXmlDocTest, ValueEscapingAndUnescaping)
{
   // Escapes are written with two uppercase hex digits, so a tab becomes "&#x09;". Newline and
   // carriage return are the control bytes that pass unescaped here.
   struct Case {
      const char *in;
      const char *out;
   } escapes[] = {
      {"plain text", "plain text"},
      {"<&>\"'", "&#x3C;&#x26;&#x3E;&#x22;&#x27;"},
      {"\t\n\r\x7F\x80\xFF", "&#x09;\n\r&#x7F;&#x80;&#xFF;"},
   };
   for (const Case &c : escapes) {
      char *e = RuxXmlDoc_EscapeValue(c.in);
      EXPECT_STREQ(e, c.out);
      free(e);
   }
   // Decoding accepts "x" or "X" and the names lt, gt and amp in either case. Everything else
   // stays as text: a bad digit (4g), a missing semicolon, the name quot, and lowercase hex
   // digits, so "&#xa1;" is kept while "&#xE9;" would be decoded.
   Case unescapes[] = {
      {"&#x41;&#X42;", "AB"},
      {"&LT;&gt;&Amp;", "<>&"},
      {"&#x4g; &#x41 &quot;", "&#x4g; &#x41 &quot;"},
      {"&#xa1;", "&#xa1;"},
   };
   for (const Case &c : unescapes) {
      char *u = RuxXmlDoc_UnescapeValue(c.in);
      EXPECT_STREQ(u, c.out) << c.in;
      free(u);
   }
}

TEST_F(RuxXmlDocTest, FilesOfOtherWritersAndTheDocumentChecks)
{
   // A root without a version attribute counts as version 1; 0 and 1 are accepted, 2 and "x" are
   // not. The root name matches in either case, and the child element decides the kind: VM gives
   // 3, VMTeam gives 4. An empty file is invalid XML, whereas a truncated one is a file error. For
   // failing rows the version and kind columns are not compared.
   struct Case {
      const char *text;
      RuxError err;
      int32_t version;
      int32_t kind;
   } cases[] = {
      {"<PelqarObject><VM/><a>x\x01y\x1Fz</a></PelqarObject>", RUX_OK, 1, 3},
      {"<object version=\"0\"><VMTeam/></object>", RUX_OK, 0, 4},
      {"<PELQAROBJECT version=\"1\"><VM/></PELQAROBJECT>", RUX_OK, 1, 3},
      {"<PelqarObject version=\"2\"><VM/></PelqarObject>", RUX_E_INVALID_XML, 0, 0},
      {"<PelqarObject version=\"x\"><VM/></PelqarObject>", RUX_E_INVALID_XML, 0, 0},
      {"<Other><VM/></Other>", RUX_E_INVALID_XML, 0, 0},
      {"<PelqarObject><Disk/></PelqarObject>", RUX_E_INVALID_XML, 0, 0},
      {"", RUX_E_INVALID_XML, 0, 0},
      {"<PelqarObject><VM/>", RUX_E_FILE_ERROR, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      ASSERT_TRUE(TestSupport_WriteFile(P("o.qor"), c.text));
      // Fresh for each row, so the null check after a failure really shows that no document was
      // handed out.
      RuxXmlDoc *doc = nullptr;
      int32_t kind = -1;
      EXPECT_EQ(RuxXmlDoc_OpenPlain(P("o.qor").c_str(), &doc, &kind), c.err);
      if (c.err == RUX_OK) {
         ASSERT_NE(doc, nullptr);
         EXPECT_EQ(RuxXmlDoc_GetVersion(doc), c.version);
         EXPECT_EQ(kind, c.kind);
         RuxXmlDoc_Release(doc);
      } else {
         EXPECT_EQ(doc, nullptr);
      }
   }
   /* The control bytes of the first file are read back as they were. */
   ASSERT_TRUE(TestSupport_WriteFile(P("c.qor"), cases[0].text));
   // XML 1.0 does not allow bytes 0x01 and 0x1F in a document, so a strict parse would reject this
   // file. The open must accept them and give the value back unaltered.
   Reopen("c.qor");
   EXPECT_EQ(Get(nullptr, "a", 0), "x\x01y\x1Fz");
   RuxXmlDoc *doc = nullptr;
   EXPECT_EQ(RuxXmlDoc_OpenPlain(P("missing.qor").c_str(), &doc, nullptr), RUX_E_FILE_NOT_FOUND);
   EXPECT_EQ(RuxXmlDoc_OpenPlain(P("c.qor").c_str(), nullptr, nullptr), RUX_E_INVALID_ARG);
}

TEST_F(RuxXmlDocTest, TypedLookups)
{
   // Covers each typing case: matching types, no type at all (u), an int that does not parse
   // (bad), and empty elements typed as string (c, e).
   ASSERT_TRUE(TestSupport_WriteFile(
      P("t.qor"), "<PelqarObject><VM/><s type=\"string\">x</s><i type=\"int\">42</i>"
                  "<u>7</u><bad type=\"int\">z</bad><c type=\"string\"/><e type=\"string\"/>"
                  "</PelqarObject>"));
   Reopen("t.qor");
   int32_t v = 0;
   char *s = nullptr;
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "s", 0, &v), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(RuxXmlDoc_GetString(doc_, nullptr, "i", 0, &s), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "i", 0, &v), RUX_OK);
   EXPECT_EQ(v, 42);
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "u", 0, &v), RUX_OK); /* no type: any */
   EXPECT_EQ(v, 7);
   EXPECT_EQ(Get(nullptr, "u", 0), "7");
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "bad", 0, &v), RUX_E_INVALID_XML);
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "i", 1, &v), RUX_E_NOT_FOUND);
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "i", -1, &v), RUX_E_NOT_FOUND);
   EXPECT_EQ(Get(nullptr, "e", 0), "");
   RuxXmlNode c = nullptr;
   // A container is an element without a type attribute, so c, typed string, is refused although
   // it is empty, while VM is found.
   EXPECT_EQ(RuxXmlDoc_FindContainer(doc_, nullptr, "c", 0, &c), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(RuxXmlDoc_FindContainer(doc_, nullptr, "VM", 0, &c), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, nullptr, "VM"), 1);
   // Writing does not change an element's type: an int cannot replace the text of a string
   // element.
   EXPECT_EQ(RuxXmlDoc_SetInt(doc_, nullptr, "s", 0, 1), RUX_E_TYPE_MISMATCH);
   EXPECT_EQ(RuxXmlDoc_GetString(nullptr, nullptr, "s", 0, &s), RUX_E_FAIL);

   /* Index 3 of a key with one element appends a second. */
   EXPECT_EQ(RuxXmlDoc_SetInt(doc_, nullptr, "i", 3, 5), RUX_OK);
   // The gap is not filled: asked for index 3, the new element lands at index 1, right after the
   // existing one.
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, nullptr, "i"), 2);
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "i", 1, &v), RUX_OK);
   EXPECT_EQ(v, 5);
   EXPECT_EQ(RuxXmlDoc_SetInt(doc_, nullptr, "i", 0, 6), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_GetInt(doc_, nullptr, "i", 0, &v), RUX_OK);
   EXPECT_EQ(v, 6);
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, nullptr, "i"), 2);
}

TEST_F(RuxXmlDocTest, RemovalsKeepOneIndentationBetweenElements)
{
   NewVM("r.qor");
   for (const char *v : {"a", "b", "c", "d"}) {
      ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "k", -1, v), RUX_OK);
   }
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "other", -1, "o"), RUX_OK);
   RuxXmlNode first = nullptr;
   // Inserts before the first "k", giving container, a, b, c, d. Counting goes by name alone, so
   // the untyped container makes it 5. Removing index 2 then takes "b", and "c" moves into its
   // place.
   ASSERT_EQ(RuxXmlDoc_AddContainer(doc_, nullptr, "k", 0, &first), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, nullptr, "k"), 5);
   EXPECT_EQ(RuxXmlDoc_RemoveElement(doc_, nullptr, "k", 2), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_RemoveElement(doc_, nullptr, "k", 9), RUX_E_NOT_FOUND);
   EXPECT_EQ(Get(nullptr, "k", 2), "c");
   ASSERT_EQ(RuxXmlDoc_Save(doc_), RUX_OK);
   // Each child follows one line break, and the last has none after it. A removal has to take its
   // element's break along, or a blank line would show up here.
   EXPECT_EQ(TestSupport_ReadFile(P("r.qor")),
             "<?xml version=\"1.0\"?>\n"
             "<PelqarObject>\n<VM/>\n<k/>\n<k type=\"string\">a</k>\n<k type=\"string\">c</k>\n"
             "<k type=\"string\">d</k>\n<other type=\"string\">o</other></PelqarObject>\n");
   // Removes the container and the string elements alike, since only the name counts; "other"
   // keeps its single line break.
   EXPECT_EQ(RuxXmlDoc_RemoveElements(doc_, nullptr, "k"), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_CountElements(doc_, nullptr, "k"), 0);
   ASSERT_EQ(RuxXmlDoc_Save(doc_), RUX_OK);
   EXPECT_EQ(TestSupport_ReadFile(P("r.qor")),
             "<?xml version=\"1.0\"?>\n"
             "<PelqarObject>\n<VM/>\n<other type=\"string\">o</other></PelqarObject>\n");
   RuxXmlNode c = nullptr;
   EXPECT_EQ(RuxXmlDoc_FindOrAddContainer(doc_, nullptr, "box", &c), RUX_OK);
   RuxXmlNode again = nullptr;
   // The second call must find the first call's node instead of adding another box.
   EXPECT_EQ(RuxXmlDoc_FindOrAddContainer(doc_, nullptr, "box", &again), RUX_OK);
   EXPECT_EQ(c, again);
}

// The parser turns "&amp;#xE9;" into "&#xE9;", and unescaping turns that into the single byte
// 0xE9, which is not valid UTF-8 at the end of a string. The read must still return UTF-8.
TEST_F(RuxXmlDocTest, ValueInTheCodePageReadsBackAsUtf8)
{
   /* A stored value whose bytes are Windows-1252 ("caf" e-acute), not UTF-8. */
   ASSERT_TRUE(TestSupport_WriteFile(
      P("cp.qor"), "<PelqarObject><VM/><s>caf&amp;#xE9;</s></PelqarObject>"));
   Reopen("cp.qor");
   std::string want;
   // The expected text depends on the default encoding of the machine running the test. If 0xE9 is
   // valid there, the four bytes are converted; if not, the byte comes back spelled out as a
   // backslash, "x" and "E9".
   if (Unicode_IsBufferValid("\xE9", 1, STRING_ENCODING_DEFAULT)) {
      char *u = Unicode_AllocWithLength("caf\xE9", 4, STRING_ENCODING_DEFAULT);
      want = u;
      free(u);
   } else {
      want = "caf\\xE9";
   }
   EXPECT_EQ(Get(nullptr, "s", 0), want);
   EXPECT_TRUE(Unicode_IsBufferValid(want.data(), (UnicodeIndex)want.size(),
                                     STRING_ENCODING_UTF8));
}

TEST_F(RuxXmlDocTest, EncryptedDocumentsOpenOnlyWithTheirKey)
{
   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   CryptoKey *key = nullptr;
   CryptoKey *other = nullptr;
   // Both keys use the same cipher, so the failed open below comes from the key itself and not
   // from a different algorithm.
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &other), 0);
   NewVM("e.qor");
   /* A value long enough that random ciphertext cannot hold it by chance. */
   const char *secret = "s3cret-value-that-stays-hidden";
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "secret", -1, secret), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_SaveEncrypted(doc_, key), RUX_OK);
   const std::string stored = TestSupport_ReadFile(P("e.qor"));
   EXPECT_EQ(stored.find(secret), std::string::npos);
   EXPECT_EQ(stored.find("PelqarObject"), std::string::npos);
   RuxXmlDoc *doc = nullptr;
   // Only failure is required here, with no particular code, both for the wrong key and for
   // reading the encrypted file as plain XML.
   EXPECT_NE(RuxXmlDoc_Open(P("e.qor").c_str(), &doc, nullptr, other), RUX_OK);
   EXPECT_NE(RuxXmlDoc_OpenPlain(P("e.qor").c_str(), &doc, nullptr), RUX_OK);
   ASSERT_EQ(RuxXmlDoc_Open(P("e.qor").c_str(), &doc, nullptr, key), RUX_OK);
   char *s = nullptr;
   EXPECT_EQ(RuxXmlDoc_GetString(doc, nullptr, "secret", 0, &s), RUX_OK);
   EXPECT_STREQ(s, secret);
   free(s);
   RuxXmlDoc_Release(doc);

   /* Over 10 MiB of data is refused. */
   EncFile *f = nullptr;
   // Written straight through the encrypted-file layer with the right key. The content is well
   // formed and has its kind element, so size is the one reason left to refuse it.
   ASSERT_EQ(EncFile_OpenEx(&f, P("big.qor").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN_CREATE_EMPTY, 0600, key),
             0);
   // 10485760 is 10 * 1024 * 1024; the spaces alone reach that size and the tags push the data
   // past it.
   std::string big = "<PelqarObject><VM/>" + std::string(10485760, ' ') + "</PelqarObject>";
   size_t done = 0;
   ASSERT_EQ(EncFile_Write(f, big.data(), big.size(), &done), 0);
   ASSERT_EQ(EncFile_Close(f), 0);
   // doc still holds the pointer released above, so it is cleared to make the null check after the
   // failed open meaningful.
   doc = nullptr;
   EXPECT_EQ(RuxXmlDoc_Open(P("big.qor").c_str(), &doc, nullptr, key), RUX_E_FILE_ERROR);
   EXPECT_EQ(doc, nullptr);
   CryptoKey_Release(key);
   CryptoKey_Release(other);
}

TEST_F(RuxXmlDocTest, FileErrors)
{
   NewVM("f.qor");
   RuxXmlDoc *doc = nullptr;
   // NewVM already created this file, so a second create on the path is refused. With a null out
   // argument the same path gives the argument error instead, so that check comes before the one
   // for the file.
   EXPECT_EQ(RuxXmlDoc_Create(P("f.qor").c_str(), 3, &doc), RUX_E_FILE_ALREADY_EXISTS);
   EXPECT_EQ(RuxXmlDoc_Create(P("f.qor").c_str(), 3, nullptr), RUX_E_INVALID_ARG);
   ASSERT_EQ(remove(P("f.qor").c_str()), 0);
   // Saving does not recreate a file that was removed behind the document's back; it reports it
   // missing.
   EXPECT_EQ(RuxXmlDoc_Save(doc_), RUX_E_FILE_NOT_FOUND);
   EXPECT_EQ(RuxXmlDoc_CheckFile(doc_, RUX_XMLDOC_ACCESS_WRITE), RUX_E_FILE_NOT_FOUND);
   // A null document passes CheckFile but fails Save, so one result says nothing about the other.
   EXPECT_EQ(RuxXmlDoc_CheckFile(nullptr, RUX_XMLDOC_ACCESS_WRITE), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_Save(nullptr), RUX_E_FAIL);

   /* A document in new directories; deleting its file leaves it without one. */
   ASSERT_EQ(RuxXmlDoc_Create(P("d1/d2/g.qor").c_str(), 4, &doc), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_GetKind(doc), 4);
   EXPECT_EQ(TestSupport_ReadFile(P("d1/d2/g.qor")), "");
   EXPECT_EQ(RuxXmlDoc_DeleteFile(doc), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_GetPath(doc), nullptr);
   // With the path forgotten, a save succeeds without writing, unlike the save above, whose
   // document still had a path.
   EXPECT_EQ(RuxXmlDoc_Save(doc), RUX_OK);

   /* A copy takes the source's tree and kind. */
   ASSERT_EQ(RuxXmlDoc_SetString(doc_, nullptr, "n", -1, "v"), RUX_OK);
   // The source's file is gone by now, so the copy comes from the tree in memory. The kind changes
   // from 4 to 3.
   EXPECT_EQ(RuxXmlDoc_CopyFrom(doc, doc_), RUX_OK);
   EXPECT_EQ(RuxXmlDoc_GetKind(doc), 3);
   char *s = nullptr;
   EXPECT_EQ(RuxXmlDoc_GetString(doc, nullptr, "n", 0, &s), RUX_OK);
   EXPECT_STREQ(s, "v");
   free(s);
   // Now two references are held, so the first release must leave the document alive for the
   // second one.
   RuxXmlDoc_AddRef(doc);
   RuxXmlDoc_Release(doc);
   RuxXmlDoc_Release(doc);
}

}  // namespace
