/*
 * cabrixBundle.cpp --
 *
 *    The second half of the bundle generator: the sysprep tools and
 *    switches of the guest operating system, the bundle
 *    "imgCustBundle.cab" written beside the generated files, and its
 *    path published as "out/bundlePath".
 */
#include "imgcust/cabrix/cabrixInt.h"

#include "log/log.h"

namespace {

/* The preparation tool's switches. */
std::string
Switches(const ICustGuestOS &os, bool changeSID)
{
   if (os.vista) {
      return "/quiet /generalize /oobe";
   }
   std::string s = "-quiet -mini ";
   if (!changeSID) {
      s += "-nosidgen ";
   }
   if (os.osType != 1) {
      s += "-reseal ";
   }
   return s;
}

}  // namespace

bool
ICustGenerateSysprepBundle(VmdbCtx *ctx, const char *cmdPath, const char *vmPath, int32_t osType,
                           std::string &errorText)
{
   bool changeSID = false;
   if (!ICustReadSettingBool(ctx, vmPath, "options/changeSID", &changeSID)) {
      errorText = kCabrixBundleSecurityIDText;
      return false;
   }
   std::string outputPath, binPath;
   if (!ICustReadRequiredIn(ctx, cmdPath, "outputPath", outputPath,
                            "ICustGenerateSysprepBundle - Cannot read outputPath from VMDB\n",
                            kCabrixBundleText, errorText)) {
      return false;
   }
   std::string outputDir = ICustWithBackslash(outputPath);
   std::string bundle = outputDir + "imgCustBundle.cab";
   std::string sysprepDir = outputDir + "sysimage\\";
   if (!ICustReadRequiredIn(ctx, cmdPath, "binPath", binPath,
                            "ICustGenerateSysprepBundle - cannot read binPath from vmdb\n",
                            kCabrixBundleText, errorText)) {
      return false;
   }
   std::string resources = ICustWithBackslash(binPath) + "Resources\\";
   const ICustGuestOS *os = ICustLookupGuestOS(osType);
   if (os == nullptr) {
      Log_Message("Unsupported guest operating system (ICustGenerateSysprepBundle).\n");
      errorText = kCabrixBundleGuestOSText;
      return false;
   }
   std::string switches = Switches(*os, changeSID);
   std::string tools = os->vista ? std::string() : resources + os->toolsFolder;
   std::string prepTool = resources + os->prepTool;

   std::string localBundle, localResources, localSwitches, localSysprep, localTools, localTool;
   try {
      localBundle = ICustLocalEncode(bundle);
      localResources = ICustLocalEncode(resources);
      localSwitches = ICustLocalEncode(switches);
      localSysprep = ICustLocalEncode(sysprepDir);
      localTools = ICustLocalEncode(tools);
      localTool = ICustLocalEncode(prepTool);
   } catch (const ICustLocalEncodeException &e) {
      Log_Message("ICustGenerateSysprepBundle - local encoding exception %s.\n", e.what());
      errorText = kCabrixBundleLocEncodeText;
      return false;
   }

   try {
      Marlit_CreateSysprepFilePackage(localBundle, MARLIT_FORMAT_CAB, os->generatorType,
                                      localResources, localSwitches, {}, localSysprep,
                                      localTools, "", localTool, "", {}, false, "");
   } catch (const MarlitError &e) {
      Log_Message("ICustGenerateSysprepBundle - deploy pkg error exception: %s\n",
                  ICustToUtf8(e.what()).c_str());
      errorText = kCabrixBundleSysprepFileText;
      return false;
   } catch (const GuestCust::SysprepConfigGenerator::Error &e) {
      Log_Message("ICustGenerateSysprepBundle - deploy pkg error exception: %s\n",
                  ICustToUtf8(e.what()).c_str());
      errorText = kCabrixBundleSysprepFileText;
      return false;
   }

   if (!ICustWriteOutString(ctx, cmdPath, "bundlePath", bundle)) {
      Log_Message("ICustGenerateSysprepBundle - Failed to set bundlePath in vmdb\n");
      ICustRemoveFile(bundle);   /* unpublished, and it holds the answer file */
      errorText = kCabrixBundleText;
      return false;
   }
   return true;
}
