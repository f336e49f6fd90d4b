# The two everyday commands:
#   make run   - install what is missing, build, run the daemon on the simulated cloud
#   make test  - install what is missing, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
RUN_FLAGS ?= -no-browser

.PHONY: all deps build run test clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/cmd/halvora/halvora $(RUN_FLAGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD)

# The daemon's own launch agent, for the hint a second daemon prints.
AGENT_PLIST ?= $(HOME)/Library/LaunchAgents/com.halvora.daemon.plist
.PHONY: agent-stop agent-start
agent-stop:
	launchctl unload $(AGENT_PLIST)

agent-start:
	launchctl load $(AGENT_PLIST)
