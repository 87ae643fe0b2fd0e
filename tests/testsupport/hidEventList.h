/*
 * hidEventList.h --
 *
 *    Test support: one committed pointer report as the input core hands
 *    it to the USB pointing device (a pool list of HID events).
 *    Header-only; its users link pq_qor.
 */
#pragma once

#include <cstdint>

#include "qor/deviceCore/devContainers.h"
#include "qor/input/hidInput.h"

class EventList {
public:
   EventList() : pool_(Pool_Create(sizeof(HidEvent), 16)) { PoolList_Init(&list_, pool_); }
   ~EventList()
   {
      PoolList_Clear(&list_);
      Pool_Destroy(pool_);
   }
   EventList &Add(uint32_t kind, uint32_t usage, int32_t value, uint32_t flags = 0,
                  int32_t screen = -1)
   {
      HidEvent *e = static_cast<HidEvent *>(PoolList_Append(&list_));
      *e = HidEvent{kind, 0, flags, screen, usage, value};
      return *this;
   }
   int Count(uint32_t kind) const
   {
      int n = 0;
      for (PoolNode *p = list_.head; p != nullptr; p = p->next) {
         n += static_cast<const HidEvent *>(PoolList_Payload(p))->kind == kind;
      }
      return n;
   }
   PoolList *get() { return &list_; }

private:
   Pool *pool_;
   PoolList list_;
};
