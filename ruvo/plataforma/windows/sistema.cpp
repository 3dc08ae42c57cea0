#include "ruvo/plataforma/windows/sistema.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/utf8.h"

namespace ruvo::windows {

namespace {

constexpr wchar_t kChaveEsquema[] = L"Software\\Classes\\vexa-zunto";
constexpr wchar_t kChaveRemocao[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VEXAZuntoRuvo";
constexpr wchar_t kNomePasta[] = L"VEXA-Zunto";
constexpr wchar_t kNomeExe[] = L"ruvo.exe";
constexpr wchar_t kNomeDiario[] = L"ruvo.log";
constexpr wchar_t kNomeMutex[] = L"Local\\VEXAZuntoRuvo";

std::wstring Juntar(const std::wstring& pasta, const wchar_t* nome) {
  if (pasta.empty()) return nome;
  const wchar_t fim = pasta.back();
  return pasta + (fim == L'\\' || fim == L'/' ? L"" : L"\\") + nome;
}

// Fecha um HANDLE do Windows na saída do escopo.
struct FechaHandle {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, FechaHandle>;

struct FechaChave {
  void operator()(HKEY k) const { RegCloseKey(k); }
};
using Chave = std::unique_ptr<std::remove_pointer_t<HKEY>, FechaChave>;

// O caminho do executável em uso, com o buffer crescendo até caber.
Resultado<std::wstring> ExecutavelEmUso() {
  std::wstring b(MAX_PATH, L'\0');
  for (int i = 0; i < 8; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, b.data(), static_cast<DWORD>(b.size()));
    if (n == 0) return ErroDoWindows("GetModuleFileNameW", GetLastError());
    if (n < b.size()) {
      b.resize(n);
      return b;
    }
    b.resize(b.size() * 2);
  }
  return ErroDoWindows("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
}

// Copia origem em destino (criado ou truncado), conferindo o fechamento do
// destino.
Erro Copiar(const std::wstring& origem, const std::wstring& destino) {
  Handle de(CreateFileW(origem.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (de.get() == INVALID_HANDLE_VALUE) return ErroDoWindows("abrir o executável", GetLastError());
  HANDLE para = CreateFileW(destino.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (para == INVALID_HANDLE_VALUE)
    return ErroDoWindows("criar " + Estreito(destino), GetLastError());
  std::vector<char> b(1 << 16);
  Erro falha;
  for (;;) {
    DWORD lidos = 0;
    if (!ReadFile(de.get(), b.data(), static_cast<DWORD>(b.size()), &lidos, nullptr)) {
      falha = ErroDoWindows("ler o executável", GetLastError());
      break;
    }
    if (lidos == 0) break;
    DWORD escritos = 0;
    if (!WriteFile(para, b.data(), lidos, &escritos, nullptr) || escritos != lidos) {
      falha = ErroDoWindows("escrever " + Estreito(destino), GetLastError());
      break;
    }
  }
  if (!CloseHandle(para) && !falha)
    falha = ErroDoWindows("fechar " + Estreito(destino), GetLastError());
  return falha;
}

Erro GravarValor(const ValorRegistro& v) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, v.Chave.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return ErroDoWindows("RegCreateKeyExW", static_cast<std::uint32_t>(rc));
  Chave chave(k);
  const DWORD bytes = static_cast<DWORD>((v.Dado.size() + 1) * sizeof(wchar_t));
  rc = RegSetValueExW(k, v.Nome.empty() ? nullptr : v.Nome.c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(v.Dado.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return ErroDoWindows("RegSetValueExW", static_cast<std::uint32_t>(rc));
  return Erro();
}

// System32\cmd.exe pelo caminho inteiro: sem nome de aplicativo, o
// CreateProcessW procuraria "cmd" primeiro na pasta do próprio programa.
std::wstring CaminhoDoCmd() {
  wchar_t b[MAX_PATH];
  const UINT n = GetSystemDirectoryW(b, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return Juntar(std::wstring(b, n), L"cmd.exe");
}

}  // namespace

Erro ErroDoWindows(std::string_view onde, std::uint32_t codigo) {
  wchar_t* texto = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, codigo, 0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
  std::string msg = n > 0 && texto != nullptr ? Estreito(std::wstring_view(texto, n)) : "";
  if (texto != nullptr) LocalFree(texto);
  while (!msg.empty() &&
         (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
    msg.pop_back();
  }
  char cod[16];
  std::snprintf(cod, sizeof cod, "%lu", static_cast<unsigned long>(codigo));
  std::string t(onde);
  t += ": ";
  t += msg.empty() ? "erro do Windows" : msg;
  t += " (";
  t += cod;
  t += ")";
  return Erro::WithDetail(std::move(t), std::make_shared<ErroWindows>(codigo));
}

std::optional<std::wstring> Largo(std::string_view texto) {
  if (texto.find('\0') != std::string_view::npos) return std::nullopt;
  auto u = base::ToUtf16(texto);
  if (!u) return std::nullopt;
  return std::wstring(u->begin(), u->end());
}

std::string Estreito(std::wstring_view texto) { return base::FromUtf16(texto); }

std::vector<ValorRegistro> ChavesInstalar(const std::wstring& exe) {
  const std::wstring comando = std::wstring(kChaveEsquema) + L"\\shell\\open\\command";
  return {
      {kChaveEsquema, L"", L"URL:VEXA Zunto (ruvo)"},
      {kChaveEsquema, L"URL Protocol", L""},
      {comando, L"", L"\"" + exe + L"\" \"%1\""},
      {kChaveRemocao, L"DisplayName", L"VEXA Zunto \u2014 controle remoto (ruvo)"},
      {kChaveRemocao, L"Publisher", L"VEXA"},
      {kChaveRemocao, L"UninstallString", L"\"" + exe + L"\" --desinstalar"},
  };
}

std::vector<std::wstring> ChavesDesinstalar() { return {kChaveEsquema, kChaveRemocao}; }

std::wstring PastaDoPrograma() {
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n == 0) return kNomePasta;
  std::wstring v(n, L'\0');
  const DWORD m = GetEnvironmentVariableW(L"LOCALAPPDATA", v.data(), n);
  if (m == 0 || m >= n) return kNomePasta;
  v.resize(m);
  return Juntar(v, kNomePasta);
}

Erro CriarPastas(const std::wstring& pasta) {
  // Cada prefixo que termina numa barra, depois a pasta inteira; os que já
  // existem (a unidade, \\?\, o servidor de um caminho UNC) não contam.
  for (std::size_t i = 1; i <= pasta.size(); ++i) {
    if (i < pasta.size() && pasta[i] != L'\\' && pasta[i] != L'/') continue;
    const std::wstring parte = pasta.substr(0, i);
    if (CreateDirectoryW(parte.c_str(), nullptr)) continue;
    const DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS) continue;
    if (i < pasta.size()) continue;  // uma mãe que não se cria: a pasta diz
    const DWORD atributos = GetFileAttributesW(parte.c_str());
    if (atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return ErroDoWindows("criar a pasta " + Estreito(pasta), e);
  }
  return Erro();
}

void AnotarDiario(std::string_view texto) {
  const std::wstring pasta = PastaDoPrograma();
  if (CriarPastas(pasta)) return;
  Handle f(CreateFileW(Juntar(pasta, kNomeDiario).c_str(), FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  char quando[32];
  std::snprintf(quando, sizeof quando, "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  std::string linha = quando;
  linha.append(texto);
  linha.push_back('\n');
  // Uma escrita só: com FILE_APPEND_DATA cada linha vai inteira para o fim.
  DWORD escritos = 0;
  (void)WriteFile(f.get(), linha.data(), static_cast<DWORD>(linha.size()), &escritos, nullptr);
}

int Aviso(std::string_view texto, std::uint32_t estilo) {
  using CaixaW = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  static CaixaW caixa = nullptr;
  static std::once_flag uma;
  std::call_once(uma, [] {
    if (HMODULE u = LoadLibraryW(L"user32.dll")) {
      caixa = reinterpret_cast<CaixaW>(reinterpret_cast<void*>(GetProcAddress(u, "MessageBoxW")));
    }
  });
  if (caixa == nullptr) return 0;
  const auto largo = Largo(texto);
  return caixa(nullptr, largo ? largo->c_str() : nullptr, L"VEXA Zunto", estilo | MB_SETFOREGROUND);
}

Resultado<std::string> Instalar() {
  auto atual = ExecutavelEmUso();
  if (!atual) return atual.error();
  const std::wstring pasta = PastaDoPrograma();
  if (Erro e = CriarPastas(pasta)) return e;
  const std::wstring alvo = Juntar(pasta, kNomeExe);
  if (*atual != alvo) {
    if (Erro e = Copiar(*atual, alvo)) return e;
  }
  for (const ValorRegistro& v : ChavesInstalar(alvo)) {
    if (Erro e = GravarValor(v)) return e;
  }
  return Estreito(alvo);
}

void ApagarArvore(const std::wstring& chave) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, chave.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &k) ==
      ERROR_SUCCESS) {
    std::vector<std::wstring> filhas;
    {
      Chave aberta(k);
      wchar_t nome[256];  // nomes de chave têm no máximo 255 caracteres
      for (DWORD i = 0;; ++i) {
        DWORD n = 256;
        const LSTATUS rc = RegEnumKeyExW(k, i, nome, &n, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) break;
        filhas.emplace_back(nome, n);
      }
    }
    for (const auto& f : filhas) ApagarArvore(chave + L"\\" + f);
  }
  (void)RegDeleteKeyW(HKEY_CURRENT_USER, chave.c_str());
}

std::wstring LinhaDeRemocao(const std::wstring& cmd, const std::wstring& pasta) {
  // Mais de duas aspas depois de /c: o cmd tira só a primeira e a última e
  // executa o resto como está.
  return L"\"" + cmd + L"\" /c \"ping -n 3 127.0.0.1 >nul & rmdir /s /q \"" + pasta + L"\"\"";
}

namespace {

// O cmd da remoção, suspenso até a saída do processo. O job o mata se este
// processo acabar sem passar pela saída normal (sem ele, ficaria suspenso
// para sempre).
struct Remocao {
  HANDLE processo = nullptr;
  HANDLE linha = nullptr;
  HANDLE job = nullptr;
};

std::mutex muRemocoes;
std::vector<Remocao> remocoes;

// Na saída do processo: o job deixa de matar o cmd e o cmd roda. O atraso
// dos pings conta daqui, e o processo acaba logo em seguida.
void SoltarRemocoes() {
  std::lock_guard l(muRemocoes);
  for (const Remocao& r : remocoes) {
    if (r.job != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      (void)SetInformationJobObject(r.job, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    ResumeThread(r.linha);
    CloseHandle(r.linha);
    CloseHandle(r.processo);
    if (r.job != nullptr) CloseHandle(r.job);
  }
  remocoes.clear();
}

// Um job que mata o cmd quando o último handle dele fecha, isto é, quando
// este processo acaba; nada quando o Windows não o dá.
HANDLE JobQueMataAoFechar(HANDLE processo) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
      !AssignProcessToJobObject(job, processo)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

Erro Desinstalar() {
  for (const auto& c : ChavesDesinstalar()) ApagarArvore(c);
  const std::wstring cmd = CaminhoDoCmd();
  std::wstring linha = LinhaDeRemocao(cmd, PastaDoPrograma());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Rodando já, o cmd apagaria a pasta enquanto a caixa de despedida segura
  // o programa aberto, e o ruvo.exe em uso não se apaga: a pasta ficaria.
  if (!CreateProcessW(cmd.c_str(), linha.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    return ErroDoWindows("iniciar o cmd", GetLastError());
  }
  const HANDLE job = JobQueMataAoFechar(pi.hProcess);
  static std::once_flag registrar;
  std::call_once(registrar, [] { std::atexit(SoltarRemocoes); });
  std::lock_guard l(muRemocoes);
  remocoes.push_back({pi.hProcess, pi.hThread, job});
  return Erro();
}

bool InstanciaUnica() {
  SetLastError(ERROR_SUCCESS);
  (void)CreateMutexW(nullptr, TRUE, kNomeMutex);
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

void ConscienciaDeDPI() {
  using Contexto = BOOL(WINAPI*)(HANDLE);
  HMODULE u = LoadLibraryW(L"user32.dll");
  if (u == nullptr) return;
  auto f = reinterpret_cast<Contexto>(
      reinterpret_cast<void*>(GetProcAddress(u, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 é o valor -4.
  if (f != nullptr) (void)f(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

}  // namespace ruvo::windows
