/*
 * sslEntryPoints.h --
 *
 *    The binding's table of OpenSSL entry points, as one list that the
 *    binding expands several times (declarations, the table, the
 *    call-through functions). Each line is
 *
 *       SSL_EP(library, result type, name, (parameters), (arguments))
 *
 *    in the order the table keeps: first the names of the crypto library
 *    (libcrypto, which stands for "libeay32.dll"), then those of the SSL
 *    library (libssl, for "ssleay32.dll"). The parameter lists are
 *    OpenSSL 3's, which the libraries loaded here export.
 *
 *    SSL_EP_ADDED lines follow: names the binding resolves beyond that
 *    table because OpenSSL 3 replaced an old entry point by one of them
 *    or hid a structure behind an accessor (docs/platform.md lists them).
 *
 *    This file has no include guard on purpose: include it only with
 *    SSL_EP and SSL_EP_ADDED defined.
 */

/* ---- libcrypto ("libeay32.dll") ---- */
SSL_EP(CRYPTO, int, CRYPTO_num_locks, (void), ())
SSL_EP(CRYPTO, unsigned long, ERR_peek_error, (void), ())
SSL_EP(CRYPTO, char *, ERR_error_string, (unsigned long e, char *buf), (e, buf))
SSL_EP(CRYPTO, unsigned long, ERR_get_error, (void), ())
SSL_EP(CRYPTO, const char *, ERR_reason_error_string, (unsigned long e), (e))
SSL_EP(CRYPTO, int, RAND_status, (void), ())
SSL_EP(CRYPTO, int, RAND_load_file, (const char *file, long maxBytes), (file, maxBytes))
SSL_EP(CRYPTO, int, RAND_set_rand_method, (const RAND_METHOD *meth), (meth))
SSL_EP(CRYPTO, BIO *, BIO_new, (const BIO_METHOD *type), (type))
SSL_EP(CRYPTO, const BIO_METHOD *, BIO_s_mem, (void), ())
SSL_EP(CRYPTO, int, BIO_write, (BIO *b, const void *data, int len), (b, data, len))
SSL_EP(CRYPTO, int, BIO_free, (BIO *a), (a))
SSL_EP(CRYPTO, const BIO_METHOD *, BIO_s_file, (void), ())
SSL_EP(CRYPTO, DH *, PEM_read_bio_DHparams, (BIO *bp, DH **x, pem_password_cb *cb, void *u),
       (bp, x, cb, u))
SSL_EP(CRYPTO, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX *ctx), (ctx))
SSL_EP(CRYPTO, int, X509_STORE_CTX_get_error, (const X509_STORE_CTX *ctx), (ctx))
SSL_EP(CRYPTO, X509 *, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX *ctx), (ctx))
SSL_EP(CRYPTO, X509 *, PEM_read_bio_X509, (BIO *bp, X509 **x, pem_password_cb *cb, void *u),
       (bp, x, cb, u))
SSL_EP(CRYPTO, X509_NAME *, X509_get_issuer_name, (const X509 *a), (a))
SSL_EP(CRYPTO, int, X509_NAME_get_text_by_NID,
       (const X509_NAME *name, int nid, char *buf, int len), (name, nid, buf, len))
SSL_EP(CRYPTO, X509_NAME *, X509_get_subject_name, (const X509 *a), (a))
SSL_EP(CRYPTO, int, X509_print_fp, (FILE *fp, X509 *x), (fp, x))
SSL_EP(CRYPTO, int, X509_STORE_add_cert, (X509_STORE *store, X509 *x), (store, x))
SSL_EP(CRYPTO, X509_LOOKUP *, X509_STORE_add_lookup, (X509_STORE *store, X509_LOOKUP_METHOD *m),
       (store, m))
SSL_EP(CRYPTO, const char *, X509_verify_cert_error_string, (long n), (n))
SSL_EP(CRYPTO, int, X509_LOOKUP_ctrl,
       (X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret),
       (ctx, cmd, argc, argl, ret))
SSL_EP(CRYPTO, char *, X509_NAME_oneline, (const X509_NAME *a, char *buf, int size), (a, buf, size))
SSL_EP(CRYPTO, int, i2d_X509_AUX, (const X509 *a, unsigned char **pp), (a, pp))
SSL_EP(CRYPTO, BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len))
SSL_EP(CRYPTO, const BIO_METHOD *, BIO_f_md, (void), ())
SSL_EP(CRYPTO, BIO *, BIO_new_file, (const char *filename, const char *mode), (filename, mode))
SSL_EP(CRYPTO, BIO *, BIO_new_socket, (int sock, int closeFlag), (sock, closeFlag))
SSL_EP(CRYPTO, BIO *, BIO_push, (BIO *b, BIO *append), (b, append))
SSL_EP(CRYPTO, int, BIO_read, (BIO *b, void *data, int len), (b, data, len))
SSL_EP(CRYPTO, long, BIO_ctrl, (BIO *bp, int cmd, long larg, void *parg), (bp, cmd, larg, parg))
SSL_EP(CRYPTO, int, RSA_padding_add_PKCS1_OAEP,
       (unsigned char *to, int tlen, const unsigned char *f, int fl, const unsigned char *p,
        int pl),
       (to, tlen, f, fl, p, pl))
SSL_EP(CRYPTO, int, RSA_size, (const RSA *rsa), (rsa))
SSL_EP(CRYPTO, int, RSA_public_encrypt,
       (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
       (flen, from, to, rsa, padding))
SSL_EP(CRYPTO, int, RSA_private_encrypt,
       (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
       (flen, from, to, rsa, padding))
SSL_EP(CRYPTO, int, RSA_public_decrypt,
       (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
       (flen, from, to, rsa, padding))
SSL_EP(CRYPTO, int, RSA_private_decrypt,
       (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
       (flen, from, to, rsa, padding))
SSL_EP(CRYPTO, RSA *, RSA_generate_key,
       (int bits, unsigned long e, SSLProgressCallback callback, void *cbArg),
       (bits, e, callback, cbArg))
SSL_EP(CRYPTO, int, RSA_sign,
       (int type, const unsigned char *m, unsigned int mLength, unsigned char *sigret,
        unsigned int *siglen, RSA *rsa),
       (type, m, mLength, sigret, siglen, rsa))
SSL_EP(CRYPTO, int, RSA_verify,
       (int type, const unsigned char *m, unsigned int mLength, const unsigned char *sigbuf,
        unsigned int siglen, RSA *rsa),
       (type, m, mLength, sigbuf, siglen, rsa))
SSL_EP(CRYPTO, int, RSA_set_method, (RSA *rsa, const RSA_METHOD *meth), (rsa, meth))
SSL_EP(CRYPTO, const RSA_METHOD *, RSA_get_default_method, (void), ())
SSL_EP(CRYPTO, const EVP_MD *, EVP_sha, (void), ())
SSL_EP(CRYPTO, EVP_PKEY *, EVP_PKEY_new, (void), ())
SSL_EP(CRYPTO, int, i2d_PrivateKey, (const EVP_PKEY *a, unsigned char **pp), (a, pp))
SSL_EP(CRYPTO, int, i2d_PublicKey, (const EVP_PKEY *a, unsigned char **pp), (a, pp))
SSL_EP(CRYPTO, EVP_PKEY *, d2i_PrivateKey,
       (int type, EVP_PKEY **a, const unsigned char **pp, long length), (type, a, pp, length))
SSL_EP(CRYPTO, X509 *, d2i_X509, (X509 **a, const unsigned char **in, long len), (a, in, len))
SSL_EP(CRYPTO, int, EVP_PKEY_assign, (EVP_PKEY *pkey, int type, void *key), (pkey, type, key))
SSL_EP(CRYPTO, int, EVP_PKEY_size, (const EVP_PKEY *pkey), (pkey))
SSL_EP(CRYPTO, int, EVP_PKEY_set1_RSA, (EVP_PKEY *pkey, RSA *key), (pkey, key))
SSL_EP(CRYPTO, int, EVP_PKEY_set1_DSA, (EVP_PKEY *pkey, DSA *key), (pkey, key))
SSL_EP(CRYPTO, int, EVP_VerifyFinal,
       (EVP_MD_CTX *ctx, const unsigned char *sigbuf, unsigned int siglen, EVP_PKEY *pkey),
       (ctx, sigbuf, siglen, pkey))
SSL_EP(CRYPTO, RSA *, PEM_read_bio_RSAPrivateKey,
       (BIO *bp, RSA **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_EP(CRYPTO, RSA *, PEM_read_bio_RSAPublicKey,
       (BIO *bp, RSA **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_EP(CRYPTO, DSA *, PEM_read_bio_DSAPrivateKey,
       (BIO *bp, DSA **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_EP(CRYPTO, EVP_PKEY *, PEM_read_bio_PUBKEY,
       (BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_EP(CRYPTO, EVP_PKEY *, PEM_read_bio_PrivateKey,
       (BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_EP(CRYPTO, int, PEM_write_bio_RSAPublicKey, (BIO *bp, const RSA *x), (bp, x))
SSL_EP(CRYPTO, int, PEM_write_bio_PKCS8PrivateKey,
       (BIO *bp, const EVP_PKEY *x, const EVP_CIPHER *enc, const char *kstr, int klen,
        pem_password_cb *cb, void *u),
       (bp, x, enc, kstr, klen, cb, u))
SSL_EP(CRYPTO, int, PEM_write_bio_PUBKEY, (BIO *bp, const EVP_PKEY *x), (bp, x))
SSL_EP(CRYPTO, int, EVP_CIPHER_CTX_cleanup, (EVP_CIPHER_CTX *ctx), (ctx))
SSL_EP(CRYPTO, int, EVP_EncryptInit,
       (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
        const unsigned char *iv),
       (ctx, cipher, key, iv))
SSL_EP(CRYPTO, int, EVP_EncryptUpdate,
       (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
       (ctx, out, outl, in, inl))
SSL_EP(CRYPTO, int, EVP_EncryptFinal, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl),
       (ctx, out, outl))
SSL_EP(CRYPTO, int, EVP_DecryptInit,
       (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
        const unsigned char *iv),
       (ctx, cipher, key, iv))
SSL_EP(CRYPTO, int, EVP_DecryptUpdate,
       (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
       (ctx, out, outl, in, inl))
SSL_EP(CRYPTO, int, EVP_DecryptFinal, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl),
       (ctx, out, outl))
SSL_EP(CRYPTO, const EVP_CIPHER *, EVP_des_cbc, (void), ())
SSL_EP(CRYPTO, const EVP_CIPHER *, EVP_bf_cbc, (void), ())
SSL_EP(CRYPTO, const EVP_CIPHER *, EVP_des_ede3_cbc, (void), ())
SSL_EP(CRYPTO, const EVP_CIPHER *, EVP_aes_128_cbc, (void), ())
SSL_EP(CRYPTO, size_t, BUF_strlcpy, (char *dst, const char *src, size_t size), (dst, src, size))
SSL_EP(CRYPTO, void *, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX *ctx, int idx),
       (ctx, idx))
SSL_EP(CRYPTO, void *, RSA_get_ex_data, (const RSA *r, int idx), (r, idx))
SSL_EP(CRYPTO, int, RSA_set_ex_data, (RSA *r, int idx, void *arg), (r, idx, arg))
SSL_EP(CRYPTO, void *, X509_get_ex_data, (const X509 *r, int idx), (r, idx))
SSL_EP(CRYPTO, int, X509_set_ex_data, (X509 *r, int idx, void *arg), (r, idx, arg))
SSL_EP(CRYPTO, void *, CRYPTO_get_ex_data, (const CRYPTO_EX_DATA *ad, int idx), (ad, idx))
SSL_EP(CRYPTO, int, CRYPTO_set_ex_data, (CRYPTO_EX_DATA *ad, int idx, void *val), (ad, idx, val))
SSL_EP(CRYPTO, int, i2d_X509, (const X509 *a, unsigned char **pp), (a, pp))
SSL_EP(CRYPTO, int, CRYPTO_get_ex_new_index,
       (int classIndex, long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
        CRYPTO_EX_free *freeFunc),
       (classIndex, argl, argp, newFunc, dupFunc, freeFunc))
SSL_EP(CRYPTO, int, RSA_get_ex_new_index,
       (long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
        CRYPTO_EX_free *freeFunc),
       (argl, argp, newFunc, dupFunc, freeFunc))
SSL_EP(CRYPTO, int, X509_get_ex_new_index,
       (long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
        CRYPTO_EX_free *freeFunc),
       (argl, argp, newFunc, dupFunc, freeFunc))
SSL_EP(CRYPTO, int, DSA_sign,
       (int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
        DSA *dsa),
       (type, dgst, dlen, sig, siglen, dsa))
SSL_EP(CRYPTO, int, DSA_verify,
       (int type, const unsigned char *dgst, int dgstLen, const unsigned char *sigbuf, int siglen,
        DSA *dsa),
       (type, dgst, dgstLen, sigbuf, siglen, dsa))
SSL_EP(CRYPTO, int, DSA_generate_key, (DSA *a), (a))
SSL_EP(CRYPTO, DSA *, d2i_DSA_PUBKEY, (DSA **a, const unsigned char **pp, long length),
       (a, pp, length))
SSL_EP(CRYPTO, DSA *, d2i_DSAPrivateKey, (DSA **a, const unsigned char **pp, long length),
       (a, pp, length))
SSL_EP(CRYPTO, int, i2d_DSA_PUBKEY, (const DSA *a, unsigned char **pp), (a, pp))
SSL_EP(CRYPTO, int, i2d_DSAPrivateKey, (const DSA *a, unsigned char **pp), (a, pp))
SSL_EP(CRYPTO, DSA *, DSA_generate_parameters,
       (int bits, unsigned char *seed, int seedLen, int *counterRet, unsigned long *hRet,
        SSLProgressCallback callback, void *cbArg),
       (bits, seed, seedLen, counterRet, hRet, callback, cbArg))
SSL_EP(CRYPTO, int, DSA_size, (const DSA *dsa), (dsa))
SSL_EP(CRYPTO, int, DES_set_key, (const_DES_cblock *key, DES_key_schedule *schedule),
       (key, schedule))
SSL_EP(CRYPTO, unsigned char *, HMAC,
       (const EVP_MD *evpMd, const void *key, int keyLen, const unsigned char *data,
        size_t dataLen, unsigned char *md, unsigned int *mdLen),
       (evpMd, key, keyLen, data, dataLen, md, mdLen))
SSL_EP(CRYPTO, unsigned char *, SHA1, (const unsigned char *d, size_t n, unsigned char *md),
       (d, n, md))
SSL_EP(CRYPTO, unsigned char *, SHA256, (const unsigned char *d, size_t n, unsigned char *md),
       (d, n, md))
SSL_EP(CRYPTO, unsigned char *, SHA512, (const unsigned char *d, size_t n, unsigned char *md),
       (d, n, md))
SSL_EP(CRYPTO, const EVP_MD *, EVP_sha1, (void), ())
SSL_EP(CRYPTO, const EVP_MD *, EVP_sha224, (void), ())
SSL_EP(CRYPTO, const EVP_MD *, EVP_sha256, (void), ())
SSL_EP(CRYPTO, const EVP_MD *, EVP_sha384, (void), ())
SSL_EP(CRYPTO, const EVP_MD *, EVP_sha512, (void), ())
SSL_EP(CRYPTO, const EVP_MD *, EVP_get_digestbyname, (const char *name), (name))
SSL_EP(CRYPTO, int, AES_set_encrypt_key, (const unsigned char *userKey, int bits, AES_KEY *key),
       (userKey, bits, key))
SSL_EP(CRYPTO, int, AES_set_decrypt_key, (const unsigned char *userKey, int bits, AES_KEY *key),
       (userKey, bits, key))
SSL_EP(CRYPTO, RSA *, RSA_new, (void), ())
SSL_EP(CRYPTO, RSA *, EVP_PKEY_get1_RSA, (EVP_PKEY *pkey), (pkey))
SSL_EP(CRYPTO, X509 *, X509_new, (void), ())
SSL_EP(CRYPTO, EVP_PKEY *, X509_get_pubkey, (X509 *x), (x))
SSL_EP(CRYPTO, int, EVP_MD_CTX_cleanup, (EVP_MD_CTX *ctx), (ctx))
SSL_EP(CRYPTO, int, EVP_DigestUpdate, (EVP_MD_CTX *ctx, const void *d, size_t cnt), (ctx, d, cnt))
SSL_EP(CRYPTO, int, EVP_DigestInit, (EVP_MD_CTX *ctx, const EVP_MD *type), (ctx, type))
SSL_EP(CRYPTO, int, EVP_DigestFinal, (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s),
       (ctx, md, s))
SSL_EP(CRYPTO, int, EVP_SignFinal,
       (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s, EVP_PKEY *pkey), (ctx, md, s, pkey))
SSL_EP(CRYPTO, BIGNUM *, BN_bin2bn, (const unsigned char *s, int len, BIGNUM *ret), (s, len, ret))
SSL_EP(CRYPTO, int, BN_bn2bin, (const BIGNUM *a, unsigned char *to), (a, to))
SSL_EP(CRYPTO, int, BN_num_bits, (const BIGNUM *a), (a))
SSL_EP(CRYPTO, int, EVP_DigestFinal_ex, (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s),
       (ctx, md, s))
SSL_EP(CRYPTO, int, X509_digest,
       (const X509 *data, const EVP_MD *type, unsigned char *md, unsigned int *len),
       (data, type, md, len))
SSL_EP(CRYPTO, int, X509_NAME_cmp, (const X509_NAME *a, const X509_NAME *b), (a, b))
SSL_EP(CRYPTO, int, X509_NAME_add_entry_by_txt,
       (X509_NAME *name, const char *field, int type, const unsigned char *bytes, int len, int loc,
        int set),
       (name, field, type, bytes, len, loc, set))
SSL_EP(CRYPTO, int, X509_NAME_add_entry,
       (X509_NAME *name, const X509_NAME_ENTRY *ne, int loc, int set), (name, ne, loc, set))
SSL_EP(CRYPTO, X509_NAME *, X509_NAME_new, (void), ())
SSL_EP(CRYPTO, int, aesni_set_encrypt_key, (const unsigned char *userKey, int bits, AES_KEY *key),
       (userKey, bits, key))
SSL_EP(CRYPTO, int, aesni_set_decrypt_key, (const unsigned char *userKey, int bits, AES_KEY *key),
       (userKey, bits, key))
SSL_EP(CRYPTO, const EVP_MD *, EVP_MD_CTX_md, (const EVP_MD_CTX *ctx), (ctx))
SSL_EP(CRYPTO, int, EVP_MD_size, (const EVP_MD *md), (md))
SSL_EP(CRYPTO, int, EVP_CIPHER_iv_length, (const EVP_CIPHER *cipher), (cipher))
SSL_EP(CRYPTO, int, EVP_CIPHER_CTX_block_size, (const EVP_CIPHER_CTX *ctx), (ctx))
SSL_EP(CRYPTO, int, EVP_PKEY_copy_parameters, (EVP_PKEY *to, const EVP_PKEY *from), (to, from))
SSL_EP(CRYPTO, int, MD5_Update, (MD5_CTX *c, const void *data, size_t len), (c, data, len))
SSL_EP(CRYPTO, int, MD4_Update, (MD4_CTX *c, const void *data, size_t len), (c, data, len))
SSL_EP(CRYPTO, unsigned long, SSLeay, (void), ())
SSL_EP(CRYPTO, void *, X509_get_ext_d2i, (const X509 *x, int nid, int *crit, int *idx),
       (x, nid, crit, idx))
SSL_EP(CRYPTO, int, sk_num, (const OPENSSL_STACK *st), (st))
SSL_EP(CRYPTO, void *, sk_value, (const OPENSSL_STACK *st, int i), (st, i))
SSL_EP(CRYPTO, unsigned char *, ASN1_STRING_data, (ASN1_STRING *x), (x))
SSL_EP(CRYPTO, int, ASN1_STRING_length, (const ASN1_STRING *x), (x))
SSL_EP(CRYPTO, int, X509_NAME_get_index_by_NID, (const X509_NAME *name, int nid, int lastpos),
       (name, nid, lastpos))
SSL_EP(CRYPTO, X509_NAME_ENTRY *, X509_NAME_get_entry, (const X509_NAME *name, int loc),
       (name, loc))
SSL_EP(CRYPTO, ASN1_STRING *, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY *ne), (ne))
SSL_EP(CRYPTO, int, ASN1_STRING_type, (const ASN1_STRING *x), (x))
SSL_EP(CRYPTO, int, ASN1_STRING_to_UTF8, (unsigned char **out, const ASN1_STRING *in), (out, in))
SSL_EP(CRYPTO, void *, CRYPTO_malloc, (size_t num, const char *file, int line), (num, file, line))
SSL_EP(CRYPTO, int, ENGINE_finish, (ENGINE *e), (e))
SSL_EP(CRYPTO, int, ENGINE_free, (ENGINE *e), (e))
SSL_EP(CRYPTO, ENGINE *, ENGINE_get_first, (void), ())
SSL_EP(CRYPTO, ENGINE *, ENGINE_get_next, (ENGINE *e), (e))
SSL_EP(CRYPTO, const char *, ENGINE_get_id, (const ENGINE *e), (e))
SSL_EP(CRYPTO, int, ENGINE_set_default, (ENGINE *e, unsigned int flags), (e, flags))
SSL_EP(CRYPTO, int, ENGINE_init, (ENGINE *e), (e))
SSL_EP(CRYPTO, EVP_PKEY *, ENGINE_load_private_key,
       (ENGINE *e, const char *keyId, UI_METHOD *uiMethod, void *callbackData),
       (e, keyId, uiMethod, callbackData))
SSL_EP(CRYPTO, ENGINE *, ENGINE_by_id, (const char *id), (id))
SSL_EP(CRYPTO, int, RAND_egd, (const char *path), (path))
SSL_EP(CRYPTO, const char *, RAND_file_name, (char *file, size_t num), (file, num))
SSL_EP(CRYPTO, UI_METHOD *, UI_OpenSSL, (void), ())
SSL_EP(CRYPTO, int, RAND_bytes, (unsigned char *buf, int num), (buf, num))
SSL_EP(CRYPTO, PKCS12 *, d2i_PKCS12_fp, (FILE *fp, PKCS12 **p12), (fp, p12))
SSL_EP(CRYPTO, int, PKCS12_parse,
       (PKCS12 *p12, const char *pass, EVP_PKEY **pkey, X509 **cert, OPENSSL_STACK **ca),
       (p12, pass, pkey, cert, ca))
SSL_EP(CRYPTO, int, MD5_Init, (MD5_CTX *c), (c))
SSL_EP(CRYPTO, int, MD5_Final, (unsigned char *md, MD5_CTX *c), (md, c))
SSL_EP(CRYPTO, int, MD4_Init, (MD4_CTX *c), (c))
SSL_EP(CRYPTO, int, MD4_Final, (unsigned char *md, MD4_CTX *c), (md, c))
SSL_EP(CRYPTO, void *, PEM_ASN1_read_bio,
       (d2i_of_void *d2i, const char *name, BIO *bp, void **x, pem_password_cb *cb, void *u),
       (d2i, name, bp, x, cb, u))
SSL_EP(CRYPTO, int, PEM_ASN1_write_bio,
       (i2d_of_void *i2d, const char *name, BIO *bp, const void *x, const EVP_CIPHER *enc,
        const unsigned char *kstr, int klen, pem_password_cb *cb, void *u),
       (i2d, name, bp, x, enc, kstr, klen, cb, u))
SSL_EP(CRYPTO, void, ERR_error_string_n, (unsigned long e, char *buf, size_t len), (e, buf, len))
SSL_EP(CRYPTO, void, ERR_remove_state, (unsigned long pid), (pid))
SSL_EP(CRYPTO, void, RAND_seed, (const void *buf, int num), (buf, num))
SSL_EP(CRYPTO, void, DH_free, (DH *dh), (dh))
SSL_EP(CRYPTO, void, CRYPTO_set_locking_callback, (SSLLockingFn func), (func))
SSL_EP(CRYPTO, void, CRYPTO_set_id_callback, (SSLThreadIdFn func), (func))
SSL_EP(CRYPTO, void, CRYPTO_set_add_lock_callback, (SSLAddLockFn func), (func))
SSL_EP(CRYPTO, void, X509_free, (X509 *x), (x))
SSL_EP(CRYPTO, void, RSA_free, (RSA *r), (r))
SSL_EP(CRYPTO, void, EVP_PKEY_free, (EVP_PKEY *pkey), (pkey))
SSL_EP(CRYPTO, void, sk_pop_free, (OPENSSL_STACK *st, SSLStackFreeFn func), (st, func))
SSL_EP(CRYPTO, void, OpenSSL_add_all_ciphers, (void), ())
SSL_EP(CRYPTO, void, DSA_free, (DSA *r), (r))
SSL_EP(CRYPTO, void, ERR_clear_error, (void), ())
SSL_EP(CRYPTO, void, AES_encrypt, (const unsigned char *in, unsigned char *out, const AES_KEY *key),
       (in, out, key))
SSL_EP(CRYPTO, void, AES_decrypt, (const unsigned char *in, unsigned char *out, const AES_KEY *key),
       (in, out, key))
SSL_EP(CRYPTO, void, AES_ecb_encrypt,
       (const unsigned char *in, unsigned char *out, const AES_KEY *key, int enc),
       (in, out, key, enc))
SSL_EP(CRYPTO, void, AES_cbc_encrypt,
       (const unsigned char *in, unsigned char *out, size_t length, const AES_KEY *key,
        unsigned char *ivec, int enc),
       (in, out, length, key, ivec, enc))
SSL_EP(CRYPTO, void, DES_ecb_encrypt,
       (const_DES_cblock *input, DES_cblock *output, DES_key_schedule *ks, int enc),
       (input, output, ks, enc))
SSL_EP(CRYPTO, void, OPENSSL_add_all_algorithms_noconf, (void), ())
SSL_EP(CRYPTO, void, ERR_load_crypto_strings, (void), ())
SSL_EP(CRYPTO, void, EVP_CIPHER_CTX_init, (EVP_CIPHER_CTX *ctx), (ctx))
SSL_EP(CRYPTO, void, EVP_MD_CTX_init, (EVP_MD_CTX *ctx), (ctx))
SSL_EP(CRYPTO, void, X509_NAME_free, (X509_NAME *a), (a))
SSL_EP(CRYPTO, void, aesni_ecb_encrypt,
       (const unsigned char *in, unsigned char *out, size_t length, const AES_KEY *key, int enc),
       (in, out, length, key, enc))
SSL_EP(CRYPTO, void, aesni_cbc_encrypt,
       (const unsigned char *in, unsigned char *out, size_t length, const AES_KEY *key,
        unsigned char *ivec, int enc),
       (in, out, length, key, ivec, enc))
SSL_EP(CRYPTO, void, BIO_set_flags, (BIO *b, int flags), (b, flags))
SSL_EP(CRYPTO, void, BIO_clear_flags, (BIO *b, int flags), (b, flags))
SSL_EP(CRYPTO, void, CRYPTO_free, (void *ptr, const char *file, int line), (ptr, file, line))
SSL_EP(CRYPTO, void, GENERAL_NAMES_free, (GENERAL_NAMES *a), (a))
SSL_EP(CRYPTO, void, ERR_free_strings, (void), ())
SSL_EP(CRYPTO, void, EVP_cleanup, (void), ())
SSL_EP(CRYPTO, void, CRYPTO_cleanup_all_ex_data, (void), ())
SSL_EP(CRYPTO, void, ENGINE_load_builtin_engines, (void), ())
SSL_EP(CRYPTO, void, RAND_add, (const void *buf, int num, double randomness),
       (buf, num, randomness))
SSL_EP(CRYPTO, void, PKCS12_PBE_add, (void), ())
SSL_EP(CRYPTO, void, PKCS12_free, (PKCS12 *a), (a))
SSL_EP(CRYPTO, void, DES_set_odd_parity, (DES_cblock *key), (key))

/* ---- libssl ("ssleay32.dll") ---- */
SSL_EP(SSL, const SSL_CIPHER *, SSL_get_current_cipher, (const SSL *s), (s))
SSL_EP(SSL, int, SSL_CIPHER_get_bits, (const SSL_CIPHER *c, int *algBits), (c, algBits))
SSL_EP(SSL, int, SSL_get_error, (const SSL *s, int retCode), (s, retCode))
SSL_EP(SSL, long, SSL_get_verify_result, (const SSL *ssl), (ssl))
SSL_EP(SSL, X509 *, SSL_get_peer_certificate, (const SSL *s), (s))
SSL_EP(SSL, int, SSL_library_init, (void), ())
SSL_EP(SSL, int, SSL_peek, (SSL *ssl, void *buf, int num), (ssl, buf, num))
SSL_EP(SSL, SSL_SESSION *, SSL_get1_session, (SSL *ssl), (ssl))
SSL_EP(SSL, int, SSL_set_session, (SSL *to, SSL_SESSION *session), (to, session))
SSL_EP(SSL, const SSL_METHOD *, SSLv2_method, (void), ())
SSL_EP(SSL, const SSL_METHOD *, SSLv3_method, (void), ())
SSL_EP(SSL, const SSL_METHOD *, SSLv23_method, (void), ())
SSL_EP(SSL, SSL_CTX *, SSL_CTX_new, (const SSL_METHOD *meth), (meth))
SSL_EP(SSL, long, SSL_CTX_ctrl, (SSL_CTX *ctx, int cmd, long larg, void *parg),
       (ctx, cmd, larg, parg))
SSL_EP(SSL, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX *ctx, const char *file), (ctx, file))
SSL_EP(SSL, int, SSL_CTX_use_certificate_file, (SSL_CTX *ctx, const char *file, int type),
       (ctx, file, type))
SSL_EP(SSL, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX *ctx, const char *file, int type),
       (ctx, file, type))
SSL_EP(SSL, int, SSL_CTX_load_verify_locations,
       (SSL_CTX *ctx, const char *caFile, const char *caPath), (ctx, caFile, caPath))
SSL_EP(SSL, int, SSL_CTX_set_default_verify_paths, (SSL_CTX *ctx), (ctx))
SSL_EP(SSL, int, SSL_CTX_use_PrivateKey, (SSL_CTX *ctx, EVP_PKEY *pkey), (ctx, pkey))
SSL_EP(SSL, int, SSL_CTX_use_certificate, (SSL_CTX *ctx, X509 *x), (ctx, x))
SSL_EP(SSL, int, SSL_CTX_check_private_key, (const SSL_CTX *ctx), (ctx))
SSL_EP(SSL, int, SSL_CTX_set_session_id_context,
       (SSL_CTX *ctx, const unsigned char *sidCtx, unsigned int sidCtxLen),
       (ctx, sidCtx, sidCtxLen))
SSL_EP(SSL, SSL *, SSL_new, (SSL_CTX *ctx), (ctx))
SSL_EP(SSL, long, SSL_ctrl, (SSL *ssl, int cmd, long larg, void *parg), (ssl, cmd, larg, parg))
SSL_EP(SSL, int, SSL_set_fd, (SSL *s, int fd), (s, fd))
SSL_EP(SSL, int, SSL_connect, (SSL *ssl), (ssl))
SSL_EP(SSL, int, SSL_accept, (SSL *ssl), (ssl))
SSL_EP(SSL, int, SSL_read, (SSL *ssl, void *buf, int num), (ssl, buf, num))
SSL_EP(SSL, int, SSL_write, (SSL *ssl, const void *buf, int num), (ssl, buf, num))
SSL_EP(SSL, int, SSL_shutdown, (SSL *s), (s))
SSL_EP(SSL, int, SSL_pending, (const SSL *s), (s))
SSL_EP(SSL, int, SSL_want, (const SSL *s), (s))
SSL_EP(SSL, int, SSL_clear, (SSL *s), (s))
SSL_EP(SSL, int, SSL_use_certificate_ASN1, (SSL *ssl, const unsigned char *d, int len),
       (ssl, d, len))
SSL_EP(SSL, int, SSL_CTX_use_certificate_ASN1, (SSL_CTX *ctx, int len, const unsigned char *d),
       (ctx, len, d))
SSL_EP(SSL, int, SSL_CTX_set_cipher_list, (SSL_CTX *ctx, const char *str), (ctx, str))
SSL_EP(SSL, const char *, SSL_CIPHER_get_name, (const SSL_CIPHER *c), (c))
SSL_EP(SSL, const SSL_METHOD *, TLSv1_method, (void), ())
SSL_EP(SSL, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
SSL_EP(SSL, void *, SSL_get_ex_data, (const SSL *ssl, int idx), (ssl, idx))
SSL_EP(SSL, int, SSL_set_ex_data, (SSL *ssl, int idx, void *data), (ssl, idx, data))
SSL_EP(SSL, void *, SSL_CTX_get_ex_data, (const SSL_CTX *ctx, int idx), (ctx, idx))
SSL_EP(SSL, int, SSL_CTX_set_ex_data, (SSL_CTX *ctx, int idx, void *data), (ctx, idx, data))
SSL_EP(SSL, int, SSL_get_ex_new_index,
       (long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
        CRYPTO_EX_free *freeFunc),
       (argl, argp, newFunc, dupFunc, freeFunc))
SSL_EP(SSL, long, SSL_CTX_callback_ctrl, (SSL_CTX *ctx, int cmd, SSLGenericFn fp), (ctx, cmd, fp))
SSL_EP(SSL, int, SSL_get_shutdown, (const SSL *ssl), (ssl))
SSL_EP(SSL, const SSL_METHOD *, SSLv23_client_method, (void), ())
SSL_EP(SSL, const SSL_METHOD *, SSLv3_client_method, (void), ())
SSL_EP(SSL, const SSL_METHOD *, SSLv2_client_method, (void), ())
SSL_EP(SSL, const SSL_METHOD *, TLSv1_client_method, (void), ())
SSL_EP(SSL, X509 *, SSL_get_certificate, (const SSL *ssl), (ssl))
SSL_EP(SSL, EVP_PKEY *, SSL_get_privatekey, (const SSL *ssl), (ssl))
SSL_EP(SSL, void, SSL_load_error_strings, (void), ())
SSL_EP(SSL, void, SSL_CTX_set_quiet_shutdown, (SSL_CTX *ctx, int mode), (ctx, mode))
SSL_EP(SSL, void, SSL_CTX_set_tmp_dh_callback, (SSL_CTX *ctx, SSLTmpDhFn dh), (ctx, dh))
SSL_EP(SSL, void, SSL_CTX_free, (SSL_CTX *ctx), (ctx))
SSL_EP(SSL, void, SSL_set_connect_state, (SSL *s), (s))
SSL_EP(SSL, void, SSL_set_accept_state, (SSL *s), (s))
SSL_EP(SSL, void, SSL_free, (SSL *ssl), (ssl))
SSL_EP(SSL, void, SSL_SESSION_free, (SSL_SESSION *ses), (ses))
SSL_EP(SSL, void, SSL_CTX_set_default_passwd_cb, (SSL_CTX *ctx, pem_password_cb *cb), (ctx, cb))
SSL_EP(SSL, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX *ctx, void *u), (ctx, u))
SSL_EP(SSL, void, SSL_CTX_set_verify, (SSL_CTX *ctx, int mode, SSLVerifyFn callback),
       (ctx, mode, callback))
SSL_EP(SSL, void, SSL_CTX_set_cert_verify_callback,
       (SSL_CTX *ctx, SSLCertVerifyFn cb, void *arg), (ctx, cb, arg))
SSL_EP(SSL, void, SSL_CTX_set_verify_depth, (SSL_CTX *ctx, int depth), (ctx, depth))
SSL_EP(SSL, void, SSL_set_bio, (SSL *s, BIO *rbio, BIO *wbio), (s, rbio, wbio))
SSL_EP(SSL, void, SSL_set_verify, (SSL *s, int mode, SSLVerifyFn callback), (s, mode, callback))
SSL_EP(SSL, void, SSL_CTX_set_client_cert_cb, (SSL_CTX *ctx, SSLClientCertFn cb), (ctx, cb))

/* ---- OpenSSL 3 names behind old entry points and hidden structures ---- */
SSL_EP_ADDED(CRYPTO, int, OPENSSL_init_crypto,
             (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings), (opts, settings))
SSL_EP_ADDED(CRYPTO, void, DSA_get0_pqg,
             (const DSA *d, const BIGNUM **p, const BIGNUM **q, const BIGNUM **g), (d, p, q, g))
SSL_EP_ADDED(SSL, int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings),
             (opts, settings))
SSL_EP_ADDED(SSL, uint64_t, SSL_CTX_set_options, (SSL_CTX *ctx, uint64_t op), (ctx, op))

/* ---- OpenSSL 3 names behind the binding's AES-NI stand-ins and the hashes ---- */
SSL_EP_ADDED(CRYPTO, EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, (void), ())
SSL_EP_ADDED(CRYPTO, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX *ctx), (ctx))
SSL_EP_ADDED(CRYPTO, int, EVP_CIPHER_CTX_copy, (EVP_CIPHER_CTX *out, const EVP_CIPHER_CTX *in),
             (out, in))
SSL_EP_ADDED(CRYPTO, int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX *ctx, int pad), (ctx, pad))
SSL_EP_ADDED(CRYPTO, EVP_CIPHER *, EVP_CIPHER_fetch,
             (OSSL_LIB_CTX *libCtx, const char *algorithm, const char *properties),
             (libCtx, algorithm, properties))
SSL_EP_ADDED(CRYPTO, void, EVP_CIPHER_free, (EVP_CIPHER *cipher), (cipher))
SSL_EP_ADDED(CRYPTO, int, EVP_CipherInit_ex,
             (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl,
              const unsigned char *key, const unsigned char *iv, int enc),
             (ctx, cipher, impl, key, iv, enc))
SSL_EP_ADDED(CRYPTO, int, EVP_CipherUpdate,
             (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in,
              int inl),
             (ctx, out, outl, in, inl))
SSL_EP_ADDED(CRYPTO, int, SHA1_Init, (SHA_CTX *c), (c))
SSL_EP_ADDED(CRYPTO, int, SHA1_Update, (SHA_CTX *c, const void *data, size_t len), (c, data, len))
SSL_EP_ADDED(CRYPTO, int, SHA1_Final, (unsigned char *md, SHA_CTX *c), (md, c))
SSL_EP_ADDED(CRYPTO, int, SHA256_Init, (SHA256_CTX *c), (c))
SSL_EP_ADDED(CRYPTO, int, SHA256_Update, (SHA256_CTX *c, const void *data, size_t len),
             (c, data, len))
SSL_EP_ADDED(CRYPTO, int, SHA256_Final, (unsigned char *md, SHA256_CTX *c), (md, c))

/* ---- OpenSSL's PBKDF2, behind the slow passcode keys ---- */
SSL_EP_ADDED(CRYPTO, int, PKCS5_PBKDF2_HMAC,
             (const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
              const EVP_MD *digest, int keylen, unsigned char *out),
             (pass, passlen, salt, saltlen, iter, digest, keylen, out))
