/*
 * snapshotRoamingInt.h --
 *
 *    Inside the roaming-VM code: the RoamingVMInfo record, byte progress,
 *    the state-file lists and copies, and the disk-operation table in use.
 *    Shared by snapshotRoaming.cpp (levels, sessions, merges) and
 *    snapshotRoamingFiles.cpp (files and disks).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot/snapshotInt.h"
#include "snapshot/snapshotRoaming.h"

struct Dictionary;

struct RoamingVMInfo {
   bool processConfig;
   bool masterPathChecked;
   std::string masterDir;
   std::string masterPath;
   std::string cfgName;
   std::string shadowDir;
   std::string shadowPath;
   std::string sessionId;
   int sessionIndex;               /* in the master's list; -1 none */
   int shadowLevel;
   bool prevSessionSyncing;
   std::string hostName;
   std::string cacheRoot;
   std::string newCacheId;         /* generated, not yet stored in the master */
   KeyLocatorState *keyRing;
   KeySafeUserRing *keyCache;
};

struct RoamingVMProgress {
   RoamingVMProgressFunc callback;
   void *data;
   uint64_t done;
   uint64_t total;
   uint64_t step;                  /* bytes of the step under way */
   uint64_t stepDone;              /* its finished part */
};

void RoamingVMProgressInit(RoamingVMProgress *progress, RoamingVMProgressFunc callback,
                           void *data);
/* A step of bytes begins; RoamingVMStepProgress reports its finished part. */
void RoamingVMProgressStep(RoamingVMProgress *progress, uint64_t bytes);
/* A disk operation's progress (data: the RoamingVMProgress); never asks to stop. */
bool RoamingVMStepProgress(void *data, uint64_t done, uint64_t total);
/* Adds bytes to the done count (ending the step under way) and reports the percent. */
void RoamingVMProgressAdd(RoamingVMProgress *progress, uint64_t bytes);

/* "ROAMINGVM:  <function>: " and the text. */
void RoamingVMLog(const char *function, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));

/* dir joined with name; a full name is kept as it is. */
std::string RoamingVMJoin(const std::string &dir, const std::string &name);
std::string RoamingVMBaseName(const std::string &path);

/*
 * The other state files of a machine (names relative to its directory):
 * NVRAM, memory image, suspend state, and a managed machine's policy files.
 * nvram is the configuration's "nvram" value ("": the default name).
 */
std::vector<std::string> RoamingVMStateFiles(const RoamingVMInfo *info, const std::string &nvram,
                                             bool withState, bool withPolicy);
uint64_t RoamingVMListSize(const std::string &dir, const std::vector<std::string> &names);

/*
 * Copies source to target (created or emptied); with writeThrough the
 * target is written synchronously and synced. Kind 3 on failure.
 */
SnapshotError RoamingVMCopyFile(const std::string &source, const std::string &target,
                                bool writeThrough, RoamingVMProgress *progress);
/* Copies each listed file that exists from one directory to the other. */
SnapshotError RoamingVMCopyList(const std::string &fromDir, const std::string &toDir,
                                const std::vector<std::string> &names, bool writeThrough,
                                RoamingVMProgress *progress);
/*
 * Puts the listed files of fromDir in place of those of toDir: each copy
 * is written beside its target and then renamed over it, so a target is
 * always whole, old or new; a target without a counterpart in fromDir is
 * deleted only after every copy is in place.
 */
SnapshotError RoamingVMReplaceList(const std::string &fromDir, const std::string &toDir,
                                   const std::vector<std::string> &names,
                                   RoamingVMProgress *progress);
/* Deletes each listed file; true when all are gone (the others are still deleted). */
bool RoamingVMDeleteList(const std::string &dir, const std::vector<std::string> &names);

/* The disk operations in use. */
const RoamingVMDiskOps *RoamingVMDisks(void);

/* A step of a long operation is done (a seam for tests that stop a process between steps). */
void RoamingVMStepDone(const char *step);
typedef void (*RoamingVMStepHook)(const char *step);
void SnapshotRoamingVMSetStepHook(RoamingVMStepHook hook);
