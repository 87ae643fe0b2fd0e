/*
 * IPackage.h --
 *
 *    A source of named files for the installer: the payload container
 *    (CBzipPackage) or a folder (CFolderPackage). The slot order is the
 *    interface's own; each package owns one lock, created unnamed with the
 *    object.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CString.h"

typedef struct PlatFile PlatFile;

/*
 * Progress of one file: called with count 0 before the first block, then
 * once per block with the bytes that block moved (not a running total).
 * While extracting, false cancels; while packing the answer is ignored.
 */
typedef bool (*PackageProgressCallback)(void *context, const char16_t *name, uint64_t count,
                                        uint64_t total);

class IPackage {
public:
   IPackage();
   virtual ~IPackage();
   IPackage(const IPackage &) = delete;
   IPackage &operator=(const IPackage &) = delete;

   /* Extracts name into the open output file. */
   virtual void GetFile(const char16_t *name, PlatFile *output, PackageProgressCallback progress,
                        void *context) = 0;
   /* Every name, ',' delimited. */
   virtual CDelimString GetAllFilenames() = 0;
   /* The unpacked size; 0 when the name is absent. */
   virtual uint64_t GetFileSize(const char16_t *name) = 0;
   virtual bool FileExists(const char16_t *name) = 0;

protected:
   CMutexHandle *lock_;
};

/* Takes a package's (or any) mutex without time-out and gives it back
 * when it goes out of scope, also when an error passes through. */
class CMutexLock {
public:
   explicit CMutexLock(CMutexHandle *mutex) : mutex_(mutex) { mutex_->WaitResult(0xFFFFFFFF); }
   ~CMutexLock() { Unlock(); }
   CMutexLock(const CMutexLock &) = delete;
   CMutexLock &operator=(const CMutexLock &) = delete;
   void Unlock()
   {
      if (mutex_ != nullptr) {
         mutex_->Release();
         mutex_ = nullptr;
      }
   }
   /* Takes another mutex after giving this one back. */
   void Switch(CMutexHandle *mutex)
   {
      Unlock();
      mutex_ = mutex;
      mutex_->WaitResult(0xFFFFFFFF);
   }

private:
   CMutexHandle *mutex_;
};
