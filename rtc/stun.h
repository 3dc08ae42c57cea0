// STUN messages (RFC 8489): a 20-byte header, then attributes as
// type-length-value records padded to 4 bytes. Also the attributes ICE
// (RFC 8445) and a TURN client (RFC 8656) put in them.
//
// Parse is meant for bytes straight off the network: it never reads past its
// input and reports malformed messages as errors. Typed attribute values are
// decoded on demand, so a bad value only fails the accessor that reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "rtc/address.h"

namespace rtc::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

// Methods are 12 bits; values outside this list still parse (a server
// answers them with 400).
enum class Method : std::uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : std::uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccessResponse = 2,
  kErrorResponse = 3,
};

// The 14-bit message type: method and class bits interleaved
// (M11..M7 C1 M6..M4 C0 M3..M0). Method bits above 12 are dropped.
std::uint16_t MessageType(Method method, Class cls);
Method MethodOf(std::uint16_t type);
Class ClassOf(std::uint16_t type);

using TransactionId = std::array<std::uint8_t, 12>;

// A fresh transaction id from the secure random source.
base::Result<TransactionId> NewTransactionId();

// Attribute types. 0x0000-0x7FFF are comprehension-required: a receiver that
// does not know one must reject the message (420 with UNKNOWN-ATTRIBUTES).
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kAttrChannelNumber = 0x000C;
inline constexpr std::uint16_t kAttrLifetime = 0x000D;
inline constexpr std::uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kAttrData = 0x0013;
inline constexpr std::uint16_t kAttrRealm = 0x0014;
inline constexpr std::uint16_t kAttrNonce = 0x0015;
inline constexpr std::uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kAttrRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kAttrEvenPort = 0x0018;
inline constexpr std::uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr std::uint16_t kAttrDontFragment = 0x001A;
inline constexpr std::uint16_t kAttrMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kAttrPasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t kAttrUserhash = 0x001E;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrReservationToken = 0x0022;
inline constexpr std::uint16_t kAttrPriority = 0x0024;
inline constexpr std::uint16_t kAttrUseCandidate = 0x0025;
// Comprehension-optional (0x8000-0xFFFF): ignored when unknown.
inline constexpr std::uint16_t kAttrPasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t kAttrAlternateDomain = 0x8003;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;
inline constexpr std::uint16_t kAttrAlternateServer = 0x8023;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
inline constexpr std::uint16_t kAttrIceControlled = 0x8029;
inline constexpr std::uint16_t kAttrIceControlling = 0x802A;

// True for the types listed above.
bool IsKnownAttribute(std::uint16_t type);
inline bool IsComprehensionRequired(std::uint16_t type) { return type < 0x8000; }

// IANA protocol number for REQUESTED-TRANSPORT.
inline constexpr std::uint8_t kTransportUdp = 17;

// Parse failures: the bytes are not a well-formed STUN message.
inline const base::Error ErrTooShort = base::Error::New("stun: shorter than a header");
inline const base::Error ErrNotStun = base::Error::New("stun: leading bits not zero");
inline const base::Error ErrBadCookie = base::Error::New("stun: bad magic cookie");
inline const base::Error ErrBadLength =
    base::Error::New("stun: length not a multiple of 4 or not the size of the message");
inline const base::Error ErrAttributeOverrun =
    base::Error::New("stun: attribute runs past the message");
inline const base::Error ErrFingerprintNotLast =
    base::Error::New("stun: attribute after FINGERPRINT");
// An attribute whose value does not decode (wrong size, bad family, error
// class out of range...). Parse returns it only for MESSAGE-INTEGRITY,
// MESSAGE-INTEGRITY-SHA256 and FINGERPRINT; the others when read.
inline const base::Error ErrMalformedAttribute = base::Error::New("stun: malformed attribute");
inline const base::Error ErrAttributeMissing = base::Error::New("stun: attribute missing");
// Building failures.
inline const base::Error ErrTooLong = base::Error::New("stun: message too long");
inline const base::Error ErrAttributeOrder =
    base::Error::New("stun: attribute after MESSAGE-INTEGRITY or FINGERPRINT");
inline const base::Error ErrBadValue = base::Error::New("stun: value out of range");
inline const base::Error ErrCrypto = base::Error::New("stun: crypto failure");

struct ErrorCode {
  int code = 0;  // 300-699
  std::string reason;
};

struct Attribute {
  std::uint16_t type = 0;
  base::Bytes value;  // without padding

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// A parsed message. It keeps the bytes it came from, for the integrity and
// fingerprint checks.
class Message {
 public:
  Method method() const { return method_; }
  Class cls() const { return cls_; }
  const TransactionId& transaction_id() const { return transaction_id_; }
  bool is_request() const { return cls_ == Class::kRequest; }
  bool is_response() const {
    return cls_ == Class::kSuccessResponse || cls_ == Class::kErrorResponse;
  }

  // Attributes in wire order, MESSAGE-INTEGRITY, MESSAGE-INTEGRITY-SHA256 and
  // FINGERPRINT included; attributes that follow an integrity attribute
  // (other than those) are ignored and absent here.
  const std::vector<Attribute>& attributes() const { return attributes_; }
  // Comprehension-required types this codec does not know, without
  // repetition, in order of appearance: the content of a 420 answer.
  const std::vector<std::uint16_t>& unknown_required() const { return unknown_required_; }
  // The bytes the message was parsed from.
  base::ByteView raw() const { return raw_; }

  // The first attribute of the type, or nullptr.
  const Attribute* Find(std::uint16_t type) const;
  bool Has(std::uint16_t type) const { return Find(type) != nullptr; }

  // Typed values of the first attribute of each type: ErrAttributeMissing
  // when absent, ErrMalformedAttribute when the value does not decode.
  base::Result<Address> GetMappedAddress() const;
  base::Result<Address> GetXorMappedAddress() const;
  base::Result<Address> GetXorPeerAddress() const;
  base::Result<Address> GetXorRelayedAddress() const;
  base::Result<std::string> GetUsername() const;
  base::Result<std::string> GetRealm() const;
  base::Result<std::string> GetNonce() const;
  base::Result<std::string> GetSoftware() const;
  base::Result<ErrorCode> GetErrorCode() const;
  base::Result<std::vector<std::uint16_t>> GetUnknownAttributes() const;
  base::Result<std::uint32_t> GetPriority() const;
  base::Result<std::uint64_t> GetIceControlled() const;
  base::Result<std::uint64_t> GetIceControlling() const;
  base::Result<std::uint16_t> GetChannelNumber() const;
  base::Result<std::uint32_t> GetLifetime() const;  // seconds
  // A view into this message.
  base::Result<base::ByteView> GetData() const;
  base::Result<std::uint8_t> GetRequestedTransport() const;  // protocol number
  bool HasUseCandidate() const { return Has(kAttrUseCandidate); }

  // Any XOR-encoded address attribute (XOR-MAPPED, XOR-PEER, XOR-RELAYED).
  base::Result<Address> GetXorAddress(std::uint16_t type) const;

 private:
  friend base::Result<Message> Parse(base::ByteView bytes);
  friend bool CheckIntegrity(const Message& m, base::ByteView key);
  friend bool CheckIntegritySha256(const Message& m, base::ByteView key);
  friend bool CheckFingerprint(const Message& m);

  Method method_ = Method::kBinding;
  Class cls_ = Class::kRequest;
  TransactionId transaction_id_{};
  std::vector<Attribute> attributes_;
  std::vector<std::uint16_t> unknown_required_;
  base::Bytes raw_;
  // Offsets in raw_ of the attribute headers of the checks.
  std::optional<std::size_t> integrity_at_, integrity_sha256_at_, fingerprint_at_;
};

// Cheap test for demultiplexing one datagram (RFC 7983): leading bits 00,
// the magic cookie, and a length that is a multiple of 4 and equal to the
// size after the header.
bool LooksLikeStun(base::ByteView bytes);

// Parses one whole message (a datagram, or one framed message from a
// stream). Besides the LooksLikeStun conditions: every attribute fits in
// the message; FINGERPRINT, when present, is the last attribute and 4
// bytes; MESSAGE-INTEGRITY is 20 bytes; MESSAGE-INTEGRITY-SHA256 is 16 to
// 32 bytes in steps of 4. Padding bytes are not checked.
base::Result<Message> Parse(base::ByteView bytes);

// MESSAGE-INTEGRITY (HMAC-SHA1) of the message verifies under key; false
// when absent. Compared in constant time.
bool CheckIntegrity(const Message& m, base::ByteView key);
// The same for MESSAGE-INTEGRITY-SHA256 (HMAC-SHA256, possibly truncated).
bool CheckIntegritySha256(const Message& m, base::ByteView key);
// FINGERPRINT is present and matches the bytes before it.
bool CheckFingerprint(const Message& m);

// Keys: short-term credentials (ICE) use the password's bytes as the key.
// Long-term credentials (TURN) use MD5(username ":" realm ":" password);
// realm and password must already be in their OpaqueString form (RFC 8265),
// which for ASCII is the text itself.
base::Result<base::SecretBytes> LongTermKey(std::string_view username, std::string_view realm,
                                            std::string_view password);

// Builds one message. Attributes are appended in call order; padding is
// zero. The first failure sticks and is returned by Finish; later calls do
// nothing. The integrity and fingerprint attributes go last, in this order:
// AddMessageIntegrity, AddMessageIntegritySha256, AddFingerprint (each
// optional); any other attribute after them is ErrAttributeOrder.
class MessageBuilder {
 public:
  MessageBuilder(Method method, Class cls, const TransactionId& id);

  MessageBuilder& AddAttribute(std::uint16_t type, base::ByteView value);
  MessageBuilder& AddText(std::uint16_t type, std::string_view text) {
    return AddAttribute(type, base::AsBytes(text));
  }
  MessageBuilder& AddUsername(std::string_view s) { return AddText(kAttrUsername, s); }
  MessageBuilder& AddRealm(std::string_view s) { return AddText(kAttrRealm, s); }
  MessageBuilder& AddNonce(std::string_view s) { return AddText(kAttrNonce, s); }
  MessageBuilder& AddSoftware(std::string_view s) { return AddText(kAttrSoftware, s); }
  // An address whose family is neither IPv4 nor IPv6 is ErrBadValue.
  MessageBuilder& AddMappedAddress(const Address& a);
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS or XOR-RELAYED-ADDRESS.
  MessageBuilder& AddXorAddress(std::uint16_t type, const Address& a);
  MessageBuilder& AddXorMappedAddress(const Address& a) {
    return AddXorAddress(kAttrXorMappedAddress, a);
  }
  MessageBuilder& AddXorPeerAddress(const Address& a) {
    return AddXorAddress(kAttrXorPeerAddress, a);
  }
  MessageBuilder& AddXorRelayedAddress(const Address& a) {
    return AddXorAddress(kAttrXorRelayedAddress, a);
  }
  // code 300-699 (ErrBadValue otherwise).
  MessageBuilder& AddErrorCode(int code, std::string_view reason);
  MessageBuilder& AddUnknownAttributes(std::span<const std::uint16_t> types);
  MessageBuilder& AddPriority(std::uint32_t priority);
  MessageBuilder& AddUseCandidate() { return AddAttribute(kAttrUseCandidate, {}); }
  MessageBuilder& AddIceControlled(std::uint64_t tie_breaker);
  MessageBuilder& AddIceControlling(std::uint64_t tie_breaker);
  // The channel number plus the 16 reserved zero bits.
  MessageBuilder& AddChannelNumber(std::uint16_t channel);
  MessageBuilder& AddLifetime(std::uint32_t seconds);
  MessageBuilder& AddData(base::ByteView data) { return AddAttribute(kAttrData, data); }
  // The protocol number plus 24 reserved zero bits.
  MessageBuilder& AddRequestedTransport(std::uint8_t protocol = kTransportUdp);

  // HMAC-SHA1 over the message so far, the header length already counting
  // this attribute.
  MessageBuilder& AddMessageIntegrity(base::ByteView key);
  // HMAC-SHA256, full 32 bytes.
  MessageBuilder& AddMessageIntegritySha256(base::ByteView key);
  // CRC-32 of the message so far XOR 0x5354554E, the header length already
  // counting this attribute.
  MessageBuilder& AddFingerprint();

  // The encoded message; the builder is left empty.
  base::Result<base::Bytes> Finish();

 private:
  enum class Stage { kAttributes, kAfterIntegrity, kAfterIntegritySha256, kAfterFingerprint };

  // Appends the attribute header and value with padding, and updates the
  // header length. False (and err_ set) when the message would not fit.
  bool Append(std::uint16_t type, base::ByteView value);
  // Sets the header length to what it will be after an attribute of n
  // value bytes.
  void SetLengthIncluding(std::size_t n);

  base::Bytes buf_;
  Stage stage_ = Stage::kAttributes;
  base::Error err_;
};

}  // namespace rtc::stun
