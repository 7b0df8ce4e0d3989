"""The side-by-side performance suite behind bench/run.py: the run and its
servers (run, build, servers, cpus), running the Google Benchmark programs
(suites), one module per figure under figures/ that collects its records and
lays out its rows, the table, and the report."""
