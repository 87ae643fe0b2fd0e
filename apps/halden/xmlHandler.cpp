/*
 * xmlHandler.cpp --
 *
 *    The XML document wrapper over libxml2 (see xmlHandler.h).
 */
#include "halden/xmlHandler.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include "halden/utf8Text.h"
#include "halden/utils.h"
#include "platform/platFile.h"
#include "platform/platFileOps.h"
#include "platform/platPath.h"

namespace {

const xmlChar *
Xml(const std::string &text)
{
   return reinterpret_cast<const xmlChar *>(text.c_str());
}

std::string
Utf8(const std::u16string &text)
{
   return PlatCom_BstrToUtf8(text.c_str());
}

std::u16string
Wide(const xmlChar *text)
{
   return PlatCom_Utf16FromUtf8(reinterpret_cast<const char *>(text));
}

/*
 * Equal with ASCII letters folded, as the C locale's wide compare folds
 * them. Compared in UTF-8, where folding ASCII letters alone is the same.
 */
bool
EqualNoCase(const char *a, const char *b)
{
   for (;; a++, b++) {
      char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
      char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
      if (x != y) {
         return false;
      }
      if (x == '\0') {
         return true;
      }
   }
}

/* The node name as the DOM gives it: the tag, or "#text", "#comment" ... */
const char *
NodeName(const XmlNode *node)
{
   switch (node->type) {
   case XML_ELEMENT_NODE:
      return reinterpret_cast<const char *>(node->name);
   case XML_TEXT_NODE:
      return "#text";
   case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
   case XML_COMMENT_NODE:
      return "#comment";
   default:
      return node->name != nullptr ? reinterpret_cast<const char *>(node->name) : "";
   }
}

/* The document's serialization: UTF-8, no declaration, no indentation. */
bool
Serialize(xmlDoc *doc, std::string *out)
{
   xmlBuffer *buffer = xmlBufferCreate();
   if (buffer == nullptr) {
      return false;
   }
   xmlSaveCtxt *save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL);
   bool ok = save != nullptr;
   for (XmlNode *node = doc->children; ok && node != nullptr; node = node->next) {
      ok = xmlSaveTree(save, node) >= 0;
   }
   if (save != nullptr && xmlSaveClose(save) < 0) {
      ok = false;
   }
   if (ok) {
      out->assign(reinterpret_cast<const char *>(xmlBufferContent(buffer)),
                  static_cast<size_t>(xmlBufferLength(buffer)));
   }
   xmlBufferFree(buffer);
   return ok;
}

/* Writes bytes to a new file beside path, then puts it in path's place. */
bool
ReplaceFile(const std::string &path, const std::string &bytes)
{
   std::string temp = path + ".new";
   PlatFile *file = PlatFile_Create(temp.c_str(), PLAT_GENERIC_WRITE, 0, PLAT_CREATE_ALWAYS, 0);
   if (file == nullptr) {
      return false;
   }
   uint32_t done = 0;
   bool written = PlatFile_Write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &done) &&
                  done == bytes.size() && PlatFile_Flush(file);
   bool closed = PlatFile_Close(file);
   if (!written || !closed || !PlatFileOps_MoveReplace(temp.c_str(), path.c_str())) {
      PlatFile_Delete(temp.c_str());
      return false;
   }
   return true;
}

}  // namespace

CXMLHandler::~CXMLHandler()
{
   ReleaseDocument();
}

void
CXMLHandler::ReleaseDocument()
{
   if (m_pDoc != nullptr) {
      xmlFreeDoc(m_pDoc);
      m_pDoc = nullptr;
   }
}

HRESULT
CXMLHandler::CreateDocument()
{
   xmlDoc *pDoc = xmlNewDoc(BAD_CAST "1.0");
   if (!HALDEN_CHECK_AS(pDoc != nullptr, "xmlNewDoc(BAD_CAST \"1.0\")")) {
      return E_FAIL;
   }
   ReleaseDocument();
   m_pDoc = pDoc;
   return S_OK;
}

HRESULT
CXMLHandler::CreateRootNode(const std::u16string &tag, XmlNode **ppElement)
{
   if (!HALDEN_CHECK(ppElement) || !HALDEN_CHECK(!*ppElement)) {
      return E_FAIL;
   }
   if (m_pDoc == nullptr && HALDEN_CALL(CreateDocument()) != S_OK) {
      return E_FAIL;
   }
   std::string name = Utf8(tag);
   *ppElement = xmlNewDocNode(m_pDoc, nullptr, Xml(name), nullptr);
   if (!HALDEN_CHECK_AS(*ppElement != nullptr, "xmlNewDocNode(m_pDoc, NULL, name, NULL)")) {
      return E_FAIL;
   }
   /* A document has one root: a second one is not appended. */
   if (!HALDEN_CHECK_AS(xmlDocGetRootElement(m_pDoc) == nullptr,
                        "xmlDocSetRootElement(m_pDoc, *ppElement)")) {
      xmlFreeNode(*ppElement);
      *ppElement = nullptr;
      return E_FAIL;
   }
   xmlDocSetRootElement(m_pDoc, *ppElement);
   return S_OK;
}

HRESULT
CXMLHandler::Load()
{
   /* The parser opens host paths: a Windows path is mapped as the platform's file calls map it. */
   char *host = PlatPath_ToHost(Utf8(m_path).c_str());
   std::string path = host != nullptr ? host : Utf8(m_path);
   free(host);
   xmlDoc *pDoc = xmlReadFile(path.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                                 XML_PARSE_NOWARNING);
   if (pDoc == nullptr) {
      return E_FAIL;
   }
   ReleaseDocument();
   m_pDoc = pDoc;
   return S_OK;
}

HRESULT
CXMLHandler::Save()
{
   std::string bytes;
   if (!HALDEN_CHECK_AS(m_pDoc != nullptr && Serialize(m_pDoc, &bytes) &&
                           ReplaceFile(Utf8(m_path), bytes),
                        "m_pDoc->save(varPath)")) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CXMLHandler::LoadFrom(const std::u16string &path)
{
   m_path = path;
   return Load();
}

HRESULT
CXMLHandler::SaveTo(const std::u16string &path)
{
   if (!path.empty()) {
      m_path = path;
   }
   if (HALDEN_CALL(Save()) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CXMLHandler::AddNode(XmlNode *pParent, const std::u16string &tag, const std::u16string &value,
                     XmlNode **ppElement)
{
   if (!HALDEN_CHECK(pParent) || !HALDEN_CHECK(ppElement) || !HALDEN_CHECK(!*ppElement)) {
      return E_FAIL;
   }
   std::string name = Utf8(tag);
   *ppElement = xmlNewDocNode(pParent->doc, nullptr, Xml(name), nullptr);
   if (!HALDEN_CHECK_AS(*ppElement != nullptr, "xmlNewDocNode(pParent->doc, NULL, name, NULL)")) {
      return E_FAIL;
   }
   if (!value.empty()) {
      std::string text = Utf8(value);
      XmlNode *pText = xmlNewDocTextLen(pParent->doc, Xml(text), static_cast<int>(text.size()));
      if (!HALDEN_CHECK_AS(pText != nullptr && xmlAddChild(*ppElement, pText) != nullptr,
                           "xmlAddChild(*ppElement, xmlNewDocText(pParent->doc, value))")) {
         xmlFreeNode(pText);
         xmlFreeNode(*ppElement);
         *ppElement = nullptr;
         return E_FAIL;
      }
   }
   if (!HALDEN_CHECK_AS(xmlAddChild(pParent, *ppElement) != nullptr,
                        "xmlAddChild(pParent, *ppElement)")) {
      xmlFreeNode(*ppElement);
      *ppElement = nullptr;
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CXMLHandler::FindChild(XmlNode *pParent, XmlNode **ppNode,
                       const std::function<bool(XmlNode *)> &matches)
{
   if (!HALDEN_CHECK(pParent) || !HALDEN_CHECK(ppNode) || !HALDEN_CHECK(!*ppNode)) {
      return E_FAIL;
   }
   for (XmlNode *pChild = pParent->children; pChild != nullptr; pChild = pChild->next) {
      if (matches(pChild)) {
         *ppNode = pChild;
         return S_OK;
      }
   }
   return S_FALSE;
}

HRESULT
CXMLHandler::FindChildNode(XmlNode *pParent, const std::u16string &tag, XmlNode **ppNode)
{
   std::string wanted = Utf8(tag);
   return FindChild(pParent, ppNode,
                    [&](XmlNode *pChild) { return EqualNoCase(NodeName(pChild), wanted.c_str()); });
}

namespace {

/* A hash of a name with ASCII letters folded, as EqualNoCase compares. */
uint32_t
FoldedHash(const char *name)
{
   uint32_t h = 2166136261u;
   for (; *name != '\0'; name++) {
      char c = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name + 32) : *name;
      h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
   }
   return h;
}

}  // namespace

HRESULT
CXMLHandler::FindChildNodes(XmlNode *pParent, const char *const *tags, size_t count,
                            XmlNode **nodes)
{
   if (!HALDEN_CHECK(pParent) || !HALDEN_CHECK(tags) || !HALDEN_CHECK(nodes)) {
      return E_FAIL;
   }
   std::vector<uint32_t> hashes(count);
   for (size_t i = 0; i < count; i++) {
      hashes[i] = FoldedHash(tags[i]);
      nodes[i] = nullptr;
   }
   size_t left = count;
   for (XmlNode *pChild = pParent->children; pChild != nullptr && left > 0;
        pChild = pChild->next) {
      const char *name = NodeName(pChild);
      uint32_t h = FoldedHash(name);
      for (size_t i = 0; i < count; i++) {
         if (nodes[i] == nullptr && hashes[i] == h && EqualNoCase(name, tags[i])) {
            nodes[i] = pChild;
            left--;
         }
      }
   }
   return S_OK;
}

HRESULT
CXMLHandler::FindChildNodeByAttribute(XmlNode *pParent, const std::u16string &name,
                                      const std::u16string &value, XmlNode **ppNode)
{
   std::string wanted = Utf8(value);
   return FindChild(pParent, ppNode, [&](XmlNode *pChild) {
      std::u16string attValue;
      /* A child without the attribute is passed over. */
      return GetAttributeValue(pChild, name, attValue) == S_OK &&
             EqualNoCase(Utf8(attValue).c_str(), wanted.c_str());
   });
}

HRESULT
CXMLHandler::AddAttribute(XmlNode *pElement, const std::u16string &name,
                          const std::u16string &value, XmlAttribute **ppAtt)
{
   if (!HALDEN_CHECK(pElement) || !HALDEN_CHECK(ppAtt) || !HALDEN_CHECK(!*ppAtt)) {
      return E_FAIL;
   }
   std::string attName = Utf8(name);
   std::string attValue = Utf8(value);
   if (!HALDEN_CHECK_AS(pElement->type == XML_ELEMENT_NODE &&
                           xmlSetProp(pElement, Xml(attName), Xml(attValue)) != nullptr,
                        "xmlSetProp(pElement, name, value)")) {
      return E_FAIL;
   }
   *ppAtt = xmlHasProp(pElement, Xml(attName));
   if (!HALDEN_CHECK_AS(*ppAtt != nullptr, "xmlHasProp(pElement, name)")) {
      return E_FAIL;
   }
   return S_OK;
}

namespace {

/* The attribute node of pNode named name (UTF-8); E_FAIL without a report when there is none. */
HRESULT
AttributeNamed(XmlNode *pNode, const char *name, XmlAttribute **pAttNode)
{
   if (!HALDEN_CHECK(pNode) || !HALDEN_CHECK(pAttNode) || !HALDEN_CHECK(!*pAttNode)) {
      return E_FAIL;
   }
   if (pNode->type != XML_ELEMENT_NODE) {
      return E_FAIL;   /* no attributes at all */
   }
   *pAttNode = xmlHasProp(pNode, reinterpret_cast<const xmlChar *>(name));
   return *pAttNode != nullptr ? S_OK : E_FAIL;
}

}  // namespace

HRESULT
CXMLHandler::GetAttribute(XmlNode *pNode, const std::u16string &name, XmlAttribute **pAttNode)
{
   return AttributeNamed(pNode, Utf8(name).c_str(), pAttNode);
}

HRESULT
CXMLHandler::GetAttributeValue(XmlNode *pNode, const std::u16string &name, std::u16string &value)
{
   return GetAttributeValue(pNode, Utf8(name).c_str(), value);
}

HRESULT
CXMLHandler::GetAttributeValue(XmlNode *pNode, const char *name, std::u16string &value)
{
   if (!HALDEN_CHECK(pNode)) {
      return E_FAIL;
   }
   XmlAttribute *pAttNode = nullptr;
   if (AttributeNamed(pNode, name, &pAttNode) != S_OK) {
      return E_FAIL;
   }
   /* The usual attribute holds one text node: read in place. */
   const XmlNode *only = pAttNode->children;
   if (only == nullptr) {
      value.clear();
   } else if (only->next == nullptr && only->type == XML_TEXT_NODE && only->content != nullptr) {
      value = Wide(only->content);
   } else {
      xmlChar *text = xmlNodeGetContent(reinterpret_cast<XmlNode *>(pAttNode));
      if (!HALDEN_CHECK_AS(text != nullptr, "xmlNodeGetContent(pAttNode)")) {
         return E_FAIL;
      }
      value = Wide(text);
      xmlFree(text);
   }
   return S_OK;
}

HRESULT
CXMLHandler::SetAttributeValue(XmlNode *pNode, const std::u16string &name,
                               const std::u16string &value)
{
   if (!HALDEN_CHECK(pNode)) {
      return E_FAIL;
   }
   XmlAttribute *pAttNode = nullptr;
   if (HALDEN_CALL(GetAttribute(pNode, name, &pAttNode)) != S_OK) {
      return E_FAIL;
   }
   std::string attName = Utf8(name);
   std::string attValue = Utf8(value);
   if (!HALDEN_CHECK_AS(xmlSetProp(pNode, Xml(attName), Xml(attValue)) != nullptr,
                        "xmlSetProp(pNode, name, value)")) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CXMLHandler::DeleteChildNode(XmlNode *pParent, XmlNode *pChild)
{
   if (!HALDEN_CHECK(pParent) || !HALDEN_CHECK(pChild)) {
      return E_FAIL;
   }
   if (pChild->parent != pParent) {
      return E_FAIL;
   }
   xmlUnlinkNode(pChild);
   xmlFreeNode(pChild);
   return S_OK;
}

HRESULT
CXMLHandler::GetDocumentElement(XmlNode **ppRoot)
{
   *ppRoot = m_pDoc != nullptr ? xmlDocGetRootElement(m_pDoc) : nullptr;
   if (!HALDEN_CHECK_AS(*ppRoot != nullptr, "m_pDoc->get_documentElement(&pRootElement)")) {
      return E_FAIL;
   }
   return S_OK;
}
