/*
 * sysprepFilePackage.cpp --
 *
 *    The customization bundle: one MSZIP folder of a cabinet written with
 *    libgcab, holding the generated sysprep files and the sysprep tools as
 *    "sysprep\<name>", the image-preparation tool under its own name and
 *    the preparation switches as the text entry "prepSwitches.txt".
 *    Directory entries are taken in name order, so that the same inputs
 *    always give the same list.
 */
#include "imgcust/marlit/marlit.h"
#include "imgcust/marlit/marlitInt.h"

#include <libgcab.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

const char kSwitchesEntry[] = "prepSwitches.txt";

template <typename T>
struct GUnref {
   void operator()(T *p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct ErrorFree {
   GError *error = nullptr;
   ~ErrorFree() { g_clear_error(&error); }
   std::string Text() const { return error != nullptr ? error->message : "unknown error"; }
};

/* The regular files of a directory, sorted by name. */
std::vector<std::filesystem::path>
FilesOf(const std::string &windowsDir)
{
   std::string dir = MarlitHostPath(windowsDir);
   std::error_code ec;
   if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
      throw MarlitError("cannot find the directory " + windowsDir);
   }
   std::vector<std::filesystem::path> files;
   for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file(ec)) {
         files.push_back(entry.path());
      }
   }
   if (ec) {
      throw MarlitError("cannot read the directory " + windowsDir);
   }
   std::sort(files.begin(), files.end());
   return files;
}

void
AddFile(GCabFolder *folder, const std::string &name, const std::string &hostPath)
{
   GPtr<GFile> file(g_file_new_for_path(hostPath.c_str()));
   GPtr<GCabFile> entry(gcab_file_new_with_file(name.c_str(), file.get()));
   ErrorFree e;
   if (!gcab_folder_add_file(folder, entry.get(), FALSE, nullptr, &e.error)) {
      throw MarlitError("cannot add " + name + ": " + e.Text());
   }
}

}  // namespace

void
Marlit_CreateSysprepFilePackage(const std::string &bundlePath, Marlit_Format format,
                                GuestCust::GuestOSType, const std::string &resourcesDir,
                                const std::string &switches, const std::vector<int> &languages,
                                const std::string &sysprepDir, const std::string &toolsDir,
                                const std::string &extraDir, const std::string &prepTool,
                                const std::string &prepToolArgs,
                                const std::vector<uint8_t> &signature, bool sign,
                                const std::string &signer)
{
   MarlitTestSwitch("Marlit_CreateSysprepFilePackage");
   if (format != MARLIT_FORMAT_CAB || !languages.empty() || !extraDir.empty() ||
       !prepToolArgs.empty() || !signature.empty() || sign || !signer.empty()) {
      throw MarlitError("unsupported package options");
   }
   std::string bundle = MarlitHostPath(bundlePath);
   std::string tool = MarlitHostPath(prepTool);
   std::error_code ec;
   if (bundle.empty()) {
      throw MarlitError("no bundle path");
   }
   if (MarlitHostPath(resourcesDir).empty() ||
       !std::filesystem::is_directory(MarlitHostPath(resourcesDir), ec)) {
      throw MarlitError("cannot find the resources directory " + resourcesDir);
   }
   if (tool.empty() || !std::filesystem::is_regular_file(tool, ec)) {
      throw MarlitError("cannot find the preparation tool " + prepTool);
   }

   GPtr<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
   std::vector<std::filesystem::path> generated = FilesOf(sysprepDir);
   if (generated.empty()) {
      throw MarlitError("no generated files in " + sysprepDir);
   }
   for (const auto &file : generated) {
      AddFile(folder.get(), "sysprep\\" + file.filename().string(), file.string());
   }
   if (!toolsDir.empty()) {
      for (const auto &file : FilesOf(toolsDir)) {
         AddFile(folder.get(), "sysprep\\" + file.filename().string(), file.string());
      }
   }
   AddFile(folder.get(), std::filesystem::path(tool).filename().string(), tool);
   {
      GBytes *bytes = g_bytes_new(switches.data(), switches.size());
      GPtr<GCabFile> entry(gcab_file_new_with_bytes(kSwitchesEntry, bytes));
      g_bytes_unref(bytes);
      ErrorFree e;
      if (!gcab_folder_add_file(folder.get(), entry.get(), FALSE, nullptr, &e.error)) {
         throw MarlitError(std::string("cannot add ") + kSwitchesEntry + ": " + e.Text());
      }
   }

   GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
   ErrorFree e;
   if (!gcab_cabinet_add_folder(cabinet.get(), folder.get(), &e.error)) {
      throw MarlitError("cannot make the cabinet: " + e.Text());
   }
   GPtr<GFile> out(g_file_new_for_path(bundle.c_str()));
   GFileOutputStream *stream = g_file_replace(out.get(), nullptr, FALSE, G_FILE_CREATE_NONE,
                                              nullptr, &e.error);
   if (stream == nullptr) {
      throw MarlitError("cannot write " + bundlePath + ": " + e.Text());
   }
   GPtr<GFileOutputStream> holder(stream);
   bool written = gcab_cabinet_write_simple(cabinet.get(), G_OUTPUT_STREAM(stream), nullptr,
                                            nullptr, nullptr, &e.error);
   bool closed = g_output_stream_close(G_OUTPUT_STREAM(stream), nullptr,
                                       written ? &e.error : nullptr);
   if (!written || !closed) {
      g_file_delete(out.get(), nullptr, nullptr);
      throw MarlitError("cannot write " + bundlePath + ": " + e.Text());
   }
}
