/*
 * displayRouteRef.h --
 *
 *    A brute-force reference of the display model's routing for tests and
 *    benchmarks, written from the routing rules in 64-bit arithmetic: a
 *    message lands on every positioned screen its root rectangle meets (or
 *    on its own unpositioned screen when the screen's area meets it), and
 *    on every object of such a screen whose rectangle meets both the
 *    screen and the message; rectangles are never clipped, object routes
 *    carry the message relative to the object with saturation.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "lib/mks/displayModel.h"

struct RefObject {
   int32_t id;
   int32_t screenId;
   Rect rect;
};

struct RefWorld {
   std::vector<Screen> screens;     // in id order
   std::vector<RefObject> objects;  // in id order
};

struct RefRoute {
   uint32_t type;
   int32_t screenId;
   int32_t objectId;
   Rect rect;
};

inline int32_t
RefSat(int64_t v)
{
   return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

inline Rect
RefMove(const Rect &r, int64_t dx, int64_t dy)
{
   return Rect{RefSat(r.left + dx), RefSat(r.top + dy), RefSat(r.right + dx),
               RefSat(r.bottom + dy)};
}

inline bool
RefMeet(const Rect &a, const Rect &b)
{
   return std::max(a.left, b.left) < std::min(a.right, b.right) &&
          std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

inline const Screen *
RefScreen(const RefWorld &w, int32_t id)
{
   for (const Screen &s : w.screens) {
      if (s.id == id) {
         return &s;
      }
   }
   return nullptr;
}

inline void
RefForScreen(const RefWorld &w, const Screen &t, const Rect &rt, std::vector<RefRoute> *out)
{
   out->push_back({ROUTE_SCREEN, t.id, -1, rt});
   bool tPos = (t.flags & SCREEN_POSITIONED) != 0;
   Rect local = {0, 0, t.width, t.height};
   for (const RefObject &o : w.objects) {
      const Screen *os = o.screenId == -1 ? nullptr : RefScreen(w, o.screenId);
      bool oPos = os == nullptr || (os->flags & SCREEN_POSITIONED) != 0;
      Rect inT;
      if (tPos) {
         if (!oPos) {
            continue;
         }
         Rect root = os == nullptr ? o.rect : RefMove(o.rect, os->x, os->y);
         inT = RefMove(root, -(int64_t)t.x, -(int64_t)t.y);
      } else {
         if (o.screenId != t.id) {
            continue;
         }
         inT = o.rect;
      }
      if (RefMeet(inT, local) && RefMeet(inT, rt)) {
         out->push_back({ROUTE_OBJECT, t.id, o.id, RefMove(rt, -(int64_t)inT.left,
                                                          -(int64_t)inT.top)});
      }
   }
}

inline std::vector<RefRoute>
RefRoutes(const RefWorld &w, const Rect &rect, int32_t screenId)
{
   std::vector<RefRoute> out;
   const Screen *s = screenId == -1 ? nullptr : RefScreen(w, screenId);
   if (screenId != -1 && s == nullptr) {
      return out;
   }
   out.push_back({ROUTE_BEGIN, screenId, -1, rect});
   if (s == nullptr || (s->flags & SCREEN_POSITIONED) != 0) {
      Rect root = s == nullptr ? rect : RefMove(rect, s->x, s->y);
      for (const Screen &t : w.screens) {
         Rect tr = {t.x, t.y, RefSat((int64_t)t.x + t.width), RefSat((int64_t)t.y + t.height)};
         if ((t.flags & SCREEN_POSITIONED) != 0 && RefMeet(tr, root)) {
            RefForScreen(w, t, RefMove(root, -(int64_t)t.x, -(int64_t)t.y), &out);
         }
      }
   } else if (RefMeet(Rect{0, 0, s->width, s->height}, rect)) {
      RefForScreen(w, *s, rect, &out);
   }
   out.push_back({ROUTE_END, screenId, -1, rect});
   return out;
}

/* Up to 6 screens (some unpositioned) and up to 10 objects on them or on the root. */
inline RefWorld
RefWorld_Random(std::mt19937 &rng)
{
   RefWorld w;
   auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
   int screens = pick(1, 6);
   for (int32_t id = 0; id < 8 && (int)w.screens.size() < screens; id++) {
      if (pick(0, 3) == 0) {
         continue;
      }
      uint32_t flags = pick(0, 3) == 0 ? 0u : (uint32_t)SCREEN_POSITIONED;
      w.screens.push_back(Screen{id, flags, pick(1, 40), pick(1, 40), pick(-30, 30),
                                 pick(-30, 30)});
   }
   int objects = pick(0, 10);
   for (int32_t id = 0; id < objects; id++) {
      int32_t screen = pick(0, 2) == 0 || w.screens.empty()
                          ? -1
                          : w.screens[pick(0, (int)w.screens.size() - 1)].id;
      int32_t x = pick(-40, 40), y = pick(-40, 40);
      w.objects.push_back(RefObject{id, screen, Rect{x, y, x + pick(1, 30), y + pick(1, 30)}});
   }
   return w;
}

inline void
RefMessage_Random(std::mt19937 &rng, const RefWorld &w, Rect *rect, int32_t *screenId)
{
   auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
   *screenId = pick(0, 2) == 0 || w.screens.empty()
                  ? -1
                  : w.screens[pick(0, (int)w.screens.size() - 1)].id;
   int32_t x = pick(-60, 60), y = pick(-60, 60);
   if (pick(0, 9) == 0) {
      *rect = Rect{x, y, INT32_MAX, INT32_MAX};   // reaches the limit: saturating offsets
   } else if (pick(0, 9) == 0) {
      *rect = Rect{x, y, x, y + 5};                // empty
   } else {
      *rect = Rect{x, y, x + pick(1, 60), y + pick(1, 60)};
   }
}
