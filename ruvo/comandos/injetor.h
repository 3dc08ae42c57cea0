// Injeção de entrada no Windows e detecção de mouse local. A parte portátil
// fica aqui: a interface Injetor, os registros INPUT de 40 bytes montados por
// funções puras, a frente que transforma cada chamada em registros e os manda
// a uma função de envio (no Windows, SendInput), o contador de bloqueados e o
// detector de mouse local com o injetor observado.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "ruvo/tela/tela.h"

namespace ruvo {

// Quem põe entrada na área de trabalho. Sem estado próprio; o executor chama
// com o seu lock seguro, então nenhuma implementação pode chamá-lo de volta.
class Injetor {
 public:
  virtual ~Injetor() = default;
  // (x, y) em pixels da área de trabalho virtual.
  virtual void Mover(int x, int y) = 0;
  // "esq", "dir" ou "meio"; outro nome não faz nada.
  virtual void Botao(std::string_view nome, bool pressionado) = 0;
  // Quantia da roda; -120 por dente de "dy" positivo (para o usuário).
  virtual void Roda(int quantia) = 0;
  virtual void Tecla(std::uint16_t codigo, bool estendida, bool pressionado) = 0;
  virtual void Texto(std::string_view texto) = 0;
};

// O INPUT do Windows de 64 bits, com os campos em little-endian.
using RegistroEntrada = std::array<std::uint8_t, 40>;

// Mouse: movimento absoluto na área virtual (flags 0xC001).
RegistroEntrada RegistroMover(int nx, int ny);
// Mouse: botão apertado ou solto; nullopt para nome fora de esq/dir/meio.
std::optional<RegistroEntrada> RegistroBotao(std::string_view nome, bool pressionado);
// Mouse: roda (flags 0x0800), quantia em complemento de dois de 32 bits.
RegistroEntrada RegistroRoda(int quantia);
// Teclado: tecla virtual, 0x0001 se estendida, +0x0002 se solta.
RegistroEntrada RegistroTecla(std::uint16_t codigo, bool estendida, bool pressionado);
// Teclado: para cada unidade UTF-16, desce (0x0004) e sobe (0x0006); texto
// que não é UTF-8 válido não gera nada.
std::vector<RegistroEntrada> RegistrosTexto(std::string_view texto);

// Manda um registro; false quando o Windows inseriu 0 eventos.
using EnvioRegistro = std::function<bool(const RegistroEntrada&)>;

// Entradas recusadas pelo Windows em todo o processo (atômico).
std::uint64_t Bloqueados();

// Injetor que vira registros: cada registro sai numa chamada de Enviar, sem
// juntar nem repetir. Uma recusa só soma 1 em Bloqueados. O InjetorWindows
// só fornece Enviar (SendInput) e Tela (a enumeração de monitores).
class InjetorRegistros : public Injetor {
 public:
  FuncaoTela Tela;       // arranjo vivo; só os monitores contam
  EnvioRegistro Enviar;  // vazia: nada sai e nada conta

  void Mover(int x, int y) override;
  void Botao(std::string_view nome, bool pressionado) override;
  void Roda(int quantia) override;
  void Tecla(std::uint16_t codigo, bool estendida, bool pressionado) override;
  void Texto(std::string_view texto) override;

 private:
  void enviar(const RegistroEntrada& r);
};

// Percebe que a pessoa no computador mexeu o mouse: compara o cursor real
// com a última posição pedida pelos comandos de quem ajuda.
class DetectorMouseLocal {
 public:
  int TolerPixels = 0;  // tolerância em pixels; 0 vale 3

  // Um movimento injetado: (x, y) passa a ser a posição esperada.
  void Injetado(int x, int y);
  // true quando o usuário local mexeu o mouse. A primeira olhada nunca
  // conta; um movimento é avisado uma vez só.
  bool Observar(int x, int y);

 private:
  std::mutex mu;
  bool tem = false;
  int ex = 0, ey = 0;
};

// Injetor observado: cada Mover avisa o detector antes de mover (o lock do
// detector fica dentro do lock do executor); o resto só repassa.
class observado : public Injetor {
 public:
  observado(std::shared_ptr<Injetor> inj, std::shared_ptr<DetectorMouseLocal> d);

  void Mover(int x, int y) override;
  void Botao(std::string_view nome, bool pressionado) override;
  void Roda(int quantia) override;
  void Tecla(std::uint16_t codigo, bool estendida, bool pressionado) override;
  void Texto(std::string_view texto) override;

 private:
  const std::shared_ptr<Injetor> inj;
  const std::shared_ptr<DetectorMouseLocal> d;  // vazio: só repassa
};

}  // namespace ruvo
