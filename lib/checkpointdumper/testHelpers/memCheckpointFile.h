/*
 * memCheckpointFile.h --
 *
 *    Test support: a dumper I/O table over a file held in memory, for the
 *    dumper's tests and its fuzz target. Reads past the end fail (code 5);
 *    writes fail (code 10) once a budget of bytes is spent. The dumper is
 *    created with MemCheckpointFile_Open and the MemCheckpointFile as user
 *    data.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "checkpointdumper/dumper.h"

struct MemCheckpointFile {
   std::string bytes;
   uint64_t pos = 0;
   size_t writeBudget = SIZE_MAX;
   int writes = 0;
};

inline MemCheckpointFile *
MemCheckpointFileOf(DumperState *d)
{
   return static_cast<MemCheckpointFile *>(Dumper_GetFile(d));
}

inline bool
MemCheckpointFile_Close(DumperState *)
{
   return true;
}

inline int64_t
MemCheckpointFile_Read(DumperState *d, void *buffer, size_t count)
{
   MemCheckpointFile *m = MemCheckpointFileOf(d);
   if (m->pos > m->bytes.size() || m->bytes.size() - m->pos < count) {
      Dumper_SetError(d, 5);
      return -1;
   }
   memcpy(buffer, m->bytes.data() + m->pos, count);
   m->pos += count;
   return (int64_t)count;
}

inline int64_t
MemCheckpointFile_Write(DumperState *d, const void *buffer, size_t count)
{
   MemCheckpointFile *m = MemCheckpointFileOf(d);
   m->writes++;
   if (count > m->writeBudget) {
      Dumper_SetError(d, 10);
      return -1;
   }
   m->writeBudget -= count;
   if (m->bytes.size() < m->pos + count) {
      m->bytes.resize(m->pos + count);
   }
   memcpy(&m->bytes[m->pos], buffer, count);
   m->pos += count;
   return (int64_t)count;
}

inline void
MemCheckpointFile_Seek(DumperState *d, uint64_t offset)
{
   MemCheckpointFileOf(d)->pos = offset;
}

inline void *
MemCheckpointFile_Open(DumperState *d, const char *, bool, int, void *userData)
{
   Dumper_SetIOFuncs(d, MemCheckpointFile_Close, MemCheckpointFile_Read, MemCheckpointFile_Write,
                     MemCheckpointFile_Seek, nullptr, nullptr);
   return userData;
}
