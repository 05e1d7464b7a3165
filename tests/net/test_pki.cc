/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and writes them out as PEM text.
 * MakeCertificate fills in the fields and extensions, then signs with the issuer's key or, without
 * an issuer, with the new key itself. To make a chain, create the authority first and pass it as
 * issuer for the leaf.
 */
#include "test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace arx::net::testing {
namespace {

// Takes over bio and frees it. The data pointer refers to memory inside the BIO, so the text is
// copied out first.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, length);
  BIO_free(bio);
  return text;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

std::string KeyAndCertificate::KeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

std::string KeyAndCertificate::CertificatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate.get());
  return BioText(bio);
}

KeyAndCertificate MakeCertificate(const CertificateRequest& request,
                                  const KeyAndCertificate* issuer) {
  static std::atomic<long> serial{1};
  KeyAndCertificate made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.certificate.reset(X509_new());
  X509* certificate = made.certificate.get();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), request.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(certificate), request.valid_to_s);
  X509_set_pubkey(certificate, made.key.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate;
  // For a self-signed certificate signer is this one, so its subject has to be filled in before
  // this copy.
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  AddExtension(certificate, signer, NID_basic_constraints,
               request.authority ? "critical,CA:TRUE" : "CA:FALSE");
  if (request.authority) AddExtension(certificate, signer, NID_key_usage, "keyCertSign,cRLSign");
  if (!request.dns_names.empty()) {
    std::string names;
    for (const std::string& dns : request.dns_names) {
      // For a and b this gives DNS:a,DNS:b.
      names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    AddExtension(certificate, signer, NID_subject_alt_name, names);
  }
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : made.key.get();
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(certificate, signing_key, EVP_sha256());
  return made;
}

}  // namespace arx::net::testing
