/*
 * platTrust.h --
 *
 *    Where the certificate chain engine finds the certificates this host
 *    trusts (Windows' root store): a setting of the layer. The path is
 *    the one given to PlatTrust_SetStorePath, else the environment
 *    variable PELQAR_TRUST_STORE, else the system's "/etc/ssl/certs". A
 *    directory holds certificates under their subject-hash names (as
 *    "openssl rehash" makes them); a file is a bundle of PEM
 *    certificates.
 */
#pragma once

/* The trust store's path as a new string (never NULL except out of memory). */
char *PlatTrust_GetStorePath(void);

/* Sets the path for the whole process; NULL returns to the environment / default. */
void PlatTrust_SetStorePath(const char *path);
