/*
 * CUnpackCmd.h --
 *
 *    The extract command: every entry of the package and a stripped copy
 *    of the package file (the program with an empty container) into the
 *    extraction directory, which is resolved when the command is made.
 */
#pragma once

#include "bootstrapper/CSplash.h"
#include "bootstrapper/IBootstrapperCommand.h"

class CUnpackCmd : public IBootstrapperCommand {
public:
   CUnpackCmd();
   void Do() override;
   void Undo() override {}

   CString GetExtractionDirectory();

private:
   CSplash splash_;
   CString extractionDirectory_;
   CString strippedCopy_;
};
