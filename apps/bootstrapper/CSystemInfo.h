/*
 * CSystemInfo.h --
 *
 *    The probe that tells the registry helpers whether the installer runs
 *    under WOW64: the platform's version record (GetVersionExW, fatal
 *    error 43 when it fails) and IsWow64Process, looked up in kernel32 at
 *    run time (no WOW64 without it; a failed call logs a warning).
 */
#pragma once

#include "platform/platWinVersion.h"

class CSystemInfo {
public:
   CSystemInfo();
   virtual ~CSystemInfo() = default;

   bool IsWow64() const { return wow64_; }
   const PlatWinVersion &GetVersion() const { return version_; }

private:
   PlatWinVersion version_;
   bool wow64_ = false;
};
