"""The air log reader, against the documented shape and against the runner."""

import json

import pytest

from tavrel import AirLogError, parse_air_log

HEADER = {"schema": 1, "boards": ["A"]}
TX = {"type": "transmission", "start": 4.04, "outcomes": {"A": "sent"}}
STATE = {"type": "state", "board": "A", "state": "rx"}


def lines(*records):
    return "".join(json.dumps(r) + "\n" for r in records)


def test_records_follow_the_header_in_order():
    log = parse_air_log(lines(HEADER, TX, STATE))
    assert log.header == HEADER
    assert list(log) == [TX, STATE]
    assert log.of_type("state") == [STATE]


def test_a_line_still_being_written_is_left_out():
    log = parse_air_log(lines(HEADER, TX) + json.dumps(STATE)[:10])
    assert list(log) == [TX]


@pytest.mark.parametrize("text, reason", [
    (lines({"schema": 2}, TX), "schema 2"),
    (lines(TX), "schema None"),
    ("", "no header"),
    (lines(HEADER) + "{not json\n", "2: not JSON"),
    (lines(HEADER) + "[1, 2]\n", "2: a record is a JSON object"),
])
def test_what_is_not_an_air_log_is_refused(text, reason):
    with pytest.raises(AirLogError, match=reason):
        parse_air_log(text)


def test_the_runner_logs_a_packet_sent_on_the_air(board):
    board.expect(r"^lora init finish\.$", timeout=1.0)
    board.air.send(b"logged")
    board.expect("^RxDone", timeout=1.0)
    log = board.air_log  # skips, with the reason, on a runner without --air-log
    assert log.header["schema"] == 1
    assert len(log) >= 1
