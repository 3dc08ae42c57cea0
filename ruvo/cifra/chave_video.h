// Chave do quadro de vídeo: dois passos de HKDF-SHA-256 a partir da K do
// passe. O primeiro, com rótulos próprios, dá o material; o segundo é a
// derivação padrão do cifrador de quadros do LiveKit, para que a chave
// entregue crua ao cliente da sala seja a mesma a que o celular chega a
// partir do material. Cálculo puro: não guarda nem registra nada.
#pragma once

#include "base/bytes.h"
#include "base/secret.h"
#include "ruvo/comum/erro.h"

namespace ruvo {

inline const Erro ErrChaveVideoK = Erro::New("chave de vídeo: a K precisa ter 32 bytes");
inline const Erro ErrChaveVideoMaterialPedaco =
    Erro::New("chave de vídeo: o material saiu igual a um pedaço da K");
inline const Erro ErrChaveVideoMaterialTamanho =
    Erro::New("chave de vídeo: o material precisa ter 16 bytes");
inline const Erro ErrChaveVideoQuadroPedaco =
    Erro::New("chave de vídeo: a chave do quadro saiu igual a um pedaço da K");
// Falha do próprio HKDF (OpenSSL), que não tem erro com identidade.
inline const Erro ErrChaveVideoHKDF = Erro::New("chave de vídeo: HKDF falhou");

// Os 16 bytes de material a partir da K (32 bytes).
Resultado<base::SecretBytes> MaterialVideo(base::ByteView k);

// A chave AES-128 do quadro a partir do material (16 bytes).
Resultado<base::SecretBytes> ChaveQuadro(base::ByteView material);

// MaterialVideo seguido de ChaveQuadro, recusando chave igual a pedaço da K.
Resultado<base::SecretBytes> ChaveQuadroDaK(base::ByteView k);

// Verdadeiro quando x é igual a algum trecho contíguo da K; tempo constante.
bool pedacoDaK(base::ByteView x, base::ByteView k);

}  // namespace ruvo
