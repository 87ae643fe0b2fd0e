/*
 * CSystemInfo.h --
 *
 *    The probe that tells the registry helpers whether the installer runs
 *    under WOW64: the platform's version record (GetVersionExW, fatal
 *    error 43 when it fails) and IsWow64Process when kernel32 exports it.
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
