/*
 * sysprepConfigGenerator.cpp --
 *
 *    The sysprep configuration generator: answers kept in sections, the
 *    guest's setup commands by phase, and Flush, which writes the answer
 *    file and copies the commands' files into the output directory.
 */
#include "imgcust/marlit/marlit.h"
#include "imgcust/marlit/marlitInt.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace GuestCust {

namespace {

const char kAnswerFile[] = "imgCustAnswer.inf";

/* The last component of a Windows-form or host path. */
std::string
BaseName(const std::string &path)
{
   size_t cut = path.find_last_of("\\/");
   return cut == std::string::npos ? path : path.substr(cut + 1);
}

/* A value must stay on its line of the answer file. */
void
CheckValue(const char *what, const std::string &value)
{
   for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
         throw SysprepConfigGenerator::InvalidParam(std::string(what) + " holds a line break");
      }
   }
}

void
Wipe(std::string &text)
{
   volatile char *p = text.data();
   for (size_t i = 0; i < text.size(); i++) {
      p[i] = '\0';
   }
}

}  // namespace

SysprepConfigGenerator::SysprepConfigGenerator(GuestOSType, LogCallback log, bool, bool)
   : log_(log)
{
   MarlitTestSwitch("SysprepConfigGenerator");
}

SysprepConfigGenerator::~SysprepConfigGenerator()
{
   for (Section &section : sections_) {
      for (auto &kv : section.keys) {
         Wipe(kv.second);
      }
   }
}

void
SysprepConfigGenerator::Set(const std::string &section, const std::string &key,
                            const std::string &value)
{
   CheckValue(key.c_str(), value);
   for (Section &s : sections_) {
      if (s.name == section) {
         for (auto &kv : s.keys) {
            if (kv.first == key) {
               Wipe(kv.second);
               kv.second = value;
               return;
            }
         }
         s.keys.emplace_back(key, value);
         return;
      }
   }
   sections_.push_back({section, {{key, value}}});
}

const std::string *
SysprepConfigGenerator::Find(const std::string &section, const std::string &key) const
{
   for (const Section &s : sections_) {
      if (s.name == section) {
         for (const auto &kv : s.keys) {
            if (kv.first == key) {
               return &kv.second;
            }
         }
      }
   }
   return nullptr;
}

void
SysprepConfigGenerator::SetSysprepParam(const std::string &key, const std::string &value)
{
   MarlitTestSwitch("SetSysprepParam");
   size_t cut = key.rfind('.');
   if (cut == std::string::npos || cut == 0 || cut + 1 == key.size() ||
       key.find_first_of("[]=\r\n") != std::string::npos) {
      throw InvalidParam("not a parameter name: " + key);
   }
   Set(key.substr(0, cut), key.substr(cut + 1), value);
}

void
SysprepConfigGenerator::SetAdminPassword(const std::string &password)
{
   MarlitTestSwitch("SetAdminPassword");
   Set("GuiUnattended", "AdminPassword", password);
}

void
SysprepConfigGenerator::SetProductKey(const std::string &key)
{
   MarlitTestSwitch("SetProductKey");
   Set("UserData", "ProductKey", key);
}

void
SysprepConfigGenerator::SetAutoMode(const std::string &mode)
{
   MarlitTestSwitch("SetAutoMode");
   Set("LicenseFilePrintData", "AutoMode", mode);
}

void
SysprepConfigGenerator::SetAutoUsers(int users)
{
   MarlitTestSwitch("SetAutoUsers");
   if (users < 0) {
      throw InvalidParam("a negative number of users");
   }
   Set("LicenseFilePrintData", "AutoUsers", std::to_string(users));
}

void
SysprepConfigGenerator::SetRegisteredInfo(const std::string &fullName, const std::string &orgName)
{
   MarlitTestSwitch("SetRegisteredInfo");
   Set("UserData", "FullName", fullName);
   Set("UserData", "OrgName", orgName);
}

void
SysprepConfigGenerator::SetCompName(const std::string &name)
{
   MarlitTestSwitch("SetCompName");
   Set("UserData", "ComputerName", name);
}

void
SysprepConfigGenerator::SetWorkgroup(const std::string &name)
{
   MarlitTestSwitch("SetWorkgroup");
   Set("Identification", "JoinWorkgroup", name);
}

void
SysprepConfigGenerator::AddCustomCommand(const std::string &command,
                                         const std::vector<std::string> &files,
                                         CustomCommandPhase phase, bool)
{
   MarlitTestSwitch("AddCustomCommand");
   CheckValue("a command", command);
   if (command.empty() || (phase != PHASE_MINI_SETUP && phase != PHASE_FIRST_BOOT)) {
      throw InvalidParam("an empty command or an unknown phase");
   }
   commands_.push_back({command, files, phase});
}

void
SysprepConfigGenerator::Flush(const std::string &outputDir, bool, const std::string &resourcesDir,
                              std::vector<std::string> &files, bool)
{
   MarlitTestSwitch("Flush");
   for (const char *key : {"ComputerName", "ProductKey"}) {
      const std::string *value = Find("UserData", key);
      if (value == nullptr || value->empty()) {
         throw MissingParam(std::string("no ") + key);
      }
   }
   std::error_code ec;
   std::string resources = MarlitHostPath(resourcesDir);
   if (resources.empty() || !std::filesystem::is_directory(resources, ec)) {
      throw FileAccessError("cannot find " + resourcesDir);
   }
   std::string out = MarlitHostPath(outputDir);
   if (out.empty() || (std::filesystem::create_directories(out, ec), ec)) {
      throw FileAccessError("cannot make " + outputDir);
   }
   std::string dirText = outputDir;
   if (dirText.back() != '\\') {
      dirText += '\\';
   }

   /* A flush that fails leaves none of its files, the answer file least of all. */
   std::vector<std::string> made;
   try {
      FlushFiles(out, dirText, files, made);
   } catch (...) {
      for (const std::string &path : made) {
         std::filesystem::remove(path, ec);
      }
      throw;
   }
}

void
SysprepConfigGenerator::FlushFiles(const std::string &out, const std::string &dirText,
                                   std::vector<std::string> &files, std::vector<std::string> &made)
{
   std::error_code ec;
   std::vector<std::string> listed;
   std::string text;
   std::vector<Section> all = sections_;
   for (int phase : {PHASE_MINI_SETUP, PHASE_FIRST_BOOT}) {
      Section s{"Commands.Phase" + std::to_string(phase), {}};
      for (const Command &c : commands_) {
         if (c.phase == phase) {
            s.keys.emplace_back("Command" + std::to_string(s.keys.size()), c.text);
         }
      }
      if (!s.keys.empty()) {
         all.push_back(s);
      }
   }
   for (const Section &s : all) {
      text += "[" + s.name + "]\r\n";
      for (const auto &kv : s.keys) {
         text += kv.first + "=" + kv.second + "\r\n";
      }
      text += "\r\n";
   }
   {
      made.push_back(out + "/" + kAnswerFile);
      std::ofstream answer(made.back(), std::ios::binary | std::ios::trunc);
      answer << text;
      answer.close();
      Wipe(text);
      if (!answer) {
         throw FileAccessError("cannot write " + dirText + kAnswerFile);
      }
   }
   for (Section &s : all) {
      for (auto &kv : s.keys) {
         Wipe(kv.second);
      }
   }
   listed.push_back(dirText + kAnswerFile);
   if (log_ != nullptr) {
      log_(1, "Wrote the answer file %s%s.", dirText.c_str(), kAnswerFile);
   }

   for (const Command &c : commands_) {
      for (const std::string &file : c.files) {
         std::string from = MarlitHostPath(file);
         std::string name = BaseName(file);
         if (!from.empty()) {
            made.push_back(out + "/" + name);
         }
         if (from.empty() ||
             !std::filesystem::copy_file(from, out + "/" + name,
                                         std::filesystem::copy_options::overwrite_existing, ec)) {
            throw FileAccessError("cannot copy " + file);
         }
         listed.push_back(dirText + name);
      }
   }
   files.insert(files.end(), listed.begin(), listed.end());
}

}  // namespace GuestCust
