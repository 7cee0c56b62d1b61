"""acmeter's benchmark: sessions, processes, measurements and the table.

bench/bench.py is the entry point; ./bench.sh builds and then runs it.
"""
