"""One module per figure of the table: each collects its records (collect)
and lays out its rows (rows), in the table's order:
codec, request, threads, calls, tallies, idle, wine, command, footprint,
load, dictionary."""
