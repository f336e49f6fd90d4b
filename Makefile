# The everyday commands:
#   make run        - install what is missing, build the daemon, the mount
#                     program and the web app, run the daemon on the simulated cloud
#   make app        - the same, then the desktop app's window on that daemon
#                     (it starts the daemon itself when none answers), with
#                     the file managers' "copy link" entries installed
#   make install-integrations / remove-integrations - those entries alone
#   make test       - install what is missing, build everything, run every test
#   make test-quick - build everything, run every test but those that start
#                     the daemon or a browser, without the sanitizer build
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests mostly wait on daemons, mounts and timers: twice as many at once as
# there are cores, a browser test counting as two (halvora_schedule_tests).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
RUN_FLAGS ?= -no-browser

# The concurrency-heavy packages' tests (CTest label "sanitize", set where
# each package declares its tests) run again under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of their own.
SAN_BUILD ?= build-sanitize
# The tests labelled "race" (the NFS server, the mount program, the event
# bus, the store, the unified filesystem) run again under ThreadSanitizer,
# which stops a program at its first report: the drive then goes down under
# the test, and the test fails.
RACE_BUILD ?= build-race

# Labels test-quick leaves out: tests/ (the daemon as a process) and the
# pages in Chromium.
QUICK_SKIP ?= daemon|browser

# A long run's output is read from its end: what each failed test said
# comes last, after CTest's summary.
REPORT = $(CURDIR)/scripts/failed-tests-report

.PHONY: all deps configure build run app install-integrations remove-integrations test test-quick test-sanitize test-race clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target halvora halvora-mount halvora-launchctl
	./$(BUILD)/cmd/halvora/halvora $(RUN_FLAGS)

app: install-integrations
	./$(BUILD)/cmd/halvora-app/halvora-app

# Nautilus scripts, a KDE service menu and Thunar actions for this user,
# running this build's app.
install-integrations: configure
	@cmake --build $(BUILD) -j $(JOBS) --target halvora halvora-mount halvora-launchctl halvora-app
	./$(BUILD)/cmd/halvora-app/halvora-app --install-file-manager-entries

remove-integrations:
	./$(BUILD)/cmd/halvora-app/halvora-app --remove-file-manager-entries

test-sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORA_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target sanitize_tests
	@cd $(SAN_BUILD) && ctest -L sanitize --output-on-failure -j $(JOBS) --timeout 600 || \
	  { $(REPORT) .; exit 1; }

test-race: deps
	@cmake -S . -B $(RACE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORA_SANITIZE_THREAD=ON >/dev/null
	@cmake --build $(RACE_BUILD) -j $(JOBS) --target race_tests
	@cd $(RACE_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -L race --output-on-failure -j $(JOBS) --timeout 600 || \
	  { $(REPORT) .; exit 1; }

# The sanitizer runs go first so that CTest's summary closes the output.
# Whatever the suite leaves running or mounted fails it.
test: build
	@./scripts/check-leftovers snapshot $(BUILD)/leftovers-before.json
	@$(MAKE) --no-print-directory test-sanitize
	@$(MAKE) --no-print-directory test-race
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600; \
	  status=$$?; cd $(CURDIR) && { [ $$status -eq 0 ] || $(REPORT) $(BUILD); } && ./scripts/check-leftovers check $(BUILD)/leftovers-before.json || status=1; \
	  exit $$status

test-quick: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -LE '$(QUICK_SKIP)' || \
	  { $(REPORT) .; exit 1; }

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(RACE_BUILD)

# The daemon's own launch agent, for the hint a second daemon prints.
AGENT_PLIST ?= $(HOME)/Library/LaunchAgents/com.halvora.daemon.plist
.PHONY: agent-stop agent-start
agent-stop:
	launchctl unload $(AGENT_PLIST)

agent-start:
	launchctl load $(AGENT_PLIST)
