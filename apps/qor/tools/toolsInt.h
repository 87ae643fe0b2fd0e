/*
 * toolsInt.h --
 *
 *    What the files of the guest tools service share: the request
 *    handlers the command table of tools.cpp registers, the argument
 *    helpers every handler uses, and the guest values the state word's
 *    reset clears.
 */
#pragma once

#include "qor/guestrpc/namedCmd.h"
#include "qor/xdr/qorXdrMsg.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsConst.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* A guest request handler (qor/guestrpc/namedCmd.h's NamedCmdFn). */
#define TOOLS_HANDLER(name)                                                                 \
   bool name(void *data, int channel, const char *arg, size_t argLength, const char **reply, \
             size_t *replyLength)

/*
 * The shared argument rules. Each returns true when the handler must stop
 * and has stored its failure reply: ToolsRefuseArgs when an argument is
 * present, ToolsNeedArgs when none is.
 */
bool ToolsRefuseArgs(size_t argLength, const char **reply, size_t *replyLength);
bool ToolsNeedArgs(size_t argLength, const char **reply, size_t *replyLength);

/*
 * The next integer token of arg at *position (signed, or unsigned when
 * isUnsigned); false after logging the command and the argument.
 */
bool ToolsReadInt(const char *command, const char *arg, size_t *position, bool isUnsigned,
                  int64_t *value);

/* Logs the failed action of command and replies the failed text with false. */
bool ToolsFail(const char *command, const char **reply, size_t *replyLength);

/* The two fixed guest values that the reset of a zero state word clears, and the capabilities. */
bool ToolsPublishSharedFolders(bool value);   /* slot 54 */
bool ToolsPublishShutdownUpgrade(bool value); /* slot 61 */
void ToolsResetGuestValues(void);

/* The handlers of the state word (toolsState.cpp). */
TOOLS_HANDLER(ToolsCmd_SetBasicCap);
TOOLS_HANDLER(ToolsCmd_SetFullCap);
TOOLS_HANDLER(ToolsCmd_SetReportAll);
TOOLS_HANDLER(ToolsCmd_SetReady);

/* Publish and query (toolsPublish.cpp). */
TOOLS_HANDLER(ToolsCmd_PublishBool);
TOOLS_HANDLER(ToolsCmd_PublishBoolAndConfig);
TOOLS_HANDLER(ToolsCmd_PublishCapLevel);
TOOLS_HANDLER(ToolsCmd_PublishPair);
TOOLS_HANDLER(ToolsCmd_PublishListenerBool);
TOOLS_HANDLER(ToolsCmd_SetListenerFlag);
TOOLS_HANDLER(ToolsCmd_SetCapabilities);
TOOLS_HANDLER(ToolsCmd_StoreInt);
TOOLS_HANDLER(ToolsCmd_StoreText);
TOOLS_HANDLER(ToolsCmd_Notify);
TOOLS_HANDLER(ToolsCmd_CountEvent);
TOOLS_HANDLER(ToolsCmd_LogToVmdb);
TOOLS_HANDLER(ToolsCmd_ReportStage);
TOOLS_HANDLER(ToolsCmd_QueryBool);
TOOLS_HANDLER(ToolsCmd_QueryTrue);
TOOLS_HANDLER(ToolsCmd_QueryUnmanaged);
TOOLS_HANDLER(ToolsCmd_QueryFixed);
TOOLS_HANDLER(ToolsCmd_Disabled);
TOOLS_HANDLER(ToolsCmd_Ack);
TOOLS_HANDLER(ToolsCmd_SetFixedFlag);
TOOLS_HANDLER(ToolsCmd_Passthrough);
TOOLS_HANDLER(ToolsCmd_StoreListener);

/* Options (toolsOption.cpp). */
TOOLS_HANDLER(ToolsCmd_AnnounceListener);
TOOLS_HANDLER(ToolsCmd_SetOption);

/* The handlers of the later parts: versions (toolsLater.cpp), updates, information, uploads. */
TOOLS_HANDLER(ToolsCmd_PowerOpDone);
TOOLS_HANDLER(ToolsCmd_SetVersion);
TOOLS_HANDLER(ToolsCmd_QueryOfferedVersion);
TOOLS_HANDLER(ToolsCmd_QueryUpgradeOffered);
TOOLS_HANDLER(ToolsCmd_GuestInfo);
TOOLS_HANDLER(ToolsCmd_PushUpdate);
TOOLS_HANDLER(ToolsCmd_PublishTextList);
TOOLS_HANDLER(ToolsCmd_PublishEncodedBool);
TOOLS_HANDLER(ToolsCmd_PublishEncodedRecord);
TOOLS_HANDLER(ToolsCmd_SetEncodedFlag);
TOOLS_HANDLER(ToolsCmd_MergeEntries);
TOOLS_HANDLER(ToolsCmd_AddNamedList);
TOOLS_HANDLER(ToolsCmd_AppendTriple);
TOOLS_HANDLER(ToolsCmd_TransferBegin);
TOOLS_HANDLER(ToolsCmd_TransferChunk);
TOOLS_HANDLER(ToolsCmd_TransferEnd);

/*
 * The binary tables of guest information: the interface table (kind 2:
 * a count of at most 16, then 16 entries of 152 bytes, each a sub-count of
 * at most 8, a 19-byte name and 16-byte sub-items) and the disk table
 * (kind 3: an 8-bit count, then records of 116 bytes: two 64-bit numbers
 * and a 100-byte name), little-endian. Each text is cut at its first NUL
 * or its field's width. False for a table that breaks those bounds.
 */
struct ToolsNicEntry {
   std::string name;
   std::vector<std::string> items;
};
struct ToolsDiskEntry {
   std::string name;
   int64_t first;
   int64_t second;
};
bool Tools_ParseNicTable(const uint8_t *p, size_t length, std::vector<ToolsNicEntry> *out);
bool Tools_ParseDiskTable(const uint8_t *p, size_t length, std::vector<ToolsDiskEntry> *out);

/*
 * Decodes the handler's argument with an XDR codec into *value (zeroed by
 * the caller): false after replying the missing argument or the decode
 * failed text. The caller frees a decoded value with Xdr_FreeValue.
 */
template <typename T>
bool
ToolsDecodeArg(bool_t (*proc)(XDR *, T *), const char *arg, size_t argLength, T *value,
               const char **reply, size_t *replyLength)
{
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   if (!Xdr_DecodeBuffer(arg, argLength, XdrMsg_Codec(proc), value)) {
      Tools_SetReply(reply, replyLength, TOOLS_TEXT_DECODE_FAILED, false);
      return false;
   }
   return true;
}

/* Frees an unfinished upload of slots 92-94 (Tools_Exit). */
void Tools_ForgetUpload(void);

/* Tests: the path of callback 0-2 of Tools_InitVmdb (NULL: the usual one). */
void ToolsSetCallbackPath(int which, const char *path);

/* The passthrough device's command buffer. */
struct DeviceCmdBuffer;
DeviceCmdBuffer *ToolsGetPassthroughBuffer(void);
