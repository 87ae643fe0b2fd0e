/*
 * diskLibError_test.cpp --
 *
 *    Tests of DiskLibError: the values the constructors make (kind in the
 *    low byte, the wrapped code above it), the conversion of system,
 *    file-I/O and I/O-manager codes, and the texts of every kind with and
 *    without their message id.
 */
#include "disklib/diskLib.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "disklib/aioMgr.h"
#include "err/err.h"
#include "file/fileIO.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafe.h"
#include "misc/msgfmt.h"
#include "platform/platError.h"

namespace {

// The constructor under test runs while the table is being filled, so a row holds its finished
// result. The name is printed when the row fails.
struct ValueCase {
   const char *what;
   DiskLibError made;
   DiskLibError expected;
};

// Most wrapped values are spelled out as shifts and numbers and not built by the code under test,
// so a change of the bit layout shows up here. FILEIO_ERROR has no row because its result depends
// on the thread's last system error.
TEST(DiskLibError, ConstructorsMakeTheDocumentedValues)
{
   const ValueCase cases[] = {
      {"system 5", DiskLib_MakeError(DISKLIBERR_SYSTEM, 5), 0x00050009},
      {"system 0", DiskLib_MakeErrorFromSystem(0), DISKLIBERR_SUCCESS},
      {"system not found", DiskLib_MakeErrorFromSystem(2), DISKLIBERR_NOT_FOUND},
      {"system too many files", DiskLib_MakeErrorFromSystem(4), DISKLIBERR_TOO_MANY_FILES},
      {"system invalid access", DiskLib_MakeErrorFromSystem(12), DISKLIBERR_NO_PERMISSION},
      {"system exists", DiskLib_MakeErrorFromSystem(80), DISKLIBERR_EXISTS},
      {"system name too long", DiskLib_MakeErrorFromSystem(206), DISKLIBERR_NAME_TOO_LONG},
      {"system 112", DiskLib_MakeErrorFromSystem(112), 112u << 16 | 9},
      {"file exists", DiskLib_MakeErrorFromFileIO(FILEIO_OPEN_ERROR_EXIST), DISKLIBERR_EXISTS},
      {"file not found", DiskLib_MakeErrorFromFileIO(FILEIO_FILE_NOT_FOUND),
       DISKLIBERR_NOT_FOUND},
      {"file no permission", DiskLib_MakeErrorFromFileIO(FILEIO_NO_PERMISSION),
       DISKLIBERR_NO_PERMISSION},
      {"file name too long", DiskLib_MakeErrorFromFileIO(FILEIO_FILE_NAME_TOO_LONG),
       DISKLIBERR_NAME_TOO_LONG},
      {"file lock failed", DiskLib_MakeErrorFromFileIO(FILEIO_LOCK_FAILED), 4u << 12 | 8},
      {"file nospc", DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_WRITE_ERROR_NOSPC),
       10u << 12 | 8},
      {"aio success", DiskLib_MakeErrorFromAioMgr(0), DISKLIBERR_SUCCESS},
      {"aio system", DiskLib_MakeErrorFromAioMgr(AioMgr_MakeErrorFromSystem(112)),
       112u << 16 | 9},
      {"aio system not found", DiskLib_MakeErrorFromAioMgr(AioMgr_MakeErrorFromSystem(2)),
       DISKLIBERR_NOT_FOUND},
      {"aio file-I/O", DiskLib_MakeErrorFromAioMgr(AioMgr_MakeError(AIOMGR_FILEIO, 6)),
       DISKLIBERR_NOT_FOUND},
      {"aio key store", DiskLib_MakeErrorFromAioMgr(AioMgr_MakeError(AIOMGR_KEYSTORE, 3)),
       (3u << 4 | 7) << 8 | 34},
      {"aio read-only", DiskLib_MakeErrorFromAioMgr(0xABCDE0 | AIOMGR_READ_ONLY),
       DISKLIBERR_READ_ONLY},
      {"aio eof", DiskLib_MakeError(DISKLIBERR_AIOMGR, AIOMGR_EOF), AIOMGR_EOF << 8 | 7},
      {"aio top byte dropped", DiskLib_MakeErrorFromAioMgr(0xFF000006), 0x6u << 8 | 7},
      {"crypto", DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_BAD_PASSWORD), 7u << 8 | 10},
      {"key store", DiskLib_MakeError(DISKLIBERR_KEYSTORE, 19), 19u << 8 | 34},
      {"tracker 0", DiskLib_MakeErrorFromTracker(0), DISKLIBERR_SUCCESS},
      {"tracker 4", DiskLib_MakeErrorFromTracker(4), 4u << 8 | 60},
      {"rux 0", DiskLib_MakeErrorFromRux(0, 0), DISKLIBERR_SUCCESS},
      {"rux high word only", DiskLib_MakeErrorFromRux(0, 1), DISKLIBERR_RUX},
      {"rux low 16 bits", DiskLib_MakeErrorFromRux(0x12345, 0), 0x2345u << 8 | 62},
      {"plain kind", DiskLib_MakeError(DISKLIBERR_NO_SPACE, 77), 77u << 8 | 13},
   };
   // A failed expectation does not end the loop, so one run reports every wrong row.
   for (const ValueCase &c : cases) {
      EXPECT_EQ(c.made, c.expected) << c.what;
   }
}

// The last system error is set directly before each conversion, since a call in between could
// replace it.
TEST(DiskLibError, GeneralFileErrorTakesTheThreadsLastSystemError)
{
   PlatError_SetLast(ERROR_SHARING_VIOLATION);
   // Sharing violation is system error 32 and has no kind of its own, so it arrives wrapped as
   // 0x00200009.
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_ERROR), 32u << 16 | 9);
   // This cause does have its own kind, which shows that the fetched error goes through the system
   // converter and is not just packed.
   PlatError_SetLast(ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(DiskLib_MakeErrorFromFileIO(FILEIO_ERROR), DISKLIBERR_NOT_FOUND);
   /* A general error whose cause is lost still fails. */
   PlatError_SetLast(0);
   // Only failure is required here, not an exact value. A last error of 0 sent through the system
   // converter would have come out as success.
   EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_MakeErrorFromFileIO(FILEIO_ERROR)));
}

TEST(DiskLibError, SuccessIsTheLowByteOnly)
{
   // All the code bits are set and the kind is 0, so a test of the whole value against 0 would
   // wrongly report failure.
   EXPECT_TRUE(DiskLib_IsSuccess(0xFFFFFF00));
   EXPECT_FALSE(DiskLib_IsSuccess(DISKLIBERR_PENDING));
   EXPECT_EQ(DiskLib_ErrorKind(0x00050009), 9u);
}

// Returning a std::string makes the comparisons in these tests go by content and not by pointer.
std::string
Stripped(const char *text)
{
   return MsgFmt_StripMsgId(text);
}

// The loop runs to DISKLIBERR_KIND_LAST, so a kind added without a table entry fails here with a
// null text. Wrapped kinds are asked with code 0, and their layers' texts must carry a message id
// as well.
TEST(DiskLibError, EveryKindHasACatalogueTextAndTheStrippedForm)
{
   for (uint32_t kind = 0; kind <= DISKLIBERR_KIND_LAST; kind++) {
      DiskLibError err = DiskLib_MakeError(kind, 0);
      if (kind == DISKLIBERR_AIOMGR || kind == DISKLIBERR_FILEIO || kind == DISKLIBERR_SYSTEM) {
         err = kind;   /* their converters would turn code 0 into success */
      }
      const char *msg = DiskLib_ErrorMsg(err);
      // This one has to stop the test, because the next lines would read through a null pointer.
      ASSERT_NE(msg, nullptr) << kind;
      // Eight is the length of the mark that opens a message id.
      EXPECT_EQ(strncmp(msg, "@&!*@*@(", 8), 0) << kind << ": " << msg;
      const char *text = DiskLib_ErrorText(err);
      EXPECT_EQ(Stripped(msg), text) << kind;
      // A text made of nothing but its id would pass the checks above and is caught here.
      EXPECT_GT(strlen(text), 0u) << kind;
   }
}

// The expected text is an owned string, so a row can keep what a layer or a temporary returned
// until the loop reads it.
struct TextCase {
   const char *what;
   DiskLibError err;
   std::string expected;   /* the text without its message id */
};

// Most expected texts of wrapped kinds are asked from the layer itself, so a new wording there
// does not break this test. Texts that belong to the disk library are written out.
TEST(DiskLibError, WrappedKindsTakeTheirLayersText)
{
   // The zlib row packs a negative code and checks that its sign survives the way back. Two rows
   // share the unsupported-form kind and must still read differently.
   const TextCase cases[] = {
      {"system 5", 0x00050009, Err_CodeToText(5)},
      {"file-I/O", 10u << 12 | 8, FileIO_ResultText(FILEIO_WRITE_ERROR_NOSPC)},
      {"aio eof", AIOMGR_EOF << 8 | 7, AioMgr_ErrorTextNoMsgId(AIOMGR_EOF)},
      {"aio system", AioMgr_MakeErrorFromSystem(5) << 8 | 7,
       Stripped(AioMgr_ErrorText(AioMgr_MakeErrorFromSystem(5)))},
      {"crypto", 7u << 8 | 10, CryptoError_ToString(7)},
      {"key locator", 7u << 8 | 11, KeyLocatorError_ToString(7)},
      {"key store", 3u << 8 | 34, KeySafeError_ToString(3)},
      {"zlib", DiskLib_MakeError(DISKLIBERR_ZLIB, (uint32_t)Z_DATA_ERROR), zError(Z_DATA_ERROR)},
      {"tracker", 4u << 8 | 60, "Change tracking error 4"},
      {"rux", 3006u << 8 | 62, "The virtual machine needs to be powered on"},
      {"rux without a row", 0x2345u << 8 | 62, "Unknown error"},
      {"own kind", DISKLIBERR_CANCELLED, "The operation was cancelled"},
      {"form not accepted", DISKLIBERR_UNSUPPORTED_FORM, "The disk has a form that is not supported"},
      {"needs repair", DISKLIBERR_NEEDS_REPAIR, "The disk is inconsistent and needs repair"},
   };
   for (const TextCase &c : cases) {
      EXPECT_EQ(DiskLib_ErrorText(c.err), c.expected) << c.what;
   }
   /* The same value gives the same kept text. */
   EXPECT_EQ(DiskLib_ErrorMsg(0x00050009), DiskLib_ErrorMsg(0x00050009));
}

TEST(DiskLibError, UndefinedKindsGiveTheFixedUnknownText)
{
   // 65 is the first value past the last kind and 255 the largest a byte can hold, so both ends of
   // the undefined range are covered.
   for (uint32_t kind : {65u, 128u, 255u}) {
      // The code bits 0x12 are added to show that they play no part: 0x1241 is still kind 65.
      EXPECT_STREQ(DiskLib_ErrorText(0x1200 | kind), "Unknown disk library error") << kind;
   }
}

}  // namespace
