/*
 * platWaveOut.cpp --
 *
 *    Wave-output devices from ALSA's PCM list. Each line of
 *    <procfs>/asound/pcm is "CC-DD: id : name : playback N : capture M"
 *    with the playback and capture fields present only for the
 *    directions the PCM has; a device is a line with a playback field.
 */
#include "platform/platWaveOut.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platDevNode.h"

namespace {

/* The names of the playback PCMs, in list order. */
std::vector<std::string>
PlaybackNames(void)
{
   std::vector<std::string> names;
   char *path = PlatDevNode_ProcfsPath("asound/pcm");
   FILE *pcm = path != nullptr ? fopen(path, "r") : nullptr;
   free(path);
   if (pcm == nullptr) {
      return names;
   }
   char line[512];
   while (fgets(line, sizeof line, pcm) != nullptr) {
      std::string text(line, strcspn(line, "\n"));
      std::vector<std::string> fields;
      for (size_t at = 0;;) {
         size_t end = text.find(" : ", at);
         fields.push_back(text.substr(at, end == std::string::npos ? end : end - at));
         if (end == std::string::npos) {
            break;
         }
         at = end + 3;
      }
      bool playback = false;
      for (size_t i = 2; i < fields.size(); i++) {
         playback = playback || fields[i].compare(0, 9, "playback ") == 0;
      }
      /* fields[0] is "CC-DD: id", fields[1] the name. */
      if (playback && fields.size() >= 2) {
         names.push_back(fields[1]);
      }
   }
   fclose(pcm);
   return names;
}

} // namespace

uint32_t
PlatWaveOut_GetNumDevs(void)
{
   return static_cast<uint32_t>(PlaybackNames().size());
}

bool
PlatWaveOut_GetProductName(uint32_t index, char name[32])
{
   std::vector<std::string> names = PlaybackNames();
   if (index >= names.size()) {
      return false;
   }
   const std::string &text = names[index];
   size_t length = text.size() < 31 ? text.size() : 31;
   /* Never split a UTF-8 sequence: back off over its continuation bytes. */
   while (length > 0 && length < text.size() &&
          (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
      length--;
   }
   memcpy(name, text.data(), length);
   name[length] = '\0';
   return true;
}
