/*
 * policyInit.cpp --
 *
 *    Initialization of a managed machine's policies and the policy
 *    updates an administrator drops beside the machine ("<name>-update.pqpl"
 *    with the resources directory "Jexa Resources-update"): the format
 *    version check, server settings changed by an update, the legacy
 *    policy file's migration, and an update applied at once or, when it
 *    changes how the user authenticates, deferred (property 51) until
 *    Policy_UpdateMVM authenticates the user under the old settings and
 *    sets the new ones up (policyUpdate.cpp).
 *
 *    The resources directories during a swap:
 *
 *       current, update    --move current to "-sav", update to current-->
 *       "-sav", current    --delete "-sav"-->  current
 *
 *    A failure after the first move puts both back (RestoreResourceDirs);
 *    when the putting back itself fails the directories are in no known
 *    state and the operation ends with 17.
 */
#include "policy/policyInt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "productState/productState.h"
#include "snapshot/snapshotRoaming.h"
#include "user/msg.h"
#include "vmcfg/vmcfgMirror.h"

// Answers for files and directories alike. Any failure of stat() counts as absent, which includes
// a link whose target is gone.
bool
PolicyPathExists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// A tree that does not exist counts as removed, so callers can clear a leftover directory without
// looking for it first.
bool
PolicyRemoveTree(const std::string &path)
{
   return !PolicyPathExists(path) || File_DeleteDirectoryTree(path.c_str());
}

// rename() moves the whole tree in one step, but only within one file system, and a directory
// already at the target must be empty. That is why "-sav" is removed before the current directory
// is moved there.
bool
PolicyMoveDir(const std::string &from, const std::string &to)
{
   return rename(from.c_str(), to.c_str()) == 0;
}

// Works out from the directories present how far a swap got, so the caller need not remember it.
// Without a "-sav" directory there is nothing to put back, and that counts as success.
bool
PolicyRestoreResourceDirs(const char *function, const PolicyResourceDirs &dirs)
{
   if (!PolicyPathExists(dirs.saved)) {
      return true;
   }
   // If both moves were done, current holds the update's files and must go back to the update name
   // first. If the swap stopped after the first move, current is missing and this step is skipped;
   // the last move alone then restores the old state.
   if (PolicyPathExists(dirs.current) && !PolicyPathExists(dirs.update) &&
       !PolicyMoveDir(dirs.current, dirs.update)) {
      Log_Message("%s: Could not restore resources dir structure!\n", function);
      return false;
   }
   if (!PolicyMoveDir(dirs.saved, dirs.current)) {
      Log_Message("%s: Could not restore resources dir structure!\n", function);
      return false;
   }
   return true;
}

// Turns the three allocated paths into strings and frees them whether or not the call succeeded.
// The caller's structure is filled in only on POLICY_OK.
int
PolicyGetResourceDirSet(PolicyState *state, PolicyResourceDirs *dirs)
{
   char *current = nullptr, *saved = nullptr, *update = nullptr;
   int result = PolicyGetResourceDirs(state, &current, &saved, &update);
   if (result == POLICY_OK) {
      dirs->current = current;
      dirs->saved = saved;
      dirs->update = update;
   }
   free(current);
   free(saved);
   free(update);
   return result;
}

namespace {

/* The product, product and administration names of the version messages. */
char *
VersionMessage(const char *format)
{
   // Each format passed here must hold three %s, in the order product, product name,
   // administrator. The product name is not freed, unlike the other two, and the returned text
   // belongs to the caller.
   char *product = Policy_GetProductMsgName();
   const char *name = ProductState_GetName();
   char *admin = Policy_GetAdminMsgName();
   char *text = Msg_FormatAlloc(format, product, name != nullptr ? name : "", admin);
   free(product);
   free(admin);
   return text;
}

/* An entry of the update dictionary as text ("" when absent). */
std::string
UpdateText(Dictionary *update, const char *name)
{
   // The name goes in as an argument and not as the format, so a percent sign in it would not be
   // interpreted. The value is copied and freed, which leaves callers nothing to release.
   char *value = Dictionary_GetStringFmt(update, nullptr, "%s", name);
   std::string text = value != nullptr ? value : "";
   free(value);
   return text;
}

// The default applies to a missing or empty entry. Other text goes through strtol(), which reads
// the leading digits: "12" gives 12, and a text without digits gives 0, not the default.
int32_t
UpdateInt(Dictionary *update, const char *name, int32_t absent)
{
   std::string text = UpdateText(update, name);
   if (text.empty()) {
      return absent;
   }
   return (int32_t)strtol(text.c_str(), nullptr, 10);
}

// Missing, empty and unreadable entries are all false, so an update must say clearly that it wants
// a server or a secure connection.
bool
UpdateBool(Dictionary *update, const char *name)
{
   std::string text = UpdateText(update, name);
   bool invalid = false;
   return !text.empty() && Dictionary_ParseBool(text.c_str(), &invalid) && !invalid;
}

/* The policy file of the machine (a roaming machine's master copy), and its update file's name. */
int
UpdateFilePath(const char *function, PolicyState *, std::string *updatePath)
{
   std::string policyFile;
   char *config = nullptr;
   if (!PolicyPath_Get(POLICYPATH_CONFIG, &config) || config == nullptr) {
      Log_Message("%s: error getting config file path.\n", function);
      free(config);
      return POLICY_BAD_VALUE;
   }
   // For a roaming machine the name is derived from the master's path and not from the local
   // policy file, so the update is looked for beside the master copy.
   if (Snapshot_IsRoamingVM(config)) {
      RoamingVMInfo *info = nullptr;
      char *master = nullptr;
      if (Snapshot_InitRoamingVMCache(config, false, &info) != 0 || info == nullptr ||
          (master = Snapshot_GetRoamingVMMasterPath(info)) == nullptr) {
         Log_Message("%s: error getting roaming VM cache: %d.\n", function, POLICY_BAD_VALUE);
         Snapshot_FreeRoamingVMInfo(info);
         free(config);
         return POLICY_BAD_VALUE;
      }
      policyFile = master;
      // A dot counts as the start of an extension only after the last slash. "/vms/x/win.vmx"
      // becomes "/vms/x/win.pqpl", while "/vms/a.b/win" keeps its directory name whole and becomes
      // "/vms/a.b/win.pqpl".
      size_t dot = policyFile.rfind('.');
      size_t slash = policyFile.rfind('/');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
         policyFile.erase(dot);
      }
      policyFile += ".pqpl";
      free(master);
      Snapshot_FreeRoamingVMInfo(info);
   } else {
      char *path = nullptr;
      if (!PolicyPath_Get(POLICYPATH_POLICY_FILE, &path) || path == nullptr) {
         Log_Message("%s: error getting policy file path.\n", function);
         free(path);
         free(config);
         return POLICY_BAD_VALUE;
      }
      policyFile = path;
      free(path);
   }
   free(config);
   char *update = nullptr;
   if (!PolicyGetUpdateFileNames(policyFile.c_str(), &update, nullptr) || update == nullptr) {
      Log_Message("%s: Could not construct path to policy update file.\n", function);
      free(update);
      return POLICY_INVALID_ARGS;
   }
   *updatePath = update;
   free(update);
   return POLICY_OK;
}

/* Opens an update file with the machine's keys; NULL when it cannot be read or unlocked. */
Dictionary *
OpenUpdate(const std::string &path, KeyLocatorState *ring, KeySafeUserRing *cache)
{
   Dictionary *dict = Dictionary_Create();
   // On failure the dictionary is destroyed here; on success the caller owns it and must call
   // Dictionary_Destroy.
   if (!Dictionary_LoadAndUnlock(dict, path.c_str(), ring, cache, 0)) {
      Dictionary_Destroy(dict);
      return nullptr;
   }
   return dict;
}

// Case is ignored for whatever is compared here: host names, certificate hashes and recovery keys.
// A hash written "AB12" equals "ab12" and does not count as a change.
bool
StringsDiffer(const std::string &a, const std::string &b)
{
   return strcasecmp(a.c_str(), b.c_str()) != 0;
}

}  // namespace

// Accepts header versions from POLICY_VERSION_MIN to POLICY_VERSION_MAX, both included, and
// changes nothing in the state. Too old and too new give the same status, so only the message
// tells them apart; other failures leave the message alone.
int
PolicyCheckVersion(PolicyState *state, char **message)
{
   const char *function = "PolicyCheckVersion";
   if (state == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   int32_t version = 0;
   int result = Policy_GetProperties(state, POLICY_PROP_HEADER_VERSION, &version, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting header version property: %d.\n", function, result);
      return result;
   }
   if (version < POLICY_VERSION_MIN) {
      Log_Message("PolicyCheckVersion: these policies are too old to be loaded. Aborting.\n");
      PolicySetMessage(message, VersionMessage("@&!*@*@(msg.policy.policiesTooOld)This %s's "
                                               "policies are too old to be run by this version "
                                               "of %s. Consult your %s administrator."));
      return POLICY_BAD_VALUE;
   }
   if (version > POLICY_VERSION_MAX) {
      Log_Message("%s: these policies are too new to be loaded. Aborting.\n", function);
      PolicySetMessage(message, VersionMessage("@&!*@*@(msg.policy.policiesTooNew)This %s's "
                                               "policies are too new to be run by this version "
                                               "of %s. Consult your %s administrator."));
      return POLICY_BAD_VALUE;
   }
   return POLICY_OK;
}

// Checks an opened update against the machine's header version and, if the update is newer, raises
// that version in the state. Nothing is written to disk here: the caller has to save the policy
// file, and changed tells it whether there is a reason to.
int
PolicyValidateUpdate(PolicyState *state, Dictionary *update, int flags, bool *changed,
                     char **message)
{
   const char *function = "PolicyValidateUpdate";
   if (state == nullptr || update == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (changed != nullptr) {
      *changed = false;
   }
   if ((flags & POLICY_UPDATE_ENCRYPTED) && !Dictionary_IsEncrypted(update)) {
      Log_Message("%s: update file is not encrypted.\n", function);
      char *product = Policy_GetProductMsgName();
      char *admin = Policy_GetAdminMsgName();
      PolicySetMessage(message,
                       Msg_FormatAlloc("@&!*@*@(msg.policy.updateUnencrypted)There is a policy "
                                       "update for this %s but it appears to have been tampered "
                                       "with. Consult your %s administrator.",
                                       product, admin));
      free(product);
      free(admin);
      return POLICY_BAD_VALUE;
   }
   // An update without a version is treated as having the newest one supported. It then passes the
   // upper limit, and it raises an older header to that version.
   int32_t updateVersion = UpdateInt(update, "version", POLICY_VERSION_MAX);
   int32_t headerVersion = 0;
   int result = Policy_GetProperties(state, POLICY_PROP_HEADER_VERSION, &headerVersion,
                                     POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting header version property: %d.\n", function, result);
      return result;
   }
   // The allowed range starts at the machine's own version, so an update cannot lower it. If the
   // header were 3 and the maximum 5, then 2 would be too old, 6 too new, 3 accepted without a
   // change, and 4 or 5 accepted with the header raised.
   if (updateVersion < headerVersion || updateVersion > POLICY_VERSION_MAX) {
      PolicySetMessage(
         message, VersionMessage(updateVersion < headerVersion
                                    ? "@&!*@*@(msg.policy.updateTooOld)There is a policy update "
                                      "for this %s that is too old to be run by this version of "
                                      "%s. Consult your %s administrator."
                                    : "@&!*@*@(msg.policy.updateTooNew)There is a policy update "
                                      "for this %s that is too new to be run by this version of "
                                      "%s. Consult your %s administrator."));
      Log_Message("%s: invalid update version: header version: %d update version: %d.\n",
                  function, headerVersion, updateVersion);
      return POLICY_BAD_VALUE;
   }
   if (updateVersion > headerVersion) {
      result = Policy_SetProperties(state, POLICY_PROP_HEADER_VERSION, (int)updateVersion,
                                    POLICY_PROP_END);
      if (result != POLICY_OK) {
         Log_Message("%s: error setting header version property: %d.\n", function, result);
         return result;
      }
      if (changed != nullptr) {
         *changed = true;
      }
   }
   return POLICY_OK;
}

// Takes in the update in four stages: check and merge the file, find out whether authentication
// changes, swap the resources directories or leave them waiting, then save and delete the update
// file. The new settings live only in the state until the save, so an early return leaves the
// policy file on disk as it was.
int
PolicyHandleUpdate(PolicyState *state, KeyLocatorState *ring, KeySafeUserRing *cache,
                   char **message)
{
   const char *function = "PolicyHandleUpdate";
   if (state == nullptr) {
      Log_Message("%s: Could not validate arguments.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (Policy_IsTarpoJexa(state)) {
      return POLICY_OK;
   }
   PolicyResourceDirs dirs;
   int result = PolicyGetResourceDirSet(state, &dirs);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting resource dirs: %d.\n", function, result);
      return result;
   }
   // The flag starts from 0 on each run, so an old value cannot outlive the update that caused it.
   // The final value is set just before the save.
   if ((result = Policy_SetProperties(state, POLICY_PROP_NEEDS_POLICY_UPDATE, 0,
                                      POLICY_PROP_END)) != POLICY_OK) {
      Log_Message("%s: error initializing needs update property: %d.\n", function, result);
      return result;
   }
   bool needsActivation = false, passwordReset = false;
   if ((result = Policy_GetProperties(state, POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                      POLICY_PROP_PASSWORD_RESET, &passwordReset,
                                      POLICY_PROP_END)) != POLICY_OK) {
      Log_Message("%s: error getting activation property: %d.\n", function, result);
      return result;
   }
   std::string updatePath;
   if ((result = UpdateFilePath(function, state, &updatePath)) != POLICY_OK) {
      return result;
   }
   bool haveUpdate = PolicyPathExists(updatePath);
   if (haveUpdate) {
      Dictionary *update = OpenUpdate(updatePath, ring, cache);
      if (update == nullptr) {
         Log_Message("%s: Could not load/unlock policy update file.\n", function);
         return POLICY_BAD_VALUE;
      }
      // The check comes before the merge, so a refused update leaves the policy set untouched. No
      // changed flag is needed, because a successful run ends in a save anyway.
      result = PolicyValidateUpdate(state, update, POLICY_UPDATE_ENCRYPTED, nullptr, message);
      if (result != POLICY_OK) {
         Log_Message("%s: failed update version check: %d\n", function, result);
      } else if (!state->usesServer) {
         std::string subtree = state->basePath + "policySet";
         // The merge goes over the policy set in the tree. A machine with a server skips it: there
         // the file is checked, but its policy set is not taken over.
         if (VmCfg_DictToTree(state->ctx, update, subtree.c_str(), true) < 0) {
            Log_Message("%s: Could not load update policy set.\n", function);
            result = POLICY_FAILED;
         }
      }
      Dictionary_Destroy(update);
      if (result != POLICY_OK) {
         return result;
      }
   }

   /* Does the update change how the user authenticates? */
   int runType = Policy_GetRunAuthType(state);
   // Both types are read after the merge, so that a new authentication setting from the update
   // already shows in this comparison.
   int newType = Policy_GetCurrentAuthType(state);
   bool authChanged = false;
   if (runType != newType) {
      // A password reset on a server-managed machine is the one change of type that is not
      // deferred: the current type is set to password at once and authChanged stays false.
      if (state->usesServer && newType == POLICY_AUTH_PASSWORD && passwordReset) {
         if ((result = Policy_SetProperties(state, POLICY_PROP_CURRENT_AUTH, "password",
                                            POLICY_PROP_END)) != POLICY_OK) {
            Log_Message("%s: Could not set current auth to password.\n", function);
            return result;
         }
      } else {
         authChanged = true;
      }
   }
   bool newRecovery = false, runRecovery = false;
   char *newKey = nullptr, *runKey = nullptr;
   if ((result = Policy_GetProperties(state, POLICY_PROP_USE_RECOVERY_POLICY, &newRecovery,
                                      POLICY_PROP_RECOVERY_KEY, &newKey, POLICY_PROP_USE_RECOVERY,
                                      &runRecovery, POLICY_PROP_RECOVERY_KEY_CURRENT, &runKey,
                                      POLICY_PROP_END)) != POLICY_OK) {
      Log_Message("%s: Could not fetch recovery key properties.\n", function);
   } else if (newRecovery != runRecovery) {
      authChanged = true;
   } else if (newRecovery) {
      if (newKey == nullptr || runKey == nullptr) {
         Log_Message("%s: Missing recovery keys.\n", function);
         result = POLICY_BAD_VALUE;
      } else if (StringsDiffer(newKey, runKey)) {
         authChanged = true;
      }
   }
   free(newKey);
   free(runKey);
   if (result != POLICY_OK) {
      return result;
   }

   bool swapped = false;
   if (PolicyPathExists(dirs.update)) {
      // On an activated machine, script authentication on either side defers the swap even if the
      // type stays the same: script before and script after still sets authChanged. A machine that
      // has yet to be activated swaps at once whatever changed.
      if (!needsActivation && (runType == POLICY_AUTH_SCRIPT || newType == POLICY_AUTH_SCRIPT ||
                               authChanged)) {
         authChanged = true;   /* the update directory waits for Policy_UpdateMVM */
      } else {
         // The order matters. An old "-sav" would block the rename, and the current directory must
         // be out of the way before the update takes its place. Each step runs only if the one
         // before it succeeded, and a missing current directory is simply skipped.
         if (!PolicyRemoveTree(dirs.saved) ||
             (PolicyPathExists(dirs.current) && !PolicyMoveDir(dirs.current, dirs.saved)) ||
             !PolicyMoveDir(dirs.update, dirs.current)) {
            Log_Message("%s: Could not swap the resources directories.\n", function);
            // The signature file has just been replaced along with the directory, so its
            // encryption setting is adjusted first and the file is then loaded again.
            result = POLICY_FILE_ERROR;
         } else if ((result = PolicySetComponentEncryptionForRuntime(
                        state, POLICY_COMPONENT_SIGNATURES)) != POLICY_OK) {
            Log_Message("%s: error setting MVM signature file up with runtime encryption "
                        "setting: %d.\n",
                        function, result);
         } else if ((result = PolicyLoadSignatureFile(state, ring, cache)) != POLICY_OK) {
            Log_Message("%s: Could not reload signature file.\n", function);
         } else if (!PolicyRemoveTree(dirs.saved)) {
            result = POLICY_FILE_ERROR;
         }
         // Set even when one of the moves failed, because a half-finished swap needs restoring
         // too. PolicyRestoreResourceDirs finds out by itself how much there is to undo.
         swapped = true;
         authChanged = false;
      }
   }
   if (result == POLICY_OK) {
      // The flag asks for Policy_UpdateMVM when something was deferred. A machine still waiting
      // for activation gets 0 in any case.
      if ((result = Policy_SetProperties(state, POLICY_PROP_NEEDS_POLICY_UPDATE,
                                         needsActivation ? 0 : (authChanged ? 1 : 0),
                                         POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("%s: Could not set needUpdate flag.\n", function);
      } else if ((result = Policy_SavePolicyFile(state)) != POLICY_OK) {
         // The update file is deleted only after the policies are saved. If the save fails, the
         // file is still there and the next run can apply it again.
         Log_Message("%s: Error saving the policy file.\n", function);
      } else if (haveUpdate && unlink(updatePath.c_str()) != 0) {
         Log_Message("%s: Could not delete update policy file.\n", function);
         result = POLICY_FILE_ERROR;
      }
   }
   // A successful restore keeps the error that led to it. If restoring fails as well, the file
   // error replaces it, since the state of the directories is then the more serious problem.
   if (result != POLICY_OK && swapped && !PolicyRestoreResourceDirs(function, dirs)) {
      result = POLICY_FILE_ERROR;
   }
   return result;
}

// Takes over just the update interval and the server's address, security and certificate, before a
// session is opened. The update file and its directory stay in place, because PolicyHandleUpdate
// still needs them later in the same start.
int
PolicyHandleServerUpdate(PolicyState *state, KeyLocatorState *ring, KeySafeUserRing *cache,
                         char **message)
{
   const char *function = "PolicyHandleServerUpdate";
   if (state == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (!state->usesServer) {
      return POLICY_OK;
   }
   std::string updatePath;
   int result = UpdateFilePath(function, state, &updatePath);
   if (result != POLICY_OK) {
      return result;
   }
   if (!PolicyPathExists(updatePath)) {
      return POLICY_OK;
   }
   Dictionary *update = OpenUpdate(updatePath, ring, cache);
   if (update == nullptr) {
      Log_Message("%s: Could not load/unlock policy update file.\n", function);
      return POLICY_BAD_VALUE;
   }
   bool changed = false;
   result = PolicyValidateUpdate(state, update, POLICY_UPDATE_ENCRYPTED, &changed, message);
   if (result != POLICY_OK) {
      Log_Message("%s: failed update version check: %d\n", function, result);
      Dictionary_Destroy(update);
      return result;
   }
   char *host = nullptr, *hash = nullptr;
   int32_t port = 0, interval = 0;
   bool secure = false, useServer = false;
   // The result is examined only after the new values are copied and the dictionary and both
   // strings are released, so a failed read leaks nothing.
   result = Policy_GetProperties(state, POLICY_PROP_SERVER_HOST, &host, POLICY_PROP_SERVER_PORT,
                                 &port, POLICY_PROP_SERVER_SECURE, &secure, POLICY_PROP_USE_SERVER,
                                 &useServer, POLICY_PROP_SERVER_CERT_HASH, &hash,
                                 POLICY_PROP_UPDATE_FREQUENCY, &interval, POLICY_PROP_END);
   std::string newHost = UpdateText(update, "policyServer.hostname");
   int32_t newPort = UpdateInt(update, "policyServer.port", 0);
   bool newUseServer = UpdateBool(update, "policyServer.useServer");
   bool newSecure = UpdateBool(update, "policyServer.secure");
   std::string newHash = UpdateText(update, "policyServer.certHash");
   int32_t newInterval = UpdateInt(update, "updateFrequency", 0);
   Dictionary_Destroy(update);
   std::string oldHost = host != nullptr ? host : "";
   std::string oldHash = hash != nullptr ? hash : "";
   bool haveOldHost = host != nullptr && *host != '\0';
   free(host);
   free(hash);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not read server information.\n", function);
      return result;
   }

   // The loop runs once and serves as a common exit: each break leads to the save below with
   // result as it stands. A break with result still POLICY_OK means that there is no server change
   // to make, not that something failed.
   do {
      // A server change needs a server on both sides. An update cannot turn server management on
      // or off here.
      if (!useServer || !newUseServer) {
         break;
      }
      // The interval is handled apart from the address. Marking it as changed gets it saved even
      // if one of the checks below ends the block.
      if (newInterval != interval) {
         if ((result = Policy_SetProperties(state, POLICY_PROP_UPDATE_FREQUENCY, (int)newInterval,
                                            POLICY_PROP_END)) != POLICY_OK) {
            Log_Message("%s: Could not change update interval.\n", function);
            break;
         }
         changed = true;
      }
      if (newHost.empty() || newPort == 0) {
         break;
      }
      if (newSecure && newHash.empty()) {
         Log_Message("%s: Missing hash for the new certificate.\n", function);
         result = POLICY_BAD_VALUE;
         break;
      }
      // The same host, port and hash mean that the server stays, so the running session is kept.
      // "Srv.corp.example" and "srv.corp.example" count as the same host; a different port alone
      // is enough to go on.
      if (haveOldHost && port != 0 && !StringsDiffer(oldHost, newHost) && newPort == port &&
          !StringsDiffer(oldHash, newHash)) {
         break;
      }
      // The certificate is copied before the new server is recorded, so a missing or unreadable
      // file leaves the old address in force. It comes from the update directory, which has not
      // been swapped yet.
      if (newSecure) {
         PolicyResourceDirs dirs;
         if ((result = PolicyGetResourceDirSet(state, &dirs)) != POLICY_OK) {
            break;
         }
         std::string from = dirs.update + "/jexa.crt";
         std::string to = dirs.current + "/jexa.crt";
         if (!PolicyPathExists(from)) {
            Log_Message("%s: Missing certificate file.\n", function);
            result = POLICY_FILE_ERROR;
            break;
         }
         if (!File_Copy(from.c_str(), to.c_str(), true)) {
            Log_Message("%s: Could not copy %s to %s.\n", function, from.c_str(), to.c_str());
            result = POLICY_FILE_ERROR;
            break;
         }
      }
      // The session is emptied together with the address because it was opened with the old
      // server. Without a secure connection the hash is stored empty, whatever the update
      // contained.
      if ((result = Policy_SetProperties(state, POLICY_PROP_SERVER_HOST, newHost.c_str(),
                                         POLICY_PROP_SERVER_PORT, (int)newPort,
                                         POLICY_PROP_SERVER_CERT_HASH,
                                         newSecure ? newHash.c_str() : "",
                                         POLICY_PROP_SERVER_SECURE, newSecure ? 1 : 0,
                                         POLICY_PROP_SESSION, "", POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("%s: Could not update server info.\n", function);
         break;
      }
      PolicyServerEndSession(state);
      if (Policy_SavePolicyFile(state) != POLICY_OK) {
         Log_Message("%s: Could not save policy file.\n", function);
      }
      return POLICY_OK;
   } while (false);
   if (changed && Policy_SavePolicyFile(state) != POLICY_OK) {
      Log_Message("%s: Could not save policy file.\n", function);
   }
   return result;
}

// Moves the fields of an old policy file beside the machine into the state. Having no such file is
// the normal case and gives POLICY_OK.
int
PolicyHandleUpgrade(const char *policyPath, PolicyState *state, KeyLocatorState *ring,
                    KeySafeUserRing *cache)
{
   const char *function = "PolicyHandleUpgrade";
   if (policyPath == nullptr || state == nullptr) {
      Log_Message("%s: Could not validate arguments.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *legacy = nullptr;
   if (!PolicyGetUpdateFileNames(policyPath, nullptr, &legacy) || legacy == nullptr) {
      free(legacy);
      return POLICY_NO_MEMORY;
   }
   int result = POLICY_OK;
   if (PolicyPathExists(legacy)) {
      result = PolicyLegacyMigrateFields(state, legacy, ring, cache);
      // The old file goes away only after its fields were taken over, so a failed migration can be
      // tried again. Failing to delete it is logged and does not change the result.
      if (result == POLICY_OK && unlink(legacy) != 0) {
         Log_Message("%s: Could not delete the legacy policy file.\n", function);
      }
   }
   free(legacy);
   return result;
}

// Makes the settings asked for by the policy the ones in force: authentication type, recovery and,
// for script authentication, the script's properties. It also clears the activation, update and
// replaced flags and saves at the end, so it belongs after the machine has really been set up that
// way.
int
PolicyRecordMVMMetadata(PolicyState *state)
{
   const char *function = "PolicyRecordMVMMetadata";
   if (state == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *auth = nullptr, *recoveryKey = nullptr;
   bool useRecovery = false, needsActivation = false, needsCrypto = false, needsUpgrade = false;
   int result = Policy_GetProperties(state, POLICY_PROP_POLICY_AUTH, &auth,
                                     POLICY_PROP_USE_RECOVERY_POLICY, &useRecovery,
                                     POLICY_PROP_RECOVERY_KEY, &recoveryKey,
                                     POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                     POLICY_PROP_NEEDS_RUNTIME_CRYPTO, &needsCrypto,
                                     POLICY_PROP_NEEDS_UPGRADE, &needsUpgrade, POLICY_PROP_END);
   // The type is worked out before the text is freed, and the text is freed before the result is
   // checked, so the error paths below have just the recovery key to release.
   int type = Policy_AuthTypeFromString(auth != nullptr ? auth : "");
   free(auth);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to get runtime auth or recovery key properties: %d.\n", function,
                  result);
      free(recoveryKey);
      return result;
   }
   if (type < 0) {
      Log_Message("%s: unable to get runtime auth or recovery key properties: %d.\n", function,
                  POLICY_BAD_VALUE);
      free(recoveryKey);
      return POLICY_BAD_VALUE;
   }
   // The upgrade flag survives only if it was set and activation or runtime encryption was still
   // outstanding. With needsUpgrade true and the other two false it becomes 0. The test uses the
   // values read above, since this same call clears the activation flag.
   result = Policy_SetProperties(
      state, POLICY_PROP_NEEDS_ACTIVATION, 0, POLICY_PROP_NEEDS_POLICY_UPDATE, 0,
      POLICY_PROP_REPLACED, 0, POLICY_PROP_CURRENT_AUTH, Policy_AuthTypeToString(type),
      POLICY_PROP_USE_RECOVERY, useRecovery ? 1 : 0, POLICY_PROP_NEEDS_UPGRADE,
      (needsActivation || needsCrypto) && needsUpgrade ? 1 : 0, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to set runtime auth, recovery key or activated properties: %d.\n",
                  function, result);
   } else if (useRecovery && recoveryKey != nullptr &&
              (result = Policy_SetProperties(state, POLICY_PROP_RECOVERY_KEY_CURRENT, recoveryKey,
                                             POLICY_PROP_END)) != POLICY_OK) {
      Log_Message("%s: unable to set the recovery key.\n", function);
   }
   free(recoveryKey);
   if (result == POLICY_OK && type == POLICY_AUTH_SCRIPT) {
      // The eight script properties of the policy are followed by their eight counterparts in
      // force, so each is copied to its id plus 8: the first goes to FIRST + 8, the last from
      // FIRST + 7 to FIRST + 15. Both groups must keep the same order and types.
      for (int id = POLICY_PROP_SCRIPT_POLICY_FIRST; id < POLICY_PROP_SCRIPT_POLICY_FIRST + 8;
           id++) {
         int target = id + 8;
         // The property calls take variable arguments, so the compiler cannot check the pointer's
         // type. The property table decides whether a number or an allocated text is read; a null
         // text is stored as "".
         if (Policy_GetPropertyInfo(id)->type == POLICY_TYPE_INT32) {
            int32_t value = 0;
            if ((result = Policy_GetProperties(state, id, &value, POLICY_PROP_END)) != POLICY_OK) {
               Log_Message("%s: unable to get script properties: %d.\n", function, result);
            } else if ((result = Policy_SetProperties(state, target, (int)value,
                                                      POLICY_PROP_END)) != POLICY_OK) {
               Log_Message("%s: unable to set script properties: %d.\n", function, result);
            }
         } else {
            char *value = nullptr;
            if ((result = Policy_GetProperties(state, id, &value, POLICY_PROP_END)) != POLICY_OK) {
               Log_Message("%s: unable to get script properties: %d.\n", function, result);
            } else if ((result = Policy_SetProperties(state, target, value != nullptr ? value : "",
                                                      POLICY_PROP_END)) != POLICY_OK) {
               Log_Message("%s: unable to set script properties: %d.\n", function, result);
            }
            free(value);
         }
         // Stops at the first failure and before the save. Properties already copied remain in the
         // state but are not written to the file by this method.
         if (result != POLICY_OK) {
            return result;
         }
      }
   }
   if (result == POLICY_OK && (result = Policy_SavePolicyFile(state)) != POLICY_OK) {
      Log_Message("%s: could not save policies: %d.\n", function, result);
   }
   return result;
}

// Loads the policy file and brings it up to date in a fixed order: version check, server change,
// session and policies from the server, migration of the old file, and last the update file.
// Several server cases return early, so a caller must not assume that the later stages ran just
// because the result is POLICY_OK.
int
Policy_InitPolicies(PolicyState *state, const char *libDir, const char *policyPath,
                    KeyLocatorState *ring, KeySafeUserRing *cache, char **message)
{
   const char *function = "Policy_InitPolicies";
   if (state == nullptr || policyPath == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   int result = Policy_ReadPolicyFile(state, policyPath, ring, cache);
   if (result != POLICY_OK) {
      return result;
   }
   bool usesServer = false, needsActivation = false;
   int32_t interval = 0;
   result = Policy_GetProperties(state, POLICY_PROP_USE_SERVER, &usesServer,
                                 POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                 POLICY_PROP_UPDATE_FREQUENCY, &interval, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: could not read the server properties: %d.\n", function, result);
      return result;
   }
   if (state->usesServer && !usesServer) {
      /* A server-managed machine whose file now says otherwise: the file is not its own. */
      Log_Message("%s: the policy file no longer names a management server.\n", function);
      return POLICY_BAD_VALUE;
   }
   // This must be set before the calls below, which read it from the state:
   // PolicyHandleServerUpdate does nothing without it, and PolicyHandleUpdate uses it to decide
   // whether to merge the policy set.
   state->usesServer = usesServer;
   if ((result = PolicyCheckVersion(state, message)) != POLICY_OK) {
      Log_Message("%s: failed version check: %d.\n", function, result);
      return result;
   }
   if (usesServer) {
      if (!JexaSc_Init(libDir)) {
         Log_Message("%s could not initialize jexasc lib.\n", function);
         return POLICY_SERVER_ERROR;
      }
      // Runs before the session starts, so that the session is opened with the new server if the
      // update names one.
      result = PolicyHandleServerUpdate(state, ring, cache, message);
      if (result != POLICY_OK) {
         Log_Message("%s: Could not handle server change.\n", function);
         // The general text is used only if the failing step left no message of its own, so a
         // precise one such as "too old" is kept.
         if (message != nullptr && *message == nullptr) {
            char *product = Policy_GetProductMsgName();
            *message = Msg_FormatAlloc("@&!*@*@(msg.policy.updateFailure)There was an error "
                                       "updating this %s's policies.",
                                       product);
            free(product);
         }
         return result;
      }
      // An activated machine with interval -1 does not contact the server here. Only the age of
      // its cached policies counts, and the method returns without the migration and update steps
      // below.
      if (!needsActivation && interval == -1) {
         if (!Policy_CheckCacheExpiration(state, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            return POLICY_CACHE_EXPIRED;
         }
         return result;
      }
      if ((result = PolicyServerStartSession(state, message)) != POLICY_OK) {
         return result;
      }
      bool connected = false;
      if (Policy_GetProperties(state, POLICY_PROP_SERVER_CONNECTED, &connected,
                               POLICY_PROP_END) != POLICY_OK) {
         Log_Message("%s: Could not get connection state.\n", function);
      }
      // Being offline is not an error: the start succeeds with the policies already loaded, and
      // the fetch, the migration and the update file are all passed over.
      if (!connected) {
         return POLICY_OK;
      }
      if ((result = PolicyServerGetAllPolicies(state, message)) != POLICY_OK) {
         return result;
      }
   }
   // The migration comes before the update, so that the update is compared with, and merged into,
   // settings that already include the old file's fields.
   if ((result = PolicyHandleUpgrade(policyPath, state, ring, cache)) != POLICY_OK) {
      Log_Message("Policy_InitPolicies: Error handling upgrade.\n");
      if (message != nullptr && *message == nullptr) {
         char *product = Policy_GetProductMsgName();
         *message = Msg_FormatAlloc("@&!*@*@(msg.policy.upgradeFailure)There was an error "
                                    "upgrading this %s's policies.",
                                    product);
         free(product);
      }
      return result;
   }
   bool needsUpgrade = false;
   Policy_GetProperties(state, POLICY_PROP_NEEDS_UPGRADE, &needsUpgrade, POLICY_PROP_END);
   // While an upgrade is outstanding, the update file and its directory are left alone, and the
   // method still reports success.
   if (!needsUpgrade) {
      return PolicyHandleUpdate(state, ring, cache, message);
   }
   return POLICY_OK;
}
