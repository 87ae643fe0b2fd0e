/*
 * vmldap.cpp --
 *
 *    Directory lookups over OpenLDAP's client library. The bind is a SASL
 *    interactive bind: DIGEST-MD5 with the caller's credentials (the
 *    domain's "dc=" form is the realm), GSSAPI as the current user without
 *    them. Certificates of "ldaps://" servers are demanded and checked
 *    against this host's trust store (platform/platTrust.h) in a TLS
 *    context of each session's own.
 *
 *    The client library's own configuration (ldap.conf, "ldaprc" in the
 *    home and the working directory, the LDAP* environment variables) is
 *    never read: the library is first used with LDAPNOINIT set, and each
 *    session sets every option it needs on its handle. Otherwise a file
 *    planted where a program happens to run, or one variable, could turn
 *    the certificate check off or add a trusted authority.
 */
#include "vmldap/vmldap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <ldap.h>
#include <sasl/sasl.h>
#include <sys/stat.h>

#include "log/log.h"
#include "platform/platEnv.h"
#include "platform/platTrust.h"

namespace {

enum { DN_BUFFER = 1024 };

const char kObjectFilter[] = "(objectClass=container)";

struct BindCredentials {
   const char *user;
   const char *password;
   const char *realm;
};

/* The client library's first use, with its configuration files and variables not read. */
void
LdapInitialize()
{
   static std::once_flag once;
   std::call_once(once, [] {
      char *saved = PlatEnv_Get("LDAPNOINIT");
      PlatEnv_Set("LDAPNOINIT", "1");
      int debug = 0;
      ldap_get_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &debug);
      PlatEnv_Set("LDAPNOINIT", saved);
      free(saved);
   });
}

/* The session's own TLS context: the certificate demanded, the trust store the only authorities. */
int
LdapSetTls(LDAP *session)
{
   char *store = PlatTrust_GetStorePath();
   if (store == nullptr) {
      return LDAP_NO_MEMORY;
   }
   struct stat st;
   bool isDir = stat(store, &st) == 0 && S_ISDIR(st.st_mode);
   int demand = LDAP_OPT_X_TLS_DEMAND;
   int rc = ldap_set_option(session, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
   if (rc == LDAP_SUCCESS) {
      rc = ldap_set_option(session, LDAP_OPT_X_TLS_CACERTDIR, isDir ? store : nullptr);
   }
   if (rc == LDAP_SUCCESS) {
      rc = ldap_set_option(session, LDAP_OPT_X_TLS_CACERTFILE, isDir ? nullptr : store);
   }
   if (rc == LDAP_SUCCESS) {
      int server = 0;
      rc = ldap_set_option(session, LDAP_OPT_X_TLS_NEWCTX, &server);
   }
   free(store);
   return rc;
}

/* Answers the SASL library's questions from the credentials. */
int
Interact(LDAP *, unsigned, void *defaults, void *questions)
{
   const BindCredentials *creds = static_cast<const BindCredentials *>(defaults);
   for (sasl_interact_t *q = static_cast<sasl_interact_t *>(questions); q->id != SASL_CB_LIST_END;
        q++) {
      const char *answer = "";
      switch (q->id) {
      case SASL_CB_AUTHNAME:
         answer = creds->user;
         break;
      case SASL_CB_PASS:
         answer = creds->password;
         break;
      case SASL_CB_GETREALM:
         answer = creds->realm;
         break;
      default:
         answer = q->defresult != nullptr ? q->defresult : "";
         break;
      }
      q->result = answer;
      q->len = (unsigned)strlen(answer);
   }
   return LDAP_SUCCESS;
}

/*
 * The first value of the first of the attributes that has one in the entry
 * of a base search of dn; 16 when none has, 21 when that value holds a NUL.
 */
int
FirstValue(LDAP *ld, const char *dn, const char *filter, const char *const *attributes,
           std::string *out)
{
   LDAPMessage *result = nullptr;
   int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, filter,
                              const_cast<char **>(attributes), 0, nullptr, nullptr, nullptr, 0,
                              &result);
   if (rc != LDAP_SUCCESS) {
      ldap_msgfree(result);
      return rc;
   }
   rc = LDAP_NO_SUCH_ATTRIBUTE;
   LDAPMessage *entry = ldap_first_entry(ld, result);
   for (const char *const *a = attributes; entry != nullptr && *a != nullptr; a++) {
      struct berval **values = ldap_get_values_len(ld, entry, *a);
      if (values != nullptr && values[0] != nullptr) {
         out->assign(values[0]->bv_val, values[0]->bv_len);
         /* A value with a NUL in it would reach callers cut short: refused. */
         if (out->find('\0') != std::string::npos) {
            Log_Message("VMLdap: the \"%s\" value of \"%s\" holds a NUL byte\n", *a, dn);
            out->clear();
            rc = LDAP_INVALID_SYNTAX;
         } else {
            rc = LDAP_SUCCESS;
         }
      }
      ldap_value_free_len(values);
      if (rc != LDAP_NO_SUCH_ATTRIBUTE) {
         break;
      }
   }
   ldap_msgfree(result);
   return rc;
}

}  // namespace

char *
VMLdap_BuildDN(const char *name, const char *prefix, const char *strip, const char *separator,
               const char *joiner, bool reverse)
{
   char buffer[DN_BUFFER];
   snprintf(buffer, sizeof buffer, "%s", name != nullptr ? name : "");
   std::string dn;
   size_t stripLength = strip != nullptr ? strlen(strip) : 0;
   char *save = nullptr;
   for (char *token = strtok_r(buffer, separator, &save); token != nullptr;
        token = strtok_r(nullptr, separator, &save)) {
      if (stripLength > 0 && strncmp(token, strip, stripLength) == 0) {
         token += stripLength;
      }
      std::string part = std::string(prefix) + token + joiner;
      dn = reverse ? part + dn : dn + part;
   }
   size_t joinerLength = strlen(joiner);
   if (dn.size() >= joinerLength) {
      dn.resize(dn.size() - joinerLength);
   }
   if (dn.size() > DN_BUFFER - 1) {
      dn.resize(DN_BUFFER - 1);
   }
   return strdup(dn.c_str());
}

char *
VMLdap_ObjectDN(VMLdap *connection, const char *object)
{
   if (connection == nullptr || object == nullptr) {
      return nullptr;
   }
   if (strcmp(object, "/") == 0) {
      return strdup(connection->base);
   }
   char *cn = VMLdap_BuildDN(object, "cn=", nullptr, "/", ",", true);
   std::string dn = std::string(cn) + "," + connection->keyBase;
   free(cn);
   return strdup(dn.c_str());
}

int
VMLdap_GetNamingContext(VMLdap *connection, char **out)
{
   if (connection == nullptr || out == nullptr) {
      return LDAP_PARAM_ERROR;
   }
   *out = nullptr;
   static const char *const attributes[] = {"defaultNamingContext", "namingContext", nullptr};
   std::string value;
   int rc = FirstValue(connection->session, "", "objectClass=*", attributes, &value);
   if (rc == LDAP_SUCCESS && (*out = strdup(value.c_str())) == nullptr) {
      rc = LDAP_NO_MEMORY;
   }
   return rc;
}

int
VMLdap_GetAttribute(VMLdap *connection, const char *object, void *out, size_t size,
                    bool allocate)
{
   if (connection == nullptr || object == nullptr || out == nullptr) {
      return LDAP_PARAM_ERROR;
   }
   char *dn = VMLdap_ObjectDN(connection, object);
   if (dn == nullptr) {
      return LDAP_NO_MEMORY;
   }
   static const char *const attributes[] = {"url", nullptr};
   std::string value;
   int rc = FirstValue(connection->session, dn, kObjectFilter, attributes, &value);
   free(dn);
   if (rc != LDAP_SUCCESS) {
      return rc;
   }
   if (allocate) {
      char *copy = strdup(value.c_str());
      *static_cast<char **>(out) = copy;
      return copy != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
   }
   if (size > 0) {
      snprintf(static_cast<char *>(out), size, "%s", value.c_str());
   }
   return LDAP_SUCCESS;
}

int
VMLdap_GetKey(VMLdap *connection, const char *object, char **out)
{
   if (out == nullptr) {
      return LDAP_PARAM_ERROR;
   }
   *out = nullptr;
   return VMLdap_GetAttribute(connection, object, out, 0, true);
}

void
VMLdap_Close(VMLdap *connection)
{
   if (connection == nullptr) {
      return;
   }
   if (connection->session != nullptr) {
      ldap_unbind_ext_s(connection->session, nullptr, nullptr);
   }
   free(connection->server);
   free(connection->namingContext);
   free(connection->base);
   free(connection->keyBase);
   free(connection);
}

int
VMLdap_Connect(const char *server, const char *domain, int port, bool ssl, const char *user,
               const char *password, VMLdap **out)
{
   const char *function = "VMLdap_Connect";
   if (out == nullptr || domain == nullptr || (server == nullptr && *domain == '\0')) {
      return LDAP_PARAM_ERROR;
   }
   *out = nullptr;
   VMLdap *c = static_cast<VMLdap *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      return LDAP_NO_MEMORY;
   }
   c->server = server != nullptr ? strdup(server) : nullptr;
   c->namingContext = VMLdap_BuildDN(domain, "dc=", nullptr, ".", ",", false);
   std::string url = std::string(ssl ? "ldaps://" : "ldap://") +
                     (server != nullptr ? server : domain) + ":" +
                     std::to_string(port != 0 ? port : ssl ? 636 : 389);
   LdapInitialize();
   int rc = ldap_initialize(&c->session, url.c_str());
   if (rc == LDAP_SUCCESS) {
      int version = LDAP_VERSION3;
      rc = ldap_set_option(c->session, LDAP_OPT_PROTOCOL_VERSION, &version);
   }
   if (rc == LDAP_SUCCESS && ssl) {
      rc = LdapSetTls(c->session);
   }
   if (rc == LDAP_SUCCESS) {
      BindCredentials creds = {user != nullptr ? user : "", password != nullptr ? password : "",
                               c->namingContext};
      rc = ldap_sasl_interactive_bind_s(c->session, nullptr,
                                        user != nullptr ? "DIGEST-MD5" : "GSSAPI", nullptr,
                                        nullptr, LDAP_SASL_QUIET, Interact, &creds);
   }
   char *context = nullptr;
   if (rc == LDAP_SUCCESS) {
      rc = VMLdap_GetNamingContext(c, &context);
   }
   if (rc == LDAP_SUCCESS) {
      free(c->namingContext);
      c->namingContext = context;
      std::string base = std::string("cn=Pelqar,") + context;
      c->base = strdup(base.c_str());
      c->keyBase = strdup(base.c_str());
      if (c->base == nullptr || c->keyBase == nullptr) {
         rc = LDAP_NO_MEMORY;
      }
   }
   if (rc != LDAP_SUCCESS) {
      Log_Message("%s: %s: %s (%d)\n", function, url.c_str(), ldap_err2string(rc), rc);
      VMLdap_Close(c);
      return rc;
   }
   *out = c;
   return LDAP_SUCCESS;
}
