/*
 * CUsageCmd.h --
 *
 *    The help command: the program's file name, "Usage:", the modes and
 *    the options from the string table in the context's language, shown in
 *    a box unless silent and logged as one line.
 */
#pragma once

#include "bootstrapper/IBootstrapperCommand.h"

class CUsageCmd : public IBootstrapperCommand {
public:
   void Do() override;
   void Undo() override {}

   /* The help text for the program token and language. */
   static CString BuildText(const CString &program, uint16_t language);
};
