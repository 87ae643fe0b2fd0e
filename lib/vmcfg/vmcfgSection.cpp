/*
 * vmcfgSection.cpp --
 *
 *    What the section steps share: settings tables translated row by row
 *    in either direction, and the bookkeeping of device elements (their
 *    names, common fields, removable-media flags and presence keys).
 */
#include "vmcfg/vmcfgInt.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "misc/panic.h"

VmCfgText::~VmCfgText()
{
   free(p);
}

/* The key of pattern with stem: pattern itself, or made in *buffer when it holds "%s". */
static const char *
KeyWithStem(const char *pattern, const char *stem, std::string *buffer)
{
   const char *at = strstr(pattern, "%s");
   if (at == nullptr) {
      return pattern;
   }
   buffer->assign(pattern, (size_t)(at - pattern));
   *buffer += stem != nullptr ? stem : "";
   *buffer += at + 2;
   return buffer->c_str();
}

std::string
VmCfgKey(const char *pattern, const char *stem)
{
   std::string key;
   const char *text = KeyWithStem(pattern, stem, &key);
   return text == pattern ? std::string(pattern) : key;
}

std::string
VmCfgNode(const std::string &base, const char *node)
{
   std::string path(base);
   if (!path.empty() && path.back() != '/') {
      path += '/';
   }
   return path + node;
}

bool
VmCfgKeyTrue(const VmCfgDictOps *ops, const std::string &key, bool defaultValue)
{
   return ops->getBool(ops->dictionary, defaultValue, key.c_str());
}

std::string
VmCfgKeyText(const VmCfgDictOps *ops, const std::string &key, const char *defaultValue,
             bool *has)
{
   VmCfgText value(ops->getString(ops->dictionary, defaultValue, key.c_str()));
   if (value.p == nullptr && defaultValue != nullptr) {
      MEM_ALLOC_PANIC();
   }
   if (has != nullptr) {
      *has = value.p != nullptr;
   }
   return value.c_str();
}

VmdbError
VmCfgReadNode(VmdbCtx *ctx, const std::string &path, std::string *text, bool *has)
{
   VmCfgText value;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value.p);
   if (err < 0) {
      return err;
   }
   *text = value.c_str();
   if (has != nullptr) {
      *has = value.p != nullptr;
   }
   return VMDB_S_OK;
}

namespace {

/*
 * The key and node of each row of a table, made in buffers that serve
 * the whole table: the node is base with the row's node name in place of
 * the previous one, the key the row's pattern itself unless it holds
 * "%s".
 */
class RowNames {
public:
   RowNames(const std::string &base, const char *stem) : node_(base), stem_(stem)
   {
      if (!node_.empty() && node_.back() != '/') {
         node_ += '/';
      }
      baseLength_ = node_.size();
   }

   void Take(const VmCfgRow &r)
   {
      node_.resize(baseLength_);
      node_ += r.node;
      keyText_ = KeyWithStem(r.key, stem_, &key_);
   }

   const char *Key() const { return keyText_; }
   const char *Node() const { return node_.c_str(); }

private:
   std::string node_;
   size_t baseLength_ = 0;
   const char *stem_;
   std::string key_;
   const char *keyText_ = "";
};

}  // namespace

VmdbError
VmCfgRowsToTree(const VmCfgReadArgs *a, const std::string &base, const char *stem,
                const VmCfgRow *rows, size_t count)
{
   RowNames names(base, stem);
   for (size_t i = 0; i < count; i++) {
      const VmCfgRow &r = rows[i];
      if ((r.flags & VMCFG_ROW_WRITE_ONLY) != 0) {
         continue;
      }
      names.Take(r);
      const char *key = names.Key();
      const char *node = names.Node();
      VmdbError err = VMDB_S_OK;
      switch (r.type) {
      case VMCFG_ROW_STRING:
         err = VmCfg_KeyToNodeString(a->ctx, node, a->ops, key, r.text);
         break;
      case VMCFG_ROW_STRING_DEFAULT: {
         VmCfgText value(a->ops->getStringDefault(a->ops->dictionary, r.text, key));
         err = VmCfg_SetTreeString(a->ctx, node, value.p);
         break;
      }
      case VMCFG_ROW_BOOL:
         err = VmCfg_KeyToNodeBool(a->ctx, node, a->ops, key, r.number != 0);
         break;
      case VMCFG_ROW_BOOL_DEFAULT:
         err = VmCfg_KeyToNodeBoolDefault(a->ctx, node, a->ops, key, r.number != 0);
         break;
      case VMCFG_ROW_LONG:
         err = VmCfg_KeyToNodeLong(a->ctx, node, a->ops, key, r.number);
         break;
      case VMCFG_ROW_CHOICE:
         err = VmCfg_KeyToNodeChoice(a->ctx, node, a->ops, key, r.text, r.map);
         break;
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgRowsToDict(const VmCfgWriteArgs *a, const std::string &base, const char *stem,
                const VmCfgRow *rows, size_t count)
{
   RowNames names(base, stem);
   for (size_t i = 0; i < count; i++) {
      const VmCfgRow &r = rows[i];
      if ((r.flags & VMCFG_ROW_READ_ONLY) != 0) {
         continue;
      }
      names.Take(r);
      const char *k = names.Key();
      const char *n = names.Node();
      VmdbError err = VMDB_S_OK;
      switch (r.type) {
      case VMCFG_ROW_STRING:
         err = VmCfg_NodeToKeyString(a->ctx, n, a->ops, k, r.text, a->changed);
         break;
      case VMCFG_ROW_STRING_DEFAULT:
         err = VmCfg_NodeToKeyStringDefault(a->ctx, n, a->ops, k, r.text, a->changed);
         break;
      case VMCFG_ROW_BOOL:
         err = VmCfg_NodeToKeyBool(a->ctx, n, a->ops, k, r.number != 0, a->changed);
         break;
      case VMCFG_ROW_BOOL_DEFAULT:
         err = VmCfg_NodeToKeyBoolDefault(a->ctx, n, a->ops, k, r.number != 0, a->changed);
         break;
      case VMCFG_ROW_LONG:
         err = VmCfg_NodeToKeyLong(a->ctx, n, a->ops, k, r.number, a->changed);
         break;
      case VMCFG_ROW_CHOICE:
         err = VmCfgNodeToKeyHeldChoice(a->ctx, n, a->ops, k, r.text, r.map, a->changed);
         break;
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Device elements
 *----------------------------------------------------------------------
 */

/* The removable-media flags: node below "media/removable", key suffix. */
static const VmCfgRow kRemovableRows[] = {
   {VMCFG_ROW_BOOL, "%s.startConnected", "startConnected", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_BOOL, "%s.allowGuestConnectionControl", "allowGuestConnectionControl", nullptr, 1,
    nullptr, 0},
};

VmdbError
VmCfgBeginDevice(VmCfgReadArgs *a, const VmCfgDeviceInfo &info, std::string *element)
{
   std::string name = "dev/#_";
   for (const char *p = info.stem; *p != '\0'; p++) {
      name += *p == ':' ? '_' : *p;
   }
   a->createdDevices->insert(name);
   *element = name + "/";
   VmdbCtx *ctx = a->ctx;
   VmdbError err = VmCfg_SetTreeBool(ctx, VmCfgNode(*element, "present").c_str(), true);
   if (err >= 0) {
      err = VmCfg_SetTreeInt(ctx, VmCfgNode(*element, "ix").c_str(), info.ix);
   }
   if (err >= 0) {
      err = VmCfg_SetTreeString(ctx, VmCfgNode(*element, "name").c_str(), info.name.c_str());
   }
   if (err >= 0) {
      err = VmCfg_SetTreeString(ctx, VmCfgNode(*element, "key").c_str(), info.stem);
   }
   if (err >= 0) {
      err = VmCfg_SetTreeString(ctx, VmCfgNode(*element, "class").c_str(), info.className);
   }
   if (err >= 0) {
      err = VmCfg_SetTreeString(ctx, VmCfgNode(*element, "media").c_str(),
                                info.removable ? "removable" : "fixed");
   }
   if (err >= 0 && info.removable) {
      err = VmCfgRowsToTree(a, *element + "media/removable/", info.stem, kRemovableRows, 2);
   }
   return err;
}

VmdbError
VmCfgFindDevice(const VmCfgWriteArgs *a, const char *className, const int32_t *bus,
                const int32_t *index, const char *presenceKey, bool presenceDefault,
                std::string *element, bool *present)
{
   char path[VMDB_PATH_SIZE];
   element->clear();
   *present = false;
   VmdbError err = a->devices != nullptr
                      ? a->devices->Find(className, bus, index, path)
                      : VmdbVmCfgUtil_FindDevice(a->ctx, className, bus, index, path);
   if (err < 0) {
      return err;
   }
   if (err == VMDB_S_OK) {
      *element = path;
      if (element->back() != '/') {
         *element += '/';
      }
      err = Vmdb_GetBool(a->ctx, VmCfgNode(*element, "present").c_str(), present);
      if (err < 0) {
         return err;
      }
   }
   if (presenceKey != nullptr) {
      return VmCfg_SetDictBool(a->ops, presenceKey, presenceDefault, *present, a->changed);
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgWriteMedia(const VmCfgWriteArgs *a, const std::string &element, const char *stem,
                bool removable)
{
   VmdbError err = VmCfg_SetTreeString(a->ctx, VmCfgNode(element, "media").c_str(),
                                       removable ? "removable" : "fixed");
   if (err >= 0 && removable) {
      err = VmCfgRowsToDict(a, element + "media/removable/", stem, kRemovableRows, 2);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Numbered lists
 *----------------------------------------------------------------------
 */

VmdbError
VmCfgListElements(VmdbCtx *ctx, const std::string &arrayPath, std::vector<std::string> *elements)
{
   char element[VMDB_PATH_SIZE];
   elements->clear();
   VmdbError err = Vmdb_GetNextSibling(ctx, arrayPath.c_str(), element);
   while (err == VMDB_S_OK) {
      std::string path(element);
      if (path.back() != '/') {
         path += '/';
      }
      elements->push_back(path);
      err = Vmdb_GetNextSibling(ctx, element, element);
   }
   /*
    * Siblings come in byte order ("#10" before "#2"); a list is written
    * back in its numbered order, elements under other names after it.
    */
   auto order = [](const std::string &element) {
      long n = VmCfgElementNumber(element);
      return n < 0 ? LONG_MAX : n;
   };
   std::stable_sort(elements->begin(), elements->end(),
                    [&](const std::string &x, const std::string &y) { return order(x) < order(y); });
   return err < 0 ? err : VMDB_S_OK;
}

std::string
VmCfgHexElement(const char *array, int i)
{
   char name[32];
   snprintf(name, sizeof name, "#%x/", (unsigned)i);
   return std::string(array) + name;
}

long
VmCfgElementNumber(const std::string &element)
{
   /* An element named "#" and 1 to 7 hex digits has that number; any other has none. */
   std::string name(element);
   while (!name.empty() && name.back() == '/') {
      name.pop_back();
   }
   name = name.substr(name.rfind('/') + 1);
   if (name.size() < 2 || name.size() > 8 || name[0] != '#') {
      return -1;
   }
   for (size_t i = 1; i < name.size(); i++) {
      if (!isxdigit((unsigned char)name[i])) {
         return -1;
      }
   }
   return strtol(name.c_str() + 1, nullptr, 16);
}

namespace {
struct GroupScan {
   const char *prefix;
   size_t prefixLength;
   int from;
   int only;   /* -1: every group from `from` on */
   std::vector<std::string> keys;
};

void
CollectGroupKey(const char *key, const char *, int, void *data)
{
   GroupScan *scan = static_cast<GroupScan *>(data);
   if (strncasecmp(key, scan->prefix, scan->prefixLength) != 0) {
      return;
   }
   const char *p = key + scan->prefixLength;
   char *end = nullptr;
   if (!isdigit((unsigned char)*p)) {
      return;
   }
   long n = strtol(p, &end, 10);
   if (*end != '.') {
      return;
   }
   if (scan->only >= 0 ? n == scan->only : n >= scan->from) {
      scan->keys.push_back(key);
   }
}

void
RemoveGroups(const VmCfgWriteArgs *a, GroupScan *scan)
{
   a->ops->iterate(a->ops->dictionary, CollectGroupKey, scan, false);
   for (const std::string &key : scan->keys) {
      a->ops->unset(a->ops->dictionary, key.c_str());
      *a->changed = 1;
   }
}
}  // namespace

void
VmCfgRemoveKeyGroup(const VmCfgWriteArgs *a, const char *prefix, int n)
{
   GroupScan scan = {prefix, strlen(prefix), 0, n, {}};
   RemoveGroups(a, &scan);
}

void
VmCfgRemoveKeyGroupsFrom(const VmCfgWriteArgs *a, const char *prefix, int count)
{
   GroupScan scan = {prefix, strlen(prefix), count, -1, {}};
   RemoveGroups(a, &scan);
}
