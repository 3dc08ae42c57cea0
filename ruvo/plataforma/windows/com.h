// O pouco de COM que a captura e o compressor usam: soltar uma referência e
// segurá-la até o fim do escopo.
#pragma once

#include <windows.h>

#include <cstdint>

namespace ruvo::windows {

// Release se houver objeto, e a referência fica vazia.
template <class T>
void soltar(T*& o) {
  if (o != nullptr) {
    o->Release();
    o = nullptr;
  }
}

// Solta na saída do escopo; sem cópia, para não soltar duas vezes.
template <class T>
struct Solto {
  T* p = nullptr;
  Solto() = default;
  explicit Solto(T* o) : p(o) {}
  Solto(const Solto&) = delete;
  Solto& operator=(const Solto&) = delete;
  ~Solto() { soltar(p); }
};

// O HRESULT como os 32 bits sem sinal de erroHR.
inline std::uint32_t hr32(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

}  // namespace ruvo::windows
