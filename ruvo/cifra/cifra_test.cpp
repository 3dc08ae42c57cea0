/*
 * Checks sealing, opening and header parsing of the cifra envelope against a second implementation
 * written here straight on OpenSSL. Sealer output is opened with raw GCM, and hand-built envelopes
 * are fed to the opener, so a mistake shared by both sides of the tested code would still show.
 * The layout used throughout is version, family, three zero bytes, 8-byte counter, 2-byte header
 * length, JSON header, then ciphertext with a 16-byte tag. Sealer and opener each keep state per
 * family: counters only rise, so the order of calls within a test matters. Later tests cover the
 * round trip, threads sharing one sealer, and random or mutated input.
 */
#include "ruvo/cifra/cifra.h"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace ruvo {

// Acesso ao selo com contador explícito, que exige mu tomado.
struct TesteCifra {
  static Resultado<base::Bytes> comNumero(Cifrador& c, std::uint8_t familia, std::uint64_t contador,
                                          base::ByteView corpo, CabecalhoCifra cab) {
    // The guard lives until the return expression has been evaluated, so the whole sealing step
    // runs with mu held.
    std::lock_guard trava(c.mu);
    return c.cifrarComNumero(familia, contador, corpo, std::move(cab));
  }
};

namespace {

using base::Bytes;

// 32 bytes running from 0xA0 to 0xBF. The sealer, the opener and the hand-built envelopes all
// default to this key, which is why they can read each other's output.
Bytes chaveK() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

Bytes deTexto(std::string_view s) { return Bytes(s.begin(), s.end()); }

// GCM escrito direto no OpenSSL, sem passar pelo código testado.
Bytes gcmSelar(const Bytes& k, const Bytes& nonce, const Bytes& aad, const Bytes& claro) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the plaintext; the 16 extra bytes hold the tag.
  Bytes out(claro.size() + 16);
  int n = 0;
  // No nonce length is set because OpenSSL's GCM default is 12 bytes, so the nonce passed in must
  // be exactly that long.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nonce.data()), 1);
  // A null output pointer marks this input as associated data: authenticated but not encrypted. It
  // has to go in before any plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, claro.data(), static_cast<int>(claro.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + claro.size(), &n), 1);
  // The tag exists only after the Final call, and it goes right behind the ciphertext, where
  // gcmAbrir looks for it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + claro.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::optional<Bytes> gcmAbrir(const Bytes& k, const Bytes& nonce, const Bytes& aad,
                              const Bytes& selado) {
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (selado.size() < 16) return std::nullopt;
  const std::size_t m = selado.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(m);
  int n = 0;
  // The chain stops at the first failing step. The expected tag must be set before Final, because
  // Final is where the comparison happens; the bytes already written to out mean nothing until it
  // returns 1.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, selado.data(), static_cast<int>(m)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(selado.data() + m)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + m, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Um envelope montado à mão: prefixo byte a byte e GCM direto no OpenSSL.
Bytes envelopeAMao(std::uint8_t familia, std::uint64_t contador, std::string_view cab,
                   const Bytes& claro, const Bytes& k = chaveK()) {
  Bytes pre = {1, familia, 0, 0, 0};
  // Big-endian, highest byte first: counter 5 becomes seven zero bytes and then 0x05. The header
  // length below follows the same order, so 17 becomes 0x00 0x11.
  for (int i = 7; i >= 0; --i) pre.push_back(static_cast<std::uint8_t>(contador >> (8 * i)));
  pre.push_back(static_cast<std::uint8_t>(cab.size() >> 8));
  pre.push_back(static_cast<std::uint8_t>(cab.size()));
  pre.insert(pre.end(), cab.begin(), cab.end());
  // The nonce is not sent separately: bytes 1 to 12 of the prefix (family, three zeros, counter)
  // are the nonce. Reusing a counter within a family would therefore reuse a nonce under the same
  // key.
  const Bytes nonce(pre.begin() + 1, pre.begin() + 13);
  Bytes env = pre;
  // The whole prefix, JSON header included, is the associated data, so changing any byte of it
  // breaks the tag.
  const Bytes sel = gcmSelar(k, nonce, pre, claro);
  env.insert(env.end(), sel.begin(), sel.end());
  return env;
}

std::shared_ptr<Cifrador> selador(std::vector<std::uint8_t> f = {1, 2}) {
  auto c = NovoCifrador(chaveK(), std::move(f));
  EXPECT_TRUE(c) << c.error().Text();
  return c.value();
}

// Opens families 17 and 18 for the help id "abc", the same id cab() puts in headers. An envelope
// naming another id is refused even if its key is right.
std::unique_ptr<Abridor> abridor(std::vector<std::uint8_t> f = {17, 18}) {
  auto a = NovoAbridor(chaveK(), "abc", std::move(f));
  EXPECT_TRUE(a) << a.error().Text();
  return std::move(a).value();
}

// F is left unset on purpose, since the sealer fills it in from the family it is called with.
CabecalhoCifra cab(std::string a = "abc") {
  CabecalhoCifra c;
  c.A = std::move(a);
  return c;
}

TEST(CifraCabecalho, TextoCompactoNaOrdemFixa) {
  // The largest integer for which a double still tells every whole number apart; the next one up,
  // 9007199254740992, is what 9007199254740993 also rounds to.
  const std::uint64_t max = 9007199254740991ULL;
  const std::string a64(64, 'z');
  // Optional fields are left out when absent but written when present, even as zero: .I = 0 yields
  // "i":0. A present but empty C is an error, not an absence. The id limit is tested on both
  // sides, 64 characters accepted and 65 refused.
  struct Caso {
    CabecalhoCifra c;
    std::string esperado;  // vazio: ErrCifraCabecalho
  } casos[] = {
      {{.F = 1, .A = "h1", .R = 3, .P = 7, .G = 2, .I = 0, .T = 1},
       R"({"f":1,"a":"h1","r":3,"p":7,"g":2,"i":0,"t":1})"},
      {{.F = 2, .A = "x"}, R"({"f":2,"a":"x"})"},
      {{.F = 2, .A = "x", .I = 0}, R"({"f":2,"a":"x","i":0})"},
      {{.F = 18, .A = "a_B-9", .C = "c-1", .T = max},
       R"({"f":18,"a":"a_B-9","c":"c-1","t":9007199254740991})"},
      {{.F = 17, .A = a64}, R"({"f":17,"a":")" + a64 + R"("})"},
      {{.F = 3, .A = "x"}, ""},
      {{.F = 0, .A = "x"}, ""},
      {{.F = 1, .A = ""}, ""},
      {{.F = 1, .A = std::string(65, 'a')}, ""},
      {{.F = 1, .A = "a b"}, ""},
      {{.F = 1, .A = "a\"b"}, ""},
      {{.F = 1, .A = "x", .C = ""}, ""},
      {{.F = 1, .A = "x", .C = "\xC3\xA9"}, ""},
      {{.F = 1, .A = "x", .R = max + 1}, ""},
      {{.F = 1, .A = "x", .G = UINT64_MAX}, ""},
  };
  for (const auto& c : casos) {
    auto t = c.c.texto();
    if (c.esperado.empty()) {
      EXPECT_TRUE(t.error() == ErrCifraCabecalho) << "F=" << int(c.c.F) << " A=" << c.c.A;
    } else {
      ASSERT_TRUE(t) << c.esperado;
      EXPECT_EQ(*t, c.esperado);
    }
  }
}

TEST(CifraCabecalho, Leitura) {
  // Reading is looser than writing: key order, key case, surrounding blanks and number spelling
  // (17.0, 1.7e1) do not matter, and null on an optional field counts as absent. Unknown keys,
  // wrong types, fractions and anything after the closing brace are refused.
  struct Caso {
    const char* texto;
    std::optional<CabecalhoCifra> esperado;  // ausente: ErrCifraCabecalho
  } casos[] = {
      {R"({"f":17,"a":"x"})", CabecalhoCifra{.F = 17, .A = "x"}},
      {R"({"f":17.0,"a":"x"})", CabecalhoCifra{.F = 17, .A = "x"}},
      {R"({"f":1.7e1,"a":"x"})", CabecalhoCifra{.F = 17, .A = "x"}},
      {R"({"f":255,"a":"x"})", CabecalhoCifra{.F = 255, .A = "x"}},  // família não é conferida aqui
      {" {\"F\":2 ,\"A\":\"x\",\"C\":\"cc\",\"T\":null}\n\t",
       CabecalhoCifra{.F = 2, .A = "x", .C = "cc"}},
      {R"({"a":"h1","t":1,"i":0,"g":2,"p":7,"r":3,"f":1,"c":null})",
       CabecalhoCifra{.F = 1, .A = "h1", .R = 3, .P = 7, .G = 2, .I = 0, .T = 1}},
      {R"({"f":1,"a":"x","r":9007199254740991})",
       CabecalhoCifra{.F = 1, .A = "x", .R = 9007199254740991ULL}},
      {R"({"f":17.5,"a":"x"})", std::nullopt},
      {R"({"f":-1,"a":"x"})", std::nullopt},
      {R"({"f":256,"a":"x"})", std::nullopt},
      {R"({"f":"17","a":"x"})", std::nullopt},
      {R"({"f":true,"a":"x"})", std::nullopt},
      {R"({"f":17,"a":"x","z":1})", std::nullopt},
      {R"({"f":17})", std::nullopt},
      {R"({"f":17,"a":null})", std::nullopt},
      {R"({"a":"x"})", std::nullopt},
      {R"({"f":17,"a":7})", std::nullopt},
      {R"({"f":17,"a":""})", std::nullopt},
      {R"({"f":17,"a":"x y"})", std::nullopt},
      {R"({"f":17,"a":"x","c":"!"})", std::nullopt},
      {R"({"f":17,"a":"x","c":1})", std::nullopt},
      {R"({"f":17,"a":"x","r":9007199254740992})", std::nullopt},
      {R"({"f":17,"a":"x","p":-0.5})", std::nullopt},
      {R"({"f":17,"a":"x","g":"1"})", std::nullopt},
      {R"({"f":17,"a":"x"} x)", std::nullopt},
      {R"({"f":17,"a":"x"}{})", std::nullopt},
      {R"([{"f":17,"a":"x"}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = lerCabecalhoCifra(c.texto);
    if (!c.esperado) {
      EXPECT_TRUE(r.error() == ErrCifraCabecalho) << c.texto;
    } else {
      ASSERT_TRUE(r) << c.texto;
      EXPECT_EQ(*r, *c.esperado) << c.texto;
    }
  }
}

TEST(CifraCabecalho, InteiroDoJSON) {
  // Values are refused rather than rounded or clamped: 17.000001 does not become 17, and NaN and
  // infinity must be rejected before any conversion to an integer.
  const std::pair<double, std::optional<std::uint64_t>> casos[] = {
      {0, 0},
      {17, 17},
      {9007199254740991.0, 9007199254740991ULL},
      {9007199254740992.0, std::nullopt},
      {1e300, std::nullopt},
      {-1, std::nullopt},
      {0.5, std::nullopt},
      {17.000001, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& [v, esperado] : casos) EXPECT_EQ(inteiroDoJSON(v), esperado) << v;
}

TEST(CifraFamilias, SoQuatroExistemENumeroUnico) {
  // The loop variable is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int f = 0; f < 256; ++f) {
    EXPECT_EQ(familiaExiste(static_cast<std::uint8_t>(f)), f == 1 || f == 2 || f == 17 || f == 18);
  }
  // Family 18 is 0x12, followed by three zeros and the counter in big-endian order, the same
  // twelve bytes an envelope carries at positions 1 to 12.
  const std::array<std::uint8_t, 12> n = {0x12, 0,    0,    0,    0x01, 0x23,
                                          0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(NumeroUnico(18, 0x0123456789ABCDEFULL), n);
}

TEST(CifraConstrucao, FalhasNaOrdem) {
  const Bytes k = chaveK();
  // One byte short and one byte long, on either side of the required 32.
  const Bytes k31(31), k33(33);
  EXPECT_TRUE(NovoCifrador(k31, {1}).error() == ErrCifraChave);
  EXPECT_TRUE(NovoCifrador(k33, {1}).error() == ErrCifraChave);
  EXPECT_TRUE(NovoCifrador(k, {1, 3}).error() == ErrCifraFamiliaDesconhecida);
  // Both arguments are bad here, which pins the order: the key is checked before the families. The
  // opener cases below do the same, with the help id first, then key, then families.
  EXPECT_TRUE(NovoCifrador(k31, {3}).error() == ErrCifraChave);
  EXPECT_TRUE(NovoAbridor(k31, "", {17}).error() == ErrCifraAjuda);  // ajuda antes da chave
  EXPECT_TRUE(NovoAbridor(k, std::string(65, 'a'), {17}).error() == ErrCifraAjuda);
  EXPECT_TRUE(NovoAbridor(k33, "abc", {17}).error() == ErrCifraChave);
  EXPECT_TRUE(NovoAbridor(k31, "abc", {0}).error() == ErrCifraChave);
  EXPECT_TRUE(NovoAbridor(k, "abc", {17, 0}).error() == ErrCifraFamiliaDesconhecida);
  EXPECT_TRUE(NovoAbridor(k, "abc", {17, 18}));
}

TEST(CifraSelar, BytesDoEnvelopeConferidosAMao) {
  auto c = selador();
  const Bytes corpo = deTexto("{\"t\":\"sem_mudanca\"}");
  // A fixed counter makes the prefix predictable, so it can be written out byte by byte below.
  auto env = TesteCifra::comNumero(*c, 2, 5, corpo, cab());
  ASSERT_TRUE(env) << env.error().Text();
  // 15 fixed bytes plus a 17-byte header make 32. The pair 0x00, 0x11 is that header length.
  const Bytes prefixo = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x05, 0x00, 0x11, '{',  '"',  'f',  '"',  ':',  '2',  ',',
                         '"',  'a',  '"',  ':',  '"',  'a',  'b',  'c',  '"',  '}'};
  ASSERT_EQ(env->size(), prefixo.size() + corpo.size() + 16);
  EXPECT_TRUE(std::equal(prefixo.begin(), prefixo.end(), env->begin()));
  // Abre com GCM direto: número único = bytes 1..12, dados associados = prefixo.
  const Bytes nonce(env->begin() + 1, env->begin() + 13);
  const Bytes sel(env->begin() + static_cast<long>(prefixo.size()), env->end());
  EXPECT_EQ(gcmAbrir(chaveK(), nonce, prefixo, sel), corpo);
  // O cabeçalho está autenticado: mudar um byte dele impede a abertura.
  Bytes outro = prefixo;
  // Position 28 is the 'b' of "abc". The header stays valid JSON of the same length, so only the
  // authentication can notice the change.
  outro[28] = 'x';
  EXPECT_FALSE(gcmAbrir(chaveK(), nonce, outro, sel));
}

TEST(CifraSelar, ContadoresPorFamiliaComecamEm1) {
  auto c = selador();
  const Bytes corpo = {1, 2, 3};
  // Interleaved on purpose: family 2 still starts at 1 after family 1 has used two numbers, which
  // a single shared counter would fail.
  const std::pair<std::uint8_t, std::uint64_t> seq[] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {2, 2}};
  for (const auto& [fam, esperado] : seq) {
    auto env = c->Cifrar(fam, corpo, cab());
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)[1], fam);
    EXPECT_EQ(base::GetU64BE(env->data() + 5), esperado);
  }
  // F vem sempre da família, não do que o chamador pôs.
  CabecalhoCifra h = cab();
  h.F = 17;
  auto env = c->Cifrar(1, corpo, h);
  ASSERT_TRUE(env);
  // The header starts at byte 15 and is 17 bytes long. It reads "f":1 although the caller set F to
  // 17.
  EXPECT_EQ(std::string(env->begin() + 15, env->begin() + 15 + 17), R"({"f":1,"a":"abc"})");
}

TEST(CifraSelar, FalhasNaOrdemENaoGastamContador) {
  auto c = selador();
  // 16384 bytes is the largest body the sealer takes; grande is one byte over.
  const Bytes pequeno(10), grande(16385), limite(16384);
  // Most cases break several rules at once, so the error that comes back shows which check runs
  // first: unknown family, wrong direction, header, then body size. corpo is a reference, so the
  // buffers above must outlive the table.
  struct Caso {
    std::uint8_t fam;
    const Bytes& corpo;
    std::string a;
    Erro esperado;
  } casos[] = {
      {3, grande, "", ErrCifraFamiliaDesconhecida},
      {17, grande, "", ErrCifraFamiliaDaOutraDirecao},
      {18, pequeno, "abc", ErrCifraFamiliaDaOutraDirecao},
      {1, grande, "", ErrCifraCabecalho},
      {1, grande, "abc", ErrCifraTexto},
  };
  for (const auto& k : casos) {
    auto r = c->Cifrar(k.fam, k.corpo, cab(k.a));
    EXPECT_TRUE(r.error() == k.esperado) << int(k.fam) << " " << r.error().Text();
  }
  auto env = c->Cifrar(1, limite, cab());
  ASSERT_TRUE(env);
  // The five refusals above used no number, so the first envelope that succeeds still gets counter
  // 1.
  EXPECT_EQ(base::GetU64BE(env->data() + 5), 1u);
  EXPECT_EQ(env->size(), 15 + 17 + 16384 + 16u);
}

TEST(CifraSelar, ContadorExplicito) {
  auto c = selador();
  const Bytes corpo(4);
  // Zero is refused as if already used, since a counter must be greater than the last one and
  // numbering begins at 1.
  EXPECT_TRUE(TesteCifra::comNumero(*c, 1, 0, corpo, cab()).error() == ErrCifraNumeroRepetido);
  ASSERT_TRUE(TesteCifra::comNumero(*c, 1, 10, corpo, cab()));
  EXPECT_TRUE(TesteCifra::comNumero(*c, 1, 10, corpo, cab()).error() == ErrCifraNumeroRepetido);
  EXPECT_TRUE(TesteCifra::comNumero(*c, 1, 9, corpo, cab()).error() == ErrCifraNumeroRepetido);
  // The refused 10 and 9 left the state alone, so the next automatic number follows the accepted
  // 10.
  EXPECT_EQ(base::GetU64BE(c->Cifrar(1, corpo, cab())->data() + 5), 11u);
  // No fim do espaço, o próximo seria 0: recusado, sem repetir número.
  ASSERT_TRUE(TesteCifra::comNumero(*c, 2, UINT64_MAX, corpo, cab()));
  EXPECT_TRUE(c->Cifrar(2, corpo, cab()).error() == ErrCifraNumeroRepetido);
}

TEST(CifraSelar, ApagarEDefinitivo) {
  auto c = selador();
  ASSERT_TRUE(TesteCifra::comNumero(*c, 1, 1000, Bytes(4), cab()));
  c->Apagar();
  c->Apagar();
  EXPECT_TRUE(c->Cifrar(1, Bytes(4), cab()).error() == ErrCifraApagada);
  // Family, body size and help id are all wrong as well, yet the erased state is reported first.
  EXPECT_TRUE(c->Cifrar(3, Bytes(20000), cab("")).error() == ErrCifraApagada);

  auto a = abridor();
  // Well formed and sealed with the right key, so only the erasure can explain the refusal.
  const Bytes env = envelopeAMao(17, 1, R"({"f":17,"a":"abc"})", {});
  a->Apagar();
  a->Apagar();
  EXPECT_TRUE(a->Abrir(env).error() == ErrCifraApagada);
  EXPECT_TRUE(a->Abrir(Bytes(3)).error() == ErrCifraApagada);
}

TEST(CifraAbrir, EnvelopeMontadoAMao) {
  auto a = abridor();
  const Bytes corpo = deTexto(R"({"v":1,"t":"mover","x":0.5,"y":0.5})");
  auto r = a->Abrir(envelopeAMao(17, 7, R"({"f":17,"a":"abc","c":"cel-1","g":4})", corpo));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Familia, 17);
  EXPECT_EQ(r->Contador, 7u);
  EXPECT_EQ(r->Claro, corpo);
  EXPECT_EQ(r->Cabecalho, (CabecalhoCifra{.F = 17, .A = "abc", .C = "cel-1", .G = 4}));
  // Corpo vazio: o menor envelope possível (33 bytes com cabeçalho de 2).
  auto vazio = a->Abrir(envelopeAMao(18, 1, R"({"f":18,"a":"abc"})", {}));
  ASSERT_TRUE(vazio);
  EXPECT_TRUE(vazio->Claro.empty());
}

TEST(CifraAbrir, FalhasNaOrdemSemMudarOAbridor) {
  const std::string h = R"({"f":17,"a":"abc"})";
  const Bytes bom = envelopeAMao(17, 5, h, {9, 9});
  // Changes one byte and leaves the tag stale. The cases built with it expect specific errors,
  // which shows those checks run before authentication.
  auto com = [&](std::size_t i, std::uint8_t v) {
    Bytes e = bom;
    e[i] = v;
    return e;
  };
  // Rewrites only the declared header length, not the header. Declaring one byte less cuts off the
  // closing brace and leaves broken JSON.
  auto h16 = [&](std::uint16_t v) {
    Bytes e = bom;
    base::PutU16BE(e.data() + 13, v);
    return e;
  };
  Bytes tagErrada = bom;
  tagErrada.back() ^= 1;
  Bytes cabecalhoLongo = bom;
  // Room for a 256-byte header and then only 15 bytes, one short of a tag.
  cabecalhoLongo.resize(15 + 256 + 15);
  base::PutU16BE(cabecalhoLongo.data() + 13, 256);
  // 33 bytes passes the size check that 32 fails, so the version is what gets refused, ahead of
  // the unknown family 0.
  Bytes v2(33, 0);
  v2[0] = 2;
  // Trocar espaço por tabulação mantém o cabeçalho legível, mas não autêntico.
  Bytes espaco = envelopeAMao(17, 5, R"({"f":17,"a":"abc" })", {});
  espaco[15 + 17] = '\t';
  // Body of 16384 + 256 - 18 = 16622 bytes, giving 15 + 18 + 16622 + 16 = 16671 in total. The
  // opener limits the envelope as a whole, so a short header leaves room for a body above 16384.
  Bytes maximo = envelopeAMao(17, 5, h, Bytes(16384 + 256 - h.size()));
  ASSERT_EQ(maximo.size(), 16671u);
  const std::pair<Bytes, Erro> casos[] = {
      {Bytes(32, 0), ErrCifraTamanho},
      {Bytes(16672, 0), ErrCifraTamanho},
      {v2, ErrCifraVersao},
      {com(0, 0), ErrCifraVersao},
      {com(2, 1), ErrCifraNumero},
      {com(4, 0x80), ErrCifraNumero},
      {com(1, 3), ErrCifraFamiliaDesconhecida},
      {com(1, 2), ErrCifraFamiliaDaOutraDirecao},
      {com(12, 0), ErrCifraRepetidoOuMenor},  // contador 0
      {h16(1), ErrCifraTamanho},
      {h16(257), ErrCifraTamanho},
      {cabecalhoLongo, ErrCifraTamanho},  // falta lugar para a etiqueta
      {h16(static_cast<std::uint16_t>(h.size() - 1)), ErrCifraCabecalho},
      {envelopeAMao(17, 5, R"({"f":18,"a":"abc"})", {}), ErrCifraCabecalho},
      {envelopeAMao(17, 5, R"({"f":17,"a":"abd"})", {}), ErrCifraAjuda},
      {envelopeAMao(17, 5, R"({"f":17,"a":"ABC"})", {}), ErrCifraAjuda},
      {envelopeAMao(17, 5, h, {}, Bytes(32, 7)), ErrCifraAutenticacao},
      {tagErrada, ErrCifraAutenticacao},
      {espaco, ErrCifraAutenticacao},
  };
  // One opener serves every case, so a refusal that changed its state would show up in the check
  // after the loop.
  auto a = abridor();
  for (const auto& [env, erro] : casos) {
    auto r = a->Abrir(env);
    EXPECT_TRUE(r.error() == erro)
        << env.size() << ": " << r.error().Text() << " != " << erro.Text();
  }
  // Nada acima mexeu em aceito: o envelope bom (contador 5) ainda abre.
  EXPECT_TRUE(a->Abrir(bom));
  EXPECT_TRUE(a->Abrir(bom).error() == ErrCifraRepetidoOuMenor);
  // A fresh opener is needed because maximo also carries counter 5, which the first one has
  // already accepted.
  auto b = abridor();
  EXPECT_TRUE(b->Abrir(maximo));
}

TEST(CifraAbrir, ContadoresSobemPorFamiliaComLacunas) {
  auto a = abridor();
  // Family 17 jumps from 1 to 5, which is allowed, but 3 is then too late; family 18 is followed
  // separately and is not affected.
  struct Passo {
    std::uint8_t fam;
    std::uint64_t cont;
    bool abre;
  } passos[] = {
      {17, 1, true},  {17, 1, false}, {18, 1, true},  {17, 5, true},
      {17, 3, false}, {17, 6, true},  {18, 1, false}, {18, 2, true},
  };
  for (const auto& p : passos) {
    const std::string h = "{\"f\":" + std::to_string(p.fam) + ",\"a\":\"abc\"}";
    auto r = a->Abrir(envelopeAMao(p.fam, p.cont, h, {1}));
    if (p.abre) {
      EXPECT_TRUE(r) << int(p.fam) << "/" << p.cont << ": " << r.error().Text();
    } else {
      EXPECT_TRUE(r.error() == ErrCifraRepetidoOuMenor) << int(p.fam) << "/" << p.cont;
    }
  }
}

TEST(CifraIdaEVolta, AsDuasDirecoes) {
  // O agente sela 1 e 2 e o celular abre; o celular sela 17 e 18 e o agente abre.
  const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> lados[] = {
      {{1, 2}, {1, 2}}, {{17, 18}, {17, 18}}};
  for (const auto& [fs, fa] : lados) {
    auto c = selador(fs);
    auto a = abridor(fa);
    for (int i = 0; i < 3; ++i) {
      for (std::uint8_t f : fs) {
        // Sizes 0, 5000 and 10000, so the empty body is covered on the first pass, together with I
        // = 0, which must come back as zero and not as absent.
        Bytes corpo(static_cast<std::size_t>(i * 5000));
        for (std::size_t j = 0; j < corpo.size(); ++j) corpo[j] = static_cast<std::uint8_t>(j * 7);
        CabecalhoCifra h{.A = "abc", .P = 9, .I = static_cast<std::uint64_t>(i), .T = 3};
        auto env = c->Cifrar(f, corpo, h);
        ASSERT_TRUE(env);
        auto r = a->Abrir(*env);
        ASSERT_TRUE(r) << r.error().Text();
        // The sealer wrote the family into the header, so the expected value needs it before the
        // comparison.
        h.F = f;
        EXPECT_EQ(r->Cabecalho, h);
        EXPECT_EQ(r->Claro, corpo);
        EXPECT_EQ(r->Contador, static_cast<std::uint64_t>(i + 1));
      }
    }
  }
}

TEST(CifraConcorrencia, ContadoresUnicosEntreTarefas) {
  auto c = selador();
  constexpr int kTarefas = 4, kPorTarefa = 200;
  // One slot per thread, sized up front, so each thread appends only to its own vector and no lock
  // is needed.
  std::vector<std::vector<Bytes>> feitos(kTarefas);
  std::vector<std::thread> ts;
  for (int t = 0; t < kTarefas; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPorTarefa; ++i) {
        auto env = c->Cifrar(1, Bytes(100, static_cast<std::uint8_t>(t)), cab());
        // A failed seal is just not stored; it shows up later as a total below 800.
        if (env) feitos[t].push_back(std::move(env).value());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<Bytes> todos;
  for (auto& f : feitos) todos.insert(todos.end(), f.begin(), f.end());
  ASSERT_EQ(todos.size(), static_cast<std::size_t>(kTarefas * kPorTarefa));
  // Threads finish in no fixed order, while the opener accepts only rising counters, so the
  // envelopes are sorted by the counter at byte 5.
  std::sort(todos.begin(), todos.end(), [](const Bytes& x, const Bytes& y) {
    return base::GetU64BE(x.data() + 5) < base::GetU64BE(y.data() + 5);
  });
  auto a = abridor({1});
  for (std::size_t i = 0; i < todos.size(); ++i) {
    auto r = a->Abrir(todos[i]);
    ASSERT_TRUE(r) << i;
    // Sorted counters must be exactly 1 to 800, which rules out both gaps and repeats.
    EXPECT_EQ(r->Contador, i + 1);
  }
}

// Várias tarefas mandando pela mesma fila (a sala): com CifrarEEntregar o
// celular, que só aceita contador maior que o último, abre todos na ordem de
// chegada; um erro de entrega passa adiante e o contador fica gasto.
TEST(CifraConcorrencia, EntregaNaOrdemDosContadores) {
  auto c = selador();
  constexpr int kTarefas = 4, kPorTarefa = 300;
  std::mutex muFila;
  std::vector<Bytes> fila;
  std::vector<std::thread> ts;
  for (int t = 0; t < kTarefas; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPorTarefa; ++i) {
        // Sealing and delivery have to act as one step. If another thread could slip in between,
        // counter 5 might be queued before 4 and the opener would then refuse 4.
        const Erro e = c->CifrarEEntregar(2, Bytes(50, static_cast<std::uint8_t>(t)), cab(),
                                          [&](base::ByteView env) {
                                            std::this_thread::yield();  // o envio demora
                                            std::lock_guard l(muFila);
                                            // The callback receives a view, so the bytes are
                                            // copied into the queue to outlast the call.
                                            fila.emplace_back(env.begin(), env.end());
                                            return Erro();
                                          });
        EXPECT_FALSE(e) << e.Text();
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(fila.size(), static_cast<std::size_t>(kTarefas * kPorTarefa));
  auto a = abridor({2});
  // No sorting here, unlike the test above: arrival order itself must already be counter order.
  for (std::size_t i = 0; i < fila.size(); ++i) ASSERT_TRUE(a->Abrir(fila[i])) << i;

  const Erro falha = Erro::New("sala fora");
  EXPECT_TRUE(c->CifrarEEntregar(2, {}, cab(), [&](base::ByteView) { return falha; }).Is(falha));
  auto depois = c->Cifrar(2, {}, cab());
  ASSERT_TRUE(depois);
  // 1200 envelopes were delivered, the failed delivery used up 1201, so this one is 1202, that is
  // fila.size() + 2.
  EXPECT_EQ(base::GetU64BE(depois->data() + 5), fila.size() + 2);
  c->Apagar();
  bool chamou = false;
  EXPECT_TRUE(c->CifrarEEntregar(2, {}, cab(), [&](base::ByteView) {
                 chamou = true;
                 return Erro();
               }).Is(ErrCifraApagada));
  EXPECT_FALSE(chamou);
}

TEST(CifraRobustez, BytesAleatoriosEMutados) {
  // The fixed seed makes every run produce the same inputs, so a failing index can be reproduced.
  std::mt19937 rng(12345);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  auto a = abridor();
  const Bytes bom = envelopeAMao(17, 1u << 20, R"({"f":17,"a":"abc","r":1})", Bytes(40, 1));
  for (int i = 0; i < 3000; ++i) {
    Bytes e;
    // Even rounds use random bytes, half of them with a plausible prefix so they get past the
    // first checks; e[13] = 0 keeps the declared header length under 256. Odd rounds damage a
    // valid envelope instead.
    if (i % 2 == 0) {
      e.resize(rng() % 400);
      for (auto& b : e) b = byte();
      if (i % 4 == 0 && e.size() > 15) {  // prefixo plausível, resto ao acaso
        e[0] = 1, e[1] = 17, e[2] = e[3] = e[4] = 0, e[13] = 0;
      }
    } else {
      e = bom;
      const int n = 1 + static_cast<int>(rng() % 4);
      // XOR with a value from 1 to 255 always alters the byte it hits; zero is excluded because it
      // would change nothing.
      for (int j = 0; j < n; ++j) e[rng() % e.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (rng() % 3 == 0) e.resize(rng() % (e.size() + 1));
    }
    auto r = a->Abrir(e);
    EXPECT_FALSE(r) << i;  // nenhuma mutação abre
    EXPECT_TRUE(r.error().Text().rfind("cifra: ", 0) == 0);
    std::string t(rng() % 80, ' ');
    // The 34 characters are mostly those JSON headers are made of, plus a backslash and two
    // non-ASCII bytes, so the text gets further into the parser than plain noise would.
    for (auto& ch : t) ch = "{}\":,.-0123456789eEfacrpgitnul \\\x80\xFF"[rng() % 34];
    auto h = lerCabecalhoCifra(t);
    // Success is allowed, as random text could happen to be a valid header; only the kind of error
    // is fixed.
    if (!h) {
      EXPECT_TRUE(h.error() == ErrCifraCabecalho);
    }
  }
  EXPECT_TRUE(a->Abrir(bom));  // as recusas não mexeram no abridor
}

}  // namespace
}  // namespace ruvo
