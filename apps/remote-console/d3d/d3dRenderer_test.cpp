/*
 * d3dRenderer_test.cpp --
 *
 *    The Direct3D 9 renderer's handlers against the recording stand-in's
 *    log: the render-state and texture-state tables with their value
 *    translations, transforms and lights, clears of plain surfaces,
 *    the depth range, the constant flush, the shader retry, queries and
 *    the defaults a new context gets.
 */
#include "remote-console/d3d/d3dRenderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "remote-console/d3d/d3dTestRig.h"

namespace {

// Drives the renderer through its ops table and compares what the recording device logs with the
// exact calls expected. The fixture gives each test a fresh renderer with context 1 already
// defined and an empty log, so the log holds only what the test caused. Many tests also read the
// context's own copies of the state, because a handler has to keep those in step with the device.
// One test needs no fixture: it calls the translation functions directly, and the later tests then
// cover the value changes that the tables alone don't show.
uint32_t
Bits(float f)
{
   uint32_t u;
   memcpy(&u, &f, 4);
   return u;
}

// The base class supplies the device, so its set-up runs before the renderer is created and its
// tear-down after the renderer is gone.
class D3DRendererTest : public d3dtest::D3DTest {
protected:
   void SetUp() override
   {
      D3DTest::SetUp();
      r = D3DRenderer_Create(nullptr, &dev);
      const uint32_t cid = 1;
      r->ops.contextDefine(Self(), &cid);
      ctx = D3DRenderer_Context(r, 1);
      ASSERT_NE(nullptr, ctx);
      // Defining a context logs a long run of default states. Without this clear, counts such as
      // the single SetTransform expected in the transform test would include them.
      PlatD3d9_ClearLog();
   }
   void TearDown() override
   {
      // The renderer destroys its contexts and surfaces here, which needs the base class's device
      // to be still there.
      D3DRenderer_Destroy(r);
      D3DTest::TearDown();
   }
   // The handlers take a Renderer3D pointer, so the cast passes them the renderer's own address
   // under that type.
   Renderer3D *Self() { return reinterpret_cast<Renderer3D *>(r); }
   void States(std::vector<RenderStatePair> pairs)
   {
      r->ops.setRenderState(Self(), 1, (uint32_t)pairs.size(), pairs.data());
   }
   void Textures(std::vector<TextureStateTriple> triples)
   {
      r->ops.setTextureState(Self(), 1, (uint32_t)triples.size(), triples.data());
   }
   /* The log lines of the calls named, in order. */
   static std::vector<std::string> Calls(std::initializer_list<const char *> names)
   {
      std::vector<std::string> out;
      for (const std::string &l : PlatD3d9_Log()) {
         for (const char *n : names) {
            // The space after the name makes this a whole-word match: "SetTexture" must not also
            // pick up "SetTextureStageState". A line that passes the compare has at least
            // strlen(n) characters, so the index stays within the string or on its terminator.
            if (l.compare(0, strlen(n), n) == 0 && l[strlen(n)] == ' ') {
               out.push_back(l);
            }
         }
      }
      return out;
   }
   D3DRenderer *r = nullptr;
   D3DContext *ctx = nullptr;
};

// Position in the expected string is the guest id: id 1 gives 7, id 33 gives 20, and id 31 gives 0
// because nothing corresponds to it. Id 28 gives 35 here, although the handler may send the value
// to state 140 instead, as the next test shows.
TEST(D3DRendererTables, RenderStatesTransformsAndLights)
{
   /* The guest's ids in order as the platform's states (0: ignored). */
   const char *expected =
      "0 7 14 15 26 27 28 29 52 137 143 156 157 57 58 59 36 37 38 154 155 166 158 159 160 34 "
      "139 152 35 8 9 0 19 20 171 22 23 25 56 53 54 55 24 0 0 0 48 168 141 145 146 147 148 60 "
      "142 174 193 185 189 186 187 188 151 175 195 194 0 16 136 128 129 130 131 132 133 134 "
      "135 198 199 200 201 202 203 204 205 161 162 167 170 176 190 191 192 206 207 208 209";
   std::ostringstream got;
   for (uint32_t id = 0; id < 97; id++) {
      got << (id ? " " : "") << D3DRenderer_RenderState(id);
   }
   EXPECT_EQ(expected, got.str());
   // The first id past the table has to give 0 as well, not read beyond it.
   EXPECT_EQ(0u, D3DRenderer_RenderState(97));
   // Guest types 4-11 are the eight texture matrices, 16-23 on the platform. The world matrices
   // are split: type 1 is 256, while types 12-14 are 257-259.
   const uint32_t transforms[15] = {0, 256, 2, 3, 16, 17, 18, 19, 20, 21, 22, 23, 257, 258, 259};
   for (uint32_t t = 0; t < 15; t++) {
      EXPECT_EQ(transforms[t], D3DRenderer_TransformType(t));
   }
   // Guest types 2 and 3 both become the platform's spot light, 2, so the mapping can't be
   // reversed.
   const uint32_t lights[5] = {0, 1, 2, 2, 3};
   for (uint32_t t = 0; t < 5; t++) {
      EXPECT_EQ(lights[t], D3DRenderer_LightType(t));
   }
   /* Texture-state names 2-29: stage states (s) and sampler states (p). */
   const char *targets = "s1 s2 s3 s4 s5 s6 p1 p2 p7 p5 p6 p4 s11 s24 s11 s7 s8 s9 s10 p9 p8 "
                         "p10 p3 p11 s22 s23 s26 s27";
   // Names 14 and 16 both end at stage state 11, since the coordinate index and the coordinate
   // generation share one platform value. Name 1 is left out because it binds a texture and is no
   // state.
   std::ostringstream names;
   for (uint32_t n = 2; n <= 29; n++) {
      bool stage = false;
      uint32_t t = D3DRenderer_TextureTarget(n, &stage);
      names << (n > 2 ? " " : "") << (stage ? "s" : "p") << t;
   }
   EXPECT_EQ(targets, names.str());
}

// Fog packs two fields: 0x00010002 has function 2 in the low half and 1 in the high half, which
// selects state 140; other high halves here select 35. The alpha reference arrives as float bits
// and is scaled to a byte: 0.5 * 255 = 127.5, cut to 127. Blend factors 12 and 13 become 14 and
// 15, and 14 is skipped.
TEST_F(D3DRendererTest, RenderStateValuesAreTranslated)
{
   struct Case {
      uint32_t id, value;
      const char *line;   /* NULL: skipped */
   } cases[] = {
      {1, 5, "SetRenderState 7 1"},
      {28, 0x00010002, "SetRenderState 140 2"},   /* vertex fog */
      {28, 0x00020003, "SetRenderState 35 3"},    /* table fog */
      {28, 0x00000009, "SetRenderState 35 0"},    /* an unknown function */
      {29, 0x00050003, "SetRenderState 8 3"},
      {32, 11, "SetRenderState 19 11"},
      {33, 12, "SetRenderState 20 14"},
      {94, 13, "SetRenderState 207 15"},
      {95, 14, nullptr},
      {42, Bits(0.5f), "SetRenderState 24 127"},
      {55, 1, "SetRenderState 174 1"},
      {65, Bits(2.2f), "SetRenderState 194 1"},
      {31, 4, nullptr},
      {66, 4, nullptr},
      {97, 4, nullptr},
      {69, 3, "SetRenderState 128 3"},
      {96, 1, "SetRenderState 209 1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.id);
      // The log is emptied per case, but the context is not, so the copies checked after the loop
      // hold what the cases left behind.
      PlatD3d9_ClearLog();
      States({{c.id, c.value}});
      std::vector<std::string> lines = Calls({"SetRenderState"});
      if (c.line == nullptr) {
         EXPECT_TRUE(lines.empty()) << Joined();
      } else {
         EXPECT_EQ(std::vector<std::string>{c.line}, lines);
      }
   }
   // Ids 55 and 65 are also remembered in the context, and a gamma of 1.0 has to switch the sRGB
   // write off again.
   EXPECT_EQ(1u, ctx->scissorEnable);
   EXPECT_EQ(1u, ctx->srgbWrite);
   States({{65, Bits(1.0f)}});
   EXPECT_EQ(0u, ctx->srgbWrite);
}

// Case order matters. The case {2, 14, 3} stores coordinate index 3 for stage 2, and {2, 16, 1}
// then combines it with the generation mode: 0x20000 | 3 = 131075. Flags 0x8007 become 256 for
// projection plus 3 for the three components in mask 7, so 259. Argument 0x21 becomes 0x13, which
// is 19: the selector in the low bits and the modifier above them are translated separately.
TEST_F(D3DRendererTest, TextureStatesWithTheirStagesAndTranslations)
{
   D3DSurface *texture = nullptr;
   SurfaceDefinition def = {SURFACE_FLAG_HINT_TEXTURE, 2, {1, 0, 0, 0, 0, 0}};
   MipSize size = {4, 4, 1};
   // Surface 6 must exist before the binding cases run, because a binding names its texture by
   // surface id.
   r->ops.surfaceDefine(Self(), 6, &def, &size, 1);
   texture = D3DRenderer_Surface(r, 6);
   ASSERT_NE(nullptr, texture);
   // Guest stages 16-19 are the vertex samplers, which start at 257 on the platform, so stage 19
   // is sampler 260 and stage 20 is already out of range. A value of UINT32_MAX unbinds.
   struct Case {
      TextureStateTriple t;
      const char *line;   /* NULL: skipped */
   } cases[] = {
      {{0, 2, 5}, "SetTextureStageState 0 1 7"},     /* colour op: add */
      {{0, 5, 26}, "SetTextureStageState 0 4 26"},
      {{0, 2, 27}, nullptr},
      {{1, 3, 0x21}, "SetTextureStageState 1 2 19"}, /* texture, guest 0x20 as 0x10 */
      {{1, 4, 0x12}, "SetTextureStageState 1 3 33"}, /* diffuse, guest 0x10 as 0x20 */
      {{1, 28, 6}, nullptr},
      {{2, 14, 3}, "SetTextureStageState 2 11 3"},
      {{2, 16, 1}, "SetTextureStageState 2 11 131075"},   /* 0x20000 | 3 */
      {{2, 16, 5}, nullptr},
      {{2, 15, 0x8007}, "SetTextureStageState 2 24 259"},
      {{3, 17, 9}, "SetTextureStageState 3 7 9"},
      {{16, 8, 3}, "SetSamplerState 257 1 3"},      /* the vertex samplers */
      {{19, 21, 2}, "SetSamplerState 260 9 2"},
      {{4, 25, Bits(2.2f)}, "SetSamplerState 4 11 1"},
      {{4, 25, Bits(1.0f)}, "SetSamplerState 4 11 0"},
      {{16, 14, 1}, nullptr},                       /* coordinates: stages 0-15 only */
      {{21, 8, 3}, nullptr},
      {{0, 30, 1}, nullptr},
      {{0, 1, 6}, "SetTexture 0 set"},
      {{17, 1, UINT32_MAX}, "SetTexture 258 none"},
      {{20, 1, 6}, nullptr},                        /* a binding's stage is checked too */
      {{0, 1, 77}, nullptr},                        /* no such surface */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.t.stage) + " " + std::to_string(c.t.name) + " " +
                   std::to_string(c.t.value));
      PlatD3d9_ClearLog();
      Textures({c.t});
      std::vector<std::string> lines =
         Calls({"SetTextureStageState", "SetSamplerState", "SetTexture"});
      if (c.line == nullptr) {
         EXPECT_TRUE(lines.empty()) << Joined();
      } else {
         EXPECT_EQ(std::vector<std::string>{c.line}, lines);
      }
   }
   // The copy is indexed by the guest's stage, 16 and not 257, and by the platform's sampler state
   // minus one, so state 1 sits at index 0.
   EXPECT_EQ(3u, ctx->samplers[16][0]);
   // The later binding to the absent surface 77 must leave this one in place.
   EXPECT_EQ(texture->object, ctx->boundTextures[0]);
}

TEST_F(D3DRendererTest, TransformsAndLightsGoToTheirMappedTypes)
{
   Cmd3DTransform t = {1, 12, {}};
   t.matrix[0] = 2.0f;
   r->ops.setTransform(Self(), &t);
   EXPECT_EQ(1u, Count("SetTransform 257 2"));
   EXPECT_EQ(2.0f, ctx->transforms[12][0]);
   // Type 15 is one past the last mapped type, so the count below stays at the one call already
   // logged.
   t.type = 15;
   r->ops.setTransform(Self(), &t);
   EXPECT_EQ(1u, Count("SetTransform"));
   // The light has index 2 and guest type 3, logged as "2 2" because type 3 maps to 2.
   Cmd3DLightData light = {1, 2, 3, {}, {}, {}, {1, 2, 3, 0}, {0, 0, 1, 0}, 10, 1, 0.5f, 0, 0, 0.1f, 0.2f};
   r->ops.setLightData(Self(), &light);
   EXPECT_TRUE(Logged("SetLight 2 2 1,2,3 0,0,1 10 1 0.5,0,0 0.1 0.2")) << Joined();
   light.type = 5;
   r->ops.setLightData(Self(), &light);
   EXPECT_EQ(1u, Count("SetLight"));
   // Any nonzero flag counts as on: 7 reaches the device as 1.
   Cmd3DLightEnabled on = {1, 2, 7};
   r->ops.setLightEnabled(Self(), &on);
   EXPECT_TRUE(Logged("LightEnable 2 1"));
}

TEST_F(D3DRendererTest, AClearOfAPlainYuy2TargetFillsItAndSkipsTheDeviceClear)
{
   SurfaceDefinition def = {0, 43, {1, 0, 0, 0, 0, 0}};
   MipSize size = {4, 2, 1};
   r->ops.surfaceDefine(Self(), 4, &def, &size, 1);
   ASSERT_EQ((uint32_t)SURFACE_KIND_PLAIN, D3DRenderer_Surface(r, 4)->kind);
   // The second field, 2, names the first colour target; surface 4 then becomes what a colour
   // clear acts on.
   Cmd3DSetRenderTarget target = {1, 2, {4, 0, 0}};
   r->ops.setRenderTarget(Self(), &target);
   PlatD3d9_ClearLog();
   Cmd3DClear clear = {1, 1, 0x8080, 1.0f, 0};
   Rect3D rect = {0, 0, 2, 2};
   r->ops.clear(Self(), &clear, 1, &rect);
   EXPECT_EQ(std::vector<std::string>{"ColorFill 0,0,2,2 0x8080"}, Calls({"ColorFill", "Clear"}));
   PlatD3d9_ClearLog();
   // With depth added, the colour bit is served by the fill and removed from the device clear,
   // which gets flags 0x2 only. Both calls carry the same rectangle.
   clear.flags = 1 | 2;
   r->ops.clear(Self(), &clear, 1, &rect);
   EXPECT_EQ(std::vector<std::string>({"ColorFill 0,0,2,2 0x8080", "Clear 1 0x2 0x8080 1 0 0,0,2,2"}),
             Calls({"ColorFill", "Clear"}));
}

// The range -1 to 2 is cut to 0 to 1 when it is stored. Neither setter reaches the device; the
// next render-state command applies the context and sends viewport and depth range in one call.
TEST_F(D3DRendererTest, TheDepthRangeIsClampedAndSetWithTheNextCommand)
{
   Cmd3DZRange range = {1, -1.0f, 2.0f};
   r->ops.setZRange(Self(), &range);
   EXPECT_EQ(0.0f, ctx->minZ);
   EXPECT_EQ(1.0f, ctx->maxZ);
   Cmd3DViewport viewport = {1, {2, 3, 40, 50}};
   r->ops.setViewport(Self(), &viewport);
   EXPECT_EQ(0u, Count("SetViewport"));
   States({{1, 1}});
   EXPECT_EQ(std::vector<std::string>{"SetViewport 2 3 40 50 0 1"}, Calls({"SetViewport"}));
}

// Registers 5 and 9 widen one changed range to 5-9, hence a count of 5: the untouched registers
// 6-8 go along from the context's copy. Register 300 is past the 256 vertex registers and must not
// widen it.
TEST_F(D3DRendererTest, TwoFloatConstantsGoToTheDeviceAsOneRangeAtTheDraw)
{
   for (uint32_t reg : {5u, 9u}) {
      Cmd3DShaderConst c = {1, reg, 1, 0, {1, 2, 3, 4}};
      r->ops.setShaderConst(Self(), &c);
   }
   Cmd3DShaderConst b = {1, 3, 2, 2, {1, 0, 0, 0}};   /* a pixel boolean */
   r->ops.setShaderConst(Self(), &b);
   Cmd3DShaderConst beyond = {1, 300, 1, 0, {}};
   r->ops.setShaderConst(Self(), &beyond);
   EXPECT_EQ(0u, Count("SetVertexShaderConstantF"));
   // A draw with no declarations and no ranges still flushes the constants.
   DrawCommand draw = {1, 0, 0};
   r->ops.drawPrimitives(Self(), &draw, nullptr, 0);
   EXPECT_EQ(std::vector<std::string>({"SetVertexShaderConstantF 5 5", "SetPixelShaderConstantB 3 1"}),
             Calls({"SetVertexShaderConstantF", "SetVertexShaderConstantI",
                    "SetVertexShaderConstantB", "SetPixelShaderConstantF",
                    "SetPixelShaderConstantI", "SetPixelShaderConstantB"}));
   PlatD3d9_ClearLog();
   r->ops.drawPrimitives(Self(), &draw, nullptr, 0);
   EXPECT_EQ(0u, Count("SetVertexShaderConstantF"));   /* the ranges were reset */
}

TEST_F(D3DRendererTest, APixelShaderRefusedAtTwoZeroIsRetriedRaised)
{
   // The script names the call by the version token in decimal: 4294902272 is 0xFFFF0200.
   PlatD3d9_GetScript()->failingCalls = {"CreatePixelShader 4294902272"};
   // These two tokens use nothing beyond 2.0, so ShaderFix leaves the version alone and the raise
   // to 0xFFFF0201 can only come from the retry.
   const uint32_t ps[] = {0xFFFF0200, 0x0000FFFF};
   Cmd3DShader define = {1, 8, 2};
   r->ops.shaderDefine(Self(), &define, ps, sizeof ps);
   EXPECT_EQ(std::vector<std::string>({"CreatePixelShader 0xffff0200", "CreatePixelShader 0xffff0201"}),
             Calls({"CreatePixelShader"}));
   EXPECT_NE(nullptr, IdTable_Get(ctx->shaders[2], 8));
   Cmd3DShader set = {1, 8, 2};
   r->ops.setShader(Self(), &set);
   EXPECT_TRUE(Logged("SetPixelShader set"));
   // Destroying a bound shader has to clear the binding as well as the table entry, or the context
   // would keep a stale pointer.
   r->ops.shaderDestroy(Self(), &set);
   EXPECT_EQ(nullptr, IdTable_Get(ctx->shaders[2], 8));
   EXPECT_EQ(nullptr, ctx->boundShader[2]);
}

TEST_F(D3DRendererTest, QueriesReportTheirState)
{
   // The state starts at 9, a value no answer uses, so each check proves that the handler wrote
   // it.
   QueryResult3D result = {9, 0, nullptr};
   Cmd3DWaitQuery wait = {1, 0, false, &result};
   r->ops.waitForQuery(Self(), &wait);
   EXPECT_EQ(2u, result.state);   /* no query attached */
   Cmd3DQuery query = {1, 0};
   // One pending answer makes the first wait report 0 and the second report 1 with the result,
   // after which the holder is released.
   PlatD3d9_GetScript()->queryPendingAnswers = 1;
   PlatD3d9_GetScript()->queryResult = 42;
   r->ops.beginQuery(Self(), &query);
   r->ops.endQuery(Self(), &query, &result);
   ASSERT_NE(nullptr, result.holder);
   r->ops.waitForQuery(Self(), &wait);
   EXPECT_EQ(0u, result.state);   /* not ready, no wait asked */
   r->ops.waitForQuery(Self(), &wait);
   EXPECT_EQ(1u, result.state);
   EXPECT_EQ(42u, result.result);
   EXPECT_EQ(nullptr, result.holder);
}

TEST_F(D3DRendererTest, ANewContextGetsTheDefaults)
{
   const uint32_t cid = 2;
   r->ops.contextDefine(Self(), &cid);
   std::set<uint32_t> states;
   for (const std::string &l : Calls({"SetRenderState"})) {
      // "SetRenderState " is 15 characters long, so the number starts there. The set drops
      // repeats, leaving which states were touched and not how often.
      states.insert((uint32_t)std::stoul(l.substr(15)));
   }
   std::set<uint32_t> expected;
   const uint32_t ranges[][2] = {{7, 9},     {14, 16},   {19, 20},   {22, 29},   {34, 38},
                                 {48, 48},   {52, 60},   {128, 137}, {139, 143}, {145, 148},
                                 {151, 152}, {154, 163}, {165, 168}, {170, 176}, {178, 195},
                                 {198, 209}};
   for (const auto &range : ranges) {
      for (uint32_t s = range[0]; s <= range[1]; s++) {
         expected.insert(s);
      }
   }
   expected.insert(194);   /* the sRGB write of the context's first use */
   EXPECT_EQ(expected, states);
   for (const char *line :
        {"SetRenderState 7 1", "SetRenderState 154 1115684864" /* 64.0 */, "SetRenderState 168 15",
         "SetTextureStageState 0 1 4", "SetTextureStageState 1 1 1", "SetTextureStageState 0 4 1",
         "SetTextureStageState 5 11 5", "SetTextureStageState 7 32 4294967295",
         "SetSamplerState 0 1 1", "SetSamplerState 259 10 1", "SetSamplerState 15 5 1",
         "SetTexture 260 none", "LightEnable 7 0", "SetVertexShader none", "SetPixelShader none",
         "SetVertexShaderConstantF 0 256", "SetPixelShaderConstantF 0 224",
         "SetVertexShaderConstantI 0 16", "SetPixelShaderConstantB 0 16",
         "CreateStateBlock 1"}) {
      EXPECT_TRUE(Logged(line)) << line;
   }
   EXPECT_EQ(6u, Count("SetTransform"));   /* view, projection, world 0-3 */
   EXPECT_EQ(1u, Count("SetMaterial"));
   D3DContext *two = D3DRenderer_Context(r, 2);
   // Each stage starts with its own number as coordinate index, and the vertex samplers get
   // defaults too: index 9 holds state 10.
   EXPECT_EQ(5u, two->texCoordIndex[5]);
   EXPECT_EQ(1u, two->samplers[19][9]);
}

}  // namespace
