/*
 * Makes a fresh TLS chain with OpenSSL and writes it to disk. First a P-256 CA key and a
 * self-signed CA certificate are made, then a server key and a server certificate signed by that
 * CA. The CA certificate, the server certificate and the server key are each written as PEM
 * through a temporary file that is then renamed into place. The CA key lives only in memory and is
 * freed on return. Every OpenSSL failure throws through fail(), and every file failure throws
 * through fail() or std::system_error.
 */
#include "tools/service/Certificates.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::service {
namespace {

// Deleters so that keys and certificates are freed on every exit, including throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest queued OpenSSL error, if any, and clears the rest of the queue so that a
// later failure does not report a stale reason.
[[noreturn]] void fail(const std::string& what) {
  char buf[256] = "";
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("certificate: " + what + (e ? std::string(": ") + buf : std::string()));
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an EC key");
  return key;
}

// The context names both the issuer and the subject, because values such as "hash" and
// "keyid:always" are computed from those certificates. The extension is freed whether or not
// adding it succeeded.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail(std::string("cannot make extension ") + OBJ_nid2sn(nid));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) fail("cannot add an extension");
}

// A certificate for the subject's key, signed by the issuer's key (itself when
// issuer is null).
Cert makeCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, int days) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // The value is zero-based, so 2 makes an X.509 v3 certificate, which the extensions below
  // require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
  // Clearing the top bit keeps the 16 random bytes a positive DER integer.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // bn is freed on both the failure path and the success path.
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    fail("serial number");
  }
  BN_free(bn);
  // Valid from one hour ago, so a clock running slightly behind still accepts the certificate. The
  // end is days from now, for example 7 × 86400 = 604800 s.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kova stand-in service"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For the CA, the certificate is its own signer and issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid:always" reads the signer's subject key identifier. For the self-signed CA that is this
  // certificate, which is why the identifier on the line above goes on first.
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    // pathlen:0 lets the CA sign end-entity certificates only, not further CAs.
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signed with the issuer's key when there is one, and otherwise with the certificate's own key.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) fail("X509_sign");
  return cert;
}

// Writes through a temporary file and renames, so a reader never sees half a
// file; mode applies from creation on.
template <typename WriteFn>
void writePem(const std::filesystem::path& path, mode_t mode, WriteFn write) {
  // The temporary file sits next to the target, so the rename stays within one file system.
  // O_TRUNC overwrites a leftover temporary file.
  const std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp);
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "fdopen " + tmp);
  }
  // The results are combined so that fflush and fclose still run after a failed write.
  bool ok = write(f);
  ok = (fflush(f) == 0) && ok;
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    // After removing the temporary file, this reports any queued OpenSSL error from the PEM write.
    fail("cannot write " + path.string());
  }
  // rename replaces any existing file in a single step.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot rename to " + path.string());
}

}  // namespace

// Every call makes new keys, so earlier files in the folder are replaced and certificates issued
// earlier no longer chain to the new CA.
CertificateFiles makeCertificates(const std::filesystem::path& folder, int validDays) {
  std::error_code ec;
  if (!std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, "cannot create " + folder.string());
    // Only a folder created here gets owner-only permissions; an existing folder keeps its own.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  Key caKey = makeKey();
  Cert caCert = makeCert("Kova stand-in service CA", caKey.get(), nullptr, nullptr, true, validDays);
  Key serverKey = makeKey();
  Cert serverCert = makeCert("localhost", serverKey.get(), caCert.get(), caKey.get(), false, validDays);

  CertificateFiles files{(folder / "ca.pem").string(), (folder / "server.pem").string(),
                         (folder / "server.key").string()};
  writePem(files.caFile, 0644, [&](FILE* f) { return PEM_write_X509(f, caCert.get()) == 1; });
  writePem(files.certFile, 0644, [&](FILE* f) { return PEM_write_X509(f, serverCert.get()) == 1; });
  // The server key is written unencrypted, which is why it alone gets mode 0600.
  writePem(files.keyFile, 0600, [&](FILE* f) {
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return files;
}

}  // namespace kv::service
