/*
 * CListPackageContentsCmd.h --
 *
 *    The list command: every name of the package with its size in
 *    kilobytes of 1000 bytes, or "No Files", logged line by line and shown
 *    in a box unless silent.
 */
#pragma once

#include "bootstrapper/CSplash.h"
#include "bootstrapper/IBootstrapperCommand.h"

class CListPackageContentsCmd : public IBootstrapperCommand {
public:
   CListPackageContentsCmd();
   void Do() override;
   void Undo() override {}

private:
   CSplash splash_;
};
