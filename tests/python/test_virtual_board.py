"""The virtual board as a test drives it: expect, expect_not, stops, and what
the runner refuses."""

import pytest

from tavrel import BoardStopped, CommandError, ExpectTimeout, UnexpectedLine

LISTENING = r"^lora init finish\.$"


def test_expect_returns_the_line_and_its_time_and_moves_on(board):
    first = board.expect("^lora waiting to receive$", timeout=10.0)
    second = board.expect("^lora waiting to receive$", timeout=3.0)
    assert first.line in board.console and second.line in board.console
    assert 1.99 < second.time - first.time < 2.01
    # The run stopped soon after the line.
    assert second.time <= board.now < second.time + 0.02


def test_expect_timeout_fails_with_the_time_and_the_last_lines(board):
    board.expect(LISTENING, timeout=1.0)
    with pytest.raises(ExpectTimeout) as failure:
        board.expect("^never$", timeout=2.5)
    message = str(failure.value)
    assert f"by {board.now:.6f} virtual s" in message
    assert 2.5 <= board.now < 2.6
    assert "lora init finish." in message and "/^never$/" in message


@pytest.mark.tavrel(faults=["no-crystal"])
def test_a_board_that_stops_fails_the_pending_expect_at_once(board):
    with pytest.raises(BoardStopped, match="firmware stopped in Error_Handler"):
        board.expect(LISTENING, timeout=60.0)
    assert board.now < 1.0
    assert "Error_Handler" in board.stopped


def test_expect_not_fails_on_a_match_and_leaves_the_line_for_expect(board):
    board.expect(LISTENING, timeout=1.0)
    board.air.send(b"x")
    with pytest.raises(UnexpectedLine, match=r"/RxDone/ matched at 0\.\d+ virtual s"):
        board.expect_not("RxDone", within=1.0)
    board.expect("^RxDone,size=1,", timeout=0.0)


def test_run_until_moves_time_without_consuming_lines(board):
    board.run_until(4.1)
    assert 4.1 <= board.now < 4.12
    assert [line.text for line in board.console][-1] == "lora send :hello"
    board.expect("^system start\\.$", timeout=0.0)


def test_packet_from_a_scenario_file(make_boards, tmp_path):
    scenario = tmp_path / "peer.txt"
    scenario.write_text('1.0 rssi=-80 snr=5 text="from file"\n')
    (board,) = make_boards(scenario=scenario)
    done = board.expect("^RxDone,size=9,rssi=(-?\\d+),snr=5,", timeout=2.0)
    assert done.time > 1.0


REFUSED = [
    ("a time that has passed", lambda b: b.air.send(b"late", at=0.01), "has passed"),
    ("a spreading factor out of range", lambda b: b.air.send(b"x", sf=99), "sf"),
    ("an unknown fault", lambda b: b.fault("miso=42"), "unknown fault"),
    ("a fault at a time that has passed", lambda b: b.fault("chip-off", at=0.01), "has passed"),
]


@pytest.mark.parametrize("what, act, reason", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_commands_change_nothing(board, what, act, reason):
    board.expect(LISTENING, timeout=1.0)
    with pytest.raises(CommandError, match=reason):
        act(board)
    board.expect("^lora send :hello$", timeout=5.0)
    board.expect("^TxDone$", timeout=1.0)
    board.expect_not("^Rx", within=1.0)


@pytest.mark.parametrize("bad", ["miso=00\nquit", "chip-off bogus", ""])
def test_fault_names_cannot_carry_other_commands(board, bad):
    with pytest.raises(ValueError):
        board.fault(bad)


def test_fault_from_a_later_time(board):
    board.fault("dio0-open", at=4.1)
    board.expect("^lora send :hello$", timeout=5.0)
    # The transmission ends after the line opened: the driver never hears of it.
    board.expect_not("^TxDone$", within=1.0)
    board.expect("^TxTimeout$", timeout=6.0)
