/*
 * CPackCmd.h --
 *
 *    The pack command: copies the base program to the output, writes the
 *    built-in variables and the "/z" overrides into a working copy of the
 *    configuration file in the temporary directory, and fills the output's
 *    container with the files of [Manifest.zip] (bzip2) and then
 *    [Manifest.raw] (stored).
 *
 *      new --PrepareOutputFile / OpenPackage--> prepared
 *          --ClosePackage--> complete
 *    Undo of a prepared, incomplete run closes and deletes the output.
 */
#pragma once

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CSplash.h"
#include "bootstrapper/IBootstrapperCommand.h"

class CPackCmd : public IBootstrapperCommand {
public:
   CPackCmd();
   void Do() override;
   void Undo() override;

   void MergeCommandLineOverridesWithConfigDB();
   void PrepareOutputFile(const CString &baseFile);
   CString GetOutputFile();
   void PackSection(const CString &section);
   void ShowPackingProgress(const CString &path);

   const CString &GetWorkingCopy() const { return workingCopy_; }

private:
   CBzipPackage output_;
   CString outputPath_;
   CString workingCopy_;
   CSplash splash_;
   bool prepared_ = false;
   bool complete_ = false;
};
