/*
 * Provides a certificate and key pair as PEM files, reusing the pair on disk while it still works.
 * EnsureSelfSigned asks CheckPair about the existing files; when they do not pass it generates a
 * P-256 key, has MakeCertificate build and sign a certificate over it, and writes both through
 * WriteStateFile. CheckCertificatePair puts the same check on files the caller names and changes
 * nothing on disk. The OpenSSL objects and open files sit in unique_ptr wrappers, so an early
 * return frees them.
 */
#include "SelfSigned.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<FILE, FileClose>;

// Empty when cert and key load, belong together and the certificate has not
// run out; else what is wrong.
std::string CheckPair(const std::string& certPath, const std::string& keyPath) {
  File cf(std::fopen(certPath.c_str(), "r"));
  if (!cf) return ErrnoText("cannot read", certPath);
  File kf(std::fopen(keyPath.c_str(), "r"));
  if (!kf) return ErrnoText("cannot read", keyPath);
  Cert cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr));
  if (!cert) return certPath + " holds no PEM certificate";
  Pkey key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
  if (!key) return keyPath + " holds no PEM private key (or one with a pass phrase)";
  // The comparison gives a negative result for a time already past and 0 for a date it cannot
  // read, so both are reported as expired.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) return certPath + " has expired";
  if (X509_check_private_key(cert.get(), key.get()) != 1) return keyPath + " is not the key of " + certPath;
  return std::string();
}

// X509_add_ext stores a copy, so the extension made here is freed whether or not adding it worked.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer, hence cert twice. The "hash" key identifier is computed
  // from its public key, which must therefore be set before that extension is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert MakeCertificate(EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  BIGNUM* serial = BN_new();
  // 63 random bits fit in eight bytes with the sign bit clear, so the serial is not negative.
  bool ok = serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  // The name belongs to the certificate: entries added through this pointer land in its subject,
  // and the same name is then copied as issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The chain stops at the first failure. Version value 2 means X.509 v3, which extensions need.
  // Validity starts an hour back, so a clock slightly behind still accepts it, and ends after 825
  // days. Signing comes last because the signature covers everything set before it.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 825L * 24 * 3600) &&
       X509_set_pubkey(cert.get(), key) == 1 &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("dedovizer-demo"), -1, -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 &&
       AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
       AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
       AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
       AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
       X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

}  // namespace

bool EnsureSelfSigned(const std::string& folder, SelfSignedFiles& files, std::string& error) {
  if (folder.empty()) {
    error =
        "no state folder for the certificate: set HOME or XDG_STATE_HOME, give --cert and --key, or "
        "--https-port 0";
    return false;
  }
  if (!MakeStateFolder(folder, error)) return false;
  files.dir = folder;
  files.cert = folder + "/cert.pem";
  files.key = folder + "/key.pem";
  files.created = false;

  struct stat st;
  // CheckPair opens the files through symbolic links, so lstat looks at the key's own entry: a key
  // that is a link is not reused, and the rename below replaces the link.
  if (CheckPair(files.cert, files.key).empty() && ::lstat(files.key.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    // A working key with wide permissions is narrowed and kept: 0644 & 077 is 044, so it becomes
    // 0600.
    if ((st.st_mode & 077) != 0 && ::chmod(files.key.c_str(), 0600) != 0) {
      error = ErrnoText("cannot restrict", files.key);
      return false;
    }
    return true;
  }

  Pkey key(EVP_EC_gen("P-256"));
  Cert cert = key ? MakeCertificate(key.get()) : nullptr;
  if (!cert) {
    error = "cannot generate a certificate";
    return false;
  }
  EVP_PKEY* k = key.get();
  X509* c = cert.get();
  // Each file is replaced whole, but the two are not replaced together. If the certificate fails
  // after the key was written, the pair no longer matches, and the next call finds that in
  // CheckPair and generates both again.
  if (!WriteStateFile(
          files.key, 0600,
          [k](FILE* f) { return PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1; },
          error) ||
      !WriteStateFile(
          files.cert, 0644, [c](FILE* f) { return PEM_write_X509(f, c) == 1; }, error))
    return false;
  files.created = true;
  return true;
}

bool CheckCertificatePair(const std::string& cert, const std::string& key, std::string& error) {
  error = CheckPair(cert, key);
  return error.empty();
}
