/*
 * crashState.h --
 *
 *    Test support: the states a power cut can leave a directory in while a
 *    writer runs. The writer runs once as a second process with the crash
 *    shim (crashShim.cpp) preloaded, which logs its file calls below the
 *    directory; from that log and the directory as it stood before the run
 *    (all of it taken as durable) the harness builds crash states and
 *    materialises each one in the same directory for the system's own
 *    reader to meet.
 *
 *    What a power cut keeps: a file's writes and size changes once a sync
 *    of the file has returned; a new, renamed or removed name once a sync
 *    of its directory has returned. For every sync point (and the start),
 *    the crash is taken to come just before the next sync returns: every
 *    change made durable by then is kept, and of the others (the pending
 *    ones, in the order they were made) each prefix is a state, and so is
 *    a sample of subsets, in which a later change survives while an earlier
 *    one is lost. Writes are cut at 4 KiB page boundaries, so a write may
 *    also tear between its pages. Sampling is by a fixed seed, so a run
 *    is repeatable and its size bounded.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crashLog.h"

/* One change of the run as the harness holds it. */
struct CrashChange {
   CrashOp op;
   int file = -1;       /* the file's own number for data changes (0.. in order met) */
   std::string name;    /* the name for calls on names; for Rename the source */
   std::string to;      /* Rename's target */
   uint64_t offset = 0;
   uint64_t length = 0;
   std::string data;    /* Write's bytes, Note's text */
};

struct CrashRecording {
   /* The directory's files and directories before the run. */
   std::vector<std::string> dirs;
   std::vector<std::pair<std::string, int>> names;
   std::vector<std::string> initial;   /* content by file number */
   std::vector<uint64_t> initialIno;   /* the kernel's inode number by file number */
   std::vector<CrashChange> changes;
   std::string error;                  /* set when the run cannot be replayed */
};

/* A crash state: the changes kept, and how far the run had come. */
struct CrashState {
   size_t window = 0;                /* the sync point it follows (0: the start) */
   size_t crashAt = 0;               /* changes [0, crashAt) had been made */
   std::vector<bool> kept;           /* by change, for changes before crashAt */
};

struct CrashSampling {
   uint32_t seed = 1;
   size_t prefixes = 8;   /* prefixes per sync point, spread over the pending changes */
   size_t subsets = 8;    /* sampled subsets per sync point */
   size_t windows = 64;   /* sync points used, spread over the run */
};

/* The sanitizer runtimes this process runs with, to precede the shim in LD_PRELOAD. */
std::string CrashState_PreloadPrefix();

/*
 * Runs argv with the shim recording the calls below dir (absolute) into
 * logPath; dropSync > 0 leaves the dropSync-th sync out of the log. The
 * writer's exit status (-1 when it did not exit), its output in *lines.
 */
int CrashState_Record(const std::vector<std::string> &argv, const std::string &dir,
                      const std::string &logPath, long dropSync,
                      std::vector<std::string> *lines);

/* Runs a program to its end: its exit code (-1 when it did not exit), its output in *out. */
int CrashState_Run(const std::vector<std::string> &argv, std::string *out);

/* The files below dir as they stand, for CrashState_Read's starting state. */
CrashRecording CrashState_Snapshot(const std::string &dir);

/* Adds the log's changes to a snapshot taken before the run. */
void CrashState_Read(const std::string &logPath, CrashRecording *rec);

/* The states to try, by the sampling. */
std::vector<CrashState> CrashState_Enumerate(const CrashRecording &rec,
                                             const CrashSampling &sampling);

/* The notes (the writer's output) written before the state's crash, joined. */
std::string CrashState_Notes(const CrashRecording &rec, const CrashState &state);

/* Removes path and everything below it. */
void CrashState_RemoveTree(const std::string &path);

/* Empties dir and puts the state's files there; false (and why) when it cannot. */
bool CrashState_Materialise(const CrashRecording &rec, const CrashState &state,
                            const std::string &dir, std::string *why);

/* The state in words: the sync point it follows, each pending change kept or lost. */
std::string CrashState_Describe(const CrashRecording &rec, const CrashState &state);

struct CrashOutcome {
   size_t tried = 0;
   size_t passed = 0;
   std::vector<std::string> failures;   /* the first few: the state and what its reader said */
};

/*
 * Materialises every state in dir and runs check(notes) on it: "" when
 * the reader met what it must, else what was wrong. dir is left empty.
 */
CrashOutcome CrashState_Check(const CrashRecording &rec, const CrashSampling &sampling,
                              const std::string &dir,
                              const std::function<std::string(const std::string &)> &check);
