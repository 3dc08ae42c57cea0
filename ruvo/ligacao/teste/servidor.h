// Para os testes: uma autoridade certificadora gerada na hora e um servidor
// HTTP/HTTPS de verdade, só em 127.0.0.1, que responde bytes crus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::ligacao::teste {

// PEMs de uma autoridade nova (ECDSA P-256) e de um certificado de servidor
// assinado por ela.
struct Certificados {
  std::string CA;
  std::string Cert;
  std::string Chave;
};

// Servidor para "localhost" e 127.0.0.1.
Certificados NovaCA();

struct PedidoRecebido {
  std::string Metodo, Alvo, Host, TipoConteudo, Corpo;
  std::string SNI;  // vazio sem TLS ou sem SNI
};

// Bytes exatos da resposta, ou nada: nunca responde (segura a conexão).
using Atender = std::function<std::optional<std::string>(const PedidoRecebido&)>;

// Uma resposta HTTP/1.1 com Content-Length; extra são linhas de cabeçalho
// já terminadas em "\r\n".
std::string Resposta(int status, std::string_view corpo, std::string_view extra = "");

class Servidor {
 public:
  // Com tls, HTTPS com aquele certificado; sem, HTTP. Porta 0: uma efêmera;
  // outra: aquela (ocupada, lança).
  explicit Servidor(Atender atender, const Certificados* tls = nullptr, std::uint16_t porta = 0);
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  std::uint16_t Porta() const;
  std::string URL() const;  // "http(s)://127.0.0.1:porta"
  std::vector<PedidoRecebido> Pedidos() const;

  struct Estado;

 private:
  std::unique_ptr<Estado> e;
};

// Aceita conexões TCP e nunca lê nem escreve nada.
class Mudo {
 public:
  Mudo();
  ~Mudo();
  std::uint16_t Porta() const;

  struct Estado;

 private:
  std::unique_ptr<Estado> e;
};

// Uma porta de 127.0.0.1 que acabou de ser liberada: conectar é recusado.
std::uint16_t PortaFechada();

}  // namespace ruvo::ligacao::teste
