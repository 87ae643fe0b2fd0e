/*
 * toolsGuestInfo.cpp --
 *
 *    The guest requests that carry structured information, stored in the
 *    machine's VMDB tree: the guest information of slot 34 (texts, the
 *    binary interface and disk tables, the XDR interface table), and the
 *    XDR payloads of slots 64, 73, 74, 77, 81, 82 and 90. Tables are
 *    written inside one transaction on a clone of the service's context,
 *    so that readers see a whole table or the old one; every failure after
 *    the transaction began discards it.
 *
 *    The binary tables' text fields have fixed widths: each is copied up
 *    to its first NUL or its width and ended there, never read past its
 *    field; their bytes are stored as the guest gave them.
 */
#include "qor/tools/tools.h"

#include "misc/byteOrder.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/xdr/qorXdrMsg.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "unicode/unicode.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kPathMax = 1024;
constexpr int kKindMax = 9;

/* Binary interface table (kind 2) and disk table (kind 3). */
constexpr size_t kNicCountMax = 16;
constexpr size_t kNicEntrySize = 152;
constexpr size_t kNicTableSize = 4 + kNicCountMax * kNicEntrySize;   /* 2436 */
constexpr uint32_t kNicItemsMax = 8;
constexpr size_t kNicNameOffset = 4;
constexpr size_t kNicNameWidth = 19;
constexpr size_t kNicItemOffset = 23;
constexpr size_t kNicItemWidth = 16;
constexpr size_t kDiskRecordSize = 116;
constexpr size_t kDiskNameOffset = 16;
constexpr size_t kDiskNameWidth = 100;
/* Kind 8's payload must be longer than this. */
constexpr size_t kKind8Min = 111;
/* Kind 9's entry name and item texts: forced to end at these many bytes. */
constexpr size_t kGroupNameKept = 17;
constexpr size_t kEntryTextKept = 63;

const char *const kKindNodes[kKindMax + 1] = {
   nullptr,           TOOLS_INFO_DNS_NAME, TOOLS_INFO_NICS, TOOLS_INFO_DISKS, TOOLS_INFO_BUILD,
   TOOLS_INFO_OS_FULL, TOOLS_INFO_OS,      TOOLS_INFO_UPTIME, TOOLS_INFO_RESERVED, TOOLS_INFO_NICS,
};

/* A fixed-width text field: up to its first NUL or its width. */
std::string
FieldText(const uint8_t *field, size_t width)
{
   const char *text = reinterpret_cast<const char *>(field);
   return std::string(text, strnlen(text, width));
}

/* The path formatted into *out; false when it does not fit. */
bool
FormatPath(std::string *out, const char *fmt, ...)
{
   char buffer[kPathMax];
   va_list args;
   va_start(args, fmt);
   int n = vsnprintf(buffer, sizeof buffer, fmt, args);
   va_end(args);
   if (n < 0 || (size_t)n >= sizeof buffer) {
      return false;
   }
   out->assign(buffer, (size_t)n);
   return true;
}

/*
 * A transaction on a clone of the service's context; the destructor
 * discards what was not committed. The clone takes the context's
 * callback settings too: they carry the VM process's policy bypass,
 * without which the guest's nodes are not writable.
 */
class InfoTransaction {
public:
   InfoTransaction()
   {
      VmdbCtx *base = Tools_GetState()->ctx;
      if (base != nullptr && Vmdb_CloneCtx(base, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                                           &ctx_) < 0) {
         ctx_ = nullptr;
      }
   }
   ~InfoTransaction()
   {
      if (open_) {
         (void)Vmdb_EndTransaction(ctx_, false);
      }
      if (ctx_ != nullptr) {
         Vmdb_FreeCtx(ctx_);
      }
   }
   InfoTransaction(const InfoTransaction &) = delete;
   InfoTransaction &operator=(const InfoTransaction &) = delete;

   VmdbCtx *ctx() const { return ctx_; }
   bool Begin()
   {
      VmdbError rc = Vmdb_BeginTransaction(ctx_);
      open_ = rc >= 0;
      return Check(rc, "begin");
   }
   bool Commit()
   {
      open_ = false;
      return Check(Vmdb_EndTransaction(ctx_, true), "commit");
   }
   bool Set(const std::string &path, const std::string &value)
   {
      return Check(Vmdb_Set(ctx_, path.c_str(), value.c_str()), path.c_str());
   }
   bool SetInt64(const std::string &path, int64_t value)
   {
      return Check(Vmdb_SetInt64(ctx_, path.c_str(), value), path.c_str());
   }
   bool Unset(const std::string &path)
   {
      return Check(Vmdb_Unset(ctx_, path.c_str()), path.c_str());
   }
   /* A fresh element of the array pattern ("...#"), as a path ending in '/'. */
   bool NewElement(const std::string &pattern, std::string *element)
   {
      char index[VMDB_PATH_SIZE];
      if (!Check(Vmdb_NewArrayIndex(ctx_, pattern.c_str(), index), pattern.c_str())) {
         return false;
      }
      *element = index;
      if (element->empty() || element->back() != '/') {
         *element += "/";
      }
      return true;
   }
   static bool Check(VmdbError rc, const char *step)
   {
      if (rc < 0) {
         Log_Message("TOOLS: VMDB step %s: %s (%d).\n", step, Vmdb_GetErrorText(rc), rc);
         return false;
      }
      return true;
   }

private:
   VmdbCtx *ctx_ = nullptr;
   bool open_ = false;
};

bool
Reply(const char **reply, size_t *replyLength, const char *text, bool result)
{
   return Tools_SetReply(reply, replyLength, text, result);
}

/* Kind 2: the binary interface table. */
bool
StoreNicTable(InfoTransaction *tx, const std::string &node, const uint8_t *p, size_t length,
              const char **reply, size_t *replyLength)
{
   std::vector<ToolsNicEntry> table;
   if (!Tools_ParseNicTable(p, length, &table)) {
      return Reply(reply, replyLength, TOOLS_TEXT_BAD_TABLE, false);
   }
   if (!tx->Begin() || !tx->Unset(node)) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   for (size_t i = 0; i < table.size(); i++) {
      std::string path;
      if (!FormatPath(&path, TOOLS_INFO_NIC_NAME, TOOLS_INFO_BASE, TOOLS_INFO_NICS, (int)i) ||
          !tx->Set(path, table[i].name)) {
         return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
      }
      for (size_t j = 0; j < table[i].items.size(); j++) {
         if (!FormatPath(&path, TOOLS_INFO_NIC_ITEM, TOOLS_INFO_BASE, TOOLS_INFO_NICS, (int)i,
                         (int)j) ||
             !tx->Set(path, table[i].items[j])) {
            return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
         }
      }
   }
   if (!tx->Commit()) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   return Reply(reply, replyLength, "", true);
}

/* Kind 3: the binary disk table. */
bool
StoreDiskTable(InfoTransaction *tx, const std::string &node, const uint8_t *p, size_t length,
               const char **reply, size_t *replyLength)
{
   std::vector<ToolsDiskEntry> table;
   if (!Tools_ParseDiskTable(p, length, &table)) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   if (!tx->Begin() || !tx->Unset(node)) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   for (size_t i = 0; i < table.size(); i++) {
      std::string name, free_, total;
      if (!FormatPath(&name, TOOLS_INFO_DISK_NAME, TOOLS_INFO_BASE, TOOLS_INFO_DISKS, (int)i) ||
          !FormatPath(&free_, TOOLS_INFO_DISK_FREE, TOOLS_INFO_BASE, TOOLS_INFO_DISKS, (int)i) ||
          !FormatPath(&total, TOOLS_INFO_DISK_TOTAL, TOOLS_INFO_BASE, TOOLS_INFO_DISKS, (int)i) ||
          !tx->Set(name, table[i].name) || !tx->SetInt64(free_, table[i].first) ||
          !tx->SetInt64(total, table[i].second)) {
         return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
      }
   }
   if (!tx->Commit()) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   return Reply(reply, replyLength, "", true);
}

/* Kind 9: the interface table as XDR payload P1. */
bool
StoreEntryList(InfoTransaction *tx, const std::string &node, const uint8_t *p, size_t length,
               const char **reply, size_t *replyLength)
{
   xdrproc_t codec = XdrMsg_Codec(XdrMsg_EntryListV2);
   XdrEntryListV2 value{};
   if (!Xdr_DecodeBuffer(p, length, codec, &value) || value.body == nullptr) {
      Xdr_FreeValue(codec, &value);
      return Reply(reply, replyLength, TOOLS_TEXT_DECODE_FAILED, false);
   }
   bool ok = tx->Begin() && tx->Unset(node);
   for (u_int j = 0; ok && j < value.body->groupCount; j++) {
      const XdrEntryGroup &group = value.body->groups[j];
      std::string path;
      ok = FormatPath(&path, TOOLS_INFO_NIC_NAME, TOOLS_INFO_BASE, TOOLS_INFO_NICS, (int)j) &&
           tx->Set(path, std::string(group.label, strnlen(group.label, kGroupNameKept)));
      for (u_int k = 0; ok && k < group.entryCount; k++) {
         const XdrEntry &e = group.entries[k];
         std::string family, address, mask;
         ok = FormatPath(&family, TOOLS_INFO_NIC_FAMILY, TOOLS_INFO_BASE, TOOLS_INFO_NICS, (int)j,
                         (int)k) &&
              FormatPath(&address, TOOLS_INFO_NIC_ITEM, TOOLS_INFO_BASE, TOOLS_INFO_NICS, (int)j,
                         (int)k) &&
              FormatPath(&mask, TOOLS_INFO_NIC_MASK, TOOLS_INFO_BASE, TOOLS_INFO_NICS, (int)j,
                         (int)k) &&
              tx->SetInt64(family, e.id) &&
              tx->Set(address, std::string(e.name, strnlen(e.name, kEntryTextKept))) &&
              tx->Set(mask, std::string(e.value, strnlen(e.value, kEntryTextKept)));
      }
   }
   ok = ok && tx->Commit();
   Xdr_FreeValue(codec, &value);
   if (!ok) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   return Reply(reply, replyLength, "", true);
}

/* Kinds 1 and 4 to 7: one text node. */
bool
StoreText(InfoTransaction *tx, const std::string &node, const uint8_t *p, size_t length,
          const char **reply, size_t *replyLength)
{
   if (Vmdb_Exists(tx->ctx(), node.c_str()) == VMDB_E_NOT_FOUND) {
      return Reply(reply, replyLength, TOOLS_TEXT_UNKNOWN_NODE, false);
   }
   if (!Unicode_IsBufferValid(p, (UnicodeIndex)length, STRING_ENCODING_DEFAULT) ||
       memchr(p, '\0', length) != nullptr) {
      Log_Warning("TOOLS: the guest information for %s is no valid text.\n", node.c_str());
      return Reply(reply, replyLength, TOOLS_TEXT_INVALID_TEXT, false);
   }
   VmdbError rc = Vmdb_Set(tx->ctx(), node.c_str(),
                           std::string(reinterpret_cast<const char *>(p), length).c_str());
   if (rc < 0) {
      Log_Warning("TOOLS: the guest information for %s: %s (%d).\n", node.c_str(),
                  Vmdb_GetErrorText(rc), rc);
      return Reply(reply, replyLength, TOOLS_TEXT_STORE_FAILED, false);
   }
   return Reply(reply, replyLength, "", true);
}

/* The element of the array at base ("...#") whose child field equals text; "" when none. */
std::string
FindElement(VmdbCtx *ctx, const std::string &pattern, const char *field, const std::string &text)
{
   char child[VMDB_PATH_SIZE];
   std::string current = pattern + "/";
   while (Vmdb_GetNextSibling(ctx, current.c_str(), child) == VMDB_S_OK) {
      current = child;
      if (current.empty() || current.back() != '/') {
         current += "/";
      }
      char *value = nullptr;
      bool match = Vmdb_GetAlloc(ctx, nullptr, (current + field).c_str(), &value) >= 0 &&
                   value != nullptr && text == value;
      free(value);
      if (match) {
         return current;
      }
   }
   return "";
}

}  // namespace

bool
Tools_ParseNicTable(const uint8_t *p, size_t length, std::vector<ToolsNicEntry> *out)
{
   out->clear();
   uint32_t count = length >= 4 ? ByteOrder_GetLE32(p) : 0;
   bool valid = length >= kNicTableSize && count <= kNicCountMax;
   for (uint32_t i = 0; valid && i < count; i++) {
      valid = ByteOrder_GetLE32(p + 4 + i * kNicEntrySize) <= kNicItemsMax;
   }
   if (!valid) {
      return false;
   }
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *entry = p + 4 + i * kNicEntrySize;
      ToolsNicEntry nic;
      nic.name = FieldText(entry + kNicNameOffset, kNicNameWidth);
      for (uint32_t j = 0; j < ByteOrder_GetLE32(entry); j++) {
         nic.items.push_back(FieldText(entry + kNicItemOffset + j * kNicItemWidth, kNicItemWidth));
      }
      out->push_back(std::move(nic));
   }
   return true;
}

bool
Tools_ParseDiskTable(const uint8_t *p, size_t length, std::vector<ToolsDiskEntry> *out)
{
   out->clear();
   size_t count = length >= 1 ? p[0] : 0;
   if (length < 1 || length < 1 + count * kDiskRecordSize) {
      return false;
   }
   for (size_t i = 0; i < count; i++) {
      const uint8_t *record = p + 1 + i * kDiskRecordSize;
      out->push_back(ToolsDiskEntry{FieldText(record + kDiskNameOffset, kDiskNameWidth),
                                    (int64_t)ByteOrder_GetLE64(record),
                                    (int64_t)ByteOrder_GetLE64(record + 8)});
   }
   return true;
}

TOOLS_HANDLER(ToolsCmd_GuestInfo)
{
   (void)data, (void)channel;
   if (argLength <= 4) {
      return Reply(reply, replyLength, TOOLS_TEXT_TOO_SHORT, false);
   }
   const char *second = static_cast<const char *>(memchr(arg + 1, arg[0], argLength - 1));
   if (second == nullptr) {
      return Reply(reply, replyLength, TOOLS_TEXT_MALFORMED, false);
   }
   std::string kindText(arg + 1, (size_t)(second - arg - 1));
   char *end = nullptr;
   long kind = strtol(kindText.c_str(), &end, 10);
   if (kindText.empty() || *end != '\0' || kind < 1 || kind > kKindMax) {
      return Reply(reply, replyLength, TOOLS_TEXT_BAD_KIND, false);
   }
   const uint8_t *payload = reinterpret_cast<const uint8_t *>(second + 1);
   size_t payloadLength = argLength - (size_t)(second + 1 - arg);

   std::string node;
   if (!FormatPath(&node, "%s%s", kind == 7 ? TOOLS_INFO_BASE2 : TOOLS_INFO_BASE,
                   kKindNodes[kind])) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   InfoTransaction tx;
   if (tx.ctx() == nullptr) {
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   switch (kind) {
   case 2:
      return StoreNicTable(&tx, node, payload, payloadLength, reply, replyLength);
   case 3:
      return StoreDiskTable(&tx, node, payload, payloadLength, reply, replyLength);
   case 9:
      return StoreEntryList(&tx, node, payload, payloadLength, reply, replyLength);
   case 8:
      return payloadLength > kKind8Min ? Reply(reply, replyLength, "", true)
                                       : Reply(reply, replyLength, TOOLS_TEXT_TOO_SHORT, false);
   default:
      return StoreText(&tx, node, payload, payloadLength, reply, replyLength);
   }
}

TOOLS_HANDLER(ToolsCmd_SetEncodedFlag)
{
   (void)data, (void)channel;
   XdrCharInlineV1 value{};
   if (!ToolsDecodeArg(XdrMsg_CharInlineV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   VmdbCtx *ctx = Tools_GetState()->ctx;
   VmdbError rc = ctx != nullptr ? Vmdb_SetBool(ctx, TOOLS_PATH_ENCODED_FLAG, value.value != 0)
                                 : VMDB_E_NULL;
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_CharInlineV1), &value);
   if (rc < 0) {
      Log_Message("TOOLS: %s: %s (%d).\n", TOOLS_PATH_ENCODED_FLAG, Vmdb_GetErrorText(rc), rc);
      return Reply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   return Reply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_PublishTextList)
{
   (void)data, (void)channel;
   if (argLength == 0) {
      return VmVmdb_SetGuestTextList(nullptr, 0) ? Reply(reply, replyLength, "", true)
                                                 : ToolsFail(TOOLS_CMD_TEXT_LIST, reply,
                                                             replyLength);
   }
   XdrTextListV1 value{};
   if (!ToolsDecodeArg(XdrMsg_TextListV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   bool ok = VmVmdb_SetGuestTextList(value.body != nullptr ? value.body->texts : nullptr,
                                     value.body != nullptr ? (int)value.body->count : 0);
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_TextListV1), &value);
   return ok ? Reply(reply, replyLength, "", true)
             : ToolsFail(TOOLS_CMD_TEXT_LIST, reply, replyLength);
}

TOOLS_HANDLER(ToolsCmd_PublishEncodedBool)
{
   (void)data, (void)channel;
   XdrCharV1 value{};
   if (!ToolsDecodeArg(XdrMsg_CharV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   bool ok = value.body != nullptr &&
             VmVmdb_SetGuestBool(VMVMDB_GUEST_TRASH_EMPTY, *value.body != 0);
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_CharV1), &value);
   return ok ? Reply(reply, replyLength, "", true)
             : Reply(reply, replyLength, TOOLS_TEXT_PUBLISH_FAILED, false);
}

TOOLS_HANDLER(ToolsCmd_PublishEncodedRecord)
{
   (void)data, (void)channel;
   XdrRecordV1 value{};
   if (!ToolsDecodeArg(XdrMsg_RecordV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   bool ok = false;
   if (value.body != nullptr && value.body->name != nullptr) {
      const XdrRecord &r = *value.body;
      VmVmdbGuestRecord record{};
      record.key = r.name;
      record.height = r.first;
      record.width = r.second;
      record.size = (int32_t)r.dataLength;
      record.data = r.data;
      record.text = r.text1;
      record.text2 = r.text2;
      record.flags = (r.dataLength > 0 ? VMVMDB_RECORD_IMAGE : 0) |
                     (r.text1 != nullptr ? VMVMDB_RECORD_TEXT : 0) |
                     (r.text2 != nullptr ? VMVMDB_RECORD_TEXT2 : 0);
      switch (r.kind) {
      case 1:
         ok = VmVmdb_AddGuestRecord(&record);
         break;
      case 2:
         ok = VmVmdb_UpdateGuestRecord(&record);
         break;
      case 3:
         ok = VmVmdb_RemoveGuestRecord(&record);
         break;
      default:
         Log_Message("TOOLS: a guest record of kind %d.\n", r.kind);
         break;
      }
   }
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_RecordV1), &value);
   return ok ? Reply(reply, replyLength, "", true)
             : Reply(reply, replyLength, TOOLS_TEXT_PUBLISH_FAILED, false);
}

TOOLS_HANDLER(ToolsCmd_AppendTriple)
{
   (void)data, (void)channel;
   XdrValuesV1 value{};
   if (!ToolsDecodeArg(XdrMsg_ValuesV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   bool ok = value.body != nullptr &&
             VmVmdb_AppendGuestTriple(value.body->first, value.body->second,
                                      value.body->third.value);
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_ValuesV1), &value);
   return ok ? Reply(reply, replyLength, "", true)
             : ToolsFail(TOOLS_CMD_TRIPLE, reply, replyLength);
}

TOOLS_HANDLER(ToolsCmd_MergeEntries)
{
   (void)data, (void)channel;
   XdrPropertyList value{};
   if (!ToolsDecodeArg(XdrMsg_PropertyList, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   InfoTransaction tx;
   bool ok = tx.ctx() != nullptr;
   const std::string array = TOOLS_PATH_MERGED "#";
   for (u_int i = 0; ok && i < value.count; i++) {
      const XdrProperty &p = value.properties[i];
      const std::string name = p.key != nullptr ? p.key : "";
      const std::string key = p.value1 != nullptr ? p.value1 : "";
      const std::string text = p.value2 != nullptr ? p.value2 : "";
      std::string element = FindElement(tx.ctx(), array, "name", name);
      ok = tx.Begin();
      if (ok && element.empty()) {
         ok = tx.NewElement(array, &element) && tx.Set(element + "name", name);
      }
      std::string item;
      if (ok && FindElement(tx.ctx(), element + "item/#", "key", key).empty()) {
         ok = tx.NewElement(element + "item/#", &item) && tx.Set(item + "key", key) &&
              tx.Set(item + "value", text);
      }
      ok = ok && tx.Commit();
   }
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_PropertyList), &value);
   return ok ? Reply(reply, replyLength, "", true)
             : ToolsFail(TOOLS_CMD_ENCODED_ARRAY, reply, replyLength);
}

TOOLS_HANDLER(ToolsCmd_AddNamedList)
{
   (void)data, (void)channel;
   if (!Config_GetBool(false, "%s", TOOLS_SETTING_NAMED_LISTS)) {
      return Reply(reply, replyLength, TOOLS_TEXT_NOT_ALLOWED, false);
   }
   XdrScriptV1 value{};
   if (!ToolsDecodeArg(XdrMsg_ScriptV1, arg, argLength, &value, reply, replyLength)) {
      return false;
   }
   InfoTransaction tx;
   bool ok = value.body != nullptr && tx.ctx() != nullptr && tx.Begin();
   std::string element;
   ok = ok && tx.NewElement(TOOLS_PATH_NAMED_LISTS "#", &element);
   if (ok) {
      const XdrScript &s = *value.body;
      Log_Message("TOOLS: named list %s: first \"%s\", second \"%s\".\n", element.c_str(),
                  s.text1 != nullptr ? s.text1 : "", s.text2 != nullptr ? s.text2 : "");
      ok = tx.Set(element + "first", s.text1 != nullptr ? s.text1 : "") &&
           tx.Set(element + "second", s.text2 != nullptr ? s.text2 : "");
      for (u_int i = 0; ok && i < s.lineCount; i++) {
         std::string item;
         const char *line = s.lines[i] != nullptr ? s.lines[i] : "";
         Log_Message("TOOLS: named list %s: text \"%s\".\n", element.c_str(), line);
         ok = tx.NewElement(element + "list/#", &item) && tx.Set(item + "text", line);
      }
   }
   ok = ok && tx.Commit();
   Xdr_FreeValue(XdrMsg_Codec(XdrMsg_ScriptV1), &value);
   return ok ? Reply(reply, replyLength, "", true)
             : ToolsFail(TOOLS_CMD_ENCODED_ENTRY, reply, replyLength);
}
