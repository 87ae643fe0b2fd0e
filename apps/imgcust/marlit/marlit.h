/*
 * marlit.h --
 *
 *    The deployment-package library: a sysprep configuration generator
 *    that collects the answers of an unattended guest setup and writes
 *    them, with the files the setup's commands need, into a directory,
 *    and the writer of the customization bundle (a cabinet) built from
 *    that directory, the sysprep tools and the image-preparation tool.
 *
 *    Every text and path is in the local code page; paths are in Windows
 *    form ('\' separators, a directory ending in '\') and are mapped onto
 *    this host's paths by the platform layer. Failures are exceptions:
 *    a value that is wrong when handed over is InvalidParam, a mandatory
 *    value that was never given MissingParam, a file that cannot be read
 *    or written FileAccessError; the bundle writer throws MarlitError.
 *
 *    Answer file ("imgCustAnswer.inf"), INI form, sections in the order
 *    their first value was set, keys in the order first set (a value set
 *    again replaces the old one in place):
 *       SetSysprepParam("A.B.C", v)   key C of section "A.B"
 *       SetRegisteredInfo             [UserData] FullName, OrgName
 *       SetCompName                   [UserData] ComputerName
 *       SetProductKey                 [UserData] ProductKey
 *       SetAdminPassword              [GuiUnattended] AdminPassword
 *       SetWorkgroup                  [Identification] JoinWorkgroup
 *       SetAutoMode, SetAutoUsers     [LicenseFilePrintData] AutoMode, AutoUsers
 *       AddCustomCommand              [Commands.Phase<n>] Command<i> in the order added
 *
 *    Bundle entries: each file of the generated-files directory and of the
 *    tools directory as "sysprep\<name>", the preparation tool under its
 *    own name, and "prepSwitches.txt" holding the switches.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace GuestCust {

enum GuestOSType {
   WIN2K,
   WINXP,
   WINXP_64,
   WIN2003,
   WIN2003_64,
   VISTA,
   VISTA_64,
};

/* The generator's messages: (level, printf format, arguments), texts in the local code page. */
typedef void (*LogCallback)(int level, const char *fmt, ...);

class SysprepConfigGenerator {
public:
   enum CustomCommandPhase {
      PHASE_MINI_SETUP = 0,   /* at the end of the guest's mini-setup */
      PHASE_FIRST_BOOT = 1,   /* at the first boot after it */
   };

   class Error : public std::runtime_error {
   public:
      using std::runtime_error::runtime_error;
   };
   class MissingParam : public Error {
   public:
      using Error::Error;
   };
   class FileAccessError : public Error {
   public:
      using Error::Error;
   };
   class InvalidParam : public Error {
   public:
      using Error::Error;
   };

   /*
    * The answers are the same for every guest type here (the caller picks
    * the keys of the guest's generation); the type and the two flags are
    * accepted for the interface's sake.
    */
   SysprepConfigGenerator(GuestOSType osType, LogCallback log, bool keepComments, bool unicodeFile);
   ~SysprepConfigGenerator();
   SysprepConfigGenerator(const SysprepConfigGenerator &) = delete;
   SysprepConfigGenerator &operator=(const SysprepConfigGenerator &) = delete;

   void SetSysprepParam(const std::string &key, const std::string &value);
   /* A credential: kept out of every log line; wiped when the generator goes. */
   void SetAdminPassword(const std::string &password);
   void SetProductKey(const std::string &key);
   void SetAutoMode(const std::string &mode);
   void SetAutoUsers(int users);
   void SetRegisteredInfo(const std::string &fullName, const std::string &orgName);
   void SetCompName(const std::string &name);
   void SetWorkgroup(const std::string &name);
   /* A command of the guest's setup; files are host paths copied beside the answer file. */
   void AddCustomCommand(const std::string &command, const std::vector<std::string> &files,
                         CustomCommandPhase phase, bool afterLogon);

   /*
    * Writes the answer file and copies the commands' files into outputDir
    * (created when missing) and appends the paths written to files, the
    * answer file first. The computer name and the product key are
    * mandatory. resourcesDir must exist; the flags change nothing here.
    * When it throws, the files it wrote are removed and files is as it was.
    */
   void Flush(const std::string &outputDir, bool overwrite, const std::string &resourcesDir,
              std::vector<std::string> &files, bool quiet);

private:
   struct Section {
      std::string name;
      std::vector<std::pair<std::string, std::string>> keys;
   };
   struct Command {
      std::string text;
      std::vector<std::string> files;
      CustomCommandPhase phase;
   };

   void Set(const std::string &section, const std::string &key, const std::string &value);
   /* Flush's writing; made collects the host paths written or being written. */
   void FlushFiles(const std::string &out, const std::string &dirText,
                   std::vector<std::string> &files, std::vector<std::string> &made);
   const std::string *Find(const std::string &section, const std::string &key) const;

   LogCallback log_;
   std::vector<Section> sections_;
   std::vector<Command> commands_;
};

}  // namespace GuestCust

class MarlitError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

enum Marlit_Format {
   MARLIT_FORMAT_CAB = 0,
};

/*
 * Writes the bundle (replacing a file there) from the files of
 * sysprepDir, those of toolsDir (none when it is empty), the preparation
 * tool and the switches. The lists, the flag and the other strings are
 * accepted for the interface's sake and must be empty (false). A missing
 * input or a bundle that cannot be written throws MarlitError.
 */
void Marlit_CreateSysprepFilePackage(const std::string &bundlePath, Marlit_Format format,
                                     GuestCust::GuestOSType osType,
                                     const std::string &resourcesDir, const std::string &switches,
                                     const std::vector<int> &languages,
                                     const std::string &sysprepDir, const std::string &toolsDir,
                                     const std::string &extraDir, const std::string &prepTool,
                                     const std::string &prepToolArgs,
                                     const std::vector<uint8_t> &signature, bool sign,
                                     const std::string &signer);
