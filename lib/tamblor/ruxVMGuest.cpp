/*
 * ruxVMGuest.cpp --
 *
 *    The API's calls that act inside the guest of a running machine:
 *    logging in and out, running a program or a script, reading and
 *    writing the machine's variables, the guest's files and directories
 *    (their listings and details too), copying a file into and out of the
 *    guest, listing and ending its processes, waiting for its user and
 *    opening a URL. Each is one request to the VM process over the
 *    machine's message connection; its answer ends the job. The listings
 *    come back as the guest tools' text (ruxGuestListing.h), each item one
 *    result set of the job.
 *
 *    The guest's user travels with every request as the machine's
 *    credential (type 1): the record {u32 name length, u32 password
 *    length, name, NUL, password, NUL}, encrypted with its message
 *    authentication (HMAC-SHA-1) under the session key the connection got
 *    from the VM process (opcode 83 of the connect), in Base64. A login
 *    sends the new credential for the guest to check (opcode 78) and the
 *    machine keeps it only once the VM process accepts it; a logout sends
 *    the credential's end (opcode 87) and forgets it at once. A machine
 *    without a login sends no credential (type 0); the VM process decides
 *    whether it serves that.
 *
 *    The credential lives, wiped when replaced, in the machine's live
 *    data; a new session key re-wraps it (ruxVMConn.cpp).
 */
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxGuestListing.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"

namespace {

enum : int32_t {
   RUX_OPCODE_RUN_PROGRAM = 4,
   RUX_OPCODE_RUN_SCRIPT = 46,
   /*
    * The guest's files, directories, processes and URLs: the VM process
    * hands these to the guest's tools as they are; the numbers are of the
    * ones it has no handler for, the exists calls among those it answers
    * with a boolean and the temporary file among those it answers with a
    * text.
    */
   RUX_OPCODE_COPY_FILE_FROM_GUEST = 10,
   RUX_OPCODE_COPY_FILE_TO_GUEST = 11,
   RUX_OPCODE_OPEN_URL = 12,
   RUX_OPCODE_DELETE_FILE = 18,
   RUX_OPCODE_FILE_EXISTS = 19,
   RUX_OPCODE_LIST_DIRECTORY = 17,
   RUX_OPCODE_RENAME_FILE = 20,
   RUX_OPCODE_KILL_PROCESS = 54,
   RUX_OPCODE_LIST_PROCESSES = 59,
   RUX_OPCODE_WAIT_FOR_USER_ACTION = 64,
   RUX_OPCODE_DIRECTORY_EXISTS = 70,
   RUX_OPCODE_CREATE_DIRECTORY = 71,
   RUX_OPCODE_DELETE_DIRECTORY = 72,
   RUX_OPCODE_CREATE_TEMP_FILE = 74,
   RUX_OPCODE_GET_FILE_INFO = 76,
   RUX_OPCODE_LOGIN = 78,
   RUX_OPCODE_LOGOUT = 87,
   RUX_OPCODE_READ_VARIABLE = 88,
   RUX_OPCODE_WRITE_VARIABLE = 89,
};

enum : int32_t { RUX_CREDENTIAL_NONE = 0, RUX_CREDENTIAL_NAME_PASSWORD = 1 };

/* Request flag: the guest call wants the user's interactive session. */
enum : uint32_t { RUX_REQFLAG_INTERACTIVE_ENVIRONMENT = 0x8 };

/* Little-endian body words as the VM process reads them. */
class Body {
public:
   void U32(uint32_t value) {
      for (int i = 0; i < 4; i++) {
         bytes.push_back((uint8_t)(value >> (8 * i)));
      }
   }
   /* The text and its NUL. */
   void Text(const char *text) {
      size_t n = text != nullptr ? strlen(text) : 0;
      bytes.insert(bytes.end(), text, text + n);
      bytes.push_back(0);
   }
   std::vector<uint8_t> bytes;
};

uint32_t
TextLength(const char *text)
{
   return text != nullptr ? (uint32_t)strlen(text) : 0;
}

/* A job finished at once with error (it has no request to wait for). */
RuxHandle
RuxGuestRefused(RuxError error, RuxEventProc callback, void *clientData)
{
   return RuxJob_CreateFinished(error, callback, clientData);
}

void
WipeFree(uint8_t *bytes, size_t length)
{
   if (bytes != nullptr) {
      memset(bytes, 0, length);
      free(bytes);
   }
}

/*
 * The credential text of (name, password) under key, or NULL with *error
 * set; the caller wipes and frees it (Util_ZeroFreeString).
 */
char *
RuxGuestWrapCredential(const CryptoKey *key, const char *name, const char *password,
                       RuxError *error)
{
   uint32_t n = TextLength(name);
   uint32_t p = TextLength(password);
   size_t plainLength = 8 + (size_t)n + 1 + (size_t)p + 1;
   uint8_t *plain = (uint8_t *)calloc(1, plainLength);
   if (plain == nullptr) {
      *error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return nullptr;
   }
   for (int i = 0; i < 4; i++) {
      plain[i] = (uint8_t)(n >> (8 * i));
      plain[4 + i] = (uint8_t)(p >> (8 * i));
   }
   if (n > 0) {
      memcpy(plain + 8, name, n);
   }
   if (p > 0) {
      memcpy(plain + 8 + n + 1, password, p);
   }
   char *text = RuxVMConn_SealCredential(key, plain, plainLength, error);
   WipeFree(plain, plainLength);
   return text;
}

/*
 * The login's new credential and the key it is wrapped under, kept by the
 * machine once the VM process accepts it.
 */
struct RuxGuestLogin {
   char *credential;
   CryptoKey *key;
};

void
RuxGuestLoginFree(RuxOp *op)
{
   RuxGuestLogin *login = static_cast<RuxGuestLogin *>(op->args);
   if (login != nullptr) {
      Util_ZeroFreeString(login->credential);
      CryptoKey_Release(login->key);
      delete login;
   }
   op->args = nullptr;
}

void
RuxGuestLoginDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxGuestLogin *login = static_cast<RuxGuestLogin *>(op->args);
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (error == RUX_OK && login != nullptr && info != nullptr && info->live != nullptr) {
      RuxHandle_Lock(op->vm);
      /* The connection may have got a new key while the login waited. */
      error = RuxVMConn_KeepCredential(info, login->key, &login->credential,
                                       RUX_CREDENTIAL_NAME_PASSWORD);
      RuxHandle_Unlock(op->vm);
   }
   Log_Message("Rux: login in the guest ends: %s\n", Rux_GetErrorKind(error));
   RuxOp_CompleteJob(error, op, job);
}

/* The reply's body (after its header) and its length, or NULL. */
const uint8_t *
ReplyBody(RuxOp *op, uint32_t *length)
{
   uint32_t total = 0;
   const uint8_t *reply = RuxVMConn_ReplyOf(RuxVM_GetInfo(op->vm), op, &total);
   if (reply == nullptr || total < RUX_REPLY_DATA_OFFSET) {
      *length = 0;
      return nullptr;
   }
   *length = total - RUX_REPLY_DATA_OFFSET;
   return reply + RUX_REPLY_DATA_OFFSET;
}

/*
 * A program's end (or, asked to return at once, its start): the reply's
 * exit code, elapsed seconds and process id, where the reply has them.
 */
void
RuxGuestProgramDone(RuxError error, RuxOp *op, RuxHandle job)
{
   uint32_t length = 0;
   const uint8_t *body = error == RUX_OK ? ReplyBody(op, &length) : nullptr;
   if (job != 0 && body != nullptr && length >= 20) {
      RuxJob_SetResultInt(job, RUX_PROPERTY_JOB_RESULT_GUEST_PROGRAM_EXIT_CODE,
                          (int32_t)RuxMsg_ReadU32(body, 0));
      RuxJob_SetResultInt64(job, RUX_PROPERTY_JOB_RESULT_GUEST_PROGRAM_ELAPSED_TIME,
                            (int64_t)RuxMsg_ReadU64(body, 4));
      RuxJob_SetResultInt64(job, RUX_PROPERTY_JOB_RESULT_PROCESS_ID,
                            (int64_t)RuxMsg_ReadU64(body, 12));
   }
   RuxOp_CompleteJob(error, op, job);
}

/* A variable's value: {u32 type, u32 0, u32 length with the NUL, the text}. */
void
RuxGuestVariableDone(RuxError error, RuxOp *op, RuxHandle job)
{
   if (error == RUX_OK && job != 0) {
      uint32_t length = 0;
      const uint8_t *body = ReplyBody(op, &length);
      uint32_t textLength = body != nullptr && length >= 12 ? RuxMsg_ReadU32(body, 8) : 0;
      if (body == nullptr || length < 12 || textLength == 0 || textLength > length - 12 ||
          body[12 + textLength - 1] != '\0') {
         error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      } else {
         RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING,
                                (const char *)body + 12);
      }
   }
   RuxOp_CompleteJob(error, op, job);
}

/* How the guest's answer to a forwarded request becomes the job's result. */
enum class Answer { None, Exists, Text, Processes, Files, FileInfo };

void
RuxGuestExistsDone(RuxError error, RuxOp *op, RuxHandle job)
{
   uint32_t length = 0;
   const uint8_t *body = error == RUX_OK ? ReplyBody(op, &length) : nullptr;
   if (error == RUX_OK && (body == nullptr || length < 1)) {
      error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   } else if (error == RUX_OK && job != 0) {
      RuxJob_SetResultBool(job, RUX_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS, body[0] != 0);
   }
   RuxOp_CompleteJob(error, op, job);
}

void
RuxGuestTextDone(RuxError error, RuxOp *op, RuxHandle job)
{
   uint32_t length = 0;
   const uint8_t *body = error == RUX_OK ? ReplyBody(op, &length) : nullptr;
   if (error == RUX_OK && (body == nullptr || memchr(body, 0, length) == nullptr)) {
      error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   } else if (error == RUX_OK && job != 0) {
      RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, (const char *)body);
   }
   RuxOp_CompleteJob(error, op, job);
}

/* The guest tools' listing text of a reply (to its NUL), or false. */
bool
ListingText(RuxOp *op, std::string_view *text)
{
   uint32_t length = 0;
   const uint8_t *body = ReplyBody(op, &length);
   const void *nul = body != nullptr ? memchr(body, 0, length) : nullptr;
   if (nul == nullptr) {
      return false;
   }
   *text = std::string_view((const char *)body, (size_t)((const uint8_t *)nul - body));
   return true;
}

/* A listing's items as the job's result sets. */
void
RuxGuestListingDone(RuxError error, RuxOp *op, RuxHandle job, Answer answer)
{
   std::string_view text;
   if (error == RUX_OK && !ListingText(op, &text)) {
      error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   } else if (error == RUX_OK && job != 0) {
      error = answer == Answer::Processes ? RuxGuestListing_AddProcesses(job, text)
                                          : RuxGuestListing_AddFiles(job, text,
                                                                     answer == Answer::FileInfo);
   }
   RuxOp_CompleteJob(error, op, job);
}

void
RuxGuestProcessesDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxGuestListingDone(error, op, job, Answer::Processes);
}

void
RuxGuestFilesDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxGuestListingDone(error, op, job, Answer::Files);
}

void
RuxGuestFileInfoDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxGuestListingDone(error, op, job, Answer::FileInfo);
}

/*
 * A request the VM process forwards to the guest's tools, with the
 * machine's user: body {u32 options, u32 count of texts, then each text
 * as u32 length (with its NUL) and its bytes}. A text may be NULL only
 * where the call allows it (taken as empty).
 */
RuxHandle
RuxGuestForward(RuxHandle vm, int32_t opcode, int32_t options,
                std::initializer_list<const char *> texts, Answer answer, RuxEventProc callback,
                void *clientData)
{
   Body body;
   body.U32((uint32_t)options);
   body.U32((uint32_t)texts.size());
   for (const char *text : texts) {
      body.U32(TextLength(text) + 1);
      body.Text(text);
   }
   RuxRequestExtras extras = {};
   extras.commonFlags = RUX_MSGFLAG_FORWARD_TO_GUEST;
   extras.credentialType = -1;
   RuxOpCompletionFn done = nullptr;
   switch (answer) {
   case Answer::None: break;
   case Answer::Exists: done = RuxGuestExistsDone; break;
   case Answer::Text: done = RuxGuestTextDone; break;
   case Answer::Processes: done = RuxGuestProcessesDone; break;
   case Answer::Files: done = RuxGuestFilesDone; break;
   case Answer::FileInfo: done = RuxGuestFileInfoDone; break;
   }
   if (answer == Answer::Processes || answer == Answer::Files || answer == Answer::FileInfo) {
      /* The listing is the tools' text, which the VM process passes on as it is. */
      extras.commonFlags |= RUX_MSGFLAG_RESULT_TEXT;
   }
   return RuxVM_SendJobRequestEx(vm, opcode, body.bytes.data(), (uint32_t)body.bytes.size(),
                                 &extras, done, callback, clientData);
}

/* A forwarded request on one path, refused at once without a path. */
RuxHandle
RuxGuestPathRequest(RuxHandle vm, int32_t opcode, const char *path, int32_t options,
                    Answer answer, RuxEventProc callback, void *clientData)
{
   if (path == nullptr || path[0] == '\0') {
      return RuxGuestRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   return RuxGuestForward(vm, opcode, options, {path}, answer, callback, clientData);
}

}  // namespace

/*
 * The guest's files and directories. Each job ends with the answer of the
 * guest's tools as the VM process passes it on (its own error when it
 * cannot): the exists calls with RUX_PROPERTY_JOB_RESULT_GUEST_OBJECT_-
 * EXISTS, a new temporary file with its path in RUX_PROPERTY_JOB_RESULT_-
 * ITEM_NAME.
 */
RuxHandle
RuxVM_DeleteFileInGuest(RuxHandle vm, const char *path, RuxEventProc callback, void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_DELETE_FILE, path, 0, Answer::None, callback,
                              clientData);
}

RuxHandle
RuxVM_FileExistsInGuest(RuxHandle vm, const char *path, RuxEventProc callback, void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_FILE_EXISTS, path, 0, Answer::Exists, callback,
                              clientData);
}

RuxHandle
RuxVM_RenameFileInGuest(RuxHandle vm, const char *oldName, const char *newName, int32_t options,
                        RuxHandle, RuxEventProc callback, void *clientData)
{
   if (oldName == nullptr || oldName[0] == '\0' || newName == nullptr || newName[0] == '\0') {
      return RuxGuestRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   return RuxGuestForward(vm, RUX_OPCODE_RENAME_FILE, options, {oldName, newName}, Answer::None,
                          callback, clientData);
}

RuxHandle
RuxVM_CreateTempFileInGuest(RuxHandle vm, int32_t options, RuxHandle, RuxEventProc callback,
                            void *clientData)
{
   return RuxGuestForward(vm, RUX_OPCODE_CREATE_TEMP_FILE, options, {}, Answer::Text, callback,
                          clientData);
}

RuxHandle
RuxVM_CreateDirectoryInGuest(RuxHandle vm, const char *path, RuxHandle, RuxEventProc callback,
                             void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_CREATE_DIRECTORY, path, 0, Answer::None, callback,
                              clientData);
}

RuxHandle
RuxVM_DeleteDirectoryInGuest(RuxHandle vm, const char *path, int32_t options,
                             RuxEventProc callback, void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_DELETE_DIRECTORY, path, options, Answer::None,
                              callback, clientData);
}

RuxHandle
RuxVM_DirectoryExistsInGuest(RuxHandle vm, const char *path, RuxEventProc callback,
                             void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_DIRECTORY_EXISTS, path, 0, Answer::Exists,
                              callback, clientData);
}

/* The process id travels as its decimal text. */
RuxHandle
RuxVM_KillProcessInGuest(RuxHandle vm, uint64_t pid, int32_t options, RuxEventProc callback,
                         void *clientData)
{
   std::string text = std::to_string(pid);
   return RuxGuestForward(vm, RUX_OPCODE_KILL_PROCESS, options, {text.c_str()}, Answer::None,
                          callback, clientData);
}

/*
 * The file at hostPath becomes guestPath in the guest; the job ends with
 * the answer of the guest's tools as the VM process passes it on.
 */
RuxHandle
RuxVM_CopyFileFromHostToGuest(RuxHandle vm, const char *hostPath, const char *guestPath,
                              int32_t options, RuxHandle, RuxEventProc callback,
                              void *clientData)
{
   if (hostPath == nullptr || hostPath[0] == '\0' || guestPath == nullptr ||
       guestPath[0] == '\0') {
      return RuxGuestRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   return RuxGuestForward(vm, RUX_OPCODE_COPY_FILE_TO_GUEST, options, {hostPath, guestPath},
                          Answer::None, callback, clientData);
}

/* The file at guestPath in the guest becomes hostPath on the host. */
RuxHandle
RuxVM_CopyFileFromGuestToHost(RuxHandle vm, const char *guestPath, const char *hostPath,
                              int32_t options, RuxHandle, RuxEventProc callback,
                              void *clientData)
{
   if (hostPath == nullptr || hostPath[0] == '\0' || guestPath == nullptr ||
       guestPath[0] == '\0') {
      return RuxGuestRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   return RuxGuestForward(vm, RUX_OPCODE_COPY_FILE_FROM_GUEST, options, {guestPath, hostPath},
                          Answer::None, callback, clientData);
}

/*
 * The guest's processes as the guest's tools list them, one result set
 * each (ruxGuestListing.h); a job that the VM process refuses (no tools,
 * no user) ends with its error and no results.
 */
RuxHandle
RuxVM_ListProcessesInGuest(RuxHandle vm, int32_t options, RuxEventProc callback,
                           void *clientData)
{
   return RuxGuestForward(vm, RUX_OPCODE_LIST_PROCESSES, options, {}, Answer::Processes,
                          callback, clientData);
}

/* The directory's entries, one result set each (ruxGuestListing.h). */
RuxHandle
RuxVM_ListDirectoryInGuest(RuxHandle vm, const char *path, int32_t options,
                           RuxEventProc callback, void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_LIST_DIRECTORY, path, options, Answer::Files,
                              callback, clientData);
}

/* The file's flags, size and modification time as the job's one result set. */
RuxHandle
RuxVM_GetFileInfoInGuest(RuxHandle vm, const char *path, RuxEventProc callback,
                         void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_GET_FILE_INFO, path, 0, Answer::FileInfo, callback,
                              clientData);
}

/*
 * Ends once the guest's user has done the action (a login, for one), or
 * with the VM process's error; the action is the options word, the
 * timeout in seconds (-1 without one) its decimal text.
 */
RuxHandle
RuxVM_WaitForUserActionInGuest(RuxHandle vm, int32_t actionType, int32_t timeoutSeconds,
                               RuxHandle, RuxEventProc callback, void *clientData)
{
   std::string timeout = std::to_string(timeoutSeconds);
   return RuxGuestForward(vm, RUX_OPCODE_WAIT_FOR_USER_ACTION, actionType, {timeout.c_str()},
                          Answer::None, callback, clientData);
}

/* The window state is the options word. */
RuxHandle
RuxVM_OpenUrlInGuest(RuxHandle vm, const char *url, int32_t windowState, RuxHandle,
                     RuxEventProc callback, void *clientData)
{
   return RuxGuestPathRequest(vm, RUX_OPCODE_OPEN_URL, url, windowState, Answer::None, callback,
                              clientData);
}

/*
 * The job ends with the VM process's answer to the guest's check of the
 * user; on success the machine's later guest calls carry this user.
 * RUX_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE_ENVIRONMENT asks for the user's
 * interactive session.
 */
RuxHandle
RuxVM_LoginInGuest(RuxHandle vm, const char *userName, const char *password, int32_t options,
                   RuxEventProc callback, void *clientData)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = static_cast<RuxVMInfo *>(data);
   if (record == nullptr || info == nullptr || info->live == nullptr) {
      return RuxGuestRefused(RUX_E_INVALID_HANDLE, callback, clientData);
   }
   RuxError err = RUX_OK;
   RuxHandle_Lock(record);
   char *credential = nullptr;
   CryptoKey *key = nullptr;
   if (info->live->socketConnection == nullptr || info->live->credentialKey == nullptr) {
      /* No connection, or one that never got its session key. */
      err = RUX_E_CANNOT_CONNECT_TO_VM;
   } else {
      credential = RuxGuestWrapCredential(info->live->credentialKey, userName, password, &err);
      key = credential != nullptr ? CryptoKey_Clone(info->live->credentialKey) : nullptr;
   }
   RuxHandle_Unlock(record);
   if (credential == nullptr) {
      return RuxGuestRefused(err, callback, clientData);
   }
   RuxGuestLogin *login = new RuxGuestLogin{credential, key};
   RuxRequestExtras extras = {};
   extras.requestFlags =
      (options & RUX_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE_ENVIRONMENT) != 0
         ? (uint32_t)RUX_REQFLAG_INTERACTIVE_ENVIRONMENT
         : 0u;
   extras.credentialType = RUX_CREDENTIAL_NAME_PASSWORD;
   extras.credentialText = credential;
   extras.args = login;
   extras.freeArgs = RuxGuestLoginFree;
   return RuxVM_SendJobRequestEx(vm, RUX_OPCODE_LOGIN, nullptr, 0, &extras, RuxGuestLoginDone,
                                 callback, clientData);
}

/*
 * The machine forgets its user at once; the job ends with the VM process's
 * answer to the end of the user's session in the guest (at once with
 * success when nobody was logged in).
 */
RuxHandle
RuxVM_LogoutFromGuest(RuxHandle vm, RuxEventProc callback, void *clientData)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = static_cast<RuxVMInfo *>(data);
   if (record == nullptr || info == nullptr || info->live == nullptr) {
      return RuxGuestRefused(RUX_E_INVALID_HANDLE, callback, clientData);
   }
   RuxHandle_Lock(record);
   RuxVMLive *live = info->live;
   char *credential = live->credentialText;
   int32_t type = live->credentialType;
   live->credentialText = nullptr;
   live->credentialType = RUX_CREDENTIAL_NONE;
   RuxHandle_Unlock(record);
   if (credential == nullptr) {
      return RuxGuestRefused(RUX_OK, callback, clientData);
   }
   RuxRequestExtras extras = {};
   extras.credentialType = type;
   extras.credentialText = credential;
   RuxHandle job = RuxVM_SendJobRequestEx(vm, RUX_OPCODE_LOGOUT, nullptr, 0, &extras, nullptr,
                                          callback, clientData);
   Util_ZeroFreeString(credential);
   return job;
}

/*
 * Body: {u32 options, u32 program length, u32 arguments length (each with
 * its NUL; 0 for no arguments), program, arguments}. The job ends when
 * the program has ended in the guest, or with RUX_RUNPROGRAM_RETURN_-
 * IMMEDIATELY once it has started; its results are the program's exit
 * code, elapsed seconds and process id.
 */
RuxHandle
RuxVM_RunProgramInGuest(RuxHandle vm, const char *program, const char *commandLine,
                        int32_t options, RuxHandle, RuxEventProc callback, void *clientData)
{
   Body body;
   uint32_t argsLength = TextLength(commandLine) > 0 ? TextLength(commandLine) + 1 : 0;
   body.U32((uint32_t)options);
   body.U32(TextLength(program) + 1);
   body.U32(argsLength);
   body.Text(program);
   if (argsLength > 0) {
      body.Text(commandLine);
   }
   return RuxVM_SendJobRequest(vm, RUX_OPCODE_RUN_PROGRAM, body.bytes.data(),
                               (uint32_t)body.bytes.size(), RuxGuestProgramDone, callback,
                               clientData);
}

/*
 * Body: {u32 options, u32 interpreter length, u32 script length (each
 * with its NUL), interpreter, script}. The VM process hands the request
 * to the guest's tools as it is; the job ends as a program's does.
 */
RuxHandle
RuxVM_RunScriptInGuest(RuxHandle vm, const char *interpreter, const char *scriptText,
                       int32_t options, RuxHandle, RuxEventProc callback, void *clientData)
{
   if (scriptText == nullptr) {
      return RuxGuestRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   Body body;
   body.U32((uint32_t)options);
   body.U32(TextLength(interpreter) + 1);
   body.U32(TextLength(scriptText) + 1);
   body.Text(interpreter);
   body.Text(scriptText);
   RuxRequestExtras extras = {};
   extras.commonFlags = RUX_MSGFLAG_FORWARD_TO_GUEST;
   extras.credentialType = -1;
   return RuxVM_SendJobRequestEx(vm, RUX_OPCODE_RUN_SCRIPT, body.bytes.data(),
                                 (uint32_t)body.bytes.size(), &extras, RuxGuestProgramDone,
                                 callback, clientData);
}

/*
 * Body: {u32 kind, u32 options, u32 name length, name}. The value is the
 * job's RUX_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING (empty when not set).
 */
RuxHandle
RuxVM_ReadVariable(RuxHandle vm, int32_t variableType, const char *name, int32_t options,
                   RuxEventProc callback, void *clientData)
{
   if (name == nullptr) {
      return RuxGuestRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   Body body;
   body.U32((uint32_t)variableType);
   body.U32((uint32_t)options);
   body.U32(TextLength(name));
   body.Text(name);
   return RuxVM_SendJobRequest(vm, RUX_OPCODE_READ_VARIABLE, body.bytes.data(),
                               (uint32_t)body.bytes.size(), RuxGuestVariableDone, callback,
                               clientData);
}

/* Body: {u32 kind, u32 options, u32 name length, u32 value length, name, value}. */
RuxHandle
RuxVM_WriteVariable(RuxHandle vm, int32_t variableType, const char *name, const char *value,
                    int32_t options, RuxEventProc callback, void *clientData)
{
   if (name == nullptr) {
      return RuxGuestRefused(RUX_E_INVALID_ARG, callback, clientData);
   }
   Body body;
   body.U32((uint32_t)variableType);
   body.U32((uint32_t)options);
   body.U32(TextLength(name));
   body.U32(TextLength(value));
   body.Text(name);
   body.Text(value);
   return RuxVM_SendJobRequest(vm, RUX_OPCODE_WRITE_VARIABLE, body.bytes.data(),
                               (uint32_t)body.bytes.size(), nullptr, callback, clientData);
}
