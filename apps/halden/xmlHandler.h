/*
 * xmlHandler.h --
 *
 *    One XML document in memory with the path of the file it is read from
 *    and written to, and the element and attribute operations the add-in's
 *    two XML files are built from (the project's configuration file and
 *    the user's preferences file derive from it).
 *
 *    The document model is libxml2's tree. Nodes cross the interface as
 *    pointers into the document: the document owns them, and they stay
 *    valid until they are removed or the document is replaced. An out
 *    parameter that receives a node must be NULL on entry.
 *
 *    Load reads without the network and without external entities and
 *    drops whitespace-only text between elements, so a hand-indented file
 *    reads like one the add-in wrote. Save writes UTF-8 without a
 *    declaration and without indentation into a new file beside the
 *    target that then replaces it, so a failed save leaves the old file
 *    whole. Tags and attribute values compare with ASCII letters folded.
 *
 *    Every step that can fail is reported (utils.h) and the operation
 *    gives E_FAIL; Load and the probes for an absent attribute fail
 *    without a report, since their callers decide what that means.
 */
#pragma once

#include <functional>
#include <string>

#include <libxml/tree.h>

#include "platform/platComObj.h"

typedef xmlNode XmlNode;
typedef xmlAttr XmlAttribute;

class CXMLHandler {
public:
   CXMLHandler() = default;
   virtual ~CXMLHandler();
   CXMLHandler(const CXMLHandler &) = delete;
   CXMLHandler &operator=(const CXMLHandler &) = delete;

   /* A new empty document replaces the current one. */
   HRESULT CreateDocument();
   /* The root element of the tag (the document made first when there is none). */
   HRESULT CreateRootNode(const std::u16string &tag, XmlNode **ppElement);
   /* Reads m_path into a new document; on failure the current one stays. */
   HRESULT Load();
   /* Writes the document to m_path. */
   HRESULT Save();
   /* A new last child element of pParent with the text value (none when empty). */
   HRESULT AddNode(XmlNode *pParent, const std::u16string &tag, const std::u16string &value,
                   XmlNode **ppElement);
   /* The first child whose node name is tag; S_FALSE and no node when none. */
   HRESULT FindChildNode(XmlNode *pParent, const std::u16string &tag, XmlNode **ppNode);
   /*
    * For each of the count tags (UTF-8), the child FindChildNode finds for
    * it, or NULL when none; one walk over the children for all of them.
    */
   HRESULT FindChildNodes(XmlNode *pParent, const char *const *tags, size_t count,
                          XmlNode **nodes);
   /* The first child whose attribute name has the value; S_FALSE and no node when none. */
   HRESULT FindChildNodeByAttribute(XmlNode *pParent, const std::u16string &name,
                                    const std::u16string &value, XmlNode **ppNode);
   /* Sets (adds or replaces) attribute name of pElement; its attribute node. */
   HRESULT AddAttribute(XmlNode *pElement, const std::u16string &name, const std::u16string &value,
                        XmlAttribute **ppAtt);
   /* The attribute node; E_FAIL without a report when there is none. */
   HRESULT GetAttribute(XmlNode *pNode, const std::u16string &name, XmlAttribute **pAttNode);
   /* The attribute's value; E_FAIL without a report when it is absent. */
   HRESULT GetAttributeValue(XmlNode *pNode, const std::u16string &name, std::u16string &value);
   /* The same for a name given in UTF-8. */
   HRESULT GetAttributeValue(XmlNode *pNode, const char *name, std::u16string &value);
   /* Replaces the value of an existing attribute. */
   HRESULT SetAttributeValue(XmlNode *pNode, const std::u16string &name,
                             const std::u16string &value);
   /* Removes (and frees) pChild from pParent. */
   HRESULT DeleteChildNode(XmlNode *pParent, XmlNode *pChild);

   /* The root element; E_FAIL (reported) when the document has none. */
   HRESULT GetDocumentElement(XmlNode **ppRoot);
   /* Load of path, which becomes m_path. */
   HRESULT LoadFrom(const std::u16string &path);
   /* Save to path when not empty (then kept as m_path), else to m_path; "Save()" reported. */
   HRESULT SaveTo(const std::u16string &path);
   /* Forgets the document, so that nothing of it can be saved (the path stays). */
   void ReleaseDocument();

protected:
   /* The first child of pParent that matches; S_FALSE and no node when none. */
   HRESULT FindChild(XmlNode *pParent, XmlNode **ppNode,
                     const std::function<bool(XmlNode *)> &matches);

   std::u16string m_path;
   xmlDoc *m_pDoc = nullptr;
};
