/*
 * vmldap.h --
 *
 *    Directory lookups of legacy managed machines: a connection to a
 *    directory server (plain or over TLS, protocol version 3, a SASL bind
 *    with credentials or as the current user), its naming context, and
 *    the "url" attribute of container objects below "cn=Pelqar,<naming
 *    context>". Results are LDAP result codes (0 success; 16 no naming
 *    context; 21 a value holding a NUL byte, which no C string could
 *    carry whole; 90 out of memory).
 */
#pragma once

#include <cstddef>

struct ldap;

/* A connection, owned by its opener and closed with VMLdap_Close. */
struct VMLdap {
   struct ldap *session;
   char *server;          /* may be NULL */
   char *namingContext;   /* the domain's "dc=" form until the server's is read */
   char *base;            /* "cn=Pelqar," + naming context */
   char *keyBase;         /* the same: where key objects are named */
};

/*
 * Connects to server (NULL: the domain name) on port (0: 389, or 636 with
 * ssl) and binds: with user, by the credentials user, password and the
 * domain's "dc=" form as realm (DIGEST-MD5); without, as the current user
 * (GSSAPI). Over TLS the server's certificate must chain to the trust
 * store. On failure *out is NULL and the LDAP result is returned.
 */
int VMLdap_Connect(const char *server, const char *domain, int port, bool ssl, const char *user,
                   const char *password, VMLdap **out);
/* The first value of the object's "url" attribute as a new string. */
int VMLdap_GetKey(VMLdap *connection, const char *object, char **out);
/*
 * The same value: allocate set, *(char **)out gets a new string; else it
 * is copied into the buffer out of size bytes (cut to fit).
 */
int VMLdap_GetAttribute(VMLdap *connection, const char *object, void *out, size_t size,
                        bool allocate);
/* The root entry's "defaultNamingContext", else "namingContext", as a new string; 16: none. */
int VMLdap_GetNamingContext(VMLdap *connection, char **out);
/* Frees the strings, ends the session, frees the record; NULL is accepted. */
void VMLdap_Close(VMLdap *connection);
/*
 * A distinguished name from a name cut at separator: each token (less
 * strip at its start, when given) after prefix, joined with joiner, in
 * reversed order when reverse is set. Cut at 1023 bytes. A new string.
 */
char *VMLdap_BuildDN(const char *name, const char *prefix, const char *strip,
                     const char *separator, const char *joiner, bool reverse);
/* The object's distinguished name: "/" is the base; p/q is "cn=q,cn=p,<key base>". */
char *VMLdap_ObjectDN(VMLdap *connection, const char *object);
