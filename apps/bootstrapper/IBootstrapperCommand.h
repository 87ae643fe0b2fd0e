/*
 * IBootstrapperCommand.h --
 *
 *    The installer's commands: each resolves the common arguments (debug
 *    flag, package path, temporary directory, configuration file) when it
 *    is constructed, which may raise fatal errors 2, 3 and 5, then runs
 *    with Do; Undo cleans up after a fatal error.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CString.h"

struct OptionPair;

class IBootstrapperCommand {
public:
   IBootstrapperCommand();
   virtual ~IBootstrapperCommand();
   virtual void Do() = 0;
   virtual void Undo() = 0;
   virtual void ResolveCommonArguments();
   virtual void ResolvePathArgument(CString &out, const char16_t *shortName,
                                    const char16_t *longName, const CString &defaultValue);
   virtual void ResolvePackagePath(CString &out);
   virtual void ResolveTempDirectory(CString &out);
   virtual void ResolveConfigurationFile(CString &out);

   int32_t GetDebug() const { return debug_; }
   const CString &GetPackagePath() const { return packagePath_; }
   const CString &GetTempDirectory() const { return tempDirectory_; }
   const CString &GetConfigurationFile() const { return configurationFile_; }

protected:
   int32_t debug_ = 0;
   CString packagePath_;
   CString tempDirectory_;
   CString configurationFile_;
};
