// A trilha de vídeo da tela na sala: publicada só para quem pediu, cada
// quadro levado à forma canônica, cifrado com a chave do quadro e conferido
// antes de sair. Nenhum quadro sai sem cifra.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "roomclient/e2ee/frame_encryptor.h"
#include "roomclient/e2ee/key_provider.h"
#include "roomclient/room.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"

namespace ruvo::ligacao {

inline const Erro ErrVideoQuemPede = Erro::New("vídeo: quem pede inválido");
// Os textos levam o tamanho ("vídeo: tamanho inválido %dx%d", "vídeo: quadro
// de %d bytes"); a identidade é a destes.
inline const Erro ErrVideoTamanho = Erro::New("vídeo: tamanho inválido");
inline const Erro ErrVideoQuadroTamanho = Erro::New("vídeo: quadro de tamanho fora do limite");
inline const Erro ErrQuadroSemCifra = Erro::New("quadro sairia sem cifra: recusado");
inline const Erro ErrVideoParado = Erro::New("vídeo parado: nenhum quadro sai depois do Parar");

// Lados aceitos da imagem anunciada, e o maior quadro cifrado.
inline constexpr int LadoMaximo = 8192;
inline constexpr std::size_t QuadroMaximo = 4194304;
// Etiqueta GCM (16), IV (12), tamanho do IV e índice da chave (1 + 1).
inline constexpr std::size_t AcrescimoDaCifra = 30;

inline constexpr std::string_view NomeTrilha = "tela-do-pc";

// As três operações da sala de que a publicação precisa.
class publicadorVideo {
 public:
  virtual ~publicadorVideo() = default;
  // O SID da publicação (vazio quando ela não traz).
  virtual Resultado<std::string> Publicar(const std::shared_ptr<roomclient::LocalTrack>& trilha,
                                          const roomclient::TrackPublicationOptions& opcoes) = 0;
  virtual Erro Despublicar(std::string_view sid) = 0;
  virtual void Permitir(const roomclient::SubscriptionPermission& permissao) = 0;
};

// O publicador sobre o participante local do cliente da sala.
class participanteReal final : public publicadorVideo {
 public:
  explicit participanteReal(std::shared_ptr<roomclient::LocalParticipant> p) : lp(std::move(p)) {}
  Resultado<std::string> Publicar(const std::shared_ptr<roomclient::LocalTrack>& trilha,
                                  const roomclient::TrackPublicationOptions& opcoes) override;
  Erro Despublicar(std::string_view sid) override;
  void Permitir(const roomclient::SubscriptionPermission& permissao) override;

 private:
  std::shared_ptr<roomclient::LocalParticipant> lp;
};

// A trilha publicada. Escrever e Parar podem vir de threads diferentes; mu
// fica preso durante a escrita inteira (cifra e empacotamento), então nada
// é escrito depois do Parar.
class TrilhaVideo {
 public:
  TrilhaVideo(std::shared_ptr<publicadorVideo> p, std::shared_ptr<roomclient::LocalTrack> t,
              std::unique_ptr<roomclient::e2ee::FrameEncryptor> c, roomclient::e2ee::SharedKey k,
              std::string s);
  // Para (despublica e apaga a chave), se ninguém parou antes.
  ~TrilhaVideo();
  TrilhaVideo(const TrilhaVideo&) = delete;
  TrilhaVideo& operator=(const TrilhaVideo&) = delete;

  // ErrVideoParado depois do Parar; senão o erro da cifra conferida ou o do
  // cliente da sala.
  Erro Escrever(base::ByteView quadro, Duracao duracao);
  // Apaga a chave (a mesma do provedor), solta o cifrador e despublica; da
  // segunda vez, nada.
  Erro Parar();
  std::int64_t Escritos();
  const std::string& Sid() const { return sid; }

 private:
  const std::shared_ptr<publicadorVideo> pub;
  const std::shared_ptr<roomclient::LocalTrack> trilha;
  const std::string sid;

  std::mutex mu;
  std::unique_ptr<roomclient::e2ee::FrameEncryptor> cif;
  roomclient::e2ee::SharedKey chave;
  bool parado = false;
  std::int64_t escrito = 0;
};

// Quem publica a trilha da tela: Real, nos testes um substituto.
class PublicaVideo {
 public:
  virtual ~PublicaVideo() = default;
  virtual Resultado<std::shared_ptr<TrilhaVideo>> PublicarVideo(
      std::string_view quemPede, base::ByteView k, int l, int a,
      std::function<void()> pedirChave) = 0;
};

// Confere o pedido, deriva a chave do quadro, permite a assinatura só a quem
// pediu (antes de a trilha existir) e publica. pedirChave, se dado, é chamado
// a cada PLI ou FIR do celular, na tarefa de RTCP da trilha.
Resultado<std::shared_ptr<TrilhaVideo>> PublicarVideo(std::shared_ptr<publicadorVideo> pub,
                                                      std::string_view quemPede, base::ByteView k,
                                                      int l, int a,
                                                      std::function<void()> pedirChave);

// O manipulador de RTCP da trilha: só PLI e FIR pedem quadro-chave.
roomclient::RTCPHandler ManipuladorDeChave(std::function<void()> pedirChave);

// Todo código de início de três bytes vira de quatro (um código de quatro
// bytes já existente fica como está).
base::Bytes CodigosDeInicio4(base::ByteView quadro);
// A forma canônica do access unit: códigos de quatro bytes, sem
// delimitadores (9) nem enchimento (12), nada antes do primeiro código. É o
// que o empacotador leva, unidade por unidade, então o que é cifrado e
// autenticado é o que chega.
base::Bytes AccessUnitParaCifra(base::ByteView quadro);
// Cifra e só aceita o resultado que de fato saiu cifrado: o cifrador da sala
// devolve sem cifra o quadro sem fatia de imagem.
Resultado<base::Bytes> CifrarConferido(roomclient::e2ee::FrameEncryptor& cif,
                                       base::ByteView quadro);

struct ProvedorDaK {
  std::shared_ptr<roomclient::e2ee::ExternalKeyProvider> provedor;
  roomclient::e2ee::SharedKey chave;  // os bytes que o provedor guarda no índice 0
};
Resultado<ProvedorDaK> provedorDaK(base::ByteView k);

struct CifradorComChave {
  std::unique_ptr<roomclient::e2ee::FrameEncryptor> cif;
  roomclient::e2ee::SharedKey chave;
};
Resultado<CifradorComChave> novoCifradorComChave(base::ByteView k);

}  // namespace ruvo::ligacao
