// deps: pq_mks
/*
 * displayModel_bench.cpp --
 *
 *    The display model's hot paths, each against a reference in the same
 *    run: Display_Post of update rectangles on 4 screens with 16 objects
 *    to two listeners against the tests' brute-force reference router
 *    computing the same routes (goal: at most 2 times its time), and
 *    DisplayMessage_Copy of a 1920 x 1080 pixel update against memcpy of
 *    the same bytes (goal: at most 1.1 times).
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/mks/displayModel.h"
#include "lib/mks/testHelpers/displayRouteRef.h"

namespace {

uint64_t delivered;

int
Count(void *, DisplayMessage *, const DisplayRoute *)
{
   delivered++;
   return 0;
}

int
CountObject(void *, DisplayMessage *, const DisplayRoute *, DisplayObject *)
{
   delivered++;
   return 0;
}

const DisplayListenerOps countOps = {nullptr, nullptr, Count, CountObject, Count, Count};

/* 4 screens side by side in a 2 x 2 grid of 1920 x 1080, 16 objects over them. */
RefWorld
World()
{
   RefWorld w;
   for (int32_t i = 0; i < 4; i++) {
      w.screens.push_back(Screen{i, SCREEN_POSITIONED, 1920, 1080, (i % 2) * 1920,
                                 (i / 2) * 1080});
   }
   for (int32_t i = 0; i < 16; i++) {
      int32_t screen = i % 5 == 4 ? -1 : i % 4;
      int32_t x = (i * 397) % 1600, y = (i * 211) % 900;
      w.objects.push_back(RefObject{i, screen, Rect{x, y, x + 640, y + 480}});
   }
   return w;
}

std::vector<Rect>
Messages()
{
   std::mt19937 rng(7);
   std::vector<Rect> out;
   for (int i = 0; i < 64; i++) {
      int32_t x = (int32_t)(rng() % 3600), y = (int32_t)(rng() % 2000);
      out.push_back(Rect{x, y, x + 1 + (int32_t)(rng() % 400), y + 1 + (int32_t)(rng() % 300)});
   }
   return out;
}

void
BM_PostPq(benchmark::State &state)
{
   DisplayModel_Init();
   RefWorld w = World();
   for (const Screen &s : w.screens) {
      Screen_Define(&s);
   }
   for (const RefObject &o : w.objects) {
      DisplayObject def = {};
      def.id = o.id;
      def.groupId = -1;
      def.screenId = o.screenId;
      def.rect = o.rect;
      def.source = o.rect;
      DisplayObject_Define(&def);
   }
   int a, b;
   DisplayListener_Add(&countOps, &a);
   DisplayListener_Add(&countOps, &b);
   std::vector<Rect> msgs = Messages();
   size_t i = 0;
   for (auto _ : state) {
      DisplayMessage m = {};
      m.code = DISPLAYMSG_UPDATE_RECT;
      m.rect = msgs[i++ % msgs.size()];
      m.screenId = -1;
      Display_Post(&m);
   }
   benchmark::DoNotOptimize(delivered);
   DisplayListener_Remove(&countOps, &a);
   DisplayListener_Remove(&countOps, &b);
   DisplayObject_DestroyAll();
   Screen_DestroyAll();
   DisplayModel_Exit();
}
BENCHMARK(BM_PostPq)->Name("post/pq");

void
BM_PostRef(benchmark::State &state)
{
   RefWorld w = World();
   std::vector<Rect> msgs = Messages();
   size_t i = 0;
   for (auto _ : state) {
      std::vector<RefRoute> routes = RefRoutes(w, msgs[i++ % msgs.size()], -1);
      for (int listener = 0; listener < 2; listener++) {
         delivered += routes.size();
      }
      benchmark::DoNotOptimize(routes.data());
   }
   benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_PostRef)->Name("post/ref");

const int32_t W = 1920, H = 1080, PITCH = W * 4;

void
BM_CopyPq(benchmark::State &state)
{
   DisplayModel_Init();
   std::vector<uint8_t> fb((size_t)PITCH * H, 0x5A);
   DisplayMsgPixelUpdate px = {};
   px.hdr.code = DISPLAYMSG_PIXEL_UPDATE;
   px.hdr.rect = Rect{0, 0, W, H};
   px.pixels = fb.data();
   px.pitch = PITCH;
   for (auto _ : state) {
      DisplayMessage *c = DisplayMessage_Copy(&px.hdr);
      benchmark::DoNotOptimize(c);
      DisplayMessage_Release(c);
   }
   DisplayModel_Exit();
}
BENCHMARK(BM_CopyPq)->Name("copy/pq");

void
BM_CopyRef(benchmark::State &state)
{
   std::vector<uint8_t> fb((size_t)PITCH * H, 0x5A);
   for (auto _ : state) {
      uint8_t *c = (uint8_t *)malloc(fb.size());
      memcpy(c, fb.data(), fb.size());
      benchmark::DoNotOptimize(c);
      free(c);
   }
}
BENCHMARK(BM_CopyRef)->Name("copy/ref");

}  // namespace
