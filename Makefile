# make test: installs what is missing, builds everything and runs every test.
# make run:  builds and starts the product's main job.
# make install:   builds and installs kova-recorder under $(PREFIX) (default
#                 /usr/local; DESTDIR is honoured), with its menu entry. The
#                 program is installed stripped; its debug information stays
#                 in the build tree's copy.
# make uninstall: removes what the last install wrote (install_manifest.txt;
#                 give the same DESTDIR).
# NO_DEPS=1 leaves out the step that installs missing packages (the install
# test gives it, so that no test ever reaches apt).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# Ninja schedules a clean build better than make (a test's sources compile
# while the libraries it links are still linking).
GENERATOR ?= $(if $(shell command -v ninja),-G Ninja)

DEPS := $(if $(NO_DEPS),,deps)

.PHONY: all deps configure build test run clean install uninstall

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/CMakeCache.txt: | $(DEPS)
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(DEPS) $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

# Only the program and its resources are built for an install.
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target kova-recorder kv_app_resources
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST="$(abspath $(BUILD))/install_manifest.txt" -P cmake/Uninstall.cmake

run: build
	bash scripts/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
