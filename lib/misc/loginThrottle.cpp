/*
 * loginThrottle.cpp --
 *
 *    The per-address failure count, delays and refusals of a login, and
 *    the one line of a run of log events (loginThrottle.h).
 */
#include "misc/loginThrottle.h"

#include <algorithm>
#include <chrono>

// Keeps a record per address with absolute deadlines for its delay and refusal, written by a
// failure and compared with the caller's time by later queries. Expiry needs no timer: lookups
// drop a stale record when they meet it, and a full table is swept before a new address goes in.
// The log part works the same way, closing a run when the next event or an explicit query finds it
// over.
uint64_t
LoginThrottle_NowMs(void)
{
   return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LoginThrottle::LoginThrottle(const LoginThrottleLimits &limits) : limits_(limits) {}

/* The address's record while its failures still count; forgotten ones go. */
LoginThrottle::Record *
LoginThrottle::Find(const std::string &address, uint64_t nowMs)
{
   auto it = records_.find(address);
   if (it == records_.end()) {
      return nullptr;
   }
   Record &r = it->second;
   // A running refusal keeps the record even when the quiet time is the shorter of the two.
   if (nowMs >= r.refusedUntilMs && nowMs - r.lastFailureMs >= limits_.forgetAfterMs) {
      records_.erase(it);
      return nullptr;
   }
   return &r;
}

void
LoginThrottle::Prune(uint64_t nowMs)
{
   for (auto it = records_.begin(); it != records_.end();) {
      const Record &r = it->second;
      if (nowMs >= r.refusedUntilMs && nowMs - r.lastFailureMs >= limits_.forgetAfterMs) {
         it = records_.erase(it);
      } else {
         ++it;
      }
   }
   // Stopping below the limit, not at it, leaves room for the record the caller is about to
   // insert.
   while (records_.size() >= kMaxAddresses) {
      auto oldest = std::min_element(records_.begin(), records_.end(),
                                     [](const auto &a, const auto &b) {
                                        return a.second.lastFailureMs < b.second.lastFailureMs;
                                     });
      records_.erase(oldest);
   }
}

LoginVerdict
LoginThrottle::Admit(const std::string &address, uint64_t nowMs)
{
   const Record *r = Find(address, nowMs);
   // Refusal is tested before the delay, and both before the shared count, so a blocked address
   // uses up none of the second's attempts.
   if (r != nullptr && nowMs < r->refusedUntilMs) {
      return LOGIN_ADDRESS_REFUSED;
   }
   if (r != nullptr && nowMs < r->delayEndMs) {
      return LOGIN_ADDRESS_WAITS;
   }
   if (limits_.attemptsPerSecond != 0) {
      // The window starts at an attempt, not on a clock second: opened at 5000, it still holds at
      // 5999 and gives way at 6000.
      if (!secondStarted_ || nowMs - secondStartMs_ >= 1000) {
         secondStarted_ = true;
         secondStartMs_ = nowMs;
         inSecond_ = 0;
      }
      if (inSecond_ >= limits_.attemptsPerSecond) {
         return LOGIN_TOO_MANY;
      }
      inSecond_++;
   }
   return LOGIN_ADMITTED;
}

uint32_t
LoginThrottle::Failed(const std::string &address, uint64_t nowMs)
{
   Record *r = Find(address, nowMs);
   if (r == nullptr) {
      if (records_.size() >= kMaxAddresses) {
         // Pruning after the insert could evict the new record, whose last failure is still 0.
         Prune(nowMs);
      }
      r = &records_[address];
   }
   r->failures++;
   r->lastFailureMs = nowMs;
   // The count is not reset by a refusal, so each further failure past the limit starts the
   // refusal anew.
   if (limits_.refuseAfter != 0 && r->failures >= limits_.refuseAfter) {
      r->refusedUntilMs = nowMs + limits_.refuseForMs;
   }
   uint64_t delay = limits_.firstDelayMs;
   // With 1000 and 8000, the third failure gives 4000 and the fifth stops at 8000; stopping there
   // also bounds the doubling.
   for (uint32_t i = 1; i < r->failures && delay < limits_.longestDelayMs; i++) {
      delay *= 2;
   }
   delay = std::min<uint64_t>(delay, limits_.longestDelayMs);
   r->delayEndMs = nowMs + delay;
   return (uint32_t)delay;
}

uint32_t
LoginThrottle::Wait(const std::string &address, uint64_t nowMs)
{
   const Record *r = Find(address, nowMs);
   return r != nullptr && nowMs < r->delayEndMs ? (uint32_t)(r->delayEndMs - nowMs) : 0;
}

void
LoginThrottle::Succeeded(const std::string &address)
{
   records_.erase(address);
}

uint32_t
LoginThrottle::Failures(const std::string &address, uint64_t nowMs)
{
   const Record *r = Find(address, nowMs);
   return r != nullptr ? r->failures : 0;
}

LogLineRun::LogLineRun(uint32_t quietMs, uint32_t burst)
   : quietMs_(quietMs), burst_(burst > 0 ? burst : 1)
{
}

LogLineRun::Step
LogLineRun::Event(uint64_t nowMs)
{
   // The old run must be closed first, so that this event can open a new one and carry the old
   // sum.
   Step step = {false, Ended(nowMs)};
   if (!open_) {
      open_ = true;
      lineMs_ = nowMs;
      counted_ = 0;
      written_ = 1;
      step.write = true;
   } else if (written_ < burst_) {
      written_++;
      step.write = true;
   } else {
      counted_++;
   }
   lastMs_ = nowMs;
   return step;
}

uint32_t
LogLineRun::Ended(uint64_t nowMs)
{
   // With 10000 and an event every 10 ms from 0, the call at 10000 ends the run and returns 999.
   if (!open_ || (nowMs - lastMs_ < quietMs_ && nowMs - lineMs_ < quietMs_)) {
      return 0;
   }
   open_ = false;
   uint32_t more = counted_;
   counted_ = 0;
   return more;
}
