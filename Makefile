# Shortcuts for the scripts in tools/.
.PHONY: all build run test bench clean

all: build

build:
	@tools/build.sh

run:
	@tools/run-program

test:
	@tools/run-tests

bench: build
	@build/bin/pmr_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

clean:
	@rm -rf build
