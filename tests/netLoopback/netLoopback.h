/*
 * netLoopback.h --
 *
 *    Test support: a loopback network back end registered with the
 *    Ethernet host layer while a NetLoopback lives. It takes every adapter
 *    that connects (unless told to refuse), keeps per adapter what the
 *    adapter set (receive mode, MAC, multicast hash), a queue of frames to
 *    receive (injected by the test or, with echo on, the adapter's own
 *    transmitted frames) and the transmitted frames; it answers the
 *    control operation of netBackend.h (link, interrupt-rate control,
 *    polling, state changes).
 *
 *    Every frame sent or received passes into a pcap file (classic format,
 *    link type Ethernet, time stamps 0) when a path was given.
 *
 *    One loopback at a time (the layer's operations carry no back-end
 *    data). Runs on the caller's thread; Inject and SetLink signal the
 *    adapter through NetBackend_Signal*, under the adapter's lock.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qor/ethernet/ethernet.h"

/*
 * The VM's VMDB tree for the life of the holder: the host layer publishes
 * each adapter's address into it when the adapter opens. Needs the poll
 * loop and the configuration loaded; ok() is false when it did not start.
 */
class NetLoopbackVmdb {
public:
   explicit NetLoopbackVmdb(const std::string &qorPath);
   ~NetLoopbackVmdb();
   NetLoopbackVmdb(const NetLoopbackVmdb &) = delete;
   NetLoopbackVmdb &operator=(const NetLoopbackVmdb &) = delete;
   bool ok() const { return ok_; }

private:
   bool ok_ = false;
};

class NetLoopback {
public:
   using Frame = std::vector<uint8_t>;

   struct Port {
      uint32_t rxMode = 0;
      uint8_t mac[6] = {};
      uint32_t multicast[2] = {};
      bool link = true;
      std::deque<Frame> rxQueue;
      std::vector<Frame> sent;
      std::vector<int32_t> steps;   // state changes passed on
      bool polling = false;
      const void *parameters = nullptr;   // what the connect handed the back end
   };

   /* Registers the back end; pcapPath may be empty (nothing recorded). */
   explicit NetLoopback(const std::string &pcapPath = "");
   ~NetLoopback();
   NetLoopback(const NetLoopback &) = delete;
   NetLoopback &operator=(const NetLoopback &) = delete;

   /* Whether connects are taken (default true). */
   void SetAccept(bool accept) { accept_ = accept; }
   /* Whether transmitted frames come back as received frames (default false). */
   void SetEcho(bool echo) { echo_ = echo; }
   /* The control operation's answers (defaults: rate control yes, polling no). */
   void SetCanCoalesce(bool yes) { coalesce_ = yes; }
   void SetAcceptPolling(bool yes) { acceptPolling_ = yes; }
   /* Whether the back end answers the control operation at all (default true). */
   void SetHasControl(bool yes);

   /* The link of an attached adapter; signals its link change. */
   void SetLink(EthernetAdapter *adapter, bool up);
   /* Queues a frame for an attached adapter and signals it. False when not attached. */
   bool Inject(EthernetAdapter *adapter, const Frame &frame);

   /* The attached adapter's port, NULL when it is not attached. */
   Port *PortOf(const EthernetAdapter *adapter);
   /* The first attached adapter (NULL: none). */
   EthernetAdapter *FirstAdapter() const;
   int Claims() const { return claims_; }
   int Releases() const { return releases_; }

   /* Flushes and returns the pcap file's bytes. */
   std::vector<uint8_t> PcapBytes();
   /* The pcap file of the frames given, as PcapBytes would read it. */
   static std::vector<uint8_t> PcapOf(const std::vector<Frame> &frames);

private:
   static NetLoopback *current_;
   static bool Probe(EthernetAdapter *adapter, void *data);
   static void Release(EthernetAdapter *adapter);
   static void SetRxMode(EthernetAdapter *adapter, uint32_t mode);
   static int SetMac(EthernetAdapter *adapter, const uint8_t mac[6]);
   static void SetMulticast(EthernetAdapter *adapter, const uint32_t filter[2]);
   static int Transmit(EthernetAdapter *adapter, EthernetFrame *frame);
   static int Receive(EthernetAdapter *adapter, EthernetFrame *frame);
   static int Control(EthernetAdapter *adapter, void *arg);
   void Record(const uint8_t *data, size_t length);

   EthernetBackend backend_{};
   std::map<const EthernetAdapter *, Port> ports_;
   std::vector<EthernetAdapter *> order_;
   std::string pcapPath_;
   FILE *pcap_ = nullptr;
   bool accept_ = true;
   bool echo_ = false;
   bool coalesce_ = true;
   bool acceptPolling_ = false;
   int claims_ = 0;
   int releases_ = 0;
};
