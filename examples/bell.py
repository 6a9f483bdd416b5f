"""A Bell pair: compile an OpenQASM 2 program, run it with a seed and print the counts."""
import vorn

BELL = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[2];
creg c[2];
h q[0];
cx q[0], q[1];
measure q[0] -> c[0];
measure q[1] -> c[1];
"""

# The compiled program, drawn one row per qubit.
print(vorn.compile(BELL, emit="circuit"), end="")

# Two results, result 0 first: only "00" and "11" occur, about half the shots each.
counts = vorn.run(BELL, shots=1000, seed=7)
for bits, count in counts.items():
    print(f"{bits}: {count}")
