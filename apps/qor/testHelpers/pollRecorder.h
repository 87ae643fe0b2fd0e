/*
 * pollRecorder.h --
 *
 *    Test support: a poll implementation (Poll_InitWithImpl) that runs
 *    nothing and keeps each registration with its classes, flags, type
 *    and delay, so a test can check what was registered and call the
 *    callbacks itself. gPollStatus is what an add answers (an add that is
 *    refused keeps nothing).
 */
#pragma once

#include "pollDefault/poll.h"

#include <cstdint>
#include <vector>

struct PollAdd {
   PollClassSet classes;
   int flags;
   PollerFunction f;
   void *data;
   int type;
   intptr_t info;
};

inline std::vector<PollAdd> gPollAdds;
inline int gPollStatus = POLL_STATUS_OK;

inline const PollImpl kPollRecorder = {
   [] {},
   [] {},
   [](bool, bool *, int, int64_t) {},
   [](PollClassSet cs, int flags, PollerFunction f, void *d, int type, intptr_t info, void *) {
      if (gPollStatus == POLL_STATUS_OK) {
         gPollAdds.push_back({cs, flags, f, d, type, info});
      }
      return gPollStatus;
   },
   [](PollClassSet cs, int flags, PollerFunction f, void *d, int type) {
      for (auto it = gPollAdds.begin(); it != gPollAdds.end(); ++it) {
         if (PollClassSet_Equals(it->classes, cs) && it->flags == flags && it->f == f &&
             it->data == d && it->type == type) {
            gPollAdds.erase(it);
            return true;
         }
      }
      return false;
   },
};
