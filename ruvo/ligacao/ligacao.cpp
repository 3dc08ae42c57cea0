#include "ruvo/ligacao/ligacao.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "ruvo/sessao/avisos.h"

namespace ruvo::ligacao {
namespace {

using json = nlohmann::json;

constexpr std::string_view CaminhoTroca = "/api/ruvo/troca";
constexpr std::string_view CaminhoVida = "/api/ruvo/vida";
constexpr std::string_view CaminhoParar = "/api/ruvo/parar";
constexpr std::size_t TamanhoChave = 32;

// Apaga o texto ao sair do escopo: o corpo da troca e a "chave" levam K.
struct Apagar {
  std::string& s;
  ~Apagar() { base::Wipe(s.data(), s.size()); }
};

std::string baseDe(std::string_view servidor) {
  while (!servidor.empty() && servidor.back() == '/') servidor.remove_suffix(1);
  return std::string(servidor);
}

std::string corpoJSON(const json& j) {
  // UTF-8 inválido vira U+FFFD em vez de lançar.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Resultado<RespostaHTTP> postar(const Real& r, std::string_view caminho, const json& corpo,
                               Duracao tempo, std::size_t limite) {
  const std::string url = baseDe(r.Servidor) + std::string(caminho);
  if (!r.Cliente) return ClienteHTTP(tempo, limite).PostarJSON(url, corpoJSON(corpo));
  auto resposta = r.Cliente->PostarJSON(url, corpoJSON(corpo));
  if (resposta && resposta->Corpo.size() > limite) {
    auto& c = resposta->Corpo;
    base::Wipe(c.data() + limite, c.size() - limite);
    c.resize(limite);
  }
  return resposta;
}

// Lê o corpo sem copiá-lo. Por istream a leitura do nlohmann não é estrita:
// para no fim do primeiro valor.
class LeituraDoCorpo : public std::streambuf {
 public:
  explicit LeituraDoCorpo(std::string& s) { setg(s.data(), s.data(), s.data() + s.size()); }
};

// O primeiro valor JSON do corpo; o que vier depois dele não importa.
std::optional<json> primeiroValor(std::string& corpo) {
  LeituraDoCorpo leitura(corpo);
  std::istream in(&leitura);
  json j;
  try {
    in >> j;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return j;
}

// Membros das respostas: ausente ou null deixa o zero; tipo errado torna a
// resposta ilegível (falso). Textos saem movidos do documento.
json* membro(json& o, const char* nome) {
  const auto it = o.find(nome);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

bool ler(json& o, const char* nome, std::string& v) {
  json* m = membro(o, nome);
  if (m == nullptr) return true;
  if (!m->is_string()) return false;
  v = std::move(m->get_ref<std::string&>());
  return true;
}

bool ler(json& o, const char* nome, bool& v) {
  const json* m = membro(o, nome);
  if (m == nullptr) return true;
  if (!m->is_boolean()) return false;
  v = m->get<bool>();
  return true;
}

bool ler(json& o, const char* nome, std::uint64_t& v) {
  const json* m = membro(o, nome);
  if (m == nullptr) return true;
  if (!m->is_number_unsigned()) return false;
  v = m->get<std::uint64_t>();
  return true;
}

bool ler(json& o, const char* nome, std::int64_t& v) {
  const json* m = membro(o, nome);
  if (m == nullptr) return true;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  if (!m->is_number_integer()) return false;
  v = m->get<std::int64_t>();
  return true;
}

// null no topo vale como objeto vazio, como null num membro vale ausente.
bool ehRegistro(const json& j) { return j.is_object() || j.is_null(); }

struct RespostaTroca {
  bool Ok = false;
  std::string Erro, Codigo, Passe, Sala, Motor, Identidade, QuemPede, NomeQuemPede, Chave;
  bool Video = false;
  std::string Ajuda, VidaConexao, VidaSegredo;
};

bool lerTroca(json& j, RespostaTroca& r) {
  if (!ehRegistro(j)) return false;
  if (j.is_null()) return true;
  bool ok = ler(j, "ok", r.Ok) && ler(j, "erro", r.Erro) && ler(j, "codigo", r.Codigo) &&
            ler(j, "passe", r.Passe) && ler(j, "sala", r.Sala) && ler(j, "motor", r.Motor) &&
            ler(j, "identidade", r.Identidade) && ler(j, "quem_pede", r.QuemPede) &&
            ler(j, "nome_quem_pede", r.NomeQuemPede) && ler(j, "chave", r.Chave) &&
            ler(j, "video", r.Video) && ler(j, "ajuda", r.Ajuda);
  if (!ok) return false;
  json* vida = membro(j, "vida");
  if (vida == nullptr) return true;
  if (!vida->is_object()) return false;
  return ler(*vida, "conexao", r.VidaConexao) && ler(*vida, "segredo", r.VidaSegredo);
}

struct RespostaVida {
  bool Ok = false;
  std::string Ajuda, Conexao;
  std::uint64_t N = 0;
  std::int64_t PorMs = 0;
  std::uint64_t RodadaAtual = 0;
  bool ControleLiberado = false, Fim = false;
};

bool lerVida(json& j, RespostaVida& r) {
  if (!ehRegistro(j)) return false;
  if (j.is_null()) return true;
  return ler(j, "ok", r.Ok) && ler(j, "ajuda", r.Ajuda) && ler(j, "conexao", r.Conexao) &&
         ler(j, "n", r.N) && ler(j, "por_ms", r.PorMs) && ler(j, "rodada_atual", r.RodadaAtual) &&
         ler(j, "controle_liberado", r.ControleLiberado) && ler(j, "fim", r.Fim);
}

// Minúscula de um ponto de código no Latim-1 e no Latim Estendido-A, mais
// İ e o sinal Kelvin. Para achar os pedaços procurados só importam as letras
// que viram letras deles (A-Z, Á, Ã, İ, K); as outras não mudam o achado.
char32_t minuscula(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x130) return U'i';
  if (c == 0x178) return 0xFF;
  if (c == 0x212A) return U'k';
  if (c == 0x212B) return 0xE5;
  const bool parImpar = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  const bool imparPar = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((parImpar && c % 2 == 0) || (imparPar && c % 2 == 1)) return c + 1;
  return c;
}

std::u32string emMinusculas(std::string_view s) {
  std::u32string out;
  base::ForEachCodePoint(s, [&](char32_t c) {
    out.push_back(minuscula(c));
    return true;
  });
  return out;
}

std::string tipoDaRecusa(const RespostaTroca& r) {
  for (std::string_view codigo : {"usado", "pontas", "vencido", "invalido", "nao_vale"}) {
    if (r.Codigo == codigo) return std::string(codigo);
  }
  const std::u32string erro = emMinusculas(r.Erro);
  static constexpr std::pair<std::u32string_view, std::string_view> pedacos[] = {
      {U"venceu", "vencido"},
      {U"já foi usado", "usado"},
      {U"não vale mais", "nao_vale"},
      {U"precisam estar", "pontas"},
  };
  for (const auto& [pedaco, tipo] : pedacos) {
    if (erro.find(pedaco) != std::u32string::npos) return std::string(tipo);
  }
  return "invalido";
}

// "chave": base64 URL sem preenchimento, estrita, 32 bytes, e só a forma
// canônica (codificar de novo dá o mesmo texto).
std::optional<base::SecretBytes> lerChave(const std::string& texto) {
  auto bytes = base::DecodeBase64URL(texto);
  if (!bytes) return std::nullopt;
  base::SecretBytes chave(*bytes);
  base::Wipe(*bytes);
  if (chave.size() != TamanhoChave) return std::nullopt;
  std::string de_novo = base::EncodeBase64URL(chave.view());
  Apagar apagar{de_novo};
  if (de_novo != texto) return std::nullopt;
  return chave;
}

}  // namespace

Resultado<Passe> Real::Trocar(std::string_view bilhete) const {
  json pedido = {{"bilhete", std::string(bilhete)}, {"protocolo", Video ? 3 : 2}};
  if (Monitores) {
    const auto monitores = Monitores();
    if (!monitores.empty()) {
      json pares = json::array();
      for (std::size_t i = 0; i < monitores.size() && i < MaxMonitores; ++i) {
        pares.push_back(json::array({monitores[i].L, monitores[i].A}));
      }
      pedido["monitores"] = std::move(pares);
    }
  }
  auto resposta = postar(*this, CaminhoTroca, pedido, TempoTroca, LimiteTroca);
  if (!resposta) return NovoErroTroca("sem_resposta");
  Apagar apagarCorpo{resposta->Corpo};

  auto j = primeiroValor(resposta->Corpo);
  RespostaTroca r;
  Apagar apagarChave{r.Chave};
  if (!j || !lerTroca(*j, r)) return NovoErroTroca("ilegivel");
  if (resposta->Status != 200 || !r.Ok) return NovoErroTroca(tipoDaRecusa(r));
  if (r.Passe.empty() || r.Sala.empty() || r.QuemPede.empty()) return NovoErroTroca("ilegivel");

  Passe p;
  if (!r.Chave.empty()) {
    auto chave = lerChave(r.Chave);
    if (!chave) return NovoErroTroca("ilegivel");
    p.Chave = std::move(*chave);
  }
  p.Token = std::move(r.Passe);
  p.Sala = std::move(r.Sala);
  p.Motor = std::move(r.Motor);
  p.Identidade = std::move(r.Identidade);
  p.QuemPede = std::move(r.QuemPede);
  p.NomeQuemPede = std::move(r.NomeQuemPede);
  p.Ajuda = std::move(r.Ajuda);
  p.Video = r.Video;
  p.VidaConexao = std::move(r.VidaConexao);
  p.VidaSegredo = std::move(r.VidaSegredo);
  return p;
}

Resultado<Passe> Real::Trocar(std::string_view bilhete) {
  return std::as_const(*this).Trocar(bilhete);
}

Resultado<Eco> Real::PedirVida(const PedidoVida& pedido) const {
  const json corpo = {{"ajuda", pedido.Ajuda},
                      {"conexao", pedido.Conexao},
                      {"segredo", pedido.Segredo},
                      {"n", pedido.N}};
  auto resposta = postar(*this, CaminhoVida, corpo, TempoVida, LimiteVida);
  if (!resposta) return resposta.error();
  auto j = primeiroValor(resposta->Corpo);
  RespostaVida r;
  if (!j || !lerVida(*j, r)) return ErrVidaIlegivel;
  if (resposta->Status != 200 || !r.Ok) {
    return Erro::Wrap("vida recusada (" + std::to_string(resposta->Status) + ")", ErrVidaRecusada);
  }
  // ms -> ns saturando: um "por_ms" enorme não pode estourar a conta.
  using std::chrono::milliseconds;
  constexpr std::int64_t maxMs = std::chrono::duration_cast<milliseconds>(Duracao::max()).count();
  constexpr std::int64_t minMs = std::chrono::duration_cast<milliseconds>(Duracao::min()).count();
  Eco eco;
  eco.Ajuda = std::move(r.Ajuda);
  eco.Conexao = std::move(r.Conexao);
  eco.N = r.N;
  eco.Por = r.PorMs > maxMs   ? Duracao::max()
            : r.PorMs < minMs ? Duracao::min()
                              : Duracao(milliseconds(r.PorMs));
  eco.RodadaAtual = r.RodadaAtual;
  eco.ControleLiberado = r.ControleLiberado;
  eco.Fim = r.Fim;
  return eco;
}

Erro Real::AvisarParar(const PedidoVida& pedido) const {
  const json corpo = {
      {"ajuda", pedido.Ajuda}, {"conexao", pedido.Conexao}, {"segredo", pedido.Segredo}};
  // O corpo (até o limite) é lido e descartado; só o status decide.
  const auto resposta = postar(*this, CaminhoParar, corpo, TempoParar, LimiteVida);
  if (!resposta) return ErrSemRespostaDoZunto;
  if (resposta->Status == 200) return {};
  return Erro::Wrap("aviso de parada recusado (" + std::to_string(resposta->Status) + ")",
                    ErrParadaRecusada);
}

}  // namespace ruvo::ligacao
