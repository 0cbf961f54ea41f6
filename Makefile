# make run:  set up, build the release configuration, start the console in a dry run.
# make windows: cross-build quillory.exe and quillory.com for Windows (build/windows-release/app).
# make test: set up, build the debug configuration with AddressSanitizer and
#            UndefinedBehaviorSanitizer, run the whole suite, then the Windows leg
#            (cross-built with MinGW-w64, run under Wine), then the fuzz targets.

JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
WINDOWS_DIR := build/windows-release
CMAKE_FLAGS := -G Ninja -Wno-dev

.PHONY: setup build-debug build-release test test-windows windows run fuzz bench clean

setup:
	@bash scripts/setup.sh

build-debug: setup
	@cmake -S . -B $(DEBUG_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQUILLORY_SANITIZE=ON -DQUILLORY_BENCH=OFF >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

build-release: setup
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DQUILLORY_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

test: build-debug
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(DEBUG_DIR) --output-on-failure -j $(JOBS) --timeout 300
	@JOBS=$(JOBS) bash scripts/windows-test.sh
	@JOBS=$(JOBS) bash scripts/fuzz.sh

# quillory.exe and its console twin quillory.com, optimised and stripped,
# cross-built with MinGW-w64; neither may need MinGW's runtime DLLs (the
# toolchain links them statically).
windows: setup
	@deps=$$(bash scripts/windows-deps.sh build/windows-deps) && \
	  cmake -S . -B $(WINDOWS_DIR) $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DQUILLORY_WINDOWS_DEPS="$$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s \
	    -DQUILLORY_TESTS=OFF -DQUILLORY_BENCH=OFF >/dev/null && \
	  cmake --build $(WINDOWS_DIR) -j $(JOBS) --target quillory quillory_console && \
	  for program in quillory.exe quillory.com; do \
	    { ! x86_64-w64-mingw32-objdump -p $(WINDOWS_DIR)/app/$$program | grep -i 'DLL Name: lib'; } || exit 1; \
	    echo "$$program: $(WINDOWS_DIR)/app/$$program"; \
	  done

# Only the Windows leg of `make test`.
test-windows: setup
	@JOBS=$(JOBS) bash scripts/windows-test.sh

fuzz: setup
	@JOBS=$(JOBS) bash scripts/fuzz.sh

# The pen path against its floors needs a network namespace of its own (root).
bench: build-release
	@for b in $(RELEASE_DIR)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done
	@python3 bench/server/pen_path.py --quillory $(RELEASE_DIR)/app/quillory \
	  --floor $(RELEASE_DIR)/bench/server/pen_floor \
	  --simdevice $(RELEASE_DIR)/tools/simdevice_cli/quillory_simdevice_cli

run: build-release
	@./$(RELEASE_DIR)/app/quillory --dry-run console

clean:
	rm -rf build
