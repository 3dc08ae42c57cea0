#include "roomclient/e2ee/frame_encryptor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/secret.h"
#include "rtc/h264.h"

namespace roomclient::e2ee {

// Keyed once; every operation works on its own copy of the keyed context, so
// concurrent encryptions never share mutable cipher state, and no frame pays
// for a key schedule.
class CipherState {
 public:
  static base::Result<std::shared_ptr<const CipherState>> Make(base::ByteView key,
                                                               std::uint32_t index);
  ~CipherState() { EVP_CIPHER_CTX_free(proto_); }  // frees with cleanse
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  std::uint32_t index() const { return index_; }

  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

  // A copy of the keyed context set up for one operation under iv.
  Ctx Begin(const std::uint8_t* iv, bool encrypt) const {
    Ctx c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CIPHER_CTX_copy(c.get(), proto_) != 1 ||
        EVP_CipherInit_ex2(c.get(), nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    return c;
  }

 private:
  CipherState(EVP_CIPHER_CTX* proto, std::uint32_t index) : proto_(proto), index_(index) {}
  EVP_CIPHER_CTX* proto_;
  std::uint32_t index_;
};

namespace {

const base::Error kInternal = base::Error::New("e2ee: cipher operation failed");

// Fetched once: an implicit fetch on every init is a measurable cost.
const EVP_CIPHER* gcmFor(std::size_t key_size) {
  static EVP_CIPHER* const k128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const k192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const k256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (key_size) {
    case 16:
      return k128;
    case 24:
      return k192;
    case 32:
      return k256;
    default:
      return nullptr;
  }
}

// Bit j set when block[j] is zero, for a 64-byte block.
inline std::uint64_t zeroMask64(const std::uint8_t* block) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t m = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    m |= static_cast<std::uint64_t>(bits) << (16 * i);
  }
  return m;
#else
  std::uint64_t m = 0;
  for (int j = 0; j < 64; ++j) m |= static_cast<std::uint64_t>(block[j] == 0) << j;
  return m;
#endif
}

// Emulation prevention. zeros is the count of consecutive zero bytes last
// emitted; it carries across calls so the body can be escaped in pieces.
// Escapes need two zeros in a row, which random ciphertext almost never has:
// 64-byte blocks without such a pair are checked with one vector compare and
// copied later as part of one long run; only blocks with a pair go byte by
// byte.
void appendEscaped(base::Bytes& out, const std::uint8_t* p, std::size_t len, int& zeros) {
  const std::uint8_t* const end = p + len;
  const std::uint8_t* run = p;  // first byte not yet copied
  while (p < end) {
    if (zeros < 2 && end - p >= 64) {
      const std::uint64_t m = zeroMask64(p);
      // Bit j: p[j] is zero and so is the byte before it.
      const std::uint64_t pairs = m & ((m << 1) | static_cast<std::uint64_t>(zeros));
      if (pairs == 0) {
        zeros = static_cast<int>(m >> 63);
        p += 64;
        continue;
      }
    }
    const std::uint8_t* const stop = std::min(end, p + 64);
    for (; p < stop; ++p) {
      const std::uint8_t b = *p;
      if (zeros >= 2 && b <= 3) {
        out.insert(out.end(), run, p);
        out.push_back(3);
        run = p;
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
    }
  }
  out.insert(out.end(), run, end);
}

// Drops every 03 that follows two zero bytes.
base::Bytes unescape(const std::uint8_t* p, std::size_t len) {
  base::Bytes out;
  out.reserve(len);
  const std::uint8_t* const end = p + len;
  int zeros = 0;
  while (p < end) {
    if (zeros >= 2) {
      const std::uint8_t b = *p++;
      if (b == 3) {
        zeros = 0;
        continue;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
      continue;
    }
    const auto* z = static_cast<const std::uint8_t*>(std::memchr(p, 0, end - p));
    const std::uint8_t* stop = z != nullptr ? z : end;
    if (stop != p) {
      out.insert(out.end(), p, stop);
      zeros = 0;
      p = stop;
    }
    if (p < end) {
      out.push_back(0);
      ++zeros;
      ++p;
    }
  }
  return out;
}

// The first NAL unit (split as the payloader splits the frame) whose
// header names a coded slice; the clear length is its start plus
// clear_after.
template <class IsSlice>
std::optional<std::size_t> clearBytesAnnexB(base::ByteView f, IsSlice is_slice,
                                            std::size_t clear_after) {
  rtc::AnnexBReader units(f);
  while (const std::optional<base::ByteView> nal = units.Next()) {
    if (is_slice(*nal)) return static_cast<std::size_t>(nal->data() - f.data()) + clear_after;
  }
  return std::nullopt;
}

std::optional<std::size_t> clearBytesH264(base::ByteView f) {
  if (f.size() <= 3) return std::nullopt;
  // nal_unit_type 1 (non-IDR slice) or 5 (IDR slice); then header + 1 byte.
  return clearBytesAnnexB(
      f,
      [](base::ByteView nal) {
        const int t = nal[0] & 0x1F;
        return t == 1 || t == 5;
      },
      2);
}

std::optional<std::size_t> clearBytesH265(base::ByteView f) {
  if (f.size() <= 3) return std::nullopt;
  // Two-byte NAL header; slice types 0..21. Header + 1 byte stay clear.
  return clearBytesAnnexB(
      f,
      [](base::ByteView nal) {
        const int t = (nal[0] >> 1) & 0x3F;
        return t <= 21;
      },
      3);
}

std::optional<std::size_t> clearBytesAudio(base::ByteView f) {
  if (f.empty()) return std::nullopt;
  return 1;  // the Opus TOC byte
}

std::optional<std::size_t> clearBytes(Codec codec, base::ByteView f) {
  switch (codec) {
    case kCodecH264:
      return clearBytesH264(f);
    case kCodecH265:
      return clearBytesH265(f);
    default:
      return clearBytesAudio(f);
  }
}

bool escapes(Codec codec) { return codec != kCodecAudio; }

// Seals frame[n:] with the clear header as associated data and appends
// ciphertext | tag | IV | 12 | key index to the clear header, escaped or not.
base::Result<base::Bytes> sealFrame(base::ByteView frame, std::size_t n, std::uint8_t key_index,
                                    const CipherState& cipher, bool escape,
                                    const std::array<std::uint8_t, kIVSize>& iv) {
  auto ctx = cipher.Begin(iv.data(), true);
  if (!ctx) return kInternal;
  int outl = 0;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &outl, frame.data(), static_cast<int>(n)) != 1) {
    return kInternal;
  }

  const std::size_t m = frame.size() - n;
  std::array<std::uint8_t, kTrailerSize> trailer;
  base::Bytes out;
  if (!escape) {
    out.resize(frame.size() + kTrailerSize);
    std::memcpy(out.data(), frame.data(), n);
    if (m > 0 && EVP_EncryptUpdate(ctx.get(), out.data() + n, &outl, frame.data() + n,
                                   static_cast<int>(m)) != 1) {
      return kInternal;
    }
  } else {
    // Encrypt in cache-sized pieces and escape each straight into the
    // output: no full-size temporary. Escapes are rare in ciphertext, so the
    // reservation leaves a little room and the vector grows if it must.
    const std::size_t body = m + kTrailerSize;
    out.reserve(n + body + body / 128 + 16);
    out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    std::array<std::uint8_t, 16384> chunk;
    int zeros = 0;
    for (std::size_t off = 0; off < m; off += chunk.size()) {
      const std::size_t k = std::min(chunk.size(), m - off);
      if (EVP_EncryptUpdate(ctx.get(), chunk.data(), &outl, frame.data() + n + off,
                            static_cast<int>(k)) != 1) {
        return kInternal;
      }
      appendEscaped(out, chunk.data(), k, zeros);
    }
    if (EVP_EncryptFinal_ex(ctx.get(), trailer.data(), &outl) != 1) return kInternal;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, trailer.data()) != 1) {
      return kInternal;
    }
    std::memcpy(trailer.data() + kTagSize, iv.data(), kIVSize);
    trailer[kTagSize + kIVSize] = kIVSize;
    trailer[kTagSize + kIVSize + 1] = key_index;
    appendEscaped(out, trailer.data(), trailer.size(), zeros);
    return out;
  }
  std::uint8_t* t = out.data() + frame.size();
  if (EVP_EncryptFinal_ex(ctx.get(), t, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, t) != 1) {
    return kInternal;
  }
  std::memcpy(t + kTagSize, iv.data(), kIVSize);
  t[kTagSize + kIVSize] = kIVSize;
  t[kTagSize + kIVSize + 1] = key_index;
  return out;
}

// A fresh IV from the secure random source. One call to the source costs as
// much as encrypting several kilobytes, so IVs are drawn in batches per
// thread; each is handed out once, and IVs travel in clear anyway, so the
// batch holds nothing secret. (A fork would duplicate the batch; the agent
// never forks.)
base::Error freshIV(std::array<std::uint8_t, kIVSize>& iv) {
  struct Batch {
    std::array<std::uint8_t, kIVSize * 32> bytes;
    std::size_t used = sizeof(bytes);
  };
  thread_local Batch batch;
  if (batch.used == batch.bytes.size()) {
    if (base::Error e = base::RandomBytes(batch.bytes)) return e;
    batch.used = 0;
  }
  std::memcpy(iv.data(), batch.bytes.data() + batch.used, kIVSize);
  batch.used += kIVSize;
  return base::Error();
}

// iv: nullptr draws a fresh random one.
base::Result<base::Bytes> encryptWith(Codec codec, base::ByteView frame, std::uint8_t key_index,
                                      const CipherState* cipher,
                                      const std::array<std::uint8_t, kIVSize>* iv) {
  if (cipher == nullptr) return ErrNilBlockCipher;
  const auto n = clearBytes(codec, frame);
  // Nothing to encrypt: the caller must notice that the frame is unchanged.
  if (!n || *n >= frame.size()) return base::Bytes(frame.begin(), frame.end());
  if (iv != nullptr) return sealFrame(frame, *n, key_index, *cipher, escapes(codec), *iv);
  std::array<std::uint8_t, kIVSize> fresh;
  if (base::Error e = freshIV(fresh)) return base::Error::Join({ErrIVGeneration, e});
  return sealFrame(frame, *n, key_index, *cipher, escapes(codec), fresh);
}

base::Error errorWithNumber(const char* text, long long v, const base::Error& identity) {
  return base::Error::Wrap(text + std::to_string(v), identity);
}

base::Result<std::shared_ptr<const CipherState>> makeCipher(base::ByteView key,
                                                            std::uint32_t index) {
  auto c = CipherState::Make(key, index);
  if (!c) return base::Error::Wrap("create cipher: %w", c.error());
  return c;
}

}  // namespace

base::Result<std::shared_ptr<const CipherState>> CipherState::Make(base::ByteView key,
                                                                   std::uint32_t index) {
  const EVP_CIPHER* gcm = gcmFor(key.size());
  if (gcm == nullptr) {
    return errorWithNumber("invalid AES key size ", static_cast<long long>(key.size()),
                           ErrInvalidKeySize);
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, gcm, key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return kInternal;
  }
  return std::shared_ptr<const CipherState>(new CipherState(ctx, index));
}

base::Result<base::Bytes> EncryptH264Frame(base::ByteView frame, std::uint8_t key_index,
                                           const CipherState* cipher) {
  return encryptWith(kCodecH264, frame, key_index, cipher, nullptr);
}

base::Result<base::Bytes> EncryptH265Frame(base::ByteView frame, std::uint8_t key_index,
                                           const CipherState* cipher) {
  return encryptWith(kCodecH265, frame, key_index, cipher, nullptr);
}

base::Result<base::Bytes> EncryptAudioFrame(base::ByteView frame, std::uint8_t key_index,
                                            const CipherState* cipher) {
  return encryptWith(kCodecAudio, frame, key_index, cipher, nullptr);
}

base::Result<std::shared_ptr<const CipherState>> NewCipherState(base::ByteView key,
                                                                std::uint32_t index) {
  return makeCipher(key, index);
}

base::Result<base::Bytes> EncryptFrameWithIV(Codec codec, base::ByteView frame,
                                             std::uint8_t key_index, const CipherState* cipher,
                                             const std::array<std::uint8_t, kIVSize>& iv) {
  if (codec != kCodecH264 && codec != kCodecH265 && codec != kCodecAudio) {
    return errorWithNumber("e2ee: unsupported codec ", codec, ErrUnsupportedCodec);
  }
  return encryptWith(codec, frame, key_index, cipher, &iv);
}

GCMFrameEncryptor::GCMFrameEncryptor(std::shared_ptr<KeyProvider> provider, EncryptFunc encrypt,
                                     std::shared_ptr<const CipherState> state)
    : provider_(std::move(provider)), encrypt_(encrypt), state_(std::move(state)) {}

GCMFrameEncryptor::~GCMFrameEncryptor() = default;

base::Result<base::Bytes> GCMFrameEncryptor::EncryptFrame(base::ByteView frame) {
  const std::uint32_t index = provider_->CurrentKeyIndex();
  if (index > kMaxKeyIndex) return ErrKeyIndexTooLarge;
  std::shared_ptr<const CipherState> state;
  {
    std::lock_guard lock(mu);
    if (!state_ || state_->index() != index) {
      auto key = provider_->GetKey(index);
      if (!key) {
        return base::Error::Wrap("get key for index " + std::to_string(index) + ": %w",
                                 key.error());
      }
      auto made = makeCipher(key->view(), index);
      if (!made) return made.error();
      state_ = std::move(made).value();
    }
    state = state_;
  }
  return encrypt_(frame, static_cast<std::uint8_t>(index), state.get());
}

base::Result<std::unique_ptr<FrameEncryptor>> NewFrameEncryptor(
    std::shared_ptr<KeyProvider> provider, Codec codec) {
  EncryptFunc encrypt = nullptr;
  switch (codec) {
    case kCodecH264:
      encrypt = EncryptH264Frame;
      break;
    case kCodecH265:
      encrypt = EncryptH265Frame;
      break;
    case kCodecAudio:
      encrypt = EncryptAudioFrame;
      break;
    default:
      return errorWithNumber("e2ee: unsupported codec ", codec, ErrUnsupportedCodec);
  }
  if (!provider) return ErrNilKeyProvider;
  const std::uint32_t index = provider->CurrentKeyIndex();
  auto key = provider->GetKey(index);
  if (!key) return base::Error::Wrap("get initial key: %w", key.error());
  auto state = makeCipher(key->view(), index);
  if (!state) return state.error();
  return std::unique_ptr<FrameEncryptor>(
      new GCMFrameEncryptor(std::move(provider), encrypt, std::move(state).value()));
}

FrameDecryptor::FrameDecryptor(std::shared_ptr<KeyProvider> provider, Codec codec)
    : provider_(std::move(provider)), codec_(codec) {}

base::Result<base::Bytes> FrameDecryptor::DecryptFrame(base::ByteView frame) const {
  const auto n = clearBytes(codec_, frame);
  if (!n || *n >= frame.size()) return base::Bytes(frame.begin(), frame.end());
  const std::uint8_t* rest = frame.data() + *n;
  const std::size_t rest_len = frame.size() - *n;
  base::Bytes body =
      escapes(codec_) ? unescape(rest, rest_len) : base::Bytes(rest, rest + rest_len);
  if (body.size() < 2) return ErrFrameTooShort;
  const std::uint8_t key_index = body.back();
  const std::uint8_t iv_len = body[body.size() - 2];
  if (iv_len != kIVSize) {
    return errorWithNumber("unsupported iv length ", iv_len, ErrUnsupportedIVLength);
  }
  if (body.size() < kTrailerSize) return ErrFrameTooShort;
  const std::size_t m = body.size() - kTrailerSize;
  const std::uint8_t* tag = body.data() + m;
  const std::uint8_t* iv = tag + kTagSize;

  auto key = provider_->GetKey(key_index);
  if (!key) {
    return base::Error::Wrap("get key for index " + std::to_string(key_index) + ": %w",
                             key.error());
  }
  auto cipher = makeCipher(key->view(), key_index);
  if (!cipher) return cipher.error();
  auto ctx = (*cipher)->Begin(iv, false);
  if (!ctx) return kInternal;

  base::Bytes out(*n + m);
  std::memcpy(out.data(), frame.data(), *n);
  int outl = 0;
  const bool ok =
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(tag)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &outl, frame.data(), static_cast<int>(*n)) == 1 &&
      (m == 0 || EVP_DecryptUpdate(ctx.get(), out.data() + *n, &outl, body.data(),
                                   static_cast<int>(m)) == 1) &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &outl) == 1;
  if (!ok) {
    ERR_clear_error();
    base::Wipe(out);
    return ErrDecryptionFailed;
  }
  return out;
}

base::Result<std::unique_ptr<FrameDecryptor>> NewFrameDecryptor(
    std::shared_ptr<KeyProvider> provider, Codec codec) {
  if (codec != kCodecH264 && codec != kCodecH265 && codec != kCodecAudio) {
    return errorWithNumber("e2ee: unsupported codec ", codec, ErrUnsupportedCodec);
  }
  if (!provider) return ErrNilKeyProvider;
  return std::make_unique<FrameDecryptor>(std::move(provider), codec);
}

}  // namespace roomclient::e2ee
