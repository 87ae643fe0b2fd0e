/*
 * policyPackage.cpp --
 *
 *    Packaging a managed-VM template: the machine cloned by the VM
 *    encryptor under the package's keys, the signed copy of the resources
 *    directory ("jexa.sig" lists every resource with its two relative
 *    paths and its signature), the packaged policy files (a new package
 *    id, the server certificate's hash) and the obfuscation key file,
 *    the package options adjusted by the master data file, the sparse
 *    extent size for the distribution medium, the clone's configuration
 *    patched for deployment (master identifier, identity, dynamic MAC
 *    addresses, roaming entries), and the space a package and its
 *    deployment need.
 *
 *    The sparse extent size is a process-wide disk library setting:
 *    PolicyExtentSizeScope holds it for one packaging under a module
 *    lock, so two packagings never change it at once, and puts the old
 *    value back however the packaging ends.
 */
#include "policy/policyInt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLibDefaults.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/panic.h"
#include "snapshot/snapshot.h"
#include "user/msg.h"
#include "uuid/uuid.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmdb/vmdb.h"
#include "vmencryptor/vmencryptor.h"
#include "crypto/crypto.h"

namespace {

/* 256/297: the share of a medium a sparse extent may take. */
const double kExtentFudge = 0.8619528619528619;

// PolicyExtentSizeScope takes this lock in its constructor. A std::mutex is not recursive, so a
// thread that already has a scope open must not open a second one.
std::mutex packagingLock;

// Owns one dictionary for the length of a block, so the early returns below need no clean-up of
// their own. Do not copy a holder: both copies would destroy the same dictionary.
struct DictHolder {
   Dictionary *dict = Dictionary_Create();
   ~DictHolder() { Dictionary_Destroy(dict); }
};

// stat follows symbolic links, so a link to a directory counts as a directory. A failing stat
// gives false whatever the reason, so false does not prove that the path is free.
bool
IsDir(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// As with IsDir, a link to a regular file passes, and a path that cannot be examined counts as
// missing.
bool
IsFile(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* Creates one directory level when it is missing. */
bool
MakeDir(const std::string &path)
{
   // mkdir makes only the last level, so the parent must exist already; callers create nested
   // directories from the outside in. A directory that is already there is a success, which lets a
   // packaging run again over its old target.
   return IsDir(path) || mkdir(path.c_str(), 0755) == 0;
}

/* A Windows-form path ('\' separators) as this host's path. */
std::string
HostPath(std::string path)
{
   // Characters are replaced one for one, so length and offsets stay the same. DirOf and
   // WithExtension depend on this: they find a separator in the converted copy and use its index
   // on the original string.
   for (char &c : path) {
      if (c == '\\') {
         c = '/';
      }
   }
   return path;
}

// Keeps the separators of the input: "C:\vm\a.qor" gives "C:\vm". A bare file name gives ".", and
// "/a.qor" gives an empty string, which still forms a path from the root once the caller adds "/"
// and a name.
std::string
DirOf(const std::string &path)
{
   size_t slash = HostPath(path).find_last_of('/');
   return slash == std::string::npos ? "." : path.substr(0, slash);
}

/* The configuration path with its extension replaced. */
std::string
WithExtension(const std::string &path, const char *extension)
{
   // A dot before the last separator belongs to a directory, not to an extension. With "pqpl",
   // "a/vm.qor" becomes "a/vm.pqpl", while "a.b/vm" has its dot at 1 and its slash at 3, so the
   // whole path is kept and becomes "a.b/vm.pqpl".
   size_t slash = HostPath(path).find_last_of('/');
   size_t dot = path.rfind('.');
   std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                         ? path
                         : path.substr(0, dot);
   return stem + "." + extension;
}

/* The master data file beside the configuration; false when it does not load. */
bool
LoadMasterData(const char *configPath, Dictionary *dict)
{
   std::string path = HostPath(DirOf(configPath) + "/" + POLICY_MASTER_DATA_FILE);
   bool ok = Dictionary_Load(dict, path.c_str(), 0);
   // Runs on success and on failure alike, so no message of the load stays pending. Callers learn
   // of a failure only through the result and write their own log line.
   Msg_Reset(false);
   return ok;
}

// A negative result means failure and is already logged here. Callers must test for it before they
// cast to an unsigned type, or the error would turn into a huge size.
int64_t
FileSize(const std::string &path, const char *function)
{
   int64_t size = File_GetSizeByName(path.c_str());
   if (size < 0) {
      Log_Message("%s: error getting size of '%s'.\n", function, path.c_str());
   }
   return size;
}

}  // namespace

/* ---- File lists ---- */

void
PolicyFreeFileList(PolicyFileList *list)
{
   // The next pointer is read before the entry is freed. free accepts null, so an entry whose
   // paths were only partly allocated can be passed here too.
   while (list != nullptr) {
      PolicyFileList *next = list->next;
      free(list->fwdPath);
      free(list->backPath);
      free(list);
      list = next;
   }
}

// Walks the tree below root and pushes one entry per file to the front of the list, so the list
// runs in reverse order of discovery. Directories get no entry themselves, and an empty one leaves
// no trace. On failure the entries found so far stay in the list for the caller to free.
bool
PolicyEnumerateFilesRecursive(const char *root, const char *relFwd, const char *relBack,
                              PolicyFileList **list)
{
   // An empty relative path stands for root itself. A root that ends in a separator gives a
   // doubled slash for subdirectories, which the host treats as one.
   std::string dir = HostPath(std::string(root) + (*relFwd != '\0' ? std::string("/") + relFwd : ""));
   char **names = nullptr;
   int count = File_ListDir(dir.c_str(), &names);
   if (count < 0) {
      return false;
   }
   bool ok = true;
   // The loop runs on after a failure: the tests of ok skip the work, but the remaining names
   // still have to be freed.
   for (int i = 0; i < count; i++) {
      // The two relative paths grow side by side and name the same file: "a" and "b.txt" give
      // "a/b.txt" here and "a\b.txt" below. The top level gets no leading separator, so callers
      // can append the path to a directory that ends in one.
      std::string fwd = *relFwd != '\0' ? std::string(relFwd) + "/" + names[i] : names[i];
      std::string back = *relBack != '\0' ? std::string(relBack) + "\\" + names[i] : names[i];
      if (ok && IsDir(dir + "/" + names[i])) {
         ok = PolicyEnumerateFilesRecursive(root, fwd.c_str(), back.c_str(), list);
      } else if (ok) {
         // The zeroed memory matters for the failure branch: next and any path not yet duplicated
         // are null, so PolicyFreeFileList releases just this entry and does not run into the rest
         // of the list.
         PolicyFileList *entry = (PolicyFileList *)calloc(1, sizeof *entry);
         if (entry == nullptr || (entry->fwdPath = strdup(fwd.c_str())) == nullptr ||
             (entry->backPath = strdup(back.c_str())) == nullptr) {
            PolicyFreeFileList(entry);
            ok = false;
         } else {
            entry->next = *list;
            *list = entry;
         }
      }
      free(names[i]);
   }
   free(names);
   return ok;
}

// The caller gets either the complete list, to be released with PolicyFreeFileList, or null. An
// empty directory succeeds with a null list, so only the return value tells it from a failure.
bool
Policy_EnumerateFilesInDirectory(const char *dir, PolicyFileList **list)
{
   if (dir == nullptr || list == nullptr) {
      Log_Message("%s: invalide arguments to function.\n", "Policy_EnumerateFilesInDirectory");
      return false;
   }
   *list = nullptr;
   // The recursion leaves its partial list behind when it fails. It is dropped here so that nobody
   // signs or sums up half a directory.
   if (!PolicyEnumerateFilesRecursive(dir, "", "", list)) {
      PolicyFreeFileList(*list);
      *list = nullptr;
      return false;
   }
   return true;
}

/* ---- Resources ---- */

std::string
PolicyStripTrailingSeparators(const char *dir)
{
   std::string d = dir;
   // The size test keeps the first character, so "/" stays "/" and does not become an empty path.
   // Mixed endings go as well: "pkg\/" gives "pkg".
   while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) {
      d.pop_back();
   }
   return d;
}

// The result ends in a separator, so a relative path can be added directly. It is in Windows form:
// "pkg/" and "R" give "pkg\R\", which callers turn into "pkg/R/" with HostPath.
std::string
PolicyGetResourcesDirName(const char *dir, const char *name)
{
   return PolicyStripTrailingSeparators(dir) + "\\" + name + "\\";
}

// Signs each resource in the template, copies it, records it in a dictionary, and at the end
// protects and writes that dictionary as the signature file. With forPackage false the copy goes
// to the "-update" directory and the signature file is protected whatever the crypto level. On
// failure the files already copied stay in place, but this run writes no signature file.
int
PolicyPackageResourcesInternal(PolicyState *state, bool forPackage, const char *templateDir,
                               const char *packageDir, char **message)
{
   const char *function = "PolicyPackageResourcesInternal";
   if (state == nullptr || templateDir == nullptr || packageDir == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   DictHolder signatures;
   if (signatures.dict == nullptr) {
      Log_Message("%s: Could not allocate dictionary.\n", function);
      return POLICY_NO_MEMORY;
   }
   std::string source = HostPath(PolicyGetResourcesDirName(templateDir, POLICY_RESOURCES_DIR));
   std::string target = HostPath(PolicyGetResourcesDirName(
      packageDir, forPackage ? POLICY_RESOURCES_DIR : POLICY_RESOURCES_DIR "-update"));
   // The order counts: the target lies inside the package directory and MakeDir creates one level
   // at a time. The separators are stripped again because target ends in one.
   for (const std::string &dir : {HostPath(PolicyStripTrailingSeparators(packageDir)), target}) {
      std::string d = PolicyStripTrailingSeparators(dir.c_str());
      if (!MakeDir(d)) {
         Log_Message("%s: unable to create directory: '%s'.\n", function, d.c_str());
         PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageCreateDirFailed)"
                                                   "Could not create directory '%s'.",
                                                   d.c_str()));
         return POLICY_FILE_ERROR;
      }
   }
   PolicyFileList *files = nullptr;
   if (!Policy_EnumerateFilesInDirectory(source.c_str(), &files)) {
      Log_Message("%s: error enumerating resources.\n", function);
      return POLICY_FILE_ERROR;
   }
   int result = POLICY_OK;
   int index = 0;
   for (PolicyFileList *f = files; f != nullptr && result == POLICY_OK; f = f->next, index++) {
      char *signature = nullptr;
      // The signature is taken from the template's file, before the copy, and is computed with the
      // backslash form of the relative path. The same form is stored as bsPath below.
      result = PolicyGenerateSignature(source.c_str(), f->backPath, &signature);
      if (result != POLICY_OK) {
         Log_Message("%s: error signing file '%s' in '%s': %d.\n", function, f->backPath,
                     source.c_str(), result);
         break;
      }
      std::string from = source + f->fwdPath;
      // The search for parents starts at the end of target, whose directories exist already. With
      // target "p/R/" (4 characters) and "p/R/a/b/c.txt" it finds slashes at 5 and 7 and makes
      // "p/R/a" and then "p/R/a/b". The last part has no slash after it, so no directory is made
      // for the file itself.
      std::string to = target + f->fwdPath;
      /* The parents of the target file, one level at a time. */
      for (size_t at = to.find('/', target.size()); at != std::string::npos && result == POLICY_OK;
           at = to.find('/', at + 1)) {
         if (!MakeDir(to.substr(0, at))) {
            Log_Message("%s: couldn't create parent dirs of '%s'.\n", function, to.c_str());
            PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageCreateDirFailed)"
                                                      "Could not create directory '%s'.",
                                                      to.substr(0, at).c_str()));
            result = POLICY_FILE_ERROR;
         }
      }
      if (result == POLICY_OK && !File_Copy(from.c_str(), to.c_str(), true)) {
         Log_Message("%s: couldn't copy file '%s' to '%s'.\n", function, from.c_str(), to.c_str());
         Msg_Reset(false);
         PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageComponentCopyFailed)"
                                                   "Could not copy file '%s' to '%s'.",
                                                   from.c_str(), to.c_str()));
         result = POLICY_FILE_ERROR;
      }
      if (result == POLICY_OK) {
         // Three entries share one index, and they are added only once the copy has succeeded. The
         // index follows the list, which is in reverse order of discovery, so the numbers say
         // nothing about the order in the directory.
         Dictionary_SetStringF(signatures.dict, f->fwdPath, "sig.%d.fsPath", index);
         Dictionary_SetStringF(signatures.dict, f->backPath, "sig.%d.bsPath", index);
         Dictionary_SetStringF(signatures.dict, signature, "sig.%d.filehash", index);
      }
      free(signature);
   }
   // The list is released before the result is looked at, so the success and failure paths share
   // this call.
   PolicyFreeFileList(files);
   if (result != POLICY_OK) {
      return result;
   }

   // The starting value serves the update case, where the level is not asked for. For a package
   // the current level replaces it, and a failure to read it is returned as POLICY_BAD_VALUE, with
   // the real code only in the log.
   int level = POLICY_CRYPTO_ENCRYPTED;
   if (forPackage && (result = PolicyGetCurrentCryptoLevels(state, nullptr, &level)) != POLICY_OK) {
      Log_Message("%s: unable to get current crypto level: %d.\n", function, result);
      return POLICY_BAD_VALUE;
   }
   // Only a package at the clear level gets a plain signature file. An update directory is
   // protected without exception.
   if (!forPackage || level != POLICY_CRYPTO_CLEAR) {
      KeySafeUserRing *keys = nullptr;
      // Nothing here creates a file of this name. It gives the call a path inside the template
      // directory, where the other functions pass the path of the configuration.
      std::string anything = HostPath(PolicyStripTrailingSeparators(templateDir) + "/anything");
      if (!KeySafeUserRing_CreateObfuscation(anything.c_str(), &keys)) {
         Log_Message("%s: could not create obfuscation key.\n", function);
         Msg_Reset(false);
         return POLICY_BAD_KEYS;
      }
      // The rekeying has to come before the write. If it fails, the function returns without
      // writing, so a signature file meant to be protected does not reach the disk in plain form.
      bool ok = Dictionary_Rekey(signatures.dict, keys);
      KeySafeUserRing_Destroy(keys);
      if (!ok) {
         Log_Message("%s: unable to protect signature file.\n", function);
         return POLICY_BAD_KEYS;
      }
   }
   std::string sigFile = target + POLICY_SIGNATURE_FILE;
   if (!Dictionary_Write(signatures.dict, sigFile.c_str())) {
      Log_Message("%s: error writing out signature file.\n", function);
      Msg_Reset(false);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageWriteFileFailed)"
                                                "Could not write file '%s'.",
                                                sigFile.c_str()));
      return POLICY_FILE_ERROR;
   }
   return POLICY_OK;
}

// The update variant: it packages the resources alone, with forPackage false, and touches neither
// the machine nor the policy files. After a failure it passes the general text to PolicySetMessage
// even when the inner call has already passed a more exact one.
int
Policy_PackageResources(PolicyState *state, const char *templateDir, const char *packageDir,
                        char **message)
{
   int result = PolicyPackageResourcesInternal(state, false, templateDir, packageDir, message);
   if (result != POLICY_OK) {
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packagingInternalError)"
                                                "An internal error was encountered while "
                                                "packaging."));
   }
   return result;
}

namespace {

/* Releases what the packaging holds on every path. */
struct PackagingHold {
   // The hold belongs to Policy_PackageResourcesAndMVM and PackageMachine fills it, because the
   // key is still exported after PackageMachine has returned. A null key after a successful run
   // means that there is no protection key to export.
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   char *displayName = nullptr;
   ~PackagingHold()
   {
      KeySafeUserRing_Destroy(ring);
      if (key != nullptr) {
         CryptoKey_Release(key);
      }
      free(displayName);
   }
};

/* The base name of a Windows-form or host path, without its extension. */
std::string
StemOf(const char *path)
{
   // Only the last dot starts the extension: "C:\vm\My.VM.qor" gives "My.VM". A name without a dot
   // is returned whole.
   std::string host = HostPath(path);
   size_t slash = host.find_last_of('/');
   std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
   size_t dot = name.rfind('.');
   return dot == std::string::npos ? name : name.substr(0, dot);
}

// The steps build on each other: the clone must exist before its configuration is patched, and the
// state's properties must be complete before the policy file is written from them. It stops at the
// first error and does not remove what is already in the package directory. It must run inside a
// PolicyExtentSizeScope, since the clone is made under the extent size set there.
int
PackageMachine(PolicyState *state, const char *configPath, const char *packageDir,
               const PolicyPackageOptions *adjusted,
               bool (*progress)(void *, const char *, int), void *progressData,
               PackagingHold *hold, uint64_t *reserve, char **message)
{
   static const char fn[] = "Policy_PackageResourcesAndMVM";
   std::string target = HostPath(PolicyStripTrailingSeparators(packageDir));
   if (!MakeDir(target)) {
      Log_Message("%s: could not create target directory '%s'.\n", fn, packageDir);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.unableToCreateOutputDir)"
                                                "Unable to create directory '%s'.",
                                                packageDir));
      return POLICY_FILE_ERROR;
   }
   // The ring and the key go straight into the hold, so the returns that follow need not release
   // them.
   int result = PolicySetupPackageProtection(state, adjusted, adjusted->password, &hold->key,
                                             &hold->ring);
   if (result != POLICY_OK) {
      Log_Message("%s: error setting up for package protection: %d.\n", fn, result);
      return result;
   }
   std::string cloneConfig = std::string(packageDir) + "\\" + StemOf(configPath) + ".qor";
   std::string cloneHost = HostPath(cloneConfig);
   VMEncryptorCloneOptions clone = {};
   clone.type = SNAPSHOT_CLONE_FULL;
   // The disk types 2 and 3 are "sparse" and "sparseCompressed" of Policy_DiskTypeName, indexes 1
   // and 2, raised by one as in PolicyComputeSpaceRequirement. A preview leaves the type at zero
   // and names a snapshot instead.
   switch (adjusted->kind) {
   case POLICY_PACKAGE_POCKET:
      clone.snapshot.diskType = adjusted->compressPocket ? 3 : 2;
      break;
   case POLICY_PACKAGE_STANDARD:
      clone.snapshot.diskType = adjusted->compress ? 3 : 2;
      break;
   case POLICY_PACKAGE_PREVIEW:
      clone.uid = (uint32_t)adjusted->snapshotUID;
      break;
   default:
      Log_Message("%s: invalid package type: %d.\n", fn, adjusted->kind);
      return POLICY_INVALID_ARGS;
   }
   char *levelText = nullptr;
   result = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &levelText, POLICY_PROP_END);
   int level = Policy_CryptoLevelFromString(levelText);
   free(levelText);
   // An error of the property call is kept. When the call succeeded but its text names no known
   // level, the negative level is turned into POLICY_BAD_VALUE, so that a failure is not returned
   // as POLICY_OK.
   if (result != POLICY_OK || level < 0) {
      result = result != POLICY_OK ? result : POLICY_BAD_VALUE;
      Log_Message("%s: unable to get crypto level: %d.\n", fn, result);
      return result;
   }
   {
      DictHolder config;
      if (!Dictionary_Load(config.dict, configPath, 0)) {
         Log_Message("%s: unable to load config file '%s' into dictionary.\n", fn, configPath);
         Msg_Reset(false);
         return POLICY_FILE_ERROR;
      }
      // The string goes into the hold because it must outlive this block: the clone options point
      // to it, and it is stored as a property after the clone.
      hold->displayName = Dictionary_GetStringFmt(config.dict, "", "displayName");
   }
   clone.displayName = hold->displayName;
   PolicyProgressRecord record = {progress, progressData};
   char *cloneError = nullptr;
   // The state's key cache goes with the source machine, the ring of the hold with the clone. The
   // same ring has to unlock the clone's configuration when it is patched below.
   VMEncryptorError ve = VMEncryptor_CloneVM(configPath, nullptr, state->keyCache, &clone,
                                             cloneHost.c_str(), PolicyEncryptorModeOfLevel(level),
                                             hold->ring, PolicyEncryptorProgress, &record,
                                             &cloneError);
   if (ve != VMENCRYPTOR_SUCCESS) {
      Log_Message("%s: failed to clone VM: %s\n", fn,
                  cloneError != nullptr ? cloneError : VMEncryptor_ErrorText(ve));
      free(cloneError);
      // Whatever the encryptor's error was, the caller sees POLICY_BAD_KEYS. The cause is only in
      // the log, so the text has to be logged before it is freed.
      return POLICY_BAD_KEYS;
   }
   free(cloneError);
   bool hostTime = false;
   if ((result = PolicyImcGetUseHostTimeZone(state, &hostTime)) != POLICY_OK) {
      Log_Message("%s: unable to get the host time zone option: %d.\n", fn, result);
      return result;
   }
   // Two of the flags are derived: a pocket package is patched for roaming, and a machine whose
   // policy uses a server keeps its identity.
   if ((result = PolicyPatchPackagedVMConfigFile(configPath, cloneHost.c_str(), hold->ring,
                                                 adjusted->kind == POLICY_PACKAGE_POCKET,
                                                 state->usesServer, hostTime)) != POLICY_OK) {
      Log_Message("%s: error patching cloned config file: %d.\n", fn, result);
      return result;
   }
   // This only sets properties in the state. It has to come before the policy file is packaged,
   // because that file is written from the state and would otherwise lack the package type.
   if ((result = PolicyStorePackageTypeInformation(adjusted, state, configPath,
                                                   hold->displayName)) != POLICY_OK) {
      Log_Message("%s: error computing deployment space requirement: %d.\n", fn, result);
      return result;
   }
   std::string templateDir = DirOf(configPath);
   if ((result = PolicyPackageResourcesInternal(state, true, templateDir.c_str(), packageDir,
                                                message)) != POLICY_OK) {
      Log_Message("%s: could not package resources: %d.\n", fn, result);
      return result;
   }
   // For a standard package this measures the package directory as it stands now, with the clone
   // and the resources but not yet the policy files. It also stores the result as a property, so
   // it too must come before the policy file is written.
   if ((result = PolicyComputeReserveCost(adjusted, packageDir, state, configPath, reserve)) !=
       POLICY_OK) {
      Log_Message("%s: error computing deployment space requirement: %d.\n", fn, result);
      return result;
   }
   if ((result = PolicyPackageComponentInternal(message, state, 0, configPath, packageDir)) !=
       POLICY_OK) {
      Log_Message("%s: could not package policy file: %d.\n", fn, result);
      return result;
   }
   // Host policies go only into a standard package. For the other kinds the option is ignored,
   // even when it is set.
   if (adjusted->kind == POLICY_PACKAGE_STANDARD && adjusted->packageHostPolicies &&
       (result = PolicyPackageComponentInternal(message, state, 1, configPath, packageDir)) !=
          POLICY_OK) {
      Log_Message("%s: could not package host policy file: %d.\n", fn, result);
      return result;
   }
   if ((result = PolicyPackageObfuscationKey(configPath, cloneConfig.c_str(), message)) !=
       POLICY_OK) {
      Log_Message("%s: error packaging obfuscation key: %d.\n", fn, result);
   }
   return result;
}

}  // namespace

// On success the caller owns the package id and the exported key; the failure path below shows how
// each is released, free for the id and PolicyWipeFree for the key. The key stays null when the
// package has none. After a failure past the argument check the outputs are null, null and zero.
int
Policy_PackageResourcesAndMVM(PolicyState *state, const char *configPath, const char *packageDir,
                              const PolicyPackageOptions *options,
                              bool (*progress)(void *, const char *, int), void *progressData,
                              char **packageId, char **protKeyExp, uint64_t *reserve,
                              char **message)
{
   static const char fn[] = "Policy_PackageResourcesAndMVM";
   // Checked before the outputs are cleared, since one of those pointers may itself be null. On
   // this return the outputs are left as they were.
   if (state == nullptr || configPath == nullptr || packageDir == nullptr || options == nullptr ||
       packageId == nullptr || protKeyExp == nullptr || reserve == nullptr || message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", fn);
      return POLICY_INVALID_ARGS;
   }
   *packageId = nullptr;
   *protKeyExp = nullptr;
   *reserve = 0;
   PolicyPackageOptions adjusted = {};
   uint64_t space = 0;
   PackagingHold hold;
   int result = PolicyAdjustPackageOptions(configPath, options, &adjusted);
   if (result != POLICY_OK) {
      Log_Message("%s: error adjusting package options: %d.\n", fn, result);
   } else {
      // The scope covers just this branch. The extent size is back at its old value and the lock
      // is free before the package id is read and the key exported.
      PolicyExtentSizeScope extent;
      int64_t sectors = 0;
      result = PolicyAdjustExtentSizeForMedia(&adjusted, &sectors, message);
      if (result == POLICY_OK) {
         // Set only once the size is known to be usable. When the medium is too small, the disk
         // library's setting is not touched.
         extent.Set(sectors);
         result = PackageMachine(state, configPath, packageDir, &adjusted, progress,
                                 progressData, &hold, &space, message);
      }
   }
   char *id = nullptr;
   if (result == POLICY_OK) {
      // The id can only be read now: PolicyPackagePolicyFile creates it during the packaging and
      // stores it in the state. An empty id counts as a failure.
      result = Policy_GetProperties(state, POLICY_PROP_PACKAGE_ID, &id, POLICY_PROP_END);
      if (result != POLICY_OK || id == nullptr || *id == '\0') {
         result = result != POLICY_OK ? result : POLICY_BAD_VALUE;
         Log_Message("%s: unable to get package ID: %d.\n", fn, result);
      }
   }
   char *keyText = nullptr;
   // A package without a protection key is a valid result. The export is skipped and the caller
   // receives a null key text.
   if (result == POLICY_OK && hold.key != nullptr) {
      size_t length = 0;
      if ((result = PolicyExportKey(hold.key, &keyText, &length)) != POLICY_OK) {
         Log_Message("%s: unable to export protection key: %d.\n", fn, result);
      }
   }
   if (result != POLICY_OK) {
      free(id);
      // The exported text is key material, so it goes through PolicyWipeFree, while the id is
      // simply freed.
      PolicyWipeFree(keyText);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packagingInternalError)"
                                                "An internal error was encountered while "
                                                "packaging."));
      return result;
   }
   *packageId = id;
   *protKeyExp = keyText;
   *reserve = space;
   return POLICY_OK;
}

/* ---- Policy files and keys ---- */

int
PolicyPackagePolicyFile(const char *target, PolicyState *state, char **message)
{
   const char *function = "PolicyPackagePolicyFile";
   // A file that is not there is no error, so a first packaging and a repeated one take the same
   // path. Any other failure stops here, before the state is changed.
   if (unlink(target) != 0 && errno != ENOENT) {
      Log_Message("%s: could not unlink: '%s'.\n", function, target);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.policyUnlinkFailed)Could not "
                                                "delete file '%s'.",
                                                target));
      return POLICY_FILE_ERROR;
   }
   char from[255], to[255];
   // Only a policy that uses a server has this subtree to copy. The copy is made in the state's
   // own database, so it must precede the write of the file. The conditions run in order, and the
   // first failure skips the rest.
   if (state->usesServer &&
       (!PolicyFormatPath(state, from, "header/policyServer") ||
        !PolicyFormatPath(state, to, "policySet/policyServer") ||
        Vmdb_CopyTreeForce(state->ctx, state->ctx, from, to) < 0)) {
      Log_Message("%s: could not copy server info.\n", function);
      return POLICY_FAILED;
   }
   // A new random id is made on each call, so packaging the same template twice gives two
   // different ids. It is stored in the state, which changes the open policy and not just the
   // file.
   char *id = UUID_CreateRandom();
   int result = id == nullptr ? POLICY_NO_MEMORY
                              : Policy_SetProperties(state, POLICY_PROP_PACKAGE_ID, id,
                                                     POLICY_PROP_CURRENT_TIME,
                                                     (int64_t)Policy_GetTime(), POLICY_PROP_END);
   free(id);
   if (result != POLICY_OK) {
      Log_Message("%s: could not set metadata properties: %d.\n", function, result);
      return result;
   }
   // The write gets the base path without its trailing slashes; a path that is only "/" keeps it.
   std::string root = state->basePath;
   while (root.size() > 1 && root.back() == '/') {
      root.pop_back();
   }
   VmdbError rc = VmdbVmCfgUtil_WriteFile(state->ctx, root.c_str(), target, false, nullptr,
                                          nullptr, false, nullptr);
   if (rc < 0) {
      Log_Message("%s: call to VmdbVmCfgUtil_WriteFile failed: %d.\n", function, (int)rc);
      return POLICY_FAILED;
   }
   return POLICY_OK;
}

// Hashes the certificate in the template's resources and puts the hash into an already packaged
// policy file by loading, changing and rewriting it. The caller applies the crypto level
// afterwards. No user message is set here; errors are returned as codes.
int
PolicyPackageServerCertificate(const char *configPath, const char *policyFile,
                               bool withPolicySetHash, char **message)
{
   const char *function = "PolicyPackageServerCertificate";
   (void)message;
   std::string resources = HostPath(DirOf(configPath) + "/" + POLICY_RESOURCES_DIR);
   // A missing certificate fails the packaging. The callers ask for this step only when the policy
   // uses a secure server, so the hash cannot be left out.
   if (!IsFile(resources + "/jexa.crt")) {
      return POLICY_FILE_ERROR;
   }
   char *hash = nullptr;
   int result = PolicyGenerateSignature(resources.c_str(), "jexa.crt", &hash);
   if (result != POLICY_OK) {
      Log_Message("%s: error signing cert: %d.\n", function, result);
      return result;
   }
   KeySafeUserRing *keys = nullptr;
   DictHolder dict;
   /* The file is clear or under the template's obfuscation key. */
   bool loaded = KeySafeUserRing_CreateObfuscation(HostPath(configPath).c_str(), &keys) &&
                 Dictionary_LoadAndUnlock(dict.dict, policyFile, nullptr, keys, 0);
   KeySafeUserRing_Destroy(keys);
   if (!loaded) {
      Log_Message("%s: unable to load and unlock '%s'.\n", function, policyFile);
      Msg_Reset(false);
      free(hash);
      return POLICY_FILE_ERROR;
   }
   Dictionary_SetStringF(dict.dict, hash, "header.policyServer.certHash");
   // The host policy file gets the hash in both places, the machine's policy file only in the
   // header entry.
   if (withPolicySetHash) {
      Dictionary_SetStringF(dict.dict, hash, "policySet.policyServer.certHash");
   }
   free(hash);
   if (!Dictionary_Write(dict.dict, policyFile)) {
      Log_Message("%s: unable to write dictionary to '%s'.\n", function, policyFile);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   return POLICY_OK;
}

// The key is loaded for the source configuration and written for the target one, so that files
// protected with the template's key can be read in the package as well.
int
PolicyPackageObfuscationKey(const char *sourcePath, const char *targetConfig, char **message)
{
   const char *function = "PolicyPackageObfuscationKey";
   CryptoKey *key = nullptr;
   if (!ObfuscationKeyFile_Load(HostPath(sourcePath).c_str(), &key)) {
      // The pending text is the only detail about why the load failed, so it is fetched for the
      // log before it is reset. This path sets no user message, unlike the write failure below.
      const char *pending = Msg_GetMessagesAndReset();
      Log_Message("%s: error copying obfuscation key. Couldn't find key. %s\n", function,
                  pending != nullptr ? pending : "");
      return POLICY_FILE_ERROR;
   }
   std::string target = HostPath(targetConfig);
   bool written = ObfuscationKeyFile_Write(target.c_str(), key);
   // Released before the result is tested, so both outcomes drop the reference.
   CryptoKey_Release(key);
   if (!written) {
      Log_Message("%s: error copying obfuscation key. Couldn't hide key.\n", function);
      Msg_Reset(false);
      // The message should name the key file rather than the configuration. If its path cannot be
      // determined, the configuration's path is shown instead.
      char *path = ObfuscationKeyFile_GetPath(target.c_str());
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageWriteFileFailed)"
                                                "Could not write file '%s'.",
                                                path != nullptr ? path : target.c_str()));
      free(path);
      return POLICY_FILE_ERROR;
   }
   return POLICY_OK;
}

// Component 0 is the machine's policy file, written new from the state; component 1 is the host
// policy file, copied from the template. Either one then gets the certificate hash if needed and
// is brought to its crypto level last, since adding the hash rewrites the file.
int
PolicyPackageComponentInternal(char **message, PolicyState *state, int component,
                               const char *configPath, const char *packageDir)
{
   const char *function = "PolicyPackageComponentInternal";
   bool secure = false;
   int result = Policy_GetProperties(state, POLICY_PROP_SERVER_SECURE, &secure, POLICY_PROP_END);
   if (result != POLICY_OK) {
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageInternal)An internal "
                                                "error while creating this package."));
      return result;
   }
   // Both conditions are needed: without a server, or with one that is not secure, no certificate
   // has to be present in the resources.
   bool withCertificate = state->usesServer && secure;
   std::string dir = HostPath(PolicyStripTrailingSeparators(packageDir));
   std::string source, target;
   if (component == 0) {
      // Named after the configuration: "Win.qor" gives "Win.pqpl", beside the clone "Win.qor".
      target = dir + "/" + StemOf(configPath) + ".pqpl";
   } else if (component == 1) {
      source = HostPath(DirOf(configPath) + "/" + POLICY_HOST_POLICY_NAME);
      if (!IsFile(source)) {
         Log_Message("%s: master file '%s' does not exist.\n", function, source.c_str());
         PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageSourceFileMissing)"
                                                   "Could not package file '%s', the file does "
                                                   "not exist.",
                                                   source.c_str()));
         return POLICY_INVALID_ARGS;
      }
      target = dir + "/" + POLICY_HOST_POLICY_NAME;
   } else {
      Log_Message("%s: invalid component: %d.\n", function, component);
      return POLICY_INVALID_ARGS;
   }
   if (!MakeDir(dir)) {
      Log_Message("%s: could not create target directory '%s'.\n", function, dir.c_str());
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageCreateDirFailed)"
                                                "Could not create directory '%s'.",
                                                dir.c_str()));
      return POLICY_FILE_ERROR;
   }
   if (component == 0) {
      if ((result = PolicyPackagePolicyFile(target.c_str(), state, message)) != POLICY_OK) {
         Log_Message("%s: error packaging policy file %d.\n", function, result);
         return result;
      }
      if (withCertificate &&
          (result = PolicyPackageServerCertificate(configPath, target.c_str(), false, message)) !=
             POLICY_OK) {
         Log_Message("%s: error packaging server certificate: %d.\n", function, result);
         return result;
      }
   } else if (!File_Copy(source.c_str(), target.c_str(), true)) {
      Log_Message("%s: error copying '%s' to '%s'.\n", function, source.c_str(), target.c_str());
      Msg_Reset(false);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.packageComponentCopyFailed)"
                                                "Could not copy file '%s' to '%s'.",
                                                source.c_str(), target.c_str()));
      return POLICY_FILE_ERROR;
   }
   KeySafeUserRing *keys = nullptr;
   if (!KeySafeUserRing_CreateObfuscation(HostPath(configPath).c_str(), &keys)) {
      Log_Message("%s: error getting obfuscation key.\n", function);
      Msg_Reset(false);
      return POLICY_BAD_KEYS;
   }
   // The host policy file is always encrypted. Only the machine's policy file follows the level of
   // the policy, which is read below.
   int level = POLICY_CRYPTO_ENCRYPTED;
   if (component == 1) {
      // From here on an error is kept in result rather than returned, because the ring still has
      // to be destroyed at the end.
      if (withCertificate &&
          (result = PolicyPackageServerCertificate(configPath, target.c_str(), true, message)) !=
             POLICY_OK) {
         Log_Message("%s: error packaging server certificate: %d.\n", function, result);
      }
   } else if ((result = PolicyGetCurrentCryptoLevels(state, nullptr, &level)) != POLICY_OK) {
      Log_Message("%s: could not get current crypto level: %d.\n", function, result);
   }
   if (result == POLICY_OK &&
       (result = PolicyEncryptComponentToLevel(level, keys, target.c_str())) != POLICY_OK) {
      Log_Message("%s: failed to apply package protection to '%s': %d.\n", function,
                  target.c_str(), result);
   }
   KeySafeUserRing_Destroy(keys);
   return result;
}

// Gives the extra space that deployment needs. Only a standard package returns it in reserve; for
// a pocket package the estimate goes into the property alone, and a preview stores zero.
int
PolicyComputeReserveCost(const PolicyPackageOptions *options, const char *packageDir,
                         PolicyState *state, const char *configPath, uint64_t *reserve)
{
   const char *function = "PolicyComputeReserveCost";
   *reserve = 0;
   uint64_t value = 0;
   int result = POLICY_OK;
   if (options->kind == POLICY_PACKAGE_POCKET) {
      if ((result = Policy_EstimateDeploymentSize(state, configPath, options, &value)) !=
          POLICY_OK) {
         Log_Message("%s: error computing space requirement for pocket Jexa deployment size: "
                     "%d.\n",
                     function, result);
         // A failed estimate does not stop a pocket package: zero is stored, and the result of
         // storing it replaces the error.
         value = 0;
      }
   } else if (options->kind == POLICY_PACKAGE_STANDARD) {
      uint64_t packageSize = 0;
      std::string dir = HostPath(PolicyStripTrailingSeparators(packageDir));
      if ((result = PolicyComputeDirectorySize(dir.c_str(), &packageSize)) != POLICY_OK) {
         Log_Message("%s: error getting real package size: %d.\n", function, result);
         return result;
      }
      uint64_t deployed = 0;
      if ((result = PolicyComputeDeploymentSize(state, options, configPath, packageSize,
                                                &deployed)) != POLICY_OK) {
         return result;
      }
      // Only the part beyond the package itself counts. With a package of 100 and a deployment
      // size of 190 the reserve is 90; when the package can be used as it is, both sizes are equal
      // and the reserve is 0.
      value = deployed - packageSize;
      *reserve = value;
   }
   // The property list is variadic, so the compiler does not convert its arguments. The cast fixes
   // the width that is passed and should be kept.
   if ((result = Policy_SetProperties(state, 101, (int64_t)value, POLICY_PROP_END)) !=
       POLICY_OK) {
      Log_Message("%s: error storing deployment size: %d.\n", function, result);
   }
   return result;
}

/* ---- Options and the medium ---- */

int
PolicyAdjustPackageOptions(const char *configPath, const PolicyPackageOptions *in,
                           PolicyPackageOptions *out)
{
   // The options are copied member by member, so pointers such as pocketPassword still refer to
   // the caller's memory, which must outlive the copy. The adjustment can only turn compression
   // off, so applying it a second time, as the estimates do, changes nothing.
   if (configPath == nullptr || in == nullptr || out == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *out = *in;
   DictHolder master;
   if (!LoadMasterData(configPath, master.dict)) {
      Log_Message("%s: failed to load master data file.\n", "PolicyAdjustPackageOptions");
      return POLICY_FILE_ERROR;
   }
   // Only the compression flag of the package's own kind is cleared. A preview has none that
   // applies and passes unchanged.
   if (Dictionary_GetBoolF(master.dict, false, "uncompressedPackages")) {
      if (out->kind == POLICY_PACKAGE_POCKET) {
         out->compressPocket = false;
      } else if (out->kind == POLICY_PACKAGE_STANDARD) {
         out->compress = false;
      }
   }
   return POLICY_OK;
}

int
PolicyAdjustExtentSizeForMedia(const PolicyPackageOptions *options, int64_t *sectors,
                               char **message)
{
   const char *function = "PolicyAdjustExtentSizeForMedia";
   // The figures come from the default options, not from the current ones that
   // PolicyExtentSizeScope changes. The share is therefore not applied to an already reduced size.
   const DiskLibOptions *defaults = DiskLib_DefaultOptions();
   int64_t a = defaults->twoGBSparseExtentSize;
   // The fudge is the difference between the flat and the sparse default. Taking 4,000,000 sectors
   // for sparse and 4,100,000 for flat as an example, it is 100,000, and the size used without a
   // limiting medium is 4,000,000 * 256 / 297 = 3,447,811.
   int64_t fudge = defaults->twoGBFlatExtentSize - a;
   *sectors = (int64_t)((double)a * kExtentFudge);
   // A media size of zero means no limit. Other kinds ignore the media size altogether.
   if (options->kind != POLICY_PACKAGE_STANDARD || options->mediaSize == 0) {
      return POLICY_OK;
   }
   // Bytes become 512-byte sectors, and a partial sector is dropped: 734,003,200 bytes are
   // 1,433,600 sectors. A medium at least as large as the default extent keeps the size computed
   // above.
   int64_t s = (int64_t)(options->mediaSize >> 9);
   if (s >= a) {
      return POLICY_OK;
   }
   // With a fudge of 100,000, a medium of 1,433,600 sectors gives 1,333,600 * 256 / 297 =
   // 1,149,500. The test keeps the difference from going negative. Rounding down also makes a
   // difference of 0 or 1 end at zero, so at least two sectors beyond the fudge are needed.
   int64_t size = s < fudge ? 0 : (int64_t)((double)(s - fudge) * kExtentFudge);
   /* An extent of no sector cannot hold anything: that medium is too small as well. */
   if (size < 1) {
      Log_Message("%s: media size too small, under our fudge size.\n", function);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.tooSmallPackageSize)Specified "
                                                "media size is too small."));
      return POLICY_INVALID_ARGS;
   }
   *sectors = size;
   return POLICY_OK;
}

// The lock is taken in the initialiser list, before the body reads the setting. Otherwise the
// temporary size of another packaging could be saved as the old value.
PolicyExtentSizeScope::PolicyExtentSizeScope() : lock_(packagingLock)
{
   saved_ = DiskLib_Options()->twoGBSparseExtentSize;
}

// The body runs before the members are destroyed, so the old value is back in place before lock_
// goes away and the next packaging can read it.
PolicyExtentSizeScope::~PolicyExtentSizeScope()
{
   DiskLib_Options()->twoGBSparseExtentSize = saved_;
}

// Can be called more than once while the scope is open. The saved value is not touched, so the
// destructor returns to the size from before the scope.
void
PolicyExtentSizeScope::Set(int64_t sectors)
{
   DiskLib_Options()->twoGBSparseExtentSize = sectors;
}

/* ---- The clone's configuration ---- */

void
PolicyClearDynamicMACAddresses(Dictionary *dict)
{
   // Looks at adapters 0 to 9 and skips those not marked present, whose entries stay as they are.
   for (int i = 0; i < 10; i++) {
      if (!Dictionary_GetBoolF(dict, false, "ethernet%d.present", i)) {
         continue;
      }
      char *type = Dictionary_GetStringFmt(dict, nullptr, "ethernet%d.addressType", i);
      // The comparison covers the length of the value, so a shortened "stat" and an upper-case
      // "STATIC" count as static, while "staticx" does not. The test for an empty value is needed
      // because a comparison of zero characters would report a match.
      bool isStatic = type != nullptr && *type != '\0' && strncasecmp(type, "static", strlen(type)) == 0;
      free(type);
      // A missing type counts as dynamic. Address and type go together, so no address is left
      // without the type that describes it.
      if (!isStatic) {
         char name[64];
         snprintf(name, sizeof name, "ethernet%d.address", i);
         Dictionary_Unset(dict, name);
         snprintf(name, sizeof name, "ethernet%d.addressType", i);
         Dictionary_Unset(dict, name);
      }
   }
}

// Changes the clone's configuration in memory and writes it once at the end, so an error before
// that leaves the file as the encryptor made it. The source configuration is only read.
int
PolicyPatchPackagedVMConfigFile(const char *sourceConfig, const char *clonedConfig,
                                KeySafeUserRing *ring, bool roaming, bool keepIdentity,
                                bool hostTime)
{
   const char *function = "PolicyPatchPackagedVMConfigFile";
   DictHolder source;
   if (!Dictionary_Load(source.dict, sourceConfig, 0)) {
      Log_Message("%s: error loading dictionary for master config file.\n", function);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   // The identifier is taken from the template, not from the clone. A template without one gives
   // an empty string, which is still written below.
   char *master = Dictionary_GetStringFmt(source.dict, "", "policy.vm.mvmtid");
   DictHolder clone;
   if (!Dictionary_LoadAndUnlock(clone.dict, clonedConfig, nullptr, ring, 0)) {
      Log_Message("%s: error loading dictionary.\n", function);
      Msg_Reset(false);
      free(master);
      return POLICY_FILE_ERROR;
   }
   Dictionary_SetStringF(clone.dict, master != nullptr ? master : "", "policy.vm.mvmtid");
   free(master);
   // The clone stops being a template and becomes a managed machine; the two entries change
   // together.
   Dictionary_SetBoolF(clone.dict, false, "policy.vm.managedVMTemplate");
   Dictionary_SetStringF(clone.dict, "TRUE", "policy.vm.managedVM");
   PolicyClearDynamicMACAddresses(clone.dict);
   Dictionary_SetStringF(clone.dict, keepIdentity ? "keep" : "create", "uuid.action");
   if (roaming) {
      std::string policyFile = WithExtension(sourceConfig, "pqpl");
      KeySafeUserRing *keys = nullptr;
      if (!KeySafeUserRing_CreateObfuscation(sourceConfig, &keys)) {
         Log_Message("%s: error getting obfuscation key.\n", function);
         Msg_Reset(false);
         return POLICY_BAD_KEYS;
      }
      DictHolder policy;
      bool loaded = Dictionary_LoadAndUnlock(policy.dict, policyFile.c_str(), nullptr, keys, 0);
      KeySafeUserRing_Destroy(keys);
      if (!loaded) {
         Log_Message("%s: couldn't load policy file.\n", function);
         Msg_Reset(false);
         return POLICY_FILE_ERROR;
      }
      // Without an entry in the policy the cache is on. The one value drives both roaming entries
      // below, so they cannot disagree.
      bool cache = Dictionary_GetBoolF(policy.dict, true,
                                       "policySet.runtimePreferences.usePocketJexaCache");
      Dictionary_SetEntry(clone.dict, &cache, DICT_BOOL | DICT_FLAG_PLAIN, "roamingVM.enabled");
      Dictionary_SetEntry(clone.dict, &cache, DICT_BOOL | DICT_FLAG_PLAIN,
                          "roamingVM.useBackgroundSync");
      Dictionary_SetStringF(clone.dict, "go", "roamingVM.exitBehavior");
   }
   // Written even when false, so a value carried over from the template does not survive. The two
   // further entries are added only when the host's time zone is used.
   Dictionary_SetBoolF(clone.dict, hostTime, "tools.syncTime");
   if (hostTime) {
      Dictionary_SetLongF(clone.dict, 1, "time.synchronize.tools.enable");
      Dictionary_SetLongF(clone.dict, 1, "time.synchronize.tools.startup");
   }
   Dictionary_Unset(clone.dict, "guest.commands.anonGuestCommandsRunAsRoot");
   // Only the base name matters: "C:\vm\a.nvram" is looked up as "a.nvram" in the clone's
   // directory. If the file came along, that is recorded; if not, the entry is removed so that the
   // configuration does not name a missing file.
   char *nvram = Dictionary_GetStringFmt(clone.dict, nullptr, "nvram");
   if (nvram != nullptr) {
      std::string name = HostPath(nvram);
      size_t slash = name.find_last_of('/');
      std::string inClone = DirOf(clonedConfig) + "/" +
                            (slash == std::string::npos ? name : name.substr(slash + 1));
      if (IsFile(HostPath(inClone))) {
         Dictionary_SetBoolF(clone.dict, true, "nvramFileExists");
      } else {
         Dictionary_Unset(clone.dict, "nvram");
      }
      free(nvram);
   }
   if (!Dictionary_Write(clone.dict, clonedConfig)) {
      Log_Message("%s: error writing dictionary.\n", function);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   return POLICY_OK;
}

/* ---- Sizes ---- */

int
PolicyPackagingGetDeployedDiskType(const PolicyPackageOptions *options, const char *configPath,
                                   int *type)
{
   *type = POLICY_DISK_SPARSE_COMPRESSED;
   // Only a standard package consults the master data. The other kinds keep the default, sparse
   // compressed.
   if (options->kind != POLICY_PACKAGE_STANDARD) {
      return POLICY_OK;
   }
   DictHolder master;
   if (!LoadMasterData(configPath, master.dict)) {
      Log_Message("%s: failed to load master data file.\n", "PolicyPackagingGetDeployedDiskType");
      return POLICY_FILE_ERROR;
   }
   char *name = Dictionary_GetStringFmt(master.dict, nullptr, "deployedDiskType");
   if (name != nullptr) {
      // An unknown name is logged and the default stays in force. A typing error in the master
      // data therefore does not stop the packaging.
      int found = Policy_DiskTypeFromName(name);
      if (found < 0) {
         Log_Message("PolicyPackagingGetDeployedDiskType: option 'deployedDiskType' set, but to "
                     "an invalid value: '%s'. Ignoring.\n",
                     name);
      } else {
         *type = found;
      }
      free(name);
   }
   return POLICY_OK;
}

// Returns the index in the table, or -1 for null and for unknown names. Case is ignored, so
// "Sparse" gives 1.
int
Policy_DiskTypeFromName(const char *name)
{
   // The position is the type's value, and the table in Policy_DiskTypeName repeats it. Both must
   // keep the same order, or a name would not survive being read and written back.
   static const char *const kNames[] = {"flat", "sparse", "sparseCompressed"};
   for (int i = 0; i < 3; i++) {
      if (name != nullptr && strcasecmp(name, kNames[i]) == 0) {
         return i;
      }
   }
   return -1;
}

// The reverse of Policy_DiskTypeFromName. It does not accept that function's -1: a type outside 0
// to 2 ends in Panic, so callers have to deal with unknown names first.
const char *
Policy_DiskTypeName(int type)
{
   static const char *const kNames[] = {"flat", "sparse", "sparseCompressed"};
   if (type < 0 || type > 2) {
      Panic("%s: unknown disk type: %d.\n", "Policy_DiskTypeName", type);
   }
   return kNames[type];
}

// Adds up the sizes of the files in the whole tree; directories themselves count nothing, and an
// empty one gives 0. After an error size may hold a partial sum, so the result must be checked
// first.
int
PolicyComputeDirectorySize(const char *dir, uint64_t *size)
{
   const char *function = "PolicyComputeDirectorySize";
   *size = 0;
   PolicyFileList *files = nullptr;
   if (!Policy_EnumerateFilesInDirectory(dir, &files)) {
      return POLICY_FILE_ERROR;
   }
   int result = POLICY_OK;
   for (PolicyFileList *f = files; f != nullptr; f = f->next) {
      int64_t one = FileSize(HostPath(std::string(dir) + "/" + f->fwdPath), function);
      if (one < 0) {
         result = POLICY_FILE_ERROR;
         break;
      }
      *size += (uint64_t)one;
   }
   PolicyFreeFileList(files);
   return result;
}

// Measures the resources beside the configuration, that is, the template's and not the packaged
// copy.
int
Policy_ComputeJexaResourcesSize(const char *configPath, uint64_t *size)
{
   std::string dir = HostPath(DirOf(configPath) + "/" + POLICY_RESOURCES_DIR);
   int result = PolicyComputeDirectorySize(dir.c_str(), size);
   if (result != POLICY_OK) {
      Log_Message("%s: error computing directory size: %d.\n", "Policy_ComputeJexaResourcesSize",
                  result);
   }
   return result;
}

int
Policy_ComputeComponentSize(const char *configPath, int component, uint64_t *size)
{
   const char *function = "Policy_ComputeComponentSize";
   *size = 0;
   std::vector<std::string> files;
   if (component == 0) {
      files.push_back(WithExtension(configPath, "pqpl"));
   } else if (component == 1) {
      files.push_back(HostPath(DirOf(configPath) + "/" + POLICY_HOST_POLICY_NAME));
      files.push_back(HostPath(DirOf(configPath) + "/" + POLICY_OBFUSCATION_KEY_FILE));
   } else {
      Panic("%s: component %d is not implemented.\n", function, component);
   }
   for (const std::string &f : files) {
      int64_t one = FileSize(f, function);
      if (one < 0) {
         return POLICY_FILE_ERROR;
      }
      *size += (uint64_t)one;
   }
   return POLICY_OK;
}

// Sums the clone, the policy file, the resources, the key file and, if asked for, the host
// policies. With 1000, 4, 20, 2 and 6 the total is 1032 with host policies and 1026 without. After
// an error the size may be a partial sum.
int
PolicyComputeSpaceRequirement(const char *configPath, int diskType, bool hostPolicies,
                              uint64_t *size)
{
   const char *function = "PolicyComputeSpaceRequirement";
   *size = 0;
   SnapshotCloneOptions clone = {};
   clone.skipSpaceCheck = true;
   // The snapshot code counts disk types from one higher than the policy code: "flat" is 0 here
   // and becomes 1.
   clone.diskType = diskType + 1;
   uint64_t part = 0;
   SnapshotError err = Snapshot_GetSpaceRequiredForClone(configPath, nullptr, nullptr, 0, &clone,
                                                         &part);
   if (SnapshotErrorKind(err) != 0) {
      Log_Message("%s: failed call to get space required for clone: %d\n", function,
                  (int)SnapshotErrorKind(err));
      return POLICY_FILE_ERROR;
   }
   *size = part;
   int result = Policy_ComputeComponentSize(configPath, 0, &part);
   if (result != POLICY_OK) {
      Log_Message("%s: failed to compute size of the policy file: %d.\n", function, result);
      return result;
   }
   *size += part;
   if ((result = Policy_ComputeJexaResourcesSize(configPath, &part)) != POLICY_OK) {
      Log_Message("%s: failed to compute size of the Jexa Resources: %d.\n", function, result);
      return result;
   }
   *size += part;
   if (hostPolicies) {
      if ((result = Policy_ComputeComponentSize(configPath, 1, &part)) != POLICY_OK) {
         Log_Message("%s: failed to compute size of the host policies: %d.\n", function, result);
         return result;
      }
   } else {
      // Without host policies the key file is still packaged, so it is counted on its own. In the
      // other branch component 1 includes it already; either way it is counted once.
      int64_t key = FileSize(HostPath(DirOf(configPath) + "/" + POLICY_OBFUSCATION_KEY_FILE), function);
      if (key < 0) {
         return POLICY_FILE_ERROR;
      }
      part = (uint64_t)key;
   }
   *size += part;
   return POLICY_OK;
}

// Estimates from the template alone, so it can be called before anything is packaged. The options
// are adjusted first, because uncompressed packages in the master data change the disk type and
// with it the size.
int
Policy_EstimateFullPackageSize(const char *configPath, const PolicyPackageOptions *options,
                               uint64_t *size)
{
   const char *function = "Policy_EstimateFullPackageSize";
   if (configPath == nullptr || options == nullptr || size == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *size = 0;
   PolicyPackageOptions adjusted;
   int result = PolicyAdjustPackageOptions(configPath, options, &adjusted);
   if (result != POLICY_OK) {
      Log_Message("%s: error adjusting package options: %d.\n", function, result);
      return result;
   }
   // A preview is a success with a size of zero.
   if (adjusted.kind == POLICY_PACKAGE_PREVIEW) {
      return POLICY_OK;
   }
   bool compressed = adjusted.kind == POLICY_PACKAGE_STANDARD ? adjusted.compress
                                                              : adjusted.compressPocket;
   int type = compressed ? POLICY_DISK_SPARSE_COMPRESSED : POLICY_DISK_SPARSE;
   result = PolicyComputeSpaceRequirement(
      configPath, type, adjusted.kind == POLICY_PACKAGE_STANDARD && adjusted.packageHostPolicies,
      size);
   if (result != POLICY_OK) {
      Log_Message("%s: error computing space requirement: %d.\n", function, result);
   }
   return result;
}

// Works out how much space a package of packageSize needs in all while it is deployed. The options
// must already be adjusted, since the compress flag is compared with the deployed disk type as it
// stands.
int
PolicyComputeDeploymentSize(PolicyState *state, const PolicyPackageOptions *options,
                            const char *configPath, uint64_t packageSize, uint64_t *size)
{
   const char *function = "PolicyComputeDeploymentSize";
   *size = 0;
   if (options->kind == POLICY_PACKAGE_PREVIEW) {
      return POLICY_OK;
   }
   int result;
   if (options->kind == POLICY_PACKAGE_POCKET) {
      // A pocket machine is deployed with a flat disk and without host policies, so it is measured
      // anew and packageSize plays no part.
      result = PolicyComputeSpaceRequirement(configPath, POLICY_DISK_FLAT, false, size);
      if (result != POLICY_OK) {
         Log_Message("%s: error computing space requirement for pocket Jexa deployment size: "
                     "%d.\n",
                     function, result);
      }
      return result;
   }
   int packaged = options->compress ? POLICY_DISK_SPARSE_COMPRESSED : POLICY_DISK_SPARSE;
   int deployed = POLICY_DISK_SPARSE_COMPRESSED;
   if ((result = PolicyPackagingGetDeployedDiskType(options, configPath, &deployed)) != POLICY_OK) {
      return result;
   }
   char *pkgCrypto = nullptr, *runtimeCrypto = nullptr;
   result = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkgCrypto,
                                 POLICY_PROP_RUNTIME_CRYPTO, &runtimeCrypto, POLICY_PROP_END);
   // Both texts are evaluated and freed before the result is checked, so a failing property call
   // needs no separate clean-up.
   bool pkgEncrypted = Policy_CryptoLevelFromString(pkgCrypto) == POLICY_CRYPTO_ENCRYPTED;
   bool runtimeEncrypted = Policy_CryptoLevelFromString(runtimeCrypto) == POLICY_CRYPTO_ENCRYPTED;
   free(pkgCrypto);
   free(runtimeCrypto);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting crypto properties: %d.\n", function, result);
      return result;
   }
   // A different disk type means that the package and the converted machine exist side by side. A
   // package of 100 and a deployed machine of 150 need 250.
   if (deployed != packaged) {
      uint64_t deployedSize = 0;
      result = PolicyComputeSpaceRequirement(configPath, deployed, options->packageHostPolicies,
                                             &deployedSize);
      if (result != POLICY_OK) {
         Log_Message("%s: error getting deployed size: %d.\n", function, result);
         return result;
      }
      *size = packageSize + deployedSize;
   } else if (pkgEncrypted != runtimeEncrypted ||
              (deployed == POLICY_DISK_SPARSE && pkgEncrypted && runtimeEncrypted)) {
      // The disk type stays, but the machine must be written a second time: the two crypto levels
      // differ, or a sparse disk is encrypted in both. The resources are not doubled: a package of
      // 100 with resources of 10 needs 2 * 100 - 10 = 190. In the remaining case the package is
      // used as it is.
      uint64_t resources = 0;
      if ((result = Policy_ComputeJexaResourcesSize(configPath, &resources)) != POLICY_OK) {
         Log_Message("%s: error getting resources size: %d.\n", function, result);
         return result;
      }
      *size = 2 * packageSize - resources;
   } else {
      *size = packageSize;
   }
   return POLICY_OK;
}

// Chains the estimates: adjust the options, estimate the package, then derive the deployment size
// from it. PolicyComputeReserveCost uses it for pocket packages with options that are already
// adjusted, which does no harm.
int
Policy_EstimateDeploymentSize(PolicyState *state, const char *configPath,
                              const PolicyPackageOptions *options, uint64_t *size)
{
   const char *function = "Policy_EstimateDeploymentSize";
   if (state == nullptr || configPath == nullptr || options == nullptr || size == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *size = 0;
   PolicyPackageOptions adjusted;
   int result = PolicyAdjustPackageOptions(configPath, options, &adjusted);
   if (result != POLICY_OK) {
      Log_Message("%s: error adjusting package options: %d.\n", function, result);
      return result;
   }
   uint64_t packageSize = 0;
   if ((result = Policy_EstimateFullPackageSize(configPath, &adjusted, &packageSize)) != POLICY_OK) {
      Log_Message("%s: error computing package size estimate: %d.\n", function, result);
      return result;
   }
   result = PolicyComputeDeploymentSize(state, &adjusted, configPath, packageSize, size);
   if (result != POLICY_OK) {
      Log_Message("%s: error computing package deployment estimate: %d.\n", function, result);
   }
   return result;
}

// Records the kind of package in the state. The values reach the package only through the policy
// file, so this must run before PolicyPackagePolicyFile. All properties are set in one call at the
// end, so an earlier error changes none of them.
int
PolicyStorePackageTypeInformation(const PolicyPackageOptions *options, PolicyState *state,
                                  const char *configPath, const char *displayName)
{
   const char *function = "PolicyStorePackageTypeInformation";
   bool pocket = false, compressed = false, hasPocketPassword = false, preview = false;
   switch (options->kind) {
   case POLICY_PACKAGE_POCKET:
      pocket = true;
      compressed = options->compressPocket;
      // Only the fact that there is a password is stored, not the password.
      hasPocketPassword = options->pocketPassword != nullptr;
      break;
   case POLICY_PACKAGE_STANDARD:
      compressed = options->compress;
      break;
   case POLICY_PACKAGE_PREVIEW:
      preview = true;
      break;
   default:
      Log_Message("%s: invalid package type: %d.\n", function, options->kind);
      return POLICY_INVALID_ARGS;
   }
   int diskType = POLICY_DISK_SPARSE_COMPRESSED;
   int result = PolicyPackagingGetDeployedDiskType(options, configPath, &diskType);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting deployed disk type: %d.\n", function, result);
      return result;
   }
   bool revertToInstall = false;
   // A pocket package does not revert to the installed state. The other kinds do, unless the
   // master data sets skipTakingInitialReimage; a missing entry counts as false and so turns
   // reverting on.
   if (options->kind != POLICY_PACKAGE_POCKET) {
      DictHolder master;
      if (!LoadMasterData(configPath, master.dict)) {
         Log_Message("%s: failed to load master data file.\n", function);
         return POLICY_FILE_ERROR;
      }
      revertToInstall = !Dictionary_GetBoolF(master.dict, false, "skipTakingInitialReimage");
   }
   // Each flag is written whether true or false, so values from an earlier packaging of another
   // kind do not remain in the state. The list is variadic and must end with POLICY_PROP_END.
   result = Policy_SetProperties(state, 90, (int)preview, POLICY_PROP_FINALIZED, (int)preview, 109,
                                 (int)compressed, POLICY_PROP_POCKET, (int)pocket,
                                 94, (int)hasPocketPassword,
                                 112, displayName != nullptr ? displayName : "",
                                 110, Policy_DiskTypeName(diskType), POLICY_PROP_REVERT_TO_INSTALL,
                                 (int)revertToInstall, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to set package type properties: %d.\n", function, result);
   }
   return result;
}
