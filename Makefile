# Porta fina para os comandos do README.
.PHONY: test bench demo deps dev asan format clean

deps:
	./scripts/dependencias

dev: deps
	cmake --preset dev
	cmake --build --preset dev

test: dev
	ctest --preset dev
	node --test bancada/test/
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset tsan
	cmake --build --preset tsan --target ruvo_test roomclient_test
	ctest --preset tsan -R 'Sessao|TextoMonitor|Canal|RoomTest|SignalTransport'

bench: deps
	cmake --preset release
	cmake --build --preset release --target ruvo_bench
	./build/release/benchmarks/ruvo_bench

demo:
	@echo "make demo chega com a entrada na sala; por enquanto não há demonstração."

format:
	find base roomclient rtc ruvo benchmarks -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
