/*
 * objParams_test.cpp --
 *
 *    The parameter and rule commands of the two services, their dumps,
 *    and the objects' group lists.
 */
#include "configcli64/configcliTestUtil.h"

#include <cstring>

namespace {

std::string
Param(const char *object, const char *group, int number)
{
   return ReadValue(std::string(CLI_TOOL_KEY "\\") + object + "\\" + group,
                    std::to_string(number).c_str())
      .second;
}

const char *const paramA = CLI_GROUP1_KEY "\\" CLI_GROUP1_SUB1;
const char *const rules = CLI_GROUP2_KEY "\\" CLI_GROUP2_SUB1;

}  // namespace

TEST(ConfigcliParams, SetAndClear)
{
   TempRoot root;
   const struct {
      const char *line;
      int32_t result;
      const char *error;   /* a text of the error output, NULL none */
   } cases[] = {
      {"lease set pqnet1 gatewa 10.0.0.254", 1, nullptr},
      {"lease set pqnet1 gatewa", 0, "usage"},
      {"lease set pqnet1 gatew 10.0.0.254", 0, "\"gatew\""},  /* below its minimum of 6 */
      {"lease clear pqnet1 nameserver", 1, nullptr},
      {"lease set pqnet1 o mykey myvalue", 1, nullptr},
      {"lease set pqnet1 frob 1", 0, "\"frob\""},
      {"nat set pqnet2 tcptimeout 30", 1, nullptr},
      {"nat set pqnet2 netbi 30", 0, "\"netbi\""},   /* five letters of a ten-letter keyword */
      {"nat set pqnet2 netbiosdgm 40", 1, nullptr},
      {"nat set pqnet2 openport tcp 0", 0, "\"0\""},
      {"nat set pqnet2 openport tcp 65536", 0, "\"65536\""},
      {"nat set pqnet2 openport tcp +80", 0, "\"+80\""},
      {"nat set pqnet2 openport tcp 8a", 0, "\"8a\""},
      {"nat set pqnet2 openport tcp 1", 1, nullptr},
      {"nat set pqnet2 openport udp 65535", 1, nullptr},
      {"nat set pqnet2 openport ud 53", 0, "\"ud\""},
      {"nat set pqnet2 forward tcp 8080 10.0.0.5 x", 0, "\"10.0.0.5\" \"x\""},
      {"nat set pqnet2 forward tcp 8080 10.0.0 80", 0, "\"10.0.0\" \"80\""},
      {"nat set pqnet2 forw tcp 8080 10.0.0.5 80", 1, nullptr},
      {"nat set pqnet2 forward udp 5353 10.0.0.6 53", 1, nullptr},
      {"nat clear pqnet2 enableping tcp", 1, nullptr},
      {"nat set pqnet2 enableping udp", 1, nullptr},
      {"nat set pqnet2", 0, "usage"},
      {"nat clear pqnet2 tcptimeout", 1, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      Captured r = RunLine(c.line);
      EXPECT_EQ(r.result, c.result);
      if (c.error != nullptr) {
         EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      }
   }
   EXPECT_EQ(Param("pqnet1", paramA, 13350), std::string("10.0.0.254", 11));
   EXPECT_EQ(Param("pqnet2", CLI_GROUP2_KEY, 9031), "") << "cleared";
   EXPECT_EQ(Param("pqnet2", CLI_GROUP2_KEY, 9039), std::string("40", 3));
   /* Clearing the switch stores the second switch text, one byte without a NUL. */
   EXPECT_EQ(Param("pqnet2", CLI_GROUP2_KEY, 9044), CLI_SWITCH_SECOND);
   EXPECT_EQ(Param("pqnet2", CLI_GROUP2_KEY, 9045), CLI_SWITCH_FIRST);
   EXPECT_EQ(ReadValue(CLI_TOOL_KEY "\\pqnet2\\" + std::string(rules), "port.tcp.1").first,
             REG_DWORD);

   /* The dumps show what was set. */
   Captured a = RunLine("lease dump pqnet1");
   EXPECT_EQ(a.out, CLI_WORD_CURRENT " pqnet1 FAILED 10.0.0.254 " CLI_PLACEHOLDER " "
                    CLI_PLACEHOLDER " " CLI_PLACEHOLDER "\n"
                    CLI_WORD_STORED " pqnet1 FAILED 10.0.0.254 " CLI_PLACEHOLDER " "
                    CLI_PLACEHOLDER " " CLI_PLACEHOLDER "\n"
                    "pqnet1 mykey myvalue\nend of pqnet1\n" CLI_WORD_SUCCESS "\n");
   Captured b = RunLine("nat dump pqnet2");
   std::vector<std::string> lines = Lines(b.out);
   ASSERT_EQ(lines.size(), 15u) << b.out;
   EXPECT_EQ(lines[2], CLI_WORD_CURRENT " pqnet2 " CLI_PLACEHOLDER " 40 " CLI_PLACEHOLDER);
   EXPECT_EQ(lines[3], CLI_WORD_CURRENT " pqnet2 " CLI_PLACEHOLDER " " CLI_PLACEHOLDER " "
                       CLI_PLACEHOLDER " " CLI_SWITCH_SECOND " " CLI_SWITCH_FIRST);
   EXPECT_EQ(lines[8], "pqnet2 8080 10.0.0.5 80 " CLI_WORD_NO);
   EXPECT_EQ(lines[9], "pqnet2 5353 10.0.0.6 53 " CLI_WORD_NO);
   EXPECT_EQ(lines[10], "ports of pqnet2");
   EXPECT_EQ(lines[11], "pqnet2 tcp 1");
   EXPECT_EQ(lines[12], "pqnet2 udp 65535");
   EXPECT_EQ(RunLine("nat clear pqnet2 unforward tcp 8080").result, 1);
   EXPECT_EQ(RunLine("nat clear pqnet2 openport tcp 1").result, 1);
   EXPECT_EQ(Lines(RunLine("nat dump pqnet2").out).size(), 13u);

   /* The all-objects dumps head with the service state. */
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "StateB", 33800));
   LogLevels levels(CLILOG_INFO);
   Captured all = RunLine("nat dump all");
   EXPECT_NE(all.err.find("state: running"), std::string::npos);
   EXPECT_NE(all.out.find("end of pqnet9"), std::string::npos);
   EXPECT_NE(RunLine("show bridge").err.find("bridge state: unknown"), std::string::npos);
}

TEST(ConfigcliParams, GroupLists)
{
   TempRoot root;
   ASSERT_TRUE(WriteValue(CLI_OBJSVC_KEY, "List.3", REG_SZ,
                          WideBytes("77;43984,5,56507:12,56509:eth0,9:x;43982,0;1,2")));
   ASSERT_TRUE(WriteValue(CLI_OBJSVC_KEY, "List.4", REG_SZ, WideBytes("8")));
   Captured r = RunLine("show lists");
   std::vector<std::string> lines = Lines(r.out);
   ASSERT_EQ(lines.size(), 17u) << r.out;
   EXPECT_EQ(lines[0], "object 0: 0");
   EXPECT_EQ(lines[3], "object 3: 77");
   EXPECT_EQ(lines[4], "  leases 5");
   EXPECT_EQ(lines[5], "    12");
   EXPECT_EQ(lines[6], "    eth0");
   EXPECT_EQ(lines[7], "    unknown item kind 9");
   EXPECT_EQ(lines[8], "  addresses");
   EXPECT_EQ(lines[9], "  unknown group kind 1");
   EXPECT_EQ(lines[10], "object 4: 8") << "a list without groups is its header line";
}
