from fuzz_count import CALLS


def pytest_terminal_summary(terminalreporter):
    if CALLS:
        per_function = ", ".join(f"{name} {n}" for name, n in sorted(CALLS.items()))
        terminalreporter.write_line(f"fuzzed calls: {sum(CALLS.values())} in all ({per_function})")
