/*
 * fileLockPrimitive.cpp --
 *
 *    The lock protocol: the bakery algorithm carried out with files in the
 *    lock directory "F.lck" of a file F. Entry names share one random
 *    number n (0-65535, "%05u"):
 *
 *       Dnnnnn.lck   directory   a process is choosing its ticket
 *       Ennnnn.lck   file        the member record being written
 *       Mnnnnn.lck   file        one held or awaited lock (512 bytes)
 *
 *    A member record is one line "%s %s %u %s %s lc=%s" (host id,
 *    execution id, ticket, mode "S" or "X", process start or "[", the lock
 *    directory's checksum) followed by zeros up to 512 bytes.
 *
 *    One request goes through these states (FileLockIntrinsic):
 *
 *       start --CreateEntryDirectory--> choosing (D exists, E open)
 *       choosing --Scanner(LockNumberMax)--> ticket = highest + 1
 *       choosing --CreateMemberFile (E renamed to M), D removed--> member
 *       member --Scanner(WaitForPossession) = 0--> held (token = M's path)
 *       member --time-out or error: M deleted--> no lock
 *       held --FileLock_Release: M deleted--> released
 *
 *    A request waits for every member with a smaller ticket (equal
 *    tickets: the smaller member name first) when either side is
 *    exclusive, until that member's file is gone or holds another record
 *    (entry numbers are drawn again, so a name may come back for a newer
 *    member, which then comes after the waiter). Scans that meet an entry directory wait for it to go; one
 *    that stays through 8000 ms of scanning was left by a crashed process
 *    and is cleared with its E and M files. Members of this host whose
 *    process has ended (or whose process id now names a newer process) are
 *    deleted by whoever meets them; members of other hosts never are.
 *
 *    Correctness rests on the atomic creation of directories, on the
 *    atomic rename of E to M (a member is absent or complete) and on the
 *    ticket order. Within a process the host ids are installed by
 *    compare-and-swap and the ticket generator is drawn under a lock; two
 *    threads of one process are two members with the same execution id.
 */
#include "file/fileInt.h"
#include "file/fileLock.h"

#include "log/log.h"
#include "misc/base64.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/random.h"
#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platProcInfo.h"
#include "platform/platProcess.h"
#include "string/str.h"
#include "uuid/uuid.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

/* The token of a shared lock granted where nothing can be created. */
static char fileLockImplicitRead[] = "implicit read lock";

void *const FILELOCK_IMPLICIT_READ_TOKEN = fileLockImplicitRead;

static std::string
FileLockJoin(const std::string &dir, const char *name)
{
   char *joined = File_PathJoinSep(dir.c_str(), name);
   std::string out = joined != nullptr ? joined : "";
   free(joined);
   return out;
}

/* ------------------------------------------------------------------ */
/* Host identity. */

/* The host ids once computed (nullptr until then). */
static std::atomic<char *> machineIdCached{nullptr};
static std::atomic<char *> machineIdLegacyCached{nullptr};

/* Installs a computed text once; concurrent first callers agree on one. */
static const char *
FileLockInstall(std::atomic<char *> *slot, char *value)
{
   char *expected = nullptr;
   if (!slot->compare_exchange_strong(expected, value)) {
      free(value);
      return expected;
   }
   return value;
}

const char *
FileMachineIdLegacy(void)
{
   char *have = machineIdLegacyCached.load();
   if (have != nullptr) {
      return have;
   }
   uint32_t hash;
   uint64_t hardware;
   Hostinfo_MachineID(&hash, &hardware);
   unsigned char bytes[12];
   for (int k = 0; k < 4; k++) {
      bytes[k] = (unsigned char)(hash >> (8 * k));
   }
   for (int k = 0; k < 8; k++) {
      bytes[4 + k] = (unsigned char)(hardware >> (8 * k));
   }
   char text[17];
   if (!Base64_Encode(bytes, sizeof bytes, text, sizeof text, nullptr)) {
      text[0] = '\0';
   }
   std::replace(text, text + strlen(text), '/', '-');
   return FileLockInstall(&machineIdLegacyCached, MEM_STRDUP_OR_DIE(text));
}

const char *
FileMachineId(void)
{
   char *have = machineIdCached.load();
   if (have != nullptr) {
      return have;
   }
   const char *uuid = Uuid_GetHostUuid();
   if (uuid == nullptr || *uuid == '\0') {
      return FileLockInstall(&machineIdCached, MEM_STRDUP_OR_DIE(FileMachineIdLegacy()));
   }
   std::string id = std::string("uuid=") + uuid;
   for (char &c : id) {
      if (isspace((unsigned char)c)) {
         c = '-';
      }
   }
   return FileLockInstall(&machineIdCached, MEM_STRDUP_OR_DIE(id.c_str()));
}

void
FileResetMachineIds(void)
{
   free(machineIdCached.exchange(nullptr));
   free(machineIdLegacyCached.exchange(nullptr));
}

bool
FileMachineIdsMatch(const char *first, const char *second)
{
   static const char prefix[] = "uuid=";
   bool firstUuid = strncmp(first, prefix, 5) == 0;
   bool secondUuid = strncmp(second, prefix, 5) == 0;
   if (firstUuid && secondUuid) {
      return strcmp(first + 5, second + 5) == 0;
   }
   if (firstUuid) {
      return strcmp(second, FileMachineIdLegacy()) == 0;
   }
   if (secondUuid) {
      return false;
   }
   return strcmp(first, second) == 0;
}

/* ------------------------------------------------------------------ */
/* Member file primitives. */

enum : uint32_t {
   FILELOCK_OPEN_WRITE = 0x1,
   FILELOCK_OPEN_READ_WRITE = 0x2,
   FILELOCK_OPEN_CREATE = 0x100,
};

static int
FileLockOpenFile(const char *path, uint32_t flags, PlatFile **handle)
{
   static const char func[] = "FileLockOpenFile";
   *handle = nullptr;
   if (FileNameTooLong(path)) {
      PlatError_SetLast(ERROR_FILENAME_EXCED_RANGE);
      return CRT_ENAMETOOLONG;
   }
   uint32_t access = (flags & FILELOCK_OPEN_READ_WRITE) != 0 ? PLAT_GENERIC_READ | PLAT_GENERIC_WRITE
                   : (flags & FILELOCK_OPEN_WRITE) != 0 ? PLAT_GENERIC_WRITE
                   : PLAT_GENERIC_READ;
   uint32_t disposition = (flags & FILELOCK_OPEN_CREATE) != 0 ? PLAT_OPEN_ALWAYS
                                                              : PLAT_OPEN_EXISTING;
   uint32_t err;
   for (int retries = 0;; retries++) {
      *handle = PlatFile_Create(path, access,
                                PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE |
                                   PLAT_FILE_SHARE_DELETE,
                                disposition, PLAT_FILE_ATTRIBUTE_NORMAL);
      if (*handle != nullptr) {
         return 0;
      }
      err = PlatError_GetLast();
      if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || retries >= 5) {
         break;
      }
      FileSleepMs(100);
   }
   return File_MapWin32Error(func, err);
}

static int
FileLockCloseFile(PlatFile *handle)
{
   return PlatFile_Close(handle) ? 0 : File_MapWin32Error("FileLockCloseFile", PlatError_GetLast());
}

static int
FileLockReadFile(PlatFile *handle, void *buffer, uint32_t length, uint32_t *got)
{
   return PlatFile_Read(handle, buffer, length, got)
             ? 0 : File_MapWin32Error("FileLockReadFile", PlatError_GetLast());
}

static int
FileLockWriteFile(PlatFile *handle, const void *buffer, uint32_t length, uint32_t *put)
{
   return PlatFile_Write(handle, buffer, length, put)
             ? 0 : File_MapWin32Error("FileLockWriteFile", PlatError_GetLast());
}

/* ------------------------------------------------------------------ */
/* Names, numbers and checksums. */

bool
FileLockValidName(const char *name)
{
   size_t n = strlen(name);
   if (n < 10 || (name[0] != 'M' && name[0] != 'D' && name[0] != 'E')) {
      return false;
   }
   for (int k = 1; k <= 5; k++) {
      if (!isdigit((unsigned char)name[k])) {
         return false;
      }
   }
   return strcmp(name + n - 4, ".lck") == 0;
}

/* The djb2 hash of the lower-cased lock directory path, as "%u". */
static std::string
FileLockDirChecksum(const std::string &lockDir)
{
   uint32_t h = 5381;
   for (char c : lockDir) {
      signed char lower = (signed char)tolower((unsigned char)c);
      h = h * 33 + (uint32_t)(int32_t)lower;
   }
   return std::to_string(h);
}

static std::string
FileLock_ProcessIdText(void)
{
   return std::to_string(PlatProcess_GetId());
}

/*
 * The next random entry number. The generator is seeded on first use with
 * the sum of the signed bytes of the host id and the execution id.
 */
static uint32_t
FileLockRandomTicket(const LockMemberRecord &own)
{
   static std::mutex lock;
   static RandomTt800State *state = nullptr;
   std::lock_guard<std::mutex> guard(lock);
   if (state == nullptr) {
      uint32_t seed = 0;
      for (const std::string *text : {&own.hostId, &own.executionId}) {
         for (char c : *text) {
            seed += (uint32_t)(int32_t)(signed char)c;
         }
      }
      state = Random_Tt800Create(seed);
      if (state == nullptr) {
         /* No memory for the generator: any number will do, the names decide. */
         return (uint32_t)(PlatProcess_GetId() * 2654435761u >> 16) & 0xFFFF;
      }
   }
   return (Random_Tt800Next(state) >> 8) & 0xFFFF;
}

/* ------------------------------------------------------------------ */
/* Reading members and judging owners. */

/*
 * The owner process of a member of this host is alive: a process with
 * that id runs and, when the member knows its start, started then.
 */
static bool
HardProcessValidation(int processId, bool hasStart, uint64_t start)
{
   if (processId <= 0) {
      return false;
   }
   PlatProcInfo info;
   if (!PlatProcInfo_Query((uint32_t)processId, &info)) {
      return false;
   }
   return !hasStart || info.creationTime == start;
}

bool
FileLockValidOwner(const char *executionId, const char *processStart)
{
   static const char func[] = "FileLockValidOwner";
   int processId;
   if (sscanf(executionId, "%d", &processId) != 1) {
      Log_Message("FILE: %s pid conversion error on %s\n", func, executionId);
      return true;
   }
   uint64_t start = 0;
   bool hasStart = false;
   if (processStart != nullptr && *processStart != '\0') {
      if (sscanf(processStart, "%" SCNu64, &start) == 1) {
         hasStart = true;
      } else {
         Log_Message("FILE: %s file creation time conversion error on %s\n", func,
                     processStart);
      }
   }
   return HardProcessValidation(processId, hasStart, start);
}

int
RemoveLockingFile(const char *name, const char *lockDir)
{
   std::string path = FileLockJoin(lockDir, name);
   int err = FileDeletionRetry(path.c_str(), false, 2000);
   if (err == CRT_ENOENT) {
      return 0;
   }
   if (err != 0) {
      Log_Message("FILE: %s of '%s' failed: %s\n", "RemoveLockingFile", path.c_str(),
                  FileErrorText(err));
   }
   return err;
}

/* Splits a record's text at blanks; at most max + 1 tokens are kept. */
static std::vector<std::string>
FileLockTokens(const char *text, size_t max)
{
   std::vector<std::string> tokens;
   const char *p = text;
   while (*p != '\0' && tokens.size() <= max) {
      while (*p == ' ') {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      const char *start = p;
      while (*p != '\0' && *p != ' ') {
         p++;
      }
      tokens.emplace_back(start, p - start);
   }
   return tokens;
}

/* Whether the tokens make a member record; fills member when they do. */
static bool
FileLockParseRecord(const std::vector<std::string> &tokens, LockMemberRecord *member)
{
   if (tokens.size() < 4 || tokens.size() > 16) {
      return false;
   }
   const std::string &ticket = tokens[2];
   if (ticket.empty() || ticket.size() > 10 ||
       !std::all_of(ticket.begin(), ticket.end(), [](char c) { return isdigit((unsigned char)c); }) ||
       strtoull(ticket.c_str(), nullptr, 10) > 0xFFFFFFFFULL) {
      return false;
   }
   if (tokens[3] != "S" && tokens[3] != "X") {
      return false;
   }
   member->hostId = tokens[0];
   member->executionId = tokens[1];
   member->ticket = (uint32_t)strtoul(ticket.c_str(), nullptr, 10);
   member->mode = tokens[3];
   member->hasProcessStart = tokens.size() >= 5 && tokens[4] != "[";
   member->processStart = member->hasProcessStart ? tokens[4] : "";
   member->hasDirChecksum = false;
   member->dirChecksum.clear();
   for (size_t k = 5; k < tokens.size(); k++) {
      size_t eq = tokens[k].find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == tokens[k].size()) {
         return false;
      }
      if (tokens[k].compare(0, eq, "lc") == 0) {
         member->dirChecksum = tokens[k].substr(eq + 1);
         member->hasDirChecksum = true;
      }
   }
   return true;
}

int
FileLockMemberValues(const char *lockDir, const char *name, LockMemberRecord *member)
{
   static const char func[] = "FileLockMemberValues";
   std::string path = FileLockJoin(lockDir, name);

   PlatFile *handle;
   int err = FileLockOpenFile(path.c_str(), 0, &handle);
   if (err == CRT_ENOENT) {
      return err;
   }
   if (err != 0) {
      Log_Message("FILE: %s open failure on '%s': %s\n", func, path.c_str(), FileErrorText(err));
      return err;
   }

   FileAttrRecord attrs;
   err = FileAttributesRetry(path.c_str(), 2000, &attrs);
   if (err != 0) {
      Log_Message("FILE: %s file size failure on '%s': %s\n", func, path.c_str(),
                  FileErrorText(err));
      FileLockCloseFile(handle);
      return err;
   }

   char buffer[FILELOCK_MEMBER_SIZE + 1] = {0};
   std::vector<std::string> tokens;
   bool damaged;
   if (attrs.size != FILELOCK_MEMBER_SIZE) {
      Log_Message("FILE: %s file '%s': size %I64u, required size %u\n", func, path.c_str(),
                  attrs.size, (unsigned)FILELOCK_MEMBER_SIZE);
      FileLockCloseFile(handle);
      damaged = true;
   } else {
      uint32_t got = 0;
      err = FileLockReadFile(handle, buffer, FILELOCK_MEMBER_SIZE, &got);
      if (err != 0) {
         Log_Message("FILE: %s read failure on '%s': %s\n", func, path.c_str(),
                     FileErrorText(err));
         FileLockCloseFile(handle);
         return err;
      }
      FileLockCloseFile(handle);
      if (got != FILELOCK_MEMBER_SIZE) {
         Log_Message("FILE: %s read length issue on '%s': %u and %u\n", func, path.c_str(),
                     got, (unsigned)FILELOCK_MEMBER_SIZE);
         return CRT_EIO;
      }
      tokens = FileLockTokens(buffer, 16);
      damaged = !FileLockParseRecord(tokens, member);
   }
   if (!damaged) {
      member->memberName = name;
      return 0;
   }

   Log_Message("FILE: %s removing problematic lock file '%s'\n", func, path.c_str());
   if (!tokens.empty()) {
      Log_Message("FILE: %s '%s' contents are:\n", func, path.c_str());
      for (size_t k = 0; k < tokens.size(); k++) {
         Log_Message("FILE: %s %s argv[%d]: '%s'\n", func, name, (int)k, tokens[k].c_str());
      }
   }
   err = FileDeletionRetry(path.c_str(), false, 2000);
   return err == 0 ? CRT_ENOENT : err;
}

/* ------------------------------------------------------------------ */
/* Scanning. */

typedef int (*FileLockScanFn)(const std::string &lockDir, const char *name,
                              LockMemberRecord *member, LockMemberRecord *own);

/* Adds an entry directory to this scan's list, or marks it seen again. */
static void
FileLockNoteEntry(LockMemberRecord *own, const char *name)
{
   for (LockEntrySeen &entry : own->entries) {
      if (entry.name == name) {
         entry.seen = true;
         return;
      }
   }
   LockEntrySeen entry;
   entry.name = name;
   entry.ageMs = 0;
   entry.seen = true;
   own->entries.push_back(entry);
}

static int
ScanDirectory(const std::string &lockDir, FileLockScanFn callback, LockMemberRecord *own,
              bool cleanUp)
{
   static const char func[] = "ScanDirectory";
   char **names = nullptr;
   int n = FileListDirectoryRetry(lockDir.c_str(), 2000, &names);
   if (n < 0) {
      Log_Message("FILE: %s: Could not read the directory '%s': %d\n", func, lockDir.c_str(),
                  (int)PlatError_GetLast());
      return CRT_EDOM;   /* 33: the lock directory cannot be read */
   }
   std::vector<std::string> list;
   for (int k = 0; k < n; k++) {
      list.emplace_back(names[k]);
      free(names[k]);
   }
   free(names);

   int err = 0;
   std::vector<std::string> rest;
   for (const std::string &name : list) {
      if (!FileLockValidName(name.c_str())) {
         Log_Message("FILE: %s discarding %s from %s'; invalid file name.\n", func, name.c_str(),
                     lockDir.c_str());
         err = RemoveLockingFile(name.c_str(), lockDir.c_str());
         if (err != 0) {
            return err;
         }
         continue;
      }
      if (name[0] == 'D') {
         if (cleanUp) {
            FileLockNoteEntry(own, name.c_str());
         }
         continue;
      }
      rest.push_back(name);
   }
   if (!own->entries.empty()) {
      return 0;   /* somebody is choosing a ticket: look again later */
   }

   for (const std::string &name : rest) {
      if (name[0] == 'E') {
         continue;
      }
      if (name == own->memberName) {
         err = callback(lockDir, name.c_str(), own, own);
      } else {
         LockMemberRecord member;
         err = FileLockMemberValues(lockDir.c_str(), name.c_str(), &member);
         if (err == CRT_ENOENT) {
            err = 0;
            continue;
         }
         if (err != 0) {
            return err;
         }
         const char *reason = nullptr;
         if (!FileMachineIdsMatch(own->hostId.c_str(), member.hostId.c_str())) {
            err = callback(lockDir, name.c_str(), &member, own);
         } else if (!FileLockValidOwner(member.executionId.c_str(),
                                        member.hasProcessStart ? member.processStart.c_str()
                                                               : nullptr)) {
            reason = "invalid executionID.";
         } else if (member.executionId == own->executionId && member.hasDirChecksum &&
                    member.dirChecksum != own->dirChecksum) {
            reason = "lock file has been moved.";
         } else {
            err = callback(lockDir, name.c_str(), &member, own);
         }
         if (reason != nullptr) {
            Log_Message("FILE: %s discarding %s from %s': %s\n", func, name.c_str(),
                        lockDir.c_str(), reason);
            err = RemoveLockingFile(name.c_str(), lockDir.c_str());
         }
      }
      if (err != 0) {
         return err;
      }
   }
   return 0;
}

/*
 * Scans until no entry directory is in the way. An entry directory seen
 * through more than 8000 ms of scanning was left by a crashed process: it
 * is removed with the member and entry files of its number.
 */
static int
Scanner(const std::string &lockDir, FileLockScanFn callback, LockMemberRecord *own, bool cleanUp)
{
   own->entries.clear();
   for (;;) {
      int err = ScanDirectory(lockDir, callback, own, cleanUp);
      if (err != 0) {
         own->entries.clear();
         return err;
      }
      if (own->entries.empty()) {
         return 0;
      }
      std::vector<LockEntrySeen> kept;
      for (LockEntrySeen &entry : own->entries) {
         if (!entry.seen) {
            continue;
         }
         if (entry.ageMs <= 8000) {
            entry.ageMs += 200;
            entry.seen = false;
            kept.push_back(entry);
            continue;
         }
         Log_Message("FILE: %s discarding %s data from '%s'.\n", "Scanner", entry.name.c_str(),
                     lockDir.c_str());
         std::string path = FileLockJoin(lockDir, entry.name.c_str());
         size_t at = path.size() - entry.name.size();
         std::string member = path;
         member[at] = 'M';
         std::string entryFile = path;
         entryFile[at] = 'E';
         (void)FileDeletionRetry(member.c_str(), false, 2000);
         (void)FileDeletionRetry(entryFile.c_str(), false, 2000);
         (void)FileRemoveDirectoryRetry(path.c_str(), 2000);
      }
      own->entries = std::move(kept);
      FileSleepMs(200);
   }
}

static int
LockNumberMax(const std::string &, const char *, LockMemberRecord *member, LockMemberRecord *own)
{
   if (member->ticket > own->ticket) {
      own->ticket = member->ticket;
   }
   return 0;
}

/* One step of waiting: 11 when the wait is over, else sleeps and counts. */
static int
LockWaitStep(LockMemberRecord *own, uint32_t *counter)
{
   if (own->maxWaitMs == 0 ||
       (own->maxWaitMs != FILELOCK_WAIT_FOREVER && own->waitedMs > own->maxWaitMs)) {
      return CRT_EAGAIN;
   }
   uint32_t c = *counter;
   uint32_t sleepMs = c <= 20 ? 100 : c <= 39 ? (c - 19) * 100 : 2000;
   if (c < 40) {
      *counter = c + 1;
   }
   own->waitedMs += sleepMs;
   for (uint32_t left = sleepMs; left > 0;) {
      uint32_t slice = std::min<uint32_t>(left, 900);
      FileSleepMs(slice);
      left -= slice;
   }
   return 0;
}

/* The member the thread's last lock attempt waited for in vain (FileLock_GetLastHolder). */
static thread_local FileLockHolder lastHolder;

void
FileLock_GetLastHolder(FileLockHolder *holder)
{
   *holder = lastHolder;
}

static int
WaitForPossession(const std::string &lockDir, const char *name, LockMemberRecord *member,
                  LockMemberRecord *own)
{
   static const char func[] = "WaitForPossession";
   if (member->ticket > own->ticket ||
       (member->ticket == own->ticket && member->memberName >= own->memberName) ||
       (member->mode != "X" && own->mode != "X")) {
      return 0;
   }
   bool thisHost = FileMachineIdsMatch(own->hostId.c_str(), member->hostId.c_str());
   std::string path = FileLockJoin(lockDir, name);
   uint32_t counter = 0;
   int err;
   for (;;) {
      err = LockWaitStep(own, &counter);
      if (err != 0) {
         break;
      }
      /*
       * The member let go when its file is gone, and also when its name
       * now holds another record: entry numbers are drawn again, so a
       * process may publish a new member under the name of one that was
       * released meanwhile. That member chose its ticket after ours was
       * published, so it comes after us; waiting for it would leave the
       * two of us waiting for each other.
       */
      LockMemberRecord now;
      err = FileLockMemberValues(lockDir.c_str(), name, &now);
      if (err == CRT_ENOENT) {
         return 0;
      }
      if (err != 0) {
         return err;
      }
      if (now.hostId != member->hostId || now.executionId != member->executionId ||
          now.ticket != member->ticket) {
         return 0;
      }
      if (thisHost && !FileLockValidOwner(member->executionId.c_str(),
                                          member->hasProcessStart ? member->processStart.c_str()
                                                                  : nullptr)) {
         Log_Message("FILE: %s discarding file '%s'; invalid executionID.\n", func, path.c_str());
         return RemoveLockingFile(name, lockDir.c_str());
      }
   }
   if (err == CRT_EAGAIN) {
      lastHolder = {};
      lastHolder.known = true;
      lastHolder.thisHost = thisHost;
      Str_CopyBounded(lastHolder.executionId, member->executionId.c_str(),
                      sizeof lastHolder.executionId);
      Str_CopyBounded(lastHolder.hostId, member->hostId.c_str(), sizeof lastHolder.hostId);
   }
   if (own->maxWaitMs != 0) {
      if (thisHost) {
         Log_Message("FILE: %s timeout on '%s' due to a local process (%s)\n", func,
                     path.c_str(), member->executionId.c_str());
      } else {
         Log_Message("FILE: %s timeout on '%s' due to another machine (%s)\n", func,
                     path.c_str(), member->hostId.c_str());
      }
   }
   return err;
}

/* ------------------------------------------------------------------ */
/* Acquiring and releasing. */

/*
 * Makes the entry directory of a new random number and names the entry
 * file, the member file and the member. With own.everyone the lock
 * directory, when this call creates it, is opened to every user.
 */
static int
CreateEntryDirectory(const std::string &lockDir, const LockMemberRecord &own,
                     std::string *entryDir, std::string *entryFile, std::string *memberPath,
                     std::string *memberName)
{
   static const char func[] = "CreateEntryDirectory";
   int busyNames = 0;
   for (;;) {
      FileAttrRecord attrs;
      int err = FileAttributesRetry(lockDir.c_str(), 2000, &attrs);
      if (err == CRT_ENOENT) {
         err = FileCreateDirectoryRetry(lockDir.c_str(), 2000);
         if (err == 0 && own.everyone) {
            (void)PlatFile_SetEveryoneAccess(lockDir.c_str(), true, false);
         }
         if (err != 0 && err != CRT_EEXIST) {
            Log_Message("FILE: %s creation failure on '%s': %s\n", func, lockDir.c_str(),
                        FileErrorText(err));
            return err;
         }
      } else if (err != 0) {
         Log_Message("FILE: %s stat failure on '%s': %s\n", func, lockDir.c_str(),
                     FileErrorText(err));
         return err;
      } else if (attrs.type != FILE_TYPE_DIRECTORY) {
         Log_Message("FILE: %s: '%s' exists; an old style lock file?\n", func, lockDir.c_str());
         return CRT_EAGAIN;
      }

      uint32_t n = FileLockRandomTicket(own);
      char name[16];
      Str_FormatToBuffer(name, sizeof name, "D%05u.lck", n);
      std::string dirPath = FileLockJoin(lockDir, name);
      err = FileCreateDirectoryRetry(dirPath.c_str(), 2000);
      if (err == CRT_ENOENT || err == CRT_EEXIST) {
         continue;   /* the lock directory went, or n is in use */
      }
      if (err != 0) {
         Log_Message("FILE: %s creation failure on '%s': %s\n", func, dirPath.c_str(),
                     FileErrorText(err));
         return err;
      }
      char member[16];
      Str_FormatToBuffer(member, sizeof member, "M%05u.lck", n);
      std::string path = FileLockJoin(lockDir, member);
      err = FileAttributesRetry(path.c_str(), 2000, nullptr);
      if (err == CRT_ENOENT) {
         char entry[16];
         Str_FormatToBuffer(entry, sizeof entry, "E%05u.lck", n);
         *entryDir = dirPath;
         *entryFile = FileLockJoin(lockDir, entry);
         *memberPath = path;
         *memberName = member;
         return 0;
      }
      /* The number is taken (or cannot be tested): try another. */
      (void)FileRemoveDirectoryRetry(dirPath.c_str(), 2000);
      if (err != 0 && ++busyNames >= 100) {
         return err;
      }
   }
}

/* Writes the record into the open entry file and publishes it as the member. */
static int
CreateMemberFile(PlatFile *handle, const LockMemberRecord &own, const std::string &entryFile,
                 const std::string &memberPath)
{
   static const char func[] = "CreateMemberFile";
   char buffer[FILELOCK_MEMBER_SIZE];
   memset(buffer, 0, sizeof buffer);
   Str_FormatTrunc(buffer, sizeof buffer, "%s %s %u %s %s lc=%s", own.hostId.c_str(),
                   own.executionId.c_str(), own.ticket, own.mode.c_str(),
                   own.hasProcessStart ? own.processStart.c_str() : "[",
                   own.dirChecksum.c_str());

   uint32_t put = 0;
   int err = FileLockWriteFile(handle, buffer, sizeof buffer, &put);
   if (err != 0) {
      FileLockCloseFile(handle);
      Log_Message("FILE: %s write of '%s' failed: %s\n", func, entryFile.c_str(),
                  FileErrorText(err));
      return err;
   }
   err = FileLockCloseFile(handle);
   if (err != 0) {
      Log_Message("FILE: %s close of '%s' failed: %s\n", func, entryFile.c_str(),
                  FileErrorText(err));
      return err;
   }
   if (put != sizeof buffer) {
      Log_Message("FILE: %s write length issue on '%s': %u and %Id\n", func, entryFile.c_str(),
                  put, (ptrdiff_t)sizeof buffer);
      return CRT_EIO;
   }
   err = FileRenameRetry(entryFile.c_str(), memberPath.c_str(), 0);
   if (err != 0) {
      Log_Message("FILE: %s FileRename of '%s' to '%s' failed: %s\n", func, entryFile.c_str(),
                  memberPath.c_str(), FileErrorText(err));
   }
   return err;
}

/* Whether a lock directory lies in the machine-wide lock directory. */
static bool
FileLockInMachineDir(const std::string &lockDir)
{
   char *machine = FileLockMachineDir();
   if (machine == nullptr) {
      return false;
   }
   char *dir = nullptr;
   File_SplitDirBase(lockDir.c_str(), &dir, nullptr);
   bool inside = dir != nullptr && strcmp(dir, machine) == 0;
   free(dir);
   free(machine);
   return inside;
}

void *
FileLockIntrinsic(const char *path, bool exclusive, uint32_t maxWaitMs, const char *processStart,
                  int *err)
{
   static const char func[] = "FileLockIntrinsic";
   std::string lockDir = std::string(path) + ".lck";
   lastHolder = {};

   LockMemberRecord own;
   own.hostId = FileMachineId();
   own.executionId = FileLock_ProcessIdText();
   own.hasProcessStart = processStart != nullptr && *processStart != '\0';
   own.processStart = own.hasProcessStart ? processStart : "";
   own.mode = exclusive ? "X" : "S";
   own.ticket = 0;
   own.dirChecksum = FileLockDirChecksum(lockDir);
   own.hasDirChecksum = true;
   own.maxWaitMs = maxWaitMs;
   own.waitedMs = 0;
   own.everyone = FileLockInMachineDir(lockDir);

   std::string entryDir, entryFile, memberPath, memberName;
   int rc = CreateEntryDirectory(lockDir, own, &entryDir, &entryFile, &memberPath, &memberName);
   if (rc != 0) {
      if ((rc == CRT_EACCES || rc == CRT_EROFS) && !exclusive) {
         Log_Message("FILE: %s implicit %s lock succeeded on '%s'.\n", func, "S", path);
         *err = 0;
         return FILELOCK_IMPLICIT_READ_TOKEN;
      }
      *err = rc == CRT_EAGAIN ? 0 : rc;
      return nullptr;
   }
   own.memberName = memberName;

   PlatFile *handle;
   /*
    * In the machine-wide directory only the creator of a lock directory
    * may remove it: others do not wait for that removal.
    */
   uint32_t lockDirWait = own.everyone ? 0 : 2000;
   rc = FileLockOpenFile(entryFile.c_str(), FILELOCK_OPEN_WRITE | FILELOCK_OPEN_CREATE, &handle);
   if (rc != 0) {
      (void)FileRemoveDirectoryRetry(entryDir.c_str(), 2000);
      (void)FileRemoveDirectoryRetry(lockDir.c_str(), lockDirWait);
      *err = rc;
      return nullptr;
   }
   if (own.everyone) {
      (void)PlatFile_SetEveryoneAccess(entryFile.c_str(), false, false);
   }

   rc = Scanner(lockDir, LockNumberMax, &own, false);
   if (rc != 0) {
      FileLockCloseFile(handle);
      (void)FileDeletionRetry(entryFile.c_str(), false, 2000);
      (void)FileRemoveDirectoryRetry(entryDir.c_str(), 2000);
      (void)FileRemoveDirectoryRetry(lockDir.c_str(), lockDirWait);
      *err = rc;
      return nullptr;
   }

   own.ticket++;
   rc = CreateMemberFile(handle, own, entryFile, memberPath);
   (void)FileRemoveDirectoryRetry(entryDir.c_str(), 2000);
   if (rc != 0) {
      (void)FileDeletionRetry(entryFile.c_str(), false, 2000);
      (void)FileDeletionRetry(memberPath.c_str(), false, 2000);
      (void)FileRemoveDirectoryRetry(lockDir.c_str(), lockDirWait);
      *err = rc;
      return nullptr;
   }

   rc = Scanner(lockDir, WaitForPossession, &own, true);
   if (rc == 0) {
      *err = 0;
      return strdup(memberPath.c_str());
   }
   (void)FileDeletionRetry(memberPath.c_str(), false, 2000);
   (void)FileRemoveDirectoryRetry(lockDir.c_str(), lockDirWait);
   *err = rc == CRT_EAGAIN ? 0 : rc;
   return nullptr;
}

int
FileLock_Release(const char *path, void *token)
{
   if (token == FILELOCK_IMPLICIT_READ_TOKEN) {
      return 0;
   }
   int err = FileDeletionRetry((const char *)token, false, 2000);
   free(token);
   std::string lockDir = std::string(path) + ".lck";
   (void)FileRemoveDirectoryRetry(lockDir.c_str(), 0);
   return err;
}
