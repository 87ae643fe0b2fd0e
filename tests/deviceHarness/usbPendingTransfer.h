/*
 * usbPendingTransfer.h --
 *
 *    The virtual USB device tests' guest transfer in flight: submitted
 *    through the layer's entry point submit, its completion signalled to
 *    the test thread, which waits for it with a bound.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "qor/usb/usb.h"

template <void (*submit)(UsbTransfer *)>
struct UsbPendingTransfer {
   UsbTransfer t{};
   std::mutex m;
   std::condition_variable cv;
   bool done = false;
   static void Signal(UsbTransfer *t, int)
   {
      auto *p = static_cast<UsbPendingTransfer *>(t->clientData);
      std::lock_guard<std::mutex> g(p->m);
      p->done = true;
      p->cv.notify_all();
   }
   void Submit(UsbPipe *pipe, UsbSetup setup, std::vector<uint8_t> data)
   {
      t.pipe = pipe;
      t.setup = setup;
      t.data = std::move(data);
      t.completion = Signal;
      t.clientData = this;
      submit(&t);
   }
   /* Whether it completed within seconds. */
   bool Wait(int seconds = 30)
   {
      std::unique_lock<std::mutex> g(m);
      return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return done; });
   }
   bool Done()
   {
      std::lock_guard<std::mutex> g(m);
      return done;
   }
   /* The bytes the transfer carried back. */
   std::vector<uint8_t> Bytes() const
   {
      return std::vector<uint8_t>(t.data.begin(), t.data.begin() + t.actualLength);
   }
};
