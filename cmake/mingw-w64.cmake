# Toolchain do build para Windows: MinGW-w64 do Debian (x86_64, threads posix,
# GCC 12), com um .exe estático e as bibliotecas vindas só do prefixo que
# scripts/windows/bibliotecas preenche.
#
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DRUVO_MINGW_PREFIX="$(scripts/windows/bibliotecas | tail -n1)"

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_ruvo_alvo x86_64-w64-mingw32)
# As variantes -posix usam winpthreads: std::thread, std::mutex e companhia
# existem (as -win32 do GCC 12 não têm).
set(CMAKE_C_COMPILER ${_ruvo_alvo}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ruvo_alvo}-g++-posix)
set(CMAKE_RC_COMPILER ${_ruvo_alvo}-windres)

# O prefixo vem do cache; sem ele, o mesmo padrão do script que o constrói.
if(NOT RUVO_MINGW_PREFIX)
  if(DEFINED ENV{RUVO_MINGW_PREFIX} AND NOT "$ENV{RUVO_MINGW_PREFIX}" STREQUAL "")
    set(_ruvo_prefixo "$ENV{RUVO_MINGW_PREFIX}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_ruvo_prefixo "$ENV{XDG_CACHE_HOME}/ruvo/mingw")
  else()
    set(_ruvo_prefixo "$ENV{HOME}/.cache/ruvo/mingw")
  endif()
  set(RUVO_MINGW_PREFIX "${_ruvo_prefixo}" CACHE PATH
      "Prefixo com as bibliotecas compiladas para MinGW-w64 (scripts/windows/bibliotecas)")
endif()
if(NOT IS_DIRECTORY "${RUVO_MINGW_PREFIX}/lib")
  message(FATAL_ERROR "RUVO_MINGW_PREFIX=${RUVO_MINGW_PREFIX} não tem as bibliotecas: "
                      "rode scripts/windows/bibliotecas")
endif()
# Os try_compile relêem este arquivo num projeto novo, sem o cache de fora.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RUVO_MINGW_PREFIX)

# Bibliotecas, cabeçalhos e pacotes só dentro do prefixo; programas (protoc,
# nasm, pkg-config) só do sistema.
set(CMAKE_FIND_ROOT_PATH "${RUVO_MINGW_PREFIX}")
set(CMAKE_PREFIX_PATH "${RUVO_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config lê só os .pc do prefixo, nunca os do sistema, e em modo estático
# (Libs.private e Requires.private entram na linha de ligação).
set(ENV{PKG_CONFIG_LIBDIR} "${RUVO_MINGW_PREFIX}/lib/pkgconfig:${RUVO_MINGW_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH FALSE)
set(PKG_CONFIG_ARGN "--static" CACHE STRING "Argumentos para o pkg-config")

# Exceções escolhidas: bibliotecas só de cabeçalhos do sistema (Boost e
# nlohmann/json), vistas por uma pasta do prefixo que só liga essas duas
# (pôr /usr/include no caminho traria os cabeçalhos do Linux junto).
set(_ruvo_hospedeiro "${RUVO_MINGW_PREFIX}/hospedeiro")
if(IS_DIRECTORY "${_ruvo_hospedeiro}/include/boost")
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_INCLUDE_DIR "${_ruvo_hospedeiro}/include" CACHE PATH "Boost (só cabeçalhos, do sistema)")
endif()
if(EXISTS "${_ruvo_hospedeiro}/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake")
  set(nlohmann_json_DIR "${_ruvo_hospedeiro}/share/cmake/nlohmann_json" CACHE PATH
      "nlohmann/json (só cabeçalhos, do sistema)")
endif()

# OpenSSL estático: FindOpenSSL acrescenta ws2_32 e crypt32 aos alvos.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${RUVO_MINGW_PREFIX}")

# Um .exe que só depende de DLLs do Windows: sem libstdc++, libgcc nem
# libwinpthread ao lado.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(BUILD_SHARED_LIBS OFF CACHE BOOL "Bibliotecas compartilhadas")

# Testes e descoberta do GoogleTest rodam os .exe no Wine, quando há.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(_ruvo_wine wine)
  if(_ruvo_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR "/usr/bin/env;WINEDEBUG=-all;${_ruvo_wine}" CACHE STRING
        "Roda os .exe do alvo no Linux")
  endif()
endif()
