"""Packets a peer puts on the air, and what the board reports of them."""

import re

import pytest

pytestmark = pytest.mark.tavrel_virtual("air injection")

LISTENING = "^lora init finish\\.$"  # from here on the board receives


def hex_dump(data: bytes) -> str:
    return "".join(f"[{byte:02X}] " for byte in data)


@pytest.mark.parametrize("payload", [b"peer", bytes(range(0, 256, 17)), b"\x00" * 32])
def test_peer_packet_is_received_with_its_bytes(board, payload):
    board.expect(LISTENING, timeout=1.0)
    sent = board.air.send(payload, rssi=-70, snr=7)
    done = board.expect(r"^RxDone,size=(\d+),rssi=(-?\d+),snr=(-?\d+),data=$", timeout=1.0)
    assert int(done[1]) == len(payload)
    assert abs(int(done[2]) - (-70)) <= 2
    assert int(done[3]) == 7
    assert done.time > sent
    assert board.expect("^\\[", timeout=0.1).text == hex_dump(payload)


def test_corrupted_packet_is_reported_as_an_error(board):
    board.expect(LISTENING, timeout=1.0)
    board.air.send(b"broken", corrupt=True)
    board.expect("^RxError$", timeout=1.0)
    board.expect_not("^RxDone", within=1.0)


def test_packet_sent_while_asleep_is_not_reported_but_one_after_waking_is(board):
    asleep = board.expect("^lora sleep$", timeout=20.0)
    board.air.send(b"unheard", at=asleep.time + 0.5)
    board.expect_not("^Rx", within=1.5)
    board.expect("^lora wake up$", timeout=1.0)
    board.air.send(b"heard")
    board.expect("^RxDone,size=5,", timeout=1.0)
    assert board.expect("^\\[", timeout=0.1).text == hex_dump(b"heard")


def test_packet_on_another_frequency_is_not_heard(board):
    board.expect(LISTENING, timeout=1.0)
    board.air.send(b"elsewhere", freq=868000000)
    board.expect_not("^Rx", within=2.0)
