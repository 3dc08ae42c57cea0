/*
 * Seals and opens message envelopes with AES-256-GCM under a 32-byte key. Sealing takes the
 * family's next counter, writes the header as JSON and encrypts the body right behind it in one
 * buffer; opening checks the plain fields first, then the tag, and only then records the counter.
 * Both sides keep the last counter per family under a mutex that also guards the cipher context,
 * which holds state between calls. After Apagar the key is gone and further calls fail.
 */
#include "ruvo/cifra/cifra.h"

#include <cmath>
#include <limits>

#include <openssl/evp.h>

#include "ruvo/comum/json_plano.h"

namespace ruvo {
namespace {

constexpr std::size_t kPrefixoFixo = 15;  // versão, número único, H
constexpr std::size_t kEtiqueta = 16;
constexpr std::size_t kMinCabecalho = 2;
// The longest header texto can write fits: 7 bytes up to the family, 71 each for a and c with 64
// characters, 21 for each of five 16-digit numbers and the closing brace make 255.
constexpr std::size_t kMaxCabecalho = 256;

// O AES-256-GCM buscado uma vez: a busca implícita a cada uso custa caro.
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// An empty list passes and leaves a mask that refuses every family. On an unknown family minhas
// may be partly filled, so the callers drop the whole object.
bool familiasValidas(const std::vector<std::uint8_t>& familias, std::bitset<256>& minhas) {
  for (std::uint8_t f : familias) {
    if (!familiaExiste(f)) return false;
    minhas.set(f);
  }
  return true;
}

void escreverNumero(std::string& s, std::uint64_t v) { s += std::to_string(v); }

}  // namespace

bool familiaExiste(std::uint8_t familia) {
  return familia == FamiliaFoto || familia == FamiliaControle || familia == FamiliaComando ||
         familia == FamiliaPedido;
}

bool identificadorValido(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> inteiroDoJSON(double v) {
  // NaN também cai aqui: nenhuma comparação com ele é verdadeira.
  if (!(v >= 0 && v <= static_cast<double>(MaxInteiroJSON))) return std::nullopt;
  // 3.0 passes and 3.5 does not. The range was tested first, so the cast below is always defined.
  if (std::trunc(v) != v) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Family 17 with counter 5 gives, in hex, 11 00 00 00 00 00 00 00 00 00 00 05. The family byte
// keeps two families at the same counter from sharing a nonce under one key.
std::array<std::uint8_t, 12> NumeroUnico(std::uint8_t familia, std::uint64_t contador) {
  std::array<std::uint8_t, 12> n{};
  n[0] = familia;
  base::PutU64BE(n.data() + 4, contador);
  return n;
}

Resultado<std::string> CabecalhoCifra::texto() const {
  if (!familiaExiste(F) || !identificadorValido(A)) return ErrCifraCabecalho;
  // Pelo padrão, os textos nunca precisam de escape JSON.
  std::string s;
  s.reserve(64);
  s += "{\"f\":";
  escreverNumero(s, F);
  s += ",\"a\":\"";
  s += A;
  s += '"';
  if (C) {
    if (!identificadorValido(*C)) return ErrCifraCabecalho;
    s += ",\"c\":\"";
    s += *C;
    s += '"';
  }
  // The order of this table is the order on the wire. Family 1, a = x1 and R = 3 give
  // {"f":1,"a":"x1","r":3}, 22 bytes; R = 0 would still be written, while an empty R is left out.
  const std::pair<char, const std::optional<std::uint64_t>*> numeros[] = {
      {'r', &R}, {'p', &P}, {'g', &G}, {'i', &I}, {'t', &T}};
  for (const auto& [chave, valor] : numeros) {
    if (!*valor) continue;
    // Above this limit a reader that uses doubles loses digits: 2^53 + 1 would come back as 2^53.
    if (**valor > MaxInteiroJSON) return ErrCifraCabecalho;
    s += ",\"";
    s += chave;
    s += "\":";
    escreverNumero(s, **valor);
  }
  s += '}';
  return s;
}

Resultado<CabecalhoCifra> lerCabecalhoCifra(std::string_view texto) {
  // The callback works by position in this list: 0 is f, 1 and 2 are texts, and 3 to 7 go to
  // numeros[i - 3], so t lands in slot 4. A change of order here must also be made in those
  // indices and in destinos.
  static constexpr std::array<std::string_view, 8> kChaves = {"f", "a", "c", "r",
                                                              "p", "g", "i", "t"};
  // cabecalhoBruto: tudo opcional, números como double.
  std::optional<double> f;
  std::optional<std::string> a, c;
  std::array<std::optional<double>, 5> numeros;  // r, p, g, i, t

  const bool lido = LerObjetoPlano(texto, kChaves, [&](std::size_t i, const ValorJSON& v) {
    // A null counts as an absent field, so for f or a it leads to the refusal after the read.
    const bool nulo = v.tipo == ValorJSON::Tipo::Nulo;
    if (i == 1 || i == 2) {
      auto& alvo = i == 1 ? a : c;
      if (nulo) {
        alvo.reset();
        return true;
      }
      if (v.tipo != ValorJSON::Tipo::Texto) return false;
      alvo = v.texto;
      return true;
    }
    auto& alvo = i == 0 ? f : numeros[i - 3];
    if (nulo) {
      alvo.reset();
      return true;
    }
    if (v.tipo != ValorJSON::Tipo::Numero) return false;
    alvo = v.real;
    return true;
  });
  if (!lido || !f || !a) return ErrCifraCabecalho;
  if (!identificadorValido(*a)) return ErrCifraCabecalho;
  const auto familia = inteiroDoJSON(*f);
  // Without the upper limit the cast to one byte would turn 257 into family 1.
  if (!familia || *familia > 255) return ErrCifraCabecalho;
  if (c && !identificadorValido(*c)) return ErrCifraCabecalho;

  CabecalhoCifra cab;
  cab.F = static_cast<std::uint8_t>(*familia);
  cab.A = std::move(*a);
  cab.C = std::move(c);
  std::optional<std::uint64_t>* destinos[] = {&cab.R, &cab.P, &cab.G, &cab.I, &cab.T};
  for (std::size_t i = 0; i < numeros.size(); ++i) {
    if (!numeros[i]) continue;
    const auto v = inteiroDoJSON(*numeros[i]);
    if (!v) return ErrCifraCabecalho;
    *destinos[i] = *v;
  }
  return cab;
}

// --- chaveCifra ---

Resultado<std::unique_ptr<chaveCifra>> chaveCifra::novaChaveCifra(base::ByteView k) {
  // The cipher setup below reads 32 bytes from a bare pointer, so the length has to be settled
  // here.
  if (k.size() != 32) return ErrCifraChave;
  // Owned from the start, so that an early return runs the destructor, which wipes the key copy
  // and frees the context.
  std::unique_ptr<chaveCifra> c(new chaveCifra());
  c->bruta = base::SecretBytes(k);
  c->aead = EVP_CIPHER_CTX_new();
  // O contexto é chaveado uma vez; cada mensagem só troca o número único.
  if (c->aead == nullptr || aes256gcm() == nullptr ||
      EVP_CipherInit_ex2(c->aead, aes256gcm(), c->bruta.data(), nullptr, 1, nullptr) != 1) {
    return ErrCifraChave;
  }
  return c;
}

chaveCifra::~chaveCifra() { apagar(); }

// May run twice, once by call and once from the destructor: the null pointer makes the second free
// harmless and makes selar and abrir return false.
void chaveCifra::apagar() {
  bruta.Wipe();
  EVP_CIPHER_CTX_free(aead);  // libera zerando a chave expandida
  aead = nullptr;
}

// The int casts hold because the caller limits the header to 256 bytes and the body to 16384.
bool chaveCifra::selar(const std::array<std::uint8_t, 12>& numero, base::ByteView associados,
                       base::ByteView corpo, std::uint8_t* saida, std::uint8_t* etiqueta) {
  if (aead == nullptr) return false;
  int n = 0;
  if (EVP_CipherInit_ex2(aead, nullptr, nullptr, numero.data(), 1, nullptr) != 1) return false;
  // A null output tells OpenSSL that these bytes are associated data, covered by the tag but not
  // encrypted; they must go in before the body.
  if (EVP_EncryptUpdate(aead, nullptr, &n, associados.data(),
                        static_cast<int>(associados.size())) != 1) {
    return false;
  }
  if (!corpo.empty() &&
      EVP_EncryptUpdate(aead, saida, &n, corpo.data(), static_cast<int>(corpo.size())) != 1) {
    return false;
  }
  // Writes no bytes in GCM but completes the tag, which can be read only afterwards.
  if (EVP_EncryptFinal_ex(aead, saida + corpo.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEtiqueta), etiqueta) ==
         1;
}

// Plaintext reaches saida before the tag is compared, in the final call. On false the caller must
// discard what was written, as Abrir does.
bool chaveCifra::abrir(const std::uint8_t* numero, base::ByteView associados,
                       base::ByteView cifrado, const std::uint8_t* etiqueta, std::uint8_t* saida) {
  if (aead == nullptr) return false;
  int n = 0;
  // GCM usa o AES só no sentido de cifrar: trocar de direção não recalcula a chave.
  if (EVP_CipherInit_ex2(aead, nullptr, nullptr, numero, 0, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kEtiqueta),
                          const_cast<std::uint8_t*>(etiqueta)) != 1) {
    return false;
  }
  if (EVP_DecryptUpdate(aead, nullptr, &n, associados.data(),
                        static_cast<int>(associados.size())) != 1) {
    return false;
  }
  if (!cifrado.empty() &&
      EVP_DecryptUpdate(aead, saida, &n, cifrado.data(), static_cast<int>(cifrado.size())) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(aead, saida + cifrado.size(), &n) == 1;
}

// --- Cifrador ---

Resultado<std::shared_ptr<Cifrador>> NovoCifrador(base::ByteView k,
                                                  std::vector<std::uint8_t> familias) {
  auto chave = chaveCifra::novaChaveCifra(k);
  if (!chave) return chave.error();
  std::shared_ptr<Cifrador> c(new Cifrador());
  if (!familiasValidas(familias, c->minhas)) return ErrCifraFamiliaDesconhecida;
  c->k = std::move(chave).value();
  return c;
}

Resultado<base::Bytes> Cifrador::Cifrar(std::uint8_t familia, base::ByteView corpo,
                                        CabecalhoCifra c) {
  std::lock_guard trava(mu);
  // A family not used yet starts from 0, so its first envelope carries counter 1.
  std::uint64_t contador = 0;
  if (auto it = ultimo.find(familia); it != ultimo.end()) contador = it->second;
  // Depois de 2^64 - 1 o contador volta a 0, que cifrarComNumero recusa.
  return cifrarComNumero(familia, contador + 1, corpo, std::move(c));
}

Erro Cifrador::CifrarEEntregar(std::uint8_t familia, base::ByteView corpo, CabecalhoCifra c,
                               const std::function<Erro(base::ByteView)>& entregar) {
  // Cifrar has released mu by the time entregar runs, so entregar may call Cifrar or Apagar, but a
  // nested CifrarEEntregar would lock this mutex twice on one thread. A failed delivery leaves its
  // number spent; the next envelope simply skips it.
  std::lock_guard trava(ordem);
  auto env = Cifrar(familia, corpo, std::move(c));
  if (!env) return env.error();
  return entregar(*env);
}

// Refusals up to the counter check spend no number, so the caller can correct the input and seal
// again with the same counter.
Resultado<base::Bytes> Cifrador::cifrarComNumero(std::uint8_t familia, std::uint64_t contador,
                                                 base::ByteView corpo, CabecalhoCifra c) {
  if (!k) return ErrCifraApagada;
  if (!familiaExiste(familia)) return ErrCifraFamiliaDesconhecida;
  if (!minhas.test(familia)) return ErrCifraFamiliaDaOutraDirecao;
  c.F = familia;
  const auto texto = c.texto();
  if (!texto) return ErrCifraCabecalho;
  const std::string& cab = *texto;
  if (cab.size() < kMinCabecalho || cab.size() > kMaxCabecalho) return ErrCifraCabecalho;
  if (corpo.size() > MaxCorpoCifra) return ErrCifraTexto;
  const auto it = ultimo.find(familia);
  // Two messages under the same key and nonce would break GCM's secrecy and its tag, so the
  // counter must go above the last one used.
  if (contador == 0 || (it != ultimo.end() && contador <= it->second)) {
    return ErrCifraNumeroRepetido;
  }
  // Daqui em diante o número está gasto, aconteça o que acontecer.
  ultimo[familia] = contador;

  const auto numero = NumeroUnico(familia, contador);
  const std::size_t prefixo = kPrefixoFixo + cab.size();
  // With a 22-byte header and a 100-byte body, the prefix is 37 bytes, the tag starts at 137 and
  // the envelope has 153.
  base::Bytes env(prefixo + corpo.size() + kEtiqueta);
  env[0] = VersaoCifra;
  std::copy(numero.begin(), numero.end(), env.begin() + 1);
  base::PutU16BE(env.data() + 13, static_cast<std::uint16_t>(cab.size()));
  std::copy(cab.begin(), cab.end(), env.begin() + kPrefixoFixo);
  if (!k->selar(numero, base::ByteView(env.data(), prefixo), corpo, env.data() + prefixo,
                env.data() + prefixo + corpo.size())) {
    return ErrCifraChave;  // só se o OpenSSL falhar por dentro
  }
  return env;
}

// Takes mu but not ordem, so it waits for a seal in progress but not for a delivery: an envelope
// already sealed may still go out.
void Cifrador::Apagar() {
  std::lock_guard trava(mu);
  if (k) {
    k->apagar();
    k.reset();
  }
  // Forgetting the counters is harmless only because k is never set again in this object; starting
  // over at 1 under the same key would repeat nonces.
  ultimo.clear();
}

// --- Abridor ---

Resultado<std::unique_ptr<Abridor>> NovoAbridor(base::ByteView k, std::string ajuda,
                                                std::vector<std::uint8_t> familias) {
  if (!identificadorValido(ajuda)) return ErrCifraAjuda;
  auto chave = chaveCifra::novaChaveCifra(k);
  if (!chave) return chave.error();
  std::unique_ptr<Abridor> a(new Abridor());
  if (!familiasValidas(familias, a->minhas)) return ErrCifraFamiliaDesconhecida;
  a->k = std::move(chave).value();
  a->ajuda = std::move(ajuda);
  return a;
}

// What is read before the tag check is not authenticated yet and serves only to refuse the
// envelope; no state changes until the tag has matched.
Resultado<Aberto> Abridor::Abrir(base::ByteView env) {
  std::lock_guard trava(mu);
  if (!k) return ErrCifraApagada;
  if (env.size() < MinEnvelope || env.size() > MaxEnvelope) return ErrCifraTamanho;
  if (env[0] != VersaoCifra) return ErrCifraVersao;
  // These are the three zero bytes of the nonce as NumeroUnico builds it.
  if (env[2] != 0 || env[3] != 0 || env[4] != 0) return ErrCifraNumero;
  const std::uint8_t familia = env[1];
  if (!familiaExiste(familia)) return ErrCifraFamiliaDesconhecida;
  if (!minhas.test(familia)) return ErrCifraFamiliaDaOutraDirecao;
  const std::uint64_t contador = base::GetU64BE(env.data() + 5);
  std::uint64_t jaAceito = 0;
  if (auto it = aceito.find(familia); it != aceito.end()) jaAceito = it->second;
  // Gaps are fine, going back is not: after 5 comes 9, and from then on 6 to 8 are refused.
  if (contador == 0 || contador <= jaAceito) return ErrCifraRepetidoOuMenor;
  const std::size_t h = base::GetU16BE(env.data() + 13);
  // Keeps the slices below inside env. The smallest case is 15 + 2 + 16 = 33 bytes, with an empty
  // body.
  if (h < kMinCabecalho || h > kMaxCabecalho || env.size() < kPrefixoFixo + h + kEtiqueta) {
    return ErrCifraTamanho;
  }
  auto cab = lerCabecalhoCifra(base::AsText(env.subspan(kPrefixoFixo, h)));
  if (!cab) return ErrCifraCabecalho;
  // Byte 1 selects the nonce and the counter, while f is what the reader of the header sees; the
  // two must agree.
  if (cab->F != familia) return ErrCifraCabecalho;
  if (cab->A != ajuda) return ErrCifraAjuda;

  const std::size_t prefixo = kPrefixoFixo + h;
  // For 153 bytes with a 22-byte header this leaves 153 - 37 - 16 = 100 bytes.
  const auto cifrado = env.subspan(prefixo, env.size() - prefixo - kEtiqueta);
  Aberto a;
  a.Claro.resize(cifrado.size());
  if (!k->abrir(env.data() + 1, env.first(prefixo), cifrado, env.data() + env.size() - kEtiqueta,
                a.Claro.data())) {
    // Nada do texto não autenticado sai daqui.
    base::Wipe(a.Claro);
    return ErrCifraAutenticacao;
  }
  // Recorded only after the tag matched; otherwise a forged envelope with a high counter would
  // shut out the genuine ones that follow.
  aceito[familia] = contador;
  a.Familia = familia;
  a.Contador = contador;
  a.Cabecalho = std::move(cab).value();
  return a;
}

void Abridor::Apagar() {
  std::lock_guard trava(mu);
  if (k) {
    k->apagar();
    k.reset();
  }
  aceito.clear();
}

}  // namespace ruvo
