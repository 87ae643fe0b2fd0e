/*
 * diskHttpRemote.h --
 *
 *    Test support of streamed disks: an I/O manager for "http://" paths
 *    that fetches every read from a real server over TCP (the
 *    diskHttpServer helper), one keep-alive connection per open file,
 *    with the request texts and reply parsing of disklib/httpDisk.h. The
 *    files are read only. Tests register it and name it the disk
 *    library's remote manager.
 */
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "disklib/aioMgr.h"
#include "disklib/aioMgrInt.h"
#include "disklib/httpDisk.h"

struct DiskHttpFile {
   std::mutex lock;
   std::string host;
   uint16_t port = 0;
   std::string target;
   uint64_t size = 0;
   int fd = -1;
};

/* Requests that reached the server through the manager (reads only). */
inline std::atomic<int> diskHttpReads{0};

inline DiskHttpFile *&
DiskHttpOf(AioMgrFile *file)
{
   return *static_cast<DiskHttpFile **>(file->priv);
}

inline int
DiskHttpConnect(const DiskHttpFile *f)
{
   addrinfo hints = {};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   addrinfo *res = nullptr;
   if (getaddrinfo(f->host.c_str(), std::to_string(f->port).c_str(), &hints, &res) != 0) {
      return -1;
   }
   int fd = socket(res->ai_family, res->ai_socktype, 0);
   if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
   }
   freeaddrinfo(res);
   return fd;
}

/*
 * One request and its reply on the file's connection (a new one when
 * needed): the status, *body the reply's body (HEAD: none, *length the
 * Content-Length).
 */
inline int
DiskHttpExchange(DiskHttpFile *f, const char *method, int kind, uint64_t first, uint64_t length,
                 bool whole, std::string *body, int64_t *contentLength)
{
   for (int attempt = 0; attempt < 2; attempt++) {
      if (f->fd < 0) {
         f->fd = DiskHttpConnect(f);
         if (f->fd < 0) {
            return -1;
         }
      }
      char *text = nullptr;
      HttpDisk_FormatRequest(method, f->target.c_str(), f->host.c_str(), kind, first, length,
                             whole, &text);
      size_t n = strlen(text);
      bool sent = send(f->fd, text, n, MSG_NOSIGNAL) == (ssize_t)n;
      free(text);
      std::string reply;
      char chunk[65536];
      size_t headEnd = std::string::npos;
      while (sent && (headEnd = reply.find("\r\n\r\n")) == std::string::npos) {
         ssize_t r = recv(f->fd, chunk, sizeof chunk, 0);
         if (r <= 0) {
            break;
         }
         reply.append(chunk, (size_t)r);
      }
      if (headEnd == std::string::npos) {
         close(f->fd);   /* the server closed a kept connection: once more */
         f->fd = -1;
         continue;
      }
      int status = HttpDisk_ReplyStatus(reply.data(), headEnd + 2);
      HttpDiskHeaderValue v = {};
      int64_t len = 0;
      if (HttpDisk_GetHeaderValue(reply.data(), headEnd + 2, "Content-Length", &v) && v.isNumber) {
         len = v.number;
      }
      free(v.text);
      *contentLength = len;
      body->assign(reply, headEnd + 4, std::string::npos);
      if (strcmp(method, "HEAD") != 0) {
         while ((int64_t)body->size() < len) {
            ssize_t r = recv(f->fd, chunk, sizeof chunk, 0);
            if (r <= 0) {
               return -1;
            }
            body->append(chunk, (size_t)r);
         }
      } else {
         body->clear();
      }
      if (kind != HTTPDISK_REQUEST_READ) {
         close(f->fd);
         f->fd = -1;
      }
      return status;
   }
   return -1;
}

inline void
DiskHttpGetSizes(size_t *managerPrivate, size_t *filePrivate)
{
   *managerPrivate = 0;
   *filePrivate = sizeof(DiskHttpFile *);
}

inline AioMgrError
DiskHttpOpen(AioMgr *, AioMgrFile *file, const char *path, uint32_t flags, uint32_t)
{
   if ((flags & FILEIO_OPEN_ACCESS_WRITE) != 0) {
      return AioMgr_MakeError(AIOMGR_READ_ONLY, 0);
   }
   char *host = nullptr, *target = nullptr;
   uint16_t port = 0;
   if (!HttpDisk_ParseUrl(path, true, nullptr, &host, &port, &target, nullptr)) {
      return AioMgr_MakeErrorFromFileIO(FILEIO_FILE_NOT_FOUND);
   }
   DiskHttpFile *f = new DiskHttpFile;
   f->host = host;
   f->port = port;
   f->target = target;
   free(host);
   free(target);
   std::string body;
   int64_t length = 0;
   int status = DiskHttpExchange(f, "HEAD", HTTPDISK_REQUEST_PROBE, 0, 0, true, &body, &length);
   if (!HttpDisk_StatusOk(status)) {
      if (f->fd >= 0) {
         close(f->fd);
      }
      delete f;
      return AioMgr_MakeErrorFromFileIO(FILEIO_FILE_NOT_FOUND);
   }
   f->size = (uint64_t)length;
   DiskHttpOf(file) = f;
   return AIOMGR_SUCCESS;
}

inline void
DiskHttpClose(AioMgrFile *file)
{
   DiskHttpFile *f = DiskHttpOf(file);
   if (f != nullptr && f->fd >= 0) {
      close(f->fd);
   }
   delete f;
   DiskHttpOf(file) = nullptr;
}

inline AioMgrError
DiskHttpQueue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
              uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
              void *clientData)
{
   DiskHttpFile *f = DiskHttpOf(file);
   AioMgrError err = AIOMGR_SUCCESS;
   uint64_t done = 0;
   if (isWrite) {
      err = AioMgr_MakeError(AIOMGR_READ_ONLY, 0);
   } else if (offset + length > f->size) {
      err = AioMgr_MakeError(AIOMGR_EOF, 0);
   } else if (length > 0) {
      std::string body;
      int64_t got = 0;
      int status;
      {
         std::lock_guard<std::mutex> hold(f->lock);
         status = DiskHttpExchange(f, "GET", HTTPDISK_REQUEST_READ, offset, length, false, &body,
                                   &got);
      }
      diskHttpReads++;
      if (status != 206 || body.size() != length) {
         err = AioMgr_MakeErrorFromFileIO(FILEIO_ERROR);
      } else {
         for (int i = 0; i < count && done < length; i++) {
            size_t n = (size_t)std::min<uint64_t>(entries[i].length, length - done);
            memcpy(entries[i].base, body.data() + done, n);
            done += n;
         }
      }
   }
   if (completion == nullptr) {
      return err;
   }
   completion(clientData, passThrough, done, err);
   return AioMgr_MakeError(AIOMGR_ACCEPTED, 0);
}

inline AioMgrError
DiskHttpGetSize(AioMgrFile *file, uint64_t *size)
{
   *size = DiskHttpOf(file)->size;
   return AIOMGR_SUCCESS;
}

/* The manager's table, named name: built on the simple manager's, every file operation its own. */
inline AioMgrOps
DiskHttpManager(const char *name)
{
   AioMgrOps ops = aioMgrSimpleOps;
   ops.name = name;
   ops.getSizes = DiskHttpGetSizes;
   ops.initManager = nullptr;
   ops.exitManager = nullptr;
   ops.open = DiskHttpOpen;
   ops.close = DiskHttpClose;
   ops.queue = DiskHttpQueue;
   ops.ioctl = [](AioMgrFile *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *,
                  uintptr_t, uintptr_t, uintptr_t) { return AioMgr_MakeError(AIOMGR_OTHER, 1); };
   ops.wait = [](AioMgrFile *, bool, uint32_t *) { return (AioMgrError)AIOMGR_SUCCESS; };
   ops.getSize = DiskHttpGetSize;
   ops.setSize = [](AioMgrFile *, uint64_t) { return AioMgr_MakeError(AIOMGR_READ_ONLY, 0); };
   ops.sync = [](AioMgrFile *) { return (AioMgrError)AIOMGR_SUCCESS; };
   ops.queryState = [](AioMgrFile *) { return false; };
   ops.setHint = [](AioMgrFile *, bool) {};
   ops.supportsSize = [](AioMgrFile *, uint64_t) { return true; };
   ops.extraOp1 = nullptr;
   ops.extraOp2 = nullptr;
   return ops;
}
