/*
 * cabrixTexts.cpp --
 *
 *    The bundle generator's catalogue texts and its table of guest
 *    operating systems.
 */
#include "imgcust/cabrix/cabrixInt.h"

const char kCabrixSettingsNode[] = "mvmt/policy/policyState/val/pkgSettings/imgCustSettings/";

const char kCabrixGenerateText[] =
   CABRIX_MSG("Cabrix_Generate", "Failed to generate customization bundle.");
const char kCabrixConfigText[] = CABRIX_MSG("ICustGenerateSysprepConfig", CABRIX_INTERNAL);
const char kCabrixConfigGuestOSText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigGuestOS", "Unsupported guest operating system.");
const char kCabrixConfigAllocText[] = CABRIX_MSG(
   "ICustGenerateSysprepConfigConfig", "Could not allocate Sysprep configuration generator.");
const char kCabrixConfigEulaText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigEULA", "Failed to retrieve EULA package setting.");
const char kCabrixConfigProductKeyText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigProductKey",
              "Failed to retrieve guest operating system product key.");
const char kCabrixConfigFullNameText[] =
   CABRIX_MSG("iCustGenerateSysprepConfigFullName", "Failed to retrieve full name.");
const char kCabrixConfigFullNameEncodingText[] =
   CABRIX_MSG("iCustGenerateSysprepConfigFullNameEncoding",
              "Failed to retrieve full name. Make sure full name is in the correct local "
              "encoding");
const char kCabrixConfigOrgNameText[] =
   CABRIX_MSG("iCustGenerateSysprepConfigOrgName", "Failed to retrieve organization name.");
const char kCabrixConfigOrgNameEncodingText[] =
   CABRIX_MSG("iCustGenerateSysprepConfigOrgNameEncoding",
              "Failed to retrieve organization name. Make sure organization name is in the "
              "correct local encoding");
const char kCabrixConfigComputerNameText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigComputerName", "Failed to retrieve computer name.");
const char kCabrixConfigCompNameEncodingText[] =
   CABRIX_MSG("iCustGenerateSysprepConfigCompNameEncoding",
              "Failed to retrieve computer name. Make sure computer name is in the correct "
              "local encoding");
const char kCabrixConfigDomainText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigDomain", "Failed to retrieve workgroup or domain.");
const char kCabrixConfigWorkgroupEncodingText[] =
   CABRIX_MSG("iCustGenerateSysprepConfigWorkgroupEncoding",
              "Failed to retrieve workgroup name. Make sure workgroup name is in the correct "
              "local encoding");
const char kCabrixConfigGenerateText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigGenerate", "Failed to generate customization bundle.");
const char kCabrixConfigWritePermissionText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigWritePermission",
              "Failed to generate customization bundle. Make sure the Jexa virtual machine's "
              "directory and the Pelqar Benchra Jexa Edition Resources' directory have "
              "appropriate read/write permissions for the current user.");
const char kCabrixConfigGenerateFilesText[] =
   CABRIX_MSG("ICustGenerateSysprepConfigGenerateFiles",
              "Failed to generate Sysprep related files.");
const char kCabrixConfigDomainJoinText[] = CABRIX_MSG("ICustConfigDomainJoin", CABRIX_INTERNAL);
const char kCabrixSetCmdOutDJDataText[] = CABRIX_MSG("ICustSetCmdOutDJData", CABRIX_INTERNAL);
const char kCabrixSetServerLicenseText[] = CABRIX_MSG("ICustSetServerLicense", CABRIX_INTERNAL);
const char kCabrixAddCmdlineText[] = CABRIX_MSG("ICustAddCmdline", CABRIX_INTERNAL);
const char kCabrixAddCmdlineInitScriptText[] =
   CABRIX_MSG("ICustAddCmdlineInitScript", "Failed to process an initialization script.");
const char kCabrixInitScriptFailedText[] =
   CABRIX_MSG("InitScriptFailed", "Failed to process an initialization script.");
const char kCabrixBundleText[] = CABRIX_MSG("ICustGenerateSysprepBundle", CABRIX_INTERNAL);
const char kCabrixBundleGuestOSText[] =
   CABRIX_MSG("ICustGenerateSysprepBundleGuestOS", "Unsupported guest operating system.");
const char kCabrixBundleSecurityIDText[] =
   CABRIX_MSG("ICustGenerateSysprepBundleSecurityID", "Failed to retrieve new security ID option.");
const char kCabrixBundleLocEncodeText[] =
   CABRIX_MSG("ICustGenerateSysprepBundleLocEncode",
              "Failed to generate customization bundle. Make sure all image customization "
              "settings are in the correct local encoding. Consult the manual for more details");
const char kCabrixBundleSysprepFileText[] =
   CABRIX_MSG("ICustGenerateSysprepBundleSysprepFile",
              "Failed to generate customization bundle. Make sure the Sysprep files for the "
              "Jexa virtual machine are available in the appropriate directory. Consult the "
              "manual for more details.");

namespace {

const ICustGuestOS kGuestOS[] = {
   {1, GuestCust::WIN2K, false, false, "SysprepTools\\W2K\\", "pretorn.exe"},
   {2, GuestCust::WINXP, false, false, "SysprepTools\\XPSP1\\", "pretorn.exe"},
   {3, GuestCust::WINXP, false, false, "SysprepTools\\XPSP2\\", "pretorn.exe"},
   {4, GuestCust::WINXP, false, false, "SysprepTools\\XPSP3\\", "pretorn.exe"},
   {5, GuestCust::VISTA, true, false, "", "pretorn.exe"},
   {6, GuestCust::WIN2003, false, true, "SysprepTools\\2K3\\", "pretorn.exe"},
   {7, GuestCust::WIN2K, false, true, "SysprepTools\\W2K\\", "pretorn.exe"},
   {10, GuestCust::WINXP_64, false, false, "SysprepTools\\XPSP1-64\\", "pretorn64.exe"},
   {11, GuestCust::WINXP_64, false, false, "SysprepTools\\XPSP2-64\\", "pretorn64.exe"},
   {12, GuestCust::WINXP_64, false, false, "SysprepTools\\XPSP3-64\\", "pretorn64.exe"},
   {13, GuestCust::VISTA_64, true, false, "", "pretorn.exe"},
   {14, GuestCust::WIN2003_64, false, true, "SysprepTools\\2K3-64\\", "pretorn64.exe"},
};

}  // namespace

const ICustGuestOS *
ICustLookupGuestOS(int32_t osType)
{
   for (const ICustGuestOS &os : kGuestOS) {
      if (os.osType == osType) {
         return &os;
      }
   }
   return nullptr;
}
