/*
 * vmdbReqGuestOps.cpp --
 *
 *    The guest operation and display command nodes (see
 *    vmdbReqGuestOps.h): each operation's inputs read below its "in"
 *    node, one host-to-guest command sent, and the command answered by
 *    the sender's completion with what the guest answered ("out" nodes).
 */
#include "qor/vmdbReq/vmdbReqGuestOps.h"

#include "qor/xdr/qorXdrMsg.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsSend.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbCmd.h"

#include "log/log.h"
#include "misc/base64.h"
#include "string/str.h"
#include "unicode/unicode.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* The display operations that send the word and one integer. */
const char *const kWordOps[][2] = {
   {"closeWindow", "window.close"},       {"showWindow", "window.show"},
   {"hideWindow", "window.hide"},         {"minimizeWindow", "window.minimize"},
   {"unminimizeWindow", "window.unminimize"}, {"maximizeWindow", "window.maximize"},
   {"unmaximizeWindow", "window.unmaximize"}, {"stickWindow", "window.stick"},
   {"unstickWindow", "window.unstick"},
};

/* The guest operations' command words. */
#define GUESTOP_SHELL_ACTION "guest.shellAction"
#define GUESTOP_SET_HANDLER "guest.setHandler"
#define GUESTOP_RESTORE_HANDLER "guest.restoreHandler"
#define GUESTOP_SET_TEMP_FOLDER "guest.setTempFolder"
#define GUESTOP_FOCUS_WINDOW "guest.focusWindow"
#define GUESTOP_EXEC_HASH "guest.execHash"
#define GUESTOP_RESTORE_TEMP_FOLDER "guest.restoreTempFolder"
#define GUESTOP_TRASH_ACTION "guest.trashAction"
#define GUESTOP_TRASH_ICON "guest.trashIcon"
#define GUESTOP_TRAY_EVENT "guest.trayEvent"
#define GUESTOP_TRAY_START "guest.trayStart"
#define GUESTOP_TRAY_STOP "guest.trayStop"
#define GUESTOP_LOGON_NEEDS "logon.requirements"
#define GUESTOP_LOGON_SET "logon.set"
#define GUESTOP_LOGON_QUERY "logon.query"
#define GUESTOP_LOGON_CLEAR "logon.clear"
/* The keyword of display operation 22, standing for the value 1. */
#define GUESTOP_CONFIRM_KEYWORD "minimize"

/* Display operation 9's list and operation 1's answer, at most. */
enum { DISPLAY_LIST_MAX = 100, DISPLAY_TEXTS_MAX = 0x6000 };

void
LogStep(const char *step, const char *path, VmdbError rc)
{
   Log_Message("VMDBREQ: %s (%s): %s (%d).\n", step, path, Vmdb_GetErrorText(rc), rc);
}

std::string
Join(const std::string &dir, const char *node)
{
   return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + node;
}

/* Reads the inputs below one "in" node; the first failure is kept in rc. */
struct Inputs {
   VmdbCtx *ctx;
   std::string in;
   VmdbError rc = VMDB_S_OK;

   std::string Text(const char *node, bool required = false)
   {
      std::string out;
      if (rc < 0) {
         return out;
      }
      char *value = nullptr;
      rc = Vmdb_GetAlloc(ctx, nullptr, Join(in, node).c_str(), &value);
      if (value != nullptr) {
         out = value;
         explicit_bzero(value, strlen(value));
         free(value);
      }
      if (rc >= 0 && required && out.empty()) {
         rc = VMDB_E_INVALID_ARG;
      }
      return out;
   }
   int32_t Int(const char *node)
   {
      int32_t value = 0;
      if (rc >= 0) {
         rc = Vmdb_GetInt(ctx, Join(in, node).c_str(), &value);
      }
      return value;
   }
   bool Bool(const char *node)
   {
      bool value = false;
      if (rc >= 0) {
         rc = Vmdb_GetBool(ctx, Join(in, node).c_str(), &value);
      }
      return value;
   }
   /* The elements of the array pattern (below "in"), fn(element) each, in order. */
   template <typename Fn>
   void Each(const char *pattern, Fn fn)
   {
      char element[VMDB_PATH_SIZE];
      if (rc < 0) {
         return;
      }
      rc = Vmdb_GetNextSibling(ctx, Join(in, pattern).c_str(), element);
      while (rc == VMDB_S_OK) {
         char abs[VMDB_PATH_SIZE];
         rc = Vmdb_GetAbsPath(ctx, element, abs);
         if (rc >= 0) {
            Inputs e{ctx, abs};
            fn(e);
            rc = e.rc;
         }
         if (rc >= 0) {
            rc = Vmdb_GetNextSibling(ctx, element, element);
         }
      }
      rc = rc < 0 ? rc : VMDB_S_OK;
   }
};

char *
CopyText(const std::string &text)
{
   return Str_FormatAllocOrDie(nullptr, "%s", text.c_str());
}

/* Encodes payload with codec and sends it behind word to the session or system agent. */
template <typename T>
bool
SendXdr(const char *word, bool system, bool_t (*codec)(XDR *, T *), T *payload, ToolsSendFn cb,
        void *data, VmdbError *rc)
{
   XdrBufStream stream;
   if (XdrBufStream_Create(&stream) == nullptr) {
      *rc = VMDB_E_NO_MEMORY;
      return false;
   }
   bool sent = false;
   if (codec(&stream.x, payload) == FALSE) {
      *rc = VMDB_E_FAIL;
   } else {
      const uint8_t *bytes = XdrBufStream_GetData(&stream);
      size_t length = XdrBufStream_GetLength(&stream);
      sent = (system ? ToolsSend_RawSystem(word, bytes, length, cb, data)
                     : ToolsSend_RawSession(word, bytes, length, cb, data)) != nullptr;
      if (!sent) {
         *rc = VMDB_E_FAIL;
      }
   }
   /* The bytes may hold a password: wiped before they are freed. */
   if (XdrBufStream_GetLength(&stream) != 0) {
      explicit_bzero(const_cast<uint8_t *>(XdrBufStream_GetData(&stream)),
                     XdrBufStream_GetLength(&stream));
   }
   XdrBufStream_Destroy(&stream, true);
   return sent;
}

/* ---- completions ---- */

/* A new context at the element of opPath; NULL (logged) when it cannot be had. */
VmdbCtx *
ElementCtx(const char *opPath)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, opPath, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, "..");
   }
   if (rc < 0) {
      LogStep("no context for the answer", opPath, rc);
      Vmdb_FreeCtx(ctx);
      return nullptr;
   }
   return ctx;
}

/* The "out" node of the operation the element's op names ("" when unreadable). */
std::string
OutNode(VmdbCtx *ctx, std::string *op)
{
   char name[64] = "";
   if (Vmdb_Get(ctx, "op", name, sizeof name) < 0 || name[0] == '\0') {
      return "";
   }
   if (op != nullptr) {
      *op = name;
   }
   return std::string("op/") + name + "/out/";
}

/*
 * Writes the answer's outputs in one transaction at the "out" node
 * (write returns the status; it may not be called when the answer is
 * not usable), then answers the element with the status.
 */
template <typename Write>
void
AnswerWith(const char *opPath, VmdbError status, Write write)
{
   VmdbCtx *ctx = ElementCtx(opPath);
   if (ctx == nullptr) {
      return;
   }
   if (status >= 0) {
      std::string op;
      std::string out = OutNode(ctx, &op);
      VmdbError rc = out.empty() ? VMDB_E_FAIL : Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         rc = write(ctx, out, op);
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
         rc = rc >= 0 ? end : rc;
      }
      if (rc < 0) {
         LogStep("the guest's answer", opPath, rc);
      }
      status = rc;
   }
   (void)VmdbCmd_Answer(false, ctx, status, 0, nullptr);
   Vmdb_FreeCtx(ctx);
}

void
VmdbReq_OnGuestAnswer(void *data, uint16_t, int status, const char *, size_t)
{
   char *opPath = static_cast<char *>(data);
   VmdbReq_AnswerCommandAt(opPath, status != 0 ? VMDB_E_FAIL : VMDB_S_OK, nullptr);
   free(opPath);
}

void
VmdbReq_OnGuestAnswerText(void *data, uint16_t, int status, const char *answer, size_t length)
{
   char *opPath = static_cast<char *>(data);
   std::string text(answer != nullptr ? answer : "", answer != nullptr ? strnlen(answer, length) : 0);
   VmdbReq_AnswerCommandAt(opPath, status != 0 ? VMDB_E_FAIL : VMDB_S_OK,
                           text.empty() ? nullptr : text.c_str());
   free(opPath);
}

/* Whether the answer can be decoded at all: a status and some bytes. */
bool
Usable(const char *opPath, int status, const char *answer, size_t length)
{
   if (status != 0) {
      return false;
   }
   if (answer == nullptr || length == 0) {
      Log_Message("VMDBREQ: %s: the guest answered nothing.\n", opPath);
      return false;
   }
   return true;
}

VmdbError
SetBinary(VmdbCtx *ctx, const std::string &path, const void *bytes, size_t length)
{
   return Vmdb_SetBinary(ctx, path.c_str(), bytes, length);
}

/* An image's "width", "height", "size" and its bytes as the binary node dataNode, below dir. */
VmdbError
WriteImage(VmdbCtx *ctx, const std::string &dir, int32_t width, int32_t height, const void *data,
           u_int size, const char *dataNode)
{
   VmdbError rc = Vmdb_SetInt(ctx, (dir + "width").c_str(), width);
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, (dir + "height").c_str(), height);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, (dir + "size").c_str(), (int32_t)size);
   }
   return rc < 0 ? rc : SetBinary(ctx, dir + dataNode, data, size);
}

/*
 * The decoded answers of guest operations 13, 17, 19 and 10: an answer
 * that does not decode is logged and answered "done" with nothing written.
 */
template <typename T, typename Write>
void
DecodedAnswer(void *data, int status, const char *answer, size_t length,
              bool_t (*codec)(XDR *, T *), Write write)
{
   char *opPath = static_cast<char *>(data);
   if (!Usable(opPath, status, answer, length)) {
      VmdbReq_AnswerCommandAt(opPath, VMDB_E_FAIL, nullptr);
      free(opPath);
      return;
   }
   T value = {};
   if (!Xdr_DecodeBuffer(answer, length, XdrMsg_Codec(codec), &value) || value.body == nullptr) {
      Log_Message("VMDBREQ: %s: the guest's answer does not decode.\n", opPath);
      VmdbReq_AnswerCommandAt(opPath, VMDB_S_OK, nullptr);
      Xdr_FreeValue(XdrMsg_Codec(codec), &value);
      free(opPath);
      return;
   }
   AnswerWith(opPath, VMDB_S_OK, [&](VmdbCtx *ctx, const std::string &out, const std::string &) {
      return write(ctx, out, *value.body);
   });
   Xdr_FreeValue(XdrMsg_Codec(codec), &value);
   free(opPath);
}

void
VmdbReq_OnGuestImageAnswer(void *data, uint16_t, int status, const char *answer, size_t length)
{
   DecodedAnswer(data, status, answer, length, XdrMsg_AnswerV1,
                 [](VmdbCtx *ctx, const std::string &out, const XdrAnswer &a) {
      return WriteImage(ctx, out + "icon/", a.second, a.first, a.data, a.dataLength, "pngData");
   });
}

void
VmdbReq_OnGuestFlagAnswer(void *data, uint16_t, int status, const char *answer, size_t length)
{
   DecodedAnswer(data, status, answer, length, XdrMsg_FlagV1,
                 [](VmdbCtx *ctx, const std::string &out, const XdrFlag &f) {
      return Vmdb_SetBool(ctx, (out + "passwordRequired").c_str(), f.value != FALSE);
   });
}

void
VmdbReq_OnGuestUserAnswer(void *data, uint16_t, int status, const char *answer, size_t length)
{
   DecodedAnswer(data, status, answer, length, XdrMsg_FlagUserV1,
                 [](VmdbCtx *ctx, const std::string &out, const XdrFlagUser &f) {
      VmdbError rc = Vmdb_SetBool(ctx, (out + "enabled").c_str(), f.value != FALSE);
      return rc < 0 ? rc
                    : VmdbReq_SetCheckedText((out + "username").c_str(),
                                             f.user != nullptr ? f.user : "", ctx);
   });
}

void
VmdbReq_OnGuestValueAnswer(void *data, uint16_t, int status, const char *answer, size_t length)
{
   DecodedAnswer(data, status, answer, length, XdrMsg_TextV1,
                 [](VmdbCtx *ctx, const std::string &out, const XdrText &t) {
      return VmdbReq_SetCheckedText((out + "execHash").c_str(), t.text != nullptr ? t.text : "",
                                    ctx);
   });
}

/* Operation 1: the name and the images. */
void
VmdbReq_OnGuestIconsAnswer(void *data, uint16_t, int status, const char *answer, size_t length)
{
   DecodedAnswer(data, status, answer, length, XdrMsg_ImageListV1,
                 [](VmdbCtx *ctx, const std::string &out, const XdrImageList &l) {
      VmdbError rc = VmdbReq_SetCheckedText((out + "name").c_str(),
                                            l.name != nullptr ? l.name : "", ctx);
      for (u_int i = 0; rc >= 0 && i < l.imageCount; i++) {
         const XdrImage &image = l.images[i];
         char element[VMDB_PATH_SIZE];
         rc = Vmdb_NewArrayIndex(ctx, (out + "icon/#").c_str(), element);
         if (rc >= 0) {
            rc = WriteImage(ctx, Join(element, ""), image.width, image.height, image.data,
                            image.size, "bgraData");
         }
      }
      return rc;
   });
}

/* Operation 2: the handlers with their action lists. */
void
VmdbReq_OnGuestEntriesAnswer(void *data, uint16_t, int status, const char *answer, size_t length)
{
   DecodedAnswer(data, status, answer, length, XdrMsg_TextEntryListV1,
                 [](VmdbCtx *ctx, const std::string &out, const XdrTextEntryList &l) {
      VmdbError rc = VMDB_S_OK;
      const char *fields[] = {"handlerType", "mimetype", "UTI", "friendlyName"};
      for (u_int i = 0; rc >= 0 && i < l.count; i++) {
         const XdrTextEntry &entry = l.entries[i];
         const char *texts[] = {entry.text1, entry.text2, entry.text3, entry.text4};
         char element[VMDB_PATH_SIZE];
         rc = Vmdb_NewArrayIndex(ctx, (out + "handlers/#").c_str(), element);
         std::string e = Join(element, "");
         for (int t = 0; rc >= 0 && t < 4; t++) {
            rc = VmdbReq_SetCheckedText((e + fields[t]).c_str(),
                                        texts[t] != nullptr ? texts[t] : "", ctx);
         }
         for (u_int p = 0; rc >= 0 && p < entry.pairCount; p++) {
            char pair[VMDB_PATH_SIZE];
            rc = Vmdb_NewArrayIndex(ctx, (e + "actionURIs/#").c_str(), pair);
            std::string pe = Join(pair, "");
            if (rc >= 0) {
               rc = VmdbReq_SetCheckedText((pe + "verb").c_str(),
                                           entry.pairs[p].first ? entry.pairs[p].first : "", ctx);
            }
            if (rc >= 0) {
               rc = VmdbReq_SetCheckedText((pe + "actionURI").c_str(),
                                           entry.pairs[p].second ? entry.pairs[p].second : "",
                                           ctx);
            }
         }
      }
      return rc;
   });
}

/* The next NUL-terminated text of an answer from *pos; false when it runs past length. */
bool
NextText(const char *answer, size_t length, size_t *pos, std::string *text)
{
   if (*pos >= length) {
      return false;
   }
   const char *start = answer + *pos;
   const void *nul = memchr(start, '\0', length - *pos);
   if (nul == nullptr) {
      return false;
   }
   size_t n = static_cast<const char *>(nul) - start;
   text->assign(start, n);
   *pos += n + 1;
   return true;
}

/* Operation 3: one part of the launch menu, then (after the last) the release. */
void
VmdbReq_OnFetchPart(const ToolsFetchPart *part, uint16_t, int status, const char *answer, size_t length)
{
   const char *opPath = part->commandPath;
   VmdbError partStatus = status != 0 ? VMDB_E_FAIL : VMDB_S_OK;
   VmdbCtx *ctx = opPath != nullptr ? ElementCtx(opPath) : nullptr;
   if (ctx != nullptr && partStatus >= 0) {
      if (answer == nullptr || length == 0) {
         Log_Message("VMDBREQ: %s: part %u of the menu is empty.\n", opPath, part->index);
         partStatus = VMDB_E_FAIL;
      }
      std::string out = partStatus >= 0 ? OutNode(ctx, nullptr) : "";
      VmdbError rc = partStatus < 0 ? partStatus
                     : out.empty()  ? VMDB_E_FAIL
                                    : Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         char element[VMDB_PATH_SIZE];
         rc = Vmdb_NewArrayIndex(ctx, (out + "children/#").c_str(), element);
         std::string e = Join(element, "");
         size_t pos = 0;
         std::string item, folder, path, local;
         if (rc >= 0 && (!NextText(answer, length, &pos, &item) ||
                         !NextText(answer, length, &pos, &folder) ||
                         !NextText(answer, length, &pos, &path))) {
            rc = VMDB_E_FAIL;
         }
         char *end = nullptr;
         long flag = rc >= 0 ? strtol(folder.c_str(), &end, 10) : 0;
         if (rc >= 0 && (folder.empty() || *end != '\0')) {
            Log_Message("VMDBREQ: %s: \"%s\" is no folder flag.\n", opPath, folder.c_str());
            rc = VMDB_E_FAIL;
         }
         if (rc >= 0 && pos < length && !NextText(answer, length, &pos, &local)) {
            rc = VMDB_E_FAIL;
         }
         if (rc >= 0) {
            rc = VmdbReq_SetCheckedText((e + "item").c_str(), item.c_str(), ctx);
         }
         if (rc >= 0) {
            rc = Vmdb_SetBool(ctx, (e + "folder").c_str(), flag == 1);
         }
         if (rc >= 0) {
            rc = VmdbReq_SetCheckedText((e + "path").c_str(), path.c_str(), ctx);
         }
         if (rc >= 0) {
            rc = VmdbReq_SetCheckedText((e + "itemLocalName").c_str(), local.c_str(), ctx);
         }
         VmdbError commit = Vmdb_EndTransaction(ctx, rc >= 0);
         partStatus = rc >= 0 ? commit : rc;
      }
   }
   if (part->index + 1 == part->count) {
      /* The last part: the retrieval's id is released, the element answered. */
      (void)ToolsSend_Int4((int32_t)part->id, nullptr, nullptr);
      if (ctx != nullptr) {
         (void)VmdbCmd_Answer(false, ctx, partStatus, 0, nullptr);
      }
   }
   Vmdb_FreeCtx(ctx);
}

/* Display operations 1, 2, 3, 19 and 20: what the guest answered, by the operation. */
void
VmdbReq_OnGuestTextAnswer(void *data, uint16_t, int status, const char *answer, size_t length)
{
   char *opPath = static_cast<char *>(data);
   if (!Usable(opPath, status, answer, length)) {
      VmdbReq_AnswerCommandAt(opPath, VMDB_E_FAIL, nullptr);
      free(opPath);
      return;
   }
   AnswerWith(opPath, VMDB_S_OK, [&](VmdbCtx *ctx, const std::string &out, const std::string &op) {
      if (op == "getGuestWindowExecutable") {
         if (length > DISPLAY_TEXTS_MAX) {
            Log_Message("VMDBREQ: %s: an answer of %zu bytes is too long.\n", opPath, length);
            return (VmdbError)VMDB_E_FAIL;
         }
         size_t pos = 0;
         std::string first, rest;
         if (!NextText(answer, length, &pos, &first) || first.empty()) {
            return (VmdbError)VMDB_E_FAIL;
         }
         if (pos < length) {
            rest.assign(answer + pos, strnlen(answer + pos, length - pos));
         }
         VmdbError rc = VmdbReq_SetCheckedText((out + "windowPath").c_str(), first.c_str(), ctx);
         return rc < 0 ? rc : VmdbReq_SetCheckedText((out + "execPath").c_str(), rest.c_str(), ctx);
      }
      if (op == "getGuestWindowContents") {
         return SetBinary(ctx, out + "png", answer, length);
      }
      std::string text(answer, strnlen(answer, length));
      if (op == "moveResizeWindow") {
         int32_t v[4];
         if (sscanf(text.c_str(), "%d %d %d %d", &v[0], &v[1], &v[2], &v[3]) != 4) {
            return (VmdbError)VMDB_E_FAIL;
         }
         const char *nodes[] = {"newX", "newY", "newWidth", "newHeight"};
         VmdbError rc = VMDB_S_OK;
         for (int i = 0; rc >= 0 && i < 4; i++) {
            rc = Vmdb_SetInt(ctx, (out + nodes[i]).c_str(), v[i]);
         }
         return rc;
      }
      if (op == "getGuestIconData") {
         int32_t full = 0;
         int32_t count = 0;
         int used = 0;
         if (sscanf(text.c_str(), "%d %d %n", &full, &count, &used) != 2 || count < 0 ||
             (size_t)used + (size_t)count > length) {
            return (VmdbError)VMDB_E_FAIL;
         }
         VmdbError rc = Vmdb_SetInt(ctx, (out + "pngFullLength").c_str(), full);
         return rc < 0 ? rc : SetBinary(ctx, out + "pngChunk", answer + used, (size_t)count);
      }
      return (VmdbError)VMDB_S_OK;
   });
   free(opPath);
}

/* ---- the operations ---- */

/*
 * An operation's outcome: 0 when it was sent (its completion owns path),
 * else path is freed and the failure returned (the inputs' first, then
 * the sending's, else -1).
 */
VmdbError
Outcome(bool sent, char *path, VmdbError inputs, VmdbError sending)
{
   if (sent) {
      return VMDB_S_OK;
   }
   free(path);
   return inputs < 0 ? inputs : sending < 0 ? sending : VMDB_E_FAIL;
}

/* Sends one guest operation; the status of a failure before anything was sent. */
VmdbError
GuestOperation(VmdbCtx *ctx, const std::string &opPath, const char *op, bool *known)
{
   *known = true;
   Inputs in{ctx, Join(Join(opPath, op), "in")};
   char *path = CopyText(opPath);
   GuestCmdMsg *cmd = nullptr;
   bool sent = false;
   VmdbError rc = VMDB_S_OK;
   auto word = [&](const char *w, bool system, ToolsSendFn cb) {
      return (system ? ToolsSend_RawSystem(w, nullptr, 0, cb, path)
                     : ToolsSend_RawSession(w, nullptr, 0, cb, path));
   };
   if (strcmp(op, "getGuestFileInfo") == 0) {
      std::string p = in.Text("path", true);
      if (in.rc >= 0) {
         cmd = ToolsSend_Text2(p.c_str(), VmdbReq_OnGuestIconsAnswer, path);
      }
   } else if (strcmp(op, "getGuestHandlers") == 0) {
      std::string p = in.Text("path", true);
      if (in.rc >= 0) {
         cmd = ToolsSend_Text3(p.c_str(), VmdbReq_OnGuestEntriesAnswer, path);
      }
   } else if (strcmp(op, "getGuestLaunchMenu") == 0) {
      std::string key = in.Text("key", true);
      int32_t flags = in.Int("flags");
      if (in.rc >= 0) {
         /* The parts answer the element through its op path, which the fetch keeps. */
         cmd = ToolsSend_Fetch(key.c_str(), flags, VmdbReq_OnFetchPart, path);
         free(path);
         return cmd != nullptr ? VMDB_S_OK : VMDB_E_FAIL;
      }
   } else if (strcmp(op, "openGuestFile") == 0) {
      std::string f = in.Text("fileName", true);
      if (in.rc >= 0) {
         cmd = ToolsSend_Text4(f.c_str(), VmdbReq_OnGuestAnswer, path);
      }
   } else if (strcmp(op, "guestShellAction") == 0) {
      std::vector<std::string> uris;
      in.Each("locationURIs/#", [&](Inputs &e) {
         std::string uri = e.Text("locationURI");
         if (e.rc >= 0 && !uri.empty()) {
            uris.push_back(uri);
         }
      });
      std::string action = in.Text("actionURI", true);
      std::string target = in.Text("targetURI");
      if (in.rc >= 0) {
         std::vector<char *> lines;
         for (std::string &u : uris) {
            lines.push_back(u.data());
         }
         XdrScript body = {action.data(), target.data(), (u_int)lines.size(), lines.data()};
         XdrScriptV1 payload = {XDRMSG_VERSION, &body};
         sent = SendXdr(GUESTOP_SHELL_ACTION, false, XdrMsg_ScriptV1, &payload, VmdbReq_OnGuestAnswer,
                        path, &rc);
      }
   } else if (strcmp(op, "setGuestHandler") == 0 || strcmp(op, "restoreDefaultGuestHandler") == 0) {
      bool set = op[0] == 's';
      std::string type = in.Text("handlerType");
      std::string mime = in.Text("mimeType");
      std::string uti = in.Text("UTI");
      if (in.rc >= 0 && type.empty() && mime.empty() && uti.empty()) {
         in.rc = VMDB_E_INVALID_ARG;
      }
      std::vector<std::pair<std::string, std::string>> pairs;
      if (set) {
         in.Each("actionURIs/#", [&](Inputs &e) {
            std::string a = e.Text("actionURI", true);
            std::string t = e.Text("targetURI");
            pairs.emplace_back(a, t);
         });
      }
      if (in.rc >= 0 && set) {
         std::vector<XdrTextPair> list;
         for (auto &p : pairs) {
            list.push_back({p.first.data(), p.second.data()});
         }
         XdrHandler body = {type.data(), mime.data(), uti.data(), (u_int)list.size(), list.data()};
         XdrHandlerV1 payload = {XDRMSG_VERSION, &body};
         sent = SendXdr(GUESTOP_SET_HANDLER, false, XdrMsg_HandlerV1, &payload, VmdbReq_OnGuestAnswer,
                        path, &rc);
      } else if (in.rc >= 0) {
         XdrTexts3 body = {type.data(), mime.data(), uti.data()};
         XdrTexts3V1 payload = {XDRMSG_VERSION, &body};
         sent = SendXdr(GUESTOP_RESTORE_HANDLER, false, XdrMsg_Texts3V1, &payload, VmdbReq_OnGuestAnswer,
                        path, &rc);
      }
   } else if (strcmp(op, "setOutlookTempFolder") == 0 || strcmp(op, "getExecInfoHash") == 0) {
      bool folder = op[0] == 's';
      std::string text = in.Text(folder ? "path" : "execPath", folder);
      if (in.rc >= 0) {
         XdrText body = {text.data()};
         XdrTextV1 payload = {XDRMSG_VERSION, &body};
         sent = SendXdr(folder ? GUESTOP_SET_TEMP_FOLDER : GUESTOP_EXEC_HASH, false,
                        XdrMsg_TextV1, &payload, folder ? VmdbReq_OnGuestAnswer : VmdbReq_OnGuestValueAnswer,
                        path, &rc);
      }
   } else if (strcmp(op, "setFocusedWindow") == 0) {
      int32_t window = in.Int("windowId");
      if (in.rc >= 0) {
         XdrIntV1 payload = {XDRMSG_VERSION, &window};
         sent = SendXdr(GUESTOP_FOCUS_WINDOW, false, XdrMsg_IntV1, &payload, VmdbReq_OnGuestAnswer, path,
                        &rc);
      }
   } else if (strcmp(op, "restoreOutlookTempFolder") == 0) {
      cmd = word(GUESTOP_RESTORE_TEMP_FOLDER, false, VmdbReq_OnGuestAnswer);
   } else if (strcmp(op, "trashFolderAction") == 0) {
      std::string action = in.Text("action", true);
      if (in.rc >= 0) {
         XdrShortText body = {action.data()};
         XdrShortTextV1 payload = {XDRMSG_VERSION, &body};
         sent = SendXdr(GUESTOP_TRASH_ACTION, false, XdrMsg_ShortTextV1, &payload,
                        VmdbReq_OnGuestAnswer, path, &rc);
      }
   } else if (strcmp(op, "trashFolderGetIcon") == 0) {
      cmd = word(GUESTOP_TRASH_ICON, false, VmdbReq_OnGuestImageAnswer);
   } else if (strcmp(op, "trayIconSendEvent") == 0) {
      std::string icon = in.Text("iconID", true);
      int32_t event = in.Int("event");
      int32_t x = in.Int("x");
      int32_t y = in.Int("y");
      if (in.rc >= 0) {
         XdrSetting body = {icon.data(), event, x, y};
         XdrSettingV1 payload = {XDRMSG_VERSION, &body};
         sent = SendXdr(GUESTOP_TRAY_EVENT, false, XdrMsg_SettingV1, &payload, VmdbReq_OnGuestAnswer,
                        path, &rc);
      }
   } else if (strcmp(op, "trayIconStartUpdates") == 0 || strcmp(op, "trayIconStopUpdates") == 0) {
      if (!VmVmdb_ClearGuestList()) {
         in.rc = VMDB_E_FAIL;
      } else {
         bool start = strcmp(op, "trayIconStartUpdates") == 0;
         cmd = word(start ? GUESTOP_TRAY_START : GUESTOP_TRAY_STOP, false, VmdbReq_OnGuestAnswer);
      }
   } else if (strcmp(op, "autologonRequirements") == 0) {
      cmd = word(GUESTOP_LOGON_NEEDS, true, VmdbReq_OnGuestFlagAnswer);
   } else if (strcmp(op, "autologonSet") == 0) {
      std::string user = in.Text("username", true);
      std::string password = in.Text("password");
      /* The password leaves the element as soon as it was read, whatever follows. */
      VmdbError unset = Vmdb_Unset(ctx, Join(in.in, "password").c_str());
      if (unset < 0) {
         LogStep("the password cannot be removed", opPath.c_str(), unset);
      }
      if (in.rc >= 0) {
         XdrLogon body = {user.data(), password.data()};
         XdrLogonV1 payload = {XDRMSG_VERSION, &body};
         sent = SendXdr(GUESTOP_LOGON_SET, true, XdrMsg_LogonV1, &payload, VmdbReq_OnGuestAnswer, path,
                        &rc);
      }
      explicit_bzero(password.data(), password.size());
   } else if (strcmp(op, "autologonQuery") == 0) {
      cmd = word(GUESTOP_LOGON_QUERY, true, VmdbReq_OnGuestUserAnswer);
   } else if (strcmp(op, "autologonClear") == 0) {
      cmd = word(GUESTOP_LOGON_CLEAR, true, VmdbReq_OnGuestAnswer);
   } else {
      *known = false;
   }
   return Outcome(cmd != nullptr || sent, path, in.rc, rc);
}

/* Sends one display operation; the status of a failure before anything was sent. */
VmdbError
DisplayOperation(VmdbCtx *ctx, const std::string &opPath, const char *op, bool *known)
{
   *known = true;
   Inputs in{ctx, Join(Join(opPath, op), "in")};
   char *path = CopyText(opPath);
   GuestCmdMsg *cmd = nullptr;
   bool sent = false;
   const char *wordOp = nullptr;
   for (const auto &w : kWordOps) {
      if (strcmp(op, w[0]) == 0) {
         wordOp = w[1];
      }
   }
   if (strcmp(op, "getGuestWindowExecutable") == 0) {
      int32_t n = in.Int("window");
      if (in.rc >= 0) {
         cmd = ToolsSend_Int1(n, VmdbReq_OnGuestTextAnswer, path);
      }
   } else if (strcmp(op, "getGuestWindowContents") == 0) {
      int32_t n = in.Int("window");
      if (in.rc >= 0) {
         cmd = ToolsSend_Int2(n, VmdbReq_OnGuestTextAnswer, path);
      }
   } else if (strcmp(op, "getGuestIconData") == 0) {
      int32_t n = in.Int("window");
      int32_t type = in.Int("iconType");
      int32_t size = in.Int("iconSize");
      int32_t offset = in.Int("dataOffset");
      int32_t length = in.Int("dataLength");
      if (in.rc >= 0) {
         cmd = ToolsSend_Int4Short(n, type, size, offset, (uint16_t)length, VmdbReq_OnGuestTextAnswer,
                                   path);
      }
   } else if (strcmp(op, "setDesktopWorkAreas") == 0) {
      std::vector<ToolsRect> rects;
      in.Each("#", [&](Inputs &e) {
         int32_t x = e.Int("x"), y = e.Int("y"), w = e.Int("width"), h = e.Int("height");
         rects.push_back({x, y, x + w, y + h});
      });
      if (in.rc >= 0) {
         cmd = ToolsSend_Rects(rects.data(), rects.size(), VmdbReq_OnGuestAnswerText, path);
      }
   } else if (strcmp(op, "setDesktopConfig") == 0) {
      std::string text = in.Text("configuration", true);
      if (in.rc >= 0) {
         cmd = ToolsSend_Text1(text.c_str(), VmdbReq_OnGuestAnswerText, path);
      }
   } else if (strcmp(op, "setDesktopActive") == 0) {
      int32_t id = in.Int("desktopId");
      if (in.rc >= 0) {
         cmd = ToolsSend_Int3(id, VmdbReq_OnGuestAnswerText, path);
      }
   } else if (strcmp(op, "setWindowDesktop") == 0) {
      int32_t window = in.Int("windowId");
      int32_t desktop = in.Int("desktopId");
      if (in.rc >= 0) {
         cmd = ToolsSend_Int2Args(window, desktop, VmdbReq_OnGuestAnswerText, path);
      }
   } else if (strcmp(op, "setTopWindow") == 0) {
      int32_t n = in.Int("window");
      if (in.rc >= 0) {
         cmd = ToolsSend_IntList(&n, 1, VmdbReq_OnGuestAnswerText, path);
      }
   } else if (strcmp(op, "setTopWindowGroup") == 0 || strcmp(op, "requestWindowContents") == 0) {
      bool group = op[0] == 's';
      std::vector<int32_t> windows;
      in.Each(group ? "windows/#" : "#", [&](Inputs &e) { windows.push_back(e.Int("window")); });
      if (in.rc >= 0 && group && windows.size() > DISPLAY_LIST_MAX) {
         Log_Message("VMDBREQ: %s: %zu windows, at most %d.\n", opPath.c_str(), windows.size(),
                     DISPLAY_LIST_MAX);
         in.rc = VMDB_E_FAIL;
      }
      if (in.rc >= 0 && group) {
         cmd = ToolsSend_IntList(windows.data(), windows.size(), VmdbReq_OnGuestAnswerText, path);
      } else if (in.rc >= 0) {
         sent = ToolsSend_Encoded2(windows.data(), (uint32_t)windows.size(), VmdbReq_OnGuestAnswerText,
                                   path);
      }
   } else if (wordOp != nullptr) {
      int32_t n = in.Int("window");
      if (in.rc >= 0) {
         cmd = ToolsSend_WordInt(wordOp, n, VmdbReq_OnGuestAnswerText, path);
      }
   } else if (strcmp(op, "moveResizeWindow") == 0) {
      int32_t n = in.Int("window"), x = in.Int("x"), y = in.Int("y");
      int32_t w = in.Int("width"), h = in.Int("height");
      if (in.rc >= 0) {
         cmd = ToolsSend_Int5Args(n, x, y, w, h, VmdbReq_OnGuestTextAnswer, path);
      }
   } else if (strcmp(op, "setOptions") == 0) {
      int32_t mask = in.Int("featureMask");
      if (in.rc >= 0) {
         /* The sender has no completion: answered once it is queued. */
         XdrValues record = {mask, 0, {XDRMSG_VERSION, 0}};
         sent = ToolsSend_Encoded1(&record, mask, false) != nullptr;
         if (sent) {
            VmdbReq_AnswerCommandAt(path, VMDB_S_OK, nullptr);
            free(path);
         }
      }
   } else if (strcmp(op, "plenarConfirmOperation") == 0) {
      int32_t sequence = in.Int("sequence");
      int32_t window = in.Int("windowId");
      bool allow = in.Bool("allow");
      char details[65] = "";
      if (in.rc >= 0) {
         in.rc = Vmdb_Get(ctx, Join(in.in, "details").c_str(), details, sizeof details);
      }
      int32_t value = 0;
      if (in.rc >= 0 && (strlen(details) > 64 || !VmVmdb_ParseKeyword(details, &value))) {
         in.rc = VMDB_E_INVALID_ARG;
      }
      if (in.rc >= 0) {
         cmd = ToolsSend_Encoded3(sequence, window, value, allow ? 1 : 0, VmdbReq_OnGuestAnswerText, path);
      }
   } else {
      *known = false;
   }
   return Outcome(cmd != nullptr || sent, path, in.rc, VMDB_S_OK);
}

typedef VmdbError (*OperationFn)(VmdbCtx *ctx, const std::string &opPath, const char *op,
                                 bool *known);

/* The handler loop of both nodes. */
void
RunCommands(VmdbChange *changes, OperationFn operation)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      LogStep("no context for the guest commands", "", rc);
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr) {
         continue;
      }
      std::string opPath = VmdbCmd_TrimPath(c->path);
      bool known = false;
      rc = operation(ctx, opPath, c->value, &known);
      if (!known || rc >= 0) {
         continue;   /* sent (its completion answers), or no operation of this node */
      }
      LogStep("the guest command", opPath.c_str(), rc);
      VmdbReq_AnswerCommandAt(opPath.c_str(), rc, nullptr);
   }
   Vmdb_FreeCtx(ctx);
}

}  // namespace

VmdbError
VmdbReq_SetCheckedText(const char *node, const char *text, VmdbCtx *ctx)
{
   if (!Unicode_IsBufferValid(text, strlen(text), STRING_ENCODING_UTF8)) {
      char where[VMDB_PATH_SIZE] = "";
      (void)Vmdb_GetCurrentPath(ctx, where);
      Log_Message("VMDBREQ: %s%s: the guest's text is not UTF-8.\n", where, node);
      return VMDB_E_FAIL;
   }
   return Vmdb_Set(ctx, node, text);
}

void
VmdbReq_OnGuestCommand(void *, VmdbChange *changes)
{
   RunCommands(changes, GuestOperation);
}

void
VmdbReq_OnDisplayCommand(void *, VmdbChange *changes)
{
   RunCommands(changes, DisplayOperation);
}
