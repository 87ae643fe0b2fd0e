/*
 * crashSnapshot.cpp --
 *
 *    The snapshot side of the crash-state tests (crashSnapshot_test.cpp),
 *    a program of its own so that only it links the snapshot library. It
 *    works on a machine that is not running in DIR ("vm.qor" over the
 *    sparse disk "disk.pqdk"):
 *
 *      crashSnapshot make DIR
 *          makes the machine, its disk all zeros.
 *      crashSnapshot fill DIR LETTER
 *          writes sectors [0, CRASH_SNAPSHOT_FILLED) of the machine's
 *          current disk with LETTER and closes it, and writes "vm.nvram"
 *          with a text that names LETTER.
 *      crashSnapshot take DIR
 *          takes a snapshot with Snapshot_Create: "taken UID" once it
 *          returned (through write(), which the crash shim keeps in
 *          order with the file calls).
 *      crashSnapshot revert DIR UID
 *          Snapshot_Revert to UID: "reverted" once it returned.
 *      crashSnapshot delete DIR UID
 *          Snapshot_Delete of UID: "deleted" once it returned.
 *      crashSnapshot check DIR
 *          opens the machine as its readers do and says what it holds:
 *          the current disk's content, the text of "vm.nvram", then each snapshot with the
 *          content of its disk, and whether it is the current one; each
 *          disk opened with its chain of parents. Exit 1 (and why) when
 *          the machine or one of its disks does not open.
 *
 *    A disk's content is said a run of 64 sectors to a character: the
 *    letter every sector of the run holds, '0' for zeros, '?' when mixed.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "snapshot/snapshot.h"

namespace {

const uint64_t kSectors = 512;
const uint64_t kRun = 64;
const uint64_t kFilled = 192;   /* three runs: the last two grains' worth stay zero */

/* Says done through write() itself: the shim logs it in order with the file calls. */
void
Say(const std::string &text)
{
   std::string line = text + "\n";
   if (write(STDOUT_FILENO, line.data(), line.size()) != (ssize_t)line.size()) {
      exit(9);
   }
}

std::string
Cfg(const std::string &dir)
{
   return dir + "/vm.qor";
}

int
Make(const std::string &dir)
{
   FILE *f = fopen(Cfg(dir).c_str(), "w");
   if (f == nullptr) {
      return 3;
   }
   fputs("config.version = \"8\"\n"
         "scsi0.present = \"TRUE\"\n"
         "scsi0:0.present = \"TRUE\"\n"
         "scsi0:0.fileName = \"disk.pqdk\"\n"
         "nvram = \"vm.nvram\"\n", f);
   if (fclose(f) != 0) {
      return 3;
   }
   std::string path = dir + "/disk.pqdk";
   DiskLibCreateParams p = {};
   p.adapter = DISKLIB_ADAPTER_LSILOGIC;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = path.c_str();
   p.capacity = kSectors;
   return DiskLib_Create(&p, nullptr, nullptr) == DISKLIBERR_SUCCESS ? 0 : 4;
}

/* The machine's current disk (a full path), "" when it has none. */
std::string
CurrentDisk(const std::string &dir, std::string *why)
{
   SnapshotStringList *devices = nullptr, *files = nullptr;
   int n = 0;
   SnapshotError err = Snapshot_GetCurrentDisks(Cfg(dir).c_str(), nullptr, nullptr, &devices,
                                                &files, &n);
   std::string disk = err == 0 && files != nullptr ? files->str : "";
   SnapshotStringList_Free(devices);
   SnapshotStringList_Free(files);
   if (err != 0) {
      *why = std::string("the machine does not open: ") + Snapshot_ErrorText(err);
   } else if (disk.empty()) {
      *why = "the machine has no current disk";
   }
   return disk;
}

int
Fill(const std::string &dir, char letter)
{
   std::string why;
   std::string disk = CurrentDisk(dir, &why);
   DiskLibHandle *h = nullptr;
   if (disk.empty() || DiskLib_Open(disk.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h) !=
                          DISKLIBERR_SUCCESS) {
      return 3;
   }
   std::vector<uint8_t> bytes(kFilled * 512, (uint8_t)letter);
   DiskLibError err = DiskLib_WriteSectors(h, 0, kFilled, bytes.data(), nullptr, nullptr);
   DiskLibError closed = DiskLib_Close(h);
   if (!DiskLib_IsSuccess(err) || !DiskLib_IsSuccess(closed)) {
      return 4;
   }
   FILE *f = fopen((dir + "/vm.nvram").c_str(), "w");
   if (f == nullptr) {
      return 3;
   }
   fprintf(f, "nvram of %c", letter);
   return fclose(f) == 0 ? 0 : 3;
}

/* The text of the machine's nvram, "none" when it has none. */
std::string
Nvram(const std::string &dir)
{
   FILE *f = fopen((dir + "/vm.nvram").c_str(), "r");
   if (f == nullptr) {
      return "none";
   }
   char text[64] = {};
   size_t n = fread(text, 1, sizeof text - 1, f);
   fclose(f);
   return std::string(text, n);
}

/* The content of the chain from path, a character a run; "" (and why) when it does not read. */
std::string
Content(const std::string &path, std::string *why)
{
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(),
                                   DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY, nullptr,
                                   &h);
   if (!DiskLib_IsSuccess(err)) {
      *why = path + " does not open: " + DiskLib_ErrorText(err);
      return "";
   }
   std::vector<uint8_t> all(kSectors * 512);
   err = DiskLib_ReadSectors(h, 0, kSectors, all.data(), nullptr, nullptr);
   DiskLib_Close(h);
   if (!DiskLib_IsSuccess(err)) {
      *why = path + " does not read: " + DiskLib_ErrorText(err);
      return "";
   }
   std::string said;
   for (uint64_t run = 0; run < kSectors / kRun; run++) {
      const uint8_t *at = all.data() + run * kRun * 512;
      bool same = memcmp(at, at + 1, kRun * 512 - 1) == 0;
      said += !same ? '?' : at[0] == 0 ? '0' : (char)at[0];
   }
   return said;
}

int
Check(const std::string &dir)
{
   std::string why;
   std::string disk = CurrentDisk(dir, &why);
   std::string current = disk.empty() ? "" : Content(disk, &why);
   SnapshotTree *tree = nullptr;
   SnapshotError err = 0;
   if (why.empty()) {
      err = Snapshot_GetTree(Cfg(dir).c_str(), nullptr, nullptr, &tree);
      if (err != 0) {
         why = std::string("the snapshot tree does not read: ") + Snapshot_ErrorText(err);
      }
   }
   std::string said = "current " + current + "\n" + "nvram " + Nvram(dir) + "\n";
   for (int i = 0; why.empty() && i < tree->numEntries; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      said += "snapshot " + std::to_string(e.uid) + (i == tree->current ? " current" : "");
      if (e.diskFiles == nullptr) {
         why = "snapshot " + std::to_string(e.uid) + " has no disk";
         break;
      }
      std::string path = e.diskFiles->str;
      said += " " + Content(path[0] == '/' ? path : dir + "/" + path, &why) + "\n";
   }
   Snapshot_FreeTree(tree);
   if (!why.empty()) {
      printf("%s\n", why.c_str());
      return 1;
   }
   printf("%s", said.c_str());
   return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 3 || !DiskLib_Init()) {
      return 2;
   }
   std::string dir = argv[2];
   std::string op = argv[1];
   uint32_t uid = argc > 3 ? (uint32_t)strtoul(argv[3], nullptr, 10) : 0;
   if (op == "make" && argc == 3) {
      return Make(dir);
   }
   if (op == "fill" && argc == 4) {
      return Fill(dir, argv[3][0]);
   }
   if (op == "check" && argc == 3) {
      return Check(dir);
   }
   if (op == "take" && argc == 3) {
      SnapshotError err = Snapshot_Create(Cfg(dir).c_str(), nullptr, nullptr, "crash", "", 0,
                                          false, &uid);
      if (err != 0) {
         fprintf(stderr, "take: %s\n", Snapshot_ErrorText(err));
         return 3;
      }
      Say("taken " + std::to_string(uid));
      return 0;
   }
   if (op == "revert" && argc == 4) {
      int type = 0;
      SnapshotError err = Snapshot_Revert(Cfg(dir).c_str(), nullptr, nullptr, uid, &type);
      if (err != 0) {
         fprintf(stderr, "revert: %s\n", Snapshot_ErrorText(err));
         return 3;
      }
      Say("reverted");
      return 0;
   }
   if (op == "delete" && argc == 4) {
      SnapshotError err = Snapshot_Delete(Cfg(dir).c_str(), nullptr, nullptr, &uid, 1, false,
                                          false);
      if (err != 0) {
         fprintf(stderr, "delete: %s\n", Snapshot_ErrorText(err));
         return 3;
      }
      Say("deleted");
      return 0;
   }
   return 2;
}
