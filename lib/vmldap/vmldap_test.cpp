/*
 * vmldap_test.cpp --
 *
 *    Directory lookups against slapd in a second process on a loopback
 *    port, loaded from an LDIF fixture with a test schema and a root entry
 *    of our own: keys against what ldapsearch prints, the two naming
 *    context attributes and a server with neither, the credentials bind
 *    (DIGEST-MD5, checked against the directory's passwords), TLS with a
 *    test CA, and the current-user bind that has no Kerberos realm here.
 *    The tests over the default root entry share one server (plain and
 *    TLS); each root entry of the naming-context table needs its own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ldap.h>

#include "platform/platTrust.h"
#include "testsupport/tempRoot.h"
#include "vmldap/vmldap.h"
#include "vmldap/testHelpers/fakeDirectory.h"

/*
 * The SASL library's DIGEST-MD5 mechanism leaves OpenSSL state behind
 * that it never frees (its stacks end in libcrypto); nothing of ours.
 */
extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:libcrypto.so\n";
}

namespace {

const std::string kData = PQ_VMLDAP_TESTDATA;

bool
HaveSlapd()
{
   return access("/usr/sbin/slapd", X_OK) == 0 && access("/usr/sbin/slapadd", X_OK) == 0;
}

/* A port that was free a moment ago (slapd needs a number to listen on). */
int
FreePort()
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof a;
   int port = 0;
   if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0) {
      port = ntohs(a.sin_port);
   }
   close(fd);
   return port;
}

bool
Accepts(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16_t)port);
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
   close(fd);
   return ok;
}

/*
 * slapd over a fresh database in dir; rootDse names the root entry's extra
 * file ("" none). With tls, it listens for TLS on a second port too, with
 * dir's server.crt and server.key.
 */
class Slapd {
public:
   ~Slapd() { Stop(); }

   bool Start(const std::string &dir, const std::string &rootDse, bool tls = false)
   {
      std::string conf = dir + "/slapd.conf";
      std::string text = "include /etc/ldap/schema/core.schema\n"
                         "include /etc/ldap/schema/cosine.schema\n"
                         "include " + kData + "/test.schema\n"
                         "modulepath /usr/lib/ldap\n"
                         "moduleload back_mdb\n"
                         "pidfile " + dir + "/slapd.pid\n"
                         "sasl-auxprops slapd\n"
                         "authz-regexp uid=([^,]*),cn=.*,cn=auth uid=$1,dc=corp,dc=example\n";
      if (!rootDse.empty()) {
         text += "rootDSE " + kData + "/" + rootDse + "\n";
      }
      if (tls) {
         text += "TLSCertificateFile " + dir + "/server.crt\n"
                 "TLSCertificateKeyFile " + dir + "/server.key\n";
      }
      text += "database mdb\n"
              "suffix \"dc=corp,dc=example\"\n"
              "directory " + dir + "/db\n"
              "access to * by * read\n";
      if (!TestSupport_WriteFile(conf, text) ||
          system(("mkdir -p '" + dir + "/db' && slapadd -f '" + conf + "' -l '" + kData +
                  "/directory.ldif' >/dev/null 2>&1").c_str()) != 0) {
         return false;
      }
      port_ = FreePort();
      url_ = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
      std::string urls = url_;
      if (tls) {
         do {
            tlsPort_ = FreePort();
         } while (tlsPort_ == port_);
         urls += " ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/";
      }
      pid_ = fork();
      if (pid_ == 0) {
         prctl(PR_SET_PDEATHSIG, SIGTERM);
         freopen("/dev/null", "w", stderr);
         execl("/usr/sbin/slapd", "slapd", "-f", conf.c_str(), "-h", urls.c_str(), "-d", "0",
               (char *)nullptr);
         _exit(127);
      }
      /* Ready when it accepts connections (or gone when it failed). */
      for (int i = 0; i < 1000; i++) {
         if (Accepts(port_) && (!tls || Accepts(tlsPort_))) {
            return true;
         }
         if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
         }
         struct timespec pause = {0, 10 * 1000 * 1000};
         nanosleep(&pause, nullptr);
      }
      return false;
   }

   void Stop()
   {
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
         pid_ = 0;
      }
   }

   int port() const { return port_; }
   int tlsPort() const { return tlsPort_; }
   const std::string &url() const { return url_; }

private:
   pid_t pid_ = 0;
   int port_ = 0;
   int tlsPort_ = 0;
   std::string url_;
};

/* A test CA (ca.crt) and a server certificate for 127.0.0.1 that it signed, made in dir. */
bool
MakeTlsFiles(const std::string &dir)
{
   std::string cmd =
      "(cd '" + dir + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
      " -out ca.crt -days 2 -subj /CN=test-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
      " -out server.csr -subj /CN=127.0.0.1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
      " -extfile ext.cnf -out server.crt && chmod 644 server.key)";
   return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

/*
 * The program's server over the default root entry, plain and TLS (the
 * test CA in Dir()/ca.crt), started by the first test that asks for it;
 * its directory is below the program's temporary directory, and it ends
 * with the program. Tests only read from it.
 */
class SharedSlapd {
public:
   static SharedSlapd &Get()
   {
      static SharedSlapd shared;
      return shared;
   }
   bool Up() const { return up_; }
   const Slapd &server() const { return slapd_; }
   const std::string &Dir() const { return dir_; }

private:
   SharedSlapd()
   {
      const char *tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/slapd-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
         dir_ = pattern;
         up_ = MakeTlsFiles(dir_) && slapd_.Start(dir_, "rootdse-default.ldif", true);
      }
   }
   ~SharedSlapd()
   {
      slapd_.Stop();
      if (!dir_.empty()) {
         TestSupport_RemoveTree(dir_);
      }
   }

   Slapd slapd_;
   std::string dir_;
   bool up_ = false;
};

/* The value ldapsearch prints for the object's url attribute. */
std::string
Ldapsearch(const std::string &url, const std::string &dn)
{
   std::string cmd = "ldapsearch -LLL -x -H '" + url + "' -b '" + dn + "' -s base url";
   FILE *p = popen(cmd.c_str(), "r");
   std::string value;
   char line[1024];
   while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
      if (strncmp(line, "url: ", 5) == 0) {
         value.assign(line + 5, strcspn(line + 5, "\n"));
      }
   }
   if (p != nullptr) {
      pclose(p);
   }
   return value;
}

TEST(VMLdapDN, NamesBecomeDistinguishedNames)
{
   struct {
      const char *name;
      const char *prefix;
      const char *strip;
      const char *separator;
      bool reverse;
      const char *dn;
   } cases[] = {
      {"x.y.z", "dc=", nullptr, ".", false, "dc=x,dc=y,dc=z"},
      {"p/q", "cn=", nullptr, "/", true, "cn=q,cn=p"},
      {"/p//q/", "cn=", nullptr, "/", true, "cn=q,cn=p"},
      {"corp", "dc=", nullptr, ".", false, "dc=corp"},
      {"DC=a.DC=b", "dc=", "DC=", ".", false, "dc=a,dc=b"},
      {"", "dc=", nullptr, ".", false, ""},
   };
   for (const auto &c : cases) {
      char *dn = VMLdap_BuildDN(c.name, c.prefix, c.strip, c.separator, ",", c.reverse);
      EXPECT_STREQ(dn, c.dn) << c.name;
      free(dn);
   }
   std::string longName(3000, 'a');
   char *dn = VMLdap_BuildDN(longName.c_str(), "cn=", nullptr, "/", ",", true);
   EXPECT_EQ(strlen(dn), 1023u);
   free(dn);

   VMLdap c = {nullptr, nullptr, nullptr, const_cast<char *>("cn=Pelqar,dc=k"),
               const_cast<char *>("cn=Pelqar,dc=k")};
   char *object = VMLdap_ObjectDN(&c, "p/q");
   EXPECT_STREQ(object, "cn=q,cn=p,cn=Pelqar,dc=k");
   free(object);
   object = VMLdap_ObjectDN(&c, "/");
   EXPECT_STREQ(object, "cn=Pelqar,dc=k");
   free(object);
   VMLdap_Close(nullptr);
}

/*
 * A server of its own choosing (no slapd: its syntax checks keep NUL
 * bytes out of directory strings) answers with a value holding a NUL:
 * refused as a whole, never handed on cut short at the NUL.
 */
TEST(VMLdap, AServersValueWithANulByteIsRefusedNotCut)
{
   struct Case {
      const char *what;
      const char *type;
      std::string value;
      int result;
      const char *read;   /* the value read on success */
   } cases[] = {
      {"a key", "url", std::string("key-of-vm1"), 0, "key-of-vm1"},
      {"a key with a NUL", "url", std::string("key\0-of-another", 15), LDAP_INVALID_SYNTAX, nullptr},
      {"a naming context with a NUL", "defaultNamingContext",
       std::string("dc=corp\0,dc=other", 17), LDAP_INVALID_SYNTAX, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      int server = -1;
      VMLdap *connection = FakeDirectory_Connect(FakeDirectory_Answer({{c.type, {c.value}}}), &server);
      ASSERT_NE(connection, nullptr);
      char *value = nullptr;
      bool context = strcmp(c.type, "url") != 0;
      int rc = context ? VMLdap_GetNamingContext(connection, &value)
                       : VMLdap_GetKey(connection, "vm1", &value);
      EXPECT_EQ(rc, c.result);
      if (c.read != nullptr) {
         EXPECT_STREQ(value, c.read);
      } else {
         EXPECT_EQ(value, nullptr);
      }
      free(value);
      if (!context) {
         /* Copied into a buffer: nothing of it either. */
         VMLdap_Close(connection);
         close(server);
         connection = FakeDirectory_Connect(FakeDirectory_Answer({{c.type, {c.value}}}), &server);
         ASSERT_NE(connection, nullptr);
         char buffer[32] = "unchanged";
         EXPECT_EQ(VMLdap_GetAttribute(connection, "vm1", buffer, sizeof buffer, false), c.result);
         EXPECT_STREQ(buffer, c.read != nullptr ? c.read : "unchanged");
      }
      VMLdap_Close(connection);
      close(server);
   }
}

TEST(VMLdap, KeysAreReadAsLdapsearchPrintsThem)
{
   if (!HaveSlapd()) {
      GTEST_SKIP() << "no slapd";
   }
   ASSERT_TRUE(SharedSlapd::Get().Up());
   const Slapd &slapd = SharedSlapd::Get().server();
   VMLdap *c = nullptr;
   ASSERT_EQ(VMLdap_Connect("127.0.0.1", "corp.example", slapd.port(), false, "alice", "s3cret",
                            &c),
             0);
   EXPECT_STREQ(c->namingContext, "dc=corp,dc=example");
   EXPECT_STREQ(c->base, "cn=Pelqar,dc=corp,dc=example");
   struct {
      const char *object;
      const char *dn;
   } keys[] = {
      {"vm1", "cn=vm1,cn=Pelqar,dc=corp,dc=example"},
      {"team/vm2", "cn=vm2,cn=team,cn=Pelqar,dc=corp,dc=example"},
   };
   for (const auto &k : keys) {
      std::string expected = Ldapsearch(slapd.url(), k.dn);
      ASSERT_FALSE(expected.empty()) << k.dn;
      char *key = nullptr;
      EXPECT_EQ(VMLdap_GetKey(c, k.object, &key), 0);
      EXPECT_STREQ(key, expected.c_str());
      free(key);
   }
   char small[6];
   EXPECT_EQ(VMLdap_GetAttribute(c, "team/vm2", small, sizeof small, false), 0);
   EXPECT_STREQ(small, "a-lon");
   char *key = reinterpret_cast<char *>(1);
   EXPECT_EQ(VMLdap_GetKey(c, "team", &key), LDAP_NO_SUCH_ATTRIBUTE);   /* a container without a key */
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(VMLdap_GetKey(c, "absent", &key), LDAP_NO_SUCH_OBJECT);
   VMLdap_Close(c);

   /* A wrong password, and the current user's bind without a Kerberos realm. */
   c = reinterpret_cast<VMLdap *>(1);
   EXPECT_EQ(VMLdap_Connect("127.0.0.1", "corp.example", slapd.port(), false, "alice", "wrong",
                            &c),
             LDAP_INVALID_CREDENTIALS);
   EXPECT_EQ(c, nullptr);
   c = reinterpret_cast<VMLdap *>(1);
   EXPECT_NE(VMLdap_Connect("127.0.0.1", "corp.example", slapd.port(), false, nullptr, nullptr,
                            &c),
             0);
   EXPECT_EQ(c, nullptr);
}

TEST(VMLdap, TheNamingContextComesFromEitherAttributeOrFails)
{
   if (!HaveSlapd()) {
      GTEST_SKIP() << "no slapd";
   }
   struct {
      const char *rootDse;
      int result;
   } cases[] = {
      {"rootdse-singular.ldif", 0},
      {"", LDAP_NO_SUCH_ATTRIBUTE},   /* only slapd's own "namingContexts" */
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.rootDse);
      TempRoot root;
      Slapd slapd;
      ASSERT_TRUE(slapd.Start(root.path(), c.rootDse));
      VMLdap *connection = reinterpret_cast<VMLdap *>(1);
      EXPECT_EQ(VMLdap_Connect("127.0.0.1", "corp.example",
                               slapd.port(), false, "alice", "s3cret", &connection),
                c.result);
      if (c.result == 0) {
         ASSERT_NE(connection, nullptr);
         EXPECT_STREQ(connection->namingContext, "dc=corp,dc=example");
         char *key = nullptr;
         EXPECT_EQ(VMLdap_GetKey(connection, "vm1", &key), 0);
         EXPECT_STREQ(key, "key-of-vm1");
         free(key);
      } else {
         EXPECT_EQ(connection, nullptr);
      }
      VMLdap_Close(connection);
   }
}

/* This host's trust store made the one file, for the sessions made from now on. */
bool
TrustOnly(const std::string &file)
{
   PlatTrust_SetStorePath(file.c_str());
   return true;
}

TEST(VMLdap, TlsServersMustChainToTheTrustStore)
{
   if (!HaveSlapd()) {
      GTEST_SKIP() << "no slapd";
   }
   TempRoot root;
   ASSERT_TRUE(SharedSlapd::Get().Up());
   const Slapd &slapd = SharedSlapd::Get().server();

   /* Not yet in the trust store: refused. */
   std::string empty = root.path("empty.crt");
   ASSERT_TRUE(TestSupport_WriteFile(empty, TestSupport_ReadFile("/etc/ssl/certs/ca-certificates.crt")));
   ASSERT_TRUE(TrustOnly(empty));
   VMLdap *c = reinterpret_cast<VMLdap *>(1);
   EXPECT_NE(VMLdap_Connect("127.0.0.1", "corp.example", slapd.tlsPort(), true, "alice", "s3cret",
                            &c),
             0);
   EXPECT_EQ(c, nullptr);

   /* The test CA in the trust store. */
   std::string ca = SharedSlapd::Get().Dir() + "/ca.crt";
   ASSERT_TRUE(TrustOnly(ca));
   ASSERT_EQ(VMLdap_Connect("127.0.0.1", "corp.example", slapd.tlsPort(), true, "alice", "s3cret",
                            &c),
             0);
   char *key = nullptr;
   EXPECT_EQ(VMLdap_GetKey(c, "vm1", &key), 0);
   EXPECT_STREQ(key, "key-of-vm1");
   free(key);
   VMLdap_Close(c);
   PlatTrust_SetStorePath(nullptr);
}

/*
 * The probe's exit status (0 connected, 1 refused) in a process of its
 * own, started in dir with the extra environment; its output in dir/out.
 */
int
ProbeIn(const std::string &dir, int port, const std::vector<std::pair<std::string, std::string>> &env)
{
   pid_t pid = fork();
   if (pid == 0) {
      for (const auto &[name, value] : env) {
         setenv(name.c_str(), value.c_str(), 1);
      }
      std::string out = dir + "/out";
      if (chdir(dir.c_str()) != 0 || freopen(out.c_str(), "w", stdout) == nullptr) {
         _exit(3);
      }
      std::string p = std::to_string(port);
      execl(VMLDAP_PROBE, VMLDAP_PROBE, p.c_str(), (char *)nullptr);
      _exit(127);
   }
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

/*
 * What someone else can leave where a program runs or in its environment:
 * an "ldaprc" in its working directory and LDAPTLS_REQCERT=never, either
 * also naming their own authority. The server's certificate still must
 * chain to this host's trust store, and does when the store trusts it.
 */
TEST(VMLdap, PlantedClientConfigurationDoesNotTurnTheCertificateCheckOff)
{
   if (!HaveSlapd()) {
      GTEST_SKIP() << "no slapd";
   }
   ASSERT_TRUE(SharedSlapd::Get().Up());
   const Slapd &slapd = SharedSlapd::Get().server();
   std::string ca = SharedSlapd::Get().Dir() + "/ca.crt";
   const std::string systemStore = "/etc/ssl/certs/ca-certificates.crt";

   struct Case {
      const char *what;
      bool ldaprc;     /* "ldaprc" in the working directory: never, and the test CA */
      bool variables;  /* LDAPTLS_REQCERT=never and LDAPTLS_CACERT the test CA */
      int trusted;     /* the trust store: 0 the system's, 1 the test CA's file, 2 a directory of it */
   };
   const Case cases[] = {
      {"an ldaprc", true, false, 0},
      {"the variables", false, true, 0},
      {"both", true, true, 0},
      {"both, the CA's file trusted", true, true, 1},
      {"both, a directory with the CA trusted", true, true, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TempRoot root;
      if (c.ldaprc) {
         ASSERT_TRUE(TestSupport_WriteFile(root.path("ldaprc"),
                                           "TLS_REQCERT never\nTLS_CACERT " + ca + "\n"));
      }
      std::string store = c.trusted == 0 ? systemStore : c.trusted == 1 ? ca : root.path("trust");
      if (c.trusted == 2) {
         ASSERT_EQ(0, mkdir(store.c_str(), 0700));
         ASSERT_TRUE(TestSupport_WriteFile(store + "/test-ca.pem", TestSupport_ReadFile(ca)));
      }
      std::vector<std::pair<std::string, std::string>> env = {{"PELQAR_TRUST_STORE", store}};
      if (c.variables) {
         env.push_back({"LDAPTLS_REQCERT", "never"});
         env.push_back({"LDAPTLS_CACERT", ca});
      }
      int status = ProbeIn(root.path(), slapd.tlsPort(), env);
      EXPECT_EQ(c.trusted != 0 ? 0 : 1, status) << TestSupport_ReadFile(root.path("out"));
   }
}

}  // namespace
