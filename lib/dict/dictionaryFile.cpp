/*
 * dictionaryFile.cpp --
 *
 *    Dictionary files: loading a file, standard input or an open
 *    descriptor, and writing a file or an open descriptor.
 *
 *    Files are read and written as the Windows run time's text mode does
 *    it: on read, CR LF becomes LF and Ctrl-Z ends the file; on write, LF
 *    becomes CR LF. Lines then end at LF or at a lone CR.
 *
 *    Only regular files are read and replaced: a load refuses a directory,
 *    a device or a FIFO (opening without waiting for a FIFO's writer) and
 *    stops at DICTIONARY_FILE_MAX bytes of anything else (standard input,
 *    a file that keeps growing); a write refuses whatever is not a regular
 *    file, so that a rename never puts a file in place of a device.
 *
 *    Dictionary_Write never leaves a half-written file behind: the text
 *    goes to a new file in the same directory that gets the old file's
 *    mode and owner, is flushed and synced, and then takes the old file's
 *    name. Only where that cannot be done (a directory the user may not
 *    create files in, an owner that cannot be given back) is the file
 *    rewritten in place.
 *
 *    The new file is named after the old one, the writer's process id and
 *    a count ("<name>.tmp<pid>-<n>") and locked while it is written. A
 *    writer killed before the rename leaves it behind; the next write of
 *    the same file removes such files of writers no longer running (the
 *    process gone and the lock free).
 *
 *    The run time's descriptors are this host's descriptors, so the
 *    commit to disk (_commit), the mode and the owner are set with the
 *    host's calls on them.
 */
#include "dict/dictionaryInt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err/err.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/win32uPosix.h"
#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPath.h"

static int
DictionaryFlushStream(FILE *stream)
{
   return fflush(stream) == 0 ? 0 : -1;
}

static int
DictionarySyncFd(int fd)
{
   return fsync(fd);
}

DictionaryFileHooks dictionaryFileHooks = {DictionaryFlushStream, DictionarySyncFd, nullptr};

static void
DictionaryStep(const char *step)
{
   if (dictionaryFileHooks.step != nullptr) {
      dictionaryFileHooks.step(step);
   }
}

/* The text of the host errno as the Windows error it stands for. */
static const char *
DictionaryErrnoText(int posixErrno)
{
   errno = posixErrno;
   PlatError_SetFromErrno();
   return Err_LastErrorText();
}

/*
 *----------------------------------------------------------------------
 * Reading
 *----------------------------------------------------------------------
 */

/* How a whole read ended. */
enum DictionaryReadResult {
   DICTIONARY_READ_OK,
   DICTIONARY_READ_ERROR,      /* a read error; its errno in *error */
   DICTIONARY_READ_TOO_LARGE,  /* more than DICTIONARY_FILE_MAX bytes */
};

/*
 * Reads the whole stream, up to the Ctrl-Z that ends a file read in text
 * mode (the bytes after it are not read), into a block of its own with
 * one byte to spare after them: *length bytes, what came before a read
 * error or the DICTIONARY_FILE_MAX bytes of a stream that is longer.
 */
static DictionaryReadResult
DictionaryReadAll(Dictionary *dict, FILE *stream, char **block, size_t *length, int *error)
{
   const size_t limit = DICTIONARY_FILE_MAX;
   struct stat st;
   size_t capacity = 65536;
   if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      capacity = (uint64_t)st.st_size < limit ? (size_t)st.st_size + 1 : limit + 1;
   }
   char *data = DictionaryBlockOwnGrow(dict, nullptr, capacity);
   capacity = DictionaryBlockOwnSize(data);
   size_t used = 0;
   DictionaryReadResult result = DICTIONARY_READ_OK;
   for (;;) {
      size_t n;
      if (capacity - used > 1) {
         n = fread(data + used, 1, capacity - used - 1, stream);
      } else {
         /* Full (a file as long as it said): grow only if there is more. */
         char more;
         n = fread(&more, 1, 1, stream);
         if (n == 1) {
            capacity = capacity * 2 < limit + 1 ? capacity * 2 : limit + 2;
            data = DictionaryBlockOwnGrow(dict, data, capacity);
            data[used] = more;
         }
      }
      if (n == 0) {
         if (ferror(stream)) {
            *error = errno;
            result = DICTIONARY_READ_ERROR;
         }
         break;
      }
      const char *ctrlZ = static_cast<const char *>(memchr(data + used, '\x1A', n));
      if (ctrlZ != nullptr) {
         used = (size_t)(ctrlZ - data);
         break;
      }
      used += n;
      if (used > limit) {
         used = limit;
         result = DICTIONARY_READ_TOO_LARGE;
         break;
      }
   }
   *block = data;
   *length = used;
   return result;
}

/*
 * Where the line at p (before end) stops: at LF or CR, else end; *cut
 * becomes the first NUL in it, or the stop. Eight bytes at a time: the
 * lowest byte below 0x20 that the word test flags is one.
 */
static const char *
DictionaryLineStop(const char *p, const char *end, const char **cut)
{
   const uint64_t ones = 0x0101010101010101ull;
   const uint64_t highs = 0x8080808080808080ull;
   *cut = nullptr;
   for (;;) {
      while (end - p >= 8) {
         uint64_t w;
         memcpy(&w, p, 8);
         uint64_t control = (w - 0x20 * ones) & ~w & highs;
         if (control != 0) {
            p += (size_t)__builtin_ctzll(control) >> 3;
            break;
         }
         p += 8;
      }
      if (end - p < 8) {
         while (p < end && (unsigned char)*p >= 0x20) {
            p++;
         }
      }
      if (p == end || *p == '\n' || *p == '\r') {
         break;
      }
      if (*p == '\0' && *cut == nullptr) {
         *cut = p;
      }
      p++;
   }
   if (*cut == nullptr) {
      *cut = p;
   }
   return p;
}

/*
 * Reads every line of the stream into the dictionary under the name used
 * in messages (NULL: none), clearing the dictionary first when clear says
 * so. The stream is read in text mode: a line ends at LF, CR or CR LF,
 * Ctrl-Z ends the file, and a NUL ends the line's text (as the run time's
 * line reader ends it).
 */
static bool
DictionaryReadStream(Dictionary *dict, FILE *stream, const char *name, int level,
                     bool checkBom, StringEncoding defaultEncoding, bool clear)
{
   if (clear) {
      DictionaryClear(dict, true);
   }
   char *bytes;
   size_t size;
   int readError = 0;
   DictionaryReadResult read = DictionaryReadAll(dict, stream, &bytes, &size, &readError);
   /* The lines' texts stay in the bytes read, each ended in place by a NUL. */
   DictionaryBlockOwnKeep(dict, bytes);
   if (read == DICTIONARY_READ_TOO_LARGE) {
      /* No configuration is that long: nothing of it is taken. */
      DictionaryBlocksFreeSpare(dict);
      Msg_Append("@&!*@*@(msg.dictionary.read.tooLarge)File \"%s\" is larger than %u bytes, "
                 "the most a configuration file may hold.\n",
                 name != nullptr ? name : "", (unsigned)DICTIONARY_FILE_MAX);
      return false;
   }
   bool readOk = read == DICTIONARY_READ_OK;
   free(dict->fileName);
   dict->fileName = name != nullptr ? MEM_STRDUP_OR_DIE(name) : nullptr;
   DictionaryLinesBegin(dict);

   char *p = bytes;
   char *end = bytes + size;
   bool hadBom = checkBom && size >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0;
   if (hadBom) {
      p += 3;
   }
   DictionaryLineBatch batch(dict, level);
   while (p < end) {
      const char *cut;
      char *stop = const_cast<char *>(DictionaryLineStop(p, end, &cut));
      if (stop == end && !readOk) {
         /* A line the read error broke off is not taken. */
         break;
      }
      char *next = stop;
      if (next < end) {
         next += *next == '\r' && next + 1 < end && next[1] == '\n' ? 2 : 1;
      }
      *stop = '\0';   /* the byte to spare after the last line, or its line end */
      if (!batch.Add(p, (size_t)(cut - p), true)) {
         break;
      }
      p = next;
   }
   bool ok = batch.Flush();
   DictionaryBlocksFreeSpare(dict);
   if (ok && !readOk) {
      Msg_Append("@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                 dict->fileName, dict->lineNumber + 1, DictionaryErrnoText(readError));
      ok = false;
   }
   DictionaryLinesEnd(dict);
   if (ok && batch.failed()) {
      ok = false;
   }
   if (ok) {
      ok = DictionaryFinishEncoding(dict, defaultEncoding, hadBom);
   }
   free(dict->fileName);
   dict->fileName = nullptr;
   return ok;
}

/*
 * Opens path for reading without waiting: an ordinary open of a FIFO
 * waits for a writer, which may never come. The descriptor, or -1 with
 * the last error set.
 */
static int
DictionaryOpenForRead(const char *path)
{
   if (!PlatPath_CheckRuntimeLength(path)) {
      return -1;
   }
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      if (*path == '\0') {
         PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      }
      return -1;
   }
   int fd = open(host, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      PlatError_SetFromErrno();
   }
   free(host);
   return fd;
}

bool
Dictionary_LoadWithDefaultEncoding(Dictionary *dict, const char *path, int level,
                                   StringEncoding defaultEncoding)
{
   if (path == nullptr) {
      Dictionary_Clear(dict);
      return true;
   }
   if (strcmp(path, "-") == 0) {
      return DictionaryReadStream(dict, stdin, "<stdin>", level, false, defaultEncoding, true);
   }

   int fd = DictionaryOpenForRead(path);
   if (fd < 0) {
      /* A socket does not open at all: say what it is rather than the open's error. */
      const char *kind = PlatFile_PathNotRegularKind(path, false);
      if (kind != nullptr && strcmp(kind, "a directory") != 0) {
         Msg_Append("@&!*@*@(msg.dictionary.load.notRegular)\"%s\" is not a regular file.\n",
                    path);
         return false;
      }
      Msg_Append("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                 path, Err_LastErrorText());
      return false;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      Msg_Append("@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about "
                 "file \"%s\": %s.\n",
                 path, DictionaryErrnoText(errno));
      close(fd);
      return false;
   }
   if (S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
      close(fd);
      return false;
   }
   if (!S_ISREG(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.dictionary.load.notRegular)\"%s\" is not a regular file.\n",
                 path);
      close(fd);
      return false;
   }
   /* A regular file never blocks; the flag goes so that reads need no retries. */
   int flags = fcntl(fd, F_GETFL);
   FILE *stream = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0
                     ? Win32Posix_Fdopen(fd, "rt")
                     : nullptr;
   if (stream == nullptr) {
      Msg_Append("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                 path, DictionaryErrnoText(errno));
      close(fd);
      return false;
   }
   bool ok = DictionaryReadStream(dict, stream, path, level, true, defaultEncoding, true);
   Win32Posix_Fclose(stream);
   return ok;
}

bool
Dictionary_Load(Dictionary *dict, const char *path, int level)
{
   return Dictionary_LoadWithDefaultEncoding(dict, path, level, STRING_ENCODING_DEFAULT);
}

bool
Dictionary_LoadFromOpenFile(FileIODescriptor *fd, Dictionary *dict, int level, bool clear,
                            StringEncoding defaultEncoding)
{
   if (FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) < 0) {
      Msg_Append("@&!*@*@(msg.dictionary.loadFile.seekFailed)Cannot seek file \"%s\": %s.\n",
                 fd->fileName, Err_LastErrorText());
      return false;
   }
   FILE *stream = FileIO_DescriptorToStream(fd, true);
   if (stream == nullptr) {
      Msg_Append("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                 fd->fileName, Err_LastErrorText());
      return false;
   }
   bool ok = DictionaryReadStream(dict, stream, fd->fileName, level, true, defaultEncoding,
                                  clear);
   fclose(stream);
   FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN);
   return ok;
}

/*
 *----------------------------------------------------------------------
 * Writing
 *----------------------------------------------------------------------
 */

/* The file text (without the buffer's NUL) with CR LF line ends. */
static std::string
DictionaryToTextMode(const char *buffer, size_t length)
{
   std::string text;
   FileIO_AppendCrlfText(&text, buffer, length);
   return text;
}

/* Reports a failure to open path for writing by its errno. */
static void
DictionaryReportOpenError(const char *path, int posixErrno)
{
   int crt = PlatCrt_ErrnoFromPosix(posixErrno);
   const char *text = DictionaryErrnoText(posixErrno);
   if (crt == CRT_EPERM || crt == CRT_EACCES || crt == CRT_EROFS) {
      Msg_Append("@&!*@*@(msg.dictionary.permissions)Access to \"%s\" failed due to file "
                 "system permissions issues\n",
                 path);
   } else if (crt == CRT_ENAMETOOLONG) {
      Msg_Append("@&!*@*@(msg.dictionary.nameTooLong)%s", text);
   } else {
      Msg_Append("@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                 path, text);
   }
}

/* Messages of the steps after the open; the "writefile" forms for descriptors. */
struct DictionaryWriteMsgs {
   const char *write;
   const char *flush;
   const char *sync;
};

static const DictionaryWriteMsgs dictionaryFileMsgs = {
   "@&!*@*@(msg.dictionary.write)Error writing to configuration file \"%s\": %s.\n",
   "@&!*@*@(msg.dictionary.flush)Error flushing configuration file \"%s\": %s.\n",
   "@&!*@*@(msg.dictionary.sync)Error syncing configuration file \"%s\": %s.\n",
};

static const DictionaryWriteMsgs dictionaryDescMsgs = {
   "@&!*@*@(msg.dictionary.writefile.write)Error writing to configuration file \"%s\": %s.\n",
   "@&!*@*@(msg.dictionary.writefile.flush)Error flushing configuration file \"%s\": %s.\n",
   "@&!*@*@(msg.dictionary.writefile.sync)Error syncing configuration file \"%s\": %s.\n",
};

/*
 * Writes the text to the stream and flushes it to the file; a failed
 * write or flush is a failure.
 */
static bool
DictionaryPutTextUnsynced(FILE *stream, const std::string &text, const char *path,
                          const DictionaryWriteMsgs &msgs)
{
   if (fwrite(text.data(), 1, text.size(), stream) != text.size()) {
      Msg_Append(msgs.write, path, DictionaryErrnoText(errno));
      return false;
   }
   if (dictionaryFileHooks.flush(stream) != 0) {
      Msg_Append(msgs.flush, path, DictionaryErrnoText(errno));
      return false;
   }
   return true;
}

/* Commits the file under the stream to disk; a failed commit is a failure. */
static bool
DictionarySyncText(FILE *stream, const char *path, const DictionaryWriteMsgs &msgs)
{
   if (dictionaryFileHooks.sync(fileno(stream)) != 0) {
      Msg_Append(msgs.sync, path, DictionaryErrnoText(errno));
      return false;
   }
   return true;
}

/*
 * Writes the text to the stream, flushes it and commits it to disk. A
 * failed flush or commit is a failure: the text may not be on disk.
 */
static bool
DictionaryPutText(FILE *stream, const std::string &text, const char *path,
                  const DictionaryWriteMsgs &msgs)
{
   return DictionaryPutTextUnsynced(stream, text, path, msgs) &&
          DictionarySyncText(stream, path, msgs);
}

static bool
DictionaryCloseStream(FILE *stream, const char *path)
{
   if (fclose(stream) != 0) {
      Msg_Append("@&!*@*@(msg.dictionary.close)Error closing configuration file \"%s\": %s.\n",
                 path, DictionaryErrnoText(errno));
      return false;
   }
   return true;
}

/*
 * A stream on a descriptor open for writing; NULL (reported, the
 * descriptor closed and tmp, when given, removed) on failure.
 */
static FILE *
DictionaryWriteStream(int fd, const char *path, const std::string *tmp)
{
   FILE *stream = fdopen(fd, "w");
   if (stream == nullptr) {
      DictionaryReportOpenError(path, errno);
      close(fd);
      if (tmp != nullptr) {
         unlink(tmp->c_str());
      }
   }
   return stream;
}

/* The old way: truncate the file and write it in place. */
static bool
DictionaryWriteInPlace(const char *path, const std::string &host, const std::string &text)
{
   int fd = open(host.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
   if (fd < 0) {
      DictionaryReportOpenError(path, errno);
      return false;
   }
   FILE *stream = DictionaryWriteStream(fd, path, nullptr);
   if (stream == nullptr) {
      return false;
   }
   bool ok = DictionaryPutText(stream, text, path, dictionaryFileMsgs);
   return DictionaryCloseStream(stream, path) && ok;
}

/* Commits a rename in dir to disk; a failure only costs durability. */
static void
DictionarySyncDirectory(const std::string &host)
{
   size_t slash = host.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
   int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd >= 0) {
      if (fsync(fd) != 0) {
         Log_Message("%s: syncing \"%s\" failed: %s\n", "Dictionary_Write", dir.c_str(),
                     DictionaryErrnoText(errno));
      }
      close(fd);
   }
}

/*
 * Creates the temporary file beside host with the old file's mode and
 * owner (when there is an old file; a new file is its owner's only, 0600). Returns its descriptor and name, or
 * -1: *fallBack then says whether an in-place write may still work, and
 * the errno is the failure's.
 */
static int
DictionaryCreateTemp(const std::string &host, const struct stat *old, std::string *tmp,
                     bool *fallBack)
{
   static unsigned counter;
   *fallBack = false;
   int fd = -1;
   for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
      *tmp = host + ".tmp" + std::to_string(getpid()) + "-" +
             std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
      fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
         break;
      }
   }
   if (fd < 0) {
      *fallBack = old != nullptr && (errno == EACCES || errno == EPERM || errno == EROFS);
      return -1;
   }
   /* Held until the descriptor closes: a later writer leaves the file alone while it is. */
   (void)flock(fd, LOCK_EX | LOCK_NB);
   if (old != nullptr) {
      struct stat mine;
      bool ok = fchmod(fd, old->st_mode & 07777) == 0 && fstat(fd, &mine) == 0;
      if (ok && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid)) {
         ok = fchown(fd, old->st_uid, old->st_gid) == 0;
      }
      if (!ok) {
         int saved = errno;
         close(fd);
         unlink(tmp->c_str());
         errno = saved;
         *fallBack = true;
         return -1;
      }
   }
   return fd;
}

/*
 * The process id in a name "<base>.tmp<pid>-<n>", or 0 when the name is
 * not one: both numbers as DictionaryCreateTemp writes them (decimal, no
 * leading zero), so that the digits are exactly those of the writer's pid.
 */
static pid_t
DictionaryTempWriter(std::string_view name, std::string_view base)
{
   const std::string_view mark = ".tmp";
   if (name.size() <= base.size() + mark.size() || name.substr(0, base.size()) != base ||
       name.substr(base.size(), mark.size()) != mark) {
      return 0;
   }
   std::string_view rest = name.substr(base.size() + mark.size());
   size_t dash = rest.find('-');
   if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == rest.size() ||
       rest[0] == '0' || (rest[dash + 1] == '0' && dash + 2 != rest.size()) ||
       rest.find_first_not_of("0123456789") != dash ||
       rest.find_first_not_of("0123456789", dash + 1) != std::string_view::npos) {
      return 0;
   }
   return (pid_t)std::stol(std::string(rest.substr(0, dash)));
}

/*
 * Removes what writers of host killed before their rename left beside it:
 * regular files named as DictionaryCreateTemp names them, of this user or
 * the file's owner, whose writer is no longer running and whose lock is
 * free. A file that is not certainly abandoned stays.
 */
static void
DictionaryRemoveLeftovers(const std::string &host, const struct stat *old)
{
   size_t slash = host.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
   std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return;
   }
   for (struct dirent *e; (e = readdir(d)) != nullptr;) {
      pid_t writer = DictionaryTempWriter(e->d_name, base);
      if (writer <= 0 || writer == getpid() || kill(writer, 0) == 0 || errno != ESRCH) {
         continue;
      }
      std::string path = dir + "/" + e->d_name;
      struct stat named;
      if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
          (named.st_uid != geteuid() && (old == nullptr || named.st_uid != old->st_uid))) {
         continue;
      }
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      struct stat held;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
         if (unlink(path.c_str()) == 0) {
            Log_Message("%s: removed \"%s\", left by a writer no longer running\n",
                        "Dictionary_Write", path.c_str());
         }
      }
      close(fd);
   }
   closedir(d);
}

/*
 * Writes text as the file at path (see the head of this file). Where the
 * file cannot be replaced, it is rewritten in place, unless noReplace is
 * given: then nothing is written, and *noReplace says so.
 */
static bool
DictionaryWriteFile(const char *path, const std::string &text, bool *noReplace = nullptr)
{
   if (!PlatPath_CheckRuntimeLength(path)) {
      DictionaryReportOpenError(path, ENAMETOOLONG);
      return false;
   }
   char *hostPath = PlatPath_ToHost(path);
   if (hostPath == nullptr) {
      Msg_Append("@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                 path, Err_LastErrorText());
      return false;
   }
   std::string host = hostPath;
   free(hostPath);

   /* A link is followed: the file it names is the one rewritten. */
   struct stat old;
   bool exists = lstat(host.c_str(), &old) == 0;
   if (exists && S_ISLNK(old.st_mode)) {
      char *target = realpath(host.c_str(), nullptr);
      if (target != nullptr) {
         host = target;
         free(target);
      }
      exists = stat(host.c_str(), &old) == 0;
   }
   if (exists && S_ISDIR(old.st_mode)) {
      DictionaryReportOpenError(path, EISDIR);
      return false;
   }
   /* A device or a FIFO is no file to replace: the rename would put a file in its place. */
   if (exists && !S_ISREG(old.st_mode)) {
      Msg_Append("@&!*@*@(msg.dictionary.notRegular)Cannot write configuration file \"%s\": "
                 "it is not a regular file.\n",
                 path);
      return false;
   }
   /* A file nobody may write is read-only, for its owner and the administrator too. */
   if (exists && ((old.st_mode & 0222) == 0 || access(host.c_str(), W_OK) != 0)) {
      DictionaryReportOpenError(path, EACCES);
      return false;
   }

   DictionaryRemoveLeftovers(host, exists ? &old : nullptr);
   std::string tmp;
   bool fallBack;
   int fd = DictionaryCreateTemp(host, exists ? &old : nullptr, &tmp, &fallBack);
   if (fd < 0) {
      if (fallBack && noReplace != nullptr) {
         *noReplace = true;
         return false;
      }
      if (fallBack) {
         return DictionaryWriteInPlace(path, host, text);
      }
      DictionaryReportOpenError(path, errno);
      return false;
   }
   DictionaryStep("created");
   FILE *stream = DictionaryWriteStream(fd, path, &tmp);
   if (stream == nullptr) {
      return false;
   }
   bool ok = DictionaryPutText(stream, text, path, dictionaryFileMsgs);
   DictionaryStep("written");
   ok = DictionaryCloseStream(stream, path) && ok;
   DictionaryStep("closed");
   if (ok && rename(tmp.c_str(), host.c_str()) != 0) {
      Msg_Append(dictionaryFileMsgs.write, path, DictionaryErrnoText(errno));
      ok = false;
   }
   if (!ok) {
      unlink(tmp.c_str());
      return false;
   }
   DictionaryStep("renamed");
   DictionarySyncDirectory(host);
   return true;
}

bool
Dictionary_Write(Dictionary *dict, const char *path)
{
   char *buffer;
   size_t length;
   if (!Dictionary_WriteToBuffer(dict, true, &buffer, &length)) {
      Msg_Append("@&!*@*@(msg.dictionary.export)Error exporting dictionary to buffer.\n");
      return false;
   }
   std::string text = DictionaryToTextMode(buffer, length - 1);
   free(buffer);
   return DictionaryWriteFile(path, text);
}

/*
 * Makes the file at fd (now oldSize bytes) hold at least size bytes of
 * allocated space; false with errno set when it cannot, the file then
 * keeping its old length.
 */
static bool
DictionaryReserve(int fd, off_t oldSize, size_t size)
{
   if ((uint64_t)oldSize >= size) {
      return true;
   }
   int err = posix_fallocate(fd, 0, (off_t)size);
   if (err == 0) {
      return true;
   }
   if (ftruncate(fd, oldSize) != 0) {
      Log_Message("%s: the file could not be cut back to %lld bytes\n", "Dictionary",
                  (long long)oldSize);
   }
   errno = err;
   return false;
}

/*
 * A binary stream on a duplicate of fd's handle: the text has its CR LF
 * line ends already, and the stream keeps the descriptor a sync needs.
 * NULL, reported, when there is none.
 */
static FILE *
DictionaryDescriptorStream(FileIODescriptor *fd)
{
   FILE *stream = FileIO_DescriptorToStream(fd, false);
   if (stream == nullptr) {
      Msg_Append("@&!*@*@(msg.dictionary.writefile.descToStream)Error converting descriptor "
                 "of open file \"%s\": %s.\n",
                 fd->fileName, Err_LastErrorText());
   }
   return stream;
}

/*
 * Whether hostFd (a duplicate of fd's handle) is the regular file that
 * fd's name leads to, so that replacing the name replaces the file held.
 * A file that nobody may write any more (made read-only since it was
 * opened) is not replaced, which its name's rule would refuse: the
 * descriptor writes it in place, as it was opened to.
 */
static bool
DictionaryHeldAtName(int hostFd, const FileIODescriptor *fd)
{
   if (fd->fileName == nullptr || (fd->flags & FILEIO_OPEN_DELETE_ASAP) != 0) {
      return false;
   }
   char *host = PlatPath_ToHost(fd->fileName);
   if (host == nullptr) {
      return false;
   }
   struct stat named, held;
   bool same = stat(host, &named) == 0 && fstat(hostFd, &held) == 0 &&
               S_ISREG(held.st_mode) && (held.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
               named.st_dev == held.st_dev && named.st_ino == held.st_ino;
   free(host);
   return same;
}

bool
Dictionary_WriteToOpenFile(Dictionary *dict, FileIODescriptor *fd)
{
   bool unchanged;
   return Dictionary_WriteToOpenFileIfChanged(dict, fd, nullptr, 0, &unchanged);
}

bool
Dictionary_WriteToOpenFileIfChanged(Dictionary *dict, FileIODescriptor *fd, const char *current,
                                    size_t currentLength, bool *unchanged)
{
   *unchanged = false;
   char *buffer;
   size_t length;
   if (!Dictionary_WriteToBuffer(dict, true, &buffer, &length)) {
      Msg_Append("@&!*@*@(msg.dictionary.writefile.export)Error exporting dictionary to "
                 "buffer.\n");
      return false;
   }
   std::string text = DictionaryToTextMode(buffer, length - 1);
   free(buffer);
   if (current != nullptr && std::string_view(current, currentLength) == text) {
      *unchanged = true;
      return true;
   }

   const char *path = fd->fileName;
   FILE *stream = DictionaryDescriptorStream(fd);
   if (stream == nullptr) {
      return false;
   }
   /*
    * A descriptor on the file its name leads to is rewritten as
    * Dictionary_Write rewrites the name (a new file, synced, renamed over
    * the old one, the directory synced), so that a power cut leaves the
    * old text or the new one whole; the descriptor then holds the new
    * file with its open flags and share mode again.
    */
   int hostFd = fileno(stream);
   bool noReplace = false;
   if (DictionaryHeldAtName(hostFd, fd)) {
      bool written = DictionaryWriteFile(path, text, &noReplace);
      if (!noReplace) {
         fclose(stream);
      }
      if (written && !FileIO_Reopen(fd)) {
         Msg_Append("@&!*@*@(msg.dictionary.writefile.reopen)Error opening configuration file "
                    "\"%s\" again after writing it: %s.\n",
                    path, Err_LastErrorText());
         return false;
      }
      if (!noReplace) {
         return written;
      }
   }
   /*
    * Where the file cannot be replaced, the old text stays whole until the
    * new one is written, as far as a kill goes: the space the new text
    * needs is reserved first (a full disk or a size limit fails
    * here, before a byte changes), the text is written over the old one
    * from the start and synced, and only then is a longer file cut to its
    * length and synced again. A file that does not shrink needs the one
    * sync.
    */
   bool ok = false;
   struct stat st;
   if (fseek(stream, 0, SEEK_SET) != 0) {
      Msg_Append("@&!*@*@(msg.dictionary.writefile.seek)Error seeking configuration file "
                 "\"%s\":%s.\n",
                 path, DictionaryErrnoText(errno));
   } else if (fstat(hostFd, &st) != 0 || !DictionaryReserve(hostFd, st.st_size, text.size())) {
      Msg_Append(dictionaryDescMsgs.write, path, DictionaryErrnoText(errno));
   } else if (DictionaryPutTextUnsynced(stream, text, path, dictionaryDescMsgs)) {
      bool shrinks = (uint64_t)st.st_size > text.size();
      if (shrinks && !DictionarySyncText(stream, path, dictionaryDescMsgs)) {
         /* the new text may not be on disk: the old length stays */
      } else if (ftruncate(hostFd, (off_t)text.size()) != 0) {
         Msg_Append("@&!*@*@(msg.dictionary.writefile.truncate)Error truncating configuration "
                    "file \"%s\":%s.\n",
                    path, DictionaryErrnoText(errno));
      } else {
         ok = DictionarySyncText(stream, path, dictionaryDescMsgs);
      }
   }
   fclose(stream);
   return ok;
}
