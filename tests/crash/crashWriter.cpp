/*
 * crashWriter.cpp --
 *
 *    The writers the crash-state tests record (crash_test.cpp), each a run
 *    of the system's own write calls that says on standard output, with a
 *    plain write() the crash shim keeps in order with the file calls, what
 *    it has been told is done:
 *
 *      crashWriter config PATH ROUNDS
 *          rewrites the configuration file PATH ROUNDS times with
 *          Dictionary_Write; every key of rewrite n holds "round n"
 *          (crashWriterConfig.h); "written n" after rewrite n returned.
 *      crashWriter configfd PATH ROUNDS
 *          the same rewrites through one descriptor held open on PATH
 *          (Dictionary_WriteToOpenFile, the VM process's own way).
 *      crashWriter registry ROOT ROUNDS
 *          the registry of the machine root ROOT written ROUNDS times by
 *          CrashWriterRegistry_Set; "set n" after round n returned.
 *      crashWriter create PATH
 *          creates the sparse crash stream's disk at PATH
 *          (SparseCrash_MakeDisk); "created" once DiskLib_Create returned.
 *      crashWriter disk PATH SEED ROUNDS EVERY
 *          the sparse crash stream of SEED (disklib/testHelpers/sparseCrash.h)
 *          on the disk PATH, a guest's flush (DiskLib_Sync) after every
 *          EVERY writes: "flushed n" once the flush after write n returned.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crashWriterConfig.h"
#include "dict/dictionary.h"
#include "file/fileIO.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/sparseCrash.h"

namespace {

/* Says done through write() itself: the shim logs it in order with the file calls. */
void
Say(const std::string &text)
{
   std::string line = text + "\n";
   if (write(STDOUT_FILENO, line.data(), line.size()) != (ssize_t)line.size()) {
      exit(9);
   }
}

int
WriteConfig(const char *path, uint32_t rounds, bool heldOpen)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   if (heldOpen && FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                               FILEIO_OPEN) != FILEIO_SUCCESS) {
      return 2;
   }
   for (uint32_t n = 1; n <= rounds; n++) {
      Dictionary *dict = Dictionary_Create();
      CrashWriterConfig_Fill(dict, n);
      bool ok = heldOpen ? Dictionary_WriteToOpenFile(dict, &fd) : Dictionary_Write(dict, path);
      Dictionary_Destroy(dict);
      if (!ok) {
         return 3;
      }
      Say("written " + std::to_string(n));
   }
   return heldOpen && FileIO_CloseDescriptor(&fd) ? 5 : 0;
}

int
WriteDisk(const char *path, uint32_t seed, uint32_t rounds, uint32_t every)
{
   if (!DiskLib_Init()) {
      return 2;
   }
   DiskLibHandle *handle = nullptr;
   if (DiskLib_Open(path, 0, nullptr, &handle) != DISKLIBERR_SUCCESS) {
      return 3;
   }
   std::vector<uint8_t> buffer;
   for (uint32_t n = 1; n <= rounds; n++) {
      SparseCrashWrite w = SparseCrash_Round(seed, n);
      SparseCrash_Fill(w, &buffer);
      if (DiskLib_WriteSectors(handle, w.sector, w.count, buffer.data(), nullptr, nullptr) !=
          DISKLIBERR_SUCCESS) {
         return 4;
      }
      if (n % every == 0) {
         if (DiskLib_Sync(handle) != DISKLIBERR_SUCCESS) {
            return 5;
         }
         Say("flushed " + std::to_string(n));
      }
   }
   return DiskLib_Close(handle) == DISKLIBERR_SUCCESS ? 0 : 6;
}

int
WriteRegistry(const char *root, uint32_t rounds)
{
   setenv("PELQAR_ROOT", root, 1);
   for (uint32_t n = 1; n <= rounds; n++) {
      if (!CrashWriterRegistry_Set(n)) {
         return 3;
      }
      Say("set " + std::to_string(n));
   }
   return 0;
}

int
CreateDisk(const char *path)
{
   if (!DiskLib_Init()) {
      return 2;
   }
   if (SparseCrash_MakeDisk(path) != DISKLIBERR_SUCCESS) {
      return 3;
   }
   Say("created");
   return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc == 4 && strcmp(argv[1], "config") == 0) {
      return WriteConfig(argv[2], (uint32_t)strtoul(argv[3], nullptr, 10), false);
   }
   if (argc == 4 && strcmp(argv[1], "configfd") == 0) {
      return WriteConfig(argv[2], (uint32_t)strtoul(argv[3], nullptr, 10), true);
   }
   if (argc == 4 && strcmp(argv[1], "registry") == 0) {
      return WriteRegistry(argv[2], (uint32_t)strtoul(argv[3], nullptr, 10));
   }
   if (argc == 3 && strcmp(argv[1], "create") == 0) {
      return CreateDisk(argv[2]);
   }
   if (argc == 6 && strcmp(argv[1], "disk") == 0) {
      return WriteDisk(argv[2], (uint32_t)strtoul(argv[3], nullptr, 10),
                       (uint32_t)strtoul(argv[4], nullptr, 10),
                       (uint32_t)strtoul(argv[5], nullptr, 10));
   }
   return 2;
}
