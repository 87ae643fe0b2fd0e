/*
 * configuration.h --
 *
 *    A debug configuration of a project: a name and 27 text properties
 *    (CConfigProperty), addressed by the ids PROP_*, which equal their
 *    index. The table of properties gives each one's element tag in the
 *    project's configuration file, its name and description resources and
 *    the value a new configuration starts with. Configurations are owned
 *    by the configuration manager (configMgr.h); a configuration owns its
 *    properties.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platComObj.h"

enum ConfigPropId : uint32_t {
   PROP_GUESTCOMMAND_REMOTE = 0,
   PROP_DEBUG_MONITOR = 1,
   PROP_MONITOR_NAME = 2,
   PROP_REMOTE_VM = 3,
   PROP_SHARED_FOLDERS_REMOTE = 4,
   PROP_COPY_FILES_REMOTE = 5,
   PROP_PREREMOTE_COMMAND_LINE = 6,
   PROP_START_MODE = 7,
   PROP_POSTREMOTE_COMMAND_LINE = 8,
   PROP_TERM_MODE_REMOTE = 9,
   PROP_REPLAY_VM = 10,
   PROP_RECORDINGTOREPLAY = 11,
   PROP_GUESTCOMMAND_REPLAY = 12,
   PROP_SHARED_FOLDERS_RECORD = 13,
   PROP_BASE_SNAPSHOT_FOR_RECORDING = 14,
   PROP_COPY_FILES_RECORD = 15,
   PROP_PRERECORD_COMMAND_LINE = 16,
   PROP_POSTRECORD_COMMAND_LINE = 17,
   PROP_TERM_MODE_RECORD = 18,
   PROP_INSTANCE_TO_DEBUG = 19,
   PROP_GUEST_CREDENTIALS = 20,
   PROP_REMOTEREPLAY_FLAG = 21,
   PROP_REMOTEREPLAY_MACHINE = 22,
   PROP_REMOTEREPLAY_CREDENTIALS = 23,
   PROP_REMOTEREPLAY_VM = 24,
   PROP_REMOTERECORDINGTOREPLAY = 25,
   PROP_HOST_SEARCH_PATH = 26,
   PROP_COUNT = 27,
};

/* The element tags of the stored properties (all but PROP_GUEST_CREDENTIALS). */
extern const char16_t GUESTCMD_REMOTE_NODE_TAG[];
extern const char16_t DEBUGMONITOR_NODE_TAG[];
extern const char16_t MONITORNAME_NODE_TAG[];
extern const char16_t REMOTEVM_NODE_TAG[];
extern const char16_t SHAREFOLDERS_REMOTE_NODE_TAG[];
extern const char16_t COPYFILES_REMOTE_NODE_TAG[];
extern const char16_t PREREMOTE_COMMANDLINE_NODE_TAG[];
extern const char16_t STARTMODE_NODE_TAG[];
extern const char16_t POSTREMOTE_COMMANDLINE_NODE_TAG[];
extern const char16_t TERMMODE_REMOTE_NODE_TAG[];
extern const char16_t REPLAYVM_NODE_TAG[];
extern const char16_t RECORDINGTOREPLAY_NODE_TAG[];
extern const char16_t GUESTCMD_REPLAY_NODE_TAG[];
extern const char16_t SHAREFOLDERSRECORD_NODE_TAG[];
extern const char16_t PRERECORD_REVERTTOSNAPSHOT_TAG[];
extern const char16_t COPYFILES_RECORD_NODE_TAG[];
extern const char16_t PRERECORD_COMMANDLINE_NODE_TAG[];
extern const char16_t POSTRECORD_COMMANDLINE_NODE_TAG[];
extern const char16_t TERMMODE_RECORD_NODE_TAG[];
extern const char16_t INSTANCETODEBUG_TAG[];
extern const char16_t REMOTEREPLAYFLAG_NODE_TAG[];
extern const char16_t REMOTEMACHINE_NODE_TAG[];
extern const char16_t REMOTEREPLAY_PASSCODE_TAG[];
extern const char16_t REMOTEREPLAYVM_NODE_TAG[];
extern const char16_t REMOTERECORDINGTOREPLAY_NODE_TAG[];
extern const char16_t HOSTSEARCHPATH_NODE_TAG[];

/* The remote debugging monitor's default name in the guest: the add-in's command word. */
extern const char16_t DEFAULT_MONITOR_NAME[];

/* One row of the property table. */
struct ConfigPropInfo {
   ConfigPropId id;
   const char16_t *tag;       /* NULL: never stored in the file */
   uint32_t nameId;           /* string resources */
   uint32_t descriptionId;
   const char16_t *value;     /* the default; NULL for the default monitor path */
};
extern const ConfigPropInfo CONFIG_PROP_TABLE[PROP_COUNT];

class CConfigProperty {
public:
   CConfigProperty(uint32_t id, const std::u16string &name, const std::u16string &description,
                   const std::u16string &value)
      : id_(id), name_(name), description_(description), value_(value)
   {
   }
   /* A copy: id, name, description and value; not modified. */
   CConfigProperty(const CConfigProperty &other)
      : id_(other.id_), name_(other.name_), description_(other.description_),
        value_(other.value_)
   {
   }
   CConfigProperty &operator=(const CConfigProperty &) = delete;

   uint32_t GetId() const { return id_; }
   std::u16string GetName() const { return name_; }
   std::u16string GetDescription() const { return description_; }
   std::u16string GetValue() const { return value_; }
   /* Replaces the value; the modified flag stays as it is. */
   void SetValue(const std::u16string &value) { value_ = value; }
   bool IsModified() const { return modified_ != 0; }
   void SetModified(bool modified) { modified_ = modified ? 1 : 0; }

private:
   uint32_t id_;
   std::u16string name_;
   std::u16string description_;
   std::u16string value_;
   int32_t modified_ = 0;
};

class CConfiguration {
public:
   /* The 27 properties with their names, descriptions and defaults. */
   explicit CConfiguration(const std::u16string &name);
   /* A copy of source's properties (values included, not modified) under name. */
   CConfiguration(const std::u16string &name, const CConfiguration &source);
   ~CConfiguration();
   CConfiguration(const CConfiguration &) = delete;
   CConfiguration &operator=(const CConfiguration &) = delete;

   std::u16string GetName() const { return m_name; }
   /* E_FAIL (reported) for an empty name, which leaves the old one. */
   HRESULT SetName(const std::u16string &name);
   /* The property, owned by the configuration; NULL (reported) for an id not below 27. */
   CConfigProperty *GetPropById(uint32_t id) const;
   /* The properties in id order (still owned by the configuration). */
   std::vector<CConfigProperty *> GetProperties() const { return m_properties; }

private:
   std::u16string m_name;
   std::vector<CConfigProperty *> m_properties;
};
