/*
 * Builds two self-signed P-256 authorities and three server certificates signed by the first, then
 * writes them as PEM files into a new temporary directory. The constructor makes the directory and
 * runs Make, which creates all keys and certificates in memory before it writes the first file. A
 * failure at any step leaves IsReady false, and the destructor still removes whatever was written.
 */
#include "TestCA.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "TempDir.h"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey NewKey() {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// The context lets OpenSSL derive values from the certificates, such as a key hash. X509_add_ext
// stores a copy, so ext is freed whether or not that succeeded.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key with common name cn; self-signed when issuer is null.
// san is the subjectAltName value for a server certificate, null for a CA.
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* san) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the DER integer within 8 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr;
  BN_free(bn);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  ok = ok && X509_set_version(c, 2) == 1;
  // Valid from one hour ago until 24 hours from now, which tolerates a slightly slow clock.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(c), -3600) && X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  ok = ok && X509_set_pubkey(c, key) == 1;
  X509_NAME* name = X509_get_subject_name(c);
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                                        -1, -1, 0) == 1;
  X509* signer = issuer ? issuer : c;
  ok = ok && X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1;
  if (!ok) return nullptr;
  // The subject key identifier must come first: a self-signed certificate is its own signer, and
  // its authority identifier is taken from that extension.
  ok = AddExt(c, signer, NID_subject_key_identifier, "hash") &&
       AddExt(c, signer, NID_authority_key_identifier, "keyid:always");
  if (san) {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(c, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(c, signer, NID_ext_key_usage, "serverAuth") && AddExt(c, signer, NID_subject_alt_name, san);
  } else {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs first so the file is closed even after a failed write, and its flush errors count
  // too.
  return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCA::TestCA() {
  m_dir = MakeTempDir("dedovizer-ca-");
  if (m_dir.empty()) return;
  m_ready = Make();
}

TestCA::~TestCA() {
  if (m_dir.empty()) return;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

bool TestCA::Make() {
  Pkey caKey = NewKey(), otherKey = NewKey(), serverKey = NewKey(), wrongKey = NewKey(), ipKey = NewKey();
  if (!caKey || !otherKey || !serverKey || !wrongKey || !ipKey) return false;
  Cert ca = MakeCert(caKey.get(), "DEDovIzer Test CA", nullptr, nullptr, nullptr);
  Cert other = MakeCert(otherKey.get(), "DEDovIzer Other CA", nullptr, nullptr, nullptr);
  if (!ca || !other) return false;
  Cert server = MakeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), "DNS:localhost,IP:127.0.0.1");
  Cert wrong = MakeCert(wrongKey.get(), "wrong.example", ca.get(), caKey.get(), "DNS:wrong.example");
  Cert ip = MakeCert(ipKey.get(), "127.0.0.1", ca.get(), caKey.get(), "IP:127.0.0.1");
  if (!server || !wrong || !ip) return false;
  // The CA keys are not written, so nothing more can be issued once Make returns.
  return WriteCert(CAFile(), ca.get()) && WriteCert(OtherCAFile(), other.get()) &&
         WriteCert(ServerCert(), server.get()) && WriteKey(ServerKey(), serverKey.get()) &&
         WriteCert(WrongNameCert(), wrong.get()) && WriteKey(WrongNameKey(), wrongKey.get()) &&
         WriteCert(AddressOnlyCert(), ip.get()) && WriteKey(AddressOnlyKey(), ipKey.get());
}
