/*
 * CFolderPackage.h --
 *
 *    A directory used as a package: its files (not its subdirectories) by
 *    the names the file system gives them. It has no open state and reads
 *    the folder at every call, under its own lock.
 */
#pragma once

#include "bootstrapper/IPackage.h"

class CFolderPackage : public IPackage {
public:
   CFolderPackage();

   /* The folder must be an existing, available directory (else fatal 2). */
   void SetFolder(const CString &path);
   const CString &GetFolder() const { return folder_; }

   void GetFile(const char16_t *name, PlatFile *output, PackageProgressCallback progress,
                void *context) override;
   CDelimString GetAllFilenames() override;
   uint64_t GetFileSize(const char16_t *name) override;
   bool FileExists(const char16_t *name) override;

private:
   CString folder_;
};
