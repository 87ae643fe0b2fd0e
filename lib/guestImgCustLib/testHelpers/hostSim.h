/*
 * hostSim.h --
 *
 *    A host for tests of the guest's channel: the low-bandwidth command 30
 *    and the high-bandwidth entry 0 as the VM process answers them (one
 *    channel at a time, cookies, status bits, message types), with an
 *    RPCI handler that maps each request to a reply, every access logged
 *    register by register, and faults injected on purpose. It installs
 *    itself as the process's port backend (HvPort_SetBackend) while it
 *    lives. Header-only; single-threaded.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guestImgCustLib/hvPort.h"
#include "guestImgCustLib/msgLink.h"

class HostSim {
public:
   /* One port access: the registers the guest gave and those it got back. */
   struct Access {
      int kind;   // 0 call, 1 bulk out, 2 bulk in
      HvPortRegs in;
      HvPortRegs out;
      std::string bytes;   // bulk out: what the guest sent; bulk in: what it got
   };

   /* The RPCI host: the request to the reply, none for no posted reply. */
   std::function<std::optional<std::string>(const std::string &)> handler =
      [](const std::string &) { return std::optional<std::string>("1 "); };

   /* Faults and offers. */
   bool refuseCookies = false;     // the open with bit 31 fails
   bool refuseOpen = false;        // every open fails
   bool offerHighBandwidth = false;
   bool refuseClose = false;
   uint32_t wrongSizeType = 0;     // non-zero: the receive-size step answers this type
   uint32_t wrongPayloadType = 0;  // non-zero: receive-payload steps answer this type
   std::optional<uint32_t> announcedSize;   // the receive-size step announces this size
   /* Restart (status 0x10) at the n-th (from 1) step of this subcommand; bulk steps are 100 + 0/1. */
   int restartSub = -1;
   int restartAt = 0;
   int failSub = -1;               // this subcommand (100/101 bulk) answers 0 (failure), once
   bool portsDead = false;         // every access fails (no hypervisor)

   std::vector<Access> log;
   std::vector<std::string> requests;   // the messages the guest sent, whole

   HostSim()
   {
      backend_ = {&HostSim::Call, &HostSim::HbOut, &HostSim::HbIn, this};
      HvPort_SetBackend(&backend_);
   }
   ~HostSim() { HvPort_SetBackend(nullptr); }
   HostSim(const HostSim &) = delete;
   HostSim &operator=(const HostSim &) = delete;

   /* The simulator as a port backend (for a bridge that serves it). */
   const HvPortBackend *backend() const { return &backend_; }

   /* The subcommands the guest called, in order (bulk out 100, bulk in 101). */
   std::vector<int> Steps() const
   {
      std::vector<int> s;
      for (const Access &a : log) {
         s.push_back(a.kind == 0 ? (int)(a.in.ecx >> 16) : 99 + a.kind);
      }
      return s;
   }

   static constexpr uint32_t kCookieA = 0x11223344, kCookieB = 0x55667788;
   static constexpr uint16_t kChannel = 3;

private:
   HvPortBackend backend_;
   bool open_ = false;
   bool cookies_ = false;
   std::string inbound_;
   uint32_t inboundSize_ = 0;
   std::optional<std::string> reply_;
   size_t replyAt_ = 0;
   int counts_[128] = {};

   bool Inject(int sub, uint32_t *status)
   {
      counts_[sub]++;
      if (sub == failSub) {
         failSub = -1;
         *status = 0;
         return true;
      }
      if (sub == restartSub && counts_[sub] == restartAt) {
         *status = MSGLINK_STATUS_CPT;
         inbound_.clear();
         replyAt_ = 0;
         return true;
      }
      return false;
   }

   bool ChannelOk(const HvPortRegs &r) const
   {
      return open_ && (r.edx >> 16) == kChannel &&
             (!cookies_ || (r.esi == kCookieA && r.edi == kCookieB));
   }

   void Deliver()
   {
      requests.push_back(inbound_);
      reply_ = handler(inbound_);
      replyAt_ = 0;
      inbound_.clear();
   }

   void Command(HvPortRegs *r)
   {
      uint32_t sub = r->ecx >> 16;
      uint32_t status = 0;
      uint32_t type = 0;
      if ((r->ecx & 0xFFFF) != MSGLINK_CMD || r->eax != HVPORT_MAGIC ||
          (r->edx & 0xFFFF) != HVPORT_LB_PORT) {
         status = 0;
      } else if (sub < 100 && Inject((int)sub, &status)) {
      } else if (sub == MSGLINK_OPEN) {
         bool wantCookies = (r->ebx & MSGLINK_OPEN_COOKIES) != 0;
         if (!refuseOpen && !(wantCookies && refuseCookies)) {
            open_ = true;
            cookies_ = wantCookies;
            r->edx = (uint32_t)kChannel << 16 | (r->edx & 0xFFFF);
            r->esi = wantCookies ? kCookieA : 0;
            r->edi = wantCookies ? kCookieB : 0;
            status = MSGLINK_STATUS_SUCCESS;
         }
      } else if (!ChannelOk(*r)) {
         status = 0;
      } else if (sub == MSGLINK_SEND_SIZE) {
         inbound_.clear();
         inboundSize_ = r->ebx;
         status = MSGLINK_STATUS_SUCCESS | (offerHighBandwidth ? (uint32_t)MSGLINK_STATUS_HB : 0u);
         if (inboundSize_ == 0) {
            Deliver();
         }
      } else if (sub == MSGLINK_SEND_PAYLOAD) {
         for (int i = 0; i < 4 && inbound_.size() < inboundSize_; i++) {
            inbound_ += (char)(r->ebx >> (8 * i));
         }
         status = MSGLINK_STATUS_SUCCESS;
         if (inbound_.size() == inboundSize_) {
            Deliver();
         }
      } else if (sub == MSGLINK_RECV_SIZE) {
         status = MSGLINK_STATUS_SUCCESS;
         if (reply_) {
            status |= MSGLINK_STATUS_DORECV | (offerHighBandwidth ? (uint32_t)MSGLINK_STATUS_HB : 0u);
            type = wrongSizeType ? wrongSizeType : MSGLINK_TYPE_SIZE;
            r->ebx = announcedSize ? *announcedSize : (uint32_t)reply_->size();
            replyAt_ = 0;
         }
      } else if (sub == MSGLINK_RECV_PAYLOAD) {
         if (reply_ && r->ebx == 1) {
            uint32_t word = 0;
            for (int i = 0; i < 4 && replyAt_ + i < reply_->size(); i++) {
               word |= (uint32_t)(uint8_t)(*reply_)[replyAt_ + i] << (8 * i);
            }
            replyAt_ += 4;
            r->ebx = word;
            status = MSGLINK_STATUS_SUCCESS;
            type = wrongPayloadType ? wrongPayloadType : MSGLINK_TYPE_PAYLOAD;
         }
      } else if (sub == MSGLINK_RECV_STATUS) {
         if (reply_) {
            status = MSGLINK_STATUS_SUCCESS;
            reply_.reset();
         }
      } else if (sub == MSGLINK_CLOSE) {
         status = refuseClose ? 0u : (uint32_t)MSGLINK_STATUS_SUCCESS;
         open_ = false;
      }
      r->ecx = status << 16 | (r->ecx & 0xFFFF);
      if (type != 0) {
         r->edx = type << 16 | (r->edx & 0xFFFF);
      }
   }

   uint32_t Bulk(HvPortRegs *r, bool in, std::string *bytes)
   {
      uint32_t status = 0;
      int sub = in ? 101 : 100;
      if (Inject(sub, &status)) {
         return status;
      }
      bool cookiesOk = !cookies_ || (in ? r->esi == kCookieA && r->ebp == kCookieB
                                        : r->ebp == kCookieA && r->edi == kCookieB);
      if (r->eax != HVPORT_MAGIC || (r->edx & 0xFFFF) != HVPORT_HB_PORT || !open_ ||
          (r->edx >> 16) != kChannel || !cookiesOk || r->ebx != (1u << 16)) {
         return 0;
      }
      if (in) {
         if (!reply_ || r->ecx != reply_->size()) {
            return 0;
         }
         *bytes = *reply_;
      } else {
         if (r->ecx != inboundSize_) {
            return 0;
         }
         inbound_ = *bytes;
         Deliver();
      }
      return MSGLINK_STATUS_SUCCESS;
   }

   static bool Call(void *ctx, HvPortRegs *r)
   {
      HostSim *s = static_cast<HostSim *>(ctx);
      if (s->portsDead) {
         return false;
      }
      Access a{0, *r, {}, {}};
      s->Command(r);
      a.out = *r;
      s->log.push_back(a);
      return true;
   }

   static bool HbOut(void *ctx, HvPortRegs *r, const uint8_t *bytes)
   {
      HostSim *s = static_cast<HostSim *>(ctx);
      if (s->portsDead) {
         return false;
      }
      Access a{1, *r, {}, std::string(reinterpret_cast<const char *>(bytes), r->ecx)};
      uint32_t st = s->Bulk(r, false, &a.bytes);
      r->ebx = st << 16;
      a.out = *r;
      s->log.push_back(a);
      return true;
   }

   static bool HbIn(void *ctx, HvPortRegs *r, uint8_t *bytes)
   {
      HostSim *s = static_cast<HostSim *>(ctx);
      if (s->portsDead) {
         return false;
      }
      Access a{2, *r, {}, {}};
      uint32_t st = s->Bulk(r, true, &a.bytes);
      if (st & MSGLINK_STATUS_SUCCESS) {
         memcpy(bytes, a.bytes.data(), a.bytes.size());
      }
      r->ebx = st << 16;
      a.out = *r;
      s->log.push_back(a);
      return true;
   }
};
