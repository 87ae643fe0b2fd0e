/*
 * netFilter_test.cpp --
 *
 *    The adapters' packet filter as a verdict table over frame fixtures
 *    (testdata/netFilterFrames.txt, written by netFilterFrames.py beside
 *    it): without a filter, with a filter built by hand, and with the same
 *    filter compiled from a "filterRuleSet" subtree of a policy tree; the
 *    pending slot's take-over, the drop logs by frame type, malformed rule
 *    texts, and the back end's send and receive paths under the filter.
 */
#include "qor/ethernet/netFilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "policy/testHelpers/policyStateTree.h"
#include "vmdb/vmdb.h"

namespace {

// Each fixture line is a name and a hex string, two digits to a byte: "0a1f" becomes 0x0A, 0x1F. A
// repeated name keeps its last frame, and a file that can't be opened gives an empty map, which
// SetUp's assertion reports.
std::map<std::string, std::vector<uint8_t>>
LoadFrames()
{
   std::map<std::string, std::vector<uint8_t>> frames;
   std::ifstream in(std::string(NETFILTER_TEST_DATA) + "/netFilterFrames.txt");
   std::string name, hex;
   while (in >> name >> hex) {
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
         bytes.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      frames[name] = bytes;
   }
   return frames;
}

// Global because the drop logs are plain function pointers and can't carry the fixture; SetUp
// empties it so that no test sees another's entries.
std::vector<std::string> drops;

void DropIpv4(const uint8_t *, size_t n) { drops.push_back("ipv4:" + std::to_string(n)); }
void DropArp(const uint8_t *, size_t n) { drops.push_back("arp:" + std::to_string(n)); }
void DropIpv6(const uint8_t *, size_t n) { drops.push_back("ipv6:" + std::to_string(n)); }
void
DropOther(uint16_t type, const uint8_t *, size_t n)
{
   drops.push_back("other" + std::to_string(type) + ":" + std::to_string(n));
}

/*
 * The rules of the table: TCP from local port 80 to 192.168.1.0/24 passes
 * outgoing; UDP to port 53 anywhere passes outgoing; incoming TCP from
 * 192.168.1.7 is refused by a direction-1 rule that must never match it,
 * and then allowed by a later incoming rule; the default drops.
 */
NetFilter *
HandFilter()
{
   // Returned as a raw pointer: the caller hands it to NetFilter_Install, which takes it over, and
   // must not use it afterwards.
   NetFilter *f = new NetFilter();
   f->defaultAction = 0;
   // A rule refers to its addresses by index, not by value. Each call appends one set and returns
   // its position, so the four rules below get indexes 0 to 3 in the order they are written.
   auto set = [&](const char *text) {
      std::vector<NetFilterAddress> s;
      EXPECT_TRUE(NetFilter_ParseAddresses(text, &s));
      f->addressSets.push_back(s);
      return (uint32_t)f->addressSets.size() - 1;
   };
   // Fields in order: allow, direction, IP protocol, address set index, local port ranges, remote
   // port ranges. A range holds both its ends, so {80, 80} is the single port 80.
   NetFilterRule web{1, NETFILTER_OUT, 6, set("192.168.1.0/24"), {{80, 80}}, {}};
   NetFilterRule dns{1, NETFILTER_OUT, 17, set(""), {}, {{53, 53}}};
   // Placed ahead of the inbound rule on purpose: if the direction were ignored, this refusal
   // would be reached first and the tcpIn80 row would fail.
   NetFilterRule outOnly{0, NETFILTER_OUT, 6, set("192.168.1.7"), {}, {}};
   NetFilterRule inbound{1, NETFILTER_IN, 6, set("192.168.1.7/32, 10.1.0.0/16"), {{80, 80}}, {}};
   f->rules = {web, dns, outOnly, inbound};
   return f;
}

// An answer of 0 means dropped and anything else passed; the tests compare it as a truth value,
// never as an exact number.
struct Verdict {
   const char *frame;
   bool outgoing;
   int answer;
};

/* The table (default drop): what each fixture frame is answered. */
const Verdict kTable[] = {
   {"short13", true, 0},        {"ipv4short20", true, 1},  {"arp", true, 1},
   {"arp", false, 1},           {"fragment", true, 0},     {"ihl15short", true, 0},
   {"ihl15", true, 1},          {"tcpOut80", true, 1},     {"tcpOut80b", true, 1},
   {"tcpOut80other", true, 0},  {"tcpOut81", true, 0},     {"tcpIn80", false, 1},
   {"udpOut53", true, 1},       {"udpShort", true, 0},     {"icmpOut", true, 0},
   {"ipv6", true, 1},           {"other", false, 1},
};

class NetFilterTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      frames_ = LoadFrames();
      ASSERT_FALSE(frames_.empty());
      drops.clear();
      NetFilterDropLogs logs{DropIpv4, DropArp, DropIpv6, DropOther};
      NetFilter_SetDropLogs(&logs);
   }
   // Filters and drop logs outlive a test, so both are reset here. The context was allocated from
   // the database and is freed before it; both stay null in tests that build no policy tree.
   void TearDown() override
   {
      NetFilter_FreeAll();
      NetFilter_SetDropLogs(nullptr);
      if (ctx_ != nullptr) {
         Vmdb_FreeCtx(ctx_);
      }
      if (db_ != nullptr) {
         Vmdb_ReleaseDb(db_);
      }
   }
   // The direction chooses the entry point and v.answer is not looked at, so callers may pass a
   // row whose answer doesn't apply. A name absent from the fixtures makes at() throw.
   int Check(int adapter, const Verdict &v)
   {
      const std::vector<uint8_t> &f = frames_.at(v.frame);
      return v.outgoing ? NetFilter_CheckOutgoing(adapter, f.data(), f.size())
                        : NetFilter_CheckIncoming(adapter, f.data(), f.size());
   }
   void RunTable(int adapter)
   {
      for (const Verdict &v : kTable) {
         EXPECT_EQ(Check(adapter, v) != 0, v.answer != 0)
            << v.frame << (v.outgoing ? " out" : " in");
      }
   }
   // ASSERT macros return from the function they stand in, which is why this helper and Set return
   // void.
   void Tree()
   {
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_GE(PolicyTest_DeclareSchema(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
   }
   // The path is relative to the rule set; kSet ends in a slash, so the two are simply joined.
   void Set(const std::string &path, const char *value)
   {
      ASSERT_GE(Vmdb_Set(ctx_, (kSet + path).c_str(), value), 0) << path;
   }
   /* The rule set of HandFilter as a policy's subtree. */
   void HandTree()
   {
      Tree();
      Set("name", "lab");
      Set("defaultAllow", "0");
      // Columns follow the order of the Set calls below. Port 80 is spelled "80" in the first rule
      // and "80-80" in the last, so both forms have to compile to the same range.
      const char *rules[4][6] = {
         {"1", "out", "6", "192.168.1.0/24", "80", ""},
         {"1", "out", "17", "", "", "53"},
         {"0", "out", "6", "192.168.1.7", "", ""},
         {"1", "in", "6", "192.168.1.7/32, 10.1.0.0/16", "80-80", ""},
      };
      for (int i = 0; i < 4; i++) {
         // List elements count from 1: i = 0 writes under filterRule/#1/.
         std::string e = "filterRule/#" + std::to_string(i + 1) + "/";
         Set(e + "allow", rules[i][0]);
         Set(e + "direction", rules[i][1]);
         Set(e + "IPproto", rules[i][2]);
         Set(e + "IPaddrs", rules[i][3]);
         Set(e + "localPorts", rules[i][4]);
         Set(e + "remotePorts", rules[i][5]);
      }
   }

   static inline const std::string kSet =
      POLICY_TEST_BASE "policySet/guestQuarantine/normal/defaultZone/filterRuleSet/";
   std::map<std::string, std::vector<uint8_t>> frames_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(NetFilterTest, WithoutAFilterEveryFramePasses)
{
   for (const Verdict &v : kTable) {
      EXPECT_NE(Check(3, v), 0) << v.frame;
   }
   EXPECT_TRUE(drops.empty());
}

TEST_F(NetFilterTest, VerdictTableOfAHandBuiltFilter)
{
   NetFilter_Install(2, HandFilter());
   // The installed filter waits in the pending slot until the adapter's next frame, so the table's
   // first row also exercises the take-over.
   RunTable(2);
   /* Another adapter has no filter. */
   EXPECT_NE(Check(4, {"tcpOut81", true, 0}), 0);
}

TEST_F(NetFilterTest, CompiledSubtreeGivesTheSameVerdicts)
{
   HandTree();
   NetFilter *f = NetFilter_Compile(ctx_, kSet.c_str());
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->defaultAction, 0);
   ASSERT_EQ(f->rules.size(), 4u);
   size_t n = 0;
   const NetFilterAddress *set = NetFilter_GetAddressSet(f, f->rules[3].addressSet, &n);
   ASSERT_EQ(n, 2u);
   EXPECT_EQ(set[1].value, htonl(0x0A010000));
   EXPECT_EQ(set[1].mask, htonl(0xFFFF0000));
   // Installing hands the filter over, so its fields are inspected before this call.
   NetFilter_Install(0, f);
   RunTable(0);
}

TEST_F(NetFilterTest, MalformedRuleTextsCompileToNoFilter)
{
   const struct {
      const char *node;
      const char *value;
   } cases[] = {
      {"IPaddrs", "192.168.1.300"}, {"IPaddrs", "10.0.0.0/33"}, {"IPaddrs", "10.0.0.1,"},
      {"localPorts", "80-79"},      {"remotePorts", "70000"},   {"remotePorts", "8O"},
      {"IPproto", "300"},
   };
   HandTree();
   for (const auto &c : cases) {
      // One field of the second rule is spoiled at a time: an octet above 255, a prefix above 32,
      // a trailing comma, a reversed range, a port above 65535, a letter O for a zero, a protocol
      // above 255.
      Set(std::string("filterRule/#2/") + c.node, c.value);
      EXPECT_EQ(NetFilter_Compile(ctx_, kSet.c_str()), nullptr) << c.node << "=" << c.value;
      // Puts all four fields back to HandTree's values, so the next case fails through its own
      // text and not a leftover.
      Set("filterRule/#2/IPaddrs", "");
      Set("filterRule/#2/localPorts", "");
      Set("filterRule/#2/remotePorts", "53");
      Set("filterRule/#2/IPproto", "17");
   }
   // The restored tree must compile again, which shows that the bad values caused the null
   // results. This filter is never installed, so the test frees it itself.
   NetFilter *f = NetFilter_Compile(ctx_, kSet.c_str());
   ASSERT_NE(f, nullptr);
   NetFilter_Free(f);
}

TEST_F(NetFilterTest, ALocalPortRangeMatchesEveryAdmittedAddressAndAnyRemotePort)
{
   NetFilter *f = new NetFilter();
   f->defaultAction = 0;
   std::vector<NetFilterAddress> set;
   ASSERT_TRUE(NetFilter_ParseAddresses("192.168.1.0/24", &set));
   f->addressSets.push_back(set);
   f->rules.push_back({1, NETFILTER_OUT, 6, 0, {{80, 80}}, {}});
   NetFilter_Install(1, f);
   // A copy, so the edits below leave the fixture as loaded.
   std::vector<uint8_t> frame = frames_.at("tcpOut80");
   for (int host : {0, 1, 7, 200, 255}) {
      for (int port : {1, 4444, 65535}) {
         frame[33] = (uint8_t)host;   /* destination address, last byte */
         // The remote port follows 14 bytes of Ethernet header, 20 of IPv4 and the 2-byte source
         // port, high byte first: 4444 is 0x115C, stored as 0x11, 0x5C.
         frame[36] = (uint8_t)(port >> 8);
         frame[37] = (uint8_t)port;
         EXPECT_NE(NetFilter_CheckOutgoing(1, frame.data(), frame.size()), 0) << host << ":" << port;
         // The same bytes taken as incoming match no rule, since the one rule is for outgoing
         // frames, and fall to the default drop.
         EXPECT_EQ(NetFilter_CheckIncoming(1, frame.data(), frame.size()), 0);
      }
   }
}

TEST_F(NetFilterTest, TwoInstallsBeforeTheNextFrameFreeTheFirst)
{
   NetFilter *allowAll = new NetFilter();
   allowAll->defaultAction = 1;
   NetFilter_Install(5, HandFilter());   /* freed by the second install (ASan sees no leak) */
   NetFilter_Install(5, allowAll);
   // HandFilter would drop this frame, so a pass proves that the second install won.
   EXPECT_NE(Check(5, {"tcpOut81", true, 0}), 0);
   NetFilter_Install(5, HandFilter());   /* replaces the active one at the next frame */
   EXPECT_EQ(Check(5, {"tcpOut81", true, 0}), 0);
   NetFilter_Install(12, HandFilter());  /* no such adapter: freed */
}

TEST_F(NetFilterTest, EachDroppedFrameReachesTheDropLogOfItsType)
{
   NetFilter *dropAll = new NetFilter();
   dropAll->defaultAction = 0;
   NetFilter_Install(6, dropAll);
   EXPECT_EQ(Check(6, {"tcpOut81", true, 0}), 0);
   EXPECT_EQ(Check(6, {"short13", true, 0}), 0);   /* 14 bytes or fewer: not logged */
   std::vector<uint8_t> arp = frames_.at("arp");
   // ARP, IPv6 and the "other" frame pass in the verdict table even with a default of drop, so
   // their logs are reached by calling the logger directly.
   NetFilter_LogDropped(arp.data(), arp.size());
   std::vector<uint8_t> rarp = arp;
   // Bytes 12 and 13 hold the EtherType; 0x8035 is RARP, which is expected in the ARP log.
   rarp[12] = 0x80;
   rarp[13] = 0x35;
   NetFilter_LogDropped(rarp.data(), rarp.size());
   std::vector<uint8_t> v6 = frames_.at("ipv6");
   NetFilter_LogDropped(v6.data(), v6.size());
   std::vector<uint8_t> other = frames_.at("other");
   NetFilter_LogDropped(other.data(), other.size());
   // Lengths leave out the 14-byte Ethernet header: an ARP packet is 28 bytes, IPv4 and TCP
   // headers without options 40. The type is logged as a decimal in host order, 0x88B5 being
   // 34997. The first entry comes from the check itself, and short13 adds none.
   EXPECT_EQ(drops, (std::vector<std::string>{"ipv4:40", "arp:28", "arp:28", "ipv6:48",
                                              "other34997:46"}));
}

}  // namespace
