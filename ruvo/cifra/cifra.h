// Envelope cifrado das mensagens da sala: AES-256-GCM sob a K do passe, com
// cabeçalho JSON legível e autenticado, famílias com direção e contadores que
// só sobem. O formato é o mesmo do celular: cada byte aqui é de fio.
//
// Envelope: versão(1) família(1) 00 00 00 contador(8, big-endian) H(2)
// cabeçalho(H) cifrado(N) etiqueta(16). O número único do GCM são os bytes
// 1 a 12; os dados associados, os bytes 0 a 15+H.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "ruvo/comum/erro.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ruvo {

// Falhas do envelope (textos fixos; reconhecidas por identidade).
inline const Erro ErrCifraChave = Erro::New("cifra: chave");
inline const Erro ErrCifraAjuda = Erro::New("cifra: ajuda");
inline const Erro ErrCifraApagada = Erro::New("cifra: apagada");
inline const Erro ErrCifraFamiliaDesconhecida = Erro::New("cifra: familia_desconhecida");
inline const Erro ErrCifraFamiliaDaOutraDirecao = Erro::New("cifra: familia_da_outra_direcao");
inline const Erro ErrCifraNumeroRepetido = Erro::New("cifra: numero_repetido");
inline const Erro ErrCifraRepetidoOuMenor = Erro::New("cifra: repetido_ou_menor");
inline const Erro ErrCifraTamanho = Erro::New("cifra: tamanho");
inline const Erro ErrCifraVersao = Erro::New("cifra: versao");
inline const Erro ErrCifraNumero = Erro::New("cifra: numero");
inline const Erro ErrCifraCabecalho = Erro::New("cifra: cabecalho");
inline const Erro ErrCifraAutenticacao = Erro::New("cifra: autenticacao");
inline const Erro ErrCifraTexto = Erro::New("cifra: texto");
inline const Erro ErrCifraPedidoSemDestino = Erro::New("cifra: pedido sem destino");
// Desfecho normal de um pedido (família 18) entregue ao seu destino.
inline const Erro ErrCifraPedidoDeQuadro = Erro::New("cifra: pedido de quadro, não é comando");

// Famílias: 1 e 2 vão do agente ao celular, 17 e 18 do celular ao agente.
inline constexpr std::uint8_t FamiliaFoto = 1;
inline constexpr std::uint8_t FamiliaControle = 2;
inline constexpr std::uint8_t FamiliaComando = 17;
inline constexpr std::uint8_t FamiliaPedido = 18;

inline constexpr std::uint8_t VersaoCifra = 1;
inline constexpr std::size_t MaxCorpoCifra = 16384;
inline constexpr std::size_t MinEnvelope = 33;     // 15 + 2 + 16
inline constexpr std::size_t MaxEnvelope = 16671;  // 15 + 256 + 16384 + 16
// Maior inteiro que um double guarda sem perda (2^53 - 1).
inline constexpr std::uint64_t MaxInteiroJSON = 9007199254740991ULL;

// Cabeçalho do envelope. Opcional ausente difere de presente com 0.
struct CabecalhoCifra {
  std::uint8_t F = 0;                // "f": a família; Cifrar sempre sobrescreve
  std::string A{};                   // "a": id da ajuda
  std::optional<std::string> C{};    // "c": o agente não escreve e ignora
  std::optional<std::uint64_t> R{};  // "r": rodada
  std::optional<std::uint64_t> P{};  // "p": número da foto ou do anúncio
  std::optional<std::uint64_t> G{};  // "g": geração da tela
  std::optional<std::uint64_t> I{};  // "i": índice do pedaço
  std::optional<std::uint64_t> T{};  // "t": total de pedaços

  // JSON compacto, chaves na ordem f, a, c, r, p, g, i, t; ou ErrCifraCabecalho.
  Resultado<std::string> texto() const;

  friend bool operator==(const CabecalhoCifra&, const CabecalhoCifra&) = default;
};

// Leitura estrita do cabeçalho; toda falha é ErrCifraCabecalho. Não confere
// se "f" é família conhecida: quem abre compara com o byte 1.
Resultado<CabecalhoCifra> lerCabecalhoCifra(std::string_view texto);

// Inteiro sem sinal de um número JSON (lido como double): falha se negativo,
// acima de 2^53 - 1 ou com parte fracionária.
std::optional<std::uint64_t> inteiroDoJSON(double v);

// Verdadeiro só para 1, 2, 17 e 18.
bool familiaExiste(std::uint8_t familia);

// "^[A-Za-z0-9_-]{1,64}$", o padrão de "a" e "c".
bool identificadorValido(std::string_view s);

// O número único do GCM: família, três zeros, contador em 64 bits big-endian.
std::array<std::uint8_t, 12> NumeroUnico(std::uint8_t familia, std::uint64_t contador);

// Cópia privada da K com o AES-256-GCM já chaveado uma vez (um contexto só,
// reaproveitado a cada mensagem). Não é segura entre tarefas: o dono a usa
// sob o próprio mu.
class chaveCifra {
 public:
  // K precisa ter 32 bytes, senão ErrCifraChave.
  static Resultado<std::unique_ptr<chaveCifra>> novaChaveCifra(base::ByteView k);
  ~chaveCifra();
  chaveCifra(const chaveCifra&) = delete;
  chaveCifra& operator=(const chaveCifra&) = delete;

  // Zera a cópia e descarta o contexto (que também zera a chave expandida).
  void apagar();

  // Cifra corpo em saida (mesmo tamanho) e escreve a etiqueta de 16 bytes.
  bool selar(const std::array<std::uint8_t, 12>& numero, base::ByteView associados,
             base::ByteView corpo, std::uint8_t* saida, std::uint8_t* etiqueta);
  // Decifra cifrado em saida; falso se a etiqueta não confere.
  bool abrir(const std::uint8_t* numero, base::ByteView associados, base::ByteView cifrado,
             const std::uint8_t* etiqueta, std::uint8_t* saida);

 private:
  chaveCifra() = default;
  base::SecretBytes bruta;
  EVP_CIPHER_CTX* aead = nullptr;
};

class Cifrador;
class Abridor;

// Constrói o selador com as famílias que ele pode selar (o agente usa 1 e 2).
// Compartilhado por vários remetentes.
Resultado<std::shared_ptr<Cifrador>> NovoCifrador(base::ByteView k,
                                                  std::vector<std::uint8_t> familias);

class Cifrador {
 public:
  // Sela com o próximo contador da família; F do cabeçalho vira a família.
  Resultado<base::Bytes> Cifrar(std::uint8_t familia, base::ByteView corpo, CabecalhoCifra c);

  // Sela e entrega sem que outra tarefa sele entre as duas coisas: os
  // envelopes chegam à sala na ordem dos contadores. Selados por Cifrar e
  // mandados fora de ordem, o celular descartaria os mais velhos (ele só
  // aceita contador maior que o último). entregar roda sob a trava de ordem,
  // fora do mu; o erro é o da selagem ou o de entregar.
  Erro CifrarEEntregar(std::uint8_t familia, base::ByteView corpo, CabecalhoCifra c,
                       const std::function<Erro(base::ByteView)>& entregar);

  // Zera a chave e esquece os contadores; definitivo, e repetir não faz mal.
  void Apagar();

 private:
  friend Resultado<std::shared_ptr<Cifrador>> NovoCifrador(base::ByteView,
                                                           std::vector<std::uint8_t>);
  friend struct TesteCifra;
  Cifrador() = default;

  // Sela com contador explícito; exige mu tomado.
  Resultado<base::Bytes> cifrarComNumero(std::uint8_t familia, std::uint64_t contador,
                                         base::ByteView corpo, CabecalhoCifra c);

  std::mutex ordem;  // tomada antes de mu, só por CifrarEEntregar
  std::mutex mu;
  std::unique_ptr<chaveCifra> k;
  std::bitset<256> minhas;
  std::map<std::uint8_t, std::uint64_t> ultimo;
};

// Uma mensagem aberta.
struct Aberto {
  std::uint8_t Familia = 0;
  std::uint64_t Contador = 0;
  CabecalhoCifra Cabecalho;
  base::Bytes Claro;
};

// Constrói o abridor para a ajuda dada e as famílias aceitas (o agente usa 17
// e 18). O id da ajuda é conferido antes da chave.
Resultado<std::unique_ptr<Abridor>> NovoAbridor(base::ByteView k, std::string ajuda,
                                                std::vector<std::uint8_t> familias);

class Abridor {
 public:
  // Abre um envelope; qualquer falha deixa o abridor como estava.
  Resultado<Aberto> Abrir(base::ByteView envelope);

  // Zera a chave e esquece os contadores aceitos; definitivo.
  void Apagar();

 private:
  friend Resultado<std::unique_ptr<Abridor>> NovoAbridor(base::ByteView, std::string,
                                                         std::vector<std::uint8_t>);
  Abridor() = default;

  std::mutex mu;
  std::unique_ptr<chaveCifra> k;
  std::string ajuda;
  std::bitset<256> minhas;
  std::map<std::uint8_t, std::uint64_t> aceito;
};

}  // namespace ruvo
