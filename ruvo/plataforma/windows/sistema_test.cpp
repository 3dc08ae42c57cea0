#include "ruvo/plataforma/windows/sistema.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace ruvo::windows {
namespace {

// Uma %LOCALAPPDATA% nova por teste, numa pasta temporária; a variável volta
// ao fim.
class PastaLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
    wchar_t nome[MAX_PATH];
    ASSERT_NE(GetTempFileNameW(tmp, L"rv", 0, nome), 0u);
    DeleteFileW(nome);  // o nome vira pasta
    raiz = std::wstring(nome) + L"\\Dados Locais çã";
    ASSERT_FALSE(CriarPastas(raiz)) << "criar " << Estreito(raiz);
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (n > 0) {
      antes.resize(n);
      antes.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", antes.data(), n));
      tinha = true;
    }
    SetEnvironmentVariableW(L"LOCALAPPDATA", raiz.c_str());
    for (const auto& c : ChavesDesinstalar()) ApagarArvore(c);
  }
  void TearDown() override {
    for (const auto& c : ChavesDesinstalar()) ApagarArvore(c);
    SetEnvironmentVariableW(L"LOCALAPPDATA", tinha ? antes.c_str() : nullptr);
  }

  static std::optional<std::wstring> Ler(const std::wstring& chave, const std::wstring& nome) {
    wchar_t b[1024];
    DWORD n = sizeof b;
    if (RegGetValueW(HKEY_CURRENT_USER, chave.c_str(), nome.empty() ? nullptr : nome.c_str(),
                     RRF_RT_REG_SZ, nullptr, b, &n) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return std::wstring(b);
  }
  static bool Existe(const std::wstring& chave) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, chave.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(k);
    return true;
  }

  std::wstring raiz;
  std::wstring antes;
  bool tinha = false;
};

TEST(SistemaWindows, ValoresDaInstalacaoEscritosAMao) {
  const auto v = ChavesInstalar(L"C:\\U\\VEXA-Zunto\\ruvo.exe");
  const std::wstring esq = L"Software\\Classes\\vexa-zunto";
  const std::wstring rem =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VEXAZuntoRuvo";
  const std::vector<ValorRegistro> esperado{
      {esq, L"", L"URL:VEXA Zunto (ruvo)"},
      {esq, L"URL Protocol", L""},
      {esq + L"\\shell\\open\\command", L"", L"\"C:\\U\\VEXA-Zunto\\ruvo.exe\" \"%1\""},
      {rem, L"DisplayName",
       std::wstring(L"VEXA Zunto ") + wchar_t(0x2014) + L" controle remoto (ruvo)"},
      {rem, L"Publisher", L"VEXA"},
      {rem, L"UninstallString", L"\"C:\\U\\VEXA-Zunto\\ruvo.exe\" --desinstalar"},
  };
  EXPECT_EQ(v, esperado);
  EXPECT_EQ(ChavesDesinstalar(), (std::vector<std::wstring>{esq, rem}));
  EXPECT_EQ(LinhaDeRemocao(L"C:\\W\\cmd.exe", L"C:\\U\\VEXA-Zunto"),
            L"\"C:\\W\\cmd.exe\" /c \"ping -n 3 127.0.0.1 >nul & rmdir /s /q "
            L"\"C:\\U\\VEXA-Zunto\"\"");
}

TEST(SistemaWindows, TextosEntreUTF8EUTF16) {
  const std::string s = "olá \xF0\x9F\x98\x80";  // com um par substituto
  const auto l = Largo(s);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::wstring{L'o', L'l', 0xE1, L' ', 0xD83D, 0xDE00}));
  EXPECT_EQ(Estreito(*l), s);
  EXPECT_FALSE(Largo(std::string("a\0b", 3)));
  EXPECT_FALSE(Largo("\xC3"));
  EXPECT_EQ(Estreito(std::wstring{L'a', 0xD800}), "a\xEF\xBF\xBD");
  const Erro e = ErroDoWindows("abrir", ERROR_FILE_NOT_FOUND);
  ASSERT_NE(e.As<ErroWindows>(), nullptr);
  EXPECT_EQ(e.As<ErroWindows>()->Codigo, 2u);
  EXPECT_EQ(e.Text().rfind("abrir: ", 0), 0u);
  EXPECT_NE(e.Text().find("(2)"), std::string::npos);
}

TEST_F(PastaLocal, DiarioUmaLinhaPorChamada) {
  EXPECT_EQ(PastaDoPrograma(), raiz + L"\\VEXA-Zunto");
  AnotarDiario("primeira");
  AnotarDiario("ação");
  std::ifstream f(std::filesystem::path(raiz + L"\\VEXA-Zunto\\ruvo.log"), std::ios::binary);
  std::stringstream t;
  t << f.rdbuf();
  EXPECT_TRUE(std::regex_match(t.str(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                   "primeira\n"
                                                   "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                   "a\xC3\xA7\xC3\xA3o\n")))
      << t.str();
}

TEST_F(PastaLocal, InstalarDuasVezesEApagarAsArvores) {
  const std::wstring alvo = raiz + L"\\VEXA-Zunto\\ruvo.exe";
  for (int vez = 0; vez < 2; ++vez) {
    auto r = Instalar();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, Estreito(alvo));
    EXPECT_NE(GetFileAttributesW(alvo.c_str()), INVALID_FILE_ATTRIBUTES);
    for (const ValorRegistro& v : ChavesInstalar(alvo)) {
      EXPECT_EQ(Ler(v.Chave, v.Nome), v.Dado) << Estreito(v.Chave) << " " << Estreito(v.Nome);
    }
  }
  // Uma subchave a mais, fora do que a instalação grava, sai junto.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\vexa-zunto\\a\\b\\c", 0,
                            nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  for (const auto& c : ChavesDesinstalar()) ApagarArvore(c);
  for (const auto& c : ChavesDesinstalar()) EXPECT_FALSE(Existe(c)) << Estreito(c);
  ApagarArvore(L"Software\\Classes\\vexa-zunto");  // já não existe: nada acontece
}

TEST(SistemaWindows, SegundaInstanciaDaFalso) {
  EXPECT_TRUE(InstanciaUnica());
  EXPECT_FALSE(InstanciaUnica());  // o mesmo nome de novo, já com dono
}

}  // namespace
}  // namespace ruvo::windows
