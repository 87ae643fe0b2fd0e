/*
 * quenfin.cpp --
 *
 *    The tool's entry and modes: "-finalizeVista" (ask the host for the
 *    action until it has nothing left, verify the image state, report
 *    "setDone"), "-deleteFile", "-writeRegVal" and the default run; the
 *    failure report that ends in a shutdown request.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "misc/byteOrder.h"
#include "misc/codeset.h"
#include "platform/platFile.h"
#include "quenfin/quenfin.h"

namespace {

const char kImageStateKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State\\";

/* Sends status as request 5; the reply (ignored or quoted) is freed unless the caller takes it. */
bool
SendStatus(const ImgCustStatus *status, char **reply)
{
   uint8_t record[IMGCUST_STATUS_RECORD_BYTES];
   ImgCustStatus_Encode(status, record);
   char *text = nullptr;
   size_t length = 0;
   bool ok = ImgCustRequest_Send(record, sizeof record, IMGCUST_REQ_STATUS, &text, &length);
   if (reply != nullptr) {
      *reply = text;
   } else {
      free(text);
   }
   return ok;
}

/* Request 4: the action, or false with the message in status (code unchanged). */
bool
ImcGetAction(ImgCustStatus *status, uint32_t *action)
{
   uint8_t header[IMGCUST_HEADER_BYTES] = {};
   char *reply = nullptr;
   size_t length = 0;
   bool ok = ImgCustRequest_Send(header, sizeof header, IMGCUST_REQ_GET_ACTION, &reply, &length);
   if (!ok) {
      if (reply != nullptr) {
         ImgCustStatus_SetMessage(status, "GetAction failed: %s", reply);
      } else {
         ImgCustStatus_SetMessage(status, "GetAction failed: error seding message");
      }
   } else if (reply == nullptr) {
      ok = false;
      ImgCustStatus_SetMessage(status, "Get Action Failed - no reply!");
   } else if (length != 4) {
      ok = false;
      ImgCustStatus_SetMessage(status, "Get Action failed - reply size is bad!");
   } else {
      *action = ByteOrder_GetLE32(reinterpret_cast<const uint8_t *>(reply));
   }
   free(reply);
   if (!ok) {
      QuenfinLog_Write("%s\r\n", status->message);
   }
   return ok;
}

enum Verified { VERIFY_FAILED, VERIFY_DONE, VERIFY_AGAIN };

Verified
ImcVerifyVistaCustomization(ImgCustStatus *status)
{
   char path[512];
   snprintf(path, sizeof path, "%s\\%s%s", "HKEY_LOCAL_MACHINE", kImageStateKey, "ImageState");
   char *state = nullptr;
   int32_t err = RegPath_ReadString(path, &state);
   QuenfinLog_Write("Queried key %s with status: %d, %s", path, err,
                    state != nullptr ? state : "(null)");
   Verified result = VERIFY_FAILED;
   size_t n = state != nullptr ? strlen(state) : 0;
   if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "ImcVerifyVistaCustomization: Could not read vista setup state. Err: %d.",
                         err);
   } else if (n == 0) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "ImcVerifyVistaCustomization: Missing vista setup state.");
   } else if (strncmp(state, "IMAGE_STATE_COMPLETE", n) == 0 ||
              strncmp(state, "IMAGE_STATE_UNDEPLOYABLE", n) == 0) {
      ImgCustStatus done;
      ImgCustStatus_Init(&done, "verification");
      char *reply = nullptr;
      if (SendStatus(&done, &reply)) {
         result = VERIFY_AGAIN;
      } else if (reply != nullptr) {
         ImgCustStatus_SetMessage(status, "ImpVerifyVistaCustomization: sending 'setDone' Failed: %s",
                                  reply);
      } else {
         ImgCustStatus_SetMessage(status, "ImpVerifyVistaCustomization: sending 'setDone' Failed");
      }
      free(reply);
   } else {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "ImpVerifyVistaCustomization: ImageState is invalid: %s", state);
      char *reply = nullptr;
      if (SendStatus(status, &reply)) {
         result = VERIFY_DONE;
      } else if (reply != nullptr) {
         ImgCustStatus_SetMessage(
            status, "ImcVerifyVistaCustomization: sending 'setDone' Failed(2): %s", reply);
      } else {
         ImgCustStatus_SetMessage(status,
                                  "ImcVerifyVistaCustomization: sending 'setDone' Failed(2)");
      }
      free(reply);
   }
   if (result == VERIFY_FAILED) {
      QuenfinLog_Write("%s\r\n", status->message);
   }
   free(state);
   return result;
}

bool
PrefixOf(const char *arg, const char *option)
{
   size_t n = strlen(arg);
   return n <= strlen(option) && strncasecmp(arg, option, n) == 0;
}

int
DeleteFileMode(int argc, char **argv)
{
   if (argc < 3) {
      QuenfinLog_Write("Received a command to delete a file without a file name.");
      return -1;
   }
   if (!PlatFile_Delete(argv[2])) {
      QuenfinLog_Write("Failed to delete: %s", argv[2]);
   }
   return 0;
}

int
WriteRegValMode(int argc, char **argv)
{
   if (argc < 4) {
      QuenfinLog_Write("Received a command to write to registry without a key name/value.");
      return -1;
   }
   char *utf8 = nullptr;
   int32_t err = ERROR_NO_UNICODE_TRANSLATION;
   if (CodeSet_CurrentToUtf8Alloc(argv[3], strlen(argv[3]), &utf8, nullptr)) {
      err = RegPath_WriteString(argv[2], utf8);
   }
   free(utf8);
   if (err != ERROR_SUCCESS) {
      QuenfinLog_Write("Failed to write to registry: %s\r\n", argv[2]);
   }
   return 0;
}

}  // namespace

bool
ImcFinalizeVista(ImgCustStatus *status)
{
   /* A sent "setDone" starts a new round: the host decides when the loop ends. */
   for (;;) {
      uint32_t action = 0;
      bool got = ImcGetAction(status, &action);
      QuenfinLog_Write("ImcFinalizeVista - Action: %d, retVal: %d", got ? (int)action : 0,
                       got ? 1 : 0);
      if (!got) {
         return false;
      }
      switch (action) {
      case IMGCUST_ACTION_NONE:
         return true;
      case IMGCUST_ACTION_SHUTDOWN:
         System_Shutdown();
         return true;
      case IMGCUST_ACTION_VERIFY:
         switch (ImcVerifyVistaCustomization(status)) {
         case VERIFY_AGAIN:
            continue;
         case VERIFY_DONE:
            return true;
         case VERIFY_FAILED:
            return false;
         }
         return false;
      default:
         return false;
      }
   }
}

void
Quenfin_ReportFailure(const ImgCustStatus *status)
{
   ImgCustStatus report;
   if (status->code != IMGCUST_CODE_NONE) {
      report = *status;
      QuenfinLog_Write("%s\r\n", status->message);
   } else {
      ImgCustStatus_Init(&report, nullptr);
      report.code = IMGCUST_CODE_FAILED;
   }
   SendStatus(&report, nullptr);
   System_Shutdown();
}

bool
Quenfin_DefaultRun(ImgCustStatus *status)
{
   if (!DomainJoin_Run(status)) {
      return false;
   }
   uint8_t *record = nullptr;
   size_t length = 0;
   if (!GuestData_Collect(&record, &length, status)) {
      return false;
   }
   char *reply = nullptr;
   size_t replyLength = 0;
   bool ok = ImgCustRequest_Send(record, length, IMGCUST_REQ_SET_RESOLVED_INFO, &reply,
                                 &replyLength);
   free(record);
   if (!ok) {
      if (reply != nullptr && replyLength < IMGCUST_MESSAGE_BYTES) {
         ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "%s", reply);
      } else {
         ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Failed to send 'set resolved info' message.");
      }
   }
   free(reply);
   return ok;
}

int
Quenfin_Main(int argc, char **argv)
{
   ImgCustStatus status;
   ImgCustStatus_Init(&status, nullptr);
   QuenfinLog_Open();
   time_t now = time(nullptr);
   struct tm local;
   localtime_r(&now, &local);
   QuenfinLog_Write("\r\n");
   QuenfinLog_Write("----------------------------------\r\n");
   QuenfinLog_Write("Quenfin run on %02d/%02d/%02d, %02d:%02d\r\n", local.tm_mon + 1, local.tm_mday,
                    local.tm_year + 1900, local.tm_hour, local.tm_min);
   QuenfinLog_Write("----------------------------------\r\n");

   const char *first = argc > 1 ? argv[1] : nullptr;
   int code;
   if (first != nullptr && PrefixOf(first, "-finalizeVista")) {
      code = 0;
      if (!ImcFinalizeVista(&status)) {
         Quenfin_ReportFailure(&status);
         code = -1;
      }
   } else if (first != nullptr && PrefixOf(first, "-deleteFile")) {
      code = DeleteFileMode(argc, argv);
   } else if (first != nullptr && PrefixOf(first, "-writeRegVal")) {
      code = WriteRegValMode(argc, argv);
   } else {
      code = 0;
      if (!Quenfin_DefaultRun(&status)) {
         Quenfin_ReportFailure(&status);
         code = -1;
      }
   }
   QuenfinLog_Close();
   return code;
}
