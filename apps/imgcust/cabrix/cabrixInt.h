/*
 * cabrixInt.h --
 *
 *    Shared inside the bundle generator: its catalogue texts, the guest
 *    operating system table, the VMDB reading and writing helpers, the
 *    conversion to the local code page and the two halves of the work.
 *
 *    Every helper that reads or writes VMDB leaves the context's current
 *    path as it found it. Steps return success and store the catalogue
 *    text of what failed in the caller's error text (a later failure
 *    overwrites it).
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "imgcust/marlit/marlit.h"

struct VmdbCtx;

/* A catalogue text: the message layer's marker, the id below "msg.cabrix." and the default text. */
#define CABRIX_MSG(id, text) "@&!*@*@(msg.cabrix." id ")" text

#define CABRIX_INTERNAL "An internal error has occurred."
extern const char kCabrixGenerateText[];
extern const char kCabrixConfigText[];
extern const char kCabrixConfigGuestOSText[];
extern const char kCabrixConfigAllocText[];
extern const char kCabrixConfigEulaText[];
extern const char kCabrixConfigProductKeyText[];
extern const char kCabrixConfigFullNameText[];
extern const char kCabrixConfigFullNameEncodingText[];
extern const char kCabrixConfigOrgNameText[];
extern const char kCabrixConfigOrgNameEncodingText[];
extern const char kCabrixConfigComputerNameText[];
extern const char kCabrixConfigCompNameEncodingText[];
extern const char kCabrixConfigDomainText[];
extern const char kCabrixConfigWorkgroupEncodingText[];
extern const char kCabrixConfigGenerateText[];
extern const char kCabrixConfigWritePermissionText[];
extern const char kCabrixConfigGenerateFilesText[];
extern const char kCabrixConfigDomainJoinText[];
extern const char kCabrixSetCmdOutDJDataText[];
extern const char kCabrixSetServerLicenseText[];
extern const char kCabrixAddCmdlineText[];
extern const char kCabrixAddCmdlineInitScriptText[];
extern const char kCabrixInitScriptFailedText[];
extern const char kCabrixBundleText[];
extern const char kCabrixBundleGuestOSText[];
extern const char kCabrixBundleSecurityIDText[];
extern const char kCabrixBundleLocEncodeText[];
extern const char kCabrixBundleSysprepFileText[];

/* The settings node below a VM path. */
extern const char kCabrixSettingsNode[];

/* One supported guest operating system number. */
struct ICustGuestOS {
   int32_t osType;
   GuestCust::GuestOSType generatorType;
   bool vista;              /* the Vista generation */
   bool server;
   const char *toolsFolder; /* below "Resources\"; "" for the Vista generation */
   const char *prepTool;
};

/* The entry of a guest OS number, or NULL when it is not supported. */
const ICustGuestOS *ICustLookupGuestOS(int32_t osType);

/* A text that has no form in the local code page. */
class ICustLocalEncodeException : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

/* The UTF-8 text in the current code page; throws ICustLocalEncodeException. */
std::string ICustLocalEncode(const std::string &utf8);
/* A local-code-page text as UTF-8 (Unicode_AllocWithLength; "" when it cannot be converted). */
std::string ICustToUtf8(const std::string &local);
/* The generator's log callback: "Cabrix -- <text>" with the text made UTF-8. */
void ICustGeneratorLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* A directory path with a backslash at its end. */
std::string ICustWithBackslash(const std::string &path);

/* The command's inputs below cmdPath + "in/". */
bool ICustReadInString(VmdbCtx *ctx, const char *cmdPath, const char *key, std::string &out);
bool ICustReadInInt(VmdbCtx *ctx, const char *cmdPath, const char *key, int32_t *out);
bool ICustReadInBool(VmdbCtx *ctx, const char *cmdPath, const char *key, bool *out);
/*
 * A non-empty input string; otherwise logs line, stores text and fails
 * (the steps' check of their paths).
 */
bool ICustReadRequiredIn(VmdbCtx *ctx, const char *cmdPath, const char *key, std::string &out,
                         const char *line, const char *text, std::string &errorText);
/* The machine's settings; a missing settings node reads as "" and false. */
bool ICustReadSettingString(VmdbCtx *ctx, const char *vmPath, const char *key, std::string &out);
bool ICustReadSettingBool(VmdbCtx *ctx, const char *vmPath, const char *key, bool *out);
/*
 * An output below cmdPath + "out/"; a secret one (a password the client
 * reads back) is kept out of the log lines of a failed write.
 */
bool ICustWriteOutString(VmdbCtx *ctx, const char *cmdPath, const char *key,
                         const std::string &value, bool secret = false);

/* Saves the context's current path and puts it back when it goes. */
class ICustSavedPath {
public:
   explicit ICustSavedPath(VmdbCtx *ctx);
   ~ICustSavedPath();
   ICustSavedPath(const ICustSavedPath &) = delete;
   ICustSavedPath &operator=(const ICustSavedPath &) = delete;

private:
   VmdbCtx *ctx_;
   bool saved_;
   char path_[254];
};

/* Wipes a string that held a credential. */
void ICustWipe(std::string &text);
/* Removes a generated file named by its UTF-8 Windows-form path (none there is fine). */
void ICustRemoveFile(const std::string &path);

/*
 * The answer configuration and the generated files; *osType is set once
 * read, and written receives the generated files (UTF-8, Windows form,
 * the answer file first) once they are all written.
 */
bool ICustGenerateSysprepConfig(VmdbCtx *ctx, const char *cmdPath, const char *vmPath,
                                int32_t *osType, std::vector<std::string> &written,
                                std::string &errorText);
/* The guest's setup commands, added to the generator. */
bool ICustAddCmdLine(int32_t osType, VmdbCtx *ctx, const char *cmdPath, const char *vmPath,
                     GuestCust::SysprepConfigGenerator &generator, std::string &errorText);
/* The bundle and its published path. */
bool ICustGenerateSysprepBundle(VmdbCtx *ctx, const char *cmdPath, const char *vmPath,
                                int32_t osType, std::string &errorText);
