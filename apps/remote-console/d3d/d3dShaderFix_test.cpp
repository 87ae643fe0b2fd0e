/*
 * d3dShaderFix_test.cpp --
 *
 *    The shader repair against token streams built by hand from the
 *    layout of the version, instruction, destination and source tokens.
 */
#include "remote-console/d3d/d3dShaderFix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kEnd = 0x0000FFFF;

uint32_t
Ps(uint32_t major, uint32_t minor)
{
   return 0xFFFF0000u | major << 8 | minor;
}
uint32_t
Vs(uint32_t major, uint32_t minor)
{
   return 0xFFFE0000u | major << 8 | minor;
}
/* A register token: type split over bits 28-30 and 11-12, number, and bits 16.. (mask or swizzle). */
uint32_t
Reg(uint32_t type, uint32_t number, uint32_t high)
{
   return 0x80000000u | (type & 7) << 28 | ((type >> 3) & 3) << 11 | number | high << 16;
}
uint32_t
Dst(uint32_t type, uint32_t number, uint32_t mask = 0xF)
{
   return Reg(type, number, mask);
}
uint32_t
Src(uint32_t type, uint32_t number, uint32_t swizzle = 0xE4)
{
   return Reg(type, number, swizzle);
}

std::vector<uint32_t>
Fix(const std::vector<uint32_t> &in, bool *ok = nullptr)
{
   uint32_t *out = nullptr, n = 0;
   bool done = ShaderFix(in.data(), (uint32_t)in.size(), &out, &n);
   if (ok != nullptr) {
      *ok = done;
   }
   if (!done) {
      return {};
   }
   std::vector<uint32_t> v(out, out + n);
   free(out);
   return v;
}

TEST(ShaderFix, PixelShader10IsRaisedTo11)
{
   std::vector<uint32_t> out = Fix({Ps(1, 0), 1, Dst(0, 0), Src(3, 0), kEnd});
   ASSERT_EQ(5u, out.size());
   EXPECT_EQ(Ps(1, 1), out[0]);
   EXPECT_EQ(Vs(1, 0), Fix({Vs(1, 0), kEnd})[0]);
}

std::vector<uint32_t>
Arithmetic(uint32_t version, uint32_t n)
{
   std::vector<uint32_t> s = {version};
   for (uint32_t i = 0; i < n; i++) {
      s.insert(s.end(), {2, Dst(0, 1), Src(0, 2), Src(2, 0)});
   }
   s.push_back(kEnd);
   return s;
}

TEST(ShaderFix, PixelShader20BeyondItsLimitsIsRaisedTo21)
{
   EXPECT_EQ(Ps(2, 1), Fix(Arithmetic(Ps(2, 0), 65))[0]);
   EXPECT_EQ(Ps(2, 0), Fix(Arithmetic(Ps(2, 0), 64))[0]);
   EXPECT_EQ(Ps(3, 0), Fix(Arithmetic(Ps(3, 0), 65))[0]);
   struct Case {
      std::vector<uint32_t> stream;
      uint32_t version;
   } cases[] = {
      {{Ps(2, 0), 1, Dst(0, 12), Src(0, 0), kEnd}, Ps(2, 1)},          /* temp 12 */
      {{Ps(2, 0), 1, Dst(0, 11), Src(0, 0), kEnd}, Ps(2, 0)},          /* temp 11 */
      {{Ps(2, 0), 1, Dst(0, 0), Src(0, 0, 0x1B), kEnd}, Ps(2, 0)},     /* wzyx */
      {{Ps(2, 0), 1, Dst(0, 0), Src(0, 0, 0x4E), kEnd}, Ps(2, 1)},     /* zwxy */
      {{Ps(2, 0), 25, Src(0, 0), kEnd}, Ps(2, 1)},                      /* opcode 25 */
      {{Ps(2, 0), 1 | 0x10000000, Dst(0, 0), Src(0x13, 0), Src(0, 1), kEnd}, Ps(2, 1)},
      {{Vs(2, 0), 1, Dst(0, 12), Src(0, 0, 0x4E), kEnd}, Vs(2, 0)},   /* not for vertex */
      {{Vs(2, 0), 41, Src(0, 0), Src(0, 1), kEnd}, Vs(2, 1)},
   };
   for (const Case &c : cases) {
      bool ok = false;
      std::vector<uint32_t> out = Fix(c.stream, &ok);
      ASSERT_TRUE(ok);
      EXPECT_EQ(c.version, out[0]) << std::hex << c.stream[1];
   }
   uint32_t v = Ps(2, 0);
   EXPECT_TRUE(Shader_UpgradePs20(&v));
   EXPECT_EQ(Ps(2, 1), v);
   EXPECT_FALSE(Shader_UpgradePs20(&v));
}

TEST(ShaderFix, RelativeAddressingByVersion)
{
   /* Pixel 2.0: cleared in sources, and no address token follows. */
   std::vector<uint32_t> ps = Fix({Ps(2, 0), 1, Dst(0, 0), Src(2, 3) | 0x2000, kEnd});
   EXPECT_EQ(Src(2, 3), ps[3]);
   /* Vertex 3.0: kept, and the address token after it is repaired too. */
   uint32_t address = (Src(3, 0, 0x00) & 0x7FFFFFFF) | 0xC000;
   std::vector<uint32_t> vs = Fix({Vs(3, 0), 1, Dst(0, 0) | 0x2000, Src(3, 0, 0), Src(2, 3) | 0x2000,
                                   address, kEnd});
   ASSERT_EQ(7u, vs.size());
   EXPECT_EQ(Dst(0, 0) | 0x2000, vs[2]);
   EXPECT_EQ(Src(3, 0, 0), vs[3]);   /* the destination's address token, full mask */
   EXPECT_EQ(Src(2, 3) | 0x2000, vs[4]);
   EXPECT_EQ(Src(3, 0, 0x00), vs[5]);   /* bit 31 set, bits 14-15 cleared */
   EXPECT_EQ(kEnd, vs[6]);
}

TEST(ShaderFix, InstructionBitsCoIssueAndPredication)
{
   struct Case {
      uint32_t version, instruction, fixed;
   } cases[] = {
      {Ps(1, 1), 1 | 0x40000000, 1 | 0x40000000},                 /* co-issue below 2.0 */
      {Ps(2, 0), 1 | 0x40000000, 1},
      {Ps(1, 4), 1 | 0x03000000 | 0x20000000, 1},                   /* length and bit 29 */
      {Vs(2, 0), 1 | 0x03000000 | 0x80000000, 1 | 0x03000000},
   };
   for (const Case &c : cases) {
      std::vector<uint32_t> out = Fix({c.version, c.instruction, Dst(0, 0), Src(0, 1), kEnd});
      ASSERT_EQ(5u, out.size());
      EXPECT_EQ(c.fixed, out[1]) << std::hex << c.version;
   }
   /* A predicated instruction carries the predicate after its destination. */
   std::vector<uint32_t> p =
      Fix({Vs(2, 1), 1 | 0x10000000, Dst(0, 0), Src(0x13, 0) & 0x7FFFFFFF, Src(0, 1), kEnd});
   ASSERT_EQ(6u, p.size());
   EXPECT_EQ(Src(0x13, 0), p[3]);
   EXPECT_EQ(kEnd, p[5]);
   /* Write masks limited to xyz and xy; shifts cleared above pixel 1.x. */
   EXPECT_EQ(Dst(0, 0, 0x7), Fix({Vs(2, 0), 21, Dst(0, 0), Src(0, 1), Src(2, 0), kEnd})[2]);
   EXPECT_EQ(Dst(0, 0, 0x3), Fix({Vs(2, 0), 24, Dst(0, 0), Src(0, 1), Src(2, 0), kEnd})[2]);
   EXPECT_EQ(Dst(0, 0), Fix({Ps(2, 0), 1, Dst(0, 0) | 0x0F000000, Src(0, 1), kEnd})[2]);
   EXPECT_EQ(Dst(0, 0) | 0x0F000000, Fix({Ps(1, 1), 1, Dst(0, 0) | 0x0F000000, Src(0, 1), kEnd})[2]);
   /* Source modifiers of texture registers are dropped in pixel 1.x. */
   EXPECT_EQ(Src(3, 0), Fix({Ps(1, 4), 1, Dst(0, 0), Src(3, 0) | 0x01000000, kEnd})[3]);
   EXPECT_EQ(Src(2, 0) | 0x01000000, Fix({Ps(1, 4), 1, Dst(0, 0), Src(2, 0) | 0x01000000, kEnd})[3]);
}

TEST(ShaderFix, ParameterCountsOfTheOpcodeTable)
{
   /* Clean tokens come out unchanged only when every opcode takes the tokens it should:
      value tokens without bit 31 would gain it if read as registers. */
   const uint32_t one = 0x3F800000, two = 0x40000000;
   std::vector<uint32_t> vs = {
      Vs(3, 0),
      31, 0x80000000, Dst(1, 0),                    /* dcl: declaration, destination */
      81, Dst(2, 0), one, two, one, two,            /* def: four values */
      47, Dst(15, 0), 1,                            /* defb: one value */
      4, Dst(0, 0), Src(1, 0), Src(2, 0), Src(2, 1),   /* mad: three sources */
      8, Dst(0, 1), Src(0, 0), Src(2, 0),           /* dp3: two */
      37, Dst(0, 2), Src(0, 0),                     /* 37: one source from 3.0 */
      93, Dst(0, 3), Src(0, 0), Src(0, 1), Src(0, 2), Src(0, 3),   /* four */
      65, Dst(0, 4),                                /* none */
      27, Src(0, 0), Src(14, 0),                    /* no destination, two */
      38, Src(0, 0),                                /* no destination, one */
      43, 0,                                        /* nothing, then a nop */
      0xFFFE | 2u << 16, one, two,                  /* a comment of two tokens */
      1, Dst(0, 5), Src(0, 4),
      kEnd,
   };
   EXPECT_EQ(vs, Fix(vs));
   std::vector<uint32_t> ps = {
      Ps(1, 3), 66, Dst(3, 0),                      /* tex: no source in 1.3 */
      64, Dst(3, 1),
      1, Dst(0, 0), Src(3, 0), kEnd,
   };
   EXPECT_EQ(ps, Fix(ps));
   std::vector<uint32_t> ps14 = {Ps(1, 4), 66, Dst(0, 0), Src(3, 0), kEnd};
   EXPECT_EQ(ps14, Fix(ps14));
   /* After the end token nothing is read (the rest of the copy stays zero). */
   std::vector<uint32_t> tail = {Vs(2, 0), kEnd, 0x12345678};
   EXPECT_EQ(0u, Fix(tail)[2]);
}

TEST(ShaderFix, StreamsRunningPastTheCountAreRefused)
{
   struct Case {
      std::vector<uint32_t> stream;
      bool ok;
   } cases[] = {
      {{Vs(2, 0), 0xFFFE | 5u << 16, 1, 2}, false},   /* comment past the end */
      {{Vs(2, 0), 0xFFFE | 2u << 16, 1, 2}, true},    /* exactly to the end */
      {{Vs(2, 0), 4, Dst(0, 0), Src(0, 0)}, false},   /* mad short of two sources */
      {{Vs(3, 0), 1, Dst(0, 0), Src(2, 0) | 0x2000}, false},   /* no room for the address */
      {{Vs(2, 0), 81, Dst(2, 0), 1, 2}, false},        /* def short of values */
      {{}, false},
      {{Vs(2, 0), 1, Dst(0, 0), Src(0, 0)}, true},     /* no end token: the count ends it */
   };
   for (const Case &c : cases) {
      bool ok = !c.ok;
      Fix(c.stream, &ok);
      EXPECT_EQ(c.ok, ok) << c.stream.size();
   }
}

}  // namespace
