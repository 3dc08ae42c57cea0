// Os serviços do sistema da área virtual, no Linux do usuário, sem root:
// pasta de execução, instância única (flock), caixas de mensagem no terminal
// e a instalação à moda freedesktop (cópia em ~/.local/share, entrada
// .desktop e o esquema "vexa-zunto" em mimeapps.list).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ruvo/comum/erro.h"

namespace ruvo::area_virtual {

// Uma chamada do sistema que falhou: o errno fica no detalhe.
struct ErroSistema : base::ErrorDetail {
  explicit ErroSistema(int numero) : Numero(numero) {}
  int Numero;
};

// "onde: <texto do errno>", com o número num ErroSistema.
Erro ErroDoSistema(std::string onde, int numero);

inline const Erro ErrPastaInsegura = Erro::New("sistema: pasta de execução insegura");
inline const Erro ErrSemPastaPessoal = Erro::New("sistema: sem HOME nem variável XDG absoluta");
inline const Erro ErrCaminhoIrrepresentavel =
    Erro::New("sistema: caminho sem representação segura na entrada .desktop");

// Nomes fixos do que a instalação cria.
inline constexpr const char* NomePasta = "VEXA-Zunto";
inline constexpr const char* NomeExecutavel = "ruvo";
inline constexpr const char* NomeEntrada = "vexa-zunto-ruvo.desktop";
inline constexpr const char* NomeTrava = "vexa-zunto-ruvo.lock";
inline constexpr const char* ChaveEsquema = "x-scheme-handler/vexa-zunto";

// A pasta de execução do usuário: $XDG_RUNTIME_DIR quando é segura (absoluta,
// pasta nossa, sem escrita do grupo nem dos outros); senão
// /tmp/vexa-zunto-ruvo-<uid>, criada 0700 e conferida sem seguir links.
Resultado<std::string> PastaDeExecucao();

// Verdadeiro quando nenhum outro processo segura a trava da pasta de
// execução. Só "já tem dono" dá falso; qualquer outra falha dá verdadeiro,
// como o mutex nomeado do Windows. A trava fica até o processo acabar.
bool InstanciaUnica();

// Caixa de mensagem no erro padrão. Sim/Não pergunta no terminal (fora de um
// terminal: Não); os outros estilos dão OK sem ler nada.
int Aviso(std::string_view texto, std::uint32_t estilo);

// Uma linha do diário em $LOCALAPPDATA/VEXA-Zunto/ruvo.log, como no Windows
// (sem a variável, relativo à pasta atual); o arquivo nasce 0600.
void AnotarDiario(std::string_view texto);

// $XDG_DATA_HOME (ou ~/.local/share)/VEXA-Zunto.
Resultado<std::string> PastaDoPrograma();

// Copia o executável para a pasta do programa (troca por rename, então uma
// cópia instalada rodando continua), grava a entrada .desktop e torna-a a
// dona do esquema. Dá o caminho instalado. O que já foi gravado antes de uma
// falha fica.
Resultado<std::string> Instalar();

// Tira a associação do esquema e a entrada .desktop (sem nunca falhar por
// elas) e apaga a pasta do programa; só esta última devolve erro.
Erro Desinstalar();

// Peças puras, expostas para os testes.
namespace detalhe {

// A pasta de execução com a variável e a base da reserva dadas.
Resultado<std::string> PastaDeExecucaoEm(const char* xdg, const std::string& baseReserva);

// Toma a trava em pasta/NomeTrava guardando o descritor em fd; fd já aberto
// dá verdadeiro sem fazer nada.
bool InstanciaUnicaEm(const std::string& pasta, int& fd);

// A linha "Exec=" sem o prefixo: o caminho entre aspas e escapado, e " %u".
Resultado<std::string> ExecDaEntrada(std::string_view caminho);

// O conteúdo inteiro da entrada .desktop.
Resultado<std::string> ConteudoDaEntrada(std::string_view caminho);

// mimeapps.list com o esquema apontando para a nossa entrada; todas as
// outras linhas ficam byte a byte.
std::string ComEsquema(std::string_view mimeapps);

// mimeapps.list sem a nossa entrada na chave do esquema (a linha some quando
// não sobra outra entrada).
std::string SemEsquema(std::string_view mimeapps);

}  // namespace detalhe

}  // namespace ruvo::area_virtual
