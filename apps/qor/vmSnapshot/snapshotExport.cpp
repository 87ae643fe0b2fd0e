/*
 * snapshotExport.cpp --
 *
 *    The running machine's snapshot configuration as two texts: its
 *    configuration file and the snapshot database beside it (an absent
 *    database gives an empty text: a machine without snapshots).
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "file/fileIO.h"
#include "log/log.h"

namespace {

bool
ReadText(const std::string &path, std::string *text, bool mayBeAbsent)
{
   FileIODescriptor fd = {};
   FileIOResult r = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      text->clear();
      if (mayBeAbsent && r == FILEIO_FILE_NOT_FOUND) {
         return true;
      }
      Log_Message("SNAPSHOT: cannot read \"%s\": %s\n", path.c_str(), FileIO_MsgError(r));
      return false;
   }
   bool ok = FileIO_ReadWhole(&fd, text);
   FileIO_CloseDescriptor(&fd);
   return ok;
}

}  // namespace

bool
SnapshotRequest_ExportConfig(std::string *configText, std::string *databaseText)
{
   char *config = Config_GetFileNameCopy();
   if (config == nullptr) {
      Log_Message("SNAPSHOT: no configuration file to export\n");
      return false;
   }
   std::string path = config;
   free(config);
   std::string database = path;
   size_t slash = database.rfind('/');
   size_t dot = database.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      dot = database.size();
   }
   database = database.substr(0, dot) + ".pqsd";
   return ReadText(path, configText, false) && ReadText(database, databaseText, true);
}
