/*
 * qorHostLink.h --
 *
 *    The host side of the VM process's VMDB link, as the small host
 *    program and the link's tests play it: a database with the VM tree of
 *    its own, connected to one VM process over its pipe (or a socket the
 *    broker handed over), with the process's machine mounted as "/vm/#1/".
 *    Everything runs on the caller's thread and its poll loop (class 0).
 *    Like the host services it answers the process's key-locator cache
 *    request (which a process started with a user interface attached makes
 *    before it loads its configuration) with the export of its key ring:
 *    an empty one unless the caller gives one (SetKeyRing).
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keyLocator.h"
#include "misc/base64.h"
#include "misc/hostinfo.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

/* Runs the caller's poll loop until done() holds; false when the seconds passed first. */
inline bool
QorHost_RunUntil(const std::function<bool()> &done, int seconds)
{
   uint64_t end = Hostinfo_SystemTimerUs() + (uint64_t)seconds * 1000000;
   while (!done()) {
      if (Hostinfo_SystemTimerUs() > end) {
         return false;
      }
      Poll_LoopOnce(0, 20000, nullptr);
   }
   return true;
}

class QorHostLink {
public:
   /* The database with the VM tree, its context and poll object; false on failure. */
   bool Init()
   {
      VmdbStream_ModuleInit();
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll_ = VmdbPoll_Alloc(classes);
      if (poll_ == nullptr || Vmdb_AllocDb(&db_) != 0) {
         return false;
      }
      Vmdb_SetDbMode(db_, 1);
      if (VmdbSchema_DeclareQorDb(db_) < 0 || Vmdb_AllocCtx(db_, &ctx_) != 0 ||
          !KeyLocator_AllocState(nullptr, nullptr, &keyRing_)) {
         return false;
      }
      KeyLocator_EnableCache(keyRing_);
      return Vmdb_SetCtxParam(ctx_, VMDB_CTXPARAM_CALLBACK_FN,
                              reinterpret_cast<uintptr_t>(&QorHostLink::OnChange)) == 0 &&
             Vmdb_SetCtxParam(ctx_, VMDB_CTXPARAM_CALLBACK_CTX,
                              reinterpret_cast<uintptr_t>(this)) == 0 &&
             Vmdb_PollRegister(ctx_, poll_) == 0 &&
             Vmdb_AddPathCallback(ctx_, kKeyRequestToggle, 0, nullptr) == 0;
   }

   /* The key ring whose export answers the key requests from now on (the link's own copy). */
   bool SetKeyRing(KeyLocatorState *ring)
   {
      char *text = nullptr;
      size_t length = 0;
      bool ok = KeyLocator_ExportCache(ring, &text, &length) == KEYLOCATOR_SUCCESS &&
                KeyLocator_ImportCache(keyRing_, text, length) == KEYLOCATOR_SUCCESS;
      if (text != nullptr) {
         explicit_bzero(text, length);
         free(text);
      }
      return ok;
   }

   /* The key requests answered so far. */
   int keyRequests() const { return keyRequests_; }

   ~QorHostLink()
   {
      if (db_ != nullptr) {
         VmdbCnx_Disconnect(db_, nullptr);
      }
      Vmdb_FreeCtx(ctx_);
      KeyLocator_FreeState(keyRing_);
      if (poll_ != nullptr) {
         poll_->ops->release(poll_);
      }
      if (db_ != nullptr) {
         Vmdb_ReleaseDb(db_);
      }
   }

   /*
    * Connects to the pipe once the VM process serves it (at most seconds;
    * gone() ends the wait early) and mounts its machine.
    */
   bool Connect(const std::string &pipeName, int seconds,
                const std::function<bool()> &gone = [] { return false; })
   {
      PlatPipe *pipe = nullptr;
      uint64_t end = Hostinfo_SystemTimerUs() + (uint64_t)seconds * 1000000;
      while (pipe == nullptr && Hostinfo_SystemTimerUs() < end && !gone()) {
         pipe = PlatPipe_Open(pipeName.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
         if (pipe == nullptr) {
            (void)PlatPipe_WaitNamed(pipeName.c_str(), 100);
         }
      }
      return pipe != nullptr && Attach(reinterpret_cast<uintptr_t>(pipe), false);
   }

   /* Connects over a stream (an SSLSock * or a PlatPipe *) and mounts the machine as "/vm/#1/". */
   bool Attach(uintptr_t stream, bool isSocket)
   {
      VmdbPipe *vpipe = VmdbPipe_AllocOnStreams(stream, isSocket);
      if (vpipe == nullptr) {
         return false;
      }
      vpipe->ops->addRef(vpipe);
      char record[VMDB_PATH_SIZE];
      VmdbError rc = VmdbCnx_ConnectRoot(db_, VMDB_CNX_SUBSCRIBER, vpipe, poll_, record);
      vpipe->ops->release(vpipe);
      if (rc != 0) {
         return false;
      }
      record_ = record;
      return Mount("/vm/#1/", "/vm/#qor/");
   }

   /* Mounts the peer's remote path at local through the connection's mount request. */
   bool Mount(const std::string &local, const std::string &remote)
   {
      std::string base = record_ + "type/sub/mountState/";
      char index[VMDB_PATH_SIZE];
      char element[VMDB_PATH_SIZE];
      if (Vmdb_NewArrayIndex(ctx_, (base + "req/#").c_str(), index) != 0 ||
          Vmdb_GetAbsPath(ctx_, index, element) != 0) {
         return false;
      }
      std::string e = element;
      bool ok = Vmdb_BeginTransaction(ctx_) == 0 &&
                Vmdb_Set(ctx_, (e + "val/path/#1/local").c_str(), local.c_str()) == 0 &&
                Vmdb_Set(ctx_, (e + "val/path/#1/remote").c_str(), remote.c_str()) == 0 &&
                Vmdb_Set(ctx_, (base + "new").c_str(), e.c_str()) == 0;
      ok = Vmdb_EndTransaction(ctx_, ok) == 0 && ok;
      return ok &&
             QorHost_RunUntil([&] { return Vmdb_Exists(ctx_, (base + "new").c_str()) != 0; },
                              30) &&
             Get(e + "status") == "done";
   }

   /* The value at path, "<error>" when it cannot be read. */
   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      if (Vmdb_GetAlloc(ctx_, nullptr, path.c_str(), &value) < 0) {
         return "<error>";
      }
      std::string out = value != nullptr ? value : "";
      free(value);
      return out;
   }

   VmdbCtx *ctx() const { return ctx_; }
   const std::string &record() const { return record_; }

private:
   static constexpr const char *kKeyRequestToggle =
      "/vm/#1/qor/security/keyLocatorCacheRequest/toggle";
   static constexpr const char *kKeyRequestData = "/vm/#1/qor/security/keyLocatorCacheRequest/data";
   static constexpr const char *kPublicKey = "/vm/#1/qor/security/publicKey";

public:
   /*
    * The Base64 text of bytes as the host services hand them over: sealed
    * (encrypt with MAC, "HMAC-SHA-1") to the process's published key, or
    * plain when it published none. *text is new; false on a failure.
    */
   bool Seal(const char *bytes, size_t length, char **text)
   {
      *text = nullptr;
      std::string published = Get(kPublicKey);
      if (published.empty() || published == "<error>") {
         return Base64_EasyEncode(reinterpret_cast<const uint8_t *>(bytes), length, text);
      }
      CryptoKey *key = nullptr;
      const CryptoKeyedHash *mac = nullptr;
      uint8_t *sealed = nullptr;
      size_t sealedLength = 0;
      bool ok = CryptoKey_Import(published.c_str(), published.size(), nullptr, &key) ==
                   CRYPTO_ERROR_SUCCESS &&
                CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) == CRYPTO_ERROR_SUCCESS &&
                CryptoKey_EncryptWithMAC(key, mac, reinterpret_cast<const uint8_t *>(bytes), length,
                                         &sealed, &sealedLength) == CRYPTO_ERROR_SUCCESS &&
                Base64_EasyEncode(sealed, sealedLength, text);
      free(sealed);   /* ciphertext only */
      CryptoKey_Release(key);
      return ok;
   }

private:
   /* A set toggle: the ring's export, sealed for the process, in "data". */
   static void OnChange(void *clientData, void *value, VmdbChange *changes)
   {
      (void)value;
      (void)changes;
      QorHostLink *link = static_cast<QorHostLink *>(clientData);
      bool toggle = false;
      if (Vmdb_GetBool(link->ctx_, kKeyRequestToggle, &toggle) < 0 || !toggle) {
         return;   /* unset again once the process read the answer */
      }
      char *exported = nullptr;
      size_t length = 0;
      char *text = nullptr;
      if (KeyLocator_ExportCache(link->keyRing_, &exported, &length) == KEYLOCATOR_SUCCESS &&
          link->Seal(exported, length, &text) &&
          Vmdb_Set(link->ctx_, kKeyRequestData, text) >= 0) {
         link->keyRequests_++;
      }
      if (text != nullptr) {
         explicit_bzero(text, strlen(text));
         free(text);
      }
      if (exported != nullptr) {
         explicit_bzero(exported, length);
         free(exported);
      }
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   VmdbPoll *poll_ = nullptr;
   std::string record_;
   KeyLocatorState *keyRing_ = nullptr;
   int keyRequests_ = 0;
};
