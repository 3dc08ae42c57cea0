/*
 * Checks the input records byte by byte, then the injector that sends them, the local mouse
 * detector and the injector wrapped around it. Expected records are first written by hand with
 * Bytes, so the offsets are tested apart from the code that fills them; later checks reuse the
 * record functions as expected values. Sending is replaced by a lambda that stores each record and
 * answers as told, so no real input is made.
 */
#include "ruvo/comandos/injetor.h"

#include <gtest/gtest.h>

#include "ruvo/comandos/anotador_teste.h"

#include <string>
#include <vector>

namespace ruvo {
namespace {

// Registro escrito à mão: zeros, com os bytes dados a partir de cada deslocamento.
RegistroEntrada Bytes(std::initializer_list<std::pair<int, std::vector<std::uint8_t>>> campos) {
  // Bytes not named stay 0, so a comparison also proves that nothing was written elsewhere in the
  // record.
  RegistroEntrada r{};
  for (const auto& [desloc, bytes] : campos) {
    for (std::size_t i = 0; i < bytes.size(); ++i) r[desloc + i] = bytes[i];
  }
  return r;
}

TEST(InjetorRegistros, RegistrosDeMouseETecladoByteAByte) {
  struct Caso {
    const char* nome;
    RegistroEntrada obtido, esperado;
  };
  // Values are low byte first: 52444 = 0xCCDC is DC CC, 300 = 0x012C is 2C 01, and -120 =
  // 0xFFFFFF88 is 88 FF FF FF.
  const Caso casos[] = {
      // Mouse: tipo 0; dx 8, dy 12, mouseData 16, flags 20.
      {"mover", RegistroMover(52444, 65535),
       Bytes({{8, {0xDC, 0xCC, 0x00, 0x00}}, {12, {0xFF, 0xFF, 0x00, 0x00}}, {20, {0x01, 0xC0}}})},
      {"mover negativo", RegistroMover(-1, 0),
       Bytes({{8, {0xFF, 0xFF, 0xFF, 0xFF}}, {20, {0x01, 0xC0}}})},
      {"esq desce", *RegistroBotao("esq", true), Bytes({{20, {0x02}}})},
      {"esq sobe", *RegistroBotao("esq", false), Bytes({{20, {0x04}}})},
      {"dir desce", *RegistroBotao("dir", true), Bytes({{20, {0x08}}})},
      {"dir sobe", *RegistroBotao("dir", false), Bytes({{20, {0x10}}})},
      {"meio desce", *RegistroBotao("meio", true), Bytes({{20, {0x20, 0x00, 0x00, 0x00}}})},
      {"meio sobe", *RegistroBotao("meio", false), Bytes({{20, {0x40}}})},
      {"roda -120", RegistroRoda(-120),
       Bytes({{16, {0x88, 0xFF, 0xFF, 0xFF}}, {20, {0x00, 0x08}}})},
      {"roda 300", RegistroRoda(300), Bytes({{16, {0x2C, 0x01, 0x00, 0x00}}, {20, {0x00, 0x08}}})},
      // Teclado: tipo 1; vk 8, scan 10, flags 12.
      {"UP desce", RegistroTecla(38, true, true),
       Bytes({{0, {0x01}}, {8, {0x26, 0x00}}, {12, {0x01, 0x00, 0x00, 0x00}}})},
      {"UP sobe", RegistroTecla(38, true, false),
       Bytes({{0, {0x01}}, {8, {0x26, 0x00}}, {12, {0x03, 0x00, 0x00, 0x00}}})},
      {"A sobe", RegistroTecla(65, false, false),
       Bytes({{0, {0x01}}, {8, {0x41, 0x00}}, {12, {0x02}}})},
      {"A desce", RegistroTecla(65, false, true), Bytes({{0, {0x01}}, {8, {0x41, 0x00}}})},
      {"código alto", RegistroTecla(0xABCD, false, true), Bytes({{0, {0x01}}, {8, {0xCD, 0xAB}}})},
  };
  for (const auto& c : casos) EXPECT_EQ(c.obtido, c.esperado) << c.nome;
  // An unknown name gives nullopt, not a record with flags 0; the rows above dereference the
  // result only for known names.
  EXPECT_FALSE(RegistroBotao("x1", true).has_value());
  EXPECT_FALSE(RegistroBotao("", false).has_value());
}

TEST(InjetorRegistros, TextoVaiPorUnidadeUtf16DesceESobe) {
  const auto unidade = [](std::uint8_t lo, std::uint8_t hi, std::uint8_t flags) {
    return Bytes({{0, {0x01}}, {10, {lo, hi}}, {12, {flags}}});
  };
  // "é" = U+00E9: scan E9 00, vk 0, flags 4 e depois 6.
  EXPECT_EQ(RegistrosTexto("é"),
            (std::vector{unidade(0xE9, 0x00, 0x04), unidade(0xE9, 0x00, 0x06)}));
  // U+1F600 fora do plano básico: os dois substitutos D83D DE00.
  EXPECT_EQ(RegistrosTexto("\xF0\x9F\x98\x80"),
            (std::vector{unidade(0x3D, 0xD8, 0x04), unidade(0x3D, 0xD8, 0x06),
                         unidade(0x00, 0xDE, 0x04), unidade(0x00, 0xDE, 0x06)}));
  EXPECT_EQ(RegistrosTexto("ab").size(), 4u);
  EXPECT_TRUE(RegistrosTexto("").empty());
  // The valid "a" before the bad byte is not sent either.
  EXPECT_TRUE(RegistrosTexto("a\xFF").empty());
}

TEST(InjetorRegistros, CadaChamadaViraRegistrosERecusaConta) {
  std::vector<RegistroEntrada> enviados;
  bool aceita = true;
  InjetorRegistros inj;
  inj.Tela = [] { return Tela{{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, 1}; };
  // Captures by reference, so changing aceita below switches from accepting to refusing without a
  // new function.
  inj.Enviar = [&](const RegistroEntrada& r) {
    enviados.push_back(r);
    return aceita;
  };

  // The counter belongs to the whole process and is not reset, so the test compares it with its
  // value at the start.
  const std::uint64_t antes = Bloqueados();
  inj.Mover(2560, 512);  // área virtual {0, 0, 3200, 1080} -> (52444, 31097)
  inj.Botao("meio", true);
  inj.Botao("nenhum", true);  // nada sai
  inj.Roda(-120);
  inj.Tecla(38, true, false);
  EXPECT_EQ(Bloqueados(), antes);
  // Five calls but four records, in call order: the unknown button sends nothing.
  EXPECT_EQ(enviados, (std::vector{RegistroMover(52444, 31097), *RegistroBotao("meio", true),
                                   RegistroRoda(-120), RegistroTecla(38, true, false)}));

  enviados.clear();
  aceita = false;
  inj.Texto("é");  // duas chamadas, duas recusas, sem repetir
  EXPECT_EQ(enviados, RegistrosTexto("é"));
  EXPECT_EQ(Bloqueados(), antes + 2);

  // Sem função de arranjo: área vazia, coordenada 0.
  enviados.clear();
  aceita = true;
  inj.Tela = nullptr;
  inj.Mover(100, 100);
  EXPECT_EQ(enviados, (std::vector{RegistroMover(0, 0)}));
}

TEST(DetectorMouseLocal, ToleranciaEAvisoUnico) {
  struct Passo {
    char op;  // 'i' Injetado, 'o' Observar
    int x, y;
    // Checked only for 'o' steps; Injetado returns nothing.
    bool mexeu;
  };
  struct Caso {
    const char* nome;
    int toler;
    std::vector<Passo> passos;
  };
  // Tolerance 3, step by step: from (100, 100), (103, 97) is 3 off on both axes and passes. x =
  // 104 is 4 off, so it is reported and becomes the reference. 101 is then within 3 of 104 and
  // leaves the reference alone, so 100, now 4 away, is reported again. In the last case the
  // difference is 4294967295, which does not fit in 32 signed bits.
  const Caso casos[] = {
      {"primeira olhada nunca conta", 0, {{'o', 5000, -5000, false}, {'o', 5000, -5000, false}}},
      {"tolerância 3",
       0,
       {{'i', 100, 100, false},
        {'o', 103, 97, false},
        {'o', 104, 100, true},
        {'o', 104, 100, false},
        {'o', 101, 100, false},
        {'o', 100, 100, true}}},
      {"injetado move a posição esperada",
       0,
       {{'o', 0, 0, false}, {'i', 500, 500, false}, {'o', 502, 498, false}, {'o', 0, 0, true}}},
      {"tolerância dada", 10, {{'i', 0, 0, false}, {'o', 10, -10, false}, {'o', 0, 11, true}}},
      {"extremos sem transbordar",
       0,
       {{'i', INT32_MIN, INT32_MAX, false}, {'o', INT32_MAX, INT32_MIN, true}}},
  };
  for (const auto& c : casos) {
    // A new detector per case, since the expected position carries over from step to step.
    DetectorMouseLocal d;
    d.TolerPixels = c.toler;
    for (std::size_t i = 0; i < c.passos.size(); ++i) {
      const Passo& p = c.passos[i];
      if (p.op == 'i') {
        d.Injetado(p.x, p.y);
      } else {
        EXPECT_EQ(d.Observar(p.x, p.y), p.mexeu) << c.nome << " passo " << i;
      }
    }
  }
}

using teste::Anotador;

TEST(DetectorMouseLocal, ObservadoAvisaAntesDeMoverERepassaOResto) {
  auto anot = std::make_shared<Anotador>();
  auto d = std::make_shared<DetectorMouseLocal>();
  observado obs(anot, d);
  // The first look sets the reference to (0, 0). The later look at (701, 299) returns false only
  // because Mover has moved that reference to (700, 300).
  EXPECT_FALSE(d->Observar(0, 0));
  obs.Mover(700, 300);
  obs.Botao("esq", true);
  obs.Roda(-240);
  obs.Tecla(38, true, false);
  obs.Texto("oi");
  EXPECT_EQ(anot->chamadas, (std::vector<std::string>{"Mover 700 300", "Botao esq 1", "Roda -240",
                                                      "Tecla 38 e 0", "Texto oi"}));
  // O cursor onde o comando mandou não é mexida local; longe dali é.
  EXPECT_FALSE(d->Observar(701, 299));
  EXPECT_TRUE(d->Observar(0, 0));

  // With no detector, Mover has to skip the notice and still reach the injector.
  observado semDetector(anot, nullptr);
  semDetector.Mover(1, 2);
  EXPECT_EQ(anot->chamadas.back(), "Mover 1 2");
}

}  // namespace
}  // namespace ruvo
