# The two everyday commands:
#   make run   - install what is missing, build, run the daemon on the simulated cloud
#   make test  - install what is missing, build, run every test
BUILD ?= build
JOBS ?= $(shell nproc)
RUN_FLAGS ?= -no-browser

# The concurrency-heavy packages' tests run again under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of their own.
SAN_BUILD ?= build-sanitize
SAN_TESTS = internal/base/base_test internal/events/events_test internal/cmdrun/cmdrun_test \
  internal/nfs3/nfs3_server_test internal/nfs3/nfs3_unit_test internal/nfs3/nfs3_hostile_records_test \
  internal/vfs/vfs_unified_fs_test internal/vfs/vfs_hydrate_test internal/vfs/vfs_nfs_fs_test

.PHONY: all deps build run test test-sanitize clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/cmd/halvora/halvora $(RUN_FLAGS)

test-sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORA_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target $(notdir $(SAN_TESTS))
	@for t in $(SAN_TESTS); do \
	  echo "== sanitizer run: $$t"; \
	  $(abspath $(SAN_BUILD))/$$t --gtest_brief=1 || exit 1; \
	done

# The sanitizer runs go first so that CTest's summary closes the output.
test: build test-sanitize
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

# The daemon's own launch agent, for the hint a second daemon prints.
AGENT_PLIST ?= $(HOME)/Library/LaunchAgents/com.halvora.daemon.plist
.PHONY: agent-stop agent-start
agent-stop:
	launchctl unload $(AGENT_PLIST)

agent-start:
	launchctl load $(AGENT_PLIST)
