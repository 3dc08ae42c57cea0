#include "ruvo/plataforma/windows/compressor_mf.h"

// initguid.h primeiro: os GUIDs do Media Foundation usados aqui ganham
// definição nesta unidade (sem mfuuid.lib).
#include <initguid.h>

#include <windows.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <strmif.h>

#include <cstring>

#include "ruvo/plataforma/windows/com.h"
#include "ruvo/plataforma/windows/sistema.h"
#include "ruvo/tela/captura.h"

namespace ruvo::windows {

namespace {

// As funções das DLLs, pelo nome, carregadas uma vez.
struct FuncoesMF {
  HRESULT(WINAPI* CoInitializeEx)(void*, DWORD) = nullptr;
  void(WINAPI* CoTaskMemFree)(void*) = nullptr;
  HRESULT(WINAPI* MFStartup)(ULONG, DWORD) = nullptr;
  HRESULT(WINAPI* MFTEnumEx)
  (GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*, IMFActivate***,
   UINT32*) = nullptr;
  HRESULT(WINAPI* MFCreateMediaType)(IMFMediaType**) = nullptr;
  HRESULT(WINAPI* MFCreateMemoryBuffer)(DWORD, IMFMediaBuffer**) = nullptr;
  HRESULT(WINAPI* MFCreateSample)(IMFSample**) = nullptr;
};

template <class F>
void carregar(HMODULE m, const char* nome, F& f) {
  if (m != nullptr) f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, nome)));
}

const FuncoesMF& mf() {
  static const FuncoesMF f = [] {
    FuncoesMF r;
    const HMODULE ole = LoadLibraryW(L"ole32.dll");
    const HMODULE plat = LoadLibraryW(L"mfplat.dll");
    carregar(ole, "CoInitializeEx", r.CoInitializeEx);
    carregar(ole, "CoTaskMemFree", r.CoTaskMemFree);
    carregar(plat, "MFStartup", r.MFStartup);
    carregar(plat, "MFTEnumEx", r.MFTEnumEx);
    carregar(plat, "MFCreateMediaType", r.MFCreateMediaType);
    carregar(plat, "MFCreateMemoryBuffer", r.MFCreateMemoryBuffer);
    carregar(plat, "MFCreateSample", r.MFCreateSample);
    return r;
  }();
  return f;
}

// IID_ICodecAPI: os cabeçalhos do MinGW declaram a interface sem o GUID.
constexpr GUID kIIDCodecAPI{
    0x901DB4C7, 0x31CE, 0x41A2, {0x85, 0xDC, 0x8F, 0xA0, 0xBF, 0x41, 0xB8, 0xDA}};

// Sem a DLL ou a função, a chamada falha como uma função que não existe.
constexpr HRESULT kSemFuncao = static_cast<HRESULT>(0x8007007F);  // ERROR_PROC_NOT_FOUND

Erro mfIniciar() {
  const FuncoesMF& f = mf();
  if (f.CoInitializeEx != nullptr) (void)f.CoInitializeEx(nullptr, 0);  // COINIT_MULTITHREADED
  const HRESULT hr = f.MFStartup != nullptr ? f.MFStartup(0x20070, 0) : kSemFuncao;
  if (FAILED(hr)) return erroHR("MFStartup", hr32(hr));
  return Erro();
}

struct Candidatos {
  std::vector<CandidatoMFT> lista;
  std::vector<IMFActivate*> ativacoes;
};

Candidatos candidatosMF() {
  const FuncoesMF& f = mf();
  Candidatos c;
  if (f.MFTEnumEx == nullptr) return c;
  const MFT_REGISTER_TYPE_INFO entrada{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO saida{MFMediaType_Video, MFVideoFormat_H264};
  for (const auto& [flags, placa] : {std::pair<UINT32, bool>{0x44, true}, {0x41, false}}) {
    IMFActivate** arr = nullptr;
    UINT32 n = 0;
    const HRESULT hr = f.MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &entrada, &saida, &arr, &n);
    if (FAILED(hr) || arr == nullptr) continue;
    for (UINT32 i = 0; i < n; ++i) {
      std::string nomeMFT = "(sem nome)";
      wchar_t* w = nullptr;
      UINT32 len = 0;
      if (SUCCEEDED(arr[i]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &w, &len)) &&
          w != nullptr) {
        if (len > 0) nomeMFT = Estreito(std::wstring_view(w, len));
        if (f.CoTaskMemFree != nullptr) f.CoTaskMemFree(w);
      }
      c.lista.push_back({nomeMFT, placa, placa, static_cast<int>(c.ativacoes.size())});
      c.ativacoes.push_back(arr[i]);
    }
    if (f.CoTaskMemFree != nullptr) f.CoTaskMemFree(arr);
  }
  return c;
}

Resultado<IMFMediaType*> tipoDeMidia(int l, int a, bool saida, const GUID& subtipo) {
  const FuncoesMF& f = mf();
  IMFMediaType* t = nullptr;
  const HRESULT hc = f.MFCreateMediaType != nullptr ? f.MFCreateMediaType(&t) : kSemFuncao;
  if (FAILED(hc) || t == nullptr) return erroHR("MFCreateMediaType", hr32(hc));
  const auto par = [](UINT32 alto, UINT32 baixo) { return (UINT64{alto} << 32) | baixo; };
  HRESULT hrs[] = {
      t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video),
      t->SetGUID(MF_MT_SUBTYPE, subtipo),
      t->SetUINT64(MF_MT_FRAME_SIZE, par(static_cast<UINT32>(l), static_cast<UINT32>(a))),
      t->SetUINT64(MF_MT_FRAME_RATE, par(30, 1)),
      t->SetUINT32(MF_MT_INTERLACE_MODE, 2),
      t->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, par(1, 1)),
      saida ? t->SetUINT32(MF_MT_AVG_BITRATE, 4000000) : S_OK,
      saida ? t->SetUINT32(MF_MT_MPEG2_PROFILE, 66) : S_OK,
  };
  for (const HRESULT hr : hrs) {
    if (FAILED(hr)) {
      t->Release();
      return erroHR("IMFMediaType.Set*", hr32(hr));
    }
  }
  // A cor vai dita, como no compressor das outras máquinas: BT.601 de faixa
  // de estúdio (a de ParaNV12). Sem isso um navegador mostra como BT.709.
  // O codificador pode não levar isso ao fluxo; recusado, segue sem.
  (void)t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
  (void)t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
  (void)t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_SMPTE170M);
  (void)t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
  return t;
}

Resultado<IMFSample*> amostraNV12(const base::Bytes& nv12, Duracao t) {
  const FuncoesMF& f = mf();
  Solto<IMFMediaBuffer> buf;
  const DWORD n = static_cast<DWORD>(nv12.size());
  HRESULT hr = f.MFCreateMemoryBuffer != nullptr ? f.MFCreateMemoryBuffer(n, &buf.p) : kSemFuncao;
  if (FAILED(hr) || buf.p == nullptr) return erroHR("MFCreateMemoryBuffer", hr32(hr));
  BYTE* p = nullptr;
  DWORD max = 0;
  hr = buf.p->Lock(&p, &max, nullptr);
  if (FAILED(hr) || p == nullptr || max < n) {
    if (SUCCEEDED(hr)) buf.p->Unlock();
    return erroHR("IMFMediaBuffer.Lock", hr32(hr));
  }
  std::memcpy(p, nv12.data(), n);
  buf.p->Unlock();
  buf.p->SetCurrentLength(n);
  IMFSample* s = nullptr;
  hr = f.MFCreateSample != nullptr ? f.MFCreateSample(&s) : kSemFuncao;
  if (FAILED(hr) || s == nullptr) return erroHR("MFCreateSample", hr32(hr));
  s->AddBuffer(buf.p);
  s->SetSampleTime(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count() / 100);
  s->SetSampleDuration(333333);
  return s;
}

}  // namespace

CompressorMF::~CompressorMF() { soltarLocked(); }

void CompressorMF::soltarLocked() {
  soltar(codec);
  soltar(tf);
}

void CompressorMF::Fechar() {
  std::lock_guard trava(mu);
  fechado = true;
  soltarLocked();
}

std::string CompressorMF::Nome() {
  std::lock_guard trava(mu);
  return nome;
}

void CompressorMF::PedirChave() {
  std::lock_guard trava(mu);
  pedida = true;
}

long CompressorMF::valorLocked(const void* propriedade, unsigned short tipo, std::uint64_t v) {
  if (codec == nullptr) return static_cast<long>(E_NOTIMPL);
  VARIANT var;
  std::memset(&var, 0, sizeof var);
  // O tipo nos primeiros 16 bits e o valor nos 8 bytes a partir do 8.
  std::memcpy(&var, &tipo, sizeof tipo);
  std::memcpy(reinterpret_cast<unsigned char*>(&var) + 8, &v, sizeof v);
  return codec->SetValue(static_cast<const GUID*>(propriedade), &var);
}

Erro CompressorMF::prepararLocked(IMFActivate* ativacao, std::vector<std::string>& linhas) {
  IMFTransform* t = nullptr;
  HRESULT hr = ativacao->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&t));
  if (FAILED(hr) || t == nullptr) return erroHR("ActivateObject", hr32(hr));
  auto saida = tipoDeMidia(L, A, true, MFVideoFormat_H264);
  if (!saida) {
    t->Release();
    return saida.error();
  }
  Solto<IMFMediaType> tipoSaida(*saida);
  hr = t->SetOutputType(0, tipoSaida.p, 0);
  if (FAILED(hr)) {
    t->Release();
    return erroHR("SetOutputType", hr32(hr));
  }
  auto entrada = tipoDeMidia(L, A, false, MFVideoFormat_NV12);
  if (!entrada) {
    t->Release();
    return entrada.error();
  }
  Solto<IMFMediaType> tipoEntrada(*entrada);
  hr = t->SetInputType(0, tipoEntrada.p, 0);
  if (FAILED(hr)) {
    t->Release();
    return erroHR("SetInputType", hr32(hr));
  }
  tf = t;
  if (FAILED(tf->QueryInterface(kIIDCodecAPI, reinterpret_cast<void**>(&codec))) ||
      codec == nullptr) {
    codec = nullptr;
    linhas.emplace_back("compressor sem ICodecAPI: o pedido de quadro-chave não vai funcionar");
  } else {
    if (FAILED(valorLocked(&CODECAPI_AVLowLatencyMode, VT_BOOL, 0xFFFF))) {
      linhas.emplace_back("compressor: modo de baixa latência recusado (segue sem ele)");
    }
    (void)valorLocked(&CODECAPI_AVEncMPVGOPSize, VT_UI4, 30);
  }
  (void)tf->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  (void)tf->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  return Erro();
}

Erro CompressorMF::abrirLocked(std::vector<std::string>& linhas) {
  if (Erro e = mfIniciar()) return e;
  if (L <= 0 || A <= 0 || L % 2 != 0 || A % 2 != 0) return ErrCompressorTamanho;
  Candidatos c = candidatosMF();
  EscolhaMFT escolha =
      EscolherMFT(c.lista, tentativaSincrona([&](int indice) {
                    return prepararLocked(c.ativacoes[static_cast<std::size_t>(indice)], linhas);
                  }));
  // As linhas da escolha vêm antes das de preparar, que só aparecem para o
  // escolhido: junta na ordem em que aconteceram.
  std::vector<std::string> todas = std::move(escolha.Linhas);
  if (!linhas.empty()) {
    todas.insert(todas.end() - (escolha.Err ? 0 : 1), linhas.begin(), linhas.end());
  }
  linhas = std::move(todas);
  for (IMFActivate* a : c.ativacoes) a->Release();
  if (escolha.Err) return escolha.Err;
  nome = escolha.Escolhido.Nome;
  return Erro();
}

Resultado<base::Bytes> CompressorMF::tirarSaidaLocked(bool chave) {
  const FuncoesMF& f = mf();
  MFT_OUTPUT_STREAM_INFO info{};
  HRESULT hr = tf->GetOutputStreamInfo(0, &info);
  if (FAILED(hr)) return erroHR("GetOutputStreamInfo", hr32(hr));
  Solto<IMFSample> oferecida;
  if ((info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
    Solto<IMFMediaBuffer> buf;
    const DWORD n = std::max<DWORD>(info.cbSize, 1 << 20);
    hr = f.MFCreateMemoryBuffer != nullptr ? f.MFCreateMemoryBuffer(n, &buf.p) : kSemFuncao;
    if (FAILED(hr) || buf.p == nullptr) return erroHR("MFCreateMemoryBuffer(saída)", hr32(hr));
    hr = f.MFCreateSample != nullptr ? f.MFCreateSample(&oferecida.p) : kSemFuncao;
    if (FAILED(hr) || oferecida.p == nullptr) return erroHR("MFCreateSample(saída)", hr32(hr));
    oferecida.p->AddBuffer(buf.p);
  }
  MFT_OUTPUT_DATA_BUFFER out{};
  out.dwStreamID = 0;
  out.pSample = oferecida.p;
  DWORD status = 0;
  hr = tf->ProcessOutput(0, 1, &out, &status);
  if (out.pEvents != nullptr) out.pEvents->Release();
  // A amostra do próprio codificador passa a ser nossa.
  Solto<IMFSample> propria;
  if (out.pSample != nullptr && out.pSample != oferecida.p) propria.p = out.pSample;
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return base::Bytes{};
  if (FAILED(hr)) return erroHR("ProcessOutput", hr32(hr));
  IMFSample* s = out.pSample;
  Solto<IMFMediaBuffer> contiguo;
  hr = s != nullptr ? s->ConvertToContiguousBuffer(&contiguo.p) : E_POINTER;
  if (FAILED(hr) || contiguo.p == nullptr) return erroHR("ConvertToContiguousBuffer", hr32(hr));
  BYTE* p = nullptr;
  DWORD atual = 0;
  hr = contiguo.p->Lock(&p, nullptr, &atual);
  if (FAILED(hr) || p == nullptr) {
    if (SUCCEEDED(hr)) contiguo.p->Unlock();
    return erroHR("IMFMediaBuffer.Lock(saída)", hr32(hr));
  }
  base::Bytes bytes(p, p + atual);
  contiguo.p->Unlock();
  if (Erro e = ConferirSaidaH264(bytes, chave)) return e;
  return bytes;
}

Resultado<base::Bytes> CompressorMF::Comprimir(const Imagem& imagem, Duracao t) {
  std::vector<std::string> linhas;
  Resultado<base::Bytes> r = [&]() -> Resultado<base::Bytes> {
    std::lock_guard trava(mu);
    if (fechado) return ErrCompressorFechado;
    if (!iniciado) {
      iniciado = true;
      if (Erro e = abrirLocked(linhas)) {
        fechado = true;
        soltarLocked();
        return e;
      }
    }
    auto nv12 = ParaNV12(imagem);
    if (!nv12) return nv12.error();
    bool chave = false;
    if (pedida) {
      pedida = false;
      if (SUCCEEDED(valorLocked(&CODECAPI_AVEncVideoForceKeyFrame, VT_UI4, 1))) {
        chave = true;
      } else {
        linhas.emplace_back(LinhaChaveRecusada);
      }
    }
    auto amostra = amostraNV12(*nv12, t);
    if (!amostra) return amostra.error();
    Solto<IMFSample> s(*amostra);
    HRESULT hr = tf->ProcessInput(0, s.p, 0);
    if (hr == MF_E_NOTACCEPTING) {
      auto antes = tirarSaidaLocked(chave);
      if (!antes || !antes->empty()) return antes;
      hr = tf->ProcessInput(0, s.p, 0);
    }
    if (FAILED(hr)) return erroHR("ProcessInput", hr32(hr));
    return tirarSaidaLocked(chave);
  }();
  // O diário fora do lock.
  if (Diario) {
    for (const auto& l : linhas) Diario(l);
  }
  return r;
}

}  // namespace ruvo::windows
