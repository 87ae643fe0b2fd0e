/*
 * loginThrottle.h --
 *
 *    What a server that checks a secret from the network does against a
 *    peer who guesses: the failures of each peer address are counted, each
 *    one answered after a delay that doubles with the address's failures,
 *    an address with too many of them refused for a while, and the
 *    attempts of all addresses together bounded per second. An address's
 *    failures are forgotten after a quiet time, and a success forgets
 *    them at once. Since a right answer is not delayed, a peer could take
 *    a wait for the answer as a wrong one: so an address also waits out
 *    the delay of its last failure before its next attempt counts.
 *
 *    LogLineRun keeps the log of a run of like events to a few lines: the
 *    first events of a run (one, or the burst it was given) are written,
 *    the others are counted and summed up in one line ("... and N more")
 *    once the run has been quiet for a while or has gone on that long.
 *
 *    Neither reads a clock: the caller gives the time, in milliseconds of
 *    a clock that does not go back, so that a test can drive it. Neither
 *    takes a lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

/* Milliseconds of the steady clock: the time callers give outside tests. */
uint64_t LoginThrottle_NowMs(void);

struct LoginThrottleLimits {
   uint32_t firstDelayMs;       /* the delay of an address's first failure, doubled for each next */
   uint32_t longestDelayMs;     /* no delay is longer */
   uint32_t refuseAfter;        /* failures that have the address refused (0: never) */
   uint32_t refuseForMs;        /* for how long */
   uint32_t forgetAfterMs;      /* quiet time after which an address's failures are forgotten */
   uint32_t attemptsPerSecond;  /* attempts of all addresses within a second (0: no bound) */
};

enum LoginVerdict {
   LOGIN_ADMITTED = 0,
   LOGIN_ADDRESS_REFUSED = 1,   /* the address failed too often of late */
   LOGIN_TOO_MANY = 2,          /* the attempts of this second are used up */
   LOGIN_ADDRESS_WAITS = 3,     /* the delay of the address's last failure runs */
};

class LoginThrottle {
public:
   explicit LoginThrottle(const LoginThrottleLimits &limits);

   /* Whether an attempt from address may start at now; an admitted one counts toward the second. */
   LoginVerdict Admit(const std::string &address, uint64_t nowMs);
   /*
    * A failed attempt from address at now: the delay, in ms, before it is
    * answered; until it ran out the address waits (Wait).
    */
   uint32_t Failed(const std::string &address, uint64_t nowMs);
   /* What is left, in ms, of the delay of address's last failure at now. */
   uint32_t Wait(const std::string &address, uint64_t nowMs);
   /* A right answer from address: its failures are forgotten. */
   void Succeeded(const std::string &address);
   /* The failures that count for address at now. */
   uint32_t Failures(const std::string &address, uint64_t nowMs);

   /* Addresses kept at most; the quiet ones go first, then the oldest. */
   static constexpr size_t kMaxAddresses = 4096;

private:
   struct Record {
      uint32_t failures = 0;
      uint64_t lastFailureMs = 0;
      uint64_t refusedUntilMs = 0;
      uint64_t delayEndMs = 0;
   };
   Record *Find(const std::string &address, uint64_t nowMs);
   void Prune(uint64_t nowMs);

   LoginThrottleLimits limits_;
   std::map<std::string, Record> records_;
   uint64_t secondStartMs_ = 0;
   uint32_t inSecond_ = 0;
   bool secondStarted_ = false;
};

class LogLineRun {
public:
   /*
    * A run ends once quietMs went by without an event, or quietMs after
    * its first line; its first burst events are written.
    */
   explicit LogLineRun(uint32_t quietMs, uint32_t burst = 1);

   struct Step {
      bool write;      /* write this event's line */
      uint32_t more;   /* events of the run before it not written: sum them up first */
   };
   /* An event at now. */
   Step Event(uint64_t nowMs);
   /* The events not written yet once their run ended at now (then forgotten); else 0. */
   uint32_t Ended(uint64_t nowMs);
   /* Whether a run is open with events not written yet. */
   bool Counting() const { return open_ && counted_ > 0; }

private:
   uint32_t quietMs_;
   uint32_t burst_;
   uint32_t written_ = 0;
   bool open_ = false;
   uint64_t lineMs_ = 0;
   uint64_t lastMs_ = 0;
   uint32_t counted_ = 0;
};
