# Porta fina para os comandos do README.
.PHONY: test teste-windows bench demo deps dev asan windows format clean

deps:
	./scripts/dependencias

dev: deps
	cmake --preset dev
	cmake --build --preset dev

# A suíte inteira roda uma vez, sob ASan/UBSan; sob TSan, as bibliotecas com
# threads (RtpHistory não tem nenhuma e é lenta lá).
TSAN_ALVOS = base_test rtc_test roomclient_test ruvo_comum_test ruvo_fotos_test \
             ruvo_video_test ruvo_sessao_test ruvo_ligacao_test
TSAN_ROTULOS = ^(base|rtc|roomclient|ruvo_comum|ruvo_fotos|ruvo_video|ruvo_sessao|ruvo_ligacao)$$

test: deps
	node --test bancada/test/
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset tsan
	cmake --build --preset tsan --target $(TSAN_ALVOS)
	ctest --preset tsan -L '$(TSAN_ROTULOS)' -E 'RtpHistory'
	$(MAKE) --no-print-directory teste-windows

# O Windows: as bibliotecas cruzadas (guardadas entre rodadas), o ruvo.exe e
# os testes de unidade num build -O1 em lotes; as suítes rodam no Wine sob um
# Xvfb próprio, e a caixa-preta usa o ruvo.exe e o janelas.exe.
teste-windows: deps
	./scripts/windows/bibliotecas > /dev/null
	cmake --preset windows-teste
	cmake --build --preset windows-teste
	./scripts/windows/testes-wine build/windows-teste
	RUVO_WINDOWS_BUILD=build/windows-teste node --test bancada/windows/

bench: deps
	cmake --preset release
	cmake --build --preset release --target ruvo_bench
	./build/release/benchmarks/ruvo_bench
	cmake --preset demo
	cmake --build --preset demo
	node bancada/medidas.mjs --agente build/demo/ruvo/cmd/ruvo/ruvo

# Bancada inteira em 127.0.0.1 (sala, Zunto na porta 47613, celular), o
# programa na área virtual aberto pelo link e uma ajuda curta roteirizada.
demo: deps
	cmake --preset demo
	cmake --build --preset demo
	node bancada/demo.mjs --agente build/demo/ruvo/cmd/ruvo/ruvo --checar-pagina

# O programa do Windows: um ruvo.exe estático (MinGW-w64), com as bibliotecas
# compiladas a partir dos pacotes-fonte do Debian num prefixo guardado entre
# rodadas. O endereço do Zunto: cmake --preset windows -DRUVO_ZUNTO=https://...
windows: deps
	./scripts/windows/bibliotecas > /dev/null
	cmake --preset windows
	cmake --build --preset windows

format:
	find base roomclient rtc ruvo benchmarks -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
