// The certificate a peer connection presents in its DTLS handshakes: a fresh
// self-signed X.509 certificate whose only purpose is to carry the key. Its
// identity is the digest announced in SDP (RFC 8122 "a=fingerprint"), not
// any name or issuer in it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/sdp.h"

namespace rtc {

inline const base::Error ErrCertificateGenerate =
    base::Error::New("certificate: generation failed");
// A hash function name that is not sha-1, sha-224, sha-256, sha-384 or
// sha-512 (md5 and md2 are refused on purpose, RFC 8122 section 5).
inline const base::Error ErrUnsupportedHash =
    base::Error::New("certificate: unsupported hash function");

// The digest of a DER certificate with the hash named as in SDP ("sha-256",
// any case): the check of a peer's certificate against its fingerprints.
base::Result<Fingerprint> CertificateFingerprint(X509* cert, std::string_view algorithm);

// An immutable key pair and certificate; shared by the DTLS transports of one
// peer connection, hence handed out as shared_ptr<const Certificate>. Safe
// to use from several threads.
class Certificate {
 public:
  enum class KeyType {
    kEcdsaP256,  // what browsers use
    kRsa2048,    // for peers and tests that need an RSA certificate
  };

  // A new key and a self-signed certificate: random 64-bit serial, subject
  // and issuer CN=WebRTC, valid from a day ago (clock skew) to 30 days ahead,
  // signed with SHA-256.
  static base::Result<std::shared_ptr<const Certificate>> Generate(
      KeyType type = KeyType::kEcdsaP256);

  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The SHA-256 fingerprint, as announced in SDP.
  const ::rtc::Fingerprint& Fingerprint() const { return fingerprint_; }
  // Its digest as SDP writes it: "AB:CD:...".
  std::string FingerprintText() const { return FormatFingerprint(fingerprint_.digest); }
  // The fingerprint with another hash function; ErrUnsupportedHash.
  base::Result<::rtc::Fingerprint> FingerprintWith(std::string_view algorithm) const;

  // Borrowed OpenSSL handles (the DTLS transport takes its own references).
  X509* x509() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const;
    void operator()(X509* p) const;
  };

  Certificate() = default;

  std::unique_ptr<EVP_PKEY, Free> key_;
  std::unique_ptr<X509, Free> cert_;
  ::rtc::Fingerprint fingerprint_;
};

}  // namespace rtc
