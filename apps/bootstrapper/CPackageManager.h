/*
 * CPackageManager.h --
 *
 *    The process's one source of payload files: an ordered list of
 *    packages (earlier ones win), each requested file extracted once into
 *    the output directory and remembered there until Cleanup, which
 *    deletes what was extracted (and the output directory when the
 *    manager made it). Every operation holds the manager's lock, a
 *    recursive mutex, for its whole duration; GetFileSize gives it back
 *    before it asks the package that holds the name.
 */
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "bootstrapper/IPackage.h"

class CPackageManager;

/* Called before each extraction: from then on the name maps to path. */
typedef void (*RecordFunction)(CPackageManager *manager, const CString &name,
                               const CString &path);

struct PackagePair_t {
   CString path;
   IPackage *package;
};

class CPackageManager {
public:
   CPackageManager();
   ~CPackageManager();
   CPackageManager(const CPackageManager &) = delete;
   CPackageManager &operator=(const CPackageManager &) = delete;

   /* A directory becomes a folder package, a file a container opened
    * read-only; anything else, or a path already added (any case), adds
    * nothing. */
   void AddPackage(const CString &path);
   /* Never raises: an unusable directory is logged and the old one kept. */
   void SetOutputDirectory(const CString &directory);
   /* The output directory set last was made for this manager by its
    * caller: Cleanup removes it as one it made itself, and so does a
    * forced stop (stopSignals.h) until then. */
   void AdoptOutputDirectory();
   /* The full path of the extracted file. */
   CString GetFile(const CString &name, PackageProgressCallback progress, void *context);
   uint64_t GetFileSize(const CString &name);
   bool FileExists(const CString &name);
   /* The sorted union of every name, lower case, ',' delimited. */
   CDelimString GetAllFilenames();
   /* The names of GetAllFilenames that the case-insensitive regular
    * expression finds (anywhere unless anchored); empty when it does not
    * parse. */
   CDelimString GetMatchingFilenames(const CString &pattern);
   void ExtractPackage(const CString &path, PackageProgressCallback progress, void *context);
   void Cleanup();

   const CString &GetOutputDirectory() const { return outputDirectory_; }
   void SetRecordFunction(RecordFunction function) { record_ = function; }
   /* The default record function: extracted[lower-cased name] := path. */
   static void RecordExtractedFile(CPackageManager *manager, const CString &name,
                                   const CString &path);

private:
   void CloseOutputFile();

   std::vector<PackagePair_t> packages_;
   std::map<CString, CString> extracted_;
   bool created_ = false;
   PlatFile *outputFile_ = nullptr;
   RecordFunction record_ = RecordExtractedFile;
   CString outputDirectory_;
   CMutexHandle lock_;
};
