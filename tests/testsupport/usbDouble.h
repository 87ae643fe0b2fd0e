/*
 * usbDouble.h --
 *
 *    Test support of the VM process's USB layer: a scripted backend (it
 *    lists the locators a test gives it, answers connects with a scripted
 *    code or attaches the device by its locator, and counts its calls) and
 *    a controller double (a root hub and chained hubs whose ports have the
 *    speed classes a test gives, with counters of what the layer asked of
 *    it). Header-only; the tests that use it link pq_qor.
 */
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qor/usb/usb.h"
#include "qor/usb/usbDev.h"

/* The script of the test backend (index UsbScript::kIndex). */
struct UsbScript {
   static constexpr int kIndex = 0;
   std::vector<RuxDeviceLocator> listed;
   int connectResult = -1;    /* -1: attach by the locator; else the code answered */
   int64_t interval = 0;      /* 0: no interval function (the layer's default) */
   bool startOk = true;
   bool clearAtStart = true;  /* Usb_ClearPending from its start function */
   int connects = 0;
   int resumes = 0;
   int stops = 0;
   int completions = 0;
   bool notifyAsked = false;
   UsbBackend *instance = nullptr;
};
inline UsbScript gUsbScript;

inline const char *const kUsbScriptNames[] = {"host", nullptr};

inline bool
UsbScriptStart(UsbBackend *b, UserRecMutex *, int, int)
{
   gUsbScript.instance = b;
   if (gUsbScript.startOk && gUsbScript.clearAtStart) {
      Usb_ClearPending(b);
   }
   return gUsbScript.startOk;
}

inline int
UsbScriptList(UsbBackend *, RuxDeviceLocator *out, int max)
{
   int n = (int)gUsbScript.listed.size();
   if (out == nullptr) {
      return n;
   }
   n = n < max ? n : max;
   for (int i = 0; i < n; i++) {
      out[i] = gUsbScript.listed[i];
   }
   return n;
}

inline int
UsbScriptConnect(UsbBackend *b, const UsbConnectBackendRequest *r)
{
   gUsbScript.connects++;
   if (gUsbScript.connectResult >= 0) {
      return gUsbScript.connectResult;
   }
   UsbAttachRequest attach{r->locator, 0, 0};
   int rc = Usb_AttachDevice(b, &attach, true, nullptr, nullptr);
   if (rc == USB_OK) {
      Usb_Kick(r->locator, r->updateList);
   }
   return rc;
}

inline const UsbBackendDesc *
UsbScriptDesc()
{
   static UsbBackendDesc d = [] {
      UsbBackendDesc x{};
      x.names = kUsbScriptNames;
      x.start = UsbScriptStart;
      x.stop = [](UsbBackend *) { gUsbScript.stops++; };
      x.enabled = true;
      x.resume = [](UsbBackend *) { gUsbScript.resumes++; };
      x.connect = UsbScriptConnect;
      x.list = UsbScriptList;
      x.completeTransfer = [](UsbBackend *, UsbTransfer *) {
         gUsbScript.completions++;
         return gUsbScript.notifyAsked;
      };
      return x;
   }();
   d.interval = nullptr;
   if (gUsbScript.interval != 0) {
      d.interval = [](UsbBackend *) { return gUsbScript.interval; };
   }
   return &d;
}

/* A host device's locator as the scripted backend lists it. */
inline RuxDeviceLocator
UsbScriptDevice(const char *name, uint16_t vid, uint16_t pid, uint32_t serial, uint32_t speeds,
                uint32_t path = 0, uint32_t families = 0)
{
   RuxDeviceLocator l;
   memset(&l, 0, sizeof l);
   strncpy(l.name, name, sizeof l.name - 1);
   uint32_t key1 = ((uint32_t)vid << 16) | pid;
   uint32_t key2 = ((uint32_t)UsbScript::kIndex << 29) | (serial & 0x1FFFFFFFu);
   l.id = ((uint64_t)key2 << 32) | key1;
   l.speeds = speeds;
   l.path = path;
   l.families = families;
   return l;
}

/* A controller whose root hub (and chained hubs) have ports of given speed classes. */
class UsbControllerDouble {
public:
   explicit UsbControllerDouble(std::vector<uint32_t> rootClasses, const char *name = "uhci")
   {
      ops_.name = name;
      ops_.poll = [](UsbController *c) {
         auto *self = static_cast<UsbControllerDouble *>(c->data);
         self->polls++;
         return self->work;
      };
      ops_.openPort = [](UsbController *c, UsbPort *, UsbDevice *) {
         static_cast<UsbControllerDouble *>(c->data)->opened++;
         return true;
      };
      ops_.closePort = [](UsbController *c, UsbPort *) {
         static_cast<UsbControllerDouble *>(c->data)->closed++;
      };
      ops_.describe = [](UsbController *, UsbDevice *d, char *out) {
         snprintf(out, USBDEV_TEXT, "device %08x", d->key1);
      };
      ops_.singlePortSetup = [](UsbController *c, UsbPort *) {
         static_cast<UsbControllerDouble *>(c->data)->singlePort++;
         return true;
      };
      ops_.resetPipe = [](UsbController *c, UsbPipe *) {
         static_cast<UsbControllerDouble *>(c->data)->resets++;
      };
      ops_.pipeExtra = 16;
      root_ = MakeHub(rootClasses);
      memset(&c_, 0, sizeof c_);
      c_.ops = &ops_;
      c_.rootHub = root_;
      c_.data = this;
   }
   /* Plugs a hub with ports of classes into port index of hub (the root by default). */
   UsbHub *Chain(UsbHub *hub, int index, std::vector<uint32_t> classes)
   {
      UsbHub *h = MakeHub(classes);
      hub->ports[index].hub = h;
      return h;
   }
   UsbController *get() { return &c_; }
   UsbHub *root() { return root_; }

   int polls = 0, opened = 0, closed = 0, singlePort = 0, resets = 0;
   bool work = false;

private:
   UsbHub *MakeHub(const std::vector<uint32_t> &classes)
   {
      auto ports = std::make_unique<std::vector<UsbPort>>(classes.size());
      for (size_t i = 0; i < classes.size(); i++) {
         (*ports)[i] = UsbPort{classes[i], nullptr, nullptr};
      }
      auto hub = std::make_unique<UsbHub>();
      hub->numPorts = (int)classes.size();
      hub->ports = ports->data();
      UsbHub *raw = hub.get();
      ports_.push_back(std::move(ports));
      hubs_.push_back(std::move(hub));
      return raw;
   }
   UsbControllerOps ops_{};
   UsbController c_;
   UsbHub *root_ = nullptr;
   std::vector<std::unique_ptr<std::vector<UsbPort>>> ports_;
   std::vector<std::unique_ptr<UsbHub>> hubs_;
};
