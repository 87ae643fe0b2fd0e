/*
 * CConfigurationFile.h --
 *
 *    The installer's configuration database: one INI file whose values may
 *    refer to others as "${name}" (section "Data Store") or
 *    "${section:key}", sections decorated by their ".Section Decoration"
 *    and mirrored, with ".Section Common Persistent", under the
 *    all-products key of HKLM. One object per process, made at start-up
 *    with its file closed; the pack command opens a working copy in it.
 *
 *    An expansion makes at most 63 substitutions in all (nested lookups
 *    included) and its text may not grow past 65,536 characters; beyond
 *    either it fails with fatal error 40.
 */
#pragma once

#include "bootstrapper/CIniFile.h"
#include "bootstrapper/CRegistryHive.h"

class CConfigurationFile {
public:
   static const char16_t kCommonPersistentKey[];

   CConfigurationFile();

   bool InternalGetValue(const CString &section, const CString &key, CString &value);
   CString GetValue(const CString &section, const CString &key, const CString &defaultValue);
   CString ExpandVariables(const CString &text);
   void SetIn(const CString &section, const CString &key, const CString &value);
   void SetBuiltInVariables();

   CIniFile &GetFile() { return file_; }
   /* The boolean reading of a value: an integer other than 0, or "true" or
    * "yes" in any case, quotes removed. */
   static bool TextIsTrue(const CString &value);

private:
   struct SectionInfo {
      CString decoratedSection;
      CString decoratedName;
      CString plainName;
      bool commonPersistent;
   };
   SectionInfo Describe(const CString &section, const CString &key);
   bool ReadBool(const CString &section, const CString &key);
   CString Expand(const CString &text);

   CString productName_;
   CIniFile file_;
   CRegistryHive registry_;
   /* Substitutions of the expansion in progress (0 outside one). */
   int substitutions_ = 0;
   int depth_ = 0;
};
