/*
 * Makes the self-signed certificate for DTLS and handles the digests that identify it in SDP.
 * Generate builds the key, fills and signs the certificate, then takes its SHA-256 digest through
 * CertificateFingerprint, which looks the hash up in a fixed table. Fingerprint text goes out
 * through FormatFingerprint and comes in through ParseFingerprint, and AnyFingerprintMatches
 * compares a digest with a list.
 */
#include "rtc/certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/secret.h"
#include "base/strings.h"

namespace rtc {
namespace {

constexpr long kDay = 24 * 60 * 60;

// The length of a SHA-512 digest, the longest in the table below.
constexpr std::size_t kMaxFingerprintBytes = 64;

// The canonical (lower-case) name and the digest for an SDP hash name.
struct Hash {
  std::string_view name;
  const EVP_MD* (*md)();
};

const Hash* FindHash(std::string_view algorithm) {
  static const std::array<Hash, 5> kHashes = {{
      {"sha-1", EVP_sha1},
      {"sha-224", EVP_sha224},
      {"sha-256", EVP_sha256},
      {"sha-384", EVP_sha384},
      {"sha-512", EVP_sha512},
  }};
  for (const Hash& h : kHashes) {
    if (base::EqualFold(algorithm, h.name)) return &h;
  }
  return nullptr;
}

// Empties OpenSSL's per-thread error queue, so a later call does not report this failure as its
// own. step becomes part of the format text and must hold no percent sign.
base::Error GenerateFailed(std::string_view step) {
  ERR_clear_error();
  return base::Error::Wrap("%w (" + std::string(step) + ")", ErrCertificateGenerate);
}

}  // namespace

base::Result<Fingerprint> CertificateFingerprint(X509* cert, std::string_view algorithm) {
  const Hash* h = FindHash(algorithm);
  if (h == nullptr) return ErrUnsupportedHash;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (cert == nullptr || X509_digest(cert, h->md(), md.data(), &len) != 1) {
    ERR_clear_error();
    return ErrUnsupportedHash;
  }
  return Fingerprint{std::string(h->name), base::Bytes(md.begin(), md.begin() + len)};
}

void Certificate::Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void Certificate::Free::operator()(X509* p) const { X509_free(p); }

base::Result<std::shared_ptr<const Certificate>> Certificate::Generate(KeyType type) {
  std::shared_ptr<Certificate> c(new Certificate());

  c->key_.reset(type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!c->key_) return GenerateFailed("key");

  c->cert_.reset(X509_new());
  X509* x = c->cert_.get();
  if (x == nullptr) return GenerateFailed("certificate");

  // A positive 63-bit serial: unique enough that no two certificates of this
  // program share issuer and serial.
  std::array<std::uint8_t, 8> serial_bytes{};
  if (auto err = base::RandomBytes(serial_bytes); err) return err;
  const std::uint64_t serial = base::GetU64BE(serial_bytes.data()) >> 1;

  X509_NAME* name = X509_get_subject_name(x);
  const auto* cn = reinterpret_cast<const unsigned char*>("WebRTC");
  // The subject gets its CN before it is copied to the issuer; the other way round the issuer
  // would stay empty and differ from the subject.
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), -kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), 30 * kDay) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, c->key_.get()) != 1) {
    return GenerateFailed("fields");
  }
  // Signed after the fields are set, since the signature covers them, and before the fingerprint
  // is taken, since the digest covers the signature. X509_sign returns the signature's size, so 0
  // or less is failure.
  if (X509_sign(x, c->key_.get(), EVP_sha256()) <= 0) return GenerateFailed("signature");

  auto fp = CertificateFingerprint(x, kSha256);
  if (!fp.ok()) return GenerateFailed("fingerprint");
  c->fingerprint_ = std::move(fp).value();
  return std::shared_ptr<const Certificate>(std::move(c));
}

std::string FormatFingerprint(base::ByteView digest) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (const std::uint8_t b : digest) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::optional<base::Bytes> ParseFingerprint(std::string_view hex) {
  // n bytes take 3n - 1 characters: "AB:CD:01" has 8, and (8 + 1) / 3 gives 3 bytes.
  if (hex.size() < 2 || (hex.size() + 1) % 3 != 0 || (hex.size() + 1) / 3 > kMaxFingerprintBytes) {
    return std::nullopt;
  }
  std::string digits;
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    // The last pair has no colon after it; whether the pairs are hex digits is left to DecodeHex.
    if (i + 2 < hex.size() && hex[i + 2] != ':') return std::nullopt;
    digits += hex.substr(i, 2);
  }
  return base::DecodeHex(digits);
}

bool Fingerprint::Matches(std::string_view alg, base::ByteView d) const {
  return base::EqualFold(algorithm, alg) && base::ConstantTimeEqual(digest, d);
}

bool AnyFingerprintMatches(std::span<const Fingerprint> fingerprints, std::string_view algorithm,
                           base::ByteView digest) {
  // An empty list matches nothing, so a peer that announced no fingerprint fails the check.
  return std::any_of(fingerprints.begin(), fingerprints.end(),
                     [&](const Fingerprint& fp) { return fp.Matches(algorithm, digest); });
}

}  // namespace rtc
