#include "ruvo/video/compressor_openh264.h"

#include <wels/codec_api.h>

#include <cstring>

namespace ruvo {

namespace {

Erro erroOpenH264(std::string_view passo, long codigo) {
  return Erro::Wrap(
      "compressor: OpenH264 " + std::string(passo) + " falhou (" + std::to_string(codigo) + ")",
      ErrOpenH264);
}

}  // namespace

std::shared_ptr<CompressorOpenH264> NovoCompressorOpenH264(
    int l, int a, std::function<void(std::string_view)> diario) {
  auto c = std::make_shared<CompressorOpenH264>();
  c->L = l;
  c->A = a;
  c->Diario = std::move(diario);
  return c;
}

CompressorOpenH264::~CompressorOpenH264() { soltarLocked(); }

void CompressorOpenH264::soltarLocked() {
  if (enc == nullptr) return;
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  enc = nullptr;
}

Resultado<base::Bytes> CompressorOpenH264::Comprimir(const Imagem& imagem, Duracao t) {
  std::vector<std::string> linhas;
  Resultado<base::Bytes> r = [&] {
    std::lock_guard l(mu);
    return comprimirLocked(imagem, t, linhas);
  }();
  // O diário é chamado fora do lock.
  if (Diario) {
    for (const auto& s : linhas) Diario(s);
  }
  return r;
}

Resultado<base::Bytes> CompressorOpenH264::comprimirLocked(const Imagem& imagem, Duracao t,
                                                           std::vector<std::string>& linhas) {
  if (fechado) return ErrCompressorFechado;
  if (!iniciado) {
    iniciado = true;
    if (Erro e = abrirLocked(linhas)) {
      // Um compressor que não abriu fica fechado.
      fechado = true;
      soltarLocked();
      return e;
    }
  }
  if (Erro e = conferirParaYUV(imagem.get())) return e;
  if (imagem->L != L || imagem->A != A) {
    return Erro::Wrap("compressor: imagem " + std::to_string(imagem->L) + "x" +
                          std::to_string(imagem->A) + " num compressor de " + std::to_string(L) +
                          "x" + std::to_string(A),
                      ErrCompressorOutroTamanho);
  }
  const bool mesma = ultima.lock() == imagem;
  if (mesma && !chaveDevida && !pedida.load() && ++repetidas < RepeticaoParada) {
    return base::Bytes{};
  }
  repetidas = 0;
  const std::size_t n = static_cast<std::size_t>(L) * static_cast<std::size_t>(A);
  std::uint8_t* y = yuv.data();
  std::uint8_t* u = y + n;
  std::uint8_t* v = u + n / 4;
  if (!mesma) {
    paraYUV(*imagem, y, u, v, false);
    ultima = imagem;
  }

  if (pedida.exchange(false)) {
    // Como no Windows: o pedido vai uma vez; recusado, não se espera chave.
    if (enc->ForceIntraFrame(true) == 0) {
      chaveDevida = true;
    } else {
      linhas.emplace_back(LinhaChaveRecusada);
    }
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = L;
  pic.iPicHeight = A;
  pic.iStride[0] = L;
  pic.iStride[1] = pic.iStride[2] = L / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  pic.uiTimeStamp = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (const int rc = enc->EncodeFrame(&pic, &info); rc != cmResultSuccess) {
    return erroOpenH264("EncodeFrame", rc);
  }
  // Quadro pulado: nada desta vez; uma chave devida continua devida, porque o
  // codificador guarda o pedido para o próximo quadro que sair.
  if (info.eFrameType == videoFrameTypeSkip || info.iFrameSizeInBytes <= 0) return base::Bytes{};

  base::Bytes out;
  out.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes));
  for (int k = 0; k < info.iLayerNum; ++k) {
    const SLayerBSInfo& camada = info.sLayerInfo[k];
    std::size_t tam = 0;
    for (int j = 0; j < camada.iNalCount; ++j) {
      tam += static_cast<std::size_t>(camada.pNalLengthInByte[j]);
    }
    out.insert(out.end(), camada.pBsBuf, camada.pBsBuf + tam);
  }
  const bool chave = chaveDevida;
  chaveDevida = false;
  if (Erro e = ConferirSaidaH264(out, chave)) return e;
  return out;
}

Erro CompressorOpenH264::abrirLocked(std::vector<std::string>& linhas) {
  if (L <= 0 || A <= 0 || L % 2 != 0 || A % 2 != 0) return ErrCompressorTamanho;
  // Um só candidato, escolhido pelas mesmas regras (e linhas de diário) do
  // Windows.
  const std::vector<CandidatoMFT> candidatos{{"OpenH264", false, false, 0}};
  EscolhaMFT escolha =
      EscolherMFT(candidatos, [this](const CandidatoMFT&) { return prepararLocked(); });
  for (auto& s : escolha.Linhas) linhas.push_back(std::move(s));
  if (escolha.Err) return escolha.Err;
  nome = escolha.Escolhido.Nome;
  return Erro();
}

Erro CompressorOpenH264::prepararLocked() {
  if (const int rc = WelsCreateSVCEncoder(&enc); rc != 0 || enc == nullptr) {
    enc = nullptr;
    return erroOpenH264("WelsCreateSVCEncoder", rc);
  }
  int quieto = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quieto);

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  if (const int rc = enc->GetDefaultParams(&p); rc != 0) {
    soltarLocked();
    return erroOpenH264("GetDefaultParams", rc);
  }
  // O modo de câmera, como o codificador do Windows: o de tela gasta o dobro
  // de memória (42 MB contra 21 MB em 1920×1080) e 15 ms por quadro parado.
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = L;
  p.iPicHeight = A;
  p.iTargetBitrate = BitsPorSegundo;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = QuadrosPorSegundo;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = PeriodoIntra;
  // SPS e PPS de identificador fixo, repetidos em todo IDR: quem entra no
  // meio decodifica a partir de qualquer chave.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableSSEI = false;
  p.bSimulcastAVC = false;
  p.iPaddingFlag = 0;
  p.iEntropyCodingModeFlag = 0;  // CAVLC: Baseline
  // Um quadro por entrada: sem pular quadros por taxa.
  p.bEnableFrameSkip = false;
  p.bEnableLongTermReference = false;
  p.iNumRefFrame = 1;
  p.iMultipleThreadIdc = 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  SSpatialLayerConfig& c = p.sSpatialLayers[0];
  c.iVideoWidth = L;
  c.iVideoHeight = A;
  c.fFrameRate = QuadrosPorSegundo;
  c.iSpatialBitrate = BitsPorSegundo;
  c.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  c.uiProfileIdc = PRO_BASELINE;
  c.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // A cor vai dita no SPS: BT.601 de faixa de estúdio, a de paraYUV. Sem
  // isso o Chromium mostra como BT.709 (vermelho 200,40,60 vira 215,57,63).
  c.bVideoSignalTypePresent = true;
  c.uiVideoFormat = VF_UNDEF;
  c.bFullRange = false;
  c.bColorDescriptionPresent = true;
  c.uiColorPrimaries = CP_SMPTE170M;
  c.uiTransferCharacteristics = TRC_SMPTE170M;
  c.uiColorMatrix = CM_SMPTE170M;
  if (const int rc = enc->InitializeExt(&p); rc != 0) {
    soltarLocked();
    return erroOpenH264("InitializeExt", rc);
  }
  int formato = videoFormatI420;
  if (const int rc = enc->SetOption(ENCODER_OPTION_DATAFORMAT, &formato); rc != 0) {
    soltarLocked();
    return erroOpenH264("SetOption(DATAFORMAT)", rc);
  }
  const std::size_t n = static_cast<std::size_t>(L) * static_cast<std::size_t>(A);
  yuv.assign(n + n / 2, 0);
  return Erro();
}

void CompressorOpenH264::Fechar() {
  std::lock_guard l(mu);
  fechado = true;
  soltarLocked();
  yuv = base::Bytes();
  ultima.reset();
}

std::string CompressorOpenH264::Nome() {
  std::lock_guard l(mu);
  return nome;
}

void CompressorOpenH264::PedirChave() { pedida.store(true); }

}  // namespace ruvo
