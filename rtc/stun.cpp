/*
 * Reads and writes STUN messages. Parse checks the header, walks the attributes once, and stores
 * decoded copies next to the raw bytes and the offsets of the integrity and fingerprint
 * attributes. The getters then decode single attributes on demand, while the Check functions
 * recompute an HMAC or CRC over the raw bytes up to the stored offset. In the other direction,
 * MessageBuilder appends attributes to one buffer, keeps the first error in err_, and uses stage_
 * to hold the order integrity, SHA-256 integrity, fingerprint. Finish hands over either the buffer
 * or that error.
 */
#include "rtc/stun.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace rtc::stun {
namespace {

constexpr std::size_t kIntegritySize = 20;
constexpr std::size_t kIntegritySha256Size = 32;
constexpr std::size_t kFingerprintSize = 4;
// Mixed into the CRC by both AddFingerprint and CheckFingerprint, so the two sides must use the
// same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kMaxBody = 0xFFFC;  // 16-bit length, multiple of 4

// Rounds up to a multiple of 4, the alignment of STUN attributes: 5 gives 8, 8 stays 8, 0 stays 0.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Entry i is the CRC remainder of the single byte i, worked out bit by bit from the low end.
// 0xEDB88320 is the bit-reversed polynomial, which is why the shifts go right, here and in Crc32.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// CRC-32 as in ISO/IEC 13239 (the one of zlib and Ethernet).
std::uint32_t Crc32(base::ByteView b) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t x : b) c = kCrcTable[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// HMAC of data; false on failure. out must hold EVP_MAX_MD_SIZE bytes.
bool Hmac(const EVP_MD* md, base::ByteView key, base::ByteView data, std::uint8_t* out,
          unsigned* out_len) {
  // HMAC takes the key length as an int, so a longer key would be cut or turn negative in the cast
  // below.
  if (key.size() > INT_MAX) return false;
  // OpenSSL reads a null key pointer as "no key given", not as an empty key.
  static const std::uint8_t kEmptyKey = 0;
  const std::uint8_t* k = key.empty() ? &kEmptyKey : key.data();
  return HMAC(md, k, static_cast<int>(key.size()), data.data(), data.size(), out, out_len) !=
         nullptr;
}

// Checks the HMAC of the attribute at `at` in raw: computed over the bytes
// before it, with the header length patched to end right after it.
bool CheckHmac(const EVP_MD* md, base::ByteView raw, std::size_t at, base::ByteView key) {
  // Reads the length without a bounds check, so `at` must be an offset that Parse stored. Parse
  // has already made sure that the header and value lie inside raw.
  const std::uint16_t value_len = base::GetU16BE(raw.data() + at + 2);
  const base::ByteView got = raw.subspan(at + 4, value_len);
  base::Bytes prefix(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(at));
  // The sender computed its HMAC before later attributes existed, so the length must not count
  // them. With at = 60 and a 20-byte value, the field becomes 60 + 4 + 20 - 20 = 64, even if a
  // fingerprint follows.
  base::PutU16BE(prefix.data() + 2, static_cast<std::uint16_t>(at + 4 + value_len - kHeaderSize));
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  // The received value may be shorter than the digest, as Parse accepts SHA-256 values from 16
  // bytes up. It may not be longer, or the view below would run past the computed bytes.
  if (!Hmac(md, key, prefix, mac, &mac_len) || mac_len < got.size()) return false;
  // Compares just the leading bytes that were sent, in a time that does not reveal where the first
  // difference is.
  return base::ConstantTimeEqual(got, base::ByteView(mac, got.size()));
}

// The (port, address) mask of an XOR-encoded address: the cookie, then the
// transaction id for the rest of an IPv6 address.
std::array<std::uint8_t, 16> XorMask(const TransactionId& id) {
  std::array<std::uint8_t, 16> mask{};
  base::PutU32BE(mask.data(), kMagicCookie);
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

// Layout: byte 0 is ignored, byte 1 is the family, bytes 2 and 3 the port, then the address. A
// null xor_id means the value is plain. The size must fit the family exactly, 8 bytes for IPv4 and
// 20 for IPv6.
base::Result<Address> DecodeAddress(base::ByteView v, const TransactionId* xor_id) {
  if (v.size() < 4) return ErrMalformedAttribute;
  Address a;
  if (v[1] == static_cast<std::uint8_t>(Family::kIPv4) && v.size() == 8) {
    a.family = Family::kIPv4;
  } else if (v[1] == static_cast<std::uint8_t>(Family::kIPv6) && v.size() == 20) {
    a.family = Family::kIPv6;
  } else {
    return ErrMalformedAttribute;
  }
  a.port = base::GetU16BE(v.data() + 2);
  std::copy_n(v.begin() + 4, a.ip_size(), a.ip.begin());
  if (xor_id != nullptr) {
    const auto mask = XorMask(*xor_id);
    // The port is masked with the upper half of the cookie, 0x2112, so 0x1234 on the wire reads as
    // port 0x3326.
    a.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    for (std::size_t i = 0; i < a.ip_size(); ++i) a.ip[i] ^= mask[i];
  }
  return a;
}

// The builder calls this before EncodeAddress, which writes the family as given and does not check
// it.
bool ValidFamily(const Address& a) {
  return a.family == Family::kIPv4 || a.family == Family::kIPv6;
}

// Inverse of DecodeAddress. XOR undoes itself, so the same mask serves both ways as long as both
// sides use the same transaction id.
base::Bytes EncodeAddress(const Address& a, const TransactionId* xor_id) {
  base::Bytes v(4 + a.ip_size());
  v[1] = static_cast<std::uint8_t>(a.family);
  std::uint16_t port = a.port;
  std::copy_n(a.ip.begin(), a.ip_size(), v.begin() + 4);
  if (xor_id != nullptr) {
    const auto mask = XorMask(*xor_id);
    port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    for (std::size_t i = 0; i < a.ip_size(); ++i) v[4 + i] ^= mask[i];
  }
  base::PutU16BE(v.data() + 2, port);
  return v;
}

}  // namespace

// The two class bits sit between the method bits, at bits 4 and 8 of the type. Method 0x003 with
// class 3 gives 0x003 | 0x010 | 0x100 = 0x0113.
std::uint16_t MessageType(Method method, Class cls) {
  const auto m = static_cast<std::uint16_t>(method);
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | (m & 0x0070) << 1 | (m & 0x0F80) << 2 |
                                    (c & 1) << 4 | (c & 2) << 7);
}

// Closes the gaps left by the class bits: 0x0113 gives back method 0x003. The masks must stay the
// shifted forms of those in MessageType. The top two bits are dropped, so callers check them
// separately.
Method MethodOf(std::uint16_t type) {
  return static_cast<Method>((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
}

// Bit 4 becomes bit 0 and bit 8 becomes bit 1, so 0x0113 gives class 3.
Class ClassOf(std::uint16_t type) { return static_cast<Class>((type >> 4 & 1) | (type >> 7 & 2)); }

base::Result<TransactionId> NewTransactionId() {
  TransactionId id;
  if (base::Error e = base::RandomBytes(id)) return base::Error::Wrap("stun: %w", e);
  return id;
}

// Parse uses this to decide which comprehension-required types go into unknown_required_. A type
// added here is no longer reported there, so the code that handles messages has to understand it.
bool IsKnownAttribute(std::uint16_t type) {
  switch (type) {
    case kAttrMappedAddress:
    case kAttrUsername:
    case kAttrMessageIntegrity:
    case kAttrErrorCode:
    case kAttrUnknownAttributes:
    case kAttrChannelNumber:
    case kAttrLifetime:
    case kAttrXorPeerAddress:
    case kAttrData:
    case kAttrRealm:
    case kAttrNonce:
    case kAttrXorRelayedAddress:
    case kAttrRequestedAddressFamily:
    case kAttrEvenPort:
    case kAttrRequestedTransport:
    case kAttrDontFragment:
    case kAttrMessageIntegritySha256:
    case kAttrPasswordAlgorithm:
    case kAttrUserhash:
    case kAttrXorMappedAddress:
    case kAttrReservationToken:
    case kAttrPriority:
    case kAttrUseCandidate:
    case kAttrPasswordAlgorithms:
    case kAttrAlternateDomain:
    case kAttrSoftware:
    case kAttrAlternateServer:
    case kAttrFingerprint:
    case kAttrIceControlled:
    case kAttrIceControlling:
      return true;
    default:
      return false;
  }
}

// Makes the same header tests as Parse but does not look at the attributes and copies nothing. A
// true result therefore does not promise that Parse will succeed.
bool LooksLikeStun(base::ByteView bytes) {
  if (bytes.size() < kHeaderSize) return false;
  if ((bytes[0] & 0xC0) != 0) return false;
  if (base::GetU32BE(bytes.data() + 4) != kMagicCookie) return false;
  const std::size_t length = base::GetU16BE(bytes.data() + 2);
  // The length has to match exactly, so trailing bytes or a partial message give false. The
  // subtraction cannot wrap, because the size was tested first.
  return length % 4 == 0 && length == bytes.size() - kHeaderSize;
}

// The input must be exactly one message. The size test comes first because the later tests read
// fixed header offsets, and each kind of failure has its own error.
base::Result<Message> Parse(base::ByteView bytes) {
  if (bytes.size() < kHeaderSize) return ErrTooShort;
  if ((bytes[0] & 0xC0) != 0) return ErrNotStun;
  if (base::GetU32BE(bytes.data() + 4) != kMagicCookie) return ErrBadCookie;
  const std::size_t length = base::GetU16BE(bytes.data() + 2);
  if (length % 4 != 0 || length != bytes.size() - kHeaderSize) return ErrBadLength;

  Message m;
  const std::uint16_t type = base::GetU16BE(bytes.data());
  m.method_ = MethodOf(type);
  m.cls_ = ClassOf(type);
  std::copy_n(bytes.begin() + 8, m.transaction_id_.size(), m.transaction_id_.begin());

  // After MESSAGE-INTEGRITY only MESSAGE-INTEGRITY-SHA256 and FINGERPRINT
  // count; after MESSAGE-INTEGRITY-SHA256 only FINGERPRINT.
  std::size_t at = kHeaderSize;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return ErrAttributeOverrun;
    const std::uint16_t t = base::GetU16BE(bytes.data() + at);
    const std::size_t n = base::GetU16BE(bytes.data() + at + 2);
    // The padding must be present too: a 5-byte value needs 8 bytes after its 4-byte header. The
    // remaining space is compared, so `at` never moves past the end and the subtractions cannot
    // wrap.
    if (Padded(n) > bytes.size() - at - 4) return ErrAttributeOverrun;
    // Reaching this point with a fingerprint recorded means that another attribute follows it,
    // whatever its type.
    if (m.fingerprint_at_) return ErrFingerprintNotLast;
    const base::ByteView value = bytes.subspan(at + 4, n);
    // Ignored attributes are still bounds-checked and stepped over. They stay in raw_ but are not
    // visible to Find.
    bool keep = false;
    // Tested before the integrity cases so that a fingerprint is accepted after either of them.
    if (t == kAttrFingerprint) {
      if (n != kFingerprintSize) return ErrMalformedAttribute;
      m.fingerprint_at_ = at;
      keep = true;
    } else if (m.integrity_sha256_at_) {
      // ignored
    } else if (t == kAttrMessageIntegritySha256) {
      // SHA-256 values may be truncated in steps of 4 bytes: 16, 20, 24, 28 or 32.
      if (n < 16 || n > kIntegritySha256Size || n % 4 != 0) return ErrMalformedAttribute;
      // The offset is that of the attribute header, not the value. Once set, a second SHA-256
      // attribute or a late MESSAGE-INTEGRITY lands in the ignored branch above.
      m.integrity_sha256_at_ = at;
      keep = true;
    } else if (m.integrity_at_) {
      // ignored
    } else if (t == kAttrMessageIntegrity) {
      if (n != kIntegritySize) return ErrMalformedAttribute;
      m.integrity_at_ = at;
      keep = true;
    } else {
      keep = true;
      // Each unknown type is listed once, in order of first appearance, even if the attribute
      // repeats. Types found after an integrity attribute do not get this far.
      if (IsComprehensionRequired(t) && !IsKnownAttribute(t) &&
          std::find(m.unknown_required_.begin(), m.unknown_required_.end(), t) ==
              m.unknown_required_.end()) {
        m.unknown_required_.push_back(t);
      }
    }
    if (keep) m.attributes_.push_back({t, base::Bytes(value.begin(), value.end())});
    at += 4 + Padded(n);
  }
  // The checks need the exact received bytes, padding and ignored attributes included, which
  // attributes_ cannot give back.
  m.raw_.assign(bytes.begin(), bytes.end());
  return m;
}

// With duplicates the first one wins. The pointer refers into this message's attributes_, so it
// must not outlive the message.
const Attribute* Message::Find(std::uint16_t type) const {
  for (const Attribute& a : attributes_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

namespace {

// Shared by the getters: an absent attribute gives ErrAttributeMissing, and f judges a present
// one. The view passed to f points into the message and is not a copy.
template <class T, class F>
base::Result<T> Decode(const Message& m, std::uint16_t type, F&& f) {
  const Attribute* a = m.Find(type);
  if (a == nullptr) return ErrAttributeMissing;
  return f(base::ByteView(a->value));
}

base::Result<std::string> GetTextOf(const Message& m, std::uint16_t type) {
  return Decode<std::string>(m, type, [](base::ByteView v) -> base::Result<std::string> {
    return std::string(base::AsText(v));
  });
}

// The size must be exactly 4, so a short value is rejected before GetU32BE reads it.
base::Result<std::uint32_t> GetU32Of(const Message& m, std::uint16_t type) {
  return Decode<std::uint32_t>(m, type, [](base::ByteView v) -> base::Result<std::uint32_t> {
    if (v.size() != 4) return ErrMalformedAttribute;
    return base::GetU32BE(v.data());
  });
}

base::Result<std::uint64_t> GetU64Of(const Message& m, std::uint16_t type) {
  return Decode<std::uint64_t>(m, type, [](base::ByteView v) -> base::Result<std::uint64_t> {
    if (v.size() != 8) return ErrMalformedAttribute;
    return base::GetU64BE(v.data());
  });
}

}  // namespace

base::Result<Address> Message::GetMappedAddress() const {
  return Decode<Address>(*this, kAttrMappedAddress,
                         [](base::ByteView v) { return DecodeAddress(v, nullptr); });
}

// Works for any attribute type in the XOR form. The mask comes from this message's own transaction
// id.
base::Result<Address> Message::GetXorAddress(std::uint16_t type) const {
  return Decode<Address>(*this, type,
                         [this](base::ByteView v) { return DecodeAddress(v, &transaction_id_); });
}

base::Result<Address> Message::GetXorMappedAddress() const {
  return GetXorAddress(kAttrXorMappedAddress);
}
base::Result<Address> Message::GetXorPeerAddress() const {
  return GetXorAddress(kAttrXorPeerAddress);
}
base::Result<Address> Message::GetXorRelayedAddress() const {
  return GetXorAddress(kAttrXorRelayedAddress);
}
base::Result<std::string> Message::GetUsername() const { return GetTextOf(*this, kAttrUsername); }
base::Result<std::string> Message::GetRealm() const { return GetTextOf(*this, kAttrRealm); }
base::Result<std::string> Message::GetNonce() const { return GetTextOf(*this, kAttrNonce); }
base::Result<std::string> Message::GetSoftware() const { return GetTextOf(*this, kAttrSoftware); }

base::Result<ErrorCode> Message::GetErrorCode() const {
  return Decode<ErrorCode>(*this, kAttrErrorCode, [](base::ByteView v) -> base::Result<ErrorCode> {
    // Bytes 0 and 1 are not examined. With exactly 4 bytes the reason text is empty.
    if (v.size() < 4) return ErrMalformedAttribute;
    const int error_class = v[2] & 0x07;
    const int number = v[3];
    // The class is the hundreds digit and the number the rest, so bytes 4 and 38 give 438. A class
    // of 2 or a number of 100 is malformed.
    if (error_class < 3 || error_class > 6 || number > 99) return ErrMalformedAttribute;
    return ErrorCode{error_class * 100 + number, std::string(base::AsText(v.subspan(4)))};
  });
}

base::Result<std::vector<std::uint16_t>> Message::GetUnknownAttributes() const {
  using Types = std::vector<std::uint16_t>;
  return Decode<Types>(*this, kAttrUnknownAttributes, [](base::ByteView v) -> base::Result<Types> {
    // Types are two bytes each, so an odd size is malformed. An empty value gives an empty list.
    if (v.size() % 2 != 0) return ErrMalformedAttribute;
    Types types;
    for (std::size_t i = 0; i < v.size(); i += 2) types.push_back(base::GetU16BE(v.data() + i));
    return types;
  });
}

base::Result<std::uint32_t> Message::GetPriority() const { return GetU32Of(*this, kAttrPriority); }
base::Result<std::uint64_t> Message::GetIceControlled() const {
  return GetU64Of(*this, kAttrIceControlled);
}
base::Result<std::uint64_t> Message::GetIceControlling() const {
  return GetU64Of(*this, kAttrIceControlling);
}

base::Result<std::uint16_t> Message::GetChannelNumber() const {
  return Decode<std::uint16_t>(*this, kAttrChannelNumber,
                               [](base::ByteView v) -> base::Result<std::uint16_t> {
                                 // The value is 4 bytes long, but the number is in the first two.
                                 // The other two are not looked at.
                                 if (v.size() != 4) return ErrMalformedAttribute;
                                 return base::GetU16BE(v.data());
                               });
}

base::Result<std::uint32_t> Message::GetLifetime() const { return GetU32Of(*this, kAttrLifetime); }

// Returns a view into the message, not a copy, so the caller must keep the message alive while
// using it.
base::Result<base::ByteView> Message::GetData() const {
  return Decode<base::ByteView>(*this, kAttrData,
                                [](base::ByteView v) -> base::Result<base::ByteView> { return v; });
}

base::Result<std::uint8_t> Message::GetRequestedTransport() const {
  return Decode<std::uint8_t>(*this, kAttrRequestedTransport,
                              [](base::ByteView v) -> base::Result<std::uint8_t> {
                                if (v.size() != 4) return ErrMalformedAttribute;
                                // The protocol is the first byte. The three after it are ignored
                                // on reading and written as zero by AddRequestedTransport.
                                return v[0];
                              });
}

// False covers both a missing attribute and a wrong HMAC. A true result vouches for the bytes
// before the attribute, not for what follows it.
bool CheckIntegrity(const Message& m, base::ByteView key) {
  return m.integrity_at_ && CheckHmac(EVP_sha1(), m.raw_, *m.integrity_at_, key);
}

// The HMAC starts at the header and so also covers a MESSAGE-INTEGRITY attribute that comes first.
bool CheckIntegritySha256(const Message& m, base::ByteView key) {
  return m.integrity_sha256_at_ && CheckHmac(EVP_sha256(), m.raw_, *m.integrity_sha256_at_, key);
}

bool CheckFingerprint(const Message& m) {
  if (!m.fingerprint_at_) return false;
  // FINGERPRINT is last, so the header length already counts it.
  const std::size_t at = *m.fingerprint_at_;
  const base::ByteView raw(m.raw_);
  // The attribute's own header and value are left out of the CRC; the 4 skipped bytes are its type
  // and length.
  return (Crc32(raw.first(at)) ^ kFingerprintXor) == base::GetU32BE(raw.data() + at + 4);
}

// The key is the MD5 digest of username:realm:password, the form STUN's long-term credentials use,
// so the hash and the separators must match the peer's. The extra 2 in the buffer size is for the
// two colons.
base::Result<base::SecretBytes> LongTermKey(std::string_view username, std::string_view realm,
                                            std::string_view password) {
  // Assembled in a buffer that is wiped, so no copy of the password lingers.
  base::SecretBytes text(base::Bytes(username.size() + realm.size() + password.size() + 2));
  std::uint8_t* p = text.data();
  p = std::copy(username.begin(), username.end(), p);
  *p++ = ':';
  p = std::copy(realm.begin(), realm.end(), p);
  *p++ = ':';
  std::copy(password.begin(), password.end(), p);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    return ErrCrypto;
  }
  base::SecretBytes key(base::ByteView(digest, len));
  // The wipe must come after key is built, since key is filled from digest.
  base::Wipe(digest, sizeof digest);
  return key;
}

// Header layout: type at 0, length at 2, cookie at 4, transaction id at 8. The length is rewritten
// with each attribute that is added.
MessageBuilder::MessageBuilder(Method method, Class cls, const TransactionId& id)
    : buf_(kHeaderSize) {
  base::PutU16BE(buf_.data(), MessageType(method, cls));
  base::PutU32BE(buf_.data() + 4, kMagicCookie);
  std::copy(id.begin(), id.end(), buf_.begin() + 8);
}

// Sets the header length as if an attribute with n value bytes had already been appended, so it
// must run before the buffer grows. With 28 bytes in buf_ and n = 20, it writes 28 - 20 + 4 + 20 =
// 32.
void MessageBuilder::SetLengthIncluding(std::size_t n) {
  base::PutU16BE(buf_.data() + 2,
                 static_cast<std::uint16_t>(buf_.size() - kHeaderSize + 4 + Padded(n)));
}

// Does not check stage_ or an earlier error; its callers do. The result tells them whether stage_
// may advance.
bool MessageBuilder::Append(std::uint16_t type, base::ByteView value) {
  if (buf_.size() - kHeaderSize + 4 + Padded(value.size()) > kMaxBody) {
    err_ = ErrTooLong;
    return false;
  }
  SetLengthIncluding(value.size());
  const std::size_t at = buf_.size();
  // Resizing may move the buffer, so value must not point into buf_. The padding is zero-filled,
  // and the length field holds the unpadded size: a 5-byte value adds 12 bytes but records 5.
  buf_.resize(at + 4 + Padded(value.size()), 0);
  base::PutU16BE(buf_.data() + at, type);
  base::PutU16BE(buf_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at + 4));
  return true;
}

// After an error this does nothing, so calls can be chained and the outcome read once from Finish.
// Plain attributes are refused once an integrity attribute or fingerprint is in place, as an
// earlier HMAC or CRC would not cover them.
MessageBuilder& MessageBuilder::AddAttribute(std::uint16_t type, base::ByteView value) {
  if (err_) return *this;
  if (stage_ != Stage::kAttributes) {
    err_ = ErrAttributeOrder;
    return *this;
  }
  Append(type, value);
  return *this;
}

MessageBuilder& MessageBuilder::AddMappedAddress(const Address& a) {
  if (!ValidFamily(a)) {
    // An earlier error is kept, so Finish reports the first thing that went wrong.
    if (!err_) err_ = ErrBadValue;
    return *this;
  }
  return AddAttribute(kAttrMappedAddress, EncodeAddress(a, nullptr));
}

MessageBuilder& MessageBuilder::AddXorAddress(std::uint16_t type, const Address& a) {
  if (!ValidFamily(a)) {
    if (!err_) err_ = ErrBadValue;
    return *this;
  }
  TransactionId id;
  // The id is read back from the header already written, so the mask matches what the receiver
  // will take from the message.
  std::copy_n(buf_.begin() + 8, id.size(), id.begin());
  return AddAttribute(type, EncodeAddress(a, &id));
}

MessageBuilder& MessageBuilder::AddErrorCode(int code, std::string_view reason) {
  // The limits match the classes 3 to 6 that GetErrorCode accepts. Code 438 is stored as 4 and 38.
  if (code < 300 || code > 699) {
    if (!err_) err_ = ErrBadValue;
    return *this;
  }
  base::Bytes v(4 + reason.size());
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::copy(reason.begin(), reason.end(), v.begin() + 4);
  return AddAttribute(kAttrErrorCode, v);
}

MessageBuilder& MessageBuilder::AddUnknownAttributes(std::span<const std::uint16_t> types) {
  base::Bytes v(2 * types.size());
  for (std::size_t i = 0; i < types.size(); ++i) base::PutU16BE(v.data() + 2 * i, types[i]);
  return AddAttribute(kAttrUnknownAttributes, v);
}

MessageBuilder& MessageBuilder::AddPriority(std::uint32_t priority) {
  std::uint8_t v[4];
  base::PutU32BE(v, priority);
  return AddAttribute(kAttrPriority, v);
}

MessageBuilder& MessageBuilder::AddIceControlled(std::uint64_t tie_breaker) {
  std::uint8_t v[8];
  base::PutU64BE(v, tie_breaker);
  return AddAttribute(kAttrIceControlled, v);
}

MessageBuilder& MessageBuilder::AddIceControlling(std::uint64_t tie_breaker) {
  std::uint8_t v[8];
  base::PutU64BE(v, tie_breaker);
  return AddAttribute(kAttrIceControlling, v);
}

MessageBuilder& MessageBuilder::AddChannelNumber(std::uint16_t channel) {
  std::uint8_t v[4] = {};
  // The channel fills the first two bytes and the other two stay zero, giving the 4-byte size that
  // GetChannelNumber expects.
  base::PutU16BE(v, channel);
  return AddAttribute(kAttrChannelNumber, v);
}

MessageBuilder& MessageBuilder::AddLifetime(std::uint32_t seconds) {
  std::uint8_t v[4];
  base::PutU32BE(v, seconds);
  return AddAttribute(kAttrLifetime, v);
}

MessageBuilder& MessageBuilder::AddRequestedTransport(std::uint8_t protocol) {
  const std::uint8_t v[4] = {protocol, 0, 0, 0};
  return AddAttribute(kAttrRequestedTransport, v);
}

MessageBuilder& MessageBuilder::AddMessageIntegrity(base::ByteView key) {
  if (err_) return *this;
  if (stage_ != Stage::kAttributes) {
    err_ = ErrAttributeOrder;
    return *this;
  }
  // The length must count this attribute before the HMAC is taken, because CheckHmac patches the
  // header to the same value. If the message is too long for the field, Append fails below and the
  // wrapped length is not handed out.
  SetLengthIncluding(kIntegritySize);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (!Hmac(EVP_sha1(), key, buf_, mac, &mac_len) || mac_len != kIntegritySize) {
    err_ = ErrCrypto;
    return *this;
  }
  // buf_ still ends before this attribute when the HMAC is computed, so the attribute does not
  // cover itself.
  if (Append(kAttrMessageIntegrity, base::ByteView(mac, kIntegritySize))) {
    stage_ = Stage::kAfterIntegrity;
  }
  return *this;
}

MessageBuilder& MessageBuilder::AddMessageIntegritySha256(base::ByteView key) {
  if (err_) return *this;
  // Allowed directly after the plain attributes or after MESSAGE-INTEGRITY, which this HMAC then
  // covers as well. The full 32 bytes are written, never a truncated form.
  if (stage_ != Stage::kAttributes && stage_ != Stage::kAfterIntegrity) {
    err_ = ErrAttributeOrder;
    return *this;
  }
  SetLengthIncluding(kIntegritySha256Size);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (!Hmac(EVP_sha256(), key, buf_, mac, &mac_len) || mac_len != kIntegritySha256Size) {
    err_ = ErrCrypto;
    return *this;
  }
  if (Append(kAttrMessageIntegritySha256, base::ByteView(mac, kIntegritySha256Size))) {
    stage_ = Stage::kAfterIntegritySha256;
  }
  return *this;
}

MessageBuilder& MessageBuilder::AddFingerprint() {
  if (err_) return *this;
  // Valid in any other stage, so a message can carry a fingerprint with no integrity attribute at
  // all.
  if (stage_ == Stage::kAfterFingerprint) {
    err_ = ErrAttributeOrder;
    return *this;
  }
  SetLengthIncluding(kFingerprintSize);
  std::uint8_t v[4];
  // The CRC must follow the length update: CheckFingerprint uses the received header as it is and
  // would otherwise see a different length.
  base::PutU32BE(v, Crc32(buf_) ^ kFingerprintXor);
  if (Append(kAttrFingerprint, v)) stage_ = Stage::kAfterFingerprint;
  return *this;
}

base::Result<base::Bytes> MessageBuilder::Finish() {
  static const base::Error kFinished = base::Error::New("stun: builder used after Finish");
  if (err_) return err_;
  // Set before the buffer is moved out, so a second Finish returns this error and not the emptied
  // buffer.
  err_ = kFinished;
  return std::move(buf_);
}

}  // namespace rtc::stun
