/*
 * fileIOWhole.cpp --
 *
 *    A file read whole and put back whole through an open descriptor: the
 *    undo of a rewrite in place (file/fileIO.h).
 */
#include "file/fileIO.h"

bool
FileIO_ReadWhole(FileIODescriptor *fd, std::string *bytes)
{
   int64_t size = FileIO_GetSize(fd);
   if (size < 0) {
      return false;
   }
   bytes->resize(static_cast<size_t>(size));
   size_t actual = 0;
   return size == 0 ||
          (FileIO_Pread(fd, bytes->data(), bytes->size(), 0, &actual) == FILEIO_SUCCESS &&
           actual == bytes->size());
}

bool
FileIO_RestoreWhole(FileIODescriptor *fd, const std::string &bytes)
{
   size_t actual = 0;
   return (bytes.empty() ||
           (FileIO_Pwrite(fd, bytes.data(), bytes.size(), 0, &actual) == FILEIO_SUCCESS &&
            actual == bytes.size())) &&
          FileIO_Truncate(fd, bytes.size()) && FileIO_Sync(fd) == 0;
}
