/*
 * certFixture.cpp --
 *
 *    Test certificates through the openssl command. The expired ones come
 *    from "openssl ca", which takes explicit validity dates.
 */
#include "certFixture.h"

#include <cstdio>
#include <fstream>

#include "childProcess.h"

namespace {

// Builds a throwaway certificate authority, and certificates for its tests, by writing openssl's
// input files and running openssl commands through the shell. Make sets the paths first, then
// writes the files that "openssl ca" keeps its state in, then runs the commands in order; later
// commands read keys, requests and certificates that earlier ones left on disk. Fingerprint stands
// apart: it asks openssl about one finished certificate over a pipe and cuts the value out of the
// printed line.
bool
WriteText(const std::string &path, const std::string &text)
{
   std::ofstream out(path);
   out << text;
   return out.good();
}

// Single quotes keep blanks and "$" literal for the shell. The text must hold no single quote of
// its own, which would end the quoting early.
std::string
Quote(const std::string &s)
{
   return "'" + s + "'";
}

}  // namespace

bool
CertFixture::Make(const std::string &directory)
{
   dir = directory;
   trustDir = dir + "/trust";
   caCert = dir + "/ca.pem";
   caKey = dir + "/ca.key";
   leafCert = dir + "/leaf.pem";
   leafKey = dir + "/leaf.key";
   expiredCert = dir + "/expired.pem";
   expiredKey = dir + "/expired.key";
   selfCert = dir + "/self.pem";
   selfKey = dir + "/self.key";
   selfExpiredCert = dir + "/selfexpired.pem";
   selfExpiredKey = dir + "/selfexpired.key";
   std::string d = Quote(dir);
   std::string cnf = dir + "/ca.cnf";
   // The directory must exist already: these files go into it before the first command runs.
   // "openssl ca" needs its database, here empty, and a next serial number. "unique_subject = no"
   // lets both expired certificates be CN=localhost, and "copy_extensions = copy" carries the
   // subjectAltName over from the request.
   if (!WriteText(cnf,
                  "[ ca ]\ndefault_ca = test_ca\n"
                  "[ test_ca ]\ndatabase = " + dir + "/index.txt\n"
                  "new_certs_dir = " + dir + "\nserial = " + dir + "/serial\n"
                  "default_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                  "unique_subject = no\n"
                  "[ any ]\ncommonName = supplied\n") ||
       !WriteText(dir + "/index.txt", "") || !WriteText(dir + "/serial", "1000\n") ||
       !WriteText(dir + "/san.cnf", "subjectAltName=DNS:localhost\n")) {
      return false;
   }
   // Without -batch, "openssl ca" would stop to ask for confirmation before signing.
   const std::string quiet = " -batch";
   // The chain stops at the first command that fails. The leaf gets its subjectAltName from
   // san.cnf because "x509 -req" does not take it from the request by itself. The final rehash
   // adds the hash-named link by which OpenSSL finds a CA in a directory.
   bool ok =
      RunCommand("mkdir -p " + Quote(trustDir)) &&
      RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Pelqar Test CA'"
                 " -keyout " + Quote(caKey) + " -out " + Quote(caCert)) &&
      RunCommand("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
                 " -addext subjectAltName=DNS:localhost -keyout " + Quote(leafKey) +
                 " -out " + d + "/leaf.csr") &&
      RunCommand("openssl x509 -req -in " + d + "/leaf.csr -CA " + Quote(caCert) + " -CAkey " +
                 Quote(caKey) + " -CAcreateserial -days 1 -extfile " + d + "/san.cnf -out " +
                 Quote(leafCert)) &&
      RunCommand("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
                 " -addext subjectAltName=DNS:localhost -keyout " + Quote(expiredKey) +
                 " -out " + d + "/expired.csr") &&
      RunCommand("openssl ca" + quiet + " -config " + Quote(cnf) + " -cert " + Quote(caCert) +
                 " -keyfile " + Quote(caKey) + " -in " + d + "/expired.csr -out " +
                 Quote(expiredCert) + " -startdate 20200101000000Z -enddate 20200102000000Z"
                 " -notext") &&
      RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
                 " -addext subjectAltName=DNS:localhost -keyout " + Quote(selfKey) +
                 " -out " + Quote(selfCert)) &&
      RunCommand("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
                 " -addext subjectAltName=DNS:localhost -keyout " + Quote(selfExpiredKey) +
                 " -out " + d + "/selfexpired.csr") &&
      RunCommand("openssl ca" + quiet + " -selfsign -config " + Quote(cnf) + " -keyfile " +
                 Quote(selfExpiredKey) + " -in " + d + "/selfexpired.csr -out " +
                 Quote(selfExpiredCert) + " -startdate 20200101000000Z -enddate 20200102000000Z"
                 " -notext") &&
      RunCommand("cp " + Quote(caCert) + " " + Quote(trustDir) + "/ca.pem && openssl rehash " +
                 Quote(trustDir));
   return ok;
}

std::string
CertFixture::Fingerprint(const std::string &cert)
{
   std::string cmd = "openssl x509 -noout -fingerprint -sha1 -in '" + cert + "'";
   FILE *f = popen(cmd.c_str(), "r");
   if (f == nullptr) {
      return "";
   }
   char buf[256] = "";
   if (fgets(buf, sizeof buf, f) == nullptr) {
      buf[0] = '\0';
   }
   pclose(f);
   std::string line(buf);
   size_t eq = line.find('=');
   // No "=" covers a failed command too, since the buffer is then empty.
   if (eq == std::string::npos) {
      return "";
   }
   std::string fp = line.substr(eq + 1);
   while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) {
      fp.pop_back();
   }
   return fp;
}
