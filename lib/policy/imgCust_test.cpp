/*
 * imgCust_test.cpp --
 *
 *    Tests of the guest customization protocol: request blocks of every
 *    type with their statuses and replies (malformed ones included), the
 *    domain-join reply read back field by field by an independent parse
 *    with Python's struct module, the finalization state machine walked
 *    step by step, the finish that deletes the customization snapshot,
 *    and placeholder expansion.
 */
#include "policy/imgCust.h"

#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "misc/hostinfo.h"
#include "snapshot/snapshot.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void
PutU32(Bytes *b, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      (*b)[at + i] = (uint8_t)(v >> (8 * i));
   }
}

/* A request block: the header, then payload bytes from offset 12 (size at least 12). */
Bytes
Block(uint32_t type, size_t size = 12, uint32_t version = 4)
{
   Bytes b(size, 0);
   if (size >= 4) {
      PutU32(&b, 0, type);
   }
   if (size >= 8) {
      PutU32(&b, 4, version);
   }
   return b;
}

Bytes
ValueBlock(uint32_t type, const std::string &name, uint32_t status, const std::string &desc)
{
   Bytes b = Block(type, IMGCUST_VALUE_REQUEST_SIZE);
   memcpy(b.data() + 12, name.data(), name.size() < 32 ? name.size() : 32);
   PutU32(&b, 44, status);
   memcpy(b.data() + 48, desc.data(), desc.size() < 224 ? desc.size() : 224);
   return b;
}

Bytes
TextBlock(const std::string &text)
{
   Bytes b = Block(2, 12 + text.size() + 1);
   memcpy(b.data() + 12, text.data(), text.size());
   return b;
}

void
PutUtf16(Bytes *b, size_t at, const std::string &ascii)
{
   for (size_t i = 0; i < ascii.size(); i++) {
      (*b)[at + 2 * i] = (uint8_t)ascii[i];
      (*b)[at + 2 * i + 1] = 0;
   }
}

struct Answer {
   int status;
   Bytes reply;
   std::string error;
};

class ImgCustTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      ImgCust_SetFinalizeState(0);
      ASSERT_EQ(PolicyImcSetRequired(policy_, true), 0);
      cfg_ = root_.path("vm.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfg_, "config.version = \"8\"\n"));
   }
   Answer Send(const Bytes &block)
   {
      void *reply = nullptr;
      size_t length = 0;
      char *error = nullptr;
      Answer a;
      a.status = ImgCust_HandleGuestRequest(policy_, block.data(), block.size(), cfg_.c_str(),
                                            nullptr, &reply, &length, &error);
      const uint8_t *r = static_cast<const uint8_t *>(reply);
      a.reply.assign(r, r + length);
      a.error = error != nullptr ? error : "";
      EXPECT_EQ(error == nullptr, a.status == IMGCUST_OK || a.status == IMGCUST_FINISHED);
      ImgCust_FreeReply(reply, length);
      free(error);
      return a;
   }
   uint32_t FinalizeReply()
   {
      Answer a = Send(Block(4));
      EXPECT_EQ(a.status, 0) << a.error;
      EXPECT_EQ(a.reply.size(), 4u);
      return a.reply.size() == 4 ? a.reply[0] | a.reply[1] << 8 : 0xFFFF;
   }
   std::string cfg_;
};

TEST_F(ImgCustTest, RequestBlocksAreCheckedAndAnsweredByType)
{
   Set("metadata/imgCustData/finalizationExe", "C:\\setup\\final.exe");
   std::string long224(224, 'd');
   Bytes noTerminator = Block(2, 40);
   memset(noTerminator.data() + 12, 'x', 28);
   Bytes names = Block(3, 140);
   PutUtf16(&names, 12, "PC-7");
   PutUtf16(&names, 76, "00:50:56");
   PutUtf16(&names, 112, "Ann");
   Bytes nameTooLong = names;
   for (size_t at = 12; at < 76; at += 2) {
      nameTooLong[at] = 'n';
   }
   Bytes ownerTooLong = names;
   for (size_t at = 112; at < ownerTooLong.size(); at += 2) {
      ownerTooLong[at] = 'o';
   }
   Bytes notVersion4 = Block(1, 12, 3);

   const struct {
      const char *what;
      Bytes block;
      int status;
      size_t replyLength;
   } cases[] = {
      {"shorter than the header", Block(1, 11), 9, 0},
      {"another version", notVersion4, 9, 0},
      {"an unknown type", Block(8), 9, 0},
      {"type 0 of another size", Block(0, 100), 9, 0},
      {"a description of 224 characters", ValueBlock(0, "dv", 0, long224), 5, 0},
      {"a description of 223 characters", ValueBlock(0, "dv", 0, long224.substr(1)), 0, 0},
      {"a value status of 4", ValueBlock(0, "dv", 4, "ok"), 0, 0},
      {"a value status of 3", ValueBlock(0, "dv2", 3, "bad"), 3, 0},
      {"type 1 without files", Block(1), 0, 0},
      {"type 1 of another size", Block(1, 13), 9, 0},
      {"type 2 of 17 bytes", Block(2, 17), 9, 0},
      {"type 2 without a terminator", noTerminator, 9, 0},
      {"type 3 of 114 bytes", Block(3, 114), 9, 0},
      {"type 3 with a name filling its slot", nameTooLong, 9, 0},
      {"type 3 with an owner running to the end", ownerTooLong, 9, 0},
      {"type 3", names, 0, 0},
      {"type 6 of another size", Block(6, 16), 9, 0},
      {"type 7 without the second flag", Block(7), 5, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Answer a = Send(c.block);
      EXPECT_EQ(a.status, c.status) << a.error;
      EXPECT_EQ(a.reply.size(), c.replyLength);
   }
   EXPECT_EQ(Get("metadata/imgCustData/resolvedComputerName"), "PC-7");
   EXPECT_EQ(Get("metadata/imgCustData/resolvedOwnerName"), "Ann");
   EXPECT_EQ(Get("metadata/imgCustData/resolvedMACAddress"), "00:50:56");

   /* The recorded dynamic values, by name. */
   int32_t count = 0;
   ASSERT_GE(Vmdb_CountArrayEntries(ctx_, "/policy/val/metadata/imgCustData/imgCustState/#",
                                    &count), 0);
   EXPECT_GE(count, 2);

   /* Type 7 with the second flag; type 1 with files. */
   Set("metadata/imgCustData/vistaGuest", "1");
   Answer v = Send(Block(7));
   ASSERT_EQ(v.status, 0);
   ASSERT_EQ(v.reply.size(), (size_t)IMGCUST_VALUE_REPLY_SIZE);
   EXPECT_STREQ(reinterpret_cast<const char *>(v.reply.data()), "C:\\setup\\final.exe");
   Set("metadata/imgCustData/imgCustFiles/#1/fileName", "a.cmd");
   Set("metadata/imgCustData/imgCustFiles/#2/fileName", "b.cmd");
   Answer files = Send(Block(1));
   ASSERT_EQ(files.status, 0);
   EXPECT_EQ(std::string(files.reply.begin(), files.reply.end()), std::string("a.cmd|b.cmd|\0", 13));

   /* Not required: only the finalization step is answered. */
   ASSERT_EQ(PolicyImcSetRequired(policy_, false), 0);
   EXPECT_EQ(Send(Block(1)).status, 7);
   EXPECT_EQ(Send(Block(4)).status, 0);
}

TEST_F(ImgCustTest, TheValueStatusIsRecordedUnderItsName)
{
   ASSERT_EQ(Send(ValueBlock(0, "joinDomain", 3, "access denied")).status, 3);
   ASSERT_EQ(Send(ValueBlock(0, "joinDomain", 0, "done")).status, 0);
   /* Only the first 31 bytes of the name count. */
   std::string name32(32, 'n');
   ASSERT_EQ(Send(ValueBlock(0, name32, 0, "x")).status, 0);
   char element[255];
   std::vector<std::pair<std::string, std::string>> seen;
   std::string at = "/policy/val/metadata/imgCustData/imgCustState/#";
   while (Vmdb_GetNextSibling(ctx_, at.c_str(), element) == 0) {
      at = std::string("/") + element;   /* relative to the root */
      at.pop_back();                     /* the closing '/' */
      std::string e = at.substr(strlen(kBase));
      seen.push_back({Get(e + "/name"), Get(e + "/status") + " " + Get(e + "/description")});
   }
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0].first, "joinDomain");
   EXPECT_EQ(seen[0].second, "0 done");
   EXPECT_EQ(seen[1].first, std::string(31, 'n'));
}

TEST_F(ImgCustTest, TheDomainJoinReplyReadsBackFieldByField)
{
   Set("metadata/imgCustData/domainJoinData/DJCredential/domainName", "corp.example");
   Set("metadata/imgCustData/domainJoinData/DJCredential/username", "joiner");
   Set("metadata/imgCustData/domainJoinData/DJCredential/ouFullPath", "OU=Desks,DC=corp");
   Set("metadata/imgCustData/domainJoinData/remoteDJCmdLine", "vpn --up");
   const struct {
      const char *what;
      bool required;
      const char *password;
      int status;
      const char *fields;   /* kind|domain|user|password|command line|ou */
   } cases[] = {
      {"without credentials required", false, "", 0,
       "1|corp.example|joiner||vpn --up|OU=Desks,DC=corp"},
      {"credentials required, no password", true, "", 1, ""},
      {"credentials required", true, "pa55", 0,
       "2|corp.example|joiner|pa55|vpn --up|OU=Desks,DC=corp"},
   };
   std::string script = root_.path("parse.py");
   ASSERT_TRUE(TestSupport_WriteFile(
      script,
      "import struct, sys\n"
      "b = open(sys.argv[1], 'rb').read()\n"
      "kind, = struct.unpack_from('<I', b, 12)\n"
      "def z(o, n):\n"
      "    f, = struct.unpack_from('%ds' % n, b, o)\n"
      "    assert f[n - 1] == 0\n"
      "    return f.split(b'\\0')[0].decode()\n"
      "t = b[1360:]\n"
      "assert t[-1] == 0 and t.count(b'\\0') == 1\n"
      "print('|'.join([str(kind), z(16, 221), z(237, 33), z(270, 65), z(335, 1025),\n"
      "                t[:-1].decode()]), end='')\n"));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Set("metadata/imgCustData/domainJoinData/DJCredential/password", c.password);
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_DJ_CREDENTIALS_REQUIRED,
                                     (int)c.required, POLICY_PROP_END),
                0);
      Answer a = Send(Block(6));
      ASSERT_EQ(a.status, c.status) << a.error;
      EXPECT_EQ(a.error.find("pa55"), std::string::npos);
      if (c.status != 0) {
         continue;
      }
      EXPECT_EQ(a.reply.size(), (size_t)IMGCUST_DOMAIN_JOIN_REPLY_SIZE + strlen("OU=Desks,DC=corp"));
      std::string file = root_.path("reply.bin");
      ASSERT_TRUE(TestSupport_WriteFile(file, std::string(a.reply.begin(), a.reply.end())));
      std::string out;
      FILE *p = popen(("python3 " + script + " " + file).c_str(), "r");
      ASSERT_NE(p, nullptr);
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         out.append(buf, n);
      }
      EXPECT_EQ(pclose(p), 0);
      EXPECT_EQ(out, c.fields);
      EXPECT_EQ(Get("metadata/imgCustData/miniSetupPercentageDone"), "70");
   }
   /* No domain: kind 0, the empty OU still closed. */
   Set("metadata/imgCustData/domainJoinData/DJCredential/domainName", "");
   Set("metadata/imgCustData/domainJoinData/DJCredential/ouFullPath", "");
   Answer none = Send(Block(6));
   ASSERT_EQ(none.status, 0);
   ASSERT_EQ(none.reply.size(), (size_t)IMGCUST_DOMAIN_JOIN_REPLY_SIZE);
   EXPECT_EQ(none.reply[12], 0);
}

TEST_F(ImgCustTest, TheFinalizationStepWalksItsTable)
{
   const struct {
      const char *what;
      bool second;
      bool required;
      bool deployed;
      int status;
      uint32_t reply;
      int next;
   } walks[][5] = {
      {
         {"0 required, second flag", true, true, false, 0, 6, 6},
         {"6 second flag", true, true, false, 0, 2, 2},
         {"2 second flag", true, true, false, 0, 0, 5},
         {"5 second flag", true, true, false, 0, 4, 3},
         {"3 not required, not deployed", true, false, false, 0, 0, 0},
      },
      {
         {"0 required", false, true, false, 0, 2, 2},
         {"2 otherwise", false, true, false, 0, 3, 3},
         {"3 still required", false, true, false, 5, 0, 3},
         {"3 not required, deployed", false, false, true, 0, 1, 1},
         {"1 not required", false, false, true, 0, 0, 0},
      },
   };
   for (const auto &walk : walks) {
      ImgCust_SetFinalizeState(0);
      for (const auto &w : walk) {
         SCOPED_TRACE(w.what);
         Set("metadata/imgCustData/vistaGuest", w.second ? "1" : "0");
         Set("metadata/imgCustData/miniSetupPercentageDone", "0");
         ASSERT_EQ(PolicyImcSetRequired(policy_, w.required), 0);
         ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_GUARD, (int)w.deployed,
                                        POLICY_PROP_END),
                   0);
         int before = ImgCust_GetFinalizeState();
         if (w.status != 0) {
            EXPECT_EQ(Send(Block(4)).status, w.status);
         } else {
            EXPECT_EQ(FinalizeReply(), w.reply);
         }
         EXPECT_EQ(ImgCust_GetFinalizeState(), w.next);
         EXPECT_EQ(Get("metadata/imgCustData/miniSetupPercentageDone"),
                   before == 0 && w.required ? "20" : w.status != 0 ? "100" : "0");
      }
   }

   /* 1 while customization is required again, 5 and 6 without the second flag: status 5. */
   const struct {
      int state;
      bool second;
      bool required;
   } unexpected[] = {{1, true, true}, {5, false, true}, {6, false, true}};
   for (const auto &u : unexpected) {
      ImgCust_SetFinalizeState(u.state);
      Set("metadata/imgCustData/vistaGuest", u.second ? "1" : "0");
      ASSERT_EQ(PolicyImcSetRequired(policy_, u.required), 0);
      EXPECT_EQ(Send(Block(4)).status, 5) << u.state;
      EXPECT_EQ(ImgCust_GetFinalizeState(), u.state);
   }

   EXPECT_EQ(Send(Block(4, 16)).status, 9);
   /* A flag that cannot be read. */
   ASSERT_GE(Vmdb_SetCurrentPath(policy_->ctx, "/policy/"), 0);
   EXPECT_EQ(Send(Block(4)).status, 7);
   ASSERT_GE(Vmdb_SetCurrentPath(policy_->ctx, kBase), 0);
}

TEST_F(ImgCustTest, TheFinishDeletesTheCustomizationSnapshot)
{
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_Create(cfg_.c_str(), nullptr, nullptr, "customization", "", 0, false,
                             &uid),
             0u);
   ASSERT_EQ(PolicyImcSetSnapshotUID(policy_, (int32_t)uid), 0);
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_GUARD, 0, POLICY_PROP_END), 0);

   /* A guest that failed: its status. Without the second flag: 5. */
   EXPECT_EQ(Send(ValueBlock(5, "finish", 6, "")).status, 6);
   EXPECT_EQ(Send(ValueBlock(5, "finish", 0, "")).status, 5);

   Set("metadata/imgCustData/vistaGuest", "1");
   Answer a = Send(ValueBlock(5, "finish", 0, ""));
   EXPECT_EQ(a.status, IMGCUST_FINISHED) << a.error;
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(cfg_.c_str(), nullptr, nullptr, &tree), 0u);
   EXPECT_EQ(tree->numEntries, 0);
   Snapshot_FreeTree(tree);
   int32_t stored = 0;
   ASSERT_EQ(PolicyImcGetSnapshotUID(policy_, cfg_.c_str(), nullptr, &stored), 0);
   EXPECT_EQ(stored, -1);
   bool required = true;
   ASSERT_EQ(PolicyImcIsRequired(policy_, &required), 0);
   EXPECT_FALSE(required);
   EXPECT_EQ(Get("metadata/imgCustData/miniSetupPercentageDone"), "100");

   /* Customization is no longer required: another finish is not available. */
   EXPECT_EQ(Send(ValueBlock(5, "finish", 0, "")).status, 7);
}

TEST_F(ImgCustTest, PlaceholdersExpandAndAFailingOneAnswers3)
{
   char *host = Hostinfo_HostName();
   ASSERT_NE(host, nullptr);
   std::string hostName = host;
   free(host);
   Set("metadata/imgCustData/dynamicValues/#1/name", "site");
   Set("metadata/imgCustData/dynamicValues/#1/value", "Oslo");
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_DJ_USER, "joiner", POLICY_PROP_END), 0);
   const struct {
      const char *text;
      int status;
      std::string expanded;    /* "" with a status */
   } cases[] = {
      {"name=%host_name%;", 0, "name=" + hostName + ";"},
      {"name=%host_name(x%;", 0, "name=%host_name(x%;"},
      {"%dj_username% at %dynValue(site)%", 0, "joiner at Oslo"},
      {"100%% %unknown% %host_name", 0, "100%% %unknown% %host_name"},
      {"pw=%dj_password%", 3, ""},
      {"%dynValue(nowhere)%", 3, ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      Answer a = Send(TextBlock(c.text));
      ASSERT_EQ(a.status, c.status) << a.error;
      if (c.status == 0) {
         ASSERT_FALSE(a.reply.empty());
         EXPECT_EQ(a.reply.back(), 0);
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.reply.data())), c.expanded);
      }
   }
   Answer r = Send(TextBlock("[%random_digit(6)%][%random_alpha%]"));
   ASSERT_EQ(r.status, 0);
   std::string text = reinterpret_cast<const char *>(r.reply.data());
   ASSERT_EQ(text.size(), 18u) << text;
   EXPECT_EQ(text.find_first_not_of("0123456789", 1), 7u);
   EXPECT_EQ(Send(TextBlock("%random_digit(0)%")).status, 3);
}

}  // namespace
