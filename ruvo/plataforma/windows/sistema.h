// Os serviços do sistema no Windows, para o usuário atual e sem
// administrador: a pasta do programa em %LOCALAPPDATA%, o diário, as caixas
// de mensagem, a instalação (cópia do executável e as chaves do usuário), a
// desinstalação, a instância única e a consciência de DPI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/comum/erro.h"

namespace ruvo::windows {

// Uma chamada do Windows que falhou: o código de GetLastError (ou o LSTATUS
// do registro) fica no detalhe; o texto é o do sistema.
struct ErroWindows : base::ErrorDetail {
  explicit ErroWindows(std::uint32_t codigo) : Codigo(codigo) {}
  std::uint32_t Codigo;
};

// "onde: <texto do sistema> (código)", com o código num ErroWindows.
Erro ErroDoWindows(std::string_view onde, std::uint32_t codigo);

// UTF-8 → UTF-16; nada para UTF-8 inválido ou com NUL no meio.
std::optional<std::wstring> Largo(std::string_view texto);
// UTF-16 → UTF-8; unidades soltas de pares substitutos viram U+FFFD.
std::string Estreito(std::wstring_view texto);

// Um valor das chaves da instalação, todas sob HKEY_CURRENT_USER.
struct ValorRegistro {
  std::wstring Chave;
  std::wstring Nome;  // vazio: o valor padrão da chave
  std::wstring Dado;  // REG_SZ

  friend bool operator==(const ValorRegistro&, const ValorRegistro&) = default;
};

// Os seis valores da instalação, na ordem em que são gravados, para o
// executável instalado em exe.
std::vector<ValorRegistro> ChavesInstalar(const std::wstring& exe);
// As duas árvores que a desinstalação apaga, na ordem.
std::vector<std::wstring> ChavesDesinstalar();

// %LOCALAPPDATA%\VEXA-Zunto; sem a variável, "VEXA-Zunto" relativo.
std::wstring PastaDoPrograma();

// Cria a pasta e as mães que faltam; pasta já existente não é erro.
Erro CriarPastas(const std::wstring& pasta);

// Uma linha "AAAA-MM-DD hh:mm:ss texto\n" (hora local) no fim de ruvo.log da
// pasta do programa: abre, escreve uma vez, fecha. Nunca falha para quem
// chama.
void AnotarDiario(std::string_view texto);

// MessageBoxW sem dono, título "VEXA Zunto", o estilo dado mais
// MB_SETFOREGROUND; texto com NUL vai como ponteiro nulo. user32.dll e
// MessageBoxW são carregados no primeiro uso. Sem eles, 0.
int Aviso(std::string_view texto, std::uint32_t estilo);

// Copia o executável em uso para a pasta do programa (nada quando já é ele)
// e grava os seis valores; dá o caminho instalado. O que foi feito antes de
// uma falha fica.
Resultado<std::string> Instalar();

// Apaga as duas árvores (sem falhar por elas) e cria, sem esperar, o cmd
// que apaga a pasta do programa uns dois segundos depois de rodar. O cmd
// nasce suspenso e só roda quando este processo sai (std::exit): enquanto o
// programa roda, o ruvo.exe da pasta não se apaga. Se o processo morrer de
// outro jeito, o cmd morre junto, sem ter rodado.
Erro Desinstalar();

// Apaga a chave de HKEY_CURRENT_USER com todas as subchaves, ignorando
// qualquer falha.
void ApagarArvore(const std::wstring& chave);

// A linha de comando do cmd que apaga a pasta: /c e o comando entre aspas,
// que o cmd recebe sem as aspas de fora.
std::wstring LinhaDeRemocao(const std::wstring& cmd, const std::wstring& pasta);

// Verdadeiro a menos que o mutex "Local\VEXAZuntoRuvo" já exista; o handle
// nunca se fecha.
bool InstanciaUnica();

// SetProcessDpiAwarenessContext(-4) onde o Windows o tem; senão nada.
void ConscienciaDeDPI();

}  // namespace ruvo::windows
