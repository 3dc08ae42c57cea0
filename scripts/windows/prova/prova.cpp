// Um teste por biblioteca do prefixo MinGW, rodado no Wine. Imprime OK quando
// todos passam.
#include <utility>  // antes do Asio: o awaitable.hpp do Boost 1.74 usa std::exchange

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <srtp2/srtp.h>
#include <turbojpeg.h>
#include <usrsctp.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "prova.pb.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(OpenSsl, Sha256DeAbc) {
  const std::string entrada = "abc";
  std::array<unsigned char, 32> resumo{};
  unsigned int tamanho = 0;
  // ASSERT_EQ leaves the test at once, so the length and digest below are compared only after
  // EVP_Digest has reported success with 1.
  ASSERT_EQ(
      EVP_Digest(entrada.data(), entrada.size(), resumo.data(), &tamanho, EVP_sha256(), nullptr),
      1);
  ASSERT_EQ(tamanho, 32u);
  const std::array<unsigned char, 32> esperado = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                                  0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                                  0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                                  0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(resumo, esperado);
}

// O cliente TLS chega a escrever o ClientHello numa BIO de memória: método,
// sorteio de números e montagem do registro funcionam no Windows.
TEST(OpenSsl, ClienteTlsEscreveClientHello) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  BIO* entrada = BIO_new(BIO_s_mem());
  BIO* saida = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs over to ssl, so SSL_free releases them and a separate BIO_free
  // here would free them twice.
  SSL_set_bio(ssl, entrada, saida);
  SSL_set_connect_state(ssl);
  // The input BIO is empty, so the handshake writes its first message to saida and then stops
  // waiting for a server reply. That is why -1 with WANT_READ is the expected result and not a
  // failure.
  EXPECT_EQ(SSL_do_handshake(ssl), -1);
  EXPECT_EQ(SSL_get_error(ssl, -1), SSL_ERROR_WANT_READ);
  char* dados = nullptr;
  const long tamanho = BIO_get_mem_data(saida, &dados);
  // A TLS record header takes 5 bytes, so more than 5 are needed before dados[5], the first byte
  // of the handshake message, may be read. dados points into the memory of saida and is valid only
  // until SSL_free.
  ASSERT_GT(tamanho, 5);
  EXPECT_EQ(static_cast<unsigned char>(dados[0]), 0x16);  // registro de handshake
  EXPECT_EQ(static_cast<unsigned char>(dados[5]), 0x01);  // ClientHello
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// AES-GCM só existe no libsrtp2 com o OpenSSL por baixo.
TEST(Srtp, ProtegeEAbreComAesGcm) {
  ASSERT_EQ(srtp_init(), srtp_err_status_ok);
  std::array<unsigned char, SRTP_AES_GCM_128_KEY_LEN_WSALT> chave{};
  for (std::size_t i = 0; i < chave.size(); ++i) chave[i] = static_cast<unsigned char>(i + 1);

  // Zero-initialising also leaves the next pointer null, which ends the policy list that
  // srtp_create walks.
  srtp_policy_t politica{};
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&politica.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&politica.rtcp);
  politica.key = chave.data();
  politica.window_size = 128;
  politica.ssrc.type = ssrc_any_outbound;
  srtp_t envio = nullptr;
  ASSERT_EQ(srtp_create(&envio, &politica), srtp_err_status_ok);
  // Both sessions share key and ciphers; only the direction changes, so what envio protects
  // recepcao can open.
  politica.ssrc.type = ssrc_any_inbound;
  srtp_t recepcao = nullptr;
  ASSERT_EQ(srtp_create(&recepcao, &politica), srtp_err_status_ok);

  // V=2, PT=96, seq=1, ts=0x1000, SSRC=0x11223344, 20 bytes de carga.
  Bytes rtp = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44};
  for (int i = 0; i < 20; ++i) rtp.push_back(static_cast<std::uint8_t>(0xa0 + i));
  Bytes pacote = rtp;
  // srtp_protect works in place and appends the authentication tag, so the buffer needs spare room
  // beyond the packet itself.
  pacote.resize(rtp.size() + SRTP_MAX_TRAILER_LEN);
  // The length is both input and output: 12 header bytes plus 20 of payload give 32, protection
  // raises it to 48 with the 16-byte tag, and unprotecting brings it back to 32.
  int tamanho = static_cast<int>(rtp.size());
  ASSERT_EQ(srtp_protect(envio, pacote.data(), &tamanho), srtp_err_status_ok);
  ASSERT_EQ(tamanho, static_cast<int>(rtp.size()) + 16);
  // The 12-byte RTP header is authenticated but stays readable; only the payload after it is
  // encrypted.
  EXPECT_TRUE(std::equal(rtp.begin(), rtp.begin() + 12, pacote.begin()));
  EXPECT_FALSE(std::equal(rtp.begin() + 12, rtp.end(), pacote.begin() + 12));

  // The altered copy must go first. Once the genuine packet is accepted, its sequence number is in
  // the replay window, and the copy would be rejected as a replay instead of failing
  // authentication. Byte 15 lies in the encrypted payload.
  Bytes adulterado(pacote.begin(), pacote.begin() + tamanho);
  adulterado[15] ^= 0x01;
  int tamanho_adulterado = tamanho;
  EXPECT_EQ(srtp_unprotect(recepcao, adulterado.data(), &tamanho_adulterado),
            srtp_err_status_auth_fail);

  ASSERT_EQ(srtp_unprotect(recepcao, pacote.data(), &tamanho), srtp_err_status_ok);
  pacote.resize(static_cast<std::size_t>(tamanho));
  EXPECT_EQ(pacote, rtp);

  srtp_dealloc(envio);
  srtp_dealloc(recepcao);
  EXPECT_EQ(srtp_shutdown(), srtp_err_status_ok);
}

// Reports success and drops the packet, so the SCTP stack has an output function but sends
// nothing.
int SaidaSctp(void*, void*, std::size_t, std::uint8_t, std::uint8_t) { return 0; }

TEST(Usrsctp, IniciaComAfConnEEncerra) {
  usrsctp_init(0, &SaidaSctp, nullptr);
  // Only the address of ponto matters: it identifies the AF_CONN endpoint and must be registered
  // before the bind that uses it in sconn_addr.
  int ponto = 0;
  usrsctp_register_address(&ponto);
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(s, nullptr);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(5000);
  local.sconn_addr = &ponto;
  EXPECT_EQ(usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  usrsctp_close(s);
  usrsctp_deregister_address(&ponto);
  // O fim espera a thread de timers soltar o socket fechado.
  int rc = -1;
  // usrsctp_finish returns nonzero while sockets remain, so it is retried up to 500 times, 10 ms
  // apart, about 5 seconds. If the attempts run out, rc keeps the last failure for the check
  // below.
  for (int i = 0; i < 500 && (rc = usrsctp_finish()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, 0);
}

// Bytes escritos à mão: campo 1 varint, campo 2 texto, campo 3 sint32
// empacotado (zigue-zague: -1 → 1, 2 → 4).
TEST(Protobuf, SerializaEAnalisa) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  prova::Amostra amostra;
  amostra.set_id(150);
  amostra.set_nome("ok");
  amostra.add_valores(-1);
  amostra.add_valores(2);
  const std::string binario = amostra.SerializeAsString();
  // Each tag is the field number shifted left by 3 plus the wire type: 0x08, 0x12 and 0x1a. The
  // value 150 needs two varint bytes: its low 7 bits, 0x16, with the continuation bit give 0x96,
  // then 0x01.
  const Bytes esperado = {0x08, 0x96, 0x01, 0x12, 0x02, 'o', 'k', 0x1a, 0x02, 0x01, 0x04};
  EXPECT_EQ(Bytes(binario.begin(), binario.end()), esperado);

  prova::Amostra lida;
  ASSERT_TRUE(lida.ParseFromString(binario));
  EXPECT_EQ(lida.id(), 150u);
  EXPECT_EQ(lida.nome(), "ok");
  EXPECT_THAT(lida.valores(), testing::ElementsAre(-1, 2));
}

TEST(TurboJpeg, ComprimeEDescomprime16x16) {
  constexpr int kLado = 16;
  Bytes rgb(kLado * kLado * 3);
  for (int y = 0; y < kLado; ++y) {
    for (int x = 0; x < kLado; ++x) {
      // Pixels are packed in rows of 3 bytes each: x=2, y=1 starts at (16+2)*3 = 54 and gets 32,
      // 16, 128. The largest gradient value is 15*16 = 240, so nothing wraps.
      std::uint8_t* p = &rgb[static_cast<std::size_t>((y * kLado + x) * 3)];
      p[0] = static_cast<std::uint8_t>(x * 16);
      p[1] = static_cast<std::uint8_t>(y * 16);
      p[2] = 128;
    }
  }
  tjhandle compressor = tjInitCompress();
  ASSERT_NE(compressor, nullptr);
  // A null pointer with size 0 makes tjCompress2 allocate the output, which must be released with
  // tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long tamanho = 0;
  ASSERT_EQ(tjCompress2(compressor, rgb.data(), kLado, 0, kLado, TJPF_RGB, &jpeg, &tamanho,
                        TJSAMP_444, 95, TJFLAG_ACCURATEDCT),
            0)
      << tjGetErrorStr2(compressor);
  ASSERT_GT(tamanho, 4u);
  EXPECT_EQ(jpeg[0], 0xff);  // SOI
  EXPECT_EQ(jpeg[1], 0xd8);

  tjhandle descompressor = tjInitDecompress();
  ASSERT_NE(descompressor, nullptr);
  // amostragem starts at -1 because TJSAMP_444 is 0; a zero start would match even if the header
  // call never set it.
  int largura = 0, altura = 0, amostragem = -1, cores = -1;
  ASSERT_EQ(
      tjDecompressHeader3(descompressor, jpeg, tamanho, &largura, &altura, &amostragem, &cores), 0);
  EXPECT_EQ(largura, kLado);
  EXPECT_EQ(altura, kLado);
  EXPECT_EQ(amostragem, TJSAMP_444);
  Bytes volta(rgb.size());
  ASSERT_EQ(tjDecompress2(descompressor, jpeg, tamanho, volta.data(), kLado, 0, kLado, TJPF_RGB,
                          TJFLAG_ACCURATEDCT),
            0);
  int pior = 0;
  // The bytes are promoted to int before subtracting, so negative differences survive until abs.
  // JPEG is lossy, hence a limit on the worst channel error instead of equality.
  for (std::size_t i = 0; i < rgb.size(); ++i) pior = std::max(pior, std::abs(rgb[i] - volta[i]));
  EXPECT_LE(pior, 8);
  tjFree(jpeg);
  tjDestroy(compressor);
  tjDestroy(descompressor);
}

// As duas bibliotecas de cabeçalhos que vêm do sistema, não do prefixo.
TEST(Hospedeiro, JsonEAsio) {
  const auto json = nlohmann::json::parse(R"({"a":[1,2]})");
  EXPECT_EQ(json.at("a").at(1).get<int>(), 2);
  EXPECT_EQ(json.dump(), R"({"a":[1,2]})");

  EXPECT_GE(BOOST_VERSION, 107400);
  boost::asio::io_context io;
  bool rodou = false;
  // post only queues the handler; it runs inside io.run(), which returns the number of handlers
  // executed once no work is left. The captured reference stays valid because rodou outlives that
  // call.
  boost::asio::post(io, [&] { rodou = true; });
  EXPECT_EQ(io.run(), 1u);
  EXPECT_TRUE(rodou);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The result is 0 only when no test failed, and it becomes the exit code, so a caller can rely
  // on either that or the printed line.
  const int rc = RUN_ALL_TESTS();
  if (rc == 0) std::puts("OK");
  return rc;
}
