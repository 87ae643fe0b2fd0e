/*
 * vmdbPath_test.cpp --
 *
 *    Tests of the VMDB path strings: joining, relative paths (plain and
 *    reference-target forms), parents and names, schema paths, element
 *    tests, patterns, index texts, and the 253-character limit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

struct Case {
   const char *a;
   const char *b;
   VmdbError status;
   const char *out;
};

} // namespace

TEST(VmdbPath, JoinTable)
{
   const Case cases[] = {
      {"/a/b/", "../../x", 0, "/x/"},
      {"/a/b/", "./x", 0, "/a/b/./x/"},
      {"/a/b/", "..", 0, "/a/"},
      {"/a/b/", "../", 0, "/a/"},
      {"/a/b/", "", 0, "/a/b/"},
      {"/a/b/", "c/d", 0, "/a/b/c/d/"},
      {"/a/b/", "c/d/", 0, "/a/b/c/d/"},
      {"/a/b", "c", 0, "/a/b/c/"},
      {"/a/b/", "/abs", 0, "/abs/"},
      {"/a/b/", "/abs/", 0, "/abs/"},
      {"/a/b/", "..x", 0, "/a/b/..x/"},
      {"/a/b/", "../x/../y", 0, "/a/x/../y/"},
      {"/", "..", VMDB_E_BAD_PATH, nullptr},
      {"/a/", "../..", VMDB_E_BAD_PATH, nullptr},
      {"/", "#1/x", 0, "/#1/x/"},
      /* No node has an empty name: a doubled '/' (an element path and "/key") is one. */
      {"/a/b/", "/a/#1//key", 0, "/a/#1/key/"},
      {"/a/b/", "#1//key//", 0, "/a/b/#1/key/"},
      {"/a/b/", "..//x", 0, "/a/x/"},
      {"/a/b/", "//", 0, "/"},
   };
   for (const Case &c : cases) {
      char out[VMDB_PATH_SIZE] = "untouched";
      EXPECT_EQ(Vmdb_MakeAbsPath(c.a, c.b, out), c.status) << c.a << " + " << c.b;
      if (c.out != nullptr) {
         EXPECT_STREQ(out, c.out) << c.a << " + " << c.b;
      }
   }
}

TEST(VmdbPath, AClimbAndItsRestGiveWhatTheJoinGives)
{
   const std::string longName(240, 'n');
   const std::string longBase = "/a/b/" + longName + "/";
   struct ClimbCase {
      std::string base;
      std::string rel;
      bool climbs;   /* whether the climb takes it */
   } cases[] = {
      {"/a/b/c/", "../../x/", true},
      {"/a/b/c/", "../", true},
      {"/a/b/c/", "../..", true},
      {"/a/b/c/", "x/y/", true},
      {"/a/b/c/", "", true},
      {"/vm/#1/qor/req/#a/val/n/", "../../../../val/", true},
      {"/a/#1/b/", "../#2/b/", true},
      {"/a/b/c/", "..//x/", false},     /* the join makes the '/' one */
      {"/a/b/c/", "../x", false},       /* the join adds the final '/' */
      {"/a/b/c/", "../x//y/", false},   /* the join makes the '/' one */
      {"/a/b/c/", "/abs/", false},
      {"/a/b/c", "x/", false},
      {"/a/", "../../x/", false},       /* above the root: the join fails */
      {longBase, "../" + longName + "0123456789/", false},   /* too long: the join fails */
      {longBase, "0123456789/", false},
      {longBase, "../" + longName + "/", true},
   };
   for (const ClimbCase &c : cases) {
      size_t keep = 0;
      const char *rest = nullptr;
      bool climbs = VmdbPathClimb(c.base.c_str(), c.base.size(), c.rel.c_str(), &keep, &rest);
      EXPECT_EQ(climbs, c.climbs) << c.base << " + " << c.rel;
      if (climbs) {
         char joined[VMDB_PATH_SIZE];
         ASSERT_EQ(VmdbPathJoin(c.base.c_str(), c.rel.c_str(), joined), 0) << c.base << " + " << c.rel;
         EXPECT_EQ(c.base.substr(0, keep) + rest, joined) << c.base << " + " << c.rel;
      }
   }
}

TEST(VmdbPath, JoinIntoTheBufferOfThePath)
{
   char buf[VMDB_PATH_SIZE] = "../c";
   ASSERT_EQ(Vmdb_MakeAbsPath("/a/b/", buf, buf), 0);
   EXPECT_STREQ(buf, "/a/c/");
}

TEST(VmdbPath, JoinIntoTheBufferOfTheBase)
{
   const Case cases[] = {
      {"/a/b/", "c/d", 0, "/a/b/c/d/"},
      {"/a/b", "c", 0, "/a/b/c/"},
      {"/a/b/", "../c", 0, "/a/c/"},
      {"/a/b/", "", 0, "/a/b/"},
   };
   for (const Case &c : cases) {
      char buf[VMDB_PATH_SIZE];
      strcpy(buf, c.a);
      ASSERT_EQ(Vmdb_MakeAbsPath(buf, c.b, buf), c.status) << c.a << " + " << c.b;
      EXPECT_STREQ(buf, c.out) << c.a << " + " << c.b;
   }
}

TEST(VmdbPath, ARelativeJoinAtTheLimit)
{
   VmdbLogCapture log;
   /* base (201 characters with its final '/') + rel + the final '/' the join adds. */
   const std::string base = "/" + std::string(199, 'b') + "/";
   struct LimitCase {
      std::string base;
      std::string rel;
      bool fits;
   } cases[] = {
      {base, std::string(51, 'c'), true},           /* 253 */
      {base, std::string(52, 'c'), false},          /* 254 */
      {base, std::string(51, 'c') + "/", true},     /* 253, its own final '/' */
      {base, std::string(52, 'c') + "/", false},    /* 254 */
      {base.substr(0, 200), std::string(51, 'c'), true},    /* the base's '/' added: 253 */
      {base.substr(0, 200), std::string(52, 'c'), false},
      /* 254 before one '/' of the two goes, which is what the limit is checked on. */
      {base, "c//" + std::string(50, 'c'), false},
   };
   for (const LimitCase &c : cases) {
      char out[VMDB_PATH_SIZE] = "untouched";
      VmdbError err = Vmdb_MakeAbsPath(c.base.c_str(), c.rel.c_str(), out);
      if (c.fits) {
         ASSERT_EQ(err, 0) << c.rel.size();
         std::string expected = c.base + (c.base.back() == '/' ? "" : "/") + c.rel;
         if (expected.back() != '/') {
            expected += "/";
         }
         EXPECT_EQ(std::string(out), expected);
      } else {
         EXPECT_EQ(err, VMDB_E_BAD_PATH) << c.rel.size();
         EXPECT_STREQ(out, "untouched");
      }
   }
}

TEST(VmdbPath, PathsLongerThan253CharactersAreInvalid)
{
   VmdbLogCapture log;
   char out[VMDB_PATH_SIZE];
   std::string ok = "/" + std::string(251, 'a') + "/";      /* 253 characters */
   EXPECT_EQ(Vmdb_MakeAbsPath("/", ok.c_str(), out), 0);
   EXPECT_EQ(std::string(out), ok);
   std::string tooLong = "/" + std::string(252, 'a') + "/"; /* 254 characters */
   EXPECT_EQ(Vmdb_MakeAbsPath("/", tooLong.c_str(), out), VMDB_E_BAD_PATH);
   /* 253 characters without the final '/' grow to 254. */
   std::string noSlash = "/" + std::string(252, 'a');
   EXPECT_EQ(Vmdb_MakeAbsPath("/", noSlash.c_str(), out), VMDB_E_BAD_PATH);
   /* A relative join that outgrows the limit. */
   std::string base = "/" + std::string(200, 'b') + "/";
   EXPECT_EQ(Vmdb_MakeAbsPath(base.c_str(), std::string(60, 'c').c_str(), out), VMDB_E_BAD_PATH);
   EXPECT_EQ(Vmdb_GetSchemaPath(std::string(300, '/').c_str(), out), VMDB_E_BAD_PATH);
   EXPECT_TRUE(log.Has("Vmdb_MakeAbsPath failed: "));
   EXPECT_TRUE(log.Has("(Invalid path)"));
}

TEST(VmdbPath, RelativePaths)
{
   const Case cases[] = {
      {"/a/b/c/", "/a/x/", 0, "../b/c/"},
      {"/a/b/", "/a/b/", 0, ""},
      {"/a/b/c/", "/a/b/", 0, "c/"},
      {"/x/", "/a/b/", 0, "../../x/"},
      {"rel/x", "/a/", 0, "rel/x"},
      {"/a/", nullptr, 0, "/a/"},
      {"/ab/", "/a/", 0, "../ab/"},
   };
   for (const Case &c : cases) {
      char out[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_MakeRelPath(c.a, c.b, out), c.status) << c.a;
      EXPECT_STREQ(out, c.out) << c.a << " rel " << (c.b ? c.b : "null");
   }
   char out[VMDB_PATH_SIZE];
   ASSERT_EQ(VmdbPathMakeRel("/a/c/", "/a/c/", out, true), 0);
   EXPECT_STREQ(out, "../c/");
   ASSERT_EQ(VmdbPathMakeRel("/a/", "/a/c/", out, true), 0);
   EXPECT_STREQ(out, "../../a/");
   ASSERT_EQ(VmdbPathMakeRel("/a/b/", "/a/c/", out, true), 0);
   EXPECT_STREQ(out, "../b/");
   /* Many levels up from a deep base outgrow the limit. */
   std::string deep;
   for (int i = 0; i < 120; i++) {
      deep += "/d";
   }
   deep += "/";
   EXPECT_EQ(Vmdb_MakeRelPath("/x/", deep.c_str(), out), VMDB_E_BAD_PATH);
}

TEST(VmdbPath, ParentsNamesAndSchemaPaths)
{
   char out[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetParent("/a/b/", out), 0);
   EXPECT_STREQ(out, "/a/");
   ASSERT_EQ(Vmdb_GetParent("/a/", out), 0);
   EXPECT_STREQ(out, "/");
   EXPECT_EQ(Vmdb_GetParent("/", out), VMDB_E_BAD_PATH);
   EXPECT_EQ(Vmdb_GetParent("a/b/", out), VMDB_E_BAD_PATH);
   ASSERT_EQ(Vmdb_GetNodeName("/a/bc/", out), 0);
   EXPECT_STREQ(out, "bc");
   ASSERT_EQ(Vmdb_GetNodeName("/a/#1f", out), 0);
   EXPECT_STREQ(out, "#1f");
   EXPECT_EQ(Vmdb_GetNodeName("/", out), VMDB_E_BAD_PATH);

   const Case schema[] = {
      {"/vm/#3f/cfg/", nullptr, 0, "/vm/#/cfg/"},
      {"/vm/#a1/cfg/", nullptr, 0, "/vm/#/cfg/"},
      {"/cmd/##1_5/op/", nullptr, 0, "/cmd/##/op/"},
      {"/vm/#/x/", nullptr, 0, "/vm/#/x/"},
      {"/a#b/", nullptr, 0, "/a#b/"},
      {"/a#b/#7/c#/##x/", nullptr, 0, "/a#b/#/c#/##/"},
      {"/vm/#1/dev/#12/class/#", nullptr, 0, "/vm/#/dev/#/class/#"},
      {"/vm//#1//x", nullptr, 0, "/vm//#//x"},
      {"#1/a/", nullptr, 0, "#/a/"},
      {"/", nullptr, 0, "/"},
   };
   for (const Case &c : schema) {
      ASSERT_EQ(Vmdb_GetSchemaPath(c.a, out), 0);
      EXPECT_STREQ(out, c.out);
   }
}

TEST(VmdbPath, ElementTestsAndPatterns)
{
   EXPECT_TRUE(Vmdb_IsArrayElement("/vm/#1/"));
   EXPECT_TRUE(Vmdb_IsArrayElement("/vm/##2"));
   EXPECT_FALSE(Vmdb_IsArrayElement("/vm/#1/x/"));
   EXPECT_TRUE(Vmdb_IsLocalArrayElement("/cmd/##2/"));
   EXPECT_FALSE(Vmdb_IsLocalArrayElement("/cmd/#2/"));
   EXPECT_TRUE(Vmdb_PathIsConcrete(nullptr));
   EXPECT_TRUE(Vmdb_PathIsConcrete(""));
   EXPECT_TRUE(Vmdb_PathIsConcrete("/vm/#1/##a/"));
   EXPECT_FALSE(Vmdb_PathIsConcrete("/vm/#/x/"));
   EXPECT_FALSE(Vmdb_PathIsConcrete("/vm/##/"));

   char out[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_MatchPathPattern("/vm/#3/cfg/x/", "/vm/#/cfg/", out), 0);
   EXPECT_STREQ(out, "/vm/#3/cfg/");
   ASSERT_EQ(Vmdb_MatchPathPattern("/cmd/##1_2/op/", "/cmd/##", out), 0);
   EXPECT_STREQ(out, "/cmd/##1_2/");
   EXPECT_EQ(Vmdb_MatchPathPattern("/cmd/##1_2/", "/cmd/#/", out), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_MatchPathPattern("/vm/x/", "/vm/#/", out), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_MatchPathPattern("/vm/", "/vm/#/", out), VMDB_E_INVALID_ARG);
}

TEST(VmdbPath, IndexTexts)
{
   char out[32];
   ASSERT_EQ(Vmdb_FormatIndex(out, sizeof out, 0x1f), 0);
   EXPECT_STREQ(out, "1f");
   ASSERT_EQ(Vmdb_FormatIndex(out, sizeof out, 0xffffffffffffffffull), 0);
   EXPECT_STREQ(out, "ffffffffffffffff");
   EXPECT_EQ(Vmdb_FormatIndex(out, 2, 0x100), VMDB_E_BUFFER_TOO_SMALL);
   EXPECT_EQ(Vmdb_ParseIndex("1f"), 0x1fu);
   EXPECT_EQ(Vmdb_ParseIndex("ffffffffffffffff"), 0xffffffffffffffffull);
   EXPECT_EQ(Vmdb_ParseIndex(nullptr), 0u);
}
