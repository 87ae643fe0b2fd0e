/*
 * imgCustRequest_test.cpp --
 *
 *    The request records byte for byte: the framing and header, the
 *    272-byte status record with its message cut at a character boundary,
 *    and the resolved-identity record, decoded by a small Python script
 *    from what the host simulator captured; the domain-join reply's
 *    fields read within their widths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guestImgCustLib/imgCustRequest.h"
#include "guestImgCustLib/testHelpers/hostSim.h"
#include "testsupport/tempRoot.h"

namespace {

std::string
Decode(const TempRoot &root, const std::vector<std::string> &requests)
{
   std::string command = "python3 " PQ_DECODE_RECORDS;
   for (size_t i = 0; i < requests.size(); i++) {
      std::string path = root.path("req" + std::to_string(i));
      EXPECT_TRUE(TestSupport_WriteFile(path, requests[i]));
      command += " " + path;
   }
   return TestSupport_RunCommand(command);
}

TEST(ImgCustRequestTest, RecordsDecodeByteForByte)
{
   TempRoot root;
   HostSim sim;
   uint8_t header[IMGCUST_HEADER_BYTES] = {};
   ASSERT_TRUE(ImgCustRequest_Send(header, sizeof header, IMGCUST_REQ_GET_ACTION, nullptr, nullptr));

   /* A message of 300 bytes whose cut would fall inside a two-byte character. */
   ImgCustStatus status;
   ImgCustStatus_Init(&status, nullptr);
   std::string text(222, 'a');
   text += "\xc3\xa9";
   text += std::string(76, 'b');
   ImgCustStatus_Fail(&status, IMGCUST_CODE_FAILED, "%s", text.c_str());
   ImgCustStatus_SetStep(&status, "dj_net_join_domain");
   uint8_t record[IMGCUST_STATUS_RECORD_BYTES];
   ImgCustStatus_Encode(&status, record);
   ASSERT_TRUE(ImgCustRequest_Send(record, sizeof record, IMGCUST_REQ_STATUS, nullptr, nullptr));

   std::vector<uint8_t> info(RESOLVED_FIXED_BYTES + 6, 0);
   const char16_t name[] = u"GUEST7", mac[] = u"00:0c:29:aa:bb:cc", owner[] = u"Ann";
   memcpy(&info[RESOLVED_COMPUTER_NAME_OFFSET], name, sizeof name);
   memcpy(&info[RESOLVED_MAC_OFFSET], mac, sizeof mac);
   memcpy(&info[RESOLVED_OWNER_OFFSET], owner, 6);
   ASSERT_TRUE(ImgCustRequest_Send(info.data(), info.size(), IMGCUST_REQ_SET_RESOLVED_INFO,
                                   nullptr, nullptr));

   ASSERT_EQ(sim.requests.size(), 3u);
   EXPECT_EQ(sim.requests[0].size(), 27u);
   EXPECT_EQ(sim.requests[1].size(), 15u + 272u);
   EXPECT_EQ(Decode(root, sim.requests),
             "type=4 version=4 flags=1 len=12\n"
             "type=5 version=4 flags=1 len=272 step=dj_net_join_domain code=5 msglen=222 "
             "msg=aaaaaaaa tail-zero=1\n"
             "type=3 version=4 flags=1 len=120 name=GUEST7 mac=00:0c:29:aa:bb:cc owner=Ann "
             "owner-end=0000\n");
}

std::vector<uint8_t>
Reply(int32_t type, size_t length = DJ_MIN_BYTES)
{
   std::vector<uint8_t> r(length, 0);
   memcpy(&r[DJ_TYPE_OFFSET], &type, 4);
   strcpy(reinterpret_cast<char *>(&r[DJ_DOMAIN_OFFSET]), "corp.example");
   strcpy(reinterpret_cast<char *>(&r[DJ_ACCOUNT_OFFSET]), "joiner");
   strcpy(reinterpret_cast<char *>(&r[DJ_PASSWORD_OFFSET]), "pw");
   strcpy(reinterpret_cast<char *>(&r[DJ_COMMAND_OFFSET]), "/bin/true");
   return r;
}

TEST(ImgCustRequestTest, DomainJoinFieldsAreReadWithinTheirWidths)
{
   std::vector<uint8_t> r = Reply(2, DJ_MIN_BYTES + 8);
   strcpy(reinterpret_cast<char *>(&r[DJ_OU_OFFSET]), "OU=Lab");
   DomainJoinDetails d;
   ASSERT_TRUE(DomainJoinDetails_Decode(r.data(), r.size(), &d));
   EXPECT_EQ(d.type, 2);
   EXPECT_STREQ(d.domain, "corp.example");
   EXPECT_STREQ(d.account, "joiner");
   EXPECT_STREQ(d.password, "pw");
   EXPECT_STREQ(d.command, "/bin/true");
   EXPECT_STREQ(d.ou, "OU=Lab");
   DomainJoinDetails_Wipe(&d);

   /* An OU that runs to the end of the reply stays inside it. */
   r = Reply(2);
   r[DJ_OU_OFFSET] = 'X';
   ASSERT_TRUE(DomainJoinDetails_Decode(r.data(), r.size(), &d));
   EXPECT_STREQ(d.ou, "X");
   DomainJoinDetails_Wipe(&d);

   EXPECT_FALSE(DomainJoinDetails_Decode(r.data(), DJ_MIN_BYTES - 1, &d));
   const struct {
      size_t offset, width;
   } fields[] = {{DJ_DOMAIN_OFFSET, DJ_DOMAIN_BYTES},
                 {DJ_ACCOUNT_OFFSET, DJ_ACCOUNT_BYTES},
                 {DJ_PASSWORD_OFFSET, DJ_PASSWORD_BYTES},
                 {DJ_COMMAND_OFFSET, DJ_COMMAND_BYTES}};
   for (const auto &f : fields) {
      r = Reply(2);
      memset(&r[f.offset], 'z', f.width);
      EXPECT_FALSE(DomainJoinDetails_Decode(r.data(), r.size(), &d)) << f.offset;
   }
}

}  // namespace
