#include "ruvo/tela/captura.h"

#include <cstdio>
#include <cstring>

namespace ruvo {

Resultado<Monitor> conferirMonitor(const std::vector<Monitor>& monitores, int indice) {
  if (indice < 0 || static_cast<std::size_t>(indice) >= monitores.size()) {
    return ErrMonitorNaoExiste;
  }
  const Monitor& m = monitores[static_cast<std::size_t>(indice)];
  if (m.L <= 0 || m.A <= 0 || m.L > MaxLadoCaptura || m.A > MaxLadoCaptura) {
    return ErrCapturaImagemVazia;
  }
  return m;
}

std::vector<Monitor> OrdenarMonitores(const std::vector<MonitorEnumerado>& enumerados,
                                      int larguraTela, int alturaTela) {
  std::vector<Monitor> lista;
  lista.reserve(enumerados.size());
  for (const auto& e : enumerados) {
    if (e.Primario) {
      lista.insert(lista.begin(), e.M);
    } else {
      lista.push_back(e.M);
    }
  }
  if (lista.empty()) lista.push_back(Monitor{0, 0, larguraTela, alturaTela});
  return lista;
}

Erro erroHR(std::string_view passo, std::uint32_t hr) {
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  auto d = std::make_shared<FalhaHR>();
  d->Passo = std::string(passo);
  d->HR = hr;
  std::string texto = "captura: " + d->Passo + " falhou (" + hex + ")";
  return Erro::WithDetail(std::move(texto), std::move(d));
}

Resultado<int> saidaDoMonitor(const std::vector<DescricaoSaida>& saidas, const Monitor& m) {
  for (std::size_t i = 0; i < saidas.size(); ++i) {
    const DescricaoSaida& s = saidas[i];
    if (!s.Ligada || s.Esq != m.X || s.Topo != m.Y) continue;
    if (s.Rotacao != 0 && s.Rotacao != 1) return ErrMonitorGirado;
    if (std::int64_t{s.Dir} - s.Esq != m.L || std::int64_t{s.Base} - s.Topo != m.A) {
      return ErrSaidaDeOutroTamanho;
    }
    return static_cast<int>(i);
  }
  return ErrNenhumaSaida;
}

Resultado<Imagem> copiarBGRA(base::ByteView bytes, int passo, int l, int a) {
  // Em 64 bits: passo·(a − 1) não transborda com lados e passos quaisquer.
  if (l <= 0 || a <= 0 || std::int64_t{passo} < 4 * std::int64_t{l} ||
      static_cast<std::int64_t>(bytes.size()) <
          4 * std::int64_t{l} + std::int64_t{passo} * (a - 1)) {
    return ErrCapturaImagemVazia;
  }
  auto im = NovaImagemRGBA(l, a);
  for (int y = 0; y < a; ++y) {
    const std::uint8_t* s = bytes.data() + static_cast<std::size_t>(y) * passo;
    std::uint8_t* d = im->Linha(y);
    for (int x = 0; x < l; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  return Imagem(std::move(im));
}

bool ImagemConsistente(const ImagemRGBA& im) {
  return im.L > 0 && im.A > 0 && std::int64_t{im.Passo} >= 4 * std::int64_t{im.L} &&
         static_cast<std::int64_t>(im.Pix.size()) >=
             std::int64_t{im.Passo} * (im.A - 1) + 4 * std::int64_t{im.L};
}

namespace {

// A seta, linha a linha: colunas do contorno (preto) e do recheio (branco).
// As linhas 2 a 11 seguem a regra "contorno em 0 e r, recheio de 1 a r − 1".
struct linhaSeta {
  std::vector<int> contorno;
  std::vector<int> recheio;
};

std::vector<linhaSeta> montarSeta() {
  std::vector<linhaSeta> s(19);
  s[0] = {{0}, {}};
  s[1] = {{0, 1}, {}};
  for (int r = 2; r <= 11; ++r) {
    auto& l = s[static_cast<std::size_t>(r)];
    l.contorno = {0, r};
    for (int c = 1; c < r; ++c) l.recheio.push_back(c);
  }
  s[12] = {{0, 7, 8, 9, 10, 11}, {1, 2, 3, 4, 5, 6}};
  s[13] = {{0, 4, 7}, {1, 2, 3, 5, 6}};
  s[14] = {{0, 3, 5, 8}, {1, 2, 6, 7}};
  s[15] = {{0, 2, 5, 8}, {1, 6, 7}};
  s[16] = {{0, 1, 6, 9}, {7, 8}};
  s[17] = {{0, 6, 9}, {7, 8}};
  s[18] = {{7, 8}, {}};
  return s;
}

const std::vector<linhaSeta>& seta() {
  static const std::vector<linhaSeta> s = montarSeta();
  return s;
}

}  // namespace

void DesenharPonteiro(ImagemRGBA& imagem, const Monitor& monitor, int x, int y, bool visivel) {
  if (!visivel || !ImagemConsistente(imagem)) return;
  // Em 64 bits: a diferença de dois int32 não transborda.
  const std::int64_t lx = std::int64_t{x} - monitor.X;
  const std::int64_t ly = std::int64_t{y} - monitor.Y;
  if (lx < 0 || ly < 0 || lx >= imagem.L || ly >= imagem.A) return;
  const int px = static_cast<int>(lx), py = static_cast<int>(ly);

  auto pintar = [&](int r, int c, std::uint8_t v) {
    if (px + c >= imagem.L || py + r >= imagem.A) return;
    std::uint8_t* p = imagem.Linha(py + r) + static_cast<std::size_t>(px + c) * 4;
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  };
  const auto& s = seta();
  for (int r = 0; r < static_cast<int>(s.size()); ++r) {
    for (int c : s[static_cast<std::size_t>(r)].contorno) pintar(r, c, 0);
    for (int c : s[static_cast<std::size_t>(r)].recheio) pintar(r, c, 255);
  }
}

Resultado<Imagem> CapturaComPonteiro::Quadro(int indice) {
  auto r = Captura->Quadro(indice);
  if (!r.ok() || !Ponteiro || !Monitores) return r;
  const auto monitores = Monitores();
  if (indice < 0 || static_cast<std::size_t>(indice) >= monitores.size()) return r;
  const auto p = Ponteiro();
  const Imagem& im = r.value();
  if (!p || !p->Visivel || !im || !ImagemConsistente(*im)) return r;
  const Monitor& m = monitores[static_cast<std::size_t>(indice)];
  {
    std::lock_guard l(mu);
    if (composta && interna.lock() == im && *p == ponteiro && m == monitor) return composta;
  }
  // A imagem interna (talvez o último quadro guardado da duplicação) nunca é
  // tocada: desenha-se numa cópia com o mesmo passo.
  auto copia = std::make_shared<ImagemRGBA>(*im);
  DesenharPonteiro(*copia, m, p->X, p->Y, p->Visivel);
  Imagem feita(std::move(copia));
  std::lock_guard l(mu);
  interna = im;
  ponteiro = *p;
  monitor = m;
  composta = feita;
  return feita;
}

}  // namespace ruvo
