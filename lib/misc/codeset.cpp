/*
 * codeset.cpp --
 *
 *    Code-set conversion: the choice of mode (CodeSet_Init), the
 *    conversions through ICU, and the public entry points that pick the ICU
 *    path or the built-in converter (codesetNative.cpp).
 *
 *    In ICU mode, strict UTF-8 -> UTF-16LE (the most frequent conversion)
 *    takes a direct path, the own strict coder, in place of a source and a
 *    target converter: it accepts and refuses the same input and gives
 *    the same bytes (codeset_test compares the two).
 *
 *    ICU here is the system's ICU with its data built into the library, so
 *    the data file only decides the mode: with a directory, the file's
 *    path becomes ICU's data path (u_setDataDirectory); without one, the
 *    file beside the executable is mapped for the life of the process. Its
 *    bytes are not handed to ICU: they are in the format of the older ICU
 *    the file is named after, which this ICU cannot read, and this ICU has
 *    its own data anyway.
 */
#include "misc/codeset.h"
#include "misc/codesetInt.h"
#include "misc/panic.h"
#include "platform/platCodePage.h"
#include "platform/platDebug.h"
#include "platform/platProcess.h"

#include <unicode/putil.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* TRUE at load: the built-in converter until CodeSet_Init finds the ICU data. */
static std::atomic<bool> codeSetUseNative{true};

/* The mapped data file of the no-directory form, kept for the life of the process. */
static const void *codeSetDataView = nullptr;

bool
CodeSetUsesNative(void)
{
   return codeSetUseNative.load(std::memory_order_relaxed);
}

void
CodeSetSetUseNativeForTest(bool useNative)
{
   codeSetUseNative.store(useNative);
}

/*
 * Maps the whole data file read-only. The file is opened for reading
 * only; the descriptor is closed once the view stands, as the Windows file
 * and mapping handles are. Returns NULL on any failure.
 */
static const void *
CodeSetMapDataFile(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   struct stat st;
   void *view = MAP_FAILED;
   if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      view = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
   }
   close(fd);
   return view == MAP_FAILED ? nullptr : view;
}

bool
CodeSet_Init(const char *icuDataDir)
{
   if (icuDataDir != nullptr) {
      std::string path = icuDataDir;
      if (path.empty() || (path.back() != '/' && path.back() != '\\')) {
         path += '/';
      }
      path += CODESET_ICU_DATA_FILE;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
         PlatDebug_Output("CodeSet_Init: no ICU\n");
         return true;
      }
      u_setDataDirectory(path.c_str());
      codeSetUseNative.store(false);
      return true;
   }

   /* The code-set layer is linked into the executable: its data file lies beside it. */
   char *exe = PlatProcess_GetExePath();
   const void *view = nullptr;
   if (exe != nullptr) {
      std::string path = exe;
      free(exe);
      size_t slash = path.find_last_of("/\\");
      path.erase(slash == std::string::npos ? 0 : slash + 1);
      path += CODESET_ICU_DATA_FILE;
      view = CodeSetMapDataFile(path);
   }
   if (view == nullptr) {
      PlatDebug_Output("CodeSet_Init: no ICU\n");
      return true;
   }
   codeSetDataView = view;
   codeSetUseNative.store(false);
   return true;
}

/* ---- ICU mode ---- */

namespace {

struct ConverterCloser {
   void operator()(UConverter *cnv) const { ucnv_close(cnv); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter
CodeSetOpen(const char *name)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cnv = ucnv_open(name, &err);
   if (U_FAILURE(err)) {
      if (cnv != nullptr) {
         ucnv_close(cnv);
      }
      return nullptr;
   }
   return Converter(cnv);
}

/* Sets the callbacks of the invalid-input mode; any other mode panics. */
void
CodeSetSetCallbacks(UConverter *source, UConverter *target, int invalidMode)
{
   UConverterToUCallback toU;
   UConverterFromUCallback fromU;
   switch (invalidMode) {
   case CODESET_INVALID_STOP:
      toU = UCNV_TO_U_CALLBACK_STOP;
      fromU = UCNV_FROM_U_CALLBACK_STOP;
      break;
   case CODESET_INVALID_SUBSTITUTE:
      toU = UCNV_TO_U_CALLBACK_SUBSTITUTE;
      fromU = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
      break;
   case CODESET_INVALID_SKIP:
      toU = UCNV_TO_U_CALLBACK_SKIP;
      fromU = UCNV_FROM_U_CALLBACK_SKIP;
      break;
   default:
      NOT_IMPLEMENTED();
   }
   UErrorCode err = U_ZERO_ERROR;
   if (source != nullptr) {
      ucnv_setToUCallBack(source, toU, nullptr, nullptr, nullptr, &err);
   }
   if (target != nullptr) {
      ucnv_setFromUCallBack(target, fromU, nullptr, nullptr, nullptr, &err);
   }
}

/*
 * ICU mode of CodeSet_ConvertToBuffer: one ucnv_convertEx through a pivot
 * of 1024 UTF-16 units, starting with room for the input plus 4 bytes and
 * doubling the buffer whenever ICU reports that it is full.
 */
bool
CodeSetConvertIcu(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                  int invalidMode, ByteBuf *db)
{
   Converter source = CodeSetOpen(codeIn);
   Converter target = source != nullptr ? CodeSetOpen(codeOut) : nullptr;
   if (target == nullptr) {
      return false;
   }
   CodeSetSetCallbacks(source.get(), target.get(), invalidMode);
   if (sizeIn > UINT32_MAX - 4 - db->size) {
      return false;
   }
   uint32_t oldSize = db->size;
   if (!ByteBuf_Grow(db, db->size + (uint32_t)sizeIn + 4)) {
      return false;
   }

   UChar pivot[1024];
   UChar *pivotSource = pivot;
   UChar *pivotTarget = pivot;
   const char *src = bufIn;
   const char *srcLimit = bufIn + sizeIn;
   bool reset = true;
   for (;;) {
      char *dst = db->storage + db->size;
      UErrorCode err = U_ZERO_ERROR;
      ucnv_convertEx(target.get(), source.get(), &dst, db->storage + db->capacity, &src,
                     srcLimit, pivot, &pivotSource, &pivotTarget, pivot + 1024, reset, true,
                     &err);
      reset = false;
      db->size = (uint32_t)(dst - db->storage);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
         if (db->capacity > UINT32_MAX / 2 || !ByteBuf_Grow(db, db->capacity * 2)) {
            db->size = oldSize;
            return false;
         }
         continue;
      }
      if (U_FAILURE(err)) {
         db->size = oldSize;
         return false;
      }
      return true;
   }
}

/* Appends nulCount zero bytes and hands the storage out as a new string. */
bool
CodeSetDetach(ByteBuf *db, unsigned nulCount, char **bufOut, size_t *sizeOut)
{
   static const char zeros[4] = {0, 0, 0, 0};
   uint32_t size = db->size;
   if (!ByteBuf_Append(db, zeros, nulCount)) {
      ByteBuf_Destroy(db);
      return false;
   }
   *bufOut = static_cast<char *>(ByteBuf_Detach(db));
   if (sizeOut != nullptr) {
      *sizeOut = size;
   }
   return true;
}

/*
 * The common body of the three strict conversions: four terminating NULs
 * in ICU mode, two in built-in mode.
 */
bool
CodeSetConvertStrict(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                     char **bufOut, size_t *sizeOut)
{
   ByteBuf db;
   ByteBuf_Init(&db);
   bool ok = CodeSet_ConvertToBuffer(codeIn, bufIn, sizeIn, codeOut, CODESET_INVALID_STOP, &db);
   if (!ok) {
      ByteBuf_Destroy(&db);
      return false;
   }
   return CodeSetDetach(&db, CodeSetUsesNative() ? 2 : 4, bufOut, sizeOut);
}

/* Whether ICU mode takes the direct path (see codesetInt.h). */
std::atomic<bool> codeSetDirect{true};

bool
CodeSetIsDirect(const char *codeIn, size_t sizeIn, const char *codeOut, int invalidMode)
{
   return invalidMode == CODESET_INVALID_STOP && sizeIn <= UINT32_MAX / 2 - 2 &&
          strcmp(codeIn, "UTF-8") == 0 && strcmp(codeOut, "UTF-16LE") == 0 &&
          codeSetDirect.load(std::memory_order_relaxed);
}

} // namespace

void
CodeSetSetDirectForTest(bool direct)
{
   codeSetDirect.store(direct);
}

/* ---- Public entry points ---- */

bool
CodeSet_ConvertToBuffer(const char *codeIn, const char *bufIn, size_t sizeIn,
                        const char *codeOut, int invalidMode, ByteBuf *db)
{
   if (invalidMode < CODESET_INVALID_STOP || invalidMode > CODESET_INVALID_SKIP) {
      NOT_IMPLEMENTED();
   }
   if (bufIn == nullptr || sizeIn == 0) {
      return true;
   }
   if (CodeSetUsesNative()) {
      return CodeSetConvertNative(codeIn, bufIn, sizeIn, codeOut, invalidMode, db);
   }
   if (CodeSetIsDirect(codeIn, sizeIn, codeOut, invalidMode)) {
      return CodeSetUtf8ToUtf16le(bufIn, sizeIn, db);
   }
   return CodeSetConvertIcu(codeIn, bufIn, sizeIn, codeOut, invalidMode, db);
}

bool
CodeSet_Convert(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                int invalidMode, char **bufOut, size_t *sizeOut)
{
   ByteBuf db;
   ByteBuf_Init(&db);
   if (!CodeSet_ConvertToBuffer(codeIn, bufIn, sizeIn, codeOut, invalidMode, &db)) {
      ByteBuf_Destroy(&db);
      return false;
   }
   return CodeSetDetach(&db, 4, bufOut, sizeOut);
}

bool
CodeSet_ConvertUtf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvertStrict("UTF-8", bufIn, sizeIn, CodeSet_GetCurrentName(), bufOut,
                               sizeOut);
}

bool
CodeSet_CurrentToUtf8Alloc(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvertStrict(CodeSet_GetCurrentName(), bufIn, sizeIn, "UTF-8", bufOut, sizeOut);
}

bool
CodeSet_ConvertUtf8ToUtf16(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvertStrict("UTF-8", bufIn, sizeIn, "UTF-16LE", bufOut, sizeOut);
}

bool
CodeSet_ConvertUtf16ToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvertStrict("UTF-16LE", bufIn, sizeIn, "UTF-8", bufOut, sizeOut);
}

bool
CodeSet_Validate(const char *buf, size_t size, const char *code)
{
   if (size > (size_t)INT32_MAX) {
      NOT_IMPLEMENTED();
   }
   if (size == 0) {
      return true;
   }
   if (CodeSetUsesNative()) {
      ByteBuf db;
      ByteBuf_Init(&db);
      bool ok = CodeSetConvertNative(code, buf, size, "UTF-8", CODESET_INVALID_STOP, &db);
      ByteBuf_Destroy(&db);
      return ok;
   }
   Converter cnv = CodeSetOpen(code);
   if (cnv == nullptr) {
      return false;
   }
   CodeSetSetCallbacks(cnv.get(), nullptr, CODESET_INVALID_STOP);
   UErrorCode err = U_ZERO_ERROR;
   ucnv_toUChars(cnv.get(), nullptr, 0, buf, (int32_t)size, &err);
   return err == U_BUFFER_OVERFLOW_ERROR;
}

const char *
CodeSet_GetCurrentName(void)
{
   static char name[20];
   static std::once_flag once;
   std::call_once(once, [] {
      snprintf(name, sizeof name, "windows-%u", (unsigned)PlatCodePage_GetAnsi());
   });
   return name;
}
