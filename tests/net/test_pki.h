// Certificates made on the fly for TLS tests: an authority, and leaf certificates signed by
// it or by themselves.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace arx::net::testing {

struct KeyAndCertificate {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, void (*)(X509*)> certificate{nullptr, X509_free};

  std::string KeyPem() const;
  std::string CertificatePem() const;
};

struct CertificateRequest {
  std::string common_name;
  std::vector<std::string> dns_names;  // subject alternative names
  bool authority = false;
  long valid_from_s = -3600;  // relative to now
  long valid_to_s = 86400;
};

// Signed by `issuer`, or by itself when `issuer` is null.
KeyAndCertificate MakeCertificate(const CertificateRequest& request,
                                  const KeyAndCertificate* issuer);

}  // namespace arx::net::testing
