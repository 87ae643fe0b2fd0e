/*
 * toolsGuestInfo_test.cpp --
 *
 *    Structured guest information: the tables and texts of slot 34 as a
 *    VMDB peer in a second process reads them back over the real pipe,
 *    the XDR requests of slots 73, 74 and 77, and the chunked uploads of
 *    slots 92 to 94 (the refused huge begin in a child process under a
 *    small address-space limit).
 */
#include "qor/tools/toolsPeerFixture.h"

#include "qor/xdr/qorXdrMsg.h"
#include "qor/tools/toolsConst.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

/* The bytes of a value encoded with its codec. */
template <typename T>
std::string
Encode(bool_t (*proc)(XDR *, T *), T *value)
{
   XdrBufStream *stream = XdrBufStream_Create(nullptr);
   EXPECT_NE(nullptr, stream);
   EXPECT_TRUE(proc(&stream->x, value));
   std::string out(reinterpret_cast<const char *>(XdrBufStream_GetData(stream)),
                   XdrBufStream_GetLength(stream));
   XdrBufStream_Destroy(stream, true);
   return out;
}

void
PutLe32(std::string *out, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      (*out)[at + i] = (char)(v >> (8 * i));
   }
}

/* A kind-2 table: count entries, each with items sub-items; every text fills its field. */
std::string
NicTable(uint32_t count, uint32_t items)
{
   std::string t(4 + 16 * 152, '\0');
   PutLe32(&t, 0, count);
   for (uint32_t i = 0; i < 16; i++) {
      size_t e = 4 + i * 152;
      PutLe32(&t, e, items);
      memset(&t[e + 4], 'a' + (char)i, 19);
      for (uint32_t j = 0; j < 8; j++) {
         memset(&t[e + 23 + 16 * j], '0' + (char)j, 16);
      }
   }
   return t;
}

std::string
Info(int kind, const std::string &payload)
{
   return std::string(TOOLS_CMD_GUEST_INFO) + " |" + std::to_string(kind) + "|" + payload;
}

class ToolsGuestInfoPeerTest : public ToolsPeerFixture {
protected:
   /* "ok" once the peer reads value at path below the machine (the tree is served meanwhile). */
   std::string PeerSees(const std::string &path, const std::string &value)
   {
      return Say("wait /vm/#1/" + path + " " + value);
   }
};

TEST_F(ToolsGuestInfoPeerTest, TablesAndTextsAsAPeerReadsThem)
{
   ASSERT_EQ("ready", Line());
   const std::string nics = TOOLS_INFO_BASE TOOLS_INFO_NICS "/";
   EXPECT_EQ("1 ", Ask(Info(2, NicTable(16, 8))));
   EXPECT_EQ("ok", PeerSees(nics + "#0/macAddress", std::string(19, 'a')));
   EXPECT_EQ("ok", PeerSees(nics + "#15/macAddress", std::string(19, 'p')));
   EXPECT_EQ("ok", PeerSees(nics + "#15/ipList/#7/ipAddress", std::string(16, '7')));

   /* Refused tables leave what is stored alone. */
   EXPECT_EQ("0 " TOOLS_TEXT_BAD_TABLE, Ask(Info(2, NicTable(17, 1))));
   EXPECT_EQ("0 " TOOLS_TEXT_BAD_TABLE, Ask(Info(2, NicTable(2, 9))));
   EXPECT_EQ("0 " TOOLS_TEXT_BAD_TABLE, Ask(Info(2, NicTable(1, 1).substr(0, 2435))));
   EXPECT_EQ(std::string(19, 'a'), Get(nics + "#0/macAddress"));
   EXPECT_EQ(std::string(16, '7'), Get(nics + "#15/ipList/#7/ipAddress"));

   /* A count of 0 empties the table. */
   EXPECT_EQ("1 ", Ask(Info(2, NicTable(0, 0))));
   EXPECT_EQ("", Get(nics + "#0/macAddress"));
   EXPECT_EQ("", Get(nics + "#15/ipList/#7/ipAddress"));

   /* Kind 3: one record needs 117 bytes. */
   std::string disk(117, '\0');
   disk[0] = 1;
   PutLe32(&disk, 1, 5000);
   PutLe32(&disk, 9, 9000);
   memset(&disk[17], 'm', 100);
   EXPECT_EQ("0 " TOOLS_TEXT_FAILED, Ask(Info(3, disk.substr(0, 116))));
   EXPECT_EQ("1 ", Ask(Info(3, disk)));
   const std::string disks = TOOLS_INFO_BASE TOOLS_INFO_DISKS "/#0/";
   EXPECT_EQ("ok", PeerSees(disks + "mountPoint", std::string(100, 'm')));
   EXPECT_EQ("ok", PeerSees(disks + "freeBytes", "5000"));
   EXPECT_EQ("ok", PeerSees(disks + "totalBytes", "9000"));

   /* Kind 9: the interface table as XDR. */
   XdrEntry entries[2] = {{4, 'x', {}, {}}, {6, 'y', {}, {}}};
   memset(entries[0].name, 'n', sizeof entries[0].name);
   strcpy(entries[0].value, "255.255.255.0");
   strcpy(entries[1].name, "fe80::1");
   strcpy(entries[1].value, "64");
   XdrEntryGroup group{};
   memset(group.label, 'L', sizeof group.label);
   group.entryCount = 2;
   group.entries = entries;
   XdrEntryList list{1, &group};
   XdrEntryListV2 payload{XDRMSG_ENTRY_LIST_VERSION, &list};
   EXPECT_EQ("1 ", Ask(Info(9, Encode(XdrMsg_EntryListV2, &payload))));
   EXPECT_EQ("ok", PeerSees(nics + "#0/macAddress", std::string(17, 'L')));
   EXPECT_EQ("ok", PeerSees(nics + "#0/ipList/#0/ipAddress", std::string(63, 'n')));
   EXPECT_EQ("ok", PeerSees(nics + "#0/ipList/#0/ipSubnetMask", "255.255.255.0"));
   EXPECT_EQ("ok", PeerSees(nics + "#0/ipList/#1/ipAddressFamily", "6"));
   EXPECT_EQ("0 " TOOLS_TEXT_DECODE_FAILED, Ask(Info(9, "junk")));

   /* Texts. */
   EXPECT_EQ("1 ", Ask(Info(1, "host.example")));
   EXPECT_EQ("ok", PeerSees(TOOLS_INFO_BASE TOOLS_INFO_DNS_NAME, "host.example"));
   EXPECT_EQ("1 ", Ask(Info(7, "12345")));
   EXPECT_EQ("ok", PeerSees(TOOLS_INFO_BASE2 TOOLS_INFO_UPTIME, "12345"));
   EXPECT_EQ("0 " TOOLS_TEXT_INVALID_TEXT, Ask(Info(5, std::string("a\0b", 3))));
}

TEST_F(ToolsFixture, GuestInformationArgumentErrors)
{
   struct Case {
      std::string request;
      std::string reply;
   };
   const Case cases[] = {
      {TOOLS_CMD_GUEST_INFO " |1|", "0 " TOOLS_TEXT_TOO_SHORT},
      {TOOLS_CMD_GUEST_INFO " |1 abc", "0 " TOOLS_TEXT_MALFORMED},
      {TOOLS_CMD_GUEST_INFO " |10|abc", "0 " TOOLS_TEXT_BAD_KIND},
      {TOOLS_CMD_GUEST_INFO " |x|abc", "0 " TOOLS_TEXT_BAD_KIND},
      {Info(8, std::string(111, 'z')), "0 " TOOLS_TEXT_TOO_SHORT},
      {Info(8, std::string(112, 'z')), "1 "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.request);
      EXPECT_EQ(c.reply, Ask(c.request));
   }
}

TEST_F(ToolsFixture, MergedEntriesAndNamedLists)
{
   XdrProperty props[3] = {{(char *)"one", (char *)"k1", (char *)"v1"},
                           {(char *)"one", (char *)"k2", (char *)"v2"},
                           {(char *)"two", (char *)"k1", (char *)"v3"}};
   XdrPropertyList list{3, props};
   EXPECT_EQ("1 ", Ask(TOOLS_CMD_ENCODED_ARRAY " " + Encode(XdrMsg_PropertyList, &list)));
   /* Again: nothing new (the names and keys exist). */
   EXPECT_EQ("1 ", Ask(TOOLS_CMD_ENCODED_ARRAY " " + Encode(XdrMsg_PropertyList, &list)));
   int32_t elements = 0, items = 0;
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, TOOLS_PATH_MERGED "#", &elements));
   EXPECT_EQ(2, elements);

   const char *lines[2] = {"l1", "l2"};
   XdrScript script{(char *)"first", (char *)"second", 2, (char **)lines};
   XdrScriptV1 named{XDRMSG_VERSION, &script};
   std::string request = TOOLS_CMD_ENCODED_ENTRY " " + Encode(XdrMsg_ScriptV1, &named);
   EXPECT_EQ("0 " TOOLS_TEXT_NOT_ALLOWED, Ask(request));
   Config_SetBool(true, "%s", TOOLS_SETTING_NAMED_LISTS);
   EXPECT_EQ("1 ", Ask(request));
   ASSERT_EQ(0, Vmdb_CountArrayEntries(client_, TOOLS_PATH_NAMED_LISTS "#", &elements));
   EXPECT_EQ(1, elements);
   (void)items;
   EXPECT_EQ("0 " TOOLS_TEXT_DECODE_FAILED, Ask(TOOLS_CMD_ENCODED_ENTRY " junk"));

   XdrCharInlineV1 flag{XDRMSG_VERSION, 1};
   EXPECT_EQ("1 ", Ask(TOOLS_CMD_ENCODED_NODE " " + Encode(XdrMsg_CharInlineV1, &flag)));
   EXPECT_EQ("1", Get(TOOLS_PATH_ENCODED_FLAG));
}

class ToolsUploadTest : public ToolsFixture {
protected:
   std::string Begin(int32_t id, int32_t total)
   {
      XdrUploadStart start{id, 640, 480, total};
      XdrUploadStartV1 v{XDRMSG_VERSION, &start};
      return Ask(TOOLS_CMD_TRANSFER_BEGIN " " + Encode(XdrMsg_UploadStartV1, &v));
   }
   std::string Chunk(int32_t id, int32_t index, const std::string &bytes)
   {
      XdrUploadChunk chunk{id, index, (u_int)bytes.size(), const_cast<char *>(bytes.data())};
      XdrUploadChunkV1 v{XDRMSG_VERSION, &chunk};
      return Ask(TOOLS_CMD_TRANSFER_CHUNK " " + Encode(XdrMsg_UploadChunkV1, &v));
   }
   std::string End(int32_t id)
   {
      XdrIntV1 v{XDRMSG_VERSION, &id};
      return Ask(TOOLS_CMD_TRANSFER_END " " + Encode(XdrMsg_IntV1, &v));
   }
   std::string Published()
   {
      char *value = nullptr;
      std::string out = "<none>";
      char element[VMDB_PATH_SIZE];
      if (Vmdb_GetNextSibling(client_, "qor/plenar/windowContents/#/", element) == 0) {
         size_t length = 1 << 16;
         std::string buffer(length, '\0');
         if (Vmdb_GetBinary(client_, (std::string(element) + "pngData").c_str(), buffer.data(),
                            &length) >= 0) {
            out = buffer.substr(0, length);
         }
      }
      free(value);
      return out;
   }
};

TEST_F(ToolsUploadTest, AnUploadInFourChunksIsPublishedWhole)
{
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_EMPTY, Begin(7, 0));
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_TOO_LARGE, Begin(7, TOOLS_UPLOAD_MAX + 1));
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_NONE, End(0));

   /* A second begin discards the first upload's data. */
   ASSERT_EQ("1 ", Begin(6, 8));
   ASSERT_EQ("1 ", Chunk(6, 0, "zzzz"));
   ASSERT_EQ("1 ", Begin(7, 16));
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_WRONG, Chunk(6, 1, "zzzz"));
   ASSERT_EQ("1 ", Chunk(7, 0, "aaaa"));
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_WRONG_CHUNK, Chunk(7, 2, "cccc"));
   ASSERT_EQ("1 ", Chunk(7, 1, "bbbb"));
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_INCOMPLETE, End(7));
   ASSERT_EQ("1 ", Chunk(7, 2, "cccc"));
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_TOO_MUCH, Chunk(7, 3, "ddddd"));
   ASSERT_EQ("1 ", Chunk(7, 3, "dddd"));
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_WRONG, End(8));
   EXPECT_EQ("1 ", End(7));
   EXPECT_EQ("aaaabbbbccccdddd", Published());
   EXPECT_EQ("0 " TOOLS_TEXT_UPLOAD_WRONG, End(7));
   EXPECT_EQ("0 " TOOLS_TEXT_DECODE_FAILED, Ask(TOOLS_CMD_TRANSFER_BEGIN " x"));
}

TEST_F(ToolsUploadTest, AHugeBeginThatCannotBeHeldIsRefusedAndTheProcessGoesOn)
{
   if (kAddressSanitizer) {
      GTEST_SKIP() << "the sanitizers' reservations do not run under an address-space limit";
   }
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      /* Room for what the process holds now plus a little, never for 128 MiB more. */
      struct rlimit limit;
      getrlimit(RLIMIT_AS, &limit);
      std::string status;
      {
         std::FILE *f = std::fopen("/proc/self/statm", "r");
         unsigned long pages = 0;
         if (f != nullptr && std::fscanf(f, "%lu", &pages) == 1) {
            limit.rlim_cur = pages * (unsigned long)sysconf(_SC_PAGESIZE) + (64ul << 20);
         }
         if (f != nullptr) {
            std::fclose(f);
         }
      }
      setrlimit(RLIMIT_AS, &limit);
      bool refused = Begin(9, TOOLS_UPLOAD_MAX) == "0 " TOOLS_TEXT_UPLOAD_TOO_LARGE;
      bool answers = Begin(9, 8) == "1 " && Chunk(9, 0, "12345678") == "1 " && End(9) == "1 ";
      _exit(refused && answers ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(child, waitpid(child, &status, 0));
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
