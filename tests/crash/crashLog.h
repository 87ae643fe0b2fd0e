/*
 * crashLog.h --
 *
 *    The records the crash shim (crashShim.cpp) appends to its log and the
 *    crash-state harness (crashState.cpp) reads back: a fixed header, then
 *    nameLen bytes of name, then dataLen bytes of data. Data calls name the
 *    file by inode; calls on names give paths relative to the recorded
 *    directory.
 */
#pragma once

#include <cstdint>

enum class CrashOp : uint32_t {
   Create = 1,     /* name: a new file, inode ino */
   Truncate = 2,   /* ino cut or grown to length */
   Grow = 3,       /* ino grown to length (space reserved) */
   Write = 4,      /* ino: data at offset */
   Sync = 5,       /* ino's data and size made durable */
   SyncDir = 6,    /* the directory name's entries made durable */
   Rename = 7,     /* name: the first length bytes from, the rest to; ino: renameat2 flags */
   Unlink = 8,     /* name removed */
   Mkdir = 9,      /* name: a new directory */
   Rmdir = 10,     /* name: a directory removed */
   Note = 11,      /* data: what the writer printed (its acknowledgements) */
   Unrecorded = 12 /* name: a change the log cannot hold */
};

struct CrashRecord {
   uint32_t op;
   uint32_t nameLen;
   uint64_t ino;
   uint64_t offset;
   uint64_t length;
   uint64_t dataLen;
};
