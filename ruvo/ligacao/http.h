// Cliente HTTP/1.1 pequeno (Beast sobre Asio e OpenSSL) para os pedidos JSON
// ao Zunto: uma conexão por pedido, nenhum redirecionamento seguido, TLS com
// a cadeia e o nome do servidor conferidos na loja de confiança do sistema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"

namespace ruvo::ligacao {

// Falhas de transporte: nada de resposta chegou (até os cabeçalhos).
inline const Erro ErrHTTPEndereco = Erro::New("http: endereço inválido");
inline const Erro ErrHTTPEsquema = Erro::New("http: esquema não suportado");
inline const Erro ErrHTTPConexao = Erro::New("http: falha na conexão");
inline const Erro ErrHTTPTLS = Erro::New("http: falha no TLS");
inline const Erro ErrHTTPTempo = Erro::New("http: tempo esgotado");

// Uma URL http ou https já dividida.
struct URL {
  bool TLS = false;
  std::string Host;  // sem colchetes, letras ASCII em minúsculas
  std::uint16_t Porta = 0;
  std::string Autoridade;  // para o cabeçalho Host
  std::string Alvo;        // caminho e consulta, sem fragmento

  friend bool operator==(const URL&, const URL&) = default;
};

// Esquema fora de http/https dá ErrHTTPEsquema; o resto malformado,
// ErrHTTPEndereco (inclusive usuário na autoridade e bytes fora do ASCII
// visível no alvo).
Resultado<URL> LerURL(std::string_view url);

struct RespostaHTTP {
  int Status = 0;
  // Até LimiteCorpo bytes. Uma falha depois dos cabeçalhos (tempo, conexão
  // cortada) só encurta o corpo: quem lê o JSON é quem percebe.
  std::string Corpo;
};

class ClienteHTTP {
 public:
  explicit ClienteHTTP(Duracao tempo, std::size_t limiteCorpo = 65536)
      : Tempo(tempo), LimiteCorpo(limiteCorpo) {}

  // Prazo único para resolver o nome, conectar, negociar o TLS, enviar e ler
  // a resposta inteira.
  Duracao Tempo;
  std::size_t LimiteCorpo;
  // PEM de autoridades a mais (testes); a loja do sistema continua valendo.
  std::string CAExtra;
  // IP onde conectar no lugar de resolver o host (testes). O host da URL
  // continua decidindo o SNI, o nome conferido no certificado e o Host.
  std::string EnderecoFixo;

  // POST com corpo JSON. Um 3xx volta como resposta, não é seguido.
  // Seguro entre tarefas: cada chamada tem a sua conexão.
  Resultado<RespostaHTTP> PostarJSON(std::string_view url, std::string_view corpo) const;
};

}  // namespace ruvo::ligacao
