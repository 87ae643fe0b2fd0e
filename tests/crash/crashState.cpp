/*
 * crashState.cpp --
 *
 *    The crash-state harness (crashState.h): reads the shim's log, works
 *    out when each change became durable, picks the states to try and
 *    writes each one out.
 */
#include "crashState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unordered_map>

#include "childProcess.h"

namespace {

// Recorded writes are cut at file offsets that are multiples of this, and each piece can then be
// kept or lost separately.
const uint64_t kPage = 4096;

// A file that cannot be opened gives an empty string, the same as an empty file. A caller that
// must tell the two apart has to test for the file first, as CrashState_Read does with stat().
std::string
ReadWhole(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// Names are relative to the recorded directory, whose own name is ".": the parent of "a/b/c" is
// "a/b", that of "c" is ".". The replay keeps "." in its set of directories, so top-level names
// need no special case.
std::string
Parent(const std::string &name)
{
   size_t slash = name.rfind('/');
   return slash == std::string::npos ? "." : name.substr(0, slash);
}

// These changes become durable by a Sync of the same file, whatever name it has by then.
bool
IsDataChange(CrashOp op)
{
   return op == CrashOp::Write || op == CrashOp::Truncate || op == CrashOp::Grow;
}

// These become durable by a SyncDir of the directory that holds the name; a Sync of the file does
// not help them. Sync, SyncDir and Note are in neither group, so they are never kept or lost.
bool
IsNameChange(CrashOp op)
{
   return op == CrashOp::Create || op == CrashOp::Rename || op == CrashOp::Unlink ||
          op == CrashOp::Mkdir || op == CrashOp::Rmdir;
}

/* Sets an environment variable for the lifetime of the holder. */
class EnvHolder {
public:
   // Only the pointer to the name is stored, so the name must outlive the holder; string literals
   // do.
   EnvHolder(const char *name, const std::string &value) : name_(name)
   {
      const char *old = getenv(name);
      had_ = old != nullptr;
      // The old value is copied before setenv(), which may invalidate what getenv() returned.
      old_ = had_ ? old : "";
      setenv(name, value.c_str(), 1);
   }
   ~EnvHolder()
   {
      // A variable that was unset is unset again, not left behind as an empty string.
      if (had_) {
         setenv(name_, old_.c_str(), 1);
      } else {
         unsetenv(name_);
      }
   }

private:
   const char *name_;
   bool had_;
   std::string old_;
};

/* The names in a directory but "." and "..", sorted; none when it cannot be read. */
std::vector<std::string>
ListDir(const std::string &path)
{
   std::vector<std::string> entries;
   DIR *d = opendir(path.c_str());
   if (d == nullptr) {
      return entries;
   }
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         entries.push_back(e->d_name);
      }
   }
   closedir(d);
   // readdir() promises no order. Sorting makes the file numbers that SnapshotDir hands out the
   // same for the same tree.
   std::sort(entries.begin(), entries.end());
   return entries;
}

// Walks the tree depth first and adds to rec its directories, names and file contents. A file's
// number is its index in rec->initial, and byIno carries the numbers through the recursion.
void
SnapshotDir(const std::string &root, const std::string &rel, CrashRecording *rec,
            std::unordered_map<uint64_t, int> *byIno)
{
   // The root's "." is never put in front of a name: entries are "a/b", not "./a/b", which is the
   // form Parent() and the replay compare.
   for (const std::string &e : ListDir(rel == "." ? root : root + "/" + rel)) {
      std::string childRel = rel == "." ? e : rel + "/" + e;
      struct stat st;
      // lstat() does not follow symbolic links; they and other special files fall through both
      // branches below and are left out.
      if (lstat((root + "/" + childRel).c_str(), &st) != 0) {
         continue;
      }
      if (S_ISDIR(st.st_mode)) {
         rec->dirs.push_back(childRel);
         SnapshotDir(root, childRel, rec, byIno);
      } else if (S_ISREG(st.st_mode)) {
         // Two hard links to one inode get one file number, so a write through either name shows
         // under both.
         auto found = byIno->find(st.st_ino);
         int file;
         if (found != byIno->end()) {
            file = found->second;
         } else {
            file = (int)rec->initial.size();
            rec->initial.push_back(ReadWhole(root + "/" + childRel));
            rec->initialIno.push_back(st.st_ino);
            (*byIno)[st.st_ino] = file;
         }
         rec->names.push_back({childRel, file});
      }
   }
}

/*
 * The change index at which each change became durable (SIZE_MAX: never),
 * by the syncs that follow it.
 */
std::vector<size_t>
DurableAt(const CrashRecording &rec)
{
   const std::vector<CrashChange> &c = rec.changes;
   std::vector<size_t> at(c.size(), SIZE_MAX);
   std::map<int, std::vector<size_t>> dataPending;
   std::vector<size_t> namesPending;
   for (size_t i = 0; i < c.size(); i++) {
      if (IsDataChange(c[i].op)) {
         // Data waits under the file's number, not its name, so a rename between the write and the
         // sync does not separate them.
         dataPending[c[i].file].push_back(i);
      } else if (IsNameChange(c[i].op)) {
         namesPending.push_back(i);
      } else if (c[i].op == CrashOp::Sync) {
         // A sync covers the file's changes before it and none after. With two writes at 0 and 1,
         // a sync at 2 and a write at 3, all to one file, the first two get 2 and the last stays
         // SIZE_MAX.
         for (size_t j : dataPending[c[i].file]) {
            at[j] = i;
         }
         // Without this a later sync of the file would move changes that are already durable to a
         // later index.
         dataPending[c[i].file].clear();
      } else if (c[i].op == CrashOp::SyncDir) {
         std::vector<size_t> left;
         for (size_t j : namesPending) {
            // A rename touches two directories; the first sync of either one makes the whole
            // rename durable here.
            bool in = Parent(c[j].name) == c[i].name ||
                      (c[j].op == CrashOp::Rename && Parent(c[j].to) == c[i].name);
            if (in) {
               at[j] = i;
            } else {
               left.push_back(j);
            }
         }
         namesPending.swap(left);
      }
   }
   return at;
}

/* What a kept set of changes leaves: names, directories, contents. */
struct Tree {
   // The numbers in names index content. A file's content stays in place when its name is unlinked
   // or was never kept, so later data changes to it still have somewhere to go.
   std::set<std::string> dirs;
   std::map<std::string, int> names;
   std::vector<std::string> content;
};

// A write past the end fills the gap with zeros, as a hole in a file reads: 4 bytes at offset 16
// of a 10-byte file make it 20 bytes long, with bytes 10 to 15 zero.
void
WriteAt(std::string *content, uint64_t offset, const std::string &data)
{
   if (content->size() < offset + data.size()) {
      content->resize(offset + data.size(), '\0');
   }
   memcpy(content->data() + offset, data.data(), data.size());
}

// Applies the kept changes, in log order, to the tree as it was before the run. A kept change may
// depend on one that was lost, so each case first checks what it needs or is harmless without it.
Tree
Replay(const CrashRecording &rec, const CrashState &state)
{
   Tree t;
   t.dirs.insert(".");
   t.dirs.insert(rec.dirs.begin(), rec.dirs.end());
   for (const auto &n : rec.names) {
      t.names[n.first] = n.second;
   }
   t.content = rec.initial;
   for (size_t i = 0; i < state.crashAt; i++) {
      const CrashChange &c = rec.changes[i];
      if (!state.kept[i]) {
         continue;
      }
      // A write can be kept while the Create of its file was lost, so room is made for any file
      // number, not only at Create. The cast keeps the comparison signed: a negative number must
      // not turn into a huge index.
      if (c.file >= (int)t.content.size()) {
         t.content.resize((size_t)c.file + 1);
      }
      switch (c.op) {
      case CrashOp::Write:
         WriteAt(&t.content[(size_t)c.file], c.offset, c.data);
         break;
      case CrashOp::Truncate:
         t.content[(size_t)c.file].resize(c.length, '\0');
         break;
      case CrashOp::Grow:
         // Grow only extends: to 4096 on a file of 8192 bytes it does nothing, where Truncate
         // would cut the file.
         if (t.content[(size_t)c.file].size() < c.length) {
            t.content[(size_t)c.file].resize(c.length, '\0');
         }
         break;
      case CrashOp::Create:
         // When the directory's own Mkdir was lost, the new name has nowhere to be and is dropped.
         if (t.dirs.count(Parent(c.name)) != 0) {
            t.names[c.name] = c.file;
         }
         break;
      case CrashOp::Rename:
         if (t.dirs.count(Parent(c.to)) == 0) {
            break;
         }
         // A file's name moves and replaces the target's entry if there is one. If the old name is
         // neither a file nor a directory here, because its creation was lost, the rename does
         // nothing.
         if (t.names.count(c.name) != 0) {
            t.names[c.to] = t.names[c.name];
            t.names.erase(c.name);
         } else if (t.dirs.count(c.name) != 0) {
            // Renaming a directory rewrites every path below it. The trailing slash keeps siblings
            // apart: renaming "a" to "b" turns "a/x" into "b/x" but leaves "ab/x" alone.
            std::string from = c.name + "/";
            std::map<std::string, int> names;
            for (const auto &n : t.names) {
               names[n.first.compare(0, from.size(), from) == 0
                        ? c.to + "/" + n.first.substr(from.size())
                        : n.first] = n.second;
            }
            t.names.swap(names);
            std::set<std::string> dirs;
            for (const std::string &d : t.dirs) {
               dirs.insert(d == c.name                                ? c.to
                           : d.compare(0, from.size(), from) == 0 ? c.to + "/" +
                                                                        d.substr(from.size())
                                                                  : d);
            }
            t.dirs.swap(dirs);
         }
         break;
      case CrashOp::Unlink:
         t.names.erase(c.name);
         break;
      case CrashOp::Mkdir:
         if (t.dirs.count(Parent(c.name)) != 0) {
            t.dirs.insert(c.name);
         }
         break;
      case CrashOp::Rmdir:
         // Names below the directory may remain when their unlinks were lost;
         // CrashState_Materialise skips them, since their parent is not made.
         t.dirs.erase(c.name);
         break;
      default:
         break;
      }
   }
   return t;
}

// Empties the directory but keeps it. Through lstat() a symbolic link to a directory is unlinked
// itself, and what it points to is not entered.
void
RemoveBelow(const std::string &path)
{
   for (const std::string &name : ListDir(path)) {
      std::string e = path + "/" + name;
      struct stat st;
      if (lstat(e.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
         RemoveBelow(e);
         rmdir(e.c_str());
      } else {
         unlink(e.c_str());
      }
   }
}

/* n values spread evenly over [0, count], both ends included. */
std::vector<size_t>
Spread(size_t count, size_t n)
{
   // For count 10 and n 4 this gives 0, 3, 6, 10; for count 2 and n 5 it gives 0, 1, 2. With n 1
   // only count itself is returned, not 0.
   std::vector<size_t> out;
   if (n == 0) {
      return out;
   }
   if (count + 1 <= n) {
      for (size_t i = 0; i <= count; i++) {
         out.push_back(i);
      }
      return out;
   }
   for (size_t i = 0; i < n; i++) {
      out.push_back(n == 1 ? count : i * count / (n - 1));
   }
   out.erase(std::unique(out.begin(), out.end()), out.end());
   return out;
}

const char *
OpName(CrashOp op)
{
   switch (op) {
   case CrashOp::Create: return "create";
   case CrashOp::Truncate: return "truncate";
   case CrashOp::Grow: return "grow";
   case CrashOp::Write: return "write";
   case CrashOp::Sync: return "sync";
   case CrashOp::SyncDir: return "sync directory";
   case CrashOp::Rename: return "rename";
   case CrashOp::Unlink: return "unlink";
   case CrashOp::Mkdir: return "mkdir";
   case CrashOp::Rmdir: return "rmdir";
   case CrashOp::Note: return "note";
   case CrashOp::Unrecorded: return "unrecorded";
   }
   return "?";
}

}  // namespace

// Looks up the sanitizer runtimes mapped into this process, so that the writer can load them ahead
// of the shim. Each path is followed by ":", so the caller appends the shim directly; without a
// sanitizer the result is empty.
std::string
CrashState_PreloadPrefix()
{
   std::ifstream maps("/proc/self/maps");
   std::string line;
   std::vector<std::string> found;
   while (std::getline(maps, line)) {
      size_t slash = line.find('/');
      if (slash == std::string::npos) {
         continue;
      }
      std::string path = line.substr(slash);
      std::string base = path.substr(path.rfind('/') + 1);
      // Matching only the start of the base name also accepts a version suffix after ".so".
      bool runtime = base.rfind("libasan.so", 0) == 0 || base.rfind("libtsan.so", 0) == 0 ||
                     base.rfind("libubsan.so", 0) == 0;
      // A library has several mappings, one line each, but must be listed once.
      if (runtime && std::find(found.begin(), found.end(), path) == found.end()) {
         found.push_back(path);
      }
   }
   /* The address sanitizer's (or the thread sanitizer's) runtime must be the very first. */
   std::stable_partition(found.begin(), found.end(), [](const std::string &p) {
      return p.find("/libubsan.so") == std::string::npos;
   });
   std::string prefix;
   for (const std::string &p : found) {
      prefix += p + ":";
   }
   return prefix;
}

// Returns the writer's exit code, or -1 when it did not start or was ended by a signal.
int
CrashState_Record(const std::vector<std::string> &argv, const std::string &dir,
                  const std::string &logPath, long dropSync, std::vector<std::string> *lines)
{
   // A log left from an earlier run must not pass for this one's. CrashState_Read also takes a
   // missing log to mean that the shim was not loaded.
   unlink(logPath.c_str());
   int status;
   {
      // The child takes these variables from the environment, so they must be set before it
      // starts. The inner block restores them on both ways out, the early return included.
      EnvHolder preload("LD_PRELOAD", CrashState_PreloadPrefix() + CRASH_SHIM);
      EnvHolder where("PQ_CRASH_DIR", dir);
      EnvHolder log("PQ_CRASH_LOG", logPath);
      EnvHolder drop("PQ_CRASH_DROP_SYNC", std::to_string(dropSync));
      ChildProcess child(argv);
      if (!child.Started()) {
         return -1;
      }
      status = child.Stop();
      *lines = child.Lines();
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Must run before the writer does: this is the state the changes are replayed on, and its inode
// numbers are how CrashState_Read recognises files that already existed.
CrashRecording
CrashState_Snapshot(const std::string &dir)
{
   CrashRecording rec;
   std::unordered_map<uint64_t, int> byIno;
   SnapshotDir(dir, ".", &rec, &byIno);
   return rec;
}

// Each record is a fixed CrashRecord followed by nameLen bytes of name and dataLen bytes of data.
// On a problem rec->error is set and reading stops; the changes read so far stay in rec.
void
CrashState_Read(const std::string &logPath, CrashRecording *rec)
{
   std::unordered_map<uint64_t, int> byIno;
   for (size_t i = 0; i < rec->initialIno.size(); i++) {
      byIno[rec->initialIno[i]] = (int)i;
   }
   struct stat st;
   if (stat(logPath.c_str(), &st) != 0) {
      rec->error = "no log: the shim was not loaded into the writer";
      return;
   }
   std::string log = ReadWhole(logPath);
   size_t at = 0;
   int files = (int)rec->initial.size();
   while (at + sizeof(CrashRecord) <= log.size()) {
      CrashRecord r;
      // Names and data have any length, so a record can start at an unaligned offset; it is copied
      // out rather than read in place.
      memcpy(&r, log.data() + at, sizeof r);
      at += sizeof r;
      if (at + r.nameLen + r.dataLen > log.size()) {
         rec->error = "the log ends inside a record";
         return;
      }
      std::string name = log.substr(at, r.nameLen);
      at += r.nameLen;
      std::string data = log.substr(at, r.dataLen);
      at += r.dataLen;
      CrashChange c;
      c.op = (CrashOp)r.op;
      auto fileOf = [&](uint64_t ino) {
         auto f = byIno.find(ino);
         return f == byIno.end() ? -1 : f->second;
      };
      switch (c.op) {
      case CrashOp::Create:
         c.name = name;
         // Every Create gets a new number, even if the inode number was seen before: the system
         // may reuse that of a deleted file, and later writes must then go to the new one.
         c.file = files++;
         byIno[r.ino] = c.file;
         rec->changes.push_back(c);
         break;
      case CrashOp::Write:
      case CrashOp::Truncate:
      case CrashOp::Grow:
      case CrashOp::Sync:
         c.file = fileOf(r.ino);
         if (c.file < 0) {
            rec->error = std::string("a ") + OpName(c.op) + " of a file the run did not open";
            return;
         }
         c.offset = r.offset;
         c.length = r.length;
         if (c.op != CrashOp::Write) {
            rec->changes.push_back(c);
            break;
         }
         /* Page by page: a power cut may keep some pages of a write and lose others. */
         for (uint64_t done = 0; done < data.size();) {
            uint64_t pos = r.offset + done;
            // The first piece ends at a page boundary of the file. A write of 6000 bytes at offset
            // 3000 becomes 1096 bytes at 3000, 4096 at 4096 and 808 at 8192.
            uint64_t take = std::min<uint64_t>(kPage - pos % kPage, data.size() - done);
            CrashChange piece = c;
            piece.offset = pos;
            piece.length = take;
            piece.data = data.substr(done, take);
            rec->changes.push_back(piece);
            done += take;
         }
         break;
      case CrashOp::Rename:
         // Both names arrive joined, with length giving the size of the old one: "a.tmpa" with
         // length 5 is "a.tmp" renamed to "a".
         c.name = name.substr(0, r.length);
         c.to = name.substr(r.length);
         /* RENAME_NOREPLACE (1) that succeeded is a plain rename; an exchange is not. */
         if (r.ino != 0 && r.ino != 1) {
            rec->error = "a rename that exchanges";
            return;
         }
         rec->changes.push_back(c);
         break;
      case CrashOp::SyncDir:
      case CrashOp::Unlink:
      case CrashOp::Mkdir:
      case CrashOp::Rmdir:
         c.name = name;
         rec->changes.push_back(c);
         break;
      case CrashOp::Note:
         // Notes stay in the list of changes because their position tells whether the writer had
         // said them before the cut.
         c.data = data;
         rec->changes.push_back(c);
         break;
      case CrashOp::Unrecorded:
         rec->error = "the writer made a change the log cannot hold: " + name;
         return;
      default:
         rec->error = "an unknown record";
         return;
      }
   }
   // Fewer bytes than a whole CrashRecord at the end stop the loop without an error, so they are
   // caught here.
   if (at != log.size()) {
      rec->error = "the log ends inside a record";
   }
}

// For each chosen sync point the cut falls just before the next sync. What was durable by the
// point is always kept; the other changes before the cut are pending and vary. With create 0,
// write 1, sync 2, write 3 and directory sync 4, all for one file, the point at 2 keeps 1 and
// leaves 0 and 3 pending.
std::vector<CrashState>
CrashState_Enumerate(const CrashRecording &rec, const CrashSampling &sampling)
{
   const std::vector<CrashChange> &c = rec.changes;
   std::vector<size_t> durableAt = DurableAt(rec);
   /* Sync points: the start (SIZE_MAX stands for "before the first change") and every sync. */
   std::vector<size_t> points = {SIZE_MAX};
   for (size_t i = 0; i < c.size(); i++) {
      if (c[i].op == CrashOp::Sync || c[i].op == CrashOp::SyncDir) {
         points.push_back(i);
      }
   }
   // points holds at least the start, so the subtraction cannot wrap.
   std::vector<size_t> chosen = Spread(points.size() - 1, sampling.windows);
   std::vector<CrashState> states;
   // The same recording and seed give the same states, so a failure can be repeated.
   std::mt19937 random(sampling.seed);
   for (size_t w : chosen) {
      size_t point = points[w];
      // crashAt is exclusive: the sync at that index has not happened. After the last sync point
      // the cut comes at the end of the log.
      size_t crashAt = w + 1 < points.size() ? points[w + 1] : c.size();
      std::vector<bool> base(crashAt, false);
      std::vector<size_t> pending;
      for (size_t i = 0; i < crashAt; i++) {
         bool change = IsDataChange(c[i].op) || IsNameChange(c[i].op);
         if (!change) {
            continue;
         }
         // SIZE_MAX means "never" in durableAt but "the start" in point. Without the first test,
         // at the start, changes that never became durable would count as durable.
         if (point != SIZE_MAX && durableAt[i] <= point) {
            base[i] = true;
         } else {
            pending.push_back(i);
         }
      }
      std::set<std::vector<bool>> seen;
      // Prefixes and random subsets can coincide; a set already seen in this window is not tried
      // twice, so there may be fewer states than asked for.
      auto add = [&](const std::vector<bool> &kept) {
         if (seen.insert(kept).second) {
            states.push_back({w, crashAt, kept});
         }
      };
      // Prefixes are the cuts where changes reached the disk in order: 6 pending changes and 3
      // prefixes keep the first 0, 3 and 6 of them.
      for (size_t n : Spread(pending.size(), sampling.prefixes)) {
         std::vector<bool> kept = base;
         for (size_t j = 0; j < n; j++) {
            kept[pending[j]] = true;
         }
         add(kept);
      }
      // Here a later change may survive while an earlier one is lost. A single pending change can
      // only be kept or lost, which two or more prefixes already cover.
      for (size_t s = 0; s < sampling.subsets && pending.size() > 1; s++) {
         std::vector<bool> kept = base;
         for (size_t j : pending) {
            kept[j] = (random() & 1) != 0;
         }
         add(kept);
      }
   }
   return states;
}

// Unlike RemoveBelow, this takes away the directory itself too.
void
CrashState_RemoveTree(const std::string &path)
{
   RemoveBelow(path);
   rmdir(path.c_str());
}

// Everything the writer said before the cut, joined in order. Notes do not depend on state.kept:
// what was said cannot be lost.
std::string
CrashState_Notes(const CrashRecording &rec, const CrashState &state)
{
   std::string notes;
   for (size_t i = 0; i < state.crashAt; i++) {
      if (rec.changes[i].op == CrashOp::Note) {
         notes += rec.changes[i].data;
      }
   }
   return notes;
}

// Rebuilds dir from nothing, so nothing of the previous state, or of what its check did there,
// remains. dir itself must exist; only what is below it is made.
bool
CrashState_Materialise(const CrashRecording &rec, const CrashState &state,
                       const std::string &dir, std::string *why)
{
   RemoveBelow(dir);
   Tree t = Replay(rec, state);
   /*
    * A directory whose own name was lost takes everything below it along:
    * nothing can reach it.
    */
   std::set<std::string> made = {"."};
   for (const std::string &d : t.dirs) {   /* sorted: a parent before its children */
      // A skipped directory is not added to made, so its subdirectories, which sort after it, and
      // its files are skipped in turn.
      if (d == "." || made.count(Parent(d)) == 0) {
         continue;
      }
      made.insert(d);
      if (mkdir((dir + "/" + d).c_str(), 0700) != 0) {
         *why = "cannot make " + d + ": " + strerror(errno);
         return false;
      }
   }
   for (const auto &n : t.names) {
      if (made.count(Parent(n.first)) == 0) {
         continue;
      }
      std::string path = dir + "/" + n.first;
      const std::string &content = t.content[(size_t)n.second];
      FILE *f = fopen(path.c_str(), "wb");
      bool ok = f != nullptr && fwrite(content.data(), 1, content.size(), f) == content.size();
      // Buffered data may only be written at fclose(), so a full disk can show up here after
      // fwrite() succeeded.
      if (f != nullptr && fclose(f) != 0) {
         ok = false;
      }
      if (!ok) {
         *why = "cannot write " + n.first + ": " + strerror(errno);
         return false;
      }
   }
   return true;
}

std::string
CrashState_Describe(const CrashRecording &rec, const CrashState &state)
{
   std::ostringstream out;
   std::vector<size_t> durableAt = DurableAt(rec);
   out << "power cut before change " << state.crashAt << " of " << rec.changes.size()
       << " (sync point " << state.window << ");";
   size_t point = SIZE_MAX;
   // Finds the sync point again from its number: window 0 is the start, window 2 the second sync.
   // This and the test for durable below must stay in step with CrashState_Enumerate, or the
   // report would list the wrong changes.
   for (size_t i = 0, w = 0; i < rec.changes.size() && w < state.window; i++) {
      if (rec.changes[i].op == CrashOp::Sync || rec.changes[i].op == CrashOp::SyncDir) {
         point = i;
         w++;
      }
   }
   for (size_t i = 0; i < state.crashAt; i++) {
      const CrashChange &c = rec.changes[i];
      bool durable = point != SIZE_MAX && durableAt[i] <= point;
      // Only the changes that could go either way are listed; durable ones are the same in every
      // state of this window.
      if (!(IsDataChange(c.op) || IsNameChange(c.op)) || durable) {
         continue;
      }
      out << "\n  " << i << (state.kept[i] ? " kept " : " lost ") << OpName(c.op);
      if (c.file >= 0) {
         out << " file#" << c.file;
      }
      if (!c.name.empty()) {
         out << " " << c.name;
      }
      if (!c.to.empty()) {
         out << " -> " << c.to;
      }
      if (c.op == CrashOp::Write) {
         out << " @" << c.offset << "+" << c.length;
      } else if (c.op == CrashOp::Truncate || c.op == CrashOp::Grow) {
         out << " to " << c.length;
      }
   }
   return out.str();
}

// check is given the notes and returns "" when the state in dir is acceptable, otherwise what is
// wrong with it.
CrashOutcome
CrashState_Check(const CrashRecording &rec, const CrashSampling &sampling,
                 const std::string &dir,
                 const std::function<std::string(const std::string &)> &check)
{
   CrashOutcome outcome;
   for (const CrashState &state : CrashState_Enumerate(rec, sampling)) {
      outcome.tried++;
      std::string why;
      if (!CrashState_Materialise(rec, state, dir, &why)) {
         outcome.failures.push_back(why);
         // A state that could not be written out ends the run. It was counted as tried but not as
         // passed, so comparing the two still shows the failure.
         break;
      }
      why = check(CrashState_Notes(rec, state));
      if (why.empty()) {
         // Only the first three failures are kept in full; any more show only as passed being less
         // than tried.
         outcome.passed++;
      } else if (outcome.failures.size() < 3) {
         outcome.failures.push_back(why + "\n" + CrashState_Describe(rec, state));
      }
   }
   RemoveBelow(dir);
   return outcome;
}
