/*
 * toolsInstallImage.cpp --
 *
 *    The installer image checks: whether it can be read, and whether its
 *    signature holds. The signature file beside the image holds an
 *    RSA/SHA-1 signature of the whole image, as many bytes as the public
 *    key's size; the key is a PEM public key in the image's directory.
 *    OpenSSL is reached through the run-time binding.
 */
#include "qor/tools/toolsInstall.h"

#include "qor/tools/toolsConst.h"

#include "log/log.h"
#include "platform/platPath.h"
#include "ssl/ssl.h"
#include "ssl/sslWrapper.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

/* BIO_ctrl commands of the message-digest filter. */
enum { BIO_SET_MD = 111, BIO_GET_MD_CTX = 120 };

// The strings held through CStr come from C allocation, so they go back through free; unique_ptr's
// default deleter would call delete on them.
struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using CStr = std::unique_ptr<char, FreeDeleter>;

// A path that cannot be converted gives an empty string, and both callers take that as failure
// before they open anything.
std::string
HostPath(const char *path)
{
   CStr host(PlatPath_ToHost(path));
   return host ? host.get() : "";
}

}  // namespace

bool
ToolsInstall_IsImageReadable(const char *image)
{
   std::string host = HostPath(image);
   FILE *f = host.empty() ? nullptr : fopen(host.c_str(), "rb");
   if (f == nullptr) {
      return false;
   }
   fclose(f);
   return true;
}

bool
ToolsInstall_VerifyImage(const char *image)
{
   SSL_Init(nullptr, nullptr, nullptr);
   std::string host = HostPath(image);
   if (host.empty()) {
      return false;
   }
   // The key is looked for in the image's own directory: "/a/b/x.iso" gives "/a/b", "/x.iso" gives
   // "" and so a key path directly under the root, and a bare name gives ".".
   size_t cut = host.find_last_of('/');
   std::string dir = cut == std::string::npos ? "." : host.substr(0, cut);
   std::string keyPath = dir + "/" + TOOLS_IMAGE_PUBLIC_KEY;
   std::string sigPath = host + "." + TOOLS_IMAGE_SIGNATURE_EXT;

   // Stays false until the last step, so each break below ends in the common clean-up with the
   // answer "not valid".
   bool valid = false;
   EVP_PKEY *key = nullptr;
   BIO *keyFile = BIO_new_file(keyPath.c_str(), "r");
   BIO *sigFile = nullptr;
   BIO *imageFile = nullptr;
   BIO *md = nullptr;
   do {
      if (keyFile == nullptr) {
         Log_Message("TOOLS: no public key %s.\n", keyPath.c_str());
         break;
      }
      key = PEM_read_bio_PUBKEY(keyFile, nullptr, nullptr, nullptr);
      if (key == nullptr) {
         Log_Message("TOOLS: %s holds no public key.\n", keyPath.c_str());
         break;
      }
      // For an RSA key this is also the length of a signature: 256 bytes for 2048 bits.
      int size = EVP_PKEY_size(key);
      sigFile = BIO_new_file(sigPath.c_str(), "rb");
      if (sigFile == nullptr || size <= 0) {
         Log_Message("TOOLS: no signature %s.\n", sigPath.c_str());
         break;
      }
      std::vector<unsigned char> signature((size_t)size);
      int got = BIO_read(sigFile, signature.data(), size);
      if (got != size) {
         Log_Message("TOOLS: the signature %s is short (%d of %d bytes).\n", sigPath.c_str(),
                     got, size);
         break;
      }
      md = BIO_new(BIO_f_md());
      imageFile = BIO_new_file(host.c_str(), "rb");
      if (md == nullptr || imageFile == nullptr ||
          BIO_ctrl(md, BIO_SET_MD, 0, const_cast<EVP_MD *>(EVP_sha1())) <= 0) {
         Log_Message("TOOLS: the image %s cannot be read for its digest.\n", host.c_str());
         break;
      }
      // Reads from the filter now pull from the image file, and the bytes that pass through are
      // added to the digest.
      BIO *chain = BIO_push(md, imageFile);
      unsigned char piece[512];
      int n = 0;
      // The empty body is enough, since reading is what feeds the digest. An image of 100000 bytes
      // takes 195 full pieces and one of 160; 0 then ends the loop and a negative count is an
      // error.
      while ((n = BIO_read(chain, piece, (int)sizeof piece)) > 0) {
      }
      if (n < 0) {
         Log_Message("TOOLS: reading %s failed.\n", host.c_str());
         break;
      }
      // The context belongs to the filter, so md has to live until the verification is over and
      // the context is not freed here.
      EVP_MD_CTX *ctx = nullptr;
      if (BIO_ctrl(md, BIO_GET_MD_CTX, 0, &ctx) <= 0 || ctx == nullptr) {
         break;
      }
      // The call gives 1 for a match, 0 for a mismatch and a negative value for an error, hence
      // the comparison instead of a plain conversion to bool.
      valid = EVP_VerifyFinal(ctx, signature.data(), (unsigned int)size, key) > 0;
   } while (false);
   // BIO_free releases one link and not the chain behind it, so the image file is still freed by
   // the loop below, once.
   if (md != nullptr) {
      BIO_free(md);
   }
   for (BIO *b : {imageFile, sigFile, keyFile}) {
      if (b != nullptr) {
         BIO_free(b);
      }
   }
   if (key != nullptr) {
      EVP_PKEY_free(key);
   }
   Log_Message("TOOLS: the signature of %s is %s.\n", image, valid ? "valid" : "not valid");
   return valid;
}
