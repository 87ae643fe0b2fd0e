/*
 * configChangeLog_test.cpp --
 *
 *    Tests of the change log of the ".qor" file through a stream double
 *    that keeps the stream's entries in memory and delivers events at
 *    once: what a recording stream receives (read back with Python's
 *    struct module, independently of the code that wrote it), that no
 *    key enters it, a replayed stream applied to the file's layer, and
 *    the broken entries that stop the process.
 */
#include "config/config.h"
#include "config/configInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/testHelpers/configFixture.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "testsupport/tempRoot.h"

namespace {

/* The stream double. */
struct StreamDouble {
   uint32_t mode = CONFIG_STREAM_MODE_WRITING;
   ConfigStreamHandlerFn handler = nullptr;
   std::vector<std::vector<uint8_t>> entries;   /* recorded, or to be replayed */
   size_t next = 0;
   int released = 0;
   int mismatches = 0;
};
StreamDouble stream;
int streamEvent;   /* its address is the event */

ConfigProcessOps
StreamOps()
{
   ConfigProcessOps ops{};
   ops.streamMode = [] { return stream.mode; };
   ops.createEvent = [](const char *, ConfigStreamHandlerFn handler) -> void * {
      stream.handler = handler;
      return &streamEvent;
   };
   ops.channelOf = [](const char *) { return 7; };
   ops.postEvent = [](void *event, char *text) {
      EXPECT_EQ(event, &streamEvent);
      stream.handler(text);
   };
   ops.appendEntry = [](int channel, const void *bytes, size_t size) {
      EXPECT_EQ(channel, 7);
      const uint8_t *p = static_cast<const uint8_t *>(bytes);
      stream.entries.emplace_back(p, p + size);
   };
   ops.takeEntry = [](int, size_t minSize, const uint8_t **bytes, size_t *size) {
      if (stream.next >= stream.entries.size() || stream.entries[stream.next].size() < minSize) {
         return false;
      }
      *bytes = stream.entries[stream.next].data();
      *size = stream.entries[stream.next].size();
      return true;
   };
   ops.releaseEntry = [](int) {
      stream.next++;
      stream.released++;
   };
   ops.reportMismatch = [](int, size_t, size_t) { stream.mismatches++; };
   return ops;
}

/* An entry as the stream keeps it: the header with the length field, then the bytes. */
std::vector<uint8_t>
Entry(const std::string &bytes, uint32_t lengthField)
{
   std::vector<uint8_t> e(CONFIG_STREAM_HEADER_SIZE, 0);
   for (int i = 0; i < 4; i++) {
      e[CONFIG_STREAM_LENGTH_OFFSET + i] = uint8_t(lengthField >> (8 * i));
   }
   e.insert(e.end(), bytes.begin(), bytes.end());
   return e;
}

class ConfigChangeLogTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      stream = StreamDouble{};
      WriteQor("config.version = \"8\"\nmemsize = \"512\"\n");
      ConfigProcessOps ops = StreamOps();
      Config_InstallLayers(&ops);
      ASSERT_NE(stream.handler, nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }

   /* The texts of the recorded entries as Python's struct module reads them. */
   std::string ParsedByPython()
   {
      std::string data;
      for (const auto &e : stream.entries) {
         data.append(e.begin(), e.end());
      }
      std::string in = root_.path("stream.bin");
      std::string out = root_.path("stream.txt");
      EXPECT_TRUE(TestSupport_WriteFile(in, data));
      std::string script =
         "import struct, sys\n"
         "d = open(sys.argv[1], 'rb').read()\n"
         "i = 0\n"
         "while i < len(d):\n"
         "    (n,) = struct.unpack_from('<I', d, i + 32)\n"
         "    t = d[i + 36:i + 36 + n]\n"
         "    assert t[-1:] == b'\\0'\n"
         "    print('%d %s' % (n, t[:-1].decode()))\n"
         "    i += 36 + n\n";
      std::string scriptPath = root_.path("parse.py");
      EXPECT_TRUE(TestSupport_WriteFile(scriptPath, script));
      std::string cmd = "python3 '" + scriptPath + "' '" + in + "' > '" + out + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
      return TestSupport_ReadFile(out);
   }
};

TEST_F(ConfigChangeLogTest, ARecordingStreamGetsEachStoreAndCommitButNoKey)
{
   Config_SetLong(1, "memsize");              /* not active yet: not recorded */
   Config_ChangeLogPowerOn();
   Config_SetLong(1024, "memsize");
   Config_SetString("secret", "dataFileKey");
   Config_SetString("secret", "ancestorDataFileKeys");
   Config_SetString("secret", "ide0:0.password");
   Config_SetString("x", "annotation");
   int old = Config_SetCurrentLayer(CONFIG_LAYER_OVERRIDES);
   Config_SetLong(2, "override.only");       /* not the file's layer */
   Config_SetCurrentLayer(old);
   Config_BeginStaging();
   Config_SetString("Staged", "displayName");
   Config_SetString("k", "vm.dataKey");
   Config_CommitStaging();

   EXPECT_EQ(ParsedByPython(), "13 memsize=1024\n"
                               "19 displayName=Staged\n");

   /* The device form records only the names of its table. */
   stream.entries.clear();
   stream.mode = CONFIG_STREAM_MODE_WRITING | 0x4;
   Config_SetLong(2048, "memsize");
   Config_SetString("TRUE", "ide0:0.present");
   EXPECT_EQ(ParsedByPython(), "20 ide0:0.present=TRUE\n");

   /* Not recording: nothing; a checkpoint in another state stops the log too. */
   stream.entries.clear();
   stream.mode = 0x4;
   Config_SetLong(4096, "memsize");
   stream.mode = CONFIG_STREAM_MODE_WRITING;
   Config_ChangeLogCheckpoint(5);
   Config_SetLong(4096, "memsize");
   EXPECT_TRUE(stream.entries.empty());
   Config_ChangeLogCheckpoint(6);
   Config_SetLong(8192, "memsize");
   EXPECT_EQ(stream.entries.size(), 1u);
}

TEST_F(ConfigChangeLogTest, AReplayedStreamIsAppliedToTheFilesLayer)
{
   stream.mode = 0;
   std::string a = std::string("memsize=2048") + '\0';
   std::string b = std::string("added=yes") + '\0';
   stream.entries.push_back(Entry(a, a.size()));
   /* A few bytes beyond the text: applied, and reported as a size mismatch. */
   stream.entries.push_back(Entry(b + "xx", b.size()));
   stream.handler(nullptr);
   stream.handler(nullptr);
   stream.handler(nullptr);   /* nothing left: nothing happens */
   Dictionary *vm = Config_GetMainDict();
   EXPECT_STREQ(Dictionary_GetAsString(vm, "memsize"), "2048");
   EXPECT_STREQ(Dictionary_GetAsString(vm, "added"), "yes");
   EXPECT_EQ(stream.released, 2);
   EXPECT_EQ(stream.mismatches, 1);
}

TEST_F(ConfigChangeLogTest, ABrokenReplayedEntryStopsTheProcess)
{
   stream.mode = 0;
   static const struct {
      std::string bytes;
      uint32_t lengthField;
   } cases[] = {
      {std::string("x=1") + '\0', 0},       /* length 0 */
      {"x=1!", 4},                          /* no NUL */
      {std::string("x=1") + '\0', 40},      /* longer than the entry */
   };
   for (const auto &c : cases) {
      stream.entries = {Entry(c.bytes, c.lengthField)};
      stream.next = 0;
      EXPECT_DEATH(stream.handler(nullptr), "ASSERT .*bugNr=0");
   }
}

TEST(ConfigChangeLogFilter, RejectsEveryNameThatCarriesAKeyOrAPassword)
{
   static const char *const secrets[] = {
      "dataFileKey", "ancestorDataFileKeys", "encryption.keySafe", "encryption.data",
      "annotation",  "serial0.key",          "ide1:0.password",    "remoteDisplay.vncPassword",
   };
   for (uint32_t mode : {2u, 6u}) {
      for (const char *name : secrets) {
         EXPECT_FALSE(ConfigChangeLogFilter(name, mode)) << name << " " << mode;
      }
   }
   EXPECT_TRUE(ConfigChangeLogFilter("memsize", 2));
   EXPECT_FALSE(ConfigChangeLogFilter("memsize", 6));
   EXPECT_TRUE(ConfigChangeLogFilter("ethernet0.connectionType", 6));
}

}  // namespace
