/*
 * policySig.cpp --
 *
 *    Resource signature checks: the administrator's resources of a managed
 *    machine ("Jexa Resources") carry SHA-1 digests in the signature
 *    entries of the policy tree; before a script runs (or every resource,
 *    as the policy says) the digests are computed again and compared. The
 *    check is skipped while the machine and its package are in the clear;
 *    the server certificate is never checked (server updates replace it).
 *
 *    Paths: an entry's path is relative to the resources directory and
 *    written with backslashes; on this host each one becomes '/'.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/policyPath.h"
#include "file/fileIO.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/base64.h"
#include "user/msg.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmdb/vmdb.h"

namespace {

const char kSignatureFile[] = "jexa.sig";
// Compared with the whole relative path, ignoring case. An entry "JEXA.CRT" is therefore exempt,
// while "sub\jexa.crt" is still hashed like any other resource.
const char kServerCertificate[] = "jexa.crt";
// Path of the array whose elements each hold one resource, with its relative path in bsPath and
// its encoded digest in filehash.
const char kSignatures[] = "resourceSignatures/sig/#";
// Node that receives the signature file when it is read straight from disk. It is kept apart from
// the signatures stored in the policy, so reading the file does not replace them.
const char kTmpSignatures[] = "tmpResourceSignatures";

/* dir and a resource path with backslashes joined into a host path. */
std::string
ResourcePath(const char *dir, const char *relative)
{
   std::string path = dir;
   // A separator is added only when dir is not empty and lacks one, so an empty dir leaves the
   // resource path relative instead of moving it to the root. For example, "/vm/res" and
   // "scripts\run.sh" give "/vm/res/scripts/run.sh".
   if (!path.empty() && path.back() != '/' && path.back() != '\\') {
      path += '/';
   }
   for (const char *p = relative; *p != '\0'; p++) {
      path += *p == '\\' ? '/' : *p;
   }
   return path;
}


/* A string node below an array element; "" when it has no value. */
std::string
ElementValue(PolicyState *state, const std::string &element, const char *name)
{
   char *value = nullptr;
   // A failed read and a missing value both come back as "". The caller treats an empty path or
   // digest as an error, so neither case lets an entry pass unchecked.
   if (Vmdb_GetAlloc(state->ctx, nullptr, (element + "/" + name).c_str(), &value) < 0) {
      free(value);
      return "";
   }
   std::string text = value != nullptr ? value : "";
   free(value);
   return text;
}

}  // namespace

// Hashes the whole file and hands the caller a malloc'ed digest to free. Once the arguments are
// accepted the outputs are cleared, so after any later failure they hold null and 0. File trouble
// gives POLICY_FILE_ERROR and hash trouble POLICY_BAD_KEYS.
int
Policy_SHA1HashOfFile(const char *path, uint8_t **digest, size_t *digestLength)
{
   const char *function = "Policy_SHA1HashOfFile";
   if (path == nullptr || digest == nullptr || digestLength == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *digest = nullptr;
   *digestLength = 0;
   FileIODescriptor fd = {};
   FileIOResult fr = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (fr != FILEIO_SUCCESS) {
      Log_Message("%s: unable to open file '%s': %d.\n", function, path, (int)fr);
      return POLICY_FILE_ERROR;
   }
   int result = POLICY_OK;
   const CryptoHash *hash = nullptr;
   CryptoHashState *hs = nullptr;
   size_t size = 0;
   // The steps are chained so that the first failure skips the rest, and every path after a
   // successful open reaches the single close at the end.
   if (CryptoHash_FromString("SHA-1", &hash) != CRYPTO_ERROR_SUCCESS) {
      Log_Message("%s: error getting crypto hash.\n", function);
      result = POLICY_BAD_KEYS;
   } else if ((size = CryptoHash_GetOutputSize(hash)) == 0) {
      Log_Message("%s: error getting crypto hash size.\n", function);
      result = POLICY_BAD_KEYS;
   } else if ((hs = CryptoHash_Create(hash)) == nullptr) {
      Log_Message("%s: error creating hash state.\n", function);
      result = POLICY_BAD_KEYS;
   } else {
      /* Large reads: a resources directory may hold files of many megabytes. */
      std::vector<uint8_t> buffer(256 * 1024);
      for (;;) {
         size_t got = 0;
         fr = FileIO_ReadFull(&fd, buffer.data(), buffer.size(), &got);
         // The hash is updated before the read result is examined, because the last bytes can
         // arrive together with the end-of-file result. In a file of 300 KB the first read fills
         // 262144 bytes and the remaining 45056 come with the second. Testing first would leave
         // such a tail out of the digest.
         CryptoHash_Update(hs, buffer.data(), got);
         if (fr == FILEIO_READ_ERROR_EOF) {
            break;
         }
         if (fr != FILEIO_SUCCESS) {
            Log_Message("%s: read error reading file '%s'.\n", function, path);
            result = POLICY_FILE_ERROR;
            break;
         }
      }
      uint8_t *out = static_cast<uint8_t *>(malloc(size));
      // The hash is finished after a read error too, since this is the last use of the state on
      // either path. The check on result keeps the earlier error from being replaced.
      CryptoError ce = CryptoHash_Final(hs, out, size);
      if (result == POLICY_OK && ce != CRYPTO_ERROR_SUCCESS) {
         Log_Message("%s: error finishing hash calculation: %s.\n", function,
                     CryptoError_ToString(ce));
         result = POLICY_BAD_KEYS;
      }
      // Ownership of the buffer passes to the caller only on full success; a partial digest is
      // freed and never leaves the function.
      if (result == POLICY_OK) {
         *digest = out;
         *digestLength = size;
      } else {
         free(out);
      }
   }
   FileIO_CloseDescriptor(&fd);
   return result;
}

// Produces the text form in which digests are stored: join the paths, hash the file, encode in
// Base64. A SHA-1 digest of 20 bytes becomes 28 characters, the last one a padding '='. The caller
// frees the string.
int
PolicyGenerateSignature(const char *dir, const char *file, char **signature)
{
   if (dir == nullptr || file == nullptr || signature == nullptr) {
      Log_Message("PolicyGenerateSignature: invalid arguments to function.\n");
      return POLICY_INVALID_ARGS;
   }
   *signature = nullptr;
   uint8_t *digest = nullptr;
   size_t length = 0;
   int result = Policy_SHA1HashOfFile(ResourcePath(dir, file).c_str(), &digest, &length);
   if (result != POLICY_OK) {
      Log_Message("PolicyGenerateSignature: error computing hash: %d.\n", result);
      return result;
   }
   // An encoding failure only sets the result, so that the digest is still freed below.
   if (!Base64_EasyEncode(digest, length, signature)) {
      Log_Message("PolicyGenerateSignature: error encoding hash.\n");
      result = POLICY_BAD_KEYS;
   }
   free(digest);
   return result;
}

// Reads the policy's text and maps it to a mode, ignoring case. On any error *mode is left
// unwritten, so callers must look at the result first.
int
PolicyGetSigCheckPolicy(PolicyState *state, int *mode)
{
   const char *function = "PolicyGetSigCheckPolicy";
   if (state == nullptr || mode == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   char *text = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_SIG_CHECKING, &text, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting property: %d.\n", function, result);
      return result;
   }
   // A missing or empty setting counts as the strictest policy, so a policy that says nothing
   // still has all its resources checked. The null test must come first, as the others read the
   // text.
   if (text == nullptr || *text == '\0' || strcasecmp(text, "allResources") == 0) {
      *mode = POLICY_SIGCHECK_ALL;
   } else if (strcasecmp(text, "scripts") == 0) {
      *mode = POLICY_SIGCHECK_SCRIPTS;
   } else if (strcasecmp(text, "none") == 0) {
      *mode = POLICY_SIGCHECK_NONE;
   } else {
      /* Not one of the policy's values: the policy is corrupt, nothing may run unchecked. */
      Log_Message("%s: unknown signature checking policy '%s'.\n", function, text);
      result = POLICY_BAD_VALUE;
   }
   free(text);
   return result;
}

// Walks the signature array and stops at the first entry that fails. In ALL mode each entry except
// the server certificate is hashed; otherwise only the one matching fileName is. A null fileName
// means that no particular file has to be present in the array.
int
PolicyVerifyResources(PolicyState *state, const char *arrayPath, const char *fileName,
                      const char *dir, int mode, char **message)
{
   const char *function = "PolicyVerifyResources";
   if (state == nullptr || arrayPath == nullptr || dir == nullptr || message == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (mode == POLICY_SIGCHECK_NONE) {
      return POLICY_OK;
   }
   int result = POLICY_OK;
   // Starts as true when no file was asked for. The "no signature" branch after the loop is thus
   // reached only with a real fileName to print.
   bool found = fileName == nullptr;
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(state->ctx, arrayPath, element);
   // Zero means another element was found, a positive code is the normal end of the array, and a
   // negative one is an error that is sorted out after the loop.
   while (rc == 0) {
      std::string abs = PolicyElementPath(state, element);
      std::string path = ElementValue(state, abs, "bsPath");
      std::string stored = ElementValue(state, abs, "filehash");
      // Path and digest are required of every entry reached, even one that the mode would not
      // hash. In scripts mode an incomplete entry for another file therefore still ends the check
      // with POLICY_FAILED.
      if (path.empty()) {
         Log_Message("%s: VMDB failure to get path.\n", function);
         result = POLICY_FAILED;
         break;
      }
      if (stored.empty()) {
         Log_Message("%s: VMDB failure to get hash.\n", function);
         result = POLICY_FAILED;
         break;
      }
      bool named = fileName != nullptr && strcasecmp(path.c_str(), fileName) == 0;
      // Once set, this stays true while the remaining entries are walked. It is recorded apart
      // from the hashing, so asking for the server certificate finds its entry although its digest
      // is not compared.
      found = found || named;
      if (strcasecmp(path.c_str(), kServerCertificate) != 0 &&
          (mode == POLICY_SIGCHECK_ALL || named)) {
         char *computed = nullptr;
         result = PolicyGenerateSignature(dir, path.c_str(), &computed);
         if (result != POLICY_OK) {
            Log_Message("%s: error computing hash for %s: %d.\n", function, path.c_str(), result);
            break;
         }
         /* Whole text against whole text: a stored value that merely starts
          * with the digest (or carries anything after it) is not a match. */
         bool same = stored.size() == strlen(computed) &&
                     memcmp(stored.data(), computed, stored.size()) == 0;
         free(computed);
         if (!same) {
            Log_Message("%s: failed sig check for %s.\n", function, path.c_str());
            PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policyScript.badSignature)The file "
                                                "'%s\\%s' appears to have been tampered with or "
                                                "corrupted.",
                                                dir, path.c_str()));
            result = POLICY_BAD_SIGNATURE;
            break;
         }
      }
      // Continues from the full path of the current element; the element buffer is reused for the
      // next one.
      rc = Vmdb_GetNextSibling(state->ctx, abs.c_str(), element);
   }
   // A walk that broke off with a database error has not seen all entries, so it must not count as
   // success even when each entry seen did match.
   if (result == POLICY_OK && rc < 0) {
      result = POLICY_FAILED;
   }
   if (result == POLICY_OK && !found) {
      Log_Message("%s: didn't find a signature for '%s'.\n", function, fileName);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policyScript.noSignature)The signature "
                                          "for '%s' could not be verified. No signature was "
                                          "found for that file.",
                                          fileName));
      result = POLICY_BAD_SIGNATURE;
   }
   if (result != POLICY_OK) {
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policyScript.internalSigError)An error "
                                          "occured while checking this Jexa's resources."));
   }
   return result;
}

// Decides whether a check is due, which directory and signature list it uses, and then leaves the
// comparison to PolicyVerifyResources. With a script path the entries are resolved against that
// script's own directory; without one the machine's resources directory is used.
int
PolicyCheckResourcesSignatures(PolicyState *state, KeyLocatorState *ring, const char *scriptPath,
                               bool useTmpSignatures, char **message)
{
   const char *function = "PolicyCheckResourcesSignatures";
   if (state == nullptr || message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_BAD_VALUE;
   }
   int mode = 0;
   int result = PolicyGetSigCheckPolicy(state, &mode);
   if (result != POLICY_OK) {
      Log_Message("%s: error gettting sig check policy: %d.\n", function, result);
      return result;
   }
   if (mode == POLICY_SIGCHECK_NONE) {
      Log_Message("%s: Not checking resources signature.s\n", function);
      return POLICY_OK;
   }
   char *pkg = nullptr;
   char *runtime = nullptr;
   bool needsActivation = false;
   result = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkg, POLICY_PROP_RUNTIME_CRYPTO,
                                 &runtime, POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                 POLICY_PROP_END);
   bool runtimeClear = Policy_CryptoLevelFromString(runtime) == POLICY_CRYPTO_CLEAR;
   bool pkgClear = Policy_CryptoLevelFromString(pkg) == POLICY_CRYPTO_CLEAR;
   // Both strings are released before the result is tested, so none of the returns below has to
   // free them.
   free(pkg);
   free(runtime);
   if (result != POLICY_OK) {
      Log_Message("%s: could not get sig check properties: %d.\n", function, result);
      return result;
   }
   // The check is skipped when the run-time level is clear, unless activation is pending on a
   // protected package. With run-time clear and package encrypted, resources are checked until
   // activation is done and no longer after that.
   if (!(!runtimeClear || (needsActivation && !pkgClear))) {
      return POLICY_OK;
   }
   std::string dir;
   std::string file;
   if (scriptPath != nullptr) {
      std::string path = scriptPath;
      // Either kind of slash may end the directory part: "/vm/res/run.sh" splits into "/vm/res"
      // and "run.sh". A bare name is looked up in the current directory.
      size_t slash = path.find_last_of("/\\");
      dir = slash == std::string::npos ? "." : path.substr(0, slash);
      file = slash == std::string::npos ? path : path.substr(slash + 1);
   } else if (mode == POLICY_SIGCHECK_SCRIPTS) {
      // Scripts mode looks only at the script about to run, so without a script there is nothing
      // to compare.
      return POLICY_OK;
   } else {
      char *resources = nullptr;
      if (!PolicyPath_Get(POLICYPATH_RESOURCE_DIR, &resources)) {
         return POLICY_NO_MEMORY;
      }
      dir = resources;
      free(resources);
   }
   std::string array = kSignatures;
   if (useTmpSignatures) {
      std::string sig = ResourcePath(dir.c_str(), kSignatureFile);
      KeySafeUserRing *obfuscation = nullptr;
      KeySafeUserRing_CreateObfuscation(sig.c_str(), &obfuscation);
      VmdbError rc = VmdbVmCfgUtil_ReadFile(state->ctx, (state->basePath + kTmpSignatures).c_str(),
                                            sig.c_str(), ring, obfuscation, true);
      KeySafeUserRing_Destroy(obfuscation);
      if (rc < 0) {
         Log_Message("%s:Failed to read signature file: %d.\n", function, (int)rc);
      }
      array = std::string(kTmpSignatures) + "/sig/#";
   }
   // Without a script only ALL mode gets this far, so a null file name here means that the whole
   // list is checked.
   return PolicyVerifyResources(state, array.c_str(), scriptPath != nullptr ? file.c_str() : nullptr,
                                dir.c_str(), mode, message);
}
