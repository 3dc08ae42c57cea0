// The certificate a peer connection presents in its DTLS handshakes: a fresh
// self-signed X.509 certificate whose only purpose is to carry the key. Its
// identity is the digest announced in SDP (RFC 8122 "a=fingerprint"), not
// any name or issuer in it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/error.h"

namespace rtc {

// The hash of the fingerprint we announce.
inline constexpr std::string_view kSha256 = "sha-256";

// "a=fingerprint:sha-256 AB:CD:...". The hash function name is kept in lower
// case; the digest as bytes.
struct Fingerprint {
  std::string algorithm;
  base::Bytes digest;

  // Same hash function (case-insensitive) and same digest (constant time).
  bool Matches(std::string_view algorithm, base::ByteView digest) const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Upper-case hex pairs joined by ':' ("AB:CD:01").
std::string FormatFingerprint(base::ByteView digest);
// The bytes of "ab:CD:01" (either case), or nothing on any other shape or on
// more than 64 bytes.
std::optional<base::Bytes> ParseFingerprint(std::string_view hex);
// True when any of fingerprints matches algorithm and digest: the check of
// a peer's certificate digest against the fingerprints it announced.
bool AnyFingerprintMatches(std::span<const Fingerprint> fingerprints, std::string_view algorithm,
                           base::ByteView digest);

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
