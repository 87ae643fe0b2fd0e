/*
 * fakeDriver.h --
 *
 *    Test support: a fresh machine root with the test driver (qorDriver)
 *    serving both kernel-driver devices from a script, the log of what it
 *    was sent, and helpers that write script lines.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platClock.h"
#include "platform/platDriverRecords.h"
#include "qor/driver/driver.h"
#include "testsupport/tempRoot.h"

extern char **environ;

/* One request the test driver saw. */
struct DriverRequest {
   std::string device;
   uint32_t code = 0;
   uint32_t inLength = 0;
   uint32_t outSize = 0;
   std::string inputHex;
};

class FakeDriver {
public:
   FakeDriver() { Driver_ResetForTest(); }
   ~FakeDriver()
   {
      Driver_ResetForTest();
      Stop();
   }

   /* Queues an answer: ok with the bytes, or a failure with the error. */
   void Answer(uint32_t code, const std::vector<uint8_t> &bytes)
   {
      char line[64];
      snprintf(line, sizeof line, "answer %08x 1 0 ", code);
      std::string s = line;
      for (uint8_t b : bytes) {
         snprintf(line, sizeof line, "%02x", b);
         s += line;
      }
      script_ << s << "\n";
   }
   void AnswerWord(uint32_t code, uint32_t word)
   {
      Answer(code, {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16),
                    (uint8_t)(word >> 24)});
   }
   void Fail(uint32_t code, uint32_t error)
   {
      char line[64];
      snprintf(line, sizeof line, "answer %08x 0 %u\n", code, error);
      script_ << line;
   }
   void Line(const std::string &line) { script_ << line << "\n"; }

   /* A memory-statistics answer with one machine record and the figures a tick reads. */
   static std::vector<uint8_t> Stats(uint32_t hostPages, uint32_t usedPages, uint32_t current,
                                     uint32_t reclaimPct)
   {
      std::vector<uint8_t> stats(PLATDRV_STATS_SIZE + PLATDRV_STATS_MACHINE_SIZE, 0);
      auto put = [&](uint32_t at, uint32_t v) { memcpy(&stats[at], &v, 4); };
      put(PLATDRV_STATS_HOST_PAGES, hostPages);
      put(PLATDRV_STATS_USED_PAGES, usedPages);
      put(PLATDRV_STATS_CURRENT, current);
      put(PLATDRV_STATS_RECLAIM_PCT, reclaimPct);
      return stats;
   }

   /* Starts the driver process with the script so far; false when it did not come up. */
   bool Start()
   {
      std::string script = root_.path("qorDriver.script");
      std::ofstream(script) << script_.str();
      const char *argv[] = {QOR_DRIVER, script.c_str(), nullptr};
      if (posix_spawn(&pid_, QOR_DRIVER, nullptr, nullptr, const_cast<char **>(argv),
                      environ) != 0) {
         pid_ = -1;
         return false;
      }
      /* The driver writes its ready file once it serves; it may also fail and exit. */
      std::string ready = root_.path("qorDriver.ready");
      for (;;) {
         if (access(ready.c_str(), F_OK) == 0) {
            return true;
         }
         int status;
         if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
         }
         PlatClock_SleepMs(5);
      }
   }

   void Stop()
   {
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         int status;
         waitpid(pid_, &status, 0);
         pid_ = -1;
      }
   }

   std::vector<DriverRequest> Requests() const
   {
      std::vector<DriverRequest> out;
      std::ifstream in(root_.path("qorDriver.log"));
      std::string line;
      while (std::getline(in, line)) {
         std::istringstream w(line);
         DriverRequest r;
         std::string code;
         w >> r.device >> code >> r.inLength >> r.outSize >> r.inputHex;
         r.code = (uint32_t)strtoul(code.c_str(), nullptr, 16);
         out.push_back(r);
      }
      return out;
   }

   const TempRoot &root() const { return root_; }

private:
   TempRoot root_;
   std::ostringstream script_;
   pid_t pid_ = -1;
};
