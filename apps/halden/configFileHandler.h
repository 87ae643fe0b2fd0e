/*
 * configFileHandler.h --
 *
 *    A project's debug configurations in its ".idc" file: root
 *    "Configurations" with the active configuration's name in "active",
 *    one "Configuration" element per configuration (its name in "name")
 *    and one element per stored property holding the value in "val".
 *    Every change is made in the handler's document; the file is written
 *    only by SaveConfigFile. The configuration manager (configMgr.h) owns
 *    the one handler of a project and decides the locking.
 *
 *    Tags are matched without regard to case when read; configuration
 *    names are compared exactly. Every child of the root is taken for a
 *    configuration: one without a non-empty "name" fails the operations
 *    that walk them.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "halden/configuration.h"
#include "halden/xmlHandler.h"

typedef std::vector<CConfiguration *> ConfigList;

extern const char16_t ROOT_NODE_TAG[];          /* "Configurations" */
extern const char16_t ROOT_NODE_ATT_ACTIVE[];   /* "active" */
extern const char16_t CONFIG_NODE_TAG[];        /* "Configuration" */
extern const char16_t CONFIG_NODE_ATT_NAME[];   /* "name" */
extern const char16_t ATT_VAL[];                /* "val" */

class CConfigFileHandler : public CXMLHandler {
public:
   /* Sets the path and loads it; E_FAIL without a report when it cannot be read. */
   HRESULT LoadConfigFile(const std::u16string &path);
   /* Saves (to path when not empty, which is kept); "Save()" reported on failure. */
   HRESULT SaveConfigFile(const std::u16string &path = u"");
   /* A new document with the root and its "active". */
   HRESULT CreateConfigBase(const std::u16string &activeConfig);
   /* New configurations, one per child of the root, into an empty list. */
   HRESULT GetConfigs(ConfigList *pConfigs);
   /* Appends the configuration's element with all its stored properties. */
   HRESULT AddConfigNode(CConfiguration *pConfig);
   /* Writes the configuration's values into its element; nothing when it has none. */
   HRESULT SetConfig(CConfiguration *pConfig);
   /* Sets the replay machine and recording in the configuration and its element. */
   HRESULT ChangeConfig(CConfiguration *pConfig, const std::u16string &vmName,
                        const std::u16string &recording);
   HRESULT SetConfigName(const std::u16string &oldName, const std::u16string &newName);
   HRESULT RemoveConfigNode(const std::u16string &configName);
   HRESULT SetActiveConfig(const std::u16string &configName);
   HRESULT GetActiveConfig(std::u16string &configName);
   /* The element of exactly that name; S_OK and no element when none matches. */
   HRESULT FindConfigNode(const std::u16string &name, XmlNode **ppNode);

private:
   HRESULT AddPropNode(XmlNode *pParent, CConfigProperty *pItem, const char16_t *tag);
   HRESULT SetPropNode(XmlNode *pParent, CConfigProperty *pItem, const char16_t *tag);
   /* The property's value from its node (an empty value where the configuration has none). */
   HRESULT GetPropNode(XmlNode *pNode, CConfigProperty *pItem);
   /* A new property element of tag with the text and the property's value in "val". */
   HRESULT AppendPropNode(XmlNode *pParent, CConfigProperty *pItem, const char16_t *tag,
                          const std::u16string &text, const char *addText);
   /*
    * Calls visit with each child of the root and its name, in order,
    * until visit gives false; E_FAIL (reported) for no root or a child
    * without a name.
    */
   HRESULT WalkConfigs(const std::function<bool(XmlNode *, const std::u16string &)> &visit);
};
