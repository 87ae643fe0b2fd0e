/*
 * guestJobs.h --
 *
 *    The two runs of guest jobs of a session start: the copies of host
 *    files into the guest and the pre-debug command lines. Each is a
 *    chain of automation jobs whose callbacks start the next job on the
 *    automation thread; only the end of a run comes back to the user-
 *    interface thread. A run owns its record and frees it at its end.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

class CConnect;

struct CopyFilesJob {
   CConnect *connect = nullptr;
   RuxHandle vm = 0;
   size_t cursor = 0;   /* the next pair to copy */
   std::u16string guestDir;
   std::vector<std::pair<std::u16string, std::u16string>> pairs;   /* host path, guest path */
   bool error = false;
   uint32_t generation = 0;
};

struct CommandLineJob {
   CConnect *connect = nullptr;
   std::vector<std::u16string> lines;   /* still to run, consumed from the front */
   int32_t result = 0;
   uint32_t generation = 0;
};

/* Copies the pair under the cursor, or ends the run (OnFilesCopied on the UI thread). */
void CopyNextFile(CopyFilesJob *job);
/* The UI thread's end of a copy run: the command lines next, or the start stopped. */
void OnFilesCopied(void *job);
/* Runs the first command line, or ends the run (OnPreCommandsDone on the UI thread). */
void RunNextCommandLine(CommandLineJob *job);
