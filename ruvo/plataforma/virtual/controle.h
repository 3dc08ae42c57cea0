// O controle da área virtual: um soquete unix, só do próprio usuário, por
// onde os testes e a demonstração fazem o papel da pessoa no computador
// (apertar Parar, mexer o mouse, trocar monitores) e leem o estado.
// Uma linha de pedido, uma linha de resposta.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ruvo/comum/erro.h"
#include "ruvo/plataforma/virtual/area.h"

namespace ruvo::area_virtual {

inline const Erro ErrCaminhoOcupado = Erro::New("controle: o caminho existe e não é um soquete");
inline const Erro ErrCaminhoLongo = Erro::New("controle: caminho longo demais para um soquete");

// O nome do soquete dentro da pasta de execução.
inline constexpr const char* NomeControle = "vexa-zunto-ruvo.ctl";

// Maior linha de pedido aceita, sem o '\n'.
inline constexpr std::size_t LinhaMaxima = 4096;

// Responde um pedido (sem '\n'); a resposta é uma linha sem '\n':
//   parar | atalho | esconder | mostrar | mouse X Y | monitores <texto> |
//   bloquear 1|0 | duplicacao quebrar|consertar | estado (JSON) |
//   janela DX DY | marca N (responde "ok T X Y L A": T o instante
//   monotônico da troca em ns, X Y L A o bloco no monitor principal).
// Os callbacks da faixa rodam aqui, na tarefa de quem chama.
std::string ResponderLinha(Area& area, std::string_view linha);

class Controle {
 public:
  // Escuta em caminho (um soquete antigo lá é trocado; outra coisa é erro)
  // com modo 0600 e atende, numa tarefa própria, uma conexão por vez, só do
  // mesmo usuário.
  static Resultado<std::unique_ptr<Controle>> Abrir(Area& area, std::string caminho);

  // Para a tarefa sem esperar cliente nenhum, fecha e apaga o soquete (se
  // ainda for o nosso). Não pode rodar dentro de um callback da faixa.
  ~Controle();
  Controle(const Controle&) = delete;
  Controle& operator=(const Controle&) = delete;

 private:
  Controle(Area& area, std::string caminho, int escuta, int acordarLer, int acordarEscrever,
           dev_t dev, ino_t ino);
  void rodar();
  void atender(int conexao);
  bool enviar(int conexao, std::string_view dados);

  Area& area;
  const std::string caminho;
  const int escuta;
  const int acordarLer;
  const int acordarEscrever;
  const dev_t dev;  // o nó do soquete, para não apagar o de outro
  const ino_t ino;
  std::thread tarefa;
};

}  // namespace ruvo::area_virtual
