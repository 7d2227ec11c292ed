// TLS start-up, the process-wide TLS context, the program's key and
// certificate (made on first use, signed by the local CA), and the check of
// the peer's certificate.
#ifndef SSL_SSL_UTILS_H
#define SSL_SSL_UTILS_H

#include <pthread.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct evp_pkey_st EVP_PKEY;
struct zeqSession;

// The process-wide TLS context; null until initialize_ssl_ctx creates it.
extern SSL_CTX* ctx;
// One mutex per crypto-library lock; null when not set up.
extern pthread_mutex_t* mutex_buf;

// Name of the certificate authority's file in the working directory.
#define ZEQ_CA_FILE "lanternfield.pem"
// Names of the program's own key and certificate file and of its
// certificate request, in the working directory; every program of the
// family shares them, so one folder serves them all.
#define ZEQ_KEY_FILE "voduzazed.pem"
#define ZEQ_CSR_FILE "voduzazed.csr"

// ---- Start-up and context ------------------------------------------------------

// init_ssl_stuff: makes sure certfile holds a usable key and certificate,
// then builds ctx. A missing certfile is made (key, request into csrfile,
// certificate signed with the CA file's key, by the certificate there that
// goes with that key, valid from an hour before now); one that holds no
// usable pair (empty, no key, no certificate, a certificate of another key,
// expired, starting more than an hour ahead of this host's clock, or not
// signed by a CA in the CA file) is moved aside to certfile.bad (.bad.1, ...
// never over an older one), with one line on standard error, and made anew.
// Nothing is moved aside or written unless the new key and certificate are
// complete and pass that same check: a CA file that cannot sign fails the
// set-up with its message. A full name longer than a certificate's name
// (64 characters) gives way to the host name alone, with one line. Making
// happens under an flock on certfile.lock (left in place; a run that finds it
// held waits, up to 30 seconds) and writes certfile.tmp and csrfile.tmp, put
// on disk, then renamed into place only when complete: a run killed at any
// moment leaves a complete certfile or none. None of these files is opened
// through a symbolic link in its place: one there fails the set-up. A usable
// certfile costs one read, one match of key and certificate and one
// signature verification. 1 when the context is ready, -1 on failure (its
// message printed; an unreadable file as "PROGRAM: cannot read FILE: REASON").
int init_ssl_stuff(const char* fqdn, const char* certfile, const char* csrfile);
// setup_credentials: init_ssl_stuff for this host's full name (get_fqdn)
// with ZEQ_KEY_FILE and ZEQ_CSR_FILE in the working directory, the
// credentials folder of every program; its result and messages.
int setup_credentials(void);
// initialize_ssl_ctx: creates ctx and loads certificate, key and CA file.
// 1, or -1 with ctx null: a context is published only when fully set up (an
// earlier one is released; sessions made from it keep their own reference).
int initialize_ssl_ctx(const char* keyfile);
int THREAD_setup(void);    // 1; -1 when the mutex table cannot be allocated
int THREAD_cleanup(void);  // 1 when a table was torn down, 0 otherwise
unsigned long id_function(void);
void locking_function(int mode, int n, const char* file, int line);
int seed_prng(void);            // always 1
int terminate_ssl_stuff(void);  // always 0
// get_fqdn: the host's fully qualified name into fqdn (never more than
// maxlen bytes); 1, or -1 for bad arguments or an unreadable host name.
int get_fqdn(char* fqdn, int maxlen);
// get_fqdn_from: what get_fqdn makes of the given host and domain names
// (a null domain counts as empty); the same checks, results and message.
int get_fqdn_from(const char* host, const char* domain, char* fqdn, int maxlen);
int get_home_dir(const char* myname, char* dirname, int maxlen);  // always -1

// ---- Keys, requests, signing -----------------------------------------------

int make_private_key(const char* certfile);
int create_cert_request(const char* fqdn, const char* certfile, const char* csrfile);
int generate_cert(const char* certfile, const char* csrfile);
// read_rsa_key_from_pem_file: the RSA private key of a PEM file as an
// EVP_PKEY owned by the caller, or null.
EVP_PKEY* read_rsa_key_from_pem_file(const char* filename);

// ---- Peer certificate check --------------------------------------------------

// check_certificate: -1 no session or the peer's certificate did not verify;
// 0 the peer presented none; 1 verified (session marked authenticated).
int check_certificate(struct zeqSession* sp);

// ---- Causes of TLS failures ----------------------------------------------------

// What describe_tls_failure found.
#define TLS_FAILURE_NONE 0        // no cause known (buf empty)
#define TLS_FAILURE_PEER_CERT 1   // the peer's certificate did not verify
#define TLS_FAILURE_CERT_ALERT 2  // the peer sent an alert about our certificate
#define TLS_FAILURE_ALERT 3       // the peer sent some other fatal alert
#define TLS_FAILURE_PROTOCOL 4    // the library gave up for a reason of its own
#define TLS_FAILURE_SYSTEM 5      // the socket failed (system error)

// describe_tls_failure: the cause of a failed TLS call on ssl (ret being the
// call's result, errno as the call left it), in the library's own words, into
// buf (len bytes, always terminated): the verify result of the peer's
// certificate ("certificate has expired"), the alert the peer sent
// ("tlsv13 alert certificate required"), the library's reason ("wrong version
// number"), or the system error ("Connection reset by peer"). Returns one of
// the TLS_FAILURE_ values. Empties the thread's error queue.
int describe_tls_failure(SSL* ssl, int ret, char* buf, int len);

#endif
