"""QIR programs whose control passes through calls: invokes, and defined functions called
through other defined functions."""
import warnings

import pytest

import vorn
from programs import call_chain, calls_itself

qiskit = pytest.importorskip("qiskit")
qiskit_aer = pytest.importorskip("qiskit_aer")
stats = pytest.importorskip("scipy.stats", reason="scipy is not installed")

SHOTS = 2000

# An invoke (as one C++ runtime writes its calls) followed by the rest of the program.
INVOKE = """%Qubit = type opaque
%Result = type opaque
define void @main() #0 personality i8* null {
entry:
  invoke void @__quantum__qis__x__body(%Qubit* null)
          to label %ok unwind label %bad
ok:
  call void @__quantum__qis__mz__body(%Qubit* null, %Result* null)
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  ret void
bad:
  %lp = landingpad { i8*, i32 } cleanup
  ret void
}
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)
attributes #0 = { "entry_point" "required_num_qubits"="1" "required_num_results"="1" }
"""

# main calls the one-block `mid`, which calls `corr`, which branches on a measurement.
CHAIN = """%Qubit = type opaque
%Result = type opaque
define internal void @corr(%Qubit* %q) {
entry:
  call void @__quantum__qis__h__body(%Qubit* %q)
  call void @__quantum__qis__mz__body(%Qubit* %q, %Result* null)
  %r = call i1 @__quantum__qis__read_result__body(%Result* null)
  br i1 %r, label %t, label %e
t:
  call void @__quantum__qis__x__body(%Qubit* inttoptr (i64 1 to %Qubit*))
  br label %e
e:
  ret void
}
define internal void @mid(%Qubit* %q) {
entry:
  call void @corr(%Qubit* %q)
  ret void
}
define void @main() #0 {
entry:
  call void @mid(%Qubit* null)
  call void @__quantum__qis__mz__body(%Qubit* inttoptr (i64 1 to %Qubit*), %Result* inttoptr (i64 1 to %Result*))
  call void @__quantum__rt__result_record_output(%Result* null, i8* null)
  call void @__quantum__rt__result_record_output(%Result* inttoptr (i64 1 to %Result*), i8* null)
  ret void
}
declare void @__quantum__qis__h__body(%Qubit*)
declare void @__quantum__qis__x__body(%Qubit*)
declare void @__quantum__qis__mz__body(%Qubit*, %Result*)
declare i1 @__quantum__qis__read_result__body(%Result*)
declare void @__quantum__rt__result_record_output(%Result*, i8*)
attributes #0 = { "entry_point" "qir_profiles"="adaptive_profile" "required_num_qubits"="2" "required_num_results"="2" }
"""


def run_quietly(source):
    """vorn's counts; any warning fails the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return vorn.run(source, shots=SHOTS, seed=23)


def chain_in_aer():
    """The same program written as a circuit, keyed like vorn's counts (result 0 first)."""
    q = qiskit.QuantumRegister(2)
    c = qiskit.ClassicalRegister(2)
    circuit = qiskit.QuantumCircuit(q, c)
    circuit.h(q[0])
    circuit.measure(q[0], c[0])
    with circuit.if_test((c[0], 1)):
        circuit.x(q[1])
    circuit.measure(q[1], c[1])
    counts = qiskit_aer.AerSimulator(seed_simulator=23).run(circuit, shots=SHOTS).result()
    return {key[::-1]: n for key, n in counts.get_counts().items()}


def test_invoke_runs_its_call_and_the_rest_of_the_program():
    assert run_quietly(INVOKE) == {"1": SHOTS}


def test_one_block_function_between_main_and_a_branching_one():
    ours = run_quietly(CHAIN)
    assert sum(ours.values()) == SHOTS
    # The second result copies the first in every shot.
    assert set(ours) <= {"00", "11"}
    # The first is a fair coin, and the whole distribution is Aer's.
    assert stats.chisquare([ours.get("00", 0), ours.get("11", 0)]).pvalue > 1e-3
    theirs = chain_in_aer()
    keys = sorted(set(ours) | set(theirs))
    table = [[ours.get(k, 0) for k in keys], [theirs.get(k, 0) for k in keys]]
    assert stats.chi2_contingency(table).pvalue > 1e-3


# Calls whose expansion would be long: a helper that calls itself on its only way through is
# refused before it is expanded, whatever its size; a chain of calls deeper than the compile-time
# nesting allows is refused at that depth.
@pytest.mark.parametrize("source, message", [
    (calls_itself(500), "`f` calls itself again on every way through it"),
    (calls_itself(2000), "`f` calls itself again on every way through it"),
    (call_chain(60000), "`f10000` recurses more than 10000 calls deep"),
], ids=["500_instructions", "2000_instructions", "chain_of_60000"])
def test_long_expansions_are_refused(source, message):
    with pytest.raises(vorn.CompileError) as caught:
        vorn.compile(source, emit="check")
    lines = str(caught.value).splitlines()
    assert lines[0] == "error[QIR0200]: " + message
    assert lines[-1] == "error: aborting due to 1 previous error"
