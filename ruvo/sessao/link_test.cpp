/*
 * Tests LerLink in two ways: a table of links with the exact result expected for each, and 20000
 * generated links that must end in success or in one of the two known errors. The table sits close
 * to the limits, with pairs of cases just inside and just outside a rule. Both tests build on the
 * same server address and ticket constants, so changing the length of one of these shifts the
 * limits being tested.
 */
#include "ruvo/sessao/link.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ruvo {
namespace {

const std::string kServidorDoLink = "https://zunto.vexa.example";
// The shortest ticket accepted; dropping one character gives the 19-character case that must fail.
const std::string T20 = "abcdefghij0123456789";  // 20 caracteres
// 100 + 99 + 1 = 200 characters, the longest ticket accepted, using "_" and "-" as well as
// letters.
const std::string T200 = std::string(100, 'A') + std::string(99, '_') + "-";

std::string Rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Um link de 1024 bytes exatos que segue todas as regras.
std::string LinkDe1024() {
  // 24 bytes up to "b=", 200 of ticket, 3 for "&n=", 240 for forty escaped "ç" and 3 for "&s="
  // make 470. The server adds 26, the "/" 1, and the padding fills the remaining 527. Padding goes
  // into "s" because that value has no length rule of its own, only equality with the server
  // passed to LerLink.
  const std::string base = "vexa-zunto://aceitar/?b=" + T200 + "&n=" + Rep("%C3%A7", 40) + "&s=";
  const std::string servidor =
      kServidorDoLink + "/" + std::string(1024 - base.size() - kServidorDoLink.size() - 1, 'x');
  return base + servidor;
}

TEST(Link, AceitaOuRecusa) {
  enum Res { OK, INVALIDO, OUTRO };
  // The defaults fit the common case, so a row spells out only what differs. For refused links,
  // nome and bilhete are not looked at.
  struct Caso {
    std::string link;
    Res res;
    std::string nome = "";  // nome esperado quando OK
    std::string servidor = kServidorDoLink;
    std::string bilhete = T20;
  };
  const std::string L = "vexa-zunto://aceitar/?b=" + T20;
  // Limits apply to decoded values: "abcdefghij%2D123456789" has 22 characters in the link but 20
  // once decoded, so it passes. Names count code points, not bytes, which is why forty four-byte
  // characters pass and forty-one "ç" don't. Where two rules are broken, the row fixes which error
  // wins: an empty server beats even an empty link, and a foreign "s" beats a short ticket. In the
  // last row the added "#" is harmless by itself, as an earlier row shows, so the refusal comes
  // from the 1025th byte.
  const Caso casos[] = {
      // Formas aceitas.
      {L, OK},
      {"vexa-zunto://aceitar?b=" + T20, OK},
      {"VEXA-ZUNTO://aceitar/?b=" + T20, OK},
      {"Vexa-Zunto://aceitar?n=Ana&b=" + T20 + "&s=" + kServidorDoLink, OK, "Ana"},
      {L + "#", OK},
      {L + "&n=", OK},
      {L + "&n", OK},  // par sem "=": valor vazio
      {L + "&", OK},   // par vazio pulado
      {"vexa-zunto://aceitar?&&b=" + T20, OK},
      {"vexa-zunto://aceitar?%62=" + T20, OK},  // chave decodificada "b"
      {"vexa-zunto://aceitar?b=abcdefghij%2D123456789", OK, "", kServidorDoLink,
       "abcdefghij-123456789"},
      {L + "&n=Ana+Maria+da+Silva", OK, "Ana Maria da Silva"},
      {L + "&n=%C3%A7%2B%26%3D", OK, "ç+&="},
      {L + "&n=" + Rep("%C3%A7", 40), OK, Rep("ç", 40)},
      {L + "&n=" + Rep("%F0%9F%98%80", 40), OK, Rep("\xF0\x9F\x98\x80", 40)},
      {L + "&n=%C2%80%C2%9F", OK, "\xC2\x80\xC2\x9F"},  // faixa C1 aceita
      {"vexa-zunto://aceitar/?b=" + T200, OK, "", kServidorDoLink, T200},
      {"vexa-zunto://aceitar/?b=" + T20 + "-", OK, "", kServidorDoLink, T20 + "-"},
      // Bilhete.
      {"vexa-zunto://aceitar/?b=" + T20.substr(1), INVALIDO},
      {"vexa-zunto://aceitar/?b=" + T200 + "a", INVALIDO},
      {"vexa-zunto://aceitar/?b=" + T20 + ".", INVALIDO},
      {"vexa-zunto://aceitar/?b=" + T20 + "=", INVALIDO},
      {"vexa-zunto://aceitar/?b=" + T20 + "+", INVALIDO},  // vira espaço
      {"vexa-zunto://aceitar/?b=" + T20 + "%C3%A7", INVALIDO},
      {"vexa-zunto://aceitar/?n=Ana", INVALIDO},
      {"vexa-zunto://aceitar/", INVALIDO},
      {"vexa-zunto://aceitar/?b", INVALIDO},
      // Nome.
      {L + "&n=" + Rep("%C3%A7", 41), INVALIDO},
      {L + "&n=Ana%09Maria", INVALIDO},
      {L + "&n=Ana%0A", INVALIDO},
      {L + "&n=%1F", INVALIDO},
      {L + "&n=Ana%7F", INVALIDO},
      {L + "&n=%FF", INVALIDO},
      {L + "&n=%C3", INVALIDO},
      {L + "&n=%ED%A0%80", INVALIDO},  // substituto
      // Chaves.
      {L + "&b=" + T20, INVALIDO},
      {L + "&n=a&n=a", INVALIDO},
      {L + "&x=1", INVALIDO},
      {L + "&=x", INVALIDO},
      {L + "&B=" + T20, INVALIDO},
      {L + "&s=" + kServidorDoLink + "&s=" + kServidorDoLink, INVALIDO},
      {L + ";n=Ana", INVALIDO},
      {L + "&n=%3B", OK, ";"},  // só o ";" cru é proibido
      {L + "&n=%4", INVALIDO},
      {L + "&n=%zz", INVALIDO},
      {L + "&n=%", INVALIDO},
      // Servidor: "s" vem antes de "b".
      {L + "&s=" + kServidorDoLink, OK},
      {L + "&s=" + kServidorDoLink + "/", OUTRO},
      {L + "&s=https://Zunto.vexa.example", OUTRO},
      {L + "&s=https://zunto.vexa.example:443", OUTRO},
      {L + "&s=", OUTRO},
      {"vexa-zunto://aceitar/?b=curto&s=https://outro.example", OUTRO},
      {"vexa-zunto://aceitar/?s=https://outro.example", OUTRO},
      {L, OUTRO, "", ""},
      {"", OUTRO, "", ""},
      {"lixo", OUTRO, "", ""},
      // Esquema, autoridade, caminho, fragmento.
      {"vexa-zunt0://aceitar/?b=" + T20, INVALIDO},
      {"https://aceitar/?b=" + T20, INVALIDO},
      {"//aceitar/?b=" + T20, INVALIDO},
      {"vexa-zunto://ACEITAR/?b=" + T20, INVALIDO},
      {"vexa-zunto://%61ceitar/?b=" + T20, INVALIDO},
      {"vexa-zunto:aceitar?b=" + T20, INVALIDO},
      {"vexa-zunto:/aceitar?b=" + T20, INVALIDO},
      {"vexa-zunto:///aceitar?b=" + T20, INVALIDO},
      {"vexa-zunto://@aceitar/?b=" + T20, INVALIDO},
      {"vexa-zunto://ana@aceitar/?b=" + T20, INVALIDO},
      {"vexa-zunto://aceitar:80/?b=" + T20, INVALIDO},
      {"vexa-zunto://aceitar:/?b=" + T20, INVALIDO},
      {"vexa-zunto://aceitar:x/?b=" + T20, INVALIDO},
      {"vexa-zunto://[::1]/?b=" + T20, INVALIDO},
      {"vexa-zunto://aceitar//?b=" + T20, INVALIDO},
      {"vexa-zunto://aceitar/x?b=" + T20, INVALIDO},
      {"vexa-zunto://aceitar/%2F?b=" + T20, INVALIDO},
      {"vexa-zunto://aceitar/%?b=" + T20, INVALIDO},
      {L + "#x", INVALIDO},
      {L + "#%", INVALIDO},
      {L + "##", INVALIDO},
      {"vexa-zunto://aceitar#?b=" + T20, INVALIDO},
      // Na consulta, bytes crus valem, menos os de controle.
      {L + " ", INVALIDO},  // o bilhete ganharia um espaço
      {L + "&n=Ana Maria", OK, "Ana Maria"},
      {L + "&n=Jos\xC3\xA9", OK, "Jos\xC3\xA9"},
      {L + "&n=a|b\"", OK, "a|b\""},
      {L + "&n=Jos\xE9", INVALIDO},  // Latin-1 cru não é UTF-8
      {L + "\t", INVALIDO},
      {L + "&n=a\x7F", INVALIDO},
      {std::string("vexa-zunto://aceitar/?b=") + T20 + std::string(1, '\0'), INVALIDO},
      {"", INVALIDO},
      {":", INVALIDO},
      {"1vexa-zunto://aceitar/?b=" + T20, INVALIDO},
      // Tamanho: 1024 bytes passam, 1025 não.
      {LinkDe1024(), OK, Rep("ç", 40), LinkDe1024().substr(LinkDe1024().find("&s=") + 3), T200},
      {LinkDe1024() + "#", INVALIDO, "", LinkDe1024().substr(LinkDe1024().find("&s=") + 3)},
  };
  // If the helper drifted from 1024 bytes, the two size rows would no longer test the limit.
  ASSERT_EQ(LinkDe1024().size(), 1024u);
  for (const auto& c : casos) {
    const auto r = LerLink(c.link, c.servidor);
    switch (c.res) {
      case OK:
        // ASSERT, because the lines below read the value and there is none after an error.
        ASSERT_TRUE(r.ok()) << c.link << ": " << r.error().Text();
        EXPECT_EQ(r->Bilhete, c.bilhete) << c.link;
        EXPECT_EQ(r->Nome, c.nome) << c.link;
        break;
      case INVALIDO:
        EXPECT_TRUE(r.error().Is(ErrLinkInvalido)) << c.link << ": " << r.error().Text();
        break;
      case OUTRO:
        EXPECT_TRUE(r.error().Is(ErrLinkOutroServidor)) << c.link << ": " << r.error().Text();
        break;
    }
  }
}

// Link hostil: qualquer sequência de bytes dá um dos dois erros ou sucesso,
// sem quebrar (roda também sob ASan/UBSan).
TEST(Link, BytesQuaisquerDaoResultadoLimpo) {
  // The fixed seed repeats the same links on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 gerador(20240611);
  const auto sorteio = [&](std::size_t n) {
    // Gives 0 to n - 1. n must be at least 1: with 0 the subtraction would wrap around to the
    // largest size_t.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gerador);
  };
  // Accepted as it stands, so a light mutation can still get through. It has an escape, a "+", all
  // three keys and an empty fragment for the mutations to hit.
  const std::string semente =
      "vexa-zunto://aceitar/?b=" + T20 + "&n=Jos%C3%A9+da+Silva&s=" + kServidorDoLink + "#";
  // "\0" becomes an empty string here, because construction from a C string stops at the first
  // NUL; the insertion below turns it back into one zero byte.
  const std::string pedacos[] = {"%",   "%C3", "%A7",  "+",       "&",          "=",   ";",
                                 "#",   "?",   "/",    "//",      "@",          ":",   "[",
                                 "]",   "\0",  "b",    "n",       "s",          "%ff", "\xF0\x9F",
                                 "%00", "%7F", "\x80", "aceitar", "vexa-zunto:"};
  int ok = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string link;
    // One link in four, 5000 in all, is pure noise; the other 15000 start from the valid link and
    // so get further into the parser.
    if (i % 4 == 0) {  // bytes ao acaso
      // Lengths run from 0 to 1099, which covers the empty link and some beyond the 1024-byte
      // limit.
      link.resize(sorteio(1100));
      for (char& c : link) c = static_cast<char>(sorteio(256));
    } else {  // mutações do link válido
      link = semente;
      const std::size_t n = 1 + sorteio(6);
      for (std::size_t k = 0; k < n; ++k) {
        // The + 1 lets pos be the end of the string, so insertions can also append. Erasing and
        // overwriting need an existing byte and skip that position.
        const std::size_t pos = sorteio(link.size() + 1);
        switch (sorteio(4)) {
          case 0:
            // Removes one to three bytes; erase stops at the end of the string if fewer remain.
            if (pos < link.size()) link.erase(pos, 1 + sorteio(3));
            break;
          case 1:
            if (pos < link.size()) link[pos] = static_cast<char>(sorteio(256));
            break;
          case 2: {
            const std::string& p = pedacos[sorteio(std::size(pedacos))];
            link.insert(pos, p.empty() ? std::string(1, '\0') : p);
            break;
          }
          default:
            // Up to 299 letters at once: inside the ticket this can exceed 200 characters, and
            // four long runs take the 95-byte seed past 1024.
            link.insert(pos, std::string(sorteio(300), 'a'));
        }
      }
    }
    const auto r = LerLink(link, kServidorDoLink);
    if (r.ok()) {
      ++ok;
      // Whatever the mutations did, a success must still carry a ticket of the minimum length.
      EXPECT_GE(r->Bilhete.size(), 20u);
    } else {
      EXPECT_TRUE(r.error().Is(ErrLinkInvalido) || r.error().Is(ErrLinkOutroServidor));
    }
  }
  EXPECT_GT(ok, 0);  // as mutações também chegam ao caminho de sucesso
}

}  // namespace
}  // namespace ruvo
