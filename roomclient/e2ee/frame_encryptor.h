// End-to-end frame encryption: AES-GCM over each encoded frame, with the
// codec's leading bytes left clear so the packetizer and the receiver can
// still parse them.
//
// H.264 frame layout: clear header (everything before the first coded slice,
// the slice's NAL header byte and one more byte), then the emulation-
// prevention escaped body: ciphertext | 16-byte tag | 12-byte IV | 12 | key
// index. The clear header is the GCM associated data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "roomclient/e2ee/key_provider.h"

namespace roomclient::e2ee {

using Codec = int;
inline constexpr Codec kCodecH264 = 0;
inline constexpr Codec kCodecH265 = 1;
inline constexpr Codec kCodecAudio = 2;  // Opus

inline constexpr std::size_t kIVSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Tag, IV, IV length byte and key index byte appended after the ciphertext.
inline constexpr std::size_t kTrailerSize = kTagSize + kIVSize + 2;

// Identity of "e2ee: unsupported codec %d".
inline const base::Error ErrUnsupportedCodec = base::Error::New("e2ee: unsupported codec");
inline const base::Error ErrNilBlockCipher = base::Error::New("input block cipher cannot be nil");
inline const base::Error ErrIVGeneration = base::Error::New("unable to generate iv for encryption");
inline const base::Error ErrNilKeyProvider = base::Error::New("key provider cannot be nil");
// Identity of "invalid AES key size %d" (wrapped as "create cipher: %w").
inline const base::Error ErrInvalidKeySize = base::Error::New("invalid AES key size");
// Decryption failures.
inline const base::Error ErrFrameTooShort = base::Error::New("encrypted frame too short");
// Identity of "unsupported iv length %d".
inline const base::Error ErrUnsupportedIVLength = base::Error::New("unsupported iv length");
inline const base::Error ErrDecryptionFailed = base::Error::New("frame decryption failed");

// An AES-GCM key schedule and the key index it was made for.
class CipherState;

class FrameEncryptor {
 public:
  virtual ~FrameEncryptor() = default;
  // The encrypted frame; a frame with nothing to encrypt (too short, or no
  // coded slice) comes back unchanged and without error.
  virtual base::Result<base::Bytes> EncryptFrame(base::ByteView frame) = 0;
};

// Per-codec encrypt functions. cipher must not be null (else
// ErrNilBlockCipher).
using EncryptFunc = base::Result<base::Bytes> (*)(base::ByteView frame, std::uint8_t key_index,
                                                  const CipherState* cipher);
base::Result<base::Bytes> EncryptH264Frame(base::ByteView frame, std::uint8_t key_index,
                                           const CipherState* cipher);
base::Result<base::Bytes> EncryptH265Frame(base::ByteView frame, std::uint8_t key_index,
                                           const CipherState* cipher);
base::Result<base::Bytes> EncryptAudioFrame(base::ByteView frame, std::uint8_t key_index,
                                            const CipherState* cipher);

// Building blocks, exposed for deterministic tests and test benches.
// A cipher state from a 16, 24 or 32-byte key ("create cipher: %w" otherwise).
base::Result<std::shared_ptr<const CipherState>> NewCipherState(base::ByteView key,
                                                                std::uint32_t index);
// Encrypts with a caller-chosen IV. An IV must never be used twice with one
// key: outside tests, use EncryptFrame, which draws a fresh random IV.
base::Result<base::Bytes> EncryptFrameWithIV(Codec codec, base::ByteView frame,
                                             std::uint8_t key_index, const CipherState* cipher,
                                             const std::array<std::uint8_t, kIVSize>& iv);

// Encrypts with the provider's current key. mu is held only to pick the
// cipher state (making a new one when the current key index changed); the
// state is immutable, so EncryptFrame may encrypt on several threads at once.
class GCMFrameEncryptor final : public FrameEncryptor {
 public:
  GCMFrameEncryptor(std::shared_ptr<KeyProvider> provider, EncryptFunc encrypt,
                    std::shared_ptr<const CipherState> state);
  ~GCMFrameEncryptor() override;

  base::Result<base::Bytes> EncryptFrame(base::ByteView frame) override;

 private:
  std::shared_ptr<KeyProvider> provider_;
  EncryptFunc encrypt_;
  std::mutex mu;
  std::shared_ptr<const CipherState> state_;
};

// Codec 0 is H.264, 1 H.265, 2 audio. The provider's current key must exist.
base::Result<std::unique_ptr<FrameEncryptor>> NewFrameEncryptor(
    std::shared_ptr<KeyProvider> provider, Codec codec);

// The receiving side: finds the clear header by the same rule, removes the
// escaping, reads the trailer and opens the frame with the key named by its
// key index. Frames without anything encrypted pass through unchanged, as
// the sender leaves them. Stateless apart from the provider; thread-safe.
class FrameDecryptor {
 public:
  FrameDecryptor(std::shared_ptr<KeyProvider> provider, Codec codec);
  base::Result<base::Bytes> DecryptFrame(base::ByteView frame) const;

 private:
  std::shared_ptr<KeyProvider> provider_;
  Codec codec_;
};

base::Result<std::unique_ptr<FrameDecryptor>> NewFrameDecryptor(
    std::shared_ptr<KeyProvider> provider, Codec codec);

}  // namespace roomclient::e2ee
